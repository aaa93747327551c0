#include "base/util/repeat_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A summariser with a 10 s window on a clock the test moves.
struct Fixture {
  explicit Fixture(std::size_t keys = 64,
                   RepeatSummary::WhenFull whenFull = RepeatSummary::WhenFull::kCountTogether)
      : summary(
            milliseconds(10000), keys, [this] { return now; }, whenFull) {}
  // One refusal after `ms` more: "full" or "counted", then any summary lines.
  std::string Note(long ms, const std::string& kind, const std::string& address) {
    now += milliseconds(ms);
    std::vector<std::string> ended;
    std::string r = summary.Note(kind, address, &ended) ? "full" : "counted";
    for (const std::string& line : ended) r += " | " + line;
    return r;
  }
  std::chrono::steady_clock::time_point now{};
  RepeatSummary summary;
};

TEST(RepeatSummary, RepeatsWithinTheWindowAreCountedAndSummarisedOnce) {
  Fixture f;
  struct Step {
    long ms;
    const char* kind;
    const char* address;
    std::string result;
  };
  const std::vector<Step> steps = {
      {0, "cap", "10.0.0.2", "full"},
      {100, "cap", "10.0.0.2", "counted"},
      {100, "cap", "10.0.0.3", "full"},   // another address: its own window
      {100, "busy", "10.0.0.2", "full"},  // another kind: its own window
      {5000, "cap", "10.0.0.2", "counted"},
      {4600, "cap", "10.0.0.2", "counted"},  // 9.9 s after the first
      // The first window has ended: summarised, and this one logged in full.
      {200, "cap", "10.0.0.2", "full | cap: 3 more from 10.0.0.2 in the last 11 s"},
      // 10.0.0.3 and "busy" had no repeats: their windows end without a line.
      {100, "cap", "10.0.0.3", "full"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(f.Note(steps[i].ms, steps[i].kind, steps[i].address), steps[i].result) << i;

  // The last burst is summarised without a further refusal.
  f.Note(100, "cap", "10.0.0.2");
  f.now += milliseconds(20000);
  EXPECT_EQ(f.summary.Ended(),
            std::vector<std::string>{"cap: 1 more from 10.0.0.2 in the last 21 s"});
  EXPECT_TRUE(f.summary.Ended().empty());
}

// Beyond the table's bound, new addresses share one window per kind.
TEST(RepeatSummary, AddressesBeyondTheTableAreCountedTogether) {
  Fixture f(2);
  EXPECT_EQ(f.Note(0, "cap", "a"), "full");
  EXPECT_EQ(f.Note(0, "cap", "b"), "full");
  EXPECT_EQ(f.Note(0, "cap", "c"), "full");
  for (const char* address : {"c", "d", "e"}) EXPECT_EQ(f.Note(0, "cap", address), "counted");
  EXPECT_EQ(f.Note(0, "cap", "a"), "counted");
  f.now += milliseconds(10000);
  EXPECT_EQ(f.summary.Ended(),
            (std::vector<std::string>{"cap: 1 more from a in the last 10 s",
                                      "cap: 3 more from other addresses in the last 10 s"}));
  // The table is free again.
  EXPECT_EQ(f.Note(0, "cap", "d"), "full");
}

// A summariser that lets its oldest pair go keeps every line's address: a
// new pair is logged in full, the one followed longest told with its count.
TEST(RepeatSummary, BeyondTheTableTheOldestPairIsToldAndLetGo) {
  Fixture f(2, RepeatSummary::WhenFull::kLetOldestGo);
  EXPECT_EQ(f.Note(0, "cap", "a"), "full");
  EXPECT_EQ(f.Note(1000, "cap", "b"), "full");
  EXPECT_EQ(f.Note(1000, "cap", "a"), "counted");
  EXPECT_EQ(f.Note(1000, "cap", "a"), "counted");
  EXPECT_EQ(f.Note(500, "cap", "c"), "full | cap: 2 more from a in the last 4 s");
  // "b" counted nothing: let go without a line.
  EXPECT_EQ(f.Note(0, "busy", "a"), "full");
  EXPECT_EQ(f.Note(0, "cap", "c"), "counted");
  f.now += milliseconds(10000);
  EXPECT_EQ(f.summary.Ended(), std::vector<std::string>{"cap: 1 more from c in the last 10 s"});
}

// Callers that make every line of their own (a kind per address, as a
// refusal whose reason named its address did) still get a bounded table
// and a bounded number of lines in full.
TEST(RepeatSummary, ATableAndItsFullLinesStayBoundedWhateverTheKinds) {
  Fixture f(256);
  std::size_t full = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    full += f.Note(1, "refused (" + address + ")", address) == "full" ? 1 : 0;
  }
  EXPECT_LE(full, 256u + RepeatSummary::kMaxKinds);
  f.now += milliseconds(10000);
  const std::vector<std::string> lines = f.summary.Ended();
  ASSERT_EQ(lines.size(), 1u);
  // 712 ms after its first line (counted, not logged) the last of them.
  EXPECT_EQ(lines[0], "Other repeated lines: " + std::to_string(1000 - full) +
                          " more from other addresses in the last 11 s");
}

}  // namespace
