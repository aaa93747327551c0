#include "daemon/engine.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "daemon/checks.hpp"
#include "daemon/lm_reachability.hpp"
#include "daemon/network_status.hpp"

namespace hostmonitor {

namespace {

using Clock = std::chrono::steady_clock;

qlog::logger& logger() {
  static qlog::logger instance("engine");
  return instance;
}

const char* Activity(bool enabled) { return enabled ? "ACTIVE" : "INACTIVE"; }

void ClampRange(std::uint32_t& value, std::uint32_t low, std::uint32_t high) {
  if (value < low) value = low;
  if (value > high) value = high;
}

}  // namespace

struct EnginePrivateData {
  std::thread thread;
  std::atomic<std::uint32_t> basePeriod{10};
  std::atomic<bool> initialized{false};
  CheckPollTh pollThreadCheck;
  CheckPollLoop pollLoopCheck;
  CheckHostList hostListCheck;
  CheckEventLoop eventLoopCheck;
  LmReachability reachability;
  NetworkStatus networkStatus;
  std::uint32_t restartCount = 0;
  std::uint32_t cooldown = 0;  // minutes
  bool activeConnections = false;
  bool activeConnectionsAnswered = false;
  std::mutex answerMutex;
  std::condition_variable answerCondition;
  mutable std::mutex mutex;  // the engine lock
  EngineInitParams_t params;
  std::chrono::milliseconds eventLoopGrace = Engine::kEventLoopGrace;
  std::optional<std::chrono::milliseconds> firstExaminationDelay;

  // The examination timer, served by the monitor thread.
  std::mutex timerMutex;
  std::condition_variable timerCondition;
  bool timerArmed = false;
  bool timerCancelled = false;
  Clock::time_point timerDeadline;

  void arm(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(timerMutex);
    timerArmed = true;
    timerCancelled = false;
    timerDeadline = Clock::now() + wait;
    timerCondition.notify_all();
  }

  // Under the engine lock.
  std::chrono::milliseconds wait() const {
    std::uint64_t period = static_cast<std::uint64_t>(basePeriod.load()) * params.configuration.pollTimeMultiplier;
    if (period == 0) period = 1;
    const std::uint64_t seconds = (static_cast<std::uint64_t>(cooldown) * 60 / period + 1) * period;
    std::chrono::milliseconds total(static_cast<std::int64_t>(seconds) * 1000);
    if (eventLoopCheck.enabled()) total += eventLoopGrace;
    return total;
  }
};

Engine::Engine() : d_(std::make_unique<EnginePrivateData>()) {}

Engine::~Engine() {
  uninitialize();
  if (d_->thread.joinable()) d_->thread.join();
}

void Engine::setCABundlePath(const std::string& path) { CheckHostList::setCABundlePath(path); }

void Engine::clamp(Configuration& c) {
  ClampRange(c.maxRestartsBeforeCooldown, 1, 10);
  ClampRange(c.minCooldown, 1, 120);
  ClampRange(c.maxCooldown, 1, 120);
  if (c.minCooldown > c.maxCooldown) std::swap(c.minCooldown, c.maxCooldown);
  ClampRange(c.reachabilityTimeout, 1, 60);
  ClampRange(c.pollTimeMultiplier, 3, 10);
}

void Engine::initialize(const EngineInitParams_t& params) {
  if (!params.lumacast.sslCABundlePath.empty()) {
    QLOG_INFO(logger()) << "Set CABundlePath to: " << logged(params.lumacast.sslCABundlePath);
    setCABundlePath(params.lumacast.sslCABundlePath);
  }
  // A monitor thread that ended after a restart decision is collected first.
  if (!d_->initialized.load() && d_->thread.joinable() && d_->thread.get_id() != std::this_thread::get_id()) {
    d_->thread.join();
  }
  std::lock_guard<std::mutex> lock(d_->mutex);
  if (d_->initialized.load()) return;
  d_->params = params;
  d_->hostListCheck.setInitParams(params);
  const LumacastConfiguration& relay = params.lumacast;
  d_->hostListCheck.setEnabled(!relay.domain.empty() && !relay.username.empty() && !relay.pass.empty() &&
                               !relay.url.empty() && !relay.hostname.empty() &&
                               params.configuration.hostListMonitoring);
  const std::chrono::milliseconds wait = d_->firstExaminationDelay.value_or(d_->wait());
  QLOG_INFO(logger()) << "Timer Will wait " << wait.count() / 1000 << " sec";
  d_->arm(wait);
  if (d_->thread.joinable()) d_->thread.detach();
  d_->thread = std::thread([this] { monitorThread(); });
  d_->networkStatus.setDomain(NarrowLow8(relay.url));
  d_->reachability.setLmUrl(relay.url);
  d_->reachability.setTimeout(static_cast<int>(params.configuration.reachabilityTimeout));
  d_->pollThreadCheck.setEnabled(params.configuration.pollThreadMonitoring);
  d_->pollLoopCheck.setEnabled(params.configuration.pollLoopMonitoring);
  d_->eventLoopCheck.setEnabled(params.configuration.mainLoopMonitoring);
  d_->initialized.store(true);
}

void Engine::uninitialize() {
  if (!d_->initialized.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    std::lock_guard<std::mutex> timerLock(d_->timerMutex);
    if (d_->timerArmed) {
      d_->timerCancelled = true;
      d_->timerCondition.notify_all();
    }
  }
  // The engine lock is free while the monitor thread ends: an examination
  // that has already begun can take it, find the engine uninitialized and
  // return.
  if (d_->thread.joinable()) {
    if (d_->thread.get_id() == std::this_thread::get_id()) {
      d_->thread.detach();
    } else {
      d_->thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->pollThreadCheck.reset();
  d_->pollLoopCheck.reset();
  d_->hostListCheck.reset();
}

void Engine::handleMessage(MessageSPtr_t message) {
  if (!message) return;
  switch (message->type) {
    case PollThreadType:
      d_->pollThreadCheck();
      break;
    case PollLoopType:
      if (auto poll = std::dynamic_pointer_cast<PollLoopMessage>(message)) {
        // A period of 0 would make the check period 0: the previous one stays.
        if (poll->number != 0) {
          d_->basePeriod.exchange(poll->number);
        } else {
          QLOG_WARNING(logger()) << "Ignoring poll loop period 0, keeping " << d_->basePeriod.load();
        }
      }
      d_->pollLoopCheck();
      break;
    case EventLoopType:
      d_->eventLoopCheck();
      break;
    case SettingsType: {
      uninitialize();
      auto settings = std::dynamic_pointer_cast<SettingsMessage>(message);
      if (!settings) break;
      const LumacastConfiguration& relay = settings->lumacast;
      if (relay.url.empty() && relay.username.empty() && relay.pass.empty() && relay.domain.empty()) break;
      Configuration configuration = settings->configuration;
      clamp(configuration);
      IGenerator<HMConfigurationChangedEvent>::notify(HMConfigurationChangedEvent(configuration));
      initialize(EngineInitParams_t{relay, configuration});
      break;
    }
    case ActiveConnResponseType:
      if (auto answer = std::dynamic_pointer_cast<ActiveConnResponseMessage>(message)) {
        std::lock_guard<std::mutex> lock(d_->answerMutex);
        d_->activeConnections = answer->flag;
        d_->activeConnectionsAnswered = true;
        d_->answerCondition.notify_one();
      }
      break;
    default:
      break;
  }
}

bool Engine::isInitialized() const { return d_->initialized.load(); }
std::uint32_t Engine::basePeriod() const { return d_->basePeriod.load(); }

std::uint32_t Engine::restartCount() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->restartCount;
}

std::uint32_t Engine::cooldown() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->cooldown;
}

std::chrono::milliseconds Engine::currentWait() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->wait();
}

void Engine::setEventLoopGrace(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->eventLoopGrace = grace;
}

void Engine::setFirstExaminationDelay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->firstExaminationDelay = delay;
}

LmReachability& Engine::reachability() { return d_->reachability; }

void Engine::examineNow() { examine(); }

void Engine::monitorThread() {
  std::unique_lock<std::mutex> lock(d_->timerMutex);
  for (;;) {
    if (!d_->timerArmed) return;
    while (!d_->timerCancelled && Clock::now() < d_->timerDeadline) {
      d_->timerCondition.wait_until(lock, d_->timerDeadline);
    }
    d_->timerArmed = false;
    if (d_->timerCancelled) {
      d_->timerCancelled = false;
      lock.unlock();
      QLOG_WARNING(logger()) << "timerCallback : Operation canceled";
      return;
    }
    lock.unlock();
    examine();
    lock.lock();
  }
}

void Engine::checkActiveConnections() {
  QLOG_INFO(logger()) << "Sending request for active connections : start";
  IGenerator<EngineEvent>::notify(EngineEvent(EngineEvent::AskActiveConnections));
  const Clock::time_point deadline = Clock::now() + kAnswerWait;
  std::unique_lock<std::mutex> lock(d_->answerMutex);
  if (!d_->answerCondition.wait_until(lock, deadline, [&] { return d_->activeConnectionsAnswered; })) {
    QLOG_ERROR(logger()) << "Active connections request timed out";
  }
  d_->activeConnectionsAnswered = false;
}

void Engine::examine() {
  EnginePrivateData& d = *d_;
  std::lock_guard<std::mutex> lock(d.mutex);
  // An examination that finds the engine being uninitialized ends at once.
  if (!d.initialized.load()) return;
  QLOG_INFO(logger()) << "Checking monitored conditions status...";
  QLOG_INFO(logger()) << "- Poll thread monitoring " << Activity(d.pollThreadCheck.enabled());
  QLOG_INFO(logger()) << "- Poll loop monitoring " << Activity(d.pollLoopCheck.enabled());
  QLOG_INFO(logger()) << "- Main loop monitoring " << Activity(d.eventLoopCheck.enabled());
  QLOG_INFO(logger()) << "- Host list monitoring " << Activity(d.hostListCheck.enabled());

  bool failed = false;
  struct Heartbeat {
    CheckBase& check;
    const char* checking;
    const char* failure;
  } heartbeats[] = {
      {d.eventLoopCheck, "Checking main event loop", "Main event loop check failed"},
      {d.pollThreadCheck, "Checking polling thread event", "PollTh check failed"},
      {d.pollLoopCheck, "Checking polling loop event", "PollLoop check failed"},
  };
  for (Heartbeat& h : heartbeats) {
    if (!h.check.enabled()) continue;
    QLOG_INFO(logger()) << h.checking;
    if (h.check.result() != CheckBase::Passed) {
      QLOG_ERROR(logger()) << h.failure;
      failed = true;
      break;
    }
    h.check.reset();
  }
  if (!failed && d.hostListCheck.enabled()) {
    QLOG_INFO(logger()) << "Checking host lists";
    d.hostListCheck();
    const bool listFailed =
        d.hostListCheck.runState() == CheckBase::Ran && d.hostListCheck.result() != CheckBase::Passed;
    if (listFailed) {
      QLOG_ERROR(logger()) << "Check Host List failed";
    } else {
      d.hostListCheck.reset();
    }
    d.reachability.run();
    if (!d.reachability.isUrlReachable()) {
      QLOG_INFO(logger()) << "LM is not reachable, will not restart";
    } else {
      failed = listFailed;
    }
  }

  if (failed) {
    QLOG_INFO(logger()) << "Checking active connections";
    checkActiveConnections();
    {
      std::lock_guard<std::mutex> answerLock(d.answerMutex);
      if (d.activeConnections) {
        QLOG_INFO(logger()) << "There are active connections - restart anyway";
        d.activeConnections = false;
      } else {
        QLOG_INFO(logger()) << "There are no active connections";
      }
    }
    if (d.initialized.load()) {
      ++d.restartCount;
      QLOG_DEBUG(logger()) << "Restart count: " << d.restartCount;
      d.networkStatus.refresh();
      QLOG_ERROR(logger()) << "Network status: ";
      QLOG_ERROR(logger()) << d.networkStatus.getNetworkConfig(false);
      QLOG_ERROR(logger()) << d.networkStatus.getDnsQueryOutput(false);
      QLOG_ERROR(logger()) << d.networkStatus.getRouteDump(false);
      QLOG_ERROR(logger()) << d.networkStatus.getNetworkStats(true);
      const Configuration& c = d.params.configuration;
      if (d.restartCount >= c.maxRestartsBeforeCooldown) {
        QLOG_ERROR(logger()) << "Too many consecutive restarts, entering/continuing cooldown";
        d.restartCount = c.maxRestartsBeforeCooldown - 1;
        d.cooldown *= 2;
        if (d.cooldown < c.minCooldown) {
          d.cooldown = c.minCooldown;
        } else if (d.cooldown > c.maxCooldown) {
          d.cooldown = c.maxCooldown;
        }
      }
      QLOG_ERROR(logger()) << "RESTARTING HOST [" << d.restartCount << "]";
      IGenerator<EngineEvent>::notify(EngineEvent(EngineEvent::RestartHost));
      return;
    }
  } else {
    QLOG_DEBUG(logger()) << "Resetting restart counters ";
    d.restartCount = 0;
    d.cooldown = 0;
  }
  const std::chrono::milliseconds wait = d.wait();
  QLOG_INFO(logger()) << "Will wait another " << wait.count() / 1000 << " sec";
  if (d.initialized.load()) d.arm(wait);
}

}  // namespace hostmonitor
