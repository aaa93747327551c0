#include "sessionserver/login_backoff.hpp"

#include <algorithm>

#include "ktl/hlp/k3hlp_profile.hpp"

namespace sessionserver {

LoginBackoffSettings LoginBackoffSettingsFromProfile() {
  LoginBackoffSettings s;
  if (unsigned v = K3HlpGetPrivateProfileInt("HOST", "LoginBackoffFailedSessions", 0))
    s.failures = v;
  if (unsigned v = K3HlpGetPrivateProfileInt("HOST", "LoginBackoffWindowSeconds", 0))
    s.window = std::chrono::seconds(v);
  if (unsigned v = K3HlpGetPrivateProfileInt("HOST", "LoginBackoffFirstDelayMs", 0))
    s.firstDelay = std::chrono::milliseconds(v);
  if (unsigned v = K3HlpGetPrivateProfileInt("HOST", "LoginBackoffMaxDelaySeconds", 0))
    s.maxDelay = std::chrono::seconds(v);
  if (unsigned v = K3HlpGetPrivateProfileInt("HOST", "LoginBackoffOtherAddressMaxDelayMs", 0))
    s.otherAddressMaxDelay = std::chrono::milliseconds(v);
  return s;
}

LoginBackoff& LoginBackoff::Host() {
  static auto* table = new LoginBackoff;
  return *table;
}

unsigned LoginBackoff::Count(const std::string& key, Clock::time_point now,
                             const LoginBackoffSettings& settings) {
  auto it = m_Failures.find(key);
  if (it == m_Failures.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && now - times.front().at >= settings.window) times.pop_front();
  if (times.empty()) {
    m_Failures.erase(it);
    return 0;
  }
  return static_cast<unsigned>(times.size());
}

std::chrono::milliseconds LoginBackoff::Curve(unsigned failed,
                                              const LoginBackoffSettings& settings) {
  if (settings.failures == 0 || failed < settings.failures) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = settings.firstDelay;
  for (unsigned i = settings.failures; i < failed && delay < settings.maxDelay; ++i) delay *= 2;
  return std::min(delay, settings.maxDelay);
}

std::chrono::milliseconds LoginBackoff::Delay(const std::string& address, const std::string& user,
                                              Clock::time_point now,
                                              const LoginBackoffSettings& settings,
                                              unsigned* failedSessions,
                                              unsigned* fromOtherAddresses) {
  std::lock_guard<std::mutex> g(m_Lock);
  const unsigned byAddress = address.empty() ? 0 : Count(AddressKey(address), now, settings);
  const unsigned byUser = user.empty() ? 0 : Count(UserKey(user), now, settings);
  unsigned others = 0;
  if (byUser != 0)
    for (const Failure& f : m_Failures[UserKey(user)]) others += f.address != address ? 1 : 0;
  if (failedSessions != nullptr) *failedSessions = std::max(byAddress, byUser);
  if (fromOtherAddresses != nullptr) *fromOtherAddresses = others;
  // The user name's failures from this address are among the address's own,
  // which count in full; what the name adds beyond them came from elsewhere
  // and is capped.
  const std::chrono::milliseconds own = Curve(byAddress, settings);
  const std::chrono::milliseconds name =
      std::min(Curve(byUser, settings), settings.otherAddressMaxDelay);
  return std::max(own, name);
}

void LoginBackoff::Failed(const std::string& address, const std::string& user,
                          Clock::time_point now, const LoginBackoffSettings& settings) {
  std::lock_guard<std::mutex> g(m_Lock);
  for (const std::string& key :
       {address.empty() ? std::string() : AddressKey(address),
        user.empty() ? std::string() : UserKey(user)}) {
    if (key.empty()) continue;
    Count(key, now, settings);
    m_Failures[key].push_back(Failure{now, address});
  }
  if (m_Failures.size() <= kMaxKeys) return;
  // Expired keys go first, then those whose last failure is the oldest.
  for (auto it = m_Failures.begin(); it != m_Failures.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front().at >= settings.window) times.pop_front();
    it = times.empty() ? m_Failures.erase(it) : std::next(it);
  }
  while (m_Failures.size() > kMaxKeys) {
    auto oldest = std::min_element(m_Failures.begin(), m_Failures.end(), [](auto& a, auto& b) {
      return a.second.back().at < b.second.back().at;
    });
    m_Failures.erase(oldest);
  }
}

void LoginBackoff::Clear() {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Failures.clear();
}

}  // namespace sessionserver
