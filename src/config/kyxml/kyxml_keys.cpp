// The keys of the protected values: built-in defaults, replaceable through a
// root-only settings file (format in kyxml_keys.hpp).
#include "config/kyxml/kyxml_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/kyxml/kyxml.hpp"
#include "config/kyxml/kyxml_constants.hpp"
#include "platform/paths.hpp"

namespace kyxml {
namespace {

ProtectionKeys BuiltInKeys() {
  ProtectionKeys keys{};
  std::memcpy(keys.valueKeyPad, kDefaultValueKeyPad, 8);
  std::memcpy(keys.defaultValueKey, kDefaultDefaultValueKey, 8);
  std::snprintf(keys.doctypeKey, sizeof(keys.doctypeKey), "%2.2x%2.2x%2.2x%2.2x",
                kDefaultDoctypeKeyBytes[0], kDefaultDoctypeKeyBytes[1], kDefaultDoctypeKeyBytes[2],
                kDefaultDoctypeKeyBytes[3]);
  return keys;
}

ProtectionKeys& Keys() {
  static ProtectionKeys keys = BuiltInKeys();
  return keys;
}

bool ParseHex(const std::string& text, unsigned char* out, size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      value = value * 16 + d;
    }
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Reads the settings file when it is safe to trust: a regular file owned by
// root or the running user, closed to group and others.
bool ReadSettings(std::string* content) {
  std::string path = platform::SystemPath(kKeySettingsPath);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size <= 4096;
  if (ok) {
    char buffer[4097];
    ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    ok = n >= 0;
    if (ok) content->assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

void RefreshProtectionKeys() {
  ProtectionKeys keys = BuiltInKeys();
  std::string content;
  if (ReadSettings(&content)) {
    size_t start = 0;
    while (start <= content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string line = Trim(content.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = Trim(line.substr(0, eq));
      std::string value = Trim(line.substr(eq + 1));
      unsigned char bytes[8];
      if (name == "value_key_pad" && ParseHex(value, bytes, 8)) {
        std::memcpy(keys.valueKeyPad, bytes, 8);
      } else if (name == "default_value_key" && ParseHex(value, bytes, 8)) {
        std::memcpy(keys.defaultValueKey, bytes, 8);
      } else if (name == "doctype_key" && ParseHex(value, bytes, 4)) {
        std::snprintf(keys.doctypeKey, sizeof(keys.doctypeKey), "%2.2x%2.2x%2.2x%2.2x", bytes[0],
                      bytes[1], bytes[2], bytes[3]);
      }
    }
  }
  KyXmlGlobalLock lock;
  Keys() = keys;
}

ProtectionKeys CurrentProtectionKeys() {
  KyXmlGlobalLock lock;
  return Keys();
}

}  // namespace kyxml
