// HTTP proxy lookup for relay traffic: the environment variable http_proxy,
// else the manual HTTP proxy of the first Firefox profile under $HOME with
// its exclusion list. The sources are read once per process; every call
// (also later ones) gets that result, with the exclusion list applied to its
// own target.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace kyProxySupport {

// kind: 3 is never looked up (false at once); any other kind is an HTTP proxy.
// target: where the caller is going (host, or "address:port"); matched against
// the profile's exclusion list. proxy/port: cleared on entry, the proxy when
// one applies. True exactly when proxy is not empty.
bool proxyforurl(int kind, const std::string& target, std::string& proxy, int& port);

namespace detail {

// Dotted IPv4 address with an optional "/prefix" (1..32; -1 when absent).
// The first octet lands in the lowest byte of address.
bool isip(const std::string& text, uint32_t& address, int& prefix);

// True when an entry of the comma-separated exclusion list matches target.
bool Excluded(const std::string& list, const std::string& target);

// The Path of the first profile in a profiles.ini ("[Profile0]" onwards).
bool ReadProfilePath(std::istream& in, std::string& path);

// What a scan of prefs.js found.
struct PrefsResult {
  std::string proxy;       // empty: no proxy for the target
  int port = 0;
  bool haveList = false;   // an exclusion list was read
  std::string exclusions;  // the last exclusion list read
};
// Scans the bytes of prefs.js for the manual HTTP proxy, stopping where the
// exclusion list excludes target.
PrefsResult ScanPrefs(const std::string& data, const std::string& target);

// Forgets the result of the first lookup, so a test can look again.
void ResetForTests();

}  // namespace detail
}  // namespace kyProxySupport
