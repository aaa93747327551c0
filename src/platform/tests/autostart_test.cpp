#include "platform/autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace autostart_test {

using namespace platform::autostart;

// The program goes into Exec as its absolute path, quoted and escaped where
// the desktop-entry format needs it.
TEST(Autostart, ExecNamesTheProgramAsTheFormatWants) {
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      {"/usr/local/sbin/zelvohostgui", "/usr/local/sbin/zelvohostgui"},
      {"/opt/Zelvo Host/zelvohostgui", "\"/opt/Zelvo Host/zelvohostgui\""},
      {"/opt/it's/x", "\"/opt/it's/x\""},
      // Quoted: a backslash before ", `, $ and \; the string value doubles
      // each backslash again.
      {"/opt/a$b/x", "\"/opt/a\\\\$b/x\""},
      {"/opt/a\"b`c/x", "\"/opt/a\\\\\"b\\\\`c/x\""},
      {"/opt/a\\b/x", "\"/opt/a\\\\\\\\b/x\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/a(1)/x", "\"/opt/a(1)/x\""},
      {"/opt/a\nb/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopExecProgram(c.program), c.exec) << c.program;
    // Read back, the entry names the same program.
    if (*c.exec != '\0') {
      EXPECT_EQ(EntryProgram(AutostartEntry(c.program)), c.program);
    }
  }
  EXPECT_EQ(AutostartEntry("/opt/Zelvo Host/zelvohostgui"),
            "[Desktop Entry]\nType=Application\nName=Zelvo Host\n"
            "Exec=\"/opt/Zelvo Host/zelvohostgui\"\nX-GNOME-Autostart-enabled=true\n");
}

class AutostartFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zhautostart.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr) savedConfig_ = config;
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (savedConfig_.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string home_, savedConfig_;
};

// The entry runs this very program by its absolute path. An entry of an
// earlier version that named the program bare, and one whose program does
// not exist (an agent of a build tree since deleted), is written anew; one
// the user edited to run an existing program stays.
TEST_F(AutostartFile, EntryRunsTheRunningProgramByItsPath) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string program(self, static_cast<std::size_t>(n));
  const std::string entry = AutostartEntry(program);
  ASSERT_NE(entry.find("Exec=/"), std::string::npos) << entry;
  const std::string path = AutostartEntryPath();
  ASSERT_EQ(path, home_ + "/config/autostart/zelvohostgui.desktop");

  ASSERT_TRUE(EnsureRegistered());
  EXPECT_EQ(Read(path), entry);

  // An existing program whose path needs quoting.
  const std::string spaced = home_ + "/Zelvo Host/zelvohostgui";
  std::filesystem::create_directories(home_ + "/Zelvo Host");
  std::filesystem::copy_file("/bin/true", spaced);
  const std::string head = "[Desktop Entry]\nType=Application\nName=Zelvo Host\n";
  const struct {
    const char* what;
    std::string text;
    bool kept;
  } cases[] = {
      {"bare, as earlier versions wrote it", head + "Exec=zelvohostgui\nX-GNOME-Autostart-enabled=true\n", false},
      {"a deleted build tree's agent", AutostartEntry(home_ + "/build/bin/zelvohostgui"), false},
      {"a missing program, quoted", AutostartEntry(home_ + "/gone dir/zelvohostgui"), false},
      {"a relative path", head + "Exec=bin/zelvohostgui\n", false},
      {"no Exec in the group", head + "[Other]\nExec=" + program + "\n", false},
      {"edited: hidden", entry + "Hidden=true\n", true},
      {"edited: arguments", head + "Exec = " + program + " -Quiet\n", true},
      {"edited: quoted path", AutostartEntry(spaced), true},
      {"edited: a program on PATH", head + "Exec=env QT_SCALE_FACTOR=2 " + program + "\n", true},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    ASSERT_TRUE(EnsureRegistered()) << c.what;
    EXPECT_EQ(Read(path), c.kept ? c.text : entry) << c.what;
  }
}

}  // namespace autostart_test
