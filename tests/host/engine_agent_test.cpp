// zelvohost with the real GUI agent on a private X server: a guest's chat
// makes the engine start zelvohostgui as the display owner; the agent signs
// on and opens the chat window, and what the local user types there reaches
// the guest through the engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "engine_peers.hpp"
#include "gui_session/gui_session.hpp"

namespace {

using testpeers::ChildProcess;
using namespace std::chrono_literals;

class EngineAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the engine starts the agent as the display owner";
    char pattern[] = "/tmp/zhagent.XXXXXX";
    root = mkdtemp(pattern);
    chmod(root.c_str(), 0755);
    display = gui_test::StartXvfb(&xvfb);
    ASSERT_FALSE(display.empty());
    setenv("DISPLAY", display.c_str(), 1);
    wm = fork();
    if (wm == 0) {
      setpgid(0, 0);
      execlp("openbox", "openbox", "--config-file", "/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    gui_test::Shell("for i in $(seq 1 600); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done");
    // The engine finds the display's socket (and so its owner) below its root.
    const std::string number = display.substr(1);
    const std::string dir = root + "/Library/Application Support/Zelvo/host";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' '" + root + "/tmp/.X11-unix' '" + root +
                           "/dev' && chmod 755 '" + dir + "' && ln -s /dev/random /dev/urandom '" +
                           root + "/dev/'")
                              .c_str()),
              0);
    ASSERT_EQ(link(("/tmp/.X11-unix/X" + number).c_str(),
                   (root + "/tmp/.X11-unix/X" + number).c_str()),
              0);
    ASSERT_TRUE(enginetest::StoreWithHostPassword(dir + "/host.xml"));
    std::stringstream text;
    text << std::ifstream(dir + "/host.xml").rdbuf();
    std::string xml = text.str();
    port = std::to_string(enginetest::FreePort());
    const std::string tcp = "<tcp profile_name=\"TCP 1\"/>";
    const auto at = xml.find(tcp);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.replace(at, tcp.size(),
                "<tcp profile_name=\"TCP 1\" receiveport=\"" + port + "\" sendport=\"" + port +
                    "\" profile_enable=\"1\"/>");
    std::ofstream(dir + "/host.xml", std::ios::trunc) << xml;
  }
  void TearDown() override {
    guest.reset();
    if (engine && HasFailure()) {
      while (engine->ReadMore(1000)) {
      }
      std::cerr << "ENGINE OUTPUT:\n" << engine->output() << "\n";
    }
    if (engine) engine->Terminate();
    // The agent ends when its engine goes; anything left of it goes with
    // the X server.
    if (wm > 0) {
      kill(-wm, SIGTERM);
      waitpid(wm, nullptr, 0);
    }
    if (xvfb > 0) {
      kill(-xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }

  std::string root, display, port;
  pid_t xvfb = -1, wm = -1;
  std::unique_ptr<ChildProcess> engine;
  std::unique_ptr<ChildProcess> guest;
};

TEST_F(EngineAgentTest, GuestChatStartsTheAgentAndTheLocalUserAnswers) {
  // Single-instance mode: the console rule is not what this test is about.
  engine = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZELVOHOST_PATH, "-s", "--enable-logging=0"},
      // The engine takes its display from KY_DISPLAY (else host.xml, else
      // ":0.0") and hands it to the agent: without it every copy of this test
      // would send its agent to display 0.
      std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=/root", "DISPLAY=" + display,
                               "KY_DISPLAY=" + display,
                               "QT_QPA_PLATFORM=xcb", "QT_STYLE_OVERRIDE=Fusion",
                               "ASAN_OPTIONS=detect_leaks=0"},
      true);
  ASSERT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->output();
  guest = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZELVO_TEST_GUEST, "--call", port, "--host", enginetest::HostName()},
      std::vector<std::string>{"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(guest->WaitForOutput("READY\n", 60s));
  guest->Send("CALL");
  ASSERT_TRUE(guest->WaitForOutput("OPEN\n", 60s)) << guest->output();
  guest->Send("DISPATCH 6");
  ASSERT_TRUE(guest->WaitForOutput("STREAM ", 60s)) << guest->output();
  guest->Send("INIT 2 2100000 800 0x48");
  ASSERT_TRUE(guest->WaitForOutput("RECV 0e", 60s)) << guest->output();
  guest->Send("PASSWORD Secret1");
  ASSERT_TRUE(guest->WaitForOutput("RECV 0a000000", 60s)) << guest->output();

  // The guest opens a chat: the engine starts the agent, which signs on and
  // shows the chat window. The engine waits ten seconds for the sign-on; an
  // agent that starts slower (a loaded machine) is signed on by the time the
  // guest ends its chat and opens it again, and that second chat must not
  // start a second agent beside the first.
  std::string chat;
  for (int attempt = 0; attempt < 8 && chat.empty(); ++attempt) {
    if (attempt > 0) guest->Send("RAW 0e011b");
    guest->Send("RAW 0e0100");
    chat = gui_test::WaitForWindow("Zelvo Host - Chat", "", 30);
  }
  ASSERT_FALSE(chat.empty()) << engine->output();
  EXPECT_TRUE(guest->WaitForOutput("RECV 1002", 60s)) << guest->output();
  EXPECT_EQ(gui_test::Shell("pgrep -c -x -P " + std::to_string(engine->pid()) + " zelvohostgui"), "1\n");
  // The agent runs as the display owner (here root, who owns the display).
  const std::string pid = gui_test::Shell("xdotool getwindowpid " + chat);
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // What the local user types goes to the guest, character by character.
  gui_test::TypeInto(chat, "h");
  EXPECT_TRUE(guest->WaitForOutput("RECV 0f0168", 60s)) << guest->output();
  gui_test::KeysInto(chat, "Return");
  EXPECT_TRUE(guest->WaitForOutput("RECV 0f010d", 60s)) << guest->output();
  // Escape closes the window, and the guest's chat ends (one more Escape
  // character than a retried opening above sent it).
  const auto ends = [&] {
    size_t count = 0;
    for (size_t at = 0; (at = guest->output().find("RECV 0f011b", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  const size_t before = ends();
  gui_test::KeysInto(chat, "Escape");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ends() == before && std::chrono::steady_clock::now() < until) guest->ReadMore(100);
  EXPECT_EQ(ends(), before + 1) << guest->output();
}

}  // namespace
