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
  for (const auto& c : cases) EXPECT_EQ(DesktopExecProgram(c.program), c.exec) << c.program;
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

// The entry runs this very program by its absolute path; an entry of an
// earlier version that named the program bare is written anew, one the
// user changed is kept.
TEST_F(AutostartFile, EntryRunsTheRunningProgramByItsPath) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string entry = AutostartEntry(std::string(self, static_cast<std::size_t>(n)));
  ASSERT_NE(entry.find("Exec=/"), std::string::npos) << entry;
  const std::string path = AutostartEntryPath();
  ASSERT_EQ(path, home_ + "/config/autostart/zelvohostgui.desktop");

  ASSERT_TRUE(EnsureRegistered());
  EXPECT_EQ(Read(path), entry);

  const std::string bare =
      "[Desktop Entry]\nType=Application\nName=Zelvo Host\nExec=zelvohostgui\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::ofstream(path) << bare;
  ASSERT_TRUE(EnsureRegistered());
  EXPECT_EQ(Read(path), entry);

  const std::string edited = bare + "Hidden=true\n";
  std::ofstream(path) << edited;
  ASSERT_TRUE(EnsureRegistered());
  EXPECT_EQ(Read(path), edited);
}

}  // namespace autostart_test
