// zelvohost with a serial profile on a Hayes-style modem: the modem is a
// Python peer on one end of a socat pty pair whose other end is the
// engine's serial port. The engine sets the modem up and leaves it waiting
// for a call, answers a call the modem connects, hangs the modem up after
// the call, and hangs up and starts over when no modem answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "engine_peers.hpp"

namespace {

using testpeers::ChildProcess;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// The modem definition's strings, as the engine must write them.
constexpr const char* kSetup1 = "AT&F";
constexpr const char* kSetup2 = "AT&C1&D2S10=20";
constexpr const char* kAnswer = "ATS0=1";
constexpr const char* kHangup = "ATH0S0=0";

class EngineModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the console rule admits root alone without a display";
    if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
    char pattern[] = "/tmp/zhmodem.XXXXXX";
    root_ = mkdtemp(pattern);
    guestRoot_ = root_ + "/guest";
    // Both sides of the encrypted stream draw their keys from their root's devices.
    for (const std::string& r : {root_, guestRoot_})
      ASSERT_EQ(std::system(("mkdir -p '" + r + "/dev' && ln -s /dev/random /dev/urandom '" + r +
                             "/dev/'").c_str()),
                0);
    const std::string dir = root_ + "/etc/zelvo";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/host.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
           "<local_configuration><host_computer><communication><modem_definitions>"
           "<modem name=\"Hayes\" dial=\"ATD?D\" hangup=\""
        << kHangup << "\" setup1=\"AT&amp;F\" setup2=\"AT&amp;C1&amp;D2S10=20\" send=\"\" answer=\""
        << kAnswer
        << "\" maxbaud=\"9600\"/></modem_definitions>"
           "<profiles><serial modemdefinition=\"Hayes\" profile_name=\"M\" "
           "serial_port_name=\"/dev/ttyMDM\" data_rate=\"0\" nullmodem=\"0\" "
           "profile_enable=\"1\"/></profiles>"
           "</communication></host_computer></local_configuration></configuration></zelvohost>\n";
  }
  void TearDown() override {
    engine_.reset();
    modem_.reset();
    pairs_.clear();
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // A pty pair whose ends are the links `a` and `b`.
  void PtyPair(const std::string& a, const std::string& b) {
    pairs_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(Exists(a) && Exists(b)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Exists(a) && Exists(b)) << "socat did not make the pty pair";
  }
  // The modem on the far end of the engine's port, then the engine.
  void Start(const std::vector<std::string>& modemArgs) {
    ASSERT_NO_FATAL_FAILURE(PtyPair(root_ + "/dev/ttyMDM", root_ + "/modem"));
    std::vector<std::string> argv = {"/usr/bin/python3", FAKE_MODEM_PY, root_ + "/modem"};
    argv.insert(argv.end(), modemArgs.begin(), modemArgs.end());
    modem_ = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(modem_->WaitForOutput("READY\n")) << modem_->output();
    engine_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVOHOST_PATH, "--enable-logging=0"},
        std::vector<std::string>{"ZELVO_ROOT=" + root_, "HOME=/home/zhtest", "DISPLAY=",
                                 "ASAN_OPTIONS=detect_leaks=0"},
        true);
    ASSERT_TRUE(engine_->WaitForOutput("zelvohost now executing\n")) << engine_->output();
  }
  // Waits for the modem command `command` after position `from` of the
  // modem's output; the position just past it, or npos.
  std::size_t Command(const std::string& command, std::size_t from) {
    const std::string line = "CMD " + std::string(command) + "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (modem_->output().find(line, from) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      modem_->ReadMore(1000);
    const std::size_t at = modem_->output().find(line, from);
    return at == std::string::npos ? at : at + line.size();
  }

  std::string root_, guestRoot_;
  std::vector<std::unique_ptr<ChildProcess>> pairs_;
  std::unique_ptr<ChildProcess> modem_;
  std::unique_ptr<ChildProcess> engine_;
};

// The modem answers: the engine sets it up with both set-up strings and the
// answer string, in that order, and waits for a call. A RING the modem
// answers connects a guest on the calling side to the listening session.
// Once the guest has gone, the engine escapes to command mode, hangs the
// modem up and sets it up again for the next call.
TEST_F(EngineModemTest, AnsweredCallReachesTheListeningSessionAndHangsUp) {
  ASSERT_NO_FATAL_FAILURE(PtyPair(guestRoot_ + "/dev/ttyGUEST", root_ + "/caller"));
  ASSERT_NO_FATAL_FAILURE(Start({"--relay", root_ + "/caller"}));
  std::size_t at = 0;
  for (const char* command : {kSetup1, kSetup2, kAnswer}) {
    at = Command(command, at);
    ASSERT_NE(at, std::string::npos) << command << "\n" << modem_->output();
  }
  const std::size_t setUp = at;
  modem_->Send("RING");
  ASSERT_TRUE(modem_->WaitForOutput("CONNECTED\n")) << modem_->output();
  {
    ChildProcess guest({ZELVO_TEST_GUEST, "--host", enginetest::HostName(), "--serial", "ttyGUEST"},
                       {"ZELVO_ROOT=" + guestRoot_, "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(enginetest::LineOpens(guest)) << guest.output();
    guest.Send("CALL");
    ASSERT_TRUE(guest.WaitForOutput("OPEN\n")) << guest.output() << modem_->output();
    guest.Send("DISPATCH 6");
    ASSERT_TRUE(guest.WaitForOutput("RECV 010600")) << guest.output();
    ASSERT_TRUE(guest.WaitForOutput("STREAM ")) << guest.output();
    guest.Send("INIT 2 2100000 800 0x48");
    EXPECT_TRUE(guest.WaitForOutput("RECV 0e")) << guest.output();
    // Nothing went to the modem from its set-up to here: no hang-up, no
    // dialling, no escape in the middle of the call.
    modem_->ReadMore(100);
    EXPECT_EQ(modem_->output().find("CMD ", setUp), std::string::npos) << modem_->output();
    guest.Send("HANGUP");
    EXPECT_TRUE(guest.WaitForOutput("CLOSED")) << guest.output();
    guest.CloseInput();
    EXPECT_EQ(ExitCode(guest.Wait()), 0) << guest.output();
  }
  for (const char* command : {"+++", kHangup, kSetup1, kSetup2, kAnswer}) {
    at = Command(command, at);
    ASSERT_NE(at, std::string::npos) << command << "\n" << modem_->output();
  }
  EXPECT_EQ(engine_->Wait(std::chrono::seconds(1)), -1) << engine_->output();
  engine_->Terminate();
}

// No modem answers the first set-up string: the engine sends nothing more
// of the set-up, escapes and hangs up, and puts the line up again, which
// starts over with the first set-up string. The engine keeps running.
TEST_F(EngineModemTest, NoAnswerHangsUpAndStartsOver) {
  ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
  std::size_t at = 0;
  for (const char* command : {kSetup1, "+++", kHangup, kSetup1}) {
    const std::size_t next = Command(command, at);
    ASSERT_NE(next, std::string::npos) << command << "\n" << modem_->output();
    // The set-up stops at the first string without an answer.
    EXPECT_EQ(modem_->output().substr(at, next - at).find(kSetup2), std::string::npos)
        << modem_->output();
    at = next;
  }
  EXPECT_EQ(engine_->Wait(std::chrono::seconds(1)), -1) << engine_->output();
  engine_->Terminate();
}

}  // namespace
