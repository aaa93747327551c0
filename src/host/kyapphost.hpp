// The host application object: loads host.xml (migrating and upgrading it),
// opens the transport with the host's sizes and the listeners of the
// configured profiles, keeps one listening guest session ready, names the
// host and answers the guest sessions' events. It is also the session
// server's view of the host (sessionserver::HostOperations).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

  // Configuration. The loaded host.xml (null before an open and after a close).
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
  // Event-log entry `event` with an optional text.
  virtual void LogZelvoEvent(unsigned event, const char* text);

  // Guest log-in state: status 4 while a guest is logged in, 3 after.
  virtual void OnClientLogin(const char* name);
  virtual void OnClientLogout(const char* name);

  // Exit on idle: after `seconds` (and once no guest is logged in) the host
  // closes and the process ends with kExitIdle. 1 when an exit is already
  // pending, else 0. Zero seconds exits at once.
  int SetExitOnIdle(unsigned seconds);
  int GetExitPending() const { return m_ExitPending.load(); }
  [[noreturn]] void DoExitOnIdle();
  static constexpr int kExitIdle = 117;

  // The maintenance-period step (a transport thread): keeps the file
  // manager's sessions alive.
  void onTimer() override;

  // sessionserver::HostOperations
  KyXmlConfigZelvoHost* GetConfiguration() override { return m_Config.get(); }
  bool AllowEmptyHostPassword() override;
  // Security server: the capability bits its servers announced when it was
  // opened (0x20, else 0x80, else 0x04; 0x800, 0x1000); Windows logins go
  // through it with 0x80.
  bool SecurityServerHandlesWindowsLogins() override;
  unsigned SecurityServerCapabilities(bool refresh) override;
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

 private:
  void NewGuest(KyEvent* event);
  void SessionEnded(KyEvent* event);
  void GuestLogin(KyEvent* event);
  void MaintenanceClose();
  int LoadConfigurationFile(const std::string& path);
  // 12060 (a guest's tunnel started), 12061 (stopped), 12062 (the prober's
  // report changed).
  void TunnelEvent(KyEvent* event);

  std::unique_ptr<KyXmlConfigZelvoHost> m_Config;
  // The security server's login client and what it announced.
  struct SecurityServerLink;
  struct SecurityServerLinkFree {
    void operator()(SecurityServerLink* link) const;
  };
  SecurityServerLink* Link();
  std::once_flag m_SecurityServerOnce;
  std::unique_ptr<SecurityServerLink, SecurityServerLinkFree> m_SecurityServerLink;
  std::string m_Hostname;
  bool m_HaveHostname = false;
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
};
