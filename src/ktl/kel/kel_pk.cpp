// Public-key descriptors, the pool of groups and the public-key contexts.
#include "ktl/kel/kel_pk.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_rand.hpp"

namespace {

// ---------------------------------------------------------------------------
// Diffie-Hellman context functions

bool DhOwnValue(const KelPkFuncs* alg, KEL0PkCtx* ctx, const u8* desc) {
  KEL0PkCtxHead& h = ctx->h;
  KEL0PkKey* key = KEL0PkInternalGetAKey(alg->callFuncs, desc, 2, h.layer);
  h.key = key;
  if (key == nullptr || !key->valid) {
    if (h.error == 0) h.error = key && key->error ? key->error : KELERR_PK_NOMEM;
    h.active = 0;
    return false;
  }
  const KelDhGroup* g = key->group.get();
  memcpy(KEL0PkUnit(ctx, 10), g->desc, 32);
  if (KEL0_bn2bin_le(key->dh.y, KEL0PkUnit(ctx, 11), int(g->size->valueBytes)) !=
      int(g->size->valueBytes)) {
    if (h.error == 0) h.error = KELERR_PK_COMPUTE;
    h.active = 0;
    return false;
  }
  BN_clear_free(key->dh.y);
  key->dh.y = nullptr;
  h.ownReady = 1;
  return true;
}

bool DhCallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx) {
  return DhOwnValue(alg, ctx, nullptr);
}
bool DhReplInit(const KelPkFuncs*, KEL0PkCtx*) {
  return true;  // the own value follows the caller's description
}
bool DhCallData(const KelPkFuncs*, KEL0PkCtx*) {
  return true;
}
bool DhReplData(const KelPkFuncs* alg, KEL0PkCtx* ctx) {
  return DhOwnValue(alg, ctx, KEL0PkUnit(ctx, alg->dh->callerDescUnit));
}

u16 DhSecret(const KelPkFuncs* alg, KEL0PkCtx* ctx) {
  KEL0PkKey* key = ctx->h.key;
  if (key == nullptr || !key->valid || !key->group) return KELERR_PK_NOPARAM;
  const KelDhGroup* g = key->group.get();
  // The group has passed the primality check (level 2) before any key of it
  // was handed out; the peer value is checked inside KEL0DH_Secret before the
  // exponentiation with the private exponent.
  if (g->level < 2) return KELERR_PK_NOTPRIME;
  u8* peer = KEL0PkUnit(ctx, alg->secretUnit);  // the value, behind a description
  return KEL0DH_Secret(g, &key->dh, peer, KEL0PkUnit(ctx, alg->secretUnit));
}

// ---------------------------------------------------------------------------
// NULL algorithm: 32 random bytes each way, the secret is both in clear.

bool NullInit(const KelPkFuncs* alg, KEL0PkCtx* ctx) {
  u8* own = KEL0PkUnit(ctx, alg->ownUnit);
  if (!KEL0RandQ1L(ctx->h.layer, own, 32)) {
    ctx->h.active = 0;
    if (ctx->h.error == 0) ctx->h.error = KELERR_PK_INTERRUPTED;
    return false;
  }
  ctx->h.ownReady = 1;
  return true;
}
bool NullData(const KelPkFuncs*, KEL0PkCtx*) {
  return true;
}
u16 NullSecret(const KelPkFuncs*, KEL0PkCtx*) {
  return 0;
}

}  // namespace

#define KEL_DH_FUNCS(name, size, def, cheats, callInit, data, peerU, peerN, ownU, ownN, secU, \
                     secN, side, call)                                                        \
  const KelPkFuncs name = {callInit, data, DhSecret, def, cheats, peerU, peerN, ownU,  ownN,  \
                           secU,     secN, 1,        1,   32,     24,    side,  &size, &call}

KEL_DH_FUNCS(KEL0DH1024_CallFuncs, KEL0DH1024_Size, KEL0DH1024_DefParam, KEL0DH1024_Cheats,
             DhCallInit, DhCallData, 16, 4, 10, 5, 16, 4, 1, KEL0DH1024_CallFuncs);
KEL_DH_FUNCS(KEL0DH1024_ReplFuncs, KEL0DH1024_Size, KEL0DH1024_DefParam, KEL0DH1024_Cheats,
             DhReplInit, DhReplData, 15, 5, 11, 4, 16, 4, 2, KEL0DH1024_CallFuncs);
KEL_DH_FUNCS(KEL0DH2048_CallFuncs, KEL0DH2048_Size, KEL0DH2048_DefParam, KEL0DH2048_Cheats,
             DhCallInit, DhCallData, 20, 8, 10, 9, 20, 8, 1, KEL0DH2048_CallFuncs);
KEL_DH_FUNCS(KEL0DH2048_ReplFuncs, KEL0DH2048_Size, KEL0DH2048_DefParam, KEL0DH2048_Cheats,
             DhReplInit, DhReplData, 19, 9, 11, 8, 20, 8, 2, KEL0DH2048_CallFuncs);
KEL_DH_FUNCS(KEL0DH4096_CallFuncs, KEL0DH4096_Size, KEL0DH4096_DefParam, KEL0DH4096_Cheats,
             DhCallInit, DhCallData, 28, 16, 10, 17, 28, 16, 1, KEL0DH4096_CallFuncs);
KEL_DH_FUNCS(KEL0DH4096_ReplFuncs, KEL0DH4096_Size, KEL0DH4096_DefParam, KEL0DH4096_Cheats,
             DhReplInit, DhReplData, 27, 17, 11, 16, 28, 16, 2, KEL0DH4096_CallFuncs);

const KelPkFuncs KEL0XNULL_CallFuncs = {NullInit, NullData, NullSecret, nullptr, nullptr, 11,
                                        1,        10,       1,          10,      2,       1,
                                        1,        0,        0,          1,       nullptr, nullptr};
const KelPkFuncs KEL0XNULL_ReplFuncs = {NullInit, NullData, NullSecret, nullptr, nullptr, 10,
                                        1,        11,       1,          10,      2,       1,
                                        1,        0,        0,          2,       nullptr, nullptr};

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
  // A description without completion names no group (an identity entry
  // waiting for its search has one).
  if (AllZero(desc + 24, 8)) return nullptr;
  for (auto& e : pool->entries)
    if (e->alg == alg && e->group && memcmp(e->group->desc, desc, 32) == 0) return e.get();
  return nullptr;
}

KEL0PkParam* AddEntry(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc, u8 loaded) {
  auto e = std::make_unique<KEL0PkParam>();
  e->alg = alg;
  KelDhGroup* g = KEL0DH_GroupNew(alg->dh, desc);
  if (g == nullptr) return nullptr;
  e->group.reset(g, KEL0DH_GroupFree);
  e->loaded = loaded;
  u32 score = 0, slot = 0;
  KEL0PkPoolIPriorityDHslot(pool, alg, desc, 0, &score, &slot);
  e->slot = slot;
  pool->entries.push_back(std::move(e));
  return pool->entries.back().get();
}

// Generates and checks the entry's group once; false when it failed.
bool PrepareEntry(KEL0PkParam* e, KelLayer* layer) {
  std::lock_guard<std::mutex> lock(e->prepare);
  if (!e->ok) return false;
  if (e->group->level >= 2) return true;
  if (KEL0DH_Prepare(e->group.get(), layer)) {
    e->prepared = 1;
    return true;
  }
  e->ok = 0;
  e->error = e->group->error;
  KyTestPrintf(0, 1, "\nKEL0PK param fast check %u level=%u ok=%u error=%u:\n",
               e->alg->peerUnits * 256 > 0 ? u32(e->alg->dh->lp) : 0, e->group->level, 0, e->error);
  KELTestPrintHex(e->group->desc, 32);
  return false;
}

}  // namespace

namespace {

// Pool lock held: how many ready keys the entry keeps.
u32 KeyCount(const KEL0PkPool* pool, const KEL0PkParam* e) {
  if (!e->ok || !e->prepared) return 0;
  if (e->assigned) return pool->keysAssigned;
  return e->slot != 0 ? pool->keysSlot : 0;
}

void RefillTask(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  KEL0PkPool* pool = r->layer->pkPool;
  if (r->stop || pool == nullptr) return;
  auto* key = new KEL0PkKey();
  key->group = e->group;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    key->hour = pool->hour;
  }
  if (!KEL0DH_keyGen(key->group.get(), &key->dh, r->layer)) {
    KEL0PkKeyFree(key);
    return;
  }
  key->valid = 1;
  bool more;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (r->stop) {
      more = false;
      KEL0PkKeyFree(key);
    } else {
      e->ready.push_back(key);
      more = e->ready.size() < KeyCount(pool, e);
    }
  }
  if (more) KEL0TaskSubmit(task, r->layer);
}

// Priorities by slot: fast, check, search, search exact, keys; slots 9 and
// above use the last row. Slot 0 parks work nobody needs (58 and above never
// runs until raised).
const u8 kSlotPrios[10][5] = {
    {58, 59, 61, 62, 60}, {6, 17, 63, 56, 36},  {7, 16, 27, 47, 31},  {8, 19, 28, 49, 34},
    {9, 20, 29, 50, 35},  {10, 21, 64, 57, 38}, {12, 23, 43, 52, 39}, {13, 24, 44, 53, 40},
    {14, 25, 45, 54, 41}, {15, 26, 46, 55, 42},
};

// Pool lock held: the row of priorities of the entry (an assigned entry
// without a slot serves requests and works at the priorities of slot 1).
const u8* SlotPrios(const KEL0PkParam* e) {
  const u32 slot = e->slot == 0 && e->assigned ? 1 : e->slot;
  return kSlotPrios[slot > 9 ? 9 : slot];
}

// Pool lock held: keeps the entry's ready keys topped up in the background.
void QueueRefill(KEL0PkPool* pool, KEL0PkParam* e, KelLayer* layer) {
  if (e->ready.size() >= KeyCount(pool, e) || e->refill.stop) return;
  e->refill.entry = e;
  e->refill.layer = layer;
  e->refill.task.function = RefillTask;
  e->prioKeys = SlotPrios(e)[4];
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
    for (auto& e : pool->entries) {
      u32 wanted = KeyCount(pool, e.get());
      std::vector<KEL0PkKey*> kept;
      for (KEL0PkKey* k : e->ready) {
        if (k->valid && wanted > 0) {
          const u32 limit = 12 - 2 * (tested++ % 4);
          if (pool->hour - k->hour < limit) {
            kept.push_back(k);
            --wanted;
            continue;
          }
          KyTestPrintf(0, 1, "Killed an old key...");
        }
        dropped.push_back(k);
      }
      e->ready.swap(kept);
      if (wanted > 0) QueueRefill(pool, e.get(), layer);
    }
  }
  for (KEL0PkKey* k : dropped) KEL0PkKeyFree(k);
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

// Pool lock held: a usable entry contests the assignment of its algorithm;
// it wins against no or a failed current entry and against a lower score of
// the slot scoring (the week groups of the configured seed score highest).
void DecideAssignment(KEL0PkPool* pool, KEL0PkParam* e) {
  if (!e->ok || !e->prepared || e->assigned) return;
  auto score = [&](const KEL0PkParam* x) {
    u32 sc = 0, sl = 0;
    KEL0PkPoolIPriorityDHslot(pool, x->alg, x->group->desc, x->slot, &sc, &sl);
    return sc;
  };
  const u32 own = score(e);
  if (own == 0) return;  // groups of no week and not the default are never assigned
  KEL0PkParam* current = nullptr;
  for (auto& x : pool->entries)
    if (x->alg == e->alg && x->assigned) current = x.get();
  if (current != nullptr && current->ok && score(current) >= own) return;
  if (current != nullptr) current->assigned = 0;  // the cleaner drops its keys
  e->assigned = 1;
  KyTestPrintf(0, 1, "\nKEL Parameter pool, keylen %u assigned pool slot %u count %u:\n",
               e->alg->dh->lp, e->slot, pool->keysAssigned);
  KELTestPrintHex(e->group->desc, 32);
  KyTestPrintf(0, 1, "\n");
}

// Pool lock held: the entry's priorities from its slot; tasks already under
// way are raised, never lowered.
void ApplyPriorities(KEL0PkPool*, KEL0PkParam* e, KelLayer* layer) {
  if (!e->ok) return;
  const u8* row = SlotPrios(e);
  e->prioKeys = row[4];
  // A boost of a task that is not under way changes nothing.
  if (!e->searched && e->search.task.function != nullptr)
    KEL0TaskBoost(&e->search.task, row[2], layer);
  if (e->refill.task.function != nullptr) KEL0TaskBoost(&e->refill.task, e->prioKeys, layer);
}

// Pool lock held: the entry takes the slot its description scores (week and
// default groups; slots of loaded or set descriptions without a score stay
// as given). A holder of that slot gives it up, is parked, and takes the
// slot its own description scores when that is another one.
void DecideSlot(KEL0PkPool* pool, KEL0PkParam* e, bool rotate, KelLayer* layer) {
  // Every step moves a holder to another slot; the bound only guards
  // against a ring of entries that keep displacing each other.
  for (size_t steps = pool->entries.size() + 1; e != nullptr && e->ok && steps > 0; --steps) {
    u32 score = 0, s = 0;
    KEL0PkPoolIPriorityDHslot(pool, e->alg, e->group->desc, e->slot, &score, &s);
    if (score == 0) break;
    if (rotate && s == 0 && pool->slotLimit >= 10) s = 9 + (pool->rotor++ % (pool->slotLimit - 9));
    KEL0PkParam* holder = nullptr;
    if (s != 0)
      for (auto& x : pool->entries)
        if (x.get() != e && x->alg == e->alg && x->slot == s) holder = x.get();
    if (holder != nullptr && holder->ok && memcmp(holder->group->desc, e->group->desc, 24) == 0 &&
        holder->group->level > e->group->level)
      s = 0;  // the better-proven twin keeps the slot
    if (s == 0) {
      e->slot = 0;
      ApplyPriorities(pool, e, layer);
      break;
    }
    KEL0PkParam* next = nullptr;
    if (holder != nullptr) {
      holder->slot = 0;
      ApplyPriorities(pool, holder, layer);
      u32 hs = 0, hslot = 0;
      KEL0PkPoolIPriorityDHslot(pool, holder->alg, holder->group->desc, 0, &hs, &hslot);
      if (holder->ok && !holder->slotGiven && hs != 0 && hslot != 0 && hslot != s) next = holder;
    }
    e->slot = s;
    ApplyPriorities(pool, e, layer);
    e = next;
    rotate = false;
  }
}

void DecideAll(KEL0PkPool* pool, KelLayer* layer) {
  for (auto& e : pool->entries)
    if (e->ok && !e->slotGiven && KEL0PkPoolIValidateAlg(e->alg) != nullptr)
      DecideSlot(pool, e.get(), false, layer);
  for (auto& e : pool->entries)
    if (KEL0PkPoolIValidateAlg(e->alg) != nullptr) DecideAssignment(pool, e.get());
}

// Completes an identity entry's group by the search, on a worker of the task
// system; the entry takes the searched group when the search found it.
void SearchTask(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  KEL0PkPool* pool = r->layer->pkPool;
  KelDhGroup* g;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (r->stop) return;
    g = KEL0DH_GroupNew(e->alg->dh, e->group->desc);
    if (g == nullptr) return;
    memset(g->desc + 24, 0, 8);
    e->searching = g;
  }
  // The completion found is then generated and checked like any description.
  KelDhGroup* ready = nullptr;
  u16 error = 0;
  if (KEL0DH_Search(g, r->layer) == 3) {
    ready = KEL0DH_GroupNew(e->alg->dh, g->desc);
    if (ready != nullptr && !KEL0DH_Prepare(ready, r->layer)) {
      error = ready->error;
      KEL0DH_GroupFree(ready);
      ready = nullptr;
    }
  } else {
    error = g->error;
  }
  std::lock_guard<std::mutex> lock(pool->lock);
  e->searching = nullptr;
  KEL0DH_GroupFree(g);
  if (ready != nullptr && !r->stop) {
    std::lock_guard<std::mutex> prep(e->prepare);
    e->group.reset(ready, KEL0DH_GroupFree);
    e->searched = 1;
    e->prepared = 1;
    if (!e->slotGiven) DecideSlot(pool, e, false, r->layer);
    DecideAssignment(pool, e);
    QueueRefill(pool, e, r->layer);
    SubmitCleaner(pool, r->layer);
    return;
  }
  if (ready != nullptr) KEL0DH_GroupFree(ready);
  if (!r->stop) {
    e->ok = 0;
    e->error = error ? error : KELERR_PK_COMPUTE;
  }
}

// Pool lock held: the entry of alg for this identity (seed and counter).
KEL0PkParam* FindIdentity(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* id) {
  for (auto& e : pool->entries)
    if (e->alg == alg && e->group && e->ok && memcmp(e->group->desc, id, 24) == 0) return e.get();
  return nullptr;
}

// Pool lock held: the live entry of this identity, or a new one whose
// completion is searched in the background.
KEL0PkParam* AddIdentity(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* id, KelLayer* layer) {
  KEL0PkParam* e = FindIdentity(pool, alg, id);
  if (e != nullptr) return e;
  e = AddEntry(pool, alg, id, 0);
  if (e == nullptr) return nullptr;
  e->search.entry = e;
  e->search.layer = layer;
  e->search.task.function = SearchTask;
  e->search.task.priority = 40;
  KEL0TaskSubmit(&e->search.task, layer);
  return e;
}

// Identity of a seed (20 bytes) and a counter: the first 24 bytes of a
// description, the completion zero.
void MakeIdentity(u8* id, const u8* seed, u32 counter) {
  memset(id, 0, 32);
  memcpy(id, seed, 20);
  KelPutU32(id + 20, counter);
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
    // The default group, then the week groups of the configured and of the
    // default seed (this, last and next week).
    if (alg->defParam != nullptr) {
      attempted = true;
      if (FindEntry(pool, alg, alg->defParam) == nullptr) AddEntry(pool, alg, alg->defParam, 1);
    }
    if (alg->idlen != 24) continue;
    const u8* seeds[2] = {pool->seed, KEL0PkPoolDefRightCompact};
    const u32 weeks[3] = {pool->weekThis, u32(pool->weekLast), u32(pool->weekNext)};
    for (const u8* seed : seeds)
      for (u32 week : weeks) {
        u8 id[32];
        MakeIdentity(id, seed, week);
        attempted = true;
        AddIdentity(pool, alg, id, layer);
      }
    DecideAll(pool, layer);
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
  if (!e->searched && e->search.entry != nullptr) KEL0TaskBoost(&e->search.task, prio, layer);
  return e;
}

void KEL0PkParamRelease(KEL0PkParam* entry, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || entry == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (entry->refs > 0) --entry->refs;
}

bool KEL0PkPoolSet(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || KEL0PkPoolIValidateAlg(alg) == nullptr || alg->dh == nullptr) return false;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (!pool->active) return false;
    for (u32 i = 0; i < count; ++i) {
      u8 id[32] = {};
      memcpy(id, descs + 32 * i, 24);
      if (AllZero(id, 24)) continue;
      taken = true;
      KEL0PkParam* e = AddIdentity(pool, alg, id, layer);
      if (e == nullptr) continue;
      e->slot = i + 1;
      e->slotGiven = 1;
      ApplyPriorities(pool, e, layer);
    }
    for (auto& e : pool->entries)
      if (e->alg == alg && e->slot > count) {
        e->slot = 0;
        ApplyPriorities(pool, e.get(), layer);
      }
  }
  KEL0PkPoolWakeCleaner(layer);
  return taken;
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
                 e->slot, e->error, e->ok, 0u, e->loaded);
    const bool complete = e->prepared && (e->loaded || e->searched);
    if (e->ok && complete && e->slot >= 1 && e->slot - 1 < count)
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
  bool added = false;
  for (u32 i = 0; i < count; ++i) {
    const u8* d = descs + 32 * i;
    if (AllZero(d + 24, 8)) continue;  // a load needs complete descriptions
    KEL0PkParam* e;
    {
      std::lock_guard<std::mutex> lock(pool->lock);
      e = FindEntry(pool, alg, d);
      if (e == nullptr) e = AddEntry(pool, alg, d, 1);
      if (e == nullptr) continue;
      e->loaded = 1;
      e->slot = i + 1;
      e->slotGiven = 1;
      ApplyPriorities(pool, e, layer);
    }
    if (PrepareEntry(e, layer)) {
      added = true;
      std::lock_guard<std::mutex> lock(pool->lock);
      DecideAssignment(pool, e);
      SubmitCleaner(pool, layer);
    }
  }
  return added;
}

KEL0PkKey* KEL0PkInternalGetAKey(const KelPkFuncs* alg, const u8* desc, u8, KelLayer* layer) {
  layer = KelLayerOf(layer);
  auto* key = new KEL0PkKey();
  KEL0PkPool* pool = layer->pkPool;
  if (pool == nullptr || alg == nullptr || alg->dh == nullptr) {
    key->error = KELERR_PK_NOPARAM;
    return key;
  }
  KEL0PkParam* entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->lock);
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
  }
  if (entry == nullptr) {
    key->error = KELERR_PK_NOPARAM;
    return key;
  }
  if (!PrepareEntry(entry, layer)) {
    key->error = entry->error ? entry->error : KELERR_PK_BADDESC;
    return key;
  }
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    KEL0PkKey* ready = nullptr;
    if (!entry->ready.empty()) {
      ready = entry->ready.front();
      entry->ready.erase(entry->ready.begin());
    }
    if (entry->ok) QueueRefill(pool, entry, layer);
    if (ready != nullptr) {
      delete key;
      return ready;
    }
  }
  key->group = entry->group;
  if (!KEL0DH_keyGen(key->group.get(), &key->dh, layer)) {
    key->error = key->dh.error;
    return key;
  }
  key->valid = 1;
  return key;
}

void KEL0PkKeyFree(KEL0PkKey* key) {
  if (key == nullptr) return;
  KEL0DH_KeyFree(&key->dh);
  delete key;
}

// ---------------------------------------------------------------------------
// Contexts

bool KEL0PkInit(const KelPkFuncs* alg, KEL0PkCtx* ctx, KelLayer* layer) {
  memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  ctx->h.alg = alg;
  ctx->h.layer = KelLayerOf(layer);
  ctx->h.active = 1;
  if (alg == nullptr || !alg->ctxInit(alg, ctx)) {
    const u16 error = ctx->h.error ? ctx->h.error : KELERR_PK_INTERRUPTED;
    KEL0PkFree(nullptr, ctx);
    ctx->h.abort = 1;
    ctx->h.error = error;
    return false;
  }
  return true;
}

void KEL0PkFree(void*, KEL0PkCtx* ctx) {
  const u16 error = ctx->h.error;
  KEL0PkKeyFree(ctx->h.key);
  memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  ctx->h.abort = 1;
  ctx->h.error = error ? error : KELERR_PK_FREED;
}

bool KEL0PkDataAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n) {
  if (alg == nullptr || n >= alg->dataStages || ctx->h.abort || ctx->h.dataIn) return false;
  ctx->h.dataIn = 1;
  if (ctx->h.active) alg->dataAvail(alg, ctx);
  return true;
}

u16 KEL0PkWaitOwn(KEL0PkCtx* ctx) {
  if (ctx->h.active && ctx->h.ownReady) return 0;
  return ctx->h.error ? ctx->h.error : KELERR_PK_FREED;
}

u16 KEL0PkWaitSecret(KEL0PkCtx* ctx) {
  KEL0PkCtxHead& h = ctx->h;
  if (!h.active || !h.dataIn) return h.error ? h.error : KELERR_PK_FREED;
  if (!h.secretReady) {
    const u16 code = h.alg->secret(h.alg, ctx);
    if (code != 0) {
      if (h.error == 0) h.error = code;
      h.active = 0;
      return h.error;
    }
    h.secretReady = 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Module entries

bool KEL0PkPoolInitNew(KelLayer* layer) {
  auto* pool = new KEL0PkPool();
  memcpy(pool->seed, KEL0PkPoolDefRightCompact, 20);
  ApplyMode(pool, kModes[0]);
  pool->active = 1;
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
      e->refill.stop = e->search.stop = 1;
      if (e->searching != nullptr) e->searching->abort = 1;
    }
  }
  KEL0TaskCancelWait(&pool->cleaner.task, layer);
  for (auto& e : pool->entries) {
    KEL0TaskCancelWait(&e->search.task, layer);
    KEL0TaskCancelWait(&e->refill.task, layer);
  }
  for (auto& e : pool->entries) {
    for (KEL0PkKey* k : e->ready) KEL0PkKeyFree(k);
    e->ready.clear();
  }
  layer->pkPool = nullptr;
  delete pool;
}
