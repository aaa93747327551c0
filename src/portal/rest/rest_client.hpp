// The portal REST client: asynchronous HTTPS/JSON requests to the management
// portal, run by one engine on the caller's io_service. This header holds the
// client's result records, the classifiers of its error codes and the control
// of the engine (cancel, count of requests in progress).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "kcc/messages.hpp"
#include "portal/rest/constants.hpp"
#include "portal/rest/rest_client_config.hpp"

namespace boost::asio {
class io_context;
typedef io_context io_service;
}  // namespace boost::asio

class ZelvoSignature;

namespace portal {

// Proxy of the requests that take one; an empty address means a direct connection.
struct proxy {
  std::string address;
};

// Kind of caller of the connection-manager endpoint request: 1 is a device.
enum client_type : int { client_type_guest = 0, client_type_device = 1 };

class RestClient {
 public:
  class Internal;

  using CallId = int;
  using Token = std::string;
  using ServerList = std::vector<std::string>;

  struct PermissionInfo {
    std::string permission;  // "Allow", or the refusal
    std::string error_code;  // the reply's error text of a refused permission
  };
  using Permissions = std::map<std::string, PermissionInfo>;

  struct AuthorizationInfo {
    Permissions permissions;
    bool confirm = false;
    bool except_computer_locked = false;
    bool except_no_user_logged = false;
    bool confirm_via_email = false;
    bool only_computer_locked = false;
    bool only_no_user_logged = false;
    // Filled by the web authorisation only.
    struct Whitelisting {
      bool enabled = false;
      bool except_computer_locked = false;
      bool except_no_user_logged = false;
      std::string applications;  // every name followed by ";"
    } whitelisting;
  };

  struct RegisteredDevice {
    boost::system::error_code error;  // 0 when the device was registered
    std::string uuid;
    std::string device;
  };

  struct GetCMEndpointParams {
    CallId id = -1;
    std::string cm_type;  // CM_TYPE_OLD or CM_TYPE_NEW
    std::string endpoint;
    std::vector<std::string> capabilities;
    std::map<std::string, std::string> headers;
    boost::system::error_code error;
    int retry_after = -1;
    std::string retry_meta;
    bool invalid_certificate = false;
  };

  struct GetCurrentUserParams {
    struct AccountForNativeClient {
      std::string id;
      std::string company;
      int primary = 0;
      int current = 0;
    };
    CallId id = -1;
    std::string user_id;
    std::vector<AccountForNativeClient> accounts;
    std::string firstname;
    std::string username;
    std::string email;
    std::string lastname;  // not in the reply read; stays empty
  };

  // The portal's description of itself (the getInfo reply).
  struct CloudInfo {
    ServerList cm_servers;
    ServerList cs_servers;
    ServerList nas_servers;
    ServerList autz_servers;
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

    // All four lists and the sixteen texts before the guest texts are non-empty.
    bool valid() const;
    // Empties those lists and texts; the three guest texts stay.
    void clear();
  };

  using GetCloudInfoCompletionHandler = boost::function<void(
      const CallId&, const CloudInfo&, const boost::system::error_code&, bool)>;
  using CancelCompletionHandler = boost::function<void(const CallId&)>;
  using error_code = boost::system::error_code;
  using Signature = boost::shared_ptr<ZelvoSignature>;
  using DeviceList =
      std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
  using QueryMap = std::map<std::string, std::string>;
  using HeaderMap = std::map<std::string, std::string>;

  // Completion handlers: call id first, the error near the end, and last the
  // flag of a certificate that failed the check and was let through.
  using LoginHandler =
      boost::function<void(const CallId&, const Token&, const error_code&, bool, time_t)>;
  using StatusHandler = boost::function<void(const CallId&, const error_code&, bool)>;
  using GetHandler =
      boost::function<void(const CallId&, const std::string&, const error_code&, bool)>;
  // (id, user name, user id, ...).
  using CheckSessionHandler = boost::function<void(const CallId&, const std::string&,
                                                   const std::string&, const error_code&, bool)>;
  // (id, account name, account id, ...).
  using GetAccountHandler = CheckSessionHandler;
  using RegisterDevicesHandler = boost::function<void(
      const CallId&, const std::vector<RegisteredDevice>&, const error_code&, bool)>;
  using PermissionsHandler =
      boost::function<void(const CallId&, const AuthorizationInfo&, const error_code&, bool)>;
  // (id, user name, user id, ttl, ...).
  using WebRenewHandler = boost::function<void(const CallId&, const std::string&,
                                               const std::string&, time_t, const error_code&, bool)>;
  using GetTimeHandler = boost::function<void(const CallId&, const std::string&,
                                              const std::uint64_t&, const error_code&, bool)>;
  // (id, uuid, error, retry after, retry meta, warning).
  using EnrollHandler = boost::function<void(const CallId&, const std::string&, const error_code&,
                                             int, const std::string&, bool)>;
  // (id, uuid, enrolment key, error, retry after, retry meta, warning).
  using DeviceUpgradeHandler =
      boost::function<void(const CallId&, const std::string&, const std::string&,
                           const error_code&, int, const std::string&, bool)>;
  // (id, token, error, ttl, retry after, retry meta, warning).
  using GetAccessHandler = boost::function<void(const CallId&, const Token&, const error_code&,
                                                time_t, int, const std::string&, bool)>;
  // (id, token, ttl, error, retry after, retry meta, warning).
  using DeviceRenewHandler = boost::function<void(const CallId&, const Token&, time_t,
                                                  const error_code&, int, const std::string&, bool)>;
  // (id, ip, error, retry after, retry meta, warning).
  using PublicIpHandler = EnrollHandler;
  using LoggingEndpointHandler =
      boost::function<void(const CallId&, const std::string&, const HeaderMap&,
                           const error_code&, int, const std::string&, bool)>;
  using CMEndpointHandler = boost::function<void(const GetCMEndpointParams&)>;
  using CurrentUserHandler =
      boost::function<void(const GetCurrentUserParams&, const error_code&, bool)>;
  // (id, account id, token, url, ...).
  using SwitchAccountHandler =
      boost::function<void(const CallId&, const std::string&, const Token&, const std::string&,
                           const error_code&, bool)>;

  RestClient(boost::asio::io_service& io_service, const RestClientConfig& config);
  // Cancels (running and waiting requests complete with operation aborted) and
  // lets the engine go once its pending work has run.
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Completes every request, running or waiting, with operation aborted (posted).
  void cancel();
  // The same, then calls handler(id) (dispatched: on an io_service thread it
  // has happened when this returns). Returns the id drawn for it.
  CallId cancel(CancelCompletionHandler handler);
  // Requests registered and not yet completed, waiting and running; any thread.
  std::uint64_t requests_in_progress() const;
  void set_ssl_cert_verify_callback(RestClientConfig::CertVerifyCallback callback);

  // The proxy of the requests that take one (empty: direct connections).
  void set_proxy(const proxy& setting) { proxy_setting = setting; }

  // "https://" + server + path, or server + path when server holds "://".
  static std::string build_url(const std::string& server, const std::string& path);

  // The requests. Each returns its call id at once, or -1 when refused (its
  // handler is then never called); the handler is called once on the
  // io_service. Requests that carry an enrolment key or an account password
  // never accept a certificate that failed the check, whatever the flag says.
  CallId async_login(const std::string& server, const std::string& username,
                     const std::string& password, LoginHandler handler,
                     bool ignore_certificate_error);
  CallId async_validate_enrollment_key(const std::string& url, const std::string& enrollment_key,
                                       StatusHandler handler, bool ignore_certificate_error);
  CallId async_get(const std::string& server, const std::string& path, GetHandler handler,
                   const Token& token, const QueryMap& query, bool ignore_certificate_error);
  CallId async_check_session(const std::string& server, const Token& token,
                             CheckSessionHandler handler, bool ignore_certificate_error);
  CallId async_get_cloud_info(const std::string& server, GetCloudInfoCompletionHandler handler,
                              bool ignore_certificate_error);
  CallId async_get_account(const void* log_tag, const std::string& server, const Token& token,
                           GetAccountHandler handler, bool ignore_certificate_error);
  CallId async_logout(const std::string& url, const Token& token, StatusHandler handler,
                      bool ignore_certificate_error);
  CallId async_register_devices(const void* log_tag, const std::string& server,
                                const DeviceList& devices, RegisterDevicesHandler handler,
                                bool ignore_certificate_error);
  CallId async_get_permissions(const std::string& server, const Token& token,
                               const std::string& user_session_id, const std::string& device_id,
                               const std::vector<std::string>& permissions,
                               PermissionsHandler handler, bool ignore_certificate_error);
  CallId async_web_authorize(const std::string& url, const std::string& text, const Token& token,
                             const std::string& device_id,
                             const std::vector<std::string>& permissions,
                             PermissionsHandler handler, bool ignore_certificate_error);
  CallId async_web_renew(const std::string& url, const Token& token, WebRenewHandler handler,
                         bool ignore_certificate_error);
  CallId async_get_time(const std::string& url, GetTimeHandler handler,
                        bool ignore_certificate_error);
  CallId async_enroll(const std::string& url, const Signature& signature, const std::string& date,
                      const std::string& hid, const kcc::HostInfo& host_info,
                      EnrollHandler handler, bool ignore_certificate_error,
                      const std::string& retry_meta = std::string());
  CallId async_reenroll(const std::string& url, const Signature& signature,
                        const std::string& date, const std::string& old_hid,
                        const std::string& hid, const kcc::HostInfo& host_info,
                        EnrollHandler handler, bool ignore_certificate_error,
                        const std::string& retry_meta = std::string());
  CallId async_device_upgrade(const std::string& url, const std::string& hid,
                              const std::string& username, const std::string& password,
                              const kcc::HostInfo& host_info, DeviceUpgradeHandler handler,
                              bool ignore_certificate_error,
                              const std::string& retry_meta = std::string());
  CallId async_get_access(const std::string& url, const Signature& signature,
                          const std::string& date, const std::string& hid,
                          const kcc::HostInfo& host_info, GetAccessHandler handler,
                          bool ignore_certificate_error,
                          const std::string& retry_meta = std::string());
  CallId async_device_renew(const std::string& url, const Token& token,
                            DeviceRenewHandler handler, bool ignore_certificate_error,
                            const std::string& retry_meta = std::string());
  CallId async_get_public_ip(const std::string& url, const Token& token, PublicIpHandler handler,
                             bool ignore_certificate_error,
                             const std::string& retry_meta = std::string());
  CallId async_get_logging_endpoint(const std::string& url, const Token& token,
                                    LoggingEndpointHandler handler,
                                    bool ignore_certificate_error,
                                    const std::string& retry_meta = std::string());
  CallId async_get_cm_endpoint(const std::string& url, const Token& token, client_type client,
                               CMEndpointHandler handler, bool ignore_certificate_error,
                               const std::string& retry_meta = std::string());
  CallId async_get_current_user(const std::string& url, const Token& token,
                                CurrentUserHandler handler, bool ignore_certificate_error);
  CallId async_switch_account(const std::string& url, const Token& token,
                              const std::string& account_id, bool native_client,
                              const std::string& client_version, SwitchAccountHandler handler,
                              bool ignore_certificate_error);

  // The engine, for the request builders.
  const boost::shared_ptr<Internal>& engine() const { return internal; }

  // Classifiers of the codes the client reports; categories are told apart by
  // the prefix of their names.
  static bool is_portal_error(const boost::system::error_code& error);
  static bool is_connection_error(const boost::system::error_code& error);
  static bool is_portal_handler_error(const boost::system::error_code& error);
  static bool is_authentication_error(const boost::system::error_code& error);
  static bool is_ssl_error(const boost::system::error_code& error);
  static bool is_portal_account_error(const boost::system::error_code& error);
  static bool is_enrollment_key_error(const boost::system::error_code& error);
  static bool is_recoverable_error(const boost::system::error_code& error);
  static bool is_device_not_found_error(const boost::system::error_code& error);
  static bool is_device_not_enrolled_error(const boost::system::error_code& error);
  static bool is_device_pending_error(const boost::system::error_code& error);
  static bool is_device_conflict_error(const boost::system::error_code& error);
  static bool is_device_conflict_in_threshold_error(const boost::system::error_code& error);
  static bool is_device_hid_uuid_inconsistency(const boost::system::error_code& error);
  static bool is_logging_disabled(const boost::system::error_code& error);
  static bool is_signature_date_expired(const boost::system::error_code& error);
  static bool is_signature_hash_invalid(const boost::system::error_code& error);
  static bool is_device_conflict_not_found(const boost::system::error_code& error);

 private:
  proxy proxy_setting;
  boost::shared_ptr<Internal> internal;
};

}  // namespace portal

// Log printers of the records.
std::ostream& operator<<(std::ostream& out, const portal::RestClient::RegisteredDevice& device);
std::ostream& operator<<(std::ostream& out,
                         const std::vector<portal::RestClient::RegisteredDevice>& devices);
std::ostream& operator<<(std::ostream& out, const portal::RestClient::Permissions& permissions);
std::ostream& operator<<(std::ostream& out, const portal::RestClient::CloudInfo& info);
