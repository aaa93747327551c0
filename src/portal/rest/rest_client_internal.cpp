#include "portal/rest/rest_client_internal.hpp"

#include <fcntl.h>
#include <strings.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/bind/bind.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "base/util/log_text.hpp"
#include "base/util/ssl_verify.hpp"
#include "platform/trust/trust.hpp"
#include "portal/rest/errors.hpp"
#include "portal/rest/rest_utils.hpp"

namespace portal {

qlog::logger& rest_logger() {
  static qlog::logger instance("rest_client");
  return instance;
}

namespace {

using boost::system::error_code;

const char* action_name(int action) {
  switch (action) {
    case 0: return "none";
    case 1: return "IN";
    case 2: return "OUT";
    case 3: return "INOUT";
    case 4: return "REMOVE";
    default: return "unknown";
  }
}

const char* mcode_name(CURLMcode code) {
  switch (static_cast<int>(code)) {
    case -1: return "CURLM_CALL_MULTI_PERFORM";
    case 1: return "CURLM_BAD_HANDLE";
    case 2: return "CURLM_BAD_EASY_HANDLE";
    case 3: return "CURLM_OUT_OF_MEMORY";
    case 4: return "CURLM_INTERNAL_ERROR";
    case 5: return "CURLM_BAD_SOCKET";
    case 6: return "CURLM_UNKNOWN_OPTION";
    case 9: return "CURLM_LAST";
    default: return "CURLM_unknown";
  }
}

std::string tag_text(const void* tag) {
  return tag != nullptr ? (boost::format("%p") % tag).str() : std::string();
}

ConnInfo* record_of(CURL* easy) {
  ConnInfo* record = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &record) != CURLE_OK)
    return nullptr;
  return record;
}

int sock_cb_forward(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp) {
  return static_cast<RestClient::Internal*>(userp)->sock_cb(easy, s, what, socketp);
}

int multi_timer_forward(CURLM* multi, long timeout_ms, void* userp) {
  return static_cast<RestClient::Internal*>(userp)->multi_timer_cb(multi, timeout_ms);
}

const error_code kAborted(boost::asio::error::operation_aborted, boost::system::system_category());

}  // namespace

RestClient::Internal::Internal(boost::asio::io_service& service, const RestClientConfig& cfg)
    : io_service(service), multi_timer(service), expiry_timer(service), config(cfg) {
  cloud_info_cache_.lifetime = static_cast<long>(config.cloud_info_lifetime_s);
  // libcurl's global state is set up once for the process and never torn
  // down, so engines and other libcurl users never race on it.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
  if (!config.ca_path.empty())
    ca_trust_ = std::make_shared<platform::trust::SystemTrustEvaluator>(config.ca_path);

  multi = curl_multi_init();
  // HTTP/1.1 pipelining is gone from libcurl; the flag asks for multiplexing.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING,
                    config.pipelining ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(config.max_connects));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(config.max_host_connections));
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(config.max_total_connections));
  curl_multi_setopt(multi, CURLMOPT_MAX_PIPELINE_LENGTH,
                    static_cast<long>(config.max_pipeline_length));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &sock_cb_forward);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &multi_timer_forward);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

RestClient::Internal::~Internal() {
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  error_code ignored;
  expiry_timer.cancel(ignored);
  multi_timer.cancel(ignored);
  // No owner is left, so the records cannot reach the engine: take their
  // handles out of the multi handle here, then complete and free them.
  ++cancelling_;
  while (!running_handles.empty()) {
    CURL* easy = static_cast<CURL*>(*running_handles.begin());
    running_handles.erase(running_handles.begin());
    curl_multi_remove_handle(multi, easy);
    if (ConnInfo* record = record_of(easy)) {
      record->completion_notify(kAborted);
      delete record;
      --in_progress;
    }
  }
  std::deque<ConnInfo*> waiting;
  waiting.swap(pending_conns);
  for (ConnInfo* record : waiting) complete_unstarted(record, kAborted);
  curl_multi_cleanup(multi);
  for (auto& entry : foreign_map) entry.second.descriptor->close(ignored);
}

int RestClient::Internal::generate_unique_id() {
  static std::atomic<unsigned> counter{0};
  return static_cast<int>(counter.fetch_add(1) + 1);
}

void RestClient::Internal::start() { arm_expiry(); }

void RestClient::Internal::arm_expiry() {
  expiry_timer.expires_after(std::chrono::milliseconds(config.request_expiry_ms));
  expiry_timer.async_wait(boost::bind(&Internal::check_for_expired_curl_handlers,
                                      boost::weak_ptr<Internal>(weak_from_this()),
                                      boost::placeholders::_1));
}

void RestClient::Internal::register_conn(ConnInfo* record) {
  ++in_progress;
  pending_conns.push_back(record);
  QLOG_INFO(rest_logger()) << tag_text(record->caller_tag_) << " Added connection "
                           << record->call_id_ << " to pending connections list. Now "
                           << pending_conns.size() << " pending.";
}

void RestClient::Internal::complete_unstarted(ConnInfo* record, const error_code& error) {
  record->completion_notify(error);
  delete record;
  --in_progress;
}

void RestClient::Internal::launch_curl_handles(ConnInfo* record) {
  if (record != nullptr) register_conn(record);
  if (cancelling_ > 0) return;
  std::size_t count = running_handles.size();
  while (count < config.max_concurrent_requests && !pending_conns.empty()) {
    ConnInfo* next = pending_conns.front();
    pending_conns.pop_front();
    if (record_of(next->curl_) != next) {
      // A handle that does not lead back to its record can never complete
      // through libcurl: fail it at once and go on with the queue.
      QLOG_ERROR(rest_logger()) << " Failed to launch connection " << next->call_id_;
      complete_unstarted(next, error_code(rest_client_error_category::failed_to_init_connection,
                                          rest_client_error_category::instance()));
      continue;
    }
    QLOG_INFO(rest_logger()) << tag_text(next->caller_tag_) << " Launch " << next->name()
                             << " request " << next->call_id_ << " (" << logged(next->log_text_)
                             << "). Now " << pending_conns.size() << " pending.";
    next->launched_at_ = std::chrono::steady_clock::now();
    running_handles.insert(next->curl_);
    ++count;
    mcode_or_die("do_async_login: curl_multi_add_handle",
                 curl_multi_add_handle(multi, next->curl_));
  }
}

void RestClient::Internal::check_multi_info() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    ConnInfo* record = record_of(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that shared its connection with others (multiplexed, or
    // reused without a socket callback of its own) takes the connection's
    // certificate mark as well.
    curl_socket_t active = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK &&
        active != CURL_SOCKET_BAD)
      link_socket(easy, active);
    error_code code;
    if (result == CURLE_OK && status < 400) {
      if (record != nullptr) fetch_cookies(record);
    } else if (result == CURLE_HTTP_RETURNED_ERROR || status >= 400) {
      code = error_code(static_cast<int>(status), http_error_category::instance());
    } else {
      code = error_code(result, curl_error_category::instance());
    }
    auto position = running_handles.find(easy);
    if (position != running_handles.end()) cleanup_handle(position, code);
  }
}

void RestClient::Internal::cleanup_handle(const std::set<void*>::const_iterator& position,
                                          const error_code& error) {
  ConnInfo* record = record_of(static_cast<CURL*>(*position));
  running_handles.erase(position);
  if (record == nullptr) return;
  record->completion_notify(error);
  delete record;
  --in_progress;
  launch_curl_handles(nullptr);
}

void RestClient::Internal::cancel(const error_code& error) {
  // Running requests first, with no waiting one started in the slots they
  // free; then the waiting ones, so a cancelled client sends nothing more.
  ++cancelling_;
  while (!running_handles.empty()) cleanup_handle(running_handles.begin(), error);
  std::deque<ConnInfo*> waiting;
  waiting.swap(pending_conns);
  while (!waiting.empty()) {
    ConnInfo* record = waiting.front();
    waiting.pop_front();
    complete_unstarted(record, error);
  }
  --cancelling_;
  launch_curl_handles(nullptr);  // anything registered by the handlers meanwhile
}

void RestClient::Internal::cancel(const error_code& error,
                                  boost::function<void(const int&)> handler, int id) {
  cancel(error);
  handler(id);
}

void RestClient::Internal::check_for_expired_curl_handlers(boost::weak_ptr<Internal> weak,
                                                           const error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  auto self = weak.lock();
  if (!self) return;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(self->config.request_expiry_ms);
  std::vector<void*> expired;
  for (void* easy : self->running_handles) {
    ConnInfo* record = record_of(static_cast<CURL*>(easy));
    if (record != nullptr && now - record->launched_at_ >= limit) expired.push_back(easy);
  }
  for (void* easy : expired) {
    auto position = self->running_handles.find(easy);
    if (position != self->running_handles.end())
      self->cleanup_handle(position, error_code(CURLE_OPERATION_TIMEDOUT,
                                                curl_error_category::instance()));
  }
  self->arm_expiry();
}

// ---------------------------------------------------------------------------
// Sockets and time-outs

int RestClient::Internal::sock_cb(CURL* easy, curl_socket_t s, int what, void* socketp) {
  QLOG_TRACE(rest_logger()) << "socket callback: s= " << s << " e=" << easy
                            << " what= " << action_name(what);
  if (what == CURL_POLL_REMOVE) {
    remsock(static_cast<int*>(socketp), s);
    return 0;
  }
  if (socketp != nullptr) {
    QLOG_TRACE(rest_logger()) << "Changing action from "
                              << action_name(*static_cast<int*>(socketp)) << " to "
                              << action_name(what);
    setsock(static_cast<int*>(socketp), s, easy, what);
  } else {
    QLOG_TRACE(rest_logger()) << "Adding data: " << action_name(what);
    addsock(s, easy, what);
  }
  return 0;
}

void RestClient::Internal::remsock(int* action_word, curl_socket_t s) {
  QLOG_TRACE(rest_logger());
  std::free(action_word);
  error_code ignored;
  auto it = socket_map.find(s);
  if (it != socket_map.end()) {
    // An idle pooled connection is not watched: a peer that closes it would
    // otherwise keep the socket readable and the engine spinning.
    it->second->state = 0;
    it->second->socket->cancel(ignored);
  }
  auto foreign = foreign_map.find(s);
  if (foreign != foreign_map.end()) {
    foreign->second.descriptor->close(ignored);
    foreign_map.erase(foreign);
  }
}

void RestClient::Internal::link_socket(CURL* easy, curl_socket_t s) {
  auto it = socket_map.find(s);
  ConnInfo* record = record_of(easy);
  if (it == socket_map.end() || record == nullptr) return;
  record->socket_ = it->second;
  // A request riding a pooled connection takes over the mark of the
  // connection's handshake, so it stays with the request after the socket goes.
  if (it->second->invalid_certificate) record->certificate_marked_ = true;
}

void RestClient::Internal::addsock(curl_socket_t s, CURL* easy, int action) {
  const bool foreign = socket_map.find(s) == socket_map.end();
  if (easy != nullptr && running_handles.find(easy) == running_handles.end()) {
    QLOG_ERROR(rest_logger()) << "curl easy handle " << static_cast<void*>(easy)
                              << " not registered as a rest client curl instance";
    return;
  }
  if (!foreign) link_socket(easy, s);
  int* action_word = static_cast<int*>(std::calloc(1, sizeof(int)));
  if (action_word == nullptr) return;
  setsock(action_word, s, easy, action);
  curl_multi_assign(multi, s, action_word);
}

void RestClient::Internal::setsock(int* action_word, curl_socket_t s, CURL* easy, int action) {
  QLOG_TRACE(rest_logger()) << "socket=" << s << " act=" << action
                            << " fdp=" << static_cast<void*>(action_word);
  *action_word = action;
  auto it = socket_map.find(s);
  if (it == socket_map.end()) {
    // A descriptor libcurl opened itself, such as its resolver's wake-up:
    // watched through a duplicate so that lookups advance when it signals.
    ForeignDescriptor& foreign = foreign_map[s];
    if (!foreign.descriptor) {
      const int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        foreign_map.erase(s);
        QLOG_ERROR(rest_logger()) << "socket " << s << " cannot be watched";
        return;
      }
      foreign.descriptor =
          boost::make_shared<boost::asio::posix::stream_descriptor>(io_service, copy);
      QLOG_TRACE(rest_logger()) << "watching libcurl's own descriptor " << s;
    }
    if (action >= 1 && action <= 3) foreign.state = action;
    watch_foreign(s, foreign);
    return;
  }
  if (easy != nullptr) link_socket(easy, s);
  if (action >= 1 && action <= 3) it->second->state = action;
  watch_socket(it->second);
}

void RestClient::Internal::watch_socket(const boost::shared_ptr<SocketInfo>& info) {
  if (!info->socket->is_open()) return;
  // One wait per direction at a time; a completed wait is renewed by event_cb.
  if ((info->state & CURL_POLL_IN) && !info->read_pending) {
    QLOG_TRACE(rest_logger()) << "watching for socket to become readable "
                              << info->socket->native_handle();
    info->read_pending = true;
    info->socket->async_wait(boost::asio::ip::tcp::socket::wait_read,
                             boost::bind(&Internal::event_cb, shared_from_this(),
                                         boost::placeholders::_1, info, CURL_POLL_IN));
  }
  if ((info->state & CURL_POLL_OUT) && !info->write_pending) {
    QLOG_TRACE(rest_logger()) << "watching for socket to become writable";
    info->write_pending = true;
    info->socket->async_wait(boost::asio::ip::tcp::socket::wait_write,
                             boost::bind(&Internal::event_cb, shared_from_this(),
                                         boost::placeholders::_1, info, CURL_POLL_OUT));
  }
}

void RestClient::Internal::event_cb(const error_code& error, boost::shared_ptr<SocketInfo> info,
                                    int action) {
  if (action == CURL_POLL_IN) info->read_pending = false;
  if (action == CURL_POLL_OUT) info->write_pending = false;
  if (!info->socket->is_open()) return;
  const int descriptor = info->socket->native_handle();
  auto it = socket_map.find(descriptor);
  if (it == socket_map.end() || it->second != info) return;
  if (error) {
    // A wait cancelled when libcurl let the socket go: if libcurl wanted it
    // again before this handler ran, that found the direction still pending
    // and armed nothing, so arm it here (a pooled connection taken up again
    // would otherwise never be read).
    if (error == boost::asio::error::operation_aborted) watch_socket(info);
    return;
  }
  QLOG_TRACE(rest_logger()) << "action=" << action << " state=" << info->state;
  socket_action(descriptor, action == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT,
                "event_cb: curl_multi_socket_action");
  if (!info->socket->is_open()) return;
  if (still_running <= 0) {
    QLOG_TRACE(rest_logger()) << "last transfer done, kill timeout";
    error_code ignored;
    multi_timer.cancel(ignored);
  }
  watch_socket(info);
}

void RestClient::Internal::watch_foreign(curl_socket_t s, ForeignDescriptor& foreign) {
  using boost::asio::posix::descriptor_base;
  if ((foreign.state & CURL_POLL_IN) && !foreign.read_pending) {
    foreign.read_pending = true;
    foreign.descriptor->async_wait(
        descriptor_base::wait_read,
        boost::bind(&Internal::foreign_event_cb, shared_from_this(), boost::placeholders::_1, s,
                    foreign.descriptor, CURL_POLL_IN));
  }
  if ((foreign.state & CURL_POLL_OUT) && !foreign.write_pending) {
    foreign.write_pending = true;
    foreign.descriptor->async_wait(
        descriptor_base::wait_write,
        boost::bind(&Internal::foreign_event_cb, shared_from_this(), boost::placeholders::_1, s,
                    foreign.descriptor, CURL_POLL_OUT));
  }
}

void RestClient::Internal::foreign_event_cb(
    const error_code& error, curl_socket_t s,
    boost::shared_ptr<boost::asio::posix::stream_descriptor> descriptor, int action) {
  auto it = foreign_map.find(s);
  if (it == foreign_map.end() || it->second.descriptor != descriptor) return;
  if (action == CURL_POLL_IN) it->second.read_pending = false;
  if (action == CURL_POLL_OUT) it->second.write_pending = false;
  if (error) return;
  socket_action(s, action == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT,
                "event_cb: curl_multi_socket_action");
  it = foreign_map.find(s);
  if (it != foreign_map.end() && it->second.descriptor == descriptor) watch_foreign(s, it->second);
}

void RestClient::Internal::socket_action(curl_socket_t s, int mask, const char* where) {
  mcode_or_die(where, curl_multi_socket_action(multi, s, mask, &still_running));
  check_multi_info();
}

int RestClient::Internal::multi_timer_cb(CURLM*, long timeout_ms) {
  error_code ignored;
  multi_timer.cancel(ignored);
  // A negative time-out only means that libcurl has none pending; acting on
  // it here would call libcurl from inside its own callback.
  if (timeout_ms < 0) return 0;
  multi_timer.expires_after(std::chrono::milliseconds(timeout_ms));
  multi_timer.async_wait(
      boost::bind(&Internal::timer_cb, shared_from_this(), boost::placeholders::_1));
  return 0;
}

void RestClient::Internal::timer_cb(const error_code& error) {
  if (error) return;
  socket_action(CURL_SOCKET_TIMEOUT, 0, "timer_cb: curl_multi_socket_action");
}

void RestClient::Internal::mcode_or_die(const char* where, CURLMcode code) {
  if (code == CURLM_OK) return;
  QLOG_ERROR(rest_logger()) << "ERROR: " << where << " returns " << mcode_name(code);
  if (code == CURLM_BAD_SOCKET) return;
  io_service.post(boost::bind(&Internal::fail_running, shared_from_this(),
                              error_code(code, curl_multi_error_category::instance())));
}

void RestClient::Internal::fail_running(const error_code& error) {
  ++cancelling_;
  while (!running_handles.empty()) cleanup_handle(running_handles.begin(), error);
  --cancelling_;
  launch_curl_handles(nullptr);
}

curl_socket_t RestClient::Internal::opensocket(void*, curlsocktype purpose,
                                               curl_sockaddr* address) {
  QLOG_TRACE(rest_logger());
  if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET) return CURL_SOCKET_BAD;
  auto socket = boost::make_shared<boost::asio::ip::tcp::socket>(io_service);
  error_code error;
  socket->open(boost::asio::ip::tcp::v4(), error);
  if (error) {
    QLOG_ERROR(rest_logger()) << " Couldn't open socket [" << error.category().name() << ":"
                              << error.value() << "][" << error.message() << "]";
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t descriptor = socket->native_handle();
  if (!socket_map.emplace(descriptor, boost::make_shared<SocketInfo>(socket)).second)
    return CURL_SOCKET_BAD;
  return descriptor;
}

int RestClient::Internal::closesocket(void*, curl_socket_t item) {
  auto it = socket_map.find(item);
  if (it != socket_map.end()) {
    error_code ignored;
    it->second->socket->close(ignored);
    socket_map.erase(it);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reply capture and certificate check

std::size_t RestClient::Internal::write_response_callback(void* data, std::size_t size,
                                                          std::size_t count, void* record) {
  ConnInfo* conn = static_cast<ConnInfo*>(record);
  const std::size_t length = size * count;
  // Replies are held whole in memory: a longer one than the limit fails.
  if (length > MAX_RESPONSE_BYTES - conn->response_size_) {
    QLOG_ERROR(rest_logger()) << conn->name() << " request " << conn->call_id_
                              << ": reply longer than " << MAX_RESPONSE_BYTES << " bytes";
    return 0;
  }
  conn->response_size_ += length;
  conn->response_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
  return length;
}

namespace {

// True when `location`, resolved against `current`, names the same host and
// port as `origin`.
bool same_host(const std::string& origin, const std::string& current, const std::string& location) {
  auto part = [](CURLU* url, CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url, which, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text != nullptr)
      value = text;
    curl_free(text);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
  };
  CURLU* from = curl_url();
  CURLU* to = curl_url();
  bool same = false;
  if (from != nullptr && to != nullptr &&
      curl_url_set(from, CURLUPART_URL, origin.c_str(), 0) == CURLUE_OK &&
      curl_url_set(to, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK &&
      curl_url_set(to, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    const std::string host = part(from, CURLUPART_HOST);
    same = !host.empty() && host == part(to, CURLUPART_HOST) &&
           part(from, CURLUPART_PORT) == part(to, CURLUPART_PORT);
  }
  curl_url_cleanup(from);
  curl_url_cleanup(to);
  return same;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::size_t RestClient::Internal::write_response_header_callback(char* data, std::size_t size,
                                                                 std::size_t count, void* record) {
  ConnInfo* conn = static_cast<ConnInfo*>(record);
  const std::size_t length = size * count;
  const std::string line(data, length);
  if (line.compare(0, 5, "HTTP/") == 0) {
    const auto blank = line.find(' ');
    conn->header_status_ = blank == std::string::npos ? 0 : std::atol(line.c_str() + blank + 1);
  } else if (conn->same_host_redirects_only_ && conn->header_status_ >= 300 &&
             conn->header_status_ < 400 && line.size() > 9 &&
             strncasecmp(line.c_str(), "location:", 9) == 0) {
    char* current = nullptr;
    curl_easy_getinfo(conn->curl_, CURLINFO_EFFECTIVE_URL, &current);
    const std::string location = trimmed(line.substr(9));
    if (!same_host(conn->url_, current != nullptr ? current : conn->url_, location)) {
      QLOG_WARNING(rest_logger()) << conn->name() << " request " << conn->call_id_
                                  << ": redirect to another host refused";
      return 0;
    }
  }
  if (conn->server_date_ <= 0) parse_http_date_header(line, conn->server_date_);
  return length;
}

void RestClient::Internal::fetch_cookies(ConnInfo* record) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(record->curl_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
  for (curl_slist* item = list; item != nullptr; item = item->next)
    record->cookies_.push_back(item->data);
  curl_slist_free_all(list);
}

int RestClient::Internal::ssl_verify_callback(int, X509_STORE_CTX* store, void* record) {
  ConnInfo* conn = static_cast<ConnInfo*>(record);
  // OpenSSL's own verdict is not used: the chain must verify against the
  // configured CA bundle, or the platform's trust store when none is set, and
  // the certificate must name the request's host.
  const bool trusted = ca_trust_ ? SSLVerify(store, *ca_trust_) : SSLVerify(store);
  bool accepted = false;
  if (trusted) {
    boost::asio::ssl::rfc2818_verification check(conn->host_);
    boost::asio::ssl::verify_context context(store);
    accepted = check(true, context);
  }
  conn->invalid_certificate(!accepted);
  if (accepted) {
    // libcurl's own check (on when certificate errors are not ignored) reads
    // the store's verdict: an accepted chain carries none.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return conn->ignore_certificate_errors_ ? 1 : 0;
}

}  // namespace portal
