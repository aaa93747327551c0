#include "host/kyapphost.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/function.hpp>

#include "auth/host_password.hpp"
#include "base/core/kydebug.hpp"
#include "base/qlog/qlog.hpp"
#include "base/system/kyuser.hpp"
#include "base/util/cstring_format.hpp"
#include "base/util/log_text.hpp"
#include "base/util/login_log.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_service.hpp"
#include "framework/kyhandler.hpp"
#include "host/engine_process.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "platform/identity/identity.hpp"
#include "platform/paths.hpp"
#include "platform/process/process.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "config/host/tunnel_config_parser_host.hpp"
#include "screen/input_player.hpp"
#include "tunnel/tunnel_config.hpp"

using Config = KyXmlConfigZelvoHost;

namespace host {

std::string LoginUserName() {
  for (const char* name : {"SUDO_USER", "USERNAME", "USER"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "root";
}

std::string ExpandHostNameTemplate(const char* text, const std::string& computer,
                                   const NetworkInterfaceInfo& iface,
                                   boost::system::error_condition& error) {
  boost::function<std::string(const std::string&)> lookup = [&](const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "M") return iface.mac;
    if (upper == "A") return iface.ipv4;
    if (upper == "L") return LoginUserName();
    if (upper == "C") return computer;
    const char* value = std::getenv(name.c_str());
    return std::string(value != nullptr ? value : "");
  };
  return cstring_impl::do_format_string(text != nullptr ? text : "", '%', lookup, error);
}

}  // namespace host

namespace {

void HostTrace(const char* text) { kyDebug("%s", text); }

// The maintenance-period callback of the transport.
void MaintenanceTimer() {
  KyApp* app = kyApp();
  if (app != nullptr) app->onTimer();
}

// Session access mode for the configured access-mode value; false keeps the
// session's own default.
bool AccessModeOf(unsigned value, KySessionSingleServer::Accessmode& mode) {
  switch (value) {
    case 23: mode = KySessionSingleServer::zelvo_authentication; return true;
    case 24: mode = KySessionSingleServer::zelvo_individual_authentication; return true;
    case 25: mode = KySessionSingleServer::system_authentication; return true;
    case 26: mode = KySessionSingleServer::security_server_authentication; return true;
    case 44: mode = KySessionSingleServer::portal_access_rights; return true;
    default: return false;
  }
}

bool Has(KyString* s) { return s != nullptr && s->GetUtf8() != nullptr && *s->GetUtf8() != '\0'; }

}  // namespace

KyAppHost::KyAppHost() {
  SetConfigFilePath(platform::SystemPath(platform::kConfigFolder).c_str());
  SetMaxSimultaneousSessions(kMaxGuests);
  sessionserver::SetHostOperations(this);
}

KyAppHost::~KyAppHost() {
  StopRelayWaits();
  if (m_HrqStatus != kHrqClosing) SetHrqStatus(kHrqClosing);
  HelpRequestCancel();
  {
    std::lock_guard<std::mutex> lock(m_ExitMutex);
    m_ExitCancelled = true;
  }
  m_ExitWake.notify_all();
  if (m_ExitThread.joinable()) m_ExitThread.join();
  EndSecurityServerRefresh();
  if (sessionserver::GetHostOperations() == this) sessionserver::SetHostOperations(nullptr);
  CloseThread();
  WaitForAppClosed(10);
}

std::string KyAppHost::GetConfigFile() {
  return platform::SystemPath(platform::kHostXml);
}

std::string KyAppHost::GetConfigFileOld() {
  return platform::SystemPath(platform::kHostXmlOld);
}

// ---------------------------------------------------------------------------
// Open and close

int KyAppHost::Open() {
  kyDebug("\r\nKyAppHost::Open() status 0x%x ", static_cast<unsigned>(GetStatus()));
  SetStatus(1);
  if (m_HrqStatus != kHrqIdle) SetHrqStatus(kHrqIdle);
  {
    std::lock_guard<std::mutex> lock(m_RelayMutex);
    m_RelayStop = false;
  }
  if (OnOpenConfiguration() != 0) {
    SetStatus(kOpenFailed);
    return 1;
  }
  if (!GetKtl().IsInitialized()) {
    unsigned flags = 3;
    if (m_Config) {
      flags = 2;
      if (m_Config->GetPublicHostname()) flags |= 1;
      if (!m_Config->GetPublicIP()) flags |= 8;
    }
    GetKtl().SetMyName(GetHostname().c_str());
    // The tables follow the bounds of callers before their login read now:
    // whatever the callers do within them, no pool runs out.
    ReadSessionsBeforeLoginBounds();
    const TransportTables tables = TablesFor(m_MaxBeforeLogin);
    // A host whose guest lines guard their guests counts every caller
    // before its login in one account, from its connection's accept on.
    if (KtlTcpGuestConnectionsGuarded()) {
      CallerAccount::Bounds bounds;
      bounds.total = m_MaxBeforeLogin;
      bounds.perAddress = m_MaxBeforeLoginPerAddress;
      bounds.ending = kEndingCallers;
      KtlCallersTurnOn(bounds);
    }
    QLOG_INFO(qlog::default_logger())
        << "Transport tables: " << tables.streams << " stream handles, " << tables.ports
        << " level-2 ports, for " << kMaxGuests << " guests and " << m_MaxBeforeLogin
        << " callers before their login (at most " << m_MaxBeforeLoginPerAddress
        << " from one address, and " << kEndingCallers
        << " ended to make room while they close), and apart from them "
        << CallerAccount::DefaultBounds(CallerAccount::Pool::kUnchecked).total
        << " callers over datagrams (at most "
        << CallerAccount::DefaultBounds(CallerAccount::Pool::kUnchecked).perAddress
        << " from one source) and "
        << CallerAccount::DefaultBounds(CallerAccount::Pool::kLoopbackRelay).total
        << " through the portal's relay tunnels";
    // What those callers may hold in descriptors: a plain connection holds
    // one, a tunnel its six connections and the few stacked on it; the
    // portal's relay tunnels one connection each (datagram callers none).
    constexpr unsigned kDescriptorsPerCaller = 6 + KTL_HTTP_STACK_BEFORE_LOGIN;
    const CallerAccount::Bounds relay =
        CallerAccount::DefaultBounds(CallerAccount::Pool::kLoopbackRelay);
    const unsigned long long descriptors =
        static_cast<unsigned long long>(m_MaxBeforeLogin + kEndingCallers) * kDescriptorsPerCaller +
        relay.total + relay.ending;
    const unsigned long long limit = platform::process::OpenFileSoftLimit();
    if (limit != 0 && descriptors > limit / 2)
      QLOG_WARNING(qlog::default_logger())
          << "Callers before their login may hold " << descriptors
          << " descriptors, more than half of the open-file limit " << limit;
    else
      QLOG_INFO(qlog::default_logger()) << "Callers before their login hold at most "
                                        << descriptors << " descriptors (open-file limit "
                                        << limit << ")";
    if (GetKtl().Initialize(flags, false, tables.streams, tables.ports, 15, 25, true,
                            MaintenanceTimer) == 0)
      GetKtl().OpenProtocol(KyKtl::kAll);
  }
  SetupDisplay();
  if (KyApp::Open() != 0) {
    SetStatus(kOpenFailed);
    return 1;
  }
  if (m_Config && m_Config->GetExitIdleWait() > 0 && m_ExitPending.load() == 0)
    SetExitOnIdle(m_Config->GetExitIdleWait());
  if (m_Config && !m_Config->GetStartAtLoad()) {
    SetStatus(0);
    Close(true);
    return 1;
  }
  OnInitializeEncryption();
  OnOpenFileServer();
  OnOpenInitialConnections();
  AddHostname();
  OnOpenInitialGateways();
  OnOpenSecurityServer();
  OnOpenLogging();
  OnOpenNameServers();
  OnOpenInitialSessions();
  if (GetStatus() <= 1) SetStatus(2);
  LogZelvoEvent(Config::logevt_starthost, nullptr);
  kyDebug("\r\n DisableRetransmissions=%d\r\n", RetransmissionsDisabled() ? 1 : 0);
  return 0;
}

void KyAppHost::ReadSessionsBeforeLoginBounds() {
  unsigned most = K3HlpGetPrivateProfileInt("HOST", "MaxSessionsBeforeLogin", 0);
  if (most == 0) most = kMaxSessionsBeforeLogin;
  most = std::min(most, kMostSessionsBeforeLogin);
  unsigned perAddress = K3HlpGetPrivateProfileInt("HOST", "MaxSessionsBeforeLoginPerAddress", 0);
  if (perAddress == 0) perAddress = kMaxSessionsBeforeLoginPerAddress;
  m_MaxBeforeLogin = most;
  m_MaxBeforeLoginPerAddress = std::min(perAddress, most);
}

KyAppHost::TransportTables KyAppHost::TablesFor(unsigned beforeLogin) {
  // A session of the stream form holds one port and four stream handles
  // (encryption and compression, each way); a guest's file transfer as
  // much, and a port more for its listen.
  constexpr unsigned kStreamsPerSession = 4;
  constexpr unsigned kPortsPerTransfer = 2;
  // The name, file and security services, relay lines and gateways: port 4
  // of the procedures, name broadcasts and calls of remote procedures in
  // flight.
  constexpr unsigned kServicePorts = 16, kServiceStreams = 16;
  // The listen waiting for the next caller (a listen in set-up is its
  // caller's port, counted below).
  constexpr unsigned kListens = 1;
  // A caller before its login holds at most one port at a time (a listen
  // in set-up, which becomes its session), whether it is counted or was
  // ended to make room and still closes; guests' sessions that end keep
  // their records until their close is done, while new guests arrive.
  unsigned callers = std::min(beforeLogin, kMostSessionsBeforeLogin) + kEndingCallers;
  // The callers counted apart (unchecked sources, the portal's relay
  // tunnels) have places of their own.
  for (CallerAccount::Pool pool :
       {CallerAccount::Pool::kUnchecked, CallerAccount::Pool::kLoopbackRelay}) {
    const CallerAccount::Bounds b = CallerAccount::DefaultBounds(pool);
    callers += b.total + b.ending;
  }
  const unsigned sessions = kMaxGuests + kMaxGuests + callers;
  TransportTables t;
  t.streams = kServiceStreams + kStreamsPerSession * (sessions + kMaxGuests);
  t.ports = kServicePorts + sessions + kListens + kPortsPerTransfer * kMaxGuests;
  return t;
}

void KyAppHost::SetupDisplay() {
  static char fromEnvironment[256];
  static char fromConfig[512];
  static char fallback[] = "DISPLAY=:0.0";
  char* chosen = fallback;
  const char* wanted = std::getenv("KY_DISPLAY");
  KyString display;
  if (wanted != nullptr && std::strlen(wanted) <= 245) {
    std::snprintf(fromEnvironment, sizeof fromEnvironment, "DISPLAY=%s", wanted);
    chosen = fromEnvironment;
  } else if (m_Config && m_Config->GetDisplay(display) && display.GetUtf8() != nullptr) {
    std::snprintf(fromConfig, sizeof fromConfig, "DISPLAY=%s", display.GetUtf8());
    chosen = fromConfig;
  }
  putenv(chosen);
  QLOG_INFO(qlog::default_logger()) << "Using " << chosen;
}

std::shared_ptr<Config> KyAppHost::LoadConfigurationFile(const std::string& path, unsigned& rc) {
  auto config = std::make_shared<Config>(false);
  rc = config->LoadFile(path.c_str(), false, nullptr);
  return config;
}

void KyAppHost::SetConfig(std::shared_ptr<Config> config) {
  std::atomic_store(&m_Config, std::move(config));
}

int KyAppHost::OnOpenConfiguration() {
  const std::string path = GetConfigFile();
  KyUser root;
  root.CreateAsRoot();
  // Ends the impersonation on every way out, the failed open included.
  KyImpersonation asRoot(root);
  kyDebug("Try load XML file <%s>", path.c_str());
  // The new configuration is made whole before the guests' threads see it.
  unsigned rc = 0;
  std::shared_ptr<Config> config = LoadConfigurationFile(path, rc);
  if (rc == 4) {
    config = LoadConfigurationFile(GetConfigFileOld(), rc);
    if (rc == 0) config->StoreFile(path.c_str(), 2, false, nullptr);
  }
  if (rc != 0) {
    kyDebug(" CFGERR 0x%x (4=no file)", rc);
    config = std::make_shared<Config>(false);
    const bool loaded = config->LoadDefault() == 0;
    SetConfig(std::move(config));
    if (loaded) return 0;
    KyMessage message(this, 4, false);
    const int answer = KyException(this, 4, &message);
    return answer >= 3 ? 1 : 0;
  }
  config->upgradeXML();
  config->SetLanguage(0);
  config->SetTagFormat(2);
  config->StoreFile(path.c_str(), 2, false, nullptr);
  UpdatePasswordsIfNeeded(path.c_str(), config.get());
  SetConfig(std::move(config));
  return 0;
}

boost::system::error_code KyAppHost::UpdatePasswordsIfNeeded(const char* path, Config* config) {
  using Getter = KyString* (Config::*)();
  using Setter = void (*)(Config*, KyString&);
  struct Value {
    Getter get;
    Setter set;
    bool bothCases;
  };
  const Value values[] = {
      {&Config::GetDefaultPassword, [](Config* c, KyString& v) { c->SetDefaultPassword(v); }, true},
      {&Config::GetMaintenancePassword,
       [](Config* c, KyString& v) { c->SetMaintenancePassword(v); }, false},
      {&Config::GetMaintenancePasswordAuth,
       [](Config* c, KyString& v) { c->SetMaintenancePasswordAuth(v); }, false},
  };
  boost::system::error_code first;
  for (const Value& value : values) {
    KyString* stored = (config->*value.get)();
    if (!Has(stored) || passwordcrypt::encodedPasswordUsesNewFormat(stored->GetUcs1())) continue;
    std::string clear, encoded;
    boost::system::error_code ec =
        passwordcrypt::decodeLegacyDESQrcPassword(stored->GetUcs1(), config, clear, nullptr);
    if (!ec)
      ec = value.bothCases ? passwordcrypt::encodePasswordNonReversibleBothCases(clear.c_str(), encoded)
                           : passwordcrypt::encodePasswordNonReversible(clear.c_str(), encoded);
    if (ec) {
      if (!first) first = ec;
      continue;
    }
    KyString text(encoded.c_str(), false);
    value.set(config, text);
    config->SetLanguage(0);
    config->SetTagFormat(2);
    config->StoreFile(path, 2, false, nullptr);
  }
  return first;
}

int KyAppHost::AddDisplayOwnerToDefaultConfigAndSave() {
  Config fresh(false);
  const std::string path = GetConfigFile();
  // The owner of the display session; root (or nobody) is named nowhere, as
  // naming root would give every root login full access.
  std::string login;
  const std::optional<uint32_t> owner = platform::identity::Identity().DisplayOwner();
  if (owner && *owner != 0) {
    const auto record = platform::identity::Identity().FindUserById(*owner);
    if (!record) {
      std::printf("getpwuid() failed\n");
    } else {
      login = record->name;
    }
  }
  if (fresh.LoadDefault() != 0) {
    std::printf("LoadDefault() failed\n");
    return 1;
  }
  if (!login.empty()) {
    std::printf("Adding user name to configuration <%s>\n", login.c_str());
    if (fresh.AddSystemUserWithFullAccess(&login[0]) != 0) {
      std::printf("AddSystemUserWithFullAccess() failed\n");
      return 1;
    }
  }
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
  if (fresh.StoreFile(path.c_str(), 1, false, nullptr) != 0) {
    std::printf("StoreFile(%s) failed\n", path.c_str());
    return 1;
  }
  std::fflush(stdout);
  // The host runs on what it wrote, not on the defaults it had before.
  return OnOpenConfiguration();
}

bool KyAppHost::CloseIsProtected() {
  KyXmlTagInstance* tag = m_Config ? m_Config->GetMaintenancePasswordTag() : nullptr;
  if (tag == nullptr) {
    HostTrace(" NOPWD4 ");
    return false;
  }
  KyString* stored = m_Config->GetMaintenancePassword();
  if (!Has(stored) || passwordcrypt::isEncodedPasswordEmpty(stored->GetUcs1(), m_Config.get()))
    return false;
  int exitProtected = 0;
  m_Config->GetAttributeValue(tag, Config::program_exit_and_Stop_Host, exitProtected);
  return exitProtected != 0;
}

int KyAppHost::OnEnterPasswordMaintenance(KyString& text) {
  text.Empty();
  return 0;
}

void KyAppHost::MaintenanceClose() {
  KyXmlTagInstance* tag = m_Config ? m_Config->GetMaintenancePasswordTag() : nullptr;
  if (tag == nullptr) {
    HostTrace(" NOPWD3 ");
    return;
  }
  KyString* stored = m_Config->GetMaintenancePassword();
  if (!Has(stored)) {
    CloseI();
    return;
  }
  int exitProtected = 0;
  m_Config->GetAttributeValue(tag, Config::program_exit_and_Stop_Host, exitProtected);
  if (exitProtected == 0) return;
  KyString typed;
  if (OnEnterPasswordMaintenance(typed) != 0 || typed.GetUtf8() == nullptr) return;
  // The stored value is an encoding: the typed text is checked against it,
  // never compared with it.
  if (passwordcrypt::verifyPassword(typed.GetUtf8(), stored->GetUcs1(), m_Config.get(),
                                    passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE))
    CloseI();
}

int KyAppHost::CloseI() {
  if (GetStatus() > 4098) return 1;
  HostTrace("\r\nKyAppHostCloI s");
  // No profile of this open is tried again; a retry under way ends first.
  ForgetUnopenedProfiles();
  StopRelayWaits();
  OnCloseHelpRequest();
  LogZelvoEvent(Config::logevt_stophost, nullptr);
  StopSecurityServer();
  CloseLogging();
  SetConfig(nullptr);
  KyPointerList<KyLumacast>* relays = GetLmList();
  for (int i = 0; i < relays->GetCount(); ++i)
    if (relays->GetAt(i) != nullptr) relays->GetAt(i)->Close(true);
  KyApp::CloseI();
  m_LoggedInSessions.clear();
  m_CountedSessions.clear();
  m_GuestsLoggedIn = 0;
  HostTrace("KyAppHostCloI end ");
  return 0;
}

// ---------------------------------------------------------------------------
// Relay periods

unsigned KyAppHost::SetKeepAliveTimer(unsigned seconds) {
  const unsigned previous = m_KeepAlive;
  m_KeepAlive = seconds != 0 ? seconds : GetKtl().GetKTLMaintananceTimer();
  return previous;
}

unsigned KyAppHost::SetUrlResolveTimer(unsigned seconds) {
  const unsigned previous = m_UrlResolve;
  m_UrlResolve = seconds != 0 ? seconds : 1800 * GetKtl().GetKTLMaintananceTimer();
  return previous;
}

// ---------------------------------------------------------------------------
// Naming

std::string KyAppHost::GetHostname() {
  if (m_HaveHostname) return m_Hostname;
  m_HaveHostname = true;
  char computer[1024] = {};
  const bool haveComputer = gethostname(computer, sizeof computer - 1) == 0;
  const char* configured = m_Config ? m_Config->GetHostname() : nullptr;
  std::string full;
  auto& log = qlog::default_logger();
  if (configured != nullptr && *configured != '\0') {
    m_HostnameKind = 10;
    NetworkInterfaceInfo iface;
    network_main_interface_info(iface);
    boost::system::error_condition error;
    const std::string result = host::ExpandHostNameTemplate(
        configured, haveComputer ? computer : "unknown", iface, error);
    if (error) {
      QLOG_ERROR(log) << "Parsing formatted host name. Using: \"" << configured
                      << "\". Error message: " << error.message()
                      << ". Resulted malformed string: \"" << result
                      << "\". Please check that every variable is surrounded by '%'.";
      full = configured;
    } else {
      full = result;
    }
  } else if (haveComputer) {
    m_HostnameKind = 11;
    full = computer;
  } else {
    m_HostnameKind = 0;
    full = "unknown";
  }
  if (full.size() > host::kMaxHostName) {
    m_Hostname = full.substr(0, host::kMaxHostName);
    QLOG_WARNING(log) << "Maximum host name length is 31 chars. Trim the host name to \""
                   << m_Hostname << "\" from \"" << full << "\"";
  } else {
    m_Hostname = full;
    QLOG_INFO(log) << "Using host name: \"" << m_Hostname << "\"";
  }
  return m_Hostname;
}

// ---------------------------------------------------------------------------
// Listeners and listening sessions

int KyAppHost::OnOpenInitialSessions() { return NewSession(); }

void KyAppHost::NewListen() {
  QLOG_INFO(qlog::default_logger()) << "Trying to create new listen ";
  NewSession();
}

KySessionSingleServer* KyAppHost::OnCreateSessionSingleServerRc() {
  // Keep-alives go out every keep-alive period, counted in maintenance ticks.
  const unsigned tick = GetKtl().GetKTLMaintananceTimer();
  const unsigned ticks = tick != 0 && m_KeepAlive > tick ? m_KeepAlive / tick : 1;
  return new KySessionSingleServerRc(static_cast<KyHandlerSessionServerRc*>(nullptr), ticks);
}

KyHandlerSessionServer* KyAppHost::OnCreateHandlerSessionServerRc(KySessionSingleServer*) {
  return new KyHandlerSessionServerRc;
}

KyInputPlayer* KyAppHost::GetInputPlayer(const char*) {
  std::lock_guard<std::mutex> g(m_RcLock);
  if (!m_InputPlayer) {
    m_InputPlayer = std::make_unique<KyInputPlayer>();
    m_InputPlayer->Init();
  }
  return m_InputPlayer.get();
}

TunnelConfig::TunnelConfig* KyAppHost::GetTunnelConfig() {
  std::lock_guard<std::mutex> g(m_RcLock);
  if (!m_TunnelConfig && m_Config) {
    TunnelConfig::TunnelConfigParserHost parser(m_Config.get());
    auto config = std::make_unique<TunnelConfig::TunnelConfig>();
    config->loadConfiguration(parser);
    m_TunnelConfig = std::move(config);
  }
  return m_TunnelConfig.get();
}

int KyAppHost::NewSession() {
  if (GetStatus() > 4096) return 1;
  KySessionSingleServer* session = OnCreateSessionSingleServerRc();
  if (session == nullptr) {
    Close(true);
    return 1;
  }
  KyHandlerSessionServer* handler = OnCreateHandlerSessionServerRc(session);
  if (handler == nullptr) {
    delete session;
    Close(true);
    return 1;
  }
  KyString url;
  if (m_Config && m_Config->GetPortalURL(url) && url.GetUtf8() != nullptr)
    session->SetPortalURL(url.GetUtf8());
  session->SetHandler(handler);
  KySessionSingleServer::Accessmode mode;
  if (m_Config && AccessModeOf(m_Config->GetAccessMode(), mode)) session->SetAccessMode(mode);
  session->Open();
  return AddSession(session);
}

// ---------------------------------------------------------------------------
// Events

bool KyAppHost::ProcessEventI(KyEvent* event) {
  const unsigned type = event->GetType();
  kyDebug(" PEI %u ", type);
  switch (type) {
    case 10002:
      MaintenanceClose();
      break;
    case 1001:
      ProfileLineOpened(dynamic_cast<KyConnection*>(event->GetLiveSender()));
      ConnectionOpened(event);
      return KyApp::ProcessEventI(event);
    case kEvBindFailed:
      ProfileLineBindFailed(event);
      break;
    case 1003:
      ConnectionEnded(event);
      break;
    case 12001:
      NewGuest(event);
      break;
    case 12024:
      SessionEnded(event);
      return KyApp::ProcessEventI(event);
    case 12026:
      NewSession();
      break;
    case 12027:
      GuestLogin(event);
      break;
    case 12060:
    case 12061:
    case 12062:
      TunnelEvent(event);
      break;
    case kEvRetryProfiles:
      RetryUnopenedProfiles(event->GetParamMajor());
      break;
    default:
      if (HelpEvent(event) || RelayEvent(event) || LogEventRow(event)) return true;
      return KyApp::ProcessEventI(event);
  }
  delete event;
  return true;
}

void KyAppHost::ConnectionOpened(KyEvent* event) {
  auto* c = dynamic_cast<KyConnection*>(event->GetLiveSender());
  if (c == nullptr || c->GetConnectionType() != kRelayLine) return;
  KyPointerList<KyLumacast>* relays = GetLmList();
  for (int i = 0; i < relays->GetCount(); ++i) {
    if (relays->GetAt(i) != nullptr && relays->GetAt(i)->GetConnection() == c) {
      relays->GetAt(i)->ClearConnection();
      break;
    }
  }
  // A relay line the relay client handed over belongs to the host now.
  ConnectionListBlock();
  const bool listed = GetConnectionList()->Find(c) >= 0;
  ConnectionListRelease();
  if (!listed) AddConnection(c);
}

void KyAppHost::ConnectionEnded(KyEvent* event) {
  auto* c = dynamic_cast<KyConnection*>(event->GetLiveSender());
  if (c == nullptr) {
    HostTrace("\r\n!!!!!!!!!!!!!!!!NULL CONN ");
    return;
  }
  if (Ky* owner = c->GetUserPointer()) {
    const std::string kind = owner->GetRuntimeClass();
    if (kind == "KyGateway") {
      RemoveGateway(owner, true);
    } else if (kind == "KyLumacast") {
      RemoveLm(owner, true);
      DeleteEndedRelayLine(c);
      return;
    } else {
      HostTrace("Panic. Must be KyGateway or KyLumacast.");
      return;
    }
    RemoveConnection(c, true);
    return;
  }
  // A listening line ended: a fresh one takes its place.
  NewConnection(c);
  RemoveConnection(c, true);
}

void KyAppHost::NewGuest(KyEvent* event) {
  auto* guest = dynamic_cast<KySessionSingleServer*>(event->GetLiveSender());
  if (guest != nullptr) {
    // The guests already admitted hear that another one arrived.
    for (int i = 0; i < GetSessionList()->GetCount(); ++i) {
      auto* other = dynamic_cast<KySessionSingleServer*>(GetSessionList()->GetAt(i));
      if (other == nullptr || other == guest) continue;
      const int status = other->GetServerStatus();
      if (status >= 13 && status <= 1025) PostEvent(new KyEvent(other, 12051, 0, 0, 0u, nullptr));
    }
  }
  HelpRequestCancel();
  if (m_HrqStatus == kHrqPending) SetHrqStatus(kHrqGuestConnected);
  if (guest == nullptr) return;
  // A session that was ended while this event waited gets no answer: it is
  // closing already.
  const int status = guest->GetServerStatus();
  if (status == 0 || status >= KySessionSingleServer::kToClose) return;
  IncrementNumSimultaneousSessions();
  m_CountedSessions.push_back(guest);
  std::string first;
  if (GetSessionList()->GetCount() > 0) {
    auto* s = dynamic_cast<KySessionSingleServer*>(GetSessionList()->GetAt(0));
    if (s != nullptr) first = s->GetClientName();
  }
  // The guest limit counts guests whose login was accepted; a guest comes
  // in as long as a place is free, whatever the sessions before their
  // login do.
  bool full;
  {
    std::lock_guard<std::mutex> lock(m_GuestPlacesLock);
    full = m_GuestPlaces.size() >= GetMaxSimultaneousSessions();
  }
  if (full) {
    guest->SendDispatch(0, first.c_str());
    guest->Close(true);
    return;
  }
  // Callers before their login are bounded by the transport's account of
  // them (from their connection's accept on), not here.
  guest->SendDispatch(1, nullptr);
}

bool KyAppHost::TakeGuestPlace(const void* session) {
  std::lock_guard<std::mutex> lock(m_GuestPlacesLock);
  if (std::find(m_GuestPlaces.begin(), m_GuestPlaces.end(), session) != m_GuestPlaces.end())
    return true;
  if (m_GuestPlaces.size() >= GetMaxSimultaneousSessions()) return false;
  m_GuestPlaces.push_back(session);
  return true;
}

void KyAppHost::SessionEnded(KyEvent* event) {
  auto* s = dynamic_cast<KySessionSingleServer*>(event->GetLiveSender());
  if (s != nullptr) {
    {
      std::lock_guard<std::mutex> lock(m_GuestPlacesLock);
      m_GuestPlaces.erase(std::remove(m_GuestPlaces.begin(), m_GuestPlaces.end(), s),
                          m_GuestPlaces.end());
    }
    const std::string name = s->GetClientName();
    // Only a guest that logged in logs out: the count of guests stays true.
    const auto in = std::find(m_LoggedInSessions.begin(), m_LoggedInSessions.end(), s);
    if (in != m_LoggedInSessions.end()) {
      m_LoggedInSessions.erase(in);
      OnClientLogout(name.c_str());
    } else {
      // A guest who came for a help request and left before logging in
      // still ends that request.
      EndHelpRequestOfGuest();
    }
    if (!name.empty()) {
      LogZelvoEvent(Config::logevt_stopses, s->GetLogClientName().c_str());
    }
  }
  const auto counted = std::find(m_CountedSessions.begin(), m_CountedSessions.end(), s);
  const bool wasCounted = s != nullptr && counted != m_CountedSessions.end();
  if (wasCounted) m_CountedSessions.erase(counted);
  if (GetStatus() <= 4095) {
    if (wasCounted) DecrementNumSimultaneousSessions();
    if (m_HrqStatus == kHrqGuestConnected) OnCloseHelpRequest();
  }
  // A guest that came over a relay line takes the line with it.
  if (s != nullptr) {
    KyConnection* c = s->GetConnection() != nullptr ? s->GetConnection()
                                                    : GetLMConnectionForSession(s);
    if (c != nullptr && c->GetConnectionType() == kRelayLine) c->Close();
  }
}

void KyAppHost::GuestLogin(KyEvent* event) {
  auto* s = dynamic_cast<KySessionSingleServer*>(event->GetLiveSender());
  // A session counts once, however many times its login is reported.
  if (s != nullptr &&
      std::find(m_LoggedInSessions.begin(), m_LoggedInSessions.end(), s) == m_LoggedInSessions.end()) {
    m_LoggedInSessions.push_back(s);
    OnClientLogin(s->GetClientName().c_str());
  }
  if (s != nullptr && s->GetConnection() == nullptr) {
    // A guest that came over a relay line: the line becomes the session's,
    // and the guest, told that retransmissions are off, gets none.
    KyConnection* relay = GetLMConnectionForSession(s);
    if (relay != nullptr && RetransmissionsDisabled() &&
        KySessionSingleServer::IsReliableLineDevice(relay->GetKtlDevice())) {
      s->DisableRetransmissions();
      if (s->RetransmissionsOff())
        QLOG_INFO(qlog::default_logger()) << "Guest session on relay line "
                                          << logged(relay->GetName()) << ": retransmissions off";
    }
    s->SetConnection(relay);
  }
  LogZelvoEvent(Config::logevt_startses, static_cast<const char*>(event->GetDataPointer()));
}

void KyAppHost::OnClientLogin(const char*) {
  ++m_GuestsLoggedIn;
  SetStatus(kGuestLoggedIn);
}

void KyAppHost::OnClientLogout(const char*) {
  // The host is idle again only when the last guest has left.
  int in = m_GuestsLoggedIn.load();
  while (in > 0 && !m_GuestsLoggedIn.compare_exchange_weak(in, in - 1)) {
  }
  if (in <= 1 && GetStatus() == kGuestLoggedIn) SetStatus(kNoGuest);
  EndHelpRequestOfGuest();
}

void KyAppHost::EndHelpRequestOfGuest() {
  if (m_HrqStatus != kHrqIdle && m_HrqStatus != kHrqNever) {
    DropHelpGateway();
    SetHrqStatus(kHrqIdle);
    if (m_HrqPass == 2) {
      m_HrqIndex = -1;
      m_HrqPass = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Exit on idle and the periodic step

int KyAppHost::SetExitOnIdle(unsigned seconds) {
  int none = 0;
  if (!m_ExitPending.compare_exchange_strong(none, 1)) return 1;
  if (seconds == 0) DoExitOnIdle();
  m_ExitThread = std::thread([this, seconds] {
    std::unique_lock<std::mutex> lock(m_ExitMutex);
    // Nothing shortens the wait but the end of this object.
    if (m_ExitWake.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_ExitCancelled; }))
      return;
    lock.unlock();
    DoExitOnIdle();
  });
  return 0;
}

void KyAppHost::DoExitOnIdle() {
  while (GetStatus() == kGuestLoggedIn) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m_ExitPending.store(3);
  CloseI();
  Logins().Close();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(kExitIdle);
}

void KyAppHost::onTimer() {
  if (m_QfmStarted.load()) QfmKeepAlive();
  KeepAliveLumacast();
  CheckOrphanLumacastConnections();
  RetryPortalConnection();
  // The profiles are tried on the event loop, where opens and closes of
  // connections are not raced.
  RequestProfileRetry();
  // Keep-alives on the guest sessions (each counts its own period), sent on
  // the event loop: this runs on a transport thread, beside the loop that
  // deletes sessions.
  KeepAliveTick();
  // The last burst of repeated session refusals is summarised.
  for (const std::string& line : KySessionSingleServer::Refusals().Ended())
    QLOG_WARNING(qlog::default_logger()) << line;
  // What the connections and sessions that ended freed goes back to the
  // system (engine_process.hpp).
  host::ReturnFreeMemory();
}

// ---------------------------------------------------------------------------
// File manager

namespace {

u32 kyAppQfmServerPost(_QFM_POST* post) {
  auto* app = dynamic_cast<KyAppHost*>(kyApp());
  return app != nullptr ? app->QfmServerPost(post) : 1;
}

}  // namespace

int KyAppHost::OnOpenFileServer() {
  QfmInitRecord record{};
  record.version = 0x100;
  record.post = kyAppQfmServerPost;
  record.context = reinterpret_cast<std::uintptr_t>(this);
  record.mask = 31;
  QfmInit(&record);
  m_QfmStarted.store(true);
  return 0;
}

KySessionSingleServer* KyAppHost::FindSessionForStation(const unsigned char* station) {
  KySessionSingleServer* found = nullptr;
  SessionListBlock();
  for (int i = 0; i < GetSessionList()->GetCount() && found == nullptr; ++i) {
    auto* s = dynamic_cast<KySessionSingleServer*>(GetSessionList()->GetAt(i));
    if (s != nullptr && std::memcmp(s->GetKtlAddress(), station, 6) == 0) found = s;
  }
  SessionListRelease();
  return found;
}

bool KyAppHost::MakePostUser(KySessionSingleServer* session, KyUser& user) {
  if (session->GetAccessMode() == KySessionSingleServer::system_authentication) {
    auto* handler = dynamic_cast<KyHandlerSessionServer*>(session->GetHandler());
    // The file manager's thread: the name is read as a copy.
    const std::string name = handler != nullptr ? handler->UserName().substr(0, 80) : "";
    if (!name.empty()) return user.CreateAsLoginName(name.c_str());
    HostTrace(" NHAN ");
  }
  return user.CreateAsDisplayOwner();
}

unsigned KyAppHost::QfmServerPost(_QFM_POST* post) {
  kyDebug("kyAppQfmServerPost 0x%x ", static_cast<unsigned>(post->code));
  KySessionSingleServer* session = FindSessionForStation(post->peer.KtlStation);
  if (session == nullptr) return post->code == QFM_POST_THREADRIGHTS ? 1 : 0;
  KyUser user;
  const bool haveUser = MakePostUser(session, user);
  u8* body = post->data;
  switch (post->code) {
    case 2: {
      const u32 flags = session->GetFeatureFlags(), flagsEx = session->GetFeatureFlagsEx();
      const u64 one = 1;
      std::memcpy(body, &flags, 4);
      std::memcpy(body + 4, &flagsEx, 4);
      std::memcpy(body + 8, &one, 8);
      return 0;
    }
    case 6: {
      u32 kind = 0;
      std::memcpy(&kind, body, 4);
      std::string path(reinterpret_cast<const char*>(body + 4),
                       strnlen(reinterpret_cast<const char*>(body + 4), QFM_POST_DATA - 4));
      if (path.size() >= 2 && path[1] == ':') {
        path = path.substr(2);
        for (char& c : path)
          if (c == '\\') c = '/';
      }
      LogZelvoEvent(kind == 96 ? Config::logevt_recvfile : Config::logevt_sendfile, path.c_str());
      return 0;
    }
    case 7: case 8: case 9: case 10: case 22:
      // Power orders are not carried out on this platform; the guest hears so.
      return kQfmNotSupported;
    case 12: {
      u32 start = 0;
      std::memcpy(&start, body, 4);
      const std::string name = session->GetLogClientName();
      LogZelvoEvent(start != 0 ? Config::logevt_startqfm : Config::logevt_stopqfm, name.c_str());
      return 0;
    }
    case 15:
      QFMUserCommand(post, session->GetFeatureFlagsEx(), user);
      return 0;
    case 16:
      // The posting thread keeps the guest's user; without one it gets none.
      return haveUser && user.Impersonate() ? 0 : 1;
    default:
      return 0;
  }
}

void KyAppHost::QFMUserCommand(_QFM_POST* post, unsigned rights, KyUser& user) {
  const std::string text(reinterpret_cast<const char*>(post->data),
                         strnlen(reinterpret_cast<const char*>(post->data), QFM_POST_DATA));
  kyDebug("\r\nKy_QFMUserCommand: %s", LogText(text).c_str());
  i16 result = -1;
  const std::size_t eq = text.find('=');
  std::string name = eq == std::string::npos ? "" : text.substr(0, eq);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (eq == std::string::npos) {
    result = -1;
  } else if (name == "SHOWMSG") {
    if ((rights & 0x30000) == 0) {
      kyDebug("-Insufficient rights 0x%x ", rights);
      result = -2;
    } else {
      char path[512];
      ky_ExpandEnvironmentStrings(text.c_str() + eq + 1, path, sizeof path);
      FILE* file = nullptr;
      {
        // The guest names the file: it is opened with the guest's rights.
        KyImpersonation asGuest(user);
        if (asGuest.active()) file = std::fopen(path, "r");
      }
      if (file == nullptr) {
        kyDebug("\r\nCan't open message file: %s", LogText(path).c_str());
      } else {
        char* message = static_cast<char*>(std::calloc(256, 1));
        std::fread(message, 1, 255, file);
        std::fclose(file);
        PostEvent(new KyEvent(this, 10102, 0, 0, message, 1, nullptr));
        result = 0;
      }
    }
  } else if (name == "GET_INVENTORY") {
    if ((rights & 0x40000) == 0) {
      kyDebug("-Insufficient rights 0x%x ", rights);
      result = -2;
    }
  } else {
    kyDebug("\r\nUnsupported QFMUserCommand: %s", LogText(name).c_str());
  }
  std::memcpy(post->data, &result, 2);
}

// ---------------------------------------------------------------------------
// What the session server asks

bool KyAppHost::AllowEmptyHostPassword() {
  return K3HlpGetPrivateProfileInt("HOST", "AllowEmptyHostPassword", 0) == 1;
}

std::string KyAppHost::GetLogCustomGuestName() {
  // Called from guest sessions' threads: holds the configuration it reads.
  std::string name;
  const std::shared_ptr<Config> config = GetConfiguration();
  if (config) config->getLogCustomGuestName(name);
  return name;
}

bool KyAppHost::RetransmissionsDisabled() {
  return (K3HlpGetPrivateProfileInt("HOST", "DisableRetransmissions", 1) & 0xFF) != 0;
}
