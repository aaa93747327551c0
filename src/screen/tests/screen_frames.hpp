// Fixture screens for the screen codec's tests, benchmark and fuzz seeds:
// 32-bit colour frames made in code (desktop text, window edges, a gradient, a
// photo-like region), converted to every colour depth, and cut into tiles laid
// out as the codec sees them (rows of a stride padded to 4 bytes, pixels
// outside the screen zero, sub-byte pixels packed high bits first).
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

namespace screen_frames {

using Bytes = std::vector<uint8_t>;

enum class Content { kText, kWindows, kGradient, kPhoto, kMixed };

// A frame of 0x00RRGGBB pixels.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t& At(int x, int y) { return pixels[size_t(y) * width + x]; }
  uint32_t At(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

inline void FillText(Frame& f, int x0, int x1, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t bg = 0xF3F1EC, fg = 0x1E1E28, aa = 0x8A8A90;
  for (int y = 0; y < f.height; ++y)
    for (int x = x0; x < x1; ++x) f.At(x, y) = bg;
  for (int line = 2; line + 9 < f.height; line += 13) {
    for (int x = x0 + 3; x + 6 < x1; x += 7) {
      if (rng() % 6 == 0) continue;  // a space
      for (int s = 0; s < 4; ++s) {
        const int gx = int(rng() % 5), gy = int(rng() % 8), len = int(rng() % 5 + 2);
        const bool vertical = rng() % 2;
        for (int k = 0; k < len; ++k) {
          const int px = x + (vertical ? gx : std::min(gx + k, 5));
          const int py = line + (vertical ? std::min(gy + k, 8) : gy);
          f.At(px, py) = fg;
          if (px + 1 < x1 && f.At(px + 1, py) == bg) f.At(px + 1, py) = aa;
        }
      }
    }
  }
}

inline void FillWindows(Frame& f, int x0, int x1, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < f.height; ++y)
    for (int x = x0; x < x1; ++x) f.At(x, y) = 0x3A6EA5;  // desktop
  for (int w = 0; w < 5; ++w) {
    const int left = x0 + int(rng() % std::max(1, x1 - x0));
    const int top = int(rng() % std::max(1, f.height));
    const int right = std::min(x1, left + 40 + int(rng() % 200));
    const int bottom = std::min(f.height, top + 30 + int(rng() % 120));
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        uint32_t c = 0xECE9D8;                                        // window body
        if (y < top + 18) c = 0x0A246A + uint32_t((x - left) & 0x3F);  // title bar
        if (x == left || x == right - 1 || y == top || y == bottom - 1) c = 0x404040;
        if (x == right - 2 || y == bottom - 2) c = 0x808080;  // shadow edge
        f.At(x, y) = c;
      }
    }
  }
}

inline void FillGradient(Frame& f, int x0, int x1) {
  for (int y = 0; y < f.height; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint32_t r = uint32_t((x - x0) * 255 / std::max(1, x1 - x0 - 1));
      const uint32_t g = uint32_t(y * 255 / std::max(1, f.height - 1));
      f.At(x, y) = r << 16 | g << 8 | ((r + g) / 2);
    }
  }
}

// Smooth shapes with grain, like a photograph.
inline void FillPhoto(Frame& f, int x0, int x1, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < f.height; ++y) {
    for (int x = x0; x < x1; ++x) {
      const int noise = int(rng() % 21) - 10;
      auto channel = [&](int base, int fx, int fy) {
        const int v = base + ((x * fx + y * fy) % 97) + noise;
        return uint32_t(std::clamp(v, 0, 255));
      };
      f.At(x, y) = channel(90, 3, 1) << 16 | channel(110, 1, 2) << 8 | channel(60, 2, 3);
    }
  }
}

// Mixed fills the width with bands of the four contents.
inline Frame MakeFrame(int width, int height, Content content, uint32_t seed = 1) {
  Frame f;
  f.width = width;
  f.height = height;
  f.pixels.assign(size_t(width) * height, 0);
  auto fill = [&](Content c, int x0, int x1) {
    switch (c) {
      case Content::kText:
        FillText(f, x0, x1, seed);
        break;
      case Content::kWindows:
        FillWindows(f, x0, x1, seed);
        break;
      case Content::kGradient:
        FillGradient(f, x0, x1);
        break;
      default:
        FillPhoto(f, x0, x1, seed);
        break;
    }
  };
  if (content != Content::kMixed) {
    fill(content, 0, width);
    return f;
  }
  const Content order[4] = {Content::kText, Content::kWindows, Content::kGradient,
                            Content::kPhoto};
  for (int band = 0; band < 4; ++band)
    fill(order[band], width * band / 4, width * (band + 1) / 4);
  return f;
}

// One pixel in a depth: 32 and 24 bits blue, green, red (and 0); 16 bits
// 5-6-5; 8, 4 and 1 bits an index (3-3-2 colour cube, grey levels, threshold).
inline uint32_t Convert(uint32_t rgb, int bpp) {
  const uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  switch (bpp) {
    case 16:
      return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    case 8:
      return (r >> 5) << 5 | (g >> 5) << 2 | (b >> 6);
    case 4:
      return ((r + g + b) / 3) >> 4;
    case 1:
      return (r + g + b) / 3 >= 128 ? 1 : 0;
    default:
      return rgb;
  }
}

inline uint32_t Stride(int tile_width, int bpp) {
  return ((uint32_t(tile_width) * bpp + 7) / 8 + 3) & ~3u;
}

// The tile at column tx, row ty in the codec's layout.
inline Bytes CutTile(const Frame& f, int tx, int ty, int tile_width, int tile_height, int bpp) {
  const uint32_t stride = Stride(tile_width, bpp);
  Bytes tile(size_t(stride) * tile_height, 0);
  for (int row = 0; row < tile_height; ++row) {
    const int y = ty * tile_height + row;
    if (y >= f.height) break;
    uint8_t* out = tile.data() + size_t(row) * stride;
    for (int col = 0; col < tile_width; ++col) {
      const int x = tx * tile_width + col;
      if (x >= f.width) break;
      const uint32_t v = Convert(f.At(x, y), bpp);
      switch (bpp) {
        case 32:
          memcpy(out + col * 4, &v, 4);
          out[col * 4 + 3] = 0;
          break;
        case 24:
          out[col * 3] = uint8_t(v);
          out[col * 3 + 1] = uint8_t(v >> 8);
          out[col * 3 + 2] = uint8_t(v >> 16);
          break;
        case 16:
          out[col * 2] = uint8_t(v);
          out[col * 2 + 1] = uint8_t(v >> 8);
          break;
        case 8:
          out[col] = uint8_t(v);
          break;
        case 4:
          out[col / 2] = uint8_t(out[col / 2] | v << (col % 2 ? 0 : 4));
          break;
        default:
          out[col / 8] = uint8_t(out[col / 8] | v << (7 - col % 8));
          break;
      }
    }
  }
  return tile;
}

// The palette that goes with Convert for the index depths (blue, green, red, 0).
inline std::vector<uint32_t> PaletteFor(int bpp) {
  std::vector<uint32_t> p;
  if (bpp > 8) return p;
  for (uint32_t i = 0; i < (1u << bpp); ++i) {
    if (bpp == 8) {
      p.push_back((i >> 5) * 36 << 16 | ((i >> 2) & 7) * 36 << 8 | (i & 3) * 85);
    } else {
      const uint32_t grey = bpp == 4 ? i * 17 : i * 255;
      p.push_back(grey << 16 | grey << 8 | grey);
    }
  }
  return p;
}

}  // namespace screen_frames
