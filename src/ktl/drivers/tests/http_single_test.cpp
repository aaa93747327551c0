// The single-socket exchange with peers of the older generation (version
// 920 or lower): the server's first answers to such callers, the hand-over
// to a connection the proxy opens later, and whole tunnels between two
// transport stacks whose versions a relay or a proxy rewrites.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "../../../../tests/peers/proxies/proxy_peers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/tests/held_sockets.hpp"
#include "ktl/drivers/tests/http_roads.hpp"

using namespace drvtest;

namespace {

std::string PeerScript(const char* name) {
  std::string dir = ZELVO_TEST_DATA_DIR;  // <source>/src/ktl/drivers/tests/data
  return dir.substr(0, dir.rfind("/src/")) + "/tests/peers/proxies/" + name;
}

class HttpSingle : public ::testing::Test {
 protected:
  void SetUp() override { KtlRegisterStandardDrivers(); }
  void TearDown() override {
    if (layer_) {
      heldsockets::HeldSockets::The().Disarm();
      KtlSocketSetBackend(nullptr);
    }
  }
  // The tunnel's sockets go through the test layer (see HeldSockets).
  void UseLayer() {
    layer_ = true;
    KtlSocketSetBackend(heldsockets::HeldSockets::Api());
  }
  // The client's requests are held.
  void HoldSends() {
    held_ = true;
    UseLayer();
  }
  void Hold() {
    if (held_) heldsockets::HeldSockets::The().Arm(heldsockets::Side::kClient);
  }
  // Ends the holds. Not every run holds a request until its answer: the
  // receive thread, which sends most requests itself, is never held, and on
  // a busy machine a road may have no other sender at the right moment.
  void Release() {
    if (held_) heldsockets::HeldSockets::The().Disarm();
  }
  void RoadsCarryRecordsBothWays();
  void ChallengeAfterTheSwitchIsAnsweredWithALogin();
  TestRoot root;
  bool held_ = false, layer_ = false;
};

// The client's sending thread is slow to come back from its send: the
// answer to its request is read before it goes on. On roads where requests
// and answers take turns, nothing may wait for an answer already read.
class HttpSingleSlowSender : public HttpSingle {
 protected:
  void SetUp() override {
    HttpSingle::SetUp();
    HoldSends();
  }
};

void HttpSingle::RoadsCarryRecordsBothWays() {
  struct Road {
    const char* name;
    bool viaProxy;   // the request/response proxy, else the streaming relay
    bool asProxy;    // the client is configured with the server's URL
    bool sendTest;   // the server probes the path with TEST
    int testStatus;  // 2: TEST seen, both ways at once; 3: alternating
    int handshake;   // server: 1 both ways at once, 0 alternating
  };
  const Road roads[] = {
      {"direct, TEST: TUNNEL", false, false, true, 2, 1},
      {"direct without TEST: alternating", false, false, false, 3, 0},
      {"streaming proxy, TEST: TUNNEL", false, true, true, 2, 1},
      {"request/response proxy: alternating", true, true, false, 3, 0},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    // Both ways at once, a request may wait at the server with no answer.
    if (held_ && r.testStatus == 2) continue;
    root.SetIni(r.sendTest ? "[HTTP]\nSendTestResponse=TRUE\n" : "");
    TunnelPair pair;
    ASSERT_TRUE(pair.StartServer());
    auto peer = r.viaProxy ? proxypeers::StartFakeProxy(PeerScript("fake_proxy.py"), "ktl920",
                                                        "guest", "pw")
                           : proxypeers::StartVersionRelay(PeerScript("version_relay.py"), "920",
                                                           pair.ServerPort());
    ASSERT_NE(peer, nullptr);
    Hold();
    pair.StartClient(peer->Port(), 0, r.asProxy);
    ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 30000))
        << "error " << pair.Client().Cb()->K0CbHdErr;
    ASSERT_EQ(pair.Connect(), "");
    EXPECT_EQ(pair.Exchange({1, 700, 20000, 65000}), "");
    Release();
    KtlHttpInfo client = KtlHttpGetInfo(pair.Client().Cb());
    KtlHttpInfo server = KtlHttpGetInfo(pair.Server().Cb());
    EXPECT_EQ(client.peerVersion, 920u);
    EXPECT_TRUE(client.single);
    EXPECT_TRUE(server.single);
    EXPECT_EQ(server.activeRecords, 1);
    EXPECT_EQ(client.testStatus, r.testStatus);
    EXPECT_EQ(client.tunnelFlag, r.testStatus == 2);
    EXPECT_EQ(server.handshake, r.handshake);
    // TEST is answered with TUNNEL under a new client ID (the server keeps
    // the one it read first).
    if (r.testStatus == 2) {
      EXPECT_NE(client.clientId, server.clientId);
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(HttpSingle, RoadsCarryRecordsBothWays) {
  RoadsCarryRecordsBothWays();
}

TEST_F(HttpSingleSlowSender, RoadsCarryRecordsBothWays) {
  RoadsCarryRecordsBothWays();
}

// A proxy that lets the tunnel's first request through and challenges the
// later ones, or one that starts asking in mid-session: the challenge on
// the single connection reaches the application, its login goes out in a
// LOGIN request and the challenged request is sent again before anything
// else; credentials the proxy refuses end the tunnel. The reader of the
// login's answer is held once it has handled its header until a request
// goes out meanwhile (level 2 sends its record again, marked as sent
// again): whoever sends first after the login sends the challenged request
// first.
void HttpSingle::ChallengeAfterTheSwitchIsAnsweredWithALogin() {
  UseLayer();
  const std::string user = "guest7", password = "s3cret-pw";
  struct Road {
    const char* name;
    bool squid;        // squid (Basic) behind which a relay announces 920
    const char* mode;  // else the fake proxy in this mode
    const char* given;  // the password the application gives
    std::vector<i32> callbacks;
  };
  const Road roads[] = {
      {"squid, basic", true, "", "s3cret-pw", {KTL_HTTPCB_BASIC}},
      {"digest MD5-sess", false, "late-digest", "s3cret-pw", {KTL_HTTPCB_DIGEST}},
      {"basic", false, "late-basic407", "s3cret-pw", {KTL_HTTPCB_BASIC}},
      {"basic, asked in mid-session", false, "later-basic407", "s3cret-pw", {KTL_HTTPCB_BASIC}},
      {"basic, refused", false, "late-basic407", "wrong", {KTL_HTTPCB_BASIC, KTL_HTTPCB_FAILURE}},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    if (r.squid && !proxypeers::Installed("/usr/sbin/squid")) continue;
    const bool ok = std::string(r.given) == password;
    ProxyLogin login(user, r.given);
    TunnelPair pair;
    ASSERT_TRUE(pair.StartServer());
    std::unique_ptr<proxypeers::Proxy> relay, proxy;
    if (r.squid) {
      relay = proxypeers::StartVersionRelay(PeerScript("version_relay.py"), "920",
                                            pair.ServerPort());
      ASSERT_NE(relay, nullptr);
      proxy = proxypeers::StartSquid(proxypeers::SquidAuth::Basic, user, password, true);
    } else {
      proxy = proxypeers::StartFakeProxy(PeerScript("fake_proxy.py"), r.mode, user, password);
    }
    ASSERT_NE(proxy, nullptr);
    Hold();
    // A refused login's answer is followed by no request: not held.
    heldsockets::ReaderHold afterLogin;
    afterLogin.escape = "LOGIN";
    afterLogin.pause = std::chrono::seconds(5);
    afterLogin.untilWritten = true;
    afterLogin.times = ok ? 1 : 0;
    heldsockets::HeldSockets::The().HoldReaders(afterLogin);
    pair.StartClient(proxy->Port(), login.Handle(), true, r.squid ? relay->Port() : 0);
    ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 30000))
        << "error " << pair.Client().Cb()->K0CbHdErr;
    EXPECT_TRUE(KtlHttpGetInfo(pair.Client().Cb()).single);
    if (ok) {
      // The session's first packets, or its first large record, meet the
      // challenge.
      ASSERT_EQ(pair.Connect(), "");
      EXPECT_EQ(pair.Exchange({1, 700, 20000}), "");
      if (!r.squid) {
        std::string log = ReadFile(proxy->Dir() + "/stdout.log");
        EXPECT_NE(log.find("after login: resent data"), std::string::npos) << log;
        EXPECT_EQ(log.find("after login: other"), std::string::npos) << log;
      }
    } else {
      EXPECT_TRUE(WaitFor([&] { return pair.Client().Cb()->K0CbHdErr == 304; }, 30000))
          << "error " << pair.Client().Cb()->K0CbHdErr;
    }
    EXPECT_EQ(login.Statuses(), r.callbacks);
    Release();
  }
}

TEST_F(HttpSingle, ChallengeAfterTheSwitchIsAnsweredWithALogin) {
  ChallengeAfterTheSwitchIsAnsweredWithALogin();
}

TEST_F(HttpSingleSlowSender, ChallengeAfterTheSwitchIsAnsweredWithALogin) {
  ChallengeAfterTheSwitchIsAnsweredWithALogin();
}

// A request of an older client: the proxy form, or the direct form with
// agent as its User-Agent line (none when empty).
std::string OldRequest(bool proxyForm, const char* agent, u32 record, const std::string& body) {
  std::string r = proxyForm ? "POST http://127.0.0.1/ktp/0000ABCD/" : "POST /ktl/0000ABCD/";
  r += std::to_string(record) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (agent[0] != 0) r += std::string("User-Agent: ") + agent + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string OldResponse(bool first, const std::string& escape) {
  return std::string("HTTP/1.1 200 OK\r\n") + (first ? "Server: KTL1309\r\n" : "") +
         "Content-Length: " + std::to_string(escape.size() + 2) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: Keep-Alive\r\n"
         "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n" + HttpEscapeRecord(escape);
}

class HttpSingleServer : public HttpSingle {
 protected:
  KtlHttpInfo Info() { return KtlHttpGetInfo(pair->Server().Cb()); }
  std::unique_ptr<TunnelPair> pair = std::make_unique<TunnelPair>();
};

TEST_F(HttpSingleServer, FirstAnswersFollowThePath) {
  // Callers without a User-Agent line or naming 920 get a single-socket
  // record; the path decides whether data flows both ways at once.
  const struct {
    const char* name;
    bool proxyForm;
    const char* agent;
    bool sendTest;
    std::vector<std::string> answers;  // to the first request
    int handshake;
  } cases[] = {
      {"direct path, KTL920: TUNNEL", false, "KTL920", false, {OldResponse(true, "TUNNEL")}, 1},
      {"proxy path without User-Agent: DUMMY only", true, "", false,
       {OldResponse(true, "DUMMY")}, 0},
      {"proxy path with the probe on: DUMMY, then TEST", true, "KTL920", true,
       {OldResponse(true, "DUMMY"), OldResponse(false, "TEST")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.SetIni(c.sendTest ? "[HTTP]\nSendTestResponse=TRUE\n" : "");
    pair.reset();
    pair = std::make_unique<TunnelPair>();
    ASSERT_TRUE(pair->StartServer());
    RawTunnelConn caller(pair->ServerPort());
    ASSERT_TRUE(caller.Send(OldRequest(c.proxyForm, c.agent, 1, HttpEscapeRecord("CONNECT"))));
    for (const std::string& answer : c.answers) EXPECT_EQ(caller.Response(), answer);
    KtlHttpInfo info = Info();
    EXPECT_EQ(info.activeRecords, 1);
    EXPECT_TRUE(info.single);
    EXPECT_EQ(info.clientId, 0x0000ABCDu);
    EXPECT_EQ(info.handshake, c.handshake);
    if (c.handshake == 0) {
      // Alternating: the next request gets exactly one DUMMY.
      ASSERT_TRUE(caller.Send(OldRequest(true, "", 2, HttpEscapeRecord("DUMMY"))));
      EXPECT_EQ(caller.Response(), OldResponse(false, "DUMMY"));
    }
    // CLOSE ends the tunnel and frees the record.
    ASSERT_TRUE(caller.Send(OldRequest(true, "", 3, HttpEscapeRecord("CLOSE"))));
    EXPECT_TRUE(WaitFor([&] { return Info().activeRecords == 0; }, 30000));
  }
}

// The listening net's owner hangs the net up from the report of a tunnel
// its older client ended (a no-more-session packet), on the receive thread
// that read the packet: the hang-up must not wait for that thread.
TEST_F(HttpSingleServer, HangUpFromTheEndedTunnelReportCompletes) {
  ASSERT_TRUE(pair->StartServer());
  RawTunnelConn caller(pair->ServerPort());
  ASSERT_TRUE(caller.Send(OldRequest(true, "", 1, HttpEscapeRecord("CONNECT"))));
  ASSERT_EQ(caller.Response(), OldResponse(true, "DUMMY"));
  pair->Server().Cb()->K0CbNoMoreSessionPost = [](K0Cb* n) { KtlNetHangUp(n); };
  u8 packet[26];
  KtlBuildNoMoreSessionPacket(packet);
  ASSERT_TRUE(caller.Send(OldRequest(true, "", 2, std::string(packet, packet + sizeof packet))));
  EXPECT_TRUE(pair->Server().WaitStatus(K0ST_CLOSED, 60000))
      << "status " << int(pair->Server().Cb()->K0CbStatus);
}

TEST_F(HttpSingleServer, LaterConnectionTakesOverOnlyBetweenMessages) {
  ASSERT_TRUE(pair->StartServer());
  RawTunnelConn first(pair->ServerPort());
  ASSERT_TRUE(first.Send(OldRequest(true, "", 1, HttpEscapeRecord("CONNECT"))));
  ASSERT_EQ(first.Response(), OldResponse(true, "DUMMY"));
  // A request stops in the middle of its body ...
  const std::string dummy = HttpEscapeRecord("DUMMY");
  const std::string request = OldRequest(true, "", 2, dummy);
  ASSERT_TRUE(first.Send(request.substr(0, request.size() - 4)));
  // ... while the proxy opens another connection for the same tunnel.
  RawTunnelConn second(pair->ServerPort());
  ASSERT_TRUE(second.Send(OldRequest(true, "", 3, dummy)));
  ASSERT_TRUE(WaitFor([&] { return Info().stacked == 1; }));
  // Held longer than a server that takes a busy connection away after two
  // seconds would wait: the message must still complete on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(first.Send(dummy.substr(dummy.size() - 4)));
  EXPECT_EQ(first.Response(), OldResponse(false, "DUMMY"));
  // At the message boundary the later connection takes over.
  EXPECT_EQ(second.Response(), OldResponse(false, "DUMMY"));
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(Info().stacked, 0u);
  EXPECT_EQ(Info().activeRecords, 1);
}

}  // namespace
