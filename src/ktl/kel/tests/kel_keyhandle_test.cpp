// The key handle table: handle encoding, reclaiming idle keys, deferred kills.
#include <gtest/gtest.h>

#include <cstring>

#include "ktl/kel/kel_keyhandle.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

u32 g_clock = 5000;
u32 Clock() {
  return g_clock;
}

class KelHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = KelLayerNew();
    t_ = new KEL2CMain();
    t_->clock = Clock;
  }
  void TearDown() override {
    KEL2CHandleTableDone(t_);
    delete t_;
    KelLayerFree(layer_);
  }
  KEL2CEntry* Alloc(u16 expect = 0) {
    std::unique_lock<std::mutex> lock(t_->lock);
    KEL2CEntry* e = nullptr;
    EXPECT_EQ(KEL2ChandleAllocate(t_, &e, true, lock), expect);
    return e;
  }
  KelLayer* layer_ = nullptr;
  KEL2CMain* t_ = nullptr;
};

TEST_F(KelHandles, HandlesEncodeTheirSlot) {
  ASSERT_TRUE(KEL2CHandleTableInit(t_, 160, 180, layer_));
  EXPECT_EQ(t_->mask, 255u);
  KEL2CEntry* e = Alloc();
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->handle, 256u);
  EXPECT_EQ(KEL2ChandleToPtr(t_, e->handle), e);
  EXPECT_EQ(KEL2ChandleToPtr(t_, (e->handle & ~255u) | 200u), nullptr);  // slot beyond the count
  EXPECT_EQ(KEL2ChandleToPtr(t_, e->handle ^ 0x100), nullptr);
  EXPECT_EQ(KEL2CHandleFromU16Locked(t_, u16(e->handle)), e->handle);
  const KelKeyHandle old = e->handle;
  std::lock_guard<std::mutex> lock(t_->lock);
  KEL2ChandleBusyUnMark(t_, e);  // a dead key without anything attached is freed
  EXPECT_EQ(KEL2ChandleToPtr(t_, old), nullptr);
  EXPECT_EQ(KEL2CHandleFromU16Locked(t_, u16(old)), 0u);
}

TEST_F(KelHandles, FullTableReclaimsOnlyKeysIdleLongerThanTheExpiry) {
  ASSERT_TRUE(KEL2CHandleTableInit(t_, 3, 180, layer_));
  KEL2CEntry* es[3];
  for (auto& e : es) {
    e = Alloc();
    ASSERT_NE(e, nullptr);
    e->caller = 1;
    e->state = 3;  // waiting for its KEYSIGN: not freeable
    std::lock_guard<std::mutex> lock(t_->lock);
    KEL2ChandleBusyUnMark(t_, e);
  }
  EXPECT_EQ(KEL2CHandleCount(nullptr), 0u);  // the default layer has no table here
  g_clock += 180;
  Alloc(KELERR_TABLE_FULL);
  g_clock += 1;
  KEL2CEntry* e = Alloc();
  ASSERT_NE(e, nullptr);
  std::lock_guard<std::mutex> lock(t_->lock);
  KEL2ChandleBusyUnMark(t_, e);  // the table's teardown waits for busy keys
}

TEST_F(KelHandles, KillOfABusyKeyWaitsForTheUnmark) {
  ASSERT_TRUE(KEL2CHandleTableInit(t_, 16, 180, layer_));
  KEL2CEntry* e = Alloc();
  const KelKeyHandle h = e->handle;
  std::lock_guard<std::mutex> lock(t_->lock);
  e->state = 5;
  e->keyReady = 1;
  KEL2ChandleKillOne(t_, e, KELKILL_FULL);
  EXPECT_EQ(KEL2ChandleToPtr(t_, h), e);
  EXPECT_EQ(e->pendingKill, KELKILL_FULL);
  KEL2ChandleBusyUnMark(t_, e);
  EXPECT_EQ(KEL2ChandleToPtr(t_, h), nullptr);
}

}  // namespace
