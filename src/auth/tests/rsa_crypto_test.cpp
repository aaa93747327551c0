#include "auth/rsa_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace {

using authtest::AuthTest;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const void* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// A 2048-bit key made by the openssl program, its public half and an
// encrypted traditional PEM of it under the injected passphrase.
class RsaTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    RSACryptoInit();
    ClearKeys();
    const std::string ossl = ZELVO_OPENSSL_PROGRAM;
    key_ = root_ + "/key.pem";
    pub_ = root_ + "/pub.pem";
    enc_ = root_ + "/enc.pem";
    ASSERT_EQ(std::system((ossl + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           key_ + " 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((ossl + " pkey -in " + key_ + " -pubout -out " + pub_).c_str()), 0);
    ASSERT_EQ(
        std::system((ossl + " rsa -in " + key_ + " -aes128 -traditional -passout pass:" +
                     authtest::TestSecrets().rsa_key_passphrase + " -out " + enc_ + " 2>/dev/null")
                        .c_str()),
        0);
  }
  void TearDown() override {
    RSACryptoExit();
    AuthTest::TearDown();
  }
  std::string Openssl(const std::string& args) {
    return authtest::RunCommand(std::string(ZELVO_OPENSSL_PROGRAM) + " " + args);
  }
  std::string key_, pub_, enc_;
};

TEST_F(RsaTest, MessyPemLoadsLikeTheCleanBlock) {
  const std::string clean = ReadFile(pub_);
  std::string messy = "Here is the key:\r\n\r\n";
  std::istringstream lines(clean);
  std::string line;
  while (std::getline(lines, line)) messy += line + "\r\n\r\n\n";
  messy += "thanks\r\n";
  char* normal = nullptr;
  EXPECT_EQ(FormatAsKeyInputBuff(messy.c_str(), &normal), 1);
  EXPECT_STREQ(normal, clean.c_str());
  std::free(normal);

  ASSERT_EQ(SetPublicKeyFromBuffer(messy.c_str(), static_cast<unsigned>(messy.size())), 1u);
  char* out = nullptr;
  int length = 0;
  ASSERT_EQ(GetPublicKeyToBuffer(&out, &length), 1u);
  EXPECT_EQ(std::string(out, length), clean);
  EXPECT_EQ(out[length], '\0');
  std::free(out);
  EXPECT_EQ(IsPublicKeyValid(messy.c_str()), 1u);

  unsigned char* body = nullptr;
  ASSERT_EQ(FormatAsBase64Buff(messy.c_str(), &body), 1);
  const std::string b64 = reinterpret_cast<char*>(body);
  std::free(body);
  EXPECT_EQ(b64.size(), 392u);
  EXPECT_EQ(b64.find_first_of(" \r\n\t-"), std::string::npos);
  EXPECT_EQ(FormatAsBase64Buff("no key here", &body), 0);
}

TEST_F(RsaTest, EncryptAndSignWithTheCurrentKey) {
  unsigned char data[256];
  for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i * 11 + 1);
  char* out = nullptr;
  int length = -1;
  EXPECT_EQ(PublicEncrypt(data, 16, &out, &length), 64u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(PrivateDecrypt(data, 16, &out, &length), 64u);

  const std::string pem = ReadFile(pub_);
  ASSERT_EQ(SetPublicKeyFromBuffer(pem.c_str(), static_cast<unsigned>(pem.size())), 1u);
  ASSERT_EQ(PublicEncrypt(data, 245, &out, &length), 1u);
  EXPECT_EQ(length, 256);
  WriteFile(root_ + "/ct.bin", out, static_cast<std::size_t>(length));
  std::free(out);
  // The openssl program decrypts it with the private key.
  EXPECT_EQ(Openssl("pkeyutl -decrypt -inkey " + key_ + " -in " + root_ +
                    "/ct.bin | od -An -tx1 -v | tr -d ' \\n'"),
            authtest::HexOf(data, 245));
  // Too long for PKCS #1 v1.5: refused with an error code.
  out = nullptr;
  const unsigned long refused = PublicEncrypt(data, 246, &out, &length);
  EXPECT_NE(refused, 1u);
  EXPECT_NE(refused, 64u);
  EXPECT_EQ(out, nullptr);
  EXPECT_STRNE(RSACryptoGetErrorString(refused), "");

  // Signature block with the private key, checked by the openssl program
  // and recovered with the public key.
  const std::string enc = ReadFile(enc_);
  ASSERT_EQ(SetPrivateKeyFromBuffer(enc.c_str(), static_cast<unsigned>(enc.size())), 1u);
  unsigned char* challenge = nullptr;
  ASSERT_EQ(GenerateRandomBuffer(&challenge), 1u);
  EXPECT_EQ(challenge[128], 0);
  ASSERT_EQ(PrivateEncrypt(challenge, 100, &out, &length), 1u);
  ASSERT_EQ(length, 256);
  WriteFile(root_ + "/sig.bin", out, 256);
  EXPECT_EQ(Openssl("pkeyutl -verifyrecover -pubin -inkey " + pub_ + " -in " + root_ +
                    "/sig.bin | od -An -tx1 -v | tr -d ' \\n'"),
            authtest::HexOf(challenge, 100));
  const std::string signature(out, 256);
  std::free(out);
  ASSERT_EQ(SetPublicKeyFromBuffer(pem.c_str(), static_cast<unsigned>(pem.size())), 1u);
  ASSERT_EQ(
      PublicDecrypt(reinterpret_cast<const unsigned char*>(signature.data()), 256, &out, &length),
      1u);
  EXPECT_EQ(std::string(out, length), std::string(reinterpret_cast<char*>(challenge), 100));
  std::free(out);
  // A changed signature does not recover.
  std::string bad = signature;
  bad[10] ^= 1;
  out = nullptr;
  EXPECT_NE(PublicDecrypt(reinterpret_cast<const unsigned char*>(bad.data()), 256, &out, &length),
            1u);
  EXPECT_EQ(out, nullptr);
  std::free(challenge);

  // Round trip through the private key.
  ASSERT_EQ(SetPrivateKeyFromBuffer(enc.c_str(), static_cast<unsigned>(enc.size())), 1u);
  ASSERT_EQ(PublicEncrypt(data, 32, &out, &length), 1u);
  const std::string ct(out, length);
  std::free(out);
  ASSERT_EQ(PrivateDecrypt(reinterpret_cast<const unsigned char*>(ct.data()), 256, &out, &length),
            1u);
  EXPECT_EQ(std::string(out, length), std::string(reinterpret_cast<char*>(data), 32));
  std::free(out);
}

TEST_F(RsaTest, PrivateKeyExportUsesTheConfiguredPassphrase) {
  const std::string enc = ReadFile(enc_);
  ASSERT_EQ(SetPrivateKeyFromBuffer(enc.c_str(), static_cast<unsigned>(enc.size())), 1u);
  char* out = nullptr;
  int length = 0;
  ASSERT_EQ(GetPrivateKeyToBuffer(&out, &length), 1u);
  const std::string exported(out, length);
  std::free(out);
  EXPECT_NE(exported.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(exported.find("AES-128-CBC"), std::string::npos);
  // The openssl program reads it with the same passphrase.
  WriteFile(root_ + "/exported.pem", exported.data(), exported.size());
  EXPECT_EQ(Openssl("pkey -in " + root_ + "/exported.pem -passin pass:" +
                    authtest::TestSecrets().rsa_key_passphrase + " -pubout"),
            Openssl("pkey -in " + key_ + " -pubout"));
  ASSERT_EQ(SetPrivateKeyFromBuffer(exported.c_str(), static_cast<unsigned>(exported.size())), 1u);

  // Another passphrase cannot read it, and then no key is loaded.
  auth::Secrets other = authtest::TestSecrets();
  other.rsa_key_passphrase = "different";
  auth::SetSecrets(other);
  EXPECT_NE(SetPrivateKeyFromBuffer(exported.c_str(), static_cast<unsigned>(exported.size())), 1u);
  unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(PublicEncrypt(data, 4, &out, &length), 64u);
}

TEST_F(RsaTest, InvalidKeyTextsLeaveNoKey) {
  const std::string pem = ReadFile(pub_);
  ASSERT_EQ(SetPublicKeyFromBuffer(pem.c_str(), static_cast<unsigned>(pem.size())), 1u);
  // Checking a text does not touch the current key.
  EXPECT_NE(IsPublicKeyValid("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), 1u);
  char* out = nullptr;
  int length = 0;
  unsigned char data[4] = {1, 2, 3, 4};
  ASSERT_EQ(PublicEncrypt(data, 4, &out, &length), 1u);
  std::free(out);
  EXPECT_NE(SetPublicKeyFromBuffer("garbage", 7), 1u);
  EXPECT_EQ(PublicEncrypt(data, 4, &out, &length), 64u);
}

// A key file whose modulus was damaged still parses; it is refused, as it
// would not decrypt what is encrypted for its own public key.
TEST_F(RsaTest, DamagedPrivateKeyIsRefused) {
  const std::string der = root_ + "/key.der";
  Openssl("rsa -in " + key_ + " -traditional -outform DER -out " + der + " 2>/dev/null");
  std::string bytes = ReadFile(der);
  ASSERT_GT(bytes.size(), 200u);
  // Sequence header (4), version (3), modulus header (4) and its sign byte: byte 40 is in the modulus.
  bytes[40] = static_cast<char>(bytes[40] ^ 0x10);
  std::ofstream(der, std::ios::binary | std::ios::trunc) << bytes;
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + Openssl("base64 -in " + der) +
                          "\n-----END RSA PRIVATE KEY-----\n";
  const std::string good = ReadFile(key_);
  ASSERT_EQ(SetPrivateKeyFromBuffer(good.c_str(), static_cast<unsigned>(good.size())), 1u);
  EXPECT_NE(SetPrivateKeyFromBuffer(pem.c_str(), static_cast<unsigned>(pem.size())), 1u);
  unsigned char data[4] = {1, 2, 3, 4};
  char* out = nullptr;
  int length = 0;
  EXPECT_EQ(PrivateEncrypt(data, 4, &out, &length), 64u) << "no key is left loaded";
  std::free(out);
}

TEST_F(RsaTest, GeneratedKeyPair) {
  ASSERT_EQ(GenerateKeyPair(), 1u);
  char* out = nullptr;
  int length = 0;
  ASSERT_EQ(GetPublicKeyToBuffer(&out, &length), 1u);
  WriteFile(root_ + "/gen.pem", out, static_cast<std::size_t>(length));
  std::free(out);
  EXPECT_NE(Openssl("pkey -pubin -in " + root_ + "/gen.pem -text -noout").find("4096 bit"),
            std::string::npos);
  unsigned char data[8] = {};
  ASSERT_EQ(PrivateEncrypt(data, 8, &out, &length), 1u);
  EXPECT_EQ(length, 512);
  std::free(out);
}

TEST(RsaTextTest, TextUtilities) {
  char* out = nullptr;
  EXPECT_EQ(FormatKeyForDisplay("a\nb\r\nc", &out), 1);
  EXPECT_STREQ(out, "a\r\nb\r\nc");
  std::string once = out;
  std::free(out);
  FormatKeyForDisplay(once.c_str(), &out);
  EXPECT_EQ(once, out);
  std::free(out);
  EXPECT_EQ(CountSubStr("aaaa", "aa"), 2);
  EXPECT_EQ(CountSubStr("abcabc", "bc"), 2);
  EXPECT_EQ(CountSubStr("abc", "x"), 0);
  out = ReplSubstr("aaaa", "aa", "b");
  EXPECT_STREQ(out, "bb");
  std::free(out);
  out = ReplSubstr("a.b.c", ".", "--");
  EXPECT_STREQ(out, "a--b--c");
  std::free(out);
  EXPECT_EQ(RSACryptoGetError(12345), 12345u);
}

}  // namespace
