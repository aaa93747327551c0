#include "platform/autostart/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.hpp"

namespace platform {
namespace autostart {

namespace {

constexpr char kEntry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Zelvo Host\n"
    "Exec=zelvohostgui\n"
    "X-GNOME-Autostart-enabled=true\n";

bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

class FileAutostart : public AutostartSystem {
 public:
  bool Registered() override {
    const std::string path = AutostartEntryPath();
    return !path.empty() && access(path.c_str(), F_OK) == 0;
  }
  bool Register() override {
    const std::string path = AutostartEntryPath();
    if (path.empty() || !MakeFolders(path)) return false;
    const std::string temporary = path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fputs(kEntry, file) >= 0;
    if (std::fclose(file) != 0 || !written ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
      std::remove(temporary.c_str());
      return false;
    }
    return true;
  }
  bool Unregister() override {
    const std::string path = AutostartEntryPath();
    return path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT;
  }
};

FileAutostart g_File;
AutostartSystem* g_pSystem = nullptr;

}  // namespace

std::string AutostartEntryPath() {
  std::string folder;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && config[0] == '/')
    folder = config;
  else if (home != nullptr && home[0] == '/')
    folder = std::string(home) + "/.config";
  else
    return "";
  return SystemPath(folder + "/autostart/zelvohostgui.desktop");
}

AutostartSystem& Autostart() {
  return g_pSystem != nullptr ? *g_pSystem : g_File;
}

void SetAutostartSystemForTesting(AutostartSystem* system) {
  g_pSystem = system;
}

bool EnsureRegistered() {
  AutostartSystem& system = Autostart();
  return system.Registered() || system.Register();
}

}  // namespace autostart
}  // namespace platform
