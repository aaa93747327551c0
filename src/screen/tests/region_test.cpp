// The changed-region grid over the in-memory display: which tiles repaints
// mark, the order reads hand them out, and the background walk.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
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

// A display whose repaints come on threads of their own while the grid asks
// it anything, as a real display's may, and whose reports run under its own
// lock, as the in-memory display's do. A grid that asked it while holding
// the lock its callback takes would leave the report waiting, and a display
// that then took its own lock would never answer again.
class ReportingScreen : public platform::screen::ScreenSystem {
 public:
  ~ReportingScreen() override {
    for (auto& t : threads_) t.join();
  }
  // Whether a report waited for the grid while the grid was asking.
  bool ReportWaited() const { return waited_; }
  // Lets the repaints reported while asking finish.
  void Settle() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  bool DisplaySize(uint16_t* width, uint16_t* height) override {
    ReportMeanwhile();
    return inner_.DisplaySize(width, height);
  }
  bool Capture(platform::screen::Image* image) override { return inner_.Capture(image); }
  bool CaptureAreas(platform::screen::Image* image, const platform::screen::Area* areas,
                    size_t count) override {
    return inner_.CaptureAreas(image, areas, count);
  }
  std::unique_ptr<platform::screen::DamageWatch> WatchDamage(
      platform::screen::DamageCallback callback) override {
    ReportMeanwhile();
    // A report left waiting holds this display's lock: registering now would
    // wait for ever, so this display reports nothing more.
    if (waited_) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_++;
    callbacks_[id] = std::move(callback);
    return std::make_unique<Watch>(this, id);
  }
  bool GetPower(platform::screen::PowerSetting s, uint32_t* v) override {
    return inner_.GetPower(s, v);
  }
  bool SetPower(platform::screen::PowerSetting s, uint32_t v) override {
    return inner_.SetPower(s, v);
  }
  void EndScreenSaver() override {}

 private:
  class Watch : public platform::screen::DamageWatch {
   public:
    Watch(ReportingScreen* owner, int id) : owner_(owner), id_(id) {}
    ~Watch() override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->callbacks_.erase(id_);
    }

   private:
    ReportingScreen* owner_;
    int id_;
  };
  // Reports a repaint to every registration from another thread, under this
  // display's lock, and waits for it; a report still waiting after a long
  // while is taken as waiting on the grid.
  void ReportMeanwhile() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    threads_.emplace_back([this, done] {
      std::lock_guard<std::mutex> lock(mutex_);
      const Rect r{0, 0, 1, 1};
      for (auto& entry : callbacks_) entry.second(&r, 1);
      done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) waited_ = true;
  }

  MemoryScreenSystem inner_{640, 480};
  std::mutex mutex_;
  std::map<int, platform::screen::DamageCallback> callbacks_;
  int next_ = 0;
  std::vector<std::thread> threads_;
  bool waited_ = false;
};

// A start (the first, and again on a display of a new size) asks the display
// without holding the grid, so repaints reported meanwhile go through.
TEST(GridOnADisplay, StartsWhileRepaintsAreReported) {
  ReportingScreen screen;
  platform::screen::SetScreenSystemForTesting(&screen);
  TKyRegionContext* grid = KyRegionCreate();
  ASSERT_EQ(KyRegionStart(grid, 32, 32, false), 1);
  ASSERT_EQ(KyRegionStart(grid, 32, 32, false), 1);
  screen.Settle();
  EXPECT_FALSE(screen.ReportWaited());
  EXPECT_EQ(KyRegionRunning(grid), 1);
  KyRegionDestroy(grid);
  platform::screen::SetScreenSystemForTesting(nullptr);
}

}  // namespace
