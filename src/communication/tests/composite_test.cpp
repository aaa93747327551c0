// Parallel and serial composites over children whose reports the test drives.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>

#include "communication/parallel/parallel_tunnel.hpp"
#include "communication/serial/serial_tunnel.hpp"

namespace {

using communication::core::error_code;
using boost::asio::ip::tcp;

struct Event {
  std::string kind;
  int id;
  std::string name;
  int type;
  std::string text;
  unsigned short port;
};

class Recorder : public communication::core::TunnelEventNotifier {
 public:
  void on_tunnel_started(int id, const std::string& name, const error_code& result,
                         const std::string& text, const tcp::endpoint& local) override {
    events.push_back({"started", id, name, result.type, text, local.port()});
  }
  void on_tunnel_stopped(int id, const std::string& name) override {
    events.push_back({"stopped", id, name, 0, "", 0});
  }
  void on_relay_connected(int id, const std::string& name, const std::string& ep,
                          const std::string& token) override {
    events.push_back({"relay", id, name, 0, token, 0});
  }
  std::vector<Event> events;
};

// A child that starts silently; the test makes it report.
class Child : public communication::core::Tunnel {
 public:
  using Tunnel::Tunnel;
  void report(int type, unsigned short port = 0) {
    on_tunnel_started(tunnel_id, name, error_code{type}, "text" + std::to_string(tunnel_id),
                      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  int starts = 0, stops = 0;
  std::string startedWith;

 protected:
  bool doStart() override {
    ++starts;
    startedWith = endpoint;
    return Tunnel::doStart();
  }
  void doStop() override {
    ++stops;
    Tunnel::doStop();
    on_tunnel_stopped(tunnel_id, name);
  }
};

class CompositeTest : public ::testing::Test {
 protected:
  // Runs fn on the io_service thread (this thread) and everything it queued.
  void run(const std::function<void()>& fn) {
    boost::asio::post(io, fn);
    io.restart();
    io.poll();
  }
  template <class T>
  boost::shared_ptr<T> composite(int children, unsigned short localPort = 4000) {
    auto c = boost::make_shared<T>(io);
    c->notifier = recorder;
    c->local_port = localPort;
    for (int i = 0; i < children; ++i) {
      auto child = boost::make_shared<Child>(io);
      child->name = "child" + std::to_string(i);
      c->add(child);
      kids.push_back(child);
    }
    return c;
  }
  boost::asio::io_context io;
  boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>();
  std::vector<boost::shared_ptr<Child>> kids;
};

TEST_F(CompositeTest, ParallelWithoutChildrenFails) {
  auto p = composite<communication::parallel::Tunnel>(0);
  run([&] { p->start(); });
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].type, 6);
  EXPECT_FALSE(p->started());
}

TEST_F(CompositeTest, ParallelFirstSuccessWinsFailuresStayQuiet) {
  auto p = composite<communication::parallel::Tunnel>(3);
  run([&] { p->start(); });
  for (auto& k : kids) {
    EXPECT_EQ(k->starts, 1);
    EXPECT_EQ(k->local_port, 4000);
  }
  run([&] { kids[0]->report(6); });
  EXPECT_TRUE(recorder->events.empty());
  run([&] { kids[1]->report(0, 5001); });
  run([&] { kids[2]->report(0, 5002); });  // too late: ignored
  ASSERT_EQ(recorder->events.size(), 1u);
  const Event& e = recorder->events[0];
  EXPECT_EQ(e.kind, "started");
  EXPECT_EQ(e.id, p->tunnel_id);
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.text, "text" + std::to_string(kids[1]->tunnel_id));
  EXPECT_EQ(e.port, 5001);
  EXPECT_EQ(kids[2]->stops, 1) << "the losers are stopped inside the winner's report";
  EXPECT_EQ(kids[1]->stops, 0);
  // Relay-connected events of any child pass under the composite's id.
  run([&] { kids[2]->on_relay_connected(kids[2]->tunnel_id, "child2", "ep", "tok"); });
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[1].id, p->tunnel_id);
  // The winner stops: one stopped event with its name.
  run([&] { kids[1]->stop(); });
  ASSERT_EQ(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events[2].kind, "stopped");
  EXPECT_EQ(recorder->events[2].name, "child1");
}

TEST_F(CompositeTest, ParallelAllFailedReportsOnceThenStopped) {
  auto p = composite<communication::parallel::Tunnel>(3);
  run([&] { p->start(); });
  run([&] {
    kids[0]->report(6);
    kids[1]->report(5);
    kids[2]->report(1);
  });
  ASSERT_GE(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].type, 1);
  size_t started = 0, stopped = 0;
  for (const Event& e : recorder->events) (e.kind == "started" ? started : stopped) += 1;
  EXPECT_EQ(started, 1u);
  EXPECT_GE(stopped, 1u);
  EXPECT_FALSE(p->started());
}

// Two children that never report: the composite's time-out ends the attempt,
// stops them and reports "Timeout".
TEST_F(CompositeTest, ParallelTimeoutWithSilentChildrenEnds) {
  auto p = composite<communication::parallel::Tunnel>(2);
  p->timeout = 1;
  run([&] { p->start(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorder->events.empty() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(recorder->events.empty());
  EXPECT_EQ(recorder->events[0].kind, "started");
  EXPECT_EQ(recorder->events[0].type, 7);
  EXPECT_EQ(kids[0]->stops, 1);
  EXPECT_EQ(kids[1]->stops, 1);
  EXPECT_FALSE(p->started());
}

TEST_F(CompositeTest, ParallelStoppedBeforeAnyReportIsQuiet) {
  auto p = composite<communication::parallel::Tunnel>(2);
  run([&] { p->start(); });
  run([&] { p->stop(); });
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(kids[0]->stops, 1);
  EXPECT_EQ(kids[1]->stops, 1);
}

TEST_F(CompositeTest, SerialChainsThroughLoopbackListeners) {
  auto s = composite<communication::serial::Tunnel>(2);
  s->endpoint = "relay.example:443";
  s->name = "chain";
  run([&] { s->start(); });
  EXPECT_EQ(kids[0]->startedWith, "relay.example:443");
  EXPECT_EQ(kids[0]->local_port, 0);
  EXPECT_EQ(kids[1]->starts, 0);
  run([&] { kids[0]->report(0, 6001); });
  EXPECT_EQ(kids[1]->startedWith, "127.0.0.1:6001");
  EXPECT_EQ(kids[1]->local_port, 4000);
  EXPECT_TRUE(recorder->events.empty());
  run([&] { kids[1]->report(0, 4000); });
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].name, "chain");
  EXPECT_EQ(recorder->events[0].text, "relay.example:443");
  EXPECT_EQ(recorder->events[0].port, 4000);
  run([&] {
    kids[0]->stop();
    kids[1]->stop();
  });
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[1].kind, "stopped");
}

TEST_F(CompositeTest, SerialFailureReportsAndStops) {
  auto s = composite<communication::serial::Tunnel>(2);
  s->endpoint = "10.0.0.1:443";
  run([&] { s->start(); });
  run([&] { kids[0]->report(6); });
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].type, 6);
  EXPECT_FALSE(s->started());
  EXPECT_EQ(kids[1]->starts, 0);
}

}  // namespace
