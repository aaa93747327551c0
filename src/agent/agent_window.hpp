// The agent's main window with its form, the status light of the portal link
// in its status bar, the about box and the modem dialog. The window knows
// nothing of the engine link: every command leaves it as a signal, and the
// controller feeds it snapshots and portal reports through its slots.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QDialog>
#include <QFileDialog>
#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include "agent/agent_keyboard.hpp"
#include "guilink/values/kycomm_messages.hpp"

class QAction;
class QActionGroup;
class QCloseEvent;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMenuBar;
class QMessageBox;
class QPushButton;
class QTabWidget;
class QToolBar;
class QTreeWidget;
class QVBoxLayout;
class QWidget;

// A round light drawn with a radial gradient; a button, so a click on it
// emits clicked().
class LED : public QAbstractButton {
  Q_OBJECT

 public:
  explicit LED(QWidget* parent);

  void setColor(const QColor& color);
  void setOn(bool on);
  bool isOn() const { return m_bOn; }
  QColor color() const { return m_Color; }

  QSize sizeHint() const override { return m_LedSize; }
  QSize minimumSizeHint() const override { return m_LedSize; }
  int heightForWidth(int w) const override { return w; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize m_LedSize{20, 20};
  QColor m_Color{"red"};
  Qt::Alignment m_Alignment = Qt::AlignHCenter | Qt::AlignVCenter;
  bool m_bOn = true;
};

namespace Ui {

class ZelvoHostWindow {
 public:
  QAction* ActionExit;
  QAction* ActionStart;
  QAction* ActionBreak;
  QAction* ActionStop;
  QAction* ActionChat;
  QAction* ActionOptions;
  QAction* ActionAbout;
  QAction* ActionRestart;
  QAction* ActionAudio;
  QAction* ActionRequest;
  QAction* ActionHelp;
  QAction* ActionToolbar;
  QAction* ActionHide;
  QAction* ActionDebug;
  QAction* ActionRequestCancel;
  QAction* ActionModem;
  QActionGroup* ActionDelete;
  QAction* ActionDeleteHistory;
  QActionGroup* ActionSave;
  QAction* ActionSaveHistory;
  QWidget* layoutWidget;
  QVBoxLayout* vboxLayout;
  QTabWidget* TabWidget;
  QWidget* TabGeneral;
  QGroupBox* GroupBoxState;
  QLineEdit* LineEditState;
  QGroupBox* GroupBoxHostID;
  QLineEdit* LineEditHostID;
  QGroupBox* GroupBoxHostUUID;
  QLineEdit* LineEditHostUUID;
  QGroupBox* GroupBoxAddresses;
  QLineEdit* LineEditAddresses;
  QWidget* TabHistory;
  QGroupBox* GroupBoxHistory;
  QTreeWidget* ListViewHistory;
  QWidget* TabServices;
  QGroupBox* GroupBoxServices;
  QTreeWidget* ListViewServices;
  QWidget* TabCommunication;
  QGroupBox* GroupBoxCommunication;
  QTreeWidget* ListViewCommunication;
  QWidget* TabNames;
  QGroupBox* GroupBoxNames;
  QTreeWidget* ListViewNames;
  QFrame* Resources;
  QListWidget* ListBoxStates;
  QListWidget* ListBoxEvents;
  QListWidget* ListBoxServices;
  QListWidget* ListBoxEncryptions;
  QListWidget* ListBoxDevices;
  QListWidget* ListBoxDeviceDetails;
  QListWidget* ListBoxNameTypes;
  QLabel* PixmapLabelInformation;
  QLabel* PixmapLabelError;
  QLabel* PixmapLabelService;
  QLabel* PixmapLabelProtocol;
  QLabel* PixmapLabelShare;
  QToolBar* ToolBar;
  QMenuBar* MenuBar;
  QMenu* MenuFile;
  QMenu* MenuView;
  QMenu* MenuAction;
  QMenu* MenuSession;
  QMenu* MenuTools;
  QMenu* MenuHelp;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class ZelvoHostAbout {
 public:
  QVBoxLayout* vboxLayout;
  QFrame* FrameAbout1;
  QVBoxLayout* vboxLayout1;
  QLabel* PixmapLabelAbout;
  QFrame* FrameAbout2;
  QVBoxLayout* vboxLayout2;
  QLabel* TextLabelAbout;
  QVBoxLayout* vboxLayout3;
  QHBoxLayout* hboxLayout1;
  QPushButton* PushButtonAboutOK_2;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class ZelvoHostModem {
 public:
  QVBoxLayout* vboxLayout;
  QGroupBox* GroupBoxModemCommands;
  QVBoxLayout* vboxLayout1;
  QListWidget* ListBoxModemCommands;
  QHBoxLayout* hboxLayout;
  QPushButton* ModemPushButtonClose;
  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

class ZelvoHostWindow : public QMainWindow, public Ui::ZelvoHostWindow {
  Q_OBJECT

 public:
  explicit ZelvoHostWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window);
  // The status light outlives every window: one deleted without closing()
  // lets go of it first.
  ~ZelvoHostWindow() override;

  // The one status light of the process and the warning box of the newest
  // window (null after its closing()).
  static LED* statusLed();
  static QMessageBox* portalWarningBox();
  static bool portalWarningShown();

  const QStringList& historyTimes() const { return m_HistoryTimes; }
  const QStringList& historyEvents() const { return m_HistoryEvents; }

 signals:
  void ModemHide();
  void ModemData(QStringList& lines);
  void Debug();
  void About();
  void Reload();
  void Hide();
  void Exit();
  void Start();
  void Stop();
  void Restart();
  void Chat();
  void Break();
  void Config();
  void ConfigCertificate();
  void HistoryClear();
  void ModemShow();

 public slots:
  // The portal texts arrive decoded; the box and the tool tip show the same
  // text.
  virtual void OnConnectedToPortal(bool sslVerified, bool isNewCM, bool showMessage,
                                   QString message);
  virtual void OnDisconnectedFromPortal(bool sslVerified, bool showMessage, QString message);
  virtual void OnPortalEnabled();
  virtual void OnPortalDisabled();
  virtual void connectLed();
  virtual void disconnectLed();
  virtual void closing();
  virtual void SetWindowState(KyCommWindowState& State, bool Force, bool& Reload);
  virtual void GetWindowOptions(bool& OptionDebug);
  virtual void SetWindowOptions(bool OptionDebug, bool& Reload);
  virtual void ShowAboutBox(KyCommKG_AboutShow& About);

 protected slots:
  virtual void languageChange();

 private slots:
  virtual void msgBoxClosed(QAbstractButton* button);
  virtual void init();
  virtual void OnToolBarChanged(QAction* action);
  virtual void OnToolbarToggled(bool Visible);
  virtual void OnExit();
  virtual void OnHide();
  virtual void OnAbout();
  virtual void OnChat();
  virtual void OnRestart();
  virtual void OnStart();
  virtual void OnStop();
  virtual void OnBreak();
  virtual void OnConfig();
  virtual void OnConfigCertificate();
  virtual void OnDebug();
  virtual void OnModem();
  virtual void OnHistoryClear();
  virtual void OnHistorySave();

 protected:
  void closeEvent(QCloseEvent* E) override;

 private:
  void ApplyOptions(KyCommWindowOptions& options, bool& Reload);
  void LightOff();
  // The about box closed; Alt+Z in it turns the debug option over.
  void OnAboutClosed(bool debugToggle);
  // The history written to the file the user picked.
  void SaveHistory(const QString& name);

  bool m_bTabPresent[5] = {true, true, true, true, true};
  bool m_bToolbarToggling = false;
  bool m_bAboutBoxOpen = false;
  bool m_bLedConnected = false;
  QStringList m_HistoryTimes;
  QStringList m_HistoryEvents;
  QStringList m_ModemLines;
  QPointer<QFileDialog> m_HistoryDialog;
  QPointer<QDialog> m_AboutBox;
};

class ZelvoHostAbout : public QDialog, public Ui::ZelvoHostAbout {
  Q_OBJECT

 public:
  ZelvoHostAbout(QWidget* parent, Qt::WindowFlags flags);

  virtual bool GetDebugToggle() { return m_bDebugToggle; }
  virtual void SetInfo(QString Version, QString Year);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 protected slots:
  virtual void languageChange();

 private slots:
  virtual void init();
  virtual void destroy() {}
  virtual void PushButtonAboutOK_clicked();

 private:
  QString m_AboutTemplate;
  bool m_bDebugToggle = false;
};

class ZelvoHostModem : public QDialog, public Ui::ZelvoHostModem {
  Q_OBJECT

 public:
  ZelvoHostModem(QWidget* parent, Qt::WindowFlags flags);
  ~ZelvoHostModem() override;

 signals:
  void Accept();

 public slots:
  virtual void SetModemData(QStringList& List);

 protected slots:
  virtual void languageChange();

 private slots:
  virtual void init();
  virtual void destroy();
  virtual void OnKeyUp(int Key, int State);
  virtual void OnAccept();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  ZelvoHostKeyboard m_Keyboard;
};
