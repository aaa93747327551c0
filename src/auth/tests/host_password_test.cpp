#include "auth/host_password.hpp"

#include <gtest/gtest.h>

#include "auth/encoders.hpp"
#include "auth/passwordcrypt.hpp"
#include "test_support.hpp"

namespace {

using namespace passwordcrypt;
using authtest::AuthTest;

// Stands in for the host configuration: its tree gives the document's key and mode.
struct FakeTree {
  const char* key;
  int mode;
  const char* GetPrivKey() const { return key; }
  int GetEncryptionMode() const { return mode; }
};
struct FakeConfig {
  FakeTree tree;
  FakeTree* GetTreeInstance() { return &tree; }
};

class HostPasswordTest : public AuthTest {};

TEST_F(HostPasswordTest, TwoPartPasswordOptions) {
  std::string stored;
  ASSERT_FALSE(encodePasswordNonReversibleBothCases("MixedCase", stored));
  ASSERT_EQ(stored.size(), 291u);
  const std::size_t semi = stored.find(';');
  ASSERT_EQ(semi, 145u);
  EXPECT_NE(stored.substr(0, 12), stored.substr(146, 12));  // types differ
  FakeConfig config{{"docKey12", 2}};
  const auto cs = PASSWORD_VERIFY_CASE_SENSITIVE;
  const auto ci = PASSWORD_VERIFY_CASE_INSENSITIVE;
  EXPECT_TRUE(verifyPassword("MixedCase", stored.c_str(), &config, cs));
  EXPECT_FALSE(verifyPassword("mixedcase", stored.c_str(), &config, cs));
  EXPECT_TRUE(verifyPassword("mixedcase", stored.c_str(), &config, ci));
  EXPECT_TRUE(verifyPassword("MIXEDCASE", stored.c_str(), &config, ci));
  EXPECT_FALSE(verifyPassword("other", stored.c_str(), &config, ci));
  EXPECT_FALSE(verifyPassword(nullptr, stored.c_str(), &config, ci));
}

TEST_F(HostPasswordTest, SingleEncodingAndBrokenTwoPartValues) {
  const LegacyDesParams legacy{"docKey12", 1};
  std::string single, both, empty;
  ASSERT_FALSE(encodePasswordNonReversible("Exact", single));
  ASSERT_EQ(single.size(), 145u);
  for (auto option : {PASSWORD_VERIFY_CASE_SENSITIVE, PASSWORD_VERIFY_CASE_INSENSITIVE}) {
    EXPECT_TRUE(verifyPassword("Exact", single.c_str(), legacy, option));
    EXPECT_FALSE(verifyPassword("exact", single.c_str(), legacy, option));
  }
  ASSERT_FALSE(encodePasswordNonReversibleBothCases("pw", both));
  // A value starting with ";" is refused for both options.
  const std::string leading = ";" + both.substr(both.find(';') + 1);
  EXPECT_FALSE(verifyPassword("pw", leading.c_str(), legacy, PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_FALSE(verifyPassword("pw", leading.c_str(), legacy, PASSWORD_VERIFY_CASE_INSENSITIVE));
  // A value cut after ";": the empty part after it matches nothing, not even
  // the empty password; the part before it still works for option 1.
  const std::string cut = both.substr(0, both.find(';') + 1);
  EXPECT_FALSE(verifyPassword("", cut.c_str(), legacy, PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_FALSE(verifyPassword("pw", cut.c_str(), legacy, PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_TRUE(verifyPassword("PW", cut.c_str(), legacy, PASSWORD_VERIFY_CASE_INSENSITIVE));
  EXPECT_FALSE(isEncodedPasswordEmpty(cut.c_str(), legacy));
  EXPECT_FALSE(verifyPassword("pw", "$garbage", legacy, PASSWORD_VERIFY_CASE_SENSITIVE));
}

TEST_F(HostPasswordTest, Emptiness) {
  const LegacyDesParams legacy{"docKey12", 2};
  std::string emptyBoth, nonEmpty, emptySingle;
  ASSERT_FALSE(encodePasswordNonReversibleBothCases("", emptyBoth));
  ASSERT_FALSE(encodePasswordNonReversibleBothCases("x", nonEmpty));
  ASSERT_FALSE(encodePasswordNonReversible("", emptySingle));
  EXPECT_TRUE(isEncodedPasswordEmpty(nullptr, legacy));
  EXPECT_TRUE(isEncodedPasswordEmpty("", legacy));
  EXPECT_TRUE(isEncodedPasswordEmpty(emptyBoth.c_str(), legacy));
  EXPECT_TRUE(isEncodedPasswordEmpty(emptySingle.c_str(), legacy));
  EXPECT_FALSE(isEncodedPasswordEmpty(nonEmpty.c_str(), legacy));
  char legacyEmpty[128];
  ASSERT_NE(legacy::encrypt(legacyEmpty, sizeof legacyEmpty, "", 2, "docKey12"), 0u);
  EXPECT_TRUE(isEncodedPasswordEmpty(legacyEmpty, legacy));
  FakeConfig config{{"docKey12", 2}};
  EXPECT_TRUE(isEncodedPasswordEmpty(legacyEmpty, &config));
}

TEST_F(HostPasswordTest, LegacyTextsAndUpgrade) {
  FakeConfig config{{"docKey12", 2}};
  char stored[256];
  ASSERT_NE(legacy::encrypt(stored, sizeof stored, "Guest Pass", 2, "docKey12"), 0u);
  EXPECT_FALSE(encodedPasswordUsesNewFormat(stored));
  EXPECT_TRUE(verifyPassword("guest pass", stored, &config, PASSWORD_VERIFY_CASE_INSENSITIVE));
  EXPECT_FALSE(verifyPassword("guest pass", stored, &config, PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_TRUE(verifyPassword("Guest Pass", stored, &config, PASSWORD_VERIFY_CASE_SENSITIVE));
  // Any other option value compares case-sensitively.
  const auto other = static_cast<PasswordVerifyOption>(7);
  EXPECT_TRUE(verifyPassword("Guest Pass", stored, &config, other));
  EXPECT_FALSE(verifyPassword("guest pass", stored, &config, other));
  FakeConfig wrongKey{{"otherKey", 2}};
  EXPECT_FALSE(verifyPassword("Guest Pass", stored, &wrongKey, PASSWORD_VERIFY_CASE_SENSITIVE));

  // Upgrade: decode with the document's key and mode, store the two-part encoding.
  std::string clear, upgraded;
  unsigned format = 0;
  ASSERT_FALSE(decodeLegacyDESQrcPassword(stored, &config, clear, &format));
  EXPECT_EQ(clear, "Guest Pass");
  EXPECT_EQ(format, 0x1000001u);
  ASSERT_FALSE(decodeLegacyDESQrcPassword(stored, &config, clear, nullptr));
  ASSERT_FALSE(encodePasswordNonReversibleBothCases(clear.c_str(), upgraded));
  EXPECT_TRUE(encodedPasswordUsesNewFormat(upgraded.c_str()));
  EXPECT_TRUE(
      verifyPassword("Guest Pass", upgraded.c_str(), &config, PASSWORD_VERIFY_CASE_SENSITIVE));
  EXPECT_TRUE(
      verifyPassword("GUEST PASS", upgraded.c_str(), &config, PASSWORD_VERIFY_CASE_INSENSITIVE));
  EXPECT_TRUE(usesCurrentNonReversibleEncoder(upgraded.substr(upgraded.find(';') + 1).c_str()));

  EXPECT_EQ(decodeLegacyDESQrcPassword("XYZ", &config, clear, nullptr).value(), ERR_DECODE_FAILED);
  // A mode 1 document.
  FakeConfig mode1{{"docKey12", 1}};
  ASSERT_NE(legacy::encrypt(stored, sizeof stored, "m1", 1, "docKey12"), 0u);
  EXPECT_TRUE(verifyPassword("M1", stored, &mode1, PASSWORD_VERIFY_CASE_INSENSITIVE));
  FakeConfig* none = nullptr;
  EXPECT_FALSE(verifyPassword("m1", stored, none, PASSWORD_VERIFY_CASE_SENSITIVE));
}

}  // namespace
