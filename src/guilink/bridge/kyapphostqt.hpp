// KyAppHostQt: the host application with the bridge to the per-user GUI
// agent. It listens on the agent socket, runs the thread that receives the
// agent's messages, keeps the window-state snapshot that the agent shows,
// starts the agent when the local user must answer a question, puts the
// questions of guest sessions to the local user (confirm access, close
// confirmation, maintenance password, chat) and carries out what the local
// user asks for in the agent's windows (start, stop, restart, exit, hang up,
// configuration editor, history, about box, debug trace).
//
// Locks: four kyu semaphores, taken in the order external, window, state,
// comm. The state lock is never held while sending, the comm lock never
// while sending or receiving. Waiting is polling: 100 ms steps for the link,
// 250 ms steps for answers and thread ends, 1 s steps for a sign-on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "guilink/io/kycomm_ktlio.hpp"
#include "guilink/values/kycomm_messages.hpp"
#include "host/kyapphost.hpp"
#include "hostmonitor/host_monitor_client.hpp"

struct KyuSemaphore;
namespace kcc {
struct HostInfo;
}
class KyHandlerSessionServerRcQt;
class KySessionSingleServer;
class app_notifier;

// Portal status refresh, posted by a sign-on and by a start from the agent.
constexpr unsigned kKyEventPortalStatusRefresh = 22003;
// The host ends the chat.
constexpr unsigned kKyEventChatEndLocal = 12503;

// Process id of the last agent process the bridge started (0 or -1: none).
extern std::atomic<int> g_GUIPid;
// Set once the permissions were checked with nothing missing or asked for:
// every later sign-on of the agent checks them again.
extern std::atomic<bool> g_should_check_permissions_at_signon;

class KyAppHostQt : public KyAppHost,
                    public hostmonitor::IListener<hostmonitor::HostMonitorEvents::Events> {
 public:
  // Snapshot states as the agent names them.
  enum WindowState : unsigned char {
    kStateStopped = 1,
    kStateStopping = 2,
    kStateRunning = 3,
    kStateStarting = 4,
    kStateAuthenticating = 5,
    kStateConnecting = 6,
    kStateConnected = 7,
    kStateDisconnecting = 8,
  };
  enum HostAction : int { kActionNone = 0, kActionStop = 1, kActionRestart = 2, kActionExit = 3 };
  static constexpr size_t kFrameMax = 16384;
  static constexpr int kHistoryMax = 100;
  // Per-check delay after a wrong maintenance password: grows by this much
  // with every wrong answer in a row, up to the maximum.
  static constexpr std::chrono::milliseconds kPasswordDelayStep{2000};
  static constexpr std::chrono::milliseconds kPasswordDelayMax{30000};
  // How often the chat thread starts an agent again for one chat (after the
  // first start found none in time, or the agent went away with the chat
  // open) before it ends the guest's chat instead.
  static constexpr int kChatAgainMax = 3;

  // `io` is the engine's I/O service for the host-monitor client; null
  // leaves the bridge without a host monitor.
  explicit KyAppHostQt(boost::asio::io_context* io = nullptr);
  ~KyAppHostQt() override;

  const char* GetRuntimeClass() override { return "KyAppHostQt"; }
  bool ProcessEventI(KyEvent* event) override;
  int Exec() override;
  int Open() override { return Open(true); }
  // Opens the bridge and, when `start` is true, the host: 0 on success.
  virtual int Open(bool start);
  int CloseI() override;
  void OnOpenServiceQns(unsigned port) override;
  void OnOpenServiceQss(unsigned port);
  KyHandlerSessionServer* OnCreateHandlerSessionServerRc(KySessionSingleServer* session) override;
  void OnAddName(const char* name, unsigned nameType) override;
  void OnHostname(const char* name) override;
  void OnHostUUID(const char* uuid) override;
  void OnAddressText(const char* text) override;
  void OnOpenConnectionTcp(const char* name, unsigned address, unsigned short receivePort,
                           unsigned short sendPort) override;
  void OnOpenConnectionUdp(const char* name, unsigned address, unsigned short receivePort,
                           unsigned short sendPort) override;
  void OnOpenConnectionSerial(const char* name, char* port, char* phone) override;
  void OnOpenConnectionPortal(const char* name, const char* url, unsigned short port) override;
  void OnMessageModal(char* text) override;
  void OnMessageNonmodal(char*) override {}

  // Relay clients made with the bridge. The engine program installs the
  // factory (the relay client lies beside this library); without one the
  // host application's factory is used.
  static void SetRelayClientQtFactory(std::function<KyLumacast*()> factory);
  KyLumacast* KyLumacastFactory() override;
  // The maintenance-period step: the host application's, then every relay
  // URL resolve period a new relay client for each one that asks to be
  // replaced.
  void onTimer() override;

  // Host monitor.
  void onEvent(const hostmonitor::HostMonitorEvents::Events& event) override;
  void hostMonitorHandleEventLoop() override;
  void setCheckpointPollingTh() override;
  void setCheckpointPollingCall() override;
  void setPollingInterval(int seconds) override;
  // Rebuilds the monitor's settings from the host configuration.
  void SetHostMonitorSettings();
  void hostMonitorSendSettings(bool resetToLogOnly);
  // Starts the host-monitor client afresh (ends an old link first).
  void hostMonitorInit();
  void hostMonitorClearSettings();
  hostmonitor::HostMonitorClient* HostMonitor() { return m_HostMonitor.get(); }

  // Lifecycle of the agent link.
  bool GuiCreate();
  void GuiDestroy();
  void GuiTerminate() { GuiDestroy(); }
  bool GuiCreated() const { return m_bCreated.load(); }
  // Makes sure an agent is signed on, starting one when needed.
  bool GuiForceRunning(bool quiet);
  // Starts the agent without waiting for it.
  bool GuiLoad(bool quiet);
  void GuiCommLock();
  void GuiCommUnlock();
  void GuiStateLock();
  void GuiStateUnlock();
  void GuiStateWindowLock();
  void GuiStateWindowUnlock();
  void GuiExternalLock();
  void GuiExternalUnlock();
  // Ends every pending dialog exchange; waits for them and for running
  // host-action threads.
  void GuiStateTerminateExecs();
  void GuiRestartPtr(bool* flag);
  bool GuiSignedOn();
  // The bridge is ending (its link is closed for good).
  bool GuiEnding();
  bool StoppedFromAgent() const { return m_bStoppedFromAgent.load(); }

  // Messages.
  void GuiCommDispatch(const void* data, size_t length);
  // Sends one value as one frame; a value that does not fit a frame is not
  // sent and reported as failed.
  bool GuiCommSend(KyCommValue& value, bool changesOnly);
  void GuiStateSignOn(bool signOn);

  // Host actions requested by the agent.
  void GuiHostStart();
  void GuiHostStop();
  void GuiHostRestart();
  void GuiHostExit();
  void GuiHostHangup();
  void GuiHostOptions(const char* tag);
  void GuiHostConfirmAccessReply(bool accepted, bool closeDialog);
  void GuiHostChatStart();
  void GuiHostChatStop();
  void GuiHostChatChars(const char* text);
  void GuiHostChatBackspace() { GuiHostChatChars("\b"); }
  void GuiHostChatEnter() { GuiHostChatChars("\r"); }
  void GuiHistoryClear();
  void GuiAboutShow();
  void GuiPasswordSubmit(const KyCommString& text);
  void GuiPasswordCancel();
  void GuiCloseAccept();
  void GuiCloseCancel();
  void GuiDebugSave();
  void StopPortalConnection();
  void RestartPortalConnection();

  // Snapshot.
  void GuiWindowGet(KyCommWindowState*& state);
  void GuiWindowFree(KyCommWindowState*& state);
  void GuiWindowState(unsigned char state);
  void GuiStateWindowUpdate();
  void GuiServiceSecurityShow(unsigned port);
  void GuiServiceNameShow(unsigned port);
  void GuiServiceSecurityHide();
  void GuiServiceNameHide();
  void GuiMessageShow(const char* text);
  void GuiMessageHide();
  void GuiHostPortalEnabled();
  void GuiHostPortalDisabled();
  void GuiHostUUIDConflict();
  bool GuiOnConnectedToPortal(bool sslVerified, const char* message);
  bool GuiOnDisconnectedFromPortal(bool sslVerified, const char* message);
  void GuiHistoryAdd(const KyCommDateTime& time, unsigned char kind, const KyCommString& text);
  void GuiWindowHostID(const KyCommString& text);
  void GuiWindowHostUUID(const KyCommString& text);
  void GuiWindowAddress(const KyCommString& text);
  // A copy of the snapshot, taken under the window lock.
  KyCommWindowState SnapshotCopy();
  // The bridge's template of window options.
  const KyCommWindowOptions& TemplateOptions() const { return m_WindowOptions; }

  // The first session whose status is above 12, with its handler.
  bool GetActiveSession(KySessionSingleServer*& session, KyHandlerSessionServerRcQt*& handler);
  bool GetActiveSession(KySessionSingleServer*& session);
  bool GetActiveSession();

  // Dialog flows.
  bool GuiConfirmAccessExec(const KyCommString& guestName);
  void GuiConfirmAccessCancel();
  bool GuiCloseExec();
  bool GuiPasswordExec(KyCommString& text);
  bool GuiPasswordCheck();
  // Starts the configuration editor in a session of its own, without a shell.
  void StartConfigurationEditor(const char* title);

  // Chat relay (the guest's side comes through the session handler).
  // Shows the guest's chat in the agent's chat window, on a thread of its
  // own. An agent that signs off (or whose link ends) while the chat is open
  // took the window with it, or never saw the chat open: an agent started
  // again shows it. When no agent signs on after a few starts, the guest's
  // chat is ended as when the local user closes it, so that no chat the
  // guest sees as open lacks a window.
  bool GuiChatExec();
  void GuiChatChars(const KyCommString& text);
  void GuiChatEnter();
  void GuiChatBackspace();
  // Ends the chat wait; the chat thread then closes the window.
  void GuiChatCancel();
  bool ChatActive();

  // Checks the desktop permissions; asks the agent for the missing ones on a
  // thread of its own.
  void CheckSystemPermissions() override;
  // A permissions request waits for the agent.
  bool GuiPermissionsActive();

  // What the portal settings are made of: the configuration's portal
  // profile, TCP receive port (-1: none), guest authentication mode and the
  // host's name.
  struct PortalSource {
    bool enabled = false;
    std::string url, user, password, enrollmentKey;
    bool ignoreCertificateError = false;
    int listenPort = -1;
    unsigned accessMode = 0;
    std::string hostName;
  };
  // The portal settings and this host's description for the cloud
  // controller; false (outputs not valid) when the portal is disabled, has no
  // address, or the address is more than a host and a port.
  bool GetPortalSettings(std::string& url, std::string& user, std::string& password,
                         std::string& enrollmentKey, bool& ignoreCertificateError,
                         kcc::HostInfo& info) override;
  static bool PortalSettingsFrom(const PortalSource& in, std::string& url, std::string& user,
                                 std::string& password, std::string& enrollmentKey,
                                 bool& ignoreCertificateError, kcc::HostInfo& info);
  // The portal gave this host a new UUID: the snapshot shows it at once, and
  // the agent is signed on afresh (whole snapshot) on a thread of its own,
  // since that waits until every dialog is idle and the portal's caller must
  // not stall meanwhile.
  void PortalHostUUID(const std::string& uuid);

  // Stores the credentials of an upgrade: user and password emptied, the new
  // enrolment key; false when the configuration could not be written.
  bool ProfileOnUpgraded(bool, const char* enrollmentKey);

  // Gives the application's cloud controller a listener that forwards its
  // portal reports to this bridge (the previous one is let go).
  void SetPortalConnectionNotificationListener() override;
  // The portal's answer to an e-mail confirmation of access for the session
  // with this id (1 allowed): an open local prompt is answered and closed
  // with it, else the session gets the answer. The last text is not used.
  void ServerReceivedConfAccessViaEmailResponse(const std::string& sessionId, int answer,
                                                const std::string&);
  // Lets go of the controller's listener; reports under way finish first.
  void DetachPortalNotifier();

  // Whether the portal is on: switched on in the configuration and given an
  // address (the agent's portal light shows only then). Read when the
  // portal connection starts.
  void SetPortalEnabled(bool enabled) { m_bPortalEnabled = enabled; }
  bool PortalEnabled() const { return m_bPortalEnabled.load(); }

  // The debug trace file and the access-rights warning marker.
  static std::string DebugTracePath();
  static std::string WarningMarkerPath();

 protected:
  // Seams for the host's own open and close and the programs the bridge
  // starts; tests replace them.
  virtual int HostOpen() { return KyAppHost::Open(); }
  virtual int HostClose() { return KyAppHost::CloseI(); }
  virtual std::string AgentProgram();
  virtual std::string EditorProgram();
  // Writes one frame to the agent's socket.
  virtual bool SendFrame(const void* data, size_t length);
  // Ends the process at once (restart without a protected close).
  [[noreturn]] virtual void EndProcess(int code);
  // Current time for the growing delay after wrong maintenance passwords.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
  virtual void DelaySleep(std::chrono::milliseconds delay);
  // Agent starts for one chat before it ends (kChatAgainMax).
  virtual int ChatAgainMax() const { return kChatAgainMax; }

 private:
  // The relay events the bridge handles before the host application:
  // 1003 for relay lines, 1017, 1022 and 1026; true when consumed.
  bool RelayEventQt(KyEvent* event);
  bool RelayLineEnded(KyEvent* event);
  static void GuiThreadCommReceive(void* self);
  static void GuiThreadHostAction(void* self);
  static void GuiThreadChat(void* self);
  static void GuiThreadPermissions(void* self);
  static void GuiThreadSignOnAgain(void* self);
  void GuiPermissionsExecThread();
  void CommReceive();
  void HostAction();
  void ChatThread();
  // Brings an agent back for a chat whose agent went away; true once one is
  // signed on.
  bool ChatAgentAgain();
  // Posts the end of the guest's chat, as when the local user closes it.
  void ChatEndForGuest();
  // Marks the calling thread, while it lives, as the one that runs the
  // exchange (a question or the chat) whose busy flag is `active`: a send of
  // its own that finds the link gone signs the agent off on this thread, and
  // that must not wait for this very exchange.
  class OwnExchange {
   public:
    explicit OwnExchange(const bool& active);
    ~OwnExchange();
    OwnExchange(const OwnExchange&) = delete;
    OwnExchange& operator=(const OwnExchange&) = delete;

   private:
    const bool* m_pPrevious;
  };
  // `active` is set and its exchange runs on another thread than the
  // calling one; read with the state lock held.
  static bool OtherExchange(const bool& active);
  void StartAgent(bool quiet);
  bool StartHostAction(int action);
  // Called with the state lock held: the calling thread is a host action
  // begun before the latest round of ending all exchanges, so it opens no
  // further question (its answer could only come through the receive
  // thread, which that round may keep waiting for the action).
  bool HostActionEnded() const;
  // 1 on a host-action thread of this bridge (it never waits for itself), else 0.
  int OwnHostActionThreads() const;
  // Waits while the agent is signed on and `waiting` is set; called and
  // returns with the state lock held.
  void WaitAnswer(const bool& waiting);
  bool SendNothing(int id);
  void ServiceShow(unsigned char kind, unsigned port, bool show);
  bool PortalNotification(bool connected, bool sslVerified, const char* message, bool start);
  void GeneralString(int index, const KyCommString& text);
  void AddProfile(const char* name, const char* defaultName, unsigned char kind,
                  const KyCommValue* details);

  std::atomic<bool> m_bCreated{false};
  // The agent process this bridge started, until it has ended (0: none),
  // shared with the thread that reaps it. A question asked while a slow
  // agent is still starting must not start a second one beside it.
  std::shared_ptr<std::atomic<int>> m_pAgentRunning = std::make_shared<std::atomic<int>>(0);
  bool* m_pRestartFlag = nullptr;
  std::atomic<bool> m_bStoppedFromAgent{false};
  KyuSemaphore* m_pCommLock = nullptr;
  std::unique_ptr<KyCommKTLIO> m_Transport;
  bool m_bLinkOpen = false;
  bool m_bLinkOpening = false;
  bool m_bTerminate = false;
  bool m_bReceiveEnded = false;
  KyCommWindowOptions m_WindowOptions;
  KyuSemaphore* m_pStateLock = nullptr;
  bool m_bSignedOn = false;
  KyuSemaphore* m_pWindowLock = nullptr;
  KyCommWindowState m_Snapshot;
  bool m_bSnapshotSent = false;
  bool m_bConfirmActive = false, m_bConfirmWaiting = false, m_bConfirmGranted = false;
  // Counts the confirm-access prompts opened, so an answer or cancel that
  // waits for its prompt to end does not go on waiting on the next one.
  unsigned m_confirmRound = 0;
  bool m_bChatActive = false, m_bChatWaiting = false, m_bChatClosedLocally = false;
  // The guest's chat is open and wants its window (until the guest or the
  // local user ends it), and the chat thread that shows it is under way.
  bool m_bChatWanted = false, m_bChatThread = false;
  // Counts the guest's chat opens, so that one opened again while its
  // window was closing opens a window anew.
  unsigned m_nChatRequests = 0;
  bool m_bPasswordActive = false, m_bPasswordWaiting = false, m_bPasswordSubmitted = false;
  KyCommString m_PasswordText;
  bool m_bCloseActive = false, m_bCloseWaiting = false, m_bCloseAnswer = false;
  int m_nHostActionThreads = 0;
  int m_nHostAction = kActionNone;
  // Rounds of ending all exchanges so far, and the round the next host
  // action starts in.
  unsigned m_nEndRound = 0;
  unsigned m_nHostActionRound = 0;
  KyuSemaphore* m_pExternalLock = nullptr;
  // Wrong maintenance passwords in a row, and when the next check may run.
  int m_nPasswordFailures = 0;
  std::chrono::steady_clock::time_point m_PasswordNotBefore{};
  std::unique_ptr<hostmonitor::HostMonitorClient> m_HostMonitor;
  std::atomic<bool> m_bPortalEnabled{false};
  unsigned char m_nPermissionsMask = 0;
  bool m_bPermissionsActive = false, m_bPermissionsWaiting = false;
  // Threads signing the agent on afresh after a new host UUID.
  int m_nSignOnThreads = 0;
  // Maintenance ticks per relay URL resolve period, and ticks since the
  // last relay check (reset when the host opens).
  std::atomic<std::uint64_t> m_nTicksPerResolve{0};
  std::atomic<std::uint64_t> m_nTickCount{0};
  // The listener given to the cloud controller.
  std::mutex m_NotifierLock;
  boost::shared_ptr<app_notifier> m_Notifier;
};
