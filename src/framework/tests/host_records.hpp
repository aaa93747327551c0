// The called host's side of the guest session records, for tests of the
// client sessions: host init records as a host writes them, and the
// challenge that masks the credentials sent back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hostrec {

using Bytes = std::vector<std::uint8_t>;

inline std::uint8_t Challenge(std::size_t i) {
  return static_cast<std::uint8_t>(0x5A ^ (i * 37 + 11));
}

inline void Put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t Get16(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8);
}

struct HostInit {
  std::uint32_t fl = 0;
  std::uint32_t flx = 0;
  std::uint32_t flx2 = 0;
  std::uint8_t type = 2;
  std::uint32_t build = 2026000;
  std::uint16_t version = 0x800;
  std::uint16_t iface = 1;
  std::uint16_t lengthField = 0;
  std::uint8_t error = 0;
  std::string errorText;
  std::string portal;
  std::size_t size = 0;  // 0: as long as the fields need
};

// A host init record as the host writes it.
inline Bytes MakeHostInit(const HostInit& h) {
  Bytes b(2048, 0);
  b[0] = 0x0E;
  Put16(b, 1, h.version);
  Put16(b, 3, h.iface);
  b[5] = h.type;
  Put16(b, 10, 5200);
  Put32(b, 12, h.fl);
  for (std::size_t i = 0; i < 34; ++i) b[43 + i] = Challenge(i);
  b[77] = h.error;
  Put32(b, 78, h.build);
  std::size_t off = 82;
  if (h.fl & 0x80000000u) {
    Put32(b, 82, h.flx);
    off = 86;
  } else if (h.type == 1) {
    off = 86;
  }
  Put16(b, off, h.lengthField);
  off += 2;
  if (h.flx & 0x1000) {
    Put32(b, off, 0x000A0F00);
    Put32(b, off + 4, 0x00FFFF00);
    off += 8;
  }
  Put16(b, off, static_cast<unsigned>(h.errorText.size()));
  off += 2;
  std::memcpy(&b[off], h.errorText.data(), h.errorText.size());
  off += h.errorText.size();
  if (h.flx & 0x80000000u) {
    Put32(b, off, h.flx2);
    off += 12;
  }
  if (h.flx & 0x40000000u) {
    std::memcpy(&b[off + 109], h.portal.data(), h.portal.size());
    off += 109 + 257;
  }
  b.resize(h.size != 0 ? h.size : std::max<std::size_t>(off, 83));
  return b;
}

inline Bytes Unmask(Bytes b, std::size_t from, std::size_t n, std::size_t start = 0) {
  for (std::size_t i = 0; i < n; ++i) b[from + i] ^= Challenge((start + i) % 34);
  return b;
}

}  // namespace hostrec
