#include "communication/communication.hpp"

#include <boost/asio/io_context.hpp>
#include <sstream>

#include <boost/make_shared.hpp>

#include "communication/core/core_tunnel.hpp"
#include "communication/parallel/parallel_tunnel.hpp"
#include "communication/serial/serial_tunnel.hpp"
#include "communication/turn/client/turn_tunnel.hpp"

namespace communication {

void resolve(const std::string& text, std::vector<boost::asio::ip::tcp::endpoint>& out) {
  std::string host, port;
  if (!core::split_endpoint(text, host, port)) return;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, boost::asio::ip::tcp::resolver::address_configured |
                                                  boost::asio::ip::tcp::resolver::numeric_service,
                                  ec);
  if (ec) return;
  for (const auto& entry : results) out.push_back(entry.endpoint());
}

void resolve(const std::string& text, std::vector<std::string>& out) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  resolve(text, endpoints);
  for (const auto& e : endpoints) {
    std::ostringstream s;
    s << e;
    out.push_back(s.str());
  }
}

void resolve_all(const std::vector<std::string>& texts, std::vector<std::string>& out) {
  for (const std::string& t : texts) resolve(t, out);
}

bool is_valid_endpoint(const std::string& text) {
  std::vector<std::string> out;
  resolve(text, out);
  return !out.empty();
}

namespace {
template <class T>
boost::shared_ptr<T> configured(boost::shared_ptr<T> t,
                                const boost::shared_ptr<core::TunnelEventNotifier>& notifier) {
  t->notifier = notifier;
  t->timeout = 30;
  t->retry_interval = 0;
  t->max_retries = 0;
  return t;
}
}  // namespace

TunnelFactory::TunnelFactory(boost::asio::io_context& io,
                             boost::shared_ptr<core::TunnelEventNotifier> notifier)
    : io_(io), notifier_(std::move(notifier)) {}

boost::shared_ptr<core::Tunnel> TunnelFactory::turn(const std::string& token,
                                                    const std::string& endpoint,
                                                    unsigned short local_port, bool use_tls,
                                                    bool ignore_certificate,
                                                    const std::string& server_name) const {
  auto t = configured(boost::make_shared<turn::client::Tunnel>(io_), notifier_);
  t->token = token;
  t->endpoint = endpoint;
  t->local_port = local_port;
  t->use_tls = use_tls;
  t->ignore_certificate = ignore_certificate;
  t->server_name = server_name;
  return t;
}

boost::shared_ptr<core::Tunnel> TunnelFactory::tcp(const std::string& endpoint,
                                                   unsigned short local_port) const {
  return turn(std::string(), endpoint, local_port, false, false);
}

boost::shared_ptr<core::CompositeTunnel> TunnelFactory::serial(const std::string& endpoint,
                                                               unsigned short local_port) const {
  auto t = configured(boost::make_shared<serial::Tunnel>(io_), notifier_);
  t->endpoint = endpoint;
  t->local_port = local_port;
  return t;
}

boost::shared_ptr<core::CompositeTunnel> TunnelFactory::parallel(unsigned short local_port) const {
  auto t = configured(boost::make_shared<parallel::Tunnel>(io_), notifier_);
  t->local_port = local_port;
  return t;
}

}  // namespace communication
