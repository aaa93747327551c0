// Pools (memory type 0x80 + t) and sub-allocation arenas.
//
// An arena is a chain of blocks with a 16-byte header each; every block
// records the address of its owner's pointer variable, so that the arena can
// be compacted and the owners' variables rewritten. Arenas and pools are kyu
// blocks: the type byte in front of them tells a pool (bit 0x80) from an arena.
#include <cstring>

#include "ktl/kyu/kyu.hpp"

namespace {

constexpr u32 kHeader = sizeof(K3HLPSUBHDR);
constexpr u32 kMaxLength = 65512;
constexpr u8 kNoPool = 0xFF;

inline K3HLPSUBHDR* At(u8* p) {
  return reinterpret_cast<K3HLPSUBHDR*>(p);
}
// The span at p; the 0 span that ends a chain may lie on any 4-byte boundary.
inline u32 SpanAt(const u8* p) {
  u32 span;
  std::memcpy(&span, p, sizeof(span));
  return span;
}

bool IsPool(const void* block) {
  const u8 type = static_cast<const u8*>(block)[-4];
  return (type & 0x80) != 0 && (type & 15) != 9;
}

void SetOwner(void* variable, void* value) {
  if (variable != nullptr) std::memcpy(variable, &value, sizeof(value));
}
void* GetOwnerValue(void* variable) {
  void* value = nullptr;
  if (variable != nullptr) std::memcpy(&value, variable, sizeof(value));
  return value;
}

K3POOLENTRY* Entries(void* pool) {
  return static_cast<K3POOLENTRY*>(pool);
}

// Splits the first block with room for need bytes; the new block's data or null.
u8* FirstFit(u8* arena, u32 need, void* variable) {
  for (u8* b = arena; SpanAt(b) != 0; b += At(b)->span) {
    K3HLPSUBHDR* h = At(b);
    if (h->span - h->used >= need) {
      const u32 oldSpan = h->span;
      const u32 used = h->used;
      h->span = used;
      K3HLPSUBHDR* n = At(b + used);  // the block itself when it was released
      n->span = oldSpan - used;
      n->used = static_cast<u16>(need);
      n->pool = kNoPool;
      n->spare = 0;
      n->owner = variable;
      return b + used + kHeader;
    }
  }
  return nullptr;
}

// Moves the used blocks together; the last one keeps all the free space.
void Compact(u8* arena) {
  u8* end = arena;
  while (SpanAt(end) != 0) end += SpanAt(end);  // the 0 span that ends the chain
  u8* write = arena;
  u8* last = nullptr;
  for (u8* b = arena; SpanAt(b) != 0;) {
    K3HLPSUBHDR* h = At(b);
    u8* following = b + h->span;
    if (h->used != 0) {
      if (write != b) {
        SetOwner(h->owner, write + kHeader);
        std::memmove(write, b, h->used);
      }
      At(write)->span = At(write)->used;
      last = write;
      write += At(write)->used;
    }
    b = following;
  }
  if (last == nullptr) {
    // Nothing in use: one released block covering everything.
    K3HLPSUBHDR* h = At(arena);
    h->span = static_cast<u32>(end - arena);
    h->used = 0;
    h->pool = kNoPool;
    h->owner = nullptr;
    return;
  }
  At(last)->span = static_cast<u32>(end - last);
}

int SubAllocArena(u8* arena, u16 length, void* variable, u8** data) {
  const u32 need = (u32{length} + 23) & ~u32{7};
  u8* found = FirstFit(arena, need, variable);
  if (found == nullptr) {
    u64 free = 0;
    for (u8* b = arena; SpanAt(b) != 0; b += At(b)->span) free += At(b)->span - At(b)->used;
    if (free >= need) {
      Compact(arena);
      found = FirstFit(arena, need, variable);
    }
  }
  *data = found;
  return found != nullptr ? 1 : 0;
}

int DeAllocArena(u8* arena, void* data) {
  K3HLPSUBHDR* first = At(arena);
  if (SpanAt(arena) == 0) return 0;
  if (static_cast<u8*>(data) == arena + kHeader) {
    if (first->used == 0) return 0;
    void* owner = first->owner;
    first->used = 0;
    first->owner = nullptr;
    SetOwner(owner, nullptr);
    return 1;
  }
  u8* prev = arena;
  for (u8* b = arena + first->span; SpanAt(b) != 0; prev = b, b += At(b)->span) {
    if (b + kHeader == static_cast<u8*>(data)) {
      K3HLPSUBHDR* h = At(b);
      void* owner = h->owner;
      At(prev)->span += h->span;
      SetOwner(owner, nullptr);
      return 1;
    }
  }
  return 0;
}

}  // namespace

void* kyuMemAllocK3POOLMEM(u32 type, u64 arenas) {
  const u32 base = type & 0x7F;
  if (base == K3MEMKELSECURE || arenas > K3POOL_MAX_ARENAS) return nullptr;
  u8* index = static_cast<u8*>(kyuMemAlloc(base, K3POOL_INDEX_BYTES));
  if (index == nullptr) return nullptr;
  std::memset(index, 0, K3POOL_INDEX_BYTES);
  K3POOLENTRY* entries = Entries(index);
  for (u64 i = 0; i < arenas; ++i) {
    u8* arena = static_cast<u8*>(kyuMemAlloc(base, K3POOL_ARENA_BYTES));
    if (arena == nullptr) {
      for (u64 j = 0; j < i; ++j) kyuFreeAddr(entries[j].arena);
      std::memset(index, 0, K3POOL_INDEX_BYTES);
      kyuFreeAddr(index);
      return nullptr;
    }
    K3HLPSUBALLOCINI(arena, K3POOL_ARENA_BYTES);
    entries[i].arena = arena;
    entries[i].freeBytes = K3HlpSubAllocFreeSpace(arena);
  }
  index[-4] = static_cast<u8>(index[-4] | 0x80);
  return index - 4;
}

int kyuMemFreeK3POOLMEM(u32 type, void* header) {
  if (header == nullptr) return 0;
  u8* h = static_cast<u8*>(header);
  h[0] = static_cast<u8>(type & 0x7F);
  u8* index = h + 4;
  K3POOLENTRY* entries = Entries(index);
  int ok = 1;
  for (u32 i = 0; i < K3POOL_MAX_ARENAS && entries[i].arena != nullptr; ++i) {
    if (!kyuFreeAddr(entries[i].arena)) ok = 0;
  }
  if (!kyuFreeAddr(index)) ok = 0;
  return ok;
}

void* kyuMemReallocK3POOLMEM(u32 type, void* header, u64 size) {
  return nullptr;
}

void K3HLPSUBALLOCINI(void* arena, u32 size) {
  if (arena == nullptr || size < kHeader + 4 || IsPool(arena)) return;
  u8* a = static_cast<u8*>(arena);
  K3HLPSUBHDR* h = At(a);
  h->span = size - 4;
  h->used = 0;
  h->pool = kNoPool;
  h->spare = 0;
  h->owner = nullptr;
  const u32 zero = 0;
  std::memcpy(a + size - 4, &zero, sizeof(zero));
}

int K3HLPSUBALLOC(void* arena, u16 length, void* variable) {
  if (arena == nullptr || length > kMaxLength) {
    SetOwner(variable, nullptr);
    return 0;
  }
  u8* data = nullptr;
  if (!IsPool(arena)) {
    const int ok = SubAllocArena(static_cast<u8*>(arena), length, variable, &data);
    SetOwner(variable, data);
    return ok;
  }
  K3POOLENTRY* entries = Entries(arena);
  const u32 need = (u32{length} + 7) & ~u32{7};
  u32 best = K3POOL_MAX_ARENAS;
  for (u32 i = 0; i < K3POOL_MAX_ARENAS && entries[i].arena != nullptr; ++i) {
    if (best == K3POOL_MAX_ARENAS || entries[i].freeBytes > entries[best].freeBytes) best = i;
  }
  if (best == K3POOL_MAX_ARENAS || need + kHeader >= entries[best].freeBytes) return 0;
  if (!SubAllocArena(entries[best].arena, length, variable, &data)) {
    SetOwner(variable, nullptr);
    return 0;
  }
  entries[best].freeBytes -= need + kHeader;
  At(data - kHeader)->pool = static_cast<u8>(best);
  SetOwner(variable, data);
  return 1;
}

int K3HLPSUBDEALLOC(void* arena, void* data) {
  if (arena == nullptr || data == nullptr) return 0;
  if (IsPool(arena)) return K3HlpSubDeAllocPool(arena, data);
  return DeAllocArena(static_cast<u8*>(arena), data);
}

int K3HlpSubDeAllocPool(void* pool, void* data) {
  if (pool == nullptr || data == nullptr) return 0;
  const K3HLPSUBHDR* h = At(static_cast<u8*>(data) - kHeader);
  const u8 index = h->pool;
  if (index == kNoPool) return 0;
  K3POOLENTRY* entries = Entries(pool);
  for (u32 i = 0; i <= index; ++i) {
    if (entries[i].arena == nullptr) return 0;
  }
  const u16 used = h->used;
  K3POOLENTRY& entry = entries[index];
  const int ok = IsPool(entry.arena) ? K3HlpSubDeAllocPool(entry.arena, data)
                                     : DeAllocArena(entry.arena, data);
  if (ok) entry.freeBytes += used;
  return ok;
}

u64 K3HlpSubAllocFreeSpace(void* arena) {
  if (arena == nullptr) return 0;
  u64 free = 0;
  if (IsPool(arena)) {
    K3POOLENTRY* entries = Entries(arena);
    for (u32 i = 0; i < K3POOL_MAX_ARENAS && entries[i].arena != nullptr; ++i) {
      free += entries[i].freeBytes;
    }
    return free;
  }
  u8* a = static_cast<u8*>(arena);
  for (u8* b = a; SpanAt(b) != 0; b += At(b)->span) free += At(b)->span - At(b)->used;
  return free;
}

void K3HlpSubAllocSwap(void* a, void* b) {
  if (a == nullptr || b == nullptr) return;
  void* va = GetOwnerValue(a);
  void* vb = GetOwnerValue(b);
  if (va != nullptr && At(static_cast<u8*>(va) - kHeader)->owner == a) {
    At(static_cast<u8*>(va) - kHeader)->owner = b;
  }
  if (vb != nullptr && At(static_cast<u8*>(vb) - kHeader)->owner == b) {
    At(static_cast<u8*>(vb) - kHeader)->owner = a;
  }
  SetOwner(a, vb);
  SetOwner(b, va);
}
