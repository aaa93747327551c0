// The editor without a window: the command line, the portal-account test,
// the enrolment mode and the rule of who may write the configuration. The
// program is run as a user runs it; every file it writes is read back by the
// engine's host configuration.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "../../../tests/child_process.hpp"
#include "editor/editor_file.hpp"
#include "editor/editor_params.hpp"
#include "editor_test_support.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "platform/identity/identity.hpp"
#include "platform/identity/memory_identity.hpp"

namespace {

using namespace editor_test;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts cfgpanel with args, its standard output and error to files.
std::unique_ptr<testpeers::ChildProcess> Start(const std::vector<std::string>& args,
                                               const std::string& outPath,
                                               const std::string& errPath) {
  std::vector<std::string> argv{ZELVO_CFGPANEL};
  argv.insert(argv.end(), args.begin(), args.end());
  // No window may be opened by these modes.
  return std::make_unique<testpeers::ChildProcess>(
      argv, testpeers::ChildOptions().Env({"DISPLAY"}).OutputTo(outPath).ErrorsTo(errPath));
}

// The exit code; -1 when the program was ended by a signal or did not end.
int Wait(testpeers::ChildProcess& editor) {
  const int status = editor.Wait();
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs cfgpanel with args; stdinLine (when not empty) is the line on its
// standard input.
RunResult RunEditor(const ScratchDir& dir, const std::vector<std::string>& args,
                    const std::string& stdinLine = "") {
  const auto editor = Start(args, dir.Path("out.txt"), dir.Path("err.txt"));
  if (!stdinLine.empty()) editor->Send(stdinLine);
  editor->CloseInput();
  RunResult result;
  result.status = Wait(*editor);
  result.out = ReadFile(dir.Path("out.txt"));
  result.err = ReadFile(dir.Path("err.txt"));
  return result;
}

struct Portal {
  bool loads = false;
  std::string key, url;
};

// The portal account as the engine reads it from the file.
Portal ReadPortal(const std::string& path) {
  Portal p;
  H config;
  if (config.LoadFile(path.c_str()) != 0) return p;
  p.loads = true;
  KyString key, url;
  if (config.GetPortalEnrollmentKey(key)) p.key = Text(key);
  if (config.GetPortalURL(url)) p.url = Text(url);
  return p;
}

TEST(EditorCommandLine, HelpVersionAndRejectedOptions) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outContains;
  } cases[] = {
      {{"--help"}, 1, "cfgpanel - host configuration editor"},
      {{"-h", "-f", file, "-k", "KEY"}, 1, "--portal_enrollment_key"},
      {{"--help", "--version"}, 1, "--test_portal_account"},
      {{"--version"}, 0, "-"},
      {{"--bogus", "-f", file, "-k", "KEY"}, 1, "bogus"},
      {{"-f"}, 1, "inifile"},
  };
  for (const Case& c : cases) {
    RunResult r = RunEditor(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.out.find(c.outContains), std::string::npos) << c.args[0] << ": " << r.out;
    // Nothing is loaded or written for these.
    EXPECT_FALSE(Exists(file)) << c.args[0];
  }
}

TEST(EditorCommandLine, ModeChoice) {
  struct Case {
    bool test;
    std::string key, file;
    editor::EditorMode mode;
  } cases[] = {
      {true, "K", "f.xml", editor::EditorMode::Test},
      {false, "K", "f.xml", editor::EditorMode::Enrolment},
      {false, "K", "", editor::EditorMode::Interactive},
      {false, "", "f.xml", editor::EditorMode::Interactive},
  };
  for (const Case& c : cases) {
    editor::EditorParams p;
    p.test_portal_account = c.test;
    p.portal_enrollment_key = c.key;
    p.inifile = c.file;
    EXPECT_EQ(editor::ChooseMode(p), c.mode) << c.key << "/" << c.file;
  }
}

TEST(EditorEnrolment, StoresKeyAndAddressTheEngineReadsBack) {
  ScratchDir dir;
  struct Case {
    const char* name;
    bool existing;
    std::vector<std::string> extra;
    std::string stdinLine;
    std::string key, url;
  } cases[] = {
      {"missing file, default address", false, {"-k", "KEY-1"}, "", "KEY-1",
       editor::kDefaultPortalUrl},
      {"existing file, own address", true, {"-k", "KEY-2", "-r", "portal.example.org"}, "",
       "KEY-2", "portal.example.org"},
      {"key from standard input", true, {"-k", "-"}, "KEY-3", "KEY-3",
       editor::kDefaultPortalUrl},
      {"long option form", false, {"--portal_enrollment_key=KEY-4"}, "", "KEY-4",
       editor::kDefaultPortalUrl},
  };
  for (const Case& c : cases) {
    const std::string file = dir.Path(std::string("enrol-") + c.key + ".xml");
    if (c.existing) WriteDefaultConfig(file);
    std::vector<std::string> args = {"-f", file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = RunEditor(dir, args, c.stdinLine);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    Portal p = ReadPortal(file);
    EXPECT_TRUE(p.loads) << c.name;
    EXPECT_EQ(p.key, c.key) << c.name;
    EXPECT_EQ(p.url, c.url) << c.name;
    // The file written is what the test mode then finds.
    EXPECT_EQ(RunEditor(dir, {"-s", "-f", file}).status, 0) << c.name;
  }
}

TEST(EditorTestMode, AnswersWithoutWriting) {
  ScratchDir dir;
  const std::string plain = dir.Path("plain.xml");
  WriteDefaultConfig(plain);
  const std::string damaged = dir.Path("damaged.xml");
  WriteFile(damaged, kDamaged);
  const std::string before = ReadFile(plain);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-s"}, 1},                                 // no file named
      {{"-s", "-f", plain}, 1},                    // no enrolment key
      {{"-s", "-f", damaged}, 1},                  // does not load
      {{"-s", "-f", dir.Path("none.xml")}, 1},     // missing
      {{"--test_portal_account", "-f", plain}, 1},  // long form
  };
  for (const Case& c : cases) EXPECT_EQ(RunEditor(dir, c.args).status, c.status) << c.args.back();
  EXPECT_EQ(ReadFile(plain), before);
  EXPECT_EQ(ReadFile(damaged), kDamaged);
  EXPECT_FALSE(Exists(dir.Path("none.xml")));
  // With the test flag and a key the test wins: nothing is stored.
  EXPECT_EQ(RunEditor(dir, {"-s", "-f", plain, "-k", "KEY"}).status, 1);
  EXPECT_EQ(ReadFile(plain), before);
}

TEST(EditorEnrolment, FailuresEndWithOneAndKeepTheFile) {
  ScratchDir dir;
  const std::string damaged = dir.Path("damaged.xml");
  WriteFile(damaged, kDamaged);
  RunResult r = RunEditor(dir, {"-f", damaged, "-k", "KEY"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid configuration file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(damaged), kDamaged);

  // A file that cannot be stored (its folder does not exist) is a failure.
  const std::string unwritable = dir.Path("no-such-folder/host.xml");
  r = RunEditor(dir, {"-f", unwritable, "-k", "KEY"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(Exists(unwritable));
}

TEST(EditorEnrolment, KeyFromStandardInputStaysOutOfTheProcessList) {
  ScratchDir dir;
  const std::string file = dir.Path("host.xml");
  const auto editor = Start({"-f", file, "-k", "-"}, dir.Path("out.txt"), dir.Path("err.txt"));
  const pid_t pid = editor->pid();
  ASSERT_GT(pid, 0);
  // The program waits for the key; its command line is visible meanwhile.
  std::string cmdline;
  const std::string procPath = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int i = 0; i < 6000; ++i) {
    cmdline = ReadFile(procPath);
    if (cmdline.find(file) != std::string::npos) break;  // the program has started
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(cmdline.find(file), std::string::npos);
  EXPECT_EQ(cmdline.find("SECRET-KEY"), std::string::npos);
  ASSERT_TRUE(editor->Send("SECRET-KEY-77"));
  editor->CloseInput();
  EXPECT_EQ(Wait(*editor), 0);
  EXPECT_EQ(ReadPortal(file).key, "SECRET-KEY-77");
}

TEST(EditorCommandLine, KeyDashReadsFirstLineOnly) {
  editor::EditorParams params;
  const char* argv[] = {"cfgpanel", "-f", "x.xml", "-k", "-"};
  std::ostringstream out;
  std::istringstream in("ABC-DEF\r\nsecond line\n");
  ASSERT_EQ(editor::ParseEditorArguments(params, 5, const_cast<char**>(argv), out, in),
            editor::ParseOutcome::Run);
  EXPECT_EQ(params.portal_enrollment_key, "ABC-DEF");
  EXPECT_EQ(params.portal_url, editor::kDefaultPortalUrl);
}

// ---------------------------------------------------------------------------
// Who may write the configuration.

class WriteRights : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.AddUser("root", 0, 0);
    identity_.AddUser("admin", 5001, 100);
    identity_.AddUser("plain", 5002, 100);
    identity_.AddUser("wheelie", 5003, 10);  // primary group wheel
    identity_.AddUser("owner", getuid() == 0 ? 5004 : getuid(), 100);
    identity_.AddGroup("sudo", 27, {"admin"});
    identity_.AddGroup("wheel", 10, {});
    platform::identity::SetIdentitySystemForTesting(&identity_);
    file_ = dir_.Path("host.xml");
    WriteDefaultConfig(file_);
  }
  void TearDown() override { platform::identity::SetIdentitySystemForTesting(nullptr); }

  platform::identity::MemoryIdentitySystem identity_;
  ScratchDir dir_;
  std::string file_;
};

TEST_F(WriteRights, RootOwnerAndAdministratorsOnly) {
  if (getuid() == 0) ASSERT_EQ(chown(file_.c_str(), 5004, 100), 0);
  struct Case {
    const char* user;
    const char* group;
    bool allowed;
  } cases[] = {
      {"root", "sudo", true},     {"owner", "sudo", true},    {"admin", "sudo", true},
      {"plain", "sudo", false},   {"wheelie", "wheel", true},  // by primary group
      {"admin", "wheel", false},  {"nobody", "sudo", false},   // unknown account
  };
  for (const Case& c : cases)
    EXPECT_EQ(editor::AccountMayWriteFile(c.user, file_, c.group), c.allowed)
        << c.user << " in " << c.group;
  // A file that does not exist yet: its folder's owner decides.
  const std::string fresh = dir_.Path("fresh.xml");
  EXPECT_FALSE(editor::AccountMayWriteFile("plain", fresh, "sudo"));
  EXPECT_TRUE(editor::AccountMayWriteFile("admin", fresh, "sudo"));
}

TEST_F(WriteRights, AdministratorsGroupIsASetting) {
  EXPECT_EQ(editor::AdminGroup(), "sudo");
  const std::string ini = dir_.Path("zelvo.ini");
  WriteFile(ini, "[Editor]\nAdminGroup=wheel\n");
  const std::string old = K3HlpGetUnixIniFile();
  K3HlpSetUnixIniFile(ini.c_str());
  EXPECT_EQ(editor::AdminGroup(), "wheel");
  K3HlpSetUnixIniFile(old.c_str());
}

TEST_F(WriteRights, EnrolmentStoresOnlyForAnAccountThatMayWrite) {
  editor::EditorParams params;
  params.inifile = file_;
  params.portal_enrollment_key = "KEY-9";
  const std::string before = ReadFile(file_);
  std::ostringstream err;
  EXPECT_EQ(editor::RunEnrolmentMode(params, 5002, err), 1);  // plain
  EXPECT_NE(err.str().find("Insufficient rights to file"), std::string::npos);
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_EQ(editor::RunEnrolmentMode(params, 5001, err), 0);  // admin
  EXPECT_EQ(ReadPortal(file_).key, "KEY-9");
}

}  // namespace
