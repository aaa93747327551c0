// Helpers of the editor tests: a scratch folder, files, and the host
// configuration as the engine reads it back.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../../tests/temp_root.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

namespace editor_test {

using H = KyXmlConfigZelvoHost;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/cfgpanel-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    if (made != nullptr) dir_ = made;
  }
  ~ScratchDir() {
    // Only a folder this object made is removed, never a shared one.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

using testroot::ReadFile;
using testroot::WriteFile;

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline std::string Text(const KyString& s) {
  return s.GetUtf8() != nullptr ? std::string(s.GetUtf8()) : std::string();
}

// Writes a default host configuration as the engine stores it.
inline void WriteDefaultConfig(const std::string& path) {
  H config;
  config.LoadDefault();
  config.StoreFirstRunFile(path.c_str());
}

// Text that does not load as a host configuration.
constexpr const char kDamaged[] = "<zelvohost><configuration><broken attr=\"x></zelvohost>";

}  // namespace editor_test
