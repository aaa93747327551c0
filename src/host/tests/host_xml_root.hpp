// A ZELVO_ROOT of its own for a host test, with host.xml written from the
// defaults and edited as text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "host/kyapphost.hpp"

namespace hosttest {

// Regular expressions over host.xml's text and their replacements.
using Edits = std::vector<std::pair<std::string, std::string>>;

// A ZELVO_ROOT whose host.xml is the defaults with `edit` applied to its text.
class HostXmlRoot {
 public:
  explicit HostXmlRoot(const Edits& edits) {
    char pattern[] = "/tmp/host_events_test_XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    KyXmlConfigZelvoHost config(false);
    EXPECT_EQ(config.LoadDefault(), 0u);
    const std::string path = KyAppHost::GetConfigFile();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    config.SetLanguage(0);
    config.SetTagFormat(2);
    EXPECT_EQ(config.StoreFile(path.c_str(), 2, false, nullptr), 0u);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string xml = text.str();
    for (const auto& e : edits) {
      const std::string before = xml;
      xml = std::regex_replace(xml, std::regex(e.first), e.second);
      EXPECT_NE(xml, before) << e.first;
    }
    std::ofstream(path, std::ios::trunc) << xml;
  }
  ~HostXmlRoot() {
    unsetenv("ZELVO_ROOT");
    std::filesystem::remove_all(root_);
  }

 private:
  std::string root_;
};

}  // namespace hosttest
