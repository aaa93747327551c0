#include "base/core/h2g_error.hpp"

#include <sstream>

namespace h2g_error {

namespace {
const error_category the_category{};
}  // namespace

const boost::system::error_condition authentication_not_supported(1899, the_category);
const boost::system::error_condition incompatible_qss_login(1900, the_category);
const boost::system::error_condition gateway_no_routing(2703, the_category);
const boost::system::error_condition disallowed_65_compatilibility(5090, the_category);
const boost::system::error_condition unknown(0xFFFF, the_category);

const char* error_category::name() const noexcept {
  return "h2g_error";
}

std::string error_category::message(int value) const {
  switch (value) {
    case 0:
      return "Success";
    case 1899:
      return "Authentication method not supported by Guest.";
    case 1900:
      return "QSS authentication method not supported.";
    case 2703:
      return "Connection through the gateway is not possible, because Gateway routing is "
             "disabled.";
    case 5090:
      return "The Host doesn't allow Zelvo 6.x/5.x Compatibility encryption mode. Select a higher "
             "encryption level in connection properties.";
    default:
      return std::string("Unknown ") + name() + " error " + std::to_string(value);
  }
}

boost::system::error_condition make_error_condition(int value) {
  const unsigned int code = static_cast<unsigned int>(value);
  return boost::system::error_condition(code < 0xFFFFu ? static_cast<int>(code) : 0xFFFF,
                                        the_category);
}

int suffix_extract_error_condition_value(const std::string& text) {
  if (text.empty()) return -1;
  const size_t last = text.find_last_not_of('\0');
  if (last == std::string::npos) return -1;
  const size_t nul = text.rfind('\0', last);
  if (nul == std::string::npos) return -1;
  // Stream extraction skips leading white space, stops at the first character
  // that does not belong to the number, gives 0 when none can be read and
  // saturates at the limits of int.
  std::istringstream in(text.substr(nul + 1));
  int value = 0;
  in >> value;
  return value;
}

}  // namespace h2g_error
