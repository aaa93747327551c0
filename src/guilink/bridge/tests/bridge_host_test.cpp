// What the bridge adds to the host application: relay clients replaced on
// the maintenance step, the e-mail confirmations a stop withdraws, and the
// chat the local user starts.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/host_portal.hpp"
#include "framework/tests/noting_portal.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "guilink/bridge/tests/bridge_harness.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/portal_login.hpp"

namespace {

using namespace bridge_test;
using Rc = KySessionSingleServerRc;
using S = KySessionSingleServer;

// A relay client that only says whether it wants replacing.
struct ReplaceableRelay : KyLumacast {
  explicit ReplaceableRelay(bool replace, std::atomic<int>* deleted)
      : replace(replace), deleted(deleted) {}
  ~ReplaceableRelay() override {
    if (deleted != nullptr) ++*deleted;
  }
  KySession* GetSession() override { return nullptr; }
  void Close(bool) override {}
  std::uint32_t GetTicketMode() override { return 1; }
  const KyString* GetPolledTicket() override { return nullptr; }
  unsigned OpenPoll(const char*, const char*, const char*, const char*, const char*, const char*,
                    const char*, const char*, const char*, int) override {
    return 0;
  }
  bool ShouldReconnect() override { return replace; }
  bool replace;
  std::atomic<int>* deleted;
};

class RelayBridge : public TestBridge {
 public:
  bool HasIPAddress() override { return true; }
};

class BridgeHost : public BridgeTest {
 protected:
  void TearDown() override {
    KyAppHostQt::SetRelayClientQtFactory(nullptr);
    BridgeTest::TearDown();
  }
};

// The check runs at the first tick after the host opened and then once per
// resolve period counted in maintenance ticks (every tick when the period is
// shorter than a tick); a client that asks to be replaced is deleted and a
// new one made from the relay profile, the others stay.
TEST_F(BridgeHost, RelayClientsReplacedOncePerResolvePeriod) {
  ASSERT_TRUE(WriteHostXml({{"<lumacast profile_name=\"Lumacast\"",
                             "<lumacast profile_name=\"Lumacast\" profile_enable=\"1\" "
                             "lm_url=\"https://relay.invalid/\" lm_usr=\"hostuser\""}}));
  const struct {
    unsigned maintenance, resolve;
    std::vector<int> made;  // new clients after each tick
  } cases[] = {
      {5, 15, {1, 1, 1, 2, 2}},
      {5, 3, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolve);
    std::atomic<int> made{0}, deleted{0};
    KyAppHostQt::SetRelayClientQtFactory([&] {
      ++made;
      return new ReplaceableRelay(true, &deleted);
    });
    RelayBridge app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    app.GetKtl().SetKTLMaintananceTimer(c.maintenance);
    app.SetUrlResolveTimer(c.resolve);
    ASSERT_EQ(app.Open(true), 0);
    auto* staying = new ReplaceableRelay(false, nullptr);
    app.AddLm(staying);
    app.AddLm(new ReplaceableRelay(true, &deleted));
    std::vector<int> got;
    for (size_t i = 0; i < c.made.size(); ++i) {
      app.onTimer();
      got.push_back(made.load());
    }
    EXPECT_EQ(got, c.made);
    EXPECT_EQ(deleted.load(), made.load());
    KyPointerList<KyLumacast>* list = app.GetLmList();
    ASSERT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetAt(0), staying);
    while (list->GetCount() > 0) app.RemoveLm(list->GetAt(0), true);
  }
}

// A stop from the agent withdraws the e-mail confirmations still open, as
// "session lost" (4); an exit leaves them to the sessions' own close.
TEST_F(BridgeHost, StopWithdrawsOpenEmailConfirmations) {
  for (const int action : {kKyCommMsgExitHost, kKyCommMsgStopHost}) {
    SCOPED_TRACE(action);
    KyApp::ResetCloseOnceForTesting();
    TestBridge app;
    auto portal = std::make_shared<NotingPortal>();
    app.SetHostPortalConnection(portal);
    ASSERT_EQ(app.Open(true), 0);
    FakeAgent agent;
    ASSERT_TRUE(agent.SignOn());
    EmailGuest guest(app, false);
    const std::string id = guest.session->GetQRCSessionId();
    ASSERT_EQ(portal->asked, std::vector<std::string>{id});

    ASSERT_TRUE(agent.SendId(action));
    ASSERT_TRUE(Eventually([&] { return app.closes.load() == 1; }));
    const std::vector<std::pair<std::string, int>> expected =
        action == kKyCommMsgStopHost ? std::vector<std::pair<std::string, int>>{{id, 4}}
                                     : std::vector<std::pair<std::string, int>>{};
    EXPECT_EQ(portal->cancelled, expected);
    agent.Stop();
  }
}

// The local user's chat start opens the chat with the first admitted guest
// (the session is asked to open its chat); with a chat window already open,
// or no admitted guest, nothing happens.
TEST_F(BridgeHost, LocalChatStartOpensTheChatWithTheAdmittedGuest) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  KyHandlerSessionServerRcQt handler(&app);
  auto* session = new Rc(nullptr, 1);
  session->SetHandler(&handler);
  ASSERT_EQ(session->AllocReceiveBuffers(S::kBufferSize), 0);
  session->SetFeatureFlags(0xFFFFFFFFu);
  app.AddSession(session);
  auto chatOpens = [&] {
    agent.Probe();
    int opens = 0;
    for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr; delete e) {
      if (e->GetReceiver() == session && e->GetType() == Rc::kEvChatOpen) ++opens;
    }
    return opens;
  };

  session->SetStatus(S::kLoginExpected);
  ASSERT_TRUE(agent.SendId(kKyCommMsgChatStart));
  EXPECT_EQ(chatOpens(), 0);

  session->SetStatus(S::kAdmitted);
  ASSERT_TRUE(agent.SendId(kKyCommMsgChatStart));
  EXPECT_EQ(chatOpens(), 1);

  // The chat window is open: a second start opens nothing more.
  handler.OnChatStart(session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  ASSERT_TRUE(agent.SendId(kKyCommMsgChatStart));
  EXPECT_EQ(chatOpens(), 0);

  agent.Stop();
  ASSERT_TRUE(Eventually([&] { return !app.ChatActive(); }));
  app.RemoveSession(session, false);
  delete session;
}

}  // namespace
