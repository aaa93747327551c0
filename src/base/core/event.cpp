#include "base/core/event.hpp"

#include <algorithm>
#include <chrono>

namespace ky {

void Event::set() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bSet = true;
  m_Condition.notify_all();
}

void Event::wait() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Condition.wait(lock, [this] { return m_bSet; });
}

bool Event::wait(unsigned long milliseconds) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  if (m_bSet) return true;
  // The deadline is taken on the monotonic clock, so that a change of the
  // wall clock neither cuts nor stretches the wait. Very long waits are
  // capped where the clock arithmetic would overflow (about 100 years).
  constexpr unsigned long kMaxMilliseconds = 100ul * 365 * 24 * 3600 * 1000;
  const auto limit = std::chrono::milliseconds(std::min(milliseconds, kMaxMilliseconds));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  m_Condition.wait_until(lock, deadline, [this] { return m_bSet; });
  return m_bSet;
}

}  // namespace ky
