#include "gui_harness.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/host_password.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace gui_test {

namespace {

std::string g_workDir;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void AppendEnv(const char* name, const std::string& option) {
  const char* old = std::getenv(name);
  const std::string value = old && *old ? std::string(old) + ":" + option : option;
  setenv(name, value.c_str(), 1);
}

}  // namespace

bool WriteProtectedConfig(const std::string& path, const char* maintenancePassword) {
  KyXmlConfigZelvoHost config;
  std::string encoded;
  if (config.LoadDefault() != 0 ||
      passwordcrypt::encodePasswordNonReversible(maintenancePassword, encoded))
    return false;
  KyString value(encoded.c_str(), false);
  return config.SetMaintenancePassword(value) == 0 && config.StoreFirstRunFile(path.c_str()) == 0;
}

const std::string& WorkDir() {
  return g_workDir;
}

EditorProcess::EditorProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  static int serial = 0;
  errPath_ = g_workDir + "/editor-err-" + std::to_string(++serial) + ".txt";
  // An entry "NAME=" removes NAME from the editor's environment.
  std::vector<std::string> changes;
  for (const std::string& entry : env)
    changes.push_back(entry.back() == '=' ? entry.substr(0, entry.size() - 1) : entry);
  std::vector<std::string> argv{ZELVO_CFGPANEL};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<testpeers::ChildProcess>(
      argv, testpeers::ChildOptions().Env(changes).KeepOutput().ErrorsTo(errPath_).WorkingDirectory(
                g_workDir));
}

EditorProcess::~EditorProcess() = default;

int EditorProcess::Wait() {
  if (status_ != -2) return status_;
  const int raw = process_->Wait(std::chrono::minutes(2));
  if (raw == -1) process_->Kill();
  status_ = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return status_;
}

std::string EditorProcess::Errors() const {
  return ReadAll(errPath_);
}

}  // namespace gui_test

int main(int argc, char** argv) {
  using namespace gui_test;
  if (std::getenv("ZELVO_EDITOR_GUI_CHILD")) {
    g_workDir = std::getenv("ZELVO_EDITOR_GUI_CHILD");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char tmpl[] = "/tmp/cfgpanel-gui-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string matrix = ZELVO_PAM_MATRIX_MODULE;
  mkdir((dir + "/services").c_str(), 0700);
  WriteFile(dir + "/services/login", "auth required " + matrix + "\naccount required " + matrix + "\n");
  WriteFile(dir + "/passdb", std::string(kAdmin) + ":" + kAdminPassword + ":login\n" + kPlain +
                                 ":" + kPlainPassword + ":login\n");
  WriteFile(dir + "/passwd", "root:x:0:0:root:/root:/bin/sh\n" + std::string(kAdmin) +
                                 ":x:47001:47001::/tmp:/bin/false\n" + kPlain +
                                 ":x:47002:47002::/tmp:/bin/false\n");
  WriteFile(dir + "/group", "root:x:0:\nsudo:x:27:" + std::string(kAdmin) + "\n" + kAdmin +
                                ":x:47001:\n" + kPlain + ":x:47002:\n");
  // Leaks of the libraries below the editor (PAM, fonts, X connection).
  WriteFile(dir + "/lsan.supp",
            "leak:libpam.so\nleak:libfontconfig\nleak:libQt5\nleak:libxcb\nleak:libX11\n"
            "leak:libglib\nleak:libdbus\n");

  std::unique_ptr<testpeers::ChildProcess> xvfb;
  const std::string display = StartXvfb(&xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("LD_PRELOAD", (std::string(ZELVO_PAM_WRAPPER_LIB) + ":" + ZELVO_NSS_WRAPPER_LIB).c_str(), 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", (dir + "/services").c_str(), 1);
  setenv("PAM_MATRIX_PASSWD", (dir + "/passdb").c_str(), 1);
  setenv("NSS_WRAPPER_PASSWD", (dir + "/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir + "/group").c_str(), 1);
  setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  AppendEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  AppendEnv("LSAN_OPTIONS", "suppressions=" + dir + "/lsan.supp");
  setenv("ZELVO_EDITOR_GUI_CHILD", dir.c_str(), 1);
  setenv("ZELVO_ROOT", dir.c_str(), 1);

  int status = -1;
  {
    testpeers::ChildProcess tests(testpeers::ThisProgram(argc, argv),
                                  testpeers::ChildOptions().KeepOutput());
    status = tests.Wait(std::chrono::hours(24));
  }
  xvfb->Terminate();
  nftw(dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
