// The screen codec on full 1920 x 1080 frames at 32 bits per pixel in 32 x 32
// tiles, as the screen capture sends them: encode time and bytes per frame for
// levels 1 to 3 with the block cache on and off and for JPEG tiles at quality
// 50 and 80, next to zlib level 1 over the same tiles and TurboJPEG of the
// whole frame at the same quality, in the same run.
//
// Frames (made in code): desktop text, window edges, a photo. "revisit" is a
// second figure for the cached levels: a menu drawn over the frame is closed
// again, and the tiles it covered are sent once more (what the cache is for).
// After the benchmarks a table prints each figure with its ratios to the
// reference (zlib level 1 for the packed levels, whole-frame TurboJPEG for the
// JPEG tiles): bytes and milliseconds.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "screen/dib_encoder.hpp"
#include "screen/tests/screen_frames.hpp"

namespace {

using screen_frames::Bytes;
using screen_frames::Content;
using screen_frames::Frame;

constexpr int kWidth = 1920, kHeight = 1080, kTile = 32, kBpp = 32;
constexpr int kAcross = (kWidth + kTile - 1) / kTile, kDown = (kHeight + kTile - 1) / kTile;

struct Fixture {
  const char* name;
  Content content;
};
const Fixture kFixtures[] = {
    {"text", Content::kText}, {"windows", Content::kWindows}, {"photo", Content::kPhoto}};

struct Tiles {
  Frame frame;
  std::vector<Bytes> tiles;     // the frame
  std::vector<Bytes> menu;      // the frame with a menu open
  std::vector<int> menu_tiles;  // indexes the menu covers
};

const Tiles& TilesOf(size_t fixture) {
  static std::map<size_t, Tiles> made;
  auto it = made.find(fixture);
  if (it != made.end()) return it->second;
  Tiles& t = made[fixture];
  t.frame = screen_frames::MakeFrame(kWidth, kHeight, kFixtures[fixture].content, 5);
  Frame menu = t.frame;
  for (int y = 100; y < 500; ++y)
    for (int x = 300; x < 560; ++x) menu.At(x, y) = (y % 20 == 0) ? 0x808080 : 0xF0F0F0;
  for (int ty = 0; ty < kDown; ++ty) {
    for (int tx = 0; tx < kAcross; ++tx) {
      t.tiles.push_back(screen_frames::CutTile(t.frame, tx, ty, kTile, kTile, kBpp));
      t.menu.push_back(screen_frames::CutTile(menu, tx, ty, kTile, kTile, kBpp));
      if (t.menu.back() != t.tiles.back()) t.menu_tiles.push_back(ty * kAcross + tx);
    }
  }
  return t;
}

struct Figure {
  double ms = 0;
  double bytes = 0;
  double revisit_bytes = -1;
};
std::map<std::string, Figure> figures;  // by "fixture/config"

struct Config {
  std::string name;
  uint8_t level;
  bool cache;
  uint8_t jpeg;  // quality, 0 = off
};

std::vector<Config> Configs() {
  std::vector<Config> c;
  for (uint8_t level : {1, 2, 3})
    for (bool cache : {false, true})
      c.push_back({"L" + std::to_string(level) + (cache ? " cache" : " no cache"), level, cache, 0});
  for (uint8_t q : {50, 80}) c.push_back({"JPEG tiles q" + std::to_string(q), 2, false, q});
  return c;
}

struct Encoder {
  explicit Encoder(const Config& c) : config(c) {
    const uint16_t scratch = KyDibPackScratchSize(kTile, kTile);
    state_memory.assign((KYPackerSize() + 7) / 8, 0);
    context_memory.assign((KYPackBufferSize(scratch) + 7) / 8, 0);
    state = KYPackerInit(state_memory.data());
    context = KYPackBufferInit(context_memory.data(), scratch, nullptr, nullptr, nullptr);
    encoder = KyDibEncoderCreate(c.jpeg, 1);
  }
  ~Encoder() { KyDibEncoderDestroy(encoder); }
  bool Restart() {
    KYPackerInit(state);
    return KyDibEncoderStart(encoder, state, context, config.level, kBpp, kWidth, kHeight, kTile,
                             kTile, 1, config.cache, 1, 16u << 20, 0) == 1;
  }
  // Sends the listed tiles; returns the bytes, or -1 on a failed tile.
  long Send(const std::vector<Bytes>& tiles, const std::vector<int>* only = nullptr) {
    long total = 0;
    const size_t n = only ? only->size() : tiles.size();
    for (size_t k = 0; k < n; ++k) {
      const int i = only ? (*only)[k] : int(k);
      uint16_t length = 0;
      if (!KyDibEncoderEncodeRect(encoder, out, &length, sizeof out, tiles[size_t(i)].data(),
                                  uint8_t(i % kAcross), uint8_t(i / kAcross)))
        return -1;
      total += length;
    }
    return total;
  }
  Config config;
  std::vector<uint64_t> state_memory, context_memory;
  KYPackerState* state;
  KYPackBufferContext* context;
  TKyDibEncoder* encoder;
  uint8_t out[10000];
};

using Clock = std::chrono::steady_clock;

void BM_Codec(benchmark::State& st, size_t fixture, Config config) {
  const Tiles& t = TilesOf(fixture);
  Encoder e(config);
  double ms = 0, bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const bool started = e.Restart();
    st.ResumeTiming();
    const auto begin = Clock::now();
    const long n = started ? e.Send(t.tiles) : -1;
    ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (n < 0) {
      st.SkipWithError("a tile failed");
      return;
    }
    bytes = double(n);
  }
  Figure& f = figures[std::string(kFixtures[fixture].name) + "/" + config.name];
  f.ms = ms / double(st.iterations());
  f.bytes = bytes;
  if (config.jpeg == 0 && config.level > 1) {
    // Open the menu, then close it: the covered tiles are sent again.
    e.Restart();
    e.Send(t.tiles);
    e.Send(t.menu, &t.menu_tiles);
    f.revisit_bytes = double(e.Send(t.tiles, &t.menu_tiles));
  }
  st.counters["bytes"] = bytes;
}

void BM_Zlib(benchmark::State& st, size_t fixture) {
  const Tiles& t = TilesOf(fixture);
  Bytes out(compressBound(kTile * kTile * 4));
  double ms = 0, bytes = 0;
  for (auto _ : st) {
    const auto begin = Clock::now();
    double total = 0;
    for (const Bytes& tile : t.tiles) {
      uLongf n = uLongf(out.size());
      compress2(out.data(), &n, tile.data(), uLong(tile.size()), 1);
      total += double(n);
    }
    ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    bytes = total;
  }
  Figure& f = figures[std::string(kFixtures[fixture].name) + "/zlib level 1"];
  f.ms = ms / double(st.iterations());
  f.bytes = bytes;
  st.counters["bytes"] = bytes;
}

void BM_WholeJpeg(benchmark::State& st, size_t fixture, int quality) {
  const Tiles& t = TilesOf(fixture);
  Bytes pixels(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t v = t.frame.At(x, y);
      memcpy(&pixels[(size_t(y) * kWidth + x) * 4], &v, 4);
    }
  tjhandle h = tjInitCompress();
  Bytes out(tjBufSize(kWidth, kHeight, TJSAMP_444));
  double ms = 0, bytes = 0;
  for (auto _ : st) {
    unsigned char* p = out.data();
    unsigned long n = out.size();
    const auto begin = Clock::now();
    tjCompress2(h, pixels.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &p, &n, TJSAMP_444,
                quality, TJFLAG_NOREALLOC);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    bytes = double(n);
  }
  tjDestroy(h);
  Figure& f = figures[std::string(kFixtures[fixture].name) + "/whole-frame JPEG q" +
                      std::to_string(quality)];
  f.ms = ms / double(st.iterations());
  f.bytes = bytes;
  st.counters["bytes"] = bytes;
}

void PrintTable() {
  printf("\nPer full %dx%d frame at 32 bpp in %dx%d tiles; ratios to the reference\n", kWidth,
         kHeight, kTile, kTile);
  printf("(zlib level 1 per tile for the packed levels, whole-frame TurboJPEG for JPEG tiles)\n\n");
  printf("| %-8s | %-22s | %9s | %10s | %11s | %8s | %13s |\n", "frame", "encoder", "ms", "bytes",
         "bytes ratio", "ms ratio", "revisit bytes");
  printf("|----------|------------------------|-----------|------------|-------------|----------|"
         "---------------|\n");
  for (const Fixture& fx : kFixtures) {
    const std::string base = std::string(fx.name) + "/";
    auto row = [&](const std::string& name, const std::string& reference) {
      const auto it = figures.find(base + name);
      if (it == figures.end()) return;
      const Figure& f = it->second;
      const auto ref = figures.find(base + reference);
      char bytes_ratio[16] = "-", ms_ratio[16] = "-", revisit[24] = "-";
      if (ref != figures.end() && ref->second.bytes > 0 && name != reference) {
        snprintf(bytes_ratio, sizeof bytes_ratio, "%.3f", f.bytes / ref->second.bytes);
        snprintf(ms_ratio, sizeof ms_ratio, "%.2f", f.ms / ref->second.ms);
      }
      if (f.revisit_bytes >= 0) snprintf(revisit, sizeof revisit, "%.0f", f.revisit_bytes);
      printf("| %-8s | %-22s | %9.2f | %10.0f | %11s | %8s | %13s |\n", fx.name, name.c_str(),
             f.ms, f.bytes, bytes_ratio, ms_ratio, revisit);
    };
    row("zlib level 1", "zlib level 1");
    for (const Config& c : Configs()) {
      if (c.jpeg == 0) row(c.name, "zlib level 1");
    }
    for (int q : {50, 80}) {
      row("whole-frame JPEG q" + std::to_string(q), "whole-frame JPEG q" + std::to_string(q));
      row("JPEG tiles q" + std::to_string(q), "whole-frame JPEG q" + std::to_string(q));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t fx = 0; fx < sizeof kFixtures / sizeof kFixtures[0]; ++fx) {
    const std::string name = kFixtures[fx].name;
    benchmark::RegisterBenchmark(("zlib1/" + name).c_str(), BM_Zlib, fx)
        ->Unit(benchmark::kMillisecond);
    for (const Config& c : Configs())
      benchmark::RegisterBenchmark(("codec/" + name + "/" + c.name).c_str(), BM_Codec, fx, c)
          ->Unit(benchmark::kMillisecond);
    for (int q : {50, 80})
      benchmark::RegisterBenchmark(("whole_jpeg/" + name + "/q" + std::to_string(q)).c_str(),
                                   BM_WholeJpeg, fx, q)
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
