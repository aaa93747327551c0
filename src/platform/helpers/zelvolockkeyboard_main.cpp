// zelvolockkeyboard: holds the keyboard and pointer grabs of the display so
// local input goes nowhere; the server releases them when this process dies.
#include <X11/Xlib.h>
#include <unistd.h>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const Window root = DefaultRootWindow(display);
  for (;;) {
    XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XGrabPointer(display, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XSync(display, False);
    sleep(1);
  }
}
