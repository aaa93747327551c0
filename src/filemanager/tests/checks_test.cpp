// The message and inventory checks compare canonical host paths: only the
// named file (inventory) or a file directly inside the Messages folder
// passes, whatever the guest writes around it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "filemanager/qfm_checks.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

class QfmChecks : public ::testing::Test {
 protected:
  void SetUp() override { QfmSetFolders("/tmp/zelvoqfm.test", "/etc/zelvo host/"); }
};

TEST_F(QfmChecks, MessageFilesOnlyDirectlyInsideTheMessagesFolder) {
  struct {
    u32 flags;
    const char* name;
    int result;
  } cases[] = {
      {0x10000, "%RootConfig%Messages\\note.txt", 1},
      {0x20000, "%RootConfig%Messages\\note.txt", 1},
      {0x10000, "%ROOTCONFIG%MESSAGES\\NOTE.TXT", 1},
      {0x10000, "%RootConfig%Messages\\sub\\..\\note.txt", 1},
      {0x40000, "%RootConfig%Messages\\note.txt", 0},
      {0, "%RootConfig%Messages\\note.txt", 0},
      {0x10000, "%RootConfig%Messages\\..\\..\\x", 0},
      {0x10000, "%RootConfig%Messages\\..\\host.ini", 0},
      {0x10000, "%RootConfig%Messages\\a/b", 0},
      {0x10000, "%RootConfig%Messages/../../../etc/passwd", 0},
      {0x10000, "%RootConfig%Messages2\\x", 0},
      {0x10000, "%RootConfig%Messages\\..", 0},
      {0x10000, "%RootConfig%Messages\\..\\", 0},
      {0x10000, "%RootConfig%Messages", 0},
      {0x10000, "%RootConfig%Messages\\", 0},
      {0x10000, "C:\\etc\\zelvo host\\Messages\\note.txt", 1},
      {0x10000, "%TEMP%\\Messages\\note.txt", 0},
      {0x10000, "", 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(SendMessageValidateCopyToHost(c.flags, c.name), c.result) << c.name << " " << c.flags;
}

TEST_F(QfmChecks, InventoryFilesByTheirCanonicalPath) {
  using Check = int (*)(u32, const char*);
  struct {
    Check check;
    u32 flags;
    const char* name;
    int result;
  } cases[] = {
      {InventoryValidateDelete, 0x40000, "%TEMP%\\InvCuItm.xml", 1},
      {InventoryValidateDelete, 0x40000, "%temp%\\invcuitm.XML", 1},
      {InventoryValidateDelete, 0x40000, "%TEMP%\\x\\..\\InvCuItm.xml", 1},
      {InventoryValidateDelete, 0x30000, "%TEMP%\\InvCuItm.xml", 0},
      {InventoryValidateDelete, 0x40000, "%TEMP%\\..\\InvCuItm.xml", 0},
      {InventoryValidateDelete, 0x40000, "%TEMP%\\sub\\InvCuItm.xml", 0},
      {InventoryValidateDelete, 0x40000, "%TEMP%\\SI_OUT.XML", 0},
      {InventoryValidateCopyToHost, 0x40000, "%TEMP%\\InvCuItm.xml", 1},
      {InventoryValidateCopyToHost, 0x40000, "%TEMP%\\InvCuItm.xml\\..\\..\\etc\\x", 0},
      {InventoryValidateCopyFromHost, 0x40000, "%TEMP%\\SI_OUT.XML", 1},
      {InventoryValidateCopyFromHost, 0x40000, "%TEMP%\\InvCuItm.xml", 0},
      {InventoryValidateCopyFromHost, 0, "%TEMP%\\SI_OUT.XML", 0},
  };
  for (auto& c : cases) EXPECT_EQ(c.check(c.flags, c.name), c.result) << c.name;
}

// The checks trace the guest's path (here into the trace's file copy in a
// root of the test's own): escaped, a line break in it cannot start a trace
// line of its own, nor a quote end a field.
TEST_F(QfmChecks, TheGuestsPathIsTracedEscaped) {
  char root[] = "/tmp/zelvoqfm-trace-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  setenv("ZELVO_ROOT", root, 1);
  std::filesystem::create_directories(std::string(root) + "/etc");
  std::ofstream(std::string(root) + "/etc/zelvo.ini") << "[KTL]\nLogToFile=2\nLogFile=qfm.txt\n";
  const std::string ini = K3HlpGetUnixIniFile();
  K3HlpSetUnixIniFile("/etc/zelvo.ini");
  K3HlpCloseLogFile();  // the file copy reads these settings
  const std::string path = "%TEMP%\\x\n[forged] line \"y\"";
  const struct {
    int (*check)(u32, const char*);
    const char* name;
  } cases[] = {
      {SendMessageValidateCopyToHost, "SendMessageValidateCopyToHost"},
      {InventoryValidateCopyToHost, "InventoryValidateCopyToHost"},
      {InventoryValidateCopyFromHost, "InventoryValidateCopyFromHost"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(0x50000, path.c_str()), 0) << c.name;
  std::ifstream in(std::string(root) + "/qfm.txt", std::ios::binary);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  K3HlpSetUnixIniFile(ini.c_str());
  K3HlpCloseLogFile();
  unsetenv("ZELVO_ROOT");
  std::filesystem::remove_all(root);
  for (const auto& c : cases)
    EXPECT_NE(trace.find(std::string(c.name) + "(%TEMP%\\\\x\\n[forged] line \\\"y\\\")"),
              std::string::npos)
        << trace;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
}

TEST_F(QfmChecks, CanonicalPaths) {
  struct {
    const char* guest;
    const char* canonical;  // null: refused
  } cases[] = {
      {"%TEMP%\\a\\.\\b\\..\\c", "/tmp/zelvoqfm.test/a/c"},
      {"C:\\a\\\\b\\", "/a/b"},
      {"C:\\..\\..\\x", "/x"},
      {"C:\\", "/"},
      {"C:relative", nullptr},
      {"%HOME%\\x", nullptr},
  };
  for (auto& c : cases) {
    char out[800];
    const bool ok = QfmCanonicalPath(c.guest, out, sizeof out);
    EXPECT_EQ(ok, c.canonical != nullptr) << c.guest;
    if (ok && c.canonical) EXPECT_STREQ(out, c.canonical) << c.guest;
  }
  char small[8];
  EXPECT_FALSE(QfmCanonicalPath("C:\\abcdefgh\\ijk", small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(QfmCanonicalPath(("C:\\" + std::string(900, 'a')).c_str(), small, sizeof small));
}

}  // namespace
