// Help requests on the real road: the host application opened from a
// host.xml of its own on the real transport in this process, a gateway
// (fake_host, a routing station in another process) at the entry's
// provider address and port, and a help provider (ky_station, which calls
// the host's tcp profile and offers its service under a transport name).
// The host connects to the gateway, runs its client session there, then
// looks the providers up and sends them the request; a guest who then
// calls ends the pending request with its session; a gateway that cannot
// be reached or that refuses the session ends the request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../child_process.hpp"
#include "../peer_process.hpp"
#include "../peers/fake_host/fake_host_process.hpp"
#include "../peers/ky_station/test_line.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "host/kyapphost.hpp"

namespace {

using Config = KyXmlConfigZelvoHost;
using fakehost::FakeHost;
using fakehost::Hex;
using hostrec::Bytes;

// The host with its event loop, status changes and event-log requests in a
// journal. Event kStartHelp starts the help request of the entry named by
// its major parameter on the event loop, where every help-request step runs.
class JournalHost : public KyAppHost {
 public:
  static constexpr unsigned kStartHelp = 50001;
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr && e->GetType() == kStartHelp) {
      const int index = static_cast<int>(e->GetParamMajor());
      delete e;
      OnOpenHelpRequest(index, nullptr, nullptr);
      return true;
    }
    if (e != nullptr) journal.Add("EVENT " + std::to_string(e->GetType()));
    return KyAppHost::ProcessEventI(e);
  }
  void OnHrqStatusChange(unsigned status) override {
    journal.Add("STATUS " + std::to_string(status));
  }
  int LogZelvoEvent(unsigned event, const char* text) override {
    journal.Add("LOG " + std::to_string(event));
    return KyAppHost::LogZelvoEvent(event, text);
  }
  testpeers::Journal journal;
};

// The gateway's answers: the dispatch answer and a host init record with
// the feature list `fl` (0: no credentials asked, so the session is
// cleared to go at once).
std::string GatewayScript(std::uint32_t fl) {
  hostrec::HostInit init;
  init.fl = fl;
  init.build = 2016000;
  init.lengthField = 86;
  return "expect 02;send 020500;expect 02;send " + Hex(hostrec::MakeHostInit(init));
}

class HelpRequestRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the host loads its configuration as root";
    char pattern[] = "/tmp/zhhelp.XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    testpeers::LinkRandomDevices(root_);
    hostPort_ = testports::FreeLoopbackPort();
    gatewayPort_ = testports::FreeLoopbackPort();
    while (gatewayPort_ == hostPort_) gatewayPort_ = testports::FreeLoopbackPort();
  }
  void TearDown() override {
    if (app_) {
      app_->Close(false);
      if (loop_.joinable()) loop_.join();
      KyPointerList<KyConnection>* list = app_->GetConnectionList();
      while (list->GetCount() > 0) app_->RemoveConnection(list->GetAt(0), true);
      app_.reset();
    }
    provider_.reset();
    gateway_.reset();
    if (!root_.empty()) {
      unsetenv("ZELVO_ROOT");
      std::filesystem::remove_all(root_);
    }
  }

  // host.xml with the tcp profile and one help-request entry, then the
  // host opened with its event loop running.
  void OpenHost(const std::string& entry) {
    const std::string path = KyAppHost::GetConfigFile();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
           "<local_configuration><host_computer><communication><profiles>"
           "<tcp profile_name=\"T\" receiveport=\""
        << hostPort_ << "\" sendport=\"" << hostPort_
        << "\" profile_enable=\"1\"/></profiles></communication>"
           "<help_request>"
        << entry
        << "</help_request></host_computer></local_configuration></configuration></zelvohost>\n";
    KyApp::ResetCloseOnceForTesting();
    app_ = std::make_unique<JournalHost>();
    ASSERT_EQ(app_->Open(), 0);
    index_ = -1;
    Config* config = app_->GetConfig();
    ASSERT_NE(config, nullptr);
    for (unsigned i = 0; i < config->GetNumHelpRequests(); ++i) {
      KyString* name = config->GetStringAttribute(config->GetHelpRequest(i), Config::req_name);
      if (name != nullptr && name->GetUtf8() != nullptr && std::string(name->GetUtf8()) == "R")
        index_ = static_cast<int>(i);
    }
    ASSERT_GE(index_, 0) << "the entry was not loaded";
    loop_ = std::thread([this] { app_->Exec(); });
    ASSERT_TRUE(WaitListening(hostPort_));
  }
  static bool WaitListening(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!kystation::LoopbackPortListening(port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return kystation::LoopbackPortListening(port);
  }
  // The entry "R" through the gateway at this test's port.
  std::string Entry(const std::string& mode) const {
    return "<request req_name=\"R\" provider=\"127.0.0.1\" port=\"" +
           std::to_string(gatewayPort_) +
           "\" service=\"HELPDESK\" description=\"printer jams\" req_mode=\"" + mode +
           "\" timeout=\"2\"/>";
  }
  // A provider that calls the host's tcp profile and offers HELPDESK under
  // name type `type`.
  void StartProvider(int type) {
    provider_ = std::make_unique<testpeers::PeerProcess>(
        std::vector<std::string>{KY_STATION_PATH, "--name", "PROVIDER", "--help-service",
                                 "--offer", std::to_string(type), "HELPDESK", "--call",
                                 std::to_string(hostPort_)},
        "/tmp/zhprovXXXXXX");
    ASSERT_NE(provider_->journal.Wait("EVENT 1001 "), "") << provider_->journal.All();
  }
  void StartGateway(const std::string& script) {
    gateway_ = std::make_unique<FakeHost>(gatewayPort_, script, -1, false, true);
    ASSERT_NE(gateway_->lines.Wait("READY"), "") << gateway_->lines.All();
  }
  void StartHelp() {
    app_->PostEvent(new KyEvent(app_.get(), JournalHost::kStartHelp,
                                static_cast<unsigned>(index_), 0, 0u, nullptr));
  }
  // Each of `steps` in the host's journal, in this order.
  void ExpectSteps(const std::vector<std::string>& steps) {
    for (const std::string& step : steps)
      ASSERT_NE(app_->journal.Next(step), "") << step << "\n" << app_->journal.All();
  }
  std::string Log(unsigned event) const { return "LOG " + std::to_string(event); }

  std::string root_;
  std::uint16_t hostPort_ = 0, gatewayPort_ = 0;
  std::unique_ptr<JournalHost> app_;
  std::thread loop_;
  int index_ = -1;
  std::unique_ptr<testpeers::PeerProcess> provider_;
  std::unique_ptr<FakeHost> gateway_;
};

// The gateway clears the session; then the providers are looked up by the
// entry's request mode (a help service by name type 4, a service ticket by
// 18): the provider offering that type gets the request with the entry's
// description and the request is pending; one that offers only the other
// type is not found and the request ends without an answer.
TEST_F(HelpRequestRoad, ThroughTheGatewayToTheProviders) {
  const struct {
    const char* mode;
    int offered;
    bool found;
  } cases[] = {{"help_request", 4, true}, {"service_ticket", 18, true},
               {"service_ticket", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " offered as " + std::to_string(c.offered));
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(StartGateway(GatewayScript(0)));
    ASSERT_NO_FATAL_FAILURE(OpenHost(Entry(c.mode)));
    ASSERT_NO_FATAL_FAILURE(StartProvider(c.offered));
    StartHelp();
    // The gateway's line opens; it is a routing station, so the host runs
    // its client session there, which the gateway clears to go.
    ASSERT_NO_FATAL_FAILURE(ExpectSteps({"STATUS 1", "STATUS 2", "EVENT 1004", "EVENT 1008",
                                         "STATUS 3", "EVENT 11015", Log(Config::logevt_reqhelp)}));
    const Bytes dispatch = gateway_->Received(0x02);
    ASSERT_GE(dispatch.size(), 2u) << gateway_->lines.All();
    if (c.found) {
      ASSERT_NO_FATAL_FAILURE(
          ExpectSteps({"STATUS 5", "EVENT 10005", Log(Config::logevt_hrq_pending)}));
      EXPECT_NE(provider_->journal.Wait("HELP printer jams"), "") << provider_->journal.All();
      EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqPending);
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectSteps({"EVENT 10006", Log(Config::logevt_hrq_noans),
                                           "STATUS 7", "STATUS 0", "EVENT 10008",
                                           Log(Config::logevt_canhelp)}));
      EXPECT_FALSE(provider_->journal.Has("HELP ")) << provider_->journal.All();
    }
  }
}

// A guest calls while the request is pending (as the helper who got it
// would): the request is withdrawn from the providers and stays with the
// guest's session; the guest's leaving ends it.
TEST_F(HelpRequestRoad, PendingRequestEndsWithTheGuestWhoCame) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(GatewayScript(0)));
  ASSERT_NO_FATAL_FAILURE(OpenHost(Entry("help_request")));
  ASSERT_NO_FATAL_FAILURE(StartProvider(4));
  StartHelp();
  ASSERT_NO_FATAL_FAILURE(ExpectSteps({"STATUS 5", "EVENT 10005"}));
  const std::string guestRoot = root_ + "/guest";
  testpeers::LinkRandomDevices(guestRoot);
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  testpeers::ChildProcess guest(
      {ZELVO_TEST_GUEST, "--call", std::to_string(hostPort_), "--host",
       std::string(name).substr(0, 31)},
      {"ZELVO_ROOT=" + guestRoot, "ASAN_OPTIONS=detect_leaks=0"});
  // Its first line tells whether its line opened: a refused one ends the
  // wait at once.
  guest.WaitForOutput("\n");
  ASSERT_EQ(guest.output().rfind("READY\n", 0), 0u) << guest.output();
  guest.Send("CALL");
  ASSERT_TRUE(guest.WaitForOutput("OPEN\n")) << guest.output();
  guest.Send("DISPATCH 5");
  ASSERT_TRUE(guest.WaitForOutput("RECV 010500")) << guest.output();
  ASSERT_NO_FATAL_FAILURE(
      ExpectSteps({"EVENT 12001", Log(Config::logevt_canhelp), "STATUS 6"}));
  EXPECT_FALSE(app_->IsHelpRequestPending());
  guest.Send("HANGUP");
  ASSERT_NO_FATAL_FAILURE(
      ExpectSteps({"EVENT 12024", "STATUS 0", Log(Config::logevt_stopses)}));
  EXPECT_EQ(app_->GetHelpRequestIndex(), -1);
}

// The gateway's line is lost while the request is pending (1013): the
// request is withdrawn from the providers and ends.
TEST_F(HelpRequestRoad, GatewayLostWhilePendingEndsTheRequest) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(GatewayScript(0)));
  ASSERT_NO_FATAL_FAILURE(OpenHost(Entry("help_request")));
  ASSERT_NO_FATAL_FAILURE(StartProvider(4));
  StartHelp();
  ASSERT_NO_FATAL_FAILURE(ExpectSteps({"STATUS 5", "EVENT 10005"}));
  gateway_.reset();
  ASSERT_NO_FATAL_FAILURE(ExpectSteps({"EVENT 1013", "STATUS 7", Log(Config::logevt_canhelp),
                                       "STATUS 0", "EVENT 10008",
                                       Log(Config::logevt_canhelp)}));
  EXPECT_FALSE(app_->IsHelpRequestPending());
  EXPECT_EQ(app_->GetHelpRequestIndex(), -1);
}

// A gateway that nobody serves (the line cannot open, 1009) and one that
// refuses the session (11016): no proxy is configured, so the request
// gives up with no provider and returns to idle.
TEST_F(HelpRequestRoad, GatewayUnreachableOrRefusingEndsTheRequest) {
  const struct {
    bool gateway;
    const char* failure;
  } cases[] = {{false, "EVENT 1009"}, {true, "EVENT 11016"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    TearDown();
    SetUp();
    // The refusing gateway hangs up once it has the dispatch record.
    if (c.gateway) {
      ASSERT_NO_FATAL_FAILURE(StartGateway("expect 02;hangup"));
    }
    ASSERT_NO_FATAL_FAILURE(OpenHost(Entry("help_request")));
    StartHelp();
    ASSERT_NO_FATAL_FAILURE(ExpectSteps({"STATUS 1", "STATUS 2", c.failure,
                                         Log(Config::logevt_hrq_noprov), "STATUS 7", "STATUS 0",
                                         "EVENT 10007", "EVENT 10008",
                                         Log(Config::logevt_canhelp)}));
    EXPECT_EQ(app_->GetHelpRequestIndex(), -1);
    EXPECT_EQ(app_->GetHelpRequestGateway(), nullptr);
  }
}

}  // namespace
