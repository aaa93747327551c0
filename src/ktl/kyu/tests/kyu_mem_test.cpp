#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ktl/kyu/kyu.hpp"

namespace {

u8 TypeByte(const void* data) {
  return static_cast<const u8*>(data)[-4];
}

TEST(KyuMemTest, InvalidAndUnregisteredTypesFail) {
  // Registers the plain, record and pool types.
  EXPECT_EQ(kyuFreeAddr(K3HlpMemoryAlloc(1, K3MEMKTL)), 1);
  struct Case {
    u32 type;
    u64 size;
  };
  const Case cases[] = {{7, 10}, {0x89, 1}, {6, 1}, {0x86, 1}, {0x100, 1}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(kyuMemAlloc(c.type, c.size), nullptr) << c.type;
  EXPECT_EQ(kyuFreeAddr(nullptr), 0);
}

TEST(KyuMemTest, PlainTypesAreZeroedAlignedAndFreedByAddress) {
  void* (*const allocators[])(u64) = {kyuMalloc, K3HlpMemMalloc, K3HlpInterruptMemAlloc,
                                      K3HlpSharedMemAlloc, K3HlpMemAlloc};
  const u8 types[] = {62, 4, 1, 2, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    u8* p = static_cast<u8*>(allocators[i](100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TypeByte(p), types[i]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(p[k], 0);
    EXPECT_EQ(kyuFreeAddr(p), 1);
  }
  EXPECT_EQ(kyuMemRegTypeChk(62), 1);
}

TEST(KyuMemTest, KyuFreeClearsTheVariableFirst) {
  char* p = static_cast<char*>(K3HlpMemAlloc(8));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kyuFree(&p), 1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(kyuFree(&p), 0);
}

TEST(KyuMemTest, ReallocKeepsDataAndTypeAndNullAllocates) {
  u8* p = static_cast<u8*>(K3HlpMemReAlloc(nullptr, 16));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TypeByte(p), 4);
  std::memset(p, 0xAB, 16);
  p = static_cast<u8*>(K3HlpMemReAlloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TypeByte(p), 4);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], 0xAB);
  EXPECT_EQ(kyuFreeAddr(p), 1);
}

TEST(KyuMemTest, KtlRecordsLiveInsideATypeFiveBlock) {
  u8* r = static_cast<u8*>(K3HlpMemAllocKtlRecord(40));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(TypeByte(r), K3KTLRECORD);
  EXPECT_EQ(TypeByte(r - 16), K3MEMKTL);
  std::memset(r, 0x11, 40);
  r = static_cast<u8*>(K3HlpMemReAlloc(r, 400));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(TypeByte(r), K3KTLRECORD);
  EXPECT_EQ(r[39], 0x11);
  EXPECT_EQ(kyuFreeAddr(r), 1);

  // A record whose enclosing header is damaged is refused.
  u8* bad = static_cast<u8*>(K3HlpMemAllocKtlRecord(8));
  ASSERT_NE(bad, nullptr);
  (bad - 16)[-4] = 4;
  EXPECT_EQ(kyuFreeAddr(bad), 0);
  (bad - 16)[-4] = K3MEMKTL;
  bad[-4] = K3KTLRECORD;
  EXPECT_EQ(kyuFreeAddr(bad), 1);
}

TEST(KyuMemTest, AlignedBlocksAreAlignedBySize) {
  struct Case {
    u64 size;
    u64 alignment;
  };
  const Case cases[] = {{1, 16},      {100, 64},      {5000, 4096},
                        {9000, 8192}, {70000, 65536}, {(u64{1} << 20) + 1, u64{1} << 20}};
  for (const Case& c : cases) {
    u8* p = static_cast<u8*>(KEL0MemAllocInsecure(c.size));
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << c.size;
    EXPECT_EQ(TypeByte(p), K3MEMALIGN);
    std::memset(p, 0x33, c.size);  // the whole size is usable
    EXPECT_EQ(K3HlpMemReAlloc(p, c.size * 2), nullptr);
    EXPECT_EQ(TypeByte(p), K3MEMALIGN);  // restored after the refused resize
    EXPECT_EQ(kyuFreeAddr(p), 1) << c.size;
  }
}

TEST(KyuMemTest, RegistrationFirstCompleteWinsAndMixturesAreIgnored) {
  void* record = K3HlpMemAllocKtlRecord(8);  // registers type 3 on its own
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(kyuMemRegTypeChk(3), 1);
  EXPECT_EQ(kyuFreeAddr(record), 1);
  kyuMemRegType(3, nullptr, nullptr, nullptr);
  kyuMemRegType(3, kyuMemAllocK3KTLRECORD, nullptr, nullptr);  // mixture: ignored
  EXPECT_EQ(kyuMemRegTypeChk(3), 0);
  kyuMemRegType(3, kyuMemAllocK3KTLRECORD, kyuMemFreeK3KTLRECORD, kyuMemReallocK3KTLRECORD);
  EXPECT_EQ(kyuMemRegTypeChk(3), 1);
  kyuMemRegType(3, nullptr, nullptr, nullptr);  // cleared
  EXPECT_EQ(kyuMemRegTypeChk(3), 0);
  kyuMemRegType(7, kyuMemAllocK3MEMKYUMEM, kyuMemFreeK3MEMKYUMEM, kyuMemReallocK3MEMKYUMEM);
  EXPECT_EQ(kyuMemRegTypeChk(7), 0);  // not a valid type
}

}  // namespace
