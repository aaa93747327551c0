// The main window, its status light, the about box and the modem dialog on
// Qt's offscreen platform: snapshots applied to the window, the portal light's
// colours and tool tips, the history file, and the controller's road from the
// window's commands to the engine's messages.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QDir>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <set>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_dialogs.hpp"
#include "agent/agent_exec.hpp"
#include "agent/agent_icons.hpp"
#include "agent/agent_window.hpp"
#include "agent_test_values.hpp"

namespace {

using agent_test::Encoded;

// Whether an event loop ran inside `call` (a modal dialog's exec()); each
// modal window met there is closed, so that the call returns.
bool RunsALoop(const std::function<void()>& call) {
  bool ran = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&ran] {
    ran = true;
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  watch.start(0);
  call();
  return ran;
}

// The visible windows of a type that `window` owns.
template <class T>
std::vector<T*> Shown(QWidget& window) {
  std::vector<T*> visible;
  for (T* widget : window.findChildren<T*>())
    if (widget->isVisible()) visible.push_back(widget);
  return visible;
}

// Names the file as a user types it into the dialog's name field:
// selectFile alone leaves the field empty while the dialog is still loading
// the folder (and its icons), and accept then just opens the folder.
void ChooseFile(QFileDialog* dialog, const QString& path) {
  dialog->selectFile(path);
  if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
}

QStringList TabTexts(const ZelvoHostWindow& window) {
  QStringList texts;
  for (int i = 0; i < window.TabWidget->count(); ++i) texts << window.TabWidget->tabText(i);
  return texts;
}

QStringList Row(QTreeWidget* view, int row) {
  QStringList texts;
  QTreeWidgetItem* item = view->topLevelItem(row);
  if (item == nullptr) return texts;
  for (int c = 0; c < view->columnCount(); ++c) texts << item->text(c);
  return texts;
}

QImage IconImage(const QIcon& icon) {
  return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage LabelImage(QLabel* label) {
  return IconImage(QIcon(label->pixmap(Qt::ReturnByValue)));
}

// A snapshot with every option on and the given general state.
KyCommWindowState AllOn(unsigned char general) {
  KyCommWindowState state;
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) state.Options().Set(i, true);
  state.General() = KyCommGeneral(general, "id", "uuid", "addr");
  return state;
}

std::vector<QString> Entries(QWidget* menuOrBar) {
  std::vector<QString> entries;
  for (QAction* action : menuOrBar->actions())
    entries.push_back(action->isSeparator() ? QString("|")
                      : action->menu() != nullptr ? action->menu()->objectName()
                                                  : action->objectName());
  return entries;
}

TEST(AgentWindow, FormAsBuilt) {
  ZelvoHostWindow window;
  EXPECT_EQ(window.windowTitle(), "Zelvo Host");
  EXPECT_EQ(window.height(), 302);
  EXPECT_GE(window.width(), 383);  // wider where the tab row needs it
  EXPECT_EQ(TabTexts(window),
            (QStringList{"General", "History", "Services", "Communication", "Names"}));
  EXPECT_EQ(window.LineEditState->text(), "Stopped");
  EXPECT_TRUE(window.LineEditHostID->isReadOnly());
  // The four session extras are gone from the tool bar and the Session menu.
  EXPECT_EQ(Entries(window.ToolBar), (std::vector<QString>{"ActionStart", "ActionStop",
                                                           "ActionRestart", "|", "ActionBreak",
                                                           "|", "ActionOptions"}));
  EXPECT_EQ(Entries(window.MenuSession), std::vector<QString>{"ActionBreak"});
  EXPECT_EQ(window.ActionChat, nullptr);
  EXPECT_EQ(window.ActionRequestCancel, nullptr);
  EXPECT_EQ(Entries(window.MenuFile), (std::vector<QString>{"ActionSaveHistory",
                                                            "ActionDeleteHistory", "|",
                                                            "ActionExit"}));
  EXPECT_TRUE(window.ActionToolbar->isChecked());
  // Every action with an image shows an icon of the desktop's theme, each
  // one unlike the others, so that a user tells one action from another.
  std::vector<std::pair<std::string, QImage>> icons;
  for (QAction* action : window.findChildren<QAction*>()) {
    if (action->icon().isNull()) continue;
    const std::string name = action->objectName().toStdString();
    EXPECT_FALSE(action->icon().name().isEmpty()) << name << " has no theme icon";
    const QImage image = IconImage(action->icon());
    for (const auto& other : icons) EXPECT_NE(image, other.second) << name << " looks like " << other.first;
    icons.emplace_back(name, image);
  }
  EXPECT_FALSE(icons.empty());
  // Texts for codes: position 0 and positions without an entry are empty.
  const struct {
    QListWidget* list;
    int code;
    const char* text;
  } lookups[] = {{window.ListBoxStates, 0, ""},
                 {window.ListBoxStates, 3, "Running"},
                 {window.ListBoxEvents, 0, ""},
                 {window.ListBoxDeviceDetails, 6, "Ports %1/%2"},
                 {window.ListBoxDeviceDetails, 7, "Ports %1/%2"},
                 {window.ListBoxDeviceDetails, 5, ""},
                 {window.ListBoxDevices, 11, "Zelvo Portal"},
                 {window.ListBoxNameTypes, 8, "LAN user (full name)"}};
  for (const auto& l : lookups) {
    ASSERT_NE(l.list->item(l.code), nullptr) << l.list->objectName().toStdString();
    EXPECT_EQ(l.list->item(l.code)->text(), l.text) << l.list->objectName().toStdString();
  }
  QMetaObject::invokeMethod(&window, "languageChange");  // again, with the removed actions skipped
  EXPECT_EQ(window.ActionStart->text(), "St&art");
}

// At the window's first size every tab shows whole, inside the tab row and
// the window; none waits behind the scroll arrows.
TEST(AgentWindow, EveryTabShowsAtTheDefaultSize) {
  ZelvoHostWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTabBar* bar = window.TabWidget->tabBar();
  ASSERT_EQ(bar->count(), 5);
  for (const QToolButton* arrow : bar->findChildren<QToolButton*>())
    EXPECT_FALSE(arrow->isVisible()) << "scroll arrows shown";
  for (int i = 0; i < bar->count(); ++i) {
    const QRect tab = bar->tabRect(i);
    const QString text = bar->tabText(i);
    EXPECT_TRUE(bar->rect().contains(tab)) << text.toStdString();
    EXPECT_TRUE(window.rect().contains(QRect(bar->mapTo(&window, tab.topLeft()), tab.size())))
        << text.toStdString();
  }
}

// The bundled pictures stand in wherever the icon theme lacks a name: each
// one draws (the SVG image plugin is there), and none is a plain patch of
// one colour.
TEST(AgentImages, EveryBundledPictureIsAPicture) {
  BundledImage(":/logo.svg", QSize());  // registers the pictures
  const QStringList names = QDir(":/").entryList({"*.svg"}, QDir::Files);
  ASSERT_FALSE(names.isEmpty());
  for (const QString& name : names) {
    const std::string path = (":/" + name).toStdString();
    for (const QSize size : {QSize(), QSize(16, 16), QSize(48, 48)}) {
      const QImage image =
          BundledImage(path.c_str(), size).convertToFormat(QImage::Format_ARGB32);
      ASSERT_FALSE(image.isNull()) << path;
      if (size.isValid()) EXPECT_EQ(image.size(), size) << path;
      std::set<QRgb> colours;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (qAlpha(image.pixel(x, y)) >= 128) colours.insert(image.pixel(x, y) | 0xFF000000u);
      EXPECT_GE(colours.size(), 2u) << path << " at " << size.width();
    }
  }
  // As an icon, each size is drawn for itself: a title bar's 64 pixels are
  // not a blown-up 16.
  const QIcon logo = AgentLogo();
  EXPECT_TRUE(logo.availableSizes().contains(QSize(64, 64)));
  EXPECT_TRUE(AgentIcon("no-such-icon-in-any-theme", ":/start.svg")
                  .availableSizes()
                  .contains(QSize(32, 32)));
}

TEST(AgentWindow, OptionsRemoveTabsAndEnableActions) {
  ZelvoHostWindow window;
  KyCommWindowState state = AllOn(3);
  state.Options().Set(1, false);
  state.Options().Set(4, false);
  state.Options().Set(6, false);
  bool reload = true;
  window.SetWindowState(state, true, reload);
  EXPECT_FALSE(reload);
  EXPECT_EQ(TabTexts(window), (QStringList{"General", "Services", "Communication"}));
  EXPECT_FALSE(window.ActionStart->isEnabled());
  EXPECT_TRUE(window.ActionStop->isEnabled());
  EXPECT_FALSE(window.ActionHelp->isEnabled());  // whatever option 16 says
  // Both history groups enabled: the actions stay hidden and disabled.
  EXPECT_TRUE(window.ActionSave->isEnabled());
  EXPECT_FALSE(window.ActionSaveHistory->isVisible());
  EXPECT_FALSE(window.ActionSaveHistory->isEnabled());

  // A tab that comes back needs a new window; this one stays as it is.
  state.Options().Set(1, true);
  window.SetWindowState(state, false, reload);
  EXPECT_TRUE(reload);
  EXPECT_EQ(TabTexts(window), (QStringList{"General", "Services", "Communication"}));
}

TEST(AgentWindow, StoppedStateDisablesSixActionsUntilTheOptionsComeAgain) {
  ZelvoHostWindow window;
  KyCommWindowState state = AllOn(0);
  bool reload = false;
  window.SetWindowState(state, true, reload);
  QAction* const six[] = {window.ActionStart,   window.ActionStop, window.ActionRestart,
                          window.ActionOptions, window.ActionHide, window.ActionAbout};
  for (QAction* action : six) EXPECT_FALSE(action->isEnabled()) << action->objectName().data();
  EXPECT_TRUE(window.ActionExit->isEnabled());
  EXPECT_EQ(window.LineEditState->text(), "");
  state.General() = KyCommGeneral(3, "id", "uuid", "addr");
  window.SetWindowState(state, false, reload);
  EXPECT_EQ(window.LineEditState->text(), "Running");
  for (QAction* action : six) EXPECT_FALSE(action->isEnabled());
  window.SetWindowState(state, true, reload);
  for (QAction* action : six) EXPECT_TRUE(action->isEnabled());
}

TEST(AgentWindow, RowsOfEachList) {
  ZelvoHostWindow window;
  KyCommWindowState state = AllOn(3);
  const KyCommDateTime when(2024, 5, 6, 7, 8, 9);
  state.History().Add(new KyCommHistoryItem(when, 1, "Ann"));
  state.History().Add(new KyCommHistoryItem(when, 3, "Bob"));
  state.History().Add(new KyCommHistoryItem(when, 5, "hidden"));
  state.Services().Add(new KyCommServiceItem(1, "", 7, 0));
  state.Services().Add(new KyCommServiceItem(3, "", 0, 2));
  state.Services().Add(new KyCommServiceItem(9, "other", 0, 0));
  const KyCommProfileDetails_TCP tcp(0x7f000001, 6502, 6502);
  const KyCommProfileDetails_Serial serial("ttyS0", "555-12");
  const KyCommProfileDetails_ZelvoPortal portal("portal.example");
  state.Profiles().Add(new KyCommProfileItem("tcp", 7, &tcp));
  state.Profiles().Add(new KyCommProfileItem("modem", 4, &serial));
  state.Profiles().Add(new KyCommProfileItem("cloud", 11, &portal));
  state.Profiles().Add(new KyCommProfileItem("odd", 12, nullptr));
  state.Names().Add(new KyCommNameItem("desk", 0, "Own label"));
  state.Names().Add(new KyCommNameItem("10.0.0.1", 3, ""));
  bool reload = false;
  window.SetWindowState(state, true, reload);
  window.ListViewHistory->setSortingEnabled(false);  // rows in snapshot order
  const struct {
    QTreeWidget* view;
    int row;
    QStringList texts;
  } rows[] = {
      {window.ListViewHistory, 0, {"2024-05-06 07:08:09", "Ann connected"}},
      {window.ListViewHistory, 1, {"2024-05-06 07:08:09", "Bob was rejected"}},
      {window.ListViewHistory, 2, {"2024-05-06 07:08:09", ""}},
      {window.ListViewServices, 0, {"Zelvo Encryption Services", "Very High"}},
      {window.ListViewServices, 1, {"Zelvo Security Server", "Available: 2"}},
      {window.ListViewServices, 2, {"", "other"}},
      {window.ListViewCommunication, 0, {"tcp", "TCP", "Ports 6502/6502"}},
      {window.ListViewCommunication, 1, {"modem", "Serial", "Port ttyS0, Phone No.: 555-12"}},
      {window.ListViewCommunication, 2, {"cloud", "Zelvo Portal", "portal.example"}},
      {window.ListViewCommunication, 3, {"odd", "", ""}},
      {window.ListViewNames, 0, {"desk", "Own label"}},
      {window.ListViewNames, 1, {"10.0.0.1", "IP address"}},
  };
  for (const auto& r : rows) {
    r.view->setSortingEnabled(false);
    r.view->sortItems(0, Qt::AscendingOrder);
  }
  for (const auto& r : rows) {
    QStringList found;
    for (int i = 0; i < r.view->topLevelItemCount(); ++i)
      if (Row(r.view, i) == r.texts) found = r.texts;
    EXPECT_EQ(found, r.texts) << r.view->objectName().toStdString() << " row " << r.row;
  }
  // The history's icons: error for rejected guests, information otherwise.
  const QImage error = LabelImage(window.PixmapLabelError);
  const QImage information = LabelImage(window.PixmapLabelInformation);
  ASSERT_NE(error, information);
  for (int i = 0; i < window.ListViewHistory->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = window.ListViewHistory->topLevelItem(i);
    const bool rejected = item->text(1) == "Bob was rejected";
    EXPECT_EQ(IconImage(item->icon(0)), rejected ? error : information) << i;
  }
  EXPECT_EQ(window.historyEvents(),
            (QStringList{"Ann connected", "Bob was rejected", ""}));
}

TEST(AgentWindow, ModemLinesGoOutOnChangeOrForce) {
  ZelvoHostWindow window;
  struct {
    int count() const { return n; }
    int n = 0;
  } data;
  QObject::connect(&window, &ZelvoHostWindow::ModemData, [&data](QStringList&) { ++data.n; });
  KyCommWindowState state = AllOn(3);
  bool reload = false;
  window.SetWindowState(state, true, reload);  // forced: also an empty list
  ASSERT_EQ(data.count(), 1);
  window.SetWindowState(state, false, reload);  // nothing changed
  EXPECT_EQ(data.count(), 1);
  state.ModemLines().Add(new KyCommString("ATZ"));
  window.SetWindowState(state, false, reload);
  EXPECT_EQ(data.count(), 2);
}

TEST(AgentWindow, DebugOptionMovesTheToolsMenu) {
  ZelvoHostWindow window;
  bool reload = true;
  bool debug = false;
  window.GetWindowOptions(debug);
  EXPECT_TRUE(debug);  // a new window starts with it on
  window.SetWindowOptions(false, reload);
  EXPECT_FALSE(reload);
  EXPECT_EQ(Entries(window.MenuTools), std::vector<QString>{"ActionOptions"});
  EXPECT_EQ(Entries(window.MenuBar), (std::vector<QString>{"MenuFile", "MenuView", "MenuAction",
                                                           "MenuSession", "MenuHelp"}));
  window.SetWindowOptions(true, reload);
  EXPECT_EQ(Entries(window.MenuTools), (std::vector<QString>{"ActionOptions", "ActionDebug"}));
  EXPECT_EQ(Entries(window.MenuBar),
            (std::vector<QString>{"MenuFile", "MenuView", "MenuAction", "MenuSession",
                                  "MenuTools", "MenuHelp"}));
  window.SetWindowOptions(true, reload);  // the same value changes nothing
  EXPECT_EQ(Entries(window.MenuTools), (std::vector<QString>{"ActionOptions", "ActionDebug"}));
  EXPECT_FALSE(reload);
}

TEST(AgentWindow, ToolbarToggleAndCloseButton) {
  ZelvoHostWindow window;
  window.show();
  window.ActionToolbar->trigger();
  EXPECT_FALSE(window.ToolBar->isVisible());
  EXPECT_FALSE(window.ActionToolbar->isChecked());
  window.ActionToolbar->trigger();
  EXPECT_TRUE(window.ToolBar->isVisible());
  QSignalSpy exit(&window, &ZelvoHostWindow::Exit);
  window.close();
  EXPECT_EQ(exit.count(), 1);
}

// The status light for each portal report: colour and tool tip.
TEST(AgentWindow, StatusLightFollowsThePortal) {
  ZelvoHostWindow window;
  window.show();
  LED* led = ZelvoHostWindow::statusLed();
  ASSERT_NE(led, nullptr);
  EXPECT_EQ(led->parentWidget(), window.statusBar());
  const QString warning = QString::fromUtf8("Zertifikat ungültig – prüfen");
  const struct {
    bool connected, verified, newCM;
    QString message;
    const char* colour;
    QString tip;
  } reports[] = {
      {true, true, false, "", "green", "Zelvo Portal is online"},
      {true, false, false, "", "orange", "Zelvo Portal is online"},
      {true, true, false, warning, "orange", warning + " Zelvo Portal is online"},
      {true, true, true, "", "green", "Zelvo Portal is online - using Zelvo Portal access rights"},
      {false, true, false, "no route", "red", "Zelvo Portal is offline - no route "},
      {false, true, false, "", "red", "Zelvo Portal is offline"},
  };
  window.OnPortalEnabled();
  EXPECT_TRUE(led->isVisible());
  for (const auto& r : reports) {
    if (r.connected)
      window.OnConnectedToPortal(r.verified, r.newCM, false, r.message);
    else
      window.OnDisconnectedFromPortal(r.verified, false, r.message);
    EXPECT_TRUE(led->isOn());
    EXPECT_EQ(led->color(), QColor(r.colour)) << r.tip.toStdString();
    EXPECT_EQ(led->toolTip(), r.tip);
  }
  // Stop and Restart turn it off and hide it, with the offline tip.
  QSignalSpy stop(&window, &ZelvoHostWindow::Stop);
  window.ActionStop->trigger();
  EXPECT_EQ(stop.count(), 1);
  EXPECT_FALSE(led->isOn());
  EXPECT_FALSE(led->isVisible());
  EXPECT_EQ(led->toolTip(), "Zelvo Portal is offline");
  window.OnPortalEnabled();
  window.ActionRestart->trigger();
  EXPECT_FALSE(led->isVisible());
}

TEST(AgentWindow, WarningBoxShowsOnceUntilOk) {
  ZelvoHostWindow window;
  window.show();
  QMessageBox* box = ZelvoHostWindow::portalWarningBox();
  ASSERT_NE(box, nullptr);
  const QString warning = QString::fromUtf8("Zertifikat ungültig");
  window.OnConnectedToPortal(true, false, true, warning);
  EXPECT_TRUE(box->isVisible());
  // The box shows the same text as the tool tip (both decoded as UTF-8).
  EXPECT_EQ(box->text(), warning);
  EXPECT_TRUE(ZelvoHostWindow::statusLed()->toolTip().startsWith(warning));
  EXPECT_EQ(box->windowTitle(), "Warning");
  box->hide();
  window.OnConnectedToPortal(true, false, true, "second");
  EXPECT_FALSE(box->isVisible());  // shown already: only the text changes
  EXPECT_EQ(box->text(), "second");
  box->show();
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_FALSE(ZelvoHostWindow::portalWarningShown());
  window.OnConnectedToPortal(true, false, true, "third");
  EXPECT_TRUE(box->isVisible());
  window.OnConnectedToPortal(true, false, false, QString());
  EXPECT_FALSE(box->isVisible());
  EXPECT_EQ(ZelvoHostWindow::statusLed()->toolTip(), "Zelvo Portal is online");
  box->buttonClicked(box->button(QMessageBox::Ok));
}

TEST(AgentWindow, LightIsCentredAndFadesToBlackWhenOff) {
  LED led(nullptr);
  EXPECT_TRUE(led.isOn());
  EXPECT_EQ(led.color(), QColor("red"));
  EXPECT_EQ(led.sizeHint(), QSize(20, 20));
  EXPECT_EQ(led.minimumSize(), QSize(22, 22));
  EXPECT_EQ(led.heightForWidth(30), 30);
  led.resize(40, 22);
  led.setColor(QColor("blue"));
  // Outside the disc (offset 10 horizontally) nothing is drawn; the rim of
  // the disc is the colour, on or off.
  const auto at = [&led](int x, int y) { return led.grab().toImage().pixelColor(x, y); };
  led.setAutoFillBackground(false);
  const QColor rim = at(10 + 9, 1 + 18);
  EXPECT_GT(rim.blue(), 150);
  EXPECT_EQ(at(5, 11), at(0, 0));
  const QColor onInside = at(10 + 15, 1 + 14);
  led.setOn(false);
  const QColor offInside = at(10 + 15, 1 + 14);
  EXPECT_GT(onInside.blue(), offInside.blue() + 40);
  EXPECT_LT(offInside.red() + offInside.green(), onInside.red() + onInside.green() + 10);
  QSignalSpy clicked(&led, &LED::clicked);
  led.show();
  QTest::mouseClick(&led, Qt::LeftButton, {}, QPoint(20, 11));
  EXPECT_EQ(clicked.count(), 1);
}

TEST(AgentWindow, HistorySavedAsLines) {
  QTemporaryDir dir;
  ZelvoHostWindow window;
  KyCommWindowState state = AllOn(3);
  state.History().Add(new KyCommHistoryItem(KyCommDateTime(2024, 5, 6, 7, 8, 9), 2, "Zoë"));
  state.History().Add(new KyCommHistoryItem(KyCommDateTime(2024, 5, 6, 7, 8, 10), 1, "Ann"));
  bool reload = false;
  window.SetWindowState(state, true, reload);
  window.ListViewHistory->sortItems(1, Qt::AscendingOrder);  // the view's order does not count
  const QString path = dir.filePath("history.txt");
  window.ActionSaveHistory->setEnabled(true);
  // The file dialog and the error box are not modal: the agent's other
  // windows (a guest's question) stay usable while they are open.
  const auto save = [&](const QString& file) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(RunsALoop([&window] {
      window.ActionSaveHistory->trigger();
      window.ActionSaveHistory->trigger();  // one dialog at a time
    }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const auto dialogs = Shown<QFileDialog>(window);
    ASSERT_EQ(dialogs.size(), 1u);
    ChooseFile(dialogs[0], file);
    QMetaObject::invokeMethod(dialogs[0], "accept");
  };
  save(path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()),
            QString::fromUtf8("2024-05-06 07:08:09 - Zoë disconnected\n"
                              "2024-05-06 07:08:10 - Ann connected\n"));

  // A file that cannot be written: the error box, nothing else.
  save(dir.filePath("missing/history.txt"));
  const auto boxes = Shown<QMessageBox>(window);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->text(), "File could not be saved");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  boxes[0]->button(QMessageBox::Ok)->click();
  EXPECT_FALSE(boxes[0]->isVisible());
  EXPECT_EQ(window.historyTimes().size(), 2);
}

TEST(AgentWindow, AboutBox) {
  ZelvoHostAbout box(nullptr, Qt::WindowTitleHint);
  EXPECT_EQ(box.size(), QSize(447, 384));
  EXPECT_EQ(box.windowTitle(), "About Zelvo Host");
  EXPECT_TRUE(box.TextLabelAbout->text().contains("Version -"));
  box.SetInfo("9.1", "2026");
  EXPECT_TRUE(box.TextLabelAbout->text().contains("Version 9.1"));
  EXPECT_TRUE(box.TextLabelAbout->text().contains("2026"));
  box.show();
  QTest::keyClick(&box, Qt::Key_Z);
  EXPECT_FALSE(box.GetDebugToggle());
  QTest::keyClick(&box, Qt::Key_Escape);
  EXPECT_TRUE(box.isVisible());  // Escape does nothing
  QTest::keyClick(&box, Qt::Key_Z, Qt::AltModifier);
  QTest::keyClick(&box, Qt::Key_Z, Qt::AltModifier);
  EXPECT_TRUE(box.GetDebugToggle());
  box.PushButtonAboutOK_2->click();
  EXPECT_FALSE(box.isVisible());
}

TEST(AgentWindow, ModemDialogShowsTheLatestLines) {
  ZelvoHostModem dialog(nullptr, Qt::WindowTitleHint);
  EXPECT_EQ(dialog.size(), QSize(355, 273));
  EXPECT_EQ(dialog.windowTitle(), "Zelvo Host - Modem Dialog");
  QStringList lines{"ATZ", "OK", "ATDT555"};
  dialog.SetModemData(lines);
  ASSERT_EQ(dialog.ListBoxModemCommands->count(), 3);
  EXPECT_EQ(dialog.ListBoxModemCommands->currentRow(), 2);
  QStringList none;
  dialog.SetModemData(none);
  EXPECT_EQ(dialog.ListBoxModemCommands->count(), 0);
  EXPECT_EQ(dialog.ListBoxModemCommands->currentItem(), nullptr);
}

// The controller with the real window: commands become messages.
struct Agent {
  ZelvoHostExec exec;
  std::vector<std::string> sent;
  Agent() {
    QObject::connect(&exec, &ZelvoHostExec::Send, [this](void* data, size_t size) {
      sent.push_back(agent_test::Describe(data, size));
    });
  }
  ~Agent() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  void Feed(const KyCommValue& message) {
    std::vector<uint8_t> bytes = Encoded(message);
    exec.Receive(bytes.data(), bytes.size());
  }
  void Feed(int id) { Feed(*KyCommNewValue(id)); }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
};

TEST(AgentWindowController, CommandsBecomeMessages) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.exec.reinit();  // the socket thread's sign-on
  agent.Take();
  ZelvoHostWindow* window = agent.exec.mainWindow();
  ASSERT_NE(window, nullptr);
  agent.Feed(AllOn(3));
  const struct {
    QAction* action;
    const char* id;
  } commands[] = {{window->ActionStart, "769"},   {window->ActionStop, "793"},
                  {window->ActionRestart, "770"}, {window->ActionBreak, "785"},
                  {window->ActionOptions, "786"}, {window->ActionAbout, "795"},
                  {window->ActionDebug, "814"}};
  for (const auto& c : commands) {
    c.action->setEnabled(true);
    c.action->trigger();
    EXPECT_EQ(agent.Take(), std::vector<std::string>{c.id}) << c.action->objectName().data();
  }
  window->ActionDeleteHistory->setEnabled(true);
  window->ActionDeleteHistory->trigger();
  EXPECT_EQ(agent.Take(), std::vector<std::string>{"794"});
  // The status light's click asks for the certificate settings while the
  // engine's snapshots arrive, and does nothing once the link dropped.
  agent.Feed(kKyCommMsgPortalEnabled);
  QTest::mouseClick(ZelvoHostWindow::statusLed(), Qt::LeftButton);
  EXPECT_EQ(agent.Take(), std::vector<std::string>{"809"});
  agent.exec.disconnect();
  QTest::mouseClick(ZelvoHostWindow::statusLed(), Qt::LeftButton);
  EXPECT_TRUE(agent.Take().empty());
}

TEST(AgentWindowController, ReturningTabRebuildsTheWindowInPlace) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.exec.reinit();  // the socket thread's sign-on
  KyCommWindowState state = AllOn(3);
  state.Options().Set(2, false);
  agent.Feed(state);
  ZelvoHostWindow* first = agent.exec.mainWindow();
  first->move(40, 50);
  EXPECT_EQ(TabTexts(*first), (QStringList{"General", "History", "Communication", "Names"}));
  state.Options().Set(2, true);
  state.General() = KyCommGeneral(3, "host-7", "uuid", "addr");
  agent.Feed(state);
  ZelvoHostWindow* second = agent.exec.mainWindow();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->pos(), QPoint(40, 50));
  EXPECT_EQ(TabTexts(*second).size(), 5);
  EXPECT_EQ(second->LineEditHostID->text(), "host-7");
  EXPECT_EQ(ZelvoHostWindow::statusLed()->parentWidget(), second->statusBar());
}

TEST(AgentWindowController, AboutBoxTogglesTheDebugOption) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.exec.reinit();  // the socket thread's sign-on
  ZelvoHostWindow* window = agent.exec.mainWindow();
  EXPECT_FALSE(window->ActionDebug->isEnabled());  // the first window: off
  // Alt+Z turns the option on; a box closed without it leaves it as it is.
  for (const bool toggle : {true, false}) {
    agent.Feed(KyCommKG_AboutShow("9.1", "2026"));
    const auto boxes = Shown<ZelvoHostAbout>(*window);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0]->TextLabelAbout->text().contains("Version 9.1"));
    if (toggle) QTest::keyClick(boxes[0], Qt::Key_Z, Qt::AltModifier);
    boxes[0]->PushButtonAboutOK_2->click();
    EXPECT_FALSE(boxes[0]->isVisible());
    EXPECT_TRUE(window->ActionDebug->isEnabled());
  }
  // The option goes on to a rebuilt window.
  agent.exec.OnMainReload();
  EXPECT_TRUE(agent.exec.mainWindow()->ActionDebug->isEnabled());
}

// The about box holds nothing back: it runs no event loop of its own, so
// the engine's messages that follow are carried out at once, and it blocks
// no other window, so the local user can answer a guest's question and
// chat while it is open.
TEST(AgentWindowController, TheAboutBoxHoldsNothingBack) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.exec.reinit();  // the socket thread's sign-on
  agent.Take();
  ZelvoHostWindow* window = agent.exec.mainWindow();
  EXPECT_FALSE(RunsALoop([&agent] { agent.Feed(KyCommKG_AboutShow("9.1", "2026")); }));
  auto* about = window->findChild<ZelvoHostAbout*>();
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  agent.Feed(KyCommKG_AboutShow("9.1", "2026"));  // one box at a time
  EXPECT_EQ(window->findChildren<ZelvoHostAbout*>().size(), 1);

  agent.Feed(KyCommKG_ConfirmAccessPrompt("Guest"));
  ZelvoHostConfirm* confirm = agent.exec.confirmDialog();
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isVisible());
  QTest::mouseClick(confirm->PushButtonConfirmYes, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), std::vector<std::string>{"773"});
  agent.Feed(kKyCommMsgChatOpen);
  ZelvoHostChat* chat = agent.exec.chatDialog();
  ASSERT_NE(chat, nullptr);
  EXPECT_TRUE(chat->isVisible());
  QTest::mouseClick(chat->PushButtonChatEnd, Qt::LeftButton);
  EXPECT_EQ(agent.Take(), std::vector<std::string>{"780"});
  EXPECT_TRUE(about->isVisible());
  about->PushButtonAboutOK_2->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window->findChild<ZelvoHostAbout*>(), nullptr);
}

TEST(AgentWindowController, ModemDialogFromTheWindow) {
  Agent agent;
  agent.exec.StartAgent(true);
  agent.exec.reinit();  // the socket thread's sign-on
  KyCommWindowState state = AllOn(3);
  state.ModemLines().Add(new KyCommString("ATZ"));
  state.ModemLines().Add(new KyCommString("OK"));
  agent.Feed(state);
  agent.Take();
  agent.exec.mainWindow()->ActionModem->trigger();
  ZelvoHostModem* modem = agent.exec.modemDialog();
  ASSERT_NE(modem, nullptr);
  EXPECT_EQ(modem->ListBoxModemCommands->count(), 2);
  EXPECT_EQ(modem->ListBoxModemCommands->currentRow(), 1);
  state.ModemLines().Add(new KyCommString("CONNECT"));
  agent.Feed(state);
  EXPECT_EQ(modem->ListBoxModemCommands->count(), 3);
  EXPECT_EQ(modem->ListBoxModemCommands->currentItem()->text(), "CONNECT");
  agent.exec.mainWindow()->ActionModem->trigger();  // one at most
  EXPECT_EQ(agent.exec.modemDialog(), modem);
  QTest::keyPress(modem, Qt::Key_Escape);
  QTest::keyRelease(modem, Qt::Key_Escape);
  EXPECT_EQ(agent.exec.modemDialog(), nullptr);
  EXPECT_TRUE(agent.Take().empty());
}

}  // namespace
