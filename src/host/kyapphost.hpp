// The host application object: loads host.xml (migrating and upgrading it),
// opens the transport with the host's sizes and the listeners of the
// configured profiles, keeps one listening guest session ready, names the
// host and answers the guest sessions' events. It is also the session
// server's view of the host (sessionserver::HostOperations).
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/system/network_interfaces.hpp"
#include "framework/kyapp.hpp"
#include "sessionserver/host_operations.hpp"

class KyXmlConfigZelvoHost;
class KyInputPlayer;
class KyEndpointStatus;
class KySessionSingleServer;
class KyUser;
struct _QFM_POST;
class KyHandlerSessionServer;
struct KyQssLoginContext;
class KyHandlerSessionClient;
class KyHandlerConnection;
class KyGateway;
class KyConnectionLineTcp;
class KyConnectionLineSerial;
class KyBroadcastAddress;
class KyXmlTagInstance;
class KyStation;

namespace kcc {
struct HostInfo;
}

namespace host {

// Host-name template expansion: %C% computer name, %L% login user, %M% MAC
// and %A% IPv4 of the main interface, any other name an environment
// variable (names without regard to case). An unfinished variable sets
// `error`; the partial result is returned.
std::string ExpandHostNameTemplate(const char* text, const std::string& computer,
                                   const NetworkInterfaceInfo& iface,
                                   boost::system::error_condition& error);

// The login user: the first non-empty of SUDO_USER, USERNAME, USER, else "root".
std::string LoginUserName();

// Host names are cut to this many characters.
constexpr std::size_t kMaxHostName = 31;

}  // namespace host

class KyAppHost : public KyApp, public sessionserver::HostOperations {
 public:
  enum Status : int { kNoGuest = 3, kGuestLoggedIn = 4, kOpenFailed = 4102 };
  static constexpr unsigned kMaxGuests = 8;
  // Callers before their login (a connection to a guest line from its
  // accept, with its calls and sessions, or a session on any other line),
  // in all and from one address, until a login is accepted on them
  // (host.ini [HOST] "MaxSessionsBeforeLogin",
  // "MaxSessionsBeforeLoginPerAddress"; 0 or missing: these). They are
  // counted in the transport's account of callers (ktl/hlp/k3hlp_callers.hpp).
  static constexpr unsigned kMaxSessionsBeforeLogin = 32;
  static constexpr unsigned kMaxSessionsBeforeLoginPerAddress = 4;
  // Callers ended to make room for a new one that may still be closing
  // when a further one is to be ended.
  static constexpr unsigned kEndingCallers = 8;
  // The largest "MaxSessionsBeforeLogin" taken (larger values are cut to it):
  // the transport's tables are sized from the setting, and level 2 numbers
  // at most 252 sessions.
  static constexpr unsigned kMostSessionsBeforeLogin = 128;
  // Level-3 stream handles and level-2 port records the transport opens
  // with, so that the guests (kMaxGuests, each with its file transfer) and
  // `beforeLogin` callers before their login (and those still closing after
  // they were ended to make room) always find theirs, beside the listen
  // waiting for the next caller, the host's own services and guests'
  // sessions still ending while new guests arrive.
  struct TransportTables {
    unsigned streams;
    unsigned ports;
  };
  static TransportTables TablesFor(unsigned beforeLogin);
  static constexpr unsigned kRelayLine = 4;  // connection type of a relay line

  KyAppHost();
  ~KyAppHost() override;

  const char* GetRuntimeClass() override { return "KyAppHost"; }
  bool ProcessEventI(KyEvent* event) override;
  int Open() override;
  int CloseI() override;
  bool CloseIsProtected() override;
  void NewListen() override;
  int OnOpenInitialConnections() override;
  int OnOpenInitialSessions() override;

  // Configuration. The loaded host.xml (null before an open and after a close),
  // for the engine's main thread, which alone replaces it.
  KyXmlConfigZelvoHost* GetConfig() { return m_Config.get(); }
  // Loads host.xml (or migrates ZelvoHost.xml, or takes the defaults);
  // 0 on success, 1 when not even the defaults load.
  virtual int OnOpenConfiguration();
  // Writes a first host.xml that gives the display owner full access (none
  // when there is no display owner or it is root), then loads it. 0 on
  // success (also when no owner was named), 1 on failure.
  int AddDisplayOwnerToDefaultConfigAndSave();
  // Upgrades legacy stored passwords and stores the file once per upgraded value.
  boost::system::error_code UpdatePasswordsIfNeeded(const char* path, KyXmlConfigZelvoHost* config);
  static std::string GetConfigFile();
  static std::string GetConfigFileOld();

  // The local user's text for closing a protected host; 0 when given.
  virtual int OnEnterPasswordMaintenance(KyString& text);

  // Relay periods (seconds); each returns the previous value.
  unsigned SetKeepAliveTimer(unsigned seconds);
  unsigned SetUrlResolveTimer(unsigned seconds);
  unsigned GetKeepAliveTimer() const { return m_KeepAlive; }
  unsigned GetUrlResolveTimer() const { return m_UrlResolve; }

  // Naming: the host name, computed once (also what the session server
  // asks for its security-server logins).
  std::string GetHostname();
  unsigned GetHostnameKind() const { return m_HostnameKind; }

  // Listening sessions: a new one opened and added (0), or none (1).
  int NewSession();
  virtual KySessionSingleServer* OnCreateSessionSingleServerRc();
  virtual KyHandlerSessionServer* OnCreateHandlerSessionServerRc(KySessionSingleServer* session);
  // Replaces `old` in the session list by a fresh session with its handler
  // (the old one is taken off the list, not deleted); the new one's Open()
  // result, or 1 when the host closes or no session could be made.
  int Reopen(KySessionSingleServer* old);
  // The server session whose session id text is `id`, or null.
  KySessionSingleServer* GetSessionByQRCId(const std::string& id);
  // The client name of the first session of the list ("" for none).
  std::string GetClientNames();
  // Withdraws every confirmation of access by e-mail still open at the
  // portal (the host stops or restarts).
  void CancelConfAccessViaEmailServerSessions();

  // File manager: starts it with this object's post entry; 0.
  virtual int OnOpenFileServer();
  // A post of the file manager (on its threads). Thread-rights posts answer
  // 0 only when the thread now has the guest's user; power posts answer
  // kQfmNotSupported; everything else 0.
  unsigned QfmServerPost(_QFM_POST* post);
  static constexpr unsigned kQfmNotSupported = 17;
  // A guest's user command NAME=VALUE, run as `user`; the result (0, -1
  // unknown or failed, -2 insufficient rights) goes as an i16 over the first
  // two bytes of the body.
  void QFMUserCommand(_QFM_POST* post, unsigned rights, KyUser& user);
  // The guest session whose peer station is `station`, or null.
  virtual KySessionSingleServer* FindSessionForStation(const unsigned char* station);
  // The user a post of `session` acts as: the session's system user, else
  // the display owner.
  virtual bool MakePostUser(KySessionSingleServer* session, KyUser& user);
  // Event log. An entry for the event attribute `event` (a logevt_*
  // keyword) with an optional text, written to the destinations that want
  // it: 1 when none does (or without configuration), else the log
  // requester's result.
  virtual int LogZelvoEvent(unsigned event, const char* text);
  virtual void LogZelvoEventToWindowMessage(unsigned, const char*) {}
  // Opens the local event-log file and the log requester (at every open).
  virtual int OnOpenLogging();
  virtual void OnLoggingLocalOpened(int) {}
  virtual void OnLoggingServerOpened(int) {}
  // Closes what OnOpenLogging opened.
  void CloseLogging();
  // The name that tags event-log records: filled once (the first
  // connection that opens names it).
  void SetAutoHostName(const std::string& name) override;
  std::string GetAutoHostName();

  // Help requests: one configured entry at a time.
  enum HrqStatus : unsigned {
    kHrqNever = 0xFFFFFFFFu,
    kHrqIdle = 0,
    kHrqOpening = 1,
    kHrqConnecting = 2,
    kHrqLookingUp = 3,
    kHrqSilent = 4,
    kHrqPending = 5,
    kHrqGuestConnected = 6,
    kHrqClosing = 7,
  };
  virtual void OnOpenHelpRequest(int index, KyHandlerSessionClient* client,
                                 KyHandlerConnection* connection);
  virtual void OnHelpRequest(int index);
  virtual void OnCloseHelpRequest();
  // Looks providers up and sends each the request; the providers that were
  // found (kept by the host), or null.
  KyList<KyStation*>* HelpRequest(const char* service, const char* description, int timeout,
                                  int maximum);
  // Withdraws the request from every provider; true when one took it.
  bool HelpRequestCancel();
  bool IsHelpRequestPending() const { return m_HrqProviders != nullptr; }
  void SetHelpRequestNametype(unsigned type) { m_HrqNametype = type; }
  unsigned GetHelpRequestNametype() const { return m_HrqNametype; }
  int GetHelpRequestIndex() const { return m_HrqIndex; }
  int GetHelpRequestPass() const { return m_HrqPass; }
  unsigned GetHrqStatus() const { return m_HrqStatus; }
  void SetHrqStatus(unsigned status);
  KyGateway* GetHelpRequestGateway() const { return m_HrqGateway; }
  virtual void OnHrqStatusChange(unsigned) {}
  virtual const char* GetProxyAddressForHrqEntry(int) { return nullptr; }
  virtual void OnReopenHelpRequest(int) {}

  // Opens a chat with the first admitted guest that has a handler: 0, or 1
  // when no guest can chat.
  int Chat();
  // Chat relay to the admitted guests (status above 12). A wide text: UTF-8
  // to guests that take it, single-byte text to the others; 1 for null.
  int SendChatEx(const unsigned short* text, const void* extra);
  // UTF-8 and/or single-byte text as given; 0.
  int SendChatEx(const unsigned char* utf8, const unsigned char* text, const void* extra);
  // Ends the chat on every admitted guest (the Escape character); 0.
  int SendChatEnd();

  // Listeners of the communication profiles and their replacement.
  virtual KyHandlerConnection* OnCreateHandlerConnection(KyConnection* connection);
  // The addresses of the named address lists a UDP profile of `config`
  // (null: the loaded configuration) refers to; false when a list cannot be
  // resolved.
  bool SetBroadcastLists(KyList<KyBroadcastAddress>* list, KyXmlTagInstance* profile,
                         KyXmlConfigZelvoHost* config = nullptr);
  // Opens the UDP net of a profile of `config`; false when it did not open
  // (its port is taken), to be tried again.
  virtual bool OpenUdpProfile(KyXmlConfigZelvoHost& config, KyXmlTagInstance* profile,
                              const std::string& name, int receive, int send);
  // UDP profiles whose nets did not open are tried again on the event loop:
  // the maintenance step posts this event (one at a time) while some wait.
  static constexpr unsigned kEvRetryProfiles = 10010;
  // The maintenance step's part (the transport's thread): asks the event
  // loop to try the waiting profiles again.
  void RequestProfileRetry();
  // Tries again the profiles of this open that did not open (on the event
  // loop, for the open `round` that asked). Each is looked up by name and
  // port in the configuration as it is now and tried only while it is still
  // an enabled UDP profile there; a close in between ends the retry.
  void RetryUnopenedProfiles(unsigned round);
  // The profile's and its modem definition's settings; true when every one
  // was found.
  bool SetSerialProperties(KyConnectionLineSerial* line, KyXmlTagInstance* profile);
  // A fresh listening line of the same kind as `ended`: 0, else 1 (also for
  // a line that was not opened as a listener, a relay line and the portal line).
  int NewConnection(KyConnection* ended);
  KyConnection* ConnectionFromPDCB(void* posted) override;
  virtual void OnOpenConnectionTcp(const char*, unsigned, unsigned short, unsigned short) {}
  virtual void OnOpenConnectionUdp(const char*, unsigned, unsigned short, unsigned short) {}
  virtual void OnOpenConnectionSerial(const char*, char*, char*) {}

  // The portal line: listens on 127.0.0.1 at a port the system chooses,
  // which goes into `info` (0 when the line could not listen); a portal
  // line already open is closed first. False (logged) when it does not listen.
  bool StartPortalListen(kcc::HostInfo& info);
  KyConnection* GetPortalConnection();
  // The portal settings and this host's description for the cloud
  // controller; false when the portal is not to be started (the host
  // application has none; the GUI bridge reads them from host.xml).
  virtual bool GetPortalSettings(std::string& url, std::string& user, std::string& password,
                                 std::string& enrollmentKey, bool& ignoreCertificateError,
                                 kcc::HostInfo& info);
  // Starts the application's portal connection with the portal settings
  // once the portal line listens; false when nothing was started (no
  // connection, no settings, or the portal line did not listen: then the
  // connection is stopped and the maintenance step tries again).
  bool StartPortalConnection();
  // The maintenance step's part: a portal start whose line did not listen
  // is tried again. CancelPortalRetry drops it (the portal was stopped).
  void RetryPortalConnection();
  void CancelPortalRetry() { m_PortalRetry = false; }
  virtual void OnOpenConnectionPortal(const char* name, const char* url, unsigned short port);

  // Relay links. The engine program installs the relay client's factory
  // and the setter of its CA bundle (the relay client lies above this
  // library).
  static void SetRelayClientFactory(std::function<KyLumacast*()> factory,
                                    std::function<void(const std::string&)> caBundle);
  virtual KyLumacast* KyLumacastFactory();
  virtual void DialupLumacast(KyXmlTagInstance*) {}
  // Whether the computer's name resolves to an IPv4 address other than
  // loopback.
  virtual bool HasIPAddress();
  // A relay client for the profile (null: the first relay profile). Without
  // an address yet its login waits on a thread of its own.
  void EstablishLumacast(KyXmlTagInstance* profile);
  virtual void OnOpenConnectionLumacast(const char*) {}
  const char* GetLumacastQualifier() { return "HST"; }
  const char* GetLumacastDisplayname() { return "Username"; }
  // The periodic step's relay work: idle relay clients let go, relay lines
  // without a guest after 180 s closed (looked at every 90 s).
  void KeepAliveLumacast() override;
  void CheckOrphanLumacastConnections();
  void CloseLumacastServerSessions() override;
  // The relay line that carries a session, or null.
  KyConnection* GetLMConnectionForSession(KySession* session);
  // Some session talks to that station.
  bool HaveSessionForStation(KyStation* station);
  // The relay logins of `client` (current or replaced) that were to run on
  // the ended relay line go when they never opened: a new line brings a new
  // login, which would otherwise take their place and leave them behind.
  static void DropLoginOfEndedLine(KyLumacast* client, KyConnection* line);
  // An ended relay line leaves the connection list and is deleted. A line
  // that never opened was never listed: it is deleted all the same, unless a
  // relay client's login (current or replaced) still runs on it.
  void DeleteEndedRelayLine(KyConnection* line);

  // Registers the public names and reports the name, host UUID and addresses.
  int AddHostname();
  static void GetHostUUID(std::string& uuid, std::string& second);
  virtual void OnHostname(const char*) {}
  virtual void OnHostUUID(const char*) {}
  virtual void OnAddName(const char*, unsigned) {}
  virtual void OnAddressText(const char*) {}
  virtual void OnOpenNameServers();
  virtual int OnInitializeEncryption();

  // Local-user hooks (the GUI bridge shows these).
  virtual void OnMessageModal(char*) {}
  virtual void OnMessageNonmodal(char*) {}
  virtual void OnModemString(char*) {}
  virtual void hostMonitorHandleEventLoop() {}
  // Checks the desktop permissions the host needs at start-up; the GUI
  // bridge asks the local user for the missing ones.
  virtual void CheckSystemPermissions() {}
  const char* GetMessageFormatI(unsigned id) override;

  // Guest log-in state: status 4 while a guest is logged in, 3 after.
  virtual void OnClientLogin(const char* name);
  virtual void OnClientLogout(const char* name);
  // Ends a help request once the guest who came for it has left.
  void EndHelpRequestOfGuest();

  // Exit on idle: after `seconds` (and once no guest is logged in) the host
  // closes and the process ends with kExitIdle. 1 when an exit is already
  // pending, else 0. Zero seconds exits at once.
  int SetExitOnIdle(unsigned seconds);
  int GetExitPending() const { return m_ExitPending.load(); }
  [[noreturn]] void DoExitOnIdle();
  static constexpr int kExitIdle = 117;

  // The maintenance-period step (a transport thread): keeps the file
  // manager's sessions alive and asks the event loop to try the profiles
  // that did not open again.
  void onTimer() override;

  // sessionserver::HostOperations. The guest sessions' threads hold the
  // configuration they read, so a close or a reload never frees it under them.
  std::shared_ptr<KyXmlConfigZelvoHost> GetConfiguration() override {
    return std::atomic_load(&m_Config);
  }
  bool AllowEmptyHostPassword() override;
  // Security server: the capability bits its servers announced when it was
  // opened (0x20, else 0x80, else 0x04; 0x800, 0x1000), or at the last
  // refresh (each bit as announced); Windows logins go through it with 0x80.
  // With `refresh`, the servers are asked again in the background (see
  // RefreshSecurityServerInformation).
  bool SecurityServerHandlesWindowsLogins() override;
  unsigned SecurityServerCapabilities(bool refresh) override;
  // In the security-server access mode, with the client started: asks the
  // servers for their capabilities again on a thread of its own (one
  // refresh at a time) and, when they answer, keeps them, stamps the time
  // and shows the server count. Returns at once.
  void RefreshSecurityServerInformation() override;
  // The login client of guests in the security-server access mode (null in
  // other modes or when it could not be opened).
  sessionserver::SecurityServer* GetSecurityServer() override;
  // The security-server login client's context (made on first use).
  KyQssLoginContext* GetQssLogin();
  // In the security-server access mode: starts the login client with the
  // configured public key and asks the servers for their capabilities
  // (blocks for the servers' answers). 0; a client that cannot start or
  // servers that do not answer leave the capabilities as they were.
  virtual int OnOpenSecurityServer();
  std::string GetLogCustomGuestName() override;
  bool RetransmissionsDisabled() override;
  std::string PamService() override { return "login"; }
  bool TakeGuestPlace(const void* session) override;
  // The one input player of the host (made on first use) and the tunnel
  // configuration read from host.xml (read on first use).
  KyInputPlayer* GetInputPlayer(const char* display) override;
  TunnelConfig::TunnelConfig* GetTunnelConfig() override;
  // The prober of the allowed tunnel destinations, made with this object;
  // it runs while at least one guest's tunnel is started.
  KyEndpointStatus* GetEndpointStat() override { return m_EndpointStat.get(); }
  unsigned GetCountTunnelSessions() const { return m_CountTunnelSessions; }

 protected:
  void SetupDisplay();
  // The computer's IPv4 addresses (host order); their count.
  virtual unsigned LocalAddresses(std::uint32_t* out, unsigned room);
  // The clock of the relay-line check (seconds).
  virtual std::time_t NowSeconds();
  // The destinations OnOpenLogging found open.
  void SetLogOpen(bool local, bool server) {
    m_LogLocalOpen = local;
    m_LogQssOpen = server;
  }
  // Hands one record to the event-log requester.
  virtual int WriteLogRecord(unsigned char code, std::string& text, unsigned char mask);
  // The provider lookup and the request to one provider (the transport's).
  virtual KyList<KyStation*>* BrowseProviders(unsigned type, const char* service, bool wait,
                                              unsigned timeout, unsigned maximum);
  virtual bool SendHelpRequest(KyStation* provider, const char* service, const char* text,
                               bool cancel, unsigned timeout);
  // Opens the help-request gateway over `line` to `address`; its result.
  virtual unsigned OpenHelpGateway(KyGateway* gateway, KyConnectionLineTcp* line,
                                   const char* address, KyHandlerSessionClient* client,
                                   KyHandlerConnection* connection);

 private:
  bool HelpEvent(KyEvent* event);
  void HelpContinueA(KyEvent* event, bool relay);
  void HelpContinueB();
  void HelpContinueC();
  void HelpGiveUp(bool traceConflict);
  void DropHelpGateway();
  void LocalUserEndedChat();
  void ShowGuestMessage(KyEvent* event);
  bool LogEventRow(KyEvent* event);
  struct RelayLogin {
    std::string url, user, domain, password, host;
  };
  void OpenRelay(KyLumacast* client, const RelayLogin& login);
  void StopRelayWaits();
  bool RelayEvent(KyEvent* event);
  void ConnectionOpened(KyEvent* event);
  void ConnectionEnded(KyEvent* event);
  // A profile's listening TCP line that could not bind its port is logged
  // once, until a line of the profile listens (which is logged too); the
  // line and its replacements keep trying meanwhile.
  void ProfileLineBindFailed(KyEvent* event);
  void ProfileLineOpened(KyConnection* line);
  void NewGuest(KyEvent* event);
  void SessionEnded(KyEvent* event);
  void GuestLogin(KyEvent* event);
  void MaintenanceClose();
  // A configuration object with `path` loaded into it, and the load's result.
  static std::shared_ptr<KyXmlConfigZelvoHost> LoadConfigurationFile(const std::string& path,
                                                                      unsigned& rc);
  // Makes `config` the host's configuration (null: none).
  void SetConfig(std::shared_ptr<KyXmlConfigZelvoHost> config);
  // Stops the security server's login client (the host closes).
  void StopSecurityServer();
  struct SecurityServerLink;
  void RefreshSecurityServerNow(SecurityServerLink* link, unsigned generation);
  // Lets no further refresh start and waits for one under way (the host
  // goes).
  void EndSecurityServerRefresh();
  // 12060 (a guest's tunnel started), 12061 (stopped), 12062 (the prober's
  // report changed).
  void TunnelEvent(KyEvent* event);

  // Replaced only on the main thread, always with an atomic store: other
  // threads take their reference with an atomic load.
  std::shared_ptr<KyXmlConfigZelvoHost> m_Config;
  // Guests logged in now: the idle exit waits until none is.
  std::atomic<int> m_GuestsLoggedIn{0};
  std::vector<const void*> m_LoggedInSessions;
  // Sessions whose login was accepted (at most the guest limit), until they
  // end; taken on the sessions' threads.
  std::mutex m_GuestPlacesLock;
  std::vector<const void*> m_GuestPlaces;
  // Sessions counted among the simultaneous sessions at their dispatch: only
  // their end takes one off (a listening session that ends before its
  // caller finished the set-up was never counted).
  std::vector<const void*> m_CountedSessions;
  unsigned m_MaxBeforeLogin = kMaxSessionsBeforeLogin;
  unsigned m_MaxBeforeLoginPerAddress = kMaxSessionsBeforeLoginPerAddress;
  // Reads the bounds of callers before their login from host.ini.
  void ReadSessionsBeforeLoginBounds();
  // The security server's login client and what it announced.
  struct SecurityServerLinkFree {
    void operator()(SecurityServerLink* link) const;
  };
  SecurityServerLink* Link();
  std::once_flag m_SecurityServerOnce;
  std::unique_ptr<SecurityServerLink, SecurityServerLinkFree> m_SecurityServerLink;
  std::string m_Hostname;
  bool m_HaveHostname = false;
  bool m_HostnameRegistered = false;
  bool m_UsernameRegistered = false;
  // The registrations of the public names, which run on while the open goes
  // on; one still under way when the host goes is cancelled.
  struct NameRegistrations;
  struct NameRegistrationsFree {
    void operator()(NameRegistrations* names) const;
  };
  std::unique_ptr<NameRegistrations, NameRegistrationsFree> m_NameRegistrations;
  unsigned m_HostnameKind = 0;
  unsigned m_KeepAlive = 0;
  unsigned m_UrlResolve = 0;
  std::atomic<bool> m_QfmStarted{false};
  std::atomic<int> m_ExitPending{0};
  std::mutex m_ExitMutex;
  std::condition_variable m_ExitWake;
  bool m_ExitCancelled = false;
  std::thread m_ExitThread;

  // Remote control: the input player and the tunnel configuration.
  std::mutex m_RcLock;
  std::unique_ptr<KyInputPlayer> m_InputPlayer;
  std::unique_ptr<TunnelConfig::TunnelConfig> m_TunnelConfig;
  // The prober (it posts 12062 to this object) and the started tunnels.
  // Declared after the tunnel configuration, so it stops before that goes.
  struct EndpointStatDeleter {
    void operator()(KyEndpointStatus* status) const;
  };
  static KyEndpointStatus* NewEndpointStatus(KyAppHost* host);
  std::unique_ptr<KyEndpointStatus, EndpointStatDeleter> m_EndpointStat{NewEndpointStatus(this)};
  std::uint8_t m_CountTunnelSessions = 0;

  // Event log.
  std::atomic<bool> m_LogLocalOpen{false};
  std::atomic<bool> m_LogQssOpen{false};
  std::uint32_t m_LogCounter = 0;
  std::mutex m_AutoNameMutex;
  std::string m_AutoHostName;

  // Relay links: the logins waiting for an address, and the line check.
  std::mutex m_RelayMutex;
  std::condition_variable m_RelayWake;
  bool m_RelayStop = false;
  std::vector<std::thread> m_RelayThreads;
  long m_OrphanLast = 0;
  std::atomic<bool> m_OrphanRunning{false};

  // Portal start: one at a time; set while a start waits for its line.
  std::mutex m_PortalStartLock;
  std::atomic<bool> m_PortalRetry{false};
  // The enabled UDP profiles of this open whose nets did not open, by name
  // and receive port. An open makes the list afresh (and counts a new
  // round), a close empties it; a retry holds the lock while it opens nets,
  // so a close waits for it before it closes the connections, and a retry
  // asked for by an earlier round does nothing.
  struct UnopenedProfile {
    std::string name;
    int port;
  };
  std::mutex m_UnopenedLock;
  std::vector<UnopenedProfile> m_UnopenedProfiles;
  unsigned m_ProfilesRound = 0;
  // A retry event of the current round waits on the event loop.
  bool m_ProfileRetryPosted = false;
  // The TCP profiles of this open whose lines could not bind their port and
  // have not listened since, by name and receive port (under the same lock).
  std::set<std::pair<std::string, unsigned>> m_UnboundLines;
  // Empties the lists and starts a new round (an open or a close).
  void ForgetUnopenedProfiles();

  // Help request.
  KyList<KyStation*>* m_HrqProviders = nullptr;
  KyGateway* m_HrqGateway = nullptr;
  unsigned m_HrqStatus = kHrqNever;
  int m_HrqIndex = -1;
  int m_HrqPass = 0;
  unsigned m_HrqSilent = 0;
  unsigned m_HrqNametype = 4;
  std::string m_HrqProxy;
};
