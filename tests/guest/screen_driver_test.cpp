// The test guest's screen stream driver against the host's screen capture
// over an in-memory display: the capture's output is cut into records at
// awkward places (commands split anywhere), fed to the driver, and the
// drawn frame, converted to blue-green-red, is compared with the display.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen/memory_screen.hpp"
#include "screen/capture.hpp"
#include "screen/capture_kernel.hpp"
#include "screen/screen_commands.hpp"
#include "screen_driver.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::screen::MemoryScreenSystem;
using Handle = std::unique_ptr<KyCaptureMac, int (*)(KyCaptureMac*)>;

struct CaptureSettings {
  uint8_t bpp = 32;
  uint8_t level = 2;
  bool enhanced = false;
  uint32_t budget = 0;
  uint8_t jpeg_quality = 0;
};

guest::ScreenSettings GuestSide(const CaptureSettings& c) {
  guest::ScreenSettings s;
  s.enhanced = c.enhanced;
  s.cache_budget = c.budget;
  s.strict = false;
  s.jpeg_quality = c.jpeg_quality;
  s.jpeg_bottom_up_bgr = true;
  return s;
}

// Record cuts: the sizes of consecutive records, repeated; empty keeps the
// capture's own buffers as records.
const std::vector<std::vector<size_t>> kCuts = {{}, {1}, {1, 4, 18, 19, 20, 5, 3, 2, 700, 9}};

class ScreenStream : public ::testing::Test {
 protected:
  void Install(uint16_t width, uint16_t height) {
    screen_ = std::make_unique<MemoryScreenSystem>(width, height);
    platform::screen::SetScreenSystemForTesting(screen_.get());
  }
  void SetUp() override { Install(200, 70); }  // edge tiles right and at the bottom
  void TearDown() override { platform::screen::SetScreenSystemForTesting(nullptr); }

  void Paint(int seed, bool smooth = false) {
    const auto& fb = screen_->framebuffer();
    for (int y = 0; y < fb.height; ++y)
      for (int x = 0; x < fb.width; ++x)
        screen_->SetPixel(x, y,
                          smooth ? uint32_t(x + seed) | uint32_t(y * 3) << 8 | uint32_t(x + y) << 16
                                 : uint32_t((x * 7 + y * 13 + seed) & 0xFF) |
                                       uint32_t(x & 0xFF) << 8 | uint32_t((y * 3) & 0xFF) << 16);
  }

  static Handle Start(const CaptureSettings& c) {
    return Handle(ck_KernelStartEx(nullptr, c.level, c.bpp, c.budget, false, c.enhanced,
                                   c.jpeg_quality, 1, 0, 0),
                  ck_KernelStop);
  }

  // Every record the capture has for now, as the host would send them.
  static std::vector<Bytes> Drain(KyCaptureMac* handle) {
    std::vector<Bytes> records;
    Bytes buffer(60000);
    for (int guard = 0; guard < 100000; ++guard) {
      int length = -1, more = -1;
      EXPECT_EQ(ck_CaptureCrt(handle, buffer.data(), uint16_t(buffer.size()), &length, &more), 1);
      EXPECT_EQ(ck_CaptureFailed(handle), 0);
      if (length > 0) records.emplace_back(buffer.begin(), buffer.begin() + length);
      if (!more && length == 0) break;
    }
    return records;
  }

  // Feeds the records cut anew by `cut`; false when the driver refused any.
  static bool Feed(guest::ScreenStreamDriver* driver, const std::vector<Bytes>& records,
                   const std::vector<size_t>& cut) {
    if (cut.empty()) {
      for (const Bytes& r : records)
        if (!driver->Feed(r.data(), r.size())) return false;
      return true;
    }
    Bytes all;
    for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
    size_t at = 0;
    for (size_t i = 0; at < all.size(); ++i) {
      const size_t n = std::min(cut[i % cut.size()], all.size() - at);
      if (!driver->Feed(all.data() + at, n)) return false;
      at += n;
    }
    return true;
  }

  // The display as the guest must see it at depth `bpp`: exact at 24 and 32
  // bits, five bits a component at 16, the capture's palette colour below.
  Bytes Expected(uint8_t bpp) const {
    const auto& fb = screen_->framebuffer();
    const Bytes lut = bpp <= 8 ? KyCaptureMac::BuildLookupTable(bpp) : Bytes();
    const Bytes palette = bpp <= 8 ? KyCaptureMac::Palette(bpp) : Bytes();
    Bytes out(size_t(fb.width) * fb.height * 4, 0);
    for (int y = 0; y < fb.height; ++y) {
      for (int x = 0; x < fb.width; ++x) {
        const uint8_t* s = &fb.pixels[size_t(y) * fb.row_bytes + size_t(x) * 4];
        uint8_t* d = &out[(size_t(y) * fb.width + x) * 4];
        for (int k = 0; k < 3; ++k) {
          if (bpp >= 24) {
            d[k] = s[k];
          } else if (bpp == 16) {
            const int c = s[k] >> 3;
            d[k] = uint8_t(c * 8 + c / 4);
          } else {
            const uint8_t entry = lut[(s[2] >> 3) << 10 | (s[1] >> 3) << 5 | s[0] >> 3];
            d[k] = palette[size_t(entry) * 4 + size_t(k)];
          }
        }
      }
    }
    return out;
  }

  std::unique_ptr<MemoryScreenSystem> screen_;
};

// The frame follows the display through a first picture, partial changes
// (Change commands with a cache) and a change back (Cache hits), at every
// depth, level and cache kind, however the records are cut.
TEST_F(ScreenStream, FrameEqualsTheDisplay) {
  const CaptureSettings cases[] = {
      {32, 2, true, 200000}, {24, 3, true, 200000}, {16, 1, false, 0},
      {8, 2, true, 100000},  {4, 2, false, 0},      {1, 3, true, 50000},
  };
  for (const CaptureSettings& c : cases) {
    for (const auto& cut : kCuts) {
      SCOPED_TRACE(::testing::Message() << "bpp " << int(c.bpp) << " level " << int(c.level)
                                        << " enhanced " << c.enhanced << " cut of "
                                        << cut.size() << " sizes");
      Paint(int(c.bpp));
      Handle h = Start(c);
      ASSERT_NE(h, nullptr);
      guest::ScreenStreamDriver driver(GuestSide(c));
      ASSERT_TRUE(Feed(&driver, Drain(h.get()), cut));
      ASSERT_EQ(driver.Frame().bpp, c.bpp);
      ASSERT_EQ(driver.Frame().ToBgrx(), Expected(c.bpp));
      for (uint32_t colour : {0x0000FFu, 0xFFFF00u, 0x0000FFu}) {
        screen_->Fill(10, 5, 150, 8, colour);
        ASSERT_TRUE(Feed(&driver, Drain(h.get()), cut));
        ASSERT_EQ(driver.Frame().ToBgrx(), Expected(c.bpp)) << std::hex << colour;
      }
      EXPECT_EQ(driver.Pending(), 0u);
    }
  }
}

// A new Mode while the receiver runs: the driver stops, takes the new
// geometry and depth, and goes on with the new stream.
TEST_F(ScreenStream, ModeWhileStartedRestartsWithTheNewGeometry) {
  guest::ScreenStreamDriver driver(GuestSide({}));
  struct Step {
    uint16_t width, height;
    uint8_t bpp;
  } steps[] = {{200, 70, 32}, {120, 40, 8}, {96, 64, 16}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " bpp " << int(s.bpp));
    Install(s.width, s.height);
    Paint(s.width);
    CaptureSettings c;
    c.bpp = s.bpp;
    Handle h = Start(c);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Feed(&driver, Drain(h.get()), kCuts[2]));
    ASSERT_TRUE(driver.Started());
    EXPECT_EQ(driver.Frame().width, s.width);
    ASSERT_EQ(driver.Frame().ToBgrx(), Expected(s.bpp));
  }
}

double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// JPEG tiles are decoded with TurboJPEG into the frame; the frame stays
// close to the display.
TEST_F(ScreenStream, JpegTilesStayCloseToTheDisplay) {
  for (uint8_t bpp : {32, 24}) {
    SCOPED_TRACE(int(bpp));
    Paint(0, true);
    CaptureSettings c;
    c.bpp = bpp;
    c.jpeg_quality = 85;
    Handle h = Start(c);
    ASSERT_NE(h, nullptr);
    guest::ScreenStreamDriver driver(GuestSide(c));
    ASSERT_TRUE(Feed(&driver, Drain(h.get()), kCuts[2]));
    EXPECT_GT(driver.TilesDrawn(), 0);
    EXPECT_GT(Psnr(driver.Frame().ToBgrx(), Expected(bpp)), 30.0);
  }
}

// A stream that goes wrong stops the driver: a byte no command starts
// with, a tile off the grid, a tile before the start.
TEST_F(ScreenStream, BrokenStreamsAreRefused) {
  Paint(1);
  Handle h = Start({});
  ASSERT_NE(h, nullptr);
  Bytes opening;
  for (const Bytes& r : Drain(h.get())) opening.insert(opening.end(), r.begin(), r.end());
  // The Mode, level and start records open the stream.
  ASSERT_GE(opening.size(), 22u);
  const Bytes start(opening.begin(), opening.begin() + 22);
  const Bytes data_off_grid = {kCmdData, 200, 0, 0, 0};
  const struct {
    const char* name;
    Bytes prefix, record;
  } cases[] = {
      {"unknown code", start, {0x99}},
      {"tile off the grid", start, data_off_grid},
      {"tile before the start", {}, {kCmdCache, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest::ScreenStreamDriver driver(GuestSide({}));
    ASSERT_TRUE(c.prefix.empty() || driver.Feed(c.prefix.data(), c.prefix.size()));
    EXPECT_FALSE(driver.Feed(c.record.data(), c.record.size()));
    EXPECT_TRUE(driver.Broken());
    EXPECT_FALSE(driver.Feed(opening.data(), opening.size()));
  }
}

}  // namespace
