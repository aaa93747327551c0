#include "base/packer/quicklz.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/packer/kypacker.hpp"
#include "sample_buffers.hpp"

using packer_test::Bytes;
using packer_test::FromHex;

namespace {

Bytes Pack8(const Bytes& in) {
  Bytes out(in.size() + 400);
  uint16_t n = 0;
  EXPECT_TRUE(KYPackerPack(nullptr, 8, out.data(), &n,
                           uint16_t(out.size() > 0xFFFF ? 0xFFFF : out.size()), in.data(),
                           uint16_t(in.size())));
  out.resize(n);
  return out;
}

bool Unpack8(const Bytes& in, Bytes* out, uint16_t capacity = 0xFFFF) {
  out->assign(size_t(capacity) + 16, 0xCC);
  uint16_t n = 0;
  bool ok = KYPackerUnpack(nullptr, 8, out->data(), &n, capacity, in.data(), uint16_t(in.size()));
  out->resize(ok ? n : 0);
  return ok;
}

TEST(QuickLz, Settings) {
  const int expected[] = {1, 36872, 36872, 0, -1, -1, 0, 1, 5, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(qlz_get_setting(i), expected[i]) << i;
  EXPECT_EQ(qlz_get_setting(10), -1);
  EXPECT_EQ(qlz_get_setting(-1), -1);
}

TEST(QuickLz, KnownPackets) {
  // "abc" eight times: four literals, a 16-byte match on the hash of "bca"
  // (position 1; position 0 never serves as a match source), four literals.
  std::string abc;
  for (int i = 0; i < 8; ++i) abc += "abc";
  Bytes in(abc.begin(), abc.end());
  Bytes expected = FromHex("45 11 18  10000080 61626361 4E57 63616263");
  EXPECT_EQ(Pack8(in), expected);
  Bytes back;
  ASSERT_TRUE(Unpack8(expected, &back));
  EXPECT_EQ(back, in);
  // One byte: a control word, the literal and zero filler up to 9 body bytes.
  EXPECT_EQ(Pack8({0x78}), FromHex("45 0C 01 00000080 78 00000000"));
  // Nothing packs to nothing.
  Bytes empty;
  uint16_t n = 5;
  uint8_t out[4];
  EXPECT_TRUE(KYPackerPack(nullptr, 8, out, &n, 4, empty.data(), 0));
  EXPECT_EQ(n, 0);
}

TEST(QuickLz, HeaderFields) {
  struct Case {
    size_t size;
    bool random;
    uint8_t flags;  // expected header byte
  } cases[] = {{215, false, 0x45},
               {216, false, 0x47},
               {215, true, 0x44},
               {5000, true, 0x46},
               {60000, false, 0x47}};
  for (const Case& c : cases) {
    Bytes in = c.random ? packer_test::RandomBytes(c.size, 3) : packer_test::ScreenTile(c.size, 4);
    Bytes packed = Pack8(in);
    ASSERT_GE(packed.size(), 3u);
    const char* p = reinterpret_cast<const char*>(packed.data());
    EXPECT_EQ(packed[0], c.flags) << c.size;
    EXPECT_EQ(qlz_size_header(p), c.size < 216 ? 3u : 9u);
    EXPECT_EQ(qlz_size_compressed(p), packed.size());
    EXPECT_EQ(qlz_size_decompressed(p), c.size);
    if (c.random) {
      EXPECT_EQ(packed.size(), c.size + qlz_size_header(p));  // stored
    }
    Bytes back;
    ASSERT_TRUE(Unpack8(packed, &back));
    EXPECT_EQ(back, in);
  }
}

TEST(QuickLz, RoundTripsOfAllShapes) {
  std::vector<Bytes> inputs;
  for (size_t n : {1, 2, 3, 4, 9, 10, 11, 12, 13, 17, 31, 32, 33, 100, 215, 216, 1000})
    inputs.push_back(packer_test::RunHeavy(n, uint32_t(n)));
  inputs.push_back(Bytes(65535, 0xAB));
  inputs.push_back(packer_test::ScreenTile(65535, 7));
  inputs.push_back(packer_test::ScreenTile(30000, 8, true));
  // Runs preceded by literals exercise the one-byte-back match.
  Bytes runs;
  for (int i = 0; i < 200; ++i) {
    for (int k = 0; k < 3; ++k) runs.push_back(uint8_t(i * 7 + k));
    runs.insert(runs.end(), size_t(i % 40 + 7), uint8_t(i));
  }
  inputs.push_back(runs);
  for (const Bytes& in : inputs) {
    Bytes back;
    ASSERT_TRUE(Unpack8(Pack8(in), &back)) << in.size();
    EXPECT_EQ(back, in) << in.size();
  }
}

TEST(QuickLz, CapacityIsCheckedOnBothSides) {
  Bytes in = packer_test::ScreenTile(10000, 9);
  Bytes packed = Pack8(in);
  Bytes out(20000, 0xCC);
  uint16_t n = 3;
  // Packing into a destination smaller than the packet fails and writes nothing beyond it.
  EXPECT_FALSE(KYPackerPack(nullptr, 8, out.data(), &n, uint16_t(packed.size() - 1), in.data(),
                            uint16_t(in.size())));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out[packed.size() - 1], 0xCC);
  EXPECT_TRUE(KYPackerPack(nullptr, 8, out.data(), &n, uint16_t(packed.size()), in.data(),
                           uint16_t(in.size())));
  // A packet that declares more than the capacity is refused untouched.
  std::fill(out.begin(), out.end(), 0xCC);
  EXPECT_FALSE(
      KYPackerUnpack(nullptr, 8, out.data(), &n, 9999, packed.data(), uint16_t(packed.size())));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out[0], 0xCC);
  Bytes back;
  EXPECT_TRUE(Unpack8(packed, &back, 10000));
}

TEST(QuickLz, MalformedPacketsFail) {
  Bytes good = Pack8(packer_test::ScreenTile(3000, 10));
  std::vector<Bytes> bad;
  bad.push_back(Bytes(good.begin(), good.begin() + 2));  // shorter than a header
  bad.push_back(Bytes(good.begin(), good.end() - 1));    // shorter than declared
  Bytes level = good;
  level[0] = uint8_t((level[0] & ~0x0C) | 0x0C);  // level 3
  bad.push_back(level);
  Bytes small_packet = good;
  small_packet[1] = 2;  // packet below its header
  small_packet[2] = small_packet[3] = small_packet[4] = 0;
  bad.push_back(small_packet);
  // A match on a hash that no position of this packet set.
  bad.push_back(FromHex("45 13 14 01000080 FFF1 000000000000000000000000"));
  // A match on the hash of "abc" running past the declared 15 bytes.
  bad.push_back(FromHex("45 0C 0F 08000080 616263 7F45"));
  // A stored packet shorter than its declared input.
  bad.push_back(FromHex("44 05 09 0102"));
  for (size_t i = 0; i < bad.size(); ++i) {
    Bytes out;
    EXPECT_FALSE(Unpack8(bad[i], &out)) << i;
  }
}

TEST(QuickLz, FuzzedPacketsNeverWriteOutOfBounds) {
  // Under the address sanitizer: corrupted packets may fail or decode to
  // anything, but never touch memory beyond the capacity.
  Bytes good = Pack8(packer_test::ScreenTile(4000, 11));
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; ++round) {
    Bytes p = good;
    for (int k = 0; k < 4; ++k) p[3 + rng() % (p.size() - 3)] = uint8_t(rng());
    p.resize(p.size() - rng() % 8);
    auto out = std::make_unique<uint8_t[]>(4000);
    uint16_t n = 0;
    if (KYPackerUnpack(nullptr, 8, out.get(), &n, 4000, p.data(), uint16_t(p.size()))) {
      EXPECT_LE(n, 4000);
    }
  }
}

TEST(QuickLz, CallsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      Bytes in = packer_test::ScreenTile(8000, uint32_t(t));
      for (int i = 0; i < 50; ++i) {
        Bytes packed(9000), back(8000);
        uint16_t n = 0, m = 0;
        if (!KYPackerPack(nullptr, 8, packed.data(), &n, 9000, in.data(), 8000) ||
            !KYPackerUnpack(nullptr, 8, back.data(), &m, 8000, packed.data(), n) || back != in)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
