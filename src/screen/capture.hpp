// KyCaptureMac: the capture object behind one capture-kernel handle. It takes
// pictures of the display, cuts them into tiles, keeps the last content sent
// for every tile, and has the changed tiles converted to the guest's colour
// depth and encoded as screen commands by the DIB encoder.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/packer/kypackbuffer.hpp"
#include "screen/dib_encoder.hpp"
#include "screen/region.hpp"

class KyCaptureMac {
 public:
  // Conversion of a 32-bit source tile to the target depth.
  enum class Conversion : uint8_t { kCopy, k24, k16, k8, k4, k1 };

  KyCaptureMac(uint8_t level, uint8_t bpp, uint32_t cache_budget, bool strict, bool enhanced,
               uint8_t jpeg_quality, uint8_t jpeg_flag, int tile_width, int tile_height);
  virtual ~KyCaptureMac();
  KyCaptureMac(const KyCaptureMac&) = delete;
  KyCaptureMac& operator=(const KyCaptureMac&) = delete;

  bool Reset(uint8_t* buffer, uint16_t capacity, int* length, int* more);
  bool Capture(uint8_t* buffer, uint16_t capacity, int* length, int* more);
  bool Refresh();

  bool failed() const { return failed_; }
  // The display no longer has the size of the Mode sent to the guest; the
  // session must start a new capture object.
  bool display_changed() const { return display_changed_; }

  uint16_t screen_width() const { return screen_width_; }
  uint16_t screen_height() const { return screen_height_; }
  uint16_t tile_width() const { return tile_width_; }
  uint16_t tile_height() const { return tile_height_; }
  uint16_t tiles_across() const { return across_; }
  uint16_t tiles_down() const { return down_; }
  uint8_t bpp() const { return bpp_; }
  uint8_t level() const { return level_; }
  const uint8_t* lookup_table() const { return lut_.data(); }

  // Target bits per pixel for a requested depth (0 and above 24 give 32).
  static uint8_t TargetBpp(uint8_t requested);
  // Converts a tile of 32-bit pixels (rows width x 4 bytes apart) to the
  // target depth, rows at the target's 4-byte-aligned stride.
  static void Convert(Conversion conversion, const uint8_t* lut, const uint8_t* source,
                      uint16_t width, uint16_t height, uint8_t* target);
  // The 15-bit-colour lookup table of a 1, 4 or 8 bpp palette.
  static std::vector<uint8_t> BuildLookupTable(uint8_t bpp);
  // The palette of 1, 4 or 8 bpp as blue, green, red, 0 entries.
  static std::vector<uint8_t> Palette(uint8_t bpp);

 private:
  bool Fail();
  // (Re)starts the changed-region grid and notes whether repaints reach it.
  bool StartGrid();
  // Brings the picture up to date for the tiles of this capture (the whole
  // display when the display does not report repaints, or when most tiles
  // are wanted); with no tiles, only checks the display's size. False, with
  // the failure recorded, when the display could not be read or changed size.
  bool TakePicture();
  // The tiles of this capture as few rectangles of display pixels.
  void TileAreas();
  bool CopyTile(const platform::screen::Image& image, uint16_t column, uint16_t row);
  void InvalidateTiles();

  bool failed_ = false;
  bool display_changed_ = false;
  std::vector<uint64_t> packer_memory_;
  std::vector<uint64_t> pack_buffer_memory_;
  KYPackerState* packer_ = nullptr;
  KYPackBufferContext* pack_buffer_ = nullptr;
  uint8_t level_ = 2;
  uint16_t screen_width_ = 0, screen_height_ = 0;
  uint16_t tile_width_ = 0, tile_height_ = 0;
  uint16_t across_ = 0, down_ = 0, count_ = 0;
  Conversion conversion_ = Conversion::kCopy;
  uint32_t source_tile_bytes_ = 0;
  std::vector<uint8_t> source_tile_;
  std::vector<uint8_t> lut_;
  uint8_t bpp_ = 32;
  uint32_t target_tile_bytes_ = 0;
  std::vector<uint8_t> target_tile_;
  uint32_t cache_budget_ = 0;
  bool strict_ = false;
  bool enhanced_ = false;
  TKyDibEncoder* encoder_ = nullptr;
  std::vector<uint8_t> commands_;
  uint16_t pending_ = 0;
  // Last content sent per tile, and whether the tile was sent since the last
  // reset (content alone cannot tell: any byte pattern can be a real tile).
  std::vector<uint8_t> tile_cache_;
  std::vector<uint8_t> tile_sent_;
  bool started_ = false;
  TKyRegionContext* grid_ = nullptr;
  bool holds_power_ = false;
  // The last picture, kept so each capture reuses its memory and reads only
  // the tiles it looks at.
  platform::screen::Image image_;
  // Whether the grid learns of repaints; when not, every capture looks at
  // every tile.
  bool damage_reported_ = false;
  // Indexes of the tiles this capture looks at, in the grid's order, and the
  // rectangles read for them.
  std::vector<uint16_t> batch_;
  // Tiles a capture whose buffer filled up did not look at.
  std::vector<uint16_t> carry_;
  std::vector<uint8_t> marks_;
  std::vector<platform::screen::Area> areas_;
};
