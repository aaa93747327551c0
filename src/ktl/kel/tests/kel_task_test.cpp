// Task system: priorities, dependencies, gates, stages and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

// A task record with a name, a log of runs and an optional blocking latch.
struct TestTask {
  KEL0Task task;  // first member: the function gets the TestTask
  std::string name;
  std::atomic<int> runs{0};
  std::atomic<bool> block{false};
  std::atomic<bool> inside{false};
  std::vector<std::string>* log = nullptr;
  std::mutex* logMutex = nullptr;
  void (*extra)(TestTask*) = nullptr;
};

std::mutex g_latchMutex;
std::condition_variable g_latch;

void RunTestTask(KEL0Task* t) {
  auto* tt = reinterpret_cast<TestTask*>(t);
  tt->inside = true;
  if (tt->log) {
    std::lock_guard<std::mutex> lock(*tt->logMutex);
    tt->log->push_back(tt->name);
  }
  if (tt->extra) tt->extra(tt);
  {
    std::unique_lock<std::mutex> lock(g_latchMutex);
    g_latch.wait(lock, [tt] { return !tt->block.load(); });
  }
  ++tt->runs;
  tt->inside = false;
}

void Release(TestTask& t) {
  std::lock_guard<std::mutex> lock(g_latchMutex);
  t.block = false;
  g_latch.notify_all();
}

class KelTasks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KEL0TaskSystemInitNew(layer_)); }
  void TearDown() override {
    KEL0TaskSystemDoneNew(layer_);
    KelLayerFree(layer_);
  }
  TestTask& Make(const char* name, u8 priority, bool block = false) {
    tasks_.emplace_back(new TestTask);
    TestTask& t = *tasks_.back();
    std::memset(&t.task, 0, sizeof t.task);
    t.task.function = RunTestTask;
    t.task.priority = priority;
    t.name = name;
    t.block = block;
    t.log = &log_;
    t.logMutex = &logMutex_;
    return t;
  }
  void Submit(TestTask& t) { KEL0TaskSubmit(&t.task, layer_); }
  void Wait(TestTask& t, u8 stage = 255) { KEL0TaskWait(&t.task, stage, 0, layer_); }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  u8 State(TestTask& t) { return t.task.state; }

  KelLayer* layer_ = KelLayerNew();
  std::vector<std::unique_ptr<TestTask>> tasks_;
  std::vector<std::string> log_;
  std::mutex logMutex_;
};

TEST_F(KelTasks, OneWorkerTakesQueuedTasksByPriorityThenFifo) {
  // occupy the three fast workers
  TestTask* blockers[3];
  for (int i = 0; i < 3; ++i) {
    blockers[i] = &Make("blocker", 0, true);
    blockers[i]->log = nullptr;
    Submit(*blockers[i]);
  }
  ASSERT_TRUE(keltest::WaitFor(
      [&] { return blockers[0]->inside && blockers[1]->inside && blockers[2]->inside; }));
  const struct {
    const char* name;
    u8 priority;
  } order[] = {{"p3", 3}, {"p1a", 1}, {"p2", 2}, {"p1b", 1}, {"p0", 0}};
  std::vector<TestTask*> queued;
  for (const auto& o : order) {
    queued.push_back(&Make(o.name, o.priority));
    Submit(*queued.back());
  }
  Release(*blockers[0]);
  // (waiting with an urgent waiter would boost the awaited task: poll)
  EXPECT_TRUE(keltest::WaitFor([&] {
    for (TestTask* t : queued)
      if (t->runs != 1) return false;
    return true;
  }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"p0", "p1a", "p1b", "p2", "p3"}));
  Release(*blockers[1]);
  Release(*blockers[2]);
  for (TestTask* b : blockers) Wait(*b);
}

TEST_F(KelTasks, WaitingBoostsTheAwaitedTask) {
  TestTask* blockers[3];
  for (int i = 0; i < 3; ++i) {
    blockers[i] = &Make("blocker", 0, true);
    blockers[i]->log = nullptr;
    Submit(*blockers[i]);
  }
  ASSERT_TRUE(keltest::WaitFor(
      [&] { return blockers[0]->inside && blockers[1]->inside && blockers[2]->inside; }));
  TestTask& p2 = Make("p2", 2);
  TestTask& p3 = Make("p3", 3);
  Submit(p2);
  Submit(p3);
  std::thread waiter([&] { KEL0TaskWait(&p3.task, 255, 1, layer_); });
  ASSERT_TRUE(keltest::WaitFor([&] { return p3.task.priority == 1; }));
  Release(*blockers[0]);
  waiter.join();
  EXPECT_TRUE(keltest::WaitFor([&] { return p2.runs == 1; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"p3", "p2"}));
  Release(*blockers[1]);
  Release(*blockers[2]);
  for (TestTask* b : blockers) Wait(*b);
}

TEST_F(KelTasks, LowestPrioritiesRunOnlyWhenBoosted) {
  const struct {
    u8 boostTo;
    int maxMs;  // the slow worker pauses a second before each task
  } cases[] = {{3, 600}, {57, 3000}};
  for (const auto& c : cases) {
    TestTask& t = Make("low", 60);
    Submit(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(State(t), KEL0TASK_READY);
    auto start = std::chrono::steady_clock::now();
    KEL0TaskBoost(&t.task, c.boostTo, layer_);
    EXPECT_TRUE(keltest::WaitFor([&] { return t.runs == 1; }, c.maxMs)) << int(c.boostTo);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    if (c.boostTo == 57) {
      EXPECT_GE(ms, 200) << "taken by the slow worker";
    }
    Wait(t);
  }
}

TEST_F(KelTasks, SubmitWhileRunningRunsOnceMore) {
  TestTask& t = Make("again", 1, true);
  Submit(t);
  ASSERT_TRUE(keltest::WaitFor([&] { return t.inside.load(); }));
  EXPECT_EQ(State(t), KEL0TASK_RUNNING);
  Submit(t);
  Submit(t);
  EXPECT_EQ(State(t), KEL0TASK_RUNNING_AGAIN);
  Release(t);
  Wait(t);
  EXPECT_EQ(t.runs, 2);
  EXPECT_EQ(State(t), KEL0TASK_IDLE);
}

TEST_F(KelTasks, DependenciesByThreshold) {
  // table: the waiter needs stage `threshold` of a task that passes stage 2
  // on its first run and ends on its second.
  const struct {
    u8 threshold;
    bool runsBeforeEnd;
  } cases[] = {{0, true}, {2, true}, {3, false}, {255, false}};
  for (const auto& c : cases) {
    TestTask& a = Make("a", 1);
    a.block = true;
    TestTask& w = Make("w", 1);
    w.task.waitFor = &a.task;
    w.task.threshold = c.threshold;
    Submit(a);
    ASSERT_TRUE(keltest::WaitFor([&] { return a.inside.load(); }));
    Submit(w);
    EXPECT_EQ(State(w), KEL0TASK_WAITING);
    // a reaches stage 2 and is due to run again
    a.task.stage = 2;
    Submit(a);
    Release(a);
    if (c.runsBeforeEnd) {
      EXPECT_TRUE(keltest::WaitFor([&] { return w.runs == 1; })) << int(c.threshold);
    } else {
      Wait(a);
      EXPECT_TRUE(keltest::WaitFor([&] { return w.runs == 1; })) << int(c.threshold);
      EXPECT_EQ(a.runs, 2);
    }
    Wait(a);
    Wait(w);
  }
}

TEST_F(KelTasks, WaitForAStageReturnsWhileTheTaskGoesOn) {
  TestTask& a = Make("a", 2, true);
  Submit(a);
  ASSERT_TRUE(keltest::WaitFor([&] { return a.inside.load(); }));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    Wait(a, 2);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  a.task.stage = 2;
  Submit(a);  // runs again; the completion of this run passes stage 2
  {
    std::lock_guard<std::mutex> lock(g_latchMutex);
    a.block = false;
    g_latch.notify_all();
  }
  waiter.join();
  EXPECT_TRUE(returned);
  Wait(a);
}

TEST_F(KelTasks, GateReleasesByStageAndEndsWhenCancelled) {
  KEL0Task gate;
  std::memset(&gate, 0, sizeof gate);
  gate.waitFor = &gate;
  KEL0TaskSubmit(&gate, layer_);  // signalled at stage 0
  EXPECT_EQ(gate.state, KEL0TASK_SIGNALLED);
  TestTask& w1 = Make("w1", 1);
  w1.task.waitFor = &gate;
  w1.task.threshold = 1;
  TestTask& w255 = Make("w255", 1);
  w255.task.waitFor = &gate;
  w255.task.threshold = 255;
  Submit(w1);
  Submit(w255);
  EXPECT_EQ(State(w1), KEL0TASK_WAITING);
  EXPECT_EQ(State(w255), KEL0TASK_WAITING);
  gate.stage = 1;
  gate.waitFor = &gate;
  KEL0TaskSubmit(&gate, layer_);
  EXPECT_TRUE(keltest::WaitFor([&] { return w1.runs == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w255.runs, 0);
  KEL0TaskCancel(&gate, layer_);
  EXPECT_EQ(gate.state, KEL0TASK_IDLE);
  EXPECT_TRUE(keltest::WaitFor([&] { return w255.runs == 1; }));
  Wait(w1);
  Wait(w255);
}

TEST_F(KelTasks, CancellationReleasesWaiters) {
  const struct {
    const char* name;
    bool cancelRunning;
  } cases[] = {{"waiting task", false}, {"running task", true}};
  for (const auto& c : cases) {
    TestTask& a = Make("a", 1, true);
    Submit(a);
    ASSERT_TRUE(keltest::WaitFor([&] { return a.inside.load(); }));
    TestTask& mid = Make("mid", 1);
    mid.task.waitFor = &a.task;
    mid.task.threshold = 255;
    Submit(mid);
    TestTask& tail = Make("tail", 1);
    tail.task.waitFor = c.cancelRunning ? &a.task : &mid.task;
    tail.task.threshold = 255;
    Submit(tail);
    EXPECT_EQ(State(tail), KEL0TASK_WAITING) << c.name;

    KEL0Task* victim = c.cancelRunning ? &a.task : &mid.task;
    KEL0TaskCancel(victim, layer_);
    if (c.cancelRunning) {
      EXPECT_EQ(a.task.state, KEL0TASK_CANCELLED);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(tail.runs, 0) << "released only when the run ends";
      Release(a);
      EXPECT_TRUE(keltest::WaitFor([&] { return tail.runs == 1; })) << c.name;
      Wait(mid);
    } else {
      EXPECT_EQ(mid.task.state, KEL0TASK_IDLE);
      EXPECT_TRUE(keltest::WaitFor([&] { return tail.runs == 1; })) << c.name;
      EXPECT_EQ(a.runs, 0) << "the released waiter did not wait for the run";
      EXPECT_EQ(mid.runs, 0) << "a cancelled waiting task never runs";
      Release(a);
    }
    Wait(a);
    Wait(tail);
  }
}

TEST_F(KelTasks, CancelWaitAndWaitingOnAnIdleTaskReturn) {
  TestTask& a = Make("a", 1, true);
  Wait(a);  // idle: returns at once
  Submit(a);
  ASSERT_TRUE(keltest::WaitFor([&] { return a.inside.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Release(a);
  });
  KEL0TaskCancelWait(&a.task, layer_);
  EXPECT_EQ(State(a), KEL0TASK_IDLE);
  EXPECT_EQ(a.runs, 1);
  releaser.join();
}

TEST_F(KelTasks, JoinTaskWithDummyFunctionReleasesItsOwnWaiters) {
  TestTask& a = Make("a", 1, true);
  Submit(a);
  ASSERT_TRUE(keltest::WaitFor([&] { return a.inside.load(); }));
  KEL0Task join;
  std::memset(&join, 0, sizeof join);
  join.function = KEL0TaskDummyFunc;
  join.waitFor = &a.task;
  join.threshold = 255;
  join.priority = 1;
  KEL0TaskSubmit(&join, layer_);
  TestTask& after = Make("after", 1);
  after.task.waitFor = &join;
  after.task.threshold = 255;
  Submit(after);
  EXPECT_EQ(State(after), KEL0TASK_WAITING);
  Release(a);
  EXPECT_TRUE(keltest::WaitFor([&] { return after.runs == 1; }));
  Wait(after);
  KEL0TaskWait(&join, 255, 0, layer_);
}

TEST(KelTaskSystem, StopWakesSleepingWorkersAndLeavesNoThread) {
  // Threads of earlier tests may still be ending meanwhile, so the system's
  // own threads are told apart by their ids, not by the process's count.
  const std::set<long> before = keltest::ThreadIds();
  auto started = [&] {
    std::vector<long> ids;
    for (long id : keltest::ThreadIds())
      if (before.count(id) == 0) ids.push_back(id);
    return ids.size();
  };
  KelLayer* layer = KelLayerNew();
  ASSERT_TRUE(KEL0TaskSystemInitNew(layer));
  EXPECT_TRUE(keltest::WaitFor([&] { return started() >= 4; })) << started() << " threads started";
  KEL0TaskSystemDoneNew(layer);
  EXPECT_TRUE(keltest::WaitFor([&] { return started() == 0; })) << started() << " threads left";
  KEL0TaskSystemDoneNew(layer);  // a stopped system may be stopped again
  KelLayerFree(layer);
}

}  // namespace
