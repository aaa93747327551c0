#include "relay/http_request.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/util/log_text.hpp"
#include "base/util/ssl_verify.hpp"
#include "platform/trust/trust.hpp"
#include "relay/http_client.hpp"
#include "relay/proxy_support.hpp"

namespace {

constexpr const char* kUserAgent = "Zelvo-CS-Client/1.01";

// The CA bundle path and the evaluator built from it.
struct CaBundle {
  std::mutex mtx;
  std::string path;
  std::shared_ptr<platform::trust::TrustEvaluator> evaluator;  // made on first use
};

CaBundle& Bundle() {
  static CaBundle bundle;
  return bundle;
}

// The evaluator of the configured bundle, or null for the system store.
std::shared_ptr<platform::trust::TrustEvaluator> BundleEvaluator() {
  CaBundle& b = Bundle();
  std::lock_guard<std::mutex> lock(b.mtx);
  if (b.path.empty()) return nullptr;
  if (!b.evaluator) b.evaluator = std::make_shared<platform::trust::SystemTrustEvaluator>(b.path);
  return b.evaluator;
}

// What the verify callback needs, carried on the TLS context.
struct VerifyData {
  std::string host;
  std::shared_ptr<platform::trust::TrustEvaluator> evaluator;  // null: SSLVerify
};

int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool HostMatches(X509_STORE_CTX* store, const std::string& host) {
  boost::asio::ssl::verify_context context(store);
  boost::asio::ssl::rfc2818_verification check(host);
  return check(true, context);
}

std::once_flag curlInitOnce;

}  // namespace

qlog::logger& CKYHttpRequest::logger() {
  static qlog::logger instance("httprequest");
  return instance;
}

CKYHttpRequest::CKYHttpRequest(CKYHttpResponse* response, const char* proxyUser,
                               const char* proxyPassword)
    : response_(response),
      proxyUser_(proxyUser != nullptr ? proxyUser : ""),
      proxyPassword_(proxyPassword != nullptr ? proxyPassword : "") {}

void CKYHttpRequest::setCABundlePath(const std::string& path) {
  CaBundle& b = Bundle();
  std::lock_guard<std::mutex> lock(b.mtx);
  if (b.path != path) b.evaluator.reset();
  b.path = path;
}

std::string CKYHttpRequest::getCABundlePath() {
  CaBundle& b = Bundle();
  std::lock_guard<std::mutex> lock(b.mtx);
  return b.path;
}

void CKYHttpRequest::AddHeader(const std::string& name, const std::string& value) {
  headers_[name] = value;
}

void CKYHttpRequest::ResetHeaders() {
  headers_.clear();
  headers_["accept"] = "*/*";
  headers_["connection"] = "close";
  headers_["user-agent"] = "Zelvo-CS-Client/1.00";
  headers_["Cache-Control"] = "no-cache";
}

CKYHttpResponse* CKYHttpRequest::SetResponseObject(CKYHttpResponse* response) {
  CKYHttpResponse* previous = response_;
  response_ = response;
  return previous;
}

int ssl_ctx_callback(void* /*curl*/, void* sslContext, void* verifyData) {
  SSL_CTX* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_ex_data(context, ContextIndex(), verifyData);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, ssl_verify_callback);
  return CURLE_OK;
}

int ssl_verify_callback(int /*preverified*/, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  SSL_CTX* context = SSL_get_SSL_CTX(ssl);
  if (context == nullptr) return 0;
  const auto* data = static_cast<const VerifyData*>(SSL_CTX_get_ex_data(context, ContextIndex()));
  if (data == nullptr) return 0;
  const bool trusted = data->evaluator ? SSLVerify(store, *data->evaluator) : SSLVerify(store);
  if (!trusted) return 0;
  return HostMatches(store, data->host) ? 1 : 0;
}

bool ssl_cert_verify_callback(X509_STORE_CTX* store, const char* expectedHost) {
  if (expectedHost == nullptr) return false;
  if (X509_verify_cert(store) != 1) return false;
  return HostMatches(store, expectedHost);
}

size_t HeaderParser::WriteCallback(const char* data, size_t size, size_t count) {
  const size_t length = size * count;
  std::string line(data, length);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return length;
  const size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  if (colon >= line.size()) return length;  // the colon stood after a line break
  std::string name = line.substr(0, colon);
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  response_->AddHeader(name, line.substr(start));
  return length;
}

void CKYHttpRequest::DoNavigate(const std::string& scheme, const std::string& host, short port,
                                const std::string& method, const std::string& path,
                                const std::string& certHost, bool ignoreCertificateErrors) {
  if (scheme != "https" && scheme != "http") return;
  MessageLog(nullptr, path.c_str(), host.c_str(), 0);

  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_SSL); });
  // The lookup reads its sources once per process and applies the exclusion
  // list of the first result to this request's host.
  std::string proxy;
  int proxyport = 0;
  kyProxySupport::proxyforurl(2, host, proxy, proxyport);

  const bool https = scheme == "https";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    curlpp::Easy easy;
    std::ostringstream body;
    HeaderParser parser(response_);
    VerifyData verify;
    long status = 0;
    auto readStatus = [&] {
      long code = 0;
      curl_easy_getinfo(easy.getHandle(), CURLINFO_RESPONSE_CODE, &code);
      if (code == 0) curl_easy_getinfo(easy.getHandle(), CURLINFO_HTTP_CONNECTCODE, &code);
      return code;
    };
    try {
      easy.setOpt(curlpp::options::NoSignal(true));
      easy.setOpt(curlpp::options::DnsCacheTimeout(0));
      if (!resolvePin_.empty())
        easy.setOpt(curlpp::OptionTrait<std::list<std::string>, CURLOPT_RESOLVE>({resolvePin_}));
      easy.setOpt(curlpp::options::ConnectTimeout(timeout_));
      easy.setOpt(curlpp::options::Timeout(timeout_));
      easy.setOpt(curlpp::options::UserAgent(kUserAgent));
      if (proxyport != 0) {
        easy.setOpt(curlpp::options::Proxy(proxy));
        easy.setOpt(curlpp::options::ProxyPort(proxyport));
        easy.setOpt(curlpp::options::ProxyUserPwd(proxyUser_ + ":" + proxyPassword_));
        // NTLM first; then every method but Basic (credentials never go out in the clear).
        easy.setOpt(curlpp::options::ProxyAuth(attempt == 1 ? CURLAUTH_NTLM : CURLAUTH_ANYSAFE));
      } else {
        // Only the lookup decides: libcurl must not take a proxy from its own
        // environment variables.
        easy.setOpt(curlpp::options::Proxy(""));
      }
      // The port is a 16-bit field: ports above 32767 arrive negative.
      const unsigned portNumber = static_cast<uint16_t>(port);
      easy.setOpt(curlpp::options::Url(scheme + "://" + host + ":" + std::to_string(portNumber) + path));
      easy.setOpt(curlpp::options::MaxRedirs(1));
      if (https) {
        // libcurl's own checks stay off; the verify callback decides.
        easy.setOpt(curlpp::options::SslVerifyPeer(false));
        easy.setOpt(curlpp::options::SslVerifyHost(0));
        if (!ignoreCertificateErrors) {
          verify.host = certHost.empty() ? host : certHost;
          verify.evaluator = BundleEvaluator();
          curl_easy_setopt(easy.getHandle(), CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
          curl_easy_setopt(easy.getHandle(), CURLOPT_SSL_CTX_DATA, &verify);
        }
      }
      if (method == "POST") {
        easy.setOpt(curlpp::options::Post(true));
        easy.setOpt(curlpp::options::PostFields(body_));
        easy.setOpt(curlpp::options::PostFieldSize(static_cast<long>(body_.size())));
      } else if (method == "GET") {
        easy.setOpt(curlpp::options::HttpGet(true));
      }
      std::list<std::string> lines;
      for (const auto& [name, value] : headers_) lines.push_back(name + ": " + value);
      easy.setOpt(curlpp::options::HttpHeader(lines));
      easy.setOpt(curlpp::options::HeaderFunction(
          [&parser](char* data, size_t size, size_t count) { return parser.WriteCallback(data, size, count); }));
      easy.setOpt(curlpp::options::WriteStream(&body));
      easy.perform();
      status = readStatus();
      QLOG_DEBUG(logger()) << "ResponseCode: " << status;
      response_->SetHTTPStatus(static_cast<int>(status));
      // Bodies carry tokens, tickets and cookies: only their length is logged.
      QLOG_DEBUG(logger()) << "Contents: " << body.str().size() << " bytes";
      if (status == 407) continue;
      response_->AddContents(body.str());
      return;
    } catch (const curlpp::RuntimeError& e) {
      QLOG_WARNING(logger()) << "RuntimeError: " << logged(e.what());
      response_->SetErrorMsg(e.what());
    } catch (const curlpp::LogicError& e) {
      QLOG_WARNING(logger()) << "LogicError: " << logged(e.what());
      response_->SetErrorMsg(e.what());
    }
    status = readStatus();
    QLOG_WARNING(logger()) << "ResponseCode: " << status;
    response_->SetHTTPStatus(static_cast<int>(status));
    if (status != 407) return;
  }
}
