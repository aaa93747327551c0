// Helper functions, error and information texts and the copy-log line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_texts.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_util.hpp"

namespace {

TEST(QfmUtil, SixtyFourBitCountsInTwoHalves) {
  KYU64 a{0, 0xFFFFFFFFu}, one{0, 1};
  KYU64Add(&a, &one);
  EXPECT_EQ(a.high, 1u);
  EXPECT_EQ(a.low, 0u);
  KYU64Sub(&a, &one);
  EXPECT_EQ(a.high, 0u);
  EXPECT_EQ(a.low, 0xFFFFFFFFu);
  KYU64 m{};
  KYU64Mult(&m, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(m.high, 0xFFFFFFFEu);
  EXPECT_EQ(m.low, 1u);
  for (int64_t v : {int64_t(0xFFFFFFFF), int64_t(1) << 32}) {
    KYU64 h{};
    ASSERT_EQ(Int64toKYU64(&v, &h), 1);
    EXPECT_EQ(h.high, u32(v >> 32));
    EXPECT_EQ(h.low, u32(v));
    int64_t back = 0;
    ASSERT_EQ(KYU64toInt64(&back, &h), 1);
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(Int64toKYU64(nullptr, &m), 0);
  struct {
    u32 total, part, percent;
  } percents[] = {{200, 50, 25}, {0, 7, 100}, {100000000, 50000000, 50}, {50, 50, 100},
                  {10, 50000000, 500000000}};
  for (auto& p : percents) {
    KYU64 t{0, p.total}, q{0, p.part};
    EXPECT_EQ(KYU64Percent(&t, &q), p.percent) << p.total << " " << p.part;
  }
}

TEST(QfmUtil, HexTextAndTextHelpers) {
  u8 out[4] = {};
  ASSERT_EQ(KYStrToHex("0aFf", out, 4, sizeof out), out);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(KYStrToHex("0g", out, 2, sizeof out), nullptr);
  EXPECT_EQ(KYStrToHex("0a", out, 0, sizeof out), out);
  // Longer than the output, or longer than the text: refused, nothing read past it.
  EXPECT_EQ(KYStrToHex("00112233445566", out, 14, sizeof out), nullptr);
  EXPECT_EQ(KYStrToHex("0a", out, 8, sizeof out), nullptr);

  struct {
    const char* in;
    const char* norm;
    const char* ticks;
    const char* strip;
  } texts[] = {
      {" \t ", "", " \t ", " \t "},
      {"  a b\t", "a b", "  a b\t", "  a b\t"},
      {"\"", "\"", "", ""},
      {"a\"b", "a\"b", "a\"b", "a\"b"},
      {"Guest:\"C:\\x.txt\"", "Guest:\"C:\\x.txt\"", "Guest:\"C:\\x.txt", "C:\\x.txt"},
      {"Host:\"y\"", "Host:\"y\"", "Host:\"y", "y"},
      {"", "", "", ""},
  };
  for (auto& t : texts) {
    char a[64], b[64], c[64];
    std::strcpy(a, t.in);
    std::strcpy(b, t.in);
    std::strcpy(c, t.in);
    EXPECT_STREQ(KYstrnorm(a), t.norm);
    KYStrCleanTicks(b);
    EXPECT_STREQ(b, t.ticks);
    KYStripFileName(c);
    EXPECT_STREQ(c, t.strip);
  }
}

TEST(QfmUtil, PathsAndExtensions) {
  struct {
    const char* path;
    const char* dir;
    const char* name;
  } names[] = {{"C:x\\y\\z.txt", "C:x\\y\\", "z.txt"}, {"C:name", "C:", "name"}, {"plain", "", "plain"}};
  for (auto& n : names) {
    char dir[32], name[32];
    ASSERT_TRUE(KYParseName(n.path, dir, sizeof dir, name, sizeof name));
    EXPECT_STREQ(dir, n.dir);
    EXPECT_STREQ(name, n.name);
  }
  struct {
    const char* path;
    const char* base;
    const char* ext;
  } exts[] = {{".profile", ".profile", ""}, {"a.tar.gz", "a.tar", "gz"}, {"none", "none", ""}};
  for (auto& e : exts) {
    char base[32], ext[32];
    ASSERT_TRUE(KYParseExt(e.path, base, sizeof base, ext, sizeof ext));
    EXPECT_STREQ(base, e.base);
    EXPECT_STREQ(ext, e.ext);
  }
  // Outputs too small: refused and emptied, nothing written past them.
  char small[4] = "xyz", name[32];
  EXPECT_FALSE(KYParseName("long\\dir\\f", small, sizeof small, name, sizeof name));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(KYParseExt("base.extension", name, sizeof name, small, sizeof small));

  struct {
    const char* name;
    int packed;
  } packed[] = {{"photo.Jpg", 1}, {"a.tar.gz", 0}, {".zip", 0}, {"x.ZIP", 1}, {"noext", 0}};
  for (auto& p : packed) EXPECT_EQ(KYIsFileCompressed(p.name), p.packed) << p.name;

  struct {
    const char* path;
    size_t maximum;
    const char* compact;
  } compact[] = {{"C:\\dir1\\dir2\\dir3\\file.txt", 20, "C:\\dir1\\...\\file.txt"},
                 {"C:\\dir1\\file-with-a-long-name.txt", 16, "C:\\di.....me.txt"},
                 {"C:\\short", 20, "C:\\short"},
                 {"C:\\abcdefgh", 4, "C:\\a"}};
  for (auto& c : compact) {
    char p[64];
    std::strcpy(p, c.path);
    KYCompactPath(p, c.maximum);
    EXPECT_STREQ(p, c.compact) << c.path;
  }
}

TEST(QfmUtil, FolderSubstitutionStaysInItsBuffers) {
  QfmSetFolders("/tmp/qfmtemp", "/etc/qfmconfig/");
  // Only the file manager's folders are substituted, never the environment.
  setenv("QFMTESTVAR", "value", 1);
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"%TEMP%\\x", "/tmp/qfmtemp\\x"},
               {"%temp%", "/tmp/qfmtemp"},
               {"%RootConfig%Messages", "/etc/qfmconfig/Messages"},
               {"a%QFMTESTVAR%b", "a%QFMTESTVAR%b"},
               {"%HOME%", "%HOME%"},
               {"50% off", "50% off"},
               {"%%", "%%"}};
  for (auto& c : cases) {
    char text[64], work[64], name[64];
    std::strcpy(text, c.in);
    ASSERT_EQ(KYStrSubstSet(text, sizeof text, work, sizeof work, name, sizeof name), text);
    EXPECT_STREQ(text, c.out);
  }
  // A value that would not fit the text's buffer: refused, text unchanged.
  QfmSetFolders(("/" + std::string(200, 'v')).c_str(), nullptr);
  char text[32] = "%TEMP%", work[512], name[64];
  EXPECT_EQ(KYStrSubstSet(text, sizeof text, work, sizeof work, name, sizeof name), nullptr);
  EXPECT_STREQ(text, "%TEMP%");
  EXPECT_EQ(KYStrSubstSet(text, sizeof text, work, 16, name, sizeof name), nullptr);
  unsetenv("QFMTESTVAR");
}

TEST(QfmUtil, WildcardMasks) {
  struct {
    const char* name;
    const char* ext;
    const char* pattern;
    int match;
  } masks[] = {{"readme", "", "*.*", 1},   {"readme", "", "*.", 0}, {"", "", "*", 1},
               {"notes", "txt", "*.TXT", 1}, {"ABC", "", "a?c", 1},  {"", "", "?", 0},
               {"ab", "", "*a", 0},         {"", "", "", 1},        {"a", "", "", 0}};
  for (auto& m : masks)
    EXPECT_EQ(CheckMask(m.name, m.ext, m.pattern), m.match) << m.pattern << " " << m.name;
  // A name and extension longer than 299 characters do not match.
  const std::string longName(300, 'a');
  EXPECT_EQ(CheckMask(longName.c_str(), "", "a*"), 0);
  // A pattern of many stars against a text it cannot match ends.
  const std::string stars(4000, '*');
  EXPECT_EQ(patimat((stars + "b").c_str(), std::string(3000, 'a').c_str()), 0);
  for (u8 g : {0, 6, 5}) EXPECT_EQ(CompressConvertFromGuest(g), 2);
  EXPECT_EQ(CompressConvertFromGuest(3), 5);
}

TEST(QfmTexts, TablesAndReportTexts) {
  QfmInfoBody info{};
  info.type = 47;
  info.error = 42;
  info.extended = 13;
  char text[200];
  ScriptFormatError(&info, text, sizeof text);
  EXPECT_STREQ(text,
               "Action : Copy. Error : Error opening file for read. Error code : 42. Extended error "
               "code : 13.");
  for (u32 unknown : {14u, 31u}) {
    EXPECT_STREQ(GetInfoDataFromCode(unknown)->tag, "!UNKNOWN! ");
    EXPECT_STREQ(GetInfoDataFromCode(unknown)->text, "Unknown");
  }
  EXPECT_STREQ(QfmErrorString(9999), "Internal error");
  EXPECT_STREQ(QfmErrorString(80), "I/O Error");
  char word[16];
  EXPECT_EQ(GetCmdFirst(word, sizeof word, "COPY a b"), 4u);
  EXPECT_STREQ(word, "COPY");
  EXPECT_EQ(GetCmdFirst(word, sizeof word, "WAIT"), 4u);
  EXPECT_EQ(GetCmdFirst(word, sizeof word, " x"), 0u);
  EXPECT_STREQ(word, "");
}

TEST(QfmTexts, CopyLogLineRoundTrip) {
  struct {
    u32 type, error, extended;
    std::string text;
    u32 errorBack;
  } lines[] = {{48, 7, 0, "C:\\a.txt", 7},
               {9, 123456, 4000000000u, std::string(170, 'x'), 12345},
               {66, 0, 0, "trailing   ", 0}};
  for (auto& l : lines) {
    QfmInfoBody in{};
    in.sessionId = 99;
    in.type = l.type;
    in.error = l.error;
    in.extended = l.extended;
    std::strcpy(in.text, l.text.c_str());
    char line[QFM_LOG_LINE];
    CopyInfoToLogInfo(line, &in);
    EXPECT_EQ(line[8], ',');
    EXPECT_EQ(line[203], '\r');
    EXPECT_EQ(line[204], '\n');
    QfmInfoBody back{};
    ASSERT_EQ(LogInfoToCopyInfo(&back, line), 0);
    EXPECT_EQ(back.sessionId, 0u);
    EXPECT_EQ(back.type, l.type);
    EXPECT_EQ(back.error, l.errorBack);
    EXPECT_EQ(back.extended, l.extended);
    std::string expect = l.text.substr(0, 160);
    while (!expect.empty() && expect.back() == ' ') expect.pop_back();
    EXPECT_EQ(back.text, expect);
  }
  QfmInfoBody e{};
  e.type = 48;
  e.error = 7;
  char line[QFM_LOG_LINE];
  CopyInfoToLogInfo(line, &e);
  EXPECT_EQ(std::string(line + 15, 5), "    7");
  EXPECT_EQ(std::string(line + 21, 10), "         0");
  std::memcpy(line + 32, "!UNKNOWN! ", 10);
  QfmInfoBody back{};
  EXPECT_EQ(LogInfoToCopyInfo(&back, line), 1);
  std::memcpy(line + 32, "NOSUCHTAG ", 10);
  EXPECT_EQ(LogInfoToCopyInfo(&back, line), 1);
}

}  // namespace
