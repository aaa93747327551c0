// The cfgpanel program on the test X server, driven with xdotool like a user
// at the keyboard: the login dialog, every refusal of the gate (with its
// exit status, its message and the file left as it was), the maintenance
// password's three attempts, and OK writing the file the engine loads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../editor_test_support.hpp"
#include "auth/host_password.hpp"
#include "gui_harness.hpp"

namespace {

using namespace gui_test;
using namespace editor_test;

// Types the password into the login dialog (the user-name field has the
// focus and $USER) and presses Return.
void AnswerLogin(const std::string& password) {
  const std::string login = WaitForWindow("Zelvo Host Configuration - Login");
  ASSERT_FALSE(login.empty());
  KeysInto(login, "Tab");
  TypeInto(login, password);
  KeysInto(login, "Return");
}

// Presses Return in the message box with this title; false when none came.
bool ConfirmBox(const std::string& title, const std::string& other = "") {
  const std::string box = WaitForWindow(title, other);
  if (box.empty()) return false;
  KeysInto(box, "Return");
  return true;
}

std::string OldFile() {
  return std::string(ZELVO_HOST_TEST_DATA) + "/old_host_bare.xml";
}

TEST(EditorProgram, LoginDialogShowsTheUserAndCancelWritesNothing) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  WriteFile(file, ReadFile(OldFile()));  // an older file, normalised only after a login
  std::vector<std::string> shots;
  for (const char* user : {"USER=alice", "USER="}) {
    EditorProcess editor({"-f", file, "-d", "ZelvoHost", "-t", ""}, {user});
    const std::string login = WaitForWindow("Zelvo Host Configuration - Login");
    ASSERT_FALSE(login.empty()) << editor.Errors();
    const std::string shot = dir.Path(std::string("login-") + (user[5] ? "named" : "empty") + ".png");
    // Once the heading (x 20, y 30) is drawn, the whole dialog is.
    ASSERT_TRUE(ScreenshotOnceShown(login, shot, 20, 30, 361, 51));
    // The dialog can be mapped before it is laid out: wait for the password
    // field's frame too, so that both shots hold the whole dialog.
    ASSERT_TRUE(ScreenshotOnceShown(login, shot, 128, 158, 255, 25));
    // A shot can fall between two paints of the dialog on a busy machine:
    // with a user name, take it again once the name is drawn.
    if (user[5] != '\0') {
      ASSERT_TRUE(ScreenshotOnceShown(login, shot, 132, 112, 200, 17));
    }
    shots.push_back(shot);
    KeysInto(login, "Escape");
    EXPECT_EQ(editor.Wait(), 0);
    EXPECT_EQ(ReadFile(file), ReadFile(OldFile())) << user;
  }
  // The name shows in the user-name field (x 130, y 110, 251 x 21) and
  // nowhere else: the password field (y 160) is the same in both.
  EXPECT_GT(DifferingPixels(shots[0], shots[1], 132, 112, 200, 17), 20);
  EXPECT_EQ(DifferingPixels(shots[0], shots[1], 132, 162, 240, 17), 0);
  EXPECT_EQ(DifferingPixels(shots[0], shots[1], 10, 10, 380, 90), 0);
}

TEST(EditorProgram, RefusalsEndTheRunAndKeepTheFile) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool damaged;
    const char* box;
    const char* message;
    int status;
  } cases[] = {
      {"wrong password", kAdmin, "not-it", false, "Zelvo Configuration",
       "Invalid username and/or password", 1},
      {"plain account", kPlain, kPlainPassword, false, "Zelvo Configuration",
       "Insufficient rights to file", 1},
      {"damaged file", kAdmin, kAdminPassword, true, "Invalid configuration file",
       "Content was altered in an unauthorized manner", 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string file = dir.Path("host.xml");
    if (c.damaged)
      WriteFile(file, kDamaged);
    else
      WriteDefaultConfig(file);
    const std::string before = ReadFile(file);
    EditorProcess editor({"-f", file, "-d", "ZelvoHost"}, {std::string("USER=") + c.user});
    AnswerLogin(c.password);
    EXPECT_TRUE(ConfirmBox(c.box)) << c.name;
    EXPECT_EQ(editor.Wait(), c.status) << c.name << ": " << editor.Errors();
    EXPECT_NE(editor.Errors().find(c.message), std::string::npos) << c.name << ": "
                                                                  << editor.Errors();
    EXPECT_EQ(ReadFile(file), before) << c.name;
  }
}

TEST(EditorProgram, ThreeWrongMaintenancePasswordsEndTheRun) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  ASSERT_TRUE(WriteProtectedConfig(file, "maint-pw"));
  EditorProcess editor({"-f", file}, {std::string("USER=") + kAdmin});
  AnswerLogin(kAdminPassword);
  // Answer every time the dialog shows until the refusal comes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::string box;
  while (std::chrono::steady_clock::now() < until) {
    box = Shell("xdotool search --onlyvisible --name '^Security Check$' 2>/dev/null");
    if (!box.empty()) break;
    std::string dialog =
        Shell("xdotool search --onlyvisible --name '^Maintenance Password$' 2>/dev/null");
    if (!dialog.empty()) {
      dialog = dialog.substr(0, dialog.find('\n'));
      KeysInto(dialog, "ctrl+a");
      TypeInto(dialog, "wrong");
      KeysInto(dialog, "Return");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(box.empty());
  EXPECT_TRUE(ConfirmBox("Security Check"));
  EXPECT_EQ(editor.Wait(), 0);
  EXPECT_NE(editor.Errors().find("3 invalid passwords entered. Exiting."), std::string::npos);
}

TEST(EditorProgram, OkWritesTheFileTheEngineLoads) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  WriteFile(file, ReadFile(OldFile()));
  EditorProcess editor({"-f", file, "-d", "zelvohost", "-i", dir.Dir()},
                       {std::string("USER=") + kAdmin});
  AnswerLogin(kAdminPassword);
  const std::string window = WaitForWindow("Zelvo Host Manager");
  ASSERT_FALSE(window.empty()) << editor.Errors();
  // The tree shows rows: its area is not blank.
  const std::string shot = dir.Path("main.png");
  EXPECT_TRUE(ScreenshotOnceShown(window, shot, 15, 40, 280, 400));
  KeysInto(window, "alt+o");  // the OK button
  EXPECT_TRUE(ConfirmBox("Zelvo Host Manager", window));
  EXPECT_EQ(editor.Wait(), 0) << editor.Errors();

  H config;
  ASSERT_EQ(config.LoadFile(file.c_str()), 0u);
  KyString url;
  ASSERT_TRUE(config.GetPortalURL(url));  // the portal profile of an upgraded file
  EXPECT_NE(ReadFile(file), ReadFile(OldFile()));
}

}  // namespace

namespace {

TEST(EditorProgram, FailedStoreAfterOkIsReported) {
  ScratchDir dir;
  const std::string folder = dir.Path("conf");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/host.xml";
  WriteDefaultConfig(file);
  EditorProcess editor({"-f", file}, {std::string("USER=") + kAdmin});
  AnswerLogin(kAdminPassword);
  const std::string window = WaitForWindow("Zelvo Host Manager");
  ASSERT_FALSE(window.empty()) << editor.Errors();
  // The folder goes away while the window is open: the store must fail.
  Shell("rm -rf '" + folder + "'");
  KeysInto(window, "alt+o");
  EXPECT_TRUE(ConfirmBox("Zelvo Configuration", window));
  EXPECT_EQ(editor.Wait(), 1);
  EXPECT_FALSE(Exists(file));
}

}  // namespace

namespace {

TEST(EditorProgram, OtherDocumentTypesAreRefusedBeforeTheLogin) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  WriteDefaultConfig(file);
  const std::string before = ReadFile(file);
  EditorProcess editor({"-f", file, "-d", "zelvostudent"}, {std::string("USER=") + kAdmin});
  EXPECT_TRUE(ConfirmBox("Invalid document type zelvostudent"));
  EXPECT_EQ(editor.Wait(), 0);
  EXPECT_NE(editor.Errors().find("Supported is 'ZelvoHost'"), std::string::npos);
  EXPECT_EQ(ReadFile(file), before);
}

}  // namespace
