// Client of the relay web service: an HTTP(S) service under a configured URL
// whose operations are ".srf" paths. Logs the host in (access token or
// challenge-response), provides, collects, polls and verifies tickets, keeps
// the relay's connection-host list and moves configuration data and log
// entries. Every operation blocks until its last exchange ends and returns an
// HTTP status or a local value (400, 404, 512 without a request; 408 when the
// scheme is not "http"/"https"; 0 when no status arrived). Texts handed in and
// out are wide (one UTF-16 unit per wchar_t). One thread at a time per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "relay/reply_parser.hpp"

// A caller's wide text buffer and the number of wide units it holds,
// terminating zero included. A reply value that does not fit is refused: the
// operation returns kValueTooLong and writes none of its outputs.
struct WBuf {
  wchar_t* data = nullptr;
  size_t size = 0;
  WBuf() = default;
  WBuf(std::nullptr_t) {}
  WBuf(wchar_t* buffer, size_t units) : data(buffer), size(units) {}
  template <size_t N>
  WBuf(wchar_t (&buffer)[N]) : data(buffer), size(N) {}
};

class KyServiceClient {
 public:
  static constexpr uint32_t kValidMarker = 0xCEC71E47u;
  // Local failure without a request (missing or unusable argument, refused login).
  static constexpr int kLocalFailure = 512;
  // A reply value longer than the caller's buffer.
  static constexpr int kValueTooLong = 512;

  explicit KyServiceClient(bool ignoreCertificateErrors);
  ~KyServiceClient();
  KyServiceClient(const KyServiceClient&) = delete;
  KyServiceClient& operator=(const KyServiceClient&) = delete;

  // The CA bundle that HTTPS peers must chain to, for every request of the process.
  static void setCABundlePath(const std::string& path);
  bool IsValid() const { return marker_ == kValidMarker; }
  void SetCSRFToken(bool flag) { csrfToken_ = flag; }
  bool GetCSRFToken() const { return csrfToken_; }
  // The most seconds one exchange may take.
  void SetRequestTimeout(int seconds) { timeout_ = seconds; }
  int GetRequestTimeout() const { return timeout_; }
  // Reach the service's host name at this address ("" resolves as usual).
  void SetResolvedAddress(const std::string& address) { resolvedAddress_ = address; }

  // Login and logout.
  int Init_Service_Client(const wchar_t* hostName, const wchar_t* serviceUrl, const wchar_t* certUrl,
                          long version, bool ignoreCertificateErrors, const wchar_t* userName,
                          const wchar_t* password, const wchar_t* domain, int loginType,
                          const wchar_t* proxyUser, const wchar_t* proxyPassword);
  int Release_Service_Client();
  int ChapLogin(const std::string& userBase64, const std::string& secret, const std::string& challenge,
                int chapId, const std::string& domainBase64, const std::string& version);
  int Get_AccessToken(std::string& token);

  // Splits a URL; false when it does not match the URI expression.
  static bool parseURI(const std::string& url, std::string& scheme, std::string& host, short& port,
                       std::string& path);
  // MD5 of the text's UTF-16LE bytes as 32 hex digits and a zero into out (33 units).
  static int Create_MD5(const wchar_t* text, wchar_t* out);
  static bool MD5_Is_NULL(const wchar_t* text);

  // Tickets.
  int Provide_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort, WBuf protocol,
                     WBuf configurationData, int* wait, int* errorCode, int lifeTime, int reissueTime,
                     const wchar_t* consumerMessageAddress, const wchar_t* consumerMessageGreetName,
                     const wchar_t* consumerMessageSubject, int configurationId, const wchar_t* hostName,
                     const wchar_t* hostQualifier, int connectionHostId, bool storeInVault,
                     bool qssSession, int extraInfo);
  int Collect_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort, WBuf protocol,
                     WBuf configurationData, int* errorCode, const wchar_t* ticketToCollect);
  int Poll_Ticket(WBuf ticketId, WBuf connectionIp, int* httpPort, int* tcpPort, WBuf protocol,
                  WBuf configurationData, int* pollFrequency, int* errorCode, bool* qssSession,
                  int* extraInfo, const wchar_t* hostName, const wchar_t* hostQualifier);
  int Verify_Ticket_Connection(int* status, int* errorCode, const wchar_t* ticketId,
                               const wchar_t* passphrase, int currentLoad);
  int Report_Current_Load(int currentLoad, const wchar_t* hostName);

  // Connection hosts.
  int Get_Connection_Hosts_List(int* count, int* errorCode);
  int Get_Connection_Hosts_ListEx(const wchar_t* hostQualifier, const wchar_t* filter, bool unique,
                                  int* count, int* unused1, int* errorCode, int unused2);
  int Get_Connection_Host_InfoEx(int index, int* connectionHostId, WBuf displayName, WBuf hostName,
                                 WBuf hostQualifier, WBuf hostDomain, int* age, int* pollFrequency,
                                 int* notFound);
  int Get_Connection_Host_Info(int index, int* connectionHostId, WBuf displayName, WBuf hostName,
                               WBuf hostQualifier, WBuf hostDomain, int* pollFrequency, int* notFound);
  int Add_Connection_Host(const wchar_t* displayName, const wchar_t* hostName,
                          const wchar_t* hostQualifier, int pollFrequency, int* connectionHostId,
                          int* errorCode, int* unused);
  int Update_Connection_Host_Info(int connectionHostId, const wchar_t* displayName,
                                  const wchar_t* hostName, const wchar_t* hostQualifier,
                                  int pollFrequency, int* unused);
  int Remove_Connection_Host(int connectionHostId, int* errorCode);
  void ClearHostList() { hosts_.clear(); }

  // Configuration data and log entries.
  int Get_Configuration_Data_Contents(const wchar_t* selector, int* size, wchar_t* buffer, int* unused);
  int Upload_Configuration_File(const wchar_t* path, int unused);
  int Add_Log_Entry(int eventType, const wchar_t* eventData);

  // State, for the ticket client and for tests.
  const std::string& BasePath() const { return basePath_; }
  const std::string& Host() const { return host_; }
  const std::string& CertificateHost() const { return certHost_; }
  const std::string& Scheme() const { return scheme_; }
  short Port() const { return port_; }
  const std::string& SessionCookie() const { return cookie_; }
  const std::string& ServiceId() const { return serviceId_; }
  size_t HostCount() const { return hosts_.size(); }

 private:
  struct Exchange;
  // One request: base path + pathAndQuery, optional form body, the session
  // cookie when withCookie; fills the reply body and the cookie it set.
  int Request(const char* method, const std::string& pathAndQuery, bool withCookie,
              const std::string* form, Exchange* exchange, const std::string* proxyUser = nullptr,
              const std::string* proxyPassword = nullptr);
  int TakeLoginCookie(int status, const Exchange& exchange);

  relay::HostRecords hosts_;
  std::string host_;
  std::string certHost_;
  std::string basePath_;
  std::string scheme_;
  short port_ = 0;
  std::string cookie_;
  std::string serviceId_ = "*";
  uint32_t marker_ = kValidMarker;
  bool ignoreCertificateErrors_;
  int timeout_ = 10;
  std::string resolvedAddress_;
  bool csrfToken_ = true;
};
