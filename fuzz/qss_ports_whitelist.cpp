// Ports and whitelist blobs from a security server's login answer through the
// decoder. Input: a flag byte (bit 0: the extra entry is wanted), the blob.
#include <cstdint>
#include <string>

#include "auth/qss_ports.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string ports, whitelist, extra;
  uint8_t flag = 0;
  const uint8_t* blob = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  CPortsAccessUtility::klDecodePortsAndWhitelist(blob, length, &ports, &whitelist, data[0] & 1,
                                                 &flag, &extra);
  if (ports.size() + whitelist.size() + extra.size() > length) __builtin_trap();
  CPortsAccessUtility::klDecodePorts(blob, length, &ports, &whitelist);
  return 0;
}
