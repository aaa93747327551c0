// Files and trees of the copy tests: random contents, whole-file reads and
// writes, directory listings and the guest's form of a host path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qfmtest {

// "C:" and the host path with backslashes, as a guest names it.
inline std::string Guest(const std::string& host) {
  std::string g = "C:" + host;
  for (char& c : g)
    if (c == '/') c = '\\';
  return g;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file; a mode other than 0 is set afterwards.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0) {
  std::ofstream(path, std::ios::binary) << data;
  if (mode != 0) chmod(path.c_str(), mode);
}

inline std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qfmtest
