#include "auth/secrets.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/qlog/qlog.hpp"
#include "platform/paths.hpp"

namespace auth {
namespace {

qlog::logger& Log() {
  static qlog::logger instance("auth");
  return instance;
}

std::mutex g_mutex;
bool g_loaded = false;
std::shared_ptr<const Secrets> g_secrets;

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& text, unsigned char* out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Parses the settings text over the defaults; false with `error` on a bad line.
bool Parse(const std::string& text, Secrets& s, std::string& error) {
  std::istringstream in(text);
  std::string line, section;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || section != "auth") {
      error = "line " + std::to_string(number) + " is not a key of section [auth]";
      return false;
    }
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "pbkdf2_pepper") {
      if (!ParseHex(value, s.pbkdf2_pepper.data(), s.pbkdf2_pepper.size())) {
        error = "pbkdf2_pepper needs 128 hexadecimal digits";
        return false;
      }
    } else if (key == "legacy_des_mask") {
      unsigned char b[4];
      if (!ParseHex(value, b, 4)) {
        error = "legacy_des_mask needs 8 hexadecimal digits";
        return false;
      }
      s.legacy_des_mask =
          std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    } else if (key == "rsa_key_passphrase") {
      if (value.size() < 4) {
        error = "rsa_key_passphrase needs at least 4 characters";
        return false;
      }
      s.rsa_key_passphrase = value;
    } else {
      error = "unknown key " + key;
      return false;
    }
  }
  return true;
}

// Loads the file; sets `out` to the secrets in force (null when refused).
bool Load(std::shared_ptr<const Secrets>& out, std::string& error) {
  const std::string path = platform::SystemPath(kSecretsFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out = std::make_shared<const Secrets>(Secrets::Defaults());
      return true;
    }
    error = path + ": " + std::strerror(errno);
    out.reset();
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ok = false;
  } else if (st.st_uid != 0 && st.st_uid != ::getuid()) {
    error = path + " is not owned by root or by this user";
    ok = false;
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    error = path + " is open to its group or to others";
    ok = false;
  } else {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
    }
  }
  ::close(fd);
  Secrets s = Secrets::Defaults();
  if (ok && !Parse(text, s, error)) {
    error = path + ": " + error;
    ok = false;
  }
  if (ok)
    out = std::make_shared<const Secrets>(std::move(s));
  else
    out.reset();
  return ok;
}

}  // namespace

Secrets Secrets::Defaults() {
  Secrets s;
  s.pbkdf2_pepper = {0xa4, 0x7a, 0xaf, 0xbd, 0x3f, 0x7d, 0x4b, 0xab, 0xb0, 0x88, 0x58, 0x99, 0xb4,
                     0x0e, 0xc8, 0x23, 0xcd, 0xba, 0x49, 0x71, 0x09, 0x67, 0x98, 0xf5, 0xbb, 0x42,
                     0xd6, 0xf3, 0xc7, 0xca, 0x58, 0xc1, 0x44, 0xee, 0xd5, 0xe1, 0x0a, 0x34, 0x3c,
                     0x58, 0xb3, 0x59, 0x09, 0x7a, 0x24, 0xae, 0x95, 0x2a, 0xc1, 0xe5, 0xd5, 0x0f,
                     0x5e, 0x3a, 0x38, 0x65, 0xcf, 0x22, 0xf4, 0x17, 0xad, 0x40, 0x2c, 0x79};
  s.legacy_des_mask = 0xb2b90388u;
  s.rsa_key_passphrase = "zK7q";
  return s;
}

std::shared_ptr<const Secrets> CurrentSecrets() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded) {
    std::string error;
    if (!Load(g_secrets, error)) QLOG(Log(), qlog::error) << "Secret settings refused: " << error;
    g_loaded = true;
  }
  return g_secrets;
}

bool ReloadSecrets(std::string* error) {
  std::string why;
  std::shared_ptr<const Secrets> loaded;
  const bool ok = Load(loaded, why);
  if (!ok) QLOG(Log(), qlog::error) << "Secret settings refused: " << why;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_secrets = std::move(loaded);
  g_loaded = true;
  if (error) *error = why;
  return ok;
}

void SetSecrets(const Secrets& secrets) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_secrets = std::make_shared<const Secrets>(secrets);
  g_loaded = true;
}

}  // namespace auth
