// Speed and output ratio of every KYPacker method on screen-like tiles, next
// to zlib level 1 and snappy on the same buffers, in the same run.
//
// Tiles are 32-bit pixels (blue, green, red, 0) as the screen codec sees them:
// text on a flat colour, gradients, and a photo-like region. After the
// benchmarks a side-by-side table is printed: for each codec and tile the
// packing and unpacking speed (MB/s of unpacked data) and the ratio
// packed / unpacked (n/a where the packed form outgrows 65,535 bytes).
#include <benchmark/benchmark.h>
#include <snappy.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/packer/kypacker.hpp"
#include "run_table.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tile {
  std::string name;
  Bytes data;
};

void PutPixel(Bytes& b, size_t i, uint32_t rgb) {
  b[i * 4] = uint8_t(rgb);
  b[i * 4 + 1] = uint8_t(rgb >> 8);
  b[i * 4 + 2] = uint8_t(rgb >> 16);
  b[i * 4 + 3] = 0;
}

// Lines of 6x9 glyphs made of random strokes on a flat background, with
// anti-aliasing grey levels at the stroke edges.
Bytes TextTile(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size_t(w) * h * 4);
  const uint32_t bg = 0xF3F1EC, fg = 0x1E1E28, aa = 0x8A8A90;
  std::vector<uint32_t> glyphs[64];
  for (auto& g : glyphs) {
    g.assign(6 * 9, bg);
    for (int s = 0; s < 4; ++s) {
      int x = int(rng() % 5), y = int(rng() % 8), len = int(rng() % 6 + 2);
      bool vertical = rng() % 2;
      for (int k = 0; k < len; ++k) {
        int gx = vertical ? x : std::min(x + k, 5), gy = vertical ? std::min(y + k, 8) : y;
        g[size_t(gy) * 6 + size_t(gx)] = fg;
        if (gx + 1 < 6 && g[size_t(gy) * 6 + size_t(gx) + 1] == bg)
          g[size_t(gy) * 6 + size_t(gx) + 1] = aa;
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) PutPixel(b, size_t(y) * w + x, bg);
  }
  for (int line = 2; line + 9 < h; line += 13) {
    int x = 3;
    while (x + 6 < w) {
      if (rng() % 7 == 0) {
        x += 6;  // a space
        continue;
      }
      const auto& g = glyphs[rng() % 64];
      for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 6; ++gx)
          PutPixel(b, size_t(line + gy) * w + x + gx, g[size_t(gy) * 6 + gx]);
      x += 6;
    }
  }
  return b;
}

// A diagonal two-colour gradient, as in title bars and backgrounds.
Bytes GradientTile(int w, int h) {
  Bytes b(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double t = double(x + y) / double(w + h);
      uint32_t r = uint32_t(40 + 160 * t), g = uint32_t(90 + 100 * t), bl = uint32_t(200 - 120 * t);
      PutPixel(b, size_t(y) * w + x, r << 16 | g << 8 | bl);
    }
  }
  return b;
}

// A photo-like region: smooth value noise over several octaves plus sensor
// noise of a few levels.
Bytes PhotoTile(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  const int grid = 17;
  std::vector<double> lattice(grid * grid * 3);
  for (auto& v : lattice) v = double(rng() % 256);
  auto sample = [&](double fx, double fy, int c) {
    int x0 = int(fx), y0 = int(fy);
    double tx = fx - x0, ty = fy - y0;
    auto at = [&](int x, int y) { return lattice[size_t((y % grid) * grid + (x % grid)) * 3 + c]; };
    double a = at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx;
    double b = at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx;
    return a * (1 - ty) + b * ty;
  };
  Bytes b(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t rgb = 0;
      for (int c = 0; c < 3; ++c) {
        double v = 0.55 * sample(x / 40.0, y / 40.0, c) +
                   0.3 * sample(x / 11.0 + 3, y / 11.0 + 5, c) +
                   0.15 * sample(x / 3.0 + 7, y / 3.0 + 1, c) + double(int(rng() % 7) - 3);
        rgb |= uint32_t(std::min(255.0, std::max(0.0, v))) << (16 - 8 * c);
      }
      PutPixel(b, size_t(y) * w + x, rgb);
    }
  }
  return b;
}

const std::vector<Tile>& Tiles() {
  static const std::vector<Tile> tiles = {{"text 16K", TextTile(64, 64, 1)},
                                          {"text 64K", TextTile(128, 127, 2)},
                                          {"gradient 32K", GradientTile(128, 64)},
                                          {"photo 32K", PhotoTile(128, 64, 3)},
                                          {"photo 64K", PhotoTile(128, 127, 4)}};
  return tiles;
}

struct Codec {
  std::string name;
  int method;  // KYPacker method, or -1 zlib level 1, -2 snappy
};

const std::vector<Codec>& Codecs() {
  static const std::vector<Codec> codecs = {
      {"KYPacker 0 store", 0},   {"KYPacker 1 rle16", 1},   {"KYPacker 2 rle8", 2},
      {"KYPacker 10 rle24", 10}, {"KYPacker 11 rle32", 11}, {"KYPacker 20 zero-elim", 20},
      {"KYPacker 5 rank8", 5},   {"KYPacker 6 rank16", 6},  {"KYPacker 7 rank32", 7},
      {"KYPacker 8 quicklz", 8}, {"zlib level 1", -1},      {"snappy", -2}};
  return codecs;
}

// zlib streams are set up once and reset for every buffer, as a long-lived
// connection would use them, so the table measures deflate itself.
struct ZlibStreams {
  z_stream deflater{};
  z_stream inflater{};
  ZlibStreams() {
    deflateInit(&deflater, 1);
    inflateInit(&inflater);
  }
  ~ZlibStreams() {
    deflateEnd(&deflater);
    inflateEnd(&inflater);
  }
};
ZlibStreams& Zlib() {
  static ZlibStreams streams;
  return streams;
}

// Packs `in` into `out`; returns the packed size, or 0 when the method fails.
size_t Pack(int method, KYPackerState* state, const Bytes& in, Bytes& out) {
  if (method == -1) {
    z_stream& z = Zlib().deflater;
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    return deflate(&z, Z_FINISH) == Z_STREAM_END ? size_t(z.total_out) : 0;
  }
  if (method == -2) {
    size_t n = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(),
                        reinterpret_cast<char*>(out.data()), &n);
    return n;
  }
  if (state != nullptr) KYPackerInit(state);
  uint16_t n = 0;
  return KYPackerPack(state, uint8_t(method), out.data(), &n, 0xFFFF, in.data(),
                      uint16_t(in.size()))
             ? n
             : 0;
}

bool Unpack(int method, KYPackerState* state, const Bytes& packed, size_t packed_size, Bytes& out) {
  if (method == -1) {
    z_stream& z = Zlib().inflater;
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = uInt(packed_size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    return inflate(&z, Z_FINISH) == Z_STREAM_END;
  }
  if (method == -2) {
    return snappy::RawUncompress(reinterpret_cast<const char*>(packed.data()), packed_size,
                                 reinterpret_cast<char*>(out.data()));
  }
  if (state != nullptr) KYPackerInit(state);
  uint16_t n = 0;
  return KYPackerUnpack(state, uint8_t(method), out.data(), &n, 0xFFFF, packed.data(),
                        uint16_t(packed_size));
}

struct Result {
  double pack_mbs = 0, unpack_mbs = 0, ratio = -1;
};

void BM_Pack(benchmark::State& st, size_t codec, size_t tile) {
  const Bytes& in = Tiles()[tile].data;
  const int method = Codecs()[codec].method;
  Bytes out(
      std::max<size_t>(snappy::MaxCompressedLength(in.size()), compressBound(uLong(in.size()))) +
      1024);
  alignas(8) uint8_t model[1884];
  KYPackerState* state = method >= 5 && method <= 7 ? KYPackerInit(model) : nullptr;
  size_t n = 0;
  for (auto _ : st) {
    n = Pack(method, state, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
  st.counters["ratio"] = n ? double(n) / double(in.size()) : -1;
}

void BM_Unpack(benchmark::State& st, size_t codec, size_t tile) {
  const Bytes& in = Tiles()[tile].data;
  const int method = Codecs()[codec].method;
  Bytes packed(
      std::max<size_t>(snappy::MaxCompressedLength(in.size()), compressBound(uLong(in.size()))) +
      1024);
  Bytes out(in.size() + 16);
  alignas(8) uint8_t model[1884];
  KYPackerState* state = method >= 5 && method <= 7 ? KYPackerInit(model) : nullptr;
  size_t n = Pack(method, state, in, packed);
  if (n == 0) {
    st.SkipWithError("packed form larger than 65,535 bytes");
    return;
  }
  bool ok = true;
  for (auto _ : st) {
    ok = Unpack(method, state, packed, n, out) && ok;
    benchmark::DoNotOptimize(out.data());
  }
  if (!ok || memcmp(out.data(), in.data(), in.size()) != 0) st.SkipWithError("round trip failed");
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}

// Collects the runs for the side-by-side table while printing as usual.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      figures.Add(run, "bytes_per_second", 1e-6);
      figures.Add(run, "ratio");
    }
  }
  benchtable::Figures figures;
};

void PrintTable(const benchtable::Figures& figures) {
  const auto& tiles = Tiles();
  printf("\nSide by side: pack MB/s / unpack MB/s / ratio (packed/unpacked), per tile\n\n");
  printf("| %-22s |", "codec");
  for (const Tile& t : tiles)
    printf(" %-24s |", (t.name + " (" + std::to_string(t.data.size()) + ")").c_str());
  printf("\n|%s|", std::string(24, '-').c_str());
  for (size_t i = 0; i < tiles.size(); ++i) printf("%s|", std::string(26, '-').c_str());
  printf("\n");
  for (size_t c = 0; c < Codecs().size(); ++c) {
    printf("| %-22s |", Codecs()[c].name.c_str());
    for (size_t t = 0; t < tiles.size(); ++t) {
      const std::string suffix = std::to_string(c) + "/" + std::to_string(t);
      Result r;
      r.pack_mbs = figures.Get("pack/" + suffix, "bytes_per_second");
      r.unpack_mbs = figures.Get("unpack/" + suffix, "bytes_per_second");
      r.ratio = figures.Get("pack/" + suffix, "ratio", -1);
      char pack[16] = "-", unpack[16] = "-", ratio[16] = "n/a";
      if (r.pack_mbs > 0) snprintf(pack, sizeof pack, "%.0f", r.pack_mbs);
      if (r.unpack_mbs > 0) snprintf(unpack, sizeof unpack, "%.0f", r.unpack_mbs);
      if (r.ratio >= 0) snprintf(ratio, sizeof ratio, "%.3f", r.ratio);
      char cell[64];
      snprintf(cell, sizeof cell, "%7s / %7s / %5s", pack, unpack, ratio);
      printf(" %-24s |", cell);
    }
    printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t c = 0; c < Codecs().size(); ++c) {
    for (size_t t = 0; t < Tiles().size(); ++t) {
      std::string suffix = std::to_string(c) + "/" + std::to_string(t);
      benchmark::RegisterBenchmark(("pack/" + suffix).c_str(), BM_Pack, c, t)
          ->MinTime(0.1)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("unpack/" + suffix).c_str(), BM_Unpack, c, t)
          ->MinTime(0.1)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  printf("codecs:");
  for (size_t c = 0; c < Codecs().size(); ++c) printf(" %zu=%s;", c, Codecs()[c].name.c_str());
  printf("\ntiles:");
  for (size_t t = 0; t < Tiles().size(); ++t) printf(" %zu=%s;", t, Tiles()[t].name.c_str());
  printf("\n");
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintTable(reporter.figures);
  benchmark::Shutdown();
  return 0;
}
