// The window-state snapshot that the agent's main window shows, and the
// status callbacks of the host application that fill it.
#include <fcntl.h>
#include <unistd.h>

#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

// Which snapshot options (5 to 20) a state allows: 'T' from the template,
// '-' off. Columns: stopped, running, connected, any other state.
struct OptionRule {
  int first, last;
  char stopped, running, connected, other;
};
constexpr OptionRule kOptionRules[] = {
    {5, 5, 'T', 'T', 'T', 'T'},     // Exit
    {6, 6, 'T', '-', '-', '-'},     // Start
    {7, 7, '-', 'T', 'T', '-'},     // Stop
    {8, 8, '-', 'T', 'T', 'T'},     // Restart
    {9, 9, 'T', 'T', 'T', '-'},     // Hide
    {10, 12, '-', '-', 'T', '-'},   // Break, Chat, Audio
    {13, 14, '-', 'T', 'T', '-'},   // Request, Request cancel
    {15, 20, 'T', 'T', 'T', '-'},   // Options, Help, About, Save, Delete, Modem
};

const char* NameLabel(unsigned nameType) {
  switch (nameType) {
    case 2: return "IP address";
    case 9: return "LAN user";
    case 10: return "Zelvo Name";
    case 11: return "DNS name";
    default: return " ";
  }
}

}  // namespace

void KyAppHostQt::GuiWindowGet(KyCommWindowState*& state) {
  state = nullptr;
  if (!m_bCreated.load()) return;
  GuiStateWindowLock();
  state = &m_Snapshot;
}

void KyAppHostQt::GuiWindowFree(KyCommWindowState*& state) {
  if (!m_bCreated.load() || state != &m_Snapshot) return;
  state = nullptr;
  GuiStateWindowUpdate();
  const bool signedOn = GuiSignedOn();
  if (signedOn) {
    m_bSnapshotSent = GuiCommSend(m_Snapshot, m_bSnapshotSent);
  } else {
    m_bSnapshotSent = false;
  }
  GuiStateWindowUnlock();
}

KyCommWindowState KyAppHostQt::SnapshotCopy() {
  GuiStateWindowLock();
  KyCommWindowState copy(m_Snapshot);
  GuiStateWindowUnlock();
  return copy;
}

void KyAppHostQt::GuiStateWindowUpdate() {
  const unsigned char state = m_Snapshot.General().State();
  for (const OptionRule& rule : kOptionRules) {
    char how = rule.other;
    if (state == kStateStopped) how = rule.stopped;
    if (state == kStateRunning) how = rule.running;
    if (state == kStateConnected) how = rule.connected;
    for (int i = rule.first; i <= rule.last; ++i) {
      m_Snapshot.Options().Set(i, how == 'T' && m_WindowOptions.Get(i));
    }
  }
  // Every derivation goes out with the next send.
  KyCommWindowOptions& options = m_Snapshot.Options();
  const bool first = options.Get(0);
  options.Set(0, !first);
  options.Set(0, first);
}

void KyAppHostQt::GuiWindowState(unsigned char state) {
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  KyCommGeneral& general = snapshot->General();
  if (general.State() != state) {
    general = KyCommGeneral(state, general.HostId(), general.HostUuid(), general.Address());
  }
  GuiWindowFree(snapshot);
}

void KyAppHostQt::GeneralString(int index, const KyCommString& text) {
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  KyCommGeneral& general = snapshot->General();
  general = KyCommGeneral(general.State(), index == 0 ? text : general.HostId(),
                          index == 1 ? text : general.HostUuid(),
                          index == 2 ? text : general.Address());
  GuiWindowFree(snapshot);
}

void KyAppHostQt::GuiWindowHostID(const KyCommString& text) { GeneralString(0, text); }
void KyAppHostQt::GuiWindowHostUUID(const KyCommString& text) { GeneralString(1, text); }
void KyAppHostQt::GuiWindowAddress(const KyCommString& text) { GeneralString(2, text); }
void KyAppHostQt::OnHostname(const char* name) { GuiWindowHostID(KyCommString(name)); }
void KyAppHostQt::OnHostUUID(const char* uuid) { GuiWindowHostUUID(KyCommString(uuid)); }
void KyAppHostQt::OnAddressText(const char* text) { GuiWindowAddress(KyCommString(text)); }

void KyAppHostQt::GuiHistoryAdd(const KyCommDateTime& time, unsigned char kind,
                                const KyCommString& text) {
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  KyCommHistoryList& history = snapshot->History();
  history.Add(new KyCommHistoryItem(time, kind, text));
  while (history.GetCount() > kHistoryMax) history.DeleteAt(0);
  history.SetChanged(true);
  GuiWindowFree(snapshot);
}

void KyAppHostQt::OnAddName(const char* name, unsigned nameType) {
  if (!m_bCreated.load() || name == nullptr || nameType == 0) return;
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  auto* item = new KyCommNameItem(KyCommString(name), 0, KyCommString(NameLabel(nameType)));
  KyCommNameList& names = snapshot->Names();
  bool known = false;
  for (int i = 0; i < names.GetCount() && !known; ++i) known = *names.GetAt(i) == *item;
  if (known) {
    delete item;
  } else {
    names.Add(item);
    names.SetChanged(true);
  }
  GuiWindowFree(snapshot);
}

void KyAppHostQt::AddProfile(const char* name, const char* defaultName, unsigned char kind,
                             const KyCommValue* details) {
  if (!m_bCreated.load()) return;
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  snapshot->Profiles().Add(new KyCommProfileItem(
      KyCommString(name != nullptr ? name : defaultName), kind, details));
  snapshot->Profiles().SetChanged(true);
  GuiWindowFree(snapshot);
}

void KyAppHostQt::OnOpenConnectionTcp(const char* name, unsigned address,
                                      unsigned short receivePort, unsigned short sendPort) {
  KyCommProfileDetails_TCP details(address, receivePort, sendPort);
  AddProfile(name, "TCP/IP", 7, &details);
}

void KyAppHostQt::OnOpenConnectionUdp(const char* name, unsigned address,
                                      unsigned short receivePort, unsigned short sendPort) {
  KyCommProfileDetails_UDP details(address, receivePort, sendPort);
  AddProfile(name, "TCP/IP (UDP)", 6, &details);
}

void KyAppHostQt::OnOpenConnectionSerial(const char* name, char* port, char* phone) {
  KyCommProfileDetails_Serial details{KyCommString(port), KyCommString(phone)};
  AddProfile(name, "Serial", 4, &details);
}

void KyAppHostQt::OnOpenConnectionPortal(const char* name, const char* url,
                                         unsigned short port) {
  KyAppHost::OnOpenConnectionPortal(name, url, port);
  KyCommProfileDetails_ZelvoPortal details{KyCommString(url)};
  AddProfile(name, "Zelvo Portal", 11, &details);
}

void KyAppHostQt::ServiceShow(unsigned char kind, unsigned port, bool show) {
  KyCommWindowState* snapshot = nullptr;
  GuiWindowGet(snapshot);
  if (snapshot == nullptr) return;
  KyCommServiceList& services = snapshot->Services();
  for (int i = services.GetCount() - 1; i >= 0; --i) {
    if (services.GetAt(i)->Kind() == kind) services.DeleteAt(i);
  }
  if (show) {
    services.Add(new KyCommServiceItem(kind, KyCommString(""), 0, static_cast<unsigned short>(port)));
  }
  services.SetChanged(true);
  GuiWindowFree(snapshot);
}

void KyAppHostQt::GuiServiceSecurityShow(unsigned port) { ServiceShow(3, port, true); }
void KyAppHostQt::GuiServiceNameShow(unsigned port) { ServiceShow(2, port, true); }
void KyAppHostQt::GuiServiceSecurityHide() { ServiceShow(3, 0, false); }
void KyAppHostQt::GuiServiceNameHide() { ServiceShow(2, 0, false); }
void KyAppHostQt::OnOpenServiceQss(unsigned port) { GuiServiceSecurityShow(port); }
void KyAppHostQt::OnOpenServiceQns(unsigned port) { GuiServiceNameShow(port); }

void KyAppHostQt::OnMessageModal(char* text) {
  if (!m_bCreated.load()) return;
  if (text == nullptr) {
    GuiMessageHide();
  } else {
    GuiMessageShow(text);
  }
}

void KyAppHostQt::GuiMessageShow(const char* text) {
  if (!GuiSignedOn()) return;
  KyCommKG_MessageBoxOpen message{KyCommString(text)};
  GuiCommSend(message, false);
}

void KyAppHostQt::GuiMessageHide() {
  if (GuiSignedOn()) SendNothing(kKyCommMsgMessageBoxClose);
}

void KyAppHostQt::GuiHostPortalEnabled() {
  if (GuiSignedOn()) SendNothing(kKyCommMsgPortalEnabled);
}
void KyAppHostQt::GuiHostPortalDisabled() {
  if (GuiSignedOn()) SendNothing(kKyCommMsgPortalDisabled);
}
void KyAppHostQt::GuiHostUUIDConflict() {
  if (GuiSignedOn()) SendNothing(kKyCommMsgUuidConflict);
}

bool KyAppHostQt::PortalNotification(bool connected, bool sslVerified, const char* message,
                                     bool start) {
  if (!m_bCreated.load()) return false;
  bool showMessage = false;
  if (KyXmlConfigZelvoHost* config = GetConfig()) config->GetPortalCertificateShowWarning(showMessage);
  bool newCM = true;
  if (connected) {
    auto portal = GetHostPortalConnection();
    newCM = portal && portal->GetConnectionManagerType() == 2;
  }
  if (start && !GuiForceRunning(true)) return false;
  if (!GuiSignedOn()) return false;
  const int fd = open(WarningMarkerPath().c_str(), O_RDONLY | O_CLOEXEC);
  const bool showAuthWarning = fd < 0;
  if (fd >= 0) close(fd);
  QLOG_DEBUG(qlog::default_logger())
      << "Show Portal Access Rights warning => " << (showAuthWarning ? "true" : "false");
  KyCommKG_CloudNotification note(connected, sslVerified, showMessage, newCM, showAuthWarning,
                                  message);
  return GuiCommSend(note, false);
}

bool KyAppHostQt::GuiOnConnectedToPortal(bool sslVerified, const char* message) {
  return PortalNotification(true, sslVerified, message, true);
}

bool KyAppHostQt::GuiOnDisconnectedFromPortal(bool sslVerified, const char* message) {
  return PortalNotification(false, sslVerified, message, false);
}
