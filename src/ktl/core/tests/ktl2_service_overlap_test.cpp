// Calls of one procedure that overlap: a call made from inside the
// procedure's post, and calls from two threads at once. Each call's post
// must see its own request in the block and each call must get the answer
// its own post left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_service_overlap_test {

using namespace ktl2test;

constexpr u8 kProcId = 0x50;
constexpr u32 kReqTotal = KX_PAC_LONG_HDR + 6;

bool WaitUntil(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

// A call of the procedure on the node's own station; the tag identifies it.
struct ProcCall {
  ProcCall(Node* node, u8 tag) : req(200, 0) {
    req[1] = 0x81;
    K2SetU16(req.data(), 3, 6);
    req[10] = KTL_NET_LOCAL;
    std::memcpy(&req[12], node->station, 6);
    req[KTL_RPC_ID_POS] = kProcId;
    req[28] = tag;
    call.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    call.dcb.DCbBuffer = req.data();
    DcbSetU16(&call.dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&call.dcb, DCB_POS_RPC_TIMEOUT, 9);
    DcbSetU8(&call.dcb, DCB_POS_RPC_TRIES, 3);
    DcbSetU16(&call.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
  }
  // The answer's tag and its check byte, as the post left them.
  bool AnsweredFor(u8 tag) const {
    return call.posts == 1 && DcbGetU16(&call.dcb, DCB_POS_ANSWERS_RECEIVED) == 1 &&
           call.dcb.DCbBufLen == kReqTotal + KX_PAC_LONG_HDR + 4 && req[kReqTotal + 28] == tag &&
           req[kReqTotal + 29] == static_cast<u8>(~tag);
  }
  std::vector<u8> req;
  TestDcb call;
};

class Ktl2ServiceOverlap : public ::testing::Test {
 protected:
  void SetUp() override {
    node = fabric.Add(0x0A);
    proc.dcb.DCbCmd = DCB_CMD_EXECUTE_PROC;
    DcbSetU8(&proc.dcb, DCB_POS_PROC_RPCID, kProcId);
    DcbSetU16(&proc.dcb, DCB_POS_PROC_TIMER, 0xFFFF);
  }
  // The post answers with the request's tag and its complement.
  static void Answer(u8* p) {
    p[29] = static_cast<u8>(~p[28]);
    K2SetU16(p, 3, 4);
  }

  Fabric fabric{5};
  Node* node = nullptr;
  TestDcb proc;
};

TEST_F(Ktl2ServiceOverlap, CallFromInsideThePostIsServedAndBothAreAnswered) {
  ProcCall outer(node, 1), inner(node, 2);
  proc.onPost = [&](TestDcb* t) {
    auto* p = static_cast<u8*>(t->dcb.DCbBuffer);
    const u16 len = t->dcb.DCbBufLen;
    if (p[28] == 1) {
      node->Submit(&inner.call);
      // Back from the inner call, the block holds this call's request again.
      EXPECT_EQ(t->dcb.DCbBuffer, p);
      EXPECT_EQ(t->dcb.DCbBufLen, len);
    }
    Answer(p);
  };
  EXPECT_EQ(node->Submit(&proc), KTLRC_PENDING);
  node->Submit(&outer.call);
  EXPECT_EQ(proc.posts, 2);
  EXPECT_TRUE(inner.AnsweredFor(2));
  EXPECT_TRUE(outer.AnsweredFor(1));
  EXPECT_EQ(proc.dcb.DCbBuffer, nullptr);
  EXPECT_EQ(proc.dcb.DCbBufLen, 0u);
}

// The second call arrives on another thread while the first call's post is
// running (and waits for that thread): it is not run alongside, and both are
// answered.
TEST_F(Ktl2ServiceOverlap, CallsFromTwoThreadsAreServedOneAtATimeAndBothAnswered) {
  ProcCall first(node, 1), second(node, 2);
  std::atomic<bool> firstInPost{false}, secondSubmitted{false};
  std::atomic<int> running{0}, mostRunning{0};
  proc.onPost = [&](TestDcb* t) {
    int now = ++running;
    if (now > mostRunning) mostRunning = now;
    auto* p = static_cast<u8*>(t->dcb.DCbBuffer);
    if (p[28] == 1) {
      firstInPost = true;
      EXPECT_TRUE(WaitUntil(secondSubmitted));
      EXPECT_EQ(t->dcb.DCbBuffer, p);
    }
    Answer(p);
    --running;
  };
  EXPECT_EQ(node->Submit(&proc), KTLRC_PENDING);
  std::thread one([&] { node->Submit(&first.call); });
  std::thread two([&] {
    if (WaitUntil(firstInPost)) node->Submit(&second.call);
    secondSubmitted = true;
  });
  one.join();
  two.join();
  EXPECT_EQ(proc.posts, 2);
  EXPECT_EQ(mostRunning.load(), 1);
  EXPECT_TRUE(first.AnsweredFor(1));
  EXPECT_TRUE(second.AnsweredFor(2));
}

}  // namespace ktl2_service_overlap_test
