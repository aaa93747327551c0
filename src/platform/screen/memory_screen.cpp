#include "platform/screen/memory_screen.hpp"

#include <algorithm>

namespace platform {
namespace screen {

class MemoryScreenSystem::Watch : public DamageWatch {
 public:
  Watch(MemoryScreenSystem* owner, int id) : owner_(owner), id_(id) {}
  ~Watch() override {
    std::lock_guard<std::recursive_mutex> lock(owner_->mutex_);
    owner_->watchers_.erase(id_);
  }

 private:
  MemoryScreenSystem* owner_;
  int id_;
};

MemoryScreenSystem::MemoryScreenSystem(uint16_t width, uint16_t height) { Resize(width, height); }

void MemoryScreenSystem::Resize(uint16_t width, uint16_t height) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  image_.width = width;
  image_.height = height;
  image_.row_bytes = uint32_t(width) * 4;
  image_.pixels.assign(size_t(image_.row_bytes) * height, 0);
}

void MemoryScreenSystem::SetPixel(int x, int y, uint32_t bgr) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (x < 0 || y < 0 || x >= image_.width || y >= image_.height) return;
  uint8_t* p = &image_.pixels[size_t(y) * image_.row_bytes + size_t(x) * 4];
  p[0] = uint8_t(bgr);
  p[1] = uint8_t(bgr >> 8);
  p[2] = uint8_t(bgr >> 16);
  p[3] = 0;
}

void MemoryScreenSystem::Fill(int x, int y, int width, int height, uint32_t bgr) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int row = y; row < y + height; ++row)
    for (int col = x; col < x + width; ++col) SetPixel(col, row, bgr);
  Damage(Rect{double(x), double(y), double(width), double(height)});
}

void MemoryScreenSystem::Damage(const Rect& rect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto& entry : watchers_) entry.second(&rect, 1);
}

void MemoryScreenSystem::SetCaptureFails(bool fails) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  capture_fails_ = fails;
}

void MemoryScreenSystem::SetReportsDamage(bool reports) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reports_damage_ = reports;
}

std::vector<Area> MemoryScreenSystem::TakeAreaReads() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Area> reads;
  reads.swap(area_reads_);
  return reads;
}

size_t MemoryScreenSystem::Watchers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return watchers_.size();
}

bool MemoryScreenSystem::DisplaySize(uint16_t* width, uint16_t* height) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *width = image_.width;
  *height = image_.height;
  return !capture_fails_ && image_.width != 0 && image_.height != 0;
}

bool MemoryScreenSystem::Capture(Image* image) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++captures_;
  if (capture_fails_ || image_.width == 0) return false;
  *image = image_;
  return true;
}

bool MemoryScreenSystem::CaptureAreas(Image* image, const Area* areas, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++area_captures_;
  if (capture_fails_ || image_.width == 0) return false;
  if (image->width != image_.width || image->height != image_.height ||
      image->row_bytes != image_.row_bytes || image->pixels.size() != image_.pixels.size())
    return Capture(image);
  for (size_t i = 0; i < count; ++i) {
    const Area& a = areas[i];
    area_reads_.push_back(a);
    if (a.x < 0 || a.y < 0 || a.width <= 0 || a.height <= 0 || a.x + a.width > image_.width ||
        a.y + a.height > image_.height)
      return false;
    for (int y = a.y; y < a.y + a.height; ++y) {
      const size_t at = size_t(y) * image_.row_bytes + size_t(a.x) * 4;
      std::copy_n(&image_.pixels[at], size_t(a.width) * 4, &image->pixels[at]);
    }
  }
  return true;
}

std::unique_ptr<DamageWatch> MemoryScreenSystem::WatchDamage(DamageCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!reports_damage_) return nullptr;
  const int id = next_watch_++;
  watchers_[id] = std::move(callback);
  return std::make_unique<Watch>(this, id);
}

bool MemoryScreenSystem::GetPower(PowerSetting setting, uint32_t* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *value = power_[setting];
  return true;
}

bool MemoryScreenSystem::SetPower(PowerSetting setting, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  power_[setting] = value;
  return true;
}

void MemoryScreenSystem::EndScreenSaver() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++screen_saver_ends_;
}

}  // namespace screen
}  // namespace platform
