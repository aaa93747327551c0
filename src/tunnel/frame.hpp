// The tunnel frame: a 12-byte header followed by its payload. Each direction
// of a tunnel is one unbroken byte stream of frames; record boundaries of the
// session that carries it bear no relation to frame boundaries.
//
// Header on the wire (16-bit fields big-endian):
//   0 idx  2 uid  4 length  6 reserved1  8 reserved2  10 cmd  11 check
// The check byte is the number of set bits in bytes 0 to 10.
#pragma once

#include <cstdint>

namespace tunnel {

// Frame commands.
enum : std::uint8_t {
  CmdData = 0,      // the connection's bytes
  CmdConnect = 1,   // guest to host: "host:port" to connect to
  CmdClose = 2,     // the connection has ended / is to be ended
  CmdComplete = 3,  // connection established, or one Data frame consumed
};

constexpr unsigned int kHeaderSize = 12;
// Size of every buffer of a forwarded connection, and the largest payload of
// one Data frame in either direction.
constexpr unsigned int tunnelBufferSize = 19900;

struct BufferHeader {
  std::uint16_t idx = 0;
  std::uint16_t uid = 0;
  std::uint16_t length = 0;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint8_t cmd = 0;
  std::uint8_t check = 0;

  // Writes the 12 header bytes (the check byte computed over what is
  // written, the check field is not used); -1 when size is below 12.
  int save(char* out, unsigned int size) const;
  // Reads the first 12 bytes; 12 when the check byte agrees, else -1 (the
  // fields keep what was read). -1 as well when size is below 12.
  int load(const char* in, unsigned int size);
};

// Check byte of the 11 bytes at p (a population count; size is not used).
std::uint8_t compute_crc8(const char* p, unsigned int size);
unsigned int bit_count(unsigned char value);
unsigned int bit_count(unsigned int value);

}  // namespace tunnel
