// KyDibReceiver is the decoding half of the screen codec: it takes tile
// commands one at a time, rebuilds each tile in its work buffer with the same
// cache, packer and coding steps the sender used, in reverse, and hands the
// finished tile to Draw, which a viewer supplies. KyDibModeReceiver and
// KyDibPaletteReceiver apply the Mode and Palette records to a codec.
//
// The stream comes from outside: every position, block, slot, length and grab
// size is checked before it is used, and a command that fails a check draws
// nothing and leaves the cache as it was.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "screen/kydib.hpp"

class KyDibReceiver : public KyDib {
 public:
  KyDibReceiver();
  ~KyDibReceiver() override;

  bool Start(int* error) override;

  // Where a viewer paints a finished tile; the base does nothing.
  virtual void Draw(const uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
                    uint8_t palette_kind, const uint32_t* palette, uint16_t left, uint16_t top,
                    uint16_t width, uint16_t height) {}
  virtual void Draw(const uint8_t* buffer, uint8_t x, uint8_t y);

  void DrawSizeClear();
  void DrawSizeX(uint16_t width);
  void DrawSizeY(uint16_t height);
  uint16_t DrawWidth() const { return draw_width_; }
  uint16_t DrawHeight() const { return draw_height_; }
  // Draws the work buffer when the size equals the draw size.
  void BufferDraw(uint8_t x, uint8_t y, uint16_t width, uint16_t height);

  // Processes one whole command; returns its size (0 for an unknown code, an
  // incomplete command or a length that leaves 16 bits) and sets *error when
  // the command was refused or could not be decoded.
  uint16_t CommandProcess(const uint8_t* bytes, size_t available, bool* error);

  bool CommandProcessData(uint8_t x, uint8_t y, const uint8_t* payload, uint16_t length);
  bool CommandProcessCache(uint16_t block, uint8_t slot);
  bool CommandProcessChange(uint8_t x, uint8_t y, uint8_t slot, const uint8_t* payload,
                            uint16_t length);
  bool CommandProcessChangeEx(uint8_t x, uint8_t y, uint8_t slot, const uint8_t* payload,
                              uint16_t length);
  bool CommandProcessStretchData(uint8_t x, uint8_t y, uint16_t grab_width, uint16_t grab_height,
                                 const uint8_t* payload, uint16_t length);
  bool CommandProcessStretchCache(uint16_t block, uint8_t slot, uint16_t grab_width,
                                  uint16_t grab_height);
  bool CommandProcessStretchChange(uint8_t x, uint8_t y, uint8_t slot, uint16_t grab_width,
                                   uint16_t grab_height, const uint8_t* payload, uint16_t length);

 private:
  // The tile data length of a whole tile (grab 0 x 0) or of a compact one; 0
  // for a grab size outside the tile.
  uint16_t DataLength(uint16_t grab_width, uint16_t grab_height) const;
  bool OnGrid(uint8_t x, uint8_t y) const { return x < across_ && y < down_; }
  // The length of the enhanced cache entry in a used slot, or 0.
  uint16_t EntryLength(uint16_t block, uint8_t slot);
  bool DataCommon(uint8_t x, uint8_t y, uint16_t grab_width, uint16_t grab_height,
                  const uint8_t* payload, uint16_t length);
  bool CacheCommon(uint16_t block, uint8_t slot, uint16_t grab_width, uint16_t grab_height);
  bool ChangeCommon(uint8_t type, uint8_t x, uint8_t y, uint8_t slot, uint16_t grab_width,
                    uint16_t grab_height, const uint8_t* payload, uint16_t length);
  void Finish(uint8_t x, uint8_t y, uint16_t grab_width, uint16_t grab_height);

  uint16_t draw_width_ = 0;
  uint16_t draw_height_ = 0;
};

class KyDibModeReceiver {
 public:
  explicit KyDibModeReceiver(KyDib* dib) : dib_(dib) {}
  // 19 when a whole Mode record is there; *error unless it was applied.
  uint16_t CommandProcess(const uint8_t* bytes, size_t available, bool* error);
  bool CommandProcessMode(uint16_t width, uint16_t height, uint32_t colours, uint16_t bpp,
                          uint8_t plane_low, uint8_t plane_high, uint8_t tile_width,
                          uint8_t tile_height, uint16_t tile_bytes, uint16_t tile_count);
  static uint16_t CommandSize(const uint8_t* bytes, size_t available);

 private:
  KyDib* dib_;
};

class KyDibPaletteReceiver {
 public:
  explicit KyDibPaletteReceiver(KyDib* dib) : dib_(dib) {}
  // 3 + the length field when a Palette record starts here; *error unless the
  // palette was applied (the old palette stays then).
  uint16_t CommandProcess(const uint8_t* bytes, size_t available, bool* error);
  bool CommandProcessPalette(const uint8_t* packed, uint16_t length);

  bool BufferRead(const uint8_t* packed, uint16_t length);
  bool BufferUnpack();
  bool BufferDecode();
  void BufferWrite();

  static constexpr uint16_t kCapacity = 2048;

 private:
  KyDib* dib_;
  uint16_t length_ = 0;
  uint16_t count_ = 0;
  uint8_t buffer_[kCapacity] = {};
};
