#include "tunnel/endpoint_status.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "tunnel/log.hpp"
#include "tunnel/tunnel_config.hpp"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Hands the resolver's answers (which may come from any thread, also after
// the pass ended) to the pass's service while it exists.
class ServiceGate {
 public:
  explicit ServiceGate(boost::asio::io_context& service) : service_(&service) {}
  template <typename Fn>
  void post(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (service_ != nullptr) boost::asio::post(*service_, std::forward<Fn>(fn));
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    service_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* service_;
};

// The look-up of one name in one pass, shared by every probe of that name.
// A name not answered within the pass's deadline counts as not resolvable
// for the rest of the pass.
class NameLookup {
 public:
  using Waiter = std::function<void(bool ok, const boost::asio::ip::address& address)>;

  explicit NameLookup(boost::asio::io_context& service) : timer_(service) {}

  void start(const std::shared_ptr<NameLookup>& self, tunnel::Resolver& resolver,
             const std::shared_ptr<ServiceGate>& gate, const std::string& name,
             std::uint16_t port, std::chrono::milliseconds deadline) {
    timer_.expires_after(deadline);
    timer_.async_wait([self, name](const boost::system::error_code& error) {
      if (error || self->state_ != kPending) return;
      QLOG_INFO(tunnel::logger()) << "endpoint status: look-up of " << name << " timed out";
      self->complete(false, {});
    });
    // The resolver may answer (or drop its callback) on its own thread
    // after the pass and its service are gone: the callback holds the
    // look-up only weakly.
    std::weak_ptr<NameLookup> weak = self;
    resolver.resolve(name, std::to_string(port),
                     [weak, gate](bool ok, std::uint32_t address, std::uint16_t) {
                       gate->post([weak, ok, address] {
                         if (auto lookup = weak.lock())
                           lookup->complete(ok, boost::asio::ip::address_v4(ntohl(address)));
                       });
                     });
  }

  // Calls waiter with the answer, at once when it is known.
  void await(Waiter waiter) {
    if (state_ == kPending)
      waiters_.push_back(std::move(waiter));
    else
      waiter(state_ == kResolved, address_);
  }

 private:
  enum State { kPending, kResolved, kFailed };

  void complete(bool ok, const boost::asio::ip::address& address) {
    if (state_ != kPending) return;
    state_ = ok ? kResolved : kFailed;
    address_ = address;
    timer_.cancel();
    std::vector<Waiter> waiters;
    waiters.swap(waiters_);
    for (Waiter& waiter : waiters) waiter(ok, address);
  }

  State state_ = kPending;
  boost::asio::ip::address address_;
  boost::asio::steady_timer timer_;
  std::vector<Waiter> waiters_;
};

class Pass;

// One probe of one address and port: look-up (unless the address is a
// literal), connect, and a deadline over both. A successful connect is
// closed again at once; nothing is sent.
class ConnectHandler : public std::enable_shared_from_this<ConnectHandler> {
 public:
  ConnectHandler(Pass& pass, boost::asio::io_context& service, std::string address,
                 std::uint16_t port)
      : pass_(pass), socket_(service), timer_(service), address_(std::move(address)), port_(port) {}
  ~ConnectHandler() { Close(); }

  void start();

 private:
  void connect(const tcp::endpoint& endpoint) {
    auto self = shared_from_this();
    socket_.async_connect(endpoint, [self](const boost::system::error_code& error) {
      self->finish(!error);
    });
  }
  void finish(bool reachable);
  void Close() {
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Pass& pass_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string address_;
  std::uint16_t port_;
  bool done_ = false;
};

// The probes of one pass: walks the configuration and keeps at most
// maxProbesInFlight probes going.
class Pass {
 public:
  Pass(KyEndpointStatus& owner, boost::asio::io_context& service,
       const TunnelConfig::TunnelConfig& config, const tunnel::EndpointStatusSettings& settings,
       std::chrono::milliseconds deadline)
      : owner_(owner),
        service_(service),
        gate_(std::make_shared<ServiceGate>(service)),
        settings_(settings),
        deadline_(deadline),
        walk_(config.begin()) {}
  ~Pass() { gate_->close(); }

  // Starts probes until the window is full or the walk has ended.
  void fill() {
    if (filling_) return;  // a probe that ended at once, inside the loop below
    filling_ = true;
    const std::size_t window = std::max<std::size_t>(settings_.maxProbesInFlight, 1);
    while (inFlight_ < window && !walk_.isAtEnd()) {
      auto probe = std::make_shared<ConnectHandler>(*this, service_, walk_.address, walk_.port);
      ++walk_;
      ++inFlight_;
      probe->start();
    }
    filling_ = false;
  }

  void probeEnded(const std::string& address, std::uint16_t port, bool reachable) {
    if (!reachable) owner_.AddEndpointPort(address, port);
    --inFlight_;
    fill();
  }

  bool complete() const { return inFlight_ == 0 && walk_.isAtEnd(); }

  std::chrono::milliseconds deadline() const { return deadline_; }

  // The look-up of name in this pass, started by its first probe.
  void lookup(const std::string& name, std::uint16_t port, NameLookup::Waiter waiter) {
    std::shared_ptr<NameLookup>& entry = names_[name];
    if (!entry) {
      entry = std::make_shared<NameLookup>(service_);
      entry->start(entry, *settings_.resolver, gate_, name, port, deadline_);
    }
    entry->await(std::move(waiter));
  }

 private:
  KyEndpointStatus& owner_;
  boost::asio::io_context& service_;
  std::shared_ptr<ServiceGate> gate_;
  const tunnel::EndpointStatusSettings& settings_;
  std::chrono::milliseconds deadline_;
  TunnelConfig::Iterator walk_;
  std::size_t inFlight_ = 0;
  bool filling_ = false;
  std::map<std::string, std::shared_ptr<NameLookup>> names_;
};

void ConnectHandler::start() {
  auto self = shared_from_this();
  timer_.expires_after(pass_.deadline());
  timer_.async_wait([self](const boost::system::error_code& error) {
    if (!error) self->finish(false);
  });
  boost::system::error_code error;
  const boost::asio::ip::address literal = boost::asio::ip::make_address(address_, error);
  if (!error) {
    connect(tcp::endpoint(literal, port_));
    return;
  }
  pass_.lookup(address_, port_, [self](bool ok, const boost::asio::ip::address& address) {
    if (self->done_) return;
    if (ok)
      self->connect(tcp::endpoint(address, self->port_));
    else
      self->finish(false);
  });
}

void ConnectHandler::finish(bool reachable) {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  Close();  // also ends a connect still under way
  pass_.probeEnded(address_, port_, reachable);
}

// Ranges of each endpoint in ascending order: probes end in any order, and
// the same result must give the same report.
TunnelConfig::EndpointSet sortedRanges(const TunnelConfig::EndpointSet& set) {
  TunnelConfig::EndpointSet sorted = set;
  for (auto& entry : sorted) {
    auto& ranges = entry.second.ranges;
    std::sort(ranges.begin(), ranges.end(),
              [](const TunnelConfig::PortRange& a, const TunnelConfig::PortRange& b) {
                return a.first < b.first;
              });
  }
  return sorted;
}

}  // namespace

// ---------------------------------------------------------------------------
// EndpointEvent

bool EndpointEvent::Wait(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex);
  return cond.wait_for(lock, time, [this] { return flag; });
}

void EndpointEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex);
  flag = true;
  if (activeService != nullptr) activeService->stop();
  cond.notify_one();
}

void EndpointEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  flag = false;
}

// ---------------------------------------------------------------------------
// KyEndpointStatus

KyEndpointStatus::KyEndpointStatus(const tunnel::EndpointStatusSettings& settings)
    : settings_(settings), event(std::make_unique<EndpointEvent>()) {
  if (!settings_.resolver) settings_.resolver = tunnel::systemResolver();
}

KyEndpointStatus::~KyEndpointStatus() {
  Stop();
}

void KyEndpointStatus::SetChangeCallback(std::function<void()> callback) {
  changed_ = std::move(callback);
}

void KyEndpointStatus::Start() {
  if (running_) return;
  event->Reset();
  event->thread = std::thread([this] { ParseTheEndpoints(); });
  running_ = true;
}

void KyEndpointStatus::Stop() {
  if (!running_) return;
  event->Set();
  if (event->thread.joinable()) event->thread.join();
  running_ = false;
}

std::string KyEndpointStatus::GetOfflinePorts() const {
  std::lock_guard<std::mutex> lock(event->mutex);
  return offlinePorts;
}

void KyEndpointStatus::SetOfflinePorts(const std::string& report) {
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    if (report == offlinePorts) return;
    offlinePorts = report;
  }
  // Outside the lock, so that the callback may read the report.
  if (changed_) changed_();
}

void KyEndpointStatus::AddEndpointPort(const std::string& address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(event->mutex);
  offline.addEndpointPort(address, port);
}

std::string KyEndpointStatus::MakeReport(const TunnelConfig::EndpointSet& set) {
  std::string text;
  TunnelConfig::EndpointSetSerializerV1 v1;
  if (!set.empty()) v1.serialize(set, text);
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string report;
  for (int shift = 0; shift < 32; shift += 8) report += static_cast<char>((length >> shift) & 0xFF);
  return report + text;
}

void KyEndpointStatus::ParseTheEndpoints() {
  const TunnelConfig::TunnelConfig* config = config_;
  if (config == nullptr || !config->isTunnelAllowed() || !config->isScanTunneledPortsAllowed()) {
    QLOG_INFO(tunnel::logger()) << "endpoint status: nothing to probe";
    return;
  }
  std::chrono::milliseconds deadline = settings_.firstDeadline;
  for (;;) {
    if (!RunPass(*config, deadline)) {
      std::lock_guard<std::mutex> lock(event->mutex);
      if (event->flag) break;
    }
    if (event->Wait(settings_.interval)) break;
    deadline = settings_.deadline;
  }
  QLOG_DEBUG(tunnel::logger()) << "endpoint status: scan thread ends";
}

bool KyEndpointStatus::RunPass(const TunnelConfig::TunnelConfig& config,
                               std::chrono::milliseconds deadline) {
  boost::asio::io_context service;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->flag) return false;
    offline.clear();
    event->activeService = &service;
  }
  bool complete = false;
  {
    Pass pass(*this, service, config, settings_, deadline);
    boost::asio::post(service, [&pass] { pass.fill(); });
    try {
      service.run();
      complete = pass.complete();
    } catch (const std::exception& e) {
      QLOG_ERROR(tunnel::logger()) << "endpoint status: pass ended by an error: " << e.what();
    } catch (...) {
      QLOG_ERROR(tunnel::logger()) << "endpoint status: pass ended by an error";
    }
  }
  TunnelConfig::EndpointSet found;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    event->activeService = nullptr;
    found = sortedRanges(offline);
  }
  // The probes still queued on the service go with it; none of them runs.
  if (!complete) return false;
  // With nothing unreachable, the empty report replaces a stored one, so
  // that guests learn about the recovery; before any report nothing is
  // stored.
  if (!found.empty() || !GetOfflinePorts().empty()) SetOfflinePorts(MakeReport(found));
  ++completedPasses_;  // counted once its result is out
  return true;
}
