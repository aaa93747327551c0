// zelvohost with the real GUI agent on a private X server: a guest's chat
// makes the engine start zelvohostgui as the display owner; the agent signs
// on and opens the chat window, and what the local user types there reaches
// the guest through the engine. The agent the desktop starts at login shows
// the main window with the running engine's state, and asks the local user
// when the README's trial script logs in.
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
#include <thread>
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
    // Our clients (the engine, its agent, the window manager and the tools)
    // find the server's cookie through XAUTHORITY.
    authority = gui_test::NewAuthority();
    ASSERT_FALSE(authority.empty());
    display = gui_test::StartXvfb(&xvfb, authority);
    ASSERT_FALSE(display.empty());
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XAUTHORITY", authority.c_str(), 1);
    wm = gui_test::StartWindowManager();
    // The engine finds the display's socket (and so its owner) below its root.
    const std::string number = display.substr(1);
    const std::string dir = root + "/etc/zelvo";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' '" + root + "/tmp/.X11-unix' '" + root +
                           "/dev' && chmod 755 '" + dir + "' && ln -s /dev/random /dev/urandom '" +
                           root + "/dev/'")
                              .c_str()),
              0);
    ASSERT_EQ(link(("/tmp/.X11-unix/X" + number).c_str(),
                   (root + "/tmp/.X11-unix/X" + number).c_str()),
              0);
    port = std::to_string(enginetest::FreePort());
    ASSERT_NO_FATAL_FAILURE(StoreHostXml(false));
  }
  // host.xml with the host password "Secret1" and the TCP line on `port`.
  void StoreHostXml(bool confirmAccess) {
    const std::string path = root + "/etc/zelvo/host.xml";
    ASSERT_TRUE(enginetest::StoreWithHostPassword(path, confirmAccess));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string xml = text.str();
    const std::string tcp = "<tcp profile_name=\"TCP 1\"/>";
    const auto at = xml.find(tcp);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.replace(at, tcp.size(),
                "<tcp profile_name=\"TCP 1\" receiveport=\"" + port + "\" sendport=\"" + port +
                    "\" profile_enable=\"1\"/>");
    std::ofstream(path, std::ios::trunc) << xml;
  }
  void TearDown() override {
    guest.reset();
    if (agent) {
      agent->Terminate();
      if (HasFailure()) std::cerr << "AGENT OUTPUT:\n" << agent->ReadAll() << "\n";
    }
    if (engine && HasFailure()) {
      while (engine->ReadMore(1000)) {
      }
      std::cerr << "ENGINE OUTPUT:\n" << engine->output() << "\n";
    }
    if (engine) engine->Terminate();
    // The agent ends when its engine goes; anything left of it goes with
    // the X server.
    if (wm) wm->Terminate();
    if (xvfb) xvfb->Terminate();
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    if (!authority.empty()) unlink(authority.c_str());
  }

  // The engine in single-instance mode (the console rule is not what these
  // tests are about), once it has opened the host.
  void StartEngine() {
    engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVOHOST_PATH, "-s", "--enable-logging=0"},
        // The engine takes its display from KY_DISPLAY (else host.xml, else
        // ":0.0") and hands it to the agent: without it every copy of this
        // test would send its agent to display 0.
        std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=/root", "DISPLAY=" + display,
                                 "KY_DISPLAY=" + display, "XAUTHORITY=" + authority,
                                 "QT_QPA_PLATFORM=xcb", "QT_STYLE_OVERRIDE=Fusion",
                                 "ASAN_OPTIONS=detect_leaks=0"},
        true);
    ASSERT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->output();
  }
  // The agent as the desktop starts it.
  void StartAgent() {
    agent = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVOHOSTGUI_PATH},
        std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=" + root + "/home",
                                 "DISPLAY=" + display, "XAUTHORITY=" + authority,
                                 "QT_QPA_PLATFORM=xcb", "QT_STYLE_OVERRIDE=Fusion",
                                 "QT_AUTO_SCREEN_SCALE_FACTOR=0", "ASAN_OPTIONS=detect_leaks=0"},
        true);
  }

  std::string root, display, port, authority;
  std::unique_ptr<ChildProcess> xvfb, wm;
  std::unique_ptr<ChildProcess> engine;
  std::unique_ptr<ChildProcess> guest;
  std::unique_ptr<ChildProcess> agent;
};

TEST_F(EngineAgentTest, GuestChatStartsTheAgentAndTheLocalUserAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  guest = std::make_unique<ChildProcess>(
      std::vector<std::string>{ZELVO_TEST_GUEST, "--call", port, "--host", enginetest::HostName()},
      std::vector<std::string>{"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(enginetest::LineOpens(*guest, 60s)) << guest->output();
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

// The README's trial script against an engine whose default role asks the
// local user to confirm access: the script waits while the question is open
// and reports the local user's answer. A login of a kind the host does not
// take is reported as such, not as an engine that does not listen.
TEST_F(EngineAgentTest, TrialScriptReportsTheLocalUsersAnswer) {
  ASSERT_NO_FATAL_FAILURE(StoreHostXml(true));
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  // The agent the desktop starts: the engine asks through it at once.
  StartAgent();
  ASSERT_FALSE(gui_test::WaitForWindow("Zelvo Host").empty()) << engine->output();
  const auto tryGuest = [&](const std::vector<std::string>& login) {
    std::vector<std::string> argv = {"bash", TRY_GUEST_SCRIPT};
    argv.insert(argv.end(), login.begin(), login.end());
    argv.insert(argv.end(), {"--port", port, "--host", enginetest::HostName()});
    auto run = std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{std::string("ZELVO_TEST_GUEST=") + ZELVO_TEST_GUEST}, true);
    run->Send("Secret1");
    return run;
  };
  const auto exitCode = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; };
  const struct {
    const char* key;
    int code;
    const char* says;
  } answers[] = {
      {"Escape", 1, "try-guest: refused: the local user denied access"},
      {"Return", 0, "try-guest: admitted with the host password: the local user allowed access"},
  };
  std::string previous;
  for (const auto& answer : answers) {
    std::unique_ptr<ChildProcess> run = tryGuest({"password"});
    ASSERT_TRUE(run->WaitForOutput("waiting for the answer", 120s)) << run->output();
    const std::string confirm = gui_test::WaitForWindow("Zelvo Host - Confirm Access", previous);
    ASSERT_FALSE(confirm.empty()) << engine->output();
    EXPECT_FALSE(run->Ended()) << run->output();
    EXPECT_EQ(run->output().find("admitted"), std::string::npos) << run->output();
    gui_test::KeysInto(confirm, answer.key);
    EXPECT_EQ(exitCode(run->Wait(120s)), answer.code) << answer.key;
    EXPECT_NE(run->ReadAll().find(answer.says), std::string::npos) << run->output();
    previous = confirm;
  }

  std::unique_ptr<ChildProcess> run = tryGuest({"account", "alice"});
  EXPECT_EQ(exitCode(run->Wait(120s)), 1);
  EXPECT_NE(run->ReadAll().find("try-guest: refused: the host does not take system-account logins"),
            std::string::npos)
      << run->output();
}

// Screenshots of the window until the region at (0, 0) of the given size
// looks like the reference image kept with the tests (at most `limit` pixels
// off by more than a tenth), and the part `part` ("WxH+X+Y") within it at
// most `partLimit`, up to two minutes: the window first shows what it had
// before the engine's state arrived. A missing reference is written from
// this run, for review.
void ExpectLooksLike(const std::string& window, const std::string& name, int w, int h, long limit,
                     const std::string& part, long partLimit) {
  const std::string shot = "/tmp/" + name + "-" + std::to_string(getpid()) + ".png";
  const std::string region = std::to_string(w) + "x" + std::to_string(h) + "+0+0";
  ASSERT_TRUE(gui_test::ScreenshotOnceShown(window, shot, 0, 0, w, h));
  const std::string reference = std::string(ENGINE_TEST_REFERENCES) + "/" + name + ".png";
  if (access(reference.c_str(), F_OK) != 0) {
    gui_test::Shell("convert '" + shot + "[" + region + "]' +repage '" + reference + "'");
    ADD_FAILURE() << "no reference image; written " << reference;
    unlink(shot.c_str());
    return;
  }
  const auto differing = [&](const std::string& crop) {
    const std::string out = gui_test::Shell("compare -metric AE -fuzz 10% '" + shot + "[" + crop +
                                            "]' '" + reference + "[" + crop + "]' null: 2>&1");
    char* end = nullptr;
    const double count = std::strtod(out.c_str(), &end);
    return end == out.c_str() ? -1L : static_cast<long>(count);
  };
  long whole = -1, inPart = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  do {
    whole = differing(region);
    inPart = differing(part);
    if (whole >= 0 && whole <= limit && inPart >= 0 && inPart <= partLimit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until && gui_test::Screenshot(window, shot));
  const bool alike = whole >= 0 && whole <= limit && inPart >= 0 && inPart <= partLimit;
  EXPECT_TRUE(alike) << name << " does not look like its reference: " << whole
                     << " pixels differ, " << inPart << " in " << part
                     << "; the last screenshot is " << shot;
  if (alike) unlink(shot.c_str());
}

// The local user meets the main window through the agent that the desktop
// session starts at login from its autostart entry: no arguments, so the
// window shows at once, and the agent connects to the running engine and
// signs on. The engine's state fills it: "Running" and every tab.
TEST_F(EngineAgentTest, MainWindowOfTheDesktopAgentShowsTheRunningHost) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  StartAgent();
  const std::string main = gui_test::WaitForWindow("Zelvo Host");
  ASSERT_FALSE(main.empty()) << engine->output();
  // At least 383 by 302: as wide as the whole tab row needs, and taller
  // where the General tab's four boxes need more rows with this desktop's
  // fonts.
  const std::string size = gui_test::WindowSize(main);
  EXPECT_GE(std::atoi(size.c_str()), 383) << size;
  EXPECT_GE(std::atoi(size.c_str() + size.find('x') + 1), 302) << size;
  // Menu and tool bar (the actions of a running host), the tabs and the
  // status box; the status line itself must match closely, as "Stopped" and
  // "Running" differ in fewer pixels than the whole region's allowance. Host
  // ID, UUID and address below it differ from machine to machine.
  ASSERT_NO_FATAL_FAILURE(
      ExpectLooksLike(main, "engine_main_running", 383, 180, 383 * 180 / 100, "330x28+26+136", 10));
  // This is the engine's signed-on agent: the engine started none of its own.
  EXPECT_EQ(gui_test::Shell("pgrep -c -x -P " + std::to_string(engine->pid()) + " zelvohostgui"),
            "0\n");
}

}  // namespace
