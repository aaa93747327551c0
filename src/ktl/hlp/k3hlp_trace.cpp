// The KTL trace log: shared-memory ring, file copy and the formatters.
#include "ktl/hlp/k3hlp_trace.hpp"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "base/qlog/qlog_bridge.h"
#include "base/util/log_text.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "platform/paths.hpp"

namespace {

// File copy: -1 not yet read, -2 being read, 0 off, 1 on, 2 on with flush.
// Changed under g_fileMutex; read without it to skip the mutex while the copy
// is known to be off.
std::atomic<int> g_fileMode{-1};
char g_fileName[256];
FILE* g_file = nullptr;
// Length of the current ring line.
u32 g_lineLen = 0;

constexpr u32 kLineMax = 250;
constexpr u32 kFmtBuf = 200;
constexpr u32 kPU8Max = 199;

bool StartsWithCrLf(const char* t) {
  return t[0] == '\r' && t[1] == '\n';
}

}  // namespace

// The segment key: the fixed key of the system; an installation running
// under ZELVO_ROOT derives its own from the root's canonical path, so that
// several installations (and tests) keep separate rings. The key is a 31-bit
// hash of the path: ftok keeps only 16 bits of the folder's inode, so roots
// made side by side could share (and resize) one ring.
int K3HlpLogKey() {
  std::string root = platform::SystemRoot();
  if (root.empty()) return K3HLP_LOG_SHM_KEY;
  if (char* real = realpath(root.c_str(), nullptr)) {
    root = real;
    free(real);
  }
  uint32_t h = 2166136261u;
  for (unsigned char c : root) {
    h ^= c;
    h *= 16777619u;
  }
  key_t k = static_cast<key_t>(h & 0x7FFFFFFFu);
  if (k == IPC_PRIVATE || k == K3HLP_LOG_SHM_KEY) k = static_cast<key_t>(h >> 1) | 1;
  return k;
}

namespace {

// The file of the file copy: an absolute name goes through the path layer;
// a relative name is placed in the installation root when there is one.
std::string LogFilePath(const char* name) {
  if (name[0] == '/') return platform::SystemPath(name);
  std::string root = platform::SystemRoot();
  if (root.empty()) return name;
  return root + "/" + name;
}

// Guards the file copy: before the ring exists lock 4 does not either, and
// writers from several threads must not open the file twice. Recursive: the
// first lookup of the settings traces through here again.
std::recursive_mutex g_fileMutex;

// Caller holds g_fileMutex: the file copy's settings, read at the first text.
void ReadFileSettings() {
  if (g_fileMode == -1) {
    g_fileMode = -2;
    int mode = K3HlpGetPrivateProfileInt("KTL", "LogToFile", 0);
    if (mode != 0) {
      K3HlpGetPrivateProfileString("KTL", "LogFile", "ktllog.txt", g_fileName,
                                   sizeof(g_fileName) - 1);
    }
    g_fileMode = mode;
  }
}

bool FileCopyOn() {
  const int mode = g_fileMode.load(std::memory_order_acquire);
  if (mode >= 0) return mode > 0;
  std::lock_guard<std::recursive_mutex> guard(g_fileMutex);
  ReadFileSettings();
  return g_fileMode > 0;
}

// True when a text of this module and severity goes anywhere: the ring takes
// the trace texts of the known modules, the file copy every text. Texts
// that go nowhere are neither formatted nor wait for lock 4.
bool Wanted(u32 module, u32 severity) {
  if ((module & 0x1FF) != 0 && (severity == 0 || (severity & K3LOG_SEV_TRACE) != 0)) return true;
  return FileCopyOn();
}

void FileCopy(const char* text) {
  if (g_fileMode.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::recursive_mutex> guard(g_fileMutex);
  ReadFileSettings();
  if (g_fileMode <= 0) return;
  if (g_file == nullptr) {
    g_file = platform::OpenLogFile(LogFilePath(g_fileName), "a+");
    if (g_file == nullptr) return;  // tried again at the next text
  }
  std::fputs(text, g_file);
  if (g_fileMode == 2) std::fflush(g_file);
}

void RingPut(u8* ring, u32 size, u32& pos, const char* text, u32 len) {
  if (len < size - pos) {
    std::memcpy(ring + pos, text, len);
    pos += len;
    return;
  }
  u32 first = size - pos;
  std::memcpy(ring + pos, text, first);
  ring[8] = 1;
  const char* p = text + first;
  u32 rest = len - first;
  const u32 data = size - K3HLP_LOG_HDR;
  while (rest >= data) {
    std::memcpy(ring + K3HLP_LOG_HDR, p, data);
    p += data;
    rest -= data;
  }
  std::memcpy(ring + K3HLP_LOG_HDR, p, rest);
  pos = K3HLP_LOG_HDR + rest;
}

// A new ring's pages come into this process one fault at a time, taken by
// the copies of the texts under lock 4. The writer maps them a chunk ahead
// instead: when a text crosses into another chunk, the chunk it ends in and
// the next one are mapped by one call. A system without the call leaves the
// pages to the faults.
constexpr u64 kMapChunk = 64 * 1024;
bool g_mapAheadOff = false;

void MapAhead(u8* ring, u32 size, u32 pos, u64 len) {
  if (g_mapAheadOff) return;
  const u64 end = pos + len;
  if (pos / kMapChunk == end / kMapChunk) return;
  const u64 from = end >= size ? 0 : end / kMapChunk * kMapChunk;
  const u64 to = std::min<u64>(size, from + 2 * kMapChunk);
  if (madvise(ring + from, to - from, MADV_POPULATE_WRITE) != 0) g_mapAheadOff = true;
}

u32 GetU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutU32(u8* p, u32 v) {
  std::memcpy(p, &v, 4);
}

// Repairs a damaged header; returns the size and sets the write offset.
u32 RingCheck(KtlGlobals* g, u32* offset, bool* repaired) {
  u8* ring = g->logRing;
  u32 size = GetU32(ring);
  if (size < 10 || size > g->logRingSize) {
    size = static_cast<u32>(g->logRingSize);
    PutU32(ring, size);
  }
  u32 pos = GetU32(ring + 4);
  *repaired = pos < K3HLP_LOG_HDR || pos > size;
  *offset = *repaired ? size : pos;
  return size;
}

// The clock of the line stamps; null: the system's.
std::atomic<std::time_t (*)()> g_clock{nullptr};

// The stamp of a ring line, "(dd/mm/yy hh:mm:ss)" in local time. Each thread
// keeps the text of the last second it stamped, so the local time is looked
// up and formatted once a second per thread, not once per line.
struct Stamp {
  bool valid = false;
  std::time_t second = 0;
  u32 len = 0;
  char text[64];
};

const Stamp& StampOf(std::time_t now) {
  thread_local Stamp stamp;
  if (!stamp.valid || stamp.second != now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    int n = std::snprintf(stamp.text, sizeof(stamp.text), "(%02d/%02d/%02d %02d:%02d:%02d)",
                          tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    stamp.len = n < 0 ? 0 : std::min<u32>(static_cast<u32>(n), sizeof(stamp.text) - 1);
    stamp.second = now;
    stamp.valid = true;
  }
  return stamp;
}

// Appends a text to a line header being built.
char* Append(char* out, const char* text, std::size_t len) {
  std::memcpy(out, text, len);
  return out + len;
}
char* Append(char* out, const char* text) {
  return Append(out, text, std::strlen(text));
}

// Writes a text that starts a line with the indentation inserted after its
// CR LF; other texts as they are. Short texts are put together on the stack.
void WriteIndented(u32 module, u32 severity, const char* text) {
  KtlGlobals* g = K3HlpGetGlobals();
  if (text == nullptr) text = "(NULL)";
  int level = g->indentLevel;
  if (level > 0 && StartsWithCrLf(text)) {
    if (level > static_cast<int>(K3HLP_INDENT_MAX)) level = K3HLP_INDENT_MAX;
    const std::size_t rest = std::strlen(text + 2);
    const std::size_t len = 2 + static_cast<std::size_t>(level) + rest;
    char small[512];
    std::string big;
    char* out = small;
    if (len >= sizeof(small)) {
      big.resize(len);
      out = &big[0];
    }
    char* p = Append(out, "\r\n", 2);
    p = Append(p, g->indentText, static_cast<std::size_t>(level));
    p = Append(p, text + 2, rest);
    *p = 0;
    KTLWriteLog(module, severity, out);
  } else {
    KTLWriteLog(module, severity, text);
  }
}

void FormatV(char* buf, std::size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, size, format, ap);
  va_end(ap);
}

// Expands a format with at most one conversion of the formatters' integer
// value, the common case of the trace texts, without going through
// vsnprintf: %d %i %u %x %X with an optional 0 flag and a width, "%%", and
// the length modifier that matches the value (none for a 32-bit value, l or
// ll for a 64-bit one). False for anything else and for a text that does not
// fit, which the caller then formats with vsnprintf.
bool FormatOne(char* buf, std::size_t size, const char* format, u64 value, bool wide) {
  if (size == 0) return false;
  char* out = buf;
  char* const end = buf + size - 1;
  bool converted = false;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      if (out == end) return false;
      *out++ = *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      if (out == end) return false;
      *out++ = '%';
      continue;
    }
    if (converted) return false;
    converted = true;
    bool zero = false;
    while (*p == '0') {
      zero = true;
      ++p;
    }
    std::size_t width = 0;
    while (*p >= '0' && *p <= '9') {
      width = width * 10 + static_cast<std::size_t>(*p - '0');
      if (width > kFmtBuf) return false;
      ++p;
    }
    int longs = 0;
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    if (wide ? (longs == 0 || longs > 2) : longs != 0) return false;
    u64 v = wide ? value : static_cast<u32>(value);
    bool negative = false;
    const char* digitSet = "0123456789abcdef";
    u32 base = 10;
    switch (*p) {
      case 'd':
      case 'i': {
        const i64 sv = wide ? static_cast<i64>(value) : static_cast<i32>(static_cast<u32>(value));
        negative = sv < 0;
        v = negative ? 0 - static_cast<u64>(sv) : static_cast<u64>(sv);
        break;
      }
      case 'u':
        break;
      case 'x':
        base = 16;
        break;
      case 'X':
        base = 16;
        digitSet = "0123456789ABCDEF";
        break;
      default:
        return false;  // flags, precision, other lengths or conversions
    }
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = digitSet[v % base];
      v /= base;
    } while (v != 0);
    const std::size_t len = n + (negative ? 1 : 0);
    const std::size_t pad = width > len ? width - len : 0;
    if (static_cast<std::size_t>(end - out) < pad + len) return false;
    if (!zero) out = static_cast<char*>(std::memset(out, ' ', pad)) + pad;
    if (negative) *out++ = '-';
    if (zero) out = static_cast<char*>(std::memset(out, '0', pad)) + pad;
    while (n > 0) *out++ = digits[--n];
  }
  *out = 0;
  return true;
}

void HexOut(u32 module, u32 severity, const u8* b, u32 length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(length * 2 + length / 2);
  for (u32 i = 0; i < length; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
    if (i % 2 == 1) s += ' ';
  }
  if (!s.empty()) KTLWriteLog(module, severity, s.c_str());
}

void PU8Out(u32 module, u32 severity, const void* buffer, u32 length) {
  if (buffer == nullptr) {
    KTLWriteLog(module, severity, "(NULL)");
    return;
  }
  if (length > kPU8Max) {
    KTLWriteLog(module, severity, " ONLY 199!: ");
    length = kPU8Max;
  }
  // The buffer is text (it ends at its first 0 byte), mostly a name that
  // came with a packet: escaped, so that it cannot break the trace's lines.
  const char* text = static_cast<const char*>(buffer);
  const std::string s = LogText(std::string_view(text, strnlen(text, length)));
  if (!s.empty()) KTLWriteLog(module, severity, s.c_str());
}

// Lock 4 for one formatter call. A formatter reached again on the same thread
// while the lock is held (the file-copy set-up reads the private profile,
// which traces) writes under the lock already held instead of waiting for it.
thread_local int t_lockDepth = 0;
struct Lock4 {
  Lock4() {
    if (t_lockDepth++ == 0) K3HlpSerializeAccess(K3SEM_TRACELOG);
  }
  ~Lock4() {
    if (--t_lockDepth == 0) K3HlpGiveUpSerialization(K3SEM_TRACELOG);
  }
};

}  // namespace

// ---------------------------------------------------------------------------

const char* GetModuleName(u32 mask) {
  switch (mask) {
    case 1:
      return "KTL";
    case 2:
      return "QFMNT";
    case 4:
      return "AMCONFIG";
    case 8:
      return "QHOSTSVC";
    case 16:
      return "HOSTGUEST";
    case 32:
      return "DRIVER";
    case 64:
      return "QRP";
    case 128:
      return "ZAROVOV";
    case 256:
      return "QSDK";
    default:
      return "UNKNOWN";
  }
}

const char* GetLogSeverity(u32 mask) {
  switch (mask) {
    case 1:
      return "TRACE";
    case 2:
      return "DEBUG";
    case 4:
      return "INFO";
    case 8:
      return "WARNING";
    case 16:
      return "ERROR";
    case 32:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

u32 K3HlpGetLoggedModules() {
  return 511;
}
u32 K3HlpGetLoggedSeverities() {
  return 1;
}

void KTLWriteLog(u32 module, u32 severity, const char* text) {
  if (text == nullptr) text = "(NULL)";
  FileCopy(text);

  KtlGlobals* g = K3HlpGetGlobals();
  if ((module & 0x1FF) == 0) return;
  if (severity != 0 && (severity & K3LOG_SEV_TRACE) == 0) return;
  if (g->logRing == nullptr || g->logRingSize == 0) return;
  std::size_t len = std::strlen(text);
  if (len == 0) return;

  bool crlf = StartsWithCrLf(text);
  if (!crlf && g_lineLen + len > kLineMax) KTLWriteLog(module, severity, "\r\n");
  if (crlf)
    g_lineLen = static_cast<u32>(len - 2);
  else
    g_lineLen += static_cast<u32>(len);
  if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n') g_lineLen = 0;

  u8* ring = g->logRing;
  u32 offset;
  bool repaired;
  u32 size = RingCheck(g, &offset, &repaired);

  const char* prefix = nullptr;
  const char* body = text;
  if (ring[offset - 1] == '\n') {
    prefix = "";
    if (crlf)
      body = text + 2;
    else if (text[0] == '\n')
      body = text + 1;
  } else if (text[0] == '\n') {
    prefix = "\n";
    body = text + 1;
  } else if (crlf) {
    prefix = "\r\n";
    body = text + 2;
  }

  // A text that starts a line gets the line's header: the stamp, module and
  // severity, put together from the stamp of this second and fixed names.
  u32 pos = offset;
  if (prefix != nullptr) {
    std::time_t (*clock)() = g_clock.load(std::memory_order_relaxed);
    const Stamp& stamp = StampOf(clock != nullptr ? clock() : std::time(nullptr));
    char header[128];
    char* p = Append(header, prefix);
    p = Append(p, stamp.text, stamp.len);
    p = Append(p, " - ", 3);
    p = Append(p, GetModuleName(module));
    p = Append(p, " - ", 3);
    p = Append(p, GetLogSeverity(severity));
    p = Append(p, " - ", 3);
    const u32 headerLen = static_cast<u32>(p - header);
    const u32 bodyLen = static_cast<u32>(std::strlen(body));
    MapAhead(ring, size, pos, static_cast<u64>(headerLen) + bodyLen);
    RingPut(ring, size, pos, header, headerLen);
    RingPut(ring, size, pos, body, bodyLen);
  } else {
    MapAhead(ring, size, pos, len);
    RingPut(ring, size, pos, text, static_cast<u32>(len));
  }
  if (repaired && pos < size) ring[pos++] = ' ';
  PutU32(ring + 4, pos);
}

// ---------------------------------------------------------------------------

void K3HlpWriteLog(u32 module, u32 severity, const char* text) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text);
}

void K3HlpWriteLogStr(u32 module, u32 severity, const char* text1, const char* text2) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text1);
  KTLWriteLog(module, severity, text2);
}

void K3HlpWriteLogStr3(u32 module, u32 severity, const char* text1, const char* text2,
                       const char* text3) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text1);
  KTLWriteLog(module, severity, text2);
  KTLWriteLog(module, severity, text3);
}

void K3HlpWriteLogIndent(u32 module, u32 severity, i32 flags, const char* text) {
  // A text that goes nowhere still moves the indentation.
  const bool wanted = Wanted(module, severity);
  Lock4 lock;
  KtlGlobals* g = K3HlpGetGlobals();
  if (flags & 0x8000) {
    if (g->indentLevel > 2) g->indentLevel -= 3;
    if (wanted) WriteIndented(module, severity, text);
  } else {
    if (wanted) WriteIndented(module, severity, text);
    g->indentLevel += 3;
    if (g->indentLevel > static_cast<i32>(K3HLP_INDENT_MAX)) g->indentLevel = K3HLP_INDENT_MAX;
  }
}

void K3HlpWriteLogU16(u32 module, u32 severity, const char* format, u16 value) {
  if (!Wanted(module, severity)) return;
  char buf[kFmtBuf];
  if (format == nullptr) format = "(NULL)";
  if (!FormatOne(buf, sizeof(buf), format, value, false))
    FormatV(buf, sizeof(buf), format, static_cast<unsigned>(value));
  Lock4 lock;
  WriteIndented(module, severity, buf);
}

void K3HlpWriteLogU32(u32 module, u32 severity, const char* format, u32 value) {
  if (!Wanted(module, severity)) return;
  char buf[kFmtBuf];
  if (format == nullptr) format = "(NULL)";
  if (!FormatOne(buf, sizeof(buf), format, value, false)) FormatV(buf, sizeof(buf), format, value);
  Lock4 lock;
  WriteIndented(module, severity, buf);
}

void K3HlpWriteLogUXX(u32 module, u32 severity, const char* format, std::uintptr_t value) {
  if (!Wanted(module, severity)) return;
  char buf[kFmtBuf];
  if (format == nullptr) format = "(NULL)";
  if (!FormatOne(buf, sizeof(buf), format, value, sizeof(value) == 8))
    FormatV(buf, sizeof(buf), format, value);
  Lock4 lock;
  WriteIndented(module, severity, buf);
}

void K3HlpWriteLogPtr(u32 module, u32 severity, const char* format, std::uintptr_t value1,
                      std::uintptr_t value2) {
  if (!Wanted(module, severity)) return;
  char buf[kFmtBuf];
  FormatV(buf, sizeof(buf), format ? format : "(NULL)", value1, value2);
  Lock4 lock;
  KTLWriteLog(module, severity, buf);
}

void K3HlpWriteLogPU8(u32 module, u32 severity, const void* buffer, u32 length) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  PU8Out(module, severity, buffer, length);
}

void K3HlpWriteLogStrPU8(u32 module, u32 severity, const char* text, const void* buffer,
                         u32 length) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text);
  PU8Out(module, severity, buffer, length);
}

void K3HlpWriteLogPU8Hex(u32 module, u32 severity, const void* buffer, u16 length) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  if (buffer == nullptr) {
    KTLWriteLog(module, severity, "(NULL)");
    return;
  }
  HexOut(module, severity, static_cast<const u8*>(buffer), length);
}

void K3HlpWriteLogStrPU8Hex(u32 module, u32 severity, const char* text, const void* buffer,
                            u16 length) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text);
  if (buffer == nullptr) {
    KTLWriteLog(module, severity, "(NULL)");
    return;
  }
  HexOut(module, severity, static_cast<const u8*>(buffer), length);
}

void K3HlpWriteLogKtlName(u32 module, u32 severity, const char* text, const void* name,
                          u16 length) {
  if (!Wanted(module, severity)) return;
  Lock4 lock;
  WriteIndented(module, severity, text);
  if (name == nullptr) {
    KTLWriteLog(module, severity, "(NULL)");
    return;
  }
  const u8* n = static_cast<const u8*>(name);
  if (length != 32) {
    HexOut(module, severity, n, length);
    return;
  }
  u32 len = 32;
  while (len > 1 && (n[len - 1] == ' ' || n[len - 1] == 0)) --len;
  // A text name (up to its first 0 byte) is quoted escaped: names come with
  // the peers' packets.
  const auto quoted = [&](const char* head, const u8* bytes, u32 size) {
    const char* c = reinterpret_cast<const char*>(bytes);
    const std::string s = head + LogText(std::string_view(c, strnlen(c, size))) + "' ";
    KTLWriteLog(module, severity, s.c_str());
  };
  char buf[16];
  if (n[0] < 0x20) {
    std::snprintf(buf, sizeof(buf), " T=%02X ", n[0]);
    KTLWriteLog(module, severity, buf);
    if (n[0] <= 2)
      HexOut(module, severity, n + 1, len - 1);
    else
      quoted("'", n + 1, len - 1);
  } else {
    quoted(" T=0 '", n, len);
  }
}

void K3HlpWriteLogSegOff(u32 module, u32 severity, const char* text, const void* pointer) {
  if (!Wanted(module, severity)) return;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", pointer);
  Lock4 lock;
  WriteIndented(module, severity, text);
  KTLWriteLog(module, severity, buf);
}

void K3HlpWriteProtLog(u32 module, u32 severity, u32 protocol, const char* message, i32 error) {
  if (!Wanted(module, severity)) return;
  char buf[150];
  if (message == nullptr) message = "(NULL)";
  if (error != 0)
    std::snprintf(buf, sizeof(buf), "\r\n<* %s %s, error code is %d *>", K3HlpProtocolStr(protocol),
                  message, error);
  else
    std::snprintf(buf, sizeof(buf), "%s %s", K3HlpProtocolStr(protocol), message);
  Lock4 lock;
  WriteIndented(module, severity, buf);
}

// ---------------------------------------------------------------------------
// Setting up and closing

namespace {

// The owner (user id, creator's user id, permission bits) of the segment
// with the key, from the system's table of segments; false when not there.
bool SegmentOwner(key_t key, unsigned* uid, unsigned* cuid, unsigned* mode) {
  // Columns: key shmid perms size cpid lpid nattch uid gid cuid ...
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    long long k = 0, id = 0;
    unsigned perms = 0;
    unsigned long long size = 0;
    long long cpid = 0, lpid = 0, attached = 0;
    unsigned owner = 0, group = 0, creator = 0;
    if (!(f >> k >> id >> perms >> size >> cpid >> lpid >> attached >> owner >> group >> creator))
      continue;
    if (static_cast<key_t>(k) != key) continue;
    *uid = owner;
    *cuid = creator;
    *mode = perms & 0777;
    return true;
  }
  return false;
}

std::string UserName(unsigned uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The ring's segment key is taken by a segment this process does not use
// (another user's, or one others may write): the engine runs without its
// trace ring, and says so with the key and the segment's owner. Readers of
// the ring find it by this key alone, so no other key is taken instead.
void WarnRingRefused(key_t key) {
  const int error = errno;
  unsigned uid = 0, cuid = 0, mode = 0;
  if (SegmentOwner(key, &uid, &cuid, &mode))
    QLOG_LOG(qlog_ktl(), 4,
             "No KTL trace ring: the shared memory segment with key 0x%08x belongs to %s "
             "(uid %u, made by uid %u, mode %03o), not to this user alone; remove it "
             "(ipcrm -M 0x%08x) and restart to have the ring",
             static_cast<unsigned>(key), UserName(uid).c_str(), uid, cuid, mode,
             static_cast<unsigned>(key));
  else
    QLOG_LOG(qlog_ktl(), 4,
             "No KTL trace ring: the shared memory segment with key 0x%08x cannot be used (%s)",
             static_cast<unsigned>(key), std::strerror(error));
}

}  // namespace

void K3HlpInitLogging() {
  K3HlpAllocGlobals();
  K3HlpAllocLog();
}

u32 K3HlpAllocLog() {
  u32 kb = K3HlpGetPrivateProfileInt("KTL", "KTLLOGKB", 20000);
  KtlGlobals* g = K3HlpGetGlobals();
  if (g->logSetUp == 0xFF) return kb;

  const u64 want = static_cast<u64>(kb) * 1000;
  g->logRing = nullptr;
  g->logRingSize = 0;
  g->logSegmentId = -1;
  // A log set up again starts with no current line, as in a new process: the
  // length of the last line written to the ring freed before would break the
  // first line of this one early.
  g_lineLen = 0;
  if (want > K3HLP_LOG_HDR) {
    key_t key = K3HlpLogKey();
    bool created = true;
    int id = shmget(key, want, IPC_CREAT | IPC_EXCL | 0600);
    if (id == -1 && errno == EEXIST) {
      created = false;
      id = shmget(key, 10, 0600);
    }
    if (id != -1) {
      // Attach only to a segment of our own user that nobody else may write.
      shmid_ds ds{};
      if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == geteuid() &&
          ds.shm_perm.cuid == geteuid() && (ds.shm_perm.mode & 077) == 0) {
        void* addr = shmat(id, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          if (ds.shm_segsz <= 10) {
            shmdt(addr);
          } else {
            g->logSegmentId = id;
            g->logRing = static_cast<u8*>(addr);
            g->logRingSize = ds.shm_segsz;
            if (created) {
              // A new segment comes zero-filled from the kernel; filling it
              // again would make every page of the ring resident at once,
              // and a ring outlives a process that ends without closing.
              PutU32(g->logRing, static_cast<u32>(std::min<u64>(ds.shm_segsz, want)));
              PutU32(g->logRing + 4, K3HLP_LOG_HDR);
              g->logRing[8] = 0;
            }
          }
        }
      }
      if (g->logRing == nullptr && created) shmctl(id, IPC_RMID, nullptr);
    }
    if (g->logRing == nullptr) WarnRingRefused(key);
  }
  g->logSetUp = 0xFF;
  K3HlpInitClearSerialization(K3SEM_TRACELOG);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_INFO, "Logging started!\r\n");
  return 0;
}

void K3HlpSetTraceClock(std::time_t (*now)()) {
  g_clock.store(now, std::memory_order_relaxed);
}

void K3HlpCloseLogFile() {
  std::lock_guard<std::recursive_mutex> guard(g_fileMutex);
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
  g_fileMode = -1;
}

void K3HlpFreeLog() {
  K3HlpCloseLogFile();
  // Under the ring's lock: a thread still inside the transport while it
  // closes (a connection's close on its own thread) may be writing a line,
  // and finishes it before the segment goes; later ones find no ring.
  Lock4 lock;
  KtlGlobals* g = K3HlpGetGlobals();
  if (g->logSetUp != 0xFF) return;
  if (g->logRing != nullptr) {
    PutU32(g->logRing, 0);
    shmdt(g->logRing);
  }
  g->logRingSize = 0;
  if (g->logSegmentId != -1) shmctl(g->logSegmentId, IPC_RMID, nullptr);
  g->logSegmentId = -1;
  g->logRing = nullptr;
  g->logSetUp = 0;
}

void K3HlpCloseLogging() {
  K3HlpFreeLog();
  K3HlpFreeGlobals();
}

void* K3HlpGetLog(u64* size) {
  KtlGlobals* g = K3HlpGetGlobals();
  if (g->logRing == nullptr || g->logRingSize == 0) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = g->logRingSize;
  return g->logRing;
}

u8 K3HlpDumpLog(const char* path) {
  return K3HlpDumpLogEx(path, 0);
}

u8 K3HlpDumpLogEx(const char* path, u8 append) {
  KtlGlobals* g = K3HlpGetGlobals();
  if (g->logRing == nullptr || g->logRingSize == 0 || path == nullptr) return 0;
  Lock4 lock;
  if (g->logRing == nullptr) return 0;  // freed while this waited for the lock
  KTLWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_INFO, "\r\nWrite log to file:");
  KTLWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_INFO, path);
  if (append) KTLWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_INFO, "\n =========Snip-snip here========= \n");
  FILE* f = platform::OpenLogFile(path, append ? "ab+" : "wb+");
  if (f == nullptr) {
    KTLWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "\r\nOpen file failed.");
    return 0;
  }
  u8* ring = g->logRing;
  u32 size = GetU32(ring);
  if (size <= K3HLP_LOG_HDR || size > g->logRingSize) {
    size = static_cast<u32>(g->logRingSize);
    PutU32(ring, size);
  }
  u32 end = GetU32(ring + 4);
  if (end < K3HLP_LOG_HDR || end > size) end = size;
  u32 count;
  if (ring[8]) {
    std::fwrite(ring + end, 1, size - end, f);
    std::fwrite(ring + K3HLP_LOG_HDR, 1, end - K3HLP_LOG_HDR, f);
    count = size - K3HLP_LOG_HDR;
  } else {
    std::fwrite(ring + K3HLP_LOG_HDR, 1, end - K3HLP_LOG_HDR, f);
    count = end - K3HLP_LOG_HDR;
  }
  std::fclose(f);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "\r\nBytes written : %d\n", static_cast<int>(count));
  KTLWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_INFO, buf);
  return 1;
}
