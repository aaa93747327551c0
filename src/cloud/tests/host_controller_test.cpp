#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/qlog/qlog.hpp"
#include "base/util/own_loopback_ends.hpp"
#include "child_process.hpp"
#include "platform/trust/trust.hpp"
#include "portal/channel/tests/channel_harness.hpp"
#include "portal/rest/tests/portal_fake.hpp"
#include "cloud/host_controller.hpp"
#include "portal/rest/errors.hpp"

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

const char kKey[] = "11ABCDEFGHIJKLMNOPrest10";

// What the GUI side was told.
struct Recorder : PortalNotificationAdapterI {
  struct Call {
    std::string what;
    bool ssl;
    std::string text;
  };
  bool connected(bool ssl, const char* text) override { return add("connected", ssl, text); }
  bool disconnected(bool ssl, const char* text) override {
    return add("disconnected", ssl, text);
  }
  bool upgraded(bool ssl, const char* text) override { return add("upgraded", ssl, text); }
  void uuid_conflict() override { add("uuid_conflict", false, ""); }
  bool add(const char* what, bool ssl, const char* text) {
    calls.push_back({what, ssl, text});
    return true;
  }
  bool has(const std::string& what, const std::string& text) const {
    for (const auto& c : calls)
      if (c.what == what && c.text == text) return true;
    return false;
  }
  int count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c.what == what;
    return n;
  }
  std::vector<Call> calls;
};

error_code Server(int code) {
  return error_code(code, portal::server_error_category::instance(code, "test"));
}
error_code Curl(int code) { return error_code(code, portal::curl_error_category::instance()); }
error_code Http(int code) { return error_code(code, portal::http_error_category::instance()); }
error_code Invalid() { return error_code(EINVAL, boost::system::system_category()); }
error_code Aborted() {
  return error_code(boost::asio::error::operation_aborted, boost::system::system_category());
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("ZELVO_ROOT", root.c_str(), 1);
    host_dir = root / "var/lib/zelvo";
    fs::create_directories(host_dir);
    // A portal that takes connections and never answers keeps the cloud
    // information request pending while a test drives the steps itself.
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    controller = boost::make_shared<HostController>(kcc_manager, io);
    recorder = boost::make_shared<Recorder>();
    controller->set_connection_notification_listener(recorder);
  }
  void TearDown() override {
    controller.reset();
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
    }
    unsetenv("ZELVO_ROOT");
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string PortalUrl() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  void RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      if (io.run_for(std::chrono::milliseconds(20)) == 0) usleep(1000);
    }
    ASSERT_TRUE(done());
  }
  void Start(const std::string& key = kKey, const std::string& user = std::string(),
             const std::string& password = std::string()) {
    controller->start(PortalUrl(), user, password, key, false, host_info);
    RunUntil([&] { return controller->started(); });
  }
  // A new controller, so that the back-off of each case starts afresh.
  void Renew() {
    controller = boost::make_shared<HostController>(kcc_manager, io);
    controller->set_connection_notification_listener(recorder);
  }
  void Stop() {
    controller->stop();
    RunUntil([&] { return !controller->started(); });
  }
  void ExpectNothingArmed() {
    EXPECT_FALSE(controller->pending_restart());
    EXPECT_FALSE(controller->pending_retry());
  }
  // The main log into root/host.log, from trace level on; LoggedText ends
  // it and reads the file.
  void LogToFile() {
    qlog::config log;
    log.file_log_level = qlog::trace;
    log.logfile_name = (root / "host.log").string();
    log.logfile_folder_old = (root / "old").string();
    ASSERT_FALSE(qlog::configure(log, false));
  }
  std::string LoggedText() {
    const std::string text = Read(root / "host.log");
    qlog::configure(qlog::config(), false);
    return text;
  }

  fs::path root, host_dir;
  boost::asio::io_service io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  kcc::client::ProxyController kcc_controller{0u};
  kcc::client::Manager kcc_manager{io, kcc_controller};
  kcc::HostInfo host_info;
  boost::shared_ptr<HostController> controller;
  boost::shared_ptr<Recorder> recorder;
};

TEST(HostControllerText, ErrorMessageKeepsTheTextAndNamesTheCode) {
  struct Case {
    const char* message;
    const char* expected;
  } cases[] = {
      {"Rest Client - 2 - Failed to parse http json response",
       "Failed to parse http json response (error code: 2)"},
      {"Zelvo Server - 4601 - Device conflict", "Device conflict (error code: 4601)"},
      {"Rest Client - 2", "Rest Client - 2"},
      {"2 - starts with a digit", "2 - starts with a digit"},
      {"Name 12-no blanks", "Name 12-no blanks"},
      {"Name 99999999999 - too large", "Name 99999999999 - too large"},
  };
  struct Fixed : boost::system::error_category {
    std::string text;
    const char* name() const noexcept override { return "fixed"; }
    std::string message(int) const override { return text; }
  };
  for (const auto& c : cases) {
    Fixed category;
    category.text = c.message;
    EXPECT_EQ(HostController::ErrorMessage(error_code(1, category)), c.expected) << c.message;
  }
}

TEST_F(ControllerTest, IdentityFilesMoveAsTheirOperationsSay) {
  const fs::path current = host_dir / "host.uuid", old = host_dir / "host.uuid_old";
  struct Case {
    const char* name;
    const char* current_before;  // null: absent
    const char* old_before;
    void (HostController::*op)();
    const char* current_after;
    const char* old_after;
  } cases[] = {
      {"save with only current", "u1 \n", nullptr, &HostController::save_old_uuid, nullptr, "u1 \n"},
      {"save with both", "u2 \n", "u1 \n", &HostController::save_old_uuid, nullptr, "u1 \n"},
      {"save with neither", nullptr, nullptr, &HostController::save_old_uuid, nullptr, nullptr},
      {"keep with both", "u2 \n", "u1 \n", &HostController::keep_new_uuid, "u2 \n", nullptr},
      {"keep without old", "u2 \n", nullptr, &HostController::keep_new_uuid, "u2 \n", nullptr},
      {"restore with both", "u2 \n", "u1 x\n", &HostController::restore_old_uuid, "u1 x\n", nullptr},
      // Without a kept identity the current one must survive.
      {"restore without old", "u2 \n", nullptr, &HostController::restore_old_uuid, "u2 \n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(current);
    fs::remove(old);
    if (c.current_before) Write(current, c.current_before);
    if (c.old_before) Write(old, c.old_before);
    EXPECT_EQ(controller->conflict(), c.current_before && c.old_before);
    ((*controller).*c.op)();
    EXPECT_EQ(fs::exists(current), c.current_after != nullptr);
    EXPECT_EQ(fs::exists(old), c.old_after != nullptr);
    if (c.current_after) {
      EXPECT_EQ(Read(current), c.current_after);
    }
    if (c.old_after) {
      EXPECT_EQ(Read(old), c.old_after);
    }
  }
}

TEST_F(ControllerTest, IdentityFileHoldsTwoWordsAndALineFeed) {
  controller->set_host_uuid("abc-1", "");
  EXPECT_EQ(Read(host_dir / "host.uuid"), "abc-1 \n");
  std::string first, second;
  controller->get_host_uuid(first, second);
  EXPECT_EQ(first, "abc-1");
  EXPECT_EQ(second, "");
  controller->set_host_uuid("", "");
  EXPECT_EQ(Read(host_dir / "host.uuid"), " \n");
  Write(host_dir / "host.uuid_old", "o1");
  EXPECT_TRUE(controller->conflict());  // existence alone counts
  Write(host_dir / "host.uuid", "\t w1  w2 w3");
  first.clear();
  controller->get_host_uuid(first, second);
  EXPECT_EQ(first, "w1");
  EXPECT_EQ(second, "w2");
  // No temporary file is left beside the identity.
  for (const auto& entry : fs::directory_iterator(host_dir))
    EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "host.uuid" ||
                entry.path().filename() == "host.uuid_old")
        << entry.path();
}

TEST_F(ControllerTest, StartChoosesItsFormOnceAndStopEndsEverything) {
  kcc::HostInfo info;
  controller->start(PortalUrl(), "user", "", "", false, info);  // incomplete account
  io.restart();
  io.poll();
  EXPECT_FALSE(controller->started());
  Start();
  EXPECT_TRUE(controller->connecting());
  controller->start(PortalUrl(), "", "", "other", false, info);  // ignored while started
  io.restart();
  io.poll();
  EXPECT_TRUE(controller->started());
  Stop();
  EXPECT_FALSE(controller->connecting());
  EXPECT_FALSE(controller->authenticated());
  ExpectNothingArmed();
}

// A completion that arrives after a stop, or one the stop cancelled, arms
// nothing and tells the listener nothing.
TEST_F(ControllerTest, CompletionsAfterAStopArmNothing) {
  Start();
  Stop();
  recorder->calls.clear();
  const error_code errors[] = {Curl(7), Aborted(), Server(4601), Curl(60)};
  for (const auto& e : errors) {
    controller->get_cloud_info_operation_done(1, {}, e, false);
    controller->get_time_operation_done(1, "", 0, e, false, ENDPOINT_ENROLL);
    controller->enroll_operation_done(1, "", e, -1, "", false);
    controller->re_enroll_operation_done(1, "", e, -1, "", false);
    controller->get_access_operation_done(1, "", e, 0, -1, "", false);
    controller->device_upgrade_operation_done(1, "", "", e, -1, "", false);
    controller->login_operation_done(1, "", e, false, 0);
    controller->check_session_operation_done(1, "", 0, e, -1, "", false);
    portal::RestClient::GetCMEndpointParams params;
    params.error = e;
    controller->get_cm_endpoint_operation_done(params);
  }
  ExpectNothingArmed();
  EXPECT_TRUE(recorder->calls.empty());
  // A request still running when the stop came is cancelled by it; its
  // completion is dropped the same way.
  Start();
  controller->get_cloud_info_operation_done(1, {}, Aborted(), false);
  ExpectNothingArmed();
}

struct Outcome {
  enum Next { none, restart, retry } next;
  unsigned low = 0, high = 0;
  EndpointType step = ENDPOINT_ENROLL;
};

void ExpectOutcome(const HostController& c, const Outcome& o) {
  switch (o.next) {
    case Outcome::none:
      EXPECT_FALSE(c.pending_restart());
      EXPECT_FALSE(c.pending_retry());
      break;
    case Outcome::restart:
      ASSERT_TRUE(c.pending_restart());
      EXPECT_GE(*c.pending_restart(), o.low);
      EXPECT_LE(*c.pending_restart(), o.high);
      EXPECT_FALSE(c.pending_retry());
      break;
    case Outcome::retry:
      ASSERT_TRUE(c.pending_retry());
      EXPECT_GE(*c.pending_retry(), o.low);
      EXPECT_LE(*c.pending_retry(), o.high);
      EXPECT_EQ(*c.pending_retry_step(), o.step);
      EXPECT_FALSE(c.pending_restart());
      break;
  }
}

TEST_F(ControllerTest, EnrolmentOutcomesByErrorAndRetryInterval) {
  const Outcome nothing{Outcome::none, 0, 0, ENDPOINT_ENROLL};
  struct Case {
    const char* name;
    bool re_enroll;
    error_code error;
    int retry_after;
    Outcome outcome;
  } cases[] = {
      {"refused", false, Invalid(), -1, nothing},
      {"conflict", false, Server(4601), -1, {Outcome::retry, 2700, 2845, ENDPOINT_RE_ENROLL}},
      {"conflict, interval 30", false, Server(4601), 30, {Outcome::retry, 30, 30, ENDPOINT_RE_ENROLL}},
      {"conflict, interval 0", false, Server(4601), 0, nothing},
      {"conflict, interval -5", false, Server(4601), -5, nothing},
      {"not found on re-enrol", true, Server(4405), -1, {Outcome::retry, 2700, 2845, ENDPOINT_ENROLL}},
      {"not found on enrol", false, Server(4405), -1, {Outcome::restart, 2700, 2845}},
      {"tls", false, Curl(60), -1, {Outcome::restart, 2700, 2845}},
      {"connection", false, Curl(7), -1, {Outcome::restart, 5, 15}},
      {"connection, interval 30", true, Curl(7), 30, {Outcome::restart, 30, 30}},
      {"portal error, interval 0", false, Server(4002), 0, nothing},
      {"portal error, interval -5", false, Server(4002), -5, {Outcome::restart, 2700, 2845}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Start();
    recorder->calls.clear();
    if (c.re_enroll)
      controller->re_enroll_operation_done(1, "", c.error, c.retry_after, "meta", false);
    else
      controller->enroll_operation_done(1, "", c.error, c.retry_after, "meta", false);
    ExpectOutcome(*controller, c.outcome);
    EXPECT_TRUE(recorder->has("disconnected", HostController::ErrorMessage(c.error)));
    EXPECT_FALSE(fs::exists(host_dir / "host.uuid"));
    Stop();
  }
}

TEST_F(ControllerTest, EnrolmentSuccessStoresTheUuidAndEndsAKeptUpgrade) {
  Start();
  controller->enroll_operation_done(1, "dev-1", error_code(), -1, "", false);
  EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-1 \n");
  EXPECT_EQ(recorder->count("upgraded"), 0);
  ExpectNothingArmed();
  // A tolerated certificate counts as success but leaves the check failed.
  Write(host_dir / "host.uuid_old", "old-1 \n");
  controller->enroll_operation_done(1, "dev-2", Curl(60), -1, "", true);
  EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-2 \n");
  EXPECT_FALSE(fs::exists(host_dir / "host.uuid_old"));
  EXPECT_TRUE(recorder->has("upgraded", kKey));
  EXPECT_FALSE(controller->sslVerified());
  EXPECT_EQ(controller->lastVerifyError().value(), 60);
  // The application sees the same through the framework's interface.
  const HostPortalConnection& seen = *controller;
  EXPECT_EQ(seen.sslErrorCode(), 60);
  EXPECT_FALSE(seen.sslVerified());
  EXPECT_FALSE(seen.conflict());
}

TEST_F(ControllerTest, AccessOutcomesByErrorAndRetryInterval) {
  struct Case {
    const char* name;
    error_code error;
    int retry_after;
    Outcome outcome;
    bool identity_cleared;
    const char* extra_text;  // a second report beside the error's own text
  } cases[] = {
      {"conflict", Server(4601), -1, {Outcome::retry, 2700, 2845, ENDPOINT_RE_ENROLL}, false, nullptr},
      {"inconsistent", Server(4603), -1, {Outcome::retry, 2700, 2845, ENDPOINT_ENROLL}, true, nullptr},
      {"not found", Server(4002), 120, {Outcome::retry, 120, 120, ENDPOINT_ENROLL}, true, nullptr},
      {"bad hash", Server(4701), 0, {Outcome::none}, true, nullptr},
      {"not enrolled", Server(4605), -1, {Outcome::retry, 2700, 2845, ENDPOINT_ENROLL}, true, nullptr},
      {"unauthorised", Http(401), -1, {Outcome::restart, 2700, 2845}, false,
       HostController::invalidCredentialsMessage()},
      {"tls", Curl(60), -1, {Outcome::restart, 2700, 2845}, false, HostController::sslErrorMessage()},
      {"connection", Curl(7), -1, {Outcome::restart, 5, 15}, false, nullptr},
      {"connection, interval 30", Curl(7), 30, {Outcome::restart, 30, 30}, false, nullptr},
      {"refused", Invalid(), -1, {Outcome::none}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    controller->set_host_uuid("dev-1", "");
    Start();
    recorder->calls.clear();
    controller->get_access_operation_done(1, "", c.error, 0, c.retry_after, "", false);
    ExpectOutcome(*controller, c.outcome);
    EXPECT_EQ(Read(host_dir / "host.uuid"), c.identity_cleared ? " \n" : "dev-1 \n");
    EXPECT_TRUE(recorder->has("disconnected", HostController::ErrorMessage(c.error)));
    if (c.extra_text) {
      EXPECT_TRUE(recorder->has("disconnected", c.extra_text));
    }
    EXPECT_TRUE(controller->token().empty());
    Stop();
  }
}

TEST_F(ControllerTest, TokenIsKeptRenewedInTimeAndNeverLogged) {
  const std::string token = "tok-secret-0123456789";
  LogToFile();
  Start();
  controller->get_access_operation_done(1, token, error_code(), 7200000, -1, "", false);
  EXPECT_EQ(controller->token(), token);
  EXPECT_EQ(controller->token_lifetime(), 7200);
  kcc::Uid uid;
  controller->onLoginResponse(kcc_manager, uid, 0);
  EXPECT_TRUE(controller->authenticated());
  EXPECT_FALSE(controller->connecting());
  ASSERT_TRUE(controller->pending_renewal());
  EXPECT_GE(*controller->pending_renewal(), 3600u);
  EXPECT_LT(*controller->pending_renewal(), 5400u);
  // A renewal that fails with an interval keeps the token; one without drops
  // it and restarts the sequence.
  controller->check_session_operation_done(1, token, 0, Server(4002), 30, "m", false);
  EXPECT_EQ(*controller->pending_renewal(), 30u);
  EXPECT_EQ(controller->token(), token);
  controller->check_session_operation_done(1, token, 0, Server(4002), -1, "", false);
  EXPECT_TRUE(controller->token().empty());
  EXPECT_EQ(*controller->pending_restart(), 10u);
  // The enrolment key is written in the hash-mismatch record; it is masked too.
  controller->get_access_operation_done(1, "", Server(4701), 0, 0, "", false);
  const std::string text = LoggedText();
  EXPECT_NE(text.find("Received token"), std::string::npos) << text;
  EXPECT_NE(text.find("does not match the enrollment key"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

TEST_F(ControllerTest, UpgradePathsByIdentityFiles) {
  // Both files: the kept upgrade is dropped; the account form has no key to report.
  controller->set_host_uuid("new-1", "");
  Write(host_dir / "host.uuid_old", "old-1 \n");
  Start("", "user", "pass");
  portal::RestClient::CloudInfo info;
  info.cm_servers = {"cm"};
  controller->get_cloud_info_operation_done(1, info, error_code(), false);
  EXPECT_FALSE(fs::exists(host_dir / "host.uuid_old"));
  EXPECT_TRUE(recorder->has("upgraded", ""));
  Stop();
  // Neither file and no NAS server: the listener hears of it and the
  // sequence starts again later.
  fs::remove(host_dir / "host.uuid");
  recorder->calls.clear();
  Start("", "user", "pass");
  controller->get_cloud_info_operation_done(1, info, error_code(), false);
  EXPECT_TRUE(recorder->has("disconnected", ""));
  ASSERT_TRUE(controller->pending_restart());
  EXPECT_GE(*controller->pending_restart(), 5u);
  EXPECT_LE(*controller->pending_restart(), 15u);
  Stop();
  // A device upgrade that succeeds stores the uuid and the new key.
  Write(host_dir / "host.uuid_old", "old-1 \n");
  recorder->calls.clear();
  Start("", "user", "pass");
  controller->device_upgrade_operation_done(1, "dev-9", "22newkey", error_code(), -1, "", false);
  EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-9 \n");
  EXPECT_FALSE(fs::exists(host_dir / "host.uuid_old"));
  EXPECT_TRUE(recorder->has("upgraded", "22newkey"));
}

// The portal's server lists are its texts: their lines in the log have each
// name escaped, a line break in one cannot start a line of its own.
TEST_F(ControllerTest, ThePortalsServerListsAreLoggedEscaped) {
  LogToFile();
  Start();
  portal::RestClient::CloudInfo info;
  info.cm_servers = {"cm\n[forged] \"x\"", "cm2"};
  info.cs_servers = {"cs\r\n[forged]\xC2\x85"};
  info.nas_servers = {"nas\n[forged]\xE2\x80\xA8"};
  controller->get_cloud_info_operation_done(1, info, error_code(), false);
  Stop();
  const std::string text = LoggedText();
  for (const char* want :
       {"CM list: [cm\\n[forged] \\\"x\\\", cm2, ]", "CS list: [cs\\r\\n[forged]\\u0085, ]",
        "NAS list: [nas\\n[forged]\\u2028, ]"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
}

TEST_F(ControllerTest, CloudInformationFailuresRestartFromTheirBackOff) {
  struct Case {
    error_code error;
    bool warning;
    Outcome outcome;
  } cases[] = {
      {Invalid(), false, {Outcome::none}},
      {Curl(60), false, {Outcome::restart, 2700, 2845}},
      {Curl(7), false, {Outcome::restart, 5, 15}},
      {Server(4002), false, {Outcome::restart, 2700, 2845}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    Renew();
    Start();
    controller->get_cloud_info_operation_done(1, {}, c.error, c.warning);
    ExpectOutcome(*controller, c.outcome);
    Stop();
  }
  // A time reply without a time fails like an error.
  Start();
  controller->get_time_operation_done(1, "", 0, error_code(), false, ENDPOINT_ENROLL);
  ExpectOutcome(*controller, {Outcome::restart, 5, 15});
}

TEST_F(ControllerTest, EndpointOverToleratedCertificateStillConnects) {
  Start();
  portal::RestClient::GetCMEndpointParams params;
  params.error = Curl(60);
  params.invalid_certificate = true;
  params.cm_type = "OLD";
  params.endpoint = "127.0.0.1:1";
  controller->get_cm_endpoint_operation_done(params);
  EXPECT_EQ(controller->GetConnectionManagerType(), 1);
  EXPECT_FALSE(controller->sslVerified());
  ExpectNothingArmed();
}

TEST_F(ControllerTest, StopEndsAPendingConflictQuestion) {
  Write(host_dir / "host.uuid_old", "old-1 \n");
  Start();
  auto message = std::make_unique<kcc::client::RegisterHostMessage>();
  message->firstText = "dev-1";
  message->secondText = "second";
  controller->onRegisterResponse(kcc_manager, kcc::Uid(), message);
  EXPECT_TRUE(recorder->has("connected", ""));
  EXPECT_TRUE(controller->pending_conflict());
  Stop();
  EXPECT_FALSE(controller->pending_conflict());
  EXPECT_EQ(recorder->count("uuid_conflict"), 0);
}

// Guest requests -----------------------------------------------------------

const std::string kSource = ZELVO_SOURCE_DIR;

// The test CA and relay certificates; the trust store knows the CA.
class RelayCerts {
 public:
  RelayCerts() {
    char tmpl[] = "/tmp/zelvo-cloud-certs-XXXXXX";
    dir = mkdtemp(tmpl);
    testpeers::ChildProcess make(
        {"/usr/bin/python3", kSource + "/src/kcc/tests/data/make_certs.py", dir});
    make.ReadAll();
    EXPECT_EQ(make.Wait(), 0);
    platform::trust::SetTrustEvaluator(
        std::make_shared<platform::trust::SystemTrustEvaluator>(dir + "/ca.pem"));
  }
  ~RelayCerts() {
    platform::trust::SetTrustEvaluator(nullptr);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string dir;
};

// The relay peer: takes the token line and the handshake line, then echoes.
class RelayPeer {
 public:
  RelayPeer(const std::string& cert, const std::string& key)
      : child_({"/usr/bin/python3", kSource + "/src/communication/tests/data/relay_peer.py",
                "--mode", "token", "--cert", cert, "--key", key}) {
    EXPECT_TRUE(child_.WaitForOutput("\n"));
    port = std::atoi(child_.output().c_str() + 5);
  }
  bool WaitFor(const std::string& text) { return child_.WaitForOutput(text); }
  const std::string& Output() const { return child_.output(); }
  int port = 0;

 private:
  testpeers::ChildProcess child_;
};

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// Stands in for the host's loopback "Portal" listener: takes one connection,
// sends `text`, half-closes and keeps what comes back until the far end closes.
class PortalListener {
 public:
  PortalListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  ~PortalListener() {
    // A connection that never came must not hold the test up: wake the accept.
    if (!done) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  void ServeOnce(const std::string& text) {
    if (thread_.joinable()) thread_.join();
    done = false;
    thread_ = std::thread([this, text] {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (!error) {
        const auto peer = socket.remote_endpoint(error);
        peerKnown = !error && own_ends::Known(peer.address().to_v4().to_uint(), peer.port());
        if (!error) peerPort = peer.port();
      }
      if (!error) boost::asio::write(socket, boost::asio::buffer(text), error);
      if (!error) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
      std::string back;
      char buffer[4096];
      while (!error) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
        back.append(buffer, n);
      }
      received = back;
      done = true;
    });
  }
  std::atomic<bool> done{false};
  std::string received;  // read once `done`
  // Whether the caller's local end was told as this process's own, and
  // its port (read once `done`).
  bool peerKnown = false;
  unsigned short peerPort = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Both kinds of guest request run the guest's bytes through a TLS relay tunnel
// to the loopback listener, present the two token parts joined by a blank,
// and leave no tunnel behind once the guest's connection ends.
TEST_F(ControllerTest, GuestRequestsReachThePortalListenerThroughTheRelay) {
  RelayCerts certs;
  RelayPeer relay(certs.dir + "/good.pem", certs.dir + "/good.key");
  PortalListener portal;
  host_info.port = portal.Port();
  Start();
  // The relay is named as the guest was told; its certificate carries that name.
  const std::string address = "localhost:" + std::to_string(relay.port);
  struct Case {
    const char* name;
    std::string ticket, hash;
    std::function<void(const std::string&, const std::string&)> request;
  } cases[] = {
      {"fetch-connect", "ticket-1", "hash-1",
       [&](const std::string& ticket, const std::string& hash) {
         auto message = std::make_unique<kcc::client::FetchConnectMessage>();
         message->hostId = "ignored";
         message->relayAddress = address;
         message->ticket = ticket;
         message->hash = hash;
         message->user = "ignored";
         message->text6 = ticket;
         controller->onFetchConnect(kcc_manager, kcc::Uid(), message);
       }},
      // The channel reports on a thread of its own.
      {"connection offer", "ticket-2", "",
       [&](const std::string& ticket, const std::string& hash) {
         std::thread channel([&] {
           controller->OnReceivedConnectionOffer("uuid", address, ticket, "label", "user", hash);
         });
         channel.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = std::string("guest bytes of ") + c.name;
    portal.ServeOnce(payload);
    c.request(c.ticket, c.hash);
    RunUntil([&] { return portal.done.load(); });
    EXPECT_EQ(portal.received, payload);
    // The tunnel told its local end to the listener before it connected.
    EXPECT_TRUE(portal.peerKnown);
    EXPECT_TRUE(relay.WaitFor("TOKEN " + Hex(c.ticket + " " + c.hash + "\n"))) << relay.Output();
    RunUntil([&] { return controller->guest_tunnel_count() == 0; });
    EXPECT_FALSE(own_ends::Known(INADDR_LOOPBACK, portal.peerPort)) << "told after its end";
  }
}

// A relay that cannot be reached by any address leaves no tunnel entry behind.
TEST_F(ControllerTest, GuestRequestWithoutRelayAddressLeavesNoTunnel) {
  Start();
  auto message = std::make_unique<kcc::client::FetchConnectMessage>();
  message->relayAddress = "relay.example";  // no port: resolves to nothing
  message->ticket = "t";
  message->hash = "h";
  controller->onFetchConnect(kcc_manager, kcc::Uid(), message);
  EXPECT_EQ(controller->guest_tunnel_count(), 1u);
  RunUntil([&] { return controller->guest_tunnel_count() == 0; });
}

// Portal permissions --------------------------------------------------------

struct PermissionAnswer {
  int calls = 0;
  error_code error;
  HostPortalConnection::AuthorizationInfo info;
  HostPortalConnection::GetUserPermissionsHandler Handler() {
    return [this](const error_code& e, const HostPortalConnection::AuthorizationInfo& i) {
      ++calls;
      error = e;
      info = i;
    };
  }
};

// Every outcome reaches the guest's handler once, with its code; replies over
// a failed certificate never grant anything, even when the portal setting
// ignores certificate errors.
TEST_F(ControllerTest, GuestPermissionChecksAnswerEachOutcomeOnce) {
  controller->start(PortalUrl(), "", "", kKey, true, host_info);
  RunUntil([&] { return controller->started(); });
  portal::RestClient::CloudInfo info;
  info.nas_servers = {""};  // a login to it is refused by the client
  info.autz_servers = {"autz"};
  controller->get_cloud_info_operation_done(1, info, error_code(), false);
  controller->set_host_uuid("dev-7", "");
  const std::vector<std::string> names{"remote", "tunnel"};
  const error_code ok;
  portal::RestClient::AuthorizationInfo granted;
  granted.permissions["remote"].permission = "Allow";
  granted.confirm_via_email = true;

  using Category = PortalGetUserPermissionsCategory;
  struct Case {
    const char* name;
    std::function<void(const HostPortalConnection::GetUserPermissionsHandler&)> check;
    int code;
  } cases[] = {
      {"account before the connection-manager login",
       [&](auto h) { controller->async_get_permissions_from_portal("u", "p", names, h); },
       Category::authentication_service_unreachable},
      {"login refused by the client",
       [&](auto h) {
         kcc::Uid uid;
         controller->onLoginResponse(kcc_manager, uid, 0);
         controller->async_get_permissions_from_portal("u", "p", names, h);
       },
       Category::authentication_service_unreachable},
      {"login failed over a tolerated certificate",
       [&](auto h) { controller->user_login_done(1, "sid", Curl(60), true, names, h); },
       Category::invalid_credentials},
      {"login without session", [&](auto h) { controller->user_login_done(1, "", ok, false, names, h); },
       Category::invalid_credentials},
      {"token check failed over a tolerated certificate",
       [&](auto h) { controller->web_renew_done(1, "n", "i", Curl(60), true, "wt", names, h); },
       Category::authorization_service_unreachable},
      {"permissions failed over a tolerated certificate",
       [&](auto h) { controller->get_permissions_done(1, granted, Curl(60), true, h); },
       Category::authorization_error},
      {"permissions failed", [&](auto h) { controller->get_permissions_done(1, granted, Http(500), false, h); },
       Category::authorization_error},
      {"permissions granted", [&](auto h) { controller->get_permissions_done(1, granted, ok, false, h); },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionAnswer answer;
    c.check(answer.Handler());
    RunUntil([&] { return answer.calls > 0; });
    for (int i = 0; i < 5; ++i) io.poll();
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.error.value(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(answer.info.permissions["remote"].permission, "Allow");
      EXPECT_TRUE(answer.info.confirmViaEmail);
    } else {
      EXPECT_EQ(&answer.error.category(), &Category::instance());
      EXPECT_TRUE(answer.info.permissions.empty());
      EXPECT_FALSE(answer.info.confirmViaEmail);
    }
  }
  // Without an authentication server even a web token is not checked; without
  // an authorization server a verified token gets nothing.
  info.nas_servers.clear();
  info.autz_servers.clear();
  controller->get_cloud_info_operation_done(1, info, error_code(), false);
  PermissionAnswer by_token, verified;
  controller->async_get_permissions_from_portal("wt", names, by_token.Handler());
  controller->web_renew_done(1, "n", "i", ok, false, "wt", names, verified.Handler());
  RunUntil([&] { return by_token.calls > 0; });
  EXPECT_EQ(by_token.error.value(), Category::authentication_service_unreachable);
  EXPECT_EQ(verified.error.value(), Category::authorization_service_unreachable);
}

// The channel reports on a thread of its own; the controller takes its
// reports over on its io thread, believes the channel's own certificate
// verdict, and treats a negative server delay as none.
TEST_F(ControllerTest, ChannelReportsTakeEffectOnTheControllerThread) {
  struct Case {
    const char* name;
    bool retriable;
    int retry_after;
    Outcome outcome;
  } cases[] = {
      {"retriable with a delay", true, 3, {Outcome::retry, 3, 3, ENDPOINT_CM}},
      {"retriable without a delay", true, 0, {Outcome::retry, 5, 15, ENDPOINT_CM}},
      {"retriable with a negative delay", true, -5, {Outcome::retry, 5, 15, ENDPOINT_CM}},
      {"not retriable", false, 3, {Outcome::none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    Start();
    recorder->calls.clear();
    std::thread channel([&] {
      controller->OnConnectionOpened();
      controller->OnConnectionClosed(c.retriable, c.retry_after,
                                     boost::asio::error::connection_reset);
    });
    channel.join();
    RunUntil([&] { return recorder->count("disconnected") == 1; });
    // The channel never opened a connection, so nothing was verified.
    ASSERT_EQ(recorder->count("connected"), 1);
    EXPECT_FALSE(recorder->calls[0].ssl);
    EXPECT_FALSE(controller->authenticated());
    EXPECT_FALSE(controller->sslVerified());
    ExpectOutcome(*controller, c.outcome);
    Stop();
  }
}

// A key start against the HTTPS portal: the host enrols, keeps the uuid, gets
// its access token and asks for its connection manager; the "NEW" channel it
// is sent to cannot be reached, so the endpoint request is retried later.
// Neither the token nor the key reaches the log.
TEST_F(ControllerTest, KeyStartEnrolsAndGetsAccessFromThePortal) {
  resttest::PortalFake portal;
  ASSERT_TRUE(portal.Ok());
  platform::trust::SetTrustEvaluator(
      std::make_shared<platform::trust::SystemTrustEvaluator>(portal.CaFile()));
  LogToFile();

  controller->start(portal.Url("good", ""), "", "", kKey, false, host_info);
  RunUntil([&] { return controller->GetConnectionManagerType() == 2; });
  EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-uuid-1 \n");
  EXPECT_EQ(controller->token(), "device-token-0123456789");
  RunUntil([&] { return recorder->count("disconnected") > 0; });
  ASSERT_TRUE(controller->pending_retry());
  EXPECT_EQ(*controller->pending_retry_step(), ENDPOINT_CM);
  EXPECT_FALSE(controller->authenticated());
  Stop();

  const std::string text = LoggedText();
  platform::trust::SetTrustEvaluator(nullptr);
  EXPECT_NE(text.find("Received token"), std::string::npos) << text;
  EXPECT_EQ(text.find("device-token-0123456789"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

// The portal fake's record of the last request to `path` and its count of
// requests there, read with a plain GET.
class PortalRecords {
 public:
  PortalRecords(boost::asio::io_service& io, const resttest::PortalFake& portal) : io_(io), portal_(portal) {
    config_.ca_path = portal.CaFile();
    config_.request_expiry_ms = 120000;
    client_ = std::make_unique<portal::RestClient>(io, config_);
  }
  ~PortalRecords() {
    boost::weak_ptr<portal::RestClient::Internal> engine = client_->engine();
    client_.reset();
    resttest::RunUntil(io_, [&] { return engine.expired(); });
  }
  boost::property_tree::ptree Last(const std::string& path) { return Ask("_last", path); }
  int Hits(const std::string& path) { return Ask("_hits", path).get<int>("hits", -1); }

 private:
  boost::property_tree::ptree Ask(const std::string& what, const std::string& path) {
    bool done = false;
    std::string body;
    client_->async_get(portal_.Url("good", ""), what,
                       [&](const portal::RestClient::CallId&, const std::string& reply,
                           const error_code&, bool) { body = reply, done = true; },
                       "", {{"path", path}}, false);
    EXPECT_TRUE(resttest::RunUntil(io_, [&] { return done; }));
    boost::property_tree::ptree tree;
    std::istringstream in(body);
    try {
      boost::property_tree::read_json(in, tree);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << body;
    }
    return tree;
  }
  boost::asio::io_service& io_;
  const resttest::PortalFake& portal_;
  portal::RestClientConfig config_;
  std::unique_ptr<portal::RestClient> client_;
};

// An account start against the HTTPS portal with an identity kept from
// before: the device upgrade carries it (the current identity moves aside
// until the upgrade is through), and the portal's answer puts the new uuid
// and key in force. A hardware id the portal finds in use by another device
// (4601) is replaced and the upgrade sent again.
TEST_F(ControllerTest, AccountStartUpgradesTheKeptIdentityAtThePortal) {
  resttest::PortalFake portal;
  ASSERT_TRUE(portal.Ok());
  platform::trust::SetTrustEvaluator(
      std::make_shared<platform::trust::SystemTrustEvaluator>(portal.CaFile()));
  struct Case {
    const char* name;
    const char* current;  // content of host.uuid, or none
    const char* old;      // content of host.uuid_old, or none
    const char* sent;     // the uuid the device upgrade carries
    int upgrades;         // device-upgrade requests it takes
  } cases[] = {
      {"current only", "cur-1", nullptr, "cur-1", 1},
      {"old only", nullptr, "old-1", "old-1", 1},
      {"hardware id in use", "conflict-1", nullptr, "conflict-1", 2},
  };
  int upgrades = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    recorder->calls.clear();
    fs::remove(host_dir / "host.uuid");
    fs::remove(host_dir / "host.uuid_old");
    if (c.current != nullptr) Write(host_dir / "host.uuid", std::string(c.current) + " \n");
    if (c.old != nullptr) Write(host_dir / "host.uuid_old", std::string(c.old) + " \n");
    controller->start(portal.Url("good", ""), "us&er=", "p&ss=w ord", "", false, host_info);
    RunUntil([&] { return recorder->count("upgraded") > 0; });
    EXPECT_TRUE(recorder->has("upgraded", "enrol-key-0123456789"));
    EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-uuid-1 \n");
    EXPECT_FALSE(fs::exists(host_dir / "host.uuid_old"));
    Stop();
    PortalRecords records(io, portal);
    upgrades += c.upgrades;
    EXPECT_EQ(records.Hits("/upgrade"), upgrades);
    const auto sent = records.Last("/upgrade");
    EXPECT_EQ(sent.get<std::string>("decoded.uuid", ""), c.sent);
    // The upgrade goes with the host's hardware id; a refused one is kept
    // as the old id.
    const fs::path ids = root / "var/lib/zelvo/common";
    auto first_word = [](const fs::path& path) {
      std::string word;
      std::ifstream(path) >> word;
      return word;
    };
    EXPECT_EQ(sent.get<std::string>("headers.x-zelvo-hid", ""), first_word(ids / ".device_id"));
    if (c.upgrades > 1) {
      EXPECT_NE(first_word(ids / ".device_id_old"), "");
      EXPECT_NE(first_word(ids / ".device_id_old"), first_word(ids / ".device_id"));
    }
  }
  platform::trust::SetTrustEvaluator(nullptr);
}

// The control-centre test server: one connection, TLS with the given
// certificate, and what it does after the host's registration.
class CcPeer {
 public:
  explicit CcPeer(std::vector<std::string> args)
      : child_([&] {
          std::vector<std::string> argv{"/usr/bin/python3", kSource + "/src/kcc/tests/data/cc_peer.py",
                                        "--scenario", "record"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    EXPECT_TRUE(child_.WaitForOutput("\n")) << child_.output();
    port = std::atoi(child_.output().c_str() + 5);
  }
  // Whether the peer printed `text`; it may print it after the controller
  // is done with the connection (a failed handshake is seen by the client
  // first, and its alert to the peer is written by the client's event loop
  // afterwards), so its output is waited for up to 30 s, running `meanwhile`
  // between reads.
  bool Saw(const std::string& text, const std::function<void()>& meanwhile = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child_.output().find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child_.OutputEnded()) return false;
      if (meanwhile) meanwhile();
      child_.ReadMore(meanwhile ? 20 : static_cast<int>(left.count()));
    }
    return true;
  }
  const std::string& Output() const { return child_.output(); }
  int port = 0;

 private:
  testpeers::ChildProcess child_;
};

// The control-centre ("OLD") road over TLS with the test CA, on a
// control-centre client of the controller's own.
class CmRoadTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    certs = root / "cc-certs";
    fs::create_directories(certs);
    testpeers::ChildProcess make(
        {"/usr/bin/python3", kSource + "/src/kcc/tests/data/make_certs.py", certs.string()});
    make.ReadAll();
    ASSERT_EQ(make.Wait(), 0);
    // Only the CA file is trusted.
    platform::trust::SetTrustEvaluator(std::make_shared<platform::trust::MemoryTrustEvaluator>());
    proxy = std::make_unique<kcc::client::ProxyController>(
        (certs / "ca.pem").string(), kcc::Controller::kUseTls | kcc::Controller::kUseCompression);
    manager = std::make_unique<kcc::client::Manager>(io, *proxy);
    boost::system::error_code ignored;
    RunUntil([&] { return manager->start(false, ignored) == 0; });
  }
  void TearDown() override {
    if (controller) {
      controller->stop();
      RunUntil([&] { return !controller->started(); });
    }
    controller.reset();
    RunUntil([&] { return manager->stop(false) == 0; });
    manager.reset();
    proxy.reset();
    platform::trust::SetTrustEvaluator(nullptr);
    ControllerTest::TearDown();
  }
  // A new controller on this client, started with a key and holding a token,
  // sent to the control-centre server `peer` by the endpoint answer.
  void Connect(const CcPeer& peer) {
    controller = boost::make_shared<HostController>(*manager, io);
    controller->set_connection_notification_listener(recorder);
    Start();
    // The portal's other requests go to the portal that never answers.
    portal::RestClient::CloudInfo info;
    info.cm_servers = {"cm"};
    for (std::string* url : {&info.device_get_time, &info.device_access,
                             &info.device_get_public_ip, &info.device_cm_endpoint})
      *url = PortalUrl() + "/pending";
    controller->get_cloud_info_operation_done(1, info, error_code(), false);
    controller->get_access_operation_done(1, "tok-cc-0123", error_code(), 0, -1, "", false);
    recorder->calls.clear();
    portal::RestClient::GetCMEndpointParams params;
    params.cm_type = "OLD";
    params.endpoint = "localhost:" + std::to_string(peer.port);
    controller->get_cm_endpoint_operation_done(params);
  }
  std::vector<std::string> Cert(const char* name) const {
    return {"--cert", (certs / (std::string(name) + ".pem")).string(), "--key",
            (certs / (std::string(name) + ".key")).string()};
  }

  fs::path certs;
  std::unique_ptr<kcc::client::ProxyController> proxy;
  std::unique_ptr<kcc::client::Manager> manager;
};

// The session on the control-centre server: the tunnel, the certificate
// check, init, login with the token, registration; the restart chosen when
// the server goes away, by how far the session came.
TEST_F(CmRoadTest, SessionAndTheRestartChosenOnDisconnect) {
  const fs::path current = host_dir / "host.uuid", old = host_dir / "host.uuid_old";
  struct Case {
    const char* name;
    const char* cert;
    std::vector<std::string> after;  // what the server does after the registration
    const char* old_before;          // a kept identity (null: none)
    bool registered;
    bool conflict;
    Outcome outcome;
  } cases[] = {
      {"registered", "good", {"--register", "dev-cc-1", "sec-1", "--close"}, nullptr, true, false,
       {Outcome::restart, 5, 15}},
      {"registered over a kept identity", "good", {"--register", "dev-cc-1", "sec-1", "--close"},
       "old-1 \n", true, true, {Outcome::restart, 5, 15}},
      {"initialised, not registered", "good", {"--close"}, nullptr, false, false,
       {Outcome::restart, 120, 150}},
      {"certificate of another name", "wrongname", {}, nullptr, false, false,
       {Outcome::restart, 2700, 2845}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(current);
    fs::remove(old);
    if (c.old_before != nullptr) Write(old, c.old_before);
    recorder->calls.clear();
    std::vector<std::string> args = Cert(c.cert);
    args.insert(args.end(), c.after.begin(), c.after.end());
    CcPeer peer(args);
    Connect(peer);
    RunUntil([&] { return controller->pending_restart().has_value(); });
    EXPECT_EQ(recorder->has("connected", ""), c.registered);
    EXPECT_TRUE(recorder->has("disconnected", ""));
    EXPECT_EQ(controller->pending_conflict(), c.conflict);
    if (c.registered) {
      EXPECT_EQ(Read(current), "dev-cc-1 sec-1\n");
    }
    if (std::string(c.cert) == "good") {
      EXPECT_TRUE(peer.Saw("LOGIN  tok-cc-0123")) << peer.Output();
    } else {
      EXPECT_TRUE(peer.Saw("HANDSHAKE-FAILED", [&] {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
      })) << peer.Output();
      EXPECT_FALSE(controller->sslVerified());
    }
    ExpectOutcome(*controller, c.outcome);
    Stop();
  }
}

// A registration while an earlier identity is kept asks, after the wait,
// which identity the host is to keep.
TEST_F(CmRoadTest, IdentityConflictIsReportedAfterTheWait) {
  Write(host_dir / "host.uuid_old", "old-1 \n");
  std::vector<std::string> args = Cert("good");
  args.insert(args.end(), {"--register", "dev-cc-1", "sec-1"});
  CcPeer peer(args);
  Connect(peer);
  controller->set_conflict_wait(boost::posix_time::milliseconds(100));
  RunUntil([&] { return recorder->count("uuid_conflict") == 1; });
  EXPECT_TRUE(recorder->has("connected", ""));
  EXPECT_FALSE(controller->pending_conflict());
}

// A duplicate-host answer soon after the login moves the identity aside, so
// that the next registration gets a new one.
TEST_F(CmRoadTest, DuplicateHostSoonAfterTheLoginMovesTheIdentityAside) {
  Write(host_dir / "host.uuid", "dup-1 \n");
  std::vector<std::string> args = Cert("good");
  args.insert(args.end(), {"--error", "6"});
  CcPeer peer(args);
  Connect(peer);
  RunUntil([&] { return fs::exists(host_dir / "host.uuid_old"); });
  EXPECT_FALSE(fs::exists(host_dir / "host.uuid"));
  EXPECT_EQ(Read(host_dir / "host.uuid_old"), "dup-1 \n");
  EXPECT_TRUE(controller->authenticated());
}

// An account start without any identity: the host logs in to the portal's
// login server, opens the control-centre session with the session token,
// takes the identity the registration gives, and upgrades it to a device
// of its own at the portal.
TEST_F(CmRoadTest, AccountWithoutIdentityLogsInRegistersAndUpgrades) {
  resttest::PortalFake portal;
  ASSERT_TRUE(portal.Ok());
  platform::trust::SetTrustEvaluator(
      std::make_shared<platform::trust::SystemTrustEvaluator>(portal.CaFile()));
  std::vector<std::string> args = Cert("good");
  args.insert(args.end(), {"--register", "dev-cc-1", "sec-1"});
  CcPeer peer(args);
  controller = boost::make_shared<HostController>(*manager, io);
  controller->set_connection_notification_listener(recorder);
  controller->start(portal.Url("good", "/cm=localhost:" + std::to_string(peer.port)), "us&er=",
                    "p&ss=w ord", "", false, host_info);
  RunUntil([&] { return recorder->count("upgraded") > 0; });
  EXPECT_TRUE(recorder->has("upgraded", "enrol-key-0123456789"));
  // The registration on the way to the upgrade does not bring the host online.
  EXPECT_EQ(recorder->count("connected"), 0);
  EXPECT_TRUE(peer.Saw("LOGIN us&er= sess-0123456789abcdef")) << peer.Output();
  EXPECT_EQ(Read(host_dir / "host.uuid"), "dev-uuid-1 \n");
  EXPECT_FALSE(fs::exists(host_dir / "host.uuid_old"));
  Stop();
  PortalRecords records(io, portal);
  EXPECT_EQ(records.Hits("/auth/v9/in"), 1);
  EXPECT_EQ(records.Last("/upgrade").get<std::string>("decoded.uuid", ""), "dev-cc-1");
}

// With the "NEW" connection manager the session is the portal channel: its
// opening logs the host in with the channel's own certificate verdict, an
// offer it carries reaches the loopback listener through the relay, and the
// guest's confirmation requests go out on it.
TEST_F(ControllerTest, NewConnectionManagerCarriesGuestOffersToThePortalListener) {
  testca::TestCa ca;
  ASSERT_TRUE(ca.Ok());
  platform::trust::SetTrustEvaluator(
      std::make_shared<platform::trust::SystemTrustEvaluator>(ca.CaFile()));
  auto cm = std::make_unique<channeltest::CmPeer>(ca.Cert("server"), ca.Key("server"));
  ASSERT_TRUE(cm->Ok());
  RelayPeer relay(ca.Cert("server"), ca.Key("server"));
  PortalListener portal;
  host_info.port = portal.Port();
  Start();

  portal::RestClient::GetCMEndpointParams params;
  params.cm_type = "NEW";
  params.endpoint = cm->Url();
  controller->get_cm_endpoint_operation_done(params);
  RunUntil([&] { return controller->authenticated(); });
  EXPECT_EQ(controller->GetConnectionManagerType(), 2);
  EXPECT_TRUE(controller->sslVerified());
  EXPECT_TRUE(recorder->has("connected", ""));

  const std::string payload = "guest bytes over the channel's offer";
  portal.ServeOnce(payload);
  ASSERT_TRUE(cm->Command(
      R"({"cmd":"send","type":"zelvo.rc.portal.cm.device.DeviceFetchConnect","fields":)"
      R"({"host_uuid":"h-1","relay_name":"localhost:)" + std::to_string(relay.port) +
      R"(","relay_ticket":"T1","label":"L","user":"u@x","hash":"H1"}})"));
  RunUntil([&] { return portal.done.load(); });
  EXPECT_EQ(portal.received, payload);
  EXPECT_TRUE(relay.WaitFor("TOKEN " + Hex("T1 H1\n"))) << relay.Output();
  RunUntil([&] { return controller->guest_tunnel_count() == 0; });

  controller->RequestConfirmAccessViaEmail("session-1", "user-token");
  controller->CancelConfirmAccessViaEmail("session-1", 2);
  EXPECT_TRUE(cm->WaitForFrames(portal::request_type::kRequestConfirmAccessViaEmail, 1));
  EXPECT_TRUE(cm->WaitForFrames(portal::request_type::kRequestCancelConfirmAccessViaEmail, 1));

  // The connection manager going away is a retriable close.
  cm.reset();
  RunUntil([&] { return !controller->authenticated(); });
  Stop();
  platform::trust::SetTrustEvaluator(nullptr);
}

}  // namespace
