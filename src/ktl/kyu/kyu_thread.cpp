// Semaphores, threads, priorities and sleeps of the kyu runtime.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstring>

#include "ktl/kyu/kyu.hpp"

// A release signals only when a thread waits, and does so after letting go of
// the mutex: a waiter woken while the releaser still held it would wake only
// to block on the mutex, a second thread hand-off per release. The count of
// releases between the unlock and the signal lets kyuSemFree wait for them, as
// the thread a release wakes may free the semaphore at once.
struct KyuSemaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  u32 waiters;     // threads waiting on cond (under mutex)
  u32 signalling;  // releases between their unlock and their signal (atomic)
  u8 busy;         // 0 free, 1 taken
};

namespace {

// The deadline now + milliseconds on the clock the semaphores wait with.
timespec DeadlineAfter(u32 milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += milliseconds / 1000;
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The priority cache of K3HlpSetPrty: unset while maximum is 0 and minimum -1.
volatile i32 g_prtyMin = -1;
volatile i32 g_prtyMax = 0;

}  // namespace

namespace {

// Semaphore blocks are plain type-62 blocks, made and released by the plain
// heap routines directly: the registry's own critical section waits on a
// semaphore under contention, so making one must not go through the registry.
KyuSemaphore* SemBlockAlloc() {
  u8* header = static_cast<u8*>(kyuMemAllocK3MEMKYUMEM(K3MEMKYUMEM, sizeof(KyuSemaphore)));
  return header != nullptr ? reinterpret_cast<KyuSemaphore*>(header + 4) : nullptr;
}

void SemBlockFree(KyuSemaphore* sem) {
  u8* header = reinterpret_cast<u8*>(sem) - 4;
  header[0] = 0;
  kyuMemFreeK3MEMKYUMEM(K3MEMKYUMEM, header);
}

}  // namespace

KyuSemaphore* kyuSemAlloc() {
  KyuSemaphore* sem = SemBlockAlloc();
  if (sem == nullptr) return nullptr;
  sem->busy = 0;
  sem->waiters = 0;
  sem->signalling = 0;
  if (pthread_mutex_init(&sem->mutex, nullptr) != 0) {
    SemBlockFree(sem);
    return nullptr;
  }
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&sem->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    pthread_mutex_destroy(&sem->mutex);
    SemBlockFree(sem);
    return nullptr;
  }
  return sem;
}

void kyuSemFree(KyuSemaphore* sem) {
  if (sem == nullptr) return;
  // A release that unlocked before this lock may not have signalled yet.
  pthread_mutex_lock(&sem->mutex);
  pthread_mutex_unlock(&sem->mutex);
  while (__atomic_load_n(&sem->signalling, __ATOMIC_ACQUIRE) != 0) sched_yield();
  pthread_cond_destroy(&sem->cond);
  pthread_mutex_destroy(&sem->mutex);
  std::memset(static_cast<void*>(sem), 0, sizeof(*sem));
  SemBlockFree(sem);
}

void kyuSerializeAccess(KyuSemaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  while (sem->busy) {
    ++sem->waiters;
    pthread_cond_wait(&sem->cond, &sem->mutex);
    --sem->waiters;
  }
  sem->busy = 1;
  pthread_mutex_unlock(&sem->mutex);
}

u32 kyuSerializeAccessTimo(KyuSemaphore* sem, u32 milliseconds) {
  const timespec deadline = DeadlineAfter(milliseconds);
  pthread_mutex_lock(&sem->mutex);
  while (sem->busy) {
    ++sem->waiters;
    const int rc = pthread_cond_timedwait(&sem->cond, &sem->mutex, &deadline);
    --sem->waiters;
    if (rc != 0 && sem->busy) {
      pthread_mutex_unlock(&sem->mutex);
      return 0xFFFFFFFFu;
    }
  }
  sem->busy = 1;
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}

void kyuGiveUpSerialization(KyuSemaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  sem->busy = 0;
  const bool wake = sem->waiters != 0;
  if (wake) __atomic_add_fetch(&sem->signalling, 1, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&sem->mutex);
  if (!wake) return;
  pthread_cond_signal(&sem->cond);
  __atomic_sub_fetch(&sem->signalling, 1, __ATOMIC_RELEASE);
}

u32 kyuSemWaiters(KyuSemaphore* sem) {
  pthread_mutex_lock(&sem->mutex);
  const u32 waiters = sem->waiters;
  pthread_mutex_unlock(&sem->mutex);
  return waiters;
}

void kyuSleep(u32 milliseconds) {
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

u64 kyuGetThreadId() {
  return static_cast<u64>(pthread_self());
}

namespace {

struct ThreadStart {
  K3HlpThreadStart start;
  void* argument;
};

void* ThreadTrampoline(void* p) {
  ThreadStart s = *static_cast<ThreadStart*>(p);
  kyuFreeAddr(p);
  s.start(s.argument);
  return nullptr;
}

}  // namespace

u32 K3HlpBeginThread(K3HlpThreadStart start, u16 stackSize, void* argument) {
  if (start == nullptr) return 0xFFFFFFFFu;
  auto* s = static_cast<ThreadStart*>(kyuMalloc(sizeof(ThreadStart)));
  if (s == nullptr) return 0xFFFFFFFFu;
  s->start = start;
  s->argument = argument;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, ThreadTrampoline, s) != 0) {
    kyuFreeAddr(s);
    return 0xFFFFFFFFu;
  }
  pthread_detach(thread);
  return static_cast<u32>(static_cast<u64>(thread));
}

i32 K3HlpPrtyForLevel(u32 level, i32 minimum, i32 maximum) {
  switch (level) {
    case 0:
      return maximum;
    case 1:
      return (3 * maximum + minimum) / 4;
    case 2:
      return (maximum + minimum) / 2;
    case 3:
      return (maximum + 3 * minimum) / 4;
    default:
      return minimum;
  }
}

i32 K3HlpSetPrty(u32 level) {
  int policy = 0;
  sched_param param{};
  int rc = pthread_getschedparam(pthread_self(), &policy, &param);
  if (rc != 0) return rc;
  // Only the ordinary policies are touched: a thread never gets a real-time
  // priority from here, and a thread already under one is left alone.
  if (policy != SCHED_OTHER && policy != SCHED_BATCH && policy != SCHED_IDLE) return 0;
  if (g_prtyMax == 0 && g_prtyMin == -1) {
    g_prtyMin = sched_get_priority_min(policy);
    g_prtyMax = sched_get_priority_max(policy);
  }
  const i32 wanted = K3HlpPrtyForLevel(level, g_prtyMin, g_prtyMax);
  if (wanted == param.sched_priority) return 0;
  param.sched_priority = wanted;
  rc = pthread_setschedparam(pthread_self(), policy, &param);
  // Without the right to change the priority this is a no-op.
  return rc == EPERM ? 0 : rc;
}
