// Sample inputs for the compressor tests: random bytes, run-heavy data and
// screen-like tiles (32-bit pixels: flat colour with text, a gradient).
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace packer_test {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Runs of random length (1..300) of a few values, with short random stretches.
inline Bytes RunHeavy(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    if (rng() % 4 == 0) {
      for (int i = rng() % 12; i >= 0 && b.size() < n; --i) b.push_back(uint8_t(rng()));
    } else {
      uint8_t v = uint8_t(rng() % 5 * 51);
      for (size_t i = rng() % 300 + 1; i > 0 && b.size() < n; --i) b.push_back(v);
    }
  }
  return b;
}

// A tile of 32-bit pixels: a flat background with glyph-like strokes, or a
// horizontal gradient when `gradient` is set.
inline Bytes ScreenTile(size_t n, uint32_t seed, bool gradient = false) {
  std::mt19937 rng(seed);
  Bytes b(n);
  const size_t width = 64;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    size_t px = i / 4, x = px % width, y = px / width;
    uint32_t c = 0x00F0F0F0;
    if (gradient) {
      c = uint32_t(x * 4) | uint32_t(y * 2 % 256) << 8 | 0x80u << 16;
    } else if ((x / 7 + y / 11) % 3 == 0 && (x * 3 + y * 5 + seed) % 4 == 0) {
      c = 0x00202020;  // text
    }
    b[i] = uint8_t(c);
    b[i + 1] = uint8_t(c >> 8);
    b[i + 2] = uint8_t(c >> 16);
    b[i + 3] = 0;
  }
  for (size_t i = n / 4 * 4; i < n; ++i) b[i] = uint8_t(rng());
  return b;
}

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

}  // namespace packer_test
