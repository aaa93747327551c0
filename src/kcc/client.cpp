#include "kcc/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/util/log_text.hpp"
#include "base/util/string_utils.hpp"
#include "kcc/connection.hpp"
#include "platform/paths.hpp"

namespace kcc::client {

qlog::logger& logger() {
  static qlog::logger lg("kcc::client");
  return lg;
}

std::string defaultCaFile() { return platform::SystemPath(platform::kCaBundle); }

namespace {

const void* id(const Connection& c) { return &c; }

// Keep-alive and response time-out shared by host and guest connections.
class ClientConnection : public Connection {
 public:
  ClientConnection(kcc::Manager& m, const TcpEndPointT& e, const char* kind)
      : Connection(m, e), kind_(kind) {
    QLOG_INFO(logger()) << id(*this) << " " << kind_ << " connection created";
  }
  ~ClientConnection() override {
    QLOG_INFO(logger()) << id(*this) << " " << kind_ << " connection destroyed";
  }

  void setPeriods(unsigned keepAlive, unsigned responseTimeout) {
    keepAlive_ = keepAlive;
    responseTimeout_ = responseTimeout;
  }
  void configure(int what, uint32_t value) override {
    if (what == 2) keepAlive_ = value;
    if (what == 1) responseTimeout_ = value;
  }
  Manager& clientManager() { return static_cast<Manager&>(manager()); }
  const char* kind() const { return kind_; }

  virtual void onLoginSuccess() = 0;

 protected:
  void doStop() override { QLOG_INFO(logger()) << id(*this) << " " << kind_ << " connection stop"; }
  void sendClientInit(uint32_t value) {
    QLOG_INFO(logger()) << id(*this) << " " << kind_ << " connection start";
    QLOG_DEBUG(logger()) << id(*this) << " Send ClientInitMessage";
    auto init = boost::shared_ptr<ClientInitMessage>(new ClientInitMessage);
    init->magic = {'k', 'c', 'c', 'p'};
    init->major = static_cast<uint16_t>(kcc::Manager::versionMajor());
    init->minor = static_cast<uint16_t>(kcc::Manager::versionMinor());
    init->value = value;
    scheduleMessage(init, 1);
  }
  void onSentMessage(MessageStub&) override {
    QLOG_TRACE(logger()) << id(*this) << " Sent message";
    awaiting_ = true;
    doStartTimer(responseTimeout_);
  }
  void onReceivedMessage() override {
    QLOG_TRACE(logger()) << id(*this) << " Received message";
    if (awaiting_) {
      awaiting_ = false;
      doStartTimer(keepAlive_);
    }
  }
  bool onTimer(bool expired) override {
    if (!expired) return true;
    if (awaiting_) return false;  // no answer within the response time-out
    auto noop = boost::shared_ptr<BasicMessage>(new BasicMessage);
    noop->code = 5;
    noop->value = 0;
    scheduleMessage(noop, 0);
    return true;
  }

 private:
  const char* kind_;
  unsigned keepAlive_ = 0xFFFFFFFF;
  unsigned responseTimeout_ = 0xFFFFFFFF;
  bool awaiting_ = false;
};

class HostConnection : public ClientConnection {
 public:
  HostConnection(kcc::Manager& m, const TcpEndPointT& e) : ClientConnection(m, e, "Host") {}
  void init(const HostInfo& host, unsigned keepAlive, unsigned responseTimeout) {
    host_ = host;
    setPeriods(keepAlive, responseTimeout);
  }
  void onLoginSuccess() override {
    QLOG_INFO(logger()) << id(*this) << " Host login SUCCESS";
    QLOG_DEBUG(logger()) << id(*this) << " Send HostRegisterMessage";
    auto reg = boost::shared_ptr<HostRegisterMessage>(new HostRegisterMessage);
    reg->host = host_;
    scheduleMessage(reg, 0);
  }

 protected:
  void doStart() override { sendClientInit(0); }

 private:
  HostInfo host_;
};

class GuestConnection : public ClientConnection {
 public:
  GuestConnection(kcc::Manager& m, const TcpEndPointT& e) : ClientConnection(m, e, "Guest") {}
  void init(unsigned guestValue, unsigned keepAlive, unsigned responseTimeout) {
    guestValue_ = guestValue;
    setPeriods(keepAlive, responseTimeout);
  }
  void onLoginSuccess() override {
    QLOG_INFO(logger()) << id(*this) << " Guest login SUCCESS";
    auto reg = boost::shared_ptr<GuestRegisterMessage>(new GuestRegisterMessage);
    reg->value = guestValue_;
    scheduleMessage(reg, 0);
  }

 protected:
  void doStart() override { sendClientInit(guestValue_); }

 private:
  uint32_t guestValue_ = 0;
};

Manager& managerOf(Connection& c) { return static_cast<Manager&>(c.manager()); }
Controller& controllerOf(Connection& c) { return managerOf(c).clientController(); }

// Moves the received message into an owning pointer of its class for a callback.
template <class T>
std::unique_ptr<T> take(MessageAutoPtrT& self) {
  return std::unique_ptr<T>(static_cast<T*>(self.release()));
}

template <class T, class Conn, class... Args>
Uid create(Manager& manager, const TcpEndPointT& server, Args&&... args) {
  Conn* connection;
  if (manager.isUsingSsl())
    connection = new SecureWrapper<Conn>(manager, server);
  else
    connection = new PlainWrapper<Conn>(manager, server);
  connection->init(std::forward<Args>(args)...);
  const Uid uid = manager.doAddConnection(connection);
  if (uid.index == kInvalidIndex) delete connection;
  return uid;
}

}  // namespace

void ServerInitMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv ServerInitMessage";
  auto init = take<ServerInitMessage>(self);
  auto login = boost::shared_ptr<LoginMessage>(new LoginMessage);
  Manager& m = managerOf(c);
  c.init(init->value, static_cast<uint16_t>(kcc::Manager::versionMajor()),
         static_cast<uint16_t>(kcc::Manager::versionMinor()));
  const Uid uid = c.uid();
  controllerOf(c).onInitResponse(m, uid, init);
  QLOG_DEBUG(logger()) << id(c) << " Send LoginMessage";
  controllerOf(c).onLoginRequest(m, uid, login->user, login->password);
  c.scheduleMessage(login, 0);
}

void BasicMessage::kccExecute(MessageAutoPtrT&, Connection& c) {
  Manager& m = managerOf(c);
  switch (code) {
    case 5:
      QLOG_TRACE(logger()) << id(c) << " Recv BasicMessage: Noop";
      break;
    case 2:
      QLOG_INFO(logger()) << id(c) << " Recv BasicMessage: RegisterResponse(" << value << ")";
      controllerOf(c).onRegisterResponse(m, c.uid(), value);
      if (value != 0) c.stop();
      break;
    case 0:
      QLOG_INFO(logger()) << id(c) << " Recv BasicMessage: ErrorResponse(" << value
                          << "): " << m.errorString(value);
      controllerOf(c).onErrorResponse(m, c.uid(), value);
      break;
    default:
      c.stop();
  }
}

void LoginResponseMessage::kccExecute(MessageAutoPtrT&, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv LoginResponseMessage";
  auto* conn = dynamic_cast<ClientConnection*>(&c);
  if (conn == nullptr) return;
  Manager& m = managerOf(c);
  if (code == 0) {
    conn->onLoginSuccess();
    controllerOf(c).onLoginResponse(m, c.uid(), 0);
    return;
  }
  QLOG_INFO(logger()) << id(c) << " " << conn->kind() << " login FAIL with error code: " << code;
  controllerOf(c).onLoginResponse(m, c.uid(), code);
  c.stop();
}

void AddHostMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv AddHostMessage " << firstUid << " with " << hosts.size()
                      << " hosts";
  for (const HostInfo& h : hosts)
    QLOG_DEBUG(logger()) << "[" << h.runUid << "][" << logged(h.hostName) << "]["
                         << logged(h.thirdString) << "][" << logged(h.fourthString) << "]["
                         << h.flags << "]";
  auto message = take<AddHostMessage>(self);
  controllerOf(c).onAddHostsResponse(managerOf(c), c.uid(), message);
}

void RemHostMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv RemHostMessage " << firstUid << " with " << uids.size()
                      << " hosts";
  for (const Uid& u : uids) QLOG_DEBUG(logger()) << "[" << u << "]";
  auto message = take<RemHostMessage>(self);
  controllerOf(c).onRemHostsResponse(managerOf(c), c.uid(), message);
}

void RemServerMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv RemServerMessage " << uid;
  auto message = take<RemServerMessage>(self);
  controllerOf(c).onRemServerResponse(managerOf(c), c.uid(), message);
}

void RegisterHostMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv RegisterHostMessage";
  auto message = take<RegisterHostMessage>(self);
  controllerOf(c).onRegisterResponse(managerOf(c), c.uid(), message);
}

void FetchConnectResponseMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  QLOG_INFO(logger()) << id(c) << " Recv FetchConnectResponseMessage - " << hosts.size()
                      << " hosts";
  for (const HostInfo& h : hosts)
    QLOG_DEBUG(logger()) << "[" << logged(h.hostName) << " - " << logged(h.uuid) << "]";
  auto message = take<FetchConnectResponseMessage>(self);
  controllerOf(c).onFetchConnectResponse(managerOf(c), c.uid(), message);
}

void FetchConnectMessage::kccExecute(MessageAutoPtrT& self, Connection& c) {
  // The ticket and hash open a guest's way in: only their digests are logged.
  QLOG_INFO(logger()) << id(c) << " Recv FetchConnectMessage with hostid = " << logged(hostId)
                      << " user = " << hide(user) << " ticket = " << hide(ticket)
                      << " hash = " << hide(hash);
  auto message = take<FetchConnectMessage>(self);
  controllerOf(c).onFetchConnect(managerOf(c), c.uid(), message);
}

Manager::Manager(IoServiceT& io, Controller& controller) : kcc::Manager(io, controller) {
  registerMessageType<ServerInitMessage>();
  registerMessageType<ClientInitMessage>();
  registerMessageType<LoginMessage>();
  registerMessageType<GuestRegisterMessage>();
  registerMessageType<HostRegisterMessage>();
  registerMessageType<BasicMessage>();
  registerMessageType<LoginResponseMessage>();
  registerMessageType<AddHostMessage>();
  registerMessageType<RemHostMessage>();
  registerMessageType<RemServerMessage>();
  registerMessageType<HostsFetchMessage>();
  registerMessageType<RegisterHostMessage>();
  registerMessageType<FetchConnectMessage>();
  registerMessageType<FetchConnectResponseMessage>();
}

Manager::~Manager() { stop(true); }

Uid Manager::createHostConnection(const TcpEndPointT& server, const HostInfo& host,
                                  unsigned keepAlive, unsigned responseTimeout) {
  return create<void, HostConnection>(*this, server, host, keepAlive, responseTimeout);
}

Uid Manager::createGuestConnection(const TcpEndPointT& server, unsigned guestValue,
                                   unsigned keepAlive, unsigned responseTimeout) {
  return create<void, GuestConnection>(*this, server, guestValue, keepAlive, responseTimeout);
}

void Manager::changeResponseTimeout(const Uid& uid, unsigned seconds) {
  reconfigureConnection(uid, 1, seconds);
}

void Manager::requestHostsStart(const Uid& uid, bool flag, const std::string& text) {
  auto m = boost::shared_ptr<HostsFetchMessage>(new HostsFetchMessage);
  m->text = text;
  m->flag = flag;
  sendMessage(uid, m, 0);
}

void Manager::requestHostsStop(const Uid& uid) {
  auto m = boost::shared_ptr<BasicMessage>(new BasicMessage);
  m->code = 3;
  m->value = 0;
  sendMessage(uid, m, 0);
}

void Manager::requestFetchConnect(const Uid& uid, const std::string& first,
                                  const std::string& second, const std::string& third,
                                  const std::string& fourth,
                                  const kcc::FetchConnectMessage::HostIdType& hostIdType) {
  auto m = boost::shared_ptr<FetchConnectMessage>(new FetchConnectMessage);
  m->hostIdType = hostIdType;
  m->hostId = second;
  m->relayAddress = third;
  m->ticket = fourth;
  m->text6 = first;
  sendMessage(uid, m, 0);
}

// ---------------------------------------------------------------------------

namespace {
struct DirectStub {
  ConnectionController* controller = nullptr;
  int64_t connection = -1;
  bool waiting = false;
  std::thread::id callbackThread{};
};
struct ReverseStub {
  uint32_t generation = 0;
  int64_t stub = -1;
};
}  // namespace

struct ProxyController::Data {
  std::string caFile;
  // Why the CA file did not load, until a connection has reported it.
  std::string caProblem;
  mutable std::mutex mutex;
  std::condition_variable stopCondition;
  std::vector<DirectStub> direct;
  std::vector<ReverseStub> reverse;
  std::deque<uint64_t> freeList;

  // The controller owning the uid's connection, or -1.
  int64_t lookup(const Uid& uid) const {
    if (uid.index >= reverse.size()) return -1;
    const ReverseStub& r = reverse[uid.index];
    if (r.generation != uid.generation) return -1;
    return r.stub;
  }
};

ProxyController::ProxyController(unsigned flags) : ProxyController(std::string(), flags) {}

ProxyController::ProxyController(const std::string& caFile, unsigned flags)
    : Controller(flags), d_(std::make_unique<Data>()) {
  d_->caFile = caFile;
}

ProxyController::~ProxyController() { std::lock_guard<std::mutex> lk(d_->mutex); }

void ProxyController::registerController(ConnectionController* controller, const Uid& uid) {
  // A connection the manager refused (not running) has no slot: the
  // controller stays unregistered rather than indexing the table with it.
  if (uid.index == kInvalidIndex) return;
  if (controller->stubIndex_ == -1) {
    uint64_t index;
    if (!d_->freeList.empty()) {
      index = d_->freeList.back();
      d_->freeList.pop_back();
    } else {
      index = d_->direct.size();
      d_->direct.emplace_back();
    }
    controller->stubIndex_ = static_cast<int64_t>(index);
    d_->direct[index].controller = controller;
  }
  d_->direct[controller->stubIndex_].connection = uid.index;
  if (d_->reverse.size() <= uid.index) d_->reverse.resize(uid.index + 1);
  d_->reverse[uid.index] = {uid.generation, controller->stubIndex_};
}

void ProxyController::startHost(Manager& manager, ConnectionController* controller,
                                const TcpEndPointT& endpoint, const HostInfo& host,
                                unsigned keepAlive, unsigned responseTimeout) {
  std::lock_guard<std::mutex> lk(d_->mutex);
  reportCaProblem();
  registerController(controller,
                     manager.createHostConnection(endpoint, host, keepAlive, responseTimeout));
}

void ProxyController::startGuest(Manager& manager, ConnectionController* controller,
                                 const TcpEndPointT& endpoint, unsigned guestValue,
                                 unsigned keepAlive, unsigned responseTimeout) {
  std::lock_guard<std::mutex> lk(d_->mutex);
  reportCaProblem();
  registerController(controller,
                     manager.createGuestConnection(endpoint, guestValue, keepAlive, responseTimeout));
}

bool ProxyController::stop(Manager& manager, int64_t& stubIndex) {
  if (stubIndex == -1) return false;
  std::unique_lock<std::mutex> lk(d_->mutex);
  DirectStub* stub = &d_->direct[stubIndex];
  const int64_t connection = stub->connection;
  if (connection != -1 && static_cast<uint64_t>(connection) < d_->reverse.size() &&
      d_->reverse[connection].stub == stubIndex) {
    Uid uid;
    uid.index = static_cast<uint32_t>(connection);
    uid.generation = d_->reverse[connection].generation;
    manager.stopConnection(uid);
    d_->reverse[connection].stub = -1;
  }
  stub->connection = -1;
  if (stub->callbackThread != std::this_thread::get_id()) {
    if (stub->callbackThread != std::thread::id()) {
      const int64_t index = stubIndex;
      d_->direct[index].waiting = true;
      d_->stopCondition.wait(lk, [&] { return d_->direct[index].callbackThread == std::thread::id(); });
    }
    d_->freeList.push_back(static_cast<uint64_t>(stubIndex));
  }
  d_->direct[stubIndex].controller = nullptr;
  stubIndex = -1;
  return true;
}

template <class Call>
bool ProxyController::route(const Uid& uid, bool disconnect, Call&& call) {
  ConnectionController* controller;
  int64_t stub;
  {
    std::lock_guard<std::mutex> lk(d_->mutex);
    stub = d_->lookup(uid);
    if (stub == -1) return false;
    controller = d_->direct[stub].controller;
    if (controller == nullptr) return false;
    d_->direct[stub].callbackThread = std::this_thread::get_id();
    if (disconnect) d_->reverse[uid.index].stub = -1;
  }
  call(*controller);
  std::lock_guard<std::mutex> lk(d_->mutex);
  DirectStub& s = d_->direct[stub];
  if (s.controller == nullptr) d_->freeList.push_back(static_cast<uint64_t>(stub));
  s.callbackThread = std::thread::id();
  if (s.waiting) {
    s.waiting = false;
    d_->stopCondition.notify_all();
  }
  return true;
}

void ProxyController::onConnect(kcc::Manager& m, const ConnectionUid& uid, const TcpEndPointT& e) {
  route(uid, false, [&](ConnectionController& c) { c.onConnect(m, uid, e); });
}

void ProxyController::onDisconnect(kcc::Manager& m, const ConnectionUid& uid,
                                   const TcpEndPointT& e, bool requested) {
  route(uid, true, [&](ConnectionController& c) { c.onDisconnect(m, uid, e, requested); });
}

bool ProxyController::onSslVerifyCertificate(kcc::Manager& m, const ConnectionUid& uid,
                                             const TcpEndPointT& e, bool preverified,
                                             boost::system::error_condition condition,
                                             boost::asio::ssl::verify_context& ctx) {
  bool answer = false;
  route(uid, false, [&](ConnectionController& c) {
    answer = c.onSslVerifyCertificate(m, uid, e, preverified, condition, ctx);
  });
  return answer;
}

void ProxyController::serverHostName(kcc::Manager& m, const ConnectionUid& uid,
                                     std::string& out) const {
  std::lock_guard<std::mutex> lk(d_->mutex);
  const int64_t stub = d_->lookup(uid);
  if (stub == -1 || d_->direct[stub].controller == nullptr) return;
  d_->direct[stub].controller->serverHostName(m, uid, out);
}

bool ProxyController::onSslConfigureClientContext(kcc::Manager&, boost::asio::ssl::context& ctx) {
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx.native_handle(), d_->caFile.c_str(), nullptr) != 1) {
    // Certificate checks of every connection will fail from here on. The
    // first connection says why: a manager that never connects (the portal
    // switched off) has nothing to report.
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    const std::string problem =
        "Unable to load the CA file \"" + d_->caFile + "\": " + (reason != nullptr ? reason : "unknown");
    QLOG_DEBUG(logger()) << problem;
    std::lock_guard<std::mutex> lk(d_->mutex);
    d_->caProblem = problem;
    ERR_clear_error();
  }
  return true;
}

void ProxyController::reportCaProblem() {
  if (d_->caProblem.empty()) return;
  QLOG_ERROR(logger()) << d_->caProblem;
  d_->caProblem.clear();
}

#define KCC_ROUTE(NAME, PARAM)                                                          \
  void ProxyController::NAME(Manager& m, const Uid& uid, PARAM arg) {                  \
    route(uid, false, [&](ConnectionController& c) { c.NAME(m, uid, arg); });         \
  }

KCC_ROUTE(onLoginResponse, unsigned)
KCC_ROUTE(onInitResponse, std::unique_ptr<ServerInitMessage>&)
KCC_ROUTE(onRegisterResponse, unsigned)
KCC_ROUTE(onRegisterResponse, std::unique_ptr<RegisterHostMessage>&)
KCC_ROUTE(onErrorResponse, unsigned)
KCC_ROUTE(onAddHostsResponse, std::unique_ptr<AddHostMessage>&)
KCC_ROUTE(onFetchConnectResponse, std::unique_ptr<FetchConnectResponseMessage>&)
KCC_ROUTE(onRemHostsResponse, std::unique_ptr<RemHostMessage>&)
KCC_ROUTE(onRemServerResponse, std::unique_ptr<RemServerMessage>&)
KCC_ROUTE(onFetchConnect, std::unique_ptr<FetchConnectMessage>&)
#undef KCC_ROUTE

void ProxyController::onLoginRequest(Manager& m, const Uid& uid, std::string& user,
                                     std::string& password) {
  route(uid, false, [&](ConnectionController& c) { c.onLoginRequest(m, uid, user, password); });
}

// Request operations address the stub's connection with the generation now
// stored for its slot; the manager drops them for a connection that is gone.
#define KCC_REQUEST(CALL)                                                \
  if (stubIndex == -1) return false;                                     \
  Uid uid;                                                               \
  {                                                                      \
    std::lock_guard<std::mutex> lk(d_->mutex);                           \
    const int64_t connection = d_->direct[stubIndex].connection;         \
    if (connection == -1) return false;                                  \
    uid.index = static_cast<uint32_t>(connection);                       \
    uid.generation = d_->reverse[connection].generation;                 \
    CALL;                                                                \
  }                                                                      \
  return true;

bool ProxyController::changeResponseTimeout(Manager& m, int64_t stubIndex, unsigned seconds) {
  KCC_REQUEST(m.changeResponseTimeout(uid, seconds))
}
bool ProxyController::requestHostsStart(Manager& m, int64_t stubIndex, bool flag,
                                        const std::string& text) {
  KCC_REQUEST(m.requestHostsStart(uid, flag, text))
}
bool ProxyController::requestHostsStop(Manager& m, int64_t stubIndex) {
  KCC_REQUEST(m.requestHostsStop(uid))
}
bool ProxyController::requestFetchConnect(Manager& m, int64_t stubIndex, const std::string& first,
                                          const std::string& second, const std::string& third,
                                          const std::string& fourth,
                                          const kcc::FetchConnectMessage::HostIdType& type) {
  KCC_REQUEST(m.requestFetchConnect(uid, first, second, third, fourth, type))
}
#undef KCC_REQUEST

// ---------------------------------------------------------------------------

ConnectionController::ConnectionController(Manager& manager, unsigned flags)
    : Controller(flags), manager_(manager) {}

ConnectionController::ConnectionController(Manager& manager, const std::string& u,
                                           const std::string& p, unsigned flags)
    : Controller(flags), user(u), password(p), manager_(manager) {}

ConnectionController::~ConnectionController() {
  if (stubIndex_ == -1) return;
  if (ProxyController* p = proxy()) p->stop(manager_, stubIndex_);
}

ProxyController* ConnectionController::proxy() {
  ProxyController* p = dynamic_cast<ProxyController*>(&manager_.controller());
  if (p == nullptr)
    QLOG_ERROR(logger()) << "connection controller on a manager without a proxy controller";
  return p;
}

void ConnectionController::startHost(const TcpEndPointT& e, const HostInfo& host,
                                     unsigned keepAlive, unsigned responseTimeout) {
  ProxyController* p = proxy();
  if (p == nullptr) return;
  if (stubIndex_ != -1) p->stop(manager_, stubIndex_);
  p->startHost(manager_, this, e, host, keepAlive, responseTimeout);
}

void ConnectionController::startGuest(const TcpEndPointT& e, unsigned guestValue,
                                      unsigned keepAlive, unsigned responseTimeout) {
  ProxyController* p = proxy();
  if (p == nullptr) return;
  if (stubIndex_ != -1) p->stop(manager_, stubIndex_);
  p->startGuest(manager_, this, e, guestValue, keepAlive, responseTimeout);
}

bool ConnectionController::stop() {
  if (stubIndex_ == -1) return false;
  ProxyController* p = proxy();
  return p != nullptr && p->stop(manager_, stubIndex_);
}

bool ConnectionController::changeResponseTimeout(unsigned seconds) {
  ProxyController* p = proxy();
  return p != nullptr && p->changeResponseTimeout(manager_, stubIndex_, seconds);
}
bool ConnectionController::requestHostsStart(bool flag, const std::string& text) {
  ProxyController* p = proxy();
  return p != nullptr && p->requestHostsStart(manager_, stubIndex_, flag, text);
}
bool ConnectionController::requestHostsStop() {
  ProxyController* p = proxy();
  return p != nullptr && p->requestHostsStop(manager_, stubIndex_);
}
bool ConnectionController::requestFetchConnect(const std::string& first, const std::string& second,
                                               const std::string& third, const std::string& fourth,
                                               const kcc::FetchConnectMessage::HostIdType& type) {
  ProxyController* p = proxy();
  return p != nullptr &&
         p->requestFetchConnect(manager_, stubIndex_, first, second, third, fourth, type);
}

bool ConnectionController::onSslVerifyCertificate(kcc::Manager&, const ConnectionUid&,
                                                  const TcpEndPointT&, bool preverified,
                                                  boost::system::error_condition condition,
                                                  boost::asio::ssl::verify_context&) {
  if (condition.value() != 0) lastCertError_ = condition;
  return preverified || acceptInvalidCertificate;
}

}  // namespace kcc::client
