// Guest payloads through the descrambler (the security-server login command
// of a guest). Input: u16 output capacity (little-endian), the payload. A
// payload that descrambles scrambles back to text that descrambles the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/qss_scramble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0xFFFF + 2) return 0;
  const uint16_t capacity = static_cast<uint16_t>(data[0] | data[1] << 8);
  std::vector<uint8_t> out(capacity + 1u);
  uint16_t n = 0;
  if (!KyDescramble(out.data(), &n, capacity, data + 2, static_cast<uint16_t>(size - 2))) return 0;
  if (n > capacity) __builtin_trap();
  if (n == 0) return 0;
  std::vector<uint8_t> again(2 * n + 64), back(n + 1);
  uint16_t m = 0, k = 0;
  if (!KyScramble(again.data(), &m, static_cast<uint16_t>(again.size()), out.data(), n)) return 0;
  if (!KyDescramble(back.data(), &k, static_cast<uint16_t>(back.size()), again.data(), m) ||
      k != n || std::memcmp(back.data(), out.data(), n) != 0)
    __builtin_trap();
  return 0;
}
