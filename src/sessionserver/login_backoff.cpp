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
  while (!times.empty() && now - times.front() >= settings.window) times.pop_front();
  if (times.empty()) {
    m_Failures.erase(it);
    return 0;
  }
  return static_cast<unsigned>(times.size());
}

std::chrono::milliseconds LoginBackoff::Delay(const std::string& address, const std::string& user,
                                              Clock::time_point now,
                                              const LoginBackoffSettings& settings,
                                              unsigned* failedSessions) {
  std::lock_guard<std::mutex> g(m_Lock);
  unsigned n = 0;
  if (!address.empty()) n = Count(AddressKey(address), now, settings);
  if (!user.empty()) n = std::max(n, Count(UserKey(user), now, settings));
  if (failedSessions != nullptr) *failedSessions = n;
  if (settings.failures == 0 || n < settings.failures) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = settings.firstDelay;
  for (unsigned i = settings.failures; i < n && delay < settings.maxDelay; ++i) delay *= 2;
  return std::min(delay, settings.maxDelay);
}

void LoginBackoff::Failed(const std::string& address, const std::string& user,
                          Clock::time_point now, const LoginBackoffSettings& settings) {
  std::lock_guard<std::mutex> g(m_Lock);
  for (const std::string& key :
       {address.empty() ? std::string() : AddressKey(address),
        user.empty() ? std::string() : UserKey(user)}) {
    if (key.empty()) continue;
    Count(key, now, settings);
    m_Failures[key].push_back(now);
  }
  if (m_Failures.size() <= kMaxKeys) return;
  // Expired keys go first, then those whose last failure is the oldest.
  for (auto it = m_Failures.begin(); it != m_Failures.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= settings.window) times.pop_front();
    it = times.empty() ? m_Failures.erase(it) : std::next(it);
  }
  while (m_Failures.size() > kMaxKeys) {
    auto oldest = std::min_element(m_Failures.begin(), m_Failures.end(), [](auto& a, auto& b) {
      return a.second.back() < b.second.back();
    });
    m_Failures.erase(oldest);
  }
}

void LoginBackoff::Clear() {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Failures.clear();
}

}  // namespace sessionserver
