// Screen capture over the in-memory display: geometry choices, the stream a
// guest decodes, which tiles are resent, and the failures a session must see.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "capture_viewer.hpp"
#include "platform/screen/memory_screen.hpp"
#include "screen/capture.hpp"
#include "screen/capture_kernel.hpp"

namespace {

using capture_test::Bytes;
using capture_test::Viewer;
using platform::screen::MemoryScreenSystem;
using platform::screen::PowerSetting;

class MemoryDisplay : public ::testing::Test {
 protected:
  void Install(uint16_t width, uint16_t height) {
    screen_ = std::make_unique<MemoryScreenSystem>(width, height);
    platform::screen::SetScreenSystemForTesting(screen_.get());
  }
  void SetUp() override { Install(1440, 900); }
  void TearDown() override { platform::screen::SetScreenSystemForTesting(nullptr); }

  // Paints something different into every tile-sized area.
  void Paint() {
    const auto& fb = screen_->framebuffer();
    for (int y = 0; y < fb.height; ++y)
      for (int x = 0; x < fb.width; ++x)
        screen_->SetPixel(x, y, uint32_t((x * 7 + y * 13) & 0xFF) | uint32_t(x & 0xFF) << 8 |
                                    uint32_t((y * 3) & 0xFF) << 16);
  }

  // Captures until nothing more is pending; all bytes.
  static Bytes Drain(KyCaptureMac* handle, uint16_t capacity = 60000) {
    Bytes all, buffer(capacity);
    for (int guard = 0; guard < 100000; ++guard) {
      int length = -1, more = -1;
      EXPECT_EQ(ck_CaptureCrt(handle, buffer.data(), capacity, &length, &more), 1);
      EXPECT_EQ(ck_CaptureFailed(handle), 0);
      all.insert(all.end(), buffer.begin(), buffer.begin() + length);
      if (!more && length == 0) break;
    }
    return all;
  }

  std::unique_ptr<MemoryScreenSystem> screen_;
};

using Handle = std::unique_ptr<KyCaptureMac, int (*)(KyCaptureMac*)>;

Handle Start(uint8_t bpp, int tile_width = 0, int tile_height = 0, uint8_t level = 2) {
  return Handle(ck_KernelStartEx(nullptr, level, bpp, 0, false, false, 0, 0, tile_width,
                                 tile_height),
                ck_KernelStop);
}

TEST_F(MemoryDisplay, GeometryFollowsDepthAndDisplay) {
  struct Case {
    uint16_t width, height;
    uint8_t bpp_in, bpp, level_in, level;
    int tw_in, th_in;
    uint16_t tw, th, across, down;
  } cases[] = {
      {1440, 900, 32, 32, 2, 2, 0, 0, 32, 32, 45, 29},
      {1440, 900, 8, 8, 1, 1, 0, 0, 60, 45, 24, 20},
      {1440, 900, 0, 32, 0, 3, 0, 0, 32, 32, 45, 29},  // the level left to the host
      {1440, 900, 3, 4, 4, 3, 0, 0, 48, 45, 30, 20},
      {1440, 900, 12, 16, 3, 3, 0, 0, 32, 32, 45, 29},
      {1440, 900, 200, 32, 2, 2, 0, 0, 32, 32, 45, 29},
      {1366, 768, 32, 32, 2, 2, 0, 0, 32, 32, 43, 24},  // 1366 has no divisor that is a multiple of 4
      {1680, 1050, 24, 24, 2, 2, 64, 16, 64, 16, 27, 66},
      // Sizes the commands cannot carry are replaced by a chosen one.
      {1440, 900, 32, 32, 2, 2, 300, 32, 32, 32, 45, 29},
      {1440, 900, 32, 32, 2, 2, 4, 4, 32, 32, 45, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " bpp " << int(c.bpp_in)
                                      << " tile " << c.tw_in << "x" << c.th_in);
    Install(c.width, c.height);
    Handle h = Start(c.bpp_in, c.tw_in, c.th_in, c.level_in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bpp(), c.bpp);
    EXPECT_EQ(h->level(), c.level);
    EXPECT_EQ(h->tile_width(), c.tw);
    EXPECT_EQ(h->tile_height(), c.th);
    EXPECT_EQ(h->tiles_across(), c.across);
    EXPECT_EQ(h->tiles_down(), c.down);
  }
}

TEST(CaptureLookup, PaletteEntriesOfKnownColours) {
  auto index = [](int r, int g, int b) { return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3; };
  const Bytes t8 = KyCaptureMac::BuildLookupTable(8), t4 = KyCaptureMac::BuildLookupTable(4);
  const Bytes t1 = KyCaptureMac::BuildLookupTable(1);
  EXPECT_EQ(t8[index(255, 255, 255)], 255);
  EXPECT_EQ(t8[index(0, 0, 0)], 0);
  EXPECT_EQ(t8[10 << 10 | 20 << 5 | 5], 97);
  EXPECT_EQ(t4[index(255, 255, 255)], 0);
  EXPECT_EQ(t4[index(0, 0, 0)], 7);
  EXPECT_EQ(t4[16 << 10 | 16 << 5 | 16], 8);
  EXPECT_EQ(t4[index(255, 0, 0)], 2);
  EXPECT_EQ(t1[index(255, 255, 255)], 1);
  EXPECT_EQ(t1[index(100, 100, 100)], 0);
  EXPECT_EQ(KyCaptureMac::Palette(8).size(), 1024u);
}

// The decoded stream equals the framebuffer at every depth, edge tiles
// included (their off-screen part is zero).
TEST_F(MemoryDisplay, GuestSeesTheFramebufferAtEveryDepth) {
  for (uint8_t bpp : {32, 24, 16, 8, 4, 1}) {
    SCOPED_TRACE(int(bpp));
    Install(200, 70);  // edge tiles on the right and at the bottom at every depth
    Paint();
    Handle h = Start(bpp);
    ASSERT_NE(h, nullptr);
    Viewer viewer(false, 0);
    ASSERT_TRUE(viewer.Feed(Drain(h.get())));
    const int tw = h->tile_width(), th = h->tile_height();
    EXPECT_EQ(viewer.canvas.tiles.size(), size_t(h->tiles_across()) * h->tiles_down());
    const Bytes nearest = capture_test::NearestTable(viewer.canvas.Palette(),
                                                     capture_test::PaletteEntries(bpp));
    for (const auto& tile : viewer.canvas.tiles) {
      const Bytes expected = capture_test::ExpectedTile(screen_->framebuffer(), tile.first.first,
                                                        tile.first.second, tw, th, bpp, nearest);
      ASSERT_EQ(tile.second, expected) << "tile " << tile.first.first << "," << tile.first.second;
    }
  }
}

// After the first frame, a capture reads from the display only the tiles
// reported as repainted (as few rectangles, clipped to the display) and
// resends those that changed; a quiet screen reads nothing at all.
TEST_F(MemoryDisplay, OnlyRepaintedTilesAreReadAndChangedOnesResent) {
  using platform::screen::Area;
  Paint();
  Handle h = Start(32);
  Viewer viewer(false, 0);
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 45 * 29);
  const int whole = screen_->captures();
  screen_->TakeAreaReads();
  viewer.tiles = 0;
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 0);
  EXPECT_TRUE(screen_->TakeAreaReads().empty());

  struct Fill {
    int x, y, width, height;
  };
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    int resent;
    std::vector<Area> reads;
  } cases[] = {
      {"two tiles of one row", {{40, 40, 30, 10}}, 2, {{32, 32, 64, 32}}},
      {"a column of three tiles", {{100, 100, 1, 70}}, 3, {{96, 96, 32, 96}}},
      {"the clipped corner tile", {{1430, 897, 10, 3}}, 1, {{1408, 896, 32, 4}}},
      {"far apart", {{0, 0, 1, 1}, {1000, 500, 2, 2}}, 2, {{0, 0, 32, 32}, {992, 480, 32, 32}}},
      {"an L shape",
       {{0, 0, 64, 1}, {0, 40, 1, 1}},
       3,
       {{0, 0, 64, 32}, {0, 32, 32, 32}}},
  };
  uint32_t colour = 0x102030;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.fills) screen_->Fill(f.x, f.y, f.width, f.height, colour += 0x010101);
    viewer.tiles = 0;
    ASSERT_TRUE(viewer.Feed(Drain(h.get())));
    EXPECT_EQ(viewer.tiles, c.resent);
    const std::vector<Area> reads = screen_->TakeAreaReads();
    ASSERT_EQ(reads.size(), c.reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].x, c.reads[i].x);
      EXPECT_EQ(reads[i].y, c.reads[i].y);
      EXPECT_EQ(reads[i].width, c.reads[i].width);
      EXPECT_EQ(reads[i].height, c.reads[i].height);
    }
  }
  // A repaint that changed nothing is read but not resent.
  screen_->Damage({500, 500, 1, 1});
  viewer.tiles = 0;
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 0);
  EXPECT_EQ(screen_->TakeAreaReads().size(), 1u);
  // A repaint of most of the display takes one whole picture instead, and a
  // buffer too small for all the changed tiles carries the rest over.
  const auto& fb = screen_->framebuffer();
  for (int y = 0; y < fb.height; ++y)
    for (int x = 0; x < fb.width; ++x) screen_->SetPixel(x, y, uint32_t(x * 31 + y * 17) * 2654435761u);
  screen_->Damage({0, 0, 1440, 900});
  viewer.tiles = 0;
  ASSERT_TRUE(viewer.Feed(Drain(h.get(), 9000)));
  EXPECT_EQ(viewer.tiles, 45 * 29);
  EXPECT_GT(screen_->captures(), whole);
  // The guest's picture equals the display.
  const Bytes nearest = capture_test::NearestTable(viewer.canvas.Palette(),
                                                   capture_test::PaletteEntries(32));
  for (const auto& tile : viewer.canvas.tiles)
    ASSERT_EQ(tile.second, capture_test::ExpectedTile(fb, tile.first.first, tile.first.second,
                                                      32, 32, 32, nearest))
        << "tile " << tile.first.first << "," << tile.first.second;
}

// A display that does not report its repaints is compared whole on every
// capture, so a change is found on the next one.
TEST_F(MemoryDisplay, WithoutRepaintReportsEveryCaptureComparesTheWholeDisplay) {
  screen_->SetReportsDamage(false);
  Paint();
  Handle h = Start(32);
  Viewer viewer(false, 0);
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 45 * 29);
  viewer.tiles = 0;
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 0);
  for (int i = 0; i < 2; ++i) {
    screen_->SetPixel(1439 - i * 700, 899 - i * 500, 0xFFFFFF);
    viewer.tiles = 0;
    ASSERT_TRUE(viewer.Feed(Drain(h.get())));
    EXPECT_EQ(viewer.tiles, 1);
  }
  EXPECT_TRUE(viewer.canvas.tiles.count({44, 28}));
  EXPECT_TRUE(viewer.canvas.tiles.count({23, 12}));
  EXPECT_TRUE(screen_->TakeAreaReads().empty());
}

// Before a reset every tile is unsent, whatever its content: a tile equal to
// any fill pattern (0xFF then zeros included) still goes out.
TEST_F(MemoryDisplay, EveryTileIsSentAfterResetWhateverItsContent) {
  screen_->SetPixel(0, 31, 0x0000FF);  // tile (0,0) starts, bottom row first, with FF 00 00 ...
  Handle h = Start(32);
  Viewer viewer(false, 0);
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 45 * 29);
  ASSERT_TRUE(viewer.canvas.tiles.count({0, 0}));
  EXPECT_EQ((viewer.canvas.tiles[{0, 0}][0]), 0xFF);
  // After a refresh, again every tile.
  viewer.tiles = 0;
  ASSERT_EQ(ck_CaptureRefresh(h.get()), 1);
  ASSERT_TRUE(viewer.Feed(Drain(h.get())));
  EXPECT_EQ(viewer.tiles, 45 * 29);
}

TEST_F(MemoryDisplay, DisplaySizeChangeIsReportedAndNothingIsReadPastThePicture) {
  Handle h = Start(32);
  Drain(h.get());
  screen_->Resize(800, 600);
  screen_->Damage({0, 0, 1440, 900});
  Bytes buffer(60000);
  int length = -1, more = -1;
  EXPECT_EQ(ck_CaptureCrt(h.get(), buffer.data(), 60000, &length, &more), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(ck_CaptureFailed(h.get()), 1);
  EXPECT_EQ(ck_CaptureDisplayChanged(h.get()), 1);
  // A new capture object takes the new size.
  Handle again = Start(32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->screen_width(), 800);
}

TEST_F(MemoryDisplay, FailuresLookLikeMoreButTheHandleTells) {
  Bytes buffer(100);
  int length = -1, more = -1;
  EXPECT_EQ(ck_CaptureCrt(nullptr, buffer.data(), 100, &length, &more), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(ck_CaptureFailed(nullptr), 1);
  Handle h = Start(32);
  length = more = -1;
  EXPECT_EQ(ck_CaptureCrt(h.get(), nullptr, 100, &length, &more), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(ck_CaptureFailed(h.get()), 0);
  Drain(h.get());
  screen_->SetCaptureFails(true);
  EXPECT_EQ(ck_CaptureCrt(h.get(), buffer.data(), 100, &length, &more), 1);
  EXPECT_EQ(ck_CaptureFailed(h.get()), 1);
  EXPECT_EQ(ck_CaptureDisplayChanged(h.get()), 0);
  EXPECT_EQ(ck_CaptureRefresh(h.get()), 0);
  h.reset();
  Install(0, 0);
  EXPECT_EQ(Start(32), nullptr);
}

// A command bigger than the caller's whole buffer would wait for ever; the
// Mode and palette of a reset wait for one capture whose buffer holds them.
TEST_F(MemoryDisplay, CommandsLargerThanTheBufferFail) {
  Paint();
  Handle h = Start(8);
  Bytes buffer(60000);
  int length = -1, more = -1;
  ASSERT_EQ(ck_CaptureReset(h.get(), buffer.data(), 10, &length, &more), 1);
  EXPECT_EQ(length, 0);  // nothing written, all pending
  EXPECT_EQ(more, 1);
  ASSERT_EQ(ck_CaptureCrt(h.get(), buffer.data(), 60000, &length, &more), 1);
  EXPECT_EQ(buffer[0], kCmdMode);
  EXPECT_EQ(ck_CaptureFailed(h.get()), 0);
  Viewer viewer(false, 0);
  EXPECT_TRUE(viewer.Feed(buffer.data(), size_t(length)));
  // A noisy tile does not fit into 64 bytes.
  ASSERT_EQ(ck_CaptureCrt(h.get(), buffer.data(), 64, &length, &more), 1);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ck_CaptureFailed(h.get()), 1);
}

// Dim and sleep are off while any capture object lives and come back as they
// were before the first, however the objects overlap.
TEST_F(MemoryDisplay, PowerSettingsReturnAfterTheLastCaptureObject) {
  screen_->SetPower(PowerSetting::kDim, 900);
  screen_->SetPower(PowerSetting::kSleep, 1);
  uint32_t dim = 1, sleep = 1;
  Handle first = Start(32);
  Handle second = Start(16);
  screen_->GetPower(PowerSetting::kDim, &dim);
  screen_->GetPower(PowerSetting::kSleep, &sleep);
  EXPECT_EQ(dim, 0u);
  EXPECT_EQ(sleep, 0u);
  first.reset();
  screen_->GetPower(PowerSetting::kDim, &dim);
  EXPECT_EQ(dim, 0u);
  second.reset();
  screen_->GetPower(PowerSetting::kDim, &dim);
  screen_->GetPower(PowerSetting::kSleep, &sleep);
  EXPECT_EQ(dim, 900u);
  EXPECT_EQ(sleep, 1u);
}

}  // namespace
