#include "base/core/kydebug.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test runs with its own ZELVO_ROOT, which is also its working directory,
// and leaves no global trace object behind.
class KyDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kydebug-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }

  void TearDown() override {
    kySetDebug(false, nullptr);
    EXPECT_EQ(kyGlobalDebug(), nullptr);
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    unsetenv("ZELVO_ROOT");
    std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The contents of a file under the root ("" when it does not exist).
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  bool Exists(const std::string& relative) const {
    struct stat st;
    return stat((root_ + "/" + relative).c_str(), &st) == 0;
  }

  std::string root_;
  std::string old_cwd_;
};

TEST_F(KyDebugTest, SilentWithoutATraceObject) {
  kyDebug("nothing %d", 1);
  kyDebug(nullptr);
  EXPECT_EQ(kySetDebug(false, nullptr), nullptr);
  EXPECT_FALSE(Exists("kydebug.log"));
}

TEST_F(KyDebugTest, DefaultFileInTheWorkingDirectory) {
  KyDebug* trace = kySetDebug(true, nullptr);
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(kyGlobalDebug(), trace);
  EXPECT_STREQ(trace->GetFileName(), "kydebug.log");
  const std::string created = "\r\n***kySetDebug()>New logfile <kydebug.log> created.***\r\n";
  EXPECT_EQ(Read("kydebug.log"), created);

  EXPECT_EQ(kySetDebug(true, nullptr), trace);  // the same object, nothing written
  EXPECT_EQ(kySetDebug(true, "kydebug.log"), trace);
  kyDebug("value=%d %s\n", 42, "ok");
  EXPECT_EQ(Read("kydebug.log"), created + "value=42 ok\n");

  EXPECT_EQ(kySetDebug(false, nullptr), nullptr);
  EXPECT_EQ(kyGlobalDebug(), nullptr);
  EXPECT_EQ(Read("kydebug.log"), created + "value=42 ok\n" +
                                     "\r\n***kySetDebug()>Closing logfile <kydebug.log>...***\r\n");
}

TEST_F(KyDebugTest, ReplacingTheFileWritesIntoBoth) {
  kySetDebug(true, nullptr);
  // An absolute name lies under the system root.
  KyDebug* trace = kySetDebug(true, "/other.log");
  ASSERT_NE(trace, nullptr);
  EXPECT_STREQ(trace->GetFileName(), "/other.log");
  EXPECT_EQ(Read("kydebug.log"),
            "\r\n***kySetDebug()>New logfile <kydebug.log> created.***\r\n"
            "\r\n***kySetDebug()>Replace the logfile <kydebug.log> with </other.log>***\r\n");
  EXPECT_EQ(Read("other.log"), "\r\n***kySetDebug()>New logfile </other.log> created.***\r\n");
}

TEST_F(KyDebugTest, LogStringAndSLog) {
  KyDebug trace("/direct.log");
  trace.LogString("");
  trace.LogString(nullptr);
  trace.SLog(nullptr);
  EXPECT_FALSE(Exists("direct.log"));  // an empty text creates no file

  trace.SLog("%s-%d|", "a", 1);
  trace.LogString("b|");
  EXPECT_EQ(Read("direct.log"), "a-1|b|");

  // A text that does not fit into the formatting buffer is cut.
  const std::string long_text(5000, 'z');
  trace.SLog("%s", long_text.c_str());
  EXPECT_EQ(Read("direct.log"), "a-1|b|" + std::string(kKyDebugBufferSize - 1, 'z'));

  // A file that cannot be opened loses the line silently.
  KyDebug nowhere("/missing-dir/x.log");
  nowhere.LogString("lost");
  EXPECT_FALSE(Exists("missing-dir"));
}

TEST_F(KyDebugTest, GetFileNameCopiesWithinTheBuffer) {
  KyDebug trace("/a/long-name.log");
  char buffer[8] = {};
  EXPECT_EQ(trace.GetFileName(buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "/a/long");
  EXPECT_STREQ(trace.GetFileName(nullptr, 0), "/a/long-name.log");

  KyDebug stream_trace(stdout);
  EXPECT_EQ(stream_trace.GetFileName(), nullptr);
  EXPECT_EQ(stream_trace.GetFileName(buffer, sizeof buffer), nullptr);
}

TEST_F(KyDebugTest, InstalledObjectsAndStreams) {
  FILE* first_stream = tmpfile();
  FILE* second_stream = tmpfile();
  ASSERT_NE(first_stream, nullptr);
  ASSERT_NE(second_stream, nullptr);
  auto contents = [](FILE* f) {
    std::string out;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  };

  auto* first = new KyDebug(first_stream);
  EXPECT_EQ(kySetDebugObject(first), first);
  kyDebug("to first");
  auto* second = new KyDebug(second_stream);
  EXPECT_EQ(kySetDebugObject(second), second);  // deletes `first`, keeps its stream open
  EXPECT_EQ(contents(first_stream),
            "\r\n***kySetDebugObject()>New logfile <(null)> created.***\r\n"
            "to first"
            "\r\n***kySetDebugObject()>Closing old logfile <(null)> created.***\r\n");
  EXPECT_EQ(contents(second_stream),
            "\r\n***kySetDebugObject()>New logfile <(null)> created.***\r\n");

  // A named call replaces a stream trace, which has no name.
  KyDebug* named = kySetDebug(true, "/named.log");
  ASSERT_NE(named, nullptr);
  EXPECT_NE(contents(second_stream).find("Replace the logfile <(null)> with </named.log>"),
            std::string::npos);

  // A null object detaches the current one without deleting it.
  EXPECT_EQ(kySetDebugObject(nullptr), nullptr);
  EXPECT_EQ(kyGlobalDebug(), nullptr);
  kyDebug("dropped");
  named->LogString("still usable");
  EXPECT_NE(Read("named.log").find("still usable"), std::string::npos);
  delete named;

  fclose(first_stream);
  fclose(second_stream);
}

}  // namespace
