// An in-memory display for tests: a framebuffer the test paints, resizes and
// damages, and power settings that remember what they were set to.
#pragma once

#include <map>
#include <mutex>

#include "platform/screen/screen.hpp"

namespace platform {
namespace screen {

class MemoryScreenSystem : public ScreenSystem {
 public:
  MemoryScreenSystem(uint16_t width, uint16_t height);

  // A new framebuffer of this size, black; no damage is reported.
  void Resize(uint16_t width, uint16_t height);
  // Fills a rectangle with one colour (blue, green, red) and reports it.
  void Fill(int x, int y, int width, int height, uint32_t bgr);
  void SetPixel(int x, int y, uint32_t bgr);
  // Reports a rectangle to every damage callback.
  void Damage(const Rect& rect);
  // A display that can no longer be read: pictures and its size fail.
  void SetCaptureFails(bool fails);
  // Whether WatchDamage gives a registration (a display that reports its
  // repaints) or null; the default is true.
  void SetReportsDamage(bool reports);
  // The areas CaptureAreas read since the last call, in order.
  std::vector<Area> TakeAreaReads();
  size_t Watchers();
  // Calls of Capture and of CaptureAreas.
  int captures() const { return captures_; }
  int area_captures() const { return area_captures_; }
  int screen_saver_ends() const { return screen_saver_ends_; }
  const Image& framebuffer() const { return image_; }

  bool DisplaySize(uint16_t* width, uint16_t* height) override;
  bool Capture(Image* image) override;
  bool CaptureAreas(Image* image, const Area* areas, size_t count) override;
  std::unique_ptr<DamageWatch> WatchDamage(DamageCallback callback) override;
  bool GetPower(PowerSetting setting, uint32_t* value) override;
  bool SetPower(PowerSetting setting, uint32_t value) override;
  void EndScreenSaver() override;

 private:
  class Watch;
  std::recursive_mutex mutex_;
  Image image_;
  bool capture_fails_ = false;
  bool reports_damage_ = true;
  std::vector<Area> area_reads_;
  int captures_ = 0;
  int area_captures_ = 0;
  int screen_saver_ends_ = 0;
  int next_watch_ = 0;
  std::map<int, DamageCallback> watchers_;
  std::map<PowerSetting, uint32_t> power_{{PowerSetting::kDim, 600}, {PowerSetting::kSleep, 1}};
};

}  // namespace screen
}  // namespace platform
