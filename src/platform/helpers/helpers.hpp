// Small programs of our own that run beside the engine while they are needed
// (the display blanker, the keyboard lock) and are stopped by a signal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace platform {
namespace helpers {

class HelperSystem {
 public:
  virtual ~HelperSystem() = default;
  // Starts the program at `path` (already mapped through SystemPath) as the
  // display owner; its process id, or -1.
  virtual pid_t Spawn(const std::string& path) = 0;
  // Blocks until the process has ended, leaving it unreaped so that its id
  // cannot be reused before Reap.
  virtual void WaitEnded(pid_t pid) = 0;
  virtual void Reap(pid_t pid) = 0;
  virtual bool Signal(pid_t pid, int signal) = 0;
};

std::unique_ptr<HelperSystem> MakeLinuxHelperSystem();

HelperSystem& Helpers();
// Installs `system` (null restores the Linux backend); the caller keeps it.
void SetHelperSystemForTesting(HelperSystem* system);

}  // namespace helpers
}  // namespace platform
