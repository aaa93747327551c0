// The editor's window tests run on a private X server (Xvfb) with a test
// PAM stack (pam_wrapper with pam_matrix) and a test user database
// (nss_wrapper). main() prepares both and runs the tests in a child process
// that starts with the wrappers preloaded; the helpers here drive dialogs as
// a user would (QTest clicks and keys) and the real cfgpanel program through
// xdotool, and take screenshots with ImageMagick.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_session/gui_session.hpp"

namespace gui_test {

// Accounts of the test user database and PAM stack.
constexpr const char kAdmin[] = "alice";  // member of "sudo"
constexpr const char kAdminPassword[] = "alice-pw";
constexpr const char kPlain[] = "bob";  // in no administrators' group
constexpr const char kPlainPassword[] = "bob-pw";

// The folder main() prepared (service files, user database, scratch files).
const std::string& WorkDir();

// Writes a default host configuration protected by this maintenance
// password; false when it could not be made.
bool WriteProtectedConfig(const std::string& path, const char* maintenancePassword);

// Runs act on the first visible top-level widget of type W once it shows
// (a modal dialog opened later by the code under test).
template <class W>
void OnShown(std::function<void(W*)> act) {
  auto* timer = new QTimer();
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* found = qobject_cast<W*>(widget);
      if (found != nullptr && found->isVisible()) {
        timer->stop();
        timer->deleteLater();
        act(found);
        return;
      }
    }
  });
  timer->start();
}

// A running cfgpanel started with args (and extra environment "NAME=value"
// entries; "NAME=" unsets). Standard error goes to a file.
class EditorProcess {
 public:
  EditorProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~EditorProcess();
  // The exit status (waits up to two minutes, then kills the process: -1).
  int Wait();
  std::string Errors() const;

 private:
  std::unique_ptr<testpeers::ChildProcess> process_;
  std::string errPath_;
  int status_ = -2;
};

}  // namespace gui_test
