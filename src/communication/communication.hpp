// Resolution of remote endpoint texts ("host:port", "[IPv6]:port", with an
// optional scheme and path) for the tunnels.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "communication/core/core_tunnel.hpp"

namespace communication {

// Appends every endpoint the system resolver finds; nothing when the text has
// no host or no valid port, or the lookup fails.
void resolve(const std::string& text, std::vector<boost::asio::ip::tcp::endpoint>& out);
// The same as texts: "a.b.c.d:port" or "[IPv6]:port".
void resolve(const std::string& text, std::vector<std::string>& out);
void resolve_all(const std::vector<std::string>& texts, std::vector<std::string>& out);
bool is_valid_endpoint(const std::string& text);

// Makes tunnels on one io_service with one notifier, not started, with a
// 30-second start time-out and no retry.
class TunnelFactory {
 public:
  TunnelFactory(boost::asio::io_context& io,
                boost::shared_ptr<core::TunnelEventNotifier> notifier);

  // A relay client tunnel; `server_name` is the relay host name the endpoint
  // was resolved from, checked against the relay's certificate.
  boost::shared_ptr<core::Tunnel> turn(const std::string& token, const std::string& endpoint,
                                       unsigned short local_port, bool use_tls,
                                       bool ignore_certificate,
                                       const std::string& server_name = std::string()) const;
  // A plain pipe: no token, no TLS.
  boost::shared_ptr<core::Tunnel> tcp(const std::string& endpoint, unsigned short local_port) const;
  boost::shared_ptr<core::CompositeTunnel> serial(const std::string& endpoint,
                                                  unsigned short local_port) const;
  boost::shared_ptr<core::CompositeTunnel> parallel(unsigned short local_port) const;

 private:
  boost::asio::io_context& io_;
  boost::shared_ptr<core::TunnelEventNotifier> notifier_;
};

}  // namespace communication
