// The HTTP client of one relay web-service call: request headers and body
// parts, one CKYHttpRequest per navigation, the cookie carried from one
// response to the next request, the anti-forgery header, and redirects
// (301, 303, 307) followed with a GET, at most kMaxRedirects in a row.
#pragma once

#include <list>
#include <map>
#include <string>

#include "relay/http_response.hpp"

class KYHttpClient {
 public:
  static constexpr int kMaxRedirects = 5;

  KYHttpClient() = default;

  // Trims name and value, lower-cases the name, inserts or replaces.
  void AddRequestHeader(const std::string& name, const std::string& value);
  // Runs the exchange; the outcome is in GetResponse() and the header map
  // (which then holds only the "cookie" the response set). Returns true.
  bool Navigate(const std::string& scheme, const std::string& host, short port,
                const std::string& path, const std::string& method, const std::string& certHost,
                bool ignoreCertificateErrors, const char* proxyUser, const char* proxyPassword);

  std::list<std::string>& BodyParts() { return bodyParts_; }
  std::map<std::string, std::string>& RequestHeaders() { return requestHeaders_; }
  CKYHttpResponse& GetResponse() { return response_; }
  void SetTimeout(int seconds) { timeout_ = seconds; }
  int GetTimeout() const { return timeout_; }
  void SetResolvePin(const std::string& pin) { resolvePin_ = pin; }

 private:
  bool NavigateOnce(const std::string& scheme, const std::string& host, short port,
                    const std::string& path, const std::string& method, const std::string& certHost,
                    bool ignoreCertificateErrors, const char* proxyUser, const char* proxyPassword,
                    int redirectsLeft);

  std::list<std::string> bodyParts_;
  std::map<std::string, std::string> requestHeaders_;
  CKYHttpResponse response_;
  int timeout_ = 10;
  std::string resolvePin_;
};

// Appends second and then first, each on a line of its own, to the debug file
// named by ZELVOSERVICECLIENTLOG (decided once per process; off when unset).
// Secret values in the texts are masked (MaskSecrets).
void MessageLog(const void* context, const char* first, const char* second, int number);

// The path a redirect leads to: the location taken relative to the directory
// of path, without spaces and line breaks.
std::string RedirectPath(const std::string& path, const std::string& location);

// Forgets the debug-file decision, so that a test can make it again.
void ResetMessageLogForTests();

// The text with the values of passphrase, password, access_token, ticket ids
// and cookies replaced by "***" (query and form pairs, "cookie" headers).
std::string MaskSecrets(const std::string& text);
