// The delete engine: single files, every file that matches a pattern, and
// whole trees, with per-file checks against the guest's confirmations. It
// runs inside a browsing session (request DeleteFiles, with questions to the
// guest and progress reports, one step per pass) or silently on a thread of
// its own for the copy manager. Entries are looked at without following
// symbolic links: a link is removed, never entered.
#pragma once

#include <atomic>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_fs.hpp"
#include "ktl/core/ktl_types.hpp"

constexpr int kQfmDeleteDepth = 255;
constexpr size_t kQfmDeleteTarget = 299;

// Delete flags (request DeleteFiles, the copy manager's Delete record).
enum : u32 {
  kQfmDelStart = 0x1,
  kQfmDelTree = 0x2,
  kQfmDelCancel = 0x4,
  kQfmDelYes = 0x10,
  kQfmDelSkip = 0x20,  // silent: a failed file deletion does not stop the walk
  kQfmDelYesAll = 0x40,
  kQfmDelAnyAttributes = 0x80,
  kQfmDelNoFolderQuestion = 0x1000,
  kQfmDelReadOnly = 0x2000,
  kQfmDelHidden = 0x4000,
  kQfmDelSystem = 0x8000,
  kQfmDelFiles = 0x10000,
};

// State words of the DeleteFiles answer (upper half: the kind of answer).
enum : u32 {
  kQfmDelFinished = 0x10000,
  kQfmDelAsk = 0x20000,
  kQfmDelRefused = 0x30000,
  kQfmDelCancelled = 0x50000,
  kQfmDelEntering = 0x80000,
  kQfmDelLeftBehind = 0x8,
};

// The state of one delete walk.
struct QfmDeleteContext {
  char base[260];  // interactive: the session's current directory
  KYFindData entry;
  bool silent;
  u32 flags;
  char target[kQfmDeleteTarget + 1];
  u32 asked;     // 1 while a folder question is open
  u32 reported;  // 1 while a report about a file waits for its answer
  u32 state;
  KYFindHandle files;
  u32 notAllRemoved;
  u32 skipDirectory;
  KYFindHandle stack[kQfmDeleteDepth];
  int depth;
  char pattern[kQfmDeleteTarget + 1];
  char sub[kQfmPathPass2 + 1];
  char file[kQfmPathPass1 + 1];
  KYFindData dir;
  KtlAddr logPeer;  // whose address the log posts carry
};

// Closes every enumeration of the walk and clears its state.
void QfmDeleteReset(QfmDeleteContext* d);
// 1 when base + sub-path + pattern has an entry other than "." and "..".
int FTDeleteIsFilesInDir(QfmDeleteContext* d);
// Deletes the plain files of the current directory; stops at the first
// file that gives an error code, leaving the enumeration open.
void FTDeleteFilesInDir(QfmDeleteContext* d, u32* error, u32* extended);
// Checks and deletes the file in `d->file` (its entry in `d->entry`).
void FTDeleteFile(QfmDeleteContext* d, u32* error, u32* extended);
// One step of the walk over sub-directories: 0 after entering one, 1 when
// the walk is complete.
int FTDeleteFilesFindDir(QfmDeleteContext* d);

// The request block of a silent delete, owned by its starter.
struct DeleteRequest {
  std::atomic<u32> started;
  std::atomic<u32> running;
  u64 suppressPost;  // not 0: the owner is not posted at the end
  std::atomic<u32> done;
  std::atomic<u32> cancel;
  u32 error;
  u32 extended;
  u32 identifier;
  u32 flags;
  char path[560];
  u64 rightsHandle;
  KtlAddr peer;      // for the log posts
  QfmExecObj* owner;  // posted at the end
};

// Starts the silent delete of `request` on a thread of its own (which
// keeps the calling thread's identity); 0, or 3 when no thread could be
// started (the request is then done with error 3).
u32 KYDelete(DeleteRequest* request);
// The thread procedure of a silent delete.
void DeleteThread(void* request);
