// Reply bodies through every reply reader of the portal's requests: cloud
// information, time, public IP, endpoints, device life cycle, login,
// registration, permissions, web session, current user and account switch.
// The first byte chooses the reader; the rest is the body.

#include <cstdint>
#include <sstream>
#include <string>

#include "portal/rest/rest_requests.hpp"

namespace {

using portal::RestClient;
using Error = boost::system::error_code;
const boost::weak_ptr<RestClient::Internal> kNoEngine;

template <typename Request>
void Feed(Request& request, const std::string& body) {
  request.response() << body;
  request.completion_notify(Error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto ignore = [](auto&&...) {};
  switch (data[0] % 16) {
    case 0: {
      std::istringstream in(body);
      RestClient::CloudInfo info;
      std::string a, b, c, d;
      if (portal::parse_cloud_info(in, info, a, b, c, d) && !info.valid()) __builtin_trap();
      break;
    }
    case 1: { portal::GetTimeConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 2: { portal::GetPublicIPConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 3: { portal::GetLoggingEndpointConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 4: { portal::GetCMEndpointConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 5: { portal::GetGuestCMEndpointConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 6: {
      portal::EnrollConnectionInfo r(kNoEngine, 1, nullptr, "1", "h", kcc::HostInfo(), ignore);
      Feed(r, body);
      break;
    }
    case 7: {
      portal::DeviceUpgradeConnectionInfo r(kNoEngine, 1, "h", "u", "p", kcc::HostInfo(), ignore);
      Feed(r, body);
      break;
    }
    case 8: {
      portal::GetAccessConnectionInfo r(kNoEngine, 1, nullptr, "1", "h", kcc::HostInfo(), ignore);
      Feed(r, body);
      break;
    }
    case 9: { portal::DeviceRenewConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 10: {
      portal::RegisterDeviceConnectionInfo r(kNoEngine, 1, {}, ignore);
      Feed(r, body);
      break;
    }
    case 11: {
      portal::GetPermissionsConnectionInfo r(kNoEngine, 1, "s", "d", {"p"}, ignore);
      Feed(r, body);
      break;
    }
    case 12: {
      portal::WebAuthorizeConnectionInfo r(kNoEngine, 1, "s", "d", {"p"}, ignore);
      Feed(r, body);
      break;
    }
    case 13: { portal::WebRenewConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    case 14: { portal::GetCurrentUserConnectionInfo r(kNoEngine, 1, ignore); Feed(r, body); break; }
    default: {
      portal::SwitchAccountConnectionInfo r(kNoEngine, 1, "a", true, "v", ignore);
      Feed(r, body);
      portal::CheckSessionConnectionInfo s(kNoEngine, 1, ignore);
      Feed(s, body);
      break;
    }
  }
  return 0;
}
