// The public-key pool (time base, slot scoring, which groups a peer may name)
// and the public-key contexts with the NULL algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk.hpp"
#include "ktl/kel/kel_pk_entry.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace kel_pk_test {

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
    // The group searches run without the pacing that spares a busy host.
    layer_->slowTaskPauseMs = 10;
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

// The pool's time base driven by the test.
i64 g_now = 0;
i64 TestClock() {
  return g_now;
}

TEST_F(KelPkLayer, CleanerAgesReadyKeysByTwelveTenEightAndSixHours) {
  KEL0PkPool* pool = layer_->pkPool;
  g_now = 1480809600 + 5 * 3600;  // a Sunday, 05:00 UTC
  const u32 h0 = u32(g_now / 3600);
  KEL0PkPoolSetClock(layer_, TestClock);
  // Mode 0 keeps the week groups out of this test (a configuration mode
  // makes them in the background); five ready keys on the assigned entry.
  KEL0PkPoolSetConfig(layer_, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    pool->keysAssigned = 5;
    EXPECT_EQ(pool->hour, h0);
    EXPECT_EQ(pool->weekThis, 736667u);
  }
  KEL0PkKeyFree(KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, nullptr, 2, layer_));
  // The hours of the assigned entry's ready keys, in their order.
  auto hours = [&] {
    std::lock_guard<std::mutex> lock(pool->lock);
    std::vector<u32> out;
    for (auto& e : pool->entries)
      if (e->assigned)
        for (KEL0PkKey* k : e->ready) out.push_back(k->hour - h0);
    return out;
  };
  ASSERT_TRUE(keltest::WaitFor([&] { return hours() == std::vector<u32>(5, 0); }, 20000));
  // Seven hours later the limits 12, 10, 8, 6, 12 keep all but the fourth
  // key, and a new key replaces it.
  g_now += 7 * 3600;
  KEL0PkPoolCallMeSometimes(layer_);
  EXPECT_TRUE(keltest::WaitFor([&] { return hours() == std::vector<u32>{0, 0, 0, 0, 7}; }, 20000));
  // Two hours more: ages 9, 9, 9, 9, 2 -> the third and fourth go.
  g_now += 2 * 3600;
  KEL0PkPoolCallMeSometimes(layer_);
  EXPECT_TRUE(keltest::WaitFor([&] { return hours() == std::vector<u32>{0, 0, 7, 9, 9}; }, 20000));
  // Within the same hour nothing is refreshed.
  g_now += 1800;
  KEL0PkPoolCallMeSometimes(layer_);
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    EXPECT_EQ(pool->hour, h0 + 9);
  }
}

TEST_F(KelPkLayer, SetIdentitiesAreSearchedAndExportedBySlot) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  u8 ids[3 * 32] = {};  // the second record is empty and skipped
  memset(ids, 0x42, 20);
  KelPutU32(ids + 20, 1);
  memset(ids + 64, 0x43, 20);
  KelPutU32(ids + 64 + 20, 2);
  ASSERT_TRUE(KEL0PkPoolSet(alg, ids, 3, layer_));
  u8 out[3 * 32];
  auto complete = [&](u32 count) {
    EXPECT_TRUE(KEL0PkPoolGet(alg, out, count, layer_));
    for (u32 i = 0; i < count; i += 2)
      if (KelGetU32(out + 32 * i + 24) == 0) return false;
    return true;
  };
  ASSERT_TRUE(keltest::WaitFor([&] { return complete(3); }, 60000));
  EXPECT_EQ(memcmp(out, ids, 24), 0);
  EXPECT_EQ(memcmp(out + 64, ids + 64, 24), 0);
  {
    // The empty record made no entry (slot 2 is left to this week's group).
    KEL0PkPool* pool = layer_->pkPool;
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      EXPECT_FALSE(std::all_of(e->group->desc, e->group->desc + 24, [](u8 b) { return b == 0; }));
  }
  // A peer may now name the completed group; the bare identity names none.
  KEL0PkKey* k = KEL0PkInternalGetAKey(alg, out, 2, layer_);
  EXPECT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  k = KEL0PkInternalGetAKey(alg, ids, 2, layer_);
  EXPECT_FALSE(k->valid);
  KEL0PkKeyFree(k);
  // A shorter export skips the higher slots; a shorter set drops them.
  u8 first[32];
  memcpy(first, out, 32);
  u8 two[2 * 32];
  EXPECT_TRUE(KEL0PkPoolGet(alg, two, 2, layer_));
  EXPECT_EQ(memcmp(two, first, 32), 0);
  ASSERT_TRUE(KEL0PkPoolSet(alg, ids, 1, layer_));
  EXPECT_TRUE(KEL0PkPoolGet(alg, out, 3, layer_));
  EXPECT_EQ(memcmp(out, first, 32), 0);
  for (int i = 32; i < 96; ++i) EXPECT_EQ(out[i], 0);
}

// Slot, or 99 for none, of the entry (not a search) whose description
// starts with the n bytes of d; loaded receives its loaded mark.
u32 SlotOf(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* d, u32 n, u8* loaded = nullptr) {
  std::lock_guard<std::mutex> lock(pool->lock);
  for (auto& e : pool->entries)
    if (e->alg == alg && e->typ != KEL0PK_SEARCH && !e->abort &&
        memcmp(e->group->desc, d, n) == 0) {
      if (loaded != nullptr) *loaded = e->loaded;
      return e->slot;
    }
  return 99;
}

std::vector<u8> Identity(const u8* seed, u32 counter) {
  std::vector<u8> id(32, 0);
  memcpy(id.data(), seed, 20);
  KelPutU32(id.data() + 20, counter);
  return id;
}

TEST_F(KelPkLayer, LoadAddsTheDefaultGroupAndTheWeekIdentities) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  g_now = 1480809600 + 3600;  // week 736667
  KEL0PkPoolSetClock(layer_, TestClock);
  u8 seedSetting[32] = {};
  seedSetting[0] = 2;
  KEL0PkPoolSetConfig(layer_, seedSetting, 0);  // mode 0: nothing made in the background
  KEL0PkPool* pool = layer_->pkPool;
  u8 seed[20];
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    memcpy(seed, pool->seed, 20);
    pool->slotLimit = 10;  // every week identity holds a slot, so none drains away
  }
  u8 desc[32] = {};
  memset(desc, 0x42, 20);
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, desc);
  ASSERT_EQ(KEL0DH_Search(g, layer_), 3);
  memcpy(desc, g->desc, 32);
  KEL0DH_GroupFree(g);
  ASSERT_TRUE(KEL0PkPoolLoad(alg, desc, 1, layer_));
  const std::vector<u8> def(KEL0DH1024_DefParam, KEL0DH1024_DefParam + 32);
  const std::vector<u8> loadedDesc(desc, desc + 32);
  struct Case {
    const char* what;
    std::vector<u8> d;
    u32 n, slot;
    u8 loaded;
  } cases[] = {
      {"loaded description", loadedDesc, 32, 1, 1},
      {"default group", def, 32, 5, 1},
      {"seed, this week", Identity(seed, 736667), 24, 2, 0},
      {"seed, last week", Identity(seed, 736660), 24, 3, 0},
      {"seed, next week", Identity(seed, 736674), 24, 4, 0},
      {"default seed, this week", Identity(KEL0PkPoolDefRightCompact, 736667), 24, 6, 0},
      {"default seed, last week", Identity(KEL0PkPoolDefRightCompact, 736660), 24, 7, 0},
      {"default seed, next week", Identity(KEL0PkPoolDefRightCompact, 736674), 24, 8, 0},
  };
  for (const Case& c : cases) {
    u8 loaded = 99;
    EXPECT_EQ(SlotOf(pool, alg, c.d.data(), c.n, &loaded), c.slot) << c.what;
    EXPECT_EQ(loaded, c.loaded) << c.what;
  }
}

TEST_F(KelPkLayer, SetKeepsItsSlotsAndAShorterSetTakesTheRestAway) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  g_now = 1480809600 + 3600;  // week 736667: this week's identity scores slot 2
  KEL0PkPoolSetClock(layer_, TestClock);
  KEL0PkPoolSetConfig(layer_, nullptr, 0);
  KEL0PkPool* pool = layer_->pkPool;
  u8 ids[2 * 32] = {};
  memset(ids, 0x71, 20);
  KelPutU32(ids + 20, 1);
  memset(ids + 32, 0x72, 20);
  KelPutU32(ids + 32 + 20, 2);
  ASSERT_TRUE(KEL0PkPoolSet(alg, ids, 2, layer_));
  // The week identity added with the set does not take slot 2 from it.
  EXPECT_EQ(SlotOf(pool, alg, ids, 24), 1u);
  EXPECT_EQ(SlotOf(pool, alg, ids + 32, 24), 2u);
  // Nor when the week identities are made and decided again later.
  EXPECT_TRUE(KEL0PkPoolUpdate2(layer_));
  EXPECT_EQ(SlotOf(pool, alg, ids + 32, 24), 2u);
  ASSERT_TRUE(KEL0PkPoolSet(alg, ids, 1, layer_));
  EXPECT_EQ(SlotOf(pool, alg, ids, 24), 1u);
  const u32 second = SlotOf(pool, alg, ids + 32, 24);
  EXPECT_TRUE(second == 0u || second == 99u) << second;  // no slot, or already drained away
  std::lock_guard<std::mutex> lock(pool->lock);
  for (auto& e : pool->entries) {
    if (e->alg == alg) {
      EXPECT_LE(e->slot, 1u);
    }
  }
}

TEST_F(KelPkLayer, TeardownStopsARunningSearch) {
  u8 id[32] = {};
  memset(id, 0x51, 20);
  ASSERT_TRUE(KEL0PkPoolSet(&KEL0DH4096_CallFuncs, id, 1, layer_));
  // KEL_Done in TearDown must end the 4096-bit search promptly.
}

TEST_F(KelPkLayer, ThisWeeksGroupTakesTheAssignment) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  g_now = 1480809600 + 3600;
  KEL0PkPoolSetClock(layer_, TestClock);
  KEL0PkPoolSetConfig(layer_, nullptr, 0);
  // First the default group serves key requests.
  KEL0PkKey* k = KEL0PkInternalGetAKey(alg, nullptr, 2, layer_);
  ASSERT_TRUE(k->valid);
  EXPECT_EQ(memcmp(k->group->desc, KEL0DH1024_DefParam, 32), 0);
  KEL0PkKeyFree(k);
  // The group of the configured seed and this week outscores it once searched.
  u8 ids[2 * 32] = {};
  memcpy(ids, KEL0PkPoolDefRightCompact, 20);
  KelPutU32(ids + 20, 736667);
  memset(ids + 32, 0x61, 20);  // a group of no week: never assigned
  KelPutU32(ids + 32 + 20, 3);
  ASSERT_TRUE(KEL0PkPoolSet(alg, ids, 2, layer_));
  KEL0PkPool* pool = layer_->pkPool;
  auto assignedId = [&] {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->alg == alg && e->assigned) return std::vector<u8>(e->group->desc, e->group->desc + 24);
    return std::vector<u8>();
  };
  ASSERT_TRUE(
      keltest::WaitFor([&] { return assignedId() == std::vector<u8>(ids, ids + 24); }, 60000));
  u8 out[2 * 32];
  ASSERT_TRUE(keltest::WaitFor(
      [&] {
        KEL0PkPoolGet(alg, out, 2, layer_);
        return KelGetU32(out + 32 + 24) != 0;
      },
      60000));
  EXPECT_EQ(assignedId(), std::vector<u8>(ids, ids + 24));
  k = KEL0PkInternalGetAKey(alg, nullptr, 2, layer_);
  ASSERT_TRUE(k->valid);
  EXPECT_EQ(memcmp(k->group->desc, ids, 24), 0);
  KEL0PkKeyFree(k);
}

TEST_F(KelPkLayer, ConfigModeMakesTheWeekGroupsInTheBackground) {
  g_now = 1480809600 + 3600;  // in the week of day 736667
  KEL0PkPoolSetClock(layer_, TestClock);
  u8 seedSetting[32] = {};
  seedSetting[0] = 1;
  KEL0PkPoolSetConfig(layer_, seedSetting, 1);
  KEL0PkPool* pool = layer_->pkPool;
  u8 seed[20];
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    memcpy(seed, pool->seed, 20);
  }
  EXPECT_NE(memcmp(seed, KEL0PkPoolDefRightCompact, 20), 0);
  auto has = [&](const KelPkFuncs* alg, const u8* s, u32 counter) {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->alg == alg && memcmp(e->group->desc, s, 20) == 0 &&
          KelGetU32(e->group->desc + 20) == counter)
        return true;
    return false;
  };
  // The entry that serves an identity (not its search).
  auto entryOf = [&](const KelPkFuncs* alg, const u8* s, u32 counter) -> KEL0PkParam* {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->alg == alg && e->typ != KEL0PK_SEARCH && memcmp(e->group->desc, s, 20) == 0 &&
          KelGetU32(e->group->desc + 20) == counter)
        return e.get();
    return nullptr;
  };
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  ASSERT_TRUE(keltest::WaitFor([&] { return pool->initDone != 0; }, 20000));
  // Mode 1 has four slots: this and next week of the configured seed hold
  // slots 2 and 4, the default group slot 5; the other week identities hold
  // nothing and drain away.
  EXPECT_TRUE(has(alg, seed, 736667));
  EXPECT_TRUE(has(alg, seed, 736674));
  EXPECT_TRUE(has(alg, KEL0DH1024_DefParam, KelGetU32(KEL0DH1024_DefParam + 20)));
  EXPECT_TRUE(keltest::WaitFor(
      [&] {
        return !has(alg, seed, 736660) && !has(alg, KEL0PkPoolDefRightCompact, 736667) &&
               !has(alg, KEL0PkPoolDefRightCompact, 736660) &&
               !has(alg, KEL0PkPoolDefRightCompact, 736674);
      },
      20000));
  // A second pass reuses the live entries.
  KEL0PkParam* now = entryOf(alg, seed, 736667);
  KEL0PkParam* next = entryOf(alg, seed, 736674);
  ASSERT_NE(now, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(KEL0PkPoolUpdate2(layer_));
  EXPECT_EQ(entryOf(alg, seed, 736667), now);
  EXPECT_EQ(entryOf(alg, seed, 736674), next);
}

TEST_F(KelPkLayer, NewWeekMovesTheWeekGroupsToTheirSlots) {
  g_now = 1480809600 + 3600;  // week 736667
  KEL0PkPoolSetClock(layer_, TestClock);
  KEL0PkPoolSetConfig(layer_, nullptr, 3);  // slotLimit 10: slots 2, 3 and 4 for the weeks
  KEL0PkPool* pool = layer_->pkPool;
  ASSERT_TRUE(keltest::WaitFor([&] { return pool->initDone != 0; }, 20000));
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  auto slotOf = [&](u32 counter) {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->alg == alg && memcmp(e->group->desc, pool->seed, 20) == 0 &&
          KelGetU32(e->group->desc + 20) == counter)
        return e->slot;
    return 99u;
  };
  EXPECT_EQ(slotOf(736667), 2u);
  EXPECT_EQ(slotOf(736660), 3u);
  EXPECT_EQ(slotOf(736674), 4u);
  // A week later last week's group gives up slot 3 to the old current one,
  // which gives up slot 2 to the old next one.
  g_now += 7 * 86400;
  KEL0PkPoolCallMeSometimes(layer_);
  EXPECT_EQ(slotOf(736674), 2u);
  EXPECT_EQ(slotOf(736667), 3u);
  const u32 old = slotOf(736660);
  EXPECT_TRUE(old == 0u || old == 99u) << old;  // no slot, or already drained away
}

TEST_F(KelPkLayer, CheatEntryIsTheConfiguredSeedsIdentity) {
  EXPECT_EQ(KEL0PkCheatMngGetOne(&KEL0XNULL_CallFuncs, 5, 1, layer_), nullptr);
  KEL0PkParam* e = KEL0PkCheatMngGetOne(&KEL0DH1024_CallFuncs, 5, 1, layer_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(KEL0PkCheatMngGetOne(&KEL0DH1024_CallFuncs, 5, 1, layer_), e);
  KEL0PkPool* pool = layer_->pkPool;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    EXPECT_EQ(memcmp(e->group->desc, pool->seed, 20), 0);
    EXPECT_EQ(KelGetU32(e->group->desc + 20), 5u);
    EXPECT_EQ(e->refs, 2u);
  }
  KEL0PkParamRelease(e, layer_);
  KEL0PkParamRelease(e, layer_);
  KEL0PkParamRelease(e, layer_);  // never below zero
  std::lock_guard<std::mutex> lock(pool->lock);
  EXPECT_EQ(e->refs, 0u);
}

TEST_F(KelPkLayer, NullAlgorithmSharesBothRandomHalves) {
  auto* c = new KEL0PkCtx;
  auto* s = new KEL0PkCtx;
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_CallFuncs, c, layer_));
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_ReplFuncs, s, layer_));
  ASSERT_EQ(KEL0PkWaitOwn(c), 0);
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

}  // namespace kel_pk_test
