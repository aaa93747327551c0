// The application object: its loop and close sequence, its own events, the
// lists of live objects and what may be deleted, chat records, the
// name-server start's refusals and the effective user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/tests/framework_fixture.hpp"
#include "platform/identity/identity.hpp"

using namespace fwtest;

namespace {

// An application that notes the event types it is given and its hooks.
class NotingApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    {
      std::lock_guard<std::mutex> g(m);
      if (e) types.push_back(e->GetType());
    }
    return KyApp::ProcessEventI(e);
  }
  bool CloseIsProtected() override { return protect; }
  int OnChatMessage(const char* text, void*) override {
    chat.push_back(std::string("plain:") + text);
    return 0;
  }
  int OnChatMessageUtf8(unsigned char* text, void*) override {
    chat.push_back(std::string("utf8:") + reinterpret_cast<char*>(text));
    return 0;
  }
  bool Saw(unsigned type) {
    std::lock_guard<std::mutex> g(m);
    for (unsigned t : types)
      if (t == type) return true;
    return false;
  }
  std::mutex m;
  std::vector<unsigned> types;
  std::vector<std::string> chat;
  bool protect = false;
};

class Loop : public AppTest {
 protected:
  void Run() {
    app.SetStatus(KyApp::kOpening2);
    loop = std::thread([this] { result = app.Exec(); });
  }
  void WaitFor(unsigned type) {
    for (int i = 0; i < 6000 && !app.Saw(type); ++i) usleep(10000);
    ASSERT_TRUE(app.Saw(type)) << type;
  }
  void TearDown() override {
    if (loop.joinable()) {
      app.Close(true);
      loop.join();
    }
  }
  NotingApp app;
  std::thread loop;
  int result = -1;
};

// The loop with status 0 runs without moving the status to 3; once running,
// another ExecI is refused.
TEST_F(Loop, ExecRunsOnceAndEndsAfterTheClose) {
  std::thread idle([this] { result = app.ExecI(); });
  app.PostEvent(new KyEvent(&app, 1001, 0, 0, 0u, nullptr));
  WaitFor(1001);
  EXPECT_EQ(app.GetStatus(), 0);
  app.SetStatus(3);
  EXPECT_EQ(app.ExecI(), 1);
  EXPECT_EQ(app.Close(true), 0);
  idle.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(app.GetStatus(), KyApp::kExecEnded);
  // The close sequence runs once.
  EXPECT_EQ(app.Close(true), 1);
}

TEST_F(Loop, ProtectedCloseLeavesTheStatusAndAsksTheHost) {
  app.protect = true;
  Run();
  EXPECT_EQ(app.WaitForAppClosed(0), 1);  // not closed: gives up
  app.Close(false);
  WaitFor(10002);
  EXPECT_EQ(app.GetStatus(), KyApp::kExecuting);
}

// A connection that never leaves the list does not keep the application
// from closing: the sequence gives up waiting and the loop still ends.
TEST_F(Loop, ListedConnectionThatNeverLeavesStillEndsTheLoop) {
  struct Stubborn : IdleConnection {
    unsigned CloseI(bool) override { return 1; }
  } stubborn;
  app.AddConnection(&stubborn);
  Run();
  app.Close(false);
  loop.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(app.GetStatus(), KyApp::kExecEnded);
  EXPECT_EQ(app.GetConnectionList()->GetCount(), 1);
  EXPECT_EQ(app.WaitForAppClosed(0), 0);
  app.Kill();
}

// A receiver that records what reaches it.
struct Receiver : Ky {
  std::atomic<int>* got;
  explicit Receiver(std::atomic<int>* g) : got(g) {}
  bool ProcessEventI(KyEvent* e) override {
    ++*got;
    delete e;
    return true;
  }
};

// An event whose receiver is gone is dropped, even when a new object took
// the receiver's place in memory.
TEST_F(Loop, EventsToDestroyedReceiversAreDropped) {
  std::atomic<int> gone{0}, fresh{0};
  auto* first = new Receiver(&gone);
  app.PostEvent(new KyEvent(first, 777, 0, 0, 0u, nullptr));
  delete first;
  std::vector<Receiver*> others;
  for (int i = 0; i < 32; ++i) others.push_back(new Receiver(&fresh));
  app.PostEvent(new KyEvent(&app, 1001, 0, 0, 0u, nullptr));
  Run();
  WaitFor(1001);
  EXPECT_EQ(gone.load() + fresh.load(), 0);
  for (Receiver* r : others) delete r;
}

TEST_F(Loop, SessionDestroyedWhileListedLeavesTheList) {
  auto* s = new FakeSession(5);
  app.AddSession(s);
  app.PostEvent(new KyEvent(&app, 10801, 0, 0, 0u, s));
  delete s;
  Run();
  WaitFor(10801);
  for (int i = 0; i < 6000 && app.GetSessionList()->GetCount() != 0; ++i) usleep(10000);
  EXPECT_EQ(app.GetSessionList()->GetCount(), 0);
}

class Lists : public AppTest {
 protected:
  NotingApp app;
};

// Gateways and relay clients: removal deletes only objects that still exist;
// an unlisted object is deleted only when it is of the list's class.
TEST_F(Lists, RemovalDeletesOnlyLiveObjects) {
  struct Other : Ky {
    const char* GetRuntimeClass() override { return "KyOther"; }
  };
  for (bool gateway : {true, false}) {
    SCOPED_TRACE(gateway ? "gateway" : "relay");
    auto remove = [&](Ky* o, bool del) {
      return gateway ? app.RemoveGateway(o, del) : app.RemoveLm(o, del);
    };
    auto make = [&]() -> Ky* {
      if (gateway) return new FakeGateway;
      return new FakeRelay;
    };
    // Listed: removed and deleted.
    Ky* listed = make();
    if (gateway)
      app.AddGateway(static_cast<FakeGateway*>(listed));
    else
      app.AddLm(static_cast<FakeRelay*>(listed));
    EXPECT_EQ(remove(listed, true), 0);
    EXPECT_FALSE(Ky::IsLive(listed));
    // Unlisted but of the list's class: deleted.
    Ky* loose = make();
    EXPECT_EQ(remove(loose, true), 0);
    EXPECT_FALSE(Ky::IsLive(loose));
    // Unlisted and of another class: left alone.
    Other other;
    EXPECT_EQ(remove(&other, true), 1);
    EXPECT_TRUE(Ky::IsLive(&other));
    // Already destroyed: not touched.
    Ky* dead = make();
    delete dead;
    EXPECT_EQ(remove(dead, true), 1);
    EXPECT_EQ(remove(nullptr, true), 1);
  }
  EXPECT_EQ(app.GetGatewayList()->GetCount(), 0);
  EXPECT_EQ(app.GetLmList()->GetCount(), 0);
}

TEST_F(Lists, ConnectionsAndSessionsAreRemovedOnce) {
  IdleConnection kept;
  EXPECT_EQ(app.RemoveConnection(&kept, true), 1);  // not listed: not deleted
  EXPECT_TRUE(Ky::IsLive(&kept));
  EXPECT_EQ(app.RemoveConnection(nullptr, false), 1);

  auto* c = new IdleConnection(new KyHandlerConnection);
  KyHandlerConnection* h = c->GetHandler();
  app.AddConnection(c);
  app.AddConnection(c);  // listed twice: one removal takes one entry
  EXPECT_EQ(app.RemoveConnection(c, false), 0);
  EXPECT_EQ(app.GetConnectionList()->GetCount(), 1);
  EXPECT_EQ(app.RemoveConnection(c, true), 0);
  EXPECT_FALSE(Ky::IsLiveAddress(c));
  EXPECT_FALSE(Ky::IsLiveAddress(h));
  EXPECT_EQ(app.RemoveConnection(c, true), 1);
  Drain(app);

  FakeSession a(1), b(2);
  EXPECT_EQ(app.RemoveSession(&a, false), 1);  // empty list
  app.AddSession(&a);
  app.AddSession(&b);
  EXPECT_EQ(app.GetSessionByID(2), &b);
  EXPECT_EQ(app.GetSessionByID(3), nullptr);
  EXPECT_EQ(app.RemoveSession(&a, false), 0);
  EXPECT_EQ(app.GetSessionByID(1), nullptr);
  app.Kill();
  EXPECT_EQ(app.GetSessionList()->GetCount(), 0);
}

// A closed session that the application deletes goes before its handler:
// while it closes it may still call the handler, which must then be alive.
TEST_F(Lists, DeletedSessionClosesBeforeItsHandlerGoes) {
  struct Handler : Ky {
    const char* GetRuntimeClass() override { return "Handler"; }
  };
  struct ClosingSession : FakeSession {
    ClosingSession(Ky* h, std::atomic<int>* live) : FakeSession(7), handler(h), handlerLive(live) {}
    ~ClosingSession() override { *handlerLive = Ky::IsLive(handler) ? 1 : 0; }
    Ky* GetHandlerObject() override { return handler; }
    Ky* handler;
    std::atomic<int>* handlerLive;
  };
  std::atomic<int> handlerLive{-1};
  auto* handler = new Handler;
  auto* session = new ClosingSession(handler, &handlerLive);
  app.AddSession(session);
  EXPECT_EQ(app.RemoveSession(session, true), 0);
  EXPECT_EQ(handlerLive.load(), 1);
  EXPECT_FALSE(Ky::IsLiveAddress(handler));
  Drain(app);
}

// Keep-alives go to the sessions that have sent their init record; a
// permission answer (12055) is forwarded to the session with its id.
TEST_F(Lists, SessionEventsReachTheirSessions) {
  FakeSession ready(1), fresh(2);
  ready.initSent = true;
  app.AddSession(&ready);
  app.AddSession(&fresh);
  EXPECT_TRUE(app.ProcessEventI(new KyEvent(&app, 22002, 0, 0, 0u, nullptr)));
  EXPECT_EQ(ready.keepAlives.load(), 1);
  EXPECT_EQ(fresh.keepAlives.load(), 0);
  // The answer record is a malloc'ed block: the forwarded event owns it and
  // frees it; an answer whose session is gone is freed at once (the leak
  // checker catches either one kept).
  void* answer = std::malloc(16);
  EXPECT_TRUE(app.ProcessEventI(new KyEvent(&app, 12055, 2, 0, answer, 0, nullptr)));
  void* late = std::malloc(16);
  EXPECT_TRUE(app.ProcessEventI(new KyEvent(&app, 12055, 3, 0, late, 0, nullptr)));
  auto events = Drain(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetType(), 12022u);
  EXPECT_EQ(events[0]->GetReceiver(), &fresh);
  EXPECT_EQ(events[0]->GetDataPointer(), answer);
  // Types the framework leaves to the host are refused.
  for (unsigned type : {3u, 1016u, 10002u, 4242u}) {
    KyEvent e(&app, type, 0, 0, 0u, nullptr);
    EXPECT_FALSE(app.ProcessEventI(&e)) << type;
  }
  app.Kill();
}

// The maintenance tick comes on a transport thread, beside the event loop
// that deletes sessions: its keep-alives are sent on the loop, never on the
// ticking thread, each tick's once however many came while the loop was
// busy, and to sessions deleted meanwhile none.
TEST_F(Lists, MaintenanceTicksSendTheirKeepAlivesOnTheEventLoop) {
  struct Ready : FakeSession {
    explicit Ready(int id) : FakeSession(id) { initSent = true; }
    int SendKeepAlive(bool fromTimer) override {
      if (!fromTimer || std::this_thread::get_id() != loop) ++elsewhere;
      return FakeSession::SendKeepAlive(fromTimer);
    }
    std::thread::id loop = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
  };
  Ready kept(1);
  auto* gone = new Ready(2);
  app.AddSession(&kept);
  app.AddSession(gone);
  std::thread ticks([&] {
    for (int i = 0; i < 3; ++i) app.KeepAliveTick();
  });
  ticks.join();
  EXPECT_EQ(kept.keepAlives.load(), 0) << "keep-alives sent on the ticking thread";
  EXPECT_EQ(app.RemoveSession(gone, true), 0);
  auto events = Drain(app);
  ASSERT_EQ(events.size(), 1u) << "one event brings the ticks counted";
  EXPECT_TRUE(app.ProcessEventI(events[0].release()));
  EXPECT_EQ(kept.keepAlives.load(), 3);
  EXPECT_EQ(kept.elsewhere.load(), 0);
  // Ticks after the loop took them come in an event of their own.
  app.KeepAliveTick();
  events = Drain(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(app.ProcessEventI(events[0].release()));
  EXPECT_EQ(kept.keepAlives.load(), 4);
  app.Kill();
}

// What the session of the next test saw (kept outside it: on a faulty
// form it is deleted while it is still being asked to close).
std::atomic<bool> gAsking{false}, gDeleted{false}, gDeletedWhileAsked{false};

// The close sequence runs on a thread of its own, beside the event loop
// that deletes sessions: a session it asks to close is not deleted until
// the ask has returned.
TEST_F(Lists, ASessionTheCloseAsksIsNotDeletedMeanwhile) {
  struct Slow : FakeSession {
    Slow() : FakeSession(1) {}
    ~Slow() override {
      if (gAsking.load()) gDeletedWhileAsked = true;
      gDeleted = true;
    }
    int CloseThread(bool) override {
      gAsking = true;
      // Long enough for a delete on another thread to come in.
      for (int i = 0; i < 50 && !gDeleted.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gAsking = false;
      return 0;
    }
  };
  KyApp::SetCloseWaitForTesting(0);
  auto* session = new Slow;
  app.AddSession(session);
  std::thread closer([&] { app.CloseI(); });
  while (!gAsking.load() && !gDeleted.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // As the event loop deletes a session that ended.
  EXPECT_EQ(app.RemoveSession(session, true), 0);
  closer.join();
  KyApp::SetCloseWaitForTesting(3100);
  EXPECT_TRUE(gDeleted.load());
  EXPECT_FALSE(gDeletedWhileAsked.load()) << "the session was deleted while asked to close";
  Drain(app);
  app.Kill();
}

// Chat records: the text at byte 56 is read only within the record's length
// as the event gives it, and always ends.
TEST_F(Lists, ChatTextStaysWithinTheRecord) {
  struct Case {
    std::size_t length;
    bool utf8;
    std::string text;  // written at 56, without terminator
    std::string expected;
  };
  const Case cases[] = {
      {60, false, "ABCD", "plain:ABCD"},
      {60, true, "\xc3\xa9t\xc3", "utf8:\xc3\xa9t\xc3"},
      {56, false, "", "plain:"},
      {20, true, "", "plain:"},
      {10, false, "", "plain:"},
      {56 + 300, false, std::string(300, 'x'), "plain:" + std::string(255, 'x')},
      {56 + 300, true, std::string(300, 'y'), "utf8:" + std::string(300, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    app.chat.clear();
    // Exactly the record's bytes: a read beyond them is reported.
    auto* record = static_cast<std::uint8_t*>(malloc(c.length));
    std::memset(record, 'z', c.length);
    if (c.length > 12) record[12] = c.utf8 ? 0xFE : 0;
    if (c.length >= 56) std::memcpy(record + 56, c.text.data(), c.text.size());
    EXPECT_TRUE(app.ProcessEventI(
        new KyEvent(&app, c.utf8 ? 12041 : 11108, c.length, 0, record, 1, nullptr)));
    ASSERT_EQ(app.chat.size(), 1u);
    if (c.length < 56 || c.text.empty()) {
      EXPECT_EQ(app.chat[0], c.utf8 && c.length > 12 ? "utf8:" : "plain:");
    } else {
      EXPECT_EQ(app.chat[0], c.expected);
    }
  }
}

TEST_F(Lists, NameServerStartRefusals) {
  struct Case {
    const char* nameSpace;
    bool accepted;
  };
  for (const Case& c : {Case{"", false}, Case{"ABCDEFGHI", false}, Case{"ABCDEFGH", true}}) {
    KyString ns(c.nameSpace, false), none("", false);
    EXPECT_EQ(app.SetNameServers(nullptr, ns, none, none, 0), c.accepted) << c.nameSpace;
    EXPECT_EQ(app.GetNameClient(0), nullptr);
    EXPECT_EQ(app.GetPendingNameAnswers(), 0u);
  }
  // A server address that cannot be used starts no browse and is not waited
  // for: the next start is not refused.
  KyString ns("NS", false), tooLong(std::string(600, 'a').c_str(), false), none("", false);
  EXPECT_TRUE(app.SetNameServers(nullptr, ns, tooLong, none, 0));
  ASSERT_NE(app.GetNameClient(0), nullptr);
  EXPECT_EQ(app.GetNameClient(0)->GetStatus(), unsigned(KyQnsClient::kNoAddress));
  EXPECT_EQ(app.GetPendingNameAnswers(), 0u);
  EXPECT_TRUE(app.SetNameServers(nullptr, ns, none, none, 0));
}

// The effective user changes for the calling thread only.
TEST(EffectiveUser, SwitchesTheCallingThreadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  KyApp::ResetCloseOnceForTesting();
  KyApp app;
  auto& id = platform::identity::Identity();
  for (const char* name : {"nobody", static_cast<const char*>(nullptr)}) {
    std::uint32_t inThread = 0, before = 99;
    std::thread t([&] {
      before = app.SetEffectiveUser(name);
      inThread = id.EffectiveUid();
      app.SetEffectiveUser("root");
    });
    t.join();
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(inThread, nobody->pw_uid);
    EXPECT_EQ(id.EffectiveUid(), 0u);
    EXPECT_EQ(geteuid(), 0u);
  }
  // An unknown user leaves the thread as it was.
  EXPECT_EQ(app.SetEffectiveUser("no-such-user-here"), 0u);
  EXPECT_EQ(id.EffectiveUid(), 0u);
}

}  // namespace
