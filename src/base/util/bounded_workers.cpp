#include "base/util/bounded_workers.hpp"

#include <algorithm>
#include <utility>

namespace {

bool Wanted(const BoundedWorkers::Job& job) {
  return !job.wanted || job.wanted();
}

}  // namespace

BoundedWorkers::BoundedWorkers(unsigned threads, unsigned waiting)
    : threads_(threads > 0 ? threads : 1), waitingBound_(waiting) {}

BoundedWorkers::~BoundedWorkers() {
  std::map<std::string, Queue> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    dropped.swap(waiting_);
    turns_.clear();
    waitingCount_ = 0;
  }
  wake_.notify_all();
  // The tasks never run go first, outside the lock (their destructors may
  // post or log), then the running ones finish.
  dropped.clear();
  for (std::thread& t : workers_)
    if (t.joinable()) t.join();
}

bool BoundedWorkers::Submit(Task task) {
  Job job;
  job.run = std::move(task);
  return Submit(std::move(job));
}

bool BoundedWorkers::Submit(Job job) {
  std::vector<Job> gone;
  Job displaced;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) {
      Sweep(&gone);
      const bool workerFree = idle_ > waitingCount_ || workers_.size() < threads_;
      taken = workerFree || waitingCount_ < waitingBound_;
      if (!taken) {
        // Full: the key with the most waiting gives way; among keys as far
        // ahead, the one whose oldest task came first.
        auto own = waiting_.find(job.key);
        const std::size_t ownCount = own != waiting_.end() ? own->second.size() : 0;
        auto most = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
          if (it == own) continue;
          if (most == waiting_.end() || it->second.size() > most->second.size() ||
              (it->second.size() == most->second.size() &&
               it->second.front().order < most->second.front().order))
            most = it;
        }
        if (most != waiting_.end() && most->second.size() > ownCount) {
          displaced = std::move(most->second.front().job);
          most->second.pop_front();
          --waitingCount_;
          if (most->second.empty()) Forget(most);
          taken = true;
        }
      }
      if (taken) {
        Queue& queue = waiting_[job.key];
        if (queue.empty()) turns_.push_back(job.key);
        queue.push_back(Waiting{std::move(job), ++submitted_});
        ++waitingCount_;
        if (idle_ < waitingCount_ && workers_.size() < threads_)
          workers_.emplace_back([this] { Run(); });
      }
    }
  }
  if (taken) wake_.notify_one();
  // Outside the lock: what the tasks own may post or log as it goes.
  gone.clear();
  if (displaced.dropped) displaced.dropped();
  return taken;
}

void BoundedWorkers::SetWaitingBound(unsigned waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  waitingBound_ = waiting;
}

BoundedWorkers::Counts BoundedWorkers::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts c;
  c.running = running_;
  for (const auto& [key, queue] : waiting_)
    for (const Waiting& w : queue) c.waiting += Wanted(w.job) ? 1 : 0;
  return c;
}

void BoundedWorkers::Sweep(std::vector<Job>* gone) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Queue& queue = it->second;
    for (auto w = queue.begin(); w != queue.end();) {
      if (Wanted(w->job)) {
        ++w;
        continue;
      }
      gone->push_back(std::move(w->job));
      w = queue.erase(w);
      --waitingCount_;
    }
    auto next = std::next(it);
    if (queue.empty()) Forget(it);
    it = next;
  }
}

void BoundedWorkers::Forget(std::map<std::string, Queue>::iterator it) {
  turns_.erase(std::find(turns_.begin(), turns_.end(), it->first));
  waiting_.erase(it);
}

bool BoundedWorkers::Take(Job* job) {
  if (turns_.empty()) return false;
  const std::string key = std::move(turns_.front());
  turns_.pop_front();
  auto it = waiting_.find(key);
  *job = std::move(it->second.front().job);
  it->second.pop_front();
  --waitingCount_;
  if (it->second.empty())
    waiting_.erase(it);
  else
    turns_.push_back(key);
  return true;
}

void BoundedWorkers::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stop_ || waitingCount_ > 0; });
    --idle_;
    if (stop_) return;
    std::vector<Job> gone;
    Sweep(&gone);
    Job job;
    const bool any = Take(&job);
    if (any) ++running_;
    lock.unlock();
    gone.clear();
    if (any) job.run();
    // The task and what it owns go before the next one is taken.
    job = Job();
    lock.lock();
    if (any) --running_;
  }
}
