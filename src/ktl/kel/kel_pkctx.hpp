// Public-key context: the state of one side of one public-key exchange, kept
// in a key handle's work area. The context works in six tasks of the task
// system, so the exchange waits only for two milestones (own value ready,
// shared secret ready):
//   dataTask       the peer data gate; stage 2: the peer's units are in place
//   ownTask        ends when the own units are ready
//   secretTask     ends when the shared secret is ready
//   spareTask      a gate no algorithm uses
//   peerCheckTask  the late work on the peer's value
//   fullTask       ends when every check has finished
// Failures clear `active` and store the first error; later tasks then find
// the state check failing and end without work.
//
// Diffie-Hellman: the peer's value passes its range check (1 < Y < p - 1) and
// its subgroup check (Y^q mod p = 1) before the shared value is computed, and
// a key is made only on a group whose primes passed their check.
#pragma once

#include <cstddef>

#include "ktl/kel/kel_pk.hpp"

struct KEL0PkCtxHead {
  KEL0Task dataTask;
  KEL0Task ownTask;
  KEL0Task secretTask;
  KEL0Task spareTask;
  KEL0Task peerCheckTask;
  KEL0Task fullTask;
  KEL0PkKey* key;  // from the pool, or null
  const KelPkFuncs* alg;
  KelLayer* layer;
  u16 error;     // the first error, 0 while none
  u8 abort;      // the context is being freed
  u8 active;     // 1 while the exchange is sound
  u8 prio;       // priority of ownTask, secretTask and spareTask (2)
  u8 checkPrio;  // priority of peerCheckTask (18)
};

// 8192 bytes; unit k is the 32 bytes at offset 32 k, for k from 10 on.
struct KEL0PkCtx {
  union {
    KEL0PkCtxHead h;
    u8 head[320];
  };
  u8 units[8192 - 320];
};
static_assert(sizeof(KEL0PkCtxHead) <= 320, "context fields end before unit 10");
static_assert(sizeof(KEL0PkCtx) == 8192, "public-key context is 8192 bytes");

inline u8* KEL0PkUnit(KEL0PkCtx* ctx, u64 unit) {
  return reinterpret_cast<u8*>(ctx) + 32 * unit;
}

// Starts a context: zeroed, six gates, then the algorithm's task graph. The
// context must be zero or freed: a running one is freed before a restart.
bool KEL0PkInit(const KelPkFuncs* alg, KEL0PkCtx* ctx, KelLayer* layer = nullptr);
// Stops a context: its tasks cancelled and ended, its key given back to the
// pool, the context cleared keeping its error (617 when there was none).
void KEL0PkFree(void* ignored, KEL0PkCtx* ctx);
// Peer data delivery n has been placed in the context: raises dataTask to
// stage n + 2. False (and nothing changes) for n not below dataStages, an
// aborted context, or a delivery already made.
bool KEL0PkDataAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n);
// The same for a parameter delivery, raising secretTask.
bool KEL0PkParAvail(const KelPkFuncs* alg, KEL0PkCtx* ctx, u32 n);
// Milestones of the exchange: wait for ownTask / secretTask to reach stage 2
// (or end); 0, or the context's error when it is no longer active.
u16 KEL0PkWaitOwn(KEL0PkCtx* ctx);
u16 KEL0PkWaitSecret(KEL0PkCtx* ctx);

// True when the context is active, not aborted, and its key and the key's
// parent entry are sound; otherwise stores an error (when none is stored
// yet) and clears active.
bool KEL0X942_StateCheck(KEL0PkCtx* ctx);
// Runs a computation (1 failed with its error stored, 2 success) in the
// protected call frame when the state check passes; any other result stores
// error 619 and clears active.
typedef int (*KelPkCtxComputation)(KEL0PkCtx* ctx);
void KEL0X942_StateCall(KEL0PkCtx* ctx, KelPkCtxComputation computation);
// Stores code as the context's error when it has none yet; clears active.
void KEL0PkCtxFail(KEL0PkCtx* ctx, u16 code);

// The context that owns a task record at offset (offsetof(KEL0PkCtxHead, x)).
inline KEL0PkCtx* KEL0PkCtxOf(KEL0Task* task, size_t offset) {
  return reinterpret_cast<KEL0PkCtx*>(reinterpret_cast<u8*>(task) - offset);
}

// NULL algorithm: 32 random bytes each way, the secret is both in clear.
bool KEL0XNULL_CallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx);
void KEL0XNULL_CallOutGen(KEL0Task* task);
void KEL0XNULL_ReplOutGen(KEL0Task* task);
void KEL0XNULL_parAvail1(KEL0Task* task);
bool KEL0PkPool_DummyFastParInit(const KelPkFuncs* alg, KEL0PkParam* entry);
bool KEL0PkPool_DummyKeyInit(const KelPkFuncs* alg, KEL0PkKey* key);

// Diffie-Hellman: the key record's generation and the context graphs of the
// call and the reply side (sizes from the descriptor).
bool KEL0DH_KeyInit(const KelPkFuncs* alg, KEL0PkKey* key);
bool KEL0DH_CallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx);
bool KEL0DH_ReplInit(const KelPkFuncs* alg, KEL0PkCtx* ctx);
#define KEL_DH_SIZE_FUNCS(n)                                        \
  bool KEL0DH##n##_KeyInit(const KelPkFuncs* alg, KEL0PkKey* key);  \
  bool KEL0DH##n##_CallInit(const KelPkFuncs* alg, KEL0PkCtx* ctx); \
  bool KEL0DH##n##_ReplInit(const KelPkFuncs* alg, KEL0PkCtx* ctx);
KEL_DH_SIZE_FUNCS(1024)
KEL_DH_SIZE_FUNCS(2048)
KEL_DH_SIZE_FUNCS(4096)
#undef KEL_DH_SIZE_FUNCS
