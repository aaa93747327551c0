#include "auth/passwordcrypt.hpp"

#include <gtest/gtest.h>

#include "auth/encoders.hpp"
#include "test_support.hpp"

namespace {

using namespace passwordcrypt;
using authtest::AuthTest;

TEST(PasswordCryptFormatTest, ParseRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* header;
    const char* digest;
  };
  const Case cases[] = {
      {"$a$b", true, "a", "b"},
      {"$$$$", true, "$$", ""},
      {"$$$", false, "", ""},
      {"$abcdefghijklmnop", false, "", ""},  // the only "$" is the first character
      {"abc$def", false, "", ""},
      {"", false, "", ""},
      {"$MD5Qrc$pbkdf2-1-2-x$digest", true, "MD5Qrc$pbkdf2-1-2-x", "digest"},
      {"$hdr$", true, "hdr", ""},
  };
  for (const Case& c : cases) {
    std::string header, digest;
    const auto ec = parseEncodedPassword(c.text, header, digest);
    EXPECT_EQ(!ec, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(header, c.header) << c.text;
      EXPECT_EQ(digest, c.digest) << c.text;
    } else {
      EXPECT_EQ(ec.value(), ERR_INVALID_ENCODED_PASSWORD) << c.text;
      EXPECT_EQ(&ec.category(), &PasswordEncoderCategory::instance());
    }
  }
  std::string part;
  EXPECT_FALSE(getEncodedPasswordHeader("$MD5Qrc$xyz", part));
  EXPECT_EQ(part, "MD5Qrc");
  EXPECT_FALSE(getCryptedPassword("$MD5Qrc$xyz", part));
  EXPECT_EQ(part, "xyz");
  EXPECT_EQ(getCryptedPassword(nullptr, part).value(), -3);
  EXPECT_TRUE(usesNewEncodingFormat("$x"));
  EXPECT_FALSE(usesNewEncodingFormat("0100AB"));
  EXPECT_FALSE(usesNewEncodingFormat(nullptr));
}

TEST(PasswordCryptFormatTest, CategoryMessages) {
  const auto& cat = PasswordEncoderCategory::instance();
  EXPECT_STREQ(cat.name(), "passhash");
  EXPECT_EQ(cat.message(-3), "passhash - -3 - Invalid encoded password");
  EXPECT_EQ(cat.message(-6), "passhash - -6 - Invalid encoded string");
  EXPECT_EQ(cat.message(-1), "passhash - -1 - Error generating random bytes");
  EXPECT_EQ(cat.message(-4), "passhash - -4 - Password not decodable");
  EXPECT_EQ(cat.message(7), "passhash - 7 - Unknown error");
  EXPECT_FALSE(success());
  EXPECT_EQ(&success().category(), &boost::system::generic_category());
}

TEST(PasswordCryptUtilTest, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("abc", 3, "abc", 3));
  EXPECT_FALSE(constantTimeEquals("abc", 3, "abcd", 4));
  EXPECT_FALSE(constantTimeEquals("abc", 3, "abd", 3));
  EXPECT_TRUE(constantTimeEquals("", 0, "", 0));
  EXPECT_FALSE(constantTimeEquals("", 0, "a", 1));
}

TEST(PasswordCryptUtilTest, HexAndBase64) {
  const unsigned char bytes[] = {0x00, 0x7f, 0xab, 0xff};
  char hex[9];
  hexlify(bytes, 4, hex);
  EXPECT_STREQ(hex, "007fabff");
  std::vector<unsigned char> back;
  EXPECT_FALSE(unhexlify("007FabFF", back));
  EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + 4));
  EXPECT_EQ(unhexlify("abc", back).value(), ERR_INVALID_ENCODED_STRING);
  EXPECT_EQ(unhexlify("zz", back).value(), ERR_INVALID_ENCODED_STRING);

  EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char*>("foob"), 4), "Zm9vYg==");
  EXPECT_EQ(base64Encode(nullptr, 0), "");
  std::vector<unsigned char> big(200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 3);
  const std::string text = base64Encode(big.data(), big.size());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_FALSE(base64Decode(text.c_str(), back));
  EXPECT_EQ(back, big);
  EXPECT_EQ(base64Decode("", back).value(), ERR_INVALID_ENCODED_STRING);
  EXPECT_EQ(base64Decode("!!!!", back).value(), ERR_INVALID_ENCODED_STRING);
}

TEST(PasswordCryptUtilTest, RandomBytesDiffer) {
  unsigned char a[32], b[32];
  ASSERT_FALSE(generateRandomBytes(a, sizeof a));
  ASSERT_FALSE(generateRandomBytes(b, sizeof b));
  EXPECT_FALSE(constantTimeEquals(a, sizeof a, b, sizeof b));
}

TEST(PasswordCryptUtilTest, ExtractCryptedPassword) {
  MD5QrcPasswordEncoder encoder;
  std::vector<uint8_t> out;
  EXPECT_FALSE(encoder.extractCryptedPassword("$DESQrc$Zm9vYg==", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foob");
  EXPECT_FALSE(encoder.extractCryptedPassword("x#Zm9v", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "foo");
  EXPECT_EQ(encoder.extractCryptedPassword("$DESQrc$", out).value(), -3);
  EXPECT_EQ(encoder.extractCryptedPassword("nothing", out).value(), -3);
}

class PasswordCompareTest : public AuthTest {};

TEST_F(PasswordCompareTest, EmptyPasswordsAndMalformedTexts) {
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("", ""));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("x", ""));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("", "$$$$"));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("x", "$$$$"));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("x", "$DESQrc$abcd"));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("x", "$unknown$abcd"));
  std::string empty;
  ASSERT_FALSE(encodeNonReversible("", empty));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("", empty));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword(" ", empty));
}

TEST_F(PasswordCompareTest, ChainsReplayEveryStageInOrder) {
  const PasswordEncoderType stages[] = {ENCODER_MD5QRC, ENCODER_PBKDF2};
  std::string chained;
  ASSERT_FALSE(chainEncodeNonReversible("Secret", stages, 2, ENCODING_CASE_SENSITIVE, chained));
  std::string header, digest;
  ASSERT_FALSE(parseEncodedPassword(chained, header, digest));
  EXPECT_EQ(header.rfind("MD5Qrc$pbkdf2-1-2-", 0), 0u) << header;
  EXPECT_EQ(digest.size(), 88u);
  // MD5Qrc upper-cases, so the chain accepts any case.
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("Secret", chained));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("sEcReT", chained));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("Secret1", chained));
  // The sub-headers swapped: no longer the same computation.
  const std::size_t cut = header.find('$');
  const std::string swapped =
      "$" + header.substr(cut + 1) + "$" + header.substr(0, cut) + "$" + digest;
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("Secret", swapped));
  EXPECT_TRUE(usesCurrentNonReversibleEncoder(chained.c_str()));
}

TEST_F(PasswordCompareTest, ChainStagesAndRefusals) {
  std::string out = "unchanged";
  const PasswordEncoderType bad[] = {ENCODER_MD5QRC, static_cast<PasswordEncoderType>(3)};
  EXPECT_EQ(chainEncodeNonReversible("pw", bad, 2, ENCODING_CASE_SENSITIVE, out).value(), -3);
  const PasswordEncoderType bad5[] = {static_cast<PasswordEncoderType>(5)};
  EXPECT_EQ(chainEncodeNonReversible("pw", bad5, 1, ENCODING_CASE_SENSITIVE, out).value(), -3);
  // No stages would store the clear password: refused.
  EXPECT_EQ(chainEncodeNonReversible("pw", bad, 0, ENCODING_CASE_SENSITIVE, out).value(), -3);
  EXPECT_EQ(out, "unchanged");

  // Case-insensitive only in the first stage.
  const PasswordEncoderType two[] = {ENCODER_PBKDF2, ENCODER_PBKDF2};
  ASSERT_FALSE(chainEncodeNonReversible("MiXed", two, 2, ENCODING_CASE_INSENSITIVE, out));
  std::string header, digest;
  ASSERT_FALSE(parseEncodedPassword(out, header, digest));
  EXPECT_EQ(header.rfind("pbkdf2-1-1-", 0), 0u);
  EXPECT_NE(header.find("$pbkdf2-1-2-"), std::string::npos);
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("mixed", out));

  const PasswordEncoderType md5s[] = {ENCODER_MD5QSS, ENCODER_MD5LM19};
  ASSERT_FALSE(chainEncodeNonReversible("abc", md5s, 2, ENCODING_CASE_SENSITIVE, out));
  EXPECT_EQ(out.rfind("$MD5Qss$MD5LM19$", 0), 0u);
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("ABC", out));
  EXPECT_FALSE(usesCurrentNonReversibleEncoder(out.c_str()));
}

TEST_F(PasswordCompareTest, LayeredReencodingUpgradesLegacyDigests) {
  std::string md5, upgraded;
  ASSERT_FALSE(encodeWithMD5Qrc("Password1", md5));
  ASSERT_FALSE(encodeNonReversible(md5.c_str(), upgraded, true));
  std::string header, digest;
  ASSERT_FALSE(parseEncodedPassword(upgraded, header, digest));
  EXPECT_EQ(header.rfind("MD5Qrc$pbkdf2-1-2-", 0), 0u);
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("password1", upgraded));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("password2", upgraded));
  EXPECT_TRUE(usesCurrentNonReversibleEncoder(upgraded.c_str()));
  EXPECT_FALSE(usesCurrentNonReversibleEncoder(md5.c_str()));

  ASSERT_FALSE(encodeNonReversibleCaseInsensitive(md5.c_str(), upgraded, true));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("PASSWORD1", upgraded));
  std::string out;
  EXPECT_EQ(encodeNonReversible("not encoded", out, true).value(), -3);
}

TEST_F(PasswordCompareTest, CurrentEncoderTest) {
  std::string cs, ci;
  ASSERT_FALSE(encodeNonReversible("a", cs));
  ASSERT_FALSE(encodeNonReversibleCaseInsensitive("a", ci));
  EXPECT_TRUE(usesCurrentNonReversibleEncoder(cs.c_str()));
  EXPECT_TRUE(usesCurrentNonReversibleEncoder(ci.c_str()));
  std::string md5;
  ASSERT_FALSE(encodeWithMD5LM19("a", md5));
  EXPECT_FALSE(usesCurrentNonReversibleEncoder(md5.c_str()));
  EXPECT_FALSE(usesCurrentNonReversibleEncoder("0100ABCDEF0123456789ABCDEF012345"));
  EXPECT_FALSE(usesCurrentNonReversibleEncoder(nullptr));
}

}  // namespace
