// Level-2 records through the HTTP tunnel between two transport stacks:
// directly and through proxies (real squid and tinyproxy, and a Python fake
// proxy for the answers real proxies do not give).
#include <gtest/gtest.h>

#include "../../../../tests/peers/proxies/proxy_peers.hpp"
#include "ktl/drivers/ktl_http.hpp"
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

}  // namespace
