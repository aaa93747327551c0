// Repeated log lines summarised: a stranger who is refused again and again
// must not fill the log (and push the useful lines out of its rotation).
// The first refusal of one kind from one address is logged in full; those
// that follow within the window are only counted, and once the window has
// ended one line tells how many there were:
//
//   <kind>: N more from <address> in the last M s
//
// The summary lines come out of Note (for every window that has ended by the
// time of a refusal) and out of Ended, which a caller with a periodic wake-up
// calls so that the last burst is summarised without a further refusal.
//
// At most `keys` (kind, address) pairs are followed at once. What happens
// to a further pair while the table is full is chosen per summariser:
//  - kCountTogether: it is counted with the other addresses of its kind (one
//    entry per kind, for at most kMaxKinds kinds), told as "from other
//    addresses" (beyond kMaxKinds kinds, as "Other repeated lines");
//  - kLetOldestGo: the pair followed longest is let go (its count, if any,
//    told at once with its address) and the new pair's line is logged in
//    full: no line is ever counted without its address.
// Either way memory stays bounded whatever the callers do. Kinds are meant
// to be fixed texts; the address goes apart. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class RepeatSummary {
 public:
  static constexpr std::size_t kMaxKinds = 32;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  enum class WhenFull { kCountTogether, kLetOldestGo };

  // `clock`: the time source (the steady clock when empty).
  explicit RepeatSummary(std::chrono::milliseconds window, std::size_t keys = 64,
                         Clock clock = nullptr, WhenFull whenFull = WhenFull::kCountTogether);

  // One refusal of `kind` from `address`: true when it is to be logged in
  // full. The summary lines of the windows that have ended are appended to
  // `ended`.
  bool Note(const std::string& kind, const std::string& address, std::vector<std::string>* ended);
  // The summary lines of the windows that have ended by now.
  std::vector<std::string> Ended();
  // The summary lines of every window, ended or still open, which all end
  // now (at a stop, so that no count is lost).
  std::vector<std::string> EndAll();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    unsigned long long more = 0;
  };
  using Key = std::pair<std::string, std::string>;  // kind, address ("" for the overflow)

  void TakeEnded(std::chrono::steady_clock::time_point now, std::vector<std::string>* out);
  // Lets go of the pair followed longest, its summary line (if it counted
  // any) appended to `out`.
  void LetOldestGo(std::chrono::steady_clock::time_point now, std::vector<std::string>* out);
  static std::string Line(const Key& key, const Window& window,
                          std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds window_;
  const std::size_t keys_;
  const Clock clock_;
  const WhenFull whenFull_;
  std::mutex mutex_;
  std::map<Key, Window> open_;
  // The entries in the order they were made, which is the order of their
  // starts: the windows end, and pairs are let go, from its front.
  std::deque<std::map<Key, Window>::iterator> order_;
};
