#include "screen/capture.hpp"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "base/packer/kypacker.hpp"
#include "base/qlog/qlog.hpp"
#include "screen/kydib.hpp"
#include "screen/screen_commands.hpp"

namespace {

qlog::logger& logger() {
  static qlog::logger instance("capture");
  return instance;
}

constexpr uint16_t kCommandBufferSize = 10000;
constexpr uint8_t kDefaultLevel = 3;

// The display's dim and sleep settings, switched off while any capture object
// exists: saved when the first one is made, put back when the last one goes.
struct PowerHold {
  std::mutex mutex;
  int holders = 0;
  bool dim_valid = false, sleep_valid = false;
  uint32_t dim = 0, sleep = 0;
};

PowerHold& Power() {
  static PowerHold hold;
  return hold;
}

void TakePower() {
  using platform::screen::PowerSetting;
  PowerHold& p = Power();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.holders++ != 0) return;
  auto& screen = platform::screen::Screen();
  p.dim_valid = screen.GetPower(PowerSetting::kDim, &p.dim);
  if (p.dim_valid) screen.SetPower(PowerSetting::kDim, 0);
  p.sleep_valid = screen.GetPower(PowerSetting::kSleep, &p.sleep);
  if (p.sleep_valid) screen.SetPower(PowerSetting::kSleep, 0);
}

void GivePower() {
  using platform::screen::PowerSetting;
  PowerHold& p = Power();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.holders == 0 || --p.holders != 0) return;
  auto& screen = platform::screen::Screen();
  if (p.dim_valid) screen.SetPower(PowerSetting::kDim, p.dim);
  if (p.sleep_valid) screen.SetPower(PowerSetting::kSleep, p.sleep);
  p.dim_valid = p.sleep_valid = false;
}

uint32_t StrideBytes(uint8_t bpp, uint16_t width) {
  return ((uint32_t(bpp) * width + 31) / 8) & ~3u;
}

// Searches a tile size for the display when none was given.
void ChooseTileSize(uint8_t bpp, uint16_t width, uint16_t height, uint16_t* tile_width,
                    uint16_t* tile_height) {
  int start_width = 32, start_height = 32, align = 4;
  if (bpp == 1) start_width = 64, start_height = 48, align = 16;
  if (bpp == 4) start_width = 64, start_height = 48, align = 8;
  if (bpp == 8) start_width = 64, start_height = 48, align = 4;
  for (int w = start_width; w >= 1; --w) {
    if (w % align == 0 && width % w == 0) {
      *tile_width = uint16_t(w);
      break;
    }
  }
  for (int n = start_height; n > 0; n -= 2) {
    if (height % n == 0) {
      *tile_height = uint16_t(n);
      break;
    }
    if (n - 1 > 0 && height % (n - 1) == 0) {
      *tile_height = uint16_t(n - 1);
      break;
    }
  }
  if (*tile_width <= 31) *tile_width = 32;
  if (*tile_height <= 31) *tile_height = 32;
}

}  // namespace

uint8_t KyCaptureMac::TargetBpp(uint8_t requested) {
  if (requested == 0) return 32;
  if (requested == 1) return 1;
  if (requested <= 4) return 4;
  if (requested <= 8) return 8;
  if (requested <= 16) return 16;
  if (requested <= 24) return 24;
  return 32;
}

std::vector<uint8_t> KyCaptureMac::Palette(uint8_t bpp) {
  std::vector<uint8_t> p;
  auto add = [&p](int b, int g, int r) {
    p.push_back(uint8_t(b));
    p.push_back(uint8_t(g));
    p.push_back(uint8_t(r));
    p.push_back(0);
  };
  if (bpp == 1) {
    add(0, 0, 0);
    add(255, 255, 255);
  } else if (bpp == 4) {
    static const uint8_t k4[16][3] = {{255, 255, 255}, {255, 0, 0},   {0, 0, 255},
                                      {255, 0, 255},   {0, 255, 0},   {255, 255, 0},
                                      {0, 255, 255},   {0, 0, 0},     {128, 128, 128},
                                      {128, 0, 0},     {0, 0, 128},   {128, 0, 128},
                                      {0, 128, 0},     {128, 128, 0}, {0, 128, 128},
                                      {204, 204, 204}};
    for (const auto& e : k4) add(e[0], e[1], e[2]);
  } else if (bpp == 8) {
    static const uint8_t head[10][3] = {{0, 0, 0},     {0, 0, 128},     {0, 128, 0},
                                        {0, 128, 128}, {128, 0, 0},     {128, 0, 128},
                                        {128, 128, 0}, {192, 192, 192}, {192, 220, 192},
                                        {240, 202, 166}};
    static const uint8_t tail[10][3] = {{240, 252, 255}, {164, 160, 160}, {128, 128, 128},
                                        {0, 0, 255},     {0, 255, 0},     {0, 255, 255},
                                        {255, 0, 0},     {255, 0, 255},   {255, 255, 0},
                                        {255, 255, 255}};
    for (const auto& e : head) add(e[0], e[1], e[2]);
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b) {
          auto extreme = [](int level) { return level == 0 || level == 5; };
          if (extreme(r) && extreme(g) && extreme(b)) continue;
          add(b * 51, g * 51, r * 51);
        }
    for (int i = 1; i <= 28; ++i) {
      const int level = i * 255 / 29;
      add(level, level, level);
    }
    for (const auto& e : tail) add(e[0], e[1], e[2]);
  }
  return p;
}

std::vector<uint8_t> KyCaptureMac::BuildLookupTable(uint8_t bpp) {
  std::vector<uint8_t> table(32768, 0);
  const std::vector<uint8_t> palette = Palette(bpp == 1 ? 1 : bpp);
  const size_t entries = palette.size() / 4;
  for (int index = 0; index < 32768; ++index) {
    auto expand = [](int c) { return c * 8 + c / 4; };
    const int r = expand(index >> 10 & 31), g = expand(index >> 5 & 31), b = expand(index & 31);
    if (bpp == 1) {
      const int to_black = r * r + g * g + b * b;
      const int to_white = (255 - r) * (255 - r) + (255 - g) * (255 - g) + (255 - b) * (255 - b);
      table[index] = to_black > to_white ? 1 : 0;
      continue;
    }
    int best = 0;
    long best_distance = -1;
    for (size_t e = 0; e < entries; ++e) {
      const int db = b - palette[e * 4], dg = g - palette[e * 4 + 1], dr = r - palette[e * 4 + 2];
      const long d = long(dr) * dr + long(dg) * dg + long(db) * db;
      if (best_distance < 0 || d < best_distance) best = int(e), best_distance = d;
    }
    table[index] = uint8_t(best);
  }
  return table;
}

void KyCaptureMac::Convert(Conversion conversion, const uint8_t* lut, const uint8_t* source,
                           uint16_t width, uint16_t height, uint8_t* target) {
  auto index15 = [](const uint8_t* p) { return (p[2] >> 3) << 10 | (p[1] >> 3) << 5 | p[0] >> 3; };
  static const uint8_t kBpp[] = {32, 24, 16, 8, 4, 1};
  const uint32_t stride = StrideBytes(kBpp[int(conversion)], width);
  // Row by row: a row whose pixels do not fill the target stride (a 1-bit row
  // of 48 pixels) is padded, never run on into the next row.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = source + size_t(y) * width * 4;
    uint8_t* t = target + size_t(y) * stride;
    memset(t, 0, stride);
    switch (conversion) {
      case Conversion::kCopy:
        memcpy(t, s, size_t(width) * 4);
        break;
      case Conversion::k24:
        for (uint32_t i = 0; i < width; ++i) memcpy(t + i * 3, s + i * 4, 3);
        break;
      case Conversion::k16:
        for (uint32_t i = 0; i < width; ++i) PutU16(t + i * 2, uint16_t(index15(s + i * 4)));
        break;
      case Conversion::k8:
        for (uint32_t i = 0; i < width; ++i) t[i] = lut[index15(s + i * 4)];
        break;
      case Conversion::k4:
        for (uint32_t i = 0; i < width; ++i)
          t[i / 2] |= uint8_t((lut[index15(s + i * 4)] & 15) << (i % 2 == 0 ? 4 : 0));
        break;
      case Conversion::k1:
        // 32 pixels make one u32, the first in the most significant bit,
        // stored little-endian.
        for (uint32_t i = 0; i < width; i += 32) {
          uint32_t word = 0;
          for (uint32_t k = 0; k < 32; ++k)
            word = word << 1 | (i + k < width ? lut[index15(s + (i + k) * 4)] & 1 : 0);
          PutU32(t + i / 8, word);
        }
        break;
    }
  }
}

KyCaptureMac::KyCaptureMac(uint8_t level, uint8_t bpp, uint32_t cache_budget, bool strict,
                           bool enhanced, uint8_t jpeg_quality, uint8_t jpeg_flag, int tile_width,
                           int tile_height) {
  grid_ = KyRegionCreate();
  TakePower();
  holds_power_ = true;
  if (grid_ == nullptr) {
    failed_ = true;
    return;
  }
  uint16_t width = 0, height = 0;
  if (!platform::screen::Screen().DisplaySize(&width, &height)) width = height = 0;
  QLOG_INFO(logger()) << "Detected display with " << 32 << " bits per pixel, width " << width
                      << " height " << height;
  bpp_ = TargetBpp(bpp);
  // Tile sizes the screen commands cannot carry (a side above 255 pixels, more
  // than 256 tiles across or down) are not used.
  if (tile_width != 0 && tile_height != 0 && width != 0 && height != 0) {
    const bool too_big = tile_width < 0 || tile_height < 0 || tile_width > 255 ||
                         tile_height > 255 || (width + tile_width - 1) / tile_width > 256 ||
                         (height + tile_height - 1) / tile_height > 256;
    if (too_big) {
      QLOG(logger(), qlog::warning) << "Tile size " << tile_width << "x" << tile_height
                                    << " cannot be sent; choosing one";
      tile_width = tile_height = 0;
    }
  }
  if (tile_width != 0 && tile_height != 0) {
    tile_width_ = uint16_t(tile_width);
    tile_height_ = uint16_t(tile_height);
  } else {
    tile_width_ = uint16_t(tile_width < 0 ? 0 : tile_width);
    tile_height_ = uint16_t(tile_height < 0 ? 0 : tile_height);
    ChooseTileSize(bpp_, width, height, &tile_width_, &tile_height_);
  }
  const uint16_t scratch = KyDibPackScratchSize(tile_width_, tile_height_);
  packer_memory_.assign((KYPackerSize() + 7) / 8, 0);
  pack_buffer_memory_.assign((KYPackBufferSize(scratch) + 7) / 8, 0);
  packer_ = KYPackerInit(packer_memory_.data());
  pack_buffer_ = KYPackBufferInit(pack_buffer_memory_.data(), scratch, nullptr, nullptr, nullptr);
  // A level the guest leaves to us (0, or one the screen commands do not
  // have) is 3: on text, scrolling, window drags and a first frame it sends
  // half the bytes of level 2 or less for about the same CPU; only photos
  // cost more CPU at 3 (docs/PERFORMANCE.md, "Screen").
  level_ = level >= 1 && level <= 3 ? level : kDefaultLevel;
  if (packer_ == nullptr || pack_buffer_ == nullptr || width == 0 || height == 0) {
    failed_ = true;
    return;
  }
  screen_width_ = width;
  screen_height_ = height;
  switch (bpp_) {
    case 32: conversion_ = Conversion::kCopy; break;
    case 24: conversion_ = Conversion::k24; break;
    case 16: conversion_ = Conversion::k16; break;
    case 8: conversion_ = Conversion::k8; break;
    case 4: conversion_ = Conversion::k4; break;
    default: conversion_ = Conversion::k1; break;
  }
  if (bpp_ <= 8) lut_ = BuildLookupTable(bpp_);
  across_ = uint16_t((width + tile_width_ - 1) / tile_width_);
  down_ = uint16_t((height + tile_height_ - 1) / tile_height_);
  const uint32_t count = uint32_t(across_) * down_;
  source_tile_bytes_ = StrideBytes(32, tile_width_) * tile_height_;
  target_tile_bytes_ = StrideBytes(bpp_, tile_width_) * tile_height_;
  if (count > 0xFFFF || source_tile_bytes_ > 0xFFFF) {
    failed_ = true;
    return;
  }
  count_ = uint16_t(count);
  encoder_ = KyDibEncoderCreate(jpeg_quality, jpeg_flag);
  if (encoder_ == nullptr) {
    failed_ = true;
    return;
  }
  cache_budget_ = cache_budget;
  strict_ = strict;
  enhanced_ = enhanced;
  source_tile_.assign(source_tile_bytes_, 0);
  target_tile_.assign(target_tile_bytes_, 0);
  commands_.assign(kCommandBufferSize, 0);
  tile_cache_.assign(size_t(source_tile_bytes_) * count_, 0);
  tile_sent_.assign(count_, 0);
  started_ = false;
}

KyCaptureMac::~KyCaptureMac() {
  if (encoder_ != nullptr) KyDibEncoderDestroy(encoder_);
  if (grid_ != nullptr) KyRegionDestroy(grid_);
  if (holds_power_) GivePower();
}

bool KyCaptureMac::Fail() {
  failed_ = true;
  return false;
}

bool KyCaptureMac::StartGrid() {
  // No background walk: where the display reports its repaints, tiles are
  // looked at only when reported; where it does not, every capture looks at
  // every tile.
  const bool started = KyRegionStart(grid_, tile_width_, tile_height_, false) != 0;
  damage_reported_ = KyRegionWatching(grid_) != 0;
  if (!damage_reported_)
    QLOG_INFO(logger()) << "The display does not report repaints; every capture compares the whole screen";
  return started;
}

void KyCaptureMac::InvalidateTiles() { std::fill(tile_sent_.begin(), tile_sent_.end(), 0); }

bool KyCaptureMac::Reset(uint8_t* buffer, uint16_t capacity, int* length, int* more) {
  if (failed_) return false;
  if (KYPackerInit(packer_memory_.data()) == nullptr) return Fail();
  uint8_t* c = commands_.data();
  c[0] = kCmdMode;
  PutU16(c + 1, screen_width_);
  PutU16(c + 3, screen_height_);
  PutU32(c + 5, uint32_t(1) << (bpp_ % 32));
  PutU16(c + 9, bpp_);
  PutU16(c + 11, 1);
  c[13] = uint8_t(tile_width_);
  c[14] = uint8_t(tile_height_);
  PutU16(c + 15, uint16_t(target_tile_bytes_));
  PutU16(c + 17, count_);
  c[19] = kCmdLevel;
  c[20] = level_;
  c[21] = kCmdStreamStart;
  uint16_t n = 22;
  if (bpp_ <= 8) {
    const std::vector<uint8_t> palette = Palette(bpp_);
    uint16_t packed = 0;
    if (!KYPackBufferPack(pack_buffer_, packer_, level_, c + n + 3, &packed, 2048, palette.data(),
                          uint16_t(palette.size())))
      return Fail();
    c[n] = kCmdPalette;
    PutU16(c + n + 1, packed);
    n = uint16_t(n + 3 + packed);
  }
  if (!KyDibEncoderStart(encoder_, packer_, pack_buffer_, level_, bpp_, screen_width_,
                         screen_height_, tile_width_, tile_height_, enhanced_ ? 1 : 0,
                         cache_budget_ != 0, cache_budget_ != 0 && strict_, cache_budget_, 0))
    return Fail();
  InvalidateTiles();
  carry_.clear();
  pending_ = n;
  if (buffer != nullptr && pending_ <= capacity) {
    memcpy(buffer, c, pending_);
    if (length != nullptr) *length = pending_;
    pending_ = 0;
  }
  if (!StartGrid()) return Fail();
  started_ = true;
  if (more != nullptr) *more = 1;
  return true;
}

bool KyCaptureMac::CopyTile(const platform::screen::Image& image, uint16_t column, uint16_t row) {
  const uint32_t left = uint32_t(column) * tile_width_, top = uint32_t(row) * tile_height_;
  if (left >= screen_width_ || top >= screen_height_) return false;
  const uint32_t rows = std::min<uint32_t>(tile_height_, screen_height_ - top);
  const uint32_t row_bytes = std::min<uint32_t>(tile_width_, screen_width_ - left) * 4;
  const uint32_t stride = StrideBytes(32, tile_width_);
  // Edge tiles: what lies off the screen is zero, never another tile's pixels.
  if (rows < tile_height_ || row_bytes < stride) std::fill(source_tile_.begin(), source_tile_.end(), 0);
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* from = &image.pixels[size_t(top + y) * image.row_bytes + size_t(left) * 4];
    memcpy(&source_tile_[size_t(tile_height_ - 1 - y) * stride], from, row_bytes);
  }
  return true;
}

void KyCaptureMac::TileAreas() {
  using platform::screen::Area;
  marks_.assign(count_, 0);
  for (uint16_t index : batch_) marks_[index] = 1;
  areas_.clear();
  // Runs of tiles along each row; a run with the same columns as one in the
  // row above makes that rectangle taller.
  std::vector<size_t> above, here;
  for (uint32_t row = 0; row < down_; ++row) {
    here.clear();
    for (uint32_t column = 0; column < across_;) {
      if (!marks_[row * across_ + column]) {
        ++column;
        continue;
      }
      uint32_t end = column;
      while (end < across_ && marks_[row * across_ + end]) ++end;
      const int x = int(column * tile_width_), width = int(end - column) * tile_width_;
      size_t found = areas_.size();
      for (size_t a : above)
        if (areas_[a].x == x && areas_[a].width == width) found = a;
      if (found == areas_.size()) {
        areas_.push_back(Area{x, int(row * tile_height_), width, 0});
      }
      areas_[found].height += tile_height_;
      here.push_back(found);
      column = end;
    }
    above.swap(here);
  }
  for (Area& a : areas_) {
    a.width = std::min(a.width, int(screen_width_) - a.x);
    a.height = std::min(a.height, int(screen_height_) - a.y);
  }
}

bool KyCaptureMac::TakePicture() {
  auto& screen = platform::screen::Screen();
  platform::screen::Image& image = image_;
  bool took = false;
  if (batch_.empty() && !image.pixels.empty()) {
    // Nothing to look at: only a new display size matters.
    uint16_t width = 0, height = 0;
    if (!screen.DisplaySize(&width, &height)) return Fail();
    if (width == screen_width_ && height == screen_height_) return true;
    image.width = width;
    image.height = height;
    took = true;
  } else if (image.pixels.empty() || !damage_reported_ || batch_.size() * 2 >= count_) {
    took = screen.Capture(&image);
  } else {
    TileAreas();
    // Each rectangle is one request to the display: many of them cost more
    // than one picture of the whole.
    took = areas_.size() <= 64 ? screen.CaptureAreas(&image, areas_.data(), areas_.size())
                               : screen.Capture(&image);
  }
  if (!took) return Fail();
  // A picture of another size than the Mode sent to the guest is never cut
  // into tiles: the session starts over with the new size.
  if (image.width != screen_width_ || image.height != screen_height_ ||
      image.row_bytes < uint32_t(image.width) * 4 ||
      image.pixels.size() < size_t(image.row_bytes) * image.height) {
    QLOG(logger(), qlog::warning) << "Display size changed from " << screen_width_ << "x"
                                  << screen_height_ << " to " << image.width << "x"
                                  << image.height;
    display_changed_ = true;
    return Fail();
  }
  return true;
}

bool KyCaptureMac::Capture(uint8_t* buffer, uint16_t capacity, int* length, int* more) {
  if (failed_) return false;
  if (!started_) return Reset(buffer, capacity, length, more);
  batch_.clear();
  if (buffer == nullptr) {
    if (!TakePicture()) return false;
    if (length != nullptr) *length = 0;
    if (more != nullptr) *more = pending_ != 0;
    return true;
  }
  // The tiles are taken from the grid before the picture, so a repaint that
  // lands after the picture marks its tile again for the next capture.
  if (!damage_reported_) {
    const platform::screen::Rect all{0, 0, double(screen_width_), double(screen_height_)};
    KyRegionNotify(1, &all, grid_);
  }
  // Tiles a full buffer left over come first, then the grid's.
  batch_.swap(carry_);
  marks_.assign(count_, 0);
  for (uint16_t index : batch_) marks_[index] = 1;
  uint16_t column = 0, row = 0;
  while (KyRegionRead(grid_, &column, &row)) {
    const uint16_t index = uint16_t(row * across_ + column);
    if (!marks_[index]) batch_.push_back(index);
  }
  if (!TakePicture()) return false;
  const platform::screen::Image& image = image_;
  uint32_t used = 0;
  if (pending_ != 0) {
    // Commands larger than the whole buffer would wait for ever.
    if (pending_ > capacity) {
      QLOG(logger(), qlog::error) << "Pending commands of " << pending_
                                  << " bytes exceed the buffer of " << capacity;
      return Fail();
    }
    memcpy(buffer, commands_.data(), pending_);
    used = pending_;
    pending_ = 0;
  }
  for (size_t i = 0; i < batch_.size(); ++i) {
    const uint16_t index = batch_[i];
    column = uint16_t(index % across_);
    row = uint16_t(index / across_);
    if (!CopyTile(image, column, row)) continue;
    uint8_t* cached = &tile_cache_[size_t(index) * source_tile_bytes_];
    if (tile_sent_[index] && memcmp(cached, source_tile_.data(), source_tile_bytes_) == 0) continue;
    Convert(conversion_, lut_.data(), source_tile_.data(), tile_width_, tile_height_,
            target_tile_.data());
    uint16_t n = 0;
    if (!KyDibEncoderEncodeRect(encoder_, commands_.data(), &n, kCommandBufferSize,
                                target_tile_.data(), uint8_t(column), uint8_t(row)))
      return Fail();
    memcpy(cached, source_tile_.data(), source_tile_bytes_);
    tile_sent_[index] = 1;
    pending_ = n;
    if (pending_ > capacity) {
      QLOG(logger(), qlog::error) << "A tile command of " << pending_
                                  << " bytes exceeds the buffer of " << capacity;
      return Fail();
    }
    if (pending_ < capacity - used) {
      memcpy(buffer + used, commands_.data(), pending_);
      used += pending_;
      pending_ = 0;
    } else {
      // The buffer is full: the tiles not looked at go first next time.
      carry_.assign(batch_.begin() + long(i + 1), batch_.end());
      break;
    }
  }
  if (more != nullptr) *more = pending_ != 0;
  if (length != nullptr) *length = int(used);
  return true;
}

bool KyCaptureMac::Refresh() {
  if (failed_) return false;
  if (!started_) return true;
  KyRegionStop(grid_);
  StartGrid();
  InvalidateTiles();
  carry_.clear();
  return true;
}
