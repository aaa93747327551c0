// This file includes OpenSSL's md5.h and sha.h next to our headers on
// purpose: their global MD5_CTX / MD5 / SHA1 must not clash with ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "base/crypto/hashwrapper.hpp"
#include "base/crypto/md5.hpp"
#include "base/crypto/sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

namespace {

std::string Hex(const unsigned char* p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// SHA-1 wrapper's text form: each byte without its leading zero.
std::string ShortHex(const unsigned char* p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (p[i] >> 4) s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

TEST(Md5Test, Rfc1321Suite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  crypto::md5wrapper w;
  for (const auto& c : suite)
    EXPECT_EQ(w.getHashFromString(std::string(c.first)), c.second) << c.first;
}

TEST(Sha1Test, Rfc3174Suite) {
  struct Case {
    const char* text;
    long repeat;
    const char* digest;
  };
  const Case suite[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  crypto::SHA1 sha;
  for (const Case& c : suite) {
    crypto::SHA1_CTX ctx;
    ASSERT_EQ(sha.SHA1Reset(&ctx), crypto::shaSuccess);
    const std::string text(c.text);
    for (long i = 0; i < c.repeat; ++i) {
      ASSERT_EQ(sha.SHA1Input(&ctx, reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<unsigned>(text.size())),
                crypto::shaSuccess);
    }
    std::uint8_t digest[crypto::SHA1HashSize];
    ASSERT_EQ(sha.SHA1Result(&ctx, digest), crypto::shaSuccess);
    EXPECT_EQ(Hex(digest, 20), c.digest) << c.text;
  }
}

TEST(Sha1Test, NullArgumentsAndInputAfterResult) {
  crypto::SHA1 sha;
  crypto::SHA1_CTX ctx;
  std::uint8_t digest[crypto::SHA1HashSize];
  const std::uint8_t byte = 'x';
  EXPECT_EQ(sha.SHA1Reset(nullptr), crypto::shaNull);
  EXPECT_EQ(sha.SHA1Input(nullptr, &byte, 1), crypto::shaNull);
  sha.SHA1Reset(&ctx);
  EXPECT_EQ(sha.SHA1Input(&ctx, nullptr, 1), crypto::shaNull);
  EXPECT_EQ(sha.SHA1Result(&ctx, nullptr), crypto::shaNull);
  EXPECT_EQ(sha.SHA1Result(&ctx, digest), crypto::shaSuccess);
  // Taking the result twice gives the same digest; input afterwards corrupts.
  std::uint8_t again[crypto::SHA1HashSize];
  EXPECT_EQ(sha.SHA1Result(&ctx, again), crypto::shaSuccess);
  EXPECT_EQ(Hex(digest, 20), Hex(again, 20));
  EXPECT_EQ(sha.SHA1Input(&ctx, &byte, 1), crypto::shaStateError);
  EXPECT_EQ(sha.SHA1Result(&ctx, digest), crypto::shaStateError);
  EXPECT_EQ(sha.SHA1Reset(&ctx), crypto::shaSuccess);
  EXPECT_EQ(sha.SHA1Input(&ctx, &byte, 1), crypto::shaSuccess);
}

// Lengths around the block and padding boundaries, fed in uneven pieces,
// against OpenSSL.
TEST(HashTest, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937 rng(7);
  for (int len = 0; len < 300; ++len) {
    std::string text(len, '\0');
    for (auto& c : text) c = static_cast<char>(rng());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());

    crypto::MD5 md5;
    crypto::MD5_CTX mctx;
    crypto::SHA1 sha;
    crypto::SHA1_CTX sctx;
    md5.MD5Init(&mctx);
    sha.SHA1Reset(&sctx);
    for (int pos = 0; pos < len;) {
      const int n = std::min<int>(len - pos, 1 + static_cast<int>(rng() % 70));
      md5.MD5Update(&mctx, bytes + pos, n);
      sha.SHA1Input(&sctx, bytes + pos, n);
      pos += n;
    }
    unsigned char ours_md5[16], ours_sha[20], ref_md5[16], ref_sha[20];
    md5.MD5Final(ours_md5, &mctx);
    sha.SHA1Result(&sctx, ours_sha);
    ::MD5(bytes, text.size(), ref_md5);
    ::SHA1(bytes, text.size(), ref_sha);
    ASSERT_EQ(Hex(ours_md5, 16), Hex(ref_md5, 16)) << "len " << len;
    ASSERT_EQ(Hex(ours_sha, 20), Hex(ref_sha, 20)) << "len " << len;

    crypto::sha1wrapper w;
    ASSERT_EQ(w.getHashFromString(text), ShortHex(ref_sha, 20)) << "len " << len;
  }
}

TEST(HashWrapperTest, Sha1TextDropsLeadingZeroOfEachByte) {
  crypto::sha1wrapper w;
  // Digest a9 99 3e 36 47 06 81 ...: the byte 06 is written as "6".
  EXPECT_EQ(w.getHashFromString(std::string("abc")), "a9993e36476816aba3e25717850c26c9cd0d89d");
}

TEST(HashWrapperTest, WideTextHashesItsUtf16LeBytes) {
  crypto::md5wrapper m;
  crypto::sha1wrapper s;
  EXPECT_EQ(m.getHashFromString(std::wstring(L"ab")),
            m.getHashFromString(std::string("a\0b\0", 4)));
  EXPECT_EQ(s.getHashFromString(std::wstring(L"ab")),
            s.getHashFromString(std::string("a\0b\0", 4)));
  EXPECT_EQ(m.getHashFromString(std::wstring()), "d41d8cd98f00b204e9800998ecf8427e");
  // Only the low 16 bits of each unit count, low byte first.
  EXPECT_EQ(m.getHashFromString(std::wstring(1, static_cast<wchar_t>(0x1FFE9))),
            m.getHashFromString(std::string("\xe9\xff", 2)));
  EXPECT_NE(m.getHashFromString(std::wstring(L"abc")), m.getHashFromString(std::string("abc")));
}

class HashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-hash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(HashFileTest, MissingFileThrowsErrorOne) {
  crypto::md5wrapper w;
  const std::string path = dir_ + "/missing";
  try {
    w.getHashFromFile(path);
    FAIL() << "no exception";
  } catch (const crypto::hlException& e) {
    EXPECT_EQ(e.error_number(), 1);
    EXPECT_EQ(e.error_message(), "Cannot read file \"" + path + "\".");
  }
}

TEST_F(HashFileTest, FileDigestsEqualTextDigests) {
  std::string big(5000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  crypto::md5wrapper m;
  crypto::sha1wrapper s;
  EXPECT_EQ(m.getHashFromFile(Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(s.getHashFromFile(Write("empty2", "")), s.getHashFromString(std::string()));
  // A wrapper is reusable: every call starts a new digest.
  EXPECT_EQ(m.getHashFromFile(Write("big", big)), m.getHashFromString(big));
  EXPECT_EQ(s.getHashFromFile(Write("big2", big)), s.getHashFromString(big));
}

}  // namespace
