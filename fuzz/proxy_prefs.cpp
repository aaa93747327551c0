// The proxy lookup's readers: profiles.ini, the prefs.js scan, the exclusion
// list and isip. The input is split at its first zero byte: the file text,
// then the target.
#include <cstdint>
#include <sstream>
#include <string>

#include "relay/proxy_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string text = input.substr(0, zero);
  const std::string target = zero == std::string::npos ? std::string() : input.substr(zero + 1);

  std::istringstream ini(text);
  std::string path;
  kyProxySupport::detail::ReadProfilePath(ini, path);

  const kyProxySupport::detail::PrefsResult r = kyProxySupport::detail::ScanPrefs(text, target);
  if (r.proxy.size() > 256 || r.exclusions.size() > 1024) __builtin_trap();
  if (!r.proxy.empty() && r.port == 0) __builtin_trap();

  kyProxySupport::detail::Excluded(text, target);
  uint32_t address = 0;
  int prefix = 0;
  if (kyProxySupport::detail::isip(target, address, prefix) && (prefix == 0 || prefix > 32)) __builtin_trap();
  return 0;
}
