// Copy sessions: file-manager sessions whose records copy files between two
// file managers, plainly or by delta transfer, in both directions.
//
// A copy session is transport-neutral: it is handed every received record
// (in memory form) and writes its records through `CMIo`, to the peer and
// as reports to the guest. It runs on its session's thread only.
//
// Received files never replace their target partly: the data goes into a
// temporary file created beside the target (beside the file a symbolic
// link names), which is renamed over the target only once it is complete,
// checked and closed with its times and mode. A failed or interrupted
// transfer removes the temporary file and leaves the old content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filemanager/qfm_delta.hpp"
#include "filemanager/qfm_fs.hpp"
#include "filemanager/qfm_records.hpp"
#include "ktl/core/ktl_types.hpp"

// Record codes of copy sessions.
enum : u16 {
  QFM_COPYEND = 0x28,
  QFM_RUN = 0x2B,
  QFM_RUNEND = 0x2C,
  QFM_BROWSE = 0x2D,
  QFM_CANCELRUN = 0x31,
  QFM_DELETE = 0x33,
  QFM_DELETEEND = 0x34,
  QFM_CANCELDELETE = 0x35,
  QFM_LOGOFF = 0x36,
  QFM_RESTART = 0x38,
  QFM_POWEROFF = 0x3A,
  QFM_LOCK = 0x3C,
  QFM_RUNNEW = 0x3E,
  QFM_USERCMD = 0x60,
  QFM_USERCMDEND = 0x61,
  QFM_OPENQUESTION = 0x29,
  QFM_OPENCONT = 0x2A,
  QFM_CANCEL = 0x2F,
  QFM_CANCELTIME = 0x30,
  QFM_IDLE = 0x32,
  QFM_OPENQUESTIONNEW = 0x3F,
  QFM_TRANSOPENANS = 0x41,
  QFM_TRANSDATA = 0x42,
  QFM_TRANSDATAEND = 0x43,
  QFM_TRANSDATACANCEL = 0x44,
  QFM_TRANSCLOSE = 0x45,
  QFM_DELTALITERAL = 0x46,
  QFM_DELTAINDEX = 0x47,
  QFM_DELTAEND = 0x49,
  QFM_DELTABACK = 0x4B,
  QFM_DELTAINDICES = 0x4C,
  QFM_DELTAABANDON = 0x4D,
  QFM_DELTADONE = 0x4E,
  QFM_DELTAPLAIN = 0x4F,
  QFM_DELTACHECKSUMSEND = 0x50,
  QFM_DELTACHECK = 0x51,
  QFM_TRANSOPENDIR = 0x52,
  QFM_TRANSCLOSEDIR = 0x53,
  QFM_DELTAACK = 0x54,
  QFM_TRANSOPENANSNEW = 0x55,
};

// Copy flags.
enum : u32 {
  kCopyPeerIsSource = 0x2,
  kCopyDelta = 0x80,
  kCopyHidden = 0x100,
  kCopyRecurse = 0x200,
  kCopyMove = 0x400,
  kCopyDeleteOnly = 0x800,
  kCopyNeverOverwrite = 0x1000,
  kCopyKeepReadOnly = 0x2000,
  kCopyKeepHidden = 0x4000,
  kCopyKeepSystem = 0x8000,
  kCopySkipRefused = 0x10000,
  kCopyContinueOnError = 0x20000,
  kCopyOverwrite = 0x100000,
  kCopyOverwriteReadOnly = 0x200000,
  kCopyOverwriteHidden = 0x400000,
  kCopyOverwriteSystem = 0x800000,
  kCopyCheckOnly = 0x1000000,
  kCopyExistingOnly = 0x2000000,
  kCopyNewerOnly = 0x4000000,
  kCopyKeepPartial = 0x8000000,
  kCopyBlockAcks = 0x10000000,
};

// Info report types.
enum : u32 {
  kInfoSendStart = 1,
  kInfoReceiveStart = 2,
  kInfoSendOpened = 3,
  kInfoReceiveOpened = 4,
  kInfoSendProgress = 5,
  kInfoReceiveProgress = 6,
  kInfoSendClosed = 7,
  kInfoReceiveClosed = 8,
  kInfoSourceDeleted = 9,
  kInfoDirRemoved = 10,
  kInfoRefusedSkipped = 12,
  kInfoNotOlder = 13,
  kInfoSameTime = 14,
  kInfoMissing = 15,
  kInfoMissingDir = 16,
  kInfoSkipped = 17,
  kInfoWaiting = 18,
  kInfoRetry = 19,
  kInfoDeltaAbandoned = 20,
  kInfoDirCreated = 21,
};

#pragma pack(push, 1)
struct QfmCopyRequest {
  u32 sessionId;
  u32 flags;
  u32 further;
  FTime date;
  char source[300];
  char destination[300];
};
static_assert(sizeof(QfmCopyRequest) == 620);

struct QfmOpenAnsNewBody {
  QfmOpenAns answer;
  FTime written, created, accessed;
  u8 attributes;
  u32 sizeHigh, sizeLow;
};
static_assert(sizeof(QfmOpenAnsNewBody) == 58);
#pragma pack(pop)

// Where a copy session's records go.
struct CMIo {
  void* ctx = nullptr;
  // A record to the peer; false when it did not fit the send buffer.
  bool (*peer)(void* ctx, u16 code, const void* body, u16 length) = nullptr;
  // A report to the guest (each followed by an end-of-batch record).
  void (*report)(void* ctx, u16 code, const void* body, u16 length) = nullptr;
  // Bytes waiting in the peer's send buffer.
  u16 (*pending)(void* ctx) = nullptr;
  // Bytes per second measured on the peer's line (none: not measured).
  u32 (*lineSpeed)(void* ctx) = nullptr;
};

struct CMSession;
struct QfmExecObj;

// A new copy session with its own identifier and file-lock key. Managed
// sessions name their files "Guest:" in reports, direct ones "Host:".
CMSession* CMCreate(bool managed, const CMIo& io, const KtlAddr* peer);
// The session's start: this host's rights (local) and the peer's.
void CMSetInitInfo(CMSession* s, const QfmInitInfo* local, const QfmInitInfo* peer);
u32 CMSessionId(const CMSession* s);
// The thread that a started program or delete posts when it is over (the
// session's execution object); its identity is the session user's.
void CMSetThread(CMSession* s, QfmExecObj* exec);
// Handles one received record (null: none) and runs the transfer states.
// A managed session forwards the guest's remote commands, and copies whose
// source is the peer, to the peer after checking both sides' rights.
void CMExecuteState(CMSession* s, const QfmRecord* rec);
// One record of a managed session's batch, from the peer or posted by the
// guest: the peer's session start (answered with the session identifier
// and reported to the guest), the peer's answers (reported unchanged) and
// the requests (`CMExecuteState`); anything else is ignored.
void CMExecuteRecord(CMSession* s, const QfmRecord* rec);
// True while the session has output to make without a received record
// (data, checksums or a retry): its driver runs it again once the peer's
// send buffer drained.
bool CMBusy(const CMSession* s);
// Ends the session: open files are closed and a partly received file
// removed (kept under its temporary name when the transfer asked so and
// the end comes from an error).
void CMDestroy(CMSession* s, bool fromError);
// Ends what a session was doing after its line failed: open files closed, a
// partly received file removed (kept under its temporary name when the
// transfer asked so).
void CMAbort(CMSession* s);

// The file-lock table of files in transfer.
// 0 entered, 1 held by another transfer, 2 held by this owner or exclusive,
// 3 table full.
u8 CMLockFile(const char* name, u8 exclusive, u32 key);
void CMLockBusy(const char* name);
void CMLockFree(const char* name);

// Test seams: the writer of received data and the pause before a file in
// transfer elsewhere is tried again.
extern int (*gQfmCopyWrite)(int64_t handle, const void* buffer, u32 length);
extern u32 gQfmCopyRetryPauseMs;

struct QfmCommObj;
// The direct copy session of an accepted file-manager session of kind 3:
// records to the peer and reports both go into the session's own send
// buffer. `local` is this host's answer to the peer's session start;
// `user` is the address whose user the session's posts name (the peer's,
// or for the host's own copy sessions the guest they work for).
CMSession* CMCreateDirect(QfmCommObj* comm, const QfmInitInfo* local, const QfmInitInfo* peer,
                          const KtlAddr* user);
// True for the remote commands a copy session carries out (direct) or
// passes to its peer (managed): runs, deletes, power and user commands.
bool CMIsRemoteCommand(u16 code);
// True for the records a copy session handles.
bool CMIsCopyRecord(u16 code);

// The calling side of a managed copy session. A command-list session makes
// one per guest request: the copy session calls the named file manager
// ("QFM-LOCAL" is this host's own) and runs on its own thread, which works
// as the guest's user. Its reports go to `callback` (the command-list
// session queues them and wakes its thread).
using CMReportFn = void (*)(void* argument, u16 code, const void* body, u16 length);
struct CMManager;
CMManager* CMManagerCreate(CMReportFn callback, void* argument);
// Calls the peer named in a session request (name text, compression level
// at 37, crypt value at 38) with this host's rights `local`; false when the
// session could not be made (the caller hangs it up).
bool CMManagerConnect(CMManager* m, const QfmInitInfo* local, const KtlAddr* guest, const QfmRecord* session);
u32 CMManagerId(const CMManager* m);
// Nonzero once the line failed: the owner hangs the session up.
u8 CMManagerEndCode(const CMManager* m);
// Queues a record of the guest for the session; none is lost.
void CMManagerPost(CMManager* m, const QfmRecord* rec);
// Ends the session (its thread, its files, its line) and frees it.
void CMManagerHangup(CMManager* m);
