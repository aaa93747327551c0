// The client against an independent control-centre test server (Python, plain
// or TLS with a test CA): opening sequence, keep-alives, FetchConnect of old
// and new senders, time-outs, refused logins, stale uids and certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../tests/child_process.hpp"
#include "client_fixture.hpp"
#include "base/qlog/qlog.hpp"
#include "platform/trust/trust.hpp"

namespace {

namespace fs = std::filesystem;
using kcctest::ClientRig;
using kcctest::Event;
using kcctest::RecordingController;
using testpeers::ChildProcess;

const std::string kData = ZELVO_TEST_DATA_DIR;

// A private root for the path layer with the test CA installed as the
// control-centre CA bundle, and the server certificates next to it.
class CertRoot {
 public:
  CertRoot() {
    char tmpl[] = "/tmp/kcc-test-XXXXXX";
    dir = mkdtemp(tmpl);
    ChildProcess make({"/usr/bin/python3", kData + "/make_certs.py", dir});
    make.ReadAll();
    EXPECT_EQ(make.Wait(), 0);
    fs::create_directories(dir + "/root/var/opt/zelvo/certs");
    fs::copy_file(dir + "/ca.pem", dir + "/root/var/opt/zelvo/certs/ca-bundle.crt");
    setenv("ZELVO_ROOT", (dir + "/root").c_str(), 1);
    // Nothing is trusted beyond the CA bundle: the platform check refuses.
    platform::trust::SetTrustEvaluator(std::make_shared<platform::trust::MemoryTrustEvaluator>());
  }
  ~CertRoot() {
    platform::trust::SetTrustEvaluator(nullptr);
    unsetenv("ZELVO_ROOT");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

class Peer {
 public:
  explicit Peer(std::vector<std::string> args)
      : child_([&] {
          std::vector<std::string> argv{"/usr/bin/python3", kData + "/cc_peer.py"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    EXPECT_TRUE(child_.WaitForOutput("\n")) << child_.output();
    port = static_cast<unsigned short>(std::atoi(child_.output().c_str() + 5));
  }
  bool waitFor(const std::string& text) { return child_.WaitForOutput(text); }
  const std::string& output() const { return child_.output(); }
  kcc::TcpEndPointT endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port};
  }
  unsigned short port = 0;

 private:
  ChildProcess child_;
};

TEST(KccPeer, HostSessionPlainCompressed) {
  ClientRig rig("", kcc::Controller::kUseCompression);
  ASSERT_EQ(rig.start(), 0);
  Peer peer({"--scenario", "full"});
  RecordingController controller(rig.manager, "anna", "access-token", 2);
  // Keep-alive 1 s so the Noop comes soon; response time-out generous.
  controller.startHost(peer.endpoint(), kcctest::sampleHost(), 1, 60);

  Event e;
  ASSERT_TRUE(controller.waitFor("init", &e));
  EXPECT_EQ(e.value, 7u);
  ASSERT_TRUE(controller.waitFor("login", &e));
  EXPECT_EQ(e.value, 0u);
  ASSERT_TRUE(controller.waitFor("register", &e));
  EXPECT_EQ(e.value, 0u);
  // ClientInit goes out uncompressed even with compression on.
  EXPECT_TRUE(peer.waitFor("CLIENTINIT kccp 2 1 0 plain")) << peer.output();
  EXPECT_TRUE(peer.waitFor("LOGIN anna access-token")) << peer.output();
  EXPECT_TRUE(peer.waitFor("HOSTREGISTER mac-mini 0b5f7a2e-55aa-4d3e-9c61-7f1e2d3c4b5a 6502 "
                           "192.168.1.20 version=1.0.0,os-machine=x86_64"))
      << peer.output();
  EXPECT_TRUE(peer.waitFor("NOOP 5 5 0")) << peer.output();

  Event old, current;
  ASSERT_TRUE(controller.waitFor("fetch", &old, 1));
  ASSERT_TRUE(controller.waitFor("fetch", &current, 2));
  EXPECT_EQ(old.texts, (std::vector<std::string>{"host1", "relay:443", "tick1", "hash1", "user1",
                                                 "tick1"}));
  EXPECT_EQ(current.texts.at(5), "six");

  // Requests reach the server in order; a stop ends the connection as asked.
  EXPECT_TRUE(controller.requestHostsStart(true, "abc"));
  EXPECT_TRUE(controller.requestFetchConnect("first", "id", "relay", "ticket", 1));
  EXPECT_TRUE(peer.waitFor("HOSTSFETCH abc 1")) << peer.output();
  EXPECT_TRUE(peer.waitFor("FETCHCONNECT 1 id relay ticket   first")) << peer.output();
  EXPECT_TRUE(controller.stop());
  EXPECT_FALSE(controller.stop());
  EXPECT_FALSE(controller.requestHostsStop());
  EXPECT_TRUE(peer.waitFor("CLOSED")) << peer.output();
}

TEST(KccPeer, SilentServerFailsTheConnection) {
  ClientRig rig("", 0);
  ASSERT_EQ(rig.start(), 0);
  Peer peer({"--scenario", "silent", "--plain-out"});
  RecordingController controller(rig.manager, "anna", "pw", 2);
  controller.startHost(peer.endpoint(), kcctest::sampleHost(), 1, 1);
  Event e;
  ASSERT_TRUE(controller.waitFor("register"));
  // The keep-alive goes out and is never answered: the response time-out ends it.
  ASSERT_TRUE(controller.waitFor("disconnect", &e));
  EXPECT_EQ(e.value, 0u) << "ended on an error, not on request";
  EXPECT_TRUE(peer.waitFor("MESSAGE 5 5")) << peer.output();
}

TEST(KccPeer, RefusedLoginStopsTheConnection) {
  ClientRig rig("", 0);
  ASSERT_EQ(rig.start(), 0);
  Peer peer({"--scenario", "refuse", "--plain-out"});
  RecordingController controller(rig.manager, "anna", "wrong", 2);
  controller.startHost(peer.endpoint(), kcctest::sampleHost(), 30, 10);
  Event e;
  ASSERT_TRUE(controller.waitFor("login", &e));
  EXPECT_EQ(e.value, 2u);
  ASSERT_TRUE(controller.waitFor("disconnect"));
  EXPECT_TRUE(peer.waitFor("CLOSED")) << peer.output();
  for (const Event& ev : controller.events()) EXPECT_NE(ev.name, "register");
}

TEST(KccPeer, SendToStaleUidIsDropped) {
  ClientRig rig("", 0);
  ASSERT_EQ(rig.start(), 0);
  Peer peer({"--scenario", "record", "--plain-out", "--connections", "2"});
  RecordingController first(rig.manager, "a", "p", 2);
  first.startHost(peer.endpoint(), kcctest::sampleHost(), 30, 60);
  Event e;
  ASSERT_TRUE(first.waitFor("register", &e));
  const kcc::Uid old = e.uid;
  EXPECT_EQ(old, (kcc::Uid{0, 0}));
  first.stop();
  ASSERT_TRUE(peer.waitFor("CLOSED"));

  RecordingController second(rig.manager, "a", "p", 2);
  // The manager drops the stop's unregistration on its own thread: wait for
  // the slot to come free before the second connection takes it.
  for (int i = 0; i < 6000 && rig.manager.currentConnectionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  second.startHost(peer.endpoint(), kcctest::sampleHost(), 30, 60);
  ASSERT_TRUE(second.waitFor("register", &e));
  EXPECT_EQ(e.uid, (kcc::Uid{0, 1}));
  rig.manager.requestHostsStart(old, false, "stale");
  rig.manager.requestHostsStart(e.uid, false, "fresh");
  EXPECT_TRUE(peer.waitFor("HOSTSFETCH fresh 0")) << peer.output();
  EXPECT_EQ(peer.output().find("stale"), std::string::npos);
  // No callback of the second connection reached the first controller.
  for (const Event& ev : first.events()) EXPECT_EQ(ev.uid, old);
}

// A manager built on a plain controller has nothing to route a connection
// controller's calls through: each does nothing and reports failure.
TEST(KccPeer, ConnectionControllerOnAManagerWithoutProxy) {
  boost::asio::io_context io;
  kcc::client::Controller plain(0);
  kcc::client::Manager manager(io, plain);
  RecordingController user(manager, "a", "p", 2);
  user.startHost({boost::asio::ip::make_address("127.0.0.1"), 1}, kcctest::sampleHost(), 30, 60);
  user.startGuest({boost::asio::ip::make_address("127.0.0.1"), 1}, 7, 30, 60);
  EXPECT_FALSE(user.registered());
  EXPECT_FALSE(user.stop());
  EXPECT_FALSE(user.changeResponseTimeout(5));
  EXPECT_FALSE(user.requestHostsStart(false, "x"));
  EXPECT_FALSE(user.requestHostsStop());
  EXPECT_FALSE(user.requestFetchConnect("a", "b", "c", "d", {}));
  EXPECT_TRUE(user.events().empty());
}

// Certificates {good, wrong name, unknown CA} x accept-invalid flag.
TEST(KccPeer, CertificateDecisions) {
  CertRoot certs;
  const struct {
    const char* cert;
    bool accept;
    bool registers;
    int lastError;
  } cases[] = {
      {"good", false, true, 0},      {"good", true, true, 0},
      {"wrongname", false, false, 2}, {"wrongname", true, true, 2},
      {"unknownca", false, false, 1}, {"unknownca", true, true, 1},
  };
  ClientRig rig(kcc::client::defaultCaFile(), kcc::Controller::kUseTls |
                                                  kcc::Controller::kUseCompression);
  ASSERT_EQ(rig.start(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.accept ? " accepted" : " checked"));
    Peer peer({"--scenario", "record", "--cert", certs.dir + "/" + c.cert + ".pem", "--key",
               certs.dir + "/" + c.cert + ".key"});
    RecordingController controller(rig.manager, "u", "p", 2);
    controller.serverHost = "localhost";
    controller.acceptInvalidCertificate = c.accept;
    controller.startHost(peer.endpoint(), kcctest::sampleHost(), 30, 60);
    if (c.registers) {
      EXPECT_TRUE(controller.waitFor("register"));
      controller.stop();
      EXPECT_TRUE(peer.waitFor("CLOSED")) << peer.output();
    } else {
      Event e;
      EXPECT_TRUE(controller.waitFor("disconnect", &e));
      EXPECT_EQ(e.value, 0u);
      EXPECT_TRUE(peer.waitFor("HANDSHAKE-FAILED")) << peer.output();
      controller.stop();
    }
    EXPECT_EQ(controller.lastCertificateError().value(), c.lastError);
    if (c.lastError != 0) {
      EXPECT_EQ(&controller.lastCertificateError().category(), &kcc::error_category());
    }
  }
}

TEST(KccPeer, MissingCaFileFailsEveryCertificate) {
  CertRoot certs;
  ClientRig rig(certs.dir + "/no-such-file.pem", kcc::Controller::kUseTls);
  ASSERT_EQ(rig.start(), 0);
  Peer peer({"--scenario", "record", "--cert", certs.dir + "/good.pem", "--key",
             certs.dir + "/good.key"});
  RecordingController controller(rig.manager, "u", "p", 2);
  controller.serverHost = "localhost";
  controller.startHost(peer.endpoint(), kcctest::sampleHost(), 30, 60);
  EXPECT_TRUE(controller.waitFor("disconnect"));
  EXPECT_EQ(controller.lastCertificateError().value(), 1);
  controller.stop();
}

// A FetchConnect's ticket, hash and user open a guest's way in: the log shows
// only their digests. A CA bundle that does not load is logged as an error
// once a connection needs it, and not before: an engine whose portal is off
// starts the manager but never connects.
TEST(KccPeer, SecretsStayOutOfTheLogAndCaFailureIsLoggedWhenUsed) {
  CertRoot certs;
  qlog::config cfg;
  cfg.file_log_level = qlog::trace;
  cfg.global_log_level = qlog::trace;
  cfg.logfile_name = "/logs/kcc.log";
  cfg.logfile_folder_old = "/logs/old";
  ASSERT_FALSE(qlog::configure(cfg, false));
  auto readLog = [&] {
    std::ifstream in(certs.dir + "/root/logs/kcc.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  auto errorLines = [](const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = log.find("[error]"); at != std::string::npos; at = log.find("[error]", at + 1)) {
      const std::size_t end = log.find('\n', at);
      if (log.substr(at, end - at).find("Unable to load the CA file") != std::string::npos) ++n;
    }
    return n;
  };
  std::string beforeUse;
  {
    ClientRig tls(certs.dir + "/no-such-file.pem", kcc::Controller::kUseTls);
    ASSERT_EQ(tls.start(), 0);
    ClientRig rig("", 0);
    ASSERT_EQ(rig.start(), 0);
    Peer peer({"--scenario", "full", "--plain-out"});
    RecordingController controller(rig.manager, "anna", "access-token", 2);
    controller.startHost(peer.endpoint(), kcctest::sampleHost(), 1, 60);
    ASSERT_TRUE(controller.waitFor("fetch", nullptr, 2));
    controller.stop();
    beforeUse = readLog();
    for (int i = 0; i < 2; ++i) {
      Peer tlsPeer({"--scenario", "record", "--cert", certs.dir + "/good.pem", "--key",
                    certs.dir + "/good.key"});
      RecordingController onTls(tls.manager, "u", "p", 2);
      onTls.serverHost = "localhost";
      onTls.startHost(tlsPeer.endpoint(), kcctest::sampleHost(), 30, 60);
      EXPECT_TRUE(onTls.waitFor("disconnect"));
      onTls.stop();
    }
  }
  const std::string log = readLog();
  qlog::configure(qlog::config(), false);
  EXPECT_NE(log.find("Recv FetchConnectMessage with hostid = host1 user = "), std::string::npos)
      << log;
  EXPECT_EQ(errorLines(beforeUse), 0u) << beforeUse;
  EXPECT_EQ(errorLines(log), 1u) << log;
  EXPECT_NE(log.find("Unable to load the CA file \"" + certs.dir + "/no-such-file.pem\": "), std::string::npos);
  for (const char* secret : {"tick1", "hash1", "user1", "tick2", "hash2"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
