// The X11 screen: pictures of the root window (MIT-SHM when the server
// offers it, else XGetImage), repaints through DAMAGE on a connection and
// thread of their own, the screen saver and DPMS as the power settings.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/dpms.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string.h>
#include <thread>

#include "platform/screen/screen.hpp"
#include "platform/x11/x11_display.hpp"

namespace platform {
namespace screen {
namespace {

class X11DamageWatch : public DamageWatch {
 public:
  X11DamageWatch(Display* display, DamageCallback callback)
      : display_(display), callback_(std::move(callback)) {}
  bool Start() {
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &event_base_, &error_base)) return false;
    if (pipe(stop_) != 0) return false;
    damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportRawRectangles);
    XSync(display_, False);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~X11DamageWatch() override {
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!write(stop_[1], &byte, 1);
      thread_.join();
    }
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
    for (int fd : stop_)
      if (fd >= 0) close(fd);
  }

 private:
  void Run() {
    std::vector<Rect> rects;
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (XPending(display_) == 0 && poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      rects.clear();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != event_base_ + XDamageNotify) continue;
        const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
        rects.push_back(Rect{double(notify->area.x), double(notify->area.y),
                             double(notify->area.width), double(notify->area.height)});
      }
      if (!rects.empty()) callback_(rects.data(), rects.size());
    }
  }

  Display* display_;
  DamageCallback callback_;
  int event_base_ = 0;
  int stop_[2] = {-1, -1};
  Damage damage_ = 0;
  std::thread thread_;
};

class X11ScreenSystem : public ScreenSystem {
 public:
  ~X11ScreenSystem() override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropShm();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool DisplaySize(uint16_t* width, uint16_t* height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, DefaultRootWindow(display_), &a)) return false;
    *width = uint16_t(a.width);
    *height = uint16_t(a.height);
    return a.width > 0 && a.height > 0 && a.width <= 65535 && a.height <= 65535;
  }

  bool Capture(Image* image) override {
    std::lock_guard<std::mutex> lock(mutex_);
    XWindowAttributes a;
    return Open() && RootAttributes(&a) && CaptureLocked(a, image);
  }

  bool CaptureAreas(Image* image, const Area* areas, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    XWindowAttributes a;
    if (!Open() || !RootAttributes(&a)) return false;
    if (a.width != image->width || a.height != image->height ||
        image->row_bytes != uint32_t(a.width) * 4 ||
        image->pixels.size() != size_t(image->row_bytes) * a.height)
      return CaptureLocked(a, image);
    const Window root = DefaultRootWindow(display_);
    for (size_t i = 0; i < count; ++i) {
      const Area& r = areas[i];
      if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > a.width ||
          r.y + r.height > a.height)
        return false;
      // A header of the area's size over the shared segment: the server
      // writes the area's rows there, packed.
      XImage* x = nullptr;
      const bool shm = ShmReady(a);
      if (shm) {
        const int screen = DefaultScreen(display_);
        x = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                            ZPixmap, shm_info_.shmaddr, &shm_info_, unsigned(r.width),
                            unsigned(r.height));
        if (x != nullptr && !XShmGetImage(display_, root, x, r.x, r.y, AllPlanes)) {
          x->data = nullptr;
          XDestroyImage(x);
          x = nullptr;
          GiveUp();
        }
      }
      const bool shared = x != nullptr;
      if (x == nullptr)
        x = XGetImage(display_, root, r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes,
                      ZPixmap);
      if (x == nullptr) return false;
      const bool ok = Usable(x);
      if (ok)
        for (int y = 0; y < r.height; ++y)
          memcpy(&image->pixels[size_t(r.y + y) * image->row_bytes + size_t(r.x) * 4],
                 x->data + size_t(y) * x->bytes_per_line, size_t(r.width) * 4);
      if (shared) x->data = nullptr;
      XDestroyImage(x);
      if (!ok) return false;
    }
    return true;
  }

  std::unique_ptr<DamageWatch> WatchDamage(DamageCallback callback) override {
    Display* own = x11::OpenOwnerDisplay();
    if (own == nullptr) return nullptr;
    auto watch = std::make_unique<X11DamageWatch>(own, std::move(callback));
    if (!watch->Start()) return nullptr;
    return watch;
  }

  bool GetPower(PowerSetting setting, uint32_t* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    if (setting == PowerSetting::kDim) {
      int timeout, interval, blanking, exposures;
      XGetScreenSaver(display_, &timeout, &interval, &blanking, &exposures);
      *value = uint32_t(timeout < 0 ? 0 : timeout);
      return true;
    }
    int event_base, error_base;
    if (!DPMSQueryExtension(display_, &event_base, &error_base) || !DPMSCapable(display_))
      return false;
    CARD16 level = 0;
    BOOL state = False;
    if (!DPMSInfo(display_, &level, &state)) return false;
    *value = state ? 1 : 0;
    return true;
  }

  bool SetPower(PowerSetting setting, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    if (setting == PowerSetting::kDim) {
      int timeout, interval, blanking, exposures;
      XGetScreenSaver(display_, &timeout, &interval, &blanking, &exposures);
      XSetScreenSaver(display_, int(value > 32767 ? 32767 : value), interval, blanking, exposures);
      XSync(display_, False);
      return true;
    }
    int event_base, error_base;
    if (!DPMSQueryExtension(display_, &event_base, &error_base) || !DPMSCapable(display_))
      return false;
    const bool ok = value != 0 ? DPMSEnable(display_) : DPMSDisable(display_);
    XSync(display_, False);
    return ok;
  }

  void EndScreenSaver() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return;
    XForceScreenSaver(display_, ScreenSaverReset);
    XSync(display_, False);
  }

 private:
  bool Open() {
    if (display_ == nullptr) display_ = x11::OpenOwnerDisplay();
    return display_ != nullptr;
  }

  bool RootAttributes(XWindowAttributes* a) {
    return XGetWindowAttributes(display_, DefaultRootWindow(display_), a) && a->width > 0 &&
           a->height > 0 && a->width <= 65535 && a->height <= 65535;
  }

  static bool Usable(const XImage* x) {
    return x->bits_per_pixel == 32 && x->byte_order == LSBFirst && x->red_mask == 0xFF0000 &&
           x->green_mask == 0xFF00 && x->blue_mask == 0xFF;
  }

  bool CaptureLocked(const XWindowAttributes& a, Image* image) {
    const Window root = DefaultRootWindow(display_);
    XImage* x = ShmImage(a);
    const bool shm = x != nullptr;
    if (x == nullptr) x = XGetImage(display_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (x == nullptr) return false;
    const bool ok = Usable(x);
    if (ok) {
      image->width = uint16_t(x->width);
      image->height = uint16_t(x->height);
      image->row_bytes = uint32_t(x->width) * 4;
      image->pixels.resize(size_t(image->row_bytes) * x->height);
      for (int y = 0; y < x->height; ++y)
        memcpy(&image->pixels[size_t(y) * image->row_bytes],
               x->data + size_t(y) * x->bytes_per_line, image->row_bytes);
    }
    if (!shm) XDestroyImage(x);
    return ok;
  }

  // The root through shared memory, with a segment kept for the display size.
  XImage* ShmImage(const XWindowAttributes& a) {
    if (!ShmReady(a)) return nullptr;
    // A server that cannot reach our segment (another machine) refuses every
    // time: plain XGetImage from then on.
    if (!XShmGetImage(display_, DefaultRootWindow(display_), shm_image_, 0, 0, AllPlanes))
      return GiveUp();
    return shm_image_;
  }

  // A shared segment with an image of the whole display, made when missing.
  bool ShmReady(const XWindowAttributes& a) {
    if (shm_failed_ || !XShmQueryExtension(display_)) return false;
    if (shm_image_ != nullptr && (shm_image_->width != a.width || shm_image_->height != a.height))
      DropShm();
    if (shm_image_ == nullptr) {
      Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
      shm_image_ = XShmCreateImage(display_, visual, DefaultDepth(display_, DefaultScreen(display_)),
                                   ZPixmap, nullptr, &shm_info_, a.width, a.height);
      if (shm_image_ == nullptr) return GiveUp() != nullptr;
      shm_info_.shmid = shmget(IPC_PRIVATE, size_t(shm_image_->bytes_per_line) * a.height,
                               IPC_CREAT | 0600);
      if (shm_info_.shmid < 0) return GiveUp() != nullptr;
      shm_info_.shmaddr = shm_image_->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
      shm_info_.readOnly = False;
      if (shm_info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display_, &shm_info_))
        return GiveUp() != nullptr;
      XSync(display_, False);
      // The segment goes away with the last detach.
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      attached_ = true;
    }
    return true;
  }

  XImage* GiveUp() {
    DropShm();
    shm_failed_ = true;
    return nullptr;
  }

  void DropShm() {
    if (shm_image_ == nullptr) return;
    if (attached_) {
      XShmDetach(display_, &shm_info_);
      XSync(display_, False);
    }
    if (shm_info_.shmaddr != nullptr && shm_info_.shmaddr != reinterpret_cast<char*>(-1))
      shmdt(shm_info_.shmaddr);
    else if (shm_info_.shmid >= 0)
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    attached_ = false;
    shm_info_ = XShmSegmentInfo{};
    shm_info_.shmid = -1;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_{0, -1, nullptr, False};
  bool attached_ = false;
  bool shm_failed_ = false;
};

std::atomic<ScreenSystem*> installed{nullptr};

}  // namespace

std::unique_ptr<ScreenSystem> MakeX11ScreenSystem() { return std::make_unique<X11ScreenSystem>(); }

ScreenSystem& Screen() {
  if (ScreenSystem* test = installed.load()) return *test;
  static X11ScreenSystem x11_system;
  return x11_system;
}

void SetScreenSystemForTesting(ScreenSystem* system) { installed.store(system); }

}  // namespace screen
}  // namespace platform
