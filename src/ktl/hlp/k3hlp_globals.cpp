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

// The lock tables: one condition variable and one state per number. They live
// as long as the process and are never destroyed, so a lock can be taken
// from any thread at any time (also from destructors of other statics).
struct SemTables {
  std::mutex mutex;  // guards every state change and every wait
  std::condition_variable cond[K3HLP_SEM_COUNT];
  std::atomic<u32> state[K3HLP_SEM_COUNT];
  u16 allocCount = 0;
};

SemTables& Tables() {
  static SemTables* tables = new SemTables();  // never destroyed
  return *tables;
}

u32 StateOf(SemNumber n) {
  return Tables().state[n].load(std::memory_order_acquire);
}
void SetState(SemNumber n, u32 s) {
  Tables().state[n].store(s, std::memory_order_release);
}

void Trace(u32 severity, const char* format, u32 value) {
  char line[96];
  std::snprintf(line, sizeof(line), format, value);
  K3HlpWriteLog(K3LOG_MOD_KTL, severity, line);
}

// Takes lock n with the process mutex held (lock may be unlocked by the wait).
// False when the lock was not taken (lock 4 without a log ring).
bool TakeLocked(std::unique_lock<std::mutex>& lock, SemNumber n) {
  SemTables& t = Tables();
  switch (StateOf(n)) {
    case K3SEM_TAKEN:
      t.cond[n].wait(lock, [&] { return StateOf(n) != K3SEM_TAKEN; });
      break;
    case K3SEM_UNUSED:
      // Without an in-memory ring the trace log runs unlocked.
      if (n == K3SEM_TRACELOG && g_globals.logRingSize == 0) return false;
      break;
    default:
      break;
  }
  SetState(n, K3SEM_TAKEN);
  return true;
}

void ReleaseLocked(SemNumber n) {
  SetState(n, K3SEM_FREE);
  Tables().cond[n].notify_one();
}

// Puts lock n into the given state (the owner of a number does this before
// any other thread knows it).
void InitState(SemNumber n, u32 state) {
  if (n >= K3HLP_SEM_COUNT) return;
  SetState(n, state);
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
  std::unique_lock<std::mutex> lock(Tables().mutex);
  TakeLocked(lock, n);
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
  SemTables& t = Tables();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(t.mutex);
  if (StateOf(n) == K3SEM_TAKEN &&
      !t.cond[n].wait_until(lock, deadline, [&] { return StateOf(n) != K3SEM_TAKEN; })) {
    return 0;
  }
  SetState(n, K3SEM_TAKEN);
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
  // Signalled once the process mutex is let go: a waiter woken while it is
  // still held would only block on it again (the tables live for the
  // process, so the signal after the unlock is safe).
  SemTables& t = Tables();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    SetState(n, K3SEM_FREE);
  }
  t.cond[n].notify_one();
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
  {
    std::unique_lock<std::mutex> lock(t.mutex);
    TakeLocked(lock, K3SEM_SEMALLOC);
    for (SemNumber n = K3HLP_SEM_FIRST_ALLOC; n < K3HLP_SEM_COUNT; ++n) {
      if (StateOf(n) == K3SEM_UNUSED) {
        found = n;
        break;
      }
    }
    if (found != 0) {
      // Claimed before lock 10 is given up, so no other allocation takes it.
      SetState(found, K3SEM_FREE);
      count = ++t.allocCount;
    }
    ReleaseLocked(K3SEM_SEMALLOC);
  }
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
  {
    std::unique_lock<std::mutex> lock(t.mutex);
    TakeLocked(lock, K3SEM_SEMALLOC);
    if (StateOf(n) != K3SEM_UNUSED) {
      SetState(n, K3SEM_UNUSED);
      // Only numbers that K3HlpSemAlloc hands out are counted.
      if (n >= K3HLP_SEM_FIRST_ALLOC && t.allocCount > 0) --t.allocCount;
      count = t.allocCount;
      freed = true;
    }
    ReleaseLocked(K3SEM_SEMALLOC);
  }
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

u16 K3HlpSemAllocCount() {
  std::lock_guard<std::mutex> lock(Tables().mutex);
  return Tables().allocCount;
}
