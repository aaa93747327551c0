// Tasks run on threads of their own, a bounded number at once.
//
// At most `threads` tasks run at once; further ones wait in order, at most
// `waiting` of them. A task beyond both is refused: Submit returns false and
// the task is destroyed unrun. The threads are started as tasks come (never
// more than `threads`) and wait for more once they are idle.
//
// Destroying the workers runs no further task: the waiting ones are
// destroyed unrun and the running ones finish first. A task must therefore
// own everything it uses (its destructor gives back what it did not use).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BoundedWorkers {
 public:
  using Task = std::function<void()>;

  struct Counts {
    unsigned running = 0;
    unsigned waiting = 0;
  };

  BoundedWorkers(unsigned threads, unsigned waiting);
  ~BoundedWorkers();
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  // Runs the task on a worker, now or once one is free; false (and the task
  // destroyed) when as many tasks as the bounds allow are running and waiting.
  bool Submit(Task task);
  // Changes the bound on waiting tasks; tasks already waiting stay.
  void SetWaitingBound(unsigned waiting);
  Counts Count() const;

 private:
  void Run();

  const unsigned threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> waiting_;
  unsigned waitingBound_;
  unsigned running_ = 0;
  unsigned idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};
