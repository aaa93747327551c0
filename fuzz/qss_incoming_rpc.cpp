// Messages that security servers send to the host (service 0x34) through the
// handler of the standing receive block. The handler answers in the
// message's own buffer and never beyond the received length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/qss_rpc.hpp"
#include "ktl/core/ktl_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  std::vector<uint8_t> buffer(data, data + size);
  buffer.shrink_to_fit();
  DCB d{};
  d.DCbBuffer = buffer.empty() ? nullptr : buffer.data();
  d.DCbBufLen = static_cast<uint16_t>(size);
  qss::QssPostHandler(&d);
  if (d.DCbBufLen > size) __builtin_trap();
  return 0;
}
