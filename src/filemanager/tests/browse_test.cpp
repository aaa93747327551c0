// Browsing commands on a temporary tree, with their answers collected.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_browse.hpp"

namespace {

struct Answer {
  u16 code;
  std::vector<u8> body;
};

void Collect(void* ctx, u16 code, const void* body, u16 length) {
  const u8* p = static_cast<const u8*>(body);
  static_cast<std::vector<Answer>*>(ctx)->push_back({code, std::vector<u8>(p, p + length)});
}

class QfmBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfmbr.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    b_ = new QfmBrowse{};
    b_->sink = Collect;
    b_->sinkCtx = &out_;
    b_->rights = kQfmRightRead | kQfmRightWrite;
  }
  void TearDown() override {
    QfmBrowseRelease(b_);
    delete b_;
    system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string Guest(const std::string& rel) {
    std::string g = "C:" + root_ + "\\" + rel;
    for (char& c : g)
      if (c == '/') c = '\\';
    return g;
  }
  std::string Host(const std::string& rel) { return root_ + "/" + rel; }
  void Touch(const std::string& rel, size_t size = 0) {
    FILE* f = fopen(Host(rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(size, 'x').c_str(), f);
    fclose(f);
  }
  // Runs a request to its end (all passes); the answers land in out_.
  void Run(u16 code, const std::string& text, int prefix = -1, size_t width = 0) {
    QfmRecord r{};
    r.code = code;
    size_t at = 0;
    if (prefix >= 0) r.body[at++] = u8(prefix);
    memcpy(r.body + at, text.c_str(), text.size() + 1);
    r.length = u16(width ? width : at + text.size() + 1);
    int passes = 0;
    while (QfmBrowseCommand(b_, &r)) ASSERT_LT(++passes, 10000);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto& a : out_)
      if (!a.body.empty()) names.push_back(reinterpret_cast<const char*>(a.body.data() + 9));
    return names;
  }
  QfmErrorInfo Error(size_t i) {
    QfmErrorInfo e{};
    EXPECT_EQ(out_.at(i).code, QFM_ERRORINFO);
    memcpy(&e, out_.at(i).body.data(), sizeof e);
    return e;
  }
  QfmOpenAns Operation(size_t i) {
    QfmOpenAns a{};
    memcpy(&a, out_.at(i).body.data(), sizeof a);
    return a;
  }
  std::string root_;
  QfmBrowse* b_;
  std::vector<Answer> out_;
};

TEST_F(QfmBrowseTest, ListingsNeedTheReadRight) {
  Touch("f.txt", 3);
  ASSERT_EQ(mkdir(Host("d").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Host("p").c_str(), 0600), 0);
  Run(QFM_DIRLIST, Guest(""));
  auto dirs = Names();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"..", "d"})) << dirs.size();
  EXPECT_TRUE(out_.back().body.empty());
  out_.clear();
  Run(QFM_FILELIST, Guest(""));
  ASSERT_EQ(out_.size(), 2u);
  QfmFileEntry e{};
  memcpy(&e, out_[0].body.data(), sizeof e);
  EXPECT_STREQ(e.name, "f.txt");
  EXPECT_STREQ(e.permissions, "-rw-r--r--");
  out_.clear();
  Run(QFM_DIRLIST, Guest("missing\\"));
  ASSERT_EQ(out_.size(), 1u);
  QfmErrorInfo err = Error(0);
  EXPECT_EQ(err.error, 80u);
  EXPECT_EQ(err.extended, 255u);
  EXPECT_EQ(err.context1, u32(QFM_DIRLIST));

  // Without the read right nothing is listed, sized or looked up.
  b_->rights = kQfmRightWrite;
  for (u16 code : {QFM_DIRLIST, QFM_FILELIST, QFM_QUERYSIZE, QFM_PROPERTYLIST}) {
    out_.clear();
    Run(code, Guest("*.*"), code == QFM_QUERYSIZE || code == QFM_PROPERTYLIST ? 0 : -1);
    ASSERT_EQ(out_.size(), 1u) << code;
    EXPECT_EQ(Error(0).error, 14u) << code;
  }
}

TEST_F(QfmBrowseTest, MakeDirAndRenameNeedTheWriteRight) {
  b_->rights = kQfmRightRead;
  Run(QFM_MAKEDIR, Guest("new"));
  EXPECT_EQ(Operation(0).error, 15u);
  EXPECT_NE(access(Host("new").c_str(), F_OK), 0);
  b_->rights = kQfmRightRead | kQfmRightWrite;
  out_.clear();
  Run(QFM_MAKEDIR, Guest("new"));
  Run(QFM_MAKEDIR, Guest("new"));
  EXPECT_EQ(Operation(0).error, 0u);
  EXPECT_EQ(Operation(1).error, 80u);
  EXPECT_EQ(Operation(1).extended, u32(EEXIST));

  Touch("a");
  QfmRecord r{};
  r.code = QFM_RENAME;
  std::string from = Guest("a"), to = Guest("b");
  memcpy(r.body, from.c_str(), from.size() + 1);
  memcpy(r.body + 560, to.c_str(), to.size() + 1);
  r.length = 1120;
  out_.clear();
  QfmBrowseCommand(b_, &r);
  EXPECT_EQ(Operation(0).error, 0u);
  EXPECT_EQ(access(Host("b").c_str(), F_OK), 0);
  b_->rights = kQfmRightRead;
  out_.clear();
  QfmBrowseCommand(b_, &r);
  EXPECT_EQ(Operation(0).error, 15u);

  // A user lacking permission on the folder gets the system's answer.
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody || geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  b_->rights = kQfmRightRead | kQfmRightWrite;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
    out_.clear();
    Run(QFM_MAKEDIR, Guest("denied"));
    _exit(Operation(0).error == 80 && Operation(0).extended == EACCES ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(QfmBrowseTest, SizeQueryWalksWithoutFollowingLinks) {
  char outside[] = "/tmp/qfmbr_out.XXXXXX";
  ASSERT_NE(mkdtemp(outside), nullptr);
  FILE* f = fopen((std::string(outside) + "/big").c_str(), "w");
  fputs(std::string(1000, 'x').c_str(), f);
  fclose(f);
  ASSERT_EQ(mkdir(Host("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Host("d/e").c_str(), 0755), 0);
  Touch("one", 10);
  Touch("d/two", 20);
  Touch("d/e/three", 30);
  ASSERT_EQ(symlink(outside, Host("d/link").c_str()), 0);

  struct {
    u8 option;
    u32 files;
    uint64_t total;
    size_t answers;
  } cases[] = {
      {0, 1, 10, 1},
      {1, 3, 60, 4},  // root, d, d\e, final
  };
  for (auto& c : cases) {
    out_.clear();
    Run(QFM_QUERYSIZE, Guest("*.*"), c.option);
    ASSERT_EQ(out_.size(), c.answers) << int(c.option);
    const auto& last = out_.back().body;
    ASSERT_EQ(last.size(), 13u);
    EXPECT_EQ(last[0], 0);
    u32 files;
    KYU64 total;
    memcpy(&files, last.data() + 1, 4);
    memcpy(&total, last.data() + 5, 8);
    EXPECT_EQ(files, c.files) << int(c.option);
    EXPECT_EQ((uint64_t(total.high) << 32) | total.low, c.total) << int(c.option);
  }
  // Option 2 stops a running query.
  out_.clear();
  QfmRecord r{};
  r.code = QFM_QUERYSIZE;
  r.body[0] = 1;
  std::string g = Guest("*.*");
  memcpy(r.body + 1, g.c_str(), g.size() + 1);
  r.length = u16(g.size() + 2);
  EXPECT_TRUE(QfmBrowseCommand(b_, &r));
  r.body[0] = 2;
  EXPECT_FALSE(QfmBrowseCommand(b_, &r));
  EXPECT_EQ(out_.back().body[0], 2);
  system((std::string("rm -rf ") + outside).c_str());
}

TEST(QfmShortName, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Program Files\\readme.text", "C:\\PROGRAMF\\README.TEX"},
      {"C:\\a.b.cdef\\x y", "C:\\A.B.CDE\\XY"},
      {"C:abc\\d", "C:\\D"},
      {"C:\\a+b=c", "C:\\A_B_C"},
  };
  for (auto& c : cases) {
    char buf[600];
    snprintf(buf, sizeof buf, "%s", c.in);
    KYConvertToShortName(buf, sizeof buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

}  // namespace
