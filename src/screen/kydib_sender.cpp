#include "screen/kydib_sender.hpp"

#include <stdlib.h>
#include <string.h>

#include "screen/screen_commands.hpp"

namespace {

constexpr uint16_t kChecksumUnset = 0xABAB;

inline uint32_t Ror(uint32_t v) {
  return (v >> 1) | (v << 31);
}

}  // namespace

KyDibSender::KyDibSender() = default;

KyDibSender::~KyDibSender() {
  KyDibSender::Stop();
}

bool KyDibSender::Start(int* error) {
  int code = kDibOk;
  if (!KyDib::Start(&code)) {
    Stop();
    if (error != nullptr) *error = code;
    return false;
  }
  free(checksums_);
  checksums_ = nullptr;
  if (checksum_on_) {
    checksums_ = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * (tile_count_ ? tile_count_ : 1)));
    if (checksums_ == nullptr) {
      code = kDibChecksum;
    } else {
      for (uint32_t i = 0; i < tile_count_; ++i) checksums_[i] = kChecksumUnset;
    }
  }
  if (code == kDibOk && Buffer2() == nullptr) code = kDibBuffer;
  if (code != kDibOk) {
    Stop();
    if (error != nullptr) *error = code;
    return false;
  }
  change_ex_ = 0;
  GrabSizeClear();
  if (error != nullptr) *error = kDibOk;
  return true;
}

void KyDibSender::Stop() {
  KyDib::Stop();
  free(checksums_);
  checksums_ = nullptr;
  if (buffer2_ != nullptr) {
    BufferFree(buffer2_);
    buffer2_ = nullptr;
    buffer2_size_ = 0;
  }
  stretch_ = 0;
  pad_ = 0;
}

bool KyDibSender::Grab(uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
                       uint8_t palette_kind, uint32_t* palette, uint16_t left, uint16_t top,
                       uint16_t width, uint16_t height) {
  if (buffer != nullptr) memset(buffer, 0, tile_bytes_);
  return false;
}

bool KyDibSender::Grab(uint8_t* buffer, uint8_t x, uint8_t y) {
  return Grab(buffer, tile_width_, tile_height_, bpp_, palette_kind_, Palette(),
              uint16_t(x * grab_width_), uint16_t(y * grab_height_), grab_width_, grab_height_);
}

// ---- checksums ----

void KyDibSender::CRC_Clear() {
  if (!checksum_on_ || checksums_ == nullptr || !Valid()) return;
  for (uint32_t i = 0; i < tile_count_; ++i) checksums_[i] = kChecksumUnset;
}

uint16_t KyDibSender::CRC_Value(const uint8_t* data, uint16_t length) {
  if (data == nullptr || length < 4) return 0;
  auto word = [data](uint32_t i) {
    uint32_t v;
    memcpy(&v, data + 4 * i, 4);
    return v;
  };
  uint32_t b = 0, j = length / 4u, i = 0;
  while (j >= 2) {
    const uint32_t w0 = word(i), w1 = word(i + 1);
    uint32_t t = Ror((b + w0) ^ j);
    t = Ror((w0 >> 16) + t) + w1 + j;
    t = Ror((j - 1) ^ t);
    t = Ror((w1 >> 16) + t);
    b = j + t - 1;
    j -= 2;
    i += 2;
  }
  if (j == 1) {
    const uint32_t w0 = word(i);
    const uint32_t t = Ror((b + w0) ^ 1u);
    b = Ror((w0 >> 16) + t) + 1;
  }
  return uint16_t(b + (b >> 16));
}

bool KyDibSender::CRC_Changed(uint8_t x, uint8_t y, const uint8_t* data, uint16_t length,
                              uint16_t* value) {
  if (!Valid() || x >= across_ || y >= down_) return false;
  if (!checksum_on_ || checksums_ == nullptr) {
    if (value != nullptr) *value = 0;
    return true;
  }
  const uint16_t sum = CRC_Value(data, length);
  if (value != nullptr) *value = sum;
  uint16_t& entry = checksums_[x + across_ * y];
  if (entry == sum) return false;
  entry = sum;
  return true;
}

// ---- grab size ----

void KyDibSender::GrabSizeSet(uint16_t width, uint16_t height) {
  if (!started_) return;
  if (width == 0 || width >= tile_width_) width = tile_width_;
  if (height == 0 || height >= tile_height_) height = tile_height_;
  if (width == tile_width_ && height == tile_height_) {
    GrabSizeClear();
    return;
  }
  stretch_ = 1;
  grab_width_ = width;
  grab_height_ = height;
  const uint16_t line = PixelBytes(width, false);
  data_length_ = uint16_t(line * height);
  line_bytes_ = line;
  pad_ = data_length_ & 1;
  data_length_ = uint16_t(data_length_ + pad_);
}

void KyDibSender::GrabSizeX(uint16_t width) {
  GrabSizeSet(width, started_ ? grab_height_ : 0);
}

void KyDibSender::GrabSizeY(uint16_t height) {
  GrabSizeSet(started_ ? grab_width_ : 0, height);
}

void KyDibSender::GrabSizeClear() {
  if (!started_) return;
  stretch_ = 0;
  grab_width_ = tile_width_;
  grab_height_ = tile_height_;
  data_length_ = Valid() ? tile_bytes_ : 0;
  line_bytes_ = stride_;
  pad_ = 0;
}

// ---- buffers ----

uint8_t* KyDibSender::Buffer2() {
  const uint16_t size = BufferSizeRule();
  if (buffer2_ == nullptr || buffer2_size_ < size) {
    if (buffer2_ != nullptr) BufferFree(buffer2_);
    buffer2_ = BufferGet(size);
    buffer2_size_ = buffer2_ != nullptr ? size : 0;
  }
  return buffer2_;
}

uint16_t KyDibSender::Buffer2Size() {
  return Buffer2() != nullptr ? buffer2_size_ : 0;
}

bool KyDibSender::BufferGrab(uint8_t x, uint8_t y) {
  uint8_t* buffer = Buffer();
  return buffer != nullptr && Grab(buffer, x, y);
}

// ---- commands ----

uint16_t KyDibSender::WriteCacheHit(uint8_t* out, uint16_t capacity, uint16_t block,
                                    uint8_t slot, bool* error) {
  uint16_t n = 0;
  const bool ok = stretch_
                      ? CommandCreateStretchCache(out, &n, capacity, block, slot, grab_width_,
                                                  grab_height_)
                      : CommandCreateCache(out, &n, capacity, block, slot);
  *error = !ok;
  return ok ? n : 0;
}

uint16_t KyDibSender::WriteData(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                const uint8_t* payload, uint16_t length, bool* error) {
  uint16_t n = 0;
  const bool ok = stretch_ ? CommandCreateStretchData(out, &n, capacity, x, y, grab_width_,
                                                      grab_height_, payload, length)
                           : CommandCreateData(out, &n, capacity, x, y, payload, length);
  *error = !ok;
  return ok ? n : 0;
}

uint16_t KyDibSender::CommandCreate(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                    bool* error) {
  bool failed = false;
  bool* err = error != nullptr ? error : &failed;
  if (!started_ || !Valid() || x >= across_ || y >= down_) {
    *err = true;
    return 0;
  }
  uint8_t* buffer = Buffer();
  if (buffer == nullptr) {
    *err = true;
    return 0;
  }
  *err = false;
  if (!Grab(buffer, x, y)) return 0;
  if (IsJPEGCompressionEnabled()) return CreateJPEGVideoBlock(out, capacity, x, y, err);
  if (stretch_) LinesCompact(buffer, grab_width_, grab_height_);
  if (pad_) buffer[data_length_ - 1] = 0;
  uint16_t key = 0;
  if (checksum_on_ && checksums_ != nullptr) {
    key = CRC_Value(buffer, data_length_);
    uint16_t& entry = checksums_[x + across_ * y];
    if (entry == key) return 0;
    entry = key;
  }
  return cache_kind_ != 0 ? CreateEnhanced(out, capacity, x, y, key, err)
                          : CreatePlain(out, capacity, x, y, key, err);
}

uint16_t KyDibSender::CreateEnhanced(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                     uint16_t key, bool* error) {
  uint8_t* buffer = buffer_;
  const uint16_t block = BlockNumber(x, y);
  KyCache* cache = Cache();
  const uint8_t hit = CacheFind(cache, block, key, buffer, data_length_);
  if (hit != kCacheNone) {
    CachePromote(cache, block, hit);
    return WriteCacheHit(out, capacity, block, hit, error);
  }
  uint8_t candidate = kCacheNone;
  if (level_ != 1 && grab_height_ >= 2)
    candidate = CacheMatchLines(cache, block, buffer, data_length_, line_bytes_,
                                uint16_t(grab_height_ / 2));
  uint16_t packed = 0;
  if (candidate == kCacheNone) {
    CacheUpdate(cache, block, key, buffer, data_length_);
    const uint8_t type = KyDibTileType(level_);
    if (type == 12 || type == 13 || type == 9) {
      if (stretch_) {
        XorEncode(buffer, grab_width_, grab_height_);
      } else {
        XorEncode(buffer, true);
      }
    }
    if (!BufferPack(type, &packed, data_length_)) {
      *error = true;
      return 0;
    }
    return WriteData(out, capacity, x, y, buffer_, packed, error);
  }
  uint8_t* second = Buffer2();
  if (second == nullptr ||
      CacheEncode(cache, block, candidate, second, buffer, data_length_) != data_length_) {
    *error = true;
    return 0;
  }
  CacheUpdate(cache, block, key, buffer, data_length_);
  uint8_t type = 0;
  if (level_ == 2) type = 12;
  if (level_ == 3) type = (stretch_ || change_ex_) ? 13 : 12;
  if (!BufferPackFrom(type, &packed, second, data_length_)) {
    *error = true;
    return 0;
  }
  uint16_t n = 0;
  bool ok;
  if (stretch_) {
    ok = CommandCreateStretchChange(out, &n, capacity, x, y, candidate, grab_width_, grab_height_,
                                    buffer_, packed);
  } else if (change_ex_) {
    ok = CommandCreateChangeEx(out, &n, capacity, x, y, candidate, buffer_, packed);
  } else {
    ok = CommandCreateChange(out, &n, capacity, x, y, candidate, buffer_, packed);
  }
  *error = !ok;
  return ok ? n : 0;
}

uint16_t KyDibSender::CreatePlain(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                  uint16_t key, bool* error) {
  uint8_t* second = Buffer2();
  uint16_t packed = 0;
  // The whole work buffer travels: what lies behind the tile data (earlier
  // packed output) is cleared, so equal tiles give equal bytes.
  memset(buffer_ + data_length_, 0, size_t(buffer_size_) - data_length_);
  if (second == nullptr || !BufferPackTo(2, second, &packed, buffer2_size_)) {
    *error = true;
    return 0;
  }
  const uint16_t block = BlockNumber(x, y);
  KyCache* cache = Cache();
  const uint8_t hit = CacheFind(cache, block, key, second, packed);
  if (hit != kCacheNone) return WriteCacheHit(out, capacity, block, hit, error);
  CacheUpdate(cache, block, key, second, packed);
  switch (level_) {
    case 3: {
      uint16_t twice = 0;
      if (!BufferPackFrom(7, &twice, second, packed)) {
        *error = true;
        return 0;
      }
      return WriteData(out, capacity, x, y, buffer_, twice, error);
    }
    case 2:
      return WriteData(out, capacity, x, y, second, packed, error);
    case 1:
      return WriteData(out, capacity, x, y, buffer_, data_length_, error);
    default:
      return 0;
  }
}

// ---- Mode and Palette records ----

uint16_t KyDibModeSender::CommandCreate(uint8_t* out, uint16_t capacity, bool* error) {
  uint16_t n = 0;
  const bool ok =
      dib_ != nullptr && dib_->Valid() && capacity >= kModeSize &&
      CommandCreateMode(out, &n, capacity, dib_->ScreenWidth(), dib_->ScreenHeight(),
                        uint32_t(1) << (dib_->BitsPerPixel() % 32), dib_->BitsPerPixel(),
                        uint8_t(dib_->TileWidth()), uint8_t(dib_->TileHeight()), dib_->TileBytes(),
                        dib_->TileCount());
  if (error != nullptr) *error = !ok;
  return ok ? n : 0;
}

bool KyDibPaletteSender::BufferRead() {
  const uint32_t* palette = dib_->Palette();
  const uint32_t bytes = uint32_t(dib_->PaletteEntries()) * 4;
  if (palette == nullptr || bytes > kCapacity) return false;
  count_ = dib_->PaletteEntries();
  length_ = uint16_t(bytes);
  memcpy(buffer_, palette, bytes);
  return true;
}

void KyDibPaletteSender::BufferEncode() {
  for (uint16_t i = 0; i < count_; ++i) {
    uint32_t v;
    memcpy(&v, buffer_ + 4 * i, 4);
    PutU32(buffer_ + 4 * i, v);
  }
}

bool KyDibPaletteSender::BufferPack() {
  uint16_t packed = 0;
  if (!dib_->PackerPack(dib_->Level(), buffer_, &packed, kCapacity, buffer_, length_)) return false;
  length_ = packed;
  return true;
}

uint16_t KyDibPaletteSender::CommandCreatePalette(uint8_t* out, uint16_t capacity) {
  uint16_t n = 0;
  return ::CommandCreatePalette(out, &n, capacity, buffer_, length_) ? n : 0;
}

uint16_t KyDibPaletteSender::CommandCreate(uint8_t* out, uint16_t capacity, bool* error) {
  bool failed = false;
  bool* err = error != nullptr ? error : &failed;
  if (dib_ == nullptr || !dib_->Valid()) {
    *err = true;
    return 0;
  }
  *err = false;
  if (dib_->PaletteEntries() == 0 || dib_->Palette() == nullptr) return 0;
  uint16_t n = 0;
  if (BufferRead()) {
    BufferEncode();
    if (BufferPack()) n = CommandCreatePalette(out, capacity);
  }
  *err = n == 0;
  return n;
}
