// The signal state a started program gets. StarterSignals gives the calling
// thread the signal state of the engine's and the daemon's threads; a copy
// of the signal_probe peer (tests/peers/signal_probe) started from there
// reports its mask and ignored signals, and EndsAtSigterm ends it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testpeers {

// For its lifetime: the calling thread blocks what the engine's signal
// thread and the daemon's loops take (HUP, INT, QUIT, TERM, TSTP, CHLD,
// USR1, USR2), and the process ignores SIGPIPE and SIGHUP, as the engine
// and the daemon ignore SIGPIPE. Threads started meanwhile inherit the mask.
class StarterSignals {
 public:
  StarterSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_);
    sigaction(SIGHUP, &ignore, &hup_);
  }
  ~StarterSignals() {
    sigaction(SIGHUP, &hup_, nullptr);
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  StarterSignals(const StarterSignals&) = delete;
  StarterSignals& operator=(const StarterSignals&) = delete;

 private:
  sigset_t mask_;
  struct sigaction pipe_ {}, hup_ {};
};

struct SignalState {
  pid_t pid = -1;
  unsigned long long blocked = ~0ull;  // SigBlk
  unsigned long long ignored = ~0ull;  // SigIgn
};

// The pid, SigBlk and SigIgn lines of a probe's report or of a /proc status.
inline SignalState ParseSignalState(const std::string& text) {
  SignalState state;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    if (name == "pid") state.pid = static_cast<pid_t>(std::stol(value));
    if (name == "SigBlk") state.blocked = std::stoull(value, nullptr, 16);
    if (name == "SigIgn") state.ignored = std::stoull(value, nullptr, 16);
  }
  return state;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The signal state of a running process, from its /proc status.
inline SignalState SignalStateOf(pid_t pid) {
  SignalState state = ParseSignalState(ReadWhole("/proc/" + std::to_string(pid) + "/status"));
  state.pid = pid;
  return state;
}

// Copies the probe to `path` (mode 0755): a copy, so that a program started
// as another user can run it however the build folder is protected. It
// reports to path + ".sig", so the folder must be writable by that user.
inline bool InstallSignalProbe(const std::string& path) {
  std::error_code error;
  std::filesystem::copy_file(SIGNAL_PROBE_PATH, path,
                             std::filesystem::copy_options::overwrite_existing, error);
  return !error && chmod(path.c_str(), 0755) == 0;
}

// The report of the probe installed at `program`, once it is there (within
// 120 s); nothing when it never came.
inline std::optional<SignalState> ProbeReport(const std::string& program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string path = program + ".sig";
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ParseSignalState(ReadWhole(path));
}

// Gone, or a zombie that nobody collected yet.
inline bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Sends SIGTERM to `pid` and waits (up to 120 s) for it to end.
inline bool EndsAtSigterm(pid_t pid) {
  if (pid <= 1 || kill(pid, SIGTERM) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A started program runs with nothing blocked or ignored, and SIGTERM ends
// it; one that could not end so is killed.
inline void ExpectDefaultSignals(const std::optional<SignalState>& state, const std::string& what) {
  ASSERT_TRUE(state.has_value()) << what << ": no report";
  EXPECT_EQ(state->blocked, 0ull) << what << ": blocked signals";
  EXPECT_EQ(state->ignored, 0ull) << what << ": ignored signals";
  const unsigned long long term = 1ull << (SIGTERM - 1);
  if ((state->blocked | state->ignored) & term) {
    kill(state->pid, SIGKILL);
    return;
  }
  EXPECT_TRUE(EndsAtSigterm(state->pid)) << what << ": still running after SIGTERM";
}

}  // namespace testpeers
