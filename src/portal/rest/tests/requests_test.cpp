// The portal's requests against the Python portal fake over loopback HTTPS:
// every call's values, its refusals, the cloud-information cache, error
// documents, the login lifetime, what the fake checks on arrival (encoding,
// bodies, signature, headers) and what must never reach the log.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "base/qlog/qlog.hpp"
#include "portal/rest/rest_requests.hpp"
#include "portal/rest/zelvo_signature.hpp"
#include "portal_fake.hpp"

namespace {

using portal::RestClient;
using resttest::Fake;
using resttest::RunUntil;
using Error = boost::system::error_code;

const char* const kKey = "11ABCDEFGHIJKLMNOPrest10";  // a usable enrolment key
const std::string kUser = "us&er=", kPassword = "p&ss=w ord";

Error RestClientError(int value) {
  return {value, portal::rest_client_error_category::instance()};
}
bool IsCategory(const Error& error, const char* name) {
  return std::string(error.category().name()) == name;
}

kcc::HostInfo Host() {
  kcc::HostInfo host;
  host.uuid = "host-uuid-1";
  host.keyValues = {{"version", "15.0"}, {"os.name", "linux/x"}, {"version", "15.1"}};
  return host;
}

class RequestsTest : public resttest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    config.api_key = "api key&1";
  }
  std::string Server(const std::string& name = "good") const { return Fake().Url(name, ""); }
  void Wait(const int& done, int count = 1) {
    ASSERT_TRUE(RunUntil(io, [&] { return done >= count; }));
  }
  // The fake's record of the last request to `path`, read with a plain GET.
  boost::property_tree::ptree Last(const std::string& path) { return Ask("_last", path); }
  int Hits(const std::string& path) { return Ask("_hits", path).get<int>("hits", -1); }
  boost::property_tree::ptree Ask(const std::string& what, const std::string& path) {
    int done = 0;
    std::string body;
    Client().async_get(
        Server(), what,
        [&](const RestClient::CallId&, const std::string& reply, const Error&, bool) {
          body = reply, ++done;
        },
        "", {{"path", path}}, false);
    Wait(done);
    std::istringstream in(body);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
  }
  RestClient::CloudInfo GetInfo(const std::string& server, bool ignore, Error* error = nullptr,
                                bool* warning = nullptr) {
    int done = 0;
    RestClient::CloudInfo info;
    Client().async_get_cloud_info(
        server,
        [&](const RestClient::CallId&, const RestClient::CloudInfo& i, const Error& e, bool w) {
          info = i;
          if (error) *error = e;
          if (warning) *warning = w;
          ++done;
        },
        ignore);
    Wait(done);
    return info;
  }
};

TEST_F(RequestsTest, CloudInfoDescribesThePortalAndReplacesServicePaths) {
  Error error;
  const RestClient::CloudInfo info = GetInfo(Server(), false, &error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(info.cm_servers, (RestClient::ServerList{"cm1.example", "cm2.example"}));
  EXPECT_EQ(info.nas_servers, (RestClient::ServerList{"https://h1:8443", "https://h2:8443"}));
  EXPECT_EQ(info.autz_servers, (RestClient::ServerList{"https://z1:443"}));
  EXPECT_EQ(info.web_header_prefix, "Bearer ");
  EXPECT_NE(info.guest_get_current_user.find("/v4/rpc/get-current-user"), std::string::npos);
  const portal::RestClientConfig& paths = Client().engine()->configuration();
  EXPECT_EQ(paths.login_path, "/auth/v9/in");  // given without its leading slash
  EXPECT_EQ(paths.logout_path, "/auth/v9/out");
  EXPECT_EQ(paths.validate_path, "/auth/v9/check");
  EXPECT_EQ(paths.get_permissions_path, "/autz/v9/verify");

  // Later calls use the replaced paths, and tokens go after the cached prefix.
  int done = 0;
  std::string name, id;
  Client().async_check_session(
      Server(), "tok",
      [&](const RestClient::CallId&, const std::string& n, const std::string& i, const Error& e,
          bool) { name = n, id = i, error = e, ++done; },
      false);
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(name, "alice");  // the user name comes before the user id
  EXPECT_EQ(id, "u1");
  EXPECT_EQ(Last("/auth/v9/check").get<std::string>("headers.authorization"), "Bearer tok");
}

TEST_F(RequestsTest, CacheAnswersWithinItsLifetimeAndPerUrlAndFlag) {
  const std::string path = "/portal/v2/getInfo";
  const int before = Hits(path);
  // Two calls at once make one fetch.
  int done = 0;
  std::vector<int> ids;
  for (int i = 0; i < 2; ++i)
    Client().async_get_cloud_info(
        Server(),
        [&](const RestClient::CallId& id, const RestClient::CloudInfo& info, const Error& e, bool) {
          EXPECT_FALSE(e) << e.message();
          EXPECT_TRUE(info.valid());
          ids.push_back(id), ++done;
        },
        false);
  Wait(done, 2);
  EXPECT_EQ(Hits(path), before + 1);
  EXPECT_NE(ids[0], ids[1]);
  // A hit within the lifetime fetches nothing; one a second past it does.
  auto& cache = Client().engine()->cloud_info_cache();
  const time_t stored = cache.stored_at;
  cache.now = [stored] { return stored + 3600; };
  GetInfo(Server(), false);
  EXPECT_EQ(Hits(path), before + 1);
  cache.now = [stored] { return stored + 3601; };
  GetInfo(Server(), false);
  EXPECT_EQ(Hits(path), before + 2);
  cache.now = [] { return time(nullptr); };
  // Another flag or another URL fetches again.
  GetInfo(Server(), true);
  EXPECT_EQ(Hits(path), before + 3);
  GetInfo("https://127.0.0.1:" + std::to_string(Fake().Port("good")), true);
  EXPECT_EQ(Hits(path), before + 4);
}

TEST_F(RequestsTest, CachedReplyOverAFailedCertificateKeepsItsMark) {
  for (int round = 0; round < 2; ++round) {
    Error error;
    bool warning = false;
    const RestClient::CloudInfo info = GetInfo(Server("selfsigned"), true, &error, &warning);
    EXPECT_TRUE(info.valid());
    EXPECT_EQ(error, Error(51, portal::curl_error_category::instance())) << "round " << round;
    EXPECT_TRUE(warning) << "round " << round;
  }
}

TEST_F(RequestsTest, CallForAnotherUrlWaitsAndIsIssuedAgainWithTheProxy) {
  // A proxy that refuses: the call issued again after the first fetch must
  // still go through it, so it fails as the first one did.
  const std::string refused = "http://127.0.0.1:1";
  Client().set_proxy(portal::proxy{refused});
  int done = 0;
  Error first, second;
  Client().async_get_cloud_info(
      Server(),
      [&](const RestClient::CallId&, const RestClient::CloudInfo&, const Error& e, bool) {
        first = e, ++done;
      },
      false);
  Client().async_get_cloud_info(
      "https://127.0.0.1:" + std::to_string(Fake().Port("good")),
      [&](const RestClient::CallId&, const RestClient::CloudInfo&, const Error& e, bool) {
        second = e, ++done;
      },
      false);
  Wait(done, 2);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(RestClient::is_connection_error(second)) << second.message();
}

TEST_F(RequestsTest, InformationRequestsReturnThePortalsValues) {
  const std::string base = Server();
  int done = 0;
  Error error;
  std::string date;
  std::uint64_t stamp = 0;
  Client().async_get_time(
      base + "/time",
      [&](const RestClient::CallId&, const std::string& d, const std::uint64_t& s, const Error& e,
          bool) { date = d, stamp = s, error = e, ++done; },
      false);
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(stamp, UINT64_MAX);  // "-1"
  EXPECT_FALSE(date.empty());

  std::string ip, meta = "x";
  int retry_after = 0;
  Client().async_get_public_ip(
      base + "/ip", "dev-token",
      [&](const RestClient::CallId&, const std::string& i, const Error& e, int r,
          const std::string& m, bool) { ip = i, error = e, retry_after = r, meta = m, ++done; },
      false, "rm-1");
  Wait(done, 2);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(ip, "203.0.113.9");
  EXPECT_EQ(retry_after, -1);
  EXPECT_EQ(meta, "");  // the reply's, not the one sent
  const auto sent = Last("/ip");
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-retry-meta"), "rm-1");
  EXPECT_EQ(sent.get<std::string>("headers.authorization"), "dev-token");

  std::string endpoint;
  RestClient::HeaderMap headers;
  Client().async_get_logging_endpoint(
      base + "/logging", "dev-token",
      [&](const RestClient::CallId&, const std::string& ep, const RestClient::HeaderMap& h,
          const Error& e, int, const std::string&,
          bool) { endpoint = ep, headers = h, error = e, ++done; },
      false);
  Wait(done, 3);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(endpoint, "https://logs.example/in");
  EXPECT_EQ(headers, (RestClient::HeaderMap{{"X-Key", "k1"}, {"X-Tag", "t"}}));

  struct CmCase {
    const char* path;
    portal::client_type client;
    const char* type;
    std::size_t capabilities;
  } cm_cases[] = {{"/cm/new", portal::client_type_device, "NEW", 2},
                  {"/cm/guest", portal::client_type_guest, "NEW", 0},
                  {"/cm/old", portal::client_type_device, "OLD", 0},
                  {"/cm/guest", portal::client_type_device, "", 0}};  // device needs capabilities
  for (const CmCase& c : cm_cases) {
    RestClient::GetCMEndpointParams params;
    int cm_done = 0;
    Client().async_get_cm_endpoint(
        base + c.path, "dev-token", c.client,
        [&](const RestClient::GetCMEndpointParams& p) { params = p, ++cm_done; }, false);
    Wait(cm_done);
    if (std::string(c.type).empty()) {
      EXPECT_EQ(params.error, RestClientError(2)) << c.path;
      continue;
    }
    EXPECT_FALSE(params.error) << c.path << ": " << params.error.message();
    EXPECT_EQ(params.cm_type, c.type);
    EXPECT_EQ(params.capabilities.size(), c.capabilities) << c.path;
    EXPECT_EQ(params.headers.size(), std::string(c.type) == "NEW" ? 1u : 0u) << c.path;
  }
}

TEST_F(RequestsTest, ErrorDocumentsGiveCodesRetryValuesAndClasses) {
  struct Case {
    const char* path;
    bool (*classifier)(const Error&);
    const char* category;
    int value;
    int retry_after;
    const char* meta;
  } cases[] = {
      {"/err/4605", &RestClient::is_device_not_enrolled_error, "Zelvo Server", 4605, 30, "meta-2"},
      {"/err/401", &RestClient::is_authentication_error, "HTTP", 401, -1, ""},
      {"/err/500", &RestClient::is_connection_error, "HTTP", 500, -1, ""},
      {"/notjson", nullptr, "Rest Client", 2, -1, ""},
  };
  for (const Case& c : cases) {
    int done = 0, retry_after = 0;
    Error error;
    std::string meta = "unset";
    Client().async_get_public_ip(
        Server() + c.path, "t",
        [&](const RestClient::CallId&, const std::string&, const Error& e, int r,
            const std::string& m, bool) { error = e, retry_after = r, meta = m, ++done; },
        false);
    Wait(done);
    EXPECT_TRUE(IsCategory(error, c.category)) << c.path << ": " << error.message();
    EXPECT_EQ(error.value(), c.value) << c.path;
    EXPECT_EQ(retry_after, c.retry_after) << c.path;
    EXPECT_EQ(meta, c.meta) << c.path;
    if (c.classifier != nullptr) {
      EXPECT_TRUE(c.classifier(error)) << c.path;
    }
  }
}

TEST_F(RequestsTest, DeviceLifeCycleIsSignedEncodedAndRead) {
  const auto signer = boost::make_shared<ZelvoSignature>(kKey);
  const std::string base = Server();
  int done = 0;
  Error error;
  std::string uuid, meta = "x";
  Client().async_enroll(
      base + "/enroll", signer, "1700000000", "hid-1", Host(),
      [&](const RestClient::CallId&, const std::string& u, const Error& e, int,
          const std::string& m, bool) { uuid = u, error = e, meta = m, ++done; },
      false, "rm-9");
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(uuid, "dev-uuid-1");
  EXPECT_EQ(meta, "");
  auto sent = Last("/enroll");
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-enroll"), kKey);
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-hid"), "hid-1");
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-retry-meta"), "rm-9");
  EXPECT_EQ(sent.get<std::string>("headers.content-type"), "application/json");
  EXPECT_FALSE(sent.get_child_optional("headers.authorization"));
  // A dotted key nests, a repeated key keeps its first place and last value.
  EXPECT_EQ(sent.get<std::string>("decoded.os.name"), "linux/x");
  EXPECT_EQ(sent.get<std::string>("decoded.version"), "15.1");

  Client().async_reenroll(
      base + "/re-enroll", signer, "1700000001", "old-hid", "hid-2", Host(),
      [&](const RestClient::CallId&, const std::string& u, const Error& e, int, const std::string&,
          bool) { uuid = u, error = e, ++done; },
      false);
  Wait(done, 2);
  EXPECT_FALSE(error) << error.message();
  sent = Last("/re-enroll");
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-hid"), "hid-2");
  EXPECT_EQ(sent.get<std::string>("decoded.old_hid"), "old-hid");
  EXPECT_FALSE(sent.get_child_optional("headers.x-zelvo-retry-meta"));

  std::string token;
  time_t ttl = 0;
  Client().async_get_access(
      base + "/getAccess", signer, "1700000002", "", Host(),
      [&](const RestClient::CallId&, const std::string& t, const Error& e, time_t l, int,
          const std::string&, bool) { token = t, error = e, ttl = l, ++done; },
      false);
  Wait(done, 3);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(token, "device-token-0123456789");
  EXPECT_EQ(ttl, 7200);
  sent = Last("/getAccess");
  EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-uuid"), "host-uuid-1");
  EXPECT_FALSE(sent.get_child_optional("headers.x-zelvo-hid"));  // empty hid: no header

  std::string key;
  Client().async_device_upgrade(
      base + "/upgrade", "hid-3", kUser, kPassword, Host(),
      [&](const RestClient::CallId&, const std::string& u, const std::string& k, const Error& e,
          int, const std::string&, bool) { uuid = u, key = k, error = e, ++done; },
      false);
  Wait(done, 4);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(key, "enrol-key-0123456789");
  EXPECT_EQ(Last("/upgrade").get<std::string>("decoded.uuid"), "host-uuid-1");

  Client().async_device_renew(
      base + "/renew-token", "old-device-token",
      [&](const RestClient::CallId&, const std::string& t, time_t l, const Error& e, int,
          const std::string&, bool) { token = t, ttl = l, error = e, ++done; },
      false);
  Wait(done, 5);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(token, "new-device-token-0123");
  EXPECT_EQ(ttl, 60);
}

TEST_F(RequestsTest, HostDescriptionsJsonCannotHoldAreRefused) {
  const auto signer = boost::make_shared<ZelvoSignature>(kKey);
  kcc::HostInfo host = Host();
  host.keyValues.push_back({"os", "plain"});  // also the prefix of "os.name"
  int done = 0;
  Error error;
  const int before = Hits("/enroll");
  const auto id = Client().async_enroll(
      Server() + "/enroll", signer, "1", "h", host,
      [&](const RestClient::CallId&, const std::string&, const Error& e, int, const std::string&,
          bool) { error = e, ++done; },
      false);
  EXPECT_GT(id, 0);
  Wait(done);
  EXPECT_EQ(error, RestClientError(1));
  EXPECT_EQ(Hits("/enroll"), before);
  EXPECT_EQ(Client().requests_in_progress(), 0u);
}

TEST_F(RequestsTest, AccountRequestsEncodeTheirFormsAndReadTheirReplies) {
  const std::string base = Server();
  int done = 0;
  Error error;
  std::string session;
  time_t lifetime = 0;
  // A password holding "&" and "=" logs in as itself.
  Client().async_login(
      base, kUser, kPassword,
      [&](const RestClient::CallId&, const std::string& s, const Error& e, bool, time_t l) {
        session = s, error = e, lifetime = l, ++done;
      },
      false);
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(session, "sess-0123456789abcdef");
  EXPECT_EQ(lifetime, 3600);  // the cookie expires 3600 s after the Date header

  Client().async_validate_enrollment_key(
      base + "/validate", "K&Y=1",
      [&](const RestClient::CallId&, const Error& e, bool) { error = e, ++done; }, false);
  Wait(done, 2);
  EXPECT_FALSE(error) << error.message();

  std::vector<RestClient::RegisteredDevice> devices;
  Client().async_register_devices(
      nullptr, base, {{"d1", {{"status", "on"}}}, {"d2", {{"status", "off"}}}},
      [&](const RestClient::CallId&, const std::vector<RestClient::RegisteredDevice>& d,
          const Error& e, bool) { devices = d, error = e, ++done; },
      false);
  Wait(done, 3);
  EXPECT_FALSE(error) << error.message();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].uuid, "u-d1");
  EXPECT_TRUE(RestClient::is_device_not_found_error(devices[1].error));

  RestClient::AuthorizationInfo info;
  Client().async_get_permissions(
      base, "session-token", "user-session", "dev-1", {"view", "control"},
      [&](const RestClient::CallId&, const RestClient::AuthorizationInfo& i, const Error& e, bool) {
        info = i, error = e, ++done;
      },
      false);
  Wait(done, 4);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(info.permissions["view"].permission, "Allow");
  EXPECT_EQ(info.permissions["control"].error_code, "4800");
  EXPECT_TRUE(info.confirm);
  EXPECT_FALSE(info.except_computer_locked);  // "Yes" is not "yes"
  EXPECT_FALSE(info.except_no_user_logged);   // nor is a JSON true
  EXPECT_TRUE(info.confirm_via_email);
  EXPECT_EQ(info.whitelisting.applications, "");  // the permission check leaves it alone
  const auto sent = Last("/api/v2/authorize/verify");
  EXPECT_EQ(sent.get<std::string>("decoded.user_session_id"), "user-session");
  EXPECT_EQ(sent.get<std::string>("headers.x-requested-with"), "ZelvoDevice");

  Client().async_web_authorize(
      base + "/authorize/viatoken", "unused", "web-token", "dev-1", {"view"},
      [&](const RestClient::CallId&, const RestClient::AuthorizationInfo& i, const Error& e, bool) {
        info = i, error = e, ++done;
      },
      false);
  Wait(done, 5);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(info.whitelisting.enabled);
  EXPECT_EQ(info.whitelisting.applications, "a;b;");
  EXPECT_EQ(Last("/authorize/viatoken").get<std::string>("decoded.user_session_id"), "web-token");
}

TEST_F(RequestsTest, LoginWithoutDateMeasuresAgainstTheLocalClock) {
  config.login_path = "/nodate/in";
  int done = 0;
  Error error;
  time_t lifetime = 0;
  Client().async_login(
      Server(), kUser, kPassword,
      [&](const RestClient::CallId&, const std::string&, const Error& e, bool, time_t l) {
        error = e, lifetime = l, ++done;
      },
      false);
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  // The cookie expires an hour after the reply was made.
  EXPECT_LE(lifetime, 3600);
  EXPECT_GT(lifetime, 1800);
}

TEST_F(RequestsTest, WebSessionRequestsReturnThePortalsValues) {
  const std::string base = Server();
  int done = 0;
  Error error;
  std::string a, b, c;
  time_t ttl = 0;
  Client().async_web_renew(
      base + "/renew", "web-token",
      [&](const RestClient::CallId&, const std::string& name, const std::string& id, time_t t,
          const Error& e, bool) { a = name, b = id, ttl = t, error = e, ++done; },
      false);
  Wait(done);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(a, "alice");
  EXPECT_EQ(b, "u1");
  EXPECT_EQ(ttl, 3600);

  Client().async_get_account(
      this, base, "tok",
      [&](const RestClient::CallId&, const std::string& name, const std::string& id, const Error& e,
          bool) { a = name, b = id, error = e, ++done; },
      false);
  Wait(done, 2);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(a, "ACME");
  EXPECT_EQ(b, "acc1");

  Client().async_logout(
      base + "/logout", "tok",
      [&](const RestClient::CallId&, const Error& e, bool) { error = e, ++done; }, false);
  Wait(done, 3);
  EXPECT_FALSE(error) << error.message();

  RestClient::GetCurrentUserParams user;
  Client().async_get_current_user(
      base + "/v4/rpc/get-current-user", "tok",
      [&](const RestClient::GetCurrentUserParams& p, const Error& e, bool) {
        user = p, error = e, ++done;
      },
      false);
  Wait(done, 4);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(user.user_id, "u1");
  ASSERT_EQ(user.accounts.size(), 1u);  // the member without an id ends the list
  EXPECT_EQ(user.accounts[0].primary, 1);
  EXPECT_EQ(user.accounts[0].current, 1);

  Client().async_switch_account(
      base + "/v4/rpc/switch-user-account", "tok", "acc2", true, "15.1",
      [&](const RestClient::CallId&, const std::string& account, const std::string& token,
          const std::string& url, const Error& e,
          bool) { a = account, b = token, c = url, error = e, ++done; },
      false);
  Wait(done, 5);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(a, "acc2");
  EXPECT_EQ(c, "https://acc.example/");
  EXPECT_EQ(Last("/v4/rpc/switch-user-account").get<std::string>("body"),
            "{\"accountId\":\"acc2\",\"nativeClient\":\"1\",\"clientVersion\":\"15.1\"}");

  // A plain GET sends its query values encoded.
  std::string body;
  Client().async_get(
      base, "time",
      [&](const RestClient::CallId&, const std::string& r, const Error& e, bool) {
        body = r, error = e, ++done;
      },
      "", {{"q", "a&b=c"}, {"k", "v"}}, false);
  Wait(done, 6);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(Last("/time").get<std::string>("query"), "k=v&q=a%26b%3Dc&");
}

// Replies without what they must hold read as failures, not as success.
TEST_F(RequestsTest, IncompleteGuestRepliesAreFailures) {
  int done = 0;
  Error user_error, switch_error;
  Client().async_get_current_user(
      Server() + "/v4/rpc/notjson", "tok",
      [&](const RestClient::GetCurrentUserParams&, const Error& e, bool) {
        user_error = e, ++done;
      },
      false);
  Client().async_switch_account(
      Server() + "/v4/rpc/switch-user-account", "tok", "empty", false, "",
      [&](const RestClient::CallId&, const std::string&, const std::string&, const std::string&,
          const Error& e, bool) { switch_error = e, ++done; },
      false);
  Wait(done, 2);
  EXPECT_EQ(user_error, RestClientError(2));
  EXPECT_EQ(switch_error, RestClientError(2));
}

// Requests carrying an enrolment key or a password fail over a certificate
// that fails the check even when certificate errors are ignored; nothing of
// them reaches the server.
TEST_F(RequestsTest, SecretsNeverCrossAFailedCertificate) {
  const auto signer = boost::make_shared<ZelvoSignature>(kKey);
  const std::string base = Server("selfsigned");
  std::vector<Error> errors;
  auto status = [&](const Error& e) { errors.push_back(e); };
  const int logins = Hits("/auth/v1/login"), enrols = Hits("/enroll"), upgrades = Hits("/upgrade");
  Client().async_login(
      base, kUser, kPassword,
      [&](const RestClient::CallId&, const std::string& s, const Error& e, bool, time_t) {
        EXPECT_EQ(s, "");
        status(e);
      },
      true);
  Client().async_validate_enrollment_key(
      base + "/validate", "K&Y=1",
      [&](const RestClient::CallId&, const Error& e, bool) { status(e); }, true);
  auto enrol = [&](const RestClient::CallId&, const std::string&, const Error& e, int,
                   const std::string&, bool) { status(e); };
  Client().async_enroll(base + "/enroll", signer, "1", "h", Host(), enrol, true);
  Client().async_reenroll(base + "/re-enroll", signer, "1", "o", "h", Host(), enrol, true);
  Client().async_get_access(
      base + "/getAccess", signer, "1", "h", Host(),
      [&](const RestClient::CallId&, const std::string&, const Error& e, time_t, int,
          const std::string&, bool) { status(e); },
      true);
  Client().async_device_upgrade(
      base + "/upgrade", "h", kUser, kPassword, Host(),
      [&](const RestClient::CallId&, const std::string&, const std::string&, const Error& e, int,
          const std::string&, bool) { status(e); },
      true);
  ASSERT_TRUE(RunUntil(io, [&] { return errors.size() == 6; }));
  for (const Error& error : errors) EXPECT_TRUE(RestClient::is_ssl_error(error)) << error.message();
  EXPECT_EQ(Hits("/auth/v1/login"), logins);
  EXPECT_EQ(Hits("/enroll"), enrols);
  EXPECT_EQ(Hits("/upgrade"), upgrades);
  // Other requests still take the flag.
  int done = 0;
  Error error;
  Client().async_get_public_ip(
      base + "/ip", "t",
      [&](const RestClient::CallId&, const std::string&, const Error& e, int, const std::string&,
          bool) { error = e, ++done; },
      true);
  Wait(done);
  EXPECT_EQ(error, Error(51, portal::curl_error_category::instance()));
}

// A login form is not sent on to another host by a redirect.
TEST_F(RequestsTest, CredentialsFollowNoRedirectToAnotherHost) {
  config.login_path = "/elsewhere/in";
  const int logins = Hits("/auth/v1/login");
  int done = 0;
  Error error;
  std::string session;
  Client().async_login(
      Server(), kUser, kPassword,
      [&](const RestClient::CallId&, const std::string& s, const Error& e, bool, time_t) {
        session = s, error = e, ++done;
      },
      false);
  Wait(done);
  EXPECT_TRUE(error);
  EXPECT_EQ(session, "");
  EXPECT_EQ(Hits("/auth/v1/login"), logins);
}

TEST_F(RequestsTest, RefusedCallsReturnMinusOneAndUseNoId) {
  const auto valid = boost::make_shared<ZelvoSignature>(kKey);
  const auto invalid = boost::make_shared<ZelvoSignature>("111");
  const RestClient::Signature null_signer;
  kcc::HostInfo no_uuid = Host();
  no_uuid.uuid.clear();
  const std::string u = Server();
  RestClient& c = Client();
  auto login = [](const RestClient::CallId&, const std::string&, const Error&, bool, time_t) {};
  auto two = [](const RestClient::CallId&, const std::string&, const std::string&, const Error&,
                bool) {};
  auto enrol = [](const RestClient::CallId&, const std::string&, const Error&, int,
                  const std::string&, bool) {};
  auto access = [](const RestClient::CallId&, const std::string&, const Error&, time_t, int,
                   const std::string&, bool) {};
  auto upgrade = [](const RestClient::CallId&, const std::string&, const std::string&, const Error&,
                    int, const std::string&, bool) {};
  auto get = [](const RestClient::CallId&, const std::string&, const Error&, bool) {};
  const std::vector<std::pair<const char*, std::function<RestClient::CallId()>>> refusals = {
      {"login without server", [&] { return c.async_login("", "a", "b", login, false); }},
      {"session check without server", [&] { return c.async_check_session("", "t", two, false); }},
      {"account without server", [&] { return c.async_get_account(nullptr, "", "t", two, false); }},
      {"getInfo without server",
       [&] {
         return c.async_get_cloud_info(
             "", [](auto&&...) {}, false);
       }},
      {"get without path", [&] { return c.async_get(u, "", get, "", {}, false); }},
      {"get without server", [&] { return c.async_get("", "p", get, "", {}, false); }},
      {"enrol with invalid signer",
       [&] { return c.async_enroll(u, invalid, "1", "h", Host(), enrol, false); }},
      {"enrol with null signer",
       [&] { return c.async_enroll(u, null_signer, "1", "h", Host(), enrol, false); }},
      {"enrol without date",
       [&] { return c.async_enroll(u, valid, "", "h", Host(), enrol, false); }},
      {"re-enrol with null signer",
       [&] { return c.async_reenroll(u, null_signer, "1", "o", "h", Host(), enrol, false); }},
      {"access without uuid",
       [&] { return c.async_get_access(u, valid, "1", "h", no_uuid, access, false); }},
      {"access with null signer",
       [&] { return c.async_get_access(u, null_signer, "1", "h", Host(), access, false); }},
      {"upgrade without hid",
       [&] { return c.async_device_upgrade(u, "", "a", "b", Host(), upgrade, false); }},
      {"upgrade without password",
       [&] { return c.async_device_upgrade(u, "h", "a", "", Host(), upgrade, false); }},
  };
  const int first = RestClient::Internal::generate_unique_id();
  for (const auto& refusal : refusals) EXPECT_EQ(refusal.second(), -1) << refusal.first;
  EXPECT_EQ(RestClient::Internal::generate_unique_id(), first + 1);
  EXPECT_EQ(RestClient::build_url("portal.example", "/p"), "https://portal.example/p");
  EXPECT_EQ(RestClient::build_url("x-https://y", "/p"), "x-https://y/p");
  EXPECT_EQ(RestClient::build_url("", ""), "https://");
}

// The portal's texts in a completion line (a value of the answer, the name of
// an error document, the maps of headers and capabilities) are escaped: they
// forge no log line and end no field, and a map is one line.
TEST_F(RequestsTest, TheLogEscapesThePortalsTexts) {
  qlog::config log;
  log.file_log_level = qlog::trace;
  log.logfile_name = Fake().Dir() + "/forged.log";
  log.logfile_folder_old = Fake().Dir() + "/old-forged";
  ASSERT_FALSE(qlog::configure(log, false));
  const std::string base = Server();
  int done = 0;
  const auto time = [&](const RestClient::CallId&, const std::string&, const std::uint64_t&,
                        const Error&, bool) { ++done; };
  Client().async_get_time(base + "/forged/time", time, false);
  Client().async_get_time(base + "/forged/err", time, false);
  Client().async_get_cm_endpoint(
      base + "/forged/cm", "dev-token", portal::client_type_device,
      [&](const RestClient::GetCMEndpointParams&) { ++done; }, false);
  Client().async_get_cm_endpoint(
      base + "/forged/cm-new", "dev-token", portal::client_type_device,
      [&](const RestClient::GetCMEndpointParams&) { ++done; }, false);
  Wait(done, 4);
  std::ifstream in(log.logfile_name);
  std::stringstream read;
  read << in.rdbuf();
  qlog::configure(qlog::config(), false);
  const std::string text = read.str();
  for (const char* field : {"date=", "endpoint=", "4605 - "})
    EXPECT_NE(text.find(std::string(field) + R"(x\n[fake] line \"q\")"), std::string::npos)
        << field << "\n"
        << text;
  EXPECT_NE(
      text.find(
          R"(endpoint=wss://cm.example/ws capabilities={\"\":\"x\\n[fake] line \\\"q\\\"\u2028\"})"
          R"( headers={\"X-Forged\":\"x\\n[fake] line \\\"q\\\"\x7F\u0085\"})"),
      std::string::npos)
      << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[fake]", 0), 0u) << line;
}

TEST_F(RequestsTest, TheLogHoldsNoTokenKeyOrPassword) {
  qlog::config log;
  log.file_log_level = qlog::trace;
  log.logfile_name = Fake().Dir() + "/requests.log";
  log.logfile_folder_old = Fake().Dir() + "/old-requests";
  ASSERT_FALSE(qlog::configure(log, false));
  const std::string base = Server();
  int done = 0;
  Client().async_login(
      base, kUser, kPassword,
      [&](const RestClient::CallId&, const std::string&, const Error&, bool, time_t) { ++done; },
      false);
  Client().async_device_upgrade(
      base + "/upgrade", "hid-3", kUser, kPassword, Host(),
      [&](const RestClient::CallId&, const std::string&, const std::string&, const Error&, int,
          const std::string&, bool) { ++done; },
      false);
  Client().async_switch_account(
      base + "/v4/rpc/switch-user-account", "tok", "acc2", false, "",
      [&](const RestClient::CallId&, const std::string&, const std::string&, const std::string&,
          const Error&, bool) { ++done; },
      false);
  Client().async_get_access(
      base + "/getAccess", boost::make_shared<ZelvoSignature>(kKey), "1", "h", Host(),
      [&](const RestClient::CallId&, const std::string&, const Error&, time_t, int,
          const std::string&, bool) { ++done; },
      false);
  Client().async_get(
      base, "_last",
      [&](const RestClient::CallId&, const std::string&, const Error&, bool) { ++done; }, "",
      {{"path", "/upgrade"}}, false);
  Wait(done, 5);
  std::ifstream in(log.logfile_name);
  std::stringstream text;
  text << in.rdbuf();
  qlog::configure(qlog::config(), false);
  ASSERT_NE(text.str().find("Launch"), std::string::npos);
  for (const char* secret :
       {"sess-0123456789abcdef", "enrol-key-0123456789", "switch-token-0123456789",
        "device-token-0123456789", "p&ss=w ord", "p%26ss", "us&er="})
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret << "\n" << text.str();
}

}  // namespace
