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

using Pool = CallerAccount::Pool;
using Progress = CallerAccount::Progress;
using std::chrono::milliseconds;

// An account on a clock that moves one millisecond at every look.
struct AccountFixture {
  explicit AccountFixture(CallerAccount::Bounds bounds)
      : account(bounds, [this] { return now += milliseconds(1); }) {}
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
// table says who comes in, who is refused and who makes room (the address
// holding the most, then the one whose callers were ended before, then the
// oldest).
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
      // Every address holds one: the caller of the address ended before goes.
      {"e1", "10.0.0.5", "in, a2 made room"},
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
  EXPECT_TRUE(f.account.Ending(ids["a2"]));
  EXPECT_EQ(f.account.Count().ending, 2u);
  // The ended callers let go of their connections: room for the next.
  f.account.Close(ids["a1"]);
  f.account.Close(ids["a2"]);
  EXPECT_FALSE(f.account.Known(ids["a1"]));
  EXPECT_EQ(f.account.Count().ending, 0u);
  const CallerAccount::Admission g = f.account.Open("10.0.0.6");
  EXPECT_NE(g.id, 0u);
  EXPECT_EQ(names[g.madeRoom], "b1");  // every address holds one: b1 is the oldest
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

// Which caller makes room: the one that got least far (one the host owes an
// answer has not stopped; callers still moving and people at the login
// prompt go after every caller that stopped), then the oldest of the
// address holding the most (among callers still moving or at their prompt,
// of addresses holding as many, one that has just called before a set-up,
// a set-up before a person at the prompt); whether its address is struck
// for it (only a caller that stopped before its prompt is); a caller of
// another pool never makes room, and a pool's storm leaves the other
// pools' callers alone.
TEST(CallerAccount, RoomIsMadeByProgressThenByAddressWithinThePool) {
  AccountFixture f(Bounds(3, 3, 8));
  f.account.SetBounds(Bounds(2, 2, 8), Pool::kUnchecked);
  CallerAccount::PenaltyRule rule;
  rule.free = 0;  // the first strike brings a penalty
  f.account.SetPenaltyRule(rule);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, Progress>> table;  // oldest first
    const char* newcomer;
    int madeRoom;               // index into table
    bool struck;                // the ended caller's address got a penalty
    std::vector<int> moving{};  // callers that got as far as the table says just now
    bool lastIsFresh = false;   // the table's last caller came just now
    int owed = -1;              // index of a caller the host owes an answer
    int answered = -1;          // index of a caller the host answered just now
    // Index of a caller whose step the host answered a while ago with one
    // that has it compute its key; `keyThen` 1: its key step is over, 2:
    // its next step came and was answered.
    int keyStep = -1;
    int keyThen = 0;
  };
  const std::vector<Case> cases = {
      {"a connection that sent nothing goes before a guest typing its password",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kNothingSent},
        {"10.0.0.2", Progress::kWaitsForLogin}},
       "10.0.0.3",
       1,
       true},
      {"a stopped set-up goes before a session waiting for its login",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kSent}},
       "10.0.0.2",
       2,
       true},
      {"among callers as far, the address holding the most",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kWaitsForLogin}},
       "10.0.0.3",
       1,
       false},
      {"the newcomer's address counts with it",
       {{"10.0.0.1", Progress::kSent},
        {"10.0.0.2", Progress::kSent},
        {"10.0.0.3", Progress::kSent}},
       "10.0.0.3",
       2,
       true},
      {"a set-up still moving goes before a person at the login prompt",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kSetUp},
        {"10.0.0.3", Progress::kWaitsForLogin}},
       "10.0.0.4",
       1,
       false,
       {1}},
      {"a set-up still moving goes after a caller silent at its prompt of a fuller address",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kSetUp}},
       "10.0.0.3",
       0,
       false,
       {2}},
      {"a connection that has just called goes before a guest whose call took a listen",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kSetUp},
        {"10.0.0.3", Progress::kSent}},
       "10.0.0.4",
       2,
       false,
       {1, 2}},
      {"a guest that sent its dispatch record goes after a set-up that has just taken a listen",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kDispatched},
        {"10.0.0.3", Progress::kSetUp}},
       "10.0.0.4",
       2,
       false,
       {1, 2}},
      {"a set-up that stopped after its dispatch record is as far as any that stopped",
       {{"10.0.0.1", Progress::kDispatched},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kSetUp}},
       "10.0.0.4",
       0,
       true},
      {"a set-up still moving goes after one that stopped",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kSetUp},
        {"10.0.0.3", Progress::kWaitsForLogin}},
       "10.0.0.4",
       0,
       true,
       {1}},
      {"a connection the host has not read yet is spared: a set-up still moving goes",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kSetUp},
        {"10.0.0.3", Progress::kNothingSent}},
       "10.0.0.4",
       1,
       false,
       {1},
       true},
      {"a connection that only just came goes after a caller at its prompt of a fuller address",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kNothingSent}},
       "10.0.0.4",
       0,
       false,
       {},
       true},
      {"a connection that only just came goes after a set-up that stopped",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kNothingSent}},
       "10.0.0.4",
       0,
       true,
       {},
       true},
      {"a connection that only just came goes after one that sent something and stopped",
       {{"10.0.0.1", Progress::kSent},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kNothingSent}},
       "10.0.0.4",
       0,
       true,
       {},
       true},
      {"a set-up the host owes an answer is spared, long as the host takes",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kWaitsForLogin}},
       "10.0.0.4",
       1,
       false,
       {},
       false,
       0},
      {"a caller whose step the host answered has a while for its next",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kSetUp}},
       "10.0.0.4",
       2,
       true,
       {},
       false,
       0,
       0},
      {"in its turn after an answer, a set-up goes after people at their prompt",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kSetUp}},
       "10.0.0.4",
       0,
       false,
       {},
       false,
       2,
       2},
      {"a guest computing its key goes after people at their prompt of a fuller address",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kDispatched}},
       "10.0.0.3",
       0,
       false,
       {},
       false,
       -1,
       -1,
       2},
      {"a guest whose key step is over is a set-up that stopped",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kDispatched}},
       "10.0.0.3",
       2,
       true,
       {},
       false,
       -1,
       -1,
       2,
       1},
      {"after its key, a guest has the usual turn",
       {{"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.1", Progress::kWaitsForLogin},
        {"10.0.0.2", Progress::kDispatched}},
       "10.0.0.3",
       2,
       true,
       {},
       false,
       -1,
       -1,
       2,
       2},
      {"an answer to nothing owed moves nothing",
       {{"10.0.0.1", Progress::kSetUp},
        {"10.0.0.2", Progress::kWaitsForLogin},
        {"10.0.0.3", Progress::kSetUp}},
       "10.0.0.4",
       0,
       true,
       {},
       false,
       -1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.account.Clear();
    // Unchecked callers from the same addresses, at the least progress: a
    // storm of them is no candidate for a checked newcomer's room.
    const Id udp1 = f.account.Open("10.0.0.1", false, Pool::kUnchecked).id;
    const Id udp2 = f.account.Open("10.0.0.3", false, Pool::kUnchecked).id;
    std::vector<Id> ids;
    const auto moving = [&](std::size_t i) {
      return std::find(c.moving.begin(), c.moving.end(), static_cast<int>(i)) != c.moving.end();
    };
    for (const auto& t : c.table) {
      if (c.lastIsFresh && &t == &c.table.back()) break;
      ids.push_back(f.account.Open(t.first).id);
      if (moving(ids.size() - 1)) continue;
      f.account.Advance(ids.back(), t.second);
      f.account.Advance(ids.back(), Progress::kNothingSent);  // never back
    }
    if (c.owed >= 0) f.account.Owes(ids[c.owed], true);
    if (c.keyStep >= 0) {
      f.account.Owes(ids[c.keyStep], true);
      f.account.KeyStep(ids[c.keyStep]);
      f.account.Answered(ids[c.keyStep]);
      if (c.keyThen == 1) f.now += CallerAccount::kKeyStep;
      if (c.keyThen == 2) {
        f.account.Owes(ids[c.keyStep], true);
        f.account.Answered(ids[c.keyStep]);
      }
    }
    // Every caller stopped a while ago, but the moving ones and the fresh one.
    f.now += CallerAccount::kStillMoving;
    for (int i : c.moving) f.account.Advance(ids[i], c.table[i].second);
    if (c.answered >= 0) f.account.Answered(ids[c.answered]);
    if (c.lastIsFresh) ids.push_back(f.account.Open(c.table.back().first).id);
    const CallerAccount::Admission a = f.account.Open(c.newcomer);
    ASSERT_NE(a.id, 0u) << a.refusal;
    EXPECT_EQ(a.madeRoom, ids[c.madeRoom]);
    EXPECT_EQ(a.madeRoomPenalty.count() != 0, c.struck);
    EXPECT_FALSE(f.account.Ending(udp1) || f.account.Ending(udp2));
    EXPECT_EQ(f.account.CallersFrom("10.0.0.1", Pool::kUnchecked), 1u);
    // The unchecked pool is full: its own storm ends its own oldest.
    const CallerAccount::Admission u = f.account.Open("10.0.0.9", false, Pool::kUnchecked);
    EXPECT_EQ(u.madeRoom, udp1);
    EXPECT_EQ(f.account.Count(Pool::kChecked).callers, 3u);
  }
  // Unchecked callers never count against a checked caller's address.
  f.account.Clear();
  f.account.Open("10.0.0.1", false, Pool::kUnchecked);
  f.account.Open("10.0.0.1", false, Pool::kUnchecked);
  EXPECT_EQ(f.account.Open("10.0.0.1", false, Pool::kUnchecked).refusal,
            "2 callers from that address are before their login");
  for (int i = 0; i < 3; ++i) EXPECT_NE(f.account.Open("10.0.0.1").id, 0u);
}

// An address whose checked callers keep being ended or timing out is
// refused for a growing while; a login from it, or a quiet minute, clears
// it; unchecked addresses are never refused for it.
TEST(CallerAccount, AddressesWhoseCallersKeepEndingAreRefusedForAGrowingWhile) {
  AccountFixture f(Bounds(1, 1, 8));
  f.account.SetBounds(Bounds(1, 1, 8), Pool::kUnchecked);
  // One caller from `address` ended to make room or timed out, and gone:
  // the penalty its address got.
  const auto strike = [&](const std::string& address, bool byTimeOut) {
    const Id id = f.account.Open(address).id;
    EXPECT_NE(id, 0u) << address;
    milliseconds got(0);
    if (byTimeOut) {
      got = f.account.TimedOut(id);
    } else {
      // It sent nothing for a while: it stopped.
      f.now += CallerAccount::kStillMoving;
      const CallerAccount::Admission a = f.account.Open("10.9.9." + std::to_string(id % 200));
      EXPECT_EQ(a.madeRoom, id);
      got = a.madeRoomPenalty;
      f.account.Close(a.id);
    }
    f.account.Close(id);
    return got;
  };
  const auto refused = [&](const std::string& address) {
    const CallerAccount::Admission a = f.account.Open(address);
    f.account.Close(a.id);
    return a.penalised;
  };
  std::vector<long> whiles;
  for (int i = 0; i < 8; ++i) {
    whiles.push_back(static_cast<long>(strike("10.0.0.1", i % 2 == 1).count()));
    EXPECT_EQ(refused("10.0.0.1"), whiles.back() != 0) << i;
    EXPECT_FALSE(refused("10.0.0.4"));
    f.now += milliseconds(whiles.back());
    EXPECT_FALSE(refused("10.0.0.1")) << i;
  }
  EXPECT_EQ(whiles, (std::vector<long>{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // A caller strikes once, however it ends.
  const Id twice = f.account.Open("10.0.0.2").id;
  EXPECT_EQ(f.account.TimedOut(twice), milliseconds(0));
  EXPECT_EQ(f.account.TimedOut(twice), milliseconds(0));
  f.account.Close(twice);
  // A login clears its address.
  EXPECT_EQ(strike("10.0.0.2", true), milliseconds(1000));
  f.now += milliseconds(1000);
  std::string cleared;
  EXPECT_TRUE(f.account.LoggedIn(f.account.Open("10.0.0.2").id, &cleared));
  EXPECT_EQ(cleared, "10.0.0.2");
  EXPECT_EQ(strike("10.0.0.2", true), milliseconds(0));
  // Strikes a minute apart never add up.
  f.now += milliseconds(61000);
  EXPECT_EQ(strike("10.0.0.2", true), milliseconds(0));
  // A storm of unchecked callers from one address: never refused for it.
  for (int i = 0; i < 5; ++i) {
    const CallerAccount::Admission a = f.account.Open("10.0.0.3", false, Pool::kUnchecked);
    ASSERT_NE(a.id, 0u);
    EXPECT_EQ(f.account.TimedOut(a.id), milliseconds(0));
    f.account.Release(a.id);
  }
  EXPECT_EQ(f.account.PenaltyLeft("10.0.0.3"), milliseconds(0));
  // Of two addresses remembered at most, the one struck longest ago is
  // forgotten for a third.
  CallerAccount::PenaltyRule small;
  small.free = 0;
  small.addresses = 2;
  f.account.SetPenaltyRule(small);
  for (const char* address : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) strike(address, true);
  EXPECT_EQ(f.account.PenaltyLeft("10.0.1.1"), milliseconds(0));
  EXPECT_GT(f.account.PenaltyLeft("10.0.1.2"), milliseconds(0));
  EXPECT_GT(f.account.PenaltyLeft("10.0.1.3"), milliseconds(0));
}

// Callers the host owes an answer are spared only within the bound that
// protected callers share (of 4 places 3): a table full of them still makes
// room, first among those of the address holding the most, then owed the
// longest (not those that got least far: a guest whose first bytes have
// just come keeps its shelter). A caller ended at its login prompt, or
// while the host owed it an answer, strikes nothing; one that stopped
// before its prompt does.
TEST(CallerAccount, OwedCallersAreSparedWithinABoundAndPeopleEndedLeaveNoStrike) {
  AccountFixture f(Bounds(4, 2, 8));
  CallerAccount::PenaltyRule rule;
  rule.free = 0;  // the first strike brings a penalty
  f.account.SetPenaltyRule(rule);
  const auto owedAt = [&](const char* address, Progress progress) {
    const Id id = f.account.Open(address).id;
    f.account.Advance(id, progress);
    f.account.Owes(id, true);
    return id;
  };
  const Id a = owedAt("10.0.0.1", Progress::kSetUp);
  const Id b1 = owedAt("10.0.0.2", Progress::kSetUp);
  const Id b2 = owedAt("10.0.0.2", Progress::kSetUp);
  const Id c = owedAt("10.0.0.3", Progress::kWaitsForLogin);
  f.now += CallerAccount::kStillMoving;
  // Four owed, three spared: 10.0.0.2 holds the most, b1 is owed the longest.
  CallerAccount::Admission n = f.account.Open("10.0.0.4");
  ASSERT_NE(n.id, 0u);
  EXPECT_EQ(n.madeRoom, b1);
  EXPECT_EQ(n.madeRoomPenalty, milliseconds(0)) << "the host owed it an answer";
  EXPECT_EQ(f.account.PenaltyLeft("10.0.0.2"), milliseconds(0));
  f.account.Close(b1);
  // A protected caller takes one of the three places: of the three owed
  // callers left, b2, of the address whose caller was ended, is no longer
  // spared, though d, whose first bytes have just come, got less far.
  const Id d = n.id;
  f.account.Advance(d, Progress::kSent);
  f.account.Owes(d, true);
  ASSERT_TRUE(f.account.Protect(a));
  f.now += CallerAccount::kStillMoving;
  n = f.account.Open("10.0.0.5");
  EXPECT_EQ(n.madeRoom, b2);
  EXPECT_EQ(n.madeRoomPenalty, milliseconds(0));
  f.account.Close(b2);
  // Answered, c is a person at the prompt (spared while it is its turn to
  // type): it goes only after the caller that sent nothing, which is struck
  // for it.
  f.account.Answered(c);
  f.now += CallerAccount::kStillMoving;
  n = f.account.Open("10.0.0.6");
  EXPECT_NE(n.madeRoom, c);
  EXPECT_NE(n.madeRoomPenalty, milliseconds(0)) << "a connection that sent nothing is struck";
  f.account.Close(n.madeRoom);
  // With every other caller protected or owed, the person at the prompt
  // goes, struck for nothing.
  ASSERT_TRUE(f.account.Protect(n.id));
  f.now += CallerAccount::kStillMoving;
  n = f.account.Open("10.0.0.8");
  EXPECT_EQ(n.madeRoom, c);
  EXPECT_EQ(n.madeRoomPenalty, milliseconds(0)) << "a person at the prompt";
  EXPECT_EQ(f.account.PenaltyLeft("10.0.0.3"), milliseconds(0));
  EXPECT_EQ(f.account.PenaltyLeft("10.0.0.4"), milliseconds(0));
  EXPECT_FALSE(f.account.Ending(d));

  // Beyond the bound, of callers in their turn or owed an answer from
  // addresses holding one each, the one that got least far loses its
  // shelter first, a step owed its answer counted as made: newcomers whose
  // call was taken give way before a guest that went on to its dispatch,
  // though its turn began first, and, as far as they are, before one whose
  // call is read and waits to be taken, owed since later.
  AccountFixture g(Bounds(4, 2, 8));
  const auto inTurn = [&](const char* address, Progress progress) {
    const Id id = g.account.Open(address).id;
    g.account.Advance(id, progress);
    g.account.StepAnswered(id);
    return id;
  };
  const Id guest = inTurn("10.0.0.1", Progress::kDispatched);
  const Id first = inTurn("10.0.0.3", Progress::kSetUp);
  const Id second = inTurn("10.0.0.4", Progress::kSetUp);
  const Id waits = g.account.Open("10.0.0.2").id;
  g.account.Advance(waits, Progress::kSent);
  g.account.Owes(waits, true);
  n = g.account.Open("10.0.0.5");
  EXPECT_EQ(n.madeRoom, first);
  g.account.Close(first);
  n = g.account.Open("10.0.0.6");
  EXPECT_EQ(n.madeRoom, second);
  EXPECT_FALSE(g.account.Ending(guest) || g.account.Ending(waits));

  // Nor is a call the host read and has not taken yet judged less far than
  // a set-up: of the oldest of seven such calls, beyond the bound, and a
  // set-up that came before it, the set-up goes.
  AccountFixture h(Bounds(8, 2, 8));
  const Id setUp = h.account.Open("10.0.1.1").id;
  h.account.Advance(setUp, Progress::kSetUp);
  std::vector<Id> calls;
  for (const char* address :
       {"10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5", "10.0.1.6", "10.0.1.7", "10.0.1.8"}) {
    calls.push_back(h.account.Open(address).id);
    h.account.Advance(calls.back(), Progress::kSent);
    h.account.Owes(calls.back(), true);
  }
  EXPECT_EQ(h.account.Open("10.0.1.9").madeRoom, setUp);
  EXPECT_FALSE(h.account.Ending(calls.front()));
}

// A connection whose call the host has not read yet is not judged while it
// is new: its call may have come a moment after the host's first look, or
// wait on its way to the transport. In a full table whose callers all came
// just now, such connections are spared as callers in their turn are, and
// the caller ended is the one spared longest, struck for nothing; the
// shelter is bounded as the other spared callers' (a table full of such
// connections still makes room, by the one that came first, struck for
// nothing: it has only just come) and lasts as long as a caller counts as
// moving: one silent longer has sent nothing and stopped.
TEST(CallerAccount, ConnectionsWhoseCallWasNotReadAreNotJudged) {
  AccountFixture f(Bounds(4, 2, 8));
  CallerAccount::PenaltyRule rule;
  rule.free = 0;  // the first strike brings a penalty
  f.account.SetPenaltyRule(rule);
  const Id called = f.account.Open("10.0.0.1").id;
  f.account.Advance(called, Progress::kSetUp);  // its call took a listen
  f.account.StepAnswered(called);
  const Id sent = f.account.Open("10.0.0.2").id;
  f.account.Advance(sent, Progress::kSent);  // its bytes read, its call on its way
  const Id b = f.account.Open("10.0.0.3").id;
  const Id c = f.account.Open("10.0.0.4").id;
  CallerAccount::Admission n = f.account.Open("10.0.0.5");
  EXPECT_EQ(n.madeRoom, called);
  EXPECT_EQ(n.madeRoomPenalty, milliseconds(0));
  f.account.Close(called);
  // Four unread, three spared: the one that came first goes, not struck.
  n = f.account.Open("10.0.0.6");
  EXPECT_EQ(n.madeRoom, sent);
  EXPECT_EQ(n.madeRoomPenalty, milliseconds(0));
  f.account.Close(sent);
  // Silent for 2 s, b and c sent nothing and stopped: the oldest goes, struck.
  f.now += CallerAccount::kStillMoving;
  f.account.Advance(n.id, Progress::kSent);
  n = f.account.Open("10.0.0.7");
  EXPECT_EQ(n.madeRoom, b);
  EXPECT_NE(n.madeRoomPenalty, milliseconds(0));
  EXPECT_FALSE(f.account.Ending(c));
}

// Among callers as far of addresses holding as many, the one of the address
// whose callers were ended to make room most often in the last minutes
// goes first: strangers who keep coming back give way before a person who
// came once, however long that person has waited; beyond the bound of
// spared callers, such an address's callers lose their shelter first. Ends
// of callers whose source nothing checked never count for a checked caller
// of the same address.
TEST(CallerAccount, CallersOfAddressesEndedBeforeGoFirst) {
  AccountFixture f(Bounds(3, 2, 8));
  f.account.SetBounds(Bounds(1, 1, 8), Pool::kUnchecked);
  const auto atPrompt = [&](const char* address) {
    const Id id = f.account.Open(address).id;
    f.account.Advance(id, Progress::kWaitsForLogin);
    return id;
  };
  // Datagrams "from" 10.0.0.1 are ended again and again in their own pool.
  for (int i = 0; i < 3; ++i) {
    const Id forged = f.account.Open("10.0.0.1", false, Pool::kUnchecked).id;
    const CallerAccount::Admission other = f.account.Open("10.0.0.9", false, Pool::kUnchecked);
    ASSERT_EQ(other.madeRoom, forged);
    f.account.Release(forged);
    f.account.Release(other.id);
  }
  const Id person = atPrompt("10.0.0.1");
  const Id x = atPrompt("10.0.0.2");
  const Id y = atPrompt("10.0.0.3");
  f.now += CallerAccount::kStillMoving;
  // 10.0.0.3 comes back while it holds one: its own goes (the fuller
  // address), and the one that came back waits at its prompt.
  CallerAccount::Admission n = f.account.Open("10.0.0.3");
  ASSERT_EQ(n.madeRoom, y);
  f.account.Close(y);
  const Id back = n.id;
  f.account.Advance(back, Progress::kWaitsForLogin);
  f.now += CallerAccount::kStillMoving;
  // Each address holds one, all at their prompt: the caller of 10.0.0.3,
  // ended before, goes before the older person and x.
  n = f.account.Open("10.0.0.4");
  EXPECT_EQ(n.madeRoom, back);
  EXPECT_FALSE(f.account.Ending(person) || f.account.Ending(x));

  // Beyond the bound of spared callers (of 4 places 3) the same holds: of
  // four callers in their turn, the one of the address ended before loses
  // its shelter first, though the others' turns began earlier.
  AccountFixture g(Bounds(4, 2, 8));
  std::vector<Id> turns;
  for (const char* address : {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"})
    turns.push_back(g.account.Open(address).id);
  g.now += CallerAccount::kStillMoving;
  n = g.account.Open("10.0.0.3");
  ASSERT_EQ(n.madeRoom, turns[0]);
  g.account.Close(turns[0]);
  turns[0] = n.id;
  for (std::size_t i : {1, 2, 3, 0}) {
    g.account.Advance(turns[i], Progress::kSetUp);
    g.account.StepAnswered(turns[i]);
  }
  EXPECT_EQ(g.account.Open("10.0.0.7").madeRoom, turns[0]);

  // Within that bound too: a person at its prompt, two callers in their
  // turn and the connection just come back from an address ended before,
  // its call unread, fill the spared places. The one that came back goes,
  // not the person, the only caller not spared.
  AccountFixture h(Bounds(4, 2, 8));
  const Id waiting = h.account.Open("10.0.0.1").id;
  h.account.Advance(waiting, Progress::kWaitsForLogin);
  std::vector<Id> others;
  for (const char* address : {"10.0.0.3", "10.0.0.4", "10.0.0.5"})
    others.push_back(h.account.Open(address).id);
  h.now += CallerAccount::kStillMoving;
  n = h.account.Open("10.0.0.3");
  ASSERT_EQ(n.madeRoom, others[0]);
  h.account.Close(others[0]);
  const Id cameBack = n.id;
  for (std::size_t i : {1, 2}) {
    h.account.Advance(others[i], Progress::kSetUp);
    h.account.StepAnswered(others[i]);
  }
  EXPECT_EQ(h.account.Open("10.0.0.6").madeRoom, cameBack);
  EXPECT_FALSE(h.account.Ending(waiting));

  // A login from an address: its callers ended before count no more, and
  // its next caller, a person at its prompt, goes after strangers at
  // theirs from addresses with none ended, also once it is the oldest.
  AccountFixture i(Bounds(3, 2, 8));
  const auto promptAt = [&](const char* address) {
    const CallerAccount::Admission in = i.account.Open(address);
    i.account.Advance(in.id, Progress::kWaitsForLogin);
    if (in.madeRoom != 0) i.account.Close(in.madeRoom);
    return in;
  };
  const Id first = promptAt("10.0.0.1").id;
  promptAt("10.0.0.2");
  promptAt("10.0.0.7");
  i.now += CallerAccount::kStillMoving;
  ASSERT_EQ(promptAt("10.0.0.3").madeRoom, first);
  const CallerAccount::Admission login = i.account.Open("10.0.0.1");
  i.account.Close(login.madeRoom);
  ASSERT_FALSE(i.account.LoggedIn(login.id));
  const Id guest = promptAt("10.0.0.1").id;
  for (const char* address : {"10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
    SCOPED_TRACE(address);
    i.now += CallerAccount::kStillMoving;
    const CallerAccount::Admission in = promptAt(address);
    EXPECT_NE(in.madeRoom, 0u);
    EXPECT_NE(in.madeRoom, guest);
  }
  EXPECT_FALSE(i.account.Ending(guest));
}

// Random callers of two pools, holdings, logins, protections, progress,
// time-outs and ends against the rules: the bounds of each pool always
// hold, a refusal has its reason in the table's state, the caller that makes
// room is of the newcomer's pool, got least far, and among those as far is
// of the address holding the most, then (among callers still moving or at
// their prompt) the one that got least far, then the oldest (a caller owed
// an answer, or that got further, or whose step the host answered, in the
// last 2 s counts as still moving, as far as a session at its login prompt
// and a connection that came in them), never a protected
// one, nor one the host owes an answer while such callers are within their
// bound; a penalty refuses only a checked address whose callers kept
// ending (stopped before their prompt) or timing out since its last login;
// and everything given back leaves an empty table.
// ZELVO_ACCOUNT_SEED replays a run; ZELVO_ACCOUNT_STEPS lengthens it.
TEST(CallerAccount, RandomCallersKeepTheRules) {
  const char* seedText = std::getenv("ZELVO_ACCOUNT_SEED");
  const unsigned seed = seedText != nullptr
                            ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                            : std::random_device{}();
  const char* stepsText = std::getenv("ZELVO_ACCOUNT_STEPS");
  const unsigned steps =
      stepsText != nullptr ? static_cast<unsigned>(std::strtoul(stepsText, nullptr, 10)) : 200000;
  std::cout << "seed " << seed << " (ZELVO_ACCOUNT_SEED replays it)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const CallerAccount::Bounds bounds[2] = {Bounds(8, 3, 3), Bounds(4, 2, 2)};
  const Pool pools[2] = {Pool::kChecked, Pool::kUnchecked};
  AccountFixture f(bounds[0]);
  f.account.SetBounds(bounds[1], Pool::kUnchecked);
  CallerAccount::PenaltyRule rule;
  f.account.SetPenaltyRule(rule);

  // What the test knows of each caller it was given.
  struct Known {
    std::string address;
    unsigned pool = 0;
    unsigned progress = 0;
    bool struck = false;
    std::chrono::steady_clock::time_point since, advanced;
    bool own = true;
    bool ending = false;
    unsigned held = 0;
    unsigned protects = 0;
    bool owed = false;
    std::chrono::steady_clock::time_point owedSince;
    bool answered = false;
    std::chrono::steady_clock::time_point answeredAt;
  };
  std::map<Id, Known> known;
  // Per checked address, the times its callers struck since its last login.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> strikes;
  // Per pool and address, the times its callers were ended to make room.
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> ends[2];
  const auto endsOf = [&](unsigned pool, const std::string& address,
                          std::chrono::steady_clock::time_point now) {
    unsigned n = 0;
    for (auto t : ends[pool][address]) n += now - t < std::chrono::minutes(5);
    return std::min(n, 64u);
  };
  // Per pool and address, when a login last came from it: its ends before
  // count no more, and for 5 minutes its callers go after strangers'.
  std::map<std::string, std::chrono::steady_clock::time_point> logins[2];
  const auto loggedIn = [&](unsigned pool, const std::string& address,
                            std::chrono::steady_clock::time_point now) {
    auto it = logins[pool].find(address);
    return it != logins[pool].end() && now - it->second < std::chrono::minutes(5);
  };
  const auto callers = [&](unsigned pool) {
    std::map<std::string, unsigned> n;
    for (const auto& k : known)
      if (!k.second.ending && k.second.pool == pool) ++n[k.second.address];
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
  // Still moving: owed an answer, or a step beyond its first bytes (or the
  // host's answer to one) lately.
  const auto moving = [&](const Known& k, std::chrono::steady_clock::time_point now) {
    return k.owed || (k.progress != 0 && now - k.advanced < CallerAccount::kStillMoving);
  };
  // How far a caller counts: sessions at their prompt, callers still
  // moving and connections that just came furthest.
  const auto rank = [&](const Known& k, std::chrono::steady_clock::time_point now) {
    if (k.progress == 4 || moving(k, now) || now - k.advanced < CallerAccount::kStillMoving)
      return 3u;
    return std::min(k.progress, 2u);
  };
  // A connection that came in the last 2 s whose call was not read yet.
  const auto unread = [&](const Known& k, std::chrono::steady_clock::time_point now) {
    return k.own && k.progress <= 1 && !k.answered && now - k.since < CallerAccount::kStillMoving;
  };
  const auto strike = [&](Known& k, std::chrono::steady_clock::time_point at) {
    if (k.pool == 0 && !k.struck) strikes[k.address].push_back(at);
    k.struck = true;
  };

  for (unsigned step = 0; step < steps && !HasFailure(); ++step) {
    const unsigned what = random() % 100;
    if (what < 30) {
      const std::string address = "10.0.0." + std::to_string(1 + random() % 6);
      const unsigned pool = random() % 3 == 0 ? 1 : 0;
      const CallerAccount::Bounds& b = bounds[pool];
      const bool own = random() % 4 != 0;
      std::map<std::string, unsigned> before = callers(pool);
      unsigned live = 0, ending = 0;
      for (const auto& k : known)
        if (k.second.pool == pool) (k.second.ending ? ending : live) += 1;
      const auto arrived = f.now + milliseconds(1);
      const CallerAccount::Admission a = f.account.Open(address, own, pools[pool]);
      if (a.id == 0) {
        if (a.penalised) {
          // Only a checked address whose callers kept ending, lately.
          const auto& times = strikes[address];
          ASSERT_EQ(pool, 0u) << "step " << step << ": an unchecked address was penalised";
          ASSERT_GT(times.size(), rule.free) << "step " << step;
          ASSERT_LT(arrived - times.back(), rule.most) << "step " << step;
          continue;
        }
        // Refused only for a reason the table shows.
        // Protected callers never fill the table: a full one refuses only
        // while too many ended callers are still closing.
        const bool atBound = before[address] >= b.perAddress;
        const bool full = live >= b.total && ending >= b.ending;
        ASSERT_TRUE(atBound || full) << "step " << step << ": " << a.refusal;
        continue;
      }
      ASSERT_LT(before[address], b.perAddress) << "step " << step;
      if (live >= b.total) {
        ASSERT_NE(a.madeRoom, 0u) << "step " << step;
        ASSERT_LT(ending, b.ending) << "step " << step;
      } else {
        ASSERT_EQ(a.madeRoom, 0u) << "step " << step;
      }
      if (a.madeRoom != 0) {
        ASSERT_EQ(known.count(a.madeRoom), 1u);
        Known& v = known[a.madeRoom];
        ASSERT_EQ(v.pool, pool) << "step " << step << ": a caller of another pool made room";
        ASSERT_FALSE(v.ending);
        ASSERT_EQ(v.protects, 0u) << "a caller whose login is being decided made room";
        ++before[address];
        // The callers owed an answer (or answered in the last 2 s, or not
        // read yet) beyond the places that protected ones leave of the most
        // spared: those of the addresses holding the most, then ended most
        // often, then that got least far (a step owed its answer counted as
        // made, a connection not read yet as one whose call is owed), then
        // spared longest.
        const auto sparedSince = [&](const Known& k) {
          return k.owed ? k.owedSince : unread(k, arrived) ? k.since : k.answeredAt;
        };
        const auto reached = [&](const Known& k) {
          return unread(k, arrived) && !k.owed ? 2u : k.progress + (k.owed ? 1u : 0u);
        };
        std::vector<std::pair<Id, const Known*>> owed;
        unsigned protectedNow = 0;
        for (const auto& k : known) {
          if (k.second.pool != pool || k.second.ending) continue;
          if (k.second.protects != 0)
            ++protectedNow;
          else if (k.second.owed || unread(k.second, arrived) ||
                   (k.second.answered &&
                    arrived - k.second.answeredAt < CallerAccount::kStillMoving))
            owed.emplace_back(k.first, &k.second);
        }
        const unsigned most = b.total - std::max(1u, b.total / 4);
        const unsigned sparedRoom = most > protectedNow ? most - protectedNow : 0;
        std::sort(owed.begin(), owed.end(), [&](const auto& x, const auto& y) {
          const unsigned hx = before[x.second->address], hy = before[y.second->address];
          if (hx != hy) return hx > hy;
          const unsigned ex = endsOf(pool, x.second->address, arrived),
                         ey = endsOf(pool, y.second->address, arrived);
          if (ex != ey) return ex > ey;
          const bool lx = loggedIn(pool, x.second->address, arrived),
                     ly = loggedIn(pool, y.second->address, arrived);
          if (lx != ly) return ly;
          const unsigned px = reached(*x.second), py = reached(*y.second);
          if (px != py) return px < py;
          return sparedSince(*x.second) < sparedSince(*y.second);
        });
        std::set<Id> spared;
        for (std::size_t i = owed.size() > sparedRoom ? owed.size() - sparedRoom : 0;
             i < owed.size(); ++i)
          spared.insert(owed[i].first);
        // Of the callers not spared, the one that goes first: least far,
        // then of the address holding the most, then (moving or at their
        // prompt) least far, then of the address ended most often, then
        // the oldest.
        const auto goesFirst = [&](const Known& x, const Known& y) {
          const unsigned rx = rank(x, arrived), ry = rank(y, arrived);
          if (rx != ry) return rx < ry;
          const unsigned hx = before[x.address], hy = before[y.address];
          if (hx != hy) return hx > hy;
          if (rx == 3 && x.progress + x.owed != y.progress + y.owed)
            return x.progress + x.owed < y.progress + y.owed;
          const unsigned ex = endsOf(pool, x.address, arrived),
                         ey = endsOf(pool, y.address, arrived);
          if (ex != ey) return ex > ey;
          const bool lx = loggedIn(pool, x.address, arrived),
                     ly = loggedIn(pool, y.address, arrived);
          if (lx != ly) return ly;
          return x.since < y.since;
        };
        const Known* first = nullptr;
        for (const auto& k : known)
          if (k.second.pool == pool && !k.second.ending && k.second.protects == 0 &&
              spared.count(k.first) == 0 && (first == nullptr || goesFirst(k.second, *first)))
            first = &k.second;
        // Spared callers of addresses ended more often than its address
        // may go in its place.
        const auto couldGo = [&](Id id, const Known& k) {
          return spared.count(id) == 0 ||
                 (first != nullptr &&
                  endsOf(pool, k.address, arrived) > endsOf(pool, first->address, arrived));
        };
        ASSERT_TRUE(couldGo(a.madeRoom, v))
            << "step " << step << ": a caller the host owes an answer made room";
        // No other caller that could have gone got less far, or as far
        // and is of an address holding more, or as many and (among those
        // moving or at their prompt) got less far, or as far and is of an
        // address whose callers were ended more often lately, or as often
        // and is older.
        for (const auto& k : known) {
          if (k.first == a.madeRoom || k.second.pool != pool || k.second.ending ||
              k.second.protects != 0 || !couldGo(k.first, k.second))
            continue;
          ASSERT_GE(rank(k.second, arrived), rank(v, arrived)) << "step " << step;
          if (rank(k.second, arrived) != rank(v, arrived)) continue;
          const unsigned other = before[k.second.address], victim = before[v.address];
          ASSERT_LE(other, victim) << "step " << step << ": " << k.second.address << " holds "
                                   << other << ", " << v.address << " " << victim;
          if (other != victim) continue;
          if (rank(v, arrived) == 3) {
            // A step the host owes its answer counts as made.
            const unsigned reachedOther = k.second.progress + k.second.owed,
                           reachedVictim = v.progress + v.owed;
            ASSERT_GE(reachedOther, reachedVictim) << "step " << step;
            if (reachedOther != reachedVictim) continue;
          }
          const unsigned otherEnds = endsOf(pool, k.second.address, arrived),
                         victimEnds = endsOf(pool, v.address, arrived);
          ASSERT_LE(otherEnds, victimEnds) << "step " << step;
          if (otherEnds != victimEnds) continue;
          const bool otherIn = loggedIn(pool, k.second.address, arrived),
                     victimIn = loggedIn(pool, v.address, arrived);
          ASSERT_TRUE(otherIn || !victimIn) << "step " << step;
          if (otherIn != victimIn) continue;
          ASSERT_GT(k.second.since, v.since) << "step " << step;
        }
        const auto& times = strikes[v.address];
        const size_t chain =
            times.empty() || arrived - times.back() > rule.memory ? 0 : times.size();
        const bool inTurn = v.answered && arrived - v.answeredAt < CallerAccount::kStillMoving;
        const bool strikes = !moving(v, arrived) && !inTurn && v.progress != 4 &&
                             arrived - v.since >= CallerAccount::kStillMoving;
        ASSERT_EQ(a.madeRoomPenalty.count() != 0,
                  pool == 0 && strikes && !v.struck && chain >= rule.free)
            << "step " << step;
        if (strikes) strike(v, arrived);
        ends[pool][v.address].push_back(arrived);
        v.ending = true;
        settle(a.madeRoom);
      }
      Known k;
      k.address = address;
      k.pool = pool;
      k.since = k.advanced = arrived;
      k.own = own;
      k.held = own ? 0 : 1;
      known[a.id] = k;
    } else if (what < 45) {
      const Id id = pick();
      if (id == 0) continue;
      ASSERT_TRUE(f.account.Hold(id));
      ++known[id].held;
    } else if (what < 62) {
      const Id id = pick();
      if (id == 0 || known[id].held == 0) continue;
      f.account.Release(id);
      --known[id].held;
      settle(id);
    } else if (what < 74) {
      const Id id = pick();
      if (id == 0 || !known[id].own) continue;
      f.account.Close(id);
      known[id].own = false;
      settle(id);
    } else if (what < 78) {
      const Id id = pick();
      if (id == 0) continue;
      std::string cleared;
      const bool had = known[id].pool == 0 && !strikes[known[id].address].empty();
      EXPECT_EQ(f.account.LoggedIn(id, &cleared), had) << "step " << step;
      if (known[id].pool == 0) strikes.erase(known[id].address);
      ends[known[id].pool].erase(known[id].address);
      logins[known[id].pool][known[id].address] = f.now;
      known.erase(id);
    } else if (what < 84) {
      const Id id = pick();
      if (id == 0) continue;
      const unsigned pool = known[id].pool;
      unsigned protectedNow = 0;
      for (const auto& k : known)
        protectedNow += k.second.pool == pool && !k.second.ending && k.second.protects != 0;
      if (f.account.Protect(id)) {
        ++known[id].protects;
      } else {
        // Refused only for a new protection beyond the bound of its pool
        // (of 8 places 6, of 4 places 3).
        ASSERT_EQ(known[id].protects, 0u) << "step " << step;
        ASSERT_FALSE(known[id].ending) << "step " << step;
        ASSERT_GE(protectedNow, bounds[pool].total - std::max(1u, bounds[pool].total / 4))
            << "step " << step;
      }
    } else if (what < 88) {
      const Id id = pick();
      if (id == 0 || known[id].protects == 0) continue;
      f.account.Unprotect(id);
      --known[id].protects;
    } else if (what < 91) {
      const Id id = pick();
      if (id == 0) continue;
      const unsigned to = random() % 5;
      const auto at = f.now + milliseconds(1);
      f.account.Advance(id, static_cast<Progress>(to));
      if (to > known[id].progress) {
        known[id].progress = to;
        known[id].advanced = at;
      }
    } else if (what < 94) {
      // The host comes to owe a caller an answer, drops what it owed, or
      // answers it (or a step it had not marked).
      const Id id = pick();
      if (id == 0) continue;
      Known& k = known[id];
      const auto at = f.now + milliseconds(1);
      switch (random() % 4) {
        case 0:
          f.account.Owes(id, true);
          if (!k.owed) k.owedSince = at;
          k.owed = true;
          break;
        case 1:
          f.account.Owes(id, false);
          k.owed = false;
          break;
        case 2:
          // A step answered as soon as it came: its turn, owed or not.
          f.account.StepAnswered(id);
          k.advanced = k.answeredAt = at;
          k.answered = true;
          k.owed = false;
          break;
        default:
          f.account.Answered(id);
          if (k.owed) {
            k.advanced = k.answeredAt = at;
            k.answered = true;
          }
          k.owed = false;
      }
      ASSERT_EQ(f.account.Owed(id), k.owed) << "step " << step;
    } else if (what < 97) {
      const Id id = pick();
      if (id == 0) continue;
      const auto at = f.now + milliseconds(1);
      f.account.TimedOut(id);
      strike(known[id], at);
    } else {
      // Time passes: penalties run out, old strikes are forgotten.
      f.now += milliseconds(random() % 20000);
    }
    // Strikes older than the memory, counted back from the last, are gone.
    for (auto& s : strikes) {
      auto& times = s.second;
      for (size_t i = times.size(); i > 1; --i)
        if (times[i - 1] - times[i - 2] > rule.memory) {
          times.erase(times.begin(), times.begin() + static_cast<long>(i - 1));
          break;
        }
    }
    // The bounds hold, and the account agrees with what it handed out.
    for (unsigned pool = 0; pool < 2; ++pool) {
      unsigned live = 0, ending = 0;
      for (const auto& k : known) {
        if (k.second.pool != pool) continue;
        (k.second.ending ? ending : live) += 1;
        ASSERT_TRUE(f.account.Known(k.first)) << "step " << step;
        ASSERT_EQ(f.account.Ending(k.first), k.second.ending) << "step " << step;
      }
      for (const auto& n : callers(pool)) {
        ASSERT_LE(n.second, bounds[pool].perAddress) << "step " << step;
        ASSERT_EQ(f.account.CallersFrom(n.first, pools[pool]), n.second) << "step " << step;
      }
      ASSERT_LE(live, bounds[pool].total) << "step " << step;
      ASSERT_LE(ending, bounds[pool].ending) << "step " << step;
      ASSERT_EQ(f.account.Count(pools[pool]).callers, live) << "step " << step;
      ASSERT_EQ(f.account.Count(pools[pool]).ending, ending) << "step " << step;
      ASSERT_LE(f.account.Count(pools[pool]).protectedCallers,
                bounds[pool].total - std::max(1u, bounds[pool].total / 4))
          << "step " << step;
    }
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
