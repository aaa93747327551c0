// A DIB encoder and a screen receiver joined by the command stream, as the
// screen capture and a guest's viewer use them: the encoder's Mode and Palette
// records configure the receiver, and every drawn tile lands on a canvas.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "screen/dib_encoder.hpp"
#include "screen/kydib_receiver.hpp"
#include "screen_frames.hpp"

namespace screen_test {

using screen_frames::Bytes;

// The receiver's viewer: keeps the last tile drawn at every position.
class Canvas : public KyDibReceiver {
 public:
  using KyDibReceiver::Draw;
  void Draw(const uint8_t* buffer, uint16_t tile_width, uint16_t tile_height, uint8_t bpp,
            uint8_t palette_kind, const uint32_t* palette, uint16_t left, uint16_t top,
            uint16_t width, uint16_t height) override {
    tiles[{left / width, top / height}] = Bytes(buffer, buffer + TileBytes());
    ++draws;
  }
  std::map<std::pair<int, int>, Bytes> tiles;
  int draws = 0;
};

// A started codec of the given geometry (the receiver, for its public coding
// routines).
struct StartedCodec : KyDibReceiver {
  StartedCodec(uint16_t width, uint16_t height, uint8_t bpp, uint16_t tile_width,
               uint16_t tile_height) {
    SetScreenSize(width, height);
    SetBitsPerPixel(bpp);
    SetTileSize(tile_width, tile_height);
    ok = Start(nullptr);
  }
  bool ok = false;
};

struct Settings {
  uint16_t width = 1024;
  uint16_t height = 768;
  uint8_t bpp = 32;
  uint16_t tile_width = 32;
  uint16_t tile_height = 32;
  uint8_t level = 2;
  uint8_t kind = 1;  // 0 plain, 1 enhanced
  bool cache_on = true;
  bool strict = true;
  uint32_t budget = 0;  // 0: three tiles per block
  bool change_ex = false;
  uint8_t jpeg_quality = 0;
};

// The capture object's packer: one model state and one packing context.
struct CapturePacker {
  explicit CapturePacker(uint16_t tile_width, uint16_t tile_height) {
    const uint16_t scratch = KyDibPackScratchSize(tile_width, tile_height);
    state_memory.assign((KYPackerSize() + 7) / 8, 0);
    context_memory.assign((KYPackBufferSize(scratch) + 7) / 8, 0);
    state = KYPackerInit(state_memory.data());
    context = KYPackBufferInit(context_memory.data(), scratch, nullptr, nullptr, nullptr);
  }
  std::vector<uint64_t> state_memory;
  std::vector<uint64_t> context_memory;
  KYPackerState* state = nullptr;
  KYPackBufferContext* context = nullptr;
};

class Link {
 public:
  explicit Link(const Settings& s)
      : settings(s), packer(s.tile_width, s.tile_height), encoder(KyDibEncoderCreate(s.jpeg_quality, 1), KyDibEncoderDestroy) {
    const uint32_t tiles = uint32_t((s.width + s.tile_width - 1) / s.tile_width) *
                           ((s.height + s.tile_height - 1) / s.tile_height);
    const uint32_t tile_bytes = screen_frames::Stride(s.tile_width, s.bpp) * s.tile_height;
    budget = s.budget != 0 ? s.budget : tiles * tile_bytes * 3;
    started = KyDibEncoderStart(encoder.get(), packer.state, packer.context, s.level, s.bpp,
                                s.width, s.height, s.tile_width, s.tile_height, s.kind,
                                s.cache_on, s.strict, budget, 0) == 1;
    if (started && s.change_ex) KyDibEncoderClearCompatibleChange(encoder.get());
    receiver.SetLevel(s.level);
    receiver.SetCacheKind(s.kind);
    receiver.SetCacheOn(s.cache_on && budget != 0);
    receiver.SetStrict(s.strict);
    receiver.SetCacheBudget(budget);
  }

  // Sends the Mode record (and the palette at 8 bits and less) and starts the
  // receiver; false when any step fails.
  bool Open() {
    if (!started) return false;
    uint8_t out[4200];
    uint16_t n = 0;
    bool error = true;
    if (!KyDibEncoderEncodeMode(encoder.get(), out, &n, sizeof out)) return false;
    KyDibModeReceiver mode(&receiver);
    if (mode.CommandProcess(out, n, &error) != 19 || error) return false;
    int code = -1;
    if (!receiver.Start(&code)) return false;
    const std::vector<uint32_t> palette = screen_frames::PaletteFor(settings.bpp);
    if (!palette.empty()) {
      if (!KyDibEncoderEncodePalette(encoder.get(), out, &n, sizeof out,
                                     reinterpret_cast<const uint8_t*>(palette.data()),
                                     uint16_t(palette.size() * 4)))
        return false;
      KyDibPaletteReceiver pal(&receiver);
      if (pal.CommandProcess(out, n, &error) != n || error) return false;
    }
    return true;
  }

  void Stretch(uint16_t grab_width, uint16_t grab_height) {
    KyDibEncoderStretch(encoder.get(), grab_width, grab_height);
    receiver.DrawSizeX(grab_width);
    receiver.DrawSizeY(grab_height);
  }

  // The command for one tile; empty with *ok false when the encoder failed.
  Bytes Encode(const Bytes& tile, int x, int y, bool* ok, uint16_t capacity = 10000) {
    Bytes out(capacity);
    uint16_t n = 0;
    *ok = KyDibEncoderEncodeRect(encoder.get(), out.data(), &n, capacity, tile.data(),
                                 uint8_t(x), uint8_t(y)) == 1;
    out.resize(n);
    return out;
  }

  // Feeds one command; true when the receiver took it without error.
  bool Feed(const Bytes& command) {
    bool error = true;
    const uint16_t size = receiver.CommandProcess(command.data(), command.size(), &error);
    return size == command.size() && !error;
  }

  Settings settings;
  uint32_t budget = 0;
  CapturePacker packer;
  std::unique_ptr<TKyDibEncoder, int (*)(TKyDibEncoder*)> encoder;
  bool started = false;
  Canvas receiver;
};

}  // namespace screen_test
