#include "portal/rest/rest_client.hpp"

#include <cstring>
#include <initializer_list>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/util/log_text.hpp"
#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client_internal.hpp"
#include "portal/rest/rest_utils.hpp"

namespace portal {

namespace {

using boost::system::error_code;

bool of_category(const error_code& error, const char* name) {
  return std::strncmp(error.category().name(), name, std::strlen(name)) == 0;
}

bool server_code_in(const error_code& error, std::initializer_list<int> codes) {
  if (!of_category(error, server_error_category::CATEGORY_NAME)) return false;
  for (int code : codes)
    if (error.value() == code) return true;
  return false;
}

const error_code kCancelled(boost::asio::error::operation_aborted, boost::system::system_category());

}  // namespace

RestClient::RestClient(boost::asio::io_service& io_service, const RestClientConfig& config)
    : internal(boost::make_shared<Internal>(io_service, config)) {
  internal->set_cert_verify_callback(config.ssl_cert_verify_callback);
  internal->start();
  QLOG_TRACE(rest_logger());
}

RestClient::~RestClient() {
  cancel();
  internal.reset();
}

void RestClient::cancel() {
  boost::asio::post(internal->service(),
                    boost::bind(static_cast<void (Internal::*)(const error_code&)>(&Internal::cancel),
                                internal, kCancelled));
}

RestClient::CallId RestClient::cancel(CancelCompletionHandler handler) {
  const CallId id = Internal::generate_unique_id();
  boost::asio::dispatch(
      internal->service(),
      boost::bind(static_cast<void (Internal::*)(const error_code&,
                                                 boost::function<void(const int&)>, int)>(
                      &Internal::cancel),
                  internal, kCancelled, boost::function<void(const int&)>(handler), id));
  return id;
}

std::uint64_t RestClient::requests_in_progress() const { return internal->requests_in_progress(); }

void RestClient::set_ssl_cert_verify_callback(RestClientConfig::CertVerifyCallback callback) {
  internal->set_cert_verify_callback(std::move(callback));
}

bool RestClient::is_portal_error(const error_code& error) {
  return of_category(error, server_error_category::CATEGORY_NAME);
}

bool RestClient::is_connection_error(const error_code& error) {
  if (is_portal_handler_error(error)) return true;
  if (is_authentication_error(error)) return false;
  if (is_ssl_error(error)) return false;
  return !is_portal_error(error);
}

bool RestClient::is_portal_handler_error(const error_code& error) {
  return server_code_in(error, {4800});
}

bool RestClient::is_authentication_error(const error_code& error) {
  return of_category(error, http_error_category::CATEGORY_NAME) && error.value() == 401;
}

bool RestClient::is_ssl_error(const error_code& error) {
  if (!of_category(error, curl_error_category::CATEGORY_NAME)) return false;
  for (int code : {35, 51, 53, 54, 58, 59, 60, 64, 66, 77, 80, 82, 83})
    if (error.value() == code) return true;
  return false;
}

bool RestClient::is_portal_account_error(const error_code& error) {
  return server_code_in(error, {1205});
}

bool RestClient::is_enrollment_key_error(const error_code& error) {
  return server_code_in(error, {4301, 4302, 4303, 4304, 4305, 4216});
}

bool RestClient::is_recoverable_error(const error_code& error) {
  return server_code_in(error, {400, 4108, 4301, 4305, 4601, 4604, 15004});
}

bool RestClient::is_device_not_found_error(const error_code& error) {
  return server_code_in(error, {4002});
}

bool RestClient::is_device_not_enrolled_error(const error_code& error) {
  return server_code_in(error, {4605});
}

bool RestClient::is_device_pending_error(const error_code& error) {
  return server_code_in(error, {4108});
}

bool RestClient::is_device_conflict_error(const error_code& error) {
  return server_code_in(error, {4601});
}

bool RestClient::is_device_conflict_in_threshold_error(const error_code& error) {
  return server_code_in(error, {4604});
}

bool RestClient::is_device_hid_uuid_inconsistency(const error_code& error) {
  return server_code_in(error, {4603});
}

bool RestClient::is_logging_disabled(const error_code& error) {
  return server_code_in(error, {1200});
}

bool RestClient::is_signature_date_expired(const error_code& error) {
  return server_code_in(error, {4702});
}

bool RestClient::is_signature_hash_invalid(const error_code& error) {
  return server_code_in(error, {4701});
}

bool RestClient::is_device_conflict_not_found(const error_code& error) {
  return server_code_in(error, {4405});
}

bool RestClient::CloudInfo::valid() const {
  for (const ServerList* list : {&cm_servers, &cs_servers, &nas_servers, &autz_servers})
    if (list->empty()) return false;
  for (const std::string* text :
       {&web_authenticate, &web_authorize, &web_header_prefix, &web_logout, &web_renew,
        &device_get_public_ip, &device_enroll_with_hid, &device_re_enroll, &device_access,
        &device_get_time, &device_validate_enrollment_key, &device_upgrade, &device_renew,
        &device_logout, &device_logging_endpoint, &device_cm_endpoint})
    if (text->empty()) return false;
  return true;
}

void RestClient::CloudInfo::clear() {
  for (ServerList* list : {&cm_servers, &cs_servers, &nas_servers, &autz_servers}) list->clear();
  for (std::string* text :
       {&web_authenticate, &web_authorize, &web_header_prefix, &web_logout, &web_renew,
        &device_get_public_ip, &device_enroll_with_hid, &device_re_enroll, &device_access,
        &device_get_time, &device_validate_enrollment_key, &device_upgrade, &device_renew,
        &device_logout, &device_logging_endpoint, &device_cm_endpoint})
    text->clear();
}

}  // namespace portal

std::ostream& operator<<(std::ostream& out, const portal::RestClient::RegisteredDevice& device) {
  out << logged(device.device) << ": ";
  if (device.error) return out << logged(device.error.message());
  return out << logged(device.uuid);
}

std::ostream& operator<<(std::ostream& out,
                         const std::vector<portal::RestClient::RegisteredDevice>& devices) {
  out << "[";
  for (const auto& device : devices) out << device << ", ";
  return out << "]";
}

std::ostream& operator<<(std::ostream& out, const portal::RestClient::Permissions& permissions) {
  for (const auto& entry : permissions) {
    out << logged(entry.first) << " " << logged(entry.second.permission) << " ";
    if (entry.second.permission != "Allow") out << logged(entry.second.error_code);
    out << std::endl;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const portal::RestClient::CloudInfo& info) {
  out << " CMs: " << info.cm_servers << std::endl;
  out << " CSs: " << info.cs_servers << std::endl;
  out << " NASes: " << info.nas_servers << std::endl;
  out << " Autz: " << info.autz_servers << std::endl;
  out << " apiconfig: {" << std::endl;
  out << "   web-authenticate: " << logged(info.web_authenticate) << ", " << std::endl;
  out << "   web-authorize: " << logged(info.web_authorize) << ", " << std::endl;
  out << "   web-header-prefix: \"" << logged(info.web_header_prefix) << "\", " << std::endl;
  out << "   web-logout: " << logged(info.web_logout) << ", " << std::endl;
  out << "   web-renew: " << logged(info.web_renew) << std::endl;
  out << "   device-get-public-ip: " << logged(info.device_get_public_ip) << std::endl;
  out << "   device-enroll-with-hid: " << logged(info.device_enroll_with_hid) << std::endl;
  out << "   device-re-enroll: " << logged(info.device_re_enroll) << std::endl;
  out << "   device-access: " << logged(info.device_access) << std::endl;
  out << "   device-get-time: " << logged(info.device_get_time) << std::endl;
  out << "   device-validate-enrollment-key: " << logged(info.device_validate_enrollment_key)
      << std::endl;
  out << "   device-upgrade: " << logged(info.device_upgrade) << std::endl;
  out << "   device-renew: " << logged(info.device_renew) << std::endl;
  out << "   device-logout: " << logged(info.device_logout) << std::endl;
  out << "   device-logging: " << logged(info.device_logging_endpoint) << std::endl;
  out << "   device-cm: " << logged(info.device_cm_endpoint) << std::endl;
  out << " }" << std::endl;
  return out;
}
