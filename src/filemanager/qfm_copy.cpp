// Copy sessions: the walk that sends a tree file by file, the receiver that
// writes files into temporary files and renames them into place, the delta
// paths of both ends, the file-lock table and the session's life.
#include "filemanager/qfm_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/util/log_text.hpp"
#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_copy_report.hpp"
#include "filemanager/qfm_delete.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_run.hpp"
#include "filemanager/qfm_util.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

int (*gQfmCopyWrite)(int64_t handle, const void* buffer, u32 length) = KYFileWrite;
u32 gQfmCopyRetryPauseMs = 0;  // 0: the pause of the session's form

// ---------------------------------------------------------------------------
// File-lock table.

namespace {
struct LockEntry {
  char name[560];
  u32 key;
  u8 busy;
  u8 exclusive;
};
std::mutex gLockMutex;
LockEntry gLock[100];

bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
}  // namespace

u8 CMLockFile(const char* name, u8 exclusive, u32 key) {
  std::lock_guard<std::mutex> g(gLockMutex);
  int freeEntry = -1;
  for (int i = 0; i < 100; ++i) {
    LockEntry& e = gLock[i];
    if (e.name[0] == '\0') {
      freeEntry = i;
      continue;
    }
    if (SameName(e.name, name)) return (e.exclusive || (e.busy && e.key == key)) ? 2 : 1;
  }
  if (freeEntry < 0) return 3;
  LockEntry& e = gLock[freeEntry];
  e.busy = 0;
  e.exclusive = exclusive;
  e.key = key;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  return 0;
}

void CMLockBusy(const char* name) {
  std::lock_guard<std::mutex> g(gLockMutex);
  for (LockEntry& e : gLock)
    if (e.name[0] != '\0' && SameName(e.name, name)) {
      e.busy = 1;
      return;
    }
}

void CMLockFree(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  std::lock_guard<std::mutex> g(gLockMutex);
  for (LockEntry& e : gLock)
    if (e.name[0] != '\0' && SameName(e.name, name)) {
      e.name[0] = '\0';
      return;
    }
}

// ---------------------------------------------------------------------------
// The session.

namespace {

std::atomic<u32> gNextId{1};
constexpr u32 kWriteBuffer = 1024 * 1024;
constexpr int kQfmWalkDepthCopy = kQfmWalkDepth;
constexpr u16 kDataRoom = 511;  // send data only while the buffer holds less
constexpr u32 kQfmRightRun = 0x800;  // second rights word: may run programs

enum Sub : u8 {
  kOpen = 0,
  kWaitAnswer = 1,
  kData = 2,
  kWaitClose = 3,
  kAsked = 4,
  kDeltaWaitLists = 5,
  kDeltaMatch = 6,
  kDeltaWaitDone = 10,
  kEmptyDir = 12,
};

}  // namespace

struct CMSession {
  u32 id = 0;
  u32 key = 0;
  bool managed = false;
  CMIo io;
  KtlAddr peerAddr{};
  QfmInitInfo local{}, peer{};

  // Sending.
  QfmCopyRequest req{};
  u8 copyState = 0;
  bool cancel = false;
  char srcDir[560] = {}, srcPattern[300] = {}, dstDir[560] = {}, dstPattern[300] = {};
  KYFindHandle walk[kQfmWalkDepthCopy] = {};
  int depth = -1;
  std::string rel;  // below the source directory, each level ending in '\'
  KYFindHandle fileFind = nullptr;
  u32 filesFound = 0;
  KYFindData fd{};
  int64_t file = -1;
  u32 workFlags = 0;
  char current[560] = {};
  u8 sub = 0;
  bool retry = false;
  int sendError = 0;  // a read error that ended a delta transfer
  QfmOpenAnsNewBody lastAnswer{};
  bool lastAnswerNew = false;
  DftSender* sender = nullptr;

  // Receiving.
  QfmTransOpen open{};
  char target[PATH_MAX] = {};  // host path the file goes to
  char temp[PATH_MAX] = {};    // its temporary file ("" when none)
  int64_t tmp = -1;
  bool receiving = false;  // a file transfer runs (data may come)
  int recvError = 0;       // the receive failed: the end is answered with it
  std::vector<u8> writeBuf;
  u32 writeFill = 0;
  mode_t finalMode = 0644;
  // Delta receiving.
  bool delta = false;
  int64_t old = -1;
  u64 oldSize = 0;
  bool checksumsPending = false;
  u32 nextBlock = 0;
  DftChecksumList* list = nullptr;
  u32 bytesReceived = 0;

  u64 fileSize = 0, remaining = 0;
  DftHistogram hist{};
  u32 sinceReport = 0, lastReportSecond = 0;
  CMLogState log;

  // Commands: a program start, a silent delete and a browse enumeration.
  QfmRunOwner run;
  char program[560] = {};
  DeleteRequest del{};
  KYFindHandle browse = nullptr;
};

namespace {

// ---------------------------------------------------------------------------
// Output.

bool Peer(CMSession* s, u16 code, const void* body = nullptr, u16 length = 0) {
  return s->io.peer(s->io.ctx, code, body, length);
}
void PeerEnd(CMSession* s) { Peer(s, QFM_ENDBATCH); }
u16 Pending(CMSession* s) { return s->io.pending ? s->io.pending(s->io.ctx) : 0; }

void Words(CMSession* s, u16 code, u32 a, u32 b) {
  const u32 w[2] = {a, b};
  Peer(s, code, w, sizeof w);
}

void CopyEnd(CMSession* s, u16 code, u32 error, u32 extended) {
  const u32 w[3] = {s->id, error, extended};
  CMReport(s->io, code, w, sizeof w);
}

// ---------------------------------------------------------------------------
// Reading and writing helpers.

int ReadAt(void* ctx, u64 offset, u8* buffer, u32 size, u32* got) {
  const int64_t h = *static_cast<int64_t*>(ctx);
  *got = 0;
  const ssize_t n = pread(static_cast<int>(h), buffer, size, static_cast<off_t>(offset));
  if (n < 0) return errno;
  *got = static_cast<u32>(n);
  return 0;
}

mode_t CreationMode() {
  // The creation mask from the process status: umask() would change it.
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

// The host path the received file replaces: a symbolic link is followed,
// so the file it names is replaced and the link stays.
bool ResolveTarget(const char* guest, char* out, size_t size) {
  char host[kQfmPathPass2 + 1];
  if (!QfmConvertPath(guest, host, sizeof host)) return false;
  char real[PATH_MAX];
  if (realpath(host, real) != nullptr) {
    std::snprintf(out, size, "%s", real);
    return true;
  }
  // A new file: its directory resolved, its own name kept.
  const char* slash = std::strrchr(host, '/');
  if (slash == nullptr) return false;
  std::string dir(host, static_cast<size_t>(slash - host));
  if (dir.empty()) dir = "/";
  if (realpath(dir.c_str(), real) == nullptr) return false;
  const int n = std::snprintf(out, size, "%s/%s", std::strcmp(real, "/") == 0 ? "" : real, slash + 1);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Creates a new temporary file beside `target`, exclusively: an existing
// file of the same name is never touched, another name is tried.
int CreateTemp(CMSession* s) {
  static std::atomic<u32> counter{0};
  const char* slash = std::strrchr(s->target, '/');
  const std::string dir(s->target, slash ? static_cast<size_t>(slash - s->target) : 0);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const u32 v = (KYTime() + counter.fetch_add(1) * 0x9E37u + static_cast<u32>(getpid())) & 0xFFFFFFF;
    std::snprintf(s->temp, sizeof s->temp, "%s/%7.7X.TMP", dir.c_str(), v);
    const int fd = ::open(s->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      s->tmp = fd;
      CMLockFile(s->temp, 1, s->key);
      return 0;
    }
    if (errno != EEXIST) {
      const int e = errno;
      s->temp[0] = '\0';
      return e;
    }
  }
  s->temp[0] = '\0';
  return EEXIST;
}

// Removes the temporary file (or keeps it under its own name).
void DropTemp(CMSession* s, bool keep) {
  if (keep && s->tmp >= 0 && s->writeFill > 0) gQfmCopyWrite(s->tmp, s->writeBuf.data(), s->writeFill);
  if (s->tmp >= 0) KYFileClose(s->tmp);
  s->tmp = -1;
  if (s->temp[0] != '\0') {
    if (!keep) unlink(s->temp);
    CMLockFree(s->temp);
    s->temp[0] = '\0';
  }
  s->writeFill = 0;
}

void CloseOld(CMSession* s) {
  if (s->old >= 0) KYFileClose(s->old);
  s->old = -1;
}

int Flush(CMSession* s) {
  if (s->writeFill == 0) return 0;
  const int rc = gQfmCopyWrite(s->tmp, s->writeBuf.data(), s->writeFill);
  s->writeFill = 0;
  return rc;
}

// Writes received bytes through the 1 MiB buffer.
int Write(CMSession* s, const u8* data, u32 length) {
  if (s->writeBuf.empty()) return gQfmCopyWrite(s->tmp, data, length);
  while (length > 0) {
    if (s->writeFill == kWriteBuffer) {
      if (const int rc = Flush(s)) return rc;
    }
    const u32 n = std::min<u32>(length, kWriteBuffer - s->writeFill);
    std::memcpy(s->writeBuf.data() + s->writeFill, data, n);
    s->writeFill += n;
    data += n;
    length -= n;
  }
  return 0;
}

// Closes the complete temporary file with the sender's times and the mode,
// then renames it over the target.
int Commit(CMSession* s) {
  int rc = Flush(s);
  if (rc == 0 && fchmod(static_cast<int>(s->tmp), s->finalMode) != 0) rc = errno;
  if (rc == 0 && fsync(static_cast<int>(s->tmp)) != 0) rc = errno;
  const int64_t h = s->tmp;
  s->tmp = -1;
  const u32 closed = KYFileCloseEx(h, s->temp, s->open.attributes, &s->open.written, &s->open.created,
                                   &s->open.accessed, nullptr);
  if (rc == 0 && closed != 0) rc = static_cast<int>(closed);
  if (rc == 0 && std::rename(s->temp, s->target) != 0) rc = errno;
  if (rc != 0) {
    unlink(s->temp);
  }
  CMLockFree(s->temp);
  s->temp[0] = '\0';
  return rc;
}

void ReportReceived(CMSession* s, u32 error, u32 extended) {
  CMCallBackInfo(s, kInfoReceiveProgress, 0, s->sinceReport, nullptr, 0);
  s->sinceReport = 0;
  CMCallBackInfo(s, kInfoReceiveClosed, error, extended, nullptr, 0);
}

// Ends the received file: answers TransClose with the result.
void EndReceive(CMSession* s, u32 error, u32 extended) {
  s->receiving = false;
  s->delta = false;
  s->checksumsPending = false;
  CloseOld(s);
  CMLockFree(s->current);
  ReportReceived(s, error, extended);
  Words(s, QFM_TRANSCLOSE, error, extended);
  PeerEnd(s);
}

void Progress(CMSession* s, u32 n) {
  s->sinceReport += n;
  const u32 now = KYTime();
  if (now != s->lastReportSecond) {
    s->lastReportSecond = now;
    CMCallBackInfo(s, kInfoReceiveProgress, 0, s->sinceReport, nullptr, 0);
    s->sinceReport = 0;
  }
}

// ---------------------------------------------------------------------------
// Receiving.

// Starts the delta fallback: a new temporary file receives the plain data.
void RevertToPlain(CMSession* s, int writeError) {
  if (writeError != 0) CMCallBackInfo(s, kInfoReceiveProgress, 80, static_cast<u32>(writeError), nullptr, 0);
  s->checksumsPending = false;
  s->delta = false;
  DropTemp(s, false);
  CloseOld(s);
  DftHistogramClear(&s->hist);
  s->remaining = s->fileSize;
  s->bytesReceived = 0;
  if (const int rc = CreateTemp(s)) s->recvError = rc;
  Peer(s, QFM_DELTAPLAIN);
  PeerEnd(s);
}

void SendChecksums(CMSession* s) {
  while (s->checksumsPending && s->list != nullptr) {
    if (s->list->count > 0) {
      const u16 body = static_cast<u16>(8 + 4 * s->list->count);
      if (Pending(s) + 4u + body > 5115u) return;  // the next run sends it
      Peer(s, QFM_TRANSCHECKSUM, s->list, body);
      s->nextBlock += s->list->count / 2;
      if (!DftGetNextChecksums(ReadAt, &s->old, s->nextBlock, s->list)) s->list->count = 0;
      if (s->list->count > 0) continue;
    }
    Peer(s, QFM_DELTACHECKSUMSEND);
    PeerEnd(s);
    s->checksumsPending = false;
  }
}

// Offers a delta transfer for an existing target opened for update.
bool TryDelta(CMSession* s) {
  const u64 size = (static_cast<u64>(s->open.size.high) << 32) | s->open.size.low;
  struct stat st;
  if (fstat(static_cast<int>(s->old), &st) != 0) return false;
  s->oldSize = static_cast<u64>(st.st_size);
  if (s->oldSize == 0 || size < kDftMinSize || size > kDftMaxSize || size < s->oldSize / kDftBlock)
    return false;
  if (s->list == nullptr) s->list = new (std::nothrow) DftChecksumList;
  if (s->list == nullptr) return false;
  s->nextBlock = 0;
  if (!DftGetNextChecksums(ReadAt, &s->old, 0, s->list) || s->list->count == 0) return false;
  if (CreateTemp(s) != 0) return false;
  QfmOpenAns a{};
  a.sessionId = s->id;
  a.size = KYU64{static_cast<u32>(s->oldSize >> 32), static_cast<u32>(s->oldSize)};
  a.flags = 0x10000080;
  a.extra = 1;
  Peer(s, QFM_TRANSOPENANS, &a, sizeof a);
  DftHistogramClear(&s->hist);
  s->delta = true;
  s->receiving = true;
  s->bytesReceived = 0;
  s->checksumsPending = true;
  SendChecksums(s);
  return true;
}

bool FileExists(const char* host, struct stat* st) { return stat(host, st) == 0; }

void CreateDirsAlong(const char* guestName) {
  std::string prefix;
  for (const char* p = guestName; *p; ++p) {
    if (*p == '\\' && !prefix.empty() && prefix.back() != ':') KYDirCreate(prefix.c_str());
    prefix.push_back(*p);
  }
}

// The receiver's decision on an existing target; 0 lets the transfer go on.
u32 DecideExisting(CMSession* s, const struct stat& st, const KYFindData& tfd) {
  const u32 f = s->open.flags;
  const bool readOnly = (tfd.attributes & 0x01) != 0;
  if (f & kCopyNewerOnly) {
    const int64_t target = QfmFTimeToSeconds(&tfd.written), source = QfmFTimeToSeconds(&s->open.written);
    const int64_t bias = gQfm.timeStampBias ? gQfm.timeStampBias : 2;
    const int64_t diff = target - source;
    if (diff > bias) return 40;
    if (diff >= -bias) {
      const u64 size = (static_cast<u64>(s->open.size.high) << 32) | s->open.size.low;
      if (size == static_cast<u64>(st.st_size)) return tfd.attributes == s->open.attributes ? 40 : 41;
      return 41;
    }
  }
  if (f & kCopyNeverOverwrite) return 46;
  if (readOnly && (f & kCopyKeepReadOnly)) return 46;
  if (!(f & kCopyOverwrite)) return 36;
  if (readOnly && !(f & kCopyOverwriteReadOnly)) return 37;
  return 0;
}

void AnswerOpen(CMSession* s, u32 answer, u32 result, const KYFindData* tfd) {
  QfmOpenAnsNewBody b{};
  b.answer.sessionId = s->id;
  b.answer.error = answer;
  b.answer.extended = result;
  b.answer.flags = 0x10000000;
  if (s->peer.extensions & 1) {
    if (tfd != nullptr) {
      b.written = tfd->written;
      b.created = tfd->changed;
      b.accessed = tfd->accessed;
      b.attributes = tfd->attributes;
      b.sizeHigh = tfd->size.high;
      b.sizeLow = tfd->size.low;
    }
    Peer(s, QFM_TRANSOPENANSNEW, &b, sizeof b);
  } else {
    Peer(s, QFM_TRANSOPENANS, &b.answer, sizeof b.answer);
  }
  PeerEnd(s);
}

// Whatever a previous receive left: an unfinished file is discarded (the
// target keeps its old content).
void AbortReceive(CMSession* s, bool keepPartial) {
  DropTemp(s, keepPartial);
  CloseOld(s);
  if (s->receiving) CMLockFree(s->current);
  s->receiving = false;
  s->delta = false;
  s->checksumsPending = false;
  s->recvError = 0;
}

void SubstituteName(char* name, size_t size, const char* before, const char* after) {
  char work[600], var[300];
  QfmLog(before);
  QfmLog(LogText(name).c_str());
  KYStrSubstSet(name, size, work, sizeof work, var, sizeof var);
  QfmLog(after);
  QfmLog(LogText(name).c_str());
}

void ReceiveOpen(CMSession* s, const QfmRecord* rec) {
  AbortReceive(s, false);
  std::memset(&s->open, 0, sizeof s->open);
  std::memcpy(&s->open, rec->body, std::min<size_t>(rec->length, sizeof s->open));
  s->open.name[sizeof s->open.name - 1] = '\0';
  if (!(s->local.rights & kQfmRightWrite)) {
    AnswerOpen(s, 15, 0, nullptr);
    return;
  }
  if (s->writeBuf.empty()) {
    try {
      s->writeBuf.resize(kWriteBuffer);
    } catch (const std::bad_alloc&) {
    }
  }
  DftHistogramClear(&s->hist);
  s->sinceReport = 0;
  s->lastReportSecond = KYTime();
  SubstituteName(s->open.name, sizeof s->open.name, "\r\nbefore subst : ", "\r\nafter subst : ");
  std::snprintf(s->current, sizeof s->current, "%s", s->open.name);
  CMCallBackInfo(s, kInfoReceiveStart, 0, 0, s->current, 0);
  const u32 f = s->open.flags;
  s->fileSize = (static_cast<u64>(s->open.size.high) << 32) | s->open.size.low;
  s->remaining = s->fileSize;
  u32 answer = 0, result = 0;
  bool locked = false;
  if (!(f & kCopyCheckOnly)) {
    locked = CMLockFile(s->current, 0, s->key) == 0;
    if (!locked) answer = 47;
  }
  KYFindData tfd{};
  struct stat st {};
  bool exists = false;
  bool resolved = answer == 0 && ResolveTarget(s->current, s->target, sizeof s->target);
  if (answer == 0 && !resolved) {
    CreateDirsAlong(s->current);
    resolved = ResolveTarget(s->current, s->target, sizeof s->target);
    if (!resolved) {
      answer = 43;
      result = ENOENT;
    }
  }
  if (resolved) {
    exists = FileExists(s->target, &st);
    if (exists) {
      const char* slash = std::strrchr(s->target, '/');
      QfmFillFindData(slash ? slash + 1 : s->target, &st, &tfd);
    }
  }
  if (answer == 0 && resolved) {
    if (f & kCopyCheckOnly) {
      answer = exists ? 36 : 35;
    } else if (!exists) {
      if (f & kCopyExistingOnly) answer = 34;
    } else if (S_ISDIR(st.st_mode)) {
      answer = 43;
      result = EISDIR;
    } else {
      answer = DecideExisting(s, st, tfd);
    }
  }
  if (answer == 0) {
    s->finalMode = exists ? (st.st_mode & 07777) : CreationMode();
    s->receiving = true;
    s->recvError = 0;
    s->bytesReceived = 0;
    if (exists && (f & kCopyDelta)) {
      // The resolved host path, opened as it stands.
      const int fd = ::open(s->target, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) s->old = fd;
    }
  }
  if (answer != 0 && locked) CMLockFree(s->current);
  CMCallBackInfo(s, kInfoReceiveOpened, answer, result, nullptr, 0);
  if (answer == 0) {
    CMLockBusy(s->current);
    if (s->old >= 0 && TryDelta(s)) return;
    CloseOld(s);
    if (const int rc = CreateTemp(s)) {
      s->receiving = false;
      CMLockFree(s->current);
      answer = 43;
      result = static_cast<u32>(rc);
    }
  }
  AnswerOpen(s, answer, result, exists ? &tfd : nullptr);
}

void ReceiveDirectory(CMSession* s, const QfmRecord* rec) {
  AbortReceive(s, false);
  QfmTransOpen o{};
  std::memcpy(&o, rec->body, std::min<size_t>(rec->length, sizeof o));
  o.name[sizeof o.name - 1] = '\0';
  if (!(s->local.rights & kQfmRightWrite)) {
    Words(s, QFM_TRANSCLOSEDIR, 15, 0);
    PeerEnd(s);
    return;
  }
  SubstituteName(o.name, sizeof o.name, "\r\nbefore subst : ", "\r\nafter subst : ");
  std::snprintf(s->current, sizeof s->current, "%s", o.name);
  s->copyState = 0;
  std::string path = std::string(o.name) + "\\";
  CreateDirsAlong(path.c_str());
  CMCallBackInfo(s, kInfoDirCreated, 0, 0, o.name, 0);
  Words(s, QFM_TRANSCLOSEDIR, 0, 0);
  PeerEnd(s);
}

void ReceivePlain(CMSession* s, const QfmRecord* rec) {
  if (!s->receiving) return;
  u32 error = 0, extended = 0;
  if (rec->code == QFM_TRANSDATA) {
    if (s->tmp < 0) return;  // the failure is answered at the end
    const u32 n = rec->length;
    s->remaining = n > s->remaining ? 0 : s->remaining - n;
    if (const int rc = Write(s, rec->body, n)) {
      error = 80;
      extended = static_cast<u32>(rc);
    } else {
      DftHistogramAdd(&s->hist, rec->body, n);
      s->bytesReceived += n;
      Progress(s, n);
      return;
    }
  } else if (rec->code == QFM_TRANSDATAEND) {
    if (s->tmp < 0) {
      error = 80;
      extended = static_cast<u32>(s->recvError ? s->recvError : EIO);
    } else if (const int rc = Flush(s)) {
      error = 80;
      extended = static_cast<u32>(rc);
    } else {
      u32 sum;
      std::memcpy(&sum, rec->body, 4);
      if (sum != DftHistogramChecksum(&s->hist)) error = extended = 160;
    }
  } else {
    error = 5;  // cancelled by the sender
  }
  if (error == 0) {
    if (const int rc = Commit(s)) {
      error = 80;
      extended = static_cast<u32>(rc);
    }
  } else {
    DropTemp(s, false);
  }
  if (error == 0) extended = static_cast<u32>(s->fileSize - s->remaining);
  EndReceive(s, error, extended);
}

// Copies `count` old blocks from `first` into the temporary file; false
// when the reference is bad (beyond the old file).
int CopyBlocks(CMSession* s, u32 first, u32 count, bool* bad) {
  const u64 oldBlocks = (s->oldSize + kDftBlock - 1) / kDftBlock;
  *bad = count == 0 || static_cast<u64>(first) + count > oldBlocks;
  if (*bad) return 0;
  u64 offset = static_cast<u64>(first) * kDftBlock;
  u64 left = std::min<u64>(static_cast<u64>(count) * kDftBlock, s->oldSize - offset);
  // Never more than the announced file.
  *bad = s->bytesReceived + left > s->fileSize;
  if (*bad) return 0;
  std::vector<u8> chunk(static_cast<size_t>(std::min<u64>(left, kWriteBuffer)));
  while (left > 0) {
    const u32 want = static_cast<u32>(std::min<u64>(left, chunk.size()));
    u32 got = 0;
    if (const int rc = ReadAt(&s->old, offset, chunk.data(), want, &got)) return rc;
    if (got == 0) return EIO;
    if (const int rc = Write(s, chunk.data(), got)) return rc;
    DftHistogramAdd(&s->hist, chunk.data(), got);
    s->bytesReceived += got;
    Progress(s, got);
    offset += got;
    left -= got;
  }
  return 0;
}

void FinishDelta(CMSession* s) {
  CMCallBackInfo(s, kInfoReceiveProgress, 0, s->sinceReport, nullptr, 0);
  s->sinceReport = 0;
  CMCallBackInfo(s, kInfoReceiveClosed, 0, 0, nullptr, 0);
  Peer(s, QFM_DELTADONE);
  s->receiving = false;
  s->delta = false;
  s->checksumsPending = false;
  CMLockFree(s->current);
  Words(s, QFM_TRANSCLOSE, 0, 0);
  PeerEnd(s);
}

void ReceiveDelta(CMSession* s, const QfmRecord* rec) {
  if (!s->delta || s->tmp < 0) return;
  u32 word0 = 0, word1 = 0;
  if (rec->length >= 4) std::memcpy(&word0, rec->body, 4);
  if (rec->length >= 8) std::memcpy(&word1, rec->body + 4, 4);
  switch (rec->code) {
    case QFM_DELTALITERAL: {
      const u32 n = rec->length;
      if (s->bytesReceived + static_cast<u64>(n) > s->fileSize) return RevertToPlain(s, 0);
      s->remaining = n > s->remaining ? 0 : s->remaining - n;
      if (const int rc = Write(s, rec->body, n)) return RevertToPlain(s, rc);
      DftHistogramAdd(&s->hist, rec->body, n);
      s->bytesReceived += n;
      Progress(s, n);
      return;
    }
    case QFM_DELTAINDEX:
    case QFM_DELTAINDICES: {
      const u32 first = rec->code == QFM_DELTAINDEX ? word0 : word1;
      const u32 count = rec->code == QFM_DELTAINDEX ? 1 : word0;
      const u64 newBlocks = (s->fileSize + kDftBlock - 1) / kDftBlock;
      if (rec->code == QFM_DELTAINDICES && first == 0 && s->bytesReceived == 0 && count == newBlocks &&
          s->fileSize == s->oldSize) {
        // The old file is the new one: it stays, with the sender's times.
        DropTemp(s, false);
        CloseOld(s);
        int64_t h = -1;
        if (KYFileOpenWrite(s->target, &h) == 0)
          KYFileCloseEx(h, s->target, s->open.attributes, &s->open.written, &s->open.created,
                        &s->open.accessed, nullptr);
        s->sinceReport += static_cast<u32>(s->fileSize);
        return FinishDelta(s);
      }
      bool bad = false;
      const int rc = CopyBlocks(s, first, count, &bad);
      if (s->open.flags & kCopyBlockAcks && rec->code == QFM_DELTAINDICES) {
        Peer(s, QFM_DELTAACK);
        PeerEnd(s);
      }
      if (bad) return RevertToPlain(s, 0);
      if (rc != 0) return RevertToPlain(s, rc);
      return;
    }
    case QFM_DELTACHECK:
      if (word0 != DftHistogramChecksum(&s->hist)) RevertToPlain(s, 0);
      return;
    case QFM_DELTAEND: {
      if (word0 != DftHistogramChecksum(&s->hist) || s->bytesReceived != s->fileSize)
        return RevertToPlain(s, 0);
      CloseOld(s);
      if (const int rc = Commit(s)) return RevertToPlain(s, rc);
      return FinishDelta(s);
    }
    case QFM_DELTAABANDON:
      DropTemp(s, false);
      CloseOld(s);
      s->receiving = false;
      s->delta = false;
      s->checksumsPending = false;
      CMLockFree(s->current);
      CMCallBackInfo(s, kInfoDeltaAbandoned, 0, 0, nullptr, 0);
      CMCallBackInfo(s, kInfoReceiveClosed, 0, 0, nullptr, 0);
      Words(s, QFM_TRANSCLOSE, 0, 0);
      PeerEnd(s);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Sending.

u32 DayOf(const FTime& t) {
  const K3HLPDATE d{t.day, t.month, t.year};
  return K3HlpDateToNum(&d);
}

void ReadClose(CMSession* s) {
  if (s->file < 0) return;
  const u32 rc = KYFileClose(s->file);
  s->file = -1;
  CMLockFree(s->current);
  CMCallBackInfo(s, kInfoSendClosed, rc != 0 ? 80 : s->cancel ? 5 : 0, rc, nullptr, 0);
}

void FreeSender(CMSession* s) {
  delete s->sender;
  s->sender = nullptr;
}

void Ask(CMSession* s, u32 error, u32 extended) {
  ReadClose(s);
  s->sub = kAsked;
  if (s->lastAnswerNew && (s->peer.extensions & 1) && error == s->lastAnswer.answer.error) {
    CMReport(s->io, QFM_OPENQUESTIONNEW, &s->lastAnswer, sizeof s->lastAnswer);
    return;
  }
  QfmOpenAns q{};
  q.sessionId = s->id;
  q.error = error;
  q.extended = extended;
  CMReport(s->io, QFM_OPENQUESTION, &q, sizeof q);
}

void CloseWalk(CMSession* s) {
  for (KYFindHandle& h : s->walk)
    if (h != nullptr) {
      KYFindClose(h);
      h = nullptr;
    }
  if (s->fileFind != nullptr) KYFindClose(s->fileFind);
  s->fileFind = nullptr;
}

void TakeCopyRequest(CMSession* s, const QfmRecord* rec) {
  std::memcpy(&s->req, rec->body, std::min<size_t>(rec->length, sizeof s->req));
  s->req.source[sizeof s->req.source - 1] = '\0';
  s->req.destination[sizeof s->req.destination - 1] = '\0';
  s->workFlags = s->req.flags;
}

// Starts the walk of a copy request taken before; a managed session checked
// both sides' rights already, a direct one checks its own here.
void StartCopy(CMSession* s) {
  CloseWalk(s);
  const u32 rights = s->local.rights;
  if (!s->managed) {
    if (!(rights & kQfmRightRead)) return CopyEnd(s, QFM_COPYEND, 14, 0);
    if ((s->req.flags & (kCopyMove | kCopyDeleteOnly)) && !(rights & kQfmRightWrite))
      return CopyEnd(s, QFM_COPYEND, 15, 0);
  }
  SubstituteName(s->req.source, sizeof s->req.source, "\r\nbefore subst : ", "\r\nAFTER subst : ");
  KYParseName(s->req.destination, s->dstDir, sizeof s->dstDir, s->dstPattern, sizeof s->dstPattern);
  KYParseName(s->req.source, s->srcDir, sizeof s->srcDir, s->srcPattern, sizeof s->srcPattern);
  s->cancel = false;
  s->depth = -1;
  s->copyState = 2;
}

// The destination name of a file, changed by the destination pattern.
std::string DestinationName(const CMSession* s, const char* name) {
  std::string out = std::string(s->dstDir) + s->rel;
  const std::string pat = s->dstPattern;
  if (pat.empty() || pat == "." || pat == "*.*" || strcasecmp(pat.c_str(), name) == 0) return out + name;
  auto split = [](const std::string& n, std::string* base, std::string* ext, bool* dot) {
    const size_t d = n.rfind('.');
    *dot = d != std::string::npos && d > 0;
    *base = *dot ? n.substr(0, d) : n;
    *ext = *dot ? n.substr(d + 1) : "";
  };
  std::string fb, fe, pb, pe;
  bool fd = false, pd = false;
  split(name, &fb, &fe, &fd);
  split(pat, &pb, &pe, &pd);
  const std::string base = pb == "*" ? fb : pb;
  std::string ext = pd ? (pe == "*" ? fe : pe) : "";
  return out + base + (ext.empty() ? "" : "." + ext);
}

void SendOpen(CMSession* s) {
  DftHistogramClear(&s->hist);
  if (s->file >= 0) ReadClose(s);
  s->sendError = 0;
  FreeSender(s);
  const u32 flags = s->workFlags;
  if (!(flags & kCopyDeleteOnly)) {
    const u8 lock = CMLockFile(s->current, 0, s->key);
    if (lock == 2) {
      s->copyState = 3;
      return;
    }
    if (lock != 0) {
      CMCallBackInfo(s, kInfoSendStart, 0, 0, s->current, 0);
      CMCallBackInfo(s, kInfoWaiting, 0, 0, nullptr, 0);
      const u32 pause = gQfmCopyRetryPauseMs ? gQfmCopyRetryPauseMs : (s->managed ? 1000 : 2000);
      usleep(pause * 1000);
      s->retry = true;
      return;
    }
    u32 error = 0, result = 0;
    KYFindHandle h = nullptr;
    if (KYFindFirst(s->current, &s->fd, &h) == 0) KYFindClose(h);
    if ((s->fd.attributes & 0x06) && !(flags & kCopyHidden)) {
      error = 45;
    } else if (s->req.date.year != 0 && DayOf(s->req.date) >= DayOf(s->fd.written)) {
      error = 44;
    } else {
      const int rc = (flags & kCopyDelta) ? KYFileOpenRead(s->current, &s->file, 0)
                                          : KYFileOpenReadNoDeny(s->current, &s->file, 0);
      if (rc == ENOENT) {
        CMLockFree(s->current);
        s->copyState = 3;
        return;
      }
      if (rc != 0) {
        error = 80;
        result = static_cast<u32>(rc);
      }
    }
    if (error != 0) {
      CMCallBackInfo(s, kInfoSendStart, 0, 0, s->current, 0);
      CMCallBackInfo(s, kInfoSendOpened, error, result, nullptr, static_cast<u8>(s->fd.size.high));
      CMLockFree(s->current);
      if (error != 80 || (flags & kCopyContinueOnError)) {
        s->copyState = 3;
        return;
      }
      s->sub = kAsked;
      QfmOpenAns q{};
      q.sessionId = s->id;
      q.error = 42;
      q.extended = result;
      CMReport(s->io, QFM_OPENQUESTION, &q, sizeof q);
      return;
    }
    CMCallBackInfo(s, kInfoSendStart, 0, 0, s->current, 0);
    CMCallBackInfo(s, kInfoSendOpened, 0, s->fd.size.low, nullptr, static_cast<u8>(s->fd.size.high));
  } else {
    CMCallBackInfo(s, kInfoSendStart, 0, 0, s->current, 0);
  }
  s->sub = kWaitAnswer;
  QfmTransOpen o{};
  o.flags = flags | kCopyBlockAcks;
  o.size = s->fd.size;
  o.attributes = s->fd.attributes;
  o.written = s->fd.written;
  o.created = s->fd.changed;
  o.accessed = s->fd.accessed;
  std::snprintf(o.name, 300, "%s", DestinationName(s, s->fd.name).c_str());
  s->fileSize = (static_cast<u64>(s->fd.size.high) << 32) | s->fd.size.low;
  s->remaining = s->fileSize;
  Peer(s, QFM_TRANSOPEN, &o, sizeof o);
  PeerEnd(s);
}

void SendData(CMSession* s) {
  if (Pending(s) > kDataRoom) return;
  u8 data[kDftBlock];
  u32 n = 0;
  int rc = 0;
  if (s->cancel) {
    Peer(s, QFM_TRANSDATACANCEL);
    PeerEnd(s);
  } else {
    rc = KYFileReadPartial(s->file, data, sizeof data, &n);
    if (rc == 0 && n > 0) {
      DftHistogramAdd(&s->hist, data, n);
      s->remaining = n > s->remaining ? 0 : s->remaining - n;
      Peer(s, QFM_TRANSDATA, data, static_cast<u16>(n));
      CMCallBackInfo(s, kInfoSendProgress, 0, n, nullptr, 0);
      return;
    }
    const u32 sum = DftHistogramChecksum(&s->hist);
    Peer(s, QFM_TRANSDATAEND, &sum, 4);
    PeerEnd(s);
    if (rc != 0) CMCallBackInfo(s, kInfoSendProgress, 80, static_cast<u32>(rc), nullptr, 0);
  }
  if (rc != 0 && !(s->workFlags & kCopyContinueOnError)) {
    Ask(s, 42, static_cast<u32>(rc));
    return;
  }
  s->sub = kWaitClose;
  ReadClose(s);
}

// Delta sending: literal data, block references and their checks.
void SendDelta(CMSession* s) {
  while (s->sub == kDeltaMatch && Pending(s) <= kDataRoom) {
    const DftStep st = DftSenderNext(s->sender);
    switch (st.op) {
      case DftOp::kLiteral:
        Peer(s, QFM_DELTALITERAL, st.data, static_cast<u16>(st.count));
        break;
      case DftOp::kRun: {
        if (st.count == 1) {
          const u32 b = static_cast<u32>(st.first);
          Peer(s, QFM_DELTAINDEX, &b, 4);
        } else {
          Words(s, QFM_DELTAINDICES, st.count, static_cast<u32>(st.first));
        }
        const u32 sum = DftHistogramChecksum(&s->hist);
        Peer(s, QFM_DELTACHECK, &sum, 4);
        break;
      }
      case DftOp::kEnd: {
        const u32 sum = DftHistogramChecksum(&s->hist);
        Peer(s, QFM_DELTAEND, &sum, 4);
        PeerEnd(s);
        s->sub = kDeltaWaitDone;
        return;
      }
      case DftOp::kError:
        // A read error abandons the delta transfer; the file counts as failed.
        s->sendError = s->sender->error;
        Peer(s, QFM_DELTAABANDON);
        PeerEnd(s);
        FreeSender(s);
        s->sub = kWaitClose;
        ReadClose(s);
        return;
      case DftOp::kNone:
        return;
    }
  }
}

void NextFile(CMSession* s) {
  ReadClose(s);
  FreeSender(s);
  s->copyState = 3;
}

void HandleAnswer(CMSession* s, const QfmRecord* rec) {
  if (s->cancel || s->sub != kWaitAnswer) return;
  QfmOpenAnsNewBody b{};
  std::memcpy(&b, rec->body, std::min<size_t>(rec->length, sizeof b));
  s->lastAnswer = b;
  s->lastAnswerNew = rec->code == QFM_TRANSOPENANSNEW;
  const u32 error = b.answer.error;
  switch (error) {
    case 0:
      CMLockBusy(s->current);
      if (b.answer.flags & 0x80) {
        s->sender = new (std::nothrow) DftSender;
        if (s->sender != nullptr) {
          const u64 oldSize = (static_cast<u64>(b.answer.size.high) << 32) | b.answer.size.low;
          // Without a table every byte goes as literal data.
          DftTableInit(&s->sender->table, oldSize);
          DftHistogramClear(&s->hist);
          s->sub = kDeltaWaitLists;
          return;
        }
        // Without the matcher the receiver is asked to take plain data.
        s->sub = kWaitAnswer;
        Peer(s, QFM_DELTAABANDON);
        PeerEnd(s);
        s->sendError = ENOMEM;
        s->sub = kWaitClose;
        ReadClose(s);
        return;
      }
      s->sub = kData;
      return;
    case 34:
      CMCallBackInfo(s, kInfoMissingDir, 0, 0, nullptr, 0);
      ReadClose(s);
      if (s->fileFind != nullptr) KYFindClose(s->fileFind);
      s->fileFind = nullptr;
      s->copyState = 2;
      return;
    case 35:
      CMCallBackInfo(s, kInfoMissing, 0, 0, nullptr, 0);
      return NextFile(s);
    case 40:
      CMCallBackInfo(s, kInfoNotOlder, 0, 0, nullptr, 0);
      return NextFile(s);
    case 41:
      CMCallBackInfo(s, kInfoSameTime, 0, 0, nullptr, 0);
      return NextFile(s);
    case 46:
      CMCallBackInfo(s, kInfoSkipped, 0, 0, nullptr, 0);
      return NextFile(s);
    case 47: {
      CMCallBackInfo(s, kInfoRetry, 0, 0, nullptr, 0);
      ReadClose(s);
      const u32 pause = gQfmCopyRetryPauseMs ? gQfmCopyRetryPauseMs : (s->managed ? 1000 : 2000);
      usleep(pause * 1000);
      s->sub = kOpen;
      s->retry = true;
      return;
    }
    default:
      if (error == 36 && (s->workFlags & kCopyDeleteOnly)) return NextFile(s);
      if (s->workFlags & kCopySkipRefused) {
        CMCallBackInfo(s, kInfoRefusedSkipped, 0, 0, nullptr, 0);
        return NextFile(s);
      }
      Ask(s, error, b.answer.extended);
      return;
  }
}

void HandleClose(CMSession* s, const QfmRecord* rec) {
  u32 error = 0, extended = 0;
  std::memcpy(&error, rec->body, 4);
  std::memcpy(&extended, rec->body + 4, 4);
  FreeSender(s);
  if (s->cancel) {
    ReadClose(s);
    s->copyState = 3;
    return;
  }
  if (error == 0 && s->sendError != 0) {
    // The receiver kept its old file: the source was not sent.
    error = 42;
    extended = static_cast<u32>(s->sendError);
  }
  if (error != 0) {
    ReadClose(s);
    if (!(s->workFlags & kCopySkipRefused)) {
      s->sub = kAsked;
      QfmOpenAns q{};
      q.sessionId = s->id;
      q.error = error;
      q.extended = extended;
      CMReport(s->io, QFM_OPENQUESTION, &q, sizeof q);
    } else {
      s->copyState = 3;
    }
    return;
  }
  if (s->workFlags & kCopyMove) {
    ReadClose(s);
    KYSetFileAttributes(s->current, 0, nullptr);
    const int rc = KYFileDelete(s->current);
    CMCallBackInfo(s, kInfoSourceDeleted, rc ? 80 : 0, static_cast<u32>(rc), nullptr, 0);
  }
  s->copyState = 3;
}

void HandleDeltaRecord(CMSession* s, const QfmRecord* rec) {
  switch (rec->code) {
    case QFM_TRANSCHECKSUM:
      // Lists count only while they are awaited; a late list is ignored.
      if (s->sub == kDeltaWaitLists && s->sender != nullptr) {
        u32 count = 0, last = 0;
        std::memcpy(&count, rec->body, 4);
        std::memcpy(&last, rec->body + 4, 4);
        if (count > kDftMaxValues || rec->length < 8 + 4 * count ||
            !DftTableAdd(&s->sender->table, count, last, reinterpret_cast<const u32*>(rec->body + 8)))
          s->sender->table.entries.clear();  // unusable: all data goes literally
      }
      return;
    case QFM_DELTACHECKSUMSEND:
      if (s->sub == kDeltaWaitLists && s->sender != nullptr) {
        KYFileSeek(s->file, 0, SEEK_SET);
        DftTable table = std::move(s->sender->table);
        DftSenderStart(s->sender, ReadAt, &s->file, &s->hist);
        s->sender->table = std::move(table);
        s->sub = kDeltaMatch;
      }
      return;
    case QFM_DELTADONE:
      FreeSender(s);
      if (s->sub != kAsked) s->sub = kWaitClose;
      ReadClose(s);
      return;
    case QFM_DELTAPLAIN:
      if (s->file < 0 || s->sub < kDeltaWaitLists) return;
      FreeSender(s);
      KYFileSeek(s->file, 0, SEEK_SET);
      DftHistogramClear(&s->hist);
      s->remaining = s->fileSize;
      s->sub = kData;
      return;
    case QFM_DELTABACK:
      FreeSender(s);
      s->sub = kWaitAnswer;
      return;
    default:
      return;  // acknowledgements: this sender does not wait for them
  }
}

void HandleCancel(CMSession* s) {
  s->cancel = true;
  if (s->copyState != 4) return;
  if (s->sub >= kDeltaWaitLists && s->sub != kEmptyDir) {
    Peer(s, QFM_DELTAABANDON);
    PeerEnd(s);
    FreeSender(s);
    s->sub = kWaitClose;
    ReadClose(s);
    return;
  }
  if (s->sub == kOpen || s->sub == kWaitAnswer || s->sub == kAsked) {
    ReadClose(s);
    s->copyState = 3;
  }
}

void HandleOpenCont(CMSession* s, const QfmRecord* rec) {
  u32 flags = 0;
  std::memcpy(&flags, rec->body + 4, 4);
  if (flags & 0x10) {
    CMCallBackInfo(s, kInfoSkipped, 0, 0, nullptr, 0);
    return NextFile(s);
  }
  if (flags & 0x20) return;
  s->sub = kOpen;
  if (flags & 0x8) return;
  s->workFlags = (s->workFlags & 0xFF000FFF) | flags;
  if (flags & 1) s->req.flags = (s->req.flags & 0xFF000FFF) | flags;
}

// Copy state 2: the tree walk. True to continue.
bool Walk(CMSession* s) {
  if (s->cancel) {
    CloseWalk(s);
    s->depth = -1;
    s->copyState = 0;
    CopyEnd(s, QFM_COPYEND, 5, 0);
    return false;
  }
  if (s->depth == -1) {
    s->rel.clear();
    s->depth = 0;
    s->filesFound = 0;
    s->copyState = 3;
    return true;
  }
  if (!(s->req.flags & kCopyRecurse)) {
    s->copyState = 0;
    CopyEnd(s, QFM_COPYEND, 0, 0);
    return false;
  }
  for (;;) {
    KYFindHandle& h = s->walk[s->depth];
    KYFindData d{};
    const u32 rc = h == nullptr ? KYFindFirst((std::string(s->srcDir) + s->rel + "*.*").c_str(), &d, &h)
                                : KYFindNext(h, &d);
    if (rc == 0) {
      if ((d.attributes & 0x10) && std::strcmp(d.name, ".") != 0 && std::strcmp(d.name, "..") != 0) {
        if (s->depth + 1 >= kQfmWalkDepthCopy) continue;  // too deep: not entered
        ++s->depth;
        s->rel += std::string(d.name) + "\\";
        s->filesFound = 0;
        s->copyState = 3;
        return true;
      }
      continue;
    }
    if (h != nullptr) KYFindClose(h);
    h = nullptr;
    if (s->req.flags & (kCopyMove | kCopyDeleteOnly)) {
      std::string path = std::string(s->srcDir) + s->rel;
      if (!path.empty() && path.back() == '\\') path.pop_back();
      if (s->rel.empty() && (s->req.flags & kCopyDeleteOnly)) {
        CMCallBackInfo(s, kInfoDirRemoved, 0, 0, (path + "\\").c_str(), 0);
      } else if (!s->rel.empty()) {
        const int r = KYDirRemove(path.c_str());
        if (r == 0 || !(s->req.flags & kCopyDeleteOnly))
          CMCallBackInfo(s, kInfoDirRemoved, r ? 80 : 0, static_cast<u32>(r), (path + "\\").c_str(), 0);
      }
    }
    if (!s->rel.empty()) {
      s->rel.pop_back();
      const size_t cut = s->rel.rfind('\\');
      s->rel.erase(cut == std::string::npos ? 0 : cut + 1);
    }
    if (s->depth-- == 0) {
      s->copyState = 0;
      CopyEnd(s, QFM_COPYEND, 0, 0);
      return false;
    }
  }
}

// Copy state 3: the files of the current directory. True to continue.
bool FindFiles(CMSession* s) {
  if (s->cancel) {
    if (s->fileFind != nullptr) KYFindClose(s->fileFind);
    s->fileFind = nullptr;
    s->copyState = 2;
    return true;
  }
  const bool wasOpen = s->fileFind != nullptr;
  for (;;) {
    KYFindData d{};
    const u32 rc = s->fileFind == nullptr
                       ? KYFindFirst((std::string(s->srcDir) + s->rel + s->srcPattern).c_str(), &d, &s->fileFind)
                       : KYFindNext(s->fileFind, &d);
    if (rc != 0) break;
    if ((d.attributes & 0x10) || std::strcmp(d.name, ".") == 0 || std::strcmp(d.name, "..") == 0) continue;
    std::snprintf(s->current, sizeof s->current, "%s%s%s", s->srcDir, s->rel.c_str(), d.name);
    s->fd = d;
    ++s->filesFound;
    s->workFlags = s->req.flags;
    s->sub = kOpen;
    s->copyState = 4;
    return true;
  }
  if (s->fileFind != nullptr) KYFindClose(s->fileFind);
  s->fileFind = nullptr;
  if (!wasOpen && s->filesFound == 0 && std::strchr(s->srcPattern, '*') == nullptr) {
    s->copyState = 0;
    CopyEnd(s, QFM_COPYEND, 35, 0);
    return false;
  }
  if (s->filesFound == 0 && !(s->req.flags & kCopyDeleteOnly) && (s->peer.rights & 1) && !s->rel.empty()) {
    s->sub = kEmptyDir;
    s->copyState = 4;
    return true;
  }
  s->copyState = 2;
  return true;
}

// Copy state 4: one file. True to continue.
bool SendFile(CMSession* s) {
  switch (s->sub) {
    case kOpen:
      s->retry = false;
      SendOpen(s);
      return s->copyState != 4;
    case kData:
      SendData(s);
      return false;
    case kDeltaMatch:
      SendDelta(s);
      return false;
    case kEmptyDir: {
      QfmTransOpen o{};
      std::string name = std::string(s->dstDir) + s->rel;
      if (!name.empty() && name.back() == '\\') name.pop_back();
      std::snprintf(o.name, 300, "%s", name.c_str());
      Peer(s, QFM_TRANSOPENDIR, &o, sizeof o);
      PeerEnd(s);
      s->sub = kWaitClose;
      return false;
    }
    default:
      return false;
  }
}

void HandleSendRecord(CMSession* s, const QfmRecord* rec) {
  switch (rec->code) {
    case QFM_OPENCONT:
      if (s->copyState == 4) HandleOpenCont(s, rec);
      break;
    case QFM_CANCEL:
      HandleCancel(s);
      break;
    case QFM_TRANSOPENANS:
    case QFM_TRANSOPENANSNEW:
      if (s->copyState == 4) HandleAnswer(s, rec);
      break;
    case QFM_TRANSCLOSE:
      if (s->copyState == 4) HandleClose(s, rec);
      break;
    case QFM_TRANSCLOSEDIR:
      if (s->copyState == 4 && s->sub == kWaitClose) {
        s->copyState = 3;
        s->filesFound = 1;
      }
      break;
    default:
      if (s->copyState == 4) HandleDeltaRecord(s, rec);
      break;
  }
}

// ---------------------------------------------------------------------------
// Commands of a copy session.

void Answer(CMSession* s, u16 code, u32 error, u32 extended) { CopyEnd(s, code, error, extended); }

// A run request (0x2B, or 0x3E whole): the program starts as the session's
// user; with a wait time its end is answered once it is over.
void Run(CMSession* s, const QfmRecord* rec) {
  u32 w[4] = {};
  char params[560] = {};
  const u8* program = nullptr;
  if (rec->code == QFM_RUNNEW) {
    std::memcpy(w, rec->body, std::min<size_t>(rec->length, sizeof w));
    program = rec->body + 16;
    if (rec->length > 16 + 560)
      std::memcpy(params, rec->body + 16 + 560, std::min<size_t>(rec->length - 16 - 560, sizeof params - 1));
  } else {
    u32 three[3] = {};
    std::memcpy(three, rec->body, std::min<size_t>(rec->length, sizeof three));
    w[0] = three[0];
    w[2] = three[1];
    w[3] = three[2];
    program = rec->body + 12;
    if (rec->length > 12 + 560)
      std::memcpy(params, rec->body + 12 + 560, std::min<size_t>(rec->length - 12 - 560, sizeof params - 1));
  }
  const size_t room = rec->length > static_cast<size_t>(program - rec->body)
                          ? std::min<size_t>(rec->length - static_cast<size_t>(program - rec->body), 560)
                          : 0;
  std::memset(s->program, 0, sizeof s->program);
  std::memcpy(s->program, program, std::min<size_t>(room, sizeof s->program - 1));
  if (!(s->local.rights2 & kQfmRightRun)) {
    PostUserExecute(s->program, 15, 0, &s->peerAddr);
    return Answer(s, QFM_RUNEND, 15, 0);
  }
  char work[600], var[300];
  KYStrSubstSet(s->program, sizeof s->program, work, sizeof work, var, sizeof var);
  KYStrSubstSet(params, sizeof params, work, sizeof work, var, sizeof var);
  // The start request: three words (the last the wait time), the command line.
  QfmRecord start{};
  std::memcpy(start.body + 8, &w[3], 4);
  const int n = std::snprintf(reinterpret_cast<char*>(start.body + 12), 560, "%s%s%s", s->program,
                              params[0] ? " " : "", params);
  start.length = static_cast<u16>(12 + 560);
  u32 rc = n < 0 || n >= 560 ? 1 : KYRunProgram(0, &s->run, &start);
  if (rc == 0 && w[3] != 0) return;  // answered when the program ends
  if (rc == 0) s->run.waiting = 0;
  const u32 error = rc != 0 ? 80 : 0;
  PostUserExecute(s->program, error, rc, &s->peerAddr);
  Answer(s, QFM_RUNEND, error, rc);
}

// A delete request: the silent delete runs on a thread of its own with the
// session's identity; its end is answered once it is done.
void Delete(CMSession* s, const QfmRecord* rec) {
  if (s->del.started) return Answer(s, QFM_DELETEEND, 3, 0);  // one at a time
  if (!(s->local.rights & kQfmRightWrite)) return Answer(s, QFM_DELETEEND, 15, 0);
  DeleteRequest& d = s->del;
  d.done = 0;
  d.cancel = 0;
  d.error = d.extended = 0;
  std::memcpy(&d.identifier, rec->body, 4);
  std::memcpy(&d.flags, rec->body + 4, 4);
  std::memset(d.path, 0, sizeof d.path);
  if (rec->length > 8) std::memcpy(d.path, rec->body + 8, std::min<size_t>(rec->length - 8, sizeof d.path - 1));
  char work[600], var[300];
  KYStrSubstSet(d.path, sizeof d.path, work, sizeof work, var, sizeof var);
  d.rightsHandle = s->local.rights3;
  d.peer = s->peerAddr;
  KYDelete(&d);
}

// One step of a browse enumeration, answered with the entry found.
void Browse(CMSession* s, const QfmRecord* rec) {
  u32 w[3] = {};
  std::memcpy(w, rec->body, std::min<size_t>(rec->length, sizeof w));
  struct {
    u32 words[4];
    u8 data[sizeof(KYFindData)];
  } answer{};
  answer.words[0] = s->id;
  u16 length = 16;
  if (!(s->local.rights & kQfmRightRead)) {
    answer.words[2] = 14;
  } else {
    char path[kQfmPathPass1 + 1] = {};
    if (rec->length > 12) std::memcpy(path, rec->body + 12, std::min<size_t>(rec->length - 12, sizeof path - 1));
    KYFindData fd{};
    u32 result = 0;
    bool found = false;
    switch (w[2]) {
      case 1:
        if (s->browse != nullptr) KYFindClose(s->browse);
        s->browse = nullptr;
        result = KYFindFirst(path, &fd, &s->browse);
        found = result == 0;
        break;
      case 2:
        result = s->browse != nullptr ? KYFindNext(s->browse, &fd) : 6;
        found = result == 0;
        break;
      case 3:
        if (s->browse != nullptr) KYFindClose(s->browse);
        s->browse = nullptr;
        break;
      case 4: {
        QfmDriveEntry root{};
        root.type = 2;
        root.state = 3;
        std::strcpy(root.name, "root");
        const u16 count = 1;
        std::memcpy(answer.data + 2, &count, 2);
        std::memcpy(answer.data + 4, &root, sizeof root);
        length = static_cast<u16>(16 + 4 + sizeof root);
        break;
      }
      default:
        break;
    }
    answer.words[2] = result != 0 ? 80 : 0;
    answer.words[3] = result;
    if (found) {
      std::memcpy(answer.data, &fd, sizeof fd);
      length = static_cast<u16>(16 + sizeof fd);
    }
  }
  CMReport(s->io, QFM_BROWSEEND, &answer, length);
}

// Answers what a started program or delete left since the last pass.
void FinishCommands(CMSession* s) {
  if (s->run.waiting && s->run.finished) {
    s->run.waiting = 0;
    s->run.finished = 0;
    PostUserExecute(s->program, s->run.error, s->run.extended, &s->peerAddr);
    Answer(s, QFM_RUNEND, s->run.error, s->run.extended);
  }
  if (s->del.started && s->del.done) {
    s->del.started = 0;
    s->del.done = 0;
    Answer(s, QFM_DELETEEND, s->del.error, s->del.extended);
  }
}

// The requests of the remote commands; false for any other record.
bool Command(CMSession* s, const QfmRecord* rec) {
  switch (rec->code) {
    case QFM_RUN:
    case QFM_RUNNEW:
      Run(s, rec);
      return true;
    case QFM_CANCELRUN:
      if (s->run.waiting) {
        // The watcher has let go before the next start may use the fields.
        QfmRunWithdraw(&s->run);
        PostUserExecute(s->program, 5, 0, &s->peerAddr);
      }
      Answer(s, QFM_RUNEND, 5, 0);
      return true;
    case QFM_BROWSE:
      Browse(s, rec);
      return true;
    case QFM_DELETE:
      Delete(s, rec);
      return true;
    case QFM_CANCELDELETE:
      s->del.cancel = 1;
      while (s->del.running) K3HlpSleep(100);
      s->del.started = 0;
      s->del.done = 0;
      Answer(s, QFM_DELETEEND, 5, 0);
      return true;
    case QFM_LOGOFF:
    case QFM_RESTART:
    case QFM_POWEROFF:
    case QFM_LOCK: {
      // The host carries none of them out: answered as not supported.
      const u32 rc = rec->code == QFM_LOGOFF    ? KYLogoff(0, &s->peerAddr)
                     : rec->code == QFM_RESTART ? KYRestart(0, &s->peerAddr)
                     : rec->code == QFM_POWEROFF ? KYPoweroff(0, &s->peerAddr)
                                                 : KYLock(0, &s->peerAddr);
      Answer(s, static_cast<u16>(rec->code + 1), rc, 0);
      return true;
    }
    case QFM_USERCMD: {
      char text[261] = {};
      if (rec->length > 8) std::memcpy(text, rec->body + 8, std::min<size_t>(rec->length - 8, sizeof text - 1));
      const u32 rc = KYUsercmd(0, text, &s->peerAddr);
      Answer(s, QFM_USERCMDEND, rc != 0 ? 80 : 0, rc);
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Managed sessions: this host calls the peer for the guest, who talks to the
// session over its command-list session.

// The peer gets the record as it came, ending its batch.
void Forward(CMSession* s, const QfmRecord* rec) {
  Peer(s, rec->code, rec->body, rec->length);
  PeerEnd(s);
}

// The requests a managed session passes to the peer; false for the others.
bool Forwarded(CMSession* s, const QfmRecord* rec) {
  if (CMIsRemoteCommand(rec->code)) {
    Forward(s, rec);
    return true;
  }
  switch (rec->code) {
    case QFM_BROWSE: {
      u32 side = 0;
      if (rec->length >= 8) std::memcpy(&side, rec->body + 4, 4);
      if (side != 0) return false;
      Forward(s, rec);
      return true;
    }
    case QFM_OPENCONT:
      if (!(s->workFlags & kCopyPeerIsSource)) return false;
      Forward(s, rec);
      return true;
    case QFM_CANCEL: {
      const u32 speed = s->io.lineSpeed ? s->io.lineSpeed(s->io.ctx) : 0;
      const u32 time[2] = {s->id, speed >= 653 ? 30000 / speed : 45};
      CMReport(s->io, QFM_CANCELTIME, time, sizeof time);
      if (s->workFlags & kCopyPeerIsSource) {
        Forward(s, rec);
        return true;
      }
      return false;  // the idle report or the cancel of the own walk
    }
    default:
      return false;
  }
}

// The rights of both sides of a managed copy: the source must allow reading,
// the destination writing, and a move's source writing too. Inventory and
// message files pass on their own rights. True when the copy starts here;
// a refused copy is answered, an allowed one whose source is the peer is
// forwarded.
bool ManagedCopy(CMSession* s, const QfmRecord* rec) {
  const bool peerSource = (s->req.flags & kCopyPeerIsSource) != 0;
  const QfmInitInfo& src = peerSource ? s->peer : s->local;
  const QfmInitInfo& dst = peerSource ? s->local : s->peer;
  const bool allowed = InventoryValidateCopyFromHost(src.rights2, s->req.source) ||
                       InventoryValidateCopyToHost(dst.rights2, s->req.destination) ||
                       SendMessageValidateCopyToHost(dst.rights2, s->req.destination);
  if (!allowed) {
    u32 error = 0;
    if (!(src.rights & kQfmRightRead))
      error = 14;
    else if (!(dst.rights & kQfmRightWrite) ||
             (!(src.rights & kQfmRightWrite) && (s->req.flags & (kCopyMove | kCopyDeleteOnly))))
      error = 15;
    if (error != 0) {
      CopyEnd(s, QFM_COPYEND, error, 0);
      return false;
    }
  }
  if (!peerSource) return true;
  Forward(s, rec);
  return false;
}

void RunStates(CMSession* s) {
  for (int guard = 0; guard < 100000; ++guard) {
    bool more = false;
    switch (s->copyState) {
      case 2: more = Walk(s); break;
      case 3: more = FindFiles(s); break;
      case 4: more = SendFile(s); break;
      default: break;
    }
    if (!more) break;
  }
  if (s->checksumsPending) SendChecksums(s);
}

}  // namespace

CMSession* CMCreate(bool managed, const CMIo& io, const KtlAddr* peer) {
  auto* s = new (std::nothrow) CMSession;
  if (s == nullptr) return nullptr;
  s->managed = managed;
  s->io = io;
  if (peer != nullptr) s->peerAddr = *peer;
  s->id = gNextId.fetch_add(1);
  // Each session owns its lock entries: another session's file in transfer
  // is waited for, never taken as this session's own.
  s->key = s->id;
  s->log.logId = 0xFFFFFFFFu;
  return s;
}

void CMSetInitInfo(CMSession* s, const QfmInitInfo* local, const QfmInitInfo* peer) {
  if (local != nullptr) s->local = *local;
  if (peer != nullptr) s->peer = *peer;
}

u32 CMSessionId(const CMSession* s) { return s->id; }

bool CMBusy(const CMSession* s) {
  if (s->checksumsPending || s->retry) return true;
  if ((s->run.waiting && s->run.finished) || (s->del.started && s->del.done)) return true;
  if (s->copyState == 2 || s->copyState == 3) return true;
  return s->copyState == 4 && (s->sub == kOpen || s->sub == kData || s->sub == kDeltaMatch || s->sub == kEmptyDir);
}

void CMSetThread(CMSession* s, QfmExecObj* exec) {
  s->run.exec = exec;
  s->del.owner = exec;
}

void CMExecuteState(CMSession* s, const QfmRecord* rec) {
  FinishCommands(s);
  if (rec != nullptr && s->managed && Forwarded(s, rec)) rec = nullptr;
  if (rec != nullptr && Command(s, rec)) rec = nullptr;
  if (rec != nullptr) {
    switch (rec->code) {
      case QFM_SESSIONID:
        if (rec->length >= 4) std::memcpy(&s->id, rec->body, 4);
        break;
      case QFM_COPY:
        // A new copy ends whatever the last one left open.
        AbortReceive(s, false);
        ReadClose(s);
        FreeSender(s);
        s->copyState = 0;
        TakeCopyRequest(s, rec);
        if (s->managed && !ManagedCopy(s, rec)) break;
        StartCopy(s);
        break;
      case QFM_CANCEL:
        if (s->copyState == 0) {
          CMReport(s->io, QFM_IDLE, &s->id, 4);
        } else {
          HandleCancel(s);
        }
        break;
      case QFM_TRANSOPEN:
        ReadClose(s);
        FreeSender(s);
        CloseWalk(s);
        s->copyState = 5;
        ReceiveOpen(s, rec);
        break;
      case QFM_TRANSOPENDIR:
        ReceiveDirectory(s, rec);
        break;
      case QFM_TRANSDATA:
      case QFM_TRANSDATAEND:
      case QFM_TRANSDATACANCEL:
        if (s->copyState == 5 && !s->delta) ReceivePlain(s, rec);
        break;
      case QFM_DELTALITERAL:
      case QFM_DELTAINDEX:
      case QFM_DELTAINDICES:
      case QFM_DELTACHECK:
      case QFM_DELTAEND:
      case QFM_DELTAABANDON:
        if (s->copyState == 5) ReceiveDelta(s, rec);
        break;
      default:
        HandleSendRecord(s, rec);
        break;
    }
  }
  RunStates(s);
}

void CMExecuteRecord(CMSession* s, const QfmRecord* rec) {
  switch (rec->code) {
    case QFM_INITINFO: {
      std::memcpy(&s->peer, rec->body, std::min<size_t>(rec->length, sizeof s->peer));
      if (s->peer.sessionKind != 3) {
        CMCallBackErr(s, 8, 0, rec->code);
        return;
      }
      Peer(s, QFM_SESSIONID, &s->id, 4);
      PeerEnd(s);
      u8 report[4 + sizeof(QfmInitInfo)];
      std::memcpy(report, &s->id, 4);
      std::memcpy(report + 4, &s->peer, sizeof s->peer);
      CMReport(s->io, QFM_SESSION, report, sizeof report);
      return;
    }
    case QFM_SESSIONID:
      if (rec->length >= 4) std::memcpy(&s->id, rec->body, 4);
      return;
    case QFM_INFO:
    case QFM_COPYEND:
    case QFM_OPENQUESTION:
    case QFM_RUNEND:
    case QFM_BROWSEEND:
    case QFM_CANCELTIME:
    case QFM_IDLE:
    case QFM_DELETEEND:
    case 0x37:
    case 0x39:
    case 0x3B:
    case 0x3D:
    case QFM_OPENQUESTIONNEW:
    case QFM_USERCMDEND:
      CMReport(s->io, rec->code, rec->body, rec->length);
      return;
    default:
      if (CMIsCopyRecord(rec->code)) CMExecuteState(s, rec);
      return;
  }
}

void CMAbort(CMSession* s) {
  AbortReceive(s, (s->open.flags & kCopyKeepPartial) && s->receiving);
  CloseWalk(s);
  ReadClose(s);
  FreeSender(s);
  s->copyState = 0;
}

void CMDestroy(CMSession* s, bool fromError) {
  if (s == nullptr) return;
  // A running delete refers to the session: it is stopped first; a program
  // still waited for no longer reports to it, and its watcher has let go of
  // the session before it is freed.
  s->del.cancel = 1;
  while (s->del.running) K3HlpSleep(100);
  QfmRunWithdraw(&s->run);
  if (s->browse != nullptr) KYFindClose(s->browse);
  AbortReceive(s, fromError && (s->open.flags & kCopyKeepPartial) && s->receiving);
  CloseWalk(s);
  ReadClose(s);
  FreeSender(s);
  delete s->list;
  delete s;
}

// ---------------------------------------------------------------------------
// Reports (the session's parts the report functions read).

const CMIo& CMSessionIo(const CMSession* s) { return s->io; }
CMLogState* CMSessionLog(CMSession* s) { return &s->log; }
const char* CMSessionCurrent(const CMSession* s) { return s->current; }
u32 CMSessionSizeLow(const CMSession* s) { return static_cast<u32>(s->fileSize); }
u32 CMSessionRemainingLow(const CMSession* s) { return static_cast<u32>(s->remaining); }
bool CMSessionManaged(const CMSession* s) { return s->managed; }
const KtlAddr* CMSessionPeer(const CMSession* s) { return &s->peerAddr; }
