// Screen receiver: a Mode record, an optional Palette and a run of tile
// commands, as a guest's viewer takes them from the stream.
//
// Input: one settings byte, then the stream. Settings bits 0-1 pick the level
// (1, 2, 3, 8), bits 2-3 the cache (plain kind, enhanced without cache,
// enhanced strict, enhanced not strict), bit 4 JPEG tiles (Data payloads go to
// a JPEG decoder of the tile geometry), bit 5 a draw size of half a tile. The
// stream starts with a 19-byte Mode record; after it 0x16 starts a Palette,
// 0x14 and 0x13 are the level and start bytes, anything else a tile command.
#include <cstdint>
#include <cstring>
#include <vector>

#include "screen/kydib_receiver.hpp"
#include "screen/screen_commands.hpp"
#include "screen/turbo_jpg_session.hpp"

namespace {

// Reads every byte of each drawn tile, so that the sanitizers see a tile
// buffer that is too short.
class Viewer : public KyDibReceiver {
 public:
  using KyDibReceiver::Draw;
  void Draw(const uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
            uint8_t palette_kind, const uint32_t* palette, uint16_t left, uint16_t top,
            uint16_t width, uint16_t height) override {
    for (uint32_t i = 0; i < TileBytes(); ++i) sum = sum + buffer[i];
    if (palette != nullptr)
      for (uint32_t i = 0; i < PaletteEntries(); ++i) sum = sum + palette[i];
  }
  volatile uint32_t sum = 0;
};

const uint8_t kLevels[4] = {1, 2, 3, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kModeSize) return 0;
  const uint8_t settings = data[0];
  const uint8_t cache = (settings >> 2) & 3;
  const bool jpeg = (settings & 0x10) != 0;
  Viewer viewer;
  viewer.SetLevel(kLevels[settings & 3]);
  viewer.SetCacheKind(cache == 0 ? 0 : 1);
  viewer.SetCacheOn(cache >= 2);
  viewer.SetStrict(cache == 2);
  viewer.SetCacheBudget(1u << 20);
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  KyDibModeReceiver mode(&viewer);
  bool error = true;
  if (mode.CommandProcess(p, left, &error) != kModeSize || error) return 0;
  // A screen larger than a few megabytes would only measure the allocator.
  const uint32_t screen_bytes = uint32_t(GetU16(p + 1)) * GetU16(p + 3) * (p[9] / 8u + 1u);
  if (screen_bytes > (8u << 20)) return 0;
  p += kModeSize;
  left -= kModeSize;
  if (!viewer.Start(nullptr)) return 0;
  if (settings & 0x20) {
    viewer.DrawSizeX(uint16_t(viewer.TileWidth() / 2));
    viewer.DrawSizeY(uint16_t(viewer.TileHeight() / 2));
  }
  CTurboJPGSession decoder(true, nullptr);
  std::vector<uint8_t> pixels;
  if (jpeg) {
    decoder.Init(viewer.TileWidth(), viewer.TileHeight(), viewer.BitsPerPixel(), 80);
    pixels.resize(size_t(viewer.TileBytes()));
  }
  KyDibPaletteReceiver palette(&viewer);
  while (left > 0) {
    size_t used = 0;
    if (p[0] == kCmdPalette) {
      used = palette.CommandProcess(p, left, &error);
    } else if (p[0] == kCmdLevel) {
      used = left >= 2 ? 2 : 0;
    } else if (p[0] == kCmdStreamStart) {
      used = 1;
    } else if (jpeg && p[0] == kCmdData && CommandCompleted(p, left)) {
      used = CommandSize(p, left);
      decoder.Uncompress(p + 5, used - 5, pixels.data(), pixels.size());
    } else {
      used = viewer.CommandProcess(p, left, &error);
    }
    if (used == 0 || used > left) break;
    p += used;
    left -= used;
  }
  return 0;
}
