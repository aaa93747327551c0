// Input through XTest. Mac key codes become the keysym of the PC key that
// produces them (Command is Alt_L, Option ISO_Level3_Shift), and the keysym
// the server's keycode.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>

#include "platform/input/input.hpp"
#include "platform/x11/x11_display.hpp"

namespace platform {
namespace input {
namespace {

// Keysym of every Mac virtual key code the input player posts; 0 = none.
KeySym MacKeySym(uint16_t key) {
  static const KeySym table[128] = {
      XK_a, XK_s, XK_d, XK_f, XK_h, XK_g, XK_z, XK_x,                                  // 0
      XK_c, XK_v, XK_grave, XK_b, XK_q, XK_w, XK_e, XK_r,                              // 8
      XK_y, XK_t, XK_1, XK_2, XK_3, XK_4, XK_6, XK_5,                                  // 16
      XK_equal, XK_9, XK_7, XK_minus, XK_8, XK_0, XK_bracketright, XK_o,               // 24
      XK_u, XK_bracketleft, XK_i, XK_p, XK_Return, XK_l, XK_j, XK_apostrophe,          // 32
      XK_k, XK_semicolon, XK_backslash, XK_comma, XK_slash, XK_n, XK_m, XK_period,     // 40
      XK_Tab, XK_space, XK_less, XK_BackSpace, 0, XK_Escape, 0, XK_Alt_L,              // 48
      XK_Shift_L, XK_Caps_Lock, XK_ISO_Level3_Shift, XK_Control_L, XK_Shift_R, XK_Alt_R,
      XK_Control_R, 0,                                                                  // 56
      0, XK_KP_Decimal, 0, XK_KP_Multiply, 0, XK_KP_Add, 0, XK_Num_Lock,                // 64
      0, 0, 0, XK_KP_Divide, XK_KP_Enter, 0, XK_KP_Subtract, 0,                        // 72
      0, 0, XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5,                       // 80
      XK_KP_6, XK_KP_7, 0, XK_KP_8, XK_KP_9, 0, 0, 0,                                  // 88
      XK_F5, XK_F6, XK_F7, XK_F3, XK_F8, XK_F9, 0, XK_F11,                             // 96
      0, XK_Print, 0, XK_Scroll_Lock, 0, XK_F10, 0, XK_F12,                            // 104
      0, XK_Pause, XK_Insert, XK_Home, XK_Prior, XK_Delete, XK_F4, XK_End,             // 112
      XK_F2, XK_Next, XK_F1, XK_Left, XK_Right, XK_Down, XK_Up, 0,                     // 120
  };
  return key < 128 ? table[key] : 0;
}

class X11InputSystem : public InputSystem {
 public:
  ~X11InputSystem() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool PostKey(uint16_t key, bool down) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    const KeySym sym = MacKeySym(key);
    if (sym == 0) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;
    if (key == 57) {
      // The Mac's Caps Lock key reports the lock, not the finger.
      bool on = false;
      if (!LockOn("Caps Lock", &on)) return false;
      if (on == down) return true;
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
    } else {
      XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    }
    XSync(display_, False);
    return true;
  }

  bool PostMouse(int x, int y, uint32_t buttons, bool move) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    if (move) XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int state = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &state);
    // Mask bits 0, 1, 2: left, right, middle = X buttons 1, 3, 2.
    static const struct {
      uint32_t bit;
      unsigned int button;
      unsigned int mask;
    } kButtons[] = {{1, 1, Button1Mask}, {2, 3, Button3Mask}, {4, 2, Button2Mask}};
    for (const auto& b : kButtons) {
      const bool want = (buttons & b.bit) != 0;
      const bool now = (state & b.mask) != 0;
      if (want != now) XTestFakeButtonEvent(display_, b.button, want ? True : False, CurrentTime);
    }
    XSync(display_, False);
    return true;
  }

  bool GetPointer(int* x, int* y) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    Window root, child;
    int wx, wy;
    unsigned int state;
    return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, x, y, &wx, &wy,
                         &state) == True;
  }

  bool KeyMap(uint8_t map[16]) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    char keys[32];
    XQueryKeymap(display_, keys);
    for (int i = 0; i < 16; ++i) map[i] = 0;
    for (uint16_t key = 0; key < 128; ++key) {
      const KeySym sym = MacKeySym(key);
      if (sym == 0 || key == 57 || key == 71) continue;
      const KeyCode code = XKeysymToKeycode(display_, sym);
      if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) map[key / 8] |= 1 << (key % 8);
    }
    bool on = false;
    if (LockOn("Caps Lock", &on) && on) map[57 / 8] |= 1 << (57 % 8);
    if (LockOn("Num Lock", &on) && on) map[71 / 8] |= 1 << (71 % 8);
    return true;
  }

 private:
  bool Open() {
    if (display_ == nullptr) display_ = x11::OpenOwnerDisplay();
    return display_ != nullptr;
  }

  bool LockOn(const char* indicator, bool* on) {
    Bool state = False;
    const Atom name = XInternAtom(display_, indicator, False);
    if (!XkbGetNamedIndicator(display_, name, nullptr, &state, nullptr, nullptr)) return false;
    *on = state == True;
    return true;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
};

std::atomic<InputSystem*> installed{nullptr};

}  // namespace

std::unique_ptr<InputSystem> MakeX11InputSystem() { return std::make_unique<X11InputSystem>(); }

InputSystem& Input() {
  if (InputSystem* test = installed.load()) return *test;
  static X11InputSystem x11_system;
  return x11_system;
}

void SetInputSystemForTesting(InputSystem* system) { installed.store(system); }

}  // namespace input
}  // namespace platform
