// Entry point of zelvohostgui, the per-user GUI agent of the host.
#include <cstdio>
#include <cstring>

#include "agent/agent_app.hpp"
#include "base/util/build_info.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("zelvohostgui %s\n", build_info());
    return 0;
  }
  return ZelvoHostGuiMain(argc, argv);
}
