// The relay ticket client end to end in poll mode: the web-service peer
// registers the host and hands out a ticket naming fake_host as connection
// server; the client opens a line to it, and its login session presents the
// polled ticket with the polled kind and is authenticated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "framework/kyapp.hpp"
#include "looping_app.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kygateway.hpp"
#include "peers/fake_host/fake_host_process.hpp"
#include "peers/ky_station/test_line.hpp"
#include "relay/lumacast.hpp"
#include "relay_peer.hpp"

namespace {

using fakehost::FakeHost;
using fakehost::Hex;
using fakehost::Lines;
using hostrec::Bytes;

class RecordingApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr) lines.Add("EVENT " + std::to_string(e->GetType()) + (e->GetSender() == watched ? " WATCHED" : ""));
    return KyApp::ProcessEventI(e);
  }
  Lines lines;
  Ky* watched = nullptr;
};

class TicketClient : public ::testing::Test {
 protected:
  TicketClient() : env_("[Relay]\nAllowPlainTokenLogin=TRUE\n") {}
  void SetUp() override {
    ASSERT_TRUE(peer_.Ok());
    looping::Start(app_, loop_, "KYCLIENT");
  }
  void TearDown() override {
    looping::Stop(*app_, loop_);
    host_.reset();
    looping::Release(app_);
  }

  relaytest::NetEnv env_;
  relaytest::RelayPeer peer_;
  std::unique_ptr<RecordingApp> app_;
  std::thread loop_;
  std::unique_ptr<FakeHost> host_;
};

std::string HostScript() {
  hostrec::HostInit init;
  init.lengthField = 86;
  Bytes answer(2085, 0);
  answer[0] = 0x4E;
  return "expect 06;send 060500;expect 02;send " + Hex(hostrec::MakeHostInit(init)) + ";expect 50;send " +
         Hex(answer) + ";expect 0C;hangup";
}

std::string LoginReplies(const std::string& more) {
  return R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
      "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=abc; path=/"]]}],
      "GET /relay/s_Logout.srf": [{"status": 200}])" + more + "}";
}

// The ticket's server part as the service sends it.
std::string ServerPart(const std::string& protocol, std::uint16_t tcp, std::uint16_t http) {
  return "connection_ip,127.0.0.1;connection_TCPport," + std::to_string(tcp) + ";connection_HTTPport," +
         std::to_string(http) + ";protocol," + protocol;
}

struct ProtocolCase {
  const char* protocol;
  bool hostSpeaksHttp, tcpFails;
};

class TicketClientE2E : public TicketClient {
 protected:
  // After the client opened a line: the login on it presents `ticket` with
  // `kind` and ends authenticated; the application then takes the line.
  void ExpectLogin(relay::KyLumacast& client, const std::string& ticket, int kind) {
    ASSERT_NE(app_->lines.Wait("EVENT 1017 WATCHED"), "") << app_->lines.All();
    std::unique_ptr<KyList<KyStation*>> found(KyConnection::BrowseI(0, "FAKEHOST", true, 3, 4, 0, 1));
    ASSERT_NE(found, nullptr);
    ASSERT_GE(found->GetCount(), 1);
    EXPECT_EQ(client.OpenSessionClient(found->GetAt(0)), 0);
    for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);
    const Bytes sent = host_->Received(0x50);
    ASSERT_GE(sent.size(), 17 + 2 * ticket.size()) << host_->lines.All();
    EXPECT_EQ(sent[5], kind);
    EXPECT_EQ(hostrec::Get16(sent, 13), 2 * ticket.size());
    for (std::size_t i = 0; i < ticket.size(); ++i) EXPECT_EQ(hostrec::Get16(sent, 17 + 2 * i), ticket[i]);
    EXPECT_NE(app_->lines.Wait("EVENT 1025 WATCHED"), "") << app_->lines.All();
    client.DeleteSessionClient();
    TakeLine(client);
  }
  void TakeLine(relay::KyLumacast& client) {
    KyConnection* line = client.GetConnection();
    client.ClearConnection();
    if (line != nullptr) app_->AddConnection(line);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(peer_.Port()) + "/relay"; }
  void PollOver(const ProtocolCase& c);
};

// Poll mode over one protocol; "TCP_HTTP" first tries plain TCP (nothing
// listens there) and then, as the failure answers, HTTP.
void TicketClientE2E::PollOver(const ProtocolCase& c) {
  {
    SCOPED_TRACE(c.protocol);
    const std::uint16_t hostPort = kystation::FreeLoopbackPort();
    const std::uint16_t unused = kystation::FreeLoopbackPort();
    host_ = std::make_unique<FakeHost>(hostPort, HostScript(), -1, c.hostSpeaksHttp);
    ASSERT_NE(host_->lines.Wait("READY"), "") << host_->lines.All();
    const std::uint16_t tcp = c.hostSpeaksHttp ? unused : hostPort, http = c.hostSpeaksHttp ? hostPort : unused;
    peer_.Script(LoginReplies(
        R"(, "GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body": "errorcode,0;connection_host_id,4"}],
        "GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body": "ticket_uuid,TKT;)" +
        ServerPart(c.protocol, tcp, http) + R"(;poll_frequency,600;errorcode,0"}])"));
    relay::KyLumacastQt client;
    client.SetResolver([](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    app_->watched = &client;
    // Alive checks are off until the poll loop connects.
    EXPECT_FALSE(client.ShouldCheckAliveServerSessions());
    ASSERT_EQ(client.OpenPoll(Url().c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
    if (c.tcpFails) {
      // The failed line reports its error without a sender.
      ASSERT_NE(app_->lines.Wait("EVENT 1022"), "") << app_->lines.All();
      bool retry = false;
      client.OnOpenCsError(&retry);
      EXPECT_TRUE(retry);
      TakeLine(client);
      client.OpenCs(true);
    }
    ExpectLogin(client, "TKT", 2);
    // Connecting started the alive-check clock: every 1,080th call checks.
    for (int round = 0; round < 2; ++round) {
      int checks = 0, last = 0;
      for (int i = 1; i <= relay::KyLumacast::kAliveCheckEvery; ++i)
        if (client.ShouldCheckAliveServerSessions()) ++checks, last = i;
      EXPECT_EQ(checks, 1);
      EXPECT_EQ(last, relay::KyLumacast::kAliveCheckEvery);
    }
    client.Close(false);
    app_->watched = nullptr;
    app_->lines.Clear();
    host_.reset();
  }
}

TEST_F(TicketClientE2E, PolledTicketLogsInOverTcpOrHttp) {
  for (const ProtocolCase& c : {ProtocolCase{"TCP", false, false}, ProtocolCase{"HTTP", true, false}}) PollOver(c);
}

// The failed TCP attempt ends by the line's connect time-out: a test of its own.
TEST_F(TicketClientE2E, PolledTicketFallsBackFromTcpToHttp) { PollOver(ProtocolCase{"TCP_HTTP", true, true}); }

TEST_F(TicketClientE2E, ProvidedAndCollectedTicketsLogInWithKindOne) {
  struct Case {
    relay::KyLumacast::TicketMode mode;
    const char* reply;
  };
  for (const Case& c : {Case{relay::KyLumacast::TicketModeProvide, "GET /relay/S_Provide_Ticket.srf"},
                        Case{relay::KyLumacast::TicketModeCollect, "GET /relay/s_Collect_Ticket.srf"}}) {
    SCOPED_TRACE(c.reply);
    const std::uint16_t hostPort = kystation::FreeLoopbackPort();
    host_ = std::make_unique<FakeHost>(hostPort, HostScript());
    ASSERT_NE(host_->lines.Wait("READY"), "") << host_->lines.All();
    peer_.Script(LoginReplies(std::string(R"(, ")") + c.reply + R"(": [{"status": 200, "body": "ticket_uuid,PRV;)" +
                              ServerPart("TCP", hostPort, 1) + R"(;errorcode,0"}])"));
    relay::KyLumacastQt client;
    client.SetResolver([](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    app_->watched = &client;
    if (c.mode == relay::KyLumacast::TicketModeProvide)
      EXPECT_EQ(client.OpenProvide(Url().c_str(), "user", "dom", "pw", "host", "q"), 0u);
    else
      EXPECT_EQ(client.OpenCollect(Url().c_str(), "user", "dom", "pw", L"PRV"), 0u);
    ExpectLogin(client, "PRV", 1);
    client.Close(false);
    app_->watched = nullptr;
    app_->lines.Clear();
    host_.reset();
  }
}

}  // namespace
