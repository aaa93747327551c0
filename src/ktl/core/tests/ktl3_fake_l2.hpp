// A stand-in for level 2 under level-3 streams: pairs of ports that carry
// each SEND as one record to the partner port, completing blocks on a worker
// thread as level 2 does (never inside the submit).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ktl/core/ktl3.hpp"

namespace k3test {

struct FakePort {
  u16 number;  // first field: a level-2 port number (below 1024)
  FakePort* peer = nullptr;
  std::deque<std::vector<u8>> inbox;
  std::vector<u8> sent;  // every byte sent on this port, in order
  DCB* recv = nullptr;
  u32 recvOffset = 0;  // bytes of the inbox head already delivered
  bool hungUp = false;
  // The hang-up is posted before the refusal of the RECEIVE it ends.
  bool refuseAfterHangUp = false;
  // The hang-up leaves the pending RECEIVE held below, to be posted later
  // (ReleaseHeld).
  bool holdReceiveAtHangUp = false;
  // The handle stamp (kind, identity) of every block submitted on the port.
  std::vector<std::pair<u8, u32>> stamps;
};

class FakeLevel2 {
 public:
  FakeLevel2() {
    self_ = this;
    worker_ = std::thread([this] { Run(); });
    K3Level2Link link{};
    link.submit = &FakeLevel2::Submit;
    K3SetLevel2Link(&link);
  }
  ~FakeLevel2() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    K3SetLevel2Link(nullptr);
    self_ = nullptr;
  }
  // Connects two fresh ports.
  void Pair(FakePort* a, FakePort* b, u16 na, u16 nb) {
    a->number = na;
    b->number = nb;
    a->peer = b;
    b->peer = a;
  }
  // Puts raw bytes into a port's inbox as if the partner had sent them.
  void Inject(FakePort* p, std::vector<u8> bytes) {
    std::lock_guard<std::mutex> g(m_);
    p->inbox.push_back(std::move(bytes));
    Deliver(p);
  }
  // Posts the RECEIVE a hang-up left held below.
  void ReleaseHeld(FakePort* p, u8 rc) {
    std::lock_guard<std::mutex> g(m_);
    if (!p->recv) return;
    DCB* r = p->recv;
    p->recv = nullptr;
    r->DCbBufLen = 0;
    Post(r, rc);
  }
  // Waits until the worker has nothing left to do.
  void Drain() {
    std::unique_lock<std::mutex> g(m_);
    idle_.wait(g, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  static u8 Submit(DCB* dcb) { return self_->Do(dcb); }

  u8 Do(DCB* dcb) {
    auto* p = static_cast<FakePort*>(dcb->DCbPort);
    std::lock_guard<std::mutex> g(m_);
    p->stamps.emplace_back(DcbGetU8(dcb, DCB_POS_HANDLE_KIND), DcbGetU32(dcb, DCB_POS_HANDLE_ID));
    dcb->DCbRetCode = 0xFF;
    dcb->DCbLink = nullptr;
    switch (dcb->DCbCmd) {
      case DCB_CMD_SEND:
      case DCB_CMD_STREAM_SEND: {
        const u8* b = static_cast<const u8*>(dcb->DCbBuffer);
        std::vector<u8> rec(b, b + dcb->DCbBufLen);
        p->sent.insert(p->sent.end(), rec.begin(), rec.end());
        if (p->peer && !p->peer->hungUp) {
          p->peer->inbox.push_back(std::move(rec));
          Deliver(p->peer);
        }
        Post(dcb, p->hungUp ? 10 : 0);
        break;
      }
      case DCB_CMD_RECEIVE:
        if (p->recv) {
          Post(dcb, 245);
          break;
        }
        p->recv = dcb;
        Deliver(p);
        break;
      case DCB_CMD_HANGUP:
        p->hungUp = true;
        if (p->refuseAfterHangUp) Post(dcb, 0);
        if (p->recv && !p->holdReceiveAtHangUp) {
          DCB* r = p->recv;
          p->recv = nullptr;
          r->DCbBufLen = 0;
          Post(r, 10);
        }
        if (!p->refuseAfterHangUp) Post(dcb, 0);
        break;
      default:
        Post(dcb, 3);
        break;
    }
    return dcb->DCbRetCode;
  }

  // Called with m_ held.
  void Deliver(FakePort* p) {
    if (!p->recv || p->inbox.empty()) return;
    DCB* r = p->recv;
    std::vector<u8>& head = p->inbox.front();
    u32 cap = r->DCbBufLen;
    u32 n = static_cast<u32>(head.size()) - p->recvOffset;
    if (n > cap) n = cap;
    std::memcpy(r->DCbBuffer, head.data() + p->recvOffset, n);
    p->recvOffset += n;
    if (p->recvOffset == head.size()) {
      p->inbox.pop_front();
      p->recvOffset = 0;
    }
    r->DCbBufLen = static_cast<u16>(n);
    p->recv = nullptr;
    Post(r, 0);
  }

  void Post(DCB* dcb, u8 rc) {
    jobs_.push_back([dcb, rc] {
      if (dcb->DCbPostRoutine) {
        __atomic_store_n(&dcb->DCbRetCode, rc, __ATOMIC_RELEASE);
        dcb->DCbPostRoutine(dcb);
      } else {
        __atomic_store_n(&dcb->DCbRetCode, rc, __ATOMIC_RELEASE);
      }
    });
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty() && stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      g.unlock();
      job();
      g.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  static inline FakeLevel2* self_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace k3test
