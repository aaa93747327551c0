// One HTTP or HTTPS exchange of the relay web-service client over libcurl
// (through curlpp). The outcome lands in the CKYHttpResponse given at
// construction. HTTPS peers are verified against the configured CA bundle
// when one is set (else the platform trust store), then by host name.
#pragma once

#include <openssl/types.h>

#include <map>
#include <string>

#include "base/qlog/qlog.hpp"
#include "relay/http_response.hpp"

class CKYHttpRequest {
 public:
  // The proxy credentials may be null (empty).
  CKYHttpRequest(CKYHttpResponse* response, const char* proxyUser, const char* proxyPassword);

  // The CA bundle (PEM) that verified HTTPS peers must chain to; empty: the
  // system store. Applies to every later request of the process.
  static void setCABundlePath(const std::string& path);
  static std::string getCABundlePath();

  // Inserts a header or replaces the value of one with exactly this name.
  void AddHeader(const std::string& name, const std::string& value);
  void SetRequestBody(const std::string& body) { body_ = body; }
  void ResetRequestBody() { body_.clear(); }
  // Empties the headers and sets accept, connection, user-agent and Cache-Control.
  void ResetHeaders();
  CKYHttpResponse* GetResponseObject() const { return response_; }
  CKYHttpResponse* SetResponseObject(CKYHttpResponse* response);
  void SetTimeout(int seconds) { timeout_ = seconds; }
  // "host:port:address": connects to address for host:port (empty: none).
  void SetResolvePin(const std::string& pin) { resolvePin_ = pin; }

  // Runs the exchange; schemes other than exactly "http"/"https" do nothing.
  void DoNavigate(const std::string& scheme, const std::string& host, short port,
                  const std::string& method, const std::string& path, const std::string& certHost,
                  bool ignoreCertificateErrors);

  static qlog::logger& logger();

 private:
  CKYHttpResponse* response_;
  std::map<std::string, std::string> headers_;
  std::string body_;
  std::string proxyUser_;
  std::string proxyPassword_;
  int timeout_ = 10;
  std::string resolvePin_;
};

// TLS verification of HTTPS peers (used by DoNavigate).
int ssl_ctx_callback(void* curl, void* sslContext, void* verifyData);
int ssl_verify_callback(int preverified, X509_STORE_CTX* store);
bool ssl_cert_verify_callback(X509_STORE_CTX* store, const char* expectedHost);

// Receiver of response header lines.
class HeaderParser {
 public:
  explicit HeaderParser(CKYHttpResponse* response) : response_(response) {}
  size_t WriteCallback(const char* data, size_t size, size_t count);

 private:
  CKYHttpResponse* response_;
};
