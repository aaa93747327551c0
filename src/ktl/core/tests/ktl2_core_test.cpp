// Level 2 inside two transport stacks of the core, joined by the in-memory
// driver's seeded lossy fabric: levels 0 and 1, the service threads and the
// wire converter all take part.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"

namespace {

using ktltest::Block;
using ktltest::BlockPost;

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
  std::vector<size_t> sizes = {1, P, P - 1, P + 1, 3 * P, 65535};
  std::vector<std::vector<u8>> sent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<u8> v(sizes[i]);
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<u8>(j * 7 + i);
    sent.push_back(v);
  }
  // Receiver: one RECEIVE outstanding, re-submitted from its post.
  std::mutex mu;
  std::vector<std::vector<u8>> got;
  std::vector<u8> rbuf(65535);
  Block rd;
  std::function<void()> arm = [&] {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = bPort;
    rd.dcb.DCbBuffer = rbuf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(rbuf.size());
    rd.dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(b_.stack);
    KtlSubmit(&rd.dcb);
  };
  rd.onPost = [&](Block* b) {
    if (b->dcb.DCbRetCode != 0) return;
    {
      std::lock_guard<std::mutex> hold(mu);
      got.emplace_back(rbuf.begin(), rbuf.begin() + b->dcb.DCbBufLen);
    }
    arm();
  };
  arm();
  // Sender: records one after the other.
  std::vector<u8> sbuf(65535 + 26);
  Block sd;
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::function<void()> sendNext = [&] {
    size_t i = next.load();
    if (i >= sent.size()) return;
    next.store(i + 1);
    std::copy(sent[i].begin(), sent[i].end(), sbuf.begin() + 26);
    sd.dcb = DCB{};
    sd.dcb.DCbCmd = DCB_CMD_SEND;
    sd.dcb.DCbPort = aPort;
    sd.dcb.DCbBuffer = sbuf.data() + 26;
    sd.dcb.DCbBufLen = static_cast<u16>(sent[i].size());
    sd.dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(a_.stack);
    KtlSubmit(&sd.dcb);
  };
  sd.onPost = [&](Block* b) {
    if (b->dcb.DCbRetCode != 0) {
      failures.fetch_add(1);
      return;
    }
    sendNext();
  };
  sendNext();
  ASSERT_TRUE(Until([&] {
    std::lock_guard<std::mutex> hold(mu);
    return got.size() == sent.size() || failures.load() != 0;
  }));
  EXPECT_EQ(failures.load(), 0);
  {
    std::lock_guard<std::mutex> hold(mu);
    EXPECT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size() && i < got.size(); ++i)
      EXPECT_EQ(got[i], sent[i]) << "record " << i;
  }
  KtlMemStats st = fabric_->Stats();
  EXPECT_GT(st.dropped, 0u);
  EXPECT_GT(Ktl2Of(b_.stack)->cnt.nakSent + Ktl2Of(a_.stack)->cnt.sendTimeouts, 0u);
  // The receiver's block is still queued: end the session before the blocks
  // go out of scope (the peer's hang-up posts it with 10).
  fabric_->SetFaults(KtlMemFaults{});
  Block h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = aPort;
  a_.Submit(&h);
  int before = rd.posts.load();
  EXPECT_TRUE(Until([&] { return h.posts.load() && rd.posts.load() > before; }, 20));
  EXPECT_EQ(h.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  EXPECT_EQ(rd.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
}

// The packets after the first of a record go out on the line's reports of
// room, not on the timer: with time standing still, records of one and of
// many packets, two SEND blocks outstanding, arrive whole with no time-out
// and no NAK. Once the line is quiet, neither stack waits for room, so the
// line's reports stop waking the service threads.
TEST_F(Ktl2Core, RecordsGoOutOnTheLinesReportsWithoutTheTimer) {
  ASSERT_TRUE(Connect());
  Settle();
  KyCb* aPort = static_cast<KyCb*>(call_.dcb.DCbPort);
  KyCb* bPort = static_cast<KyCb*>(listen_.dcb.DCbPort);
  const size_t P = aPort->KyMaxData;
  std::vector<std::vector<u8>> sent;
  for (size_t size : {size_t(1), 3 * P + 1, size_t(65535), size_t(1), 2 * P, size_t(65535)}) {
    std::vector<u8> v(size);
    for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<u8>(j * 13 + sent.size());
    sent.push_back(v);
  }
  std::mutex mu;
  std::vector<std::vector<u8>> got;
  std::vector<u8> rbuf(65535);
  Block rd;
  std::function<void()> arm = [&] {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = bPort;
    rd.dcb.DCbBuffer = rbuf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(rbuf.size());
    rd.dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(b_.stack);
    KtlSubmit(&rd.dcb);
  };
  rd.onPost = [&](Block* b) {
    if (b->dcb.DCbRetCode != 0) return;
    {
      std::lock_guard<std::mutex> hold(mu);
      got.emplace_back(rbuf.begin(), rbuf.begin() + b->dcb.DCbBufLen);
    }
    if (got.size() < sent.size()) arm();
  };
  arm();
  // Two SEND blocks; each takes the next record from its post.
  std::vector<std::vector<u8>> sbuf(2, std::vector<u8>(65535 + 26));
  Block sd[2];
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::function<void(int)> sendNext = [&](int k) {
    size_t i = next.fetch_add(1);
    if (i >= sent.size()) return;
    std::copy(sent[i].begin(), sent[i].end(), sbuf[k].begin() + 26);
    sd[k].dcb = DCB{};
    sd[k].dcb.DCbCmd = DCB_CMD_SEND;
    sd[k].dcb.DCbPort = aPort;
    sd[k].dcb.DCbBuffer = sbuf[k].data() + 26;
    sd[k].dcb.DCbBufLen = static_cast<u16>(sent[i].size());
    sd[k].dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(a_.stack);
    KtlSubmit(&sd[k].dcb);
  };
  for (int k = 0; k < 2; ++k) {
    sd[k].onPost = [&, k](Block* b) {
      if (b->dcb.DCbRetCode != 0) {
        failures.fetch_add(1);
        return;
      }
      sendNext(k);
    };
  }
  sendNext(0);
  sendNext(1);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(mu);
    return got.size() == sent.size() || failures.load() != 0;
  }));
  EXPECT_EQ(failures.load(), 0);
  {
    std::lock_guard<std::mutex> hold(mu);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "record " << i;
  }
  EXPECT_EQ(Ktl2Of(a_.stack)->cnt.sendTimeouts, 0u);
  EXPECT_EQ(Ktl2Of(b_.stack)->cnt.nakSent, 0u);
  ASSERT_TRUE(WaitFor([&] { return sd[0].posts + sd[1].posts == static_cast<int>(sent.size()); }));
  Settle();
  EXPECT_EQ(a_.stack->sendRoomWanted.load(), 0);
  EXPECT_EQ(b_.stack->sendRoomWanted.load(), 0);
}

}  // namespace
