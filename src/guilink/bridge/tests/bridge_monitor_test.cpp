// The bridge against a host-monitor server on the real socket: the settings
// it builds from the host configuration, the liveness messages and the
// answer to the monitor's question whether a guest is connected.
#include <fstream>
#include <regex>
#include <sstream>

#include "../../../hostmonitor/tests/link_fixture.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "guilink/bridge/tests/bridge_harness.hpp"
#include "hostmonitor/transporter.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"

namespace {

using namespace bridge_test;
using hostmonitor::testing::IoThread;
using hostmonitor::testing::Recorder;
namespace hm = hostmonitor;

class MonitorTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    const std::string path = platform::SystemPath(hm::Constants::SOCKET_PATH);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    server = hm::Transporter::create(hm::Constants::HM_SERVER_TYPE, io.io, path);
    server->setNotifier(&recorder);
    server->start();
  }
  void TearDown() override {
    server->stop();
    BridgeTest::TearDown();
  }

  void WriteConfig(const std::vector<std::pair<std::string, std::string>>& edits) {
    ASSERT_TRUE(WriteHostXml(edits));
  }

  // Messages of a type the server has read so far.
  std::vector<hm::MessageSPtr_t> Read(int type) { return Of(recorder.Events(), type); }
  // The same within a list of events (inside a wait's condition).
  static std::vector<hm::MessageSPtr_t> Of(const std::vector<Recorder::Event>& events, int type) {
    std::vector<hm::MessageSPtr_t> found;
    for (const auto& e : events) {
      if (e.kind == 'r' && !e.ec && e.message && e.message->type == type) found.push_back(e.message);
    }
    return found;
  }
  // Sends event-loop messages until one arrives (the client drops messages
  // until its link is up), then one more after a round trip of the client's
  // thread: everything the client sent when its link came up is in by then.
  bool Settle(KyAppHostQt& app) {
    if (!Eventually([&] {
          app.hostMonitorHandleEventLoop();
          return !Read(hm::EventLoopType).empty();
        })) {
      return false;
    }
    io.Run([] {});
    const size_t seen = Read(hm::EventLoopType).size();
    app.hostMonitorHandleEventLoop();
    return recorder.WaitFor([&](auto& e) { return Of(e, hm::EventLoopType).size() > seen; });
  }

  IoThread io;
  Recorder recorder;
  std::shared_ptr<hm::Transporter> server;
};

TEST_F(MonitorTest, SettingsFromTheHostConfiguration) {
  // The default relay profile is disabled; an enabled one is needed for any
  // settings at all.
  const std::string relay = "<lumacast profile_name=\"Lumacast\"";
  const std::string enabled = relay + " profile_enable=\"1\"";
  const std::string conditions =
      "poll_thread_monitoring=\"1\" poll_loop_monitoring=\"1\" event_loop_monitoring=\"1\" "
      "host_list_monitoring=\"1\"";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    bool settings;
    std::uint32_t maxRestarts;
    std::wstring user, password;
  } cases[] = {
      {"defaults", {{relay, enabled}}, true, 10, L"", L""},
      {"numbers and a complete relay profile",
       {{"hm_max_restarts=\"10\"", "hm_max_restarts=\"7\""},
        {relay, enabled + " lm_usr=\"relayuser\" lm_pwd=\"Relay-Secret-9\" lm_dom=\"dom\""}},
       true, 7, L"relayuser", L"Relay-Secret-9"},
      {"relay profile without a domain", {{relay, enabled + " lm_usr=\"u\" lm_pwd=\"p\""}}, true, 10,
       L"", L""},
      {"monitoring off",
       {{relay, enabled},
        {conditions,
         "poll_thread_monitoring=\"0\" poll_loop_monitoring=\"0\" event_loop_monitoring=\"0\" "
         "host_list_monitoring=\"0\""}},
       false, 0, L"", L""},
      {"relay profile disabled", {{relay, relay + " profile_enable=\"0\""}}, false, 0, L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.edits);
    const size_t before = Read(hm::SettingsType).size();
    {
      TestBridge app(&io.io);
      ASSERT_EQ(app.OnOpenConfiguration(), 0);
      ASSERT_EQ(app.Open(true), 0);
      ASSERT_TRUE(Settle(app));
      std::vector<hm::MessageSPtr_t> sent = Read(hm::SettingsType);
      ASSERT_EQ(sent.size(), before + (c.settings ? 1 : 0));
      if (c.settings) {
        auto& s = static_cast<hm::SettingsMessage&>(*sent.back());
        const hm::Configuration& m = s.configuration;
        EXPECT_TRUE(m.pollThreadMonitoring && m.pollLoopMonitoring && m.mainLoopMonitoring &&
                    m.hostListMonitoring);
        EXPECT_TRUE(m.logError);
        EXPECT_FALSE(m.logWarning || m.logInfo || m.logVerbose);
        EXPECT_EQ(m.maxRestartsBeforeCooldown, c.maxRestarts);
        EXPECT_EQ(m.minCooldown, 1u);
        EXPECT_EQ(m.maxCooldown, 60u);
        EXPECT_EQ(m.reachabilityTimeout, 10u);
        EXPECT_EQ(m.pollTimeMultiplier, 3u);
        EXPECT_EQ(s.lumacast.username, c.user);
        EXPECT_EQ(s.lumacast.pass, c.password);
        EXPECT_EQ(s.lumacast.sslCABundlePath, "/var/opt/zelvo/certs/ca-bundle.crt");
      }
      app.GuiDestroy();
    }
  }
}

// Liveness messages reach the monitor, and its question is answered with
// whether a guest is connected.
TEST_F(MonitorTest, HeartbeatsAndTheActiveConnectionAnswer) {
  TestBridge app(&io.io);
  ASSERT_EQ(app.Open(true), 0);
  ASSERT_TRUE(Settle(app));
  app.setCheckpointPollingTh();
  app.setPollingInterval(25);
  ASSERT_TRUE(recorder.WaitFor([&](auto& e) {
    return !Of(e, hm::PollThreadType).empty() && !Of(e, hm::PollLoopType).empty();
  }));
  EXPECT_EQ(static_cast<hm::PollLoopMessage&>(*Read(hm::PollLoopType).back()).number, 25u);

  for (unsigned status : {0u, 12u, 13u}) {
    SCOPED_TRACE(status);
    std::unique_ptr<KyHandlerSessionServerRcQt> handler;
    std::unique_ptr<KySessionSingleServerRc> session;
    if (status != 0) {
      handler = std::make_unique<KyHandlerSessionServerRcQt>(&app);
      session = std::make_unique<KySessionSingleServerRc>(nullptr, 1);
      session->SetStatus(status);
      session->SetHandler(handler.get());
      app.AddSession(session.get());
    }
    const size_t before = Read(hm::ActiveConnResponseType).size();
    server->write(std::make_shared<hm::ActiveConnRequestMessage>());
    ASSERT_TRUE(recorder.WaitFor(
        [&](auto& e) { return Of(e, hm::ActiveConnResponseType).size() > before; }));
    auto& answer = static_cast<hm::ActiveConnResponseMessage&>(*Read(hm::ActiveConnResponseType).back());
    EXPECT_EQ(answer.flag, status > 12);
    if (session) app.RemoveSession(session.get(), false);
  }
  app.GuiDestroy();
}

}  // namespace
