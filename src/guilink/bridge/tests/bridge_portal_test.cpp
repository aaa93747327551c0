// The portal settings and host description handed to the cloud controller,
// the credentials stored after an upgrade, the controller's reports reaching
// the agent and the portal's answer to an e-mail confirmation of access.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <fstream>
#include <future>

#include "guilink/bridge/tests/bridge_harness.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "kcc/messages.hpp"
#include "platform/netif/netif.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/portal_login.hpp"

namespace bridge_test {
namespace {

using platform::netif::InterfaceAddress;

class BridgePortal : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    platform::netif::SetInterfaceSourceForTesting(&interfaces);
    const auto entry = [](const char* name, const char* address) {
      InterfaceAddress a;
      a.kind = InterfaceAddress::Kind::kIPv4;
      a.name = name;
      a.address = address;
      return a;
    };
    InterfaceAddress v6 = entry("eth0", "fe80::1");
    v6.kind = InterfaceAddress::Kind::kIPv6;
    interfaces.entries = {entry("lo", "127.0.0.1"), entry("eth0", "10.1.2.3"), v6,
                          entry("wlan0", "192.168.7.9")};
    Write("/etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    Write("/sys/class/dmi/id/product_name", "Test Machine 7\n");
    ids.AddUser("ann", 1000, 1000);
    ids.SetDisplayOwner(1000);
  }
  void TearDown() override {
    platform::netif::SetInterfaceSourceForTesting(nullptr);
    BridgeTest::TearDown();
  }
  void Write(const std::string& path, const std::string& text) {
    const std::string full = platform::SystemPath(path);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }
  static KyAppHostQt::PortalSource Source(const std::string& url) {
    KyAppHostQt::PortalSource in;
    in.enabled = true;
    in.url = url;
    in.user = "  name \t";
    in.password = " secret ";
    in.enrollmentKey = "key ";
    in.listenPort = 0x15B38;  // cut to 16 bits
    in.accessMode = 23;
    in.hostName = "desk";
    return in;
  }
  struct Out {
    std::string url, user, password, key;
    bool ignore = true;
    kcc::HostInfo info;
    bool ok = false;
  };
  static Out Run(const KyAppHostQt::PortalSource& in) {
    Out out;
    out.ok = KyAppHostQt::PortalSettingsFrom(in, out.url, out.user, out.password, out.key,
                                             out.ignore, out.info);
    return out;
  }
  static std::string Value(const kcc::HostInfo& info, const std::string& key) {
    for (const auto& kv : info.keyValues)
      if (kv.key == key) return kv.value;
    return "<none>";
  }
  platform::netif::MemoryInterfaceSource interfaces;
};

TEST_F(BridgePortal, AddressMustBeAHostWithAnOptionalPort) {
  const struct {
    const char* url;
    bool accepted;
  } urls[] = {{"portal.example.com", true},
              {"portal.example.com:8443", true},
              {"https://portal.example.com", false},
              {"https://portal.example.com:443", false},
              {"portal.example.com/path", false},
              {"portal.example.com:443/api", false},
              {"", false}};
  for (const auto& u : urls) EXPECT_EQ(Run(Source(u.url)).ok, u.accepted) << u.url;
  KyAppHostQt::PortalSource off = Source("portal.example.com");
  off.enabled = false;
  EXPECT_FALSE(Run(off).ok);
}

// The portal counts as on (852 to the agent, else 853) only when switched on
// and given an address; the default configuration's profile is switched on
// without one.
TEST_F(BridgePortal, PortalIsOnOnlyWithAnAddress) {
  TestBridge app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  bool switchedOn = false;
  ASSERT_TRUE(app.GetConfig()->GetPortalEnabled(switchedOn));
  ASSERT_TRUE(switchedOn);
  std::string url, user, password, key;
  bool ignore = false;
  kcc::HostInfo info;
  app.SetPortalEnabled(true);
  EXPECT_FALSE(app.GetPortalSettings(url, user, password, key, ignore, info));
  EXPECT_FALSE(app.PortalEnabled());
  ASSERT_TRUE(app.GetConfig()->SetPortalURL(KyString("portal.example.com", true)));
  EXPECT_TRUE(app.GetPortalSettings(url, user, password, key, ignore, info));
  EXPECT_TRUE(app.PortalEnabled());
}

TEST_F(BridgePortal, HostDescription) {
  const Out out = Run(Source("portal.example.com:8443"));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.url, "portal.example.com:8443");
  EXPECT_EQ(out.user, "name");
  EXPECT_EQ(out.password, "secret");
  EXPECT_EQ(out.key, "key");
  EXPECT_FALSE(out.ignore);
  EXPECT_EQ(out.info.port, 0x5B38);
  EXPECT_EQ(out.info.thirdString, "some token");
  EXPECT_EQ(out.info.fourthString, "some problem");
  EXPECT_EQ(out.info.hostName, "desk");
  EXPECT_EQ(out.info.user, "ann");
  // lo and IPv6 skipped: the first address and one more.
  EXPECT_EQ(out.info.primaryAddress, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  ASSERT_EQ(out.info.ipv4Addresses.size(), 1u);
  EXPECT_EQ(out.info.ipv4Addresses[0], (std::array<uint8_t, 4>{192, 168, 7, 9}));
  EXPECT_EQ(out.info.addressCount, 1);
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  std::vector<std::string> keys;
  for (const auto& kv : out.info.keyValues) keys.push_back(kv.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "system-model", "os", "os-machine",
                                            "os-description", "host_name", "user", "authType"}));
  EXPECT_EQ(Value(out.info, "version"), "13.09 (2026166)");
  EXPECT_EQ(Value(out.info, "system-model"), "Test Machine 7");
  EXPECT_EQ(Value(out.info, "os"), names.sysname);
  EXPECT_EQ(Value(out.info, "os-machine"), names.machine);
  EXPECT_EQ(Value(out.info, "os-description"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(Value(out.info, "host_name"), "desk");
  EXPECT_EQ(Value(out.info, "user"), "ann");
}

TEST_F(BridgePortal, NoModelNoUserAndNoInterfaceList) {
  std::filesystem::remove(platform::SystemPath("/sys/class/dmi/id/product_name"));
  ids.SetDisplayOwner(std::nullopt);
  Out out = Run(Source("portal.example.com"));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(Value(out.info, "system-model"), "<none>");
  EXPECT_EQ(Value(out.info, "user"), "<none>");
  EXPECT_EQ(out.info.user, "");
  interfaces.error = std::make_error_code(std::errc::permission_denied);
  EXPECT_FALSE(Run(Source("portal.example.com")).ok);
}

TEST_F(BridgePortal, AuthTypeByGuestAuthenticationMode) {
  const struct {
    unsigned mode;
    const char* type;
  } modes[] = {{23, "PASSWORD_ONLY"}, {24, "UNKNOWN"}, {25, "LOCAL"},
               {26, "QSS"},           {44, "ZELVO_PORTAL"}, {0, "UNKNOWN"}};
  for (const auto& m : modes) {
    KyAppHostQt::PortalSource in = Source("portal.example.com");
    in.accessMode = m.mode;
    EXPECT_EQ(Value(Run(in).info, "authType"), m.type) << m.mode;
  }
}

TEST_F(BridgePortal, UpgradedCredentialsStoredOrReportedAsNotStored) {
  {
    TestBridge app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    ASSERT_TRUE(app.ProfileOnUpgraded(false, "new-key"));
  }
  TestBridge reread;
  ASSERT_EQ(reread.OnOpenConfiguration(), 0);
  KyString key;
  ASSERT_TRUE(reread.GetConfig()->GetPortalEnrollmentKey(key));
  EXPECT_STREQ(key.GetUtf8(), "new-key");
  // The configuration's folder is gone (a file in its place): not stored,
  // and said so.
  std::filesystem::remove_all(hostFolder);
  std::ofstream(hostFolder) << "not a folder";
  EXPECT_FALSE(reread.ProfileOnUpgraded(false, "newer-key"));
  TestBridge none;
  EXPECT_FALSE(none.ProfileOnUpgraded(false, "key"));
}

// A bridge whose host close waits until the test lets it go.
class SlowCloseBridge : public TestBridge {
 public:
  int HostClose() override {
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
    return TestBridge::HostClose();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  bool WaitClosing() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kLimit, [this] { return closing; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool closing = false, released = false;
};

// A new UUID from the portal while a stop asked for in the agent still runs:
// the portal's call returns at once; the agent is signed on afresh once the
// stop is through and sees the new UUID in a whole snapshot.
TEST_F(BridgePortal, NewHostUuidDoesNotWaitForTheAgentsWork) {
  SlowCloseBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  ASSERT_TRUE(agent.SendId(kKyCommMsgStopHost));
  ASSERT_TRUE(app.WaitClosing());
  auto call = std::async(std::launch::async, [&app] { app.PortalHostUUID("uuid-2"); });
  const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  app.Release();
  EXPECT_TRUE(returned) << "the portal's caller waits for the agent's work";
  call.wait();
  Message m;
  bool whole = false;
  while (!whole && agent.WaitFor(kKyCommMsgWindowState, &m)) whole = m.Members().size() == 7u;
  ASSERT_TRUE(whole);
  EXPECT_STREQ(m.As<KyCommWindowState>().General().HostUuid().str(), "uuid-2");
}

// The cloud controller as the bridge sees it: it keeps the listener it is
// given and notes the e-mail confirmations withdrawn.
struct ListeningPortal : HostPortalConnection {
  void set_connection_notification_listener(
      boost::shared_ptr<PortalNotificationAdapterI> given) override {
    std::lock_guard<std::mutex> lock(mutex);
    listener = given;
  }
  boost::shared_ptr<PortalNotificationAdapterI> Listener() {
    std::lock_guard<std::mutex> lock(mutex);
    return listener;
  }
  void CancelConfirmAccessViaEmail(const std::string& id, int reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled.push_back(id + "/" + std::to_string(reason));
  }
  std::mutex mutex;
  boost::shared_ptr<PortalNotificationAdapterI> listener;
  std::vector<std::string> cancelled;
};

// Each report of the controller reaches the agent (or the configuration) through
// the listener the bridge installs; once the bridge is gone, the listener the
// controller still holds reports to no one.
TEST_F(BridgePortal, ControllerReportsReachTheAgent) {
  auto portal = std::make_shared<ListeningPortal>();
  boost::shared_ptr<PortalNotificationAdapterI> listener;
  {
    TestBridge app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    ASSERT_EQ(app.Open(true), 0);
    FakeAgent agent;
    ASSERT_TRUE(agent.SignOn());
    agent.Probe();
    app.SetHostPortalConnection(portal);
    listener = portal->Listener();
    ASSERT_TRUE(listener);

    listener->uuid_conflict();
    EXPECT_EQ(agent.Probe(), std::vector<int>{kKyCommMsgUuidConflict});
    const struct {
      bool connected;
      const char* text;
    } reports[] = {{true, "Invalid certificate. The connection has been established."},
                   {false, "Portal unreachable (error code: 7)"}};
    for (const auto& r : reports) {
      if (r.connected)
        EXPECT_TRUE(listener->connected(false, r.text));
      else
        EXPECT_TRUE(listener->disconnected(false, r.text));
      Message note;
      ASSERT_TRUE(agent.WaitFor(kKyCommMsgCloudNotification, &note));
      const auto value = note.As<KyCommKG_CloudNotification>();
      EXPECT_EQ(value.connected(), r.connected);
      EXPECT_STREQ(value.Message().str(), r.text);
    }

    EXPECT_TRUE(listener->upgraded(true, "key-from-upgrade"));
    TestBridge reread;
    ASSERT_EQ(reread.OnOpenConfiguration(), 0);
    KyString key;
    ASSERT_TRUE(reread.GetConfig()->GetPortalEnrollmentKey(key));
    EXPECT_STREQ(key.GetUtf8(), "key-from-upgrade");

    listener->uuid("uuid-from-portal", "unused");
    Message m;
    bool whole = false;
    while (!whole && agent.WaitFor(kKyCommMsgWindowState, &m)) whole = m.Members().size() == 7u;
    ASSERT_TRUE(whole);
    EXPECT_STREQ(m.As<KyCommWindowState>().General().HostUuid().str(), "uuid-from-portal");

    // A new controller gets a listener of its own; the old one is let go.
    auto second = std::make_shared<ListeningPortal>();
    app.SetHostPortalConnection(second);
    ASSERT_TRUE(second->Listener());
    EXPECT_FALSE(listener->connected(true, ""));
    listener = second->Listener();
  }
  EXPECT_FALSE(listener->connected(true, ""));
  EXPECT_FALSE(listener->upgraded(true, "late-key"));
  listener->uuid_conflict();
  listener->uuid("late", "");
  listener->confirm_access_via_email_response("any", 1, "");
}

// The portal's answer while the local prompt is open answers that prompt:
// the agent's dialog closes (772) and the session gets the answer through
// its own confirmation; the e-mail request counts as answered, so it is not
// withdrawn at the portal afterwards. Without a local prompt the session gets
// the answer as its confirmation event. Unknown ids change nothing.
TEST_F(BridgePortal, EmailAnswerEndsTheOpenLocalPrompt) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  auto portal = std::make_shared<ListeningPortal>();
  app.SetHostPortalConnection(portal);
  const boost::shared_ptr<PortalNotificationAdapterI> listener = portal->Listener();
  ASSERT_TRUE(listener);
  const struct {
    bool localPrompt;
    int answer;
    unsigned granted;
  } cases[] = {{true, 1, 1}, {true, 2, 0}, {false, 1, 1}, {false, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.localPrompt) + "/" + std::to_string(c.answer));
    EmailGuest guest(app, c.localPrompt);
    const std::string id = guest.session->GetQRCSessionId();
    if (c.localPrompt) {
      std::unique_ptr<KyEvent> ask = guest.Take(KySessionSingleServer::kEvConfirm);
      ASSERT_TRUE(ask);
      guest.session->ProcessEventI(ask.release());
      ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessPrompt));
      ASSERT_TRUE(Eventually([&] { return guest.session->LocalConfirmationPending(); }));
    }
    listener->confirm_access_via_email_response("not-" + id, c.answer, "");
    listener->confirm_access_via_email_response(id, c.answer, "owner");
    EXPECT_FALSE(guest.session->EmailConfirmationPending());
    if (c.localPrompt) {
      ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessClose));
    }
    std::unique_ptr<KyEvent> answer = guest.Take(KySessionSingleServer::kEvConfirmAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetParamMajor(), c.granted);
    if (c.granted != 0) {
      guest.session->ProcessEventI(answer.release());
      EXPECT_EQ(guest.session->GetServerStatus(), KySessionSingleServer::kAdmitted);
    }
    std::lock_guard<std::mutex> lock(portal->mutex);
    EXPECT_EQ(portal->cancelled, std::vector<std::string>{});
  }
  app.SetHostPortalConnection(nullptr);
}

}  // namespace
}  // namespace bridge_test
