#include "base/util/bounded_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
};

template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two workers and one waiting place: two tasks run at once, a third waits,
// a fourth is refused (and destroyed unrun); the waiting one runs once a
// worker is free, and after that there is room again.
TEST(BoundedWorkers, RunsABoundedNumberAtOnceAndQueuesABoundedNumber) {
  Gate gate;
  std::atomic<int> ran{0}, atOnce{0}, most{0};
  BoundedWorkers workers(2, 1);
  const auto task = [&] {
    const int now = ++atOnce;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    gate.Wait();
    --atOnce;
    ++ran;
  };
  ASSERT_TRUE(workers.Submit(task));
  ASSERT_TRUE(workers.Submit(task));
  ASSERT_TRUE(Eventually([&] { return workers.Count().running == 2; }));
  ASSERT_TRUE(workers.Submit(task));
  EXPECT_EQ(workers.Count().waiting, 1u);
  auto owned = std::make_shared<int>(0);
  EXPECT_FALSE(workers.Submit([owned, &ran] { ++ran; }));
  EXPECT_EQ(owned.use_count(), 1) << "a refused task is destroyed at once";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
  EXPECT_EQ(most, 2);
  ASSERT_TRUE(Eventually([&] { return workers.Count().running == 0; }));
  std::atomic<bool> later{false};
  EXPECT_TRUE(workers.Submit([&] { later = true; }));
  EXPECT_TRUE(Eventually([&] { return later.load(); }));
}

// Going away: the running task finishes, the waiting one is destroyed unrun
// (what it owns is given back), and nothing is submitted any more.
TEST(BoundedWorkers, EndingFinishesTheRunningTaskAndDropsTheWaitingOnes) {
  Gate gate;
  std::atomic<bool> finished{false}, waitingRan{false};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  // The gate opens only once the waiting task was dropped.
  std::thread opener;
  {
    BoundedWorkers workers(1, 4);
    // Should a step below fail, the running task is let go before the end.
    struct Unblock {
      Gate& gate;
      std::thread& opener;
      ~Unblock() {
        if (!opener.joinable()) gate.Open();
      }
    } unblock{gate, opener};
    ASSERT_TRUE(workers.Submit([&] {
      gate.Wait();
      finished = true;
    }));
    ASSERT_TRUE(Eventually([&] { return workers.Count().running == 1; }));
    ASSERT_TRUE(workers.Submit([owned, &waitingRan] { waitingRan = true; }));
    owned.reset();
    opener = std::thread([&] {
      Eventually([&] { return watch.expired(); });
      gate.Open();
    });
  }
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(waitingRan);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
