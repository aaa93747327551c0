// A temporary ZELVO_ROOT with a file output of qlog in it, and helpers to read the records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/qlog/qlog.hpp"
#include "platform/paths.hpp"

class QlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    qlog::configure(qlog::config(), false);  // every output off
    unsetenv("ZELVO_ROOT");
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
  }

  // A configuration that writes every record from `level` up into "/logs/test.log".
  static qlog::config file_config(qlog::severity_level level = qlog::trace) {
    qlog::config cfg;
    cfg.file_log_level = level;
    cfg.logfile_name = "/logs/test.log";
    cfg.logfile_folder_old = "/logs/old";
    return cfg;
  }

  std::string local(const std::string& system_path) const { return root_ + system_path; }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The records in the active file of file_config().
  std::vector<std::string> records() const { return lines_of(read_file(local("/logs/test.log"))); }

  // The message part of a record: everything behind the fifth "] ".
  static std::string message_of(const std::string& record) {
    std::string::size_type pos = 0;
    for (int i = 0; i < 5; ++i) {
      pos = record.find("] ", pos);
      if (pos == std::string::npos) return {};
      pos += 2;
    }
    return record.substr(pos);
  }

  // The channel of a record: the fourth bracketed field.
  static std::string channel_of(const std::string& record) {
    std::string::size_type pos = 0;
    for (int i = 0; i < 3; ++i) pos = record.find("] [", pos) + 3;
    return record.substr(pos, record.find("] ", pos) - pos);
  }

  // The scope of a record: the fifth bracketed field.
  static std::string scope_of(const std::string& record) {
    std::string::size_type pos = 0;
    for (int i = 0; i < 4; ++i) pos = record.find("] [", pos) + 3;
    return record.substr(pos, record.find("] ", pos) - pos);
  }

  std::string root_;
};
