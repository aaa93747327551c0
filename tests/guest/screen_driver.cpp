#include "screen_driver.hpp"

#include "screen/screen_commands.hpp"
#include "screen/turbo_jpg_session.hpp"

namespace guest {

namespace {

uint32_t RowStride(uint8_t bpp, uint16_t width) { return (uint32_t(bpp) * width + 31) / 32 * 4; }

// Pixel x of a row in the screen codec's layout: 4-bit pixels high nibble
// first, 1-bit pixels from the top bit of each little-endian 32-bit word.
uint32_t GetPixel(const uint8_t* row, int x, uint8_t bpp) {
  switch (bpp) {
    case 32: return GetU32(row + x * 4);
    case 24: return uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
    case 16: return GetU16(row + x * 2);
    case 8: return row[x];
    case 4: return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
    case 1: {
      const int bit = 31 - x % 32;
      return row[(x / 32) * 4 + bit / 8] >> (bit % 8) & 1;
    }
    default: return 0;
  }
}

void SetPixel(uint8_t* row, int x, uint8_t bpp, uint32_t v) {
  switch (bpp) {
    case 32: PutU32(row + x * 4, v); break;
    case 24:
      row[x * 3] = uint8_t(v), row[x * 3 + 1] = uint8_t(v >> 8), row[x * 3 + 2] = uint8_t(v >> 16);
      break;
    case 16: PutU16(row + x * 2, uint16_t(v)); break;
    case 8: row[x] = uint8_t(v); break;
    case 4: {
      uint8_t& b = row[x / 2];
      b = x % 2 ? uint8_t((b & 0xF0) | (v & 0x0F)) : uint8_t((b & 0x0F) | (v & 0x0F) << 4);
      break;
    }
    case 1: {
      const int bit = 31 - x % 32;
      uint8_t& b = row[(x / 32) * 4 + bit / 8];
      b = uint8_t((b & ~(1 << (bit % 8))) | (v & 1) << (bit % 8));
      break;
    }
    default: break;
  }
}

}  // namespace

uint32_t ScreenFrame::Pixel(int x, int y) const {
  return GetPixel(&pixels[size_t(height - 1 - y) * stride], x, bpp);
}

std::vector<uint8_t> ScreenFrame::ToBgrx() const {
  std::vector<uint8_t> out(size_t(width) * height * 4, 0);
  const auto expand5 = [](uint32_t c) { return uint8_t(c * 8 + c / 4); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t v = Pixel(x, y);
      uint32_t rgb = 0;
      if (bpp >= 24) {
        rgb = v & 0xFFFFFF;
      } else if (bpp == 16) {
        rgb = uint32_t(expand5(v >> 10 & 31)) << 16 | uint32_t(expand5(v >> 5 & 31)) << 8 |
              expand5(v & 31);
      } else if (v < palette.size()) {
        rgb = palette[v] & 0xFFFFFF;
      }
      uint8_t* p = &out[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16);
    }
  }
  return out;
}

ScreenStreamDriver::ScreenStreamDriver(const ScreenSettings& settings) : settings_(settings) {
  SetCacheKind(settings.enhanced ? 1 : 0);
  SetCacheOn(settings.cache_budget != 0);
  SetStrict(settings.strict);
  SetCacheBudget(settings.cache_budget);
}

ScreenStreamDriver::~ScreenStreamDriver() = default;

bool ScreenStreamDriver::Feed(const uint8_t* bytes, size_t length) {
  if (broken_) return false;
  pending_.insert(pending_.end(), bytes, bytes + length);
  while (consumed_ < pending_.size()) {
    bool error = false;
    const size_t n = Process(&pending_[consumed_], pending_.size() - consumed_, &error);
    if (error) {
      broken_ = true;
      return false;
    }
    if (n == 0) break;  // the rest of the command comes with a later record
    consumed_ += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(consumed_));
  consumed_ = 0;
  return true;
}

size_t ScreenStreamDriver::Process(const uint8_t* p, size_t available, bool* error) {
  switch (p[0]) {
    case kCmdMode:
      return ProcessMode(p, available, error);
    case kCmdLevel:
      if (available < 2) return 0;
      stream_level_ = p[1];
      SetLevel(stream_level_);
      return 2;
    case kCmdStreamStart:
      *error = !Restart();
      return 1;
    case kCmdPalette: {
      if (available < 3) return 0;
      const size_t size = size_t(GetU16(p + 1)) + 3;
      if (available < size) return 0;
      KyDibPaletteReceiver palette(this);
      if (palette.CommandProcess(p, size, error) != size) *error = true;
      if (!*error) frame_.palette.assign(Palette(), Palette() + PaletteEntries());
      return size;
    }
    default:
      break;
  }
  if (!CommandStarted(p, available)) {
    *error = true;  // no command starts with this byte
    return 1;
  }
  if (!CommandCompleted(p, available)) {
    // Every head is whole at 8 bytes; a size of 0 then is a length that wraps.
    if (available >= 8 && CommandSize(p, available) == 0) *error = true;
    return *error ? 1 : 0;
  }
  const uint16_t size = CommandSize(p, available);
  if (p[0] == kCmdData && jpeg_ != nullptr) {
    *error = !DrawJpeg(p, size);
    return size;
  }
  if (KyDibReceiver::CommandProcess(p, size, error) != size) *error = true;
  return size;
}

size_t ScreenStreamDriver::ProcessMode(const uint8_t* p, size_t available, bool* error) {
  if (KyDibModeReceiver::CommandSize(p, available) == 0) return 0;
  const bool was_started = Started();
  // The receiver takes a new geometry only while stopped.
  if (was_started) Stop();
  jpeg_.reset();
  KyDibModeReceiver mode(this);
  mode.CommandProcess(p, kModeSize, error);
  if (*error) return kModeSize;
  frame_.width = ScreenWidth();
  frame_.height = ScreenHeight();
  frame_.bpp = BitsPerPixel();
  frame_.stride = RowStride(frame_.bpp, frame_.width);
  frame_.pixels.assign(size_t(frame_.stride) * frame_.height, 0);
  frame_.palette.clear();
  if (was_started) *error = !Restart();
  return kModeSize;
}

bool ScreenStreamDriver::Restart() {
  if (Started()) Stop();
  jpeg_.reset();
  SetLevel(stream_level_);
  int code = 0;
  if (!Start(&code)) return false;
  if (settings_.jpeg_quality != 0) {
    jpeg_ = std::make_unique<CTurboJPGSession>(settings_.jpeg_bottom_up_bgr, nullptr);
    if (!jpeg_->Init(TileWidth(), TileHeight(), BitsPerPixel(), settings_.jpeg_quality))
      return false;
    jpeg_tile_.assign(TileBytes(), 0);
  }
  return true;
}

bool ScreenStreamDriver::DrawJpeg(const uint8_t* command, uint16_t size) {
  const uint8_t x = command[1], y = command[2];
  if (!Started() || x >= TilesAcross() || y >= TilesDown()) return false;
  if (jpeg_->Uncompress(command + 5, size - 5u, jpeg_tile_.data(), jpeg_tile_.size()) == 0)
    return false;
  KyDibReceiver::Draw(jpeg_tile_.data(), x, y);
  return true;
}

void ScreenStreamDriver::Draw(const uint8_t* buffer, uint16_t, uint16_t, uint8_t bpp, uint8_t,
                              const uint32_t*, uint16_t left, uint16_t top, uint16_t width,
                              uint16_t height) {
  if (buffer == nullptr || bpp != frame_.bpp || frame_.pixels.empty()) return;
  ++tiles_drawn_;
  const uint32_t stride = Stride();
  // Tile rows are bottom-up like the frame's; what lies off the screen is
  // left out.
  for (int r = 0; r < height; ++r) {
    const int sy = top + height - 1 - r;
    if (sy >= frame_.height) continue;
    const uint8_t* src = buffer + size_t(r) * stride;
    uint8_t* dst = &frame_.pixels[size_t(frame_.height - 1 - sy) * frame_.stride];
    for (int c = 0; c < width && left + c < frame_.width; ++c)
      SetPixel(dst, left + c, bpp, GetPixel(src, c, bpp));
  }
}

}  // namespace guest
