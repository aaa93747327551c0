// Public-key algorithms of the key exchange: their descriptors (Diffie-Hellman
// 1024/2048/4096 and the NULL algorithm, call and reply side), the
// public-key pool that holds the groups and hands out key pairs, and the
// public-key context of one side of one exchange.
//
// A context computes on the thread of the exchange that drives it: the own
// value when the context starts (call side) or when the caller's units arrive
// (reply side), and the shared secret when asked for it, always after the
// peer's value has passed its range and subgroup checks and the group has
// passed its primality check.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ktl/kel/kel_dh.hpp"
#include "ktl/kel/kel_task.hpp"

struct KEL0PkCtx;
struct KEL0PkParam;

// Algorithm descriptor (KEL0PkAlg).
struct KelPkFuncs {
  bool (*ctxInit)(const KelPkFuncs* alg, KEL0PkCtx* ctx);
  // the peer's units are in place: reply side computes its own value
  bool (*dataAvail)(const KelPkFuncs* alg, KEL0PkCtx* ctx);
  // the shared secret into the secret units
  u16 (*secret)(const KelPkFuncs* alg, KEL0PkCtx* ctx);
  const u8* defParam;
  const u8* cheats;
  u64 peerUnit;
  u64 peerUnits;
  u64 ownUnit;
  u64 ownUnits;
  u64 secretUnit;
  u64 secretUnits;
  u32 dataStages;
  u32 parStages;
  u32 len;
  u32 idlen;
  u32 side;  // 1 call, 2 reply
  const KelDhSize* dh;
  const KelPkFuncs* callFuncs;  // the pool algorithm (call descriptor)
};
typedef KelPkFuncs KEL0PkAlg;

extern const KelPkFuncs KEL0DH1024_CallFuncs, KEL0DH1024_ReplFuncs;
extern const KelPkFuncs KEL0DH2048_CallFuncs, KEL0DH2048_ReplFuncs;
extern const KelPkFuncs KEL0DH4096_CallFuncs, KEL0DH4096_ReplFuncs;
extern const KelPkFuncs KEL0XNULL_CallFuncs, KEL0XNULL_ReplFuncs;

// ---------------------------------------------------------------------------
// Pool

struct KEL0PkKey;
struct KEL0PkParam;

// The background task that keeps ready key pairs on an entry.
struct KEL0PkRefill {
  KEL0Task task;  // first: the task function finds the record from its task
  KEL0PkParam* entry;
  KelLayer* layer;
  volatile u8 stop;
};

// One parameter entry: a group with its description and proof level.
struct KEL0PkParam {
  KEL0PkRefill refill = {};
  KEL0PkRefill search = {};         // completes an identity by the search
  KelDhGroup* searching = nullptr;  // the group the search works on (pool lock)
  std::atomic<u8> prepared{0};      // the group is usable for keys
  std::vector<KEL0PkKey*> ready;    // generated key pairs, handed out first
  const KelPkFuncs* alg = nullptr;
  std::shared_ptr<KelDhGroup> group;
  std::mutex prepare;  // serialises the generation of the group
  u32 slot = 0;
  u16 error = 0;
  u8 ok = 1;
  u8 loaded = 0;
  u8 assigned = 0;
  u8 searched = 0;   // completed by this host's own search
  u32 refs = 0;      // references taken by users outside the pool (pool lock)
  u8 prioKeys = 42;  // priority of the key generation (from the slot)
  u8 slotGiven = 0;  // the slot was given by a load or a set, not scored
};

// A key pair handed out to a context; it keeps its group alive.
struct KEL0PkKey {
  std::shared_ptr<KelDhGroup> group;
  KelDhKey dh = {};
  u32 hour = 0;  // the pool's hour when the key was made
  u16 error = 0;
  u8 valid = 0;
};

// The cleaner: ages the ready keys and has the missing ones made.
struct KEL0PkCleaner {
  KEL0Task task;  // first: the task function finds the record from its task
  KelLayer* layer;
  volatile u8 stop;
};

struct KEL0PkPool {
  std::mutex lock;
  u8 seed[32] = {};
  u32 weekThis = 0;
  i32 weekLast = 0;
  i32 weekNext = 0;
  u32 hour = 0;
  u32 slotLimit = 3;
  u32 rotor = 0;
  u32 keysAssigned = 1;
  u32 keysSlot = 0;
  u8 active = 0;
  u8 noSearchExact = 1;
  u8 noSearchLoaded = 1;
  u8 cheats = 1;
  u8 trustCheats = 1;
  u8 initNeeded = 0;
  u8 mode = 0;
  u8 initDone = 0;
  // The pool's clock, seconds since 1970 (UTC); null: the system clock.
  i64 (*clock)() = nullptr;
  KEL0PkCleaner cleaner = {};
  std::vector<std::unique_ptr<KEL0PkParam>> entries;
};

// Week number of the current UTC week (the day number of its Sunday, with
// 1 January 1970 as day 719528) and hours since 1970; 0 for an invalid clock
// (hour is then not written). KEL0PkPoolITimeOf does the same for a time.
u32 KEL0PkPoolIGetTime(u32* hour);
u32 KEL0PkPoolITimeOf(i64 t, u32* hour);
// Configuration: seed setting (32 bytes, or null) and mode (0 keeps).
void KEL0PkPoolSetConfig(KelLayer* layer, const u8* seedSetting, u8 mode);
void KEL0PkPoolCallMeSometimes(KelLayer* layer = nullptr);
// Replaces the pool's clock (tests drive the time base with it); null
// restores the system clock.
void KEL0PkPoolSetClock(KelLayer* layer, i64 (*clock)());
// Submits the cleaner: ready keys older than 12, 10, 8 or 6 hours (in turn,
// in the order they are examined) are dropped and the missing keys made.
void KEL0PkPoolWakeCleaner(KelLayer* layer = nullptr);
bool KEL0PkPoolIIsEnabledAlg(const KelPkFuncs* alg, KelLayer* layer = nullptr);
const KelPkFuncs* KEL0PkPoolIValidateAlg(const KelPkFuncs* alg);
// Slot scoring of a Diffie-Hellman description (pool lock held).
void KEL0PkPoolIPriorityDHslot(const KEL0PkPool* pool, const KelPkFuncs* alg, const u8* desc,
                               u32 currentSlot, u32* score, u32* slot);
// Adds complete descriptions as loaded entries, the n-th in slot n; true
// when one was added.
bool KEL0PkPoolLoad(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer = nullptr);
// Sets the pool's groups of alg from identities (seed and counter, 24 bytes
// of each 32-byte record): the n-th takes slot n and is completed by the
// search in the background; entries in slots above count lose their slot.
// All-zero records are skipped. True when an identity was taken.
bool KEL0PkPoolSet(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer = nullptr);
// Exports the complete descriptions of alg's slots 1..count (searched here or
// loaded) to count 32-byte records, zero where there is none; true when the
// pool has any entry.
bool KEL0PkPoolGet(const KelPkFuncs* alg, u8* buffer, u32 count, KelLayer* layer = nullptr);
// A key pair for alg: from the group of desc (a peer's description, accepted
// only when it names this host's default group or a group in its pool), or
// from the assigned entry. Never null; a failed key carries its error.
KEL0PkKey* KEL0PkInternalGetAKey(const KelPkFuncs* alg, const u8* desc, u8 prio,
                                 KelLayer* layer = nullptr);
void KEL0PkKeyFree(KEL0PkKey* key);
// Re-adds the default group and the six week identities (configured and
// default seed; this, last and next week) of every enabled pool algorithm;
// an identity with a live entry reuses it. True when an add was attempted.
bool KEL0PkPoolUpdate2(KelLayer* layer = nullptr);
// The entry of the configured seed and counter (for cheat tables; only
// algorithms with 32-byte descriptions and 24-byte identities), with its
// search raised to prio and one reference taken, or null.
KEL0PkParam* KEL0PkCheatMngGetOne(const KelPkFuncs* alg, u32 counter, u8 prio,
                                  KelLayer* layer = nullptr);
// Gives back a reference taken by KEL0PkCheatMngGetOne.
void KEL0PkParamRelease(KEL0PkParam* entry, KelLayer* layer = nullptr);

// ---------------------------------------------------------------------------
// Context

struct KEL0PkCtxHead {
  const KelPkFuncs* alg;
  KEL0PkKey* key;
  KelLayer* layer;
  u16 error;
  u8 abort;
  u8 active;
  u8 dataIn;
  u8 ownReady;
  u8 secretReady;
};

// 8192 bytes; unit k is the 32 bytes at offset 32 k (k from 10 on).
struct KEL0PkCtx {
  KEL0PkCtxHead h;
  u8 pad[320 - sizeof(KEL0PkCtxHead)];
  u8 units[8192 - 320];
};
static_assert(sizeof(KEL0PkCtx) == 8192, "public-key context is 8192 bytes");

inline u8* KEL0PkUnit(KEL0PkCtx* ctx, u64 unit) {
  return reinterpret_cast<u8*>(ctx) + 32 * unit;
}

bool KEL0PkInit(const KelPkFuncs* alg, KEL0PkCtx* ctx, KelLayer* layer = nullptr);
void KEL0PkFree(void* ignored, KEL0PkCtx* ctx);
bool KEL0PkDataAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n);
// Own value ready: 0 or the context's error.
u16 KEL0PkWaitOwn(KEL0PkCtx* ctx);
// Shared secret ready (computed now when needed): 0 or the error.
u16 KEL0PkWaitSecret(KEL0PkCtx* ctx);

bool KEL0PkPoolInitNew(KelLayer* layer);
void KEL0PkPoolDoneNew(KelLayer* layer);
bool KEL0PkPool2InitNew(KelLayer* layer);
void KEL0PkPool2DoneNew(KelLayer* layer);
