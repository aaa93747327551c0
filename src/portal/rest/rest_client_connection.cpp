#include "portal/rest/rest_client_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/util/log_text.hpp"
#include "base/util/string_utils.hpp"
#include "base/util/uri.hpp"
#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client_internal.hpp"
#include "portal/rest/rest_utils.hpp"

namespace portal {

namespace {

boost::shared_ptr<RestClient::Internal> engine_of(void* record) {
  if (record == nullptr) return {};
  return static_cast<ConnInfo*>(record)->engine_ref().lock();
}

// The SSL_CTX ex-data slot that leads the verify callback back to its request.
int ssl_ctx_connection_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

curl_socket_t opensocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto engine = engine_of(clientp);
  if (!engine) return CURL_SOCKET_BAD;
  return engine->opensocket(clientp, purpose, address);
}

int closesocket(void* clientp, curl_socket_t item) {
  if (clientp == nullptr) return 1;
  return static_cast<RestClient::Internal*>(clientp)->closesocket(clientp, item);
}

size_t write_response_callback(void* data, size_t size, size_t count, void* record) {
  auto engine = engine_of(record);
  if (!engine) return 0;
  return engine->write_response_callback(data, size, count, record);
}

size_t write_response_header_callback(char* data, size_t size, size_t count, void* record) {
  auto engine = engine_of(record);
  if (!engine) return 0;
  return engine->write_response_header_callback(data, size, count, record);
}

int ssl_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (ctx == nullptr) return 0;
  void* record = SSL_CTX_get_ex_data(ctx, ssl_ctx_connection_index());
  auto engine = engine_of(record);
  if (!engine) return 0;
  return engine->ssl_verify_callback(preverify_ok, store, record);
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* record) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_ex_data(ctx, ssl_ctx_connection_index(), record);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_verify_callback);
  return CURLE_OK;
}

// A whole decimal int with an optional sign, as the portal's documents carry it.
bool to_int(const std::string& text, int& value) {
  try {
    value = boost::lexical_cast<int>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

}  // namespace

ConnInfo::ConnInfo(boost::weak_ptr<RestClient::Internal> client, RestClient::CallId id)
    : client_(std::move(client)), call_id_(id), created_at_(std::chrono::steady_clock::now()) {}

ConnInfo::~ConnInfo() {
  if (curl_ != nullptr) {
    if (auto engine = client_.lock()) curl_multi_remove_handle(engine->multi_handle(), curl_);
    curl_easy_cleanup(curl_);
  }
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

bool ConnInfo::init(const std::string& url, bool ignore_certificate_errors,
                    const std::string& ca_file, const std::string& token,
                    const std::string& retry_meta) {
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    QLOG_DEBUG(rest_logger()) << "Exiting - failed to init connection for url " << logged(url);
    return false;
  }
  ignore_certificate_errors_ = ignore_certificate_errors;
  std::string protocol, port, path;
  parse_uri(url, protocol, host_, port, path);
  url_ = url;

  auto engine = client_.lock();
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(curl_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(curl_, CURLOPT_PRIVATE, this);

  const std::string authorization =
      "Authorization: " + (engine ? engine->authorization_prefix() : std::string()) + token;
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  headers_ = curl_slist_append(headers_, "charsets: utf-8");
  if (!token.empty()) headers_ = curl_slist_append(headers_, authorization.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);

  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &opensocket);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETFUNCTION, &closesocket);
  curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETDATA, engine.get());
  // Redirects are followed over https only; a request that carries a token or
  // credentials follows them only on its own host (checked with the headers).
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());

  // The verify callback decides on the certificate. libcurl's own peer and
  // host checks follow the ignore flag too, so a connection accepted over a
  // failed certificate is never pooled with those of requests that do not
  // ignore certificate errors; with the flag on, TLS sessions are not
  // resumed, so every handshake is judged again.
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, ignore_certificate_errors ? 0L : 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, ignore_certificate_errors ? 0L : 2L);
  if (ignore_certificate_errors) curl_easy_setopt(curl_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");

  if (!token.empty()) {
    cookie_ = (boost::format("%s=%s;") % SESSIONID_TAG % token).str();
    curl_easy_setopt(curl_, CURLOPT_COOKIE, cookie_.c_str());
    std::ostringstream text;
    text << SESSIONID_TAG << "=" << restrict(token, 8, 0);
    log_text_ = text.str();
    keep_redirects_on_host();
  }
  if (!retry_meta.empty()) retry_meta_ = retry_meta;

  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &write_response_callback);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &write_response_header_callback);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  return true;
}

bool ConnInfo::init(const std::string& url, bool ignore_certificate_errors,
                    const std::string& ca_file, const proxy& proxy, const std::string& token,
                    const std::string& retry_meta) {
  if (!init(url, ignore_certificate_errors, ca_file, token, retry_meta)) return false;
  if (!proxy.address.empty()) {
    curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.address.c_str());
    QLOG_INFO(rest_logger()) << "cURL proxy set to " << proxy_for_log(proxy.address);
  }
  return true;
}

void ConnInfo::completion_notify(const boost::system::error_code& error, const std::string& text) {
  completion_notify(error, text, call_id_);
}

void ConnInfo::completion_notify(const boost::system::error_code& error, const std::string& text,
                                 RestClient::CallId id) {
  const bool warning = error && ssl_warning(error);
  const char* status = !error ? "" : (warning ? "SSL WARNING " : "ERROR ");
  const qlog::severity_level level = !error ? qlog::info : (warning ? qlog::warning : qlog::error);
  QLOG(rest_logger(), level) << (caller_tag_ != nullptr ? (boost::format("%p ") % caller_tag_).str()
                                                        : std::string())
                             << name() << " request with call id " << id << " has completed ("
                             << status << logged(error.message())
                             << ") : " << (!error || warning ? text : std::string());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - created_at_);
  QLOG_DEBUG(rest_logger()) << "OpTiming: login(" << id << "): " << elapsed.count();
}

bool ConnInfo::get_error_from_ptree(const boost::property_tree::ptree& tree, int& code,
                                    std::string& name) {
  code = -1;
  name.clear();
  if (auto value = tree.get_child_optional(ERROR_CODE_TAG)) {
    int parsed = -1;
    if (to_int(value->data(), parsed)) code = parsed;
  }
  if (auto value = tree.get_child_optional(ERROR_NAME_TAG)) name = value->data();
  return code > 0 && !name.empty();
}

bool ConnInfo::get_error_from_response(int& code, std::string& name) {
  const std::string body = response_.str();
  if (body.empty() || body.find(ERROR_CODE_TAG) == std::string::npos) return false;
  response_.clear();
  response_.seekg(0);
  return get_error_from_ptree(read_json_stream(response_), code, name);
}

void ConnInfo::parse_error_response(boost::system::error_code& error) {
  int code = -1;
  std::string name;
  if (!get_error_from_response(code, name)) return;
  error = boost::system::error_code(code, server_error_category::instance(code, name));
  response_.clear();
  response_.seekg(0);
  const boost::property_tree::ptree tree = read_json_stream(response_);
  if (auto value = tree.get_child_optional(RETRY_AFTER_TAG)) {
    int retry_after = -1;
    if (!to_int(value->data(), retry_after)) {
      error = boost::system::error_code(rest_client_error_category::failed_to_parse_response,
                                        rest_client_error_category::instance());
      return;
    }
    retry_after_ = retry_after;
  }
  if (auto value = tree.get_child_optional(RETRY_META_TAG)) retry_meta_ = value->data();
}

bool ConnInfo::invalid_certificate() const {
  if (certificate_marked_) return true;
  auto socket = socket_.lock();
  return socket && socket->invalid_certificate;
}

void ConnInfo::invalid_certificate(bool value) {
  certificate_marked_ = value;
  if (auto socket = socket_.lock()) socket->invalid_certificate = value;
}

bool ConnInfo::ssl_warning(const boost::system::error_code& error) const {
  return RestClient::is_ssl_error(error) && invalid_certificate() && ignore_certificate_errors_;
}

void ConnInfo::mark_invalid_certificate(boost::system::error_code& error) const {
  if (invalid_certificate())
    error = boost::system::error_code(curl_error_category::ACCEPTED_INVALID_CERTIFICATE,
                                      curl_error_category::instance());
}

}  // namespace portal
