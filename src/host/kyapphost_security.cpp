// The host's security server: the login client that checks guests of the
// security-server access mode, started from the host configuration, and the
// capabilities its servers announce.
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/qss_login.hpp"
#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/security_server_login.hpp"

namespace {
// The configured access mode of security-server logins.
constexpr unsigned kSecurityServerMode = 26;
}  // namespace

struct KyAppHost::SecurityServerLink {
  SecurityServerLink() : context(KyQssLoginCreate()), client(context) {}
  ~SecurityServerLink() { KyQssLoginDestroy(context); }
  KyQssLoginContext* context;
  sessionserver::ClientSecurityServer client;
  // Guards the fields below; never held while the servers are asked.
  std::mutex m;
  bool started = false;
  unsigned capabilities = 0;
  std::time_t stamp = 0;
  // The servers asked again off the caller's thread, one refresh at a time;
  // a refresh keeps what it finds only while the client it asked through
  // still runs (the same generation), and none starts once the host goes.
  std::thread refresher;
  bool refreshing = false;
  unsigned generation = 0;
  bool ending = false;
};

void KyAppHost::SecurityServerLinkFree::operator()(SecurityServerLink* link) const {
  delete link;
}

KyAppHost::SecurityServerLink* KyAppHost::Link() {
  std::call_once(m_SecurityServerOnce, [this] { m_SecurityServerLink.reset(new SecurityServerLink); });
  return m_SecurityServerLink.get();
}

KyQssLoginContext* KyAppHost::GetQssLogin() {
  return Link()->context;
}

int KyAppHost::OnOpenSecurityServer() {
  std::shared_ptr<KyXmlConfigZelvoHost> config = GetConfiguration();
  if (config == nullptr || config->GetAccessMode() != kSecurityServerMode) return 0;
  SecurityServerLink* link = Link();
  {
    std::lock_guard<std::mutex> g(link->m);
    if (!link->started) {
      const int started =
          KyQssLoginStart(link->context, 82, nullptr, config->GetSecurityServerPublicKey());
      QLOG_DEBUG(qlog::default_logger()) << "<KyQssLoginStart[" << started << "]>";
      if (!started) return 0;
      link->started = true;
    }
  }
  std::uint16_t count = 0;
  std::uint8_t b04 = 0, b20 = 0, b80 = 0, b800 = 0, b1800 = 0;
  if (!KyQssLoginInfo(link->context, &count, &b04, &b20, &b80, nullptr, &b800, &b1800)) return 0;
  // One of the login kinds, by priority, and the LDAP bits.
  unsigned caps = b20 ? 0x20u : b80 ? 0x80u : b04 ? 0x04u : 0u;
  if (b800) caps |= 0x800u;
  if (b1800) caps |= 0x800u | 0x1000u;
  {
    std::lock_guard<std::mutex> g(link->m);
    link->capabilities = caps;
    link->stamp = std::time(nullptr);
  }
  OnOpenServiceQss(count);
  return 0;
}

void KyAppHost::RefreshSecurityServerInformation() {
  std::shared_ptr<KyXmlConfigZelvoHost> config = GetConfiguration();
  if (config == nullptr || config->GetAccessMode() != kSecurityServerMode) return;
  SecurityServerLink* link = Link();
  std::thread finished;
  {
    std::lock_guard<std::mutex> g(link->m);
    if (!link->started || link->refreshing || link->ending) return;
    link->refreshing = true;
    // The one before has done its work: only its end is left to wait for.
    finished = std::move(link->refresher);
    const unsigned generation = link->generation;
    link->refresher =
        std::thread([this, link, generation] { RefreshSecurityServerNow(link, generation); });
  }
  if (finished.joinable()) finished.join();
}

void KyAppHost::RefreshSecurityServerNow(SecurityServerLink* link, unsigned generation) {
  std::uint16_t count = 0;
  std::uint8_t b04 = 0, b20 = 0, b80 = 0, b800 = 0, b1800 = 0;
  // Asks the servers again rather than taking what the client kept.
  const bool answered =
      KyQssReloginInfo(link->context, &count, &b04, &b20, &b80, nullptr, &b800, &b1800) != 0;
  bool shown = false;
  {
    std::lock_guard<std::mutex> g(link->m);
    if (answered && link->started && link->generation == generation && !link->ending) {
      // Each bit as the servers announce it now.
      unsigned caps = 0;
      if (b04) caps |= 0x04u;
      if (b20) caps |= 0x20u;
      if (b80) caps |= 0x80u;
      if (b800) caps |= 0x800u;
      if (b1800) caps |= 0x800u | 0x1000u;
      link->capabilities = caps;
      link->stamp = std::time(nullptr);
      shown = true;
    }
  }
  if (shown) OnOpenServiceQss(count);
  std::lock_guard<std::mutex> g(link->m);
  link->refreshing = false;
}

void KyAppHost::EndSecurityServerRefresh() {
  if (!m_SecurityServerLink) return;
  SecurityServerLink* link = m_SecurityServerLink.get();
  std::thread refresher;
  {
    std::lock_guard<std::mutex> g(link->m);
    link->ending = true;
    refresher = std::move(link->refresher);
  }
  if (refresher.joinable()) refresher.join();
}

void KyAppHost::StopSecurityServer() {
  SecurityServerLink* link = Link();
  {
    std::lock_guard<std::mutex> g(link->m);
    if (!link->started) return;
    // A refresh still asking the servers keeps nothing it finds; the close
    // does not wait for it.
    link->started = false;
    ++link->generation;
    link->capabilities = 0;
  }
  // The next open starts it again with the key of the configuration it loads.
  const int stopped = KyQssLoginStop(link->context);
  QLOG_DEBUG(qlog::default_logger()) << "<KyQssLoginStop[" << stopped << "]>";
}

unsigned KyAppHost::SecurityServerCapabilities(bool refresh) {
  // A refresh runs on a thread of its own, so the caller (a session's
  // receive thread or event loop) never waits for the servers: it gets the
  // capabilities known now, and later callers get what the servers answer.
  if (refresh) RefreshSecurityServerInformation();
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  return link->capabilities;
}

bool KyAppHost::SecurityServerHandlesWindowsLogins() {
  return (SecurityServerCapabilities(false) & 0x80u) != 0;
}

sessionserver::SecurityServer* KyAppHost::GetSecurityServer() {
  // Called from guest sessions' threads: holds the configuration it reads.
  std::shared_ptr<KyXmlConfigZelvoHost> config = GetConfiguration();
  if (config == nullptr || config->GetAccessMode() != kSecurityServerMode) return nullptr;
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  return link->started ? &link->client : nullptr;
}
