// The failed-login back-off table: when it starts, how the delay grows and
// where it stops, the window, the keys it keeps apart and what an admitted
// login clears.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sessionserver/login_backoff.hpp"

namespace login_backoff_test {

using namespace std::chrono_literals;
using sessionserver::LoginBackoff;
using sessionserver::LoginBackoffSettings;
using Clock = LoginBackoff::Clock;

// The delay after `failed` failed sessions of one address within the window.
TEST(LoginBackoff, DelayStartsAtTheThresholdAndDoublesUpToTheLimit) {
  const LoginBackoffSettings settings;  // 3 within 10 min, 1 s doubling up to 60 s
  const struct {
    unsigned failed;
    std::chrono::milliseconds delay;
  } cases[] = {{0, 0ms},    {2, 0ms},     {3, 1000ms},  {4, 2000ms},
               {5, 4000ms}, {8, 32000ms}, {9, 60000ms}, {40, 60000ms}};
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : cases) {
    LoginBackoff table;
    for (unsigned i = 0; i < c.failed; ++i) table.Failed("10.0.0.1", "", t0 + i * 1s, settings);
    unsigned counted = 0;
    EXPECT_EQ(table.Delay("10.0.0.1", "", t0 + 60s, settings, &counted), c.delay) << c.failed;
    EXPECT_EQ(counted, c.failed);
  }
}

TEST(LoginBackoff, OnlyFailuresWithinTheWindowCount) {
  const LoginBackoffSettings settings;
  LoginBackoff table;
  const Clock::time_point t0 = Clock::now();
  table.Failed("10.0.0.1", "", t0, settings);
  table.Failed("10.0.0.1", "", t0 + 5min, settings);
  table.Failed("10.0.0.1", "", t0 + 9min, settings);
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0 + 9min + 59s, settings), 1000ms);
  // The first failure has left the window.
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0 + 10min, settings), 0ms);
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0 + 20min, settings), 0ms);
}

// Addresses and user names are kept apart; a login is held by the worse of
// its two.
TEST(LoginBackoff, AddressesAndUsersCountApart) {
  const LoginBackoffSettings settings;
  LoginBackoff table;
  const Clock::time_point t0 = Clock::now();
  for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    table.Failed(from, "alice", t0, settings);
  table.Failed("10.0.0.1", "", t0, settings);
  EXPECT_EQ(table.Delay("10.0.0.9", "alice", t0, settings), 1000ms);  // the user's three
  EXPECT_EQ(table.Delay("10.0.0.9", "bob", t0, settings), 0ms);
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0, settings), 0ms);       // two of that address
  EXPECT_EQ(table.Delay("10.0.0.1", "alice", t0, settings), 1000ms);
  // The user name "10.0.0.1" is not the address 10.0.0.1.
  table.Failed("", "10.0.0.1", t0, settings);
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0, settings), 0ms);
}

// Failed sessions for a user name from other addresses delay that user's
// login from its own address by at most the cap, however many there are;
// failures from the login's own address count in full, and the count of
// those from elsewhere is reported.
TEST(LoginBackoff, FailuresFromOtherAddressesAreCappedForTheUser) {
  LoginBackoffSettings settings;  // 3 within 10 min, 1 s doubling up to 60 s, others 2 s
  const struct {
    unsigned elsewhere, here;  // failed sessions for "alice" from 10.0.0.66 and from 10.0.0.1
    std::chrono::milliseconds delay;
    unsigned failed, fromOthers;
  } cases[] = {
      {2, 0, 0ms, 2, 2},        {3, 0, 1000ms, 3, 3},    {4, 0, 2000ms, 4, 4},
      {12, 0, 2000ms, 12, 12},  {12, 5, 4000ms, 17, 12}, {0, 9, 60000ms, 9, 0},
  };
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.elsewhere) + " elsewhere, " + std::to_string(c.here) + " here");
    LoginBackoff table;
    for (unsigned i = 0; i < c.elsewhere; ++i) table.Failed("10.0.0.66", "alice", t0 + i * 1s, settings);
    for (unsigned i = 0; i < c.here; ++i) table.Failed("10.0.0.1", "alice", t0 + i * 1s, settings);
    unsigned failed = 0, others = 0;
    EXPECT_EQ(table.Delay("10.0.0.1", "alice", t0 + 60s, settings, &failed, &others), c.delay);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(others, c.fromOthers);
    // The stranger's own address keeps its full back-off.
    if (c.elsewhere >= 9) {
      EXPECT_EQ(table.Delay("10.0.0.66", "alice", t0 + 60s, settings), 60000ms);
    }
  }
  // The cap is a setting.
  settings.otherAddressMaxDelay = 500ms;
  LoginBackoff table;
  for (int i = 0; i < 6; ++i) table.Failed("10.0.0.66", "alice", t0, settings);
  EXPECT_EQ(table.Delay("10.0.0.1", "alice", t0, settings), 500ms);
}

TEST(LoginBackoff, TheTableForgetsTheOldestKeysWhenFull) {
  const LoginBackoffSettings settings;
  LoginBackoff table;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 3; ++i) table.Failed("10.0.0.1", "", t0, settings);
  for (std::size_t i = 0; i < LoginBackoff::kMaxKeys; ++i)
    table.Failed("", "user" + std::to_string(i), t0 + 1s, settings);
  EXPECT_EQ(table.Delay("10.0.0.1", "", t0 + 1s, settings), 0ms);
  for (int i = 0; i < 2; ++i) table.Failed("", "user7", t0 + 1s, settings);
  EXPECT_EQ(table.Delay("", "user7", t0 + 1s, settings), 1000ms);
}

}  // namespace login_backoff_test
