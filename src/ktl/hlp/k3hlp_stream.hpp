// Circular stream buffers (the rings that carry packets between the
// transport's threads), thin wrappers around C file streams, string helpers,
// the MD5 check value of a buffer and stubs of services this platform lacks.
#pragma once

#include <cstdio>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// Circular stream buffer (caller-owned record). Empty when the positions are
// equal; one byte always stays unused.
struct K3HlpCirBuf {
  u32 readPos;   // 0..size (size counts as the end of the data area)
  u32 writePos;  // 0..size
  u32 size;      // bytes of the data area
  u8* data;      // kyu memory type 5
};

// 1 when the data area was allocated.
u32 K3HlpStreamCirAlloc(K3HlpCirBuf* buffer, u32 size);
void K3HlpStreamCirDeAlloc(K3HlpCirBuf* buffer);
u32 K3HlpStreamCirStored(const K3HlpCirBuf* buffer);
u32 K3HlpStreamCirFreeSpace(const K3HlpCirBuf* buffer);
// All or nothing: 1 when length bytes were transferred, else 0.
u32 K3HlpStreamCirRead(K3HlpCirBuf* buffer, void* destination, u32 length);
u32 K3HlpStreamCirWrite(K3HlpCirBuf* buffer, const void* source, u32 length);
// Length-prefixed records (u32 length, then the bytes), under lock 2.
u32 K3HlpStreamCirWriteLen(K3HlpCirBuf* buffer, const void* record, u32 length);
// The length of the record taken (0 when none). destination must hold the
// largest record written into this buffer.
u32 K3HlpStreamCirReadLen(K3HlpCirBuf* buffer, void* destination);

// MD5 of data into digest: 0, or 1 (digest untouched) when length exceeds 2048.
u16 K3HlpCalculateCheck(const u8* data, u16 length, u8 digest[16]);
char* K3HlpStrcpy(char* destination, const char* source);
i16 K3HlpStrCmp(const char* a, const char* b);
char* K3HlpStrUpr(char* text);
void K3HlpCvdKtlNameUpc(u8* name, u16 length);

// Files on C standard streams.
FILE* K3HlpOpenWriteAppendFile(const char* path);
FILE* K3HlpOpenReadFile(const char* path);
void K3HlpCloseFile(FILE* file);
u16 K3HlpWriteAppend(FILE* file, const void* data, u16 length);
u16 K3HlpReadFile(FILE* file, void* buffer, u16 length);
u16 K3HlpFlushFile(FILE* file);
// origin 0 start, 1 current, 2 end (other values: start). The new position.
u32 K3HlpFileSeek(FILE* file, u16 origin, i32 offset);
i32 K3HlpFileDelete(const char* path);
u32 K3HlpFileSize(FILE* file);

// Services this platform does not have: they return 0 and do nothing.
u32 K3HlpIsTerminalServicesEnabled();
void* K3HlpGlobMemAlloc(u32 size);
u32 K3HlpGlobMemFree(void* memory);
u32 K3HlpGlobSemAlloc();
u32 K3HlpGlobSemOpen();
u32 K3HlpGlobSemFree();
u32 K3HlpGlobSemClear();
u32 K3HlpGlobSemSet();
u32 K3HlpGlobSemWait();
void K3HlpLampPostMsg();
