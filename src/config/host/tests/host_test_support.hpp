// Helpers of the host configuration tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../tests/temp_root.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

namespace host_test {

using H = KyXmlConfigZelvoHost;
using testroot::ReadFile;
using testroot::TempRoot;
using testroot::WriteFile;

inline std::string DataPath(const std::string& name) {
  return std::string(ZELVO_TEST_DATA_DIR) + "/" + name;
}

// The document in plain form (no protected values, no doctype), names as in
// host.xml: equal renderings mean equal documents.
inline std::string Render(H& config) {
  const KyXmlLanguage language = config.GetLanguage();
  const KyXmlTagFormat format = config.GetTagFormat();
  config.SetLanguage(0);
  config.SetTagFormat(2);
  std::vector<char> buffer(1 << 20, '\0');
  unsigned long length = 0;
  unsigned result = config.Store(buffer.data(), buffer.size(), &length, 0, false, nullptr);
  config.SetTagFormat(format);
  config.SetLanguage(language);
  EXPECT_EQ(result, 0u);
  return std::string(buffer.data());
}

// Loads a fixture of tests/data; the load must succeed.
inline void LoadFixture(H& config, const std::string& name) {
  ASSERT_EQ(config.LoadFile(DataPath(name).c_str(), false, nullptr), 0u) << name;
}

inline const char* Text(const KyString* s) {
  return s != nullptr ? s->GetUcs1() : nullptr;
}

}  // namespace host_test
