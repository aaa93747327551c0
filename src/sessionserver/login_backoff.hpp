// Failed-login back-off across sessions: failed sessions are counted per
// peer address (and per user name for system logins); once a key has
// `failures` failed sessions within the window, further logins of that key
// are answered only after a delay that starts at `firstDelay` and doubles
// with every further failed session, up to `maxDelay`. Failed sessions of a
// user name from other addresses than the login's own delay it by at most
// `otherAddressMaxDelay`, so that a stranger who fails for a name elsewhere
// cannot hold up that user's every login; the login's own address still
// counts in full. An admitted login clears nothing: failed sessions count
// until they leave the window.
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
  std::chrono::milliseconds otherAddressMaxDelay{2000};
};

// The settings of host.ini [HOST]: "LoginBackoffFailedSessions" (3),
// "LoginBackoffWindowSeconds" (600), "LoginBackoffFirstDelayMs" (1000),
// "LoginBackoffMaxDelaySeconds" (60), "LoginBackoffOtherAddressMaxDelayMs"
// (2000); a 0 or missing value keeps the default.
LoginBackoffSettings LoginBackoffSettingsFromProfile();

class LoginBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys of the table: a peer address, or the user name of a system login.
  static std::string AddressKey(const std::string& address) { return "a:" + address; }
  static std::string UserKey(const std::string& user) { return "u:" + user; }

  // The delay before a login of the keys (an empty key is skipped) is
  // answered, the failed sessions within the window that led to it (the
  // more of the address's and the user name's), and how many of the user
  // name's came from other addresses.
  std::chrono::milliseconds Delay(const std::string& address, const std::string& user,
                                  Clock::time_point now, const LoginBackoffSettings& settings,
                                  unsigned* failedSessions = nullptr,
                                  unsigned* fromOtherAddresses = nullptr);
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
  // One failed session: when, and from which address.
  struct Failure {
    Clock::time_point at;
    std::string address;
  };
  unsigned Count(const std::string& key, Clock::time_point now,
                 const LoginBackoffSettings& settings);
  static std::chrono::milliseconds Curve(unsigned failed, const LoginBackoffSettings& settings);

  std::mutex m_Lock;
  std::map<std::string, std::deque<Failure>> m_Failures;
};

}  // namespace sessionserver
