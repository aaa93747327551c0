// Relay web-service client against the recording Python peer: login roads,
// every request's method, path, query, body and headers, and the reply keys.
#include "relay/service_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "relay/string_helpers.hpp"
#include "relay_peer.hpp"

namespace {

using relaytest::NetEnv;
using relaytest::Recorded;
using relaytest::RelayPeer;

const std::string kAllowPlain = "[Relay]\nAllowPlainTokenLogin=TRUE\n";
const std::string kCookie = "SID=abc; path=/";

std::string Md5Hex(const std::string& text) {
  std::string out;
  CreateChecksumMD5(text, out);
  return out;
}

// hashlib's view of the challenge-response digest.
std::string PythonChapDigest(const std::string& salt, const std::string& challenge, const std::string& password) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import hashlib,sys; s=hashlib.md5(sys.argv[3].encode(\"utf-16-le\")).hexdigest(); "
      "print(hashlib.md5((sys.argv[1]+sys.argv[2]+s).encode()).hexdigest())' '" +
      salt + "' '" + challenge + "' '" + password + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char line[64] = {0};
  if (p == nullptr) return {};
  if (fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  pclose(p);
  std::string out = line;
  TrimStr(out);
  return out;
}

// The replies of a successful access-token login, plus more.
std::string LoginScript(const std::string& more = {}) {
  return R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok+1/=\r\n"}],
             "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", ")" +
         kCookie + R"("]]}]
             )" + more + "}";
}

class ServiceClient : public ::testing::Test {
 protected:
  ServiceClient() : env_(kAllowPlain) {}
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }

  int Login(KyServiceClient& client, const wchar_t* host = L"ab", int type = 3) {
    const std::wstring url = peer_.Url("http", "127.0.0.1", "/relay");
    return client.Init_Service_Client(host, url.c_str(), L"", 7, false, L"user", L"pw", L"dom", type,
                                      nullptr, nullptr);
  }

  NetEnv env_;
  RelayPeer peer_;
};

TEST_F(ServiceClient, AccessTokenLoginAndLogout) {
  peer_.Script(LoginScript(R"(, "GET /relay/s_Logout.srf": [{"status": 200}])"));
  KyServiceClient client(false);
  EXPECT_EQ(client.Release_Service_Client(), 200);  // nothing to log out yet
  ASSERT_EQ(Login(client), 200);
  EXPECT_EQ(client.SessionCookie(), kCookie);
  EXPECT_EQ(client.BasePath(), "/relay/");
  EXPECT_EQ(client.Release_Service_Client(), 200);

  const auto r = peer_.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].path, "/relay/S_AccessToken.srf");
  EXPECT_FALSE(r[0].Has("cookie"));
  EXPECT_EQ(r[1].path, "/relay/s_Login.srf");
  // Token escaped once, Base64 values as they are.
  EXPECT_EQ(r[1].body, "login_type=3&user_name=dQBzAGUAcgA=&password=cAB3AA==&domain=ZABvAG0A"
                       "&zelvoid=YQBiAA==&access_token=tok%2B1/=");
  EXPECT_EQ(r[1].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r[1].Header("user-agent"), "Zelvo-CS-Client/1.01");
  EXPECT_FALSE(r[1].Has("cookie"));
  EXPECT_EQ(r[2].method, "GET");
  EXPECT_EQ(r[2].path, "/relay/s_Logout.srf?zelvoid=YQBiAA==");
  EXPECT_EQ(r[2].Header("cookie"), kCookie);
}

TEST_F(ServiceClient, LoginResults) {
  struct Case {
    const char* what;
    std::string script;
    int type;
    int result;
    size_t requests;
  } cases[] = {
      {"200 without a cookie", R"("POST /relay/s_Login.srf": [{"status": 200}])", 3, 401, 2},
      {"403 passes through", R"("POST /relay/s_Login.srf": [{"status": 403}])", 3, 403, 2},
      {"login type 4 with the token flag set", "", 4, 512, 0},
  };
  for (const auto& c : cases) {
    peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "t"}])" +
                 (c.script.empty() ? "" : ", " + c.script) + "}");
    {
      KyServiceClient client(false);
      EXPECT_EQ(Login(client, L"ab", c.type), c.result) << c.what;
      EXPECT_EQ(client.SessionCookie(), "") << c.what;
      EXPECT_EQ(peer_.Requests().size(), c.requests) << c.what;
    }
  }
}

TEST_F(ServiceClient, WithoutCredentialsOnlyAuthenticates) {
  peer_.Script(R"({"GET /relay/S_Authenticate.srf": [{"status": 204}]})");
  KyServiceClient client(false);
  const std::wstring url = peer_.Url("http", "127.0.0.1", "/relay");
  EXPECT_EQ(client.Init_Service_Client(nullptr, url.c_str(), L"", 0, false, nullptr, L"pw", nullptr, 2,
                                       nullptr, nullptr),
            204);
  const auto r = peer_.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].path, "/relay/S_Authenticate.srf");
  EXPECT_EQ(client.ServiceId(), "dQBmAG8A");  // "ufo"
}

TEST_F(ServiceClient, ChallengeResponseLogin) {
  struct Case {
    const char* what;
    std::string ini;
    std::string salt;
    std::string chapHeaders;
    int chapId;
  } cases[] = {
      {"built-in salt", kAllowPlain, "zelvo-relay-chap-salt-0b5e7c1a9d3f6284e1f",
       R"(, ["chapid", "17"])", 17},
      {"salt from the settings, no chapid", kAllowPlain + "ChallengeSalt=other-salt\n", "other-salt", "", 1},
  };
  for (const auto& c : cases) {
    env_.Root().Ini(c.ini);
    peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 404}],
                     "POST /relay/s_Login.srf": [{"status": 200, "headers": [["challenge", "CH4LL"])" +
                 c.chapHeaders + R"(]}, {"status": 200, "headers": [["Set-Cookie", "S=2"]]}]})");
    KyServiceClient client(false);
    ASSERT_EQ(Login(client, L"ab", 3), 200) << c.what;
    EXPECT_FALSE(client.GetCSRFToken());
    EXPECT_EQ(client.SessionCookie(), "S=2");
    const auto r = peer_.Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].body, "login_type=4&user_name=*&password=*&domain=ZABvAG0A&zelvoid=YQBiAA==");
    EXPECT_EQ(r[2].body, "login_type=5&user_name=dQBzAGUAcgA=&password=" +
                             PythonChapDigest(c.salt, "CH4LL", "pw") + "&chap_id=" + std::to_string(c.chapId) +
                             "&zelvoid=YQBiAA==&domain=ZABvAG0A&version=7")
        << c.what;
  }
}

// The ticket-connection challenge opens with the configured text when one is set.
TEST_F(ServiceClient, TicketChallengeFromSettings) {
  env_.Root().Ini(kAllowPlain + "TicketChallengeGuid={00000000-0000-0000-0000-000000000001}\n");
  peer_.Script(LoginScript(R"(, "GET /relay/s_Verify_Ticket_Connection.srf": [{"status": 200}])"));
  KyServiceClient client(false);
  ASSERT_EQ(Login(client), 200);
  int status = 0, error = 0;
  EXPECT_EQ(client.Verify_Ticket_Connection(&status, &error, nullptr, nullptr, 0), 200);
  EXPECT_EQ(peer_.Requests().back().path, "/relay/s_Verify_Ticket_Connection.srf?challenge=" +
                                              Md5Hex("{00000000-0000-0000-0000-000000000001}") + "&current_load=0");
}

// One operation of the logged-in client: what it sends and what it reads.
struct Operation {
  const char* name;
  std::string script;  // "<METHOD> <path>": replies
  std::function<int(KyServiceClient&)> run;
  const char* method;
  std::string path;  // with query, after the base path
  std::string body;
  std::function<void()> check;
};

TEST_F(ServiceClient, Requests) {
  wchar_t ticket[16], ip[16], protocol[16], config[16];
  int httpPort, tcpPort, wait, error, freq, extra, status, count, id, size;
  bool qss;
  wchar_t big[8];
  auto reset = [&] {
    wcscpy(ticket, L"old");
    wcscpy(ip, L"old");
    wcscpy(protocol, L"old");
    wcscpy(config, L"old");
    httpPort = tcpPort = wait = error = freq = extra = status = count = id = size = -7;
    qss = true;
  };
  char cfgPath[] = "/tmp/zelvo-relay-cfg-XXXXXX";
  const int fd = mkstemp(cfgPath);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(cfgPath) << " x=1\n";
  const std::wstring cfg(cfgPath, cfgPath + strlen(cfgPath));

  const Operation ops[] = {
      {"Provide_Ticket", R"("GET /relay/S_Provide_Ticket.srf": [{"status": 200, "body":
          "ticket_uuid,7F3A;connection_ip,10.0.0.5;connection_TCPport,6502;wait,;errorcode,5;other,1"}])",
       [&](KyServiceClient& c) {
         return c.Provide_Ticket(ticket, ip, &httpPort, &tcpPort, protocol, config, &wait, &error, 0, 60,
                                 nullptr, nullptr, nullptr, 0, L"h", L"a+b c", 0, true, false, 0);
       },
       "GET", "S_Provide_Ticket.srf?host_name=aAA=&host_qualifier=a%2Bb%20c&life_time=0&reissue_time=60&store_in_vault=1",
       "",
       [&] {
         EXPECT_STREQ(ticket, L"7F3A");
         EXPECT_STREQ(ip, L"10.0.0.5");
         EXPECT_STREQ(protocol, L"old");
         EXPECT_EQ(tcpPort, 6502);
         EXPECT_EQ(httpPort, -7);
         EXPECT_EQ(wait, -1);
         EXPECT_EQ(error, 5);
       }},
      {"Provide_Ticket without arguments", R"("GET /relay/S_Provide_Ticket.srf": [{"status": 200}])",
       [&](KyServiceClient& c) {
         return c.Provide_Ticket(ticket, ip, &httpPort, &tcpPort, protocol, config, &wait, &error, -1, -1,
                                 nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, false, false, 0);
       },
       "GET", "S_Provide_Ticket.srf?", "", [&] { EXPECT_STREQ(ticket, L"old"); }},
      {"Provide_Ticket with every key", R"("GET /relay/S_Provide_Ticket.srf": [{"status": 200}])",
       [&](KyServiceClient& c) {
         return c.Provide_Ticket(ticket, ip, &httpPort, &tcpPort, protocol, config, &wait, &error, 1, 2, L"m@x",
                                 L"g", L"s", 3, L"h", L"q", 4, true, true, 5);
       },
       "GET",
       "S_Provide_Ticket.srf?configuration_id=3&connection_host_id=4&consumer_message_address=m%40x"
       "&consumer_message_greet_name=g&consumer_message_subject=s&extra_info=5&host_name=aAA=&host_qualifier=q"
       "&is_qss_session=1&life_time=1&reissue_time=2&store_in_vault=1",
       "", [] {}},
      {"Collect_Ticket", R"("GET /relay/s_Collect_Ticket.srf": [{"status": 200, "body":
          "ticket_uuid,T9;connection_HTTPport,80;errorcode,0"}])",
       [&](KyServiceClient& c) {
         return c.Collect_Ticket(ticket, ip, &httpPort, &tcpPort, protocol, config, &error, L"T1");
       },
       "GET", "s_Collect_Ticket.srf?ticket_uuid=T1", "",
       [&] {
         EXPECT_STREQ(ticket, L"T9");
         EXPECT_STREQ(protocol, L"old");
         EXPECT_EQ(httpPort, 80);
         EXPECT_EQ(error, 0);
       }},
      {"Poll_Ticket empties its texts first", R"("GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body":
          "ticket_uuid,;connection_ip,1.2.3.4;poll_frequency,30;is_qss_session,yes;extra_info,7;errorcode,0"}])",
       [&](KyServiceClient& c) {
         return c.Poll_Ticket(ticket, ip, &httpPort, &tcpPort, protocol, config, &freq, &error, &qss, &extra,
                              L"ab", L"q");
       },
       "GET", "s_Poll_Ticket.srf?host_name=YQBiAA==&host_qualifier=q", "",
       [&] {
         EXPECT_STREQ(ticket, L"");
         EXPECT_STREQ(ip, L"1.2.3.4");
         EXPECT_STREQ(protocol, L"");
         EXPECT_STREQ(config, L"");
         EXPECT_EQ(freq, 30);
         EXPECT_FALSE(qss);
         EXPECT_EQ(extra, 7);
         EXPECT_EQ(error, 0);
       }},
      {"Verify_Ticket_Connection", R"("GET /relay/s_Verify_Ticket_Connection.srf": [{"status": 200, "body":
          "status,1;errorcode,3"}])",
       [&](KyServiceClient& c) { return c.Verify_Ticket_Connection(&status, &error, L"T", L"pp", 3); }, "GET",
       "s_Verify_Ticket_Connection.srf?ticket_uuid=T&passphrase=pp&challenge=" +
           Md5Hex("{6F2A9C31-5B7E-4D08-9A1C-3E5F7B2D8C46}pp") + "&current_load=3",
       "",
       [&] {
         EXPECT_EQ(status, 1);
         EXPECT_EQ(error, 3);
       }},
      {"Report_Current_Load", R"("GET /relay/s_Report_Current_Load.srf": [{"status": 200}])",
       [&](KyServiceClient& c) { return c.Report_Current_Load(5, L"h"); }, "GET",
       "s_Report_Current_Load.srf?current_load=5&hostname=aAA=", "", [] {}},
      {"Get_Connection_Hosts_List", R"("GET /relay/S_List_Connection_Hosts.srf": [{"status": 200, "body":
          "display_name,YQA=;poll_frequency,30@foo,1@host_name,YgA=;host_domain,ZAA=;age,4@errorcode,0"}])",
       [&](KyServiceClient& c) { return c.Get_Connection_Hosts_List(&count, &error); }, "GET",
       "S_List_Connection_Hosts.srf", "",
       [&] {
         EXPECT_EQ(count, 2);
         EXPECT_EQ(error, 0);
       }},
      {"Get_Connection_Hosts_ListEx", R"("GET /relay/S_List_Connection_Hosts.srf": [{"status": 200, "body":
          "host_name,YgA=;age,4;host_domain,ZAA="}])",
       [&](KyServiceClient& c) {
         return c.Get_Connection_Hosts_ListEx(L"q", L"ab", true, &count, nullptr, &error, 0);
       },
       "GET", "S_List_Connection_Hosts.srf?&host_qualifier=q&uniquefilter=YQBiAA==", "",
       [&] { EXPECT_EQ(count, 1); }},
      {"Add_Connection_Host", R"("GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body":
          "errorcode,0;connection_host_id,12"}])",
       [&](KyServiceClient& c) { return c.Add_Connection_Host(L"a", L"b", L"q", 30, &id, &error, nullptr); },
       "GET", "S_Access_Connection_Host.srf?action=create&display_name=YQA=&host_name=YgA=&host_qualifier=q&poll_frequency=30",
       "",
       [&] {
         EXPECT_EQ(id, 12);
         EXPECT_EQ(error, 0);
       }},
      {"Update_Connection_Host_Info", R"("GET /relay/S_Access_Connection_Host.srf": [{"status": 200}])",
       [&](KyServiceClient& c) { return c.Update_Connection_Host_Info(12, L"a", L"b", nullptr, 30, nullptr); },
       "GET", "S_Access_Connection_Host.srf?action=update&connection_host_id=12&display_name=YQA=&host_name=YgA=&poll_frequency=30",
       "", [] {}},
      {"Remove_Connection_Host", R"("GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body": "errorcode,2"}])",
       [&](KyServiceClient& c) { return c.Remove_Connection_Host(12, &error); }, "GET",
       "S_Access_Connection_Host.srf?action=update&status=0&connection_host_id=12", "",
       [&] { EXPECT_EQ(error, 2); }},
      {"Get_Configuration_Data_Contents, buffer too small",
       R"("GET /relay/S_Get_ConfigurationData.srf": [{"status": 200, "body": "YWJj\r\nZA=="}])",
       [&](KyServiceClient& c) {
         size = 3;
         wcscpy(big, L"zz");
         return c.Get_Configuration_Data_Contents(L"sel", &size, big, nullptr);
       },
       "GET", "S_Get_ConfigurationData.srf?action=get", "",
       [&] {
         EXPECT_EQ(size, 4);
         EXPECT_STREQ(big, L"zz");
       }},
      {"Get_Configuration_Data_Contents", R"("GET /relay/S_Get_ConfigurationData.srf": [{"status": 200, "body": "YWJjZA=="}])",
       [&](KyServiceClient& c) {
         size = 4;
         return c.Get_Configuration_Data_Contents(L"sel", &size, big, nullptr);
       },
       "GET", "S_Get_ConfigurationData.srf?action=get", "", [&] { EXPECT_STREQ(big, L"abcd"); }},
      {"Upload_Configuration_File", R"("POST /relay/S_Access_Configuration.srf": [{"status": 200}])",
       [&](KyServiceClient& c) { return c.Upload_Configuration_File(cfg.c_str(), 0); }, "POST",
       "S_Access_Configuration.srf", "action=update&configuration_data=eD0x&access_token=tok%2B1/=", [] {}},
      {"Add_Log_Entry", R"("GET /relay/S_Add_Log_Entry.srf": [{"status": 200}])",
       [&](KyServiceClient& c) { return c.Add_Log_Entry(3, L"ev"); }, "GET",
       "S_Add_Log_Entry.srf?event_data=ZQB2AA==&event_type=3", "", [] {}},
  };

  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    peer_.Script(LoginScript(", " + op.script));
    KyServiceClient client(false);
    ASSERT_EQ(Login(client), 200);
    reset();
    EXPECT_EQ(op.run(client), 200);
    op.check();
    const auto r = peer_.Requests();
    ASSERT_GE(r.size(), 3u);
    const Recorded& last = r.back();
    EXPECT_EQ(last.method, op.method);
    EXPECT_EQ(last.path, "/relay/" + op.path);
    EXPECT_EQ(last.body, op.body);
    EXPECT_EQ(last.Header("cookie"), kCookie);
    EXPECT_EQ(last.Header("X-XHR-REQUESTED-WITH"), "Zq7vR2kLm9Xw4TbN8cYd");
    EXPECT_EQ(last.Has("content-type"), !op.body.empty());
  }
  unlink(cfgPath);
}

TEST_F(ServiceClient, HostRecords) {
  peer_.Script(LoginScript(R"(, "GET /relay/S_List_Connection_Hosts.srf": [{"status": 200, "body":
      "foo,1;errorcode,9@display_name,YQA=;host_name,YgA=;host_qualifier,Q;host_domain,ZAA=;poll_frequency,30;connection_host_id,4"},
      {"status": 404, "body": "nothing,1"}])"));
  KyServiceClient client(false);
  ASSERT_EQ(Login(client), 200);
  int count = -1, error = -1;
  ASSERT_EQ(client.Get_Connection_Hosts_List(&count, &error), 200);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(error, 9);
  wchar_t display[8], host[8], qualifier[8], domain[8];
  int id = 0, age = -1, freq = 0, notFound = -1;
  ASSERT_EQ(client.Get_Connection_Host_InfoEx(0, &id, display, host, qualifier, domain, &age, &freq, &notFound), 200);
  EXPECT_STREQ(display, L"a");
  EXPECT_STREQ(host, L"b");
  EXPECT_STREQ(qualifier, L"Q");
  EXPECT_STREQ(domain, L"d");
  EXPECT_EQ(id, 4);
  EXPECT_EQ(freq, 30);
  EXPECT_EQ(age, 0);
  EXPECT_EQ(notFound, 0);
  for (int index : {-1, 1}) {
    notFound = 0;
    EXPECT_EQ(client.Get_Connection_Host_Info(index, &id, display, host, qualifier, domain, &freq, &notFound), 404);
    EXPECT_EQ(notFound, 1);
  }
  // A 404 reply still replaces the list and gives its count.
  count = -1;
  EXPECT_EQ(client.Get_Connection_Hosts_List(&count, &error), 404);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(client.HostCount(), 0u);
  // The extended list reads only a 200 reply.
  count = 5;
  peer_.Script(LoginScript());
  EXPECT_EQ(client.Get_Connection_Hosts_ListEx(L"q", L"", false, &count, nullptr, &error, 0), 404);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(peer_.Requests().back().path, "/relay/S_List_Connection_Hosts.srf?&host_qualifier=q");
}

TEST_F(ServiceClient, LocalResultsWithoutRequest) {
  peer_.Script(LoginScript());
  KyServiceClient client(false);
  ASSERT_EQ(Login(client), 200);
  peer_.Script("{}");
  wchar_t b[8];
  int n = 0;
  EXPECT_EQ(client.Poll_Ticket(b, b, &n, &n, b, b, &n, &n, nullptr, nullptr, nullptr, nullptr), 512);
  EXPECT_EQ(client.Get_Connection_Hosts_ListEx(nullptr, L"", false, &n, nullptr, &n, 0), 512);
  EXPECT_EQ(client.Add_Connection_Host(nullptr, L"b", nullptr, 1, &n, &n, nullptr), 400);
  EXPECT_EQ(client.Update_Connection_Host_Info(1, L"a", nullptr, nullptr, 1, nullptr), 400);
  EXPECT_EQ(client.Upload_Configuration_File(L"/no/such/file", 0), 404);
  EXPECT_EQ(client.Add_Log_Entry(1, nullptr), 404);
  EXPECT_TRUE(peer_.Requests().empty());

  wchar_t digest[33];
  EXPECT_EQ(KyServiceClient::Create_MD5(L"", digest), 200);
  EXPECT_TRUE(KyServiceClient::MD5_Is_NULL(digest));
  EXPECT_FALSE(KyServiceClient::MD5_Is_NULL(L"D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_EQ(KyServiceClient::Create_MD5(nullptr, digest), 404);
}

// Reply values longer than the caller's buffer are refused whole.
TEST_F(ServiceClient, LongReplyValueRefused) {
  const std::string longValue(300, 'x');
  peer_.Script(LoginScript(R"(, "GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body":
      "ticket_uuid,)" + longValue + R"(;connection_ip,1.2.3.4;poll_frequency,30"}])"));
  KyServiceClient client(false);
  ASSERT_EQ(Login(client), 200);
  wchar_t ticket[256], ip[256], protocol[256], config[256];
  wcscpy(ticket, L"old");
  wcscpy(ip, L"old");
  int port = 0, freq = -1, error = 0;
  EXPECT_EQ(client.Poll_Ticket(ticket, ip, &port, &port, protocol, config, &freq, &error, nullptr, nullptr, L"h",
                               nullptr),
            KyServiceClient::kValueTooLong);
  EXPECT_STREQ(ticket, L"old");
  EXPECT_STREQ(ip, L"old");
  EXPECT_EQ(freq, -1);
  // A buffer that fits takes the value.
  std::wstring fits(301, L'\0');
  EXPECT_EQ(client.Poll_Ticket(WBuf(fits.data(), fits.size()), ip, &port, &port, protocol, config, &freq, &error,
                               nullptr, nullptr, L"h", nullptr),
            200);
  EXPECT_EQ(std::wstring(fits.c_str()), std::wstring(300, L'x'));
}

TEST_F(ServiceClient, UrlSplittingAndBasePath) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    short port;
    const char* path;
  } cases[] = {
      {"https://h/relay", "https", "h", 443, "/relay"},
      {"HTTP://h:8080", "HTTP", "h", 8080, ""},
      {"ftp://h", "ftp", "h", 0, ""},
      {"https://u:p@h:444/x?q=1#f", "https", "h", 444, "/x"},
      {"h/relay", "", "", 0, "h/relay"},
  };
  for (const auto& c : cases) {
    std::string scheme, host, path;
    short port = -1;
    ASSERT_TRUE(KyServiceClient::parseURI(c.url, scheme, host, port, path)) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }

  // The service URL's path is escaped once: "%" reaches the wire as "%25".
  peer_.Script(LoginScript(R"(, "GET /a%25b/S_Provide_Ticket.srf": [{"status": 200}])"));
  KyServiceClient client(false);
  const std::wstring url = peer_.Url("http", "127.0.0.1", "/a%b");
  // The peer's script keys differ for this base path: only the provide request is scripted.
  client.Init_Service_Client(L"h", url.c_str(), L"", 0, false, nullptr, nullptr, nullptr, 3, nullptr, nullptr);
  EXPECT_EQ(client.BasePath(), "/a%25b/");
  wchar_t b[8];
  int n = 0;
  EXPECT_EQ(client.Provide_Ticket(b, b, &n, &n, b, b, &n, &n, -1, -1, nullptr, nullptr, nullptr, 0, nullptr,
                                  nullptr, 0, false, false, 0),
            200);
  EXPECT_EQ(peer_.Requests().back().path, "/a%25b/S_Provide_Ticket.srf?");

  // Upper-case schemes never reach the wire.
  KyServiceClient upper(false);
  const std::wstring upperUrl = peer_.Url("HTTP", "127.0.0.1", "/relay");
  peer_.Script("{}");
  EXPECT_EQ(upper.Init_Service_Client(L"h", upperUrl.c_str(), L"", 0, false, nullptr, nullptr, nullptr, 3,
                                      nullptr, nullptr),
            408);
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
