// Listening lines on a real transport in this process: the portal line
// listens on the loopback address at a port the system chose and reports
// that port (a second start replaces the first line); a listening line
// that ended is replaced by one on the same port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "base/util/own_loopback_ends.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "private_network.hpp"
#include "kcc/messages.hpp"
#include "ktl/core/ktl_glop.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_sock.hpp"

namespace {

// Whether a TCP connection to address:port is accepted.
bool Connects(const char* address, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

// The IPv4 addresses of this computer outside 127.0.0.0/8.
std::vector<std::string> OtherAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// A host application on the default host.xml with the transport's TCP line
// protocol open; its connections are removed before it goes.
class OpenHost : public ::testing::Test {
 protected:
  void SetUp() override {
    KyApp::ResetCloseOnceForTesting();
    app_ = std::make_unique<KyAppHost>();
    ASSERT_EQ(app_->OnOpenConfiguration(), 0);
    ASSERT_EQ(app_->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true,
                                        nullptr),
              0);
    ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
    ASSERT_EQ(app_->KyApp::Open(), 0);
  }
  void TearDown() override {
    if (!app_) return;
    KyPointerList<KyConnection>* list = app_->GetConnectionList();
    while (list->GetCount() > 0) app_->RemoveConnection(list->GetAt(0), true);
    app_.reset();
  }
  hosttest::HostXmlRoot root_{hosttest::Edits{}};
  std::unique_ptr<KyAppHost> app_;
};
class PortalLine : public OpenHost {};
class ListeningLine : public OpenHost {};
// The same in a network of the test's own, where every listener is known.
class CallingLine : public OpenHost {
 protected:
  void SetUp() override {
    if (!net_.Ok()) GTEST_SKIP() << "no network namespace of our own";
    OpenHost::SetUp();
  }
  testnet::PrivateNetwork net_;
};

TEST_F(PortalLine, LoopbackLineOnTheSystemsPort) {
  kcc::HostInfo first, second;
  EXPECT_TRUE(app_->StartPortalListen(first));
  ASSERT_NE(first.port, 0u);
  KyConnection* line = app_->GetPortalConnection();
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line->GetName(), "Portal");
  EXPECT_TRUE(Connects("127.0.0.1", first.port));
  // Bound to loopback alone: the same port on another local address of
  // this computer takes nobody.
  EXPECT_FALSE(Connects("127.0.0.2", first.port));
  for (const std::string& other : OtherAddresses())
    EXPECT_FALSE(Connects(other.c_str(), first.port)) << other;

  EXPECT_TRUE(app_->StartPortalListen(second));
  ASSERT_NE(second.port, 0u);
  EXPECT_NE(second.port, first.port);
  EXPECT_TRUE(Connects("127.0.0.1", second.port));
  EXPECT_NE(app_->GetPortalConnection(), nullptr);
}

// A connection to 127.0.0.1 from `from` (a loopback address, host order)
// bound first to a port of the system's choice; with `own`, its local end is
// told as this process's own (as a relay tunnel does) before it connects.
int ConnectFromLoopback(unsigned port, bool own, uint32_t from = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  if (own) own_ends::Add(from, ntohs(a.sin_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The portal line takes only the connections this process told as its own
// (its relay tunnels): any other local caller is refused with the
// no-more-session packet and closed, and the refusal is logged with its
// address and port; a tunnel's connection stays.
TEST_F(PortalLine, TakesOnlyTheHostsOwnTunnels) {
  qlog::config cfg;
  cfg.file_log_level = qlog::warning;
  cfg.logfile_name = "/portal.log";
  cfg.logfile_folder_old = "/old";
  ASSERT_FALSE(qlog::configure(cfg, false));
  kcc::HostInfo info;
  ASSERT_TRUE(app_->StartPortalListen(info));
  // From an address of its own, so that its refusal is the first of the
  // process from there (logged in full, not counted with earlier ones).
  const int stranger = ConnectFromLoopback(info.port, false, 0x7F00004D);
  const int tunnel = ConnectFromLoopback(info.port, true);
  ASSERT_GE(stranger, 0);
  ASSERT_GE(tunnel, 0);
  timeval limit{30, 0};
  setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  u8 packet[27], expected[26];
  ASSERT_EQ(recv(stranger, packet, sizeof packet, MSG_WAITALL), 26) << "refused and closed";
  KtlBuildNoMoreSessionPacket(expected);
  EXPECT_EQ(std::memcmp(packet, expected, sizeof expected), 0);
  pollfd p{tunnel, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0) << "the tunnel's connection was refused";

  sockaddr_in end{};
  socklen_t size = sizeof end;
  getsockname(stranger, reinterpret_cast<sockaddr*>(&end), &size);
  const std::string root = std::getenv("ZELVO_ROOT");
  std::ifstream in(root + cfg.logfile_name);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("TCP connection from 127.0.0.77 port " + std::to_string(ntohs(end.sin_port)) +
                     " refused: not a relay tunnel of this host"),
            std::string::npos)
      << log;
  qlog::disable_logging();
  size = sizeof end;
  getsockname(tunnel, reinterpret_cast<sockaddr*>(&end), &size);
  own_ends::Remove(INADDR_LOOPBACK, ntohs(end.sin_port));
  close(stranger);
  close(tunnel);
}

// A listening tcp line whose end is reported (event 1003, no owner) is
// replaced by a fresh line on the same ports; the ended one leaves the list.
TEST_F(ListeningLine, EndedLineIsReplaced) {
  auto* line = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
  line->SetName("L1");
  line->SetReceivePort(0);
  line->SetSendPort(0);
  line->SetLocalAddress("127.0.0.1");
  app_->AddConnection(line);
  ASSERT_EQ(line->Open(), 0);
  app_->ProcessEventI(new KyEvent(app_.get(), 1003, 0, 0, 0u, line));
  KyPointerList<KyConnection>* list = app_->GetConnectionList();
  ASSERT_EQ(list->GetCount(), 1);
  auto* fresh = dynamic_cast<KyConnectionLineTcp*>(list->GetAt(0));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, line);
  EXPECT_STREQ(fresh->GetName(), "L1");
  EXPECT_EQ(fresh->GetReceivePort(), 0u);
  EXPECT_TRUE(fresh->GetListen());

  // The portal line is not replaced: its owner opens it anew.
  kcc::HostInfo info;
  app_->StartPortalListen(info);
  KyConnection* portal = app_->GetPortalConnection();
  ASSERT_NE(portal, nullptr);
  app_->ProcessEventI(new KyEvent(app_.get(), 1003, 0, 0, 0u, portal));
  EXPECT_EQ(app_->GetPortalConnection(), nullptr);
  EXPECT_EQ(list->GetCount(), 1);
}

// A line that called out is not put up again as a listener when it ends,
// be it a relay line its relay client handed over or another calling line:
// it leaves the list, and nothing but the line's peer listens afterwards.
TEST_F(CallingLine, EndedCallingLineIsNotReplaced) {
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(peer, 4), 0);
  ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const unsigned peerPort = ntohs(address.sin_port);
  for (const unsigned type : {unsigned{KyAppHost::kRelayLine}, 0u}) {
    SCOPED_TRACE(type);
    auto* line = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
    line->SetName("TCP");
    line->SetSendPort(peerPort);  // the receive port stays the default one
    line->SetConnectionType(type);
    app_->AddConnection(line);
    const std::string to = "127.0.0.1:" + std::to_string(peerPort);
    ASSERT_EQ(line->Open(to.c_str(), false), 0);
    app_->ProcessEventI(new KyEvent(app_.get(), 1003, 0, 0, 0u, line));
    EXPECT_EQ(app_->GetConnectionList()->GetCount(), 0);
    EXPECT_EQ(testnet::PrivateNetwork::ListeningPorts(), std::set<unsigned>{peerPort});
    EXPECT_FALSE(Connects("127.0.0.1", KyConnectionLineTcp::kDefaultPort));
  }
  close(peer);
}

// What the portal's controller was asked to do.
struct RecordingPortal : HostPortalConnection {
  void start(const std::string&, const std::string&, const std::string&, const std::string&, bool,
             kcc::HostInfo& info) override {
    ports.push_back(info.port);
  }
  void stop() override { ++stops; }
  std::vector<unsigned> ports;
  int stops = 0;
};

class PortalSettingsHost : public KyAppHost {
 public:
  bool GetPortalSettings(std::string& url, std::string& user, std::string& password,
                         std::string&, bool&, kcc::HostInfo&) override {
    url = "portal.invalid:443";
    user = "host";
    password = "pw";
    return true;
  }
};

// A portal line that cannot listen (no port left to bind to) does not start
// the controller with port 0: the controller is stopped, and the
// maintenance step tries again until the line listens; then the controller
// starts with its port, once.
TEST(PortalStart, FailedListenerIsRetriedOnTheMaintenanceStep) {
  testnet::PrivateNetwork net;
  if (!net.Ok()) GTEST_SKIP() << "no network namespace of our own";
  hosttest::HostXmlRoot root{hosttest::Edits{}};
  KyApp::ResetCloseOnceForTesting();
  auto app = std::make_unique<PortalSettingsHost>();
  ASSERT_EQ(app->OnOpenConfiguration(), 0);
  ASSERT_EQ(app->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true,
                                     nullptr),
            0);
  ASSERT_EQ(app->GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
  ASSERT_EQ(app->KyApp::Open(), 0);
  auto portal = std::make_shared<RecordingPortal>();
  app->SetHostPortalConnection(portal);

  // A bind that fails is not tried again: the line reports its failure.
  struct NoBindRetries {
    NoBindRetries() { KtlSetBindRetries(0); }
    ~NoBindRetries() { KtlSetBindRetries(29); }
  } noRetries;
  ASSERT_TRUE(net.UseUpEphemeralPorts());
  EXPECT_FALSE(app->StartPortalConnection());
  app->onTimer();
  EXPECT_TRUE(portal->ports.empty());
  EXPECT_EQ(portal->stops, 2);

  net.ReleaseEphemeralPorts();
  app->onTimer();
  ASSERT_EQ(portal->ports.size(), 1u);
  EXPECT_NE(portal->ports[0], 0u);
  EXPECT_TRUE(Connects("127.0.0.1", portal->ports[0]));
  app->onTimer();
  EXPECT_EQ(portal->ports.size(), 1u);

  app->SetHostPortalConnection(nullptr);
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
}

}  // namespace
