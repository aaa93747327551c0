#include "relay/http_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/util/log_text.hpp"
#include "platform/paths.hpp"
#include "relay/http_request.hpp"
#include "relay/relay_settings.hpp"
#include "relay/string_helpers.hpp"

void KYHttpClient::AddRequestHeader(const std::string& name, const std::string& value) {
  std::string n = TrimStrCopy(name);
  StrToLower(n);
  requestHeaders_[n] = TrimStrCopy(value);
}

bool KYHttpClient::Navigate(const std::string& scheme, const std::string& host, short port,
                            const std::string& path, const std::string& method,
                            const std::string& certHost, bool ignoreCertificateErrors,
                            const char* proxyUser, const char* proxyPassword) {
  return NavigateOnce(scheme, host, port, path, method, certHost, ignoreCertificateErrors, proxyUser,
                      proxyPassword, kMaxRedirects);
}

bool KYHttpClient::NavigateOnce(const std::string& scheme, const std::string& host, short port,
                                const std::string& path, const std::string& method,
                                const std::string& certHost, bool ignoreCertificateErrors,
                                const char* proxyUser, const char* proxyPassword,
                                int redirectsLeft) {
  {
    CKYHttpRequest request(&response_, proxyUser, proxyPassword);
    for (const auto& [name, value] : requestHeaders_) request.AddHeader(name, value);
    request.AddHeader("X-XHR-REQUESTED-WITH", relay::AntiForgeryValue());
    if (method == "POST" && !bodyParts_.empty()) {
      std::string body;
      for (const auto& part : bodyParts_) body += part;
      request.SetRequestBody(body);
    }
    response_.SetHTTPStatus(408);
    request.SetTimeout(timeout_);
    request.SetResolvePin(resolvePin_);
    request.DoNavigate(scheme, host, port, method, path, certHost, ignoreCertificateErrors);
  }
  bodyParts_.clear();
  requestHeaders_.clear();

  std::string cookie;
  if (response_.GetHeaderValue("set-cookie", cookie) && cookie.find("max-age=0") == std::string::npos)
    requestHeaders_["cookie"] = cookie;

  const int status = response_.GetHTTPStatus();
  if (status != 301 && status != 303 && status != 307) return true;
  // A server that keeps redirecting gets its last answer back instead of
  // another request.
  if (redirectsLeft <= 0) {
    QLOG_WARNING(CKYHttpRequest::logger()) << "Redirect limit reached: " << status;
    return true;
  }
  std::string location;
  response_.GetHeaderValue("location", location);
  const std::string next = RedirectPath(path, location);
  response_.Reset();
  return NavigateOnce(scheme, host, port, next, "GET", certHost, ignoreCertificateErrors, nullptr,
                      nullptr, redirectsLeft - 1);
}

std::string RedirectPath(const std::string& path, const std::string& location) {
  std::list<std::string> parts;
  SplitStr(parts, path, "/");
  if (!parts.empty()) parts.pop_back();
  std::string next = "/";
  for (const auto& part : parts) next += part + "/";
  next += location;
  StrEraseAll(next, " \r\n");
  return next;
}

std::string MaskSecrets(const std::string& text) {
  static const char* const kKeys[] = {"passphrase=", "password=", "access_token=", "ticket_uuid=",
                                      "cookie="};
  std::string out = text;
  for (const char* key : kKeys) {
    const size_t keyLength = std::strlen(key);
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
      const size_t start = pos + keyLength;
      size_t end = out.find_first_of("&;\r\n", start);
      if (end == std::string::npos) end = out.size();
      out.replace(start, end - start, "***");
      pos = start + 3;
    }
  }
  // "cookie: <value>" header texts.
  size_t pos = 0;
  while ((pos = out.find("cookie: ", pos)) != std::string::npos) {
    const size_t start = pos + 8;
    size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "***");
    pos = start + 3;
  }
  return out;
}

namespace {

enum class LogMode { kOff, kOn, kFailed };

constexpr const char* kFallbackLog = platform::kRelayFallbackLog;

struct DebugFile {
  std::mutex mutex;  // guards the decision, mode and name
  bool decided = false;
  LogMode mode = LogMode::kOff;
  std::string name;
};

DebugFile& TheDebugFile() {
  static DebugFile file;
  return file;
}

}  // namespace

void MessageLog(const void* /*context*/, const char* first, const char* second, int /*number*/) {
  DebugFile& file = TheDebugFile();
  std::string name;
  {
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!file.decided) {
      file.decided = true;
      const char* value = std::getenv("ZELVOSERVICECLIENTLOG");
      if (value != nullptr) {
        file.name = std::strlen(value) >= 256 ? platform::SystemPath(kFallbackLog) : std::string(value);
        file.mode = LogMode::kOn;
      }
    }
    if (file.mode != LogMode::kOn) return;
    name = file.name;
  }
  FILE* out = std::fopen(name.c_str(), "a");
  if (out == nullptr) {
    name = platform::SystemPath(kFallbackLog);
    out = std::fopen(name.c_str(), "a");
    std::lock_guard<std::mutex> lock(file.mutex);
    if (out == nullptr) {
      file.mode = LogMode::kFailed;
      return;
    }
    file.name = name;
  }
  // The path holds what servers answered (a redirect's location, values of
  // earlier replies): each record stays one host line and one path line.
  const std::string a = LogText(MaskSecrets(second != nullptr ? second : ""));
  const std::string b = LogText(MaskSecrets(first != nullptr ? first : ""));
  std::fprintf(out, "%s\n%s\n", a.c_str(), b.c_str());
  std::fclose(out);
}

void ResetMessageLogForTests() {
  DebugFile& file = TheDebugFile();
  std::lock_guard<std::mutex> lock(file.mutex);
  file.decided = false;
  file.mode = LogMode::kOff;
  file.name.clear();
}
