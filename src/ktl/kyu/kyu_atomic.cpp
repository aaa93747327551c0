// Atomics and the leakable critical section.
#include "ktl/kyu/kyu.hpp"

namespace {

inline i64 Load64(volatile i64* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
inline void Store64(volatile i64* p, i64 v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
inline i64 Add64(volatile i64* p, i64 d) {
  return __atomic_add_fetch(p, d, __ATOMIC_SEQ_CST);
}
inline bool Cas64(volatile i64* p, i64 expected, i64 desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// The sleep before the n-th retry of a waiter that has no semaphore.
u32 FallbackPause(u64 tries) {
  if (tries < 99) return 0;
  if (tries < 199) return 1;
  if (tries < 299) return 11;
  if (tries < 399) return 111;
  return 1111;
}

KyuSemaphore* PublishedSemaphore(KyuLeakableCrit* crit) {
  for (;;) {
    i64 sem = Load64(&crit->semaphore);
    if (sem != 0) return reinterpret_cast<KyuSemaphore*>(sem);
    kyuSleep(0);
  }
}

}  // namespace

u32 KyuAtomicGet32(volatile u32* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
i64 KyuAtomicGet64(volatile i64* p) {
  return Load64(p);
}
u32 KyuAtomicInc32(volatile u32* p) {
  return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
u32 KyuAtomicIncChk32(volatile u32* p) {
  return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
i64 KyuAtomicIncVal64(volatile i64* p) {
  return Add64(p, 1);
}
u32 KyuAtomicDec32(volatile u32* p) {
  return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
u32 KyuAtomicDecChk32(volatile u32* p) {
  return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
i64 KyuAtomicDecVal64(volatile i64* p) {
  return Add64(p, -1);
}

void KyuAtomicSet64(volatile i64* p, i64 value) {
  i64 old = Load64(p);
  while (!__atomic_compare_exchange_n(p, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

u32 KyuAtomicXchg32(volatile u32* p, u32 value) {
  u32 old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(p, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return old;
}

i64 KyuAtomicXchg64(volatile i64* p, i64 value) {
  i64 old = Load64(p);
  while (!__atomic_compare_exchange_n(p, &old, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return old;
}

void KyuAtomicOpsInit_() {}

void kyuLeakableCritInit(KyuLeakableCrit* crit) {
  Store64(&crit->lockCount, -1);
  Store64(&crit->owner, 0);
  Store64(&crit->depth, 0);
  Store64(&crit->waiters, -1);
  Store64(&crit->semaphore, 0);
  Store64(&crit->fallback, 0);
}

void kyuLeakableCritEnter(KyuLeakableCrit* crit) {
  const i64 self = static_cast<i64>(kyuGetThreadId());
  if (Add64(&crit->lockCount, 1) != 0) {
    if (Load64(&crit->owner) == self) {
      Add64(&crit->depth, 1);
      return;
    }
    // Wait. The first waiter creates the semaphore, taken, and publishes it.
    // A last waiter that is withdrawing the previous one may publish it again
    // meanwhile: whoever publishes second gives up its own.
    if (Add64(&crit->waiters, 1) == 0 && Load64(&crit->semaphore) == 0) {
      KyuSemaphore* created = kyuSemAlloc();
      if (created != nullptr) kyuSerializeAccess(created);
      const i64 value = created != nullptr ? reinterpret_cast<i64>(created) : -1;
      if (!Cas64(&crit->semaphore, 0, value) && created != nullptr) kyuSemFree(created);
    }
    KyuSemaphore* sem = PublishedSemaphore(crit);
    if (reinterpret_cast<i64>(sem) != -1) {
      kyuSerializeAccess(sem);
    } else {
      for (u64 tries = 0; !Cas64(&crit->fallback, 1, 0); ++tries) kyuSleep(FallbackPause(tries));
    }
    // The last waiter withdraws the semaphore, unless a new waiter came.
    if (Add64(&crit->waiters, -1) == -1) {
      i64 withdrawn = KyuAtomicXchg64(&crit->semaphore, 0);
      if (Load64(&crit->waiters) >= 0) {
        // A waiter arrived meanwhile and may be spinning for a semaphore.
        if (!Cas64(&crit->semaphore, 0, withdrawn) && withdrawn != -1 && withdrawn != 0) {
          kyuSemFree(reinterpret_cast<KyuSemaphore*>(withdrawn));
        }
      } else if (withdrawn != -1 && withdrawn != 0) {
        kyuSemFree(reinterpret_cast<KyuSemaphore*>(withdrawn));
      }
    }
  }
  Store64(&crit->owner, self);
  Store64(&crit->depth, 0);
}

void kyuLeakableCritLeave(KyuLeakableCrit* crit) {
  const i64 self = static_cast<i64>(kyuGetThreadId());
  if (Load64(&crit->owner) != self) return;
  if (Load64(&crit->depth) > 0) {
    Add64(&crit->depth, -1);
    Add64(&crit->lockCount, -1);
    return;
  }
  Store64(&crit->owner, 0);
  if (Add64(&crit->lockCount, -1) >= 0) {
    KyuSemaphore* sem = PublishedSemaphore(crit);
    if (reinterpret_cast<i64>(sem) != -1) {
      kyuGiveUpSerialization(sem);
    } else {
      Store64(&crit->fallback, 1);
    }
  }
}
