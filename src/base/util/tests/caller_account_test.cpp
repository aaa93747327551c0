#include "base/util/caller_account.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Id = CallerAccount::Id;

// An account on a clock that moves one millisecond at every look.
struct AccountFixture {
  explicit AccountFixture(CallerAccount::Bounds bounds)
      : account(bounds, [this] { return now += std::chrono::milliseconds(1); }) {}
  std::chrono::steady_clock::time_point now{};
  CallerAccount account;
};

CallerAccount::Bounds Bounds(unsigned total, unsigned perAddress, unsigned ending) {
  CallerAccount::Bounds b;
  b.total = total;
  b.perAddress = perAddress;
  b.ending = ending;
  return b;
}

// Callers arriving at a table of 4 (2 per address, 2 ending at once): the
// table says who comes in, who is refused and who makes room.
TEST(CallerAccount, AFullTableEndsTheOldestCallerOfTheAddressHoldingTheMost) {
  AccountFixture f(Bounds(4, 2, 2));
  std::map<std::string, Id> ids;
  struct Step {
    const char* name;
    const char* address;
    const char* result;  // "in", "refused: ...", or "in, <name> made room"
  };
  const std::vector<Step> steps = {
      {"a1", "10.0.0.1", "in"},
      {"b1", "10.0.0.2", "in"},
      {"a2", "10.0.0.1", "in"},
      {"a3", "10.0.0.1", "refused: 2 callers from that address are before their login"},
      {"c1", "10.0.0.3", "in"},
      // Full: 10.0.0.1 holds the most, its oldest goes.
      {"d1", "10.0.0.4", "in, a1 made room"},
      // Every address holds one: the oldest of all goes.
      {"e1", "10.0.0.5", "in, b1 made room"},
      // Two callers still ending: no further room is made.
      {"f1", "10.0.0.6",
       "refused: 4 callers are before their login and 2 ended to make room are still closing"},
  };
  std::map<Id, std::string> names;
  for (const Step& s : steps) {
    const CallerAccount::Admission a = f.account.Open(s.address);
    std::string got = a.id != 0 ? "in" : "refused: " + a.refusal;
    if (a.madeRoom != 0) got += ", " + names[a.madeRoom] + " made room";
    EXPECT_EQ(got, s.result) << s.name;
    if (a.id != 0) {
      ids[s.name] = a.id;
      names[a.id] = s.name;
    }
  }
  EXPECT_TRUE(f.account.Ending(ids["a1"]));
  EXPECT_TRUE(f.account.Ending(ids["b1"]));
  EXPECT_EQ(f.account.Count().ending, 2u);
  // The ended callers let go of their connections: room for the next.
  f.account.Close(ids["a1"]);
  f.account.Close(ids["b1"]);
  EXPECT_FALSE(f.account.Known(ids["a1"]));
  EXPECT_EQ(f.account.Count().ending, 0u);
  const CallerAccount::Admission g = f.account.Open("10.0.0.6");
  EXPECT_NE(g.id, 0u);
  EXPECT_EQ(names[g.madeRoom], "a2");  // 10.0.0.1 holds one, as all: a2 is the oldest
}

// What keeps a caller counted: its connection and every session it holds;
// a login takes it out at once; a caller whose login is being decided is
// never ended to make room.
TEST(CallerAccount, HoldingsLoginsAndProtection) {
  AccountFixture f(Bounds(2, 2, 2));
  const Id a = f.account.Open("10.0.0.1").id;
  const Id b = f.account.Open("10.0.0.2").id;
  ASSERT_TRUE(f.account.Hold(a));
  f.account.Close(a);  // its line went, its session is still closing
  EXPECT_TRUE(f.account.Known(a));
  EXPECT_EQ(f.account.Count().callers, 2u);
  f.account.Release(a);
  EXPECT_FALSE(f.account.Known(a));
  EXPECT_FALSE(f.account.Hold(a));

  // A session without a connection of its own comes holding itself.
  const Id s = f.account.Open("10.0.0.3", false).id;
  EXPECT_TRUE(f.account.HoldsAnything(s));
  f.account.Release(s);
  EXPECT_FALSE(f.account.Known(s));

  const Id c = f.account.Open("10.0.0.3").id;
  EXPECT_TRUE(f.account.Protect(b));
  // Logins being decided never fill the table: of two places one stays free
  // to be made room in, so c's login goes on unprotected...
  EXPECT_FALSE(f.account.Protect(c));
  EXPECT_EQ(f.account.Count().protectedCallers, 1u);
  // ...and the newcomer ends c, not the older but protected b.
  EXPECT_EQ(f.account.Open("10.0.0.4").madeRoom, c);
  // A caller already protected stays so: each Protect is undone by one Unprotect.
  EXPECT_TRUE(f.account.Protect(b));
  f.account.Unprotect(b);
  EXPECT_EQ(f.account.Count().protectedCallers, 1u);
  f.account.Unprotect(b);
  EXPECT_EQ(f.account.Count().protectedCallers, 0u);

  f.account.LoggedIn(b);
  EXPECT_FALSE(f.account.Known(b));
  EXPECT_EQ(f.account.Count().callers, 1u);
  EXPECT_NE(f.account.Open("10.0.0.5").id, 0u);
}

// Random callers, holdings, logins, protections and ends against the rules:
// the bounds always hold, a refusal has its reason in the table's state, the
// caller that makes room is the oldest of the address holding the most and
// never a protected one, and everything given back leaves an empty table.
// ZELVO_ACCOUNT_SEED replays a run; ZELVO_ACCOUNT_STEPS lengthens it.
TEST(CallerAccount, RandomCallersKeepTheRules) {
  const char* seedText = std::getenv("ZELVO_ACCOUNT_SEED");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                            : std::random_device{}();
  const char* stepsText = std::getenv("ZELVO_ACCOUNT_STEPS");
  const unsigned steps = stepsText != nullptr ? static_cast<unsigned>(std::strtoul(stepsText, nullptr, 10))
                                              : 200000;
  std::cout << "seed " << seed << " (ZELVO_ACCOUNT_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const CallerAccount::Bounds bounds = Bounds(8, 3, 3);
  AccountFixture f(bounds);

  // What the test knows of each caller it was given.
  struct Known {
    std::string address;
    std::chrono::steady_clock::time_point since;
    bool own = true;
    bool ending = false;
    unsigned held = 0;
    unsigned protects = 0;
  };
  std::map<Id, Known> known;
  const auto callers = [&] {
    std::map<std::string, unsigned> n;
    for (const auto& k : known)
      if (!k.second.ending) ++n[k.second.address];
    return n;
  };
  const auto settle = [&](Id id) {
    Known& k = known[id];
    if (!k.own && k.held == 0) known.erase(id);
  };
  const auto pick = [&]() -> Id {
    if (known.empty()) return 0;
    auto it = known.begin();
    std::advance(it, random() % known.size());
    return it->first;
  };

  for (unsigned step = 0; step < steps && !HasFailure(); ++step) {
    const unsigned what = random() % 100;
    if (what < 30) {
      const std::string address = "10.0.0." + std::to_string(1 + random() % 6);
      const bool own = random() % 4 != 0;
      std::map<std::string, unsigned> before = callers();
      unsigned live = 0, ending = 0;
      for (const auto& k : known) (k.second.ending ? ending : live) += 1;
      const auto arrived = f.now + std::chrono::milliseconds(1);
      const CallerAccount::Admission a = f.account.Open(address, own);
      if (a.id == 0) {
        // Refused only for a reason the table shows.
        // Protected callers never fill the table: a full one refuses only
        // while too many ended callers are still closing.
        const bool atBound = before[address] >= bounds.perAddress;
        const bool full = live >= bounds.total && ending >= bounds.ending;
        ASSERT_TRUE(atBound || full) << "step " << step << ": " << a.refusal;
        continue;
      }
      ASSERT_LT(before[address], bounds.perAddress) << "step " << step;
      if (live >= bounds.total) {
        ASSERT_NE(a.madeRoom, 0u) << "step " << step;
        ASSERT_LT(ending, bounds.ending) << "step " << step;
      } else {
        ASSERT_EQ(a.madeRoom, 0u) << "step " << step;
      }
      if (a.madeRoom != 0) {
        ASSERT_EQ(known.count(a.madeRoom), 1u);
        Known& v = known[a.madeRoom];
        ASSERT_FALSE(v.ending);
        ASSERT_EQ(v.protects, 0u) << "a caller whose login is being decided made room";
        ++before[address];
        // No other caller that could have gone is of an address holding
        // more, or as many and older.
        for (const auto& k : known) {
          if (k.first == a.madeRoom || k.second.ending || k.second.protects != 0) continue;
          const unsigned other = before[k.second.address], victim = before[v.address];
          ASSERT_TRUE(other < victim || (other == victim && k.second.since > v.since))
              << "step " << step << ": " << k.second.address << " holds " << other << ", "
              << v.address << " " << victim;
        }
        v.ending = true;
        settle(a.madeRoom);
      }
      Known k;
      k.address = address;
      k.since = arrived;
      k.own = own;
      k.held = own ? 0 : 1;
      known[a.id] = k;
    } else if (what < 50) {
      const Id id = pick();
      if (id == 0) continue;
      ASSERT_TRUE(f.account.Hold(id));
      ++known[id].held;
    } else if (what < 70) {
      const Id id = pick();
      if (id == 0 || known[id].held == 0) continue;
      f.account.Release(id);
      --known[id].held;
      settle(id);
    } else if (what < 82) {
      const Id id = pick();
      if (id == 0 || !known[id].own) continue;
      f.account.Close(id);
      known[id].own = false;
      settle(id);
    } else if (what < 86) {
      const Id id = pick();
      if (id == 0) continue;
      f.account.LoggedIn(id);
      known.erase(id);
    } else if (what < 94) {
      const Id id = pick();
      if (id == 0) continue;
      unsigned protectedNow = 0;
      for (const auto& k : known) protectedNow += !k.second.ending && k.second.protects != 0;
      if (f.account.Protect(id)) {
        ++known[id].protects;
      } else {
        // Refused only for a new protection beyond the bound (8 places: 6).
        ASSERT_EQ(known[id].protects, 0u) << "step " << step;
        ASSERT_FALSE(known[id].ending) << "step " << step;
        ASSERT_GE(protectedNow, 6u) << "step " << step;
      }
    } else {
      const Id id = pick();
      if (id == 0 || known[id].protects == 0) continue;
      f.account.Unprotect(id);
      --known[id].protects;
    }
    // The bounds hold, and the account agrees with what it handed out.
    unsigned live = 0, ending = 0;
    for (const auto& k : known) {
      (k.second.ending ? ending : live) += 1;
      ASSERT_TRUE(f.account.Known(k.first)) << "step " << step;
      ASSERT_EQ(f.account.Ending(k.first), k.second.ending) << "step " << step;
    }
    for (const auto& n : callers()) {
      ASSERT_LE(n.second, bounds.perAddress) << "step " << step;
      ASSERT_EQ(f.account.CallersFrom(n.first), n.second) << "step " << step;
    }
    ASSERT_LE(live, bounds.total) << "step " << step;
    ASSERT_LE(ending, bounds.ending) << "step " << step;
    ASSERT_LE(f.account.Count().protectedCallers, 6u) << "step " << step;
    ASSERT_EQ(f.account.Count().callers, live) << "step " << step;
    ASSERT_EQ(f.account.Count().ending, ending) << "step " << step;
  }
  // Everything given back: nothing is left.
  for (auto& k : known) {
    for (unsigned i = 0; i < k.second.held; ++i) f.account.Release(k.first);
    f.account.Close(k.first);
  }
  EXPECT_EQ(f.account.Count().callers, 0u);
  EXPECT_EQ(f.account.Count().ending, 0u);
}

}  // namespace
