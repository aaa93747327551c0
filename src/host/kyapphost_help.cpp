// Help requests: the host asks help providers (guests offering a help
// service) for help, directly by a name lookup or first through a gateway
// line to a provider address of the configured entry. The events of the
// gateway's line and session drive the request on the event loop.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/core/kydebug.hpp"
#include "base/util/log_text.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kygateway.hpp"
#include "framework/kystation.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

constexpr unsigned kServiceTicket = 31;  // req_mode "Service Ticket"
constexpr unsigned kNameHelpService = 4;
constexpr unsigned kNameServiceTicket = 18;
constexpr unsigned kDefaultGatewayPort = 6502;

void FreeStations(KyList<KyStation*>* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->GetCount(); ++i) delete list->GetAt(i);
  delete list;
}

std::string TextOf(Config* config, KyXmlTagInstance* entry, unsigned id) {
  KyString* s = config->GetStringAttribute(entry, id);
  return s != nullptr && s->GetUtf8() != nullptr ? s->GetUtf8() : "";
}

int IntOf(Config* config, KyXmlTagInstance* entry, unsigned id, int fallback) {
  int value = fallback;
  if (!config->GetAttributeValue(entry, id, value)) value = fallback;
  return value;
}

KyXmlTagInstance* EntryOf(Config* config, int index) {
  if (config == nullptr || index < 0 || static_cast<unsigned>(index) >= config->GetNumHelpRequests())
    return nullptr;
  return config->GetHelpRequest(static_cast<unsigned>(index));
}

}  // namespace

void KyAppHost::SetHrqStatus(unsigned status) {
  if (status != m_HrqStatus) OnHrqStatusChange(status);
  m_HrqStatus = status;
}

void KyAppHost::OnOpenHelpRequest(int index, KyHandlerSessionClient* client,
                                  KyHandlerConnection* connection) {
  ++m_HrqPass;
  kyDebug("\r\nKyAppHost::OnOpenHelpRequest pass is now <%d> ", m_HrqPass);
  if (m_HrqStatus != kHrqIdle) return;
  SetHrqStatus(kHrqOpening);
  Config* config = m_Config.get();
  KyXmlTagInstance* entry = EntryOf(config, index);
  if (entry == nullptr) {
    KyMessage message(this, 6, false);
    KyException(this, 3, &message);
    SetHrqStatus(kHrqIdle);
    return;
  }
  m_HrqIndex = index;
  if (m_HrqGateway != nullptr) {
    SetHrqStatus(kHrqIdle);
    return;
  }
  m_HrqSilent = static_cast<unsigned>(IntOf(config, entry, Config::silent, 0));
  const std::string provider = TextOf(config, entry, Config::provider);
  if (provider.empty()) {
    OnHelpRequest(index);
    return;
  }
  SetHrqStatus(kHrqConnecting);
  auto* gateway = new KyGateway;
  auto* line = new KyConnectionLineTcp(nullptr, nullptr);
  kyDebug("\r\nCCC CrGw 0x%x ", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(gateway)));
  kyDebug("\r\nCCC CrCo 0x%x ", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(line)));
  if (m_HrqPass == 1) line->SetUseHttp(IntOf(config, entry, Config::hrq_http, 0) != 0);
  line->SetSendPort(static_cast<unsigned>(IntOf(config, entry, Config::port, kDefaultGatewayPort)));
  line->SetReceivePort(0);
  std::string address;
  if (m_HrqPass == 2) {
    line->SetUrlHttp(provider.c_str());
    address = m_HrqProxy;
    kyDebug("\r\nOnOpenHelpRequest pass 2=<%d> addr <%s> ", m_HrqPass, address.c_str());
    kyDebug("url <%s>", provider.c_str());
  } else {
    address = provider;
    kyDebug("\r\nOnOpenHelpRequest pass 1=<%d> addr <%s>", m_HrqPass, address.c_str());
  }
  AddGateway(gateway);
  m_HrqGateway = gateway;
  OpenHelpGateway(gateway, line, address.c_str(), client, connection);
}

unsigned KyAppHost::OpenHelpGateway(KyGateway* gateway, KyConnectionLineTcp* line,
                                    const char* address, KyHandlerSessionClient* client,
                                    KyHandlerConnection* connection) {
  return gateway->Open(line, address, nullptr, client, connection, nullptr);
}

void KyAppHost::DropHelpGateway() {
  if (m_HrqGateway == nullptr) return;
  KyGateway* gateway = m_HrqGateway;
  m_HrqGateway = nullptr;
  RemoveGateway(gateway, false);
  gateway->Close();
  // Closed, the gateway holds neither line nor session: nothing else
  // would free it.
  delete gateway;
}

void KyAppHost::OnHelpRequest(int index) {
  Config* config = m_Config.get();
  KyXmlTagInstance* entry = EntryOf(config, index);
  if (m_HrqStatus == kHrqConnecting) SetHrqStatus(kHrqLookingUp);
  if (entry == nullptr || IntOf(config, entry, Config::silent, 0) != 0) return;
  KyXmlAttributeNumber* mode = entry->GetNumericAttributeValueOf(Config::req_mode);
  m_HrqNametype = mode != nullptr && mode->GetEnumValue() == kServiceTicket ? kNameServiceTicket
                                                                            : kNameHelpService;
  const std::string service = TextOf(config, entry, Config::service);
  const std::string description = TextOf(config, entry, Config::description);
  KyList<KyStation*>* providers =
      HelpRequest(service.c_str(), description.c_str(), IntOf(config, entry, Config::timeout, 5),
                  IntOf(config, entry, Config::help_request_max_providers, 25));
  if (providers != nullptr) {
    SetHrqStatus(kHrqPending);
    PostEvent(new KyEvent(this, 10005, 0, 0, 0u, nullptr));
  } else {
    PostEvent(new KyEvent(this, 10006, 0, 0, 0u, nullptr));
  }
}

KyList<KyStation*>* KyAppHost::BrowseProviders(unsigned type, const char* service, bool wait,
                                               unsigned timeout, unsigned maximum) {
  return Browse(type, service, wait, timeout, maximum, 1);
}

bool KyAppHost::SendHelpRequest(KyStation* provider, const char* service, const char* text,
                                bool cancel, unsigned timeout) {
  return KyApp::HelpRequest(provider, service, text, cancel, timeout, m_HrqNametype);
}

KyList<KyStation*>* KyAppHost::HelpRequest(const char* service, const char* description,
                                           int timeout, int maximum) {
  LogZelvoEvent(Config::logevt_reqhelp, nullptr);
  kyDebug("HRQs");
  FreeStations(m_HrqProviders);
  m_HrqProviders = nullptr;
  const bool wait = service != nullptr && *service != '\0';
  KyList<KyStation*>* found = BrowseProviders(m_HrqNametype, service != nullptr ? service : "",
                                              wait, static_cast<unsigned>(timeout),
                                              static_cast<unsigned>(maximum));
  if (found == nullptr) {
    kyDebug(" NOPROV ");
    return nullptr;
  }
  kyDebug("\r\n#Pending help requests: %u ", static_cast<unsigned>(found->GetCount()));
  bool accepted = false;
  for (int i = 0; i < found->GetCount(); ++i)
    if (SendHelpRequest(found->GetAt(i), service, description, false,
                        static_cast<unsigned>(timeout)))
      accepted = true;
  if (!accepted) {
    FreeStations(found);
    found = nullptr;
  }
  m_HrqProviders = found;
  kyDebug("HRQe 0x%x ", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(found)));
  return found;
}

bool KyAppHost::HelpRequestCancel() {
  if (m_HrqProviders == nullptr) return false;
  bool reached = false;
  for (int i = 0; i < m_HrqProviders->GetCount(); ++i)
    if (SendHelpRequest(m_HrqProviders->GetAt(i), nullptr, "", true, 0)) reached = true;
  LogZelvoEvent(Config::logevt_canhelp, nullptr);
  FreeStations(m_HrqProviders);
  m_HrqProviders = nullptr;
  return reached;
}

void KyAppHost::OnCloseHelpRequest() {
  if (m_HrqStatus == kHrqIdle || m_HrqStatus > kHrqGuestConnected) return;
  SetHrqStatus(kHrqClosing);
  if (m_HrqIndex < 0) return;
  if (GetSessionList()->GetCount() > 0) {
    auto* first = dynamic_cast<KySessionSingleServer*>(GetSessionList()->GetAt(0));
    if (first != nullptr && first->GetServerStatus() >= 5 && first->GetServerStatus() <= 1023)
      first->CloseThread(true);
  }
  HelpRequestCancel();
  DropHelpGateway();
  SetHrqStatus(kHrqIdle);
  if (m_HrqPass == 2) {
    m_HrqIndex = -1;
    m_HrqPass = 0;
    if (GetStatus() <= 4095) PostEvent(new KyEvent(this, 10008, 0, 0, 0u, nullptr));
  }
}

// ---------------------------------------------------------------------------
// The request's events

void KyAppHost::HelpGiveUp(bool traceConflict) {
  if (traceConflict) kyDebug("\r\nNo connect. Possibly a TCP-HTTP conflict");
  LogZelvoEvent(Config::logevt_hrq_noprov, nullptr);
  m_HrqPass = 2;
  PostEvent(new KyEvent(this, 10007, 0, 0, 0u, nullptr));
  OnCloseHelpRequest();
}

// Looks the gateway's station up: a help provider is called (1008), a station
// that is none (1007) or no station (1006) goes on with the lookup.
void KyAppHost::HelpContinueA(KyEvent* event, bool) {
  auto* gateway = dynamic_cast<KyGateway*>(event->GetLiveSender());
  KyConnection* line = gateway != nullptr ? gateway->GetConnection() : nullptr;
  KyList<KyStation*>* found = line != nullptr ? line->Browse(0, "", false, 20, 1, 8) : nullptr;
  unsigned next = 1006;
  KyStation* copy = nullptr;
  if (found != nullptr && found->GetCount() > 0) {
    for (int i = 0; i < found->GetCount(); ++i) {
      KyStation* s = found->GetAt(i);
      const std::uint8_t* b = s->GetStation();
      kyDebug("\r\n%4u %18s %s att 0x%x\n", s->GetNametype(),
              (std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) +
               "." + std::to_string(b[0]))
                  .c_str(),
              LogText(s->GetName()).c_str(), found->GetAt(0)->GetAttributes());
    }
    const unsigned attributes = found->GetAt(0)->GetAttributes();
    if (attributes & 1) {
      next = 1008;
      copy = new KyStation(*found->GetAt(0));
    } else if (attributes & 4) {
      next = 1007;
    }
  }
  FreeStations(found);
  if (copy != nullptr)
    PostEvent(new KyEvent(this, next, 0, 0, copy, 0, gateway));
  else
    PostEvent(new KyEvent(this, next, 0, 0, 0u, gateway));
}

void KyAppHost::HelpContinueB() {
  if (m_HrqStatus == kHrqIdle) {
    HelpGiveUp(true);
    return;
  }
  m_HrqPass = 2;
  if (m_HrqSilent == 0) {
    SetHrqStatus(kHrqLookingUp);
    OnHelpRequest(m_HrqIndex);
  } else {
    SetHrqStatus(kHrqSilent);
  }
}

void KyAppHost::HelpContinueC() {
  if (m_HrqPass == 2) {
    HelpGiveUp(false);
  } else if (m_HrqPass == 1) {
    const char* proxy = GetProxyAddressForHrqEntry(m_HrqIndex);
    m_HrqProxy = proxy != nullptr ? proxy : "";
    if (m_HrqProxy.empty()) {
      kyDebug("\r\nNo proxy. Pass is <%d> ", m_HrqPass);
      LogZelvoEvent(Config::logevt_hrq_noprov, nullptr);
      ++m_HrqPass;
      PostEvent(new KyEvent(this, 10007, 0, 0, 0u, nullptr));
      OnCloseHelpRequest();
    } else {
      kyDebug("\r\nProxy is <%s> pass is <%d> ", m_HrqProxy.c_str(), m_HrqPass);
      OnCloseHelpRequest();
      OnReopenHelpRequest(m_HrqIndex);
    }
  }
}

bool KyAppHost::HelpEvent(KyEvent* event) {
  switch (event->GetType()) {
    case 1004:
      HelpContinueA(event, false);
      break;
    case 1005:
    case 1009:
    case 11016:
      HelpContinueC();
      break;
    case 1006:
    case 1007:
      HelpContinueB();
      break;
    case 11015:
      if (auto* gateway = dynamic_cast<KyGateway*>(event->GetLiveSender())) {
        gateway->DeleteSessionClient();
        HelpContinueB();
      }
      break;
    case 1008: {
      auto* gateway = dynamic_cast<KyGateway*>(event->GetLiveSender());
      auto* station = static_cast<KyStation*>(event->GetDataPointer());
      if (gateway != nullptr && station != nullptr) {
        gateway->OpenSessionClient(station);
        SetHrqStatus(kHrqLookingUp);
      }
      delete station;
      break;
    }
    case 1012:
    case 10007:
    case 11011:
    case 12042:
      break;
    case 1013:
      m_HrqPass = 2;
      OnCloseHelpRequest();
      break;
    case 10005:
      m_HrqPass = 2;
      LogZelvoEvent(Config::logevt_hrq_pending, nullptr);
      SetHrqStatus(kHrqPending);
      break;
    case 10006:
      m_HrqPass = 2;
      LogZelvoEvent(Config::logevt_hrq_noans, nullptr);
      OnCloseHelpRequest();
      break;
    case 10008:
      LogZelvoEvent(Config::logevt_canhelp, nullptr);
      SetHrqStatus(kHrqIdle);
      break;
    default:
      return false;
  }
  delete event;
  return true;
}
