// The kyu runtime: the portable base of the procedural transport layers.
//
// - atomics on aligned 32- and 64-bit words (full barrier);
// - the leakable critical section: a recursive lock whose static initial
//   value is a ready section and which creates its wait semaphore only under
//   contention;
// - typed memory: every block carries a memory-type byte in the 4-byte header
//   in front of it, and one registry maps each type to its allocate, free and
//   reallocate routines, so that any block is freed or resized by address;
// - the binary semaphore (KyuSemaphore), thread start, priorities and sleeps;
// - the QNS name-space checksum;
// - the secure heap (memory type 9) of the encryption layer;
// - pools of sub-allocation arenas (memory type 0x80 + t).
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t i8;
typedef std::int16_t i16;
typedef std::int32_t i32;
typedef std::int64_t i64;

// ---------------------------------------------------------------------------
// Atomics (all full-barrier operations on aligned words)

u32 KyuAtomicGet32(volatile u32* p);
i64 KyuAtomicGet64(volatile i64* p);
u32 KyuAtomicInc32(volatile u32* p);     // the new value
u32 KyuAtomicIncChk32(volatile u32* p);  // the new value
i64 KyuAtomicIncVal64(volatile i64* p);  // the new value
u32 KyuAtomicDec32(volatile u32* p);     // the new value
u32 KyuAtomicDecChk32(volatile u32* p);  // the new value
i64 KyuAtomicDecVal64(volatile i64* p);  // the new value
void KyuAtomicSet64(volatile i64* p, i64 value);
u32 KyuAtomicXchg32(volatile u32* p, u32 value);  // the old value
i64 KyuAtomicXchg64(volatile i64* p, i64 value);  // the old value
void KyuAtomicOpsInit_();

// ---------------------------------------------------------------------------
// Leakable critical section. A static record initialised with
// KYU_LEAKABLE_CRIT_INITIALIZER is ready for use without any call.
struct KyuLeakableCrit {
  volatile i64 lockCount;  // -1 when free; +1 per enter, -1 per leave
  volatile i64 owner;      // owner thread identifier (0 when none)
  volatile i64 depth;      // recursion depth of the owner beyond the first entry
  volatile i64 waiters;    // -1 when no thread waits
  volatile i64 semaphore;  // KyuSemaphore* while published, 0 none yet, -1 none possible
  volatile i64 fallback;   // set to 1 by a leaving owner when semaphore is -1
};
#define KYU_LEAKABLE_CRIT_INITIALIZER \
  { -1, 0, 0, -1, 0, 0 }

void kyuLeakableCritInit(KyuLeakableCrit* crit);
void kyuLeakableCritEnter(KyuLeakableCrit* crit);
void kyuLeakableCritLeave(KyuLeakableCrit* crit);

// ---------------------------------------------------------------------------
// Typed memory. The memory-type byte is the first byte of the 4-byte header
// right in front of the caller's pointer; a type byte of 0 marks a block that
// is no longer live.
typedef u32 KyuMemType;
enum : u32 {
  K3MEMINTERRUPT = 1,  // interrupt-time memory (plain heap)
  K3MEMSHARED = 2,     // shared memory (plain heap)
  K3KTLRECORD = 3,     // KTL records: a type-5 block with a type-3 header inside
  K3MEMGENERAL = 4,    // general memory (plain heap)
  K3MEMKTL = 5,        // the transport's own records (plain heap)
  K3MEMALIGN = 8,      // memory aligned by size, inside a type-4 block
  K3MEMKELSECURE = 9,  // the secure heap of the encryption layer
  K3MEMKYUMEM = 62,    // the runtime's own memory (plain heap)
  K3POOLMEM = 0x80,    // pool of sub-allocation arenas of base type (type & 0x7F)
};

// Registry routines: allocate returns the header address (the data is 4 bytes
// further) or null; free returns 1 on success; reallocate returns the new
// header address or null (the old block then stays valid).
typedef void* (*KyuMemAllocFn)(u32 type, u64 size);
typedef int (*KyuMemFreeFn)(u32 type, void* header);
typedef void* (*KyuMemReallocFn)(u32 type, void* header, u64 size);

void* kyuMemAlloc(u32 type, u64 size);
int kyuFreeAddr(void* data);
// variable: the address of a pointer variable holding a kyu block (any
// pointer type); it is cleared first, then the block is freed.
int kyuFree(void* variable);
void* K3HlpMemReAlloc(void* data, u64 size);

void kyuMemRegType(u32 type, KyuMemAllocFn alloc, KyuMemFreeFn free, KyuMemReallocFn realloc);
int kyuMemRegTypeChk(u32 type);
void kyuMemRegK3MEMKYUMEM();
void kyuMemRegTypeAsK3MEMKYUMEM(u32 type);
void* kyuMemAllocAsKYUMEM(u32 type, u64 size);

void* kyuMalloc(u64 size);               // type 62
void* K3HlpMemMalloc(u64 size);          // type 4
void* K3HlpInterruptMemAlloc(u64 size);  // type 1
void* K3HlpSharedMemAlloc(u64 size);     // type 2
void* K3HlpMemAlloc(u64 size);           // type 5
// Registers the plain, KTL-record and pool types, then allocates; for a pool
// type (0x80 + t) the size is the number of arenas.
void* K3HlpMemoryAlloc(u64 size, u32 type);
void* K3HlpMemAllocKtlRecord(u64 size);  // type 3
void* KEL0MemAllocInsecure(u64 size);    // type 8, aligned, not zeroed
void* KEL0MemAlloc(u64 size);            // type 9, secure, zeroed

void* kyuMemAllocK3MEMKYUMEM(u32 type, u64 size);
int kyuMemFreeK3MEMKYUMEM(u32 type, void* header);
void* kyuMemReallocK3MEMKYUMEM(u32 type, void* header, u64 size);
void* kyuMemAllocK3KTLRECORD(u32 type, u64 size);
int kyuMemFreeK3KTLRECORD(u32 type, void* header);
void* kyuMemReallocK3KTLRECORD(u32 type, void* header, u64 size);
void* kyuMemAllocK3MEMALIGN(u32 type, u64 size);
int kyuMemFreeK3MEMALIGN(u32 type, void* header);
void* kyuMemReallocK3MEMALIGN(u32 type, void* header, u64 size);

// ---------------------------------------------------------------------------
// Semaphores, threads, priorities, sleeps

// A binary lock without owner or count: any thread may release it.
struct KyuSemaphore;

KyuSemaphore* kyuSemAlloc();
void kyuSemFree(KyuSemaphore* sem);
void kyuSerializeAccess(KyuSemaphore* sem);
// 0 when taken, 0xFFFFFFFF on time-out.
u32 kyuSerializeAccessTimo(KyuSemaphore* sem, u32 milliseconds);
void kyuGiveUpSerialization(KyuSemaphore* sem);
// The threads waiting to take the lock at this moment (for tests that wait
// until a thread is held at a lock; the count may change at once).
u32 kyuSemWaiters(KyuSemaphore* sem);
void kyuSleep(u32 milliseconds);
u64 kyuGetThreadId();

typedef void (*K3HlpThreadStart)(void* argument);
// Starts a detached thread running start(argument); its identifier truncated
// to 32 bits, or 0xFFFFFFFF when it could not be created. The stack size is
// accepted and not used.
u32 K3HlpBeginThread(K3HlpThreadStart start, u16 stackSize, void* argument);
// Sets the calling thread's priority within its scheduling policy: level 0
// the maximum, 1 three quarters, 2 half, 3 a quarter of the way up, others
// the minimum. Returns 0, or the error of the scheduler call.
i32 K3HlpSetPrty(u32 level);
// The priority that K3HlpSetPrty gives for a level within [minimum, maximum].
i32 K3HlpPrtyForLevel(u32 level, i32 minimum, i32 maximum);

// ---------------------------------------------------------------------------
// QNS checksum

// 1 with the MD5 digest of the concatenation a, b, c; 0 when too long or out
// of memory.
int Qns1csumDo3part(u8 digest[16], const u8* a, u32 aLength, const u8* b, u32 bLength, const u8* c,
                    u32 cLength);
// 1 with the 8-byte password field of the name space text (an empty or null
// text gives 8 zero bytes); 0 when the text is too long or out of memory.
int kyuQnscsum(u8 field[8], const char* text);

// ---------------------------------------------------------------------------
// Secure heap (memory type 9): 64-byte units, each block behind a 32-byte
// tagged header; blocks are wiped with 0x5A when freed.
void* kyuMemAllocK3MEMKELSECURE(u32 type, u64 size);
int kyuMemFreeK3MEMKELSECURE(u32 type, void* header);
void* kyuMemReallocK3MEMKELSECURE(u32 type, void* header, u64 size);

u8* kyuMemAllocKEL0MEMfind(u64 units, u64 alignment, u8* mergeable);
void kyuMemAllocKEL0MEMcoalesce();
u64 kyuMemAllocKEL0MEMcheck(u32 type, u8* data);
u64 kyuMemAllocKEL0MEMalign(u64 size, u64* units);
int kyuMemAllocKEL0MEMmoreheap(u64 units);
void kyuMemAllocKEL0MEMhdrInit(u8* data);
void kyuMemAllocKEL0MEMmarkFree(u8* data, u64 units, u8 state);
void* kyuMemAllocKEL0MEMrawAlloc(u64 size);
int kyuMemAllocKEL0MEMrawFree(void* data);
int kyuMemAllocKEL0MEMpageIn();
void kyuMemAllocKEL0MEMpageOut();

// Header of a secure-heap block: the 32 bytes in front of its data.
struct KEL0MEMHDR {
  u32 tag1;   // 0x43525950
  u32 tag2;   // 0x5789234E
  u8* next;   // data of the next listed block (free list or chunk list)
  u64 units;  // size in 64-byte units
  u8 zero;    // always 0
  u8 state;   // 3/5 free, 9 allocated, 11 chunk end marker; 13/15/17 while merging
  u16 tag3;   // 0xF609
  u32 check;  // units * 16 - 7 while allocated, 0 free, 9 fresh or end marker
};
static_assert(sizeof(KEL0MEMHDR) == 32, "secure heap header is 32 bytes");

enum : u32 {
  KEL0MEM_TAG1 = 0x43525950u,
  KEL0MEM_TAG2 = 0x5789234Eu,
  KEL0MEM_TAG3 = 0xF609u,
};

// ---------------------------------------------------------------------------
// Pools and sub-allocation arenas

// Header of a sub-allocated block (16 bytes).
struct K3HLPSUBHDR {
  u32 span;  // bytes from this header to the next one; 0 ends the chain
  u16 used;  // bytes in use, header included; 0 only for a released first block
  u8 pool;   // pool entry index, 0xFF when not from a pool
  u8 spare;
  void* owner;  // address of the owner's pointer variable
};
static_assert(sizeof(K3HLPSUBHDR) == 16, "sub-allocation header is 16 bytes");

// One entry of a pool's index block.
struct K3POOLENTRY {
  u8* arena;
  u64 freeBytes;
};

enum : u32 {
  K3POOL_INDEX_BYTES = 4096,
  K3POOL_MAX_ARENAS = 255,
  K3POOL_ARENA_BYTES = 0x1FF80,
};

void* kyuMemAllocK3POOLMEM(u32 type, u64 arenas);
int kyuMemFreeK3POOLMEM(u32 type, void* header);
void* kyuMemReallocK3POOLMEM(u32 type, void* header, u64 size);

void K3HLPSUBALLOCINI(void* arena, u32 size);
// variable: the address of the owner's pointer variable (any pointer type).
int K3HLPSUBALLOC(void* arena, u16 length, void* variable);
int K3HLPSUBDEALLOC(void* arena, void* data);
int K3HlpSubDeAllocPool(void* pool, void* data);
u64 K3HlpSubAllocFreeSpace(void* arena);
void K3HlpSubAllocSwap(void* a, void* b);
