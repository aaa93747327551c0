// A client manager on its own io_service thread with a recording connection
// controller, for tests against loopback test servers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcc/client.hpp"

namespace kcctest {

struct Event {
  std::string name;
  unsigned value = 0;
  kcc::Uid uid;
  std::vector<std::string> texts;
};

class RecordingController : public kcc::client::ConnectionController {
 public:
  using ConnectionController::ConnectionController;

  void onConnect(kcc::Manager&, const kcc::ConnectionUid& uid, const kcc::TcpEndPointT&) override {
    add({"connect", 0, uid, {}});
  }
  void onDisconnect(kcc::Manager&, const kcc::ConnectionUid& uid, const kcc::TcpEndPointT&,
                    bool requested) override {
    add({"disconnect", requested ? 1u : 0u, uid, {}});
  }
  void onLoginResponse(kcc::client::Manager&, const kcc::Uid& uid, unsigned code) override {
    add({"login", code, uid, {}});
  }
  void onRegisterResponse(kcc::client::Manager&, const kcc::Uid& uid, unsigned code) override {
    add({"register", code, uid, {}});
  }
  void onErrorResponse(kcc::client::Manager&, const kcc::Uid& uid, unsigned code) override {
    add({"error", code, uid, {}});
  }
  void onFetchConnect(kcc::client::Manager&, const kcc::Uid& uid,
                      std::unique_ptr<kcc::client::FetchConnectMessage>& m) override {
    add({"fetch", m->hostIdType, uid,
         {m->hostId, m->relayAddress, m->ticket, m->hash, m->user, m->text6}});
  }
  void onInitResponse(kcc::client::Manager&, const kcc::Uid& uid,
                      std::unique_ptr<kcc::client::ServerInitMessage>& m) override {
    add({"init", m->value, uid, {}});
  }

  // Waits until an event of that name has been recorded; returns it.
  bool waitFor(const std::string& name, Event* found = nullptr, size_t nth = 1,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (const Event& e : events_)
        if (e.name == name && ++n == nth) {
          if (found) *found = e;
          return true;
        }
      return false;
    });
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(mutex_);
    return events_;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lk(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The manager's io_service runs on a thread that prepared its buffer caches.
class ClientRig {
 public:
  ClientRig(const std::string& caFile, unsigned flags)
      : proxy(caFile, flags), manager(io, proxy), work_(io.get_executor()) {
    thread_ = std::thread([this] {
      kcc::Manager::prepareThread();
      io.run();
    });
  }
  ~ClientRig() {
    manager.stop(true);
    work_.reset();
    thread_.join();
  }

  int start() {
    boost::system::error_code ec;
    return manager.start(true, ec);
  }

  boost::asio::io_context io;
  kcc::client::ProxyController proxy;
  kcc::client::Manager manager;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline kcc::HostInfo sampleHost() {
  kcc::HostInfo h;
  h.hostName = "mac-mini";
  h.user = "anna";
  h.port = 6502;
  h.primaryAddress = {192, 168, 1, 20};
  h.addressCount = 1;
  h.ipv4Addresses = {{10, 0, 0, 5}};
  h.uuid = "0b5f7a2e-55aa-4d3e-9c61-7f1e2d3c4b5a";
  h.thirdString = "some token";
  h.fourthString = "some problem";
  h.keyValues = {{"version", "1.0.0"}, {"os-machine", "x86_64"}};
  return h;
}

}  // namespace kcctest
