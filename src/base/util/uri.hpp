// Splitting a service address into protocol, host, port and path.
#pragma once

#include <string>

extern const std::string PROTOCOL_SEPARATOR;  // "://"

// Splits uri; each output is assigned only when the uri holds that part:
// protocol before the first "://", host up to the first ':' (or, without one,
// up to the first '/'), port from that ':' to the first '/', path after the
// first '/' (without it). Always returns true.
bool parse_uri(const std::string& uri, std::string& protocol, std::string& host, std::string& port,
               std::string& path);
