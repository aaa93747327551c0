// The portal channel against the Python connection manager: handshake,
// offers, acknowledgements, error answers and resends, Disconnect frames,
// requeue at close, answers, AMT orders, hostile frames and certificates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "channel_harness.hpp"
#include "platform/trust/trust.hpp"

namespace {

using namespace channeltest;
using portal::WebSocketConnectionImpl;
namespace dev = zelvo::rc::portal::cm::device;

// Polls a condition on the channel's own state until it holds or a minute passed.
bool Eventually(const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

portal::device::ListFilters Search(const std::string& text) {
  portal::device::ListFilters filters;
  filters.search = text;
  return filters;
}

// The process's file log, under a ZELVO_ROOT of its own, while it lives:
// Text() ends the logging and returns what was written. Each test names its
// own file: qlog keeps its file sink while the file parameters stay the same.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& name) : name_(name) {
    char tmpl[] = "/tmp/zelvo-channel-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    qlog::config cfg;
    cfg.file_log_level = qlog::trace;
    cfg.logfile_name = "/" + name_;
    cfg.logfile_folder_old = "/old";
    ok_ = !qlog::configure(cfg, false);
  }
  ~CapturedLog() {
    Stop();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }
  std::string Text() {
    Stop();
    std::ifstream in(root_ + "/" + name_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Stop() {
    qlog::disable_logging();
    unsetenv("ZELVO_ROOT");
  }
  std::string name_, root_;
  bool ok_ = false;
};

class PortalChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testca::TestCa();
    platform::trust::SetTrustEvaluator(
        std::make_shared<platform::trust::SystemTrustEvaluator>(ca_->CaFile()));
  }
  static void TearDownTestSuite() {
    platform::trust::SetTrustEvaluator(nullptr);
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ca_->Ok());
    peer_ = std::make_unique<CmPeer>(ca_->Cert("server"), ca_->Key("server"));
    ASSERT_TRUE(peer_->Ok());
    recorder_ = boost::make_shared<Recorder>();
    channel_ = std::make_unique<WebSocketConnectionImpl>();
    channel_->RegisterObserver(recorder_);
  }
  void TearDown() override {
    // The peer goes first: its close hands every unacknowledged entry back,
    // so the channel's own close does not wait for acknowledgements.
    peer_.reset();
    channel_.reset();
  }
  portal::ConnectionConfig Config() {
    portal::ConnectionConfig config;
    config.url = peer_->Url();
    return config;
  }
  // Connects and waits for the open-th opening on both sides.
  void Open(size_t open = 1) { Open(Config(), open); }
  void Open(const portal::ConnectionConfig& config, size_t open = 1) {
    channel_->Connect(config);
    ASSERT_TRUE(recorder_->WaitFor("opened", open));
    ASSERT_TRUE(peer_->WaitForLine("open", open));
  }
  // A frame the channel sends after everything queued before it: once the
  // peer has it, everything earlier has been written.
  void Marker(size_t count) {
    channel_->UpdateLoggedInUser("marker");
    ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestUpdateLoggedInUser, count));
  }

  static testca::TestCa* ca_;
  std::unique_ptr<CmPeer> peer_;
  boost::shared_ptr<Recorder> recorder_;
  std::unique_ptr<WebSocketConnectionImpl> channel_;
};
testca::TestCa* PortalChannel::ca_ = nullptr;

TEST_F(PortalChannel, HandshakeCarriesConfiguredHeaderFields) {
  auto config = Config();
  config.headers = {{"X-Zelvo-Device", "dev-1"}, {"Authorization", "Bearer abc"}};
  Open(config);
  const auto open = peer_->Lines("open").at(0);
  EXPECT_EQ(open.Get("h.x-zelvo-device"), "dev-1");
  EXPECT_EQ(open.Get("h.authorization"), "Bearer abc");
  EXPECT_EQ(open.Get("path"), "/cm");
  EXPECT_TRUE(channel_->CertificateVerified());
}

TEST_F(PortalChannel, ConnectionOfferReachesObserverWithItsSixFields) {
  Open();
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":)"
      R"({"host_uuid":"h-1","relay_name":"relay.example:443","relay_ticket":"T1",)"
      R"("label":"L","user":"u@x","hash":"H1"}})"));
  ASSERT_TRUE(recorder_->WaitFor("offer"));
  EXPECT_EQ(recorder_->offer,
            (std::vector<std::string>{"h-1", "relay.example:443", "T1", "L", "u@x", "H1"}));
}

TEST_F(PortalChannel, AckAndNackEmptyTheWaitingAckQueueWithoutResend) {
  Open();
  size_t markers = 0;
  size_t lists = 0;
  for (const std::string kind : {"ack", "nack"}) {
    SCOPED_TRACE(kind);
    channel_->ListRemoteControlDevices({}, "", 10);
    ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestListDevices, ++lists));
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingAckSize() == 1; }));
    const std::string tid =
        peer_->Frames(portal::request_type::kRequestListDevices).back().Get("tid");
    ASSERT_TRUE(peer_->Command(R"({"cmd":")" + kind + R"(","id":")" + tid + R"("})"));
    ASSERT_TRUE(Eventually([&] { return channel_->WaitingAckSize() == 0; }));
    Marker(++markers);
    EXPECT_EQ(peer_->Frames(portal::request_type::kRequestListDevices).size(), lists);
  }
}

// Error answers with a retry meta: the request goes out again with the meta
// in its own Meta, four writes in all, then a real error is reported.
TEST_F(PortalChannel, RetriableErrorAnswersResendWithRetryMetaThenReportTheServerError) {
  struct Case {
    std::string request;
    std::function<void(WebSocketConnectionImpl&)> send;
  };
  const std::vector<Case> cases = {
      {portal::request_type::kRequestListDevices,
       [](WebSocketConnectionImpl& c) { c.ListRemoteControlDevices(Search("abc"), "", 5); }},
      {portal::request_type::kRequestInitiateConnection,
       [](WebSocketConnectionImpl& c) { c.InitiateConnection("h", "r", "t", "l"); }},
  };
  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"autoack","on":true})"));
  size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(peer_->Command(
        R"({"cmd":"rule","match":")" + c.request +
        R"(","type":"zelvo.rc.base.QRCErrorResponse","fields":{"error":{"name":"busy",)"
        R"("code":"4711","message":"try later","retry_after":1,"retry_meta":"meta-7"}}})"));
    c.send(*channel_);
    ASSERT_TRUE(recorder_->WaitFor("error", ++errors));
    ASSERT_TRUE(peer_->WaitForFrames(c.request, 4));
    const auto frames = peer_->Frames(c.request);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].Get("rmeta"), "");
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Get("rmeta"), "meta-7");
      EXPECT_EQ(frames[i].Get("mid"), frames[0].Get("mid"));
    }
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const auto& error = recorder_->errors.back();
    EXPECT_EQ(error.value(), 4711);
    EXPECT_STREQ(error.category().name(), "Zelvo Server");
    EXPECT_NE(error.message().find("try later"), std::string::npos);
  }
  EXPECT_EQ(channel_->WaitingResponseSize(), 0u);
}

// A second request's retry leaves the first request's wait alone.
TEST_F(PortalChannel, EachRetryWaitsOnItsOwnTimer) {
  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"autoack","on":true})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"rule","match":"zelvo.rc.portal.cm.device.ListRemoteControlDevicesRequest",)"
      R"("type":"zelvo.rc.base.QRCErrorResponse","fields":{"error":{"code":"1","retry_after":600}}})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"rule","match":"zelvo.rc.portal.cm.guest.GuestFetchConnectRequest",)"
      R"("type":"zelvo.rc.base.QRCErrorResponse","fields":{"error":{"code":"2","retry_after":1}}})"));
  channel_->ListRemoteControlDevices({}, "", 1);
  ASSERT_TRUE(Eventually([&] { return channel_->PendingRetryCount() == 1; }));
  channel_->InitiateConnection("h", "r", "t", "l");
  ASSERT_TRUE(recorder_->WaitFor("error"));
  ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestInitiateConnection, 4));
  Marker(1);
  EXPECT_EQ(peer_->Frames(portal::request_type::kRequestInitiateConnection).size(), 4u);
  EXPECT_EQ(peer_->Frames(portal::request_type::kRequestListDevices).size(), 1u);
  EXPECT_EQ(channel_->PendingRetryCount(), 1u);
}

TEST_F(PortalChannel, DisconnectFrameClosesWithTheServersReasonRetryTimeAndFlag) {
  struct Case {
    const char* retriable;
    bool expected;
  };
  size_t round = 0;
  for (const Case& c : {Case{"ENABLED", true}, Case{"DISABLED", false}}) {
    SCOPED_TRACE(c.retriable);
    ++round;
    Open(round);
    ASSERT_TRUE(peer_->Command(
        std::string(R"({"cmd":"frame","type":"zelvo.rc.transport.Disconnect","fields":)") +
        R"({"reason":4001,"retry_after":30,"retriable":")" + c.retriable +
        R"(","message":"maintenance"}})"));
    ASSERT_TRUE(recorder_->WaitFor("closed", round));
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const auto& closed = recorder_->closed.back();
    EXPECT_EQ(closed.retriable, c.expected);
    EXPECT_EQ(closed.retry_after, 30);
    EXPECT_EQ(closed.error.value(), 4001);
    EXPECT_NE(closed.error.message().find("maintenance"), std::string::npos);
  }
  EXPECT_EQ(channel_->GetState(), WebSocketConnectionImpl::kClosed);
}

TEST_F(PortalChannel, RequestsWaitForTheNextOpenAndOnlyConfirmAccessSurvivesAClose) {
  // Queued while closed: written once the connection opens.
  channel_->UpdateLoggedInUser("alice");
  Open();
  ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestUpdateLoggedInUser, 1));
  EXPECT_NE(
      peer_->Frames(portal::request_type::kRequestUpdateLoggedInUser)[0].Get("json").find("alice"),
      std::string::npos);

  channel_->RequestConfirmAccessViaEmail("s-1", "tok");
  channel_->ListRemoteControlDevices({}, "", 1);
  ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestListDevices, 1));
  for (const auto& frame : peer_->Lines("frame"))
    ASSERT_TRUE(peer_->Command(R"({"cmd":"ack","id":")" + frame.Get("tid") + R"("})"));
  ASSERT_TRUE(Eventually([&] { return channel_->WaitingAckSize() == 0; }));
  EXPECT_EQ(channel_->WaitingResponseSize(), 2u);

  ASSERT_TRUE(peer_->Command(R"({"cmd":"close"})"));
  ASSERT_TRUE(recorder_->WaitFor("closed"));
  EXPECT_EQ(channel_->WaitingResponseSize(), 0u);
  EXPECT_EQ(channel_->SendQueueSize(), 1u);
  EXPECT_EQ(channel_->PendingConfirmAccessCount(), 0u);

  Open(2);
  Marker(2);
  const auto confirms = peer_->Frames(portal::request_type::kRequestConfirmAccessViaEmail);
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[1].Get("mid"), confirms[0].Get("mid"));
  EXPECT_EQ(peer_->Frames(portal::request_type::kRequestListDevices).size(), 1u);
}

// The peer's close and the caller's Disconnect at the same moment both set out
// to stop the sender: it is joined once, and one close is reported per round.
TEST_F(PortalChannel, PeerCloseAndDisconnectAtOnceStopTheSenderOnce) {
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Open(round);
    std::thread closer([&] { EXPECT_TRUE(peer_->Command(R"({"cmd":"close"})")); });
    channel_->Disconnect();
    closer.join();
    ASSERT_TRUE(recorder_->WaitFor("closed", round));
    ASSERT_TRUE(
        Eventually([&] { return channel_->GetState() == WebSocketConnectionImpl::kClosed; }));
  }
  EXPECT_EQ(recorder_->CountLocked("closed"), 3u);
}

TEST_F(PortalChannel, AnswersReachTheObserverAndCleanThePendingTables) {
  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"autoack","on":true})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"rule","match":"zelvo.rc.portal.cm.device.ListRemoteControlDevicesRequest",)"
      R"("type":"zelvo.rc.portal.cm.device.ListRemoteControlDevicesResponse","fields":{"devices":[)"
      R"({"id":"d1","status":true,"host_name":"one","cursorIdx":"c1","groups":[{"id":"g"}]},)"
      R"({"id":"d2","favorite":true,"osDescription":"Linux"}],)"
      R"("pagination":{"previous":"p","next":"n"}}})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"rule","match":"zelvo.rc.portal.cm.device.ConfirmAccessViaEmailRequest",)"
      R"("type":"zelvo.rc.portal.cm.device.ConfirmAccessViaEmailResponse",)"
      R"("fields":{"session_id":"s-9","result":"DENY","user_name":"bob"}})"));
  channel_->ListRemoteControlDevices(Search("x"), "", 2);
  channel_->RequestConfirmAccessViaEmail("s-9", "tok");
  ASSERT_TRUE(recorder_->WaitFor("devices"));
  ASSERT_TRUE(recorder_->WaitFor("confirm"));
  {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    ASSERT_EQ(recorder_->devices.size(), 2u);
    EXPECT_EQ(recorder_->devices[0].id, "d1");
    EXPECT_TRUE(recorder_->devices[0].status);
    EXPECT_EQ(recorder_->devices[0].cursorIdx, "c1");
    EXPECT_EQ(recorder_->devices[1].osDescription, "Linux");
    EXPECT_TRUE(recorder_->devices[1].favorite);
    EXPECT_EQ(recorder_->pagination.previous, "p");
    EXPECT_EQ(recorder_->pagination.next, "n");
    EXPECT_EQ(recorder_->confirm, (std::vector<std::string>{"s-9", "2", "bob"}));
  }
  EXPECT_TRUE(Eventually([&] { return channel_->WaitingResponseSize() == 0; }));
  EXPECT_EQ(channel_->PendingConfirmAccessCount(), 0u);
}

TEST_F(PortalChannel, OneAmtOrderAtATimeWithTheRealPasswordForTheObserver) {
  Open();
  const std::string activate =
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.AmtActivateRequest","fields":)"
      R"({"profile":"prof","url":"https://amt","user_id":"u1","tenant_id":"t1","password":"pw-1"}})";
  const std::string status =
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.AmtGetAmtStatusRequest","fields":)"
      R"({"id":"dev-7","client_connection_id":"cc-1"}})";
  ASSERT_TRUE(peer_->Command(activate));
  ASSERT_TRUE(recorder_->WaitFor("amt-activate"));
  EXPECT_EQ(recorder_->amt, (std::vector<std::string>{"https://amt", "prof", "t1", "pw-1", "u1"}));
  // Refused while the first is unanswered; the offer after it shows it was handled.
  ASSERT_TRUE(peer_->Command(status));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":{}})"));
  ASSERT_TRUE(recorder_->WaitFor("offer"));
  EXPECT_EQ(recorder_->CountLocked("amt-status"), 0u);

  channel_->SendAmtActivateErrorResponse("E1", "failed", "u1");
  ASSERT_TRUE(peer_->WaitForFrames(portal::response_type::kResponseAmtActivateError, 1));
  ASSERT_TRUE(peer_->Command(status));
  ASSERT_TRUE(recorder_->WaitFor("amt-status"));
  EXPECT_EQ(recorder_->amt, (std::vector<std::string>{"dev-7", "cc-1"}));

  // Unanswered when the connection closes: the next connection takes orders.
  ASSERT_TRUE(peer_->Command(R"({"cmd":"close"})"));
  ASSERT_TRUE(recorder_->WaitFor("closed"));
  Open(2);
  ASSERT_TRUE(peer_->Command(status));
  ASSERT_TRUE(recorder_->WaitFor("amt-status", 2));
}

TEST_F(PortalChannel, FramesThatDoNotParseAreDroppedAndTheChannelGoesOn) {
  Open();
  zelvo::rc::base::QRCErrorResponse bare;
  bare.set_zelvo_message_type(portal::kResponseError);
  zelvo::rc::transport::Message bad_body;
  bad_body.set_zelvo_message_type(portal::kResponseMessage);
  bad_body.set_body("\x0a\xff\xff");
  zelvo::rc::transport::Message bad_offer;
  bad_offer.set_zelvo_message_type(portal::kResponseMessage);
  bad_offer.set_body(std::string("\x0a\x2c") +
                     portal::notification_type::kNotificationConnectionOffer +
                     "\x1a\x05"
                     "ab");  // host_uuid cut short
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
    return out;
  };
  for (const std::string& frame :
       {std::string("\xff\xff\xff"), std::string(), bare.SerializeAsString(),
        bad_body.SerializeAsString(), bad_offer.SerializeAsString(),
        std::string("\x0a\x16zelvo.rc.transport.Ack\x12\xff")})
    ASSERT_TRUE(peer_->Command(R"({"cmd":"raw","hex":")" + hex(frame) + R"("})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":{"label":"ok"}})"));
  ASSERT_TRUE(recorder_->WaitFor("offer"));
  EXPECT_EQ(recorder_->offer.at(3), "ok");
  EXPECT_EQ(recorder_->CountLocked("offer"), 1u);
  EXPECT_EQ(recorder_->CountLocked("closed"), 0u);
}

TEST_F(PortalChannel, FramesAboveOneMebibyteEndTheConnection) {
  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"big","size":900000})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":{}})"));
  ASSERT_TRUE(recorder_->WaitFor("offer"));
  ASSERT_TRUE(peer_->Command(R"({"cmd":"big","size":2000000})"));
  ASSERT_TRUE(recorder_->WaitFor("closed"));
}

// A captured log of offers, confirmations and AMT orders holds none of their
// credentials.
TEST_F(PortalChannel, LogHoldsNoTicketHashTokenOrPassword) {
  CapturedLog captured("channel.log");
  ASSERT_TRUE(captured.ok());

  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"autoack","on":true})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":)"
      R"({"host_uuid":"h","relay_ticket":"secret-ticket-1","hash":"secret-hash-2"}})"));
  ASSERT_TRUE(recorder_->WaitFor("offer"));
  channel_->RequestConfirmAccessViaEmail("s-1", "secret-token-3");
  channel_->InitiateConnection("h", "r", "secret-ticket-4", "l");
  ASSERT_TRUE(peer_->WaitForFrames(portal::request_type::kRequestInitiateConnection, 1));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.AmtActivateRequest","fields":)"
      R"({"url":"u","password":"secret-password-5"}})"));
  ASSERT_TRUE(recorder_->WaitFor("amt-activate"));
  channel_->SendAmtDeactivateSuccessResponse("u1");
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.AmtDeactivateRequest","fields":)"
      R"({"url":"u","password":"secret-password-6"}})"));
  ASSERT_TRUE(recorder_->WaitFor("amt-deactivate"));
  ASSERT_TRUE(peer_->WaitForFrames(portal::response_type::kResponseAmtDeactivateSuccess, 1));
  const std::string log = captured.Text();
  EXPECT_NE(log.find("Processing connection offer notification"), std::string::npos);
  EXPECT_NE(log.find("******"), std::string::npos);
  for (const char* secret : {"secret-ticket-1", "secret-hash-2", "secret-token-3",
                             "secret-ticket-4", "secret-password-5", "secret-password-6"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The connection manager's texts go into the log escaped: a line feed in an
// error answer, an AMT order or a Disconnect frame forges no log line, and a
// quote ends no quoted field.
TEST_F(PortalChannel, LogEscapesTheServersTexts) {
  CapturedLog captured("channel-escaped.log");
  ASSERT_TRUE(captured.ok());

  // A line feed, a line of its own and a quote, written as JSON escapes them,
  // which is also how the log is to show them.
  const std::string forged = R"(\n[fake] line \"q\")";
  Open();
  ASSERT_TRUE(peer_->Command(R"({"cmd":"autoack","on":true})"));
  ASSERT_TRUE(
      peer_->Command(R"({"cmd":"send","type":"zelvo.rc.base.QRCErrorResponse","reply_to":"R)" +
                     forged + R"(","fields":{"error":{"name":"N)" + forged + R"(","code":"C)" +
                     forged + R"(","message":"M)" + forged + R"("}}})"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.AmtActivateRequest","fields":)"
      R"({"profile":"P)" +
      forged + R"(","url":"U)" + forged + R"(","password":"p"}})"));
  ASSERT_TRUE(recorder_->WaitFor("amt-activate"));
  ASSERT_TRUE(peer_->Command(
      R"({"cmd":"frame","type":"zelvo.rc.transport.Disconnect","fields":{"reason":4001,)"
      R"("message":"D)" +
      forged + R"("}})"));
  ASSERT_TRUE(recorder_->WaitFor("closed"));
  const std::string log = captured.Text();
  for (const char* field :
       {"request: R", "name: N", "code: C", "message: M", "profile P", "URL U", "4001 - D"})
    EXPECT_NE(log.find(field + forged), std::string::npos) << field << "\n" << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[fake]", 0), 0u) << line;
}

// Certificates that fail the trust or the name check are refused unless the
// caller lets them through, and then the channel says so.
TEST(PortalChannelCertificates, RefusedUnlessIgnoredThenReportedUnverified) {
  testca::TestCa ca;
  testca::TestCa other;  // its server certificate comes from a CA nobody trusts
  ASSERT_TRUE(ca.Ok() && other.Ok());
  platform::trust::SetTrustEvaluator(
      std::make_shared<platform::trust::SystemTrustEvaluator>(ca.CaFile()));
  struct Case {
    std::string name, cert, key;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"trusted", ca.Cert("server"), ca.Key("server"), true},
      {"wrong name", ca.Cert("wrongname"), ca.Key("wrongname"), false},
      {"self-signed", ca.Cert("selfsigned"), ca.Key("selfsigned"), false},
      {"unknown CA", other.Cert("server"), other.Key("server"), false},
  };
  for (const Case& c : cases) {
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(c.name + (ignore ? " ignored" : ""));
      CmPeer peer(c.cert, c.key);
      ASSERT_TRUE(peer.Ok());
      auto recorder = boost::make_shared<Recorder>();
      WebSocketConnectionImpl channel;
      channel.RegisterObserver(recorder);
      portal::ConnectionConfig config;
      config.url = peer.Url();
      config.ignore_certificate_errors = ignore;
      channel.Connect(config);
      if (c.trusted || ignore) {
        ASSERT_TRUE(recorder->WaitFor("opened"));
        EXPECT_EQ(channel.CertificateVerified(), c.trusted);
      } else {
        ASSERT_TRUE(recorder->WaitFor("closed"));
        EXPECT_EQ(recorder->CountLocked("opened"), 0u);
        EXPECT_EQ(channel.GetState(), WebSocketConnectionImpl::kFailed);
      }
    }
  }
  platform::trust::SetTrustEvaluator(nullptr);
}

}  // namespace
