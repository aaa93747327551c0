#include "base/util/caller_account.hpp"

#include <algorithm>
#include <utility>

CallerAccount::CallerAccount() : CallerAccount(Bounds{}) {}

CallerAccount::CallerAccount(Bounds bounds, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      bounds_(bounds) {}

void CallerAccount::SetBounds(Bounds bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  bounds_ = bounds;
}

CallerAccount::Bounds CallerAccount::GetBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}

CallerAccount::Admission CallerAccount::Open(const std::string& address, bool own) {
  std::lock_guard<std::mutex> lock(mutex_);
  Admission a;
  std::map<std::string, unsigned> held;
  for (const auto& e : entries_)
    if (!e.second.ending) ++held[e.second.address];
  const unsigned mine = held[address];
  if (mine >= bounds_.perAddress) {
    a.refusal = std::to_string(bounds_.perAddress) + " callers from that address are before their login";
    return a;
  }
  if (callers_ >= bounds_.total) {
    if (ending_ >= bounds_.ending) {
      a.refusal = std::to_string(callers_) + " callers are before their login and " +
                  std::to_string(ending_) + " ended to make room are still closing";
      return a;
    }
    // The address holding the most (the newcomer counted with its own)
    // gives up its oldest caller; between addresses holding as many, the
    // oldest of their callers goes.
    ++held[address];
    auto victim = entries_.end();
    unsigned victimHeld = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.ending || e.protects != 0) continue;
      const unsigned h = held[e.address];
      if (victim == entries_.end() || h > victimHeld ||
          (h == victimHeld && e.since < victim->second.since)) {
        victim = it;
        victimHeld = h;
      }
    }
    if (victim == entries_.end()) {
      a.refusal = std::to_string(callers_) +
                  " callers are before their login and the login of each is being decided";
      return a;
    }
    victim->second.ending = true;
    --callers_;
    ++ending_;
    ++ended_;
    a.madeRoom = victim->first;
    a.madeRoomFrom = victim->second.address;
    a.madeRoomAddressHeld = victimHeld - (victim->second.address == address ? 1 : 0);
    a.callers = callers_ + 1;
    // A caller that held nothing more than its place goes at once.
    Settle(victim);
  }
  Entry e;
  e.address = address;
  e.since = clock_();
  e.own = own;
  // A caller without a holding of its own comes for one thing it holds.
  e.held = own ? 0 : 1;
  a.id = ++next_;
  entries_.emplace(a.id, e);
  ++callers_;
  if (a.callers == 0) a.callers = callers_;
  a.fromAddress = mine + 1;
  return a;
}

bool CallerAccount::Hold(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  ++it->second.held;
  return true;
}

void CallerAccount::Release(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.held == 0) return;
  --it->second.held;
  Settle(it);
}

void CallerAccount::Close(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.own = false;
  Settle(it);
}

void CallerAccount::LoggedIn(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.ending)
    --ending_;
  else
    --callers_;
  entries_.erase(it);
}

bool CallerAccount::Protect(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.protects == 0 && !it->second.ending) {
    const unsigned room = std::max(1u, bounds_.total / 4);
    const unsigned most = bounds_.total > room ? bounds_.total - room : 0;
    unsigned protectedNow = 0;
    for (const auto& e : entries_)
      if (!e.second.ending && e.second.protects != 0) ++protectedNow;
    if (protectedNow >= most) return false;
  }
  ++it->second.protects;
  return true;
}

void CallerAccount::Unprotect(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.protects > 0) --it->second.protects;
}

bool CallerAccount::Ending(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.ending;
}

bool CallerAccount::HoldsAnything(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.held != 0;
}

bool CallerAccount::Known(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(id) != 0;
}

CallerAccount::Totals CallerAccount::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Totals t;
  t.callers = callers_;
  t.ending = ending_;
  for (const auto& e : entries_)
    if (!e.second.ending && e.second.protects != 0) ++t.protectedCallers;
  return t;
}

unsigned CallerAccount::CallersFrom(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned n = 0;
  for (const auto& e : entries_)
    if (!e.second.ending && e.second.address == address) ++n;
  return n;
}

std::uint64_t CallerAccount::EndedSoFar() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void CallerAccount::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  callers_ = ending_ = 0;
}

void CallerAccount::Settle(std::map<Id, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.own || e.held != 0) return;
  if (e.ending)
    --ending_;
  else
    --callers_;
  entries_.erase(it);
}
