#include "kcc/manager.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stack>
#include <typeinfo>
#include <vector>

#include "kcc/buffer.hpp"
#include "kcc/connection.hpp"

namespace kcc {

namespace {

enum : unsigned { kStarting = 0, kStarted = 1, kStopping = 2, kDraining = 3, kStopped = 4, kFailed = 5 };

std::atomic<Manager*> g_the{nullptr};

}  // namespace

qlog::logger& logger() {
  static qlog::logger lg("kcc::core");
  return lg;
}

std::string ErrorCategory::message(int code) const {
  switch (code) {
    case 1: return "Certificate invalid or expired";
    case 2: return "Certificate name invalid";
    case 3: return "Certificate revoked";
    default: return "Unknown error code";
  }
}

const boost::system::error_category& error_category() {
  static const ErrorCategory category;
  return category;
}

bool Controller::onSslVerifyCertificate(Manager&, const ConnectionUid&, const TcpEndPointT&,
                                        bool preverified, boost::system::error_condition condition,
                                        boost::asio::ssl::verify_context&) {
  QLOG_TRACE(logger()) << "Chain verify = " << preverified;
  if (!preverified) QLOG_ERROR(logger()) << "SSL verify error: " << condition.message();
  return preverified;
}

struct Manager::Data {
  struct TypeStub {
    StoreFunction store = nullptr;
    ParseFunction parse = nullptr;
    const char* name = nullptr;
  };
  struct ConnectionStub {
    Connection* connection = nullptr;
    uint32_t generation = 0;
  };

  Data(IoServiceT& io, Controller& c)
      : io(io), controller(c), ssl(boost::asio::ssl::context::sslv23) {
    ssl.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::single_dh_use);
  }

  Connection* connection(const ConnectionUid& uid) const {
    if (uid.index >= slots.size() || slots[uid.index].generation != uid.generation) return nullptr;
    return slots[uid.index].connection;
  }

  void clear() {
    slots.clear();
    while (!freeList.empty()) freeList.pop();
    neverUsed = 0;
  }

  IoServiceT& io;
  Controller& controller;
  unsigned state = kStopped;
  mutable std::mutex stateMutex;
  std::condition_variable stateCondition;
  std::map<std::string, unsigned> typeMap;
  std::vector<TypeStub> types;
  uint64_t nextType = 0;
  mutable std::mutex registryMutex;
  std::deque<ConnectionStub> slots;
  uint64_t connectionCount = 0;
  uint64_t neverUsed = 0;
  std::stack<uint32_t> freeList;
  boost::asio::ssl::context ssl;
  boost::system::error_code storedError;
  std::atomic<int64_t> lockCount{0};
};

LockPointerBase::LockPointerBase(Manager* m) : manager_(m) {}
LockPointerBase::LockPointerBase(const LockPointerBase& o) {
  if (o.manager_ != nullptr) o.manager_->acquireLock(*this);
}
LockPointerBase& LockPointerBase::operator=(const LockPointerBase& o) {
  if (this != &o) {
    reset();
    if (o.manager_ != nullptr) o.manager_->acquireLock(*this);
  }
  return *this;
}
LockPointerBase::~LockPointerBase() { reset(); }
void LockPointerBase::reset() {
  if (manager_ != nullptr) {
    Manager* m = manager_;
    manager_ = nullptr;
    m->releaseLock();
  }
}

Manager::Manager(IoServiceT& io, Controller& controller)
    : d_(std::make_unique<Data>(io, controller)) {
  Manager* expected = nullptr;
  g_the.compare_exchange_strong(expected, this);
  QLOG_TRACE(logger()) << "Manager created";
}

Manager::~Manager() {
  stop(true);
  Manager* self = this;
  g_the.compare_exchange_strong(self, nullptr);
  QLOG_TRACE(logger()) << "Manager destroyed";
}

int Manager::start(bool wait, boost::system::error_code& ec) {
  QLOG_TRACE(logger()) << "Start Manager - outside io_service";
  std::unique_lock<std::mutex> lk(d_->stateMutex);
  while (d_->state != kStarted && d_->state != kFailed) {
    switch (d_->state) {
      case kStopped:
        d_->state = kStarting;
        boost::asio::post(d_->io, [this] { doStartBase(); });
        break;
      default:
        if (!wait) return 1;
        d_->stateCondition.wait(lk);
    }
  }
  if (d_->state == kStarted) return 0;
  ec = d_->storedError;
  return -1;
}

int Manager::stop(bool wait) {
  QLOG_TRACE(logger()) << "Stop Manager - outside io_service";
  std::unique_lock<std::mutex> lk(d_->stateMutex);
  while (d_->state != kStopped && d_->state != kFailed) {
    switch (d_->state) {
      case kStarted:
        d_->state = kStopping;
        boost::asio::post(d_->io, [this] { doStopBase(); });
        break;
      default:
        if (!wait) return 1;
        d_->stateCondition.wait(lk);
    }
  }
  return d_->state == kStopped ? 0 : -1;
}

void Manager::doStartBase() {
  QLOG_TRACE(logger()) << "Start Manager - inside io_service";
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  boost::system::error_code ec(0, boost::system::system_category());
  bool ok = true;
  if (isUsingSsl()) {
    const bool client = d_->controller.onSslConfigureClientContext(*this, d_->ssl);
    const bool server = d_->controller.onSslConfigureServerContext(*this, d_->ssl);
    ok = client && server;
  }
  if (ok) ok = doStart(ec);
  d_->state = ok ? kStarted : kFailed;
  if (!ok) d_->storedError = ec;
  d_->stateCondition.notify_all();
}

void Manager::doStopBase() {
  QLOG_TRACE(logger()) << "Stop Manager - inside io_service";
  std::vector<Connection*> live;
  {
    std::lock_guard<std::mutex> lk(d_->stateMutex);
    for (auto& s : d_->slots)
      if (s.connection != nullptr) live.push_back(s.connection);
  }
  // A connection with nothing pending unregisters and is destroyed inside stop().
  for (Connection* c : live) c->stop();
  doStop();
  checkStopped();
}

bool Manager::checkStopped() {
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  return doCheckStopped();
}

bool Manager::doCheckStopped() {
  if (d_->state == kStopping)
    d_->state = kDraining;
  else if (d_->state != kDraining)
    return false;
  if (d_->connectionCount != 0 || d_->lockCount.load() != 0 || !isStopped()) return false;
  d_->state = kStopped;
  d_->clear();
  d_->stateCondition.notify_all();
  return true;
}

void Manager::prepareThread() { Buffer::prepareThread(); }

Manager* Manager::the(Manager* manager) {
  Manager* expected = nullptr;
  g_the.compare_exchange_strong(expected, manager);
  return g_the.load();
}

Manager::IoServiceT& Manager::ioService() { return d_->io; }
Controller& Manager::controller() { return d_->controller; }
boost::asio::ssl::context& Manager::sslContext() { return d_->ssl; }
bool Manager::isUsingSsl() const { return (d_->controller.flags() & Controller::kUseTls) != 0; }

uint64_t Manager::currentConnectionCount() const {
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  return d_->connectionCount;
}

unsigned Manager::state() const {
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  return d_->state;
}

ConnectionUid Manager::uid(const Connection& c) const { return doGetConnectionUid(c.index); }

ConnectionUid Manager::doGetConnectionUid(uint32_t index) const {
  ConnectionUid u;
  u.index = index;
  u.generation = index < d_->slots.size() ? d_->slots[index].generation : 0;
  return u;
}

Connection* Manager::fastConnection(uint32_t index) { return d_->slots[index].connection; }
Connection* Manager::safeConnection(const ConnectionUid& uid) { return d_->connection(uid); }

void Manager::sendMessage(const ConnectionUid& uid, const boost::shared_ptr<Message>& message,
                          unsigned flags) {
  boost::asio::post(d_->io, [lp = lock(), this, uid, message, flags] {
    doSendMessage(uid, message, flags);
  });
}

void Manager::stopConnection(const ConnectionUid& uid) {
  boost::asio::post(d_->io, [lp = lock(), this, uid] { doStopConnection(uid); });
}

void Manager::reconfigureConnection(const ConnectionUid& uid, int what, uint32_t value) {
  boost::asio::post(d_->io, [lp = lock(), this, uid, what, value] {
    doReconfigureConnection(uid, what, value);
  });
}

LockPointerBase Manager::lock() {
  ++d_->lockCount;
  return LockPointerBase(this);
}

void Manager::acquireLock(LockPointerBase& handle) {
  handle.reset();
  ++d_->lockCount;
  handle.manager_ = this;
}

void Manager::releaseLock() {
  if (--d_->lockCount == 0) checkStopped();
}

const char* Manager::errorString(unsigned code) const {
  static const char* const texts[] = {"No Error",
                                      "Init message is invalid for server",
                                      "Invalid authentication credential",
                                      "Login issued in wrong state",
                                      "Registered issued in wrong state",
                                      "Command issued in wrong state",
                                      "Host already registered",
                                      "Session invalidated",
                                      "Account invalidated",
                                      "Backend Error"};
  return code <= 9 ? texts[code] : "Unknown error";
}

ConnectionUid Manager::doAddConnection(Connection* connection) {
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  if (d_->state != kStarted) {
    QLOG_DEBUG(logger()) << "Connection not in running state - " << d_->state;
    return ConnectionUid{};
  }
  ConnectionUid u;
  if (!d_->freeList.empty()) {
    u.index = d_->freeList.top();
    d_->freeList.pop();
    u.generation = d_->slots[u.index].generation;
  } else {
    u.index = static_cast<uint32_t>(d_->neverUsed++);
    u.generation = 0;
  }
  connection->index = u.index;
  boost::asio::post(d_->io, [lp = lock(), this, connection] {
    {
      QLOG_DEBUG(logger()) << "Registert connection: " << currentConnectionCount();
      std::lock_guard<std::mutex> lk2(d_->stateMutex);
      ++d_->connectionCount;
      if (d_->slots.size() == connection->index) d_->slots.push_back({});
      if (d_->slots[connection->index].connection == nullptr)
        d_->slots[connection->index].connection = connection;
    }
    connection->start();
  });
  return u;
}

bool Manager::doRegisterConnection(Connection& connection) {
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  if (d_->state != kStarted) return false;
  ++d_->connectionCount;
  if (!d_->freeList.empty()) {
    connection.index = d_->freeList.top();
    d_->freeList.pop();
    d_->slots[connection.index].connection = &connection;
  } else {
    connection.index = static_cast<uint32_t>(d_->slots.size());
    d_->slots.push_back({&connection, 0});
    // Keep the two ways of handing out slots from meeting on one index.
    if (d_->neverUsed < d_->slots.size()) d_->neverUsed = d_->slots.size();
  }
  return true;
}

void Manager::doUnregisterConnection(Connection& connection) {
  if (connection.index == kInvalidIndex) return;
  std::lock_guard<std::mutex> lk(d_->stateMutex);
  d_->freeList.push(connection.index);
  if (connection.index < d_->slots.size()) {
    d_->slots[connection.index].connection = nullptr;
    ++d_->slots[connection.index].generation;
  }
  --d_->connectionCount;
  doCheckStopped();
}

unsigned Manager::doRegisterMessageType(unsigned requested, StoreFunction store,
                                        ParseFunction parse, const char* name) {
  std::lock_guard<std::mutex> lk(d_->registryMutex);
  auto found = d_->typeMap.find(name);
  if (found != d_->typeMap.end()) return found->second;
  unsigned index;
  if (requested == 0xFFFFFFFF) {
    uint64_t i = d_->nextType;
    while (i < d_->types.size() && d_->types[i].name != nullptr) ++i;
    if (i >= d_->types.size()) d_->types.resize(i + 1);
    index = static_cast<unsigned>(i);
    d_->nextType = i + 1;
  } else {
    if (d_->types.size() < static_cast<size_t>(requested) + 1) d_->types.resize(requested + 1);
    if (d_->types[requested].name != nullptr) throw TypeIndexException();
    index = requested;
  }
  d_->types[index] = {store, parse, name};
  d_->typeMap.emplace(name, index);
  return index;
}

ParseFunction Manager::doGetParserFunction(unsigned index) const {
  std::lock_guard<std::mutex> lk(d_->registryMutex);
  return index < d_->types.size() ? d_->types[index].parse : nullptr;
}

StoreFunction Manager::doGetStoreFunction(const Message* message, unsigned& index) const {
  const char* name = typeid(*message).name();
  std::lock_guard<std::mutex> lk(d_->registryMutex);
  auto found = d_->typeMap.find(name);
  if (found == d_->typeMap.end()) return nullptr;
  index = found->second;
  return d_->types[index].store;
}

void Manager::doSendMessage(const ConnectionUid& uid, const boost::shared_ptr<Message>& message,
                            unsigned flags) {
  if (Connection* c = d_->connection(uid)) c->scheduleMessage(message, flags);
}

void Manager::doStopConnection(const ConnectionUid& uid) {
  if (Connection* c = d_->connection(uid)) c->stop();
}

void Manager::doReconfigureConnection(const ConnectionUid& uid, int what, uint32_t value) {
  if (Connection* c = d_->connection(uid)) c->configure(what, value);
}

void Manager::deleteConnection(Connection* connection) { delete connection; }

}  // namespace kcc
