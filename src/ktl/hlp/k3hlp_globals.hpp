// The process-wide transport record (KtlGlobals) and the numbered locks.
//
// A numbered lock is identified by a small integer (SemNumber, 0..4999)
// instead of a handle, so that plain records can carry the lock guarding them
// as a 16-bit number. Numbers 0..49 are fixed, well-known locks that come into
// existence at their first take; 50..4999 are handed out by K3HlpSemAlloc.
// Locks have no owner: any thread may release a lock, which makes them serve
// as binary wake-up events too (a release wakes the thread waiting to take it).
#pragma once

#include "ktl/kyu/kyu.hpp"

typedef u32 SemNumber;

enum : u32 {
  K3HLP_SEM_COUNT = 5000,      // lock numbers 0..4999
  K3HLP_SEM_FIRST_ALLOC = 50,  // first number handed out by K3HlpSemAlloc
  K3HLP_INDENT_MAX = 69,       // characters of the trace indentation text
};

// Fixed lock numbers.
enum : u32 {
  K3SEM_LOGSERVICE = 0,    // the level-3 log service's output file
  K3SEM_LOGREQUEST = 1,    // the log requester's work area and ring
  K3SEM_STREAMCIRLEN = 2,  // every length-prefixed circular stream buffer
  K3SEM_TRACELOG = 4,      // the KTL trace log
  K3SEM_K0RECVPOST = 5,    // level-0 receive completion
  K3SEM_KTL2 = 6,          // level 2
  K3SEM_K1NET = 7,         // level-1 listen, call, hang-up and pool handling
  K3SEM_K1SEND = 8,        // level-1 send
  K3SEM_K1RECVPOST = 9,    // level-1 receive completion
  K3SEM_SEMALLOC = 10,     // the allocation of numbered locks
  K3SEM_COUNTERS = 15,     // thread-safe byte counters
  K3SEM_SNM = 19,          // sub-net manipulation and owner RPC state
  K3SEM_SENDRINGS = 20,    // the level-0 and level-1 send rings
  K3SEM_QNS = 21,          // the QNS client state
  K3SEM_SOCKETS = 22,      // the socket function table and name lookups
  K3SEM_K1SERVICEWAKE = 25,
  K3SEM_LOGTHREADWAKE = 27,
  K3SEM_QNSSENDWAKE = 28,
  K3SEM_QNSRECVRING = 29,
  K3SEM_QNSSENDWAIT = 30,
  K3SEM_K1BCTABLE = 31,
  K3SEM_KEL = 32,
  K3SEM_TCPCONN = 33,
  K3SEM_K0THREADSTART = 38,
  K3SEM_HTTPSOCKET = 39,
};

// Lock states.
enum : u32 {
  K3SEM_UNUSED = 0,
  K3SEM_FREE = 1,
  K3SEM_TAKEN = 2,
};

// The process-wide transport record: a plain record, zeroed by
// K3HlpAllocGlobals. Fields are added by the layers that use them; references
// to records of layers above are kept as void*. The numbered locks' tables
// (a mutex, a condition variable and a state per number, and the count of
// allocated numbers) are a separate static structure that lives as long as
// the process: zeroing the record never disturbs a lock that a thread holds or
// waits for.
struct KtlGlobals {
  u8 allocated;  // 0xFF once K3HlpAllocGlobals has initialised the record

  // Trace log (ring in System V shared memory, indentation).
  i32 logSegmentId;
  u8* logRing;
  u64 logRingSize;  // bytes; 0 = no in-memory ring
  u8 logSetUp;      // 0xFF once K3HlpAllocLog ran
  i32 indentLevel;  // 0..69
  char indentText[K3HLP_INDENT_MAX + 1];

  // Random numbers of the helper layer.
  u32 randState;
  u8 kelInited;  // the encryption layer is running

  // Transport open state.
  void* glopMain;  // the open parameters (GlopMain)
  void* level2LockFields;
  u8 runService;  // thread run flags: 0 not started, 1 running, 2 asked to stop, 3 stopped
  u8 runTimer;
  u8 runUser;
  void* serviceRing;  // circular stream buffer filled by level 0
  u16 displaySendBytes;
  u16 displayReceiveBytes;
  u8 spdUpSafeLine;
  u16 maxTestPacketSize;
  u16 bytesTickSlow;
  u16 minPacketSize;
  u8 packetSizeTestDisabled;
  void* stationRoutes;
  u32 stationRouteCapacity;

  // Registered by other layers.
  void* socketFunctions;  // socket function table of the TCP/IP driver
  void* listenerTable;    // listener table of the TCP driver
  void* k3OpenState;      // level-3 open state
  void* qnsClient;        // name-server client state
  void* pQssLogin;        // security-server login routine
};

KtlGlobals* K3HlpGetGlobals();
KtlGlobals* K3HlpAllocGlobals();
KtlGlobals* K3HlpFreeGlobals();

void K3HlpSerializeAccess(SemNumber n);
// 1 when the lock was taken, 0 on time-out or for an unused allocated number.
u32 K3HlpSerializeAccessTimo(SemNumber n, u32 milliseconds);
void K3HlpGiveUpSerialization(SemNumber n);
void K3HlpInitSerialization(SemNumber n);
void K3HlpInitClearSerialization(SemNumber n);
// A new lock number (50..4999) in the free state, or 0 when none is left.
u16 K3HlpSemAlloc();
void K3HlpSemFree(SemNumber n);
void K3HlpSemFreeZero(u16* n);
void K3HlpSemFreeZero(u32* n);
void K3HlpFreeAllSemaphores();

// The state of lock n (K3SEM_UNUSED, K3SEM_FREE or K3SEM_TAKEN; K3SEM_UNUSED
// for numbers above 4999) and the number of locks handed out by K3HlpSemAlloc.
u32 K3HlpSemState(SemNumber n);
// The number of threads waiting to take lock n.
u32 K3HlpSemWaiters(SemNumber n);
u16 K3HlpSemAllocCount();
