// Privacy permissions the engine needs to work: input injection
// (Accessibility), screen capture (Screen Recording) and the user's files
// (Full Disk Access). On X11 they mean: the server offers XTEST, the root
// window can be read with XGetImage, and files are not fenced (always true).
#pragma once

#include <string>

namespace platform {
namespace privacy {

class PrivacySystem {
 public:
  virtual ~PrivacySystem() = default;
  virtual bool HasAccessibility() = 0;
  virtual bool HasScreenRecording() = 0;
  virtual bool HasFullDiskAccess() = 0;
  // Asks the system to show where the permission is granted; "accessibility",
  // "screen-recording" or "full-disk-access". Only logged here.
  virtual void OpenSettingsPane(const std::string& pane) = 0;
  // Takes one image of the display so the system lists the engine as asking.
  virtual void TouchScreen() = 0;
};

// The X11 backend (the display named by DISPLAY, or the display owner's).
PrivacySystem& Privacy();
// Installs a backend for the process (null restores the X11 one); the caller
// keeps ownership.
void SetPrivacySystemForTesting(PrivacySystem* system);

// An in-memory backend: answers what the test set and records opened panes.
class MemoryPrivacySystem : public PrivacySystem {
 public:
  bool accessibility = true, screenRecording = true, fullDiskAccess = true;
  std::string lastPane;
  int touches = 0;
  bool HasAccessibility() override { return accessibility; }
  bool HasScreenRecording() override { return screenRecording; }
  bool HasFullDiskAccess() override { return fullDiskAccess; }
  void OpenSettingsPane(const std::string& pane) override { lastPane = pane; }
  void TouchScreen() override { ++touches; }
};

}  // namespace privacy
}  // namespace platform
