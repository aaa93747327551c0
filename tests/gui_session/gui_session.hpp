// Helpers of the tests that drive real programs on a private X server
// (Xvfb): windows found, keys typed and screenshots taken with xdotool and
// ImageMagick, as a user at the keyboard would.
#pragma once

#include <memory>
#include <string>

#include "../child_process.hpp"

namespace gui_test {

// Starts Xvfb on a free display number (":N", "" on failure); the server
// in *server, leader of its own process group (Terminate lets it remove its
// socket and lock file). With an authority file (from NewAuthority) the
// server admits only clients holding its cookie, so a program of another
// test still opening a reused display number cannot reach it.
std::string StartXvfb(std::unique_ptr<testpeers::ChildProcess>* server,
                      const std::string& authority = "");
// Starts openbox on $DISPLAY, in its own process group, and waits until it
// manages the screen.
std::unique_ptr<testpeers::ChildProcess> StartWindowManager();
// A new temporary authority file with one random MIT-MAGIC-COOKIE-1 entry
// for any address and display; its path ("" on failure). Clients find it
// through XAUTHORITY.
std::string NewAuthority();

// Shell command with its standard output; the exit status in *status.
std::string Shell(const std::string& command, int* status = nullptr);

// X window id of a visible window with exactly this title other than
// `other`, waiting up to `limit` seconds ("" when none appeared).
std::string WaitForWindow(const std::string& title, const std::string& other = "", int limit = 120);
// Keys and text typed into a window (pointer moved over it, focus given).
void TypeInto(const std::string& window, const std::string& text);
void KeysInto(const std::string& window, const std::string& keys);
// "WxH" of a window as the X server has it.
std::string WindowSize(const std::string& window);
// Screenshot of a window into path (PNG).
bool Screenshot(const std::string& window, const std::string& path);
// Takes screenshots of window into path until the region shows something
// (is not one flat colour), up to two minutes; false when it never did.
bool ScreenshotOnceShown(const std::string& window, const std::string& path, int x, int y, int w,
                         int h);
// Pixels that differ between the same region of two images; -1 when they
// could not be compared.
long DifferingPixels(const std::string& a, const std::string& b, int x, int y, int w, int h);

}  // namespace gui_test
