// The relay ticket client end to end in poll mode: the web-service peer
// registers the host and hands out a ticket naming fake_host as connection
// server; the client opens a line to it, and its login session presents the
// polled ticket with the polled kind and is authenticated.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "framework/kyapp.hpp"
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
    KyApp::ResetCloseOnceForTesting();
    app_ = std::make_unique<RecordingApp>();
    app_->SetName("KYCLIENT");
    ASSERT_EQ(app_->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr), 0);
    ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
    app_->Open();
    loop_ = std::thread([this] { app_->Exec(); });
    port_ = kystation::FreeLoopbackPort();
  }
  void TearDown() override {
    app_->Close(false);
    loop_.join();
    host_.reset();
    KyPointerList<KyConnection>* list = app_->GetConnectionList();
    while (list->GetCount() > 0) app_->RemoveConnection(list->GetAt(0), true);
    app_.reset();
  }

  relaytest::NetEnv env_;
  relaytest::RelayPeer peer_;
  std::unique_ptr<RecordingApp> app_;
  std::thread loop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<FakeHost> host_;
};

TEST_F(TicketClient, PolledTicketOpensAnAuthenticatedLoginAtTheConnectionServer) {
  hostrec::HostInit init;
  init.lengthField = 86;
  Bytes answer(2085, 0);
  answer[0] = 0x4E;
  host_ = std::make_unique<FakeHost>(port_, "expect 06;send 060500;expect 02;send " +
                                                Hex(hostrec::MakeHostInit(init)) + ";expect 50;send " +
                                                Hex(answer) + ";expect 0C;hangup");
  ASSERT_NE(host_->lines.Wait("READY"), "") << host_->lines.All();
  const std::string poll = "ticket_uuid,TKT;connection_ip,127.0.0.1;connection_TCPport," + std::to_string(port_) +
                           ";connection_HTTPport,1;protocol,TCP;poll_frequency,600;errorcode,0";
  peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
      "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=abc; path=/"]]}],
      "GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body": "errorcode,0;connection_host_id,4"}],
      "GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body": ")" + poll + R"("}]})");

  relay::KyLumacastQt client;
  client.SetResolver([](const std::string&, const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
  app_->watched = &client;
  const std::string url = "http://relay.example:" + std::to_string(peer_.Port()) + "/relay";
  ASSERT_EQ(client.OpenPoll(url.c_str(), "user", "dom", "pw", "host", "q", "Host", nullptr, nullptr, 0), 200u);
  ASSERT_NE(app_->lines.Wait("EVENT 1017 WATCHED"), "") << app_->lines.All();
  std::unique_ptr<KyList<KyStation*>> found(KyConnection::BrowseI(0, "FAKEHOST", true, 3, 4, 0, 1));
  ASSERT_NE(found, nullptr);
  ASSERT_GE(found->GetCount(), 1);
  EXPECT_EQ(client.OpenSessionClient(found->GetAt(0)), 0);
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);

  const Bytes ticket = host_->Received(0x50);
  ASSERT_GE(ticket.size(), 23u) << host_->lines.All();
  EXPECT_EQ(ticket[5], 2);  // a polled ticket
  EXPECT_EQ(hostrec::Get16(ticket, 13), 6u);
  EXPECT_EQ(hostrec::Get16(ticket, 17), 'T');
  EXPECT_EQ(hostrec::Get16(ticket, 19), 'K');
  EXPECT_NE(app_->lines.Wait("EVENT 1025 WATCHED"), "") << app_->lines.All();

  // The application takes the line over; the client goes.
  client.DeleteSessionClient();
  KyConnection* line = client.GetConnection();
  client.ClearConnection();
  if (line != nullptr) app_->AddConnection(line);
  client.Close(false);
  app_->watched = nullptr;
}

}  // namespace
