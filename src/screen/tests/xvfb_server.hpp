// A private X server for a test: Xvfb on a display number it picks itself,
// DISPLAY pointed at it while the object lives, and the X11 backends of the
// platform installed for it. The server takes only clients holding its own
// random cookie (XAUTHORITY points at it), so a program of another test that
// still opens a display number this server has taken over cannot draw on it.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/input/input.hpp"
#include "platform/screen/screen.hpp"

extern char** environ;

namespace capture_test {

class XvfbServer {
 public:
  XvfbServer(int width, int height) {
    if (!WriteCookie()) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Xvfb reports every display number it finds taken.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-noreset", "-auth", auth_.c_str(), nullptr};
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
    display_env_.Set(":" + number);
    authority_env_.Set(auth_);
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
    display_env_.Restore();
    authority_env_.Restore();
    if (!auth_.empty()) unlink(auth_.c_str());
  }

  // The test's own connection.
  Display* display() const { return display_; }
  bool ok() const { return display_ != nullptr; }

 private:
  // An environment variable set while the server lives, then put back.
  struct SavedEnv {
    explicit SavedEnv(const char* variable) : name(variable) {}
    const char* name;
    bool had = false, set = false;
    std::string old;
    void Set(const std::string& value) {
      const char* current = getenv(name);
      had = current != nullptr;
      if (had) old = current;
      setenv(name, value.c_str(), 1);
      set = true;
    }
    void Restore() {
      if (!set) return;
      if (had)
        setenv(name, old.c_str(), 1);
      else
        unsetenv(name);
    }
  };

  // An authority file with one MIT-MAGIC-COOKIE-1 entry for any address and
  // display number (family FamilyWild), read by the server and by our clients.
  bool WriteCookie() {
    char path[] = "/tmp/zelvo-xauth-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    auth_ = path;
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 16; ++i) cookie += char(random() & 0xFF);
    std::string entry = {char(0xFF), char(0xFF)};
    const std::string fields[] = {"", "", "MIT-MAGIC-COOKIE-1", cookie};
    for (const std::string& field : fields) {
      entry += char(field.size() >> 8);
      entry += char(field.size() & 0xFF);
      entry += field;
    }
    std::ofstream out(auth_, std::ios::binary | std::ios::trunc);
    out.write(entry.data(), std::streamsize(entry.size()));
    return bool(out.flush());
  }

  pid_t pid_ = -1;
  Display* display_ = nullptr;
  std::string auth_;
  SavedEnv display_env_{"DISPLAY"};
  SavedEnv authority_env_{"XAUTHORITY"};
  std::unique_ptr<platform::screen::ScreenSystem> screen_;
  std::unique_ptr<platform::input::InputSystem> input_;
};

}  // namespace capture_test
