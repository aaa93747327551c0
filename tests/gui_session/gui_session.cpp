#include "gui_session.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace gui_test {

std::string StartXvfb(std::unique_ptr<testpeers::ChildProcess>* server,
                      const std::string& authority) {
  // The server prints its display number on its standard output.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"};
  if (!authority.empty()) {
    argv.push_back("-auth");
    argv.push_back(authority);
  }
  *server = std::make_unique<testpeers::ChildProcess>(
      argv, testpeers::ChildOptions().OwnGroup().ErrorsTo("/dev/null"));
  std::string number;
  if (!(*server)->ReadLine(&number, std::chrono::seconds(120)) || number.empty()) return "";
  return ":" + number;
}

std::unique_ptr<testpeers::ChildProcess> StartWindowManager() {
  auto manager = std::make_unique<testpeers::ChildProcess>(
      std::vector<std::string>{"openbox", "--config-file", "/dev/null"},
      testpeers::ChildOptions().OwnGroup());
  Shell("for i in $(seq 1 600); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done");
  return manager;
}

std::string NewAuthority() {
  char path[] = "/tmp/zelvo-xauth-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::random_device random;
  std::string cookie;
  for (int i = 0; i < 16; ++i) cookie += char(random() & 0xFF);
  // Family FamilyWild (0xFFFF), then address, display number, protocol name
  // and cookie, each with a two-byte big-endian length.
  std::string entry = {char(0xFF), char(0xFF)};
  for (const std::string& field : {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
    entry += char(field.size() >> 8);
    entry += char(field.size() & 0xFF);
    entry += field;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(entry.data(), std::streamsize(entry.size()));
  if (!out.flush()) {
    unlink(path);
    return "";
  }
  return path;
}

std::string Shell(const std::string& command, int* status) {
  // The tools run without the test's preloaded libraries: pam_wrapper makes a
  // folder of its own under /tmp in every process it is loaded into, and the
  // many short-lived window and image tools would race the programs under
  // test for those names (a program that loses cannot log in).
  testpeers::ChildProcess shell({"/bin/sh", "-c", command}, {"LD_PRELOAD"});
  // Read to the end, however long the command is silent.
  while (!shell.OutputEnded()) shell.ReadMore(60000);
  const int wait = shell.Wait();
  if (status) *status = wait != -1 && WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return shell.output();
}

std::string WaitForWindow(const std::string& title, const std::string& other, int limit) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    for (std::string id; ids >> id;)
      if (id != other) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

static void FocusWindow(const std::string& window) {
  Shell("xdotool mousemove --window " + window + " 5 5 windowfocus " + window + " 2>/dev/null");
}

void TypeInto(const std::string& window, const std::string& text) {
  FocusWindow(window);
  Shell("xdotool type --delay 20 '" + text + "'");
}

void KeysInto(const std::string& window, const std::string& keys) {
  FocusWindow(window);
  Shell("xdotool key --delay 50 " + keys);
}

std::string WindowSize(const std::string& window) {
  const std::string info = Shell("xwininfo -id " + window);
  const auto field = [&](const std::string& name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? std::string("?") : std::to_string(std::atoi(info.c_str() + at + name.size()));
  };
  return field("Width: ") + "x" + field("Height: ");
}

bool Screenshot(const std::string& window, const std::string& path) {
  int status = 1;
  Shell("import -window " + window + " '" + path + "' 2>/dev/null", &status);
  return status == 0;
}

static std::string Crop(int x, int y, int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

bool ScreenshotOnceShown(const std::string& window, const std::string& path, int x, int y, int w,
                         int h) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (Screenshot(window, path)) {
      const std::string deviation = Shell("convert '" + path + "[" + Crop(x, y, w, h) +
                                          "]' -format '%[fx:standard_deviation]' info: 2>/dev/null");
      if (std::atof(deviation.c_str()) > 0.01) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

long DifferingPixels(const std::string& a, const std::string& b, int x, int y, int w, int h) {
  const std::string crop = Crop(x, y, w, h);
  const std::string out = Shell("compare -metric AE '" + a + "[" + crop + "]' '" + b + "[" + crop +
                                "]' null: 2>&1");
  // A failed comparison prints a message, not a count: never read as "equal".
  // Lines of the libraries the tests preload (pam_wrapper's errors, from the
  // shell itself) may stand before the count.
  std::size_t line = 0;
  while (line < out.size()) {
    if (std::isdigit(static_cast<unsigned char>(out[line]))) return std::atol(out.c_str() + line);
    if (out.compare(line, 5, "PWRAP") != 0) return -1;
    const std::size_t end = out.find('\n', line);
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return -1;
}

}  // namespace gui_test
