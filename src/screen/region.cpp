#include "screen/region.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {
constexpr uint32_t kMagic = 837141;
}

struct TKyRegionContext {
  uint32_t magic = kMagic;
  bool running = false;
  bool accepting = false;
  uint16_t screen_width = 0, screen_height = 0;
  uint16_t tile_width = 0, tile_height = 0;
  uint16_t across = 0, down = 0, count = 0;
  uint16_t cursor = 0;
  std::vector<uint8_t> flags;
  bool pending = false;
  bool full_refresh = false;
  uint16_t walk_count = 0, walk_cursor = 0;
  // Counts stops, so that a start knows whether another stop or start came
  // while it asked the screen system without the lock.
  uint64_t stops = 0;
  std::mutex lock;
  std::unique_ptr<platform::screen::DamageWatch> watch;
};

namespace {

bool Valid(const TKyRegionContext* h) { return h != nullptr && h->magic == kMagic; }

// The stop step, with the lock held. The damage registration is handed back
// so the caller ends it after unlocking: ending it waits for a running
// callback, which takes this lock.
std::unique_ptr<platform::screen::DamageWatch> StopLocked(TKyRegionContext* h) {
  h->accepting = false;
  ++h->stops;
  if (h->running) {
    h->running = false;
    h->flags.clear();
    h->flags.shrink_to_fit();
  }
  return std::move(h->watch);
}

}  // namespace

extern "C" {

TKyRegionContext* KyRegionCreate(void) { return new (std::nothrow) TKyRegionContext; }

int KyRegionDestroy(TKyRegionContext* h) {
  if (!Valid(h)) return 0;
  std::unique_ptr<platform::screen::DamageWatch> watch;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    watch = StopLocked(h);
  }
  watch.reset();
  h->magic = 0;
  delete h;
  return 1;
}

int KyRegionStart(TKyRegionContext* h, uint16_t tile_width, uint16_t tile_height,
                  bool full_refresh) {
  if (!Valid(h) || tile_width == 0 || tile_height == 0) return 0;
  std::unique_ptr<platform::screen::DamageWatch> watch;
  uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    watch = StopLocked(h);
    mine = h->stops;
  }
  watch.reset();
  // The screen system is asked without the lock: it may hold a lock of its
  // own while a repaint callback runs, and the callback takes this one.
  // Repaints reported before the grid accepts them are not needed: a start
  // marks every tile.
  watch = platform::screen::Screen().WatchDamage(
      [h](const platform::screen::Rect* rects, size_t n) { KyRegionNotify(uint32_t(n), rects, h); });
  uint16_t width = 0, height = 0;
  const bool sized = platform::screen::Screen().DisplaySize(&width, &height) && width != 0 &&
                     height != 0;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    // Stopped or started again meanwhile, that call's state stands.
    if (h->stops == mine) {
      h->accepting = true;
      h->watch = std::move(watch);
      if (sized) {
        h->screen_width = width;
        h->screen_height = height;
        h->tile_width = std::min(width, tile_width);
        h->tile_height = std::min(height, tile_height);
        h->across = uint16_t((width + h->tile_width - 1) / h->tile_width);
        h->down = uint16_t((height + h->tile_height - 1) / h->tile_height);
        const uint32_t count = uint32_t(h->across) * h->down;
        if (count <= 0xFFFF) {
          h->count = uint16_t(count);
          h->cursor = 0;
          h->pending = true;
          h->full_refresh = full_refresh;
          h->walk_count = h->count;
          h->walk_cursor = 0;
          h->flags.assign(h->count, 1);
          h->running = true;
          result = 1;
        }
      }
    }
  }
  watch.reset();  // the registration a later stop made unneeded, if any
  return result;
}

int KyRegionStop(TKyRegionContext* h) {
  if (!Valid(h)) return 0;
  std::unique_ptr<platform::screen::DamageWatch> watch;
  {
    std::lock_guard<std::mutex> lock(h->lock);
    watch = StopLocked(h);
  }
  return 1;
}

int KyRegionRead(TKyRegionContext* h, uint16_t* column, uint16_t* row) {
  if (!Valid(h) || column == nullptr || row == nullptr) return 0;
  std::lock_guard<std::mutex> lock(h->lock);
  if (!h->running || h->count == 0) return 0;
  if (h->pending) {
    for (uint32_t step = 0; step < h->count; ++step) {
      const uint16_t index = uint16_t((h->cursor + step) % h->count);
      if (h->flags[index] == 0) continue;
      h->flags[index] = 0;
      *column = uint16_t(index % h->across);
      *row = uint16_t(index / h->across);
      h->cursor = uint16_t(index + 1 == h->count ? 0 : index + 1);
      return 1;
    }
    h->pending = false;
    h->walk_count = 0;
    return 0;
  }
  if (h->full_refresh && h->walk_count < h->count) {
    const uint16_t index = h->walk_cursor;
    *column = uint16_t(index % h->across);
    *row = uint16_t(index / h->across);
    h->walk_cursor = uint16_t(index + 1 == h->count ? 0 : index + 1);
    ++h->walk_count;
    return 1;
  }
  return 0;
}

int KyRegionReset(TKyRegionContext* h) {
  if (!Valid(h)) return 0;
  std::lock_guard<std::mutex> lock(h->lock);
  if (!h->running) return 0;
  std::fill(h->flags.begin(), h->flags.end(), 1);
  h->cursor = 0;
  h->pending = true;
  h->walk_count = h->count;
  h->walk_cursor = 0;
  return 1;
}

int KyRegionRunning(TKyRegionContext* h) { return Valid(h) && h->running ? 1 : 0; }

int KyRegionWatching(TKyRegionContext* h) {
  if (!Valid(h)) return 0;
  std::lock_guard<std::mutex> lock(h->lock);
  return h->watch != nullptr ? 1 : 0;
}
int KyRegionDevice(void) { return 0; }
int KyRegionArea(void) { return 0; }
int KyRegionView(void) { return 0; }

}  // extern "C"

void KyRegionNotify(uint32_t count, const platform::screen::Rect* rects, TKyRegionContext* h) {
  if (h == nullptr || rects == nullptr) return;
  std::lock_guard<std::mutex> lock(h->lock);
  if (!h->accepting) {
    h->running = false;
    return;
  }
  if (!h->running) return;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& r = rects[i];
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height))
      continue;
    // Clamped as doubles first, so far-off rectangles never overflow an int.
    auto cut = [](double v) { return std::trunc(std::max(-1.0, std::min(v, 70000.0))); };
    double left = cut(r.x), top = cut(r.y);
    double right = cut(r.x + r.width - 1), bottom = cut(r.y + r.height - 1);
    left = std::max(left, 0.0);
    top = std::max(top, 0.0);
    right = std::min(right, double(h->screen_width - 1));
    bottom = std::min(bottom, double(h->screen_height - 1));
    if (left > right || top > bottom) continue;
    const int c0 = int(left) / h->tile_width, c1 = int(right) / h->tile_width;
    const int r0 = int(top) / h->tile_height, r1 = int(bottom) / h->tile_height;
    for (int y = r0; y <= r1; ++y)
      for (int x = c0; x <= c1; ++x) h->flags[size_t(y) * h->across + x] = 1;
    h->pending = true;
  }
}
