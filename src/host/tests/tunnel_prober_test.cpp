// The host application and its reachability prober of the tunnel
// destinations: the tunnel events start and stop it, and a changed report is
// handed to the remote-control sessions whose tunnel is started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "framework/kyevent.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "tunnel/endpoint_status.hpp"
#include "tunnel/tunnel_config.hpp"

namespace {

using namespace std::chrono_literals;
using Rc = KySessionSingleServerRc;
using S = KySessionSingleServer;

class ProberHostTest : public hosttest::HostRootTest {
 protected:

  static void Tunnel(KyAppHost& app, unsigned type) {
    app.ProcessEventI(new KyEvent(&app, type, 0, 0, strdup("guest"), 1, nullptr));
  }
};

// Scanning runs while at least one tunnel is started; a stop without a
// started tunnel stops nothing more.
TEST_F(ProberHostTest, TunnelEventsStartAndStopTheProber) {
  KyAppHost app;
  KyEndpointStatus* prober = app.GetEndpointStat();
  ASSERT_NE(prober, nullptr);
  EXPECT_EQ(sessionserver::GetHostOperations()->GetEndpointStat(), prober);
  struct Step {
    unsigned event;
    bool running;
    unsigned count;
  } steps[] = {
      {12060, true, 1}, {12060, true, 2}, {12061, true, 1}, {12061, false, 0},
      {12061, false, 0}, {12060, true, 1}, {12061, false, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    Tunnel(app, step.event);
    EXPECT_EQ(prober->IsRunning(), step.running);
    EXPECT_EQ(app.GetCountTunnelSessions(), step.count);
  }
}

// A remote-control session whose guest is admitted, with a handler.
struct RcGuest {
  RcGuest() : session(new Rc(nullptr, 1)) {
    session->SetHandler(&handler);
    EXPECT_EQ(session->AllocReceiveBuffers(S::kBufferSize), 0);
    session->SetFeatureFlags(0xFFFFFFFFu);
    session->SetFeatureFlagsEx(0xFFFFFFFFu);
    session->SetStatus(S::kAdmitted);
    handler.SetLoginDone(true);
  }
  ~RcGuest() {
    handler.StopTunnel();
    delete session;
  }
  // The guest's first tunnel record starts the session's tunnel.
  void StartTunnel() {
    std::vector<std::uint8_t> run{0x54, 9, 0, 0, 0, 0, 0};
    std::memcpy(session->GetReceiveBuffer(), run.data(), run.size());
    KySessionSingle::Block b{};
    b.dcb.DCbCmd = DCB_CMD_RECEIVE;
    b.dcb.DCbBufLen = static_cast<std::uint16_t>(run.size());
    b.owner = session;
    KySessionSingle::ktlSessionPostFunction(&b.dcb);
  }
  KyHandlerSessionServerRc handler;
  Rc* session;
};

// The report changes: event 12062 comes to the host, which asks every
// session with a started tunnel (and only those) to send it.
TEST_F(ProberHostTest, ChangedReportGoesToSessionsWithAStartedTunnel) {
  // A port nothing listens on: bound, never listening.
  int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t length = sizeof sa;
  getsockname(closed, reinterpret_cast<sockaddr*>(&sa), &length);

  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  TunnelConfig::TunnelConfig* tunnels = app.GetTunnelConfig();
  ASSERT_NE(tunnels, nullptr);
  tunnels->allowed.addEndpointPort("127.0.0.1", ntohs(sa.sin_port));
  tunnels->blocked.clear();
  tunnels->scanTunneledPorts = true;

  RcGuest started, idle;
  app.AddSession(started.session);
  app.AddSession(idle.session);
  started.StartTunnel();
  // The tunnel counts as started once its pump runs.
  const auto pumpUntil = std::chrono::steady_clock::now() + 120s;
  while (!started.session->IsTunnelStarted() && std::chrono::steady_clock::now() < pumpUntil)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(started.session->IsTunnelStarted());

  // Runs the host's events until 12062 has been handled; collects the
  // events that go to sessions.
  std::vector<std::pair<Ky*, unsigned>> toSessions;
  bool changed = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!changed && std::chrono::steady_clock::now() < until) {
    KyEvent* e = app.GetEventQueue().Next(false);
    if (e == nullptr) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (e->GetReceiver() == &app) {
      changed = e->GetType() == 12062;
      app.ProcessEventI(e);
    } else {
      toSessions.emplace_back(e->GetReceiver(), e->GetType());
      delete e;
    }
  }
  ASSERT_TRUE(changed);
  const std::string expected = "[127.0.0.1]" + std::to_string(ntohs(sa.sin_port));
  EXPECT_EQ(app.GetEndpointStat()->GetOfflinePorts().substr(4), expected);
  for (KyEvent* e; (e = app.GetEventQueue().Next(false)) != nullptr; delete e)
    toSessions.emplace_back(e->GetReceiver(), e->GetType());
  int toStarted = 0;
  for (const auto& sent : toSessions) {
    EXPECT_NE(sent.first, idle.session);
    if (sent.first == started.session && sent.second == Rc::kEvTunnelStatus) ++toStarted;
  }
  EXPECT_EQ(toStarted, 1);

  app.RemoveSession(started.session, false);
  app.RemoveSession(idle.session, false);
  close(closed);
}

}  // namespace
