#include "filemanager/qfm_format.hpp"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const char kSeparator[] = ".";

// One decimal number as "%d" reads it: blanks, a sign, at least one digit.
// Values beyond int are held at its limits.
bool ReadInt(const char*& p, int* out) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  if (negative) v = -v;
  *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
  return true;
}

// Reads up to three numbers separated by `separator`; the count read.
int ReadThree(const char* text, char separator, int values[3]) {
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *p++ != separator) return i;
    if (!ReadInt(p, &values[i])) return i;
  }
  return 3;
}

}  // namespace

char* KYitoa(int value, char* text, size_t size) {
  snprintf(text, size, "%d", value);
  return text;
}

bool KYLongDots(char* text, size_t size) {
  const size_t len = strnlen(text, size);
  if (len == 0 || len >= size) return len == 0;
  const size_t dots = (len - 1) / 3;
  const size_t total = len + dots * (sizeof kSeparator - 1);
  if (total > 29 || total >= size) return false;
  char work[30];
  size_t n = len % 3 == 0 ? 3 : len % 3, o = 0;
  memcpy(work, text, n);
  o = n;
  for (size_t i = n; i < len; i += 3) {
    memcpy(work + o, kSeparator, sizeof kSeparator - 1);
    o += sizeof kSeparator - 1;
    memcpy(work + o, text + i, 3);
    o += 3;
  }
  work[o] = '\0';
  memcpy(text, work, o + 1);
  return true;
}

void KYU64ToBytes(const KYU64& value, char* digits, size_t digitsSize, char* sizeText,
                  size_t sizeSize) {
  const u32 v = value.low;
  if (digits != nullptr && digitsSize > 0) {
    snprintf(digits, digitsSize, "%u", v);
    KYLongDots(digits, digitsSize);
  }
  if (sizeText == nullptr || sizeSize == 0) return;
  struct Unit {
    u32 from;
    const char* name;
  };
  static const Unit kUnits[] = {{1073741824u, "GB"}, {1048576u, "MB"}, {1024u, "KB"}};
  char number[32];
  for (const Unit& u : kUnits)
    if (v >= u.from) {
      snprintf(number, sizeof number, "%u", v / u.from);
      KYLongDots(number, sizeof number);
      snprintf(sizeText, sizeSize, "%s%s", number, u.name);
      return;
    }
  snprintf(number, sizeof number, "%u", v);
  KYLongDots(number, sizeof number);
  snprintf(sizeText, sizeSize, "%s %s", number, "bytes");
}

void Attribute2String(u8 attributes, char text[5]) {
  text[0] = attributes & 0x01 ? 'r' : '-';
  text[1] = attributes & 0x20 ? 'a' : '-';
  text[2] = attributes & 0x02 ? 'h' : '-';
  text[3] = attributes & 0x04 ? 's' : '-';
  text[4] = '\0';
}

int KYIsDateCorrect(int day, int month, int year, int earliest) {
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < earliest || year > 2200) return 1;
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30) return 1;
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > (leap ? 29 : 28)) return 1;
  }
  return 0;
}

int KYWaitConvDate(const char* text, FTime* date, u16 earliest) {
  date->day = 0;
  date->month = 0;
  date->year = 0;
  int v[3];
  if (ReadThree(text, '-', v) < 3) return 1;
  int day, year;
  if (v[2] > 31) {
    day = v[0];
    year = v[2];
  } else {
    year = v[0];
    day = v[2];
  }
  if (year == 0)
    year = 2000;
  else if (year <= 99)
    year += 1900;
  // Day and month count by their low eight bits.
  const u8 d = u8(day), m = u8(v[1]);
  if (KYIsDateCorrect(d, m, year, earliest) != 0) return 1;
  date->day = d;
  date->month = m;
  date->year = u16(year);
  return 0;
}

int KYWaitConvTime(const char* text, ASTime* time) {
  memset(time, 0, sizeof *time);
  int v[3];
  if (ReadThree(text, ':', v) < 3) return 1;
  if (v[0] < 0 || v[0] > 23 || v[1] < 0 || v[1] > 60 || v[2] < 0 || v[2] > 60) return 1;
  time->hour = u8(v[0]);
  time->minute = u8(v[1]);
  time->second = u8(v[2]);
  return 0;
}

int KYSecFormat(char* text, size_t size, u32 seconds) {
  // Durations of 256 hours and more show their full hours.
  const u32 hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  const int n = hours != 0 ? snprintf(text, size, "%02u:%02u:%02u", hours, minutes, rest)
                           : snprintf(text, size, "%02u:%02u", minutes, rest);
  return n < 0 ? 0 : size == 0 ? 0 : n < int(size) ? n : int(size) - 1;
}

int KYFormatLocaleTime(char* text, size_t size, const FTime* t) {
  const int n = snprintf(text, size, "%.02d-%.02d-%4d %.2d:%.2d", t->day, t->month, t->year,
                         t->hour, t->minute);
  return n < 0 ? 0 : size == 0 ? 0 : n < int(size) ? n : int(size) - 1;
}

int GetLocaleInfoCover(int, char* text, int) {
  text[0] = '1';
  return 0;
}

void KYDateTimeOrder(char* text) {
  if (strnlen(text, 10) < 10) return;
  char out[10];
  memcpy(out, text + 6, 4);   // year
  out[4] = text[5];           // second separator
  memcpy(out + 5, text + 3, 2);  // month
  out[7] = text[2];           // first separator
  memcpy(out + 8, text, 2);   // day
  memcpy(text, out, 10);
}
