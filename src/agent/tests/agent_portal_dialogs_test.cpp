// The UUID conflict, access-rights warning and permissions dialogs, alone and
// through the controller: their answers and the messages they become.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_exec.hpp"
#include "agent/agent_portal_dialogs.hpp"
#include "agent_test_values.hpp"

namespace {

using Sent = std::vector<std::string>;

// The controller; its messages as "id" (855 with its byte as "855 b").
struct Agent {
  ZelvoHostExec exec;
  Sent sent;
  Agent() {
    QObject::connect(&exec, &ZelvoHostExec::Send, [this](void* data, size_t size) {
      std::string entry = agent_test::Describe(data, size);
      if (entry == "855") {
        KyCommGK_MacPermissionsResponse response;
        KyCommInput input(data, size);
        response.Load(input);
        entry += " " + std::to_string(response.Pane());
      }
      sent.push_back(entry);
    });
  }
  ~Agent() { Settle(); }
  static void Settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  void Feed(const KyCommValue& message) {
    std::vector<uint8_t> bytes = agent_test::Encoded(message);
    exec.Receive(bytes.data(), bytes.size());
  }
  void Feed(int id) { Feed(*KyCommNewValue(id)); }
  Sent Take() {
    Sent out;
    out.swap(sent);
    return out;
  }
};

// Escape as the key filter sees it: the answer comes on the release.
void Escape(QWidget* widget) {
  QTest::keyPress(widget, Qt::Key_Escape);
  QTest::keyRelease(widget, Qt::Key_Escape);
}

KyCommKG_CloudNotification AccessWarning() {
  return KyCommKG_CloudNotification(true, true, false, true, true, "");
}

int g_EndStatus = -1;

TEST(AgentPortalDialogs, ConflictAnswers) {
  Agent agent;
  const struct {
    const char* how;
    std::function<void(ZelvoHostConflict*)> act;
    Sent expected;
  } answers[] = {
      {"Keep", [](ZelvoHostConflict* d) { d->PushButtonYes->click(); }, {"850"}},
      {"Restore", [](ZelvoHostConflict* d) { d->PushButtonNo->click(); }, {"851"}},
      {"Return", [](ZelvoHostConflict* d) { QTest::keyClick(d, Qt::Key_Return); }, {"850"}},
      {"Escape", [](ZelvoHostConflict* d) { QTest::keyClick(d, Qt::Key_Escape); }, {}},
  };
  for (const auto& answer : answers) {
    agent.Feed(kKyCommMsgUuidConflict);
    ZelvoHostConflict* dialog = agent.exec.conflictDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Host UUID Conflict");
    EXPECT_EQ(dialog->size(), QSize(528, 112));
    // The keys themselves are pressed in the program's tests on a real display.
    EXPECT_EQ(dialog->PushButtonYes->shortcut(), QKeySequence("Alt+K"));
    EXPECT_EQ(dialog->PushButtonNo->shortcut(), QKeySequence("Alt+R"));
    answer.act(dialog);
    EXPECT_EQ(agent.Take(), answer.expected) << answer.how;
    EXPECT_FALSE(dialog->isVisible()) << answer.how;
    agent.Settle();
  }
  // Dismissed with Escape it stays, hidden and unanswered, until replaced.
  EXPECT_NE(agent.exec.conflictDialog(), nullptr);
}

TEST(AgentPortalDialogs, AccessRightsWarningAnswers) {
  Agent agent;
  agent.exec.StartAgent(true);
  const struct {
    const char* how;
    std::function<void(AccessRightsNotification*)> act;
    Sent expected;
  } answers[] = {
      {"ticked, Ok",
       [](AccessRightsNotification* d) {
         d->checkBox->click();
         d->accept_button->click();
       },
       {"856"}},
      {"Ok", [](AccessRightsNotification* d) { d->accept_button->click(); }, {}},
      {"ticked twice, Ok",
       [](AccessRightsNotification* d) {
         d->checkBox->click();
         d->checkBox->click();
         d->accept_button->click();
       },
       {}},
      {"ticked, Escape",
       [](AccessRightsNotification* d) {
         d->checkBox->click();
         Escape(d);
       },
       {}},
  };
  for (const auto& answer : answers) {
    agent.Feed(AccessWarning());
    AccessRightsNotification* warning = agent.exec.accessRightsWarning();
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->size(), QSize(480, 160));
    EXPECT_EQ(warning->windowTitle(), "Zelvo Host - Warning");
    EXPECT_TRUE(warning->isModal());
    EXPECT_FALSE(warning->checkBox->isChecked());
    answer.act(warning);
    EXPECT_EQ(agent.exec.accessRightsWarning(), nullptr) << answer.how;
    EXPECT_EQ(agent.Take(), answer.expected) << answer.how;
    agent.Settle();
  }
  // Without the warning flag, or for an old connection manager, no warning.
  agent.Feed(KyCommKG_CloudNotification(true, true, false, true, false, ""));
  agent.Feed(KyCommKG_CloudNotification(true, true, false, false, true, ""));
  EXPECT_EQ(agent.exec.accessRightsWarning(), nullptr);
}

// The warning belongs to the main window; a rebuilt window must not take it
// along when the old one is destroyed.
TEST(AgentPortalDialogs, AccessRightsWarningSurvivesARebuiltWindow) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.Feed(AccessWarning());
  AccessRightsNotification* warning = agent.exec.accessRightsWarning();
  ASSERT_NE(warning, nullptr);
  QPointer<AccessRightsNotification> alive(warning);
  ZelvoHostWindow* first = agent.exec.mainWindow();
  EXPECT_EQ(warning->parentWidget(), first);
  agent.exec.OnMainReload();
  agent.Settle();  // the old window is gone now
  ASSERT_FALSE(alive.isNull());
  EXPECT_EQ(agent.exec.accessRightsWarning(), warning);
  EXPECT_EQ(warning->parentWidget(), agent.exec.mainWindow());
  EXPECT_TRUE(warning->isVisible());
  // Hiding the main window keeps it too.
  agent.exec.OnMainHide();
  agent.Settle();
  ASSERT_FALSE(alive.isNull());
  EXPECT_FALSE(agent.exec.exitRequested());  // still open: not idle
  warning->checkBox->click();
  warning->accept_button->click();
  EXPECT_EQ(agent.Take(), Sent{"856"});
  EXPECT_TRUE(agent.exec.exitRequested());
}

TEST(AgentPortalDialogs, PermissionsSectionsByMask) {
  const struct {
    uint8_t mask;
    bool accessibility, screen, disk;
  } masks[] = {{0, false, false, false}, {2, false, true, false},
               {5, true, false, true},   {7, true, true, true},
               {0xF8 | 2, false, true, false}};
  for (const auto& m : masks) {
    Agent agent;
    agent.Feed(KyCommKG_MacPermissionsRequest(m.mask));
    ZelvoHostPermissions* dialog = agent.exec.permissionsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Permissions required by Zelvo Host");
    EXPECT_EQ(dialog->NeededPermissions(), m.mask);
    const int mask = m.mask;
    EXPECT_EQ(dialog->Accessibility.widget->isVisible(), m.accessibility) << mask;
    EXPECT_EQ(dialog->ScreenRecording.widget->isVisible(), m.screen) << mask;
    EXPECT_EQ(dialog->FullDiskAccess.widget->isVisible(), m.disk) << mask;
    EXPECT_EQ(dialog->width(), 750);
    EXPECT_LE(dialog->height(), 440);
    if (m.mask == 7) {
      EXPECT_EQ(dialog->size(), QSize(750, 440));
      // The texts name what this platform checks, the X server's input
      // extension and screen, and no other system's settings.
      EXPECT_TRUE(dialog->Accessibility.description->text().contains("XTEST"));
      EXPECT_TRUE(dialog->ScreenRecording.description->text().contains("X server"));
      for (const QLabel* label : dialog->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("Mac")) << label->text().toStdString();
      // In this order, top to bottom.
      EXPECT_LT(dialog->Accessibility.widget->y(), dialog->ScreenRecording.widget->y());
      EXPECT_LT(dialog->ScreenRecording.widget->y(), dialog->FullDiskAccess.widget->y());
    } else {
      EXPECT_LT(dialog->height(), 440) << mask;  // shrunk to what it shows
    }
  }
}

// Each "?" button says what it opens, and the dialog's window icon and logo
// are drawn at their sizes rather than blown up from a small picture.
TEST(AgentPortalDialogs, PermissionsHintTipsAndWindowIcon) {
  Agent agent;
  agent.Feed(KyCommKG_MacPermissionsRequest(7));
  ZelvoHostPermissions* dialog = agent.exec.permissionsDialog();
  ASSERT_NE(dialog, nullptr);
  for (const auto* s : {&dialog->Accessibility, &dialog->ScreenRecording, &dialog->FullDiskAccess}) {
    const QString heading = s->title->text().remove(QRegularExpression("<[^>]*>"));
    EXPECT_FALSE(heading.isEmpty());
    EXPECT_TRUE(s->hint->toolTip().contains(heading)) << s->hint->toolTip().toStdString();
  }
  for (const QSize size : {QSize(16, 16), QSize(32, 32), QSize(64, 64)})
    EXPECT_TRUE(dialog->windowIcon().availableSizes().contains(size)) << size.width();
  // The logo beside the title is drawn at its label's size, not blown up.
  EXPECT_EQ(dialog->label_ZelvoLogo->pixmap(Qt::ReturnByValue).size(), QSize(70, 70));
}

TEST(AgentPortalDialogs, PermissionButtonsAskTheEngine) {
  Agent agent;
  agent.Feed(KyCommKG_MacPermissionsRequest(7));
  ZelvoHostPermissions* dialog = agent.exec.permissionsDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->Accessibility.button->click();
  dialog->Accessibility.button->click();
  dialog->ScreenRecording.button->click();
  dialog->FullDiskAccess.button->click();
  EXPECT_EQ(agent.Take(), (Sent{"855 1", "855 1", "855 2", "855 4"}));
  EXPECT_TRUE(dialog->isVisible());  // buttons never close it
  // Return presses nothing.
  QTest::keyClick(dialog, Qt::Key_Return);
  EXPECT_TRUE(agent.Take().empty());
  // The help window: made once, shown again.
  dialog->ScreenRecording.hint->click();
  QDialog* help = ZelvoHostPermissions::helpWindow(2);
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->windowTitle(), "Screen Access");
  EXPECT_TRUE(help->findChild<QLabel*>()->text().contains("X server"));
  help->hide();
  dialog->ScreenRecording.hint->click();
  EXPECT_EQ(ZelvoHostPermissions::helpWindow(2), help);
  EXPECT_TRUE(help->isVisible());
  help->hide();
}

TEST(AgentPortalDialogs, ClosingPermissionsEndsTheAgentOnlyWithoutAShownWindow) {
  ZelvoHostExec::SetProcessEndForTesting([](int status) { g_EndStatus = status; });
  {
    // A shown main window: the agent goes on.
    Agent agent;
    agent.exec.StartAgent(true);
    agent.Feed(KyCommKG_MacPermissionsRequest(1));
    g_EndStatus = -1;
    agent.exec.permissionsDialog()->close();
    EXPECT_EQ(g_EndStatus, -1);
  }
  {
    // Quiet start: closing it ends the process with 0; Escape does not.
    Agent agent;
    agent.exec.StartAgent(false);
    agent.Feed(KyCommKG_MacPermissionsRequest(1));
    ZelvoHostPermissions* dialog = agent.exec.permissionsDialog();
    g_EndStatus = -1;
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(g_EndStatus, -1);
    dialog->show();
    dialog->close();
    EXPECT_EQ(g_EndStatus, 0);
  }
  ZelvoHostExec::SetProcessEndForTesting(nullptr);
}

}  // namespace
