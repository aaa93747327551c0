// The desktop permissions request: what the privacy backend reports missing
// reaches the agent as one mask, the agent's answers open settings panes, and
// the check comes back at the next sign-on.
#include <gtest/gtest.h>

#include "guilink/bridge/tests/bridge_harness.hpp"
#include "platform/privacy/privacy.hpp"

namespace bridge_test {
namespace {

using platform::privacy::MemoryPrivacySystem;

class BridgePermissions : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    g_should_check_permissions_at_signon = false;
    platform::privacy::SetPrivacySystemForTesting(&privacy);
  }
  void TearDown() override {
    platform::privacy::SetPrivacySystemForTesting(nullptr);
    g_should_check_permissions_at_signon = false;
    BridgeTest::TearDown();
  }
  MemoryPrivacySystem privacy;
};

unsigned char MaskOf(const Message& m) {
  return m.As<KyCommKG_MacPermissionsRequest>().Mask();
}

TEST_F(BridgePermissions, MissingOnesGoToTheAgentAsOneMask) {
  const struct {
    bool accessibility, screen, disk;
    unsigned char mask;
  } cases[] = {{true, false, true, 2}, {false, true, false, 5}, {false, false, false, 7}};
  for (const auto& c : cases) {
    g_should_check_permissions_at_signon = false;
    privacy.accessibility = c.accessibility;
    privacy.screenRecording = c.screen;
    privacy.fullDiskAccess = c.disk;
    TestBridge app;
    ASSERT_EQ(app.Open(true), 0);
    FakeAgent agent;
    ASSERT_TRUE(agent.SignOn());
    app.CheckSystemPermissions();
    Message m;
    ASSERT_TRUE(agent.WaitFor(kKyCommMsgMacPermissionsRequest, &m));
    EXPECT_EQ(MaskOf(m), c.mask);
    EXPECT_TRUE(g_should_check_permissions_at_signon);
  }
}

// A request whose agent never signs on: the bridge that goes meanwhile waits
// for the request's thread, which still uses it while it starts the agent.
TEST_F(BridgePermissions, BridgeGoesWhileTheRequestStartsTheAgent) {
  privacy.accessibility = false;
  auto app = std::make_unique<TestBridge>();
  ASSERT_EQ(app->Open(true), 0);
  app->CheckSystemPermissions();
  EXPECT_TRUE(app->GuiPermissionsActive());
  app.reset();
}

TEST_F(BridgePermissions, AnswersOpenPanesAndTheNextSignOnAsksAgain) {
  privacy.screenRecording = false;
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  app.CheckSystemPermissions();
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgMacPermissionsRequest));
  const struct {
    unsigned char pane;
    const char* opened;
  } answers[] = {{kKyCommPermAccessibility, "accessibility"},
                 {kKyCommPermScreenRecording, "screen-recording"},
                 {kKyCommPermFullDiskAccess, "full-disk-access"},
                 {3, ""}};
  for (const auto& a : answers) {
    privacy.lastPane.clear();
    ASSERT_TRUE(agent.Send(KyCommGK_MacPermissionsResponse(a.pane)));
    // The dialog stays: no second request, and the pane is open once the
    // answer was handled.
    EXPECT_EQ(agent.Probe(), std::vector<int>{});
    EXPECT_EQ(privacy.lastPane, a.opened) << int(a.pane);
  }
  // The agent signs off, which ends the request, and signs on again: still
  // missing, so asked again.
  EXPECT_TRUE(app.GuiPermissionsActive());
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOff));
  ASSERT_TRUE(Eventually([&app] { return !app.GuiPermissionsActive(); }));
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOn));
  Message m;
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgMacPermissionsRequest, &m));
  EXPECT_EQ(MaskOf(m), kKyCommPermScreenRecording);
}

TEST_F(BridgePermissions, NothingMissingAsksNothingButChecksAtEverySignOn) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  app.CheckSystemPermissions();
  EXPECT_EQ(agent.Probe(), std::vector<int>{});
  EXPECT_TRUE(g_should_check_permissions_at_signon);
  // Taken away later: the next sign-on finds it missing.
  privacy.accessibility = false;
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOff));
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOn));
  Message m;
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgMacPermissionsRequest, &m));
  EXPECT_EQ(MaskOf(m), kKyCommPermAccessibility);
}

}  // namespace
}  // namespace bridge_test
