// zelvohostd: the command line, the restart limits and the process chain
// (starter, watchdog, worker) that keeps the host engine running.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/qlog/qlog.hpp"

namespace hostd {

struct LogConfig : qlog::config {
  LogConfig();
  std::string logfile_file_name = "zelvo_host_daemon.log";
  std::string logfile_folder;
  std::string global_level, console_level, file_level, syslog_level;
  std::vector<std::string> module_entries;

  static std::pair<std::string, qlog::severity_level> parse_log_config_key_value(const std::string& entry);
  void parse_log_config_params();
};

struct Params {
  LogConfig logConfig;
  bool daemon = true;
};

enum class ParseOutcome { Ok, Help, Error };

// Fills params from the command line. "help" prints the option list to out
// (the caller then ends with 0); a parse error is printed to out and leaves
// every value at its default.
ParseOutcome parse_arguments(Params& params, int argc, char** argv, std::ostream& out);

// Counts abnormal ends in a sliding period: the limit is reached when more
// than `maxRestarts` happened within `period` seconds.
class RestartMonitor {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds
  RestartMonitor(unsigned maxRestarts, unsigned period, Clock clock = {});
  bool restart_limit_reached();

 private:
  unsigned maxRestarts_;
  unsigned period_;
  Clock clock_;
  std::deque<std::int64_t> history_;
};

// The pause before restarting an engine that found another user at the
// console: doubles from 1 s up to 60 s while such ends follow each other.
class ConsoleBusyBackoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{60};
  std::chrono::seconds next();
  void reset() { current_ = std::chrono::seconds(0); }

 private:
  std::chrono::seconds current_{0};
};

// Exit code of the engine (and of the worker) when a user other than root is
// logged in at the console.
constexpr int kConsoleBusyExit = 2;
// Exit code of the engine when it could not take its single-instance lock,
// most often because another engine runs on this machine.
constexpr int kEngineLockedExit = 37;

int Main(int argc, char** argv);

// How a child process ended, for the log, from its wait status: "exit
// status N" or "killed by signal SIGKILL (9)".
std::string EndOfProcess(int waitStatus);

}  // namespace hostd
