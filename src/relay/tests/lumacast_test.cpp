// Relay ticket client against the recording web-service peer: registration,
// polls and their period, the bounded close, reconnection with backoff, and
// the service reached by a resolved address under its configured name.
#include "relay/lumacast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionclient.hpp"
#include "relay_peer.hpp"

namespace {

using relay::KyLumacast;
using relay::KyLumacastQt;
using relaytest::NetEnv;
using relaytest::RelayPeer;

const std::string kAllowPlain = "[Relay]\nAllowPlainTokenLogin=TRUE\n";

std::string Script(const std::string& more) {
  return R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
             "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=abc; path=/"]]}],
             "GET /relay/s_Logout.srf": [{"status": 200}])" +
         more + "}";
}

std::string Registration(int error) {
  return R"(, "GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body": "errorcode,)" +
         std::to_string(error) + R"(;connection_host_id,12"}])";
}

std::string Polls(const std::string& replies) { return R"(, "GET /relay/s_Poll_Ticket.srf": [)" + replies + "]"; }

std::string Poll(const std::string& body) { return R"({"status": 200, "body": ")" + body + R"("})"; }

class LumacastTest : public ::testing::Test {
 protected:
  LumacastTest() : env_(kAllowPlain) {}
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(peer_.Port()) + "/relay";
  }
  size_t Count(const std::string& pathPart) const {
    size_t n = 0;
    for (const auto& r : peer_.Requests()) n += r.path.find(pathPart) != std::string::npos;
    return n;
  }

  NetEnv env_;
  RelayPeer peer_;
};

TEST_F(LumacastTest, PollFrequencySetsPeriodAndRequestTimeoutWithinBounds) {
  struct Case {
    const char* frequency;
    int period, request;
  };
  for (const Case& c : {Case{"0", 10, 10}, Case{"30", 30, 30}, Case{"2000000000", 3600, 60}}) {
    SCOPED_TRACE(c.frequency);
    peer_.Script(Script(Registration(0) +
                        Polls(Poll(std::string("ticket_uuid,;poll_frequency,") + c.frequency + ";errorcode,0"))));
    KyLumacast client;
    EXPECT_EQ(client.OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
    EXPECT_EQ(client.GetPollSeconds(), c.period);
    EXPECT_EQ(client.GetRequestSeconds(), c.request);
    EXPECT_EQ(client.GetConnectionHostId(), 12);
    // Closing with removal ends the registration.
    client.Close(true);
    EXPECT_EQ(client.GetConnectionHostId(), -1);
    EXPECT_EQ(Count("status=0&connection_host_id=12"), 1u);
  }
}

TEST_F(LumacastTest, ErrorCodeThreeRegistersAgainAndEmptyTicketOpensNothing) {
  peer_.Script(Script(Registration(0) + Polls(Poll("errorcode,3") + ", " + Poll("ticket_uuid,;errorcode,0"))));
  KyLumacast client;
  EXPECT_EQ(client.OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
  EXPECT_EQ(Count("S_Access_Connection_Host"), 2u);
  EXPECT_EQ(client.GetConnection(), nullptr);
  client.Close(false);
}

TEST_F(LumacastTest, OverlongReplyValueIsRefusedAndNothingStored) {
  const std::string ticket(300, 'x');
  peer_.Script(Script(Registration(0) + Polls(Poll("ticket_uuid," + ticket + ";connection_ip,1.2.3.4;errorcode,0"))));
  KyLumacast client;
  EXPECT_EQ(client.OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 512u);
  EXPECT_TRUE(client.GetServerAddress().empty());
  EXPECT_EQ(client.GetPolledTicket()->GetLength(), 0u);
}

// A service that stops answering: Close returns once the request in flight
// reaches its time-out, instead of waiting for the poll thread for ever.
TEST_F(LumacastTest, CloseReturnsWhileAPollHangs) {
  peer_.Script(Script(Registration(0) + Polls(Poll("ticket_uuid,;poll_frequency,0;errorcode,0") +
                                              R"(, {"status": 200, "sleep": 600})")));
  auto client = std::make_unique<KyLumacast>();
  ASSERT_EQ(client->OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
  // Wait until the poll thread is inside the hanging request.
  for (int i = 0; i < 6000 && Count("s_Poll_Ticket") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Count("s_Poll_Ticket"), 2u);
  auto closed = std::async(std::launch::async, [&] { client->Close(false); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(240)), std::future_status::ready);
  closed.wait();
}

TEST_F(LumacastTest, ServiceReachedAtResolvedAddressUnderItsName) {
  peer_.Script(Script(Registration(0) + Polls(Poll("ticket_uuid,;errorcode,0"))));
  KyLumacastQt client;
  client.SetResolver([](const std::string& host, const std::string&) {
    return host == "relay.example" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  });
  EXPECT_EQ(client.OpenPoll(Url("relay.example").c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr,
                            nullptr, 0),
            200u);
  const auto requests = peer_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("Host"), "relay.example:" + std::to_string(peer_.Port()));
  client.Close(false);
}

TEST(LumacastResolve, UrlRebuiltAroundFirstAddress) {
  KyLumacastQt client;
  std::vector<std::string> answer;
  client.SetResolver([&](const std::string&, const std::string& port) {
    EXPECT_EQ(port, "8443");
    return answer;
  });
  struct Case {
    std::vector<std::string> addresses;
    const char* expected;
  };
  for (const Case& c : {Case{{"192.0.2.7", "192.0.2.8"}, "https://192.0.2.7:8443//relay"},
                        Case{{"2001:db8::1"}, "https://[2001:db8::1]:8443//relay"}, Case{{}, ""}}) {
    answer = c.addresses;
    KyString url;
    url.SetUtf8("https://relay.example:8443/relay");
    const KyString resolved = client.ResolveUrl(url);
    EXPECT_STREQ(resolved.GetUtf8(), c.expected);
  }
}

TEST(LumacastResolve, ShouldReconnectWhenTheNameMovesToAnotherAddress) {
  std::string address = "192.0.2.7";
  auto client = std::make_unique<KyLumacastQt>();
  client->SetResolver([&](const std::string&, const std::string&) { return std::vector<std::string>{address}; });
  EXPECT_FALSE(client->ShouldReconnect());
  // No account: the opening stops before any request but keeps the URLs.
  client->SetWaiter([](relay::StopEvent&, std::chrono::milliseconds) { return true; });
  client->OpenPoll("http://relay.example:1/relay", nullptr, nullptr, nullptr, "h", "q", "d", nullptr, nullptr, 0);
  EXPECT_FALSE(client->ShouldReconnect());
  address = "192.0.2.9";
  EXPECT_TRUE(client->ShouldReconnect());
}

TEST(LumacastBackoff, DoublesWithJitterUpToFiveMinutesAndResets) {
  relay::ReconnectBackoff backoff(7);
  long long step = 1000;
  for (int i = 0; i < 12; ++i) {
    const long long d = backoff.Next().count();
    EXPECT_GE(d, step / 2) << i;
    EXPECT_LE(d, step) << i;
    step = std::min(step * 2, 300000LL);
  }
  backoff.Reset();
  EXPECT_LE(backoff.Next().count(), 1000);
}

// A client whose openings are counted, to see that attempts never overlap.
class CountingClient : public KyLumacastQt {
 public:
  unsigned Open(const char* url, const char* configuredUrl, const wchar_t* ticket, const char* user,
                const char* domain, const char* password, TicketMode mode, const char* hostName,
                const char* qualifier, const char* displayName, const char* proxyUser, const char* proxyPassword,
                bool loop, int flags) override {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++opens;
    const unsigned r = KyLumacastQt::Open(url, configuredUrl, ticket, user, domain, password, mode, hostName,
                                          qualifier, displayName, proxyUser, proxyPassword, loop, flags);
    --inside;
    return r;
  }
  std::atomic<int> inside{0}, most{0}, opens{0};
};

TEST_F(LumacastTest, FailingRegistrationRetriesOneAttemptAtATimeWithBackoff) {
  peer_.Script(Script(Registration(5)));
  std::mutex m;
  std::condition_variable cv;
  std::vector<long long> delays;
  auto client = std::make_unique<CountingClient>();
  client->SetResolver([](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
  client->SetWaiter([&](relay::StopEvent& stop, std::chrono::milliseconds d) {
    {
      std::lock_guard<std::mutex> g(m);
      delays.push_back(d.count());
      cv.notify_all();
      if (delays.size() < 6) return stop.IsSet();
    }
    // The sixth wait blocks until the client goes.
    return stop.Wait(std::chrono::minutes(10));
  });
  EXPECT_EQ(client->OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::minutes(4), [&] { return delays.size() >= 6; }));
  }
  // Never two attempts at once.
  EXPECT_EQ(client->most.load(), 1);
  EXPECT_GE(client->opens.load(), 6);
  // Deleting the client during the chain stops and joins it first.
  client.reset();
  ASSERT_EQ(delays.size(), 6u);
  long long step = 1000;
  for (long long d : delays) {
    EXPECT_GE(d, step / 2);
    EXPECT_LE(d, step);
    step *= 2;
  }
}

TEST_F(LumacastTest, DeletingTheClientDuringAnAttemptIsSafe) {
  peer_.Script(Script(Registration(5)));
  std::atomic<int> waits{0};
  auto client = std::make_unique<CountingClient>();
  client->SetResolver([](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
  client->SetWaiter([&](relay::StopEvent& stop, std::chrono::milliseconds) {
    ++waits;
    return stop.IsSet();
  });
  client->OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0);
  for (int i = 0; i < 6000 && client->opens < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client.reset();
  EXPECT_GE(waits.load(), 1);
}

// A name that does not resolve at the first opening: the reconnect chain
// resolves it again and registers.
TEST_F(LumacastTest, UnresolvedNameIsResolvedAgainByTheReconnectChain) {
  peer_.Script(Script(Registration(0) + Polls(Poll("ticket_uuid,;poll_frequency,600;errorcode,0"))));
  std::atomic<int> lookups{0};
  KyLumacastQt client;
  client.SetResolver([&](const std::string&, const std::string&) {
    return ++lookups == 1 ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"};
  });
  client.SetWaiter([](relay::StopEvent& stop, std::chrono::milliseconds) { return stop.IsSet(); });
  EXPECT_NE(client.OpenPoll(Url("relay.invalid").c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr,
                            nullptr, 0),
            200u);
  for (int i = 0; i < 12000 && client.GetConnectionHostId() != 12; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client.GetConnectionHostId(), 12);
  EXPECT_EQ(lookups.load(), 2);
  client.Close(false);
}

}  // namespace

namespace {

// A client whose lines have a plain handler; without the transport their
// opening fails at once, so the lines and logins stay in the test's hands.
class LineClient : public KyLumacast {
 public:
  KyHandlerConnection* OnCreateHandlerConnection() override { return new KyHandlerConnection; }
};

// Runs the application's queued events as its event loop would.
void RunQueuedEvents(KyApp& app) {
  while (KyEvent* e = app.GetEventQueue().Next(false)) {
    Ky* receiver = e->GetLiveReceiver();
    if (receiver == nullptr || !receiver->ProcessEvent(e)) delete e;
  }
}

// The poll thread opens the next ticket's line while the earlier login
// never opened or has run (its end report still to come): the earlier login
// is not deleted on the poll thread, where the event loop may still be
// using it. The loop lets it go: at once when it never opened, at its end
// report when it ran; the current login stays either way.
TEST(LumacastLogins, ReplacedLoginGoesOnTheEventLoop) {
  KyApp::ResetCloseOnceForTesting();
  KyApp app;
  for (const bool ran : {false, true}) {
    SCOPED_TRACE(ran);
    std::vector<KyConnection*> lines;
    {
      LineClient client;
      client.OpenCs(false);
      lines.push_back(client.GetConnection());
      auto* first = static_cast<KySessionSingleClient*>(client.GetSession());
      ASSERT_NE(first, nullptr);
      const std::uint64_t serial = first->GetSerial();
      if (ran) first->SetStatus(KySessionSingleClient::kClientClosed);
      std::thread([&client] { client.OpenCs(false); }).join();
      lines.push_back(client.GetConnection());
      KySession* second = client.GetSession();
      ASSERT_NE(second, first);
      // Still there for the loop, which may hold it.
      ASSERT_TRUE(Ky::IsLive(first, serial));
      EXPECT_EQ(first->GetStatus(), ran ? static_cast<unsigned>(KySessionSingleClient::kClientClosed) : 0u);
      EXPECT_EQ(client.GetLogins(), (std::vector<KySession*>{second, first}));
      RunQueuedEvents(app);
      EXPECT_EQ(Ky::IsLive(first, serial), ran);
      if (ran) {
        // Its end report names it: it goes, the current one stays.
        EXPECT_EQ(client.FindLogin(serial), first);
        client.DeleteLogin(client.FindLogin(serial));
        EXPECT_FALSE(Ky::IsLive(first, serial));
      }
      EXPECT_EQ(client.GetLogins(), std::vector<KySession*>{second});
      EXPECT_EQ(client.GetSession(), second);
    }
    for (KyConnection* line : lines) {
      KyHandlerConnection* handler = line->GetHandler();
      delete line;
      delete handler;
    }
  }
}

// A client that goes while a replaced login is still held deletes it too;
// the loop's later drop event finds no receiver.
TEST(LumacastLogins, ReplacedLoginsGoWithTheClient) {
  KyApp::ResetCloseOnceForTesting();
  KyApp app;
  std::vector<KyConnection*> lines;
  KySession* first = nullptr;
  std::uint64_t serial = 0;
  {
    LineClient client;
    client.OpenCs(false);
    lines.push_back(client.GetConnection());
    first = client.GetSession();
    serial = first->GetSerial();
    static_cast<KySessionSingleClient*>(first)->SetStatus(KySessionSingleClient::kClientClosed);
    client.OpenCs(false);
    lines.push_back(client.GetConnection());
    EXPECT_EQ(client.GetLogins().size(), 2u);
  }
  EXPECT_FALSE(Ky::IsLive(first, serial));
  RunQueuedEvents(app);
  for (KyConnection* line : lines) {
    KyHandlerConnection* handler = line->GetHandler();
    delete line;
    delete handler;
  }
}

}  // namespace
