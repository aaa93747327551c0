// Moves bytes both ways between a guest-side stream (TCP, or TLS over TCP)
// and a host-side TCP connection, one 64 KiB buffer per direction, passing
// the end of one side's stream on as a half-close of the other.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

namespace communication::core {
class Tunnel;
}

namespace communication::turn::core {

class SessionSingleBuffering : public boost::enable_shared_from_this<SessionSingleBuffering> {
 public:
  using tcp = boost::asio::ip::tcp;
  using SslStream = boost::asio::ssl::stream<tcp::socket>;
  static constexpr size_t kBufferSize = 65536;

  // Initial data (at most 64 KiB each; longer is refused with std::length_error)
  // is moved out of the two strings and sent first.
  SessionSingleBuffering(boost::shared_ptr<tcp::socket> guest, boost::shared_ptr<tcp::socket> host,
                         std::string& hostInitial, std::string& guestInitial);
  SessionSingleBuffering(boost::shared_ptr<SslStream> guest, boost::shared_ptr<tcp::socket> host,
                         std::string& hostInitial, std::string& guestInitial);
  virtual ~SessionSingleBuffering() = default;

  void start();
  void stop();

 private:
  void setInitial(std::string& hostInitial, std::string& guestInitial);
  tcp::socket& guestSocket();
  void handle_host_write(const boost::system::error_code& ec);
  void handle_guest_read(const boost::system::error_code& ec, size_t n);
  void handle_guest_write(const boost::system::error_code& ec);
  void handle_host_read(const boost::system::error_code& ec, size_t n);
  void writeGuest(size_t n);
  void readGuest();

  bool use_tls = false;
  boost::shared_ptr<SslStream> guest_ssl_stream;
  boost::shared_ptr<tcp::socket> guest_socket;
  boost::shared_ptr<tcp::socket> host_socket;
  std::array<char, kBufferSize> host_buffer;
  std::array<char, kBufferSize> guest_buffer;
  uint32_t host_initial_size = 0;
  uint32_t guest_initial_size = 0;
};

}  // namespace communication::turn::core

namespace communication::turn::client {

// The relay tunnel's pump: stops its tunnel when both directions have ended.
class TunnelSession : public core::SessionSingleBuffering {
 public:
  template <class Guest>
  TunnelSession(Guest guest, boost::shared_ptr<tcp::socket> host, std::string& hostInitial,
                std::string& guestInitial, const boost::shared_ptr<communication::core::Tunnel>& t)
      : SessionSingleBuffering(guest, host, hostInitial, guestInitial), tunnel(t) {}
  ~TunnelSession() override;

  boost::weak_ptr<communication::core::Tunnel> tunnel;
};

}  // namespace communication::turn::client
