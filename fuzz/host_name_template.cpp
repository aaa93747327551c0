// Host-name templates through the expansion: any bytes as the template, with
// a fixed computer name and interface.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/kyapphost.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  NetworkInterfaceInfo iface;
  iface.mac = "02:00:00:00:00:01";
  iface.ipv4 = "10.0.0.7";
  boost::system::error_condition error;
  const std::string result = host::ExpandHostNameTemplate(text.c_str(), "mac1", iface, error);
  (void)result;
  return 0;
}
