// Keep-alive against a websocketpp TLS server whose ping handler answers only
// the pings it is told to: three missed pongs in a row disconnect, a pong in
// between keeps the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "channel_harness.hpp"
#include "platform/trust/trust.hpp"

namespace {

using namespace channeltest;
using portal::WebSocketConnectionImpl;

class PingServer {
 public:
  using server = websocketpp::server<websocketpp::config::asio_tls>;

  // Answers ping number n (1, 2, ...) when answer(n) says so.
  PingServer(const testca::TestCa& ca, std::function<bool(int)> answer)
      : answer_(std::move(answer)) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio();
    const std::string cert = ca.Cert("server"), key = ca.Key("server");
    server_.set_tls_init_handler([cert, key](websocketpp::connection_hdl) {
      auto context =
          std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      context->use_certificate_chain_file(cert);
      context->use_private_key_file(key, boost::asio::ssl::context::pem);
      return context;
    });
    server_.set_ping_handler(
        [this](websocketpp::connection_hdl, std::string) { return answer_(++pings_); });
    server_.set_reuse_addr(true);
    server_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    server_.start_accept();
    websocketpp::lib::asio::error_code ec;
    port_ = server_.get_local_endpoint(ec).port();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~PingServer() {
    boost::asio::post(server_.get_io_service(), [this] { server_.stop(); });
    thread_.join();
  }
  int port() const { return port_; }
  int pings() const { return pings_; }

 private:
  server server_;
  std::function<bool(int)> answer_;
  std::atomic<int> pings_{0};
  int port_ = 0;
  std::thread thread_;
};

class PortalChannelKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok());
    platform::trust::SetTrustEvaluator(
        std::make_shared<platform::trust::SystemTrustEvaluator>(ca_.CaFile()));
  }
  void TearDown() override { platform::trust::SetTrustEvaluator(nullptr); }
  portal::ConnectionConfig Config(int port) {
    portal::ConnectionConfig config;
    config.url = "wss://localhost:" + std::to_string(port) + "/";
    config.ping_interval = std::chrono::milliseconds(1500);
    config.pong_timeout = std::chrono::milliseconds(1000);
    return config;
  }
  testca::TestCa ca_;
};

TEST_F(PortalChannelKeepAlive, ThreeMissedPongsDisconnectAsRetriableAfterThreeSeconds) {
  PingServer server(ca_, [](int) { return false; });
  auto recorder = boost::make_shared<Recorder>();
  WebSocketConnectionImpl channel;
  channel.RegisterObserver(recorder);
  channel.Connect(Config(server.port()));
  ASSERT_TRUE(recorder->WaitFor("opened"));
  ASSERT_TRUE(recorder->WaitFor("closed"));
  EXPECT_GE(server.pings(), 3);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_TRUE(recorder->closed.at(0).retriable);
  EXPECT_EQ(recorder->closed.at(0).retry_after, 3);
  EXPECT_FALSE(recorder->closed.at(0).error);
}

TEST_F(PortalChannelKeepAlive, APongAfterTwoMissesKeepsTheConnection) {
  // Every third ping is answered: never three misses in a row.
  PingServer server(ca_, [](int n) { return n % 3 == 0; });
  auto recorder = boost::make_shared<Recorder>();
  WebSocketConnectionImpl channel;
  channel.RegisterObserver(recorder);
  channel.Connect(Config(server.port()));
  ASSERT_TRUE(recorder->WaitFor("opened"));
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (server.pings() < 8 && Clock::now() < end)
    recorder->WaitFor("closed", 1, std::chrono::seconds(1));
  EXPECT_GE(server.pings(), 8);
  EXPECT_EQ(recorder->CountLocked("closed"), 0u);
}

}  // namespace
