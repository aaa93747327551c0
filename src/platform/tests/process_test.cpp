#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "../../../tests/signal_probe.hpp"
#include "platform/helpers/helpers.hpp"

namespace process_test {

using platform::process::Processes;

// A listening socket and a plain file opened without close-on-exec, as a
// library or an older driver would leave them.
class InheritedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    file_ = open("/dev/null", O_RDONLY);
    ASSERT_GE(file_, 0);
    char pattern[] = "/tmp/zhproc.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    close(listener_);
    close(file_);
    std::system(("rm -rf " + dir_).c_str());
  }
  // A shell line that prints which of our two descriptors the program has.
  std::string Probe() const {
    const std::string l = std::to_string(listener_), f = std::to_string(file_);
    return "for n in " + l + " " + f + "; do test -e /proc/$$/fd/$n && echo has$n; done; echo end";
  }
  int listener_ = -1, file_ = -1;
  std::string dir_;
};

TEST_F(InheritedDescriptors, StartedProgramsGetNoneOfOurs) {
  // Run: output through its pipe.
  auto r = Processes().Run({"/bin/sh", "-c", Probe()}, std::chrono::seconds(20));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "end\n");

  // Fork and Exec, as the daemon starts the engine.
  const std::string out = dir_ + "/exec";
  const pid_t pid = Processes().Fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Processes().Exec("/bin/sh", {"sh", "-c", Probe() + " > " + out});
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "end\n");

  // The helper programs' spawn.
  const std::string script = dir_ + "/helper.sh", helperOut = dir_ + "/helper";
  std::ofstream(script) << "#!/bin/sh\n" << Probe() << " > " << helperOut << "\n";
  chmod(script.c_str(), 0755);
  const pid_t helper = platform::helpers::Helpers().Spawn(script);
  ASSERT_GT(helper, 0);
  platform::helpers::Helpers().Reap(helper);
  std::ifstream hin(helperOut);
  std::string htext((std::istreambuf_iterator<char>(hin)), {});
  EXPECT_EQ(htext, "end\n");

  // The descriptors themselves stay usable here.
  EXPECT_GE(fcntl(listener_, F_GETFD), 0);
  EXPECT_GE(fcntl(file_, F_GETFD), 0);
}

// Every way a program is started here gives it the default signal actions
// and an empty mask, whatever the starting thread blocks and the process
// ignores (the daemon's loops and the engine's signal thread block SIGTERM
// and more; both ignore SIGPIPE).
TEST(StartedPrograms, GetTheDefaultSignalsAndEndAtSigterm) {
  char pattern[] = "/tmp/zhsig.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  chmod(dir.c_str(), 0777);  // a helper may run as the display owner
  std::thread runner;
  const struct {
    const char* site;
    std::function<void(const std::string& program)> start;
    std::function<void(pid_t pid)> collect;
  } sites[] = {
      {"fork and Exec, as the daemon starts the engine",
       [](const std::string& program) {
         const pid_t pid = Processes().Fork();
         if (pid == 0) {
           Processes().Exec(program, {program});
           _exit(127);
         }
       },
       [](pid_t pid) { waitpid(pid, nullptr, 0); }},
      {"the network tools' Run",
       [&runner](const std::string& program) {
         // Run returns once the program ended: on a thread of its own,
         // which inherits this thread's mask.
         runner = std::thread([program] { Processes().Run({program}, std::chrono::minutes(3)); });
       },
       [&runner](pid_t) { runner.join(); }},
      {"the helper programs' spawn",
       [](const std::string& program) { platform::helpers::Helpers().Spawn(program); },
       [](pid_t pid) { platform::helpers::Helpers().Reap(pid); }},
  };
  int n = 0;
  for (const auto& site : sites) {
    SCOPED_TRACE(site.site);
    const std::string program = dir + "/probe" + std::to_string(++n);
    ASSERT_TRUE(testpeers::InstallSignalProbe(program));
    std::optional<testpeers::SignalState> state;
    {
      // Held until the program reported: Run forks on a thread of its own.
      testpeers::StarterSignals engine;
      site.start(program);
      state = testpeers::ProbeReport(program);
    }
    testpeers::ExpectDefaultSignals(state, site.site);
    if (state) site.collect(state->pid);
  }
  if (runner.joinable()) runner.join();
  std::filesystem::remove_all(dir);
}

}  // namespace process_test
