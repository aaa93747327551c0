// Private-profile files, read with the inih parser.
#include "ktl/hlp/k3hlp_profile.hpp"

#include <ini.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktl/hlp/k3hlp_trace.hpp"
#include "platform/paths.hpp"

namespace {

// The current private-profile file; a fixed buffer, so that it is set before
// any other initialisation runs and reading it never allocates.
struct IniPath {
  char text[K3HLP_INI_PATH_MAX + 1];
};

constexpr IniPath DefaultIniPath() {
  static_assert(sizeof platform::kPrivateProfile <= sizeof IniPath::text);
  IniPath path{};
  for (std::size_t i = 0; platform::kPrivateProfile[i] != 0; ++i)
    path.text[i] = platform::kPrivateProfile[i];
  return path;
}

IniPath g_iniPath = DefaultIniPath();

struct Lookup {
  const char* section;
  const char* key;
  char* value;  // heap copy of the last match, or null
};

void Debug(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, text);
}

void DebugU(const char* format, unsigned value) {
  char line[48];
  std::snprintf(line, sizeof(line), format, value);
  Debug(line);
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

void LogRequest(const char* kind, const char* section, const char* key) {
  Debug(kind);
  Debug(OrEmpty(section));
  Debug(":");
  Debug(OrEmpty(key));
}

char* FindValue(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  return ini_get_value(g_iniPath.text, section, key);
}

}  // namespace

int filter_ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<struct Lookup*>(user);
  if (std::strcmp(section, lookup->section) == 0 && std::strcmp(name, lookup->key) == 0) {
    char* copy = strdup(value);
    if (copy != nullptr) {
      std::free(lookup->value);
      lookup->value = copy;
    }
  }
  return 1;  // go on to the end of the file: the last occurrence wins
}

char* ini_get_value(const char* path, const char* section, const char* key) {
  if (path == nullptr || section == nullptr || key == nullptr) return nullptr;
  const std::string file = platform::SystemPath(path);
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return nullptr;
  struct Lookup lookup {
    section, key, nullptr
  };
  ini_parse_file(f, filter_ini_handler, &lookup);
  std::fclose(f);
  return lookup.value;
}

void K3HlpSetUnixIniFile(const char* path) {
  if (path == nullptr) return;
  std::strncpy(g_iniPath.text, path, K3HLP_INI_PATH_MAX);
  g_iniPath.text[K3HLP_INI_PATH_MAX] = 0;
}

const char* K3HlpGetUnixIniFile() {
  return g_iniPath.text;
}

u16 K3HlpGetPrivateProfileInt(const char* section, const char* key, int defaultValue) {
  LogRequest("\r\nGetIniFile INT   :", section, key);
  DebugU(" (%u", static_cast<unsigned>(defaultValue));
  Debug(")");
  u16 result = static_cast<u16>(defaultValue);
  if (char* value = FindValue(section, key)) {
    result = static_cast<u16>(std::atoi(value));
    std::free(value);
  }
  DebugU(" Value=%u", result);
  return result;
}

u16 K3HlpGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, u16 length) {
  LogRequest("\r\nGetIniFile STRING:", section, key);
  Debug("(\"");
  Debug(OrEmpty(defaultValue));
  Debug("\")");
  if (buffer == nullptr) return 0;
  // The default is copied within the buffer too (length + 1 bytes).
  std::strncpy(buffer, OrEmpty(defaultValue), length);
  buffer[length] = 0;
  if (char* value = FindValue(section, key)) {
    std::strncpy(buffer, value, length);
    buffer[length] = 0;
    std::free(value);
  }
  Debug(" Value=\"");
  Debug(buffer);
  Debug("\"");
  return static_cast<u16>(std::strlen(buffer));
}

u8 K3HlpGetPrivateProfileBOOL(const char* section, const char* key, u16 defaultValue) {
  LogRequest("\r\nGetIniFile BOOL  :", section, key);
  DebugU(" (%u", defaultValue);
  Debug(")");
  u8 result = static_cast<u8>(defaultValue);
  if (char* value = FindValue(section, key)) {
    if (strcasecmp(value, "TRUE") == 0) {
      result = 1;
    } else if (strcasecmp(value, "FALSE") == 0) {
      result = 0;
    }
    std::free(value);
  }
  DebugU(" Value=%u ", result);
  return result;
}
