// Entry point of zelvohostd, the daemon that keeps the host engine running.
#include <cstdio>
#include <cstring>

#include "base/util/build_info.hpp"
#include "daemon/hostd.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zelvohostd %s\n", build_info());
      return 0;
    }
  }
  return hostd::Main(argc, argv);
}
