// The controller between the engine's messages and the dialogs: messages fed
// in as the socket thread hands them over, the user's answers given with
// QTest, and what goes back to the engine decoded from the Send signal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_comm.hpp"
#include "agent/agent_dialogs.hpp"
#include "agent/agent_exec.hpp"
#include "agent_test_values.hpp"
#include "platform/autostart/autostart.hpp"

namespace {

using agent_test::Encoded;

// A controller whose messages to the engine are recorded as "id" or
// "id text".
struct Agent {
  ZelvoHostExec exec;
  std::vector<std::string> sent;
  Agent() {
    QObject::connect(&exec, &ZelvoHostExec::Send, [this](void* data, size_t size) {
      sent.push_back(agent_test::Describe(data, size));
    });
  }
  ~Agent() { Settle(); }
  void Feed(const KyCommValue& message) {
    std::vector<uint8_t> bytes = Encoded(message);
    exec.Receive(bytes.data(), bytes.size());
  }
  void Feed(int id) { Feed(*KyCommNewValue(id)); }
  // Windows the controller let go are gone once the event loop ran.
  static void Settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
};

using Sent = std::vector<std::string>;

TEST(AgentController, ConfirmAccessRoad) {
  Agent agent;
  agent.Feed(KyCommKG_ConfirmAccessPrompt("Guest One"));
  ZelvoHostConfirm* first = agent.exec.confirmDialog();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->TextLabelConfirm->text().contains("Guest One"));
  // A second question replaces the first without an answer.
  agent.Feed(KyCommKG_ConfirmAccessPrompt("Guest Two"));
  ZelvoHostConfirm* second = agent.exec.confirmDialog();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->TextLabelConfirm->text().contains("Guest Two"));
  EXPECT_TRUE(agent.Take().empty());
  QTest::mouseClick(second->PushButtonConfirmYes, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), Sent{"773"});
  EXPECT_EQ(agent.exec.confirmDialog(), nullptr);
  EXPECT_TRUE(agent.exec.exitRequested());  // nothing else open

  Agent escape;
  escape.Feed(KyCommKG_ConfirmAccessPrompt("x"));
  ZelvoHostConfirm* dialog = escape.exec.confirmDialog();
  QTest::keyPress(dialog, Qt::Key_Escape);
  EXPECT_TRUE(escape.sent.empty());
  QTest::keyRelease(dialog, Qt::Key_Escape);  // answered and let go from its own key event
  Agent::Settle();
  EXPECT_EQ(escape.Take(), Sent{"774"});

  Agent withdrawn;
  withdrawn.Feed(KyCommKG_ConfirmAccessPrompt("x"));
  withdrawn.Feed(kKyCommMsgConfirmAccessClose);
  EXPECT_EQ(withdrawn.exec.confirmDialog(), nullptr);
  EXPECT_TRUE(withdrawn.Take().empty());
}

TEST(AgentController, ChatBothWays) {
  Agent agent;
  agent.Feed(kKyCommMsgChatCharsToAgent);  // no chat open: dropped
  agent.Feed(kKyCommMsgChatOpen);
  ZelvoHostChat* chat = agent.exec.chatDialog();
  ASSERT_NE(chat, nullptr);
  chat->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(chat));
  QTest::keyClicks(chat, "ab");
  QTest::keyClick(chat, Qt::Key_Return);
  QTest::keyClicks(chat, "c");
  const std::string longText(5000, 'L');  // a long local text goes out whole
  emit chat->SendChars(QString::fromStdString(longText));
  EXPECT_EQ(agent.Take(), (Sent{"781 a", "781 b", "783", "781 c", "781 " + longText}));
  agent.Feed(KyCommKG_ChatChars("hi\bo\rthere\x1b"));
  agent.Feed(kKyCommMsgChatEnterToAgent);
  agent.Feed(KyCommKG_ChatChars("x"));
  agent.Feed(kKyCommMsgChatBackspaceToAgent);
  EXPECT_EQ(chat->TextEditChatGuest->toPlainText(), "ho\nthere\n");
  QTest::mouseClick(chat->PushButtonChatEnd, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), Sent{"780"});
  EXPECT_EQ(agent.exec.chatDialog(), nullptr);
}

TEST(AgentController, MessagePasswordAndCloseStayUntilTheEngineCloses) {
  Agent agent;
  agent.Feed(kKyCommMsgMainWindowShow);  // keeps the agent running between dialogs
  agent.Feed(KyCommKG_MessageBoxOpen("Host stopped"));
  ZelvoHostMessage* message = agent.exec.messageDialog();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->MessageTextLabel->text(), "Host stopped");
  QTest::mouseClick(message->MessagePushButtonOK, Qt::LeftButton);
  QTest::mouseClick(message->MessagePushButtonOK, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), (Sent{"799", "799"}));
  EXPECT_EQ(agent.exec.messageDialog(), message);
  agent.Feed(kKyCommMsgMessageBoxClose);
  EXPECT_EQ(agent.exec.messageDialog(), nullptr);

  agent.Feed(kKyCommMsgPasswordOpen);
  ZelvoHostPassword* password = agent.exec.passwordDialog();
  ASSERT_NE(password, nullptr);
  QTest::keyClicks(password->LineEditPassword, "pw");
  QTest::mouseClick(password->PushButtonPasswordOK, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), Sent{"802 pw"});
  agent.Feed(kKyCommMsgPasswordWrong);
  EXPECT_EQ(agent.exec.passwordDialog(), nullptr);
  ASSERT_NE(agent.exec.messageDialog(), nullptr);
  EXPECT_EQ(agent.exec.messageDialog()->MessageTextLabel->text(), "Incorrect password");
  agent.Feed(KyCommKG_DebugTraceSaveDone("/tmp/t.log"));
  EXPECT_EQ(agent.exec.messageDialog()->MessageTextLabel->text(),
            "Debug trace saved to file /tmp/t.log");
  agent.Feed(kKyCommMsgPasswordOpen);
  QTest::mouseClick(agent.exec.passwordDialog()->PushButtonPasswordCancel, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), Sent{"801"});
  EXPECT_EQ(agent.exec.passwordDialog(), nullptr);

  agent.Feed(kKyCommMsgCloseConfirmOpen);
  ZelvoHostClose* close = agent.exec.closeDialog();
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close->PushButtonYes, Qt::LeftButton);
  QTest::mouseClick(close->PushButtonNo, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), (Sent{"812", "813"}));
  agent.Feed(kKyCommMsgCloseConfirmClose);
  EXPECT_EQ(agent.exec.closeDialog(), nullptr);
}

TEST(AgentController, QuietStartShowsSnapshotsInALaterMainWindow) {
  platform::autostart::MemoryAutostart autostart;
  platform::autostart::SetAutostartSystemForTesting(&autostart);
  Agent agent;
  agent.exec.StartAgent(false);
  EXPECT_EQ(agent.Take(), Sent{"768"});
  EXPECT_EQ(agent.exec.mainWindow(), nullptr);
  KyCommWindowState state;
  state.General() = KyCommGeneral(2, "host-42", "uuid", "addr");
  agent.Feed(state);  // the engine's answer to the sign-on
  agent.Feed(kKyCommMsgMainWindowShow);
  ASSERT_NE(agent.exec.mainWindow(), nullptr);
  auto* label = agent.exec.mainWindow()->findChild<QLineEdit*>("LineEditHostID");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "host-42");
  state.General() = KyCommGeneral(2, "host-43", "uuid", "addr");
  agent.Feed(state);
  EXPECT_EQ(label->text(), "host-43");
  // The link lost: the general status is reset and shown.
  agent.exec.disconnect();
  EXPECT_EQ(label->text(), "");
  agent.Feed(state);  // held back until signed on again
  EXPECT_EQ(label->text(), "");
  agent.exec.reinit();
  EXPECT_EQ(agent.Take(), Sent{"768"});
  agent.Feed(state);
  EXPECT_EQ(label->text(), "host-43");

  // Exit (the user's, or the system's quit at logout): the link is dropped
  // and the agent ends for this session; its start-at-login entry stays.
  autostart.registered = true;
  QSignalSpy closed(&agent.exec, &ZelvoHostExec::WindowClosed);
  QSignalSpy done(&agent.exec, &ZelvoHostExec::Done);
  agent.exec.OnMainExit();
  EXPECT_TRUE(autostart.registered);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(agent.exec.mainWindow(), nullptr);
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(agent.Take(), Sent{"787"});
  platform::autostart::SetAutostartSystemForTesting(nullptr);
}

// The password dialog's answer to a wrong try stays only until the next try:
// it goes when the dialog asks again and when the password was right. A
// message of the engine's own stays until the engine closes it.
TEST(AgentController, AWrongPasswordsAnswerGoesWithTheNextTry) {
  const struct {
    const char* name;
    int first;  // what opened the message box
    int next;   // what came next
    bool stays;
  } cases[] = {
      {"wrong, asked again", kKyCommMsgPasswordWrong, kKyCommMsgPasswordOpen, false},
      {"wrong, then right", kKyCommMsgPasswordWrong, kKyCommMsgPasswordRight, false},
      {"engine's message, asked", kKyCommMsgMessageBoxOpen, kKyCommMsgPasswordOpen, true},
      {"engine's message, right", kKyCommMsgMessageBoxOpen, kKyCommMsgPasswordRight, true},
  };
  for (const auto& c : cases) {
    Agent agent;
    agent.Feed(kKyCommMsgMainWindowShow);
    agent.Feed(kKyCommMsgPasswordOpen);
    if (c.first == kKyCommMsgMessageBoxOpen)
      agent.Feed(KyCommKG_MessageBoxOpen("Host stopped"));
    else
      agent.Feed(c.first);
    ASSERT_NE(agent.exec.messageDialog(), nullptr) << c.name;
    agent.Feed(c.next);
    EXPECT_EQ(agent.exec.messageDialog() != nullptr, c.stays) << c.name;
    EXPECT_EQ(agent.exec.passwordDialog() != nullptr, c.next == kKyCommMsgPasswordOpen) << c.name;
  }

  // The whole road: wrong, then right; no answer is left open.
  Agent agent;
  agent.Feed(kKyCommMsgMainWindowShow);
  agent.Feed(kKyCommMsgPasswordOpen);
  QTest::keyClicks(agent.exec.passwordDialog()->LineEditPassword, "bad");
  QTest::mouseClick(agent.exec.passwordDialog()->PushButtonPasswordOK, Qt::LeftButton);
  agent.Feed(kKyCommMsgPasswordWrong);
  ASSERT_NE(agent.exec.messageDialog(), nullptr);
  EXPECT_EQ(agent.exec.messageDialog()->MessageTextLabel->text(), "Incorrect password");
  agent.Feed(kKyCommMsgPasswordOpen);
  QTest::keyClicks(agent.exec.passwordDialog()->LineEditPassword, "good");
  QTest::mouseClick(agent.exec.passwordDialog()->PushButtonPasswordOK, Qt::LeftButton);
  agent.Feed(kKyCommMsgPasswordRight);
  EXPECT_EQ(agent.Take(), (Sent{"802 bad", "802 good"}));
  EXPECT_EQ(agent.exec.messageDialog(), nullptr);
  EXPECT_EQ(agent.exec.passwordDialog(), nullptr);
  Agent::Settle();
  for (QWidget* window : QApplication::topLevelWidgets())
    EXPECT_FALSE(window->isVisible() && qobject_cast<ZelvoHostMessage*>(window) != nullptr);
}

// An agent with nothing open ends at its next tick, but what the engine
// asks for until then is still carried out: a chat the engine opens right
// after the last answer gets its window and keeps the agent.
TEST(AgentController, AnIdleAgentStillOpensWhatTheEngineAsksFor) {
  Agent agent;  // quiet: nothing but the question open
  agent.Feed(KyCommKG_ConfirmAccessPrompt("Guest"));
  QTest::mouseClick(agent.exec.confirmDialog()->PushButtonConfirmYes, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), Sent{"773"});
  EXPECT_TRUE(agent.exec.exitRequested());
  agent.Feed(kKyCommMsgChatOpen);  // the admitted guest asks for a chat
  ASSERT_NE(agent.exec.chatDialog(), nullptr);
  EXPECT_TRUE(agent.exec.chatDialog()->isVisible());
  EXPECT_FALSE(agent.exec.exitRequested());
  agent.exec.OnTimer();
  EXPECT_TRUE(agent.Take().empty());  // no sign-off
  agent.Feed(KyCommKG_ChatChars("hi"));
  EXPECT_EQ(agent.exec.chatDialog()->TextEditChatGuest->toPlainText(), "hi");
  // The chat ended, the agent ends; nothing is carried out after the
  // sign-off.
  agent.Feed(kKyCommMsgChatClose);
  EXPECT_TRUE(agent.exec.exitRequested());
  agent.exec.OnTimer();
  EXPECT_EQ(agent.Take(), Sent{"787"});
  agent.Feed(kKyCommMsgChatOpen);
  EXPECT_EQ(agent.exec.chatDialog(), nullptr);

  // The same within one received value run: hidden, then a chat.
  Agent hidden;
  hidden.Feed(kKyCommMsgMainWindowShow);
  std::vector<uint8_t> bytes = Encoded(*KyCommNewValue(kKyCommMsgMainWindowHide));
  const std::vector<uint8_t> chat = Encoded(*KyCommNewValue(kKyCommMsgChatOpen));
  bytes.insert(bytes.end(), chat.begin(), chat.end());
  hidden.exec.Receive(bytes.data(), bytes.size());
  EXPECT_EQ(hidden.exec.mainWindow(), nullptr);
  EXPECT_NE(hidden.exec.chatDialog(), nullptr);
  EXPECT_FALSE(hidden.exec.exitRequested());
}

TEST(AgentController, HideWithNothingOpenEndsTheAgent) {
  Agent agent;
  agent.Feed(kKyCommMsgMainWindowShow);
  agent.Feed(kKyCommMsgMainWindowShow);  // a window exists: nothing more
  ASSERT_NE(agent.exec.mainWindow(), nullptr);
  QSignalSpy done(&agent.exec, &ZelvoHostExec::Done);
  agent.Feed(kKyCommMsgMainWindowHide);
  EXPECT_EQ(agent.exec.mainWindow(), nullptr);
  EXPECT_TRUE(agent.exec.exitRequested());
  ASSERT_TRUE(done.wait(10000));
  QTest::qWait(300);  // later ticks sign off no more
  EXPECT_EQ(agent.Take(), Sent{"787"});
  EXPECT_EQ(done.count(), 1);

  Agent cut;  // a value cut short ends the agent for good
  const std::vector<uint8_t> prompt = Encoded(KyCommKG_ConfirmAccessPrompt("abc"));
  cut.exec.Receive(const_cast<uint8_t*>(prompt.data()), prompt.size() - 2);
  EXPECT_TRUE(cut.exec.exitRequested());
  EXPECT_EQ(cut.exec.confirmDialog(), nullptr);
  cut.Feed(kKyCommMsgChatOpen);
  EXPECT_EQ(cut.exec.chatDialog(), nullptr);
}

}  // namespace

namespace {

TEST(AgentQueue, ADrainHandsOnEveryValueInOrder) {
  ZelvoHostQueue queue;
  std::vector<std::string> processed;
  QObject::connect(&queue, &ZelvoHostQueue::Process, [&](void* data, size_t size) {
    processed.emplace_back(static_cast<const char*>(data), size);
  });
  for (std::string value : {"one", "two", "three"}) queue.Insert(&value[0], value.size());
  EXPECT_TRUE(processed.empty());
  queue.Timer();
  EXPECT_EQ(processed, (std::vector<std::string>{"one", "two", "three"}));
  queue.Timer();
  EXPECT_EQ(processed.size(), 3u);
}

// A value from the socket thread is handed on as soon as the GUI thread is
// free, without the periodic tick (not started here).
TEST(AgentQueue, AValueFromTheSocketThreadIsHandedOnAtOnce) {
  ZelvoHostQueue queue;
  std::vector<std::string> processed;
  QObject::connect(&queue, &ZelvoHostQueue::Process, [&](void* data, size_t size) {
    processed.emplace_back(static_cast<const char*>(data), size);
  });
  std::thread socket([&queue] {
    for (std::string value : {"one", "two"}) queue.Insert(&value[0], value.size());
  });
  socket.join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return processed.size() == 2; }, 60000));
  EXPECT_EQ(processed, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
