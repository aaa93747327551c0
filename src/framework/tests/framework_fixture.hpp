// Shared pieces of the framework tests: an application that keeps its
// events for inspection, and small stand-ins for sessions, gateways and
// relay clients.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysession.hpp"

namespace fwtest {

// A connection that is never opened (no transport needed).
class IdleConnection : public KyConnection {
 public:
  explicit IdleConnection(KyHandlerConnection* handler = nullptr) : KyConnection(handler) {}
  bool IsNet() override { return net; }
  bool IsLine() override { return !net; }
  bool net = false;
};

class FakeSession : public KySession {
 public:
  explicit FakeSession(int id = 0, KyConnection* connection = nullptr)
      : id_(id), connection_(connection) {}
  int GetSessionId() override { return id_; }
  KyConnection* GetConnection() override { return connection_; }
  unsigned GetStatus() override { return status; }
  unsigned GetLocalNet() override { return 0; }
  int Close(bool) override {
    ++closes;
    return 0;
  }
  int CloseThread(bool) override {
    ++closeThreads;
    return 0;
  }
  int Receive(std::uint32_t, unsigned char*) override {
    ++receives;
    return 0;
  }
  bool HasSentInitRecord() override { return initSent; }
  int SendKeepAlive(bool) override {
    ++keepAlives;
    return 0;
  }
  Ky* GetHandlerObject() override { return nullptr; }

  unsigned status = 0;
  bool initSent = false;
  std::atomic<int> closes{0}, closeThreads{0}, receives{0}, keepAlives{0};

 private:
  int id_;
  KyConnection* connection_;
};

class FakeGateway : public KyGateway {
 public:
  KySession* GetSession() override { return session; }
  int Close() override { return 0; }
  const char* GetAddress() override { return "gw"; }
  KySession* session = nullptr;
};

class FakeRelay : public KyLumacast {
 public:
  KySession* GetSession() override { return nullptr; }
  void Close(bool) override {}
  std::uint32_t GetTicketMode() override { return 0; }
  const KyString* GetPolledTicket() override { return nullptr; }
};

// Takes every queued event of the application (without running the loop).
inline std::vector<std::unique_ptr<KyEvent>> Drain(KyApp& app) {
  std::vector<std::unique_ptr<KyEvent>> out;
  while (KyEvent* e = app.GetEventQueue().Next(false)) out.emplace_back(e);
  return out;
}

// Each test gets a fresh application whose close sequence may run.
class AppTest : public ::testing::Test {
 protected:
  AppTest() { KyApp::ResetCloseOnceForTesting(); }
};

}  // namespace fwtest
