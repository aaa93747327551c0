// Failed-login back-off across sessions: failed sessions are counted per
// peer address (and per user name for system logins); once a key has
// `failures` failed sessions within the window, further logins of that key
// are answered only after a delay that starts at `firstDelay` and doubles
// with every further failed session, up to `maxDelay`. An admitted login
// clears nothing: failed sessions count until they leave the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace sessionserver {

struct LoginBackoffSettings {
  unsigned failures = 3;
  std::chrono::seconds window{600};
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{60000};
};

// The settings of host.ini [HOST]: "LoginBackoffFailedSessions" (3),
// "LoginBackoffWindowSeconds" (600), "LoginBackoffFirstDelayMs" (1000),
// "LoginBackoffMaxDelaySeconds" (60); a 0 or missing value keeps the default.
LoginBackoffSettings LoginBackoffSettingsFromProfile();

class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys of the table: a peer address, or the user name of a system login.
  static std::string AddressKey(const std::string& address) { return "a:" + address; }
  static std::string UserKey(const std::string& user) { return "u:" + user; }

  // The delay before a login of the keys (an empty key is skipped) is
  // answered, and the failed sessions within the window that led to it.
  std::chrono::milliseconds Delay(const std::string& address, const std::string& user,
                                  Clock::time_point now, const LoginBackoffSettings& settings,
                                  unsigned* failedSessions = nullptr);
  // A session of the keys failed its login.
  void Failed(const std::string& address, const std::string& user, Clock::time_point now,
              const LoginBackoffSettings& settings);

  // Forgets every failed session.
  void Clear();

  // The host's table.
  static LoginBackoff& Host();

  // At most this many keys are remembered; the oldest go first.
  static constexpr std::size_t kMaxKeys = 4096;

 private:
  unsigned Count(const std::string& key, Clock::time_point now,
                 const LoginBackoffSettings& settings);

  std::mutex m_Lock;
  std::map<std::string, std::deque<Clock::time_point>> m_Failures;
};

}  // namespace sessionserver
