// Runs the real zelvohostd under a private ZELVO_ROOT with fake_engine
// installed as its engine. The test process is a child subreaper, so the
// daemon's detached watchdog and any orphaned engine come back to it and are
// reaped here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../child_process.hpp"

namespace daemontest {

using Clock = std::chrono::steady_clock;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive and not a zombie.
inline bool Running(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

struct EngineRun {
  pid_t pid;
  pid_t parent;       // the worker (or the daemon without daemon mode)
  pid_t grandparent;  // the watchdog in daemon mode
};

class DaemonRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The worker without daemon mode sends its go-ahead to whoever started it.
    signal(SIGUSR1, SIG_IGN);
  }

  DaemonRoot() {
    char tmpl[] = "/tmp/zelvo-hostd-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"/usr", "/usr/sbin", "/engine", "/var", "/var/log"}) mkdir((root_ + d).c_str(), 0755);
    if (symlink(FAKE_ENGINE_PATH, (root_ + "/usr/sbin/zelvohost").c_str()) != 0) ADD_FAILURE() << "symlink";
  }

  ~DaemonRoot() override {
    for (auto& started : started_) started->Kill();
    for (const EngineRun& r : Runs()) {
      kill(-r.parent, SIGKILL);
      kill(r.parent, SIGKILL);
      kill(r.pid, SIGKILL);
      if (r.grandparent > 1 && r.grandparent != getpid()) kill(r.grandparent, SIGKILL);
    }
    ReapAll();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Collects every child that has ended; waits up to 30 s for the ones killed.
  static void ReapAll() {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int status;
      pid_t w = waitpid(-1, &status, WNOHANG);
      if (w > 0) continue;
      if (w < 0 && errno == ECHILD) return;
      if (Clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Control(const std::vector<std::string>& lines) {
    std::ofstream out(root_ + "/engine/control");
    for (const auto& l : lines) out << l << "\n";
  }

  std::vector<EngineRun> Runs() const {
    std::vector<EngineRun> runs;
    std::istringstream in(ReadFile(root_ + "/engine/runs"));
    for (EngineRun r; in >> r.pid >> r.parent >> r.grandparent;) runs.push_back(r);
    return runs;
  }

  bool WaitRuns(std::size_t n) {
    return WaitFor([&] { return Runs().size() >= n; });
  }

  // Starts zelvohostd with these arguments; serviceManager sets INVOCATION_ID.
  // Its pause before a restart is shortened: the tests end engines many times.
  pid_t Start(const std::vector<std::string>& args, bool serviceManager = false, const std::string& tag = "d") {
    std::vector<std::string> argv{ZELVOHOSTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // SIGUSR1 at its default: this process ignores it, and the daemon's
    // starter must not inherit that.
    started_.push_back(std::make_unique<testpeers::ChildProcess>(
        argv,
        testpeers::ChildOptions()
            .Env({"ZELVO_ROOT=" + root_, serviceManager ? "INVOCATION_ID=test" : "INVOCATION_ID",
                  "ZELVOHOSTD_RESTART_PAUSE_MS=100"})
            .OutputTo(root_ + "/" + tag + ".out")
            .MergeStderr()
            .DefaultSignals({SIGUSR1})));
    return started_.back()->pid();
  }

  std::string Output(const std::string& tag = "d") const { return ReadFile(root_ + "/" + tag + ".out"); }
  std::string Log() const { return ReadFile(root_ + "/var/log/zelvo/zelvo_host_daemon.log"); }

  // The exit code of a child (or adopted orphan); nothing when it did not
  // end in time or was killed by a signal.
  std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    for (auto& started : started_) {
      if (started->pid() != pid) continue;
      const int status = started->Wait(limit);
      if (status == -1) ADD_FAILURE() << "process " << pid << " did not end";
      if (status == -1 || !WIFEXITED(status)) return std::nullopt;
      return WEXITSTATUS(status);
    }
    std::optional<int> code;
    bool ended = WaitFor(
        [&] {
          int status;
          pid_t w = waitpid(pid, &status, WNOHANG);
          if (w != pid) return false;
          if (WIFEXITED(status)) code = WEXITSTATUS(status);
          return true;
        },
        limit);
    if (!ended) ADD_FAILURE() << "process " << pid << " did not end";
    return code;
  }

  // The watchdog of a daemon started in daemon mode: the parent of the first
  // engine's worker.
  pid_t Watchdog() {
    if (!WaitRuns(1)) return -1;
    return Runs()[0].grandparent;
  }

  bool LockIsFree() const {
    int fd = open((root_ + "/run/zelvo/zelvohostd.lock").c_str(), O_RDWR);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  std::string root_;
  // The daemons started here; orphans that come to this process are reaped
  // by pid.
  std::vector<std::unique_ptr<testpeers::ChildProcess>> started_;
};

}  // namespace daemontest
