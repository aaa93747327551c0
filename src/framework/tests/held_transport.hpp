// A transport whose level 2 is the test's own, on the process's default
// stack: it keeps every record a session sends (and its receives) as under
// way until the test ends them, as a peer that does not acknowledge would,
// and posts from a thread of its own as the transport does. A hang-up
// completes at once and, as the real level 2 does, first ends the blocks
// still under way (return code 10), unless the test lets the transport keep
// the sends past the hang-up. Stream pieces (a stream record's length word)
// are taken and posted within the submit, as level 3 does while it has room,
// unless held too. A send can also be refused at once, without a post (a
// stack that is not open, a block the transport still holds).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/kysessionsingle.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"

namespace fwtest {

// Runs `step` on a thread of its own. A step that does not return in time
// fails the test and ends the program: the thread cannot be stopped, and the
// session it waits on would go away under it.
template <class Step>
void Bounded(const char* what, Step step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  done.get();
}

class HeldTransport {
 public:
  HeldTransport() {
    Current() = this;
    KtlLevel2Ops ops{};
    ops.command = [](KtlStack*, DCB* d) { Current()->Take(d); };
    // Level 3 takes a stream piece into its buffer within the submit and
    // posts it there.
    ops.level3Submit = [](KtlStack*, DCB* d) -> u8 {
      d->DCbRetCode = KTLRC_PENDING;
      if (Current()->Take(d)) {
        __atomic_store_n(&d->DCbRetCode, KTLRC_OK, __ATOMIC_RELEASE);
        if (d->DCbPostRoutine != nullptr) d->DCbPostRoutine(d);
      }
      return d->DCbRetCode;
    };
    KtlStackSetLevel2(KtlDefaultStack(), &ops);
    KtlStackSetManualTicks(KtlDefaultStack(), true);
    std::memset(static_cast<void*>(&glop_), 0, sizeof glop_);
    names_.assign(16 * KTL_NAME_ENTRY_LEN, 0);
    glop_.NameTable = names_.data();
    glop_.NameCount = 16;
    opened_ = KtlOpen(&glop_) == KTL_OPEN_OK;
    poster_ = std::thread([this] { PostLoop(); });
  }
  ~HeldTransport() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    wake_.notify_all();
    poster_.join();
    if (opened_) KtlClose();
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    KtlStackSetManualTicks(KtlDefaultStack(), false);
    Current() = nullptr;
  }
  HeldTransport(const HeldTransport&) = delete;
  HeldTransport& operator=(const HeldTransport&) = delete;

  bool Opened() const { return opened_; }
  // The transport session a test session runs on (a port record the
  // session may read its peer from).
  KySessionSingle::Block* Session() {
    std::memset(static_cast<void*>(&listen_.dcb), 0, sizeof listen_.dcb);
    listen_.dcb.DCbPort = &port_;
    return &listen_;
  }

  // Sends refused at once with this code and without a post (0: taken).
  std::atomic<u8> refuse{0};
  // Whether the hang-up leaves the blocks under way with the transport.
  std::atomic<bool> keepPastHangup{false};
  // Whether stream pieces (length words) are held like records.
  std::atomic<bool> holdStreamPieces{false};

  // Sends the transport holds, and sends it took (held, completed or
  // refused) in all.
  std::size_t Held() {
    std::lock_guard<std::mutex> g(m_);
    return held_.size();
  }
  std::size_t Taken() {
    std::lock_guard<std::mutex> g(m_);
    return taken_;
  }
  // Ends every send the transport holds with `code`, as a late completion
  // or abort.
  void PostHeld(u8 code) {
    {
      std::lock_guard<std::mutex> g(m_);
      for (DCB* d : held_) posts_.emplace_back(d, code);
      held_.clear();
    }
    wake_.notify_all();
  }
  // Waits (bounded) until every post asked for has returned.
  bool Quiet() {
    std::unique_lock<std::mutex> g(m_);
    return idle_.wait_for(g, std::chrono::seconds(60), [this] { return posts_.empty() && !posting_; });
  }

 private:
  static HeldTransport*& Current() {
    static HeldTransport* current = nullptr;
    return current;
  }

  // True when the block is to be posted at once (a stream piece taken).
  bool Take(DCB* d) {
    std::lock_guard<std::mutex> g(m_);
    switch (d->DCbCmd) {
      case DCB_CMD_SEND:
      case DCB_CMD_STREAM_SEND:
        ++taken_;
        if (refuse.load() != 0) {
          d->DCbRetCode = refuse.load();
          return false;
        }
        if (d->DCbCmd == DCB_CMD_STREAM_SEND && !holdStreamPieces.load()) return true;
        held_.push_back(d);
        break;
      case DCB_CMD_RECEIVE:
        receives_.push_back(d);
        break;
      case DCB_CMD_HANGUP:
        if (!keepPastHangup.load()) {
          for (DCB* h : held_) posts_.emplace_back(h, KTLRC_SESSION_CLOSED);
          held_.clear();
        }
        for (DCB* r : receives_) posts_.emplace_back(r, KTLRC_SESSION_CLOSED);
        receives_.clear();
        posts_.emplace_back(d, KTLRC_OK);
        break;
      case DCB_CMD_CANCEL:
        d->DCbRetCode = KTLRC_CANCEL_NOT_FOUND;
        return false;
      default:
        d->DCbRetCode = KTLRC_OK;
        return false;
    }
    wake_.notify_all();
    return false;
  }

  void PostLoop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      wake_.wait(g, [this] { return stop_ || !posts_.empty(); });
      if (stop_) return;
      const auto [d, code] = posts_.front();
      posts_.pop_front();
      posting_ = true;
      g.unlock();
      __atomic_store_n(&d->DCbRetCode, code, __ATOMIC_RELEASE);
      if (d->DCbPostRoutine != nullptr) d->DCbPostRoutine(d);
      g.lock();
      posting_ = false;
      if (posts_.empty()) idle_.notify_all();
    }
  }

  GlopMain glop_{};
  std::vector<u8> names_;
  bool opened_ = false;
  KyCb port_{};
  KySessionSingle::Block listen_{};
  std::mutex m_;
  std::condition_variable wake_, idle_;
  std::vector<DCB*> held_, receives_;
  std::size_t taken_ = 0;
  std::deque<std::pair<DCB*, u8>> posts_;
  bool posting_ = false;
  bool stop_ = false;
  std::thread poster_;
};

}  // namespace fwtest
