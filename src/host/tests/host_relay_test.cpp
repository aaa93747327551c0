// Relay links without a relay service: a relay client that records what
// the host asks of it. The login waits for an IPv4 address on a thread of
// its own; idle clients are let go and relay lines without a guest closed
// on the periodic step; a line that never opened is deleted at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kysessionclient.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"

namespace {

using hosttest::Edits;
using hosttest::HostXmlRoot;

class RecordingRelay : public KyLumacast {
 public:
  KySession* GetSession() override { return session; }
  void Close(bool removeHost) override { closes += removeHost ? 100 : 1; }
  std::uint32_t GetTicketMode() override { return 1; }
  const KyString* GetPolledTicket() override { return nullptr; }
  unsigned OpenPoll(const char* url, const char* user, const char* domain, const char* password,
                    const char* hostName, const char*, const char*, const char*, const char*,
                    int) override {
    std::lock_guard<std::mutex> lock(m);
    login = std::string(url) + "|" + user + "|" + domain + "|" + password + "|" + hostName;
    opened = true;
    return 0;
  }
  bool ShouldCheckAliveServerSessions() override { return check; }
  // Earlier tickets' logins held besides the current one; deleted ones are
  // noted (the test owns them).
  std::vector<KySession*> GetLogins() override {
    std::vector<KySession*> all = KyLumacast::GetLogins();
    all.insert(all.end(), earlier.begin(), earlier.end());
    return all;
  }
  int DeleteLogin(KySession* login) override {
    if (login == session) session = nullptr;
    const auto it = std::find(earlier.begin(), earlier.end(), login);
    if (it != earlier.end()) earlier.erase(it);
    deletedLogins.push_back(login);
    return 0;
  }
  std::vector<KySession*> earlier;
  std::vector<KySession*> deletedLogins;
  std::mutex m;
  std::string login;
  std::atomic<bool> opened{false};
  std::atomic<int> closes{0};
  KySession* session = nullptr;
  bool check = false;
};

class RelayHost : public KyAppHost {
 public:
  bool HasIPAddress() override { return address.load(); }
  void DialupLumacast(KyXmlTagInstance*) override { ++dialups; }
  std::atomic<bool> address{false};
  int dialups = 0;
};

const Edits kRelayProfile = {
    {"<lumacast profile_name=\"Lumacast\"",
     "<lumacast profile_enable=\"1\" lm_usr=\"hostuser\" lm_dom=\"corp\" lm_pwd=\"pw1\" "
     "profile_name=\"Lumacast\""}};

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Without an address the relay start returns at once (the open goes on)
// and the login follows once an address is there.
TEST(HostRelay, LoginWaitsForAnAddressOnItsOwnThread) {
  HostXmlRoot root(kRelayProfile);
  KyApp::ResetCloseOnceForTesting();
  auto* relay = new RecordingRelay;
  KyAppHost::SetRelayClientFactory([relay] { return relay; }, nullptr);
  {
    RelayHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    app.EstablishLumacast(nullptr);
    EXPECT_EQ(app.dialups, 1);
    EXPECT_FALSE(relay->opened.load());
    ASSERT_EQ(app.GetLmList()->GetCount(), 1);
    app.address = true;
    ASSERT_TRUE(WaitFor([&] { return relay->opened.load(); }));
    std::lock_guard<std::mutex> lock(relay->m);
    EXPECT_EQ(relay->login,
              "https://lumacast.zelvo.net/|hostuser|corp|pw1|" + app.GetHostname());
  }
  KyAppHost::SetRelayClientFactory(nullptr, nullptr);
}

// A close while the login still waits ends the wait without a login.
TEST(HostRelay, CloseEndsTheWait) {
  HostXmlRoot root(kRelayProfile);
  KyApp::ResetCloseOnceForTesting();
  auto* relay = new RecordingRelay;
  KyAppHost::SetRelayClientFactory([relay] { return relay; }, nullptr);
  {
    RelayHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    app.EstablishLumacast(nullptr);
    EXPECT_EQ(app.GetLmList()->GetCount(), 1);
  }
  EXPECT_FALSE(relay->opened.load());
  KyAppHost::SetRelayClientFactory(nullptr, nullptr);
}

// A relay profile without a user starts nothing.
TEST(HostRelay, ProfileWithoutUserIsSkipped) {
  HostXmlRoot root(Edits{{"<lumacast profile_name", "<lumacast profile_enable=\"1\" profile_name"}});
  KyApp::ResetCloseOnceForTesting();
  bool made = false;
  KyAppHost::SetRelayClientFactory([&made]() -> KyLumacast* {
    made = true;
    return nullptr;
  }, nullptr);
  RelayHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  app.address = true;
  app.EstablishLumacast(nullptr);
  EXPECT_FALSE(made);
  KyAppHost::SetRelayClientFactory(nullptr, nullptr);
}

// On its alive check a relay client with no guest past listening is let go;
// between checks, or without a session, it is kept.
TEST(HostRelay, IdleClientIsLetGoOnItsCheck) {
  KyApp::ResetCloseOnceForTesting();
  RelayHost app;
  auto* relay = new RecordingRelay;
  app.AddLm(relay);
  struct Case {
    bool session;
    bool check;
    int closes;
  } cases[] = {{true, false, 0}, {false, true, 0}, {true, true, 1}};
  int someSession = 0;
  for (const Case& c : cases) {
    relay->closes = 0;
    relay->session = c.session ? reinterpret_cast<KySession*>(&someSession) : nullptr;
    relay->check = c.check;
    app.KeepAliveLumacast();
    EXPECT_EQ(relay->closes.load(), c.closes) << c.session << c.check;
  }
  relay->session = nullptr;
}

}  // namespace

namespace {

class ClockHost : public RelayHost {
 public:
  std::time_t NowSeconds() override { return now; }
  std::time_t now = 1000000;
};

// Relay lines whose guest never arrived are closed once older than 180 s;
// the lines are looked at no more often than every 90 s.
TEST(HostRelay, OrphanRelayLinesAreClosed) {
  KyApp::ResetCloseOnceForTesting();
  KyConnection::SetCloseWaitForTesting(10);
  ClockHost app;
  // Lines handed over by a relay client (held once: a close lets go of it).
  auto relayLine = [&app](long age) {
    auto* line = new KyConnectionLineTcp(nullptr, nullptr);
    line->SetConnectionType(KyAppHost::kRelayLine);
    line->SetExtTime(static_cast<long>(app.now) - age);
    app.AddConnection(line);
    return line;
  };
  app.CheckOrphanLumacastConnections();  // the first call only starts the clock
  app.now += 89;
  KyConnectionLineTcp* early = relayLine(500);
  app.CheckOrphanLumacastConnections();
  EXPECT_EQ(early->GetHoldCounter(), 1) << "checked 89 s after the last check";
  app.now += 1;
  KyConnectionLineTcp* young = relayLine(180);
  KyConnectionLineTcp* old = relayLine(181);
  app.CheckOrphanLumacastConnections();
  EXPECT_EQ(young->GetHoldCounter(), 1);
  EXPECT_EQ(old->GetHoldCounter(), 0);
  EXPECT_EQ(early->GetHoldCounter(), 0);
  KyPointerList<KyConnection>* list = app.GetConnectionList();
  while (list->GetCount() > 0) app.RemoveConnection(list->GetAt(0), true);
}

// A relay client's line that ended before it ever opened (so the host never
// listed it) goes with its client: the client is removed and the line
// deleted. Another client's login still running on such a line, its current
// one or an earlier ticket's, keeps it.
TEST(HostRelay, EndedLineThatNeverOpenedIsDeleted) {
  KyConnection::SetCloseWaitForTesting(10);
  struct CountedLine : KyConnectionLineTcp {
    explicit CountedLine(int* deleted) : KyConnectionLineTcp(nullptr, nullptr), deleted(deleted) {
      SetConnectionType(KyAppHost::kRelayLine);
    }
    ~CountedLine() override { ++*deleted; }
    int* deleted;
  };
  struct LoginOn : KySession {
    explicit LoginOn(KyConnection* line) : line(line) {}
    int GetSessionId() override { return 1; }
    KyConnection* GetConnection() override { return line; }
    unsigned GetStatus() override { return 4; }
    unsigned GetLocalNet() override { return 0; }
    int Close(bool) override { return 0; }
    int CloseThread(bool) override { return 0; }
    int Receive(std::uint32_t, unsigned char*) override { return 0; }
    bool HasSentInitRecord() override { return false; }
    int SendKeepAlive(bool) override { return 0; }
    Ky* GetHandlerObject() override { return nullptr; }
    KyConnection* line;
  };
  enum Elsewhere { kNone, kCurrent, kEarlier };
  for (const Elsewhere elsewhere : {kNone, kCurrent, kEarlier}) {
    SCOPED_TRACE(elsewhere);
    const bool loginElsewhere = elsewhere != kNone;
    KyApp::ResetCloseOnceForTesting();
    RelayHost app;
    int deleted = 0;
    auto* line = new CountedLine(&deleted);
    auto* owner = new RecordingRelay;
    line->SetUserPointer(owner);
    app.AddLm(owner);
    auto* other = new RecordingRelay;
    LoginOn login(line);
    if (elsewhere == kCurrent) other->session = &login;
    if (elsewhere == kEarlier) other->earlier = {&login};
    app.AddLm(other);
    app.ProcessEventI(new KyEvent(&app, 1003, 0, 0, 0u, line));
    KyPointerList<KyLumacast>* relays = app.GetLmList();
    ASSERT_EQ(relays->GetCount(), 1);
    EXPECT_EQ(relays->GetAt(0), other);
    EXPECT_EQ(deleted, loginElsewhere ? 0 : 1);
    app.RemoveLm(other, true);
    if (loginElsewhere) delete line;
  }
}

}  // namespace

namespace host_relay_test {

// An accepted login's end report deletes the login it names: the current
// one, or an earlier ticket's that ran while a newer one took its place
// (the newer one stays). A report naming no login of the client's deletes
// none.
TEST(HostRelay, EndedLoginGoesAndNoOther) {
  KyApp::ResetCloseOnceForTesting();
  RelayHost app;
  enum Named { kCurrent, kEarlier, kNone };
  for (const Named named : {kCurrent, kEarlier, kNone}) {
    SCOPED_TRACE(named);
    auto* client = new RecordingRelay;
    app.AddLm(client);
    KySessionSingleClient earlier(nullptr, nullptr), current(nullptr, nullptr), stranger(nullptr, nullptr);
    client->session = &current;
    client->earlier = {&earlier};
    KySession* report = named == kCurrent ? &current : named == kEarlier ? &earlier : &stranger;
    app.ProcessEventI(KySessionSingleClientCslogin::EndReport(&app, 1025, client, report));
    EXPECT_EQ(client->deletedLogins,
              named == kNone ? std::vector<KySession*>{} : std::vector<KySession*>{report});
    EXPECT_EQ(client->session, named == kCurrent ? nullptr : &current);
    client->session = nullptr;
    client->earlier.clear();
    app.RemoveLm(client, true);
  }
}

}  // namespace host_relay_test
