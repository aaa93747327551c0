// The KTL trace log: a fine-grained trace of the procedural layers, written in
// small pieces into a ring in a System V shared-memory segment (so that the
// trace of a running engine can be read by another process and dumped to a
// file on request) and optionally copied to a plain text file.
//
// Configuration (private profile, section KTL): KTLLOGKB ring size in units of
// 1000 bytes (default 20000; 0 = no ring), LogToFile file-copy mode (0 off,
// 1 on, 2 on with a flush after every text), LogFile file name
// (default "ktllog.txt").
#pragma once

#include <cstdint>
#include <ctime>

#include "ktl/kyu/kyu.hpp"

// Module masks.
enum : u32 {
  K3LOG_MOD_KTL = 1,
  K3LOG_MOD_QFMNT = 2,
  K3LOG_MOD_AMCONFIG = 4,
  K3LOG_MOD_QHOSTSVC = 8,
  K3LOG_MOD_HOSTGUEST = 16,
  K3LOG_MOD_DRIVER = 32,
  K3LOG_MOD_QRP = 64,
  K3LOG_MOD_ZAROVOV = 128,
  K3LOG_MOD_QSDK = 256,
};

// Severity masks.
enum : u32 {
  K3LOG_SEV_TRACE = 1,
  K3LOG_SEV_DEBUG = 2,
  K3LOG_SEV_INFO = 4,
  K3LOG_SEV_WARNING = 8,
  K3LOG_SEV_ERROR = 16,
  K3LOG_SEV_FATAL = 32,
};

// Fixed key of the ring's shared-memory segment.
constexpr int K3HLP_LOG_SHM_KEY = 79340;
// The key this installation uses: the fixed key, or under ZELVO_ROOT one
// derived from the root.
int K3HlpLogKey();
// Layout of the ring's header.
constexpr u32 K3HLP_LOG_HDR = 9;

void K3HlpInitLogging();
u32 K3HlpAllocLog();
void K3HlpFreeLog();
// Closes the file copy of the log (also done by K3HlpFreeLog); the next text
// reads its settings again, as the installation root or its settings may
// have changed.
void K3HlpCloseLogFile();
void K3HlpCloseLogging();
// The ring's address and size, or null when there is no ring.
void* K3HlpGetLog(u64* size);
u8 K3HlpDumpLog(const char* path);
u8 K3HlpDumpLogEx(const char* path, u8 append);

// The clock whose seconds stamp the ring's lines (tests); null: the system
// clock. Set it while no text is written.
void K3HlpSetTraceClock(std::time_t (*now)());

// The low-level writer; callers hold lock 4.
void KTLWriteLog(u32 module, u32 severity, const char* text);

const char* GetModuleName(u32 mask);
const char* GetLogSeverity(u32 mask);
u32 K3HlpGetLoggedModules();
u32 K3HlpGetLoggedSeverities();

// Formatters: each writes its texts under lock 4, taken once per call after
// the values are formatted.
void K3HlpWriteLog(u32 module, u32 severity, const char* text);
void K3HlpWriteLogStr(u32 module, u32 severity, const char* text1, const char* text2);
void K3HlpWriteLogStr3(u32 module, u32 severity, const char* text1, const char* text2,
                       const char* text3);
// flags with bit 0x8000 (callers pass -1): lower the indentation, then write;
// other flags (callers pass 1): write, then raise the indentation.
void K3HlpWriteLogIndent(u32 module, u32 severity, i32 flags, const char* text);
void K3HlpWriteLogU16(u32 module, u32 severity, const char* format, u16 value);
void K3HlpWriteLogU32(u32 module, u32 severity, const char* format, u32 value);
void K3HlpWriteLogUXX(u32 module, u32 severity, const char* format, std::uintptr_t value);
void K3HlpWriteLogPtr(u32 module, u32 severity, const char* format, std::uintptr_t value1,
                      std::uintptr_t value2);
// The texts of buffers (up to their first 0 byte) and the text names of
// K3HlpWriteLogKtlName are written escaped as LogText escapes them: they
// mostly come with the peers' packets.
void K3HlpWriteLogPU8(u32 module, u32 severity, const void* buffer, u32 length);
void K3HlpWriteLogStrPU8(u32 module, u32 severity, const char* text, const void* buffer,
                         u32 length);
void K3HlpWriteLogPU8Hex(u32 module, u32 severity, const void* buffer, u16 length);
void K3HlpWriteLogStrPU8Hex(u32 module, u32 severity, const char* text, const void* buffer,
                            u16 length);
void K3HlpWriteLogKtlName(u32 module, u32 severity, const char* text, const void* name, u16 length);
void K3HlpWriteLogSegOff(u32 module, u32 severity, const char* text, const void* pointer);
void K3HlpWriteProtLog(u32 module, u32 severity, u32 protocol, const char* message, i32 error);
