#include "screen/screen_commands.hpp"

#include <string.h>

namespace {

bool HasLengthField(uint8_t code) {
  return code == kCmdData || (code >= kCmdChange && code <= kCmdStretchChange);
}

// Writes head + fields + payload when the whole command fits.
bool Emit(uint8_t* out, uint16_t* length, size_t capacity, const uint8_t* head, size_t head_size,
          const uint8_t* payload, size_t payload_length) {
  const size_t total = head_size + payload_length;
  if (out == nullptr || total > capacity || total > 0xFFFF) return false;
  if (payload_length > 0 && payload == nullptr) return false;
  memcpy(out, head, head_size);
  if (payload_length > 0) memmove(out + head_size, payload, payload_length);
  if (length != nullptr) *length = uint16_t(total);
  return true;
}

bool ChangeFamily(uint8_t code, uint8_t* out, uint16_t* length, size_t capacity, uint8_t x,
                  uint8_t y, uint8_t slot, const uint8_t* payload, size_t payload_length) {
  uint8_t head[9] = {code, x, y, 0, 0, slot, 0, 0, 0};
  PutU16(head + 3, uint16_t(payload_length + 4));
  if (payload_length + 9 > 0xFFFF) return false;
  return Emit(out, length, capacity, head, sizeof head, payload, payload_length);
}

}  // namespace

bool CommandStarted(const uint8_t* bytes, size_t available) {
  if (bytes == nullptr || available == 0) return false;
  const uint8_t c = bytes[0];
  return c == kCmdData || c == kCmdCache || (c >= kCmdChange && c <= kCmdStretchCache);
}

uint16_t CommandSize(const uint8_t* bytes, size_t available) {
  if (bytes == nullptr || available == 0) return 0;
  const uint8_t c = bytes[0];
  if (c == kCmdCache) return 4;
  if (c == kCmdStretchCache) return 8;
  if (!HasLengthField(c) || available < 5) return 0;
  const uint32_t total = uint32_t(GetU16(bytes + 3)) + 5;
  return total > 0xFFFF ? 0 : uint16_t(total);
}

bool CommandCompleted(const uint8_t* bytes, size_t available) {
  const uint16_t size = CommandSize(bytes, available);
  return size != 0 && available >= size;
}

bool CommandCreateData(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                       const uint8_t* payload, size_t payload_length) {
  uint8_t head[5] = {kCmdData, x, y, 0, 0};
  PutU16(head + 3, uint16_t(payload_length));
  return payload_length <= 0xFFFF - 5 &&
         Emit(out, length, capacity, head, sizeof head, payload, payload_length);
}

bool CommandCreateCache(uint8_t* out, uint16_t* length, size_t capacity, uint16_t block,
                        uint8_t slot) {
  uint8_t head[4] = {kCmdCache, 0, 0, slot};
  PutU16(head + 1, block);
  return Emit(out, length, capacity, head, sizeof head, nullptr, 0);
}

bool CommandCreateChange(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                         uint8_t slot, const uint8_t* payload, size_t payload_length) {
  return ChangeFamily(kCmdChange, out, length, capacity, x, y, slot, payload, payload_length);
}

bool CommandCreateChangeEx(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x, uint8_t y,
                           uint8_t slot, const uint8_t* payload, size_t payload_length) {
  return ChangeFamily(kCmdChangeEx, out, length, capacity, x, y, slot, payload, payload_length);
}

bool CommandCreateStretchData(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x,
                              uint8_t y, uint16_t grab_width, uint16_t grab_height,
                              const uint8_t* payload, size_t payload_length) {
  uint8_t head[9] = {kCmdStretchData, x, y};
  PutU16(head + 3, uint16_t(payload_length + 4));
  PutU16(head + 5, grab_width);
  PutU16(head + 7, grab_height);
  return payload_length + 9 <= 0xFFFF &&
         Emit(out, length, capacity, head, sizeof head, payload, payload_length);
}

bool CommandCreateStretchCache(uint8_t* out, uint16_t* length, size_t capacity, uint16_t block,
                               uint8_t slot, uint16_t grab_width, uint16_t grab_height) {
  uint8_t head[8] = {kCmdStretchCache, 0, 0, slot};
  PutU16(head + 1, block);
  PutU16(head + 4, grab_width);
  PutU16(head + 6, grab_height);
  return Emit(out, length, capacity, head, sizeof head, nullptr, 0);
}

bool CommandCreateStretchChange(uint8_t* out, uint16_t* length, size_t capacity, uint8_t x,
                                uint8_t y, uint8_t slot, uint16_t grab_width,
                                uint16_t grab_height, const uint8_t* payload,
                                size_t payload_length) {
  uint8_t head[13] = {kCmdStretchChange, x, y, 0, 0, slot};
  PutU16(head + 3, uint16_t(payload_length + 8));
  PutU16(head + 9, grab_width);
  PutU16(head + 11, grab_height);
  return payload_length + 13 <= 0xFFFF &&
         Emit(out, length, capacity, head, sizeof head, payload, payload_length);
}

bool CommandCreateMode(uint8_t* out, uint16_t* length, size_t capacity, uint16_t width,
                       uint16_t height, uint32_t colours, uint16_t bpp, uint8_t tile_width,
                       uint8_t tile_height, uint16_t tile_bytes, uint16_t tile_count) {
  uint8_t head[kModeSize] = {kCmdMode};
  PutU16(head + 1, width);
  PutU16(head + 3, height);
  PutU32(head + 5, colours);
  PutU16(head + 9, bpp);
  PutU16(head + 11, 1);
  head[13] = tile_width;
  head[14] = tile_height;
  PutU16(head + 15, tile_bytes);
  PutU16(head + 17, tile_count);
  return Emit(out, length, capacity, head, sizeof head, nullptr, 0);
}

bool CommandCreatePalette(uint8_t* out, uint16_t* length, size_t capacity, const uint8_t* packed,
                          size_t packed_length) {
  uint8_t head[3] = {kCmdPalette};
  PutU16(head + 1, uint16_t(packed_length));
  return packed_length <= 0xFFFF - 3 &&
         Emit(out, length, capacity, head, sizeof head, packed, packed_length);
}
