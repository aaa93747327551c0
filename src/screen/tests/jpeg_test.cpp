// JPEG tiles: quality against the source, refused depths, failures that leave
// the tile unsent, and a decoder that only takes streams of its own geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec_link.hpp"
#include "screen/screen_commands.hpp"
#include "screen/turbo_jpg_session.hpp"

namespace {

using screen_frames::Bytes;
using screen_frames::Content;
using screen_test::Link;
using screen_test::Settings;

// PSNR over the image bytes of a tile (the unused fourth byte at 32 bpp and
// the row padding left out).
double Psnr(const Bytes& a, const Bytes& b, int tile_width, int bpp) {
  const size_t stride = screen_frames::Stride(tile_width, bpp);
  const size_t row = size_t(tile_width) * bpp / 8;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i % stride >= row || (bpp == 32 && i % 4 == 3)) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

struct QualityCase {
  int quality;
  double floor_db;  // the lowest tile of the fixture frame must stay above
  double mean_db;   // and the mean over its tiles
};

TEST(ScreenJpeg, DecodedTilesStayAboveAQualityFloor) {
  const QualityCase cases[] = {{50, 24.0, 32.0}, {80, 27.5, 36.0}, {95, 35.0, 41.0}};
  const screen_frames::Frame frame = screen_frames::MakeFrame(256, 64, Content::kMixed, 3);
  for (int bpp : {32, 24}) {
    for (const QualityCase& q : cases) {
      SCOPED_TRACE(std::to_string(bpp) + " bpp, quality " + std::to_string(q.quality));
      Settings s;
      s.width = 256;
      s.height = 64;
      s.bpp = uint8_t(bpp);
      s.jpeg_quality = uint8_t(q.quality);
      Link link(s);
      ASSERT_TRUE(link.Open());
      ASSERT_TRUE(link.encoder->IsJPEGCompressionEnabled());
      CTurboJPGSession decoder(true, nullptr);
      ASSERT_TRUE(decoder.Init(32, 32, bpp, q.quality));
      double lowest = 99, total = 0;
      int tiles = 0;
      for (int ty = 0; ty < 2; ++ty) {
        for (int tx = 0; tx < 8; ++tx) {
          const Bytes tile = screen_frames::CutTile(frame, tx, ty, 32, 32, bpp);
          bool ok = false;
          const Bytes command = link.Encode(tile, tx, ty, &ok);
          ASSERT_TRUE(ok);
          ASSERT_EQ(command[0], kCmdData);
          ASSERT_EQ(GetU16(command.data() + 3) + 5u, command.size());
          Bytes decoded(tile.size());
          ASSERT_EQ(decoder.Uncompress(command.data() + 5, command.size() - 5, decoded.data(),
                                       decoded.size()),
                    tile.size());
          const double db = Psnr(tile, decoded, 32, bpp);
          lowest = std::min(lowest, db);
          total += db;
          ++tiles;
        }
      }
      EXPECT_GT(lowest, q.floor_db);
      EXPECT_GT(total / tiles, q.mean_db);
    }
  }
}

TEST(ScreenJpeg, HigherQualityGivesACloserTile) {
  const screen_frames::Frame frame = screen_frames::MakeFrame(32, 32, Content::kPhoto, 9);
  const Bytes tile = screen_frames::CutTile(frame, 0, 0, 32, 32, 32);
  double previous = 0;
  for (int quality : {50, 80, 95}) {
    CTurboJPGSession s(true, nullptr);
    ASSERT_TRUE(s.Init(32, 32, 32, quality));
    Bytes stream(8000), decoded(tile.size());
    const size_t n = s.Compress(tile.data(), tile.size(), stream.data(), stream.size());
    ASSERT_GT(n, 0u);
    ASSERT_EQ(s.Uncompress(stream.data(), n, decoded.data(), decoded.size()), tile.size());
    const double db = Psnr(tile, decoded, 32, 32);
    EXPECT_GT(db, previous) << quality;
    previous = db;
  }
}

TEST(ScreenJpeg, DepthsWithoutAJpegFormAreErrorsOfTheTile) {
  for (int bpp : {1, 4, 16}) {
    Settings s;
    s.width = 128;
    s.height = 64;
    s.bpp = uint8_t(bpp);
    s.jpeg_quality = 80;
    Link link(s);
    ASSERT_TRUE(link.Open()) << bpp;
    bool ok = true;
    const Bytes tile(screen_frames::Stride(32, bpp) * 32, 0x42);
    EXPECT_TRUE(link.Encode(tile, 1, 1, &ok).empty()) << bpp;
    EXPECT_FALSE(ok) << bpp;
    // Nothing was cached for the tile either.
    EXPECT_EQ(link.encoder->Cache()->cache2.rows[link.encoder->BlockNumber(1, 1)]->count, 0)
        << bpp;
  }
}

TEST(ScreenJpeg, StreamThatDoesNotFitIsAnErrorAndWritesNothing) {
  Settings s;
  s.width = 128;
  s.height = 64;
  s.jpeg_quality = 95;
  Link link(s);
  ASSERT_TRUE(link.Open());
  const screen_frames::Frame frame = screen_frames::MakeFrame(128, 64, Content::kPhoto, 2);
  const Bytes tile = screen_frames::CutTile(frame, 0, 0, 32, 32, 32);
  Bytes out(200, 0xEE);
  uint16_t n = 9;
  EXPECT_EQ(KyDibEncoderEncodeRect(link.encoder.get(), out.data(), &n, 200, tile.data(), 0, 0), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, Bytes(200, 0xEE));
  // A work area smaller than the stream is a failure too.
  CTurboJPGSession session(true, nullptr);
  ASSERT_TRUE(session.Init(32, 32, 32, 95));
  Bytes small(100, 0xEE);
  EXPECT_EQ(session.Compress(tile.data(), tile.size(), small.data(), small.size()), 0u);
  EXPECT_EQ(small, Bytes(100, 0xEE));
}

TEST(ScreenJpeg, SessionGeometryAndForeignStreams) {
  const Bytes tile(32 * 32 * 4, 0x80);
  CTurboJPGSession s(true, nullptr);
  Bytes out(8000);
  EXPECT_EQ(s.Compress(tile.data(), tile.size(), out.data(), out.size()), 0u);  // before Init
  ASSERT_TRUE(s.Init(32, 32, 32, 80));
  ASSERT_TRUE(s.Init(64, 64, 24, 10));  // keeps the first geometry
  EXPECT_EQ(s.Pitch(), 128);
  // In place, as the encoder calls it.
  Bytes work = tile;
  work.resize(5100);
  const size_t n = s.Compress(work.data(), tile.size(), work.data(), work.size());
  ASSERT_GT(n, 0u);
  // A stream of another geometry is refused by a decoder of this one.
  CTurboJPGSession other(true, nullptr);
  ASSERT_TRUE(other.Init(16, 16, 32, 80));
  Bytes decoded(16 * 16 * 4);
  EXPECT_EQ(other.Uncompress(work.data(), n, decoded.data(), decoded.size()), 0u);
  EXPECT_EQ(other.Uncompress(work.data(), n / 2, decoded.data(), decoded.size()), 0u);
  Bytes back(tile.size());
  EXPECT_EQ(s.Uncompress(work.data(), n, back.data(), back.size()), tile.size());
  EXPECT_EQ(s.Uncompress(work.data(), n, back.data(), back.size() - 1), 0u);  // too small
  s.Free();
  EXPECT_EQ(s.Compress(tile.data(), tile.size(), out.data(), out.size()), 0u);
}

}  // namespace
