// The file-system layer on real files in a temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "filemanager/qfm_fs.hpp"

namespace {

class QfmFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfmfs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }
  // The guest form of a host path under the tree.
  std::string Guest(const std::string& rel) {
    std::string g = "C:" + root_ + "/" + rel;
    for (char& c : g)
      if (c == '/') c = '\\';
    return g;
  }
  std::string Host(const std::string& rel) { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) {
    FILE* f = fopen(Host(rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string root_;
};

TEST(QfmFsPaths, ConversionPasses) {
  struct {
    const char* guest;
    const char* once;
    const char* twice;
  } cases[] = {
      {"C:\\Users\\a\\b.txt", "/Users/a/b.txt", "/Users/a/b.txt"},
      {"C:\\x\\y.", "/x/y", "/x/y"},
      {"/x/y", "/x/y", "/x/y"},
      {"C:", "", ""},
      {"", "", ""},
      {"C:\\Users\\a\\.", "/Users/a/", "/Users/a/"},
      {"C:\\Users\\a\\..", "/Users/a/.", "/Users/a/"},
      {"C:name", "name", "me"},
  };
  for (auto& c : cases) {
    char once[800], twice[600];
    ASSERT_TRUE(QfmConvertPathOnce(c.guest, once, sizeof once, kQfmPathPass1)) << c.guest;
    EXPECT_STREQ(once, c.once) << c.guest;
    ASSERT_TRUE(QfmConvertPath(c.guest, twice, sizeof twice)) << c.guest;
    EXPECT_STREQ(twice, c.twice) << c.guest;
  }
  // Beyond a pass's limit: refused, nothing written past the buffer.
  std::string longPath = "C:\\" + std::string(700, 'a');
  char out[600];
  EXPECT_FALSE(QfmConvertPath(longPath.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_EQ(KYFileDelete(longPath.c_str()), ENAMETOOLONG);
}

TEST_F(QfmFs, ListingMatchesPatternsAndSkipsFifos) {
  Write("a.txt", "x");
  Write("b.log", "yy");
  Write("noext", "");
  ASSERT_EQ(mkdir(Host("sub").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/nonexistent/target", Host("dangling").c_str()), 0);
  chmod(Host("a.txt").c_str(), 0444);

  auto list = [&](const std::string& pattern) {
    std::map<std::string, KYFindData> seen;
    KYFindData d;
    KYFindHandle h = nullptr;
    if (KYFindFirst(Guest(pattern).c_str(), &d, &h) != 0) return seen;
    do seen[d.name] = d;
    while (KYFindNext(h, &d) == 0);
    KYFindClose(h);
    return seen;
  };
  auto all = list("*.*");
  EXPECT_EQ(all.size(), 6u);  // . .. a.txt b.log noext sub
  EXPECT_EQ(all.count("pipe"), 0u);
  EXPECT_EQ(all.count("dangling"), 0u);
  EXPECT_EQ(all.count("noext"), 1u);
  const KYFindData& ro = all["a.txt"];
  EXPECT_EQ(ro.attributes, 0x01);
  EXPECT_STREQ(ro.alternate + strlen(ro.alternate) + 1, "-r--r--r--");
  const KYFindData& sub = all["sub"];
  EXPECT_EQ(sub.attributes, 0x10);
  EXPECT_STREQ(sub.alternate + strlen(sub.alternate) + 1, "drwxr-x---");
  EXPECT_EQ(u32(all["b.log"].size.low), 2u);

  auto txt = list("*.txt");
  ASSERT_EQ(txt.size(), 1u);
  EXPECT_EQ(txt.count("a.txt"), 1u);
  EXPECT_TRUE(list("").empty());  // pattern part empty: nothing matches
  KYFindHandle h = nullptr;
  KYFindData d;
  EXPECT_EQ(KYFindFirst("", &d, &h), 0xFFFFFFFFu);
  EXPECT_EQ(KYFindFirst(Guest("missing\\*.*").c_str(), &d, &h), 0xFFFFFFFFu);
  EXPECT_EQ(h, nullptr);
}

TEST_F(QfmFs, LargeFileKeepsItsFullSize) {
  const int64_t size = int64_t(5) << 30;
  Write("big", "");
  ASSERT_EQ(truncate(Host("big").c_str(), size), 0);
  KYFindData d;
  KYFindHandle h = nullptr;
  ASSERT_EQ(KYFindFirst(Guest("big").c_str(), &d, &h), 0u);
  KYFindClose(h);
  EXPECT_EQ(u32(d.size.high), 1u);
  EXPECT_EQ(u32(d.size.low), u32(size));

  int64_t fd = -1;
  ASSERT_EQ(KYFileOpenRead(Guest("big").c_str(), &fd, 1), 0);
  u32 low = 0, high = 0;
  ASSERT_EQ(KYFileSize(fd, &low, &high), 0);
  EXPECT_EQ(high, 1u);
  ASSERT_EQ(KYFileSeek(fd, size - 10, 0), 0);
  ASSERT_EQ(KYFileTell(fd, &low, &high), 0);
  EXPECT_EQ((uint64_t(high) << 32) | low, uint64_t(size - 10));
  ASSERT_EQ(KYFileWrite(fd, "0123456789", 10), 0);
  ASSERT_EQ(KYFileSeek(fd, -4, 2), 0);
  char tail[5] = {};
  u32 got = 0;
  ASSERT_EQ(KYFileReadPartial(fd, tail, 4, &got), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_STREQ(tail, "6789");
  EXPECT_EQ(KYFileClose(fd), 0u);
}

TEST_F(QfmFs, HandlesAndDirectories) {
  int64_t fd = -1;
  ASSERT_EQ(KYFileOpenWriteNew(Guest("n").c_str(), &fd), 0);
  ASSERT_EQ(KYFileWrite(fd, "abcdef", 6), 0);
  ASSERT_EQ(KYFileSeek(fd, 3, 0), 0);
  ASSERT_EQ(KYFileTruncate(fd), 0);
  KYFileClose(fd);
  struct stat st;
  ASSERT_EQ(stat(Host("n").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(KYFileOpenWriteNew(Guest("n").c_str(), &fd), EEXIST);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(KYFileClose(-1), 0xFFFFFFFFu);
  EXPECT_EQ(KYFileClose(0), 0u);
  EXPECT_EQ(KYFileOpenRead(Guest("none").c_str(), &fd, 0), ENOENT);

  EXPECT_EQ(KYDirCreate(Guest("d").c_str()), 0);
  EXPECT_EQ(KYDirCreate(Guest("d").c_str()), EEXIST);
  EXPECT_EQ(KYFileRename(Guest("n").c_str(), Guest("d\\m").c_str()), 0);
  EXPECT_EQ(KYDirRemove(Guest("d").c_str()), ENOTEMPTY);
  EXPECT_EQ(KYFileDelete(Guest("d\\m").c_str()), 0);
  EXPECT_EQ(KYDirRemove(Guest("d").c_str()), 0);
}

TEST_F(QfmFs, PermissionBitsAndTimesOnClose) {
  struct {
    u8 attributes;
    const char* mode;
    mode_t want;
  } cases[] = {
      {0xC0, nullptr, 0700},
      {0x01, nullptr, 0411},
      {0x2E, nullptr, 0466},
      {0x10, nullptr, 0400},
      {0x00, "-rw-r-----", 0640},
      {0xFF, "drwxrwxrwx", 0777},
      {0x40, reinterpret_cast<const char*>(1), 0600},  // rights handle 1: no mode text
  };
  Write("f", "");
  for (auto& c : cases) {
    KYSetFileAttributes(Guest("f").c_str(), c.attributes, c.mode);
    struct stat st;
    ASSERT_EQ(stat(Host("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << int(c.attributes);
  }
  // Byte 0 never opens the file to everyone: the mode stays.
  chmod(Host("f").c_str(), 0640);
  KYSetFileAttributes(Guest("f").c_str(), 0, nullptr);
  struct stat st;
  ASSERT_EQ(stat(Host("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  int64_t fd = -1;
  ASSERT_EQ(KYFileOpenWrite(Guest("f").c_str(), &fd), 0);
  FTime written{4, 3, 2021, 6, 5, 0, 7};
  EXPECT_EQ(KYFileCloseEx(fd, Guest("f").c_str(), 0x40, &written, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(stat(Host("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_EQ(KYFileCloseEx(-1, Guest("f").c_str(), 0, nullptr, nullptr, nullptr, nullptr),
            0xFFFFFFFFu);
}

TEST(QfmFsTimes, Conversions) {
  FTime t{4, 3, 2021, 6, 5, 0, 7};
  u16 date = 0, time = 0;
  FileTimeToFatTime(&t, &date, &time);
  EXPECT_EQ(date, 0x5264);
  EXPECT_EQ(time, 0x28C3);
  FTime back{};
  FatTimeToFileTime(&back, date, time);
  EXPECT_EQ(u16(back.year), 2021);
  EXPECT_EQ(back.second, 6);
  EXPECT_EQ(KYFindFirstTimeLess(&t, &t), 0);
  EXPECT_EQ(KYFindFirstTimeLess(&back, &t), 1);

  FTime before1970{1, 1, 1969, 0, 0, 0, 0}, badMonth{1, 13, 2000, 0, 0, 0, 0};
  EXPECT_EQ(QfmFTimeToSeconds(&before1970), -1);
  EXPECT_EQ(QfmFTimeToSeconds(&badMonth), -1);
  FTime leap{29, 2, 2000, 0, 0, 0, 0};
  EXPECT_EQ(QfmFTimeToSeconds(&leap), 951782400);

  ASTime as{};
  KYSecToASTime(3 * 3600 + 25 * 60 + 9, &as);
  EXPECT_EQ(as.hour, 3);
  EXPECT_EQ(as.minute, 25);
  EXPECT_EQ(as.second, 9);
  EXPECT_EQ(KYASTimeToSec(&as), 3u * 3600 + 25 * 60 + 9);

  struct {
    FTime in;
    int bias;
    FTime want;
  } shifts[] = {
      {{31, 12, 2020, 30, 23, 0, 0}, -60, {1, 1, 2021, 30, 0, 0, 0}},
      {{1, 3, 2020, 30, 0, 0, 0}, 60, {29, 2, 2020, 30, 23, 0, 0}},
      {{5, 6, 2020, 0, 23, 0, 0}, -60, {6, 6, 2020, 0, 0, 0, 0}},
      {{5, 6, 2020, 0, 23, 0, 0}, 0, {5, 6, 2020, 0, 23, 0, 0}},
  };
  ASSERT_EQ(TZBias, 10000);
  for (auto& s : shifts) {
    FTime x = s.in;
    KYGMTTimeToLocalTime(&x, s.bias);
    EXPECT_EQ(memcmp(&x, &s.want, sizeof x), 0) << s.bias << " " << int(x.day) << " " << int(x.hour);
  }
}

TEST(QfmFsPaths, TemporaryNames) {
  char out[700];
  int n = KYFileGetTempNameInPath(out, sizeof out, "C:\\dir\\a.txt");
  EXPECT_EQ(n, int(strlen(out)));
  EXPECT_EQ(std::string(out).rfind("C:\\dir\\", 0), 0u);
  EXPECT_EQ(std::string(out).substr(strlen(out) - 4), ".TMP");
  KYFileGetTempNameInPath(out, sizeof out, "a.txt");
  EXPECT_EQ(std::string(out).rfind("C:\\\\", 0), 0u);
  char tiny[8];
  EXPECT_EQ(KYFileGetTempNameInPath(tiny, sizeof tiny, "C:\\dir\\a.txt"), 0);
}

}  // namespace
