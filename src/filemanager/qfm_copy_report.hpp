// Reports of copy sessions: the Info record of every file event, the
// communication-error record, and the host application's log lines and
// transfer log that the same events produce.
#pragma once

#include "filemanager/qfm_copy.hpp"

// What the host-side log knows of the file in transfer.
struct CMLogState {
  u32 logId = 0xFFFFFFFFu;  // the host's log line, -1 when none
  u32 logStarted = 0;       // a line was opened but the host gave no id
  u8 direction = 0;         // 0 sending, 1 receiving
  u8 logPending = 0;        // the transfer log is still due
  char logName[560] = {};
};

// A report record followed by an end-of-batch record.
void CMReport(const CMIo& io, u16 code, const void* body, u16 length);
// Reports a communication error: `firstCode` is the code of the first
// record of the batch being processed.
void CMCallBackErr(CMSession* s, u32 error, u32 extended, u32 firstCode);
// Reports a file event (types 1..21); type 5 only reaches the host's log.
// Type 3 carries `extra` (the size's high word) as a one-character text.
void CMCallBackInfo(CMSession* s, u32 type, u32 error, u32 extended, const char* name, u8 extra);

// The session's parts that the reports read.
const CMIo& CMSessionIo(const CMSession* s);
CMLogState* CMSessionLog(CMSession* s);
const char* CMSessionCurrent(const CMSession* s);
u32 CMSessionSizeLow(const CMSession* s);
u32 CMSessionRemainingLow(const CMSession* s);
bool CMSessionManaged(const CMSession* s);
const KtlAddr* CMSessionPeer(const CMSession* s);
