// Starting test processes that preload pam_wrapper one at a time.
//
// pam_wrapper, preloaded, makes a directory "/tmp/pam.X" of its own as the
// process starts (X one letter or digit): it looks for a name not taken yet
// and then creates it. Two processes that start at once can both find the
// same name free; they then share one directory, the first to end removes
// it, and every PAM check of the other fails ("error reading PAM
// configuration file"). A test that starts such a process holds this lock
// from before the start until the process has made its directory, so that
// no two of them look for a name at the same time.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testpeers {

class PamWrapperStart {
 public:
  // Whether an environment ("NAME=value" entries, null-terminated) has the
  // program preload pam_wrapper, set up as it sets itself up.
  static bool Preloaded(char* const* envp) {
    bool preload = false, on = false, services = false;
    for (char* const* e = envp; *e != nullptr; ++e) {
      const char* entry = *e;
      if (std::strncmp(entry, "LD_PRELOAD=", 11) == 0)
        preload = std::strstr(entry, "pam_wrapper") != nullptr;
      else if (std::strcmp(entry, "PAM_WRAPPER=1") == 0)
        on = true;
      else if (std::strncmp(entry, "PAM_WRAPPER_SERVICE_DIR=", 24) == 0)
        services = entry[24] != '\0';
    }
    return preload && on && services;
  }

  // Takes the lock when `on`; it is let go by Started or at the end.
  explicit PamWrapperStart(bool on) {
    if (!on) return;
    fd_ = open("/tmp/zelvo-pam-wrapper-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PamWrapperStart() { Release(); }
  PamWrapperStart(const PamWrapperStart&) = delete;
  PamWrapperStart& operator=(const PamWrapperStart&) = delete;

  // The process `pid` was started: waits until it has made its directory
  // (or has ended, or 10 s have passed), then lets the lock go.
  void Started(pid_t pid) {
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && !HasDirectory(pid) && Running(pid) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Release();
  }

 private:
  void Release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
  // A "/tmp/pam.X" names `pid` in its pid file.
  static bool HasDirectory(pid_t pid) {
    const std::string want = std::to_string(pid);
    for (const char* c = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"; *c; ++c) {
      std::ifstream in(std::string("/tmp/pam.") + *c + "/pid");
      std::string got;
      if (in && std::getline(in, got) && got == want) return true;
    }
    return false;
  }
  // The process neither ended nor waits to be reaped.
  static bool Running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return false;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  int fd_ = -1;
};

}  // namespace testpeers
