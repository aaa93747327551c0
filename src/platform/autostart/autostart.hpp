// The GUI agent's start at login: an XDG autostart entry for zelvohostgui in
// the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), through
// the path layer, that runs the agent by the absolute path of its file. The
// agent writes it at every start when it is missing, names the program
// without its path (as earlier versions wrote it) or names a program that
// does not exist (an agent of a build tree since deleted, or moved); an entry
// the user edited to run an existing program stays. Nothing removes it: the
// agent's Exit and the system's quit end the agent for the running session
// only, and the desktop starts it again at the next login.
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
};

// The entry that starts `program`, which is written as its absolute path:
// an agent installed under sbin is not on a user's PATH.
std::string AutostartEntry(const std::string& program);

// `program` as the program of a desktop entry's Exec value: in double
// quotes when it holds a character the format reserves, with its escapes;
// "" for a name with a control character, which no Exec value can carry.
std::string DesktopExecProgram(const std::string& program);

// The program an entry's Exec value runs: its first argument, with the
// escapes of the string, the quoting and "%%" undone ("" when the entry's
// [Desktop Entry] group has no Exec).
std::string EntryProgram(const std::string& entry);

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
  bool registered = false;
  int registrations = 0;
};

}  // namespace autostart
}  // namespace platform
