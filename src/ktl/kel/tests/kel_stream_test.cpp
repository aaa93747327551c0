// Level-3 stream encryption between two layer instances, driven by a small
// stand-in for the stream engine that moves bytes exactly as the engine does.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_stream.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace kel_stream_test {

struct Wire {
  KelLayer* target;
  u8 from[8];
};
u16 WireCall(void* ctx, u8* request, u8* reply, u16, u8) {
  auto* w = static_cast<Wire*>(ctx);
  u8 req[KEL2CPK_RECORD];
  memcpy(req, request, sizeof(req));
  memcpy(req + 10, w->from, 8);
  return KEL2CPk_ServerPostHandler(w->target, req, reply) ? 0 : 1;
}
const u8 kAddrA[8] = {1, 0, 10, 0, 0, 1, 0, 1};
const u8 kAddrB[8] = {1, 0, 10, 0, 0, 2, 0, 1};

// One direction of a stream: a send state, the bytes in flight, a receive state.
struct Pipe {
  KEL1Ktl3SendState* tx = nullptr;
  KEL1Ktl3RecvState* rx = nullptr;
  std::deque<u8> wire;
  std::vector<u8> got;
  bool sendOk = true, recvOk = true;

  // One send step of the engine with up to n user bytes; returns bytes taken.
  size_t SendStep(const u8* data, size_t n, bool flush) {
    KEL1Ktl3View v;
    KEL1Ktl3SendView(tx, &v);
    wire.insert(wire.end(), v.out + *v.outPos, v.out + *v.outLen);
    *v.outPos = *v.outLen;
    size_t room = v.inCapacity > *v.inFill ? v.inCapacity - *v.inFill : 0;
    size_t take = n < room ? n : room;
    if (take) memcpy(v.in + *v.inFill, data, take);
    *v.inFill = u16(*v.inFill + take);
    if (!KEL1Ktl3Send(tx, flush)) sendOk = false;
    KEL1Ktl3SendView(tx, &v);
    wire.insert(wire.end(), v.out + *v.outPos, v.out + *v.outLen);
    *v.outPos = *v.outLen;
    return take;
  }
  // Receive steps until nothing moves.
  void Drain() {
    for (int guard = 0; guard < 100000; ++guard) {
      KEL1Ktl3View v;
      KEL1Ktl3ReceiveView(rx, &v);
      bool moved = false;
      if (*v.outLen > *v.outPos) {
        got.insert(got.end(), v.out + *v.outPos, v.out + *v.outLen);
        *v.outPos = *v.outLen;
        moved = true;
      }
      size_t want = v.inCapacity > *v.inFill ? v.inCapacity - *v.inFill : 0;
      size_t n = want < wire.size() ? want : wire.size();
      for (size_t i = 0; i < n; ++i) v.in[*v.inFill + i] = wire[i];
      wire.erase(wire.begin(), wire.begin() + long(n));
      *v.inFill = u16(*v.inFill + n);
      if (n) moved = true;
      if (!KEL1Ktl3Receive(rx)) {
        recvOk = false;
        return;
      }
      KEL1Ktl3ReceiveView(rx, &v);
      if (!moved && *v.outLen == *v.outPos && (wire.empty() || v.inCapacity == *v.inFill)) return;
    }
  }
  void Send(const std::vector<u8>& data) {
    size_t pos = 0;
    while (pos < data.size() && sendOk) {
      pos += SendStep(data.data() + pos, data.size() - pos, false);
      Drain();
    }
    SendStep(nullptr, 0, true);
    SendStep(nullptr, 0, true);
    Drain();
  }
};

class KelStream : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = KelLayerNew();
    b_ = KelLayerNew();
    for (KelLayer* l : {a_, b_}) {
      u8 cfg[KEL_CONFIG_SIZE];
      ASSERT_TRUE(KELConfigGet(cfg, sizeof(cfg), l));
      cfg[KELCFG_SERVER] = 1;
      ASSERT_TRUE(KELConfigSet(cfg, sizeof(cfg), l));
      ASSERT_TRUE(KEL_Init(l));
    }
    toB_ = {b_, {}};
    memcpy(toB_.from, kAddrA, 8);
    KEL2CPk_SetRpcCall(a_, WireCall, &toB_);
  }
  void TearDown() override {
    KEL_Done(a_);
    KEL_Done(b_);
    KelLayerFree(a_);
    KelLayerFree(b_);
  }
  KelKeyHandle Key(u32 flags, KelKeyHandle existing = 0) {
    KelKeyRequest r;
    r.sender = const_cast<u8*>(kAddrB);
    r.flags = flags;
    r.handle = existing;
    r.choice = 6;
    memset(r.purpose, 'S', 64);
    EXPECT_EQ(KelKeyClientGetKey(&r, a_), 0);
    return r.handle;
  }
  KelKeyHandle Remote(KelKeyHandle h) {
    u32 r = 0;
    KEL2CGetRemoteHandle(h, &r, a_);
    return r;
  }
  keltest::TempRoot root_;
  KelLayer* a_ = nullptr;
  KelLayer* b_ = nullptr;
  Wire toB_{};
};

std::vector<u8> Pattern(size_t n, u32 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = u8(seed >> 16);
  }
  return v;
}

// Handles 1 to 255 are no keys; 0 is the listening side's send stream, which
// takes its key from the first key its paired receive stream announces.
TEST_F(KelStream, StartHandleIsAKeyOrZero) {
  EXPECT_EQ(KEL1Ktl3SendInit(1, a_), nullptr);
  EXPECT_EQ(KEL1Ktl3SendInit(255, a_), nullptr);
  KEL1Ktl3SendState* paired = KEL1Ktl3SendInit(0, a_);
  ASSERT_NE(paired, nullptr);
  KEL1Ktl3SendFree(paired);
}

TEST_F(KelStream, FirstMessageIsOnePlainControlUnit) {
  const KelKeyHandle h = Key(1);
  Pipe p;
  p.tx = KEL1Ktl3SendInit(h, a_);
  ASSERT_NE(p.tx, nullptr);
  const u8 data[100] = {7};
  p.SendStep(data, sizeof(data), true);
  ASSERT_EQ(p.wire.size(), 32u);  // the data waits for the next step
  std::vector<u8> unit(p.wire.begin(), p.wire.end());
  EXPECT_EQ(unit[6], 0xFF);
  EXPECT_EQ(unit[7], 0xFF);
  EXPECT_EQ(KelGetU32(unit.data() + 8), Remote(h));
  p.SendStep(nullptr, 0, true);
  EXPECT_GT(p.wire.size(), 32u + 100u);
  KEL1Ktl3SendFree(p.tx);
}

TEST_F(KelStream, TenMegabytesEachWayWithAKeySwitch) {
  const KelKeyHandle ha = Key(1);
  const KelKeyHandle hb = Remote(ha);
  // A -> B uses A's encryption and B's decryption context of the key, and
  // B -> A the other two.
  Pipe ab, ba;
  ab.tx = KEL1Ktl3SendInit(ha, a_);
  ab.rx = KEL1Ktl3ReceiveInit(b_);
  ba.tx = KEL1Ktl3SendInit(hb, b_);
  ba.rx = KEL1Ktl3ReceiveInit(a_);
  ASSERT_TRUE(ab.tx && ab.rx && ba.tx && ba.rx);
  const size_t half = 5 * 1024 * 1024;
  const std::vector<u8> d1 = Pattern(2 * half, 1), d2 = Pattern(2 * half, 2);
  ab.Send(std::vector<u8>(d1.begin(), d1.begin() + long(half)));
  ba.Send(std::vector<u8>(d2.begin(), d2.begin() + long(half)));
  // Re-keying in the middle: a successor of the key; both streams switch.
  const KelKeyHandle next = Key(KELREQ_SUCCESSOR, ha);
  ASSERT_GE(next, 256u);
  ab.Send(std::vector<u8>(d1.begin() + long(half), d1.end()));
  ba.Send(std::vector<u8>(d2.begin() + long(half), d2.end()));
  EXPECT_TRUE(ab.sendOk && ab.recvOk && ba.sendOk && ba.recvOk);
  EXPECT_TRUE(ab.got == d1);
  EXPECT_TRUE(ba.got == d2);
  KEL1Ktl3View v;
  KEL1Ktl3SendView(ab.tx, &v);
  EXPECT_EQ(v.keyHandle, next);
  KEL1Ktl3ReceiveView(ab.rx, &v);
  EXPECT_EQ(v.keyHandle, Remote(next));
  KEL1Ktl3SendFree(ab.tx);
  KEL1Ktl3ReceiveFree(ab.rx);
  KEL1Ktl3SendFree(ba.tx);
  KEL1Ktl3ReceiveFree(ba.rx);
}

TEST_F(KelStream, RetiredKeyEndsTheStreamCleanly) {
  const KelKeyHandle ha = Key(1);
  Pipe p;
  p.tx = KEL1Ktl3SendInit(ha, a_);
  p.rx = KEL1Ktl3ReceiveInit(b_);
  const std::vector<u8> d = Pattern(100000, 3);
  p.Send(d);
  // Retire the key while both streams hold it.
  KelKeyRequest kill;
  kill.flags = KELREQ_KILL;
  kill.handle = ha;
  ASSERT_EQ(KelKeyClientGetKey(&kill, a_), 0);
  p.Send(std::vector<u8>());
  EXPECT_TRUE(p.sendOk);
  EXPECT_TRUE(p.recvOk);
  EXPECT_TRUE(p.got == d);
  EXPECT_TRUE(KEL1Ktl3SendEmpty(p.tx));
  KEL1Ktl3View v;
  KEL1Ktl3ReceiveView(p.rx, &v);
  EXPECT_EQ(v.keyHandle, 0u);  // the receiver gave the key up
  // Data offered after the end is refused, not silently dropped.
  const u8 more[10] = {};
  p.SendStep(more, sizeof(more), true);
  EXPECT_FALSE(p.sendOk);
  KEL1Ktl3SendFree(p.tx);
  KEL1Ktl3ReceiveFree(p.rx);
  EXPECT_EQ(KEL2CHandleCount(a_), 0u);
  EXPECT_EQ(KEL2CHandleCount(b_), 0u);
}

}  // namespace kel_stream_test
