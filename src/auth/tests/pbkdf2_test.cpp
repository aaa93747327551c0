#include <gtest/gtest.h>

#include <memory>

#include "auth/encoders.hpp"
#include "auth/passwordcrypt.hpp"
#include "test_support.hpp"

namespace {

using namespace passwordcrypt;
using authtest::AuthTest;

// PBKDF2-HMAC-SHA512(hex(HMAC-SHA512(key=password, msg=pepper)), salt, 25000, 64)
// computed by Python's hashlib, as Base64.
std::string IndependentDigest(const std::string& password, const auth::Secrets& secrets,
                              const std::vector<unsigned char>& salt) {
  const std::string script =
      "import base64,hashlib,hmac,sys;"
      "pw=bytes.fromhex(sys.argv[1]);pepper=bytes.fromhex(sys.argv[2]);salt=bytes.fromhex(sys.argv["
      "3]);"
      "h=hmac.new(pw,pepper,hashlib.sha512).hexdigest().encode();"
      "print(base64.b64encode(hashlib.pbkdf2_hmac('sha512',h,salt,25000,64)).decode())";
  const std::string command =
      std::string(ZELVO_PYTHON_PROGRAM) + " -c \"" + script + "\" '" +
      authtest::HexOf(reinterpret_cast<const unsigned char*>(password.data()), password.size()) +
      "' " + authtest::HexOf(secrets.pbkdf2_pepper.data(), 64) + " " +
      authtest::HexOf(salt.data(), salt.size());
  return authtest::RunCommand(command);
}

class Pbkdf2Test : public AuthTest {};

TEST_F(Pbkdf2Test, EncodingMatchesIndependentComputation) {
  struct Case {
    std::string password;
    EncodingType type;
    std::string hashed;  // the text the derivation sees
  };
  const Case cases[] = {
      {"Secret pass", ENCODING_CASE_SENSITIVE, "Secret pass"},
      {"Secret pass", ENCODING_CASE_INSENSITIVE, "SECRET PASS"},
      {"", ENCODING_CASE_SENSITIVE, ""},
      {"caf\xc3\xa9!", ENCODING_CASE_INSENSITIVE, "CAF\xc3\xa9!"},
  };
  for (const Case& c : cases) {
    PBKDF2PasswordEncoder encoder(c.type, PBKDF2_VERSION_1, nullptr);
    std::string out;
    ASSERT_FALSE(encoder.encodeNonReversible(c.password.c_str(), out));
    ASSERT_EQ(out.size(), 145u) << out;
    std::string header, digest;
    ASSERT_FALSE(parseEncodedPassword(out, header, digest));
    EXPECT_EQ(header.substr(0, 11), std::string("pbkdf2-1-") + (c.type == 1 ? "1" : "2") + "-");
    std::vector<unsigned char> salt;
    ASSERT_FALSE(base64Decode(header.substr(11).c_str(), salt));
    ASSERT_EQ(salt.size(), 32u);
    EXPECT_EQ(digest, IndependentDigest(c.hashed, authtest::TestSecrets(), salt)) << c.password;
  }
}

TEST_F(Pbkdf2Test, SaltsDifferAndCaseRules) {
  std::string a, b, ci;
  ASSERT_FALSE(encodeNonReversible("Pass Word", a));
  ASSERT_FALSE(encodeNonReversible("Pass Word", b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("Pass Word", a));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("Pass Word", b));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("pass word", a));
  ASSERT_FALSE(encodeNonReversibleCaseInsensitive("Pass Word", ci));
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("pASS wORD", ci));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("Pass  Word", ci));
  PBKDF2PasswordEncoder encoder(ENCODING_CASE_INSENSITIVE, PBKDF2_VERSION_1, nullptr);
  EXPECT_EQ(encoder.getID(), "pbkdf2-1");
}

TEST_F(Pbkdf2Test, OtherPepperDoesNotVerify) {
  std::string out;
  ASSERT_FALSE(encodeNonReversible("pw", out));
  auth::SetSecrets(auth::Secrets::Defaults());
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("pw", out));
  auth::SetSecrets(authtest::TestSecrets());
  EXPECT_TRUE(compareToNonReversibleEncodedPassword("pw", out));
}

TEST_F(Pbkdf2Test, MalformedSubHeaders) {
  const std::string salt44 = base64Encode(std::vector<unsigned char>(32, 7).data(), 32);
  const std::string salt31 = base64Encode(std::vector<unsigned char>(31, 7).data(), 31);
  const std::string salt33 = base64Encode(std::vector<unsigned char>(33, 7).data(), 33);
  struct Case {
    std::string header;
    int parse;     // result of parseEncoderParams
    bool creates;  // createFromEncodedPasswordHeader gives an encoder
  };
  const Case cases[] = {
      {"pbkdf2-1-2-" + salt44, 0, true},
      {"pbkdf2-1-1-" + salt44, 0, true},
      {"pbkdf2-2-2-" + salt44, -3, false},
      {"pbkdf2-1-0-" + salt44, -3, false},
      {"pbkdf2-1-3-" + salt44, -3, false},
      {"pbkdf2-1-" + salt44, -3, false},
      {"pbkdf2-1-2-" + salt44 + "-x", -3, false},
      {"pbkdf2--2-" + salt44, -3, false},
      {"pbkdf2-x-2-" + salt44, -3, false},
      {"pbkdf3-1-2-" + salt44, -3, false},
      {"pbkdf2-1-2-", -6, false},
      {"pbkdf2-1-2-" + salt31, 0, false},
      {"pbkdf2-1-2-" + salt33, 0, false},
  };
  for (const Case& c : cases) {
    std::string name;
    PBKDF2EncoderVersion version;
    EncodingType type;
    std::vector<uint8_t> salt;
    EXPECT_EQ(PBKDF2PasswordEncoder::parseEncoderParams(c.header.c_str(), name, version, type, salt)
                  .value(),
              c.parse)
        << c.header;
    std::unique_ptr<PBKDF2PasswordEncoder> encoder(
        PBKDF2PasswordEncoder::createFromEncodedPasswordHeader(c.header.c_str()));
    EXPECT_EQ(encoder != nullptr, c.creates) << c.header;
  }
  // A stored text whose salt is 31 or 33 bytes matches nothing.
  std::string good;
  ASSERT_FALSE(encodeNonReversible("pw", good));
  std::string header, digest;
  ASSERT_FALSE(parseEncodedPassword(good, header, digest));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("pw", "$pbkdf2-1-2-" + salt31 + "$" + digest));
  EXPECT_FALSE(compareToNonReversibleEncodedPassword("pw", "$pbkdf2-1-2-" + salt33 + "$" + digest));
}

TEST_F(Pbkdf2Test, ShortSaltIsRefused) {
  PBKDF2PasswordEncoder encoder(ENCODING_CASE_SENSITIVE, PBKDF2_VERSION_1, nullptr);
  ASSERT_FALSE(encoder.generateSalt(8));
  std::vector<uint8_t> digest;
  EXPECT_EQ(encoder.computeDigest("pw", digest).value(), ERR_HASH_DIGEST);
}

TEST_F(Pbkdf2Test, EncoderFromHeaderReproducesDigest) {
  std::string out;
  ASSERT_FALSE(encodeNonReversible("again", out));
  std::string header, digest;
  ASSERT_FALSE(parseEncodedPassword(out, header, digest));
  std::unique_ptr<PBKDF2PasswordEncoder> encoder(
      PBKDF2PasswordEncoder::createFromEncodedPasswordHeader(header.c_str()));
  ASSERT_TRUE(encoder);
  std::string again;
  ASSERT_FALSE(encoder->encodeNonReversible("again", again));
  EXPECT_EQ(again, out);
  std::vector<uint8_t> bytes;
  ASSERT_FALSE(base64Decode(digest.c_str(), bytes));
  bool match = false;
  ASSERT_FALSE(encoder->verifyAgainstDigest("again", bytes.data(), bytes.size(), match));
  EXPECT_TRUE(match);
  ASSERT_FALSE(encoder->verifyAgainstDigest("Again", bytes.data(), bytes.size(), match));
  EXPECT_FALSE(match);
}

}  // namespace
