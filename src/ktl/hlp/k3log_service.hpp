// The K3 log service: the host's event log of guest activity. Events are
// formatted as fixed-layout comma-separated records (K3ReqFillWriteLog),
// queued by the log requester and delivered by its own thread to a local log
// file, to a log server station (a level-3 remote procedure call) and to the
// security server.
#pragma once

#include <cstdio>

#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/kyu/kyu.hpp"

// Event record layout (479 bytes).
enum : u32 {
  K3LOG_REC_LEN = 479,
  K3LOG_REC_DATE = 0,
  K3LOG_REC_TIME = 9,
  K3LOG_REC_ADDR = 15,       // 32 bytes
  K3LOG_REC_SEQ = 48,        // 10 bytes
  K3LOG_REC_CODE = 71,       // 10 bytes
  K3LOG_REC_TEXT = 82,       // 160 bytes
  K3LOG_REC_FULLADDR = 242,  // 200 bytes
  K3LOG_REC_USER = 442,      // 37 bytes
};

// Request packet: the packet header, then the level-3 write-log call.
enum : u32 {
  K3LOG_PAC_SEQ = 28,   // u16 request sequence number
  K3LOG_PAC_MASK = 30,  // u8 log mask
  K3LOG_PAC_LEN = 31,   // u16 data length
  K3LOG_PAC_DATA = 33,  // the record
  K3LOG_WORK_LEN = 2728,
  K3LOG_WORK_PACKET = 160,  // the packet starts behind the DCB
  K3LOG_QUEUE_LEN = 8000,
  K3LOG_QSS_REC_LEN = 6416,
};

// Log mask bits.
enum : u8 {
  K3LOG_TO_SERVER = 0x01,
  K3LOG_TO_FILE = 0x02,
  K3LOG_TO_QSS = 0x04,
};

// Return codes.
enum : u16 {
  K3LOG_RC_NOMEM = 401,
  K3LOG_RC_FILE = 402,
  K3LOG_RC_FILEOPEN = 403,
  K3LOG_RC_NOLEVEL3 = 404,
  K3LOG_RC_REQOPEN = 406,
  K3LOG_RC_REQCLOSED = 407,
  K3LOG_RC_QUEUEFULL = 408,
  K3LOG_RC_TOOLONG = 411,
};

// The log service's part of the level-3 state.
struct K3LOGSTATE {
  u16 serverState;  // 0 no log server, 2 named, 4 last delivery failed
  KtlAddr server;
  u8* work;  // work area (null while the requester is closed)
  u16 requestSeq;
  K3HlpCirBuf queue;
  void (*completion)();
  u8 stop;
  u8 running;
  u16 fileState;  // 0 never opened, 1 open, 2 closed
  u16 flush;
  u32 local;
  u32 threadWrite;
  FILE* file;
};
K3LOGSTATE* K3LogGetState();

// The security-server login entry registered in KtlGlobals (pQssLogin).
typedef i32 (*K3QssLoginFn)(void* record, u32 flags);

u16 K3SerOpenLog(const char* path, u32 local, u16 flush);
u16 K3SerCloseLog();
u16 K3ReqOpenLog(void (*completion)(), void* threadArgument);
u16 K3ReqCloseLog();
u16 K3ReqWriteLogOpenGlobalServer(const KtlAddr* server);
u16 K3ReqWriteLogCloseGlobalServer();
u16 K3ReqWriteLog(u8 mask, const void* data, u16 length);
u16 K3ReqFillWriteLog(u8 code, char* text, u8 mask, const char* address, u32* sequence,
                      const char* user);
// Builds the 479-byte event record (as K3ReqFillWriteLog, without queueing).
void K3LogFormatRecord(char record[K3LOG_REC_LEN], u8 code, const char* text, const char* address,
                       u32* sequence, const char* user);
// The text of an event code (10 characters), or null.
const char* LogEventCode(u8 code);
void LogRPCPostHandler(DCB* dcb);
void K3LogThread(void* argument);
u16 SizeWithoutTrailingBlanks(const char* text);
void Ktl3SetKelInited(u8 inited);
