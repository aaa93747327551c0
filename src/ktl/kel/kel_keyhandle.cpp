// The key handle table: allocation, links, kills, freeing, getters and the
// hand-over of raw contexts to streams.
#include "ktl/kel/kel_keyhandle.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_transport.hpp"

namespace {

u32 SystemClock() {
  return u32(time(nullptr));
}

void Wipe(void* p, size_t n) {
  memset(p, 0x5A, n);
}

void RawFinishEnc(KelRawPair* raw) {
  if (raw->enc.h.initialised) KEL1RawEncryptDone(&raw->enc);
}
void RawFinishDec(KelRawPair* raw) {
  if (raw->dec.h.initialised) KEL1RawDecryptDone(&raw->dec);
}

void FreePair(KelRawPair* raw) {
  RawFinishEnc(raw);
  RawFinishDec(raw);
  Wipe(raw, sizeof(*raw));
  free(raw);
}

void UnlinkSibling(KEL2CEntry** list, KEL2CEntry* e) {
  for (KEL2CEntry** p = list; *p != nullptr; p = &(*p)->sibling) {
    if (*p == e) {
      *p = e->sibling;
      e->sibling = nullptr;
      return;
    }
  }
}

bool IsKey(const KEL2CEntry* e) {
  return e != nullptr && e->handle >= 256;
}

}  // namespace

KEL2CMain* KEL2CTable(KelLayer* layer) {
  return KelLayerOf(layer)->keys;
}

u32 KEL2CNow(KEL2CMain* t) {
  u32 now = t->clock ? t->clock() : SystemClock();
  return now == 0 ? 1 : now;
}

bool KEL2CHandleTableInit(KEL2CMain* t, i32 count, u32 expiry, KelLayer* layer) {
  if (count <= 0) count = 160;
  if (count < 3) count = 2;
  if (count > 65536) count = 65536;
  u32 d = 0x8000;
  while (d >= u32(count)) d >>= 1;
  t->mask = 2 * d - 1;
  t->expiry = expiry == 0 ? 180 : expiry;
  t->entries = static_cast<KEL2CEntry*>(calloc(size_t(count), sizeof(KEL2CEntry)));
  t->rand = static_cast<KelQ3State*>(calloc(1, sizeof(KelQ3State)));
  if (t->entries == nullptr || t->rand == nullptr) {
    free(t->entries);
    free(t->rand);
    t->entries = nullptr;
    t->rand = nullptr;
    return false;
  }
  t->rand->layer = KelLayerOf(layer);
  t->count = u32(count);
  t->halfOpenPerPeer = KEL2C_HALF_OPEN_PER_PEER;
  t->halfOpenExpiry = KEL2C_HALF_OPEN_EXPIRY;
  t->open = 1;
  return true;
}

void KEL2CHandleTableDone(KEL2CMain* t) {
  std::unique_lock<std::mutex> lock(t->lock);
  t->open = 0;
  int rounds = 0;
  while (t->entries != nullptr) {
    bool any = KEL2ChandleKillAll(t);
    if (!any) break;
    if (++rounds >= 15) {
      KyTestPrintf(0, 1, "\nKEL2C cleanup waiting for busy session(s)...");
      lock.unlock();
      kyuSleep(10);
      lock.lock();
      rounds = 0;
    }
  }
  if (t->randReady) KEL0RandQ3Done(t->rand);
  free(t->rand);
  free(t->entries);
  t->rand = nullptr;
  t->entries = nullptr;
  t->count = 0;
  t->mask = 0;
}

u32 KEL2CGetHandleRand(KEL2CMain* t) {
  u8 b[4];
  if (!t->randReady && t->rand != nullptr) {
    KelLayer* layer = t->rand->layer;
    memset(t->rand, 0, sizeof(*t->rand));
    if (KEL0RandQ3Init(t->rand, layer)) t->randReady = 1;
    t->rand->layer = layer;
  }
  if (t->randReady && KEL0RandQ3(t->rand, b, 4)) return KelGetU32(b);
  u32 v = u32(rand() % 256) | u32(rand() % 255 + 1) << 8 | u32(rand() % 256) << 16 |
          u32(rand() & 0xFF) << 24;
  return v;
}

KEL2CEntry* KEL2ChandleToPtr(KEL2CMain* t, KelKeyHandle handle) {
  if (t == nullptr || t->entries == nullptr || handle < 256) return nullptr;
  const u32 slot = handle & t->mask;
  if (slot >= t->count || t->entries[slot].handle != handle) return nullptr;
  return &t->entries[slot];
}

KelKeyHandle KEL2CHandleFromU16Locked(KEL2CMain* t, u16 low) {
  if (t == nullptr || t->entries == nullptr) return 0;
  const u32 slot = low & t->mask;
  if (slot >= t->count) return 0;
  const KelKeyHandle h = t->entries[slot].handle;
  return (h >= 256 && (h & 0xFFFF) == low) ? h : 0;
}

KEL2CEntry* KEL2ChandleHeadFind(KEL2CEntry* e) {
  while (e->pred != nullptr && e->pred->succ == e) e = e->pred;
  return e;
}

KEL2CEntry* KEL2ChandleTPfind(KEL2CEntry* e) {
  while (e->succ != nullptr) e = e->succ;
  return e;
}

void KEL2ChandleTPupdate(KEL2CMain* t, KEL2CEntry* e) {
  if (!IsKey(e)) return;
  const bool idle = e->succ == nullptr && !e->sendInUse && !e->recvInUse &&
                    e->candidates == nullptr && e->familyChains == nullptr && e->busyCount == 0;
  e->idleSince = idle ? KEL2CNow(t) : 0;
}

namespace {

u16 FindFree(KEL2CMain* t, u32* slotOut) {
  if (!t->open) return KELERR_NOT_OPEN;
  if (t->count == 0) return KELERR_TABLE_FULL;
  for (u32 i = 0; i < t->count; ++i)
    if (t->entries[i].handle == 0) {
      *slotOut = i;
      return 0;
    }
  const u32 now = KEL2CNow(t);
  KEL2CEntry* oldest = nullptr;
  u32 age = 0;
  for (u32 i = 0; i < t->count; ++i) {
    KEL2CEntry* e = &t->entries[i];
    if (!IsKey(e) || e->idleSince == 0) continue;
    u32 a = now - e->idleSince;
    // half-made entries of the called side expire sooner
    if (!e->caller && e->state != 5 && !e->busy && now - e->created > t->halfOpenExpiry)
      a = t->expiry + 1 + (now - e->created);
    if (oldest == nullptr || a > age) {
      oldest = e;
      age = a;
    }
  }
  if (oldest != nullptr && age > t->expiry) {
    KEL2ChandleKillChain(t, oldest, KELKILL_FULL);
    for (u32 i = 0; i < t->count; ++i)
      if (t->entries[i].handle == 0) {
        *slotOut = i;
        return 0;
      }
  }
  return KELERR_TABLE_FULL;
}

}  // namespace

u16 KEL2ChandleAllocate(KEL2CMain* t, KEL2CEntry** out, bool newFamily,
                        std::unique_lock<std::mutex>&) {
  u32 slot = 0;
  const u16 code = FindFree(t, &slot);
  if (code != 0) return code;
  KEL2CEntry* e = &t->entries[slot];
  memset(static_cast<void*>(e), 0, sizeof(*e));
  e->handle = 1;
  KelKeyHandle h;
  do {
    h = slot + (KEL2CGetHandleRand(t) & ~t->mask);
  } while (h < 256);
  KyTestPrintf(0, 1, "\nAlloc KEL2C handle: %08lX ", (unsigned long)h);
  e->msg = static_cast<KEL2CMsgArea*>(calloc(1, sizeof(KEL2CMsgArea)));
  e->raw = static_cast<KelRawPair*>(calloc(1, sizeof(KelRawPair)));
  if (newFamily) e->work = static_cast<KEL2CWork*>(calloc(1, sizeof(KEL2CWork)));
  if (e->msg == nullptr || e->raw == nullptr || (newFamily && e->work == nullptr)) {
    free(e->msg);
    free(e->raw);
    free(e->work);
    memset(static_cast<void*>(e), 0, sizeof(*e));
    return KELERR_MEM;
  }
  e->handle = h;
  e->busy = 1;
  e->busyCount = 1;
  e->created = KEL2CNow(t);
  if (newFamily) e->head = e;
  *out = e;
  return 0;
}

bool KEL2ChandleBusyMark(KEL2CMain* t, KEL2CEntry* e) {
  if (!IsKey(e)) return false;
  KEL2CEntry* tail = KEL2ChandleTPfind(e);
  if (!IsKey(tail)) return false;
  if (e->busy) return true;
  e->busy = 1;
  tail->busyCount++;
  KEL2ChandleTPupdate(t, tail);
  return true;
}

void KEL2ChandleBusyUnMark(KEL2CMain* t, KEL2CEntry* e) {
  if (!IsKey(e)) return;
  const u16 flags = e->pendingKill;
  e->pendingKill = 0;
  if (e->busy) {
    e->busy = 0;
    KEL2CEntry* tail = KEL2ChandleTPfind(e);
    if (tail->busyCount > 0) tail->busyCount--;
    KEL2ChandleTPupdate(t, tail);
  }
  if (flags != 0) {
    KEL2ChandleKillOne(t, e, flags);
  } else {
    KEL2ChandleTPupdate(t, e);
    KEL2ChandleFreeIfFree(t, e);
  }
}

void KEL2ChandleKillOneInt(KEL2CMain*, KEL2CEntry* e, u16 flags) {
  if (!IsKey(e)) return;
  if (e->busy) {
    e->pendingKill |= flags;
    KyTestPrintf(0, 1, "\nKill KEL2C later:   %08lX %04X", (unsigned long)e->handle, flags);
    return;
  }
  KyTestPrintf(0, 1, "\nKill KEL2C handle:  %08lX %04X", (unsigned long)e->handle, flags);
  if (e->raw != nullptr) {
    if ((flags & 0x0300) && e->raw->enc.h.initialised) {
      if ((flags & KELKILL_ENC_FINISH) && !e->sendAttached)
        RawFinishEnc(e->raw);
      else
        e->raw->enc.h.control = KELCW_RETIRE;
    }
    if ((flags & 0x0C00) && e->raw->dec.h.initialised) {
      if ((flags & KELKILL_DEC_FINISH) && !e->recvAttached)
        RawFinishDec(e->raw);
      else
        e->raw->dec.h.control = KELCW_RETIRE;
    }
  }
  if (flags & KELKILL_KEY) {
    e->keyReady = 0;
    if (e->state != 5) e->state = 0;
    if (e->work != nullptr) {
      KEL0SymGenCleanupInternal(nullptr, &e->work->kekEnc);
      KEL0SymGenCleanupInternal(nullptr, &e->work->kekDec);
      Wipe(e->work->hashEnc, sizeof(e->work->hashEnc));
      Wipe(e->work->hashDec, sizeof(e->work->hashDec));
      Wipe(e->work->macOut, sizeof(e->work->macOut));
      Wipe(e->work->macIn, sizeof(e->work->macIn));
    }
  }
}

void KEL2ChandleKillOne(KEL2CMain* t, KEL2CEntry* e, u16 flags) {
  KEL2ChandleKillOneInt(t, e, flags);
  if (!IsKey(e)) return;
  KEL2ChandleTPupdate(t, e);
  KEL2ChandleTPupdate(t, KEL2ChandleTPfind(e));
  KEL2ChandleFreeIfFree(t, e);
}

namespace {

struct Ref {
  KEL2CEntry* e;
  KelKeyHandle h;
};

void KillRefs(KEL2CMain* t, const std::vector<Ref>& refs, u16 flags) {
  for (const Ref& r : refs)
    if (r.e->handle == r.h) KEL2ChandleKillOne(t, r.e, flags);
}

}  // namespace

void KEL2ChandleKillChain(KEL2CMain* t, KEL2CEntry* e, u16 flags) {
  if (!IsKey(e)) return;
  KyTestPrintf(0, 1, "\nKill KEL2C chain:   %08lX %04X", (unsigned long)e->handle, flags);
  KEL2CEntry* first = KEL2ChandleHeadFind(e);
  std::vector<Ref> refs;
  if (!(flags & KELKILL_BEFORE)) {
    KEL2CEntry* tail = KEL2ChandleTPfind(e);
    std::vector<Ref> cands;
    for (KEL2CEntry* c = tail->candidates; c != nullptr; c = c->sibling)
      cands.push_back({c, c->handle});
    KillRefs(t, cands, flags);
    if (tail->sendInUse && (flags & KELKILL_ENC_FINISH))
      flags = u16((flags & ~KELKILL_ENC_FINISH) | KELKILL_ENC_RETIRE);
    if (tail->recvInUse && (flags & KELKILL_DEC_FINISH))
      flags = u16((flags & ~KELKILL_DEC_FINISH) | KELKILL_DEC_RETIRE);
    for (KEL2CEntry* k = first; k != nullptr; k = k->succ) refs.push_back({k, k->handle});
  } else {
    flags = u16(flags & ~KELKILL_BEFORE);
    for (KEL2CEntry* k = first; k != nullptr && k != e; k = k->succ) refs.push_back({k, k->handle});
  }
  KillRefs(t, refs, flags);
}

void KEL2ChandleKillFamily(KEL2CMain* t, KEL2CEntry* e, u16 flags) {
  if (!IsKey(e) || !IsKey(e->head)) return;
  KyTestPrintf(0, 1, "\nKill KEL2C family:  %08lX %04X", (unsigned long)e->handle, flags);
  flags = u16(flags & ~KELKILL_BEFORE);
  KEL2CEntry* head = e->head;
  const KelKeyHandle headHandle = head->handle;
  KEL2CEntry* tail = KEL2ChandleTPfind(head);
  std::vector<Ref> chains;
  for (KEL2CEntry* c = tail->familyChains; c != nullptr; c = c->sibling)
    chains.push_back({c, c->handle});
  for (const Ref& r : chains)
    if (r.e->handle == r.h) KEL2ChandleKillChain(t, r.e, flags);
  if (head->handle == headHandle) KEL2ChandleKillChain(t, head, flags);
}

void KEL2ChandleDetachSessKeys(KEL2CMain* t, KEL2CEntry* e) {
  if (!IsKey(e) || e->busy || e->raw == nullptr) return;
  if (!e->sendAttached && !e->recvAttached) return;
  KyTestPrintf(0, 1, "\nOrphan KEL1 keys:   %08lX", (unsigned long)e->handle);
  KelRawPair* raw = e->raw;
  e->raw = nullptr;
  if (e->sendAttached) {
    raw->enc.h.control = KELCW_DETACHED;
  } else {
    RawFinishEnc(raw);
    raw->enc.h.control = KELCW_FINISHED;
  }
  if (e->recvAttached) {
    raw->dec.h.control = KELCW_DETACHED;
  } else {
    RawFinishDec(raw);
    raw->dec.h.control = KELCW_FINISHED;
  }
  KEL2CEntry* tail = KEL2ChandleTPfind(e);
  if (e->sendAttached) tail->sendInUse = 0;
  if (e->recvAttached) tail->recvInUse = 0;
  e->sendAttached = e->recvAttached = 0;
  KEL2ChandleTPupdate(t, tail);
}

bool KEL2ChandleKillAll(KEL2CMain* t) {
  for (u32 i = 0; i < t->count; ++i) KEL2ChandleDetachSessKeys(t, &t->entries[i]);
  for (u32 i = 0; i < t->count; ++i)
    if (IsKey(&t->entries[i])) KEL2ChandleKillOne(t, &t->entries[i], KELKILL_FULL);
  // Entries that only wait for their links to go are freed in a second sweep.
  for (u32 i = 0; i < t->count; ++i)
    if (IsKey(&t->entries[i])) KEL2ChandleFreeIfFree(t, &t->entries[i]);
  for (u32 i = 0; i < t->count; ++i)
    if (t->entries[i].handle != 0) return true;
  return false;
}

bool KEL2ChandleCanFree1(const KEL2CEntry* e) {
  if (!IsKey(e) || e->busy || e->keyReady || e->busyCount != 0) return false;
  if (e->raw != nullptr && (e->raw->enc.h.initialised || e->raw->dec.h.initialised)) return false;
  if (e->sendAttached || e->recvAttached) return false;
  if (e->state != 0 && e->state != 5) return false;
  if (e->candidates != nullptr || e->familyChains != nullptr) return false;
  if (e->familyCount != 0) return false;
  return true;
}

void KEL2CFreeMsgArea(KEL2CEntry* e) {
  if (e->msg == nullptr) return;
  if (e->msg->sem != nullptr) kyuSemFree(e->msg->sem);
  Wipe(e->msg, sizeof(*e->msg));
  free(e->msg);
  e->msg = nullptr;
}

void KEL2ChandleFreeIfFree(KEL2CMain* t, KEL2CEntry* e) {
  while (IsKey(e) && KEL2ChandleCanFree1(e)) {
    KEL2CEntry* pred = e->pred;
    KEL2CEntry* succ = e->succ;
    KEL2CEntry* head = e->head;
    if (e->raw != nullptr) FreePair(e->raw);
    if (e->work != nullptr) {
      if (!e->work->pk.h.abort) KEL0PkFree(nullptr, &e->work->pk);
      KEL0SymGenCleanupInternal(nullptr, &e->work->kekEnc);
      KEL0SymGenCleanupInternal(nullptr, &e->work->kekDec);
      Wipe(e->work, sizeof(*e->work));
      free(e->work);
    }
    KEL2CFreeMsgArea(e);
    // unlink
    if (pred != nullptr) {
      if (pred->succ == e) pred->succ = nullptr;
      UnlinkSibling(&pred->candidates, e);
    }
    if (succ != nullptr && succ->pred == e) succ->pred = nullptr;
    bool headFree = false;
    if (IsKey(head) && head != e) {
      if (head->familyCount > 0 && --head->familyCount == 0) headFree = true;
      KEL2CEntry* ftail = KEL2ChandleTPfind(head);
      UnlinkSibling(&ftail->familyChains, e);
      KEL2ChandleTPupdate(t, ftail);
    }
    // a chain that starts at a freed head keeps its keys: they become heads of
    // nothing but stay in the family through their own head pointer
    for (u32 i = 0; i < t->count; ++i)
      if (t->entries[i].head == e && &t->entries[i] != e) t->entries[i].head = nullptr;
    KyTestPrintf(0, 1, "\nFreed KEL2C handle: %08lX ", (unsigned long)e->handle);
    Wipe(e, sizeof(*e));
    memset(static_cast<void*>(e), 0, sizeof(*e));
    if (IsKey(pred)) {
      KEL2ChandleTPupdate(t, pred);
      e = pred;
      continue;
    }
    if (headFree) {
      e = head;
      continue;
    }
    break;
  }
}

u32 KEL2CHandleCount(KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(t->lock);
  u32 n = 0;
  for (u32 i = 0; i < t->count; ++i)
    if (t->entries[i].handle != 0) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Getters

KelKeyHandle KEL2CHandleFromU16(u16 low, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(t->lock);
  return KEL2CHandleFromU16Locked(t, low);
}

u8 KEL2CGetSublevelEncrypt(KelKeyHandle handle, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* e = KEL2ChandleToPtr(t, handle);
  if (e == nullptr || e->encSub == 0) {
    KyTestPrintf(0, 1, " KEL2CGetSublevelEncrypt Handle : %08X not found", handle);
    return 0;
  }
  return e->encSub;
}

u8 KEL2CGetSublevelDecrypt(KelKeyHandle handle, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return 0;
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* e = KEL2ChandleToPtr(t, handle);
  if (e == nullptr || e->decSub == 0) {
    KyTestPrintf(0, 1, " KEL2CGetSublevelDecrypt Handle : %08X not found", handle);
    return 0;
  }
  return e->decSub;
}

u16 KEL2CGetRemoteHandle(KelKeyHandle handle, u32* out, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return KELERR_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* e = KEL2ChandleToPtr(t, handle);
  if (e == nullptr) {
    KyTestPrintf(0, 1, " KEL2CGetRemoteHandle Handle : %08X not found", handle);
    return KELERR_BAD_HANDLE;
  }
  *out = e->remote;
  return 0;
}

// ---------------------------------------------------------------------------
// Hand-over

namespace {

KelRawPair* PairOf(KEL1RawHdr* h, u32 dir) {
  u8* p = reinterpret_cast<u8*>(h);
  return reinterpret_cast<KelRawPair*>(dir == 0 ? p : p - sizeof(KEL1RawEncCtx));
}

// Detached pairs belong to the streams that hold their halves, possibly
// after the table is gone.
std::mutex g_detached;

void FinishDetached(KEL1RawHdr* h, u32 dir) {
  std::lock_guard<std::mutex> lock(g_detached);
  KelRawPair* pair = PairOf(h, dir);
  if (dir == 0)
    RawFinishEnc(pair);
  else
    RawFinishDec(pair);
  h->control = KELCW_FINISHED;
  if (pair->enc.h.control == KELCW_FINISHED && pair->dec.h.control == KELCW_FINISHED)
    FreePair(pair);
}

void KillKeyOrFamily(KEL2CMain* t, KEL2CEntry* k) {
  KEL2CEntry* first = KEL2ChandleHeadFind(k);
  if (k->head != nullptr && first == KEL2ChandleHeadFind(k->head))
    KEL2ChandleKillFamily(t, k, KELKILL_FULL);
  else
    KEL2ChandleKillChain(t, k, KELKILL_FULL);
}

void GiveUp(KEL2CMain* t, KEL2CEntry* k, u32 dir) {
  KEL2CEntry* tail = KEL2ChandleTPfind(k);
  if (dir == 0) {
    k->sendAttached = 0;
    tail->sendInUse = 0;
  } else {
    k->recvAttached = 0;
    tail->recvInUse = 0;
  }
  KEL2ChandleTPupdate(t, tail);
  KillKeyOrFamily(t, k);
}

}  // namespace

u16 KEL2CKEL1getNext(KEL1RawHdr** state, KelKeyHandle handle, u32 dir, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  KEL1RawHdr* held = *state;
  if (t == nullptr && held != nullptr && held->keyHandle >= 256 &&
      held->control == KELCW_DETACHED) {
    FinishDetached(held, dir);
    *state = nullptr;
    return 0;
  }
  if (t == nullptr) return KELERR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(t->lock);
  KEL1RawHdr* cur = *state;
  KEL2CEntry* curKey = nullptr;
  if (cur != nullptr && cur->keyHandle >= 256) {
    if (cur->control == KELCW_FINISHED) return KELERR_BAD_ARGS;
    if (cur->control == KELCW_DETACHED) {
      FinishDetached(cur, dir);
      *state = nullptr;
      return 0;
    }
    curKey = KEL2ChandleToPtr(t, cur->keyHandle);
    if (curKey == nullptr) return KELERR_BAD_HANDLE;
    KEL1RawHdr* own =
        curKey->raw == nullptr ? nullptr : (dir == 0 ? &curKey->raw->enc.h : &curKey->raw->dec.h);
    if (own != cur) return KELERR_HANDLE_MISMATCH;
    if (!(dir == 0 ? curKey->sendAttached : curKey->recvAttached)) return KELERR_BAD_HANDLE;
  }
  if (handle <= 3) {
    if (curKey != nullptr) GiveUp(t, curKey, dir);
    *state = nullptr;
    return 0;
  }
  u16 code = 0;
  KEL2CEntry* next = KEL2ChandleToPtr(t, handle);
  if (next == nullptr) {
    code = KELERR_BAD_HANDLE;
  } else if (dir == 1 && next->busy && next->caller &&
             ((curKey != nullptr && next->pred == KEL2ChandleTPfind(curKey)) ||
              (curKey == nullptr && next->pred == nullptr))) {
    return KELERR_NOT_YET;  // the key is still being signed here: ask again
  } else if (next->state != 5 || next->busy) {
    code = KELERR_BUSY;
  } else if (next->raw == nullptr ||
             !(dir == 0 ? next->raw->enc.h.initialised : next->raw->dec.h.initialised)) {
    code = KELERR_HANDLE_MISMATCH;
  } else if (curKey != nullptr ? KEL2ChandleHeadFind(next) != KEL2ChandleHeadFind(curKey)
                               : next->pred != nullptr) {
    code = KELERR_HANDLE_MISMATCH;
  } else if ((dir == 0 ? next->sendAttached : next->recvAttached) ||
             (curKey == nullptr && (dir == 0 ? KEL2ChandleTPfind(next)->sendInUse
                                             : KEL2ChandleTPfind(next)->recvInUse))) {
    code = KELERR_BUSY;
  }
  if (code != 0) {
    if (curKey != nullptr) GiveUp(t, curKey, dir);
    *state = nullptr;
    return code;
  }
  if (curKey != nullptr) {
    if (dir == 0)
      curKey->sendAttached = 0;
    else
      curKey->recvAttached = 0;
  }
  KEL2CEntry* tail = KEL2ChandleTPfind(next);
  if (dir == 0) {
    next->sendAttached = 1;
    tail->sendInUse = 1;
  } else {
    next->recvAttached = 1;
    tail->recvInUse = 1;
  }
  KEL2ChandleTPupdate(t, tail);
  *state = dir == 0 ? &next->raw->enc.h : &next->raw->dec.h;
  // Older keys of the chain lose this direction.
  KEL2ChandleKillChain(t, next,
                       u16(KELKILL_BEFORE | (dir == 0 ? KELKILL_ENC_FINISH : KELKILL_DEC_FINISH)));
  return 0;
}

void KEL2CKEL1park(KEL1RawHdr* state, u32 dir, KelLayer* layer) {
  if (state == nullptr || state->keyHandle < 256) return;
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) {
    if (state->control == KELCW_DETACHED) FinishDetached(state, dir);
    return;
  }
  std::lock_guard<std::mutex> lock(t->lock);
  if (state->control == KELCW_DETACHED) {
    FinishDetached(state, dir);
    return;
  }
  KEL2CEntry* k = KEL2ChandleToPtr(t, state->keyHandle);
  if (k == nullptr) return;
  KEL2CEntry* tail = KEL2ChandleTPfind(k);
  if (dir == 0) {
    k->sendAttached = 0;
    tail->sendInUse = 0;
  } else {
    k->recvAttached = 0;
    tail->recvInUse = 0;
  }
  KEL2ChandleTPupdate(t, tail);
  if (state->control == KELCW_RETIRE) KillKeyOrFamily(t, k);
}

// ---------------------------------------------------------------------------
// Module entries

bool KEL2CInitNew(KelLayer* layer) {
  u8 config[KEL_CONFIG_SIZE];
  if (!KELConfigGet(config, sizeof(config), layer)) return false;
  i32 size;
  memcpy(&size, config + KELCFG_TABLESIZE, 4);
  u16 expiry;
  memcpy(&expiry, config + KELCFG_EXPIRY, 2);
  if (size == 1 || size == 2) size = 2;
  auto* t = new KEL2CMain();
  if (!KEL2CHandleTableInit(t, size, expiry, layer)) {
    delete t;
    return false;
  }
  layer->keys = t;
  KelTransportRegister(layer);
  return true;
}

void KEL2CDoneNew(KelLayer* layer) {
  KEL2CMain* t = layer->keys;
  if (t == nullptr) return;
  KelTransportWithdraw(layer);
  KEL2CHandleTableDone(t);
  layer->keys = nullptr;
  delete t;
}
