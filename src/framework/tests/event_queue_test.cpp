// The event queue: producers on several threads and one consumer, the slot
// array's growth and shrinking, the rhythm of a waiting consumer, failed
// allocations, and what an event releases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/kyevent.hpp"

namespace {

KyEvent* Numbered(unsigned producer, unsigned seq) {
  return new KyEvent(nullptr, 1, producer, seq, 0u, nullptr);
}

TEST(EventQueue, FourProducersEachEventArrivesOnceInProducerOrder) {
  KyEventQueue q;
  constexpr unsigned kProducers = 4, kEach = 3000;
  std::vector<std::thread> producers;
  for (unsigned p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (unsigned i = 0; i < kEach; ++i) q.Add(Numbered(p, i));
    });
  std::vector<unsigned> next(kProducers, 0);
  unsigned received = 0;
  while (received < kProducers * kEach) {
    KyEvent* e = q.Next(true);
    if (e == nullptr) continue;
    ASSERT_LT(e->GetParamMajor(), kProducers);
    EXPECT_EQ(e->GetParamMinor(), next[e->GetParamMajor()]) << "producer " << e->GetParamMajor();
    next[e->GetParamMajor()] = e->GetParamMinor() + 1;
    ++received;
    delete e;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.GetCount(), 0u);
  EXPECT_EQ(q.Next(false), nullptr);
}

TEST(EventQueue, CapacityGrowsAndShrinksBy128) {
  KyEventQueue q;
  struct Step {
    int add;  // events added (negative: taken)
    unsigned count, capacity;
  };
  const Step steps[] = {
      {1, 1, 128},      {127, 128, 128}, {1, 129, 256},  {-1, 128, 128}, {129, 257, 384},
      {-129, 128, 128}, {-1, 127, 128},  {-126, 1, 128}, {-1, 0, 128},  // taking the last event
                                                                        // never shrinks
  };
  unsigned seq = 0, expectNext = 0;
  for (const Step& s : steps) {
    for (int i = 0; i < s.add; ++i) q.Add(Numbered(0, seq++));
    for (int i = 0; i < -s.add; ++i) {
      KyEvent* e = q.Next(false);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->GetParamMinor(), expectNext++);
      delete e;
    }
    EXPECT_EQ(q.GetCount(), s.count);
    EXPECT_EQ(q.GetCapacity(), s.capacity);
  }
  EXPECT_EQ(q.Add(nullptr), 0);
  EXPECT_EQ(q.GetCount(), 0u);
}

TEST(EventQueue, WaitingConsumerGetsNullOnceThenBlocksUntilAnAdd) {
  KyEventQueue q;
  EXPECT_EQ(q.Next(false), nullptr);
  q.Add(Numbered(0, 1));
  KyEvent* first = q.Next(true);
  ASSERT_NE(first, nullptr);
  delete first;
  EXPECT_EQ(q.Next(true), nullptr);  // drained: null at once
  std::atomic<bool> added{false};
  std::thread producer([&] {
    added = true;
    q.Add(Numbered(0, 2));
  });
  KyEvent* second = q.Next(true);  // blocks until the producer's event
  EXPECT_TRUE(added.load());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetParamMinor(), 2u);
  delete second;
  producer.join();
}

// Allocation of the slot array fails while this is set.
std::atomic<bool> g_failAlloc{false};
void* FailingRealloc(void* block, std::size_t size) {
  return g_failAlloc.load() ? nullptr : realloc(block, size);
}

class FailingAllocation : public ::testing::Test {
 protected:
  void SetUp() override { KyEventQueue::SetReallocForTesting(FailingRealloc); }
  void TearDown() override {
    g_failAlloc = false;
    KyEventQueue::SetReallocForTesting(nullptr);
  }
};

// A failed grow loses only the event being added; a failed shrink loses
// nothing. Every queued event still comes out, in order.
TEST_F(FailingAllocation, QueuedEventsSurvive) {
  KyEventQueue q;
  for (unsigned i = 0; i < 129; ++i) q.Add(Numbered(0, i));
  for (unsigned i = 129; i < 256; ++i) q.Add(Numbered(0, i));
  ASSERT_EQ(q.GetCapacity(), 256u);
  g_failAlloc = true;
  // The dropped event's block is freed with it (a leak would be reported).
  q.Add(new KyEvent(nullptr, 1, 0, 999, strdup("dropped"), 1, nullptr));
  EXPECT_EQ(q.GetCount(), 256u);
  for (unsigned i = 0; i < 256; ++i) {
    KyEvent* e = q.Next(false);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->GetParamMinor(), i);
    delete e;
  }
  EXPECT_EQ(q.Next(false), nullptr);
}

TEST(Events, ReleaseKindsAndCarriedMessage) {
  static char fixedText[] = "static";
  // Kind 0 leaves a static block alone; kinds 1 and 2 free theirs; a carried
  // message is deleted with the event (the sanitizers report any mistake).
  delete new KyEvent(nullptr, 1, 0, 0, fixedText, 0, nullptr);
  delete new KyEvent(nullptr, 1, 0, 0, strdup("one"), 1, nullptr);
  delete new KyEvent(nullptr, 1, strdup("two"), 2, nullptr, 5);
  delete new KyEvent(nullptr, 1, new KyMessage(nullptr, 1, "p", false), nullptr);
  EXPECT_STREQ(fixedText, "static");

  KyEvent plain(nullptr, 7, 1, 2, 3u, nullptr);
  EXPECT_EQ(plain.GetDatatype(), 0u);
  KyEvent block(nullptr, 7, nullptr, 0, nullptr, 42);
  EXPECT_EQ(block.GetDatatype(), 1u);
  EXPECT_EQ(block.GetMsgID(), 42u);
  KyEvent carrying(nullptr, 7, new KyMessage(nullptr, 1, false), nullptr);
  EXPECT_EQ(carrying.GetDatatype(), 2u);
}

// An event remembers which object it was addressed to: once that object is
// gone, a new object at the same address is not taken for it.
TEST(Events, ReceiverAndSenderAreKnownOnlyWhileTheyLive) {
  auto* first = new Ky;
  KyEvent e(first, 1, 0, 0, 0u, first);
  EXPECT_EQ(e.GetLiveReceiver(), first);
  EXPECT_EQ(e.GetLiveSender(), first);
  delete first;
  EXPECT_EQ(e.GetLiveReceiver(), nullptr);
  EXPECT_EQ(e.GetLiveSender(), nullptr);
  std::vector<Ky*> later;
  for (int i = 0; i < 64; ++i) later.push_back(new Ky);
  EXPECT_EQ(e.GetLiveReceiver(), nullptr);
  for (Ky* k : later) delete k;
}

}  // namespace
