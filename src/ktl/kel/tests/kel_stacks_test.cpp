// The layer between two transport stacks of the core joined by the in-memory
// driver's fabric: keys agreed over real level-2 sessions and remote
// procedure calls, then 10 MB each way on encrypted level-3 streams with a
// key switch in the middle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/hlp/k3log_service.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_transport.hpp"

namespace kel_stacks_test {

using ktltest::Node;

std::vector<u8> Pattern(size_t n, u32 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = u8(seed >> 16);
  }
  return v;
}

class KelStacks : public ktltest::TwoStackTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(root_ + "/dev");
    ASSERT_EQ(symlink("/dev/random", (root_ + "/dev/random").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (root_ + "/dev/urandom").c_str()), 0);
    ASSERT_EQ(KelKeyServerClientInit(1, 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(OpenStacks(778, Ktl3CoreOps(), 8));
    Ktl3SetKelInited(1);  // opening a stack starts the transport's globals afresh
  }
  void TearDown() override {
    if (b_.stack != nullptr) {
      KtlStackScope scope(b_.stack);
      KelTransportDetachLevel2();
    }
    CloseStacks();
    KEL_Done();
    Ktl3SetKelInited(0);
    TwoStackTest::TearDown();
  }
  // A key request from stack A to the peer of A's session, ticking meanwhile.
  u16 Key(u32 flags, KelKeyHandle existing, KelKeyHandle* out) {
    KtlAddr peer = static_cast<KyCb*>(call_.dcb.DCbPort)->KyPeer;
    std::atomic<bool> done{false};
    u16 code = 0;
    std::thread t([&] {
      KtlStackScope scope(a_.stack);
      KelKeyRequest r;
      r.sender = &peer;
      r.timeout = 20;
      r.retries = 3;
      r.flags = flags;
      r.handle = existing;
      r.choice = 6;
      std::memset(r.purpose, 'T', 64);
      code = KelKeyClientGetKey(&r);
      *out = r.handle;
      done = true;
    });
    // The request's tries count ticks: time moves only once the packets in
    // flight have been handled.
    settle_ = true;
    Until([&] { return done.load(); }, 60);
    settle_ = false;
    t.join();
    return code;
  }
  void* Alloc(Node* n, void* port, u8 dir, KelKeyHandle key) {
    KtlStackScope scope(n->stack);
    DCB d{};
    d.DCbCmd = DCB_CMD_STREAM_ALLOC;
    d.DCbPort = port;
    DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_CRYPT);
    DcbSetU8(&d, K3DCB_POS_DIRECTION, dir);
    DcbSetU32(&d, K3DCB_POS_KEYHANDLE, key);
    return Ktl3Submit(&d) == 0 ? d.DCbPort : nullptr;
  }
  // Both directions at once; false when a request failed.
  bool Exchange(void* aTx, void* bRx, const std::vector<u8>& ab, void* bTx, void* aRx,
                const std::vector<u8>& ba) {
    std::atomic<int> errors{0}, done{0};
    std::vector<u8> gotAb, gotBa;
    auto sender = [&](Node* n, void* s, const std::vector<u8>& data) {
      if (!ktltest::StreamSendAll(n, s, data)) errors.fetch_add(1);
    };
    auto receiver = [&](Node* n, void* s, size_t total, std::vector<u8>* out) {
      if (!ktltest::StreamReceiveAll(n, s, total, out, 16000)) errors.fetch_add(1);
    };
    std::thread t1([&] { sender(&a_, aTx, ab), done++; });
    std::thread t2([&] { sender(&b_, bTx, ba), done++; });
    std::thread t3([&] { receiver(&b_, bRx, ab.size(), &gotAb), done++; });
    std::thread t4([&] { receiver(&a_, aRx, ba.size(), &gotBa), done++; });
    // The sessions' timers count ticks: time moves only once the packets in
    // flight have been handled.
    settle_ = true;
    bool finished = Until([&] { return done.load() == 4; }, 120);
    settle_ = false;
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    return finished && errors.load() == 0 && gotAb == ab && gotBa == ba;
  }
};

TEST_F(KelStacks, TenMegabytesEachWayWithAKeySwitch) {
  ASSERT_TRUE(Connect());
  {
    KtlStackScope scope(b_.stack);
    ASSERT_EQ(KelTransportAttachLevel2(), 0);
  }
  KelKeyHandle h = 0;
  ASSERT_EQ(Key(1, 0, &h), 0);
  u32 hb = 0;
  ASSERT_EQ(KEL2CGetRemoteHandle(h, &hb), 0);
  void* aTx = Alloc(&a_, call_.dcb.DCbPort, 1, h);
  void* aRx = Alloc(&a_, call_.dcb.DCbPort, 0, 0);
  void* bTx = Alloc(&b_, listen_.dcb.DCbPort, 1, hb);
  void* bRx = Alloc(&b_, listen_.dcb.DCbPort, 0, 0);
  ASSERT_TRUE(aTx && aRx && bTx && bRx);
  const size_t half = 5 << 20;
  const std::vector<u8> d1 = Pattern(2 * half, 1), d2 = Pattern(2 * half, 2);
  EXPECT_TRUE(Exchange(aTx, bRx, std::vector<u8>(d1.begin(), d1.begin() + long(half)), bTx, aRx,
                       std::vector<u8>(d2.begin(), d2.begin() + long(half))));
  KelKeyHandle next = 0;
  ASSERT_EQ(Key(KELREQ_SUCCESSOR, h, &next), 0);
  EXPECT_TRUE(Exchange(aTx, bRx, std::vector<u8>(d1.begin() + long(half), d1.end()), bTx, aRx,
                       std::vector<u8>(d2.begin() + long(half), d2.end())));
  DCB c{};
  c.DCbCmd = DCB_CMD_STREAM_CRYPT_HANDLE;
  c.DCbPort = aTx;
  {
    KtlStackScope scope(a_.stack);
    EXPECT_EQ(Ktl3Submit(&c), 0);
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.DCbBuffer), next);
}

// A key request to a peer whose line has ended: level 2 ends the call as
// it is made, and posts it before the submit returns. The request fails
// with that code (as the layer tells transport codes) and the call is
// freed once.
TEST_F(KelStacks, AKeyRequestOverAnEndedLineFailsAtOnce) {
  ASSERT_TRUE(Connect());
  {
    KtlStackScope scope(b_.stack);
    ASSERT_EQ(KelTransportAttachLevel2(), 0);
  }
  a_.net->cb.K0CbStatus = K0ST_NO_MORE_SESSION;
  KelKeyHandle h = 0;
  EXPECT_EQ(Key(1, 0, &h), 4400 + KTLRC_SESSION_ABORTED);
  a_.net->cb.K0CbStatus = K0ST_SESSION;
}

}  // namespace kel_stacks_test
