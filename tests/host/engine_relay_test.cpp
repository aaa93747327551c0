// zelvohost on the relay road, in a network of the test's own: the relay
// web-service peer hands the engine's relay client tickets one poll after
// the other, and fake_host processes play the connection servers. A line
// that cannot open replaces the client by a fresh one; a "TCP_HTTP" ticket
// whose TCP road is refused is tried over HTTP; a refused ticket login
// closes its line; the next ticket opens a new line. A guest enters through
// a relay line that a splicing connection server joins to it, and leaves.
// Nothing the test did leaves a listener behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "engine_peers.hpp"
#include "peers/fake_host/fake_host_process.hpp"
#include "private_network.hpp"
#include "relay_peer.hpp"

namespace engine_relay_test {

using namespace std::chrono_literals;
using fakehost::FakeHost;
using fakehost::Hex;
using testpeers::ChildProcess;

// The connection server's side of a ticket login: it takes the ticket and
// then accepts (an authenticated answer, the host's logoff, the end) or
// refuses (the end at once).
std::string ConnectionServer(bool accept) {
  hostrec::HostInit init;
  init.lengthField = 86;
  std::string script = "expect 06;send 060500;expect 02;send " + Hex(hostrec::MakeHostInit(init)) +
                       ";expect 50;";
  if (!accept) return script + "hangup";
  hostrec::Bytes answer(2085, 0);
  answer[0] = 0x4E;
  return script + "send " + Hex(answer) + ";expect 0C;hangup";
}

// A polled ticket; the client polls again after `pollSeconds`.
std::string Ticket(const std::string& id, const std::string& protocol, unsigned tcp, unsigned http,
                   unsigned pollSeconds) {
  return R"({"status": 200, "body": "ticket_uuid,)" + id +
         ";connection_ip,127.0.0.1;connection_TCPport," + std::to_string(tcp) +
         ";connection_HTTPport," + std::to_string(http) + ";protocol," + protocol +
         ";poll_frequency," + std::to_string(pollSeconds) + R"(;errorcode,0"})";
}

// A poll that brings no ticket; the client polls again after `pollSeconds`.
std::string NoTicket(unsigned pollSeconds) {
  return R"({"status": 200, "body": "ticket_uuid,;connection_ip,;connection_TCPport,0;)"
         "connection_HTTPport,0;protocol,TCP;poll_frequency," +
         std::to_string(pollSeconds) + R"(;errorcode,0"})";
}

// The web service's replies around the given polls.
std::string Service(const std::string& polls) {
  return R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
      "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=abc; path=/"]]}],
      "GET /relay/s_Logout.srf": [{"status": 200}],
      "GET /relay/S_Access_Connection_Host.srf":
        [{"status": 200, "body": "errorcode,0;connection_host_id,4"}],
      "GET /relay/s_Poll_Ticket.srf": [)" +
         polls + "]}";
}

// Established IPv4 TCP connections of this network whose far end is `port`.
unsigned ConnectionsTo(unsigned port) {
  unsigned n = 0;
  testnet::PrivateNetwork::ForEachTcpSocket(
      [&](unsigned, unsigned remote, const std::string& state) {
        if (state == "01" && remote == port) ++n;
      },
      false);
  return n;
}

class EngineRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the engine's relay road needs a network of its own";
    if (!net_.Ok()) GTEST_SKIP() << "no network namespace of our own";
    char pattern[] = "/tmp/zhrelay.XXXXXX";
    root_ = mkdtemp(pattern);
    dir_ = root_ + "/etc/zelvo";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_symlink("/dev/random", root_ + "/dev/random");
    std::filesystem::create_symlink("/dev/urandom", root_ + "/dev/urandom");
    // The relay peer speaks plain HTTP.
    std::ofstream(dir_ + "/host.ini") << "[Relay]\nAllowPlainTokenLogin=TRUE\n";
    // The engine logs in at the relay once the computer's name has an address
    // other than 127.0.0.1: its own view of the hosts file gives it one.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::ofstream(root_ + "/hosts") << "127.0.0.1 localhost\n127.0.1.1 " << name << "\n";
  }
  void TearDown() override {
    if (engine_) engine_->Terminate();
    engine_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // host.xml: the host password and an enabled relay profile for the peer.
  void WriteConfig() {
    ASSERT_TRUE(enginetest::StoreWithHostPassword(dir_ + "/host.xml"));
    std::stringstream text;
    text << std::ifstream(dir_ + "/host.xml").rdbuf();
    std::string xml = text.str();
    const std::string from = "<lumacast profile_name=\"Lumacast\" lm_url=\"https://lumacast.zelvo.net/\"";
    const auto at = xml.find(from);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.replace(at, from.size(),
                "<lumacast profile_name=\"Lumacast\" profile_enable=\"1\" lm_url=\"http://127.0.0.1:" +
                    std::to_string(peer_.Port()) +
                    "/relay\" lm_usr=\"hostuser\" lm_dom=\"corp\" lm_pwd=\"Relay-Secret-1\"");
    // No listener of a profile: every listener the engine has is one
    // somebody asked for.
    const std::string tcp = "<tcp profile_name=\"TCP 1\"/>";
    const auto tcpAt = xml.find(tcp);
    ASSERT_NE(tcpAt, std::string::npos) << xml;
    xml.replace(tcpAt, tcp.size(), "<tcp profile_name=\"TCP 1\" profile_enable=\"0\"/>");
    const std::string udp = "<udp profile_name=\"UDP 1\"";
    const auto udpAt = xml.find(udp);
    ASSERT_NE(udpAt, std::string::npos) << xml;
    xml.replace(udpAt, udp.size(), "<udp profile_enable=\"0\" profile_name=\"UDP 1\"");
    std::ofstream(dir_ + "/host.xml", std::ios::trunc) << xml;
  }
  // With `logs`, the engine logs to files in root/log (its standard output
  // too) instead of to its standard output.
  void StartEngine(bool logs = false) {
    const std::string options = logs ? " --file-log-level=info --logfile-folder='" + root_ +
                                           "/log' --logfile-old-logs-folder='" + root_ + "/log/old'"
                                     : " --enable-logging=0";
    const std::string run = "mount --bind '" + root_ + "/hosts' /etc/hosts && exec '" +
                            std::string(ZELVOHOST_PATH) + "'" + options;
    engine_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                 "/bin/sh", "-c", run},
        std::vector<std::string>{"ZELVO_ROOT=" + root_, "HOME=/home/zhtest", "DISPLAY=",
                                 "ASAN_OPTIONS=detect_leaks=0"},
        true);
    if (!logs) {
      ASSERT_TRUE(engine_->WaitForOutput("zelvohost now executing\n", 120s)) << engine_->output();
      return;
    }
    ASSERT_TRUE(Eventually([&] { return Logged("zelvohost now executing\n"); })) << Logs();
  }
  // Every file of the engine's log folder, one after the other.
  std::string Logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/log", error)) {
      if (!entry.is_regular_file(error)) continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  bool Logged(const std::string& text) const { return Logs().find(text) != std::string::npos; }
  // Waits for the condition, reading the engine's output meanwhile.
  bool Eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // An engine that logs to files writes nothing here.
      if (!engine_->ReadMore(50)) std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::string Recorded() const {
    std::string all;
    for (const relaytest::Recorded& r : peer_.Requests()) all += r.method + " " + r.path + "\n";
    return all;
  }
  unsigned Requests(const std::string& path) const {
    unsigned n = 0;
    for (const relaytest::Recorded& r : peer_.Requests())
      if (r.path.rfind(path, 0) == 0) ++n;
    return n;
  }

  testnet::PrivateNetwork net_;
  relaytest::RelayPeer peer_;
  std::string root_, dir_;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(EngineRelay, LinesAreRetriedReplacedAndClosedWithoutNewListeners) {
  ASSERT_TRUE(peer_.Ok());
  // A port nobody listens on, the HTTP connection server that refuses the
  // ticket and the TCP one that accepts it.
  const unsigned refused = testports::FreeLoopbackPort();
  const unsigned httpServer = testports::FreeLoopbackPort();
  FakeHost refusing(static_cast<std::uint16_t>(httpServer), ConnectionServer(false), -1, true);
  ASSERT_NE(refusing.lines.Wait("READY"), "") << refusing.lines.All();
  const unsigned tcpServer = testports::FreeLoopbackPort();
  FakeHost accepting(static_cast<std::uint16_t>(tcpServer), ConnectionServer(true));
  ASSERT_NE(accepting.lines.Wait("READY"), "") << accepting.lines.All();
  // One ticket per poll (a client's login polls once without opening a
  // line, so each ticket comes twice): a TCP road nobody answers, then
  // "TCP_HTTP" whose TCP road is refused and whose HTTP server refuses the
  // ticket, then the accepting server. Each poll waits until its ticket's
  // lines are done with (a fresh client polls at once).
  peer_.Script(Service(
      Ticket("T1", "TCP", refused, refused, 600) + "," + Ticket("T1", "TCP", refused, refused, 600) +
      "," + Ticket("T2", "TCP_HTTP", refused, httpServer, 20) + "," +
      Ticket("T2", "TCP_HTTP", refused, httpServer, 20) + "," +
      Ticket("T3", "TCP", tcpServer, refused, 600)));
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  StartEngine();
  const std::set<unsigned> before = testnet::PrivateNetwork::ListeningPorts();

  // The first line cannot open: the client goes and a fresh one logs in.
  EXPECT_TRUE(Eventually([&] { return Requests("/relay/s_Login.srf") >= 2; }))
      << Recorded() << engine_->output();
  // The second ticket's TCP road is refused: the same ticket over HTTP.
  const std::string login = refusing.lines.Wait("RECV 50");
  EXPECT_NE(login, "") << refusing.lines.All() << engine_->output();
  EXPECT_NE(login.find(Hex(hostrec::Bytes{'T', 0, '2', 0})), std::string::npos) << login;
  // The refused login's line is closed.
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(httpServer) == 0; }));
  // The next ticket opens a new line, to the accepting server.
  EXPECT_NE(accepting.lines.Wait("RECV 50"), "") << accepting.lines.All() << engine_->output();
  EXPECT_NE(accepting.lines.Wait("DONE"), "") << accepting.lines.All();

  for (unsigned port : testnet::PrivateNetwork::ListeningPorts())
    EXPECT_EQ(before.count(port), 1u) << "a new listener on port " << port;
  EXPECT_EQ(testnet::PrivateNetwork::ListeningPorts().count(1971), 0u);
}

// The connection server that carries a guest: relay_splice.py joins each
// relay line to a fake_host for the ticket login and hands the line to the
// next guest that connects to its guest port.
class SplicingServer {
 public:
  explicit SplicingServer(const std::vector<unsigned>& loginPorts) : process_(Argv(loginPorts)) {
    if (!process_.WaitForOutput("\n", std::chrono::seconds(60))) return;
    std::istringstream line(process_.output());
    std::string word;
    line >> word >> relay >> guest;
  }
  // Waits for the output line; reads the engine's output meanwhile.
  bool Said(const std::string& line, ChildProcess& engine) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (process_.output().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!process_.ReadMore(50)) std::this_thread::sleep_for(50ms);
      engine.ReadMore(0);
    }
    return true;
  }
  const std::string& output() const { return process_.output(); }
  unsigned relay = 0, guest = 0;

 private:
  static std::vector<std::string> Argv(const std::vector<unsigned>& ports) {
    std::vector<std::string> argv{"/usr/bin/python3", RELAY_SPLICE_PEER};
    for (unsigned p : ports) argv.push_back(std::to_string(p));
    return argv;
  }
  ChildProcess process_;
};

// The test guest, below a root of its own, on the connection server's guest
// port.
class RelayGuest {
 public:
  RelayGuest(const std::string& root, unsigned port, ChildProcess& engine)
      : process_({ZELVO_TEST_GUEST, "--call", std::to_string(port), "--host",
                  enginetest::HostName()},
                 {"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"}),
        engine_(engine) {}
  void Say(const std::string& line) { process_.Send(line); }
  // The next output line that starts with `prefix`, from the last one taken
  // on; empty when none came in time. Reads the engine's output meanwhile.
  std::string Next(const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const std::string& out = process_.output();
      std::size_t eol;
      while ((eol = out.find('\n', pos_)) != std::string::npos) {
        std::string line = out.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      if (std::chrono::steady_clock::now() > until || process_.OutputEnded()) return "";
      if (!process_.ReadMore(50)) std::this_thread::sleep_for(50ms);
      engine_.ReadMore(0);
    }
  }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  ChildProcess& engine_;
  std::size_t pos_ = 0;
};

// The retransmission flag of the host's init record (hex as the guest
// prints it): the eighth byte of the extension block behind the error text.
std::string RetransmissionFlag(const std::string& init) {
  if (init.size() < 2 * 98) return "";
  const unsigned text = static_cast<unsigned>(std::stoul(init.substr(2 * 96, 2), nullptr, 16) |
                                              std::stoul(init.substr(2 * 97, 2), nullptr, 16) << 8);
  const std::size_t flag = 2 * ((text == 0 ? 98 : 99 + text) + 7);
  return init.size() >= flag + 2 ? init.substr(flag, 2) : "";
}

TEST_F(EngineRelay, GuestEntersThroughARelayLineAndTheNextTicketFindsTheClient) {
  ASSERT_TRUE(peer_.Ok());
  // One ticket login for the guest's line, one for the line after it.
  const unsigned firstPort = testports::FreeLoopbackPort();
  FakeHost firstLogin(static_cast<std::uint16_t>(firstPort), ConnectionServer(true));
  ASSERT_NE(firstLogin.lines.Wait("READY"), "") << firstLogin.lines.All();
  const unsigned secondPort = testports::FreeLoopbackPort();
  FakeHost secondLogin(static_cast<std::uint16_t>(secondPort), ConnectionServer(true));
  ASSERT_NE(secondLogin.lines.Wait("READY"), "") << secondLogin.lines.All();
  SplicingServer server({firstPort, secondPort});
  ASSERT_NE(server.guest, 0u) << server.output();
  // The login polls once, the loop's first poll brings the ticket; later
  // polls bring none until the guest has left.
  peer_.Script(Service(Ticket("T1", "TCP", server.relay, server.relay, 10) + "," +
                       Ticket("T1", "TCP", server.relay, server.relay, 10) + "," + NoTicket(10)));
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  const std::string guestRoot = root_ + "/guest";
  std::filesystem::create_directories(guestRoot + "/dev");
  std::filesystem::create_symlink("/dev/random", guestRoot + "/dev/random");
  std::filesystem::create_symlink("/dev/urandom", guestRoot + "/dev/urandom");
  StartEngine(true);
  const std::set<unsigned> before = testnet::PrivateNetwork::ListeningPorts();

  // The host's relay line presents the ticket and the login ends.
  ASSERT_TRUE(server.Said("HOST 0", *engine_)) << server.output() << Logs();
  const std::string login = firstLogin.lines.Wait("RECV 50");
  EXPECT_NE(login.find(Hex(hostrec::Bytes{'T', 0, '1', 0})), std::string::npos) << login;
  ASSERT_NE(firstLogin.lines.Wait("DONE"), "") << firstLogin.lines.All();

  // A guest takes the line over, logs in and is served.
  {
    RelayGuest guest(guestRoot, server.guest, *engine_);
    // Its first line says whether its line opened (else "LINEERR", "FAILED").
    ASSERT_EQ(guest.Next(""), "READY") << guest.process().output();
    ASSERT_TRUE(server.Said("GUEST 0", *engine_)) << server.output();
    guest.Say("CALL");
    ASSERT_NE(guest.Next("OPEN"), "") << guest.process().output() << Logs();
    guest.Say("DISPATCH 6");
    EXPECT_NE(guest.Next("RECV 010600"), "") << guest.process().output();
    ASSERT_NE(guest.Next("STREAM "), "") << guest.process().output();
    guest.Say("INIT 2 2100000 800 0x48");
    const std::string init = guest.Next("RECV 0e");
    ASSERT_NE(init, "") << guest.process().output();
    // The host's transport resends nothing on the relay line, as its init
    // record tells the guest.
    EXPECT_EQ(RetransmissionFlag(init.substr(5)), "01") << init;
    guest.Say("PASSWORD Secret1");
    EXPECT_EQ(guest.Next("RECV 0a"), "RECV 0a000000") << guest.process().output();
    // The session took the relay line on its login and switched its
    // control blocks' retransmissions off.
    EXPECT_TRUE(Eventually([&] { return Logged("on relay line TCP: retransmissions off"); }))
        << Logs();
    // The guest's first tunnel record is answered with the host's tunnel
    // records (its list of allowed endpoints).
    guest.Say("RAW 540900000000");
    EXPECT_NE(guest.Next("RECV 56"), "") << guest.process().output();
    guest.Say("HANGUP");
    EXPECT_NE(guest.Next("CLOSED"), "") << guest.process().output();
    // The ended session takes its relay line with it, while the guest's own
    // line is still there.
    EXPECT_TRUE(server.Said("HOST 0 ENDED", *engine_)) << server.output() << Logs();
    EXPECT_EQ(server.output().find("GUEST 0 ENDED"), std::string::npos) << server.output();
    guest.process().CloseInput();
    EXPECT_EQ(guest.process().Wait(), 0) << guest.process().output();
  }
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(server.relay) == 0; }));
  for (unsigned port : testnet::PrivateNetwork::ListeningPorts())
    EXPECT_EQ(before.count(port), 1u) << "a new listener on port " << port;
  EXPECT_EQ(testnet::PrivateNetwork::ListeningPorts().count(1971), 0u);

  // The relay client is still there: the next ticket opens a new line, which
  // presents it.
  peer_.Script(Service(Ticket("T2", "TCP", server.relay, server.relay, 10) + "," + NoTicket(10)));
  EXPECT_TRUE(server.Said("HOST 1", *engine_)) << server.output() << Logs();
  const std::string next = secondLogin.lines.Wait("RECV 50");
  EXPECT_NE(next.find(Hex(hostrec::Bytes{'T', 0, '2', 0})), std::string::npos)
      << secondLogin.lines.All();
}

}  // namespace engine_relay_test
