// Helpers of the transport's fuzz targets: a reader over one input and the
// fix-up that makes a wire packet pass the line checks (length and checksum),
// so the fuzzer spends its inputs on what lies behind them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_types.hpp"

namespace ktlfuzz {

// Reads an input front to back; past the end it yields zeros and empty pieces.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return pos_ >= n_; }
  size_t Left() const { return pos_ < n_ ? n_ - pos_ : 0; }
  uint8_t U8() { return pos_ < n_ ? p_[pos_++] : 0; }
  uint16_t U16() {
    uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  // The next piece: a u16 length, then that many bytes (cut at the end).
  std::vector<uint8_t> Piece() {
    const size_t want = U16();
    const size_t len = std::min(want, Left());
    std::vector<uint8_t> out(p_ + pos_, p_ + pos_ + len);
    pos_ += len;
    return out;
  }
  // Everything that is left.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(p_ + pos_, p_ + n_);
    pos_ = n_;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Sets the magic, the type copy and the data length from the bytes present
// and writes the checksum: a wire packet the line accepts. Too short a piece
// is left as it is.
inline void FixWirePacket(std::vector<uint8_t>* packet) {
  std::vector<uint8_t>& p = *packet;
  if (p.size() < KX_PAC_SHORT_HDR) return;
  size_t hdr = (p[1] & KxPacTyLongHdr) ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  if (p.size() < hdr) return;
  size_t data = std::min<size_t>(p.size() - hdr, 0xFFFF);
  p.resize(hdr + data);
  p[0] = KX_PAC_MAGIC;
  p[2] = p[1];
  p[3] = static_cast<uint8_t>(data);
  p[4] = static_cast<uint8_t>(data >> 8);
  K1CRC(p.data(), static_cast<uint16_t>(p.size()));
}

}  // namespace ktlfuzz
