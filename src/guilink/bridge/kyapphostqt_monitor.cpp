// The engine's side of the host daemon's watch: the monitor settings from the
// host configuration, liveness messages, and the answers to the monitor's
// questions.
#include "platform/paths.hpp"
#include <codecvt>
#include <locale>
#include <string>
#include <vector>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"

namespace {

using Config = KyXmlConfigZelvoHost;

std::wstring Wide(const std::string& text) {
  std::wstring out;
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// An attribute of a relay profile; false when it is missing.
bool RelayText(Config* config, KyXmlTagInstance* profile, unsigned id, std::string& out) {
  KyString* s = config->GetStringAttribute(profile, id);
  if (s == nullptr || s->GetUtf8() == nullptr) return false;
  out = s->GetUtf8();
  return true;
}

}  // namespace

void KyAppHostQt::hostMonitorClearSettings() {
  if (m_HostMonitor) m_HostMonitor->clearSettings();
}

void KyAppHostQt::hostMonitorSendSettings(bool resetToLogOnly) {
  if (m_HostMonitor) m_HostMonitor->sendSettings(resetToLogOnly);
}

// The client starts afresh here, so that the daemon hears this engine from
// its open on.
void KyAppHostQt::hostMonitorInit() {
  if (!m_HostMonitor) return;
  m_HostMonitor->uninitialize();
  m_HostMonitor->setListener(this);
  m_HostMonitor->initialize();
}

void KyAppHostQt::SetHostMonitorSettings() {
  if (!m_HostMonitor) return;
  hostMonitorClearSettings();
  Config* config = GetConfig();
  if (config == nullptr) return;
  auto settings = std::make_shared<hostmonitor::SettingsMessage>();
  hostmonitor::Configuration& c = settings->configuration;
  auto flag = [](bool (Config::*get)(bool&), Config* cfg, bool missing) {
    bool value = missing;
    if (!(cfg->*get)(value)) value = missing;
    return value;
  };
  auto number = [](bool (Config::*get)(int&), Config* cfg, int missing) {
    int value = missing;
    if (!(cfg->*get)(value)) value = missing;
    return static_cast<std::uint32_t>(value);
  };
  c.pollThreadMonitoring = flag(&Config::GetHMPollThreadMonitoring, config, true);
  c.pollLoopMonitoring = flag(&Config::GetHMPollLoopMonitoring, config, true);
  c.mainLoopMonitoring = flag(&Config::GetHMEventLoopMonitoring, config, true);
  c.hostListMonitoring = flag(&Config::GetHMHostListMonitoring, config, true);
  if (!c.pollThreadMonitoring && !c.pollLoopMonitoring && !c.mainLoopMonitoring &&
      !c.hostListMonitoring) {
    return;
  }
  c.logError = flag(&Config::GetHMLogError, config, true);
  c.logWarning = flag(&Config::GetHMLogWarning, config, false);
  c.logInfo = flag(&Config::GetHMLogInfo, config, false);
  c.logVerbose = flag(&Config::GetHMLogVerbose, config, false);
  c.maxRestartsBeforeCooldown = number(&Config::GetHMMaxRestarts, config, 10);
  c.minCooldown = number(&Config::GetHMMinCooldown, config, 1);
  c.maxCooldown = number(&Config::GetHMMaxCooldown, config, 60);
  c.reachabilityTimeout = number(&Config::GetHMReachabilityTimout, config, 10);
  c.pollTimeMultiplier = number(&Config::GetHMPollTimeMultiplier, config, 3);

  for (unsigned i = 0; i < config->GetNumConnections(); ++i) {
    KyXmlTagInstance* profile = config->GetConnection(i);
    if (profile == nullptr || profile->GetId() != Config::TAG_lumacast) continue;
    int enabled = 1;
    if (config->GetNumericAttribute(profile, Config::profile_enable, &enabled) && enabled == 0) {
      return;
    }
    std::string url, user, password, domain;
    if (RelayText(config, profile, Config::lm_url, url) &&
        RelayText(config, profile, Config::lm_usr, user) &&
        RelayText(config, profile, Config::lm_pwd, password) &&
        RelayText(config, profile, Config::lm_dom, domain)) {
      settings->lumacast.url = Wide(url);
      settings->lumacast.username = Wide(user);
      settings->lumacast.pass = Wide(password);
      settings->lumacast.domain = Wide(domain);
    }
  }
  settings->lumacast.hostname = Wide(GetHostname());
  char bundle[256] = {};
  K3HlpGetPrivateProfileString("LM19", "CABundlePath", platform::kCaBundle, bundle,
                               sizeof bundle - 1);
  settings->lumacast.sslCABundlePath = bundle;
  settings->lumacast.sslIgnoreCertificateErrors =
      K3HlpGetPrivateProfileInt("LM19", "HostIgnoreCertificateErrors", 0) != 0;
  m_HostMonitor->addSettings(settings);
}

void KyAppHostQt::setCheckpointPollingTh() {
  if (m_HostMonitor) m_HostMonitor->handleMessage(std::make_shared<hostmonitor::PollThreadMessage>());
}

void KyAppHostQt::setCheckpointPollingCall() {
  if (!m_HostMonitor) return;
  auto message = std::make_shared<hostmonitor::PollLoopMessage>();
  message->number = 10;
  m_HostMonitor->handleMessage(message);
}

void KyAppHostQt::setPollingInterval(int seconds) {
  if (!m_HostMonitor) return;
  m_HostMonitor->setEvLoopCheckInterval(seconds);
  auto message = std::make_shared<hostmonitor::PollLoopMessage>();
  message->number = static_cast<std::uint32_t>(seconds);
  m_HostMonitor->handleMessage(message);
}

void KyAppHostQt::hostMonitorHandleEventLoop() {
  if (m_HostMonitor) m_HostMonitor->handleMessage(std::make_shared<hostmonitor::EventLoopMessage>());
}

void KyAppHostQt::onEvent(const hostmonitor::HostMonitorEvents::Events& event) {
  if (event == hostmonitor::HostMonitorEvents::EventLoopCheck) {
    PostEvent(new KyEvent(this, 65000, 0, 0, 0u, nullptr));
  } else if (event == hostmonitor::HostMonitorEvents::ActiveConnRequest) {
    if (m_HostMonitor) {
      m_HostMonitor->handleMessage(
          std::make_shared<hostmonitor::ActiveConnResponseMessage>(GetActiveSession()));
    }
  }
}

// ---------------------------------------------------------------------------
// Relay clients

namespace {

std::function<KyLumacast*()>& RelayClientQtFactory() {
  static std::function<KyLumacast*()> factory;
  return factory;
}

}  // namespace

void KyAppHostQt::SetRelayClientQtFactory(std::function<KyLumacast*()> factory) {
  RelayClientQtFactory() = std::move(factory);
}

KyLumacast* KyAppHostQt::KyLumacastFactory() {
  const auto& factory = RelayClientQtFactory();
  return factory ? factory() : KyAppHost::KyLumacastFactory();
}

void KyAppHostQt::onTimer() {
  KyAppHost::onTimer();
  // The relay check runs at the first tick after the host opened, then once
  // per resolve period (every tick when the period is shorter than a tick).
  const std::uint64_t count = m_nTickCount.load();
  const std::uint64_t period = m_nTicksPerResolve.load();
  if (period != 0) m_nTickCount = (count + 1) % period;
  if (count != 0) return;
  // The clients of this check only: their replacements join the list's end.
  std::vector<KyLumacast*> clients;
  KyPointerList<KyLumacast>* relays = GetLmList();
  for (int i = 0; i < relays->GetCount(); ++i) clients.push_back(relays->GetAt(i));
  for (KyLumacast* client : clients) {
    if (client == nullptr || !client->ShouldReconnect()) continue;
    RemoveLm(client, true);
    EstablishLumacast(nullptr);
  }
}
