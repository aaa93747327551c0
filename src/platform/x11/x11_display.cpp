#include "platform/x11/x11_display.hpp"

#include <pwd.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/identity/identity.hpp"

namespace platform {
namespace x11 {

namespace {

// Errors of our requests (a picture taken while the display changes size, a
// shared-memory segment the server cannot attach) fail that request; Xlib's
// default handler would end the process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

Display* OpenOwnerDisplay() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  static bool handler_set = false;
  if (!handler_set) {
    XSetErrorHandler(IgnoreError);
    handler_set = true;
  }
  if (Display* d = XOpenDisplay(nullptr)) return d;
  const char* authority = getenv("XAUTHORITY");
  if (authority != nullptr && *authority != '\0') return nullptr;
  const auto owner = identity::Identity().DisplayOwner();
  if (!owner) return nullptr;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(*owner, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr)
    return nullptr;
  const std::string file = std::string(pw.pw_dir) + "/.Xauthority";
  setenv("XAUTHORITY", file.c_str(), 0);
  return XOpenDisplay(nullptr);
}

}  // namespace x11
}  // namespace platform
