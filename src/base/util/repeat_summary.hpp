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
// At most `keys` (kind, address) pairs are followed at once (and one entry
// per kind for the rest, for at most kMaxKinds kinds): refusals of further
// pairs while the table is full are counted together as "from other
// addresses" (beyond kMaxKinds kinds, as "Other repeated lines"), so memory
// and the lines logged in full stay bounded whatever the callers do. Kinds
// are meant to be fixed texts; the address goes apart. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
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

  // `clock`: the time source (the steady clock when empty).
  explicit RepeatSummary(std::chrono::milliseconds window, std::size_t keys = 64,
                         Clock clock = nullptr);

  // One refusal of `kind` from `address`: true when it is to be logged in
  // full. The summary lines of the windows that have ended are appended to
  // `ended`.
  bool Note(const std::string& kind, const std::string& address, std::vector<std::string>* ended);
  // The summary lines of the windows that have ended by now.
  std::vector<std::string> Ended();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    unsigned long long more = 0;
  };
  using Key = std::pair<std::string, std::string>;  // kind, address ("" for the overflow)

  void TakeEnded(std::chrono::steady_clock::time_point now, std::vector<std::string>* out);

  const std::chrono::milliseconds window_;
  const std::size_t keys_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<Key, Window> open_;
};
