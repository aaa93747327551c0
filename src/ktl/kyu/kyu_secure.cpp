// The secure heap of the encryption layer (memory type 9).
//
// Chunks of aligned memory (a multiple of 64 KiB) are cut into blocks of
// 64-byte units. Every block is preceded by a 32-byte tagged header; the
// header of the next block occupies the last 32 bytes of a block, and the last
// 32 bytes of a chunk hold its end marker. Freed blocks are wiped with 0x5A,
// neighbouring free blocks are merged and entirely free chunks given back.
// Chunk pages are locked in memory and kept out of core dumps.
#include <string.h>
#include <sys/mman.h>

#include <cstring>

#include "ktl/kyu/kyu.hpp"

namespace {

enum : u8 {
  kStateFreeLarge = 3,
  kStateFreeSmall = 5,
  kStateAllocated = 9,
  kStateEndMarker = 11,
  kStateAbsorbed = 13,
  kStateMixed = 15,
  kStateWholeChunk = 17,
};

constexpr u64 kUnit = 64;
constexpr u64 kChunkGranule = 65536;

u8* g_freeList = nullptr;   // data of the first free block
u8* g_chunkList = nullptr;  // data (end) of the end marker of the newest chunk

// Constant-initialised, so it is ready before any dynamic initialiser runs.
KyuLeakableCrit g_heapCrit = KYU_LEAKABLE_CRIT_INITIALIZER;

inline KEL0MEMHDR* Hdr(u8* data) {
  return reinterpret_cast<KEL0MEMHDR*>(data - 32);
}
inline u8* Next(u8* data) {
  return data + Hdr(data)->units * kUnit;
}

inline bool TagsOk(const KEL0MEMHDR* h) {
  return h->tag1 == KEL0MEM_TAG1 && h->tag2 == KEL0MEM_TAG2 && h->tag3 == KEL0MEM_TAG3;
}
inline bool IsFree(const KEL0MEMHDR* h) {
  return TagsOk(h) && (h->state == kStateFreeLarge || h->state == kStateFreeSmall);
}

void Wipe(void* p, u64 n) {
  if (n != 0) std::memset(p, 0x5A, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void WriteHeader(u8* data, u64 units, u8 state, u32 check) {
  KEL0MEMHDR* h = Hdr(data);
  h->tag1 = KEL0MEM_TAG1;
  h->tag2 = KEL0MEM_TAG2;
  h->next = nullptr;
  h->units = units;
  h->zero = 0;
  h->state = state;
  h->tag3 = KEL0MEM_TAG3;
  h->check = check;
}

void PushFree(u8* data) {
  Hdr(data)->next = g_freeList;
  g_freeList = data;
}

// Removes data from the free list; false when it is not listed.
bool Unlink(u8* data) {
  u8** link = &g_freeList;
  while (*link != nullptr) {
    if (*link == data) {
      *link = Hdr(data)->next;
      Hdr(data)->next = nullptr;
      return true;
    }
    if (!TagsOk(Hdr(*link))) return false;
    link = &Hdr(*link)->next;
  }
  return false;
}

inline u32 CheckWord(u64 units) {
  return static_cast<u32>(units * 16 - 7);
}

// Builds a chunk of the given bytes, lists its block and its end marker.
bool BuildChunk(u64 bytes) {
  u8* chunk = static_cast<u8*>(kyuMemAllocKEL0MEMrawAlloc(bytes));
  if (chunk == nullptr) return false;
  // Best effort: without the right to lock memory the chunk stays pageable.
  mlock(chunk, bytes);
#ifdef MADV_DONTDUMP
  madvise(chunk, bytes, MADV_DONTDUMP);
#endif
  const u64 units = bytes / kUnit - 1;
  u8* first = chunk + 64;
  WriteHeader(first, units, kStateFreeLarge, 0);
  PushFree(first);
  u8* marker = chunk + bytes;
  WriteHeader(marker, units, kStateEndMarker, 9);
  Hdr(marker)->next = g_chunkList;
  g_chunkList = marker;
  return true;
}

void ReleaseChunk(u8* marker) {
  const u64 bytes = (Hdr(marker)->units + 1) * kUnit;
  u8* chunk = marker - bytes;
  explicit_bzero(chunk, bytes);
#ifdef MADV_DODUMP
  madvise(chunk, bytes, MADV_DODUMP);
#endif
  munlock(chunk, bytes);
  kyuMemAllocKEL0MEMrawFree(chunk);
}

// Checks the header of a block without entering the critical section; the
// block's size in units, or 0.
u64 CheckUnlocked(u32 type, u8* data) {
  if ((type & 15) != 9 || data == nullptr || reinterpret_cast<uintptr_t>(data) % kUnit != 0) {
    return 0;
  }
  KEL0MEMHDR* h = Hdr(data);
  if (!TagsOk(h) || h->state != kStateAllocated) return 0;
  // A typed free may have cleared the type byte (the check word's low byte).
  h->check = (h->check & ~u32{0xFF}) | (type & 0xFF);
  const u64 units = h->units;
  if (units == 0 || units > (~u64{0} >> 7) || units * 16 != u64{h->check} + 7) return 0;
  KEL0MEMHDR* next = Hdr(data + units * kUnit);
  if (next->tag1 != KEL0MEM_TAG1 || next->tag2 != KEL0MEM_TAG2) return 0;
  return units;
}

// Whether a free of the block before `next` should merge.
bool WantsMerge(u8* next) {
  KEL0MEMHDR* nh = Hdr(next);
  if (!TagsOk(nh)) return false;
  if (nh->state == kStateEndMarker) return true;
  if (nh->state > 8 || nh->units == 0) return false;
  u8* after = Next(next);
  KEL0MEMHDR* ah = Hdr(after);
  if (!TagsOk(ah)) return false;
  if (ah->state < kStateAllocated) return true;
  if (ah->state == kStateEndMarker) {
    u8* first = after - (ah->units + 1) * kUnit + 64;
    return Hdr(first)->state <= 8;
  }
  return false;
}

}  // namespace

u64 kyuMemAllocKEL0MEMalign(u64 size, u64* units) {
  const u64 n = (size + 95) / kUnit;
  if (units != nullptr) *units = n;
  const u64 b = n * kUnit - 32;
  if (b >= (u64{4} << 30)) return u64{4} << 30;
  if (b >= (u64{4} << 20)) return u64{4} << 20;
  if (b >= (u64{2} << 20)) return u64{2} << 20;
  if (b >= (u64{1} << 20)) return u64{1} << 20;
  if (b >= (u64{64} << 10)) return u64{64} << 10;
  u64 a = 1;
  while (a * 2 <= b && a < 8192) a *= 2;
  return a;
}

u8* kyuMemAllocKEL0MEMfind(u64 units, u64 alignment, u8* mergeable) {
  u8** link = &g_freeList;
  while (*link != nullptr) {
    u8* d = *link;
    KEL0MEMHDR* h = Hdr(d);
    if (!IsFree(h)) {
      if (mergeable != nullptr) *mergeable = 0;
      return nullptr;
    }
    if (h->units >= units) {
      // Padding that brings the data to the alignment; data that is already
      // aligned needs none.
      const u64 rem = reinterpret_cast<uintptr_t>(d) % alignment;
      const u64 pad = rem == 0 ? 0 : (alignment - rem) / kUnit;
      if (h->units - units >= pad) {
        *link = h->next;
        const u8 formerState = h->state;
        const u64 total = h->units;
        u8* taken = d + pad * kUnit;
        if (pad > 0) {
          WriteHeader(d, pad, kStateFreeSmall, 0);
        }
        WriteHeader(taken, units, kStateAllocated, CheckWord(units));
        const u64 rest = total - units - pad;
        if (rest != 0) {
          u8* remainder = taken + units * kUnit;
          WriteHeader(remainder, rest, formerState, 0);
          PushFree(remainder);
        }
        if (pad > 0) PushFree(d);
        return taken;
      }
    }
    if (mergeable != nullptr && IsFree(Hdr(Next(d)))) *mergeable = 1;
    link = &h->next;
  }
  return nullptr;
}

void kyuMemAllocKEL0MEMcoalesce() {
  kyuLeakableCritEnter(&g_heapCrit);
  // 1. Every free block absorbs the free blocks that directly follow it.
  for (u8* d = g_freeList; d != nullptr; d = Hdr(d)->next) {
    KEL0MEMHDR* h = Hdr(d);
    if (!TagsOk(h)) break;
    if (h->state == kStateAbsorbed || h->state == kStateMixed) continue;
    if (h->state != kStateFreeLarge && h->state != kStateFreeSmall) break;
    const u8 kind = h->state;
    bool mixed = false;
    for (;;) {
      u8* next = d + h->units * kUnit;
      KEL0MEMHDR* nh = Hdr(next);
      // A block merged earlier in this pass (state 15) is absorbed as well, so
      // one pass merges every run of free blocks.
      if (IsFree(nh) || (TagsOk(nh) && nh->state == kStateMixed)) {
        if (nh->state != kind) mixed = true;
        nh->state = kStateAbsorbed;
        h->units += nh->units;
        continue;
      }
      if (TagsOk(nh) && nh->state == kStateEndMarker && nh->units == h->units) {
        h->state = kStateWholeChunk;
      } else if (mixed) {
        h->state = kStateMixed;
      }
      break;
    }
  }
  // 2. Absorbed blocks and whole chunks leave the free list.
  u8** link = &g_freeList;
  while (*link != nullptr) {
    u8* d = *link;
    KEL0MEMHDR* h = Hdr(d);
    if (!TagsOk(h)) break;
    if (h->state == kStateAbsorbed) {
      *link = h->next;
      Wipe(h, sizeof(KEL0MEMHDR));
      continue;
    }
    if (h->state == kStateWholeChunk) {
      *link = h->next;
      h->next = nullptr;
      continue;
    }
    link = &h->next;
  }
  for (u8* d = g_freeList; d != nullptr; d = Hdr(d)->next) {
    KEL0MEMHDR* h = Hdr(d);
    if (!TagsOk(h)) break;
    if (h->state == kStateMixed) h->state = kStateFreeLarge;
  }
  // 3. Whole free chunks are given back.
  link = &g_chunkList;
  while (*link != nullptr) {
    u8* marker = *link;
    KEL0MEMHDR* mh = Hdr(marker);
    if (!TagsOk(mh) || mh->state != kStateEndMarker) break;
    u8* first = marker - (mh->units + 1) * kUnit + 64;
    if (Hdr(first)->state == kStateWholeChunk) {
      *link = mh->next;
      ReleaseChunk(marker);
      continue;
    }
    link = &mh->next;
  }
  kyuLeakableCritLeave(&g_heapCrit);
}

u64 kyuMemAllocKEL0MEMcheck(u32 type, u8* data) {
  if (CheckUnlocked(type, data) == 0) return 0;
  kyuLeakableCritEnter(&g_heapCrit);
  const u64 units = CheckUnlocked(type, data);
  if (units == 0) kyuLeakableCritLeave(&g_heapCrit);
  return units;
}

int kyuMemAllocKEL0MEMmoreheap(u64 units) {
  u64 bytes = kChunkGranule;
  while (bytes / kUnit - 1 < units + 1) bytes += kChunkGranule;
  kyuLeakableCritEnter(&g_heapCrit);
  const bool ok = BuildChunk(bytes);
  kyuLeakableCritLeave(&g_heapCrit);
  return ok ? 1 : 0;
}

void kyuMemAllocKEL0MEMhdrInit(u8* data) {
  if (data == nullptr) return;
  WriteHeader(data, 1, 0, 9);
}

void kyuMemAllocKEL0MEMmarkFree(u8* data, u64 units, u8 state) {
  if (data == nullptr || units == 0) return;
  kyuLeakableCritEnter(&g_heapCrit);
  WriteHeader(data, units, state, 0);
  PushFree(data);
  kyuLeakableCritLeave(&g_heapCrit);
}

void* kyuMemAllocKEL0MEMrawAlloc(u64 size) {
  return KEL0MemAllocInsecure(size);
}
int kyuMemAllocKEL0MEMrawFree(void* data) {
  return kyuFreeAddr(data);
}
int kyuMemAllocKEL0MEMpageIn() {
  return 1;
}
void kyuMemAllocKEL0MEMpageOut() {}

void* kyuMemAllocK3MEMKELSECURE(u32 type, u64 size) {
  if (size >= ~u64{0} - 94) return nullptr;
  u64 n = 0;
  const u64 a = kyuMemAllocKEL0MEMalign(size, &n);
  if (n > (~u64{0} >> 8)) return nullptr;
  kyuLeakableCritEnter(&g_heapCrit);
  u8 mergeable = 0;
  u8* d = kyuMemAllocKEL0MEMfind(n, a, &mergeable);
  if (d == nullptr && mergeable) {
    kyuMemAllocKEL0MEMcoalesce();
    d = kyuMemAllocKEL0MEMfind(n, a, nullptr);
  }
  if (d == nullptr) {
    const u64 f = n + a / kUnit + 1;
    if (BuildChunk((f * kUnit + kChunkGranule) & ~(kChunkGranule - 1))) {
      d = kyuMemAllocKEL0MEMfind(n, a, nullptr);
    }
  }
  kyuLeakableCritLeave(&g_heapCrit);
  if (d == nullptr) return nullptr;
  std::memset(d, 0, n * kUnit - 32);
  return d - 4;
}

int kyuMemFreeK3MEMKELSECURE(u32 type, void* header) {
  if (header == nullptr) return 0;
  u8* d = static_cast<u8*>(header) + 4;
  const u64 units = kyuMemAllocKEL0MEMcheck(type, d);
  if (units == 0) return 0;
  const u64 bytes = units * kUnit - 32;
  Wipe(d, bytes);
  KEL0MEMHDR* h = Hdr(d);
  h->check = 0;
  h->state = bytes >= 0x8000 ? kStateFreeLarge : kStateFreeSmall;
  PushFree(d);
  if (WantsMerge(d + units * kUnit)) kyuMemAllocKEL0MEMcoalesce();
  kyuLeakableCritLeave(&g_heapCrit);
  return 1;
}

void* kyuMemReallocK3MEMKELSECURE(u32 type, void* header, u64 size) {
  if (header == nullptr || size >= ~u64{0} - 94) return nullptr;
  u8* d = static_cast<u8*>(header) + 4;
  const u64 u = kyuMemAllocKEL0MEMcheck(type, d);
  if (u == 0) return nullptr;
  const u64 n = (size + 95) / kUnit;
  if (n > (~u64{0} >> 8)) {
    kyuLeakableCritLeave(&g_heapCrit);
    return nullptr;
  }
  if (n < u) {
    u8* released = d + n * kUnit;
    Wipe(released - 32, (u - n) * kUnit);
    WriteHeader(released, u - n, kStateFreeSmall, 0);
    PushFree(released);
  } else if (n > u) {
    u8* next = d + u * kUnit;
    KEL0MEMHDR* nh = Hdr(next);
    if (IsFree(nh) && nh->units >= n - u) {
      if (!Unlink(next)) {
        kyuLeakableCritLeave(&g_heapCrit);
        return nullptr;
      }
      const u8 state = nh->state;
      const u64 rest = nh->units - (n - u);
      if (rest != 0) {
        u8* remainder = d + n * kUnit;
        WriteHeader(remainder, rest, state, 0);
        PushFree(remainder);
      }
      std::memset(next - 32, 0, (n - u) * kUnit);
    } else {
      u8* moved = static_cast<u8*>(kyuMemAllocK3MEMKELSECURE(type, size));
      if (moved != nullptr) {
        std::memcpy(moved + 4, d, u * kUnit - 32);
        kyuMemFreeK3MEMKELSECURE(type, header);
        // The new block's type byte is its own check word's low byte.
      }
      kyuLeakableCritLeave(&g_heapCrit);
      return moved;
    }
  }
  KEL0MEMHDR* h = Hdr(d);
  h->units = n;
  h->check = CheckWord(n);
  kyuLeakableCritLeave(&g_heapCrit);
  return header;
}

void* KEL0MemAlloc(u64 size) {
  kyuMemRegType(K3MEMKELSECURE, kyuMemAllocK3MEMKELSECURE, kyuMemFreeK3MEMKELSECURE,
                kyuMemReallocK3MEMKELSECURE);
  return kyuMemAlloc(K3MEMKELSECURE, size);
}
