// Nets created at run time through sub-net manipulation over the real TCP
// line driver on loopback: the request's protocol arguments become the
// driver's settings, device groups keep automatic copies, the settings
// outlive the driver's per-net state across a hang-up, a net's own
// hang-up and the transport's close of its nets never overlap, and a net
// whose device does not open leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/drivers/ktl_snm_args.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/held_close.hpp"
#include "ktl/kyu/kyu.hpp"

using namespace drvtest;

namespace {

void Put16(u8* args, u32 at, u16 v) {
  args[at] = static_cast<u8>(v);
  args[at + 1] = static_cast<u8>(v >> 8);
}

void PutText(u8* args, u32 at, const std::string& text) {
  std::memcpy(args + at, text.data(), text.size());
}

// The driver side alone: arguments in, settings of the net's driver part out.
TEST(SnmArgs, ArgumentsBecomeTheNetsDriverSettings) {
  K0Cb tcp{}, tcpip{}, copy{};
  tcp.K0CbProtocol = KTL_PROT_TCP;
  tcpip.K0CbProtocol = KTL_PROT_TCPIP;
  copy.K0CbProtocol = KTL_PROT_TCP;

  u8 a[375] = {};
  PutText(a, KTL_SNMARG_TCP_LOCAL, "127.0.0.1");
  PutText(a, KTL_SNMARG_TCP_REMOTE, "192.0.2.9:5938");
  Put16(a, KTL_SNMARG_TCP_RECV_PORT, 0x1234);
  Put16(a, KTL_SNMARG_TCP_SEND_PORT, 5938);
  a[KTL_SNMARG_TCP_CONNECT_TIMEOUT] = 7;
  a[KTL_SNMARG_TCP_MAX_IN] = 200;
  a[KTL_SNMARG_TCP_USE_HTTP] = 1;
  a[KTL_SNMARG_TCP_RELAY_TUNNELS] = 1;
  Put16(a, KTL_SNMARG_TCP_HEARTBEAT, 30);
  Put16(a, KTL_SNMARG_TCP_PACKET_SIZE, 8000);
  a[KTL_SNMARG_TCP_HTTP_CALLBACK] = 3;
  // The URL text is the requester's only for the request: the net keeps a copy.
  std::string url = "http://tunnel.example:8080/";
  const u64 urlAddr = reinterpret_cast<std::uintptr_t>(url.c_str());
  for (int i = 0; i < 8; ++i) a[KTL_SNMARG_TCP_HTTP_URL + i] = static_cast<u8>(urlAddr >> (8 * i));
  KtlDrvSnmSettings(&tcp, a, sizeof a);
  url.assign(url.size(), 'x');
  KtlDrvPart* p = KtlDrvPartFind(&tcp);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(p->tcp.localText), "127.0.0.1");
  EXPECT_STREQ(reinterpret_cast<char*>(p->tcp.remoteText), "192.0.2.9:5938");
  EXPECT_EQ(p->tcp.recvPort, 0x1234);
  EXPECT_EQ(p->tcp.sendPort, 5938);
  EXPECT_EQ(p->tcp.connectTimeout, 7);
  EXPECT_EQ(p->tcp.maxInCount, 200);
  EXPECT_EQ(p->tcp.useHttp, 1);
  EXPECT_EQ(p->tcp.relayTunnels, 1);
  EXPECT_EQ(p->tcp.heartbeat, 30);
  EXPECT_EQ(p->tcp.packetSize, 8000);
  EXPECT_EQ(p->tcp.httpCallback, 3u);
  ASSERT_NE(p->tcp.httpUrl, nullptr);
  EXPECT_STREQ(p->tcp.httpUrl, "http://tunnel.example:8080/");
  EXPECT_EQ(KtlDrvSnmSeveralCalls(&tcp), 1);
  // A re-creation from the same request keeps the copy: the requester may
  // have freed (here: overwritten) the text since.
  KtlDrvSnmSettings(&tcp, a, sizeof a);
  p = KtlDrvPartFind(&tcp);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->tcp.httpUrl, "http://tunnel.example:8080/");

  // Dial texts: a binary IPv4 name is taken whole (its zero bytes are part
  // of it); a host text is cut to the room, terminator included.
  const u8 name[32] = {KTL_NAME_IPV4, 1, 0, 0, 10};
  KtlDrvSnmDialText(&tcp, name, 32);
  EXPECT_EQ(std::memcmp(p->tcp.localText, name, 32), 0);
  const std::string longText(40, 'h');
  KtlDrvSnmDialText(&tcp, reinterpret_cast<const u8*>(longText.c_str()), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->tcp.localText)), std::string(31, 'h'));

  // The driver drops its part when the net closes; the next part of the net
  // starts from the kept settings.
  KtlDrvPartRelease(&tcp);
  p = KtlDrvPartOf(&tcp);
  EXPECT_EQ(p->tcp.sendPort, 5938);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->tcp.localText)), std::string(31, 'h'));

  // An automatic copy takes the settings; a freed net leaves nothing behind
  // for a later net at its address.
  KtlDrvSnmCopy(&copy, &tcp);
  ASSERT_NE(KtlDrvPartFind(&copy), nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(KtlDrvPartFind(&copy)->tcp.remoteText), "192.0.2.9:5938");
  KtlDrvSnmRelease(&copy);
  EXPECT_EQ(KtlDrvPartFind(&copy), nullptr);
  EXPECT_EQ(KtlDrvPartOf(&copy)->tcp.sendPort, 0);
  KtlDrvSnmRelease(&copy);
  KtlDrvSnmRelease(&tcp);
  EXPECT_EQ(KtlDrvSnmSeveralCalls(&tcp), 0);

  // TCP/IP: ports, datagram size, options, switches and the broadcast texts,
  // which are copied (the requester's buffer is its own again afterwards).
  u8 b[375] = {};
  PutText(b, KTL_SNMARG_TCPIP_LOCAL, "10.1.2.3");
  Put16(b, KTL_SNMARG_TCPIP_RECV_PORT, 5405);
  Put16(b, KTL_SNMARG_TCPIP_SEND_PORT, 5406);
  Put16(b, KTL_SNMARG_TCPIP_PACKET_SIZE, 1400);
  b[KTL_SNMARG_TCPIP_OPTIONS] = 1;
  Put16(b, KTL_SNMARG_TCPIP_LIST_COUNT, 2);
  b[KTL_SNMARG_TCPIP_BROADCAST] = 1;
  b[KTL_SNMARG_TCPIP_MULTICAST] = 1;
  auto texts = std::make_unique<char[]>(2 * 257);
  std::strcpy(&texts[0], "192.0.2.1");
  std::strcpy(&texts[257], "192.0.2.2:99");
  const u64 addr = reinterpret_cast<std::uintptr_t>(texts.get());
  for (int i = 0; i < 8; ++i) b[KTL_SNMARG_TCPIP_LIST + i] = static_cast<u8>(addr >> (8 * i));
  KtlDrvSnmSettings(&tcpip, b, sizeof b);
  std::strcpy(&texts[0], "gone");
  const KtlTcpIpConfig& c = KtlDrvPartFind(&tcpip)->tcpip;
  EXPECT_STREQ(reinterpret_cast<const char*>(c.localText), "10.1.2.3");
  EXPECT_EQ(c.recvPort, 5405);
  EXPECT_EQ(c.sendPort, 5406);
  EXPECT_EQ(c.packetSize, 1400);
  EXPECT_EQ(c.options, KTL_TCPIP_USE_TCP);
  EXPECT_EQ(c.broadcastEnabled, 1);
  EXPECT_EQ(c.multicastEnabled, 1);
  ASSERT_EQ(c.ipListCount, 2);
  ASSERT_NE(c.ipListText, nullptr);
  EXPECT_STREQ(c.ipListText[0], "192.0.2.1");
  EXPECT_STREQ(c.ipListText[1], "192.0.2.2:99");
  // The TCP/IP net has no dial text; arguments too short are not read.
  KtlDrvSnmDialText(&tcpip, name, 32);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.localText), "10.1.2.3");
  KtlDrvSnmSettings(&copy, a, KTL_SNMARG_MIN_LEN - 1);
  EXPECT_EQ(KtlDrvPartFind(&copy), nullptr);
  KtlDrvSnmRelease(&tcpip);
}

// The owner of the nets: takes every report as it is.
void Owner(void*) {}

// A transport stack with the level-3 services, the standard drivers and the
// TCP line protocol open.
class SnmTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlRegisterStandardDrivers();
    std::memset(static_cast<void*>(&glop_), 0, sizeof glop_);
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 4;
    glop_.PortTable = ports_.data();
    glop_.PortCount = static_cast<u16>(ports_.size());
    glop_.MaxStreamHandles = 4;
    KtlStackSetLevel2(KtlDefaultStack(), Ktl3CoreOps());
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
    ASSERT_EQ(KtlOpenProt(KTL_PROT_TCP), 0);
    owner_ = K3RegisterOwnerRoutine(Owner);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    KtlClose();
    K3UnregisterOwnerRoutine(owner_);
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
  }
  struct Call {
    K3SnmRecord rec[2];
  };
  // An SNM request for a TCP line net of a device group.
  std::unique_ptr<Call> NewCall(u8 command, const char* group) {
    auto c = std::make_unique<Call>();
    std::memset(static_cast<void*>(c.get()), 0, sizeof *c);
    K3SnmRecord& r = c->rec[0];
    r.hdr.KxPacDst.KtlNet = KTL_NET_LOCAL;
    r.hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
    r.hdr.KxPacDst.KtlStation[0] = 0xA0;
    r.command = command;
    r.ownerRoutine = owner_;
    r.protocol = KTL_PROT_TCP;
    r.recvRing = 16000;
    r.sendRing = 16000;
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, group, std::strlen(group));
    return c;
  }
  static K0Cb* NetOf(const Call& c) {
    return reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(c.rec[1].net));
  }
  // A plain listening socket on loopback.
  int RawListener(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    fds_.push_back(fd);
    return fd;
  }
  // Waits for a connection on a listening socket; the connection, or -1.
  int Accept(int listener) {
    timeval tv{5, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  bool Accepted(int listener) { return Accept(listener) >= 0; }
  // Connects to a loopback port (retrying while the listen is set up).
  bool Connects(u16 port) {
    return WaitFor([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        fds_.push_back(fd);
        return true;
      }
      close(fd);
      return false;
    });
  }
  // The pooled automatic copy of a group, if any.
  K0Cb* PooledCopy(const char* group) {
    KtlStack* s = KtlCur();
    for (u16 i = 0; i < s->cb0tCount; ++i) {
      K0Cb* n = s->cb0t[i].K1Cb0eAddr;
      K3OwnerRecord* o = n ? K3SnmOwner(n) : nullptr;
      if (o && s->cb0t[i].state == CB0T_POOL && o->automatic &&
          std::memcmp(o->name, group, std::strlen(group)) == 0)
        return n;
    }
    return nullptr;
  }

  TestRoot root_;
  GlopMain glop_{};
  std::vector<KyCb> ports_ = std::vector<KyCb>(16);
  u8 names_[4 * KTL_NAME_ENTRY_LEN] = {};
  std::vector<int> fds_;
  u32 owner_ = 0;
};

// A group created with the settings of a calling TCP line: a call of the
// group reaches the configured host and is answered, although the line
// reports its session to the owner while the call is still being served; a
// group whose settings allow several connections leaves an automatic copy
// with the same settings in the pool, which takes the next call of the group.
TEST_F(SnmTcp, DeviceGroupCallsReachTheConfiguredHostAndKeepAnAutomaticCopy) {
  struct Case {
    const char* group;
    u8 maxIn;
    bool copies;
  };
  for (const Case& k : {Case{"SEVERAL", 200, true}, Case{"SINGLE", 1, false}}) {
    SCOPED_TRACE(k.group);
    const u16 port = FreePort();
    const int listener = RawListener(port);
    const std::string remote = "127.0.0.1:" + std::to_string(port);
    auto cr = NewCall(K3SNM_CREATE, k.group);
    u8* a = cr->rec[0].protArgs;
    PutText(a, KTL_SNMARG_TCP_LOCAL, "127.0.0.1");
    PutText(a, KTL_SNMARG_TCP_REMOTE, remote);
    Put16(a, KTL_SNMARG_TCP_SEND_PORT, port);
    a[KTL_SNMARG_TCP_MAX_IN] = k.maxIn;
    ASSERT_EQ(K3SubNetManipulation(&cr->rec[0]), 0);
    K0Cb* own = NetOf(*cr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->K0CbStatus, K0ST_POOL);

    auto dg = NewCall(K3SNM_CALLDEVGROUP, k.group);
    ASSERT_EQ(K3SubNetManipulation(&dg->rec[0]), 0);
    EXPECT_EQ(NetOf(*dg), own);
    EXPECT_TRUE(Accepted(listener));
    EXPECT_TRUE(WaitFor([&] { return own->K0CbStatus == K0ST_SESSION; }))
        << int(own->K0CbStatus) << " err " << own->K0CbHdErrSend;

    K0Cb* copy = PooledCopy(k.group);
    if (!k.copies) {
      EXPECT_EQ(copy, nullptr);
      continue;
    }
    ASSERT_NE(copy, nullptr);
    KtlDrvPart* part = KtlDrvPartFind(copy);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(part->tcp.remoteText), remote.c_str());
    EXPECT_EQ(part->tcp.sendPort, port);
    EXPECT_EQ(part->tcp.maxInCount, 200);
    // The copy takes the next call and calls the same host.
    auto next = NewCall(K3SNM_CALLDEVGROUP, k.group);
    ASSERT_EQ(K3SubNetManipulation(&next->rec[0]), 0);
    EXPECT_EQ(NetOf(*next), copy);
    EXPECT_TRUE(Accepted(listener));
    K0Cb* third = PooledCopy(k.group);
    ASSERT_NE(third, nullptr);
    // A freed copy leaves nothing with the driver.
    auto del = NewCall(K3SNM_DELETE, k.group);
    del->rec[0].net = reinterpret_cast<std::uintptr_t>(third);
    ASSERT_EQ(K3SubNetManipulation(&del->rec[0]), 0);
    EXPECT_EQ(KtlDrvPartFind(third), nullptr);
  }
}

// A listening net that was hung up is re-created by its owner's answer and
// goes back to the pool; listening again, it listens on the port its request
// gave, although the driver dropped its part of the net at the close.
TEST_F(SnmTcp, SettingsOutliveTheCloseOfTheNet) {
  const u16 port = FreePort();
  auto ls = NewCall(K3SNM_LISTEN, "LISTENER");
  u8* a = ls->rec[0].protArgs;
  PutText(a, KTL_SNMARG_TCP_LOCAL, "127.0.0.1");
  Put16(a, KTL_SNMARG_TCP_RECV_PORT, port);
  a[KTL_SNMARG_TCP_MAX_IN] = 1;
  ASSERT_EQ(K3SubNetManipulation(&ls->rec[0]), 0);
  K0Cb* net = NetOf(*ls);
  ASSERT_NE(net, nullptr);
  ASSERT_TRUE(WaitFor([&] { return net->K0CbStatus == 4; })) << int(net->K0CbStatus);

  auto h = NewCall(K3SNM_HANGUP, "LISTENER");
  h->rec[0].net = ls->rec[1].net;
  ASSERT_EQ(K3SubNetManipulation(&h->rec[0]), 0);
  ASSERT_TRUE(WaitFor([&] { return net->K0CbStatus == K0ST_POOL; })) << int(net->K0CbStatus);

  auto again = NewCall(K3SNM_LISTEN, "LISTENER");
  again->rec[0].net = ls->rec[1].net;
  ASSERT_EQ(K3SubNetManipulation(&again->rec[0]), 0);
  ASSERT_TRUE(WaitFor([&] { return net->K0CbStatus == 4; })) << int(net->K0CbStatus);
  EXPECT_EQ(KtlDrvPartFind(net)->tcp.recvPort, port);
  EXPECT_TRUE(Connects(port));
}

// Without an owner the defaults hang a net up once it reports its session.
// The report comes from the driver's own thread, which the hang-up waits
// for: the net still gets hung up, re-created and back to the pool.
TEST_F(SnmTcp, NetWithoutOwnerIsHungUpByTheDefaults) {
  const u16 port = FreePort();
  const int listener = RawListener(port);
  owner_ = 0;
  auto cr = NewCall(K3SNM_CREATE, "NOOWNER");
  u8* a = cr->rec[0].protArgs;
  PutText(a, KTL_SNMARG_TCP_LOCAL, "127.0.0.1");
  PutText(a, KTL_SNMARG_TCP_REMOTE, "127.0.0.1:" + std::to_string(port));
  Put16(a, KTL_SNMARG_TCP_SEND_PORT, port);
  a[KTL_SNMARG_TCP_MAX_IN] = 1;
  cr->rec[0].returnToPool = 1;
  ASSERT_EQ(K3SubNetManipulation(&cr->rec[0]), 0);
  K0Cb* net = NetOf(*cr);
  auto dg = NewCall(K3SNM_CALLDEVGROUP, "NOOWNER");
  ASSERT_EQ(K3SubNetManipulation(&dg->rec[0]), 0);
  const int fd = Accept(listener);
  ASSERT_GE(fd, 0);
  // The driver closes the connection when the net is hung up.
  char byte;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  EXPECT_TRUE(WaitFor([&] { return net->K0CbStatus == K0ST_POOL; })) << int(net->K0CbStatus);
}

// The descriptors this process has open.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A TCP/IP net listening on a UDP port another socket holds: its driver
// does not open. The listen is answered with the failure and the net's
// errors, and nothing of the failed open stays with the transport: the
// socket bound in vain is closed; a net the listen made is gone, a pooled
// net the listen named is back in the pool, from where its owner releases
// it. No report comes for a net that did not open, so an owner that waited
// for one, or released a net outside the pool, would wait in vain.
TEST_F(SnmTcp, NetWhoseDeviceDoesNotOpenLeavesNothingBehind) {
  ASSERT_EQ(KtlOpenProt(KTL_PROT_TCPIP), 0);
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  fds_.push_back(held);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &length), 0);
  auto udpCall = [&](u8 command) {
    auto c = NewCall(command, "");
    c->rec[0].protocol = KTL_PROT_TCPIP;
    u8* args = c->rec[0].protArgs;
    PutText(args, KTL_SNMARG_TCPIP_LOCAL, "127.0.0.1");
    Put16(args, KTL_SNMARG_TCPIP_RECV_PORT, ntohs(a.sin_port));
    Put16(args, KTL_SNMARG_TCPIP_SEND_PORT, ntohs(a.sin_port));
    Put16(args, KTL_SNMARG_TCPIP_PACKET_SIZE, 1400);
    return c;
  };
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled net named by the listen" : "net made by the listen");
    const u32 nets = K3SnmNetCount();
    const std::size_t descriptors = OpenDescriptors();
    K0Cb* named = nullptr;
    auto listen = udpCall(K3SNM_LISTEN);
    if (pooled) {
      auto create = udpCall(K3SNM_CREATE);
      ASSERT_EQ(K3SubNetManipulation(&create->rec[0]), 0);
      named = NetOf(*create);
      ASSERT_NE(named, nullptr);
      listen->rec[0].net = create->rec[1].net;
    }
    EXPECT_EQ(K3SubNetManipulation(&listen->rec[0]), K3SNM_OPEN_FAILED);
    const u8 status = listen->rec[1].netStatus;
    const u16 error = listen->rec[1].err[0];  // a packed field, copied
    EXPECT_EQ(status, K0ST_FAILED);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the socket of the failed bind is still open";
    if (!pooled) {
      EXPECT_EQ(NetOf(*listen), nullptr);
      EXPECT_EQ(K3SnmNetCount(), nets);
      continue;
    }
    EXPECT_EQ(NetOf(*listen), named);
    EXPECT_EQ(named->K0CbStatus, K0ST_POOL);
    auto release = udpCall(K3SNM_DELETE);
    release->rec[0].net = listen->rec[1].net;
    EXPECT_EQ(K3SubNetManipulation(&release->rec[0]), 0);
    EXPECT_EQ(K3SnmNetCount(), nets);
  }
}

namespace snm_race {
// The driver's close of the net, counted; a close while a hang-up of the net
// is held inside the driver frees what that hang-up still uses.
std::atomic<int> gCloses{0};
std::atomic<bool> gClosedUnderHangUp{false};
u16 CountedCloseCb(K0Cb* net) {
  ++gCloses;
  if (heldclose::TheHold().StillHeld()) gClosedUnderHangUp = true;
  return KTLTCPCloseCb(net);
}
}  // namespace snm_race

class SnmTcpCloseRace : public SnmTcp, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    heldclose::TheHold().Disarm();
    snm_race::gCloses = 0;
    snm_race::gClosedUnderHangUp = false;
    KtlSocketSetBackend(heldclose::HeldApi());
    SnmTcp::SetUp();
  }
  void TearDown() override {
    SnmTcp::TearDown();
    KtlSocketSetBackend(nullptr);
  }
  // A listening net of many connections, in session from its listen on (a
  // host's guest line).
  K0Cb* ListeningNet() {
    listen_ = NewCall(K3SNM_LISTEN, "GUESTS");
    u8* a = listen_->rec[0].protArgs;
    PutText(a, KTL_SNMARG_TCP_LOCAL, "127.0.0.1");
    Put16(a, KTL_SNMARG_TCP_RECV_PORT, FreePort());
    a[KTL_SNMARG_TCP_MAX_IN] = 200;
    EXPECT_EQ(K3SubNetManipulation(&listen_->rec[0]), 0);
    K0Cb* net = NetOf(*listen_);
    if (net == nullptr) return nullptr;
    EXPECT_TRUE(WaitFor([&] { return net->K0CbStatus == K0ST_SESSION; }))
        << int(net->K0CbStatus);
    net->CloseCb = snm_race::CountedCloseCb;
    return net;
  }
  std::unique_ptr<Call> listen_;
};

// The net's own hang-up (its owner's close request) and the transport's
// close of its nets (the close sweep), each held inside the driver while
// the other comes: the one that comes second waits for the first to end or
// finds the net closed, and the driver closes the net once, after the held
// hang-up is done. The held side is let go once the other one has either
// closed the net (which frees what the held one still uses) or waits for
// the net's lock. The parameter: the line's close comes first (else the
// transport's).
TEST_P(SnmTcpCloseRace, NetHangUpAndTheTransportsCloseNeverOverlap) {
  const bool lineFirst = GetParam();
  K0Cb* net = ListeningNet();
  ASSERT_NE(net, nullptr);
  KyuSemaphore* netLock = KtlCur()->semNet;
  const u64 handle = listen_->rec[1].net;
  std::atomic<u16> hangUpResult{0xFFFF};
  auto lineClose = [&] {
    auto h = NewCall(K3SNM_HANGUP, "GUESTS");
    h->rec[0].net = handle;
    hangUpResult = K3SubNetManipulation(&h->rec[0]);
  };
  // The transport's close comes whole after a held close request: the
  // request holds level 2, which the close takes after its sweep of the
  // nets, so the stack stays until the request is answered. A held sweep
  // runs alone: the hang-up that comes then (one that got past the owner's
  // list before the sweep unlisted the net, as a report's) holds nothing
  // that would keep the stack.
  auto sweep = [] { K3SnmFreeAll(); };
  auto transportClose = [] { KtlClose(); };
  auto netHangUp = [&] { KtlNetHangUp(net); };
  heldclose::TheHold().Arm();
  std::thread first = lineFirst ? std::thread(lineClose) : std::thread(sweep);
  if (!heldclose::TheHold().WaitHeld()) {
    heldclose::TheHold().LetGo();
    first.join();
    FAIL() << "the first close never came to the release of the listening socket";
  }
  std::thread second = lineFirst ? std::thread(transportClose) : std::thread(netHangUp);
  EXPECT_TRUE(WaitFor(
      [&] { return KtlDrvPartFind(net) == nullptr || kyuSemWaiters(netLock) > 0; }, 60000));
  heldclose::TheHold().LetGo();
  first.join();
  second.join();
  EXPECT_FALSE(snm_race::gClosedUnderHangUp.load());
  EXPECT_EQ(snm_race::gCloses.load(), 1);
  EXPECT_EQ(KtlDrvPartFind(net), nullptr);
  EXPECT_EQ(net->K0CbStatus, K0ST_CLOSED);
  if (lineFirst) {
    EXPECT_EQ(hangUpResult.load(), 0);
  }
}
INSTANTIATE_TEST_SUITE_P(Order, SnmTcpCloseRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LineCloseFirst" : "TransportCloseFirst";
                         });

}  // namespace
