// Public-key contexts on the task system, the NULL algorithm and the
// Diffie-Hellman context graphs. See kel_pkctx.hpp.
#include "ktl/kel/kel_pkctx.hpp"

#include <cstring>
#include <mutex>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_rand.hpp"

namespace {

// Serialises the abort flag with every re-arming of a context's tasks, so
// that once a context is being freed no task of it is scheduled again. Taken
// before the task system's lock, never together with the pool lock.
std::mutex g_ctxLock;

u8 Load(const u8& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
void Store(u8& field, u8 value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

bool TasksUp(const KelLayer* layer) {
  return layer != nullptr && layer->tasks.lock != nullptr;
}

#define KEL_CTX_OF(task, member) KEL0PkCtxOf(task, offsetof(KEL0PkCtxHead, member))

// A gate: links cleared, waiting on itself, stage 1; submitted (signalled).
void MakeGate(KEL0Task* t, u8 prio, KelLayer* layer) {
  memset(static_cast<void*>(t), 0, sizeof(*t));
  t->waitFor = t;
  t->priority = prio;
  t->stage = 1;
  KEL0TaskSubmit(t, layer);
}

// The task runs f once `on` has reached threshold (at once without `on`);
// nothing when the context is being freed.
void Arm(KEL0PkCtx* ctx, KEL0Task* t, KEL0TaskFunc f, KEL0Task* on, u8 threshold) {
  std::lock_guard<std::mutex> lock(g_ctxLock);
  if (ctx->h.abort) return;
  t->function = f;
  t->waitFor = on;
  t->threshold = threshold;
  KEL0TaskSubmit(t, ctx->h.layer);
}

bool Sound(const KEL0PkCtx* ctx) {
  return Load(ctx->h.active) && !Load(ctx->h.abort);
}

uintptr_t RunComputation(uintptr_t f, uintptr_t ctx, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(reinterpret_cast<KelPkCtxComputation>(f)(reinterpret_cast<KEL0PkCtx*>(ctx)));
}

}  // namespace

void KEL0PkCtxFail(KEL0PkCtx* ctx, u16 code) {
  u16 none = 0;
  __atomic_compare_exchange_n(&ctx->h.error, &none, code, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  Store(ctx->h.active, 0);
}

bool KEL0X942_StateCheck(KEL0PkCtx* ctx) {
  if (!Sound(ctx)) return false;
  const KEL0PkKey* key = ctx->h.key;
  const u16 source = key != nullptr ? KEL0PkKeyState(key) : KELERR_PK_NOKEY;
  if (source == 0) return true;
  KEL0PkCtxFail(ctx, source != 0 ? source : KELERR_PK_NOKEY);
  return false;
}

void KEL0X942_StateCall(KEL0PkCtx* ctx, KelPkCtxComputation computation) {
  if (!KEL0X942_StateCheck(ctx)) return;
  const uintptr_t r =
      MATHICEX_CallSafe(ctx->h.layer, RunComputation, reinterpret_cast<uintptr_t>(computation),
                        reinterpret_cast<uintptr_t>(ctx));
  if (r != 1 && r != 2) KEL0PkCtxFail(ctx, KELERR_PK_COMPUTE);
}

// ---------------------------------------------------------------------------
// Context lifecycle

bool KEL0PkInit(const KelPkFuncs* alg, KEL0PkCtx* ctx, KelLayer* layer) {
  layer = KelLayerOf(layer);
  memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  KEL0PkCtxHead& h = ctx->h;
  h.alg = alg;
  h.active = 1;
  h.prio = 2;
  h.checkPrio = 18;
  if (TasksUp(layer)) {
    h.layer = layer;
    MakeGate(&h.dataTask, 2, layer);
    MakeGate(&h.ownTask, h.prio, layer);
    MakeGate(&h.secretTask, h.prio, layer);
    MakeGate(&h.spareTask, h.prio, layer);
    MakeGate(&h.peerCheckTask, h.checkPrio, layer);
    MakeGate(&h.fullTask, 48, layer);
  }
  if (h.layer == nullptr || alg == nullptr || alg->ctxInit == nullptr || !alg->ctxInit(alg, ctx)) {
    h.abort = 1;
    const u16 error = h.error != 0 ? h.error : KELERR_PK_INTERRUPTED;
    KEL0PkFree(nullptr, ctx);
    h.abort = 1;
    h.error = error;
    return false;
  }
  return true;
}

void KEL0PkFree(void*, KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  KelLayer* layer = h.layer;
  if (TasksUp(layer)) {
    KEL0Task* tasks[6] = {&h.fullTask, &h.peerCheckTask, &h.spareTask,
                          &h.ownTask,  &h.secretTask,    &h.dataTask};
    {
      std::lock_guard<std::mutex> lock(g_ctxLock);
      Store(h.abort, 1);
      for (KEL0Task* t : tasks) KEL0TaskCancel(t, layer);
    }
    // Once abort is set no task is armed again, so after these waits none
    // of the six is linked anywhere.
    for (KEL0Task* t : tasks) KEL0TaskCancelWait(t, layer);
  }
  KEL0PkPool* pool = layer != nullptr ? layer->pkPool : nullptr;
  KEL0PkKey* key;
  {
    std::unique_lock<std::mutex> lock;
    if (pool != nullptr) lock = std::unique_lock<std::mutex>(pool->lock);
    key = h.key;
    const u16 error = h.error;
    memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    h.abort = 1;
    h.error = error != 0 ? error : KELERR_PK_FREED;
    if (key != nullptr && pool != nullptr) {
      KEL0PkPoolIReleaseKey(pool, key);
      key = nullptr;
    }
  }
  // A key that outlived its pool is freed here.
  if (key != nullptr) KEL0PkKeyFree(key);
}

bool KEL0PkDataAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n) {
  if (alg == nullptr || n >= alg->dataStages) return false;
  KEL0PkCtxHead& h = ctx->h;
  std::lock_guard<std::mutex> lock(g_ctxLock);
  if (h.abort || h.layer == nullptr || n + 2 <= h.dataTask.stage) return false;
  h.dataTask.stage = u8(n + 2);
  h.dataTask.waitFor = &h.dataTask;
  KEL0TaskSubmit(&h.dataTask, h.layer);
  return true;
}

bool KEL0PkParAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n) {
  if (alg == nullptr || n >= alg->parStages) return false;
  KEL0PkCtxHead& h = ctx->h;
  std::lock_guard<std::mutex> lock(g_ctxLock);
  // Only a secretTask that is still a bare gate can be raised: one that runs
  // the algorithm's work must not be turned into a gate under it.
  if (h.abort || h.layer == nullptr || n + 2 <= h.secretTask.stage ||
      h.secretTask.function != nullptr || h.secretTask.state != KEL0TASK_SIGNALLED)
    return false;
  h.secretTask.stage = u8(n + 2);
  h.secretTask.waitFor = &h.secretTask;
  KEL0TaskSubmit(&h.secretTask, h.layer);
  return true;
}

namespace {

u16 Milestone(KEL0PkCtx* ctx, KEL0Task* task) {
  KEL0PkCtxHead& h = ctx->h;
  if (TasksUp(h.layer) && !Load(h.abort)) KEL0TaskWait(task, 2, h.prio, h.layer);
  if (Sound(ctx)) return 0;
  const u16 error = __atomic_load_n(&h.error, __ATOMIC_ACQUIRE);
  return error != 0 ? error : KELERR_PK_FREED;
}

}  // namespace

u16 KEL0PkWaitOwn(KEL0PkCtx* ctx) {
  return Milestone(ctx, &ctx->h.ownTask);
}

u16 KEL0PkWaitSecret(KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  // Without the peer's units the secret never comes.
  if (h.layer == nullptr || h.dataTask.stage < 2) {
    const u16 error = __atomic_load_n(&h.error, __ATOMIC_ACQUIRE);
    return error != 0 ? error : KELERR_PK_FREED;
  }
  return Milestone(ctx, &h.secretTask);
}

// ---------------------------------------------------------------------------
// NULL algorithm

namespace {

void NullOutGen(KEL0Task* task, u64 unit) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, ownTask);
  // A failing random pool must not let zero bytes travel as the secret.
  if (!KEL0RandQ1L(ctx->h.layer, KEL0PkUnit(ctx, unit), 32))
    KEL0PkCtxFail(ctx, KELERR_PK_INTERRUPTED);
  task->stage = 2;
}

}  // namespace

void KEL0XNULL_CallOutGen(KEL0Task* task) {
  NullOutGen(task, 10);
}

void KEL0XNULL_ReplOutGen(KEL0Task* task) {
  NullOutGen(task, 11);
}

void KEL0XNULL_parAvail1(KEL0Task* task) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, secretTask);
  if (Sound(ctx)) Arm(ctx, task, KEL0TaskDummyFunc, &ctx->h.dataTask, 2);
}

bool KEL0XNULL_CallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  Arm(ctx, &h.ownTask, alg->side == 2 ? KEL0XNULL_ReplOutGen : KEL0XNULL_CallOutGen, nullptr, 0);
  Arm(ctx, &h.secretTask, KEL0XNULL_parAvail1, &h.ownTask, 2);
  // Nothing to check.
  KEL0TaskCancel(&h.peerCheckTask, h.layer);
  KEL0TaskCancel(&h.fullTask, h.layer);
  return true;
}

// An entry of an algorithm without parameters is complete at once: level 3,
// its three gates released.
bool KEL0PkPool_DummyFastParInit(const KelPkFuncs*, KEL0PkParam* entry) {
  if (entry == nullptr) return false;
  entry->level = 3;
  entry->prepared = 1;
  for (KEL0PkRefill* r : {&entry->fastTask, &entry->checkTask, &entry->indepTask})
    KEL0TaskCancel(&r->task, entry->layer);
  return true;
}

bool KEL0PkPool_DummyKeyInit(const KelPkFuncs*, KEL0PkKey* key) {
  if (key->aborted) {
    key->done = key->valid = 0;
  } else {
    key->done = key->valid;
  }
  KEL0TaskCancel(&key->task, key->layer);
  return true;
}

// ---------------------------------------------------------------------------
// Diffie-Hellman

namespace {

// The key's generation, once its parent entry's check has ended: on the
// parent's group when the entry is usable, else the key takes the entry's
// error.
void KeyGenTask(KEL0Task* task) {
  auto* key = reinterpret_cast<KEL0PkKey*>(task);
  if (!Load(key->valid) || Load(key->aborted)) return;
  KEL0PkPool* pool = key->layer != nullptr ? key->layer->pkPool : nullptr;
  u16 error = KELERR_PK_NOKEY;
  if (pool != nullptr) {
    std::lock_guard<std::mutex> lock(pool->lock);
    const KEL0PkParam* parent = key->parent;
    if (parent != nullptr && parent->ok && !parent->abort && parent->prepared && parent->group) {
      if (key->group.get() != parent->group.get()) key->group = parent->group;
      error = 0;
    } else if (parent != nullptr && parent->error != 0) {
      error = parent->error;
    }
  }
  const KelDhGroup* g = key->group.get();
  if (error == 0 && g != nullptr && g->level >= 2 && KEL0DH_keyGen(g, &key->dh, key->layer)) return;
  if (error == 0) error = key->dh.error != 0 ? key->dh.error : KELERR_PK_COMPUTE;
  key->error = error;
  Store(key->valid, 0);
}

void OutAvail2(KEL0Task* task);
void ParAvail2(KEL0Task* task);
void FastCheck1(KEL0Task* task);
void FastCheck2(KEL0Task* task);
void FullCheck(KEL0Task* task);

// Gets the own key from the pool; the own value follows once it is made.
void OutAvail1code(KEL0PkCtx* ctx, const u8* desc) {
  KEL0PkCtxHead& h = ctx->h;
  if (!Sound(ctx)) return;
  KEL0PkKey* key = KEL0PkInternalGetAKey(h.alg->callFuncs, desc, h.ownTask.priority, h.layer);
  if (key == nullptr) {
    KEL0PkCtxFail(ctx, KELERR_PK_NOMEM);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_ctxLock);
    h.key = key;
  }
  if (!KEL0X942_StateCheck(ctx)) return;
  // The key holds a reference on its parent entry, which therefore stays
  // while these tasks wait on it.
  KEL0PkParam* parent = key->parent;
  Arm(ctx, &h.ownTask, OutAvail2, &key->task, 255);
  Arm(ctx, &h.peerCheckTask, FastCheck1, &parent->checkTask.task, 255);
  Arm(ctx, &h.fullTask, FullCheck, &parent->indepTask.task, 255);
}

void CallOutAvail1(KEL0Task* task) {
  OutAvail1code(KEL_CTX_OF(task, ownTask), nullptr);
}

void ReplOutAvail1(KEL0Task* task) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, ownTask);
  OutAvail1code(ctx, KEL0PkUnit(ctx, ctx->h.alg->dh->callerDescUnit));
}

// Own value: the group's description at unit 10, y from unit 11 on.
int OutAvail2Mex(KEL0PkCtx* ctx) {
  KEL0PkKey* key = ctx->h.key;
  const KelDhGroup* g = key->group.get();
  const int len = int(g->size->valueBytes);
  memcpy(KEL0PkUnit(ctx, 10), g->desc, 32);
  if (key->dh.y == nullptr || KEL0_bn2bin_le(key->dh.y, KEL0PkUnit(ctx, 11), len) != len) {
    KEL0PkCtxFail(ctx, KELERR_PK_COMPUTE);
    return 1;
  }
  BN_clear_free(key->dh.y);
  key->dh.y = nullptr;
  return 2;
}

void OutAvail2(KEL0Task* task) {
  KEL0X942_StateCall(KEL_CTX_OF(task, ownTask), OutAvail2Mex);
  task->stage = 2;
}

void CallParAvail1(KEL0Task* task) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, secretTask);
  if (KEL0X942_StateCheck(ctx)) Arm(ctx, task, ParAvail2, &ctx->h.dataTask, 2);
}

// Shared secret over the peer's value, only on a group whose primes passed
// their check and after the peer's value passed its range and subgroup
// checks; x is wiped afterwards.
int ParAvail2Mex(KEL0PkCtx* ctx) {
  KEL0PkKey* key = ctx->h.key;
  const KelDhGroup* g = key->group.get();
  if (g->level < 2) {
    KEL0PkCtxFail(ctx, KELERR_PK_NOTPRIME);
    return 1;
  }
  u8* peer = KEL0PkUnit(ctx, g->size->peerUnit);
  const u16 code = KEL0DH_Secret(g, &key->dh, peer, peer);
  if (code != 0) {
    KEL0PkCtxFail(ctx, code);
    return 1;
  }
  return 2;
}

void ParAvail2(KEL0Task* task) {
  KEL0X942_StateCall(KEL_CTX_OF(task, secretTask), ParAvail2Mex);
  task->stage = 2;
}

void FastCheck1(KEL0Task* task) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, peerCheckTask);
  if (KEL0X942_StateCheck(ctx)) Arm(ctx, task, FastCheck2, &ctx->h.secretTask, 2);
}

// The peer's value was checked before the secret; what is left of the key's
// numbers is destroyed.
int FastCheck2Mex(KEL0PkCtx* ctx) {
  KEL0DH_KeyFree(&ctx->h.key->dh);
  return 2;
}

void FastCheck2(KEL0Task* task) {
  KEL0X942_StateCall(KEL_CTX_OF(task, peerCheckTask), FastCheck2Mex);
}

void FullCheck(KEL0Task* task) {
  KEL0PkCtx* ctx = KEL_CTX_OF(task, fullTask);
  if (KEL0X942_StateCheck(ctx)) Arm(ctx, task, KEL0TaskDummyFunc, &ctx->h.peerCheckTask, 255);
}

}  // namespace

bool KEL0DH_KeyInit(const KelPkFuncs*, KEL0PkKey* key) {
  if (key->parent == nullptr) return false;
  key->task.function = KeyGenTask;
  key->task.waitFor = &key->parent->checkTask.task;
  key->task.threshold = 255;
  KEL0TaskSubmit(&key->task, key->layer);
  return true;
}

bool KEL0DH_CallInit(const KelPkFuncs*, KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  Arm(ctx, &h.secretTask, CallParAvail1, &h.ownTask, 2);
  Arm(ctx, &h.ownTask, CallOutAvail1, nullptr, 0);
  return true;
}

bool KEL0DH_ReplInit(const KelPkFuncs*, KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  Arm(ctx, &h.secretTask, ParAvail2, &h.ownTask, 2);
  // The own value needs the caller's description.
  Arm(ctx, &h.ownTask, ReplOutAvail1, &h.dataTask, 2);
  return true;
}

#define KEL_DH_SIZE_FUNCS(n)                                         \
  bool KEL0DH##n##_KeyInit(const KelPkFuncs* alg, KEL0PkKey* key) {  \
    return KEL0DH_KeyInit(alg, key);                                 \
  }                                                                  \
  bool KEL0DH##n##_CallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx) { \
    return KEL0DH_CallInit(alg, ctx);                                \
  }                                                                  \
  bool KEL0DH##n##_ReplInit(const KelPkFuncs* alg, KEL0PkCtx* ctx) { \
    return KEL0DH_ReplInit(alg, ctx);                                \
  }
KEL_DH_SIZE_FUNCS(1024)
KEL_DH_SIZE_FUNCS(2048)
KEL_DH_SIZE_FUNCS(4096)
