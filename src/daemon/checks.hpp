// The host-monitor engine's health checks: three heartbeat checks that the
// engine's messages mark, and the host-list check that asks the relay web
// service whether the host is listed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "daemon/engine_types.hpp"

namespace hostmonitor {

class CheckBase : boost::noncopyable {
 public:
  enum RunState : std::int32_t { NotRun = 0, Ran = 2 };
  enum Result : std::int32_t { None = 0, Passed = 1, Failed = 2 };

  virtual ~CheckBase() = default;
  virtual void operator()() = 0;
  virtual void reset() { store(NotRun, None); }

  std::int32_t runState() const { return static_cast<std::int32_t>(state_.load() >> 32); }
  std::int32_t result() const { return static_cast<std::int32_t>(state_.load() & 0xffffffffu); }
  bool enabled() const { return enabled_.load(); }
  void setEnabled(bool enabled) { enabled_.store(enabled); }

 protected:
  // Run state and result are written together, as one unit.
  void store(std::int32_t runState, std::int32_t result) {
    state_.store((static_cast<std::uint64_t>(static_cast<std::uint32_t>(runState)) << 32) |
                 static_cast<std::uint32_t>(result));
  }
  std::mutex mutex;

 private:
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> enabled_{true};
};

// A heartbeat marks the check as passed unless it is disabled.
class HeartbeatCheck : public CheckBase {
 public:
  void operator()() override {
    if (enabled()) store(Ran, Passed);
  }
};

class CheckEventLoop : public HeartbeatCheck {};
class CheckPollTh : public HeartbeatCheck {};
class CheckPollLoop : public HeartbeatCheck {};

struct CheckHostListPrivate;

class CheckHostList : public CheckBase {
 public:
  CheckHostList();
  ~CheckHostList() override;

  static void setCABundlePath(const std::string& path);
  void setInitParams(const EngineInitParams_t& params);
  EngineInitParams_t getInitParams();
  // Logs in to the relay web service and asks for the host's list; fails
  // only when a successful list holds no host.
  void operator()() override;

 private:
  std::unique_ptr<CheckHostListPrivate> d_;
};

}  // namespace hostmonitor
