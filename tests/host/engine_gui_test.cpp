// zelvohost with its GUI bridge: a test agent on the engine's agent socket
// starts a chat with two admitted test guests, and the portal connection
// starts with the engine from the portal settings of host.xml.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "engine_peers.hpp"
#include "guilink/io/kycomm_io.hpp"
#include "guilink/values/kycomm_messages.hpp"

namespace {

using testpeers::ChildProcess;
using namespace std::chrono_literals;

class EngineGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the console rule admits root alone without a display";
    char pattern[] = "/tmp/zhgui.XXXXXX";
    root = mkdtemp(pattern);
    dir = root + "/etc/zelvo";
    // Both sides of the encrypted stream draw their keys from the root's devices.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' '" + root + "/dev' && ln -s /dev/random " +
                           "/dev/urandom '" + root + "/dev/'").c_str()),
              0);
    // The test agent finds the engine's socket below the same root.
    setenv("ZELVO_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    guests.clear();
    if (engine) engine->Terminate();
    unsetenv("ZELVO_ROOT");
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }

  // host.xml: a stored host password, a tcp profile on a free port and the
  // given text replacements.
  void WriteConfig(const std::vector<std::pair<std::string, std::string>>& edits,
                   const std::vector<std::pair<std::string, std::string>>& patterns = {}) {
    ASSERT_TRUE(enginetest::StoreWithHostPassword(dir + "/host.xml"));
    std::stringstream text;
    text << std::ifstream(dir + "/host.xml").rdbuf();
    std::string xml = text.str();
    port = std::to_string(enginetest::FreePort());
    std::vector<std::pair<std::string, std::string>> all = {
        {"<tcp profile_name=\"TCP 1\"/>", "<tcp profile_name=\"TCP 1\" receiveport=\"" + port +
                                              "\" sendport=\"" + port +
                                              "\" profile_enable=\"1\"/>"}};
    all.insert(all.end(), edits.begin(), edits.end());
    for (const auto& [from, to] : all) {
      auto at = xml.find(from);
      ASSERT_NE(at, std::string::npos) << from << "\n" << xml;
      xml.replace(at, from.size(), to);
    }
    for (const auto& [pattern, to] : patterns) {
      const std::string before = xml;
      xml = std::regex_replace(xml, std::regex(pattern), to, std::regex_constants::format_first_only);
      ASSERT_NE(xml, before) << pattern << "\n" << xml;
    }
    std::ofstream(dir + "/host.xml", std::ios::trunc) << xml;
  }
  void StartEngine() {
    engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVOHOST_PATH, "--enable-logging=0"},
        std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=/home/zhtest", "DISPLAY=",
                                 "ASAN_OPTIONS=detect_leaks=0"},
        true);
    ASSERT_TRUE(engine->WaitForOutput("zelvohost now executing\n")) << engine->output();
  }
  // A test guest that logs in with the host password.
  ChildProcess& AdmittedGuest() {
    guests.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{ZELVO_TEST_GUEST, "--call", port, "--host",
                                 enginetest::HostName()},
        std::vector<std::string>{"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"}));
    ChildProcess& guest = *guests.back();
    EXPECT_TRUE(enginetest::LineOpens(guest, 60s)) << guest.output();
    guest.Send("CALL");
    EXPECT_TRUE(guest.WaitForOutput("OPEN\n", 60s)) << guest.output();
    // The host takes encrypted streams only.
    guest.Send("DISPATCH 6");
    EXPECT_TRUE(guest.WaitForOutput("STREAM ", 60s)) << guest.output();
    guest.Send("INIT 2 2100000 800 0x48");
    EXPECT_TRUE(guest.WaitForOutput("RECV 0e", 60s)) << guest.output();
    guest.Send("PASSWORD Secret1");
    EXPECT_TRUE(guest.WaitForOutput("RECV 0a000000", 60s)) << guest.output();
    return guest;
  }

  std::string root, dir, port;
  std::unique_ptr<ChildProcess> engine;
  std::vector<std::unique_ptr<ChildProcess>> guests;
};

// The agent's end of the socket: sends messages and waits for one by id.
class TestAgent {
 public:
  TestAgent() : io_(false) {}
  ~TestAgent() { io_.Close(); }
  bool Connect() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!io_.Open()) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(20000);
    }
    return true;
  }
  bool Send(const KyCommValue& value) {
    unsigned char buffer[4096];
    KyCommOutput output(buffer, sizeof buffer);
    value.Store(output);
    return output.Used() != 0 && io_.Send(buffer, output.Used());
  }
  bool SendId(int id) {
    auto value = KyCommNewValue(id);
    return value && Send(*value);
  }
  bool WaitFor(int id) { return FirstOf({id}) == id; }
  // The first message of `ids` to arrive (others are skipped); -1 when none
  // comes within a minute.
  int FirstOf(const std::vector<int>& ids) {
    std::vector<unsigned char> buffer(16384);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      uint64_t length = 0;
      if (!io_.Receive(buffer.data(), length, buffer.size())) return false;
      KyCommInput input(buffer.data(), static_cast<size_t>(length));
      KyCommHeader header;
      while (KyCommValue::Peek(input, header)) {
        for (const int id : ids)
          if (header.id == id) return id;
        KyCommValue::Skip(input);
        if (input.Error()) break;
      }
    }
    return -1;
  }

 private:
  KyCommIO io_;
};

// The local user's chat goes to the first admitted guest only: it gets the
// chat opening, the typed text and, when the local user closes the window,
// the end of the chat; the second guest gets none of it.
TEST_F(EngineGuiTest, LocalChatGoesToTheFirstOfTwoAdmittedGuests) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig({}));
  StartEngine();
  ChildProcess& first = AdmittedGuest();
  ChildProcess& second = AdmittedGuest();
  TestAgent agent;
  ASSERT_TRUE(agent.Connect());
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOn));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgWindowState));

  ASSERT_TRUE(agent.SendId(kKyCommMsgChatStart));
  EXPECT_TRUE(first.WaitForOutput("RECV 1002", 60s)) << first.output();
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(agent.Send(KyCommGK_ChatChars(KyCommString("hi"))));
  EXPECT_TRUE(first.WaitForOutput("RECV 0f026869", 60s)) << first.output();
  ASSERT_TRUE(agent.SendId(kKyCommMsgChatClosed));
  EXPECT_TRUE(first.WaitForOutput("RECV 0f011b", 60s)) << first.output();

  // Whatever reached the second guest came before the first one's end.
  second.ReadMore(500);
  EXPECT_EQ(second.output().find("RECV 10"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("RECV 0f"), std::string::npos) << second.output();
}

// The default host.xml holds a switched-on portal profile without an
// address: no portal is set up, and the signed-on agent hears that the
// portal is off (853), so it shows no portal light.
TEST_F(EngineGuiTest, AgentHearsThePortalIsOffWithoutAnAddress) {
  ASSERT_NO_FATAL_FAILURE(WriteConfig({}));
  StartEngine();
  TestAgent agent;
  ASSERT_TRUE(agent.Connect());
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOn));
  EXPECT_EQ(agent.FirstOf({kKyCommMsgPortalEnabled, kKyCommMsgPortalDisabled}),
            kKyCommMsgPortalDisabled);
}

// With the portal enabled in host.xml the engine opens the portal line and
// starts the portal connection at start-up: the controller calls the
// portal's address.
TEST_F(EngineGuiTest, PortalConnectionStartsWithTheEngine) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string portal = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_NO_FATAL_FAILURE(WriteConfig({}, {{"<portal\\b[^>]*>",
                                           "<portal profile_name=\"Zelvo Portal\" profile_enable=\"1\" "
                                           "portal_url=\"" + portal +
                                               "\" portal_username=\"host\" "
                                               "portal_password=\"Portal-Secret-1\">"}}));
  StartEngine();
  pollfd wait{listener, POLLIN, 0};
  const int ready = poll(&wait, 1, 120000);
  EXPECT_EQ(ready, 1) << "the portal was never called\n" << engine->output();
  // A portal with an address is on for the agent.
  TestAgent agent;
  ASSERT_TRUE(agent.Connect());
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOn));
  EXPECT_EQ(agent.FirstOf({kKyCommMsgPortalEnabled, kKyCommMsgPortalDisabled}),
            kKyCommMsgPortalEnabled);
  close(listener);
}

}  // namespace
