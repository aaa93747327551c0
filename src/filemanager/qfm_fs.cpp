#include "filemanager/qfm_fs.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filemanager/qfm_util.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

int32_t TZBias = 10000;

bool QfmConvertPathOnce(const char* guest, char* out, size_t outSize, size_t limit) {
  if (outSize == 0) return false;
  out[0] = '\0';
  if (!guest) return true;
  size_t len = strlen(guest);
  const char* src = guest;
  if (len > 0 && guest[0] != '/') {
    size_t skip = len < 2 ? len : 2;
    src += skip;
    len -= skip;
  }
  if (len > 0 && src[len - 1] == '.') --len;
  if (len > limit || len >= outSize) return false;
  for (size_t i = 0; i < len; ++i) out[i] = src[i] == '\\' ? '/' : src[i];
  out[len] = '\0';
  return true;
}

bool QfmConvertPath(const char* guest, char* out, size_t outSize) {
  char first[kQfmPathPass1 + 1];
  if (!QfmConvertPathOnce(guest, first, sizeof first, kQfmPathPass1)) {
    out[0] = '\0';
    return false;
  }
  return QfmConvertPathOnce(first, out, outSize, kQfmPathPass2);
}

namespace {

// Host path of the "twice" operations; false (errno set) when too long.
bool Twice(const char* guest, char (&out)[kQfmPathPass2 + 1]) {
  if (QfmConvertPath(guest, out, sizeof out)) return true;
  errno = ENAMETOOLONG;
  return false;
}

bool Once(const char* guest, char (&out)[kQfmPathPass1 + 1]) {
  if (QfmConvertPathOnce(guest, out, sizeof out, kQfmPathPass1)) return true;
  errno = ENAMETOOLONG;
  return false;
}

int OpenWith(const char* path, int64_t* handle, int flags) {
  *handle = -1;
  char host[kQfmPathPass2 + 1];
  if (!Twice(path, host)) return ENAMETOOLONG;
  int fd = open(host, flags | O_CLOEXEC, 0664);
  if (fd < 0) return errno;
  *handle = fd;
  return 0;
}

bool ModeTextGiven(const char* modeText) {
  return modeText && reinterpret_cast<uintptr_t>(modeText) > 1;
}

}  // namespace

int KYFileDelete(const char* path) {
  char host[kQfmPathPass2 + 1];
  if (!Twice(path, host)) return ENAMETOOLONG;
  return unlink(host) == 0 ? 0 : errno;
}

int KYFileRename(const char* from, const char* to) {
  char a[kQfmPathPass2 + 1], b[kQfmPathPass2 + 1];
  if (!Twice(from, a) || !Twice(to, b)) return ENAMETOOLONG;
  return rename(a, b) == 0 ? 0 : errno;
}

int KYDirCreate(const char* path) {
  char host[kQfmPathPass2 + 1];
  if (!Twice(path, host)) return ENAMETOOLONG;
  return mkdir(host, 0777) == 0 ? 0 : errno;
}

int KYDirRemove(const char* path) {
  char host[kQfmPathPass2 + 1];
  if (!Twice(path, host)) return ENAMETOOLONG;
  return rmdir(host) == 0 ? 0 : errno;
}

int KYSetFileAttributes(const char* path, u8 attributes, const char* modeText) {
  char host[kQfmPathPass1 + 1];
  if (!Once(path, host)) return 0;
  mode_t mode = 0;
  if (ModeTextGiven(modeText)) {
    static const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                   S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
    static const char letters[] = "rwxrwxrwx";
    size_t len = strlen(modeText);
    for (size_t i = 0; i < 9; ++i)
      if (i + 1 < len && modeText[i + 1] == letters[i]) mode |= bits[i];
  } else if (attributes == 0) {
    // No attributes: the mode stays as created under the creation mask.
    return 0;
  } else {
    mode = S_IRUSR;
    if (attributes & 0x01) mode |= S_IXGRP | S_IXOTH;
    if (attributes & 0x02) mode |= S_IWOTH;
    if (attributes & 0x04) mode |= S_IROTH;
    if (attributes & 0x08) mode |= S_IWGRP;
    if (attributes & 0x20) mode |= S_IRGRP;
    if (attributes & 0x40) mode |= S_IWUSR;
    if (attributes & 0x80) mode |= S_IXUSR;
  }
  chmod(host, mode);
  return 0;
}

int KYFileGetTempNameInPath(char* out, size_t outSize, const char* guestPath) {
  char dir[kQfmPathPass2 + 1];
  size_t len = guestPath ? strlen(guestPath) : 0;
  if (len > kQfmPathPass2) {
    if (outSize) out[0] = '\0';
    return 0;
  }
  memcpy(dir, guestPath ? guestPath : "", len);
  dir[len] = '\0';
  char* cut = nullptr;
  for (size_t i = len; i-- > 1;)
    if (dir[i] == '\\') {
      cut = dir + i;
      break;
    }
  if (cut)
    *cut = '\0';
  else
    strcpy(dir, "C:\\");
  int n = snprintf(out, outSize, "%s\\%7.7X.TMP", dir, KYTime());
  if (n < 0 || size_t(n) >= outSize) {
    if (outSize) out[0] = '\0';
    return 0;
  }
  return n;
}

int KYFileOpenRead(const char* path, int64_t* handle, u8 readWrite) {
  return OpenWith(path, handle, readWrite ? O_RDWR : O_RDONLY);
}
int KYFileOpenReadNoDeny(const char* path, int64_t* handle, u8 readWrite) {
  return KYFileOpenRead(path, handle, readWrite);
}
int KYFileOpenWriteNew(const char* path, int64_t* handle) {
  return OpenWith(path, handle, O_RDWR | O_CREAT | O_EXCL);
}
int KYFileOpenWrite(const char* path, int64_t* handle) {
  return OpenWith(path, handle, O_RDWR | O_CREAT);
}
int KYFileCreate(const char* path, int64_t* handle) {
  return OpenWith(path, handle, O_RDWR | O_CREAT | O_TRUNC);
}
int KYFileCreateSec(const char* path, int64_t* handle) { return KYFileCreate(path, handle); }

u32 KYFileClose(int64_t handle) {
  if (handle == -1) return 0xFFFFFFFFu;
  if (handle == 0) return 0;
  return close(int(handle)) == 0 ? 0 : u32(errno);
}

u32 KYFileCloseEx(int64_t handle, const char* path, u8 attributes, const FTime* written,
                  const FTime*, const FTime* accessed, const char* modeText) {
  if (handle == -1) return 0xFFFFFFFFu;
  u32 closed = KYFileClose(handle);
  if (!path) return closed;
  KYSetFileAttributes(path, attributes, modeText);
  char host[kQfmPathPass1 + 1];
  if (!Once(path, host)) return ENAMETOOLONG;
  struct timeval times[2] = {};
  times[0].tv_sec = accessed ? time_t(QfmFTimeToSeconds(accessed)) : 0;
  times[1].tv_sec = written ? time_t(QfmFTimeToSeconds(written)) : 0;
  return utimes(host, times) == 0 ? 0 : u32(errno);
}

int KYFileTruncate(int64_t handle) {
  off_t at = lseek(int(handle), 0, SEEK_CUR);
  if (at < 0) return errno;
  return ftruncate(int(handle), at) == 0 ? 0 : errno;
}

int KYFileWrite(int64_t handle, const void* buffer, u32 length) {
  const char* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = write(int(handle), p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    length -= u32(n);
  }
  return 0;
}

int KYFileRead(int64_t handle, void* buffer, u32 size) {
  return read(int(handle), buffer, size) < 0 ? errno : 0;
}

int KYFileReadPartial(int64_t handle, void* buffer, u32 size, u32* count) {
  ssize_t n = read(int(handle), buffer, size);
  if (n < 0) {
    *count = 0;
    return errno;
  }
  *count = u32(n);
  return 0;
}

int KYFileSeek(int64_t handle, int64_t offset, int origin) {
  int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
  return lseek(int(handle), off_t(offset), whence) < 0 ? errno : 0;
}

int KYFileTell(int64_t handle, u32* low, u32* high) {
  off_t at = lseek(int(handle), 0, SEEK_CUR);
  if (at < 0) {
    *low = 0xFFFFFFFFu;
    *high = 0;
    return errno;
  }
  *low = u32(uint64_t(at));
  *high = u32(uint64_t(at) >> 32);
  return 0;
}

int KYFileSize(int64_t handle, u32* low, u32* high) {
  struct stat st;
  if (fstat(int(handle), &st) != 0) return errno;
  *low = u32(uint64_t(st.st_size));
  *high = u32(uint64_t(st.st_size) >> 32);
  return 0;
}

namespace {

void ToFTime(time_t t, FTime* out) {
  struct tm tm;
  memset(out, 0, sizeof *out);
  if (!gmtime_r(&t, &tm)) return;
  out->day = u8(tm.tm_mday);
  out->month = u8(tm.tm_mon + 1);
  out->year = u16(tm.tm_year + 1900);
  out->hour = u8(tm.tm_hour);
  out->minute = u8(tm.tm_min);
  out->second = u8(tm.tm_sec);
}

}  // namespace

void QfmSecondsToFTime(int64_t seconds, FTime* out) { ToFTime(time_t(seconds), out); }

void QfmFillFindData(const char* name, const struct stat* st, KYFindData* data) {
  memset(data, 0, sizeof *data);
  ToFTime(st->st_mtime, &data->written);
  ToFTime(st->st_ctime, &data->changed);
  ToFTime(st->st_atime, &data->accessed);
  bool dir = S_ISDIR(st->st_mode);
  if (!(st->st_mode & S_IWUSR)) data->attributes |= 0x01;
  if (dir) data->attributes |= 0x10;
  uint64_t size = uint64_t(st->st_size);
  data->size = {u32(size >> 32), u32(size)};
  uint64_t alloc = uint64_t(st->st_blocks) * uint64_t(st->st_blksize);
  data->allocated = {u32(alloc >> 32), u32(alloc)};
  snprintf(data->name, sizeof data->name, "%s", name);
  size_t n = strlen(data->name);
  memcpy(data->alternate, data->name, n);
  char* perm = data->alternate + n + 1;
  static const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                 S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  static const char letters[] = "rwxrwxrwx";
  if (n + 12 <= sizeof data->alternate) {
    perm[0] = dir ? 'd' : '-';
    for (int i = 0; i < 9; ++i) perm[i + 1] = (st->st_mode & bits[i]) ? letters[i] : '-';
  }
}

int UnxFindMatchFile(KYFindHandle h, KYFindData* data) {
  while (struct dirent* e = readdir(h->stream)) {
    char full[kQfmPathPass2 + 1];
    bool root = h->dir[0] == '/' && h->dir[1] == '\0';
    int n = snprintf(full, sizeof full, "%s%s%s", h->dir, root ? "" : "/", e->d_name);
    if (n < 0 || size_t(n) >= sizeof full) continue;
    if (stat(full, &h->status) != 0) continue;
    bool match = strcmp(h->part, "*.*") == 0 || strcmp(h->part, e->d_name) == 0 ||
                 fnmatch(h->part, e->d_name, 0) == 0;
    if (!match) continue;
    mode_t type = h->status.st_mode & S_IFMT;
    if (type == S_IFCHR || type == S_IFIFO) continue;
    snprintf(h->current, sizeof h->current, "%s", e->d_name);
    QfmFillFindData(e->d_name, &h->status, data);
    return 1;
  }
  return 0;
}

u32 KYFindFirst(const char* pattern, KYFindData* data, KYFindHandle* handle) {
  if (!pattern || !*pattern) return 0xFFFFFFFFu;
  *handle = nullptr;
  auto* h = static_cast<KYFindHandleRec*>(calloc(1, sizeof(KYFindHandleRec)));
  if (!h) return 0xFFFFFFFFu;
  bool ok = QfmConvertPathOnce(pattern, h->pattern, sizeof h->pattern, kQfmPathPass1);
  const char* slash = nullptr;
  for (const char* p = h->pattern + (h->pattern[0] ? 1 : 0); ok && *p; ++p)
    if (*p == '/') slash = p;
  if (ok && slash) {
    size_t dirLen = size_t(slash - h->pattern);
    ok = dirLen <= kQfmDirPart && strlen(slash + 1) <= kQfmPatternPart;
    if (ok) {
      memcpy(h->dir, h->pattern, dirLen);
      strcpy(h->part, slash + 1);
    }
  } else if (ok && h->pattern[0] == '/') {
    ok = strlen(h->pattern + 1) <= kQfmPatternPart;
    if (ok) {
      strcpy(h->dir, "/");
      strcpy(h->part, h->pattern + 1);
    }
  } else {
    ok = false;  // no directory part: nothing to open
  }
  if (ok) h->stream = opendir(h->dir);
  if (ok && h->stream && UnxFindMatchFile(h, data) == 1) {
    *handle = h;
    return 0;
  }
  if (h->stream) closedir(h->stream);
  free(h);
  return 0xFFFFFFFFu;
}

u32 KYFindNext(KYFindHandle handle, KYFindData* data) {
  if (!handle || !handle->stream) return 0xFFFFFFFFu;
  return UnxFindMatchFile(handle, data) == 1 ? 0 : 0xFFFFFFFFu;
}

u32 KYFindClose(KYFindHandle handle) {
  if (!handle) return 0;
  if (handle->stream) closedir(handle->stream);
  free(handle);
  return 0;
}

int KYFileGMTTimeBiasGet() {
  time_t now = time(nullptr);
  struct tm utc, local;
  gmtime_r(&now, &utc);
  localtime_r(&now, &local);
  return (utc.tm_hour - local.tm_hour) * 60;
}

void KYSecToASTime(u32 seconds, ASTime* out) {
  u8 hour = u8(seconds / 3600);
  u32 rest = seconds - u32(hour) * 3600;
  out->hour = hour;
  out->minute = u8(rest / 60);
  out->second = u8(rest % 60);
}

u32 KYASTimeToSec(const ASTime* t) { return t->hour * 3600u + t->minute * 60u + t->second; }

void FileTimeToFatTime(const FTime* t, u16* date, u16* time) {
  *date = u16(t->day | (t->month << 5) | ((t->year - 1980) << 9));
  *time = u16((t->second / 2) | (t->minute << 5) | (t->hour << 11));
}

void FatTimeToFileTime(FTime* t, u16 date, u16 time) {
  t->day = u8(date & 31);
  t->month = u8((date >> 5) & 15);
  t->year = u16((date >> 9) + 1980);
  t->second = u8((time & 31) * 2);
  t->minute = u8((time >> 5) & 63);
  t->hour = u8(time >> 11);
}

void KYGMTTimeToLocalTime(FTime* t, int bias) {
  if (TZBias != 10000) bias = TZBias;
  if (bias == 0) return;
  int32_t delta = -bias * 60;
  K3HLPDATE date{t->day, t->month, t->year};
  u32 day = K3HlpDateToNum(&date);
  int32_t secs = t->hour * 3600 + t->minute * 60 + t->second;
  if (delta >= 0) {
    secs += delta;
    while (secs >= 86400) {
      secs -= 86400;
      ++day;
    }
  } else {
    while (secs < -delta) {
      secs += 86400;
      --day;
    }
    secs += delta;
  }
  K3HlpNumToDate(day, &date);
  t->day = date.day;
  t->month = date.month;
  t->year = date.year;
  t->hour = u8(secs / 3600);
  t->minute = u8(secs / 60 % 60);
  t->second = u8(secs % 60);
}

void KYLocalTimeToGMTTime(FTime*) {}

int KYFindFirstTimeLess(const FTime* a, const FTime* b) {
  const int x[] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
  const int y[] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
  for (int i = 0; i < 6; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? 1 : 0;
  return 0;
}

int64_t QfmFTimeToSeconds(const FTime* t) {
  if (t->year < 1970 || t->month < 1 || t->month > 12) return -1;
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  int64_t d = 0;
  for (int y = 1970; y < t->year; ++y) d += leap(y) ? 366 : 365;
  for (int m = 1; m < t->month; ++m) d += days[m - 1] + (m == 2 && leap(t->year) ? 1 : 0);
  d += t->day - 1;
  return d * 86400 + t->hour * 3600 + t->minute * 60 + t->second;
}

u16 KYDriveType(int drive) { return drive >= 0 && drive <= 25 ? 3 : 0xFFFF; }
int KYGetSystemDrive() { return 0; }

int KYFileNamToXFnam(char* out, size_t outSize, const char* guest) {
  QfmConvertPathOnce(guest, out, outSize, kQfmPathPass1);
  return 1;
}

int UnxFileName(char* out, size_t outSize, const char* guest) {
  QfmConvertPathOnce(guest, out, outSize, kQfmPathPass1);
  return int(strlen(out)) - 1;
}
