// The host's event log (which code each event is written with, to which
// destinations), the event rows that only log, and the help-request state
// machine with the transport's lookup, requests and gateway watched.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kystation.hpp"
#include "host/kyapphost.hpp"
#include "ktl/hlp/k3log_service.hpp"
#include "platform/paths.hpp"
#include "host_xml_root.hpp"

namespace {

using Config = KyXmlConfigZelvoHost;
using hosttest::HostXmlRoot;

struct Written {
  unsigned code;
  std::string codeField;  // the record's 10 code characters
  std::string textField;  // the record's text, blanks cut
  unsigned mask;
};

// A host that keeps the records it would hand to the log requester, each
// formatted as the requester formats it.
class LoggingHost : public KyAppHost {
 public:
  using KyAppHost::SetLogOpen;
  int WriteLogRecord(unsigned char code, std::string& text, unsigned char mask) override {
    char record[K3LOG_REC_LEN];
    u32 counter = 0;
    K3LogFormatRecord(record, code, text.c_str(), "host", &counter, nullptr);
    std::string body(record + K3LOG_REC_TEXT, 159);
    body = body.substr(0, body.find_first_of(std::string(",\0", 2)));
    while (!body.empty() && body.back() == ' ') body.pop_back();
    written.push_back({code, std::string(record + K3LOG_REC_CODE, 10), body, mask});
    return 0;
  }
  std::vector<Written> written;
};

const std::vector<std::pair<std::string, std::string>> kLogBothWays = {
    {"<log_locally ", "<log_locally log_locally=\"1\" "},
    {"<log_qss ", "<log_qss log_to_qss=\"1\" "},
    // Chat starts go to the security server only.
    {"<log_local_eventlist/>", "<log_local_eventlist logevt_startchat=\"0\"/>"},
};

// Every logged event with its code; the free codes carry their text after
// the code; the help-request events and chat lines write nothing; masks
// follow the open destinations and the per-destination event lists.
TEST(HostEventLog, CodesTextsAndDestinations) {
  HostXmlRoot root(kLogBothWays);
  KyApp::ResetCloseOnceForTesting();
  LoggingHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  app.SetLogOpen(true, true);
  struct Case {
    unsigned attribute;
    const char* text;
    unsigned code;  // 0: nothing written
    const char* codeField;
    const char* textField;
    unsigned mask;
  } cases[] = {
      {Config::logevt_starthost, nullptr, 32, "HCON     +", "", 3},
      {Config::logevt_stophost, nullptr, 33, "HCON     -", "", 3},
      {Config::logevt_reqhelp, nullptr, 37, "HACTHLPRQ+", "", 3},
      {Config::logevt_canhelp, nullptr, 38, "HACTHLPRQ-", "", 3},
      {Config::logevt_startrc, "anna", 34, "HSESRC   +", "anna", 3},
      {Config::logevt_stoprc, "anna", 35, "HSESRC   -", "anna", 3},
      {Config::logevt_pwdrej, nullptr, 100, "*SECPW   !", "", 3},
      {Config::logevt_caden, nullptr, 101, "*SECCA   !", "", 3},
      {Config::logevt_startses, nullptr, 12, "HSES     +", "", 3},
      {Config::logevt_stopses, "anna", 12, "HSES     -", "anna", 3},
      {Config::logevt_loginrej, nullptr, 12, "HSECPWLIM!", "", 3},
      {Config::logevt_hsttimo, "CA", 12, "HSECTMOUT ", "CA", 3},
      {Config::logevt_startchat, "anna", 12, "HSESCHAT +", "anna", 1},
      {Config::logevt_stopchat, "anna", 12, "HSESCHAT -", "anna", 3},
      {Config::logevt_startqfm, "anna", 12, "HSESFXFER+", "anna", 3},
      {Config::logevt_recvfile, "/data/a.txt", 12, "HSESFXFER+", "/data/a.txt", 3},
      {Config::logevt_stopqfm, "anna", 12, "HSESFXFER-", "anna", 3},
      {Config::logevt_sendfile, "/data/b.txt", 12, "HSESFXFER-", "/data/b.txt", 3},
      {Config::logevt_starttunnel, nullptr, 12, "HSESTUN  +", "", 3},
      {Config::logevt_stoptunnel, nullptr, 12, "HSESTUN  -", "", 3},
      {Config::logevt_hrq_pending, nullptr, 0, "", "", 0},
      {Config::logevt_hrq_noprov, nullptr, 0, "", "", 0},
      {Config::logevt_hrq_noans, nullptr, 0, "", "", 0},
      {Config::logevt_hrq_chat_msg, "hi", 0, "", "", 0},
      {Config::logevt_hrq_guest_msg, "hi", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    app.written.clear();
    app.LogZelvoEvent(c.attribute, c.text);
    if (c.code == 0) {
      EXPECT_TRUE(app.written.empty()) << c.attribute;
      continue;
    }
    ASSERT_EQ(app.written.size(), 1u) << c.attribute;
    EXPECT_EQ(app.written[0].code, c.code) << c.attribute;
    EXPECT_EQ(app.written[0].codeField, c.codeField) << c.attribute;
    EXPECT_EQ(app.written[0].textField, c.textField) << c.attribute;
    EXPECT_EQ(app.written[0].mask, c.mask) << c.attribute;
  }

  // Only the local file open: mask 2; an event wanted only by the closed
  // destination writes nothing and answers 1.
  app.SetLogOpen(true, false);
  app.written.clear();
  app.LogZelvoEvent(Config::logevt_stophost, nullptr);
  EXPECT_EQ(app.LogZelvoEvent(Config::logevt_startchat, "anna"), 1);
  ASSERT_EQ(app.written.size(), 1u);
  EXPECT_EQ(app.written[0].mask, 2u);
  app.SetLogOpen(false, false);
}

// Events of guests and sessions write their entries; help-request progress
// writes none.
TEST(HostEventLog, EventRows) {
  HostXmlRoot root(kLogBothWays);
  KyApp::ResetCloseOnceForTesting();
  LoggingHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  app.SetLogOpen(true, false);
  struct Case {
    unsigned event;
    const char* codeField;  // null: nothing written
    const char* textField;
  } cases[] = {
      {12006, "*SECPW   !", ""}, {12014, "*SECPW   !", ""}, {12018, "*SECPW   !", ""},
      {12008, "HSECPWLIM!", ""}, {12015, "HSECPWLIM!", ""}, {12043, "*SECCA   !", ""},
      {12044, "HSECTMOUT ", "CA"}, {12045, "HSECTMOUT ", "AU"}, {10005, nullptr, ""},
      {10006, nullptr, ""},     {10008, "HACTHLPRQ-", ""},
  };
  for (const Case& c : cases) {
    app.written.clear();
    app.ProcessEventI(new KyEvent(&app, c.event, 0, 0, 0u, nullptr));
    if (c.codeField == nullptr) {
      EXPECT_TRUE(app.written.empty()) << c.event;
    } else {
      ASSERT_EQ(app.written.size(), 1u) << c.event;
      EXPECT_EQ(app.written[0].codeField, c.codeField) << c.event;
      EXPECT_EQ(app.written[0].textField, c.textField) << c.event;
    }
  }
  // A guest's chat line is logged under a help-request event: nothing.
  app.written.clear();
  app.ProcessEventI(new KyEvent(&app, 12041, 0, 0, 0u, nullptr));
  EXPECT_TRUE(app.written.empty());
  app.SetLogOpen(false, false);
  while (KyEvent* e = app.GetEventQueue().Next(false)) delete e;
}

// ---------------------------------------------------------------------------
// Help requests

struct GatewayCall {
  unsigned sendPort;
  unsigned receivePort;
  bool http;
  std::string url;
  std::string address;
};

class HelpHost : public KyAppHost {
 public:
  KyList<KyStation*>* BrowseProviders(unsigned type, const char* service, bool wait,
                                      unsigned timeout, unsigned maximum) override {
    browsedType = type;
    browsedService = service;
    browsedWait = wait;
    browsedTimeout = timeout;
    browsedMaximum = maximum;
    if (providers == 0) return nullptr;
    auto* list = new KyList<KyStation*>(32);
    for (int i = 0; i < providers; ++i) {
      const std::uint8_t station[6] = {static_cast<std::uint8_t>(i + 1), 0, 0, 127, 0, 0};
      KyStation* s = new KyStation(station, 2, 0, 1, 4, "provider");
      list->Add(s);
    }
    return list;
  }
  bool SendHelpRequest(KyStation*, const char* service, const char*, bool cancel,
                       unsigned) override {
    (cancel ? cancels : requests)++;
    if (!cancel) requestService = service != nullptr ? service : "";
    return accept;
  }
  unsigned OpenHelpGateway(KyGateway*, KyConnectionLineTcp* line, const char* address,
                           KyHandlerSessionClient*, KyHandlerConnection*) override {
    gateways.push_back({line->GetSendPort(), line->GetReceivePort(), line->GetUseHttp(),
                        line->GetUrlHttp() != nullptr ? line->GetUrlHttp() : "", address});
    delete line;
    return 0;
  }
  const char* GetProxyAddressForHrqEntry(int) override {
    return proxy.empty() ? nullptr : proxy.c_str();
  }
  void OnReopenHelpRequest(int index) override { reopened = index; }
  void OnHrqStatusChange(unsigned status) override { statuses.push_back(status); }

  // The help-request events the host posted to itself, in order (all
  // posted events are taken from the queue).
  std::vector<unsigned> Posted() {
    std::vector<unsigned> out;
    while (KyEvent* e = GetEventQueue().Next(false)) {
      if (e->GetType() >= 10000) out.push_back(e->GetType());
      delete e;
    }
    return out;
  }

  int providers = 0;
  bool accept = true;
  unsigned browsedType = 0;
  std::string browsedService;
  bool browsedWait = false;
  unsigned browsedTimeout = 0, browsedMaximum = 0;
  int requests = 0, cancels = 0;
  std::string requestService;
  std::vector<GatewayCall> gateways;
  std::string proxy;
  int reopened = -1;
  std::vector<unsigned> statuses;
};

const char* const kHelpEntries =
    "<help_request>"
    // 0: a provider address, no port
    "<request req_name=\"A\" provider=\"192.0.2.7\" hrq_http=\"1\"/>"
    // 1: a service ticket
    "<request req_name=\"B\" provider=\"192.0.2.9\" service=\"desk\" description=\"printer\" req_mode=\"service_ticket\" "
    "timeout=\"9\" help_request_max_providers=\"3\"/>"
    // 2: a help service on port 7000
    "<request req_name=\"C\" provider=\"192.0.2.8\" port=\"7000\"/>"
    // 3: silent
    "<request req_name=\"D\" provider=\"192.0.2.10\" silent=\"1\"/>"
    "</help_request>";

class HelpRequestTest : public ::testing::Test {
 protected:
  HelpRequestTest()
      : root_(std::vector<std::pair<std::string, std::string>>{
            {"<help_request>[\\s\\S]*</help_request>", kHelpEntries}}) {}
  void SetUp() override {
    TearDown();
    KyApp::ResetCloseOnceForTesting();
    // The gateway lines here never reach the transport.
    KyConnection::SetCloseWaitForTesting(10);
    app_.reset(new HelpHost);
    ASSERT_EQ(app_->OnOpenConfiguration(), 0);
    app_->SetHrqStatus(KyAppHost::kHrqIdle);
    app_->statuses.clear();
  }
  void TearDown() override {
    if (app_) app_->Posted();
    app_.reset();
  }
  HostXmlRoot root_;
  std::unique_ptr<HelpHost> app_;
};

// An entry with a provider address goes through a gateway line to port
// 6502 (or the entry's port), tunnelled as the entry says on the first pass.
TEST_F(HelpRequestTest, ProviderAddressOpensTheGateway) {
  struct Case {
    int index;
    unsigned port;
    bool http;
    const char* address;
  } cases[] = {{0, 6502, true, "192.0.2.7"}, {2, 7000, false, "192.0.2.8"}};
  for (const Case& c : cases) {
    SetUp();
    app_->OnOpenHelpRequest(c.index, nullptr, nullptr);
    ASSERT_EQ(app_->gateways.size(), 1u) << c.index;
    EXPECT_EQ(app_->gateways[0].sendPort, c.port);
    EXPECT_EQ(app_->gateways[0].receivePort, 0u);
    EXPECT_EQ(app_->gateways[0].http, c.http);
    EXPECT_EQ(app_->gateways[0].address, c.address);
    EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqConnecting);
    EXPECT_EQ(app_->statuses, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(app_->GetHelpRequestIndex(), c.index);
    EXPECT_EQ(app_->GetGatewayList()->GetCount(), 1);
    // A second open while it runs only counts the pass.
    app_->OnOpenHelpRequest(c.index, nullptr, nullptr);
    EXPECT_EQ(app_->gateways.size(), 1u);
    EXPECT_EQ(app_->GetHelpRequestPass(), 2);
    // The line fails on pass 2: no provider, the request ends.
    app_->ProcessEventI(new KyEvent(app_.get(), 1005, 0, 0, 0u, nullptr));
    EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqIdle);
    EXPECT_EQ(app_->GetGatewayList()->GetCount(), 0);
    EXPECT_EQ(app_->GetHelpRequestIndex(), -1);
    EXPECT_EQ(app_->Posted(), (std::vector<unsigned>{10007, 10008}));
  }
}

// A failed first pass with no proxy address gives up; with one it closes
// and hands the entry to the reopen hook.
TEST_F(HelpRequestTest, FirstPassFailureTriesTheProxy) {
  app_->OnOpenHelpRequest(0, nullptr, nullptr);
  app_->ProcessEventI(new KyEvent(app_.get(), 1009, 0, 0, 0u, nullptr));
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqIdle);
  EXPECT_EQ(app_->GetHelpRequestPass(), 0);
  EXPECT_EQ(app_->Posted(), (std::vector<unsigned>{10007, 10008}));

  SetUp();
  app_->proxy = "198.51.100.1";
  app_->OnOpenHelpRequest(0, nullptr, nullptr);
  app_->ProcessEventI(new KyEvent(app_.get(), 11016, 0, 0, 0u, nullptr));
  EXPECT_EQ(app_->reopened, 0);
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqIdle);
  EXPECT_EQ(app_->GetHelpRequestIndex(), 0);  // pass 1: the entry stays for the reopen
}

// A gateway station that is no help provider (1006) leads to the lookup: a
// service ticket by name type 18 with the entry's texts and limits; found
// providers make the request pending, none (or none accepting) report no
// answer.
TEST_F(HelpRequestTest, LookupByServiceTicketAndResults) {
  struct Case {
    int providers;
    bool accept;
    unsigned status;
    unsigned event;
  } cases[] = {{2, true, KyAppHost::kHrqPending, 10005},
               {0, true, KyAppHost::kHrqLookingUp, 10006},
               {2, false, KyAppHost::kHrqLookingUp, 10006}};
  for (const Case& c : cases) {
    SetUp();
    app_->providers = c.providers;
    app_->accept = c.accept;
    app_->OnOpenHelpRequest(1, nullptr, nullptr);
    EXPECT_EQ(app_->browsedType, 0u);
    app_->ProcessEventI(new KyEvent(app_.get(), 1006, 0, 0, 0u, nullptr));
    EXPECT_EQ(app_->GetHelpRequestPass(), 2);
    EXPECT_EQ(app_->browsedType, 18u);
    EXPECT_EQ(app_->browsedService, "desk");
    EXPECT_TRUE(app_->browsedWait);
    EXPECT_EQ(app_->browsedTimeout, 9u);
    EXPECT_EQ(app_->browsedMaximum, 3u);
    EXPECT_EQ(app_->requests, c.providers);
    EXPECT_EQ(app_->GetHrqStatus(), c.status);
    EXPECT_EQ(app_->IsHelpRequestPending(), c.status == KyAppHost::kHrqPending);
    const std::vector<unsigned> posted = app_->Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], c.event);
  }
}

// A pending request: a guest that arrives withdraws it from the providers
// (state 6); the guest's session end closes it.
TEST_F(HelpRequestTest, GuestArrivalCancelsAndSessionEndCloses) {
  app_->providers = 2;
  app_->OnOpenHelpRequest(1, nullptr, nullptr);
  app_->ProcessEventI(new KyEvent(app_.get(), 1007, 0, 0, 0u, nullptr));
  ASSERT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqPending);
  app_->ProcessEventI(new KyEvent(app_.get(), 10005, 0, 0, 0u, nullptr));
  app_->ProcessEventI(new KyEvent(app_.get(), 12001, 0, 0, 0u, nullptr));
  EXPECT_EQ(app_->cancels, 2);
  EXPECT_FALSE(app_->IsHelpRequestPending());
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqGuestConnected);
  app_->ProcessEventI(new KyEvent(app_.get(), 12024, 0, 0, 0u, nullptr));
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqIdle);
  EXPECT_EQ(app_->GetHelpRequestIndex(), -1);
}

// No entry, a silent entry, and closes of requests never opened or idle.
TEST_F(HelpRequestTest, MissingSilentAndIdle) {
  app_->OnOpenHelpRequest(9, nullptr, nullptr);
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqIdle);
  EXPECT_EQ(app_->statuses, (std::vector<unsigned>{1, 0}));

  SetUp();
  app_->OnOpenHelpRequest(3, nullptr, nullptr);
  app_->ProcessEventI(new KyEvent(app_.get(), 1006, 0, 0, 0u, nullptr));
  EXPECT_EQ(app_->GetHrqStatus(), KyAppHost::kHrqSilent);
  EXPECT_EQ(app_->browsedType, 0u);  // no lookup
  EXPECT_TRUE(app_->Posted().empty());

  SetUp();
  app_->OnCloseHelpRequest();
  EXPECT_TRUE(app_->statuses.empty());
  EXPECT_EQ(app_->cancels, 0);
}

}  // namespace
