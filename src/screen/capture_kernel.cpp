#include "screen/capture_kernel.hpp"

#include <signal.h>

#include <mutex>
#include <new>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "platform/helpers/helpers.hpp"
#include "platform/identity/identity.hpp"
#include "platform/input/input.hpp"
#include "platform/paths.hpp"
#include "platform/screen/screen.hpp"
#include "screen/capture.hpp"

namespace {

qlog::logger& logger() {
  static qlog::logger instance("capture");
  return instance;
}

// Scan code (set 1, without the release bit) to Mac virtual key, 255 = none.
const uint8_t kZelvoToVk[128] = {
    255, 53,  18,  19,  20,  21,  23,  22,  26,  28,  25,  29,  27,  24,  51,  48,   // 00
    12,  13,  14,  15,  17,  16,  32,  34,  31,  35,  33,  30,  36,  59,  0,   1,    // 10
    2,   3,   5,   4,   38,  40,  37,  41,  39,  10,  56,  42,  6,   7,   8,   9,    // 20
    11,  45,  46,  43,  47,  44,  56,  255, 58,  49,  57,  122, 120, 99,  118, 96,   // 30
    97,  98,  100, 101, 109, 255, 107, 115, 126, 116, 255, 123, 255, 124, 255, 119,  // 40
    125, 121, 114, 117, 255, 255, 50,  103, 111, 255, 255, 55,  55,  255, 255, 255,  // 50
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 60
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 70
};

// A helper program that runs while its switch is on. The id is set when the
// program starts and cleared, under the mutex, as soon as it has ended (before
// it is reaped), so a stale id is never signalled.
struct Helper {
  explicit Helper(const char* program) : path(program) {}
  const char* path;
  std::mutex mutex;
  pid_t pid = 0;

  void Start() {
    auto& helpers = platform::helpers::Helpers();
    const pid_t child = helpers.Spawn(platform::SystemPath(path));
    if (child <= 0) {
      QLOG(logger(), qlog::error) << "Cannot start " << path;
      return;
    }
    pid = child;
    std::thread([this, child] {
      auto& h = platform::helpers::Helpers();
      h.WaitEnded(child);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (pid == child) pid = 0;
      }
      h.Reap(child);
    }).detach();
  }
  // Kills the running program; true when there was one.
  bool Stop() {
    if (pid == 0) return false;
    platform::helpers::Helpers().Signal(pid, SIGKILL);
    pid = 0;
    return true;
  }
};

Helper& Blanker() {
  static Helper helper("/usr/sbin/rc_blscr");
  return helper;
}

Helper& Locker() {
  static Helper helper("/usr/sbin/zelvolockkeyboard.app/Contents/MacOS/zelvolockkeyboard");
  return helper;
}

std::mutex hook_mutex;
uint32_t mvendor_buttonMask = 0;
int mvendor_point_x = 0, mvendor_point_y = 0;

// Runs `post` as the display owner and switches back.
template <typename F>
void AsOwner(F post) {
  const int before = impersonateConsoleOwner();
  post();
  if (before >= 0) platform::identity::Identity().SetEffectiveUid(uint32_t(before));
}

int CaptureCall(bool (KyCaptureMac::*call)(uint8_t*, uint16_t, int*, int*), KyCaptureMac* handle,
                uint8_t* buffer, uint16_t capacity, int* length, int* more) {
  int ignored_length = 0, ignored_more = 0;
  if (length == nullptr) length = &ignored_length;
  if (more == nullptr) more = &ignored_more;
  *length = 0;
  if (handle == nullptr || buffer == nullptr || !(handle->*call)(buffer, capacity, length, more)) {
    *length = 0;
    *more = 1;
  }
  return 1;
}

}  // namespace

extern "C" {

KyCaptureMac* ck_KernelStartEx(void*, uint8_t level, uint8_t bpp, uint32_t cache_budget,
                               bool strict, bool enhanced, uint8_t jpeg_quality, uint8_t jpeg_flag,
                               int tile_width, int tile_height) {
  auto* capture = new (std::nothrow) KyCaptureMac(level, bpp, cache_budget, strict, enhanced,
                                                  jpeg_quality, jpeg_flag, tile_width, tile_height);
  if (capture != nullptr && capture->failed()) {
    delete capture;
    return nullptr;
  }
  return capture;
}

KyCaptureMac* ck_KernelStart(void* ignored, uint8_t level, uint8_t bpp) {
  return ck_KernelStartEx(ignored, level, bpp, 0, false, false, 0, 0, 0, 0);
}

int ck_KernelStop(KyCaptureMac* handle) {
  delete handle;
  return 1;
}

int ck_CaptureReset(KyCaptureMac* handle, uint8_t* buffer, uint16_t capacity, int* length,
                    int* more) {
  return CaptureCall(&KyCaptureMac::Reset, handle, buffer, capacity, length, more);
}

int ck_CaptureCrt(KyCaptureMac* handle, uint8_t* buffer, uint16_t capacity, int* length,
                  int* more) {
  return CaptureCall(&KyCaptureMac::Capture, handle, buffer, capacity, length, more);
}

int ck_CaptureRefresh(KyCaptureMac* handle) {
  return handle != nullptr && handle->Refresh() ? 1 : 0;
}

int ck_CaptureFailed(KyCaptureMac* handle) { return handle == nullptr || handle->failed() ? 1 : 0; }

int ck_CaptureDisplayChanged(KyCaptureMac* handle) {
  return handle != nullptr && handle->display_changed() ? 1 : 0;
}

int ck_BlankDisplay(bool on) {
  Helper& blanker = Blanker();
  std::lock_guard<std::mutex> lock(blanker.mutex);
  if (on) {
    if (blanker.pid == 0) blanker.Start();
  } else if (blanker.Stop()) {
    // The saver stays up after its keeper is gone until something ends it.
    platform::screen::Screen().EndScreenSaver();
  }
  return 0;
}

int ck_LockKeyboardAndMouse(void) {
  Helper& locker = Locker();
  std::lock_guard<std::mutex> lock(locker.mutex);
  if (!locker.Stop()) locker.Start();
  return 0;
}

int ck_SetArea(void) { return 1; }
int ck_EnableDisplayAccess(void) { return 1; }
int ck_Authenticate(void) { return 1; }

int ck_ReactOnMouseMove(void*, int x, int y) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  mvendor_point_x = x;
  mvendor_point_y = y;
  AsOwner([&] { platform::input::Input().PostMouse(x, y, mvendor_buttonMask, true); });
  return 1;
}

int ck_ReactOnScancode(void*, uint8_t code) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  AsOwner([&] {
    auto& input = platform::input::Input();
    if (code == 240) {
      mvendor_buttonMask = 0;
      input.PostMouse(mvendor_point_x, mvendor_point_y, 0, false);
    } else if (code == 241) {
      mvendor_buttonMask = 1;
      input.PostMouse(mvendor_point_x, mvendor_point_y, 1, false);
    } else if (kZelvoToVk[code & 0x7F] != 255) {
      input.PostKey(kZelvoToVk[code & 0x7F], (code & 0x80) == 0);
    }
  });
  return 1;
}

int ck_ReactOnUnicode(void*, uint8_t type, uint32_t code, int32_t flags) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  if (type != 1 || kZelvoToVk[code & 0x7F] == 255) return 1;
  AsOwner([&] { platform::input::Input().PostKey(kZelvoToVk[code & 0x7F], flags >= 0); });
  return 1;
}

int impersonateConsoleOwner(void) {
  auto& ids = platform::identity::Identity();
  const uint32_t before = ids.EffectiveUid();
  const auto owner = ids.DisplayOwner();
  if (!owner) {
    QLOG(logger(), qlog::error) << "Failed to stat /dev/console";
    return -1;
  }
  if (*owner != before && !ids.SetEffectiveUid(*owner)) return -1;
  return int(before);
}

}  // extern "C"

int ck_BlankerPid() {
  std::lock_guard<std::mutex> lock(Blanker().mutex);
  return Blanker().pid;
}

int ck_LockerPid() {
  std::lock_guard<std::mutex> lock(Locker().mutex);
  return Locker().pid;
}
