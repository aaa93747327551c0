// The daemon's command line: options, case, prefixes, implicit values,
// module levels, errors and the help text.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/hostd.hpp"

namespace hostd {
namespace {

struct Parsed {
  ParseOutcome outcome;
  Params params;
  std::string out;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zelvohostd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  std::ostringstream out;
  p.outcome = parse_arguments(p.params, static_cast<int>(argv.size()), argv.data(), out);
  p.out = out.str();
  return p;
}

TEST(CommandLine, OptionsTable) {
  using M = std::vector<std::pair<std::string, qlog::severity_level>>;
  struct Case {
    std::vector<std::string> args;
    bool daemon;
    qlog::severity_level file, console, syslog, global;
    std::string logfile;
    M modules;
  } cases[] = {
      {{}, true, qlog::info, qlog::no_log, qlog::no_log, qlog::trace, "/var/log/zelvo/zelvo_host_daemon.log", {}},
      {{"--daemon=false"}, false, qlog::info, qlog::no_log, qlog::no_log, qlog::trace,
       "/var/log/zelvo/zelvo_host_daemon.log", {}},
      {{"-dOFF"}, false, qlog::info, qlog::no_log, qlog::no_log, qlog::trace, "/var/log/zelvo/zelvo_host_daemon.log", {}},
      // Standing alone, an option with an implicit value does not take the next word.
      {{"--console-log-level", "--daemon", "No"}, true, qlog::info, qlog::trace, qlog::no_log, qlog::trace,
       "/var/log/zelvo/zelvo_host_daemon.log", {}},
      {{"--FILE-LOG-LEVEL=debug", "--syslog=error", "--logfile-folder", "/tmp"}, true, qlog::debug, qlog::no_log,
       qlog::error, qlog::trace, "/tmp/zelvo_host_daemon.log", {}},
      {{"--global-log-level=warning", "--file-log-level=loud"}, true, qlog::no_log, qlog::no_log, qlog::no_log,
       qlog::warning, "/var/log/zelvo/zelvo_host_daemon.log", {}},
      {{"--modules-log-level", "hostmonitorserver", "--modules-log-level=engine=", "--modules-log-level=x=debug",
        "--modules-log-level=y=verbose", "--modules-log-level==debug"},
       true, qlog::info, qlog::no_log, qlog::no_log, qlog::trace, "/var/log/zelvo/zelvo_host_daemon.log",
       M{{"hostmonitorserver", qlog::trace}, {"engine", qlog::trace}, {"x", qlog::debug}, {"y", qlog::no_log},
         {"", qlog::debug}}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    Parsed p = Parse(c.args);
    ASSERT_EQ(p.outcome, ParseOutcome::Ok) << p.out;
    const LogConfig& lc = p.params.logConfig;
    EXPECT_EQ(p.params.daemon, c.daemon);
    EXPECT_EQ(lc.file_log_level, c.file);
    EXPECT_EQ(lc.console_log_level, c.console);
    EXPECT_EQ(lc.syslog_log_level, c.syslog);
    EXPECT_EQ(lc.global_log_level, c.global);
    EXPECT_EQ(lc.logfile_name, c.logfile);
    EXPECT_EQ(lc.logfile_folder_old, "/var/log/zelvo/zelvo_host_daemon_old");
    EXPECT_EQ(lc.modules, c.modules);
  }
}

TEST(CommandLine, SizesAndDefaults) {
  Parsed p = Parse({"--logfile-rotation-size=1000", "--logfile-max=2000"});
  ASSERT_EQ(p.outcome, ParseOutcome::Ok) << p.out;
  EXPECT_EQ(p.params.logConfig.logfile_rotation_size, 1000u);
  EXPECT_EQ(p.params.logConfig.logfile_max_size, 2000u);
  EXPECT_EQ(p.params.logConfig.logfile_min_free_space, 100u * 1024 * 1024);
}

TEST(CommandLine, ErrorsKeepDaemonModeAndSwitchLoggingOff) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--daemon=maybe"}, {"--log=/tmp"}, {"--no-such-option"}, {"--help=1"},
           {"--logfile-rotation-size=big"}}) {
    SCOPED_TRACE(args[0]);
    Parsed p = Parse(args);
    EXPECT_EQ(p.outcome, ParseOutcome::Error);
    EXPECT_EQ(p.out.rfind("program options parse error: ", 0), 0u) << p.out;
    EXPECT_TRUE(p.params.daemon);
    EXPECT_EQ(p.params.logConfig.file_log_level, qlog::no_log);
    EXPECT_EQ(p.params.logConfig.console_log_level, qlog::no_log);
  }
}

TEST(CommandLine, HelpListsOptionsAndLevels) {
  Parsed p = Parse({"--help"});
  EXPECT_EQ(p.outcome, ParseOutcome::Help);
  EXPECT_EQ(p.out.rfind("Options:", 0), 0u);
  for (const char* text : {"--daemon", "Daemonize", "--logfile-min-free-space", "List program options"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(p.out.find("\nLog levels:\n\tno_log - disable logging\n\tcritical\n\terror\n\twarning\n\tinfo\n"
                       "\tdebug\n\ttrace\n"),
            std::string::npos)
      << p.out;
}

// How a child ended, as the daemon logs an engine's end: its exit status, or
// the name and number of the signal that killed it.
TEST(ProcessEnd, ExitStatusOrTheSignalsName) {
  const struct {
    int signal;  // 0: exits with 3
    const char* text;
  } cases[] = {{0, "exit status 3"},
               {SIGKILL, "killed by signal SIGKILL (9)"},
               {SIGTERM, "killed by signal SIGTERM (15)"},
               {SIGINT, "killed by signal SIGINT (2)"}};
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.signal == 0) _exit(3);
      signal(c.signal, SIG_DFL);
      raise(c.signal);
      _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(hostd::EndOfProcess(status).rfind(c.text, 0), 0u) << hostd::EndOfProcess(status);
  }
}

TEST(RestartLimits, ElevenEndsWithinThePeriodReachTheLimit) {
  std::int64_t now = 1000;
  RestartMonitor monitor(10, 180, [&] { return now; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(monitor.restart_limit_reached()) << i;
    now += 18;  // the tenth at +162 s
  }
  EXPECT_TRUE(monitor.restart_limit_reached()) << "eleventh within 180 s";

  // An end exactly 180 s after the oldest still counts it; 181 s does not.
  std::int64_t t = 0;
  RestartMonitor edge(1, 180, [&] { return t; });
  EXPECT_FALSE(edge.restart_limit_reached());
  t = 180;
  EXPECT_TRUE(edge.restart_limit_reached());
  RestartMonitor later(1, 180, [&] { return t; });
  t = 0;
  EXPECT_FALSE(later.restart_limit_reached());
  t = 181;
  EXPECT_FALSE(later.restart_limit_reached());
  // A clock set back keeps the entries.
  t = 100;
  EXPECT_TRUE(later.restart_limit_reached());
}

TEST(RestartLimits, ConsoleBusyPausesDoubleUpToAMinute) {
  ConsoleBusyBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 9; ++i) pauses.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 1);
}

}  // namespace
}  // namespace hostd
