// The security-server client over the real transport: the host's stack and a
// fake security server's own stack joined by the in-memory fabric. The server
// answers service 0x34 from a standing EXECUTE PROC block; the client finds
// it by broadcast, validates it and logs in with level-2 remote procedure
// calls. Without an encryption layer the key client refuses and the login
// travels plain under "AllowPlainLogin"; with one (a layer for the host and
// one for the server), the login and passcode requests travel as KEL1 RPCs
// (RPC 0x37) that the server decrypts with its half of each key.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "auth/tests/qss_fabric.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3_qss.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"
#include "ktl/drivers/tests/netns_util.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel1_rpcc.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_raw.hpp"
#include "peers/qss_peer.hpp"

namespace {

u16 RefuseKey(KelKeyRequest*) {
  return qss::QSS_KEY_REFUSED;
}

qsspeer::Server* g_server = nullptr;

// The encryption layers of the host (A) and the server (B), and the server's
// half of every key the host agreed, by the low 16 bits of its handle.
KelLayer* g_layerA = nullptr;
KelLayer* g_layerB = nullptr;
std::map<u16, KelKeyHandle> g_serverKeys;
std::atomic<int> g_encryptedCalls{0};

u16 AgreeKey(KelKeyRequest* r) {
  u16 code = KelKeyClientGetKey(r, g_layerA);
  u32 remote = 0;
  if (code == 0 && KEL2CGetRemoteHandle(r->handle, &remote, g_layerA) == 0)
    g_serverKeys[static_cast<u16>(remote)] = remote;
  return code;
}
u8 SubmitEncrypted(DCB* d) {
  ++g_encryptedCalls;
  return KTL302(d, g_layerA);
}
// The key exchange's messages go straight to the server's layer.
u16 KexCall(void* ctx, u8* request, u8* reply, u16, u8) {
  return KEL2CPk_ServerPostHandler(static_cast<KelLayer*>(ctx), request, reply) == 0 ? 1 : 0;
}

// The server's standing block for encrypted calls (short form: the record's
// check value at 28, the low 16 bits of the server's key handle at 30, then
// the units). The plain text is request bytes 24-25, then the RPC record from
// byte 26; the answer goes back the same way.
void ServeEncrypted(DCB* d) {
  u8* r = static_cast<u8*>(d->DCbBuffer);
  if (d->DCbRetCode == KTLRC_CANCELLED || r == nullptr || d->DCbBufLen < 32 ||
      r[26] != KEL1RPCC_RPC_ID || r[27] != KEL1RPCC_SUB) {
    if (r) d->DCbBufLen = 0;
    return;
  }
  const std::size_t room = std::max<std::size_t>(d->DCbBufLen, 1027);
  d->DCbBufLen = 0;
  auto key = g_serverKeys.find(qsspeer::Get16(r + 30));
  const u32 payload = qsspeer::Get16(r + 3);
  if (key == g_serverKeys.end() || payload < 38) return;
  const u16 check = qsspeer::Get16(r + 28);
  KEL1RawHdr* eh = nullptr;
  KEL1RawHdr* dh = nullptr;
  if (KEL2CKEL1getNext(&eh, key->second, 0, g_layerB) != 0 ||
      KEL2CKEL1getNext(&dh, key->second, 1, g_layerB) != 0)
    return;
  auto* enc = reinterpret_cast<KEL1RawCtx*>(eh);
  auto* dec = reinterpret_cast<KEL1RawCtx*>(dh);
  const u32 units = (payload - 6) / 32;
  std::vector<u8> block(units * 32 + 8192, 0);
  std::memcpy(block.data(), r + 32, units * 32);
  dec->h.counter = check;
  dec->h.lastAccepted = check - 1u;
  i32 len = -2;
  if (KEL1RawDecryptIV(dec) && KEL1RawDecryptB0(dec, block.data()) != 0)
    len = KEL1RawDecryptFinish(dec, block.data());
  if (len >= 8) {
    // The request as the transport would have delivered it in plain.
    std::vector<u8> inner(r, r + 26);
    inner.insert(inner.end(), block.begin() + 10, block.begin() + 8 + len);
    qsspeer::Put16(&inner[3], static_cast<u16>(inner.size() - 26));
    qsspeer::Bytes a = g_server->Handle(inner.data(), inner.size(), true);
    if (!a.empty()) {
      std::fill(block.begin(), block.end(), 0);
      std::memcpy(block.data() + 10, a.data() + 26, a.size() - 26);
      enc->h.counter = check;
      const u32 m = KEL1RawEncryptIV(enc)
                        ? KEL1RawEncrypt(enc, block.data(), static_cast<u16>(a.size() - 26 + 2))
                        : 0;
      if (m && 32 + m * 32 <= room) {
        std::memcpy(r + 32, block.data(), m * 32);
        qsspeer::Put16(r + 3, static_cast<u16>(m * 32 + 6));
        d->DCbBufLen = static_cast<u16>(32 + m * 32);
      }
    }
  }
  KEL2CKEL1park(eh, 0, g_layerB);
  KEL2CKEL1park(dh, 1, g_layerB);
}

// The security server's standing EXECUTE PROC block: one request in the
// buffer (a copy the transport holds, of at least 1027 bytes), the answer
// written over it.
void Serve(DCB* d) {
  u8* r = static_cast<u8*>(d->DCbBuffer);
  const std::size_t room = std::max<std::size_t>(d->DCbBufLen, 1027);
  if (d->DCbRetCode == KTLRC_CANCELLED || r == nullptr || d->DCbBufLen < 42) {
    d->DCbBufLen = 0;
    return;
  }
  qsspeer::Bytes a = g_server->Handle(r, d->DCbBufLen, false);
  if (a.empty() || a.size() > room) {
    d->DCbBufLen = 0;
    return;
  }
  std::memcpy(r, a.data(), a.size());
  d->DCbBufLen = static_cast<u16>(a.size());
}

class QssStacks : public ktltest::TwoStackTest {
 protected:
  std::string Ini() const override {
    return "[KTL]\nKTLLOGKB=0\nLogToFile=2\nLogFile=ktl.txt\n"
           "[QSS]\nAllowPlainLogin=TRUE\nRPCLoginTimo=90\nRPCLoginRightsCheckTimo=90\n";
  }
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenStacks(4242, Ktl2CoreOps()));
    qss::QssResetState();
    static const qss::QssTransport plain{nullptr, nullptr, RefuseKey, nullptr,
                                         nullptr, nullptr, nullptr};
    static const qss::QssTransport encrypted{nullptr, nullptr, AgreeKey, SubmitEncrypted,
                                             nullptr, nullptr, nullptr};
    if (Encrypted()) {
      std::filesystem::create_directories(root_ + "/dev");
      ASSERT_EQ(symlink("/dev/random", (root_ + "/dev/random").c_str()), 0);
      ASSERT_EQ(symlink("/dev/urandom", (root_ + "/dev/urandom").c_str()), 0);
      g_layerA = KelLayerNew();
      g_layerB = KelLayerNew();
      for (KelLayer* l : {g_layerA, g_layerB}) {
        u8 cfg[KEL_CONFIG_SIZE];
        ASSERT_TRUE(KELConfigGet(cfg, sizeof(cfg), l));
        cfg[KELCFG_SERVER] = l == g_layerB ? 1 : 0;
        ASSERT_TRUE(KELConfigSet(cfg, sizeof(cfg), l));
        ASSERT_TRUE(KEL_Init(l));
      }
      KEL2CPk_SetRpcCall(g_layerA, KexCall, g_layerB);
    }
    qss::QssSetTransport(Encrypted() ? &encrypted : &plain);
    keys_ = qsstest::MakeKeyPair(root_, "group");
    key_ = std::make_unique<qsspeer::Key>(keys_.privatePem);
    qsspeer::Station at{1, qsspeer::Get32(ktltest::kStationB),
                        qsspeer::Get16(ktltest::kStationB + 4)};
    server_ = std::make_unique<qsspeer::Server>("QSS-BRAVO", at, key_.get(), 2, 0x20);
    server_->SetBlob(qsspeer::Blob("3389", "192.168.0.0/16"));
    server_->SetRights(0, 0x400, 0xFFFFFFFF, 0);
    g_server = server_.get();
    proc_.DCbCmd = DCB_CMD_EXECUTE_PROC;
    DcbSetU8(&proc_, DCB_POS_PROC_RPCID, 0x34);
    DcbSetU16(&proc_, DCB_POS_PROC_TIMER, 18);
    proc_.DCbBuffer = buffer_;
    proc_.DCbBufLen = sizeof buffer_;
    proc_.DCbPostRoutine = Serve;
    KtlStackScope scope(b_.stack);
    ASSERT_EQ(KtlSubmit(&proc_), KTLRC_PENDING);
    if (Encrypted()) {
      crypt_ = proc_;
      DcbSetU8(&crypt_, DCB_POS_PROC_RPCID, KEL1RPCC_RPC_ID);
      crypt_.DCbBuffer = cryptBuffer_;
      crypt_.DCbBufLen = sizeof cryptBuffer_;
      crypt_.DCbPostRoutine = ServeEncrypted;
      ASSERT_EQ(KtlSubmit(&crypt_), KTLRC_PENDING);
    }
  }
  virtual bool Encrypted() const { return false; }
  void TearDown() override {
    if (fabric_ != nullptr) {
      KtlStackScope scope(b_.stack);
      KtlSubmit(&proc_);  // withdraws the services
      if (Encrypted()) KtlSubmit(&crypt_);
    }
    CloseStacks();
    for (KelLayer** l : {&g_layerA, &g_layerB}) {
      if (*l == nullptr) continue;
      KEL_Done(*l);
      KelLayerFree(*l);
      *l = nullptr;
    }
    g_serverKeys.clear();
    qss::QssSetTransport(nullptr);
    qss::QssResetState();
    g_server = nullptr;
    TwoStackTest::TearDown();
  }
  // Runs `work` on a thread of the host's stack while both stacks tick.
  void OnHost(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      KtlStackScope scope(a_.stack);
      work();
      done = true;
    });
    EXPECT_TRUE(Until([&] { return done.load(); }, 120));
    t.join();
  }

  qsstest::KeyPair keys_;
  std::unique_ptr<qsspeer::Key> key_;
  std::unique_ptr<qsspeer::Server> server_;
  DCB proc_{}, crypt_{};
  u8 buffer_[8192] = {};
  u8 cryptBuffer_[8192] = {};
};

TEST_F(QssStacks, AServerFoundByBroadcastLogsAGuestIn) {
  std::unique_ptr<KyQssLoginContext, int (*)(KyQssLoginContext*)> owned(KyQssLoginCreate(),
                                                                        KyQssLoginDestroy);
  KyQssLoginContext* c = owned.get();
  KyQssLoginStart(c, 82, nullptr, keys_.publicPem.c_str());
  int info = 0, ok = 0;
  u8 f20 = 0;
  u32 f1 = 0, f2 = 0;
  std::string ports, whitelist;
  OnHost([&] {
    info = KyQssLoginInfo(c, nullptr, nullptr, &f20, nullptr, nullptr, nullptr, nullptr);
    ok = KyQssLoginZelvo(c, "HOSTA", "operator", "secret", "", &f1, &f2, &ports, &whitelist);
  });
  EXPECT_EQ(info, 1) << KyQssLoginStatus(c);
  EXPECT_EQ(f20, 1);
  EXPECT_EQ(ok, 1) << KyQssLoginStatus(c);
  EXPECT_EQ(f1, 0x400u);
  EXPECT_EQ(ports, "3389");
  EXPECT_EQ(whitelist, "192.168.0.0/16");
  EXPECT_GE(server_->Count(0x15), 1);
  ASSERT_GE(server_->Count(0x11), 1);  // more than one when the transport sent it again
  EXPECT_EQ(server_->Seen_().back().login.user, "operator");
  // The client is the access base's login routine now; its requests do not
  // take login slots.
  KtlStackScope scope(a_.stack);
  EXPECT_TRUE(AcIsActive());
  qss::QssServersDetails none;
  EXPECT_FALSE(qss::QssGetSlot(0, &none));
}

class QssEncryptedStacks : public QssStacks {
 protected:
  std::string Ini() const override {
    return "[KTL]\nKTLLOGKB=0\nLogToFile=2\nLogFile=ktl.txt\n"
           "[QSS]\nRPCLoginTimo=90\nRPCLoginRightsCheckTimo=90\n";
  }
  bool Encrypted() const override { return true; }
};

TEST_F(QssEncryptedStacks, LoginAndPasscodeTravelEncrypted) {
  server_->SetPasscodePrompt("code please");
  std::unique_ptr<KyQssLoginContext, int (*)(KyQssLoginContext*)> owned(KyQssLoginCreate(),
                                                                        KyQssLoginDestroy);
  KyQssLoginContext* c = owned.get();
  KyQssLoginStart(c, 82, nullptr, keys_.publicPem.c_str());
  TSSLoginDS d{};
  std::strcpy(d.userName, "ldapuser");
  std::strcpy(d.longPassword, "ldap-secret");
  u16 login = 0, passcode = 0;
  u8 token[16] = {};
  std::string prompt, ports, whitelist;
  OnHost([&] {
    login = KyQssLoginLDAP(c, "HOSTA", d, nullptr, nullptr, &ports, &whitelist, token, &prompt,
                           nullptr);
    if (login == qss::QSS_PASSCODE_REQUIRED)
      passcode = KyQssLoginPasscodeAnswer(c, token, "246810", &ports, &whitelist, false);
  });
  EXPECT_EQ(login, qss::QSS_PASSCODE_REQUIRED);
  EXPECT_EQ(prompt, "code please");
  EXPECT_EQ(passcode, 0) << KyQssLoginStatus(c);
  EXPECT_EQ(ports, "3389");
  EXPECT_EQ(g_encryptedCalls.load(), 2);
  // A slow answer may have made the transport send a request again.
  int logins = 0, passcodes = 0;
  for (const qsspeer::Seen& s : server_->Seen_()) {
    EXPECT_EQ(s.encrypted, s.command != 0x15) << s.command;  // validation stays plain
    if (s.command == 0x11) {
      ++logins;
      EXPECT_EQ(s.login.user, "ldapuser");
    }
    if (s.command == 0x17) {
      ++passcodes;
      EXPECT_EQ(s.passcode, "246810");
    }
  }
  EXPECT_GE(logins, 1);
  EXPECT_GE(passcodes, 1);
}

// ---------------------------------------------------------------------------
// Over UDP between two network namespaces: the host in one, the security
// server in the other, each a process with its own stack on a TCP/IP net.

namespace udpns {

int ready[2] = {-1, -1};  // the server's service is up
int done[2] = {-1, -1};   // the host is done: the server may go
qsstest::KeyPair keys;

std::unique_ptr<drvtest::Net> OpenTcpIp(drvtest::L2Node& n) {
  auto net = std::make_unique<drvtest::Net>(n.stack, KTL_PROT_TCPIP);
  KtlTcpIpConfig& c = net->Part()->tcpip;
  c.recvPort = 6502;
  c.sendPort = 6502;
  c.packetSize = 1400;
  c.broadcastEnabled = 1;
  c.noDns = 1;
  net->Listen();
  return net;
}

int Server() {
  close(ready[0]);
  close(done[1]);
  drvtest::L2Node b("QSSSERVER", {KTL_PROT_TCPIP});
  if (b.opened != 0 || !b.ProtOpen(KTL_PROT_TCPIP)) return 30;
  auto net = OpenTcpIp(b);
  if (!net->WaitStatus(K0ST_SESSION)) return 31;
  qsspeer::Key key(keys.privatePem);
  qsspeer::Server server("QSS-NS", qsspeer::Station{}, &key, 2, 0x20);
  server.SetBlob(qsspeer::Blob("22", "10.77.0.0/16"));
  g_server = &server;
  static u8 buffer[8192];
  DCB proc{};
  proc.DCbCmd = DCB_CMD_EXECUTE_PROC;
  DcbSetU8(&proc, DCB_POS_PROC_RPCID, 0x34);
  DcbSetU16(&proc, DCB_POS_PROC_TIMER, 18);
  proc.DCbBuffer = buffer;
  proc.DCbBufLen = sizeof buffer;
  proc.DCbPostRoutine = Serve;
  KtlStackScope scope(b.stack);
  if (KtlSubmit(&proc) != KTLRC_PENDING) return 32;
  const char up = 1;
  if (write(ready[1], &up, 1) != 1) return 33;
  char got = 0;
  pollfd p{done[0], POLLIN, 0};
  const bool finished = poll(&p, 1, 90000) == 1 && read(done[0], &got, 1) == 1;
  KtlSubmit(&proc);  // withdraws the service
  if (!finished) return 34;
  return server.Count(0x15) >= 1 && server.Count(0x11) >= 1 ? 0 : 35;
}

int Host() {
  close(ready[1]);
  close(done[0]);
  drvtest::L2Node a("QSSHOST", {KTL_PROT_TCPIP});
  if (a.opened != 0 || !a.ProtOpen(KTL_PROT_TCPIP)) return 40;
  auto net = OpenTcpIp(a);
  if (!net->WaitStatus(K0ST_SESSION)) return 41;
  char up = 0;
  if (read(ready[0], &up, 1) != 1) return 42;
  static const qss::QssTransport plain{nullptr, nullptr, RefuseKey, nullptr,
                                       nullptr, nullptr, nullptr};
  qss::QssResetState();
  qss::QssSetTransport(&plain);
  KyQssLoginContext* c = KyQssLoginCreate();
  KyQssLoginStart(c, 82, nullptr, keys.publicPem.c_str());
  int rc = 0;
  {
    KtlStackScope scope(a.stack);
    u8 f20 = 0;
    u32 f1 = 0, f2 = 0;
    std::string ports, whitelist;
    if (!KyQssLoginInfo(c, nullptr, nullptr, &f20, nullptr, nullptr, nullptr, nullptr) || !f20)
      rc = 43;
    else if (!KyQssLoginZelvo(c, "HOST", "operator", "secret", "", &f1, &f2, &ports, &whitelist))
      rc = 44;
    else if (ports != "22" || whitelist != "10.77.0.0/16")
      rc = 45;
  }
  KyQssLoginDestroy(c);
  const char finished = 1;
  if (write(done[1], &finished, 1) != 1 && rc == 0) rc = 46;
  return rc;
}

}  // namespace udpns

TEST(QssNetns, AServerInAnotherNamespaceIsFoundByUdpBroadcast) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  char tmpl[] = "/tmp/zelvo-qssns-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  udpns::keys = qsstest::MakeKeyPair(tmpl, "group");
  std::filesystem::remove_all(tmpl);
  drvtest::TestRoot root;
  drvtest::NetnsPair pair;
  if (!pair.Ok()) GTEST_SKIP() << "ip netns not permitted here";
  root.SetIni("[TCPIP]\nBroadcast_Address=" + pair.Subnet() +
              "255\n[QSS]\nAllowPlainLogin=TRUE\nLoginUseQNS=0\n");
  ASSERT_EQ(pipe(udpns::ready), 0);
  ASSERT_EQ(pipe(udpns::done), 0);
  pid_t server = drvtest::Spawn(pair.B(), udpns::Server);
  pid_t host = drvtest::Spawn(pair.A(), udpns::Host);
  for (int* fd : {udpns::ready, udpns::done}) {
    close(fd[0]);
    close(fd[1]);
  }
  EXPECT_EQ(drvtest::Wait(host, 120), 0) << "host";
  EXPECT_EQ(drvtest::Wait(server, 120), 0) << "server";
}

}  // namespace
