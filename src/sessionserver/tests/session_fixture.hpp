// A server session and its handler without a transport: runs of guest
// commands reach the handler as receive completions, and the application
// keeps the events posted to the session until the test runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_backoff.hpp"

namespace sessiontest {

// Keeps the events posted to sessions until Run; the others, and every
// close request, are deleted at once. Derived applications record what
// they need in PostEvent and hand each event to KeepLocked under m_.
class QueueingApp : public KyApp {
 public:
  ~QueueingApp() override {
    for (KyEvent* e : queue_) delete e;
  }
  // Runs the queued session events (and those they post) on this thread.
  void Run() {
    for (;;) {
      KyEvent* e = nullptr;
      {
        std::lock_guard<std::mutex> g(m_);
        if (queue_.empty()) return;
        e = queue_.front();
        queue_.pop_front();
      }
      if (!DispatchEvent(e)) delete e;
    }
  }

 protected:
  void KeepLocked(KyEvent* e) {
    if (e->GetReceiver() != this && e->GetType() != KySessionSingleServer::kEvClose)
      queue_.push_back(e);
    else
      delete e;
  }
  std::mutex m_;
  std::deque<KyEvent*> queue_;
};

// The application, handler and session of one test, made afresh by SetUp
// (the session by MakeSession) and gone after TearDown, session first.
template <class App, class Handler, class Session>
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KyApp::ResetCloseOnceForTesting();
    // Failed logins of earlier tests hold no login of this one back.
    sessionserver::LoginBackoff::Host().Clear();
    app_ = std::make_unique<App>();
    handler_ = std::make_unique<Handler>();
    session_ = MakeSession();
    ASSERT_EQ(session_->AllocReceiveBuffers(KySessionSingleServer::kBufferSize), 0);
  }
  void TearDown() override {
    session_.reset();
    handler_.reset();
    app_.reset();
  }
  virtual std::unique_ptr<Session> MakeSession() = 0;

  // Hands a run of commands to the handler as one received record (with the
  // zero byte the guest's send appends).
  void Feed(std::vector<std::uint8_t> run) {
    run.push_back(0);
    std::memcpy(session_->GetReceiveBuffer(), run.data(), run.size());
    KySessionSingle::Block b{};
    b.dcb.DCbCmd = DCB_CMD_RECEIVE;
    b.dcb.DCbBufLen = static_cast<std::uint16_t>(run.size());
    b.owner = session_.get();
    KySessionSingle::ktlSessionPostFunction(&b.dcb);
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<Session> session_;
};

}  // namespace sessiontest
