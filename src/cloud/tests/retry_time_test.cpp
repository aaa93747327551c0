#include <gtest/gtest.h>

#include "cloud/host_controller.hpp"
#include "cloud/retry_time.hpp"

namespace {

using retry_time::getRetryTimeDefaultConfig;
using retry_time::RetryTimeConfig;
using retry_time::RetryTimeGenerator;
using retry_time::RetryTimeProvider;

RetryTimeConfig Level(int level) {
  RetryTimeConfig config;
  getRetryTimeDefaultConfig(static_cast<retry_time::RetryTimeDefaultLevel>(level), config);
  return config;
}

TEST(RetryTime, LevelsStartAndConvergeInsideTheirRanges) {
  struct Case {
    int level;
    unsigned long first_low, first_high, converged_low, converged_high;
  } cases[] = {{0, 5, 15, 44, 60}, {1, 120, 150, 2870, 3600}, {2, 2700, 2845, 3410, 3600},
               {7, 2700, 2845, 3410, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const RetryTimeConfig config = Level(c.level);
    ASSERT_TRUE(config.valid);
    for (int round = 0; round < 20; ++round) {
      RetryTimeGenerator generator(config.minimum, config.maximum, config.factor,
                                   config.jitter_percent);
      const unsigned long first = generator.getNextRetryTime();
      EXPECT_GE(first, c.first_low);
      EXPECT_LE(first, c.first_high);
      unsigned long previous = first;
      for (int i = 0; i < 200 && !generator.is_converged(); ++i) {
        const unsigned long next = generator.getNextRetryTime();
        EXPECT_GE(next, previous);
        EXPECT_LE(next, config.maximum);
        previous = next;
      }
      ASSERT_TRUE(generator.is_converged());
      for (int i = 0; i < 20; ++i) {
        const unsigned long next = generator.getNextRetryTime();
        EXPECT_GE(next, c.converged_low);
        EXPECT_LE(next, c.converged_high);
      }
    }
  }
}

TEST(RetryTime, GrowthOfLevelZeroFollowsFactorAndJitter) {
  const RetryTimeConfig config = Level(0);
  for (int round = 0; round < 50; ++round) {
    RetryTimeGenerator generator(config.minimum, config.maximum, config.factor,
                                 config.jitter_percent);
    const unsigned long first = generator.getNextRetryTime();
    const unsigned long second = generator.getNextRetryTime();
    const unsigned long grown = static_cast<unsigned long>(1.3 * first);
    EXPECT_GE(second, grown);
    EXPECT_LE(second, grown + 10 + first / 10);
  }
}

TEST(RetryTime, UnusableAndFixedConfigurations) {
  RetryTimeConfig zero(0, 60, 1.3, 10), inverted(60, 30, 1.3, 10);
  EXPECT_FALSE(zero.valid);
  EXPECT_FALSE(inverted.valid);
  RetryTimeGenerator broken(60, 30, 1.3, 10);
  EXPECT_EQ(broken.getNextRetryTime(), 0u);

  RetryTimeGenerator fixed(60, 60, 1.3, 10);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fixed.getNextRetryTime(), 60u);

  RetryTimeProvider provider(0, Level(0));
  EXPECT_FALSE(provider.addConfig(1, inverted));
  EXPECT_FALSE(provider.haveConfig(1));
  EXPECT_TRUE(provider.addConfig(1, Level(2)));
  EXPECT_TRUE(provider.addConfig(1, Level(1)));
  EXPECT_EQ(provider.getConfig(1)->minimum, 2700u);  // the first configuration stays
}

TEST(RetryTime, ProviderStartsAfreshOnEveryChangeOfId) {
  RetryTimeProvider provider(0, Level(0));
  provider.addConfig(1, Level(2));
  for (int round = 0; round < 20; ++round) {
    // Thirty draws take level 0 to its ceiling; converged draws lie in 44..60.
    for (int i = 0; i < 30; ++i) provider.getNextRetryTime(0);
    // An id without a configuration leaves the back-off as it was.
    EXPECT_EQ(provider.getNextRetryTime(11), 0u);
    const unsigned long converged = provider.getNextRetryTime(0);
    EXPECT_GE(converged, 44u);
    EXPECT_LE(converged, 60u);
    const unsigned long other = provider.getNextRetryTime(1);
    EXPECT_GE(other, 2700u);
    EXPECT_LE(other, 2845u);
    const unsigned long again = provider.getNextRetryTime(0);
    EXPECT_GE(again, 5u);
    EXPECT_LE(again, 15u);
    provider.getNextRetryTime(1);  // the next round starts from id 0 afresh
  }
}

TEST(RetryTime, RandomPeriodStaysInHalfToThreeQuartersAndNeverDividesByZero) {
  for (int i = 0; i < 200; ++i) {
    const unsigned p = HostController::random_period(3600);
    EXPECT_GE(p, 1800u);
    EXPECT_LE(p, 2699u);
  }
  const struct {
    unsigned in, out;
  } small[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
  for (const auto& c : small) EXPECT_EQ(HostController::random_period(c.in), c.out) << c.in;
  EXPECT_EQ(HostController::random_period(4), 2u);
}

}  // namespace
