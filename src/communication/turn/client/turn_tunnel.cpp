#include "communication/turn/client/turn_tunnel.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "base/util/own_loopback_ends.hpp"
#include "base/util/ssl_verify.hpp"
#include "base/util/string_utils.hpp"

namespace communication::turn::client {

namespace {

qlog::logger& logger() {
  static qlog::logger lg("turn_tunnel");
  return lg;
}

const boost::asio::ip::tcp::endpoint kEmptyEndpoint;

std::string hexAddress(const boost::asio::ip::tcp::endpoint& e) {
  const auto bytes = e.address().to_v4().to_bytes();
  uint32_t raw;
  std::memcpy(&raw, bytes.data(), 4);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", raw, e.port());
  return text;
}

}  // namespace

const std::string Tunnel::HANDSHAKE_KEY = "\n";

bool loopback_peer_owned_by(const boost::asio::ip::tcp::endpoint& peer,
                            const boost::asio::ip::tcp::endpoint& listener, unsigned uid) {
  if (!peer.address().is_v4() || !listener.address().is_v4()) return false;
  // The kernel's table of this host's TCP sockets (not a file of the system).
  std::ifstream table("/proc/net/tcp");
  const std::string local = hexAddress(peer), remote = hexAddress(listener);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
    unsigned owner = 0;
    if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
          retransmits >> owner))
      continue;
    if (localAddress == local && remoteAddress == remote) return owner == uid;
  }
  return false;
}

Tunnel::Tunnel(io_service& io) : communication::core::Tunnel(io), acceptor(io) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  accept_peer = [](const tcp::endpoint& peer, const tcp::endpoint& listener) {
    return loopback_peer_owned_by(peer, listener, static_cast<unsigned>(geteuid()));
  };
}

Tunnel::~Tunnel() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  forget_own_end();
  // No shared pointer owns the tunnel any more; close what is still open.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (auto p = pump.lock()) p->stop();
}

void Tunnel::fail(int type) {
  on_tunnel_started(tunnel_id, name, communication::core::error_code{type}, std::string(),
                    kEmptyEndpoint);
}

// The common rules of the completion handlers: false when the handler ends here.
bool Tunnel::entry(const boost::system::error_code& ec, int type) {
  QLOG_DEBUG(logger()) << "tunnel_id=" << tunnel_id << " message=" << ec.category().name() << ":"
                       << ec.value();
  if (!started()) return false;
  if (ec == boost::asio::error::operation_aborted) return false;
  if (ec) {
    fail(type);
    return false;
  }
  return true;
}

bool Tunnel::doStart() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (!communication::core::Tunnel::doStart()) return false;
  if (endpoint.empty()) {
    communication::core::Tunnel::on_tunnel_started(tunnel_id, name,
                                                   communication::core::error_code{6},
                                                   std::string(), kEmptyEndpoint);
    started(false);
    return false;
  }
  line_buffer.consume(line_buffer.size());
  response_buffer.consume(response_buffer.size());
  if (start_connect()) return true;
  // An endpoint that is not a numeric address and port can never connect:
  // say so now instead of waiting for a time-out that a child may not have.
  fail(6);
  return false;
}

bool Tunnel::start_connect() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (!started()) return false;
  request = "CONNECT " + endpoint + " HTTP/1.1\r\nHost: " + endpoint +
            "\r\nConnection: keep-alive\r\n\r\n";
  if (!proxy.empty()) {
    QLOG_DEBUG(logger()) << "using proxy " << logged(proxy) << " for connection to "
                         << logged(endpoint);
    endpoint = proxy;
  }
  tcp::endpoint target;
  if (!communication::core::to_tcp_endpoint(endpoint, target)) return false;
  if (use_tls) {
    boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    ssl_stream = boost::make_shared<SslStream>(ioService(), context);
    remote_socket = boost::shared_ptr<tcp::socket>(ssl_stream, &ssl_stream->next_layer());
    auto weak = boost::weak_ptr<communication::core::Tunnel>(shared_from_this());
    ssl_stream->set_verify_callback([this, weak](bool preverified,
                                                 boost::asio::ssl::verify_context& ctx) {
      return weak.lock() && verify_certificate(preverified, ctx);
    });
    // The server name goes out with the handshake; an address literal is not a name.
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(server_name, notAnAddress);
    if (!server_name.empty() && notAnAddress)
      SSL_set_tlsext_host_name(ssl_stream->native_handle(), server_name.c_str());
  } else {
    ssl_stream.reset();
    remote_socket = boost::make_shared<tcp::socket>(ioService());
  }
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  if (!proxy.empty()) {
    QLOG_INFO(logger()) << "Connecting to " << logged(name) << " through " << logged(endpoint)
                        << " proxy";
    remote_socket->async_connect(target, [self](const boost::system::error_code& ec) {
      self->handle_proxy_connect(ec);
    });
  } else {
    QLOG_DEBUG(logger()) << "not using proxy for connection to " << logged(endpoint);
    remote_socket->async_connect(target, [self](const boost::system::error_code& ec) {
      self->handle_connect(ec);
    });
  }
  return true;
}

bool Tunnel::verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx) {
  if (ignore_certificate) return true;
  X509_STORE_CTX* store = ctx.native_handle();
  // The chain: OpenSSL's own answer, else the platform trust store for the
  // relay's certificate.
  if (!preverified && !SSLVerify(store)) {
    QLOG_WARNING(logger()) << "tunnel_id=" << tunnel_id << " relay certificate not trusted";
    return false;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
  boost::asio::ssl::rfc2818_verification check(server_name);
  if (server_name.empty() || !check(true, ctx)) {
    QLOG_WARNING(logger()) << "tunnel_id=" << tunnel_id << " relay certificate does not name \""
                           << logged(server_name) << "\"";
    return false;
  }
  return true;
}

void Tunnel::handle_proxy_connect(const boost::system::error_code& ec) {
  if (!started() || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    QLOG_ERROR(logger()) << "Connection to proxy endpoint failed: " << ec.message();
    fail(6);
    return;
  }
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  boost::asio::async_write(*remote_socket, boost::asio::buffer(request),
                           [self](const boost::system::error_code& e, size_t) {
                             self->handle_write_request(e);
                           });
}

void Tunnel::handle_write_request(const boost::system::error_code& ec) {
  if (!started() || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    QLOG_ERROR(logger()) << "CONNECT write request error: " << ec.message();
    fail(6);
    return;
  }
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  // The whole answer up to its empty line, so that no header line is left on
  // the socket to be read as TLS or relay bytes.
  boost::asio::async_read_until(*remote_socket, response_buffer, "\r\n\r\n",
                                [self](const boost::system::error_code& e, size_t n) {
                                  self->handle_read_response(e, n);
                                });
}

void Tunnel::handle_read_response(const boost::system::error_code& ec, size_t n) {
  if (!started() || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    QLOG_ERROR(logger()) << "Error when reading CONNECT request response status line: "
                         << ec.message();
    fail(6);
    return;
  }
  std::string head(boost::asio::buffers_begin(response_buffer.data()),
                   boost::asio::buffers_begin(response_buffer.data()) + n);
  response_buffer.consume(n);
  std::istringstream status(head.substr(0, head.find("\r\n")));
  std::string version, message;
  unsigned code = 0;
  status >> version >> code;
  std::getline(status, message);
  QLOG_TRACE(logger()) << "response stream: http version " << logged(version) << "; status code "
                       << code << "; status message " << logged(message);
  if (!status.eof() && status.fail()) version.clear();
  if (version.rfind("HTTP/", 0) != 0) {
    QLOG_WARNING(logger()) << "Invalid CONNECT request response.";
    fail(6);
    return;
  }
  if (code != 200) {
    QLOG_WARNING(logger()) << "CONNECT request response didn't return 200 status code. It returned: "
                           << code;
    fail(6);
    return;
  }
  // Bytes behind the proxy's answer already belong to the relay.
  if (response_buffer.size() > 0) {
    if (use_tls) {
      QLOG_WARNING(logger()) << "Invalid CONNECT request response.";
      fail(6);
      return;
    }
    std::ostream(&line_buffer).write(
        static_cast<const char*>(response_buffer.data().data()),
        static_cast<std::streamsize>(std::min(response_buffer.size(),
                                              kLineBufferSize - line_buffer.size())));
    response_buffer.consume(response_buffer.size());
  }
  handle_connect({});
}

void Tunnel::handle_connect(const boost::system::error_code& ec) {
  QLOG_DEBUG(logger()) << "tunnel_id=" << tunnel_id << " message=" << ec.category().name() << ":"
                       << ec.value();
  QLOG_TRACE(logger()) << "metadata " << logged(name);
  if (!started()) return;
  if (ec) {
    QLOG_WARNING(logger()) << "Tunnel connect returned: " << ec.message();
    if (ec == boost::asio::error::operation_aborted) return;
    fail(6);
    return;
  }
  if (!token.empty() && token.back() != '\n') token += '\n';
  if (use_tls) {
    // The relay's certificate is checked even when no token follows.
    auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
    ssl_stream->async_handshake(boost::asio::ssl::stream_base::client,
                                [self](const boost::system::error_code& e) {
                                  self->handle_handshake(e);
                                });
    return;
  }
  if (token.empty())
    connect_local_socket();
  else
    write_token();
}

void Tunnel::handle_handshake(const boost::system::error_code& ec) {
  QLOG_DEBUG(logger()) << "tunnel_id=" << tunnel_id << " message=" << ec.category().name() << ":"
                       << ec.value();
  if (!started() || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    QLOG_WARNING(logger()) << "Failed to perform TLS handshake, error " << std::hex << ec.value()
                           << std::dec << " " << ec.message();
    fail(6);
    return;
  }
  if (token.empty())
    connect_local_socket();
  else
    write_token();
}

void Tunnel::write_token() {
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  auto handler = [self](const boost::system::error_code& e, size_t) { self->handle_write_token(e); };
  if (use_tls)
    boost::asio::async_write(*ssl_stream, boost::asio::buffer(token), handler);
  else
    boost::asio::async_write(*remote_socket, boost::asio::buffer(token), handler);
}

template <class Handler>
void Tunnel::readLine(Handler&& h) {
  if (use_tls)
    boost::asio::async_read_until(*ssl_stream, line_buffer, '\n', std::forward<Handler>(h));
  else
    boost::asio::async_read_until(*remote_socket, line_buffer, '\n', std::forward<Handler>(h));
}

void Tunnel::handle_write_token(const boost::system::error_code& ec) {
  if (!entry(ec, 2)) return;
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  if (token == "\n") {
    QLOG_DEBUG(logger()) << "sent a token request to the relay server (LF token) and now reading "
                            "the token on remote socket for remote endpoint "
                         << logged(name);
    readLine([self](const boost::system::error_code& e, size_t n) { self->handle_read_token(e, n); });
    return;
  }
  // The token lets a guest in: only its digest is logged.
  QLOG_TRACE(logger()) << "token = " << hide(token);
  on_relay_connected(tunnel_id, name, endpoint, token);
  auto handler = [self](const boost::system::error_code& e, size_t) {
    self->handle_write_handshake_key(e);
  };
  if (use_tls)
    boost::asio::async_write(*ssl_stream, boost::asio::buffer(HANDSHAKE_KEY), handler);
  else
    boost::asio::async_write(*remote_socket, boost::asio::buffer(HANDSHAKE_KEY), handler);
}

void Tunnel::handle_read_token(const boost::system::error_code& ec, size_t n) {
  QLOG_TRACE(logger()) << "bytes transferred " << n << "; remote endpoint " << logged(endpoint)
                       << " " << logged(name);
  if (!entry(ec, 1)) return;
  const char* data = static_cast<const char*>(line_buffer.data().data());
  const std::string received(data, n - 1);
  line_buffer.consume(n);
  on_relay_connected(tunnel_id, name, endpoint, received);
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  readLine([self](const boost::system::error_code& e, size_t m) {
    self->handle_read_handshake_key(e, m);
  });
}

void Tunnel::handle_write_handshake_key(const boost::system::error_code& ec) {
  if (!entry(ec, 4)) return;
  connect_local_socket();
}

void Tunnel::handle_read_handshake_key(const boost::system::error_code& ec, size_t n) {
  if (!entry(ec, 3)) return;
  line_buffer.consume(n);
  if (n > 0) connect_local_socket();
}

void Tunnel::connect_local_socket() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (!started()) return;
  local_socket = boost::make_shared<tcp::socket>(ioService());
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  if (local_port != 0) {
    // The listener (the portal line) takes only connections whose local end
    // this process told it: bound first, told, then connected.
    boost::system::error_code ec;
    local_socket->open(tcp::v4(), ec);
    if (!ec) local_socket->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    const tcp::endpoint own = ec ? tcp::endpoint() : local_socket->local_endpoint(ec);
    if (ec) {
      QLOG_ERROR(logger()) << "Local socket error: " << ec.message();
      fail(5);
      return;
    }
    forget_own_end();
    own_end_port = own.port();
    own_ends::Add(INADDR_LOOPBACK, own_end_port);
    local_socket->async_connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), local_port),
        [self](const boost::system::error_code& ec) { self->handle_local_socket(ec); });
    return;
  }
  try {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(1);
  } catch (const std::exception& e) {
    QLOG_ERROR(logger()) << "Acceptor error: " << e.what();
    fail(5);
    return;
  }
  accept_local();
  on_tunnel_started(tunnel_id, name, communication::core::error_code{0}, endpoint,
                    acceptor.local_endpoint());
}

void Tunnel::accept_local() {
  auto self = boost::static_pointer_cast<Tunnel>(shared_from_this());
  acceptor.async_accept(*local_socket,
                        [self](const boost::system::error_code& ec) { self->handle_local_socket(ec); });
}

void Tunnel::handle_local_socket(const boost::system::error_code& ec) {
  if (!entry(ec, 5)) return;
  boost::system::error_code ignored;
  if (local_port != 0) {
    on_tunnel_started(tunnel_id, name, communication::core::error_code{0}, endpoint,
                      local_socket->local_endpoint(ignored));
  } else {
    // The listener is on the loopback interface, where any local process can
    // connect: join only a peer of this process's own user, keep listening
    // for the right one otherwise.
    const tcp::endpoint peer = local_socket->remote_endpoint(ignored);
    if (ignored || !accept_peer(peer, acceptor.local_endpoint(ignored))) {
      QLOG_WARNING(logger()) << "tunnel_id=" << tunnel_id
                             << " refused a loopback client of another user from " << peer;
      local_socket->close(ignored);
      local_socket = boost::make_shared<tcp::socket>(ioService());
      accept_local();
      return;
    }
    acceptor.close(ignored);
  }
  local_socket->set_option(tcp::no_delay(true), ignored);
  remote_socket->set_option(tcp::no_delay(true), ignored);
  // Bytes the relay sent behind its last handshake line go to the host first.
  std::string hostInitial(static_cast<const char*>(line_buffer.data().data()), line_buffer.size());
  line_buffer.consume(line_buffer.size());
  std::string guestInitial;
  boost::shared_ptr<TunnelSession> session;
  if (use_tls)
    session = boost::make_shared<TunnelSession>(ssl_stream, local_socket, hostInitial,
                                                guestInitial, shared_from_this());
  else
    session = boost::make_shared<TunnelSession>(remote_socket, local_socket, hostInitial,
                                                guestInitial, shared_from_this());
  session->start();
  pump = session;
}

void Tunnel::forget_own_end() {
  if (own_end_port == 0) return;
  own_ends::Remove(INADDR_LOOPBACK, own_end_port);
  own_end_port = 0;
}

void Tunnel::doStop() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  forget_own_end();
  if (started()) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (auto p = pump.lock()) {
      p->stop();
    } else {
      for (auto* s : {remote_socket.get(), local_socket.get()}) {
        if (s == nullptr) continue;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      }
    }
    on_tunnel_stopped(tunnel_id, name);
  }
  communication::core::Tunnel::doStop();
}

void Tunnel::on_tunnel_started(int id, const std::string& n,
                               const communication::core::error_code& result, const std::string&,
                               const tcp::endpoint& local) {
  communication::core::Tunnel::on_tunnel_started(id, n, result, endpoint, local);
  if (result.type != 0) stop();
}

void Tunnel::on_tunnel_stopped(int id, const std::string& n) {
  communication::core::Tunnel::on_tunnel_stopped(id, n);
}

}  // namespace communication::turn::client
