// The portal settings and the description of this host that the cloud
// controller starts with, and the credentials stored after an upgrade. The
// description comes from the system directly: uname(2), the os-release file,
// the DMI product name, the interface list and the display owner; no shell
// command is run.
#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>

#include "base/qlog/qlog.hpp"
#include "base/util/string_utils.hpp"
#include "base/util/uri.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/app_notifier.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "kcc/messages.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "platform/identity/identity.hpp"
#include "platform/netif/netif.hpp"
#include "platform/paths.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

// The first line of a text file, without its line end; empty when missing.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The value of PRETTY_NAME in an os-release file, without its quotes.
std::string PrettyName(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

struct AuthType {
  unsigned mode;
  const char* logged;
  const char* value;
};
constexpr AuthType kAuthTypes[] = {
    {23, "Zelvo authentication", "PASSWORD_ONLY"},
    {25, "System authentication", "LOCAL"},
    {26, "QSS authentication", "QSS"},
    {44, "Portal authentication", "ZELVO_PORTAL"},
};

}  // namespace

bool KyAppHostQt::PortalSettingsFrom(const PortalSource& in, std::string& url, std::string& user,
                                     std::string& password, std::string& enrollmentKey,
                                     bool& ignoreCertificateError, kcc::HostInfo& info) {
  if (!in.enabled) return false;
  url = in.url;
  if (url.empty()) return false;
  // The setting names a bare host, optionally with ":" and a port.
  std::string scheme, host, port, path;
  if (!parse_uri(url, scheme, host, port, path) || !scheme.empty() || !path.empty() ||
      url.find('/') != std::string::npos)
    return false;
  ignoreCertificateError = in.ignoreCertificateError;
  if (in.listenPort >= 0) info.port = static_cast<uint16_t>(in.listenPort & 0xFFFF);
  user = trim_spaces(in.user);
  password = trim_spaces(in.password);
  enrollmentKey = trim_spaces(in.enrollmentKey);
  info.thirdString = "some token";
  info.fourthString = "some problem";
  info.hostName = in.hostName;

  std::vector<platform::netif::InterfaceAddress> list;
  if (platform::netif::Interfaces().List(list)) {
    QLOG_ERROR(qlog::default_logger()) << "getifaddrs failed";
    return false;
  }
  bool first = true;
  info.ipv4Addresses.clear();
  for (const auto& entry : list) {
    if (entry.name.empty() || entry.name == "lo" ||
        entry.kind != platform::netif::InterfaceAddress::Kind::kIPv4)
      continue;
    in_addr address{};
    if (inet_pton(AF_INET, entry.address.c_str(), &address) != 1) continue;
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &address, 4);
    if (first) {
      info.primaryAddress = bytes;
      first = false;
    } else {
      info.ipv4Addresses.push_back(bytes);
    }
  }
  info.addressCount = static_cast<uint8_t>(info.ipv4Addresses.size());

  auto add = [&info](const std::string& key, const std::string& value) {
    info.keyValues.push_back(kcc::KeyValue{key, value});
  };
  add("version", "13.09 (2026166)");
  const std::string model =
      FirstLine(platform::SystemPath("/sys/class/dmi/id/product_name"));
  if (!model.empty()) add("system-model", model);
  struct utsname names {};
  if (uname(&names) != 0) std::memset(&names, 0, sizeof names);
  add("os", names.sysname);
  add("os-machine", names.machine);
  add("os-description", PrettyName(platform::SystemPath(platform::kOsRelease)));
  add("host_name", info.hostName);
  if (auto owner = platform::identity::Identity().DisplayOwner()) {
    if (auto record = platform::identity::Identity().FindUserById(*owner)) {
      if (!record->name.empty()) {
        info.user = record->name;
        add("user", record->name);
      }
    }
  }
  const AuthType* type = nullptr;
  for (const AuthType& t : kAuthTypes)
    if (t.mode == in.accessMode) type = &t;
  QLOG_DEBUG(qlog::default_logger()) << (type ? type->logged : "Unknown authentication");
  add("authType", type ? type->value : "UNKNOWN");
  return true;
}

bool KyAppHostQt::GetPortalSettings(std::string& url, std::string& user, std::string& password,
                                    std::string& enrollmentKey, bool& ignoreCertificateError,
                                    kcc::HostInfo& info) {
  KyXmlConfigZelvoHost* config = GetConfig();
  if (config == nullptr) return false;
  PortalSource in;
  bool enabled = false;
  config->GetPortalEnabled(enabled);
  in.enabled = enabled;
  const auto read = [config](bool (KyXmlConfigZelvoHost::*get)(KyString&)) {
    KyString text;
    if (!(config->*get)(text) || text.GetUtf8() == nullptr) return std::string();
    return std::string(text.GetUtf8());
  };
  in.url = read(&KyXmlConfigZelvoHost::GetPortalURL);
  // The default configuration holds a switched-on portal profile without an
  // address: no portal is set up then, and the agent is told it is off.
  m_bPortalEnabled = enabled && !in.url.empty();
  in.user = read(&KyXmlConfigZelvoHost::GetPortalUser);
  in.password = read(&KyXmlConfigZelvoHost::GetPortalPassword);
  in.enrollmentKey = read(&KyXmlConfigZelvoHost::GetPortalEnrollmentKey);
  bool ignore = false;
  if (config->GetPortalCertificateIgnoreError(ignore)) in.ignoreCertificateError = ignore;
  int port = 0;
  if (config->GetListenPort(port)) in.listenPort = port;
  in.accessMode = config->GetAccessMode();
  in.hostName = GetHostname();
  return PortalSettingsFrom(in, url, user, password, enrollmentKey, ignoreCertificateError, info);
}

void KyAppHostQt::PortalHostUUID(const std::string& uuid) {
  OnHostUUID(uuid.c_str());
  if (!m_bCreated.load()) return;
  GuiStateLock();
  ++m_nSignOnThreads;
  GuiStateUnlock();
  if (K3HlpBeginThread(&KyAppHostQt::GuiThreadSignOnAgain, 0, this) == 0xFFFFFFFFu) {
    GuiStateLock();
    --m_nSignOnThreads;
    GuiStateUnlock();
  }
}

void KyAppHostQt::GuiThreadSignOnAgain(void* self) {
  auto* app = static_cast<KyAppHostQt*>(self);
  app->GuiStateSignOn(true);
  app->GuiStateLock();
  --app->m_nSignOnThreads;
  app->GuiStateUnlock();
}

bool KyAppHostQt::ProfileOnUpgraded(bool, const char* enrollmentKey) {
  KyXmlConfigZelvoHost* config = GetConfig();
  if (config == nullptr) return false;
  config->SetPortalUser(KyString("", true));
  config->SetPortalPassword(KyString("", true));
  config->SetPortalEnrollmentKey(KyString(enrollmentKey != nullptr ? enrollmentKey : "", true));
  // The new enrolment key is only as good as the file it is stored in: a
  // failed write is reported, not passed off as done.
  if (config->StoreFile(GetConfigFile().c_str(), 2) != 0) {
    QLOG_ERROR(qlog::default_logger()) << "Could not store the portal credentials after an upgrade";
    return false;
  }
  return true;
}

void KyAppHostQt::SetPortalConnectionNotificationListener() {
  std::shared_ptr<HostPortalConnection> portal = GetHostPortalConnection();
  boost::shared_ptr<app_notifier> fresh;
  if (portal) {
    fresh = app_notifier::make(*this);
    portal->set_connection_notification_listener(fresh);
  }
  boost::shared_ptr<app_notifier> old;
  {
    std::lock_guard<std::mutex> lock(m_NotifierLock);
    old = m_Notifier;
    m_Notifier = fresh;
  }
  // The previous controller may keep its listener: it reports to no one now.
  if (old) old->Detach();
}

void KyAppHostQt::DetachPortalNotifier() {
  boost::shared_ptr<app_notifier> old;
  {
    std::lock_guard<std::mutex> lock(m_NotifierLock);
    old.swap(m_Notifier);
  }
  if (old) old->Detach();
}

void KyAppHostQt::ServerReceivedConfAccessViaEmailResponse(const std::string& sessionId,
                                                           int answer, const std::string&) {
  // The session is looked at under the list lock, so it cannot be freed
  // meanwhile; the local prompt is answered after the lock is let go.
  bool answerPrompt = false;
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    auto* session = dynamic_cast<KySessionSingleServer*>(list->GetAt(i));
    if (session == nullptr || session->GetQRCSessionId() != sessionId) continue;
    session->ClearEmailConfirmationPending();
    answerPrompt = session->LocalConfirmationPending();
    if (!answerPrompt)
      session->PostToSelf(KySessionSingleServer::kEvConfirmAnswer, answer == 1 ? 1 : 0);
    break;
  }
  SessionListRelease();
  if (answerPrompt) GuiHostConfirmAccessReply(answer == 1, true);
}
