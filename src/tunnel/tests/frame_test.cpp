#include "tunnel/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> saved(const tunnel::BufferHeader& h) {
  std::vector<unsigned char> out(12);
  EXPECT_EQ(h.save(reinterpret_cast<char*>(out.data()), 12), 12);
  return out;
}

tunnel::BufferHeader header(std::uint16_t idx, std::uint16_t uid, std::uint16_t length,
                            std::uint8_t cmd) {
  tunnel::BufferHeader h;
  h.idx = idx;
  h.uid = uid;
  h.length = length;
  h.cmd = cmd;
  return h;
}

}  // namespace

TEST(TunnelFrameTest, HeaderBytes) {
  struct Case {
    tunnel::BufferHeader h;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {header(3, 7, 19900, tunnel::CmdData),
       {0x00, 0x03, 0x00, 0x07, 0x4D, 0xBC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E}},
      {header(1, 0, 5, tunnel::CmdConnect),
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04}},
      {header(0xFFFF, 0xFFFF, 0xFFFF, tunnel::CmdComplete),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x03, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saved(c.h), c.bytes);
    tunnel::BufferHeader back;
    EXPECT_EQ(back.load(reinterpret_cast<const char*>(c.bytes.data()), 12), 12);
    EXPECT_EQ(back.idx, c.h.idx);
    EXPECT_EQ(back.uid, c.h.uid);
    EXPECT_EQ(back.length, c.h.length);
    EXPECT_EQ(back.cmd, c.h.cmd);
  }
}

TEST(TunnelFrameTest, CheckByteAndSizes) {
  const char zeros[12] = {};
  char ones[12];
  std::memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(tunnel::compute_crc8(zeros, 0), 0);
  EXPECT_EQ(tunnel::compute_crc8(ones, 0), 88);
  EXPECT_EQ(tunnel::bit_count(0xF0F0F0F0u), 16u);
  EXPECT_EQ(tunnel::bit_count(static_cast<unsigned char>(0x81)), 2u);

  const std::vector<unsigned char> good = saved(header(3, 7, 19900, tunnel::CmdData));
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    unsigned int size;
    int result;
  } cases[] = {
      {"as written", good, 12, 12},
      {"only the first 12 bytes count", good, 13, 12},
      {"too short", good, 11, -1},
      {"one bit flipped", good, 12, -1},
      {"two bytes swapped keep the count", good, 12, 12},
      {"reserved bits counted", {0, 0, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 2}, 12, 12},
      {"unknown command", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 3}, 12, 12},
      {"bad check byte", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12, -1},
  };
  cases[3].bytes[5] ^= 0x10;
  std::swap(cases[4].bytes[1], cases[4].bytes[4]);
  for (Case& c : cases) {
    c.bytes.resize(13, 0);
    tunnel::BufferHeader h;
    EXPECT_EQ(h.load(reinterpret_cast<const char*>(c.bytes.data()), c.size), c.result) << c.what;
  }

  char room[12];
  std::memset(room, 'x', sizeof room);
  EXPECT_EQ(header(1, 1, 1, 0).save(room, 11), -1);
  EXPECT_EQ(std::string(room, 12), std::string(12, 'x'));
}
