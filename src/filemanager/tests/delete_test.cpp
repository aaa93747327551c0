// The delete engine on temporary trees: the interactive walk with its
// questions, reports and answers, and the silent delete on its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_delete.hpp"

namespace delete_test {

struct Answer {
  u16 code;
  u32 state, error, extended;
  std::string path;
};

void Collect(void* ctx, u16 code, const void* body, u16 length) {
  const u8* p = static_cast<const u8*>(body);
  Answer a{code, 0, 0, 0, ""};
  memcpy(&a.state, p, 4);
  memcpy(&a.error, p + 4, 4);
  memcpy(&a.extended, p + 8, 4);
  const size_t text = code == QFM_DELETEREPORT ? 12 + 3 * 8 + 1 + 8 : 12;
  if (length > text) a.path = reinterpret_cast<const char*>(p + text);
  static_cast<std::vector<Answer>*>(ctx)->push_back(a);
}

class QfmDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeDir("/tmp/qfmdel.XXXXXX");
    b_ = new QfmBrowse{};
    b_->sink = Collect;
    b_->sinkCtx = &out_;
    b_->rights = kQfmRightRead | kQfmRightWrite;
    snprintf(b_->current, sizeof b_->current, "%s", Guest(root_, "").c_str());
  }
  void TearDown() override {
    QfmBrowseRelease(b_);
    delete b_;
    for (const std::string& d : cleanup_) system(("rm -rf '" + d + "'").c_str());
  }
  std::string MakeDir(const char* pattern) {
    std::string t = pattern;
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    cleanup_.push_back(t);
    return t;
  }
  static std::string Guest(const std::string& dir, const std::string& rel) {
    std::string g = "C:" + dir + "\\" + rel;
    for (char& c : g)
      if (c == '/') c = '\\';
    return g;
  }
  std::string Host(const std::string& rel) { return root_ + "/" + rel; }
  void Touch(const std::string& path, mode_t mode = 0644) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    fclose(f);
    chmod(path.c_str(), mode);
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Sends one DeleteFiles request and runs its passes until it waits.
  void Send(u32 flags, const std::string& path = "") {
    QfmRecord r{};
    r.code = QFM_DELETEFILES;
    memcpy(r.body, &flags, 4);
    memcpy(r.body + 4, path.c_str(), path.size() + 1);
    r.length = u16(4 + path.size() + 1);
    int passes = 0;
    while (QfmBrowseCommand(b_, &r)) ASSERT_LT(++passes, 10000);
  }
  // The kinds of the answers so far, as state words (reports as 0x20000
  // plus their error code).
  std::vector<u32> States() {
    std::vector<u32> s;
    for (auto& a : out_) s.push_back(a.state + (a.state == kQfmDelAsk ? a.error : 0));
    return s;
  }
  bool NoEnumerationOpen() {
    for (KYFindHandle h : b_->del.stack)
      if (h) return false;
    return b_->del.files == nullptr;
  }
  std::string root_;
  std::vector<std::string> cleanup_;
  QfmBrowse* b_;
  std::vector<Answer> out_;
};

constexpr u32 kStart = kQfmDelStart | kQfmDelFiles;

// The delete cases of one file or one empty folder: requests in order and
// the answers they end with.
TEST_F(QfmDeleteTest, FilesAndAnswersTable) {
  struct Case {
    const char* name;
    mode_t mode;
    std::vector<u32> requests;  // the first starts, with the path
    std::vector<u32> states;
    bool gone;
  } cases[] = {
      {"confirmed", 0644, {kStart}, {0x10000}, true},
      {"unconfirmed", 0644, {kQfmDelStart}, {0x20000 + 36}, false},
      {"readonly", 0444, {kStart}, {0x20000 + 37}, false},
      {"readonly yes", 0444, {kStart, kQfmDelYes | kQfmDelFiles | kQfmDelReadOnly}, {0x20000 + 37, 0x10000}, true},
      {"readonly yes again", 0444, {kStart, kQfmDelYes | kQfmDelFiles}, {0x20000 + 37, 0x20000 + 37}, false},
      {"readonly yes to all", 0444, {kStart, kQfmDelYesAll}, {0x20000 + 37, 0x10000}, true},
      {"readonly regardless", 0444, {kStart, kQfmDelAnyAttributes}, {0x20000 + 37, 0x10000}, true},
      {"readonly skipped", 0444, {kStart, kQfmDelSkip}, {0x20000 + 37, 0x10008}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    Touch(Host("f.txt"), c.mode);
    Send(c.requests[0], "f.txt");
    for (size_t i = 1; i < c.requests.size(); ++i) Send(c.requests[i]);
    EXPECT_EQ(States(), c.states);
    EXPECT_EQ(Exists(Host("f.txt")), !c.gone);
    if (c.states.back() >= 0x10000 && c.states.back() < 0x20000) EXPECT_TRUE(NoEnumerationOpen());
    if (out_.size() > 0 && out_[0].state == kQfmDelAsk) {
      EXPECT_EQ(out_[0].code, QFM_DELETEFILES);
      EXPECT_EQ(out_[0].path, Guest(root_, "f.txt"));
    }
    unlink(Host("f.txt").c_str());
  }
  // An answer with nothing asked does nothing: the last report's file is
  // not deleted by a stray answer.
  out_.clear();
  Touch(Host("f.txt"), 0444);
  Send(kStart, "f.txt");
  Send(kQfmDelSkip);
  Send(kQfmDelAnyAttributes);
  EXPECT_EQ(States(), (std::vector<u32>{0x20000 + 37, 0x10008}));
  EXPECT_TRUE(Exists(Host("f.txt")));
  unlink(Host("f.txt").c_str());

  // A guest that understands the newer records gets a DeleteReport.
  b_->extensions = 1;
  out_.clear();
  Touch(Host("g.txt"), 0444);
  Send(kStart, "g.txt");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].code, QFM_DELETEREPORT);
  EXPECT_EQ(out_[0].error, 37u);
  EXPECT_EQ(out_[0].path, Guest(root_, "g.txt"));
}

TEST_F(QfmDeleteTest, TreesWithTheFolderQuestion) {
  const u32 tree = kStart | kQfmDelTree;
  mkdir(Host("empty").c_str(), 0755);
  Send(tree, "empty\\*.*");
  EXPECT_EQ(States(), (std::vector<u32>{0x80000, 0x10000}));
  EXPECT_EQ(out_[0].path, Guest(root_, "empty\\*.*"));
  EXPECT_FALSE(Exists(Host("empty")));

  // A non-empty folder: asked about; skipped, it stays.
  mkdir(Host("full").c_str(), 0755);
  Touch(Host("full/a"));
  out_.clear();
  Send(tree, "full\\*.*");
  EXPECT_EQ(States(), (std::vector<u32>{0x80000, 0x20000 + 33}));
  EXPECT_EQ(out_[1].path, Guest(root_, "full\\"));
  Send(kQfmDelSkip);
  EXPECT_EQ(States().back(), 0x10008u);
  EXPECT_TRUE(Exists(Host("full/a")));

  // An answer without yes, skip or yes-to-all ends the walk.
  out_.clear();
  Send(tree, "full\\*.*");
  Send(kQfmDelAnyAttributes);
  EXPECT_EQ(States(), (std::vector<u32>{0x80000, 0x20000 + 33, 0x10008}));
  EXPECT_TRUE(NoEnumerationOpen());

  // Yes takes over the answer's options; with "do not ask again" every
  // level goes.
  mkdir(Host("full/b").c_str(), 0755);
  mkdir(Host("full/b/c").c_str(), 0755);
  Touch(Host("full/b/c/d"));
  out_.clear();
  Send(tree, "full\\*.*");
  Send(kQfmDelYes | kQfmDelFiles | kQfmDelNoFolderQuestion);
  EXPECT_EQ(States(), (std::vector<u32>{0x80000, 0x20000 + 33, 0x80000, 0x80000, 0x10000}));
  EXPECT_FALSE(Exists(Host("full")));

  // A cancel during the walk answers 0x50000 and closes every enumeration.
  mkdir(Host("x").c_str(), 0755);
  mkdir(Host("x/y").c_str(), 0755);
  Touch(Host("x/y/z"));
  out_.clear();
  Send(tree, "x\\*.*");
  Send(kQfmDelYesAll);  // enters x\y and asks about it
  EXPECT_EQ(States(), (std::vector<u32>{0x80000, 0x20000 + 33, 0x80000, 0x20000 + 33}));
  EXPECT_EQ(out_.back().path, Guest(root_, "x\\y\\"));
  EXPECT_FALSE(NoEnumerationOpen());
  Send(kQfmDelCancel);
  EXPECT_EQ(States().back(), 0x50000u);
  EXPECT_TRUE(NoEnumerationOpen());
  EXPECT_TRUE(Exists(Host("x/y/z")));
}

// Links in a tree are removed, never entered; nothing is made world-writable.
TEST_F(QfmDeleteTest, LinksAreRemovedNotFollowed) {
  const std::string outside = MakeDir("/tmp/qfmdel_out.XXXXXX");
  Touch(outside + "/keep");
  Touch(outside + "/file", 0640);
  Touch(outside + "/hard", 0640);
  mkdir(Host("t").c_str(), 0755);
  mkdir(Host("t/sub").c_str(), 0755);
  Touch(Host("t/sub/own"));
  ASSERT_EQ(symlink(outside.c_str(), Host("t/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), Host("t/sub/deeplink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/file").c_str(), Host("t/filelink").c_str()), 0);
  ASSERT_EQ(link((outside + "/hard").c_str(), Host("t/hard").c_str()), 0);

  Send(kStart | kQfmDelTree | kQfmDelNoFolderQuestion, "t\\*.*");
  EXPECT_EQ(States().back(), 0x10000u);
  EXPECT_FALSE(Exists(Host("t")));
  EXPECT_TRUE(Exists(outside + "/keep"));
  struct stat st;
  ASSERT_EQ(stat((outside + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((outside + "/hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(QfmDeleteTest, RightsAndLimits) {
  Touch(Host("f"));
  b_->rights = kQfmRightRead;
  Send(kStart, "f");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].state, 0x30000u);
  EXPECT_EQ(out_[0].error, 15u);
  EXPECT_TRUE(Exists(Host("f")));

  // The inventory right lets exactly the inventory file through.
  const std::string temp = MakeDir("/tmp/qfmdel_temp.XXXXXX");
  QfmSetFolders(temp.c_str(), nullptr);
  Touch(temp + "/InvCuItm.xml");
  Touch(temp + "/other");
  b_->rights2 = 0x40000;
  struct {
    const char* path;
    u32 state;
  } cases[] = {
      {"%TEMP%\\other", 0x30000},
      {"%TEMP%\\..\\InvCuItm.xml", 0x30000},
      {"%TEMP%\\InvCuItm.xml", 0x10000},
  };
  for (auto& c : cases) {
    out_.clear();
    Send(kStart | kQfmDelTree, c.path);
    ASSERT_FALSE(out_.empty()) << c.path;
    EXPECT_EQ(out_.back().state, c.state) << c.path;
  }
  EXPECT_FALSE(Exists(temp + "/InvCuItm.xml"));
  EXPECT_TRUE(Exists(temp + "/other"));

  // A target beyond its limit is refused.
  b_->rights = kQfmRightRead | kQfmRightWrite;
  out_.clear();
  Send(kStart, std::string(300, 'a'));
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].state, 0x30000u);
  EXPECT_EQ(out_[0].error, 80u);
}

// The silent delete runs on its own thread and reports in its request.
TEST_F(QfmDeleteTest, SilentDelete) {
  mkdir(Host("s").c_str(), 0755);
  mkdir(Host("s/d").c_str(), 0755);
  Touch(Host("s/a"), 0444);
  Touch(Host("s/d/b"));
  const std::string outside = MakeDir("/tmp/qfmdel_out.XXXXXX");
  Touch(outside + "/keep");
  ASSERT_EQ(symlink(outside.c_str(), Host("s/d/link").c_str()), 0);
  struct {
    u32 flags;
    bool gone;
  } cases[] = {
      {kQfmDelTree, false},  // files not confirmed: nothing goes, no error
      {kQfmDelTree | kQfmDelFiles, false},  // the read-only file is skipped
      {kQfmDelTree | kQfmDelFiles | kQfmDelReadOnly, true},
  };
  for (auto& c : cases) {
    auto* req = new DeleteRequest{};
    req->flags = c.flags;
    req->suppressPost = 1;
    snprintf(req->path, sizeof req->path, "%s", Guest(root_, "s\\*.*").c_str());
    ASSERT_EQ(KYDelete(req), 0u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (req->running && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(req->running.load(), 0u);
    EXPECT_EQ(req->done.load(), 1u);
    EXPECT_EQ(req->error, 0u) << c.flags;
    EXPECT_EQ(Exists(Host("s")), !c.gone) << c.flags;
    EXPECT_EQ(Exists(Host("s/a")), !c.gone) << c.flags;
    delete req;
  }
  EXPECT_TRUE(Exists(outside + "/keep"));
}

}  // namespace delete_test
