// Level 2 inside two transport stacks of the core, joined by the in-memory
// driver's seeded lossy fabric: levels 0 and 1, the service threads and the
// wire converter all take part.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"

namespace ktl2_core_test {

using ktltest::Block;
using ktltest::BlockPost;

// Records received on a session port, one RECEIVE block outstanding, queued
// again from its post until `want` records have come (0: for ever).
struct RecordSink {
  KtlStack* stack = nullptr;
  KyCb* port = nullptr;
  size_t want = 0;
  std::mutex mu;
  std::vector<std::vector<u8>> got;
  std::vector<u8> buf = std::vector<u8>(65535);
  Block rd;

  void Start(KtlStack* s, KyCb* p, size_t records = 0) {
    stack = s;
    port = p;
    want = records;
    rd.onPost = [this](Block* b) {
      if (b->dcb.DCbRetCode != 0) return;
      size_t n;
      {
        std::lock_guard<std::mutex> hold(mu);
        got.emplace_back(buf.begin(), buf.begin() + b->dcb.DCbBufLen);
        n = got.size();
      }
      if (want == 0 || n < want) Arm();
    };
    Arm();
  }
  void Arm() {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = port;
    rd.dcb.DCbBuffer = buf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(buf.size());
    rd.dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(stack);
    KtlSubmit(&rd.dcb);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu);
    return got.size();
  }
};

// Sends a list of records on a session port with `depth` SEND blocks
// outstanding, each taking the next record from its post.
struct RecordSource {
  KtlStack* stack = nullptr;
  KyCb* port = nullptr;
  const std::vector<std::vector<u8>>* records = nullptr;
  std::vector<std::vector<u8>> bufs;
  std::vector<std::unique_ptr<Block>> blocks;
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};

  void Start(KtlStack* s, KyCb* p, const std::vector<std::vector<u8>>& list, int depth) {
    stack = s;
    port = p;
    records = &list;
    bufs.assign(depth, std::vector<u8>(65535 + 26));
    for (int k = 0; k < depth; ++k) {
      blocks.push_back(std::make_unique<Block>());
      blocks[k]->onPost = [this, k](Block* b) {
        if (b->dcb.DCbRetCode != 0) {
          failures.fetch_add(1);
          return;
        }
        SendNext(k);
      };
    }
    for (int k = 0; k < depth; ++k) SendNext(k);
  }
  void SendNext(int k) {
    size_t i = next.fetch_add(1);
    if (i >= records->size()) return;
    const std::vector<u8>& r = (*records)[i];
    std::copy(r.begin(), r.end(), bufs[k].begin() + 26);
    Block& b = *blocks[k];
    b.dcb = DCB{};
    b.dcb.DCbCmd = DCB_CMD_SEND;
    b.dcb.DCbPort = port;
    b.dcb.DCbBuffer = bufs[k].data() + 26;
    b.dcb.DCbBufLen = static_cast<u16>(r.size());
    b.dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(stack);
    KtlSubmit(&b.dcb);
  }
  int Posts() const {
    int n = 0;
    for (const auto& b : blocks) n += b->posts.load();
    return n;
  }
};

// Records of the given sizes, each with its own byte pattern.
std::vector<std::vector<u8>> Records(const std::vector<size_t>& sizes, u8 step) {
  std::vector<std::vector<u8>> list;
  for (size_t size : sizes) {
    std::vector<u8> v(size);
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<u8>(j * step + list.size());
    list.push_back(v);
  }
  return list;
}

class Ktl2Core : public ktltest::TwoStackTest {
 protected:
  Ktl2Core() : TwoStackTest(std::chrono::microseconds(500)) {}
  void SetUp() override {
    CoreTest::SetUp();
    OpenStacks(4321, Ktl2CoreOps());
  }
};

TEST_F(Ktl2Core, RecordsCrossTwoStacksOverALossyFabric) {
  ASSERT_TRUE(Connect());
  KyCb* aPort = static_cast<KyCb*>(call_.dcb.DCbPort);
  KyCb* bPort = static_cast<KyCb*>(listen_.dcb.DCbPort);
  KtlMemFaults faults;
  faults.dropPerMille = 100;
  faults.duplicatePerMille = 100;
  faults.reorderPerMille = 100;
  fabric_->SetFaults(faults);

  const size_t P = aPort->KyMaxData;
  const std::vector<std::vector<u8>> sent = Records({1, P, P - 1, P + 1, 3 * P, 65535}, 7);
  // Receiver: one RECEIVE outstanding, re-submitted from its post.
  RecordSink rx;
  rx.Start(b_.stack, bPort);
  // Sender: records one after the other.
  RecordSource tx;
  tx.Start(a_.stack, aPort, sent, 1);
  ASSERT_TRUE(Until([&] { return rx.Count() == sent.size() || tx.failures.load() != 0; }));
  EXPECT_EQ(tx.failures.load(), 0);
  {
    std::lock_guard<std::mutex> hold(rx.mu);
    EXPECT_EQ(rx.got.size(), sent.size());
    for (size_t i = 0; i < sent.size() && i < rx.got.size(); ++i)
      EXPECT_EQ(rx.got[i], sent[i]) << "record " << i;
  }
  KtlMemStats st = fabric_->Stats();
  EXPECT_GT(st.dropped, 0u);
  EXPECT_GT(Ktl2Of(b_.stack)->cnt.nakSent + Ktl2Of(a_.stack)->cnt.sendTimeouts, 0u);
  // The receiver's block is still queued: end the session before the blocks
  // go out of scope (the peer's hang-up posts it with 10).
  fabric_->SetFaults(KtlMemFaults{});
  // The receiver's post count is read before the hang-up goes: the hang-up
  // may reach it and post its block before the submit returns. The last
  // record's post counts itself only after it armed the block again, so
  // its count is awaited first: else it would pass for the hang-up's.
  ASSERT_TRUE(Until([&] { return rx.rd.posts.load() == static_cast<int>(sent.size()); }));
  Block h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = aPort;
  const int before = rx.rd.posts.load();
  a_.Submit(&h);
  EXPECT_TRUE(Until([&] { return h.posts.load() && rx.rd.posts.load() > before; }, 20));
  EXPECT_EQ(h.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  EXPECT_EQ(rx.rd.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
}

// The packets after the first of a record go out on the line's reports of
// room, not on the timer: with time standing still, records of one and of
// many packets, two SEND blocks outstanding, arrive whole with no time-out
// and no NAK (two records in flight stay well inside the receiving net's
// ring, so none is dropped however late the service thread runs). Once the
// line is quiet, neither stack waits for room, so the line's reports stop
// waking the service threads.
TEST_F(Ktl2Core, RecordsGoOutOnTheLinesReportsWithoutTheTimer) {
  ASSERT_TRUE(Connect());
  Settle();
  KyCb* aPort = static_cast<KyCb*>(call_.dcb.DCbPort);
  KyCb* bPort = static_cast<KyCb*>(listen_.dcb.DCbPort);
  const size_t P = aPort->KyMaxData;
  const std::vector<std::vector<u8>> sent = Records({1, 3 * P + 1, 2 * P, 1, P + 1, 3 * P + 1}, 13);
  RecordSink rx;
  rx.Start(b_.stack, bPort, sent.size());
  RecordSource tx;
  tx.Start(a_.stack, aPort, sent, 2);
  EXPECT_TRUE(WaitFor([&] { return rx.Count() == sent.size() || tx.failures.load() != 0; }));
  EXPECT_EQ(tx.failures.load(), 0);
  {
    std::lock_guard<std::mutex> hold(rx.mu);
    ASSERT_EQ(rx.got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(rx.got[i], sent[i]) << "record " << i;
  }
  EXPECT_EQ(Ktl2Of(a_.stack)->cnt.sendTimeouts, 0u);
  EXPECT_EQ(Ktl2Of(b_.stack)->cnt.nakSent, 0u);
  ASSERT_TRUE(WaitFor([&] { return tx.Posts() == static_cast<int>(sent.size()); }));
  Settle();
  EXPECT_EQ(a_.stack->sendRoomWanted.load(), 0);
  EXPECT_EQ(b_.stack->sendRoomWanted.load(), 0);
}

}  // namespace ktl2_core_test
