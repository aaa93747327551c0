// Response header lines through the request engine's header capture (Date
// header, status lines, a redirect's Location for a request that must stay on
// its host), and each line as a cookie line and a Date header.

#include <cstdint>
#include <string>

#include <boost/asio/io_service.hpp>

#include "portal/rest/rest_client.hpp"
#include "portal/rest/rest_client_connection.hpp"
#include "portal/rest/rest_client_internal.hpp"
#include "portal/rest/rest_utils.hpp"

namespace {

class Request : public portal::ConnInfo {
 public:
  explicit Request(boost::weak_ptr<portal::RestClient::Internal> engine)
      : ConnInfo(std::move(engine), 1) {}
  std::string name() const override { return "Request"; }
  void completion_notify(const boost::system::error_code&) override {}
};

// One client for the whole run, never torn down: its engine lives on the
// io_service, which is never run.
portal::RestClient& Client() {
  static auto* io = new boost::asio::io_service;
  static auto* client = new portal::RestClient(*io, portal::RestClientConfig());
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto engine = Client().engine();
  Request request(engine);
  if (!request.init("https://portal.example:8443/api/v3/getAccess", false, "", "token", ""))
    return 0;
  std::string::size_type start = 0;
  while (start < input.size()) {
    std::string::size_type end = input.find('\n', start);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(start, end - start);
    start = end;
    engine->write_response_header_callback(&line[0], 1, line.size(), &request);
    std::string session;
    long expires = 0;
    portal::parse_cookie(line, session, expires);
    long time = 0;
    portal::parse_http_date_header(line, time);
  }
  return 0;
}
