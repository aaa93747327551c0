// Test environment of the helper-layer tests: a private installation root
// (ZELVO_ROOT) with its own settings file, removed afterwards. The transport
// record and the trace log are process-wide: each test starts with a freshly
// zeroed record (indentation included) and no trace log or file copy, and
// leaves none behind, so the tests also pass run one after another in one
// process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

class HlpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/k3hlp-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/etc");
    WriteIni(Ini());
    K3HlpSetUnixIniFile("/etc/zelvo.ini");  // another test may have named another file
    K3HlpCloseLogging();
    K3HlpAllocGlobals();
  }
  void TearDown() override {
    K3HlpCloseLogging();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("ZELVO_ROOT");
  }
  // The settings file of the test (override to change it before set-up).
  virtual std::string Ini() const { return "[KTL]\nKTLLOGKB=0\n"; }
  void WriteIni(const std::string& text) { std::ofstream(root_ + "/etc/zelvo.ini") << text; }
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string root_;
};
