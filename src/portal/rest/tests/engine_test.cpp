// The request engine against the Python portal fake over loopback HTTPS:
// outcomes of transfers, redirects, reply capture, certificate checks, and
// every request completing exactly once through cancel and destruction.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "free_port.hpp"
#include "platform/trust/trust.hpp"
#include "portal/rest/rest_utils.hpp"
#include "portal_fake.hpp"

namespace {

using portal::RestClient;
using resttest::Fake;
using resttest::Outcome;
using resttest::PortalFake;
using resttest::Probe;
using resttest::RunUntil;

// Nothing listens there, so a connection is refused.
int RefusedPort() { return testports::FreeLoopbackPort(); }

class EngineTest : public resttest::ClientTest {
 protected:
  // Sets a probe up and hands it to the engine.
  Probe* Launch(const std::string& url, Outcome* outcome, bool ignore = false,
                const std::string& token = "", std::function<void()> after = {}) {
    auto* probe = new Probe(Client().engine(), outcome, std::move(after));
    EXPECT_TRUE(probe->init(url, ignore, config.ca_path, portal::proxy(), token, ""));
    Client().engine()->launch_curl_handles(probe);
    return probe;
  }
  Outcome Get(const std::string& url, bool ignore = false, const std::string& token = "") {
    Outcome outcome;
    Launch(url, &outcome, ignore, token);
    EXPECT_TRUE(RunUntil(io, [&] { return outcome.completions > 0; })) << url;
    return outcome;
  }
};

boost::system::error_code Curl(int value) {
  return {value, portal::curl_error_category::instance()};
}
boost::system::error_code Http(int value) {
  return {value, portal::http_error_category::instance()};
}

TEST_F(EngineTest, TransferOutcomes) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(RefusedPort()) + "/body";
  struct Case {
    std::string url;
    boost::system::error_code error;
    std::string body;
  } cases[] = {
      {Fake().Url("good", "/body"), {}, "{\"hello\":\"world\"}"},
      {Fake().Url("good", "/notfound"), Http(404), ""},
      {refused, Curl(CURLE_COULDNT_CONNECT), ""},
      {Fake().Url("good", "/cut"), Curl(CURLE_PARTIAL_FILE), "xxxxxxxxxx"},
      {Fake().Url("good", "/redirect-same"), {}, "{\"hello\":\"world\"}"},
      // Redirects go over https only.
      {Fake().Url("good", "/redirect-http"), Curl(CURLE_UNSUPPORTED_PROTOCOL), ""},
      // Without a token another host may be reached.
      {Fake().Url("good", "/redirect-other"), {}, "{\"hello\":\"world\"}"},
      // Replies are capped: one byte over fails the transfer, the limit passes.
      {Fake().Url("good", "/big"), Curl(CURLE_WRITE_ERROR), ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Get(c.url);
    EXPECT_EQ(outcome.completions, 1) << c.url;
    EXPECT_EQ(outcome.error, c.error) << c.url << ": " << outcome.error.message();
    if (!c.body.empty()) {
      EXPECT_EQ(outcome.body, c.body) << c.url;
    }
  }
  EXPECT_EQ(Get(Fake().Url("good", "/limit")).body.size(), RestClient::Internal::MAX_RESPONSE_BYTES);
  EXPECT_EQ(Client().requests_in_progress(), 0u);
}

TEST_F(EngineTest, TokenRequestsStayOnTheirHostAndCarryTheToken) {
  const Outcome plain = Get(Fake().Url("good", "/echo"));
  EXPECT_EQ(plain.body.find("authorization"), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("SESSIONID"), std::string::npos) << plain.body;
  // No cloud information cached: the token alone.
  const Outcome bare = Get(Fake().Url("good", "/echo"), false, "tok-123");
  EXPECT_NE(bare.body.find("\"authorization\": \"tok-123\""), std::string::npos) << bare.body;

  Client().engine()->set_authorization_prefix("Zelvo ");
  const Outcome echo = Get(Fake().Url("good", "/echo"), false, "tok-123");
  EXPECT_NE(echo.body.find("\"authorization\": \"Zelvo tok-123\""), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("SESSIONID=tok-123"), std::string::npos) << echo.body;

  EXPECT_FALSE(Get(Fake().Url("good", "/redirect-same"), false, "tok-123").error);
  const Outcome other = Get(Fake().Url("good", "/redirect-other"), false, "tok-123");
  EXPECT_EQ(other.error, Curl(CURLE_WRITE_ERROR)) << other.error.message();
}

TEST_F(EngineTest, ErrorDocumentDateHeadersAndCookies) {
  const Outcome document = Get(Fake().Url("good", "/errordoc"));
  EXPECT_EQ(document.error.category().name(), std::string("Zelvo Server"));
  EXPECT_EQ(document.error.value(), 4002);
  EXPECT_EQ(document.error.message(), "Zelvo Server - 4002 - Device not found");
  EXPECT_EQ(document.retry_after, 7);
  EXPECT_EQ(document.retry_meta, "meta-1");

  // The first Date header that parses stays.
  EXPECT_EQ(Get(Fake().Url("good", "/dates")).server_date, 784887151);

  const Outcome cookie = Get(Fake().Url("good", "/cookie"));
  ASSERT_EQ(cookie.cookies.size(), 1u);
  std::string session;
  long expires = 0;
  EXPECT_TRUE(portal::parse_cookie(cookie.cookies.front(), session, expires));
  EXPECT_EQ(session, "abc123");
  EXPECT_EQ(expires, 2619302400L);  // 2053-01-01
  const Outcome failed = Get(Fake().Url("good", "/cookie-fail"));
  EXPECT_EQ(failed.error, Http(500));
  EXPECT_TRUE(failed.cookies.empty());
}

// Certificates against the ignore flag: a refused certificate fails the
// handshake with a TLS code, or passes with the mark (Libcurl 51, warning).
TEST_F(EngineTest, CertificateChecks) {
  for (const char* server : {"good", "wrongname", "selfsigned", "unknownca"}) {
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(std::string(server) + (ignore ? " ignored" : " checked"));
      const Outcome outcome = Get(Fake().Url(server, "/body"), ignore);
      if (std::string(server) == "good") {
        EXPECT_FALSE(outcome.error) << outcome.error.message();
        EXPECT_FALSE(outcome.invalid_certificate);
      } else if (!ignore) {
        EXPECT_TRUE(RestClient::is_ssl_error(outcome.error)) << outcome.error.message();
        EXPECT_FALSE(outcome.ssl_warning);
      } else {
        EXPECT_EQ(outcome.error, Curl(51)) << outcome.error.message();
        EXPECT_TRUE(outcome.invalid_certificate);
        EXPECT_TRUE(outcome.ssl_warning);
        EXPECT_EQ(outcome.body, "{\"hello\":\"world\"}");
      }
    }
  }
}

// A connection accepted over a bad certificate is never reused by a request
// that does not ignore certificate errors.
TEST_F(EngineTest, CheckedRequestNeverRidesAnAcceptedBadConnection) {
  EXPECT_EQ(Get(Fake().Url("wrongname", "/body"), true).error, Curl(51));
  const Outcome checked = Get(Fake().Url("wrongname", "/body"), false);
  EXPECT_TRUE(RestClient::is_ssl_error(checked.error)) << checked.error.message();
  EXPECT_NE(checked.error, Curl(51));
}

// A request that rides a pooled connection accepted over a bad certificate
// reports the mark as the first one did.
TEST_F(EngineTest, PooledConnectionKeepsItsMark) {
  for (int i = 0; i < 3; ++i) {
    const Outcome outcome = Get(Fake().Url("wrongname", "/body"), true);
    EXPECT_EQ(outcome.error, Curl(51)) << i;
    EXPECT_TRUE(outcome.ssl_warning) << i;
  }
}

// The mark stays with the request when the connection closes before the
// request completes.
TEST_F(EngineTest, MarkOutlivesTheClosedConnection) {
  const Outcome outcome = Get(Fake().Url("wrongname", "/close"), true);
  EXPECT_TRUE(outcome.invalid_certificate);
  EXPECT_EQ(outcome.error, Curl(51));
}

// Without a configured bundle the platform's trust store decides, whatever
// OpenSSL alone would say.
TEST_F(EngineTest, PlatformTrustDecidesWithoutBundle) {
  config.ca_path.clear();
  auto evaluator =
      std::make_shared<platform::trust::MemoryTrustEvaluator>(platform::trust::TrustResult::kProceed);
  platform::trust::SetTrustEvaluator(evaluator);
  const Outcome trusted = Get(Fake().Url("selfsigned", "/body"));
  platform::trust::SetTrustEvaluator(nullptr);
  EXPECT_FALSE(trusted.error) << trusted.error.message();
  EXPECT_FALSE(trusted.invalid_certificate);
  EXPECT_FALSE(evaluator->Requests().empty());
}

// A silent server fails with Libcurl 28 at the expiry, also while other
// requests finish around it (libcurl then drops its last time-out).
TEST_F(EngineTest, SilentServerExpires) {
  config.request_expiry_ms = 4000;
  Outcome silent, quick;
  Launch(Fake().Url("good", "/silent"), &silent);
  // Once the silent request's connection is up it has no time-out pending in
  // libcurl; the quick one's end then leaves libcurl with none at all.
  RunUntil(io, [] { return false; }, std::chrono::seconds(1));
  Launch(Fake().Url("good", "/body"), &quick);
  ASSERT_TRUE(RunUntil(io, [&] { return silent.completions > 0 && quick.completions > 0; }));
  EXPECT_FALSE(quick.error);
  EXPECT_EQ(silent.error, Curl(CURLE_OPERATION_TIMEDOUT)) << silent.error.message();
  EXPECT_EQ(silent.completions, 1);
}

TEST_F(EngineTest, ManyParallelRequestsEachCompleteOnce) {
  // Three times as many requests as slots, so most wait for a slot first;
  // few enough that a loaded two-core machine makes the TLS handshakes in time.
  constexpr int kCount = 90;
  config.max_concurrent_requests = 30;
  // Every request must complete, not race the expiry.
  config.request_expiry_ms = 200000;
  std::vector<Outcome> outcomes(kCount);
  for (Outcome& outcome : outcomes) Launch(Fake().Url("good", "/body"), &outcome);
  EXPECT_EQ(Client().requests_in_progress(), static_cast<std::uint64_t>(kCount));
  const bool all_done = RunUntil(
      io, [&] { return Client().requests_in_progress() == 0; }, std::chrono::seconds(240));
  if (!all_done) {
    // The outcomes go with this test body: end the client while they live.
    boost::weak_ptr<portal::RestClient::Internal> engine = client->engine();
    client.reset();
    RunUntil(io, [&] { return engine.expired(); });
  }
  ASSERT_TRUE(all_done);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_FALSE(outcome.error) << outcome.error.message();
  }
}

// cancel(), cancel(handler) and destruction complete every request, running
// or still waiting for a slot, exactly once with operation aborted.
TEST_F(EngineTest, CancelAndDestructionCompleteEveryRequestOnce) {
  config.max_concurrent_requests = 3;
  const boost::system::error_code aborted(boost::asio::error::operation_aborted,
                                          boost::system::system_category());
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    std::vector<Outcome> outcomes(8);
    for (Outcome& outcome : outcomes) Launch(Fake().Url("good", "/silent"), &outcome);
    // Let the running ones reach the server.
    RunUntil(io, [] { return false; }, std::chrono::seconds(1));
    int cancel_calls = 0;
    if (way == 0) {
      Client().cancel();
    } else if (way == 1) {
      RestClient::CallId id = Client().cancel([&](const RestClient::CallId&) {
        ++cancel_calls;
        for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.completions, 1);
      });
      EXPECT_GT(id, 0);
    } else {
      client.reset();
    }
    ASSERT_TRUE(RunUntil(io, [&] {
      for (const Outcome& outcome : outcomes)
        if (outcome.completions == 0) return false;
      return true;
    }));
    RunUntil(io, [] { return false; }, std::chrono::seconds(1));
    for (const Outcome& outcome : outcomes) {
      EXPECT_EQ(outcome.completions, 1);
      EXPECT_EQ(outcome.error, aborted);
    }
    if (way == 1) {
      EXPECT_EQ(cancel_calls, 1);
    }
    if (client) {
      EXPECT_EQ(Client().requests_in_progress(), 0u);
    }
  }
}

// A waiting record whose handle does not lead back to it fails with
// "Rest Client" 1 and the queue goes on.
TEST_F(EngineTest, RecordWithoutWayBackFailsAndQueueGoesOn) {
  Outcome lost, next;
  auto* probe = new Probe(Client().engine(), &lost);
  ASSERT_TRUE(probe->init(Fake().Url("good", "/body"), false, config.ca_path, "", ""));
  probe->forget_private();
  Client().engine()->launch_curl_handles(probe);
  Launch(Fake().Url("good", "/body"), &next);
  ASSERT_TRUE(RunUntil(io, [&] { return next.completions > 0; }));
  EXPECT_EQ(lost.completions, 1);
  EXPECT_EQ(lost.error, boost::system::error_code(1, portal::rest_client_error_category::instance()));
  EXPECT_FALSE(next.error);
  EXPECT_EQ(Client().requests_in_progress(), 0u);
}

// An expiry sweep already due when the engine goes finds no engine.
TEST_F(EngineTest, DueSweepAfterTheEngineIsGone) {
  config.request_expiry_ms = 1;
  for (int i = 0; i < 20; ++i) {
    Client();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the sweep fall due
    boost::weak_ptr<RestClient::Internal> engine = client->engine();
    client.reset();
    ASSERT_TRUE(RunUntil(io, [&] { return engine.expired(); }));
    io.restart();
    io.poll();
  }
}

// The machine's own name when it resolves to 127.0.0.1 (libcurl answers
// "localhost" itself, without its resolver); empty otherwise.
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    loopback = loopback || reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
                               htonl(INADDR_LOOPBACK);
  freeaddrinfo(found);
  return loopback ? name : "";
}

// Descriptors that libcurl opens itself (its resolver's wake-up for a host
// name) are watched too, so a lookup's end moves the transfer on. libcurl
// hands the wake-up over only when its resolver thread has not finished by
// the time it first looks, which a quick look-up of the machine's own name
// can beat: each attempt takes a fresh engine (and so an empty name cache),
// every request must succeed, and some of them must have been waited for
// through the watched descriptor.
TEST_F(EngineTest, ResolverWakeUpIsWatched) {
  const std::string host = LoopbackHostName();
  if (host.empty()) GTEST_SKIP() << "the host name does not resolve to 127.0.0.1";
  qlog::config log;
  log.file_log_level = qlog::trace;
  log.logfile_name = Fake().Dir() + "/rest.log";
  log.logfile_folder_old = Fake().Dir() + "/old";
  ASSERT_FALSE(qlog::configure(log, false));
  std::string text;
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (client) {
      boost::weak_ptr<portal::RestClient::Internal> engine = client->engine();
      client.reset();
      ASSERT_TRUE(RunUntil(io, [&] { return engine.expired(); }));
    }
    const Outcome outcome =
        Get("http://" + host + ":" + std::to_string(Fake().Port("plain")) + "/body");
    EXPECT_FALSE(outcome.error) << attempt << ": " << outcome.error.message();
    std::ifstream in(log.logfile_name);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
    if (outcome.error || text.find("watching libcurl's own descriptor") != std::string::npos) break;
  }
  qlog::configure(qlog::config(), false);
  EXPECT_NE(text.find("watching libcurl's own descriptor"), std::string::npos) << text;
  EXPECT_EQ(text.find("[error]"), std::string::npos) << text;
}

}  // namespace
