// The reachability report of the tunnel destinations as a guest meets it:
// the real zelvohost (own ZELVO_ROOT, a TCP profile on a free port, the host
// password, one allowed destination port and scanning on) and the test guest,
// which logs in and starts its tunnel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/host_password.hpp"
#include "base/core/kystring.hpp"
#include "child_process.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "engine_peers.hpp"
#include "guest/guest_records.hpp"

namespace {

using testpeers::ChildProcess;

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// u32 little-endian length, then the bytes.
std::string WithLength(const std::string& bytes) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + bytes;
}

using enginetest::FreePort;
using enginetest::HostName;

class EngineTunnelStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the console rule admits root alone without a display";
    char pattern[] = "/tmp/zhtun.XXXXXX";
    root_ = mkdtemp(pattern);
    mkdir((root_ + "/dev").c_str(), 0755);
    symlink("/dev/random", (root_ + "/dev/random").c_str());
    symlink("/dev/urandom", (root_ + "/dev/urandom").c_str());
    // The probed port: bound here, so nothing else takes it, and closed.
    probed_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probed_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(probed_, reinterpret_cast<sockaddr*>(&a), &n);
    probedPort_ = ntohs(a.sin_port);
    WriteConfiguration();
  }
  void TearDown() override {
    if (probed_ >= 0) close(probed_);
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // host.xml: the defaults with the host password and its access mode, the
  // TCP profile on a free port, and one allowed destination with scanning on.
  void WriteConfiguration() {
    port_ = FreePort();
    const std::string dir = root_ + "/etc/zelvo";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string path = dir + "/host.xml";
    ASSERT_TRUE(enginetest::StoreWithHostPassword(path));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string xml = text.str();
    const std::string port = std::to_string(port_);
    const std::string tcp = "<tcp profile_name=\"TCP 1\"/>";
    const std::size_t profile = xml.find(tcp);
    ASSERT_NE(profile, std::string::npos) << xml;
    xml.replace(profile, tcp.size(),
                "<tcp profile_name=\"TCP 1\" receiveport=\"" + port + "\" sendport=\"" + port +
                    "\" profile_enable=\"1\"/>");
    const std::string tunnels =
        "<tunnel_configuration scan_tunneled_ports=\"1\"><allowed_tunnels>"
        "<endpoint address=\"127.0.0.1\"><port range=\"" + std::to_string(probedPort_) +
        "\" type=\"\"/></endpoint></allowed_tunnels></tunnel_configuration>";
    const std::string before = xml;
    xml = std::regex_replace(xml, std::regex("<tunnel_configuration>[\\s\\S]*?</tunnel_configuration>"),
                             tunnels);
    ASSERT_NE(xml, before) << xml;
    std::ofstream(path, std::ios::trunc) << xml;
    // The prober's pause between passes, shortened from its half minute.
    std::ofstream(dir + "/host.ini") << "[HOST]\nEndpointStatusIntervalSeconds=1\n";
    KyXmlConfigZelvoHost check(false);
    ASSERT_EQ(check.LoadFile(path.c_str()), 0u) << xml;
    ASSERT_EQ(check.GetAccessMode(), KyXmlConfigZelvoHost::ENUM_zelvo_authentication);
  }

  std::string root_;
  int port_ = 0;
  int probed_ = -1;
  std::uint16_t probedPort_ = 0;
};

// A guest whose tunnel runs gets the report of the closed port as a port
// status record, and the empty report once the port answers again.
TEST_F(EngineTunnelStatusTest, GuestWithATunnelGetsTheOfflinePorts) {
  ChildProcess engine({ZELVOHOST_PATH, "--enable-logging=0"},
                      {"ZELVO_ROOT=" + root_, "HOME=/home/zhtest", "DISPLAY=",
                       "ASAN_OPTIONS=detect_leaks=0"},
                      true);
  ASSERT_TRUE(engine.WaitForOutput("zelvohost now executing\n")) << engine.output();

  ChildProcess guest({ZELVO_TEST_GUEST, "--call", std::to_string(port_), "--host", HostName()},
                     {"ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(enginetest::LineOpens(guest)) << guest.output();
  guest.Send("CALL");
  ASSERT_TRUE(guest.WaitForOutput("OPEN\n")) << guest.output();
  // An encrypted stream session: the host admits no older encryption.
  guest.Send("DISPATCH 6");
  ASSERT_TRUE(guest.WaitForOutput("RECV 010600")) << guest.output();
  ASSERT_TRUE(guest.WaitForOutput("STREAM ")) << guest.output();
  // The init record announces a buffer for the largest records.
  std::vector<unsigned char> init = guest::InitRecord(2, 2100000, "800", 0x48);
  guest::Put16(init, 2, 20002);
  guest.Send("RAW " + Hex(std::string(init.begin(), init.end())));
  ASSERT_TRUE(guest.WaitForOutput("RECV 0e")) << guest.output();
  guest.Send("PASSWORD Secret1");
  ASSERT_TRUE(guest.WaitForOutput("RECV 0a000000", std::chrono::seconds(60)))
      << guest.output();

  // The first tunnel record starts the tunnel, and with it the prober.
  guest.Send("RAW 540900000000");
  const std::string offline = WithLength("[127.0.0.1]" + std::to_string(probedPort_));
  EXPECT_TRUE(guest.WaitForOutput("RECV 5608" + Hex(WithLength(offline))))
      << guest.output() << engine.output();

  // The port answers again: the next pass (after the prober's pause) sends
  // the empty report.
  ASSERT_EQ(listen(probed_, SOMAXCONN), 0);
  EXPECT_TRUE(guest.WaitForOutput("RECV 5608" + Hex(WithLength(std::string(4, '\0')))))
      << guest.output();
  engine.Terminate();
}

}  // namespace
