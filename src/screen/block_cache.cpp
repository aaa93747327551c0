#include "screen/block_cache.hpp"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

void* KyMemAlloc(size_t size) {
  return malloc(size == 0 ? 1 : size);
}

void KyMemFree(void* block) {
  free(block);
}

namespace {

// The per-block budget is capped so that a row (entries plus 16 bytes of
// bookkeeping each and an 88-byte header) stays within 16 bits.
constexpr uint32_t kRowBookkeeping = 88 + 16 * kCacheMaxDepth;
constexpr uint32_t kPerBlockCap = 65535 - kRowBookkeeping;

inline size_t Round8(size_t n) {
  return (n + 7) & ~size_t(7);
}

KyCache2Row* Row2(KyCache2* c, uint16_t block) {
  if (c == nullptr || !c->enabled || c->rows == nullptr || block >= c->block_count) return nullptr;
  return c->rows[block];
}

// The entry in a used slot, or null.
KyCache2Entry* Used2(KyCache2* c, uint16_t block, uint8_t slot) {
  KyCache2Row* row = Row2(c, block);
  if (row == nullptr || slot >= row->count) return nullptr;
  return row->entries[slot];
}

void ReleaseRows2(KyCache2* c, KyCacheFreeFn release) {
  if (c->rows != nullptr) {
    for (uint32_t i = 0; i < c->block_count; ++i) {
      if (c->rows[i] != nullptr) release(c->rows[i]);
    }
    release(c->rows);
  }
  c->rows = nullptr;
  c->entry_size = 0;
  c->block_count = 0;
  c->depth = 0;
  c->row_size = 0;
}

}  // namespace

// ---- enhanced kind ----

bool Cache2Alloc(KyCache2* c, uint16_t block_count, uint16_t entry_size, KyCacheAllocFn alloc,
                 KyCacheFreeFn release) {
  if (c == nullptr) return false;
  if (alloc == nullptr || release == nullptr) {
    alloc = KyMemAlloc;
    release = KyMemFree;
  }
  if (block_count == 0 || entry_size == 0) {
    if (c->rows != nullptr) ReleaseRows2(c, c->release);
    c->enabled = 0;
    return false;
  }
  const uint32_t budget = c->budget;
  uint32_t per_block = 0;
  if (budget != 0) {
    const uint32_t q = budget / block_count;
    per_block = c->strict ? std::min<uint32_t>(q, 32000) : std::max<uint32_t>(q, 32000);
    per_block &= 0xFFFF;
    if (per_block < entry_size) per_block = entry_size;
    per_block = std::min(per_block, kPerBlockCap);
  }
  const uint32_t whole = per_block - per_block % entry_size;
  const uint8_t depth = uint8_t(std::min<uint32_t>(whole / entry_size, kCacheMaxDepth));
  if (depth == 0) {
    // A cache without room for one entry is useless: it stays off.
    if (c->rows != nullptr) ReleaseRows2(c, c->release);
    c->enabled = 0;
    return false;
  }
  const uint16_t row_size = uint16_t(whole + 16u * depth + 88u);
  if (c->rows != nullptr && c->block_count == block_count && c->entry_size == entry_size &&
      c->depth == depth) {
    for (uint32_t i = 0; i < block_count; ++i) {
      c->rows[i]->head = 0;
      c->rows[i]->count = 0;
    }
    return true;
  }
  if (c->rows != nullptr) ReleaseRows2(c, c->release);
  c->alloc = alloc;
  c->release = release;
  c->rows = static_cast<KyCache2Row**>(alloc(sizeof(KyCache2Row*) * block_count));
  if (c->rows == nullptr) {
    c->enabled = 0;
    return false;
  }
  memset(c->rows, 0, sizeof(KyCache2Row*) * block_count);
  c->block_count = block_count;
  c->entry_size = entry_size;
  c->depth = depth;
  c->row_size = row_size;
  const size_t header = Round8(sizeof(KyCache2Row));
  const size_t entry = Round8(sizeof(KyCache2Entry)) + Round8(entry_size);
  const size_t bytes = header + entry * depth;
  for (uint32_t i = 0; i < block_count; ++i) {
    uint8_t* mem = static_cast<uint8_t*>(alloc(bytes));
    if (mem == nullptr) {
      ReleaseRows2(c, release);
      c->enabled = 0;
      return false;
    }
    memset(mem, 0, bytes);
    KyCache2Row* row = reinterpret_cast<KyCache2Row*>(mem);
    row->depth = depth;
    for (uint8_t s = 0; s < depth; ++s) {
      uint8_t* at = mem + header + entry * s;
      row->entries[s] = reinterpret_cast<KyCache2Entry*>(at);
      row->entries[s]->data = at + Round8(sizeof(KyCache2Entry));
    }
    c->rows[i] = row;
  }
  return true;
}

void Cache2Free(KyCache2* c) {
  if (c == nullptr) return;
  if (c->rows != nullptr) ReleaseRows2(c, c->release != nullptr ? c->release : KyMemFree);
}

uint8_t Cache2Update(KyCache2* c, uint16_t block, uint16_t key, const uint8_t* data,
                     uint16_t length) {
  KyCache2Row* row = Row2(c, block);
  if (row == nullptr || length > c->entry_size || row->depth == 0) return kCacheNone;
  if (length > 0 && data == nullptr) return kCacheNone;
  for (uint8_t s = 0; s < row->count; ++s) {
    const KyCache2Entry* e = row->entries[s];
    if (e->key == key && e->length == length && memcmp(e->data, data, length) == 0) return s;
  }
  const uint8_t h = row->head;
  if (row->count == h) ++row->count;
  KyCache2Entry* e = row->entries[h];
  e->key = key;
  e->length = length;
  if (length > 0) memcpy(e->data, data, length);
  row->head = uint8_t((h + 1) % row->depth);
  return h;
}

uint8_t Cache2Find(KyCache2* c, uint16_t block, uint16_t key, const uint8_t* data,
                   uint16_t length) {
  KyCache2Row* row = Row2(c, block);
  if (row == nullptr || length > c->entry_size) return kCacheNone;
  for (uint8_t s = 0; s < row->count; ++s) {
    const KyCache2Entry* e = row->entries[s];
    if (e->key != key) continue;
    if (data == nullptr) return s;
    if (e->length == length && memcmp(e->data, data, length) == 0) return s;
  }
  return kCacheNone;
}

uint16_t Cache2Get(KyCache2* c, uint16_t block, uint8_t slot, uint8_t* destination) {
  const KyCache2Entry* e = Used2(c, block, slot);
  if (e == nullptr || destination == nullptr) return 0;
  memcpy(destination, e->data, e->length);
  return e->length;
}

void Cache2Promote(KyCache2* c, uint16_t block, uint8_t slot) {
  KyCache2Row* row = Row2(c, block);
  if (row == nullptr || slot >= row->count || row->depth == 0) return;
  const uint8_t newest = uint8_t((row->head + row->depth - 1) % row->depth);
  if (slot == newest || newest >= row->count) return;
  std::swap(row->entries[slot], row->entries[newest]);
}

bool Cache2Sum(KyCache2* c, uint16_t block, uint8_t slot, uint16_t* key) {
  const KyCache2Entry* e = Used2(c, block, slot);
  if (e == nullptr || key == nullptr) return false;
  *key = e->key;
  return true;
}

bool Cache2Scan(KyCache2* c, uint16_t key, uint16_t* block, uint8_t* slot) {
  if (c == nullptr || !c->enabled || c->rows == nullptr || block == nullptr || slot == nullptr)
    return false;
  uint8_t s = *slot;
  for (uint16_t b = *block; b < c->block_count; ++b, s = 0) {
    const KyCache2Row* row = c->rows[b];
    for (; s < row->count; ++s) {
      if (row->entries[s]->key == key) {
        *block = b;
        *slot = s;
        return true;
      }
    }
  }
  *block = c->block_count;
  return false;
}

namespace {

// The most-equal-pieces rule shared by the line and word matchers: `equal`
// counts the pieces of an entry that equal the given data.
template <typename CountEqual>
uint8_t BestMatch(KyCache2* c, uint16_t block, uint16_t length, uint16_t threshold,
                  CountEqual equal) {
  KyCache2Row* row = Row2(c, block);
  if (row == nullptr) return kCacheNone;
  uint8_t best = kCacheNone;
  for (uint8_t s = 0; s < row->count; ++s) {
    const KyCache2Entry* e = row->entries[s];
    if (e->length != length) continue;
    const uint32_t k = equal(e->data);
    if (k >= threshold) {
      best = s;
      threshold = uint16_t(k);
    }
  }
  return best;
}

}  // namespace

uint8_t Cache2MatchLines(KyCache2* c, uint16_t block, const uint8_t* data, uint16_t length,
                         uint16_t line_length, uint16_t threshold) {
  if (data == nullptr) return kCacheNone;
  return BestMatch(c, block, length, threshold, [&](const uint8_t* entry) {
    if (line_length == 0 || line_length > length) return 0u;
    uint32_t k = 0;
    for (uint32_t i = 0; i < uint32_t(length / line_length); ++i) {
      if (memcmp(entry + i * line_length, data + i * line_length, line_length) == 0) ++k;
    }
    return k;
  });
}

uint8_t Cache2MatchWords(KyCache2* c, uint16_t block, const uint16_t* words, uint16_t byte_length,
                         uint16_t threshold) {
  if (words == nullptr) return kCacheNone;
  return BestMatch(c, block, byte_length, threshold, [&](const uint8_t* entry) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < uint32_t(byte_length / 2); ++i) {
      uint16_t w;
      memcpy(&w, entry + 2 * i, 2);
      if (w == words[i]) ++k;
    }
    return k;
  });
}

uint16_t Cache2Encode(KyCache2* c, uint16_t block, uint8_t slot, uint8_t* output,
                      const uint8_t* data, uint16_t length) {
  const KyCache2Entry* e = Used2(c, block, slot);
  if (e == nullptr || output == nullptr || data == nullptr || e->length != length) return 0;
  for (uint32_t i = 0; i < length; ++i) output[i] = uint8_t(e->data[i] ^ data[i]);
  return length;
}

uint16_t Cache2Decode(KyCache2* c, uint16_t block, uint8_t slot, uint8_t* output,
                      const uint8_t* data, uint16_t length) {
  return Cache2Encode(c, block, slot, output, data, length);
}

// ---- plain kind: the arena sub-allocator ----

namespace {

struct Chunk {
  uint8_t* at;
  uint16_t Distance() const {
    uint16_t v;
    memcpy(&v, at, 2);
    return v;
  }
  uint16_t Used() const {
    uint16_t v;
    memcpy(&v, at + 2, 2);
    return v;
  }
  uint8_t** Owner() const {
    uint8_t** v;
    memcpy(&v, at + 4, sizeof v);
    return v;
  }
  void SetDistance(uint16_t v) { memcpy(at, &v, 2); }
  void SetUsed(uint16_t v) { memcpy(at + 2, &v, 2); }
  void SetOwner(uint8_t** v) { memcpy(at + 4, &v, sizeof v); }
  uint8_t* Data() const { return at + kSubAllocHeader; }
  Chunk Next() const { return Chunk{at + Distance()}; }
  bool End() const { return Distance() == 0; }
};

bool FirstFit(uint8_t* arena, uint16_t need, uint8_t** slot) {
  for (Chunk c{arena}; !c.End(); c = c.Next()) {
    const uint16_t used = c.Used();
    if (c.Distance() - used < need) continue;
    Chunk taken = c;
    if (used != 0) {
      taken = Chunk{c.at + used};
      taken.SetDistance(uint16_t(c.Distance() - used));
      c.SetDistance(used);
    }
    taken.SetUsed(need);
    taken.SetOwner(slot);
    *slot = taken.Data();
    return true;
  }
  return false;
}

}  // namespace

void K3HlpCacheSubAllocIni(uint8_t* arena, uint16_t size) {
  if (arena == nullptr || size < kSubAllocHeader + 2) return;
  Chunk first{arena};
  first.SetDistance(uint16_t(size - 2));
  first.SetUsed(0);
  first.SetOwner(nullptr);
  memset(arena + size - 2, 0, 2);
}

uint16_t K3HlpCacheSubAllocFreeSpace(const uint8_t* arena) {
  if (arena == nullptr) return 0;
  uint32_t free_room = 0;
  for (Chunk c{const_cast<uint8_t*>(arena)}; !c.End(); c = c.Next())
    free_room += c.Distance() - c.Used();
  return uint16_t(std::min<uint32_t>(free_room, 0xFFFF));
}

bool K3HlpCacheSubAlloc(uint8_t* arena, uint16_t size, uint8_t** slot) {
  if (arena == nullptr || slot == nullptr) return false;
  const uint32_t need = uint32_t(size) + kSubAllocHeader;
  if (need <= 0xFFFF) {
    if (FirstFit(arena, uint16_t(need), slot)) return true;
    if (K3HlpCacheSubAllocFreeSpace(arena) >= need) {
      K3HlpCacheAllocReorg(arena);
      if (FirstFit(arena, uint16_t(need), slot)) return true;
    }
  }
  *slot = nullptr;
  return false;
}

void K3HlpCacheSubDeAlloc(uint8_t* arena, uint8_t* data) {
  if (arena == nullptr || data == nullptr) return;
  Chunk previous{nullptr};
  for (Chunk c{arena}; !c.End(); previous = c, c = c.Next()) {
    if (c.Data() != data || c.Used() == 0) continue;
    if (c.Owner() != nullptr) *c.Owner() = nullptr;
    if (previous.at == nullptr) {
      c.SetUsed(0);
      c.SetOwner(nullptr);
    } else {
      previous.SetDistance(uint16_t(previous.Distance() + c.Distance()));
    }
    return;
  }
}

void K3HlpCacheSubAllocSwap(uint8_t** a, uint8_t** b) {
  if (a == nullptr || b == nullptr) return;
  std::swap(*a, *b);
  if (*a != nullptr) Chunk{*a - kSubAllocHeader}.SetOwner(a);
  if (*b != nullptr) Chunk{*b - kSubAllocHeader}.SetOwner(b);
}

void K3HlpCacheAllocReorg(uint8_t* arena) {
  if (arena == nullptr) return;
  // The terminator's position gives the arena size.
  uint8_t* end = arena;
  for (Chunk c{arena}; !c.End(); c = c.Next()) end = c.Next().at;
  uint8_t* write = arena;
  Chunk last{nullptr};
  for (Chunk c{arena}; !c.End();) {
    const Chunk next = c.Next();
    const uint16_t used = c.Used();
    if (used != 0) {
      if (write != c.at) memmove(write, c.at, used);
      Chunk moved{write};
      moved.SetDistance(used);
      if (moved.Owner() != nullptr) *moved.Owner() = moved.Data();
      last = moved;
      write += used;
    }
    c = next;
  }
  if (last.at == nullptr) {
    K3HlpCacheSubAllocIni(arena, uint16_t(end - arena + 2));
    return;
  }
  last.SetDistance(uint16_t(end - last.at));
}

// ---- plain kind: the cache ----

namespace {

KyCache1Row* Row1(KyCache1* c, uint16_t block) {
  if (c == nullptr || !c->enabled || c->rows == nullptr || block >= c->block_count) return nullptr;
  return c->rows[block];
}

void ReleaseRows1(KyCache1* c) {
  if (c->rows != nullptr) {
    for (uint32_t i = 0; i < c->block_count; ++i) {
      if (c->rows[i] != nullptr) c->release(c->rows[i]);
    }
    c->release(c->rows);
  }
  c->rows = nullptr;
  c->block_count = 0;
  c->arena_size = 0;
}

uint16_t EntryLength(const uint8_t* entry) {
  uint16_t v;
  memcpy(&v, entry + 2, 2);
  return v;
}

uint16_t EntryKey(const uint8_t* entry) {
  uint16_t v;
  memcpy(&v, entry, 2);
  return v;
}

// Exchanges a slot with the head slot and advances the head.
void ToHead(KyCache1Row* row, uint8_t slot) {
  K3HlpCacheSubAllocSwap(&row->slots[slot], &row->slots[row->head]);
  row->head = uint8_t((row->head + 1) % kCacheMaxDepth);
}

}  // namespace

bool Cache1Alloc(KyCache1* c, uint16_t block_count, uint16_t entry_size, KyCacheAllocFn alloc,
                 KyCacheFreeFn release) {
  if (c == nullptr) return false;
  if (alloc == nullptr || release == nullptr) {
    alloc = KyMemAlloc;
    release = KyMemFree;
  }
  c->depth = kCacheMaxDepth;
  if (block_count == 0 || c->budget <= 42) {
    if (c->rows != nullptr) ReleaseRows1(c);
    c->enabled = 0;
    return false;
  }
  const uint32_t per_block = std::min<uint32_t>((c->budget - 42) / block_count, 32000);
  const uint32_t arena = std::min<uint32_t>(10u * entry_size + 100u, per_block);
  if (arena < kSubAllocHeader + 2) {
    if (c->rows != nullptr) ReleaseRows1(c);
    c->enabled = 0;
    return false;
  }
  if (c->rows != nullptr && c->block_count == block_count && c->arena_size == arena) return true;
  if (c->rows != nullptr) ReleaseRows1(c);
  c->alloc = alloc;
  c->release = release;
  c->rows = static_cast<KyCache1Row**>(alloc(sizeof(KyCache1Row*) * block_count));
  if (c->rows == nullptr) {
    c->enabled = 0;
    return false;
  }
  memset(c->rows, 0, sizeof(KyCache1Row*) * block_count);
  c->block_count = block_count;
  c->arena_size = uint16_t(arena);
  const size_t header = Round8(sizeof(KyCache1Row));
  for (uint32_t i = 0; i < block_count; ++i) {
    uint8_t* mem = static_cast<uint8_t*>(alloc(header + arena));
    if (mem == nullptr) {
      ReleaseRows1(c);
      c->enabled = 0;
      return false;
    }
    memset(mem, 0, header);
    KyCache1Row* row = reinterpret_cast<KyCache1Row*>(mem);
    row->arena = mem + header;
    K3HlpCacheSubAllocIni(row->arena, uint16_t(arena));
    c->rows[i] = row;
  }
  return true;
}

void Cache1Free(KyCache1* c) {
  if (c != nullptr && c->rows != nullptr) ReleaseRows1(c);
}

uint8_t Cache1Update(KyCache1* c, uint16_t block, uint16_t key, const uint8_t* data,
                     uint16_t length) {
  KyCache1Row* row = Row1(c, block);
  if (row == nullptr || length > c->arena_size || (length > 0 && data == nullptr))
    return kCacheNone;
  bool found_empty = false;
  for (uint8_t k = 0; k < kCacheMaxDepth; ++k) {
    const uint8_t s = uint8_t((row->head + k) % kCacheMaxDepth);
    if (row->slots[s] == nullptr) {
      K3HlpCacheSubAllocSwap(&row->slots[s], &row->slots[row->head]);
      found_empty = true;
      break;
    }
  }
  if (!found_empty) K3HlpCacheSubDeAlloc(row->arena, row->slots[row->head]);
  const uint16_t need = uint16_t(length + 4);
  if (!K3HlpCacheSubAlloc(row->arena, need, &row->slots[row->head])) {
    if (!found_empty) return kCacheNone;
    // Make room by giving up the next occupied entry in ring order.
    bool freed = false;
    for (uint8_t k = 1; k < kCacheMaxDepth && !freed; ++k) {
      const uint8_t s = uint8_t((row->head + k) % kCacheMaxDepth);
      if (row->slots[s] != nullptr) {
        row->head = s;
        K3HlpCacheSubDeAlloc(row->arena, row->slots[s]);
        freed = true;
      }
    }
    if (!freed || !K3HlpCacheSubAlloc(row->arena, need, &row->slots[row->head])) return kCacheNone;
  }
  uint8_t* entry = row->slots[row->head];
  memcpy(entry, &key, 2);
  memcpy(entry + 2, &length, 2);
  if (length > 0) memcpy(entry + 4, data, length);
  row->head = uint8_t((row->head + 1) % kCacheMaxDepth);
  return kCacheNone;
}

uint8_t Cache1Find(KyCache1* c, uint16_t block, uint16_t key, const uint8_t* data,
                   uint16_t length) {
  KyCache1Row* row = Row1(c, block);
  if (row == nullptr || (length > 0 && data == nullptr)) return kCacheNone;
  for (uint8_t s = 0; s < kCacheMaxDepth; ++s) {
    const uint8_t* e = row->slots[s];
    if (e == nullptr || EntryKey(e) != key || EntryLength(e) != length) continue;
    if (length > 0 && memcmp(e + 4, data, length) != 0) continue;
    ToHead(row, s);
    return s;
  }
  return kCacheNone;
}

uint16_t Cache1GetBlockNumber(uint8_t x, uint8_t y, uint16_t across) {
  return uint16_t(x + uint32_t(y) * across);
}

void Cache1GetPosition(uint16_t across, uint16_t block, uint8_t* x, uint8_t* y) {
  if (x == nullptr || y == nullptr) return;
  if (across == 0) {
    *x = *y = 0;
    return;
  }
  *x = uint8_t(block % across);
  *y = uint8_t(block / across);
}

uint16_t Cache1Get(KyCache1* c, uint16_t across, uint16_t block, uint8_t slot,
                   uint8_t* destination, uint8_t* x, uint8_t* y) {
  KyCache1Row* row = Row1(c, block);
  if (row == nullptr || slot >= kCacheMaxDepth || row->slots[slot] == nullptr ||
      destination == nullptr)
    return 0;
  const uint8_t* e = row->slots[slot];
  const uint16_t length = EntryLength(e);
  memcpy(destination, e + 4, length);
  Cache1GetPosition(across, block, x, y);
  ToHead(row, slot);
  return length;
}

// ---- facade ----

namespace {

bool Enhanced(const KyCache* c) {
  return c != nullptr && c->enabled && c->kind != 0;
}

}  // namespace

void CacheAlloc(KyCache* c, uint16_t block_count, uint16_t entry_size, uint8_t kind,
                KyCacheAllocFn alloc, KyCacheFreeFn release) {
  if (c == nullptr || !c->enabled) return;
  if ((kind != 0) != (c->kind != 0)) {
    if (c->kind != 0) {
      if (c->cache2.enabled) Cache2Free(&c->cache2);
      memset(&c->cache2, 0, sizeof c->cache2);
    } else {
      if (c->cache1.enabled) Cache1Free(&c->cache1);
      memset(&c->cache1, 0, sizeof c->cache1);
    }
  }
  c->kind = kind;
  if (kind == 0) {
    c->enabled = 0;
    return;
  }
  c->cache2.enabled = c->enabled;
  c->cache2.budget = c->budget;
  c->cache2.strict = c->strict;
  Cache2Alloc(&c->cache2, block_count, entry_size, alloc, release);
  c->enabled = c->cache2.enabled;
  c->budget = c->cache2.budget;
  c->strict = c->cache2.strict;
}

void CacheFree(KyCache* c, KyCacheFreeFn release) {
  if (c == nullptr) return;
  if (c->kind != 0) {
    Cache2Free(&c->cache2);
  } else {
    Cache1Free(&c->cache1);
  }
}

uint16_t CacheGetBlockNumber(uint8_t x, uint8_t y, uint16_t across) {
  return Cache1GetBlockNumber(x, y, across);
}

void CacheGetPosition(uint16_t across, uint16_t block, uint8_t* x, uint8_t* y) {
  Cache1GetPosition(across, block, x, y);
}

uint8_t CacheUpdate(KyCache* c, uint16_t block, uint16_t key, const uint8_t* data,
                    uint16_t length) {
  if (c == nullptr || !c->enabled) return kCacheNone;
  return c->kind != 0 ? Cache2Update(&c->cache2, block, key, data, length)
                      : Cache1Update(&c->cache1, block, key, data, length);
}

uint8_t CacheFind(KyCache* c, uint16_t block, uint16_t key, const uint8_t* data,
                  uint16_t length) {
  if (c == nullptr || !c->enabled) return kCacheNone;
  return c->kind != 0 ? Cache2Find(&c->cache2, block, key, data, length)
                      : Cache1Find(&c->cache1, block, key, data, length);
}

uint16_t CacheGet(KyCache* c, uint16_t across, uint16_t block, uint8_t slot,
                  uint8_t* destination, uint8_t* x, uint8_t* y) {
  if (c == nullptr || !c->enabled) return 0;
  if (c->kind == 0) return Cache1Get(&c->cache1, across, block, slot, destination, x, y);
  const uint16_t length = Cache2Get(&c->cache2, block, slot, destination);
  if (length != 0) CacheGetPosition(across, block, x, y);
  return length;
}

void CachePromote(KyCache* c, uint16_t block, uint8_t slot) {
  if (Enhanced(c)) Cache2Promote(&c->cache2, block, slot);
}

uint8_t CacheMatchWords(KyCache* c, uint16_t block, const uint16_t* words, uint16_t byte_length,
                        uint16_t threshold) {
  return Enhanced(c) ? Cache2MatchWords(&c->cache2, block, words, byte_length, threshold)
                     : kCacheNone;
}

uint8_t CacheMatchLines(KyCache* c, uint16_t block, const uint8_t* data, uint16_t length,
                        uint16_t line_length, uint16_t threshold) {
  return Enhanced(c) ? Cache2MatchLines(&c->cache2, block, data, length, line_length, threshold)
                     : kCacheNone;
}

uint16_t CacheEncode(KyCache* c, uint16_t block, uint8_t slot, uint8_t* output,
                     const uint8_t* data, uint16_t length) {
  return Enhanced(c) ? Cache2Encode(&c->cache2, block, slot, output, data, length) : 0;
}

uint16_t CacheDecode(KyCache* c, uint16_t block, uint8_t slot, uint8_t* output,
                     const uint8_t* data, uint16_t length) {
  return Enhanced(c) ? Cache2Decode(&c->cache2, block, slot, output, data, length) : 0;
}
