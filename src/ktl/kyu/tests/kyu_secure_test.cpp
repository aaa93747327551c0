#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ktl/kyu/kyu.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZELVO_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZELVO_HAVE_ASAN 1
#endif
#endif

namespace {

KEL0MEMHDR* Hdr(void* data) {
  return reinterpret_cast<KEL0MEMHDR*>(static_cast<u8*>(data) - 32);
}
std::uintptr_t Addr(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

bool AllBytes(const u8* p, u64 n, u8 value) {
  for (u64 i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

TEST(SecureHeapTest, SizeClassesUnitsAndAlignment) {
  struct Case {
    u64 size;
    u64 units;
    u64 alignment;
  };
  const Case cases[] = {{0, 1, 32},    {1, 1, 32},       {32, 1, 32},         {33, 2, 64},
                        {100, 3, 128}, {5000, 79, 4096}, {70000, 1095, 65536}};
  for (const Case& c : cases) {
    u64 units = 0;
    EXPECT_EQ(kyuMemAllocKEL0MEMalign(c.size, &units), c.alignment) << c.size;
    EXPECT_EQ(units, c.units) << c.size;
    u8* p = static_cast<u8*>(KEL0MemAlloc(c.size));
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(Addr(p) % c.alignment, 0u) << c.size;
    KEL0MEMHDR* h = Hdr(p);
    EXPECT_EQ(h->units, c.units);
    EXPECT_EQ(h->state, 9);
    EXPECT_EQ(h->check, c.units * 16 - 7);
    EXPECT_EQ(p[-4] & 15, 9);
    EXPECT_TRUE(AllBytes(p, c.units * 64 - 32, 0));  // zeroed, whole usable size
    EXPECT_EQ(kyuFreeAddr(p), 1);
  }
}

TEST(SecureHeapTest, FreeWipesTheDataAndClearsTheCheckWord) {
  u8* keep = static_cast<u8*>(KEL0MemAlloc(10));  // keeps the chunk alive
  u8* p = static_cast<u8*>(KEL0MemAlloc(100));
  u8* after = static_cast<u8*>(KEL0MemAlloc(10));  // keeps p from merging onwards
  ASSERT_TRUE(keep && p && after);
  std::memset(p, 0xC3, 160);
  ASSERT_EQ(kyuFreeAddr(p), 1);
  EXPECT_TRUE(AllBytes(p, 160, 0x5A));
  EXPECT_EQ(Hdr(p)->check, 0u);
  EXPECT_EQ(Hdr(p)->state, 5);
  EXPECT_EQ(kyuFreeAddr(p), 0);  // a second free is refused
  EXPECT_EQ(kyuFreeAddr(after), 1);
  EXPECT_EQ(kyuFreeAddr(keep), 1);
}

TEST(SecureHeapTest, DamagedBlocksAreRefusedAndLeftAlone) {
  struct Damage {
    const char* what;
    std::size_t offset;  // byte offset from the data address (negative via header)
    bool following;      // in the header of the following block
  };
  const Damage damages[] = {
      {"tag1", 0, false},   {"tag2", 4, false},  {"state", 25, false},   {"tag3", 26, false},
      {"check", 28, false}, {"size", 16, false}, {"next tag1", 0, true}, {"next tag2", 4, true},
  };
  for (const Damage& d : damages) {
    u8* p = static_cast<u8*>(KEL0MemAlloc(40));
    u8* q = static_cast<u8*>(KEL0MemAlloc(40));
    ASSERT_TRUE(p && q);
    std::memset(p, 0x77, 96);
    u8* header = d.following ? p + Hdr(p)->units * 64 - 32 : p - 32;
    u8 saved[32];
    std::memcpy(saved, header, 32);
    header[d.offset] ^= 0x10;
    u8 damaged[32];
    std::memcpy(damaged, header, 32);
    EXPECT_EQ(kyuFreeAddr(p), 0) << d.what;
    EXPECT_EQ(K3HlpMemReAlloc(p, 500), nullptr) << d.what;
    EXPECT_EQ(std::memcmp(header, damaged, 32), 0) << d.what;  // nothing changed
    EXPECT_TRUE(AllBytes(p, 96, 0x77)) << d.what;
    std::memcpy(header, saved, 32);
    EXPECT_EQ(kyuFreeAddr(p), 1) << d.what;
    EXPECT_EQ(kyuFreeAddr(q), 1) << d.what;
  }
  // A pointer into the middle of a block is no block.
  u8* p = static_cast<u8*>(KEL0MemAlloc(200));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kyuMemFreeK3MEMKELSECURE(9, p + 64 - 4), 0);
  EXPECT_EQ(kyuFreeAddr(p), 1);
}

TEST(SecureHeapTest, ReallocGrowsInPlaceIntoAFreeNeighbourElseMoves) {
  u8* a = static_cast<u8*>(KEL0MemAlloc(32));  // one unit
  u8* b = static_cast<u8*>(KEL0MemAlloc(32));
  u8* c = static_cast<u8*>(KEL0MemAlloc(32));
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(Addr(b), Addr(a) + 64);
  ASSERT_EQ(Addr(c), Addr(b) + 64);
  std::memset(a, 0x41, 32);
  // b is allocated: a must move.
  u8* moved = static_cast<u8*>(K3HlpMemReAlloc(a, 90));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  EXPECT_TRUE(AllBytes(moved, 32, 0x41));
  EXPECT_TRUE(AllBytes(moved + 32, 90 - 32, 0));
  // With c free, b grows in place over it.
  std::memset(b, 0x42, 32);
  ASSERT_EQ(kyuFreeAddr(c), 1);
  u8* grown = static_cast<u8*>(K3HlpMemReAlloc(b, 90));
  EXPECT_EQ(grown, b);
  EXPECT_EQ(Hdr(b)->units, 2u);
  EXPECT_TRUE(AllBytes(b, 32, 0x42));
  EXPECT_TRUE(AllBytes(b + 32, 64, 0));  // the added part is zeroed
  // Shrinking keeps the address and wipes the released part.
  std::memset(b, 0x43, 96);
  u8* shrunk = static_cast<u8*>(K3HlpMemReAlloc(b, 20));
  EXPECT_EQ(shrunk, b);
  EXPECT_EQ(Hdr(b)->units, 1u);
  EXPECT_TRUE(AllBytes(b + 64, 32, 0x5A));
  EXPECT_EQ(kyuFreeAddr(b), 1);
  EXPECT_EQ(kyuFreeAddr(moved), 1);
}

TEST(SecureHeapTest, WholeFreeChunksAreGivenBack) {
  std::vector<u8*> blocks;
  for (int i = 0; i < 40; ++i) {
    u8* p = static_cast<u8*>(KEL0MemAlloc(1000 + 37 * i));
    ASSERT_NE(p, nullptr);
    std::memset(p, i, 1000);
    blocks.push_back(p);
  }
  u8* first = blocks.front();
  for (std::size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(kyuFreeAddr(blocks[i]), 1);
  for (std::size_t i = 1; i < blocks.size(); i += 2) ASSERT_EQ(kyuFreeAddr(blocks[i]), 1);
  kyuMemAllocKEL0MEMcoalesce();
#ifdef ZELVO_HAVE_ASAN
  // The chunk went back to the C heap: its memory is poisoned now.
  EXPECT_TRUE(__asan_address_is_poisoned(first));
#else
  (void)first;
#endif
  // The heap still works afterwards.
  u8* p = static_cast<u8*>(KEL0MemAlloc(64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kyuFreeAddr(p), 1);
}

// Random allocations, resizes and frees from several threads: every block
// keeps its own contents, and every free and resize is accepted.
TEST(SecureHeapTest, RandomUseFromSeveralThreadsKeepsEveryBlockIntact) {
  auto worker = [](unsigned seed, bool* ok) {
    std::mt19937 rng(seed);
    struct Block {
      u8* p;
      u64 size;
      u8 fill;
    };
    std::vector<Block> live;
    auto intact = [](const Block& b) { return AllBytes(b.p, b.size, b.fill); };
    for (int op = 0; op < 1500 && *ok; ++op) {
      const unsigned what = rng() % 3;
      if (what == 0 || live.empty()) {
        Block b{nullptr, 1 + rng() % 3000, static_cast<u8>(1 + rng() % 250)};
        b.p = static_cast<u8*>(KEL0MemAlloc(b.size));
        if (b.p == nullptr) *ok = false;
        if (b.p == nullptr) break;
        std::memset(b.p, b.fill, b.size);
        live.push_back(b);
      } else {
        const std::size_t i = rng() % live.size();
        Block& b = live[i];
        if (!intact(b)) *ok = false;
        if (what == 1) {
          const u64 size = 1 + rng() % 3000;
          u8* p = static_cast<u8*>(K3HlpMemReAlloc(b.p, size));
          if (p == nullptr) {
            *ok = false;
            break;
          }
          // The common part survives the resize.
          if (!AllBytes(p, std::min(size, b.size), b.fill)) *ok = false;
          b.p = p;
          b.size = size;
          std::memset(b.p, b.fill, b.size);
        } else {
          if (kyuFreeAddr(b.p) != 1) *ok = false;
          live[i] = live.back();
          live.pop_back();
        }
      }
    }
    for (const Block& b : live) {
      if (!intact(b) || kyuFreeAddr(b.p) != 1) *ok = false;
    }
  };
  bool ok[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, 1000 + t, &ok[t]);
  for (auto& t : threads) t.join();
  for (bool o : ok) EXPECT_TRUE(o);
}

}  // namespace
