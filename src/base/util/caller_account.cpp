#include "base/util/caller_account.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

unsigned Index(CallerAccount::Pool pool) {
  return static_cast<unsigned>(pool);
}

// The most callers of a pool of `total` places that may be spared at once
// (protected, or owed an answer): a quarter of the places (one at least)
// stay free of them, so a full pool always has a caller to end.
unsigned MostProtected(unsigned total) {
  const unsigned room = std::max(1u, total / 4);
  return total > room ? total - room : 0;
}

// Makes room for one more address in `map`, which keeps `most` at most:
// the one that `when` dates longest ago is forgotten.
template <class Map, class When>
void ForgetOldest(Map& map, std::size_t most, When when) {
  if (map.empty() || map.size() < most) return;
  map.erase(std::min_element(map.begin(), map.end(), [&](const auto& x, const auto& y) {
    return when(x.second) < when(y.second);
  }));
}

}  // namespace

CallerAccount::CallerAccount() : CallerAccount(Bounds{}) {}

CallerAccount::CallerAccount(Bounds bounds, Clock clock) {
  SetClock(std::move(clock));
  for (unsigned p = 0; p < kPools; ++p) bounds_[p] = DefaultBounds(static_cast<Pool>(p));
  bounds_[Index(Pool::kChecked)] = bounds;
}

void CallerAccount::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

CallerAccount::Bounds CallerAccount::DefaultBounds(Pool pool) {
  Bounds b;
  switch (pool) {
    case Pool::kChecked:
      break;
    case Pool::kUnchecked:
      b.total = 8;
      b.perAddress = 2;
      b.ending = 4;
      break;
    case Pool::kLoopbackRelay:
      // Every relayed guest comes from the loopback: one address.
      b.total = 8;
      b.perAddress = 8;
      b.ending = 4;
      break;
  }
  return b;
}

void CallerAccount::SetBounds(Bounds bounds, Pool pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  bounds_[Index(pool)] = bounds;
}

CallerAccount::Bounds CallerAccount::GetBounds(Pool pool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_[Index(pool)];
}

unsigned CallerAccount::MostHolding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned n = 0;
  for (const Bounds& b : bounds_) n += b.total + b.ending;
  return n;
}

void CallerAccount::SetPenaltyRule(PenaltyRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule_ = rule;
}

CallerAccount::Admission CallerAccount::Open(const std::string& address, bool own, Pool pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  const Bounds& bounds = bounds_[Index(pool)];
  PoolCount& count = Counted(pool);
  Admission a;
  if (pool == Pool::kChecked) {
    auto s = strikes_.find(address);
    if (s != strikes_.end() && now < s->second.until) {
      a.refusal = "callers from that address keep ending before their login";
      a.penalised = true;
      return a;
    }
  }
  std::map<std::string, unsigned> held;
  for (const auto& e : entries_)
    if (!e.second.ending && e.second.pool == pool) ++held[e.second.address];
  const unsigned mine = held[address];
  if (mine >= bounds.perAddress) {
    a.refusal =
        std::to_string(bounds.perAddress) + " callers from that address are before their login";
    return a;
  }
  if (count.callers >= bounds.total) {
    if (count.ending >= bounds.ending) {
      a.refusal = std::to_string(count.callers) + " callers are before their login and " +
                  std::to_string(count.ending) + " ended to make room are still closing";
      return a;
    }
    // Tiers, lowest first: nothing sent, sent something, a set-up that
    // stopped (however far it got), then callers that have only just come
    // (no time to stop yet), are still moving or are at their login prompt.
    const auto tier = [&](const Entry& e) -> unsigned {
      if (e.progress == Progress::kWaitsForLogin || Moving(e, now) ||
          now - e.advanced < kStillMoving)
        return 3;
      return std::min(static_cast<unsigned>(e.progress), 2u);
    };
    ++held[address];
    // How often each address's callers were ended to make room lately
    // (since its last login), and whether a login came from it lately.
    std::map<std::string, unsigned> ended;
    std::map<std::string, bool> loggedIn;
    for (const auto& h : held) {
      ended[h.first] = EndsOf(pool, h.first, now);
      loggedIn[h.first] = LoggedInLately(pool, h.first, now);
    }
    // Within a tier the address holding the most goes first; among
    // addresses holding as many, in the top tier the caller that got least
    // far (a connection that has just come before one that has just
    // called, that before a set-up, a set-up
    // before one that sent its dispatch record, that before a session at
    // its prompt; a step the host owes its answer counts as made, so that
    // its own delay does not rank a caller lower); among callers as far,
    // the one of the address whose
    // callers were ended most often lately (strangers who keep coming back
    // give way before a person who came once), then one of an address
    // from which no login came lately (a guest that logged in before is no
    // stranger), then the oldest.
    const auto before = [&](const Entry& x, const Entry& y) {
      const unsigned tx = tier(x), ty = tier(y);
      if (tx != ty) return tx < ty;
      const unsigned hx = held[x.address], hy = held[y.address];
      if (hx != hy) return hx > hy;
      if (tx == 3 && Reached(x) != Reached(y)) return Reached(x) < Reached(y);
      const unsigned ex = ended[x.address], ey = ended[y.address];
      if (ex != ey) return ex > ey;
      const bool lx = loggedIn[x.address], ly = loggedIn[y.address];
      if (lx != ly) return ly;
      return x.since < y.since;
    };
    // Callers the host owes an answer, whose owed step it answered within
    // kStillMoving (their turn), or whose connection has just come and
    // whose call the host has not read yet, are spared, as many as the
    // places that protected callers leave of the pool's most (see Protect);
    // beyond them, those of the addresses holding the most, then of the
    // addresses whose callers were ended most often lately, then of those
    // from which no login came lately, then those
    // that got least far (a caller that keeps moving gets further than
    // newcomers that made one step; a step the host owes its answer counts
    // as made, and a connection not read yet as one whose call is owed its
    // answer), then those spared the longest (a step the host owes since
    // long, a turn that began earlier, a connection unread since long),
    // are not.
    const auto sparedSince = [&](const Entry& e) {
      return e.owed ? e.owedSince : Unread(e, now) ? e.since : e.answered;
    };
    const auto reached = [&](const Entry& e) {
      return Unread(e, now) && !e.owed ? static_cast<unsigned>(Progress::kSent) + 1 : Reached(e);
    };
    std::vector<std::map<Id, Entry>::iterator> owed;
    unsigned protectedNow = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.pool != pool || e.ending) continue;
      if (e.protects != 0)
        ++protectedNow;
      else if (Spared(e, now))
        owed.push_back(it);
    }
    const unsigned most = MostProtected(bounds.total);
    const unsigned spared = most > protectedNow ? most - protectedNow : 0;
    std::map<Id, bool> unspared;
    if (owed.size() > spared) {
      std::sort(owed.begin(), owed.end(), [&](const auto& x, const auto& y) {
        const unsigned hx = held[x->second.address], hy = held[y->second.address];
        if (hx != hy) return hx > hy;
        const unsigned ex = ended[x->second.address], ey = ended[y->second.address];
        if (ex != ey) return ex > ey;
        const bool lx = loggedIn[x->second.address], ly = loggedIn[y->second.address];
        if (lx != ly) return ly;
        const unsigned px = reached(x->second), py = reached(y->second);
        if (px != py) return px < py;
        return sparedSince(x->second) < sparedSince(y->second);
      });
      for (std::size_t i = 0; i < owed.size() - spared; ++i) unspared[owed[i]->first] = true;
    }
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.pool != pool || e.ending || e.protects != 0) continue;
      if (Spared(e, now) && unspared.count(it->first) == 0) continue;
      if (victim == entries_.end() || before(e, victim->second)) victim = it;
    }
    // Callers spared from the addresses whose callers were ended to make
    // room more often lately than that of the one chosen so far lose their
    // shelter to it: strangers who keep coming back give way before a
    // caller of an address that did not, however they are spared.
    if (victim != entries_.end()) {
      const unsigned victimEnds = ended[victim->second.address];
      const auto chosen = victim;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.pool != pool || e.ending || e.protects != 0 || it == chosen) continue;
        if (Spared(e, now) && unspared.count(it->first) == 0 && ended[e.address] > victimEnds &&
            before(e, victim->second))
          victim = it;
      }
    }
    if (victim == entries_.end()) {
      a.refusal = std::to_string(count.callers) +
                  " callers are before their login and the login of each is being decided";
      return a;
    }
    const unsigned victimHeld = held[victim->second.address];
    Ended(victim->second, now);
    victim->second.ending = true;
    --count.callers;
    ++count.ending;
    ++ended_;
    a.madeRoom = victim->first;
    a.madeRoomFrom = victim->second.address;
    a.madeRoomAddressHeld = victimHeld - (victim->second.address == address ? 1 : 0);
    // A caller ended at its prompt, while still moving, owed an answer or
    // in its turn did not stop on its own, nor did one that has only just
    // come: its address is not struck for it.
    if (!Moving(victim->second, now) && !Spared(victim->second, now) &&
        victim->second.progress != Progress::kWaitsForLogin &&
        now - victim->second.since >= kStillMoving)
      a.madeRoomPenalty = Strike(victim->second, now);
    a.callers = count.callers + 1;
    // A caller that held nothing more than its place goes at once.
    Settle(victim);
  }
  Entry e;
  e.address = address;
  e.pool = pool;
  e.since = e.advanced = now;
  e.own = own;
  // A caller without a holding of its own comes for one thing it holds.
  e.held = own ? 0 : 1;
  a.id = ++next_;
  entries_.emplace(a.id, e);
  ++count.callers;
  if (a.callers == 0) a.callers = count.callers;
  a.fromAddress = mine + 1;
  return a;
}

void CallerAccount::Advance(Id id, Progress progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.progress >= progress) return;
  it->second.progress = progress;
  it->second.advanced = clock_();
}

void CallerAccount::Owes(Id id, bool owed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.owed == owed) return;
  it->second.owed = owed;
  if (owed) {
    it->second.owedSince = clock_();
    it->second.keyStep = false;
  }
}

void CallerAccount::Queued(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) ++it->second.queued;
}

void CallerAccount::Taken(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.queued != 0) --it->second.queued;
}

void CallerAccount::Answered(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.owed) return;
  it->second.owed = false;
  it->second.advanced = it->second.answered = clock_();
  it->second.wasAnswered = true;
  it->second.keyStep = it->second.keyNext;
  it->second.keyNext = false;
}

void CallerAccount::KeyStep(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.keyNext = true;
}

void CallerAccount::StepAnswered(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.owed = false;
  it->second.advanced = it->second.answered = clock_();
  it->second.wasAnswered = true;
}

bool CallerAccount::Moving(const Entry& e, std::chrono::steady_clock::time_point now) {
  return Waits(e) || (e.progress != Progress::kNothingSent && now - e.advanced < kStillMoving) ||
         (e.keyStep && now - e.answered < kKeyStep);
}

unsigned CallerAccount::Reached(const Entry& e) {
  return static_cast<unsigned>(e.progress) + (e.owed ? 1u : 0u);
}

bool CallerAccount::Unread(const Entry& e, std::chrono::steady_clock::time_point now) {
  return e.own && e.progress <= Progress::kSent && !e.wasAnswered && now - e.since < kStillMoving;
}

bool CallerAccount::Spared(const Entry& e, std::chrono::steady_clock::time_point now) {
  return e.owed || (e.wasAnswered && now - e.answered < kStillMoving) || Unread(e, now);
}

unsigned CallerAccount::EndsOf(Pool pool, const std::string& address,
                               std::chrono::steady_clock::time_point now) const {
  const auto& ends = ends_[Index(pool)];
  auto it = ends.find(address);
  if (it == ends.end()) return 0;
  return static_cast<unsigned>(
      std::count_if(it->second.begin(), it->second.end(),
                    [&](std::chrono::steady_clock::time_point t) { return now - t < kEndsKept; }));
}

bool CallerAccount::LoggedInLately(Pool pool, const std::string& address,
                                   std::chrono::steady_clock::time_point now) const {
  const auto& logins = logins_[Index(pool)];
  auto it = logins.find(address);
  return it != logins.end() && now - it->second < kEndsKept;
}

void CallerAccount::Ended(const Entry& e, std::chrono::steady_clock::time_point now) {
  auto& ends = ends_[Index(e.pool)];
  auto it = ends.find(e.address);
  if (it == ends.end()) {
    ForgetOldest(ends, kEndsAddresses, [](const auto& times) { return times.back(); });
    it = ends.emplace(e.address, std::deque<std::chrono::steady_clock::time_point>()).first;
  }
  auto& times = it->second;
  while (!times.empty() && (now - times.front() >= kEndsKept || times.size() >= kEndsCounted))
    times.pop_front();
  times.push_back(now);
}

std::chrono::milliseconds CallerAccount::TimedOut(Id id, std::string* address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::chrono::milliseconds(0);
  if (address != nullptr) *address = it->second.address;
  return Strike(it->second, clock_());
}

std::chrono::milliseconds CallerAccount::Strike(Entry& e,
                                                std::chrono::steady_clock::time_point now) {
  const std::chrono::milliseconds none(0);
  if (e.struck || e.pool != Pool::kChecked || rule_.first.count() <= 0) return none;
  e.struck = true;
  auto it = strikes_.find(e.address);
  if (it == strikes_.end()) {
    if (rule_.addresses == 0) return none;
    ForgetOldest(strikes_, rule_.addresses, [](const Strikes& s) { return s.last; });
    it = strikes_.emplace(e.address, Strikes{}).first;
  } else if (now - it->second.last > rule_.memory) {
    it->second = Strikes{};
  }
  Strikes& s = it->second;
  ++s.count;
  s.last = now;
  if (s.count <= rule_.free) return none;
  std::chrono::milliseconds wait = rule_.first;
  for (unsigned n = s.count - rule_.free - 1; n > 0 && wait < rule_.most; --n) wait *= 2;
  wait = std::min(wait, rule_.most);
  s.until = now + wait;
  return wait;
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

bool CallerAccount::LoggedIn(Id id, std::string* clearedFrom) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  PoolCount& count = Counted(it->second.pool);
  if (it->second.ending)
    --count.ending;
  else
    --count.callers;
  // The address's callers ended before count no more; it goes after
  // strangers for a while.
  const auto now = clock_();
  auto& ends = ends_[Index(it->second.pool)];
  ends.erase(it->second.address);
  auto& logins = logins_[Index(it->second.pool)];
  if (logins.count(it->second.address) == 0)
    ForgetOldest(logins, kEndsAddresses, [](auto last) { return last; });
  logins[it->second.address] = now;
  bool cleared = false;
  if (it->second.pool == Pool::kChecked) {
    auto s = strikes_.find(it->second.address);
    if (s != strikes_.end()) {
      cleared = true;
      if (clearedFrom != nullptr) *clearedFrom = s->first;
      strikes_.erase(s);
    }
  }
  entries_.erase(it);
  return cleared;
}

bool CallerAccount::Protect(Id id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.protects == 0 && !it->second.ending) {
    // Within the caller's pool a quarter of the places (one at least) stay
    // free of protected callers, so a full table always has one to end.
    const Pool pool = it->second.pool;
    const unsigned most = MostProtected(bounds_[Index(pool)].total);
    unsigned protectedNow = 0;
    for (const auto& e : entries_)
      if (e.second.pool == pool && !e.second.ending && e.second.protects != 0) ++protectedNow;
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

bool CallerAccount::Owed(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.owed;
}

bool CallerAccount::Waiting(Id id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && Waits(it->second);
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
  for (const PoolCount& c : counts_) {
    t.callers += c.callers;
    t.ending += c.ending;
  }
  for (const auto& e : entries_)
    if (!e.second.ending && e.second.protects != 0) ++t.protectedCallers;
  return t;
}

CallerAccount::Totals CallerAccount::Count(Pool pool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Totals t;
  t.callers = counts_[Index(pool)].callers;
  t.ending = counts_[Index(pool)].ending;
  for (const auto& e : entries_)
    if (e.second.pool == pool && !e.second.ending && e.second.protects != 0) ++t.protectedCallers;
  return t;
}

unsigned CallerAccount::CallersFrom(const std::string& address, Pool pool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned n = 0;
  for (const auto& e : entries_)
    if (!e.second.ending && e.second.pool == pool && e.second.address == address) ++n;
  return n;
}

bool CallerAccount::WaitForRoom(Pool pool) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Bounds& bounds = bounds_[Index(pool)];
  const PoolCount& count = counts_[Index(pool)];
  return count.callers >= bounds.total && count.ending >= bounds.ending;
}

std::chrono::milliseconds CallerAccount::PenaltyLeft(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto s = strikes_.find(address);
  const auto now = clock_();
  if (s == strikes_.end() || now >= s->second.until) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(s->second.until - now);
}

std::uint64_t CallerAccount::EndedSoFar() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void CallerAccount::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  strikes_.clear();
  for (auto& ends : ends_) ends.clear();
  for (auto& logins : logins_) logins.clear();
  for (PoolCount& c : counts_) c = PoolCount{};
}

void CallerAccount::Settle(std::map<Id, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.own || e.held != 0) return;
  PoolCount& count = Counted(e.pool);
  if (e.ending)
    --count.ending;
  else
    --count.callers;
  entries_.erase(it);
}
