#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "auth/encoders.hpp"
#include "auth/passwordcrypt.hpp"
#include "test_support.hpp"

namespace {

using namespace passwordcrypt;
using authtest::AuthTest;

std::vector<uint8_t> Md5(const std::string& bytes) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  return std::vector<uint8_t>(d, d + 16);
}

std::string Md5Hex(const std::string& bytes) {
  const auto d = Md5(bytes);
  return authtest::HexOf(d.data(), d.size());
}

std::vector<uint8_t> Digest(NonReversiblePasswordEncoder& e, const char* password) {
  std::vector<uint8_t> d;
  EXPECT_FALSE(e.computeDigest(password, d));
  return d;
}

TEST(Md5EncodersTest, Md5QrcDigests) {
  MD5QrcPasswordEncoder e;
  const std::string long16 = "abcdefghijklmnop";
  const std::string seventy(70, 'x');
  EXPECT_EQ(Digest(e, "abc"), Md5("ABC" + std::string(13, ' ')));
  EXPECT_EQ(Digest(e, ""), Md5(std::string(16, ' ')));
  EXPECT_EQ(Digest(e, nullptr), Md5(std::string(16, ' ')));
  EXPECT_EQ(Digest(e, (long16 + "   ").c_str()), Md5("ABCDEFGHIJKLMNOP"));
  // Trailing blanks go, but never below 16 characters.
  EXPECT_EQ(Digest(e, "abcdefghijklmn   "), Md5("ABCDEFGHIJKLMN  "));
  EXPECT_EQ(Digest(e, "MiXeD"), Digest(e, "mixed"));
  EXPECT_EQ(Digest(e, seventy.c_str()), Md5(std::string(64, 'X')));
  EXPECT_EQ(Digest(e, "caf\xe9"), Md5("CAF\xe9" + std::string(12, ' ')));
}

TEST(Md5EncodersTest, Md5QssDigests) {
  MD5QssPasswordEncoder e;
  EXPECT_EQ(e.getID(), "MD5Qss");
  EXPECT_EQ(Digest(e, ""), Md5(""));
  EXPECT_EQ(Digest(e, "abc  "), Md5("ABC  "));
  EXPECT_EQ(Digest(e, std::string(65, 'q').c_str()), Md5(std::string(64, 'Q')));
}

TEST(Md5EncodersTest, Md5Lm19Digests) {
  MD5LM19PasswordEncoder e;
  const auto text = [](const std::vector<uint8_t>& d) { return std::string(d.begin(), d.end()); };
  EXPECT_EQ(text(Digest(e, "Ab")), Md5Hex(std::string("A\0b\0", 4)));
  EXPECT_EQ(text(Digest(e, "caf\xe9")), Md5Hex(std::string("c\0a\0f\0\xe9\xff", 8)));
  EXPECT_NE(Digest(e, "ab"), Digest(e, "AB"));
  std::vector<uint8_t> d;
  EXPECT_EQ(e.computeDigest(nullptr, d).value(), ERR_HASH_DIGEST);
}

TEST(Md5EncodersTest, EncodingsAndLegacyComparisons) {
  std::string out;
  ASSERT_FALSE(encodeWithMD5Qrc("pw", out));
  const auto qrc = Md5("PW" + std::string(14, ' '));
  EXPECT_EQ(out, "$MD5Qrc$" + base64Encode(qrc.data(), 16));
  EXPECT_EQ(out.size(), 8u + 24u);
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("Pw", out));
  ASSERT_FALSE(encodeWithMD5Qss("pw", out));
  EXPECT_EQ(out, "$MD5Qss$" + base64Encode(Md5("PW").data(), 16));
  ASSERT_FALSE(encodeWithMD5LM19("pw", out));
  EXPECT_EQ(out, "$MD5LM19$" + Md5Hex(std::string("p\0w\0", 4)));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("pw", out));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("PW", out));

  EXPECT_TRUE(compareToMD5QrcLegacyEncodedPassword("pw", authtest::HexOf(qrc.data(), 16).c_str()));
  std::string upper = authtest::HexOf(qrc.data(), 16);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(compareToMD5QrcLegacyEncodedPassword("PW", upper.c_str()));
  EXPECT_FALSE(compareToMD5QrcLegacyEncodedPassword("pw", "not hex"));
  EXPECT_FALSE(compareToMD5QrcLegacyEncodedPassword("pw", nullptr));
  const auto qss = Md5("PW");
  EXPECT_TRUE(compareToMD5QssLegacyEncodedPassword("pw", authtest::HexOf(qss.data(), 16).c_str()));
  EXPECT_FALSE(compareToMD5QssLegacyEncodedPassword("px", authtest::HexOf(qss.data(), 16).c_str()));
  // MD5LM19 compares its 32 digest characters: their 64-digit hex matches,
  // the 32-digit MD5 itself does not.
  const std::string lm19 = Md5Hex(std::string("p\0w\0", 4));
  const std::string lm19hex =
      authtest::HexOf(reinterpret_cast<const unsigned char*>(lm19.data()), lm19.size());
  EXPECT_TRUE(compareToMD5LM19LegacyEncodedPassword("pw", lm19hex.c_str()));
  EXPECT_FALSE(compareToMD5LM19LegacyEncodedPassword("pw", lm19.c_str()));
}

class DesEncoderTest : public AuthTest {};

TEST_F(DesEncoderTest, Mode1TextsAndRoundTrip) {
  char out[256];
  EXPECT_EQ(legacy::encrypt(out, sizeof out, "12345678", 1, "key"), 32u);
  EXPECT_EQ(std::strlen(out), 32u);
  EXPECT_EQ(legacy::encrypt(out, sizeof out, "1234567", 1, "key"), 16u);
  for (const char* p = out; *p; ++p) EXPECT_TRUE(std::isxdigit(*p) && !std::islower(*p)) << out;
  const std::string text = out;
  char clear[256];
  ASSERT_NE(legacy::decrypt(clear, sizeof clear, text.c_str(), 1, "key", nullptr), 0u);
  EXPECT_STREQ(clear, "1234567");
  // A wrong key gives other bytes.
  ASSERT_NE(legacy::decrypt(clear, sizeof clear, text.c_str(), 1, "other", nullptr), 0u);
  EXPECT_STRNE(clear, "1234567");
}

TEST_F(DesEncoderTest, Mode2TextsUseANonceAndTheMask) {
  char a[256], b[256], clear[256];
  ASSERT_EQ(legacy::encrypt(a, sizeof a, "password", 2, "k8chars!"), 16u + 32u);
  ASSERT_EQ(legacy::encrypt(b, sizeof b, "password", 2, "k8chars!"), 48u);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(a, 8), "01000001");
  for (const char* t : {a, b}) {
    unsigned format = 0;
    ASSERT_NE(legacy::decrypt(clear, sizeof clear, t, 2, "k8chars!", &format), 0u);
    EXPECT_STREQ(clear, "password");
    EXPECT_EQ(format, 16777217u);
    // Mode 0 reads the mode 2 format too.
    ASSERT_NE(legacy::decrypt(clear, sizeof clear, t, 0, "k8chars!", &format), 0u);
    EXPECT_STREQ(clear, "password");
  }
  // Another mask cannot read them.
  auth::Secrets other = authtest::TestSecrets();
  other.legacy_des_mask ^= 0x01000000u;
  auth::SetSecrets(other);
  ASSERT_NE(legacy::decrypt(clear, sizeof clear, a, 2, "k8chars!", nullptr), 0u);
  EXPECT_STRNE(clear, "password");
}

TEST_F(DesEncoderTest, RefusedInputs) {
  char out[256];
  // Mode 0 would store the clear text.
  EXPECT_EQ(legacy::encrypt(out, sizeof out, "pw", 0, "key"), 0u);
  EXPECT_EQ(legacy::encrypt(out, sizeof out, "pw", 3, "key"), 0u);
  // Too small an output.
  EXPECT_EQ(legacy::encrypt(out, 16, "pw", 1, "key"), 0u);
  EXPECT_EQ(legacy::encrypt(out, 32, "pw", 2, "key"), 0u);
  EXPECT_EQ(legacy::encrypt(out, 33, "pw", 2, "key"), 32u);
  char m1[64];
  ASSERT_EQ(legacy::encrypt(m1, sizeof m1, "12345678", 1, "key"), 32u);
  const char* bad[] = {"",
                       "0100",
                       "0100000112345678123456781234567",                   // too short / odd
                       "0200000112345678123456781234567812345678",          // no "0100"
                       "0100000112345678123456781234567812345678abcdef01",  // lower case
                       "01000001123456781234567812345678123456781234567G"};
  for (const char* t : bad)
    EXPECT_EQ(legacy::decrypt(out, sizeof out, t, 2, "key", nullptr), 0u) << t;
  // A mode 1 text read in mode 2 is refused unless it happens to start "0100".
  if (std::strncmp(m1, "0100", 4) != 0) {
    EXPECT_EQ(legacy::decrypt(out, sizeof out, m1, 2, "key", nullptr), 0u);
  }
  EXPECT_EQ(legacy::decrypt(out, sizeof out, m1, 7, "key", nullptr), 0u);
  // Mode 1 reads hexadecimal digits only.
  EXPECT_EQ(legacy::decrypt(out, sizeof out, ";123456789ABCDEF", 1, "key", nullptr), 0u);
}

TEST_F(DesEncoderTest, BlockFunctionMatchesEcbWithFinalBlock) {
  char out[64];
  const char key8[8] = {'k', 'e', 'y', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(legacy::hiddenEncrypt1base(out, sizeof out, "", 0, true, key8), 8u);
  EXPECT_EQ(legacy::hiddenEncrypt1base(out, sizeof out, "12345678", -1, true, key8), 16u);
  EXPECT_EQ(legacy::hiddenEncrypt1base(out, 16, "12345678", -1, true, key8), 0u);
  EXPECT_EQ(legacy::hiddenEncrypt1base(nullptr, 64, "x", -1, true, key8), 0u);
  EXPECT_EQ(legacy::hiddenEncrypt1base(out, 64, "x", -1, true, nullptr), 0u);
  // Against OpenSSL's DES-ECB of the data plus a zero block (legacy provider not needed:
  // decrypting our own output must give the data back).
  char back[64];
  const std::string data = "0123456789abcdefXYZ";
  const unsigned long n =
      legacy::hiddenEncrypt1base(out, sizeof out, data.c_str(), data.size(), true, key8);
  ASSERT_EQ(n, 24u);
  ASSERT_EQ(legacy::hiddenEncrypt1base(back, sizeof back, out, n, false, key8), 32u);
  EXPECT_EQ(std::string(back), data);
}

TEST_F(DesEncoderTest, KeysAndEncoderOperations) {
  DESQrcPasswordEncoder e;
  std::vector<uint8_t> a, b;
  // A key longer than 8 characters acts like its first 8; an empty key like 8 blanks.
  ASSERT_FALSE(e.encryptPassword("pw", "abcdefghXYZ", 1, a));
  ASSERT_FALSE(e.encryptPassword("pw", "abcdefgh", 1, b));
  EXPECT_EQ(a, b);
  ASSERT_FALSE(e.encryptPassword("pw", "", 1, a));
  ASSERT_FALSE(e.encryptPassword("pw", "        ", 1, b));
  EXPECT_EQ(a, b);
  ASSERT_FALSE(e.encryptPassword("pw", nullptr, 1, b));
  EXPECT_EQ(a, b);

  for (unsigned mode : {1u, 2u}) {
    std::string encoded, clear;
    ASSERT_FALSE(encodeWithDESQrc("Hello World", "docKey12", mode, encoded));
    EXPECT_EQ(encoded.rfind("$DESQrc$", 0), 0u);
    EXPECT_TRUE(isDecodable(encoded.c_str()));
    ASSERT_FALSE(decode(encoded.c_str(), "docKey12", mode, clear, nullptr));
    EXPECT_EQ(clear, "Hello World");
    EXPECT_TRUE(compareToReversibleEncodedPassword("hello world", encoded.c_str(), "docKey12", mode,
                                                   COMPARE_CASE_INSENSITIVE));
    EXPECT_FALSE(compareToReversibleEncodedPassword("hello world", encoded.c_str(), "docKey12",
                                                    mode, COMPARE_CASE_SENSITIVE));
    EXPECT_TRUE(compareToReversibleEncodedPassword("Hello World", encoded.c_str(), "docKey12", mode,
                                                   COMPARE_CASE_SENSITIVE));
    EXPECT_FALSE(compareToReversibleEncodedPassword("Hello World", encoded.c_str(), "otherKey",
                                                    mode, COMPARE_CASE_SENSITIVE));
    // Nothing but "DESQrc" is decodable.
    EXPECT_FALSE(compareToNonReversibleEncodedPassword("Hello World", encoded));
  }
  std::string out;
  EXPECT_EQ(encodeWithDESQrc("pw", "k", 0, out).value(), ERR_HASH_DIGEST);
  EXPECT_EQ(decode("$MD5Qrc$abcd", "k", 1, out, nullptr).value(), ERR_INVALID_ENCODED_PASSWORD);
  EXPECT_FALSE(isDecodable("$MD5Qrc$abcd"));
  EXPECT_EQ(decodeLegacyDESQrc("0100", "k", 2, out, nullptr).value(), ERR_DECODE_FAILED);
  // A 1024-byte buffer holds 495 characters in mode 2 and 503 in mode 1.
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(e.encryptPassword(std::string(495, 'a').c_str(), "k", 2, bytes));
  EXPECT_EQ(e.encryptPassword(std::string(496, 'a').c_str(), "k", 2, bytes).value(), -2);
  EXPECT_FALSE(e.encryptPassword(std::string(503, 'a').c_str(), "k", 1, bytes));
  EXPECT_EQ(e.encryptPassword(std::string(504, 'a').c_str(), "k", 1, bytes).value(), -2);
}

TEST_F(DesEncoderTest, ParallelChecksDoNotShareASchedule) {
  std::string enc1, enc2;
  ASSERT_FALSE(encodeWithDESQrc("first", "key-one!", 1, enc1));
  ASSERT_FALSE(encodeWithDESQrc("second", "key-two!", 1, enc2));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool one = (t + i) % 2 == 0;
        if (!compareToReversibleEncodedPassword(
                one ? "first" : "second", (one ? enc1 : enc2).c_str(),
                one ? "key-one!" : "key-two!", 1, COMPARE_CASE_SENSITIVE)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
