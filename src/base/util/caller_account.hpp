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
// Callers are counted against two bounds: `perAddress` callers from one
// address, `total` callers in all. A caller over its address's bound is
// refused. When the table is full a new caller still comes in: the oldest
// caller (by the time since it arrived) of the address that holds the most
// (the newcomer's own address counted with the newcomer) is ended to make
// room, never one whose login is being decided (protected). An ended caller
// leaves the count of callers and is "ending" until every holder has let
// go of what it held; at most `ending` callers are ending at once, beyond
// which a newcomer to a full table is refused. So every pool a caller can
// use is bounded by total + ending callers, each holding what one caller may
// hold, and a full table still lets a newcomer in.
//
// A login accepted on a caller takes it out of the account at once: what it
// holds from then on is a guest's. Thread-safe; the clock is injectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class CallerAccount {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Id = std::uint64_t;  // 0: no caller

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
    // The caller ended to make room for this one (0: none), its address,
    // how many callers that address held, and the callers in all.
    Id madeRoom = 0;
    std::string madeRoomFrom;
    unsigned madeRoomAddressHeld = 0;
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
  explicit CallerAccount(Bounds bounds, Clock clock = nullptr);

  void SetBounds(Bounds bounds);
  Bounds GetBounds() const;

  // A caller from `address` starts to hold something. With `own` it holds
  // something of its own (its connection) until Close; without, it comes
  // holding one thing (counted as by Hold) and leaves with the last Release.
  Admission Open(const std::string& address, bool own = true);
  // One more thing held by the caller; false (nothing to release later)
  // when it is not in the account (logged in, gone or unknown).
  bool Hold(Id id);
  // One thing given back.
  void Release(Id id);
  // The caller's own holding (its connection) has ended.
  void Close(Id id);
  // A login was accepted on the caller: it leaves the account.
  void LoggedIn(Id id);
  // While protected (counted: each Protect is undone by one Unprotect), the
  // caller's login is being decided and it is never ended to make room.
  // Protected callers are bounded below the table's size, so that a full
  // table always has a caller to end for a newcomer: at most total minus a
  // quarter of it (at least one) are protected at once. Beyond that a new
  // protection is refused (false, nothing to undo): that caller's login
  // goes on unprotected and may be ended to make room like any caller.
  bool Protect(Id id);
  void Unprotect(Id id);

  // The caller was ended to make room: whoever holds something of it ends
  // that.
  bool Ending(Id id) const;
  // The caller holds something besides its own holding.
  bool HoldsAnything(Id id) const;
  // The caller is in the account.
  bool Known(Id id) const;
  // Counts for logs and tests.
  Totals Count() const;
  unsigned CallersFrom(const std::string& address) const;
  // Grows whenever a caller is ended to make room: holders that look for
  // ended callers need to look only after it changed.
  std::uint64_t EndedSoFar() const;
  // Drops every caller (the transport closes).
  void Clear();

 private:
  struct Entry {
    std::string address;
    std::chrono::steady_clock::time_point since;
    bool own = true;     // its own holding is still there
    bool ending = false;
    unsigned held = 0;
    unsigned protects = 0;
  };
  // Removes the entry when nothing of it is held any more.
  void Settle(std::map<Id, Entry>::iterator it);

  const Clock clock_;
  mutable std::mutex mutex_;
  Bounds bounds_;
  std::map<Id, Entry> entries_;
  unsigned callers_ = 0;
  unsigned ending_ = 0;
  Id next_ = 0;
  std::uint64_t ended_ = 0;
};
