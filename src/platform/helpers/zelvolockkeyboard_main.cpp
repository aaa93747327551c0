// zelvolockkeyboard: holds the keyboard and pointer grabs of the display so
// local input goes nowhere; the server releases them when this process dies.
// Any argument only prints the usage: the grab would take the keyboard that
// could stop it.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(
        "usage: zelvolockkeyboard (no arguments): holds the keyboard and mouse of DISPLAY until "
        "it is killed (kill PID from another terminal or machine; or start it as "
        "'timeout 30 zelvolockkeyboard')\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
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
