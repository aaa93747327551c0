#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

#include "platform/privacy/privacy.hpp"
#include "platform/x11/x11_display.hpp"

namespace platform {
namespace privacy {
namespace {

// Swallows X errors (a refused XGetImage) while a check runs.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

class X11PrivacySystem : public PrivacySystem {
 public:
  bool HasAccessibility() override {
    Display* display = x11::OpenOwnerDisplay();
    if (display == nullptr) return false;
    int opcode = 0, event = 0, error = 0;
    bool has = XQueryExtension(display, "XTEST", &opcode, &event, &error) == True;
    XCloseDisplay(display);
    return has;
  }
  bool HasScreenRecording() override {
    Display* display = x11::OpenOwnerDisplay();
    if (display == nullptr) return false;
    auto previous = XSetErrorHandler(IgnoreXError);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    bool has = image != nullptr;
    if (image != nullptr) XDestroyImage(image);
    XCloseDisplay(display);
    return has;
  }
  bool HasFullDiskAccess() override { return true; }
  void OpenSettingsPane(const std::string&) override {}
  void TouchScreen() override { HasScreenRecording(); }
};

std::atomic<PrivacySystem*> installed{nullptr};

}  // namespace

PrivacySystem& Privacy() {
  if (PrivacySystem* test = installed.load()) return *test;
  static X11PrivacySystem x11_system;
  return x11_system;
}

void SetPrivacySystemForTesting(PrivacySystem* system) { installed.store(system); }

}  // namespace privacy
}  // namespace platform
