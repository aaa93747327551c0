#include "base/util/bounded_workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Should a step below fail, the tasks at the gate are let go before the
  // workers wait for them.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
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
  // Both bodies are at the gate (a worker counts its task as running just
  // before the body starts, so the count alone would let the gate open on
  // tasks that never overlap).
  ASSERT_TRUE(Eventually([&] { return atOnce == 2; }));
  EXPECT_EQ(workers.Count().running, 2u);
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

// One worker held by a task at the gate, so that the tasks submitted
// meanwhile wait; the names of the tasks that ran, in order.
class HeldWorker {
 public:
  explicit HeldWorker(unsigned waiting) : workers_(1, waiting) {
    BoundedWorkers::Job held;
    held.run = [this] { gate_.Wait(); };
    workers_.Submit(std::move(held));
  }
  ~HeldWorker() { gate_.Open(); }
  // Whether the held task started (the next ones wait).
  bool Held() {
    return Eventually([&] { return workers_.Count().running == 1; });
  }
  // A task named `name` whose key is the name's first letter.
  bool Submit(const std::string& name, BoundedWorkers::Task dropped = nullptr) {
    BoundedWorkers::Job job;
    job.key = name.substr(0, 1);
    job.dropped = std::move(dropped);
    job.run = [this, name] {
      std::lock_guard<std::mutex> l(m_);
      ran_.push_back(name);
    };
    return workers_.Submit(std::move(job));
  }
  // Lets the held task end and waits until every task submitted is done.
  std::vector<std::string> Finish() {
    gate_.Open();
    Eventually([&] {
      const BoundedWorkers::Counts c = workers_.Count();
      return c.running == 0 && c.waiting == 0;
    });
    std::lock_guard<std::mutex> l(m_);
    return ran_;
  }

 private:
  Gate gate_;
  std::mutex m_;
  std::vector<std::string> ran_;
  BoundedWorkers workers_;
};

// Tasks whose caller went while they waited: they neither run nor count
// against the bound (two more fit in their place), and what they own is
// given back; a task that is no longer wanted once it runs finishes.
TEST(BoundedWorkers, TasksNoLongerWantedLeaveTheQueueUnrun) {
  auto wantedWhileRunning = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> runningFinished{false};
  Gate gate;
  BoundedWorkers workers(1, 2);
  BoundedWorkers::Job first;
  first.run = [&] {
    gate.Wait();
    runningFinished = true;
  };
  first.wanted = [wantedWhileRunning] { return wantedWhileRunning->load(); };
  ASSERT_TRUE(workers.Submit(std::move(first)));
  ASSERT_TRUE(Eventually([&] { return workers.Count().running == 1; }));

  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> goneRan{0}, laterRan{0};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  for (const char* key : {"a", "b"}) {
    BoundedWorkers::Job job;
    job.key = key;
    job.run = [owned, &goneRan] { ++goneRan; };
    job.wanted = [gone] { return !gone->load(); };
    ASSERT_TRUE(workers.Submit(std::move(job)));
  }
  owned.reset();
  EXPECT_EQ(workers.Count().waiting, 2u);
  *gone = true;
  *wantedWhileRunning = false;
  EXPECT_EQ(workers.Count().waiting, 0u);
  for (const char* key : {"a", "c"}) {
    BoundedWorkers::Job job;
    job.key = key;
    job.run = [&laterRan] { ++laterRan; };
    EXPECT_TRUE(workers.Submit(std::move(job))) << key << ": the gone ones still hold places";
  }
  EXPECT_TRUE(watch.expired()) << "what the gone tasks own is still held";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return laterRan == 2; }));
  EXPECT_TRUE(runningFinished);
  EXPECT_EQ(goneRan, 0);
}

// Waiting tasks are taken one key after another, in the order the keys
// came, each key's own in the order they came: a key with one task waits
// behind one of each other key's, not behind a whole backlog.
TEST(BoundedWorkers, WaitingTasksAreTakenInTurnByKey) {
  HeldWorker held(16);
  ASSERT_TRUE(held.Held());
  for (const char* name : {"a1", "a2", "a3", "a4", "b1", "c1", "c2", "a5", "d1"})
    ASSERT_TRUE(held.Submit(name));
  EXPECT_EQ(held.Finish(),
            (std::vector<std::string>{"a1", "b1", "c1", "d1", "a2", "c2", "a3", "a4", "a5"}));
}

// A full queue: the newcomer is refused when its key has as many waiting
// as any other; otherwise the oldest waiting task of the key with the most
// waiting (the one whose oldest came first among keys as far ahead) is
// dropped for it, told so on the submitting thread, and never runs.
TEST(BoundedWorkers, AFullQueueDropsFromTheKeyWithTheMostWaiting) {
  struct Case {
    const char* what;
    std::vector<const char*> waiting;
    const char* newcomer;
    const char* dropped;  // null: the newcomer is refused
  };
  const std::vector<Case> cases = {
      {"a key with none against a backlog", {"a1", "a2", "a3", "b1"}, "c1", "a1"},
      {"a key with fewer", {"a1", "a2", "a3", "b1"}, "b2", "a1"},
      {"the key with the most", {"a1", "a2", "a3", "b1"}, "a4", nullptr},
      {"as many as the most", {"a1", "a2", "b1", "b2"}, "b3", nullptr},
      {"keys as far ahead: the oldest", {"b1", "a1", "a2", "b2"}, "c1", "b1"},
      {"one each, a new key", {"a1", "b1", "c1", "d1"}, "e1", "a1"},
      {"one each, a key waiting", {"a1", "b1", "c1", "d1"}, "c2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldWorker held(4);
    ASSERT_TRUE(held.Held());
    std::vector<std::string> expected;
    std::map<std::string, std::thread::id> told;
    for (const char* name : c.waiting) {
      ASSERT_TRUE(held.Submit(name, [&told, name] { told[name] = std::this_thread::get_id(); }));
      if (c.dropped == nullptr || std::string(name) != c.dropped) expected.push_back(name);
    }
    const bool taken = held.Submit(c.newcomer);
    EXPECT_EQ(taken, c.dropped != nullptr);
    if (taken) expected.push_back(c.newcomer);
    if (c.dropped != nullptr) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told.begin()->first, c.dropped);
      EXPECT_EQ(told.begin()->second, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(told.empty());
    }
    std::vector<std::string> ran = held.Finish();
    std::sort(ran.begin(), ran.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ran, expected);
  }
}

}  // namespace
