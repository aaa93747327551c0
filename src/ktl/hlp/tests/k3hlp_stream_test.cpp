#include "ktl/hlp/k3hlp_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "k3hlp_test_env.hpp"

namespace {

class StreamTest : public HlpTest {
 protected:
  void TearDown() override {
    if (buf_.data) K3HlpStreamCirDeAlloc(&buf_);
    HlpTest::TearDown();
  }
  K3HlpCirBuf buf_{};
};

std::vector<u8> Bytes(u32 n, u8 first) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(first + i);
  return v;
}

TEST_F(StreamTest, SizeTenKeepsOneByteUnusedAndWraps) {
  ASSERT_EQ(K3HlpStreamCirAlloc(&buf_, 10), 1u);
  EXPECT_EQ(K3HlpStreamCirFreeSpace(&buf_), 9u);
  auto nine = Bytes(9, 1);
  auto ten = Bytes(10, 1);
  EXPECT_EQ(K3HlpStreamCirWrite(&buf_, ten.data(), 10), 0u);
  EXPECT_EQ(K3HlpStreamCirStored(&buf_), 0u);
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, nine.data(), 9), 1u);
  EXPECT_EQ(K3HlpStreamCirFreeSpace(&buf_), 0u);
  u8 out[16] = {};
  ASSERT_EQ(K3HlpStreamCirRead(&buf_, out, 5), 1u);
  EXPECT_EQ(std::memcmp(out, nine.data(), 5), 0);
  auto five = Bytes(5, 100);
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, five.data(), 5), 1u);  // wraps around the end
  EXPECT_EQ(buf_.writePos, 4u);
  EXPECT_EQ(K3HlpStreamCirStored(&buf_), 9u);
  // A read that wraps too; all or nothing.
  EXPECT_EQ(K3HlpStreamCirRead(&buf_, out, 10), 0u);
  ASSERT_EQ(K3HlpStreamCirRead(&buf_, out, 9), 1u);
  const u8 want[] = {6, 7, 8, 9, 100, 101, 102, 103, 104};
  EXPECT_EQ(std::memcmp(out, want, 9), 0);
  EXPECT_EQ(K3HlpStreamCirRead(&buf_, out, 1), 0u);  // empty
  EXPECT_EQ(K3HlpStreamCirRead(&buf_, out, 0), 1u);
  EXPECT_EQ(K3HlpStreamCirRead(&buf_, nullptr, 1), 0u);
}

TEST_F(StreamTest, ReadToTheEndContinuesAtTheStart) {
  ASSERT_EQ(K3HlpStreamCirAlloc(&buf_, 10), 1u);
  auto a = Bytes(6, 1);
  u8 out[16];
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, a.data(), 6), 1u);
  ASSERT_EQ(K3HlpStreamCirRead(&buf_, out, 6), 1u);
  auto b = Bytes(4, 50);
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, b.data(), 4), 1u);
  EXPECT_EQ(buf_.writePos, 10u);  // up to the end, no wrap
  ASSERT_EQ(K3HlpStreamCirRead(&buf_, out, 4), 1u);
  EXPECT_EQ(buf_.readPos, 10u);
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, a.data(), 3), 1u);
  ASSERT_EQ(K3HlpStreamCirRead(&buf_, out, 3), 1u);
  EXPECT_EQ(std::memcmp(out, a.data(), 3), 0);
  EXPECT_EQ(buf_.readPos, 3u);
}

TEST_F(StreamTest, LengthPrefixedRecords) {
  auto rec = Bytes(100, 7);
  for (u32 size : {104u, 105u}) {  // 103 and 104 free bytes
    K3HlpCirBuf b{};
    ASSERT_EQ(K3HlpStreamCirAlloc(&b, size), 1u);
    EXPECT_EQ(K3HlpStreamCirWriteLen(&b, rec.data(), 100), size == 105u ? 1u : 0u) << size;
    EXPECT_EQ(K3HlpStreamCirStored(&b), size == 105u ? 104u : 0u);
    K3HlpStreamCirDeAlloc(&b);
  }
  ASSERT_EQ(K3HlpStreamCirAlloc(&buf_, 64), 1u);
  u8 out[128];
  for (int round = 0; round < 10; ++round) {  // goes round the ring several times
    auto r = Bytes(20 + round, static_cast<u8>(round));
    ASSERT_EQ(K3HlpStreamCirWriteLen(&buf_, r.data(), r.size()), 1u);
    ASSERT_EQ(K3HlpStreamCirReadLen(&buf_, out), r.size());
    EXPECT_EQ(std::memcmp(out, r.data(), r.size()), 0);
  }
  EXPECT_EQ(K3HlpStreamCirReadLen(&buf_, out), 0u);
}

TEST_F(StreamTest, DamagedRecordLengthIsNotReportedAsARecord) {
  ASSERT_EQ(K3HlpStreamCirAlloc(&buf_, 64), 1u);
  u32 bogus = 40;
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, &bogus, 4), 1u);
  ASSERT_EQ(K3HlpStreamCirWrite(&buf_, "abcdef", 6), 1u);
  u8 out[64];
  EXPECT_EQ(K3HlpStreamCirReadLen(&buf_, out), 0u);
  EXPECT_EQ(K3HlpStreamCirStored(&buf_), 0u);
}

TEST(K3HlpCheck, Md5OfBuffers) {
  u8 digest[16];
  ASSERT_EQ(K3HlpCalculateCheck(reinterpret_cast<const u8*>("abc"), 3, digest), 0);
  const u8 abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(digest, abc, 16), 0);
  std::memset(digest, 0x77, 16);
  ASSERT_EQ(K3HlpCalculateCheck(abc, 0, digest), 0);
  for (u8 b : digest) EXPECT_EQ(b, 0);
  std::vector<u8> big(2049, 1);
  std::memset(digest, 0x77, 16);
  EXPECT_EQ(K3HlpCalculateCheck(big.data(), 2049, digest), 1);
  for (u8 b : digest) EXPECT_EQ(b, 0x77);
  EXPECT_EQ(K3HlpCalculateCheck(big.data(), 2048, digest), 0);
}

TEST(K3HlpStrings, NameUpperCase) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"host a\x86\x91\x9b", "HOST A\x8f\x92\x9d"},
      {std::string("\x01") + "ab", std::string("\x01") + "ab"},
      {std::string("\x03") + "ab", std::string("\x03") + "ab"},
      {std::string("\x04") + "ab", std::string("\x04") + "AB"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    K3HlpCvdKtlNameUpc(reinterpret_cast<u8*>(&s[0]), static_cast<u16>(s.size()));
    EXPECT_EQ(s, c.out);
  }
  char t[] = "abZ9";
  EXPECT_STREQ(K3HlpStrUpr(t), "ABZ9");
  EXPECT_EQ(K3HlpStrCmp("a", "a"), 0);
  EXPECT_LT(K3HlpStrCmp("a", "b"), 0);
}

TEST_F(StreamTest, FileWrappers) {
  std::string path = root_ + "/f.bin";
  FILE* f = K3HlpOpenWriteAppendFile(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(K3HlpWriteAppend(f, "x", 0), 0);
  EXPECT_EQ(K3HlpWriteAppend(f, "hello", 5), 1);
  EXPECT_EQ(K3HlpFlushFile(f), 1);
  K3HlpCloseFile(f);
  f = K3HlpOpenReadFile(path.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(K3HlpFileSeek(f, 2, 0), 5u);
  EXPECT_EQ(K3HlpFileSeek(f, 7, 1), 1u);  // unknown origin: from the start
  EXPECT_EQ(K3HlpFileSize(f), 5u);
  char buf[8] = {};
  EXPECT_EQ(K3HlpReadFile(f, buf, 4), 1);  // position kept by FileSize
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(K3HlpReadFile(f, buf, 4), 0);  // only 0 left
  K3HlpCloseFile(f);
  K3HlpCloseFile(nullptr);
  EXPECT_EQ(K3HlpFileSize(nullptr), 0u);
  EXPECT_EQ(K3HlpFileSeek(nullptr, 0, 0), 0u);
  EXPECT_EQ(K3HlpWriteAppend(nullptr, "x", 1), 0);
  EXPECT_EQ(K3HlpFileDelete(path.c_str()), 0);
  EXPECT_EQ(K3HlpOpenReadFile(path.c_str()), nullptr);
}

}  // namespace
