// Typed memory: the memory-type registry, the plain heap, KTL records and
// aligned memory.
#include <cstdlib>
#include <cstring>

#include "ktl/kyu/kyu.hpp"

namespace {

// Index = type AND 15, entry 16 for the pool types.
const u8 kTypeTable[17] = {0, 1, 2, 3, 4, 5, 128, 128, 8, 9, 128, 128, 128, 128, 62, 128, 133};

struct Slot {
  KyuMemAllocFn alloc;
  KyuMemFreeFn free;
  KyuMemReallocFn realloc;
};

Slot g_slots[17];
KyuLeakableCrit g_registryCrit = KYU_LEAKABLE_CRIT_INITIALIZER;

bool ValidType(u32 type) {
  if (type > 0xFF) return false;
  if (type & 0x80) return type != 0x89 && type == (kTypeTable[type & 15] | 0x80u);
  return kTypeTable[type & 15] == type;
}

u32 SlotOf(u32 type) {
  return (type & 0x80) ? 16 : (type & 15);
}
// The slot of a type byte read from a block: pools of secure memory do not exist,
// so 0x80 | 9 names the secure heap.
u32 SlotOfByte(u8 type) {
  return ((type & 0x80) && (type & 15) != 9) ? 16 : (type & 15);
}

inline u8* TypeByteOf(void* data) {
  return static_cast<u8*>(data) - 4;
}

// Slots are read without the critical section: each routine pointer is
// written and read atomically, and a routine once set stays valid.
Slot LoadSlot(u32 slot) {
  Slot s;
  s.alloc = __atomic_load_n(&g_slots[slot].alloc, __ATOMIC_ACQUIRE);
  s.free = __atomic_load_n(&g_slots[slot].free, __ATOMIC_ACQUIRE);
  s.realloc = __atomic_load_n(&g_slots[slot].realloc, __ATOMIC_ACQUIRE);
  return s;
}

void StoreSlot(u32 slot, const Slot& s) {
  __atomic_store_n(&g_slots[slot].alloc, s.alloc, __ATOMIC_RELEASE);
  __atomic_store_n(&g_slots[slot].free, s.free, __ATOMIC_RELEASE);
  __atomic_store_n(&g_slots[slot].realloc, s.realloc, __ATOMIC_RELEASE);
}

bool SlotFull(const Slot& s) {
  return s.alloc != nullptr && s.free != nullptr && s.realloc != nullptr;
}

// Alignment of an aligned (type 8) block of size s.
u64 AlignmentFor(u64 s) {
  if (s >= (u64{1} << 32)) return u64{1} << 32;
  if (s >= (u64{4} << 20)) return u64{4} << 20;
  if (s >= (u64{2} << 20)) return u64{2} << 20;
  if (s >= (u64{1} << 20)) return u64{1} << 20;
  if (s >= (u64{64} << 10)) return u64{64} << 10;
  u64 b = 16;
  while (b * 2 <= s && b < 8192) b *= 2;
  return b;
}

}  // namespace

void kyuMemRegType(u32 type, KyuMemAllocFn alloc, KyuMemFreeFn free, KyuMemReallocFn realloc) {
  if (type != 128 && ((type & 0x80) || !ValidType(type))) return;
  const bool all = alloc != nullptr && free != nullptr && realloc != nullptr;
  const bool none = alloc == nullptr && free == nullptr && realloc == nullptr;
  if (!all && !none) return;
  const u32 slot = SlotOf(type);
  // The first complete registration wins: a full slot needs no lock.
  if (!none && SlotFull(LoadSlot(slot))) return;
  kyuLeakableCritEnter(&g_registryCrit);
  if (none) {
    StoreSlot(slot, Slot{});
  } else if (!SlotFull(LoadSlot(slot))) {
    StoreSlot(slot, Slot{alloc, free, realloc});
  }
  kyuLeakableCritLeave(&g_registryCrit);
}

int kyuMemRegTypeChk(u32 type) {
  if (type > 0xFF) return 0;
  return LoadSlot(SlotOf(type)).free != nullptr ? 1 : 0;
}

void* kyuMemAlloc(u32 type, u64 size) {
  if (!ValidType(type)) return nullptr;
  Slot s = LoadSlot(SlotOf(type));
  if (s.alloc == nullptr) return nullptr;
  u8* header = static_cast<u8*>(s.alloc(type, size));
  return header != nullptr ? header + 4 : nullptr;
}

int kyuFreeAddr(void* data) {
  if (data == nullptr) return 0;
  u8* typeByte = TypeByteOf(data);
  const u8 type = *typeByte;
  const u32 slot = SlotOfByte(type);
  Slot s = LoadSlot(slot);
  if (s.free == nullptr) return 0;
  if (type == kTypeTable[slot]) *typeByte = 0;
  return s.free(type, typeByte);
}

int kyuFree(void* variable) {
  if (variable == nullptr) return 0;
  void* data = nullptr;
  std::memcpy(&data, variable, sizeof(data));
  void* cleared = nullptr;
  std::memcpy(variable, &cleared, sizeof(cleared));
  return kyuFreeAddr(data);
}

void* K3HlpMemReAlloc(void* data, u64 size) {
  if (data == nullptr) {
    kyuMemRegK3MEMKYUMEM();
    Slot s = LoadSlot(4);
    if (s.alloc == nullptr) return nullptr;
    u8* header = static_cast<u8*>(s.alloc(4, size));
    return header != nullptr ? header + 4 : nullptr;
  }
  u8* typeByte = TypeByteOf(data);
  const u8 type = *typeByte;
  const u32 slot = SlotOfByte(type);
  Slot s = LoadSlot(slot);
  if (s.realloc == nullptr) return nullptr;
  if (type == kTypeTable[slot]) *typeByte = 0;
  u8* header = static_cast<u8*>(s.realloc(type, typeByte, size));
  if (header == nullptr) {
    *typeByte = type;
    return nullptr;
  }
  return header + 4;
}

// --- plain heap --------------------------------------------------------------

void* kyuMemAllocK3MEMKYUMEM(u32 type, u64 size) {
  if (!ValidType(type) || size >= ~u64{0} - 15) return nullptr;
  u8* base = static_cast<u8*>(std::calloc(1, size + 16));
  if (base == nullptr) return nullptr;
  base[12] = static_cast<u8>(type);
  return base + 12;
}

int kyuMemFreeK3MEMKYUMEM(u32 type, void* header) {
  if (!ValidType(type) || header == nullptr) return 0;
  std::free(static_cast<u8*>(header) - 12);
  return 1;
}

void* kyuMemReallocK3MEMKYUMEM(u32 type, void* header, u64 size) {
  if (!ValidType(type) || header == nullptr || size >= ~u64{0} - 15) return nullptr;
  u8* base = static_cast<u8*>(std::realloc(static_cast<u8*>(header) - 12, size + 16));
  if (base == nullptr) return nullptr;
  base[12] = static_cast<u8>(type);
  return base + 12;
}

void kyuMemRegTypeAsK3MEMKYUMEM(u32 type) {
  kyuMemRegType(type, kyuMemAllocK3MEMKYUMEM, kyuMemFreeK3MEMKYUMEM, kyuMemReallocK3MEMKYUMEM);
}

void kyuMemRegK3MEMKYUMEM() {
  if (kyuMemRegTypeChk(62)) return;
  kyuMemRegTypeAsK3MEMKYUMEM(1);
  kyuMemRegTypeAsK3MEMKYUMEM(2);
  kyuMemRegTypeAsK3MEMKYUMEM(5);
  kyuMemRegTypeAsK3MEMKYUMEM(4);
  kyuMemRegTypeAsK3MEMKYUMEM(62);
}

void* kyuMemAllocAsKYUMEM(u32 type, u64 size) {
  kyuMemRegTypeAsK3MEMKYUMEM(type);
  return kyuMemAlloc(type, size);
}

void* kyuMalloc(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  return kyuMemAlloc(62, size);
}
void* K3HlpMemMalloc(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  return kyuMemAlloc(4, size);
}
void* K3HlpInterruptMemAlloc(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  return kyuMemAlloc(1, size);
}
void* K3HlpSharedMemAlloc(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  return kyuMemAlloc(2, size);
}
void* K3HlpMemAlloc(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  return kyuMemAlloc(5, size);
}

void* K3HlpMemoryAlloc(u64 size, u32 type) {
  kyuMemRegK3MEMKYUMEM();
  kyuMemRegType(3, kyuMemAllocK3KTLRECORD, kyuMemFreeK3KTLRECORD, kyuMemReallocK3KTLRECORD);
  kyuMemRegType(128, kyuMemAllocK3POOLMEM, kyuMemFreeK3POOLMEM, kyuMemReallocK3POOLMEM);
  return kyuMemAlloc(type, size);
}

// --- KTL records -------------------------------------------------------------

void* kyuMemAllocK3KTLRECORD(u32 type, u64 size) {
  if (size >= ~u64{0} - 31) return nullptr;
  u8* outer = static_cast<u8*>(K3HlpMemAlloc(size + 16));
  if (outer == nullptr) return nullptr;
  outer[12] = K3KTLRECORD;
  return outer + 12;
}

int kyuMemFreeK3KTLRECORD(u32 type, void* header) {
  if (header == nullptr) return 0;
  u8* outer = static_cast<u8*>(header) - 12;
  if (outer[-4] != K3MEMKTL) return 0;
  outer[-4] = 0;
  return kyuMemFreeK3MEMKYUMEM(K3MEMKTL, outer - 4);
}

void* kyuMemReallocK3KTLRECORD(u32 type, void* header, u64 size) {
  if (header == nullptr || size >= ~u64{0} - 31) return nullptr;
  u8* outer = static_cast<u8*>(header) - 12;
  if (outer[-4] != K3MEMKTL) return nullptr;
  outer[-4] = 0;
  u8* moved = static_cast<u8*>(kyuMemReallocK3MEMKYUMEM(K3MEMKTL, outer - 4, size + 16));
  if (moved == nullptr) {
    outer[-4] = K3MEMKTL;
    return nullptr;
  }
  moved[4 + 12] = K3KTLRECORD;
  return moved + 4 + 12;
}

void* K3HlpMemAllocKtlRecord(u64 size) {
  kyuMemRegK3MEMKYUMEM();
  kyuMemRegType(K3KTLRECORD, kyuMemAllocK3KTLRECORD, kyuMemFreeK3KTLRECORD,
                kyuMemReallocK3KTLRECORD);
  return kyuMemAlloc(K3KTLRECORD, size);
}

// --- aligned memory ----------------------------------------------------------

void* kyuMemAllocK3MEMALIGN(u32 type, u64 size) {
  const u64 b = AlignmentFor(size);
  if (size == 0 || size > ~u64{0} - b) return nullptr;
  u8* p = static_cast<u8*>(K3HlpMemMalloc(b + size - 1));
  if (p == nullptr) return nullptr;
  const u64 rem = reinterpret_cast<uintptr_t>(p) % b;
  const u64 d = rem == 0 ? 0 : b - rem;
  u8* data = p + d;
  u8* header = data - 4;
  header[0] = K3MEMALIGN;
  header[1] = 0;
  if (d >= 0xFFFF) {
    const u16 marker = 0xFFFF;
    std::memcpy(header + 2, &marker, 2);
    std::memcpy(header - 12, &d, 8);
  } else {
    const u16 distance = static_cast<u16>(d);
    std::memcpy(header + 2, &distance, 2);
  }
  return header;
}

int kyuMemFreeK3MEMALIGN(u32 type, void* header) {
  if (header == nullptr) return 0;
  u8* h = static_cast<u8*>(header);
  u16 distance = 0;
  std::memcpy(&distance, h + 2, 2);
  u64 d = distance;
  if (distance == 0xFFFF) std::memcpy(&d, h - 12, 8);
  u8* data = h + 4 - d;
  if (d != 0) {
    if (data[-4] != K3MEMGENERAL) return 0;
  }
  data[-4] = 0;
  return kyuMemFreeK3MEMKYUMEM(K3MEMGENERAL, data - 4);
}

void* kyuMemReallocK3MEMALIGN(u32 type, void* header, u64 size) {
  return nullptr;
}

void* KEL0MemAllocInsecure(u64 size) {
  kyuMemRegType(K3MEMALIGN, kyuMemAllocK3MEMALIGN, kyuMemFreeK3MEMALIGN, kyuMemReallocK3MEMALIGN);
  return kyuMemAlloc(K3MEMALIGN, size);
}
