// Task system of the encryption layer: a run-to-completion scheduler for the
// layer's long computations, with 65 priority levels (0 most urgent), three
// fast workers (priorities 0..3) and one slow worker (4..57), dependencies
// between tasks with stage thresholds, gates, priority inheritance and
// cancellation. Callers own the task records; the system only links them.
#pragma once

#include "ktl/kel/kel.hpp"

struct KEL0Task;
typedef void (*KEL0TaskFunc)(KEL0Task* task);

// Task record: zeroed by its owner before first use.
struct KEL0Task {
  KEL0Task* next;  // run queue or waiter ring links
  KEL0Task* prev;
  KEL0Task* waiters;  // first of the ring of tasks waiting for this one
  KEL0Task* waitFor;  // the task this one depends on; itself for a gate
  KEL0TaskFunc function;
  u8 priority;   // 0..64 (above 64 counts as 64)
  u8 state;      // KEL0TASK_*
  u8 stage;      // progress; waiters with a threshold up to it are released
  u8 threshold;  // stage of waitFor needed (0 taken as 1; 255 = until it ended)
};

enum : u8 {
  KEL0TASK_IDLE = 0,
  KEL0TASK_WAITING = 1,
  KEL0TASK_READY = 2,
  KEL0TASK_RUNNING = 3,
  KEL0TASK_CANCELLED = 4,
  KEL0TASK_RUNNING_WAIT = 5,    // running, then waits for its dependency
  KEL0TASK_RUNNING_AGAIN = 6,   // running, then runs once more
  KEL0TASK_SIGNALLED = 7,       // a gate that reached its stage
  KEL0TASK_RUNNING_SIGNAL = 8,  // running, signalled meanwhile
};

constexpr int KEL0TASK_PRIORITIES = 65;

// The system record of one layer.
struct KEL0TaskMain {
  KEL0Task* queues[KEL0TASK_PRIORITIES];
  KyuSemaphore* event[2];  // 0 fast, 1 slow: wake-up events
  u8 sleeping[2];          // the event is armed
  u8 inCompletion[2];
  KyuSemaphore* lock;
  KyuSemaphore* allEnded;
  u32 workers;
  volatile u8 stop;
  KelLayer* layer;
};

void KEL0TaskSubmit(KEL0Task* task, KelLayer* layer = nullptr);
void KEL0TaskWait(KEL0Task* task, u8 stage, u8 priority, KelLayer* layer = nullptr);
void KEL0TaskBoost(KEL0Task* task, u8 priority, KelLayer* layer = nullptr);
void KEL0TaskCancel(KEL0Task* task, KelLayer* layer = nullptr);
void KEL0TaskCancelWait(KEL0Task* task, KelLayer* layer = nullptr);
void KEL0TaskDummyFunc(KEL0Task* task);
void KEL0TaskWaitDone(KEL0Task* task);
