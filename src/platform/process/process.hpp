// Process control: starting, signalling and supervising programs. The daemon
// forks its chain of processes and the engine through here, and runs the
// network tools without a shell and within a time limit.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace process {

struct RunResult {
  bool started = false;   // the program was found and began to run
  bool timedOut = false;  // it was killed at the time limit
  int status = 0;         // wait status (0 when it did not run)
  std::string output;     // its standard output (at most kMaxOutput bytes)
};

class ProcessSystem {
 public:
  static constexpr std::size_t kMaxOutput = 1024 * 1024;

  virtual ~ProcessSystem() = default;
  // fork(): the child's id in the parent, 0 in the child, -1 on failure.
  virtual pid_t Fork() = 0;
  // Replaces the process by the program at `path` (no PATH search) with the
  // given arguments; returns only on failure.
  virtual void Exec(const std::string& path, const std::vector<std::string>& argv) = 0;
  // Sends `signal` to a process, or to a process group when pid is negative.
  virtual bool Kill(pid_t pid, int signal) = 0;
  // The calling process gets `signal` when the thread that forked it ends.
  virtual bool SetParentDeathSignal(int signal) = 0;
  // Started by the service manager: the parent is process 1, or systemd's
  // INVOCATION_ID is set.
  virtual bool StartedByServiceManager() = 0;
  // Runs argv[0] (searched in PATH) with exactly these arguments, never
  // through a shell; standard input and error are /dev/null. The program
  // and everything in its process group are killed at the time limit.
  virtual RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<ProcessSystem> MakeLinuxProcessSystem();

// The process's limit of open descriptors, before and after it was raised.
struct OpenFileLimit {
  unsigned long long softBefore = 0;
  unsigned long long soft = 0;
  unsigned long long hard = 0;
  bool ok = false;  // the limit could be read (and, below its hard limit, raised)
};
// Raises the soft limit of open descriptors to the hard limit, so that the
// guests a server keeps find their descriptors.
OpenFileLimit RaiseOpenFileLimit();
// The soft limit of open descriptors now (0: unknown or unlimited).
unsigned long long OpenFileSoftLimit();

// Marks every descriptor from 3 up close-on-exec, so that a program started
// after it inherits none of this process's sockets, pipes or files (a
// listening socket kept by a child would hold the port after the engine
// ended). Async-signal-safe: for a forked child just before exec.
void CloseDescriptorsOnExec();

// Every signal at its default action and none blocked, so that a program
// this process starts inherits neither the signals the engine's and the
// daemon's loops keep blocked for themselves nor the ones they ignore
// (SIGPIPE): an agent or engine that kept SIGTERM blocked would outlive the
// request to end. Async-signal-safe: for a forked child just before exec.
void ResetSignalsForExec();

// The same for a program started with posix_spawn: adds
// POSIX_SPAWN_SETSIGMASK and POSIX_SPAWN_SETSIGDEF to the flags `attr`
// already has, with an empty mask and every signal at its default action.
// 0, or the error of the failing call.
int SetDefaultSignals(posix_spawnattr_t* attr);

ProcessSystem& Processes();
// Installs `system` (null restores the Linux backend); the caller keeps it.
void SetProcessSystemForTesting(ProcessSystem* system);

}  // namespace process
}  // namespace platform
