// A script or program of the tests that another user reads or runs. A
// checkout (and the build folder in it) inside a home of mode 0700 keeps
// every other user out, so such a file is given to that user as a copy of
// mode 0755 in a fresh folder under /tmp that everyone may enter, removed
// with the object. (A program run through setpriv needs none: setpriv still
// holds root's capabilities when it starts the program. An interpreter that
// reads a script does, as the user it runs as.)
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace testpeers {

class RunnableCopy {
 public:
  explicit RunnableCopy(const std::string& original) {
    char pattern[] = "/tmp/zelvo-runnable-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
      ADD_FAILURE() << "no folder for a copy of " << original;
      return;
    }
    folder_ = pattern;
    path_ = folder_ + "/" + std::filesystem::path(original).filename().string();
    std::error_code error;
    std::filesystem::copy_file(original, path_, error);
    if (error || chmod(path_.c_str(), 0755) != 0) ADD_FAILURE() << "cannot copy " << original;
  }
  ~RunnableCopy() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  RunnableCopy(const RunnableCopy&) = delete;
  RunnableCopy& operator=(const RunnableCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
};

}  // namespace testpeers
