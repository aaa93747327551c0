// The host's session-list operations for the GUI bridge: the chat the local
// user opens with an admitted guest, a session replaced by a fresh one, a
// session found by its id and the first guest's name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/host_portal.hpp"
#include "framework/tests/noting_portal.hpp"
#include "framework/kyevent.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/portal_login.hpp"

namespace {

using Rc = KySessionSingleServerRc;
using S = KySessionSingleServer;

class HostSessionsTest : public hosttest::HostRootTest {
 protected:
  // The queued events: receiver, type and sender.
  struct Posted {
    Ky* receiver;
    unsigned type;
    Ky* sender;
  };
  static std::vector<Posted> Drain(KyAppHost& app) {
    std::vector<Posted> out;
    for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr; delete e)
      out.push_back({e->GetReceiver(), e->GetType(), e->GetSender()});
    return out;
  }
};

// A remote-control session at a given status, with or without its handler.
struct Guest {
  Guest(int status, bool withHandler, const char* name) : session(new Rc(nullptr, 1)) {
    if (withHandler) session->SetHandler(&handler);
    EXPECT_EQ(session->AllocReceiveBuffers(S::kBufferSize), 0);
    session->SetFeatureFlags(0xFFFFFFFFu);
    session->SetStatus(status);
    session->SetClientName(name);
  }
  ~Guest() { delete session; }
  KyHandlerSessionServerRc handler;
  Rc* session;
};

// The chat goes to the first admitted guest that has a handler; listening
// sessions, guests waiting for confirmation and guests without a handler
// are passed over, and with none of them left there is no chat.
TEST_F(HostSessionsTest, ChatOpensWithTheFirstAdmittedGuestThatHasAHandler) {
  KyAppHost app;
  EXPECT_EQ(app.Chat(), 1);
  Guest listening(4, true, "listening"), waiting(9, true, "waiting"),
      noHandler(S::kAdmitted, false, "nohandler"), first(S::kAdmitted, true, "first"),
      second(S::kAdmitted, true, "second");
  for (Guest* g : {&listening, &waiting, &noHandler}) app.AddSession(g->session);
  EXPECT_EQ(app.Chat(), 1);
  EXPECT_TRUE(Drain(app).empty());

  app.AddSession(first.session);
  app.AddSession(second.session);
  ASSERT_EQ(app.Chat(), 0);
  // The chat opens in the plain mode: the host application hears of it
  // from that guest's session and the session answers with its chat state; the
  // session stays open (no refusal, no close).
  bool toApp = false, toSession = false;
  for (const Posted& p : Drain(app)) {
    EXPECT_NE(p.receiver, second.session);
    EXPECT_NE(p.type, 12021u) << "the session was closed";
    if (p.receiver == &app && p.type == 12502) {
      toApp = true;
      EXPECT_EQ(p.sender, first.session);
    }
    if (p.receiver == first.session && p.type == Rc::kEvChatOpen) toSession = true;
  }
  EXPECT_TRUE(toApp);
  EXPECT_TRUE(toSession);
  EXPECT_EQ(first.session->GetServerStatus(), S::kAdmitted);

  for (Guest* g : {&listening, &waiting, &noHandler, &first, &second})
    app.RemoveSession(g->session, false);
}

// A listening session that ends before its caller's session was set up
// (its caller closed the line) was never counted: its end leaves the count
// of the guests that were.
TEST_F(HostSessionsTest, EndOfANeverCountedSessionLeavesTheGuestCount) {
  KyAppHost app;
  app.IncrementNumSimultaneousSessions();
  Guest listening(S::kWaitDispatch, true, "");
  app.ProcessEventI(new KyEvent(listening.session, 12024, 0, 0, 0u, nullptr));
  EXPECT_EQ(app.GetNumSimultaneousSessions(), 1u);
  Drain(app);
}

// A session is found by its id text (exactly), and the first session of the
// list names the guest.
// The application answers a dispatch record on its event loop: a session
// that was ended while that event waited is not answered (its status stays
// closing), not counted among the simultaneous sessions and not welcomed.
TEST_F(HostSessionsTest, ADispatchRecordOfASessionEndedMeanwhileIsNotAnswered) {
  KyAppHost app;
  for (const int status : {int(S::kToClose), int(S::kServerClosing)}) {
    SCOPED_TRACE(status);
    Guest guest(status, true, "guest");
    app.AddSession(guest.session);
    app.ProcessEventI(new KyEvent(&app, 12001, 0, 0, 0u, guest.session));
    EXPECT_EQ(app.GetNumSimultaneousSessions(), 0u);
    EXPECT_EQ(guest.session->GetServerStatus(), status);
    Drain(app);
    app.RemoveSession(guest.session, false);
  }
}

TEST_F(HostSessionsTest, SessionByIdAndTheFirstGuestsName) {
  KyAppHost app;
  EXPECT_EQ(app.GetClientNames(), "");
  EXPECT_EQ(app.GetSessionByQRCId(""), nullptr);
  Guest a(S::kAdmitted, true, "anna"), b(4, true, "bert");
  app.AddSession(a.session);
  app.AddSession(b.session);
  EXPECT_EQ(app.GetClientNames(), "anna");
  const std::string idA = a.session->GetQRCSessionId(), idB = b.session->GetQRCSessionId();
  ASSERT_FALSE(idA.empty());
  ASSERT_NE(idA, idB);
  EXPECT_EQ(app.GetSessionByQRCId(idA), a.session);
  EXPECT_EQ(app.GetSessionByQRCId(idB), b.session);
  for (const std::string& other : {idA.substr(0, idA.size() - 1), idA + "0", std::string()})
    EXPECT_EQ(app.GetSessionByQRCId(other), nullptr) << other;
  app.RemoveSession(a.session, false);
  app.RemoveSession(b.session, false);
}

// Reopen takes the old session off the list (it stays alive for its owner)
// and puts a fresh session with a handler of its own in its place; a session
// that is not in the list still gets its replacement; a closing host makes
// none.
TEST_F(HostSessionsTest, ReopenReplacesTheSession) {
  KyAppHost app;
  Guest old(S::kAdmitted, true, "old"), stranger(S::kAdmitted, true, "stranger");
  app.AddSession(old.session);
  KyPointerList<KySession>* list = app.GetSessionList();

  app.Reopen(old.session);
  ASSERT_EQ(list->GetCount(), 1);
  auto* fresh = dynamic_cast<Rc*>(list->GetAt(0));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old.session);
  EXPECT_NE(dynamic_cast<KyHandlerSessionServerRc*>(fresh->GetHandler()), nullptr);
  EXPECT_NE(fresh->GetHandler(), &old.handler);

  app.Reopen(stranger.session);
  EXPECT_EQ(list->GetCount(), 2);

  app.AddSession(old.session);
  app.SetStatus(4097);
  EXPECT_EQ(app.Reopen(old.session), 1);
  EXPECT_EQ(list->GetCount(), 2);
  for (int i = 0; i < list->GetCount(); ++i) EXPECT_NE(list->GetAt(i), old.session);
  while (list->GetCount() > 0) app.RemoveSession(list->GetAt(0), true);
}

// Stopping the host withdraws, as "session lost" (4), the e-mail
// confirmations still open, each once, and none for other guests.
TEST_F(HostSessionsTest, OpenEmailConfirmationsAreWithdrawnOnce) {
  KyAppHost app;
  auto portal = std::make_shared<NotingPortal>();
  app.SetHostPortalConnection(portal);
  Guest waiting(S::kLoginExpected, true, "waiting"), admitted(S::kAdmitted, true, "admitted");
  app.AddSession(waiting.session);
  app.AddSession(admitted.session);
  // The portal's answer asks for confirmation by e-mail.
  sessionserver::PortalPermissionsData* answer = sessionserver::NewPortalPermissionsData();
  answer->confirmMode = 1;
  waiting.session->ProcessEventI(
      new KyEvent(waiting.session, S::kEvPortalPermissions, 0, 0, answer, 1, nullptr));
  const std::string id = waiting.session->GetQRCSessionId();
  ASSERT_EQ(portal->asked, std::vector<std::string>{id});
  ASSERT_TRUE(waiting.session->EmailConfirmationPending());

  app.CancelConfAccessViaEmailServerSessions();
  app.CancelConfAccessViaEmailServerSessions();
  const std::vector<std::pair<std::string, int>> once{{id, 4}};
  EXPECT_EQ(portal->cancelled, once);
  EXPECT_FALSE(waiting.session->EmailConfirmationPending());
  Drain(app);
  app.RemoveSession(waiting.session, false);
  app.RemoveSession(admitted.session, false);
  app.SetHostPortalConnection(nullptr);
}

}  // namespace
