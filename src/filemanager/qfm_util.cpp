// Helper functions of the file manager.
#include "filemanager/qfm_util.hpp"

#include "filemanager/qfm_checks.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ktl/core/ktl_packet.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

int KYstricmp(const char* a, const char* b) { return strcasecmp(a, b); }
const char* KYstrchr(const char* text, int c) { return std::strchr(text, c); }
const char* KYstrrchr(const char* text, int c) { return std::strrchr(text, c); }

char* KYstrupr(char* text) {
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* KYstrnorm(char* text) {
  size_t start = 0, n = std::strlen(text);
  while (start < n && (text[start] == ' ' || text[start] == '\t')) ++start;
  while (n > start && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  std::memmove(text, text + start, n - start);
  text[n - start] = 0;
  return text;
}

void KYStrCleanTicks(char* text) {
  size_t n = std::strlen(text);
  if (n > 0 && text[0] == '"') {
    std::memmove(text, text + 1, n);  // with the terminator
    --n;
  }
  if (n > 0 && text[n - 1] == '"') text[n - 1] = 0;
}

void KYStripFileName(char* text) {
  size_t n = std::strlen(text);
  if (std::strncmp(text, "Host:\"", 6) == 0) {
    std::memmove(text, text + 6, n - 5);
    n -= 6;
  } else if (std::strncmp(text, "Guest:\"", 7) == 0) {
    std::memmove(text, text + 7, n - 6);
    n -= 7;
  }
  if (n > 0 && text[n - 1] == '"') text[n - 1] = 0;
}

const char* KYgetenv(const char* name) { return std::getenv(name); }

void KYU64Add(KYU64* a, const KYU64* b) {
  a->low += b->low;
  if (a->low < b->low) ++a->high;
  a->high += b->high;
}

void KYU64Sub(KYU64* a, const KYU64* b) {
  const u32 old = a->low;
  a->low -= b->low;
  if (old < b->low) --a->high;
  a->high -= b->high;
}

void KYU64Zero(KYU64* a) { a->high = a->low = 0; }

int KYU64Mult(KYU64* out, u32 a, u32 b) {
  const u64 p = static_cast<u64>(a) * b;
  out->high = static_cast<u32>(p >> 32);
  out->low = static_cast<u32>(p);
  return 1;
}

int KYU64Comp(const KYU64* a, const KYU64* b) {
  return a->high == b->high && a->low == b->low ? 0 : 1;
}

u32 KYU64Percent(const KYU64* total, const KYU64* part) {
  if (total->low == 0 || KYU64Comp(total, part) == 0) return 100;
  const u32 t = total->low, p = part->low;
  if (p < 42949673u) return p * 100 / t;
  // Below 100 the total has no hundredth to divide by: exact arithmetic.
  if (t < 100) {
    const u64 r = static_cast<u64>(p) * 100 / t;
    return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(r);
  }
  return p / (t / 100);
}

int Int64toKYU64(const int64_t* value, KYU64* out) {
  if (value == nullptr || out == nullptr) return 0;
  const u64 v = static_cast<u64>(*value);
  out->high = static_cast<u32>(v >> 32);
  out->low = static_cast<u32>(v);
  return 1;
}

int KYU64toInt64(int64_t* out, const KYU64* value) {
  if (value == nullptr || out == nullptr) return 0;
  *out = static_cast<int64_t>((static_cast<u64>(value->high) << 32) | value->low);
  return 1;
}

namespace {
// The value of a hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

u8* KYStrToHex(const char* text, u8* out, u16 length, size_t outSize) {
  if ((static_cast<size_t>(length) + 1) / 2 > outSize) return nullptr;
  bool bad = false;
  for (u16 j = 0; j < length; j = static_cast<u16>(j + 2)) {
    // Nothing is read past the text's terminator: a text shorter than the
    // length is not hex text.
    const char c1 = text[j];
    if (c1 == 0) {
      bad = true;
      break;
    }
    const char c2 = text[j + 1];
    const int v1 = HexValue(c1), v2 = HexValue(c2);
    if (v1 < 0 || v2 < 0) bad = true;
    out[j / 2] = static_cast<u8>((v1 < 0 ? static_cast<u8>(c1) : v1) * 16 +
                                 (v2 < 0 ? static_cast<u8>(c2) : v2));
    if (c2 == 0) break;
  }
  return bad ? nullptr : out;
}

u32 KYTime() { return static_cast<u32>(std::time(nullptr)); }

namespace {
// Copies n characters of `from` and a terminator into `to` when they fit.
bool CopyPart(char* to, size_t toSize, const char* from, size_t n) {
  if (to == nullptr) return true;
  if (n + 1 > toSize) return false;
  std::memcpy(to, from, n);
  to[n] = 0;
  return true;
}
void Empty(char* to, size_t toSize) {
  if (to != nullptr && toSize > 0) to[0] = 0;
}
}  // namespace

bool KYParseName(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize) {
  const char* sep = std::strrchr(path, '\\');
  if (sep == nullptr) sep = std::strrchr(path, ':');
  const size_t dirLen = sep == nullptr ? 0 : static_cast<size_t>(sep - path) + 1;
  const char* nm = path + dirLen;
  if (!CopyPart(dir, dirSize, path, dirLen) || !CopyPart(name, nameSize, nm, std::strlen(nm))) {
    Empty(dir, dirSize);
    Empty(name, nameSize);
    return false;
  }
  return true;
}

bool KYParseExt(const char* path, char* base, size_t baseSize, char* ext, size_t extSize) {
  const char* dot = std::strrchr(path, '.');
  const size_t len = std::strlen(path);
  bool ok;
  if (dot != nullptr && dot != path) {
    ok = CopyPart(base, baseSize, path, static_cast<size_t>(dot - path)) &&
         CopyPart(ext, extSize, dot + 1, std::strlen(dot + 1));
  } else {
    ok = CopyPart(base, baseSize, path, len) && CopyPart(ext, extSize, "", 0);
  }
  if (!ok) {
    Empty(base, baseSize);
    Empty(ext, extSize);
  }
  return ok;
}

char* KYStrSubstSet(char* text, size_t textSize, char* work, size_t workSize, char* name,
                    size_t nameSize) {
  size_t out = 0;
  auto append = [&](const char* s, size_t n) {
    if (out + n > workSize) return false;
    std::memcpy(work + out, s, n);
    out += n;
    return true;
  };
  const char* open = nullptr;
  for (const char* p = text;; ++p) {
    if (*p == 0) {
      if (open != nullptr && !append(open, static_cast<size_t>(p - open))) return nullptr;
      if (!append("", 1)) return nullptr;
      break;
    }
    if (*p == '%') {
      if (open == nullptr) {
        open = p;
        continue;
      }
      const size_t n = static_cast<size_t>(p - open - 1);
      if (n + 1 > nameSize) return nullptr;
      std::memcpy(name, open + 1, n);
      name[n] = 0;
      const char* value = n > 0 ? QfmFolder(name) : nullptr;
      if (value != nullptr ? !append(value, std::strlen(value))
                           : !append(open, static_cast<size_t>(p - open) + 1))
        return nullptr;
      open = nullptr;
      continue;
    }
    if (open == nullptr && !append(p, 1)) return nullptr;
  }
  if (out > textSize) return nullptr;
  std::memcpy(text, work, out);
  return text;
}

int KYIsFileCompressed(const char* name) {
  static const char* const kPacked[] = {"ZIP", "LZH", "ARJ", "ZOO", "LHA",
                                        "TGZ", "GIF", "JPG", "AVI"};
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || dot == name) return 0;
  const char* ext = dot + 1;
  if (std::strlen(ext) > 155) return 0;
  for (const char* k : kPacked)
    if (strcasecmp(ext, k) == 0) return 1;
  return 0;
}

void KYCompactPath(char* path, size_t maximum) {
  const size_t len = std::strlen(path);
  if (len <= maximum) return;
  if (maximum < 6) {
    path[maximum] = 0;
    return;
  }
  const size_t h = maximum / 2;
  std::memmove(path + h, path + len - h, h);
  path[2 * h] = 0;
  size_t left = 0, right = 0;
  for (size_t i = h; i >= 1; --i)
    if (path[i] == '\\') {
      left = i;
      break;
    }
  for (size_t i = h + 1; i < 2 * h; ++i)
    if (path[i] == '\\') {
      right = i;
      break;
    }
  if (left != 0 && right != 0) {
    for (size_t i = left + 1; i < right; ++i) path[i] = '.';
  } else {
    for (size_t i = h - 3; i <= h + 1; ++i) path[i] = '.';
  }
}

namespace {
bool SameChar(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}
}  // namespace

// The whole text against the whole pattern. Matched with one remembered
// star instead of recursion: the same result, without a recursion depth or
// a running time that a pattern of many stars could drive up.
int patimat(const char* pattern, const char* text) {
  const char* p = pattern;
  const char* t = text;
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*t != 0) {
    if (*p == '*') {
      star = p++;
      resume = t;
    } else if (*p != 0 && (*p == '?' || SameChar(*p, *t))) {
      ++p;
      ++t;
    } else if (star != nullptr) {
      p = star + 1;
      t = ++resume;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  return *p == 0 ? 1 : 0;
}

int CheckMask(const char* name, const char* extension, const char* pattern) {
  if (std::strcmp(pattern, "*.*") == 0) return 1;
  char text[300];
  const size_t n = std::strlen(name), e = std::strlen(extension);
  const size_t total = n + (e > 0 ? e + 1 : 0);
  if (total > 299) return 0;
  std::memcpy(text, name, n);
  if (e > 0) {
    text[n] = '.';
    std::memcpy(text + n + 1, extension, e);
  }
  text[total] = 0;
  return patimat(pattern, text);
}

u8 CompressConvertFromGuest(u8 choice) {
  switch (choice) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4: return 5;
    default: return 2;
  }
}

void* MemoryAlloc(u32 size, u32 type) { return K3HlpMemoryAlloc(size, type); }
int MemoryFree(void* variable) {
  kyuFree(variable);
  return 1;
}
void ConvertToKTLName(u8 name[32]) { KtlConvertToKTLName(name); }
u32 KTLBeginThread(void (*start)(void*), u16 stackSize, void* argument) {
  return K3HlpBeginThread(start, stackSize, argument);
}

void SetupFileLVRec(QfmFileLVRow* row, QfmFileLVEntry* entry) {
  std::memset(row, 0, sizeof *row);
  row->index = 0xFFFFFFFFu;
  row->entry = entry;
  std::memset(entry, 0, sizeof *entry);
  entry->text[0] = entry->name;
  entry->text[1] = entry->ext;
  entry->text[2] = entry->date;
  entry->text[3] = entry->size;
  entry->text[4] = entry->attributes;
}

void DumpDcbData(const DCB* dcb) {
  char line[200];
  const u32 self = static_cast<u32>(reinterpret_cast<std::uintptr_t>(dcb));
  const u32 buf = static_cast<u32>(reinterpret_cast<std::uintptr_t>(dcb->DCbBuffer));
  if (dcb->DCbCmd == DCB_CMD_RECEIVE)
    std::snprintf(line, sizeof line, "\r\n !!!Recv : %i pDcb : %x Buf : %x", dcb->DCbBufLen, self, buf);
  else if (dcb->DCbCmd == DCB_CMD_SEND)
    std::snprintf(line, sizeof line, "\r\n !!!Send : %i pDcb : %x Buf : %x", dcb->DCbBufLen, self, buf);
  else
    std::snprintf(line, sizeof line, "\r\n !!!UNKNOWN!!!");
  K3HlpWriteLog(K3LOG_MOD_QFMNT, K3LOG_SEV_TRACE, line);
  const u8* b = static_cast<const u8*>(dcb->DCbBuffer);
  const unsigned n = dcb->DCbBufLen < 32 ? dcb->DCbBufLen : 32;
  for (unsigned i = 0; b != nullptr && i < n; ++i) {
    std::snprintf(line, sizeof line, " %i", b[i]);
    K3HlpWriteLog(K3LOG_MOD_QFMNT, K3LOG_SEV_TRACE, line);
  }
  K3HlpWriteLog(K3LOG_MOD_QFMNT, K3LOG_SEV_TRACE, "\r\n");
}
