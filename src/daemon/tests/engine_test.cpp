// The host-monitor engine: settings clamping, waits, restart decisions and
// cooldown, with the examination driven by the test.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/engine.hpp"
#include "platform/process/memory_process.hpp"

namespace hostmonitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::shared_ptr<SettingsMessage> Settings(std::uint32_t multiplier = 3, std::uint32_t maxRestarts = 10,
                                          std::uint32_t minCooldown = 1, std::uint32_t maxCooldown = 60) {
  auto s = std::make_shared<SettingsMessage>();
  s->lumacast.url = L"http://127.0.0.1:9/relay";
  s->lumacast.username = L"op";
  s->lumacast.pass = L"pw";
  s->lumacast.domain = L"dom";
  Configuration& c = s->configuration;
  c.pollThreadMonitoring = c.pollLoopMonitoring = c.mainLoopMonitoring = true;
  c.pollTimeMultiplier = multiplier;
  c.maxRestartsBeforeCooldown = maxRestarts;
  c.minCooldown = minCooldown;
  c.maxCooldown = maxCooldown;
  c.reachabilityTimeout = 1;
  return s;
}

// Records the engine's events and answers its active-connection questions.
class Recorder : public IListener<EngineEvent>, public IListener<HMConfigurationChangedEvent> {
 public:
  explicit Recorder(Engine& engine) : engine_(engine) {
    engine.IGenerator<EngineEvent>::addListener(this);
    engine.IGenerator<HMConfigurationChangedEvent>::addListener(this);
  }
  void onEvent(const EngineEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e.type);
    if (e.type == EngineEvent::AskActiveConnections) {
      engine_.handleMessage(std::make_shared<ActiveConnResponseMessage>(true));
    }
  }
  void onEvent(const HMConfigurationChangedEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    configurations.push_back(e.configuration);
  }
  int restarts() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto t : events) n += t == EngineEvent::RestartHost;
    return n;
  }
  std::mutex mutex;
  std::vector<std::uint32_t> events;
  std::vector<Configuration> configurations;

 private:
  Engine& engine_;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { platform::process::SetProcessSystemForTesting(&processes_); }
  ~EngineTest() override { platform::process::SetProcessSystemForTesting(nullptr); }
  platform::process::MemoryProcessSystem processes_;
};

TEST_F(EngineTest, SettingsAreClampedIntoTheirRanges) {
  struct Case {
    std::uint32_t maxRestarts, minCooldown, maxCooldown, reach, multiplier;
    std::uint32_t eMaxRestarts, eMin, eMax, eReach, eMultiplier;
  } cases[] = {
      {0, 0, 0, 0, 0, 1, 1, 1, 1, 3},
      {11, 5, 2, 61, 11, 10, 2, 5, 60, 10},
      {10, 200, 130, 60, 10, 10, 120, 120, 60, 10},
      {4, 3, 9, 30, 5, 4, 3, 9, 30, 5},
  };
  for (const Case& c : cases) {
    Engine engine;
    Recorder recorder(engine);
    auto s = Settings();
    Configuration& in = s->configuration;
    in.maxRestartsBeforeCooldown = c.maxRestarts;
    in.minCooldown = c.minCooldown;
    in.maxCooldown = c.maxCooldown;
    in.reachabilityTimeout = c.reach;
    in.pollTimeMultiplier = c.multiplier;
    engine.handleMessage(s);
    ASSERT_EQ(recorder.configurations.size(), 1u);
    const Configuration& out = recorder.configurations[0];
    EXPECT_EQ(out.maxRestartsBeforeCooldown, c.eMaxRestarts);
    EXPECT_EQ(out.minCooldown, c.eMin);
    EXPECT_EQ(out.maxCooldown, c.eMax);
    EXPECT_EQ(out.reachabilityTimeout, c.eReach);
    EXPECT_EQ(out.pollTimeMultiplier, c.eMultiplier);
    EXPECT_TRUE(engine.isInitialized());
  }
}

TEST_F(EngineTest, WithoutRelayAccountNothingIsWatched) {
  Engine engine;
  Recorder recorder(engine);
  auto s = Settings();
  s->lumacast = LumacastConfiguration{};
  s->lumacast.hostname = L"box";  // a host name alone is no account
  engine.handleMessage(s);
  EXPECT_FALSE(engine.isInitialized());
  engine.examineNow();
  engine.handleMessage(std::make_shared<PollThreadMessage>());
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_TRUE(recorder.configurations.empty());
}

TEST_F(EngineTest, PollLoopPeriodSetsTheWaitAndZeroKeepsThePrevious) {
  Engine engine;
  engine.handleMessage(Settings(3));
  EXPECT_EQ(engine.currentWait(), seconds(100)) << "30 s and the event loop's 70 s";
  engine.handleMessage(std::make_shared<PollLoopMessage>(20));
  EXPECT_EQ(engine.basePeriod(), 20u);
  engine.handleMessage(std::make_shared<PollLoopMessage>(0));
  EXPECT_EQ(engine.basePeriod(), 20u);
  auto noEventLoop = Settings(3);
  noEventLoop->configuration.mainLoopMonitoring = false;
  engine.handleMessage(noEventLoop);
  EXPECT_EQ(engine.currentWait(), seconds(60));
}

TEST_F(EngineTest, FailedHeartbeatLeadsToOneRestartAndNoFurtherExamination) {
  Engine engine;
  Recorder recorder(engine);
  engine.handleMessage(Settings());
  // All three marked: the examination passes and the counters stay 0.
  engine.handleMessage(std::make_shared<EventLoopMessage>());
  engine.handleMessage(std::make_shared<PollThreadMessage>());
  engine.handleMessage(std::make_shared<PollLoopMessage>(10));
  engine.examineNow();
  EXPECT_EQ(recorder.restarts(), 0);
  // The marks were consumed: the next examination fails at the event loop.
  engine.handleMessage(std::make_shared<PollThreadMessage>());
  engine.examineNow();
  EXPECT_EQ(recorder.events, (std::vector<std::uint32_t>{EngineEvent::AskActiveConnections, EngineEvent::RestartHost}));
  EXPECT_EQ(engine.restartCount(), 1u);
  // The diagnostics ran their tools with fixed arguments.
  EXPECT_FALSE(processes_.Runs().empty());
  for (const auto& run : processes_.Runs()) EXPECT_TRUE(run[0] == "ip" || run[0] == "nstat") << run[0];
}

TEST_F(EngineTest, ConsecutiveRestartsEnterADoublingCooldown) {
  Engine engine;
  Recorder recorder(engine);
  const std::uint32_t expected[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 60, 60};
  for (std::uint32_t want : expected) {
    engine.handleMessage(Settings(3, 10, 1, 60));
    engine.examineNow();
    EXPECT_EQ(engine.cooldown(), want);
  }
  EXPECT_EQ(engine.restartCount(), 9u);
  EXPECT_EQ(recorder.restarts(), 17);
}

TEST_F(EngineTest, CooldownLengthensTheFirstWait) {
  Engine engine;
  Recorder recorder(engine);
  struct Step {
    seconds wait;  // after the settings
    std::uint32_t cooldown;  // after the failed examination
  } steps[] = {{seconds(100), 1}, {seconds(160), 2}, {seconds(220), 2}};
  for (const Step& s : steps) {
    engine.handleMessage(Settings(3, 1, 1, 2));
    EXPECT_EQ(engine.currentWait(), s.wait);
    engine.examineNow();
    EXPECT_EQ(engine.cooldown(), s.cooldown);
    EXPECT_EQ(engine.restartCount(), 0u);
  }
}

TEST_F(EngineTest, UninitializeWhileAnExaminationStartsDoesNotDeadlock) {
  auto run = std::async(std::launch::async, [&] {
    Engine engine;
    auto s = Settings();
    s->configuration.pollThreadMonitoring = s->configuration.pollLoopMonitoring =
        s->configuration.mainLoopMonitoring = false;
    engine.setFirstExaminationDelay(milliseconds(0));
    for (int i = 0; i < 300; ++i) {
      engine.handleMessage(s);  // uninitialize, then initialize: the examination starts at once
      if (i % 2 == 0) std::this_thread::yield();
      engine.uninitialize();
    }
  });
  if (run.wait_for(seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "uninitialize deadlocked with the monitor thread";
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace hostmonitor
