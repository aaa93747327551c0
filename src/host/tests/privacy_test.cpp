// Privacy checks against a real X server (Xvfb) and the in-memory backend.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "child_process.hpp"
#include "host/privacy_permissions.hpp"
#include "platform/privacy/privacy.hpp"

namespace {

// An Xvfb on a free display number; DISPLAY points at it while it lives.
// Without "-noreset" the server resets whenever its last client leaves, and
// a connection made meanwhile is refused: each check opens and closes a
// connection of its own, so the next check could find the server resetting.
class Xvfb {
 public:
  explicit Xvfb(bool xtest) {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "320x200x24"};
    if (!xtest) argv.insert(argv.end(), {"-extension", "XTEST"});
    server_ = std::make_unique<testpeers::ChildProcess>(argv);
    if (!server_->WaitForOutput("\n")) return;
    display_ = ":" + server_->output().substr(0, server_->output().find('\n'));
    const char* old = getenv("DISPLAY");
    if (old != nullptr) saved_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    server_->Terminate();  // Xvfb removes its socket and lock file
    if (saved_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", saved_.c_str(), 1);
    }
  }
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<testpeers::ChildProcess> server_;
  std::string display_, saved_;
};

TEST(PrivacyPermissions, XServerWithAndWithoutXtest) {
  for (bool xtest : {true, false}) {
    SCOPED_TRACE(xtest ? "with XTEST" : "without XTEST");
    Xvfb x(xtest);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(HasAccessibilityPermission(), xtest);
    EXPECT_TRUE(HasScreenRecordingPermission());
    EXPECT_TRUE(HasFullDiskAccessPermission());
  }
}

TEST(PrivacyPermissions, NoDisplayHoldsNoPermission) {
  const char* old = getenv("DISPLAY");
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":4093", 1);  // nothing listens there
  EXPECT_FALSE(HasAccessibilityPermission());
  EXPECT_FALSE(HasScreenRecordingPermission());
  if (old) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
}

TEST(PrivacyPermissions, PanesAndChecksGoToTheBackend) {
  platform::privacy::MemoryPrivacySystem memory;
  memory.accessibility = false;
  memory.screenRecording = false;
  platform::privacy::SetPrivacySystemForTesting(&memory);
  EXPECT_FALSE(HasAccessibilityPermission());
  EXPECT_FALSE(HasScreenRecordingPermission());
  OpenAccessibilityPreferences();
  EXPECT_EQ(memory.lastPane, "accessibility");
  OpenScreenRecordingPreferences();  // asks once for the screen first
  EXPECT_EQ(memory.lastPane, "screen-recording");
  EXPECT_EQ(memory.touches, 1);
  OpenFullDiskAccessPreferences();
  EXPECT_EQ(memory.lastPane, "full-disk-access");
  platform::privacy::SetPrivacySystemForTesting(nullptr);
}

}  // namespace
