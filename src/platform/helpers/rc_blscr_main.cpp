// rc_blscr: blanks the display until it is killed. The X screen saver is put
// into blanking mode and kept active; a black window on top would also black
// out the picture that guests capture, the saver's blanking does not. The
// engine starts it without arguments; any argument only prints the usage.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(
        "usage: rc_blscr (no arguments): blanks the display of DISPLAY until it is killed "
        "(kill PID, or Ctrl-C where it was started); the blanking then ends at the next key "
        "or mouse movement\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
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
