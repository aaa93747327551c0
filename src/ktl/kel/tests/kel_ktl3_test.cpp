// Encrypted level-3 streams through the transport core's stream engine, over
// its stand-in level 2 (two paired ports), with the layer registered through
// the core's seams: 10 MB each way with a key switch in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/tests/ktl3_fake_l2.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3log_service.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_transport.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace kel_ktl3_test {

const u8 kAddrA[8] = {1, 0, 10, 0, 0, 1, 0, 1};
const u8 kAddrB[8] = {1, 0, 10, 0, 0, 2, 0, 1};

// The default layer answers its own key requests (both ends of the sessions
// live in this process).
u16 SelfCall(void*, u8* request, u8* reply, u16, u8) {
  u8 req[KEL2CPK_RECORD];
  memcpy(req, request, sizeof(req));
  memcpy(req + 10, kAddrA, 8);
  return KEL2CPk_ServerPostHandler(nullptr, req, reply) ? 0 : 1;
}

u8 WaitRc(DCB* d) {
  for (int i = 0; i < 60000 && __atomic_load_n(&d->DCbRetCode, __ATOMIC_ACQUIRE) == 0xFF; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return d->DCbRetCode;
}

class KelKtl3 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KelKeyServerClientInit(1, 0, 0), 0);
    ASSERT_TRUE(K3KelRunning());
    KEL2CPk_SetRpcCall(nullptr, SelfCall, nullptr);
    glop_.MaxStreamHandles = 16;
    ASSERT_EQ(K3Open(&glop_), 0);
    l2_.Pair(&a_, &b_, 7, 8);
  }
  void TearDown() override {
    l2_.Drain();
    K3Close();
    KEL_Done();
    Ktl3SetKelInited(0);
  }
  KelKeyHandle Key(u32 flags, KelKeyHandle existing = 0) {
    KelKeyRequest r;
    r.sender = const_cast<u8*>(kAddrB);
    r.flags = flags;
    r.handle = existing;
    r.choice = 7;
    memset(r.purpose, 'K', 64);
    EXPECT_EQ(KelKeyClientGetKey(&r), 0);
    return r.handle;
  }
  void* Alloc(void* port, u8 dir, KelKeyHandle key) {
    DCB d{};
    d.DCbCmd = DCB_CMD_STREAM_ALLOC;
    d.DCbPort = port;
    DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_CRYPT);
    DcbSetU8(&d, K3DCB_POS_DIRECTION, dir);
    DcbSetU32(&d, K3DCB_POS_KEYHANDLE, key);
    u8 rc = KTL3(&d);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? d.DCbPort : nullptr;
  }
  u8 Send(void* stream, const u8* p, u16 n, u8 cmd) {
    DCB d{};
    d.DCbCmd = cmd;
    d.DCbPort = stream;
    d.DCbBuffer = const_cast<u8*>(p);
    d.DCbBufLen = n;
    KTL3(&d);
    return WaitRc(&d);
  }
  std::vector<u8> Receive(void* stream, size_t total) {
    std::vector<u8> out, buf(16000);
    while (out.size() < total) {
      DCB d{};
      d.DCbCmd = DCB_CMD_RECEIVE;
      d.DCbPort = stream;
      d.DCbBuffer = buf.data();
      d.DCbBufLen = u16(buf.size());
      DcbSetU8(&d, K3DCB_POS_TYPE, 1);
      KTL3(&d);
      if (WaitRc(&d) != 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + d.DCbBufLen);
    }
    return out;
  }
  // Both directions at once, each through its own sender thread.
  void Exchange(void* tx1, void* rx1, const std::vector<u8>& d1, void* tx2, void* rx2,
                const std::vector<u8>& d2, std::vector<u8>* g1, std::vector<u8>* g2) {
    auto sendAll = [this](void* tx, const std::vector<u8>* data) {
      size_t pos = 0;
      while (pos < data->size()) {
        size_t n = std::min<size_t>(data->size() - pos, 12000);
        bool last = pos + n == data->size();
        ASSERT_EQ(Send(tx, data->data() + pos, u16(n), last ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND),
                  0);
        pos += n;
      }
    };
    std::thread s1(sendAll, tx1, &d1), s2(sendAll, tx2, &d2);
    std::thread r2([&] { *g2 = Receive(rx2, d2.size()); });
    *g1 = Receive(rx1, d1.size());
    r2.join();
    s1.join();
    s2.join();
  }
  u8 HangUp(void* stream) {
    DCB d{};
    d.DCbCmd = DCB_CMD_HANGUP;
    d.DCbPort = stream;
    KTL3(&d);
    return WaitRc(&d);
  }

  keltest::TempRoot root_;
  GlopMain glop_{};
  k3test::FakeLevel2 l2_;
  k3test::FakePort a_, b_;
};

std::vector<u8> Pattern(size_t n, u32 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = u8(seed >> 16);
  }
  return v;
}

TEST_F(KelKtl3, TenMegabytesEachWayWithAKeySwitch) {
  const KelKeyHandle h = Key(1);
  u32 hb = 0;
  ASSERT_EQ(KEL2CGetRemoteHandle(h, &hb), 0);
  void* txA = Alloc(&a_, 1, h);
  void* rxA = Alloc(&a_, 0, 0);
  void* txB = Alloc(&b_, 1, hb);
  void* rxB = Alloc(&b_, 0, 0);
  ASSERT_TRUE(txA && rxA && txB && rxB);
  const size_t half = 5 << 20;
  const std::vector<u8> d1 = Pattern(2 * half, 1), d2 = Pattern(2 * half, 2);
  std::vector<u8> g1, g2;
  const std::vector<u8> a1(d1.begin(), d1.begin() + long(half)),
      b1(d2.begin(), d2.begin() + long(half));
  Exchange(txA, rxB, a1, txB, rxA, b1, &g1, &g2);
  EXPECT_TRUE(g1 == a1);
  EXPECT_TRUE(g2 == b1);
  // What crossed the line is not the plain text.
  l2_.Drain();
  ASSERT_GT(a_.sent.size(), 4096u);
  EXPECT_EQ(std::search(a_.sent.begin(), a_.sent.end(), a1.begin(), a1.begin() + 64),
            a_.sent.end());

  const KelKeyHandle next = Key(KELREQ_SUCCESSOR, h);
  ASSERT_GE(next, 256u);
  const std::vector<u8> a2(d1.begin() + long(half), d1.end()),
      b2(d2.begin() + long(half), d2.end());
  Exchange(txA, rxB, a2, txB, rxA, b2, &g1, &g2);
  EXPECT_TRUE(g1 == a2);
  EXPECT_TRUE(g2 == b2);
  DCB c{};
  c.DCbCmd = DCB_CMD_STREAM_CRYPT_HANDLE;
  c.DCbPort = txA;
  EXPECT_EQ(KTL3(&c), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.DCbBuffer), next);  // switched
  for (void* s : {txA, rxA, txB, rxB}) EXPECT_EQ(HangUp(s), 0);
  l2_.Drain();
}

}  // namespace kel_ktl3_test
