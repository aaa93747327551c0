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

#include "portal/rest/constants.hpp"
#include "portal/rest/rest_client_config.hpp"

namespace boost::asio {
class io_context;
typedef io_context io_service;
}  // namespace boost::asio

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
      bool primary = false;
      bool current = false;
    };
    CallId id = -1;
    std::string user_id;
    std::vector<AccountForNativeClient> accounts;
    std::string firstname;
    std::string username;
    std::string email;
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
