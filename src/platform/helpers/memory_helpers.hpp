// An in-memory helper backend for tests: spawned programs are records that
// end when the test ends them or when they are sent a signal.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/helpers/helpers.hpp"

namespace platform {
namespace helpers {

class MemoryHelperSystem : public HelperSystem {
 public:
  struct Signalled {
    pid_t pid;
    int signal;
  };
  // Ends a helper as if it had exited by itself.
  void End(pid_t pid);
  // Blocks until no helper is running or reaped-pending.
  void WaitIdle();
  std::vector<std::string> Spawned();
  std::vector<Signalled> Signals();
  size_t Running();

  pid_t Spawn(const std::string& path) override;
  void WaitEnded(pid_t pid) override;
  void Reap(pid_t pid) override;
  bool Signal(pid_t pid, int signal) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t next_ = 1000;
  std::map<pid_t, bool> processes_;  // pid -> ended (not reaped yet)
  std::vector<std::string> spawned_;
  std::vector<Signalled> signals_;
};

}  // namespace helpers
}  // namespace platform
