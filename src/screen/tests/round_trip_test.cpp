// Round trip through the whole codec: fixture frames cut into tiles, encoded
// by the DIB encoder, decoded by the receiver; every drawn tile must equal its
// source byte for byte at the right place, and repeated or slightly changed
// tiles must travel as Cache or Change commands.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "codec_link.hpp"
#include "screen/screen_commands.hpp"

namespace {

using screen_frames::Bytes;
using screen_frames::CutTile;
using screen_frames::Frame;
using screen_test::Link;
using screen_test::Settings;

constexpr int kTile = 32;
constexpr int kHeight = 80;  // two whole tile rows and a partial one

enum class CacheMode { kPlain, kEnhancedOff, kStrict, kNotStrict };

struct Grab {
  const char* name;
  uint16_t width;  // 0: the whole tile
  uint16_t height;
};

const Grab kGrabs[] = {{"whole", 0, 0}, {"3x5", 3, 5}, {"half", 16, 16}};
const int kWidths[] = {1024, 1366, 1680};

// What the receiver must draw for a source tile: the tile itself, or with a
// grab size its last rows cut to the grab width, the rest zero.
Bytes Expected(const Bytes& tile, const Grab& grab, int bpp) {
  if (grab.width == 0) return tile;
  const size_t stride = screen_frames::Stride(kTile, bpp);
  const size_t line = (size_t(grab.width) * bpp + 7) / 8;
  Bytes out(tile.size(), 0);
  for (size_t r = kTile - grab.height; r < kTile; ++r)
    memcpy(out.data() + r * stride, tile.data() + r * stride, line);
  return out;
}

// One tile row in the second-to-last pixel row of every third tile column is
// changed: a difference of one line in every grab size.
Frame Changed(const Frame& a) {
  Frame b = a;
  for (int ty = 0; ty * kTile + 30 < b.height; ++ty) {
    for (int tx = 0; tx * kTile < b.width; tx += 3) {
      for (int dx = 0; dx < 8 && tx * kTile + dx < b.width; ++dx) {
        uint32_t& p = b.At(tx * kTile + dx, ty * kTile + 30);
        p ^= 0xFFFFFF;
      }
    }
  }
  return b;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<int, int, CacheMode>> {};

TEST_P(RoundTrip, EveryTileArrivesAndRepeatsTravelAsReferences) {
  const int level = std::get<0>(GetParam());
  const int bpp = std::get<1>(GetParam());
  const CacheMode mode = std::get<2>(GetParam());
  const bool cached = mode == CacheMode::kStrict || mode == CacheMode::kNotStrict;
  for (int width : kWidths) {
    const Frame a = screen_frames::MakeFrame(width, kHeight, screen_frames::Content::kMixed, 7);
    const Frame b = Changed(a);
    for (const Grab& grab : kGrabs) {
      SCOPED_TRACE("width " + std::to_string(width) + ", grab " + grab.name);
      Settings s;
      s.width = uint16_t(width);
      s.height = kHeight;
      s.bpp = uint8_t(bpp);
      s.tile_width = s.tile_height = kTile;
      s.level = uint8_t(level);
      s.kind = mode == CacheMode::kPlain ? 0 : 1;
      s.cache_on = cached;
      s.strict = mode == CacheMode::kStrict;
      s.change_ex = mode == CacheMode::kNotStrict;
      Link link(s);
      ASSERT_TRUE(link.Open());
      if (grab.width != 0) link.Stretch(grab.width, grab.height);
      const int across = (width + kTile - 1) / kTile, down = (kHeight + kTile - 1) / kTile;

      // Frame A, A again, B (a line changed in some tiles), A once more.
      const Frame* passes[] = {&a, &a, &b, &a};
      for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        link.receiver.tiles.clear();
        link.receiver.draws = 0;
        const Frame& frame = *passes[pass];
        const Frame& before = pass == 0 ? frame : *passes[pass - 1];
        for (int ty = 0; ty < down; ++ty) {
          for (int tx = 0; tx < across; ++tx) {
            const Bytes tile = CutTile(frame, tx, ty, kTile, kTile, bpp);
            const Bytes want = Expected(tile, grab, bpp);
            const bool same = Expected(CutTile(before, tx, ty, kTile, kTile, bpp), grab, bpp) ==
                              want;
            bool ok = false;
            const Bytes command = link.Encode(tile, tx, ty, &ok);
            ASSERT_TRUE(ok) << "tile " << tx << "," << ty;
            ASSERT_FALSE(command.empty());
            const uint8_t code = command[0];
            if (cached && pass > 0 && (same || pass == 3)) {
              // A tile sent before travels as a reference to its cache slot
              // (in the last pass also the older content of changed tiles).
              EXPECT_EQ(command.size(), grab.width ? 8u : 4u);
              EXPECT_EQ(code, grab.width ? kCmdStretchCache : kCmdCache);
            } else if (cached && pass == 2 && level > 1) {
              const uint8_t change =
                  grab.width ? kCmdStretchChange : s.change_ex ? kCmdChangeEx : kCmdChange;
              EXPECT_EQ(code, change) << "tile " << tx << "," << ty;
            } else {
              EXPECT_EQ(code, grab.width ? kCmdStretchData : kCmdData) << tx << "," << ty;
            }
            ASSERT_TRUE(link.Feed(command)) << "tile " << tx << "," << ty;
            const auto drawn = link.receiver.tiles.find({tx, ty});
            ASSERT_NE(drawn, link.receiver.tiles.end()) << "tile " << tx << "," << ty;
            ASSERT_EQ(drawn->second, want) << "tile " << tx << "," << ty;
          }
        }
        EXPECT_EQ(link.receiver.draws, across * down);
      }
    }
  }
}

// Tiles larger than the packer's 5,100-byte floor at the packing levels:
// every tile the sender packs must decode.
TEST(RoundTripLargeTiles, EveryPackedTileDecodes) {
  struct Case {
    uint8_t bpp;
    uint16_t tile;
  };
  const Case cases[] = {{32, 64}, {24, 96}};
  for (const Case& c : cases) {
    const Frame frame = screen_frames::MakeFrame(c.tile * 2, c.tile * 2,
                                                 screen_frames::Content::kText, 3);
    for (uint8_t level : {2, 3}) {
      for (uint8_t kind : {0, 1}) {
        SCOPED_TRACE(std::to_string(c.bpp) + " bpp, " + std::to_string(c.tile) + " pixels, level " +
                     std::to_string(level) + ", kind " + std::to_string(kind));
        Settings s;
        s.width = s.height = uint16_t(c.tile * 2);
        s.bpp = c.bpp;
        s.tile_width = s.tile_height = c.tile;
        s.level = level;
        s.kind = kind;
        s.cache_on = kind != 0;
        Link link(s);
        ASSERT_TRUE(link.Open());
        for (int ty = 0; ty < 2; ++ty) {
          for (int tx = 0; tx < 2; ++tx) {
            const Bytes tile = CutTile(frame, tx, ty, c.tile, c.tile, c.bpp);
            bool ok = false;
            const Bytes command = link.Encode(tile, tx, ty, &ok, 0xFFFF);
            ASSERT_TRUE(ok);
            ASSERT_TRUE(link.Feed(command));
            EXPECT_EQ(link.receiver.tiles.at({tx, ty}), tile);
          }
        }
      }
    }
  }
}

std::string Name(const ::testing::TestParamInfo<RoundTrip::ParamType>& info) {
  static const char* const kModes[] = {"Plain", "EnhancedOff", "Strict", "NotStrict"};
  return "L" + std::to_string(std::get<0>(info.param)) + "_" +
         std::to_string(std::get<1>(info.param)) + "bpp_" +
         kModes[int(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Levels, RoundTrip,
    ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(1, 4, 8, 16, 24, 32),
                       ::testing::Values(CacheMode::kPlain, CacheMode::kEnhancedOff,
                                         CacheMode::kStrict, CacheMode::kNotStrict)),
    Name);

}  // namespace
