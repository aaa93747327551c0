// The relay client tunnel and its pump against a Python relay (plain and TLS
// with a test CA), alone and inside parallel composites.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../../tests/child_process.hpp"
#include "../../../tests/peers/proxies/proxy_peers.hpp"
#include "base/qlog/qlog.hpp"
#include "communication/communication.hpp"
#include "communication/turn/client/turn_tunnel.hpp"
#include "platform/trust/trust.hpp"

namespace relay_test {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using communication::core::error_code;
using testpeers::ChildProcess;

const std::string kData = ZELVO_TEST_DATA_DIR;
const std::string kMakeCerts = kData + "/../../../kcc/tests/data/make_certs.py";

struct Event {
  std::string kind;
  int id;
  int type;
  std::string text;
  tcp::endpoint local;
};

class Recorder : public communication::core::TunnelEventNotifier {
 public:
  void on_tunnel_started(int id, const std::string&, const error_code& r, const std::string& text,
                         const tcp::endpoint& local) override {
    add({"started", id, r.type, text, local});
  }
  void on_tunnel_stopped(int id, const std::string&) override { add({"stopped", id, 0, "", {}}); }
  void on_relay_connected(int id, const std::string&, const std::string&,
                          const std::string& token) override {
    add({"relay", id, 0, token, {}});
  }
  bool waitFor(const std::string& kind, Event* out = nullptr) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const Event& e : events_)
        if (e.kind == kind) {
          if (out) *out = e;
          return true;
        }
      return false;
    });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(mutex_);
    return events_;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> lk(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class Relay {
 public:
  explicit Relay(std::vector<std::string> args) : child_([&] {
    std::vector<std::string> argv{"/usr/bin/python3", kData + "/relay_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }()) {
    EXPECT_TRUE(child_.WaitForOutput("\n"));
    port = std::atoi(child_.output().c_str() + 5);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  bool waitFor(const std::string& text) { return child_.WaitForOutput(text); }
  const std::string& output() const { return child_.output(); }
  int port = 0;

 private:
  ChildProcess child_;
};

struct Rig {
  Rig() : work(io.get_executor()), thread([this] { io.run(); }) {}
  ~Rig() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>();
  communication::TunnelFactory factory{io, recorder};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// Connects to the tunnel's loopback listener, sends `text`, half-closes and
// reads everything back.
std::string roundTrip(const tcp::endpoint& local, const std::string& text, std::string* early,
                      size_t earlySize, bool halfClose = true) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(local);
  if (early != nullptr) {
    early->resize(earlySize);
    boost::asio::read(s, boost::asio::buffer(*early));
  }
  boost::asio::write(s, boost::asio::buffer(text));
  std::string back;
  if (!halfClose) {
    back.resize(text.size());
    boost::asio::read(s, boost::asio::buffer(back));
    return back;
  }
  s.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    back.append(buf, n);
  }
  return back;
}

class Certs {
 public:
  Certs() {
    char tmpl[] = "/tmp/relay-test-XXXXXX";
    dir = mkdtemp(tmpl);
    ChildProcess make({"/usr/bin/python3", kMakeCerts, dir});
    make.ReadAll();
    EXPECT_EQ(make.Wait(), 0);
    platform::trust::SetTrustEvaluator(
        std::make_shared<platform::trust::SystemTrustEvaluator>(dir + "/ca.pem"));
  }
  ~Certs() {
    platform::trust::SetTrustEvaluator(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> args(const std::string& which) const {
    return {"--cert", dir + "/" + which + ".pem", "--key", dir + "/" + which + ".key"};
  }
  std::string dir;
};

TEST(RelayTunnel, TokenModeEchoesThroughLoopbackJoin) {
  Rig rig;
  Relay relay({"--mode", "token"});
  auto tunnel = rig.factory.turn("abc", relay.endpoint(), 0, false, false);
  tunnel->start();
  Event started, connected;
  ASSERT_TRUE(rig.recorder->waitFor("started", &started));
  EXPECT_EQ(started.type, 0);
  EXPECT_EQ(started.text, relay.endpoint());
  EXPECT_EQ(started.local.address().to_string(), "127.0.0.1");
  ASSERT_TRUE(rig.recorder->waitFor("relay", &connected));
  EXPECT_EQ(connected.text, "abc\n");
  std::string payload(200000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  EXPECT_EQ(roundTrip(started.local, payload, nullptr, 0), payload);
  EXPECT_TRUE(relay.waitFor("TOKEN 6162630a KEY 0a")) << relay.output();
  EXPECT_TRUE(relay.waitFor("EOF 200000")) << relay.output();
  // Both directions ended: the pump stops the tunnel.
  EXPECT_TRUE(rig.recorder->waitFor("stopped"));
}

TEST(RelayTunnel, TokenRequestAndEarlyBytes) {
  Rig rig;
  Relay relay({"--mode", "request"});
  auto tunnel = rig.factory.turn("\n", relay.endpoint(), 0, false, false);
  tunnel->start();
  Event started, connected;
  ASSERT_TRUE(rig.recorder->waitFor("started", &started));
  ASSERT_EQ(started.type, 0);
  std::string early;
  EXPECT_EQ(roundTrip(started.local, "ping", &early, 11), "ping");
  // Bytes the relay sent right behind its second line reach the host first.
  EXPECT_EQ(early, "hello-early");
  ASSERT_TRUE(rig.recorder->waitFor("relay", &connected));
  EXPECT_EQ(connected.text, "RELAYTOKEN");
  EXPECT_TRUE(relay.waitFor("REQUEST 0a"));
  tunnel->stop();
}

TEST(RelayTunnel, EndpointsThatCannotWork) {
  Rig rig;
  const char* texts[] = {"", "relay.example:443", "127.0.0.1:-1"};
  for (const char* text : texts) {
    auto r = boost::make_shared<Recorder>();
    communication::TunnelFactory factory(rig.io, r);
    auto tunnel = factory.tcp(text, 0);
    tunnel->start();
    Event e;
    ASSERT_TRUE(r->waitFor("started", &e)) << text;
    EXPECT_EQ(e.type, 6) << text;
    tunnel->stop();  // runs after the failure's own stop on the io_service thread
    EXPECT_FALSE(tunnel->started()) << text;
  }
}

TEST(RelayTunnel, CertificateDecisions) {
  Certs certs;
  const struct {
    const char* cert;
    bool ignore;
    int type;
  } cases[] = {{"good", false, 0},     {"good", true, 0},      {"wrongname", false, 6},
               {"wrongname", true, 0}, {"unknownca", false, 6}, {"unknownca", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.ignore ? " ignored" : " checked"));
    Rig rig;
    auto args = certs.args(c.cert);
    args.insert(args.begin(), {"--mode", "token"});
    Relay relay(args);
    auto tunnel = rig.factory.turn("tok", relay.endpoint(), 0, true, c.ignore, "localhost");
    tunnel->start();
    Event e;
    ASSERT_TRUE(rig.recorder->waitFor("started", &e));
    EXPECT_EQ(e.type, c.type);
    if (c.type == 0) {
      EXPECT_TRUE(relay.waitFor("TOKEN 746f6b0a KEY 0a")) << relay.output();
    }
    tunnel->stop();
  }
}

TEST(RelayTunnel, ParallelRaceAndAllDead) {
  Rig rig;
  Relay relay({"--mode", "token"});
  // A port that nothing listens on: bind, note, close.
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string dead = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  auto race = rig.factory.parallel(0);
  race->add(rig.factory.turn("abc", dead, 0, false, false));
  race->add(rig.factory.turn("abc", relay.endpoint(), 0, false, false));
  race->start();
  Event e;
  ASSERT_TRUE(rig.recorder->waitFor("started", &e));
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.id, race->tunnel_id);
  race->stop();
  ASSERT_TRUE(rig.recorder->waitFor("stopped"));
  size_t started = 0, stopped = 0;
  for (const Event& ev : rig.recorder->events()) {
    started += ev.kind == "started";
    stopped += ev.kind == "stopped";
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(stopped, 1u);

  auto r = boost::make_shared<Recorder>();
  communication::TunnelFactory factory(rig.io, r);
  auto lost = factory.parallel(0);
  lost->add(factory.tcp(dead, 0));
  lost->add(factory.tcp(dead, 0));
  lost->start();
  ASSERT_TRUE(r->waitFor("started", &e));
  EXPECT_EQ(e.type, 6);
  size_t failures = 0;
  for (const Event& ev : r->events()) failures += ev.kind == "started";
  EXPECT_EQ(failures, 1u);
}

// The loopback listener is open to every local process: a client of another
// user that connects first is refused and the listener waits for the right one.
TEST(RelayTunnel, ListenerRefusesClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Rig rig;
  Relay relay({"--mode", "token"});
  auto tunnel = rig.factory.turn("abc", relay.endpoint(), 0, false, false);
  tunnel->start();
  Event started;
  ASSERT_TRUE(rig.recorder->waitFor("started", &started));
  ASSERT_EQ(started.type, 0);
  ASSERT_TRUE(relay.waitFor("KEY"));

  const pid_t child = fork();
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(started.local.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    if (write(fd, "intruder", 8) != 8) _exit(4);
    char c;
    // Refused: the connection is closed without a byte coming back.
    _exit(read(fd, &c, 1) <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listener is still there for this user's client.
  EXPECT_EQ(roundTrip(started.local, "mine", nullptr, 0), "mine");
  EXPECT_TRUE(relay.waitFor("EOF 4")) << relay.output();
}

// Through an HTTP proxy by CONNECT: the proxy's whole answer is read, so
// its header lines never reach the relay handshake; a refusal (407) is type 6.
TEST(RelayTunnel, ThroughTinyproxy) {
  auto proxy = std::make_unique<proxypeers::Proxy>();
  const unsigned short port = proxypeers::FreeLoopbackPort();
  proxy->Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n"
                                     "LogLevel Critical\nAllow 127.0.0.1\n");
  proxy->GiveTo("nobody");
  ASSERT_TRUE(proxy->Start({"/usr/bin/tinyproxy", "-d", "-c", proxy->Dir() + "/tinyproxy.conf"},
                           port));
  auto refusing = proxypeers::StartTinyproxy("user", "secret");
  ASSERT_NE(refusing, nullptr);

  Rig rig;
  Relay relay({"--mode", "token"});
  auto tunnel = boost::static_pointer_cast<communication::turn::client::Tunnel>(
      rig.factory.turn("abc", relay.endpoint(), 0, false, false));
  tunnel->proxy = "127.0.0.1:" + std::to_string(port);
  tunnel->start();
  Event started;
  ASSERT_TRUE(rig.recorder->waitFor("started", &started));
  ASSERT_EQ(started.type, 0);
  // (tinyproxy ends both directions at a half-close, so none is sent here)
  EXPECT_EQ(roundTrip(started.local, "via proxy", nullptr, 0, false), "via proxy");
  EXPECT_TRUE(relay.waitFor("TOKEN 6162630a KEY 0a")) << relay.output();
  tunnel->stop();

  auto r = boost::make_shared<Recorder>();
  communication::TunnelFactory factory(rig.io, r);
  auto refused = boost::static_pointer_cast<communication::turn::client::Tunnel>(
      factory.turn("abc", relay.endpoint(), 0, false, false));
  refused->proxy = "127.0.0.1:" + std::to_string(refusing->Port());
  refused->start();
  Event e;
  ASSERT_TRUE(r->waitFor("started", &e));
  EXPECT_EQ(e.type, 6);
}

// The proxy's status line goes into the log escaped: a carriage return in its
// text cannot overwrite the log line on a terminal, a quote stays a quote.
TEST(RelayTunnel, ProxyStatusLineIsLoggedEscaped) {
  char tmpl[] = "/tmp/relay-proxy-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  qlog::config log;
  log.file_log_level = qlog::trace;
  log.logfile_name = dir + "/proxy.log";
  log.logfile_folder_old = dir + "/old";
  ASSERT_FALSE(qlog::configure(log, false));

  // A proxy that refuses with a status text that returns to the line's start.
  boost::asio::io_context proxyIo;
  tcp::acceptor acceptor(proxyIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::thread proxy([&] {
    tcp::socket s(proxyIo);
    acceptor.accept(s);
    boost::asio::streambuf request;
    boost::asio::read_until(s, request, "\r\n\r\n");
    boost::asio::write(
        s, boost::asio::buffer(std::string("HTTP/1.1 403 No\r[fake] line \"q\"\r\n\r\n")));
  });
  Rig rig;
  auto tunnel = boost::static_pointer_cast<communication::turn::client::Tunnel>(
      rig.factory.turn("abc", "127.0.0.1:9", 0, false, false));
  tunnel->proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  tunnel->start();
  Event e;
  ASSERT_TRUE(rig.recorder->waitFor("started", &e));
  EXPECT_EQ(e.type, 6);
  proxy.join();
  std::ifstream in(log.logfile_name);
  std::stringstream read;
  read << in.rdbuf();
  qlog::configure(qlog::config(), false);
  const std::string text = read.str();
  EXPECT_NE(text.find(R"(status message  No\r[fake] line \"q\")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace relay_test
