#include "base/util/cstring_format.hpp"

#include <boost/format.hpp>

namespace cstring_impl {

const char* ErrorCategory::name() const noexcept {
  return "CStringError";
}

std::string ErrorCategory::message(int code) const {
  return (boost::format("%s - %d - %s") % name() % code % error_message(code)).str();
}

const boost::system::error_category& get_error_category() {
  static const ErrorCategory category;
  return category;
}

std::string error_message(int code) {
  return code == unfinished_token ? "Unfinished token" : "Unknown error";
}

namespace {
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

const char* parse_token(std::string& token, const char* text, char marker,
                        boost::system::error_condition& error) {
  token.clear();
  const char* p = text;
  for (; *p != '\0' && *p != marker; ++p) {
    if (IsBlank(*p)) {
      error = boost::system::error_condition(unfinished_token, get_error_category());
      return p;
    }
    token.push_back(*p);
  }
  return p;
}

std::string do_format_string(const char* format, char marker,
                             const boost::function<std::string(const std::string&)>& lookup,
                             boost::system::error_condition& error) {
  std::string result;
  if (format == nullptr) return result;
  const char* p = format;
  while (*p != '\0') {
    if (*p != marker) {
      result.push_back(*p++);
      continue;
    }
    std::string token;
    const char* end = parse_token(token, p + 1, marker, error);
    if (*end == '\0') {  // no closing marker
      if (!token.empty()) {
        result.push_back(marker);
        result += token;
      }
      error = boost::system::error_condition(unfinished_token, get_error_category());
      break;
    }
    if (error) break;  // a blank inside the token, or an error set before
    if (token.empty()) {
      result.push_back(marker);
    } else {
      const std::string value = lookup(token);
      if (!value.empty()) {
        result += value;
      } else {
        result.push_back(marker);
        result += token;
        result.push_back(marker);
      }
    }
    p = end + 1;
  }
  return result;
}

}  // namespace cstring_impl
