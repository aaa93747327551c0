#include "filemanager/qfm_delta.hpp"

#include <cstring>
#include <new>

#include "ktl/hlp/k3hlp_thread.hpp"

u32 DftBlockChecksum(const u8* data, u32 length) {
  u32 sum = 0xFFFFFFFFu;
  while (length > 0) {
    const u16 n = static_cast<u16>(length > 0xF000 ? 0xF000 : length);
    sum = K3HlpAdler32(sum, data, n);
    data += n;
    length -= n;
  }
  return sum;
}

u32 DftBlockSample(const u8* data, u32 length) {
  static const u32 kAt[4] = {0, 63, 2094, 4016};
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<u32>(kAt[i] < length ? data[kAt[i]] : 0x20) << (8 * i);
  return v;
}

u32 adler32advanceOf4K(u32 checksum, u8 leaving, u8 entering) {
  const u32 s1 = checksum & 0xFFFF, s2 = checksum >> 16;
  const u32 e = s1 + 65521 - leaving + entering;
  const u32 n1 = e % 65521;
  const u32 n2 = (s2 + e - 4096u * leaving + 268439523u) % 65521;
  return (n2 << 16) | n1;
}

void DftHistogramClear(DftHistogram* h) { std::memset(h->count, 0, sizeof h->count); }

void DftHistogramAdd(DftHistogram* h, const u8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) ++h->count[data[i]];
}

u32 DftHistogramChecksum(const DftHistogram* h) {
  u8 bytes[1024];
  for (int i = 0; i < 256; ++i) {
    const u32 c = h->count[i];
    bytes[4 * i] = static_cast<u8>(c);
    bytes[4 * i + 1] = static_cast<u8>(c >> 8);
    bytes[4 * i + 2] = static_cast<u8>(c >> 16);
    bytes[4 * i + 3] = static_cast<u8>(c >> 24);
  }
  return K3HlpAdler32(0xFFFFFFFFu, bytes, sizeof bytes);
}

bool DftGetNextChecksums(DftReadAt read, void* ctx, u32 firstBlock, DftChecksumList* list) {
  list->count = 0;
  list->lastLength = kDftBlock;
  u8 block[kDftBlock];
  for (u32 i = 0; i < kDftMaxBlocksPerList; ++i) {
    u32 got = 0;
    // A block may come in several reads; it is short only at end of file.
    while (got < kDftBlock) {
      u32 n = 0;
      if (read(ctx, static_cast<u64>(firstBlock + i) * kDftBlock + got, block + got, kDftBlock - got,
               &n) != 0)
        return false;
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    list->values[list->count++] = DftBlockChecksum(block, got);
    list->values[list->count++] = DftBlockSample(block, got);
    list->lastLength = got;
    if (got < kDftBlock) break;
  }
  return true;
}

namespace {
const u32 kSizes[] = {373, 751, 1499, 3001, 6007, 12007, 24007, 48017, 96017, 192007, 384017};

u64 BlocksOf(u64 size) { return (size + kDftBlock - 1) / kDftBlock; }
}  // namespace

bool DftTableInit(DftTable* t, u64 oldSize) {
  // Twice the old file's block count, taken from its size's low word.
  const u32 n = static_cast<u32>(oldSize) / 2048;
  u32 size = 384017;
  for (u32 s : kSizes)
    if (s > n) {
      size = s;
      break;
    }
  t->size = size;
  t->capacity = size * 120 / 100;
  t->count = 0;
  t->nextFree = size + 1;  // the overflow area starts one past the buckets
  t->blocksSeen = 0;
  t->oldSize = oldSize;
  t->haveTail = false;
  try {
    t->entries.assign(t->capacity, DftEntry{-1, 0xFFFFFFFFu, 0xFFFFFFFFu, -1});
  } catch (const std::bad_alloc&) {
    t->entries.clear();
    return false;
  }
  return true;
}

bool DftTableAdd(DftTable* t, u32 count, u32 lastLength, const u32* values) {
  if (count > kDftMaxValues || count % 2 != 0 || t->entries.empty()) return false;
  const u32 blocks = count / 2;
  if (blocks == 0) return true;
  if (lastLength == 0 || lastLength > kDftBlock) return false;
  if (static_cast<u64>(t->blocksSeen) + blocks > BlocksOf(t->oldSize)) return false;
  u32 stored = blocks;
  if (lastLength != kDftBlock) {
    // A short block can only be the old file's last one.
    const u32 last = t->blocksSeen + blocks - 1;
    if (last != t->oldSize / kDftBlock || t->oldSize % kDftBlock != lastLength) return false;
    t->haveTail = true;
    t->tailLength = lastLength;
    t->tailChecksum = values[count - 2];
    t->tailSample = values[count - 1];
    t->tailBlock = last;
    // A short block never matches a full window: it is not entered.
    stored = blocks - 1;
  }
  bool full = false;
  for (u32 k = 0; k < stored && !full && t->count <= t->size / 2; ++k) {
    const i32 block = static_cast<i32>(t->blocksSeen + k);
    const u32 sum = values[2 * k], sample = values[2 * k + 1];
    DftEntry* e = &t->entries[sum % t->size];
    if (e->block < 0) {
      *e = DftEntry{block, sum, sample, -1};
      ++t->count;
      continue;
    }
    bool same = false;
    for (;;) {
      if (e->checksum == sum && e->sample == sample) {
        same = true;
        break;
      }
      if (e->next < 0) break;
      e = &t->entries[static_cast<u32>(e->next)];
    }
    if (same) continue;  // an equal earlier block serves
    if (t->nextFree >= t->capacity) {
      full = true;
      break;
    }
    t->entries[t->nextFree] = DftEntry{block, sum, sample, -1};
    e->next = static_cast<i32>(t->nextFree++);
    ++t->count;
  }
  t->blocksSeen += blocks;
  return true;
}

namespace {
i32 Lookup(const DftTable* t, u32 sum, const u8* window) {
  const DftEntry* e = &t->entries[sum % t->size];
  if (e->block < 0) return -1;
  u32 sample = 0;
  bool sampled = false;
  for (;;) {
    if (e->checksum == sum) {
      if (!sampled) {
        sample = DftBlockSample(window, kDftBlock);
        sampled = true;
      }
      if (e->sample == sample) return e->block;
    }
    if (e->next < 0) return -1;
    e = &t->entries[static_cast<u32>(e->next)];
  }
}
}  // namespace

i64 DftBlockMatch(const DftTable* t, const u8* buffer, u32 from, u32 to, i32* block) {
  *block = -1;
  if (t->entries.empty() || from >= to) return -1;
  u32 sum = DftBlockChecksum(buffer + from, kDftBlock);
  for (u32 p = from;;) {
    const i32 b = Lookup(t, sum, buffer + p);
    if (b >= 0) {
      *block = b;
      return p;
    }
    if (++p >= to) return -1;
    sum = adler32advanceOf4K(sum, buffer[p - 1], buffer[p - 1 + kDftBlock]);
  }
}

bool DftTailMatches(const DftTable* t, const u8* data, u32 length) {
  return t->haveTail && length == t->tailLength && length < kDftBlock &&
         DftBlockChecksum(data, length) == t->tailChecksum &&
         DftBlockSample(data, length) == t->tailSample;
}

namespace {
constexpr u32 kSenderBuffer = 64 * 1024;

// Keeps the pending literal and the window, reads up to a full buffer.
bool Refill(DftSender* s) {
  const u32 keep = s->literal;
  if (keep > 0) {
    std::memmove(s->buffer.data(), s->buffer.data() + keep, s->fill - keep);
    s->bufferPos += keep;
    s->fill -= keep;
    s->window -= keep;
    s->literal = 0;
  }
  while (s->fill < s->buffer.size() && !s->eof) {
    u32 got = 0;
    const int rc = s->read(s->ctx, s->bufferPos + s->fill, s->buffer.data() + s->fill,
                           static_cast<u32>(s->buffer.size() - s->fill), &got);
    if (rc != 0) {
      s->error = rc;
      return false;
    }
    if (got == 0) s->eof = true;
    s->fill += got;
  }
  return true;
}

DftStep TakeRun(DftSender* s) {
  DftStep st;
  st.op = DftOp::kRun;
  st.first = s->runFirst;
  st.count = s->runCount;
  s->runFirst = -1;
  s->runCount = 0;
  return st;
}

DftStep TakeLiteral(DftSender* s, u32 length) {
  DftStep st;
  st.op = DftOp::kLiteral;
  st.count = length;
  st.data = s->buffer.data() + s->literal;
  DftHistogramAdd(s->histogram, st.data, length);
  s->literal += length;
  return st;
}

// Adds a matched block to the run; a block that does not continue the run
// starts a new one, and the finished run is returned.
bool AddToRun(DftSender* s, i32 block, DftStep* out) {
  if (s->runFirst >= 0 && block == s->runFirst + static_cast<i32>(s->runCount)) {
    ++s->runCount;
    return false;
  }
  bool emitted = false;
  if (s->runFirst >= 0) {
    *out = TakeRun(s);
    emitted = true;
  }
  s->runFirst = block;
  s->runCount = 1;
  return emitted;
}
}  // namespace

void DftSenderStart(DftSender* s, DftReadAt read, void* ctx, DftHistogram* histogram) {
  s->read = read;
  s->ctx = ctx;
  s->histogram = histogram;
  s->buffer.assign(kSenderBuffer, 0);
  s->bufferPos = 0;
  s->fill = s->window = s->literal = 0;
  s->eof = false;
  s->runFirst = -1;
  s->runCount = 0;
  s->done = false;
  s->error = 0;
}

DftStep DftSenderNext(DftSender* s) {
  DftStep out;
  if (s->done) return out;
  for (;;) {
    if (s->window + kDftBlock > s->fill && !s->eof && !Refill(s)) {
      out.op = DftOp::kError;
      return out;
    }
    const u32 pending = s->window - s->literal;
    if (pending >= kDftBlock) {
      if (s->runFirst >= 0) return TakeRun(s);
      return TakeLiteral(s, kDftBlock);
    }
    const u32 avail = s->fill - s->window;
    if (avail >= kDftBlock) {
      // Positions up to where the literal before them would be full.
      u32 end = s->fill - kDftBlock + 1;
      const u32 limit = s->literal + kDftBlock;
      if (end > limit) end = limit;
      i32 block = -1;
      const i64 at = DftBlockMatch(&s->table, s->buffer.data(), s->window, end, &block);
      if (at < 0) {
        s->window = end;
        continue;
      }
      s->window = static_cast<u32>(at);
      if (s->window > s->literal) {
        if (s->runFirst >= 0) return TakeRun(s);
        return TakeLiteral(s, s->window - s->literal);
      }
      DftHistogramAdd(s->histogram, s->buffer.data() + s->window, kDftBlock);
      s->window += kDftBlock;
      s->literal = s->window;
      if (AddToRun(s, block, &out)) return out;
      continue;
    }
    // End of file: fewer than 4096 bytes remain after the window.
    if (pending > 0) {
      // The scan found no block up to the last full window: the bytes before
      // that window go first, then the last 4096 bytes, all as literal data.
      // The receiver's short last block is looked for only right after a
      // matched block.
      if (s->runFirst >= 0) return TakeRun(s);
      const u32 rest = s->fill - s->literal;
      s->window = s->fill;
      return TakeLiteral(s, rest > kDftBlock ? rest - kDftBlock : rest);
    }
    if (avail > 0) {
      const u8* tail = s->buffer.data() + s->window;
      if (DftTailMatches(&s->table, tail, avail)) {
        DftHistogramAdd(s->histogram, tail, avail);
        s->window = s->literal = s->fill;
        if (AddToRun(s, static_cast<i32>(s->table.tailBlock), &out)) return out;
      } else {
        s->window = s->fill;  // the rest goes as literal data
      }
      continue;
    }
    if (s->runFirst >= 0) return TakeRun(s);
    s->done = true;
    out.op = DftOp::kEnd;
    return out;
  }
}
