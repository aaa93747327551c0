// Protected values, the key block and the body checksum. DES results are
// checked against OpenSSL's own DES (and vectors made with
// "openssl enc -des-ecb -nopad").
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_keys.hpp"
#include "test_schema.hpp"

namespace {

using namespace kyxml_test;

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Reference: DES-ECB of the zero-padded text (one block more than its full
// blocks) with OpenSSL.
std::string OpensslScheme1(const std::string& text, const unsigned char key8[8]) {
  DES_cblock key;
  std::memcpy(key, key8, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  size_t blocks = text.size() / 8 + 1;
  std::vector<unsigned char> in(blocks * 8, 0), out(blocks * 8, 0);
  std::memcpy(in.data(), text.data(), text.size());
  for (size_t b = 0; b < blocks; ++b) {
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(&in[8 * b]),
                    reinterpret_cast<DES_cblock*>(&out[8 * b]), &schedule, DES_ENCRYPT);
  }
  return ToHex(out.data(), out.size());
}

std::string Encipher(const std::string& text, unsigned scheme, const char* key) {
  char area[1025];
  unsigned n = KyXmlTagInstance::EncipherValue(area, sizeof(area), text.c_str(), scheme, key);
  return n == 0 ? std::string("<failed>") : std::string(area);
}

TEST(KyXmlProtectTest, Scheme1MatchesOpensslVectors) {
  // openssl enc -des-ecb -nopad -K <value key> on the zero-padded text.
  EXPECT_EQ(Encipher("secret", 1, "abc"), "05D972E5BC1B732F");
  EXPECT_EQ(Encipher("12345678", 1, nullptr), "AB4EA8AFB71D43B070FD58BE41BA6DE9");
  EXPECT_EQ(Encipher("", 1, "k").size(), 16u);

  const char* keys[] = {nullptr, "", "a", "abcdefgh", "abcdefghijk"};
  const std::string texts[] = {"", "x", "1234567", "12345678", "a longer text \xC3\xA9 with UTF-8"};
  for (const char* key : keys) {
    unsigned char key8[8];
    KyXmlTagInstance::MakeValueKey(key, key8);
    for (const std::string& text : texts) {
      std::string cipher = Encipher(text, 1, key);
      EXPECT_EQ(cipher, OpensslScheme1(text, key8)) << (key ? key : "(null)") << " / " << text;
      char plain[1025];
      ASSERT_NE(KyXmlTagInstance::DecipherValue(plain, 1024, cipher.c_str(), 1, key, nullptr), 0u);
      EXPECT_EQ(std::string(plain), text);
    }
  }
}

TEST(KyXmlProtectTest, Scheme2FormAndRoundTrip) {
  std::string cipher = Encipher("12345678", 2, nullptr);
  ASSERT_EQ(cipher.size(), 48u);
  EXPECT_EQ(cipher.substr(0, 8), "01000001");
  // Undo the mask by hand and decipher with OpenSSL.
  std::vector<unsigned char> bytes = FromHex(cipher);
  auto le = [&](size_t i) {
    return static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
  };
  const unsigned char* guard = kyxml::kDefaultDefaultValueKey;
  std::uint32_t mask =
      le(4) ^
      (static_cast<std::uint32_t>(guard[0]) | (static_cast<std::uint32_t>(guard[1]) << 8) |
       (static_cast<std::uint32_t>(guard[2]) << 16) | (static_cast<std::uint32_t>(guard[3]) << 24));
  std::string unmasked;
  for (size_t i = 8; i < bytes.size(); i += 4) {
    std::uint32_t w = le(i) ^ mask;
    unsigned char b[4] = {static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                          static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
    unmasked += ToHex(b, 4);
  }
  EXPECT_EQ(unmasked, "AB4EA8AFB71D43B070FD58BE41BA6DE9");

  char plain[1025];
  unsigned header = 0;
  ASSERT_NE(KyXmlTagInstance::DecipherValue(plain, 1024, cipher.c_str(), 2, nullptr, &header), 0u);
  EXPECT_STREQ(plain, "12345678");
  EXPECT_EQ(header, 0x01000001u);
  // Two encipherments differ (random mask) but decipher alike.
  EXPECT_NE(Encipher("12345678", 2, nullptr), cipher);

  // Another key yields other text, not a failure.
  ASSERT_NE(KyXmlTagInstance::DecipherValue(plain, 1024, cipher.c_str(), 2, "other", &header), 0u);
  EXPECT_STRNE(plain, "12345678");

  // Malformed scheme-2 texts are refused.
  const std::string bad[] = {cipher.substr(0, 31), cipher.substr(0, 40), "0200" + cipher.substr(4),
                             cipher.substr(0, 32) + "GGGGGGGGGGGGGGGG"};
  for (const std::string& text : bad) {
    EXPECT_EQ(KyXmlTagInstance::DecipherValue(plain, 1024, text.c_str(), 0, nullptr, &header), 0u)
        << text;
  }
}

TEST(KyXmlProtectTest, OutputLimits) {
  EXPECT_EQ(Encipher(std::string(503, 'a'), 2, nullptr).size(), 1024u);
  EXPECT_EQ(Encipher(std::string(504, 'a'), 2, nullptr), "<failed>");
  EXPECT_EQ(Encipher(std::string(511, 'a'), 1, nullptr).size(), 1024u);
  EXPECT_EQ(Encipher(std::string(512, 'a'), 1, nullptr), "<failed>");
}

TEST(KyXmlProtectTest, BodyChecksum) {
  const std::string head = "<?xml ?>\n<!doctype x 1 [0] \"y\" !>";
  EXPECT_EQ(KyXmlTree::ComputeBodyChecksum((head + "abcde").c_str()), 0x64636261u);
  EXPECT_EQ(KyXmlTree::ComputeBodyChecksum((head + "abc").c_str()), kyxml::kChecksumSubstitute);
  EXPECT_EQ(KyXmlTree::ComputeBodyChecksum(head.c_str()), 0u);  // no body
  // Computed by hand for the fixture.
  EXPECT_EQ(KyXmlTree::ComputeBodyChecksum(ReadFile(DataPath("strict.xml")).c_str()), 0x70295731u);
}

TEST(KyXmlProtectTest, StrictLoadChecksTheDoctypeBlock) {
  const std::string fixture = ReadFile(DataPath("strict.xml"));
  {
    TestConfig config;
    Messages messages;
    config.SetMessageHandler(&messages);
    ASSERT_EQ(config.Load(fixture.c_str(), true), 0u) << messages.All();
    EXPECT_EQ(config.GetTreeInstance()->GetEncryptionMode(), 1u);
    EXPECT_STREQ(config.GetTreeInstance()->GetPrivKey(), "ab12cd34");
    const unsigned general[] = {kGeneral};
    EXPECT_STREQ(
        config.Jump(general, 1)->GetStringAttributeValueOf(kPassword)->GetValue()->GetUtf8(), "pw");
  }
  size_t body = fixture.find("!>") + 2;
  size_t block = fixture.find('[') + 1;
  struct Case {
    const char* name;
    size_t offset;
    char byte;
    unsigned result;
  } cases[] = {
      {"body byte changed", fixture.find("99", body), '8', 12},
      {"random block digit changed", block + 20, 'A', 0},
      {"lower-case checksum position", block, 'a', 12},
  };
  for (const Case& c : cases) {
    std::string text = fixture;
    text[c.offset] = c.byte;
    TestConfig config;
    EXPECT_EQ(config.Load(text.c_str(), true), c.result) << c.name;
  }
  // Not strict: loads without checking, but the file key is not known.
  TestConfig config;
  std::string changed = fixture;
  changed[fixture.find("99", body)] = '8';
  EXPECT_EQ(config.Load(changed.c_str(), false), 0u);
  EXPECT_EQ(config.GetTreeInstance()->GetPrivKey(), nullptr);
}

TEST(KyXmlProtectTest, KeysComeFromARootOnlySettingsFile) {
  TempRoot root;
  std::string dir = root.Path("etc/zelvo");
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::string path = dir + "/kyxml-keys.conf";
  WriteFile(path, "# keys\nvalue_key_pad=0123456789ABCDEF\ndoctype_key=01020304\nbogus=1\n");
  const unsigned char pad[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

  chmod(path.c_str(), 0644);  // readable by others: not trusted
  kyxml::RefreshProtectionKeys();
  EXPECT_EQ(std::memcmp(kyxml::CurrentProtectionKeys().valueKeyPad, kyxml::kDefaultValueKeyPad, 8),
            0);
  EXPECT_STREQ(kyxml::CurrentProtectionKeys().doctypeKey, "7a31c45e");

  chmod(path.c_str(), 0600);
  kyxml::RefreshProtectionKeys();
  EXPECT_EQ(std::memcmp(kyxml::CurrentProtectionKeys().valueKeyPad, pad, 8), 0);
  EXPECT_STREQ(kyxml::CurrentProtectionKeys().doctypeKey, "01020304");
  EXPECT_EQ(Encipher("secret", 1, nullptr), OpensslScheme1("secret", pad));

  unlink(path.c_str());
  kyxml::RefreshProtectionKeys();
  EXPECT_EQ(Encipher("12345678", 1, nullptr), "AB4EA8AFB71D43B070FD58BE41BA6DE9");
}

}  // namespace
