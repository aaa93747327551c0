#include "base/util/string_utils.hpp"

#include <b64/encode.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"

qlog::logger& utility_logger() {
  static qlog::logger logger("utility");
  return logger;
}

// ---------------------------------------------------------------- Base64

bool CBase64::Encode(const char* data, size_t length, std::string& out) {
  out.clear();
  if (length == 0 || data == nullptr) return true;
  out.reserve((length + 2) / 3 * 4);
  base64::encoder encoder;
  constexpr size_t kBlock = 3 * 4096;
  std::vector<char> code(2 * kBlock + 16);
  auto append = [&out, &code](int n) {
    for (int i = 0; i < n; ++i) {
      if (code[i] != '\n') out.push_back(code[i]);  // the library breaks lines; we do not
    }
  };
  for (size_t done = 0; done < length;) {
    const size_t n = length - done < kBlock ? length - done : kBlock;
    append(encoder.encode(data + done, static_cast<int>(n), code.data()));
    done += n;
  }
  append(encoder.encode_end(code.data()));
  return true;
}

namespace {
unsigned Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  return 63;
}
}  // namespace

bool CBase64::Decode(const char* text, size_t length, std::string& out) {
  out.clear();
  if (length % 4 != 0) return false;
  out.reserve(length / 4 * 3);
  for (size_t i = 0; i < length; i += 4) {
    const unsigned v0 = Base64Value(text[i]), v1 = Base64Value(text[i + 1]);
    const unsigned v2 = Base64Value(text[i + 2]), v3 = Base64Value(text[i + 3]);
    out.push_back(static_cast<char>(((v0 << 2) | (v1 >> 4)) & 0xFF));
    if (text[i + 2] != '=')
      out.push_back(static_cast<char>((((v1 & 0x0F) << 4) | (v2 >> 2)) & 0xFF));
    if (text[i + 3] != '=') out.push_back(static_cast<char>((((v2 & 0x03) << 6) | v3) & 0xFF));
  }
  return true;
}

// ---------------------------------------------------------------- comparisons

namespace cstr {
int cmp(const char* a, const char* b) {
  return std::strcmp(a, b);
}
int ncmp(const char* a, const char* b, unsigned n) {
  return std::strncmp(a, b, n);
}
int casecmp(const char* a, const char* b) {
  return ::strcasecmp(a, b);
}
int ncasecmp(const char* a, const char* b, unsigned n) {
  return ::strncasecmp(a, b, n);
}
}  // namespace cstr

// ---------------------------------------------------------------- trimming

std::string trim_spaces(const std::string& s) {
  const char* blanks = " \t";
  const std::string::size_type first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const std::string::size_type last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// ---------------------------------------------------------------- log-safe wrappers

RestrictedString restrict(const std::string& s, size_t head, size_t tail) {
  return RestrictedString{s, head, tail};
}

std::ostream& operator<<(std::ostream& os, const RestrictedString& r) {
  const std::uint64_t size = r.text.size();
  const std::uint64_t head = r.head > size ? size / 2 : r.head;
  const std::uint64_t tail = r.tail > size ? size / 2 : r.tail;
  // The parts shown come from outside (tokens, cookies, tickets): escaped.
  const std::string_view text(r.text);
  return os << logged(text.substr(0, head)) << "..." << logged(text.substr(size - tail));
}

HiddenString hide(const std::string& s) {
  return HiddenString{s};
}

namespace {

// The key of the log digests: random, made once per process, never shown.
const std::array<unsigned char, 32>& DigestKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    size_t filled = 0;
    while (filled < k.size()) {
      const ssize_t n = getrandom(k.data() + filled, k.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
        break;
      }
    }
    return k;
  }();
  return key;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const HiddenString& h) {
  const auto& key = DigestKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(h.text.data()), h.text.size(), mac,
           &mac_length) == nullptr ||
      mac_length < 16) {
    return os << std::string(32, '0');  // never the text itself
  }
  static const char kHex[] = "0123456789abcdef";
  char digits[32];
  for (int i = 0; i < 16; ++i) {
    digits[2 * i] = kHex[mac[i] >> 4];
    digits[2 * i + 1] = kHex[mac[i] & 0x0F];
  }
  return os.write(digits, sizeof digits);
}

// ---------------------------------------------------------------- path expansion

namespace {

bool HomeOf(const std::string& user, std::string& home) {
  if (user.empty()) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
      return true;
    }
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int rc = user.empty()
                     ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                     : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return false;
  home = found->pw_dir;
  return true;
}

bool IsNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

void AppendVariable(std::string& out, const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) out += value;
}

}  // namespace

std::string expand_path(const std::string& p) {
  if (p.empty()) return {};
  std::string out;
  size_t i = 0;
  if (p[0] == '~') {
    const size_t slash = p.find('/');
    const std::string user =
        p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (HomeOf(user, home)) {
      out = home;
      i = slash == std::string::npos ? p.size() : slash;
    }
  }
  while (i < p.size()) {
    if (p[i] == '$' && i + 1 < p.size()) {
      if (p[i + 1] == '{') {
        const size_t close = p.find('}', i + 2);
        if (close != std::string::npos && close > i + 2 && IsNameStart(p[i + 2])) {
          const std::string name = p.substr(i + 2, close - i - 2);
          bool valid = true;
          for (char c : name) valid = valid && IsNameChar(c);
          if (valid) {
            AppendVariable(out, name);
            i = close + 1;
            continue;
          }
        }
      } else if (IsNameStart(p[i + 1])) {
        size_t end = i + 1;
        while (end < p.size() && IsNameChar(p[end])) ++end;
        AppendVariable(out, p.substr(i + 1, end - i - 1));
        i = end;
        continue;
      }
    }
    out.push_back(p[i]);
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------- letter placeholders

const char* get_string_item(char key, const FormatPair* pairs, size_t count) {
  if (pairs == nullptr) return nullptr;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  for (size_t i = 0; i < count; ++i) {
    if (pairs[i].key == upper) return pairs[i].value;
  }
  return nullptr;
}

void format_string(std::string& out, const char* format, char marker, const FormatPair* pairs,
                   size_t count) {
  if (format == nullptr || *format == '\0') {
    out.clear();
    return;
  }
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != marker) {
      out.push_back(*p);
      continue;
    }
    if (p[1] == '\0') {  // a marker at the end stays as it is
      out.push_back(marker);
      break;
    }
    if (const char* value = get_string_item(p[1], pairs, count)) {
      out += value;
      ++p;  // behind the key
      continue;
    }
    out.push_back(marker);
    if (p[1] == marker) ++p;  // a doubled marker gives one marker
  }
}

// ---------------------------------------------------------------- shell command output

std::string system_response_line(const char* command) {
  if (command == nullptr) return {};
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return {};
  char* line = nullptr;
  size_t capacity = 0;
  const ssize_t length = ::getline(&line, &capacity, pipe);
  std::string result;
  if (length > 0) result.assign(line, static_cast<size_t>(length));
  std::free(line);
  ::pclose(pipe);
  if (result.size() > 1 && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}
