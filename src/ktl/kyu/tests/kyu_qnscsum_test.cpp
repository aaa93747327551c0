#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "ktl/kyu/kyu.hpp"

namespace {

std::string Md5(const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Field(const char* text, int* ok) {
  u8 field[8];
  std::memset(field, 0xEE, sizeof(field));
  *ok = kyuQnscsum(field, text);
  return std::string(reinterpret_cast<char*>(field), 8);
}

TEST(QnsChecksumTest, ThreePartDigestIsMd5OfTheConcatenation) {
  const std::string a = "name", b(300, 'x'), c = "-space";
  u8 digest[16];
  ASSERT_EQ(Qns1csumDo3part(digest, reinterpret_cast<const u8*>(a.data()), a.size(),
                            reinterpret_cast<const u8*>(b.data()), b.size(),
                            reinterpret_cast<const u8*>(c.data()), c.size()),
            1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5(a + b + c));
  ASSERT_EQ(Qns1csumDo3part(digest, nullptr, 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), Md5(""));

  const std::string big(65462, 'q');
  const u8* p = reinterpret_cast<const u8*>(big.data());
  EXPECT_EQ(Qns1csumDo3part(digest, p, 65000, p, 462, p, 0), 1);
  EXPECT_EQ(Qns1csumDo3part(digest, p, 65000, p, 462, p, 1), 0);      // one byte too long
  EXPECT_EQ(Qns1csumDo3part(digest, p, 0xFFFFFFFFu, p, 2, p, 0), 0);  // no overflow
}

TEST(QnsChecksumTest, FieldOfTexts) {
  int ok = 0;
  EXPECT_EQ(Field("", &ok), std::string(8, '\0'));
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Field(nullptr, &ok), std::string(8, '\0'));
  EXPECT_EQ(ok, 1);

  const std::string first = Field("zelvo", &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Field("zelvo", &ok), first);  // stable
  EXPECT_NE(Field("zelvO", &ok), first);
  EXPECT_NE(first, std::string(8, '\0'));

  const std::string longest(64858, 'n');
  Field(longest.c_str(), &ok);
  EXPECT_EQ(ok, 1);
  const std::string tooLong(64859, 'n');
  Field(tooLong.c_str(), &ok);
  EXPECT_EQ(ok, 0);
}

}  // namespace
