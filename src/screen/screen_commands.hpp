// The screen command stream: the bytes of every command that carries the
// host's screen to a guest. All multi-byte fields are little-endian.
//
//   0x15 Mode (19)          0x16 Palette (n + 3)     0x17 Data (n + 5)
//   0x21 Cache (4)          0x41 Change (n + 9)      0x42 ChangeEx (n + 9)
//   0x43 StretchData (n + 9)  0x44 StretchChange (n + 13)  0x45 StretchCache (8)
//
// Data and the Change/Stretch commands carry a 16-bit length at offset 3 that
// counts the bytes behind the 5-byte head.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum KyScreenCode : uint8_t {
  kCmdMode = 0x15,
  kCmdPalette = 0x16,
  kCmdData = 0x17,
  kCmdCache = 0x21,
  kCmdChange = 0x41,
  kCmdChangeEx = 0x42,
  kCmdStretchData = 0x43,
  kCmdStretchChange = 0x44,
  kCmdStretchCache = 0x45,
  kCmdLevel = 0x14,       // followed by the compression level
  kCmdStreamStart = 0x13,
};

constexpr uint16_t kModeSize = 19;

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, uint16_t(v));
  PutU16(p + 2, uint16_t(v >> 16));
}
inline uint16_t GetU16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(GetU16(p)) | uint32_t(GetU16(p + 2)) << 16;
}

// Receiver-side framing of tile commands.
bool CommandStarted(const uint8_t* bytes, size_t available);
// The total size of the command; 0 when nothing is available, the code is
// unknown, a length-carrying command has fewer than 5 bytes, or its length
// field makes the size leave 16 bits.
uint16_t CommandSize(const uint8_t* bytes, size_t available);
bool CommandCompleted(const uint8_t* bytes, size_t available);

// Sender-side builders: each writes nothing and returns false when the total
// size exceeds the capacity (or 16 bits), else writes the command and stores
// its total size.
bool CommandCreateData(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                       const uint8_t* payload, size_t payload_length);
bool CommandCreateCache(uint8_t* out, uint16_t* length, size_t capacity, uint16_t block,
                        uint8_t slot);
bool CommandCreateChange(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                         uint8_t slot, const uint8_t* payload, size_t payload_length);
bool CommandCreateChangeEx(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                           uint8_t slot, const uint8_t* payload, size_t payload_length);
bool CommandCreateStretchData(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x,
                              uint8_t y, uint16_t grab_width, uint16_t grab_height,
                              const uint8_t* payload, size_t payload_length);
bool CommandCreateStretchCache(uint8_t* out, uint16_t* length, size_t capacity, uint16_t block,
                               uint8_t slot, uint16_t grab_width, uint16_t grab_height);
bool CommandCreateStretchChange(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x,
                                uint8_t y, uint8_t slot, uint16_t grab_width,
                                uint16_t grab_height, const uint8_t* payload,
                                size_t payload_length);
bool CommandCreateMode(uint8_t* out, uint16_t* length, size_t capacity, uint16_t width,
                       uint16_t height, uint32_t colours, uint16_t bpp, uint8_t tile_width,
                       uint8_t tile_height, uint16_t tile_bytes, uint16_t tile_count);
bool CommandCreatePalette(uint8_t* out, uint16_t* length, size_t capacity, const uint8_t* packed,
                          size_t packed_length);
