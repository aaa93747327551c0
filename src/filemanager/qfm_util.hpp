// Plain helper functions of the file manager: texts, 64-bit counts held as
// two halves, hex text, path splitting, environment substitution, wildcard
// matching and thin wrappers of the transport's helper layer. Functions that
// write into a caller's buffer take its size and never write past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filemanager/qfm_records.hpp"
#include "ktl/core/ktl_types.hpp"

int KYstricmp(const char* a, const char* b);
const char* KYstrchr(const char* text, int c);
const char* KYstrrchr(const char* text, int c);
char* KYstrupr(char* text);
char* KYstrnorm(char* text);
void KYStrCleanTicks(char* text);
void KYStripFileName(char* text);
const char* KYgetenv(const char* name);

void KYU64Add(KYU64* a, const KYU64* b);
void KYU64Sub(KYU64* a, const KYU64* b);
void KYU64Zero(KYU64* a);
int KYU64Mult(KYU64* out, u32 a, u32 b);
int KYU64Comp(const KYU64* a, const KYU64* b);
u32 KYU64Percent(const KYU64* total, const KYU64* part);
int Int64toKYU64(const int64_t* value, KYU64* out);
int KYU64toInt64(int64_t* out, const KYU64* value);

// Hex text to bytes: `length` characters into length/2 (rounded up) bytes
// of `out` (`outSize` bytes). Null when a character is not a hex digit
// (the conversion still runs to the end) or when `out` is too small.
u8* KYStrToHex(const char* text, u8* out, u16 length, size_t outSize);

u32 KYTime();

// Splits a path after its last '\' (or, without one, its last ':') into
// directory (with the separator) and name. Either output may be null.
// False, with the outputs emptied, when a part does not fit its buffer.
bool KYParseName(const char* path, char* dir, size_t dirSize, char* name, size_t nameSize);
// Splits a path at its last '.' (not the first character) into base and
// extension; same rules for the outputs.
bool KYParseExt(const char* path, char* base, size_t baseSize, char* ext, size_t extSize);

// Replaces every %NAME% of `text` that names one of the file manager's
// folders ("%TEMP%", "%RootConfig%") with its value; the environment is not
// consulted (an unknown name, or an unclosed '%', stays as written). `work`
// and `name` are the caller's work buffers. Returns `text`, or null with
// `text` unchanged when the result would not fit one of the buffers.
char* KYStrSubstSet(char* text, size_t textSize, char* work, size_t workSize, char* name,
                    size_t nameSize);

int KYIsFileCompressed(const char* name);
// Shortens a path longer than `maximum` in place by dots in its middle; a
// maximum below 6 cuts the path to `maximum` characters.
void KYCompactPath(char* path, size_t maximum);

// Wildcard match of the whole text ('?' one character, '*' any run, other
// characters without regard to case), in time linear in pattern and text
// for each star; no recursion.
int patimat(const char* pattern, const char* text);
// Matches name and extension (as "name.ext", at most 299 characters; a
// longer pair does not match) against the pattern; "*.*" matches all.
int CheckMask(const char* name, const char* extension, const char* pattern);

u8 CompressConvertFromGuest(u8 choice);

void* MemoryAlloc(u32 size, u32 type);
int MemoryFree(void* variable);
void ConvertToKTLName(u8 name[32]);
u32 KTLBeginThread(void (*start)(void*), u16 stackSize, void* argument);

// A file-list row and its entry record: the entry's first five fields point
// at its five text areas (300, 156, 8, 20 and 10 bytes).
struct QfmFileLVEntry {
  char* text[5];
  char name[300];
  char ext[156];
  char date[8];
  char size[20];
  char attributes[10];
};
struct QfmFileLVRow {
  u32 index;
  u32 reserved[3];
  QfmFileLVEntry* entry;
};
void SetupFileLVRec(QfmFileLVRow* row, QfmFileLVEntry* entry);

// Writes a control block to the transport log.
void DumpDcbData(const DCB* dcb);
