#include "base/util/uri.hpp"

const std::string PROTOCOL_SEPARATOR = "://";

bool parse_uri(const std::string& uri, std::string& protocol, std::string& host, std::string& port,
               std::string& path) {
  std::string::size_type start = 0;
  const std::string::size_type separator = uri.find(PROTOCOL_SEPARATOR);
  if (separator != std::string::npos) {
    protocol = uri.substr(0, separator);
    start = separator + PROTOCOL_SEPARATOR.size();
  }
  const std::string::size_type colon = uri.find(':', start);
  const std::string::size_type slash = uri.find('/', start);
  if (colon == std::string::npos) {
    host = uri.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  } else {
    host = uri.substr(start, colon - start);
    // A slash before the colon belongs to the host; the port then runs to the end.
    if (slash == std::string::npos || slash < colon) {
      port = uri.substr(colon + 1);
    } else {
      port = uri.substr(colon + 1, slash - colon - 1);
    }
  }
  if (slash != std::string::npos) path = uri.substr(slash + 1);
  return true;
}
