// The key filter and the dialogs as a user meets them: keys and clicks
// through QTest, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "agent/agent_dialogs.hpp"
#include "agent/agent_keyboard.hpp"

namespace {

TEST(AgentKeyboard, RegisteredKeysCharsModeAndTargets) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> keys;
    bool chars;
    bool attach;
    Qt::Key key;
    const char* reported;  // what the filter reported for a press and release
    const char* typed;    // what reached the line edit
  } cases[] = {
      {"captured", {{Qt::Key_A, true}}, false, true, Qt::Key_A, "D65U65", ""},
      {"passed through", {{Qt::Key_A, false}}, false, true, Qt::Key_A, "D65U65", "a"},
      {"registered twice", {{Qt::Key_A, false}, {Qt::Key_A, true}}, false, true, Qt::Key_A,
       "D65U65", ""},
      {"chars mode", {{Qt::Key_Escape, true}}, true, true, Qt::Key_B, "C[b]", ""},
      {"chars mode, no text", {}, true, true, Qt::Key_F5, "C[]", ""},
      {"not registered", {{Qt::Key_Escape, true}}, false, true, Qt::Key_B, "", "b"},
      {"no target", {{Qt::Key_A, true}}, true, false, Qt::Key_A, "", "a"},
  };
  for (const Case& c : cases) {
    QLineEdit edit;
    ZelvoHostKeyboard keyboard;
    std::string log;
    QObject::connect(&keyboard, &ZelvoHostKeyboard::KeyDown,
                     [&](int key, int state) { log += "D" + std::to_string(key + state); });
    QObject::connect(&keyboard, &ZelvoHostKeyboard::KeyUp,
                     [&](int key, int state) { log += "U" + std::to_string(key + state); });
    QObject::connect(&keyboard, &ZelvoHostKeyboard::Chars,
                     [&](QString text) { log += "C[" + text.toStdString() + "]"; });
    if (c.attach) keyboard.AttachTarget(&edit);
    for (const auto& key : c.keys) keyboard.AddKey(key.first, key.second);
    if (c.chars) keyboard.CaptureChars();
    QTest::keyClick(&edit, c.key);
    EXPECT_EQ(log, c.reported) << c.name;
    EXPECT_EQ(edit.text().toStdString(), c.typed) << c.name;
  }
  // Modifiers play no part; AttachTarget(nullptr) and ReleaseTarget detach.
  QLineEdit edit;
  ZelvoHostKeyboard keyboard;
  int ups = 0;
  QObject::connect(&keyboard, &ZelvoHostKeyboard::KeyUp, [&](int, int) { ++ups; });
  keyboard.AttachTarget(&edit);
  keyboard.AddKey(Qt::Key_Escape, true);
  QTest::keyClick(&edit, Qt::Key_Escape, Qt::ControlModifier);
  EXPECT_EQ(ups, 1);
  keyboard.AttachTarget(nullptr);
  QTest::keyClick(&edit, Qt::Key_Escape);
  EXPECT_EQ(ups, 1);
  keyboard.AttachTarget(&edit);
  keyboard.ReleaseTarget();
  QTest::keyClick(&edit, Qt::Key_Escape);
  EXPECT_EQ(ups, 1);
}

// Every label of a shown window shows all of its text: a wrapping label is
// as high as its lines need, any other as wide as its text.
void ExpectAllTextShown(QWidget& window) {
  window.show();
  QApplication::processEvents();
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
    const QRect room = label->contentsRect();
    if (label->wordWrap()) {
      EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
    }
    const QFontMetrics metrics(label->font());
    for (const QString& line : label->text().split(QLatin1Char('\n'))) {
      for (const QString& word : label->wordWrap() ? line.split(QLatin1Char(' ')) : QStringList{line})
        EXPECT_LE(metrics.horizontalAdvance(word), room.width()) << label->text().toStdString();
    }
  }
}

// A close request from the window system leaves every dialog open.
template <class D>
void ExpectCloseRefused(D& dialog) {
  dialog.show();
  EXPECT_FALSE(dialog.close());
  EXPECT_TRUE(dialog.isVisible());
}

TEST(AgentDialogs, ConfirmShowsTheNameAndAnswersOnce) {
  ZelvoHostConfirm dialog;
  EXPECT_EQ(dialog.windowTitle(), "Zelvo Host - Confirm Access");
  EXPECT_EQ(dialog.size(), QSize(400, 100));
  EXPECT_TRUE(dialog.TextLabelConfirm->text().isEmpty());
  // The whole question is shown: a longer one wraps and the dialog grows
  // down, a word wider than the dialog widens it.
  const struct {
    const char* name;
    bool wider;
  } names[] = {{"Guest Person", false},
               {"A guest with a very long name that the label would have cut", false},
               {"Guest-with-one-unbroken-name-far-wider-than-the-dialog-itself", true}};
  for (const auto& n : names) {
    dialog.SetUser(n.name);
    ExpectAllTextShown(dialog);
    EXPECT_EQ(dialog.width() > 400, n.wider) << n.name;
    EXPECT_GE(dialog.height(), 100) << n.name;
  }
  dialog.SetUser("%2 and %1");
  EXPECT_EQ(dialog.TextLabelConfirm->text(),
            "Do you want to allow %2 and %1 to remote control this computer?");
  dialog.SetUser("");
  EXPECT_EQ(dialog.TextLabelConfirm->text(),
            "Do you want to allow  to remote control this computer?");
  int accepts = 0, denies = 0;
  QObject::connect(&dialog, &ZelvoHostConfirm::SendAccept, [&] { ++accepts; });
  QObject::connect(&dialog, &ZelvoHostConfirm::SendDeny, [&] { ++denies; });
  ExpectCloseRefused(dialog);
  EXPECT_EQ(accepts + denies, 0);
  QTest::keyPress(&dialog, Qt::Key_Escape);
  EXPECT_EQ(denies, 0);  // on the release only
  EXPECT_TRUE(dialog.isVisible());
  QTest::keyRelease(&dialog, Qt::Key_Escape);
  EXPECT_EQ(denies, 1);
  QTest::mouseClick(dialog.PushButtonConfirmYes, Qt::LeftButton);
  EXPECT_EQ(accepts, 1);
  EXPECT_TRUE(dialog.PushButtonConfirmYes->isDefault());
}

TEST(AgentDialogs, ChatSendsEachKeyAndShowsBothSides) {
  ZelvoHostChat dialog;
  EXPECT_EQ(dialog.windowTitle(), "Zelvo Host - Chat");
  std::string sent;
  QObject::connect(&dialog, &ZelvoHostChat::SendChars,
                   [&](QString text) { sent += "[" + text.toStdString() + "]"; });
  QObject::connect(&dialog, &ZelvoHostChat::SendEnter, [&] { sent += "E"; });
  QObject::connect(&dialog, &ZelvoHostChat::SendBackspace, [&] { sent += "B"; });
  QObject::connect(&dialog, &ZelvoHostChat::SendEscape, [&] { sent += "X"; });
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClick(&dialog, Qt::Key_Backspace);  // nothing typed yet: nothing sent
  QTest::keyClicks(&dialog, "ab");
  QTest::keyClick(&dialog, Qt::Key_Return);
  QTest::keyClicks(&dialog, "c");
  EXPECT_EQ(sent, "[a][b]E[c]");
  EXPECT_EQ(dialog.TextEditChatHost->toPlainText(), "ab\nc");
  sent.clear();
  QTest::keyClick(&dialog, Qt::Key_Backspace);
  EXPECT_EQ(sent, "B");
  // Guest side: a backspace on nothing changes nothing.
  dialog.OnReceiveBackspace();
  dialog.OnReceiveChars("xy");
  dialog.OnReceiveBackspace();
  dialog.OnReceiveEnter();
  dialog.OnReceiveChars(QString::fromUtf8("z\xF0\x9F\x98\x80"));
  dialog.OnReceiveBackspace();  // the whole emoji
  EXPECT_EQ(dialog.TextEditChatGuest->toPlainText(), "x\nz");
  // Both boxes say whose text they hold; the guest's reads as plainly as
  // the user's own (enabled, not greyed) and cannot be typed into.
  EXPECT_EQ(dialog.GroupBoxChatHost->title(), "You");
  EXPECT_EQ(dialog.GroupBoxChatGuest->title(), "Guest");
  EXPECT_TRUE(dialog.TextEditChatGuest->isEnabled());
  EXPECT_TRUE(dialog.TextEditChatGuest->isReadOnly());
  EXPECT_EQ(dialog.TextEditChatGuest->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dialog.TextEditChatGuest->palette().color(QPalette::Current, QPalette::Text),
            dialog.TextEditChatHost->palette().color(QPalette::Current, QPalette::Text));
  ExpectCloseRefused(dialog);
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QTest::mouseClick(dialog.PushButtonChatEnd, Qt::LeftButton);
  EXPECT_EQ(sent, "BXX");
}

// A backspace removes the last character as shown, never half of it: both
// halves of a character beyond the first 65536, a letter with its combining
// mark; on the guest's side and on the local user's own.
TEST(AgentDialogs, ChatBackspaceRemovesAWholeCharacter) {
  struct Case {
    const char* what;
    QString typed;
    QString left;
  };
  const Case cases[] = {
      {"letters", "ab", "a"},
      {"emoji", QString::fromUtf8("z\xF0\x9F\x98\x80"), "z"},
      {"two emoji", QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x81"),
       QString::fromUtf8("\xF0\x9F\x98\x80")},
      {"combining mark", QString::fromUtf8("ae\xCC\x81"), "a"},
      {"after a line end", "a\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZelvoHostChat dialog;
    int backspaces = 0;
    QObject::connect(&dialog, &ZelvoHostChat::SendBackspace, [&] { ++backspaces; });
    dialog.OnReceiveChars(c.typed);
    dialog.OnReceiveBackspace();
    EXPECT_EQ(dialog.TextEditChatGuest->toPlainText(), c.left);
    dialog.OnChars(c.typed);
    dialog.OnKeyUp(Qt::Key_Backspace, 0);
    EXPECT_EQ(dialog.TextEditChatHost->toPlainText(), c.left);
    EXPECT_EQ(backspaces, 1);  // the guest is told once, whatever the character's length
  }
}

TEST(AgentDialogs, MessagePasswordAndCloseAnswer) {
  ZelvoHostMessage message;
  EXPECT_EQ(message.windowTitle(), "Zelvo Host - Message");
  EXPECT_EQ(message.size(), QSize(339, 139));
  message.SetMessage("<b>bold</b> &amp;");
  EXPECT_EQ(message.MessageTextLabel->textFormat(), Qt::PlainText);
  int accepts = 0;
  QObject::connect(&message, &ZelvoHostMessage::Accept, [&] { ++accepts; });
  ExpectCloseRefused(message);
  QTest::mouseClick(message.MessagePushButtonOK, Qt::LeftButton);
  QTest::keyClick(&message, Qt::Key_Escape);
  EXPECT_EQ(accepts, 2);

  ZelvoHostPassword password;
  EXPECT_EQ(password.windowTitle(), "Zelvo Host - Password");
  EXPECT_EQ(password.size(), QSize(244, 134));
  EXPECT_EQ(password.LineEditPassword->echoMode(), QLineEdit::Password);
  std::vector<std::string> submitted;
  int cancels = 0;
  QObject::connect(&password, &ZelvoHostPassword::Submit,
                   [&](QString text) { submitted.push_back(text.toStdString()); });
  QObject::connect(&password, &ZelvoHostPassword::Cancel, [&] { ++cancels; });
  ExpectCloseRefused(password);
  QTest::mouseClick(password.PushButtonPasswordOK, Qt::LeftButton);
  QTest::keyClicks(password.LineEditPassword, "s3cret");
  QTest::keyClick(password.LineEditPassword, Qt::Key_Return);  // the default button
  EXPECT_EQ(submitted, (std::vector<std::string>{"", "s3cret"}));
  EXPECT_EQ(password.LineEditPassword->text(), "s3cret");
  QTest::keyPress(password.LineEditPassword, Qt::Key_Escape);
  EXPECT_EQ(cancels, 0);
  QTest::keyRelease(password.LineEditPassword, Qt::Key_Escape);
  EXPECT_EQ(cancels, 1);

  ZelvoHostClose close;
  EXPECT_EQ(close.windowTitle(), "Zelvo Host - Warning");
  EXPECT_EQ(close.size(), QSize(459, 98));
  EXPECT_EQ(close.TextLabelClose->text(),
            "You are currently being remote controlled.  Are you sure you want to exit?");
  std::string answers;
  QObject::connect(&close, &ZelvoHostClose::Accept, [&] { answers += "Y"; });
  QObject::connect(&close, &ZelvoHostClose::Cancel, [&] { answers += "N"; });
  ExpectCloseRefused(close);
  QTest::mouseClick(close.PushButtonYes, Qt::LeftButton);
  QTest::mouseClick(close.PushButtonNo, Qt::LeftButton);
  QTest::keyClick(&close, Qt::Key_Escape);
  EXPECT_EQ(answers, "YNN");
}

}  // namespace
