// Delta transfer from both ends.
//
// Input byte 0 selects the end:
// - even: the receiver. u16 old-file length, the old file, u32 announced
//   new size, then a wire message of records fed to a receiving copy
//   session after its delta offer (the old file and its temporary file
//   live in a private directory).
// - odd: the sender. u32 old-file size, u8 list count, then per list u16
//   value count, u32 last length and the values; the rest is the new file,
//   matched against the table and emitted step by step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_copy.hpp"
#include "filemanager/qfm_delta.hpp"

namespace {

std::string gDir;

bool Drop(void*, u16, const void*, u16) { return true; }
void DropReport(void*, u16, const void*, u16) {}

struct Cursor {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t k) {
    if (n < k) return false;
    if (k == 0) return true;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
};

void Receiver(Cursor c) {
  u16 oldLen = 0;
  u32 newSize = 0;
  if (!c.Take(&oldLen, 2) || c.n < oldLen) return;
  const std::string old(reinterpret_cast<const char*>(c.p), oldLen);
  c.p += oldLen;
  c.n -= oldLen;
  if (!c.Take(&newSize, 4)) return;
  const std::string target = gDir + "/target";
  FILE* f = std::fopen(target.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(old.data(), 1, old.size(), f);
  std::fclose(f);
  CMIo io;
  io.peer = Drop;
  io.report = DropReport;
  CMSession* s = CMCreate(false, io, nullptr);
  QfmInitInfo local{};
  local.rights = 0x301;
  CMSetInitInfo(s, &local, &local);
  static QfmRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.code = QFM_TRANSOPEN;
  rec.length = sizeof(QfmTransOpen);
  QfmTransOpen o{};
  o.flags = kCopyDelta | kCopyOverwrite | kCopyOverwriteReadOnly | kCopyBlockAcks;
  o.size = KYU64{0, newSize};
  std::snprintf(o.name, sizeof o.name, "%s", target.c_str());
  std::memcpy(rec.body, &o, sizeof o);
  CMExecuteState(s, &rec);
  size_t at = 0;
  const size_t n = c.n > QFM_RECORD_SIZE ? QFM_RECORD_SIZE : c.n;
  std::vector<u8> message(c.p, c.p + n);
  while (at < message.size()) {
    const int used = QfmUnpackRecord(&rec, message.data() + at, static_cast<u16>(message.size() - at), 1);
    if (used <= 0) break;
    at += static_cast<size_t>(used);
    if (rec.code == QFM_TRANSOPEN || rec.code == QFM_TRANSOPENDIR || rec.code == QFM_COPY) continue;
    // The remote commands (programs, deletes, user commands) act on this
    // machine: they are no part of a transfer and are not fed here.
    if ((rec.code >= QFM_RUN && rec.code <= QFM_RUNNEW && rec.code != QFM_CANCEL &&
         rec.code != QFM_CANCELTIME && rec.code != QFM_IDLE) ||
        rec.code == QFM_USERCMD)
      continue;
    CMExecuteState(s, &rec);
  }
  CMDestroy(s, false);
  unlink(target.c_str());
}

struct Memory {
  const uint8_t* p;
  size_t n;
};
int ReadMemory(void* ctx, u64 offset, u8* buffer, u32 size, u32* got) {
  auto* m = static_cast<Memory*>(ctx);
  *got = 0;
  if (offset >= m->n) return 0;
  const size_t k = m->n - offset < size ? m->n - offset : size;
  std::memcpy(buffer, m->p + offset, k);
  *got = static_cast<u32>(k);
  return 0;
}

void Sender(Cursor c) {
  u32 oldSize = 0;
  u8 lists = 0;
  if (!c.Take(&oldSize, 4) || !c.Take(&lists, 1)) return;
  DftSender s;
  if (!DftTableInit(&s.table, oldSize)) return;
  for (u8 i = 0; i < lists; ++i) {
    u16 count = 0;
    u32 last = 0;
    if (!c.Take(&count, 2) || !c.Take(&last, 4)) return;
    if (count > kDftMaxValues) count = kDftMaxValues;
    std::vector<u32> values(count);
    if (!c.Take(values.data(), 4u * count)) return;
    DftTableAdd(&s.table, count, last, values.data());
  }
  Memory m{c.p, c.n};
  DftHistogram h;
  DftHistogramClear(&h);
  DftTable table = std::move(s.table);
  DftSenderStart(&s, ReadMemory, &m, &h);
  s.table = std::move(table);
  // Every byte of the new file is covered once: as literal or by a block.
  u64 covered = 0;
  for (;;) {
    const DftStep st = DftSenderNext(&s);
    if (st.op == DftOp::kLiteral) {
      if (st.count == 0 || st.count > kDftBlock) std::abort();
      covered += st.count;
    } else if (st.op == DftOp::kRun) {
      if (st.count == 0) std::abort();
      for (u32 k = 0; k < st.count; ++k) {
        const u32 b = static_cast<u32>(st.first) + k;
        covered += (s.table.haveTail && b == s.table.tailBlock) ? s.table.tailLength : kDftBlock;
      }
    } else {
      break;
    }
  }
  if (covered != m.n) std::abort();
}

void RemoveDir() {
  if (!gDir.empty()) rmdir(gDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qfmdeltafuzzXXXXXX";
  if (mkdtemp(dir) != nullptr) {
    gDir = dir;
    std::atexit(RemoveDir);
  }
  gQfmCopyRetryPauseMs = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (gDir.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  Cursor c{data + 1, size - 1};
  if (data[0] & 1)
    Sender(c);
  else
    Receiver(c);
  return 0;
}
