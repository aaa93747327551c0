// The settings the host takes from its communication profiles: the
// broadcast destinations of a UDP profile and the serial line's settings
// from the profile and its modem definition; the UDP profiles that did not
// open and are tried again; a TCP profile whose port is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/free_port.hpp"
#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/drivers/ktl_sock.hpp"

namespace {

using Config = KyXmlConfigZelvoHost;
using hosttest::Edits;
using hosttest::HostXmlRoot;

KyXmlTagInstance* Profile(KyAppHost& app, unsigned tag) {
  for (unsigned i = 0; i < app.GetConfig()->GetNumConnections(); ++i)
    if (app.GetConfig()->GetConnection(i)->GetId() == tag) return app.GetConfig()->GetConnection(i);
  return nullptr;
}

// Every address of every list the UDP profile names, in order.
TEST(HostProfiles, BroadcastListsResolveTheirAddressLists) {
  HostXmlRoot root({{"<addresslist addresslist_name=\"#1\">",
                     "<addresslist addresslist_name=\"#1\"><address address_value=\"10.1.1.255\"/>"
                     "<address address_value=\"host-b:1971\"/></addresslist>"
                     "<addresslist addresslist_name=\"lab\"><address address_value=\"10.2.0.1-10.2.0.9\"/>"},
                    {"<broadcastlist broadcastlist_name=\"#1\"/>",
                     "<broadcastlist broadcastlist_name=\"#1\"/><broadcastlist broadcastlist_name=\"lab\"/>"}});
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  KyXmlTagInstance* udp = Profile(app, Config::TAG_udp);
  ASSERT_NE(udp, nullptr);
  KyList<KyBroadcastAddress> list(32);
  EXPECT_TRUE(app.SetBroadcastLists(&list, udp));
  std::vector<std::string> texts;
  for (int i = 0; i < list.GetCount(); ++i) texts.push_back(list.GetAt(i).GetValue());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.1.255", "host-b:1971", "10.2.0.1-10.2.0.9"}));
  EXPECT_FALSE(app.SetBroadcastLists(nullptr, udp));
}

// The serial line takes the profile's rate (0: the modem's highest rate),
// dial mode, null-modem and call-back settings, the modem's strings and,
// with the modem's preferred flow control, the modem's RTS/CTS.
TEST(HostProfiles, SerialLineFromProfileAndModem) {
  struct Case {
    const char* profile;  // attributes added to the serial profile
    const char* modem;    // attributes added to the modem definition
    unsigned rate;
    bool rtscts;
    unsigned dialmode;
  } cases[] = {
      {"data_rate=\"0\"", "maxbaud=\"115200\"", 115200, true, 0},
      {"data_rate=\"0\"", "", 38400, true, 0},
      {"data_rate=\"9600\" dialmode=\"dialmode_pulse\"", "maxbaud=\"115200\"", 9600, true, 1},
      {"flow_control=\"handshake_modem_preferred\"", "rtscts=\"0\"", 38400, false, 0},
      {"flow_control=\"handshake_hard\"", "rtscts=\"0\"", 38400, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " / " + c.modem);
    HostXmlRoot root({{"<serial ", std::string("<serial nullmodem=\"1\" callback_wait=\"33\" ") +
                                       c.profile + " "},
                      {"<modem name=\"Hayes\"", std::string("<modem name=\"Hayes\" ") + c.modem}});
    KyApp::ResetCloseOnceForTesting();
    KyAppHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    KyXmlTagInstance* serial = Profile(app, Config::TAG_serial);
    ASSERT_NE(serial, nullptr);
    KyConnectionLineSerial line(nullptr, nullptr);
    EXPECT_TRUE(app.SetSerialProperties(&line, serial));
    EXPECT_EQ(line.GetDataRate(), c.rate);
    EXPECT_EQ(line.GetRtscts(), c.rtscts);
    EXPECT_EQ(line.GetDialmode(), c.dialmode);
    EXPECT_TRUE(line.GetNullModem());
    EXPECT_EQ(line.GetCallbackWait(), 33u);
    EXPECT_STREQ(line.GetStringDial(), "ATD?D");
    EXPECT_STREQ(line.GetStringHangup(), "ATH0S0=0");
    EXPECT_STREQ(line.GetStringSetup2(), "AT&C1&D2S10=20");
    EXPECT_STREQ(line.GetStringAnswer(), "ATS0=1");
  }
}

// A profile naming no existing modem leaves the line's own settings.
TEST(HostProfiles, SerialLineWithoutModemKeepsDefaults) {
  HostXmlRoot root(Edits{{"<modem name=\"Hayes\"", "<modem name=\"Other\""}});
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  KyConnectionLineSerial line(nullptr, nullptr);
  const unsigned rate = line.GetDataRate();
  EXPECT_FALSE(app.SetSerialProperties(&line, Profile(app, Config::TAG_serial)));
  EXPECT_EQ(line.GetDataRate(), rate);
  EXPECT_STREQ(line.GetStringDial(), "");
}


// A host application whose events the test runs.
class EventHost : public KyAppHost {
 public:
  ~EventHost() override { KyApp::ResetCloseOnceForTesting(); }
  // What the event loop would do with the events posted so far.
  void RunEvents() {
    while (KyEvent* event = GetEventQueue().Next(false))
      if (!DispatchEvent(event)) delete event;
  }
  // One maintenance period, on a thread other than the event loop's.
  void MaintenanceStep() {
    std::thread timer([this] { onTimer(); });
    timer.join();
  }
  // How many connections of class T are listed.
  template <class T>
  std::size_t Listed() {
    std::size_t n = 0;
    ConnectionListBlock();
    for (int i = 0; i < GetConnectionList()->GetCount(); ++i)
      n += dynamic_cast<T*>(GetConnectionList()->GetAt(i)) != nullptr;
    ConnectionListRelease();
    return n;
  }
};

// A host whose UDP profiles are not opened on a transport: each try is
// recorded, and a port in `taken` does not open. It makes no other
// listener (its connections have no handlers).
class RetryHost : public EventHost {
 public:
  struct Try {
    std::string name;
    int port;
    std::thread::id thread;
    bool currentConfig;  // the configuration loaded at the time
  };
  KyHandlerConnection* OnCreateHandlerConnection(KyConnection*) override { return nullptr; }
  bool OpenUdpProfile(Config& config, KyXmlTagInstance*, const std::string& name, int receive,
                      int) override {
    std::lock_guard<std::mutex> lock(m);
    tries.push_back({name, receive, std::this_thread::get_id(), &config == GetConfig()});
    return taken.count(receive) == 0;
  }
  std::size_t Tries() {
    std::lock_guard<std::mutex> lock(m);
    return tries.size();
  }
  // The parts of an open and a close that concern the profiles.
  void OpenProfiles() {
    SetStatus(1);
    ASSERT_EQ(OnOpenConfiguration(), 0);
    OnOpenInitialConnections();
  }
  void Close() {
    KyApp::ResetCloseOnceForTesting();
    EXPECT_EQ(CloseI(), 0);
    RunEvents();
  }

  std::mutex m;
  std::vector<Try> tries;
  std::set<int> taken;
};

constexpr int kUdpPort = 41234;

// host.xml with the profile "UDP 1" on `port`, enabled or not, and with it
// the profile "TCP 1" on `tcpPort` (0: as the defaults have it).
hosttest::Edits UdpProfile(bool enabled, int port = kUdpPort, int tcpPort = 0) {
  const std::string p = std::to_string(port);
  hosttest::Edits edits{{"<udp profile_name=\"UDP 1\"",
                         "<udp profile_name=\"UDP 1\" receiveport=\"" + p + "\" sendport=\"" + p +
                             "\" profile_enable=\"" + (enabled ? "1" : "0") + "\""}};
  if (tcpPort != 0) {
    const std::string t = std::to_string(tcpPort);
    edits.push_back({"<tcp profile_name=\"TCP 1\"", "<tcp profile_name=\"TCP 1\" receiveport=\"" +
                                                       t + "\" sendport=\"" + t + "\""});
  }
  return edits;
}

using testports::HeldPort;

// Runs the host's events until `done` (a minute at most); whether it came.
bool RunEventsUntil(EventHost& app, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (app.RunEvents(); !done(); app.RunEvents()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Switches "UDP 1" off in the host.xml of the current root.
void DisableUdpProfile() {
  const std::string file = KyAppHost::GetConfigFile();
  const std::string before = testroot::ReadFile(file);
  const std::string after = std::regex_replace(
      before, std::regex("(<udp [^>]*profile_enable=\")1\""), "$010\"");
  ASSERT_NE(after, before);
  testroot::WriteFile(file, after);
}

// A profile that did not open belongs to its open: after a close, the next
// open tries only what it could not open itself, as its configuration has
// it now. Switched off, or opened at the reopen, it is not tried again; still
// taken, it is tried once per period as before.
TEST(UnopenedUdpProfiles, ACloseEndsTheirRetriesAndTheNextOpenMakesItsOwn) {
  struct Case {
    const char* what;
    bool disable;    // switched off in host.xml before the reopen
    bool free;       // the port is free at the reopen
    std::size_t atOpen, atRetry;
  } cases[] = {
      {"switched off", true, true, 0, 0},
      {"opened at the reopen", false, true, 1, 0},
      {"still taken", false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosttest::HostXmlRoot root(UdpProfile(true));
    KyApp::ResetCloseOnceForTesting();
    RetryHost app;
    app.taken = {kUdpPort};
    app.OpenProfiles();
    ASSERT_EQ(app.Tries(), 1u);
    app.Close();
    if (c.disable) DisableUdpProfile();
    if (c.free) app.taken.clear();
    app.tries.clear();
    app.OpenProfiles();
    EXPECT_EQ(app.Tries(), c.atOpen);
    app.tries.clear();
    app.MaintenanceStep();
    app.RunEvents();
    EXPECT_EQ(app.Tries(), c.atRetry);
    for (const RetryHost::Try& t : app.tries) EXPECT_EQ(t.name, "UDP 1");
    app.Close();
  }
}

// The maintenance step's keep-alives go to the guest sessions on the event
// loop, which deletes sessions, never on the maintenance thread beside it.
TEST(MaintenanceStep, SendsItsKeepAlivesOnTheEventLoop) {
  hosttest::HostXmlRoot root(Edits{});
  KyApp::ResetCloseOnceForTesting();
  EventHost app;
  struct Ready : KySession {
    int GetSessionId() override { return 1; }
    KyConnection* GetConnection() override { return nullptr; }
    unsigned GetStatus() override { return 0; }
    unsigned GetLocalNet() override { return 0; }
    int Close(bool) override { return 0; }
    int CloseThread(bool) override { return 0; }
    int Receive(std::uint32_t, unsigned char*) override { return 0; }
    bool HasSentInitRecord() override { return true; }
    int SendKeepAlive(bool fromTimer) override {
      std::lock_guard<std::mutex> lock(m);
      if (fromTimer) threads.push_back(std::this_thread::get_id());
      return 0;
    }
    Ky* GetHandlerObject() override { return nullptr; }
    std::mutex m;
    std::vector<std::thread::id> threads;
  } session;
  app.AddSession(&session);
  app.MaintenanceStep();
  EXPECT_TRUE(session.threads.empty()) << "a keep-alive sent on the maintenance thread";
  app.RunEvents();
  ASSERT_EQ(session.threads.size(), 1u);
  EXPECT_EQ(session.threads[0], std::this_thread::get_id());
  EXPECT_EQ(app.RemoveSession(&session, false), 0);
}

// The maintenance step only asks: the profile is tried on the event loop,
// with the configuration loaded then, once however many periods passed; once
// open it is not tried again.
TEST(UnopenedUdpProfiles, TriedOnTheEventLoopWithTheCurrentConfiguration) {
  hosttest::HostXmlRoot root(UdpProfile(true));
  KyApp::ResetCloseOnceForTesting();
  RetryHost app;
  app.taken = {kUdpPort};
  app.OpenProfiles();
  ASSERT_EQ(app.Tries(), 1u);
  app.taken.clear();
  app.MaintenanceStep();
  app.MaintenanceStep();
  EXPECT_EQ(app.Tries(), 1u) << "tried on the maintenance thread";
  app.RunEvents();
  ASSERT_EQ(app.Tries(), 2u);
  EXPECT_EQ(app.tries[1].thread, std::this_thread::get_id());
  EXPECT_TRUE(app.tries[1].currentConfig);
  app.MaintenanceStep();
  app.RunEvents();
  EXPECT_EQ(app.Tries(), 2u);
  app.Close();
}

// A retry asked for before a close, or before the configuration was loaded
// again without the profile, does nothing when its turn comes; after the
// close the next open's own retry goes on.
TEST(UnopenedUdpProfiles, ARetryAskedForBeforeACloseOrAReloadDoesNothing) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close and reopen" : "reload without the profile");
    hosttest::HostXmlRoot root(UdpProfile(true));
    KyApp::ResetCloseOnceForTesting();
    RetryHost app;
    app.taken = {kUdpPort};
    app.OpenProfiles();
    ASSERT_EQ(app.Tries(), 1u);
    app.MaintenanceStep();  // a retry waits on the event loop
    if (close) {
      KyApp::ResetCloseOnceForTesting();
      EXPECT_EQ(app.CloseI(), 0);
      app.OpenProfiles();  // still taken: it waits again, in a round of its own
      EXPECT_EQ(app.Tries(), 2u);
    } else {
      DisableUdpProfile();
      ASSERT_EQ(app.OnOpenConfiguration(), 0);
    }
    app.taken.clear();
    app.tries.clear();
    app.RunEvents();
    EXPECT_EQ(app.Tries(), 0u);
    app.MaintenanceStep();
    app.RunEvents();
    EXPECT_EQ(app.Tries(), close ? 1u : 0u);
    app.Close();
  }
}

// The UDP profile's port held by another socket, on the real transport: the
// net that did not open is not kept, neither at the open nor at a retry,
// and the transport holds nothing of it. The close then meets only
// connections that close, and its wait for them ends with the list empty
// (the event loop takes each off it) instead of giving up on nets that
// never opened.
TEST(UnopenedUdpProfiles, ANetThatDidNotOpenIsNotKeptAndTheCloseEmptiesTheList) {
  HeldPort held(SOCK_DGRAM);
  hosttest::HostXmlRoot root(UdpProfile(true, held.port(), testports::FreeLoopbackPort()));
  KyApp::ResetCloseOnceForTesting();
  // Generous: only a connection that never closes waits it out.
  struct LongCloseWait {
    LongCloseWait() { KyApp::SetCloseWaitForTesting(20000); }
    ~LongCloseWait() { KyApp::SetCloseWaitForTesting(3100); }
  } longWait;
  EventHost app;
  ASSERT_EQ(app.Open(), 0);
  const u32 nets = K3SnmNetCount();
  for (int retry = 0; retry < 3; ++retry) {
    app.RequestProfileRetry();
    app.RunEvents();
  }
  EXPECT_EQ(app.Listed<KyConnectionNetUdp>(), 0u);
  EXPECT_EQ(K3SnmNetCount(), nets) << "the transport kept nets that did not open";
  // The close with the event loop running (it runs once the host executes).
  std::thread loop([&app] { app.Exec(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.GetStatus() != KyApp::kExecuting && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(app.CloseI(), 0);
  loop.join();
  EXPECT_EQ(app.Listed<KyConnection>(), 0u);
}

// The qlog file of a test, at info level; its text once logging stops.
class LogFile {
 public:
  explicit LogFile(const std::string& folder) : path_(folder + "/host.log") {
    qlog::config config;
    config.file_log_level = qlog::info;
    config.logfile_name = path_;
    config.logfile_folder_old = folder + "/old";
    EXPECT_FALSE(qlog::configure(config, false));
  }
  ~LogFile() { qlog::disable_logging(); }
  std::string Text() {
    qlog::disable_logging();
    return testroot::ReadFile(path_);
  }

 private:
  std::string path_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// The TCP profile's port held by another socket, on the real transport,
// with no bind retries: each line of the profile fails and is replaced at
// once, and each tells of its failed bind. The profile is logged once, at
// warning level, with its name and port, however many of its lines fail;
// once its port is free a line listens, and that is logged once too.
TEST(TakenTcpPort, LoggedOnceWithTheProfileAndAgainWhenItListens) {
  struct NoBindRetries {
    NoBindRetries() { KtlSetBindRetries(0); }
    ~NoBindRetries() { KtlSetBindRetries(29); }
  } noRetries;
  HeldPort held(SOCK_STREAM);
  hosttest::HostXmlRoot root(
      UdpProfile(true, testports::FreeLoopbackPort(SOCK_DGRAM), held.port()));
  LogFile log(root.path());
  KyApp::ResetCloseOnceForTesting();
  KyApp::SetCloseWaitForTesting(200);
  struct LineCountingHost : EventHost {
    std::atomic<int> lines{0};
    KyHandlerConnection* OnCreateHandlerConnection(KyConnection* c) override {
      if (dynamic_cast<KyConnectionLineTcp*>(c) != nullptr) ++lines;
      return EventHost::OnCreateHandlerConnection(c);
    }
  } app;
  ASSERT_EQ(app.Open(), 0);
  // The first line and two that replaced failed ones.
  EXPECT_TRUE(RunEventsUntil(app, [&] { return app.lines.load() >= 3; }));
  held.Free();
  auto listening = [&] {
    bool open = false;
    app.ConnectionListBlock();
    for (int i = 0; i < app.GetConnectionList()->GetCount(); ++i) {
      auto* line = dynamic_cast<KyConnectionLineTcp*>(app.GetConnectionList()->GetAt(i));
      open = open || (line != nullptr && line->IsOpen());
    }
    app.ConnectionListRelease();
    return open;
  };
  EXPECT_TRUE(RunEventsUntil(app, listening));
  EXPECT_EQ(app.CloseI(), 0);
  KyApp::SetCloseWaitForTesting(3100);
  const std::string text = log.Text();
  const std::string profile = "Profile \"TCP 1\" (TCP, port " + std::to_string(held.port()) + ")";
  EXPECT_EQ(Count(text, profile + " did not open: its port is taken or refused"), 1u) << text;
  EXPECT_EQ(Count(text, profile + " is open"), 1u) << text;
  const std::size_t at = text.find(profile + " did not open");
  ASSERT_NE(at, std::string::npos);
  const std::size_t lineStart = text.rfind('\n', at);
  EXPECT_NE(text.substr(lineStart, at - lineStart).find("[warning]"), std::string::npos) << text;
}

}  // namespace
