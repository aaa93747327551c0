// A byte source over a fuzz input, for the tunnel's receive scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ktl/drivers/ktl_http_wire.hpp"

namespace httpfuzz {

// Reads from the input in chunks whose sizes come from the input's own
// bytes, so short reads are exercised too.
inline HttpReadFn Source(const uint8_t* data, size_t size, size_t* at) {
  return [data, size, at](u8* out, size_t n) -> int {
    if (*at >= size) return 0;
    size_t chunk = 1 + data[*at] % 7;
    if (chunk > n) chunk = n;
    if (chunk > size - *at) chunk = size - *at;
    std::memcpy(out, data + *at, chunk);
    *at += chunk;
    return static_cast<int>(chunk);
  };
}

}  // namespace httpfuzz
