// The portal's request types: one class per REST call, each building its
// request on top of ConnInfo and decoding its reply into its handler's values.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "portal/rest/cloud_info_cache.hpp"
#include "portal/rest/rest_client_connection.hpp"

namespace portal {

using RestError = boost::system::error_code;
using EngineRef = boost::weak_ptr<RestClient::Internal>;

// One JSON text of the host description for the device requests: the leading
// entries, the key values, the trailing entries, written compactly, then
// wrapped as {"message":"<Base64 of that text>"}. Empty when the entries
// cannot be written as JSON (an empty key, or a key that is also the dotted
// prefix of another).
std::string host_info_body(const std::vector<std::pair<std::string, std::string>>& leading,
                           const kcc::HostInfo& host,
                           const std::vector<std::pair<std::string, std::string>>& trailing);
// "text" percent-encoded for a form body or a query.
std::string form_escape(const std::string& text);

// The getInfo reply into `info` and the four service paths; false unless every
// list and text is there and non-empty.
bool parse_cloud_info(std::istream& in, RestClient::CloudInfo& info, std::string& login_path,
                      std::string& logout_path, std::string& validate_path,
                      std::string& authorize_path);

class GetCloudConnectionInfo : public ConnInfo {
 public:
  GetCloudConnectionInfo(EngineRef client, RestClient::CallId id, CloudInfoCache& cache,
                         RestClient::GetCloudInfoCompletionHandler handler);
  std::string name() const override { return "GetCloudInfo"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  CloudInfoCache& cache_;
  RestClient::GetCloudInfoCompletionHandler handler_;
};

class GetTimeConnectionInfo : public ConnInfo {
 public:
  GetTimeConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::GetTimeHandler h);
  std::string name() const override { return "GetTime"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::GetTimeHandler handler_;
};

// The GET requests carrying a device token and the retry meta header.
class DeviceGetConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

class GetPublicIPConnectionInfo : public DeviceGetConnectionInfo {
 public:
  GetPublicIPConnectionInfo(EngineRef client, RestClient::CallId id,
                            RestClient::PublicIpHandler handler);
  std::string name() const override { return "GetPublicIP"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::PublicIpHandler handler_;
};

class GetLoggingEndpointConnectionInfo : public DeviceGetConnectionInfo {
 public:
  GetLoggingEndpointConnectionInfo(EngineRef client, RestClient::CallId id,
                                   RestClient::LoggingEndpointHandler handler);
  std::string name() const override { return VERSION_TAG + "GetLoggingEndpoint"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::LoggingEndpointHandler handler_;
};

class GetCMEndpointConnectionInfo : public DeviceGetConnectionInfo {
 public:
  GetCMEndpointConnectionInfo(EngineRef engine, RestClient::CallId id, client_type client,
                              RestClient::CMEndpointHandler handler);
  std::string name() const override {
    return VERSION_TAG + (client_ == client_type_device ? "GetCMEndpoint" : "GetGuestCMEndpoint");
  }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::CMEndpointHandler handler_;
  client_type client_;
};

// The POST requests of the device's life cycle. They carry the enrolment key
// or account credentials, so a certificate that failed the check is never
// accepted for them.
class DeviceLifeCycleConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;

 protected:
  // The headers before the retry meta; false when signing fails.
  virtual bool add_headers() = 0;
  void add_header(const std::string& name, const std::string& value);
  // The x-zelvo-signature header over the date and the body.
  bool add_signature(const ZelvoSignature& signer, const std::string& date);
  // Reads `keys` of a success reply; `required` of them must be non-empty.
  void read_reply(RestError& error, std::vector<std::string*> values,
                  const std::vector<std::string>& keys, std::size_t required, time_t* ttl);
  bool json_content_ = true;
  bool refuse_invalid_certificate_ = true;
};

class EnrollConnectionInfo : public DeviceLifeCycleConnectionInfo {
 public:
  EnrollConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::Signature signer,
                       const std::string& date, const std::string& hid,
                       const kcc::HostInfo& host, RestClient::EnrollHandler handler,
                       const std::string& old_hid = std::string(), bool reenroll = false);
  std::string name() const override { return VERSION_TAG + (reenroll_ ? "ReEnroll" : "Enroll"); }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 protected:
  bool add_headers() override;

 private:
  RestClient::Signature signer_;
  std::string date_, hid_;
  bool reenroll_;
  RestClient::EnrollHandler handler_;
};

class ReEnrollConnectionInfo : public EnrollConnectionInfo {
 public:
  ReEnrollConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::Signature signer,
                         const std::string& date, const std::string& old_hid,
                         const std::string& hid, const kcc::HostInfo& host,
                         RestClient::EnrollHandler handler)
      : EnrollConnectionInfo(std::move(client), id, std::move(signer), date, hid, host,
                             std::move(handler), old_hid, true) {}
};

class DeviceUpgradeConnectionInfo : public DeviceLifeCycleConnectionInfo {
 public:
  DeviceUpgradeConnectionInfo(EngineRef client, RestClient::CallId id, const std::string& hid,
                              const std::string& username, const std::string& password,
                              const kcc::HostInfo& host, RestClient::DeviceUpgradeHandler handler);
  std::string name() const override { return VERSION_TAG + "DeviceUpgrade"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 protected:
  bool add_headers() override;

 private:
  std::string hid_;
  RestClient::DeviceUpgradeHandler handler_;
};

class GetAccessConnectionInfo : public DeviceLifeCycleConnectionInfo {
 public:
  GetAccessConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::Signature signer,
                          const std::string& date, const std::string& hid,
                          const kcc::HostInfo& host, RestClient::GetAccessHandler handler);
  std::string name() const override { return VERSION_TAG + "GetAccess"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 protected:
  bool add_headers() override;

 private:
  RestClient::Signature signer_;
  std::string date_, hid_, uuid_;
  RestClient::GetAccessHandler handler_;
};

class DeviceRenewConnectionInfo : public DeviceLifeCycleConnectionInfo {
 public:
  DeviceRenewConnectionInfo(EngineRef client, RestClient::CallId id,
                            RestClient::DeviceRenewHandler handler);
  std::string name() const override { return VERSION_TAG + "DeviceRenew"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 protected:
  bool add_headers() override { return true; }

 private:
  RestClient::DeviceRenewHandler handler_;
};

class LoginConnectionInfo : public ConnInfo {
 public:
  LoginConnectionInfo(EngineRef client, RestClient::CallId id, const std::string& username,
                      const std::string& password, RestClient::LoginHandler handler);
  std::string name() const override { return "Login"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;
  // The clock that measures the session's lifetime when the reply has no Date.
  std::function<time_t()> now = [] { return time(nullptr); };

 private:
  RestClient::LoginHandler handler_;
};

class ValidateEnrollmentKeyConnectionInfo : public ConnInfo {
 public:
  ValidateEnrollmentKeyConnectionInfo(EngineRef client, RestClient::CallId id,
                                      const std::string& key, RestClient::StatusHandler handler);
  std::string name() const override { return VERSION_TAG + "ValidateEnrollmentKey"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::StatusHandler handler_;
};

class RegisterDeviceConnectionInfo : public ConnInfo {
 public:
  RegisterDeviceConnectionInfo(EngineRef client, RestClient::CallId id,
                               const RestClient::DeviceList& devices,
                               RestClient::RegisterDevicesHandler handler);
  std::string name() const override { return "Register"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::RegisterDevicesHandler handler_;
};

class GetPermissionsConnectionInfo : public ConnInfo {
 public:
  GetPermissionsConnectionInfo(EngineRef client, RestClient::CallId id,
                               const std::string& user_session_id, const std::string& device_id,
                               const std::vector<std::string>& permissions,
                               RestClient::PermissionsHandler handler);
  std::string name() const override { return "GetPermissions"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 protected:
  void set_json_post();
  bool whitelisting_ = false;

 private:
  RestClient::PermissionsHandler handler_;
};

class WebAuthorizeConnectionInfo : public GetPermissionsConnectionInfo {
 public:
  WebAuthorizeConnectionInfo(EngineRef client, RestClient::CallId id,
                             const std::string& user_session_id, const std::string& device_id,
                             const std::vector<std::string>& permissions,
                             RestClient::PermissionsHandler handler);
  std::string name() const override { return "WebAuthorize"; }
  using GetPermissionsConnectionInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

// GET requests of a web session; Kind tells how the reply is read.
class GetConnectionInfo : public ConnInfo {
 public:
  GetConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::GetHandler handler);
  std::string name() const override { return "HTTP_Get"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::GetHandler handler_;
};

// The session check and the account query: two texts of the reply.
class CheckSessionConnectionInfo : public ConnInfo {
 public:
  CheckSessionConnectionInfo(EngineRef client, RestClient::CallId id,
                             RestClient::CheckSessionHandler handler, bool account = false);
  std::string name() const override { return account_ ? "GetAccount" : "CheckSession"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::CheckSessionHandler handler_;
  bool account_;
};

class GetAccountConnectionInfo : public CheckSessionConnectionInfo {
 public:
  GetAccountConnectionInfo(EngineRef client, RestClient::CallId id,
                           RestClient::GetAccountHandler handler)
      : CheckSessionConnectionInfo(std::move(client), id, std::move(handler), true) {}
};

// GETs through the proxy with a token.
class ProxiedGetConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

class LogoutConnectionInfo : public ProxiedGetConnectionInfo {
 public:
  LogoutConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::StatusHandler handler);
  std::string name() const override { return "Logout"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::StatusHandler handler_;
};

class WebRenewConnectionInfo : public ProxiedGetConnectionInfo {
 public:
  WebRenewConnectionInfo(EngineRef client, RestClient::CallId id,
                         RestClient::WebRenewHandler handler);
  std::string name() const override { return "WebRenew"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::WebRenewHandler handler_;
};

class GetCurrentUserConnectionInfo : public ProxiedGetConnectionInfo {
 public:
  GetCurrentUserConnectionInfo(EngineRef client, RestClient::CallId id,
                               RestClient::CurrentUserHandler handler);
  std::string name() const override { return VERSION_TAG + "GetCurrentUser"; }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::CurrentUserHandler handler_;
};

class SwitchAccountConnectionInfo : public ConnInfo {
 public:
  SwitchAccountConnectionInfo(EngineRef client, RestClient::CallId id,
                              const std::string& account_id, bool native_client,
                              const std::string& client_version,
                              RestClient::SwitchAccountHandler handler);
  std::string name() const override { return VERSION_TAG + "SwitchAccount"; }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  RestClient::SwitchAccountHandler handler_;
};

}  // namespace portal
