#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

// A root of our own with a private-profile file that copies the trace to a
// file (flushed after every text) and keeps no in-memory ring. The file copy
// is process-wide: it is closed before and after each test, so that each
// test's texts go to the file of its own root.
class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/k3hlp_globals_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    mkdir((root_ + "/etc").c_str(), 0700);
    std::ofstream(root_ + "/etc/zelvo.ini")
        << "[KTL]\nKTLLOGKB=0\nLogToFile=2\nLogFile=/trace.txt\n";
    K3HlpSetUnixIniFile("/etc/zelvo.ini");
    K3HlpCloseLogFile();
  }
  void TearDown() override {
    K3HlpCloseLogFile();
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("ZELVO_ROOT");
  }
  std::string Trace() const {
    std::ifstream in(root_ + "/trace.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root_;
};

TEST_F(GlobalsTest, AllocFreeAndReallocateGlobals) {
  KtlGlobals* g = K3HlpAllocGlobals();
  ASSERT_EQ(g, K3HlpGetGlobals());
  EXPECT_EQ(g->allocated, 0xFF);
  EXPECT_EQ(std::string(g->indentText), std::string(69, '.'));
  g->minPacketSize = 512;
  EXPECT_EQ(K3HlpAllocGlobals()->minPacketSize, 512);  // a second call keeps the record
  EXPECT_EQ(K3HlpFreeGlobals()->allocated, 0);
  EXPECT_EQ(g->minPacketSize, 512);  // freeing only clears the flag
  EXPECT_EQ(K3HlpAllocGlobals()->minPacketSize, 0);
  K3HlpFreeGlobals();
}

TEST_F(GlobalsTest, AllocationHandsOutTheLowestUnusedNumber) {
  const bool fresh = K3HlpSemAllocCount() == 0;
  const u16 count = K3HlpSemAllocCount();
  u16 a = K3HlpSemAlloc();
  u16 b = K3HlpSemAlloc();
  const u16 first = a;
  if (fresh) {
    EXPECT_EQ(a, 50);
    EXPECT_EQ(b, 51);
  }
  EXPECT_GE(a, 50);
  EXPECT_GT(b, a);
  EXPECT_EQ(K3HlpSemState(a), K3SEM_FREE);
  EXPECT_EQ(K3HlpSemAllocCount(), count + 2);

  K3HlpSemFree(a);
  EXPECT_EQ(K3HlpSemState(a), K3SEM_UNUSED);
  EXPECT_EQ(K3HlpSemAllocCount(), count + 1);
  EXPECT_EQ(K3HlpSemAlloc(), a);  // the freed number comes back first

  K3HlpSemFree(4000);  // never allocated: logged, count unchanged
  EXPECT_EQ(K3HlpSemAllocCount(), count + 2);
  K3HlpSemFreeZero(&a);
  K3HlpSemFreeZero(&b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(K3HlpSemAllocCount(), count);

  const std::string trace = Trace();
  EXPECT_NE(trace.find("!!Trying to free non allocated sem 4000!!"), std::string::npos);
  EXPECT_NE(trace.find(" Allocated sem " + std::to_string(first) + "\r\n"), std::string::npos);
  EXPECT_NE(trace.find(" FSemCount="), std::string::npos);
}

TEST_F(GlobalsTest, ExhaustionReturnsZero) {
  std::vector<u16> taken;
  for (;;) {
    u16 n = K3HlpSemAlloc();
    if (n == 0) break;
    taken.push_back(n);
    ASSERT_LE(taken.size(), 4950u);
  }
  EXPECT_EQ(taken.back(), 4999);
  for (u16 n : taken) K3HlpSemFree(n);
  EXPECT_NE(Trace().find("!!Allocating sem failed!!"), std::string::npos);
  EXPECT_NE(K3HlpSemAlloc(), 0);
}

TEST_F(GlobalsTest, NumbersOutOfRangeAndUnusedNumbersAreRefused) {
  K3HlpSerializeAccess(5000);
  K3HlpGiveUpSerialization(5000);
  EXPECT_EQ(K3HlpSerializeAccessTimo(5000, 0), 0u);
  K3HlpInitSerialization(5000);
  K3HlpInitClearSerialization(5000);
  K3HlpSemFree(5000);
  EXPECT_EQ(K3HlpSemState(5000), K3SEM_UNUSED);

  // An allocated number that is not allocated now.
  const u16 n = K3HlpSemAlloc();
  K3HlpSemFree(n);
  K3HlpSerializeAccess(n);
  EXPECT_EQ(K3HlpSemState(n), K3SEM_UNUSED);
  EXPECT_EQ(K3HlpSerializeAccessTimo(n, 0), 0u);
  K3HlpGiveUpSerialization(n);
  EXPECT_EQ(K3HlpSemState(n), K3SEM_UNUSED);

  const std::string trace = Trace();
  EXPECT_NE(trace.find("\r\nSERIALIZE: WRONG ARGUMENT=5000"), std::string::npos);
  EXPECT_NE(trace.find("\r\nGIVEUP SERIALIZE: WRONG ARGUMENT=5000"), std::string::npos);
  EXPECT_NE(trace.find("Serializing unused sem " + std::to_string(n) + "!"), std::string::npos);
  EXPECT_NE(trace.find("Giving up unused sem " + std::to_string(n) + "!"), std::string::npos);
}

TEST_F(GlobalsTest, TimedTakes) {
  const u16 allocated = K3HlpSemAlloc();
  struct Case {
    SemNumber n;
    bool takenBefore;
    u32 expected;
  };
  const Case cases[] = {
      {12, false, 1},         // a fixed number comes into existence free
      {12, true, 0},          // taken: a 0-ms wait times out at once
      {allocated, false, 1},  //
      {allocated, true, 0},   //
  };
  for (const Case& c : cases) {
    if (c.takenBefore) {
      K3HlpInitSerialization(c.n);
    } else {
      K3HlpGiveUpSerialization(c.n);
    }
    EXPECT_EQ(K3HlpSerializeAccessTimo(c.n, 0), c.expected) << c.n;
    EXPECT_EQ(K3HlpSemState(c.n), K3SEM_TAKEN);
    K3HlpGiveUpSerialization(c.n);
  }
  // A short wait that a release from another thread ends.
  K3HlpInitSerialization(allocated);
  std::thread releaser([&] { K3HlpGiveUpSerialization(allocated); });
  EXPECT_EQ(K3HlpSerializeAccessTimo(allocated, 60000), 1u);
  releaser.join();
  K3HlpSemFree(allocated);
}

TEST_F(GlobalsTest, TraceLockIsSkippedWithoutARing) {
  // A trace log set up earlier in this process made lock 4 exist: with its
  // ring gone, the lock goes back to unused.
  K3HlpFreeLog();
  if (K3HlpSemState(K3SEM_TRACELOG) != K3SEM_UNUSED) K3HlpSemFree(K3SEM_TRACELOG);
  ASSERT_EQ(K3HlpGetGlobals()->logRingSize, 0u);
  ASSERT_EQ(K3HlpSemState(K3SEM_TRACELOG), K3SEM_UNUSED);
  K3HlpSerializeAccess(K3SEM_TRACELOG);  // returns at once without taking
  EXPECT_EQ(K3HlpSemState(K3SEM_TRACELOG), K3SEM_UNUSED);
  K3HlpGiveUpSerialization(K3SEM_TRACELOG);
  EXPECT_EQ(K3HlpSemState(K3SEM_TRACELOG), K3SEM_UNUSED);
  // Once the trace log made it exist, it is a lock like any other.
  K3HlpInitClearSerialization(K3SEM_TRACELOG);
  K3HlpSerializeAccess(K3SEM_TRACELOG);
  EXPECT_EQ(K3HlpSemState(K3SEM_TRACELOG), K3SEM_TAKEN);
  EXPECT_EQ(K3HlpSerializeAccessTimo(K3SEM_TRACELOG, 0), 0u);
  K3HlpGiveUpSerialization(K3SEM_TRACELOG);
  EXPECT_EQ(K3HlpSemState(K3SEM_TRACELOG), K3SEM_FREE);
}

TEST_F(GlobalsTest, LockExcludesOtherThreadsAndAnyThreadReleases) {
  const u16 n = K3HlpSemAlloc();
  ASSERT_NE(n, 0);
  K3HlpSerializeAccess(n);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    K3HlpSerializeAccess(n);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  K3HlpGiveUpSerialization(n);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(K3HlpSemState(n), K3SEM_TAKEN);  // taken by the waiter, released by us
  K3HlpGiveUpSerialization(n);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        K3HlpSerializeAccess(n);
        long v = counter;
        counter = v + 1;
        K3HlpGiveUpSerialization(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 2000);
  K3HlpSemFree(n);
}

// Many locks taken in turn by several threads: each thread walks the locks in
// its own order, sometimes holding two at once (the lower number first),
// sometimes taking one with a timed wait; every counter is guarded by its own
// lock and comes out exact. A take that let two threads in, a release that
// woke nobody or one lock's state leaking into another shows as a wrong
// count or a hang.
TEST_F(GlobalsTest, ManyLocksUnderContentionKeepTheirCountersExact) {
  constexpr int kLocks = 24, kThreads = 6, kTurns = 3000;
  std::vector<u16> locks;
  for (int i = 0; i < kLocks; ++i) {
    locks.push_back(K3HlpSemAlloc());
    ASSERT_NE(locks.back(), 0);
  }
  std::vector<long> counters(kLocks, 0);
  std::vector<long> expected(kLocks, 0);
  std::atomic<int> timedFailures{0};
  std::vector<std::vector<int>> plans(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    u32 x = 2463534242u + static_cast<u32>(t) * 7919u;
    for (int i = 0; i < kTurns; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      plans[t].push_back(static_cast<int>(x % (kLocks * 4)));
    }
  }
  for (const auto& plan : plans) {
    for (int v : plan) {
      const int k = v % kLocks;
      ++expected[k];
      if (v / kLocks == 1 && k + 1 < kLocks) ++expected[k + 1];
    }
  }
  // The holder lets others run between reading and writing its counter, so
  // that a second thread let in by a faulty take shows as a lost count.
  auto bump = [&](int k) {
    long v = counters[k];
    std::this_thread::yield();
    counters[k] = v + 1;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int v : plans[t]) {
        const int k = v % kLocks;
        switch (v / kLocks) {
          case 1:  // two locks at once
            if (k + 1 < kLocks) {
              K3HlpSerializeAccess(locks[k]);
              K3HlpSerializeAccess(locks[k + 1]);
              bump(k);
              bump(k + 1);
              K3HlpGiveUpSerialization(locks[k + 1]);
              K3HlpGiveUpSerialization(locks[k]);
              break;
            }
            [[fallthrough]];
          case 2:  // a timed take, which must get the lock well within its time
            if (K3HlpSerializeAccessTimo(locks[k], 60000) != 1) {
              ++timedFailures;
              break;
            }
            bump(k);
            K3HlpGiveUpSerialization(locks[k]);
            break;
          default:
            K3HlpSerializeAccess(locks[k]);
            bump(k);
            K3HlpGiveUpSerialization(locks[k]);
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedFailures.load(), 0);
  EXPECT_EQ(counters, expected);
  for (u16 n : locks) {
    EXPECT_EQ(K3HlpSemState(n), K3SEM_FREE) << n;
    K3HlpSemFree(n);
  }
}

// A thread that waits for one lock is not held up by another lock's holder,
// and a release wakes the waiter of its own number only.
TEST_F(GlobalsTest, LocksAreIndependent) {
  const u16 a = K3HlpSemAlloc(), b = K3HlpSemAlloc();
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  K3HlpInitSerialization(a);
  K3HlpInitSerialization(b);
  std::atomic<bool> gotA{false};
  std::thread waiter([&] {
    K3HlpSerializeAccess(a);
    gotA = true;
  });
  // b is taken: a timed take of it fails while a's waiter keeps waiting, and
  // a release of b hands b over without waking a's waiter.
  EXPECT_EQ(K3HlpSerializeAccessTimo(b, 0), 0u);
  K3HlpGiveUpSerialization(b);
  EXPECT_EQ(K3HlpSerializeAccessTimo(b, 60000), 1u);
  EXPECT_FALSE(gotA);
  EXPECT_EQ(K3HlpSemState(a), K3SEM_TAKEN);
  K3HlpGiveUpSerialization(a);
  waiter.join();
  EXPECT_TRUE(gotA);
  EXPECT_EQ(K3HlpSemState(a), K3SEM_TAKEN);
  EXPECT_EQ(K3HlpSemState(b), K3SEM_TAKEN);
  K3HlpSemFree(a);
  K3HlpSemFree(b);
}

TEST_F(GlobalsTest, ReleasesWhileBusyGiveOneFurtherPass) {
  const u16 wake = K3HlpSemAlloc();
  ASSERT_NE(wake, 0);
  K3HlpInitSerialization(wake);  // the worker waits at once

  std::mutex m;
  std::condition_variable cv;
  int passes = 0;
  int gate = 0;  // passes the worker may finish
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      K3HlpSerializeAccess(wake);
      std::unique_lock<std::mutex> lock(m);
      ++passes;
      cv.notify_all();
      cv.wait(lock, [&] { return gate >= passes; });
      if (stop) return;
    }
  });
  auto waitPasses = [&](int n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return passes >= n; });
  };

  K3HlpGiveUpSerialization(wake);
  waitPasses(1);  // the worker is busy in its first pass
  for (int i = 0; i < 3; ++i) K3HlpGiveUpSerialization(wake);
  {
    std::lock_guard<std::mutex> lock(m);
    gate = 2;
  }
  cv.notify_all();
  waitPasses(2);  // one further pass for the three releases
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(passes, 2);  // and only one
    stop = true;
    gate = 3;
  }
  K3HlpGiveUpSerialization(wake);
  cv.notify_all();
  worker.join();
  EXPECT_EQ(passes, 3);
  K3HlpSemFree(wake);
}

}  // namespace
