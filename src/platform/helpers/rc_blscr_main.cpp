// rc_blscr: blanks the display until it is killed. The X screen saver is put
// into blanking mode and kept active; a black window on top would also black
// out the picture that guests capture, the saver's blanking does not.
#include <X11/Xlib.h>
#include <unistd.h>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  int timeout, interval, blanking, exposures;
  XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
  XSetScreenSaver(display, timeout, interval, PreferBlanking, exposures);
  for (;;) {
    XForceScreenSaver(display, ScreenSaverActive);
    XSync(display, False);
    sleep(1);
  }
}
