// The engine's host-monitor client against a server transporter in the same
// process: the settings rules, the answer to the daemon's question and the
// main-loop check timer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "hostmonitor/host_monitor_client.hpp"
#include "link_fixture.hpp"

namespace hostmonitor {
namespace {

using testing::IoThread;
using testing::Recorder;
using testing::TempFolder;

class Listener : public IListener<HostMonitorEvents::Events> {
 public:
  std::function<void(HostMonitorEvents::Events)> react;
  std::atomic<int> ticks{0}, questions{0};
  void onEvent(const HostMonitorEvents::Events& e) override {
    (e == HostMonitorEvents::EventLoopCheck ? ticks : questions)++;
    if (react) react(e);
  }
};

class HostMonitorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = folder.path + "/run/hmsocket";
    server = Transporter::create(Constants::HM_SERVER_TYPE, io.io, path);
    server->setNotifier(&daemon);
    server->start();
    client = std::make_unique<HostMonitorClient>(io.io, path);
    client->setListener(&listener);
  }
  void TearDown() override {
    client->uninitialize();
    server->stop();
  }
  void Connect() {
    client->initialize();
    ASSERT_TRUE(daemon.WaitFor([](auto& e) { return Recorder::Count(e, 's', true) == 1; }));
    // The client's own side is up once it ticked the listener.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listener.ticks.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(listener.ticks.load(), 0);
  }
  // Settings frames the daemon has read so far.
  std::vector<std::shared_ptr<SettingsMessage>> SettingsSeen() {
    std::vector<std::shared_ptr<SettingsMessage>> out;
    for (auto& e : daemon.Events()) {
      if (auto s = std::dynamic_pointer_cast<SettingsMessage>(e.message)) out.push_back(s);
    }
    return out;
  }
  // Sends a marker and waits until the daemon read it, so every frame sent
  // before it has arrived too.
  void Flush() {
    static std::uint32_t marker = 1000;
    std::uint32_t m = ++marker;
    client->handleMessage(std::make_shared<PollLoopMessage>(m));
    ASSERT_TRUE(daemon.WaitFor([m](auto& events) {
      for (auto& e : events) {
        auto p = std::dynamic_pointer_cast<PollLoopMessage>(e.message);
        if (p && p->number == m) return true;
      }
      return false;
    }));
  }

  TempFolder folder;
  std::string path;
  IoThread io;
  Recorder daemon;
  Listener listener;
  std::shared_ptr<Transporter> server;
  std::unique_ptr<HostMonitorClient> client;
};

TEST_F(HostMonitorClientTest, SocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder.path + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second server on the same path fails at its bind.
  EXPECT_THROW(Transporter::create(Constants::HM_SERVER_TYPE, io.io, path),
               boost::system::system_error);
  EXPECT_EQ(Transporter::create("hm_other", io.io, path), nullptr);
}

TEST_F(HostMonitorClientTest, SettingsAreSentByIdentity) {
  auto first = std::make_shared<SettingsMessage>();
  first->configuration.logError = true;
  first->configuration.logVerbose = true;
  first->configuration.mainLoopMonitoring = true;
  first->configuration.maxCooldown = 60;
  first->lumacast.pass = L"secret";
  client->addSettings(first);
  Connect();  // sends the stored settings once connected

  // Each step: what to do, then how many settings frames have arrived.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::size_t total;
  };
  auto second = std::make_shared<SettingsMessage>(*first);
  const Step steps[] = {
      {"connected", [] {}, 1},
      {"same message again", [&] { client->sendSettings(false); }, 1},
      {"equal copy is a new message", [&] { client->addSettings(second); client->sendSettings(false); }, 2},
      {"reset to log only", [&] { client->sendSettings(true); }, 3},
      {"stored settings again after reset", [&] { client->sendSettings(false); }, 4},
      {"cleared settings send nothing", [&] { client->clearSettings(); client->sendSettings(false); }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    Flush();
    EXPECT_EQ(SettingsSeen().size(), step.total);
  }
  auto seen = SettingsSeen();
  EXPECT_EQ(seen[0]->lumacast.pass, L"secret");
  const Configuration& reset = seen[2]->configuration;
  EXPECT_TRUE(reset.logError);
  EXPECT_TRUE(reset.logVerbose);
  EXPECT_FALSE(reset.mainLoopMonitoring);
  EXPECT_EQ(reset.maxCooldown, 0u);
  EXPECT_TRUE(seen[2]->lumacast.pass.empty());
  EXPECT_EQ(seen[3]->configuration.maxCooldown, 60u);

  // Without stored settings the reset message is all zero.
  client->sendSettings(true);
  Flush();
  seen = SettingsSeen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(EncodeBody(*seen[4]), EncodeBody(SettingsMessage()));
}

TEST_F(HostMonitorClientTest, AnswersTheActiveConnectionQuestion) {
  listener.react = [this](HostMonitorEvents::Events e) {
    if (e == HostMonitorEvents::ActiveConnRequest) {
      client->handleMessage(std::make_shared<ActiveConnResponseMessage>(true));
    }
  };
  Connect();
  // Other types are ignored.
  server->write(std::make_shared<PollLoopMessage>(30));
  server->write(std::make_shared<ActiveConnRequestMessage>());
  ASSERT_TRUE(daemon.WaitFor([](auto& events) {
    for (auto& e : events) {
      auto r = std::dynamic_pointer_cast<ActiveConnResponseMessage>(e.message);
      if (r && r->flag) return true;
    }
    return false;
  }));
  EXPECT_EQ(listener.questions.load(), 1);
}

TEST_F(HostMonitorClientTest, CheckTimerTicksAfterConnectAndRepeats) {
  client->setEvLoopCheckInterval(1);
  // Nothing ticks while the daemon is not connected.
  EXPECT_EQ(listener.ticks.load(), 0);
  Connect();
  // The first tick comes with the connection, the next from the timer.
  Recorder ticks;
  listener.react = [&](HostMonitorEvents::Events e) {
    if (e == HostMonitorEvents::EventLoopCheck) ticks.onWriteCbk({});
  };
  ASSERT_TRUE(ticks.WaitFor([](auto& e) { return e.size() >= 2; }));
  EXPECT_GE(listener.ticks.load(), 3);
  client->uninitialize();
  int after = listener.ticks.load();
  // The chain ended with uninitialize: a later expiry would have ticked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(listener.ticks.load(), after);
}

TEST_F(HostMonitorClientTest, MessagesAreDroppedWhileDisconnected) {
  client->handleMessage(std::make_shared<PollThreadMessage>());
  client->addSettings(std::make_shared<SettingsMessage>());
  client->sendSettings(false);  // recorded as sent although dropped
  Connect();
  Flush();
  EXPECT_TRUE(SettingsSeen().empty());
  for (auto& e : daemon.Events()) {
    EXPECT_FALSE(std::dynamic_pointer_cast<PollThreadMessage>(e.message));
  }
}

}  // namespace
}  // namespace hostmonitor
