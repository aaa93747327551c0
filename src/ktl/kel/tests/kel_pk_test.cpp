// The public-key pool (time base, slot scoring, which groups a peer may name)
// and the public-key contexts with the NULL algorithm.
#include <gtest/gtest.h>

#include <cstring>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

TEST(KelPkPool, WeekNumbersStartOnSunday) {
  u32 hour = 0;
  EXPECT_EQ(KEL0PkPoolITimeOf(946079999, &hour), 0u);  // clock not set yet
  EXPECT_EQ(KEL0PkPoolITimeOf(-1, &hour), 0u);
  const i64 sunday = 1480809600;  // 4 December 2016 00:00 UTC
  EXPECT_EQ(KEL0PkPoolITimeOf(sunday, &hour), 736667u);
  EXPECT_EQ(hour, u32(sunday / 3600));
  EXPECT_EQ(KEL0PkPoolITimeOf(sunday + 6 * 86400 + 86399, nullptr), 736667u);
  EXPECT_EQ(KEL0PkPoolITimeOf(sunday + 7 * 86400, nullptr), 736674u);
}

TEST(KelPkPool, SlotScoring) {
  KEL0PkPool pool;
  memset(pool.seed, 0x11, 20);
  pool.weekThis = 736667;
  pool.weekLast = 736660;
  pool.weekNext = 736674;
  auto desc = [](const u8* seed, u32 counter) {
    std::vector<u8> d(32, 0);
    memcpy(d.data(), seed, 20);
    KelPutU32(d.data() + 20, counter);
    return d;
  };
  struct Case {
    u32 limit;
    std::vector<u8> d;
    u32 current, score, slot;
  } cases[] = {
      {10, desc(pool.seed, 736667), 0, 28, 2},
      {10, desc(pool.seed, 736660), 0, 27, 3},
      {4, desc(pool.seed, 736660), 0, 27, 0},  // last week loses its slot with few slots
      {10, desc(pool.seed, 736674), 0, 26, 4},
      {10, desc(pool.seed, 5), 9, 21, 9},
      {10, desc(KEL0PkPoolDefRightCompact, 736667), 0, 14, 6},
      {10, desc(KEL0PkPoolDefRightCompact, 736674), 0, 12, 8},
      {3, desc(KEL0PkPoolDefRightCompact, 736674), 0, 12, 0},
      {3, std::vector<u8>(KEL0DH1024_DefParam, KEL0DH1024_DefParam + 32), 0, 10, 5},
  };
  for (const Case& c : cases) {
    pool.slotLimit = c.limit;
    u32 score = 99, slot = 99;
    KEL0PkPoolIPriorityDHslot(&pool, &KEL0DH1024_CallFuncs, c.d.data(), c.current, &score, &slot);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(slot, c.slot);
  }
}

class KelPkLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = KelLayerNew();
    ASSERT_TRUE(KEL_Init(layer_));
  }
  void TearDown() override {
    KEL_Done(layer_);
    KelLayerFree(layer_);
  }
  keltest::TempRoot root_;
  KelLayer* layer_ = nullptr;
};

TEST_F(KelPkLayer, PeersMayNameOnlyThisHostsGroups) {
  KEL0PkKey* k = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, KEL0DH1024_DefParam, 2, layer_);
  EXPECT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  // A group of another seed, honestly searched, is still not this host's.
  u8 other[32] = {};
  memset(other, 0x42, 20);
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, other);
  ASSERT_EQ(KEL0DH_Search(g, layer_), 3);
  memcpy(other, g->desc, 32);
  KEL0DH_GroupFree(g);
  k = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, other, 2, layer_);
  EXPECT_FALSE(k->valid);
  EXPECT_EQ(k->error, KELERR_PK_NOPARAM);
  KEL0PkKeyFree(k);
  // Once loaded into the pool it is accepted.
  ASSERT_TRUE(KEL0PkPoolLoad(&KEL0DH1024_CallFuncs, other, 1, layer_));
  k = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, other, 2, layer_);
  EXPECT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  // A description that does not lead to primes is refused with its error.
  u8 bad[32];
  memcpy(bad, other, 32);
  KelPutU16(bad + 28, 4096);
  EXPECT_FALSE(KEL0PkPoolLoad(&KEL0DH1024_CallFuncs, bad, 1, layer_));
}

TEST_F(KelPkLayer, AssignedEntryKeepsAReadyKey) {
  KEL0PkPool* pool = layer_->pkPool;
  auto ready = [&] {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->assigned) return e->ready.size();
    return size_t(0);
  };
  KEL0PkKey* k = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, nullptr, 2, layer_);
  ASSERT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  EXPECT_TRUE(keltest::WaitFor([&] { return ready() == 1; }));  // keysAssigned = 1
  k = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, nullptr, 2, layer_);
  EXPECT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  EXPECT_TRUE(keltest::WaitFor([&] { return ready() == 1; }));
}

TEST_F(KelPkLayer, NullAlgorithmSharesBothRandomHalves) {
  auto* c = new KEL0PkCtx;
  auto* s = new KEL0PkCtx;
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_CallFuncs, c, layer_));
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_ReplFuncs, s, layer_));
  memcpy(KEL0PkUnit(s, 10), KEL0PkUnit(c, 10), 32);
  EXPECT_TRUE(KEL0PkDataAvail(&KEL0XNULL_ReplFuncs, s, 0));
  EXPECT_FALSE(KEL0PkDataAvail(&KEL0XNULL_ReplFuncs, s, 0));  // only once
  EXPECT_EQ(KEL0PkWaitOwn(s), 0);
  memcpy(KEL0PkUnit(c, 11), KEL0PkUnit(s, 11), 32);
  EXPECT_FALSE(KEL0PkDataAvail(&KEL0XNULL_CallFuncs, c, 1));
  EXPECT_TRUE(KEL0PkDataAvail(&KEL0XNULL_CallFuncs, c, 0));
  EXPECT_EQ(KEL0PkWaitSecret(c), 0);
  EXPECT_EQ(KEL0PkWaitSecret(s), 0);
  EXPECT_EQ(memcmp(KEL0PkUnit(c, 10), KEL0PkUnit(s, 10), 64), 0);
  KEL0PkFree(nullptr, c);
  EXPECT_EQ(c->h.error, KELERR_PK_FREED);
  KEL0PkFree(nullptr, s);
  delete c;
  delete s;
}

}  // namespace
