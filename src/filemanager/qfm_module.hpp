// Module-wide state of the file manager (one instance per process), shared
// by the service, the posts, the communication objects and the sessions.
#pragma once

#include <atomic>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_service.hpp"

struct QfmTimeoutEntry {
  QfmCommObj* comm;
  QfmExecObj* exec;
  u32 deadline;
};

struct QfmModuleState {
  QfmInitRecord init;
  i16 tzBias;
  u16 timeStampBias;
  u8 listenNet[QFM_LISTEN_ENTRIES];  // 0: free entry
  u8 listenStation[QFM_LISTEN_ENTRIES][6];
  u8 listenCount[QFM_LISTEN_ENTRIES];
  QfmTimeoutEntry timeouts[QFM_TIMEOUT_ENTRIES];
  u32 tick;
  u16 listenLock, timeoutLock, fileLock;
  DCB* serverBlock;
  std::atomic<u32> lostStatus;
};
extern QfmModuleState gQfm;

// Trace helpers: module mask 2, the given level.
void QfmLog(const char* text, u32 level = 1);
void QfmLogU32(const char* format, u32 value, u32 level = 1);

// The listening side's session post and work (the session object of an
// accepted session).
void FTSessionPost(QfmCommObj* obj, DCB* dcb);
// Creates the session object of a session announced by a peer, with its
// communication object (not listening yet); false when either could not be
// made.
bool FTSessionCreate(QfmCommObj** comm, const u8* peerNet, const u8* peerStation);
// Submits the session's listen. False when no listen exists afterwards: the
// transport refused it, and the session is gone (its failure was posted and
// ended it, or it is freed here); the caller must not touch it then.
bool FTSessionListen(QfmCommObj* comm);
