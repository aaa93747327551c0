#include "relay/service_client.hpp"

#include <boost/regex.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "relay/http_client.hpp"
#include "relay/http_request.hpp"
#include "relay/relay_settings.hpp"
#include "relay/string_helpers.hpp"

namespace {

constexpr const char* kUserAgent = "Zelvo-CS-Client/1.01";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const wchar_t* kDefaultHostName = L"ufo";
constexpr const wchar_t* kDefaultDomain = L"site";

qlog::logger& logger() {
  static qlog::logger instance("serviceclient");
  return instance;
}

const boost::regex& UrlMatcher() {
  static const boost::regex matcher("^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\\?([^#]*))?(#(.*))?",
                                    boost::regex::extended);
  return matcher;
}

std::string Utf8(const wchar_t* text) {
  std::string out;
  if (text != nullptr) ConvStr(std::wstring(text), out, "UTF-8");
  return out;
}

std::string Base64(const wchar_t* text) {
  std::string out;
  EncodeStringBase64(std::wstring(text != nullptr ? text : L""), out);
  return out;
}

std::string Decimal(int value) { return std::to_string(value); }

// Outputs of one reply, written only when every text fits its buffer.
class PendingOutputs {
 public:
  void Text(WBuf buffer, const std::wstring& value) {
    if (buffer.data == nullptr) return;
    if (value.size() + 1 > buffer.size) tooLong_ = true;
    writes_.push_back([buffer, value] {
      std::memcpy(buffer.data, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    });
  }
  // Converts like ConvStr onto the value the output would have by then.
  void Number(int* out, const std::wstring& value) {
    if (out == nullptr) return;
    int current = numbers_.count(out) ? numbers_[out] : *out;
    ConvStr(value, current);
    numbers_[out] = current;
    writes_.push_back([out, current] { *out = current; });
  }
  void Set(int* out, int value) {
    if (out == nullptr) return;
    numbers_[out] = value;
    writes_.push_back([out, value] { *out = value; });
  }
  void Flag(bool* out, bool value) {
    if (out == nullptr) return;
    writes_.push_back([out, value] { *out = value; });
  }
  // False (nothing written) when a text did not fit.
  bool Commit() {
    if (tooLong_) {
      QLOG_WARNING(logger()) << "Reply value longer than the caller's buffer refused";
      return false;
    }
    for (auto& write : writes_) write();
    return true;
  }

 private:
  bool tooLong_ = false;
  std::map<int*, int> numbers_;
  std::vector<std::function<void()>> writes_;
};

// The six outputs that the three ticket operations share.
struct TicketOutputs {
  WBuf ticketId, connectionIp;
  int* httpPort;
  int* tcpPort;
  WBuf protocol, configurationData;

  // True when the key was one of the six.
  bool Apply(PendingOutputs& out, const std::wstring& key, const std::wstring& value,
             bool copyEmptyTexts) const {
    const std::pair<const wchar_t*, WBuf> texts[] = {{L"ticket_uuid", ticketId},
                                                     {L"connection_ip", connectionIp},
                                                     {L"protocol", protocol},
                                                     {L"configuration_data", configurationData}};
    for (const auto& [name, buffer] : texts) {
      if (key != name) continue;
      if (!value.empty() || copyEmptyTexts) out.Text(buffer, value);
      return true;
    }
    if (key == L"connection_HTTPport" || key == L"connection_TCPport") {
      if (!value.empty()) out.Number(key == L"connection_HTTPport" ? httpPort : tcpPort, value);
      return true;
    }
    return false;
  }
};

// The operation's path text and its pairs in key order, escaped as one wide
// text and sent as UTF-8. The base path in front of it was escaped when the
// URL was set, so it is not escaped again.
std::string TableQueryPath(const std::wstring& operation, const std::map<std::wstring, std::wstring>& table) {
  std::wstring query;
  for (const auto& [key, value] : table) {
    if (!query.empty()) query += L"&";
    query += key + L"=" + value;
  }
  std::wstring escaped;
  encodeURI(operation + query, escaped);
  std::string path;
  ConvStr(escaped, path, "UTF-8");
  return path;
}

std::wstring WideBase64(const wchar_t* text) {
  const std::string b = Base64(text);
  return std::wstring(b.begin(), b.end());
}

}  // namespace

struct KyServiceClient::Exchange {
  std::string body;
  std::string cookie;  // the "cookie" the reply set, if any
  CKYHttpResponse response;
};

KyServiceClient::KyServiceClient(bool ignoreCertificateErrors)
    : ignoreCertificateErrors_(ignoreCertificateErrors) {}

KyServiceClient::~KyServiceClient() {
  Release_Service_Client();
}

void KyServiceClient::setCABundlePath(const std::string& path) {
  CKYHttpRequest::setCABundlePath(path);
}

int KyServiceClient::Request(const char* method, const std::string& pathAndQuery, bool withCookie,
                             const std::string* form, Exchange* exchange,
                             const std::string* proxyUser, const std::string* proxyPassword) {
  KYHttpClient client;
  client.SetTimeout(timeout_);
  if (!resolvedAddress_.empty())
    client.SetResolvePin(host_ + ":" + std::to_string(static_cast<uint16_t>(port_)) + ":" + resolvedAddress_);
  if (withCookie && !cookie_.empty()) client.AddRequestHeader("cookie", cookie_);
  if (form != nullptr) {
    client.AddRequestHeader("content-type", kFormType);
    client.AddRequestHeader("user-agent", kUserAgent);
    client.BodyParts().push_back(*form);
  }
  client.Navigate(scheme_, host_, port_, basePath_ + pathAndQuery, method, certHost_,
                  ignoreCertificateErrors_, proxyUser != nullptr ? proxyUser->c_str() : nullptr,
                  proxyPassword != nullptr ? proxyPassword->c_str() : nullptr);
  const int status = client.GetResponse().GetHTTPStatus();
  if (exchange != nullptr) {
    client.GetResponse().GetContents(exchange->body);
    const auto it = client.RequestHeaders().find("cookie");
    if (it != client.RequestHeaders().end()) exchange->cookie = it->second;
    exchange->response = client.GetResponse();
  }
  return status;
}

bool KyServiceClient::parseURI(const std::string& url, std::string& scheme, std::string& host,
                               short& port, std::string& path) {
  boost::smatch match;
  if (!boost::regex_match(url, match, UrlMatcher())) return false;
  scheme = match[2].matched ? match[2].str() : std::string();
  path = match[5].matched ? match[5].str() : std::string();
  std::string authority = match[4].matched ? match[4].str() : std::string();
  const size_t at = authority.find('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  unsigned long number = 0;
  if (colon != std::string::npos) {
    for (size_t i = colon + 1; i < authority.size() && authority[i] >= '0' && authority[i] <= '9'; ++i)
      number = (number * 10 + static_cast<unsigned long>(authority[i] - '0')) & 0xFFFFFFFFul;
  }
  port = static_cast<short>(static_cast<uint16_t>(number & 0xFFFF));
  if (port == 0) {
    std::string lower = scheme;
    StrToLower(lower);
    if (lower == "https") port = 443;
    if (lower == "http") port = 80;
  }
  return true;
}

int KyServiceClient::Create_MD5(const wchar_t* text, wchar_t* out) {
  if (text == nullptr || out == nullptr) return 404;
  std::string digest;
  CreateChecksumMD5(std::wstring(text), digest);
  for (size_t i = 0; i < 32; ++i) out[i] = i < digest.size() ? static_cast<wchar_t>(digest[i]) : L'0';
  out[32] = 0;
  return 200;
}

bool KyServiceClient::MD5_Is_NULL(const wchar_t* text) {
  return text != nullptr && std::wstring(text) == L"d41d8cd98f00b204e9800998ecf8427e";
}

int KyServiceClient::Get_AccessToken(std::string& token) {
  Exchange exchange;
  const int status = Request("POST", "S_AccessToken.srf", false, nullptr, &exchange);
  if (status == 200) {
    std::string body = exchange.body;
    StrEraseAll(body, "\r\n");
    encodeURI(body, token);
  }
  return status;
}

int KyServiceClient::TakeLoginCookie(int status, const Exchange& exchange) {
  if (status != 200) return status;
  if (exchange.cookie.empty()) {
    cookie_.clear();
    return 401;
  }
  cookie_ = exchange.cookie;
  return 200;
}

int KyServiceClient::Init_Service_Client(const wchar_t* hostName, const wchar_t* serviceUrl,
                                         const wchar_t* certUrl, long version,
                                         bool ignoreCertificateErrors, const wchar_t* userName,
                                         const wchar_t* password, const wchar_t* domain,
                                         int loginType, const wchar_t* proxyUser,
                                         const wchar_t* proxyPassword) {
  if (csrfToken_ && loginType != 2 && loginType != 3) return kLocalFailure;
  cookie_.clear();
  serviceId_ = Base64(hostName != nullptr ? hostName : kDefaultHostName);
  const std::string proxyUser8 = Utf8(proxyUser);
  const std::string proxyPassword8 = Utf8(proxyPassword);
  if (serviceUrl == nullptr || certUrl == nullptr) return kLocalFailure;
  std::string url, certificateUrl;
  encodeURI(Utf8(serviceUrl), url);
  encodeURI(Utf8(certUrl), certificateUrl);
  const std::string domainBase64 = Base64(domain != nullptr ? domain : kDefaultDomain);

  std::string path;
  if (!parseURI(url, scheme_, host_, port_, path)) return kLocalFailure;
  std::string ignoredScheme, ignoredPath;
  short ignoredPort = 0;
  if (!parseURI(certificateUrl, ignoredScheme, certHost_, ignoredPort, ignoredPath)) return kLocalFailure;
  if (path.empty() || path.back() != '/') path += "/";
  basePath_ = path;
  ignoreCertificateErrors_ = ignoreCertificateErrors;

  std::string token;
  if (Get_AccessToken(token) == 404) csrfToken_ = false;

  if (userName == nullptr || password == nullptr)
    return Request("GET", "S_Authenticate.srf", false, nullptr, nullptr);

  // The access-token login carries the password itself (Base64 only): never
  // over plain HTTP or to a peer whose certificate is not checked, unless
  // the installation allows it.
  if (csrfToken_ && (scheme_ == "http" || ignoreCertificateErrors_) && !relay::AllowPlainTokenLogin()) {
    QLOG_WARNING(logger()) << "Login refused: the access-token login would send the password "
                              "unprotected (http or certificate errors ignored); ["
                           << relay::kSettingsSection << "] AllowPlainTokenLogin is off";
    return kLocalFailure;
  }

  std::wstring passwordText;
  if (csrfToken_) {
    passwordText = password;
    if (passwordText.empty()) return kLocalFailure;
  } else {
    wchar_t digest[33];
    Create_MD5(password, digest);
    passwordText = digest;
  }

  std::string secret;
  if (!csrfToken_) {
    if (loginType == 1)
      CreateChecksumMD5(passwordText, secret);
    else
      ConvStr(passwordText, secret, "UTF-8");
    loginType = 4;
  }

  const std::string userBase64 = Base64(userName);
  std::string form = "login_type=" + Decimal(loginType);
  form += "&user_name=" + (csrfToken_ ? userBase64 : std::string("*"));
  form += "&password=" + (csrfToken_ ? Base64(passwordText.c_str()) : std::string("*"));
  form += "&domain=" + domainBase64;
  form += "&zelvoid=" + serviceId_;
  if (csrfToken_) form += "&access_token=" + token;

  Exchange exchange;
  const int status = Request("POST", "s_Login.srf", false, &form, &exchange,
                             proxyUser != nullptr ? &proxyUser8 : nullptr,
                             proxyPassword != nullptr ? &proxyPassword8 : nullptr);
  if (status != 200) return status;
  if (csrfToken_ || loginType != 4) return TakeLoginCookie(status, exchange);

  std::string challenge;
  exchange.response.GetHeaderValue("challenge", challenge);
  int chapId = 1;
  std::string chapIdText;
  if (exchange.response.GetHeaderValue("chapid", chapIdText)) ConvStr(chapIdText, chapId);
  return ChapLogin(userBase64, secret, challenge, chapId, domainBase64,
                   Decimal(static_cast<int32_t>(version)));
}

int KyServiceClient::ChapLogin(const std::string& userBase64, const std::string& secret,
                               const std::string& challenge, int chapId,
                               const std::string& domainBase64, const std::string& version) {
  std::string digest;
  CreateChecksumMD5(relay::ChallengeSalt() + challenge + secret, digest);
  std::string form = "login_type=5&user_name=" + userBase64 + "&password=" + digest +
                     "&chap_id=" + Decimal(chapId) + "&zelvoid=" + serviceId_ +
                     "&domain=" + domainBase64 + "&version=" + version;
  Exchange exchange;
  const int status = Request("POST", "s_Login.srf", false, &form, &exchange);
  return TakeLoginCookie(status, exchange);
}

int KyServiceClient::Release_Service_Client() {
  ClearHostList();
  if (serviceId_.size() == 1) return 200;
  return Request("GET", "s_Logout.srf?zelvoid=" + serviceId_, true, nullptr, nullptr);
}

int KyServiceClient::Provide_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort,
                                    WBuf protocol, WBuf configurationData, int* wait, int* errorCode,
                                    int lifeTime, int reissueTime, const wchar_t* consumerMessageAddress,
                                    const wchar_t* consumerMessageGreetName,
                                    const wchar_t* consumerMessageSubject, int configurationId,
                                    const wchar_t* hostName, const wchar_t* hostQualifier,
                                    int connectionHostId, bool storeInVault, bool qssSession,
                                    int extraInfo) {
  std::map<std::wstring, std::wstring> table;
  auto wdec = [](int v) { return std::to_wstring(v); };
  if (configurationId > 0) table[L"configuration_id"] = wdec(configurationId);
  if (connectionHostId > 0) table[L"connection_host_id"] = wdec(connectionHostId);
  if (consumerMessageAddress != nullptr) table[L"consumer_message_address"] = consumerMessageAddress;
  if (consumerMessageGreetName != nullptr) table[L"consumer_message_greet_name"] = consumerMessageGreetName;
  if (consumerMessageSubject != nullptr) table[L"consumer_message_subject"] = consumerMessageSubject;
  if (extraInfo != 0) table[L"extra_info"] = wdec(extraInfo);
  if (hostName != nullptr) table[L"host_name"] = WideBase64(hostName);
  if (hostQualifier != nullptr) table[L"host_qualifier"] = hostQualifier;
  if (qssSession) table[L"is_qss_session"] = L"1";
  if (lifeTime >= 0) table[L"life_time"] = wdec(lifeTime);
  if (reissueTime >= 0) table[L"reissue_time"] = wdec(reissueTime);
  if (storeInVault) table[L"store_in_vault"] = L"1";
  const std::string query = TableQueryPath(L"S_Provide_Ticket.srf?", table);
  Exchange exchange;
  const int status = Request("GET", query, true, nullptr, &exchange);
  if (status != 200) return status;
  const TicketOutputs shared{ticketId, connectionIp, httpPort, tcpPort, protocol, configurationData};
  PendingOutputs out;
  for (const auto& [key, value] : relay::ParseReply(exchange.body)) {
    if (shared.Apply(out, key, value, false)) continue;
    if (key == L"wait") {
      if (value.empty())
        out.Set(wait, -1);
      else
        out.Number(wait, value);
    } else if (key == L"errorcode" && !value.empty()) {
      out.Number(errorCode, value);
    }
  }
  return out.Commit() ? status : kValueTooLong;
}

int KyServiceClient::Collect_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort,
                                    WBuf protocol, WBuf configurationData, int* errorCode,
                                    const wchar_t* ticketToCollect) {
  std::string query = "s_Collect_Ticket.srf?";
  if (ticketToCollect != nullptr) query += "ticket_uuid=" + Utf8(ticketToCollect);
  Exchange exchange;
  const int status = Request("GET", query, true, nullptr, &exchange);
  if (status != 200) return status;
  const TicketOutputs shared{ticketId, connectionIp, httpPort, tcpPort, protocol, configurationData};
  PendingOutputs out;
  for (const auto& [key, value] : relay::ParseReply(exchange.body)) {
    if (shared.Apply(out, key, value, false)) continue;
    if (key == L"errorcode" && !value.empty()) out.Number(errorCode, value);
  }
  return out.Commit() ? status : kValueTooLong;
}

int KyServiceClient::Poll_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort,
                                 WBuf protocol, WBuf configurationData, int* pollFrequency,
                                 int* errorCode, bool* qssSession, int* extraInfo,
                                 const wchar_t* hostName, const wchar_t* hostQualifier) {
  if (hostName == nullptr) return kLocalFailure;
  std::string query = "s_Poll_Ticket.srf?host_name=" + Base64(hostName);
  if (hostQualifier != nullptr) query += "&host_qualifier=" + Utf8(hostQualifier);
  Exchange exchange;
  const int status = Request("GET", query, true, nullptr, &exchange);
  if (status != 200) return status;
  const TicketOutputs shared{ticketId, connectionIp, httpPort, tcpPort, protocol, configurationData};
  PendingOutputs out;
  for (WBuf buffer : {ticketId, connectionIp, protocol, configurationData}) out.Text(buffer, L"");
  for (const auto& [key, value] : relay::ParseReply(exchange.body)) {
    if (shared.Apply(out, key, value, true) || value.empty()) continue;
    if (key == L"poll_frequency") {
      out.Number(pollFrequency, value);
    } else if (key == L"errorcode") {
      out.Number(errorCode, value);
    } else if (key == L"is_qss_session" && qssSession != nullptr) {
      int number = 0;
      ConvStr(value, number);
      out.Flag(qssSession, number != 0);
    } else if (key == L"extra_info") {
      out.Number(extraInfo, value);
    }
  }
  return out.Commit() ? status : kValueTooLong;
}

int KyServiceClient::Verify_Ticket_Connection(int* status, int* errorCode, const wchar_t* ticketId,
                                              const wchar_t* passphrase, int currentLoad) {
  std::string challenge;
  CreateChecksumMD5(relay::TicketChallengeGuid() + Utf8(passphrase), challenge);
  std::string query = "s_Verify_Ticket_Connection.srf?";
  if (ticketId != nullptr) query += "ticket_uuid=" + Utf8(ticketId);
  if (passphrase != nullptr) query += std::string(ticketId != nullptr ? "&" : "") + "passphrase=" + Utf8(passphrase);
  if (ticketId != nullptr || passphrase != nullptr) query += "&";
  query += "challenge=" + challenge + "&current_load=" + Decimal(currentLoad);
  Exchange exchange;
  const int result = Request("GET", query, true, nullptr, &exchange);
  if (result != 200) return result;
  PendingOutputs out;
  for (const auto& [key, value] : relay::ParseReply(exchange.body)) {
    if (value.empty()) continue;
    if (key == L"status") out.Number(status, value);
    if (key == L"errorcode") out.Number(errorCode, value);
  }
  out.Commit();
  return result;
}

int KyServiceClient::Report_Current_Load(int currentLoad, const wchar_t* hostName) {
  std::string query = "s_Report_Current_Load.srf?current_load=" + Decimal(currentLoad);
  if (hostName != nullptr) query += "&hostname=" + Base64(hostName);
  return Request("GET", query, true, nullptr, nullptr);
}

int KyServiceClient::Get_Connection_Hosts_List(int* count, int* errorCode) {
  ClearHostList();
  Exchange exchange;
  const int status = Request("GET", "S_List_Connection_Hosts.srf", true, nullptr, &exchange);
  int error = 0;
  if (relay::ParseHostList(exchange.body, false, hosts_, error) && errorCode != nullptr) *errorCode = error;
  if (count != nullptr) *count = static_cast<int>(hosts_.size());
  return status;
}

int KyServiceClient::Get_Connection_Hosts_ListEx(const wchar_t* hostQualifier, const wchar_t* filter,
                                                 bool unique, int* count, int* /*unused1*/,
                                                 int* errorCode, int /*unused2*/) {
  ClearHostList();
  if (hostQualifier == nullptr || filter == nullptr) return kLocalFailure;
  std::string query = "S_List_Connection_Hosts.srf?&host_qualifier=" + Utf8(hostQualifier);
  if (*filter != 0) query += std::string(unique ? "&uniquefilter=" : "&filter=") + Base64(filter);
  Exchange exchange;
  const int status = Request("GET", query, true, nullptr, &exchange);
  if (status != 200) return status;
  int error = 0;
  if (relay::ParseHostList(exchange.body, true, hosts_, error) && errorCode != nullptr) *errorCode = error;
  if (count != nullptr) *count = static_cast<int>(hosts_.size());
  return status;
}

int KyServiceClient::Get_Connection_Host_InfoEx(int index, int* connectionHostId, WBuf displayName,
                                                WBuf hostName, WBuf hostQualifier, WBuf hostDomain,
                                                int* age, int* pollFrequency, int* notFound) {
  const auto it = index >= 0 ? hosts_.find(index) : hosts_.end();
  if (it == hosts_.end()) {
    if (notFound != nullptr) *notFound = 1;
    return 404;
  }
  const s_hostInfo& info = *it->second;
  PendingOutputs out;
  out.Text(displayName, info.displayName);
  out.Text(hostName, info.hostName);
  out.Text(hostQualifier, info.hostQualifier);
  out.Text(hostDomain, info.hostDomain);
  out.Set(connectionHostId, info.connectionHostId);
  out.Set(pollFrequency, info.pollFrequency);
  out.Set(age, info.age);
  out.Set(notFound, 0);
  return out.Commit() ? 200 : kValueTooLong;
}

int KyServiceClient::Get_Connection_Host_Info(int index, int* connectionHostId, WBuf displayName,
                                              WBuf hostName, WBuf hostQualifier, WBuf hostDomain,
                                              int* pollFrequency, int* notFound) {
  return Get_Connection_Host_InfoEx(index, connectionHostId, displayName, hostName, hostQualifier,
                                    hostDomain, nullptr, pollFrequency, notFound);
}

int KyServiceClient::Add_Connection_Host(const wchar_t* displayName, const wchar_t* hostName,
                                         const wchar_t* hostQualifier, int pollFrequency,
                                         int* connectionHostId, int* errorCode, int* /*unused*/) {
  if (displayName == nullptr || hostName == nullptr) return 400;
  std::map<std::wstring, std::wstring> table{{L"action", L"create"},
                                             {L"display_name", WideBase64(displayName)},
                                             {L"host_name", WideBase64(hostName)},
                                             {L"poll_frequency", std::to_wstring(pollFrequency)}};
  if (hostQualifier != nullptr) table[L"host_qualifier"] = hostQualifier;
  Exchange exchange;
  const int status = Request("GET", TableQueryPath(L"S_Access_Connection_Host.srf?", table), true, nullptr, &exchange);
  if (status != 200) return status;
  PendingOutputs out;
  for (const auto& [key, value] : relay::ParseReply(exchange.body)) {
    if (value.empty()) continue;
    if (key == L"errorcode") out.Number(errorCode, value);
    if (key == L"connection_host_id") out.Number(connectionHostId, value);
  }
  out.Commit();
  return status;
}

int KyServiceClient::Update_Connection_Host_Info(int connectionHostId, const wchar_t* displayName,
                                                 const wchar_t* hostName, const wchar_t* hostQualifier,
                                                 int pollFrequency, int* /*unused*/) {
  if (displayName == nullptr || hostName == nullptr) return 400;
  std::map<std::wstring, std::wstring> table{{L"action", L"update"},
                                             {L"connection_host_id", std::to_wstring(connectionHostId)},
                                             {L"display_name", WideBase64(displayName)},
                                             {L"host_name", WideBase64(hostName)},
                                             {L"poll_frequency", std::to_wstring(pollFrequency)}};
  if (hostQualifier != nullptr) table[L"host_qualifier"] = hostQualifier;
  return Request("GET", TableQueryPath(L"S_Access_Connection_Host.srf?", table), true, nullptr, nullptr);
}

int KyServiceClient::Remove_Connection_Host(int connectionHostId, int* errorCode) {
  Exchange exchange;
  const int status = Request("GET",
                             "S_Access_Connection_Host.srf?action=update&status=0&connection_host_id=" +
                                 Decimal(connectionHostId),
                             true, nullptr, &exchange);
  if (status != 200) return status;
  PendingOutputs out;
  for (const auto& [key, value] : relay::ParseReply(exchange.body))
    if (key == L"errorcode" && !value.empty()) out.Number(errorCode, value);
  out.Commit();
  return status;
}

int KyServiceClient::Get_Configuration_Data_Contents(const wchar_t* /*selector*/, int* size,
                                                     wchar_t* buffer, int* /*unused*/) {
  Exchange exchange;
  const int status = Request("GET", "S_Get_ConfigurationData.srf?action=get", true, nullptr, &exchange);
  if (status != 200) return status;
  std::string body = exchange.body;
  StrEraseAll(body, "\r\n");
  std::string bytes;
  DecodeStringBase64(body, bytes);
  std::wstring text;
  ConvStr(bytes, text, "UTF-8");
  const int length = static_cast<int>(text.size());
  if (buffer != nullptr && size != nullptr && *size >= length)
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  if (size != nullptr) *size = length;
  return status;
}

int KyServiceClient::Upload_Configuration_File(const wchar_t* path, int /*unused*/) {
  if (path == nullptr) return 404;
  std::ifstream file(Utf8(path), std::ios::binary);
  if (!file) return 404;
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  std::string form;
  if (!text.empty()) {
    TrimStr(text);
    std::string encoded, escaped;
    EncodeStringBase64(text, encoded);
    encodeURI(encoded, escaped);
    form = "action=update&configuration_data=" + escaped;
    if (csrfToken_) {
      std::string token;
      if (Get_AccessToken(token) == 200) form += "&access_token=" + token;
    }
  }
  return Request("POST", "S_Access_Configuration.srf", true, form.empty() ? nullptr : &form, nullptr);
}

int KyServiceClient::Add_Log_Entry(int eventType, const wchar_t* eventData) {
  if (eventData == nullptr) return 404;
  return Request("GET",
                 "S_Add_Log_Entry.srf?event_data=" + Base64(eventData) + "&event_type=" + Decimal(eventType),
                 true, nullptr, nullptr);
}
