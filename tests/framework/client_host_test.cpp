// The engine's outgoing client sessions against a called host in another
// process (fake_host, scripted per case) over TCP lines on 127.0.0.1: a help
// request through a gateway that is cleared to go or refused, a gateway
// closed before its session opened, and the login at a relay connection
// server with a ticket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../looping_app.hpp"
#include "../peers/fake_host/fake_host_process.hpp"
#include "../peers/ky_station/test_line.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kygateway.hpp"
#include "framework/tests/host_records.hpp"

namespace {

using namespace std::chrono_literals;
using namespace hostrec;
constexpr auto kWait = 60s;

using fakehost::FakeHost;
using fakehost::Hex;
using fakehost::Lines;
using fakehost::Unhex;

class RecordingApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr) {
      std::string sender;
      if (e->GetSender() == watched) sender = " WATCHED";
      lines.Add("EVENT " + std::to_string(e->GetType()) + sender);
      if (e->GetType() == 11014 && finishStreams) FinishStreams(e);
      if ((e->GetType() == 3 || e->GetType() == 4) && e->GetDataPointer() != nullptr)
        lines.Add(std::string("MSG ") + static_cast<const char*>(e->GetDataPointer()));
    }
    return KyApp::ProcessEventI(e);
  }
  Lines lines;
  Ky* watched = nullptr;
  bool finishStreams = false;

 private:
  // What the host application does when the host answered for version 6:
  // the session's key, its streams, its first stream receive and then its
  // init record.
  void FinishStreams(KyEvent* e) {
    auto* s = dynamic_cast<KySessionSingleClient*>(e->GetLiveSender());
    if (s == nullptr) return;
    lines.Add("KEY " + std::to_string(s->AllocEncryptKeys(nullptr)));
    s->FinalizeCallPost(false);
    lines.Add("STREAMS " + std::to_string(s->GetModeSend()) + " " +
              std::to_string(s->GetModeRecv()) + " " + std::to_string(s->GetActualEncryption()));
    s->Receive(0, nullptr);
    s->SendInit();
  }
};

// Supplies one user and password to every prompt.
class HelperLogin : public KyLogin {
 public:
  int OnEnterCredentialsPassword(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsPassword("abc");
  }
  int OnEnterCredentialsZelvo(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsZelvo("helper", "pw", nullptr);
  }
};

class RelayClient : public KyLumacast {
 public:
  KySession* GetSession() override { return session; }
  void Close(bool) override {}
  std::uint32_t GetTicketMode() override { return 1; }
  const KyString* GetPolledTicket() override { return &ticket; }
  KySession* session = nullptr;
  KyString ticket;
};

class ClientHost : public ::testing::Test {
 protected:
  void SetUp() override {
    looping::Start(app_, loop_, "KYCLIENT");
    port_ = kystation::FreeLoopbackPort();
  }
  void TearDown() override {
    looping::Stop(*app_, loop_);
    host_.reset();
    looping::Release(app_);
  }
  void StartHost(const std::string& script, int stream = -1) {
    host_ = std::make_unique<FakeHost>(port_, script, stream);
    ASSERT_NE(host_->lines.Wait("READY"), "") << host_->lines.All();
  }
  // A TCP line to the host; the application owns it.
  KyConnectionLineTcp* Line(KyHandlerConnection* handler) {
    auto* line = new KyConnectionLineTcp(handler, nullptr);
    line->SetName("TOHOST");
    line->SetSendPort(port_);
    line->SetTimeOut(20);
    app_->AddConnection(line);
    return line;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The host's station, found on the open line.
  std::unique_ptr<KyList<KyStation*>> FindHost() {
    return std::unique_ptr<KyList<KyStation*>>(
        KyConnection::BrowseI(0, "FAKEHOST", true, 3, 4, 0, 1));
  }

  std::unique_ptr<RecordingApp> app_;
  std::thread loop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<FakeHost> host_;
};

std::string InitScript(std::uint8_t service, const Bytes& hostInit) {
  return "expect " + Hex(Bytes{service}) + ";send " + Hex(Bytes{service, 5, 0}) +
         ";expect 02;send " + Hex(hostInit);
}

Bytes HelpProviderInit(std::uint32_t fl) {
  HostInit init;
  init.fl = fl;
  init.build = 2016000;
  init.lengthField = 86;
  return MakeHostInit(init);
}

// A help request through a gateway with a login object: the host asks for
// credentials by its feature list, takes the record that fits and answers.
class GatewayHelp : public ClientHost {
 protected:
  void HelpRequest(std::uint32_t fl, std::uint8_t credential, const std::string& answer,
                   const std::string& outcome, unsigned version = 5) {
    const std::string answer5or6 =
        version == 5 ? "expect 02;send 020500" : "expect 02;switch;send 020600";
    ASSERT_NO_FATAL_FAILURE(StartHost(answer5or6 + ";expect 02;send " + Hex(HelpProviderInit(fl)) +
                                          ";expect " + Hex(Bytes{credential}) + ";send " + answer,
                                      version == 5 ? -1 : 5));
    auto* gw = new KyGateway;
    app_->watched = gw;
    auto* handler = new KyHandlerSessionClient;
    handler->SetLogin(new HelperLogin);
    ASSERT_EQ(gw->Open(Line(nullptr), Address().c_str(), nullptr, handler, nullptr, nullptr), 0u);
    EXPECT_STREQ(gw->GetDisplayName(), Address().c_str());
    ASSERT_NE(app_->lines.Wait("EVENT 1004 WATCHED"), "") << app_->lines.All();
    auto found = FindHost();
    ASSERT_NE(found, nullptr);
    ASSERT_GE(found->GetCount(), 1);
    gw->GetSessionClient()->SetPreferredProtocolVersion(version);
    EXPECT_EQ(gw->OpenSessionClient(found->GetAt(0)), 0u);
    for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);

    const Bytes dispatch = host_->Received(0x02);
    ASSERT_GE(dispatch.size(), 34u) << host_->lines.All();
    EXPECT_EQ(dispatch[1], version);
    const std::string initLine = host_->lines.Wait("RECV 0208");
    ASSERT_NE(initLine, "") << host_->lines.All();
    const Bytes init = Unhex(initLine.substr(5));
    ASSERT_EQ(init.size(), 197u + 2u);  // and the two zero bytes the client appended
    EXPECT_EQ(init[74], 196);
    received = host_->Received(credential);
    EXPECT_NE(app_->lines.Wait(outcome), "") << app_->lines.All();
    EXPECT_EQ(gw->DeleteSessionClient(), 0);
    EXPECT_EQ(gw->GetSession(), nullptr);
    gw->Close();
    delete gw;
  }
  Bytes received;
};

// The product login is accepted: the session, cleared to go, closes and
// reports 11015 from its gateway.
TEST_F(GatewayHelp, ClearedToGo) {
  ASSERT_NO_FATAL_FAILURE(HelpRequest(0x0001, 0x12, "1200", "EVENT 11015 WATCHED"));
  ASSERT_EQ(received.size(), 50u + 2u);
  const Bytes plain = Unmask(Unmask(received, 1, 33), 34, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plain[1])), "HELPER");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plain[34]), 16), "PW              ");
}

// Version 6: after the host's answer the application finishes the stream
// set-up (event 11014: key, streams, receive, init record), and the login
// runs on streams with very high encryption and two-byte length records.
TEST_F(GatewayHelp, StreamModeWithVeryHighEncryption) {
  bool allowed[8] = {true, true, true, true, true, true, true, true};
  ASSERT_TRUE(app_->InitializeEncryption(3, true, allowed, 0));
  app_->finishStreams = true;
  ASSERT_NO_FATAL_FAILURE(HelpRequest(0x0001, 0x12, "1200", "EVENT 11015 WATCHED", 6));
  EXPECT_EQ(app_->lines.Wait("KEY "), "KEY 0");
  EXPECT_EQ(app_->lines.Wait("STREAMS "), "STREAMS 1 1 7");
  ASSERT_EQ(received.size(), 50u + 2u);
  const Bytes plain = Unmask(Unmask(received, 1, 33), 34, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plain[1])), "HELPER");
}

// A host that gives up on the shared password: the session reports 11016.
TEST_F(GatewayHelp, Refused) {
  ASSERT_NO_FATAL_FAILURE(HelpRequest(0x0800, 0x07, "0A03", "EVENT 11016 WATCHED"));
  EXPECT_NE(app_->lines.Wait("MSG Too many invalid credentials entered"), "");
  ASSERT_EQ(received.size(), 17u + 2u);
  const Bytes plain = Unmask(received, 1, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plain[1]), 16), "ABC             ");
}

// A gateway whose session never opened: closing it deletes the session at
// once and closes the line.
TEST_F(ClientHost, ClosingAGatewayBeforeItsSessionOpenedDeletesTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartHost("expect 02"));
  auto* gw = new KyGateway;
  app_->watched = gw;
  ASSERT_EQ(gw->Open(Line(nullptr), Address().c_str(), "helpdesk", nullptr, nullptr, nullptr), 0u);
  EXPECT_STREQ(gw->GetDisplayName(), "helpdesk");
  ASSERT_NE(app_->lines.Wait("EVENT 1004 WATCHED"), "") << app_->lines.All();
  KySession* session = gw->GetSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetStatus(), 0u);
  EXPECT_EQ(gw->Close(), 0);
  EXPECT_FALSE(Ky::IsLive(session));
  EXPECT_EQ(gw->GetSession(), nullptr);
  EXPECT_NE(app_->lines.Wait("EVENT 1012"), "") << app_->lines.All();
  delete gw;
}

// A gateway whose session is open (here waiting for credentials that no
// prompt supplies): closing the gateway leaves the session to close itself,
// and the application then removes and deletes it.
TEST_F(ClientHost, ClosingAGatewayLeavesAnOpenSessionToCloseItself) {
  ASSERT_NO_FATAL_FAILURE(StartHost(InitScript(2, HelpProviderInit(0x0001))));
  auto* gw = new KyGateway;
  app_->watched = gw;
  ASSERT_EQ(gw->Open(Line(nullptr), Address().c_str(), nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_NE(app_->lines.Wait("EVENT 1004 WATCHED"), "") << app_->lines.All();
  auto found = FindHost();
  ASSERT_NE(found, nullptr);
  ASSERT_GE(found->GetCount(), 1);
  KySessionSingleClient* session = gw->GetSessionClient();
  session->SetPreferredProtocolVersion(5);
  EXPECT_EQ(gw->OpenSessionClient(found->GetAt(0)), 0u);
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);
  ASSERT_NE(host_->lines.Wait("DONE"), "") << host_->lines.All();
  auto until = std::chrono::steady_clock::now() + kWait;
  while (session->GetStatus() != 6 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(session->GetStatus(), 6u);  // credentials asked for
  EXPECT_EQ(gw->Close(), 0);
  EXPECT_EQ(gw->GetSession(), nullptr);
  EXPECT_NE(app_->lines.Wait("EVENT 11011"), "") << app_->lines.All();
  until = std::chrono::steady_clock::now() + kWait;
  while (Ky::IsLive(session) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Ky::IsLive(session));
  delete gw;
}

// The serial form of a gateway dials its number on the device given.
TEST_F(ClientHost, SerialGatewayDials) {
  ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kSerial), 0);
  KyGateway gw;
  app_->watched = &gw;
  EXPECT_EQ(gw.Open(static_cast<KyConnectionLineSerial*>(nullptr), "ttyS9", "555", nullptr, nullptr,
                    nullptr, nullptr),
            1u);
  auto* line = new KyConnectionLineSerial(nullptr, nullptr);
  app_->AddConnection(line);
  EXPECT_EQ(gw.Open(line, "ttyS9", nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  gw.Open(line, "ttyZELVONONE", "5551234", nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(line->GetListen());
  EXPECT_STREQ(line->GetPhonenumber(), "5551234");
  EXPECT_STREQ(gw.GetDisplayName(), "5551234");
  EXPECT_STREQ(gw.GetLineDevice(), "ttyZELVONONE");
  EXPECT_EQ(gw.GetSessionClient()->GetTargetService(), 2u);
  gw.Close();
}

// The relay client's login: dispatch for the connection server's service,
// the ticket instead of credentials, the server's answer, the disconnect
// record, then 11045 and, once closed, 1025 from the relay client.
TEST_F(ClientHost, RelayLoginPresentsTheTicket) {
  HostInit init;
  init.lengthField = 86;
  Bytes answer(2085, 0);
  answer[0] = 0x4E;
  ASSERT_NO_FATAL_FAILURE(StartHost(InitScript(6, MakeHostInit(init)) + ";expect 50;send " +
                                    Hex(answer) + ";expect 0C;hangup"));
  RelayClient relay;
  std::vector<unsigned short> units(200, 'T');
  units.push_back(0);
  relay.ticket.SetUcs2(units.data());
  app_->watched = &relay;
  KyConnectionLineTcp* line = Line(new KyHandlerConnectionCs);
  line->SetUserPointer(&relay);
  ASSERT_EQ(line->Open(Address().c_str(), false), 0);
  ASSERT_NE(app_->lines.Wait("EVENT 1017 WATCHED"), "") << app_->lines.All();
  auto* handler = new KyHandlerSessionClient;
  auto* session = new KySessionSingleClientCslogin(line, handler);
  session->SetUserPointer(&relay);
  relay.session = session;
  auto found = FindHost();
  ASSERT_NE(found, nullptr);
  ASSERT_GE(found->GetCount(), 1);
  EXPECT_EQ(session->Open(found->GetAt(0)), 0);
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);

  const Bytes ticket = host_->Received(0x50);
  ASSERT_EQ(ticket.size(), 275u + 2u) << host_->lines.All();
  EXPECT_EQ(Get16(ticket, 1), 145u);
  EXPECT_EQ(ticket[5], 2);  // polled
  EXPECT_EQ(Get16(ticket, 13), 258u);
  EXPECT_NE(host_->lines.Wait("RECV 0C00"), "") << host_->lines.All();
  EXPECT_NE(app_->lines.Wait("EVENT 11045 WATCHED"), "") << app_->lines.All();
  EXPECT_NE(app_->lines.Wait("EVENT 1025 WATCHED"), "") << app_->lines.All();
  EXPECT_TRUE(session->GetAuthenticated());
  relay.session = nullptr;
  delete session;
  delete handler;
}

}  // namespace
