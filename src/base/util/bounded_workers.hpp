// Tasks run on threads of their own, a bounded number at once.
//
// At most `threads` tasks run at once; further ones wait, at most `waiting`
// of them. The threads are started as tasks come (never more than
// `threads`) and wait for more once they are idle.
//
// Each task has a key (who it is for, such as the address of the caller it
// serves). Waiting tasks are taken by key in turn: one of each key that has
// any waiting, round after round, and within a key in the order they came.
// A task of a key that has none waiting thus waits behind at most one of
// each other key's, however many another key has waiting.
//
// A task may say whether it is still wanted: one that is no longer wanted
// while it waits is dropped unrun, and no longer counts against the bound
// from that moment (the workers look each time they count or take a task).
// A task that has started runs to its end.
//
// When as many tasks as the bounds allow are running and waiting, the key
// with the most tasks waiting gives way: a newcomer whose key has at least
// as many waiting as any other key is refused (Submit returns false and
// the task is destroyed unrun); otherwise the oldest waiting task of the
// key with the most waiting is dropped for it (its `dropped` is called
// instead of its run, on the submitting thread). So a refusal never falls
// on a key that has nothing waiting while another has.
//
// Destroying the workers runs no further task: the waiting ones are
// destroyed unrun and the running ones finish first. A task must therefore
// own everything it uses (its destructor gives back what it did not use).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BoundedWorkers {
 public:
  using Task = std::function<void()>;

  struct Job {
    Task run;
    // Waiting tasks are taken in turn by key.
    std::string key;
    // Whether the task is still wanted (none: always). It is called with the
    // workers' lock held, from any thread: it must be quick and take no lock
    // that is held while calling the workers.
    std::function<bool()> wanted;
    // Called (on the submitting thread of another key's task) when the task
    // was waiting and is dropped to make room for that one.
    Task dropped;
  };

  struct Counts {
    unsigned running = 0;
    unsigned waiting = 0;  // wanted ones
  };

  BoundedWorkers(unsigned threads, unsigned waiting);
  ~BoundedWorkers();
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  // Runs the task on a worker, now or once one is free; false (and the task
  // destroyed) when the bounds allow no more and its key gives way (above).
  bool Submit(Job job);
  // A task without a key that is always wanted.
  bool Submit(Task task);
  // Changes the bound on waiting tasks; tasks already waiting stay.
  void SetWaitingBound(unsigned waiting);
  Counts Count() const;

 private:
  struct Waiting {
    Job job;
    std::uint64_t order;  // when it came
  };
  using Queue = std::deque<Waiting>;

  void Run();
  // Moves the waiting tasks that are no longer wanted to `gone` (destroyed
  // by the caller once the lock is let go).
  void Sweep(std::vector<Job>* gone);
  // The next waiting task in turn; false when none waits.
  bool Take(Job* job);
  // Removes a key whose queue is empty from the turns.
  void Forget(std::map<std::string, Queue>::iterator it);

  const unsigned threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Waiting tasks by key, and the keys with any waiting in the order they
  // take their next turn.
  std::map<std::string, Queue> waiting_;
  std::deque<std::string> turns_;
  unsigned waitingCount_ = 0;
  std::uint64_t submitted_ = 0;
  unsigned waitingBound_;
  unsigned running_ = 0;
  unsigned idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};
