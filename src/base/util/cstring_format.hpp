// Named-token formatting: "hi $user$" with a caller's lookup for each token.
#pragma once

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace cstring_impl {

enum error_code_value { unfinished_token = 1 };

// Category "CStringError"; code 1 is "Unfinished token".
class ErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const boost::system::error_category& get_error_category();

// "Unfinished token" for 1, "Unknown error" otherwise.
std::string error_message(int code);

// Clears token and collects the characters of text up to the terminating zero
// (no error), the marker, or a blank, tab, line feed or carriage return (error
// unfinished_token). Returns the position where it stopped.
const char* parse_token(std::string& token, const char* text, char marker,
                        boost::system::error_condition& error);

// format with every token between two markers replaced by lookup(token); an
// empty answer keeps the token with its markers, two markers in a row give one
// marker. An unfinished token sets error and ends the result. Exceptions of
// the lookup pass through.
std::string do_format_string(const char* format, char marker,
                             const boost::function<std::string(const std::string&)>& lookup,
                             boost::system::error_condition& error);

}  // namespace cstring_impl
