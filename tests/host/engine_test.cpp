// The zelvohost program run as a process, each test in its own ZELVO_ROOT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "engine_peers.hpp"

namespace {

using testpeers::ChildProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Polls a file until it holds `text` (the engine writes it from another process).
bool WaitForFileText(const std::string& path, const std::string& text) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// The names of the sockets in a folder.
std::vector<std::string> SocketsIn(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      struct stat st {};
      if (lstat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return found;
}

// Polls until the folder holds a socket (the engine makes its agent socket
// while it opens).
bool WaitForSocketIn(const std::string& folder) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SocketsIn(folder).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !SocketsIn(folder).empty();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zhtest.XXXXXX";
    root = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

  // The engine with this test's root, no display and a home of its own.
  // "No display" is one that no X server serves: left to its default
  // (":0.0") the engine would take the Xvfb of whichever test running beside
  // it got display 0 (the lowest free one), and end when that test ends it.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args,
                                      std::vector<std::string> prefix = {},
                                      std::string display = "") {
    std::vector<std::string> argv = prefix;
    argv.push_back(ZELVOHOST_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"ZELVO_ROOT=" + root, "HOME=/home/zhtest", "DISPLAY=" + display,
                                 "ASAN_OPTIONS=detect_leaks=0"};
    // The engine takes its display from KY_DISPLAY, never from DISPLAY.
    env.push_back("KY_DISPLAY=" + (display.empty() ? std::string(kNoDisplay) : display));
    return std::make_unique<ChildProcess>(argv, env, true);
  }
  static constexpr const char* kNoDisplay = ":4093";
  // Started with its output on the pipe; waits until it runs its event loop.
  std::unique_ptr<ChildProcess> StartRunning(std::vector<std::string> args = {},
                                             std::vector<std::string> prefix = {},
                                             std::string display = "") {
    args.push_back("--enable-logging=0");
    auto engine = Start(args, prefix, display);
    EXPECT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->output();
    return engine;
  }
  void RequireRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "the console rule admits root alone without a display";
  }
  // A configuration whose one profile listens on a free loopback port: with
  // the defaults every engine takes the same well-known port, and an engine
  // of a test running alongside keeps it busy while this one retries binding.
  int ListenOnAFreePort() {
    const std::string dir = root + "/etc/zelvo";
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const int number = enginetest::FreePort();
    const std::string port = std::to_string(number);
    std::ofstream(dir + "/host.xml", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
           "<local_configuration><host_computer><communication><profiles>"
           "<tcp profile_name=\"T\" receiveport=\"" << port << "\" sendport=\"" << port
        << "\" profile_enable=\"1\"/></profiles></communication></host_computer>"
           "</local_configuration></configuration></zelvohost>\n";
    return number;
  }
  std::string LockPath() const { return root + "/run/zelvo/zelvohost.lock"; }
  bool LockIsFree() const {
    int fd = open(LockPath().c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    bool free = fcntl(fd, F_SETLK, &lock) == 0;
    close(fd);
    return free;
  }
  std::vector<std::string> AsNobody() {
    struct passwd* nobody = getpwnam("nobody");
    return {"setpriv", "--reuid=" + std::to_string(nobody ? nobody->pw_uid : 65534),
            "--regid=65534", "--clear-groups"};
  }

  std::string root;
};

TEST_F(EngineTest, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"--help"}, 0, "Log levels:\n\tno_log - disable logging\n\tcritical\n"},
      {{"--version"}, 0, "-"},
      {{"--frobnicate"}, 1, "program options parse error: "},
      {{"--logfile-max-size=lots"}, 1, "program options parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto engine = Start(c.args);
    EXPECT_NE(engine->ReadAll().find(c.text), std::string::npos) << engine->output();
    EXPECT_EQ(ExitCode(engine->Wait()), c.code);
  }
  // None of them took the lock.
  EXPECT_FALSE(Exists(LockPath()));
}

TEST_F(EngineTest, SecondInstanceIsRefused) {
  RequireRoot();
  ListenOnAFreePort();
  auto first = StartRunning();
  struct stat st {};
  ASSERT_EQ(stat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root + "/run/zelvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = Start({"--enable-logging=0"});
  EXPECT_EQ(ExitCode(second->Wait()), 37);
  EXPECT_NE(second->ReadAll().find("zelvohost locked: another engine is running"), std::string::npos)
      << second->output();
  // The first is unaffected; single-instance mode takes no lock. It reads
  // a profile of its own, as the first one keeps its port.
  ListenOnAFreePort();
  auto single = StartRunning({"-s"});
  kill(single->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(single->Wait()), 1);
  EXPECT_FALSE(LockIsFree());
  kill(first->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(first->Wait()), 1);
}

// Each file under `folder` (its sub-folders too) by its path there: inode
// and content.
std::map<std::string, std::pair<ino_t, std::string>> FilesUnder(const std::string& folder) {
  std::map<std::string, std::pair<ino_t, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    files[entry.path().string().substr(folder.size())] = {st.st_ino, ReadFile(entry.path())};
  }
  return files;
}

// A second engine that is refused the lock leaves the running engine's files
// as they were: the log stays where it is (not collected into the old-logs
// folder, no new files beside it), and zelvohost.out/.err get nothing from
// the second one. The second says why it ended on its own standard error.
TEST_F(EngineTest, RefusedStartLeavesTheRunningEnginesFilesAlone) {
  RequireRoot();
  ListenOnAFreePort();
  const std::string folder = root + "/var/log/zelvo";
  auto first = Start({"--file-log-level=info"});
  ASSERT_TRUE(WaitForFileText(folder + "/zelvohost.out", "zelvohost now executing\n"))
      << first->output();
  ASSERT_TRUE(WaitForFileText(folder + "/zelvo_host.log", "log active"));
  const auto before = FilesUnder(folder);

  auto second = Start({"--file-log-level=info"});
  EXPECT_EQ(ExitCode(second->Wait()), 37);
  const std::string said = second->ReadAll();
  EXPECT_NE(said.find("zelvohost locked: another engine is running (process " +
                      std::to_string(first->pid()) + " holds the single-instance lock " +
                      LockPath() + "); this engine ends (exit 37)\n"),
            std::string::npos)
      << said;

  // The first may have written more meanwhile; the second wrote nothing.
  const auto after = FilesUnder(folder);
  EXPECT_EQ(after.size(), before.size());
  const std::string mark = "[" + std::to_string(second->pid()) + "]";
  for (const auto& [name, was] : before) {
    SCOPED_TRACE(name);
    auto now = after.find(name);
    ASSERT_NE(now, after.end());
    EXPECT_EQ(now->second.first, was.first) << "replaced";
    EXPECT_EQ(now->second.second.compare(0, was.second.size(), was.second), 0) << now->second.second;
    EXPECT_EQ(now->second.second.find(mark, was.second.size()), std::string::npos)
        << now->second.second;
  }
  kill(first->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(first->Wait()), 1);
}

TEST_F(EngineTest, LockPathSymlinkIsNotFollowed) {
  RequireRoot();
  ASSERT_EQ(system(("mkdir -p -m 700 '" + root + "/run/zelvo'").c_str()), 0);
  const std::string victim = root + "/victim";
  ASSERT_EQ(symlink(victim.c_str(), LockPath().c_str()), 0);
  auto engine = Start({"--enable-logging=0"});
  EXPECT_EQ(ExitCode(engine->Wait()), 37);
  EXPECT_NE(engine->ReadAll().find("zelvohost get lock:"), std::string::npos) << engine->output();
  EXPECT_FALSE(Exists(victim));
}

// Each terminating signal ends the engine with 1, frees the lock and
// removes the socket files the engine made.
TEST_F(EngineTest, TerminatingSignals) {
  RequireRoot();
  ListenOnAFreePort();
  const std::string folder = root + "/run/zelvo-agent";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) {
    SCOPED_TRACE(sig);
    auto engine = StartRunning();
    ASSERT_TRUE(WaitForSocketIn(folder)) << engine->output();
    // A broken pipe does not end the engine.
    kill(engine->pid(), SIGPIPE);
    kill(engine->pid(), sig);
    EXPECT_EQ(ExitCode(engine->Wait()), 1);
    EXPECT_NE(engine->ReadAll().find("zelvohost caught signal " + std::to_string(sig) +
                                     ". Exiting.\n"),
              std::string::npos)
        << engine->output();
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(SocketsIn(folder), std::vector<std::string>{});
  }
}

TEST_F(EngineTest, LogsUnderTheSystemLogFolderAsRoot) {
  RequireRoot();
  const std::string folder = root + "/var/log/zelvo";
  // A planted link where the engine's error output goes must not be followed.
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string victim = root + "/victim";
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/zelvohost.err").c_str()), 0);
  auto engine = Start({"--file-log-level=info"});
  EXPECT_TRUE(WaitForFileText(folder + "/zelvo_host.log", "log active"));
  EXPECT_TRUE(engine->WaitForOutput("Cannot redirect stderr to " + folder + "/zelvohost.err."))
      << engine->output();
  EXPECT_FALSE(Exists(victim));
  struct stat st {};
  ASSERT_EQ(stat((folder + "/zelvohost.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kill(engine->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(engine->Wait()), 1);
}

TEST_F(EngineTest, LogsUnderTheUserStateFolderOtherwise) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  auto engine = Start({"-s", "--file-log-level=info"}, AsNobody());
  const std::string log = root + "/home/zhtest/.local/state/zelvo/zelvo_host.log";
  EXPECT_TRUE(WaitForFileText(log, "log active")) << engine->output();
  EXPECT_FALSE(Exists(root + "/var/log/zelvo/zelvo_host.log"));
  kill(engine->pid(), SIGTERM);
  EXPECT_EQ(ExitCode(engine->Wait()), 1);
}

// A real Xvfb whose socket this test's root sees as its display socket.
class ConsoleTest : public EngineTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run Xvfb sockets for other users";
    EngineTest::SetUp();
    xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24",
        "-noreset"});
    ASSERT_TRUE(xvfb->WaitForOutput("\n"));
    number = xvfb->output().substr(0, xvfb->output().find('\n'));
    ASSERT_EQ(system(("mkdir -p '" + root + "/tmp/.X11-unix'").c_str()), 0);
    socket = root + "/tmp/.X11-unix/X" + number;
    if (link(("/tmp/.X11-unix/X" + number).c_str(), socket.c_str()) != 0) {
      GTEST_SKIP() << "cannot link the X socket into the test root";
    }
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  }
  void TearDown() override {
    if (xvfb) xvfb->Terminate();  // Xvfb removes its socket and lock file
    EngineTest::TearDown();
  }
  void Own(uid_t uid) { ASSERT_EQ(lchown(socket.c_str(), uid, static_cast<gid_t>(-1)), 0); }
  uid_t Nobody() { return getpwnam("nobody")->pw_uid; }

  std::unique_ptr<ChildProcess> xvfb;
  std::string number, socket;
};

TEST_F(ConsoleTest, WhoMayStartAtWhichDisplay) {
  const struct {
    bool ownerIsNobody;
    bool engineAsNobody;
    int code;  // 0: it starts
  } cases[] = {
      {false, false, 0},  // root at the login window
      {false, true, 2},   // another user than the one at the console
      {true, true, 0},    // the display owner
      {true, false, 2},   // root while a user is at the console
  };
  ListenOnAFreePort();
  // The engine of another user writes the display owner into it as well.
  ASSERT_EQ(system(("chmod -R a+rwX '" + root + "/etc'").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ownerIsNobody << c.engineAsNobody);
    Own(c.ownerIsNobody ? Nobody() : 0);
    ASSERT_EQ(system(("rm -rf '" + root + "/run'").c_str()), 0);  // each engine makes its own
    auto engine = Start({"--enable-logging=0"}, c.engineAsNobody ? AsNobody() : std::vector<std::string>{},
                        ":" + number);
    if (c.code == 0) {
      EXPECT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->output();
      kill(engine->pid(), SIGTERM);
      EXPECT_EQ(ExitCode(engine->Wait()), 1);
    } else {
      EXPECT_EQ(ExitCode(engine->Wait()), c.code) << engine->ReadAll();
    }
  }
}

// Without KY_DISPLAY (and without a display in host.xml) the engine captures
// ":0.0", and the console is judged there from the start: an inherited
// DISPLAY of another user's server neither refuses the start nor passes for
// a console change once the engine has set its display.
TEST_F(ConsoleTest, CapturedDisplayIsTheConsoleFromTheStart) {
  Own(0);
  const std::string x0 = root + "/tmp/.X11-unix/X0";  // Xvfb's own when it got :0
  if (number != "0") std::ofstream(x0) << "";
  ASSERT_EQ(chown(x0.c_str(), 0, 0), 0);
  const std::string other = number == "7" ? "8" : "7";
  const std::string otherSocket = root + "/tmp/.X11-unix/X" + other;
  std::ofstream(otherSocket) << "";
  ASSERT_EQ(chown(otherSocket.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
  ListenOnAFreePort();
  // Start() sets KY_DISPLAY for a display it is given: this one inherits DISPLAY only.
  auto engine = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZELVOHOST_PATH, "--enable-logging=0"},
      std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=/home/zhtest", "DISPLAY=:" + other,
                               "ASAN_OPTIONS=detect_leaks=0"},
      true);
  ASSERT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->ReadAll();
  // Its display passes to another user: that, and only that, ends it.
  ASSERT_EQ(chown(x0.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(ExitCode(engine->Wait()), 1);
  const std::string out = engine->ReadAll();
  EXPECT_NE(out.find("Login nobody detected"), std::string::npos) << out;
  EXPECT_EQ(out.find("Logout detected"), std::string::npos) << out;
}

// Without a root of its own, a user's engine cannot make or open root's
// lock: it says so on its own standard error, with the lock's path and what
// to do, and has made no file in its log folder.
TEST_F(ConsoleTest, AUsersEngineSaysWhyItCannotTakeRootsLock) {
  Own(Nobody());
  ASSERT_EQ(system(("mkdir -p '" + root + "/run' && mkdir -m 700 '" + root + "/run/zelvo'").c_str()), 0);
  auto engine = Start({"--file-log-level=info"}, AsNobody(), ":" + number);
  EXPECT_EQ(ExitCode(engine->Wait()), 37);
  const std::string said = engine->ReadAll();
  EXPECT_NE(said.find("zelvohost get lock: cannot open the single-instance lock " + LockPath() +
                      ": Permission denied (only root may make or open it: run the engine as "
                      "root, or set ZELVO_ROOT to a folder of your own); this engine ends (exit 37)"),
            std::string::npos)
      << said;
  EXPECT_FALSE(Exists(root + "/home/zhtest/.local/state/zelvo/zelvohost.err"));
}

TEST_F(ConsoleTest, ConsoleChangingHandsEndsTheEngine) {
  Own(0);
  auto engine = StartRunning({}, {}, ":" + number);
  Own(Nobody());
  EXPECT_EQ(ExitCode(engine->Wait()), 1);
  EXPECT_NE(engine->ReadAll().find("Login nobody detected"), std::string::npos)
      << engine->output();
}

}  // namespace

namespace {

using enginetest::FreePort;
using enginetest::HostName;
using enginetest::LineOpens;

// An empty root gets its first host.xml, and the host runs on it.
TEST_F(EngineTest, FirstRunWritesTheConfiguration) {
  RequireRoot();
  auto engine = StartRunning();
  EXPECT_NE(engine->output().find("adding display owner to config"), std::string::npos)
      << engine->output();
  EXPECT_NE(ReadFile(root + "/etc/zelvo/host.xml").find("<zelvohost"),
            std::string::npos);
  engine->Terminate();
}

// Guests reach the host through the tcp profile's line; every call finds a
// listening session (the next one is put up when a call arrives). None of
// them logs in: four from one address are answered, and the fifth and
// later are refused at their connection by the bound of callers before
// their login. The refused ones go together: a guest that calls on a line
// the host has already refused waits for its call's time-out (about 30 s),
// and one after another they would outlast the four's login time-out,
// which frees their places.
TEST_F(EngineTest, GuestsReachListeningSessionsAndThoseBeforeLoginAreBounded) {
  RequireRoot();
  const std::string port = std::to_string(FreePort());
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/etc/zelvo'").c_str()), 0);
  std::ofstream(root + "/etc/zelvo/host.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
         "<local_configuration><host_computer><communication><profiles>"
         "<tcp profile_name=\"T\" receiveport=\"" << port << "\" sendport=\"" << port
      << "\" profile_enable=\"1\"/></profiles></communication></host_computer>"
         "</local_configuration></configuration></zelvohost>\n";
  auto engine = StartRunning();
  const auto guest = [&] {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVO_TEST_GUEST, "--call", port, "--host", HostName()},
        std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
  };
  std::vector<std::unique_ptr<ChildProcess>> guests;
  for (int i = 0; i < 4; ++i) {
    guests.push_back(guest());
    ChildProcess& g = *guests.back();
    ASSERT_TRUE(LineOpens(g)) << g.output();
    g.Send("CALL");
    ASSERT_TRUE(g.WaitForOutput("OPEN\n")) << i << g.output();
    g.Send("DISPATCH 5");
    ASSERT_TRUE(g.WaitForOutput("RECV ")) << i << g.output();
    EXPECT_TRUE(g.WaitForOutput("RECV 010500")) << i << g.output();
  }
  // Refused: the line fails as it opens (before the guest is ready, or as
  // it calls), or its call fails.
  std::vector<std::unique_ptr<ChildProcess>> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(guest());
  std::vector<bool> called(refused.size(), false);
  const auto isRefused = [](ChildProcess& g) {
    return g.output().find("LINEERR ") != std::string::npos ||
           g.output().find("FAILED line") != std::string::npos ||
           g.output().find("OPENERR ") != std::string::npos || g.OutputEnded();
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      ChildProcess& g = *refused[i];
      g.ReadMore(20);
      if (!called[i] && g.output().find("READY\n") != std::string::npos) {
        g.Send("CALL");
        called[i] = true;
      }
      all = all && isRefused(g);
    }
    if (all || std::chrono::steady_clock::now() >= end) break;
  }
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_TRUE(isRefused(*refused[i])) << i << refused[i]->output();
  engine->Terminate();
}

// The event log in a local file: the host's start and its stop on SIGTERM,
// each under its code; the stop record is written before the log closes.
// The configuration's default file goes beside the engine's other logs,
// readable by the owner and the group alone.
TEST_F(EngineTest, SigtermWritesTheStopRecordBeforeTheLogCloses) {
  RequireRoot();
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/etc/zelvo'").c_str()), 0);
  const auto store = [&](const std::string& named) {
    std::ofstream(root + "/etc/zelvo/host.xml", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
           "<local_configuration><host_computer><logging>"
           "<log_locally log_locally=\"1\""
        << (named.empty() ? "" : " log_filename=\"" + named + "\"")
        << "><log_local_eventlist/>"
           "</log_locally></logging></host_computer></local_configuration></configuration>"
           "</zelvohost>\n";
  };
  const std::string defaultFile = root + "/var/log/zelvo/zelvohost.qlg";
  store("");
  {
    auto engine = StartRunning();
    ASSERT_TRUE(WaitForFileText(defaultFile, "HCON     +")) << ReadFile(defaultFile);
    engine->Terminate();
    struct stat file{}, folder{};
    ASSERT_EQ(stat(defaultFile.c_str(), &file), 0);
    ASSERT_EQ(stat((root + "/var/log/zelvo").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
  }
  const std::string events = root + "/events.log";
  store(events);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto engine = StartRunning();
    ASSERT_TRUE(WaitForFileText(events, "HCON     +")) << ReadFile(events);
    kill(engine->pid(), SIGTERM);
    EXPECT_EQ(ExitCode(engine->Wait()), 1);
    const std::string log = ReadFile(events);
    const std::size_t start = log.rfind("HCON     +");
    const std::size_t stop = log.rfind("HCON     -");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_GT(stop, start) << log;
  }
}

// Exit on idle: the idle time runs out while a guest is logged in; the
// engine stays until the guest logs out and then ends with 117. The wait
// starts with the engine, so a round counts only when the event log showed
// the guest's login before the wait can have run out; on a machine too slow
// for that the round is repeated with a longer wait.
TEST_F(EngineTest, ExitOnIdleWaitsForTheGuestToLogOut) {
  RequireRoot();
  const std::string dir = root + "/etc/zelvo";
  const std::string events = root + "/events.log";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // Both sides of the encrypted stream draw their keys from the root's devices.
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/dev' && ln -s /dev/random /dev/urandom '" + root +
                         "/dev/'").c_str()),
            0);
  bool counted = false;
  for (int wait : {4, 15, 60}) {
    SCOPED_TRACE(wait);
    std::remove(events.c_str());
    const std::string port = std::to_string(FreePort());
    // The defaults with a stored host password, then the profile, the idle
    // time and the event log written into the stored text.
    ASSERT_TRUE(enginetest::StoreWithHostPassword(dir + "/host.xml"));
    std::string xml = ReadFile(dir + "/host.xml");
    const std::string before = xml;
    xml = std::regex_replace(xml, std::regex("<tcp profile_name=\"TCP 1\"/>"),
                             "<tcp profile_name=\"TCP 1\" receiveport=\"" + port +
                                 "\" sendport=\"" + port + "\" profile_enable=\"1\"/>");
    xml = std::regex_replace(xml, std::regex("<startup\\b[^>]*?(/?)>"),
                             "<startup idle_exit=\"" + std::to_string(wait) + "\"$1>");
    xml = std::regex_replace(xml, std::regex("<log_locally\\b[^>]*?(/?)>"),
                             "<log_locally log_locally=\"1\" log_filename=\"" + events + "\"$1>");
    ASSERT_NE(xml.find("idle_exit"), std::string::npos) << xml;
    ASSERT_NE(xml.find(events), std::string::npos) << xml;
    ASSERT_NE(xml.find("receiveport"), std::string::npos) << xml;
    std::ofstream(dir + "/host.xml", std::ios::trunc) << xml;
    const auto started = std::chrono::steady_clock::now();
    auto engine = Start({"--enable-logging=0"});
    // With a short idle time a slow start may have ended the engine already:
    // such a round does not count.
    const bool running = engine->WaitForOutput("zelvohost now executing\n");
    ChildProcess guest({ZELVO_TEST_GUEST, "--call", port, "--host", HostName()},
                       {"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"});
    bool admitted = false;
    if (running && LineOpens(guest, std::chrono::seconds(60))) {
      guest.Send("CALL");
      if (guest.WaitForOutput("OPEN\n", std::chrono::seconds(60))) {
        // The host takes encrypted streams only.
        guest.Send("DISPATCH 6");
        guest.WaitForOutput("STREAM ", std::chrono::seconds(60));
        guest.Send("INIT 2 2100000 800 0x48");
        if (guest.WaitForOutput("RECV 0e", std::chrono::seconds(60))) {
          guest.Send("PASSWORD Secret1");
          admitted = guest.WaitForOutput("RECV 0a000000", std::chrono::seconds(60)) &&
                     WaitForFileText(events, "HSES     +");
        }
      }
    }
    if (!admitted || std::chrono::steady_clock::now() >= started + std::chrono::seconds(wait)) {
      engine->Terminate();
      continue;
    }
    counted = true;
    // Past the idle time the engine still serves the logged-in guest.
    while (std::chrono::steady_clock::now() < started + std::chrono::seconds(wait + 2))
      ASSERT_EQ(engine->Wait(std::chrono::seconds(1)), -1) << engine->output();
    EXPECT_EQ(guest.output().find("CLOSED"), std::string::npos) << guest.output();
    guest.Send("HANGUP");
    EXPECT_EQ(ExitCode(engine->Wait()), 117) << engine->output();
    // The guest sees its session end and then closes down cleanly.
    EXPECT_TRUE(guest.WaitForOutput("CLOSED")) << guest.output();
    guest.CloseInput();
    EXPECT_EQ(ExitCode(guest.Wait()), 0) << guest.output();
    break;
  }
  EXPECT_TRUE(counted) << "the guest never got in before the idle time ran out";
}

// A UDP profile and a null-modem serial profile on one end of a socat pty
// pair: a guest on the other end of the pair, then a guest on a UDP net of
// its own, each reach the listening session of their turn and get the host's
// init record.
TEST_F(EngineTest, GuestsReachTheListeningSessionOverSerialAndUdp) {
  RequireRoot();
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  const std::string dir = root + "/etc/zelvo";
  // The engine's root and the guest's root each get the random devices and
  // one end of the pair in their "/dev".
  const std::string guestRoot = root + "/guest";
  for (const std::string& r : {root, guestRoot})
    ASSERT_EQ(std::system(("mkdir -p '" + r + "/dev' && ln -s /dev/random /dev/urandom '" + r +
                           "/dev/'").c_str()),
              0);
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string far = guestRoot + "/dev/ttyGUEST";
  ChildProcess pty({"socat", "pty,raw,echo=0,link=" + root + "/dev/ttyHOST",
                    "pty,raw,echo=0,link=" + far});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(Exists(root + "/dev/ttyHOST") && Exists(far)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Exists(far)) << "socat did not make the pty pair";

  const int port = FreePort(SOCK_DGRAM);
  int guestPort = FreePort(SOCK_DGRAM);
  while (guestPort == port) guestPort = FreePort(SOCK_DGRAM);

  std::ofstream(dir + "/host.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
         "<local_configuration><host_computer><communication><modem_definitions>"
         "<modem name=\"Hayes\" dial=\"ATD?D\" hangup=\"ATH0S0=0\" setup1=\"AT&amp;F\" "
         "setup2=\"AT&amp;C1&amp;D2S10=20\" send=\"\" answer=\"ATS0=1\"/></modem_definitions>"
         "<profiles><udp profile_name=\"U\" receiveport=\""
      << port << "\" sendport=\"" << guestPort
      << "\" profile_enable=\"1\"/><serial modemdefinition=\"Hayes\" profile_name=\"S\" "
         "serial_port_name=\"/dev/ttyHOST\" data_rate=\"0\" nullmodem=\"1\" profile_enable=\"1\"/></profiles>"
         "</communication></host_computer></local_configuration></configuration></zelvohost>\n";
  auto engine = StartRunning();

  const std::vector<std::vector<std::string>> calls = {
      {"--serial", "ttyGUEST"},
      {"--udp", std::to_string(guestPort), "--call", std::to_string(port)},
  };
  for (const auto& how : calls) {
    SCOPED_TRACE(how[0]);
    std::vector<std::string> argv = {ZELVO_TEST_GUEST, "--host", HostName()};
    argv.insert(argv.end(), how.begin(), how.end());
    ChildProcess guest(argv, {"ZELVO_ROOT=" + guestRoot, "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(LineOpens(guest)) << guest.output();
    guest.Send("CALL");
    ASSERT_TRUE(guest.WaitForOutput("OPEN\n")) << guest.output() << engine->output();
    guest.Send("DISPATCH 6");
    ASSERT_TRUE(guest.WaitForOutput("RECV 010600")) << guest.output();
    ASSERT_TRUE(guest.WaitForOutput("STREAM ")) << guest.output();
    guest.Send("INIT 2 2100000 800 0x48");
    EXPECT_TRUE(guest.WaitForOutput("RECV 0e")) << guest.output();
  }
  engine->Terminate();
  pty.Terminate();
}

// Whether a loopback TCP port takes connections.
bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The listening session is up as soon as the engine's line takes
// connections: a guest that starts then and calls only once (its transport
// set to one call try) is answered, and its init record gets the host's.
// The display's owner is known, so the open registers the user's name too.
TEST_F(ConsoleTest, AGuestCallingOnceWhenTheLineListensGetsIn) {
  Own(0);
  const int port = ListenOnAFreePort();
  const std::string guestRoot = root + "/guest";
  for (const std::string& r : {root, guestRoot}) {
    const std::string devices = "mkdir -p '" + r + "/dev' '" + r + "/etc' && ln -s /dev/random " +
                                "/dev/urandom '" + r + "/dev/'";
    ASSERT_EQ(std::system(devices.c_str()), 0);
  }
  std::ofstream(guestRoot + "/etc/zelvo.ini") << "[KTL]\nCallRetry=1\n";
  auto engine = Start({"--enable-logging=0"}, {}, ":" + number);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Accepts(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Accepts(port)) << engine->output();
  ChildProcess guest({ZELVO_TEST_GUEST, "--call", std::to_string(port), "--host", HostName()},
                     {"ZELVO_ROOT=" + guestRoot, "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(LineOpens(guest)) << guest.output();
  guest.Send("CALL");
  ASSERT_TRUE(guest.WaitForOutput("OPEN")) << guest.output();
  ASSERT_EQ(guest.output().find("OPENERR"), std::string::npos) << guest.output();
  guest.Send("DISPATCH 6");
  ASSERT_TRUE(guest.WaitForOutput("STREAM ")) << guest.output();
  guest.Send("INIT 2 2100000 800 0x48");
  EXPECT_TRUE(guest.WaitForOutput("RECV 0e")) << guest.output();
  engine->Terminate();
}

}  // namespace
