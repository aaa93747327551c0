// The file manager's file-system layer: guest paths (drive prefix, '\'
// separators) turned into host paths, file handles, directories, directory
// enumeration into the record the guest protocol carries, and the time
// conversions. Every operation runs with the calling thread's identity and
// returns 0 or the system's error number. Sizes and positions are 64-bit.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

#include "filemanager/qfm_records.hpp"

// Path limits of one conversion pass and of an enumeration.
constexpr size_t kQfmPathPass1 = 777;
constexpr size_t kQfmPathPass2 = 559;
constexpr size_t kQfmDirPart = 260;
constexpr size_t kQfmPatternPart = 299;

// 4-byte time of day.
#pragma pack(push, 1)
struct ASTime {
  u8 minute;
  u8 hour;
  u8 hundredths;
  u8 second;
};

// One directory entry as the guest protocol wants it.
struct KYFindData {
  FTime written;   // modification
  FTime changed;   // status change (the guest's creation slot)
  FTime accessed;  // last access
  u8 attributes;   // 0x01 owner cannot write, 0x10 directory
  KYU64 size;
  KYU64 allocated;
  char name[300];
  char alternate[300];  // name, '\0', ten-character permission text, '\0'
  char path[260];
};
#pragma pack(pop)
static_assert(sizeof(KYFindData) == 901);

struct KYFindHandleRec {
  char pattern[kQfmPathPass1 + 1];
  char dir[kQfmDirPart + 1];
  char part[kQfmPatternPart + 1];
  char current[300];
  DIR* stream;
  struct stat status;
};
using KYFindHandle = KYFindHandleRec*;

extern int32_t TZBias;  // minutes; 10000 while not set

// One conversion pass; false (output emptied) when the result exceeds
// `limit` characters or `outSize`.
bool QfmConvertPathOnce(const char* guest, char* out, size_t outSize, size_t limit);
// Both passes (the "twice" operations); false when a pass does not fit.
bool QfmConvertPath(const char* guest, char* out, size_t outSize);

int KYFileDelete(const char* path);
int KYFileRename(const char* from, const char* to);
int KYDirCreate(const char* path);
int KYDirRemove(const char* path);
// Sets the permission bits from a mode text (positions 1..9) or, without
// one (null, or the rights handle values 0 and 1 cast to a pointer), from
// the attribute byte. Byte 0 leaves the mode as it is.
int KYSetFileAttributes(const char* path, u8 attributes, const char* modeText);
int KYFileGetTempNameInPath(char* out, size_t outSize, const char* guestPath);

int KYFileOpenRead(const char* path, int64_t* handle, u8 readWrite);
int KYFileOpenReadNoDeny(const char* path, int64_t* handle, u8 readWrite);
int KYFileOpenWriteNew(const char* path, int64_t* handle);
int KYFileOpenWrite(const char* path, int64_t* handle);
int KYFileCreate(const char* path, int64_t* handle);
int KYFileCreateSec(const char* path, int64_t* handle);
u32 KYFileClose(int64_t handle);
u32 KYFileCloseEx(int64_t handle, const char* path, u8 attributes, const FTime* written,
                  const FTime* created, const FTime* accessed, const char* modeText);
int KYFileTruncate(int64_t handle);
// Writes the whole buffer (repeating short writes) or fails.
int KYFileWrite(int64_t handle, const void* buffer, u32 length);
int KYFileRead(int64_t handle, void* buffer, u32 size);
int KYFileReadPartial(int64_t handle, void* buffer, u32 size, u32* count);
int KYFileSeek(int64_t handle, int64_t offset, int origin);
int KYFileTell(int64_t handle, u32* low, u32* high);
int KYFileSize(int64_t handle, u32* low, u32* high);

u32 KYFindFirst(const char* pattern, KYFindData* data, KYFindHandle* handle);
u32 KYFindNext(KYFindHandle handle, KYFindData* data);
u32 KYFindClose(KYFindHandle handle);
int UnxFindMatchFile(KYFindHandle handle, KYFindData* data);
// Fills `data` from a status (times, attributes, sizes, permission text).
void QfmFillFindData(const char* name, const struct stat* st, KYFindData* data);

int KYFileGMTTimeBiasGet();
void KYSecToASTime(u32 seconds, ASTime* out);
u32 KYASTimeToSec(const ASTime* t);
void FileTimeToFatTime(const FTime* t, u16* date, u16* time);
void FatTimeToFileTime(FTime* t, u16 date, u16 time);
void KYGMTTimeToLocalTime(FTime* t, int bias);
void KYLocalTimeToGMTTime(FTime* t);
int KYFindFirstTimeLess(const FTime* a, const FTime* b);
// Seconds since 1970 of a UTC `FTime`; -1 before 1970 or for a bad month.
int64_t QfmFTimeToSeconds(const FTime* t);
void QfmSecondsToFTime(int64_t seconds, FTime* out);

u16 KYDriveType(int drive);
int KYGetSystemDrive();
int KYFileNamToXFnam(char* out, size_t outSize, const char* guest);
int UnxFileName(char* out, size_t outSize, const char* guest);
