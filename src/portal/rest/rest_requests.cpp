#include "portal/rest/rest_requests.hpp"

#include <curl/curl.h>

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "base/util/log_text.hpp"
#include "base/util/string_utils.hpp"
#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client_internal.hpp"
#include "portal/rest/rest_utils.hpp"
#include "portal/rest/zelvo_signature.hpp"

namespace portal {

namespace {

using boost::property_tree::ptree;

RestError parse_failure() {
  return {rest_client_error_category::failed_to_parse_response,
          rest_client_error_category::instance()};
}

ptree read_reply(std::stringstream& response) {
  response.clear();
  response.seekg(0);
  return read_json_stream(response);
}

std::string text_of(const ptree& tree, const std::string& path) {
  return tree.get<std::string>(path, std::string());
}

bool is_yes(const ptree& tree, const std::string& key) {
  return text_of(tree, key) == YES_VALUE;
}

// The common reading of a reply: a failed transfer takes the portal's own
// error from the body; otherwise `read` takes the reply's values, a reply it
// refuses is a parse failure, and an accepted one keeps the mark of a
// certificate that failed the check.
template <class Read>
void read_outcome(ConnInfo& request, RestError& error, Read read) {
  if (error)
    request.parse_error_response(error);
  else if (!read())
    error = parse_failure();
  else
    request.mark_invalid_certificate(error);
}

// A member of the portal's answer as a log line quotes it: compact JSON on
// one line, escaped (the JSON writer leaves DEL and the bytes above 0x7F as
// they came); empty when it cannot be rendered.
std::string one_line(const ptree& tree) {
  const std::string json = write_ptree(tree);
  return json.empty() ? json : LogText(json);
}

// An array member's non-empty texts; false for a keyed child or an empty text.
bool read_list(const ptree& tree, const std::string& key, RestClient::ServerList& list) {
  auto child = tree.get_child_optional(key);
  if (!child) return false;
  for (const auto& item : *child) {
    if (!item.first.empty() || item.second.data().empty()) return false;
    list.push_back(item.second.data());
  }
  return !list.empty();
}

bool read_servers(const ptree& tree, const std::string& protocol_key, const std::string& port_key,
                  const std::string& hostname_key, RestClient::ServerList& list) {
  const std::string protocol = text_of(tree, protocol_key);
  const std::string port = text_of(tree, port_key);
  if (protocol.empty() || port.empty()) return false;
  RestClient::ServerList hosts;
  if (!read_list(tree, hostname_key, hosts)) return false;
  for (const std::string& host : hosts) list.push_back(protocol + "://" + host + ":" + port);
  return true;
}

bool read_texts(const ptree& tree,
                std::initializer_list<std::pair<const std::string*, std::string*>> keys) {
  for (const auto& key : keys) {
    *key.second = text_of(tree, *key.first);
    if (key.second->empty()) return false;
  }
  return true;
}

// A decimal text with an optional sign, as an unsigned 64-bit number; a
// leading "-" gives its two's complement.
bool to_uint64(const std::string& text, std::uint64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  std::uint64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = negative ? ~result + 1 : result;
  return true;
}

// The path with a leading "/".
std::string rooted(const std::string& path) {
  return path[0] == '/' ? path : "/" + path;
}

// The first value of `key` in the host description, "<missing>" without one.
std::string amt_field(const kcc::HostInfo& host, const char* key) {
  for (const kcc::KeyValue& entry : host.keyValues)
    if (entry.key == key) return entry.value;
  return "<missing>";
}

void log_amt_fields(const char* name, const kcc::HostInfo& host) {
  QLOG_INFO(rest_logger()) << "Portal host-info AMT fields for " << name
                           << ": amtStatus=" << logged(amt_field(host, "amtStatus"))
                           << ", amtGuid=" << logged(amt_field(host, "amtGuid"))
                           << ", amtActivationType=" << logged(amt_field(host, "amtActivationType"))
                           << ", amtRasNetworkStatus=\""
                           << logged(amt_field(host, "amtRasNetworkStatus"))
                           << "\", amtMpsHostname=\"" << logged(amt_field(host, "amtMpsHostname"))
                           << "\"";
}

// The body of the permission requests, with its line feed; empty when it
// cannot be written.
std::string permissions_body(const std::string& user_session_id, const std::string& device_id,
                             const std::vector<std::string>& permissions) {
  ptree tree;
  tree.put(ptree::path_type(USER_SESSION_ID_TAG, '\0'), user_session_id);
  tree.put(ptree::path_type(DEVICE_ID_TAG, '\0'), device_id);
  ptree names;
  for (const std::string& name : permissions) names.push_back({"", ptree(name)});
  tree.add_child(ptree::path_type(PERMISSIONS_TAG, '\0'), names);
  const std::string text = write_ptree(tree);
  return text.empty() ? text : text + "\n";
}

}  // namespace

std::string form_escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return std::string();
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string host_info_body(const std::vector<std::pair<std::string, std::string>>& leading,
                           const kcc::HostInfo& host,
                           const std::vector<std::pair<std::string, std::string>>& trailing) {
  ptree tree;
  try {
    for (const auto& entry : leading) tree.put(entry.first, entry.second);
    for (const kcc::KeyValue& entry : host.keyValues) tree.put(entry.key, entry.value);
    for (const auto& entry : trailing) tree.put(entry.first, entry.second);
  } catch (...) {
    return std::string();
  }
  const std::string text = write_ptree(tree);
  if (text.empty()) return text;
  std::string encoded;
  CBase64::Encode(text.data(), text.size(), encoded);
  ptree wrapper;
  wrapper.put(ptree::path_type("message", '\0'), encoded);
  return write_ptree(wrapper);
}

bool parse_cloud_info(std::istream& in, RestClient::CloudInfo& info, std::string& login_path,
                      std::string& logout_path, std::string& validate_path,
                      std::string& authorize_path) {
  const ptree tree = read_json_stream(in);
  info = RestClient::CloudInfo();
  if (!read_list(tree, CM_TAG, info.cm_servers) || !read_list(tree, CS_TAG, info.cs_servers))
    return false;
  if (!read_texts(tree, {{&NAS_SERVER_LOGIN_PATH, &login_path},
                         {&NAS_SERVER_LOGOUT_PATH, &logout_path},
                         {&NAS_SERVER_VALIDATE_PATH, &validate_path}}) ||
      !read_servers(tree, NAS_SERVER_PROTOCOL, NAS_SERVER_PORT, NAS_SERVER_HOSTNAME,
                    info.nas_servers))
    return false;
  if (!read_texts(tree, {{&AUTZ_SERVER_AUTHORIZE_PATH, &authorize_path}}) ||
      !read_servers(tree, AUTZ_SERVER_PROTOCOL, AUTZ_SERVER_PORT, AUTZ_SERVER_HOSTNAME,
                    info.autz_servers))
    return false;
  return read_texts(tree,
                    {{&WEB_AUTHENTICATE_TAG, &info.web_authenticate},
                     {&WEB_AUTHORIZE_TAG, &info.web_authorize},
                     {&WEB_HEADER_PREFIX_TAG, &info.web_header_prefix},
                     {&WEB_LOGOUT_TAG, &info.web_logout},
                     {&WEB_RENEW_TAG, &info.web_renew},
                     {&DEVICE_GET_PUBLIC_IP, &info.device_get_public_ip},
                     {&DEVICE_ENROLL_WITH_HID_TAG, &info.device_enroll_with_hid},
                     {&DEVICE_RE_ENROLL_TAG, &info.device_re_enroll},
                     {&DEVICE_ACCESS_TAG, &info.device_access},
                     {&DEVICE_GET_TIME_TAG, &info.device_get_time},
                     {&DEVICE_VALIDATE_ENROLLMENT_KEY_TAG, &info.device_validate_enrollment_key},
                     {&DEVICE_UPGRADE_TAG, &info.device_upgrade},
                     {&DEVICE_RENEW_TAG, &info.device_renew},
                     {&DEVICE_LOGOUT_TAG, &info.device_logout},
                     {&DEVICE_LOGGING_ENDPOINT_TAG, &info.device_logging_endpoint},
                     {&DEVICE_CM_ENDPOINT_TAG, &info.device_cm_endpoint},
                     {&GUEST_CM_ENDPOINT_TAG, &info.guest_cm_endpoint},
                     {&GUEST_SWITCH_ACCOUNT_TAG, &info.guest_switch_account},
                     {&GUEST_GET_CURRENT_USER_TAG, &info.guest_get_current_user}});
}

// ---- cloud information ----

bool GetCloudConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                                  const proxy& proxy, const std::string& token,
                                  const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, proxy, token, std::string())) return false;
  log_text_ = url;
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return true;
}

template <>
void RestRequest<GetCloudTag, CloudInfoTarget>::completion_notify(const RestError& incoming) {
  auto engine = client_.lock();
  if (!engine) return;
  RestError error = incoming;
  RestClient::CloudInfo info;
  if (error) {
    parse_error_response(error);
  } else {
    std::string login, logout, validate, authorize;
    response_.clear();
    response_.seekg(0);
    if (!parse_cloud_info(response_, info, login, logout, validate, authorize)) {
      info = RestClient::CloudInfo();
      error = parse_failure();
    } else {
      RestClientConfig& config = engine->configuration();
      config.login_path = rooted(login);
      config.logout_path = rooted(logout);
      config.validate_path = rooted(validate);
      config.get_permissions_path = rooted(authorize);
      mark_invalid_certificate(error);
      cache.init(url_, info, ignore_certificate_errors_, invalid_certificate());
      engine->set_authorization_prefix(info.web_header_prefix);
    }
  }
  std::ostringstream text;
  text << info;
  engine->serve_cloud_info_waiters(url_, info, error, ssl_warning(error), text.str(), *this);
}

// ---- time and device GETs ----

bool GetTimeConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                                 const proxy& proxy, const std::string&, const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, proxy, std::string(), std::string())) return false;
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return true;
}

template <>
void RestRequest<GetTimeTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string date, stamp_text;
  std::uint64_t stamp = 0;
  if (error) {
    parse_error_response(error);
  } else {
    const ptree tree = read_reply(response_);
    date = text_of(tree, GETTIME_DATE_TAG);
    stamp_text = text_of(tree, GETTIME_TIMESTAMP_TAG);
    if (date.empty() || stamp_text.empty()) {
      error = parse_failure();
    } else {
      mark_invalid_certificate(error);
      if (!to_uint64(stamp_text, stamp)) {
        stamp = 0;
        error = parse_failure();
      }
    }
  }
  ConnInfo::completion_notify(error, "date=" + LogText(date) + " timestamp=" + LogText(stamp_text),
                              call_id_);
  handler_(call_id_, date, stamp, error, ssl_warning(error));
}

bool DeviceGetConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                                   const proxy& proxy, const std::string& token,
                                   const std::string& retry_meta) {
  if (!ConnInfo::init(url, ignore, ca_file, proxy, token, retry_meta)) return false;
  if (!retry_meta_.empty()) {
    headers_ = curl_slist_append(headers_, (X_ZELVO_RETRY_META + ":" + retry_meta_).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    retry_meta_.clear();
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return true;
}

template <>
void RestRequest<GetPublicIPTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string ip;
  read_outcome(*this, error, [&] {
    ip = text_of(read_reply(response_), GET_PUBLIC_IP_TAG);
    return !ip.empty();
  });
  ConnInfo::completion_notify(error, "public ip = ***.***.***.***", call_id_);
  handler_(call_id_, ip, error, retry_after_, retry_meta_, ssl_warning(error));
}

namespace {

// The "headers" member into a map and its rendered text; false when missing or
// not an object the writer can render.
bool read_headers(const ptree& tree, RestClient::HeaderMap& headers, std::string& rendered) {
  auto child = tree.get_child_optional(HEADERS_TAG);
  if (!child) return false;
  for (const auto& item : *child) headers[item.first] = item.second.data();
  rendered = one_line(*child);
  return !rendered.empty();
}

}  // namespace

template <>
void RestRequest<GetLoggingEndpointTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string endpoint, rendered;
  RestClient::HeaderMap headers;
  read_outcome(*this, error, [&] {
    const ptree tree = read_reply(response_);
    endpoint = text_of(tree, ENDPOINT_TAG);
    return read_headers(tree, headers, rendered) && !endpoint.empty();
  });
  ConnInfo::completion_notify(error, "endpoint=" + LogText(endpoint) + " headers=" + rendered,
                              call_id_);
  handler_(call_id_, endpoint, headers, error, retry_after_, retry_meta_, ssl_warning(error));
}

namespace {

// The CM endpoint reply to its handler; the device's also lists the capabilities.
void notify_cm_endpoint(ConnInfo& request, const RestError& incoming, bool device,
                        const RestClient::CMEndpointHandler& handler) {
  RestClient::GetCMEndpointParams params;
  params.id = request.call_id();
  RestError error = incoming;
  std::string rendered_headers, rendered_capabilities;
  read_outcome(request, error, [&] {
    const ptree tree = read_reply(request.response());
    params.endpoint = text_of(tree, ENDPOINT_TAG);
    params.cm_type = text_of(tree, CM_TYPE_TAG);
    bool complete = false;
    if (params.cm_type == CM_TYPE_NEW) {
      complete = read_headers(tree, params.headers, rendered_headers);
      if (complete && device) {
        auto capabilities = tree.get_child_optional(CAPABILITIES_TAG);
        complete = static_cast<bool>(capabilities);
        if (complete) {
          for (const auto& item : *capabilities) params.capabilities.push_back(item.second.data());
          rendered_capabilities = one_line(*capabilities);
          complete = !params.capabilities.empty() && !rendered_capabilities.empty();
        }
      }
      complete = complete && !params.endpoint.empty() && !params.headers.empty();
    } else if (params.cm_type == CM_TYPE_OLD) {
      complete = !params.endpoint.empty();
    }
    return complete;
  });
  request.completion_notify(error,
                            "endpoint=" + LogText(params.endpoint) + " capabilities=" +
                                rendered_capabilities + " headers=" + rendered_headers,
                            params.id);
  params.error = error;
  params.retry_after = request.retry_after();
  params.retry_meta = request.retry_meta();
  params.invalid_certificate = request.ssl_warning(error);
  handler(params);
}

}  // namespace

template <>
void RestRequest<GetCMEndpointTag>::completion_notify(const RestError& error) {
  notify_cm_endpoint(*this, error, true, handler_);
}

template <>
void RestRequest<GetGuestCMEndpointTag>::completion_notify(const RestError& error) {
  notify_cm_endpoint(*this, error, false, handler_);
}

// ---- device life cycle ----

bool DeviceLifeCycleConnectionInfo::init(const std::string& url, bool ignore,
                                         const std::string& ca_file, const proxy& proxy,
                                         const std::string& token, const std::string& retry_meta) {
  // The enrolment key and account passwords never travel over a connection
  // whose certificate failed the check.
  if (refuse_invalid_certificate_) ignore = false;
  if (!ConnInfo::init(url, ignore, ca_file, proxy, token, retry_meta)) return false;
  keep_redirects_on_host();
  if (!add_headers()) return false;
  if (!retry_meta_.empty()) {
    add_header(X_ZELVO_RETRY_META, retry_meta_);
    retry_meta_.clear();
  }
  if (json_content_) headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
  return true;
}

void DeviceLifeCycleConnectionInfo::add_header(const std::string& name, const std::string& value) {
  headers_ = curl_slist_append(headers_, (name + ":" + value).c_str());
}

bool DeviceLifeCycleConnectionInfo::add_signature(const ZelvoSignature& signer,
                                                  const std::string& date) {
  std::string buffer(2 * signer.DigestLength() + 1, '\0');
  const int written = signer.HashDataAsHexString(
      date.c_str(), reinterpret_cast<const unsigned char*>(body_.data()),
      static_cast<unsigned>(body_.size()), &buffer[0], static_cast<unsigned>(buffer.size()));
  if (written < 0 || static_cast<unsigned>(written) < 2 * signer.DigestLength()) return false;
  add_header(X_ZELVO_SIGNATURE_HDR, buffer.substr(0, 2 * signer.DigestLength()));
  return true;
}

void DeviceLifeCycleConnectionInfo::read_reply(RestError& error, std::vector<std::string*> values,
                                               const std::vector<std::string>& keys,
                                               std::size_t required, time_t* ttl) {
  if (ttl != nullptr) *ttl = 0;
  if (error) {
    parse_error_response(error);
    return;
  }
  const ptree tree = portal::read_reply(response_);
  bool complete = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    *values[i] = text_of(tree, keys[i]);
    if (i < required && values[i]->empty()) complete = false;
  }
  if (ttl != nullptr) *ttl = static_cast<time_t>(tree.get<std::int32_t>(TTL_TAG, 0));
  if (complete)
    mark_invalid_certificate(error);
  else
    error = parse_failure();
}

EnrollConnectionInfo::EnrollConnectionInfo(EngineRef client, RestClient::CallId id,
                                           RestClient::Signature signer, const std::string& date,
                                           const std::string& hid, const kcc::HostInfo& host,
                                           RestClient::EnrollHandler handler,
                                           const std::string& old_hid, bool reenroll)
    : RestRequest(std::move(client), id, std::move(handler)),
      signer_(std::move(signer)),
      date_(date),
      hid_(hid),
      reenroll_(reenroll) {
  log_amt_fields(reenroll ? "ReEnroll" : "Enroll", host);
  std::vector<std::pair<std::string, std::string>> trailing;
  if (reenroll) trailing.push_back({"old_hid", old_hid});
  body_ = host_info_body({}, host, trailing);
}

bool EnrollConnectionInfo::add_headers() {
  if (!signer_ || body_.empty()) return false;
  add_header(X_ZELVO_DATE_HDR, date_);
  add_header(X_ZELVO_ENROLL_HDR, signer_->Spec() != nullptr ? signer_->Spec() : "");
  if (!add_signature(*signer_, date_)) return false;
  if (!hid_.empty()) add_header(X_ZELVO_HID_HDR, hid_);
  return true;
}

template <>
void RestRequest<EnrollTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string uuid;
  read_reply(error, {&uuid}, {DEVICE_UUID_TAG}, 1, nullptr);
  ConnInfo::completion_notify(error, "uuid=" + LogText(uuid), call_id_);
  handler_(call_id_, uuid, error, retry_after_, retry_meta_, ssl_warning(error));
}

DeviceUpgradeConnectionInfo::DeviceUpgradeConnectionInfo(EngineRef client, RestClient::CallId id,
                                                         const std::string& hid,
                                                         const std::string& username,
                                                         const std::string& password,
                                                         const kcc::HostInfo& host,
                                                         RestClient::DeviceUpgradeHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)), hid_(hid) {
  log_amt_fields("DeviceUpgrade", host);
  body_ = host_info_body(
      {{USERNAME_TAG, username}, {PASSWORD_TAG, password}, {DEVICE_UUID_TAG, host.uuid}}, host, {});
}

bool DeviceUpgradeConnectionInfo::add_headers() {
  if (body_.empty()) return false;
  add_header(X_ZELVO_HID_HDR, hid_);
  return true;
}

template <>
void RestRequest<DeviceUpgradeTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string uuid, key;
  read_reply(error, {&uuid, &key}, {DEVICE_UUID_TAG, ENROLLMENT_KEY_TAG}, 2, nullptr);
  std::ostringstream text;
  text << "uuid=" << logged(uuid) << " enrollmentKey=" << restrict(key, 8, 0);
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, uuid, key, error, retry_after_, retry_meta_, ssl_warning(error));
}

GetAccessConnectionInfo::GetAccessConnectionInfo(EngineRef client, RestClient::CallId id,
                                                 RestClient::Signature signer,
                                                 const std::string& date, const std::string& hid,
                                                 const kcc::HostInfo& host,
                                                 RestClient::GetAccessHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)),
      signer_(std::move(signer)),
      date_(date),
      hid_(hid),
      uuid_(host.uuid) {
  log_amt_fields("GetAccess", host);
  body_ = host_info_body({}, host, {});
}

bool GetAccessConnectionInfo::add_headers() {
  if (!signer_ || body_.empty()) return false;
  add_header(X_ZELVO_UUID_HDR, uuid_);
  add_header(X_ZELVO_DATE_HDR, date_);
  if (!add_signature(*signer_, date_)) return false;
  if (!hid_.empty()) add_header(X_ZELVO_HID_HDR, hid_);
  return true;
}

template <>
void RestRequest<GetAccessTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string token;
  time_t ttl = 0;
  read_reply(error, {&token}, {TOKEN_TAG}, 1, &ttl);
  ConnInfo::completion_notify(error, std::string(), call_id_);
  handler_(call_id_, token, error, ttl, retry_after_, retry_meta_, ssl_warning(error));
}

DeviceRenewConnectionInfo::DeviceRenewConnectionInfo(EngineRef client, RestClient::CallId id,
                                                     RestClient::DeviceRenewHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)) {
  // Carries only the device token, as every token request does.
  json_content_ = false;
  refuse_invalid_certificate_ = false;
}

template <>
void RestRequest<DeviceRenewTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string token;
  time_t ttl = 0;
  read_reply(error, {&token}, {TOKEN_TAG}, 1, &ttl);
  ConnInfo::completion_notify(error, std::string(), call_id_);
  handler_(call_id_, token, ttl, error, retry_after_, retry_meta_, ssl_warning(error));
}

// ---- login, key validation, registration ----

bool CredentialPostConnectionInfo::init(const std::string& url, bool, const std::string& ca_file,
                                        const proxy& proxy, const std::string& token,
                                        const std::string& retry_meta) {
  // Passwords and keys never travel over a certificate that failed the check.
  if (!ConnInfo::init(url, false, ca_file, proxy, token, retry_meta)) return false;
  keep_redirects_on_host();
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
  return true;
}

LoginConnectionInfo::LoginConnectionInfo(EngineRef client, RestClient::CallId id,
                                         const std::string& username, const std::string& password,
                                         RestClient::LoginHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)) {
  body_ =
      USERNAME_TAG + "=" + form_escape(username) + "&" + PASSWORD_TAG + "=" + form_escape(password);
  std::ostringstream text;
  text << "username_hash=" << hide(username);
  log_text_ = text.str();
}

template <>
void RestRequest<LoginTag, SessionClock>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string session;
  time_t lifetime = 0;
  if (!error) {
    long expiry = 0;
    for (const std::string& line : cookies_) {
      std::string value;
      long expires = 0;
      if (parse_cookie(line, value, expires)) {
        session = value;
        expiry = expires;
        break;
      }
    }
    // Measured against the reply's Date, or the local clock when it had none.
    const long reference = server_date_ > 0 ? server_date_ : static_cast<long>(now());
    lifetime = expiry > reference ? static_cast<time_t>(expiry - reference) : 0;
    if (!session.empty())
      mark_invalid_certificate(error);
    else
      error = parse_failure();
  } else {
    parse_error_response(error);
  }
  std::ostringstream text;
  text << SESSIONID_TAG << "=" << restrict(session, 8, 0);
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, session, error, ssl_warning(error), lifetime);
}

ValidateEnrollmentKeyConnectionInfo::ValidateEnrollmentKeyConnectionInfo(
    EngineRef client, RestClient::CallId id, const std::string& key,
    RestClient::StatusHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)) {
  body_ = ENROLLMENT_KEY_TAG + "=" + form_escape(key);
}

template <>
void RestRequest<ValidateEnrollmentKeyTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  if (!error)
    mark_invalid_certificate(error);
  else
    parse_error_response(error);
  ConnInfo::completion_notify(error, std::string(), call_id_);
  handler_(call_id_, error, ssl_warning(error));
}

RegisterDeviceConnectionInfo::RegisterDeviceConnectionInfo(
    EngineRef client, RestClient::CallId id, const RestClient::DeviceList& devices,
    RestClient::RegisterDevicesHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)) {
  std::ostringstream names;
  names << "devices=" << devices;
  log_text_ = names.str();
  ptree root;
  try {
    for (const auto& device : devices) {
      ptree child;
      bool status = false;
      for (const auto& attribute : device.second) {
        child.put(attribute.first, attribute.second);
        if (attribute.first == DEVICE_STATUS_TAG) status = true;
      }
      if (!status) return;
      root.add_child(device.first, child);
    }
  } catch (...) {
    return;
  }
  const std::string text = write_ptree(root);
  if (!text.empty()) body_ = text + "\n";
}

bool RegisterDeviceConnectionInfo::init(const std::string& url, bool ignore,
                                        const std::string& ca_file, const std::string& token,
                                        const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, token, std::string())) return false;
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
  return true;
}

template <>
void RestRequest<RegisterDeviceTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::vector<RestClient::RegisteredDevice> results;
  if (!error) {
    const ptree tree = read_reply(response_);
    if (tree.empty()) {
      error = parse_failure();
    } else {
      mark_invalid_certificate(error);
      for (const auto& child : tree) {
        RestClient::RegisteredDevice device;
        device.device = child.first;
        device.uuid = text_of(child.second, DEVICE_UUID_TAG);
        if (device.uuid.empty()) {
          int code = -1;
          std::string name;
          if (get_error_from_ptree(child.second, code, name))
            device.error = RestError(code, server_error_category::instance(code, name));
          else
            device.error = parse_failure();
        }
        results.push_back(device);
      }
    }
  } else {
    parse_error_response(error);
  }
  std::ostringstream text;
  text << "devs=" << results;
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, results, error, ssl_warning(error));
}

// ---- permissions ----

void PermissionsConnectionInfo::set_query(const std::string& user_session_id,
                                          const std::string& device_id,
                                          const std::vector<std::string>& permissions) {
  body_ = permissions_body(user_session_id, device_id, permissions);
  std::ostringstream text;
  text << "permissions=" << permissions;
  log_text_ = text.str();
}

void PermissionsConnectionInfo::set_json_post() {
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "X-Requested-With: ZelvoDevice");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
}

bool GetPermissionsConnectionInfo::init(const std::string& url, bool ignore,
                                        const std::string& ca_file, const std::string& token,
                                        const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, token, std::string())) return false;
  set_json_post();
  return true;
}

namespace {

// The permissions reply to its handler; the web session's also carries the
// application list.
void notify_permissions(ConnInfo& request, const RestError& incoming, bool whitelisting,
                        const RestClient::PermissionsHandler& handler) {
  RestError error = incoming;
  RestClient::AuthorizationInfo info;
  if (error) {
    request.parse_error_response(error);
  } else {
    const ptree tree = read_reply(request.response());
    if (tree.empty()) {
      error = parse_failure();
    } else {
      request.mark_invalid_certificate(error);
      try {
        for (const auto& item : tree.get_child(PERMISSIONS_TAG)) {
          RestClient::PermissionInfo& entry = info.permissions[item.first];
          entry.permission = text_of(item.second, PERMISSION_TAG);
          entry.error_code = text_of(item.second, ERROR_CODE_TAG);
        }
        const ptree& access = tree.get_child(ptree::path_type(CONFIG_TAG, '\0'))
                                  .get_child(ptree::path_type(ACCESS_TAG, '\0'));
        info.confirm = is_yes(access, CONFIRM_TAG);
        info.except_computer_locked = is_yes(access, EXCEPT_COMPUTER_LOCKED_TAG);
        info.except_no_user_logged = is_yes(access, EXCEPT_NO_USER_LOGGED_TAG);
        info.confirm_via_email = is_yes(access, CONFIRM_VIA_EMAIL_TAG);
        info.only_computer_locked = is_yes(access, ONLY_COMPUTER_LOCKED_TAG);
        info.only_no_user_logged = is_yes(access, ONLY_NO_USER_LOGGED_TAG);
        if (whitelisting) {
          const ptree& list = tree.get_child(ptree::path_type(CONFIG_TAG, '\0'))
                                  .get_child(ptree::path_type(WHITELIST_TAG, '\0'));
          info.whitelisting.enabled = is_yes(list, ENABLED_TAG);
          info.whitelisting.except_computer_locked = is_yes(list, EXCEPT_COMPUTER_LOCKED_TAG);
          info.whitelisting.except_no_user_logged = is_yes(list, EXCEPT_NO_USER_LOGGED_TAG);
          for (const auto& application : list.get_child(APPLICATIONS_TAG))
            info.whitelisting.applications += application.second.data() + ";";
        }
      } catch (const boost::property_tree::ptree_bad_path&) {
        error = parse_failure();
      }
    }
  }
  request.completion_notify(error, std::string(), request.call_id());
  handler(request.call_id(), info, error, request.ssl_warning(error));
}

}  // namespace

template <>
void RestRequest<GetPermissionsTag>::completion_notify(const RestError& error) {
  notify_permissions(*this, error, false, handler_);
}

template <>
void RestRequest<WebAuthorizeTag>::completion_notify(const RestError& error) {
  notify_permissions(*this, error, true, handler_);
}

bool WebAuthorizeConnectionInfo::init(const std::string& url, bool ignore,
                                      const std::string& ca_file, const proxy& proxy,
                                      const std::string& token, const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, token, std::string())) return false;
  if (!proxy.address.empty()) curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.address.c_str());
  set_json_post();
  return true;
}

// ---- web session and account ----

bool SessionGetConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                                    const std::string& token, const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, token, std::string())) return false;
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return true;
}

bool GetConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                             const std::string& token, const std::string& retry_meta) {
  if (!SessionGetConnectionInfo::init(url, ignore, ca_file, token, retry_meta)) return false;
  if (log_text_.empty()) log_text_ = url;
  return true;
}

template <>
void RestRequest<GetTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string body;
  read_outcome(*this, error, [&] {
    body = response_.str();
    return !body.empty();
  });
  // The reply may carry anything the caller asked for: only its digest is logged.
  std::ostringstream text;
  text << "reply_hash=" << hide(body);
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, body, error, ssl_warning(error));
}

namespace {

// The name and the id of a session check or account reply; both must be there.
void read_name_and_id(ConnInfo& request, RestError& error, const std::string& name_key,
                      const std::string& id_key, std::string& name, std::string& id) {
  read_outcome(request, error, [&] {
    const ptree tree = read_reply(request.response());
    name = text_of(tree, name_key);
    id = text_of(tree, id_key);
    return !name.empty() && !id.empty();
  });
}

}  // namespace

template <>
void RestRequest<CheckSessionTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string name, id;
  read_name_and_id(*this, error, USERNAME_TAG, USERID_TAG, name, id);
  std::ostringstream text;
  text << "userid=" << logged(id) << " username_hash=" << hide(name);
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, name, id, error, ssl_warning(error));
}

template <>
void RestRequest<GetAccountTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string name, id;
  read_name_and_id(*this, error, ACCOUNTNAME_TAG, ACCOUNTID_TAG, name, id);
  ConnInfo::completion_notify(error, "account=" + LogText(name), call_id_);
  handler_(call_id_, name, id, error, ssl_warning(error));
}

bool ProxiedGetConnectionInfo::init(const std::string& url, bool ignore, const std::string& ca_file,
                                    const proxy& proxy, const std::string& token,
                                    const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, proxy, token, std::string())) return false;
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return true;
}

template <>
void RestRequest<LogoutTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  mark_invalid_certificate(error);
  ConnInfo::completion_notify(error, std::string(), call_id_);
  handler_(call_id_, error, ssl_warning(error));
}

template <>
void RestRequest<WebRenewTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string userid, username;
  time_t ttl = 0;
  read_outcome(*this, error, [&] {
    const ptree tree = read_reply(response_);
    userid = text_of(tree, USERID_TAG);
    username = text_of(tree, USERNAME_TAG);
    ttl = static_cast<time_t>(tree.get<std::int32_t>(TTL_TAG, 0));
    return !userid.empty() && !username.empty();
  });
  std::ostringstream text;
  text << "userid=" << logged(userid) << " username_hash=" << hide(username)
       << " expiration_period=" << ttl;
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, username, userid, ttl, error, ssl_warning(error));
}

template <>
void RestRequest<GetCurrentUserTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  RestClient::GetCurrentUserParams params;
  params.id = call_id_;
  std::ostringstream text;
  read_outcome(*this, error, [&] {
    const ptree tree = read_reply(response_);
    params.user_id = text_of(tree, CURRENT_USER_ID_TAG);
    params.firstname = text_of(tree, CURRENT_USER_FIRSTNAME_TAG);
    params.username = text_of(tree, CURRENT_USER_USERNAME_TAG);
    params.email = text_of(tree, CURRENT_USER_EMAIL_TAG);
    if (auto accounts = tree.get_child_optional(CURRENT_USER_ACCOUNTS_TAG)) {
      for (const auto& item : *accounts) {
        RestClient::GetCurrentUserParams::AccountForNativeClient account;
        account.id = text_of(item.second, CURRENT_USER_ACCOUNTS_ID_TAG);
        if (account.id.empty()) break;
        account.company = text_of(item.second, CURRENT_USER_ACCOUNTS_COMPANY_TAG);
        account.primary = item.second.get<int>(CURRENT_USER_ACCOUNTS_PRIMARY_TAG, 0);
        account.current = item.second.get<int>(CURRENT_USER_ACCOUNTS_CURRENT_TAG, 0);
        params.accounts.push_back(account);
      }
    }
    text << "userid=" << logged(params.user_id)
         << " name_hash=" << hide(params.firstname + " " + params.username)
         << " e-mail_hash=" << hide(params.email);
    for (const auto& account : params.accounts)
      text << " [accountid=" << logged(account.id) << " company=\"" << logged(account.company)
           << "\" primary=" << account.primary << " current=" << account.current << "]";
    // A reply without the user's id is no answer, whatever else it holds.
    return !params.user_id.empty();
  });
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(params, error, ssl_warning(error));
}

SwitchAccountConnectionInfo::SwitchAccountConnectionInfo(EngineRef client, RestClient::CallId id,
                                                         const std::string& account_id,
                                                         bool native_client,
                                                         const std::string& client_version,
                                                         RestClient::SwitchAccountHandler handler)
    : RestRequest(std::move(client), id, std::move(handler)) {
  ptree tree;
  tree.put(ptree::path_type(SWITCH_ACCOUNT_ID_TAG, '\0'), account_id);
  if (native_client) {
    tree.put(ptree::path_type("nativeClient", '\0'), "1");
    tree.put(ptree::path_type("clientVersion", '\0'), client_version);
  }
  body_ = write_ptree(tree);
}

bool SwitchAccountConnectionInfo::init(const std::string& url, bool ignore,
                                       const std::string& ca_file, const proxy& proxy,
                                       const std::string& token, const std::string&) {
  if (!ConnInfo::init(url, ignore, ca_file, proxy, token, std::string())) return false;
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
  return true;
}

template <>
void RestRequest<SwitchAccountTag>::completion_notify(const RestError& incoming) {
  RestError error = incoming;
  std::string account, token, url;
  read_outcome(*this, error, [&] {
    const ptree tree = read_reply(response_);
    account = text_of(tree, SWITCH_ACCOUNT_ID_TAG);
    token = text_of(tree, SWITCH_ACCOUNT_TOKEN_TAG);
    url = text_of(tree, SWITCH_ACCOUNT_URL_TAG);
    return !account.empty() && !token.empty() && !url.empty();
  });
  std::ostringstream text;
  text << "account_id=" << logged(account) << " token=" << restrict(token, 8, 0)
       << " URL=" << logged(url);
  ConnInfo::completion_notify(error, text.str(), call_id_);
  handler_(call_id_, account, token, url, error, ssl_warning(error));
}

}  // namespace portal
