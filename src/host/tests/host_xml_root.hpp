// A ZELVO_ROOT of its own for a host test: an empty one, one whose host.xml
// is written from the defaults and edited as text, and a test fixture that
// runs its host application under an empty one.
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

#include "../../../tests/temp_root.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "host/kyapphost.hpp"

namespace hosttest {

// Regular expressions over host.xml's text and their replacements.
using Edits = std::vector<std::pair<std::string, std::string>>;

using testroot::TempRoot;

// A test whose host application starts afresh under an empty ZELVO_ROOT
// (root_ is its path).
class HostRootTest : public ::testing::Test {
 protected:
  void SetUp() override { KyApp::ResetCloseOnceForTesting(); }
  TempRoot temp_;
  const std::string root_ = temp_.path();
};

// A ZELVO_ROOT whose host.xml is the defaults with `edit` applied to its text.
class HostXmlRoot : public TempRoot {
 public:
  explicit HostXmlRoot(const Edits& edits) {
    KyXmlConfigZelvoHost config(false);
    EXPECT_EQ(config.LoadDefault(), 0u);
    const std::string file = KyAppHost::GetConfigFile();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    config.SetLanguage(0);
    config.SetTagFormat(2);
    EXPECT_EQ(config.StoreFile(file.c_str(), 2, false, nullptr), 0u);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::string xml = text.str();
    for (const auto& e : edits) {
      const std::string before = xml;
      xml = std::regex_replace(xml, std::regex(e.first), e.second);
      EXPECT_NE(xml, before) << e.first;
    }
    std::ofstream(file, std::ios::trunc) << xml;
  }
};

}  // namespace hosttest
