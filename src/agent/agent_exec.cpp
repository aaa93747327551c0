#include "agent/agent_exec.hpp"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

#include "agent/agent_dialogs.hpp"
#include "agent/agent_portal_dialogs.hpp"

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("ZelvoHostExec", text);
}

// Ends a window of the controller. It may be the sender of the signal being
// handled (a dialog answering from its own key event), so it goes away once
// control is back in the event loop; it is hidden and forgotten at once.
template <class W>
bool Dispose(W*& window) {
  if (window == nullptr) return false;
  window->hide();
  window->deleteLater();
  window = nullptr;
  return true;
}

void EndProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void (*g_EndProcess)(int) = EndProcess;

// A dialog that must be seen comes to the front itself.
void ToFront(QWidget* dialog) {
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

constexpr Qt::WindowFlags kDialogFlags = Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint;

}  // namespace

KyCommString ToKyComm(const QString& text) {
  return KyCommString(text.toUtf8().constData());
}

QString FromKyComm(const KyCommString& text) {
  return QString::fromUtf8(text.str());
}

ZelvoHostExec::ZelvoHostExec() {
  connect(&m_Timer, &QTimer::timeout, this, &ZelvoHostExec::OnTimer);
  m_Timer.start(100);
}

ZelvoHostExec::~ZelvoHostExec() {
  m_Timer.stop();
  delete m_pConfirm;
  delete m_pChat;
  delete m_pMessage;
  delete m_pPassword;
  delete m_pClose;
  delete m_pModem;
  delete m_pConflict;
  delete m_pAccessRightsWarning;
  delete m_pPermissions;
  delete m_pMainWindow;
}

void ZelvoHostExec::SendMessage(const KyCommValue& message) {
  uint8_t buffer[agent::kMaxMessage];
  const size_t size = agent::Encode(message, buffer);
  if (size > 0) emit Send(buffer, size);
}

void ZelvoHostExec::SendBare(int id) {
  const std::unique_ptr<KyCommValue> message = KyCommNewValue(id);
  if (message) SendMessage(*message);
}

void ZelvoHostExec::StartAgent(bool ShowWindow) {
  if (ShowWindow) {
    ReopenWindows(true);
    return;
  }
  SendBare(kKyCommMsgSignOn);
  // The engine answers the sign-on with a full snapshot, which a main window
  // opened later must show.
  m_bSignedOn = true;
}

void ZelvoHostExec::Receive(void* Data, size_t Size) {
  if (!agent::Walk(Data, Size, *this)) m_bExitRequested = true;
  std::fflush(stdout);
}

void ZelvoHostExec::ShowState() {
  if (m_pMainWindow == nullptr || !m_bSignedOn) return;
  m_pMainWindow->connectLed();
  m_pMainWindow->SetWindowState(m_WindowState, false, m_bRebuildPending);
  if (m_bRebuildPending) ReopenWindows(true);
}

void ZelvoHostExec::Act(int id, const KyCommValue& message) {
  switch (id) {
    case kKyCommMsgWindowState:
      ShowState();
      break;
    case kKyCommMsgConfirmAccessPrompt:
      m_ConfirmUser = FromKyComm(static_cast<const KyCommKG_ConfirmAccessPrompt&>(message).Text());
      ShowConfirm(true);
      break;
    case kKyCommMsgConfirmAccessClose:
      Dispose(m_pConfirm);
      CheckIdle();
      break;
    case kKyCommMsgChatOpen:
      ShowChat(true);
      break;
    case kKyCommMsgChatClose:
      Dispose(m_pChat);
      CheckIdle();
      break;
    case kKyCommMsgChatCharsToAgent:
      if (m_pChat != nullptr) {
        ZelvoHostChat* chat = m_pChat;
        agent::SplitChat(
            static_cast<const KyCommKG_ChatChars&>(message).Text().str(),
            [chat](const std::string& run) { chat->OnReceiveChars(QString::fromUtf8(run.c_str())); },
            [chat] { chat->OnReceiveEnter(); }, [chat] { chat->OnReceiveBackspace(); });
      }
      break;
    case kKyCommMsgChatBackspaceToAgent:
      if (m_pChat != nullptr) m_pChat->OnReceiveBackspace();
      break;
    case kKyCommMsgChatEnterToAgent:
      if (m_pChat != nullptr) m_pChat->OnReceiveEnter();
      break;
    case kKyCommMsgMessageBoxOpen:
      m_MessageText = FromKyComm(static_cast<const KyCommKG_MessageBoxOpen&>(message).Text());
      m_bMessageIsPasswordAnswer = false;
      ShowMessage(true);
      break;
    case kKyCommMsgMessageBoxClose:
      Dispose(m_pMessage);
      CheckIdle();
      break;
    case kKyCommMsgPasswordOpen:
      // A new try: the answer to an earlier one no longer stands.
      if (m_bMessageIsPasswordAnswer) Dispose(m_pMessage);
      ShowPassword(true);
      break;
    case kKyCommMsgMainWindowClose:
    case kKyCommMsgMainWindowHide:
      ReopenWindows(false);
      CheckIdle();
      break;
    case kKyCommMsgPasswordRight:
      Dispose(m_pPassword);
      if (m_bMessageIsPasswordAnswer) Dispose(m_pMessage);
      CheckIdle();
      break;
    case kKyCommMsgPasswordWrong:
      Dispose(m_pPassword);
      m_MessageText = Tr("Incorrect password");
      m_bMessageIsPasswordAnswer = true;
      ShowMessage(true);
      break;
    case kKyCommMsgMainWindowShow:
      if (m_pMainWindow == nullptr) ReopenWindows(true);
      break;
    case kKyCommMsgCloseConfirmOpen:
      ShowClose(true);
      break;
    case kKyCommMsgCloseConfirmClose:
      Dispose(m_pClose);
      CheckIdle();
      break;
    case kKyCommMsgDebugTraceSaveFailed:
      m_MessageText = Tr("Could not save the debug trace");
      m_bMessageIsPasswordAnswer = false;
      ShowMessage(true);
      break;
    case kKyCommMsgDebugTraceSaveDone:
      m_MessageText = Tr("Debug trace saved to file %1")
                          .arg(FromKyComm(
                              static_cast<const KyCommKG_DebugTraceSaveDone&>(message).Text()));
      m_bMessageIsPasswordAnswer = false;
      ShowMessage(true);
      break;
    case kKyCommMsgCloudNotification: {
      const auto& cloud = static_cast<const KyCommKG_CloudNotification&>(message);
      const QString text = FromKyComm(cloud.Message());
      if (cloud.connected()) {
        if (cloud.isNewCM() && cloud.showAuthWarning())
          ShowAccessRightsWarning(true);
        else
          CheckIdle();
        emit PortalConnected(cloud.sslVerified(), cloud.isNewCM(), cloud.showMessage(), text);
      } else {
        emit PortalDisconnected(cloud.sslVerified(), cloud.showMessage(), text);
      }
      break;
    }
    case kKyCommMsgPortalEnabled:
      emit PortalEnabled();
      break;
    case kKyCommMsgPortalDisabled:
      emit PortalDisabled();
      break;
    case kKyCommMsgUuidConflict:
      ShowConflict(true);
      break;
    case kKyCommMsgMacPermissionsRequest:
      ShowPermissions(static_cast<const KyCommKG_MacPermissionsRequest&>(message).Mask(), true);
      break;
    case kKyCommMsgAboutShow:
      if (m_pMainWindow != nullptr) {
        KyCommKG_AboutShow about;
        about.CommAssign(message);
        m_pMainWindow->ShowAboutBox(about);
      }
      break;
    default:
      break;
  }
}

void ZelvoHostExec::ShowConfirm(bool open) {
  Dispose(m_pConfirm);
  if (!open) return;
  Opened();
  m_pConfirm = new ZelvoHostConfirm(m_pMainWindow, Qt::CustomizeWindowHint | kDialogFlags);
  connect(m_pConfirm, &ZelvoHostConfirm::SendAccept, this, &ZelvoHostExec::OnConfirmAccept);
  connect(m_pConfirm, &ZelvoHostConfirm::SendDeny, this, &ZelvoHostExec::OnConfirmDeny);
  m_pConfirm->SetUser(m_ConfirmUser);
  m_pConfirm->show();
  // The question must be seen: the dialog comes to the front itself.
  m_pConfirm->raise();
  m_pConfirm->activateWindow();
}

void ZelvoHostExec::ShowChat(bool open) {
  Dispose(m_pChat);
  if (!open) return;
  Opened();
  m_pChat = new ZelvoHostChat(m_pMainWindow, kDialogFlags);
  connect(m_pChat, &ZelvoHostChat::SendEscape, this, &ZelvoHostExec::OnChatEscape);
  connect(m_pChat, &ZelvoHostChat::SendEnter, this, &ZelvoHostExec::OnChatEnter);
  connect(m_pChat, &ZelvoHostChat::SendBackspace, this, &ZelvoHostExec::OnChatBackspace);
  connect(m_pChat, &ZelvoHostChat::SendChars, this, &ZelvoHostExec::OnChatChars);
  m_pChat->show();
}

void ZelvoHostExec::ShowMessage(bool open) {
  Dispose(m_pMessage);
  if (!open) return;
  Opened();
  m_pMessage = new ZelvoHostMessage(m_pMainWindow, kDialogFlags);
  connect(m_pMessage, &ZelvoHostMessage::Accept, this, &ZelvoHostExec::OnMessageAccept);
  m_pMessage->SetMessage(m_MessageText);
  m_pMessage->show();
}

void ZelvoHostExec::ShowPassword(bool open) {
  Dispose(m_pPassword);
  if (!open) return;
  Opened();
  m_pPassword = new ZelvoHostPassword(m_pMainWindow, kDialogFlags);
  connect(m_pPassword, &ZelvoHostPassword::Submit, this, &ZelvoHostExec::OnPasswordSubmit);
  connect(m_pPassword, &ZelvoHostPassword::Cancel, this, &ZelvoHostExec::OnPasswordCancel);
  m_pPassword->show();
}

void ZelvoHostExec::ShowClose(bool open) {
  Dispose(m_pClose);
  if (!open) return;
  Opened();
  m_pClose = new ZelvoHostClose(m_pMainWindow, kDialogFlags);
  connect(m_pClose, &ZelvoHostClose::Accept, this, &ZelvoHostExec::OnCloseAccept);
  connect(m_pClose, &ZelvoHostClose::Cancel, this, &ZelvoHostExec::OnCloseCancel);
  m_pClose->show();
}

void ZelvoHostExec::ShowConflict(bool open) {
  Dispose(m_pConflict);
  if (!open) return;
  Opened();
  m_pConflict = new ZelvoHostConflict(m_pMainWindow, kDialogFlags);
  connect(m_pConflict, &ZelvoHostConflict::Accept, this, &ZelvoHostExec::OnConflictAccept);
  connect(m_pConflict, &ZelvoHostConflict::Cancel, this, &ZelvoHostExec::OnConflictCancel);
  m_pConflict->show();
}

void ZelvoHostExec::ShowPermissions(uint8_t mask, bool open) {
  Dispose(m_pPermissions);
  if (!open) return;
  Opened();
  m_nPermissionsMask = mask;
  m_pPermissions = new ZelvoHostPermissions(
      m_pMainWindow, Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  m_pPermissions->SetNeededPermissions(mask);
  connect(m_pPermissions, &ZelvoHostPermissions::SendConfigurePermissions, this,
          &ZelvoHostExec::OnConfigurePermissions);
  // Closing it ends the agent only when no main window is shown right now.
  connect(m_pPermissions, &ZelvoHostPermissions::Close, this, [this] {
    if (m_pMainWindow == nullptr || !m_pMainWindow->isVisible()) OnPermissionsClosed();
  });
  if ((mask & kKyCommPermAccessibility) == 0) m_pPermissions->HideAccessibility();
  if ((mask & kKyCommPermScreenRecording) == 0) m_pPermissions->HideScreenRecording();
  if ((mask & kKyCommPermFullDiskAccess) == 0) m_pPermissions->HideFullDiskAccess();
  m_pPermissions->show();
}

void ZelvoHostExec::ShowAccessRightsWarning(bool open) {
  Dispose(m_pAccessRightsWarning);
  if (!open) return;
  Opened();
  m_pAccessRightsWarning = new AccessRightsNotification(
      m_pMainWindow, Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::MSWindowsFixedSizeDialogHint);
  connect(m_pAccessRightsWarning, &AccessRightsNotification::SendOk, this,
          &ZelvoHostExec::OnAccessRightsWarningDismissed);
  ToFront(m_pAccessRightsWarning);
}

void ZelvoHostExec::ReopenWindows(bool showMain) {
  const bool confirm = Dispose(m_pConfirm);
  const bool chat = Dispose(m_pChat);
  const bool message = Dispose(m_pMessage);
  const bool password = Dispose(m_pPassword);
  const bool close = Dispose(m_pClose);
  const bool conflict = Dispose(m_pConflict);
  const bool permissions = Dispose(m_pPermissions);
  Dispose(m_pModem);
  // The access-rights warning stays open; it must not die with the window
  // it belongs to.
  if (m_pAccessRightsWarning != nullptr) m_pAccessRightsWarning->setParent(nullptr, m_pAccessRightsWarning->windowFlags());
  QPoint position;
  QSize size;
  const bool previous = m_pMainWindow != nullptr;
  bool debug = false;
  if (previous) {
    m_pMainWindow->GetWindowOptions(debug);
    m_pMainWindow->closing();
    position = m_pMainWindow->pos();
    size = m_pMainWindow->size();
    Dispose(m_pMainWindow);
  }
  if (showMain) {
    Opened();
    m_pMainWindow = new ZelvoHostWindow(nullptr, Qt::Window);
    ConnectMainWindow();
    bool reload = false;
    m_pMainWindow->SetWindowOptions(debug, reload);
    if (previous) {
      m_pMainWindow->move(position);
      m_pMainWindow->resize(size);
      m_pMainWindow->connectLed();
    }
    m_pMainWindow->SetWindowState(m_WindowState, true, reload);
    m_pMainWindow->show();
  }
  if (m_pAccessRightsWarning != nullptr) {
    m_pAccessRightsWarning->setParent(m_pMainWindow, m_pAccessRightsWarning->windowFlags());
    ToFront(m_pAccessRightsWarning);
  }
  if (permissions) ShowPermissions(m_nPermissionsMask, true);
  if (conflict) ShowConflict(true);
  if (close) ShowClose(true);
  if (password) ShowPassword(true);
  if (message) ShowMessage(true);
  if (chat) ShowChat(true);
  if (confirm) ShowConfirm(true);
  m_bRebuildPending = false;
}

void ZelvoHostExec::ConnectMainWindow() {
  ZelvoHostWindow* window = m_pMainWindow;
  const auto sends = [this, window](void (ZelvoHostWindow::*signal)(), int id) {
    connect(window, signal, this, [this, id] { SendBare(id); });
  };
  sends(&ZelvoHostWindow::Start, kKyCommMsgStartHost);
  sends(&ZelvoHostWindow::Stop, kKyCommMsgStopHost);
  sends(&ZelvoHostWindow::Restart, kKyCommMsgRestartHost);
  sends(&ZelvoHostWindow::Break, kKyCommMsgBreakAllSessions);
  sends(&ZelvoHostWindow::Chat, kKyCommMsgChatStart);
  sends(&ZelvoHostWindow::Config, kKyCommMsgOpenEditor);
  sends(&ZelvoHostWindow::ConfigCertificate, kKyCommMsgOpenEditorCertificate);
  sends(&ZelvoHostWindow::About, kKyCommMsgAboutRequest);
  sends(&ZelvoHostWindow::HistoryClear, kKyCommMsgClearHistory);
  sends(&ZelvoHostWindow::Debug, kKyCommMsgDebugTraceSave);
  connect(window, &ZelvoHostWindow::ModemShow, this, &ZelvoHostExec::OnMainModemShow);
  connect(window, &ZelvoHostWindow::ModemHide, this, &ZelvoHostExec::OnMainModemHide);
  connect(window, &ZelvoHostWindow::ModemData, this, &ZelvoHostExec::OnMainModemData);
  connect(window, &ZelvoHostWindow::Hide, this, &ZelvoHostExec::OnMainHide);
  connect(window, &ZelvoHostWindow::Exit, this, &ZelvoHostExec::OnMainExit);
  connect(window, &ZelvoHostWindow::Reload, this, &ZelvoHostExec::OnMainReload);
  connect(this, &ZelvoHostExec::PortalConnected, window, &ZelvoHostWindow::OnConnectedToPortal);
  connect(this, &ZelvoHostExec::PortalDisconnected, window,
          &ZelvoHostWindow::OnDisconnectedFromPortal);
  connect(this, &ZelvoHostExec::PortalEnabled, window, &ZelvoHostWindow::OnPortalEnabled);
  connect(this, &ZelvoHostExec::PortalDisabled, window, &ZelvoHostWindow::OnPortalDisabled);
}

void ZelvoHostExec::OnMainModemShow() {
  if (m_pModem != nullptr) return;
  m_pModem = new ZelvoHostModem(m_pMainWindow, kDialogFlags);
  connect(m_pModem, &ZelvoHostModem::Accept, this, &ZelvoHostExec::OnMainModemHide);
  m_pModem->SetModemData(m_ModemLines);
  m_pModem->show();
}

void ZelvoHostExec::OnMainModemHide() {
  Dispose(m_pModem);
}

void ZelvoHostExec::OnMainModemData(QStringList& lines) {
  m_ModemLines = lines;
  if (m_pModem != nullptr) m_pModem->SetModemData(m_ModemLines);
}

bool ZelvoHostExec::Idle() const {
  return m_pMainWindow == nullptr && m_pConfirm == nullptr && m_pChat == nullptr &&
         m_pMessage == nullptr && m_pPassword == nullptr && m_pClose == nullptr &&
         m_pConflict == nullptr && m_pAccessRightsWarning == nullptr && m_pPermissions == nullptr;
}

void ZelvoHostExec::CheckIdle() {
  if (Idle()) m_bIdleExit = true;
}

void ZelvoHostExec::OnTimer() {
  // Whatever the engine sent up to now was carried out: a window it opened
  // since the agent fell idle keeps the agent.
  if (m_bSignOffSent || !exitRequested()) return;
  m_bSignOffSent = true;
  SendBare(kKyCommMsgSignOff);
  emit Done();
}

void ZelvoHostExec::reinit() {
  SendBare(kKyCommMsgSignOn);
  m_bSignedOn = true;
}

void ZelvoHostExec::disconnect() {
  m_bSignedOn = false;
  m_WindowState.General().reset();
  if (m_pMainWindow == nullptr) return;
  m_pMainWindow->SetWindowState(m_WindowState, false, m_bRebuildPending);
  emit PortalDisconnected(true, false, QString());
  m_pMainWindow->disconnectLed();
  if (m_bRebuildPending) ReopenWindows(true);
}

void ZelvoHostExec::Break() {
  m_bExitRequested = true;
}

void ZelvoHostExec::OnMainReload() {
  ReopenWindows(true);
}

void ZelvoHostExec::OnMainHide() {
  ReopenWindows(false);
  CheckIdle();
}

// The user's Exit and the system's quit (SIGTERM, SIGHUP at logout or
// shutdown) end the agent for this session only: the start-at-login entry
// stays, so the desktop starts the agent again at the next login.
void ZelvoHostExec::OnMainExit() {
  ReopenWindows(false);
  CheckIdle();
  emit WindowClosed();
}

void ZelvoHostExec::OnConfirmAccept() {
  Dispose(m_pConfirm);
  SendBare(kKyCommMsgConfirmAccessAccepted);
  CheckIdle();
}

void ZelvoHostExec::OnConfirmDeny() {
  Dispose(m_pConfirm);
  SendBare(kKyCommMsgConfirmAccessDenied);
  CheckIdle();
}

void ZelvoHostExec::OnChatEscape() {
  Dispose(m_pChat);
  SendBare(kKyCommMsgChatClosed);
  CheckIdle();
}

void ZelvoHostExec::OnChatEnter() {
  SendBare(kKyCommMsgChatEnterToEngine);
}

void ZelvoHostExec::OnChatBackspace() {
  SendBare(kKyCommMsgChatBackspaceToEngine);
}

void ZelvoHostExec::OnChatChars(QString text) {
  SendMessage(KyCommGK_ChatChars(ToKyComm(text)));
}

void ZelvoHostExec::OnMessageAccept() {
  SendBare(kKyCommMsgMessageBoxAcknowledged);
}

void ZelvoHostExec::OnPasswordSubmit(QString text) {
  SendMessage(KyCommGK_PasswordSubmit(ToKyComm(text)));
}

void ZelvoHostExec::OnPasswordCancel() {
  Dispose(m_pPassword);
  SendBare(kKyCommMsgPasswordCancelled);
  CheckIdle();
}

void ZelvoHostExec::OnCloseAccept() {
  SendBare(kKyCommMsgCloseConfirmed);
}

void ZelvoHostExec::OnCloseCancel() {
  SendBare(kKyCommMsgCloseDeclined);
}

void ZelvoHostExec::OnConflictAccept() {
  Dispose(m_pConflict);
  SendBare(kKyCommMsgUuidKeepNew);
}

void ZelvoHostExec::OnConflictCancel() {
  Dispose(m_pConflict);
  SendBare(kKyCommMsgUuidRestoreOld);
}

void ZelvoHostExec::OnAccessRightsWarningDismissed(bool dontShowAgain) {
  Dispose(m_pAccessRightsWarning);
  if (dontShowAgain) SendBare(kKyCommMsgAccessWarningDismissed);
  CheckIdle();
}

void ZelvoHostExec::OnConfigurePermissions(uint8_t needed_permissions) {
  SendMessage(KyCommGK_MacPermissionsResponse(needed_permissions));
  CheckIdle();
}

void ZelvoHostExec::OnPermissionsClosed() {
  g_EndProcess(0);
}

void ZelvoHostExec::SetProcessEndForTesting(void (*end)(int status)) {
  g_EndProcess = end != nullptr ? end : EndProcess;
}
