// File-manager records: the header, the shared field types, the in-memory
// forms and the conversion between memory and the little-endian packed wire
// form, one converter per record code.
//
// A record is {u16 code, u16 length, body}; a record buffer holds 5120 bytes
// (header plus at most 5116 body bytes). In memory a record is a host-order
// structure with the same fields in the same order (packed, fixed slots for
// texts inside the body, a text or raw block that ends the body takes the
// rest of the buffer). The wire form is built field by field, little-endian,
// and nothing is read or written beyond either buffer: a converter that would
// need to refuses the record (false), and such a record ends its session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ktl/kyu/kyu.hpp"

constexpr u16 QFM_RECORD_SIZE = 5120;
constexpr u16 QFM_HEADER_SIZE = 4;
constexpr u16 QFM_BODY_MAX = QFM_RECORD_SIZE - QFM_HEADER_SIZE;  // 5116
constexpr u16 QFM_CODE_COUNT = 98;                                // codes 0..97

constexpr u8 QFM_ALIGN_UNPACK = 0;  // wire -> memory
constexpr u8 QFM_ALIGN_PACK = 1;    // memory -> wire

// Record codes used by this module.
enum : u16 {
  QFM_INITINFO = 0x01,
  QFM_ERRORINFO = 0x03,
  QFM_ENDBATCH = 0x04,
  QFM_STAMP = 0x10,
  QFM_DRIVEINFOLIST = 0x11,
  QFM_DIRLIST = 0x12,
  QFM_FILELIST = 0x13,
  QFM_ICONLIST = 0x14,
  QFM_PROPERTYLIST = 0x15,
  QFM_MAKEDIR = 0x16,
  QFM_DELETEFILES = 0x17,
  QFM_RENAME = 0x18,
  QFM_QUERYSIZE = 0x19,
  QFM_DRIVEINFLIST = 0x1A,
  QFM_DELETEREPORT = 0x1B,
  QFM_DRIVEINFOLISTNEW = 0x1C,
  QFM_ALLOC = 0x20,
  QFM_SESSION = 0x21,
  QFM_SESSIONID = 0x23,
  QFM_ENDCOPYSESSIONS = 0x25,
  QFM_INFO = 0x26,
  QFM_COPY = 0x27,
  QFM_BROWSEEND = 0x2E,
  QFM_TRANSOPEN = 0x40,
  QFM_TRANSCHECKSUM = 0x4A,
};

#pragma pack(push, 1)
// A file date and time: day, month, year, minute, hour, hundredths, second.
struct FTime {
  u8 day;
  u8 month;
  u16 year;
  u8 minute;
  u8 hour;
  u8 hundredths;
  u8 second;
};
static_assert(sizeof(FTime) == 8);

// A 64-bit count as two halves, high half first (also on the wire).
struct KYU64 {
  u32 high;
  u32 low;
};
static_assert(sizeof(KYU64) == 8);

// One record in memory: header and body.
struct QfmRecord {
  u16 code;
  u16 length;  // in memory: the in-memory body length
  u8 body[QFM_BODY_MAX];
};
static_assert(sizeof(QfmRecord) == QFM_RECORD_SIZE);

// Session start (0x01): 34 bytes on the wire, 38 in memory.
struct QfmInitInfo {
  u16 version;
  u8 osKind;
  u8 sessionKind;
  u8 compression;
  u8 flag;
  u32 rights;
  u32 timeBias;
  u32 rights2;
  u32 rights3;
  u8 systemDrive;
  u32 extensions;
  u32 further1;
  u16 further2;
  u8 further3;
  u8 reserved[4];  // memory only
};
static_assert(sizeof(QfmInitInfo) == 38);

struct QfmErrorInfo {
  u32 error;
  u32 extended;
  u32 context1;
  u32 context2;
};

// The 25-byte operation answer.
struct QfmOpenAns {
  u32 sessionId;
  u32 error;
  u32 extended;
  KYU64 size;
  u32 flags;
  u8 extra;
};
static_assert(sizeof(QfmOpenAns) == 25);

// One entry of a drive list block.
struct QfmDriveEntry {
  u16 type;
  u16 state;
  u8 flag;
  char name[50];
};
static_assert(sizeof(QfmDriveEntry) == 55);

// A drive list block; the entries follow the count.
struct QfmDriveList {
  u16 reserved;
  u16 count;
  QfmDriveEntry entries[1];
};

// Directory and file list answers (0x12, 0x13).
struct QfmDirEntry {
  FTime written;
  u8 attributes;
  char name[300];
  char permissions[300];
};
struct QfmFileEntry {
  FTime written;
  u8 attributes;
  KYU64 size;
  char name[300];
  char permissions[300];
};

// BrowseEnd (0x2E): four words, then a property block or a drive list block.
struct QfmBrowseProps {
  FTime written, created, accessed;
  u8 attributes;
  u32 sizeHigh, sizeLow, allocHigh, allocLow;
  char name[300];
  char alternate[300];
  char path[260];
};
static_assert(sizeof(QfmBrowseProps) == 901);

struct QfmTransOpen {
  u32 flags;
  KYU64 size;
  u8 attributes;
  FTime written, created, accessed;
  char name[560];
};

// TransChecksum (0x4A): count, length of the last block, then count values.
struct QfmTransChecksum {
  u32 count;
  u32 lastLength;
  u32 values[1];
};

struct QfmInfo {
  u32 sessionId;
  u32 type;
  u32 error;
  u32 extended;
  char text[1];  // to the end of the record buffer
};
#pragma pack(pop)

// A wire or memory cursor with its limit.
struct QfmCursor {
  u8* pos;
  u8* end;
  u16 Left() const { return static_cast<u16>(end - pos); }
};

// Record converter: (in-memory record, wire cursor over the body, direction,
// request form). False refuses the record.
using QfmAlignFn = bool (*)(QfmRecord* rec, QfmCursor* wire, u8 direction, u8 requestForm);

// The converter of each code 0..97, or null for a code without converter.
extern const QfmAlignFn AlignProc[QFM_CODE_COUNT];
// The converter of a code; null for codes without one and for codes above 97.
QfmAlignFn QfmConverterOf(u16 code);

// Field converters: one field between memory and the cursor, which moves by
// the field's wire size. False (nothing moved) when the wire has no room.
bool AlignU8(u8* field, QfmCursor* wire, u8 direction);
bool AlignU16(u16* field, QfmCursor* wire, u8 direction);
bool AlignU32(u32* field, QfmCursor* wire, u8 direction);
bool AlignU64(KYU64* field, QfmCursor* wire, u8 direction);
bool AlignMEM(void* field, QfmCursor* wire, u16 length, u8 direction);
// A NUL-terminated text with its terminator; `capacity` is the memory slot.
// Unpacking needs the terminator on the wire and room for the text in the slot.
bool AlignDirZ(char* field, u16 capacity, QfmCursor* wire, u8 direction);
bool AlignFTime(FTime* field, QfmCursor* wire, u8 direction);
bool AlignOpenAns(QfmOpenAns* field, QfmCursor* wire, u8 direction);
// The 4-byte header alone.
bool AlignHdr(QfmRecord* rec, QfmCursor* wire, u8 direction);
// A user-command record: one u32 as the whole body (no table entry).
bool AlignUsercmd(QfmRecord* rec, QfmCursor* wire, u8 direction, u8 requestForm);

// Packs one in-memory record (header and rec->length body bytes) to `wire`
// (at most `room` bytes); the number of wire bytes, or -1 when the record
// does not convert or does not fit.
int QfmPackRecord(const QfmRecord* rec, u8* wire, u16 room, u8 requestForm);
// Unpacks the record at `wire` (`available` bytes from its header on) into
// `rec`; the wire bytes it took (header plus its length), or -1 when the
// header's length goes past `available` or the body does not convert.
int QfmUnpackRecord(QfmRecord* rec, const u8* wire, u16 available, u8 requestForm);

// Packs the in-memory records of `buffer` (`*length` bytes, stepped by
// in-memory length plus 4) in place into their wire form and sets `*length`
// to the packed total. False leaves the buffer unchanged: a record that
// overruns the buffer or does not convert, or a packed total above 5120.
bool QfmPackSendBuffer(u8* buffer, u16* length, u8 requestForm);
