// Helpers shared by the encryption layer tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace keltest {

// A private ZELVO_ROOT; with devices, its dev/random and dev/urandom lead to
// the system's random devices.
class TempRoot {
 public:
  explicit TempRoot(bool devices = true) {
    char tmpl[] = "/tmp/kel-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (devices) {
      mkdir((dir_ + "/dev").c_str(), 0700);
      symlink("/dev/random", (dir_ + "/dev/random").c_str());
      symlink("/dev/urandom", (dir_ + "/dev/urandom").c_str());
    }
    setenv("ZELVO_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("ZELVO_ROOT");
    unlink((dir_ + "/dev/random").c_str());
    unlink((dir_ + "/dev/urandom").c_str());
    rmdir((dir_ + "/dev").c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The ids of the process's threads now.
inline std::set<long> ThreadIds() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
    closedir(d);
  }
  return ids;
}

// Polls until the condition holds or the time is up; the last result.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace keltest
