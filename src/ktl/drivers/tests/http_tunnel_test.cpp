// Level-2 records through the HTTP tunnel between two transport stacks:
// directly and through proxies (real squid and tinyproxy, and a Python fake
// proxy for the answers real proxies do not give).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../../../../tests/peers/proxies/proxy_peers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/drivers/tests/held_sockets.hpp"
#include "ktl/drivers/tests/http_roads.hpp"
#include "ktl/drivers/tests/l2_flow.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

using namespace drvtest;

namespace {

const std::vector<size_t> kSizes = {1, 700, 20000, 65000};

// Readies `net` to call the tunnel server on 127.0.0.1:`port` directly.
void AimAt(Net& net, u16 port) {
  KtlTcpConfig& c = net.Part()->tcp;
  SetText(c.localText, "127.0.0.1");
  SetText(c.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
  c.sendPort = port;
  c.maxInCount = 1;
  c.useHttp = 1;
}

class HttpTunnel : public ::testing::Test {
 protected:
  void SetUp() override { KtlRegisterStandardDrivers(); }
  TestRoot root;
};

TEST_F(HttpTunnel, DirectRoadCarriesRecordsBothWays) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  KtlHttpInfo info = KtlHttpGetInfo(pair.Client().Cb());
  EXPECT_EQ(info.peerVersion, 1309u);
  EXPECT_NE(info.clientId, 0u);
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_EQ(pair.Exchange(kSizes), "");
  KtlHttpInfo server = KtlHttpGetInfo(pair.Server().Cb());
  EXPECT_EQ(server.activeRecords, 1);
  EXPECT_EQ(server.clientId, info.clientId);
}

// An owner that hangs the calling net up from the lost-tunnel report
// itself, on the driver thread that saw the tunnel end (the server went
// away): the hang-up must not wait for that thread, and the thread must not
// touch the tunnel afterwards.
TEST_F(HttpTunnel, HangUpFromTheLostTunnelReportCompletes) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  pair.Client().Cb()->K0CbNoMoreSessionPost = [](K0Cb* n) { KtlNetHangUp(n); };
  pair.Server().HangUp();
  EXPECT_TRUE(pair.Client().WaitStatus(K0ST_CLOSED, 60000))
      << "status " << int(pair.Client().Cb()->K0CbStatus);
}

// The server goes while a call of the client's waits for its answer, with
// tries that would take minutes: the call ends as soon as the tunnel is
// gone, as over a plain TCP line.
TEST_F(HttpTunnel, ACallWaitingWhenTheServerGoesEndsAtOnce) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  ASSERT_EQ(pair.Connect(), "");
  const KtlAddr peer = static_cast<KyCb*>(pair.CallPort())->KyPeer;
  std::vector<u8> request(KX_PAC_LONG_HDR + 64, 0);
  std::memcpy(request.data() + 10, &peer, 8);
  request[3] = 8;
  request[KTL_RPC_ID_POS] = 0x77;  // a procedure nobody serves
  request[KTL_RPC_SUBID_POS] = 1;
  L2Block call;
  call.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  call.dcb.DCbBuffer = request.data();
  call.dcb.DCbBufLen = static_cast<u16>(KX_PAC_LONG_HDR + 8);
  DcbSetU16(&call.dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&call.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(request.size()));
  DcbSetU16(&call.dcb, DCB_POS_RPC_TIMEOUT, 1800);
  DcbSetU8(&call.dcb, DCB_POS_RPC_TRIES, 3);
  pair.SubmitA(&call);
  pair.Server().HangUp();
  ASSERT_TRUE(WaitFor([&] { return call.posts.load() != 0; }, 20000));
  EXPECT_EQ(call.dcb.DCbRetCode, KTLRC_SESSION_ABORTED);
  EXPECT_EQ(DcbGetU16(&call.dcb, DCB_POS_ANSWERS_RECEIVED), 0);
}

// Packets of level-2 records through the tunnel client: a record's packets
// travel together in one request from its first (flags 0x11 at offset 0)
// to its last (0x91). A record given up after its first packet and sent
// again (retransmission bit 0x08 set, after a NAK or a time-out) never
// sends that 0x91: the packets already collected go with the next packet,
// nothing waits for an end that does not come.
TEST_F(HttpTunnel, APacketGroupGivenUpDoesNotHoldTheLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<u8, u16>> packets;  // flags, offset
  };
  const Case cases[] = {
      {"whole group", {{0x11, 0}, {0x11, 4}, {0x91, 8}}},
      {"sent again after the first packet", {{0x11, 0}, {0x19, 0}, {0x99, 4}}},
      {"last packet sent again", {{0x11, 0}, {0x99, 4}}},
      {"next record's group", {{0x11, 0}, {0x11, 0}, {0x91, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack a, b;
    ASSERT_EQ(a.OpenProt(KTL_PROT_TCP), 0);
    ASSERT_EQ(b.OpenProt(KTL_PROT_TCP), 0);
    const u16 port = FreePort();
    Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
    KtlTcpConfig& sc = server.Part()->tcp;
    SetText(sc.localText, "127.0.0.1");
    sc.recvPort = port;
    sc.maxInCount = 1;
    sc.useHttp = 1;
    server.Listen();
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 60000));
    AimAt(client, port);
    client.Call();
    ASSERT_TRUE(client.WaitStatus(K0ST_SESSION, 60000));
    ASSERT_TRUE(server.WaitStatus(K0ST_SESSION, 60000));
    const u8 zero[6] = {0};
    std::vector<std::string> sent;
    for (const auto& [flags, offset] : c.packets) {
      sent.push_back("part " + std::to_string(sent.size()));
      std::vector<u8> p = DataPacket(zero, client.Cb()->K0CbOwnStation, sent.back(), flags);
      p[5] = static_cast<u8>(offset & 0xFF);
      p[6] = static_cast<u8>(offset >> 8);
      ASSERT_TRUE(client.Send(p));
    }
    std::vector<std::string> got;
    WaitFor(
        [&] {
          while (a.Caught().Count() > 0) got.push_back(Body(a.Caught().Pop()));
          return got.size() >= sent.size();
        },
        60000);
    // Requests on different connections may overtake each other.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent);
  }
}

// The calling net hung up under a flow of records, directly and through the
// tunnel: the listening stack's port ends with the hang-up of the lost
// station's ports that its own level 2 serves, posting its blocks on its
// service thread while the calling side still holds others. The flow
// returns only once every block it submitted is back, so that its blocks
// may go; repeated, as the posts race the hang-up.
TEST_F(HttpTunnel, NetHungUpUnderAFlowGivesEveryBlockBack) {
  for (bool http : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(http ? "tunnel" : "plain line") + " round " + std::to_string(round));
      TunnelPair pair(http);
      ASSERT_TRUE(pair.StartServer());
      pair.StartClient(0);
      ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 30000));
      ASSERT_EQ(pair.Connect(), "");
      auto flow = std::make_unique<Flow>();
      flow->sender = pair.StackA();
      flow->receiver = pair.StackB();
      flow->sendPort = pair.CallPort();
      flow->recvPort = pair.ListenPort();
      flow->size = 20000;
      std::atomic<int> ran{-1};
      std::thread runner([&] { ran = flow->Run(1000000, 8) ? 1 : 0; });
      const bool flowing = WaitFor([&] { return flow->received.load() >= 16; }, 30000);
      pair.Client().HangUp();
      runner.join();
      EXPECT_TRUE(flowing);
      EXPECT_EQ(ran.load(), 0) << "the run ends with the session";
      {
        std::lock_guard<std::mutex> hold(flow->mu);
        EXPECT_EQ(flow->live, 0u) << "blocks still queued when the run returned";
      }
      flow.reset();
    }
  }
}

// An owner that hangs the calling net up from the client's open report,
// which the client's connect thread sends while it goes on serving the
// tunnel: the hang-up completes.
TEST_F(HttpTunnel, HangUpFromTheClientsOpenReportCompletes) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0, 0, true, 0, [](K0Cb* n) { KtlNetHangUp(n); });
  EXPECT_TRUE(pair.Client().WaitStatus(K0ST_CLOSED, 60000))
      << "status " << int(pair.Client().Cb()->K0CbStatus);
}

constexpr const char* kUser = "guest7";
constexpr const char* kPassword = "s3cret-pw";

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FakeProxyScript() {
  std::string dir = ZELVO_TEST_DATA_DIR;  // <source>/src/ktl/drivers/tests/data
  return dir.substr(0, dir.rfind("/src/")) + "/tests/peers/proxies/fake_proxy.py";
}

// A road through a proxy: ok means records pass both ways; otherwise the
// tunnel fails with the authentication error.
struct ProxyRoad {
  const char* name;
  bool ok;
  std::vector<i32> callbacks;  // statuses the application is given, in order
};

void RunRoad(const ProxyRoad& road, proxypeers::Proxy* proxy) {
  SCOPED_TRACE(road.name);
  ASSERT_NE(proxy, nullptr) << "proxy did not start";
  ProxyLogin login(kUser, kPassword);
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(proxy->Port(), login.Handle());
  if (!road.ok) {
    ASSERT_TRUE(pair.Client().WaitStatus(K0ST_FAILED, 60000));
    EXPECT_EQ(pair.Client().Cb()->K0CbHdErr, 304);
  } else {
    ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 60000))
        << "status " << int(pair.Client().Cb()->K0CbStatus) << " error "
        << pair.Client().Cb()->K0CbHdErr;
    ASSERT_EQ(pair.Connect(), "");
    EXPECT_EQ(pair.Exchange(kSizes), "");
  }
  EXPECT_EQ(login.Statuses(), road.callbacks);
}

TEST_F(HttpTunnel, SquidRoads) {
  if (!proxypeers::Installed("/usr/sbin/squid")) GTEST_SKIP() << "squid not installed";
  struct Case {
    ProxyRoad road;
    proxypeers::SquidAuth auth;
  };
  const Case cases[] = {
      {{"basic", true, {KTL_HTTPCB_BASIC}}, proxypeers::SquidAuth::Basic},
      {{"digest MD5 only: no usable line", false, {}}, proxypeers::SquidAuth::Digest},
      {{"digest and basic: basic", true, {KTL_HTTPCB_BASIC}}, proxypeers::SquidAuth::DigestBasic},
      {{"ntlm only: negotiation, then refused", false, {KTL_HTTPCB_NTLM}},
       proxypeers::SquidAuth::Ntlm},
      {{"ntlm and basic: basic", true, {KTL_HTTPCB_BASIC}}, proxypeers::SquidAuth::NtlmBasic},
  };
  for (const Case& c : cases) {
    auto squid = proxypeers::StartSquid(c.auth, kUser, kPassword);
    RunRoad(c.road, squid.get());
  }
}

TEST_F(HttpTunnel, TinyproxyRoadReopensClosedConnections) {
  if (!proxypeers::Installed("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
  auto proxy = proxypeers::StartTinyproxy(kUser, kPassword);
  RunRoad({"tinyproxy basic", true, {KTL_HTTPCB_BASIC}}, proxy.get());
}

// A relay between client and server that reads the requests and notes the
// flags of the packets each request body carries.
class RequestWatch {
 public:
  explicit RequestWatch(u16 serverPort) : server_(serverPort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listen(listen_, 16);
    threads_.emplace_back([this] { Accept(); });
  }
  ~RequestWatch() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  u16 Port() const { return port_; }
  // The flags of the packets of each data request so far.
  std::vector<std::vector<u8>> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  void Accept() {
    while (!stop_) {
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(server_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(c);
      fds_.push_back(s);
      threads_.emplace_back([this, c, s] { Requests(c, s); });
      threads_.emplace_back([c, s] {
        char b[65536];
        ssize_t n;
        while ((n = recv(s, b, sizeof b, 0)) > 0)
          if (send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        shutdown(c, SHUT_RDWR);
      });
    }
  }
  void Requests(int c, int s) {
    HttpScanner scan;
    scan.acceptRequests = true;
    scan.read = [&](u8* b, size_t n) -> int {
      ssize_t r = recv(c, b, n, 0);
      if (r > 0 && send(s, b, static_cast<size_t>(r), MSG_NOSIGNAL) != r) return -1;
      return static_cast<int>(r);
    };
    std::vector<u8> buffer(KTL_TCP_MAX_PACKET + 65636);
    int current = -1;
    while (true) {
      HttpScanResult item = scan.Next(buffer.data(), KTL_TCP_MAX_PACKET);
      if (item.kind == HttpItem::Closed) break;
      std::lock_guard<std::mutex> l(mu_);
      if (item.kind == HttpItem::Header) {
        current = -1;
      } else if (item.kind == HttpItem::Packet) {
        if (current < 0) {
          current = static_cast<int>(bodies_.size());
          bodies_.emplace_back();
        }
        bodies_[current].push_back(buffer[1]);
      }
    }
    shutdown(s, SHUT_RDWR);
  }
  u16 server_, port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<std::vector<u8>> bodies_;
};

TEST_F(HttpTunnel, PacketGroupTravelsInOneRequest) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  RequestWatch watch(pair.ServerPort());
  pair.StartClient(watch.Port(), 0, false);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  ASSERT_EQ(pair.Connect(), "");
  // A record larger than one packet leaves as a group: first packet 0x11,
  // last 0x91; every request that opens a group also closes it.
  ASSERT_EQ(pair.Exchange({65000, 60000}), "");
  int groups = 0;
  for (const auto& body : watch.Bodies()) {
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] != 0x11) continue;
      ++groups;
      size_t end = k;
      while (end < body.size() && body[end] != 0x91) ++end;
      EXPECT_LT(end, body.size()) << "a group left open at the end of a request";
      k = end;
    }
  }
  EXPECT_GE(groups, 2);
}

TEST_F(HttpTunnel, FakeProxyRoads) {
  const struct {
    ProxyRoad road;
    const char* mode;
  } cases[] = {
      {{"basic on 401", true, {KTL_HTTPCB_BASIC}}, "basic401"},
      {{"basic on 407", true, {KTL_HTTPCB_BASIC}}, "basic407"},
      {{"digest MD5-sess with opaque", true, {KTL_HTTPCB_DIGEST}}, "digest"},
      {{"digest auth-int only, then basic", true, {KTL_HTTPCB_BASIC}}, "authint-basic"},
      {{"a 502 on one request", true, {}}, "bad502"},
      {{"HTTP/1.0 without Connection line", true, {}}, "http10"},
      {{"hostile NTLM challenge", false, {KTL_HTTPCB_NTLM}}, "ntlm-hostile"},
  };
  for (const auto& c : cases) {
    auto proxy = proxypeers::StartFakeProxy(FakeProxyScript(), c.mode, kUser, kPassword);
    RunRoad(c.road, proxy.get());
  }
}

// Tunnel state is per tunnel: a tunnel through an authenticating proxy and
// a direct one run side by side in one process, each with its own records.
TEST_F(HttpTunnel, TunnelsSideBySideKeepTheirOwnState) {
  auto proxy = proxypeers::StartFakeProxy(FakeProxyScript(), "digest", kUser, kPassword);
  ASSERT_NE(proxy, nullptr);
  ProxyLogin login(kUser, kPassword);
  TunnelPair viaProxy, direct;
  ASSERT_TRUE(viaProxy.StartServer());
  ASSERT_TRUE(direct.StartServer());
  viaProxy.StartClient(proxy->Port(), login.Handle());
  direct.StartClient(0);
  ASSERT_TRUE(viaProxy.Client().WaitStatus(K0ST_SESSION, 60000));
  ASSERT_TRUE(direct.Client().WaitStatus(K0ST_SESSION, 60000));
  ASSERT_EQ(viaProxy.Connect(), "");
  ASSERT_EQ(direct.Connect(), "");
  std::string a, b;
  std::thread t([&] { a = viaProxy.Exchange({1, 30000}); });
  b = direct.Exchange({30000, 1});
  t.join();
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  // The direct tunnel never asked for credentials.
  for (int s : KtlHttpGetInfo(direct.Client().Cb()).authState) EXPECT_NE(s, 5);
  EXPECT_EQ(login.Statuses(), std::vector<i32>{KTL_HTTPCB_DIGEST});
}

class HttpTunnelServer : public HttpTunnel {
 protected:
  void SetUp() override {
    HttpTunnel::SetUp();
    ASSERT_TRUE(pair.StartServer());
  }
  KtlHttpInfo Info() { return KtlHttpGetInfo(pair.Server().Cb()); }
  // Opens a tunnel with CONNECT and checks its answer.
  std::unique_ptr<RawTunnelConn> Open(u32 id) {
    auto c = std::make_unique<RawTunnelConn>(pair.ServerPort());
    EXPECT_TRUE(c->Request(id, 1, "CONNECT"));
    std::string answer = c->Response();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nServer: KTL1309\r\nContent-Length: 7\r\n", 0), 0u)
        << answer;
    return c;
  }
  TunnelPair pair;
};

// The listening net's owner hangs the net up from the report of a tunnel
// its client ended (a no-more-session packet), on the receive thread that
// read the packet: the hang-up must not wait for that thread.
TEST_F(HttpTunnelServer, HangUpFromTheEndedTunnelReportCompletes) {
  auto c = Open(0x0BADF00D);
  ASSERT_TRUE(WaitFor([&] { return Info().activeRecords == 1; }));
  pair.Server().Cb()->K0CbNoMoreSessionPost = [](K0Cb* n) { KtlNetHangUp(n); };
  u8 packet[26];
  KtlBuildNoMoreSessionPacket(packet);
  HttpRequestSpec r;
  r.uriHost = r.host = "127.0.0.1";
  r.clientId = 0x0BADF00D;
  r.record = 2;
  r.contentLength = sizeof packet;
  ASSERT_TRUE(c->Send(buildHTTPrequest(r) + std::string(packet, packet + sizeof packet)));
  EXPECT_TRUE(pair.Server().WaitStatus(K0ST_CLOSED, 60000))
      << "status " << int(pair.Server().Cb()->K0CbStatus);
}

TEST_F(HttpTunnelServer, ConnectionsAttachToTheirTunnel) {
  auto first = Open(0x00C0FFEE);
  ASSERT_TRUE(WaitFor([&] { return Info().clientId == 0x00C0FFEEu; }));
  // Five more connections of the same tunnel take slots 1 to 5.
  std::vector<std::unique_ptr<RawTunnelConn>> more;
  for (u32 k = 0; k < 5; ++k) {
    more.push_back(std::make_unique<RawTunnelConn>(pair.ServerPort()));
    ASSERT_TRUE(more.back()->Request(0x00C0FFEE, 2 + k, "DUMMY"));
    ASSERT_TRUE(WaitFor([&] { return Info().slotState[k + 1] >= 3; })) << "slot " << k + 1;
  }
  EXPECT_EQ(Info().activeRecords, 1);
  // With all six busy, the next ones are stacked, at most 32.
  for (u32 k = 0; k < KTL_HTTP_MAX_STACK + 3; ++k) {
    more.push_back(std::make_unique<RawTunnelConn>(pair.ServerPort()));
    ASSERT_TRUE(more.back()->Request(0x00C0FFEE, 10 + k, "DUMMY"));
  }
  ASSERT_TRUE(WaitFor([&] { return Info().stacked == KTL_HTTP_MAX_STACK; }));
  EXPECT_TRUE(more.back()->Closed());
  EXPECT_EQ(Info().stacked, KTL_HTTP_MAX_STACK);
  EXPECT_EQ(Info().activeRecords, 1);
}

TEST_F(HttpTunnelServer, NewTunnelsAndUnknownContinuations) {
  auto a = Open(0x11111111);
  // Client ID 0 with record 1 opens a tunnel of its own.
  auto b = Open(0);
  EXPECT_TRUE(WaitFor([&] { return Info().activeRecords == 2; }));
  const struct {
    u32 id;
    u32 record;
  } refused[] = {{0, 5}, {0x22222222, 3}};
  for (const auto& r : refused) {
    RawTunnelConn c(pair.ServerPort());
    ASSERT_TRUE(c.Request(r.id, r.record, "DUMMY"));
    EXPECT_TRUE(c.Closed()) << r.id << "/" << r.record;
  }
  EXPECT_EQ(Info().activeRecords, 2);
}

class HttpTunnelServerForcedClose : public HttpTunnelServer {
 protected:
  void SetUp() override {
    root.SetIni("[KTL]\nForceProxyConnectionClose=1\n");
    HttpTunnelServer::SetUp();
  }
};

// The server, and tunnels started in the test, with the request and
// response headers they send and read in their trace (LogRequests,
// LogResponses), which goes to the file copy "ktl.txt" in the root.
class HttpTunnelServerLogged : public HttpTunnelServer {
 protected:
  void SetUp() override {
    root.SetIni(
        "[KTL]\nLogToFile=2\nLogFile=ktl.txt\n[HTTP]\nLogRequests=TRUE\nLogResponses=TRUE\n");
    K3HlpCloseLogFile();  // the file copy reads its settings afresh
    HttpTunnelServer::SetUp();
  }
  void TearDown() override {
    // The pair's end traces nowhere, and the root is left empty.
    root.SetIni("");
    K3HlpCloseLogFile();
    std::remove(TracePath().c_str());
  }
  static std::string TracePath() { return std::string(std::getenv("ZELVO_ROOT")) + "/ktl.txt"; }
  static std::string Trace() {
    std::ifstream in(TracePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Fails on a trace line that a text from outside (marked "[forged]") started.
  static void ExpectNoForgedLine(const std::string& trace) {
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
      EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
  }
};

// A request header and an escape record come from the peer: traced
// escaped, a line break in them cannot start a trace line of its own, nor a
// quote end a field.
TEST_F(HttpTunnelServerLogged, RequestHeadersAndEscapesReadAreTracedEscaped) {
  RawTunnelConn c(pair.ServerPort());
  HttpRequestSpec r;
  r.uriHost = "127.0.0.1";
  r.host = "127.0.0.1\n[forged] line \"x\"";
  r.clientId = 0x0BADF00D;
  r.record = 1;
  r.escape = "CONNECT";
  r.contentLength = 9;
  ASSERT_TRUE(c.Send(buildHTTPrequest(r)));
  ASSERT_EQ(c.Response().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(Trace().find("HTTP request<POST http://127.0.0.1/ktp/0BADF00D/1 HTTP/1.1\\r\\n"
                         "Host: 127.0.0.1\\n[forged] line \\\"x\\\"\\r\\n"),
            std::string::npos)
      << Trace();
  ASSERT_TRUE(c.Request(0x0BADF00D, 2, "DUMMY\n[forged] escape \"x\"\x85"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Trace().find("Read esc<DUMMY\\n[forged] escape \\\"x\\\"\\x85>") !=
               std::string::npos;
      },
      30000))
      << Trace();
  ExpectNoForgedLine(Trace());
}

// A tunnel server of the test's own on a port it holds: it takes one
// connection, answers each whole request with the next of `answers`, then
// waits for the client to go.
class AnsweringServer {
 public:
  explicit AnsweringServer(std::vector<std::string> answers)
      : listener_(SOCK_STREAM), thread_([this, answers] { Serve(answers); }) {}
  ~AnsweringServer() { thread_.join(); }
  u16 Port() const { return listener_.port(); }

 private:
  void Serve(const std::vector<std::string>& answers) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    const int conn = accept(listener_.fd(), nullptr, nullptr);
    timeval tv{30, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char b[4096];
    ssize_t got;
    for (const std::string& answer : answers) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos &&
             (got = recv(conn, b, sizeof b, 0)) > 0)
        in.append(b, static_cast<size_t>(got));
      if (end == std::string::npos) break;
      const size_t size = end + 4 + HttpParseHeader(in.substr(0, end + 4)).contentLength;
      while (in.size() < size && (got = recv(conn, b, sizeof b, 0)) > 0)
        in.append(b, static_cast<size_t>(got));
      if (in.size() < size) break;
      in.erase(0, size);
      send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    while (recv(conn, b, sizeof b, 0) > 0) {
    }
    close(conn);
  }
  testports::HeldPort listener_;
  std::thread thread_;
};

// An answer carrying one escape record.
std::string EscapeAnswer(const std::string& name, const std::string& lines = "") {
  return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(name.size() + 2) +
         "\r\n\r\n" + HttpEscapeRecord(name);
}

// The first answer of an older server: the single-socket exchange follows.
const std::string kOlderServersFirstAnswer = EscapeAnswer("DUMMY", "Server: KTL920\r\n");

// The tunnel client's own request headers carry the host of its URL, which
// a relay may have named, and it reads the response headers and escape
// records of whatever answers, in either exchange: all traced escaped.
TEST_F(HttpTunnelServerLogged, HeadersTheClientSendsAndReadsAreTracedEscaped) {
  const std::string escape = "DUMMY\n[forged] escape \"x\"\x85";
  const std::string forged = EscapeAnswer(escape, "Via: 1.1 relay\n[forged] via\xC2\x85\r\n");
  const struct {
    const char* name;
    std::vector<std::string> answers;  // one to each request, in turn
  } cases[] = {
      {"a server of this generation", {forged}},
      {"an older server: the single-socket exchange", {kOlderServersFirstAnswer, forged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K3HlpCloseLogFile();
    std::remove(TracePath().c_str());
    Stack stack;
    ASSERT_EQ(stack.OpenProt(KTL_PROT_TCP), 0);
    AnsweringServer server(c.answers);
    ASSERT_NE(server.Port(), 0);
    const std::string port = std::to_string(server.Port());
    const std::string escapeTraced = "Read esc<DUMMY\\n[forged] escape \\\"x\\\"\\x85>";
    std::string trace;
    {
      Net client(stack, KTL_PROT_TCP);
      AimAt(client, server.Port());
      const std::string url = "http://relay.example\n[forged] host \"x\":" + port + "/";
      client.Part()->tcp.httpUrl = url.c_str();
      client.Call();
      WaitFor([&] { return Trace().find(escapeTraced) != std::string::npos; }, 30000);
      trace = Trace();
    }
    EXPECT_NE(trace.find("HTTPPOST<POST http://relay.example\\n[forged] host \\\"x\\\":" + port +
                         "/ktp/"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\\r\\nHost: relay.example\\n[forged] host \\\"x\\\":" + port),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("HTTP response<HTTP/1.1 200 OK\\r\\n"
                         "Via: 1.1 relay\\n[forged] via\\u0085\\r\\nContent-Length: " +
                         std::to_string(escape.size() + 2) + ">"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(escapeTraced), std::string::npos) << trace;
    ExpectNoForgedLine(trace);
  }
}

// An older server that, taking turns, answers a request twice: an answer
// that came to no request is traced as the peer's fault, but for the
// server's probe of the path (TEST), which comes on its own.
TEST_F(HttpTunnelServerLogged, AnAnswerToNoRequestIsTracedAsThePeersFault) {
  const std::string fault =
      "HTTP answer (200) to no request: the peer answered more than it was asked";
  for (const char* second : {"TWICE", "TEST"}) {
    SCOPED_TRACE(second);
    K3HlpCloseLogFile();
    std::remove(TracePath().c_str());
    Stack stack;
    ASSERT_EQ(stack.OpenProt(KTL_PROT_TCP), 0);
    AnsweringServer server({kOlderServersFirstAnswer + EscapeAnswer(second)});
    ASSERT_NE(server.Port(), 0);
    const std::string read = std::string("Read esc<") + second + ">";
    std::string trace;
    {
      Net client(stack, KTL_PROT_TCP);
      AimAt(client, server.Port());
      const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
      client.Part()->tcp.httpUrl = url.c_str();
      client.Call();
      WaitFor([&] { return Trace().find(read) != std::string::npos; }, 30000);
      trace = Trace();
    }
    ASSERT_NE(trace.find(read), std::string::npos) << trace;
    if (std::string(second) == "TEST") {
      EXPECT_EQ(trace.find(fault), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace.find(fault), trace.rfind(fault)) << trace;
      EXPECT_NE(trace.find(fault, trace.find(read)), std::string::npos) << trace;
    }
  }
}

TEST_F(HttpTunnelServerForcedClose, AbandonedStackedConnectionClosesIdleOnes) {
  auto first = Open(0x0000F00D);
  std::vector<std::unique_ptr<RawTunnelConn>> more;
  for (u32 k = 0; k < 5; ++k) {
    more.push_back(std::make_unique<RawTunnelConn>(pair.ServerPort()));
    ASSERT_TRUE(more.back()->Request(0x0000F00D, 2 + k, "DUMMY"));
    ASSERT_TRUE(WaitFor([&] { return Info().slotState[k + 1] >= 3; })) << "slot " << k + 1;
  }
  // Surplus requests are answered: read those answers.
  for (auto& c : more)
    if (c->Readable(0)) {
      EXPECT_NE(c->Response(), "");
    }
  // A seventh connection finds every slot taken and is stacked. Nobody
  // frees a slot for it: after a second the idle answered connections are
  // closed so that it gets one, and responses close their connections.
  auto stacked = std::make_unique<RawTunnelConn>(pair.ServerPort());
  ASSERT_TRUE(stacked->Request(0x0000F00D, 7, "DUMMY"));
  ASSERT_TRUE(WaitFor([&] { return Info().stacked == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Info().stacked == 0; }, 30000));
  more.push_back(std::move(stacked));
  more.push_back(std::move(first));
  bool closing = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& c : more)
          if (c->Readable(0)) {
            std::string answer = c->Response();
            if (answer.find("Connection: Close\r\n") != std::string::npos) closing = true;
          }
        return closing;
      },
      30000));
}

TEST_F(HttpTunnelServer, StackedEarlierRequestGetsASlotDuringTheOrderWait) {
  auto first = Open(0x0BADF00D);
  std::vector<std::unique_ptr<RawTunnelConn>> more;
  for (u32 k = 0; k < 5; ++k) {
    more.push_back(std::make_unique<RawTunnelConn>(pair.ServerPort()));
    ASSERT_TRUE(more.back()->Request(0x0BADF00D, 2 + k, "DUMMY"));
    ASSERT_TRUE(WaitFor([&] { return Info().slotState[k + 1] >= 3; })) << "slot " << k + 1;
  }
  // The next request in order arrives on a seventh connection and is
  // stacked; a later one waits for it on slot 0. Nobody else frees a slot:
  // the server closes one for the stacked connection.
  auto next = std::make_unique<RawTunnelConn>(pair.ServerPort());
  ASSERT_TRUE(next->Request(0x0BADF00D, 7, "DUMMY"));
  ASSERT_TRUE(WaitFor([&] { return Info().stacked == 1; }));
  ASSERT_TRUE(first->Request(0x0BADF00D, 12, "DUMMY"));
  EXPECT_TRUE(WaitFor([&] { return Info().stacked == 0; }, 30000));
  EXPECT_EQ(Info().activeRecords, 1);
}

// The server's answer on one connection written by the thread of another
// (a surplus request answered so that the proxy does not time it out), with
// the writer slow to come back from its write: the client's next request
// on that connection is read before the writer goes on, and must still be
// taken as waiting for its answer.
class HttpTunnelServerSlowWriter : public HttpTunnel {
 protected:
  void SetUp() override {
    KtlSocketSetBackend(heldsockets::HeldSockets::Api());
    HttpTunnel::SetUp();
    pair = std::make_unique<TunnelPair>();
    ASSERT_TRUE(pair->StartServer());
  }
  void TearDown() override {
    heldsockets::HeldSockets::The().Disarm();
    pair.reset();
    KtlSocketSetBackend(nullptr);
  }
  std::unique_ptr<TunnelPair> pair;
};

TEST_F(HttpTunnelServerSlowWriter, ARequestReadBeforeItsConnectionWasMarkedAnsweredIsAnswered) {
  const u32 id = 0x5EEDF00D;
  auto waiting = [&] {
    int n = 0;
    for (int state : KtlHttpGetInfo(pair->Server().Cb()).slotState) n += state >= 5;
    return n;
  };
  std::vector<std::unique_ptr<RawTunnelConn>> conns;
  conns.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
  ASSERT_TRUE(conns[0]->Request(id, 1, "CONNECT"));
  ASSERT_NE(conns[0]->Response(), "");
  // Three requests wait at the server, one on each connection ...
  u32 record = 2;
  std::vector<int> open;  // requests without an answer, per connection
  for (int k = 0; k < 3; ++k) {
    if (k > 0) conns.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
    ASSERT_TRUE(conns[k]->Request(id, record++, "DUMMY"));
    open.push_back(1);
    ASSERT_TRUE(WaitFor([&] { return waiting() == k + 1; })) << k;
  }
  // ... and a fourth makes one too many: its thread answers another's.
  heldsockets::HeldSockets::The().Arm(heldsockets::Side::kServer, true);
  conns.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
  ASSERT_TRUE(conns[3]->Request(id, record++, "DUMMY"));
  open.push_back(1);
  // The first connection answered asks again at once; answers read.
  bool askedAgain = false;
  auto readAnswers = [&] {
    for (size_t k = 0; k < conns.size(); ++k)
      while (open[k] > 0 && conns[k]->Readable(0)) {
        ASSERT_NE(conns[k]->Response(), "");
        --open[k];
        if (!askedAgain) {
          askedAgain = true;
          ASSERT_TRUE(conns[k]->Request(id, record++, "DUMMY"));
          ++open[k];
        }
      }
  };
  auto unanswered = [&] {
    int n = 0;
    for (int o : open) n += o;
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        readAnswers();
        return heldsockets::HeldSockets::The().Met() == 1;
      },
      30000));
  // Every request without an answer waits at the server for one.
  EXPECT_TRUE(WaitFor(
      [&] {
        readAnswers();
        return waiting() == unanswered();
      },
      10000))
      << waiting() << " waiting at the server, " << unanswered() << " unanswered";
}

// The client's connection pool through the test socket layer: a
// connection is never closed under its reader while it is inside an answer
// or a request on it is unanswered, and no request goes behind an
// unanswered one on its connection (see HeldSockets).
class HttpTunnelPool : public HttpTunnel {
 protected:
  void SetUp() override {
    KtlSocketSetBackend(heldsockets::HeldSockets::Api());
    Held().Reset();
    Held().CheckPool();
    HttpTunnel::SetUp();
  }
  void TearDown() override {
    Held().Disarm();
    KtlSocketSetBackend(nullptr);
  }
  static heldsockets::HeldSockets& Held() { return heldsockets::HeldSockets::The(); }
};

// The reader of the tunnel's first answer is slow, as on a busy machine:
// once it has handled the header (the connect thread sees the tunnel up
// and sends its first polls meanwhile), or once it has read the answer's
// last byte, before it handles it. Every record arrives, and no connection
// was closed under its reader.
TEST_F(HttpTunnelPool, ASlowReaderOfTheFirstAnswerLosesNothing) {
  const struct {
    const char* name;
    heldsockets::Point point;
  } cases[] = {
      {"after the header", heldsockets::Point::kInBody},
      {"before the answer is handled", heldsockets::Point::kAfterAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held().Reset();
    heldsockets::ReaderHold hold;
    hold.point = c.point;
    hold.answer = 1;
    Held().HoldReaders(hold);
    TunnelPair pair;
    ASSERT_TRUE(pair.StartServer());
    pair.StartClient(0);
    ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
    ASSERT_EQ(pair.Connect(), "");
    EXPECT_EQ(pair.Exchange(kSizes), "");
    EXPECT_EQ(Held().ReadersHeld(), 1);
    EXPECT_EQ(Held().Faults(), "");
  }
}

// A proxy may close a connection just as a request goes out on it: the
// write fails. The connection is dropped, its body goes again on another
// and the tunnel goes on.
TEST_F(HttpTunnelPool, ARequestWhoseConnectionClosedAsItWentGoesAgain) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  ASSERT_EQ(pair.Connect(), "");
  Held().FailNextRequest(16);  // a data request: escape requests are shorter
  EXPECT_EQ(pair.Exchange(kSizes), "");
  EXPECT_EQ(Held().RequestsFailed(), 1);
  EXPECT_EQ(pair.Client().Cb()->K0CbStatus, K0ST_SESSION)
      << "error " << pair.Client().Cb()->K0CbHdErr;
  EXPECT_EQ(Held().Faults(), "");
}

// A proxy whose credential cache expires in mid-session answers a data
// request with 407 although its credentials are good: the slot logs in
// again (its LOGIN alone on its connection) and the challenged request's
// body goes again, not only after level 2 gives up on it.
TEST_F(HttpTunnelPool, ADataRequestChallengedInMidSessionGoesAgainAfterTheLogin) {
  auto proxy = proxypeers::StartFakeProxy(FakeProxyScript(), "stale-basic407", kUser, kPassword);
  ASSERT_NE(proxy, nullptr);
  ProxyLogin login(kUser, kPassword);
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(proxy->Port(), login.Handle());
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 60000))
      << "status " << int(pair.Client().Cb()->K0CbStatus) << " error "
      << pair.Client().Cb()->K0CbHdErr;
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_EQ(pair.Exchange({1, 700, 20000, 65000, 1, 700}), "");
  // Level 2 may have sent the record again before the tunnel did (its
  // timer is short): the tunnel's own copy may come after the exchange.
  const std::string log = proxy->Dir() + "/stdout.log";
  ASSERT_NE(FileText(log).find("challenged data\n"), std::string::npos) << FileText(log);
  EXPECT_TRUE(WaitFor(
      [&] { return FileText(log).find("challenged data sent again") != std::string::npos; }, 30000))
      << FileText(log);
  // The first login was the application's; the later one used its credentials.
  EXPECT_EQ(login.Statuses(), std::vector<i32>{KTL_HTTPCB_BASIC});
  EXPECT_EQ(Held().Faults(), "");
}

TEST_F(HttpTunnelServer, RequestNumberedFarAheadWaitsOnlyBriefly) {
  auto first = Open(0x0BADCAFE);
  RawTunnelConn ahead(pair.ServerPort());
  // Numbered far ahead of the next expected request: the wait for the
  // missing ones is bounded, so the request gets its turn (an unbounded
  // wait of (n - expected + 20) steps of 50 ms would hold it for days).
  ASSERT_TRUE(ahead.Request(0x0BADCAFE, 5000000, "DUMMY"));
  ASSERT_TRUE(first->Request(0x0BADCAFE, 5000001, "DUMMY"));
  ASSERT_TRUE(WaitFor([&] { return Info().slotState[0] == 5 && Info().slotState[1] == 5; }, 30000));
  // CLOSE ends the tunnel and frees its record.
  RawTunnelConn closer(pair.ServerPort());
  ASSERT_TRUE(closer.Request(0x0BADCAFE, 5000002, "CLOSE"));
  EXPECT_TRUE(WaitFor([&] { return Info().activeRecords == 0; }, 30000));
}

}  // namespace
