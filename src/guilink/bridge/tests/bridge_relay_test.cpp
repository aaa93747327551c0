// The relay events the bridge handles before the host application: a relay
// client whose line ended opens the next one over HTTP when its retry flag
// says so, else it is replaced by a fresh client from the relay profile; the
// connection server's line opening and failing set the retry flag; a refused
// ticket login's line is closed. A login that is over goes with its line,
// and a line that never opened is deleted at its end.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionclient.hpp"
#include "guilink/bridge/tests/bridge_harness.hpp"

namespace bridge_relay_test {

using namespace bridge_test;

// A line to a connection server that counts its closes.
class CountedLine : public KyConnectionLineTcp {
 public:
  explicit CountedLine(int* deleted = nullptr)
      : KyConnectionLineTcp(new KyHandlerConnection, nullptr), deleted(deleted) {
    SetConnectionType(KyAppHostQt::kRelayLine);
  }
  ~CountedLine() override {
    if (deleted != nullptr) ++*deleted;
  }
  unsigned CloseI(bool notify) override {
    ++closes;
    return KyConnectionLineTcp::CloseI(notify);
  }
  int closes = 0;
  int* deleted;
};

// A relay client that notes what the bridge asks of it.
struct NotingRelay : KyLumacast {
  explicit NotingRelay(std::atomic<int>* deleted = nullptr) : deleted(deleted) {}
  ~NotingRelay() override {
    if (deleted != nullptr) ++*deleted;
  }
  KySession* GetSession() override { return session; }
  void Close(bool) override {}
  std::uint32_t GetTicketMode() override { return 1; }
  const KyString* GetPolledTicket() override { return nullptr; }
  unsigned OpenPoll(const char*, const char*, const char*, const char*, const char*, const char*,
                    const char*, const char*, const char*, int) override {
    return 0;
  }
  KyConnection* GetConnection() override { return line; }
  void ClearConnection() override {
    if (line != nullptr) line->SetUserPointer(nullptr);
    line = nullptr;
  }
  unsigned OpenCs(bool http) override {
    opened.push_back(http);
    return 0;
  }
  int DeleteSessionClient() override {
    ++loginsDeleted;
    session = nullptr;
    owned.reset();
    return 0;
  }
  // Earlier tickets' logins, still held: the test owns them.
  std::vector<KySession*> GetLogins() override {
    std::vector<KySession*> all = KyLumacast::GetLogins();
    all.insert(all.end(), earlier.begin(), earlier.end());
    return all;
  }
  int DeleteLogin(KySession* login) override {
    for (auto it = earlier.begin(); it != earlier.end(); ++it)
      if (*it == login) {
        earlier.erase(it);
        earlierDeleted.push_back(login);
        if (owned.get() == login) owned.reset();
        return 0;
      }
    return KyLumacast::DeleteLogin(login);
  }
  void OnOpenCsError(bool* again) override { *again = httpWorthTrying; }
  void setRetry() override { retry = true; }
  void resetRetry() override { retry = false; }
  bool getRetry() const override { return retry; }

  std::atomic<int>* deleted;
  KySession* session = nullptr;
  KyConnection* line = nullptr;
  std::vector<bool> opened;
  bool httpWorthTrying = false;
  bool retry = true;
  int loginsDeleted = 0;
  std::unique_ptr<KySessionSingleClient> owned;  // deleted with the login
  std::vector<KySession*> earlier;
  std::vector<KySession*> earlierDeleted;
};

class RelayBridge : public TestBridge {
 public:
  bool HasIPAddress() override { return true; }
};

class BridgeRelay : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_TRUE(WriteHostXml({{"<lumacast profile_name=\"Lumacast\"",
                               "<lumacast profile_name=\"Lumacast\" profile_enable=\"1\" "
                               "lm_url=\"https://relay.invalid/\" lm_usr=\"hostuser\""}}));
    KyAppHostQt::SetRelayClientQtFactory([this] {
      ++made;
      return new NotingRelay;
    });
    app = std::make_unique<RelayBridge>();
    ASSERT_EQ(app->OnOpenConfiguration(), 0);
  }
  void TearDown() override {
    if (app) {
      KyPointerList<KyLumacast>* relays = app->GetLmList();
      while (relays->GetCount() > 0) app->RemoveLm(relays->GetAt(0), true);
      KyPointerList<KyConnection>* lines = app->GetConnectionList();
      while (lines->GetCount() > 0) app->RemoveConnection(lines->GetAt(0), true);
      app.reset();
    }
    KyAppHostQt::SetRelayClientQtFactory(nullptr);
    BridgeTest::TearDown();
  }
  // A listed relay line, owned by `client` (none: handed over).
  CountedLine* Line(NotingRelay* client) {
    auto* line = new CountedLine;
    app->AddConnection(line);
    if (client != nullptr) {
      line->SetUserPointer(client);
      client->line = line;
    }
    return line;
  }
  bool Event(unsigned type, Ky* sender) {
    return app->ProcessEventI(new KyEvent(app.get(), type, 0, 0, 0u, sender));
  }
  // A login's end report from its client, naming the login.
  bool LoginEnded(unsigned type, Ky* client, const Ky* login) {
    return app->ProcessEventI(
        KySessionSingleClientCslogin::EndReport(app.get(), type, client, login));
  }

  std::atomic<int> made{0};
  std::unique_ptr<RelayBridge> app;
};

// The end of a relay client's line: with the retry flag the client opens
// the next line over HTTP and stays; without it the client goes and a fresh
// one is made from the relay profile. Either way the ended line leaves the
// list and is not put up again.
TEST_F(BridgeRelay, EndedLineOfAClientRetriesOverHttpOrReplacesTheClient) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    made = 0;
    std::atomic<int> deleted{0};
    auto* client = new NotingRelay(&deleted);
    client->retry = retry;
    app->AddLm(client);
    CountedLine* line = Line(client);
    EXPECT_TRUE(Event(1003, line));
    EXPECT_EQ(app->GetConnectionList()->GetCount(), 0);
    KyPointerList<KyLumacast>* relays = app->GetLmList();
    ASSERT_EQ(relays->GetCount(), 1);
    if (retry) {
      EXPECT_EQ(relays->GetAt(0), client);
      EXPECT_EQ(client->opened, std::vector<bool>{true});
      EXPECT_EQ(client->line, nullptr);
      EXPECT_EQ(made.load(), 0);
    } else {
      EXPECT_EQ(deleted.load(), 1);
      EXPECT_EQ(made.load(), 1);
      EXPECT_NE(relays->GetAt(0), nullptr);
    }
    while (relays->GetCount() > 0) app->RemoveLm(relays->GetAt(0), true);
  }
}

// A line that never opened (the application never listed it) is deleted at
// its end, after the login that was to run on it, which never opened: with
// the retry flag the next line brings the next login, without it the client
// goes. A login that ran on such a line (its end reported on its own) keeps
// both. The same holds for an earlier ticket's login, whose line a newer
// ticket's line replaced.
TEST_F(BridgeRelay, EndedLineThatNeverOpenedGoesWithItsLogin) {
  const struct {
    bool retry;
    KySessionSingleClient::Status login;
    bool earlier;
    bool gone;
  } cases[] = {{true, KySessionSingleClient::kIdle, false, true},
               {false, KySessionSingleClient::kIdle, false, true},
               {true, KySessionSingleClient::kCredentialsAsked, false, false},
               {true, KySessionSingleClient::kClientClosed, false, false},
               {true, KySessionSingleClient::kIdle, true, true},
               {true, KySessionSingleClient::kClientClosed, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.retry) + " " + std::to_string(c.login) + " " +
                 std::to_string(c.earlier));
    int linesDeleted = 0;
    auto* client = new NotingRelay;
    client->retry = c.retry;
    app->AddLm(client);
    auto* line = new CountedLine(&linesDeleted);
    line->SetUserPointer(client);
    client->owned = std::make_unique<KySessionSingleClient>(line, nullptr);
    client->owned->SetStatus(c.login);
    KySession* login = client->owned.get();
    if (c.earlier) {
      client->earlier = {login};
    } else {
      client->line = line;
      client->session = login;
    }
    EXPECT_TRUE(Event(1003, line));
    if (c.retry) {
      EXPECT_EQ(client->line, nullptr);
      EXPECT_EQ(client->loginsDeleted, c.gone && !c.earlier ? 1 : 0);
      EXPECT_EQ(client->earlierDeleted,
                c.gone && c.earlier ? std::vector<KySession*>{login} : std::vector<KySession*>{});
    }
    EXPECT_EQ(linesDeleted, c.gone ? 1 : 0);
    if (!c.gone) {
      // The login's end goes later; its line goes with the test.
      client->owned->SetStatus(KySessionSingleClient::kClientClosed);
      client->earlier.clear();
      client->DeleteSessionClient();
      KyHandlerConnection* handler = line->GetHandler();
      delete line;
      delete handler;
    }
    KyPointerList<KyLumacast>* relays = app->GetLmList();
    while (relays->GetCount() > 0) app->RemoveLm(relays->GetAt(0), true);
  }
}

// The first client's retry flag: cleared when its line to the connection
// server opened; set when that line failed and the client finds an HTTP
// attempt worth it (the event is then the bridge's alone), else cleared.
TEST_F(BridgeRelay, LineOpenedOrFailedSetsTheFirstClientsRetryFlag) {
  auto* first = new NotingRelay;
  auto* second = new NotingRelay;
  app->AddLm(first);
  app->AddLm(second);
  const struct {
    unsigned event;
    bool httpWorthTrying, retryAfter;
  } cases[] = {{1017, true, false}, {1022, true, true}, {1022, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    first->retry = !c.retryAfter;
    first->httpWorthTrying = c.httpWorthTrying;
    Event(c.event, nullptr);
    EXPECT_EQ(first->retry, c.retryAfter);
    EXPECT_TRUE(second->retry);
  }
}

// A refused ticket login closes the line it ran on (the login's own close
// only let go of the line's hold), whether the client still holds the line
// or has handed it over, and goes itself. The report names the login: an
// earlier ticket's login goes while the current one (on a fresh line) stays
// with its line; a report naming no login of the client's changes nothing.
TEST_F(BridgeRelay, RefusedLoginClosesItsLine) {
  enum Named { kCurrent, kEarlier, kNone };
  for (const bool handedOver : {false, true}) {
    for (const Named named : {kCurrent, kEarlier, kNone}) {
      SCOPED_TRACE(std::to_string(handedOver) + std::to_string(named));
      auto* client = new NotingRelay;
      app->AddLm(client);
      CountedLine* line = Line(client);
      auto login = std::make_unique<KySessionSingleClient>(line, nullptr);
      // The login's own close only let go of the hold on the line.
      line->Close();
      login->SetStatus(KySessionSingleClient::kClientClosed);
      if (handedOver) client->ClearConnection();
      CountedLine* fresh = nullptr;
      std::unique_ptr<KySessionSingleClient> newer;
      if (named == kEarlier) {
        fresh = Line(client);
        newer = std::make_unique<KySessionSingleClient>(fresh, nullptr);
        newer->SetStatus(KySessionSingleClient::kCredentialsAsked);
        client->session = newer.get();
        client->earlier = {login.get()};
      } else {
        client->session = login.get();
      }
      KySessionSingleClient stranger(nullptr, nullptr);
      EXPECT_TRUE(LoginEnded(1026, client, named == kNone ? &stranger : login.get()));
      EXPECT_EQ(line->closes, named == kNone ? 0 : 1);
      if (named != kNone) EXPECT_EQ(line->GetUserPointer(), nullptr) << "the line no longer names its client";
      // The refused login goes with it, before a next one takes its place.
      EXPECT_EQ(client->loginsDeleted, named == kCurrent ? 1 : 0);
      EXPECT_EQ(client->earlierDeleted,
                named == kEarlier ? std::vector<KySession*>{login.get()} : std::vector<KySession*>{});
      if (fresh != nullptr) {
        EXPECT_EQ(fresh->closes, 0);
        EXPECT_EQ(client->session, newer.get());
        EXPECT_EQ(client->line, fresh);
      }
      client->session = nullptr;
      client->earlier.clear();
      login.reset();
      // The newer login's own end goes with the test.
      if (newer) newer->SetStatus(KySessionSingleClient::kClientClosed);
      newer.reset();
      app->RemoveLm(client, true);
      app->RemoveConnection(line, true);
      if (fresh != nullptr) app->RemoveConnection(fresh, true);
    }
  }
}

}  // namespace bridge_relay_test
