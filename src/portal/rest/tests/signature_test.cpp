// The request signer: which key texts make a usable signer, the HMAC against
// values computed independently (Python's hmac), the exact-size buffers, and
// the settings file that may replace the tables.
#include <gtest/gtest.h>

#include <string>

#include "portal/rest/zelvo_signature.hpp"

namespace {

const char* const kDate = "1700000000";

TEST(SignatureTest, HmacMatchesIndependentValuesForEveryHash) {
  struct Case {
    const char* spec;
    const char* data;
    const char* hex;
  } cases[] = {
      {"11ABCDEFGHIJKLMNOPrest10", "body", "89c68955e03ea0a849d8aa03f879f94b4979f5b1"},
      {"11ABCDEFGHIJKLMNOPrest10", nullptr, "5a5eaf88424859c1dcd8b2f79ce5fa3fe3774847"},
      {"17xABCDEFGHIJKLMNOPQRST21", "body",
       "e65b8e3080f5e93b5d13b005705e002eddbee616162780045e9fa04c3b8ea1d9"},
      {"23xyABCDEFGHIJKLMNOPqq32", "body",
       "0a1189580c2bcd1d8b29b998a9e90e3ece9d10adee35262688c422e054e3b5a32bb8de9dab4dd9722f4a8d18a8"
       "4cb828"},
      {"29xyzABCDEFGHIJKLMNOPQRSTUVWXend43", "body",
       "c4498bfacf426e1150edc4b4087488a1728148c46426ef295f3178c2ad0c90bd400e8ac95f53942292eaea285b"
       "c35b668fd34bc2ac86f33f17d492000cdf9c01"},
  };
  for (const Case& c : cases) {
    ZelvoSignature signer(c.spec);
    ASSERT_TRUE(signer.IsValid()) << c.spec;
    const std::string expected = c.hex;
    const unsigned length = static_cast<unsigned>(expected.size());
    const auto* data = reinterpret_cast<const unsigned char*>(c.data);
    const unsigned data_length = c.data ? 4 : 0;
    // One byte more than the hex digits: they and a NUL.
    std::string buffer(length + 1, 'x');
    EXPECT_EQ(signer.HashDataAsHexString(kDate, data, data_length, &buffer[0], length + 1),
              static_cast<int>(length + 1))
        << c.spec;
    EXPECT_EQ(buffer, expected + '\0') << c.spec;
    // Exactly the hex digits: no NUL.
    std::string exact(length + 1, 'x');
    EXPECT_EQ(signer.HashDataAsHexString(kDate, data, data_length, &exact[0], length),
              static_cast<int>(length));
    EXPECT_EQ(exact, expected + 'x');
    // One byte short: the needed size, nothing written.
    std::string short_buffer(length, 'x');
    EXPECT_EQ(signer.HashDataAsHexString(kDate, data, data_length, &short_buffer[0], length - 1),
              static_cast<int>(length));
    EXPECT_EQ(short_buffer, std::string(length, 'x'));
    // The raw form: half as long, same bytes.
    unsigned char raw[64];
    EXPECT_EQ(signer.HashData(kDate, data, data_length, raw, length / 2 - 1),
              static_cast<int>(length / 2));
    ASSERT_EQ(signer.HashData(kDate, data, data_length, raw, sizeof raw),
              static_cast<int>(length / 2));
    char first[3];
    snprintf(first, sizeof first, "%02x", raw[0]);
    EXPECT_EQ(std::string(first), expected.substr(0, 2));
  }
}

TEST(SignatureTest, UnusableKeyTextsGiveInvalidSigners) {
  const char* const cases[] = {
      nullptr,
      "",
      "111",                          // three characters: no hash code
      "1xABCDEFGHIJKLMNOPrest10",     // key code not two digits
      "12ABCDEFGHIJKLMNOPrest10",     // key code not in the table
      "11ABCDEFGH10",                 // too short for its key segment
      "11ABCDEFGHIJKLMNOPrest1x",     // hash code not two digits
      "11ABCDEFGHIJKLMNOPrest11",     // hash code not in the table
  };
  for (const char* spec : cases) {
    ZelvoSignature signer(spec);
    EXPECT_FALSE(signer.IsValid()) << (spec ? spec : "(null)");
    EXPECT_FALSE(signer.CheckValidity());
    unsigned char out[64] = {};
    EXPECT_EQ(signer.HashData(kDate, nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(out[0], 0);
  }
}

TEST(SignatureTest, RefusesMissingInputsAndResetsForGood) {
  ZelvoSignature signer("11ABCDEFGHIJKLMNOPrest10");
  unsigned char out[20];
  EXPECT_EQ(signer.HashData(nullptr, nullptr, 0, out, sizeof out), -1);
  EXPECT_EQ(signer.HashData(kDate, nullptr, 0, nullptr, sizeof out), -1);
  EXPECT_EQ(signer.HashData(kDate, nullptr, 3, out, sizeof out), -1);
  EXPECT_EQ(ZelvoSignature::GetHashCodeFromInputString("1110", 3), -1);
  EXPECT_EQ(ZelvoSignature::GetSecretKeyCodeFromInputString(nullptr), -1);
  EXPECT_EQ(ZelvoSignature::GetDigestLengthFromHashType(ZelvoSignature::HASH_NONE), 0u);
  EXPECT_EQ(ZelvoSignature::GetEvpMdFromInputString("11xx43", 6), EVP_sha512());
  signer.Reset();
  EXPECT_FALSE(signer.IsValid());
  EXPECT_EQ(signer.Spec(), nullptr);
  EXPECT_EQ(signer.HashData(kDate, nullptr, 0, out, sizeof out), -1);
}

TEST(SignatureTest, TableFileNeedsTenWellFormedEntriesOfEach) {
  std::string complete;
  for (int i = 0; i < 10; ++i)
    complete += "key " + std::to_string(10 + i) + " 2 16\nhash " + std::to_string(50 + i) + " " +
                std::to_string(1 + i % 4) + "\n";
  ZelvoSignature::SecretKeyInfoMap keys;
  ZelvoSignature::HashTypeMap hashes;
  ASSERT_TRUE(ZelvoSignature::ParseTables("# ours\n" + complete, keys, hashes));
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.at(12), (ZelvoSignature::SecretKeyInfo{2, 16}));
  EXPECT_EQ(hashes.at(53), ZelvoSignature::HASH_SHA512);
  const std::string broken[] = {
      complete.substr(0, complete.rfind("hash")),  // nine hash entries
      complete + "hash 60 5\n",                     // no such hash type
      complete + "key 100 2 16\n",                  // code beyond two digits
      complete + "key 10 2 0\n",                    // empty segment
      complete + "key 10 2 16 extra\n",
      complete + "colour 1\n",
  };
  for (const std::string& text : broken) {
    ZelvoSignature::SecretKeyInfoMap k;
    ZelvoSignature::HashTypeMap h;
    EXPECT_FALSE(ZelvoSignature::ParseTables(text, k, h)) << text;
    EXPECT_TRUE(k.empty());
  }
}

}  // namespace
