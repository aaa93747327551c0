// The tunnel base (numbering, time-out, retry cycle, start and stop from
// other threads, event propagation) and the endpoint texts.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "communication/communication.hpp"
#include "communication/core/core_tunnel.hpp"

namespace core_tunnel_test {

using communication::core::error_code;
using communication::core::Tunnel;

struct Report {
  int id;
  int type;
};

class Recorder : public communication::core::TunnelEventNotifier {
 public:
  void on_tunnel_started(int id, const std::string&, const error_code& result, const std::string&,
                         const boost::asio::ip::tcp::endpoint&) override {
    std::lock_guard<std::mutex> lk(mutex);
    reports.push_back({id, result.type});
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mutex);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return reports.size() >= n; });
  }
  std::vector<Report> snapshot() {
    std::lock_guard<std::mutex> lk(mutex);
    return reports;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Report> reports;
};

// A tunnel whose start fails at once with "Remote endpoint error" when asked
// to, and stops itself after a failure as the relay client does.
class TestTunnel : public Tunnel {
 public:
  TestTunnel(io_service& io, bool fail) : Tunnel(io), fail_(fail) {}
  bool doStart() override {
    ++starts;
    Tunnel::doStart();
    if (fail_)
      boost::asio::post(ioService(), [self = shared_from_this()] {
        self->on_tunnel_started(self->tunnel_id, self->name, error_code{6}, "", {});
        self->stop();
      });
    return true;
  }
  std::atomic<int> starts{0};

 private:
  bool fail_;
};

class IoThread {
 public:
  IoThread() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~IoThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(CoreTunnel, ErrorTextsAndNumbering) {
  const struct {
    int type;
    const char* text;
  } cases[] = {{0, "No error"}, {1, "Reak token error"}, {6, "Remote endpoint error"},
               {7, "Timeout"},  {8, "Done retrying"},    {9, "Unknown error"},
               {-1, "Unknown error"}};
  for (const auto& c : cases) EXPECT_EQ(communication::core::to_string(error_code{c.type}), c.text);
  boost::asio::io_context io;
  auto a = boost::make_shared<TestTunnel>(io, false);
  auto b = boost::make_shared<TestTunnel>(io, false);
  EXPECT_EQ(b->tunnel_id, a->tunnel_id + 1);
  EXPECT_EQ(Tunnel::tunnel_counter_, b->tunnel_id);
}

TEST(CoreTunnel, StartTimeoutReportsType7) {
  IoThread t;
  auto recorder = boost::make_shared<Recorder>();
  auto tunnel = boost::make_shared<TestTunnel>(t.io, false);
  tunnel->notifier = recorder;
  tunnel->timeout = 1;
  tunnel->start();
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_EQ(recorder->snapshot()[0].type, 7);
  tunnel->stop();
  EXPECT_FALSE(tunnel->started());
}

TEST(CoreTunnel, RetriesThenDoneRetrying) {
  IoThread t;
  auto recorder = boost::make_shared<Recorder>();
  auto tunnel = boost::make_shared<TestTunnel>(t.io, true);
  tunnel->notifier = recorder;
  tunnel->retry_interval = 1;
  tunnel->max_retries = 2;
  tunnel->start();
  ASSERT_TRUE(recorder->waitFor(4));
  auto reports = recorder->snapshot();
  EXPECT_EQ(reports[0].type, 6);
  EXPECT_EQ(reports[1].type, 6);
  EXPECT_EQ(reports[2].type, 6);
  EXPECT_EQ(reports[3].type, 8);
  EXPECT_EQ(tunnel->starts.load(), 3);
}

// Start and stop are decided on the io_service thread: a stop right after a
// start is not lost, and two starts run the start once.
TEST(CoreTunnel, StartStopOrderFromAnotherThread) {
  IoThread t;
  for (int i = 0; i < 50; ++i) {
    auto tunnel = boost::make_shared<TestTunnel>(t.io, false);
    tunnel->start();
    tunnel->start();
    tunnel->stop();
    EXPECT_FALSE(tunnel->started());
    EXPECT_EQ(tunnel->starts.load(), 1);
  }
  // Stop of a tunnel that never started returns at once.
  auto idle = boost::make_shared<TestTunnel>(t.io, false);
  idle->stop();
  EXPECT_EQ(idle->starts.load(), 0);
}

TEST(CoreTunnel, ParentWinsOverNotifierUntilItIsGone) {
  class Parent : public communication::core::CompositeTunnel {
   public:
    using CompositeTunnel::CompositeTunnel;
  };
  boost::asio::io_context io;
  auto recorder = boost::make_shared<Recorder>();
  auto parentRecorder = boost::make_shared<Recorder>();
  auto parent = boost::make_shared<Parent>(io);
  parent->notifier = parentRecorder;
  auto child = boost::make_shared<TestTunnel>(io, false);
  child->notifier = recorder;
  child->parent = parent;
  child->on_tunnel_started(child->tunnel_id, "", error_code{0}, "", {});
  EXPECT_EQ(parentRecorder->snapshot().size(), 1u);
  EXPECT_TRUE(recorder->snapshot().empty());
  parent.reset();
  child->on_tunnel_started(child->tunnel_id, "", error_code{0}, "", {});
  EXPECT_EQ(recorder->snapshot().size(), 1u);
}

TEST(Endpoints, NumericEndpointTexts) {
  const struct {
    const char* text;
    bool ok;
    const char* address;
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:443", true, "127.0.0.1", 443},
      {"tcp://10.1.2.3:80/path/x", true, "10.1.2.3", 80},
      {"[::1]:8443", true, "::1", 8443},
      {"https://[2001:db8::5]:443/", true, "2001:db8::5", 443},
      {"relay.example:443", false, "", 0},  // names need a lookup
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},  // would wrap to 65535
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]8443", false, "", 0},
      {"[::1", false, "", 0},
      {"::1:443", false, "", 0},
  };
  for (const auto& c : cases) {
    boost::asio::ip::tcp::endpoint out(boost::asio::ip::make_address("1.1.1.1"), 1);
    EXPECT_EQ(communication::core::to_tcp_endpoint(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out.address().to_string(), c.address) << c.text;
      EXPECT_EQ(out.port(), c.port) << c.text;
    } else {
      EXPECT_EQ(out.port(), 1) << c.text << ": untouched on failure";
    }
  }
}

TEST(Endpoints, Resolution) {
  std::vector<std::string> out;
  communication::resolve_all({"tcp://127.0.0.1:443/x", "[::1]:80", "localhost", "1.2.3.4:-5"},
                             out);
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0], "127.0.0.1:443");
  // ::1 resolves only where IPv6 is configured; when it does, it keeps its brackets.
  if (out.size() > 1) {
    EXPECT_EQ(out[1], "[::1]:80");
  }
  EXPECT_TRUE(communication::is_valid_endpoint("localhost:80"));
  EXPECT_FALSE(communication::is_valid_endpoint("localhost"));
}

}  // namespace core_tunnel_test
