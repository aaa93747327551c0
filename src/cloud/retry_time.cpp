#include "cloud/retry_time.hpp"

#include <chrono>

namespace retry_time {

namespace {
bool usable(std::uint64_t minimum, std::uint64_t maximum) {
  return minimum != 0 && maximum != 0 && maximum >= minimum;
}
}  // namespace

RetryTimeConfig::RetryTimeConfig(unsigned long minimum, unsigned long maximum, double factor,
                                 unsigned long jitter_percent) {
  reset(minimum, maximum, factor, jitter_percent);
}

bool RetryTimeConfig::reset(unsigned long min, unsigned long max, double f, unsigned long jitter) {
  minimum = min;
  maximum = max;
  factor = f;
  jitter_percent = jitter;
  valid = usable(minimum, maximum);
  return valid;
}

void getRetryTimeDefaultConfig(RetryTimeDefaultLevel level, RetryTimeConfig& config) {
  switch (level) {
    case RETRY_LEVEL_0: config.reset(4, 60, 1.3, 10); break;
    case RETRY_LEVEL_1: config.reset(100, 3600, 1.2, 20); break;
    default: config.reset(2700, 3600, 1.0, 5); break;
  }
  config.valid = true;
}

RetryTimeGenerator::RetryTimeGenerator(unsigned long min, unsigned long max, double f,
                                       unsigned long jitter) {
  reset(min, max, f, jitter);
}

bool RetryTimeGenerator::reset(unsigned long min, unsigned long max, double f,
                               unsigned long jitter) {
  minimum = min;
  maximum = max;
  factor = f;
  jitter_percent = jitter;
  valid = usable(minimum, maximum);
  current = 0;
  converged = false;
  converged_range = 0;
  converged_base = 0;
  if (!valid) return false;
  reset();
  return true;
}

void RetryTimeGenerator::reset() {
  current = minimum;
  if (maximum == minimum) {
    converged = true;
    converged_range = 0;
    converged_base = minimum;
  } else {
    converged = false;
    converged_range =
        static_cast<std::uint64_t>(static_cast<double>(jitter_percent) * maximum / 100.0) + 10;
    if (converged_range > maximum - minimum) converged_range = maximum - minimum;
    converged_base = maximum - converged_range;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  engine.seed(static_cast<std::uint32_t>(now.count()));
}

unsigned long RetryTimeGenerator::getNextRetryTime() {
  if (!valid) return 0;
  if (converged) return getNextRetryTimeAfterConvergence();
  if (current >= maximum) {
    current = maximum;
    converged = true;
    return getNextRetryTimeAfterConvergence();
  }
  std::int32_t grown = static_cast<std::int32_t>(factor * static_cast<double>(current));
  if (minimum > static_cast<std::uint64_t>(static_cast<std::uint32_t>(grown)))
    grown = static_cast<std::int32_t>(minimum);
  std::uint64_t bound =
      static_cast<std::uint64_t>(static_cast<double>(jitter_percent) * current / 100.0) + 10;
  if (bound > maximum - minimum) bound = maximum - minimum;
  std::uniform_int_distribution<std::int32_t> draw(0, static_cast<std::int32_t>(bound));
  std::uint64_t next = static_cast<std::uint64_t>(static_cast<std::uint32_t>(grown)) +
                       static_cast<std::uint64_t>(draw(engine));
  if (next >= maximum) {
    next = maximum;
    converged = true;
  }
  current = next;
  return static_cast<unsigned long>(next);
}

unsigned long RetryTimeGenerator::getNextRetryTimeAfterConvergence() {
  if (converged_range == 0) {
    current = converged_base;
  } else {
    std::uniform_int_distribution<std::uint64_t> draw(0, converged_range);
    current = converged_base + draw(engine);
  }
  return static_cast<unsigned long>(current);
}

RetryTimeProvider::RetryTimeProvider(int id, const RetryTimeConfig& config)
    : current_id(id),
      generator(config.minimum, config.maximum, config.factor, config.jitter_percent) {
  if (config.valid) configs[id] = config;
}

bool RetryTimeProvider::addConfig(int id, const RetryTimeConfig& config) {
  if (!config.valid) return false;
  configs.emplace(id, config);
  return true;
}

unsigned long RetryTimeProvider::getNextRetryTime(int id) {
  if (id == current_id) return generator.getNextRetryTime();
  const auto found = configs.find(id);
  if (found == configs.end()) return 0;
  current_id = id;
  const RetryTimeConfig& config = found->second;
  generator.reset(config.minimum, config.maximum, config.factor, config.jitter_percent);
  return generator.getNextRetryTime();
}

const RetryTimeConfig* RetryTimeProvider::getConfig(int id) const {
  const auto found = configs.find(id);
  return found == configs.end() ? nullptr : &found->second;
}

bool RetryTimeProvider::haveConfig(int id) const { return configs.count(id) != 0; }

}  // namespace retry_time
