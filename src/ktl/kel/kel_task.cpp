// Task system of the encryption layer (see kel_task.hpp).
//
// One system lock (a kyu semaphore) serialises all task state; task functions
// run without it. Each worker class (fast: priorities 0..3, slow: 4..57) has
// an owner-less binary semaphore used as an auto-reset wake-up event: a
// producer gives it up only while the class's sleeping byte says a worker is
// (or will be) blocked on it, and a woken worker arms it again.
#include <cstring>

#include "ktl/kel/kel_layer.hpp"

namespace {

constexpr u8 kMaxPriority = 64;
constexpr int kFast = 0;
constexpr int kSlow = 1;

KEL0TaskMain& M(KelLayer* layer) {
  return KelLayerOf(layer)->tasks;
}

u8 Cap(u8 p) {
  return p > kMaxPriority ? kMaxPriority : p;
}
int ClassOf(u8 p) {
  return p <= 3 ? kFast : kSlow;
}

void Lock(KEL0TaskMain& m) {
  kyuSerializeAccess(m.lock);
}
void Unlock(KEL0TaskMain& m) {
  kyuGiveUpSerialization(m.lock);
}

void RingAppend(KEL0Task** head, KEL0Task* t) {
  if (*head == nullptr) {
    t->next = t->prev = t;
    *head = t;
    return;
  }
  KEL0Task* first = *head;
  KEL0Task* last = first->prev;
  t->next = first;
  t->prev = last;
  last->next = t;
  first->prev = t;
}

void RingRemove(KEL0Task** head, KEL0Task* t) {
  if (t->next == nullptr || t->next == t) {
    if (*head == t) *head = nullptr;
  } else {
    t->prev->next = t->next;
    t->next->prev = t->prev;
    if (*head == t) *head = t->next;
  }
  t->next = t->prev = t;
}

void WakeClass(KEL0TaskMain& m, int c) {
  if (m.sleeping[c] && !m.inCompletion[c]) {
    m.sleeping[c] = 0;
    kyuGiveUpSerialization(m.event[c]);
  }
}

// Takes a task out of its run queue or waiter ring.
void IUnlink(KEL0TaskMain& m, KEL0Task* t) {
  switch (t->state) {
    case KEL0TASK_READY:
      RingRemove(&m.queues[Cap(t->priority)], t);
      break;
    case KEL0TASK_WAITING:
    case KEL0TASK_RUNNING_WAIT:
    case KEL0TASK_RUNNING_AGAIN:
      if (t->waitFor != nullptr && t->waitFor != t)
        RingRemove(&t->waitFor->waiters, t);
      else
        t->next = t->prev = t;
      break;
    default:
      break;
  }
}

void IQueue(KEL0TaskMain& m, KEL0Task* t) {
  t->priority = Cap(t->priority);
  t->waitFor = nullptr;
  RingAppend(&m.queues[t->priority], t);
  t->state = KEL0TASK_READY;
  WakeClass(m, ClassOf(t->priority));
}

// A task whose dependency is met goes on.
void IReady(KEL0TaskMain& m, KEL0Task* t) {
  switch (t->state) {
    case KEL0TASK_IDLE:
    case KEL0TASK_WAITING:
    case KEL0TASK_READY:
    case KEL0TASK_SIGNALLED:
      IQueue(m, t);
      break;
    case KEL0TASK_RUNNING:
    case KEL0TASK_RUNNING_WAIT:
    case KEL0TASK_RUNNING_AGAIN:
    case KEL0TASK_RUNNING_SIGNAL:
      t->state = KEL0TASK_RUNNING_AGAIN;
      break;
    default:
      break;  // cancelled: stays so
  }
}

void IBoost(KEL0TaskMain& m, KEL0Task* t, u8 p) {
  p = Cap(p);
  while (t != nullptr && t->priority > p) {
    switch (t->state) {
      case KEL0TASK_WAITING:
      case KEL0TASK_RUNNING_WAIT:
        t->priority = p;
        t = t->waitFor == t ? nullptr : t->waitFor;
        break;
      case KEL0TASK_READY:
        RingRemove(&m.queues[Cap(t->priority)], t);
        t->priority = p;
        RingAppend(&m.queues[p], t);
        WakeClass(m, ClassOf(p));
        return;
      case KEL0TASK_RUNNING_AGAIN:
        t->priority = p;
        return;
      default:
        return;
    }
  }
}

void IWakeWaiters(KEL0TaskMain& m, KEL0Task* t, u8 level) {
  KEL0Task* first = t->waiters;
  if (first == nullptr) return;
  u32 count = 1;
  for (KEL0Task* x = first->next; x != first; x = x->next) ++count;
  KEL0Task* x = first;
  for (u32 i = 0; i < count; ++i) {
    KEL0Task* next = x->next;
    if (x->threshold > level) {
      IBoost(m, t, x->priority);
    } else {
      switch (x->state) {
        case KEL0TASK_IDLE:
        case KEL0TASK_RUNNING:
        case KEL0TASK_CANCELLED:
        case KEL0TASK_SIGNALLED:
        case KEL0TASK_RUNNING_SIGNAL:
          break;
        default:
          RingRemove(&t->waiters, x);
          break;
      }
      IReady(m, x);
    }
    x = next;
  }
}

void IInsertWaiter(KEL0Task* w, KEL0Task* t) {
  KEL0Task* first = w->waiters;
  if (first == nullptr) {
    t->next = t->prev = t;
    w->waiters = t;
    return;
  }
  KEL0Task* x = first;
  do {
    if (x->threshold > t->threshold) break;
    x = x->next;
  } while (x != first);
  // insert before x (before first = at the end, unless it precedes first)
  t->next = x;
  t->prev = x->prev;
  x->prev->next = t;
  x->prev = t;
  if (x == first && first->threshold > t->threshold) w->waiters = t;
}

void ISchedule(KEL0TaskMain& m, KEL0Task* t) {
  if (t->waitFor == t) {  // gate
    if (t->state == KEL0TASK_IDLE || t->state == KEL0TASK_SIGNALLED) {
      t->state = KEL0TASK_SIGNALLED;
      t->next = t->prev = t;
      t->waitFor = nullptr;
      IWakeWaiters(m, t, t->stage);
    } else if (t->state == KEL0TASK_RUNNING || t->state == KEL0TASK_RUNNING_SIGNAL) {
      t->state = KEL0TASK_RUNNING_SIGNAL;
      t->next = t->prev = t;
      t->waitFor = nullptr;
    }
    return;
  }
  KEL0Task* w = t->waitFor;
  bool met = true;
  if (w != nullptr) {
    if (t->threshold == 0) t->threshold = 1;
    switch (w->state) {
      case KEL0TASK_IDLE:
        met = true;
        break;
      case KEL0TASK_WAITING:
      case KEL0TASK_READY:
      case KEL0TASK_SIGNALLED:
        met = t->threshold <= w->stage;
        break;
      default:
        met = false;
        break;
    }
  }
  const u8 state = t->state;
  if (!met) {
    bool running;
    if (state == KEL0TASK_IDLE || state == KEL0TASK_SIGNALLED) {
      t->state = KEL0TASK_WAITING;
      running = false;
    } else if (state == KEL0TASK_RUNNING || state == KEL0TASK_RUNNING_SIGNAL) {
      t->state = KEL0TASK_RUNNING_WAIT;
      running = true;
    } else {
      return;
    }
    IInsertWaiter(w, t);
    IBoost(m, w, t->priority);
    if (!running) IWakeWaiters(m, t, t->stage);
    return;
  }
  if (state == KEL0TASK_IDLE || state == KEL0TASK_SIGNALLED) {
    IQueue(m, t);
    IWakeWaiters(m, t, t->stage);
  } else if (state == KEL0TASK_RUNNING || state == KEL0TASK_RUNNING_SIGNAL) {
    t->state = KEL0TASK_RUNNING_AGAIN;
  }
}

void ITaskDone(KEL0TaskMain& m, KEL0Task* t) {
  switch (t->state) {
    case KEL0TASK_RUNNING_SIGNAL:
      t->state = KEL0TASK_SIGNALLED;
      IWakeWaiters(m, t, t->stage);
      break;
    case KEL0TASK_RUNNING_AGAIN:
      IQueue(m, t);
      IWakeWaiters(m, t, t->stage);
      break;
    case KEL0TASK_RUNNING_WAIT:
      t->state = KEL0TASK_WAITING;
      IWakeWaiters(m, t, t->stage);
      break;
    default:
      IWakeWaiters(m, t, 255);
      t->state = KEL0TASK_IDLE;
      break;
  }
}

void ITaskCancel(KEL0TaskMain& m, KEL0Task* t) {
  switch (t->state) {
    case KEL0TASK_IDLE:
      break;
    case KEL0TASK_WAITING:
    case KEL0TASK_READY:
      IUnlink(m, t);
      t->waitFor = nullptr;
      t->state = KEL0TASK_CANCELLED;
      ITaskDone(m, t);
      break;
    case KEL0TASK_SIGNALLED:
      t->waitFor = nullptr;
      t->state = KEL0TASK_CANCELLED;
      ITaskDone(m, t);
      break;
    case KEL0TASK_RUNNING_WAIT:
      IUnlink(m, t);
      t->waitFor = nullptr;
      t->state = KEL0TASK_CANCELLED;
      break;
    case KEL0TASK_RUNNING:
    case KEL0TASK_CANCELLED:
    case KEL0TASK_RUNNING_AGAIN:
    case KEL0TASK_RUNNING_SIGNAL:
      t->state = KEL0TASK_CANCELLED;
      break;
    default:
      t->state = KEL0TASK_IDLE;
      break;
  }
}

KEL0Task* IGetNext(KEL0TaskMain& m, KEL0Task* finished, int c) {
  Lock(m);
  if (finished != nullptr) {
    m.inCompletion[c] = 1;
    ITaskDone(m, finished);
    m.inCompletion[c] = 0;
  }
  const int low = c == kFast ? 0 : 4;
  const int high = c == kFast ? 3 : 57;
  for (;;) {
    if (c == kSlow && !m.stop) {
      Unlock(m);
      KelSleepUnless(m.layer, &m.stop, m.layer->slowTaskPauseMs.load());
      Lock(m);
    }
    if (m.stop) {
      if (m.sleeping[c]) {
        m.sleeping[c] = 0;
        kyuGiveUpSerialization(m.event[c]);
      }
      if (--m.workers == 0) kyuGiveUpSerialization(m.allEnded);
      Unlock(m);
      return nullptr;
    }
    for (int q = low; q <= high; ++q) {
      KEL0Task* t = m.queues[q];
      if (t == nullptr) continue;
      RingRemove(&m.queues[q], t);
      t->state = KEL0TASK_RUNNING;
      bool more = false;
      for (int r = q; r <= high && !more; ++r) more = m.queues[r] != nullptr;
      if (more && m.sleeping[c]) {
        m.sleeping[c] = 0;
        kyuGiveUpSerialization(m.event[c]);
      }
      Unlock(m);
      return t;
    }
    Unlock(m);
    kyuSerializeAccess(m.event[c]);
    Lock(m);
    m.sleeping[c] = 1;
  }
}

void WorkerLoop(KEL0TaskMain* m, int c) {
  KEL0Task* t = nullptr;
  while ((t = IGetNext(*m, t, c)) != nullptr) {
    KyTestPrintf(1, 1, c == kFast ? "[w[" : "[s[");
    if (t->function != nullptr) t->function(t);
    KyTestPrintf(1, 1, c == kFast ? "]w]" : "]s]");
  }
}

void KEL0TaskIWorker(void* arg) {
  WorkerLoop(static_cast<KEL0TaskMain*>(arg), kFast);
}

void KEL0TaskIWorkerSlow(void* arg) {
  K3HlpSetPrty(0);
  WorkerLoop(static_cast<KEL0TaskMain*>(arg), kSlow);
}

bool WaitCondition(KEL0TaskMain& m, KEL0Task* t, u8 stage) {
  if (m.stop || t->state == KEL0TASK_IDLE) return true;
  return (t->state == KEL0TASK_WAITING || t->state == KEL0TASK_READY ||
          t->state == KEL0TASK_SIGNALLED) &&
         t->stage >= stage;
}

struct Waiter {
  KEL0Task task;  // first member: the task function gets the waiter
  KyuSemaphore* sem;
};

// Entered with the lock held; returns without it.
void IWaitTail(KEL0TaskMain& m, KEL0Task* t, u8 stage, u8 priority) {
  if (WaitCondition(m, t, stage)) {
    Unlock(m);
    return;
  }
  Unlock(m);
  Waiter w;
  std::memset(&w, 0, sizeof w);
  w.task.waitFor = t;
  w.task.threshold = stage;
  w.task.priority = priority;
  w.task.function = KEL0TaskWaitDone;
  w.sem = kyuSemAlloc();
  if (w.sem == nullptr) {
    for (;;) {
      kyuSleep(1000);
      Lock(m);
      bool met = WaitCondition(m, t, stage);
      Unlock(m);
      if (met) return;
    }
  }
  kyuSerializeAccess(w.sem);
  Lock(m);
  if (WaitCondition(m, t, stage)) {
    Unlock(m);
    kyuSemFree(w.sem);
    return;
  }
  ISchedule(m, &w.task);
  Unlock(m);
  kyuSerializeAccess(w.sem);
  for (;;) {
    Lock(m);
    bool idle = w.task.state == KEL0TASK_IDLE;
    Unlock(m);
    if (idle) break;
    kyuSleep(1);
  }
  kyuSemFree(w.sem);
}

}  // namespace

void KEL0TaskDummyFunc(KEL0Task*) {}

void KEL0TaskWaitDone(KEL0Task* task) {
  kyuGiveUpSerialization(reinterpret_cast<Waiter*>(task)->sem);
}

void KEL0TaskSubmit(KEL0Task* task, KelLayer* layer) {
  if (task == nullptr || task->state > KEL0TASK_RUNNING_SIGNAL) return;
  KEL0TaskMain& m = M(layer);
  Lock(m);
  switch (task->state) {
    case KEL0TASK_WAITING:
    case KEL0TASK_READY:
    case KEL0TASK_RUNNING_WAIT:
    case KEL0TASK_RUNNING_AGAIN:
      break;
    default:
      if (task->state == KEL0TASK_IDLE) task->waiters = nullptr;
      if (task->function != nullptr || task->waitFor == task) ISchedule(m, task);
      break;
  }
  Unlock(m);
}

void KEL0TaskWait(KEL0Task* task, u8 stage, u8 priority, KelLayer* layer) {
  if (task == nullptr) return;
  KEL0TaskMain& m = M(layer);
  Lock(m);
  IWaitTail(m, task, stage, priority);
}

void KEL0TaskBoost(KEL0Task* task, u8 priority, KelLayer* layer) {
  if (task == nullptr) return;
  KEL0TaskMain& m = M(layer);
  Lock(m);
  IBoost(m, task, priority);
  Unlock(m);
}

void KEL0TaskCancel(KEL0Task* task, KelLayer* layer) {
  if (task == nullptr) return;
  KEL0TaskMain& m = M(layer);
  Lock(m);
  ITaskCancel(m, task);
  Unlock(m);
}

void KEL0TaskCancelWait(KEL0Task* task, KelLayer* layer) {
  if (task == nullptr) return;
  KEL0TaskMain& m = M(layer);
  Lock(m);
  ITaskCancel(m, task);
  IWaitTail(m, task, 255, 0);
}

bool KEL0TaskSystemInitNew(KelLayer* layer) {
  KEL0TaskMain& m = layer->tasks;
  std::memset(&m, 0, sizeof m);
  m.layer = layer;
  m.lock = kyuSemAlloc();
  m.allEnded = kyuSemAlloc();
  m.event[kFast] = kyuSemAlloc();
  m.event[kSlow] = kyuSemAlloc();
  if (!m.lock || !m.allEnded || !m.event[kFast] || !m.event[kSlow]) return false;
  kyuSerializeAccess(m.allEnded);
  for (int c = 0; c < 2; ++c) {
    kyuSerializeAccess(m.event[c]);
    m.sleeping[c] = 1;
  }
  const K3HlpThreadStart starts[4] = {KEL0TaskIWorker, KEL0TaskIWorker, KEL0TaskIWorker,
                                      KEL0TaskIWorkerSlow};
  for (K3HlpThreadStart start : starts) {
    Lock(m);
    ++m.workers;
    Unlock(m);
    if (K3HlpBeginThread(start, 16384, &m) == 0xFFFFFFFFu) {
      Lock(m);
      --m.workers;
      Unlock(m);
      return false;
    }
  }
  return true;
}

void KEL0TaskSystemDoneNew(KelLayer* layer) {
  KEL0TaskMain& m = layer->tasks;
  if (m.lock && m.allEnded && m.event[kFast] && m.event[kSlow]) {
    Lock(m);
    m.stop = 1;
    KelWakeSleepers(layer);
    for (int c = 0; c < 2; ++c) {
      if (m.sleeping[c]) {
        m.sleeping[c] = 0;
        kyuGiveUpSerialization(m.event[c]);
      }
    }
    if (m.workers > 0) {
      Unlock(m);
      kyuSerializeAccess(m.allEnded);
      Lock(m);
    }
  }
  kyuSemFree(m.lock);
  kyuSemFree(m.allEnded);
  kyuSemFree(m.event[kFast]);
  kyuSemFree(m.event[kSlow]);
  std::memset(&m, 0, sizeof m);
  m.layer = layer;
}
