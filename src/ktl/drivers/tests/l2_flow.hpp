// Record flows between two level-2 session ports: SEND blocks on one,
// RECEIVE blocks on the other, kept outstanding and each re-submitted from
// its post, as the transport benchmarks and the driver tests drive them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"

namespace drvtest {

// One SEND or RECEIVE block that re-submits itself from its post until its
// flow has submitted enough.
struct Flow;
struct FlowBlock {
  DCB dcb{};
  Flow* flow = nullptr;
  std::vector<u8> buf;
};

// Every block a run submits belongs to the stack until its last post: a run
// returns only once all of them are back, and a run that failed (a SEND
// timed out, a record came short) first hangs up both ports directly, which
// posts the blocks still queued there. A block the stacks never give back
// is never freed.
struct Flow {
  KtlStack* sender = nullptr;
  KtlStack* receiver = nullptr;
  void* sendPort = nullptr;
  void* recvPort = nullptr;
  u16 size = 0;
  std::atomic<u32> toSend{0};
  std::atomic<u32> toReceive{0};
  std::atomic<u32> posted{0};  // SEND blocks acknowledged
  std::atomic<u32> received{0};
  std::atomic<bool> failed{false};
  u32 live = 0;  // blocks in the stacks (under mu)
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<FlowBlock>> sends, receives, hangUps;

  ~Flow() {
    std::lock_guard<std::mutex> hold(mu);
    if (live == 0) return;
    for (auto& b : sends) b.release();  // still held below: never freed
    for (auto& b : receives) b.release();
    for (auto& b : hangUps) b.release();
  }

  void Submit(KtlStack* stack, FlowBlock* b) {
    {
      std::lock_guard<std::mutex> hold(mu);
      ++live;
    }
    KtlStackScope scope(stack);
    KtlSubmit(&b->dcb);
  }
  static void Resubmit(KtlStack* stack, FlowBlock* b) {
    KtlStackScope scope(stack);
    KtlSubmit(&b->dcb);
  }
  // A block's last post: nothing of the flow is touched after the unlock.
  static void Back(Flow* f) {
    std::lock_guard<std::mutex> hold(f->mu);
    --f->live;
    f->cv.notify_all();
  }
  static void SendPosted(DCB* d) {
    auto* b = reinterpret_cast<FlowBlock*>(d);
    Flow* f = b->flow;
    if (d->DCbRetCode != 0) f->failed = true;
    ++f->posted;
    if (!f->failed && f->TakeOne(f->toSend)) {
      Resubmit(f->sender, b);
      return;
    }
    Back(f);
  }
  static void ReceivePosted(DCB* d) {
    auto* b = reinterpret_cast<FlowBlock*>(d);
    Flow* f = b->flow;
    if (d->DCbRetCode != 0 || d->DCbBufLen != f->size) f->failed = true;
    ++f->received;
    if (!f->failed && f->TakeOne(f->toReceive)) {
      b->dcb.DCbBufLen = static_cast<u16>(b->buf.size());
      Resubmit(f->receiver, b);
      return;
    }
    Back(f);
  }
  static bool TakeOne(std::atomic<u32>& left) {
    u32 n = left.load();
    while (n != 0 && !left.compare_exchange_weak(n, n - 1)) {
    }
    return n != 0;
  }
  static void HangUpPosted(DCB* d) { Back(reinterpret_cast<FlowBlock*>(d)->flow); }

  // Hangs both ports up at once (no wait for the peer's answer): every
  // block still queued on them is posted.
  void HangUpPorts() {
    for (int i = 0; i < 2; ++i) {
      hangUps.push_back(std::make_unique<FlowBlock>());
      FlowBlock* h = hangUps.back().get();
      h->flow = this;
      h->dcb.DCbCmd = DCB_CMD_HANGUP;
      h->dcb.DCbPort = i == 0 ? sendPort : recvPort;
      h->dcb.DCbBufLen = 1;  // direct
      h->dcb.DCbPostRoutine = HangUpPosted;
      Submit(i == 0 ? sender : receiver, h);
    }
  }

  // Moves `records` records of `size` bytes with `depth` SEND blocks
  // outstanding (1: stop and wait, each record acknowledged before the next
  // goes). False on a lost or failed record; the ports are hung up then.
  bool Run(u32 records, u32 depth) {
    while (sends.size() < depth) {
      sends.push_back(std::make_unique<FlowBlock>());
      receives.push_back(std::make_unique<FlowBlock>());
    }
    posted = 0;
    received = 0;
    failed = false;
    u32 used = std::min(depth, records);
    toSend = records - used;
    toReceive = records - used;
    for (u32 i = 0; i < used; ++i) {
      FlowBlock* r = receives[i].get();
      r->flow = this;
      r->buf.resize(65535);
      r->dcb = DCB{};
      r->dcb.DCbCmd = DCB_CMD_RECEIVE;
      r->dcb.DCbPort = recvPort;
      r->dcb.DCbBuffer = r->buf.data();
      r->dcb.DCbBufLen = 65535;
      r->dcb.DCbPostRoutine = ReceivePosted;
      Submit(receiver, r);
    }
    for (u32 i = 0; i < used; ++i) {
      FlowBlock* s = sends[i].get();
      s->flow = this;
      s->buf.assign(26 + size, 0x5A);
      s->dcb = DCB{};
      s->dcb.DCbCmd = DCB_CMD_SEND;
      s->dcb.DCbPort = sendPort;
      s->dcb.DCbBuffer = s->buf.data() + 26;
      s->dcb.DCbBufLen = size;
      s->dcb.DCbPostRoutine = SendPosted;
      Submit(sender, s);
    }
    std::unique_lock<std::mutex> hold(mu);
    bool done = cv.wait_for(hold, std::chrono::seconds(60), [&] {
      return failed || (posted.load() == records && received.load() == records);
    });
    if (!done || failed) {
      hold.unlock();
      HangUpPorts();
      hold.lock();
    }
    // The blocks come back at once after a hang-up; only a stuck stack
    // keeps them (the destructor then leaves them).
    cv.wait_for(hold, std::chrono::seconds(60), [&] { return live == 0; });
    return done && !failed && live == 0;
  }
};

}  // namespace drvtest
