// Entry point of zelvohostd. Until its subsystem is in place it only answers --version.
#include "base/util/build_info.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("zelvohostd %s\n", build_info());
      return 0;
    }
  }
  std::fprintf(stderr, "zelvohostd: this build can only report its version (--version)\n");
  return 1;
}
