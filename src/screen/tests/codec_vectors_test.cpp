// Known values of the screen codec: checksums, cache sizing and ring moves,
// command bytes, compact lengths, XOR tails and tile geometries.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codec_link.hpp"
#include "screen/block_cache.hpp"
#include "screen/kydib_receiver.hpp"
#include "screen/kydib_sender.hpp"
#include "screen/screen_commands.hpp"

namespace {

std::string Join(std::initializer_list<long long> values) {
  std::ostringstream out;
  bool first = true;
  for (long long v : values) {
    out << (first ? "" : " ") << v;
    first = false;
  }
  return out.str();
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::ostringstream out;
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    snprintf(b, sizeof b, "%02x", bytes[i]);
    out << (i ? " " : "") << b;
  }
  return out.str();
}

// An enhanced cache sized from a budget; depth and row size.
std::string Sizing(uint32_t budget, uint16_t blocks, uint16_t entry, bool strict) {
  KyCache2 c{};
  c.enabled = 1;
  c.budget = budget;
  c.strict = strict;
  const bool ok = Cache2Alloc(&c, blocks, entry, nullptr, nullptr);
  const std::string r = Join({ok, c.depth, c.row_size});
  Cache2Free(&c);
  return r;
}

// Runs `steps` on a one-block cache of depth 3 with 4-byte entries and
// reports the results and the row's head and count.
std::string Ring(const std::function<std::string(KyCache2&)>& steps) {
  KyCache2 c{};
  c.enabled = 1;
  c.budget = 12;
  c.strict = 1;
  Cache2Alloc(&c, 1, 4, nullptr, nullptr);
  std::string r = steps(c);
  r += " | " + Join({c.rows[0]->head, c.rows[0]->count});
  Cache2Free(&c);
  return r;
}

const uint8_t kEntries[5][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5}};

std::string Geometry(uint16_t w, uint16_t h, uint8_t bpp, uint16_t tw, uint16_t th) {
  screen_test::StartedCodec d(w, h, bpp, tw, th);
  if (!d.ok) return "invalid";
  return Join({d.TilesAcross(), d.TilesDown(), d.TileCount(), d.Stride(), d.TileBytes(), d.Unit(),
               d.UnitsPerTile(), d.BufferSize(), d.PaletteKind(), d.PaletteEntries()});
}

std::string XorTail(uint8_t bpp, uint16_t tw, uint16_t th) {
  screen_test::StartedCodec d(tw, th, bpp, tw, th);
  return Join({d.TileBytes() - d.UnitsPerTile() * d.Unit()});
}

// Match-lines over two entries of five 2-byte lines with the given numbers of
// lines equal to the probe.
std::string MatchLines(int first_equal, int second_equal) {
  KyCache2 c{};
  c.enabled = 1;
  c.budget = 40;
  c.strict = 1;
  Cache2Alloc(&c, 1, 10, nullptr, nullptr);
  const uint8_t probe[10] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  uint8_t differing = 0xEE;
  for (int equal : {first_equal, second_equal}) {
    uint8_t entry[10];
    memcpy(entry, probe, 10);
    for (int line = equal; line < 5; ++line) entry[2 * line] = differing;
    --differing;
    Cache2Update(&c, 0, 0, entry, 10);
  }
  const uint8_t slot = Cache2MatchLines(&c, 0, probe, 10, 2, 4);
  Cache2Free(&c);
  return Join({slot});
}

// A sender of 16 x 16 tiles at 8 bpp on a 64 x 64 screen.
void StartSmall(KyDibSender& s) {
  s.SetScreenSize(64, 64);
  s.SetBitsPerPixel(8);
  s.SetTileSize(16, 16);
  ASSERT_TRUE(s.Start(nullptr));
}

struct Vector {
  const char* name;
  std::function<std::string()> actual;
  std::string expected;
};

TEST(ScreenCodecVectors, KnownValues) {
  const uint8_t zeros[9] = {};
  const Vector vectors[] = {
      {"checksum of eight zero bytes",
       [&] { return Join({KyDibSender::CRC_Value(zeros, 8)}); }, Join({0xE001})},
      {"checksum of three bytes", [&] { return Join({KyDibSender::CRC_Value(zeros, 3)}); }, "0"},
      {"checksum ignores a partial last word",
       [&] {
         uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
         const uint16_t a = KyDibSender::CRC_Value(nine, 9);
         nine[8] = 0x77;
         return Join({a == KyDibSender::CRC_Value(nine, 9), a == KyDibSender::CRC_Value(nine, 8)});
       },
       "1 1"},
      {"cache 1,000,000 / 100 blocks / 4,096 strict", [] { return Sizing(1000000, 100, 4096, true); },
       "1 2 8312"},
      {"cache 1,000,000 / 100 blocks / 4,096 not strict",
       [] { return Sizing(1000000, 100, 4096, false); }, "1 7 28872"},
      {"cache 100,000 / 2 blocks / 1,000 not strict (depth capped)",
       [] { return Sizing(100000, 2, 1000, false); }, "1 10 50248"},
      {"cache budget 0 stays off", [] { return Sizing(0, 10, 100, true); }, "0 0 0"},
      {"cache per-block budget capped so a row fits 16 bits",
       [] { return Sizing(6550000, 100, 6550, false); }, "1 9 59182"},
      {"ring of depth 3 overwrites the oldest",
       [] {
         return Ring([](KyCache2& c) {
           std::string r;
           for (int i = 0; i < 4; ++i) r += Join({Cache2Update(&c, 0, 0, kEntries[i], 4)}) + " ";
           return r + Join({c.rows[0]->entries[0]->data[0]});
         });
       },
       "0 1 2 0 4 | 1 3"},
      {"duplicate of slot 2 changes nothing",
       [] {
         return Ring([](KyCache2& c) {
           for (int i = 0; i < 3; ++i) Cache2Update(&c, 0, 0, kEntries[i], 4);
           Cache2Update(&c, 0, 0, kEntries[3], 4);
           return Join({Cache2Update(&c, 0, 0, kEntries[2], 4)});
         });
       },
       "2 | 1 3"},
      {"promote exchanges with the newest, the newest stays",
       [] {
         return Ring([](KyCache2& c) {
           for (int i = 0; i < 3; ++i) Cache2Update(&c, 0, 0, kEntries[i], 4);
           Cache2Promote(&c, 0, 0);
           const int after = c.rows[0]->entries[0]->data[0] * 10 + c.rows[0]->entries[2]->data[0];
           Cache2Promote(&c, 0, 2);
           return Join({after, c.rows[0]->entries[2]->data[0]});
         });
       },
       "31 1 | 0 3"},
      {"match lines 5 and 4 equal", [] { return MatchLines(5, 4); }, "0"},
      {"match lines 4 and 5 equal", [] { return MatchLines(4, 5); }, "1"},
      {"match lines 4 and 4 equal", [] { return MatchLines(4, 4); }, "1"},
      {"Cache for tile (3, 2) at 1024 / 64",
       [] {
         uint8_t out[4];
         uint16_t n = 0;
         CommandCreateCache(out, &n, sizeof out,
                            CacheGetBlockNumber(3, 2, (1024 + 63) / 64), 1);
         return Hex(out, n);
       },
       "21 23 00 01"},
      {"empty Data",
       [] {
         uint8_t out[8];
         uint16_t n = 0;
         CommandCreateData(out, &n, sizeof out, 4, 5, nullptr, 0);
         return Hex(out, n);
       },
       "17 04 05 00 00"},
      {"Change and StretchChange heads",
       [] {
         uint8_t out[20];
         uint16_t n = 0, m = 0;
         const uint8_t payload[2] = {0xAA, 0xBB};
         CommandCreateChange(out, &n, sizeof out, 1, 2, 3, payload, 2);
         std::string r = Hex(out, n);
         CommandCreateStretchChange(out, &m, sizeof out, 1, 2, 3, 7, 9, payload, 2);
         return r + " / " + Hex(out, m);
       },
       "41 01 02 06 00 03 00 00 00 aa bb / 44 01 02 0a 00 03 00 00 00 07 00 09 00 aa bb"},
      {"command sizes",
       [] {
         const uint8_t data[5] = {0x17, 0, 0, 0x10, 0};
         const uint8_t unknown[8] = {0x30};
         const uint8_t wraps[5] = {0x17, 0, 0, 0xFF, 0xFF};
         return Join({CommandSize(data, 4), CommandSize(data, 5), CommandSize(unknown, 8),
                      CommandSize(wraps, 5), CommandCompleted(data, 20),
                      CommandCompleted(data, 21)});
       },
       "0 21 0 0 0 1"},
      {"compact 3 x 5 at 8 bpp",
       [] {
         KyDibSender s;
         StartSmall(s);
         s.GrabSizeSet(3, 5);
         return Join({s.DataLength(), s.PadAdded(), s.Stretched(), s.LineBytes()});
       },
       "16 1 1 3"},
      {"grab 0 x 0 and larger than the tile mean the whole tile",
       [] {
         KyDibSender s;
         StartSmall(s);
         s.GrabSizeSet(0, 0);
         const int a = s.Stretched();
         s.GrabSizeSet(40, 40);
         return Join({a, s.Stretched(), s.DataLength(), s.GrabWidth()});
       },
       "0 0 256 16"},
      {"XOR tail at 8 bpp 50 x 50", [] { return XorTail(8, 50, 50); }, "0"},
      {"XOR tail at 24 bpp 50 x 50", [] { return XorTail(24, 50, 50); }, "100"},
      {"XOR tail at 24 bpp 10 x 3", [] { return XorTail(24, 10, 3); }, "6"},
      {"geometry 1024 x 768 / 32 / 64", [] { return Geometry(1024, 768, 32, 64, 64); },
       "16 12 192 256 16384 256 64 16640 3 3"},
      {"geometry 800 x 600 / 8 / 50", [] { return Geometry(800, 600, 8, 50, 50); },
       "16 12 192 52 2600 50 52 5100 2 256"},
      {"geometry 1 bpp / 64", [] { return Geometry(640, 480, 1, 64, 64); },
       "10 8 80 8 512 64 8 5100 2 2"},
      {"geometry 1366 / 32 rounds the tiles up", [] { return Geometry(1366, 768, 32, 32, 32); },
       "43 24 1032 128 4096 128 32 5100 3 3"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(v.actual(), v.expected) << v.name;
}

}  // namespace
