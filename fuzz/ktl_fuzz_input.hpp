// Helpers of the transport's fuzz targets: the input reader with byte pieces
// and the fix-up that makes a wire packet pass the line checks (length and
// checksum), so the fuzzer spends its inputs on what lies behind them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input_reader.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_types.hpp"

namespace ktlfuzz {

// The shared input reader with the pieces as bytes.
class Reader : public fuzzin::InputReader {
 public:
  using fuzzin::InputReader::InputReader;
  std::vector<uint8_t> Piece() { return ToBytes(fuzzin::InputReader::Piece()); }
  std::vector<uint8_t> Rest() { return ToBytes(fuzzin::InputReader::Rest()); }

 private:
  static std::vector<uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }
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
