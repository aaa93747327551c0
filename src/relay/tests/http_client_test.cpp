// HTTP request and client against the recording peer: headers, bodies,
// cookies, redirects, certificates and proxies.
#include "relay/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peers/test_ca/test_ca.hpp"
#include "relay/http_request.hpp"
#include "relay/service_client.hpp"
#include "relay_peer.hpp"

namespace {

using relaytest::NetEnv;
using relaytest::RelayPeer;

int Navigate(KYHttpClient& client, const RelayPeer& peer, const std::string& path, const std::string& method = "GET",
             const std::string& scheme = "http", const std::string& host = "127.0.0.1",
             const std::string& certHost = "", bool ignore = false, const char* proxyUser = nullptr,
             const char* proxyPassword = nullptr) {
  client.Navigate(scheme, host, static_cast<short>(peer.Port()), path, method, certHost, ignore, proxyUser,
                  proxyPassword);
  return client.GetResponse().GetHTTPStatus();
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }
  NetEnv env_;
  RelayPeer peer_;
};

TEST_F(HttpClient, HeadersBodiesAndCookies) {
  peer_.Script(R"({"POST /a": [{"status": 200, "body": "hi", "headers": [["X-Empty", ""], ["Set-Cookie", "SID=5; Max-Age=0"]]}],
                   "GET /a": [{"status": 200, "headers": [["Set-Cookie", "SID=5; max-age=0"]]}]})");
  KYHttpClient client;
  client.AddRequestHeader(" Cookie ", " a=1 ");
  client.BodyParts() = {"a=1", "&b=2"};
  ASSERT_EQ(Navigate(client, peer_, "/a", "POST"), 200);
  std::string value = "x";
  EXPECT_TRUE(client.GetResponse().GetHeaderValue("x-empty", value));
  EXPECT_EQ(value, "");
  std::string body;
  EXPECT_TRUE(client.GetResponse().GetContents(body));
  EXPECT_EQ(body, "hi");
  EXPECT_TRUE(client.BodyParts().empty());
  // The case-sensitive max-age test keeps "Max-Age=0" cookies.
  EXPECT_EQ(client.RequestHeaders().at("cookie"), "SID=5; Max-Age=0");

  KYHttpClient get;
  get.BodyParts() = {"ignored"};
  ASSERT_EQ(Navigate(get, peer_, "/a", "GET"), 200);
  EXPECT_TRUE(get.RequestHeaders().empty());
  EXPECT_TRUE(get.BodyParts().empty());
  KYHttpClient put;
  put.BodyParts() = {"ignored"};
  ASSERT_EQ(Navigate(put, peer_, "/a", "PUT"), 200);

  const auto r = peer_.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, "a=1&b=2");
  EXPECT_EQ(r[0].Header("cookie"), "a=1");
  EXPECT_TRUE(r[0].Has("X-XHR-REQUESTED-WITH"));
  EXPECT_EQ(r[1].body, "");
  EXPECT_EQ(r[2].method, "GET");  // any other method is libcurl's GET
  EXPECT_EQ(r[2].body, "");

  // The anti-forgery value comes from the settings when set there.
  env_.Root().Ini("[Relay]\nAntiForgeryValue=Other20CharValue0001\n");
  KYHttpClient configured;
  Navigate(configured, peer_, "/a");
  EXPECT_EQ(peer_.Requests().back().Header("X-XHR-REQUESTED-WITH"), "Other20CharValue0001");
}

TEST_F(HttpClient, UpperCaseSchemeMakesNoRequest) {
  KYHttpClient client;
  EXPECT_EQ(Navigate(client, peer_, "/a", "GET", "HTTPS"), 408);
  EXPECT_EQ(Navigate(client, peer_, "/a", "GET", "Http"), 408);
  EXPECT_TRUE(peer_.Requests().empty());
}

TEST_F(HttpClient, Redirects) {
  struct Case {
    int status;
    std::string path, location;
    std::vector<std::string> paths;  // requested, in order
    int result;
  } cases[] = {
      {301, "/svc/a.srf", "b.srf", {"/svc/a.srf", "/svc/b.srf"}, 200},
      {303, "/svc/a.srf", "b.srf", {"/svc/a.srf", "/svc/b.srf"}, 200},
      {307, "/svc/a.srf", " b.srf\r\n", {"/svc/a.srf", "/svc/b.srf"}, 200},
      {307, "/", "b.srf", {"/", "/b.srf"}, 200},
      {302, "/svc/a.srf", "b.srf", {"/svc/a.srf"}, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    peer_.Script(R"({"POST )" + c.path + R"(": [{"status": )" + std::to_string(c.status) +
                 R"(, "headers": [["Location", ")" + (c.location == " b.srf\r\n" ? std::string("b.srf") : c.location) +
                 R"("], ["Set-Cookie", "R=1"]]}], "GET /svc/b.srf": [{"status": 200}], "GET /b.srf": [{"status": 200}]})");
    KYHttpClient client;
    client.BodyParts() = {"x=1"};
    EXPECT_EQ(Navigate(client, peer_, c.path, "POST"), c.result);
    const auto r = peer_.Requests();
    ASSERT_EQ(r.size(), c.paths.size());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].path, c.paths[i]);
    if (r.size() == 2) {
      EXPECT_EQ(r[1].method, "GET");
      EXPECT_EQ(r[1].body, "");
      EXPECT_EQ(r[1].Header("cookie"), "R=1");  // the redirect's cookie goes along
    }
  }
}

TEST_F(HttpClient, EndlessRedirectStops) {
  peer_.Script(R"({"GET /svc/loop.srf": [{"status": 307, "headers": [["Location", "loop.srf"]]}]})");
  KYHttpClient client;
  EXPECT_EQ(Navigate(client, peer_, "/svc/loop.srf"), 307);
  EXPECT_EQ(peer_.Requests().size(), 1u + KYHttpClient::kMaxRedirects);
}

// HTTPS peers: the configured CA bundle decides, then the host name.
TEST(HttpsPeer, Certificates) {
  testca::TestCa ca;
  ASSERT_TRUE(ca.Ok());
  struct Case {
    const char* cert;
    bool bundle;
    bool ignore;
    const char* certHost;
    bool passes;
  } cases[] = {
      {"server", true, false, "", true},
      {"server", false, false, "", false},  // the test CA is in no system store
      {"wrongname", true, false, "", false},
      {"wrongname", true, false, "other.invalid", true},  // the certificate host is checked, not the URL's
      {"expired", true, false, "", false},
      {"selfsigned", true, false, "", false},
      {"selfsigned", false, false, "", false},
      {"selfsigned", false, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.bundle ? " bundle" : "") + (c.ignore ? " ignore" : "") + " " + c.certHost);
    NetEnv env;
    RelayPeer peer(ca.Cert(c.cert), ca.Key(c.cert));
    ASSERT_TRUE(peer.Ok());
    peer.Script(R"({"GET /a": [{"status": 200, "body": "ok"}]})");
    CKYHttpRequest::setCABundlePath(c.bundle ? ca.CaFile() : "");
    KYHttpClient client;
    const int status = Navigate(client, peer, "/a", "GET", "https", "127.0.0.1", c.certHost, c.ignore);
    EXPECT_EQ(status, c.passes ? 200 : 0);
    EXPECT_EQ(peer.Requests().size(), c.passes ? 1u : 0u);
    std::string error;
    EXPECT_EQ(client.GetResponse().GetErrorMsg(error), !c.passes);
  }
}

// The access-token login sends the password itself: only to a verified HTTPS peer
// unless the settings allow it.
TEST(HttpsPeer, TokenLoginNeedsVerifiedHttps) {
  testca::TestCa ca;
  ASSERT_TRUE(ca.Ok());
  const std::string script = R"({"POST /r/S_AccessToken.srf": [{"status": 200, "body": "t"}],
      "POST /r/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "S=1"]]}]})";
  struct Case {
    const char* scheme;
    const char* cert;
    bool ignore;
    bool allowed;
    int result;
  } cases[] = {
      {"https", "server", false, false, 200},
      {"https", "selfsigned", true, false, 512},
      {"https", "selfsigned", true, true, 200},
      {"http", nullptr, false, false, 512},
      {"http", nullptr, false, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.ignore ? " ignore" : "") + (c.allowed ? " allowed" : ""));
    NetEnv env(c.allowed ? "[Relay]\nAllowPlainTokenLogin=TRUE\n" : "");
    RelayPeer peer(c.cert != nullptr ? ca.Cert(c.cert) : "", c.cert != nullptr ? ca.Key(c.cert) : "");
    ASSERT_TRUE(peer.Ok());
    peer.Script(script);
    KyServiceClient::setCABundlePath(ca.CaFile());
    KyServiceClient client(false);
    const std::wstring url = peer.Url(c.scheme, "127.0.0.1", "/r");
    EXPECT_EQ(client.Init_Service_Client(L"h", url.c_str(), L"", 1, c.ignore, L"u", L"pw", nullptr, 3, nullptr,
                                         nullptr),
              c.result);
    const auto r = peer.Requests();
    ASSERT_FALSE(r.empty());
    // A refused login never sends the form.
    EXPECT_EQ(r.back().path == "/r/s_Login.srf", c.result == 200);
    client.SetCSRFToken(true);
  }
}

// Proxies: NTLM first, then every method but Basic.
class ProxiedHttp : public HttpClient {
 protected:
  int Through(const proxypeers::Proxy& proxy, const std::string& method = "GET") {
    setenv("http_proxy", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    kyProxySupport::detail::ResetForTests();
    peer_.Script(R"({")" + method + R"( /p": [{"status": 200, "body": "through"}]})");
    KYHttpClient client;
    client.SetTimeout(120);
    return Navigate(client, peer_, "/p", method, "http", "127.0.0.1", "", false, "zuser", "zpass1");
  }
};

TEST_F(ProxiedHttp, SquidDigestOnSecondAttempt) {
  auto squid = proxypeers::StartSquid(proxypeers::SquidAuth::Digest, "zuser", "zpass1");
  if (!squid) GTEST_SKIP() << "squid not available";
  EXPECT_EQ(Through(*squid), 200);
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(ProxiedHttp, SquidNtlmOnFirstAttempt) {
  auto squid = proxypeers::StartSquid(proxypeers::SquidAuth::Ntlm, "zuser", "zpass1");
  if (!squid) GTEST_SKIP() << "squid not available";
  EXPECT_EQ(Through(*squid), 200);
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// A proxy that takes only Basic never gets the credentials: 407 after both attempts.
TEST_F(ProxiedHttp, BasicOnlyProxyEndsWith407) {
  auto fake = proxypeers::StartFakeProxy(ZELVO_SOURCE_DIR "/tests/peers/proxies/fake_proxy.py", "basic407",
                                         "zuser", "zpass1");
  ASSERT_TRUE(fake);
  EXPECT_EQ(Through(*fake, "POST"), 407);
  EXPECT_TRUE(peer_.Requests().empty());
}

// tinyproxy's BasicAuth answers plain requests with 401; nothing passes it.
TEST_F(ProxiedHttp, TinyproxyBasicAuthRefuses) {
  auto tiny = proxypeers::StartTinyproxy("zuser", "zpass1");
  if (!tiny) GTEST_SKIP() << "tinyproxy not available";
  const int status = Through(*tiny);
  EXPECT_TRUE(status == 401 || status == 407) << status;
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
