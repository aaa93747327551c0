// Programs started for a guest run as the session's user, with the user's
// ids for good and a clean environment; their results reach the owner.
// The remote-management commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/signal_probe.hpp"
#include "filemanager/qfm_copy.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_run.hpp"
#include "platform/identity/identity.hpp"

namespace run_test {

using namespace std::chrono_literals;

TEST(QfmRun, CommandLineSplitting) {
  struct {
    const char* line;
    std::vector<std::string> args;  // empty: refused
  } cases[] = {
      {"/bin/echo  a", {"/bin/echo", "", "a"}},
      {"/bin/echo a", {"/bin/echo", "a"}},
      {"C:\\tools\\run.sh \"a b\" c", {"C:/tools/run.sh", "\"a b\"", "c"}},
      {"\"C:\\Program Files\\x\" a", {"\"C:/Program Files/x\"", "a"}},
      {"p a ", {"p", "a", ""}},
      {"", {""}},
      {"p 1 2 3 4 5 6 7 8 9", {"p", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"p 1 2 3 4 5 6 7 8 9 10", {}},
  };
  for (auto& c : cases) {
    char work[600];
    char* argv[kQfmMaxArguments + 1];
    const int n = QfmSplitCommandLine(c.line, work, sizeof work, argv);
    if (c.args.empty()) {
      EXPECT_EQ(n, -1) << c.line;
      continue;
    }
    ASSERT_EQ(n, int(c.args.size())) << c.line;
    for (int i = 0; i < n; ++i) EXPECT_EQ(argv[i], c.args[size_t(i)]) << c.line;
    EXPECT_EQ(argv[n], nullptr);
  }
  char work[600];
  char* argv[kQfmMaxArguments + 1];
  EXPECT_EQ(QfmSplitCommandLine(std::string(560, 'a').c_str(), work, sizeof work, argv), -1);
  EXPECT_EQ(QfmSplitCommandLine(std::string(559, 'a').c_str(), work, sizeof work, argv), 1);
}

// ---------------------------------------------------------------------------
// Host side: a post entry that gives the session's threads the identity of
// "nobody" for the logged-in station and counts the other posts.

constexpr u32 kUid = 65534, kGid = 65534;
const u8 kLoggedIn[6] = {127, 0, 0, 1, 0x19, 0x67};
std::atomic<int> gPosts[32];
std::string gUserCommand;

u32 HostEntry(_QFM_POST* post) {
  if (post->code < 32) ++gPosts[post->code];
  if (post->code == QFM_POST_USERCMD) {
    gUserCommand = reinterpret_cast<const char*>(post->data);
    const u32 result = 0xFFFF;
    memcpy(post->data, &result, 4);
  }
  if (post->code != QFM_POST_THREADRIGHTS) return 0;
  if (memcmp(post->peer.KtlStation, kLoggedIn, 6) != 0) return 1;
  auto& id = platform::identity::Identity();
  if (!id.SetSupplementaryGroups({4242, 4343, kGid}) || !id.SetEffectiveGid(kGid) ||
      !id.SetEffectiveUid(kUid))
    return 2;
  return 0;
}

class QfmRunProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gQfm.init;
    memset(&gQfm.init, 0, sizeof gQfm.init);
    gQfm.init.post = HostEntry;
    gQfm.init.mask = 0x1F;
    gQfm.lostStatus = 0;
    for (auto& p : gPosts) p = 0;
    char dir[] = "/tmp/qfmrun.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0777);
  }
  void TearDown() override {
    gQfm.init = saved_;
    system(("rm -rf " + dir_).c_str());
  }
  std::string Script(const std::string& body) {
    const std::string path = dir_ + "/s" + std::to_string(++scripts_) + ".sh";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  struct Start {
    QfmRunOwner owner;
    QfmRecord request{};
    std::atomic<int> passes{0};
    std::atomic<u32> rc{0xEEEE};
  };
  // Starts the program on a session thread of the given station; the first
  // pass starts it, later passes are the owner's posts.
  static void Pass(void* argument) {
    auto* s = static_cast<Start*>(argument);
    if (s->passes++ == 0) s->rc = KYRunProgram(7, &s->owner, &s->request);
  }
  QfmExecObj* Run(Start* s, const std::string& line, u32 seconds, const u8* station = kLoggedIn) {
    u32 words[3] = {0, 0, seconds};
    memcpy(s->request.body, words, sizeof words);
    snprintf(reinterpret_cast<char*>(s->request.body + 12), 560, "%s", line.c_str());
    s->request.code = 0x2B;
    s->request.length = u16(12 + 560 + 1);
    KtlAddr peer{9, 0, {}};
    memcpy(peer.KtlStation, station, 6);
    QfmExecObj* exec = ExecObjInit(Pass, s, &peer);
    EXPECT_NE(exec, nullptr);
    s->owner.exec = exec;
    ExecObjPost(exec);
    Wait([&] { return s->rc != 0xEEEEu; });
    return exec;
  }
  template <typename F>
  static bool Wait(F done) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  QfmInitRecord saved_;
  std::string dir_;
  int scripts_ = 0;
};

TEST_F(QfmRunProgram, RunsAsTheUserWithItsEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  setenv("QFM_ENGINE_ONLY", "secret", 1);
  const std::string script = Script(
      "grep -E '^(Uid|Gid|Groups):' /proc/self/status > " + dir_ + "/ids\n" +
      "env > " + dir_ + "/env\n" + "exit \"$1\"\n");
  struct {
    const char* argument;
    u32 result;
  } cases[] = {{"0", 0}, {"3", 3}};
  for (auto& c : cases) {
    Start s;
    QfmExecObj* exec = Run(&s, script + " " + c.argument, 1000);
    EXPECT_EQ(s.rc.load(), 0u);
    ASSERT_TRUE(Wait([&] { return s.owner.finished == 1; }));
    EXPECT_EQ(s.owner.error.load(), c.result);
    EXPECT_TRUE(Wait([&] { return s.passes >= 2; }));  // the owner was posted
    QfmRunWithdraw(&s.owner);
    ExecObjHangup(exec);
  }
  EXPECT_EQ(Read("ids"),
            "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n"
            "Groups:\t4242 4343 65534 \n");
  const std::string env = Read("env");
  EXPECT_NE(env.find("USER=nobody\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LOGNAME=nobody\n"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=/nonexistent\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QFM_ENGINE_ONLY"), std::string::npos) << env;
  unsetenv("QFM_ENGINE_ONLY");
}

TEST_F(QfmRunProgram, WaitsLimitsAndFailures) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  // A program that outlives its wait: 16, and it runs on.
  const std::string sleeper = Script("echo $$ > " + dir_ + "/pid\nexec sleep 300\n");
  Start s;
  QfmExecObj* exec = Run(&s, sleeper, 5);
  EXPECT_EQ(s.rc.load(), 0u);
  ASSERT_TRUE(Wait([&] { return s.owner.finished == 1; }));
  EXPECT_EQ(s.owner.error.load(), 16u);
  const pid_t pid = std::stoi(Read("pid"));
  EXPECT_EQ(kill(pid, 0), 0);
  kill(pid, SIGKILL);
  QfmRunWithdraw(&s.owner);
  ExecObjHangup(exec);

  struct {
    const char* name;
    std::string line;
    u32 seconds;
    u32 rc;
    bool finishes;
    u32 result;
  } cases[] = {
      {"no wait", Script("touch " + dir_ + "/ran\n"), 0, 0, false, 0},
      {"killed", Script("kill -9 $$\n"), 1000, 0, true, 4},
      {"missing program", dir_ + "/missing", 1000, 0, true, u32(ENOENT)},
      {"too many arguments", "/bin/true 1 2 3 4 5 6 7 8 9 10", 1000, 1, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start run;
    QfmExecObj* e = Run(&run, c.line, c.seconds);
    EXPECT_EQ(run.rc.load(), c.rc);
    if (c.finishes) {
      ASSERT_TRUE(Wait([&] { return run.owner.finished == 1; }));
      EXPECT_EQ(run.owner.error.load(), c.result);
    } else {
      EXPECT_EQ(run.owner.finished.load(), 0u);
    }
    QfmRunWithdraw(&run.owner);
    ExecObjHangup(e);
  }
  EXPECT_TRUE(Wait([&] { return access((dir_ + "/ran").c_str(), F_OK) == 0; }));
}

// The program gets the default signal actions and nothing blocked, though
// the engine's threads block SIGTERM and more and the engine ignores SIGPIPE.
TEST_F(QfmRunProgram, ProgramGetsTheDefaultSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  // A copy in the test's folder: the program runs as the session's user.
  const std::string probe = dir_ + "/probe";
  ASSERT_TRUE(testpeers::InstallSignalProbe(probe));
  Start s;
  QfmExecObj* exec;
  std::optional<testpeers::SignalState> state;
  {
    testpeers::StarterSignals engine;
    exec = Run(&s, probe, 1000);
    state = testpeers::ProbeReport(probe);
  }
  EXPECT_EQ(s.rc.load(), 0u);
  testpeers::ExpectDefaultSignals(state, "program");
  ASSERT_TRUE(Wait([&] { return s.owner.finished == 1; }));
  EXPECT_EQ(s.owner.error.load(), 4u);  // ended by a signal
  QfmRunWithdraw(&s.owner);
  ExecObjHangup(exec);
}

// Holds a watcher at its first poll until released, and tells whether an
// owner waits for its watchers.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool atPoll = false, ownerWaits = false, ownerGone = false, release = false;
} gGate;

void GateHook(QfmRunStep step) {
  std::unique_lock<std::mutex> lock(gGate.lock);
  if (step == QfmRunStep::kOwnerWaits) {
    gGate.ownerWaits = true;
  } else {
    gGate.atPoll = true;
    gGate.changed.notify_all();
    gGate.changed.wait(lock, [] { return gGate.release; });
  }
  gGate.changed.notify_all();
}

// Holds the watcher of a waited-for program at its poll while `end` ends
// its owner on a thread of its own; the watcher goes on once the owner is
// gone or waits for it. The owner must have waited: a watcher that looks
// at a freed owner is caught by the address checker.
void EndWhileTheWatcherIsHeld(const std::function<void()>& end) {
  std::unique_lock<std::mutex> lock(gGate.lock);
  ASSERT_TRUE(gGate.changed.wait_for(lock, 120s, [] { return gGate.atPoll; }));
  lock.unlock();
  std::thread owner([&end] {
    end();
    std::lock_guard<std::mutex> guard(gGate.lock);
    gGate.ownerGone = true;
    gGate.changed.notify_all();
  });
  lock.lock();
  gGate.changed.wait(lock, [] { return gGate.ownerGone || gGate.ownerWaits; });
  EXPECT_TRUE(gGate.ownerWaits);
  gGate.release = true;
  gGate.changed.notify_all();
  lock.unlock();
  owner.join();
}

class QfmRunHandBack : public QfmRunProgram {
 protected:
  void SetUp() override {
    QfmRunProgram::SetUp();
    gQfmRunHook = GateHook;
  }
  void TearDown() override {
    gQfmRunHook = nullptr;
    KillSleeper();
    QfmRunProgram::TearDown();
  }
  // A program that runs until it is killed; the gate is closed again.
  std::string Sleeper() {
    gGate.atPoll = gGate.ownerWaits = gGate.ownerGone = gGate.release = false;
    sleeping_ = true;
    return Script("echo $$ > " + dir_ + "/pid\nexec sleep 300\n");
  }
  void KillSleeper() {
    if (!sleeping_ || !Wait([&] { return !Read("pid").empty(); })) return;
    kill(std::stoi(Read("pid")), SIGKILL);
    unlink((dir_ + "/pid").c_str());
    sleeping_ = false;
  }
  bool sleeping_ = false;
};

TEST_F(QfmRunHandBack, AWithdrawnOwnerIsFreedOnlyAfterItsWatcherLetGo) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  // On the heap, so that a watcher looking at it after its free is caught.
  auto* s = new Start;
  QfmExecObj* exec = Run(s, Sleeper(), 1000);
  EXPECT_EQ(s->rc.load(), 0u);
  EndWhileTheWatcherIsHeld([s] {
    QfmRunWithdraw(&s->owner);
    delete s;
  });
  ExecObjHangup(exec);
}

// A copy session that waits for a program.
struct WaitingSession {
  CMSession* s = nullptr;
  QfmRecord run{};
  std::atomic<int> passes{0};
  std::atomic<bool> started{false};  // the pass that started the program is over
  static bool Peer(void*, u16, const void*, u16) { return true; }
  static void Report(void*, u16, const void*, u16) {}
  static void Pass(void* argument) {
    auto* w = static_cast<WaitingSession*>(argument);
    if (w->passes++ != 0) return;
    CMExecuteState(w->s, &w->run);
    w->started = true;
  }
};

// The session's end and a cancelled run both wait for the watcher: after a
// cancel the next start reuses the fields the watcher looked at.
TEST_F(QfmRunHandBack, ACopySessionLetsItsWatcherGoBeforeItReusesOrFreesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled run" : "session end");
    WaitingSession w;
    CMIo io;
    io.peer = WaitingSession::Peer;
    io.report = WaitingSession::Report;
    w.s = CMCreate(false, io, nullptr);
    ASSERT_NE(w.s, nullptr);
    QfmInitInfo local{};
    local.rights2 = 0x800;  // may run programs
    CMSetInitInfo(w.s, &local, &local);
    const u32 words[3] = {0, 0, 1000};  // no limit on the wait
    memcpy(w.run.body, words, sizeof words);
    snprintf(reinterpret_cast<char*>(w.run.body + 12), 560, "%s", Sleeper().c_str());
    w.run.code = QFM_RUN;
    w.run.length = u16(12 + 560 + 1);
    KtlAddr peer{9, 0, {}};
    memcpy(peer.KtlStation, kLoggedIn, 6);
    QfmExecObj* exec = ExecObjInit(WaitingSession::Pass, &w, &peer);
    ASSERT_NE(exec, nullptr);
    CMSetThread(w.s, exec);
    ExecObjPost(exec);
    // The session is only ever used by one thread at a time.
    ASSERT_TRUE(Wait([&] { return w.started.load(); }));
    if (cancel) {
      QfmRecord stop{};
      stop.code = QFM_CANCELRUN;
      stop.length = 4;
      EndWhileTheWatcherIsHeld([&] { CMExecuteState(w.s, &stop); });
    } else {
      EndWhileTheWatcherIsHeld([&w] {
        CMDestroy(w.s, false);
        w.s = nullptr;
      });
    }
    ExecObjHangup(exec);
    if (w.s != nullptr) CMDestroy(w.s, false);
    KillSleeper();
  }
}

TEST_F(QfmRunProgram, NothingRunsWithoutTheUsersIdentity) {
  const u8 stranger[6] = {10, 0, 0, 9, 0, 1};
  Start s;
  QfmExecObj* exec = Run(&s, Script("touch " + dir_ + "/ran\n"), 0, stranger);
  EXPECT_EQ(exec->state.load(), 3);
  EXPECT_EQ(s.rc.load(), 15u);
  ExecObjHangup(exec);
  EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0);
}

TEST_F(QfmRunProgram, RemoteManagementCommands) {
  KtlAddr guest{9, 0, {127, 0, 0, 1, 0, 1}};
  for (auto command : {KYLogoff, KYRestart, KYPoweroff, KYLock}) EXPECT_EQ(command(0, &guest), 17u);
  for (u16 code : {QFM_POST_LOGOFF, QFM_POST_RESTART, QFM_POST_POWEROFF, QFM_POST_LOCK})
    EXPECT_EQ(gPosts[code].load(), 0) << code;
  EXPECT_EQ(KYUsercmd(0, "SHOWMSG=note.txt", &guest), 0xFFFFu);
  EXPECT_EQ(gPosts[QFM_POST_USERCMD].load(), 1);
  EXPECT_EQ(gUserCommand, "SHOWMSG=note.txt");
  KYUsercmd(0, std::string(400, 'c').c_str(), &guest);
  EXPECT_EQ(gUserCommand, std::string(260, 'c'));
}

}  // namespace run_test
