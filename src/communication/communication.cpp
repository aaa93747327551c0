#include "communication/communication.hpp"

#include <boost/asio/io_context.hpp>
#include <sstream>

#include "communication/core/core_tunnel.hpp"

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

}  // namespace communication
