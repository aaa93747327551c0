#include "tunnel/frame.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "base/util/log_text.hpp"
#include "tunnel/log.hpp"

namespace tunnel {

namespace {

const std::array<std::uint8_t, 256>& bitTable() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned int i = 0; i < 256; ++i) {
      unsigned int count = 0;
      for (unsigned int v = i; v != 0; v >>= 1) count += v & 1u;
      t[i] = static_cast<std::uint8_t>(count);
    }
    return t;
  }();
  return table;
}

void put16(char* out, std::uint16_t value) {
  out[0] = static_cast<char>(value >> 8);
  out[1] = static_cast<char>(value & 0xFF);
}

std::uint16_t get16(const char* in) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[0]) << 8) |
                                    static_cast<unsigned char>(in[1]));
}

}  // namespace

unsigned int bit_count(unsigned char value) {
  return bitTable()[value];
}

unsigned int bit_count(unsigned int value) {
  return bit_count(static_cast<unsigned char>(value)) +
         bit_count(static_cast<unsigned char>(value >> 8)) +
         bit_count(static_cast<unsigned char>(value >> 16)) +
         bit_count(static_cast<unsigned char>(value >> 24));
}

std::uint8_t compute_crc8(const char* p, unsigned int /*size*/) {
  unsigned int word1 = 0;
  unsigned int word2 = 0;
  std::memcpy(&word1, p, 4);
  std::memcpy(&word2, p + 4, 4);
  unsigned int count = bit_count(word1) + bit_count(word2) +
                       bit_count(static_cast<unsigned char>(p[8])) +
                       bit_count(static_cast<unsigned char>(p[9])) +
                       bit_count(static_cast<unsigned char>(p[10]));
  return static_cast<std::uint8_t>(count % 256);
}

int BufferHeader::save(char* out, unsigned int size) const {
  if (size < kHeaderSize) return -1;
  put16(out, idx);
  put16(out + 2, uid);
  put16(out + 4, length);
  put16(out + 6, reserved1);
  put16(out + 8, reserved2);
  out[10] = static_cast<char>(cmd);
  out[11] = static_cast<char>(compute_crc8(out, 11));
  return static_cast<int>(kHeaderSize);
}

int BufferHeader::load(const char* in, unsigned int size) {
  if (size < kHeaderSize) {
    QLOG_DEBUG(logger()) << "sizefail = " << size;
    return -1;
  }
  idx = get16(in);
  uid = get16(in + 2);
  length = get16(in + 4);
  reserved1 = get16(in + 6);
  reserved2 = get16(in + 8);
  cmd = static_cast<std::uint8_t>(in[10]);
  check = static_cast<std::uint8_t>(in[11]);
  if (compute_crc8(in, 11) != check) {
    const char command = static_cast<char>(cmd);
    QLOG_DEBUG(logger()) << "crc fail: idx = " << idx << " uid = " << uid
                         << " cmd = " << logged(std::string_view(&command, 1));
    return -1;
  }
  return static_cast<int>(kHeaderSize);
}

}  // namespace tunnel
