// The cloud controller's services for guests: relay tunnels for the guest
// connection requests that arrive through the connection manager, the portal
// permissions of a guest user who logs in with a portal account or web
// token, and the confirmation of a guest's access by e-mail.
#include <boost/make_shared.hpp>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "cloud/host_controller.hpp"
#include "communication/core/core_tunnel.hpp"

namespace {

using boost::system::error_code;
using portal::RestClient;

qlog::logger& logger() {
  static qlog::logger instance("host");
  return instance;
}

error_code permission_error(int code) {
  return error_code(code, PortalGetUserPermissionsCategory::instance());
}

// Writes the failure's text and hands it to the caller with no permissions.
void fail(const HostPortalConnection::GetUserPermissionsHandler& handler, int code,
          bool logged = true) {
  const error_code error = permission_error(code);
  if (logged) QLOG_INFO(logger()) << error.message();
  handler(error, HostPortalConnection::AuthorizationInfo());
}

HostPortalConnection::AuthorizationInfo to_authorization(const RestClient::AuthorizationInfo& in) {
  HostPortalConnection::AuthorizationInfo out;
  for (const auto& entry : in.permissions) out.permissions[entry.first].permission =
      entry.second.permission;
  out.confirm = in.confirm;
  out.exceptComputerLocked = in.except_computer_locked;
  out.exceptNoUserLogged = in.except_no_user_logged;
  out.confirmViaEmail = in.confirm_via_email;
  out.onlyComputerLocked = in.only_computer_locked;
  out.onlyNoUserLogged = in.only_no_user_logged;
  return out;
}

// A guest's login, token and permission requests grant rights, so they never
// accept a server certificate that failed the check, whatever the portal
// setting for certificate errors says.
constexpr bool kGuestIgnoresCertificates = false;

}  // namespace

// Relay tunnels --------------------------------------------------------------

// Drops a guest request's tunnel from the controller once it has ended, or
// once it failed to start (it then never reports a stop).
class HostController::GuestTunnelNotifier : public communication::core::TunnelEventNotifier {
 public:
  explicit GuestTunnelNotifier(boost::weak_ptr<HostController> controller)
      : controller_(std::move(controller)) {
    QLOG_TRACE(logger());
  }
  ~GuestTunnelNotifier() override { QLOG_TRACE(logger()); }
  void on_tunnel_started(int id, const std::string&, const communication::core::error_code& error,
                         const std::string&, const boost::asio::ip::tcp::endpoint&) override {
    QLOG_TRACE(logger());
    if (error.type != 0) drop(id);
  }
  void on_tunnel_stopped(int id, const std::string&) override {
    QLOG_TRACE(logger());
    drop(id);
  }

 private:
  // The tunnel is still on the call stack: its entry goes on a later turn.
  void drop(int id) {
    if (auto controller = controller_.lock())
      controller->post([id](HostController& c) { c.guest_tunnels.erase(id); });
  }
  boost::weak_ptr<HostController> controller_;
};

void HostController::open_guest_tunnels(const char* entry, const std::string& relay,
                                        const std::string& ticket, const std::string& hash) {
  QLOG_TRACE(logger());
  QLOG_INFO(logger()) << entry << " - request connection from guest";
  std::vector<std::string> endpoints;
  communication::resolve(relay, endpoints);
  // The relay's certificate is checked against the name the guest was given.
  std::string relay_host, relay_port;
  communication::core::split_endpoint(relay, relay_host, relay_port);

  boost::shared_ptr<communication::core::CompositeTunnel> parallel =
      tunnel_factory.parallel(host_info.port);
  parallel->notifier = boost::make_shared<GuestTunnelNotifier>(shared_from_this());
  const std::string token = ticket + " " + hash;
  for (const auto& endpoint : endpoints)
    parallel->add(tunnel_factory.turn(token, endpoint, 0, true, ignore_cert_errors, relay_host));
  parallel->timeout = 30;
  parallel->max_retries = 0;
  guest_tunnels[parallel->tunnel_id] = parallel;
  parallel->start();
}

void HostController::onFetchConnect(kcc::client::Manager&, const kcc::Uid&,
                                    std::unique_ptr<kcc::client::FetchConnectMessage>& message) {
  if (!message) return;
  open_guest_tunnels("onFetchConnect", message->relayAddress, message->ticket, message->hash);
}

// The channel calls on its own thread; the tunnels and their map live on `io`.
void HostController::OnReceivedConnectionOffer(const std::string&, const std::string& relay_name,
                                               const std::string& relay_ticket,
                                               const std::string&, const std::string&,
                                               const std::string& hash) {
  post([relay_name, relay_ticket, hash](HostController& c) {
    c.open_guest_tunnels("OnReceivedConnectionOffer", relay_name, relay_ticket, hash);
  });
}

// Portal permissions ---------------------------------------------------------

void HostController::async_get_permissions_from_portal(const std::string& web_token,
                                                       const std::vector<std::string>& permissions,
                                                       GetUserPermissionsHandler handler) {
  post([web_token, permissions, handler](HostController& c) {
    c.async_get_user_permissions(web_token, permissions, handler);
  });
}

void HostController::async_get_permissions_from_portal(const std::string& user_name,
                                                       const std::string& password,
                                                       const std::vector<std::string>& permissions,
                                                       GetUserPermissionsHandler handler) {
  post([user_name, password, permissions, handler](HostController& c) {
    c.async_get_user_permissions(user_name, password, permissions, handler);
  });
}

void HostController::async_get_user_permissions(const std::string& user_name,
                                                const std::string& password,
                                                const std::vector<std::string>& permissions,
                                                const GetUserPermissionsHandler& handler) {
  QLOG_TRACE(logger());
  if (!is_authenticated || cloud_info.nas_servers.empty()) {
    fail(handler, PortalGetUserPermissionsCategory::authentication_service_unreachable);
    return;
  }
  const RestClient::CallId id = rest_client->async_login(
      cloud_info.nas_servers.front(), user_name, password,
      weak([permissions, handler](HostController& c, const RestClient::CallId& call,
                                  const RestClient::Token& session, const error_code& error,
                                  bool ssl_warning, time_t) {
        c.user_login_done(call, session, error, ssl_warning, permissions, handler);
      }),
      kGuestIgnoresCertificates);
  // A refused login never completes; the guest must not wait for it.
  if (id == -1) fail(handler, PortalGetUserPermissionsCategory::authentication_service_unreachable);
}

void HostController::user_login_done(const RestClient::CallId&, const std::string& session_id,
                                     const error_code& error, bool,
                                     const std::vector<std::string>& permissions,
                                     const GetUserPermissionsHandler& handler) {
  QLOG_TRACE(logger());
  if (error || session_id.empty()) {
    fail(handler, PortalGetUserPermissionsCategory::invalid_credentials, false);
    return;
  }
  QLOG_INFO(logger()) << "NAS User Authentication success";
  std::string device, unused;
  get_host_uuid(device, unused);
  if (cloud_info.autz_servers.empty()) {
    fail(handler, PortalGetUserPermissionsCategory::authorization_service_unreachable);
    return;
  }
  rest_client->async_get_permissions(
      cloud_info.autz_servers.front(), access_token, session_id, device, permissions,
      weak([handler](HostController& c, const RestClient::CallId& call,
                     const RestClient::AuthorizationInfo& info, const error_code& e, bool warning) {
        c.get_permissions_done(call, info, e, warning, handler);
      }),
      kGuestIgnoresCertificates);
}

void HostController::async_get_user_permissions(const std::string& web_token,
                                                const std::vector<std::string>& permissions,
                                                const GetUserPermissionsHandler& handler) {
  QLOG_TRACE(logger());
  if (cloud_info.nas_servers.empty()) {
    fail(handler, PortalGetUserPermissionsCategory::authentication_service_unreachable);
    return;
  }
  const RestClient::CallId id = rest_client->async_web_renew(
      cloud_info.web_renew, web_token,
      weak([web_token, permissions, handler](HostController& c, const RestClient::CallId& call,
                                             const std::string& user_name,
                                             const std::string& user_id, time_t,
                                             const error_code& error, bool ssl_warning) {
        c.web_renew_done(call, user_name, user_id, error, ssl_warning, web_token, permissions,
                         handler);
      }),
      kGuestIgnoresCertificates);
  if (id == -1) fail(handler, PortalGetUserPermissionsCategory::authorization_service_unreachable);
}

void HostController::web_renew_done(const RestClient::CallId&, const std::string& user_name,
                                    const std::string& user_id, const error_code& error, bool,
                                    const std::string& web_token,
                                    const std::vector<std::string>& permissions,
                                    const GetUserPermissionsHandler& handler) {
  QLOG_TRACE(logger());
  std::string device, unused;
  get_host_uuid(device, unused);
  if (error || cloud_info.autz_servers.empty()) {
    fail(handler, PortalGetUserPermissionsCategory::authorization_service_unreachable);
    return;
  }
  QLOG_INFO(logger()) << "Token verified"
                      << " user name : " << logged(user_name) << " user id : " << logged(user_id);
  rest_client->async_get_permissions(
      cloud_info.autz_servers.front(), access_token, web_token, device, permissions,
      weak([handler](HostController& c, const RestClient::CallId& call,
                     const RestClient::AuthorizationInfo& info, const error_code& e, bool warning) {
        c.get_permissions_done(call, info, e, warning, handler);
      }),
      kGuestIgnoresCertificates);
}

void HostController::get_permissions_done(const RestClient::CallId&,
                                          const RestClient::AuthorizationInfo& info,
                                          const error_code& error, bool,
                                          const GetUserPermissionsHandler& handler) {
  QLOG_TRACE(logger());
  if (error) {
    fail(handler, PortalGetUserPermissionsCategory::authorization_error, false);
    return;
  }
  handler(error_code(0, boost::system::system_category()), to_authorization(info));
}

// Confirmation by e-mail -----------------------------------------------------

void HostController::RequestConfirmAccessViaEmail(const std::string& session_id,
                                                  const std::string& user_token) {
  if (web_socket) web_socket->RequestConfirmAccessViaEmail(session_id, user_token);
}

void HostController::CancelConfirmAccessViaEmail(const std::string& session_id, int reason) {
  if (web_socket) web_socket->CancelConfirmAccessViaEmail(session_id, static_cast<int16_t>(reason));
}
