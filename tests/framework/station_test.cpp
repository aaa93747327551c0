// Two stations on the framework, each a process with its own transport:
// this test program and a ky_station peer, joined by a TCP line on
// 127.0.0.1. Covers the line's open reports on both sides, the lost peer,
// browsing for the peer's name, its help service and the name-server start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../peers/ky_station/test_line.hpp"
#include "../peers/proxies/proxy_peers.hpp"
#include "../looping_app.hpp"
#include "../child_process.hpp"
#include "../peer_process.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"
#include "ktl/kel/kel_kex.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;

// Lines and events collected from another thread, waited for by prefix.
using Journal = testpeers::Journal;
using testpeers::LinkRandomDevices;

// This station's own installation root (devices and settings), made for
// the run before any thread starts and removed at exit.
const std::string& OwnRoot() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* root = [] {
    if (const char* set = std::getenv("ZELVO_ROOT")) return new std::string(set);
    char dir[] = "/tmp/kytestrootXXXXXX";
    auto* made = new std::string(mkdtemp(dir) != nullptr ? dir : "");
    if (!made->empty()) {
      setenv("ZELVO_ROOT", made->c_str(), 1);
      mkdir((*made + "/dev").c_str(), 0755);
      std::atexit([] {
        if (std::system(("rm -rf '" + OwnRoot() + "'").c_str()) != 0) {
        }
      });
    }
    return made;
  }();
  return *root;
}
const bool gOwnRootMade = !OwnRoot().empty();

// A ky_station process with its standard input and output on pipes.
class Peer {
 public:
  // `prepare` gets the peer's installation root before the peer starts.
  explicit Peer(const std::vector<std::string>& args,
                const std::function<void(const std::string& root)>& prepare = nullptr)
      : process_(Argv(args), "/tmp/kystationXXXXXX", prepare) {}
  void Kill() { process_.Kill(); }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KY_STATION_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testpeers::PeerProcess process_;

 public:
  Journal& journal = process_.journal;
};

// The application of this process: records its events and messages.
class RecordingApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr) {
      journal.Add("EVENT " + std::to_string(e->GetType()) + " " +
                  std::to_string(e->GetParamMajor()) + " " + std::to_string(e->GetParamMinor()));
      if ((e->GetType() == 3 || e->GetType() == 4) && e->GetDataPointer() != nullptr)
        journal.Add(std::string("MSG ") + static_cast<const char*>(e->GetDataPointer()));
    }
    return KyApp::ProcessEventI(e);
  }
  void OnOpenServiceQns(unsigned found) override {
    journal.Add("QNSFOUND " + std::to_string(found));
  }
  Journal journal;
};

class Stations : public ::testing::Test {
 protected:
  void SetUp() override {
    looping::Start(app_, loop_, "KYTEST");
  }
  void TearDown() override {
    looping::Stop(*app_, loop_);
    peer_.reset();
    looping::Release(app_);
  }
  // This station listens; a peer calls it. Both report the open line.
  void Connect(std::vector<std::string> peerArgs) {
    app_->journal.Clear();
    const uint16_t port = kystation::FreeLoopbackPort();
    // The application deletes the line and its handler when the line has closed.
    line_ = new kystation::TestTcpLine(new KyHandlerConnection, "127.0.0.1", port, "", 0);
    line_->SetName("TESTLISTEN");
    line_->SetAddress("127.0.0.1");
    ASSERT_EQ(line_->Open(true), 0);
    app_->AddConnection(line_);
    // The peer calls only once the line listens: a call that comes first is
    // refused.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!kystation::LoopbackPortListening(port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(kystation::LoopbackPortListening(port)) << app_->journal.All();
    peerArgs.insert(peerArgs.end(), {"--call", std::to_string(port)});
    peer_ = std::make_unique<Peer>(peerArgs);
    ASSERT_NE(app_->journal.Wait("EVENT 1001 "), "") << app_->journal.All() << "peer:\n"
                                                     << peer_->journal.All();
    ASSERT_NE(peer_->journal.Wait("EVENT 1001 "), "") << peer_->journal.All();
  }

  std::unique_ptr<RecordingApp> app_;
  std::thread loop_;
  kystation::TestTcpLine* line_ = nullptr;
  std::unique_ptr<Peer> peer_;
};

// The listening side reports "now connected" with its address, the calling
// side "connected to" the address it called; killing the peer reports the
// lost line with the net of this station's line, so only that net is hung up.
TEST_F(Stations, LineOpensOnBothSidesAndALostPeerNamesTheNet) {
  Connect({"--name", "KYPEER"});
  EXPECT_NE(app_->journal.Wait("MSG Connection TESTLISTEN: 127.0.0.1 now connected."), "");
  EXPECT_NE(peer_->journal.Wait("MSG Connection PEERCALL connected to 127.0.0.1:"), "");
  EXPECT_TRUE(line_->IsOpen());
  const unsigned net = line_->GetTransportNet();
  peer_->Kill();
  const std::string lost = app_->journal.Wait("EVENT 1014 ");
  ASSERT_NE(lost, "");
  EXPECT_EQ(lost.substr(0, 11 + std::to_string(net).size() + 1),
            "EVENT 1014 " + std::to_string(net) + " ");
}

// A browse finds the peer under its transport name; its help service answers
// a help request sent to the station found.
TEST_F(Stations, BrowseFindsThePeerAndItsHelpServiceAnswers) {
  Connect({"--name", "KYPEER", "--help-service"});
  std::unique_ptr<KyList<KyStation*>> found(KyConnection::BrowseI(0, "KYPEER", true, 3, 4, 0, 1));
  ASSERT_NE(found, nullptr);
  ASSERT_GE(found->GetCount(), 1);
  KyStation* peer = found->GetAt(0);
  EXPECT_STREQ(peer->GetName(), "KYPEER");
  EXPECT_TRUE(app_->HelpRequest(peer, "HELPDESK", "please call back", true, 3, 0));
  EXPECT_NE(peer_->journal.Wait("HELP please call back"), "");
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);
  // Nobody has this name.
  std::unique_ptr<KyList<KyStation*>> none(
      KyConnection::BrowseI(0, "NOSUCHNAME", true, 1, 4, 0, 1));
  EXPECT_EQ(none, nullptr);
}

// The name-server start: a station that serves names is found (17001), one
// that does not is not (17002), and a name nobody has is not (17002); once
// both answers are in (17003) the found servers are installed in the
// transport and the hook learns how many were found.
TEST_F(Stations, NameServersAreFoundCheckedAndInstalled) {
  struct Case {
    bool serves;
    unsigned status;
    const char* answer;
    const char* found;
  };
  for (const Case& k :
       {Case{true, KyQnsClient::kFound, "MSG Name server KYQNS found", "QNSFOUND 1"},
        Case{false, KyQnsClient::kNotNameServer, "MSG Name server KYQNS not found",
             "QNSFOUND 0"}}) {
    SCOPED_TRACE(k.serves);
    std::vector<std::string> args{"--name", "KYQNS"};
    if (k.serves) args.push_back("--name-server");
    Connect(args);
    KyString ns("TESTNS", false), s1("KYQNS", false), s2("NOBODYHERE", false);
    ASSERT_TRUE(app_->SetNameServers(nullptr, ns, s1, s2, 0));
    EXPECT_FALSE(app_->SetNameServers(nullptr, ns, s1, s2, 0));  // answers pending
    ASSERT_NE(app_->journal.Wait(k.found), "");
    EXPECT_TRUE(app_->journal.Has(k.answer));
    EXPECT_TRUE(app_->journal.Has("MSG Name server NOBODYHERE not found"));
    EXPECT_EQ(app_->GetNameClient(0)->GetStatus(), k.status);
    EXPECT_EQ(app_->GetNameClient(1)->GetStatus(), unsigned(KyQnsClient::kNobody));
    EXPECT_EQ(app_->GetKtl().HasNameClients(), k.serves);
    if (k.serves) {
      EXPECT_EQ(
          app_->GetNameClient(0)->GetStation().GetAttributes() & KyQnsClient::kNameServerAttribute,
          KyQnsClient::kNameServerAttribute);
      EXPECT_NE(app_->journal.Wait("MSG Name server(s) activated: KYQNS "), "");
      // The browse time-out is kept within 1 to 30 seconds.
      for (auto [asked, used] : {std::pair<unsigned, unsigned>{0, 1}, {45, 30}, {7, 7}}) {
        KyQnsClient c;
        ASSERT_TRUE(c.Initialize("KYQNS"));
        ASSERT_TRUE(c.Start(asked));
        EXPECT_FALSE(c.Start(asked));  // already running
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (c.IsRunning() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(c.IsRunning());
        EXPECT_EQ(c.GetBrowseTimeout(), used);
      }
    }
    if (Ky::IsLive(line_)) app_->RemoveConnection(line_, true);
    peer_.reset();
    app_->UnsetNameServers();
  }
}

// What a calling session's handler saw: its callbacks and the records that
// arrived. Owned by the test; the handler goes with the session.
struct SessionLog {
  Journal journal;
  std::mutex m;
  std::vector<std::vector<unsigned char>> records;
  std::vector<unsigned char> Record(std::size_t i) {
    std::lock_guard<std::mutex> g(m);
    return i < records.size() ? records[i] : std::vector<unsigned char>{};
  }
};

// Records its session's callbacks and keeps receiving.
class RecordingSession : public KyHandlerSession {
 public:
  explicit RecordingSession(SessionLog* log) : log_(log) {}
  int OnOpenOk(KySession* s) override {
    log_->journal.Add("OPEN");
    s->Receive(0, nullptr);
    return 0;
  }
  int OnOpenError(KySession*, unsigned e) override {
    log_->journal.Add("OPENERR " + std::to_string(e));
    return 0;
  }
  int OnSendOk(KySession*) override {
    log_->journal.Add("SENT");
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    const unsigned char* d = single->GetReceiveBuffer();
    {
      std::lock_guard<std::mutex> g(log_->m);
      log_->records.emplace_back(d, d + single->GetNumBytesReceived());
    }
    log_->journal.Add("RECORD " + std::to_string(single->GetNumBytesReceived()));
    s->Receive(0, nullptr);
    return 0;
  }
  int OnReceiveError(KySession* s, unsigned e) override {
    log_->journal.Add("RECVERR " + std::to_string(e));
    s->CloseThread(true);
    return 0;
  }

 private:
  SessionLog* log_;
};

// A session between the two stations: the peer listens on its TCP line with
// a session that echoes records; this station calls the peer by name on a
// TCP line of its own.
class SessionStations : public Stations {
 protected:
  // Starts the peer listening with `peerArgs` and opens this station's
  // TCP line to it.
  void OpenLine(std::vector<std::string> peerArgs) {
    const uint16_t port = kystation::FreeLoopbackPort();
    for (const char* a : {"--name", "KYPEER", "--listen"}) peerArgs.emplace_back(a);
    peerArgs.push_back(std::to_string(port));
    peer_ = std::make_unique<Peer>(peerArgs);
    ASSERT_NE(peer_->journal.Wait("READY "), "") << peer_->journal.All();
    tcp_ = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
    tcp_->SetName("TESTCALL");
    tcp_->SetSendPort(port);
    tcp_->SetTimeOut(20);
    ASSERT_EQ(tcp_->Open(("127.0.0.1:" + std::to_string(port)).c_str(), false), 0);
    app_->AddConnection(tcp_);
    ASSERT_NE(app_->journal.Wait("EVENT 1001 "), "") << app_->journal.All() << "peer:\n"
                                                     << peer_->journal.All();
  }
  void Call() {
    ASSERT_NO_FATAL_FAILURE(OpenLine({"--session"}));
    ASSERT_NO_FATAL_FAILURE(OpenSession(tcp_));
  }
  // Calls the peer's echoing session by name over `line`.
  void OpenSession(KyConnection* line) {
    // The application removes and deletes the session (and its handler)
    // once it closed.
    session_ = new KySessionSingle(line, new RecordingSession(&log_));
    app_->AddSession(session_);
    ASSERT_EQ(session_->AllocSendBuffers(32768), 0);
    ASSERT_EQ(session_->AllocReceiveBuffers(32768), 0);
    ASSERT_EQ(session_->Open("KYPEER", 0, 0), 0);
    ASSERT_NE(log_.journal.Wait("OPEN"), "");
    ASSERT_EQ(session_->GetStatus(), unsigned(KySessionSingle::kOpen));
    ASSERT_NE(peer_->journal.Wait("SESSION OPEN KYTEST"), "");
  }
  // Records of the given sizes go to the echoing peer, each with `Send` and
  // with `AppendNullAndSend`: the peer sees the zero byte(s) the send
  // appended, and echoes the record back unchanged.
  void EchoRecords(std::initializer_list<unsigned> sizes) {
    std::size_t index = 0;
    for (unsigned n : sizes) {
      for (bool twoZeros : {false, true}) {
        SCOPED_TRACE(std::to_string(n) + (twoZeros ? " AppendNullAndSend" : " Send"));
        unsigned char* block = nullptr;
        unsigned char* buffer = session_->GetNextSendBuffer(&block, n);
        ASSERT_NE(buffer, nullptr);
        for (unsigned i = 0; i < n; ++i)
          buffer[i] = static_cast<unsigned char>(1 + (i * 7 + n) % 251);
        std::vector<unsigned char> sent(buffer, buffer + n);
        const int rc = twoZeros ? session_->AppendNullAndSend(buffer, n, block)
                                : session_->Send(buffer, n, block, true);
        ASSERT_EQ(rc, 0);
        const unsigned arrives = n + (twoZeros ? 2 : 1);
        ASSERT_NE(peer_->journal.Wait("RECV " + std::to_string(arrives) + " 0"), "")
            << peer_->journal.All();
        peer_->journal.Clear();
        ASSERT_NE(log_.journal.Wait("RECORD " + std::to_string(arrives)), "");
        log_.journal.Clear();
        std::vector<unsigned char> back = log_.Record(index++);
        sent.push_back(0);
        if (twoZeros) sent.push_back(0);
        EXPECT_EQ(back, sent);
      }
    }
  }
  void TearDown() override {
    // Closed first, so that no completion still runs when the application
    // deletes the session and its handler.
    if (Ky::IsLive(session_)) {
      session_->Close(true);
      app_->RemoveSession(session_, true);
    }
    Stations::TearDown();
  }
  SessionLog log_;
  KySessionSingle* session_ = nullptr;
  KyConnectionLineTcp* tcp_ = nullptr;
};

// Records from 1 byte to 20 KB go both ways: the peer sees each with the
// zero byte(s) the send appended, and echoes it back unchanged.
TEST_F(SessionStations, RecordsBothWaysCarryTheirZeroBytes) {
  Call();
  EchoRecords({1u, 3u, 1000u, 5199u, 5200u, 20480u});
}

// Record mode alternates the send buffers 1, 2, 1; the third request waits
// while the first buffer's send is still outstanding and gets that buffer
// once its send completed.
TEST_F(SessionStations, ThirdSendBufferWaitsForTheFirstSend) {
  Call();
  unsigned char *block1 = nullptr, *block2 = nullptr;
  unsigned char* first = session_->GetNextSendBuffer(&block1, 100);
  unsigned char* second = session_->GetNextSendBuffer(&block2, 100);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  auto third = std::async(std::launch::async, [&] {
    unsigned char* b = nullptr;
    return session_->GetNextSendBuffer(&b, 100);
  });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "the third buffer did not wait";
  std::memset(second, 'b', 10);
  ASSERT_EQ(session_->Send(second, 10, block2, true), 0);
  ASSERT_NE(peer_->journal.Wait("RECV 11 0"), "");
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "buffer 2 is not the third";
  std::memset(first, 'a', 10);
  ASSERT_EQ(session_->Send(first, 10, block1, true), 0);
  ASSERT_EQ(third.wait_for(kWait), std::future_status::ready);
  unsigned char* again = third.get();
  EXPECT_EQ(again, first);
  session_->ReleaseBuffer(again);
}

// A tunnelled line's handler: notes each HTTP exception and answers a
// proxy's challenge with the credentials.
class ProxyLoginHandler : public KyHandlerConnection {
 public:
  ProxyLoginHandler(Journal* journal, std::string user, std::string password)
      : journal_(journal), user_(std::move(user)), password_(std::move(password)) {}
  void OnHttpException(_KY_HTTP_EXCEPTION_DATA* d, KyConnection* c) override {
    journal_->Add("HTTP " + std::to_string(d->status) + " " + d->method + " " + d->realm +
                  (d->user == c ? " line" : " other"));
    static_cast<KyConnectionLineTcp*>(c)->Login(user_.c_str(), password_.c_str());
  }

 private:
  Journal* journal_;
  std::string user_, password_;
};

// A TCP line tunnelled through HTTP and a squid that wants Basic
// credentials: the proxy's challenge reaches the line's handler on the event
// loop (event 1101), its Login answers it, the line opens and a session's
// records flow through the tunnel both ways.
TEST_F(SessionStations, TunnelledLineThroughSquidLogsInAndCarriesRecords) {
  if (!proxypeers::Installed("/usr/sbin/squid")) GTEST_SKIP() << "squid not installed";
  const std::string user = "guest7", password = "s3cret-pw";
  auto squid = proxypeers::StartSquid(proxypeers::SquidAuth::Basic, user, password);
  ASSERT_NE(squid, nullptr) << "squid did not start";
  const uint16_t port = kystation::FreeLoopbackPort();
  peer_ = std::make_unique<Peer>(std::vector<std::string>{"--session", "--http", "--name",
                                                          "KYPEER", "--listen",
                                                          std::to_string(port)});
  ASSERT_NE(peer_->journal.Wait("READY "), "") << peer_->journal.All();
  Journal http;
  tcp_ = new KyConnectionLineTcp(new ProxyLoginHandler(&http, user, password), nullptr);
  tcp_->SetName("TESTHTTP");
  tcp_->SetUseHttp(true);
  tcp_->SetUrlHttp(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
  tcp_->SetSendPort(squid->Port());
  tcp_->SetTimeOut(20);
  ASSERT_EQ(tcp_->Open(("127.0.0.1:" + std::to_string(squid->Port())).c_str(), false), 0);
  app_->AddConnection(tcp_);
  ASSERT_NE(http.Wait("HTTP 2 basic zelvo line"), "") << http.All();
  ASSERT_NE(app_->journal.Wait("EVENT 1001 "), "") << http.All();
  EXPECT_NE(tcp_->GetHttpNet(), nullptr);
  ASSERT_NO_FATAL_FAILURE(OpenSession(tcp_));
  EchoRecords({1u, 1000u, 20480u});
}

// A socat pty pair joined like a null-modem cable, with one end linked
// into each of two installation roots' "/dev"; stopped with the object.
class PtyPair {
 public:
  // socat keeps none of this process's descriptors: it must not hold the
  // test's pipes and lines to its peers open.
  PtyPair(const std::string& linkA, const std::string& linkB)
      : a_(linkA),
        b_(linkB),
        socat_({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_}, {}, false,
               true) {}
  ~PtyPair() {
    socat_.Terminate();
    unlink(a_.c_str());
    unlink(b_.c_str());
  }
  // Whether both ends exist (waits for socat to make them).
  bool Ready() const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string a_, b_;
  testpeers::ChildProcess socat_;
};

// A session over a serial line: the peer listens with an echoing session on
// its end of a null-modem pty pair, this station calls it by name over its
// own end; records go both ways.
TEST_F(SessionStations, SessionOverANullModemSerialLine) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  ASSERT_FALSE(OwnRoot().empty());
  ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kSerial), 0);
  std::unique_ptr<PtyPair> pty;
  bool ready = false;
  peer_ = std::make_unique<Peer>(
      std::vector<std::string>{"--name", "KYPEER", "--session", "--serial", "ttyPEER"},
      [&](const std::string& peerRoot) {
        pty = std::make_unique<PtyPair>(OwnRoot() + "/dev/ttyTEST", peerRoot + "/dev/ttyPEER");
        ready = pty->Ready();
      });
  ASSERT_TRUE(ready) << "socat did not make the pty pair";
  ASSERT_NE(peer_->journal.Wait("READY "), "") << peer_->journal.All();
  auto* serial = new KyConnectionLineSerial(new KyHandlerConnection, nullptr);
  serial->SetName("TESTSERIAL");
  serial->SetNullModem(true);
  serial->SetDataRate(115200);
  ASSERT_EQ(serial->Open("/dev/ttyTEST", nullptr, false), 0);
  app_->AddConnection(serial);
  ASSERT_NE(app_->journal.Wait("EVENT 1001 "), "") << app_->journal.All();
  ASSERT_NO_FATAL_FAILURE(OpenSession(serial));
  EchoRecords({1u, 700u, 3000u});
  session_->Close(true);
  app_->RemoveSession(session_, true);
  app_->RemoveConnection(serial, true);
  peer_.reset();
}

// A peer that goes away takes the line with it; the session on that line
// closes and asks the application to remove it, which deletes it.
TEST_F(SessionStations, LostPeerClosesTheSession) {
  Call();
  peer_->Kill();
  ASSERT_NE(app_->journal.Wait("EVENT 1014 "), "");
  ASSERT_NE(app_->journal.Wait("EVENT 10802 "), "");
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (Ky::IsLive(session_) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Ky::IsLive(session_));
}

// Two stations on TCP/IP nets with distinct ports, opened with broadcast
// lists (one entry too long, so empty): a browse of this station finds the
// peer over the nets.
TEST_F(Stations, UdpNetsBetweenStationsOnDistinctPorts) {
  ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kTcpIp), 0);
  const uint16_t mine = kystation::FreeLoopbackPort();
  uint16_t theirs = kystation::FreeLoopbackPort();
  while (theirs == mine) theirs = kystation::FreeLoopbackPort();
  peer_ = std::make_unique<Peer>(std::vector<std::string>{
      "--name", "KYUDPPEER", "--udp", std::to_string(theirs), std::to_string(mine)});
  ASSERT_NE(peer_->journal.Wait("READY "), "") << peer_->journal.All();
  ASSERT_NE(peer_->journal.Wait("EVENT 1001 "), "");
  auto* udp = new KyConnectionNetUdp(new KyHandlerConnection);
  udp->SetName("TESTUDP");
  udp->SetReceivePort(mine);
  udp->SetSendPort(theirs);
  KyList<KyBroadcastAddress> list;
  for (const std::string& t : {std::string("127.0.0.1:") + std::to_string(theirs),
                               std::string("127.0.0.1:") + std::to_string(theirs),
                               std::string(300, 'x')})
    list.Add(KyBroadcastAddress(t.c_str()));
  ASSERT_EQ(udp->Open(true, true, &list), 0);
  app_->AddConnection(udp);
  ASSERT_NE(app_->journal.Wait("EVENT 1001 "), "");
  std::unique_ptr<KyList<KyStation*>> found;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (found == nullptr && std::chrono::steady_clock::now() < until)
    found.reset(KyConnection::BrowseI(0, "KYUDPPEER", true, 2, 4, 0, 1));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->GetAt(0)->GetName(), "KYUDPPEER");
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);
}

}  // namespace

namespace {

// A calling session that opens its streams on a thread of its own once the
// call is through: key request first, then the stream allocations.
class StreamCaller : public KySessionSingle {
 public:
  using KySessionSingle::KySessionSingle;
  ~StreamCaller() override {
    if (opener_.joinable()) opener_.join();
  }
  bool AllocStreamsInMainThread() override {
    opener_ = std::thread([this] {
      AllocEncryptKeys(nullptr);
      FinalizeCallPost(true);
    });
    return true;
  }

 private:
  std::thread opener_;
};

// Collects the records of a stream with two-byte length records.
class StreamRecords : public KyHandlerSession {
 public:
  explicit StreamRecords(SessionLog* log) : log_(log) {}
  int OnOpenOk(KySession* s) override {
    log_->journal.Add("OPEN");
    s->Receive(2, nullptr);
    return 0;
  }
  int OnOpenError(KySession*, unsigned e) override {
    log_->journal.Add("OPENERR " + std::to_string(e));
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    const unsigned char* d = single->GetReceiveBuffer();
    if (wantLength_) {
      std::uint16_t len = 0;
      std::memcpy(&len, d, 2);
      wantLength_ = false;
      s->Receive(len, nullptr);
      return 0;
    }
    {
      std::lock_guard<std::mutex> g(log_->m);
      log_->records.emplace_back(d, d + single->GetNumBytesReceived());
    }
    log_->journal.Add("RECORD");
    wantLength_ = true;
    s->Receive(2, nullptr);
    return 0;
  }
  int OnReceiveError(KySession* s, unsigned e) override {
    log_->journal.Add("RECVERR " + std::to_string(e));
    s->CloseThread(true);
    return 0;
  }

 private:
  SessionLog* log_;
  bool wantLength_ = true;
};

class StreamStations : public SessionStations {
 protected:
  void SetUp() override {
    SessionStations::SetUp();
    const char* root = std::getenv("ZELVO_ROOT");
    LinkRandomDevices(root != nullptr ? root : "");
    bool allowed[8] = {true, true, true, true, true, true, true, true};
    ASSERT_TRUE(app_->InitializeEncryption(3, true, allowed, 0));
  }
  void CallStream(unsigned compression, unsigned encryption) {
    ASSERT_NO_FATAL_FAILURE(
        OpenLine({"--stream", std::to_string(compression), std::to_string(encryption)}));
    session_ = new StreamCaller(tcp_, new StreamRecords(&log_));
    app_->AddSession(session_);
    ASSERT_EQ(session_->AllocSendBuffers(32768), 0);
    ASSERT_EQ(session_->AllocReceiveBuffers(32768), 0);
    session_->SetModeSend(1);
    session_->SetStreamRecordLengthSize(2);
    session_->SetCompression(compression);
    session_->SetEncryption(encryption);
    ASSERT_EQ(session_->Open("KYPEER", 0, 0), 0);
    ASSERT_NE(log_.journal.Wait("OPEN"), "") << peer_->journal.All();
    ASSERT_FALSE(log_.journal.Has("OPENERR")) << peer_->journal.All();
    ASSERT_NE(peer_->journal.Wait("STREAM OPEN KYTEST"), "") << peer_->journal.All();
  }

  // Sends `total` bytes in records with length records and checks that they
  // come back byte for byte. `between` runs before each record and may ask
  // for it to go as a record (which flushes the streams); the last one
  // always does.
  void StreamEcho(unsigned total, const std::function<bool(unsigned offset)>& between) {
    constexpr unsigned kRecord = 4000;
    std::vector<std::vector<unsigned char>> sent;
    for (unsigned off = 0; off < total; off += kRecord) {
      const unsigned n = std::min(kRecord, total - off);
      const bool asRecord = between(off) || off + n >= total;
      unsigned char* block = nullptr;
      unsigned char* buffer = session_->GetNextSendBuffer(&block, n + 1);
      ASSERT_NE(buffer, nullptr);
      for (unsigned i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>((off + i) * 31 >> 3);
      sent.emplace_back(buffer, buffer + n);
      sent.back().push_back(0);
      ASSERT_EQ(session_->Send(buffer, n, block, asRecord), 0);
    }
    const auto until = std::chrono::steady_clock::now() + 4 * kWait;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(log_.m);
        if (log_.records.size() >= sent.size()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "records back: " << log_.records.size();
      ASSERT_FALSE(log_.journal.Has("RECVERR"));
      std::this_thread::sleep_for(20ms);
    }
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(log_.Record(i), sent[i]) << i;
  }
};

// Records with length records go to the peer through its compression and
// encryption streams and come back the same way, byte for byte. The last
// record is sent as a record, which pushes everything out of the streams.
// Each compression value with no encryption, each encryption level with the
// default compression.
class StreamSettings : public StreamStations,
                       public ::testing::WithParamInterface<std::pair<unsigned, unsigned>> {};

TEST_P(StreamSettings, MegabyteComesBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(CallStream(GetParam().first, GetParam().second));
  StreamEcho(1 << 20, [](unsigned) { return false; });
}

// Compression and encryption are reset in the middle of a stream, at once
// or after the next flush (a send as a record): the peer's streams follow
// and every byte still comes back unchanged.
TEST_F(StreamStations, ResetsMidStreamKeepTheBytes) {
  struct Case {
    const char* name;
    void (KySessionSingle::*reset)();
    bool flush;
  };
  for (const Case& c : {Case{"compression at once", &KySessionSingle::ResetCompression, false},
                        Case{"encryption at once", &KySessionSingle::ResetEncryption, false},
                        Case{"compression after flush",
                             &KySessionSingle::ResetCompressionAfterNextFlush, true},
                        Case{"encryption after flush",
                             &KySessionSingle::ResetEncryptionAfterNextFlush, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(CallStream(2, 4));
    KySessionSingle* s = session_;
    const auto reset = c.reset;
    const bool flush = c.flush;
    StreamEcho(256 * 1024, [s, reset, flush](unsigned off) {
      const bool middle = off == 128 * 1000;
      if (middle) (s->*reset)();
      return middle && flush;
    });
    session_->Close(true);
    app_->RemoveSession(session_, true);
    if (Ky::IsLive(tcp_)) app_->RemoveConnection(tcp_, true);
    peer_.reset();
    log_.records.clear();
    log_.journal.Clear();
    app_->journal.Clear();
  }
}

// A calling session that wants encryption from a peer without an
// encryption layer gets no key: its open fails instead of going on
// unencrypted in record mode.
TEST_F(StreamStations, RefusedKeyRequestFailsTheOpen) {
  KySessionSingle::SetKeyWaitForTesting(2000);
  // The peer never answers the key exchange's calls: two tries of a second
  // each instead of three of ten seconds.
  struct ShortKeyCalls {
    KelKeyCallLimits before = KelKeyGetCallLimits();
    ShortKeyCalls() { KelKeySetCallLimits({18, 2}); }
    ~ShortKeyCalls() { KelKeySetCallLimits(before); }
  } shortKeyCalls;
  ASSERT_NO_FATAL_FAILURE(OpenLine({"--session"}));
  session_ = new StreamCaller(tcp_, new StreamRecords(&log_));
  app_->AddSession(session_);
  ASSERT_EQ(session_->AllocSendBuffers(32768), 0);
  ASSERT_EQ(session_->AllocReceiveBuffers(32768), 0);
  session_->SetModeSend(1);
  session_->SetStreamRecordLengthSize(2);
  session_->SetEncryption(4);
  ASSERT_EQ(session_->Open("KYPEER", 0, 0), 0);
  EXPECT_EQ(log_.journal.Wait("OPEN"), "OPENERR 251") << log_.journal.All();
  EXPECT_NE(session_->GetStatus(), unsigned(KySessionSingle::kOpen));
  EXPECT_EQ(session_->GetEncrKeyHandle(), 0u);
  KySessionSingle::SetKeyWaitForTesting(180000);
}

INSTANTIATE_TEST_SUITE_P(CompressionAndEncryption, StreamSettings,
                         ::testing::Values(std::make_pair(0u, 0u), std::make_pair(1u, 0u),
                                           std::make_pair(2u, 0u), std::make_pair(3u, 0u),
                                           std::make_pair(4u, 0u), std::make_pair(5u, 0u),
                                           std::make_pair(1u, 1u), std::make_pair(1u, 2u),
                                           std::make_pair(1u, 3u), std::make_pair(1u, 4u)));

}  // namespace
