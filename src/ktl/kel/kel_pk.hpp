// Public-key algorithms of the key exchange: their descriptors (Diffie-Hellman
// 1024/2048/4096 and the NULL algorithm, call and reply side) and the
// public-key pool that holds the groups and hands out key records. The
// public-key context of one side of one exchange is in kel_pkctx.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ktl/kel/kel_dh.hpp"
#include "ktl/kel/kel_task.hpp"

struct KEL0PkCtx;
struct KEL0PkParam;
struct KEL0PkKey;

// Algorithm descriptor (KEL0PkAlg), one per algorithm and side.
struct KelPkFuncs {
  // starts the fast generation and check of a parameter entry
  bool (*fastInit)(const KelPkFuncs* alg, KEL0PkParam* entry);
  // starts an independent search; null for algorithms without search
  bool (*indepInit)(const KelPkFuncs* alg, KEL0PkParam* entry);
  // starts the generation of a key record (on the key's task)
  bool (*keyInit)(const KelPkFuncs* alg, KEL0PkKey* key);
  // sets up a context's tasks for this side
  bool (*ctxInit)(const KelPkFuncs* alg, KEL0PkCtx* ctx);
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
// A placeholder (typ 0) holds only an identity and waits for the search of
// its identity; a parameter entry (typ 1) holds a complete description and
// is generated and checked by its fast and check tasks; a search entry
// (typ 2) runs the independent search of an identity.
struct KEL0PkParam {
  KEL0PkRefill refill = {};
  // The three tasks of the entry (their records find the entry through the
  // entry field): fast generation, fast check after it, and the search of
  // a search entry or the wait for verification of the others.
  KEL0PkRefill fastTask = {};
  KEL0PkRefill checkTask = {};
  KEL0PkRefill indepTask = {};
  KEL0PkParam* indep = nullptr;  // the search entry verifying this description
  KelLayer* layer = nullptr;
  std::atomic<u8> prepared{0};    // the group passed its fast check: usable for keys
  std::vector<KEL0PkKey*> ready;  // generated key pairs, handed out first
  const KelPkFuncs* alg = nullptr;
  std::shared_ptr<KelDhGroup> group;
  u32 slot = 0;
  u32 keyCount = 0;  // ready keys to keep (from the decision)
  u16 error = 0;
  u8 ok = 1;
  u8 abort = 0;  // given up: its tasks stop
  u8 loaded = 0;
  u8 assigned = 0;
  u8 matchlevel = 0;  // search entry: a requester needs an exact description verified
  u8 level = 0;       // 1 computed, 2 primes checked, 3 verified (or no search wanted)
  u8 typ = 1;         // 0 placeholder, 1 parameters, 2 search
  u8 searched = 0;    // completed or confirmed by this host's own search
  u32 refs = 0;       // references of keys and of users outside the pool (pool lock)
  u8 prioFast = 64, prioCheck = 64, prioIndep = 64;
  u8 prioKeys = 42;  // priority of the key generation (from the slot)
  u8 slotGiven = 0;  // the slot was given by a load or a set, not scored
};

// Key record: a key pair made on a parameter entry, kept ready on the entry
// or handed out to a public-key context. It holds one reference on its
// parent entry until the cleaner frees it; a context gives it back through
// the pool's released-key list.
struct KEL0PkKey {
  KEL0Task task;  // first: runs the key generation (keyInit)
  KEL0PkParam* parent = nullptr;
  KEL0PkKey* next = nullptr;  // in releasedKeys or the spare list
  u32 hour = 0;               // the pool's hour when the key was made
  u16 error = 0;
  u8 aborted = 0;
  u8 valid = 0;  // set at creation, cleared when generation fails
  u8 done = 0;   // completed without work (NULL algorithm)
  u8 prio = 0;   // copy of the task's priority
  KelLayer* layer = nullptr;
  std::shared_ptr<KelDhGroup> group;  // the parent's group when the key was made
  KelDhKey dh = {};
  KEL0PkKey() : task() {}
};
// The cleaner: ages the ready keys and has the missing ones made.
struct KEL0PkCleaner {
  KEL0Task task;  // first: the task function finds the record from its task
  KelLayer* layer;
  volatile u8 stop;
};

struct KEL0PkPool {
  std::mutex lock;
  KelLayer* layer = nullptr;  // the layer the pool belongs to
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
  // Keys given back by contexts; the cleaner wipes them once their task has
  // ended and keeps them as spare buffers for new keys.
  KEL0PkKey* releasedKeys = nullptr;
  KEL0PkKey* spareKeys = nullptr;
  std::vector<KEL0PkKey*> outKeys;  // handed out to contexts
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
// Adds complete descriptions as loaded entries, the n-th in slot n, together
// with the default group and the six week identities (when alg is enabled);
// true when the given descriptions were taken and passed their check.
bool KEL0PkPoolLoad(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer = nullptr);
// Sets the pool's groups of alg from identities (seed and counter, 24 bytes
// of each 32-byte record): the n-th takes slot n and is completed by the
// search in the background; entries in slots above count lose their slot.
// The default group and the six week identities are added too. All-zero
// records are skipped. True when any add was attempted.
bool KEL0PkPoolSet(const KelPkFuncs* alg, const u8* descs, u32 count, KelLayer* layer = nullptr);
// Exports the complete descriptions of alg's slots 1..count (searched here or
// loaded) to count 32-byte records, zero where there is none; true when the
// pool has any entry.
bool KEL0PkPoolGet(const KelPkFuncs* alg, u8* buffer, u32 count, KelLayer* layer = nullptr);
// A key record for alg: from the group of desc (a peer's description,
// accepted only when it names this host's default group or a group in its
// pool), or from the assigned entry. A ready key is handed out first;
// otherwise a new key is generated on its task at prio. Never null; a failed
// key carries its error and has no parent.
KEL0PkKey* KEL0PkInternalGetAKey(const KelPkFuncs* alg, const u8* desc, u8 prio,
                                 KelLayer* layer = nullptr);
// Gives a handed-out key back: aborted, its task cancelled and the key put on
// the pool's released-key list, where the cleaner wipes and frees it once its
// task has ended. Without a pool (a key that outlived it, or one that never
// had a parent) the key is wiped and freed here, after its task has ended.
void KEL0PkKeyFree(KEL0PkKey* key);
// 0 when the key is valid, not aborted, and its parent entry is ok;
// otherwise the error that explains it (the parent's, else the key's, else
// 610). Safe against the pool's teardown.
u16 KEL0PkKeyState(const KEL0PkKey* key);
// Pool lock held (when there is a pool): the giving back of KEL0PkKeyFree.
void KEL0PkPoolIReleaseKey(KEL0PkPool* pool, KEL0PkKey* key);
// Wipes and frees a key record whose task has ended.
void KEL0PkKeyDestroy(KEL0PkKey* key);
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

bool KEL0PkPoolInitNew(KelLayer* layer);
void KEL0PkPoolDoneNew(KelLayer* layer);
bool KEL0PkPool2InitNew(KelLayer* layer);
void KEL0PkPool2DoneNew(KelLayer* layer);

#include "ktl/kel/kel_pkctx.hpp"
