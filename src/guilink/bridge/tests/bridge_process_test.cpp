// What the bridge starts and writes: the agent as the display owner, the
// configuration editor without a shell, the debug trace without following
// links, and a peer of another user that never counts as the agent.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "../../../../tests/signal_probe.hpp"
#include "guilink/bridge/tests/bridge_harness.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using namespace bridge_test;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ProcessTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    out = root + "/out";
    fs::create_directories(out);
    chmod(out.c_str(), 0777);
    setenv("DISPLAY", ":77", 1);
    setenv("XAUTHORITY", "/tmp/bridge-test.xauth", 1);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
    BridgeTest::TearDown();
  }
  // A program that writes its ids, session, arguments and environment to
  // out/<name>.txt and ends.
  std::string Stub(const std::string& name) {
    const std::string path = root + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "f=" << out << "/" << name << ".txt\n"
                        << "{ echo uid=$(id -u); echo gid=$(id -g); echo groups=$(id -G);\n"
                        << "  echo sid=$(cut -d' ' -f6 /proc/$$/stat); echo pid=$$;\n"
                        << "  for a in \"$@\"; do echo \"arg=$a\"; done; env; } > \"$f.tmp\"\n"
                        << "mv \"$f.tmp\" \"$f\"\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Record(const std::string& name) {
    const std::string path = out + "/" + name + ".txt";
    if (!Eventually([&] { return fs::exists(path); })) return {};
    return Lines(ReadFile(path));
  }
  std::string out;
};

// The agent runs as the display owner with every id dropped and the
// owner's account in its environment.
TEST_F(ProcessTest, AgentRunsAsTheDisplayOwner) {
  ids.SetDisplayOwner(65534);
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  app.agentProgram = Stub("zelvohostgui");
  ASSERT_TRUE(app.GuiLoad(true));
  std::vector<std::string> lines = Record("zelvohostgui");
  ASSERT_FALSE(lines.empty());
  struct passwd* pw = getpwuid(65534);
  ASSERT_NE(pw, nullptr);
  for (const std::string& want :
       {std::string("uid=65534"), std::string("gid=") + std::to_string(pw->pw_gid),
        std::string("arg=-quiet"), std::string("DISPLAY=:77"),
        std::string("XAUTHORITY=/tmp/bridge-test.xauth"), std::string("HOME=") + pw->pw_dir,
        std::string("USER=") + pw->pw_name}) {
    EXPECT_TRUE(Has(lines, want)) << want << "\n" << ReadFile(out + "/zelvohostgui.txt");
  }
  for (const std::string& line : lines) {
    if (line.rfind("groups=", 0) == 0) {
      EXPECT_EQ(line.find(" 0"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(Has(lines, "groups=0"));
}

// The agent and the editor start with the default signal actions and
// nothing blocked, though every thread of the engine blocks SIGTERM, SIGHUP
// and more for its signal thread and the engine ignores SIGPIPE: an agent
// that inherited the mask outlived its engine, deaf to SIGTERM.
TEST_F(ProcessTest, AgentAndEditorGetTheDefaultSignals) {
  ids.SetDisplayOwner(geteuid());
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  app.agentProgram = root + "/zelvohostgui";
  app.editorProgram = root + "/cfgpanel";
  const struct {
    const char* what;
    std::string program;
    std::function<void()> start;
  } sites[] = {
      {"agent", app.agentProgram, [&] { EXPECT_TRUE(app.GuiLoad(true)); }},
      {"editor", app.editorProgram, [&] { app.StartConfigurationEditor("title"); }},
  };
  for (const auto& site : sites) {
    ASSERT_TRUE(testpeers::InstallSignalProbe(site.program)) << site.what;
    std::optional<testpeers::SignalState> state;
    {
      testpeers::StarterSignals engine;
      site.start();
      state = testpeers::ProbeReport(site.program);
    }
    testpeers::ExpectDefaultSignals(state, site.what);
  }
}

// A question for the local user with no agent connected starts one (the
// link opens only once an agent connects); nothing signs on here, so the
// question finds no agent.
TEST_F(ProcessTest, ForcedRunStartsAnAgentWhenNoneIsConnected) {
  ids.SetDisplayOwner(geteuid());
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  app.agentProgram = Stub("zelvohostgui");
  EXPECT_FALSE(app.GuiForceRunning(true));
  EXPECT_TRUE(Has(Record("zelvohostgui"), "arg=-quiet"));
}

// A question asked while the agent started for an earlier one has not
// signed on yet (a slow start) starts no second agent beside it; once that
// agent ended, the next question starts one again.
TEST_F(ProcessTest, NoSecondAgentWhileTheFirstIsStarting) {
  ids.SetDisplayOwner(geteuid());
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  const std::string starts = out + "/starts.txt", gate = out + "/gate";
  app.agentProgram = root + "/slowagent";
  std::ofstream(app.agentProgram) << "#!/bin/sh\necho $$ >> " << starts << "\n"
                                  << "while [ ! -e " << gate << " ]; do sleep 0.05; done\n";
  chmod(app.agentProgram.c_str(), 0755);
  EXPECT_FALSE(app.GuiForceRunning(true));
  EXPECT_FALSE(app.GuiForceRunning(true));
  std::ofstream(gate) << "open";
  ASSERT_TRUE(Eventually([&] {
    app.GuiForceRunning(true);
    return Lines(ReadFile(starts)).size() >= 2;
  }, std::chrono::minutes(3)));
  EXPECT_EQ(Lines(ReadFile(starts)).size(), 2u) << ReadFile(starts);
}

// Without a display owner a root engine starts no agent.
TEST_F(ProcessTest, NoDisplayOwnerNoAgent) {
  ids.SetDisplayOwner(std::nullopt);
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  app.agentProgram = Stub("zelvohostgui");
  app.GuiLoad(true);
  EXPECT_EQ(g_GUIPid.load(), -1);
  EXPECT_FALSE(fs::exists(out + "/zelvohostgui.txt"));
}

// The editor gets its arguments as they are (no shell sees the title), a
// session of its own and the display.
TEST_F(ProcessTest, EditorStartsWithoutAShell) {
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  app.editorProgram = Stub("cfgpanel");
  const std::string planted = root + "/planted";
  const std::string title = "Zelvo \"Portal\" $(touch " + planted + "); touch " + planted;
  app.StartConfigurationEditor(title.c_str());
  std::vector<std::string> lines = Record("cfgpanel");
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> args;
  std::string sid, pid;
  for (const std::string& line : lines) {
    if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
    if (line.rfind("sid=", 0) == 0) sid = line.substr(4);
    if (line.rfind("pid=", 0) == 0) pid = line.substr(4);
  }
  const std::vector<std::string> want{
      "-f", platform::SystemPath(platform::kHostXml),
      "-i", platform::SystemPath("/Applications/ZelvoHost.app/Contents/Resources"),
      "-d", "ZelvoHost", "-t", title};
  EXPECT_EQ(args, want);
  EXPECT_EQ(sid, pid);
  EXPECT_TRUE(Has(lines, "DISPLAY=:77"));
  EXPECT_TRUE(Has(lines, "XAUTHORITY=/tmp/bridge-test.xauth"));
  EXPECT_FALSE(fs::exists(planted));
}

// The debug trace: written in the host's folder for root alone, and a link
// planted at its name is not followed.
TEST_F(BridgeTest, DebugTraceDoesNotFollowLinks) {
  K3HlpAllocLog();
  K3HlpWriteLog(1, 1, "\r\nbridge trace line");
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());

  ASSERT_TRUE(agent.SendId(kKyCommMsgDebugTraceSave));
  Message done;
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgDebugTraceSaveDone, &done));
  const std::string path = KyAppHostQt::DebugTracePath();
  EXPECT_STREQ(done.As<KyCommKG_DebugTraceSaveDone>().Text().str(), path.c_str());
  EXPECT_EQ(path.rfind(platform::SystemPath(platform::kLogFolder), 0), 0u);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(path).find("bridge trace line"), std::string::npos);

  fs::remove(path);
  const std::string victim = root + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(agent.SendId(kKyCommMsgDebugTraceSave));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgDebugTraceSaveFailed));
  EXPECT_EQ(ReadFile(victim), "keep");

  // The warning marker is not created through a link either.
  const std::string marker = KyAppHostQt::WarningMarkerPath();
  const std::string other = root + "/other";
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_EQ(symlink(other.c_str(), marker.c_str()), 0);
  ASSERT_TRUE(agent.SendId(kKyCommMsgAccessWarningDismissed));
  agent.Probe();
  EXPECT_FALSE(fs::exists(other));
  K3HlpFreeLog();
}

// A peer of another user is closed before it is heard: it never signs on,
// and the agent that connects after it does.
TEST_F(ProcessTest, PeerOfAnotherUserIsNotTheAgent) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  // Let any user reach the socket, so that only the credential check stands
  // between the peer and the engine.
  const std::string socketPath = socketFolder + "/ZelvoHostGui_0.0C85E";
  ASSERT_TRUE(Eventually([&] { return fs::exists(socketPath); }));
  chmod(socketPath.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    KyCommIO io(false);
    bool open = false;
    for (int i = 0; i < 600 && !(open = io.Open()); ++i) usleep(100000);
    if (!open) _exit(4);
    for (int id : {kKyCommMsgSignOn, kKyCommMsgConfirmAccessAccepted}) {
      unsigned char buffer[16];
      KyCommOutput output(buffer, sizeof buffer);
      KyCommNewValue(id)->Store(output);
      io.Send(buffer, output.Used());
    }
    (void)!write(ready[1], "c", 1);
    // Anything the engine sends is a failure; its close ends the wait.
    unsigned char buffer[16384];
    uint64_t length = 0;
    _exit(io.Receive(buffer, length, sizeof buffer) ? 5 : 0);
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  FakeAgent agent;
  EXPECT_TRUE(agent.SignOn());
  int status = 0;
  if (!Eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
