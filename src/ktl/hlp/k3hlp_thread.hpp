// Small services of the helper layer: driver threads with a start-up
// hand-shake, thread-safe byte counters, priorities, sleeping, the second
// counter, dates and day numbers, hex text, Adler-32, line speed, name tables
// and the stubs of a module loader this platform does not have.
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// Date record (4 bytes).
struct K3HLPDATE {
  u8 day;    // 1..31
  u8 month;  // 1..12
  u16 year;  // four digits
};
static_assert(sizeof(K3HLPDATE) == 4);

// Time record (4 bytes).
struct K3HLPTIME {
  u8 minute;
  u8 hour;
  u8 hundredths;  // always 0
  u8 second;
};
static_assert(sizeof(K3HLPTIME) == 4);

// Threads and counters.
// Starts a driver thread for the block and waits until it has released the
// block's start-up lock (K0CbStartSem). Returns the thread identifier or -1
// (block error 321: no lock left, 322: thread not started).
u32 K3HlpBeginK0CbThreadWithSem(K3HlpThreadStart start, u16 stackSize, K0Cb* block);
u8 K3HlpIncThreadSafeCount(u8* counter);
u8 K3HlpDecrementThreadSafeCount(u8* counter);
// Raises the calling thread a quarter of the way up its policy's priority
// range; without the right to do so (or under a real-time policy) nothing
// changes.
void K3HlpSetHighPrty();
void K3HlpSleep(u32 milliseconds);
// Seconds since 1 January 1970.
u32 K3HlpGetTickTime();
void K3HlpSetCallBack(DCB* dcb, DcbPost post);
typedef u32 (*K3HlpQfmRoutine)(void* argument);
u32 K3HlpQfmCallBack(void* argument, K3HlpQfmRoutine routine);
void K3HlpBeep();
void K3HlpFreeModule(void* module);
void* K3HlpLoadModule(const char* name);
void* K3HlpGetProcAddr(void* module, const char* name);
u16 K3HlpGetModName(void* module, char* name, u16 length);
char* K3HlpCreateFullName(char* name);

// Checksums and measurements.
u32 K3HlpAdler32(u32 adler, const u8* buffer, u16 length);
// Bytes per second from a level-2 port's counted bytes and timer ticks
// (1/18 s); 1 when nothing was measured.
u32 K3HlpLineSpeed(u32 totalBytes, u32 totalTicks);

// Dates and times (local time).
void K3HlpFillDate(char* text);  // exactly 8 characters, not terminated
void K3HlpGetDate(K3HLPDATE* date);
void K3HlpFillTime(char* text);  // exactly 5 characters, not terminated
void K3HlpGetTime(K3HLPTIME* time);
u32 K3HlpDateToNum(const K3HLPDATE* date);
void K3HlpNumToDate(u32 day, K3HLPDATE* date);
// Weekday 0 = Monday .. 6 = Sunday. Returns the month.
u16 DateFromNum(u32 day, u32* year, u16* month, u16* dayOfMonth, u16* weekday);

// Text.
char* K3HlpStrNorm(char* text);
char* K3HlpStrPatch(char* text, u16 width);
u8* AToHex(u8* bytes, const char* hex, u16 digits);
void HexToA(char* text, const u8* bytes, u16 count);
void K3HlpIpxMakeAsciiAdr(const u8* bytes, char* text, u16 count);
u16 K3HlpMemCount();
const char* K3HlpProtocolStr(u32 protocol);
const char* K3HlpSnmStr(u32 command);
const char* K3HlpRcvCmdStr(u32 mode);
