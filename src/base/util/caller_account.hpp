// One account of everything that callers hold before their login.
//
// A caller is whoever reaches the host and has not logged in yet: a TCP
// connection from its accept on (its finder, the calls it makes, the
// listens its calls take and the sessions they become), or, where there is
// no such connection, a session from its call on. Every holder counts what
// it holds against its caller's entry from the moment it starts holding it,
// and gives it back when it is done, so that nothing a caller holds falls
// between two counts.
//
// Callers come in pools, each with bounds of its own, so that the callers
// of one pool never take another's places: the callers whose address was
// shown to be theirs (a TCP connection's peer), those whose address nothing
// checked (a datagram's source, which anyone can write) and those that the
// host's own relay tunnels bring from the loopback. A pool counts its
// callers against `perAddress` callers from one address and `total` callers
// in all. A caller over its address's bound is refused. When its pool is
// full a new caller still comes in: the caller that got least far is ended
// to make room. How far a caller got is what it did, never what it repeats or what the host drops:
// a connection that sent nothing, then one that sent something, then a set-up that stopped (however
// far its set-up got), then, all as far, connections that came within kStillMoving, callers still
// moving (a new step of their own, or the host's answer to one, within the last kStillMoving, within
// kKeyStep when that answer has them compute their key, or a step the host still owes them an
// answer to) and sessions at their login prompt. Among callers as
// far, the address that holds the most goes first (the newcomer's own address counted with the
// newcomer); among addresses holding as many, in the last group the one that got least far (a
// connection that has just come before one that has just called, that before a set-up, a set-up
// before one that sent its dispatch record, that before a session at its prompt; a step the host
// owes its answer counted as made); among callers as far, the one of the address whose callers were
// ended to make room most often in the last minutes, since its last login (strangers who keep
// coming back give way first); then one of an address from which no login came in the last minutes
// (a guest that logged in before is no stranger); then the oldest (by the time since it arrived).
// Never one whose login is being decided (protected), nor one the host owes its next answer (a step
// received and not yet answered, a call waiting for a listen), however long the host takes, or
// whose step the host answered within kStillMoving (its turn to take the next), nor a connection
// that came within kStillMoving whose call the host has not read yet (it may wait unread in the
// connection or on its way to the transport: it is not judged as one that sent nothing). The
// callers spared so are bounded with the protected ones; beyond that bound those of the addresses
// that hold the most, then of the addresses whose callers were ended most often lately, then of
// those from which no login came lately, then those that got least far (a step the host owes its
// answer counted as made, a connection not read yet as one whose call is owed its answer), then
// those spared the longest count by how far they got. Nor do the callers spared of addresses whose
// callers were ended to make room more often lately than that of the caller that would go keep
// their shelter: they go before it where the order above puts them first (strangers who keep coming
// back give way before a caller of an address that did not, however they are spared). An ended
// caller leaves the count of callers and is "ending" until every holder has let go of what it held;
// at most `ending` callers of a pool are ending at once, beyond which a newcomer to its full pool
// is refused. So every pool a caller can use is bounded by the pools' total + ending callers, each
// holding what one caller may hold, and a full pool still lets a newcomer in (a listener holds its
// newcomers back a moment while the pool's ending callers let go).
//
// An address whose checked callers keep being ended to make room after
// they stopped before their login prompt, or whose logins time out, is
// refused new callers for a while that grows with each further one (the
// penalty); a login from the address clears it. A caller ended at its
// prompt, while still moving, owed an answer, in its turn or within
// kStillMoving of its arrival strikes nothing: a busy host or a crowd of
// newcomers is not its fault. No
// penalty rests on an address that nothing checked: its pool has none.
//
// A login accepted on a caller takes it out of the account at once: what it
// holds from then on is a guest's. Thread-safe; the clock is injectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class CallerAccount {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Id = std::uint64_t;  // 0: no caller

  // Where a caller is counted (see above).
  enum class Pool : std::uint8_t { kChecked = 0, kUnchecked = 1, kLoopbackRelay = 2 };
  static constexpr unsigned kPools = 3;
  // A caller that came, got further or had its step answered within this
  // long is still moving.
  static constexpr std::chrono::milliseconds kStillMoving{2000};
  // A caller whose next step is its key (see KeyStep) is still moving this
  // long after the host's answer: a slow or busy machine takes seconds.
  static constexpr std::chrono::milliseconds kKeyStep{15000};

  // How far a caller got, each step further than the one before; it only
  // grows. A caller that got least far makes room first.
  enum class Progress : std::uint8_t {
    kNothingSent = 0,    // a connection that sent nothing yet
    kSent = 1,           // it sent something
    kSetUp = 2,          // its call took a listen: a session is set up
    kDispatched = 3,     // its session sent its dispatch record
    kWaitsForLogin = 4,  // its session sent its init record
  };

  // The growing refusal of an address whose callers keep ending before
  // their login. `first` 0: no penalties.
  struct PenaltyRule {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds most{30000};
    // Strikes (callers ended to make room or timed out) an address may have
    // before its first penalty; each further one doubles the while.
    unsigned free = 1;
    // An address's strikes are forgotten this long after its last one.
    std::chrono::milliseconds memory{60000};
    // Addresses remembered at most (the one struck longest ago goes).
    unsigned addresses = 1024;
  };

  struct Bounds {
    unsigned total = 32;
    unsigned perAddress = 4;
    unsigned ending = 8;
  };

  // The result of Open. A refused caller has id 0 and the reason (a text
  // that names no address, so that repeats can be summarised by kind).
  struct Admission {
    Id id = 0;
    std::string refusal;
    // Refused for its address's penalty.
    bool penalised = false;
    // The caller ended to make room for this one (0: none), its address,
    // how many callers that address held, and the callers in all.
    Id madeRoom = 0;
    std::string madeRoomFrom;
    unsigned madeRoomAddressHeld = 0;
    // The penalty its address got for it (0: none).
    std::chrono::milliseconds madeRoomPenalty{0};
    unsigned callers = 0;
    // Callers from the newcomer's address, itself included.
    unsigned fromAddress = 0;
  };

  struct Totals {
    unsigned callers = 0;  // counted against the bounds
    unsigned ending = 0;   // ended to make room, still letting go
    unsigned protectedCallers = 0;
  };

  CallerAccount();
  // `bounds` of the checked pool; the others start with DefaultBounds.
  explicit CallerAccount(Bounds bounds, Clock clock = nullptr);

  // The time the account goes by from now on (empty: the steady clock).
  void SetClock(Clock clock);
  static Bounds DefaultBounds(Pool pool);
  void SetBounds(Bounds bounds, Pool pool = Pool::kChecked);
  Bounds GetBounds(Pool pool = Pool::kChecked) const;
  // Every pool's total and ending: the most callers that hold anything.
  unsigned MostHolding() const;
  void SetPenaltyRule(PenaltyRule rule);

  // A caller from `address` starts to hold something. With `own` it holds
  // something of its own (its connection) until Close; without, it comes
  // holding one thing (counted as by Hold) and leaves with the last Release.
  Admission Open(const std::string& address, bool own = true, Pool pool = Pool::kChecked);
  // The caller got as far as `progress` (never back).
  void Advance(Id id, Progress progress);
  // The host owes the caller its next answer (true: a step of the caller's
  // came and waits for the host, or its call waits for a listen) or no
  // longer does (false: what waited was dropped or handed on).
  void Owes(Id id, bool owed);
  // A packet of the caller's was read off its connection and waits for the
  // host to take it (Queued), or the host has dealt with it (Taken). Until
  // every such packet was taken the host keeps the caller waiting, however
  // long that takes: it is still moving, as far as a session at its prompt,
  // never a set-up that stopped. It is not spared for it (strangers whose
  // repeats keep the host busy would shelter behind them), and what it sent
  // counts as no step made until the host has seen it (a repeat or an
  // acknowledgement, once taken, moves it no further).
  void Queued(Id id);
  void Taken(Id id);
  // The host answered a step of the caller's: it owes it nothing, and a
  // caller it owed something has kStillMoving for its next step before it
  // counts as stopped. An answer to nothing owed moves nothing.
  void Answered(Id id);
  // A step further on of the caller's was answered as soon as it came (a
  // call that took a listen at once), whether or not it was marked owed:
  // the caller has its turn as after Answered.
  void StepAnswered(Id id);
  // The host's next answer to the caller hands it a step that its own
  // machine computes before it sends anything (its key, after the dispatch
  // answer of a stream session): for kKeyStep from that answer it is still
  // moving, as far as a session at its prompt, but spared only for its
  // usual turn. Its next step of its own ends that.
  void KeyStep(Id id);
  // The caller's time ran out before its login: a strike against its
  // address (a caller strikes once). The penalty its address got (0: none),
  // and the address.
  std::chrono::milliseconds TimedOut(Id id, std::string* address = nullptr);
  // One more thing held by the caller; false (nothing to release later)
  // when it is not in the account (logged in, gone or unknown).
  bool Hold(Id id);
  // One thing given back.
  void Release(Id id);
  // The caller's own holding (its connection) has ended.
  void Close(Id id);
  // A login was accepted on the caller: it leaves the account, its
  // address's strikes and penalty are cleared, its callers ended to make
  // room before count no more, and for kEndsKept its callers go after
  // strangers' as far. True (with the address) when the address had
  // strikes.
  bool LoggedIn(Id id, std::string* clearedFrom = nullptr);
  // While protected (counted: each Protect is undone by one Unprotect), the
  // caller's login is being decided and it is never ended to make room.
  // Protected callers are bounded below the table's size, so that a full
  // table always has a caller to end for a newcomer: at most total minus a
  // quarter of it (at least one) are protected at once. Beyond that a new
  // protection is refused (false, nothing to undo): that caller's login
  // goes on unprotected and may be ended to make room like any caller.
  bool Protect(Id id);
  void Unprotect(Id id);

  // The host owes the caller an answer.
  bool Owed(Id id) const;
  // The host keeps the caller waiting: it owes it an answer, or has yet to
  // take a packet it read of it.
  bool Waiting(Id id) const;
  // The caller was ended to make room: whoever holds something of it ends
  // that.
  bool Ending(Id id) const;
  // The caller holds something besides its own holding.
  bool HoldsAnything(Id id) const;
  // The caller is in the account.
  bool Known(Id id) const;
  // The pool is full and as many of its callers as may be are still closing
  // after being ended to make room: a newcomer now would be refused, one a
  // moment later (once one of them let go) would come in.
  bool WaitForRoom(Pool pool = Pool::kChecked) const;
  // Counts for logs and tests: every pool's, or one pool's.
  Totals Count() const;
  Totals Count(Pool pool) const;
  unsigned CallersFrom(const std::string& address, Pool pool = Pool::kChecked) const;
  // The time before `address` may bring a checked caller again (0: now).
  std::chrono::milliseconds PenaltyLeft(const std::string& address) const;
  // Grows whenever a caller is ended to make room: holders that look for
  // ended callers need to look only after it changed.
  std::uint64_t EndedSoFar() const;
  // Drops every caller and every address's strikes (the transport closes).
  void Clear();

 private:
  struct Entry {
    std::string address;
    Pool pool = Pool::kChecked;
    Progress progress = Progress::kNothingSent;
    bool struck = false;  // counted against its address's penalty
    bool owed = false;    // the host owes it its next answer
    unsigned queued = 0;  // its packets read and not yet taken by the host
    std::chrono::steady_clock::time_point owedSince;
    // When the host last answered a step it owed it, if it did.
    bool wasAnswered = false;
    std::chrono::steady_clock::time_point answered;
    // The answer computes the caller's key next (keyNext: the next answer
    // does).
    bool keyStep = false, keyNext = false;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point advanced;  // when it last got further
    bool own = true;                                 // its own holding is still there
    bool ending = false;
    unsigned held = 0;
    unsigned protects = 0;
  };
  struct Strikes {
    unsigned count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point until;
  };
  struct PoolCount {
    unsigned callers = 0;
    unsigned ending = 0;
  };
  // The host keeps it waiting: it owes it an answer, or has yet to take
  // what it read of it.
  static bool Waits(const Entry& e) { return e.owed || e.queued != 0; }
  // Owed an answer, or a step of its own (beyond its first bytes) or the
  // host's answer to one within kStillMoving (within kKeyStep when its
  // key is its next step).
  static bool Moving(const Entry& e, std::chrono::steady_clock::time_point now);
  // A connection that came within kStillMoving whose call the host has not
  // read yet (it sent nothing so far, or what it sent has not been read
  // up to an answer): its call may wait unread in its connection or on its
  // way to the transport, so it is not judged as one that sent nothing or
  // stopped.
  static bool Unread(const Entry& e, std::chrono::steady_clock::time_point now);
  // How far a caller owed an answer or in its turn got: a step the host
  // owes its answer counts as made (its call once taken is a set-up, its
  // next record a step further).
  static unsigned Reached(const Entry& e);
  // Owed an answer, answered within kStillMoving, or unread: not to be
  // ended while within the bound of spared callers.
  static bool Spared(const Entry& e, std::chrono::steady_clock::time_point now);
  // How many callers of the pool from `address` were ended to make room
  // within kEndsKept since its last login (at most kEndsCounted).
  unsigned EndsOf(Pool pool, const std::string& address,
                  std::chrono::steady_clock::time_point now) const;
  // A login came from `address` in the pool within kEndsKept.
  bool LoggedInLately(Pool pool, const std::string& address,
                      std::chrono::steady_clock::time_point now) const;
  // The entry's caller is ended to make room: counted for its address.
  void Ended(const Entry& e, std::chrono::steady_clock::time_point now);
  // Removes the entry when nothing of it is held any more.
  void Settle(std::map<Id, Entry>::iterator it);
  // A strike against the entry's address (checked callers, once each): the
  // penalty it brings (0: none).
  std::chrono::milliseconds Strike(Entry& e, std::chrono::steady_clock::time_point now);
  PoolCount& Counted(Pool pool) { return counts_[static_cast<unsigned>(pool)]; }

  Clock clock_;
  mutable std::mutex mutex_;
  Bounds bounds_[kPools];
  PoolCount counts_[kPools];
  PenaltyRule rule_;
  std::map<Id, Entry> entries_;
  std::map<std::string, Strikes> strikes_;
  // Per pool and address, when its callers were last ended to make room
  // (the latest kEndsCounted within kEndsKept), for kEndsAddresses
  // addresses at most: a forged source's ends never count for a checked
  // caller of its address.
  static constexpr std::chrono::minutes kEndsKept{5};
  static constexpr std::size_t kEndsCounted = 64;
  static constexpr std::size_t kEndsAddresses = 1024;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> ends_[kPools];
  // Per pool and address, when a login last came from it (kEndsAddresses
  // addresses at most).
  std::map<std::string, std::chrono::steady_clock::time_point> logins_[kPools];
  Id next_ = 0;
  std::uint64_t ended_ = 0;
};
