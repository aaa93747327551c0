// The first bytes of a connection through the classification of the shared
// listener, as they arrive: every prefix is looked at, as the peeks see it.
#include <cstdint>

#include "ktl/drivers/ktl_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) size = 256;
  for (size_t n = 0; n <= size; ++n) {
    HttpAnalysis a = HttpAnalyzeBytes(data, n, n == size);
    if (a.result < -1 || a.result > 4) __builtin_trap();
    if ((a.result == 1 || a.result == 2) && !a.knownForm) __builtin_trap();
  }
  return 0;
}
