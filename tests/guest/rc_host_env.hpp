// Helpers for driving the real zelvohost with the test guest on a private X
// server: the host's configuration under its own root, the X server's root
// image and a painted test screen, loopback checks and hex runs.
// Include after GoogleTest where both are used (Xlib's macros).
#pragma once

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "free_port.hpp"
#include "auth/host_password.hpp"
#include "base/core/kystring.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

namespace rchost {

inline std::string Hex(const std::vector<unsigned char>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline bool CanConnect(std::uint16_t port) { return testports::Accepting(port); }

// The name the guest calls the host by (at most 31 characters).
inline std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return std::string(name).substr(0, 31);
}

inline void LinkRandomDevices(const std::string& root) {
  mkdir((root + "/dev").c_str(), 0755);
  symlink("/dev/random", (root + "/dev/random").c_str());
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());
}

// host.xml under `root`: the host password "Secret1", a TCP profile on
// `port`, and each (text, replacement) edit applied to the stored text.
// Returns an empty string, or what went wrong.
inline std::string WriteHostConfiguration(
    const std::string& root, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> edits = {}) {
  const std::string dir = root + "/etc/zelvo";
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return "cannot make " + dir;
  const std::string path = dir + "/host.xml";
  KyXmlConfigZelvoHost config(false);
  if (config.LoadDefault() != 0) return "no default configuration";
  std::string stored;
  passwordcrypt::encodePasswordNonReversibleBothCases("Secret1", stored);
  KyString value(stored.c_str(), false);
  config.SetDefaultPassword(value);
  config.SetAccessMode(KyXmlConfigZelvoHost::ENUM_zelvo_authentication);
  if (config.StoreFirstRunFile(path.c_str()) != 0) return "cannot store " + path;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The profile and the edits are written into the stored text; the
  // edited file goes without its checksum line.
  const std::string p = std::to_string(port);
  edits.insert(edits.begin(), {"<tcp profile_name=\"TCP 1\"/>",
                               "<tcp profile_name=\"T\" receiveport=\"" + p + "\" sendport=\"" + p +
                                   "\" profile_enable=\"1\"/>"});
  for (const auto& edit : edits) {
    const std::size_t at = text.find(edit.first);
    if (at == std::string::npos) return "no " + edit.first + " in\n" + text;
    text.replace(at, edit.first.size(), edit.second);
  }
  const std::size_t doctype = text.find("<!DOCTYPE");
  if (doctype != std::string::npos) text.erase(doctype, text.find('\n', doctype) + 1 - doctype);
  std::ofstream(path) << text;
  return "";
}

// The root window's pixels as blue, green, red, 0 rows.
inline std::vector<std::uint8_t> RootImage(Display* display, int width, int height) {
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      std::uint8_t* o = &out[(std::size_t(y) * width + x) * 4];
      o[0] = p & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = (p >> 16) & 0xFF;
      o[3] = 0;
    }
  XDestroyImage(image);
  return out;
}

// Paints the root window with 90x60 boxes of pure colours; `seed` shifts them.
inline void PaintBoxes(Display* display, int width, int height, unsigned seed) {
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const unsigned long colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
  for (int y = 0, i = 0; y < height; y += 60)
    for (int x = 0; x < width; x += 90, ++i) {
      XSetForeground(display, gc, colours[(i + seed) % 6]);
      XFillRectangle(display, root, gc, x, y, 90, 60);
    }
  XFreeGC(display, gc);
  XSync(display, False);
}

}  // namespace rchost
