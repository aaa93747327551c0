// The cloud controller of the host engine: brings the host onto the
// management portal (cloud information, portal time, enrolment or access
// token) and keeps its portal state for the GUI side.
//
// All work runs on the engine's io_service: `start` and `stop` only post.
// Completions and timers hold weak references to the controller, so a
// controller that is gone before they run is left alone; the status flags the
// GUI side reads from its own thread are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "base/system/hardware_id.hpp"
#include "communication/communication.hpp"
#include "communication/core/core_tunnel.hpp"
#include "portal/channel/websocket_connection.hpp"
#include "cloud/retry_time.hpp"
#include "framework/host_portal.hpp"
#include "kcc/client.hpp"
#include "kcc/messages.hpp"
#include "portal/rest/rest_client.hpp"

class ZelvoSignature;

// The portal step that a scheduled retry runs again.
enum EndpointType : int {
  ENDPOINT_ENROLL = 0,
  ENDPOINT_RE_ENROLL = 1,
  ENDPOINT_GET_ACCESS = 2,
  ENDPOINT_UPGRADE = 3,
  ENDPOINT_CM = 7,
};

class HostController : public boost::enable_shared_from_this<HostController>,
                       public kcc::client::ConnectionController,
                       public portal::WebSocketConnectionObserver,
                       public HostPortalConnection {
 public:
  HostController(kcc::client::Manager& manager, boost::asio::io_service& io);
  ~HostController() override;
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // Chooses the enrolment-key form when `enrollment_key` is set, else the
  // account form when both user and password are set, and posts it; with
  // neither nothing happens.
  void start(const std::string& url, const std::string& user, const std::string& password,
             const std::string& enrollment_key, bool ignore_cert_errors,
             kcc::HostInfo& host_info) override;
  void stop() override;

  bool authenticated() const override { return is_authenticated.load(); }
  bool connecting() const override { return is_connecting.load(); }
  bool sslVerified() const override { return ssl_verified.load(); }
  // The value of the last failed certificate check, 0 when none failed.
  int sslErrorCode() const override { return lastVerifyError().value(); }
  const char* sslWarningText() const override { return sslWarningMessage(); }
  const char* sslErrorText() const override { return sslErrorMessage(); }
  // The last failed certificate check; any thread.
  boost::system::error_condition lastVerifyError() const;

  static const char* sslErrorMessage();
  static const char* sslWarningMessage();
  static const char* invalidCredentialsMessage();

  // Any thread; an empty pointer installs a no-op listener.
  void set_connection_notification_listener(
      boost::shared_ptr<PortalNotificationAdapterI> listener) override;

  // The user text of a portal error: "<text> (error code: <n>)" for messages
  // of the form "<name> <n> - <text>", else the message itself.
  static std::string ErrorMessage(const boost::system::error_code& error);

  // Host identity files "host.uuid" and "host.uuid_old": one line of two
  // words. File-system errors are swallowed.
  void get_host_uuid(std::string& first, std::string& second) const;
  void get_old_uuid(std::string& first, std::string& second) const;
  void set_host_uuid(const std::string& first, const std::string& second);
  void save_old_uuid();
  void keep_new_uuid() override;
  void restore_old_uuid() override;
  bool conflict() const override;

  // Half the period plus a random share of a quarter of it; at least 1.
  static unsigned int random_period(unsigned int period);

  // What the timers are armed for, for the io thread: the delay in seconds
  // of a pending wait, none when idle.
  boost::optional<unsigned> pending_restart() const { return restart_pending; }
  boost::optional<unsigned> pending_retry() const { return retry_pending; }
  boost::optional<EndpointType> pending_retry_step() const { return retry_step; }
  boost::optional<unsigned> pending_renewal() const { return renewal_pending; }
  bool pending_conflict() const { return conflict_pending; }
  // How long a uuid conflict waits before it is reported (30 seconds; tests
  // shorten it).
  void set_conflict_wait(boost::posix_time::time_duration wait) { conflict_wait = wait; }
  const std::string& token() const { return access_token; }
  std::int64_t token_lifetime() const { return token_ttl; }
  bool started() const { return is_started; }

  // Completions of the portal steps; the REST client calls them on the io
  // thread, and a step can be driven through them directly.
  void get_cloud_info_operation_done(const portal::RestClient::CallId& id,
                                     const portal::RestClient::CloudInfo& info,
                                     const boost::system::error_code& error, bool ssl_warning);
  void get_time_operation_done(const portal::RestClient::CallId& id, const std::string& date,
                               const std::uint64_t& timestamp,
                               const boost::system::error_code& error, bool ssl_warning,
                               EndpointType step);
  void enroll_operation_done(const portal::RestClient::CallId& id, const std::string& uuid,
                             const boost::system::error_code& error, int retry_after,
                             const std::string& retry_meta, bool ssl_warning);
  void re_enroll_operation_done(const portal::RestClient::CallId& id, const std::string& uuid,
                                const boost::system::error_code& error, int retry_after,
                                const std::string& retry_meta, bool ssl_warning);
  void validate_enrollment_key_operation_done(const portal::RestClient::CallId& id,
                                              const boost::system::error_code& error,
                                              bool ssl_warning);
  void get_access_operation_done(const portal::RestClient::CallId& id,
                                 const portal::RestClient::Token& token,
                                 const boost::system::error_code& error, time_t ttl_ms,
                                 int retry_after, const std::string& retry_meta, bool ssl_warning);
  void get_public_ip_operation_done(const portal::RestClient::CallId& id,
                                    const std::string& address,
                                    const boost::system::error_code& error, int retry_after,
                                    const std::string& retry_meta, bool ssl_warning);
  void device_upgrade_operation_done(const portal::RestClient::CallId& id, const std::string& uuid,
                                     const std::string& enrollment_key,
                                     const boost::system::error_code& error, int retry_after,
                                     const std::string& retry_meta, bool ssl_warning);
  void login_operation_done(const portal::RestClient::CallId& id,
                            const portal::RestClient::Token& token,
                            const boost::system::error_code& error, bool ssl_warning,
                            time_t period);
  void check_session_operation_done(const portal::RestClient::CallId& id,
                                    const std::string& token, time_t ttl_ms,
                                    const boost::system::error_code& error, int retry_after,
                                    const std::string& retry_meta, bool ssl_warning);
  void schedule_validate_session(unsigned seconds);

  void get_cm_endpoint_operation_done(const portal::RestClient::GetCMEndpointParams& params);
  void on_cm_tunnel_started(int tunnel_id, const std::string& name,
                            const communication::core::error_code& error, const std::string& message,
                            const boost::asio::ip::tcp::endpoint& local_endpoint);

  // Control-centre session.
  void onDisconnect(kcc::Manager&, const kcc::ConnectionUid&, const kcc::TcpEndPointT&,
                    bool stopped) override;
  bool onSslVerifyCertificate(kcc::Manager&, const kcc::ConnectionUid&, const kcc::TcpEndPointT&,
                              bool preverified, boost::system::error_condition condition,
                              boost::asio::ssl::verify_context& context) override;
  void onLoginResponse(kcc::client::Manager&, const kcc::Uid& uid, unsigned code) override;
  void onInitResponse(kcc::client::Manager&, const kcc::Uid&,
                      std::unique_ptr<kcc::client::ServerInitMessage>&) override;
  void onRegisterResponse(kcc::client::Manager&, const kcc::Uid&,
                          std::unique_ptr<kcc::client::RegisterHostMessage>& message) override;
  void onErrorResponse(kcc::client::Manager&, const kcc::Uid&, unsigned code) override;

  // Portal channel events; they arrive on the channel's thread and are
  // carried over to `io`.
  void OnConnectionOpened() override;
  void OnConnectionClosed(bool retriable, int retry_after,
                          const boost::system::error_code& error) override;
  void OnConnectionError(const boost::system::error_code& error) override;
  void OnReceivedConnectionOffer(const std::string& host_uuid, const std::string& relay_name,
                                 const std::string& relay_ticket, const std::string& label,
                                 const std::string& user, const std::string& hash) override;
  void OnConfirmAccessViaEmailResponse(const std::string& session_id, int result,
                                       const std::string& user_name) override;

  int GetConnectionManagerType() override { return cm_type.load(); }

  // Guest fetch-connect of the control centre ("OLD" connection manager).
  void onFetchConnect(kcc::client::Manager&, const kcc::Uid&,
                      std::unique_ptr<kcc::client::FetchConnectMessage>& message) override;
  // Parallel relay tunnels of guest requests still open; io thread.
  std::size_t guest_tunnel_count() const { return guest_tunnels.size(); }

  // Portal permissions of a guest user, by web token or by portal account.
  // Any thread; the handler is called once, on `io`.
  void async_get_permissions_from_portal(const std::string& web_token,
                                         const std::vector<std::string>& permissions,
                                         GetUserPermissionsHandler handler) override;
  void async_get_permissions_from_portal(const std::string& user_name,
                                         const std::string& password,
                                         const std::vector<std::string>& permissions,
                                         GetUserPermissionsHandler handler);
  // Completions of the guest's login, token and permission requests.
  void user_login_done(const portal::RestClient::CallId& id, const std::string& session_id,
                       const boost::system::error_code& error, bool ssl_warning,
                       const std::vector<std::string>& permissions,
                       const GetUserPermissionsHandler& handler);
  void web_renew_done(const portal::RestClient::CallId& id, const std::string& user_name,
                      const std::string& user_id, const boost::system::error_code& error,
                      bool ssl_warning, const std::string& web_token,
                      const std::vector<std::string>& permissions,
                      const GetUserPermissionsHandler& handler);
  void get_permissions_done(const portal::RestClient::CallId& id,
                            const portal::RestClient::AuthorizationInfo& info,
                            const boost::system::error_code& error, bool ssl_warning,
                            const GetUserPermissionsHandler& handler);

  // Confirmation of a guest's access by e-mail, handed to the portal channel.
  void RequestConfirmAccessViaEmail(const std::string& session_id,
                                    const std::string& user_token) override;
  void CancelConfirmAccessViaEmail(const std::string& session_id, int reason) override;

 private:
  class CmTunnelNotifier;
  class GuestTunnelNotifier;

  void open_guest_tunnels(const char* entry, const std::string& relay, const std::string& ticket,
                          const std::string& hash);
  void async_get_user_permissions(const std::string& web_token,
                                  const std::vector<std::string>& permissions,
                                  const GetUserPermissionsHandler& handler);
  void async_get_user_permissions(const std::string& user_name, const std::string& password,
                                  const std::vector<std::string>& permissions,
                                  const GetUserPermissionsHandler& handler);

  void get_cm_endpoint();
  void connect_to_cm(const portal::RestClient::ServerList& servers);
  void handle_timeout(const boost::system::error_code& error);
  void op_timing(const char* what, const boost::posix_time::ptime& from,
                 boost::posix_time::ptime& to);

  struct StepValues;

  boost::shared_ptr<PortalNotificationAdapterI> listener() const;
  void do_start(const std::string& url, const std::string& user, const std::string& password,
                const std::string& key, bool ignore, const kcc::HostInfo& info);
  void do_stop();
  // True when a completion must end at once: the controller stopped, or the
  // request was cancelled by a stop.
  bool ended(const boost::system::error_code& error) const;
  void init_retry_time_provider();
  void restart(unsigned int seconds);
  void schedule_retry(unsigned int seconds, EndpointType step);
  void retry_timer_handler(const boost::system::error_code& error, EndpointType step);
  void reconnect_timer_handler(const boost::system::error_code& error);
  void get_time(EndpointType step);
  void enroll(std::uint64_t time);
  void re_enroll(std::uint64_t time);
  void validate_enrollment_key();
  void enroll_outcome(const StepValues& step, const std::string& uuid,
                      const boost::system::error_code& error, int retry_after,
                      const std::string& retry_meta, bool ssl_warning,
                      const std::function<void()>& success);
  void enroll_success(bool re_enrolled, const std::string& uuid);
  void upgrade();
  void upgrade_success(const std::string& uuid, const std::string& key);
  void login_success(const std::string& token, time_t period);
  void get_access(std::uint64_t time);
  void access_success(const std::string& token, time_t ttl_ms);
  void get_public_ip();
  void schedule_get_public_ip(unsigned seconds);
  void handle_validate_session_timer(const boost::system::error_code& error);
  void set_verify_error(const boost::system::error_condition& condition);
  // Shared steps of the portal completions' failure handling.
  void ssl_unverified(const boost::system::error_code& error);
  void portal_ssl_failure(const boost::system::error_code& error);
  void portal_connection_failure();
  void drop_connection_state();
  unsigned long note_portal_failure(const boost::system::error_code& error, bool ssl_warning,
                                    unsigned long fallback);
  void keep_retry_meta(std::string& slot, int retry_after, const std::string& meta,
                       const char* call);
  void retry_endpoint(int retry_after, unsigned long fallback, EndpointType step);
  bool settle_failure(const boost::system::error_code& error, int retry_after,
                      unsigned long fallback, bool ssl_warning, const char* not_retry_suffix);
  std::string signature_key() const;
  std::string identity_path(const char* name) const;

  // Posts work onto `io` that runs only while the controller lives.
  template <class F>
  void post(F&& work) {
    boost::weak_ptr<HostController> self = shared_from_this();
    boost::asio::post(io, [self, work = std::forward<F>(work)]() mutable {
      if (auto controller = self.lock()) work(*controller);
    });
  }
  // Wraps a completion so that it holds the controller weakly and is dropped
  // once the controller is gone.
  template <class Handler>
  auto weak(Handler&& handler) {
    boost::weak_ptr<HostController> self = shared_from_this();
    return [self, handler = std::forward<Handler>(handler)](auto&&... args) {
      if (auto controller = self.lock())
        handler(*controller, std::forward<decltype(args)>(args)...);
    };
  }

  // Counts the stops: a completion or timer of an earlier run is dropped,
  // whatever error it carries.
  std::uint64_t run = 0;
  template <class Handler>
  auto in_run(Handler&& handler) {
    return weak([started_in = run, handler = std::forward<Handler>(handler)](
                    HostController& c, auto&&... args) {
      if (c.run == started_in) handler(c, std::forward<decltype(args)>(args)...);
    });
  }
  // Arms one of the controller's timers for `seconds` within this run and
  // marks it pending with that period.
  template <class Handler>
  void arm_timer(boost::asio::deadline_timer& timer, boost::optional<unsigned>& pending,
                 unsigned seconds, Handler&& handler) {
    timer.expires_from_now(boost::posix_time::seconds(static_cast<int>(seconds)));
    pending = seconds;
    timer.async_wait(in_run(std::forward<Handler>(handler)));
  }

  std::string portal_url;
  std::string portal_user;
  std::string portal_password;
  boost::shared_ptr<ZelvoSignature> signature;
  bool ignore_cert_errors = false;
  kcc::HostInfo host_info;
  bool upgrade_pending = false;
  std::string enroll_retry_meta;
  std::string re_enroll_retry_meta;
  std::string get_access_retry_meta;
  std::string upgrade_retry_meta;
  std::string token_renew_retry_meta;
  std::string public_ip_retry_meta;
  std::string cm_endpoint_retry_meta;
  utils::HardwareID hardware_id;
  boost::asio::io_service& io;
  boost::shared_ptr<communication::core::Tunnel> cm_tunnel;
  boost::asio::deadline_timer conflict_timer;
  communication::TunnelFactory tunnel_factory;
  mutable std::mutex listener_mutex;
  boost::shared_ptr<PortalNotificationAdapterI> notifier;
  std::atomic<bool> is_authenticated{false};
  bool is_registered = false;
  std::atomic<bool> is_connecting{false};
  bool cm_account_refused = false;
  bool cm_initialized = false;
  portal::RestClient::CloudInfo cloud_info;
  std::string access_token;
  bool is_started = false;
  std::atomic<bool> ssl_verified{false};
  mutable std::mutex verify_mutex;
  boost::system::error_condition last_verify_error{0, boost::system::generic_category()};
  boost::asio::deadline_timer restart_timer;
  boost::asio::deadline_timer validate_session_timer;
  boost::asio::deadline_timer retry_timer;
  std::int64_t token_ttl = 0;
  std::time_t cm_login_at = 0;
  std::atomic<int> cm_type{0};
  boost::posix_time::ptime timing_start;
  boost::posix_time::ptime timing_cm_connect, timing_cm_tunnel, timing_cm_init, timing_cm_login,
      timing_cm_register;
  boost::optional<unsigned> restart_pending;
  boost::optional<unsigned> retry_pending;
  boost::optional<EndpointType> retry_step;
  boost::optional<unsigned> renewal_pending;
  bool conflict_pending = false;
  boost::posix_time::time_duration conflict_wait = boost::posix_time::seconds(30);
  boost::shared_ptr<portal::RestClient> rest_client;
  boost::shared_ptr<portal::WebSocketConnection> web_socket;
  std::unique_ptr<retry_time::RetryTimeProvider> retry_provider;
  // The parallel relay tunnel of each guest request, by tunnel id.
  std::map<int, boost::shared_ptr<communication::core::Tunnel>> guest_tunnels;
};
