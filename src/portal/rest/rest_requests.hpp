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

// A request's building base and handler type, for the tags below.
template <class B, class H>
struct RequestTag {
  using Base = B;
  using Handler = H;
};

// What a request keeps for its reader beyond the reply and the handler; most
// keep nothing.
struct NoFields {};

// A request with one handler for its reply. Tag gives the base that builds the
// request, the handler type and the name; each Tag has its own completion_notify
// that decodes the reply for the handler. Fields, given when the request is
// made, are the few values its reader needs besides (the cache the reply fills,
// a clock). Requests that need nothing more are aliases of it; those with their
// own body, headers or init derive from it.
template <class Tag, class Fields = NoFields>
class RestRequest : public Tag::Base, public Fields {
 public:
  using Handler = typename Tag::Handler;
  RestRequest(EngineRef client, RestClient::CallId id, Handler handler, Fields fields = Fields())
      : Tag::Base(std::move(client), id), Fields(std::move(fields)), handler_(std::move(handler)) {}
  std::string name() const override { return Tag::name(); }
  using ConnInfo::completion_notify;
  void completion_notify(const RestError& error) override;

 private:
  Handler handler_;
};

// The getInfo request; its reply fills the engine's cache and goes to every
// caller waiting for the same server, each through the handler it gave.
struct GetCloudTag : RequestTag<ConnInfo, RestClient::GetCloudInfoCompletionHandler> {
  static std::string name() { return "GetCloudInfo"; }
};
struct CloudInfoTarget {
  CloudInfoCache& cache;
};
template <>
void RestRequest<GetCloudTag, CloudInfoTarget>::completion_notify(const RestError& error);

class GetCloudConnectionInfo : public RestRequest<GetCloudTag, CloudInfoTarget> {
 public:
  GetCloudConnectionInfo(EngineRef client, RestClient::CallId id, CloudInfoCache& cache,
                         RestClient::GetCloudInfoCompletionHandler handler)
      : RestRequest(std::move(client), id, std::move(handler), {cache}) {}
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

struct GetTimeTag : RequestTag<ConnInfo, RestClient::GetTimeHandler> {
  static std::string name() { return "GetTime"; }
};
template <>
void RestRequest<GetTimeTag>::completion_notify(const RestError& error);

class GetTimeConnectionInfo : public RestRequest<GetTimeTag> {
 public:
  using RestRequest::RestRequest;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

// The GET requests carrying a device token and the retry meta header.
class DeviceGetConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

struct GetPublicIPTag : RequestTag<DeviceGetConnectionInfo, RestClient::PublicIpHandler> {
  static std::string name() { return "GetPublicIP"; }
};
struct GetLoggingEndpointTag
    : RequestTag<DeviceGetConnectionInfo, RestClient::LoggingEndpointHandler> {
  static std::string name() { return VERSION_TAG + "GetLoggingEndpoint"; }
};
// The CM endpoint as the device asks for it (its reply also lists the
// capabilities) and as a guest does.
struct GetCMEndpointTag : RequestTag<DeviceGetConnectionInfo, RestClient::CMEndpointHandler> {
  static std::string name() { return VERSION_TAG + "GetCMEndpoint"; }
};
struct GetGuestCMEndpointTag : RequestTag<DeviceGetConnectionInfo, RestClient::CMEndpointHandler> {
  static std::string name() { return VERSION_TAG + "GetGuestCMEndpoint"; }
};
template <>
void RestRequest<GetPublicIPTag>::completion_notify(const RestError& error);
template <>
void RestRequest<GetLoggingEndpointTag>::completion_notify(const RestError& error);
template <>
void RestRequest<GetCMEndpointTag>::completion_notify(const RestError& error);
template <>
void RestRequest<GetGuestCMEndpointTag>::completion_notify(const RestError& error);
using GetPublicIPConnectionInfo = RestRequest<GetPublicIPTag>;
using GetLoggingEndpointConnectionInfo = RestRequest<GetLoggingEndpointTag>;
using GetCMEndpointConnectionInfo = RestRequest<GetCMEndpointTag>;
using GetGuestCMEndpointConnectionInfo = RestRequest<GetGuestCMEndpointTag>;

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

struct EnrollTag : RequestTag<DeviceLifeCycleConnectionInfo, RestClient::EnrollHandler> {
  static std::string name() { return VERSION_TAG + "Enroll"; }
};
template <>
void RestRequest<EnrollTag>::completion_notify(const RestError& error);

class EnrollConnectionInfo : public RestRequest<EnrollTag> {
 public:
  EnrollConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::Signature signer,
                       const std::string& date, const std::string& hid,
                       const kcc::HostInfo& host, RestClient::EnrollHandler handler,
                       const std::string& old_hid = std::string(), bool reenroll = false);
  std::string name() const override {
    return reenroll_ ? VERSION_TAG + "ReEnroll" : RestRequest::name();
  }

 protected:
  bool add_headers() override;

 private:
  RestClient::Signature signer_;
  std::string date_, hid_;
  bool reenroll_;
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

struct DeviceUpgradeTag
    : RequestTag<DeviceLifeCycleConnectionInfo, RestClient::DeviceUpgradeHandler> {
  static std::string name() { return VERSION_TAG + "DeviceUpgrade"; }
};
template <>
void RestRequest<DeviceUpgradeTag>::completion_notify(const RestError& error);

class DeviceUpgradeConnectionInfo : public RestRequest<DeviceUpgradeTag> {
 public:
  DeviceUpgradeConnectionInfo(EngineRef client, RestClient::CallId id, const std::string& hid,
                              const std::string& username, const std::string& password,
                              const kcc::HostInfo& host, RestClient::DeviceUpgradeHandler handler);

 protected:
  bool add_headers() override;

 private:
  std::string hid_;
};

struct GetAccessTag : RequestTag<DeviceLifeCycleConnectionInfo, RestClient::GetAccessHandler> {
  static std::string name() { return VERSION_TAG + "GetAccess"; }
};
template <>
void RestRequest<GetAccessTag>::completion_notify(const RestError& error);

class GetAccessConnectionInfo : public RestRequest<GetAccessTag> {
 public:
  GetAccessConnectionInfo(EngineRef client, RestClient::CallId id, RestClient::Signature signer,
                          const std::string& date, const std::string& hid,
                          const kcc::HostInfo& host, RestClient::GetAccessHandler handler);

 protected:
  bool add_headers() override;

 private:
  RestClient::Signature signer_;
  std::string date_, hid_, uuid_;
};

struct DeviceRenewTag : RequestTag<DeviceLifeCycleConnectionInfo, RestClient::DeviceRenewHandler> {
  static std::string name() { return VERSION_TAG + "DeviceRenew"; }
};
template <>
void RestRequest<DeviceRenewTag>::completion_notify(const RestError& error);

class DeviceRenewConnectionInfo : public RestRequest<DeviceRenewTag> {
 public:
  DeviceRenewConnectionInfo(EngineRef client, RestClient::CallId id,
                            RestClient::DeviceRenewHandler handler);

 protected:
  bool add_headers() override { return true; }
};

// The form POSTs carrying a password or an enrolment key: never sent over a
// certificate that failed the check, and redirected only on their own host.
class CredentialPostConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

struct LoginTag : RequestTag<CredentialPostConnectionInfo, RestClient::LoginHandler> {
  static std::string name() { return "Login"; }
};
struct SessionClock {
  // The clock that measures the session's lifetime when the reply has no Date.
  std::function<time_t()> now = [] { return time(nullptr); };
};
template <>
void RestRequest<LoginTag, SessionClock>::completion_notify(const RestError& error);

class LoginConnectionInfo : public RestRequest<LoginTag, SessionClock> {
 public:
  LoginConnectionInfo(EngineRef client, RestClient::CallId id, const std::string& username,
                      const std::string& password, RestClient::LoginHandler handler);
};

struct ValidateEnrollmentKeyTag
    : RequestTag<CredentialPostConnectionInfo, RestClient::StatusHandler> {
  static std::string name() { return VERSION_TAG + "ValidateEnrollmentKey"; }
};
template <>
void RestRequest<ValidateEnrollmentKeyTag>::completion_notify(const RestError& error);

class ValidateEnrollmentKeyConnectionInfo : public RestRequest<ValidateEnrollmentKeyTag> {
 public:
  ValidateEnrollmentKeyConnectionInfo(EngineRef client, RestClient::CallId id,
                                      const std::string& key, RestClient::StatusHandler handler);
};

struct RegisterDeviceTag : RequestTag<ConnInfo, RestClient::RegisterDevicesHandler> {
  static std::string name() { return "Register"; }
};
template <>
void RestRequest<RegisterDeviceTag>::completion_notify(const RestError& error);

class RegisterDeviceConnectionInfo : public RestRequest<RegisterDeviceTag> {
 public:
  RegisterDeviceConnectionInfo(EngineRef client, RestClient::CallId id,
                               const RestClient::DeviceList& devices,
                               RestClient::RegisterDevicesHandler handler);
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
};

// The permission queries: a JSON POST of the session, the device and the
// permissions asked for. The web session's query goes through the proxy and
// its reply also carries the application list.
class PermissionsConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;

 protected:
  // The body and the log text of the query.
  void set_query(const std::string& user_session_id, const std::string& device_id,
                 const std::vector<std::string>& permissions);
  // The JSON headers and the body, after the easy handle is set up.
  void set_json_post();
};

struct GetPermissionsTag : RequestTag<PermissionsConnectionInfo, RestClient::PermissionsHandler> {
  static std::string name() { return "GetPermissions"; }
};
struct WebAuthorizeTag : RequestTag<PermissionsConnectionInfo, RestClient::PermissionsHandler> {
  static std::string name() { return "WebAuthorize"; }
};
template <>
void RestRequest<GetPermissionsTag>::completion_notify(const RestError& error);
template <>
void RestRequest<WebAuthorizeTag>::completion_notify(const RestError& error);

class GetPermissionsConnectionInfo : public RestRequest<GetPermissionsTag> {
 public:
  GetPermissionsConnectionInfo(EngineRef client, RestClient::CallId id,
                               const std::string& user_session_id, const std::string& device_id,
                               const std::vector<std::string>& permissions,
                               RestClient::PermissionsHandler handler)
      : RestRequest(std::move(client), id, std::move(handler)) {
    set_query(user_session_id, device_id, permissions);
  }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
};

class WebAuthorizeConnectionInfo : public RestRequest<WebAuthorizeTag> {
 public:
  WebAuthorizeConnectionInfo(EngineRef client, RestClient::CallId id,
                             const std::string& user_session_id, const std::string& device_id,
                             const std::vector<std::string>& permissions,
                             RestClient::PermissionsHandler handler)
      : RestRequest(std::move(client), id, std::move(handler)) {
    set_query(user_session_id, device_id, permissions);
  }
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

// GETs of a web session with its token, without the proxy.
class SessionGetConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
};

// Any path of the portal; the reply body goes to the caller as it is.
struct GetTag : RequestTag<SessionGetConnectionInfo, RestClient::GetHandler> {
  static std::string name() { return "HTTP_Get"; }
};
template <>
void RestRequest<GetTag>::completion_notify(const RestError& error);

class GetConnectionInfo : public RestRequest<GetTag> {
 public:
  using RestRequest::RestRequest;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file,
            const std::string& token, const std::string& retry_meta) override;
};

// The session check and the account query: a name and an id from the reply.
struct CheckSessionTag : RequestTag<SessionGetConnectionInfo, RestClient::CheckSessionHandler> {
  static std::string name() { return "CheckSession"; }
};
struct GetAccountTag : RequestTag<SessionGetConnectionInfo, RestClient::GetAccountHandler> {
  static std::string name() { return "GetAccount"; }
};
template <>
void RestRequest<CheckSessionTag>::completion_notify(const RestError& error);
template <>
void RestRequest<GetAccountTag>::completion_notify(const RestError& error);
using CheckSessionConnectionInfo = RestRequest<CheckSessionTag>;
using GetAccountConnectionInfo = RestRequest<GetAccountTag>;

// GETs through the proxy with a token.
class ProxiedGetConnectionInfo : public ConnInfo {
 public:
  using ConnInfo::ConnInfo;
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

struct LogoutTag : RequestTag<ProxiedGetConnectionInfo, RestClient::StatusHandler> {
  static std::string name() { return "Logout"; }
};
struct WebRenewTag : RequestTag<ProxiedGetConnectionInfo, RestClient::WebRenewHandler> {
  static std::string name() { return "WebRenew"; }
};
struct GetCurrentUserTag : RequestTag<ProxiedGetConnectionInfo, RestClient::CurrentUserHandler> {
  static std::string name() { return VERSION_TAG + "GetCurrentUser"; }
};
template <>
void RestRequest<LogoutTag>::completion_notify(const RestError& error);
template <>
void RestRequest<WebRenewTag>::completion_notify(const RestError& error);
template <>
void RestRequest<GetCurrentUserTag>::completion_notify(const RestError& error);
using LogoutConnectionInfo = RestRequest<LogoutTag>;
using WebRenewConnectionInfo = RestRequest<WebRenewTag>;
using GetCurrentUserConnectionInfo = RestRequest<GetCurrentUserTag>;

struct SwitchAccountTag : RequestTag<ConnInfo, RestClient::SwitchAccountHandler> {
  static std::string name() { return VERSION_TAG + "SwitchAccount"; }
};
template <>
void RestRequest<SwitchAccountTag>::completion_notify(const RestError& error);

class SwitchAccountConnectionInfo : public RestRequest<SwitchAccountTag> {
 public:
  SwitchAccountConnectionInfo(EngineRef client, RestClient::CallId id,
                              const std::string& account_id, bool native_client,
                              const std::string& client_version,
                              RestClient::SwitchAccountHandler handler);
  using ConnInfo::init;
  bool init(const std::string& url, bool ignore, const std::string& ca_file, const proxy& proxy,
            const std::string& token, const std::string& retry_meta) override;
};

}  // namespace portal
