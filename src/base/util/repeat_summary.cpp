#include "base/util/repeat_summary.hpp"

RepeatSummary::RepeatSummary(std::chrono::milliseconds window, std::size_t keys, Clock clock,
                             WhenFull whenFull)
    : window_(window),
      keys_(keys == 0 ? 1 : keys),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      whenFull_(whenFull) {}

bool RepeatSummary::Note(const std::string& kind, const std::string& address,
                         std::vector<std::string>* ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  TakeEnded(now, ended);
  auto it = open_.find(Key(kind, address));
  if (it != open_.end()) {
    ++it->second.more;
    return false;
  }
  Key key(kind, address);
  if (open_.size() >= keys_ && whenFull_ == WhenFull::kLetOldestGo) {
    LetOldestGo(now, ended);
  } else if (open_.size() >= keys_) {
    // The table of followed pairs is full: counted with the other addresses
    // of this kind (logged in full once, as any pair).
    key.second.clear();
    it = open_.find(key);
    if (it != open_.end()) {
      ++it->second.more;
      return false;
    }
    // The overflow's own entry may go one over the bound, once per kind,
    // for at most kMaxKinds kinds; beyond them every line is counted in one
    // last entry, so that the table stays bounded whatever the kinds are.
    std::size_t overflows = 0;
    for (const auto& entry : open_) overflows += entry.first.second.empty() ? 1 : 0;
    if (overflows >= kMaxKinds) {
      auto other = open_.find(Key());
      if (other == open_.end()) {
        other = open_.emplace(Key(), Window{now, 0}).first;
        order_.push_back(other);
      }
      ++other->second.more;
      return false;
    }
  }
  order_.push_back(open_.emplace(key, Window{now, 0}).first);
  return true;
}

std::vector<std::string> RepeatSummary::Ended() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  TakeEnded(clock_(), &out);
  return out;
}

std::vector<std::string> RepeatSummary::EndAll() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  for (const auto it : order_)
    if (it->second.more != 0) out.push_back(Line(it->first, it->second, now));
  order_.clear();
  open_.clear();
  return out;
}

std::string RepeatSummary::Line(const Key& key, const Window& window,
                                std::chrono::steady_clock::time_point now) {
  // Whole seconds since the line logged in full, rounded up.
  const long long seconds =
      (std::chrono::duration_cast<std::chrono::milliseconds>(now - window.start).count() + 999) /
      1000;
  const std::string& from = key.second;
  const std::string& kind = key.first.empty() ? std::string("Other repeated lines") : key.first;
  return kind + ": " + std::to_string(window.more) + " more from " +
         (from.empty() ? "other addresses" : from) + " in the last " + std::to_string(seconds) +
         " s";
}

void RepeatSummary::TakeEnded(std::chrono::steady_clock::time_point now,
                              std::vector<std::string>* out) {
  while (!order_.empty() && now - order_.front()->second.start >= window_) {
    const auto it = order_.front();
    order_.pop_front();
    if (it->second.more != 0 && out != nullptr) out->push_back(Line(it->first, it->second, now));
    open_.erase(it);
  }
}

void RepeatSummary::LetOldestGo(std::chrono::steady_clock::time_point now,
                                std::vector<std::string>* out) {
  if (order_.empty()) return;
  const auto oldest = order_.front();
  order_.pop_front();
  if (oldest->second.more != 0 && out != nullptr)
    out->push_back(Line(oldest->first, oldest->second, now));
  open_.erase(oldest);
}
