// Threads, counters, time, dates, hex and name tables of the helper layer.
#include "ktl/hlp/k3hlp_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

// Day of the year before each month (index 1..12); the leap row is one lower
// for January and February because the day-number formula's leap count
// already includes the current year's leap day.
const i32 kDayRow[2][16] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365, 365, 365},
    {-1, -1, 30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365, 365, 365},
};

bool IsLeap(u32 y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Priority cache of K3HlpSetHighPrty: unset while max is 0 and min is -1.
int g_highMin = -1;
int g_highMax = 0;

u16 g_memCount = 0;  // nothing increments it

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

int LocalYear(const std::tm& tm) {
  int year = tm.tm_year + 1900;
  if (year < 1980) year += 100;
  return year;
}

int HexValue(char c, bool* bad) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  *bad = true;
  return static_cast<unsigned char>(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Threads and counters

u32 K3HlpBeginK0CbThreadWithSem(K3HlpThreadStart start, u16 stackSize, K0Cb* block) {
  K3HlpSerializeAccess(K3SEM_K0THREADSTART);
  u16 sem = K3HlpSemAlloc();
  if (sem == 0) {
    block->K0CbHdErr = K0_ERR_NO_SEM;
    K3HlpGiveUpSerialization(K3SEM_K0THREADSTART);
    return 0xFFFFFFFFu;
  }
  block->K0CbStartSem = sem;
  K3HlpInitSerialization(sem);
  u32 id = K3HlpBeginThread(start, stackSize, block);
  if (id == 0xFFFFFFFFu) {
    block->K0CbHdErr = K0_ERR_NO_THREAD;
  } else {
    // Waits until the new thread releases the start-up lock.
    K3HlpSerializeAccess(sem);
  }
  K3HlpSemFree(sem);
  block->K0CbStartSem = 0;
  K3HlpGiveUpSerialization(K3SEM_K0THREADSTART);
  return id;
}

u8 K3HlpIncThreadSafeCount(u8* counter) {
  K3HlpSerializeAccess(K3SEM_COUNTERS);
  u8 v = static_cast<u8>(*counter + 1);
  *counter = v;
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "IncThreadSafeCount=%u ", v);
  K3HlpGiveUpSerialization(K3SEM_COUNTERS);
  return v;
}

u8 K3HlpDecrementThreadSafeCount(u8* counter) {
  K3HlpSerializeAccess(K3SEM_COUNTERS);
  u8 v = static_cast<u8>(*counter - 1);
  *counter = v;
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "DecThreadSafeCount=%u ", v);
  K3HlpGiveUpSerialization(K3SEM_COUNTERS);
  return v;
}

void K3HlpSetHighPrty() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
  // Real-time policies are left alone: this layer never gives real-time
  // priorities.
  if (policy == SCHED_FIFO || policy == SCHED_RR) return;
  if (g_highMax == 0 && g_highMin == -1) {
    g_highMin = sched_get_priority_min(policy);
    g_highMax = sched_get_priority_max(policy);
  }
  int prio = K3HlpPrtyForLevel(3, g_highMin, g_highMax);
  param.sched_priority = prio;
  // Without the right to raise the priority the call fails and nothing changes.
  pthread_setschedparam(pthread_self(), policy, &param);
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "Thread priority: %d ", static_cast<u32>(prio));
}

void K3HlpSleep(u32 milliseconds) {
  timespec req{static_cast<time_t>(milliseconds / 1000),
               static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) break;
    req = rem;
  }
}

u32 K3HlpGetTickTime() {
  return static_cast<u32>(std::time(nullptr));
}

void K3HlpSetCallBack(DCB* dcb, DcbPost post) {
  dcb->DCbPostRoutine = post;
}

u32 K3HlpQfmCallBack(void* argument, K3HlpQfmRoutine routine) {
  return routine(argument);
}

void K3HlpBeep() {}
void K3HlpFreeModule(void*) {}

void* K3HlpLoadModule(const char*) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "K3HlpLoadModule Unsupported");
  return nullptr;
}

void* K3HlpGetProcAddr(void*, const char*) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "K3HlpGetProcAddr Unsupported");
  return nullptr;
}

u16 K3HlpGetModName(void*, char*, u16) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "K3HlpGetModName Unsupported");
  return 1;
}

char* K3HlpCreateFullName(char* name) {
  if (name != nullptr && std::strchr(name, '\\') == nullptr && std::strchr(name, ':') == nullptr)
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "K3HlpGetModName Unsupported");
  return name;
}

// ---------------------------------------------------------------------------
// Checksums and measurements

u32 K3HlpAdler32(u32 adler, const u8* buffer, u16 length) {
  constexpr u32 kBase = 65521;
  constexpr u32 kNMax = 5552;
  if (buffer == nullptr) return 1;
  u32 a = adler & 0xFFFF;
  u32 b = adler >> 16;
  u32 left = length;
  while (left > 0) {
    u32 n = left < kNMax ? left : kNMax;
    left -= n;
    while (n--) {
      a += *buffer++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

u32 K3HlpLineSpeed(u32 totalBytes, u32 totalTicks) {
  u64 perTick = totalTicks ? totalBytes / totalTicks : totalBytes;
  u64 speed = perTick * 18;
  if (speed == 0) return 1;
  return speed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(speed);
}

// ---------------------------------------------------------------------------
// Dates and times

void K3HlpFillDate(char* text) {
  std::tm tm = LocalNow();
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04i%02i%02i", LocalYear(tm) % 10000, tm.tm_mon + 1, tm.tm_mday);
  std::memcpy(text, buf, 8);
}

void K3HlpGetDate(K3HLPDATE* date) {
  std::tm tm = LocalNow();
  date->day = static_cast<u8>(tm.tm_mday);
  date->month = static_cast<u8>(tm.tm_mon + 1);
  date->year = static_cast<u16>(LocalYear(tm));
}

void K3HlpFillTime(char* text) {
  std::tm tm = LocalNow();
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d:%02d", tm.tm_hour, tm.tm_min);
  std::memcpy(text, buf, 5);
}

void K3HlpGetTime(K3HLPTIME* time) {
  std::tm tm = LocalNow();
  time->minute = static_cast<u8>(tm.tm_min);
  time->hour = static_cast<u8>(tm.tm_hour);
  time->hundredths = 0;
  time->second = static_cast<u8>(tm.tm_sec);
}

u32 K3HlpDateToNum(const K3HLPDATE* date) {
  u32 y = date->year;
  u32 m = date->month <= 15 ? date->month : 15;
  const i32* row = kDayRow[IsLeap(y) ? 1 : 0];
  return static_cast<u32>(static_cast<i64>(365) * y + y / 4 - y / 100 + y / 400 + row[m] +
                          date->day);
}

u16 DateFromNum(u32 day, u32* year, u16* month, u16* dayOfMonth, u16* weekday) {
  *weekday = static_cast<u16>((static_cast<u64>(day) + 5) % 7);
  u64 t = static_cast<u64>(day) + 145731;
  u64 q = t / 146097;
  u64 a = t % 146097;
  u64 c = a / 36524;
  if (c > 3) c = 3;
  u64 r = a - 36524 * c;
  u64 f = r / 1461;
  u64 b = r % 1461;
  u64 k = b / 365;
  if (k > 3) k = 3;
  i64 y = static_cast<i64>(((q * 4 + c) * 25 + f) * 4 + k) - 399;
  i64 doy = static_cast<i64>(b - 365 * k);
  bool leap = y >= 0 && IsLeap(static_cast<u32>(y));
  if (!leap) doy += 1;
  const i32* row = kDayRow[leap ? 1 : 0];
  u16 m = 1;
  while (m < 12 && row[m + 1] < doy) ++m;
  *year = static_cast<u32>(y);
  *month = m;
  *dayOfMonth = static_cast<u16>(doy - row[m]);
  return m;
}

void K3HlpNumToDate(u32 day, K3HLPDATE* date) {
  u32 year;
  u16 month, dom, wd;
  DateFromNum(day, &year, &month, &dom, &wd);
  date->day = static_cast<u8>(dom);
  date->month = static_cast<u8>(month);
  date->year = static_cast<u16>(year);
}

// ---------------------------------------------------------------------------
// Text

char* K3HlpStrNorm(char* text) {
  char* start = text;
  while (*start == ' ' || *start == '\t') ++start;
  std::size_t len = std::strlen(start);
  while (len > 0 && (start[len - 1] == ' ' || start[len - 1] == '\t')) --len;
  std::memmove(text, start, len);
  text[len] = 0;
  return text;
}

char* K3HlpStrPatch(char* text, u16 width) {
  std::size_t len = std::strlen(text);
  for (std::size_t i = len; i < width; ++i) text[i] = ' ';
  return text;
}

u8* AToHex(u8* bytes, const char* hex, u16 digits) {
  bool bad = false;
  for (u16 i = 0; i < digits / 2; ++i) {
    int hi = HexValue(hex[2 * i], &bad);
    int lo = HexValue(hex[2 * i + 1], &bad);
    bytes[i] = static_cast<u8>((hi * 16 + lo) & 0xFF);
  }
  return bad ? nullptr : bytes;
}

void HexToA(char* text, const u8* bytes, u16 count) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (u16 i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * count] = 0;
}

void K3HlpIpxMakeAsciiAdr(const u8* bytes, char* text, u16 count) {
  HexToA(text, bytes, count);
}

u16 K3HlpMemCount() {
  return g_memCount;
}

const char* K3HlpProtocolStr(u32 protocol) {
  static const char* const kNames[] = {"NB",     "IPX",   "UART", "CAPI", "APPC", "CAPI2", "TAPI",
                                       "MEMORY", "TCPIP", "DCOM", "TCP",  "IRDA", "TCPV6"};
  if (protocol >= 1 && protocol <= 13) return kNames[protocol - 1];
  return "ILLEGAL PROTOCOL";
}

const char* K3HlpSnmStr(u32 command) {
  switch (command) {
    case 10:
      return "CREATE";
    case 11:
      return "CALL";
    case 12:
      return "LISTEN";
    case 13:
      return "HANGUP";
    case 14:
      return "DELETE";
    case 15:
      return "INFO";
    case 16:
      return "CALL DEV GROUP";
    case 20:
      return "LISTENPOST";
    case 21:
      return "HANGUPPOST";
    case 22:
      return "NOMORESESSIONPOST";
    case 23:
      return "MODEMINFO";
    default:
      return " * SnmCmd Unknown *";
  }
}

const char* K3HlpRcvCmdStr(u32 mode) {
  switch (mode) {
    case 0:
      return "Recv pac";
    case 1:
      return "Empty Snd buffer";
    case 2:
      return "Exe Ktl2 cmd";
    case 3:
      return "Exe K1 queue";
    case 4:
      return "HangUp cleaning";
    default:
      return "wrong mode...";
  }
}
