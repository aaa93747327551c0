// A transport stack of a test, with its own open parameters, port and name
// tables, and a control block whose posts are counted across threads. Tests
// that join two stacks over the in-memory fabric build on these.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"

namespace ktltest {

inline const u8 kStationA[6] = {0xA0, 1, 2, 3, 4, 5};
inline const u8 kStationB[6] = {0xB0, 1, 2, 3, 4, 5};

// A plain text name padded with blanks.
inline KtlName Name(const char* text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', 32);
  std::memcpy(n.KtlNameBytes, text, std::strlen(text));
  return n;
}

// True when an open stack has no level-1 job queued or running.
inline bool StackQuiet(KtlStack* s, GlopMain* glop) {
  kyuSerializeAccess(s->semJobs);
  bool quiet = K3HlpStreamCirStored(&s->jobQueue) == 0 && glop->K1Nesting == 0 &&
               glop->L2Busy == 0 && glop->PostDepth == 0;
  kyuGiveUpSerialization(s->semJobs);
  return quiet;
}

// A block whose posts are counted across threads; onPost runs first when set.
struct Block {
  DCB dcb{};
  std::atomic<int> posts{0};
  std::function<void(Block*)> onPost;
};
inline void BlockPost(DCB* d) {
  auto* b = reinterpret_cast<Block*>(d);
  if (b->onPost) b->onPost(b);
  b->posts.fetch_add(1);
}

struct Node {
  KtlStack* stack = nullptr;
  GlopMain glop{};
  std::vector<KyCb> ports = std::vector<KyCb>(32);
  u8 names[16 * KTL_NAME_ENTRY_LEN] = {};
  KtlMemNet* net = nullptr;

  // Prepares the open parameters of a stack named `name` whose upper levels
  // are `ops`, with time driven by the test (KtlStackTick).
  void Init(KtlStack* s, const char* name, const KtlLevel2Ops* ops, u16 streamHandles = 0) {
    stack = s;
    std::memset(static_cast<void*>(&glop), 0, sizeof(glop));
    for (u16& slot : glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop.NameTable = names;
    glop.NameCount = 16;
    glop.PortTable = ports.data();
    glop.PortCount = static_cast<u16>(ports.size());
    glop.MaxStreamHandles = streamHandles;
    names[0] = 1;
    KtlName n = Name(name);
    std::memcpy(names + 1, n.KtlNameBytes, 32);
    KtlStackSetLevel2(stack, ops);
    KtlStackSetManualTicks(stack, true);
  }
  u8 Submit(Block* b) {
    b->dcb.DCbPostRoutine = BlockPost;
    KtlStackScope scope(stack);
    return KtlSubmit(&b->dcb);
  }
};

// Sends `data` on a level-3 stream of node n in pieces of at most `piece`
// bytes, the last one as SEND; false at the first block that fails.
inline bool StreamSendAll(Node* n, void* stream, const std::vector<u8>& data,
                          size_t piece = 12000) {
  KtlStackScope scope(n->stack);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t len = std::min<size_t>(data.size() - pos, piece);
    Block b;
    b.dcb.DCbCmd = pos + len == data.size() ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND;
    b.dcb.DCbPort = stream;
    b.dcb.DCbBuffer = const_cast<u8*>(data.data() + pos);
    b.dcb.DCbBufLen = static_cast<u16>(len);
    b.dcb.DCbPostRoutine = BlockPost;
    Ktl3Submit(&b.dcb);
    if (!CoreWaitFor([&] { return b.posts.load() > 0; }) || b.dcb.DCbRetCode) return false;
    pos += len;
  }
  return true;
}

// Receives from a level-3 stream of node n into `out` until it holds `total`
// bytes, with RECEIVE blocks of `bufferSize`; false at the first block that fails.
inline bool StreamReceiveAll(Node* n, void* stream, size_t total, std::vector<u8>* out,
                             size_t bufferSize) {
  KtlStackScope scope(n->stack);
  std::vector<u8> buf(bufferSize);
  while (out->size() < total) {
    Block b;
    b.dcb.DCbCmd = DCB_CMD_RECEIVE;
    b.dcb.DCbPort = stream;
    b.dcb.DCbBuffer = buf.data();
    b.dcb.DCbBufLen = static_cast<u16>(buf.size());
    b.dcb.DCbPostRoutine = BlockPost;
    DcbSetU8(&b.dcb, K3DCB_POS_TYPE, 1);
    Ktl3Submit(&b.dcb);
    if (!CoreWaitFor([&] { return b.posts.load() > 0; }) || b.dcb.DCbRetCode) return false;
    out->insert(out->end(), buf.begin(), buf.begin() + b.dcb.DCbBufLen);
  }
  return true;
}

// Two stacks joined by a seeded in-memory fabric: A ("ALPHA", the default
// stack, station kStationA) and B ("BRAVO", a stack of its own, station
// kStationB), each listening on its net. Time runs only when the test ticks.
class TwoStackTest : public CoreTest {
 protected:
  // `tickPause` is the wall-clock pause after each tick of both stacks.
  explicit TwoStackTest(std::chrono::microseconds tickPause = std::chrono::microseconds(300))
      : tickPause_(tickPause) {}

  // Opens both stacks with upper levels `ops` over a fabric seeded with `seed`.
  void OpenStacks(u32 seed, const KtlLevel2Ops* ops, u16 streamHandles = 0) {
    fabric_ = std::make_unique<KtlMemFabric>(seed);
    a_.Init(KtlDefaultStack(), "ALPHA", ops, streamHandles);
    b_.Init(KtlStackNew(), "BRAVO", ops, streamHandles);
    for (Node* n : {&a_, &b_}) {
      KtlStackScope scope(n->stack);
      ASSERT_EQ(KtlOpen(&n->glop), KTL_OPEN_OK);
      n->net = fabric_->CreateNet(n == &a_ ? kStationA : kStationB);
      KtlNetListen(&n->net->cb);
    }
  }
  // Lets the fabric deliver what is in flight, closes both stacks and
  // deletes B's. Does nothing when the stacks are not open.
  void CloseStacks() {
    if (fabric_ == nullptr) return;
    fabric_->WaitIdle(2000);
    for (Node* n : {&a_, &b_}) {
      KtlStackScope scope(n->stack);
      KtlClose();
      KtlStackSetLevel2(n->stack, nullptr);
      KtlStackSetManualTicks(n->stack, false);
    }
    fabric_.reset();
    KtlStackDelete(b_.stack);
    b_.stack = nullptr;
  }
  void TearDown() override {
    CloseStacks();
    CoreTest::TearDown();
  }
  static bool Quiet(Node* n) { return StackQuiet(n->stack, &n->glop); }
  // Waits (bounded) until no packet is in flight on the fabric and neither
  // stack has work queued, with no packet sent or delivered meanwhile.
  void Settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      KtlMemStats before = fabric_->Stats();
      if (fabric_->WaitIdle(1000) && Quiet(&a_) && Quiet(&b_) && fabric_->WaitIdle(0)) {
        KtlMemStats after = fabric_->Stats();
        if (after.sent == before.sent && after.delivered == before.delivered) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // One tick of both stacks, then the pause. With settle_ set, the tick
  // first lets in-flight packets arrive and be handled, so that a loaded
  // machine cannot let the stacks' time run out while an answer is on its way.
  void TickBoth() {
    if (settle_ && fabric_) Settle();
    KtlStackTick(a_.stack, 1);
    KtlStackTick(b_.stack, 1);
    std::this_thread::sleep_for(tickPause_);
  }
  // Ticks both stacks until cond holds (wall-clock bound).
  bool Until(const std::function<bool()>& cond, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      TickBoth();
    }
    return true;
  }
  // A level-2 session: B listens, A calls "BRAVO" as "ALPHA"; true when both
  // blocks were posted without error.
  bool Connect() {
    listen_.dcb.DCbCmd = DCB_CMD_LISTEN;
    b_.Submit(&listen_);
    call_.dcb.DCbCmd = DCB_CMD_CALL;
    call_.dcb.DCbLocalName = Name("ALPHA");
    call_.dcb.DCbRemoteName = Name("BRAVO");
    call_.dcb.DCbBufLen = 1;
    a_.Submit(&call_);
    return Until([&] { return call_.posts && listen_.posts; }, 20) && call_.dcb.DCbRetCode == 0 &&
           listen_.dcb.DCbRetCode == 0;
  }

  std::unique_ptr<KtlMemFabric> fabric_;
  bool settle_ = false;
  Node a_, b_;
  Block call_, listen_;

 private:
  std::chrono::microseconds tickPause_;
};

}  // namespace ktltest
