// The host-monitor engine: judges the host engine's health from its
// heartbeats and the relay's host list, examines the checks periodically on
// a monitor thread, and raises the restart event when a check failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "daemon/engine_types.hpp"

namespace hostmonitor {

struct EnginePrivateData;
class LmReachability;

class Engine : boost::noncopyable,
               public IGenerator<EngineEvent>,
               public IGenerator<HMConfigurationChangedEvent> {
 public:
  // What the first wait after an initialization adds while the event-loop
  // check is enabled: time for the host engine's event loop to come up.
  static constexpr std::chrono::milliseconds kEventLoopGrace{70000};
  // How long an examination waits for the answer to its active-connection question.
  static constexpr std::chrono::milliseconds kAnswerWait{4000};

  Engine();
  ~Engine() override;

  static void setCABundlePath(const std::string& path);

  void initialize(const EngineInitParams_t& params);
  void uninitialize();
  void handleMessage(MessageSPtr_t message);

  // Settings clamped to the ranges the engine works with.
  static void clamp(Configuration& configuration);

  bool isInitialized() const;
  std::uint32_t basePeriod() const;
  std::uint32_t restartCount() const;
  std::uint32_t cooldown() const;
  // The wait before the next examination with the current values.
  std::chrono::milliseconds currentWait() const;
  // Runs one examination now on the calling thread (the monitor thread runs
  // the same when the timer expires).
  void examineNow();

  void setEventLoopGrace(std::chrono::milliseconds grace);
  // Replaces the first wait after each initialization (nothing: computed).
  void setFirstExaminationDelay(std::optional<std::chrono::milliseconds> delay);
  LmReachability& reachability();

 private:
  void examine();
  void checkActiveConnections();
  void monitorThread();

  std::unique_ptr<EnginePrivateData> d_;
};

}  // namespace hostmonitor
