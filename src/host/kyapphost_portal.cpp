// The portal line: a loopback TCP line on which the guests that the cloud
// portal relays arrive. The transport binds it to a port of the system's
// choice and reports the port back, so no other process can take the port
// between a search and the listen.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/core/kydebug.hpp"
#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "host/kyapphost.hpp"
#include "kcc/messages.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

// How long the open waits for the line to report the port it listens on.
constexpr auto kListenWait = std::chrono::seconds(10);

}  // namespace

bool KyAppHost::GetPortalSettings(std::string&, std::string&, std::string&, std::string&, bool&,
                                  kcc::HostInfo&) {
  return false;
}

bool KyAppHost::StartPortalConnection() {
  std::lock_guard<std::mutex> lock(m_PortalStartLock);
  std::shared_ptr<HostPortalConnection> portal = GetHostPortalConnection();
  if (!portal) return false;
  std::string url, user, password, enrollmentKey;
  bool ignoreCertificateError = false;
  kcc::HostInfo info;
  if (!GetPortalSettings(url, user, password, enrollmentKey, ignoreCertificateError, info)) {
    m_PortalRetry = false;
    return false;
  }
  if (!StartPortalListen(info)) {
    // Portal guests would be tunnelled to a port nobody listens on: the
    // controller is stopped rather than started with it, and the next
    // maintenance steps try again.
    QLOG_ERROR(qlog::default_logger())
        << "The portal connection is not started: the loopback portal listener did not open";
    portal->stop();
    m_PortalRetry = true;
    return false;
  }
  m_PortalRetry = false;
  portal->start(url, user, password, enrollmentKey, ignoreCertificateError, info);
  return true;
}

void KyAppHost::RetryPortalConnection() {
  if (m_PortalRetry.load() && GetStatus() <= 4096) StartPortalConnection();
}

KyConnection* KyAppHost::GetPortalConnection() {
  KyConnection* found = nullptr;
  ConnectionListBlock();
  KyPointerList<KyConnection>* list = GetConnectionList();
  for (int i = 0; i < list->GetCount() && found == nullptr; ++i)
    if (list->GetAt(i) != nullptr && list->GetAt(i)->IsPortal()) found = list->GetAt(i);
  ConnectionListRelease();
  return found;
}

bool KyAppHost::StartPortalListen(kcc::HostInfo& info) {
  if (KyConnection* old = GetPortalConnection()) old->Close();
  auto* line = new KyConnectionLineTcp(nullptr, nullptr);
  KyHandlerConnection* handler = OnCreateHandlerConnection(line);
  line->SetHandler(handler);
  line->SetReceivePort(0);
  line->SetSendPort(0);
  line->SetName("Portal");
  line->SetUseHttp(false);
  line->SetAddress("127.0.0.1");
  // Portal guests come through the relay tunnels on this computer: the line
  // takes no callers from elsewhere.
  line->SetLocalAddress("127.0.0.1");
  line->SetPortal(true);
  AddConnection(line);
  line->Open();
  unsigned port = 0;
  const auto until = std::chrono::steady_clock::now() + kListenWait;
  while ((port = line->GetListenPort()) == 0 && std::chrono::steady_clock::now() < until &&
         line->GetStatus() != KyConnection::kFailed)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  info.port = static_cast<uint16_t>(port);
  if (port == 0)
    QLOG_ERROR(qlog::default_logger()) << "The portal listener on 127.0.0.1 did not open";
  const char* name = nullptr;
  const char* url = nullptr;
  if (m_Config) {
    KyXmlTagInstance* portal = m_Config->JumpLocal(
        {Config::TAG_host_computer, Config::TAG_communication, Config::TAG_profiles,
         Config::TAG_portal});
    if (portal != nullptr) {
      KyString* n = m_Config->GetStringAttribute(portal, Config::profile_name);
      KyString* u = m_Config->GetStringAttribute(portal, Config::portal_url);
      name = n != nullptr ? n->GetUtf8() : nullptr;
      url = u != nullptr ? u->GetUtf8() : nullptr;
    }
  }
  OnOpenConnectionPortal(name, url, static_cast<unsigned short>(port));
  return port != 0;
}

void KyAppHost::OnOpenConnectionPortal(const char*, const char*, unsigned short port) {
  kyDebug("\r\nKyAppHost: portal listen port: %d ", static_cast<int>(port));
}
