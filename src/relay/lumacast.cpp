#include "relay/lumacast.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <ctime>

#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kysessionclient.hpp"
#include "relay/proxy_support.hpp"
#include "relay/string_helpers.hpp"
#include "base/qlog/qlog.hpp"

namespace relay {

namespace {

constexpr long kServiceVersion = 2026166;
constexpr int kLoginType = 3;
constexpr auto kLoginRetryWait = std::chrono::milliseconds(10000);
// Connection type of lines to a relay connection server.
constexpr unsigned kRelayConnectionType = 4;
constexpr unsigned kConnectionServerService = 5;

std::wstring Wide(const std::string& text) {
  std::wstring out;
  if (!ConvStr(text, out, "UTF-8")) out.assign(text.begin(), text.end());
  return out;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  if (!ConvStr(text, out, "UTF-8")) out.clear();
  return out;
}

std::string Text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// A ticket reply's texts, each kTextUnits units; longer values are refused
// by the service client.
struct TicketTexts {
  wchar_t ticket[KyLumacast::kTextUnits] = {0};
  wchar_t address[KyLumacast::kTextUnits] = {0};
  wchar_t protocol[KyLumacast::kTextUnits] = {0};
  wchar_t config[KyLumacast::kTextUnits] = {0};
};

const char* OrNull(const char* p) { return p != nullptr ? p : "nullptr"; }

}  // namespace

// Log records name the client by its address and end with the service
// client's anti-forgery flag. No ticket text and no password is written.
#define LM_LOG(level) QLOG(kkit_logger(), qlog::level) << "(" << static_cast<const void*>(this) << ") "
#define LM_CSRF(word) " " word " CSRFToken = " << (service_.GetCSRFToken() ? 1 : 0)

void StopEvent::Set() {
  std::lock_guard<std::mutex> g(lock_);
  set_ = true;
  cv_.notify_all();
}

bool StopEvent::IsSet() const {
  std::lock_guard<std::mutex> g(lock_);
  return set_;
}

bool StopEvent::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, limit, [this] { return set_; });
}

KyLumacast::KyLumacast() { LM_LOG(info) << "LM Create"; }

KyLumacast::~KyLumacast() {
  LM_LOG(info) << "Lumacast Destroy." << LM_CSRF("Using");
  Close(false);
  DeleteSessionClient();
  std::vector<KySessionSingleClient*> replaced;
  {
    std::lock_guard<std::mutex> g(lock_);
    replaced.swap(replaced_);
    delete pendingHandler_;
    pendingHandler_ = nullptr;
  }
  for (KySessionSingleClient* login : replaced) Dispose(login);
}

void KyLumacast::setCABundlePath(const std::string& path) { KyServiceClient::setCABundlePath(path); }

unsigned KyLumacast::Open(const char* url, const char* configuredUrl, const wchar_t* ticket, const char* user,
                          const char* domain, const char* password, TicketMode mode, const char* hostName,
                          const char* qualifier, const char* displayName, const char* proxyUser,
                          const char* proxyPassword, bool loop, int flags) {
  LM_LOG(info) << "Lumacast open URL = " << OrNull(url) << " NURL = " << OrNull(configuredUrl)
               << " USER = " << OrNull(user) << " DOM = " << OrNull(domain) << " HOST = " << OrNull(hostName)
               << " DNAME = " << OrNull(displayName) << " PROXYU = " << OrNull(proxyUser) << LM_CSRF("using");
  if (url == nullptr || *url == 0) return 1;
  const bool needsAccount =
      mode == TicketModePoll || (mode == TicketModeCollect && (ticket == nullptr || *ticket == 0));
  if (needsAccount && (user == nullptr || domain == nullptr || password == nullptr)) return 1;
  {
    std::lock_guard<std::mutex> g(lock_);
    url_ = url;
    configuredUrl_ = Text(configuredUrl);
    account_ = Account{Text(user), Text(domain), Text(password), Text(hostName), Text(qualifier),
                       Text(displayName)};
    givenTicket_ = ticket != nullptr ? ticket : L"";
  }
  mode_ = mode;
  const int login = InitServiceClient(proxyUser, proxyPassword);
  if (login != 200) {
    Checkpoints();
    if (loop && stop_.Wait(kLoginRetryWait)) {
      LM_LOG(info) << "Lumacast stopped." << LM_CSRF("Using");
      LM_LOG(info) << "Lumacast Reconnect thread not started." << LM_CSRF("Using");
      return static_cast<unsigned>(login);
    }
    OnTicketReturned(nullptr);
    return static_cast<unsigned>(login);
  }
  const Account a = StoredAccount();
  const std::wstring host = Wide(a.hostName), qual = Wide(a.qualifier);
  if (mode == TicketModeProvide) {
    LM_LOG(info) << "Lumacast mode = TicketModeProvide" << LM_CSRF("using");
    TicketTexts t;
    int httpPort = -1, tcpPort = -1, wait = 0, error = -1;
    int status;
    {
      std::lock_guard<std::mutex> s(serviceLock_);
      status = service_.Provide_Ticket(t.ticket, t.address, &httpPort, &tcpPort, t.protocol, t.config, &wait, &error,
                                       -1, -1, nullptr, nullptr, nullptr, 0, host.c_str(), qual.c_str(), 0, false,
                                       false, 0);
    }
    if (status != 200 || error != 0) {
      std::lock_guard<std::mutex> s(serviceLock_);
      service_.Release_Service_Client();
      return static_cast<unsigned>(status);
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      ports_[0] = tcpPort;
      ports_[1] = httpPort;
      ticketWait_ = wait;
    }
    StoreTicket(t.ticket, t.address, t.protocol, false);
    KyString provided;
    provided.SetWchar_t(t.ticket);
    OnTicketProvided(&provided);
    {
      std::lock_guard<std::mutex> s(serviceLock_);
      service_.Release_Service_Client();
    }
    return OpenCs(false);
  }
  if (mode == TicketModePoll) {
    LM_LOG(info) << "Lumacast mode = TicketModePoll" << LM_CSRF("using");
    const int status = Register(flags);
    if (status != 0) {
      LM_LOG(info) << "Lumacast TiketModePoll: fail Add_Connection_Host" << LM_CSRF("using");
      {
        std::lock_guard<std::mutex> s(serviceLock_);
        service_.Release_Service_Client();
      }
      Checkpoints();
      OnTicketReturned(nullptr);
      return static_cast<unsigned>(status);
    }
    const int poll = PollTicket();
    if (poll != 200) {
      OnTicketReturned(nullptr);
      return static_cast<unsigned>(poll);
    }
    StartPolling();
    return 200;
  }
  if (mode == TicketModeCollect) {
    LM_LOG(info) << "Lumacast mode = TicketModeCollect" << LM_CSRF("using");
    std::wstring given;
    {
      std::lock_guard<std::mutex> g(lock_);
      given = givenTicket_;
    }
    if (given.empty()) {
      TicketTexts t;
      int httpPort = -1, tcpPort = -1, wait = 0, error = -1;
      int status;
      {
        std::lock_guard<std::mutex> s(serviceLock_);
        status = service_.Provide_Ticket(t.ticket, t.address, &httpPort, &tcpPort, t.protocol, t.config, &wait,
                                         &error, -1, -1, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, false,
                                         false, 0);
      }
      if (status != 200 || error != 0) {
        std::lock_guard<std::mutex> s(serviceLock_);
        service_.Release_Service_Client();
        return static_cast<unsigned>(status);
      }
      given = t.ticket;
      {
        std::lock_guard<std::mutex> g(lock_);
        givenTicket_ = given;
      }
      KyString provided;
      provided.SetWchar_t(given.c_str());
      OnTicketProvided(&provided);
    }
    TicketTexts t;
    int httpPort = -1, tcpPort = -1, error = -1;
    int status;
    {
      std::lock_guard<std::mutex> s(serviceLock_);
      status = service_.Collect_Ticket(t.ticket, t.address, &httpPort, &tcpPort, t.protocol, t.config, &error,
                                       given.c_str());
    }
    if (status != 200 || error != 0) {
      std::lock_guard<std::mutex> s(serviceLock_);
      service_.Release_Service_Client();
      return static_cast<unsigned>(status);
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      ports_[0] = tcpPort;
      ports_[1] = httpPort;
    }
    StoreTicket(t.ticket, t.address, nullptr, true);
  }
  return ConnectAfterTicket();
}

unsigned KyLumacast::ConnectAfterTicket() {
  const KyString* ticket = GetPolledTicket();
  OnTicketReturned(ticket);
  {
    std::lock_guard<std::mutex> s(serviceLock_);
    service_.Release_Service_Client();
  }
  Checkpoints();
  return OpenCs(false);
}

unsigned KyLumacast::OpenPoll(const char* url, const char* user, const char* domain, const char* password,
                              const char* hostName, const char* qualifier, const char* displayName,
                              const char* proxyUser, const char* proxyPassword, int flags) {
  return Open(url, nullptr, nullptr, user, domain, password, TicketModePoll, hostName, qualifier, displayName,
              proxyUser, proxyPassword, false, flags);
}

unsigned KyLumacast::OpenPollLoop(const char* url, const char* user, const char* domain, const char* password,
                                  const char* hostName, const char* qualifier, const char* displayName,
                                  const char* proxyUser, const char* proxyPassword) {
  return Open(url, nullptr, nullptr, user, domain, password, TicketModePoll, hostName, qualifier, displayName,
              proxyUser, proxyPassword, true, 0);
}

unsigned KyLumacast::OpenProvide(const char* url, const char* user, const char* domain, const char* password,
                                 const char* hostName, const char* qualifier) {
  return Open(url, nullptr, nullptr, user, domain, password, TicketModeProvide, hostName, qualifier, nullptr,
              nullptr, nullptr, false, 0);
}

unsigned KyLumacast::OpenCollect(const char* url, const char* user, const char* domain, const char* password,
                                 const wchar_t* ticket) {
  return Open(url, nullptr, ticket, user, domain, password, TicketModeCollect, nullptr, nullptr, nullptr, nullptr,
              nullptr, false, 0);
}

unsigned KyLumacast::OpenProvideCollect(const char* url, const char* user, const char* domain,
                                        const char* password) {
  return Open(url, nullptr, nullptr, user, domain, password, TicketModeCollect, nullptr, nullptr, nullptr, nullptr,
              nullptr, false, 0);
}

void KyLumacast::Checkpoints() {
  if (KyApp* app = kyApp()) {
    app->setCheckpointPollingTh();
    app->setCheckpointPollingCall();
  }
}

int KyLumacast::InitServiceClient(const char* proxyUser, const char* proxyPassword) {
  LM_LOG(info) << "Lumacast Init Service Client " << OrNull(proxyUser) << LM_CSRF("using");
  char name[256] = {0};
  std::string computer = gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "unknown host name";
  std::wstring wideName;
  if (!ConvStr(computer, wideName, "")) wideName.assign(computer.begin(), computer.end());
  if (wideName.size() > 511) wideName.resize(511);
  std::string url, configured;
  Account a;
  {
    std::lock_guard<std::mutex> g(lock_);
    url = url_;
    configured = configuredUrl_;
    a = account_;
  }
  const std::wstring wurl = Wide(url), wcert = Wide(configured), wuser = Wide(a.user),
                     wpass = Wide(a.password), wdom = Wide(a.domain);
  const std::wstring pu = Wide(Text(proxyUser)), pp = Wide(Text(proxyPassword));
  std::lock_guard<std::mutex> s(serviceLock_);
  {
    std::lock_guard<std::mutex> g(lock_);
    service_.SetResolvedAddress(pin_);
  }
  return service_.Init_Service_Client(wideName.c_str(), wurl.c_str(), wcert.c_str(), kServiceVersion,
                                      ignoreCertificateErrors_, wuser.c_str(), wpass.c_str(), wdom.c_str(),
                                      kLoginType, proxyUser != nullptr ? pu.c_str() : nullptr,
                                      proxyPassword != nullptr ? pp.c_str() : nullptr);
}

// 0 when registered, else the status to report (200 for an error code).
int KyLumacast::Register(int flags) {
  const Account a = StoredAccount();
  const std::wstring display = Wide(a.displayName), host = Wide(a.hostName), qual = Wide(a.qualifier);
  int id = -1, error = -1, frequency;
  {
    std::lock_guard<std::mutex> g(lock_);
    frequency = pollFrequency_;
  }
  int status;
  {
    std::lock_guard<std::mutex> s(serviceLock_);
    status = service_.Add_Connection_Host(display.c_str(), host.c_str(), qual.c_str(), frequency, &id, &error, &flags);
  }
  Checkpoints();
  if (status != 200 || error != 0) return status;
  std::lock_guard<std::mutex> g(lock_);
  connectionHostId_ = id;
  return 0;
}

void KyLumacast::StoreTicket(const wchar_t* ticket, const wchar_t* address, const wchar_t* protocol,
                             bool keepProtocol) {
  std::lock_guard<std::mutex> g(lock_);
  currentTicket_ = ticket;
  serverAddress_ = Narrow(address);
  if (!keepProtocol) protocol_ = Narrow(protocol);
}

int KyLumacast::PollTicket() {
  const Account a = StoredAccount();
  const std::wstring host = Wide(a.hostName), qual = Wide(a.qualifier);
  TicketTexts t;
  int httpPort, tcpPort, frequency, error = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    httpPort = ports_[1];
    tcpPort = ports_[0];
    frequency = pollFrequency_;
  }
  int status;
  {
    std::lock_guard<std::mutex> s(serviceLock_);
    status = service_.Poll_Ticket(t.ticket, t.address, &httpPort, &tcpPort, t.protocol, t.config, &frequency, &error,
                                  nullptr, nullptr, host.c_str(), qual.c_str());
  }
  Checkpoints();
  KyApp* app = kyApp();
  if (status == 200 && error == 0) {
    if (app != nullptr) app->setCheckpointPollingCall();
    // The service's frequency sets the period and the request time-out, within bounds.
    const int period = std::clamp(frequency, kMinPollSeconds, kMaxPollSeconds);
    const int request = std::min(period, kMaxRequestSeconds);
    if (app != nullptr) app->setPollingInterval(period);
    {
      std::lock_guard<std::mutex> s(serviceLock_);
      service_.SetRequestTimeout(request);
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      pollFrequency_ = period;
      requestSeconds_ = request;
      ports_[0] = tcpPort;
      ports_[1] = httpPort;
    }
    StoreTicket(t.ticket, t.address, t.protocol, false);
    return 200;
  }
  if (error == 3) {
    if (app != nullptr) app->setCheckpointPollingCall();
    if (Register(1) == 0) return 200;
  }
  {
    std::lock_guard<std::mutex> s(serviceLock_);
    service_.Release_Service_Client();
  }
  Checkpoints();
  return 512;
}

long KyLumacast::StartPolling() {
  std::lock_guard<std::mutex> g(lock_);
  if (pollRunning_) return 1;
  if (stop_.IsSet()) return -1;
  if (pollThread_.joinable()) pollThread_.join();
  pollRunning_ = true;
  pollThread_ = std::thread([this] { PollTicketLoop(); });
  return 1;
}

void KyLumacast::PollTicketLoop() {
  LM_LOG(info) << "Lumacast Enter poll loop." << LM_CSRF("Using");
  for (;;) {
    if (KyApp* app = kyApp()) app->setCheckpointPollingTh();
    LM_LOG(debug) << "Lumacast PollLoop wait for stop." << LM_CSRF("Using");
    const int status = PollTicket();
    LM_LOG(debug) << "Lumacast PollTicket = " << status << LM_CSRF("using");
    bool connect;
    {
      std::lock_guard<std::mutex> g(lock_);
      connect = status != 200 || (!currentTicket_.empty() && !serverAddress_.empty());
    }
    if (connect) {
      OnTicketReturned(GetPolledTicket());
      aliveCounter_ = 0;
      OpenCs(false);
    }
    if (stop_.Wait(std::chrono::seconds(GetPollSeconds()))) break;
    LM_LOG(debug) << "Lumacast PollLoop failed." << LM_CSRF("Using");
  }
  LM_LOG(info) << "Lumacast PollLoop got stop." << LM_CSRF("Using");
  {
    std::lock_guard<std::mutex> g(lock_);
    pollRunning_ = false;
  }
  LM_LOG(info) << "Lumacast PollLoop exited." << LM_CSRF("Using");
}

unsigned KyLumacast::OpenCs(bool useHttp) {
  LM_LOG(info) << "Lumacast OpenCS = " << (useHttp ? 1 : 0) << LM_CSRF("using");
  KyHandlerConnection* handler;
  {
    std::lock_guard<std::mutex> g(lock_);
    httpRetry_ = useHttp;
    handler = pendingHandler_;
    pendingHandler_ = nullptr;
  }
  if (handler == nullptr) handler = OnCreateHandlerConnection();
  if (handler == nullptr) return 1;
  auto* line = new KyConnectionLineTcp(handler, nullptr);
  line->SetUserPointer(this);
  std::string address, protocol;
  int port;
  bool http;
  {
    std::lock_guard<std::mutex> g(lock_);
    address = serverAddress_;
    protocol = protocol_;
    http = protocol_ == "HTTP" || (protocol_ == "TCP_HTTP" && useHttp);
    port = http ? ports_[1] : ports_[0];
  }
  line->SetUseHttp(http);
  line->SetSendPort(static_cast<unsigned>(port));
  line->SetName("TCP");
  line->SetConnectionType(kRelayConnectionType);
  line->SetExtPointer(extPointer_);
  std::string target = address + ":" + std::to_string(port);
  if (http) {
    std::string proxy;
    int proxyPort = 0;
    if (kyProxySupport::proxyforurl(2, target, proxy, proxyPort) ||
        kyProxySupport::proxyforurl(3, target, proxy, proxyPort)) {
      target = proxy + ":" + std::to_string(proxyPort);
      line->SetUrlHttp(address.c_str());
    }
  }
  KyHandlerSessionClient* sessionHandler = OnCreateHandlerSession();
  if (sessionHandler == nullptr) {
    delete handler;
    delete line;
    return 1;
  }
  auto* session = new KySessionSingleClientCslogin(line, sessionHandler);
  session->SetUserPointer(this);
  session->SetTargetService(kConnectionServerService);
  KySessionSingleClient* replaced;
  {
    std::lock_guard<std::mutex> g(lock_);
    connection_ = line;
    replaced = session_;
    if (replaced != nullptr) replaced_.push_back(replaced);
    session_ = session;
  }
  // The earlier login is not deleted here (the poll thread): the event loop
  // may be opening it or handling one of its events. The loop lets it go:
  // on this event when it never opened, at its end report otherwise.
  if (replaced != nullptr) {
    if (KyApp* app = kyApp()) app->PostEvent(new KyEvent(this, kDropReplacedLogins, 0, 0, 0u, nullptr));
  }
  return static_cast<unsigned>(line->Open(target.c_str(), false));
}

bool KyLumacast::ProcessEventI(KyEvent* event) {
  if (event == nullptr || event->GetType() != kDropReplacedLogins) return ::KyLumacast::ProcessEventI(event);
  DropReplacedLoginsThatNeverOpened();
  delete event;
  return true;
}

void KyLumacast::DropReplacedLoginsThatNeverOpened() {
  std::vector<KySessionSingleClient*> idle;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto running = std::stable_partition(replaced_.begin(), replaced_.end(), [](KySessionSingleClient* s) {
      return s->GetStatus() != static_cast<unsigned>(KySessionSingleClient::kIdle);
    });
    idle.assign(running, replaced_.end());
    replaced_.erase(running, replaced_.end());
  }
  for (KySessionSingleClient* login : idle) Dispose(login);
}

std::vector<KySession*> KyLumacast::GetLogins() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<KySession*> out;
  if (session_ != nullptr) out.push_back(session_);
  out.insert(out.end(), replaced_.begin(), replaced_.end());
  return out;
}

int KyLumacast::DeleteLogin(KySession* login) {
  KySessionSingleClient* found = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (login == nullptr) return 0;
    if (login == session_) {
      found = session_;
      session_ = nullptr;
    } else if (auto it = std::find(replaced_.begin(), replaced_.end(), login); it != replaced_.end()) {
      found = *it;
      replaced_.erase(it);
    }
  }
  Dispose(found);
  return 0;
}

void KyLumacast::Dispose(KySessionSingleClient* login) {
  if (login == nullptr) return;
  KyHandlerSession* handler = login->GetHandler();
  if (login->Close(false) != 2) delete login;
  delete handler;
}

void KyLumacast::OnOpenCsError(bool* retry) {
  LM_LOG(info) << "Lumacast KyLumacast. Open Connection Server error." << LM_CSRF("Using");
  std::lock_guard<std::mutex> g(lock_);
  if (retry != nullptr) *retry = protocol_ == "TCP_HTTP" && !httpRetry_;
}

int KyLumacast::OpenSessionClient(KyStation* station) {
  KySessionSingleClient* s;
  {
    std::lock_guard<std::mutex> g(lock_);
    s = session_;
  }
  return s != nullptr ? s->Open(station) : 1;
}

void KyLumacast::Close(bool removeHost) {
  LM_LOG(info) << "Lumacast Close enter." << LM_CSRF("Using");
  stop_.Set();
  // The loop leaves its wait at once; a request in flight ends by its time-out.
  std::thread poller;
  {
    std::lock_guard<std::mutex> g(lock_);
    poller = std::move(pollThread_);
  }
  if (poller.joinable()) {
    if (poller.get_id() == std::this_thread::get_id())
      poller.detach();
    else
      poller.join();
  }
  KySessionSingleClient* session;
  KyConnectionLineTcp* line;
  int id;
  {
    std::lock_guard<std::mutex> g(lock_);
    session = session_;
    session_ = nullptr;
    line = connection_;
    connection_ = nullptr;
    id = connectionHostId_;
    if (removeHost) connectionHostId_ = -1;
  }
  if (session != nullptr) {
    if (session->GetStatus() == 0) {
      if (session->Close(false) != 2) delete session;
    } else if (session->Close(true) == 0) {
      delete session;
    }
  }
  if (line != nullptr) line->Close();
  if (removeHost && id != -1) {
    int error = 0;
    std::lock_guard<std::mutex> s(serviceLock_);
    service_.Remove_Connection_Host(id, &error);
  }
  LM_LOG(info) << "Lumacast Close exit." << LM_CSRF("Using");
}

int KyLumacast::DeleteSessionClient() {
  KySessionSingleClient* session;
  {
    std::lock_guard<std::mutex> g(lock_);
    session = session_;
    session_ = nullptr;
  }
  Dispose(session);
  return 0;
}

void KyLumacast::ClearConnection() {
  std::lock_guard<std::mutex> g(lock_);
  if (connection_ != nullptr) {
    connection_->SetUserPointer(nullptr);
    connection_->SetExtPointer(nullptr);
    connection_->SetExtTime(static_cast<long>(std::time(nullptr)));
  }
  connection_ = nullptr;
  pendingHandler_ = nullptr;
}

bool KyLumacast::ShouldCheckAliveServerSessions() {
  int v = aliveCounter_.load();
  for (;;) {
    if (v < 0) return false;
    const int next = v + 1 >= kAliveCheckEvery ? 0 : v + 1;
    if (aliveCounter_.compare_exchange_weak(v, next)) return next == 0;
  }
}

KyHandlerSessionClient* KyLumacast::OnCreateHandlerSession() { return new KyHandlerSessionClient(); }
long KyLumacast::OnTicketReturned(const KyString*) { return 0; }
void KyLumacast::OnTicketProvided(const KyString*) {}

KyConnection* KyLumacast::GetConnection() {
  std::lock_guard<std::mutex> g(lock_);
  return connection_;
}

KySession* KyLumacast::GetSession() {
  std::lock_guard<std::mutex> g(lock_);
  return session_;
}

KyHandlerSessionClient* KyLumacast::GetHandlerSession() {
  std::lock_guard<std::mutex> g(lock_);
  return session_ != nullptr ? static_cast<KyHandlerSessionClient*>(session_->GetHandler()) : nullptr;
}

KyHandlerConnection* KyLumacast::GetHandlerConnection() {
  std::lock_guard<std::mutex> g(lock_);
  return connection_ != nullptr ? connection_->GetHandler() : nullptr;
}

void KyLumacast::SetHandlerConnection(KyHandlerConnection* handler) {
  std::lock_guard<std::mutex> g(lock_);
  pendingHandler_ = handler;
}

std::string KyLumacast::GetServerAddress() const {
  std::lock_guard<std::mutex> g(lock_);
  return serverAddress_;
}

std::wstring KyLumacast::GetProvidedTicket() const {
  std::lock_guard<std::mutex> g(lock_);
  return givenTicket_;
}

const KyString* KyLumacast::GetPolledTicket() {
  std::lock_guard<std::mutex> g(lock_);
  presented_.SetWchar_t(currentTicket_.c_str());
  return &presented_;
}

int KyLumacast::GetServerPort() const {
  std::lock_guard<std::mutex> g(lock_);
  return protocol_ == "HTTP" ? ports_[1] : ports_[0];
}

std::string KyLumacast::GetServerProtocol() const {
  std::lock_guard<std::mutex> g(lock_);
  return protocol_;
}

int KyLumacast::GetTicketWait() const {
  std::lock_guard<std::mutex> g(lock_);
  return ticketWait_;
}

void KyLumacast::SetTicketWait(int v) {
  std::lock_guard<std::mutex> g(lock_);
  ticketWait_ = v;
}

int KyLumacast::GetConnectionHostId() const {
  std::lock_guard<std::mutex> g(lock_);
  return connectionHostId_;
}

int KyLumacast::GetPollSeconds() const {
  std::lock_guard<std::mutex> g(lock_);
  return std::max(pollFrequency_, kMinPollSeconds);
}

int KyLumacast::GetRequestSeconds() const {
  std::lock_guard<std::mutex> g(lock_);
  return requestSeconds_;
}

void KyLumacast::PinServiceAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  pin_ = address;
}

std::string KyLumacast::StoredUrl() const {
  std::lock_guard<std::mutex> g(lock_);
  return url_;
}

KyLumacast::Account KyLumacast::StoredAccount() const {
  std::lock_guard<std::mutex> g(lock_);
  return account_;
}

// ---------------------------------------------------------------------------

std::chrono::milliseconds ReconnectBackoff::Next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  const auto half = step_.count() / 2;
  const auto delay = std::chrono::milliseconds(half + static_cast<long long>(state_ % (half + 1)));
  step_ = std::min(step_ * 2, kMax);
  return delay;
}

KyLumacastQt::KyLumacastQt()
    : waiter_([](StopEvent& stop, std::chrono::milliseconds d) { return stop.Wait(d); }) {}

KyLumacastQt::~KyLumacastQt() {
  Stop().Set();
  StopReconnect();
  Close(false);
}

void KyLumacastQt::StopReconnect() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(reconnectLock_);
    t = std::move(reconnect_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::vector<std::string> KyLumacastQt::SystemResolve(const std::string& host, const std::string& port) {
  std::vector<std::string> out;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, port, boost::asio::ip::resolver_base::address_configured, ec);
  if (ec) return out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

KyString KyLumacastQt::ResolveUrl(KyString url) const {
  std::string scheme = "http", host, path;
  short port = 80;
  const char* text = url.GetUtf8();
  KyServiceClient::parseURI(text != nullptr ? text : "", scheme, host, port, path);
  const std::vector<std::string> addresses =
      host.empty() ? std::vector<std::string>{} : resolver_(host, std::to_string(static_cast<unsigned short>(port)));
  KyString out;
  if (addresses.empty() || addresses[0].empty()) {
    out.SetUtf8("");
    return out;
  }
  const std::string& a = addresses[0];
  const std::string shown = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  char buffer[2048];
  std::snprintf(buffer, sizeof buffer, "%s://%s:%u/%s", scheme.c_str(), shown.c_str(),
                static_cast<unsigned>(static_cast<unsigned short>(port)), path.c_str());
  out.SetUtf8(buffer);
  return out;
}

unsigned KyLumacastQt::Open(const char* url, const char*, const wchar_t* ticket, const char* user,
                            const char* domain, const char* password, TicketMode mode, const char* hostName,
                            const char* qualifier, const char* displayName, const char* proxyUser,
                            const char* proxyPassword, bool loop, int flags) {
  const std::string given = Text(url);
  std::string configured, resolved;
  {
    std::lock_guard<std::mutex> g(qtLock_);
    if (configured_.empty() || configured_ != given || resolvedUrl_.empty()) {
      configured_ = given;
      KyString u;
      u.SetUtf8(given.c_str());
      const KyString r = ResolveUrl(u);
      resolvedUrl_ = r.GetUtf8() != nullptr ? r.GetUtf8() : "";
    }
    configured = configured_;
    resolved = resolvedUrl_;
  }
  // Requests go to the configured name (TLS name and Host header), pinned to
  // the address it resolved to.
  // The address part of "scheme://address:port/path" (IPv6 stays bracketed).
  std::string address;
  if (const size_t begin = resolved.find("://"); begin != std::string::npos) {
    const size_t slash = resolved.find('/', begin + 3);
    const std::string authority = resolved.substr(begin + 3, slash - begin - 3);
    address = authority.substr(0, authority.rfind(':'));
  }
  PinServiceAddress(address);
  // A name that does not resolve now is tried as it stands: the login fails
  // and the reconnect chain resolves it again.
  return KyLumacast::Open(configured.c_str(), configured.c_str(), ticket, user, domain,
                          password, mode, hostName, qualifier, displayName, proxyUser, proxyPassword, loop, flags);
}

bool KyLumacastQt::ShouldReconnect() {
  std::string configured, resolved;
  {
    std::lock_guard<std::mutex> g(qtLock_);
    configured = configured_;
    resolved = resolvedUrl_;
  }
  if (configured.empty() || resolved.empty()) return false;
  KyString u;
  u.SetUtf8(configured.c_str());
  const KyString now = ResolveUrl(u);
  return resolved != (now.GetUtf8() != nullptr ? now.GetUtf8() : "");
}

long KyLumacastQt::OnTicketReturned(const KyString* ticket) {
  if (ticket != nullptr) return 0;
  if (reconnectId_.load() == std::this_thread::get_id()) {
    // A failed attempt of the running chain: it goes on after its backoff.
    attemptFailed_ = true;
    return 0;
  }
  std::lock_guard<std::mutex> g(reconnectLock_);
  if (reconnecting_ || Stop().IsSet()) return -1;
  if (reconnect_.joinable()) reconnect_.join();
  reconnecting_ = true;
  reconnect_ = std::thread([this] { ReconnectLM(); });
  return 1;
}

void KyLumacastQt::ReconnectLM() {
  reconnectId_ = std::this_thread::get_id();
  for (;;) {
    if (waiter_(Stop(), backoff_.Next())) break;
    attemptFailed_ = false;
    std::string url;
    {
      std::lock_guard<std::mutex> g(qtLock_);
      url = configured_;
    }
    const Account a = StoredAccount();
    OpenPollLoop(url.c_str(), a.user.c_str(), a.domain.c_str(), a.password.c_str(), a.hostName.c_str(),
                 a.qualifier.c_str(), a.displayName.c_str(), nullptr, nullptr);
    if (!attemptFailed_) {
      backoff_.Reset();
      break;
    }
    if (Stop().IsSet()) break;
  }
  reconnectId_ = std::thread::id();
  reconnecting_ = false;
}

KyHandlerConnection* KyLumacastQt::OnCreateHandlerConnection() { return new KyHandlerConnectionCs(); }

}  // namespace relay
