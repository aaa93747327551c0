// A limit on the size of files, standing in for a full file system: a
// write beyond it fails (SIGXFSZ ignored meanwhile); the saved limit comes
// back with Lift() or at the end of the scope.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

class FileSizeLimit {
 public:
  FileSizeLimit() : disposition_(signal(SIGXFSZ, SIG_IGN)) { getrlimit(RLIMIT_FSIZE, &saved_); }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set(std::uintmax_t bytes) {
    rlimit low = saved_;
    low.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  void Lift() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, disposition_);
  }

 private:
  sighandler_t disposition_;
  rlimit saved_{};
};
