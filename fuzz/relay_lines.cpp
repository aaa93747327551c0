// Relay handshake lines and HTTP proxy CONNECT answers into a relay client
// tunnel over loopback: a test server accepts the tunnel's connection, writes
// the input and closes; the tunnel must report once and stop cleanly.
//   byte 0 even: the input is the relay's answer to a token request;
//   byte 0 odd:  the input is the proxy's answer to CONNECT (token "abc").
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "communication/communication.hpp"
#include "communication/turn/client/turn_tunnel.hpp"

namespace {

using boost::asio::ip::tcp;

struct Notifier : communication::core::TunnelEventNotifier {
  void on_tunnel_started(int, const std::string&, const communication::core::error_code&,
                         const std::string&, const tcp::endpoint&) override {
    ++reports;
  }
  int reports = 0;
};

boost::asio::io_context* g_io;
tcp::acceptor* g_acceptor;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_io = new boost::asio::io_context;
  g_acceptor = new tcp::acceptor(*g_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool proxyAnswer = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string server = "127.0.0.1:" + std::to_string(g_acceptor->local_endpoint().port());
  auto notifier = boost::make_shared<Notifier>();
  communication::TunnelFactory factory(*g_io, notifier);
  auto tunnel = boost::static_pointer_cast<communication::turn::client::Tunnel>(
      proxyAnswer ? factory.turn("abc", "127.0.0.1:9", 0, false, false)
                  : factory.turn("\n", server, 0, false, false));
  tunnel->timeout = 0;
  if (proxyAnswer) tunnel->proxy = server;

  tcp::socket peer(*g_io);
  g_acceptor->async_accept(peer, [&](const boost::system::error_code& ec) {
    if (ec) return;
    boost::asio::async_write(peer, boost::asio::buffer(input),
                             [&](const boost::system::error_code&, size_t) {
                               boost::system::error_code ignored;
                               peer.shutdown(tcp::socket::shutdown_send, ignored);
                             });
  });
  g_io->restart();
  boost::asio::post(*g_io, [tunnel] { tunnel->start(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (notifier->reports == 0 && std::chrono::steady_clock::now() < end) {
    if (g_io->stopped()) g_io->restart();
    g_io->run_one_for(std::chrono::milliseconds(50));
  }
  if (notifier->reports > 1) abort();
  bool stopped = false;
  boost::asio::post(*g_io, [tunnel, &stopped] {
    tunnel->stop();
    stopped = true;
  });
  boost::system::error_code ignored;
  g_acceptor->cancel(ignored);
  while (!stopped) {
    if (g_io->stopped()) g_io->restart();
    g_io->run_one();
  }
  peer.close(ignored);
  tunnel.reset();
  g_io->restart();
  g_io->poll();
  if (notifier->reports > 1) abort();
  return 0;
}
