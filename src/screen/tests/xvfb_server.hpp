// A private X server for a test: Xvfb on a display number it picks itself,
// DISPLAY pointed at it while the object lives, and the X11 backends of the
// platform installed for it.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/input/input.hpp"
#include "platform/screen/screen.hpp"

extern char** environ;

namespace capture_test {

class XvfbServer {
 public:
  XvfbServer(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Xvfb reports every display number it finds taken.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (number.empty()) return;
    const char* old = getenv("DISPLAY");
    had_display_ = old != nullptr;
    if (had_display_) old_display_ = old;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    display_ = XOpenDisplay(nullptr);
    screen_ = platform::screen::MakeX11ScreenSystem();
    input_ = platform::input::MakeX11InputSystem();
    platform::screen::SetScreenSystemForTesting(screen_.get());
    platform::input::SetInputSystemForTesting(input_.get());
  }

  ~XvfbServer() {
    platform::screen::SetScreenSystemForTesting(nullptr);
    platform::input::SetInputSystemForTesting(nullptr);
    screen_.reset();
    input_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (had_display_)
      setenv("DISPLAY", old_display_.c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

  // The test's own connection.
  Display* display() const { return display_; }
  bool ok() const { return display_ != nullptr; }

 private:
  pid_t pid_ = -1;
  Display* display_ = nullptr;
  bool had_display_ = false;
  std::string old_display_;
  std::unique_ptr<platform::screen::ScreenSystem> screen_;
  std::unique_ptr<platform::input::InputSystem> input_;
};

}  // namespace capture_test
