#include "base/packer/kypacker.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "sample_buffers.hpp"

using packer_test::Bytes;
using packer_test::FromHex;

namespace {

struct Model {
  alignas(8) uint8_t memory[1884];
  KYPackerState* state = KYPackerInit(memory);
};

Bytes Pack(uint8_t method, const Bytes& in, KYPackerState* state = nullptr,
           uint16_t capacity = 0xFFFF) {
  Bytes out(capacity + 16);
  uint16_t n = 0xBEEF;
  EXPECT_TRUE(KYPackerPack(state, method, out.data(), &n, capacity, in.data(), uint16_t(in.size())))
      << "method " << int(method);
  out.resize(n);
  return out;
}

bool Unpack(uint8_t method, const Bytes& in, Bytes* out, KYPackerState* state = nullptr,
            uint16_t capacity = 0xFFFF) {
  out->assign(capacity + 16, 0xCC);
  uint16_t n = 0xBEEF;
  bool ok =
      KYPackerUnpack(state, method, out->data(), &n, capacity, in.data(), uint16_t(in.size()));
  if (!ok) {
    EXPECT_EQ(n, 0);
  }
  out->resize(ok ? n : 0);
  return ok;
}

// ---- byte vectors ----

struct Vector {
  uint8_t method;
  const char* input;
  const char* packed;
};

void PrintTo(const Vector& v, std::ostream* os) {
  *os << "method " << int(v.method) << " [" << v.input << "]";
}

class PackedForm : public ::testing::TestWithParam<Vector> {};

TEST_P(PackedForm, PacksToTheBytesAndBack) {
  const Vector& v = GetParam();
  Model model;
  Bytes in = FromHex(v.input);
  EXPECT_EQ(Pack(v.method, in, model.state), FromHex(v.packed));
  Model other;
  Bytes back;
  ASSERT_TRUE(Unpack(v.method, FromHex(v.packed), &back, other.state));
  EXPECT_EQ(back, in);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PackedForm,
    ::testing::Values(Vector{0, "", ""}, Vector{1, "", ""}, Vector{2, "", ""}, Vector{10, "", ""},
                      Vector{11, "", ""}, Vector{20, "", "00000000"},
                      // method 1: units AB AB, then the odd byte C raw
                      Vector{1, "4142414243", "000241 42 43"},
                      // method 2: the run of 1 has length 1; the literals stop before seven 4s
                      Vector{2, "01020304040404040404", "0201010203 000704"},
                      // method 11: the literal scan meets the equal pair at once
                      Vector{11, "41414141 42424242 42424242", "000141414141 000242424242"},
                      // method 11 with a 2-byte tail
                      Vector{11, "01020304 0506", "000101020304 0506"},
                      // method 10: a run of two units, then literals up to the end
                      Vector{10, "010203 010203 070809 0A0B0C", "0202010203 0708090A0B0C"},
                      // method 1: a stretch of 4 equal units ends the literals; a trailing
                      // pair at the limit is left to the next record
                      Vector{1, "0100 0200 0300 0300 0300 0300 0500 0600 0600",
                             "01010100 0200 01040300 0500 00020600"},
                      // method 20: bitmap form for 8 zero bytes, raw form for 16 non-zero bytes
                      Vector{20, "0000000000000000", "00010800"},
                      Vector{20, "0000000500000600", "48050600 00010800"},
                      Vector{20, "0102030405060708090A0B0C0D0E0F10",
                             "0102030405060708090A0B0C0D0E0F10 00001000"},
                      // rank coder on fresh states
                      Vector{5, "000000", "03000000"}, Vector{5, "41", "0100E820"},
                      Vector{6, "3412", "0200F9A712"},
                      Vector{7, "78563412", "0400FEF1D5BE69C480"}));

TEST(KYPacker, ZeroEliminationBitmapLayout) {
  // Bit i of the bitmap marks input byte i; the stored bytes follow, padded to 4.
  Bytes in = FromHex("00 00 00 05 00 00 06 00 00 00 00 00 00 00 00 00 07");
  EXPECT_EQ(Pack(20, in), FromHex("48 00 01 05 06 07 00 00 00 01 11 00"));
}

TEST(KYPacker, RunLengthOfLongRuns) {
  Bytes in(300, 0x5A);
  EXPECT_EQ(Pack(2, in), FromHex("00FF5A 002D5A"));
  Bytes back;
  ASSERT_TRUE(Unpack(2, Pack(2, in), &back));
  EXPECT_EQ(back, in);
}

TEST(KYPacker, MethodThreeSpreadsOverEverySecondByte) {
  Bytes out(8, 0xEE);
  uint16_t n = 0;
  Bytes in = FromHex("01 02 07 08");  // one literal 8 after two 7s
  ASSERT_TRUE(KYPackerUnpack(nullptr, 3, out.data(), &n, 8, in.data(), 4));
  EXPECT_EQ(n, 6);
  EXPECT_EQ(out, FromHex("07EE07EE08EEEEEE"));
  EXPECT_FALSE(KYPackerUnpack(nullptr, 3, out.data(), &n, 5, in.data(), 4));
  EXPECT_FALSE(KYPackerPack(nullptr, 3, out.data(), &n, 8, in.data(), 4));
}

// ---- failures ----

struct BadInput {
  uint8_t method;
  const char* packed;
  uint16_t capacity;
};

void PrintTo(const BadInput& b, std::ostream* os) {
  *os << "method " << int(b.method) << " [" << b.packed << "]";
}

class RejectedInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RejectedInput, FailsWithLengthZero) {
  const BadInput& b = GetParam();
  Model model;
  Bytes out;
  EXPECT_FALSE(Unpack(b.method, FromHex(b.packed), &out, model.state, b.capacity));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RejectedInput,
    ::testing::Values(BadInput{2, "00FF41", 100},                 // run beyond the capacity
                      BadInput{2, "05014142", 100},               // literals beyond the input
                      BadInput{2, "00034141", 100},               // method 2 has no tail
                      BadInput{1, "000141424344", 100},           // a 2-byte tail
                      BadInput{11, "00014142434445464748", 100},  // 4-byte tail
                      BadInput{20, "000000000600", 100},          // length 6 is not a multiple of 4
                      BadInput{20, "41424300", 100},              // bitmap longer than the input
                      BadInput{20, "4142430000001000", 100},      // raw form shorter than n
                      BadInput{20, "FF000000 00010800", 100},     // set bits without stored bytes
                      BadInput{20, "00010800", 7},                // n above the capacity
                      BadInput{4, "00", 100}, BadInput{9, "00", 100}, BadInput{21, "00", 100},
                      BadInput{5, "05", 100},    // shorter than the length field
                      BadInput{5, "0500", 4}));  // length above the capacity

TEST(KYPacker, RefusesUnknownMethodsAndMissingModels) {
  Bytes in = FromHex("01020304"), out(64);
  uint16_t n = 7;
  for (uint8_t m : {3, 4, 9, 12, 19, 21, 255}) {
    EXPECT_FALSE(KYPackerPack(nullptr, m, out.data(), &n, 64, in.data(), 4)) << int(m);
    EXPECT_EQ(n, 0);
  }
  alignas(8) uint8_t raw[1884] = {};
  for (uint8_t m : {5, 6, 7}) {
    EXPECT_FALSE(KYPackerPack(nullptr, m, out.data(), &n, 64, in.data(), 4));
    EXPECT_FALSE(
        KYPackerPack(reinterpret_cast<KYPackerState*>(raw), m, out.data(), &n, 64, in.data(), 4));
    EXPECT_FALSE(
        KYPackerUnpack(reinterpret_cast<KYPackerState*>(raw), m, out.data(), &n, 64, in.data(), 4));
  }
}

TEST(KYPacker, CapacityExhaustedFails) {
  Bytes in = packer_test::RandomBytes(200, 7), out(400);
  uint16_t n = 9;
  for (uint8_t m : {0, 1, 2, 10, 11, 20}) {
    EXPECT_FALSE(KYPackerPack(nullptr, m, out.data(), &n, 150, in.data(), 200)) << int(m);
    EXPECT_EQ(n, 0);
  }
  Bytes zeros(10, 0);
  EXPECT_FALSE(KYPackerPack(nullptr, 20, out.data(), &n, 3, zeros.data(), 10));
  EXPECT_TRUE(KYPackerPack(nullptr, 20, out.data(), &n, 4, zeros.data(), 8));
}

// ---- round trips ----

struct Sample {
  const char* name;
  Bytes data;
};

std::vector<Sample> Samples() {
  using namespace packer_test;
  return {{"empty", {}},
          {"one byte", {0x7F}},
          {"seven bytes", FromHex("01020304050607")},
          {"random", RandomBytes(5000, 1)},
          {"runs", RunHeavy(20000, 2)},
          {"text tile", ScreenTile(16384, 3)},
          {"gradient tile", ScreenTile(16384, 4, true)},
          {"odd-sized tile", ScreenTile(4099, 5)},
          {"long runs", Bytes(65535, 0)},
          {"full random", RandomBytes(65535, 6)}};
}

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, EverySampleComesBack) {
  const uint8_t method = uint8_t(GetParam());
  for (const Sample& s : Samples()) {
    Model packer, unpacker;
    Bytes packed(0xFFFF);
    uint16_t n = 0;
    bool ok = KYPackerPack(packer.state, method, packed.data(), &n, 0xFFFF, s.data.data(),
                           uint16_t(s.data.size()));
    if (!ok) {
      // Only incompressible input may outgrow the largest capacity.
      EXPECT_EQ(std::string(s.name), "full random") << int(method);
      continue;
    }
    packed.resize(n);
    Bytes back;
    ASSERT_TRUE(Unpack(method, packed, &back, unpacker.state))
        << s.name << " method " << int(method);
    EXPECT_EQ(back, s.data) << s.name << " method " << int(method);
    EXPECT_EQ(memcmp(packer.memory, unpacker.memory, sizeof packer.memory), 0) << s.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RoundTrip, ::testing::Values(0, 1, 2, 5, 6, 7, 8, 10, 11, 20));

TEST(KYPacker, MethodZeroAndEightWorkInPlace) {
  for (uint8_t method : {0, 8}) {
    Bytes data = packer_test::ScreenTile(3000, 9);
    Bytes buf = data;
    buf.resize(4000);
    uint16_t n = 0, m = 0;
    ASSERT_TRUE(KYPackerPack(nullptr, method, buf.data(), &n, 4000, buf.data(), 3000));
    ASSERT_TRUE(KYPackerUnpack(nullptr, method, buf.data(), &m, 4000, buf.data(), n));
    buf.resize(m);
    EXPECT_EQ(buf, data) << int(method);
  }
}

}  // namespace

namespace {

TEST(KYPacker, GarbageNeverWritesBeyondTheCapacity) {
  // Under the address sanitizer: each destination is a heap block of exactly
  // the capacity, and the input a block of exactly its length.
  std::mt19937 rng(99);
  Model model;
  for (uint8_t method : {1, 2, 3, 5, 6, 7, 8, 10, 11, 20}) {
    for (int round = 0; round < 300; ++round) {
      size_t length = rng() % 64;
      uint16_t capacity = uint16_t(rng() % 200);
      auto in = std::make_unique<uint8_t[]>(length);
      for (size_t i = 0; i < length; ++i) in[i] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 8);
      auto out = std::make_unique<uint8_t[]>(capacity);
      uint16_t n = 0;
      if (KYPackerUnpack(model.state, method, out.get(), &n, capacity, in.get(),
                         uint16_t(length))) {
        EXPECT_LE(n, capacity) << int(method);
      }
    }
  }
}

}  // namespace
