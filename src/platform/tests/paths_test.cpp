#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ZELVO_ROOT");
    had_ = old != nullptr;
    if (had_) saved_ = old;
  }
  void TearDown() override {
    if (had_) setenv("ZELVO_ROOT", saved_.c_str(), 1);
    else unsetenv("ZELVO_ROOT");
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(PathsTest, RelocatesAbsolutePathsUnderRoot) {
  struct Case { const char* root; const char* in; const char* out; };
  const Case cases[] = {
      {nullptr, "/etc/zelvo.ini", "/etc/zelvo.ini"},
      {"", "/tmp/hmsocket", "/tmp/hmsocket"},
      {"/tmp/r1", "/etc/zelvo.ini", "/tmp/r1/etc/zelvo.ini"},
      {"/tmp/r1/", platform::kHostXml, "/tmp/r1/etc/zelvo/host.xml"},
      {"/tmp/r1", "relative/file", "relative/file"},
      {"/tmp/r1", "/tmp/r1/etc/zelvo.ini", "/tmp/r1/etc/zelvo.ini"},
      {"/tmp/r1", "/tmp/r10/x", "/tmp/r1/tmp/r10/x"},
  };
  for (const Case& c : cases) {
    if (c.root) setenv("ZELVO_ROOT", c.root, 1);
    else unsetenv("ZELVO_ROOT");
    EXPECT_EQ(platform::SystemPath(c.in), c.out) << "root=" << (c.root ? c.root : "(unset)") << " in=" << c.in;
  }
}

// Folders made now get the mode asked for whatever the umask; one that exists
// keeps its own; a file in the way is no folder.
TEST_F(PathsTest, MakeFoldersSetsTheModeOfWhatItMakes) {
  char pattern[] = "/tmp/paths.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const mode_t saved = umask(077);
  ASSERT_EQ(mkdir((root + "/kept").c_str(), 0700), 0);
  std::ofstream(root + "/file") << "x";
  EXPECT_TRUE(platform::MakeFolders(root + "/a/b/", 0755));
  EXPECT_TRUE(platform::MakeFolders(root + "/kept/c", 0750));
  EXPECT_FALSE(platform::MakeFolders(root + "/file", 0755));
  EXPECT_FALSE(platform::MakeFolders(root + "/file/d", 0755));
  umask(saved);
  const struct {
    const char* folder;
    mode_t mode;
  } cases[] = {{"/a", 0755}, {"/a/b", 0755}, {"/kept", 0700}, {"/kept/c", 0750}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat((root + c.folder).c_str(), &st), 0) << c.folder;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.folder;
  }
  std::filesystem::remove_all(root);
}

}  // namespace

namespace paths_test {

std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The mode of the file at `path` itself (of a link, not of its target).
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Log files the system makes are for the owner and the group alone; a file
// that exists keeps its mode and, opened to append, its text.
TEST(OpenLogFile, MadeFilesAreOwnerAndGroupOnly) {
  char pattern[] = "/tmp/zhlogfile.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  for (const char* how : {"a", "ab", "a+", "ab+", "w", "wb+"}) {
    SCOPED_TRACE(how);
    const std::string made = dir + "/made", kept = dir + "/kept";
    std::remove(made.c_str());
    std::ofstream(kept, std::ios::trunc) << "old;";
    chmod(kept.c_str(), 0644);
    for (const std::string& path : {made, kept}) {
      std::FILE* f = platform::OpenLogFile(path, how);
      ASSERT_NE(f, nullptr);
      std::fputs("new", f);
      std::fclose(f);
    }
    EXPECT_EQ(ModeOf(made), 0640u);
    EXPECT_EQ(TextOf(made), "new");
    EXPECT_EQ(ModeOf(kept), 0644u);
    EXPECT_EQ(TextOf(kept), how[0] == 'a' ? "old;new" : "new");
  }
  EXPECT_EQ(platform::OpenLogFile(dir + "/x", "r"), nullptr);
  EXPECT_EQ(platform::OpenLogFile(dir + "/missing/x", "a"), nullptr);
  std::filesystem::remove_all(dir);
}

// A log is appended to only in a regular file of its own at its path: a
// link planted there (to a file, or to nothing yet) is not followed and its
// target is left as it was; a FIFO is refused at once; a link among the
// folders above is followed, as administrators place their logs so.
TEST(OpenLogForAppend, OpensOnlyARegularFileOfItsOwn) {
  char pattern[] = "/tmp/zhlogappend.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string target = dir + "/target";
  std::ofstream(target) << "kept;";
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/folder").c_str()), 0);
  const struct {
    const char* name;
    bool opened;
  } cases[] = {{"/link", false}, {"/dangling", false}, {"/fifo", false}, {"/folder/log", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = platform::OpenLogForAppend(dir + c.name);
    EXPECT_EQ(fd >= 0, c.opened);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "new", 3), 3);
      close(fd);
    }
  }
  EXPECT_EQ(TextOf(target), "kept;");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
  EXPECT_EQ(TextOf(dir + "/real/log"), "new");
  EXPECT_EQ(ModeOf(dir + "/real/log"), 0640u);
  std::filesystem::remove_all(dir);
}

}  // namespace paths_test
