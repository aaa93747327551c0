#include "base/crypto/kycsum5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/hashwrapper.hpp"

namespace kycsum5_test {

std::string Hex(const unsigned char* p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

TEST(KyCsum5Test, BlockOfAbc) {
  char buffer[3 + 88];
  std::memcpy(buffer, "abc", 3);
  const unsigned end = kyCsum5Block(buffer, 3);
  EXPECT_EQ(end, 80u);
  EXPECT_EQ(Hex(reinterpret_cast<unsigned char*>(buffer) + end - 16, 16),
            "900150983cd24fb0d6963f7d28e17f72");
}

TEST(KyCsum5Test, PadLengths) {
  unsigned char buffer[256];
  std::memset(buffer, 0xee, sizeof buffer);
  EXPECT_EQ(kyCsum5Pad(buffer + 55, 55), 64u);
  EXPECT_EQ(buffer[55], 0x80);
  // The bit count (440) right behind 0x80, no zeros between.
  EXPECT_EQ(buffer[56], (55 * 8) & 0xff);
  EXPECT_EQ(buffer[57], (55 * 8) >> 8);
  EXPECT_EQ(buffer[58], 0);
  EXPECT_EQ(buffer[64], 0xee);
  std::memset(buffer, 0xee, sizeof buffer);
  EXPECT_EQ(kyCsum5Pad(buffer + 56, 56), 128u);
  EXPECT_EQ(buffer[57], 0);
  EXPECT_EQ(buffer[119], 0);
  EXPECT_EQ(buffer[120], (56 * 8) & 0xff);
  EXPECT_EQ(buffer[121], (56 * 8) >> 8);
  EXPECT_EQ(buffer[128], 0xee);
  EXPECT_EQ(kyCsum5Pad(buffer, 0), 64u);
}

TEST(KyCsum5Test, MatchesMd5ForAllShortLengths) {
  crypto::md5wrapper md5;
  for (unsigned length = 0; length < 200; ++length) {
    std::vector<char> buffer(length + 88);
    for (unsigned i = 0; i < length; ++i) buffer[i] = static_cast<char>(i * 7 + 3);
    const std::string message(buffer.data(), length);
    const unsigned end = kyCsum5Block(buffer.data(), length);
    ASSERT_LE(end, length + 88);
    EXPECT_EQ(Hex(reinterpret_cast<unsigned char*>(buffer.data()) + end - 16, 16),
              md5.getHashFromString(message))
        << length;
  }
}

TEST(KyCsum5Test, InitAndLoopParts) {
  unsigned char state[16];
  kyCsum5Init(state);
  EXPECT_EQ(Hex(state, 16), "0123456789abcdeffedcba9876543210");
  unsigned char copy[16];
  std::memcpy(copy, state, 16);
  kyCsum5Loop(state, "", 0);
  EXPECT_EQ(0, std::memcmp(state, copy, 16));
  // Padding and loop by hand give the digest of the empty message.
  unsigned char message[72];
  const unsigned padded = kyCsum5Pad(message, 0);
  kyCsum5Loop(state, message, static_cast<int>(padded));
  EXPECT_EQ(Hex(state, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace kycsum5_test
