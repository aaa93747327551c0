#include "base/core/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(KyEvent, TimedWaitReportsTheState) {
  ky::Event event;
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait(0));
  EXPECT_FALSE(event.wait(30));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(30));
  EXPECT_LT(waited, milliseconds(2000));

  event.set();
  EXPECT_TRUE(event.wait(0));
  EXPECT_TRUE(event.wait(100000));  // a set event returns at once
  event.wait();
}

TEST(KyEvent, OneSetWakesEveryWaiter) {
  ky::Event event;
  std::atomic<int> woken{0};
  std::thread a([&] {
    event.wait();
    ++woken;
  });
  std::thread b([&] {
    event.wait();
    ++woken;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woken.load(), 0);
  event.set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(KyEvent, TimedWaitEndsWhenSet) {
  ky::Event event;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    event.set();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(event.wait(10000));
  const auto waited = Clock::now() - start;
  setter.join();
  EXPECT_GE(waited, milliseconds(40));
  EXPECT_LT(waited, milliseconds(5000));
}

}  // namespace
