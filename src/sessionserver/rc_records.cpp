#include "sessionserver/rc_records.hpp"

#include <algorithm>

namespace sessionserver {

namespace {
void Put16(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) {
  Put16(r, at, v & 0xFFFF);
  Put16(r, at + 2, v >> 16);
}
}  // namespace

std::vector<std::uint8_t> BuildTunnelTextPiece(const std::string& text, std::uint32_t& offset,
                                               bool status, bool* last) {
  const std::uint32_t total = static_cast<std::uint32_t>(text.size());
  const std::uint32_t from = std::min(offset, total);
  const std::uint32_t remaining = total - from;
  const std::uint8_t base = status ? 6 : 3;
  std::vector<std::uint8_t> r;
  if (remaining > kTunnelPiece && from == 0) {
    r.assign(10 + kTunnelPiece, 0);
    r[0] = 0x56;
    r[1] = base;
    Put32(r, 2, kTunnelPiece + 4);
    Put32(r, 6, total);
    std::copy_n(text.data(), kTunnelPiece, r.begin() + 10);
    offset = kTunnelPiece;
    *last = false;
    return r;
  }
  const bool more = remaining > kTunnelPiece;
  const std::uint32_t n = more ? kTunnelPiece : remaining;
  r.assign(6 + n, 0);
  r[0] = 0x56;
  r[1] = static_cast<std::uint8_t>(base + (more ? 1 : 2));
  Put32(r, 2, n);
  std::copy_n(text.data() + from, n, r.begin() + 6);
  offset = from + n;
  *last = !more;
  return r;
}

std::vector<std::uint8_t> BuildMonitorLayout(std::uint16_t count, long primaryIndex,
                                             const MonitorPlace& primary) {
  std::vector<std::uint8_t> r(21 + count, 0);
  r[0] = 0x60;
  Put16(r, 1, count);
  Put16(r, 3, primaryIndex < 0 ? 0xFFFFu : static_cast<std::uint32_t>(primaryIndex));
  Put32(r, 5, static_cast<std::uint32_t>(primary.x));
  Put32(r, 9, static_cast<std::uint32_t>(primary.y));
  Put32(r, 13, static_cast<std::uint32_t>(primary.width));
  Put32(r, 17, static_cast<std::uint32_t>(primary.height));
  for (std::uint16_t i = 0; i < count; ++i) r[21 + i] = static_cast<std::uint8_t>(i + 1);
  return r;
}

std::uint32_t ScreenSendCapacity(std::uint32_t sendBufferSize, std::uint32_t guestBufferParam) {
  const std::uint32_t own = sendBufferSize > 0 ? sendBufferSize - 1 : 0;
  const std::uint32_t guest = guestBufferParam > 2 ? guestBufferParam - 2 : 0;
  // The capture takes a 16-bit capacity.
  return std::min({own, guest, std::uint32_t{0xFFFF}});
}

std::size_t Utf8SequenceLength(const std::uint8_t* p, std::size_t n) {
  if (p == nullptr || n == 0 || p[0] < 0xC0) return 0;
  std::size_t k;
  if (p[0] <= 0xDF) k = 1;
  else if (p[0] <= 0xEF) k = 2;
  else if (p[0] <= 0xF7) k = 3;
  else if (p[0] <= 0xFB) k = 4;
  else if (p[0] <= 0xFD) k = 5;
  else return 0;
  if (k + 1 > n) return 0;
  for (std::size_t i = 1; i <= k; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return k + 1;
}

}  // namespace sessionserver
