// Parameter entries of the public-key pool: cheat tables, adding
// descriptions, the slot and assignment decisions, priorities of the entry
// tasks, and what failed checks and finished searches do to an entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk_entry.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

std::vector<u8> Desc(const u8* seed, u32 counter, u32 restart = 0, u16 pIndex = 0, u16 gIndex = 0) {
  std::vector<u8> d(32, 0);
  memcpy(d.data(), seed, 20);
  KelPutU32(d.data() + 20, counter);
  KelPutU32(d.data() + 24, restart);
  KelPutU16(d.data() + 28, pIndex);
  KelPutU16(d.data() + 30, gIndex);
  return d;
}

// One group of two completions for seed 0x33.., counters 700 and 707,
// followed by a second group (one completion, seed 0x44.., counter 10).
std::vector<u8> CheatTable() {
  std::vector<u8> t;
  auto u32le = [&](u32 v) {
    for (int i = 0; i < 4; ++i) t.push_back(u8(v >> (8 * i)));
  };
  u32le(2);
  u32le(700);
  t.insert(t.end(), 20, 0x33);
  for (u8 b : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) t.push_back(b);
  u32le(1);
  u32le(10);
  t.insert(t.end(), 20, 0x44);
  for (u8 b : {21, 22, 23, 24, 25, 26, 27, 28}) t.push_back(b);
  u32le(0);
  return t;
}

TEST(KelPkEntry, CheatLookup) {
  const std::vector<u8> table = CheatTable();
  KelPkFuncs alg = KEL0DH1024_CallFuncs;
  alg.cheats = table.data();
  KEL0PkPool pool;
  const u8 s33[20] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33,
                      0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
  const u8 s44[20] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44,
                      0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
  const u8 second[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  const u8 other[8] = {21, 22, 23, 24, 25, 26, 27, 28};
  struct Case {
    const char* what;
    std::vector<u8> desc;
    u8 compare;
    u8 result;
    const u8* filled;  // the completion afterwards, when checked
  } cases[] = {
      {"second completion filled in", Desc(s33, 707), 0, 1, second},
      {"second group", Desc(s44, 10), 0, 1, other},
      {"equal completion", Desc(s33, 707, 0x0C0B0A09, 0x0E0D, 0x100F), 1, 1, second},
      {"different completion", Desc(s33, 707, 1), 1, 2, nullptr},
      {"counter off the weekly step", Desc(s33, 703), 0, 0, nullptr},
      {"counter past the group", Desc(s33, 714), 0, 0, nullptr},
      {"counter before the group", Desc(s33, 693), 0, 0, nullptr},
      {"unknown seed", Desc(KEL0PkPoolDefRightCompact, 700), 0, 0, nullptr},
  };
  for (Case& c : cases) {
    EXPECT_EQ(KEL0PkPoolICheckCheats(&pool, &alg, c.desc.data(), c.compare), c.result) << c.what;
    if (c.filled != nullptr) {
      EXPECT_EQ(memcmp(c.desc.data() + 24, c.filled, 8), 0) << c.what;
    }
  }
  // Switched off, or the table holding only its end mark: nothing found.
  std::vector<u8> d = Desc(s33, 700);
  pool.cheats = 0;
  EXPECT_EQ(KEL0PkPoolICheckCheats(&pool, &alg, d.data(), 0), 0);
  pool.cheats = 1;
  EXPECT_EQ(KEL0PkPoolICheckCheats(&pool, &KEL0DH1024_CallFuncs, d.data(), 0), 0);
  EXPECT_TRUE(KEL0PkPoolIsInputOnly(&alg, d.data()));
}

class KelPkEntryLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = KelLayerNew();
    // The group searches run without the pacing that spares a busy host.
    layer_->slowTaskPauseMs = 10;
    ASSERT_TRUE(KEL_Init(layer_));
    pool_ = layer_->pkPool;
    std::lock_guard<std::mutex> lock(pool_->lock);
    pool_->weekThis = 736667;
    pool_->weekLast = 736660;
    pool_->weekNext = 736674;
  }
  void TearDown() override {
    KEL_Done(layer_);
    KelLayerFree(layer_);
  }
  // Pool lock held: adds a description through fresh buffers.
  KEL0PkParam* Add(const KelPkFuncs* alg, const std::vector<u8>& desc, u8 m, u8 loaded = 0) {
    auto entry = KEL0PkPoolINewBuffer(alg, desc.data(), 32, loaded);
    auto search = KEL0PkPoolINewBuffer(alg, desc.data(), 24, 0);
    return KEL0PkPoolIAdd(pool_, alg, entry, search, m, layer_);
  }
  // Pool lock held: an entry without running tasks, in the pool's list.
  KEL0PkParam* Fake(const std::vector<u8>& desc, u8 typ, u8 level, u8 loaded = 0) {
    auto e = KEL0PkPoolINewBuffer(&KEL0DH1024_CallFuncs, desc.data(), 32, loaded);
    e->layer = layer_;
    e->typ = typ;
    e->level = level;
    pool_->entries.push_back(std::move(e));
    return pool_->entries.back().get();
  }
  keltest::TempRoot root_;
  KelLayer* layer_ = nullptr;
  KEL0PkPool* pool_ = nullptr;
};

TEST_F(KelPkEntryLayer, AddRefusesOrFailsContradictingDescriptions) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  const std::vector<u8> def(KEL0DH1024_DefParam, KEL0DH1024_DefParam + 32);
  KEL0PkParam* e;
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    // An exact request must carry a completion.
    std::vector<u8> bare = def;
    memset(bare.data() + 24, 0, 8);
    EXPECT_EQ(Add(alg, bare, 1), nullptr);
    e = Add(alg, def, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->typ, KEL0PK_PARAMS);
    EXPECT_EQ(Add(alg, def, 1), e);  // the same description is the same entry
  }
  ASSERT_TRUE(KEL0PkPoolIWaitUsable(pool_, e, 2, layer_));
  std::lock_guard<std::mutex> lock(pool_->lock);
  EXPECT_GE(e->level, 2);
  // Once proven, another completion of the same identity is a failed entry.
  e->level = 3;
  std::vector<u8> twin = def;
  twin[28] ^= 1;
  KEL0PkParam* f = Add(alg, twin, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f, e);
  EXPECT_EQ(f->ok, 0);
  EXPECT_EQ(f->error, KELERR_PK_CONTRADICT);
  // Any request for the identity gets the proven entry.
  std::vector<u8> id = def;
  memset(id.data() + 24, 0, 8);
  EXPECT_EQ(Add(alg, id, 0), e);

  // A completion that differs from the cheat table's fails the same way.
  static const std::vector<u8> table = CheatTable();  // the entry keeps the algorithm
  static KelPkFuncs cheating;
  cheating = KEL0DH1024_CallFuncs;
  cheating.cheats = table.data();
  u8 s33[20];
  memset(s33, 0x33, 20);
  KEL0PkParam* c = Add(&cheating, Desc(s33, 700, 7), 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ok, 0);
  EXPECT_EQ(c->error, KELERR_PK_CONTRADICT);
}

// The assignment contest: the current entry keeps the assignment or the
// challenger takes it.
TEST_F(KelPkEntryLayer, AssignmentContest) {
  std::vector<u8> week = Desc(KEL0PkPoolDefRightCompact, 736667, 1);   // score 28
  std::vector<u8> def(KEL0DH1024_DefParam, KEL0DH1024_DefParam + 32);  // score 10
  struct Side {
    std::vector<u8> desc;
    u8 typ, level, loaded, ok;
  };
  struct Case {
    const char* what;
    Side current, challenger;
    bool challengerWins;
  } cases[] = {
      {"higher score wins", {def, 1, 2, 0, 1}, {week, 1, 2, 0, 1}, true},
      {"lower score loses", {week, 1, 2, 0, 1}, {def, 1, 2, 0, 1}, false},
      {"higher level keeps it", {def, 1, 3, 0, 1}, {week, 1, 2, 0, 1}, false},
      {"parameters keep it against a placeholder", {def, 1, 0, 0, 1}, {week, 0, 0, 0, 1}, false},
      {"loaded keeps it against an unproven entry", {def, 1, 1, 1, 1}, {week, 1, 1, 0, 1}, false},
      {"a proven entry beats a loaded one", {def, 1, 1, 1, 1}, {week, 1, 2, 0, 1}, true},
      {"a failed current always loses", {week, 1, 3, 1, 0}, {def, 1, 0, 0, 1}, true},
  };
  std::lock_guard<std::mutex> lock(pool_->lock);
  pool_->slotLimit = 10;
  for (const Case& c : cases) {
    pool_->entries.clear();
    KEL0PkParam* cur = Fake(c.current.desc, c.current.typ, c.current.level, c.current.loaded);
    cur->assigned = 1;
    cur->ok = c.current.ok;
    KEL0PkParam* ch =
        Fake(c.challenger.desc, c.challenger.typ, c.challenger.level, c.challenger.loaded);
    KEL0PkPoolIPriorityDecide(pool_, ch->alg, ch, 0, layer_);
    EXPECT_EQ(ch->assigned, c.challengerWins ? 1 : 0) << c.what;
    EXPECT_EQ(cur->assigned, c.challengerWins ? 0 : 1) << c.what;
    EXPECT_EQ(KEL0PkPoolIFindBest(pool_, ch->alg), c.challengerWins ? ch : cur) << c.what;
    if (c.challengerWins) {
      EXPECT_EQ(ch->keyCount, pool_->keysAssigned) << c.what;
    }
  }
  pool_->entries.clear();
}

TEST_F(KelPkEntryLayer, BetterProvenTwinKeepsTheSlot) {
  const std::vector<u8> week = Desc(KEL0PkPoolDefRightCompact, 736667, 1);
  std::lock_guard<std::mutex> lock(pool_->lock);
  KEL0PkParam* holder = Fake(week, 1, 2);
  KEL0PkPoolIPriorityDecide(pool_, holder->alg, holder, 0, layer_);
  ASSERT_EQ(holder->slot, 2u);
  EXPECT_EQ(holder->prioFast, 7);
  // A less proven twin gets no slot and is parked.
  KEL0PkParam* low = Fake(week, 1, 1);
  KEL0PkPoolIPriorityDecide(pool_, low->alg, low, 0, layer_);
  EXPECT_EQ(low->slot, 0u);
  EXPECT_EQ(holder->slot, 2u);
  EXPECT_EQ(low->prioFast, 58);
  // A better proven one takes it; the holder is parked with the slot-0 row.
  KEL0PkParam* high = Fake(week, 1, 3);
  KEL0PkPoolIPriorityDecide(pool_, high->alg, high, 0, layer_);
  EXPECT_EQ(high->slot, 2u);
  EXPECT_EQ(holder->slot, 0u);
  EXPECT_EQ(holder->prioFast, 58);
  EXPECT_EQ(holder->prioCheck, 59);
  EXPECT_EQ(holder->prioKeys, 60);
  pool_->entries.clear();
}

TEST_F(KelPkEntryLayer, DisplacedHolderMovesToItsOwnSlot) {
  // Last week's group holds slot 2 from before the week changed; the new
  // week's group takes it and the holder moves on to slot 3.
  const std::vector<u8> last = Desc(KEL0PkPoolDefRightCompact, 736660, 1);
  const std::vector<u8> now = Desc(KEL0PkPoolDefRightCompact, 736667, 1);
  std::lock_guard<std::mutex> lock(pool_->lock);
  pool_->slotLimit = 10;
  KEL0PkParam* old = Fake(last, 1, 2);
  old->slot = 2;
  KEL0PkParam* e = Fake(now, 1, 2);
  KEL0PkPoolIPriorityDecide(pool_, e->alg, e, 0, layer_);
  EXPECT_EQ(e->slot, 2u);
  EXPECT_EQ(old->slot, 3u);
  EXPECT_EQ(old->prioFast, 8);
  // With few slots last week's slot does not exist.
  pool_->slotLimit = 4;
  KEL0PkPoolIPriorityDecide(pool_, old->alg, old, 0, layer_);
  EXPECT_EQ(old->slot, 0u);
  pool_->entries.clear();
}

// An entry nobody needs is parked (its fast generation never runs) until a
// priority raise lets it run.
TEST_F(KelPkEntryLayer, PrioritySetRaisesParkedTasks) {
  static KelPkFuncs plain;  // the 1024-bit algorithm without default group
  plain = KEL0DH1024_CallFuncs;
  plain.defParam = nullptr;
  const std::vector<u8> desc(KEL0DH1024_DefParam, KEL0DH1024_DefParam + 32);
  KEL0PkParam* e;
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    e = Add(&plain, desc, 1);
    ASSERT_NE(e, nullptr);
    ++e->refs;  // held by the test: the cleaner frees entries nobody holds
    EXPECT_EQ(e->slot, 0u);
    EXPECT_EQ(e->assigned, 0);
    EXPECT_EQ(e->fastTask.task.priority, 58);
    EXPECT_EQ(e->checkTask.task.priority, 59);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    EXPECT_EQ(e->level, 0);
    EXPECT_EQ(e->fastTask.task.state, KEL0TASK_READY);
    KEL0PkPoolIPrioritySet(pool_, &plain, e, 6, 17, 63, 56, 36, layer_);
    EXPECT_EQ(e->prioFast, 6);
    EXPECT_EQ(e->prioCheck, 17);
    EXPECT_EQ(e->prioKeys, 36);
    EXPECT_EQ(e->prioIndep, 64);
    EXPECT_EQ(e->keyCount, 0u);  // neither slot nor assignment
  }
  EXPECT_TRUE(keltest::WaitFor([&] { return e->prepared != 0; }, 20000));
  std::lock_guard<std::mutex> lock(pool_->lock);
  EXPECT_EQ(e->level, 2);
  EXPECT_EQ(e->ok, 1);
  --e->refs;
}

// A failed check rejects the entry and its ready keys, and the assignment
// passes to another entry.
TEST_F(KelPkEntryLayer, FailedCheckRejectsEntryAndKeys) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  KEL0PkKeyFree(KEL0PkInternalGetAKey(alg, nullptr, 2, layer_));
  KEL0PkParam* e = nullptr;
  ASSERT_TRUE(keltest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(pool_->lock);
        e = KEL0PkPoolIFindBest(pool_, alg);
        return e != nullptr && !e->ready.empty();
      },
      20000));
  KEL0PkParam* other;
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    pool_->cleaner.stop = 1;  // the keys stay on the list to be looked at
    ++e->refs;                // and the entry in the pool
    EXPECT_EQ(e->slot, 5u);
    other = Fake(Desc(KEL0PkPoolDefRightCompact, 736674, 1), 1, 0);
    other->ok = 1;
    e->group->error = KELERR_PK_NOTPRIME;
  }
  KEL0PkInternalFastDone(alg, e, 0, 2);
  std::lock_guard<std::mutex> lock(pool_->lock);
  EXPECT_EQ(e->ok, 0);
  EXPECT_EQ(e->error, KELERR_PK_NOTPRIME);
  EXPECT_EQ(e->assigned, 0);
  EXPECT_EQ(e->slot, 0u);
  ASSERT_FALSE(e->ready.empty());
  for (KEL0PkKey* k : e->ready) {
    EXPECT_EQ(k->aborted, 1);
    EXPECT_EQ(k->error, KELERR_PK_NOTPRIME);
  }
  EXPECT_EQ(KEL0PkPoolIFindBest(pool_, alg), other);
  pool_->cleaner.stop = 0;
  --e->refs;
}

// A week identity waits for its search as a placeholder that holds its slot
// but cannot take the assignment from the usable default group; once the
// search has completed it (and its own check passed) it takes over.
TEST_F(KelPkEntryLayer, PlaceholderTakesOverOnceSearched) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  KEL0PkKey* k = KEL0PkInternalGetAKey(alg, nullptr, 2, layer_);
  ASSERT_TRUE(k->valid);
  KEL0PkKeyFree(k);
  KEL0PkParam* p;
  KEL0PkParam* def;
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    def = KEL0PkPoolIFindBest(pool_, alg);
    ASSERT_NE(def, nullptr);
    p = Add(alg, Desc(pool_->seed, pool_->weekThis), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->typ, KEL0PK_PLACEHOLDER);
    EXPECT_EQ(p->slot, 2u);
    EXPECT_EQ(p->assigned, 0);
    ASSERT_NE(p->indep, nullptr);
    EXPECT_EQ(p->indep->typ, KEL0PK_SEARCH);
    EXPECT_EQ(p->indep->prioIndep, 27);  // the search runs at its identity's slot
    EXPECT_EQ(KEL0PkPoolIFindBest(pool_, alg), def);
  }
  ASSERT_TRUE(keltest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(pool_->lock);
        return p->prepared != 0;
      },
      60000));
  std::lock_guard<std::mutex> lock(pool_->lock);
  EXPECT_EQ(p->typ, KEL0PK_PARAMS);
  EXPECT_EQ(p->level, 3);
  EXPECT_EQ(p->slot, 2u);
  EXPECT_EQ(p->assigned, 1);
  EXPECT_EQ(def->assigned, 0);
  EXPECT_EQ(KEL0PkPoolIFindBest(pool_, alg), p);
  EXPECT_FALSE(KEL0PkPoolIsInputOnly(alg, p->group->desc));
  EXPECT_EQ(memcmp(p->group->desc, p->indep->group->desc, 32), 0);
}

// A placeholder that took the assignment of an empty pool serves key
// requests once searched: its search, parked for lack of a slot, is raised
// with the assignment, and a key handed out meanwhile is made on the
// completed group after its check.
TEST_F(KelPkEntryLayer, AssignedPlaceholderServesKeysOnceSearched) {
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  KEL0PkParam* p = KEL0PkCheatMngGetOne(alg, 5, 60, layer_);
  ASSERT_NE(p, nullptr);
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    EXPECT_EQ(p->typ, KEL0PK_PLACEHOLDER);
    EXPECT_EQ(p->assigned, 1);
    ASSERT_NE(p->indep, nullptr);
    EXPECT_EQ(p->indep->prioIndep, 61);
  }
  KEL0PkKey* k = KEL0PkInternalGetAKey(alg, nullptr, 2, layer_);
  ASSERT_NE(k, nullptr);
  KEL0TaskWait(&k->task, 255, 2, layer_);
  ASSERT_TRUE(k->valid) << k->error;
  EXPECT_EQ(KelGetU32(k->group->desc + 20), 5u);
  EXPECT_FALSE(KEL0PkPoolIsInputOnly(alg, k->group->desc));
  {
    std::lock_guard<std::mutex> lock(pool_->lock);
    EXPECT_EQ(memcmp(k->group->desc, p->group->desc, 32), 0);
    EXPECT_EQ(p->level, 3);
  }
  KEL0PkKeyFree(k);
  KEL0PkParamRelease(p, layer_);
}

}  // namespace
