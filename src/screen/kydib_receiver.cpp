#include "screen/kydib_receiver.hpp"

#include <string.h>

#include "screen/screen_commands.hpp"

namespace {

// Unpacking type of a tile by compression level. Level 8 has none here: its
// packed form is not one this receiver takes.
uint8_t TypeByLevel(uint8_t level) {
  return level == 8 ? 0 : KyDibTileType(level);
}

}  // namespace

KyDibReceiver::KyDibReceiver() = default;

KyDibReceiver::~KyDibReceiver() = default;

bool KyDibReceiver::Start(int* error) {
  if (!KyDib::Start(error)) return false;
  draw_width_ = tile_width_;
  draw_height_ = tile_height_;
  return true;
}

void KyDibReceiver::Draw(const uint8_t* buffer, uint8_t x, uint8_t y) {
  const bool valid = Valid();
  Draw(buffer, tile_width_, tile_height_, bpp_, valid ? palette_kind_ : 0,
       valid ? Palette() : nullptr, uint16_t(x * draw_width_), uint16_t(y * draw_height_),
       draw_width_, draw_height_);
}

void KyDibReceiver::DrawSizeClear() {
  if (!started_) return;
  draw_width_ = tile_width_;
  draw_height_ = tile_height_;
}

void KyDibReceiver::DrawSizeX(uint16_t width) {
  if (started_) draw_width_ = width > 0 && width < tile_width_ ? width : tile_width_;
}

void KyDibReceiver::DrawSizeY(uint16_t height) {
  if (started_) draw_height_ = height > 0 && height < tile_height_ ? height : tile_height_;
}

void KyDibReceiver::BufferDraw(uint8_t x, uint8_t y, uint16_t width, uint16_t height) {
  if (width != draw_width_ || height != draw_height_) return;
  uint8_t* buffer = Buffer();
  if (buffer != nullptr) Draw(buffer, x, y);
}

uint16_t KyDibReceiver::DataLength(uint16_t grab_width, uint16_t grab_height) const {
  if (grab_width == 0 && grab_height == 0) return tile_bytes_;
  if (grab_width == 0 || grab_height == 0 || grab_width > tile_width_ ||
      grab_height > tile_height_)
    return 0;
  const uint32_t n = uint32_t(PixelBytes(grab_width, false)) * grab_height;
  return uint16_t(n + (n & 1));
}

uint16_t KyDibReceiver::EntryLength(uint16_t block, uint8_t slot) {
  KyCache* cache = Cache();
  if (!cache->enabled || cache->kind == 0) return 0;
  const KyCache2& c = cache->cache2;
  if (c.rows == nullptr || block >= c.block_count || slot >= c.rows[block]->count) return 0;
  return c.rows[block]->entries[slot]->length;
}

void KyDibReceiver::Finish(uint8_t x, uint8_t y, uint16_t grab_width, uint16_t grab_height) {
  if (grab_width == 0) {
    BufferDraw(x, y, tile_width_, tile_height_);
    return;
  }
  LinesExpand(buffer_, grab_width, grab_height);
  BufferDraw(x, y, grab_width, grab_height);
}

bool KyDibReceiver::DataCommon(uint8_t x, uint8_t y, uint16_t grab_width, uint16_t grab_height,
                               const uint8_t* payload, uint16_t length) {
  const uint16_t expected = DataLength(grab_width, grab_height);
  if (!started_ || !OnGrid(x, y) || expected == 0 || Buffer() == nullptr) return false;
  uint16_t n = 0;
  if (cache_kind_ != 0) {
    const uint8_t type = TypeByLevel(level_);
    if (type == 0 || !BufferUnpackFrom(type, &n, payload, length) || n != expected) return false;
    if (level_ != 1) {
      if (grab_width == 0) {
        XorDecode(buffer_, true);
      } else {
        XorDecode(buffer_, grab_width, grab_height);
      }
    }
    CacheUpdate(Cache(), BlockNumber(x, y), 0, buffer_, n);
  } else {
    switch (level_) {
      case 3:
        if (!BufferUnpackFrom(7, &n, payload, length) || !BufferUnpack(2, &n, n)) return false;
        break;
      case 2:
        if (!BufferUnpackFrom(2, &n, payload, length)) return false;
        break;
      case 1:
        if (!BufferCopyFrom(&n, payload, length)) return false;
        break;
      default:
        // Level 8 sends no tiles of this kind: the command does nothing and
        // is not an error.
        return true;
    }
    // The tile must be wholly defined by this command.
    if (n < expected) return false;
  }
  Finish(x, y, grab_width, grab_height);
  return true;
}

bool KyDibReceiver::CacheCommon(uint16_t block, uint8_t slot, uint16_t grab_width,
                                uint16_t grab_height) {
  const uint16_t expected = DataLength(grab_width, grab_height);
  if (!started_ || block >= tile_count_ || expected == 0 || Buffer() == nullptr) return false;
  // Only an entry of this tile's data length can be drawn; an empty slot has none.
  if (EntryLength(block, slot) != expected) return false;
  uint8_t x = 0, y = 0;
  if (CacheGet(Cache(), across_, block, slot, buffer_, &x, &y) != expected) return false;
  CachePromote(Cache(), block, slot);
  Finish(x, y, grab_width, grab_height);
  return true;
}

bool KyDibReceiver::ChangeCommon(uint8_t type, uint8_t x, uint8_t y, uint8_t slot,
                                 uint16_t grab_width, uint16_t grab_height,
                                 const uint8_t* payload, uint16_t length) {
  const uint16_t expected = DataLength(grab_width, grab_height);
  if (!started_ || cache_kind_ == 0 || level_ == 1 || type == 0 || !OnGrid(x, y) ||
      expected == 0 || Buffer() == nullptr)
    return false;
  const uint16_t block = BlockNumber(x, y);
  if (EntryLength(block, slot) != expected) return false;
  uint16_t n = 0;
  if (!BufferUnpackFrom(type, &n, payload, length) || n != expected) return false;
  if (CacheDecode(Cache(), block, slot, buffer_, buffer_, n) != n) return false;
  CacheUpdate(Cache(), block, 0, buffer_, n);
  Finish(x, y, grab_width, grab_height);
  return true;
}

bool KyDibReceiver::CommandProcessData(uint8_t x, uint8_t y, const uint8_t* payload,
                                       uint16_t length) {
  return DataCommon(x, y, 0, 0, payload, length);
}

bool KyDibReceiver::CommandProcessStretchData(uint8_t x, uint8_t y, uint16_t grab_width,
                                              uint16_t grab_height, const uint8_t* payload,
                                              uint16_t length) {
  if (grab_width == 0 || grab_height == 0) return false;
  return DataCommon(x, y, grab_width, grab_height, payload, length);
}

bool KyDibReceiver::CommandProcessCache(uint16_t block, uint8_t slot) {
  return CacheCommon(block, slot, 0, 0);
}

bool KyDibReceiver::CommandProcessStretchCache(uint16_t block, uint8_t slot, uint16_t grab_width,
                                               uint16_t grab_height) {
  if (grab_width == 0 || grab_height == 0) return false;
  return CacheCommon(block, slot, grab_width, grab_height);
}

bool KyDibReceiver::CommandProcessChange(uint8_t x, uint8_t y, uint8_t slot,
                                         const uint8_t* payload, uint16_t length) {
  return ChangeCommon(12, x, y, slot, 0, 0, payload, length);
}

bool KyDibReceiver::CommandProcessChangeEx(uint8_t x, uint8_t y, uint8_t slot,
                                           const uint8_t* payload, uint16_t length) {
  return ChangeCommon(TypeByLevel(level_), x, y, slot, 0, 0, payload, length);
}

bool KyDibReceiver::CommandProcessStretchChange(uint8_t x, uint8_t y, uint8_t slot,
                                                uint16_t grab_width, uint16_t grab_height,
                                                const uint8_t* payload, uint16_t length) {
  if (grab_width == 0 || grab_height == 0) return false;
  return ChangeCommon(TypeByLevel(level_), x, y, slot, grab_width, grab_height, payload, length);
}

uint16_t KyDibReceiver::CommandProcess(const uint8_t* bytes, size_t available, bool* error) {
  bool failed = false;
  bool* err = error != nullptr ? error : &failed;
  const uint16_t size = CommandSize(bytes, available);
  if (size == 0 || available < size) {
    *err = true;
    return 0;
  }
  if (!started_) {
    *err = true;
    return size;
  }
  const uint8_t* b = bytes;
  const uint16_t n = uint16_t(size - 5);  // the length field, for the commands that carry one
  bool ok = false;
  switch (b[0]) {
    case kCmdData:
      ok = CommandProcessData(b[1], b[2], b + 5, n);
      break;
    case kCmdCache:
      ok = CommandProcessCache(GetU16(b + 1), b[3]);
      break;
    case kCmdChange:
      ok = n >= 4 && CommandProcessChange(b[1], b[2], b[5], b + 9, uint16_t(n - 4));
      break;
    case kCmdChangeEx:
      ok = n >= 4 && CommandProcessChangeEx(b[1], b[2], b[5], b + 9, uint16_t(n - 4));
      break;
    case kCmdStretchData:
      ok = n >= 4 && CommandProcessStretchData(b[1], b[2], GetU16(b + 5), GetU16(b + 7), b + 9,
                                               uint16_t(n - 4));
      break;
    case kCmdStretchChange:
      ok = n >= 8 && CommandProcessStretchChange(b[1], b[2], b[5], GetU16(b + 9), GetU16(b + 11),
                                                 b + 13, uint16_t(n - 8));
      break;
    case kCmdStretchCache:
      ok = CommandProcessStretchCache(GetU16(b + 1), b[3], GetU16(b + 4), GetU16(b + 6));
      break;
    default:
      break;
  }
  *err = !ok;
  return size;
}

// ---- Mode ----

uint16_t KyDibModeReceiver::CommandSize(const uint8_t* bytes, size_t available) {
  return bytes != nullptr && available >= kModeSize && bytes[0] == kCmdMode ? kModeSize : 0;
}

uint16_t KyDibModeReceiver::CommandProcess(const uint8_t* bytes, size_t available, bool* error) {
  const uint16_t size = CommandSize(bytes, available);
  bool ok = false;
  if (size != 0 && dib_ != nullptr && !dib_->Started() && bytes[11] == 1 && bytes[10] == 0 &&
      bytes[12] == 0) {
    dib_->SetScreenSize(GetU16(bytes + 1), GetU16(bytes + 3));
    dib_->SetBitsPerPixel(bytes[9]);
    dib_->SetTileSize(bytes[13], bytes[14]);
    ok = true;
  }
  if (error != nullptr) *error = !ok;
  return size;
}

bool KyDibModeReceiver::CommandProcessMode(uint16_t width, uint16_t height, uint32_t colours,
                                           uint16_t bpp, uint8_t plane_low, uint8_t plane_high,
                                           uint8_t tile_width, uint8_t tile_height,
                                           uint16_t tile_bytes, uint16_t tile_count) {
  if (dib_ == nullptr) return false;
  if (dib_->Started()) return true;
  if (plane_low != 1 || plane_high != 0 || bpp > 0xFF) return false;
  dib_->SetScreenSize(width, height);
  dib_->SetBitsPerPixel(uint8_t(bpp));
  dib_->SetTileSize(tile_width, tile_height);
  return true;
}

// ---- Palette ----

bool KyDibPaletteReceiver::BufferRead(const uint8_t* packed, uint16_t length) {
  if (packed == nullptr || length > kCapacity) return false;
  memcpy(buffer_, packed, length);
  length_ = length;
  return true;
}

bool KyDibPaletteReceiver::BufferUnpack() {
  uint16_t n = 0;
  if (!dib_->PackerUnpack(dib_->Level(), buffer_, &n, kCapacity, buffer_, length_)) return false;
  length_ = n;
  return true;
}

bool KyDibPaletteReceiver::BufferDecode() {
  if (length_ % 4 != 0) return false;
  count_ = uint16_t(length_ / 4);
  for (uint16_t i = 0; i < count_; ++i) {
    const uint32_t v = GetU32(buffer_ + 4 * i);
    memcpy(buffer_ + 4 * i, &v, 4);
  }
  return true;
}

void KyDibPaletteReceiver::BufferWrite() {
  uint32_t entries[kCapacity / 4];
  memcpy(entries, buffer_, size_t(count_) * 4);
  dib_->Palette(entries, count_);
}

bool KyDibPaletteReceiver::CommandProcessPalette(const uint8_t* packed, uint16_t length) {
  if (dib_ == nullptr || !dib_->Valid() || !BufferRead(packed, length) || !BufferUnpack() ||
      !BufferDecode())
    return false;
  BufferWrite();
  return true;
}

uint16_t KyDibPaletteReceiver::CommandProcess(const uint8_t* bytes, size_t available,
                                              bool* error) {
  uint16_t size = 0;
  if (bytes != nullptr && available >= 3 && bytes[0] == kCmdPalette)
    size = uint16_t(GetU16(bytes + 1) + 3u);
  // A length that leaves 16 bits or runs past the bytes given is refused.
  if (size != 0 && (GetU16(bytes + 1) > 0xFFFF - 3 || available < size)) {
    if (error != nullptr) *error = true;
    return 0;
  }
  const bool ok = size != 0 && CommandProcessPalette(bytes + 3, uint16_t(size - 3));
  if (error != nullptr) *error = !ok;
  return size;
}
