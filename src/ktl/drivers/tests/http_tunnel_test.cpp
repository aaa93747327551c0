// Level-2 records through the HTTP tunnel between two transport stacks:
// directly and through proxies (real squid and tinyproxy, and a Python fake
// proxy for the answers real proxies do not give).
#include <gtest/gtest.h>

#include "../../../../tests/peers/proxies/proxy_peers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/tests/http_roads.hpp"

using namespace drvtest;

namespace {

const std::vector<size_t> kSizes = {1, 700, 20000, 65000};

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

constexpr const char* kUser = "guest7";
constexpr const char* kPassword = "s3cret-pw";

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

// A raw tunnel client connection to the server.
class RawTunnelConn {
 public:
  explicit RawTunnelConn(u16 port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawTunnelConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool Request(u32 id, u32 record, const char* escape) {
    HttpRequestSpec r;
    r.uriHost = r.host = "127.0.0.1";
    r.clientId = id;
    r.record = record;
    r.escape = escape;
    r.contentLength = static_cast<u32>(std::strlen(escape) + 2);
    std::string bytes = buildHTTPrequest(r);
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One response header and its body; "" when the connection was closed.
  std::string Response() {
    std::string text;
    char c;
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd_, &c, 1, 0) != 1) return "";
      text.push_back(c);
    }
    HttpHeader h = HttpParseHeader(text);
    for (u32 i = 0; i < h.contentLength; ++i) {
      if (recv(fd_, &c, 1, 0) != 1) return "";
      text.push_back(c);
    }
    return text;
  }
  // Whether the server closed the connection (without answering).
  bool Closed() {
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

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
