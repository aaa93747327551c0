#include "filemanager/qfm_delete.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_util.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

namespace {

bool IsDots(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// True when the guest path names a symbolic link (the enumeration reports
// what a link points at).
bool IsLink(const std::string& guest) {
  char host[kQfmPathPass2 + 1];
  struct stat st;
  return QfmConvertPath(guest.c_str(), host, sizeof host) && lstat(host, &st) == 0 &&
         S_ISLNK(st.st_mode);
}

std::string Dir(const QfmDeleteContext* d) { return std::string(d->base) + d->sub; }

void LogDeleted(QfmDeleteContext* d, const std::string& path) {
  PostUserLog(("Deleted : " + path).c_str(), nullptr, &d->logPeer);
}

// Drops the last "name\" of the sub-path.
void ClimbSub(QfmDeleteContext* d) {
  size_t n = strlen(d->sub);
  if (n > 0 && d->sub[n - 1] == '\\') d->sub[--n] = '\0';
  while (n > 0 && d->sub[n - 1] != '\\') --n;
  d->sub[n] = '\0';
}

void Close(KYFindHandle* h) {
  if (*h) KYFindClose(*h);
  *h = nullptr;
}

// A file's enumeration entry: a directory that is a link counts as a file.
bool IsPlainEntry(QfmDeleteContext* d, const KYFindData& e) {
  if (IsDots(e.name)) return false;
  if (!(e.attributes & 0x10)) return true;
  return IsLink(Dir(d) + e.name);
}

}  // namespace

void QfmDeleteReset(QfmDeleteContext* d) {
  Close(&d->files);
  for (KYFindHandle& h : d->stack) Close(&h);
  d->state = 0;
  d->asked = 0;
  d->reported = 0;
  d->notAllRemoved = 0;
  d->skipDirectory = 0;
  d->depth = 0;
  d->sub[0] = '\0';
}

int FTDeleteIsFilesInDir(QfmDeleteContext* d) {
  KYFindData e;
  KYFindHandle h = nullptr;
  const std::string pattern = Dir(d) + d->pattern;
  bool found = KYFindFirst(pattern.c_str(), &e, &h) == 0;
  while (found && IsDots(e.name)) found = KYFindNext(h, &e) == 0;
  Close(&h);
  return found ? 1 : 0;
}

void FTDeleteFile(QfmDeleteContext* d, u32* error, u32* extended) {
  *error = 0;
  *extended = 0;
  const u8 a = d->entry.attributes;
  if (!(d->flags & kQfmDelFiles))
    *error = 36;
  else if ((a & 0x01) && !(d->flags & kQfmDelReadOnly))
    *error = 37;
  else if ((a & 0x02) && !(d->flags & kQfmDelHidden))
    *error = 38;
  else if ((a & 0x04) && !(d->flags & kQfmDelSystem))
    *error = 39;
  if (*error != 0) {
    if (d->silent) *error = 0;  // a silent delete skips the file
    return;
  }
  // The file is unlinked as it is: its mode is not widened first (a hard
  // link elsewhere, or a failed unlink, would keep a world-writable file).
  const int rc = KYFileDelete(d->file);
  if (rc == 0) {
    LogDeleted(d, d->file);
    return;
  }
  if (d->silent && (d->flags & kQfmDelSkip)) return;
  *error = 80;
  *extended = u32(rc);
}

void FTDeleteFilesInDir(QfmDeleteContext* d, u32* error, u32* extended) {
  *error = 0;
  *extended = 0;
  bool found;
  if (!d->files) {
    const std::string pattern = Dir(d) + d->pattern;
    found = KYFindFirst(pattern.c_str(), &d->entry, &d->files) == 0;
  } else {
    found = KYFindNext(d->files, &d->entry) == 0;
  }
  for (; found; found = KYFindNext(d->files, &d->entry) == 0) {
    if (!IsPlainEntry(d, d->entry)) continue;
    const std::string path = Dir(d) + d->entry.name;
    if (path.size() >= sizeof d->file) {
      *error = 80;
      *extended = ENAMETOOLONG;
      snprintf(d->file, sizeof d->file, "%s", path.c_str());
      return;
    }
    memcpy(d->file, path.c_str(), path.size() + 1);
    FTDeleteFile(d, error, extended);
    if (*error != 0) return;
  }
  Close(&d->files);
}

int FTDeleteFilesFindDir(QfmDeleteContext* d) {
  if (d->skipDirectory) {
    d->notAllRemoved = 1;
    d->skipDirectory = 0;
    Close(&d->stack[d->depth]);
    if (d->depth == 0) return 1;
    ClimbSub(d);
    --d->depth;
  }
  for (;;) {
    KYFindHandle& h = d->stack[d->depth];
    bool found;
    if (!h) {
      const std::string pattern = Dir(d) + d->pattern;
      found = KYFindFirst(pattern.c_str(), &d->dir, &h) == 0;
    } else {
      found = KYFindNext(h, &d->dir) == 0;
    }
    for (; found; found = KYFindNext(h, &d->dir) == 0) {
      if (IsDots(d->dir.name) || !(d->dir.attributes & 0x10) || IsLink(Dir(d) + d->dir.name))
        continue;
      const size_t sub = strlen(d->sub), name = strlen(d->dir.name);
      if (d->depth + 1 >= kQfmDeleteDepth || sub + name + 1 >= sizeof d->sub) {
        d->notAllRemoved = 1;  // beyond the walk's limits: left as it is
        continue;
      }
      snprintf(d->sub + sub, sizeof d->sub - sub, "%s\\", d->dir.name);
      ++d->depth;
      return 0;
    }
    Close(&h);
    std::string dir = Dir(d);
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    if (KYDirRemove(dir.c_str()) != 0)
      d->notAllRemoved = 1;
    else
      LogDeleted(d, dir + "\\");
    if (d->depth == 0) return 1;
    ClimbSub(d);
    --d->depth;
  }
}

// ---------------------------------------------------------------------------
// Interactive delete.

namespace {

#pragma pack(push, 1)
struct DeleteReportBody {
  u32 state, error, extended;
  FTime written, changed, accessed;
  u8 attributes;
  KYU64 size;
};
#pragma pack(pop)

void Answer(QfmBrowse* b, u32 state, u32 error, u32 extended, const std::string& path) {
  u8 body[12 + kQfmPathPass1 * 2 + 1];
  const u32 w[3] = {state, error, extended};
  memcpy(body, w, sizeof w);
  const size_t n = std::min(path.size(), sizeof body - 13);
  memcpy(body + 12, path.data(), n);
  body[12 + n] = '\0';
  b->sink(b->sinkCtx, QFM_DELETEFILES, body, u16(12 + n + 1));
}

void Final(QfmBrowse* b) {
  QfmDeleteContext* d = &b->del;
  const u32 state = kQfmDelFinished | (d->notAllRemoved ? u32(kQfmDelLeftBehind) : 0u);
  QfmDeleteReset(d);
  Answer(b, state, 0, 0, "");
}

// A report about the file in d->file; the walk waits for the guest.
void Report(QfmBrowse* b, u32 error, u32 extended) {
  QfmDeleteContext* d = &b->del;
  d->asked = 0;
  d->reported = 1;
  d->state = 0;
  if ((b->extensions & 1) && error != 33) {
    u8 body[sizeof(DeleteReportBody) + sizeof d->file];
    DeleteReportBody r{kQfmDelAsk, error, extended, d->entry.written, d->entry.changed,
                       d->entry.accessed, d->entry.attributes, d->entry.size};
    memcpy(body, &r, sizeof r);
    const size_t n = strlen(d->file);
    memcpy(body + sizeof r, d->file, n + 1);
    b->sink(b->sinkCtx, QFM_DELETEREPORT, body, u16(sizeof r + n + 1));
  } else {
    Answer(b, kQfmDelAsk, error, extended, d->file);
  }
}

// Runs the walk's steps until one of them answers or it waits.
void Steps(QfmBrowse* b, u32 answer) {
  QfmDeleteContext* d = &b->del;
  u32 error, extended;
  for (;;) {
    switch (d->state) {
      case 1:
        if (!KYParseName(d->target, d->sub, sizeof d->sub, d->pattern, sizeof d->pattern)) {
          QfmDeleteReset(d);
          Answer(b, kQfmDelRefused, 80, ENAMETOOLONG, "");
          return;
        }
        if (d->flags & kQfmDelTree) {
          d->state = 2;
          Answer(b, kQfmDelEntering, 0, 0, Dir(d) + d->pattern);
          return;
        }
        d->state = 5;
        break;
      case 2:
        if (!(d->flags & kQfmDelNoFolderQuestion) && FTDeleteIsFilesInDir(d)) {
          d->asked = 1;
          d->state = 0;
          Answer(b, kQfmDelAsk, 33, 0, Dir(d));
          return;
        }
        d->state = 5;
        break;
      case 3:
        d->asked = 0;
        if (answer & kQfmDelSkip) {
          d->skipDirectory = 1;
          d->state = 4;
        } else if (answer & kQfmDelYes) {
          d->state = 2;
        } else if (answer & kQfmDelYesAll) {
          d->state = 5;
        } else {
          // No answer the walk can follow: it ends, the folder stays.
          d->notAllRemoved = 1;
          Final(b);
          return;
        }
        break;
      case 4:
        if (FTDeleteFilesFindDir(d) == 0) {
          d->state = 2;
          Answer(b, kQfmDelEntering, 0, 0, Dir(d) + d->pattern);
        } else {
          Final(b);
        }
        return;
      case 5:
        FTDeleteFilesInDir(d, &error, &extended);
        if (error != 0) {
          Report(b, error, extended);
          return;
        }
        if (d->flags & kQfmDelTree) {
          d->state = 4;
          break;
        }
        Final(b);
        return;
      case 6:
        d->reported = 0;
        if (answer & kQfmDelSkip) {
          d->notAllRemoved = 1;
        } else if (answer & (kQfmDelYesAll | kQfmDelAnyAttributes)) {
          const int rc = KYFileDelete(d->file);
          if (rc != 0) {
            Report(b, 80, u32(rc));
            return;
          }
          LogDeleted(d, d->file);
        } else if (answer & kQfmDelYes) {
          FTDeleteFile(d, &error, &extended);
          if (error != 0) {
            Report(b, error, extended);
            return;
          }
        }
        d->state = 5;
        break;
      default:
        return;
    }
  }
}

}  // namespace

bool QfmDeleteFiles(QfmBrowse* b, QfmRecord* r) {
  QfmDeleteContext* d = &b->del;
  u32 flags = 0;
  if (r->length >= 4) memcpy(&flags, r->body, 4);
  const size_t textLen = r->length > 4 ? strnlen(reinterpret_cast<char*>(r->body) + 4, r->length - 4) : 0;
  const std::string path(reinterpret_cast<char*>(r->body) + 4, textLen);
  const bool write = (b->rights & kQfmRightWrite) != 0;
  if (!write && !InventoryValidateDelete(b->rights2, path.c_str())) {
    Answer(b, kQfmDelRefused, 15, 0, "");
    return false;
  }
  d->logPeer = b->peer;
  const u32 answer = flags & 0xF0;
  if (flags & kQfmDelStart) {
    QfmDeleteReset(d);
    std::string target = path;
    std::string base = b->current;
    if (!write) {
      // Let through by the inventory right: exactly the checked file.
      char canonical[kQfmPathPass1 + 1];
      QfmCanonicalPath(path.c_str(), canonical, sizeof canonical);
      target = canonical;
      const size_t slash = target.rfind('/');
      target[slash] = '\\';
      base.clear();
      flags &= ~kQfmDelTree;
    }
    if (target.size() > kQfmDeleteTarget || base.size() >= sizeof d->base) {
      Answer(b, kQfmDelRefused, 80, ENAMETOOLONG, "");
      memset(r->body, 0, 4);
      return false;
    }
    memcpy(d->target, target.c_str(), target.size() + 1);
    memcpy(d->base, base.c_str(), base.size() + 1);
    d->flags = flags;
    d->silent = false;
    d->state = 1;
  } else if (flags & kQfmDelCancel) {
    QfmDeleteReset(d);
    Answer(b, kQfmDelCancelled, 0, 0, "");
    return false;
  } else if (answer != 0 && (d->asked || d->reported)) {
    // An answer counts only while a question or a report waits for it.
    d->state = d->asked ? 3 : 6;
    if (flags & kQfmDelYes) d->flags = (d->flags & 0xFFF00FFF) | flags;
  }
  // The stored request goes on with flags 0 at the next pass.
  memset(r->body, 0, 4);
  Steps(b, answer);
  return d->state != 0;
}

// ---------------------------------------------------------------------------
// Silent delete.

u32 KYDelete(DeleteRequest* request) {
  request->started = 1;
  request->running = 1;
  if (KTLBeginThread(DeleteThread, 8192, request) == 0xFFFFFFFFu) {
    request->error = 3;
    request->done = 1;
    request->running = 0;
    return 3;
  }
  return 0;
}

void DeleteThread(void* argument) {
  auto* req = static_cast<DeleteRequest*>(argument);
  auto* d = static_cast<QfmDeleteContext*>(calloc(1, sizeof(QfmDeleteContext)));
  if (d == nullptr) {
    req->error = 3;
  } else {
    d->silent = true;
    d->logPeer = req->peer;
    d->flags = req->flags;
    if (strnlen(req->path, sizeof req->path) > kQfmDeleteTarget) {
      req->error = 80;
      req->extended = ENAMETOOLONG;
      req->done = 1;
    } else {
      strcpy(d->target, req->path);
      d->state = 1;
    }
    u32 error, extended;
    while (!req->done && !req->cancel) {
      switch (d->state) {
        case 1:
          if (!KYParseName(d->target, d->sub, sizeof d->sub, d->pattern, sizeof d->pattern)) {
            req->error = 80;
            req->extended = ENAMETOOLONG;
            req->done = 1;
          }
          d->state = 5;
          break;
        case 2:
          d->state = 5;
          break;
        case 4:
          if (FTDeleteFilesFindDir(d) == 1)
            req->done = 1;
          else
            d->state = 2;
          break;
        case 5:
          FTDeleteFilesInDir(d, &error, &extended);
          if (error != 0) {
            req->error = error;
            req->extended = extended;
            req->done = 1;
          } else if (d->flags & kQfmDelTree) {
            d->state = 4;
          } else {
            req->done = 1;
          }
          break;
        default:
          req->done = 1;
          break;
      }
    }
    QfmDeleteReset(d);
    free(d);
  }
  // Read what the owner set before it may let the request go. The owner
  // waits for `running` to clear before it frees its thread object, so the
  // post comes first.
  const bool post = !req->cancel && req->suppressPost == 0;
  QfmExecObj* owner = req->owner;
  req->done = 1;
  if (post) ExecObjPost(owner);
  req->running = 0;
}
