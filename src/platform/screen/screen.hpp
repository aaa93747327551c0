// The display as the capture code sees it: its size, a picture of it, the
// rectangles the window system repaints, and the power settings that would dim
// or blank it while a guest watches.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace platform {
namespace screen {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One picture of the display: 32-bit pixels with the bytes blue, green, red
// and one unused byte; rows top first, row_bytes apart.
struct Image {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t row_bytes = 0;
  std::vector<uint8_t> pixels;
};

// A rectangle of display pixels.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// Repainted rectangles of the display, in display points.
using DamageCallback = std::function<void(const Rect* rects, size_t count)>;

// A registration of a damage callback. Destroying it ends the callbacks: when
// the destructor returns, no call is running and none will follow. It must
// not be destroyed under a lock that the callback takes.
class DamageWatch {
 public:
  virtual ~DamageWatch() = default;
};

// Settings that dim or blank the display by themselves.
enum class PowerSetting {
  kDim,    // screen-saver time-out in seconds, 0 = never
  kSleep,  // display power management: 1 on, 0 off
};

class ScreenSystem {
 public:
  virtual ~ScreenSystem() = default;

  // Size of the main display; false when there is no display.
  virtual bool DisplaySize(uint16_t* width, uint16_t* height) = 0;
  // A picture of the whole main display; false when none could be taken.
  virtual bool Capture(Image* image) = 0;
  // Brings `image`, a picture of the whole display from Capture, up to date
  // in `areas` only (each lies within the picture); its other pixels stay as
  // they were. When the display no longer has the picture's size, a whole new
  // picture is taken instead, so the caller sees the new size. False when
  // nothing could be read.
  virtual bool CaptureAreas(Image* image, const Area* areas, size_t count) = 0;
  // Null when the display cannot report repaints.
  virtual std::unique_ptr<DamageWatch> WatchDamage(DamageCallback callback) = 0;

  virtual bool GetPower(PowerSetting setting, uint32_t* value) = 0;
  virtual bool SetPower(PowerSetting setting, uint32_t value) = 0;
  // Ends a running screen saver (after its keeper was killed).
  virtual void EndScreenSaver() = 0;
};

// The X11 backend: the display named by DISPLAY, opened with the display
// owner's authority.
std::unique_ptr<ScreenSystem> MakeX11ScreenSystem();

// The backend in use: one X11 backend for the process unless a test installed
// another.
ScreenSystem& Screen();
// Installs `system` (null restores the X11 backend); the caller keeps it.
void SetScreenSystemForTesting(ScreenSystem* system);

}  // namespace screen
}  // namespace platform
