// A guest's view of the capture stream: Mode, level and start records set up a
// receiver, the palette follows, and every tile lands on a canvas. Expected
// tiles are cut from a picture and converted here, independently of the
// capture code.
#pragma once

#include <stdint.h>

#include <vector>

#include "codec_link.hpp"
#include "platform/screen/screen.hpp"
#include "screen/kydib_receiver.hpp"
#include "screen/screen_commands.hpp"

namespace capture_test {

using Bytes = std::vector<uint8_t>;

struct Viewer {
  Viewer(bool enhanced, uint32_t budget) {
    canvas.SetCacheKind(enhanced ? 1 : 0);
    canvas.SetCacheOn(budget != 0);
    canvas.SetStrict(false);
    canvas.SetCacheBudget(budget);
  }

  // False when any record was refused or is incomplete.
  bool Feed(const uint8_t* p, size_t n) {
    size_t at = 0;
    while (at < n) {
      bool error = false;
      uint16_t size = 0;
      switch (p[at]) {
        case kCmdMode: {
          KyDibModeReceiver mode(&canvas);
          size = mode.CommandProcess(p + at, n - at, &error);
          break;
        }
        case kCmdLevel:
          if (n - at < 2) return false;
          canvas.SetLevel(p[at + 1]);
          size = 2;
          break;
        case kCmdStreamStart: {
          int code = 0;
          error = !canvas.Start(&code);
          size = 1;
          break;
        }
        case kCmdPalette: {
          KyDibPaletteReceiver palette(&canvas);
          size = palette.CommandProcess(p + at, n - at, &error);
          break;
        }
        default:
          size = canvas.CommandProcess(p + at, n - at, &error);
          ++tiles;
      }
      if (size == 0 || error) return false;
      at += size;
    }
    return true;
  }
  bool Feed(const Bytes& b) { return Feed(b.data(), b.size()); }

  screen_test::Canvas canvas;
  int tiles = 0;
};

inline uint32_t Stride(uint8_t bpp, uint16_t width) { return ((uint32_t(bpp) * width + 31) / 8) & ~3u; }

// For every colour reduced to 5 bits per component (index red << 10 |
// green << 5 | blue), the nearest of `entries` palette entries (as
// 0x00RRGGBB), the lowest index winning ties.
inline Bytes NearestTable(const uint32_t* palette, int entries) {
  Bytes table(32768, 0);
  if (entries == 0) return table;
  for (int index = 0; index < 32768; ++index) {
    auto expand = [](int c) { return c * 8 + c / 4; };
    const int r = expand(index >> 10 & 31), g = expand(index >> 5 & 31), b = expand(index & 31);
    long best_distance = -1;
    for (int e = 0; e < entries; ++e) {
      const int pr = palette[e] >> 16 & 255, pg = palette[e] >> 8 & 255, pb = palette[e] & 255;
      const long d = long(r - pr) * (r - pr) + long(g - pg) * (g - pg) + long(b - pb) * (b - pb);
      if (best_distance < 0 || d < best_distance) table[index] = uint8_t(e), best_distance = d;
    }
  }
  return table;
}

inline int PaletteEntries(uint8_t bpp) { return bpp == 8 ? 256 : bpp == 4 ? 16 : bpp == 1 ? 2 : 0; }

// The tile (column, row) of `image` as a guest must see it: bottom row first,
// what lies off the screen zero, in the target depth.
inline Bytes ExpectedTile(const platform::screen::Image& image, int column, int row, int tw, int th,
                          uint8_t bpp, const Bytes& nearest) {
  const uint32_t stride = Stride(bpp, uint16_t(tw));
  Bytes out(size_t(stride) * th, 0);
  for (int y = 0; y < th; ++y) {
    const int sy = row * th + y;
    uint8_t* line = &out[size_t(th - 1 - y) * stride];
    for (int x = 0; x < tw; ++x) {
      const int sx = column * tw + x;
      uint8_t px[4] = {0, 0, 0, 0};
      if (sx < image.width && sy < image.height)
        for (int k = 0; k < 4; ++k) px[k] = image.pixels[size_t(sy) * image.row_bytes + sx * 4 + k];
      const int b = px[0], g = px[1], r = px[2];
      const uint8_t entry = nearest[(r >> 3) << 10 | (g >> 3) << 5 | b >> 3];
      switch (bpp) {
        case 32:
          for (int k = 0; k < 4; ++k) line[x * 4 + k] = px[k];
          break;
        case 24:
          line[x * 3] = px[0], line[x * 3 + 1] = px[1], line[x * 3 + 2] = px[2];
          break;
        case 16: {
          const int v = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
          line[x * 2] = uint8_t(v), line[x * 2 + 1] = uint8_t(v >> 8);
          break;
        }
        case 8:
          line[x] = entry;
          break;
        case 4:
          line[x / 2] |= uint8_t(entry << (x % 2 ? 0 : 4));
          break;
        case 1: {
          // Pixel 0 in the top bit of a little-endian u32.
          const int bit = 31 - x % 32;
          if (entry != 0) line[(x / 32) * 4 + bit / 8] |= uint8_t(1 << (bit % 8));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace capture_test
