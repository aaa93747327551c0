// The test guest's screen stream driver: it takes the host's screen records
// as they arrive (a command may be cut anywhere between two records), sets
// up a screen receiver from the Mode, level, start and Palette records, and
// draws every tile into a frame of the host's target format.
//
// Stream: Mode (19 bytes), 0x14 and the compression level, 0x13 (start),
// Palette at 8 bits per pixel and less, then tile commands. A Mode while the
// receiver runs stops it, applies the new geometry, and starts it again at
// the level in force. With JPEG on, every Data command carries a JPEG
// stream of the whole tile.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "screen/kydib_receiver.hpp"

class CTurboJPGSession;

namespace guest {

// What the guest asked the host's capture for; both ends must agree on it,
// the stream does not carry it.
struct ScreenSettings {
  bool enhanced = false;      // enhanced cache kind
  uint32_t cache_budget = 0;  // 0: no block cache
  bool strict = false;
  uint8_t jpeg_quality = 0;   // 0: no JPEG tiles
  bool jpeg_bottom_up_bgr = true;
};

// The guest's picture of the host's screen in the target format: rows
// bottom-up, `stride` bytes apart (the row bytes rounded up to 4), pixels
// of `bpp` bits; at 8 bits per pixel and less they are palette indices.
struct ScreenFrame {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t bpp = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint32_t> palette;  // entries 0x00RRGGBB

  // The pixel value at (x, y), y counted from the top.
  uint32_t Pixel(int x, int y) const;
  // The frame as top-down rows of blue, green, red, 0 (width * 4 bytes each).
  std::vector<uint8_t> ToBgrx() const;
};

class ScreenStreamDriver : public KyDibReceiver {
 public:
  explicit ScreenStreamDriver(const ScreenSettings& settings);
  ~ScreenStreamDriver() override;

  // Takes the next record of the stream; false once a command was refused
  // or the stream holds a byte no command starts with (the driver then takes
  // nothing more).
  bool Feed(const uint8_t* bytes, size_t length);
  bool Broken() const { return broken_; }
  // Bytes of a command still waiting for the rest of it.
  size_t Pending() const { return pending_.size() - consumed_; }
  const ScreenFrame& Frame() const { return frame_; }
  int TilesDrawn() const { return tiles_drawn_; }

  using KyDibReceiver::Draw;
  void Draw(const uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
            uint8_t palette_kind, const uint32_t* palette, uint16_t left, uint16_t top,
            uint16_t width, uint16_t height) override;

 private:
  // Processes the command at `p`; returns its size, 0 when it is not whole
  // yet. Sets *error when it was refused.
  size_t Process(const uint8_t* p, size_t available, bool* error);
  size_t ProcessMode(const uint8_t* p, size_t available, bool* error);
  bool Restart();
  bool DrawJpeg(const uint8_t* command, uint16_t size);

  ScreenSettings settings_;
  uint8_t stream_level_ = 2;
  std::vector<uint8_t> pending_;
  size_t consumed_ = 0;
  bool broken_ = false;
  ScreenFrame frame_;
  int tiles_drawn_ = 0;
  std::unique_ptr<CTurboJPGSession> jpeg_;
  std::vector<uint8_t> jpeg_tile_;
};

}  // namespace guest
