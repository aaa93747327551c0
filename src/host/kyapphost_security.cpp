// The host's security server: the login client that checks guests of the
// security-server access mode, started from the host configuration, and the
// capabilities its servers announce.
#include <ctime>
#include <mutex>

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
  std::mutex m;
  bool started = false;
  unsigned capabilities = 0;
  std::time_t stamp = 0;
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
  KyXmlConfigZelvoHost* config = GetConfig();
  if (config == nullptr || config->GetAccessMode() != kSecurityServerMode) return 0;
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  if (!link->started) {
    const int started =
        KyQssLoginStart(link->context, 82, nullptr, config->GetSecurityServerPublicKey());
    QLOG_DEBUG(qlog::default_logger()) << "<KyQssLoginStart[" << started << "]>";
    if (!started) return 0;
    link->started = true;
  }
  std::uint16_t count = 0;
  std::uint8_t b04 = 0, b20 = 0, b80 = 0, b800 = 0, b1800 = 0;
  if (!KyQssLoginInfo(link->context, &count, &b04, &b20, &b80, nullptr, &b800, &b1800)) return 0;
  // One of the login kinds, by priority, and the LDAP bits.
  unsigned caps = b20 ? 0x20u : b80 ? 0x80u : b04 ? 0x04u : 0u;
  if (b800) caps |= 0x800u;
  if (b1800) caps |= 0x800u | 0x1000u;
  link->capabilities = caps;
  link->stamp = std::time(nullptr);
  OnOpenServiceQss(count);
  return 0;
}

void KyAppHost::StopSecurityServer() {
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  if (!link->started) return;
  // The next open starts it again with the key of the configuration it loads.
  const int stopped = KyQssLoginStop(link->context);
  QLOG_DEBUG(qlog::default_logger()) << "<KyQssLoginStop[" << stopped << "]>";
  link->started = false;
  link->capabilities = 0;
}

unsigned KyAppHost::SecurityServerCapabilities(bool) {
  // The capabilities stay as the open found them: asking the servers again
  // would block the caller (the session's receive thread or event loop) for
  // the servers' answers; each login refreshes the server count instead.
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  return link->capabilities;
}

bool KyAppHost::SecurityServerHandlesWindowsLogins() {
  return (SecurityServerCapabilities(false) & 0x80u) != 0;
}

sessionserver::SecurityServer* KyAppHost::GetSecurityServer() {
  KyXmlConfigZelvoHost* config = GetConfig();
  if (config == nullptr || config->GetAccessMode() != kSecurityServerMode) return nullptr;
  SecurityServerLink* link = Link();
  std::lock_guard<std::mutex> g(link->m);
  return link->started ? &link->client : nullptr;
}
