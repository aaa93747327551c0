// Block caches of the screen codec: for every tile position (a block) the last
// few tile contents that went over the wire, kept alike at both ends so that a
// repeated tile travels as a slot number and a similar one as a difference.
//
// Plain C-style routines over a caller-owned record: the facade (Cache*)
// forwards to the enhanced ring cache (Cache2*) or the plain arena cache
// (Cache1*). The facade only ever allocates the enhanced kind.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void* (*KyCacheAllocFn)(size_t size);
typedef void (*KyCacheFreeFn)(void* block);

// Slot results use 255 for "none".
constexpr uint8_t kCacheNone = 255;
constexpr uint8_t kCacheMaxDepth = 10;

// ---- enhanced ring cache ----

struct KyCache2Entry {
  uint16_t key;
  uint16_t length;
  uint8_t* data;  // entry-size bytes
};

struct KyCache2Row {
  uint8_t head;   // slot of the next new entry
  uint8_t depth;  // entries in the ring
  uint8_t count;  // slots in use, 0..depth
  KyCache2Entry* entries[kCacheMaxDepth];
};

struct KyCache2 {
  uint8_t enabled;
  uint32_t budget;
  uint8_t strict;
  uint16_t entry_size;
  uint16_t block_count;
  uint8_t depth;
  uint16_t row_size;  // the per-row budget in bytes (entries + bookkeeping)
  KyCache2Row** rows;
  KyCacheAllocFn alloc;
  KyCacheFreeFn release;
};

// ---- plain arena cache ----

struct KyCache1Row {
  uint8_t head;
  uint8_t* slots[kCacheMaxDepth];  // entry addresses inside the arena, null when empty
  uint8_t* arena;
};

struct KyCache1 {
  uint8_t enabled;
  uint32_t budget;
  uint8_t depth;  // always 10
  uint16_t arena_size;
  uint16_t block_count;
  KyCache1Row** rows;
  KyCacheAllocFn alloc;
  KyCacheFreeFn release;
};

// ---- facade ----

struct KyCache {
  uint8_t enabled;
  uint32_t budget;
  uint8_t strict;
  uint8_t kind;  // 0 plain, else enhanced
  KyCache2 cache2;
  KyCache1 cache1;
};

void CacheAlloc(KyCache* cache, uint16_t block_count, uint16_t entry_size, uint8_t kind,
                KyCacheAllocFn alloc, KyCacheFreeFn release);
void CacheFree(KyCache* cache, KyCacheFreeFn release);
// Block numbers run across the screen row by row; `across` is the number of
// tiles across (the screen width divided by the tile width, rounded up), so
// every tile of a screen whose width is not a multiple of the tile width has
// a block of its own.
uint16_t CacheGetBlockNumber(uint8_t x, uint8_t y, uint16_t across);
void CacheGetPosition(uint16_t across, uint16_t block, uint8_t* x, uint8_t* y);
uint8_t CacheUpdate(KyCache* cache, uint16_t block, uint16_t key, const uint8_t* data,
                    uint16_t length);
uint8_t CacheFind(KyCache* cache, uint16_t block, uint16_t key, const uint8_t* data,
                  uint16_t length);
uint16_t CacheGet(KyCache* cache, uint16_t across, uint16_t block, uint8_t slot,
                  uint8_t* destination, uint8_t* x, uint8_t* y);
void CachePromote(KyCache* cache, uint16_t block, uint8_t slot);
uint8_t CacheMatchWords(KyCache* cache, uint16_t block, const uint16_t* words,
                        uint16_t byte_length, uint16_t threshold);
uint8_t CacheMatchLines(KyCache* cache, uint16_t block, const uint8_t* data, uint16_t length,
                        uint16_t line_length, uint16_t threshold);
uint16_t CacheEncode(KyCache* cache, uint16_t block, uint8_t slot, uint8_t* output,
                     const uint8_t* data, uint16_t length);
uint16_t CacheDecode(KyCache* cache, uint16_t block, uint8_t slot, uint8_t* output,
                     const uint8_t* data, uint16_t length);

// Enhanced kind. Every operation refuses a block at or past the block count
// and a slot that is not in use.
bool Cache2Alloc(KyCache2* cache, uint16_t block_count, uint16_t entry_size, KyCacheAllocFn alloc,
                 KyCacheFreeFn release);
void Cache2Free(KyCache2* cache);
uint8_t Cache2Update(KyCache2* cache, uint16_t block, uint16_t key, const uint8_t* data,
                     uint16_t length);
uint8_t Cache2Find(KyCache2* cache, uint16_t block, uint16_t key, const uint8_t* data,
                   uint16_t length);
uint16_t Cache2Get(KyCache2* cache, uint16_t block, uint8_t slot, uint8_t* destination);
void Cache2Promote(KyCache2* cache, uint16_t block, uint8_t slot);
bool Cache2Sum(KyCache2* cache, uint16_t block, uint8_t slot, uint16_t* key);
bool Cache2Scan(KyCache2* cache, uint16_t key, uint16_t* block, uint8_t* slot);
uint8_t Cache2MatchWords(KyCache2* cache, uint16_t block, const uint16_t* words,
                         uint16_t byte_length, uint16_t threshold);
uint8_t Cache2MatchLines(KyCache2* cache, uint16_t block, const uint8_t* data, uint16_t length,
                         uint16_t line_length, uint16_t threshold);
uint16_t Cache2Encode(KyCache2* cache, uint16_t block, uint8_t slot, uint8_t* output,
                      const uint8_t* data, uint16_t length);
uint16_t Cache2Decode(KyCache2* cache, uint16_t block, uint8_t slot, uint8_t* output,
                      const uint8_t* data, uint16_t length);

// Plain kind with its arena sub-allocator. An arena is a chain of chunks, each
// a header (16-bit distance to the next chunk, 16-bit used size including the
// header, the address of the owning slot) and its data; a 16-bit zero ends it.
constexpr uint16_t kSubAllocHeader = 4 + sizeof(uint8_t**);

bool Cache1Alloc(KyCache1* cache, uint16_t block_count, uint16_t entry_size, KyCacheAllocFn alloc,
                 KyCacheFreeFn release);
void Cache1Free(KyCache1* cache);
uint8_t Cache1Update(KyCache1* cache, uint16_t block, uint16_t key, const uint8_t* data,
                     uint16_t length);
uint8_t Cache1Find(KyCache1* cache, uint16_t block, uint16_t key, const uint8_t* data,
                   uint16_t length);
uint16_t Cache1Get(KyCache1* cache, uint16_t across, uint16_t block, uint8_t slot,
                   uint8_t* destination, uint8_t* x, uint8_t* y);
uint16_t Cache1GetBlockNumber(uint8_t x, uint8_t y, uint16_t across);
void Cache1GetPosition(uint16_t across, uint16_t block, uint8_t* x, uint8_t* y);

void K3HlpCacheSubAllocIni(uint8_t* arena, uint16_t size);
bool K3HlpCacheSubAlloc(uint8_t* arena, uint16_t size, uint8_t** slot);
void K3HlpCacheSubDeAlloc(uint8_t* arena, uint8_t* data);
uint16_t K3HlpCacheSubAllocFreeSpace(const uint8_t* arena);
void K3HlpCacheSubAllocSwap(uint8_t** a, uint8_t** b);
void K3HlpCacheAllocReorg(uint8_t* arena);

// The codec's allocation functions: the system heap, 1 byte for a request of 0.
void* KyMemAlloc(size_t size);
void KyMemFree(void* block);
