// The cloud controller as observer of the portal channel. The channel calls
// on its own thread; every event is posted onto the controller's io_service
// with a weak reference, so state is only ever touched there.
#include "base/qlog/qlog.hpp"
#include "cloud/host_controller.hpp"

namespace {

qlog::logger& logger() {
  static qlog::logger instance("host");
  return instance;
}

}  // namespace

void HostController::OnConnectionOpened() {
  post([](HostController& c) {
    if (!c.is_started) return;
    if (c.token_ttl > 0) c.schedule_validate_session(random_period(static_cast<unsigned>(c.token_ttl)));
    QLOG_DEBUG(logger()) << "OnConnectionOpened";
    // The channel's own verdict on the server certificate.
    const bool verified = c.web_socket && c.web_socket->CertificateVerified();
    c.listener()->connected(verified, verified ? "" : sslWarningMessage());
    c.is_authenticated = true;
    c.is_connecting = false;
    c.ssl_verified = verified;
    std::string first, second;
    c.get_host_uuid(first, second);
    c.listener()->uuid(first, second);
  });
}

void HostController::OnConnectionClosed(bool retriable, int retry_after,
                                        const boost::system::error_code& error) {
  post([retriable, retry_after, error](HostController& c) {
    QLOG_INFO(logger()) << "OnConnectionClosed (do retry: " << (retriable ? 1 : 0)
                        << "; retry interval: " << retry_after
                        << "; error code: " << error.category().name() << ":" << error.value()
                        << ")";
    if (!c.is_started) return;
    c.is_authenticated = false;
    c.is_connecting = false;
    c.ssl_verified = false;
    const std::string text = error.message();
    c.listener()->disconnected(false, text.c_str());
    if (!retriable) return;
    // A negative interval is no interval at all.
    const unsigned delay = retry_after > 0
                               ? static_cast<unsigned>(retry_after)
                               : static_cast<unsigned>(c.retry_provider->getNextRetryTime(6));
    c.schedule_retry(delay, ENDPOINT_CM);
  });
}

void HostController::OnConnectionError(const boost::system::error_code& error) {
  QLOG_INFO(logger()) << "OnConnectionError (error code: " << error.category().name() << ":"
                      << error.value() << ")";
}

void HostController::OnConfirmAccessViaEmailResponse(const std::string& session_id, int result,
                                                     const std::string& user_name) {
  post([session_id, result, user_name](HostController& c) {
    c.listener()->confirm_access_via_email_response(session_id, result, user_name);
  });
}
