#include "base/util/bounded_workers.hpp"

#include <utility>

BoundedWorkers::BoundedWorkers(unsigned threads, unsigned waiting)
    : threads_(threads > 0 ? threads : 1), waitingBound_(waiting) {}

BoundedWorkers::~BoundedWorkers() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    dropped.swap(waiting_);
  }
  wake_.notify_all();
  // The tasks never run go first, outside the lock (their destructors may
  // post or log), then the running ones finish.
  dropped.clear();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

bool BoundedWorkers::Submit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    const bool workerFree = idle_ > waiting_.size() || workers_.size() < threads_;
    if (!workerFree && waiting_.size() >= waitingBound_) return false;
    waiting_.push_back(std::move(task));
    if (idle_ < waiting_.size() && workers_.size() < threads_)
      workers_.emplace_back([this] { Run(); });
  }
  wake_.notify_one();
  return true;
}

void BoundedWorkers::SetWaitingBound(unsigned waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitingBound_ = waiting;
}

BoundedWorkers::Counts BoundedWorkers::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts c;
  c.running = running_;
  c.waiting = static_cast<unsigned>(waiting_.size());
  return c;
}

void BoundedWorkers::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    --idle_;
    if (stop_) return;
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    lock.unlock();
    task();
    // The task and what it owns go before the next one is taken.
    task = nullptr;
    lock.lock();
    --running_;
  }
}
