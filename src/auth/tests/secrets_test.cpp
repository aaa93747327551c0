#include "auth/secrets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "auth/passwordcrypt.hpp"
#include "test_support.hpp"

namespace {

using authtest::AuthTest;

class SecretsTest : public AuthTest {
 protected:
  std::string WriteSettings(const std::string& text, mode_t mode) {
    const std::string dir = root_ + "/etc/zelvo";
    mkdir((root_ + "/etc").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/secrets.ini";
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(SecretsTest, MissingFileMeansBuiltInValues) {
  ASSERT_TRUE(auth::ReloadSecrets());
  const auto s = auth::CurrentSecrets();
  ASSERT_TRUE(s);
  const auth::Secrets d = auth::Secrets::Defaults();
  EXPECT_EQ(s->pbkdf2_pepper, d.pbkdf2_pepper);
  EXPECT_EQ(s->legacy_des_mask, d.legacy_des_mask);
  EXPECT_EQ(s->rsa_key_passphrase, d.rsa_key_passphrase);
  EXPECT_EQ(d.rsa_key_passphrase.size(), 4u);
}

TEST_F(SecretsTest, FileValuesOverrideDefaults) {
  WriteSettings("# secrets\n[auth]\npbkdf2_pepper = " + std::string(126, '0') +
                    "ff\n"
                    "legacy_des_mask=DEADbeef\n",
                0600);
  ASSERT_TRUE(auth::ReloadSecrets());
  const auto s = auth::CurrentSecrets();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pbkdf2_pepper[63], 0xff);
  EXPECT_EQ(s->pbkdf2_pepper[0], 0);
  EXPECT_EQ(s->legacy_des_mask, 0xdeadbeefu);
  EXPECT_EQ(s->rsa_key_passphrase, auth::Secrets::Defaults().rsa_key_passphrase);
}

TEST_F(SecretsTest, OpenOrMalformedFilesAreRefused) {
  const std::string good = "[auth]\nlegacy_des_mask = 01020304\n";
  struct Case {
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {good, 0644},
      {good, 0640},
      {good, 0602},
      {"[auth]\nlegacy_des_mask = 123\n", 0600},
      {"[auth]\nunknown = 1\n", 0600},
      {"[other]\nlegacy_des_mask = 01020304\n", 0600},
      {"[auth]\npbkdf2_pepper = abcd\n", 0600},
  };
  for (const Case& c : cases) {
    WriteSettings(c.text, c.mode);
    std::string error;
    EXPECT_FALSE(auth::ReloadSecrets(&error)) << c.text << " " << c.mode;
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(auth::CurrentSecrets());
    // Without secrets nothing is encoded.
    std::string out;
    EXPECT_EQ(passwordcrypt::encodeNonReversible("pw", out).value(),
              passwordcrypt::ERR_HASH_DIGEST);
  }
  // Owned by another user (only root can hand a file over).
  const std::string path = WriteSettings(good, 0600);
  if (chown(path.c_str(), 65534, 65534) == 0) {
    EXPECT_FALSE(auth::ReloadSecrets());
    EXPECT_FALSE(auth::CurrentSecrets());
    ASSERT_EQ(chown(path.c_str(), getuid(), getgid()), 0);
  }
  EXPECT_TRUE(auth::ReloadSecrets());
  ASSERT_TRUE(auth::CurrentSecrets());
  EXPECT_EQ(auth::CurrentSecrets()->legacy_des_mask, 0x01020304u);
}

}  // namespace
