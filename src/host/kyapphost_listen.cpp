// The host's listeners: the communication profiles of host.xml turned into
// listening TCP lines, UDP nets with their broadcast lists and serial or
// modem lines; the replacement of a listening line that ended; the name
// registration and the addresses reported to the GUI; the name servers and
// the encryption levels.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/core/kydebug.hpp"
#include "base/qlog/qlog.hpp"
#include "base/system/kyuser.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "host/kyapphost.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "platform/paths.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

constexpr unsigned kDeviceTcp = 11;
constexpr unsigned kDeviceSerial = 3;

bool HasText(const KyString* s) {
  return s != nullptr && s->GetUtf8() != nullptr && *s->GetUtf8() != '\0';
}

const char* TextOr(KyString* s, const char* fallback) {
  return HasText(s) ? s->GetUtf8() : fallback;
}

// The modem definition named `name`, or null.
KyXmlTagInstance* ModemNamed(Config* config, const char* name) {
  KyXmlTagInstance* defs = config->JumpLocal(
      {Config::TAG_host_computer, Config::TAG_communication, Config::TAG_modem_definitions});
  if (defs == nullptr) return nullptr;
  for (unsigned i = 0; i < defs->GetNumChildTagsOfType(Config::TAG_modem); ++i) {
    KyXmlTagInstance* modem = defs->GetChildTagOfTypeWithIndex(Config::TAG_modem, i);
    KyString* n = config->GetStringAttribute(modem, Config::name);
    if (HasText(n) && std::strcmp(n->GetUtf8(), name) == 0) return modem;
  }
  return nullptr;
}

// A listening TCP line of a communication profile (not the portal line, nor
// a relay or gateway line, which are no profile's), or null.
KyConnectionLineTcp* ProfileListener(Ky* connection, unsigned relayLineType) {
  auto* line = dynamic_cast<KyConnectionLineTcp*>(connection);
  if (line == nullptr || !line->GetListen() || line->IsPortal() ||
      line->GetUserPointer() != nullptr || line->GetConnectionType() == relayLineType)
    return nullptr;
  return line;
}

}  // namespace

KyHandlerConnection* KyAppHost::OnCreateHandlerConnection(KyConnection*) {
  return new KyHandlerConnection;
}

int KyAppHost::OnOpenInitialConnections() {
  // The profiles that wait belong to one open: this one starts its own list.
  ForgetUnopenedProfiles();
  if (!m_Config) return 0;
  unsigned round;
  {
    std::lock_guard<std::mutex> lock(m_UnopenedLock);
    round = m_ProfilesRound;
  }
  std::vector<UnopenedProfile> unopened;
  auto& log = qlog::default_logger();
  for (unsigned i = 0; m_Config && i < m_Config->GetNumConnections(); ++i) {
    KyXmlTagInstance* profile = m_Config->GetConnection(i);
    if (profile == nullptr) continue;
    int enabled = 0;
    if (!m_Config->GetAttributeValue(profile, Config::profile_enable, enabled)) {
      QLOG_WARNING(log) << "Profile " << i << " has no enable switch; skipped";
      continue;
    }
    kyDebug("Ena %u ", static_cast<unsigned>(enabled));
    if (enabled == 0) continue;
    kyDebug("prot %d ", static_cast<int>(profile->GetId()));
    const std::string name = TextOr(m_Config->GetStringAttribute(profile, Config::profile_name), "");
    const unsigned tag = profile->GetId();
    int receive = 0, send = 0;
    const bool ports = m_Config->GetAttributeValue(profile, Config::receiveport, receive) &&
                       m_Config->GetAttributeValue(profile, Config::sendport, send);
    if (tag == Config::TAG_tcp) {
      if (!ports) {
        QLOG_WARNING(log) << "Profile " << i << " has no ports; skipped";
        continue;
      }
      int http = 0;
      m_Config->GetAttributeValue(profile, Config::http, http);
      auto* line = new KyConnectionLineTcp(nullptr, nullptr);
      KyHandlerConnection* handler = OnCreateHandlerConnection(line);
      if (handler == nullptr) {
        delete line;
        continue;
      }
      line->SetHandler(handler);
      line->SetReceivePort(static_cast<unsigned>(receive));
      line->SetSendPort(static_cast<unsigned>(send));
      line->SetName(name.c_str());
      line->SetUseHttp(http != 0);
      AddConnection(line);
      line->Open();
      OnOpenConnectionTcp(name.c_str(), 0xFFFFFFFF, static_cast<unsigned short>(receive),
                          static_cast<unsigned short>(send));
    } else if (tag == Config::TAG_udp) {
      if (!ports) {
        QLOG_WARNING(log) << "Profile " << i << " has no ports; skipped";
        continue;
      }
      // A port another process holds does not hold up the other profiles:
      // the profile is tried again on the maintenance steps.
      if (!OpenUdpProfile(*m_Config, profile, name, receive, send)) {
        QLOG_WARNING(log) << "Profile \"" << name << "\" (UDP, port " << receive
                          << ") did not open: its port is taken or refused; it is tried again "
                             "every "
                          << GetKtl().GetKTLMaintananceTimer() << " s";
        unopened.push_back({name, receive});
      }
    } else if (tag == Config::TAG_serial) {
      KyString* portName = m_Config->GetStringAttribute(profile, Config::serial_port_name);
      if (!HasText(portName)) {
        QLOG_WARNING(log) << "Profile " << i << " has no serial port; skipped";
        continue;
      }
      const std::string port = portName->GetUtf8();
      auto* line = new KyConnectionLineSerial(nullptr, nullptr);
      KyHandlerConnection* handler = OnCreateHandlerConnection(line);
      if (handler == nullptr) {
        delete line;
        continue;
      }
      line->SetHandler(handler);
      SetSerialProperties(line, profile);
      line->SetName(name.c_str());
      AddConnection(line);
      line->Open(port.c_str(), nullptr, true);
      std::string portCopy = port;
      char empty[1] = {0};
      OnOpenConnectionSerial(name.c_str(), &portCopy[0], empty);
    } else if (tag == Config::TAG_lumacast) {
      EstablishLumacast(profile);
    } else {
      kyDebug(" ign unk ");
    }
  }
  std::lock_guard<std::mutex> lock(m_UnopenedLock);
  // A close that came meanwhile keeps its empty list.
  if (round == m_ProfilesRound) m_UnopenedProfiles = std::move(unopened);
  return 0;
}

bool KyAppHost::OpenUdpProfile(Config& config, KyXmlTagInstance* profile, const std::string& name,
                               int receive, int send) {
  int mtu = KyConnectionNetUdp::kMaxMtu, tcp = 0;
  bool subnet = true;
  config.GetAttributeValue(profile, Config::mtu, mtu);
  config.GetAttributeValue(profile, Config::tcp_sessions, tcp);
  int broadcast = 1;
  if (config.GetAttributeValue(profile, Config::broadcast_to_subnet, broadcast))
    subnet = broadcast != 0;
  auto* net = new KyConnectionNetUdp(nullptr);
  KyHandlerConnection* handler = OnCreateHandlerConnection(net);
  if (handler == nullptr) {
    delete net;
    return true;  // nothing to try again
  }
  KyList<KyBroadcastAddress> broadcasts(32);
  net->SetHandler(handler);
  net->SetReceivePort(static_cast<unsigned>(receive));
  net->SetSendPort(static_cast<unsigned>(send));
  net->SetMtu(static_cast<unsigned>(mtu));
  net->SetUseTcp(tcp != 0);
  net->SetName(name.c_str());
  if (!SetBroadcastLists(&broadcasts, profile, &config)) kyDebug(" UDPBRLWARN ");
  AddConnection(net);
  if (net->Open(true, subnet, &broadcasts) != 0) {
    // No report of a net that did not open comes, nor does the transport
    // keep anything of it: it leaves the list at once (a close finds nothing
    // of it to wait for), and a retry makes a net of its own.
    net->CloseI(false);
    RemoveConnection(net, true);
    return false;
  }
  // A net whose listen failed later is closed and removed by its report's
  // events.
  if (net->GetStatus() == KyConnection::kFailed) return false;
  OnOpenConnectionUdp(name.c_str(), 0xFFFFFFFF, static_cast<unsigned short>(receive),
                      static_cast<unsigned short>(send));
  return true;
}

void KyAppHost::ForgetUnopenedProfiles() {
  // Waits for a retry under way: what it opened is listed before a close
  // closes the connections.
  std::lock_guard<std::mutex> lock(m_UnopenedLock);
  m_UnopenedProfiles.clear();
  m_UnboundLines.clear();
  ++m_ProfilesRound;
  m_ProfileRetryPosted = false;
}

void KyAppHost::RequestProfileRetry() {
  if (GetStatus() > 4096) return;
  unsigned round;
  {
    std::lock_guard<std::mutex> lock(m_UnopenedLock);
    if (m_UnopenedProfiles.empty() || m_ProfileRetryPosted) return;
    m_ProfileRetryPosted = true;
    round = m_ProfilesRound;
  }
  PostEvent(new KyEvent(this, kEvRetryProfiles, round, 0, 0u, nullptr));
}

void KyAppHost::RetryUnopenedProfiles(unsigned round) {
  // Held while nets are opened: an open or a close waits for the retry.
  std::lock_guard<std::mutex> lock(m_UnopenedLock);
  if (round != m_ProfilesRound) return;  // asked for by an open since closed
  m_ProfileRetryPosted = false;
  if (m_UnopenedProfiles.empty() || GetStatus() > 4096) return;
  // The configuration as it is now, held while its profiles are read.
  const std::shared_ptr<Config> config = GetConfiguration();
  if (!config) return;
  auto& log = qlog::default_logger();
  std::vector<UnopenedProfile> still;
  for (const UnopenedProfile& wanted : m_UnopenedProfiles) {
    KyXmlTagInstance* profile = nullptr;
    int send = 0;
    for (unsigned i = 0; profile == nullptr && i < config->GetNumConnections(); ++i) {
      KyXmlTagInstance* p = config->GetConnection(i);
      int enabled = 0, receive = 0;
      if (p == nullptr || p->GetId() != Config::TAG_udp ||
          !config->GetAttributeValue(p, Config::profile_enable, enabled) || enabled == 0 ||
          TextOr(config->GetStringAttribute(p, Config::profile_name), "") != wanted.name ||
          !config->GetAttributeValue(p, Config::receiveport, receive) || receive != wanted.port ||
          !config->GetAttributeValue(p, Config::sendport, send))
        continue;
      profile = p;
    }
    if (profile == nullptr) {
      QLOG_INFO(log) << "Profile \"" << wanted.name << "\" (UDP, port " << wanted.port
                     << ") is no longer configured and enabled; it is not tried again";
      continue;
    }
    if (OpenUdpProfile(*config, profile, wanted.name, wanted.port, send))
      QLOG_INFO(log) << "Profile \"" << wanted.name << "\" (UDP, port " << wanted.port
                     << ") is open";
    else
      still.push_back(wanted);
  }
  m_UnopenedProfiles.swap(still);
}

void KyAppHost::ProfileLineBindFailed(KyEvent* event) {
  KyConnectionLineTcp* line = ProfileListener(event->GetLiveSender(), kRelayLine);
  if (line == nullptr || GetStatus() > 4096) return;
  const std::string name = line->GetName();
  const unsigned port = line->GetReceivePort();
  {
    std::lock_guard<std::mutex> lock(m_UnopenedLock);
    if (!m_UnboundLines.emplace(name, port).second) return;  // logged already
  }
  QLOG_WARNING(qlog::default_logger())
      << "Profile \"" << name << "\" (TCP, port " << port
      << ") did not open: its port is taken or refused; it is tried again every second";
}

void KyAppHost::ProfileLineOpened(KyConnection* connection) {
  KyConnectionLineTcp* line = ProfileListener(connection, kRelayLine);
  if (line == nullptr) return;
  const std::string name = line->GetName();
  const unsigned port = line->GetReceivePort();
  {
    std::lock_guard<std::mutex> lock(m_UnopenedLock);
    if (m_UnboundLines.erase({name, port}) == 0) return;
  }
  QLOG_INFO(qlog::default_logger())
      << "Profile \"" << name << "\" (TCP, port " << port << ") is open";
}

bool KyAppHost::SetBroadcastLists(KyList<KyBroadcastAddress>* list, KyXmlTagInstance* profile,
                                  Config* config) {
  if (config == nullptr) config = m_Config.get();
  if (list == nullptr || profile == nullptr || config == nullptr) return false;
  const unsigned n = profile->GetNumChildTagsOfType(Config::TAG_broadcastlist);
  if (n == 0) return true;
  if (config->GetNumAddressList() < 1) return false;
  for (unsigned i = 0; i < n; ++i) {
    KyXmlTagInstance* reference = profile->GetChildTagOfTypeWithIndex(Config::TAG_broadcastlist, i);
    char unique[272] = {};
    reference->GetUniqueName(unique, config, sizeof unique);
    std::string listName = unique;
    const std::size_t dash = listName.find("- ");
    if (dash != std::string::npos) listName = listName.substr(dash + 2);
    if (listName.empty()) continue;
    KyString key(listName.c_str(), false);
    KyXmlTagInstance* addresses = config->GetAddressList(key);
    if (addresses == nullptr) continue;
    for (unsigned j = 0; j < addresses->GetNumChildren(); ++j) {
      KyString* value = config->GetStringAttribute(addresses->GetChild(j), Config::address_value);
      if (!HasText(value)) continue;
      KyBroadcastAddress address(value->GetUtf8());
      list->Add(address);
    }
  }
  return true;
}

bool KyAppHost::SetSerialProperties(KyConnectionLineSerial* line, KyXmlTagInstance* profile) {
  Config* config = m_Config.get();
  if (line == nullptr || profile == nullptr || config == nullptr) return false;
  KyXmlAttributeNumber* reference = profile->GetNumericAttributeValueOf(Config::modemdefinition);
  if (reference == nullptr) return false;
  const KyString* modemName = reference->GetFkeyString(config);
  if (!HasText(modemName)) return false;
  KyXmlTagInstance* modem = ModemNamed(config, modemName->GetUtf8());
  if (modem == nullptr) return false;
  bool complete = true;
  int value = 0;
  if (config->GetAttributeValue(profile, Config::callback_wait, value))
    line->SetCallbackWait(static_cast<unsigned>(value));
  else
    complete = false;
  if (config->GetAttributeValue(modem, Config::ignore_carrier, value))
    line->SetCarrierIgnore(value != 0);
  else
    complete = false;
  if (config->GetAttributeValue(profile, Config::data_rate, value)) {
    int rate = value;
    if (rate == 0) {
      rate = 38400;
      int maxbaud = 0;
      if (config->GetAttributeValue(modem, Config::maxbaud, maxbaud)) rate = maxbaud;
    }
    line->SetDataRate(static_cast<unsigned>(rate));
  } else {
    complete = false;
  }
  if (KyXmlAttributeNumber* dial = profile->GetNumericAttributeValueOf(Config::dialmode))
    line->SetDialmode(dial->GetEnumValue() == Config::ENUM_dialmode_pulse ? 1 : 0);
  else
    complete = false;
  if (KyXmlAttributeNumber* flow = profile->GetNumericAttributeValueOf(Config::flow_control)) {
    if (flow->GetEnumValue() == Config::ENUM_handshake_modem_preferred) {
      int rtscts = 0;
      if (config->GetAttributeValue(modem, Config::rtscts, rtscts))
        line->SetRtscts(rtscts != 0);
      else
        complete = false;
    }
  } else {
    complete = false;
  }
  if (config->GetAttributeValue(profile, Config::nullmodem, value))
    line->SetNullModem(value != 0);
  else
    complete = false;
  struct Text {
    unsigned id;
    void (KyConnectionLineSerial::*set)(const char*);
  };
  const Text texts[] = {{Config::answer, &KyConnectionLineSerial::SetStringAnswer},
                        {Config::dial, &KyConnectionLineSerial::SetStringDial},
                        {Config::hangup, &KyConnectionLineSerial::SetStringHangup},
                        {Config::send, &KyConnectionLineSerial::SetStringSend},
                        {Config::setup1, &KyConnectionLineSerial::SetStringSetup1}};
  for (const Text& t : texts) {
    KyString* s = config->GetStringAttribute(modem, t.id);
    if (s != nullptr && s->GetUtf8() != nullptr)
      (line->*t.set)(s->GetUtf8());
    else
      complete = false;
  }
  KyString* setup2 = config->GetStringAttribute(modem, Config::setup2);
  if (setup2 == nullptr || setup2->GetUtf8() == nullptr) return false;
  line->SetStringSetup2(setup2->GetUtf8());
  return complete;
}

int KyAppHost::NewConnection(KyConnection* ended) {
  // The portal line is opened anew by its owner, who must learn its port.
  if (GetStatus() > 4096 || ended == nullptr || ended->IsPortal()) return 1;
  // Only a listener of a communication profile is put up again. A line that
  // called out (a relay line handed over by its relay client, a gateway's
  // line) keeps the default receive port and no bind address: re-made as a
  // listener it would take guests on every address on a port nobody asked for.
  if (!ended->GetListen() || ended->GetConnectionType() == kRelayLine) return 1;
  KyHandlerConnection* handler = OnCreateHandlerConnection(ended);
  if (handler == nullptr) {
    Close(true);
    return 1;
  }
  switch (ended->GetKtlDevice()) {
    case kDeviceTcp: {
      auto* model = dynamic_cast<KyConnectionLineTcp*>(ended);
      if (model == nullptr) break;
      auto* line = new KyConnectionLineTcp(handler, model);
      line->SetName(ended->GetName());
      line->Open();
      AddConnection(line);
      return 0;
    }
    case kDeviceSerial: {
      auto* model = dynamic_cast<KyConnectionLineSerial*>(ended);
      if (model == nullptr) break;
      auto* line = new KyConnectionLineSerial(handler, model);
      line->SetName(ended->GetName());
      const std::string port = model->GetPortname();
      line->Open(port.c_str(), nullptr, true);
      AddConnection(line);
      return 0;
    }
    default:
      break;
  }
  delete handler;
  return 1;
}

KyConnection* KyAppHost::ConnectionFromPDCB(void* posted) {
  auto* dcb = static_cast<DCB*>(posted);
  const auto* port = dcb != nullptr ? static_cast<const KyCb*>(dcb->DCbPort) : nullptr;
  if (port == nullptr) return nullptr;
  // The net that carries the caller, as the transport numbers it to the
  // outside (an alias stands in for net 1).
  K0Cb* served = nullptr;
  KtlFindK0CbFromKtlAddr(&port->KyPeer, &served);
  const unsigned net = served == nullptr ? port->KyPeer.KtlNet
                       : served->K0CbNetNumber == 1 ? served->K0CbNetAlias
                                                    : served->K0CbNetNumber;
  KyConnection* found = nullptr;
  ConnectionListBlock();
  KyPointerList<KyConnection>* list = GetConnectionList();
  for (int i = 0; i < list->GetCount() && found == nullptr; ++i) {
    KyConnection* c = list->GetAt(i);
    if (c != nullptr && (c->GetNet() == net || c->GetTransportNet() == net)) found = c;
  }
  ConnectionListRelease();
  if (found == nullptr) kyDebug("\r\nCould not get connection from pdcb ");
  return found;
}

// ---------------------------------------------------------------------------
// Naming

// A registration takes five name queries an add-name interval apart, and a
// query that falls due while a post runs waits 54 ticks more: the open does
// not wait for them, so the first listening session is up at once. The
// blocks stay with the transport until their registrations end.
struct KyAppHost::NameRegistrations {
  DCB host{};
  DCB user{};
};

void KyAppHost::NameRegistrationsFree::operator()(NameRegistrations* names) const {
  for (DCB* d : {&names->host, &names->user}) {
    if (reinterpret_cast<volatile u8&>(d->DCbRetCode) != KTLRC_PENDING) continue;
    DCB cancel{};
    cancel.DCbCmd = DCB_CMD_CANCEL;
    cancel.DCbBuffer = d;
    // Without a transport nothing completes (or holds) the block any more.
    if (KtlSubmit(&cancel) == KTLRC_INVALID_COMMAND) continue;
    // A registration that ended meanwhile is not found; either way the
    // transport lets go of the block once it is no longer pending.
    KtlWait(d);
  }
  delete names;
}

void KyAppHost::GetHostUUID(std::string& uuid, std::string& second) {
  uuid.clear();
  second.clear();
  std::ifstream in(platform::SystemPath(platform::kHostUuid));
  in >> uuid >> second;
}

int KyAppHost::AddHostname() {
  const std::string name = GetHostname();
  OnHostname(name.c_str());
  std::string uuid, second;
  GetHostUUID(uuid, second);
  OnHostUUID(uuid.c_str());
  if (m_Config) {
    if (!m_NameRegistrations) m_NameRegistrations.reset(new NameRegistrations);
    if (m_Config->GetPublicHostname() && !m_HostnameRegistered) {
      KtlAddName(&m_NameRegistrations->host, name.c_str(), 0, 0);
      m_HostnameRegistered = true;
      OnAddName(name.c_str(), m_HostnameKind);
    }
    if (m_Config->GetPublicUsername() && !m_UsernameRegistered) {
      KyUser owner;
      if (owner.CreateAsDisplayOwner() && owner.GetLoginName() != nullptr &&
          *owner.GetLoginName() != '\0') {
        const std::string login = owner.GetLoginName();
        KtlAddName(&m_NameRegistrations->user, login.c_str(), 9, 0);
        m_UsernameRegistered = true;
        OnAddName(login.c_str(), 9);
      }
    }
  }
  u32 addresses[20] = {};
  const u32 count = LocalAddresses(addresses, 20);
  std::string list;
  for (u32 i = 0; i < count; ++i) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (addresses[i] >> 24) & 0xFF,
                  (addresses[i] >> 16) & 0xFF, (addresses[i] >> 8) & 0xFF, addresses[i] & 0xFF);
    OnAddName(text, 2);
    if (!list.empty()) list += ";";
    list += text;
  }
  OnAddressText(list.empty() ? "unknown" : list.c_str());
  return 1;
}

unsigned KyAppHost::LocalAddresses(u32* out, unsigned room) {
  return TCPIPGetLocalIP(nullptr, out, room);
}

// ---------------------------------------------------------------------------
// Name servers and encryption

void KyAppHost::OnOpenNameServers() {
  if (!m_Config || !m_Config->GetQnsUse()) return;
  KyString space(TextOr(m_Config->GetQnsNamespace(), ""), false);
  KyString primary(TextOr(m_Config->GetQnsPrimaryServer(), ""), false);
  KyString secondary(TextOr(m_Config->GetQnsSecondaryServer(), ""), false);
  const unsigned port = m_Config->GetQnsUseOverridePort() ? m_Config->GetQnsOverridePort() : 0;
  SetNameServers(nullptr, space, primary, secondary, port);
}

int KyAppHost::OnInitializeEncryption() {
  bool allowed[8] = {true, true, true, true, true, true, true, true};
  if (m_Config) m_Config->GetEncryptionsAllowed(allowed, 8);
  InitializeEncryption(3, true, allowed, 8);
  return 0;
}
