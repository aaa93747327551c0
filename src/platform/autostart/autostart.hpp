// The GUI agent's start at login: an XDG autostart entry for zelvohostgui in
// the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), through
// the path layer. The agent writes it at every start when it is missing and
// removes it when the local user chooses Exit.
#pragma once

#include <string>

namespace platform {
namespace autostart {

class AutostartSystem {
 public:
  virtual ~AutostartSystem() = default;
  virtual bool Registered() = 0;
  // Writes the entry; true when it is there afterwards.
  virtual bool Register() = 0;
  // Removes the entry; true when it is gone afterwards.
  virtual bool Unregister() = 0;
};

// The file of the entry ("" when neither XDG_CONFIG_HOME nor HOME is set).
std::string AutostartEntryPath();

AutostartSystem& Autostart();
// Installs `system` (null restores the file backend); the caller keeps it.
void SetAutostartSystemForTesting(AutostartSystem* system);

// Registers when missing; the result tells whether the entry is there.
bool EnsureRegistered();

// In memory, for tests.
class MemoryAutostart : public AutostartSystem {
 public:
  bool Registered() override { return registered; }
  bool Register() override {
    ++registrations;
    registered = true;
    return true;
  }
  bool Unregister() override {
    registered = false;
    return true;
  }
  bool registered = false;
  int registrations = 0;
};

}  // namespace autostart
}  // namespace platform
