// Conversion of file-manager records between memory and wire. Each record's
// layout is a short list of field steps, run by one interpreter in either
// direction; the steps with counts or choices (drive lists, icon bytes,
// block checksums, browse ends, optional second texts) check their counts
// against both buffers before they move anything.
#include "filemanager/qfm_records.hpp"

#include <cstring>
#include <utility>

namespace {

// Little-endian field access on the wire.
inline u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline u32 Get32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Field steps of a layout.
enum Step : u8 {
  kEnd,
  kU8,
  kU16,
  kU32,
  kU64,
  kFTime,
  kMem,         // arg: bytes
  kText,        // arg: memory slot; NUL-terminated text inside the body
  kTextRest,    // a NUL-terminated text that ends the body
  kRawRest,     // the rest of the body, copied unchanged
  kPad,         // arg: memory-only bytes
  kOpenAns,     // the 25-byte operation answer
  kDriveList,   // u16 reserved, u16 count, count x 55-byte entries
  kDriveInf,    // u16 reserved, u16 count, count x 208-byte entries
  kTail,        // arg: memory slot; optional second text (directory lists)
  kIconBytes,   // u16 count, count bytes
  kChecksums,   // u32 count, u32, count x u32
  kBrowseTail,  // property block at body length 917, else a drive list block
  kSkipByte,    // one reserved wire byte, no memory
  kEmptyEnds,   // an empty body is the whole record
};
struct Field {
  Step step;
  u16 arg;
};

// The state of one conversion: memory cursor and wire cursor.
struct Run {
  u8* mem;
  u8* memEnd;
  u8* memRestEnd;  // pack: end of the in-memory body; unpack: end of the buffer
  QfmCursor* wire;
  u8 dir;
  u8* wireStart;
};

bool RunSteps(Run* r, const Field* f);

bool MemRoom(const Run* r, size_t n) { return static_cast<size_t>(r->memEnd - r->mem) >= n; }

bool IntStep(Run* r, unsigned width) {
  if (!MemRoom(r, width) || r->wire->Left() < width) return false;
  u8* w = r->wire->pos;
  if (r->dir == QFM_ALIGN_PACK) {
    if (width == 1) {
      w[0] = r->mem[0];
    } else if (width == 2) {
      u16 v;
      std::memcpy(&v, r->mem, 2);
      Put16(w, v);
    } else {
      u32 v;
      std::memcpy(&v, r->mem, 4);
      Put32(w, v);
    }
  } else {
    if (width == 1) {
      r->mem[0] = w[0];
    } else if (width == 2) {
      u16 v = Get16(w);
      std::memcpy(r->mem, &v, 2);
    } else {
      u32 v = Get32(w);
      std::memcpy(r->mem, &v, 4);
    }
  }
  r->mem += width;
  r->wire->pos += width;
  return true;
}

bool MemStep(Run* r, u16 n) {
  if (!MemRoom(r, n) || r->wire->Left() < n) return false;
  if (r->dir == QFM_ALIGN_PACK)
    std::memcpy(r->wire->pos, r->mem, n);
  else
    std::memcpy(r->mem, r->wire->pos, n);
  r->mem += n;
  r->wire->pos += n;
  return true;
}

// A text with its terminator. `slot` is the memory room for it (text and
// terminator); `rest` marks a text that ends the body: on unpack it takes
// what is left of the body when the terminator is missing.
bool TextStep(Run* r, size_t slot, bool rest, bool memExact = false) {
  if (!MemRoom(r, slot)) return false;
  if (r->dir == QFM_ALIGN_PACK) {
    const size_t n = strnlen(reinterpret_cast<const char*>(r->mem), slot);
    if (n == slot || r->wire->Left() < n + 1) return false;
    std::memcpy(r->wire->pos, r->mem, n + 1);
    r->wire->pos += n + 1;
  } else {
    const size_t left = r->wire->Left();
    const size_t n = strnlen(reinterpret_cast<const char*>(r->wire->pos), left);
    if (n == left && !rest) return false;  // no terminator inside the body
    if (n + 1 > slot) return false;
    std::memcpy(r->mem, r->wire->pos, n);
    r->mem[n] = 0;
    r->wire->pos += n < left ? n + 1 : n;
    if (memExact) slot = n + 1;
  }
  // A text that ends the body takes only its own bytes in memory.
  if (memExact && r->dir == QFM_ALIGN_PACK)
    slot = strnlen(reinterpret_cast<const char*>(r->mem), slot) + 1;
  r->mem += slot;
  return true;
}

const Field kOpenAnsSteps[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kU64, 0},
                               {kU32, 0}, {kU8, 0},  {kEnd, 0}};
const Field kFTimeSteps[] = {{kU8, 0}, {kU8, 0}, {kU16, 0}, {kU8, 0},
                             {kU8, 0}, {kU8, 0}, {kU8, 0},  {kEnd, 0}};
const Field kDriveEntry[] = {{kU16, 0}, {kU16, 0}, {kU8, 0}, {kMem, 50}, {kEnd, 0}};
const Field kDriveInfEntry[] = {{kU16, 0}, {kU16, 0}, {kU32, 0}, {kU32, 0},  {kU32, 0},
                                {kU32, 0}, {kU32, 0}, {kU32, 0}, {kMem, 50}, {kMem, 50},
                                {kMem, 80}, {kEnd, 0}};
const Field kBrowseProps[] = {{kFTime, 0}, {kFTime, 0}, {kFTime, 0}, {kU8, 0},
                              {kU32, 0},   {kU32, 0},   {kU32, 0},   {kU32, 0},
                              {kMem, 300}, {kMem, 300}, {kMem, 260}, {kEnd, 0}};

// A counted list: u16 reserved, u16 count, count entries of `entry`. The
// count is checked against what the wire (unpack) or memory (pack) holds.
bool CountedList(Run* r, const Field* entry, u16 wireSize, u16 memSize) {
  if (!MemRoom(r, 4) || r->wire->Left() < 4) return false;
  u16 count;
  if (r->dir == QFM_ALIGN_PACK)
    std::memcpy(&count, r->mem + 2, 2);
  else
    count = Get16(r->wire->pos + 2);
  const size_t wireNeed = 4 + static_cast<size_t>(count) * wireSize;
  const size_t memNeed = 4 + static_cast<size_t>(count) * memSize;
  if (r->wire->Left() < wireNeed || !MemRoom(r, memNeed)) return false;
  if (r->dir == QFM_ALIGN_PACK && r->mem + memNeed > r->memRestEnd) return false;
  if (!IntStep(r, 2) || !IntStep(r, 2)) return false;
  for (u16 i = 0; i < count; ++i)
    if (!RunSteps(r, entry)) return false;
  return true;
}

bool RunSteps(Run* r, const Field* f) {
  for (; f->step != kEnd; ++f) {
    bool ok = true;
    switch (f->step) {
      case kEnd:
        break;
      case kU8:
        ok = IntStep(r, 1);
        break;
      case kU16:
        ok = IntStep(r, 2);
        break;
      case kU32:
        ok = IntStep(r, 4);
        break;
      case kU64:
        ok = IntStep(r, 4) && IntStep(r, 4);
        break;
      case kFTime:
        ok = RunSteps(r, kFTimeSteps);
        break;
      case kMem:
        ok = MemStep(r, f->arg);
        break;
      case kText:
        ok = TextStep(r, f->arg, false);
        break;
      case kTextRest: {
        const u8* limit = r->dir == QFM_ALIGN_PACK ? r->memRestEnd : r->memEnd;
        if (r->mem >= limit) return false;
        ok = TextStep(r, static_cast<size_t>(limit - r->mem), true, true);
        break;
      }
      case kRawRest: {
        if (r->dir == QFM_ALIGN_PACK) {
          if (r->mem > r->memRestEnd) return false;
          const size_t n = static_cast<size_t>(r->memRestEnd - r->mem);
          if (n > r->wire->Left()) return false;
          ok = MemStep(r, static_cast<u16>(n));
        } else {
          ok = MemStep(r, r->wire->Left());
        }
        break;
      }
      case kPad:
        if (!MemRoom(r, f->arg)) return false;
        if (r->dir == QFM_ALIGN_UNPACK) std::memset(r->mem, 0, f->arg);
        r->mem += f->arg;
        break;
      case kOpenAns:
        ok = RunSteps(r, kOpenAnsSteps);
        break;
      case kDriveList:
        ok = CountedList(r, kDriveEntry, 55, 55);
        break;
      case kDriveInf:
        ok = CountedList(r, kDriveInfEntry, 208, 208);
        break;
      case kTail: {
        // Unpack: a second text only when more than one byte is left of the
        // body. Pack: only when the memory slot holds a text.
        if (!MemRoom(r, f->arg)) return false;
        bool present;
        if (r->dir == QFM_ALIGN_PACK)
          present = r->mem[0] != 0;
        else
          present = r->wire->Left() > 1;
        if (present) {
          ok = TextStep(r, f->arg, true);
        } else {
          if (r->dir == QFM_ALIGN_UNPACK) r->mem[0] = 0;
          r->mem += f->arg;
        }
        break;
      }
      case kIconBytes: {
        if (!MemRoom(r, 2) || r->wire->Left() < 2) return false;
        u16 n;
        if (r->dir == QFM_ALIGN_PACK)
          std::memcpy(&n, r->mem, 2);
        else
          n = Get16(r->wire->pos);
        if (r->wire->Left() < 2u + n || !MemRoom(r, 2u + n)) return false;
        ok = IntStep(r, 2) && MemStep(r, n);
        break;
      }
      case kChecksums: {
        if (!MemRoom(r, 8) || r->wire->Left() < 8) return false;
        u32 n;
        if (r->dir == QFM_ALIGN_PACK)
          std::memcpy(&n, r->mem, 4);
        else
          n = Get32(r->wire->pos);
        if (n > QFM_BODY_MAX / 4) return false;
        if (r->wire->Left() < 8 + 4 * n || !MemRoom(r, 8 + 4 * n)) return false;
        for (u32 i = 0; ok && i < n + 2; ++i) ok = IntStep(r, 4);
        break;
      }
      case kBrowseTail: {
        // The memory form tells its kind by its in-memory length, the wire
        // form by its body length.
        const size_t total = r->dir == QFM_ALIGN_PACK
                                 ? static_cast<size_t>(r->memRestEnd - (r->mem - 16))
                                 : static_cast<size_t>(r->wire->end - r->wireStart);
        if (total == 917) {
          ok = RunSteps(r, kBrowseProps);
        } else if (r->dir == QFM_ALIGN_PACK && r->mem >= r->memRestEnd) {
          // No further data: an empty drive list block.
          if (r->wire->Left() < 4) return false;
          Put16(r->wire->pos, 0);
          Put16(r->wire->pos + 2, 0);
          r->wire->pos += 4;
        } else {
          ok = CountedList(r, kDriveEntry, 55, 55);
        }
        break;
      }
      case kEmptyEnds:
        if (r->dir == QFM_ALIGN_PACK ? r->mem >= r->memRestEnd : r->wire->Left() == 0) return true;
        break;
      case kSkipByte:
        if (r->dir == QFM_ALIGN_PACK) {
          if (r->wire->Left() < 1) return false;
          *r->wire->pos++ = 0;
        } else if (r->wire->Left() > 0) {
          ++r->wire->pos;
        }
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Layouts: one for both forms, or request and answer forms.
struct Layout {
  const Field* request;
  const Field* answer;
};

const Field kNone[] = {{kEnd, 0}};
const Field kInitInfo[] = {{kU16, 0}, {kU8, 0},  {kU8, 0},  {kU8, 0},  {kU8, 0},
                           {kU32, 0}, {kU32, 0}, {kU32, 0}, {kU32, 0}, {kU8, 0},
                           {kU32, 0}, {kU32, 0}, {kU16, 0}, {kU8, 0},  {kPad, 4},
                           {kEnd, 0}};
const Field kU32x1[] = {{kU32, 0}, {kEnd, 0}};
const Field kU32x2[] = {{kU32, 0}, {kU32, 0}, {kEnd, 0}};
const Field kU32x3[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kEnd, 0}};
const Field kU32x4[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kU32, 0}, {kEnd, 0}};
const Field kStamp[] = {{kU16, 0}, {kEnd, 0}};
const Field kRaw[] = {{kRawRest, 0}, {kEnd, 0}};
const Field kPath[] = {{kTextRest, 0}, {kEnd, 0}};
const Field kOpenAnswer[] = {{kOpenAns, 0}, {kEnd, 0}};
const Field kDriveListAns[] = {{kDriveList, 0}, {kEnd, 0}};
const Field kDirAns[] = {{kEmptyEnds, 0}, {kFTime, 0}, {kU8, 0}, {kText, 300}, {kTail, 300}, {kEnd, 0}};
const Field kFileAns[] = {{kEmptyEnds, 0}, {kFTime, 0}, {kU8, 0},   {kU64, 0},
                          {kText, 300}, {kTail, 300}, {kEnd, 0}};
const Field kIconAns[] = {{kIconBytes, 0}, {kEnd, 0}};
const Field kPropReq[] = {{kU8, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kPropAns[] = {{kMem, 260}, {kMem, 300}, {kMem, 300}, {kU64, 0}, {kU64, 0},
                          {kU8, 0},    {kFTime, 0}, {kFTime, 0}, {kFTime, 0}, {kEnd, 0}};
const Field kDeleteFilesReq[] = {{kU32, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kDeleteFilesAns[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kRenameReq[] = {{kMem, 560}, {kMem, 560}, {kEnd, 0}};
const Field kQuerySizeReq[] = {{kU8, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kQuerySizeAns[] = {{kU8, 0}, {kU32, 0}, {kU32, 0}, {kU32, 0}, {kEnd, 0}};
const Field kDriveInfAns[] = {{kDriveInf, 0}, {kEnd, 0}};
const Field kDeleteReportAns[] = {{kU32, 0},   {kU32, 0},   {kU32, 0}, {kFTime, 0},
                                  {kFTime, 0}, {kFTime, 0}, {kU8, 0},  {kU64, 0},
                                  {kTextRest, 0}, {kEnd, 0}};
const Field kDriveNewAns[] = {{kMem, 260}, {kMem, 260}, {kMem, 260}, {kMem, 260},
                              {kMem, 260}, {kMem, 260}, {kMem, 260}, {kMem, 260},
                              {kMem, 260}, {kMem, 260}, {kDriveList, 0}, {kEnd, 0}};
const Field kInfo[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kU32, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kCopy[] = {{kU32, 0},   {kU32, 0},   {kU32, 0}, {kFTime, 0},
                       {kMem, 300}, {kMem, 300}, {kEnd, 0}};
const Field kRun[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kMem, 560}, {kTextRest, 0}, {kEnd, 0}};
const Field kBrowse[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kBrowseEnd[] = {{kU32, 0}, {kU32, 0}, {kU32, 0}, {kU32, 0}, {kBrowseTail, 0}, {kEnd, 0}};
const Field kDelete[] = {{kU32, 0}, {kU32, 0}, {kTextRest, 0}, {kEnd, 0}};
const Field kRunNew[] = {{kU32, 0},   {kU32, 0},   {kU32, 0},  {kU32, 0},  {kMem, 560},
                         {kMem, 560}, {kMem, 33},  {kMem, 65}, {kMem, 257}, {kEnd, 0}};
const Field kOpenAnsNew[] = {{kOpenAns, 0}, {kFTime, 0}, {kFTime, 0}, {kFTime, 0},
                             {kU8, 0},      {kU32, 0},   {kU32, 0},   {kEnd, 0}};
const Field kTransOpen[] = {{kU32, 0},   {kU64, 0},   {kU8, 0},     {kFTime, 0},   {kFTime, 0},
                            {kFTime, 0}, {kText, 560}, {kSkipByte, 0}, {kEnd, 0}};
const Field kChecksum[] = {{kChecksums, 0}, {kEnd, 0}};

constexpr Layout Same(const Field* f) { return {f, f}; }

// The layout of each code; {null, null} for a code without converter.
constexpr Layout LayoutOf(unsigned code) {
  switch (code) {
    case 0x01: return Same(kInitInfo);
    case 0x03: return Same(kU32x4);
    case 0x10: return Same(kStamp);
    case 0x11: return {kNone, kDriveListAns};
    case 0x12: return {kRaw, kDirAns};
    case 0x13: return {kRaw, kFileAns};
    case 0x14: return {kRaw, kIconAns};
    case 0x15: return {kPropReq, kPropAns};
    case 0x16: return {kPath, kOpenAnswer};
    case 0x17: return {kDeleteFilesReq, kDeleteFilesAns};
    case 0x18: return {kRenameReq, kOpenAnswer};
    case 0x19: return {kQuerySizeReq, kQuerySizeAns};
    case 0x1A: return {kNone, kDriveInfAns};
    case 0x1B: return {kNone, kDeleteReportAns};
    case 0x1C: return {kNone, kDriveNewAns};
    case 0x20: return Same(kU32x3);
    case 0x21: return Same(kRaw);
    case 0x23: case 0x2F: case 0x31: case 0x32: case 0x35:
    case 0x36: case 0x38: case 0x3A: case 0x3C:
      return Same(kU32x1);
    case 0x26: return Same(kInfo);
    case 0x27: return Same(kCopy);
    case 0x28: case 0x2C: case 0x34: case 0x37: case 0x39: case 0x3B: case 0x3D: case 0x61:
      return Same(kU32x3);
    case 0x29: case 0x41: return Same(kOpenAnswer);
    case 0x2A: case 0x30: return Same(kU32x2);
    case 0x2B: return Same(kRun);
    case 0x2D: return Same(kBrowse);
    case 0x2E: return Same(kBrowseEnd);
    case 0x33: case 0x60: return Same(kDelete);
    case 0x3E: return Same(kRunNew);
    case 0x3F: case 0x55: return Same(kOpenAnsNew);
    case 0x40: case 0x52: return Same(kTransOpen);
    case 0x42: case 0x46: return Same(kRaw);
    case 0x43: case 0x47: case 0x49: case 0x51: return Same(kU32x1);
    case 0x44: return Same(kNone);
    case 0x45: case 0x53: case 0x4C: return Same(kU32x2);
    case 0x4A: return Same(kChecksum);
    default: return {nullptr, nullptr};
  }
}

bool Convert(const Field* steps, QfmRecord* rec, QfmCursor* wire, u8 direction) {
  Run r;
  r.mem = rec->body;
  r.memEnd = rec->body + QFM_BODY_MAX;
  r.memRestEnd = direction == QFM_ALIGN_PACK
                     ? rec->body + (rec->length < QFM_BODY_MAX ? rec->length : QFM_BODY_MAX)
                     : r.memEnd;
  r.wire = wire;
  r.dir = direction;
  r.wireStart = wire->pos;
  u8* const start = wire->pos;
  if (!RunSteps(&r, steps)) {
    wire->pos = start;
    return false;
  }
  if (direction == QFM_ALIGN_UNPACK) rec->length = static_cast<u16>(r.mem - rec->body);
  return true;
}

template <unsigned Code>
bool AlignCode(QfmRecord* rec, QfmCursor* wire, u8 direction, u8 requestForm) {
  constexpr Layout l = LayoutOf(Code);
  return Convert(requestForm ? l.request : l.answer, rec, wire, direction);
}

template <std::size_t... I>
constexpr auto MakeTable(std::index_sequence<I...>) {
  struct Table {
    QfmAlignFn fn[sizeof...(I)];
  };
  return Table{{(LayoutOf(I).request != nullptr ? &AlignCode<I> : nullptr)...}};
}
constexpr auto kTable = MakeTable(std::make_index_sequence<QFM_CODE_COUNT>());

}  // namespace

const QfmAlignFn AlignProc[QFM_CODE_COUNT] = {
#define E(i) kTable.fn[i]
#define E10(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7), E(i + 8), E(i + 9)
    E10(0), E10(10), E10(20), E10(30), E10(40), E10(50), E10(60), E10(70), E10(80),
    E(90),  E(91),   E(92),   E(93),   E(94),   E(95),   E(96),   E(97)
#undef E10
#undef E
};

QfmAlignFn QfmConverterOf(u16 code) { return code < QFM_CODE_COUNT ? AlignProc[code] : nullptr; }

namespace {
Run FieldRun(void* field, size_t size, QfmCursor* wire, u8 direction) {
  Run r;
  r.mem = static_cast<u8*>(field);
  r.memEnd = r.mem + size;
  r.memRestEnd = r.memEnd;
  r.wire = wire;
  r.dir = direction;
  r.wireStart = wire->pos;
  return r;
}
}  // namespace

bool AlignU8(u8* field, QfmCursor* wire, u8 direction) {
  Run r = FieldRun(field, 1, wire, direction);
  return IntStep(&r, 1);
}
bool AlignU16(u16* field, QfmCursor* wire, u8 direction) {
  Run r = FieldRun(field, 2, wire, direction);
  return IntStep(&r, 2);
}
bool AlignU32(u32* field, QfmCursor* wire, u8 direction) {
  Run r = FieldRun(field, 4, wire, direction);
  return IntStep(&r, 4);
}
bool AlignU64(KYU64* field, QfmCursor* wire, u8 direction) {
  if (wire->Left() < 8) return false;
  Run r = FieldRun(field, 8, wire, direction);
  return IntStep(&r, 4) && IntStep(&r, 4);
}
bool AlignMEM(void* field, QfmCursor* wire, u16 length, u8 direction) {
  Run r = FieldRun(field, length, wire, direction);
  return MemStep(&r, length);
}
bool AlignDirZ(char* field, u16 capacity, QfmCursor* wire, u8 direction) {
  Run r = FieldRun(field, capacity, wire, direction);
  return TextStep(&r, capacity, false);
}
bool AlignFTime(FTime* field, QfmCursor* wire, u8 direction) {
  if (wire->Left() < 8) return false;
  Run r = FieldRun(field, sizeof *field, wire, direction);
  return RunSteps(&r, kFTimeSteps);
}
bool AlignOpenAns(QfmOpenAns* field, QfmCursor* wire, u8 direction) {
  if (wire->Left() < 25) return false;
  Run r = FieldRun(field, sizeof *field, wire, direction);
  return RunSteps(&r, kOpenAnsSteps);
}
bool AlignHdr(QfmRecord* rec, QfmCursor* wire, u8 direction) {
  if (wire->Left() < 4) return false;
  return AlignU16(&rec->code, wire, direction) && AlignU16(&rec->length, wire, direction);
}
bool AlignUsercmd(QfmRecord* rec, QfmCursor* wire, u8 direction, u8) {
  return Convert(kU32x1, rec, wire, direction);
}

int QfmPackRecord(const QfmRecord* rec, u8* wire, u16 room, u8 requestForm) {
  if (room < QFM_HEADER_SIZE || rec->length > QFM_BODY_MAX) return -1;
  QfmCursor c{wire + QFM_HEADER_SIZE, wire + (room < QFM_RECORD_SIZE ? room : QFM_RECORD_SIZE)};
  Put16(wire, rec->code);
  if (QfmAlignFn fn = QfmConverterOf(rec->code)) {
    if (!fn(const_cast<QfmRecord*>(rec), &c, QFM_ALIGN_PACK, requestForm)) return -1;
  }
  const u16 body = static_cast<u16>(c.pos - (wire + QFM_HEADER_SIZE));
  Put16(wire + 2, body);
  return QFM_HEADER_SIZE + body;
}

int QfmUnpackRecord(QfmRecord* rec, const u8* wire, u16 available, u8 requestForm) {
  if (available < QFM_HEADER_SIZE) return -1;
  const u16 code = Get16(wire), length = Get16(wire + 2);
  if (length > QFM_BODY_MAX || length > available - QFM_HEADER_SIZE) return -1;
  rec->code = code;
  rec->length = length;
  u8* body = const_cast<u8*>(wire) + QFM_HEADER_SIZE;
  QfmCursor c{body, body + length};
  if (QfmAlignFn fn = QfmConverterOf(code)) {
    if (!fn(rec, &c, QFM_ALIGN_UNPACK, requestForm)) return -1;
  } else {
    // A code without converter: its body, if any, is left as it came.
    std::memcpy(rec->body, body, length);
  }
  return QFM_HEADER_SIZE + length;
}

bool QfmPackSendBuffer(u8* buffer, u16* length, u8 requestForm) {
  static thread_local u8 packed[QFM_RECORD_SIZE];
  static thread_local QfmRecord scratch;
  u16 in = 0, out = 0;
  while (in < *length) {
    if (*length - in < QFM_HEADER_SIZE) return false;
    std::memset(&scratch, 0, sizeof scratch);
    std::memcpy(&scratch, buffer + in, QFM_HEADER_SIZE);
    if (scratch.length > *length - in - QFM_HEADER_SIZE) return false;
    std::memcpy(scratch.body, buffer + in + QFM_HEADER_SIZE, scratch.length);
    const int n = QfmPackRecord(&scratch, packed + out, static_cast<u16>(QFM_RECORD_SIZE - out),
                                requestForm);
    if (n < 0) return false;
    out = static_cast<u16>(out + n);
    in = static_cast<u16>(in + QFM_HEADER_SIZE + scratch.length);
  }
  std::memcpy(buffer, packed, out);
  *length = out;
  return true;
}
