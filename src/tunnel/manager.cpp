#include "tunnel/manager.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/thread/tss.hpp>
#include <cstring>
#include <exception>
#include <thread>

#include "base/util/log_text.hpp"
#include "tunnel/log.hpp"
#include "tunnel/manager_data.hpp"

namespace tunnel {

const std::uint16_t iniReadBufferCount = 4;
const std::uint16_t iniWriteBufferCount = 4;

void LogStub::line(const char*, unsigned int) {}
bool LogStub::release() {
  return true;
}

void NotificationAcceptorBase::createConnection(std::pair<std::uint16_t, std::uint16_t> const&,
                                                int, int, const char*) {}
void NotificationAcceptorBase::destroyConnection(std::pair<std::uint16_t, std::uint16_t> const&,
                                                 int, int, const char*) {}

namespace {

class DefaultLogStub : public LogStub {
 public:
  void line(const char*, unsigned int) override {}
  bool release() override { return false; }
};

DefaultLogStub defaultLogStub;

// The manager of the service thread that runs the current handler; the slot
// never owns the manager.
void manager_destructor_cbk(Manager*) {}
boost::thread_specific_ptr<Manager> ms(manager_destructor_cbk);

// Runs fn on the current service thread's manager, if any.
template <typename Fn>
void onManager(Fn&& fn) {
  if (Manager* m = ms.get()) fn(m->data());
}

// Posts one step of the connection (idx, uid) to the service; the step is
// dropped when that connection no longer exists.
void postSessionStep(Manager::Data& d, std::uint16_t idx, std::uint16_t uid, const char* name,
                     void (Session::*step)()) {
  d.post([idx, uid, name, step] {
    onManager([&](Manager::Data& m) {
      Session* s = m.session(idx, uid);
      QLOG_DEBUG(logger()) << name << " " << idx << " " << uid << (s != nullptr ? "" : " none");
      if (s != nullptr) (s->*step)();
    });
  });
}

class SystemResolver : public Resolver {
 public:
  void resolve(const std::string& host, const std::string& port, Done done) override {
    std::thread([host, port, done] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      addrinfo* result = nullptr;
      const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
      if (rc != 0) {
        QLOG_ERROR(logger()) << "resolve error: " << gai_strerror(rc);
        done(false, 0, 0);
        return;
      }
      bool found = false;
      std::uint32_t address = 0;
      std::uint16_t portValue = 0;
      for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        address = in->sin_addr.s_addr;
        portValue = in->sin_port;
        found = true;
        break;
      }
      freeaddrinfo(result);
      done(found, address, portValue);
    }).detach();
  }
};

}  // namespace

std::shared_ptr<Resolver> systemResolver() {
  static const std::shared_ptr<Resolver> instance = std::make_shared<SystemResolver>();
  return instance;
}

void deliverResolved(std::uint16_t idx, std::uint16_t uid, bool ok, std::uint32_t address,
                     std::uint16_t port) {
  onManager([&](Manager::Data& m) {
    if (Session* s = m.session(idx, uid)) s->resolved(ok, address, port);
  });
}

// ---------------------------------------------------------------------------
// Service thread

class ServiceRunner {
 public:
  ServiceRunner(Manager* manager, std::shared_ptr<Manager::Data::Service> service)
      : manager_(manager), service_(std::move(service)) {}

  void operator()() {
    QLOG_DEBUG(logger()) << "ServiceRunner start";
    ms.reset(manager_);
    {
      auto guard = boost::asio::make_work_guard(*service_);
      // A handler that throws is logged; the service runs on. (Session
      // handlers catch their own exceptions and close their session.)
      for (;;) {
        try {
          service_->run();
          break;
        } catch (const std::exception& e) {
          QLOG_ERROR(logger()) << "handler failed: " << e.what();
        } catch (...) {
          QLOG_ERROR(logger()) << "handler failed";
        }
      }
      manager_->data().reset();
      QLOG_DEBUG(logger()) << "ServiceRunner exit";
    }
    ms.release();
  }

 private:
  Manager* manager_;
  std::shared_ptr<Manager::Data::Service> service_;
};

// ---------------------------------------------------------------------------
// Manager::Data

Manager::Data::Data(Manager& owner, LogStub* stub, bool waitAcceptOption, bool notifyOption,
                    const ManagerSettings& managerSettings)
    : manager(owner),
      waitAccept(waitAcceptOption),
      notify(notifyOption || waitAcceptOption),
      settings(managerSettings),
      logstub(stub != nullptr ? stub : &defaultLogStub) {
  if (!settings.resolver) settings.resolver = systemResolver();
}

Manager::Data::~Data() {
  for (Slot& slot : sessions) delete slot.session;
}

Session* Manager::Data::newConnectSession(std::uint16_t idx, std::uint16_t uid) {
  if (idx >= sessions.size()) sessions.resize(static_cast<std::size_t>(idx) + 1);
  Slot& slot = sessions[idx];
  if (slot.session != nullptr) {
    QLOG_DEBUG(logger()) << "session allready on pos : " << idx << " " << uid;
    return nullptr;
  }
  auto* created = new Session(*this, *service, iniReadBufferCount, iniWriteBufferCount);
  created->idx = idx;
  slot.session = created;
  slot.uid = uid;
  ++liveSessions;
  QLOG_DEBUG(logger()) << "created " << idx << " " << uid;
  return created;
}

Session* Manager::Data::session(std::uint16_t idx, std::uint16_t uid) {
  if (idx >= sessions.size()) return nullptr;
  const Slot& slot = sessions[idx];
  return slot.uid == uid ? slot.session : nullptr;
}

std::uint16_t Manager::Data::releaseSession(std::uint16_t idx) {
  Slot& slot = sessions[idx];
  const std::uint16_t old = slot.uid;
  QLOG_DEBUG(logger()) << idx << " " << old;
  Session* released = slot.session;
  slot.session = nullptr;
  slot.uid = static_cast<std::uint16_t>(old + 1);
  if (released != nullptr) --liveSessions;
  if (notify && released != nullptr && released->announced) {
    NotificationData event;
    event.type = 1;
    event.port = released->port;
    event.port2 = released->port2;
    event.address = released->address;
    event.id = {idx, old};
    addNotification(event);
  }
  return old;
}

void Manager::Data::addNotification(const NotificationData& event) {
  notifications.push_back(event);
  readSome();
}

void Manager::Data::reset() {
  {
    std::lock_guard<std::mutex> lock(readMutex);
    readsomesize = 0;
    more = false;
    readstate = 0;
    readsrclen = 0;
    readsomebuflen = 0;
    readsrc = nullptr;
    readsomebuf = nullptr;
    readq.clear();
  }
  for (Slot& slot : sessions) delete slot.session;
  sessions.clear();
  liveSessions = 0;
}

namespace {

// A dotted IPv4 address and a decimal port need no look-up.
bool numericDestination(const std::string& host, const std::string& port,
                        boost::asio::ip::tcp::endpoint& endpoint) {
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  endpoint = boost::asio::ip::tcp::endpoint(
      boost::asio::ip::address_v4(ntohl(parsed.s_addr)), static_cast<unsigned short>(value));
  return true;
}

}  // namespace

void Manager::Data::connect(std::uint16_t idx, std::uint16_t uid, const std::string& text) {
  if (idx < sessions.size() && sessions[idx].session != nullptr) {
    // The slot's previous connection is still closing: try again later.
    QLOG_DEBUG(logger()) << "ConnectCommand reschedule " << idx << " " << uid;
    post([idx, uid, text] { onManager([&](Data& d) { d.connect(idx, uid, text); }); });
    return;
  }
  if (liveSessions >= settings.maxConnections) {
    QLOG_INFO(logger()) << "ConnectCommand refused, " << liveSessions
                        << " connections open: " << idx << " " << uid;
    pushFrame(idx, uid, CmdClose);
    return;
  }
  Session* created = newConnectSession(idx, uid);
  QLOG_DEBUG(logger()) << "ConnectCommand " << idx << " " << uid;
  // host:port, split at the last colon, each part up to a zero byte.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    created->start(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    return;
  }
  std::string host = text.substr(0, colon);
  host = host.substr(0, host.find('\0'));
  std::string port = text.substr(colon + 1);
  port = port.substr(0, port.find('\0'));
  QLOG_DEBUG(logger()) << "query " << logged(host) << ":" << logged(port);
  boost::asio::ip::tcp::endpoint endpoint;
  if (numericDestination(host, port, endpoint)) {
    created->start(endpoint);
  } else {
    created->resolve(host, port);
  }
}

// --- outgoing stream ---------------------------------------------------------

void Manager::Data::pushFrame(std::uint16_t idx, std::uint16_t uid, std::uint8_t cmd) {
  ReadRequest request;
  request.idx = idx;
  request.uid = uid;
  request.cmd = cmd;
  readq.push_back(request);
  readSome();
}

void Manager::Data::pushRead(std::uint16_t idx, const char* data, std::size_t length) {
  ReadRequest request;
  request.idx = idx;
  request.uid = sessions[idx].uid;
  request.cmd = CmdData;
  request.data = data;
  request.length = length;
  QLOG_DEBUG(logger()) << "sesidx " << idx << " " << request.uid << " buf = "
                       << static_cast<const void*>(data) << " readbuflen " << length;
  readq.push_back(request);
  readSome();
}

void Manager::Data::pushComplete(std::uint16_t idx) {
  QLOG_DEBUG(logger()) << "sesidx " << idx << " " << sessions[idx].uid;
  pushFrame(idx, sessions[idx].uid, CmdComplete);
}

void Manager::Data::pushClose(Session* closing, std::uint16_t uid) {
  QLOG_DEBUG(logger()) << "sesidx " << closing->idx << " " << uid;
  pushFrame(closing->idx, uid, CmdClose);
}

void Manager::Data::readSome() {
  std::lock_guard<std::mutex> lock(readMutex);
  readSomeLocked();
}

void Manager::Data::readSome(char* buffer, unsigned int size, std::uint64_t serial) {
  std::lock_guard<std::mutex> lock(readMutex);
  // A read that has already returned is never filled.
  if (serial != readSerial || state != 1) return;
  readsomebuf = buffer;
  readsomebuflen = size;
  QLOG_DEBUG(logger()) << "readsomebuflen = " << size;
  readSomeLocked();
}

void Manager::Data::readSomeLocked() {
  if (readsomebuf == nullptr) {
    QLOG_DEBUG(logger()) << "empty buffer";
    return;
  }
  if (readq.empty() && notifications.empty()) {
    QLOG_DEBUG(logger()) << "empty queue";
    return;
  }
  QLOG_DEBUG(logger()) << "readq.size = " << readq.size();
  std::size_t total = 0;
  auto copy = [&]() -> bool {  // true when the chunk is done
    const std::size_t n = std::min(readsrclen, readsomebuflen);
    std::memcpy(readsomebuf, readsrc, n);
    readsomebuf += n;
    readsrc += n;
    readsomebuflen -= n;
    readsrclen -= n;
    total += n;
    return readsrclen == 0;
  };
  bool full = false;
  while (!readq.empty() && !full) {
    const ReadRequest& front = readq.front();
    switch (readstate) {
      case 0: {
        BufferHeader h;
        h.idx = front.idx;
        h.uid = front.uid;
        h.length = static_cast<std::uint16_t>(front.length);
        h.cmd = front.cmd;
        h.save(readheader, kHeaderSize);
        readsrc = readheader;
        readsrclen = kHeaderSize;
        readstate = 1;
        break;
      }
      case 1:
        if (!copy()) {
          full = true;
        } else {
          readstate = 2;
        }
        break;
      case 2:
        if (front.data == nullptr) {
          readstate = 0;
          readq.pop_front();
        } else {
          readsrc = front.data;
          readsrclen = front.length;
          readstate = 3;
        }
        break;
      default:
        if (!copy()) {
          full = true;
        } else {
          releaseRequest();
          readstate = 0;
        }
        break;
    }
  }
  readsomesize = static_cast<int>(total);
  if (total == 0) {
    readsomesize = -1;
    more = false;
  } else {
    more = !readq.empty();
  }
  readsomebuf = nullptr;
  readsomebuflen = 0;
  delivered.assign(notifications.begin(), notifications.end());
  notifications.clear();
  readCond.notify_all();
  QLOG_DEBUG(logger()) << "readsomesize = " << readsomesize << " readsomecrtsize = " << total;
}

void Manager::Data::releaseRequest() {
  const ReadRequest front = readq.front();
  readq.pop_front();
  if (front.idx < sessions.size() && sessions[front.idx].uid == front.uid &&
      sessions[front.idx].session != nullptr) {
    const std::uint16_t idx = front.idx;
    const std::uint16_t uid = front.uid;
    // Counted here, before read() can hand the frame to the guest: the
    // guest's Complete for it may be posted (and run) ahead of any step
    // posted from here.
    sessions[idx].session->copied();
    post([idx, uid] {
      onManager([&](Data& d) {
        if (Session* s = d.session(idx, uid)) s->requestCompleted();
      });
    });
  }
}

// --- incoming stream ---------------------------------------------------------

bool Manager::Data::takePiece(std::uint64_t serial, char* dst, const char* src,
                              std::size_t length) {
  std::lock_guard<std::mutex> lock(writeMutex);
  if (serial != writeSerial) return false;
  if (length != 0) std::memcpy(dst, src, length);
  if (--writeallcnt == 0) writeCond.notify_all();
  QLOG_DEBUG(logger()) << "writeallcnt = " << writeallcnt;
  return true;
}

void Manager::Data::releasePiece(std::uint64_t serial) {
  std::lock_guard<std::mutex> lock(writeMutex);
  if (serial != writeSerial) return;
  if (--writeallcnt == 0) writeCond.notify_all();
  QLOG_DEBUG(logger()) << "writeallcnt = " << writeallcnt;
}

// ---------------------------------------------------------------------------
// Manager

Manager::Manager(LogStub* stub, bool waitAccept, bool notify)
    : Manager(stub, waitAccept, notify, ManagerSettings()) {}

Manager::Manager(LogStub* stub, bool waitAccept, bool notify, const ManagerSettings& settings)
    : d_(std::make_unique<Data>(*this, stub, waitAccept, notify, settings)) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Create tunnel manager";
}

Manager::~Manager() {
  QLOG_TRACE(logger());
  stop(true);
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Destroy tunnel manager";
  LogStub* stub = d_->logstub;
  d_.reset();
  if (stub->release()) delete stub;
}

unsigned int Manager::maxConnections() const {
  return d_->settings.maxConnections;
}

int Manager::start() {
  QLOG_TRACE(logger());
  stop(true);
  Data& d = *d_;
  auto service = std::make_shared<Data::Service>(1);
  {
    std::lock_guard<std::mutex> state(d.stateMutex);
    std::lock_guard<std::mutex> write(d.writeMutex);
    std::lock_guard<std::mutex> read(d.readMutex);
    d.state = 1;
    // The parser starts afresh with every run.
    d.writestate = 0;
    d.writedst = nullptr;
    d.writeremain = 0;
    d.writeallcnt = 0;
    {
      std::lock_guard<std::mutex> post(d.postMutex);
      d.service = service;
    }
    d.work = std::make_unique<boost::asio::executor_work_guard<Data::Service::executor_type>>(
        service->get_executor());
    d.thread = boost::thread(ServiceRunner(this, service));
  }
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Start tunnel manager";
  return 0;
}

void Manager::stop(bool wait) {
  Data& d = *d_;
  std::unique_lock<std::mutex> state(d.stateMutex);
  if (d.state == 0) {
    QLOG_TRACE(logger());
    return;
  }
  if (d.state == 1) {
    {
      std::lock_guard<std::mutex> write(d.writeMutex);
      std::lock_guard<std::mutex> read(d.readMutex);
      d.state = 2;
      d.readCond.notify_all();
      d.writeCond.notify_all();
    }
    QLOG_DEBUG(logger()) << static_cast<const void*>(this) << " Stop tunnel manager";
    std::lock_guard<std::mutex> post(d.postMutex);
    if (d.service) d.service->stop();
  }
  if (!wait) return;
  if (d.thread.joinable()) d.thread.join();
  d.stateCond.wait(state, [&d] { return d.usecnt == 0; });
  d.work.reset();
  std::shared_ptr<Data::Service> old;
  {
    std::lock_guard<std::mutex> post(d.postMutex);
    old.swap(d.service);
  }
  old.reset();  // handlers still queued are destroyed without running
  d.state = 0;
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Stopped tunnel manager";
}

void Manager::use() {
  std::lock_guard<std::mutex> lock(d_->stateMutex);
  ++d_->usecnt;
  QLOG_DEBUG(logger()) << "usecnt = " << d_->usecnt;
}

void Manager::release() {
  std::lock_guard<std::mutex> lock(d_->stateMutex);
  if (d_->usecnt > 0) --d_->usecnt;
  QLOG_DEBUG(logger()) << "usecnt = " << d_->usecnt;
  if (d_->usecnt == 0 && d_->state == 2) d_->stateCond.notify_all();
}

int Manager::read(char* buffer, unsigned int size, unsigned int, unsigned int timeoutMs,
                  bool* moreOut) {
  Data& d = *d_;
  QLOG_DEBUG(logger()) << size;
  std::unique_lock<std::mutex> lock(d.readMutex);
  if (d.state != 1) {
    QLOG_DEBUG(logger()) << "stopping";
    return -2;
  }
  const std::uint64_t serial = ++d.readSerial;
  d.readsomesize = 0;
  d.post([buffer, size, serial] {
    onManager([&](Data& data) { data.readSome(buffer, size, serial); });
  });
  auto ready = [&d] { return d.readsomesize != 0 || d.state != 1; };
  bool timedOut = false;
  if (timeoutMs != 0) {
    timedOut = !d.readCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  } else {
    d.readCond.wait(lock, ready);
  }
  // Withdraw the read: nothing is written into buffer after this.
  const int outcome = d.readsomesize;
  d.readsomesize = 0;
  d.readsomebuf = nullptr;
  d.readsomebuflen = 0;
  ++d.readSerial;
  if (d.state != 1) {
    QLOG_DEBUG(logger()) << "stopping";
    return -2;
  }
  if (timedOut && outcome == 0) {
    if (moreOut != nullptr) *moreOut = d.more;
    QLOG_DEBUG(logger()) << -3;
    return -3;
  }
  const int result = outcome == -1 ? 0 : outcome;
  if (moreOut != nullptr) *moreOut = d.more;
  QLOG_DEBUG(logger()) << result;
  return result;
}

int Manager::write(const char* data, unsigned int size, unsigned int) {
  Data& d = *d_;
  QLOG_DEBUG(logger()) << size;
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(d.writeMutex);
    if (d.state != 1) return 0;
    d.writeallcnt = 0;
    serial = ++d.writeSerial;
  }
  auto postPiece = [&d, serial](std::uint16_t idx, std::uint16_t uid, const char* p,
                                std::size_t n, bool isEnd) {
    {
      std::lock_guard<std::mutex> lock(d.writeMutex);
      ++d.writeallcnt;
    }
    d.post([idx, uid, p, n, isEnd, serial] {
      onManager([&](Data& m) {
        Session* s = m.session(idx, uid);
        if (s == nullptr) {
          QLOG_DEBUG(logger()) << "DataCommand no session " << idx << " " << uid << " " << n;
          m.releasePiece(serial);
          return;
        }
        QLOG_DEBUG(logger()) << "DataCommand " << idx << " " << uid << " " << n;
        s->write(serial, p, n, isEnd);
      });
    });
  };

  const char* p = data;
  std::size_t left = size;
  bool stopped = false;
  bool finish = false;
  while (!finish) {
    switch (d.writestate) {
      case 0:  // header prepare
        d.writedst = d.rawheader;
        d.writeremain = kHeaderSize;
        d.writestate = 1;
        break;
      case 1: {  // header read
        const std::size_t n = std::min(d.writeremain, left);
        std::memcpy(d.writedst, p, n);
        d.writedst += n;
        d.writeremain -= n;
        p += n;
        left -= n;
        if (d.writeremain != 0) {
          finish = true;
          break;
        }
        d.writestate = 2;
        if (d.header.load(d.rawheader, kHeaderSize) < 0) {
          stop(false);
          stopped = true;
          finish = true;
          break;
        }
        QLOG_DEBUG(logger()) << "WriteAllCommand " << d.header.idx << " " << d.header.uid << " "
                             << d.header.length;
        if (d.header.cmd == CmdData) {
          d.writeremain = d.header.length;
          if (d.header.length == 0) {
            // An empty frame: one empty piece, answered with Complete.
            postPiece(d.header.idx, d.header.uid, p, 0, true);
            d.writestate = 0;
          }
        }
        break;
      }
      case 2:  // command
        switch (d.header.cmd) {
          case CmdData: {
            if (left == 0) {
              finish = true;
              break;
            }
            const std::size_t piece = std::min(left, d.writeremain);
            const bool isEnd = left >= d.writeremain;
            QLOG_DEBUG(logger()) << "cmd.buflen = " << piece << " size = " << d.writeremain
                                 << " buflen = " << left;
            d.writeremain -= piece;
            postPiece(d.header.idx, d.header.uid, p, piece, isEnd);
            p += piece;
            left -= piece;
            if (isEnd) d.writestate = 0;
            break;
          }
          case CmdConnect:
            d.connectText.clear();
            d.writeremain = d.header.length;
            d.writestate = 3;
            break;
          case CmdClose:
            postSessionStep(d, d.header.idx, d.header.uid, "CloseCommand", &Session::requestClose);
            d.writestate = 0;
            break;
          case CmdComplete:
            postSessionStep(d, d.header.idx, d.header.uid, "CompleteCommand", &Session::complete);
            d.writestate = 0;
            break;
          default:
            // A command no peer sends: its payload is passed over.
            d.writeremain = d.header.length;
            d.writestate = 5;
            break;
        }
        break;
      case 3: {  // Connect text
        const std::size_t n = std::min(d.writeremain, left);
        d.connectText.append(p, n);
        d.writeremain -= n;
        p += n;
        left -= n;
        if (d.writeremain != 0) {
          finish = true;
          break;
        }
        d.writestate = 4;
        QLOG_INFO(logger()) << "WriteAllConnectResolve: " << logged(d.connectText.c_str());
        break;
      }
      case 4: {  // Connect: resolved on the service thread
        const std::uint16_t idx = d.header.idx;
        const std::uint16_t uid = d.header.uid;
        std::string text = d.connectText;
        d.post([idx, uid, text] { onManager([&](Data& m) { m.connect(idx, uid, text); }); });
        d.writestate = 0;
        break;
      }
      default: {  // skipping an unknown command's payload
        const std::size_t n = std::min(d.writeremain, left);
        d.writeremain -= n;
        p += n;
        left -= n;
        if (d.writeremain != 0) {
          finish = true;
          break;
        }
        d.writestate = 0;
        break;
      }
    }
  }

  std::unique_lock<std::mutex> lock(d.writeMutex);
  QLOG_DEBUG(logger()) << "d.writeallcnt " << d.writeallcnt;
  d.writeCond.wait(lock, [&d] { return d.writeallcnt == 0 || d.state != 1; });
  // From here on no piece of this call is read any more.
  ++d.writeSerial;
  d.writeallcnt = 0;
  const int rv = (!stopped && d.state == 1) ? static_cast<int>(size) : 0;
  QLOG_DEBUG(logger()) << "rv = " << rv;
  return rv;
}

unsigned int Manager::popNotifications(NotificationAcceptorBase& acceptor) {
  std::vector<Data::NotificationData> events;
  {
    std::lock_guard<std::mutex> lock(d_->readMutex);
    events = d_->delivered;
  }
  for (const Data::NotificationData& event : events) {
    in_addr in{};
    in.s_addr = event.address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    if (event.type == 0) {
      acceptor.createConnection(event.id, event.port, event.port2, text);
    } else if (event.type == 1) {
      acceptor.destroyConnection(event.id, event.port, event.port2, text);
    }
  }
  return static_cast<unsigned int>(events.size());
}

void Manager::acceptSocket(std::pair<std::uint16_t, std::uint16_t> const& id) {
  postSessionStep(*d_, id.first, id.second, "AcceptCommand", &Session::accept);
}

void Manager::eraseSocket(std::pair<std::uint16_t, std::uint16_t> const& id) {
  postSessionStep(*d_, id.first, id.second, "CloseCommand", &Session::requestClose);
}

}  // namespace tunnel
