// The engine behind the portal REST client: every request runs as one libcurl
// easy transfer inside one multi handle whose sockets and time-outs are driven
// by the caller's io_service. No thread of its own; every operation, libcurl
// callback and completion handler runs on that io_service, one at a time.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "base/qlog/qlog.hpp"
#include "portal/rest/cloud_info_cache.hpp"
#include "portal/rest/rest_client.hpp"
#include "portal/rest/rest_client_connection.hpp"

namespace platform::trust {
class TrustEvaluator;
}

namespace portal {

// The REST client's logger, channel "rest_client".
qlog::logger& rest_logger();

using SocketPointerT = boost::shared_ptr<boost::asio::ip::tcp::socket>;

// A socket the engine opened for libcurl.
struct SocketInfo {
  explicit SocketInfo(SocketPointerT s) : socket(std::move(s)) {}
  SocketPointerT socket;
  int state = 0;                     // CURL_POLL_IN/OUT/INOUT now watched, 0 none
  bool invalid_certificate = false;  // the connection's handshake judged the certificate invalid
  bool read_pending = false;         // a readiness wait is running for each direction
  bool write_pending = false;
};

// A descriptor libcurl opened itself (its resolver's wake-up): watched through
// a duplicate, never closed by the engine.
struct ForeignDescriptor {
  boost::shared_ptr<boost::asio::posix::stream_descriptor> descriptor;
  int state = 0;
  bool read_pending = false;
  bool write_pending = false;
};

class RestClient::Internal : public boost::enable_shared_from_this<RestClient::Internal> {
 public:
  // The most reply body bytes one request keeps; a longer reply fails its transfer.
  static constexpr std::size_t MAX_RESPONSE_BYTES = 1024 * 1024;

  Internal(boost::asio::io_service& io_service, const RestClientConfig& config);
  ~Internal();
  Internal(const Internal&) = delete;
  Internal& operator=(const Internal&) = delete;

  // Arms the expiry sweep; called once the engine is owned.
  void start();

  // The process-wide call id counter (first id 1).
  static int generate_unique_id();

  // Queues a record and starts waiting records while slots are free.
  void register_conn(ConnInfo* record);
  void launch_curl_handles(ConnInfo* record);
  void check_multi_info();
  void cleanup_handle(const std::set<void*>::const_iterator& position,
                      const boost::system::error_code& error);
  // Completes every running and waiting request with `error`.
  void cancel(const boost::system::error_code& error);
  void cancel(const boost::system::error_code& error, boost::function<void(const int&)> handler,
              int id);

  // libcurl's socket and timer integration.
  int sock_cb(CURL* easy, curl_socket_t s, int what, void* socketp);
  int multi_timer_cb(CURLM* multi, long timeout_ms);
  curl_socket_t opensocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  int closesocket(void* clientp, curl_socket_t item);

  // Reply capture and the certificate check.
  std::size_t write_response_callback(void* data, std::size_t size, std::size_t count,
                                      void* record);
  std::size_t write_response_header_callback(char* data, std::size_t size, std::size_t count,
                                             void* record);
  void fetch_cookies(ConnInfo* record);
  int ssl_verify_callback(int preverify_ok, X509_STORE_CTX* store, void* record);

  // One getInfo call waiting for the fetch that runs.
  struct CloudInfoPendingOperation {
    CallId id;
    std::string url;
    GetCloudInfoCompletionHandler handler;
    bool ignore_certificate_error;
    proxy proxy_setting;  // kept for a call that is issued again
  };

  // Answers a getInfo call from the cache, lets it wait for the fetch that
  // runs, or starts a fetch.
  void do_async_get_cloud_info(CallId id, const std::string& url,
                               GetCloudInfoCompletionHandler handler, const proxy& proxy_setting,
                               bool ignore_certificate_error);
  // The end of a fetch: every waiter for `url` gets the reply, the others are
  // issued again. `fetch` writes the completion lines.
  void serve_cloud_info_waiters(const std::string& url, const CloudInfo& info,
                                const boost::system::error_code& error, bool ssl_warning,
                                const std::string& text, ConnInfo& fetch);
  // Sets a request up with `init` and queues it; a request whose body is
  // required and empty, or whose set-up fails, completes at once with
  // "Failed to init connection".
  void submit(ConnInfo* record, bool body_required, const std::function<bool(ConnInfo&)>& init);
  CloudInfoCache& cloud_info_cache() { return cloud_info_cache_; }
  std::size_t cloud_info_waiting() const { return cloud_info_pending_.size(); }

  // The text put before a token in the Authorization header: the prefix of the
  // cached cloud information, empty while none is cached.
  const std::string& authorization_prefix() const { return web_header_prefix_; }
  void set_authorization_prefix(const std::string& prefix) { web_header_prefix_ = prefix; }

  RestClientConfig& configuration() { return config; }
  std::uint64_t requests_in_progress() const { return in_progress.load(); }
  boost::asio::io_service& service() { return io_service; }
  CURLM* multi_handle() const { return multi; }
  void set_cert_verify_callback(RestClientConfig::CertVerifyCallback callback) {
    cert_verify_callback = std::move(callback);
  }

 private:
  void remsock(int* action_word, curl_socket_t s);
  void addsock(curl_socket_t s, CURL* easy, int action);
  void setsock(int* action_word, curl_socket_t s, CURL* easy, int action);
  void link_socket(CURL* easy, curl_socket_t s);
  void watch_socket(const boost::shared_ptr<SocketInfo>& info);
  void event_cb(const boost::system::error_code& error, boost::shared_ptr<SocketInfo> info,
                int action);
  void watch_foreign(curl_socket_t s, ForeignDescriptor& foreign);
  void foreign_event_cb(const boost::system::error_code& error, curl_socket_t s,
                        boost::shared_ptr<boost::asio::posix::stream_descriptor> descriptor,
                        int action);
  void socket_action(curl_socket_t s, int mask, const char* where);
  void timer_cb(const boost::system::error_code& error);
  // A failing multi call: logged; every running request then fails with the
  // code from a posted handler, never from inside libcurl.
  void mcode_or_die(const char* where, CURLMcode code);
  void fail_running(const boost::system::error_code& error);
  void complete_unstarted(ConnInfo* record, const boost::system::error_code& error);
  static void check_for_expired_curl_handlers(boost::weak_ptr<Internal> engine,
                                              const boost::system::error_code& error);
  void arm_expiry();

  std::set<void*> running_handles;
  std::deque<ConnInfo*> pending_conns;
  CURLM* multi = nullptr;
  int still_running = 0;
  boost::asio::io_service& io_service;
  boost::asio::steady_timer multi_timer;
  boost::asio::steady_timer expiry_timer;
  RestClientConfig::CertVerifyCallback cert_verify_callback;
  std::map<int, boost::shared_ptr<SocketInfo>> socket_map;
  std::map<int, ForeignDescriptor> foreign_map;
  RestClientConfig config;
  std::atomic<std::uint64_t> in_progress{0};
  std::string web_header_prefix_;
  // Trust anchors of the configured CA bundle; null: the platform's trust store.
  std::shared_ptr<platform::trust::TrustEvaluator> ca_trust_;
  int cancelling_ = 0;  // while > 0 no waiting record is started
  CloudInfoCache cloud_info_cache_{0};
  std::deque<CloudInfoPendingOperation> cloud_info_pending_;
};

}  // namespace portal
