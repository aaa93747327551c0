#include "platform/autostart/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.hpp"

namespace platform {
namespace autostart {

namespace {

// What earlier versions wrote: a bare program name, which a user's PATH
// does not find under sbin. Such an entry is written anew.
constexpr char kBareEntry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Zelvo Host\n"
    "Exec=zelvohostgui\n"
    "X-GNOME-Autostart-enabled=true\n";

// The running agent's own file. An agent whose file was replaced while it
// ran (an update) names the new one at the same place.
std::string RunningProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "zelvohostgui";
  std::string program(path, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (program.size() > deleted.size() &&
      program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
    program.resize(program.size() - deleted.size());
  }
  return program;
}

std::string ReadAll(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char buffer[1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

bool MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether the desktop finds `program`: an absolute path to an executable
// file, or a bare name found on PATH. A relative path names nothing the
// desktop could find.
bool ProgramExists(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return program[0] == '/' && ExecutableFile(program);
  const char* variable = std::getenv("PATH");
  const std::string folders = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    const std::size_t colon = folders.find(':', start);
    const std::string folder = folders.substr(start, colon - start);
    if (!folder.empty() && ExecutableFile(folder + "/" + program)) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

class FileAutostart : public AutostartSystem {
 public:
  // An entry the user changed stays as it is while it runs a program that
  // exists; a bare one, and one whose program is gone, is replaced.
  bool Registered() override {
    const std::string path = AutostartEntryPath();
    if (path.empty() || access(path.c_str(), F_OK) != 0) return false;
    const std::string entry = ReadAll(path);
    return entry != kBareEntry && ProgramExists(EntryProgram(entry));
  }
  bool Register() override {
    const std::string path = AutostartEntryPath();
    if (path.empty() || !MakeFolders(path)) return false;
    const std::string temporary = path + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fputs(AutostartEntry(RunningProgram()).c_str(), file) >= 0;
    if (std::fclose(file) != 0 || !written ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
      std::remove(temporary.c_str());
      return false;
    }
    return true;
  }
};

FileAutostart g_File;
AutostartSystem* g_pSystem = nullptr;

}  // namespace

std::string DesktopExecProgram(const std::string& program) {
  bool reserved = false;
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
    if (std::strchr(" \"'\\><~|&;$*?#()`", c) != nullptr) reserved = true;
  }
  std::string quoted = reserved ? "\"" : "";
  for (char c : program) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    // Inside the quotes a backslash marks ", `, $ and itself; the value is
    // a string, whose own escapes double every backslash once more.
    if (reserved && std::strchr("\"`$\\", c) != nullptr) quoted += "\\\\";
    quoted += c == '\\' ? "\\\\" : std::string(1, c);
  }
  if (reserved) quoted += "\"";
  return quoted;
}

std::string AutostartEntry(const std::string& program) {
  std::string exec = DesktopExecProgram(program);
  if (exec.empty()) exec = "zelvohostgui";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zelvo Host\n"
         "Exec=" + exec + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string EntryProgram(const std::string& entry) {
  // The last Exec key of the [Desktop Entry] group, blanks around "=" left
  // out.
  std::string value;
  bool group = false;
  for (std::size_t start = 0; start < entry.size();) {
    std::size_t end = entry.find('\n', start);
    if (end == std::string::npos) end = entry.size();
    const std::string line = entry.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      group = line == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!group || equals == std::string::npos) continue;
    std::size_t keyEnd = equals;
    while (keyEnd > 0 && line[keyEnd - 1] == ' ') --keyEnd;
    if (line.compare(0, keyEnd, "Exec") != 0) continue;
    const std::size_t first = line.find_first_not_of(' ', equals + 1);
    value = first == std::string::npos ? "" : line.substr(first);
  }
  // The string's own escapes come first.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: text += '\\'; text += next; break;
    }
  }
  // Then the first argument: up to a blank outside double quotes, inside
  // which a backslash marks ", `, $ and itself.
  std::string program;
  bool quoted = false;
  for (std::size_t i = text.find_first_not_of(' '); i < text.size(); ++i) {
    const char c = text[i];
    if (!quoted && c == ' ') break;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      program += '%';
      ++i;
    } else if (quoted && c == '\\' && i + 1 < text.size() &&
               std::strchr("\"`$\\", text[i + 1]) != nullptr) {
      program += text[++i];
    } else {
      program += c;
    }
  }
  return program;
}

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
