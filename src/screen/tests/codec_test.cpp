// Behaviour of the codec base, the sender, the DIB encoder's C interface, the
// Mode and Palette records and the block caches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec_link.hpp"
#include "screen/block_cache.hpp"
#include "screen/dib_encoder.hpp"
#include "screen/kydib_receiver.hpp"
#include "screen/screen_commands.hpp"

namespace {

using screen_frames::Bytes;
using screen_test::CapturePacker;
using screen_test::Link;
using screen_test::Settings;
using screen_test::StartedCodec;

Bytes Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

// ---- validation and start ----

struct StartCase {
  const char* name;
  uint16_t width, height;
  uint8_t bpp;
  uint16_t tile_width, tile_height;
  uint8_t level, kind;
  bool cache_on;
  int code;
};

TEST(ScreenCodecStart, ValidationAndStartCodes) {
  const StartCase cases[] = {
      {"800 x 600 / 8 / 50", 800, 600, 8, 50, 50, 2, 1, false, kDibOk},
      {"level 8 is a valid setting", 800, 600, 8, 50, 50, 8, 1, false, kDibOk},
      {"level 4", 1024, 768, 32, 64, 64, 4, 1, false, kDibInvalid},
      {"tile wider than the screen", 60, 600, 8, 64, 64, 1, 1, false, kDibInvalid},
      {"zero tile height", 800, 600, 8, 64, 0, 1, 1, false, kDibInvalid},
      {"depth 12", 800, 600, 12, 64, 64, 1, 1, false, kDibInvalid},
      {"128 x 128 at 32 bpp leaves 16 bits", 1024, 768, 32, 128, 128, 1, 1, false, kDibInvalid},
      {"127 x 127 at 32 bpp fits", 1024, 768, 32, 127, 127, 1, 1, false, kDibOk},
      {"tile of 256 pixels", 1024, 768, 8, 256, 16, 1, 1, false, kDibInvalid},
      {"more than 256 tiles across", 2600, 100, 8, 10, 10, 1, 1, false, kDibInvalid},
      {"cache on with the plain kind", 800, 600, 8, 50, 50, 2, 0, true, kDibCache},
  };
  for (const StartCase& c : cases) {
    KyDibSender s;
    s.SetScreenSize(c.width, c.height);
    s.SetBitsPerPixel(c.bpp);
    s.SetTileSize(c.tile_width, c.tile_height);
    s.SetLevel(c.level);
    s.SetCacheKind(c.kind);
    s.SetCacheOn(c.cache_on);
    s.SetCacheBudget(1000000);
    int code = -1;
    EXPECT_EQ(s.Start(&code), c.code == kDibOk) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(s.Started(), c.code == kDibOk) << c.name;
  }
}

TEST(ScreenCodecBuffers, WorkBuffersAreZeroedAndOnlyOwnBuffersAreFreed) {
  KyDibSender s;
  s.SetScreenSize(800, 600);
  s.SetBitsPerPixel(8);
  s.SetTileSize(50, 50);
  ASSERT_TRUE(s.Start(nullptr));
  const uint8_t* work = s.Buffer();
  EXPECT_EQ(Bytes(work, work + s.BufferSize()), Bytes(s.BufferSize(), 0));
  const uint8_t* second = s.Buffer2();
  EXPECT_EQ(Bytes(second, second + s.Buffer2Size()), Bytes(s.Buffer2Size(), 0));
  uint8_t foreign[4] = {1, 2, 3, 4};
  s.BufferFree(foreign);  // not the codec's: left alone
  EXPECT_EQ(foreign[3], 4);
}

TEST(ScreenCodecPalette, ShortPaletteIsZeroFilled) {
  KyDibReceiver d;
  d.SetScreenSize(64, 64);
  d.SetBitsPerPixel(8);
  d.SetTileSize(16, 16);
  const uint32_t three[3] = {7, 8, 9};
  std::vector<uint32_t> full(256, 0xFFFFFFFF);
  d.Palette(full.data(), 256);
  d.Palette(three, 3);
  const uint32_t* p = d.Palette();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(p, p + 4), (std::vector<uint32_t>{7, 8, 9, 0}));
  EXPECT_EQ(p[255], 0u);
}

// ---- XOR and line coding ----

struct Geometry {
  uint8_t bpp;
  uint16_t tile_width, tile_height;
};

TEST(ScreenCodecXor, EncodeThenDecodeRestoresEveryForm) {
  const Geometry geometries[] = {{8, 50, 50}, {24, 50, 50}, {24, 10, 3}, {1, 64, 64},
                                 {4, 30, 7},  {16, 33, 9},  {32, 64, 64}, {1, 64, 1}};
  for (const Geometry& g : geometries) {
    StartedCodec d(uint16_t(g.tile_width * 2), uint16_t(g.tile_height * 2), g.bpp, g.tile_width,
                   g.tile_height);
    ASSERT_TRUE(d.ok);
    const Bytes original = Noise(d.TileBytes(), g.tile_width);
    for (bool unit : {true, false}) {
      Bytes b = original;
      d.XorEncode(b.data(), unit);
      if (d.TileHeight() > 1) {
        EXPECT_NE(b, original);
      }
      d.XorDecode(b.data(), unit);
      EXPECT_EQ(b, original) << int(g.bpp) << " bpp " << g.tile_width << "x" << g.tile_height
                             << (unit ? " unit" : " row");
    }
    Bytes compact = original;
    d.XorEncode(compact.data(), uint16_t(g.tile_width / 2 + 1), uint16_t(g.tile_height));
    d.XorDecode(compact.data(), uint16_t(g.tile_width / 2 + 1), uint16_t(g.tile_height));
    EXPECT_EQ(compact, original);
  }
}

TEST(ScreenCodecXor, EqualRowsBecomeOneRowAndZeros) {
  StartedCodec d(64, 64, 8, 16, 16);
  ASSERT_TRUE(d.ok);
  Bytes b(256);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i % 16 + 1);
  d.XorEncode(b.data(), false);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(b.begin() + 16 - 16, b.begin() + 16));
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(240, 0));
}

TEST(ScreenCodecLines, CompactAndExpand) {
  StartedCodec d(64, 64, 8, 16, 16);
  ASSERT_TRUE(d.ok);
  Bytes b(256);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i + 1);
  const Bytes original = b;
  EXPECT_EQ(d.LinesCompact(b.data(), 17, 3), 0);  // wider than the tile
  EXPECT_EQ(b, original);
  ASSERT_EQ(d.LinesCompact(b.data(), 10, 3), 30);
  for (int r = 0; r < 3; ++r)
    EXPECT_EQ(Bytes(b.begin() + r * 10, b.begin() + r * 10 + 10),
              Bytes(original.begin() + (13 + r) * 16, original.begin() + (13 + r) * 16 + 10));
  EXPECT_EQ(Bytes(b.begin() + 30, b.end()), Bytes(226, 0));
  ASSERT_EQ(d.LinesExpand(b.data(), 10, 3), 256);
  Bytes want(256, 0);
  for (int r = 13; r < 16; ++r)
    std::copy(original.begin() + r * 16, original.begin() + r * 16 + 10, want.begin() + r * 16);
  EXPECT_EQ(b, want);
}

// ---- sender through the encoder ----

Settings Small(uint8_t level, uint8_t kind, bool cache_on) {
  Settings s;
  s.width = 128;
  s.height = 64;
  s.bpp = 8;
  s.tile_width = s.tile_height = 32;
  s.level = level;
  s.kind = kind;
  s.cache_on = cache_on;
  return s;
}

TEST(ScreenSender, ChecksumSuppressesUnchangedTilesUntilCleared) {
  Settings s = Small(2, 1, false);
  CapturePacker packer(32, 32);
  TKyDibEncoder* e = KyDibEncoderCreate(0, 0);
  ASSERT_EQ(KyDibEncoderStart(e, packer.state, packer.context, 2, 8, 128, 64, 32, 32, 1, 0, 0, 0,
                              /*checksum*/ 1),
            1);
  const Bytes tile = Noise(1024, 3);
  uint8_t out[4000];
  uint16_t n = 0;
  EXPECT_EQ(KyDibEncoderEncodeRect(e, out, &n, sizeof out, tile.data(), 1, 1), 1);
  EXPECT_GT(n, 5);
  EXPECT_EQ(KyDibEncoderEncodeRect(e, out, &n, sizeof out, tile.data(), 1, 1), 1);
  EXPECT_EQ(n, 0);  // unchanged: no command, no error
  EXPECT_EQ(KyDibEncoderEncodeRect(e, out, &n, sizeof out, tile.data(), 0, 1), 1);
  EXPECT_GT(n, 5);  // another position has its own checksum
  KyDibEncoderReset(e, false);
  EXPECT_EQ(KyDibEncoderEncodeRect(e, out, &n, sizeof out, tile.data(), 1, 1), 1);
  EXPECT_GT(n, 5);
  KyDibEncoderDestroy(e);
  (void)s;
}

TEST(ScreenSender, CacheHitNeedsRoomForTheWholeCommand) {
  Link link(Small(2, 1, true));
  ASSERT_TRUE(link.Open());
  const Bytes tile = Noise(1024, 4);
  bool ok = false;
  const Bytes first = link.Encode(tile, 2, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first[0], kCmdData);
  uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  uint16_t n = 99;
  EXPECT_EQ(KyDibEncoderEncodeRect(link.encoder.get(), out, &n, 3, tile.data(), 2, 1), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  EXPECT_EQ(KyDibEncoderEncodeRect(link.encoder.get(), out, &n, 4, tile.data(), 2, 1), 1);
  ASSERT_EQ(n, 4);
  // Block of (2, 1) with 4 tiles across; the tile went to slot 0.
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{kCmdCache, 6, 0, 0}));
}

TEST(ScreenSender, DataLargerThanTheCapacityIsAnErrorAndWritesNothing) {
  Link link(Small(1, 1, false));
  ASSERT_TRUE(link.Open());
  const Bytes tile = Noise(1024, 5);
  Bytes out(600, 0xEE);
  uint16_t n = 99;
  EXPECT_EQ(KyDibEncoderEncodeRect(link.encoder.get(), out.data(), &n, 600, tile.data(), 0, 0), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, Bytes(600, 0xEE));
}

TEST(ScreenSender, LevelEight) {
  // The plain kind sends nothing; the enhanced kind sends Data that no
  // receiver of this codec unpacks.
  Link plain(Small(8, 0, false));
  ASSERT_TRUE(plain.started);
  bool ok = false;
  EXPECT_TRUE(plain.Encode(Noise(1024, 6), 0, 0, &ok).empty());
  EXPECT_TRUE(ok);
  Link enhanced(Small(8, 1, false));
  ASSERT_TRUE(enhanced.Open());
  const Bytes command = enhanced.Encode(Noise(1024, 6), 0, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(command[0], kCmdData);
  EXPECT_FALSE(enhanced.Feed(command));
  EXPECT_EQ(enhanced.receiver.draws, 0);
}

// ---- DIB encoder interface ----

TEST(ScreenEncoder, CallsBeforeStartAndRecordSizes) {
  CapturePacker packer(64, 64);
  TKyDibEncoder* e = KyDibEncoderCreate(0, 0);
  uint8_t out[64];
  uint16_t n = 7;
  const Bytes tile(16384, 1);
  EXPECT_EQ(KyDibEncoderEncodeRect(e, out, &n, sizeof out, tile.data(), 0, 0), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(KyDibEncoderEncodeMode(e, out, &n, sizeof out), 0);
  EXPECT_EQ(KyDibEncoderStretch(e, 10, 10), 0);
  EXPECT_EQ(KyDibEncoderClearCompatibleChange(e), 0);
  ASSERT_EQ(KyDibEncoderStart(e, packer.state, packer.context, 2, 32, 1024, 768, 64, 64, 1, 1, 1,
                              1000000, 0),
            1);
  EXPECT_EQ(KyDibEncoderRunning(e), 1);
  EXPECT_FALSE(e->IsJPEGCompressionEnabled());  // quality 0: never a JPEG session
  EXPECT_EQ(e->JpegSession(), nullptr);
  EXPECT_EQ(KyDibEncoderEncodeMode(e, out, &n, 18), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(KyDibEncoderEncodeMode(e, out, &n, 19), 1);
  ASSERT_EQ(n, 19);
  EXPECT_EQ(Bytes(out, out + 19),
            (Bytes{0x15, 0x00, 0x04, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 1, 0, 64, 64,
                   0x00, 0x40, 192, 0}));
  bool error = true;
  KyDibModeSender mode(e);
  ASSERT_EQ(mode.CommandCreate(out, sizeof out, &error), 19);
  EXPECT_FALSE(error);
  EXPECT_EQ(GetU32(out + 5), 1u);  // the mode sender writes 1 << (32 mod 32)
  // A grab copies the prepared tile once.
  e->CommandPrepare(tile.data());
  EXPECT_TRUE(e->Grab(e->Buffer(), 0, 0));
  EXPECT_FALSE(e->Grab(e->Buffer(), 0, 0));
  EXPECT_EQ(KyDibEncoderStop(e), 1);
  EXPECT_EQ(KyDibEncoderRunning(e), 0);
  EXPECT_EQ(KyDibEncoderDestroy(e), 1);
  EXPECT_EQ(KyDibEncoderDestroy(nullptr), 0);
  EXPECT_EQ(KyDibEncoderRunning(nullptr), 0);
}

TEST(ScreenEncoder, PaletteOfMoreThan4096BytesIsRefused) {
  Link link(Small(2, 1, false));
  ASSERT_TRUE(link.Open());
  const Bytes palette(4100, 0x11);
  uint8_t out[5000];
  uint16_t n = 5;
  EXPECT_EQ(KyDibEncoderEncodePalette(link.encoder.get(), out, &n, sizeof out, palette.data(),
                                      4100),
            0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(KyDibEncoderEncodePalette(link.encoder.get(), out, &n, sizeof out, palette.data(),
                                      1024),
            1);
  EXPECT_EQ(out[0], kCmdPalette);
  EXPECT_EQ(GetU16(out + 1) + 3, n);
}

// ---- Mode and Palette receivers ----

TEST(ScreenRecords, ModeReceiver) {
  uint8_t mode[19];
  uint16_t n = 0;
  ASSERT_TRUE(CommandCreateMode(mode, &n, sizeof mode, 800, 600, 0x12345678, 8, 50, 50, 0, 0));
  KyDibReceiver r;
  KyDibModeReceiver m(&r);
  bool error = true;
  EXPECT_EQ(m.CommandProcess(mode, 18, &error), 0);
  EXPECT_TRUE(error);
  Bytes bad(mode, mode + 19);
  bad[11] = 2;
  EXPECT_EQ(m.CommandProcess(bad.data(), 19, &error), 19);
  EXPECT_TRUE(error);
  EXPECT_EQ(m.CommandProcess(mode, 19, &error), 19);  // any colour count
  EXPECT_FALSE(error);
  ASSERT_TRUE(r.Start(nullptr));
  EXPECT_EQ(r.TileCount(), 192);
  uint8_t other[19];
  CommandCreateMode(other, &n, sizeof other, 1024, 768, 256, 8, 64, 64, 0, 0);
  EXPECT_EQ(m.CommandProcess(other, 19, &error), 19);  // refused while started
  EXPECT_TRUE(error);
  EXPECT_EQ(r.ScreenWidth(), 800);
}

TEST(ScreenRecords, PaletteReceiverRefusesBadPalettesAndKeepsTheOld) {
  KyDibReceiver r;
  r.SetScreenSize(64, 64);
  r.SetBitsPerPixel(4);
  r.SetTileSize(16, 16);
  r.SetLevel(1);  // stored palettes
  ASSERT_TRUE(r.Start(nullptr));
  KyDibPaletteReceiver p(&r);
  bool error = true;
  uint8_t good[3 + 8] = {kCmdPalette, 8, 0, 1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(p.CommandProcess(good, sizeof good, &error), 11);
  EXPECT_FALSE(error);
  EXPECT_EQ(r.Palette()[1], 0x00060504u);
  uint8_t six[3 + 6] = {kCmdPalette, 6, 0, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(p.CommandProcess(six, sizeof six, &error), 9);
  EXPECT_TRUE(error);
  Bytes big(3 + 2052, 0);
  big[0] = kCmdPalette;
  PutU16(big.data() + 1, 2052);
  EXPECT_EQ(p.CommandProcess(big.data(), big.size(), &error), 2055);
  EXPECT_TRUE(error);
  EXPECT_EQ(p.CommandProcess(good, 7, &error), 0);  // shorter than its length field
  EXPECT_TRUE(error);
  EXPECT_EQ(r.Palette()[0], 0x00030201u);
  EXPECT_EQ(r.Palette()[1], 0x00060504u);
}

// ---- receiver drawing ----

TEST(ScreenReceiver, DataThenCacheDrawTheTileAtItsPlace) {
  Link link(Small(2, 1, true));
  ASSERT_TRUE(link.Open());
  const Bytes tile = Noise(1024, 8);
  bool ok = false;
  ASSERT_TRUE(link.Feed(link.Encode(tile, 3, 1, &ok)));
  EXPECT_EQ(link.receiver.draws, 1);
  EXPECT_EQ(link.receiver.tiles.at({3, 1}), tile);
  const Bytes cache = link.Encode(tile, 3, 1, &ok);
  ASSERT_EQ(cache, (Bytes{kCmdCache, 7, 0, 0}));
  link.receiver.tiles.clear();
  ASSERT_TRUE(link.Feed(cache));
  EXPECT_EQ(link.receiver.draws, 2);
  EXPECT_EQ(link.receiver.tiles.at({3, 1}), tile);
}

TEST(ScreenReceiver, StretchedTilesAreDrawnOnlyAtTheirDrawSize) {
  Settings s = Small(2, 1, true);
  s.width = 256;
  s.height = 128;
  s.tile_width = s.tile_height = 64;
  Link link(s);
  ASSERT_TRUE(link.Open());
  KyDibEncoderStretch(link.encoder.get(), 32, 32);
  bool ok = false;
  const Bytes tile = Noise(4096, 9);
  const Bytes command = link.Encode(tile, 1, 1, &ok);
  ASSERT_EQ(command[0], kCmdStretchData);
  ASSERT_TRUE(link.Feed(command));
  EXPECT_EQ(link.receiver.draws, 0);  // decoded and cached, not drawn
  link.receiver.DrawSizeX(32);
  link.receiver.DrawSizeY(32);
  const Bytes again = link.Encode(tile, 1, 1, &ok);
  ASSERT_EQ(again[0], kCmdStretchCache);
  ASSERT_TRUE(link.Feed(again));
  EXPECT_EQ(link.receiver.draws, 1);
  EXPECT_EQ(link.receiver.tiles.count({1, 1}), 1u);  // left 32, top 32 at draw size 32
}

// ---- block caches ----

TEST(ScreenBlockCache, PlainKindIsRefusedByTheFacade) {
  KyCache c{};
  c.enabled = 1;
  c.budget = 100000;
  CacheAlloc(&c, 10, 100, 0, KyMemAlloc, KyMemFree);
  EXPECT_EQ(c.enabled, 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(CacheUpdate(&c, 0, 0, data, 4), kCacheNone);
  EXPECT_EQ(CacheFind(&c, 0, 0, data, 4), kCacheNone);
  CacheFree(&c, KyMemFree);
}

TEST(ScreenBlockCache, EnhancedRefusesBlocksAndSlotsOutsideTheCache) {
  KyCache2 c{};
  c.enabled = 1;
  c.budget = 1000;
  c.strict = 1;
  ASSERT_TRUE(Cache2Alloc(&c, 2, 8, nullptr, nullptr));
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {};
  EXPECT_EQ(Cache2Update(&c, 2, 0, data, 8), kCacheNone);
  EXPECT_EQ(Cache2Update(&c, 0, 0, data, 9), kCacheNone);
  EXPECT_EQ(Cache2Update(&c, 1, 0, data, 8), 0);
  EXPECT_EQ(Cache2Get(&c, 1, 1, out), 0);  // slot not in use
  EXPECT_EQ(Cache2Get(&c, 2, 0, out), 0);
  EXPECT_EQ(Cache2Encode(&c, 1, 0, out, data, 4), 0);  // other length
  EXPECT_EQ(Cache2Decode(&c, 1, 0, out, data, 8), 8);
  EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
  uint16_t block = 0;
  uint8_t slot = 0;
  EXPECT_TRUE(Cache2Scan(&c, 0, &block, &slot));
  EXPECT_EQ(block, 1);
  Cache2Free(&c);
}

TEST(ScreenBlockCache, SubAllocatorAllocatesFreesAndCompacts) {
  alignas(8) uint8_t arena[120];
  K3HlpCacheSubAllocIni(arena, sizeof arena);
  const uint16_t room = K3HlpCacheSubAllocFreeSpace(arena);
  EXPECT_EQ(room, 118);
  uint8_t* slots[4] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(K3HlpCacheSubAlloc(arena, 20, &slots[i]));
    memset(slots[i], 0x10 + i, 20);
  }
  EXPECT_EQ(K3HlpCacheSubAllocFreeSpace(arena), room - 3 * (20 + kSubAllocHeader));
  K3HlpCacheSubDeAlloc(arena, slots[1]);
  EXPECT_EQ(slots[1], nullptr);
  // Larger than the hole and than the room at the end: the arena is compacted.
  const uint16_t need = uint16_t(K3HlpCacheSubAllocFreeSpace(arena) - kSubAllocHeader);
  ASSERT_TRUE(K3HlpCacheSubAlloc(arena, need, &slots[3]));
  EXPECT_EQ(Bytes(slots[0], slots[0] + 20), Bytes(20, 0x10));
  EXPECT_EQ(Bytes(slots[2], slots[2] + 20), Bytes(20, 0x12));
  EXPECT_EQ(K3HlpCacheSubAllocFreeSpace(arena), 0);
  EXPECT_FALSE(K3HlpCacheSubAlloc(arena, 1, &slots[1]));
  K3HlpCacheSubAllocSwap(&slots[0], &slots[2]);
  K3HlpCacheSubDeAlloc(arena, slots[0]);  // the chunk that held 0x12
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(Bytes(slots[2], slots[2] + 20), Bytes(20, 0x10));
}

TEST(ScreenBlockCache, PlainCacheKeepsTenEntriesAndFindsThem) {
  KyCache1 c{};
  c.enabled = 1;
  c.budget = 42 + 2 * 2000;
  ASSERT_TRUE(Cache1Alloc(&c, 2, 16, nullptr, nullptr));
  EXPECT_EQ(c.arena_size, 260);  // 10 x 16 + 100
  uint8_t data[16];
  for (uint8_t i = 0; i < 12; ++i) {
    memset(data, i, sizeof data);
    EXPECT_EQ(Cache1Update(&c, 1, i, data, sizeof data), kCacheNone);
  }
  // The arena holds what fits of the twelve; the newest is always kept.
  memset(data, 11, sizeof data);
  EXPECT_NE(Cache1Find(&c, 1, 11, data, sizeof data), kCacheNone);
  memset(data, 0, sizeof data);
  EXPECT_EQ(Cache1Find(&c, 1, 0, data, sizeof data), kCacheNone);
  EXPECT_EQ(Cache1Find(&c, 2, 0, data, sizeof data), kCacheNone);
  uint8_t out[16];
  uint8_t x = 0, y = 0;
  memset(data, 11, sizeof data);
  ASSERT_NE(Cache1Find(&c, 1, 11, data, sizeof data), kCacheNone);
  // A hit moves the entry to the head slot, which then advances.
  const uint8_t slot = uint8_t((c.rows[1]->head + 9) % 10);
  EXPECT_EQ(Cache1Get(&c, 1, 1, slot, out, &x, &y), 16);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 11));
  EXPECT_EQ(y, 1);
  Cache1Free(&c);
}

}  // namespace
