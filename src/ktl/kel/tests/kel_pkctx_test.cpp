// Public-key contexts on the task system: the NULL algorithm, Diffie-Hellman
// call and reply contexts, errors kept through freeing, and keys given back
// to the pool while their task still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

class KelPkCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = KelLayerNew();
    ASSERT_TRUE(KEL_Init(layer_));
  }
  void TearDown() override {
    KEL_Done(layer_);
    KelLayerFree(layer_);
  }
  // Zeroed like a key handle's work area.
  static std::unique_ptr<KEL0PkCtx> NewCtx() {
    auto ctx = std::make_unique<KEL0PkCtx>();
    memset(static_cast<void*>(ctx.get()), 0, sizeof(KEL0PkCtx));
    return ctx;
  }
  // Delivers n units from `from` (at fromUnit) to `to` as the peer's data.
  static bool Deliver(const KelPkFuncs* alg, KEL0PkCtx* to, KEL0PkCtx* from, u64 fromUnit) {
    memcpy(KEL0PkUnit(to, alg->peerUnit), KEL0PkUnit(from, fromUnit), alg->peerUnits * 32);
    return KEL0PkDataAvail(alg, to, 0);
  }
  keltest::TempRoot root_;
  KelLayer* layer_ = nullptr;
};

TEST_F(KelPkCtxTest, NullAlgorithmBothSidesShareCallersBytesThenRepliers) {
  auto c = NewCtx();
  auto s = NewCtx();
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_CallFuncs, c.get(), layer_));
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_ReplFuncs, s.get(), layer_));
  ASSERT_EQ(KEL0PkWaitOwn(c.get()), 0);
  ASSERT_EQ(KEL0PkWaitOwn(s.get()), 0);
  u8 callers[32], repliers[32];
  memcpy(callers, KEL0PkUnit(c.get(), 10), 32);
  memcpy(repliers, KEL0PkUnit(s.get(), 11), 32);
  EXPECT_NE(memcmp(callers, repliers, 32), 0);

  // A delivery number not below the descriptor's stage count changes nothing.
  EXPECT_FALSE(KEL0PkDataAvail(&KEL0XNULL_ReplFuncs, s.get(), 1));
  EXPECT_EQ(s->h.dataTask.stage, 1);
  ASSERT_TRUE(Deliver(&KEL0XNULL_ReplFuncs, s.get(), c.get(), 10));
  EXPECT_FALSE(KEL0PkDataAvail(&KEL0XNULL_ReplFuncs, s.get(), 0));  // only once
  ASSERT_TRUE(Deliver(&KEL0XNULL_CallFuncs, c.get(), s.get(), 11));

  ASSERT_EQ(KEL0PkWaitSecret(c.get()), 0);
  ASSERT_EQ(KEL0PkWaitSecret(s.get()), 0);
  for (KEL0PkCtx* ctx : {c.get(), s.get()}) {
    EXPECT_EQ(memcmp(KEL0PkUnit(ctx, 10), callers, 32), 0);
    EXPECT_EQ(memcmp(KEL0PkUnit(ctx, 11), repliers, 32), 0);
  }
  KEL0PkFree(nullptr, c.get());
  KEL0PkFree(nullptr, s.get());
  // Freed without failure: cleared, aborted, 617.
  EXPECT_EQ(c->h.error, KELERR_PK_FREED);
  EXPECT_EQ(c->h.abort, 1);
  EXPECT_EQ(c->h.key, nullptr);
  EXPECT_EQ(KEL0PkUnit(c.get(), 10)[0] | KEL0PkUnit(c.get(), 11)[31], 0);
  EXPECT_FALSE(KEL0PkDataAvail(&KEL0XNULL_CallFuncs, c.get(), 0));
}

TEST_F(KelPkCtxTest, SecretWaitWithoutPeerDataReturnsInsteadOfBlocking) {
  auto c = NewCtx();
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_CallFuncs, c.get(), layer_));
  EXPECT_NE(KEL0PkWaitSecret(c.get()), 0);
  KEL0PkFree(nullptr, c.get());
}

TEST_F(KelPkCtxTest, DiffieHellmanCallAndReplyContextsAgree) {
  const KelPkFuncs* call = &KEL0DH1024_CallFuncs;
  const KelPkFuncs* repl = &KEL0DH1024_ReplFuncs;
  auto c = NewCtx();
  auto s = NewCtx();
  ASSERT_TRUE(KEL0PkInit(call, c.get(), layer_));
  ASSERT_TRUE(KEL0PkInit(repl, s.get(), layer_));
  ASSERT_EQ(KEL0PkWaitOwn(c.get()), 0);
  EXPECT_EQ(memcmp(KEL0PkUnit(c.get(), 10), KEL0DH1024_DefParam, 32), 0);
  // The reply side makes its value only once the caller's units are in.
  ASSERT_TRUE(Deliver(repl, s.get(), c.get(), call->ownUnit));
  ASSERT_EQ(KEL0PkWaitOwn(s.get()), 0);
  ASSERT_TRUE(Deliver(call, c.get(), s.get(), repl->ownUnit));
  ASSERT_EQ(KEL0PkWaitSecret(c.get()), 0);
  ASSERT_EQ(KEL0PkWaitSecret(s.get()), 0);
  EXPECT_EQ(memcmp(KEL0PkUnit(c.get(), call->secretUnit), KEL0PkUnit(s.get(), repl->secretUnit),
                   call->secretUnits * 32),
            0);
  KEL0PkFree(nullptr, c.get());
  KEL0PkFree(nullptr, s.get());
  EXPECT_EQ(s->h.error, KELERR_PK_FREED);
}

TEST_F(KelPkCtxTest, BadPeerValueFailsTheSecretAndTheErrorSurvivesFreeing) {
  const KelPkFuncs* call = &KEL0DH1024_CallFuncs;
  const KelPkFuncs* repl = &KEL0DH1024_ReplFuncs;
  auto c = NewCtx();
  ASSERT_TRUE(KEL0PkInit(call, c.get(), layer_));
  ASSERT_EQ(KEL0PkWaitOwn(c.get()), 0);
  // p of the default group, from a generated copy.
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, KEL0DH1024_DefParam);
  ASSERT_TRUE(KEL0DH_Prepare(g, layer_));
  u8 pm1[128];
  BIGNUM* v = BN_dup(g->p);
  BN_sub_word(v, 1);
  KEL0_bn2bin_le(v, pm1, 128);
  BN_free(v);
  KEL0DH_GroupFree(g);
  struct Case {
    const char* name;
    std::vector<u8> value;
  } cases[] = {
      {"one", {1}},
      {"two, outside the subgroup of order q", {2}},
      {"p - 1", std::vector<u8>(pm1, pm1 + 128)},
  };
  for (const Case& k : cases) {
    auto s = NewCtx();
    ASSERT_TRUE(KEL0PkInit(repl, s.get(), layer_));
    memcpy(KEL0PkUnit(s.get(), repl->peerUnit), KEL0PkUnit(c.get(), 10), 32);
    u8* value = KEL0PkUnit(s.get(), 16);
    memset(value, 0, 128);
    memcpy(value, k.value.data(), k.value.size());
    ASSERT_TRUE(KEL0PkDataAvail(repl, s.get(), 0));
    // The own value is made; the secret may already have failed meanwhile.
    const u16 own = KEL0PkWaitOwn(s.get());
    EXPECT_TRUE(own == 0 || own == KELERR_PK_PEERVALUE) << k.name << " " << own;
    EXPECT_EQ(KEL0PkWaitSecret(s.get()), KELERR_PK_PEERVALUE) << k.name;
    // No shared value was written over the peer's.
    EXPECT_EQ(memcmp(value, k.value.data(), k.value.size()), 0) << k.name;
    KEL0PkCtxFail(s.get(), KELERR_PK_COMPUTE);  // a later failure does not replace it
    KEL0PkFree(nullptr, s.get());
    EXPECT_EQ(s->h.error, KELERR_PK_PEERVALUE) << k.name;
    EXPECT_EQ(s->h.abort, 1) << k.name;
  }
  KEL0PkFree(nullptr, c.get());
}

TEST_F(KelPkCtxTest, StartFailureKeepsTheAlgorithmsErrorOr611) {
  KelPkFuncs noInit = KEL0XNULL_CallFuncs;
  noInit.ctxInit = nullptr;
  auto c = NewCtx();
  EXPECT_FALSE(KEL0PkInit(&noInit, c.get(), layer_));
  EXPECT_EQ(c->h.error, KELERR_PK_INTERRUPTED);
  EXPECT_EQ(c->h.abort, 1);
  // A peer description this host does not know: no key, the pool's 616.
  auto s = NewCtx();
  ASSERT_TRUE(KEL0PkInit(&KEL0DH1024_ReplFuncs, s.get(), layer_));
  memset(KEL0PkUnit(s.get(), 15), 0x42, 32);
  ASSERT_TRUE(KEL0PkDataAvail(&KEL0DH1024_ReplFuncs, s.get(), 0));
  EXPECT_EQ(KEL0PkWaitOwn(s.get()), KELERR_PK_NOPARAM);
  KEL0PkFree(nullptr, s.get());
  EXPECT_EQ(s->h.error, KELERR_PK_NOPARAM);
}

// A key task that runs until the test lets it end.
std::atomic<int> g_keyTaskPhase{0};  // 1 running, 2 may end
void HeldKeyTask(KEL0Task*) {
  g_keyTaskPhase = 1;
  while (g_keyTaskPhase.load() != 2) kyuSleep(5);
}

TEST_F(KelPkCtxTest, KeyOfAFreedContextStaysReleasedUntilItsTaskEnds) {
  KEL0PkPool* pool = layer_->pkPool;
  auto released = [&] {
    std::lock_guard<std::mutex> lock(pool->lock);
    std::vector<KEL0PkKey*> out;
    for (KEL0PkKey* k = pool->releasedKeys; k != nullptr; k = k->next) out.push_back(k);
    return out;
  };
  auto* key = new KEL0PkKey();
  key->layer = layer_;
  key->valid = 1;
  key->task.function = HeldKeyTask;
  key->task.priority = 2;
  g_keyTaskPhase = 0;
  struct Release {  // a failed expectation must not leave the task running
    ~Release() { g_keyTaskPhase = 2; }
  } release;
  KEL0TaskSubmit(&key->task, layer_);
  ASSERT_TRUE(keltest::WaitFor([] { return g_keyTaskPhase.load() == 1; }));

  auto c = NewCtx();
  ASSERT_TRUE(KEL0PkInit(&KEL0XNULL_CallFuncs, c.get(), layer_));
  c->h.key = key;
  KEL0PkFree(nullptr, c.get());
  EXPECT_EQ(c->h.key, nullptr);
  EXPECT_EQ(released(), std::vector<KEL0PkKey*>{key});
  EXPECT_EQ(key->aborted, 1);
  // The cleaner passes (it is woken by the release) but keeps the busy key.
  kyuSleep(2500);
  EXPECT_EQ(released(), std::vector<KEL0PkKey*>{key});
  g_keyTaskPhase = 2;
  EXPECT_TRUE(keltest::WaitFor([&] { return released().empty(); }, 10000));
}

TEST_F(KelPkCtxTest, KeyThatOutlivesThePoolIsFreedByItsHolder) {
  auto c = NewCtx();
  ASSERT_TRUE(KEL0PkInit(&KEL0DH1024_CallFuncs, c.get(), layer_));
  ASSERT_EQ(KEL0PkWaitOwn(c.get()), 0);
  KEL0PkKey* given = KEL0PkInternalGetAKey(&KEL0DH1024_CallFuncs, nullptr, 2, layer_);
  ASSERT_NE(given, nullptr);
  KEL0PkKeyFree(given);  // on the released list when the pool goes
  KEL0PkPool2DoneNew(layer_);
  ASSERT_EQ(layer_->pkPool, nullptr);
  // The context's key no longer refers to the pool: the state check fails.
  EXPECT_FALSE(KEL0X942_StateCheck(c.get()));
  EXPECT_EQ(c->h.error, KELERR_PK_NOKEY);
  KEL0PkFree(nullptr, c.get());
  EXPECT_EQ(c->h.error, KELERR_PK_NOKEY);
}

TEST_F(KelPkCtxTest, EntryNobodyHoldsIsFreedByTheCleaner) {
  KEL0PkPool* pool = layer_->pkPool;
  const KelPkFuncs* alg = &KEL0DH1024_CallFuncs;
  auto entriesOf = [&](u32 counter) {
    std::lock_guard<std::mutex> lock(pool->lock);
    int n = 0;
    for (auto& e : pool->entries)
      if (e->alg == alg && e->group && memcmp(e->group->desc, pool->seed, 20) == 0 &&
          KelGetU32(e->group->desc + 20) == counter)
        ++n;
    return n;
  };
  // The default group takes the assignment; the identity's search stays
  // parked, so nothing but the cheat user's reference holds its entries.
  KEL0PkKeyFree(KEL0PkInternalGetAKey(alg, nullptr, 2, layer_));
  KEL0PkParam* held = KEL0PkCheatMngGetOne(alg, 5, 60, layer_);
  ASSERT_NE(held, nullptr);
  KEL0PkPoolWakeCleaner(layer_);
  kyuSleep(2500);  // at least one cleaner pass
  EXPECT_GE(entriesOf(5), 1);
  KEL0PkParamRelease(held, layer_);
  EXPECT_TRUE(keltest::WaitFor([&] { return entriesOf(5) == 0; }, 60000));
}

}  // namespace
