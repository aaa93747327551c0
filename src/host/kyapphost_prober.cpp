// The host's reachability prober of the allowed tunnel destinations: it runs
// while at least one guest's tunnel is started, and every change of its
// offline report goes to the guests whose tunnel is started.
#include <cstdint>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "host/kyapphost.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "tunnel/endpoint_status.hpp"

namespace {

constexpr unsigned kEvTunnelStarted = 12060;
constexpr unsigned kEvTunnelStopped = 12061;
constexpr unsigned kEvOfflinePortsChanged = 12062;

}  // namespace

KyEndpointStatus* KyAppHost::NewEndpointStatus(KyAppHost* host) {
  tunnel::EndpointStatusSettings settings;
  // The pause between two passes, in seconds (host.ini; 30 unless set).
  const unsigned pause = K3HlpGetPrivateProfileInt("HOST", "EndpointStatusIntervalSeconds", 30);
  if (pause > 0) settings.interval = std::chrono::seconds(pause);
  auto* status = new KyEndpointStatus(settings);
  // Called on the prober's thread: the sessions are told on the event loop.
  status->SetChangeCallback([host] {
    host->PostEvent(new KyEvent(host, kEvOfflinePortsChanged, 0, 0, 0u, nullptr));
  });
  return status;
}

void KyAppHost::EndpointStatDeleter::operator()(KyEndpointStatus* status) const {
  delete status;  // stops and joins the scan thread
}

void KyAppHost::TunnelEvent(KyEvent* event) {
  const char* text = static_cast<const char*>(event->GetDataPointer());
  switch (event->GetType()) {
    case kEvTunnelStarted:
      LogZelvoEvent(KyXmlConfigZelvoHost::logevt_starttunnel, text);
      // The configuration is loaded by now and does not change while the
      // host runs; the prober reads it while it runs.
      if (!m_EndpointStat->IsRunning()) {
        m_EndpointStat->SetTunnelConfig(GetTunnelConfig());
        m_EndpointStat->Start();
      }
      ++m_CountTunnelSessions;
      break;
    case kEvTunnelStopped:
      LogZelvoEvent(KyXmlConfigZelvoHost::logevt_stoptunnel, text);
      if (m_CountTunnelSessions == 0 || --m_CountTunnelSessions == 0) m_EndpointStat->Stop();
      break;
    case kEvOfflinePortsChanged: {
      SessionListBlock();
      KyPointerList<KySession>* list = GetSessionList();
      for (int i = 0; i < list->GetCount(); ++i) {
        auto* rc = dynamic_cast<KySessionSingleServerRc*>(list->GetAt(i));
        if (rc != nullptr && rc->IsTunnelStarted())
          PostEvent(new KyEvent(rc, KySessionSingleServerRc::kEvTunnelStatus, 0, 0, 0u, nullptr));
      }
      SessionListRelease();
      break;
    }
    default:
      break;
  }
}
