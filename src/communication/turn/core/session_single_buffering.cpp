#include "communication/turn/core/session_single_buffering.hpp"

#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

#include "base/qlog/qlog.hpp"
#include "communication/core/core_tunnel.hpp"

namespace communication::turn::core {

namespace {
qlog::logger& logger() {
  static qlog::logger lg("session");
  return lg;
}
bool aborted(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}
}  // namespace

SessionSingleBuffering::SessionSingleBuffering(boost::shared_ptr<tcp::socket> guest,
                                               boost::shared_ptr<tcp::socket> host,
                                               std::string& hostInitial, std::string& guestInitial)
    : guest_socket(std::move(guest)), host_socket(std::move(host)) {
  setInitial(hostInitial, guestInitial);
}

SessionSingleBuffering::SessionSingleBuffering(boost::shared_ptr<SslStream> guest,
                                               boost::shared_ptr<tcp::socket> host,
                                               std::string& hostInitial, std::string& guestInitial)
    : use_tls(true), guest_ssl_stream(std::move(guest)), host_socket(std::move(host)) {
  setInitial(hostInitial, guestInitial);
}

void SessionSingleBuffering::setInitial(std::string& hostInitial, std::string& guestInitial) {
  if (hostInitial.size() > kBufferSize || guestInitial.size() > kBufferSize)
    throw std::length_error("initial data larger than a pump buffer");
  std::memcpy(host_buffer.data(), hostInitial.data(), hostInitial.size());
  std::memcpy(guest_buffer.data(), guestInitial.data(), guestInitial.size());
  host_initial_size = static_cast<uint32_t>(hostInitial.size());
  guest_initial_size = static_cast<uint32_t>(guestInitial.size());
  hostInitial.clear();
  guestInitial.clear();
}

SessionSingleBuffering::tcp::socket& SessionSingleBuffering::guestSocket() {
  return use_tls ? guest_ssl_stream->next_layer() : *guest_socket;
}

void SessionSingleBuffering::start() {
  auto self = shared_from_this();
  boost::asio::async_write(*host_socket, boost::asio::buffer(host_buffer.data(), host_initial_size),
                           [self](const boost::system::error_code& ec, size_t) {
                             self->handle_host_write(ec);
                           });
  writeGuest(guest_initial_size);
}

void SessionSingleBuffering::stop() {
  boost::system::error_code ignored;
  guestSocket().close(ignored);
  host_socket->close(ignored);
}

void SessionSingleBuffering::readGuest() {
  auto self = shared_from_this();
  auto handler = [self](const boost::system::error_code& ec, size_t n) {
    self->handle_guest_read(ec, n);
  };
  if (use_tls)
    guest_ssl_stream->async_read_some(boost::asio::buffer(host_buffer), handler);
  else
    guest_socket->async_read_some(boost::asio::buffer(host_buffer), handler);
}

void SessionSingleBuffering::writeGuest(size_t n) {
  auto self = shared_from_this();
  auto handler = [self](const boost::system::error_code& ec, size_t) {
    self->handle_guest_write(ec);
  };
  if (use_tls)
    boost::asio::async_write(*guest_ssl_stream, boost::asio::buffer(guest_buffer.data(), n),
                             handler);
  else
    boost::asio::async_write(*guest_socket, boost::asio::buffer(guest_buffer.data(), n), handler);
}

void SessionSingleBuffering::handle_host_write(const boost::system::error_code& ec) {
  if (aborted(ec)) return;
  if (!ec) {
    readGuest();
    return;
  }
  QLOG_INFO(logger()) << "Host write: " << ec.message();
  boost::system::error_code ignored;
  guestSocket().shutdown(tcp::socket::shutdown_receive, ignored);
}

void SessionSingleBuffering::handle_guest_read(const boost::system::error_code& ec, size_t n) {
  if (aborted(ec)) return;
  if (!ec) {
    auto self = shared_from_this();
    boost::asio::async_write(*host_socket, boost::asio::buffer(host_buffer.data(), n),
                             [self](const boost::system::error_code& e, size_t) {
                               self->handle_host_write(e);
                             });
    return;
  }
  boost::system::error_code ignored;
  host_socket->shutdown(tcp::socket::shutdown_send, ignored);
  QLOG_INFO(logger()) << "Guest read: " << ec.message();
}

void SessionSingleBuffering::handle_guest_write(const boost::system::error_code& ec) {
  if (aborted(ec)) return;
  if (!ec) {
    auto self = shared_from_this();
    host_socket->async_read_some(boost::asio::buffer(guest_buffer),
                                 [self](const boost::system::error_code& e, size_t n) {
                                   self->handle_host_read(e, n);
                                 });
    return;
  }
  boost::system::error_code ignored;
  host_socket->shutdown(tcp::socket::shutdown_receive, ignored);
  QLOG_INFO(logger()) << "Guest write: " << ec.message();
}

void SessionSingleBuffering::handle_host_read(const boost::system::error_code& ec, size_t n) {
  if (aborted(ec)) return;
  if (!ec) {
    writeGuest(n);
    return;
  }
  boost::system::error_code ignored;
  guestSocket().shutdown(tcp::socket::shutdown_send, ignored);
  QLOG_INFO(logger()) << "Host read: " << ec.message();
}

}  // namespace communication::turn::core

namespace communication::turn::client {

TunnelSession::~TunnelSession() {
  if (auto t = tunnel.lock()) t->stop();
}

}  // namespace communication::turn::client
