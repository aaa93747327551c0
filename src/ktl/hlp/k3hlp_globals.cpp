// The process-wide transport record and the numbered locks.
#include "ktl/hlp/k3hlp_globals.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

KtlGlobals g_globals;

// One numbered lock: its own mutex and condition, so that takes and releases
// of different numbers never meet on a shared mutex. The mutex guards the
// state changes and the count of waiters; the state is atomic so that it can
// be read without the mutex. A release signals only when a thread waits, and
// after letting go of the mutex (a waiter woken while it is held would only
// block on it again). Each lock has cache lines of its own: the transport's
// busy locks sit next to each other.
struct alignas(64) SemLock {
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<u32> state{K3SEM_UNUSED};
  u32 waiters = 0;  // threads waiting on cond (under mutex)
};

// The lock tables live as long as the process and are never destroyed, so a
// lock can be taken from any thread at any time (also from destructors of
// other statics), and a release may signal after its unlock.
struct SemTables {
  SemLock locks[K3HLP_SEM_COUNT];
  std::atomic<u16> allocCount{0};  // changed under lock 10
};

SemTables& Tables() {
  static SemTables* tables = new SemTables();  // never destroyed
  return *tables;
}

SemLock& LockOf(SemNumber n) {
  return Tables().locks[n];
}

u32 StateOf(SemNumber n) {
  return LockOf(n).state.load(std::memory_order_acquire);
}

void Trace(u32 severity, const char* format, u32 value) {
  char line[96];
  std::snprintf(line, sizeof(line), format, value);
  K3HlpWriteLog(K3LOG_MOD_KTL, severity, line);
}

// Takes lock n, waiting while it is taken. A fixed number comes into
// existence at its first take. False when the lock was not taken (lock 4
// without a log ring: the trace log then runs unlocked).
bool Take(SemNumber n) {
  SemLock& l = LockOf(n);
  std::unique_lock<std::mutex> hold(l.mutex);
  switch (l.state.load(std::memory_order_relaxed)) {
    case K3SEM_TAKEN:
      ++l.waiters;
      l.cond.wait(hold, [&] { return l.state.load(std::memory_order_relaxed) != K3SEM_TAKEN; });
      --l.waiters;
      break;
    case K3SEM_UNUSED:
      if (n == K3SEM_TRACELOG && g_globals.logRingSize == 0) return false;
      break;
    default:
      break;
  }
  l.state.store(K3SEM_TAKEN, std::memory_order_release);
  return true;
}

// Puts lock n into the given state (the owner of a number does this before
// any other thread knows it, so nobody waits).
void InitState(SemNumber n, u32 state) {
  if (n >= K3HLP_SEM_COUNT) return;
  SemLock& l = LockOf(n);
  std::lock_guard<std::mutex> hold(l.mutex);
  l.state.store(state, std::memory_order_release);
}

// Puts lock n into `state` and, when that frees it, wakes one waiter.
void SetAndWake(SemNumber n, u32 state) {
  SemLock& l = LockOf(n);
  bool wake;
  {
    std::lock_guard<std::mutex> hold(l.mutex);
    l.state.store(state, std::memory_order_release);
    wake = state == K3SEM_FREE && l.waiters != 0;
  }
  if (wake) l.cond.notify_one();
}

}  // namespace

KtlGlobals* K3HlpGetGlobals() {
  return &g_globals;
}

KtlGlobals* K3HlpAllocGlobals() {
  if (g_globals.allocated != 0xFF) {
    std::memset(static_cast<void*>(&g_globals), 0, sizeof(g_globals));
    std::memset(g_globals.indentText, '.', K3HLP_INDENT_MAX);
    g_globals.indentText[K3HLP_INDENT_MAX] = 0;
    g_globals.allocated = 0xFF;
  }
  return &g_globals;
}

KtlGlobals* K3HlpFreeGlobals() {
  if (g_globals.allocated == 0xFF) g_globals.allocated = 0;
  return &g_globals;
}

void K3HlpSerializeAccess(SemNumber n) {
  if (n >= K3HLP_SEM_COUNT) {
    Trace(K3LOG_SEV_TRACE, "\r\nSERIALIZE: WRONG ARGUMENT=%u", n);
    return;
  }
  if (n >= K3HLP_SEM_FIRST_ALLOC && StateOf(n) == K3SEM_UNUSED) {
    Trace(K3LOG_SEV_TRACE, "Serializing unused sem %d!", n);
    return;
  }
  Take(n);
}

u32 K3HlpSerializeAccessTimo(SemNumber n, u32 milliseconds) {
  if (n >= K3HLP_SEM_COUNT) {
    Trace(K3LOG_SEV_TRACE, "\r\nSERIALIZE: WRONG ARGUMENT=%u", n);
    return 0;
  }
  if (n >= K3HLP_SEM_FIRST_ALLOC && StateOf(n) == K3SEM_UNUSED) {
    Trace(K3LOG_SEV_TRACE, "Serializing unused sem %d!", n);
    return 0;
  }
  SemLock& l = LockOf(n);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> hold(l.mutex);
  if (l.state.load(std::memory_order_relaxed) == K3SEM_TAKEN) {
    ++l.waiters;
    const bool got = l.cond.wait_until(
        hold, deadline, [&] { return l.state.load(std::memory_order_relaxed) != K3SEM_TAKEN; });
    --l.waiters;
    if (!got) return 0;
  }
  l.state.store(K3SEM_TAKEN, std::memory_order_release);
  return 1;
}

void K3HlpGiveUpSerialization(SemNumber n) {
  if (n >= K3HLP_SEM_COUNT) {
    Trace(K3LOG_SEV_TRACE, "\r\nGIVEUP SERIALIZE: WRONG ARGUMENT=%u", n);
    return;
  }
  if (StateOf(n) == K3SEM_UNUSED) {
    if (n >= K3HLP_SEM_FIRST_ALLOC) Trace(K3LOG_SEV_TRACE, "Giving up unused sem %d!", n);
    return;
  }
  SetAndWake(n, K3SEM_FREE);
}

void K3HlpInitSerialization(SemNumber n) {
  Trace(K3LOG_SEV_TRACE, "SemInit %u ", n);
  InitState(n, K3SEM_TAKEN);
}

void K3HlpInitClearSerialization(SemNumber n) {
  if (n != K3SEM_TRACELOG) Trace(K3LOG_SEV_TRACE, "SemInitClear %u ", n);
  InitState(n, K3SEM_FREE);
}

u16 K3HlpSemAlloc() {
  SemTables& t = Tables();
  SemNumber found = 0;
  u16 count = 0;
  Take(K3SEM_SEMALLOC);
  for (SemNumber n = K3HLP_SEM_FIRST_ALLOC; n < K3HLP_SEM_COUNT; ++n) {
    if (StateOf(n) == K3SEM_UNUSED) {
      found = n;
      break;
    }
  }
  if (found != 0) {
    // Claimed before lock 10 is given up, so no other allocation takes it.
    SetAndWake(found, K3SEM_FREE);
    count = static_cast<u16>(t.allocCount.load(std::memory_order_relaxed) + 1);
    t.allocCount.store(count, std::memory_order_relaxed);
  }
  SetAndWake(K3SEM_SEMALLOC, K3SEM_FREE);
  if (found == 0) {
    Trace(K3LOG_SEV_ERROR, "!!Allocating sem failed!!", 0);
    return 0;
  }
  Trace(K3LOG_SEV_TRACE, "SemInitClear %u ", found);
  Trace(K3LOG_SEV_TRACE, " ASemCount=%u", count);
  Trace(K3LOG_SEV_TRACE, " Allocated sem %u\r\n", found);
  return static_cast<u16>(found);
}

void K3HlpSemFree(SemNumber n) {
  if (n >= K3HLP_SEM_COUNT) {
    Trace(K3LOG_SEV_TRACE, "!!Trying to free non allocated sem %u!!", n);
    return;
  }
  SemTables& t = Tables();
  bool freed = false;
  u16 count = 0;
  Take(K3SEM_SEMALLOC);
  if (StateOf(n) != K3SEM_UNUSED) {
    SetAndWake(n, K3SEM_UNUSED);
    // Only numbers that K3HlpSemAlloc hands out are counted.
    count = t.allocCount.load(std::memory_order_relaxed);
    if (n >= K3HLP_SEM_FIRST_ALLOC && count > 0) --count;
    t.allocCount.store(count, std::memory_order_relaxed);
    freed = true;
  }
  SetAndWake(K3SEM_SEMALLOC, K3SEM_FREE);
  if (!freed) {
    Trace(K3LOG_SEV_TRACE, "!!Trying to free non allocated sem %u!!", n);
    return;
  }
  if (n != K3SEM_TRACELOG) Trace(K3LOG_SEV_TRACE, "SemInitClear %u ", n);
  Trace(K3LOG_SEV_TRACE, " FSemCount=%u", count);
  Trace(K3LOG_SEV_TRACE, " Freed sem %u\r\n", n);
}

void K3HlpSemFreeZero(u16* n) {
  if (n == nullptr) return;
  K3HlpSemFree(*n);
  *n = 0;
}

void K3HlpSemFreeZero(u32* n) {
  if (n == nullptr) return;
  K3HlpSemFree(*n);
  *n = 0;
}

void K3HlpFreeAllSemaphores() {}

u32 K3HlpSemState(SemNumber n) {
  return n < K3HLP_SEM_COUNT ? StateOf(n) : K3SEM_UNUSED;
}

u32 K3HlpSemWaiters(SemNumber n) {
  if (n >= K3HLP_SEM_COUNT) return 0;
  SemLock& l = LockOf(n);
  std::lock_guard<std::mutex> hold(l.mutex);
  return l.waiters;
}

u16 K3HlpSemAllocCount() {
  return Tables().allocCount.load(std::memory_order_relaxed);
}
