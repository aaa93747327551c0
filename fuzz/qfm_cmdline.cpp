// The command-line splitter of program starts: the arguments it gives are
// the converted line cut at separating spaces, never more than ten, never
// past the work buffer.
//
// Input: the command line.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1200) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<char> work(kQfmCommandLine + 1);
  char* argv[kQfmMaxArguments + 1];
  const int n = QfmSplitCommandLine(line.c_str(), work.data(), work.size(), argv);
  const size_t len = strlen(line.c_str());
  if (n < 0) {
    if (len <= kQfmCommandLine && std::count(line.begin(), line.begin() + long(len), ' ') < 10)
      __builtin_trap();
    return 0;
  }
  if (n < 1 || n > kQfmMaxArguments || argv[n] != nullptr || len > kQfmCommandLine) __builtin_trap();
  // Joined again with single spaces, the arguments give the line back with
  // '\' turned into '/'.
  std::string joined;
  for (int i = 0; i < n; ++i) {
    if (argv[i] < work.data() || argv[i] >= work.data() + work.size()) __builtin_trap();
    if (i > 0) joined += ' ';
    joined += argv[i];
  }
  std::string expected = line.substr(0, len);
  for (char& c : expected)
    if (c == '\\') c = '/';
  if (joined != expected) __builtin_trap();
  return 0;
}
