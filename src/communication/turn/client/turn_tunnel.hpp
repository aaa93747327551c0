// The relay client tunnel: one outgoing connection to a relay (optionally TLS,
// optionally through an HTTP proxy by CONNECT, optionally with the relay's
// token handshake) joined to a loopback connection inside this host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <functional>
#include <string>

#include "communication/core/core_tunnel.hpp"
#include "communication/turn/core/session_single_buffering.hpp"

namespace communication::turn::client {

class Tunnel : public communication::core::Tunnel {
 public:
  using tcp = boost::asio::ip::tcp;
  using SslStream = boost::asio::ssl::stream<tcp::socket>;
  static const std::string HANDSHAKE_KEY;
  static constexpr size_t kLineBufferSize = 100;

  explicit Tunnel(io_service& io);
  ~Tunnel() override;

  void on_tunnel_started(int tunnel_id, const std::string& name,
                         const communication::core::error_code& result, const std::string& text,
                         const tcp::endpoint& local) override;
  void on_tunnel_stopped(int tunnel_id, const std::string& name) override;

  bool use_tls = false;
  // Accept a relay certificate that fails the chain or name check.
  bool ignore_certificate = false;
  // The relay's host name the endpoint was resolved from: checked against the
  // certificate and sent as the TLS server name.
  std::string server_name;
  std::string token;

  // Who may join the loopback listener: by default only a peer whose socket
  // belongs to this process's user (looked up in the kernel's socket table).
  std::function<bool(const tcp::endpoint& peer, const tcp::endpoint& listener)> accept_peer;

 protected:
  bool doStart() override;
  void doStop() override;

 private:
  bool start_connect();
  void handle_connect(const boost::system::error_code& ec);
  void handle_proxy_connect(const boost::system::error_code& ec);
  void handle_write_request(const boost::system::error_code& ec);
  void handle_read_response(const boost::system::error_code& ec, size_t n);
  void handle_handshake(const boost::system::error_code& ec);
  void write_token();
  void handle_write_token(const boost::system::error_code& ec);
  void handle_read_token(const boost::system::error_code& ec, size_t n);
  void handle_write_handshake_key(const boost::system::error_code& ec);
  void handle_read_handshake_key(const boost::system::error_code& ec, size_t n);
  void connect_local_socket();
  void accept_local();
  void handle_local_socket(const boost::system::error_code& ec);
  bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx);
  void fail(int type);
  // The local end of the connection to the loopback listener is told to
  // the listener (own_ends) from before the connect until the tunnel ends.
  void forget_own_end();
  bool entry(const boost::system::error_code& ec, int type);
  template <class Handler>
  void readLine(Handler&& h);

  tcp::acceptor acceptor;
  boost::shared_ptr<SslStream> ssl_stream;
  boost::shared_ptr<tcp::socket> remote_socket;
  boost::shared_ptr<tcp::socket> local_socket;
  boost::weak_ptr<core::SessionSingleBuffering> pump;
  boost::asio::streambuf line_buffer{kLineBufferSize};
  boost::asio::streambuf response_buffer{8192};
  std::string request;
  uint16_t own_end_port = 0;  // 0: none told
};

// Whether the TCP connection from `peer` to `listener` (both on this host)
// belongs to a socket of the given user, from the kernel's socket table.
bool loopback_peer_owned_by(const boost::asio::ip::tcp::endpoint& peer,
                            const boost::asio::ip::tcp::endpoint& listener, unsigned uid);

}  // namespace communication::turn::client
