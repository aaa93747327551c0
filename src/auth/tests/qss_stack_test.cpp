// The security-server client over the real transport: the host's stack and a
// fake security server's own stack joined by the in-memory fabric. The server
// answers service 0x34 from a standing EXECUTE PROC block; the client finds
// it by broadcast, validates it and logs in with level-2 remote procedure
// calls. The key client refuses here (no encryption layer runs), so the
// login travels plain under "AllowPlainLogin".
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "auth/tests/qss_fabric.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "peers/qss_peer.hpp"

namespace {

u16 RefuseKey(KelKeyRequest*) {
  return qss::QSS_KEY_REFUSED;
}

qsspeer::Server* g_server = nullptr;

// The security server's standing EXECUTE PROC block: one request in the
// buffer, the answer written over it.
void Serve(DCB* d) {
  u8* r = static_cast<u8*>(d->DCbBuffer);
  if (d->DCbRetCode == KTLRC_CANCELLED || r == nullptr || d->DCbBufLen < 42) {
    d->DCbBufLen = 0;
    return;
  }
  qsspeer::Bytes a = g_server->Handle(r, d->DCbBufLen, false);
  if (a.empty() || a.size() > 8192) {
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
    static const qss::QssTransport t{nullptr, nullptr, RefuseKey, nullptr,
                                     nullptr, nullptr, nullptr};
    qss::QssSetTransport(&t);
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
  }
  void TearDown() override {
    if (fabric_ != nullptr) {
      KtlStackScope scope(b_.stack);
      KtlSubmit(&proc_);  // withdraws the service
    }
    CloseStacks();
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
  DCB proc_{};
  u8 buffer_[8192] = {};
};

TEST_F(QssStacks, AServerFoundByBroadcastLogsAGuestIn) {
  KyQssLoginContext* c = KyQssLoginCreate();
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
  EXPECT_EQ(server_->Count(0x15), 1);
  ASSERT_EQ(server_->Count(0x11), 1);
  EXPECT_EQ(server_->Seen_().back().login.user, "operator");
  KyQssLoginDestroy(c);
}

}  // namespace
