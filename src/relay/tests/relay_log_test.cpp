// What the logs and the service-client debug file keep of a full login and
// poll: statuses and lengths, never passwords, tokens, cookies, tickets or
// passphrases.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/qlog/qlog.hpp"
#include "relay/http_client.hpp"
#include "relay/lumacast.hpp"
#include "relay/service_client.hpp"
#include "relay_peer.hpp"

namespace {

using relaytest::NetEnv;
using relaytest::RelayPeer;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RelayLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    qlog::config cfg;
    cfg.file_log_level = qlog::trace;
    cfg.global_log_level = qlog::trace;
    // A name of its own: qlog keeps its file sink when the file parameters stay the same.
    logName_ = std::string("/logs/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    cfg.logfile_name = logName_;
    cfg.logfile_folder_old = "/logs/old";
    ASSERT_FALSE(qlog::configure(cfg, false));
    debugFile_ = env_.Root().Dir() + "/debug.log";
    setenv("ZELVOSERVICECLIENTLOG", debugFile_.c_str(), 1);
    ResetMessageLogForTests();
    ASSERT_TRUE(peer_.Ok());
  }
  void TearDown() override { qlog::disable_logging(); }
  std::string Log() { return ReadAll(env_.Root().Dir() + logName_); }

  NetEnv env_{"[Relay]\nAllowPlainTokenLogin=TRUE\n"};
  RelayPeer peer_;
  std::string debugFile_;
  std::string logName_;
};

TEST_F(RelayLogs, NoSecretsInLogsOrDebugFile) {
  peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "TOKEN123"}],
      "POST /relay/s_Login.srf": [{"status": 200, "body": "welcome COOKIE42", "headers": [["Set-Cookie", "SID=COOKIE42"]]}],
      "GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body": "ticket_uuid,TICKET77;connection_ip,10.0.0.5"}],
      "GET /relay/s_Verify_Ticket_Connection.srf": [{"status": 200, "body": "status,1"}],
      "GET /relay/s_Logout.srf": [{"status": 200}]})");
  {
    KyServiceClient client(false);
    const std::wstring url = peer_.Url("http", "127.0.0.1", "/relay");
    ASSERT_EQ(client.Init_Service_Client(L"h", url.c_str(), L"", 1, false, L"user", L"S3cretPw", nullptr, 3,
                                         nullptr, nullptr),
              200);
    wchar_t ticket[64], ip[64], protocol[64], config[64];
    int n = 0;
    ASSERT_EQ(client.Poll_Ticket(ticket, ip, &n, &n, protocol, config, &n, &n, nullptr, nullptr, L"h", nullptr),
              200);
    ASSERT_STREQ(ticket, L"TICKET77");
    int status = 0;
    ASSERT_EQ(client.Verify_Ticket_Connection(&status, &n, L"TICKET77", L"PASS99", 0), 200);
  }
  const std::string log = Log();
  const std::string debug = ReadAll(debugFile_);
  ASSERT_NE(log.find("ResponseCode: 200"), std::string::npos);
  ASSERT_NE(debug.find("/relay/s_Verify_Ticket_Connection.srf?ticket_uuid=***&passphrase=***&challenge="),
            std::string::npos)
      << debug;
  // The password as sent (Base64 of its UTF-16LE bytes) and every secret value.
  for (const char* secret : {"S3cretPw", "UwAzAGMAcgBlAHQAUAB3AA==", "TOKEN123", "COOKIE42", "TICKET77", "PASS99"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RelayLogs, RefusedPlainLoginLogsOneLine) {
  env_.Root().Ini("");
  peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "t"}]})");
  KyServiceClient client(false);
  const std::wstring url = peer_.Url("http", "127.0.0.1", "/relay");
  EXPECT_EQ(client.Init_Service_Client(L"h", url.c_str(), L"", 1, false, L"user", L"pw", nullptr, 3, nullptr,
                                       nullptr),
            512);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("Login refused", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST(RelayMask, MaskSecrets) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/r/x.srf?ticket_uuid=T&passphrase=p w&challenge=c", "/r/x.srf?ticket_uuid=***&passphrase=***&challenge=c"},
      {"login_type=3&password=cAB3AA==&access_token=tok", "login_type=3&password=***&access_token=***"},
      {"cookie: SID=1; path=/\r\nx", "cookie: ***\r\nx"},
      {"nothing secret", "nothing secret"},
      {"password=", "password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace

namespace {

// The debug file is decided by the first write of the process.
TEST(RelayDebugFile, Decision) {
  NetEnv env;
  const std::string fallback = env.Root().Dir() + "/var/log/zelvosc.log";
  const std::string named = env.Root().Dir() + "/named.log";

  MessageLog(nullptr, "/p1", "h1", 0);  // unset: off for good
  setenv("ZELVOSERVICECLIENTLOG", named.c_str(), 1);
  MessageLog(nullptr, "/p2", "h2", 0);
  EXPECT_EQ(ReadAll(named), "");

  ResetMessageLogForTests();
  MessageLog(nullptr, "/p3?password=x", "h3", 0);
  EXPECT_EQ(ReadAll(named), "h3\n/p3?password=***\n");

  ResetMessageLogForTests();
  setenv("ZELVOSERVICECLIENTLOG", "", 1);  // cannot be opened: the fallback file
  MessageLog(nullptr, "/p4", "h4", 0);
  EXPECT_EQ(ReadAll(fallback), "h4\n/p4\n");
  ResetMessageLogForTests();
}

// A record of the debug file is one host line and one path line, whatever the
// path holds of what servers answered.
TEST(RelayDebugFile, RecordsKeepTheirTwoLines) {
  NetEnv env;
  const std::string named = env.Root().Dir() + "/records.log";
  setenv("ZELVOSERVICECLIENTLOG", named.c_str(), 1);
  ResetMessageLogForTests();
  MessageLog(nullptr, "/p?x=1\n[fake] line \"q\"", "h\r\n[fake]", 0);
  EXPECT_EQ(ReadAll(named), "h\\r\\n[fake]\n/p?x=1\\n[fake] line \\\"q\\\"\n");
  ResetMessageLogForTests();
}

// The ticket client logs its steps but neither the polled ticket nor the password.
TEST_F(RelayLogs, TicketClientLogsNoTicketOrPassword) {
  peer_.Script(R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
      "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=abc"]]}],
      "GET /relay/S_Access_Connection_Host.srf": [{"status": 200, "body": "errorcode,0;connection_host_id,3"}],
      "GET /relay/s_Poll_Ticket.srf": [{"status": 200, "body": "ticket_uuid,TICKET77;connection_ip,127.0.0.1;connection_TCPport,1;poll_frequency,600;errorcode,0"}],
      "GET /relay/s_Logout.srf": [{"status": 200}]})");
  {
    relay::KyLumacast client;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer_.Port()) + "/relay";
    EXPECT_EQ(client.OpenPoll(url.c_str(), "user", "dom", "PASSWORD9", "host", "q", "Host", nullptr, nullptr, 0),
              200u);
    client.Close(false);
  }
  const std::string log = Log();
  EXPECT_NE(log.find(") Lumacast mode = TicketModePoll using CSRFToken = "), std::string::npos) << log;
  EXPECT_NE(log.find(") Lumacast Close exit."), std::string::npos) << log;
  EXPECT_EQ(log.find("TICKET77"), std::string::npos) << log;
  EXPECT_EQ(log.find("PASSWORD9"), std::string::npos) << log;
}

}  // namespace
