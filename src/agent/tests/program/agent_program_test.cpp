// The real zelvohostgui on a private X server with a window manager, against
// a fake engine on the real socket: dialogs opened by the engine's messages,
// answered with xdotool as a user would, their titles, sizes and looks
// checked, and what the agent sends back read off the socket.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../agent_test_values.hpp"
#include "child_process.hpp"
#include "gui_session/gui_session.hpp"
#include "guilink/io/kycomm_io.hpp"
#include "guilink/values/kycomm_messages.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/paths.hpp"

namespace {

using namespace gui_test;
using Sent = std::vector<std::string>;

std::string g_Work;

using agent_test::Encoded;

// The engine's end of the socket: accepts the agent (again after each loss)
// and records each message it sends as "id" or "id text".
class FakeEngine {
 public:
  FakeEngine() : m_Io(true) {
    m_Thread = std::thread([this] { Run(); });
  }
  ~FakeEngine() { Stop(); }
  void Stop() {
    m_bStop = true;
    m_Io.Close();
    if (m_Thread.joinable()) m_Thread.join();
  }
  bool SendFrame(const std::vector<uint8_t>& bytes) { return m_Io.Send(bytes.data(), bytes.size()); }
  bool Send(const KyCommValue& value) { return SendFrame(Encoded(value)); }
  bool Send(int id) { return Send(*KyCommNewValue(id)); }
  // Waits (up to two minutes) until `count` messages arrived; all of them.
  Sent WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_Received.size() >= count; });
    return m_Received;
  }
  Sent Take(size_t count) {
    Sent out = WaitFor(count);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Received.erase(m_Received.begin(), m_Received.begin() + std::min(count, m_Received.size()));
    out.resize(std::min(count, out.size()));
    return out;
  }
  Sent Received() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Received;
  }
  int Connections() const { return m_nConnections; }

 private:
  void Run() {
    std::vector<uint8_t> frame(16384);
    while (!m_bStop) {
      if (!m_Io.Open()) continue;
      ++m_nConnections;
      uint64_t length = 0;
      while (!m_bStop && m_Io.Receive(frame.data(), length, frame.size())) Record(frame.data(), length);
    }
  }
  void Record(const uint8_t* data, size_t size) {
    const std::string entry = agent_test::Describe(data, size);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Received.push_back(entry);
    m_Changed.notify_all();
  }

  KyCommIO m_Io;
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nConnections{0};
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  Sent m_Received;
};

testpeers::ChildProcess* StartAgent(bool quiet, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {ZELVO_AGENT};
  if (quiet) argv.push_back("-Quiet");
  return new testpeers::ChildProcess(argv, env);
}

std::string Autostart() {
  return platform::SystemPath(g_Work + "/home/.config/autostart/zelvohostgui.desktop");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The window's looks against the reference image kept with the tests (a
// missing reference is written from this run, for review). Screenshots are
// taken until one matches, so a window still being drawn is waited for.
void ExpectLooksLike(const std::string& window, const std::string& name, int w, int h) {
  const std::string shot = g_Work + "/" + name + ".png";
  ASSERT_TRUE(ScreenshotOnceShown(window, shot, 0, 0, w, h));
  const std::string reference = std::string(ZELVO_AGENT_REFERENCES) + "/" + name + ".png";
  if (!Exists(reference)) {
    Shell("cp '" + shot + "' '" + reference + "'");
    ADD_FAILURE() << "no reference image; written " << reference;
    return;
  }
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  do {
    out = Shell("compare -metric AE -fuzz 10% '" + shot + "' '" + reference + "' null: 2>&1");
    char* end = nullptr;
    const double differing = std::strtod(out.c_str(), &end);
    if (end != out.c_str() && differing < w * h / 100) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until && Screenshot(window, shot));
  ADD_FAILURE() << name << " does not look like its reference: " << out;
}

// Whether the window is mapped, once it settles (up to two minutes).
bool ShownAfterAWhile(const std::string& window, bool shown) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  do {
    const bool viewable = Shell("xwininfo -id " + window + " 2>/dev/null").find("IsViewable") !=
                          std::string::npos;
    if (viewable == shown) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class AgentProgram : public ::testing::Test {
 protected:
  FakeEngine engine;
};

TEST_F(AgentProgram, ConfirmAccessRoad) {
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  EXPECT_TRUE(Shell("xdotool search --onlyvisible --name 'Zelvo Host' 2>/dev/null").empty());
  ASSERT_TRUE(engine.Send(KyCommKG_ConfirmAccessPrompt("Guest Person")));
  const std::string confirm = WaitForWindow("Zelvo Host - Confirm Access");
  ASSERT_FALSE(confirm.empty());
  // The question wraps: the dialog keeps its width and grows down to show
  // all of it (the reference shows the whole question).
  const std::string size = WindowSize(confirm);
  ASSERT_EQ(size.substr(0, 4), "400x");
  const int height = std::atoi(size.c_str() + 4);
  EXPECT_GE(height, 100);
  ExpectLooksLike(confirm, "confirm", 400, height);
  // The title bar's close is refused and answers nothing.
  Shell("wmctrl -i -c " + confirm);
  // Escape answers once, on its release; with nothing else open the agent
  // then signs off and ends.
  KeysInto(confirm, "Escape");
  EXPECT_EQ(engine.Take(2), (Sent{"774", "787"}));
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);

  // With the main window open: a second question replaces the first, Yes
  // (the default button) answers, and 772 withdraws a question unanswered.
  agent.reset(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowShow));
  ASSERT_TRUE(engine.Send(KyCommKG_ConfirmAccessPrompt("First")));
  const std::string first = WaitForWindow("Zelvo Host - Confirm Access");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(engine.Send(KyCommKG_ConfirmAccessPrompt("A guest with a very long name that the label wraps")));
  const std::string second = WaitForWindow("Zelvo Host - Confirm Access", first);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(WindowSize(second).substr(0, 4), "400x");
  KeysInto(second, "Return");
  EXPECT_EQ(engine.Take(1), Sent{"773"});
  ASSERT_TRUE(engine.Send(KyCommKG_ConfirmAccessPrompt("Third")));
  const std::string third = WaitForWindow("Zelvo Host - Confirm Access", second);
  ASSERT_FALSE(third.empty());
  ASSERT_TRUE(engine.Send(kKyCommMsgConfirmAccessClose));
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowHide));
  EXPECT_EQ(engine.Take(1), Sent{"787"});
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

TEST_F(AgentProgram, ChatTypedByTheLocalUser) {
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  ASSERT_TRUE(engine.Send(kKyCommMsgChatOpen));
  const std::string chat = WaitForWindow("Zelvo Host - Chat");
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(WindowSize(chat), "456x332");
  KeysInto(chat, "BackSpace");  // nothing typed yet: nothing sent
  TypeInto(chat, "ab");
  KeysInto(chat, "Return");
  TypeInto(chat, "c");
  EXPECT_EQ(engine.Take(4), (Sent{"781 a", "781 b", "783", "781 c"}));
  ASSERT_TRUE(engine.Send(KyCommKG_ChatChars("hello\bO\rguest")));
  ExpectLooksLike(chat, "chat", 456, 332);
  KeysInto(chat, "Escape");
  EXPECT_EQ(engine.Take(2), (Sent{"780", "787"}));
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

TEST_F(AgentProgram, MessagePasswordAndCloseDialogs) {
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  // A value split over two frames arrives once.
  const std::vector<uint8_t> message = Encoded(KyCommKG_MessageBoxOpen("Split <b>text</b>"));
  ASSERT_TRUE(engine.SendFrame({message.begin(), message.begin() + 6}));
  ASSERT_TRUE(engine.SendFrame({message.begin() + 6, message.end()}));
  const std::string box = WaitForWindow("Zelvo Host - Message");
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(WindowSize(box), "339x139");
  ExpectLooksLike(box, "message", 339, 139);
  KeysInto(box, "Return");
  EXPECT_EQ(engine.Take(1), Sent{"799"});
  ASSERT_FALSE(WaitForWindow("Zelvo Host - Message").empty());  // open until 798
  ASSERT_TRUE(engine.Send(kKyCommMsgPasswordOpen));
  ASSERT_TRUE(engine.Send(kKyCommMsgMessageBoxClose));
  const std::string password = WaitForWindow("Zelvo Host - Password");
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(WindowSize(password), "244x134");
  TypeInto(password, "secret");
  ExpectLooksLike(password, "password", 244, 134);  // masked
  KeysInto(password, "Return");
  EXPECT_EQ(engine.Take(1), Sent{"802 secret"});
  ASSERT_TRUE(engine.Send(kKyCommMsgPasswordWrong));
  const std::string wrong = WaitForWindow("Zelvo Host - Message");
  ASSERT_FALSE(wrong.empty());
  ExpectLooksLike(wrong, "incorrect", 339, 139);
  ASSERT_TRUE(engine.Send(kKyCommMsgPasswordOpen));
  const std::string again = WaitForWindow("Zelvo Host - Password", password);
  ASSERT_FALSE(again.empty());
  // The new try takes the old answer away.
  EXPECT_TRUE(ShownAfterAWhile(wrong, false)) << "the Incorrect password box stays";
  // The close question keeps the agent running once the password is
  // cancelled.
  ASSERT_TRUE(engine.Send(kKyCommMsgCloseConfirmOpen));
  const std::string close = WaitForWindow("Zelvo Host - Warning");
  ASSERT_FALSE(close.empty());
  KeysInto(again, "Escape");
  EXPECT_EQ(engine.Take(1), Sent{"801"});
  // The form is 459 x 98; the one-line question may widen it.
  EXPECT_EQ(WindowSize(close).substr(WindowSize(close).find('x')), "x98");
  ExpectLooksLike(close, "close", 459, 98);
  KeysInto(close, "Return");
  KeysInto(close, "Escape");
  EXPECT_EQ(engine.Take(2), (Sent{"812", "813"}));
  ASSERT_TRUE(engine.Send(kKyCommMsgCloseConfirmClose));
  EXPECT_EQ(engine.Take(1), Sent{"787"});
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

TEST_F(AgentProgram, QuietStartLargeSnapshotAndTheEngineAway) {
  // The start-at-login entry names an agent that is gone (one of a build
  // tree since deleted): the running agent writes it anew for itself.
  Shell("mkdir -p \"$(dirname '" + Autostart() + "')\"");
  std::ofstream(Autostart(), std::ios::trunc)
      << platform::autostart::AutostartEntry(g_Work + "/gone/zelvohostgui");
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  char* self = realpath(ZELVO_AGENT, nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(ReadFile(Autostart()), platform::autostart::AutostartEntry(self));
  std::free(self);
  // A snapshot beyond the old 4,096-byte frame and 8,192-byte buffer.
  const KyCommWindowState state = agent_test::Snapshot(9000, "host-9000");
  ASSERT_LE(Encoded(state).size(), 16384u);
  ASSERT_TRUE(engine.Send(state));
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowShow));
  const std::string main = WaitForWindow("Zelvo Host");
  ASSERT_FALSE(main.empty());
  // The window shows the snapshot that answered the quiet start's sign-on.
  // At least 383 wide, as wide as the whole tab row needs; the General
  // tab's four boxes need more than the initial 302 rows with this
  // desktop's fonts, so the window grows to their height.
  const std::string size = WindowSize(main);
  const int width = std::atoi(size.c_str());
  EXPECT_GE(width, 383) << size;
  ExpectLooksLike(main, "main", width, std::atoi(size.c_str() + size.find('x') + 1));
  EXPECT_EQ(engine.Connections(), 1);  // the link was never dropped

  // The engine goes away: answers are dropped without freezing the agent,
  // which reconnects and signs on again once the engine is back.
  ASSERT_TRUE(engine.Send(KyCommKG_MessageBoxOpen("while away")));
  const std::string box = WaitForWindow("Zelvo Host - Message");
  ASSERT_FALSE(box.empty());
  engine.Stop();
  for (int i = 0; i < 3; ++i) KeysInto(box, "Return");
  Shell("xdotool search --name 'Zelvo Host' >/dev/null");  // the X server still answers
  FakeEngine back;
  EXPECT_EQ(back.WaitFor(1), Sent{"768"});
  KeysInto(box, "Return");
  ASSERT_TRUE(back.Send(kKyCommMsgCloseConfirmOpen));
  const std::string close = WaitForWindow("Zelvo Host - Warning");
  ASSERT_FALSE(close.empty());
  KeysInto(close, "Return");
  // The answers given while the engine was away were dropped, not held.
  EXPECT_EQ(back.WaitFor(3), (Sent{"768", "799", "812"}));

  // The system's quit at logout or shutdown (SIGTERM, SIGHUP) takes the Exit
  // path: the windows close, the link is dropped and the agent ends for this
  // session; the start-at-login entry stays for the next login.
  kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
  EXPECT_TRUE(Exists(Autostart()));
  agent.reset(StartAgent(true));
  EXPECT_EQ(back.WaitFor(4).back(), "768");
  kill(agent->pid(), SIGHUP);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
  EXPECT_TRUE(Exists(Autostart()));
}

TEST_F(AgentProgram, ConflictWarningAndPermissionDialogs) {
  // The access-rights warning: Ok with the box ticked tells the engine not to
  // show it again; with nothing else open the agent then ends.
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  ASSERT_TRUE(engine.Send(KyCommKG_CloudNotification(true, true, false, true, true, "")));
  const std::string warning = WaitForWindow("Zelvo Host - Warning");
  ASSERT_FALSE(warning.empty());
  EXPECT_EQ(WindowSize(warning), "480x160");
  ExpectLooksLike(warning, "access_rights", 480, 160);
  KeysInto(warning, "space");  // ticks the box, which has the focus first
  KeysInto(warning, "Tab");
  KeysInto(warning, "space");  // Ok
  EXPECT_EQ(engine.Take(2), (Sent{"856", "787"}));
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);

  // The UUID conflict: Alt+K keeps the new UUID, Alt+R restores the old one.
  agent.reset(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  const struct {
    const char* keys;
    const char* answer;
  } conflicts[] = {{"alt+k", "850"}, {"alt+r", "851"}};
  std::string previous;
  for (const auto& c : conflicts) {
    ASSERT_TRUE(engine.Send(kKyCommMsgUuidConflict));
    const std::string conflict = WaitForWindow("Host UUID Conflict", previous);
    ASSERT_FALSE(conflict.empty());
    if (previous.empty()) {
      EXPECT_EQ(WindowSize(conflict).substr(0, 4), "528x");
      ExpectLooksLike(conflict, "conflict", 528, 100);
    }
    KeysInto(conflict, c.keys);
    EXPECT_EQ(engine.Take(1), Sent{c.answer}) << c.keys;
    previous = conflict;
  }
  // The permissions dialog of all three; closing it with no main window
  // shown ends the agent with 0 at once.
  ASSERT_TRUE(engine.Send(KyCommKG_MacPermissionsRequest(7)));
  const std::string permissions = WaitForWindow("Permissions required by Zelvo Host");
  ASSERT_FALSE(permissions.empty());
  EXPECT_EQ(WindowSize(permissions), "750x440");
  ExpectLooksLike(permissions, "permissions", 750, 440);
  Shell("wmctrl -i -c " + permissions);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
  EXPECT_TRUE(engine.Received().empty());
}

// Screenshots of the window until the region differs from (or matches) the
// earlier shot by more (or less) than a hundredth of its pixels, up to two
// minutes.
bool LooksChangedAfterAWhile(const std::string& window, const std::string& earlier,
                             const std::string& shot, int w, int h, bool changed) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  do {
    if (Screenshot(window, shot) && (DifferingPixels(earlier, shot, 0, 0, w, h) > w * h / 100) == changed)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Opens a menu of the window with its Alt key, waits for the menu to show
// and picks an entry by its key; true once the menu has closed again.
bool MenuPick(const std::string& window, const std::string& menuKey, const std::string& entryKey) {
  KeysInto(window, menuKey);
  // The menu is the agent's other visible window (it has no title).
  std::string menu;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (menu.empty() && std::chrono::steady_clock::now() < until) {
    std::istringstream ids(Shell("xdotool search --onlyvisible --class '^zelvohostgui$' 2>/dev/null"));
    for (std::string id; menu.empty() && ids >> id;)
      if (id != window) menu = id;
    if (menu.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (menu.empty()) return false;
  Shell("xdotool key " + entryKey);
  return ShownAfterAWhile(menu, false);
}

// The main window driven from the keyboard: the View menu hides and shows
// the tool bar, Help > About asks the engine (795) and shows its answer
// (796), Alt+Z in the about box brings the Tools menu, whose Options start
// the editor (786). Escape hides the UUID conflict and the access-rights
// warning without an answer.
TEST_F(AgentProgram, MainWindowMenusAboutBoxAndEscapes) {
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  KyCommWindowState state = agent_test::Snapshot(0, "host-menus");
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) state.Options().Set(i, true);
  ASSERT_TRUE(engine.Send(state));
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowShow));
  const std::string main = WaitForWindow("Zelvo Host");
  ASSERT_FALSE(main.empty());
  const std::string size = WindowSize(main);
  const int w = std::atoi(size.c_str()), h = std::atoi(size.c_str() + size.find('x') + 1);
  const std::string first = g_Work + "/menus-first.png", shot = g_Work + "/menus.png";
  ASSERT_TRUE(ScreenshotOnceShown(main, first, 0, 0, w, h));

  ASSERT_TRUE(MenuPick(main, "alt+v", "t"));
  EXPECT_TRUE(LooksChangedAfterAWhile(main, first, shot, w, h, true)) << "the tool bar stays";
  ASSERT_TRUE(MenuPick(main, "alt+v", "t"));
  EXPECT_TRUE(LooksChangedAfterAWhile(main, first, shot, w, h, false)) << "no tool bar again";

  ASSERT_TRUE(MenuPick(main, "alt+h", "a"));
  EXPECT_EQ(engine.Take(1), Sent{"795"});
  ASSERT_TRUE(engine.Send(KyCommKG_AboutShow("9.1", "2026")));
  const std::string about = WaitForWindow("About Zelvo Host");
  ASSERT_FALSE(about.empty());
  // The form is 447 x 384; the picture's frame may widen it a little.
  const std::string aboutSize = WindowSize(about);
  EXPECT_GE(std::atoi(aboutSize.c_str()), 447) << aboutSize;
  EXPECT_EQ(aboutSize.substr(aboutSize.find('x')), "x384");
  ExpectLooksLike(about, "about", 447, 384);
  KeysInto(about, "Escape z");     // Escape does not close the box
  EXPECT_TRUE(ShownAfterAWhile(about, true));
  KeysInto(about, "alt+z space");  // space presses Ok, which has the focus
  ASSERT_TRUE(ShownAfterAWhile(about, false));
  // The Tools menu is now in the menu bar.
  EXPECT_TRUE(LooksChangedAfterAWhile(main, first, shot, w, 30, true));
  ASSERT_TRUE(MenuPick(main, "alt+t", "o"));
  EXPECT_EQ(engine.Take(1), Sent{"786"});

  ASSERT_TRUE(engine.Send(kKyCommMsgUuidConflict));
  const std::string conflict = WaitForWindow("Host UUID Conflict");
  ASSERT_FALSE(conflict.empty());
  KeysInto(conflict, "Escape");
  EXPECT_TRUE(ShownAfterAWhile(conflict, false));
  ASSERT_TRUE(engine.Send(KyCommKG_CloudNotification(true, true, false, true, true, "")));
  const std::string warning = WaitForWindow("Zelvo Host - Warning");
  ASSERT_FALSE(warning.empty());
  KeysInto(warning, "space Escape");  // ticked, but dismissed
  EXPECT_TRUE(ShownAfterAWhile(warning, false));
  // Neither sent anything: the next message is the next request.
  ASSERT_TRUE(MenuPick(main, "alt+h", "a"));
  EXPECT_EQ(engine.Take(1), Sent{"795"});
  kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

// The about box open: a guest's access question shows at once and is
// answered from the keyboard, a chat the engine opens gets its window and
// takes typing, and the box is still there afterwards.
TEST_F(AgentProgram, AboutBoxOpenWhileAGuestAsks) {
  std::unique_ptr<testpeers::ChildProcess> agent(StartAgent(true));
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  ASSERT_TRUE(engine.Send(agent_test::Snapshot(0, "host-about")));
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowShow));
  ASSERT_FALSE(WaitForWindow("Zelvo Host").empty());
  ASSERT_TRUE(engine.Send(KyCommKG_AboutShow("9.1", "2026")));
  const std::string about = WaitForWindow("About Zelvo Host");
  ASSERT_FALSE(about.empty());
  ASSERT_TRUE(engine.Send(KyCommKG_ConfirmAccessPrompt("Guest Person")));
  const std::string confirm = WaitForWindow("Zelvo Host - Confirm Access");
  ASSERT_FALSE(confirm.empty()) << "the question waits for the about box";
  KeysInto(confirm, "Return");
  EXPECT_EQ(engine.Take(1), Sent{"773"});
  ASSERT_TRUE(engine.Send(kKyCommMsgChatOpen));
  const std::string chat = WaitForWindow("Zelvo Host - Chat");
  ASSERT_FALSE(chat.empty()) << "the chat has no window";
  TypeInto(chat, "x");
  EXPECT_EQ(engine.Take(1), Sent{"781 x"});
  EXPECT_TRUE(ShownAfterAWhile(about, true));
  kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

TEST_F(AgentProgram, HideWithNothingOpenSignsOffAndEnds) {
  // Shown start; KY_DISPLAY names the display over an unusable DISPLAY.
  std::unique_ptr<testpeers::ChildProcess> agent(
      StartAgent(false, {"KY_DISPLAY=" + std::string(std::getenv("DISPLAY")), "DISPLAY=:4999"}));
  ASSERT_FALSE(WaitForWindow("Zelvo Host").empty());
  EXPECT_EQ(engine.Take(1), Sent{"768"});
  ASSERT_TRUE(engine.Send(kKyCommMsgMainWindowHide));
  EXPECT_EQ(engine.Take(1), Sent{"787"});
  EXPECT_EQ(agent->Wait(std::chrono::seconds(120)), 0);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/zelvohostgui-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_Work = pattern;
  chmod(g_Work.c_str(), 0755);
  setenv("ZELVO_ROOT", g_Work.c_str(), 1);
  setenv("HOME", (g_Work + "/home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("KY_DISPLAY");
  const std::string folder = platform::SystemPath(platform::kAgentSocketFolder);
  Shell("mkdir -p '" + folder + "' '" + g_Work + "/home' && chmod 755 '" + folder + "'");
  {
    std::ofstream supp(g_Work + "/lsan.supp");
    supp << "leak:libQt5\nleak:libxcb\nleak:libX11\nleak:libfontconfig\nleak:libglib\n"
            "leak:libdbus\nleak:libqxcb\n";
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("LSAN_OPTIONS", ("suppressions=" + g_Work + "/lsan.supp").c_str(), 1);
  if (asan == nullptr) setenv("ASAN_OPTIONS", "detect_leaks=1", 1);
  std::unique_ptr<testpeers::ChildProcess> xvfb;
  const std::string display = StartXvfb(&xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
  setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
  std::unique_ptr<testpeers::ChildProcess> wm = StartWindowManager();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  wm->Terminate();
  xvfb->Terminate();
  Shell("rm -rf '" + g_Work + "'");
  return result;
}
