#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ktl/hlp/k3hlp_profile.hpp"

namespace {

const char kIni[] =
    "; settings of the transport\n"
    "[KTL]\n"
    "MINTIMEOUT=30\n"
    "Big=70000\n"
    "Minus=-1\n"
    "Lead = 12abc\n"
    "Word=abc\n"
    "Twice=1\n"
    "Twice=2\n"
    "Inline=7 ; a comment after a blank\n"
    "Colon: 9\n"
    "Yes=yes\n"
    "True=true\n"
    "Upper=TRUE\n"
    "False=False\n"
    "Name=  host name  \n"
    "LogFile=/var/log/ktl.txt\n"
    "# a comment\n"
    "this line is malformed\n"
    "[ktl2]\n"
    "FindPacSize=1\n"
    "[SCHOOL]\n"
    "HELPTEACHER=3\n";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/k3hlp_profile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/etc").c_str(), 0700);
    Write("/etc/zelvo.ini", kIni);
    savedIni_ = K3HlpGetUnixIniFile();
    K3HlpSetUnixIniFile("/etc/zelvo.ini");
  }
  void TearDown() override {
    // The current file is process-wide: later tests find the one they had.
    K3HlpSetUnixIniFile(savedIni_.c_str());
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("ZELVO_ROOT");
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(root_ + path, std::ios::trunc) << text;
  }
  std::string root_;
  std::string savedIni_;
};

TEST_F(ProfileTest, IntegerReader) {
  struct Case {
    const char* section;
    const char* key;
    int defaultValue;
    u16 expected;
  };
  const Case cases[] = {
      {"KTL", "MINTIMEOUT", 0, 30},
      {"KTL", "Big", 0, 4464},  // 70000 mod 65536
      {"KTL", "Minus", 0, 65535},
      {"KTL", "Lead", 0, 12},  // like atoi
      {"KTL", "Word", 5, 0},
      {"KTL", "Twice", 0, 2},  // the last one wins
      {"KTL", "Inline", 0, 7},
      {"KTL", "Colon", 0, 9},  //
      {"KTL", "Missing", 54, 54},
      {"KTL", "Missing", 70001, 4465},
      {"ktl2", "FindPacSize", 0, 1},
      {"KTL2", "FindPacSize", 8, 8},  // case-sensitive
      {"SCHOOL", "HELPTEACHER", 0, 3},
      {"SCHOOL", "helpteacher", 4, 4},
      {"NOSECTION", "MINTIMEOUT", 6, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(K3HlpGetPrivateProfileInt(c.section, c.key, c.defaultValue), c.expected)
        << c.section << ":" << c.key;
  }
}

TEST_F(ProfileTest, BoolReader) {
  struct Case {
    const char* key;
    u16 defaultValue;
    u8 expected;
  };
  const Case cases[] = {
      {"Yes", 7, 7},  {"True", 0, 1},          {"Upper", 0, 1},          {"False", 1, 0},
      {"Word", 1, 1}, {"Missing", 0xFF, 0xFF}, {"Missing", 0x1FE, 0xFE},  // low byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(K3HlpGetPrivateProfileBOOL("KTL", c.key, c.defaultValue), c.expected) << c.key;
  }
}

TEST_F(ProfileTest, StringReaderKeepsWithinTheBuffer) {
  struct Case {
    const char* key;
    const char* defaultValue;
    u16 length;
    const char* expected;
  };
  const Case cases[] = {
      {"LogFile", "ktllog.txt", 255, "/var/log/ktl.txt"},
      {"Name", "", 40, "host name"},   // blanks trimmed
      {"LogFile", "", 8, "/var/log"},  // exactly length characters kept
      {"Missing", "ktllog.txt", 255, "ktllog.txt"},
      {"Missing", "a-much-longer-default", 6, "a-much"},  // the default is bounded too
      {"Missing", nullptr, 10, ""},
  };
  for (const Case& c : cases) {
    char buffer[300];
    std::memset(buffer, '#', sizeof(buffer));
    const u16 n = K3HlpGetPrivateProfileString("KTL", c.key, c.defaultValue, buffer, c.length);
    EXPECT_STREQ(buffer, c.expected) << c.key;
    EXPECT_EQ(n, std::strlen(c.expected)) << c.key;
    EXPECT_EQ(buffer[c.length + 1], '#') << c.key;  // nothing written past length + 1
  }
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
  K3HlpSetUnixIniFile("/etc/none.ini");
  EXPECT_EQ(K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 11), 11);
  EXPECT_EQ(K3HlpGetPrivateProfileBOOL("KTL", "True", 0), 0);
  char buffer[16];
  EXPECT_EQ(K3HlpGetPrivateProfileString("KTL", "LogFile", "x", buffer, 15), 1);
  EXPECT_EQ(ini_get_value("/etc/none.ini", "KTL", "LogFile"), nullptr);
}

TEST_F(ProfileTest, EveryLookupReadsTheFileAgain) {
  EXPECT_EQ(K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 0), 30);
  Write("/etc/zelvo.ini.new", "[KTL]\nMINTIMEOUT=45\n");
  ASSERT_EQ(std::rename((root_ + "/etc/zelvo.ini.new").c_str(), (root_ + "/etc/zelvo.ini").c_str()),
            0);
  EXPECT_EQ(K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 0), 45);
}

TEST_F(ProfileTest, CurrentFileIsSetAndBounded) {
  Write("/etc/host.ini", "[KTL]\nMINTIMEOUT=99\n");
  K3HlpSetUnixIniFile("/etc/host.ini");
  EXPECT_STREQ(K3HlpGetUnixIniFile(), "/etc/host.ini");
  EXPECT_EQ(K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 0), 99);
  char* value = ini_get_value("/etc/host.ini", "KTL", "MINTIMEOUT");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "99");
  std::free(value);

  const std::string longPath(2000, 'p');
  K3HlpSetUnixIniFile(longPath.c_str());
  EXPECT_EQ(std::strlen(K3HlpGetUnixIniFile()), 1024u);
  EXPECT_EQ(K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 3), 3);
}

}  // namespace
