// Resolution of remote endpoint texts ("host:port", "[IPv6]:port", with an
// optional scheme and path) for the tunnels.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace communication {

// Appends every endpoint the system resolver finds; nothing when the text has
// no host or no valid port, or the lookup fails.
void resolve(const std::string& text, std::vector<boost::asio::ip::tcp::endpoint>& out);
// The same as texts: "a.b.c.d:port" or "[IPv6]:port".
void resolve(const std::string& text, std::vector<std::string>& out);
void resolve_all(const std::vector<std::string>& texts, std::vector<std::string>& out);
bool is_valid_endpoint(const std::string& text);

}  // namespace communication
