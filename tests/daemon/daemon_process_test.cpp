// The daemon's process chain with a fake engine: restarts, the restart
// limit, termination, the lock, the console-busy back-off, and what may and
// may not be killed.
#include <dirent.h>

#include <cstdio>
#include <filesystem>

#include "../signal_probe.hpp"
#include "daemon_fixture.hpp"

namespace daemontest {
namespace {

using std::chrono::seconds;

class Supervision : public DaemonRoot {};

TEST_F(Supervision, EngineEndedFromOutsideOrByRestartDecisionIsStartedAgain) {
  // A bystander of the same name, not started by the daemon, must survive.
  char tmpl[] = "/tmp/zelvo-bystander-XXXXXX";
  const std::string other = mkdtemp(tmpl);
  mkdir((other + "/engine").c_str(), 0755);
  std::ofstream(other + "/engine/control") << "hang\n";
  const std::string name = other + "/zelvohost";
  ASSERT_EQ(symlink(FAKE_ENGINE_PATH, name.c_str()), 0);
  testpeers::ChildProcess bystander(
      {name}, testpeers::ChildOptions().Env({"ZELVO_ROOT=" + other}).KeepOutput());
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(other + "/engine/runs").empty(); }));

  struct Case {
    const char* what;
    std::function<void(const EngineRun&)> end;
  } cases[] = {
      {"SIGKILL to the engine", [](const EngineRun& r) { kill(r.pid, SIGKILL); }},
      {"SIGUSR2 to the worker (restart decision)", [](const EngineRun& r) { kill(r.parent, SIGUSR2); }},
  };
  Control({"hang"});
  const pid_t starter = Start({});
  ASSERT_EQ(WaitExit(starter), 0);
  ASSERT_TRUE(WaitRuns(1));
  const pid_t watchdog = Watchdog();
  std::size_t runs = 1;
  for (const Case& c : cases) {
    const EngineRun before = Runs().back();
    const auto t0 = Clock::now();
    c.end(before);
    ASSERT_TRUE(WaitRuns(runs + 1)) << c.what;
    const double delay = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("[ restart ] %s: new engine after %.3f s\n", c.what, delay);
    const EngineRun after = Runs().back();
    EXPECT_NE(after.pid, before.pid) << c.what;
    EXPECT_NE(after.parent, before.parent) << c.what << ": a fresh worker";
    EXPECT_EQ(after.grandparent, watchdog) << c.what;
    EXPECT_FALSE(Running(before.pid)) << c.what;
    ++runs;
  }
  EXPECT_TRUE(Running(bystander.pid())) << "an unrelated zelvohost was killed";
  bystander.Kill();
  EXPECT_TRUE(std::filesystem::remove_all(other) > 0);
}

TEST_F(Supervision, RestartLimitEndsTheDaemonForGood) {
  struct Case {
    bool serviceManager;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceManager ? "started by the service manager" : "daemon mode");
    std::remove((root_ + "/engine/runs").c_str());
    std::filesystem::remove_all(root_ + "/var/log/zelvo");
    Control({"exit 1"});
    const pid_t daemon = Start({}, c.serviceManager);
    pid_t watchdog = daemon;
    if (!c.serviceManager) {
      ASSERT_TRUE(WaitRuns(1));
      watchdog = Watchdog();
      ASSERT_EQ(WaitExit(daemon), 0) << "the starter got the go-ahead";
    }
    EXPECT_EQ(WaitExit(watchdog), 0);
    EXPECT_EQ(Runs().size(), 11u) << "ten restarts after the first end";
    if (c.serviceManager) {
      EXPECT_NE(Output().find("Child died - maximum restart limit reached; child will not be restarted"),
                std::string::npos)
          << Output();
    } else {
      EXPECT_TRUE(LockIsFree());
    }
    // The file log tells each death and restart, as syslog does: the active
    // file and those collected after it.
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ + "/var/log/zelvo"))
      if (entry.is_regular_file()) log += ReadFile(entry.path().string());
    for (const char* line : {") died: exit status 1", "Child died - try restart",
                             "Child died - maximum restart limit reached"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(Supervision, EndsAndExitCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool serviceManager;
    const char* control;
    bool terminate;  // SIGTERM to the watchdog (or the process) once the engine runs
    int code;
  } cases[] = {
      {"daemon: engine exits 0", {}, false, "exit 0", false, 0},
      {"no daemon: engine exits 0", {"--daemon=false"}, false, "exit 0", false, 0},
      {"no daemon: engine exits 1", {"--daemon=false"}, false, "exit 1", false, 1},
      {"no daemon: engine killed", {"-dno"}, false, "signal 9", false, 1},
      {"daemon: SIGTERM", {}, false, "hang", true, 0},
      {"service manager: SIGTERM", {}, true, "hang", true, 0},
      {"no daemon: SIGTERM", {"--daemon=false"}, false, "hang", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((root_ + "/engine/runs").c_str());
    Control({c.control});
    const bool forks = c.args.empty() && !c.serviceManager;
    const pid_t daemon = Start(c.args, c.serviceManager);
    ASSERT_TRUE(WaitRuns(1));
    const EngineRun engine = Runs()[0];
    pid_t main = daemon;
    if (forks) {
      main = engine.grandparent;
      ASSERT_GT(main, 1);
      ASSERT_EQ(WaitExit(daemon), 0);
    }
    if (c.terminate) {
      ASSERT_TRUE(WaitFor([&] { return Running(engine.pid); }));
      kill(main, SIGTERM);
    }
    EXPECT_EQ(WaitExit(main), c.code);
    EXPECT_EQ(Runs().size(), 1u) << "nothing restarted";
    EXPECT_FALSE(Running(engine.pid));
    EXPECT_FALSE(Running(engine.parent));
    if (forks) {
      EXPECT_TRUE(LockIsFree());
    }
  }
}

TEST_F(Supervision, SecondDaemonFindsTheLockTaken) {
  Control({"hang"});
  const pid_t first = Start({});
  ASSERT_EQ(WaitExit(first), 0);
  const pid_t watchdog = Watchdog();
  const pid_t second = Start({}, false, "second");
  EXPECT_EQ(WaitExit(second), 1);
  EXPECT_NE(Output("second").find("Unable to lock file " + root_ + "/run/zelvo/zelvohostd.lock, code=" +
                                  std::to_string(EWOULDBLOCK)),
            std::string::npos)
      << Output("second");
  EXPECT_EQ(Runs().size(), 1u);
  kill(watchdog, SIGTERM);
  EXPECT_EQ(WaitExit(watchdog), 0);
}

TEST_F(Supervision, ConsoleInUseIsRetriedWithoutCountingTowardsTheLimit) {
  // Three ends with "another user at the console", then counted ends: the
  // limit still allows ten restarts of the counted kind.
  Control({"exit 2", "exit 2", "exit 2", "exit 1"});
  const pid_t daemon = Start({}, true);
  EXPECT_EQ(WaitExit(daemon, seconds(300)), 0);
  EXPECT_EQ(Runs().size(), 3u + 11u);
  EXPECT_NE(Output().find("Console in use by another user - restart in 4 s"), std::string::npos) << Output();
}

// An engine that ended for a change of the console left its reason in the
// run folder: the daemon's log tells it at warning level, once.
TEST_F(Supervision, ConsoleChangeIsLoggedAtWarning) {
  Control({"console 1", "exit 1", "hang"});
  const pid_t daemon = Start({}, true);
  ASSERT_TRUE(WaitRuns(3));
  const std::string line = "The engine (" + std::to_string(Runs()[0].pid) +
                           ") ended for a console change: Console user changed to bob on display :0";
  ASSERT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; })) << Log();
  const std::string log = Log();
  const std::size_t at = log.find(line);
  const std::size_t start = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(start, at - start).find("[warning]"), std::string::npos) << log;
  EXPECT_EQ(log.find("ended for a console change", at + line.size()), std::string::npos) << log;
  EXPECT_NE(access((root_ + "/run/zelvo/console-change").c_str(), F_OK), 0);
  kill(daemon, SIGTERM);
  EXPECT_EQ(WaitExit(daemon), 0);
}

// An engine that ended with 37 could not take its single-instance lock: the
// daemon's log says so in place of a bare exit status, naming the lock and,
// while a process holds it, that process.
TEST_F(Supervision, EngineRefusedItsLockIsLoggedWithTheHolder) {
  const std::string lock = root_ + "/run/zelvo/zelvohost.lock";
  const struct {
    bool held;
    std::string says;
  } cases[] = {
      {true, "another engine runs - process " + std::to_string(getpid()) +
                 " holds the single-instance lock " + lock + "\n"},
      {false, "it could not take the single-instance lock " + lock +
                  " (another engine held it, or the lock could not be opened)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held ? "held" : "not held");
    std::remove((root_ + "/engine/runs").c_str());
    std::filesystem::remove_all(root_ + "/var/log/zelvo");
    std::filesystem::remove_all(root_ + "/run/zelvo/zelvohost.lock");
    int fd = -1;
    if (c.held) {
      std::filesystem::create_directories(root_ + "/run/zelvo");
      fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock taken {};
      taken.l_type = F_WRLCK;
      taken.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(fd, F_SETLK, &taken), 0);
    }
    Control({"exit 37", "hang"});
    const pid_t daemon = Start({}, true);
    ASSERT_TRUE(WaitRuns(2));
    const std::string line = "The engine (" + std::to_string(Runs()[0].pid) +
                             ") ended (exit status 37): " + c.says;
    EXPECT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; })) << Log();
    EXPECT_EQ(Log().find(") died: exit status 37"), std::string::npos) << Log();
    kill(daemon, SIGTERM);
    EXPECT_EQ(WaitExit(daemon), 0);
    if (fd >= 0) close(fd);
  }
}

// Without daemon mode nobody waits for the go-ahead: the shell that started
// the daemon lives on (the signal's default action would end it).
TEST_F(Supervision, ForegroundFormLeavesItsParentAlone) {
  Control({"exit 0"});
  started_.push_back(std::make_unique<testpeers::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "\"$0\" --daemon=false; echo \"shell after: $?\"",
                               ZELVOHOSTD_PATH},
      testpeers::ChildOptions()
          .Env({"ZELVO_ROOT=" + root_, "INVOCATION_ID"})
          .OutputTo(root_ + "/sh.out")
          .MergeStderr()
          .DefaultSignals({SIGUSR1})));
  EXPECT_EQ(WaitExit(started_.back()->pid()), 0);
  EXPECT_NE(Output("sh").find("shell after: 0"), std::string::npos) << Output("sh");
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(Supervision, NoProcessOutlivesTheOneAboveIt) {
  // Orphans come to this process (a subreaper), so their ends can be seen here.
  auto ended = [](pid_t pid) {
    return WaitFor([&] {
      int status;
      return waitpid(pid, &status, WNOHANG) == pid || !Running(pid);
    });
  };
  {
    SCOPED_TRACE("worker killed: its engine dies");
    std::remove((root_ + "/engine/runs").c_str());
    Control({"hang"});
    const pid_t daemon = Start({"--daemon=false"});
    ASSERT_TRUE(WaitRuns(1));
    const EngineRun engine = Runs()[0];
    ASSERT_EQ(engine.parent, daemon);
    kill(daemon, SIGKILL);
    EXPECT_FALSE(WaitExit(daemon).has_value());
    EXPECT_TRUE(ended(engine.pid));
  }
  {
    SCOPED_TRACE("watchdog killed: its worker stops the engine and ends");
    std::remove((root_ + "/engine/runs").c_str());
    Control({"hang"});
    const pid_t starter = Start({});
    ASSERT_EQ(WaitExit(starter), 0);
    ASSERT_TRUE(WaitRuns(1));
    const EngineRun engine = Runs()[0];
    kill(engine.grandparent, SIGKILL);
    EXPECT_FALSE(WaitExit(engine.grandparent).has_value());
    EXPECT_EQ(WaitExit(engine.parent), 0);
    EXPECT_TRUE(ended(engine.pid));
    EXPECT_EQ(Runs().size(), 1u);
  }
}

// The engine starts with the default signal actions and nothing blocked,
// though the daemon's processes block the signals their loops take and
// ignore SIGPIPE: SIGTERM ends it.
TEST_F(Supervision, EngineGetsTheDefaultSignals) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;  // the daemon restarts the ended engine; without daemon mode it ends with it
  } modes[] = {{"daemon", {}, 0}, {"no daemon", {"--daemon=false"}, 1}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.what);
    std::remove((root_ + "/engine/runs").c_str());
    Control({"hang"});
    const pid_t daemon = Start(mode.args);
    ASSERT_TRUE(WaitRuns(1));
    const EngineRun engine = Runs()[0];
    pid_t main = daemon;
    if (mode.args.empty()) {
      main = engine.grandparent;
      ASSERT_EQ(WaitExit(daemon), 0);
    }
    testpeers::ExpectDefaultSignals(testpeers::SignalStateOf(engine.pid), "engine");
    kill(main, SIGTERM);
    EXPECT_EQ(WaitExit(main), mode.code);
  }
}

// The worker's process id stays in the run folder while the worker runs, for
// the administrator's signals: SIGUSR2 there restarts the engine (with a new
// worker), SIGTERM stops the daemon. A worker that was killed is not left
// named there.
TEST_F(Supervision, WorkerIsRecordedForTheAdministratorsSignals) {
  const std::string record = root_ + "/run/zelvo/zelvohostd.worker.pid";
  auto recorded = [&] {
    const std::string text = ReadFile(record);
    return text.empty() || text.back() != '\n' ? -1 : std::stoi(text);
  };
  {
    SCOPED_TRACE("daemon");
    Control({"hang"});
    const pid_t starter = Start({});
    ASSERT_EQ(WaitExit(starter), 0);
    ASSERT_TRUE(WaitRuns(1));
    const EngineRun first = Runs()[0];
    ASSERT_TRUE(WaitFor([&] { return recorded() == first.parent; })) << ReadFile(record);
    struct stat st {};
    ASSERT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    kill(recorded(), SIGUSR2);
    ASSERT_TRUE(WaitRuns(2));
    const EngineRun second = Runs()[1];
    ASSERT_NE(second.parent, first.parent);
    EXPECT_TRUE(WaitFor([&] { return recorded() == second.parent; })) << ReadFile(record);

    kill(second.parent, SIGKILL);
    ASSERT_TRUE(WaitRuns(3));
    const EngineRun third = Runs()[2];
    ASSERT_NE(third.parent, second.parent);
    EXPECT_TRUE(WaitFor([&] { return recorded() == third.parent; })) << ReadFile(record);

    kill(recorded(), SIGTERM);
    EXPECT_EQ(WaitExit(first.grandparent), 0) << "the whole daemon stopped";
    EXPECT_EQ(Runs().size(), 3u);
    EXPECT_NE(access(record.c_str(), F_OK), 0);
  }
  {
    SCOPED_TRACE("no daemon: the process itself is the worker");
    std::remove((root_ + "/engine/runs").c_str());
    const pid_t daemon = Start({"--daemon=false"});
    ASSERT_TRUE(WaitRuns(1));
    ASSERT_TRUE(WaitFor([&] { return recorded() == daemon; })) << ReadFile(record);
    kill(daemon, SIGTERM);
    EXPECT_EQ(WaitExit(daemon), 0);
    EXPECT_NE(access(record.c_str(), F_OK), 0);
  }
}

// The signals the daemon reacts to run no handler (a handler may interrupt
// logging and log itself): every thread of the watchdog and of the worker
// but the main one keeps them blocked, and the main loops take them.
TEST_F(Supervision, SignalsAreTakenByTheLoopsNotByHandlers) {
  auto mask = [](const std::string& status, const std::string& field) {
    const auto at = status.find(field + ":");
    return at == std::string::npos ? 0ull : std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
  };
  unsigned long long handled = 0;
  for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGALRM, SIGHUP}) handled |= 1ull << (s - 1);
  unsigned long long waited = 0;
  for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) waited |= 1ull << (s - 1);

  Control({"hm"});
  std::ofstream(root_ + "/engine/settings") << "url=http://127.0.0.1:9/r\nuser=u\npass=p\ndomain=d\nhost=h\n";
  const pid_t starter = Start({});
  ASSERT_EQ(WaitExit(starter), 0);
  ASSERT_TRUE(WaitRuns(1));
  const EngineRun engine = Runs()[0];
  // The worker's host-monitor threads are up once the engine's settings arrived.
  ASSERT_TRUE(WaitFor([&] { return Log().find("Min cooldown: ") != std::string::npos; }));
  for (pid_t pid : {engine.grandparent, engine.parent}) {
    const std::string process = ReadFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_EQ(mask(process, "SigCgt") & handled, 0ull) << "process " << pid << " catches signals";
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // The main thread waits in sigtimedwait, which opens the mask while it waits.
      if (std::to_string(pid) == e->d_name) continue;
      const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/status");
      EXPECT_EQ(mask(status, "SigBlk") & waited, waited) << "thread " << e->d_name << " of " << pid;
    }
    closedir(dir);
  }
  kill(engine.grandparent, SIGTERM);
  EXPECT_EQ(WaitExit(engine.grandparent), 0);
}

}  // namespace
}  // namespace daemontest
