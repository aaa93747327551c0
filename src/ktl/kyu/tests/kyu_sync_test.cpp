#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ktl/kyu/kyu.hpp"

namespace {

TEST(KyuAtomicTest, OperationsReturnNewOrOldValues) {
  volatile u32 a = 5;
  EXPECT_EQ(KyuAtomicInc32(&a), 6u);
  EXPECT_EQ(KyuAtomicDecChk32(&a), 5u);
  EXPECT_EQ(KyuAtomicXchg32(&a, 9), 5u);
  EXPECT_EQ(KyuAtomicGet32(&a), 9u);
  volatile i64 b = -1;
  EXPECT_EQ(KyuAtomicIncVal64(&b), 0);
  EXPECT_EQ(KyuAtomicDecVal64(&b), -1);
  KyuAtomicSet64(&b, i64{1} << 40);
  EXPECT_EQ(KyuAtomicXchg64(&b, 3), i64{1} << 40);
  EXPECT_EQ(KyuAtomicGet64(&b), 3);
}

TEST(KyuCritTest, RecursiveEntryAndLeaveByNonOwnerIgnored) {
  KyuLeakableCrit crit = KYU_LEAKABLE_CRIT_INITIALIZER;
  kyuLeakableCritEnter(&crit);
  kyuLeakableCritEnter(&crit);
  EXPECT_EQ(crit.lockCount, 1);
  EXPECT_EQ(crit.depth, 1);
  std::thread([&] { kyuLeakableCritLeave(&crit); }).join();  // not the owner
  EXPECT_EQ(crit.lockCount, 1);
  kyuLeakableCritLeave(&crit);
  kyuLeakableCritLeave(&crit);
  EXPECT_EQ(crit.lockCount, -1);
  EXPECT_EQ(crit.owner, 0);
}

TEST(KyuCritTest, SecondThreadWaitsUntilTheLastLeave) {
  KyuLeakableCrit crit = KYU_LEAKABLE_CRIT_INITIALIZER;
  kyuLeakableCritEnter(&crit);
  kyuLeakableCritEnter(&crit);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    kyuLeakableCritEnter(&crit);
    entered = true;
    kyuLeakableCritLeave(&crit);
  });
  kyuSleep(20);
  kyuLeakableCritLeave(&crit);
  kyuSleep(20);
  EXPECT_FALSE(entered);  // one leave of two: still held
  kyuLeakableCritLeave(&crit);
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(crit.lockCount, -1);
  EXPECT_EQ(crit.waiters, -1);
  EXPECT_EQ(crit.semaphore, 0);  // withdrawn and freed by the last waiter
}

TEST(KyuCritTest, ManyThreadsKeepACounterExact) {
  static KyuLeakableCrit crit = KYU_LEAKABLE_CRIT_INITIALIZER;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        kyuLeakableCritEnter(&crit);
        kyuLeakableCritEnter(&crit);
        long v = counter;
        counter = v + 1;
        kyuLeakableCritLeave(&crit);
        kyuLeakableCritLeave(&crit);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 12000);
  EXPECT_EQ(crit.lockCount, -1);
  EXPECT_EQ(crit.waiters, -1);
  EXPECT_EQ(crit.semaphore, 0);
}

TEST(KyuSemaphoreTest, TimedTakeAndReleaseFromAnotherThread) {
  KyuSemaphore* sem = kyuSemAlloc();
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(kyuSerializeAccessTimo(sem, 0), 0u);           // free: taken
  EXPECT_EQ(kyuSerializeAccessTimo(sem, 0), 0xFFFFFFFFu);  // taken: time-out at once
  EXPECT_EQ(kyuSerializeAccessTimo(sem, 10), 0xFFFFFFFFu);
  std::thread releaser([&] {
    kyuSleep(10);
    kyuGiveUpSerialization(sem);  // no owner: any thread releases
  });
  kyuSerializeAccess(sem);  // waits for the release
  releaser.join();
  kyuGiveUpSerialization(sem);
  kyuGiveUpSerialization(sem);  // releasing a free semaphore is harmless
  EXPECT_EQ(kyuSerializeAccessTimo(sem, 0), 0u);
  kyuSemFree(sem);
  kyuSemFree(nullptr);
}

// A release signals only a thread that waits, after letting go of the
// semaphore's own lock. Threads taking turns on one semaphore, some of them
// with timed takes, all get through (no release is lost) one at a time.
TEST(KyuSemaphoreTest, EveryReleaseLetsOneWaiterThrough) {
  KyuSemaphore* sem = kyuSemAlloc();
  ASSERT_NE(sem, nullptr);
  int inside = 0, most = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0)
          kyuSerializeAccess(sem);
        else
          while (kyuSerializeAccessTimo(sem, 1) != 0) {
          }
        most = std::max(most, ++inside);
        ++total;
        --inside;
        kyuGiveUpSerialization(sem);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(total, 8000);
  EXPECT_EQ(most, 1);
  kyuSemFree(sem);
}

// The thread a release wakes may free the semaphore at once (a one-shot
// wake-up): the free waits until the release no longer touches it.
TEST(KyuSemaphoreTest, WokenWaiterMayFreeTheSemaphoreAtOnce) {
  for (int round = 0; round < 400; ++round) {
    KyuSemaphore* sem = kyuSemAlloc();
    ASSERT_NE(sem, nullptr);
    kyuSerializeAccess(sem);
    std::thread releaser([sem, round] {
      if (round % 2 == 0) kyuSleep(1);  // the taker waits already
      kyuGiveUpSerialization(sem);
    });
    if (round % 4 < 2)
      kyuSerializeAccess(sem);
    else
      EXPECT_EQ(kyuSerializeAccessTimo(sem, 10000), 0u);
    kyuSemFree(sem);
    releaser.join();
  }
}

std::atomic<int> g_threadRuns{0};
void CountRun(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  g_threadRuns.fetch_add(1);
}

TEST(KyuThreadTest, BeginThreadRunsDetachedWithItsArgument) {
  std::atomic<int> runs{0};
  EXPECT_NE(K3HlpBeginThread(CountRun, 4096, &runs), 0xFFFFFFFFu);
  for (int i = 0; i < 500 && runs.load() == 0; ++i) kyuSleep(2);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(K3HlpBeginThread(nullptr, 0, nullptr), 0xFFFFFFFFu);
  for (int i = 0; i < 500 && g_threadRuns.load() == 0; ++i) kyuSleep(2);
  kyuSleep(5);  // lets the detached thread finish before the process ends
}

TEST(KyuThreadTest, PriorityLevelsDivideThePolicyRange) {
  struct Case {
    u32 level;
    i32 expected;
  };
  const Case cases[] = {{0, 47}, {1, 39}, {2, 31}, {3, 23}, {4, 15}, {5, 15}};
  for (const Case& c : cases) EXPECT_EQ(K3HlpPrtyForLevel(c.level, 15, 47), c.expected);
  // Under the ordinary policy every level is a no-op that succeeds.
  for (u32 level = 0; level < 5; ++level) EXPECT_EQ(K3HlpSetPrty(level), 0);
}

}  // namespace
