// The connection-manager endpoint and the control-centre session of the
// cloud controller.
#include <cerrno>
#include <ctime>

#include <boost/make_shared.hpp>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "base/util/uri.hpp"
#include "cloud/host_controller.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "portal/rest/constants.hpp"

namespace {

using boost::system::error_code;
using portal::RestClient;

qlog::logger& logger() {
  static qlog::logger instance("host");
  return instance;
}

boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::local_time(); }

}  // namespace

// Forwards the start of the tunnel to the connection manager; holds the
// controller weakly, as the tunnel may outlive it.
class HostController::CmTunnelNotifier : public communication::core::TunnelEventNotifier {
 public:
  explicit CmTunnelNotifier(boost::weak_ptr<HostController> controller)
      : controller_(std::move(controller)) {}
  void on_tunnel_started(int tunnel_id, const std::string& name,
                         const communication::core::error_code& result,
                         const std::string& text,
                         const boost::asio::ip::tcp::endpoint& local) override {
    if (auto controller = controller_.lock())
      controller->on_cm_tunnel_started(tunnel_id, name, result, text, local);
  }

 private:
  boost::weak_ptr<HostController> controller_;
};

void HostController::op_timing(const char* what, const boost::posix_time::ptime& from,
                               boost::posix_time::ptime& to) {
  to = now();
  QLOG_DEBUG(logger()) << "OpTiming: " << what << ": "
                       << (to - from).total_microseconds() / 1000;
}

void HostController::get_cm_endpoint() {
  QLOG_INFO(logger()) << "Issue async_get_cm_endpoint";
  const std::string meta = cm_endpoint_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for get_cm_endpoint";
  cm_endpoint_retry_meta.clear();
  const RestClient::CallId id = rest_client->async_get_cm_endpoint(
      cloud_info.device_cm_endpoint, access_token, portal::client_type_device,
      in_run([](HostController& c, const RestClient::GetCMEndpointParams& params) {
        c.get_cm_endpoint_operation_done(params);
      }),
      ignore_cert_errors, meta);
  if (id < 0) {
    RestClient::GetCMEndpointParams params;
    params.id = id;
    params.error = error_code(EINVAL, boost::system::system_category());
    get_cm_endpoint_operation_done(params);
  }
}

void HostController::get_cm_endpoint_operation_done(const RestClient::GetCMEndpointParams& params) {
  QLOG_TRACE(logger());
  const error_code& error = params.error;
  if (ended(error)) return;
  const bool ssl_warning = params.invalid_certificate;
  const std::string text = ErrorMessage(error);
  if (error.value() == EINVAL) {
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    listener()->disconnected(ssl_verified, text.c_str());
    return;
  }
  if (error) {
    if (params.retry_after > 0) {
      is_authenticated = false;
      keep_retry_meta(cm_endpoint_retry_meta, params.retry_after, params.retry_meta,
                      "DeviceGetCmEndpoint");
    }
    unsigned long fallback = retry_provider->getNextRetryTime(10);
    listener()->disconnected(ssl_verified, text.c_str());
    fallback = note_portal_failure(error, ssl_warning, fallback);
    if (!settle_failure(error, params.retry_after, fallback, ssl_warning,
                        "with retry interval 0; will NOT retry."))
      return;
    // A valid reply over a tolerated certificate: connect as on success.
  }
  if (params.cm_type == "OLD") {
    cm_type = 1;
    connect_to_cm(RestClient::ServerList{params.endpoint});
  } else if (params.cm_type == "NEW") {
    cm_type = 2;
    portal::ConnectionConfig config;
    config.url = params.endpoint;
    config.headers = params.headers;
    config.ignore_certificate_errors = ignore_cert_errors;
    boost::shared_ptr<portal::WebSocketConnectionObserver> self = shared_from_this();
    web_socket->RegisterObserver(self);
    web_socket->Connect(config);
  } else {
    QLOG_ERROR(logger()) << "Invalid CM type: " << logged(params.cm_type)
                         << " not identified as a known type.";
  }
}

void HostController::connect_to_cm(const RestClient::ServerList& servers) {
  timing_cm_connect = now();
  boost::shared_ptr<communication::core::CompositeTunnel> parallel = tunnel_factory.parallel(0);
  for (const auto& server : servers) {
    std::vector<std::string> endpoints;
    communication::resolve(server, endpoints);
    for (const auto& endpoint : endpoints) {
      boost::shared_ptr<communication::core::Tunnel> child = tunnel_factory.tcp(endpoint, 0);
      child->name = server;
      parallel->add(child);
    }
  }
  QLOG_INFO(logger()) << "start connecting to kccserver";
  cm_tunnel = parallel;
  parallel->notifier = boost::make_shared<CmTunnelNotifier>(shared_from_this());
  parallel->start();
}

void HostController::on_cm_tunnel_started(int, const std::string& name,
                                          const communication::core::error_code& error,
                                          const std::string&,
                                          const boost::asio::ip::tcp::endpoint& local_endpoint) {
  QLOG_TRACE(logger());
  if (!is_started) return;
  if (error.type != 0) {
    QLOG_ERROR(logger()) << "CM connection error: ";
    restart(static_cast<unsigned>(retry_provider->getNextRetryTime(5)));
    return;
  }
  boost::system::error_code ignored;
  restart_timer.cancel(ignored);
  restart_pending.reset();
  user = portal_user;
  password = access_token;
  acceptInvalidCertificate = ignore_cert_errors;
  std::string scheme, host, port, path;
  parse_uri(name, scheme, host, port, path);
  serverHost = host;
  QLOG_INFO(logger()) << "Authenticating to CM";
  startHost(local_endpoint, host_info, 30, 10);
  op_timing("CM_Connect", timing_cm_connect, timing_cm_tunnel);
}

bool HostController::onSslVerifyCertificate(kcc::Manager&, const kcc::ConnectionUid&,
                                            const kcc::TcpEndPointT&, bool preverified,
                                            boost::system::error_condition condition,
                                            boost::asio::ssl::verify_context&) {
  QLOG_TRACE(logger());
  ssl_verified = preverified;
  if (condition.value() != 0) {
    K3HlpWriteLog(256, 0, "\r\nCM SSL error\r\n");
    set_verify_error(condition);
  }
  return preverified || acceptInvalidCertificate;
}

void HostController::onInitResponse(kcc::client::Manager&, const kcc::Uid&,
                                    std::unique_ptr<kcc::client::ServerInitMessage>&) {
  QLOG_TRACE(logger());
  cm_initialized = true;
  op_timing("CM_Init", timing_cm_tunnel, timing_cm_init);
}

void HostController::onLoginResponse(kcc::client::Manager&, const kcc::Uid& uid, unsigned code) {
  QLOG_TRACE(logger());
  if (code == 0) {
    QLOG_INFO(logger()) << "CM authentication success";
    if (token_ttl > 0) schedule_validate_session(random_period(static_cast<unsigned>(token_ttl)));
    QLOG_TRACE(logger()) << "login successfull on [" << uid.index << "," << uid.generation << "]";
    is_authenticated = true;
    is_connecting = false;
    cm_login_at = std::time(nullptr);
  } else {
    QLOG_INFO(logger()) << "CM authentication failure: " << code;
    if (code == 8) {
      QLOG_TRACE(logger()) << "Invalid account";
      K3HlpWriteLog(256, 0, "\r\nAccount error\r\n");
      cm_account_refused = true;
    }
    K3HlpWriteLog(256, 0, "\r\nCM authentication error\r\n");
    QLOG_TRACE(logger()) << "login failed on [" << uid.index << "," << uid.generation << "]";
    listener()->disconnected(ssl_verified, invalidCredentialsMessage());
    is_authenticated = false;
    set_verify_error(boost::system::error_condition(0, boost::system::generic_category()));
  }
  op_timing("CM_Login", timing_cm_init, timing_cm_login);
}

void HostController::onRegisterResponse(kcc::client::Manager&, const kcc::Uid&,
                                        std::unique_ptr<kcc::client::RegisterHostMessage>& message) {
  QLOG_TRACE(logger());
  if (!message) return;
  if (!upgrade_pending) {
    QLOG_INFO(logger()) << "onRegisterResponse - now the host is online";
    listener()->connected(ssl_verified, lastVerifyError().value() != 0 ? sslWarningMessage() : "");
  }
  set_host_uuid(message->firstText, message->secondText);
  host_info.uuid = message->secondText;
  QLOG_TRACE(logger()) << logged(message->firstText);
  listener()->uuid(message->firstText, message->secondText);
  if (upgrade_pending) {
    upgrade_pending = false;
    upgrade();
    return;
  }
  if (conflict()) {
    QLOG_INFO(logger()) << "Host UUID conflict";
    conflict_timer.expires_from_now(conflict_wait);
    conflict_pending = true;
    conflict_timer.async_wait(
        in_run([](HostController& c, const error_code& error) { c.handle_timeout(error); }));
  }
  is_registered = true;
  op_timing("CM_Register", timing_cm_login, timing_cm_register);
  QLOG_DEBUG(logger()) << "OpTiming: Host_Authentication: "
                       << (timing_cm_register - timing_start).total_microseconds() / 1000;
  init_retry_time_provider();
}

void HostController::handle_timeout(const error_code& error) {
  QLOG_TRACE(logger());
  if (error) return;
  conflict_pending = false;
  listener()->uuid_conflict();
}

void HostController::onErrorResponse(kcc::client::Manager&, const kcc::Uid&, unsigned code) {
  QLOG_TRACE(logger());
  if (code == 6) {
    QLOG_ERROR(logger()) << "DuplicateHostError: ";
    if (std::difftime(std::time(nullptr), cm_login_at) < 30.0) {
      QLOG_INFO(logger()) << "Getting new uuid";
      save_old_uuid();
      host_info.uuid.clear();
    }
  }
  if (code == 9) K3HlpWriteLog(256, 0, "\r\nCM backend error\r\n");
  QLOG_TRACE(logger()) << "error " << code;
}

void HostController::onDisconnect(kcc::Manager&, const kcc::ConnectionUid&,
                                  const kcc::TcpEndPointT&, bool stopped) {
  QLOG_TRACE(logger());
  const int e = lastVerifyError().value();
  if (is_authenticated && is_registered)
    set_verify_error(boost::system::error_condition(0, boost::system::generic_category()));
  listener()->disconnected(false, "");
  if (!stopped && is_started) {
    QLOG_INFO(logger()) << "Disconnected from CM";
    if (!cm_account_refused) {
      int id = 7;
      if (e == 1 || e == 2 || e == 3)
        id = 8;
      else if (!cm_initialized || is_registered)
        id = 6;
      const unsigned long delay = retry_provider->getNextRetryTime(id);
      K3HlpWriteLogU32(256, 0, "\r\nCM down - try again after %d seconds\r\n",
                       static_cast<u32>(delay));
      restart(static_cast<unsigned>(delay));
    }
  }
  is_authenticated = false;
  is_registered = false;
  ssl_verified = false;
  is_connecting = false;
}
