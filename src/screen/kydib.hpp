// KyDib: the base of the screen codec. It holds the screen and tile geometry
// and the compression settings, checks them, derives the tile layout, and owns
// the block cache, the palette, the work buffer in which every tile is
// prepared and the packer through which every payload passes. The sender
// (KyDibSender) and the receiver (KyDibReceiver) derive from it.
//
// A tile is `tile height` rows of `stride` bytes (the row bytes rounded up to
// a multiple of 4). Every geometry is bounded by the 16-bit fields of the
// stream: tiles of at most 255 x 255 pixels, at most 256 tiles across and
// down, and tile bytes, tile count and work buffer within 65,535.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/core/kylist.hpp"
#include "base/packer/kypackbuffer.hpp"
#include "base/packer/kypacker.hpp"
#include "screen/block_cache.hpp"

// The list of every buffer a codec handed out; releasing an item does nothing
// because the codec frees its buffers itself.
class KyDibBufferList : public KyMemoryList<unsigned char*> {
 public:
  KyDibBufferList() : KyMemoryList<unsigned char*>(32) {}
};

// Start failure codes.
enum KyDibStartError : int {
  kDibOk = 0,
  kDibInvalid = 1,
  kDibCache = 2,
  kDibBuffer = 3,
  kDibPacker = 4,
  kDibChecksum = 5,
  kDibPalette = 6,
};

// The smallest work buffer, and the headroom above the tile for packed output
// that grows slightly.
constexpr uint16_t kDibMinBuffer = 5100;
constexpr uint16_t kDibHeadroom = 256;

// The scratch area of a packing context for tiles of the given size: large
// enough for every intermediate result of a tile of up to 32 bits per pixel,
// at most 65,535 bytes. Sender and receiver use the same rule, so whatever the
// one packs the other can unpack.
uint16_t KyDibPackScratchSize(uint16_t tile_width, uint16_t tile_height);

// The packing type of a freshly sent tile by compression level: 1 (stored),
// 12, 13 or 9 for levels 1, 2, 3 and 8; 0 (none) for any other level.
uint8_t KyDibTileType(uint8_t level);

class KyDib {
 public:
  KyDib();
  virtual ~KyDib();
  KyDib(const KyDib&) = delete;
  KyDib& operator=(const KyDib&) = delete;

  // ---- virtual operations ----
  virtual bool Validate();
  virtual uint8_t* BufferGet(uint32_t size);
  virtual void BufferFree(uint8_t* buffer);
  virtual bool IsJPEGCompressionEnabled() { return false; }
  virtual uint16_t CreateJPEGVideoBlock(uint8_t* out, uint16_t capacity, uint8_t x, uint8_t y,
                                        bool* error) {
    return 0;
  }
  virtual void PackerClear();
  virtual bool PackerPack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                          const uint8_t* source, uint16_t source_length);
  virtual bool PackerUnpack(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity,
                            const uint8_t* source, uint16_t source_length);
  virtual bool Start(int* error);
  virtual void Stop();

  // ---- settings (take effect at the next Start) ----
  void SetScreenSize(uint16_t width, uint16_t height);
  void SetBitsPerPixel(uint8_t bpp);
  void SetTileSize(uint16_t width, uint16_t height);
  void SetLevel(uint8_t level);
  void SetCacheKind(uint8_t kind);
  void SetCacheOn(bool on);
  void SetStrict(bool strict);
  void SetCacheBudget(uint32_t budget);
  void MarkDirty() { dirty_ = 1; }

  bool Valid();
  bool Started() const { return started_ != 0; }

  uint16_t ScreenWidth() const { return width_; }
  uint16_t ScreenHeight() const { return height_; }
  uint8_t BitsPerPixel() const { return bpp_; }
  uint16_t TileWidth() const { return tile_width_; }
  uint16_t TileHeight() const { return tile_height_; }
  uint16_t TilesAcross() const { return across_; }
  uint16_t TilesDown() const { return down_; }
  uint16_t TileCount() const { return tile_count_; }
  uint16_t TileBytes() const { return tile_bytes_; }
  uint16_t Stride() const { return stride_; }
  uint16_t Unit() const { return unit_; }
  uint16_t UnitsPerTile() const { return units_per_tile_; }
  uint8_t Level() const { return level_; }
  uint8_t CacheKind() const { return cache_kind_; }
  uint8_t PaletteKind() const { return palette_kind_; }
  uint16_t PaletteEntries() const { return palette_entries_; }

  // ---- cache ----
  KyCache* Cache();
  void CacheClear();
  // The block of a tile position: x + y * tiles across.
  uint16_t BlockNumber(uint8_t x, uint8_t y) const;

  // ---- palette ----
  uint32_t* Palette();
  void Palette(const uint32_t* entries, uint16_t count);

  // ---- buffers and packing ----
  // The work buffer size rule: 5,100 bytes, or tile bytes + 256 above that.
  uint16_t BufferSizeRule();
  uint8_t* Buffer();
  uint16_t BufferSize();
  bool BufferPackTo(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity);
  bool BufferPackFrom(uint8_t type, uint16_t* length, const uint8_t* source, uint16_t source_length);
  bool BufferPack(uint8_t type, uint16_t* length, uint16_t source_length);
  bool BufferUnpackTo(uint8_t type, uint8_t* target, uint16_t* length, uint16_t capacity);
  bool BufferUnpackFrom(uint8_t type, uint16_t* length, const uint8_t* source,
                        uint16_t source_length);
  bool BufferUnpack(uint8_t type, uint16_t* length, uint16_t source_length);
  bool BufferCopyTo(uint8_t* target, uint16_t* length, uint16_t capacity);
  bool BufferCopyFrom(uint16_t* length, const uint8_t* source, uint16_t source_length);

  // ---- XOR and line coding (only while started) ----
  uint16_t PixelBytes(uint16_t width, bool unit) const;
  uint16_t LinesCompactSize(uint16_t width, uint16_t height) const;
  uint16_t LinesCompact(uint8_t* buffer, uint16_t width, uint16_t height) const;
  uint16_t LinesExpand(uint8_t* buffer, uint16_t width, uint16_t height) const;
  static void XorMemory(uint8_t* target, const uint8_t* source, size_t length);
  void XorEncode(uint8_t* buffer, bool unit_form);
  void XorDecode(uint8_t* buffer, bool unit_form);
  void XorEncode(uint8_t* buffer, uint16_t width, uint16_t rows) const;
  void XorDecode(uint8_t* buffer, uint16_t width, uint16_t rows) const;

 protected:
  // Gives the work buffer the size of the rule; false when it cannot be had.
  bool EnsureBuffer();
  bool EnsurePacker();
  void FreePacker();

  uint8_t dirty_ = 1;
  uint8_t valid_ = 0;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint8_t bpp_ = 0;
  uint16_t tile_width_ = 0;
  uint16_t tile_height_ = 0;
  uint16_t units_per_tile_ = 0;
  uint16_t tile_count_ = 0;
  uint16_t across_ = 0;
  uint16_t down_ = 0;
  uint16_t tile_bytes_ = 0;
  uint16_t stride_ = 0;
  uint16_t unit_ = 0;
  uint8_t level_ = 1;
  uint8_t cache_kind_ = 0;
  uint8_t cache_on_ = 0;
  uint8_t strict_ = 0;
  uint32_t cache_budget_ = 0;
  uint8_t cache_allocated_ = 0;
  // The settings the allocated cache was made with.
  uint8_t cache_allocated_on_ = 0;
  uint8_t cache_allocated_kind_ = 0;
  uint8_t cache_allocated_strict_ = 0;
  uint32_t cache_allocated_budget_ = 0;
  KyCache cache_{};
  uint8_t palette_kind_ = 0;
  uint16_t palette_entries_ = 0;
  uint16_t palette_capacity_ = 0;
  uint32_t* palette_ = nullptr;
  uint16_t buffer_size_ = 0;
  uint8_t* buffer_ = nullptr;
  KYPackerState* packer_ = nullptr;
  KYPackBufferContext* pack_context_ = nullptr;
  uint8_t started_ = 0;
  KyDibBufferList buffers_;
};
