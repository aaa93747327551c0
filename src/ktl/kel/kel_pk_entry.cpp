// Parameter entries of the public-key pool. See kel_pk_entry.hpp.
//
// Every entry has three task records: fastTask (fast generation of the group
// from its description), checkTask (fast primality check, after fastTask)
// and indepTask (the search of a search entry; for the others the wait for
// verification). A placeholder's fastTask and checkTask are gates, so that
// whoever waits for its group waits for the search of its identity.
#include "ktl/kel/kel_pk_entry.hpp"

#include <cstring>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

bool AllZero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Priorities by slot: fast, check, search, search exact, keys; slots 9 and
// above use the last row. Slot 0 parks work nobody needs (58 and above never
// runs until raised).
const u8 kSlotPrios[10][5] = {
    {58, 59, 61, 62, 60}, {6, 17, 63, 56, 36},  {7, 16, 27, 47, 31},  {8, 19, 28, 49, 34},
    {9, 20, 29, 50, 35},  {10, 21, 64, 57, 38}, {12, 23, 43, 52, 39}, {13, 24, 44, 53, 40},
    {14, 25, 45, 54, 41}, {15, 26, 46, 55, 42},
};
// Algorithms other than the 32/24-byte ones: by slot 0, 1 and any other.
const u8 kOtherPrios[3][5] = {{58, 59, 61, 62, 60}, {11, 22, 30, 51, 32}, {15, 26, 46, 55, 42}};

const u8* Row(u32 slot) {
  return kSlotPrios[slot > 9 ? 9 : slot];
}

const u8* Desc(const KEL0PkParam* e) {
  return e->group->desc;
}

bool SameIdentity(const KEL0PkParam* a, const KEL0PkParam* b) {
  return memcmp(Desc(a), Desc(b), a->alg->idlen) == 0;
}

u32 KeyBits(const KEL0PkParam* e) {
  return e->alg->dh != nullptr ? e->alg->dh->lp : 0;
}

KEL0PkPool* PoolOf(const KEL0PkParam* e) {
  return e->layer != nullptr ? e->layer->pkPool : nullptr;
}

void SetTask(KEL0PkRefill& r, KEL0PkParam* e, KEL0TaskFunc f, KEL0Task* waitFor, u8 threshold,
             u8 prio) {
  r.entry = e;
  r.layer = e->layer;
  r.task.function = f;
  r.task.waitFor = waitFor;
  r.task.threshold = threshold;
  r.task.priority = prio;
}

// A gate: no function, waits on itself, stage 1; ends when cancelled.
void SubmitGate(KEL0PkRefill& r, KEL0PkParam* e, u8 prio) {
  SetTask(r, e, nullptr, &r.task, 0, prio);
  r.task.stage = 1;
  KEL0TaskSubmit(&r.task, e->layer);
}

void CancelTasks(KEL0PkParam* e) {
  KEL0TaskCancel(&e->fastTask.task, e->layer);
  KEL0TaskCancel(&e->checkTask.task, e->layer);
  KEL0TaskCancel(&e->indepTask.task, e->layer);
}

// The slot scoring of an entry; a search entry scores 0 but keeps the slot
// of its identity (its search runs at that slot's priorities).
void Score(const KEL0PkPool* pool, const KEL0PkParam* e, u32* score, u32* slot) {
  KEL0PkPoolIPriorityDHslot(pool, e->alg, Desc(e), e->slot, score, slot);
  if (e->typ == KEL0PK_SEARCH) *score = 0;
}

// Computations in the protected call frame.
uintptr_t CallEarly(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_earlyGen_MEX(reinterpret_cast<KelDhGroup*>(g)));
}
uintptr_t CallCheck(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_fastCheck_MEX(reinterpret_cast<KelDhGroup*>(g)));
}
uintptr_t CallStep(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_indepGen_MEX(reinterpret_cast<KelDhGroup*>(g)));
}

// The descriptor's initialisers; the Diffie-Hellman algorithms use the
// pool's own when their descriptor leaves them unset.
bool (*FastInitOf(const KelPkFuncs* alg))(const KelPkFuncs*, KEL0PkParam*) {
  if (alg->fastInit != nullptr) return alg->fastInit;
  return alg->dh != nullptr ? KEL0DH_FastParInit : nullptr;
}
bool (*IndepInitOf(const KelPkFuncs* alg))(const KelPkFuncs*, KEL0PkParam*) {
  if (alg->indepInit != nullptr) return alg->indepInit;
  return alg->dh != nullptr ? KEL0DH_IndepParInit : nullptr;
}

// The group of a usable entry, or null (pool lock taken here).
std::shared_ptr<KelDhGroup> GroupToWorkOn(KEL0PkParam* e) {
  KEL0PkPool* pool = PoolOf(e);
  if (pool == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!pool->active || e->abort || !e->ok) return nullptr;
  return e->group;
}

void RunFast(KEL0Task* task, MathicexFunc step, u8 level) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  std::shared_ptr<KelDhGroup> g = GroupToWorkOn(e);
  if (!g) return;
  const uintptr_t result = MATHICEX_CallSafe(r->layer, step, uintptr_t(g.get()));
  if (result != 2 && (result != 1 || g->error == 0)) g->error = KELERR_PK_COMPUTE;
  KEL0PkInternalFastDone(e->alg, e, result == 2, level);
}

void FastGenTask(KEL0Task* task) {
  RunFast(task, CallEarly, 1);
}

void FastCheckTask(KEL0Task* task) {
  RunFast(task, CallCheck, 2);
}

// The search of a search entry, a number of steps per run; between runs it
// goes back to the queue at its decided priority (or the higher one a
// waiter gave it), so that decisions taken meanwhile apply.
void IndepGenTask(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  std::shared_ptr<KelDhGroup> g = GroupToWorkOn(e);
  if (!g) return;
  KEL0PkPool* pool = PoolOf(e);
  g->progress = 0;
  u32 steps = 0;
  uintptr_t result = 1;
  for (;;) {
    if (e->abort || g->abort) {
      if (g->error == 0) g->error = KELERR_PK_INTERRUPTED;
      result = 1;
      break;
    }
    result = MATHICEX_CallSafe(r->layer, CallStep, uintptr_t(g.get()));
    if (result != 2) break;
    if (++steps >= g->size->steps) {
      std::lock_guard<std::mutex> lock(pool->lock);
      if (e->prioIndep < task->priority) task->priority = e->prioIndep;
      KEL0TaskSubmit(task, r->layer);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(pool->lock);
    if (result != 3) {
      e->ok = 0;
      e->error = result == 1 && g->error != 0 ? g->error : KELERR_PK_COMPUTE;
    }
  }
  KEL0PkInternalIndepDone(e->alg, e);
}

// Pool lock held: the entry's group is made anew from its description and
// generated and checked by its own tasks (a search result is used only
// after that).
bool Regenerate(KEL0PkParam* e, const u8* desc) {
  KelDhGroup* g = KEL0DH_GroupNew(e->alg->dh, desc);
  if (g == nullptr) {
    e->ok = 0;
    e->error = KELERR_PK_NOMEM;
    return false;
  }
  e->group.reset(g, KEL0DH_GroupFree);
  e->prepared = 0;
  e->fastTask.task.priority = e->prioFast;
  e->checkTask.task.priority = e->prioCheck;
  const auto fastInit = FastInitOf(e->alg);
  if (fastInit == nullptr || !fastInit(e->alg, e)) {
    e->ok = 0;
    e->error = KELERR_PK_INTERRUPTED;
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers, cheats, lookups

std::unique_ptr<KEL0PkParam> KEL0PkPoolINewBuffer(const KelPkFuncs* alg, const u8* desc, u32 n,
                                                  u8 loaded) {
  if (alg == nullptr || alg->dh == nullptr || alg->len > 32) return nullptr;
  u8 d[32] = {};
  memcpy(d, desc, n < 32 ? n : 32);
  KelDhGroup* g = KEL0DH_GroupNew(alg->dh, d);
  if (g == nullptr) return nullptr;
  auto e = std::make_unique<KEL0PkParam>();
  e->alg = alg;
  e->group.reset(g, KEL0DH_GroupFree);
  e->loaded = loaded;
  return e;
}

u8 KEL0PkPoolICheckCheats(const KEL0PkPool* pool, const KelPkFuncs* alg, u8* desc, u8 compare) {
  const u32 L = alg->len, I = alg->idlen;
  if (!pool->cheats || alg->cheats == nullptr || I <= 4 || I == L) return 0;
  const u32 c = KelGetU32(desc + I - 4);
  const u8* t = alg->cheats;
  for (;;) {
    const u32 n = KelGetU32(t);
    if (n == 0) return 0;
    const u32 c0 = KelGetU32(t + 4);
    const u8* seed = t + 8;
    const u8* completions = seed + (I - 4);
    if (memcmp(seed, desc, I - 4) == 0 && c >= c0 && (c - c0) % 7 == 0 && (c - c0) / 7 < n) {
      const u8* mine = completions + size_t((c - c0) / 7) * (L - I);
      if (compare) return memcmp(desc + I, mine, L - I) == 0 ? 1 : 2;
      memcpy(desc + I, mine, L - I);
      return 1;
    }
    t = completions + size_t(n) * (L - I);
  }
}

bool KEL0PkPoolIsInputOnly(const KelPkFuncs* alg, const u8* desc) {
  return alg->len > alg->idlen && AllZero(desc + alg->idlen, alg->len - alg->idlen);
}

KEL0PkParam* KEL0PkPoolIFindBest(KEL0PkPool* pool, const KelPkFuncs* alg) {
  for (auto& e : pool->entries)
    if (e->alg == alg && e->typ != KEL0PK_SEARCH && !e->abort && e->assigned && e->ok)
      return e.get();
  return nullptr;
}

KEL0PkParam* KEL0PkPoolIFindExact(KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc) {
  if (KEL0PkPoolIsInputOnly(alg, desc)) return nullptr;
  for (auto& e : pool->entries)
    if (e->alg == alg && e->typ == KEL0PK_PARAMS && !e->abort &&
        memcmp(Desc(e.get()), desc, alg->len) == 0)
      return e.get();
  return nullptr;
}

void KEL0PkPoolISignalGate(KEL0PkPool* pool, KelLayer* layer) {
  if (pool->active && !pool->cleaner.stop && pool->cleaner.task.function != nullptr)
    KEL0TaskSubmit(&pool->cleaner.task, layer);
}

u32 KEL0PkPoolIKeyCount(const KEL0PkPool*, const KEL0PkParam* e) {
  if (!e->ok || e->abort || !e->prepared || (e->slot == 0 && !e->assigned)) return 0;
  return e->keyCount;
}

// ---------------------------------------------------------------------------
// Decisions

void KEL0PkPoolIPrioritySet(KEL0PkPool* pool, const KelPkFuncs*, KEL0PkParam* e, u8 pFast,
                            u8 pCheck, u8 pIndep, u8 pIndepExact, u8 pKeys, KelLayer* layer) {
  if (e->abort || !e->ok) return;
  if (e->typ == KEL0PK_SEARCH) {
    e->keyCount = 0;
    e->prioFast = e->prioCheck = 64;
    e->prioIndep = e->matchlevel == 0 ? pIndep : pool->noSearchExact ? 58 : pIndepExact;
  } else {
    if (e->assigned) {
      e->keyCount = pool->keysAssigned;
      KyTestPrintf(0, 1, "\nKEL Parameter pool, keylen %u assigned pool slot %u count %u:\n",
                   KeyBits(e), e->slot, e->keyCount);
      KELTestPrintHex(Desc(e), 32);
      KyTestPrintf(0, 1, "\n");
    } else {
      e->keyCount = e->slot != 0 ? pool->keysSlot : 0;
    }
    e->prioFast = pFast;
    e->prioCheck = pCheck;
    e->prioIndep = 64;
  }
  e->prioKeys = pKeys;
  // Raises only: work under way becomes more urgent, never less. A search
  // entry's fastTask waits on its indepTask, which inherits the raise.
  KEL0TaskBoost(&e->fastTask.task, e->prioFast, layer);
  KEL0TaskBoost(&e->checkTask.task, e->prioCheck, layer);
  KEL0TaskBoost(&e->fastTask.task, e->prioIndep, layer);
  if (!e->ready.empty()) KEL0TaskBoost(&e->ready.front()->task, e->prioKeys, layer);
  KEL0TaskBoost(&e->refill.task, e->prioKeys, layer);
  // An assigned placeholder serves key requests, whose keys wait on its
  // gates for the search: the search must not stay parked.
  if (e->typ == KEL0PK_PLACEHOLDER && e->assigned && e->indep != nullptr)
    KEL0TaskBoost(&e->indep->indepTask.task, e->prioFast, layer);
  KEL0PkPoolISignalGate(pool, layer);
}

namespace {

void ApplyRow(KEL0PkPool* pool, KEL0PkParam* e, const u8* row, KelLayer* layer) {
  KEL0PkPoolIPrioritySet(pool, e->alg, e, row[0], row[1], row[2], row[3], row[4], layer);
}

}  // namespace

void KEL0PkPoolIPriorityDecide(KEL0PkPool* pool, const KelPkFuncs*, KEL0PkParam* e, u8 rotate,
                               KelLayer* layer) {
  // Every round moves a displaced holder to another slot; the bound only
  // guards against a ring of entries that keep displacing each other.
  for (size_t rounds = pool->entries.size() + 2; e != nullptr && rounds > 0; --rounds, rotate = 0) {
    if (e->abort || !e->ok) return;
    const KelPkFuncs* alg = e->alg;
    if (alg->len != 32 || alg->idlen != 24) {
      ApplyRow(pool, e, kOtherPrios[e->slot > 1 ? 2 : e->slot], layer);
      return;
    }
    u32 score = 0, s = 0;
    Score(pool, e, &score, &s);
    // A slot given by a load or a set stays; the search of such an identity
    // runs at background priority.
    const bool given = e->slotGiven && e->slot != 0;
    if (given) s = e->slot;
    if (e->typ == KEL0PK_SEARCH && s == 0)
      for (auto& x : pool->entries)
        if (x.get() != e && x->alg == alg && x->typ == KEL0PK_PLACEHOLDER && x->slotGiven &&
            !x->abort && SameIdentity(x.get(), e))
          s = 9;
    if (rotate && s == 0 && pool->slotLimit >= 10) s = 9 + (pool->rotor++ % (pool->slotLimit - 9));
    KEL0PkParam *holder = nullptr, *one = nullptr, *current = nullptr;
    for (auto& x : pool->entries) {
      KEL0PkParam* o = x.get();
      if (o == e || o->alg != alg || o->typ == KEL0PK_SEARCH || o->abort) continue;
      if (s != 0 && o->slot == s) holder = o;
      if (o->slot == 1) one = o;
      if (o->assigned) current = o;
    }
    // Nor does a scored entry take such a slot from its holder.
    if (holder != nullptr && holder->slotGiven && !given) {
      s = 0;
      holder = nullptr;
    }
    if (holder != nullptr && SameIdentity(holder, e) && holder->ok && !holder->abort &&
        holder->level > e->level)
      s = 0;  // the better-proven twin keeps the slot
    // The contest for the assignment.
    if (current != nullptr && score != 0 && current->ok && !current->abort) {
      u32 cscore = 0, cslot = 0;
      Score(pool, current, &cscore, &cslot);
      if (current->level > e->level ||
          (current->typ == KEL0PK_PARAMS && e->typ == KEL0PK_PLACEHOLDER) ||
          (e->level <= 1 && !e->loaded && current->loaded) || cscore > score)
        score = 0;
    }
    if (score != 0) {
      if (s == 0) {
        s = 1;
        holder = one;
      }
      if (current != nullptr) {
        current->assigned = 0;
        KEL0PkPoolIPrioritySet(pool, alg, current, current->prioFast, current->prioCheck,
                               current->prioIndep, current->prioIndep, current->prioKeys, layer);
      }
      e->assigned = 1;
    }
    const u8* row = Row(s);
    if (e->typ == KEL0PK_SEARCH || s == 0) {
      e->slot = 0;
      e->slotGiven = 0;
      ApplyRow(pool, e, row, layer);
      return;
    }
    KEL0PkParam* next = nullptr;
    if (holder != nullptr && holder != e) {
      holder->slot = 0;
      holder->slotGiven = 0;
      ApplyRow(pool, holder, kSlotPrios[0], layer);
      u32 hscore = 0, hslot = 0;
      if (holder->ok && !holder->abort) {
        Score(pool, holder, &hscore, &hslot);
        if (hslot != 0 && hslot != s) next = holder;
      }
    }
    e->slot = s;
    ApplyRow(pool, e, row, layer);
    e = next;
  }
}

void KEL0PkPoolIPriorityDecideAll(KEL0PkPool* pool, KelLayer* layer) {
  // Decisions may displace holders but never add or remove entries.
  for (size_t i = 0; i < pool->entries.size(); ++i) {
    KEL0PkParam* e = pool->entries[i].get();
    if (e->ok && !e->abort && KEL0PkPoolIValidateAlg(e->alg) != nullptr)
      KEL0PkPoolIPriorityDecide(pool, e->alg, e, 0, layer);
  }
}

void KEL0PkPoolICancel(KEL0PkPool* pool, KEL0PkParam* e, KelLayer* layer) {
  if (e->slot != 0) {
    e->slot = 0;
    e->slotGiven = 0;
    e->keyCount = 0;
  }
  if (e->assigned) {
    e->assigned = 0;
    e->keyCount = 0;
    KEL0PkPoolIPriorityDecideAll(pool, layer);  // another entry takes the assignment
  }
  for (KEL0PkKey* k : e->ready) {
    k->aborted = 1;
    if (k->error == 0) k->error = e->error;
  }
  for (KEL0PkKey* k : e->ready) {
    KEL0TaskCancel(&k->task, layer);
    k->done = 0;
  }
  KEL0PkPoolISignalGate(pool, layer);
}

// ---------------------------------------------------------------------------
// Adding a description

KEL0PkParam* KEL0PkPoolIAdd(KEL0PkPool* pool, const KelPkFuncs* alg,
                            std::unique_ptr<KEL0PkParam>& entryBuf,
                            std::unique_ptr<KEL0PkParam>& searchBuf, u8 m, KelLayer* layer) {
  if (!entryBuf || alg == nullptr || alg->dh == nullptr) return nullptr;
  const u32 L = alg->len, I = alg->idlen;
  u8* desc = entryBuf->group->desc;
  const u8 bufLoaded = entryBuf->loaded;
  KEL0PkParam* result = nullptr;
  KEL0PkParam* search = nullptr;
  KEL0PkParam* taken = nullptr;  // the entry made from entryBuf
  auto finish = [&](KEL0PkParam* r) {
    if (entryBuf) memset(entryBuf->group->desc, 0x5A, sizeof entryBuf->group->desc);
    if (searchBuf) memset(searchBuf->group->desc, 0x5A, sizeof searchBuf->group->desc);
    return r;
  };
  auto refuse = [&] {
    KEL0PkPoolISignalGate(pool, layer);
    return finish(nullptr);
  };
  if (I >= L) {
    KyTestPrintf(0, 1, "\nForcing matchlevel = 1\n");
    m = 1;
  } else if (m == 1 && AllZero(desc + I, L - I)) {
    return refuse();  // an exact request must carry a completion
  }
  KEL0PkParam *candidate = nullptr, *verified = nullptr;
  for (auto& x : pool->entries) {
    KEL0PkParam* o = x.get();
    if (o->alg != alg || o->abort || memcmp(Desc(o), desc, I) != 0) continue;
    if (o->typ == KEL0PK_PLACEHOLDER) {
      candidate = o;
    } else if (o->typ == KEL0PK_PARAMS) {
      if (verified == nullptr && o->ok && o->level == 3) verified = o;
      if (candidate == nullptr &&
          ((m == 1 && (L == 0 || memcmp(Desc(o), desc, L) == 0)) || (m == 0 && o->ok)))
        candidate = o;
    } else if (search == nullptr) {
      search = o;
    }
  }
  const u8 cheat = KEL0PkPoolICheckCheats(pool, alg, desc, m);
  bool decided = false;
  if (candidate != nullptr && !candidate->ok) {
    result = candidate;
    decided = true;  // nothing more to do for a failed entry
  } else if (L != 0 && verified != nullptr && m == 0) {
    result = verified;
  } else if ((verified != nullptr && memcmp(Desc(verified), desc, L) != 0) || cheat == 2) {
    // The description contradicts the proven one: a failed entry tells the
    // requester so.
    KEL0PkParam* f = entryBuf.get();
    f->alg = alg;
    f->layer = layer;
    f->ok = 0;
    f->error = KELERR_PK_CONTRADICT;
    f->level = 3;
    pool->entries.push_back(std::move(entryBuf));
    return finish(f);
  } else {
    if (cheat == 1 && m == 0) m = 1;  // the cheat table supplied the completion
    if (candidate != nullptr) {
      if (L == 0 || m == 0 || candidate->typ != KEL0PK_PLACEHOLDER) {
        result = candidate;
        decided = true;
      } else {
        memcpy(candidate->group->desc, desc, L);  // the placeholder gets its completion
        result = candidate;
      }
    } else {
      // A new entry, with a search of its identity when one is wanted.
      const bool noSearch =
          IndepInitOf(alg) == nullptr || !searchBuf ||
          (m == 1 && (pool->noSearchExact || (bufLoaded && pool->noSearchLoaded) ||
                      (cheat == 1 && pool->trustCheats)));
      std::unique_ptr<KEL0PkParam> newSearch;
      if (!noSearch && search == nullptr) {
        KEL0PkParam* s = searchBuf.get();
        memset(s->group->desc, 0, sizeof s->group->desc);
        memcpy(s->group->desc, desc, I);
        s->alg = alg;
        s->layer = layer;
        s->matchlevel = m;
        s->loaded = 0;
        s->typ = KEL0PK_SEARCH;
        KEL0PkPoolIPriorityDecide(pool, alg, s, 0, layer);
        s->fastTask.task.priority = s->prioFast;
        s->checkTask.task.priority = s->prioCheck;
        s->indepTask.task.priority = s->prioIndep;
        if (!IndepInitOf(alg)(alg, s)) {
          s->abort = 1;
          KEL0TaskCancel(&s->indepTask.task, layer);
          pool->entries.push_back(std::move(searchBuf));
          return refuse();
        }
        SetTask(s->fastTask, s, KEL0TaskDummyFunc, &s->indepTask.task, 255, s->prioFast);
        SetTask(s->checkTask, s, KEL0TaskDummyFunc, &s->indepTask.task, 255, s->prioCheck);
        KEL0TaskSubmit(&s->fastTask.task, layer);
        KEL0TaskSubmit(&s->checkTask.task, layer);
        newSearch = std::move(searchBuf);
        search = s;
      }
      KEL0PkParam* e = entryBuf.get();
      if (m == 0) memset(desc + I, 0, sizeof e->group->desc - I);
      e->alg = alg;
      e->layer = layer;
      if (m == 0) e->loaded = 0;
      e->typ = KEL0PK_PLACEHOLDER;
      SubmitGate(e->fastTask, e, 64);
      SubmitGate(e->checkTask, e, 64);
      e->indep = search;
      if (search != nullptr)
        SetTask(e->indepTask, e, KEL0PkIndepGenForFastGen, &search->indepTask.task, 255, 64);
      else
        SetTask(e->indepTask, e, KEL0PkIndepGenWhenNoIndepGen, &e->checkTask.task, 255, 64);
      KEL0TaskSubmit(&e->indepTask.task, layer);
      // The entry goes before its search, so that lookups of an identity
      // meet the entry that serves it first.
      pool->entries.push_back(std::move(entryBuf));
      if (newSearch) pool->entries.push_back(std::move(newSearch));
      result = taken = e;
    }
    if (!decided) {
      if (result->typ != KEL0PK_PLACEHOLDER || m == 0 || !result->ok) {
        KEL0PkPoolIPriorityDecide(pool, alg, result, 0, layer);
      } else {
        // Start it: the complete description is generated and checked.
        result->typ = KEL0PK_PARAMS;
        if (search == nullptr) search = result->indep;
        if (bufLoaded && result != taken) result->loaded = 1;
        KEL0PkPoolIPriorityDecide(pool, alg, result, bufLoaded, layer);
        if (search != nullptr) {
          search->matchlevel = 1;
          KEL0PkPoolIPriorityDecide(pool, alg, search, 0, layer);
        }
        result->fastTask.task.priority = result->prioFast;
        result->checkTask.task.priority = result->prioCheck;
        const auto fastInit = FastInitOf(alg);
        if (fastInit == nullptr || !fastInit(alg, result)) {
          result->abort = 1;
          CancelTasks(result);
          return refuse();
        }
      }
      decided = true;
    }
  }
  if (!decided) KEL0PkPoolIPriorityDecide(pool, alg, result, 0, layer);
  if (bufLoaded && m == 1 && result != taken && !result->loaded) {
    result->loaded = 1;
    KEL0PkPoolIPriorityDecide(pool, alg, result, 1, layer);
  }
  return finish(result);
}

// ---------------------------------------------------------------------------
// Reports of the entry tasks

void KEL0PkInternalFastDone(const KelPkFuncs*, KEL0PkParam* e, u8 ok, u8 level) {
  KEL0PkPool* pool = PoolOf(e);
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!pool->active) return;
  KelLayer* layer = e->layer;
  if (!e->abort && e->ok) {
    e->ok = ok;
    if (e->level < level) e->level = level;
    if (ok) {
      if (level >= 2) e->prepared = 1;  // keys may now be made on it
      KEL0PkPoolIPriorityDecide(pool, e->alg, e, 0, layer);
      KEL0PkPoolISignalGate(pool, layer);
      return;
    }
  }
  e->ok = 0;
  if (e->error == 0) e->error = e->group->error != 0 ? e->group->error : KELERR_PK_COMPUTE;
  KyTestPrintf(0, 1, "\nKEL0PK param fast check %u level=%u ok=%u error=%u:\n", KeyBits(e), level,
               0u, e->error);
  KELTestPrintHex(Desc(e), e->alg->len);
  KEL0PkPoolICancel(pool, e, layer);
  if (e->indep != nullptr) {
    e->indep->matchlevel = 0;
    KEL0PkPoolIPriorityDecide(pool, e->alg, e->indep, 0, layer);
  }
}

void KEL0PkInternalIndepDone(const KelPkFuncs* alg, KEL0PkParam* s) {
  KEL0PkPool* pool = PoolOf(s);
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!pool->active) return;
  KelLayer* layer = s->layer;
  const bool failed = s->abort || !s->ok;
  if (failed) {
    KyTestPrintf(0, 1, "\nKEL0PK param indep search %u ok=%u error=%u:\n", KeyBits(s), 0u,
                 s->error);
    KELTestPrintHex(Desc(s), alg->len);
  } else {
    KyTestPrintf(0, 1, "\nKEL0PK param indep search %u ok. ", KeyBits(s));
  }
  s->level = 3;
  KEL0PkParam* keeper = nullptr;
  for (size_t i = 0; i < pool->entries.size(); ++i) {
    KEL0PkParam* o = pool->entries[i].get();
    if (o == s || o->alg != alg || o->abort || !SameIdentity(o, s)) continue;
    if (o->typ == KEL0PK_PARAMS) {
      if (failed || memcmp(Desc(o), Desc(s), alg->len) != 0) {
        o->ok = 0;
        o->error = failed ? s->error : KELERR_PK_CONTRADICT;
        o->level = 3;
        KEL0PkPoolICancel(pool, o, layer);
      } else {
        o->level = 3;
        o->searched = 1;
        keeper = o;
      }
    } else if (o->typ == KEL0PK_PLACEHOLDER) {
      // The completion found is generated and checked by the entry's own
      // tasks before any key is made on it: its gates turn into these tasks
      // in place, so whoever waits on them (keys, requesters) waits on for
      // the check. On failure the gates end and release the waiters.
      o->typ = KEL0PK_PARAMS;
      o->level = 3;
      o->error = s->error;
      o->ok = !failed;
      o->searched = !failed;
      if (o->ok) Regenerate(o, Desc(s));
      if (!o->ok) {
        if (o->error == 0) o->error = KELERR_PK_COMPUTE;
        KEL0TaskCancel(&o->fastTask.task, layer);
        KEL0TaskCancel(&o->checkTask.task, layer);
        KEL0PkPoolICancel(pool, o, layer);
      }
      keeper = o;
    }
  }
  if (!failed && keeper == nullptr) {
    // Nobody waits for this identity any more: the search entry itself
    // becomes the parameter entry (its dummy tasks end first).
    KEL0TaskCancel(&s->fastTask.task, layer);
    KEL0TaskCancel(&s->checkTask.task, layer);
    s->typ = KEL0PK_PARAMS;
    s->searched = 1;
    s->matchlevel = 0;
    u8 d[32];
    memcpy(d, Desc(s), sizeof d);
    if (Regenerate(s, d)) keeper = s;
  }
  if (failed) {
    KEL0PkPoolICancel(pool, s, layer);
  } else if (keeper != nullptr && keeper->ok) {
    KEL0PkPoolIPriorityDecide(pool, alg, keeper, 1, layer);
  }
  KEL0PkPoolISignalGate(pool, layer);
}

void KEL0PkIndepGenForFastGen(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  KEL0PkPool* pool = PoolOf(e);
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (e->abort || !e->ok) return;
  // Ends only after the entry's own check as well.
  SetTask(e->indepTask, e, KEL0TaskDummyFunc, &e->checkTask.task, 255, task->priority);
  KEL0TaskSubmit(task, r->layer);
}

void KEL0PkIndepGenWhenNoIndepGen(KEL0Task* task) {
  auto* r = reinterpret_cast<KEL0PkRefill*>(task);
  KEL0PkParam* e = r->entry;
  KEL0PkPool* pool = PoolOf(e);
  if (pool == nullptr) return;
  std::lock_guard<std::mutex> lock(pool->lock);
  if (!e->abort && e->ok && e->prepared) e->level = 3;
}

bool KEL0PkPoolIWaitUsable(KEL0PkPool* pool, KEL0PkParam* e, u8 prio, KelLayer* layer) {
  // The waiter holds a reference, so that the cleaner keeps the entry.
  struct Hold {
    KEL0PkPool* pool;
    KEL0PkParam* e;
    Hold(KEL0PkPool* p, KEL0PkParam* x) : pool(p), e(x) {
      std::lock_guard<std::mutex> lock(pool->lock);
      ++e->refs;
    }
    ~Hold() {
      std::lock_guard<std::mutex> lock(pool->lock);
      if (e->refs > 0 && --e->refs == 0) KEL0PkPoolISignalGate(pool, e->layer);
    }
  } hold(pool, e);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(pool->lock);
      if (!pool->active || e->abort || !e->ok) return false;
      if (e->prepared) return true;
      // Nothing under way that could still make it usable.
      if (e->checkTask.task.state == KEL0TASK_IDLE || layer->tasks.stop) return false;
      // A placeholder's gates pass no priority on: the requester's priority
      // goes to the search it waits for (which may be parked otherwise).
      if (e->typ == KEL0PK_PLACEHOLDER && e->indep != nullptr)
        KEL0TaskBoost(&e->indep->indepTask.task, prio, layer);
    }
    KEL0TaskWait(&e->checkTask.task, 255, prio, layer);
  }
}

// ---------------------------------------------------------------------------
// Diffie-Hellman descriptor functions

bool KEL0DH_FastParInit(const KelPkFuncs*, KEL0PkParam* e) {
  if (e == nullptr || !e->group || e->layer == nullptr) return false;
  // The records may be a placeholder's gates: they turn into the tasks in
  // place and keep whoever waits on them.
  SetTask(e->fastTask, e, FastGenTask, nullptr, 0, e->fastTask.task.priority);
  SetTask(e->checkTask, e, FastCheckTask, &e->fastTask.task, 255, e->checkTask.task.priority);
  KEL0TaskSubmit(&e->fastTask.task, e->layer);
  KEL0TaskSubmit(&e->checkTask.task, e->layer);
  return true;
}

bool KEL0DH_IndepParInit(const KelPkFuncs*, KEL0PkParam* e) {
  if (e == nullptr || !e->group || e->layer == nullptr) return false;
  SetTask(e->indepTask, e, IndepGenTask, nullptr, 0, e->indepTask.task.priority);
  KEL0TaskSubmit(&e->indepTask.task, e->layer);
  return true;
}
