// Host-to-guest error codes as boost.system error conditions of one category,
// "h2g_error". Host and guest exchange the numeric codes in their session
// records; the conditions let the engine test them and print their texts.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace h2g_error {

class error_category : public boost::system::error_category {
 public:
  using boost::system::error_category::message;
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

extern const boost::system::error_condition authentication_not_supported;   // 1899
extern const boost::system::error_condition incompatible_qss_login;         // 1900
extern const boost::system::error_condition gateway_no_routing;             // 2703
extern const boost::system::error_condition disallowed_65_compatilibility;  // 5090
extern const boost::system::error_condition unknown;                        // 65535

// A condition of the category. The value, taken as unsigned, is kept below
// 0xFFFF; any other value (negative ones too) becomes 0xFFFF, `unknown`.
boost::system::error_condition make_error_condition(int value);

// The decimal number behind the last NUL character inside the text (trailing
// NULs disregarded): -1 when the text is empty, made only of NULs or has no
// NUL; 0 when no number can be read; saturated at the limits of int.
int suffix_extract_error_condition_value(const std::string& text);

}  // namespace h2g_error
