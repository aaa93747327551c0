#include "relay/proxy_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace kyProxySupport {
namespace detail {
namespace {

constexpr size_t kProfileLineMax = 510;
constexpr size_t kHostMax = 256;
constexpr size_t kListMax = 1024;
constexpr size_t kEntryMax = 511;
constexpr size_t kScanTail = 35;
constexpr char kPrefix[] = "user_pref(\"network.proxy.";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;  // 25

// Reads decimal digits at text[pos]; false without any digit. The value is
// capped so that long runs cannot overflow.
bool ReadNumber(const std::string& text, size_t& pos, long& value) {
  const size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (value < 100000) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

uint32_t BigEndian(uint32_t address) {
  return ((address & 0xFFu) << 24) | ((address & 0xFF00u) << 8) | ((address >> 8) & 0xFF00u) |
         (address >> 24);
}

bool EntryMatches(const std::string& entry, const std::string& target) {
  if (entry.empty()) return false;
  uint32_t address = 0;
  int prefix = -1;
  if (isip(entry, address, prefix)) {
    uint32_t targetAddress = 0;
    int targetPrefix = -1;
    if (!isip(target, targetAddress, targetPrefix) || targetPrefix != -1) return false;
    if (prefix == -1) return address == targetAddress;
    const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (BigEndian(address) & mask) == (BigEndian(targetAddress) & mask);
  }
  return entry[0] == '.' && target.size() >= entry.size() &&
         target.compare(target.size() - entry.size(), entry.size(), entry) == 0;
}

}  // namespace

bool isip(const std::string& text, uint32_t& address, int& prefix) {
  prefix = -1;
  address = 0;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    long value = 0;
    if (!ReadNumber(text, pos, value)) return false;
    if (value > 255 || (octet == 0 && value < 1)) return false;
    if (octet < 3) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    address |= static_cast<uint32_t>(value) << (8 * octet);
  }
  if (pos == text.size()) return true;
  if (text[pos] != '/') return false;
  ++pos;
  prefix = 0;
  long value = 0;
  const bool digits = ReadNumber(text, pos, value);
  prefix = static_cast<int>(value);
  return digits && pos == text.size() && value >= 1 && value <= 32;
}

bool Excluded(const std::string& list, const std::string& target) {
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = list.find(',', pos);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    // An overlong entry is passed over: cutting it could make it match a
    // target it never named.
    if (end - pos <= kEntryMax && EntryMatches(list.substr(pos, end - pos), target)) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
    while (pos < list.size() && list[pos] == ' ') ++pos;
  }
  return false;
}

bool ReadProfilePath(std::istream& in, std::string& path) {
  bool inProfile = false;
  std::string line;
  while (std::getline(in, line)) {
    // A line longer than the reader takes is passed over whole; the scan goes on.
    if (line.size() > kProfileLineMax) continue;
    if (!inProfile) {
      if (line.find("[Profile0]") != std::string::npos) inProfile = true;
      continue;
    }
    size_t pos = line.find("Path");
    if (pos == std::string::npos) continue;
    pos += 4;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    path = line.substr(pos);
    return true;
  }
  return false;
}

PrefsResult ScanPrefs(const std::string& data, const std::string& target) {
  PrefsResult result;
  bool manual = false;
  std::string host;
  int port = 0;
  bool listOk = false;  // an exclusion list was read and does not exclude the target

  auto skipSpaces = [&](size_t& p) {
    while (p < data.size() && data[p] == ' ') ++p;
  };
  // Reads a quoted value of at most max characters; false without the opening quote.
  auto quoted = [&](size_t& p, size_t max, std::string& value) {
    skipSpaces(p);
    if (p >= data.size() || data[p] != '"') return false;
    ++p;
    const size_t start = p;
    while (p < data.size() && data[p] != '"' && p - start < max) ++p;
    value = data.substr(start, p - start);
    if (p < data.size() && data[p] == '"') ++p;
    return true;
  };
  auto take = [&] {
    result.proxy = host;
    result.port = port;
  };

  size_t pos = 0;
  while (data.size() - pos >= kScanTail) {
    if (data.compare(pos, kPrefixLength, kPrefix) != 0) {
      ++pos;
      continue;
    }
    size_t p = pos + kPrefixLength;
    auto name = [&](const char* text) {
      const size_t n = std::strlen(text);
      return data.compare(p, n, text) == 0 && p + n < data.size() && data[p + n] == '"';
    };
    const char* known = nullptr;
    for (const char* candidate : {"type", "http", "http_port", "no_proxies_on"})
      if (name(candidate)) known = candidate;
    if (known == nullptr) {
      pos += 26;
      continue;
    }
    p += std::strlen(known) + 1;
    if (p >= data.size() || data[p] != ',') return result;
    ++p;
    if (std::strcmp(known, "type") == 0) {
      skipSpaces(p);
      if (data.compare(p, 2, "1)") != 0) return result;
      manual = true;
      p += 2;
    } else if (std::strcmp(known, "http") == 0) {
      if (!quoted(p, kHostMax, host)) return result;
    } else if (std::strcmp(known, "http_port") == 0) {
      skipSpaces(p);
      long value = 0;
      ReadNumber(data, p, value);
      port = static_cast<int>(value);
      if (port == 0) return result;
    } else {
      std::string list;
      if (!quoted(p, kListMax, list)) return result;
      result.haveList = true;
      result.exclusions = list;
      if (Excluded(list, target)) return result;
      listOk = true;
    }
    if (manual && !host.empty() && port != 0 && listOk) {
      take();
      return result;
    }
    pos = p;
  }
  if (manual && !host.empty() && port != 0) take();
  return result;
}

namespace {

struct Found {
  std::string proxy;
  int port = 0;
  std::string exclusions;  // of the profile; empty for http_proxy
};

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::string data;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) data.append(chunk, static_cast<size_t>(in.gcount()));
  return data;
}

Found LookUp() {
  Found found;
  const char* env = std::getenv("http_proxy");
  if (env != nullptr && *env != '\0') {
    const std::string value = env;
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos) {
      found.proxy = value;
      found.port = 80;
    } else {
      found.proxy = value.substr(0, colon);
      found.port = colon + 1 < value.size() ? std::atoi(value.c_str() + colon + 1) : 80;
    }
  }
  if (!found.proxy.empty()) return found;
  found.port = 0;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return found;
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  dir += ".mozilla/firefox/";
  std::ifstream ini(dir + "profiles.ini");
  if (!ini) return found;
  std::string profile;
  if (!ReadProfilePath(ini, profile)) return found;
  std::string prefs = dir + profile;
  if (prefs.back() != '/') prefs += '/';
  prefs += "prefs.js";
  bool ok = false;
  const std::string data = ReadFile(prefs, ok);
  if (!ok) return found;
  // Scanned without a target: the exclusion list is kept and applied to each
  // caller's own target.
  const PrefsResult scan = ScanPrefs(data, std::string());
  found.proxy = scan.proxy;
  found.port = scan.proxy.empty() ? 0 : scan.port;
  if (!scan.proxy.empty()) found.exclusions = scan.exclusions;
  return found;
}

struct Cache {
  std::mutex mutex;
  bool looked = false;
  Found found;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

void ResetForTests() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.looked = false;
  cache.found = Found();
}

}  // namespace detail

bool proxyforurl(int kind, const std::string& target, std::string& proxy, int& port) {
  proxy.clear();
  port = 0;
  if (kind == 3) return false;
  detail::Cache& cache = detail::TheCache();
  detail::Found found;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.looked) {
      cache.found = detail::LookUp();
      cache.looked = true;
    }
    found = cache.found;
  }
  if (found.proxy.empty()) return false;
  if (!found.exclusions.empty() && detail::Excluded(found.exclusions, target)) return false;
  proxy = found.proxy;
  port = found.port;
  return true;
}

}  // namespace kyProxySupport
