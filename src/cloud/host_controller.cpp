#include "cloud/host_controller.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <sys/stat.h>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "base/util/random.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "platform/paths.hpp"
#include "portal/rest/rest_client_config.hpp"
#include "portal/rest/zelvo_signature.hpp"

namespace {

using boost::system::error_code;
using portal::RestClient;

qlog::logger& logger() {
  static qlog::logger instance("host");
  return instance;
}

using platform::kHardwareIdFolder;
using platform::kHostUuid;
using platform::kHostUuidOld;
const char kSslError[] = "Invalid certificate. The connection has not been established.";
const char kSslWarning[] = "Invalid certificate. The connection has been established.";
const char kInvalidCredentials[] =
    "Could not verify logon credentials. Please also note that all parameters are case "
    "sensitive.";

// Secrets (tokens, enrolment keys) never reach the log in the clear.
std::string masked(const std::string& secret) {
  return secret.empty() ? std::string() : "<" + std::to_string(secret.size()) + " characters>";
}

error_code invalid_argument() {
  return error_code(EINVAL, boost::system::system_category());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void read_words(const std::string& path, std::string& first, std::string& second) {
  std::ifstream in(path);
  if (!in) return;
  std::string word;
  if (in >> word) first = word;
  if (in >> word) second = word;
}

void portal_ssl_trace() { K3HlpWriteLog(256, 0, "\r\nPortal SSL error\r\n"); }

}  // namespace

// Lifecycle ----------------------------------------------------------------

HostController::HostController(kcc::client::Manager& manager, boost::asio::io_service& io_service)
    : kcc::client::ConnectionController(manager, 2),
      hardware_id(kHardwareIdFolder),
      io(io_service),
      conflict_timer(io_service),
      tunnel_factory(io_service, boost::shared_ptr<communication::core::TunnelEventNotifier>()),
      notifier(PortalNotificationAdapterI::make()),
      restart_timer(io_service),
      validate_session_timer(io_service),
      retry_timer(io_service) {
  QLOG_TRACE(logger());
  portal::RestClientConfig config;
  config.request_expiry_ms = 10000;
  rest_client = boost::make_shared<RestClient>(io, config);
  web_socket = boost::make_shared<portal::WebSocketConnection>();
  init_retry_time_provider();
}

HostController::~HostController() {
  QLOG_TRACE(logger());
  web_socket.reset();
  // Completions and timers hold weak references only, so nothing runs against
  // the controller once it is gone; the stop is done here directly.
  if (is_started) {
    is_started = false;
    rest_client->cancel();
    boost::system::error_code ignored;
    restart_timer.cancel(ignored);
    validate_session_timer.cancel(ignored);
    retry_timer.cancel(ignored);
    conflict_timer.cancel(ignored);
    ConnectionController::stop();
  }
}

void HostController::start(const std::string& url, const std::string& user,
                           const std::string& password, const std::string& enrollment_key,
                           bool ignore, kcc::HostInfo& info) {
  QLOG_TRACE(logger());
  if (!enrollment_key.empty()) {
    post([url, enrollment_key, ignore, info](HostController& c) {
      c.do_start(url, std::string(), std::string(), enrollment_key, ignore, info);
    });
  } else if (!user.empty() && !password.empty()) {
    post([url, user, password, ignore, info](HostController& c) {
      c.do_start(url, user, password, std::string(), ignore, info);
    });
  }
}

void HostController::stop() {
  QLOG_TRACE(logger());
  post([](HostController& c) { c.do_stop(); });
}

void HostController::do_start(const std::string& url, const std::string& user,
                              const std::string& pass, const std::string& key, bool ignore,
                              const kcc::HostInfo& info) {
  QLOG_TRACE(logger());
  if (is_started) {
    QLOG_DEBUG(logger()) << "HostController already started";
    return;
  }
  is_started = true;
  cm_account_refused = false;
  cm_initialized = false;
  portal_url = url;
  portal_user = user;
  portal_password = pass;
  if (key.empty()) {
    signature.reset();
  } else if (!signature || signature_key() != key) {
    signature = boost::make_shared<ZelvoSignature>(key.c_str());
  }
  ignore_cert_errors = ignore;
  host_info = info;
  upgrade_pending = false;
  is_connecting = true;
  set_verify_error(boost::system::error_condition(0, boost::system::generic_category()));
  QLOG_INFO(logger()) << "Issue async_get_cloud_info";
  timing_start = boost::posix_time::microsec_clock::local_time();
  rest_client->async_get_cloud_info(
      portal_url,
      in_run([](HostController& c, const RestClient::CallId& id, const RestClient::CloudInfo& ci,
              const error_code& error, bool warning) {
        c.get_cloud_info_operation_done(id, ci, error, warning);
      }),
      ignore_cert_errors);
}

void HostController::do_stop() {
  QLOG_TRACE(logger());
  if (!is_started) {
    QLOG_DEBUG(logger()) << "HostController already stopped";
    return;
  }
  is_started = false;
  ++run;
  is_authenticated = false;
  rest_client->cancel();
  boost::system::error_code ignored;
  restart_timer.cancel(ignored);
  validate_session_timer.cancel(ignored);
  retry_timer.cancel(ignored);
  // A pending conflict question belongs to the stopped run.
  conflict_timer.cancel(ignored);
  conflict_pending = false;
  restart_pending.reset();
  retry_pending.reset();
  retry_step.reset();
  renewal_pending.reset();
  password.clear();
  is_connecting = false;
  ConnectionController::stop();
  if (cm_tunnel) cm_tunnel->stop();
  if (web_socket) web_socket->Disconnect();
}

bool HostController::ended(const error_code& error) const {
  return !is_started || error == boost::asio::error::operation_aborted ||
         (error.category() == boost::system::system_category() && error.value() == ECANCELED);
}

boost::system::error_condition HostController::lastVerifyError() const {
  std::lock_guard<std::mutex> lock(verify_mutex);
  return last_verify_error;
}

void HostController::set_verify_error(const boost::system::error_condition& condition) {
  std::lock_guard<std::mutex> lock(verify_mutex);
  last_verify_error = condition;
}

// Failure handling shared by the portal completions -------------------------

void HostController::ssl_unverified(const error_code& error) {
  set_verify_error(error.default_error_condition());
  ssl_verified = false;
}

void HostController::portal_ssl_failure(const error_code& error) {
  QLOG_ERROR(logger()) << "Portal ssl error";
  portal_ssl_trace();
  ssl_unverified(error);
}

void HostController::portal_connection_failure() {
  QLOG_ERROR(logger()) << "Portal connection error";
  set_verify_error(boost::system::error_condition(0, boost::system::generic_category()));
}

void HostController::drop_connection_state() {
  is_authenticated = false;
  ssl_verified = false;
  is_connecting = false;
}

// Notes a certificate or connection failure of a call that changes no
// connection state; the delay to retry after, `fallback` for other errors.
unsigned long HostController::note_portal_failure(const error_code& error, bool ssl_warning,
                                                  unsigned long fallback) {
  if (RestClient::is_ssl_error(error) && !ssl_warning) {
    portal_ssl_failure(error);
    return retry_provider->getNextRetryTime(1);
  }
  if (RestClient::is_connection_error(error) && !ssl_warning) {
    portal_connection_failure();
    return retry_provider->getNextRetryTime(0);
  }
  if (RestClient::is_ssl_error(error)) ssl_unverified(error);
  return fallback;
}

void HostController::keep_retry_meta(std::string& slot, int retry_after, const std::string& meta,
                                     const char* call) {
  slot = meta;
  QLOG_DEBUG(logger()) << "Retry interval " << retry_after << "; retry meta " << logged(meta)
                       << " saved for " << call;
}

// Tries `step` again after the portal's own interval, or after the fallback
// delay where the portal gave none (-1); an interval of 0 means never.
void HostController::retry_endpoint(int retry_after, unsigned long fallback, EndpointType step) {
  if (retry_after > 0)
    schedule_retry(static_cast<unsigned>(retry_after), step);
  else if (retry_after == -1 && fallback != 0)
    schedule_retry(static_cast<unsigned>(fallback), step);
}

// Restarts after the portal's interval, gives up on an interval of 0, and
// otherwise restarts after the fallback delay. Returns true where the reply
// came over a tolerated certificate and is to be taken as a success.
bool HostController::settle_failure(const error_code& error, int retry_after,
                                    unsigned long fallback, bool ssl_warning,
                                    const char* not_retry_suffix) {
  if (retry_after > 0) {
    restart(static_cast<unsigned>(retry_after));
    return false;
  }
  if (retry_after == 0) {
    QLOG_ERROR(logger()) << "Portal error: " << logged(error.message()) << not_retry_suffix;
    return false;
  }
  if (ssl_warning) return true;
  QLOG_ERROR(logger()) << "Portal error: " << logged(error.message());
  is_authenticated = false;
  if (fallback != 0) restart(static_cast<unsigned>(fallback));
  return false;
}

const char* HostController::sslErrorMessage() { return kSslError; }
const char* HostController::sslWarningMessage() { return kSslWarning; }
const char* HostController::invalidCredentialsMessage() { return kInvalidCredentials; }

void HostController::set_connection_notification_listener(
    boost::shared_ptr<PortalNotificationAdapterI> listener) {
  if (!listener) listener = PortalNotificationAdapterI::make();
  std::lock_guard<std::mutex> lock(listener_mutex);
  notifier.swap(listener);
}

boost::shared_ptr<PortalNotificationAdapterI> HostController::listener() const {
  std::lock_guard<std::mutex> lock(listener_mutex);
  return notifier;
}

std::string HostController::ErrorMessage(const error_code& error) {
  const std::string text = error.message();
  static const boost::regex pattern("(\\D+)(\\d+)(\\s-\\s)(.+)", boost::regex::perl);
  boost::smatch match;
  if (!boost::regex_match(text, match, pattern)) return text;
  errno = 0;
  const std::string digits = match[2].str();
  char* end = nullptr;
  const long long code = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || code > INT_MAX || code < INT_MIN) return text;
  return (boost::format("%s (error code: %d)") % match[4].str() % static_cast<int>(code)).str();
}

std::string HostController::signature_key() const {
  if (!signature || signature->Spec() == nullptr) return std::string();
  return signature->Spec();
}

// Retry timing ---------------------------------------------------------------

void HostController::init_retry_time_provider() {
  retry_time::RetryTimeConfig level0, level1, level2;
  retry_time::getRetryTimeDefaultConfig(retry_time::RETRY_LEVEL_0, level0);
  retry_time::getRetryTimeDefaultConfig(retry_time::RETRY_LEVEL_1, level1);
  retry_time::getRetryTimeDefaultConfig(retry_time::RETRY_LEVEL_2, level2);
  retry_provider = std::make_unique<retry_time::RetryTimeProvider>(0, level0);
  const std::pair<int, const retry_time::RetryTimeConfig*> table[] = {
      {1, &level2}, {2, &level0}, {3, &level2}, {4, &level2}, {5, &level0},
      {6, &level0}, {7, &level1}, {8, &level2}, {9, &level0}, {10, &level2}};
  for (const auto& entry : table) retry_provider->addConfig(entry.first, *entry.second);
}

unsigned int HostController::random_period(unsigned int period) {
  // Below 4 the quarter is 0 and leaves no random share.
  if (period < 4) return period / 2 > 0 ? period / 2 : 1;
  return period / 2 + static_cast<unsigned int>(get_random()) % (period / 4);
}

void HostController::restart(unsigned int seconds) {
  QLOG_TRACE(logger());
  QLOG_INFO(logger()) << "Reconnecting in " << seconds << " seconds";
  arm_timer(restart_timer, restart_pending, seconds,
            [](HostController& c, const error_code& error) { c.reconnect_timer_handler(error); });
}

void HostController::reconnect_timer_handler(const error_code& error) {
  QLOG_TRACE(logger());
  if (error) return;
  restart_pending.reset();
  const std::string key = signature_key();
  do_stop();
  do_start(portal_url, portal_user, portal_password, key, ignore_cert_errors, host_info);
}

void HostController::schedule_retry(unsigned int seconds, EndpointType step) {
  QLOG_TRACE(logger());
  QLOG_INFO(logger()) << "Reconnecting in " << seconds << " seconds on endpoint "
                      << static_cast<int>(step);
  retry_step = step;
  arm_timer(retry_timer, retry_pending, seconds,
            [step](HostController& c, const error_code& error) {
              c.retry_timer_handler(error, step);
            });
}

void HostController::retry_timer_handler(const error_code& error, EndpointType step) {
  QLOG_TRACE(logger());
  if (error) return;
  retry_pending.reset();
  retry_step.reset();
  // The upgrade needs no portal time first; the other steps get it anew.
  if (step == ENDPOINT_CM) {
    get_cm_endpoint();
  } else if (step == ENDPOINT_UPGRADE) {
    upgrade();
  } else {
    get_time(step);
  }
}

// Cloud information and portal time ------------------------------------------

namespace {
std::string list_text(const RestClient::ServerList& list) {
  std::string text = "[";
  for (const auto& entry : list) text += LogText(entry) + ", ";
  return text + "]";
}
}  // namespace

void HostController::get_cloud_info_operation_done(const RestClient::CallId&,
                                                   const RestClient::CloudInfo& info,
                                                   const error_code& error, bool ssl_warning) {
  QLOG_TRACE(logger());
  if (ended(error)) return;
  if (error) {
    if (error.value() == EINVAL) {
      QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
      return;
    }
    unsigned long delay = retry_provider->getNextRetryTime(10);
    const std::string text = ErrorMessage(error);
    if (RestClient::is_ssl_error(error) && !ssl_warning) {
      portal_ssl_failure(error);
      listener()->disconnected(false, kSslError);
      delay = retry_provider->getNextRetryTime(1);
    } else if (RestClient::is_connection_error(error) && !ssl_warning) {
      portal_connection_failure();
      listener()->disconnected(ssl_verified, text.c_str());
      drop_connection_state();
      delay = retry_provider->getNextRetryTime(0);
    } else if (RestClient::is_ssl_error(error)) {
      listener()->disconnected(ssl_verified, text.c_str());
      ssl_unverified(error);
    }
    if (!ssl_warning) {
      QLOG_ERROR(logger()) << "Portal error: " << logged(error.message());
      is_authenticated = false;
      if (delay != 0) restart(static_cast<unsigned>(delay));
      return;
    }
  }
  QLOG_INFO(logger()) << "CM list: " << list_text(info.cm_servers);
  QLOG_INFO(logger()) << "CS list: " << list_text(info.cs_servers);
  QLOG_INFO(logger()) << "NAS list: " << list_text(info.nas_servers);
  cloud_info = info;
  std::string uuid, second;
  get_host_uuid(uuid, second);
  if (!signature) {
    upgrade();
  } else if (!signature->IsValid()) {
    validate_enrollment_key();
  } else if (!hardware_id.GetOldHID().empty()) {
    get_time(ENDPOINT_RE_ENROLL);
  } else if (uuid.empty()) {
    get_time(ENDPOINT_ENROLL);
  } else if (password.empty()) {
    get_time(ENDPOINT_GET_ACCESS);
  } else {
    get_cm_endpoint();
  }
}

void HostController::get_time(EndpointType step) {
  QLOG_INFO(logger()) << "Issue async_get_time";
  rest_client->async_get_time(
      cloud_info.device_get_time,
      in_run([step](HostController& c, const RestClient::CallId& id, const std::string& date,
                  const std::uint64_t& timestamp, const error_code& error, bool warning) {
        c.get_time_operation_done(id, date, timestamp, error, warning, step);
      }),
      ignore_cert_errors);
}

void HostController::get_time_operation_done(const RestClient::CallId&, const std::string&,
                                             const std::uint64_t& timestamp,
                                             const error_code& error, bool ssl_warning,
                                             EndpointType step) {
  const std::string text = ErrorMessage(error);
  QLOG_TRACE(logger());
  if (ended(error)) return;
  if (error.value() == EINVAL) {
    listener()->disconnected(ssl_verified, text.c_str());
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    return;
  }
  if ((error && !ssl_warning) || timestamp == 0) {
    const unsigned long delay = retry_provider->getNextRetryTime(9);
    listener()->disconnected(ssl_verified, text.c_str());
    if (delay > 0) restart(static_cast<unsigned>(delay));
    return;
  }
  switch (step) {
    case ENDPOINT_GET_ACCESS: get_access(timestamp); break;
    case ENDPOINT_RE_ENROLL: re_enroll(timestamp); break;
    case ENDPOINT_ENROLL: enroll(timestamp); break;
    default:
      QLOG_ERROR(logger()) << "could not identify the next step for given endpoint "
                           << static_cast<int>(step);
      break;
  }
}

// Enrolment and re-enrolment --------------------------------------------------

// What differs between the enrolment, re-enrolment and device-upgrade
// completions; the outcome rules are shared.
struct HostController::StepValues {
  enum Kind { enrolment, re_enrolment, device_upgrade } kind;
  const char* name;
  const char* not_retry_suffix;
  std::string HostController::*retry_meta;
};

namespace {
std::string date_text(std::uint64_t time) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(time));
  return buffer;
}
}  // namespace

void HostController::enroll(std::uint64_t time) {
  QLOG_INFO(logger()) << "Issue async_enroll";
  const std::string meta = enroll_retry_meta;
  if (!meta.empty()) QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for enroll";
  enroll_retry_meta.clear();
  const RestClient::CallId id = rest_client->async_enroll(
      cloud_info.device_enroll_with_hid, signature, date_text(time), hardware_id.GetHID(),
      host_info,
      in_run([](HostController& c, const RestClient::CallId& call, const std::string& uuid,
              const error_code& error, int after, const std::string& m, bool warning) {
        c.enroll_operation_done(call, uuid, error, after, m, warning);
      }),
      ignore_cert_errors, meta);
  if (id < 0) enroll_operation_done(id, std::string(), invalid_argument(), -1, std::string(), false);
}

void HostController::re_enroll(std::uint64_t time) {
  QLOG_INFO(logger()) << "Issue async_reenroll";
  const std::string meta = re_enroll_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for re_enroll";
  re_enroll_retry_meta.clear();
  const RestClient::CallId id = rest_client->async_reenroll(
      cloud_info.device_re_enroll, signature, date_text(time), hardware_id.GetOldHID(),
      hardware_id.GetHID(), host_info,
      in_run([](HostController& c, const RestClient::CallId& call, const std::string& uuid,
              const error_code& error, int after, const std::string& m, bool warning) {
        c.re_enroll_operation_done(call, uuid, error, after, m, warning);
      }),
      ignore_cert_errors, meta);
  if (id < 0)
    re_enroll_operation_done(id, std::string(), invalid_argument(), -1, std::string(), false);
}

void HostController::enroll_operation_done(const RestClient::CallId&, const std::string& uuid,
                                           const error_code& error, int retry_after,
                                           const std::string& retry_meta, bool ssl_warning) {
  QLOG_TRACE(logger());
  static const StepValues values{StepValues::enrolment, "DeviceEnroll",
                                 " with retry interval 0; will NOT retry.",
                                 &HostController::enroll_retry_meta};
  enroll_outcome(values, uuid, error, retry_after, retry_meta, ssl_warning,
                 [this, uuid] { enroll_success(false, uuid); });
}

void HostController::re_enroll_operation_done(const RestClient::CallId&, const std::string& uuid,
                                              const error_code& error, int retry_after,
                                              const std::string& retry_meta, bool ssl_warning) {
  QLOG_TRACE(logger());
  static const StepValues values{StepValues::re_enrolment, "DeviceReEnroll",
                                 "with retry interval 0; will NOT retry.",
                                 &HostController::re_enroll_retry_meta};
  enroll_outcome(values, uuid, error, retry_after, retry_meta, ssl_warning,
                 [this, uuid] { enroll_success(true, uuid); });
}

void HostController::enroll_outcome(const StepValues& step, const std::string& uuid,
                                     const error_code& error, int retry_after,
                                     const std::string& retry_meta, bool ssl_warning,
                                     const std::function<void()>& success) {
  if (ended(error)) return;
  const std::string text = ErrorMessage(error);
  if (!error) {
    success();
    return;
  }
  if (error.value() == EINVAL) {
    listener()->disconnected(ssl_verified, text.c_str());
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    return;
  }
  if (retry_after > 0) {
    is_authenticated = false;
    keep_retry_meta(this->*step.retry_meta, retry_after, retry_meta, step.name);
  }
  unsigned long next = retry_provider->getNextRetryTime(10);
  listener()->disconnected(ssl_verified, text.c_str());
  if (RestClient::is_device_conflict_error(error)) {
    hardware_id.GenerateNewHID();
    retry_endpoint(retry_after, next,
                   step.kind == StepValues::device_upgrade ? ENDPOINT_UPGRADE : ENDPOINT_RE_ENROLL);
    return;
  }
  if (step.kind == StepValues::re_enrolment && RestClient::is_device_conflict_not_found(error)) {
    hardware_id.RemoveOldHID();
    retry_endpoint(retry_after, next, ENDPOINT_ENROLL);
    return;
  }
  if (RestClient::is_ssl_error(error) && !ssl_warning) {
    portal_ssl_failure(error);
    listener()->disconnected(false, kSslError);
    next = retry_provider->getNextRetryTime(1);
  } else if (RestClient::is_connection_error(error) && !ssl_warning) {
    portal_connection_failure();
    drop_connection_state();
    next = retry_provider->getNextRetryTime(0);
  } else if (RestClient::is_ssl_error(error)) {
    ssl_unverified(error);
  }
  if (settle_failure(error, retry_after, next, ssl_warning, step.not_retry_suffix)) success();
}

void HostController::enroll_success(bool re_enrolled, const std::string& uuid) {
  set_host_uuid(uuid, std::string());
  if (re_enrolled) hardware_id.RemoveOldHID();
  if (conflict()) {
    portal_user.clear();
    portal_password.clear();
    std::remove(identity_path(kHostUuidOld).c_str());
    QLOG_INFO(logger()) << "Discarding old upgrade information, if existed.";
    const std::string key = signature_key();
    listener()->upgraded(ssl_verified, key.c_str());
  }
  get_time(ENDPOINT_GET_ACCESS);
}

void HostController::validate_enrollment_key() {
  QLOG_INFO(logger()) << "Issue async_validate_enrollment_key";
  const std::string key = signature_key();
  const RestClient::CallId id = rest_client->async_validate_enrollment_key(
      cloud_info.device_validate_enrollment_key, key,
      in_run([](HostController& c, const RestClient::CallId& call, const error_code& error,
              bool warning) { c.validate_enrollment_key_operation_done(call, error, warning); }),
      ignore_cert_errors);
  if (id < 0) validate_enrollment_key_operation_done(id, invalid_argument(), false);
}

void HostController::validate_enrollment_key_operation_done(const RestClient::CallId&,
                                                            const error_code& error, bool) {
  QLOG_TRACE(logger());
  if (ended(error)) return;
  const std::string text = ErrorMessage(error);
  if (!error) {
    QLOG_INFO(logger()) << "the enrollment key is valid";
    return;
  }
  listener()->disconnected(ssl_verified, text.c_str());
  if (error.value() == EINVAL) {
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    return;
  }
  drop_connection_state();
}

// Host identity files ---------------------------------------------------------

std::string HostController::identity_path(const char* name) const {
  return platform::SystemPath(name);
}

void HostController::get_host_uuid(std::string& first, std::string& second) const {
  read_words(identity_path(kHostUuid), first, second);
}

void HostController::get_old_uuid(std::string& first, std::string& second) const {
  read_words(identity_path(kHostUuidOld), first, second);
}

void HostController::set_host_uuid(const std::string& first, const std::string& second) {
  // Written beside the file and renamed over it, so a reader never sees half
  // a line and a failed write leaves the previous identity.
  const std::string path = identity_path(kHostUuid);
  const std::string temp = path + ".tmp";
  platform::MakeFolders(path.substr(0, path.rfind('/')), 0755);
  {
    std::ofstream out(temp, std::ios::out | std::ios::trunc);
    if (!out) return;
    out << first << ' ' << second << '\n';
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
}

void HostController::save_old_uuid() {
  QLOG_TRACE(logger());
  const std::string current = identity_path(kHostUuid);
  const std::string old = identity_path(kHostUuidOld);
  if (!exists(old)) std::rename(current.c_str(), old.c_str());
  std::remove(current.c_str());
}

void HostController::keep_new_uuid() { std::remove(identity_path(kHostUuidOld).c_str()); }

void HostController::restore_old_uuid() {
  // Without a kept identity there is nothing to restore, and the current one stays.
  const std::string old = identity_path(kHostUuidOld);
  if (!exists(old)) return;
  const std::string current = identity_path(kHostUuid);
  std::remove(current.c_str());
  std::rename(old.c_str(), current.c_str());
}

bool HostController::conflict() const {
  return exists(identity_path(kHostUuid)) && exists(identity_path(kHostUuidOld));
}

// Access token, public address and token renewal ------------------------------

void HostController::get_access(std::uint64_t time) {
  QLOG_INFO(logger()) << "Issue async_get_access";
  std::string uuid, second;
  get_host_uuid(uuid, second);
  if (!uuid.empty()) {
    bool found = false;
    for (auto& entry : host_info.keyValues) {
      if (entry.key == "uuid") {
        entry.value = uuid;
        found = true;
      }
    }
    if (!found) host_info.keyValues.push_back(kcc::KeyValue{"uuid", uuid});
    host_info.uuid = uuid;
  }
  const std::string meta = get_access_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for get access";
  get_access_retry_meta.clear();
  const RestClient::CallId id = rest_client->async_get_access(
      cloud_info.device_access, signature, date_text(time), hardware_id.GetHID(), host_info,
      in_run([](HostController& c, const RestClient::CallId& call, const RestClient::Token& token,
              const error_code& error, time_t ttl, int after, const std::string& m,
              bool warning) { c.get_access_operation_done(call, token, error, ttl, after, m, warning); }),
      ignore_cert_errors, meta);
  if (id < 0)
    get_access_operation_done(0, std::string(), invalid_argument(), 0, -1, std::string(), false);
}

void HostController::get_access_operation_done(const RestClient::CallId&,
                                               const RestClient::Token& token,
                                               const error_code& error, time_t ttl_ms,
                                               int retry_after, const std::string& retry_meta,
                                               bool ssl_warning) {
  QLOG_TRACE(logger());
  if (ended(error)) return;
  const std::string text = ErrorMessage(error);
  if (error.value() == EINVAL) {
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    listener()->disconnected(ssl_verified, text.c_str());
    return;
  }
  if (!error && !token.empty()) {
    access_success(token, ttl_ms);
    return;
  }
  if (retry_after > 0) {
    is_authenticated = false;
    keep_retry_meta(get_access_retry_meta, retry_after, retry_meta, "DeviceGetAccess");
  }
  unsigned long fallback = retry_provider->getNextRetryTime(10);
  listener()->disconnected(ssl_verified, text.c_str());
  const auto identity_retry = [&](EndpointType type) { retry_endpoint(retry_after, fallback, type); };
  std::string uuid, second;
  get_host_uuid(uuid, second);
  if (RestClient::is_device_conflict_error(error)) {
    hardware_id.GenerateNewHID();
    identity_retry(ENDPOINT_RE_ENROLL);
    return;
  }
  if (RestClient::is_device_hid_uuid_inconsistency(error)) {
    QLOG_ERROR(logger()) << "There is an inconsistency between the Host's HID "
                         << hardware_id.GetHID() << " and Portal UUID " << logged(uuid)
                         << "; will enroll again.";
    set_host_uuid(std::string(), std::string());
    identity_retry(ENDPOINT_ENROLL);
    return;
  }
  if (RestClient::is_device_not_found_error(error)) {
    QLOG_ERROR(logger()) << "Device " << logged(uuid)
                         << " not found, might have been deleted from the Portal; will enroll "
                            "again.";
    set_host_uuid(std::string(), std::string());
    identity_retry(ENDPOINT_ENROLL);
    return;
  }
  if (RestClient::is_signature_hash_invalid(error) ||
      RestClient::is_device_not_enrolled_error(error)) {
    QLOG_ERROR(logger()) << "Device might have an old UUID (" << logged(uuid)
                         << ") that does not match the enrollment key " << masked(signature_key())
                         << "; will enroll again.";
    set_host_uuid(std::string(), std::string());
    identity_retry(ENDPOINT_ENROLL);
    return;
  }
  if (RestClient::is_ssl_error(error) && !ssl_warning) {
    QLOG_ERROR(logger()) << "Portal SSL error";
    portal_ssl_trace();
    listener()->disconnected(ssl_verified, kSslError);
    ssl_unverified(error);
    fallback = retry_provider->getNextRetryTime(1);
  } else if (RestClient::is_authentication_error(error) && !ssl_warning) {
    QLOG_INFO(logger()) << "Authentication failure";
    K3HlpWriteLog(256, 0, "\r\nPortal authentication error\r\n");
    listener()->disconnected(ssl_verified, kInvalidCredentials);
    is_authenticated = false;
    fallback = retry_provider->getNextRetryTime(4);
  } else if (RestClient::is_connection_error(error) && !ssl_warning) {
    portal_connection_failure();
    drop_connection_state();
    fallback = retry_provider->getNextRetryTime(2);
  } else if (RestClient::is_ssl_error(error)) {
    ssl_unverified(error);
  }
  if (settle_failure(error, retry_after, fallback, ssl_warning,
                     "with retry interval 0; will NOT retry."))
    access_success(token, ttl_ms);
}

void HostController::access_success(const std::string& token, time_t ttl_ms) {
  QLOG_INFO(logger()) << "Received token: " << masked(token);
  access_token = token;
  password = token;
  token_ttl = static_cast<std::int64_t>(ttl_ms) / 1000;
  if (ttl_ms < 1000)
    QLOG_ERROR(logger()) << "Invalid expiration period: " << token_ttl
                         << ". The session revalidation will be disabled";
  else
    QLOG_INFO(logger()) << "Token expiration period: " << token_ttl;
  get_public_ip();
  get_cm_endpoint();
}

void HostController::get_public_ip() {
  QLOG_INFO(logger()) << "Issue async_get_public_ip";
  const std::string meta = public_ip_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for get public IP";
  public_ip_retry_meta.clear();
  const RestClient::CallId id = rest_client->async_get_public_ip(
      cloud_info.device_get_public_ip, password,
      in_run([](HostController& c, const RestClient::CallId& call, const std::string& address,
              const error_code& error, int after, const std::string& m, bool warning) {
        c.get_public_ip_operation_done(call, address, error, after, m, warning);
      }),
      ignore_cert_errors, meta);
  if (id < 0)
    get_public_ip_operation_done(id, std::string(), invalid_argument(), -1, std::string(), false);
}

void HostController::get_public_ip_operation_done(const RestClient::CallId&, const std::string&,
                                                  const error_code& error, int retry_after,
                                                  const std::string& retry_meta,
                                                  bool ssl_warning) {
  QLOG_TRACE(logger());
  if (ended(error) || !error) return;
  const std::string text = ErrorMessage(error);
  if (error.value() == EINVAL) {
    listener()->disconnected(ssl_verified, text.c_str());
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    return;
  }
  unsigned long fallback = retry_provider->getNextRetryTime(10);
  listener()->disconnected(ssl_verified, text.c_str());
  fallback = note_portal_failure(error, ssl_warning, fallback);
  if (retry_after > 0) {
    keep_retry_meta(public_ip_retry_meta, retry_after, retry_meta, "DeviceGetPublicIp");
    schedule_get_public_ip(static_cast<unsigned>(retry_after));
  } else if (fallback != 0 && !ssl_warning) {
    schedule_get_public_ip(static_cast<unsigned>(fallback));
  }
}

void HostController::schedule_get_public_ip(unsigned seconds) {
  // The address is only reported to the portal; the next get access asks again.
  QLOG_INFO(logger()) << "Retrying to get public IP in " << seconds << " seconds";
}

void HostController::schedule_validate_session(unsigned seconds) {
  QLOG_INFO(logger()) << "Scheduled to renew token in " << seconds << " seconds";
  arm_timer(validate_session_timer, renewal_pending, seconds,
            [](HostController& c, const error_code& error) {
              c.handle_validate_session_timer(error);
            });
}

void HostController::handle_validate_session_timer(const error_code& error) {
  QLOG_TRACE(logger());
  if (error) return;
  renewal_pending.reset();
  const std::string meta = token_renew_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for device token renew";
  token_renew_retry_meta.clear();
  QLOG_DEBUG(logger()) << "Renew device token on timer";
  const RestClient::CallId id = rest_client->async_device_renew(
      cloud_info.device_renew, access_token,
      in_run([](HostController& c, const RestClient::CallId& call, const RestClient::Token& token,
              time_t ttl, const error_code& e, int after, const std::string& m, bool warning) {
        c.check_session_operation_done(call, token, ttl, e, after, m, warning);
      }),
      ignore_cert_errors, meta);
  if (id < 0)
    check_session_operation_done(id, std::string(), 0, invalid_argument(), -1, std::string(),
                                 false);
}

void HostController::check_session_operation_done(const RestClient::CallId&,
                                                  const std::string& token, time_t ttl_ms,
                                                  const error_code& error, int retry_after,
                                                  const std::string& retry_meta,
                                                  bool ssl_warning) {
  QLOG_TRACE(logger());
  if (ended(error)) return;
  if (!error || ssl_warning) {
    QLOG_INFO(logger()) << "Device token renew successful for token: " << masked(token);
    token_ttl = static_cast<std::int64_t>(ttl_ms) / 1000;
    QLOG_INFO(logger()) << "Token valid for " << token_ttl << " seconds";
    if (token_ttl > 0)
      schedule_validate_session(random_period(static_cast<unsigned>(token_ttl)));
    return;
  }
  QLOG_ERROR(logger()) << "Device token renew failed: error " << error.value() << " - "
                       << logged(error.message());
  if (retry_after > 0) {
    token_renew_retry_meta = retry_meta;
    schedule_validate_session(static_cast<unsigned>(retry_after));
  } else {
    access_token.clear();
    password.clear();
    restart(10);
  }
}

// Upgrade from portal credentials ---------------------------------------------

void HostController::upgrade() {
  QLOG_INFO(logger()) << "Issue async_device_upgrade";
  const std::string meta = upgrade_retry_meta;
  if (!meta.empty())
    QLOG_TRACE(logger()) << "Using retry meta " << logged(meta) << " for device upgrade";
  upgrade_retry_meta.clear();
  std::string old_uuid, uuid, ignored;
  get_old_uuid(old_uuid, ignored);
  get_host_uuid(uuid, ignored);
  if (!old_uuid.empty() && !uuid.empty()) {
    QLOG_INFO(logger()) << "UUID already exists, will discard old upgrade information.";
    portal_user.clear();
    portal_password.clear();
    std::remove(identity_path(kHostUuidOld).c_str());
    // The account form holds no signer, so there is no key to report.
    const std::string key = signature_key();
    listener()->upgraded(ssl_verified, key.c_str());
    get_time(ENDPOINT_GET_ACCESS);
    return;
  }
  if (!old_uuid.empty()) {
    QLOG_INFO(logger()) << "Old UUID already exists, will keep it until upgrade is completed.";
    host_info.uuid = old_uuid;
  } else if (!uuid.empty()) {
    QLOG_INFO(logger()) << "UUID already exists, will keep it until upgrade is completed.";
    host_info.uuid = uuid;
    save_old_uuid();
  } else {
    QLOG_INFO(logger()) << "No UUID exists, will do a login to NAS to get the UUID.";
    QLOG_INFO(logger()) << "Issue async_login";
    upgrade_pending = true;
    const std::string server =
        cloud_info.nas_servers.empty() ? std::string() : cloud_info.nas_servers.front();
    const RestClient::CallId id = rest_client->async_login(
        server, portal_user, portal_password,
        in_run([](HostController& c, const RestClient::CallId& call, const RestClient::Token& token,
                const error_code& error, bool warning, time_t period) {
          c.login_operation_done(call, token, error, warning, period);
        }),
        ignore_cert_errors);
    // No NAS server, or a login the client refuses: the host cannot get a
    // uuid this way, so it says so and tries again later.
    if (id < 0) {
      QLOG_ERROR(logger()) << "NAS login could not be issued";
      upgrade_pending = false;
      listener()->disconnected(false, "");
      const unsigned long next = retry_provider->getNextRetryTime(2);
      if (next != 0) restart(static_cast<unsigned>(next));
    }
    return;
  }
  const RestClient::CallId id = rest_client->async_device_upgrade(
      cloud_info.device_upgrade, hardware_id.GetHID(), portal_user, portal_password, host_info,
      in_run([](HostController& c, const RestClient::CallId& call, const std::string& u,
              const std::string& key, const error_code& error, int after, const std::string& m,
              bool warning) { c.device_upgrade_operation_done(call, u, key, error, after, m, warning); }),
      ignore_cert_errors, meta);
  if (id < 0)
    device_upgrade_operation_done(id, std::string(), std::string(), invalid_argument(), -1,
                                  std::string(), false);
}

void HostController::device_upgrade_operation_done(const RestClient::CallId&,
                                                   const std::string& uuid,
                                                   const std::string& key, const error_code& error,
                                                   int retry_after, const std::string& retry_meta,
                                                   bool ssl_warning) {
  QLOG_TRACE(logger());
  static const StepValues values{StepValues::device_upgrade, "DeviceUpgrade",
                                 "with retry interval 0; will NOT retry.",
                                 &HostController::upgrade_retry_meta};
  enroll_outcome(values, uuid, error, retry_after, retry_meta, ssl_warning,
                 [this, uuid, key] { upgrade_success(uuid, key); });
}

void HostController::upgrade_success(const std::string& uuid, const std::string& key) {
  set_host_uuid(uuid, std::string());
  std::remove(identity_path(kHostUuidOld).c_str());
  signature = boost::make_shared<ZelvoSignature>(key.c_str());
  listener()->upgraded(ssl_verified, key.c_str());
  get_time(ENDPOINT_GET_ACCESS);
}

void HostController::login_operation_done(const RestClient::CallId& id,
                                          const RestClient::Token& token, const error_code& error,
                                          bool ssl_warning, time_t period) {
  QLOG_TRACE(logger());
  if (ended(error)) return;
  if (error.value() == EINVAL) {
    QLOG_DEBUG(logger()) << "operation cancelled - invalid argument";
    return;
  }
  if (!error && !token.empty()) {
    login_success(token, period);
    return;
  }
  unsigned long next = 0;
  if (RestClient::is_ssl_error(error) && !ssl_warning) {
    QLOG_ERROR(logger()) << "NAS ssl error";
    K3HlpWriteLog(256, 0, "\r\nNAS SSL error\r\n");
    ssl_unverified(error);
    listener()->disconnected(false, kSslError);
    next = retry_provider->getNextRetryTime(3);
  } else if (RestClient::is_authentication_error(error) && !ssl_warning) {
    QLOG_INFO(logger()) << "Authentication failure";
    K3HlpWriteLog(256, 0, "\r\nNAS authentication error\r\n");
    listener()->disconnected(ssl_verified, kInvalidCredentials);
    is_authenticated = false;
    next = retry_provider->getNextRetryTime(4);
  } else if ((RestClient::is_connection_error(error) || !error) && !ssl_warning) {
    QLOG_ERROR(logger()) << "NAS connection error";
    set_verify_error(boost::system::error_condition(0, boost::system::generic_category()));
    listener()->disconnected(false, "");
    drop_connection_state();
    next = retry_provider->getNextRetryTime(2);
  } else {
    if (RestClient::is_ssl_error(error)) ssl_unverified(error);
    if (ssl_warning) {
      login_success(token, period);
      return;
    }
  }
  is_authenticated = false;
  if (next != 0) restart(static_cast<unsigned>(next));
  QLOG_WARNING(logger()) << "FAILED login with call id " << id << ": " << error.category().name()
                         << ":" << error.value();
}

void HostController::login_success(const std::string& token, time_t period) {
  QLOG_INFO(logger()) << "NAS Authentication success";
  access_token = token;
  token_ttl = static_cast<std::int64_t>(period);
  if (period < 1)
    QLOG_ERROR(logger()) << "Invalid expiration period. The session revalidation will be disabled";
  connect_to_cm(cloud_info.cm_servers);
}
