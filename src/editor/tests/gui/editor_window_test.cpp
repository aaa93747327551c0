// The editor's window as a user meets it: the login, the tree, the attribute
// editors, the context menu's New / Import / Delete and the file written
// afterwards, which the engine's host configuration must read back with
// exactly the changes made.
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "auth/host_password.hpp"
#include "editor/cfgpanel_dialog.hpp"
#include "editor/editor_dialogs.hpp"
#include "editor/import_dialog.hpp"
#include "gui_harness.hpp"
#include "../editor_test_support.hpp"

namespace {

using namespace gui_test;
using namespace editor_test;

const unsigned kModems[] = {H::TAG_configuration, H::TAG_local_configuration,
                            H::TAG_host_computer, H::TAG_communication, H::TAG_modem_definitions};

KyXmlTagInstance* Local(H& config, std::initializer_list<unsigned> below) {
  return config.JumpLocal(below);
}

// The document in plain form, names as in the file: equal renderings mean
// equal documents.
std::string Render(H& config) {
  config.SetLanguage(0);
  config.SetTagFormat(2);
  std::vector<char> buffer(1 << 20, '\0');
  unsigned long length = 0;
  EXPECT_EQ(config.Store(buffer.data(), buffer.size(), &length, 0, false, nullptr), 0u);
  return std::string(buffer.data());
}

// The tree row that shows instance.
QTreeWidgetItem* RowOf(QTreeWidget* tree, const void* instance) {
  std::vector<QTreeWidgetItem*> open;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) open.push_back(tree->topLevelItem(i));
  while (!open.empty()) {
    QTreeWidgetItem* item = open.back();
    open.pop_back();
    if (static_cast<QqListViewItem*>(item)->GetXmlObject() == instance) return item;
    for (int i = 0; i < item->childCount(); ++i) open.push_back(item->child(i));
  }
  return nullptr;
}

QTreeWidgetItem* AttributeRow(QTreeWidget* list, const void* attribute) {
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (static_cast<QqListViewItem*>(list->topLevelItem(i))->GetXmlObject() == attribute)
      return list->topLevelItem(i);
  return nullptr;
}

void Select(cfgpanelDialog& window, KyXmlTagInstance* instance) {
  QTreeWidgetItem* row = RowOf(window.TreeView, instance);
  ASSERT_NE(row, nullptr);
  window.TreeView->scrollToItem(row);
  QTest::mouseClick(window.TreeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                    window.TreeView->visualItemRect(row).center());
  ASSERT_TRUE(row->isSelected());
}

void DoubleClick(cfgpanelDialog& window, const void* attribute) {
  QTreeWidgetItem* row = AttributeRow(window.ListView, attribute);
  ASSERT_NE(row, nullptr);
  window.ListView->scrollToItem(row);
  const QPoint at = window.ListView->visualItemRect(row).center();
  // A double-click is a press and release followed by the double-click event.
  QTest::mouseClick(window.ListView->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(window.ListView->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Right-click on the row of instance; act gets the menu that opens.
void ContextMenu(cfgpanelDialog& window, KyXmlTagInstance* instance,
                 std::function<void(QMenu*)> act) {
  QTreeWidgetItem* row = RowOf(window.TreeView, instance);
  ASSERT_NE(row, nullptr);
  window.TreeView->scrollToItem(row);
  const QPoint at = window.TreeView->visualItemRect(row).center();
  OnShown<QMenu>(act);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, window.TreeView->viewport()->mapToGlobal(at));
  QApplication::sendEvent(window.TreeView->viewport(), &event);
}

// Chooses the entry path ("Import" then "Modem", or "Delete") of a menu.
void Choose(QMenu* menu, const QStringList& path) {
  QMenu* current = menu;
  QAction* chosen = nullptr;
  for (const QString& text : path) {
    chosen = nullptr;
    for (QAction* action : current->actions())
      if (action->text() == text) chosen = action;
    ASSERT_NE(chosen, nullptr) << text.toStdString();
    if (chosen->menu() != nullptr) current = chosen->menu();
  }
  menu->close();
  chosen->trigger();
}

void LogIn(const char* user, const char* password) {
  OnShown<dialoglogin>([user, password](dialoglogin* login) {
    login->LineEditUsername->setText(user);
    QTest::keyClicks(login->LineEditPassword, password);
    QTest::mouseClick(login->buttonOk, Qt::LeftButton);
  });
}

class EditorWindow : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.Path("host.xml"); }

  ScratchDir dir_;
  std::string file_;
};

TEST_F(EditorWindow, LoginEditImportDeleteAndTheFileReadsBack) {
  // The file: defaults, the legacy encryption level on.
  {
    H seed;
    seed.LoadDefault();
    Local(seed, {H::TAG_host_computer, H::TAG_host_security, H::TAG_encryption,
                 H::TAG_allowed_encryptions})
        ->GetNumericAttributeValueOf(H::compatible)
        ->SetValue(1);
    ASSERT_EQ(seed.StoreFirstRunFile(file_.c_str()), 0u);
  }
  const std::string seedCopy = dir_.Path("seed.xml");
  WriteFile(seedCopy, ReadFile(file_));
  // The file to import from: one more modem.
  const std::string other = dir_.Path("other.xml");
  {
    H seed;
    seed.LoadDefault();
    KyXmlTagInstance* modems = seed.Jump(kModems, 5);
    ASSERT_EQ(modems->AddTag(H::TAG_modem), 0u);
    KyXmlTagInstance* zoom = modems->GetChild(modems->GetNumChildren() - 1);
    zoom->CompleteAttributes();
    zoom->GetStringAttributeValueOf(H::name)->SetValue("Zoom", false);
    zoom->GetStringAttributeValueOf(H::dial)->SetValue("ATDT", false);
    ASSERT_EQ(seed.StoreFirstRunFile(other.c_str()), 0u);
  }

  cfgpanelDialog window("", nullptr, nullptr, true, Qt::WindowFlags());
  window.show();
  QString docType = "zelvohost";
  LogIn(kAdmin, kAdminPassword);
  window.LoadConfiguration(QString::fromStdString(file_), docType);
  EXPECT_EQ(docType, "ZelvoHost");
  H& config = *window.Configuration();

  // A string.
  KyXmlTagInstance* general = Local(config, {H::TAG_host_computer, H::TAG_general});
  Select(window, general);
  OnShown<cfgxDialogEditString>([](cfgxDialogEditString* d) {
    EXPECT_FALSE(d->buttonOk->isEnabled());
    QTest::keyClicks(d->LineEditAttStr, "desk-7");
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  DoubleClick(window, general->GetStringAttributeValueOf(H::display));
  EXPECT_EQ(AttributeRow(window.ListView, general->GetStringAttributeValueOf(H::display))->text(1),
            "desk-7");

  // A number at its limit: one above is refused, the limit is taken.
  KyXmlTagInstance* cooldown = config.GetHMRestartCooldownTag();
  Select(window, cooldown);
  OnShown<cfgxDialogEditNumber>([](cfgxDialogEditNumber* d) {
    d->LineEditAttNum->clear();
    EXPECT_FALSE(d->buttonOk->isEnabled());  // empty: 0, below the minimum
    QTest::keyClicks(d->LineEditAttNum, "11");
    EXPECT_EQ(d->LineEditAttNum->text(), "11");  // the validator lets it through
    EXPECT_FALSE(d->buttonOk->isEnabled());      // above the maximum
    QTest::keyClick(d->LineEditAttNum, Qt::Key_Return);
    EXPECT_TRUE(d->isVisible());  // not accepted: the file below holds the 10
    d->LineEditAttNum->clear();
    QTest::keyClicks(d->LineEditAttNum, "10");
    EXPECT_TRUE(d->buttonOk->isEnabled());
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  // Start below the limit so that the edit is a change.
  cooldown->GetNumericAttributeValueOf(H::hm_max_restarts)->SetValue(3);
  DoubleClick(window, cooldown->GetNumericAttributeValueOf(H::hm_max_restarts));

  // A boolean.
  KyXmlTagInstance* startup = Local(config, {H::TAG_host_computer, H::TAG_general, H::TAG_startup});
  Select(window, startup);
  OnShown<cfgxDialogEditBool>([](cfgxDialogEditBool* d) {
    EXPECT_TRUE(d->CheckBoxBool->isChecked());
    EXPECT_NE(d->CheckBoxBool->text(), "CheckBox1");
    QTest::keyClick(d->CheckBoxBool, Qt::Key_Space);  // the box has the focus
    EXPECT_FALSE(d->CheckBoxBool->isChecked());
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  DoubleClick(window, startup->GetNumericAttributeValueOf(H::load_at_boot));
  EXPECT_EQ(AttributeRow(window.ListView, startup->GetNumericAttributeValueOf(H::load_at_boot))
                ->text(1),
            "Disabled");

  // Showing the allowed encryptions switches the legacy level off.
  Select(window, Local(config, {H::TAG_host_computer, H::TAG_host_security, H::TAG_encryption,
                                H::TAG_allowed_encryptions}));

  // Import the modem "Zoom" from the other file.
  KyXmlTagInstance* modems = config.Jump(kModems, 5);
  const unsigned modemsBefore = modems->GetNumChildren();
  OnShown<QFileDialog>([other](QFileDialog* d) {
    d->selectFile(QString::fromStdString(other));
    QMetaObject::invokeMethod(d, "accept");
  });
  OnShown<dialogimport>([](dialogimport* d) {
    ASSERT_EQ(d->iconView1->count(), 2);  // Hayes, Zoom
    EXPECT_EQ(d->iconView1->item(1)->text(), "Zoom");
    d->iconView1->item(1)->setSelected(true);
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  ContextMenu(window, modems, [&config](QMenu* menu) {
    Choose(menu, {"Import", QString::fromLatin1(config.GetTagName(H::TAG_modem))});
  });
  ASSERT_EQ(modems->GetNumChildren(), modemsBefore + 1);
  EXPECT_NE(RowOf(window.TreeView, modems->GetChild(modemsBefore)), nullptr);

  // Delete the help request (with its row, without asking).
  KyXmlTagInstance* request = config.GetHelpRequest(0);
  ASSERT_NE(request, nullptr);
  Select(window, request);
  ContextMenu(window, request, [](QMenu* menu) { Choose(menu, {"Delete"}); });
  EXPECT_EQ(RowOf(window.TreeView, request), nullptr);
  EXPECT_EQ(window.ListView->topLevelItemCount(), 0);

  ASSERT_EQ(window.SaveConfiguration(QString::fromStdString(file_)), 0u);

  // What the engine reads back: exactly the edits above, on the file as it was.
  H expected;
  ASSERT_EQ(expected.LoadFile(file_.c_str()), 0u);  // loads
  H original;
  ASSERT_EQ(original.LoadFile(seedCopy.c_str()), 0u);
  original.upgradeXML();
  Local(original, {H::TAG_host_computer, H::TAG_general})
      ->GetStringAttributeValueOf(H::display)
      ->SetValue("desk-7", false);
  original.GetHMRestartCooldownTag()->GetNumericAttributeValueOf(H::hm_max_restarts)->SetValue(10);
  Local(original, {H::TAG_host_computer, H::TAG_general, H::TAG_startup})
      ->GetNumericAttributeValueOf(H::load_at_boot)
      ->SetValue(0);
  Local(original, {H::TAG_host_computer, H::TAG_host_security, H::TAG_encryption,
                   H::TAG_allowed_encryptions})
      ->GetNumericAttributeValueOf(H::compatible)
      ->SetValue(0);
  delete original.GetHelpRequest(0);
  // The imported modem holds every value of its source; apart from it the
  // documents are the same.
  KyXmlTagInstance* readModems = expected.Jump(kModems, 5);
  ASSERT_EQ(readModems->GetNumChildren(), modemsBefore + 1);
  KyXmlTagInstance* zoom = readModems->GetChild(modemsBefore);
  H source;
  ASSERT_EQ(source.LoadFile(other.c_str()), 0u);
  KyXmlTagInstance* sourceZoom = source.Jump(kModems, 5)->GetChild(1);
  KyXmlTagSyntax* modemSyntax = zoom->GetSyntax();
  for (unsigned i = 0; i < modemSyntax->GetNumAttributesString(); ++i) {
    const unsigned id = modemSyntax->GetAttributeString(i)->GetId();
    EXPECT_STREQ(zoom->GetStringAttributeValueOf(id)->GetValue()->GetUcs1(),
                 sourceZoom->GetStringAttributeValueOf(id)->GetValue()->GetUcs1())
        << id;
  }
  for (unsigned i = 0; i < modemSyntax->GetNumAttributesNumber(); ++i) {
    const unsigned id = modemSyntax->GetAttributeNumber(i)->GetId();
    EXPECT_EQ(zoom->GetNumericAttributeValueOf(id)->GetValue(),
              sourceZoom->GetNumericAttributeValueOf(id)->GetValue())
        << id;
  }
  EXPECT_STREQ(zoom->GetStringAttributeValueOf(H::dial)->GetValue()->GetUcs1(), "ATDT");
  delete zoom;
  EXPECT_EQ(Render(expected), Render(original));

  // And through the accessors the engine uses.
  KyString display;
  EXPECT_TRUE(expected.GetDisplay(display));
  EXPECT_EQ(Text(display), "desk-7");
  int restarts = 0;
  EXPECT_TRUE(expected.GetHMMaxRestarts(restarts));
  EXPECT_EQ(restarts, 10);
  EXPECT_FALSE(expected.GetLoadAtBoot());
  bool levels[8] = {};
  ASSERT_EQ(expected.GetEncryptionsAllowed(levels, 8), 8u);
  EXPECT_FALSE(levels[7]);
  EXPECT_EQ(expected.GetNumHelpRequests(), 0u);
}

TEST_F(EditorWindow, PasswordsAreMaskedOnScreenAndStoredHashed) {
  WriteDefaultConfig(file_);
  cfgpanelDialog window("", nullptr, nullptr, true, Qt::WindowFlags());
  window.resize(800, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
  QString docType;
  LogIn(kAdmin, kAdminPassword);
  window.LoadConfiguration(QString::fromStdString(file_), docType);
  H& config = *window.Configuration();
  KyXmlTagInstance* auth = config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security,
                                             H::TAG_zelvo_authentication});
  ASSERT_NE(auth, nullptr);
  KyXmlAttributeString* password = auth->GetStringAttributeValueOf(H::zelvo_password);

  // Two different stored values look the same on screen.
  std::vector<std::string> shots;
  for (const char* value : {"first-secret", "other"}) {
    password->SetValue(value, false);
    window.TreeView->clearSelection();
    Select(window, auth);
    QTreeWidgetItem* row = AttributeRow(window.ListView, password);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(1), "********");
    QApplication::processEvents();
    window.repaint();
    QApplication::processEvents();
    const std::string shot = dir_.Path(std::string("mask-") + value + ".png");
    ASSERT_TRUE(Screenshot(std::to_string(window.winId()), shot));
    shots.push_back(shot);
  }
  const QRect rowRect = window.ListView->visualItemRect(AttributeRow(window.ListView, password));
  const QPoint at = window.ListView->viewport()->mapTo(&window, rowRect.topLeft());
  EXPECT_EQ(DifferingPixels(shots[0], shots[1], at.x(), at.y(), rowRect.width(), rowRect.height()),
            0);

  // Typed anew, the password is stored as its encoding.
  OnShown<cfgxDialogEditString>([](cfgxDialogEditString* d) {
    EXPECT_EQ(d->LineEditAttStr->echoMode(), QLineEdit::Password);
    d->LineEditAttStr->clear();
    QTest::keyClicks(d->LineEditAttStr, "Typed-Secret");
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  DoubleClick(window, password);
  const std::string stored = password->GetValue()->GetUcs1();
  EXPECT_EQ(stored.find("Typed-Secret"), std::string::npos);
  EXPECT_TRUE(passwordcrypt::verifyPassword("Typed-Secret", stored.c_str(), &config,
                                            passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_EQ(AttributeRow(window.ListView, password)->text(1), "********");
}

TEST_F(EditorWindow, MaintenancePasswordWrongTwiceThenRight) {
  ASSERT_TRUE(WriteProtectedConfig(file_, "maint-pw"));
  std::vector<std::string> answers = {"wrong-1", "wrong-2", "maint-pw"};
  int asked = 0;
  std::function<void(DialogEnterMaintenancePassword*)> answer;
  answer = [&](DialogEnterMaintenancePassword* d) {
    d->LineEditMaintenancePassword->clear();
    QTest::keyClicks(d->LineEditMaintenancePassword, QString::fromStdString(answers[asked++]));
    QTest::keyClick(d->LineEditMaintenancePassword, Qt::Key_Return);  // OK is the default
    if (asked < 3) {
      // The same dialog opens again for the next attempt.
      QTimer::singleShot(0, [&] { OnShown<DialogEnterMaintenancePassword>(answer); });
    }
  };
  OnShown<DialogEnterMaintenancePassword>(answer);
  cfgpanelDialog window("", nullptr, nullptr, true, Qt::WindowFlags());
  QString docType;
  LogIn(kAdmin, kAdminPassword);
  window.LoadConfiguration(QString::fromStdString(file_), docType);
  EXPECT_EQ(asked, 3);
  ASSERT_NE(window.Configuration(), nullptr);
  EXPECT_GT(window.TreeView->topLevelItemCount(), 0);
}

// The editor's windows carry its own icon (the compiled-in picture was
// once missing, leaving them none), drawn at each title-bar size.
TEST_F(EditorWindow, WindowsShowTheEditorsIcon) {
  cfgpanelDialog window("", nullptr, nullptr, true, Qt::WindowFlags());
  dialogloginBase login(nullptr, Qt::WindowFlags());
  for (const QIcon& icon : {window.windowIcon(), login.windowIcon()}) {
    ASSERT_FALSE(icon.isNull());
    for (const QSize size : {QSize(16, 16), QSize(64, 64)}) {
      EXPECT_TRUE(icon.availableSizes().contains(size)) << size.width();
      const QImage image = icon.pixmap(size).toImage();
      EXPECT_NE(image.pixel(1, size.height() / 2), image.pixel(size.width() / 2, size.height() / 2))
          << "one colour at " << size.width();
    }
  }
}

TEST_F(EditorWindow, NewInstanceAndRenamingItsLabel) {
  cfgpanelDialog window("", nullptr, nullptr, true, Qt::WindowFlags());
  window.show();
  QString docType;
  window.LoadConfiguration(QString(), docType);  // no file: defaults, no login
  H& config = *window.Configuration();
  KyXmlTagInstance* modems = config.Jump(kModems, 5);
  const unsigned before = modems->GetNumChildren();
  ContextMenu(window, modems, [&config](QMenu* menu) {
    Choose(menu, {"New", QString::fromLatin1(config.GetTagName(H::TAG_modem))});
  });
  ASSERT_EQ(modems->GetNumChildren(), before + 1);
  KyXmlTagInstance* added = modems->GetChild(before);
  // Every declared attribute, at its default.
  EXPECT_EQ(added->GetNumAttributesNumber(), added->GetSyntax()->GetNumAttributesNumber());
  EXPECT_EQ(added->GetNumericAttributeValueOf(H::maxbaud)->GetValue(), 38400);
  QTreeWidgetItem* row = RowOf(window.TreeView, added);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->parent()->isExpanded());

  // The name labels the row: renamed, the row shows it, last among its siblings.
  Select(window, modems->GetChild(0));
  window.TreeView->setCurrentItem(RowOf(window.TreeView, modems->GetChild(0)));
  OnShown<cfgxDialogEditString>([](cfgxDialogEditString* d) {
    d->LineEditAttStr->clear();
    QTest::keyClicks(d->LineEditAttStr, "Renamed");
    QTest::mouseClick(d->buttonOk, Qt::LeftButton);
  });
  DoubleClick(window, modems->GetChild(0)->GetStringAttributeValueOf(H::name));
  QTreeWidgetItem* parentRow = RowOf(window.TreeView, modems);
  ASSERT_EQ(parentRow->childCount(), static_cast<int>(before + 1));
  EXPECT_EQ(parentRow->child(parentRow->childCount() - 1)->text(0), "Renamed");
  EXPECT_STREQ(modems->GetChild(0)->GetStringAttributeValueOf(H::name)->GetValue()->GetUcs1(),
               "Renamed");
}

TEST_F(EditorWindow, TreeExpansionSelectionAndMessages) {
  struct Case {
    QString tag;
    bool expectCurrent;
  } cases[] = {{"", false}, {"General", true}, {"general", false}};
  for (const Case& c : cases) {
    cfgpanelDialog window(c.tag, nullptr, nullptr, true, Qt::WindowFlags());
    QString docType;
    window.LoadConfiguration(QString(), docType);  // no file: defaults, no login
    ASSERT_GT(window.TreeView->topLevelItemCount(), 0);
    QTreeWidgetItem* current = window.TreeView->currentItem();
    EXPECT_EQ(current != nullptr && current->text(0) == "General", c.expectCurrent)
        << c.tag.toStdString();
    // Without a tag the first four levels open; with one nothing is opened.
    int expandedDeep = 0, expandedShallow = 0;
    std::vector<std::pair<QTreeWidgetItem*, int>> open = {{window.TreeView->topLevelItem(0), 0}};
    while (!open.empty()) {
      auto [item, depth] = open.back();
      open.pop_back();
      if (item->isExpanded()) (depth <= 3 ? expandedShallow : expandedDeep)++;
      for (int i = 0; i < item->childCount(); ++i) open.push_back({item->child(i), depth + 1});
    }
    EXPECT_EQ(expandedDeep, 0);
    EXPECT_EQ(expandedShallow > 0, c.tag.isEmpty()) << c.tag.toStdString();
  }

  KyXmlConfigViewQt view("");
  EXPECT_EQ(view.GetTagIconFile(7), "./tag007_16_fc.png");
  view.SetAttributeIconDirectory("/x");
  EXPECT_EQ(view.GetAttributeIconFile(23), "/x/att023_16_fc.png");

  QTextEdit area;
  cfgxMessageHandler messages;
  messages.HandleMessage("dropped");  // no area yet
  messages.SetTextEdit(&area);
  messages.HandleMessage("first");
  messages.HandleMessage("second \xC3\xA9");
  EXPECT_EQ(area.toPlainText(), QString::fromUtf8("first\nsecond \xC3\xA9\n"));
}

}  // namespace
