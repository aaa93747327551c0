// Back-off delays for the cloud controller's retries: a configuration, a
// generator that grows a delay towards a ceiling with random jitter, and a
// provider that keeps one configuration per retry id.
#pragma once

#include <cstdint>
#include <map>
#include <random>

namespace retry_time {

struct RetryTimeConfig {
  RetryTimeConfig() = default;
  RetryTimeConfig(unsigned long minimum, unsigned long maximum, double factor,
                  unsigned long jitter_percent);
  // Stores the values and returns whether they form a usable configuration.
  bool reset(unsigned long minimum, unsigned long maximum, double factor,
             unsigned long jitter_percent);

  std::uint64_t minimum = 0;  // seconds
  std::uint64_t maximum = 0;  // seconds
  double factor = 0.0;
  std::uint64_t jitter_percent = 0;
  bool valid = false;
};

enum RetryTimeDefaultLevel { RETRY_LEVEL_0 = 0, RETRY_LEVEL_1 = 1, RETRY_LEVEL_2 = 2 };

// Fills `config` with the stock values of `level` (any unknown level is 2).
void getRetryTimeDefaultConfig(RetryTimeDefaultLevel level, RetryTimeConfig& config);

class RetryTimeGenerator {
 public:
  RetryTimeGenerator(unsigned long minimum, unsigned long maximum, double factor,
                     unsigned long jitter_percent);
  bool reset(unsigned long minimum, unsigned long maximum, double factor,
             unsigned long jitter_percent);
  // Starts the back-off again from the minimum.
  void reset();
  // The next delay in seconds; 0 for an unusable configuration.
  unsigned long getNextRetryTime();
  unsigned long getNextRetryTimeAfterConvergence();

  std::uint64_t current_value() const { return current; }
  bool is_converged() const { return converged; }

 private:
  std::uint64_t minimum = 0;
  std::uint64_t maximum = 0;
  double factor = 0.0;
  std::uint64_t jitter_percent = 0;
  bool valid = false;
  std::uint64_t current = 0;
  bool converged = false;
  std::uint64_t converged_range = 0;
  std::uint64_t converged_base = 0;
  std::mt19937 engine;
};

class RetryTimeProvider {
 public:
  RetryTimeProvider(int id, const RetryTimeConfig& config);
  // Records the configuration under `id` unless it is unusable (false) or the
  // id already has one (the first stays).
  bool addConfig(int id, const RetryTimeConfig& config);
  // The next delay for `id`; a change of id starts that id's back-off afresh.
  // 0 when the id has no configuration.
  unsigned long getNextRetryTime(int id);
  const RetryTimeConfig* getConfig(int id) const;
  bool haveConfig(int id) const;

 private:
  std::map<int, RetryTimeConfig> configs;
  int current_id;
  RetryTimeGenerator generator;
};

}  // namespace retry_time
