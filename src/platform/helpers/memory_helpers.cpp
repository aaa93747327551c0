#include "platform/helpers/memory_helpers.hpp"

#include <signal.h>

namespace platform {
namespace helpers {

void MemoryHelperSystem::End(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = processes_.find(pid);
  if (it != processes_.end()) it->second = true;
  changed_.notify_all();
}

void MemoryHelperSystem::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return processes_.empty(); });
}

std::vector<std::string> MemoryHelperSystem::Spawned() {
  std::lock_guard<std::mutex> lock(mutex_);
  return spawned_;
}

std::vector<MemoryHelperSystem::Signalled> MemoryHelperSystem::Signals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return signals_;
}

size_t MemoryHelperSystem::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& p : processes_) n += p.second ? 0 : 1;
  return n;
}

pid_t MemoryHelperSystem::Spawn(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  spawned_.push_back(path);
  const pid_t pid = next_++;
  processes_[pid] = false;
  return pid;
}

void MemoryHelperSystem::WaitEnded(pid_t pid) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    auto it = processes_.find(pid);
    return it == processes_.end() || it->second;
  });
}

void MemoryHelperSystem::Reap(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.erase(pid);
  changed_.notify_all();
}

bool MemoryHelperSystem::Signal(pid_t pid, int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  signals_.push_back({pid, signal});
  auto it = processes_.find(pid);
  if (it == processes_.end()) return false;
  if (signal == SIGKILL) it->second = true;
  changed_.notify_all();
  return true;
}

}  // namespace helpers
}  // namespace platform
