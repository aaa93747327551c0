#include "platform/process/memory_process.hpp"

namespace platform {
namespace process {

pid_t MemoryProcessSystem::Fork() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextPid_++;
}

void MemoryProcessSystem::Exec(const std::string& path, const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> call{path};
  call.insert(call.end(), argv.begin(), argv.end());
  execs_.push_back(std::move(call));
}

bool MemoryProcessSystem::Kill(pid_t pid, int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  kills_.emplace_back(pid, signal);
  return true;
}

bool MemoryProcessSystem::SetParentDeathSignal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  deathSignal_ = signal;
  return true;
}

bool MemoryProcessSystem::StartedByServiceManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serviceManager_;
}

RunResult MemoryProcessSystem::Run(const std::vector<std::string>& argv, std::chrono::milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs_.push_back(argv);
  if (argv.empty()) return {};
  auto it = results_.find(argv[0]);
  return it == results_.end() ? RunResult{} : it->second;
}

void MemoryProcessSystem::SetResult(const std::string& program, RunResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_[program] = std::move(result);
}

void MemoryProcessSystem::SetServiceManager(bool started) {
  std::lock_guard<std::mutex> lock(mutex_);
  serviceManager_ = started;
}

std::vector<std::vector<std::string>> MemoryProcessSystem::Runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

std::vector<std::pair<pid_t, int>> MemoryProcessSystem::Kills() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kills_;
}

std::vector<std::vector<std::string>> MemoryProcessSystem::Execs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return execs_;
}

int MemoryProcessSystem::DeathSignal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deathSignal_;
}

}  // namespace process
}  // namespace platform
