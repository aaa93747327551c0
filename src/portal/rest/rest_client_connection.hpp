// The base of every portal REST request: one object per HTTP exchange, owning
// one libcurl easy handle. The engine queues it, runs its transfer and calls
// its completion_notify exactly once; everything runs on the engine's
// io_service thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "portal/rest/rest_client.hpp"

namespace portal {

struct SocketInfo;

class ConnInfo {
 public:
  ConnInfo(boost::weak_ptr<RestClient::Internal> client, RestClient::CallId id);
  // Removes the handle from the engine's multi handle while the engine lives,
  // then cleans the handle and the header list up.
  virtual ~ConnInfo();
  ConnInfo(const ConnInfo&) = delete;
  ConnInfo& operator=(const ConnInfo&) = delete;

  // The request's name for log lines.
  virtual std::string name() const = 0;
  // Reports the outcome to the request's handler; called once.
  virtual void completion_notify(const boost::system::error_code& error) = 0;
  // Sets the easy handle up; false when it cannot be created.
  virtual bool init(const std::string& url, bool ignore_certificate_errors,
                    const std::string& ca_file, const std::string& token,
                    const std::string& retry_meta);
  // The same, then the proxy when one is given.
  virtual bool init(const std::string& url, bool ignore_certificate_errors,
                    const std::string& ca_file, const proxy& proxy, const std::string& token,
                    const std::string& retry_meta);

  // The completion log line: name, call id, outcome and (on success or a
  // certificate warning) the text.
  void completion_notify(const boost::system::error_code& error, const std::string& text,
                         RestClient::CallId id);
  void completion_notify(const boost::system::error_code& error, const std::string& text);

  // Replaces `error` by the portal's own error when the reply body is its
  // error document, and takes retry_after and retry_meta from it.
  void parse_error_response(boost::system::error_code& error);
  bool get_error_from_response(int& code, std::string& name);
  static bool get_error_from_ptree(const boost::property_tree::ptree& tree, int& code,
                                   std::string& name);

  // The certificate of this request's connection failed the check (judged in
  // its own handshake, or carried by the pooled connection it rides).
  bool invalid_certificate() const;
  void invalid_certificate(bool value);
  // A TLS error, an invalid certificate and the ignore flag together.
  bool ssl_warning(const boost::system::error_code& error) const;
  // Turns `error` into Libcurl 51 when the certificate was judged invalid.
  void mark_invalid_certificate(boost::system::error_code& error) const;

  RestClient::CallId call_id() const { return call_id_; }
  CURL* handle() const { return curl_; }
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  // The reply body (at most the engine's reply limit), the cookie lines after a
  // successful transfer, and the first Date header that parsed (0: none).
  std::stringstream& response() { return response_; }
  const std::deque<std::string>& cookies() const { return cookies_; }
  long server_date() const { return server_date_; }
  int retry_after() const { return retry_after_; }
  const std::string& retry_meta() const { return retry_meta_; }
  void set_caller_tag(const void* tag) { caller_tag_ = tag; }
  const boost::weak_ptr<RestClient::Internal>& engine_ref() const { return client_; }
  bool ignores_certificate_errors() const { return ignore_certificate_errors_; }
  const std::string& body_text() const { return body_; }
  const std::string& log_text() const { return log_text_; }

 protected:
  friend class RestClient::Internal;

  // Redirects of this request stay on its own host (set for every request that
  // carries a token; requests carrying credentials in their body set it too).
  void keep_redirects_on_host() { same_host_redirects_only_ = true; }

  CURL* curl_ = nullptr;
  boost::weak_ptr<RestClient::Internal> client_;
  const void* caller_tag_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string host_;
  std::string body_;
  std::string log_text_;
  std::string cookie_;
  std::deque<std::string> cookies_;
  std::stringstream response_;
  RestClient::CallId call_id_;
  bool ignore_certificate_errors_ = false;
  boost::weak_ptr<SocketInfo> socket_;
  std::chrono::steady_clock::time_point launched_at_;  // engine's expiry reckoning
  long server_date_ = 0;
  std::chrono::steady_clock::time_point created_at_;
  std::string retry_meta_;
  int retry_after_ = -1;

 private:
  bool certificate_marked_ = false;       // this request's own copy of the mark
  bool same_host_redirects_only_ = false;
  long header_status_ = 0;                // status of the response whose headers arrive
  std::size_t response_size_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace portal
