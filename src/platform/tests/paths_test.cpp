#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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
      {"/tmp/r1/", "/Library/Application Support/Zelvo/host/host.xml",
       "/tmp/r1/Library/Application Support/Zelvo/host/host.xml"},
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

}  // namespace
