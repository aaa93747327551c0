// The engine's side of the conversation with the agent: every message the
// agent sends becomes a host action here, and every message to the agent
// leaves through GuiCommSend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "kcc/messages.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "platform/paths.hpp"
#include "host/privacy_permissions.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

constexpr const char* kAboutVersion = "13.09 (2026166)";
constexpr const char* kAboutYear = "2026";
constexpr const char* kPortalCertificateTag = "Zelvo Portal Certificate";

void PostRefresh(KyApp* app) {
  app->PostEvent(new KyEvent(app, kKyEventPortalStatusRefresh, 0, 0, 0u, nullptr));
}

}  // namespace

std::string KyAppHostQt::DebugTracePath() {
  return platform::SystemPath(platform::kHostTrace);
}

std::string KyAppHostQt::WarningMarkerPath() {
  return platform::SystemPath(platform::kWarningMarker);
}

// ---------------------------------------------------------------------------
// Receiving

void KyAppHostQt::GuiCommDispatch(const void* data, size_t length) {
  if (data == nullptr) return;
  KyCommInput input(data, length);
  KyCommHeader header;
  while (KyCommValue::Peek(input, header)) {
    const int id = header.id;
    if (KyCommMessageDirection(id) != KyCommDirection::AgentToEngine) {
      KyCommValue::Skip(input);
      if (input.Error()) break;
      continue;
    }
    std::unique_ptr<KyCommValue> value = KyCommNewValue(id);
    if (!value) {
      KyCommValue::Skip(input);
      if (input.Error()) break;
      continue;
    }
    value->Load(input);
    switch (id) {
      case kKyCommMsgSignOn:
        GuiStateSignOn(true);
        if (g_should_check_permissions_at_signon) CheckSystemPermissions();
        PostRefresh(this);
        break;
      case kKyCommMsgStartHost:
        GuiHostStart();
        StartPortalConnection();
        PostRefresh(this);
        break;
      case kKyCommMsgRestartHost: GuiHostRestart(); break;
      case kKyCommMsgConfirmAccessAccepted: GuiHostConfirmAccessReply(true, false); break;
      case kKyCommMsgConfirmAccessDenied: GuiHostConfirmAccessReply(false, false); break;
      case kKyCommMsgChatStart: GuiHostChatStart(); break;
      case kKyCommMsgChatClosed: GuiHostChatStop(); break;
      case kKyCommMsgChatCharsToEngine:
        GuiHostChatChars(static_cast<KyCommGK_ChatChars&>(*value).Text().str());
        break;
      case kKyCommMsgChatBackspaceToEngine: GuiHostChatBackspace(); break;
      case kKyCommMsgChatEnterToEngine: GuiHostChatEnter(); break;
      case kKyCommMsgBreakAllSessions: GuiHostHangup(); break;
      case kKyCommMsgOpenEditor: GuiHostOptions(nullptr); break;
      case kKyCommMsgSignOff: GuiStateSignOn(false); break;
      case kKyCommMsgStopHost:
        if (GuiSignedOn()) {
          m_bStoppedFromAgent = true;
          GuiHostStop();
          StopPortalConnection();
        }
        break;
      case kKyCommMsgClearHistory: GuiHistoryClear(); break;
      case kKyCommMsgAboutRequest: GuiAboutShow(); break;
      case kKyCommMsgMessageBoxAcknowledged: GuiMessageHide(); break;
      case kKyCommMsgPasswordCancelled: GuiPasswordCancel(); break;
      case kKyCommMsgPasswordSubmit:
        GuiPasswordSubmit(static_cast<KyCommGK_PasswordSubmit&>(*value).Text());
        break;
      case kKyCommMsgExitHost: GuiHostExit(); break;
      case kKyCommMsgOpenEditorCertificate: GuiHostOptions(kPortalCertificateTag); break;
      case kKyCommMsgCloseConfirmed: GuiCloseAccept(); break;
      case kKyCommMsgCloseDeclined: GuiCloseCancel(); break;
      case kKyCommMsgDebugTraceSave: GuiDebugSave(); break;
      case kKyCommMsgUuidKeepNew:
        if (GuiSignedOn()) {
          if (auto portal = GetHostPortalConnection()) portal->keep_new_uuid();
        }
        break;
      case kKyCommMsgUuidRestoreOld:
        if (GuiSignedOn()) {
          if (auto portal = GetHostPortalConnection()) {
            portal->restore_old_uuid();
            StopPortalConnection();
            StartPortalConnection();
          }
        }
        break;
      case kKyCommMsgMacPermissionsResponse: {
        const unsigned char pane = static_cast<KyCommGK_MacPermissionsResponse&>(*value).Pane();
        if (!GuiSignedOn()) break;
        if (pane == kKyCommPermAccessibility) OpenAccessibilityPreferences();
        if (pane == kKyCommPermScreenRecording) OpenScreenRecordingPreferences();
        if (pane == kKyCommPermFullDiskAccess) OpenFullDiskAccessPreferences();
        break;
      }
      case kKyCommMsgAccessWarningDismissed: {
        // The marker is a plain empty file; a link planted in its place is
        // not followed.
        platform::MakeFolders(platform::SystemPath(platform::kStateFolder), 0755);
        int fd = open(WarningMarkerPath().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
          close(fd);
          QLOG_DEBUG(qlog::default_logger())
              << "Do not show Portal Access Rights warning again - option successfully saved";
        } else {
          QLOG_ERROR(qlog::default_logger())
              << "Do not show Portal Access Rights warning again - failed to save option";
        }
        break;
      }
      default: break;
    }
    if (input.Error()) break;
  }
}

// ---------------------------------------------------------------------------
// Sending

bool KyAppHostQt::GuiCommSend(KyCommValue& value, bool changesOnly) {
  if (!m_bCreated.load()) return false;
  unsigned char buffer[kFrameMax];
  KyCommOutput output(buffer, sizeof buffer);
  if (changesOnly) {
    value.StoreChanges(output);
  } else {
    // Fold pending list changes into the marks first, so that the whole
    // send clears them all and the next change-only send starts afresh.
    value.CommChanged();
    value.Store(output);
  }
  // A value that does not fit a frame is not sent: an empty frame would
  // count as delivered while the agent never sees the value.
  const size_t used = output.Used();
  if (used == 0) {
    QLOG_WARNING(qlog::default_logger())
        << "GUI link: value " << value.CommClassID() << " does not fit a frame; not sent";
    return false;
  }
  GuiCommLock();
  for (int i = 0; i < 10 && !m_bLinkOpen; ++i) {
    GuiCommUnlock();
    K3HlpSleep(100);
    GuiCommLock();
  }
  const bool open = m_bLinkOpen;
  GuiCommUnlock();
  if (!open) return false;
  if (SendFrame(buffer, used)) return true;
  GuiCommLock();
  if (m_bLinkOpen) {
    m_Transport->Close();
    m_bLinkOpen = false;
    GuiCommUnlock();
    GuiStateSignOn(false);
    return false;
  }
  GuiCommUnlock();
  return false;
}

bool KyAppHostQt::SendFrame(const void* data, size_t length) {
  return m_Transport->Send(data, length);
}

bool KyAppHostQt::SendNothing(int id) {
  std::unique_ptr<KyCommValue> value = KyCommNewValue(id);
  return value && GuiCommSend(*value, false);
}

void KyAppHostQt::GuiStateSignOn(bool signOn) {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn) {
    m_bSignedOn = false;
    // A host action or an exchange whose send found the link gone signs off
    // here itself: it waits for the others only.
    while (OtherExchange(m_bConfirmActive) || OtherExchange(m_bChatActive) ||
           OtherExchange(m_bPasswordActive) || OtherExchange(m_bCloseActive) ||
           m_nHostActionThreads > OwnHostActionThreads()) {
      GuiStateUnlock();
      K3HlpSleep(250);
      GuiStateLock();
    }
  }
  if (!signOn || m_bSignedOn) {
    GuiStateUnlock();
    return;
  }
  m_bSignedOn = true;
  GuiStateUnlock();
  GuiStateWindowLock();
  GuiStateWindowUpdate();
  m_bSnapshotSent = GuiCommSend(m_Snapshot, false);
  GuiStateWindowUnlock();
}

// ---------------------------------------------------------------------------
// Host actions

void KyAppHostQt::GuiHostStart() {
  if (!GuiSignedOn()) return;
  // Start acts only on a host that was stopped from the agent and is closed;
  // a running host stays as it is.
  const int status = GetStatus();
  const bool open = status > kIdle && status < kPreClosing;
  if (!m_bStoppedFromAgent.load() || open) return;
  GuiStateTerminateExecs();
  CloseI();
  m_bStoppedFromAgent = false;
  Open(true);
}

void KyAppHostQt::GuiHostStop() {
  // Confirmations of access by e-mail still open at the portal go first.
  CancelConfAccessViaEmailServerSessions();
  if (!GuiSignedOn()) return;
  GuiStateTerminateExecs();
  StartHostAction(kActionStop);
}

void KyAppHostQt::GuiHostRestart() {
  CancelConfAccessViaEmailServerSessions();
  if (!GuiSignedOn()) return;
  GuiStateTerminateExecs();
  StartHostAction(kActionRestart);
}

void KyAppHostQt::GuiHostExit() {
  if (!GuiSignedOn()) return;
  GuiStateTerminateExecs();
  StartHostAction(kActionExit);
}

void KyAppHostQt::GuiHostHangup() {
  if (!GuiSignedOn()) return;
  GuiStateTerminateExecs();
  CloseAllSessions();
}

void KyAppHostQt::GuiHostOptions(const char* tag) {
  if (!GuiSignedOn()) return;
  GuiStateTerminateExecs();
  StartConfigurationEditor(tag);
}

void KyAppHostQt::GuiHostConfirmAccessReply(bool accepted, bool closeDialog) {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bConfirmActive) {
    m_bConfirmWaiting = false;
    m_bConfirmGranted = accepted;
    // Only until this prompt ends: the asker may open the next one at once.
    const unsigned round = m_confirmRound;
    while (m_bConfirmActive && m_confirmRound == round) {
      GuiStateUnlock();
      K3HlpSleep(250);
      GuiStateLock();
    }
  }
  GuiStateUnlock();
  if (closeDialog) SendNothing(kKyCommMsgConfirmAccessClose);
}

void KyAppHostQt::GuiHistoryClear() {
  KyCommWindowState* state = nullptr;
  GuiWindowGet(state);
  if (state == nullptr) return;
  state->History().RemoveAll();
  state->History().SetChanged(true);
  GuiWindowFree(state);
}

void KyAppHostQt::GuiAboutShow() {
  if (!GuiSignedOn()) return;
  KyCommKG_AboutShow about{KyCommString(kAboutVersion), KyCommString(kAboutYear)};
  GuiCommSend(about, false);
}

void KyAppHostQt::GuiPasswordSubmit(const KyCommString& text) {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bPasswordActive) {
    m_bPasswordSubmitted = true;
    m_PasswordText = text;
    m_bPasswordWaiting = false;
  }
  GuiStateUnlock();
}

void KyAppHostQt::GuiPasswordCancel() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bPasswordActive) {
    m_bPasswordSubmitted = false;
    m_PasswordText = KyCommString();
    m_bPasswordWaiting = false;
  }
  GuiStateUnlock();
}

void KyAppHostQt::GuiCloseAccept() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bCloseActive) {
    m_bCloseAnswer = true;
    m_bCloseWaiting = false;
  }
  GuiStateUnlock();
}

void KyAppHostQt::GuiCloseCancel() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bCloseActive) {
    m_bCloseAnswer = false;
    m_bCloseWaiting = false;
  }
  GuiStateUnlock();
}

// The trace goes into the log folder, readable by root only; a link planted
// at its name is not followed.
void KyAppHostQt::GuiDebugSave() {
  if (!GuiSignedOn()) return;
  const std::string path = DebugTracePath();
  platform::MakeFolders(platform::SystemPath(platform::kLogFolder), 0750);
  bool saved = false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, 0600) == 0) {
      // The trace writer reopens the very file through its descriptor.
      const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
      saved = K3HlpDumpLog(byDescriptor.c_str()) != 0;
    }
    close(fd);
  }
  if (saved) {
    KyCommKG_DebugTraceSaveDone done{KyCommString(path)};
    GuiCommSend(done, false);
  } else {
    SendNothing(kKyCommMsgDebugTraceSaveFailed);
  }
}

// ---------------------------------------------------------------------------
// Portal connection

void KyAppHostQt::StopPortalConnection() {
  CancelPortalRetry();
  if (auto portal = GetHostPortalConnection()) portal->stop();
}

void KyAppHostQt::RestartPortalConnection() {
  StopPortalConnection();
  StartPortalConnection();
}
