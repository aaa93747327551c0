// Test environment of the transport-core tests: a private installation root
// (ZELVO_ROOT) with its own settings file and a file copy of the trace log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

// Polls until cond holds (up to 60 s: generous, as a loaded machine may
// hold a thread back for seconds; only a failing wait takes that long).
inline bool CoreWaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ktlcore-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/etc");
    WriteIni(Ini());
    // The trace's file copy reads this root's settings afresh (a test without
    // a root may have traced before).
    K3HlpCloseLogFile();
  }
  void TearDown() override {
    // The next test's trace goes to its own root.
    K3HlpCloseLogFile();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("ZELVO_ROOT");
  }
  // The settings file (override to change it before set-up). No ring; the
  // trace goes to the file copy "ktl.txt" in the root.
  virtual std::string Ini() const { return "[KTL]\nKTLLOGKB=0\nLogToFile=2\nLogFile=ktl.txt\n"; }
  void WriteIni(const std::string& text) { std::ofstream(root_ + "/etc/zelvo.ini") << text; }
  std::string Trace() const {
    std::ifstream in(root_ + "/ktl.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool WaitFor(const std::function<bool()>& cond) { return CoreWaitFor(cond); }
  std::string root_;
};
