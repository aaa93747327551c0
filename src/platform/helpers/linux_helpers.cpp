// Helper programs started with posix_spawn. The calling thread takes the
// display owner's effective id for the spawn (the child inherits the calling
// thread's credentials) when it may, and gets its own back afterwards.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <errno.h>

#include <atomic>

#include "platform/helpers/helpers.hpp"
#include "platform/identity/identity.hpp"
#include "platform/process/process.hpp"

extern char** environ;

namespace platform {
namespace helpers {
namespace {

class LinuxHelperSystem : public HelperSystem {
 public:
  pid_t Spawn(const std::string& path) override {
    auto& ids = identity::Identity();
    const uint32_t before = ids.EffectiveUid();
    const auto owner = ids.DisplayOwner();
    const bool switched = before == 0 && owner && *owner != 0 && ids.SetEffectiveUid(*owner);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // The helper inherits none of the engine's descriptors beyond the three
    // standard ones, and none of its blocked or ignored signals.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (process::SetDefaultSignals(&attr) != 0 ||
        posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ) != 0)
      pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (switched) ids.SetEffectiveUid(before);
    return pid;
  }

  void WaitEnded(pid_t pid) override {
    siginfo_t info;
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }

  void Reap(pid_t pid) override {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  bool Signal(pid_t pid, int signal) override { return pid > 0 && kill(pid, signal) == 0; }
};

std::atomic<HelperSystem*> installed{nullptr};

}  // namespace

std::unique_ptr<HelperSystem> MakeLinuxHelperSystem() {
  return std::make_unique<LinuxHelperSystem>();
}

HelperSystem& Helpers() {
  if (HelperSystem* test = installed.load()) return *test;
  static LinuxHelperSystem linux_system;
  return linux_system;
}

void SetHelperSystemForTesting(HelperSystem* system) { installed.store(system); }

}  // namespace helpers
}  // namespace platform
