// Settings of the portal REST client: request paths, the portal's default
// endpoint URLs, the API key, time and concurrency limits, the libcurl
// connection-pool limits and the certificate bundle. A plain value: the caller
// fills one and hands it to the client, which keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>

namespace boost::asio::ssl {
class verify_context;
}

namespace portal {

struct RestClientConfig {
  // Paths appended to a portal server.
  static const char* const DEFAULT_LOGIN_PATH;
  static const char* const DEFAULT_LOGOUT_PATH;
  static const char* const DEFAULT_VALIDATE_PATH;
  static const char* const DEFAULT_GETINFO_PATH;
  static const char* const DEFAULT_GET_ACCOUNT_PATH;
  static const char* const DEFAULT_REGISTER_DEVICES_PATH;
  static const char* const DEFAULT_GET_PERMISSIONS_PATH;
  // The portal's default endpoints (the cloud information supplies the ones in use).
  static const char* const DEFAULT_WEB_AUTHENTICATE;
  static const char* const DEFAULT_WEB_AUTHORIZE;
  static const char* const DEFAULT_WEB_HEADER_PREFIX;
  static const char* const DEFAULT_WEB_LOGOUT;
  static const char* const DEFAULT_WEB_RENEW;
  static const char* const DEFAULT_DEVICE_GET_PUBLIC_IP;
  static const char* const DEFAULT_DEVICE_ENROLL_WITH_HID;
  static const char* const DEFAULT_DEVICE_RE_ENROLL;
  static const char* const DEFAULT_DEVICE_ACCESS;
  static const char* const DEFAULT_DEVICE_GET_TIME;
  static const char* const DEFAULT_DEVICE_VALIDATE_ENROLLMENT_KEY;
  static const char* const DEFAULT_DEVICE_UPGRADE;
  static const char* const DEFAULT_DEVICE_RENEW;
  static const char* const DEFAULT_DEVICE_LOGOUT;
  static const char* const DEFAULT_DEVICE_LOGGING_ENDPOINT;
  static const char* const DEFAULT_DEVICE_CM_ENDPOINT;
  static const char* const DEFAULT_GUEST_CM_ENDPOINT;
  static const char* const DEFAULT_GUEST_SWITCH_ACCOUNT;
  static const char* const DEFAULT_GUEST_GET_CURRENT_USER;

  using CertVerifyCallback =
      boost::function<int(boost::asio::ssl::verify_context&, const std::string&)>;

  RestClientConfig();

  std::string login_path;
  std::string logout_path;
  std::string validate_path;
  std::string getinfo_path;
  std::string get_account_path;
  std::string register_devices_path;
  std::string get_permissions_path;
  std::string web_authenticate;
  std::string web_authorize;
  std::string web_header_prefix;
  std::string web_logout;
  std::string web_renew;
  std::string device_get_public_ip;
  std::string device_enroll_with_hid;
  std::string device_re_enroll;
  std::string device_access;
  std::string device_get_time;
  std::string device_validate_enrollment_key;
  std::string device_upgrade;
  std::string device_renew;
  std::string device_logout;
  std::string device_logging_endpoint;
  std::string device_cm_endpoint;
  std::string guest_cm_endpoint;
  std::string guest_switch_account;
  std::string guest_get_current_user;
  std::string api_key;                       // query parameter "apikey" of device registration
  std::int64_t request_expiry_ms = 10000;    // a request running this long fails (libcurl 28)
  std::int64_t cloud_info_lifetime_s = 3600; // 0 or less: no cached cloud information
  std::string ca_path;                       // trusted CA bundle; empty: the platform's trust store
  std::uint64_t max_concurrent_requests = 500;
  bool pipelining = true;                    // lets libcurl multiplex HTTP/2 streams on one connection
  std::int64_t max_pipeline_length = 32;     // no effect with the libcurl in use
  std::int64_t max_connects = 1024;
  std::int64_t max_host_connections = 8;
  std::int64_t max_total_connections = 1024;
  CertVerifyCallback ssl_cert_verify_callback;  // kept by the client, consulted by no check
};

}  // namespace portal
