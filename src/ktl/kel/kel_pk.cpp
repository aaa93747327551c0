// Public-key descriptors, the pool of groups and the public-key contexts.
#include "ktl/kel/kel_pk.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk_entry.hpp"
#include "ktl/kel/kel_rand.hpp"

// Descriptors of the eight algorithm sides.
// clang-format off
// Fields: fastInit, indepInit, keyInit, ctxInit, defParam, cheats, peer unit
// and count, own unit and count, secret unit and count, dataStages,
// parStages, len, idlen, side, sizes, call descriptor.
#define KEL_DH_FUNCS(name, n, side, ctxInit, peerU, peerN, ownU, ownN, secU, secN)                 \
  const KelPkFuncs name = {KEL0DH_FastParInit, KEL0DH_IndepParInit, KEL0DH##n##_KeyInit, ctxInit,  \
                           KEL0DH##n##_DefParam, KEL0DH##n##_Cheats, peerU, peerN, ownU, ownN,     \
                           secU, secN, 1, 1, 32, 24, side, &KEL0DH##n##_Size,                      \
                           &KEL0DH##n##_CallFuncs}

KEL_DH_FUNCS(KEL0DH1024_CallFuncs, 1024, 1, KEL0DH1024_CallInit, 16, 4, 10, 5, 16, 4);
KEL_DH_FUNCS(KEL0DH1024_ReplFuncs, 1024, 2, KEL0DH1024_ReplInit, 15, 5, 11, 4, 16, 4);
KEL_DH_FUNCS(KEL0DH2048_CallFuncs, 2048, 1, KEL0DH2048_CallInit, 20, 8, 10, 9, 20, 8);
KEL_DH_FUNCS(KEL0DH2048_ReplFuncs, 2048, 2, KEL0DH2048_ReplInit, 19, 9, 11, 8, 20, 8);
KEL_DH_FUNCS(KEL0DH4096_CallFuncs, 4096, 1, KEL0DH4096_CallInit, 28, 16, 10, 17, 28, 16);
KEL_DH_FUNCS(KEL0DH4096_ReplFuncs, 4096, 2, KEL0DH4096_ReplInit, 27, 17, 11, 16, 28, 16);

const KelPkFuncs KEL0XNULL_CallFuncs = {
    KEL0PkPool_DummyFastParInit, nullptr, KEL0PkPool_DummyKeyInit, KEL0XNULL_CallInit, nullptr,
    nullptr, 11, 1, 10, 1, 10, 2, 1, 1, 0, 0, 1, nullptr, nullptr};
const KelPkFuncs KEL0XNULL_ReplFuncs = {
    KEL0PkPool_DummyFastParInit, nullptr, KEL0PkPool_DummyKeyInit, KEL0XNULL_CallInit, nullptr,
    nullptr, 10, 1, 11, 1, 10, 2, 1, 1, 0, 0, 2, nullptr, nullptr};
// clang-format on

// ---------------------------------------------------------------------------
// Time and configuration

u32 KEL0PkPoolITimeOf(i64 t, u32* hour) {
  if (t < 946080000 || t == 0 || t == -1 || u32(t) == 0xFFFFFFFFu) return 0;
  if (hour != nullptr) *hour = u32(t / 3600);
  return u32(((t / 86400 + 719534) / 7) * 7 - 6);
}

u32 KEL0PkPoolIGetTime(u32* hour) {
  return KEL0PkPoolITimeOf(i64(time(nullptr)), hour);
}

namespace {

struct ModeRow {
  u32 slotLimit, keysAssigned, keysSlot;
  u8 noSearchExact, noSearchLoaded, cheats, trustCheats;
};
const ModeRow kModes[8] = {
    {3, 1, 0, 1, 1, 1, 1},  // initialisation
    {4, 1, 0, 1, 1, 1, 1},   {4, 5, 0, 0, 1, 1, 1},   {10, 5, 3, 0, 1, 1, 1},
    {20, 20, 5, 0, 0, 1, 0}, {200, 0, 0, 0, 0, 0, 0}, {200, 0, 0, 0, 0, 1, 0},
    {4, 1, 0, 1, 1, 1, 1},
};

void ApplyMode(KEL0PkPool* pool, const ModeRow& m) {
  pool->slotLimit = m.slotLimit;
  pool->keysAssigned = m.keysAssigned;
  pool->keysSlot = m.keysSlot;
  pool->noSearchExact = m.noSearchExact;
  pool->noSearchLoaded = m.noSearchLoaded;
  pool->cheats = m.cheats;
  pool->trustCheats = m.trustCheats;
}

void PoolSetConfigHook(KelLayer* layer, const u8* seed, u8 mode) {
  KEL0PkPoolSetConfig(layer, seed, mode);
}

bool AllZero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

namespace {

// Pool lock held: decides the slots and the assignment of every entry of a
// pool algorithm again (defined with the decisions below).
void DecideAll(KEL0PkPool* pool, KelLayer* layer);

// Week and hour from the pool's clock.
u32 PoolTime(const KEL0PkPool* pool, u32* hour) {
  if (pool != nullptr && pool->clock != nullptr) return KEL0PkPoolITimeOf(pool->clock(), hour);
  return KEL0PkPoolIGetTime(hour);
}

}  // namespace

void KEL0PkPoolSetClock(KelLayer* layer, i64 (*clock)()) {
  layer = KelLayerOf(layer);
  if (layer->pkPool == nullptr) return;
  std::lock_guard<std::mutex> lock(layer->pkPool->lock);
  layer->pkPool->clock = clock;
}

void KEL0PkPoolSetConfig(KelLayer* layer, const u8* seedSetting, u8 mode) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || !pool->active) return;
  u32 hour = 0;
  u32 week;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    week = PoolTime(pool, &hour);
  }
  if (week != 0) KyTestPrintf(0, 1, "\nToday is in week of %lu\n", (unsigned long)week);
  u8 digest[64] = {};
  bool haveDigest = false;
  if (seedSetting != nullptr && pKEL0SHA1_AlgIf != nullptr && !AllZero(seedSetting, 32)) {
    pKEL0SHA1_AlgIf->GenHashRo(pKEL0SHA1_AlgIf, digest, seedSetting, 32);
    haveDigest = true;
  }
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (week != 0) {
      pool->weekThis = week;
      pool->weekLast = i32(week) - 7;
      pool->weekNext = i32(week) + 7;
      pool->hour = hour;
    }
    if (haveDigest) memcpy(pool->seed, digest, 20);
    if (mode >= 1 && mode <= 7) {
      ApplyMode(pool, kModes[mode]);
      pool->mode = mode;
      pool->initNeeded = 1;
    }
    // A new week moves the week groups to their new slots.
    DecideAll(pool, layer);
  }
  memset(digest, 0x5A, sizeof(digest));
  KEL0PkPoolWakeCleaner(layer);
}

void KEL0PkPoolCallMeSometimes(KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || !pool->active) return;
  bool refresh;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    u32 hour = 0;
    const u32 week = PoolTime(pool, &hour);
    refresh = week != 0 && (week != pool->weekThis || hour > pool->hour + 1);
  }
  if (refresh) KEL0PkPoolSetConfig(layer, nullptr, 0);
}

const KelPkFuncs* KEL0PkPoolIValidateAlg(const KelPkFuncs* alg) {
  if (alg == nullptr) return nullptr;
  for (const KelPkFuncs* a : KEL0poolAlgs)
    if (a == alg) return alg;
  return nullptr;
}

bool KEL0PkPoolIIsEnabledAlg(const KelPkFuncs* alg, KelLayer* layer) {
  u8 config[KEL_CONFIG_SIZE];
  if (!KELConfigGet(config, sizeof(config), layer)) return false;
  bool used = false;
  for (u32 c = 1; c < 32; ++c) {
    const KelAlgChoice& ch = KEL2Calgchos[c];
    if (!ch.defined) continue;
    const bool uses = ch.caller == alg || ch.called == alg ||
                      (ch.caller != nullptr && ch.caller->callFuncs == alg);
    if (!uses) continue;
    used = true;
    if (c < 64 && (config[KELCFG_ALLOWED + c / 8] >> (c % 8)) & 1) return true;
  }
  return !used;
}

void KEL0PkPoolIPriorityDHslot(const KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc,
                               u32 currentSlot, u32* score, u32* slot) {
  const u32 counter = KelGetU32(desc + 20);
  const u32 other = currentSlot > 8 ? currentSlot : 0;
  const bool isDefault = alg->defParam != nullptr && memcmp(desc, alg->defParam, 32) == 0;
  u32 sc = 0, sl = other;
  auto week = [&](u32 base, u32 slotBase, u32 scoreBase) {
    if (counter == pool->weekThis) {
      sl = slotBase, sc = scoreBase;
    } else if (counter == u32(pool->weekLast)) {
      sl = slotBase + 1, sc = scoreBase - 1;
    } else if (counter == u32(pool->weekNext)) {
      sl = slotBase + 2, sc = scoreBase - 2;
    } else if (!isDefault) {
      sl = other, sc = base;
    } else {
      sl = 5, sc = 10;
    }
  };
  if (memcmp(desc, pool->seed, 20) == 0) {
    week(21, 2, 28);
  } else if (memcmp(desc, KEL0PkPoolDefRightCompact, 20) == 0) {
    week(11, 6, 14);
  } else if (isDefault) {
    sl = 5, sc = 10;
  }
  if (pool->slotLimit <= 4) {
    if (sl != 2 && sl != 4 && sl != 5) sl = 0;
  } else if (!(sl < pool->slotLimit || sl == 5)) {
    sl = 0;
  }
  *score = sc;
  *slot = sl;
}

// ---------------------------------------------------------------------------
// Entries and keys

namespace {

// Pool lock held. The entry of alg with exactly this description, or null.
KEL0PkParam* FindEntry(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc) {
  return KEL0PkPoolIFindExact(pool, alg, desc);
}

// Pool lock held: adds a complete description (m 1: generated and checked by
// the entry's own tasks) or an identity (m 0: completed by the search).
// The entry that serves it (possibly a failed one), or null when refused.
KEL0PkParam* AddDesc(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc, u8 loaded, u8 m,
                     KelLayer* layer) {
  auto entryBuf = KEL0PkPoolINewBuffer(alg, desc, m ? alg->len : alg->idlen, loaded);
  auto searchBuf = KEL0PkPoolINewBuffer(alg, desc, alg->idlen, 0);
  return KEL0PkPoolIAdd(pool, alg, entryBuf, searchBuf, m, layer);
}

KEL0PkParam* AddEntry(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc, u8 loaded) {
  return AddDesc(pool, alg, desc, loaded, 1, pool->layer);
}

// Waits until the entry's group has passed its fast check; false when it
// failed.
bool PrepareEntry(KEL0PkParam* e, KelLayer* layer) {
  return KEL0PkPoolIWaitUsable(layer->pkPool, e, 2, layer);
}

}  // namespace

namespace {

// Pool lock held: how many ready keys the entry keeps.
u32 KeyCount(const KEL0PkPool* pool, const KEL0PkParam* e) {
  return KEL0PkPoolIKeyCount(pool, e);
}

void SubmitCleaner(KEL0PkPool* pool, KelLayer* layer);

// Guards the parent link of handed-out keys against the pool's teardown,
// which detaches them; it outlives every pool.
std::mutex g_keyParentLock;

bool TasksUp(const KelLayer* layer) {
  return layer != nullptr && layer->tasks.lock != nullptr;
}

bool TaskActive(const KEL0Task* t) {
  return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != KEL0TASK_IDLE;
}

// Pool lock held: a new key record on the entry (a spare buffer when there is
// one), holding one reference on it; valid until its generation fails.
KEL0PkKey* KeyNew(KEL0PkPool* pool, KEL0PkParam* e, u8 prio, KelLayer* layer) {
  KEL0PkKey* key = pool->spareKeys;
  if (key != nullptr)
    pool->spareKeys = key->next;
  else
    key = new (std::nothrow) KEL0PkKey();
  if (key == nullptr) return nullptr;
  ++e->refs;
  key->parent = e;
  key->next = nullptr;
  key->task.priority = key->prio = prio;
  key->hour = pool->hour;
  key->valid = 1;
  key->layer = layer;
  key->group = e->group;
  return key;
}

// Pool lock held: the key's reference on its parent entry is given back.
void KeyDropParent(KEL0PkKey* key) {
  if (key->parent != nullptr && key->parent->refs > 0) --key->parent->refs;
  key->parent = nullptr;
}

// A key record whose task has ended becomes a blank buffer: its numbers
// destroyed, every field overwritten and cleared.
void KeyWipe(KEL0PkKey* key) {
  KEL0DH_KeyFree(&key->dh);
  key->group.reset();
  memset(static_cast<void*>(&key->task), 0x5A, sizeof(key->task));
  memset(static_cast<void*>(&key->task), 0, sizeof(key->task));
  key->parent = nullptr;
  key->next = nullptr;
  key->hour = 0;
  key->error = 0;
  key->aborted = key->valid = key->done = key->prio = 0;
  key->layer = nullptr;
  key->dh = {};
}

// Pool lock held: nothing holds the entry any more: no reference (keys,
// waiters and cheat users take one each), no slot, no assignment, no ready
// key, and no other entry that it verifies.
bool EntryUnheld(const KEL0PkPool* pool, const KEL0PkParam* e) {
  if (e->refs != 0 || e->slot != 0 || e->assigned || !e->ready.empty()) return false;
  for (const auto& x : pool->entries)
    if (x->indep == e) return false;
  return true;
}

// Pool lock held: the entry is given up and its tasks stop.
void EntryAbort(KEL0PkParam* e, KelLayer* layer) {
  e->abort = 1;
  e->refill.stop = 1;
  for (KEL0PkRefill* r : {&e->fastTask, &e->checkTask, &e->indepTask, &e->refill})
    KEL0TaskCancel(&r->task, layer);
}

// Pool lock held: the first of the entry's tasks that has not ended, or null.
KEL0Task* EntryActiveTask(KEL0PkParam* e) {
  for (KEL0PkRefill* r : {&e->fastTask, &e->checkTask, &e->indepTask, &e->refill})
    if (TaskActive(&r->task)) return &r->task;
  return nullptr;
}

void RefillTask(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  KEL0PkPool* pool = r->layer->pkPool;
  if (r->stop || pool == nullptr) return;
  KEL0PkKey* key;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (r->stop) return;
    key = KeyNew(pool, e, e->prioKeys, r->layer);
  }
  if (key == nullptr) return;
  const bool made = KEL0DH_keyGen(key->group.get(), &key->dh, r->layer);
  bool more = false;
  KEL0PkKey* dead = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (!made || r->stop) {
      KeyDropParent(key);
      dead = key;
    } else {
      e->ready.push_back(key);
      more = e->ready.size() < KeyCount(pool, e);
    }
  }
  KEL0PkKeyDestroy(dead);
  if (more) KEL0TaskSubmit(task, r->layer);
}

// Pool lock held: keeps the entry's ready keys topped up in the background.
void QueueRefill(KEL0PkPool* pool, KEL0PkParam* e, KelLayer* layer) {
  if (e->ready.size() >= KeyCount(pool, e) || e->refill.stop) return;
  e->refill.entry = e;
  e->refill.layer = layer;
  e->refill.task.function = RefillTask;
  e->refill.task.priority = e->prioKeys;
  KEL0TaskSubmit(&e->refill.task, layer);
}

// The cleaner task: drops aged and surplus ready keys, then has the missing
// ones made by the entries' refill tasks.
void PoolCleaner(KEL0Task* task) {
  auto* c = reinterpret_cast<KEL0PkCleaner*>(task);
  KelLayer* layer = c->layer;
  KEL0PkPool* pool = layer->pkPool;
  if (c->stop || pool == nullptr) return;
  std::vector<KEL0PkKey*> dropped;
  std::vector<std::unique_ptr<KEL0PkParam>> freed;  // freed outside the lock
  {
    std::unique_lock<std::mutex> lock(pool->lock);
    KyTestPrintf(0, 1, "\nKEL0 Pool Cleaner has arrived...");
    if (pool->initNeeded) {
      pool->initNeeded = 0;
      KyTestPrintf(0, 1, "\nKEL0 Pool Background init...");
      // The week groups are (re)made from the current time and seed; both
      // calls take the pool lock themselves.
      lock.unlock();
      KEL0PkPoolSetConfig(layer, nullptr, 0);
      KEL0PkPoolUpdate2(layer);
      lock.lock();
      KyTestPrintf(0, 1, "KEL0 Pool Background init done\n");
      pool->initDone = 1;
    }
    u32 tested = 0;
    u32 missing = 0;
    for (auto& e : pool->entries) {
      u32 wanted = KeyCount(pool, e.get());
      std::vector<KEL0PkKey*> kept;
      for (KEL0PkKey* k : e->ready) {
        if (k->valid && !k->aborted && wanted > 0) {
          const u32 limit = 12 - 2 * (tested++ % 4);
          if (pool->hour - k->hour < limit) {
            kept.push_back(k);
            --wanted;
            continue;
          }
          KyTestPrintf(0, 1, "Killed an old key...");
        }
        KeyDropParent(k);
        dropped.push_back(k);
      }
      e->ready.swap(kept);
      missing += wanted;
      if (wanted > 0) QueueRefill(pool, e.get(), layer);
    }
    // Keys given back by contexts: once their task has ended they give up
    // their entry reference and are wiped; some are kept as spare buffers
    // for the keys still missing. The cleaner runs again when the first
    // key still busy has ended.
    u32 spares = 0;
    for (KEL0PkKey* k = pool->spareKeys; k != nullptr; k = k->next) ++spares;
    KEL0PkKey* busy = nullptr;
    KEL0PkKey** link = &pool->releasedKeys;
    while (*link != nullptr) {
      KEL0PkKey* k = *link;
      if (TaskActive(&k->task)) {
        if (busy == nullptr) busy = k;
        link = &k->next;
        continue;
      }
      *link = k->next;
      KeyDropParent(k);
      KeyWipe(k);
      if (spares < missing) {
        ++spares;
        k->next = pool->spareKeys;
        pool->spareKeys = k;
      } else {
        dropped.push_back(k);
      }
    }
    for (; spares > missing; --spares) {
      KEL0PkKey* k = pool->spareKeys;
      pool->spareKeys = k->next;
      dropped.push_back(k);
    }
    // Entries nobody holds any more are given up: their tasks are
    // cancelled, and once none is active they are unlinked and freed.
    KEL0Task* busyTask = busy != nullptr ? &busy->task : nullptr;
    for (size_t i = 0; i < pool->entries.size();) {
      KEL0PkParam* e = pool->entries[i].get();
      if (!EntryUnheld(pool, e)) {
        ++i;
        continue;
      }
      if (!e->abort) EntryAbort(e, layer);
      if (KEL0Task* active = EntryActiveTask(e)) {
        if (busyTask == nullptr) busyTask = active;
        ++i;
        continue;
      }
      freed.push_back(std::move(pool->entries[i]));
      pool->entries.erase(pool->entries.begin() + long(i));
    }
    if (busyTask != nullptr && !c->stop) {
      task->waitFor = busyTask;
      task->threshold = 255;
      KEL0TaskSubmit(task, layer);
    }
  }
  freed.clear();
  for (KEL0PkKey* k : dropped) KEL0PkKeyDestroy(k);
  KyTestPrintf(0, 1, "...KEL0 Pool Cleaned\r\n");
}

}  // namespace

namespace {

// Pool lock held: submits the cleaner.
void SubmitCleaner(KEL0PkPool* pool, KelLayer* layer) {
  if (!pool->active || pool->cleaner.stop) return;
  pool->cleaner.layer = layer;
  pool->cleaner.task.function = PoolCleaner;
  pool->cleaner.task.priority = 15;
  KEL0TaskSubmit(&pool->cleaner.task, layer);
}

void DecideAll(KEL0PkPool* pool, KelLayer* layer) {
  KEL0PkPoolIPriorityDecideAll(pool, layer);
}

// Pool lock held: the live entry of this identity, or a new placeholder
// whose completion is searched in the background.
KEL0PkParam* AddIdentity(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* id, KelLayer* layer) {
  return AddDesc(pool, alg, id, 0, 0, layer);
}

// Identity of a seed (20 bytes) and a counter: the first 24 bytes of a
// description, the completion zero.
void MakeIdentity(u8* id, const u8* seed, u32 counter) {
  memset(id, 0, 32);
  memcpy(id, seed, 20);
  KelPutU32(id + 20, counter);
}

// Pool lock held: adds alg's default group and the six week identities
// (configured and default seed; this, last and next week); an identity with
// a live entry reuses it. True when an add was attempted.
bool AddDefaultAndWeeks(KEL0PkPool* pool, const KelPkFuncs* alg, KelLayer* layer) {
  bool attempted = false;
  const u32 idBytes = std::min<u32>(alg->idlen, 32);
  if (alg->defParam != nullptr && (idBytes == 0 || !AllZero(alg->defParam, idBytes))) {
    attempted = true;
    if (FindEntry(pool, alg, alg->defParam) == nullptr) AddEntry(pool, alg, alg->defParam, 1);
  }
  if (alg->idlen != 24) return attempted;
  const u8* seeds[2] = {pool->seed, KEL0PkPoolDefRightCompact};
  const u32 weeks[3] = {pool->weekThis, u32(pool->weekLast), u32(pool->weekNext)};
  for (const u8* seed : seeds)
    for (u32 week : weeks) {
      u8 id[32];
      MakeIdentity(id, seed, week);
      if (AllZero(id, 24)) continue;
      attempted = true;
      AddIdentity(pool, alg, id, layer);
    }
  return attempted;
}

// Adds alg's default group, the count given descriptions and the six week
// identities. The given ones are complete descriptions when loaded is set
// (added as loaded, exactly), identities otherwise (completed by the
// search); description n takes slot n and keeps it. Records are spaced by
// len rounded up to 32 bytes; records without identity, and loaded ones
// without completion, are skipped. The default group and the week
// identities are added only when alg is enabled. When held is given it
// receives the entries of the given descriptions, one reference taken on
// each. True when an add was attempted.
bool KEL0PkPoolISetAll(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* descs, u32 count,
                       u8 loaded, KelLayer* layer, std::vector<KEL0PkParam*>* held) {
  if (alg == nullptr) return false;
  // Read outside the pool lock: the check takes the configuration's lock.
  const bool enabled = KEL0PkPoolIIsEnabledAlg(alg, layer);
  const size_t stride = (size_t(alg->len) + 31) / 32 * 32;
  const u32 idBytes = std::min<u32>(alg->idlen, 32);
  bool attempted = false;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (!pool->active) return false;
    if (enabled) attempted = AddDefaultAndWeeks(pool, alg, layer);
    for (u32 i = 0; descs != nullptr && i < count; ++i) {
      const u8* d = descs + stride * i;
      if (idBytes != 0 && AllZero(d, idBytes)) continue;
      if (loaded && alg->len > alg->idlen && AllZero(d + alg->idlen, alg->len - alg->idlen))
        continue;  // a load needs complete descriptions
      attempted = true;
      KEL0PkParam* e = nullptr;
      if (loaded) {
        e = FindEntry(pool, alg, d);
        if (e == nullptr) e = AddEntry(pool, alg, d, 1);
      } else {
        e = AddIdentity(pool, alg, d, layer);
      }
      if (e == nullptr || !e->ok) continue;  // refused, or contradicts a proven group
      if (loaded) e->loaded = 1;
      e->slot = i + 1;
      e->slotGiven = 1;
      KEL0PkPoolIPriorityDecide(pool, alg, e, loaded, layer);
      if (!loaded && e->indep != nullptr) KEL0PkPoolIPriorityDecide(pool, alg, e->indep, 0, layer);
      if (held != nullptr) {
        ++e->refs;
        held->push_back(e);
      }
    }
  }
  KEL0PkPoolWakeCleaner(layer);
  return attempted;
}

}  // namespace

bool KEL0PkPoolUpdate2(KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr) return false;
  bool attempted = false;
  for (const KelPkFuncs* alg : KEL0poolAlgs) {
    if (alg == nullptr || alg->dh == nullptr) continue;
    // Read outside the pool lock: the check takes the configuration's lock.
    if (!KEL0PkPoolIIsEnabledAlg(alg, layer)) continue;
    std::lock_guard<std::mutex> lock(pool->lock);
    if (!pool->active) return attempted;
    if (AddDefaultAndWeeks(pool, alg, layer)) attempted = true;
    if (alg->idlen == 24) DecideAll(pool, layer);
  }
  if (attempted) KEL0PkPoolWakeCleaner(layer);
  return attempted;
}

KEL0PkParam* KEL0PkCheatMngGetOne(const KelPkFuncs* alg, u32 counter, u8 prio, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || alg == nullptr || alg->dh == nullptr || alg->len != 32 || alg->idlen != 24)
    return nullptr;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!pool->active) return nullptr;
  u8 id[32];
  MakeIdentity(id, pool->seed, counter);
  KEL0PkParam* e = AddIdentity(pool, alg, id, layer);
  if (e == nullptr) return nullptr;
  ++e->refs;
  KEL0TaskBoost(&e->indepTask.task, prio, layer);  // inherited by the search it waits for
  return e;
}

void KEL0PkParamRelease(KEL0PkParam* entry, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || entry == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (entry->refs > 0 && --entry->refs == 0) SubmitCleaner(pool, layer);  // may free it
}

bool KEL0PkPoolSet(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || KEL0PkPoolIValidateAlg(alg) == nullptr || alg->dh == nullptr) return false;
  const bool attempted = KEL0PkPoolISetAll(pool, alg, descs, count, 0, layer, nullptr);
  {
    // Slots beyond the new set are given up, whoever holds them.
    std::lock_guard<std::mutex> lock(pool->lock);
    for (auto& e : pool->entries)
      if (e->alg == alg && e->slot > count) {
        e->slot = 0;
        e->slotGiven = 0;
        e->keyCount = 0;
      }
  }
  KEL0PkPoolWakeCleaner(layer);
  return attempted;
}

bool KEL0PkPoolGet(const KelPkFuncs* alg, u8* buffer, u32 count, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  memset(buffer, 0, size_t(count) * 32);
  if (pool == nullptr) return false;
  std::lock_guard<std::mutex> lock(pool->lock);
  for (auto& e : pool->entries) {
    if (e->alg != alg) continue;
    KyTestPrintf(0, 1, "\nKEL0Pk Pool slot %u exists with error %u ok %u abort %u typ %u\n",
                 e->slot, e->error, e->ok, e->abort, e->typ);
    const bool complete = e->prepared && (e->loaded || e->searched);
    if (e->ok && !e->abort && complete && e->slot >= 1 && e->slot - 1 < count)
      memcpy(buffer + 32 * (e->slot - 1), e->group->desc, 32);
  }
  return !pool->entries.empty();
}

void KEL0PkPoolWakeCleaner(KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  SubmitCleaner(pool, layer);
}

bool KEL0PkPoolLoad(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || KEL0PkPoolIValidateAlg(alg) == nullptr) return false;
  std::vector<KEL0PkParam*> given;  // one reference each: kept while waited for
  const bool attempted = KEL0PkPoolISetAll(pool, alg, descs, count, 1, layer, &given);
  // A loaded description counts once its group has passed the fast check.
  bool usable = false;
  for (KEL0PkParam* e : given)
    if (PrepareEntry(e, layer)) {
      usable = true;
      std::lock_guard<std::mutex> lock(pool->lock);
      KEL0PkPoolIPriorityDecide(pool, alg, e, 0, layer);
    }
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (KEL0PkParam* e : given)
      if (e->refs > 0) --e->refs;
    SubmitCleaner(pool, layer);
  }
  return attempted && (count == 0 || usable);
}

KEL0PkKey* KEL0PkInternalGetAKey(const KelPkFuncs* alg, const u8* desc, u8 prio, KelLayer* layer) {
  layer = KelLayerOf(layer);
  // A failed hand-out is a key without parent that carries its error.
  auto failed = [layer](u16 code) {
    auto* k = new (std::nothrow) KEL0PkKey();
    if (k != nullptr) {
      k->error = code;
      k->layer = layer;
    }
    return k;
  };
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || alg == nullptr || alg->dh == nullptr) return failed(KELERR_PK_NOPARAM);
  KEL0PkParam* entry = nullptr;
  // One pass under the lock: the entry found cannot be freed meanwhile. The
  // hand-out never waits: a new key's task waits for the entry's check (keys
  // are made only on a group whose primes passed it).
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!pool->active) return failed(KELERR_PK_NOPARAM);
  if (desc != nullptr) {
    // A description named by the peer: only this host's own groups.
    entry = FindEntry(pool, alg, desc);
    if (entry == nullptr && alg->defParam != nullptr && memcmp(desc, alg->defParam, 32) == 0)
      entry = AddEntry(pool, alg, desc, 1);
  } else {
    for (auto& e : pool->entries)
      if (e->alg == alg && e->assigned && e->ok) entry = e.get();
    if (entry == nullptr && alg->defParam != nullptr) {
      entry = FindEntry(pool, alg, alg->defParam);
      if (entry == nullptr) entry = AddEntry(pool, alg, alg->defParam, 1);
      if (entry != nullptr) entry->assigned = 1;
    }
  }
  if (entry == nullptr) return failed(KELERR_PK_NOPARAM);
  if (!entry->ok || entry->abort) return failed(entry->error ? entry->error : KELERR_PK_BADDESC);
  KEL0PkKey* key = nullptr;
  for (auto it = entry->ready.begin(); it != entry->ready.end(); ++it)
    if ((*it)->valid && !(*it)->aborted) {
      key = *it;
      entry->ready.erase(it);
      break;
    }
  if (entry->ok) QueueRefill(pool, entry, layer);
  if (key == nullptr) {
    key = KeyNew(pool, entry, prio, layer);
    if (key == nullptr) return failed(KELERR_PK_NOMEM);
    if (alg->keyInit == nullptr || !alg->keyInit(alg, key)) {
      KeyDropParent(key);
      KeyWipe(key);
      key->error = KELERR_PK_COMPUTE;
      key->layer = layer;
      return key;
    }
  }
  pool->outKeys.push_back(key);
  return key;
}

u16 KEL0PkKeyState(const KEL0PkKey* key) {
  std::lock_guard<std::mutex> lock(g_keyParentLock);
  const KEL0PkParam* parent = key->parent;
  if (__atomic_load_n(&key->valid, __ATOMIC_ACQUIRE) &&
      !__atomic_load_n(&key->aborted, __ATOMIC_ACQUIRE) && parent != nullptr)
    return parent->ok ? 0 : (parent->error != 0 ? parent->error : KELERR_PK_NOKEY);
  return key->error != 0 ? key->error : KELERR_PK_NOKEY;
}

void KEL0PkPoolIReleaseKey(KEL0PkPool* pool, KEL0PkKey* key) {
  auto out = std::find(pool->outKeys.begin(), pool->outKeys.end(), key);
  if (out != pool->outKeys.end()) pool->outKeys.erase(out);
  __atomic_store_n(&key->aborted, u8(1), __ATOMIC_RELEASE);
  if (TasksUp(key->layer)) KEL0TaskCancel(&key->task, key->layer);
  if (!TaskActive(&key->task)) {
    KEL0DH_KeyFree(&key->dh);
    key->valid = key->done = 0;
  }
  key->next = pool->releasedKeys;
  pool->releasedKeys = key;
  SubmitCleaner(pool, key->layer != nullptr ? key->layer : KelLayerOf(nullptr));
}

void KEL0PkKeyDestroy(KEL0PkKey* key) {
  if (key == nullptr) return;
  KeyWipe(key);
  delete key;
}

void KEL0PkKeyFree(KEL0PkKey* key) {
  if (key == nullptr) return;
  KelLayer* layer = key->layer;
  KEL0PkPool* pool = layer != nullptr ? layer->pkPool : nullptr;
  if (pool != nullptr) {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (pool->active) {
      KEL0PkPoolIReleaseKey(pool, key);
      return;
    }
    // The pool is being shut down: it no longer looks after this key.
    auto out = std::find(pool->outKeys.begin(), pool->outKeys.end(), key);
    if (out != pool->outKeys.end()) pool->outKeys.erase(out);
  }
  // No pool: the key is freed here once its task has ended.
  __atomic_store_n(&key->aborted, u8(1), __ATOMIC_RELEASE);
  if (TasksUp(layer)) KEL0TaskCancelWait(&key->task, layer);
  KEL0PkKeyDestroy(key);
}

// ---------------------------------------------------------------------------
// Module entries

bool KEL0PkPoolInitNew(KelLayer* layer) {
  auto* pool = new KEL0PkPool();
  memcpy(pool->seed, KEL0PkPoolDefRightCompact, 20);
  ApplyMode(pool, kModes[0]);
  pool->active = 1;
  pool->layer = layer;
  layer->pkPool = pool;
  KelSetConfigHooks(layer, KEL2CSetAlgsInferred, PoolSetConfigHook);
  u8 config[KEL_CONFIG_SIZE];
  KEL0PkPoolSetConfig(layer, nullptr, 0);
  if (KELConfigGet(config, sizeof(config), layer))
    KEL0PkPoolSetConfig(layer, config + KELCFG_POOLSEED, config[KELCFG_POOLMODE]);
  KyTestPrintf(0, 1, "\r\nKEL0 Pool Init Ok\r\n");
  return true;
}

void KEL0PkPoolDoneNew(KelLayer*) {}

bool KEL0PkPool2InitNew(KelLayer*) {
  return true;
}

void KEL0PkPool2DoneNew(KelLayer* layer) {
  KyTestPrintf(0, 1, "\r\nKEL0 Pool teardown start...");
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr) return;
  KelSetConfigHooks(layer, layer->algsInferred, nullptr);
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    pool->active = 0;
    pool->keysAssigned = pool->keysSlot = 0;
    pool->cleaner.stop = 1;
    for (auto& e : pool->entries) {
      e->refill.stop = 1;
      e->abort = 1;
      if (e->group) e->group->abort = 1;  // a running search or prime test stops
    }
  }
  KEL0TaskCancelWait(&pool->cleaner.task, layer);
  for (auto& e : pool->entries) {
    KEL0TaskCancelWait(&e->fastTask.task, layer);
    KEL0TaskCancelWait(&e->checkTask.task, layer);
    KEL0TaskCancelWait(&e->indepTask.task, layer);
    KEL0TaskCancelWait(&e->refill.task, layer);
  }
  // Keys given back and keys still held by contexts: their tasks end first.
  std::vector<KEL0PkKey*> keyTasks;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    for (KEL0PkKey* k = pool->releasedKeys; k != nullptr; k = k->next) keyTasks.push_back(k);
    keyTasks.insert(keyTasks.end(), pool->outKeys.begin(), pool->outKeys.end());
    for (KEL0PkKey* k : keyTasks) {
      __atomic_store_n(&k->aborted, u8(1), __ATOMIC_RELEASE);
      KEL0TaskCancel(&k->task, layer);
    }
  }
  for (KEL0PkKey* k : keyTasks) KEL0TaskCancelWait(&k->task, layer);
  std::vector<KEL0PkKey*> dead;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    // A key that outlives the pool no longer refers to it; its context
    // frees it directly.
    {
      std::lock_guard<std::mutex> parents(g_keyParentLock);
      for (KEL0PkKey* k : pool->outKeys) k->parent = nullptr;
    }
    pool->outKeys.clear();
    for (KEL0PkKey* k = pool->releasedKeys; k != nullptr; k = k->next) dead.push_back(k);
    for (KEL0PkKey* k = pool->spareKeys; k != nullptr; k = k->next) dead.push_back(k);
    pool->releasedKeys = pool->spareKeys = nullptr;
    for (auto& e : pool->entries) {
      dead.insert(dead.end(), e->ready.begin(), e->ready.end());
      e->ready.clear();
    }
  }
  for (KEL0PkKey* k : dead) KEL0PkKeyDestroy(k);
  layer->pkPool = nullptr;
  delete pool;
}
