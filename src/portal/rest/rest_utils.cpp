#include "portal/rest/rest_utils.hpp"

#include <curl/curl.h>

#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "base/util/log_text.hpp"
#include "portal/rest/constants.hpp"

namespace portal {

boost::property_tree::ptree read_json_stream(std::istream& in) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(in, tree);
  } catch (...) {
    return boost::property_tree::ptree();
  }
  return tree;
}

std::string write_ptree(const boost::property_tree::ptree& tree) {
  try {
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    std::string text = out.str();
    // The writer ends even a compact document with a line feed; callers that
    // need one add it themselves.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (...) {
    return std::string();
  }
}

bool parse_cookie(const std::string& line, std::string& session_id, long& expires) {
  std::vector<std::string> fields;
  boost::algorithm::split(fields, line, boost::algorithm::is_any_of("\t "));
  if (fields.size() != 7 || fields[5] != SESSIONID_TAG) return false;
  session_id = fields[6];
  try {
    expires = boost::lexical_cast<long>(fields[4]);
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
  return true;
}

bool parse_http_date_header(const std::string& line, long& time) {
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos || line.compare(0, colon, "Date") != 0) return false;
  const std::string value = line.substr(colon + 1);
  const time_t parsed = curl_getdate(value.c_str(), nullptr);
  if (parsed < 0) return false;
  time = static_cast<long>(parsed);
  return true;
}

std::string proxy_for_log(const std::string& address) {
  // The credentials sit between the scheme (if any) and the last '@' of the
  // authority, which ends at the first '/', '?' or '#'.
  const std::string::size_type scheme = address.find("://");
  const std::string::size_type start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::string::size_type end = address.find_first_of("/?#", start);
  const std::string authority = address.substr(start, end == std::string::npos ? end : end - start);
  const std::string::size_type at = authority.rfind('@');
  if (at == std::string::npos) return address;
  return address.substr(0, start) + "***" + address.substr(start + at);
}

}  // namespace portal

std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& list) {
  out << "[";
  for (const std::string& item : list) out << logged(item) << ", ";
  return out << "]";
}

std::ostream& operator<<(std::ostream& out,
                         const std::pair<std::string, std::vector<std::pair<std::string, std::string>>>& item) {
  return out << logged(item.first);
}

std::ostream& operator<<(
    std::ostream& out,
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& list) {
  out << "[";
  for (const auto& item : list) out << logged(item.first) << ", ";
  return out << "]";
}
