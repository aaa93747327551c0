// The bridge's lifecycle: creating and ending the agent link, the receive
// thread, starting the agent process, the host-action threads and the event
// loop that survives a stop from the agent.
#include "guilink/bridge/kyapphostqt.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kysessionclient.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/kyu/kyu.hpp"
#include "platform/identity/identity.hpp"
#include "platform/process/process.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

std::atomic<int> g_GUIPid{0};

namespace {

// The bridge and the round of ending all exchanges a host-action thread
// runs in (none on other threads).
thread_local const KyAppHostQt* t_actionBridge = nullptr;
thread_local unsigned t_actionRound = 0;
// The busy flag of the exchange the calling thread runs (none on other
// threads).
thread_local const bool* t_ownExchange = nullptr;

void Take(KyuSemaphore* sem) {
  if (sem != nullptr) kyuSerializeAccess(sem);
}
void Give(KyuSemaphore* sem) {
  if (sem != nullptr) kyuGiveUpSerialization(sem);
}

// The folder of the running program.
std::string ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string text(path);
  auto slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

// The uid that may run the agent: the display owner, or our own uid when we
// are not root. Nothing when we are root and no owner is known.
bool AgentUser(uid_t& uid) {
  if (geteuid() != 0 && getuid() != 0) {
    uid = geteuid();
    return true;
  }
  auto owner = platform::identity::Identity().DisplayOwner();
  if (!owner) return false;
  uid = *owner;
  return true;
}

}  // namespace

KyAppHostQt::KyAppHostQt(boost::asio::io_context* io) {
  if (io != nullptr) m_HostMonitor = std::make_unique<hostmonitor::HostMonitorClient>(*io);
}

KyAppHostQt::~KyAppHostQt() {
  // The cloud controller may outlive the bridge.
  DetachPortalNotifier();
  GuiDestroy();
  if (m_HostMonitor) {
    m_HostMonitor->setListener(nullptr);
    m_HostMonitor->uninitialize();
  }
}

std::string KyAppHostQt::AgentProgram() { return ProgramFolder() + "/zelvohostgui"; }
std::string KyAppHostQt::EditorProgram() { return ProgramFolder() + "/cfgpanel"; }

void KyAppHostQt::EndProcess(int code) { _exit(code); }

void KyAppHostQt::DelaySleep(std::chrono::milliseconds delay) {
  K3HlpSleep(static_cast<u32>(delay.count()));
}

// ---------------------------------------------------------------------------
// Open, close, event loop

int KyAppHostQt::Open(bool start) {
  if (m_HostMonitor) m_HostMonitor->setListener(this);
  GuiCreate();
  if (!start) {
    GuiStateTerminateExecs();
    m_bStoppedFromAgent = true;
    GuiWindowState(kStateStopped);
    return 0;
  }
  GuiWindowState(kStateStarting);
  int result = HostOpen();
  if (result != 0) {
    GuiWindowState(kStateStopped);
    return result;
  }
  m_nTickCount = 0;
  {
    const unsigned maintenance = GetKtl().GetKTLMaintananceTimer();
    m_nTicksPerResolve = maintenance != 0 ? GetUrlResolveTimer() / maintenance : 0;
  }
  GuiWindowState(kStateRunning);
  // The client sends the settings as soon as its link is up.
  SetHostMonitorSettings();
  hostMonitorInit();
  return 0;
}

int KyAppHostQt::Exec() {
  int result = KyApp::Exec();
  // A host stopped from the agent keeps the event loop (and with it the
  // agent link and posted events) until it is started again or the engine
  // ends.
  while (m_bStoppedFromAgent.load() && GetStatus() == kExecEnded) {
    SetStatus(kIdle);
    result = KyApp::Exec();
  }
  return result;
}

int KyAppHostQt::CloseI() {
  if (GetStatus() == kIdle) return 0;
  int result = HostClose();
  if (result != 0 || !GuiCreated()) return result;
  if (m_HostMonitor) hostMonitorSendSettings(true);
  KyCommWindowState* state = nullptr;
  GuiWindowGet(state);
  if (state != nullptr) {
    state->Profiles().RemoveAll();
    state->Profiles().SetChanged(true);
    state->Names().RemoveAll();
    state->Names().SetChanged(true);
    GuiWindowFree(state);
  }
  if (m_bStoppedFromAgent.load()) GuiWindowState(kStateStopped);
  return 0;
}

KyHandlerSessionServer* KyAppHostQt::OnCreateHandlerSessionServerRc(KySessionSingleServer*) {
  return new KyHandlerSessionServerRcQt(this);
}

namespace {

// The relay client a line or an event names, when it is one of the
// application's relay clients (a deleted client's line may still name it).
KyLumacast* ListedRelayClient(KyApp& app, Ky* named) {
  if (named == nullptr || !Ky::IsLive(named) || !named->IsKy()) return nullptr;
  const char* cls = named->GetRuntimeClass();
  if (cls == nullptr || std::strstr(cls, "KyLumacast") == nullptr) return nullptr;
  auto* client = static_cast<KyLumacast*>(named);
  return app.GetLmList()->Find(client) >= 0 ? client : nullptr;
}

}  // namespace

bool KyAppHostQt::RelayLineEnded(KyEvent* event) {
  auto* line = dynamic_cast<KyConnection*>(event->GetLiveSender());
  if (line == nullptr) return false;
  if (Ky* owner = line->GetUserPointer()) {
    KyLumacast* client = ListedRelayClient(*this, owner);
    if (client == nullptr) {
      // A gateway's line, or a line of a relay client that is gone: the host
      // application's handling.
      if (Ky::IsLive(owner)) return false;
      line->SetUserPointer(nullptr);
      if (line->GetConnectionType() != kRelayLine) return false;
    } else {
      if (client->GetConnection() == line) client->ClearConnection();
      line->SetUserPointer(nullptr);
      DropLoginOfEndedLine(client, line);
      if (client->getRetry()) {
        // The same ticket once more, now over HTTP.
        client->OpenCs(true);
      } else {
        // The client starts again from its login: a fresh one from the profile.
        RemoveLm(client, true);
        EstablishLumacast(nullptr);
      }
    }
  } else if (line->GetConnectionType() != kRelayLine) {
    // A listening line: the host application puts up a fresh one.
    return false;
  }
  // A relay line is never opened again by the host: its relay client opens
  // a new one for the next ticket.
  DeleteEndedRelayLine(line);
  delete event;
  return true;
}

bool KyAppHostQt::RelayEventQt(KyEvent* event) {
  KyPointerList<KyLumacast>* relays = GetLmList();
  KyLumacast* first = relays->GetCount() > 0 ? relays->GetAt(0) : nullptr;
  switch (event->GetType()) {
    case 1003:
      return RelayLineEnded(event);
    case 1017:
      if (first != nullptr) first->resetRetry();
      return false;
    case 1022: {
      if (first == nullptr) return false;
      bool retry = false;
      first->OnOpenCsError(&retry);
      if (!retry) {
        first->resetRetry();
        return false;
      }
      // The line's end (which follows) opens the HTTP attempt.
      first->setRetry();
      delete event;
      return true;
    }
    case 1026: {
      // The connection server refused the ticket: the line the refused login
      // ran on is closed, and its end leaves it alone. The report names the
      // login: a newer ticket's login may run on a fresh line already.
      KyLumacast* client = ListedRelayClient(*this, event->GetLiveSender());
      KySession* login =
          client != nullptr
              ? client->FindLogin(KySessionSingleClientCslogin::EndedLogin(event))
              : nullptr;
      const bool over =
          login != nullptr &&
          login->GetStatus() == static_cast<unsigned>(KySessionSingleClient::kClientClosed);
      KyConnection* line = over ? login->GetConnection() : nullptr;
      if (line != nullptr && line == client->GetConnection()) {
        client->ClearConnection();
      } else if (line != nullptr) {
        // Handed over already: only a line the application still lists is
        // known to exist.
        ConnectionListBlock();
        if (GetConnectionList()->Find(line) < 0) line = nullptr;
        ConnectionListRelease();
        // An earlier ticket's line may still name the client: its end is no
        // longer the client's.
        if (line != nullptr && line->GetUserPointer() == client) line->SetUserPointer(nullptr);
      }
      if (line != nullptr && line->GetConnectionType() == kRelayLine) line->Close();
      // The refused login is over: it goes before the next ticket's login
      // takes its place.
      if (over) client->DeleteLogin(login);
      delete event;
      return true;
    }
    default:
      return false;
  }
}

bool KyAppHostQt::ProcessEventI(KyEvent* event) {
  if (event != nullptr && RelayEventQt(event)) return true;
  if (event != nullptr && event->GetType() == kKyEventPortalStatusRefresh) {
    auto portal = GetHostPortalConnection();
    if (portal) {
      if (m_bPortalEnabled.load()) {
        GuiHostPortalEnabled();
      } else {
        GuiHostPortalDisabled();
      }
      if (portal->authenticated()) {
        GuiOnConnectedToPortal(portal->sslVerified(),
                               portal->sslErrorCode() != 0 ? portal->sslWarningText() : "");
      } else if (!portal->connecting()) {
        GuiOnDisconnectedFromPortal(portal->sslVerified(),
                                    portal->sslErrorCode() != 0 ? portal->sslErrorText() : "");
      }
      if (portal->conflict()) GuiHostUUIDConflict();
    }
    delete event;
    return true;
  }
  return KyAppHost::ProcessEventI(event);
}

// ---------------------------------------------------------------------------
// The agent link

bool KyAppHostQt::GuiCreate() {
  if (m_bCreated.load()) return true;
  m_pRestartFlag = nullptr;
  uid_t peer = KyCommIO::kOwnUid;
  uid_t owner = 0;
  if (AgentUser(owner)) peer = owner;
  m_Transport = std::make_unique<KyCommKTLIO>(peer);
  m_bLinkOpen = m_bLinkOpening = m_bTerminate = m_bReceiveEnded = false;
  m_bSignedOn = false;

  m_WindowOptions = KyCommWindowOptions();
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) {
    const bool off = i == 12 || i == 13 || i == 14 || i == 16 || i == 20;
    m_WindowOptions.Set(i, !off);
  }
  m_Snapshot = KyCommWindowState();
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) {
    m_Snapshot.Options().Set(i, i <= 4 ? m_WindowOptions.Get(i) : false);
  }
  m_bSnapshotSent = false;
  m_bConfirmActive = m_bConfirmWaiting = m_bConfirmGranted = false;
  m_bChatActive = m_bChatWaiting = m_bChatClosedLocally = false;
  m_bChatWanted = m_bChatThread = false;
  m_nChatRequests = 0;
  m_bPasswordActive = m_bPasswordWaiting = m_bPasswordSubmitted = false;
  m_PasswordText = KyCommString();
  m_bCloseActive = m_bCloseWaiting = m_bCloseAnswer = false;
  GuiStateWindowUpdate();
  m_nHostActionThreads = 0;
  m_nHostAction = kActionNone;

  m_pCommLock = kyuSemAlloc();
  m_pStateLock = kyuSemAlloc();
  m_pWindowLock = kyuSemAlloc();
  m_pExternalLock = kyuSemAlloc();
  m_bCreated = true;
  if (K3HlpBeginThread(&KyAppHostQt::GuiThreadCommReceive, 0, this) == 0xFFFFFFFFu) {
    m_bReceiveEnded = true;
  }
  return true;
}

void KyAppHostQt::GuiDestroy() {
  if (!m_bCreated.load()) return;
  GuiCommLock();
  m_bTerminate = true;
  const bool wasOpen = m_bLinkOpen;
  if (m_bLinkOpen || m_bLinkOpening) {
    m_Transport->Close();
    m_bLinkOpen = false;
  }
  if (wasOpen) {
    GuiCommUnlock();
    GuiStateSignOn(false);
    GuiCommLock();
  }
  for (;;) {
    const bool ended = m_bReceiveEnded;
    GuiCommUnlock();
    if (ended) break;
    K3HlpSleep(250);
    GuiCommLock();
  }
  // Dialog exchanges and host-action threads that still run hold the locks
  // for short checks only; let them notice the sign-off and end.
  GuiStateTerminateExecs();
  // A chat thread may still be bringing an agent up; it sees the end and
  // shows nothing more.
  GuiStateLock();
  while (m_bChatThread) {
    GuiStateUnlock();
    K3HlpSleep(250);
    GuiStateLock();
  }
  GuiStateUnlock();
  m_bCreated = false;
  for (KyuSemaphore** sem : {&m_pCommLock, &m_pStateLock, &m_pWindowLock, &m_pExternalLock}) {
    if (*sem != nullptr) kyuSemFree(*sem);
    *sem = nullptr;
  }
  m_Transport.reset();
}

void KyAppHostQt::GuiThreadCommReceive(void* self) { static_cast<KyAppHostQt*>(self)->CommReceive(); }

void KyAppHostQt::CommReceive() {
  std::vector<unsigned char> buffer(kFrameMax);
  GuiCommLock();
  while (!m_bTerminate) {
    if (!m_bLinkOpen && !m_bLinkOpening) {
      m_bLinkOpening = true;
      GuiCommUnlock();
      const bool opened = m_Transport->Open();
      GuiCommLock();
      m_bLinkOpening = false;
      if (opened && !m_bTerminate) {
        m_bLinkOpen = true;
        GuiCommUnlock();
        GuiCommLock();
      }
      continue;
    }
    if (!m_bLinkOpen) {
      // Another thread is opening the link.
      GuiCommUnlock();
      K3HlpSleep(100);
      GuiCommLock();
      continue;
    }
    GuiCommUnlock();
    uint64_t length = 0;
    const bool received = m_Transport->Receive(buffer.data(), length, kFrameMax);
    if (received) {
      GuiCommDispatch(buffer.data(), static_cast<size_t>(length));
      GuiCommLock();
      continue;
    }
    GuiCommLock();
    if (m_bLinkOpen) {
      m_Transport->Close();
      m_bLinkOpen = false;
      GuiCommUnlock();
      GuiStateSignOn(false);
      GuiCommLock();
    }
  }
  if (m_bLinkOpen) {
    m_Transport->Close();
    m_bLinkOpen = false;
  }
  m_bReceiveEnded = true;
  GuiCommUnlock();
}

void KyAppHostQt::GuiCommLock() { Take(m_pCommLock); }
void KyAppHostQt::GuiCommUnlock() { Give(m_pCommLock); }
void KyAppHostQt::GuiStateLock() { Take(m_pStateLock); }
void KyAppHostQt::GuiStateUnlock() { Give(m_pStateLock); }
void KyAppHostQt::GuiStateWindowLock() { Take(m_pWindowLock); }
void KyAppHostQt::GuiStateWindowUnlock() { Give(m_pWindowLock); }
void KyAppHostQt::GuiExternalLock() {
  if (m_bCreated.load()) Take(m_pExternalLock);
}
void KyAppHostQt::GuiExternalUnlock() {
  if (m_bCreated.load()) Give(m_pExternalLock);
}

bool KyAppHostQt::GuiEnding() {
  GuiCommLock();
  const bool ending = m_bTerminate;
  GuiCommUnlock();
  return ending;
}

bool KyAppHostQt::GuiSignedOn() {
  if (!m_bCreated.load()) return false;
  GuiStateLock();
  const bool on = m_bSignedOn;
  GuiStateUnlock();
  return on;
}

void KyAppHostQt::GuiRestartPtr(bool* flag) {
  if (!m_bCreated.load()) return;
  m_pRestartFlag = flag;
  if (flag != nullptr) *flag = false;
}

void KyAppHostQt::GuiStateTerminateExecs() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  // Host actions begun before this round ask nothing more: the wait below
  // is for them, and it often runs on the receive thread that would carry
  // their answers.
  ++m_nEndRound;
  if (m_bSignedOn) {
    if (m_bConfirmActive) m_bConfirmWaiting = false;
    if (m_bChatActive) m_bChatWaiting = false;
    if (m_bPasswordActive) m_bPasswordWaiting = false;
    if (m_bCloseActive) m_bCloseWaiting = false;
    if (m_bPermissionsActive) m_bPermissionsWaiting = false;
  }
  // An exchange's own thread (or host action) does not wait for itself.
  while (OtherExchange(m_bConfirmActive) || OtherExchange(m_bChatActive) ||
         OtherExchange(m_bPasswordActive) || OtherExchange(m_bCloseActive) ||
         OtherExchange(m_bPermissionsActive) || m_nSignOnThreads != 0 ||
         m_nHostActionThreads > OwnHostActionThreads()) {
    GuiStateUnlock();
    K3HlpSleep(250);
    GuiStateLock();
  }
  GuiStateUnlock();
}

KyAppHostQt::OwnExchange::OwnExchange(const bool& active) : m_pPrevious(t_ownExchange) {
  t_ownExchange = &active;
}

KyAppHostQt::OwnExchange::~OwnExchange() { t_ownExchange = m_pPrevious; }

bool KyAppHostQt::OtherExchange(const bool& active) { return active && t_ownExchange != &active; }

void KyAppHostQt::WaitAnswer(const bool& waiting) {
  while (m_bSignedOn && waiting) {
    GuiStateUnlock();
    K3HlpSleep(250);
    GuiStateLock();
  }
}

// ---------------------------------------------------------------------------
// The agent process

bool KyAppHostQt::GuiForceRunning(bool quiet) {
  if (!m_bCreated.load()) return false;
  GuiCommLock();
  for (int i = 0; i < 10 && !m_bLinkOpen; ++i) {
    GuiCommUnlock();
    K3HlpSleep(100);
    GuiCommLock();
  }
  GuiCommUnlock();
  // The link opens only once an agent has connected to the listening socket,
  // so an agent is started whenever none is signed on, link open or not.
  GuiStateLock();
  if (!m_bSignedOn) {
    StartAgent(quiet);
    // A bridge that is ending takes no sign-on any more.
    for (int i = 0; i < 10 && !m_bSignedOn && !GuiEnding(); ++i) {
      GuiStateUnlock();
      K3HlpSleep(1000);
      GuiStateLock();
    }
  }
  GuiStateUnlock();
  return GuiSignedOn();
}

bool KyAppHostQt::GuiLoad(bool quiet) {
  StartAgent(quiet);
  return true;
}

// The agent runs as the display owner: Qt refuses a process whose effective
// and real ids differ, and a root GUI does not belong on a user's desktop.
// The child drops every id before it runs the agent; without a display owner
// a root engine starts no agent.
void KyAppHostQt::StartAgent(bool quiet) {
  if (m_pAgentRunning->load() > 0) return;
  uid_t uid = 0;
  if (!AgentUser(uid)) {
    g_GUIPid = -1;
    return;
  }
  const std::string program = AgentProgram();
  // Everything the child needs is prepared before the fork.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &found);
  const bool drop = geteuid() == 0 || getuid() == 0;
  if (drop && found == nullptr) {
    g_GUIPid = -1;
    return;
  }
  std::string home = found != nullptr ? found->pw_dir : "";
  std::string user = found != nullptr ? found->pw_name : "";
  gid_t gid = found != nullptr ? found->pw_gid : getegid();
  const char* display = getenv("DISPLAY");
  std::string displayValue = display != nullptr && *display != '\0' ? display : ":0";
  const char* xauth = getenv("XAUTHORITY");
  std::string authority =
      xauth != nullptr && *xauth != '\0' ? xauth : (home.empty() ? "" : home + "/.Xauthority");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("XAUTHORITY=", 0) == 0 ||
        entry.rfind("HOME=", 0) == 0 || entry.rfind("USER=", 0) == 0 ||
        entry.rfind("LOGNAME=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("DISPLAY=" + displayValue);
  if (!authority.empty()) env.push_back("XAUTHORITY=" + authority);
  if (!home.empty()) env.push_back("HOME=" + home);
  if (!user.empty()) {
    env.push_back("USER=" + user);
    env.push_back("LOGNAME=" + user);
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  std::string quietArg = "-quiet";
  std::vector<char*> argv{argv0.data()};
  if (quiet) argv.push_back(quietArg.data());
  argv.push_back(nullptr);
  // The owner's groups, read here: the account database is no business of
  // a forked child of a threaded process.
  std::vector<gid_t> groups;
  if (drop) {
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        g_GUIPid = -1;
        return;
      }
    }
    groups.resize(static_cast<std::size_t>(count));
  }

  pid_t pid = fork();
  if (pid == 0) {
    // The agent starts with the default signal actions and nothing blocked:
    // the engine's signal thread keeps SIGTERM, SIGHUP and more blocked in
    // every thread, and an agent that inherited that would not end at a
    // SIGTERM.
    platform::process::ResetSignalsForExec();
    if (drop) {
      if (setgid(gid) != 0 || setgroups(groups.size(), groups.data()) != 0 || setuid(uid) != 0 ||
          (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))) {
        _exit(127);
      }
    }
    setsid();
    platform::process::CloseDescriptorsOnExec();
    execve(argv0.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  g_GUIPid = pid > 0 ? pid : -1;
  if (pid > 0) {
    *m_pAgentRunning = pid;
    // Reap the agent when it ends so that no zombie stays behind.
    std::thread([pid, running = m_pAgentRunning] {
      int status = 0;
      waitpid(pid, &status, 0);
      int started = pid;
      running->compare_exchange_strong(started, 0);
    }).detach();
  }
}

// ---------------------------------------------------------------------------
// Host actions

bool KyAppHostQt::StartHostAction(int action) {
  GuiStateLock();
  if (!m_bSignedOn) {
    GuiStateUnlock();
    return false;
  }
  m_nHostAction = action;
  m_nHostActionRound = m_nEndRound;
  ++m_nHostActionThreads;
  GuiStateUnlock();
  if (K3HlpBeginThread(&KyAppHostQt::GuiThreadHostAction, 0, this) == 0xFFFFFFFFu) {
    GuiStateLock();
    --m_nHostActionThreads;
    GuiStateUnlock();
    return false;
  }
  return true;
}

void KyAppHostQt::GuiThreadHostAction(void* self) { static_cast<KyAppHostQt*>(self)->HostAction(); }

int KyAppHostQt::OwnHostActionThreads() const { return t_actionBridge == this ? 1 : 0; }

bool KyAppHostQt::HostActionEnded() const {
  return t_actionBridge == this && t_actionRound != m_nEndRound;
}

void KyAppHostQt::HostAction() {
  GuiStateLock();
  const int action = m_nHostAction;
  const bool signedOn = m_bSignedOn;
  t_actionBridge = this;
  t_actionRound = m_nHostActionRound;
  GuiStateUnlock();
  if (signedOn) {
    bool go = true;
    if (action == kActionExit && GetActiveSession()) go = GuiCloseExec();
    if (go && (action == kActionStop || action == kActionExit)) {
      if (!CloseIsProtected() || GuiPasswordCheck()) {
        CloseI();
        if (action == kActionExit) SendNothing(kKyCommMsgMainWindowClose);
      }
    } else if (go && action == kActionRestart) {
      if (!CloseIsProtected()) {
        if (m_pRestartFlag != nullptr) *m_pRestartFlag = true;
        // The host daemon starts the engine again.
        EndProcess(1);
      }
      if (GuiPasswordCheck()) {
        if (m_pRestartFlag != nullptr) *m_pRestartFlag = true;
        CloseI();
      }
    }
  }
  GuiStateLock();
  t_actionBridge = nullptr;
  --m_nHostActionThreads;
  GuiStateUnlock();
}

// ---------------------------------------------------------------------------
// Active sessions

bool KyAppHostQt::GetActiveSession(KySessionSingleServer*& session,
                                   KyHandlerSessionServerRcQt*& handler) {
  session = nullptr;
  handler = nullptr;
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    KySession* s = list->GetAt(i);
    if (s == nullptr || s->GetStatus() <= 12) continue;
    session = dynamic_cast<KySessionSingleServer*>(s);
    if (session != nullptr) {
      handler = dynamic_cast<KyHandlerSessionServerRcQt*>(session->GetHandler());
    }
    break;
  }
  return session != nullptr && handler != nullptr;
}

bool KyAppHostQt::GetActiveSession(KySessionSingleServer*& session) {
  KyHandlerSessionServerRcQt* handler = nullptr;
  GetActiveSession(session, handler);
  return session != nullptr && session->GetHandler() != nullptr;
}

bool KyAppHostQt::GetActiveSession() {
  KySessionSingleServer* session = nullptr;
  return GetActiveSession(session);
}
