// The changed-region grid over the in-memory display: which tiles repaints
// mark, the order reads hand them out, and the background walk.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/screen/memory_screen.hpp"
#include "screen/region.hpp"

namespace {

using platform::screen::MemoryScreenSystem;
using platform::screen::Rect;

class Grid : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_unique<MemoryScreenSystem>(1440, 900);
    platform::screen::SetScreenSystemForTesting(screen_.get());
    grid_ = KyRegionCreate();
    ASSERT_EQ(KyRegionStart(grid_, 32, 32, true), 1);
  }
  void TearDown() override {
    KyRegionDestroy(grid_);
    EXPECT_EQ(screen_->Watchers(), 0u);
    platform::screen::SetScreenSystemForTesting(nullptr);
  }
  // Reads until the grid has nothing; the tiles in order.
  std::vector<std::pair<int, int>> ReadAll() {
    std::vector<std::pair<int, int>> tiles;
    uint16_t c = 0, r = 0;
    while (KyRegionRead(grid_, &c, &r)) tiles.push_back({c, r});
    return tiles;
  }
  // Reads up to the first read that gives nothing: the marked tiles only.
  std::set<std::pair<int, int>> ReadChanged() {
    std::set<std::pair<int, int>> tiles;
    uint16_t c = 0, r = 0;
    while (KyRegionRead(grid_, &c, &r)) tiles.insert({c, r});
    return tiles;
  }

  std::unique_ptr<MemoryScreenSystem> screen_;
  TKyRegionContext* grid_ = nullptr;
};

TEST_F(Grid, StartHandsOutEveryTileInOrderThenOneWalkThenNothing) {
  const auto first = ReadAll();  // all tiles, then a 0
  ASSERT_EQ(first.size(), 45u * 29u);
  for (size_t i = 0; i < first.size(); ++i)
    ASSERT_EQ(first[i], std::make_pair(int(i % 45), int(i / 45)));
  const auto walk = ReadAll();  // the background walk
  EXPECT_EQ(walk, first);
  EXPECT_TRUE(ReadAll().empty());
}

TEST_F(Grid, RepaintsMarkTheTilesTheyTouch) {
  struct Case {
    Rect rect;
    std::set<std::pair<int, int>> tiles;
  } cases[] = {
      {{0, 0, 1, 1}, {{0, 0}}},
      {{31, 31, 2, 2}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {{10, 10, 0, 5}, {}},                 // zero width
      {{10, 10, 5, 0}, {}},                 // zero height
      {{10.5, 40, 0.5, 1}, {{0, 1}}},       // half a point still marks point 10
      {{-100, -100, 50, 50}, {}},           // another display, left and above
      {{1440, 0, 100, 100}, {}},            // another display, right
      {{1430, 890, 500, 500}, {{44, 27}, {44, 28}}},  // clamped to the screen
      {{-20, 895, 40, 40}, {{0, 27}, {0, 28}}},
      {{1e12, -1e12, 1e13, 1e13}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x"
                                      << c.rect.height);
    ReadAll();
    ReadAll();
    screen_->Damage(c.rect);
    // The first read that gives nothing ends the marked tiles.
    EXPECT_EQ(ReadChanged(), c.tiles);
  }
}

TEST_F(Grid, ChangedTilesComeRoundRobinFromTheLastFoundAndInterruptTheWalk) {
  ReadAll();
  uint16_t c = 0, r = 0;
  // Three walk tiles, then a change interrupts the walk.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(KyRegionRead(grid_, &c, &r), 1);
  screen_->Damage({320, 0, 1, 1});  // tile 10
  screen_->Damage({32, 0, 1, 1});   // tile 1
  ASSERT_EQ(KyRegionRead(grid_, &c, &r), 1);
  EXPECT_EQ(c, 1);
  screen_->Damage({0, 0, 1, 1});  // behind the cursor: found on the wrap-around
  ASSERT_EQ(KyRegionRead(grid_, &c, &r), 1);
  EXPECT_EQ(c, 10);
  ASSERT_EQ(KyRegionRead(grid_, &c, &r), 1);
  EXPECT_EQ(c, 0);
  // Changes exhausted: the read that finds none gives nothing, then a whole
  // walk follows, from where the interrupted one stopped.
  EXPECT_TRUE(ReadAll().empty());
  const auto walk = ReadAll();
  ASSERT_EQ(walk.size(), 45u * 29u);
  EXPECT_EQ(walk.front(), std::make_pair(3, 0));
}

TEST_F(Grid, StoppedGridIgnoresRepaintsAndInvalidHandlesGiveZero) {
  uint16_t c = 0, r = 0;
  EXPECT_EQ(KyRegionRead(grid_, nullptr, &r), 0);
  ASSERT_EQ(KyRegionStop(grid_), 1);
  EXPECT_EQ(screen_->Watchers(), 0u);
  EXPECT_EQ(KyRegionRunning(grid_), 0);
  EXPECT_EQ(KyRegionRead(grid_, &c, &r), 0);
  EXPECT_EQ(KyRegionReset(grid_), 0);
  EXPECT_EQ(KyRegionStart(grid_, 0, 32, true), 0);
  EXPECT_EQ(KyRegionRead(nullptr, &c, &r), 0);
  EXPECT_EQ(KyRegionStart(nullptr, 32, 32, true), 0);
  // Restarted without a background walk: the first tiles, then nothing.
  ASSERT_EQ(KyRegionStart(grid_, 32, 32, false), 1);
  EXPECT_EQ(ReadAll().size(), 45u * 29u);
  EXPECT_TRUE(ReadAll().empty());
  ASSERT_EQ(KyRegionReset(grid_), 1);
  EXPECT_EQ(ReadAll().size(), 45u * 29u);
}

}  // namespace
