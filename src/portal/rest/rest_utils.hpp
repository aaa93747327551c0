// Helpers shared by the portal requests: JSON in and out, the session cookie,
// the server's Date header, and list printers for log lines.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace portal {

// The JSON document read from the stream; an empty tree when it does not parse.
boost::property_tree::ptree read_json_stream(std::istream& in);

// The tree as one line of JSON (every value a JSON string, no line end); an
// empty text when the tree cannot be written.
std::string write_ptree(const boost::property_tree::ptree& tree);

// One line of libcurl's cookie list (tab- or blank-separated, adjacent
// separators not merged). True when it has exactly 7 fields, the sixth is the
// session cookie's name and the fifth (the expiry) is a decimal number; the
// value is stored as soon as the name matches.
bool parse_cookie(const std::string& line, std::string& session_id, long& expires);

// One raw header line. True when the name before the first ':' is exactly
// "Date" and libcurl reads the rest as a date (seconds since 1970 into `time`).
bool parse_http_date_header(const std::string& line, long& time);

// A proxy address fit for a log line: the user name and password before the
// host ("http://user:secret@proxy:3128") are replaced by "***".
std::string proxy_for_log(const std::string& address);

}  // namespace portal

// "[a, b, ]": every element followed by ", ".
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& list);
// The first text of the pair only.
std::ostream& operator<<(std::ostream& out,
                         const std::pair<std::string, std::vector<std::pair<std::string, std::string>>>& item);
// "[" then the first text of each pair followed by ", ", then "]".
std::ostream& operator<<(
    std::ostream& out,
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& list);
