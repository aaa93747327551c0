// In-memory process control for tests: records what would have been done
// and answers Run from a table.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/process/process.hpp"

namespace platform {
namespace process {

class MemoryProcessSystem : public ProcessSystem {
 public:
  pid_t Fork() override;
  void Exec(const std::string& path, const std::vector<std::string>& argv) override;
  bool Kill(pid_t pid, int signal) override;
  bool SetParentDeathSignal(int signal) override;
  bool StartedByServiceManager() override;
  RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;

  // The answer to Run for a program name (argv[0]); unknown programs do not start.
  void SetResult(const std::string& program, RunResult result);
  void SetServiceManager(bool started);

  std::vector<std::vector<std::string>> Runs() const;
  std::vector<std::pair<pid_t, int>> Kills() const;
  std::vector<std::vector<std::string>> Execs() const;
  int DeathSignal() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RunResult> results_;
  std::vector<std::vector<std::string>> runs_, execs_;
  std::vector<std::pair<pid_t, int>> kills_;
  pid_t nextPid_ = 1000;
  int deathSignal_ = 0;
  bool serviceManager_ = false;
};

}  // namespace process
}  // namespace platform
