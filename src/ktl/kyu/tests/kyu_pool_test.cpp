#include <gtest/gtest.h>

#include <cstring>

#include "ktl/kyu/kyu.hpp"

namespace {

K3HLPSUBHDR* Sub(void* data) {
  return reinterpret_cast<K3HLPSUBHDR*>(static_cast<u8*>(data) - sizeof(K3HLPSUBHDR));
}

// An arena of the given size in a kyu block.
struct Arena {
  explicit Arena(u32 size) : base(static_cast<u8*>(K3HlpMemAlloc(size))) {
    K3HLPSUBALLOCINI(base, size);
  }
  ~Arena() { kyuFreeAddr(base); }
  u8* base;
};

TEST(SubAllocTest, CompactionMovesBlocksAndRewritesOwners) {
  Arena arena(512);
  EXPECT_EQ(K3HlpSubAllocFreeSpace(arena.base), 508u);
  char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 100, &a), 1);
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 100, &b), 1);
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 100, &c), 1);
  EXPECT_EQ(a, reinterpret_cast<char*>(arena.base) + 16);
  EXPECT_EQ(b, a + 120);  // 100 + 16 rounded up to 8
  EXPECT_EQ(c, b + 120);
  EXPECT_EQ(Sub(c)->owner, &c);
  EXPECT_EQ(Sub(c)->pool, 0xFF);
  std::memset(c, 'C', 100);
  EXPECT_EQ(K3HlpSubAllocFreeSpace(arena.base), 148u);

  ASSERT_EQ(K3HLPSUBDEALLOC(arena.base, b), 1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(K3HlpSubAllocFreeSpace(arena.base), 268u);

  // 216 bytes fit in neither free part (120, 148) but in their sum.
  char* oldC = c;
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 200, &d), 1);
  EXPECT_EQ(c, oldC - 120);  // moved down, owner variable updated
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c[i], 'C');
  EXPECT_EQ(d, c + 120);
  EXPECT_EQ(K3HlpSubAllocFreeSpace(arena.base), 52u);

  // Too large even in sum: fails after compaction, variable cleared.
  char* e = reinterpret_cast<char*>(1);
  EXPECT_EQ(K3HLPSUBALLOC(arena.base, 60, &e), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(K3HLPSUBALLOC(arena.base, 65513, &e), 0);
}

TEST(SubAllocTest, ReleaseOfFirstBlockAndUnknownAddresses) {
  Arena arena(256);
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 8, &a), 1);
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 8, &b), 1);
  EXPECT_EQ(K3HLPSUBDEALLOC(arena.base, b + 8), 0);  // not a block
  char* a0 = a;
  ASSERT_EQ(K3HLPSUBDEALLOC(arena.base, a), 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(K3HLPSUBDEALLOC(arena.base, a0), 0);  // already released
  // The released first block is reused first.
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 8, &a), 1);
  EXPECT_EQ(a, a0);
}

TEST(SubAllocTest, SwapExchangesVariablesAndOwners) {
  Arena arena(256);
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 8, &a), 1);
  ASSERT_EQ(K3HLPSUBALLOC(arena.base, 8, &b), 1);
  char* oldA = a;
  char* oldB = b;
  K3HlpSubAllocSwap(&a, &b);
  EXPECT_EQ(a, oldB);
  EXPECT_EQ(b, oldA);
  EXPECT_EQ(Sub(a)->owner, &a);
  EXPECT_EQ(Sub(b)->owner, &b);
}

TEST(PoolTest, ServesFromTheArenaWithMostFreeSpace) {
  u8* pool = static_cast<u8*>(K3HlpMemoryAlloc(2, K3POOLMEM | K3MEMKTL));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool[-4], 0x85);
  const K3POOLENTRY* entries = reinterpret_cast<const K3POOLENTRY*>(pool);
  ASSERT_NE(entries[0].arena, nullptr);
  ASSERT_NE(entries[1].arena, nullptr);
  EXPECT_EQ(entries[2].arena, nullptr);
  const u64 fresh = entries[0].freeBytes;
  EXPECT_EQ(K3HlpSubAllocFreeSpace(pool), 2 * fresh);

  char *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(K3HLPSUBALLOC(pool, 100, &a), 1);  // tie: the first arena
  EXPECT_EQ(Sub(a)->pool, 0);
  EXPECT_EQ(entries[0].freeBytes, fresh - 120);
  ASSERT_EQ(K3HLPSUBALLOC(pool, 10, &b), 1);  // the second has more room now
  EXPECT_EQ(Sub(b)->pool, 1);
  EXPECT_EQ(entries[1].freeBytes, fresh - 32);

  ASSERT_EQ(K3HLPSUBDEALLOC(pool, a), 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(entries[0].freeBytes, fresh);
  EXPECT_EQ(K3HLPSUBALLOC(pool, 65512, &c), 1);

  EXPECT_EQ(kyuFreeAddr(pool), 1);
  EXPECT_EQ(K3HlpMemoryAlloc(1, K3POOLMEM | K3MEMKELSECURE), nullptr);  // no secure pools
  EXPECT_EQ(K3HlpMemoryAlloc(256, K3POOLMEM | K3MEMKTL), nullptr);
}

}  // namespace
