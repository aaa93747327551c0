// The GUI bridge in a test engine with a fake agent on the real socket:
// snapshots, the option table, dialog flows, chat, host actions and the
// portal status refresh.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "auth/host_password.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"
#include "guilink/bridge/tests/bridge_harness.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"

namespace {

using namespace bridge_test;
using S = KySessionSingleServer;

std::vector<int> Ids(std::initializer_list<int> ids) { return ids; }

// A remote-control session in the application's list, with the bridged
// handler and a call name.
struct Guest {
  Guest(KyAppHostQt& app, const char* callName, unsigned status)
      : app(app), handler(new KyHandlerSessionServerRcQt(&app)), session(new KySessionSingleServerRc(nullptr, 1)) {
    // Call names are fixed 32-byte fields.
    unsigned char field[32] = {};
    if (callName != nullptr) std::strncpy(reinterpret_cast<char*>(field), callName, sizeof field);
    session->AddCallName(field);
    session->SetStatus(status);
    session->SetHandler(handler);
    app.AddSession(session);
  }
  ~Guest() {
    app.RemoveSession(session, false);
    delete session;
    delete handler;
  }
  KyAppHostQt& app;
  KyHandlerSessionServerRcQt* handler;
  KySessionSingleServerRc* session;
};

// Takes the queued events of the application; the first one for `receiver`
// of `type` is handed back instead of being dropped.
std::unique_ptr<KyEvent> TakeEvent(KyAppHostQt& app, Ky* receiver, unsigned type) {
  std::unique_ptr<KyEvent> found;
  Eventually([&] {
    for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr;) {
      if (!found && e->GetReceiver() == receiver && e->GetType() == type) {
        found.reset(e);
      } else {
        delete e;
      }
    }
    return found != nullptr;
  });
  return found;
}

// The bridge ended the guest's chat: its end event goes to the application,
// which tells the guest's session that the host closed the chat; the
// session's handler then takes the chat as over (what the session does).
void ExpectGuestToldChatEnded(KyAppHostQt& app, Guest& guest) {
  std::unique_ptr<KyEvent> end = TakeEvent(app, &app, kKyEventChatEndLocal);
  ASSERT_NE(end, nullptr);
  EXPECT_FALSE(app.ChatActive());
  EXPECT_TRUE(app.ProcessEventI(end.release()));
  ASSERT_NE(TakeEvent(app, guest.session, KySessionSingleServerRc::kEvChatClosed), nullptr);
  guest.handler->OnChatEnd(guest.session);
}

// A bridge whose first send of one message fails, as when the agent's socket
// is gone.
class FailingSend : public TestBridge {
 public:
  explicit FailingSend(int id) : failId(id) {}
  bool SendFrame(const void* data, size_t length) override {
    KyCommInput input(data, length);
    KyCommHeader header;
    if (KyCommValue::Peek(input, header) && header.id == failId && failures.exchange(0) > 0) {
      return false;
    }
    return TestBridge::SendFrame(data, length);
  }
  const int failId;
  std::atomic<int> failures{1};
};

// Runs `step` on a thread of its own and waits for it. A step still running
// at the limit has hung: the test program ends with a failure then instead
// of hanging with it (what the step uses cannot be torn down under it).
void Bounded(const char* what, std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([step = std::move(step), done] {
    step();
    done->set_value();
  }).detach();
  if (finished.wait_for(kLimit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " hangs";
  std::fflush(stdout);
  std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Snapshot

// The sign-on brings the whole snapshot; later changes carry only what
// changed; a value too big for a frame is not sent and makes the next send
// whole again.
TEST_F(BridgeTest, SnapshotFullAtSignOnThenChangesOnly) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  Message full;
  ASSERT_TRUE(agent.SignOn(&full));
  EXPECT_EQ(full.Members().size(), 7u);
  EXPECT_EQ(full.As<KyCommWindowState>().General().State() , KyAppHostQt::kStateRunning);

  Message m;
  app.GuiWindowState(KyAppHostQt::kStateConnected);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgWindowState, &m));
  EXPECT_EQ(m.Members().size(), 2u);  // options and general
  app.OnAddName("host-a", 2);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgWindowState, &m));
  EXPECT_EQ(m.Members().size(), 3u);
  EXPECT_EQ(m.As<KyCommWindowState>().Names().GetCount(), 1);

  // Names that make the snapshot larger than a frame: the last snapshots
  // do not leave.
  for (int i = 0; i < 70; ++i) app.OnAddName((std::to_string(i) + std::string(250, 'n')).c_str(), 2);
  int lastNames = -1;
  for (const Message& sent : agent.ProbeMessages()) {
    ASSERT_EQ(sent.id, kKyCommMsgWindowState);
    lastNames = sent.As<KyCommWindowState>().Names().GetCount();
  }
  EXPECT_GT(lastNames, 1);
  EXPECT_LT(lastNames, 71);
  // The close empties the name list; the send after the failed ones is whole.
  ASSERT_EQ(app.CloseI(), 0);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgWindowState, &m));
  EXPECT_EQ(m.Members().size(), 7u);
  EXPECT_EQ(m.As<KyCommWindowState>().Names().GetCount(), 0);
}

TEST_F(BridgeTest, HistoryKeepsTheNewestHundred) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  for (int i = 0; i < 105; ++i) {
    app.GuiHistoryAdd(KyCommDateTime(1700000000 + i, false), 1, KyCommString("g" + std::to_string(i)));
  }
  KyCommWindowState copy = app.SnapshotCopy();
  ASSERT_EQ(copy.History().GetCount(), 100);
  EXPECT_STREQ(copy.History().GetAt(0)->Text().str(), "g5");
  EXPECT_STREQ(copy.History().GetAt(99)->Text().str(), "g104");
}

// Snapshot options 5 to 20 by state, from the bridge's template.
TEST_F(BridgeTest, OptionsFollowTheState) {
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  const std::set<int> running{5, 7, 8, 9, 15, 17, 18, 19};
  std::set<int> connected = running;
  connected.insert({10, 11});
  const struct {
    unsigned char state;
    std::set<int> on;
  } cases[] = {
      {1, {5, 6, 9, 15, 17, 18, 19}}, {3, running}, {7, connected},
      {2, {5, 8}}, {4, {5, 8}}, {5, {5, 8}}, {6, {5, 8}}, {8, {5, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    app.GuiWindowState(c.state);
    KyCommWindowState copy = app.SnapshotCopy();
    std::set<int> on;
    for (int i = 5; i < KyCommWindowOptions::kCount; ++i) {
      if (copy.Options().Get(i)) on.insert(i);
    }
    EXPECT_EQ(on, c.on);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(copy.Options().Get(i)) << i;
  }
}

// Session statuses through the bridged handler: the shown state and the
// history of a named guest; an unnamed guest leaves no history.
TEST_F(BridgeTest, SessionStatusGivesStateAndHistory) {
  TestBridge app;
  ASSERT_TRUE(app.GuiCreate());
  for (const char* name : {"Guest One   ", ""}) {
    SCOPED_TRACE(name);
    Guest guest(app, name, 4);
    const int before = app.SnapshotCopy().History().GetCount();
    const struct {
      int status;
      unsigned char state;
    } steps[] = {{4, 3}, {9, 6}, {13, 7}, {1025, 8}};
    for (const auto& step : steps) {
      guest.session->SetStatus(step.status);
      EXPECT_EQ(app.SnapshotCopy().General().State(), step.state) << step.status;
    }
    KyCommWindowState copy = app.SnapshotCopy();
    if (*name == '\0') {
      EXPECT_EQ(copy.History().GetCount(), before);
      continue;
    }
    ASSERT_EQ(copy.History().GetCount(), before + 2);
    EXPECT_EQ(copy.History().GetAt(before)->Kind(), 1);
    EXPECT_STREQ(copy.History().GetAt(before)->Text().str(), "Guest One");
    EXPECT_EQ(copy.History().GetAt(before + 1)->Kind(), 2);
    EXPECT_STREQ(copy.History().GetAt(before + 1)->Text().str(), "Guest One");
  }
}

// ---------------------------------------------------------------------------
// Confirm access

TEST_F(BridgeTest, ConfirmAccessAnswers) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  Guest guest(app, "Visitor", 4);

  // Accept and deny from the agent.
  for (auto [answer, status] : {std::pair{kKyCommMsgConfirmAccessAccepted, 13},
                                std::pair{kKyCommMsgConfirmAccessDenied, 11}}) {
    auto result = std::async(std::launch::async,
                             [&] { return guest.handler->OnConfirmAccess(guest.session); });
    Message prompt;
    ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessPrompt, &prompt));
    EXPECT_STREQ(prompt.As<KyCommKG_ConfirmAccessPrompt>().Text().str(), "Visitor");
    // A second guest is refused at once while the prompt is open.
    EXPECT_FALSE(app.GuiConfirmAccessExec(KyCommString("Second")));
    ASSERT_TRUE(agent.SendId(answer));
    ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), status);
  }

  // The session server withdraws the prompt: refused, and the dialog closes.
  auto cancelled = std::async(std::launch::async,
                              [&] { return guest.handler->OnConfirmAccess(guest.session); });
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessPrompt));
  guest.handler->OnConfirmAccessCancel(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessClose));
  ASSERT_EQ(cancelled.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), 11);

  // The agent signs off while the user decides: refused.
  auto signedOff = std::async(std::launch::async,
                              [&] { return guest.handler->OnConfirmAccess(guest.session); });
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgConfirmAccessPrompt));
  ASSERT_TRUE(agent.SendId(kKyCommMsgSignOff));
  ASSERT_EQ(signedOff.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(signedOff.get(), 11);
  // A late accept after the sign-off grants nothing.
  ASSERT_TRUE(agent.SendId(kKyCommMsgConfirmAccessAccepted));
  EXPECT_FALSE(app.GuiSignedOn());
}

// ---------------------------------------------------------------------------
// Chat

TEST_F(BridgeTest, ChatRelaysTheGuestsLines) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  KyHandlerSessionServerRcQt handler(&app);

  auto typed = [&](const std::string& text) {
    for (unsigned char c : text) handler.OnChatChar(nullptr, c);
  };
  // Two starts open one window.
  handler.OnChatStart(nullptr);
  handler.OnChatStart(nullptr);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));

  const std::string longLine(1100, 'x');
  const struct {
    std::string typed;
    std::vector<int> ids;
    std::string text;  // of the 777, when one comes
  } cases[] = {
      {"ab\r", {kKyCommMsgChatCharsToAgent, kKyCommMsgChatEnterToAgent}, "ab"},
      {"ab\b", {kKyCommMsgChatCharsToAgent, kKyCommMsgChatBackspaceToAgent}, "ab"},
      {"\x1b", {}, ""},
      {longLine + "\r", {kKyCommMsgChatCharsToAgent, kKyCommMsgChatEnterToAgent},
       std::string(1023, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 8));
    typed(c.typed);
    std::vector<Message> got = agent.ProbeMessages();
    std::vector<int> ids;
    for (const Message& m : got) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
    if (!got.empty() && got[0].id == kKyCommMsgChatCharsToAgent) {
      EXPECT_EQ(std::string(got[0].As<KyCommKG_ChatChars>().Text().str()), c.text);
    }
  }
  // The guest ends the chat: the window closes.
  handler.OnChatEnd(nullptr);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatClose));
  ASSERT_TRUE(Eventually([&] { return !app.ChatActive(); }));

  // The local user closes the window: no close message follows.
  handler.OnChatStart(nullptr);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  ASSERT_TRUE(agent.SendId(kKyCommMsgChatClosed));
  ASSERT_TRUE(Eventually([&] { return !app.ChatActive(); }));
  handler.OnChatEnd(nullptr);
  EXPECT_EQ(agent.Probe(), Ids({}));
}

// The agent signs off right after the engine sent the chat open, without
// showing it (the open crossed its sign-off), or its link ends with the
// window shown: each time a new agent shows the chat, and the chat goes on
// there.
TEST_F(BridgeTest, ChatShownAgainByTheNextAgentAfterTheAgentWentAway) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  KyHandlerSessionServerRcQt handler(&app);
  {
    FakeAgent idle;
    ASSERT_TRUE(idle.SignOn());
    handler.OnChatStart(nullptr);
    ASSERT_TRUE(idle.WaitFor(kKyCommMsgChatOpen));
    ASSERT_TRUE(idle.SendId(kKyCommMsgSignOff));
  }
  auto agent = std::make_unique<FakeAgent>();
  ASSERT_TRUE(agent->SignOn());
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));

  agent = std::make_unique<FakeAgent>();
  ASSERT_TRUE(agent->SignOn());
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));

  for (unsigned char c : std::string("hi\r")) handler.OnChatChar(nullptr, c);
  EXPECT_EQ(agent->Probe(), Ids({kKyCommMsgChatCharsToAgent, kKyCommMsgChatEnterToAgent}));
  // The guest ends the chat, and its next one opens a window again.
  handler.OnChatEnd(nullptr);
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatClose));
  handler.OnChatStart(nullptr);
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  handler.OnChatEnd(nullptr);
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatClose));
}

// No agent signs on in time for a chat (a slow start): the agent of the
// next start shows it.
TEST_F(BridgeTest, ChatShownByAnAgentThatSignsOnLate) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  KyHandlerSessionServerRcQt handler(&app);
  g_GUIPid = 0;
  handler.OnChatStart(nullptr);
  ASSERT_TRUE(Eventually([&] { return g_GUIPid.load() > 0; }));
  const int first = g_GUIPid.load();
  ASSERT_TRUE(Eventually([&] { return g_GUIPid.load() > 0 && g_GUIPid.load() != first; }));
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  handler.OnChatEnd(nullptr);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatClose));
}

// The agent signs off with the chat open and none comes back (here after
// one start of an agent that never signs on): the guest's chat ends as when
// the local user closes it, and the guest's next chat opens a window.
TEST_F(BridgeTest, ChatEndsForTheGuestWhenNoAgentComesBack) {
  class OneStart : public TestBridge {
   public:
    int ChatAgainMax() const override { return 1; }
  };
  OneStart app;
  ASSERT_EQ(app.Open(true), 0);
  Guest guest(app, "Guest", S::kAdmitted);
  guest.session->SetClientName("Guest");
  KyHandlerSessionServerRcQt& handler = *guest.handler;
  {
    FakeAgent idle;
    ASSERT_TRUE(idle.SignOn());
    handler.OnChatStart(guest.session);
    ASSERT_TRUE(idle.WaitFor(kKyCommMsgChatOpen));
    ASSERT_TRUE(idle.SendId(kKyCommMsgSignOff));
  }
  ExpectGuestToldChatEnded(app, guest);
  if (HasFatalFailure()) return;

  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  handler.OnChatStart(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  handler.OnChatEnd(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatClose));
}

// A chat open that finds the agent's socket gone (the agent ended right
// after its sign-off) signs the agent off on the chat thread itself; that
// thread then shows the chat with the next agent instead of waiting for
// itself.
TEST_F(BridgeTest, ChatOpenThatFindsTheLinkGoneIsShownByTheNextAgent) {
  FailingSend app(kKyCommMsgChatOpen);
  ASSERT_EQ(app.Open(true), 0);
  KyHandlerSessionServerRcQt handler(&app);
  auto agent = std::make_unique<FakeAgent>();
  ASSERT_TRUE(agent->SignOn());
  handler.OnChatStart(nullptr);
  ASSERT_TRUE(Eventually([&] { return app.failures.load() == 0 && !app.GuiSignedOn(); }));
  agent = std::make_unique<FakeAgent>();
  ASSERT_TRUE(agent->SignOn());
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  handler.OnChatEnd(nullptr);
  ASSERT_TRUE(agent->WaitFor(kKyCommMsgChatClose));
}

// The local user opens the editor during a guest's chat: the end of all
// exchanges closes the chat window, and the guest is told that the chat
// ended rather than chatting on with no window; the guest's next chat opens
// one again.
TEST_F(BridgeTest, ChatClosedByTheEndOfAllExchangesEndsForTheGuest) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  Guest guest(app, "Guest", S::kAdmitted);
  guest.session->SetClientName("Guest");
  KyHandlerSessionServerRcQt& handler = *guest.handler;
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  handler.OnChatStart(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));

  ASSERT_TRUE(agent.SendId(kKyCommMsgOpenEditor));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatClose));
  ExpectGuestToldChatEnded(app, guest);
  if (HasFatalFailure()) return;

  handler.OnChatStart(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatOpen));
  ASSERT_TRUE(Eventually([&] { return app.ChatActive(); }));
  handler.OnChatEnd(guest.session);
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgChatClose));
}

// ---------------------------------------------------------------------------
// Questions whose opening send fails

// A question whose opening send finds the agent's socket gone signs the
// agent off on its own thread: it ends with the answer of an absent agent
// instead of waiting for itself, and the bridge still ends.
TEST_F(BridgeTest, QuestionWhoseOpenFindsTheLinkGoneEndsUnanswered) {
  const struct {
    const char* name;
    int open;
    std::function<bool(KyAppHostQt&)> ask;
    bool unanswered;  // what the question gives when no agent answers
  } cases[] = {
      {"confirm access", kKyCommMsgConfirmAccessPrompt,
       [](KyAppHostQt& app) { return app.GuiConfirmAccessExec(KyCommString("Visitor")); }, false},
      {"password", kKyCommMsgPasswordOpen,
       [](KyAppHostQt& app) {
         KyCommString text;
         return app.GuiPasswordExec(text);
       },
       false},
      {"close", kKyCommMsgCloseConfirmOpen, [](KyAppHostQt& app) { return app.GuiCloseExec(); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSend app(c.open);
    ASSERT_EQ(app.Open(true), 0);
    FakeAgent agent;
    ASSERT_TRUE(agent.SignOn());
    bool answer = !c.unanswered;
    Bounded(c.name, [&] { answer = c.ask(app); });
    EXPECT_EQ(answer, c.unanswered);
    EXPECT_EQ(app.failures.load(), 0);
    EXPECT_FALSE(app.GuiSignedOn());
    Bounded("the bridge's end", [&] { app.GuiDestroy(); });
  }
}

// ---------------------------------------------------------------------------
// Host actions

class ProtectedHostTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    std::string encoded;
    ASSERT_FALSE(passwordcrypt::encodePasswordNonReversible("Maint-1", encoded));
    KyXmlConfigZelvoHost config(false);
    ASSERT_EQ(config.LoadDefault(), 0u);
    KyString value(encoded.c_str(), false);
    ASSERT_EQ(config.SetMaintenancePassword(value), 0u);
    ASSERT_EQ(config.StoreFile(KyAppHost::GetConfigFile().c_str(), 2, false, nullptr), 0u);
  }
};

// A protected stop asks for the maintenance password: the right one closes
// the host (805), a wrong one does not (806) and makes the next check wait
// longer, a cancelled prompt answers nothing.
TEST_F(ProtectedHostTest, StopAsksForTheMaintenancePassword) {
  TestBridge app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  ASSERT_TRUE(app.CloseIsProtected());
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());

  auto stop = [&](const char* typed, int answer) {
    EXPECT_TRUE(agent.SendId(kKyCommMsgStopHost));
    EXPECT_TRUE(agent.WaitFor(kKyCommMsgPasswordOpen));
    if (typed != nullptr) {
      EXPECT_TRUE(agent.Send(KyCommGK_PasswordSubmit(KyCommString(typed))));
    } else {
      EXPECT_TRUE(agent.SendId(kKyCommMsgPasswordCancelled));
    }
    std::vector<int> before;
    if (answer != 0) {
      EXPECT_TRUE(agent.WaitFor(answer, nullptr, &before));
    }
    return before;
  };

  EXPECT_EQ(stop("wrong", kKyCommMsgPasswordWrong), Ids({}));
  EXPECT_EQ(stop("Maint-2", kKyCommMsgPasswordWrong), Ids({}));
  EXPECT_EQ(stop(nullptr, 0), Ids({}));
  // Nothing answered the cancelled prompt.
  EXPECT_EQ(agent.Probe(), Ids({}));
  EXPECT_EQ(app.closes.load(), 0);
  EXPECT_TRUE(app.StoppedFromAgent());
  stop("Maint-1", kKyCommMsgPasswordRight);
  ASSERT_TRUE(Eventually([&] { return app.closes.load() == 1; }));

  // The second and later checks waited, each longer than the one before.
  std::vector<std::chrono::milliseconds> delays = app.Delays();
  ASSERT_GE(delays.size(), 2u);
  EXPECT_GT(delays[0], 1000ms);
  EXPECT_GT(delays[1], delays[0]);
}

// Exit and then restart in one frame, a guest connected: the exit's
// questions end with the restart (none is left waiting for an answer that
// only the blocked receive thread could bring), and the restart asks for the
// password once.
TEST_F(ProtectedHostTest, ExitThenRestartInOneFrame) {
  TestBridge app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  Guest guest(app, "Visitor", S::kAdmitted);
  ASSERT_TRUE(agent.SendIds({kKyCommMsgExitHost, kKyCommMsgRestartHost}));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgPasswordOpen));
  ASSERT_TRUE(agent.Send(KyCommGK_PasswordSubmit(KyCommString("Maint-1"))));
  std::vector<int> before;
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgPasswordRight, nullptr, &before));
  EXPECT_EQ(std::count(before.begin(), before.end(), kKyCommMsgPasswordOpen), 0);
  ASSERT_TRUE(Eventually([&] { return app.closes.load() == 1; }));
  // The receive thread still answers.
  const std::vector<int> probe = agent.Probe();
  EXPECT_EQ(std::count(probe.begin(), probe.end(), -1), 0);
}

// Exit while a guest is connected: the local user refuses and the host stays.
TEST_F(BridgeTest, ExitWithAGuestAsksTheLocalUser) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  Guest guest(app, "Visitor", S::kAdmitted);
  ASSERT_TRUE(agent.SendId(kKyCommMsgExitHost));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgCloseConfirmOpen));
  ASSERT_TRUE(agent.SendId(kKyCommMsgCloseDeclined));
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgCloseConfirmClose));
  EXPECT_EQ(agent.Probe(), Ids({}));
  EXPECT_EQ(app.closes.load(), 0);
}

// Restart of an unprotected host ends the engine process with 1, for the
// host daemon to start it again.
TEST_F(BridgeTest, RestartWithoutPasswordEndsTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestBridge app;
        app.Open(true);
        FakeAgent agent;
        if (agent.SignOn()) agent.SendId(kKyCommMsgRestartHost);
        std::this_thread::sleep_for(kLimit);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

// Start acts only on a host stopped from the agent: on a running host it
// neither closes nor reopens it.
TEST_F(BridgeTest, StartActsOnlyOnAHostStoppedFromTheAgent) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  ASSERT_TRUE(agent.SendId(kKyCommMsgStartHost));
  agent.Probe();
  EXPECT_EQ(app.closes.load(), 0);
  EXPECT_EQ(app.opens.load(), 1);

  ASSERT_TRUE(agent.SendId(kKyCommMsgStopHost));
  ASSERT_TRUE(Eventually([&] { return app.closes.load() == 1; }));
  ASSERT_TRUE(agent.SendId(kKyCommMsgStartHost));
  ASSERT_TRUE(Eventually([&] { return app.opens.load() == 2; }));
  EXPECT_FALSE(app.StoppedFromAgent());
}

// ---------------------------------------------------------------------------
// Portal status refresh

struct FakePortal : HostPortalConnection {
  bool enabledAuth = false, isConnecting = false, hasConflict = false;
  int sslError = 0;
  std::atomic<int> keeps{0}, restores{0}, stops{0};
  bool authenticated() const override { return enabledAuth; }
  bool connecting() const override { return isConnecting; }
  bool sslVerified() const override { return sslError == 0; }
  int sslErrorCode() const override { return sslError; }
  bool conflict() const override { return hasConflict; }
  void keep_new_uuid() override { ++keeps; }
  void restore_old_uuid() override { ++restores; }
  void stop() override { ++stops; }
};

TEST_F(BridgeTest, PortalStatusRefresh) {
  TestBridge app;
  ASSERT_EQ(app.Open(true), 0);
  FakeAgent agent;
  ASSERT_TRUE(agent.SignOn());
  agent.Probe();  // the refresh posted by the sign-on waits in the event queue
  auto portal = std::make_shared<FakePortal>();
  app.SetHostPortalConnection(portal);

  const struct {
    bool enabled, authenticated, connecting, conflict;
    int sslError;
    std::vector<int> ids;
    std::string text;  // of the 848, when one comes
  } cases[] = {
      {true, true, false, false, 1, {kKyCommMsgPortalEnabled, kKyCommMsgCloudNotification},
       "Invalid certificate. The connection has been established."},
      {false, false, false, false, 0, {kKyCommMsgPortalDisabled, kKyCommMsgCloudNotification}, ""},
      {true, false, true, false, 0, {kKyCommMsgPortalEnabled}, ""},
      {false, false, true, true, 0, {kKyCommMsgPortalDisabled, kKyCommMsgUuidConflict}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.size());
    app.SetPortalEnabled(c.enabled);
    portal->enabledAuth = c.authenticated;
    portal->isConnecting = c.connecting;
    portal->hasConflict = c.conflict;
    portal->sslError = c.sslError;
    ASSERT_TRUE(app.ProcessEventI(new KyEvent(&app, kKyEventPortalStatusRefresh, 0, 0, 0u, nullptr)));
    std::vector<int> got = agent.Probe();
    EXPECT_EQ(got, c.ids);
  }
  // The notification's fields.
  app.SetPortalEnabled(true);
  portal->enabledAuth = true;
  portal->sslError = 1;
  app.ProcessEventI(new KyEvent(&app, kKyEventPortalStatusRefresh, 0, 0, 0u, nullptr));
  Message note;
  ASSERT_TRUE(agent.WaitFor(kKyCommMsgCloudNotification, &note));
  auto value = note.As<KyCommKG_CloudNotification>();
  EXPECT_TRUE(value.connected());
  EXPECT_FALSE(value.sslVerified());
  EXPECT_TRUE(value.showAuthWarning());
  EXPECT_STREQ(value.Message().str(), "Invalid certificate. The connection has been established.");

  // The agent's conflict answers reach the controller.
  ASSERT_TRUE(agent.SendId(kKyCommMsgUuidKeepNew));
  ASSERT_TRUE(agent.SendId(kKyCommMsgUuidRestoreOld));
  agent.Probe();
  EXPECT_EQ(portal->keeps.load(), 1);
  EXPECT_EQ(portal->restores.load(), 1);
  EXPECT_EQ(portal->stops.load(), 1);
  app.SetHostPortalConnection(nullptr);
}

}  // namespace
