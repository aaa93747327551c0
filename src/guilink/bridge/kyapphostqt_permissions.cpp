// The desktop permissions the engine needs (input injection, screen capture,
// file access): checked when the host has opened and, once asked for, at
// every sign-on of the agent; what is missing goes to the agent's
// permissions dialog, from a thread of its own that waits until the agent
// signs off.
#include <sys/wait.h>

#include "base/qlog/qlog.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "host/privacy_permissions.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

std::atomic<bool> g_should_check_permissions_at_signon{false};

void KyAppHostQt::CheckSystemPermissions() {
  unsigned char mask = 0;
  const struct {
    bool (*check)();
    const char* granted;
    const char* missing;
    unsigned char bit;
  } checks[] = {
      {HasAccessibilityPermission, "Has accessibility permission",
       "Does not have accessibility permission", kKyCommPermAccessibility},
      {HasScreenRecordingPermission, "Has screen recording permission",
       "Does not have screen recording permission", kKyCommPermScreenRecording},
      {HasFullDiskAccessPermission, "Has full disk access permission",
       "Does not have full disk access permission", kKyCommPermFullDiskAccess},
  };
  for (const auto& c : checks) {
    if (c.check()) {
      QLOG_INFO(qlog::default_logger()) << c.granted;
    } else {
      QLOG_INFO(qlog::default_logger()) << c.missing;
      mask |= c.bit;
    }
  }
  if (mask == 0) {
    g_should_check_permissions_at_signon = true;
    return;
  }
  if (!m_bCreated.load()) return;
  // The request counts as under way from here, so that the bridge's
  // shutdown waits for the thread also while it is still starting the agent.
  GuiStateLock();
  if (m_bPermissionsActive) {
    GuiStateUnlock();
    return;
  }
  m_bPermissionsActive = true;
  m_nPermissionsMask = mask;
  GuiStateUnlock();
  if (K3HlpBeginThread(&KyAppHostQt::GuiThreadPermissions, 0, this) == 0xFFFFFFFFu) {
    GuiStateLock();
    m_bPermissionsActive = false;
    GuiStateUnlock();
  }
}

bool KyAppHostQt::GuiPermissionsActive() {
  if (!m_bCreated.load()) return false;
  GuiStateLock();
  const bool active = m_bPermissionsActive;
  GuiStateUnlock();
  return active;
}

void KyAppHostQt::GuiThreadPermissions(void* self) {
  static_cast<KyAppHostQt*>(self)->GuiPermissionsExecThread();
}

void KyAppHostQt::GuiPermissionsExecThread() {
  const OwnExchange own(m_bPermissionsActive);
  g_GUIPid = 0;
  const bool running = GuiForceRunning(true);
  GuiStateLock();
  if (!running || !m_bSignedOn) {
    m_bPermissionsActive = false;
    GuiStateUnlock();
    return;
  }
  m_bPermissionsWaiting = true;
  GuiStateUnlock();
  // Asked once now, again at the next sign-on (also when this send fails).
  g_should_check_permissions_at_signon = true;
  KyCommKG_MacPermissionsRequest request(m_nPermissionsMask);
  if (!GuiCommSend(request, false)) {
    GuiStateLock();
    m_bPermissionsActive = false;
    GuiStateUnlock();
    return;
  }
  GuiStateLock();
  // The agent's answers open settings panes; only its sign-off (or the end
  // of all exchanges) ends the wait.
  WaitAnswer(m_bPermissionsWaiting);
  m_bPermissionsActive = false;
  GuiStateUnlock();
  // Nothing of the bridge is touched from here on: it may be gone.
  const int started = g_GUIPid.load();
  if (started > 0) {
    int status = 0;
    waitpid(started, &status, 0);
  }
}
