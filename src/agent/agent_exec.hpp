// ZelvoHostExec: the agent's controller on the GUI thread. It keeps the
// engine's snapshot, owns the main window and the dialogs, carries out the
// engine's messages and turns each answer of the local user into one
// message. Once its exit request is set, its 100 ms timer signs off and
// emits Done(). An exit because nothing is open any more holds only until
// then: a message that opens a window before the sign-off keeps the agent.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstddef>
#include <cstdint>

#include "agent/agent_stream.hpp"
#include "agent/agent_window.hpp"

class ZelvoHostConfirm;
class ZelvoHostChat;
class ZelvoHostMessage;
class ZelvoHostPassword;
class ZelvoHostClose;
class ZelvoHostConflict;
class AccessRightsNotification;
class ZelvoHostPermissions;

class ZelvoHostExec : public QObject, private agent::Actions {
  Q_OBJECT

 public:
  ZelvoHostExec();
  ~ZelvoHostExec() override;

  // Shown start: the main window at once. Quiet start: the sign-on only.
  void StartAgent(bool ShowWindow);

  // The agent is to end: it was told to, or nothing is open any more.
  bool exitRequested() const { return m_bExitRequested || (m_bIdleExit && Idle()); }
  bool signedOn() const { return m_bSignedOn; }
  ZelvoHostWindow* mainWindow() const { return m_pMainWindow; }
  ZelvoHostConfirm* confirmDialog() const { return m_pConfirm; }
  ZelvoHostChat* chatDialog() const { return m_pChat; }
  ZelvoHostMessage* messageDialog() const { return m_pMessage; }
  ZelvoHostPassword* passwordDialog() const { return m_pPassword; }
  ZelvoHostClose* closeDialog() const { return m_pClose; }
  ZelvoHostModem* modemDialog() const { return m_pModem; }
  ZelvoHostConflict* conflictDialog() const { return m_pConflict; }
  AccessRightsNotification* accessRightsWarning() const { return m_pAccessRightsWarning; }
  ZelvoHostPermissions* permissionsDialog() const { return m_pPermissions; }

  // How the process ends when the permissions dialog closes with no main
  // window shown: at once with status 0 (tests put their own in).
  static void SetProcessEndForTesting(void (*end)(int status));

 signals:
  void Done();
  void WindowClosed();
  // One encoded message; the bytes are valid only during the emission.
  void Send(void* Data, size_t Size);
  void PortalConnected(bool sslVerified, bool isNewCM, bool showMessage, QString message);
  void PortalDisconnected(bool sslVerified, bool showMessage, QString message);
  void PortalEnabled();
  void PortalDisabled();

 public slots:
  void OnTimer();
  void OnPermissionsClosed();
  void OnMainReload();
  void OnMainHide();
  void OnMainExit();
  void OnMainModemShow();
  void OnMainModemHide();
  void OnMainModemData(QStringList& lines);
  void OnConfirmAccept();
  void OnConfirmDeny();
  void OnChatEscape();
  void OnChatEnter();
  void OnChatBackspace();
  void OnChatChars(QString text);
  void OnMessageAccept();
  void OnPasswordSubmit(QString text);
  void OnPasswordCancel();
  void OnCloseAccept();
  void OnCloseCancel();
  void OnConflictAccept();
  void OnConflictCancel();
  void OnAccessRightsWarningDismissed(bool dontShowAgain);
  void OnConfigurePermissions(uint8_t needed_permissions);
  void Receive(void* Data, size_t Size);
  void Break();
  void reinit();
  void disconnect();

 private:
  // Messages are carried out until the sign-off unless the agent was told
  // to end; an idle agent still opens what the engine asks for.
  bool ExitRequested() const override { return m_bExitRequested || m_bSignOffSent; }
  KyCommWindowState& RetainedState() override { return m_WindowState; }
  void Act(int id, const KyCommValue& message) override;

  void SendMessage(const KyCommValue& message);
  void SendBare(int id);
  void ShowConfirm(bool open);
  void ShowChat(bool open);
  void ShowMessage(bool open);
  void ShowPassword(bool open);
  void ShowClose(bool open);
  void ShowConflict(bool open);
  void ShowPermissions(uint8_t mask, bool open);
  void ShowAccessRightsWarning(bool open);
  void ReopenWindows(bool showMain);
  void ConnectMainWindow();
  bool Idle() const;
  void CheckIdle();
  // A window the engine asked for is open: an idle exit is off.
  void Opened() { m_bIdleExit = false; }
  void ShowState();

  // Told to end (link given up, a malformed message): final.
  bool m_bExitRequested = false;
  // Nothing was open any more: the agent ends at the next tick unless a
  // window opens first.
  bool m_bIdleExit = false;
  bool m_bSignOffSent = false;
  bool m_bSignedOn = false;
  bool m_bRebuildPending = false;
  QTimer m_Timer;
  KyCommWindowState m_WindowState;
  ZelvoHostWindow* m_pMainWindow = nullptr;
  ZelvoHostConfirm* m_pConfirm = nullptr;
  QString m_ConfirmUser;
  ZelvoHostChat* m_pChat = nullptr;
  ZelvoHostMessage* m_pMessage = nullptr;
  QString m_MessageText;
  // The message box shows the answer to a wrong password.
  bool m_bMessageIsPasswordAnswer = false;
  ZelvoHostPassword* m_pPassword = nullptr;
  ZelvoHostClose* m_pClose = nullptr;
  ZelvoHostModem* m_pModem = nullptr;
  ZelvoHostConflict* m_pConflict = nullptr;
  AccessRightsNotification* m_pAccessRightsWarning = nullptr;
  ZelvoHostPermissions* m_pPermissions = nullptr;
  uint8_t m_nPermissionsMask = 0;
  QStringList m_ModemLines;
};

// Conversions between KyComm texts and Qt's (UTF-8; a character 0 ends the
// text).
KyCommString ToKyComm(const QString& text);
QString FromKyComm(const KyCommString& text);
