#include "tunnel/endpoint_status.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tunnel/tunnel_config.hpp"

namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 held by this test: bound but closed (connects are
// refused) until listen(), closed again by shut().
class LoopbackPort {
 public:
  explicit LoopbackPort(std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t length = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackPort() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  void listen(int backlog = SOMAXCONN) { ASSERT_EQ(::listen(fd_, backlog), 0); }
  // Stops listening; the port stays bound to this socket and refuses.
  void shut() { shutdown(fd_, SHUT_RDWR); }
  // Takes the probes' connections off the accept queue. Each is closed once
  // the probe has closed its end, so that no TIME_WAIT holds this port.
  void drain() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      accepted_.push_back(c);
    for (auto it = accepted_.begin(); it != accepted_.end();) {
      char byte;
      const ssize_t n = recv(*it, &byte, 1, MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close(*it);
        it = accepted_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// A listener whose accept queue is full: further connection attempts get
// no answer at all.
class BlackHole {
 public:
  BlackHole() {
    port_.listen(0);
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port_.port());
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
  }
  ~BlackHole() {
    for (int fd : fillers_) close(fd);
  }
  std::uint16_t port() const { return port_.port(); }

 private:
  LoopbackPort port_;
  std::vector<int> fillers_;
};

// Look-ups that never answer; the first call fulfils `called`.
class SilentResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done) override {
    if (!signalled_.exchange(true)) called.set_value();
  }
  std::promise<void> called;

 private:
  std::atomic<bool> signalled_{false};
};

// Keeps every look-up's callback until the test answers or drops it.
class HoldingResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done done) override {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(done));
  }
  std::mutex mutex;
  std::vector<Done> held;
};

// Every look-up fails at once.
class FailingResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done done) override { done(false, 0, 0); }
};

// Every look-up throws out of the pass's service.
class ThrowingResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done) override {
    ++calls;
    throw std::runtime_error("resolver broke");
  }
  std::atomic<int> calls{0};
};

// The report of a V1 text: u32 little-endian length, then the text.
std::string report(const std::string& text) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + text;
}

std::string loopback(std::uint16_t port) {
  return "[127.0.0.1]" + std::to_string(port);
}

// Waits (generously: the machine may be loaded) until pred holds, taking
// the probes' connections off the given listeners meanwhile.
template <typename Pred>
bool eventually(Pred pred, std::initializer_list<LoopbackPort*> listeners = {}) {
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    for (LoopbackPort* listener : listeners) listener->drain();
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count - 2;  // "." and ".."
}

class EndpointStatusTest : public ::testing::Test {
 protected:
  // Probes that end quickly on loopback get deadlines far beyond anything a
  // loaded machine needs; passes follow each other closely.
  static tunnel::EndpointStatusSettings fast() {
    tunnel::EndpointStatusSettings settings;
    settings.firstDeadline = 60s;
    settings.deadline = 60s;
    settings.interval = 5ms;
    return settings;
  }

  void make(const tunnel::EndpointStatusSettings& settings = fast()) {
    status = std::make_unique<KyEndpointStatus>(settings);
    status->SetTunnelConfig(&config);
    status->SetChangeCallback([this] { ++changes; });
  }

  // Starts a first pass that waits on a look-up that never answers (and on
  // whatever else the configuration names) with a deadline far beyond the
  // test; returns once that pass is under way.
  void startHangingPass() {
    config.allowed.addEndpointPort("silent.test", 7);
    auto settings = fast();
    settings.firstDeadline = 150s;
    auto resolver = std::make_shared<SilentResolver>();
    settings.resolver = resolver;
    make(settings);
    std::future<void> called = resolver->called.get_future();
    status->Start();
    ASSERT_EQ(called.wait_for(120s), std::future_status::ready);
  }

  // Waits until `more` passes beyond the current count have ended.
  bool passes(unsigned more, std::initializer_list<LoopbackPort*> listeners = {}) {
    const unsigned target = status->CompletedPasses() + more;
    return eventually([&] { return status->CompletedPasses() >= target; }, listeners);
  }

  TunnelConfig::TunnelConfig config;
  std::atomic<int> changes{0};
  std::unique_ptr<KyEndpointStatus> status;
};

TEST_F(EndpointStatusTest, ReportFollowsReachabilityAndChangesOnlyWhenItDiffers) {
  LoopbackPort p1, p2;
  p1.listen();
  config.allowed.addEndpointPort("127.0.0.1", p1.port());
  config.allowed.addEndpointPort("127.0.0.1", p2.port());
  make();
  status->Start();
  EXPECT_TRUE(status->IsRunning());

  ASSERT_TRUE(passes(1, {&p1}));
  EXPECT_EQ(status->GetOfflinePorts(), report(loopback(p2.port())));
  EXPECT_EQ(changes, 1);

  ASSERT_TRUE(passes(2, {&p1}));  // identical passes report nothing new
  EXPECT_EQ(changes, 1);

  // Every port reachable again: the empty report, once.
  p2.listen();
  ASSERT_TRUE(passes(2, {&p1, &p2}));
  EXPECT_EQ(status->GetOfflinePorts(), std::string(4, '\0'));
  EXPECT_EQ(changes, 2);
  ASSERT_TRUE(passes(2, {&p1, &p2}));
  EXPECT_EQ(changes, 2);

  p1.shut();
  ASSERT_TRUE(passes(2, {&p2}));
  EXPECT_EQ(status->GetOfflinePorts(), report(loopback(p1.port())));
  EXPECT_EQ(changes, 3);

  status->Stop();
  EXPECT_FALSE(status->IsRunning());
}

TEST_F(EndpointStatusTest, AllReachableFromTheStartStoresNothing) {
  LoopbackPort p1;
  p1.listen();
  config.allowed.addEndpointPort("127.0.0.1", p1.port());
  make();
  status->Start();
  ASSERT_TRUE(passes(2, {&p1}));
  EXPECT_EQ(status->GetOfflinePorts(), "");
  EXPECT_EQ(changes, 0);
}

TEST_F(EndpointStatusTest, ReportSurvivesStopAndStartBeginsAnew) {
  LoopbackPort p1;
  config.allowed.addEndpointPort("127.0.0.1", p1.port());
  make();
  status->Start();
  status->Start();  // running: nothing happens
  ASSERT_TRUE(passes(1));
  status->Stop();
  status->Stop();
  EXPECT_FALSE(status->IsRunning());
  EXPECT_EQ(status->GetOfflinePorts(), report(loopback(p1.port())));

  p1.listen();
  status->Start();
  ASSERT_TRUE(passes(1, {&p1}));
  EXPECT_EQ(status->GetOfflinePorts(), std::string(4, '\0'));
  EXPECT_EQ(changes, 2);
}

TEST_F(EndpointStatusTest, NothingIsProbedWithoutPortsOrScanning) {
  LoopbackPort closed;
  struct Case {
    const char* name;
    bool withConfig;
    bool blockAll;
    bool scan;
  } cases[] = {
      {"no configuration", false, false, true},
      {"every allowed port blocked", true, true, true},
      {"scanning switched off", true, false, false},
  };
  struct Idle {
    TunnelConfig::TunnelConfig config;
    KyEndpointStatus status{EndpointStatusTest::fast()};
  };
  std::vector<std::unique_ptr<Idle>> idle;
  for (const Case& c : cases) {
    idle.push_back(std::make_unique<Idle>());
    Idle& i = *idle.back();
    i.config.allowed.addEndpointPort("127.0.0.1", closed.port());
    if (c.blockAll) i.config.blocked.addEndpointPort("127.0.0.1", closed.port());
    i.config.scanTunneledPorts = c.scan;
    if (c.withConfig) i.status.SetTunnelConfig(&i.config);
    i.status.Start();
  }
  // The same port with scanning on is found offline meanwhile.
  config.allowed.addEndpointPort("127.0.0.1", closed.port());
  make();
  status->Start();
  ASSERT_TRUE(passes(2));
  for (size_t n = 0; n < idle.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    KyEndpointStatus& s = idle[n]->status;
    EXPECT_TRUE(s.IsRunning());
    EXPECT_EQ(s.CompletedPasses(), 0u);
    EXPECT_EQ(s.GetOfflinePorts(), "");
    s.Stop();
    EXPECT_FALSE(s.IsRunning());
  }
}

// Probes end in any order; the report must not depend on it.
TEST_F(EndpointStatusTest, ReportListsPortsInAscendingOrder) {
  TunnelConfig::Endpoint endpoint("gone.test");
  for (std::uint16_t port : {9, 3, 6}) endpoint.addPortRange({port, port});
  config.allowed.addEndpoint(endpoint);
  auto settings = fast();
  settings.resolver = std::make_shared<FailingResolver>();
  make(settings);
  status->Start();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(status->GetOfflinePorts(), report("[gone.test]3,6,9"));
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(changes, 1);
}

// A connect that gets no answer and a name that is never resolved both
// count as unreachable at the deadline.
TEST_F(EndpointStatusTest, UnansweredProbesCountAsUnreachableAtTheDeadline) {
  BlackHole hole;
  config.allowed.addEndpointPort("127.0.0.1", hole.port());
  config.allowed.addEndpointPort("silent.test", 7);
  auto settings = fast();
  settings.firstDeadline = 200ms;
  settings.resolver = std::make_shared<SilentResolver>();
  make(settings);
  status->Start();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(status->GetOfflinePorts(), report(loopback(hole.port()) + "[silent.test]7"));
}

// Stop cancels a pass whose probes would take far longer.
TEST_F(EndpointStatusTest, StopCutsAPassShort) {
  BlackHole hole;
  config.allowed.addEndpointPort("127.0.0.1", hole.port());
  ASSERT_NO_FATAL_FAILURE(startHangingPass());  // both probes are under way

  auto stopped = std::async(std::launch::async, [this] { status->Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopped.wait();
  EXPECT_FALSE(status->IsRunning());
  EXPECT_EQ(status->CompletedPasses(), 0u);
  EXPECT_EQ(status->GetOfflinePorts(), "");
  EXPECT_EQ(changes, 0);
}

TEST_F(EndpointStatusTest, DestructionStopsAPassInProgress) {
  ASSERT_NO_FATAL_FAILURE(startHangingPass());
  auto destroyed = std::async(std::launch::async, [this] { status.reset(); });
  EXPECT_EQ(destroyed.wait_for(60s), std::future_status::ready);
}

// A resolver that answers, or lets go of its callback, after the pass was
// stopped touches nothing of that pass.
TEST_F(EndpointStatusTest, LateLookupAnswersAfterStopAreHarmless) {
  config.allowed.addEndpointPort("late.test", 7);
  auto settings = fast();
  settings.firstDeadline = 150s;
  auto resolver = std::make_shared<HoldingResolver>();
  settings.resolver = resolver;
  make(settings);
  status->Start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(resolver->mutex);
    return !resolver->held.empty();
  }));
  status->Stop();
  std::vector<tunnel::Resolver::Done> held;
  {
    std::lock_guard<std::mutex> lock(resolver->mutex);
    held.swap(resolver->held);
  }
  held.front()(true, htonl(INADDR_LOOPBACK), htons(7));
  held.clear();
  EXPECT_EQ(status->CompletedPasses(), 0u);
  EXPECT_EQ(status->GetOfflinePorts(), "");
}

// An error out of the pass's service ends that pass, not the process; the
// next pass runs.
TEST_F(EndpointStatusTest, ServiceErrorEndsOnlyThePass) {
  LoopbackPort closed;
  config.allowed.addEndpointPort("127.0.0.1", closed.port());
  config.allowed.addEndpointPort("broken.test", 7);
  auto settings = fast();
  auto resolver = std::make_shared<ThrowingResolver>();
  settings.resolver = resolver;
  make(settings);
  status->Start();
  ASSERT_TRUE(eventually([&] { return resolver->calls >= 3; }));
  status->Stop();
  EXPECT_EQ(status->CompletedPasses(), 0u);
  EXPECT_EQ(status->GetOfflinePorts(), "");
}

// A long range is probed through a bounded window of sockets, so the
// process keeps descriptors for everything else.
TEST_F(EndpointStatusTest, LongRangeKeepsOpenDescriptorsBounded) {
  constexpr int kPorts = 2000;
  constexpr int kListeners = 3;
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit raised = original;
  raised.rlim_cur = original.rlim_max;
  if (raised.rlim_cur < kPorts + 1024) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  // kPorts consecutive ports below the ephemeral range, all held here; the
  // last ones listen, so that they are probed last.
  std::vector<std::unique_ptr<LoopbackPort>> ports;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50 && static_cast<int>(ports.size()) < kPorts; ++attempt) {
    ports.clear();
    const int base = 10000 + static_cast<int>(random() % 20000);
    for (int i = 0; i < kPorts; ++i) {
      auto port = std::make_unique<LoopbackPort>(static_cast<std::uint16_t>(base + i));
      if (!port->bound()) break;
      ports.push_back(std::move(port));
    }
  }
  ASSERT_EQ(static_cast<int>(ports.size()), kPorts) << "no free block of ports";
  const std::uint16_t first = ports.front()->port();
  const std::uint16_t last = ports.back()->port();
  for (int i = kPorts - kListeners; i < kPorts; ++i) ports[i]->listen();
  config.allowed.addEndpoint([&] {
    TunnelConfig::Endpoint endpoint("127.0.0.1");
    endpoint.addPortRange({first, last});
    return endpoint;
  }());

  auto settings = fast();
  settings.maxProbesInFlight = 64;
  make(settings);

  // Descriptors beyond the window's worth fail from here on.
  const int baseline = openDescriptors();
  rlimit tight = raised;
  tight.rlim_cur = static_cast<rlim_t>(kPorts + 200 + settings.maxProbesInFlight);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), openDescriptors());
      std::this_thread::yield();
    }
  });
  status->Start();
  const bool done = eventually([&] {
    for (int i = kPorts - kListeners; i < kPorts; ++i) ports[i]->drain();
    return status->CompletedPasses() >= 2;
  });
  sampling = false;
  sampler.join();
  status->Stop();
  setrlimit(RLIMIT_NOFILE, &raised);
  ASSERT_TRUE(done);

  EXPECT_EQ(status->GetOfflinePorts(),
            report("[127.0.0.1]" + std::to_string(first) + "-" +
                   std::to_string(last - kListeners)));
  EXPECT_LE(most, baseline + static_cast<int>(settings.maxProbesInFlight) + 16);
  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
