#include "screen/kydib.hpp"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

uint16_t KyDibPackScratchSize(uint16_t tile_width, uint16_t tile_height) {
  const uint32_t n = uint32_t(tile_width) * tile_height * 4u + 4096u;
  return uint16_t(std::min<uint32_t>(std::max<uint32_t>(n, kDibMinBuffer), 0xFFFF));
}

uint8_t KyDibTileType(uint8_t level) {
  switch (level) {
    case 1:
      return 1;
    case 2:
      return 12;
    case 3:
      return 13;
    case 8:
      return 9;
    default:
      return 0;
  }
}

KyDib::KyDib() = default;

KyDib::~KyDib() {
  KyDib::Stop();
  // Buffers handed out and never given back stay allocated by their owners.
}

// ---- settings ----

void KyDib::SetScreenSize(uint16_t width, uint16_t height) {
  width_ = width;
  height_ = height;
  dirty_ = 1;
}

void KyDib::SetBitsPerPixel(uint8_t bpp) {
  bpp_ = bpp;
  dirty_ = 1;
}

void KyDib::SetTileSize(uint16_t width, uint16_t height) {
  tile_width_ = width;
  tile_height_ = height;
  dirty_ = 1;
}

void KyDib::SetLevel(uint8_t level) {
  level_ = level;
  dirty_ = 1;
}

void KyDib::SetCacheKind(uint8_t kind) {
  cache_kind_ = kind;
  dirty_ = 1;
}

void KyDib::SetCacheOn(bool on) {
  cache_on_ = on ? 1 : 0;
  dirty_ = 1;
}

void KyDib::SetStrict(bool strict) {
  strict_ = strict ? 1 : 0;
  dirty_ = 1;
}

void KyDib::SetCacheBudget(uint32_t budget) {
  cache_budget_ = budget;
  dirty_ = 1;
}

// ---- validation ----

bool KyDib::Validate() {
  if (cache_allocated_ &&
      ((cache_on_ != 0) != (cache_allocated_on_ != 0) ||
       (cache_kind_ != 0) != (cache_allocated_kind_ != 0) ||
       (strict_ != 0) != (cache_allocated_strict_ != 0) ||
       cache_budget_ != cache_allocated_budget_)) {
    CacheClear();
  }
  const bool depth_ok =
      bpp_ == 1 || bpp_ == 4 || bpp_ == 8 || bpp_ == 16 || bpp_ == 24 || bpp_ == 32;
  const bool level_ok = level_ == 1 || level_ == 2 || level_ == 3 || level_ == 8;
  if (width_ == 0 || height_ == 0 || !depth_ok || !level_ok || tile_width_ == 0 ||
      tile_width_ > width_ || tile_height_ == 0 || tile_height_ > height_ ||
      tile_width_ > 255 || tile_height_ > 255)
    return false;
  const uint32_t across = (uint32_t(width_) + tile_width_ - 1) / tile_width_;
  const uint32_t down = (uint32_t(height_) + tile_height_ - 1) / tile_height_;
  const uint32_t row_bytes = (uint32_t(tile_width_) * bpp_ + 7) / 8;
  const uint32_t stride = (row_bytes + 3) & ~3u;
  const uint32_t tile_bytes = stride * tile_height_;
  const uint32_t buffer = tile_bytes > kDibMinBuffer ? tile_bytes + kDibHeadroom : kDibMinBuffer;
  // Tile positions travel as single bytes and sizes as 16-bit values.
  if (across > 256 || down > 256 || across * down > 0xFFFF || buffer > 0xFFFF) return false;
  across_ = uint16_t(across);
  down_ = uint16_t(down);
  tile_count_ = uint16_t(across * down);
  stride_ = uint16_t(stride);
  tile_bytes_ = uint16_t(tile_bytes);
  unit_ = bpp_ < 8 ? tile_width_ : uint16_t(row_bytes);
  units_per_tile_ = uint16_t(tile_bytes / unit_);
  if (bpp_ <= 8) {
    palette_kind_ = 2;
    palette_entries_ = uint16_t(1u << bpp_);
  } else if (bpp_ == 24) {
    palette_kind_ = 1;
    palette_entries_ = 0;
  } else {
    palette_kind_ = 3;
    palette_entries_ = 3;
  }
  return true;
}

bool KyDib::Valid() {
  if (dirty_) {
    valid_ = Validate() ? 1 : 0;
    dirty_ = 0;
  }
  return valid_ != 0;
}

// ---- start and stop ----

bool KyDib::Start(int* error) {
  int code = kDibOk;
  if (started_) Stop();
  if (!Valid()) {
    code = kDibInvalid;
  } else if (cache_on_ && (Cache(), !cache_.enabled)) {
    code = kDibCache;
  } else if (palette_entries_ != 0 && Palette() == nullptr) {
    code = kDibPalette;
  } else if (!EnsureBuffer()) {
    code = kDibBuffer;
  } else {
    uint8_t probe[1] = {0x5A};
    uint16_t n = 0;
    if (!PackerPack(1, probe, &n, 1, probe, 1) || !PackerUnpack(1, probe, &n, 1, probe, 1))
      code = kDibPacker;
  }
  if (code != kDibOk) {
    Stop();
    if (error != nullptr) *error = code;
    return false;
  }
  started_ = 1;
  if (error != nullptr) *error = kDibOk;
  return true;
}

void KyDib::Stop() {
  CacheClear();
  if (palette_ != nullptr) {
    free(palette_);
    palette_ = nullptr;
    palette_capacity_ = 0;
  }
  if (buffer_ != nullptr) {
    BufferFree(buffer_);
    buffer_ = nullptr;
    buffer_size_ = 0;
  }
  FreePacker();
  started_ = 0;
}

// ---- cache ----

KyCache* KyDib::Cache() {
  if (!cache_allocated_) {
    cache_.enabled = cache_on_;
    cache_.budget = cache_budget_;
    cache_.strict = strict_;
    CacheAlloc(&cache_, tile_count_, tile_bytes_, cache_kind_, KyMemAlloc, KyMemFree);
    cache_allocated_ = 1;
    cache_allocated_on_ = cache_on_;
    cache_allocated_kind_ = cache_kind_;
    cache_allocated_strict_ = strict_;
    cache_allocated_budget_ = cache_budget_;
  }
  return &cache_;
}

void KyDib::CacheClear() {
  if (cache_allocated_) CacheFree(&cache_, KyMemFree);
  cache_.enabled = 0;
  cache_allocated_ = 0;
}

uint16_t KyDib::BlockNumber(uint8_t x, uint8_t y) const {
  return CacheGetBlockNumber(x, y, across_);
}

// ---- palette ----

uint32_t* KyDib::Palette() {
  if (!Valid() || palette_entries_ == 0) return nullptr;
  if (palette_ == nullptr || palette_capacity_ < palette_entries_) {
    free(palette_);
    palette_ = static_cast<uint32_t*>(calloc(palette_entries_, sizeof(uint32_t)));
    palette_capacity_ = palette_ != nullptr ? palette_entries_ : 0;
  }
  return palette_;
}

void KyDib::Palette(const uint32_t* entries, uint16_t count) {
  uint32_t* palette = Palette();
  if (palette == nullptr || entries == nullptr) return;
  if (count < palette_entries_) {
    memset(palette, 0, sizeof(uint32_t) * palette_entries_);
    memcpy(palette, entries, sizeof(uint32_t) * count);
  } else {
    memcpy(palette, entries, sizeof(uint32_t) * palette_entries_);
  }
}

// ---- buffers ----

uint8_t* KyDib::BufferGet(uint32_t size) {
  // Zeroed, so that no byte of earlier memory can reach a peer through a
  // buffer that is packed whole.
  uint8_t* buffer = static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1));
  if (buffer == nullptr) return nullptr;
  buffers_.Add(buffer);
  if (buffers_.Find(buffer) < 0) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

void KyDib::BufferFree(uint8_t* buffer) {
  const int index = buffers_.Find(buffer);
  if (buffer == nullptr || index < 0) return;
  buffers_.RemoveAt(index);
  free(buffer);
}

uint16_t KyDib::BufferSizeRule() {
  if (Valid() && tile_bytes_ > kDibMinBuffer) return uint16_t(tile_bytes_ + kDibHeadroom);
  return kDibMinBuffer;
}

bool KyDib::EnsureBuffer() {
  const uint16_t size = BufferSizeRule();
  if (buffer_ != nullptr && buffer_size_ >= size) return true;
  if (buffer_ != nullptr) BufferFree(buffer_);
  buffer_ = BufferGet(size);
  buffer_size_ = buffer_ != nullptr ? size : 0;
  return buffer_ != nullptr;
}

uint8_t* KyDib::Buffer() {
  return EnsureBuffer() ? buffer_ : nullptr;
}

uint16_t KyDib::BufferSize() {
  return EnsureBuffer() ? buffer_size_ : 0;
}

// ---- packer ----

bool KyDib::EnsurePacker() {
  if (packer_ == nullptr) {
    void* memory = calloc((KYPackerSize() + 7) / 8, 8);
    packer_ = KYPackerInit(memory);
    if (packer_ == nullptr) {
      free(memory);
      return false;
    }
  }
  if (pack_context_ == nullptr) {
    const uint16_t scratch = KyDibPackScratchSize(tile_width_, tile_height_);
    void* memory = calloc((KYPackBufferSize(scratch) + 7) / 8, 8);
    pack_context_ = KYPackBufferInit(memory, scratch, nullptr, nullptr, nullptr);
    if (pack_context_ == nullptr) {
      free(memory);
      return false;
    }
  }
  return true;
}

void KyDib::FreePacker() {
  free(packer_);
  packer_ = nullptr;
  free(pack_context_);
  pack_context_ = nullptr;
}

void KyDib::PackerClear() {
  if (packer_ != nullptr) KYPackerInit(packer_);
}

bool KyDib::PackerPack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                       const uint8_t* source, uint16_t source_length) {
  if (!EnsurePacker()) return false;
  return KYPackBufferPack(pack_context_, packer_, type, target, length, capacity, source,
                          source_length);
}

bool KyDib::PackerUnpack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                         const uint8_t* source, uint16_t source_length) {
  if (!EnsurePacker()) return false;
  return KYPackBufferUnpack(pack_context_, packer_, type, target, length, capacity, source,
                            source_length);
}

bool KyDib::BufferPackTo(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity) {
  return EnsureBuffer() && PackerPack(type, target, length, capacity, buffer_, buffer_size_);
}

bool KyDib::BufferPackFrom(uint8_t type, uint16_t* length, const uint8_t* source,
                           uint16_t source_length) {
  return EnsureBuffer() && PackerPack(type, buffer_, length, buffer_size_, source, source_length);
}

bool KyDib::BufferPack(uint8_t type, uint16_t* length, uint16_t source_length) {
  return EnsureBuffer() && source_length <= buffer_size_ &&
         PackerPack(type, buffer_, length, buffer_size_, buffer_, source_length);
}

bool KyDib::BufferUnpackTo(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity) {
  return EnsureBuffer() && PackerUnpack(type, target, length, capacity, buffer_, buffer_size_);
}

bool KyDib::BufferUnpackFrom(uint8_t type, uint16_t* length, const uint8_t* source,
                             uint16_t source_length) {
  return EnsureBuffer() &&
         PackerUnpack(type, buffer_, length, buffer_size_, source, source_length);
}

bool KyDib::BufferUnpack(uint8_t type, uint16_t* length, uint16_t source_length) {
  return EnsureBuffer() && source_length <= buffer_size_ &&
         PackerUnpack(type, buffer_, length, buffer_size_, buffer_, source_length);
}

bool KyDib::BufferCopyTo(uint8_t* target, uint16_t* length, uint16_t capacity) {
  return BufferPackTo(1, target, length, capacity);
}

bool KyDib::BufferCopyFrom(uint16_t* length, const uint8_t* source, uint16_t source_length) {
  return BufferPackFrom(1, length, source, source_length);
}

// ---- XOR and line coding ----

uint16_t KyDib::PixelBytes(uint16_t width, bool unit) const {
  if (unit && bpp_ < 8) return width;
  return uint16_t((uint32_t(width) * bpp_ + 7) / 8);
}

uint16_t KyDib::LinesCompactSize(uint16_t width, uint16_t height) const {
  if (!started_ || width > tile_width_ || height > tile_height_) return 0;
  return uint16_t(height * PixelBytes(width, false));
}

uint16_t KyDib::LinesCompact(uint8_t* buffer, uint16_t width, uint16_t height) const {
  if (!started_ || buffer == nullptr || width > tile_width_ || height > tile_height_) return 0;
  const size_t line = PixelBytes(width, false);
  const size_t first = size_t(tile_height_) - height;
  for (size_t r = 0; r < height; ++r)
    memmove(buffer + r * line, buffer + (first + r) * stride_, line);
  memset(buffer + height * line, 0, tile_bytes_ - height * line);
  return uint16_t(height * line);
}

uint16_t KyDib::LinesExpand(uint8_t* buffer, uint16_t width, uint16_t height) const {
  if (!started_ || buffer == nullptr || width > tile_width_ || height > tile_height_) return 0;
  const size_t line = PixelBytes(width, false);
  const size_t first = size_t(tile_height_) - height;
  for (size_t r = height; r-- > 0;) {
    uint8_t* row = buffer + (first + r) * stride_;
    memmove(row, buffer + r * line, line);
    memset(row + line, 0, stride_ - line);
  }
  memset(buffer, 0, first * stride_);
  return tile_bytes_;
}

void KyDib::XorMemory(uint8_t* target, const uint8_t* source, size_t length) {
  size_t i = 0;
  if (target + length <= source || source + length <= target) {
    for (; i + 8 <= length; i += 8) {
      uint64_t a, b;
      memcpy(&a, target + i, 8);
      memcpy(&b, source + i, 8);
      a ^= b;
      memcpy(target + i, &a, 8);
    }
  }
  for (; i < length; ++i) target[i] = uint8_t(target[i] ^ source[i]);
}

void KyDib::XorEncode(uint8_t* buffer, bool unit_form) {
  if (!started_ || buffer == nullptr || !Valid()) return;
  const size_t n = unit_form ? units_per_tile_ : tile_height_;
  const size_t e = unit_form ? unit_ : stride_;
  if (n == 0) return;
  if (unit_form) {
    for (size_t j = tile_bytes_; j-- > n * e;) buffer[j] = uint8_t(buffer[j] ^ buffer[j - e]);
  }
  for (size_t i = n - 1; i >= 1; --i) XorMemory(buffer + i * e, buffer + (i - 1) * e, e);
}

void KyDib::XorDecode(uint8_t* buffer, bool unit_form) {
  if (!started_ || buffer == nullptr || !Valid()) return;
  const size_t n = unit_form ? units_per_tile_ : tile_height_;
  const size_t e = unit_form ? unit_ : stride_;
  if (n == 0) return;
  for (size_t i = 1; i < n; ++i) XorMemory(buffer + i * e, buffer + (i - 1) * e, e);
  if (unit_form) {
    for (size_t j = n * e; j < tile_bytes_; ++j) buffer[j] = uint8_t(buffer[j] ^ buffer[j - e]);
  }
}

void KyDib::XorEncode(uint8_t* buffer, uint16_t width, uint16_t rows) const {
  const size_t line = PixelBytes(width, false);
  if (!started_ || buffer == nullptr || rows < 2 || line == 0) return;
  for (size_t r = rows - 1u; r >= 1; --r) XorMemory(buffer + r * line, buffer + (r - 1) * line, line);
}

void KyDib::XorDecode(uint8_t* buffer, uint16_t width, uint16_t rows) const {
  const size_t line = PixelBytes(width, false);
  if (!started_ || buffer == nullptr || rows < 2 || line == 0) return;
  for (size_t r = 1; r < rows; ++r) XorMemory(buffer + r * line, buffer + (r - 1) * line, line);
}
