// The transport binding on the real transport: opening, the host's
// transport name, protocols, name-server addresses, the encryption layer's
// configuration, and connections whose device is closed or lost, does not
// open or cannot bind its port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "../../../tests/free_port.hpp"
#include "../../../tests/peers/ky_station/test_line.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"
#include "framework/tests/framework_fixture.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_serial.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_transport.hpp"
#include "platform/paths.hpp"

using namespace fwtest;

namespace {

void Tick() {}

class Transport : public AppTest {
 protected:
  void SetUp() override {
    app_.SetName(kLongName);
    app_.GetKtl().SetKTLMaintananceTimer(10);
    ASSERT_EQ(
        app_.GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, Tick),
        0);
  }
  static constexpr const char* kLongName = "HOSTNAME-OF-FORTY-CHARACTERS-0123456789x";
  KyApp app_;
};

TEST_F(Transport, OpensOnceAndRegistersTheHostNameCutTo31) {
  KyKtl& ktl = app_.GetKtl();
  EXPECT_TRUE(ktl.IsInitialized());
  EXPECT_EQ(ktl.Initialize(0, false, 50, 20, 15, 25, true, nullptr), 1);
  EXPECT_EQ(std::string(ktl.GetMyName()), std::string(kLongName).substr(0, 32));
  // The maintenance callback runs once per period of 18 ticks a second.
  EXPECT_EQ(ktl.GetGlop()->UserTimerReload, 180);
  EXPECT_EQ(ktl.SetKTLMaintananceTimer(0), 10u);
  EXPECT_EQ(ktl.GetKTLMaintananceTimer(), 5u);
  // The name table holds the name with its first 31 characters.
  const GlopMain* g = ktl.GetGlop();
  bool found = false;
  for (u16 i = 0; i < g->NameCount && !found; ++i) {
    const u8* entry = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    if (entry[0] == 0) continue;
    found = std::memcmp(entry + 1, kLongName, 31) == 0 && entry[1 + 31] != kLongName[31];
  }
  EXPECT_TRUE(found);
}

// The TCP/IP protocol fails to open: the TCP line stays open and the serial
// line is not tried.
std::atomic<int> g_uartOpens{0};
u16 FailOpen() {
  return 1903;
}
u16 CountOpen() {
  ++g_uartOpens;
  return 0;
}
void NoClose() {}

TEST_F(Transport, ProtocolsOpenInOrderUntilOneFails) {
  const K0DriverEntries failing{FailOpen, NoClose, nullptr, nullptr, nullptr,
                                nullptr,  nullptr, nullptr, nullptr};
  const K0DriverEntries counting{CountOpen, NoClose, nullptr, nullptr, nullptr,
                                 nullptr,   nullptr, nullptr, nullptr};
  K0RegisterDriver(KTL_PROT_TCPIP, &failing);
  K0RegisterDriver(KTL_PROT_UART, &counting);
  KyKtl& ktl = app_.GetKtl();
  EXPECT_EQ(ktl.OpenProtocol(KyKtl::kAll), 1);
  EXPECT_EQ(ktl.GetGlop()->Protocols[KTL_PROT_TCP], 0);
  EXPECT_EQ(g_uartOpens.load(), 0);
  EXPECT_EQ(ktl.OpenProtocol(static_cast<KyKtl::Protocol>(7)), 1);
  EXPECT_EQ(ktl.CloseProtocol(static_cast<KyKtl::Protocol>(7)), 1);
  EXPECT_EQ(ktl.CloseProtocol(KyKtl::kTcpLine), 0);
  KtlRegisterStandardDrivers();
}

TEST_F(Transport, NameServerAddressesAreInstalledAndRemoved) {
  const u8 station[6] = {127, 0, 0, 1, 0x19, 0x66};
  KyStation onNet(station, 9, 0, 8, 0, "QNS");
  KyStation noNet(station, 0, 0, 8, 0, "QNS");
  struct Case {
    const char* nameSpace;
    KyStation* first;
    int result;
  };
  const Case cases[] = {
      {nullptr, &onNet, 1},  {"ABCDEFGHI", &onNet, 1}, {"TESTNS", &noNet, 5},
      {"TESTNS", &onNet, 0}, {"ABCDEFGH", &onNet, 0},
  };
  KyKtl& ktl = app_.GetKtl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace ? c.nameSpace : "null");
    EXPECT_EQ(ktl.SetNameSpace(c.nameSpace, c.first, nullptr, 0), c.result);
    EXPECT_EQ(ktl.HasNameClients(), c.result == 0);
  }
  EXPECT_EQ(ktl.UnsetNameClients(), 0);
  EXPECT_FALSE(ktl.HasNameClients());
}

TEST(NameClients, WhatIsInstalledForTheClientsStatuses) {
  constexpr unsigned kFound = KyQnsClient::kFound, kNo = KyQnsClient::kNobody;
  struct Case {
    unsigned first, second;
    KyKtl::Install install;
    bool result;
  };
  const Case cases[] = {
      {0, 0, KyKtl::kInstallNone, true},           {0, kFound, KyKtl::kInstallSecond, true},
      {0, kNo, KyKtl::kInstallNone, false},        {kFound, 0, KyKtl::kInstallFirst, true},
      {kFound, kFound, KyKtl::kInstallBoth, true}, {kFound, 3, KyKtl::kInstallFirst, false},
      {1, 0, KyKtl::kInstallNone, false},          {kNo, kFound, KyKtl::kInstallSecond, false},
      {7, 8, KyKtl::kInstallNone, false},
  };
  for (const Case& c : cases) {
    bool result = !c.result;
    EXPECT_EQ(KyKtl::NameClientsToInstall(c.first, c.second, &result), c.install)
        << c.first << "," << c.second;
    EXPECT_EQ(result, c.result) << c.first << "," << c.second;
  }
}

class Encryption : public Transport {
 protected:
  void TearDown() override {
    KyApp::SetKelConfigWriterForTesting(nullptr);
    KEL_Done();
  }
  static std::uint64_t Mask() {
    u8 cfg[KEL_CONFIG_SIZE] = {};
    KELConfigGet(cfg, sizeof cfg);
    std::uint64_t m = 0;
    std::memcpy(&m, cfg + KELCFG_ALLOWED, 8);
    return m;
  }
};

TEST_F(Encryption, AllowedLevelsReachTheLayersConfiguration) {
  KyString ns("SEEDNS", false), none("", false);
  ASSERT_TRUE(app_.SetNameServers(nullptr, ns, none, none, 0));
  bool off[8] = {false, false, false, false, false, false, false, true};
  EXPECT_FALSE(app_.InitializeEncryption(3, true, off, 8));
  EXPECT_FALSE(app_.IsEncryptionInitialized());

  bool allowed[8] = {true, false, true, false, true, true, true, false};
  ASSERT_TRUE(app_.InitializeEncryption(3, true, allowed, 8));
  EXPECT_TRUE(app_.IsEncryptionInitialized());
  const std::uint64_t expected =
      (1ull << 2) | (1ull << 4) | (1ull << 6) | (1ull << 7) | (1ull << 21);
  const std::uint64_t levels = (1ull << 0) | (1ull << 2) | (1ull << 3) | (1ull << 4) | (1ull << 5) |
                               (1ull << 6) | (1ull << 7) | (1ull << 21);
  EXPECT_EQ(Mask() & levels, expected);
  u8 cfg[KEL_CONFIG_SIZE] = {};
  KELConfigGet(cfg, sizeof cfg);
  EXPECT_EQ(std::memcmp(cfg + KELCFG_POOLSEED, "SEEDNS", 6), 0);
  EXPECT_EQ(cfg[KELCFG_POOLMODE], 3);
  // Once initialised, later calls change nothing.
  bool others[8] = {true, true, true, true, true, true, true, true};
  EXPECT_TRUE(app_.InitializeEncryption(2, true, others, 8));
  EXPECT_EQ(Mask() & levels, expected);
}

// A configuration the layer refuses leaves encryption uninitialised.
TEST_F(Encryption, RefusedConfigurationLeavesItUninitialised) {
  KyApp::SetKelConfigWriterForTesting([](const void*, std::uint32_t) { return false; });
  bool allowed[8] = {true, true, true, true, true, true, true, false};
  EXPECT_FALSE(app_.InitializeEncryption(3, true, allowed, 8));
  EXPECT_FALSE(app_.IsEncryptionInitialized());
  KyApp::SetKelConfigWriterForTesting(nullptr);
  EXPECT_TRUE(app_.InitializeEncryption(3, true, allowed, 8));
  EXPECT_TRUE(app_.IsEncryptionInitialized());
}

// A handler that counts the reports of its connection.
struct CountingHandler : KyHandlerConnection {
  std::atomic<int> closes{0};
  void OnClose(KyConnection* c) override {
    ++closes;
    KyHandlerConnection::OnClose(c);
  }
};

// A handler that, on the close report, also takes the report of a refused
// open, as a device whose listen the close cancelled sends it.
struct RefusedOnCloseHandler : CountingHandler {
  void OnClose(KyConnection* c) override {
    CountingHandler::OnClose(c);
    KyHandlerConnection::OnOpenError(c, 1);
  }
};

// Reports that reach a connection's handler while the connection is being
// destroyed (its own class already gone) still tell a net from a line.
TEST_F(Transport, ReportsDuringDestructionTellNetFromLine) {
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  RefusedOnCloseHandler handler;
  auto* line =
      new kystation::TestTcpLine(&handler, "127.0.0.1", kystation::FreeLoopbackPort(), "", 0);
  line->SetName("DYINGLINE");
  ASSERT_EQ(line->Open(true), 0);
  delete line;
  EXPECT_EQ(handler.closes.load(), 1);
  bool failed = false;
  for (auto& e : Drain(app_))
    if ((e->GetType() == 3 || e->GetType() == 4) && e->GetDataPointer() != nullptr)
      failed = failed || std::string(static_cast<const char*>(e->GetDataPointer())) ==
                             "Connection DYINGLINE failed";
  EXPECT_TRUE(failed);
}

// A listening line destroyed while open: its device is closed while it is
// still listed, so the transport's report of the close reaches it.
TEST_F(Transport, DestroyedConnectionSeesTheReportOfItsClose) {
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  CountingHandler handler;
  auto* line =
      new kystation::TestTcpLine(&handler, "127.0.0.1", kystation::FreeLoopbackPort(), "", 0);
  ASSERT_EQ(line->Open(true), 0);
  EXPECT_EQ(line->GetStatus(), unsigned(KyConnection::kOpening));
  delete line;
  EXPECT_EQ(handler.closes.load(), 1);
  // The connection told the application that it closed while destroyed.
  bool removed = false;
  for (auto& e : Drain(app_)) removed = removed || e->GetType() == 1002;
  EXPECT_TRUE(removed);
}

using testports::HeldPort;

// The longest wait of a connection's close for its device, shortened for
// one test (a device that never answers would otherwise hold it 30 s).
struct ShortCloseWait {
  ShortCloseWait() { KyConnection::SetCloseWaitForTesting(1000); }
  ~ShortCloseWait() { KyConnection::SetCloseWaitForTesting(30000); }
};

// A TCP/IP net whose port another socket holds does not open, and its open
// says so at once, since no report of it comes: the net has failed, the
// transport kept nothing of it, and its close has no device to wait for.
// The application still hears that the connection closed (1003), which
// takes it off its list.
TEST_F(Transport, NetThatDidNotOpenFailsAtOnceAndLeavesNothingToClose) {
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kTcpIp), 0);
  ShortCloseWait shortWait;
  HeldPort held(SOCK_DGRAM);
  KyHandlerConnection handler;
  auto* net = new KyConnectionNetUdp(&handler);
  net->SetReceivePort(held.port());
  net->SetSendPort(held.port());
  const u32 nets = K3SnmNetCount();
  EXPECT_NE(net->Open(true, false, nullptr), 0);
  EXPECT_EQ(net->GetStatus(), unsigned(KyConnection::kFailed));
  EXPECT_EQ(K3SnmNetCount(), nets) << "the transport kept the net that did not open";
  net->Close();
  EXPECT_EQ(net->GetStatus(), unsigned(KyConnection::kReleased));
  bool closed = false;
  for (auto& e : Drain(app_)) closed = closed || (e->GetType() == 1003 && e->GetSender() == net);
  EXPECT_TRUE(closed);
  delete net;
  Drain(app_);
}

// A listening TCP line whose port another socket holds tells its handler of
// the failed bind at the first try, with the port and the system's error;
// the default handler tells the application (kEvBindFailed, from the line).
// The line's own failure is reported only once its tries are used up (none
// here).
TEST_F(Transport, TcpLineThatCannotBindItsPortTellsItsHandler) {
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  struct BindNoting : KyHandlerConnection {
    std::atomic<int> binds{0};
    std::atomic<unsigned> port{0};
    std::atomic<int> error{0};
    void OnBindError(KyConnection* c, unsigned p, int e) override {
      port = p;
      error = e;
      ++binds;
      KyHandlerConnection::OnBindError(c, p, e);
    }
  } handler;
  struct NoBindRetries {
    NoBindRetries() { KtlSetBindRetries(0); }
    ~NoBindRetries() { KtlSetBindRetries(29); }
  } noRetries;
  HeldPort held(SOCK_STREAM);
  auto* line = new KyConnectionLineTcp(&handler, nullptr);
  line->SetReceivePort(held.port());
  line->SetSendPort(held.port());
  line->Open();  // its failure may be reported before the open returns
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line->GetStatus() == KyConnection::kOpening && std::chrono::steady_clock::now() < until)
    usleep(10000);
  EXPECT_EQ(line->GetStatus(), unsigned(KyConnection::kFailed));
  EXPECT_EQ(handler.binds.load(), 1);
  EXPECT_EQ(handler.port.load(), held.port());
  EXPECT_EQ(handler.error.load(), EADDRINUSE);
  line->Close();
  std::vector<unsigned> ports;
  for (auto& e : Drain(app_))
    if (e->GetType() == KyApp::kEvBindFailed && e->GetSender() == line)
      ports.push_back(e->GetParamMajor());
  EXPECT_EQ(ports, std::vector<unsigned>{unsigned{held.port()}});
  delete line;
  Drain(app_);
}

// The binds of the transport's sockets on one port, counted (POSIX sockets
// otherwise).
namespace bindcount {
std::atomic<unsigned> gPort{0};
std::atomic<int> gTries{0};
int CountingBind(int fd, const sockaddr* address, socklen_t length) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (in->sin_family == AF_INET && ntohs(in->sin_port) == gPort.load()) ++gTries;
  return KtlSocketPosixApi()->bind(fd, address, length);
}
const KtlSocketApi* Api() {
  static const KtlSocketApi api = [] {
    KtlSocketApi a = *KtlSocketPosixApi();
    a.bind = CountingBind;
    return a;
  }();
  return &api;
}
}  // namespace bindcount

// A listening TCP line still trying to bind a port another socket holds
// (once a second, 29 times more) stops trying once it is closed: its close
// does not wait for the tries to run out, and the line is released.
TEST_F(Transport, TcpLineClosedWhileTryingItsBindStopsTrying) {
  KtlSocketSetBackend(bindcount::Api());
  struct PosixAgain {
    ~PosixAgain() { KtlSocketSetBackend(nullptr); }
  } posixAgain;
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  HeldPort held(SOCK_STREAM);
  bindcount::gPort = held.port();
  bindcount::gTries = 0;
  struct BindNoting : KyHandlerConnection {
    std::atomic<int> binds{0};
    void OnBindError(KyConnection*, unsigned, int) override { ++binds; }
  } handler;
  auto* line = new KyConnectionLineTcp(&handler, nullptr);
  line->SetReceivePort(held.port());
  line->SetSendPort(held.port());
  line->Open();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (handler.binds.load() == 0 && std::chrono::steady_clock::now() < until) usleep(10000);
  ASSERT_EQ(handler.binds.load(), 1);
  line->Close();
  EXPECT_EQ(line->GetStatus(), unsigned(KyConnection::kReleased));
  EXPECT_GE(bindcount::gTries.load(), 1);
  EXPECT_LT(bindcount::gTries.load(), 30) << "the close waited for every try";
  delete line;
  Drain(app_);
}

// A serial line through a modem: each command written to the modem and
// each line it answers reach the application as event 1301 whose text
// starts with "> " (written, major parameter 1) or "< " (read, 0).
TEST_F(Transport, ModemStringsReachTheApplication) {
  KtlSerialSetBackend(KtlSerialMemoryApi());
  KtlSerialMemAddModem(platform::SystemPath("/dev/zmodem0"), {{"ATD", "BUSY"}});
  ASSERT_EQ(app_.GetKtl().OpenProtocol(KyKtl::kSerial), 0);
  KyHandlerConnection handler;
  auto* line = new KyConnectionLineSerial(&handler, nullptr);
  line->SetStringSetup1("ATZ");
  line->SetStringDial("atd");
  line->SetStringHangup("ATH0");
  ASSERT_EQ(line->Open("/dev/zmodem0", "5551234", false), 0);
  std::vector<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto has = [&](const std::string& t) {
    return std::find(seen.begin(), seen.end(), t) != seen.end();
  };
  while (!has("0 < BUSY") && std::chrono::steady_clock::now() < until) {
    for (auto& e : Drain(app_))
      if (e->GetType() == KyConnectionLineSerial::kEventModemString) {
        EXPECT_EQ(e->GetSender(), line);
        seen.push_back(std::to_string(e->GetParamMajor()) + " " +
                       static_cast<const char*>(e->GetDataPointer()));
      }
    usleep(10000);
  }
  // The failed call is reported before the line closes; then the line is
  // closed (the modem is hung up) and released before it goes.
  for (int i = 0; i < 6000 && line->GetStatus() == KyConnection::kOpening; ++i) usleep(10000);
  line->Close();
  for (int i = 0; i < 6000 && line->GetStatus() != KyConnection::kReleased; ++i) usleep(10000);
  Drain(app_);
  delete line;
  Drain(app_);
  KtlSerialMemReset();
  KtlSerialSetBackend(nullptr);
  const std::vector<std::string> want{"1 > ATZ", "0 < OK", "1 > ATD5551234", "0 < BUSY"};
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), want);
}

// A lost connection closes the sessions that run on it; without sessions,
// a gateway's active session or a relay client's login on that line is told
// (11009) and the connection is left to its owner; a connection of nobody's
// is closed.
TEST_F(Transport, LostConnectionClosesItsSessionsOrTellsItsOwner) {
  KyHandlerConnection handler;
  IdleConnection carrying(&handler), gatewayLine(&handler), loose(&handler);
  FakeSession onIt(1, &carrying), elsewhere(2, &loose);
  FakeSession gatewaySession(3);
  gatewaySession.status = 1;
  FakeGateway gateway;
  gateway.session = &gatewaySession;
  gatewayLine.SetUserPointer(&gateway);
  app_.AddSession(&onIt);
  app_.AddSession(&elsewhere);

  app_.ProcessEventI(new KyEvent(&app_, 1014, 4040, 2, 0u, &carrying));
  EXPECT_EQ(onIt.closes.load(), 1);
  EXPECT_EQ(elsewhere.closes.load(), 0);

  app_.ProcessEventI(new KyEvent(&app_, 1014, 4041, 2, 0u, &gatewayLine));
  auto events = Drain(app_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetType(), 11009u);
  EXPECT_EQ(events[0]->GetReceiver(), &gatewaySession);
  EXPECT_EQ(gatewayLine.GetStatus(), unsigned(KyConnection::kCreated));

  // A relay client's line: the login on that line (an earlier ticket's) is
  // told, not the newer ticket's login on another line.
  struct TwoLoginRelay : FakeRelay {
    KySession* GetSession() override { return logins.front(); }
    std::vector<KySession*> GetLogins() override { return logins; }
    std::vector<KySession*> logins;
  } relay;
  IdleConnection relayLine(&handler), newerLine(&handler);
  FakeSession earlier(4, &relayLine), newer(5, &newerLine);
  earlier.status = newer.status = 6;
  relay.logins = {&newer, &earlier};
  relayLine.SetUserPointer(&relay);
  app_.ProcessEventI(new KyEvent(&app_, 1014, 4043, 2, 0u, &relayLine));
  events = Drain(app_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetType(), 11009u);
  EXPECT_EQ(events[0]->GetReceiver(), &earlier);

  app_.Kill();
  app_.ProcessEventI(new KyEvent(&app_, 1014, 4042, 2, 0u, &loose));
  for (int i = 0; i < 6000 && loose.GetStatus() != KyConnection::kReleased; ++i) usleep(10000);
  EXPECT_EQ(loose.GetStatus(), unsigned(KyConnection::kReleased));
  Drain(app_);
}

// A session closed while the transport has marked one of its blocks done
// but has not yet run the block's post: the close must not return (after it
// the session may be deleted) until that post has run.
struct PostWindow {
  KySessionSingle* session = nullptr;
  const DCB* watched = nullptr;
  std::thread closer;
  std::atomic<bool> closed{false};
  std::atomic<bool> posted{false};
  bool closedFirst = false;
  int waitTicks = 200;
};
PostWindow* gWindow = nullptr;

void CloseInThePostWindow(DCB* dcb) {
  PostWindow* w = gWindow;
  if (w == nullptr || dcb != w->watched) return;
  w->closer = std::thread([w] {
    w->session->Close(true);
    w->closed = true;
  });
  // The close gets ample time to return (beyond its wait for blocks the
  // transport still holds); it must not while this post waits.
  for (int i = 0; i < w->waitTicks && !w->closed.load(); ++i) usleep(10000);
  w->closedFirst = w->closed.load();
}

struct PostNoting : KyHandlerSession {
  explicit PostNoting(PostWindow* w) : window(w) {}
  int OnOpenOk(KySession*) override { return 0; }
  int OnOpenError(KySession*, unsigned) override {
    window->posted = true;
    return 0;
  }
  PostWindow* window;
};

// Also while another of the session's blocks is still held by the
// transport (here the auxiliary one, as if its request never ended).
TEST_F(Transport, SessionCloseWaitsForAPostAlreadyUnderWay) {
  for (bool otherHeld : {false, true}) {
    SCOPED_TRACE(otherHeld ? "another block held" : "no other block held");
    PostWindow window;
    if (otherHeld) window.waitTicks = 800;
    PostNoting handler(&window);
    KySessionSingle s(nullptr, &handler);
    ASSERT_EQ(s.Listen(nullptr), 0);
    if (otherHeld) s.GetAuxDCB()->dcb.DCbRetCode = 0xFF;
    // The session counts as open, as after its call's post.
    KySessionSingle::Block open{};
    open.dcb.DCbCmd = DCB_CMD_CALL;
    open.owner = &s;
    KySessionSingle::ktlSessionPostFunction(&open.dcb);
    ASSERT_EQ(s.GetStatus(), unsigned(KySessionSingle::kOpen));
    window.session = &s;
    window.watched = &s.GetRecvDCB()->dcb;
    gWindow = &window;
    K2xSetPostHookForTesting(CloseInThePostWindow);
    // The transport posts the listen as cancelled.
    DCB cancel{};
    cancel.DCbCmd = DCB_CMD_CANCEL;
    cancel.DCbBuffer = const_cast<DCB*>(window.watched);
    Ktl2Submit(&cancel);
    K2xSetPostHookForTesting(nullptr);
    gWindow = nullptr;
    ASSERT_TRUE(window.closer.joinable()) << "the listen was not posted";
    window.closer.join();
    EXPECT_FALSE(window.closedFirst) << "the close returned before the post ran";
    EXPECT_TRUE(window.posted.load());
    EXPECT_EQ(s.GetStatus(), unsigned(KySessionSingle::kClosed));
    Drain(app_);
  }
}

// A session that only listens ends its listen when it is closed, and when
// it is destroyed unclosed, before its blocks go: level 2 must hold no
// listen of it any more (it would post the listen into freed memory).
TEST_F(Transport, ClosedOrDestroyedListeningSessionLeavesNoListen) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "destroyed");
    KyHandlerSession handler;
    auto* s = new KySessionSingle(nullptr, &handler);
    ASSERT_EQ(s->Listen(nullptr), 0);
    const void* listen = &s->GetRecvDCB()->dcb;
    if (close) {
      EXPECT_EQ(s->Close(true), 0);
      EXPECT_EQ(s->GetStatus(), unsigned(KySessionSingle::kClosed));
    }
    delete s;
    DCB cancel{};
    cancel.DCbCmd = DCB_CMD_CANCEL;
    cancel.DCbBuffer = const_cast<void*>(listen);
    EXPECT_EQ(Ktl2Submit(&cancel), 38) << "the listen is still queued";
    Drain(app_);
  }
}

}  // namespace
