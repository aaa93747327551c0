// Relay links: one relay client per relay profile (made by the factory the
// engine program installs; the relay client lives above this library), the
// wait for an IPv4 address on a thread of its own, the events of the relay's
// connection-server line, and the periodic step's relay work: idle clients
// let go, relay lines whose guest never arrived closed.
#include "platform/paths.hpp"
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "base/core/kydebug.hpp"
#include "base/util/log_text.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kygateway.hpp"
#include "framework/kysessionclient.hpp"
#include "framework/kysessionsingle.hpp"
#include "framework/kystation.hpp"
#include "host/kyapphost.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

std::function<KyLumacast*()>& Factory() {
  static std::function<KyLumacast*()> factory;
  return factory;
}

std::function<void(const std::string&)>& CaBundleSetter() {
  static std::function<void(const std::string&)> setter;
  return setter;
}

void FreeStations(KyList<KyStation*>* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->GetCount(); ++i) delete list->GetAt(i);
  delete list;
}

std::string TextOf(Config* config, KyXmlTagInstance* profile, unsigned id) {
  KyString* s = config->GetStringAttribute(profile, id);
  return s != nullptr && s->GetUtf8() != nullptr ? s->GetUtf8() : "";
}

// A relay session takes this long at most to bring its guest (seconds), and
// relay lines are looked at this often.
constexpr long kSessionEstablishTimeout = 180;
constexpr long kOrphanCheckInterval = 90;

}  // namespace

void KyAppHost::SetRelayClientFactory(std::function<KyLumacast*()> factory,
                                      std::function<void(const std::string&)> caBundle) {
  Factory() = std::move(factory);
  CaBundleSetter() = std::move(caBundle);
}

KyLumacast* KyAppHost::KyLumacastFactory() { return Factory() ? Factory()() : nullptr; }

bool KyAppHost::HasIPAddress() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  bool have = false;
  for (addrinfo* a = found; a != nullptr && !have; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    have = std::strcmp(text, "127.0.0.1") != 0 && std::strcmp(text, "0.0.0.0") != 0;
  }
  freeaddrinfo(found);
  return have;
}

void KyAppHost::EstablishLumacast(KyXmlTagInstance* profile) {
  Config* config = m_Config.get();
  if (profile == nullptr) {
    for (unsigned i = 0; config != nullptr && i < config->GetNumConnections(); ++i)
      if (config->GetConnection(i)->GetId() == Config::TAG_lumacast) {
        profile = config->GetConnection(i);
        break;
      }
    if (profile == nullptr) return;
  }
  RelayLogin login;
  if (config != nullptr) {
    login.url = TextOf(config, profile, Config::lm_url);
    login.user = TextOf(config, profile, Config::lm_usr);
    login.domain = TextOf(config, profile, Config::lm_dom);
    login.password = TextOf(config, profile, Config::lm_pwd);
  }
  if (login.url.empty() || login.user.empty()) {
    kyDebug("\r\nRelay profile without URL or user: skipped ");
    return;
  }
  KyLumacast* client = KyLumacastFactory();
  if (client == nullptr) return;
  client->SetIgnoreCertificateErrors(
      K3HlpGetPrivateProfileInt("LM19", "HostIgnoreCertificateErrors", 0) != 0);
  char bundle[512] = {};
  // The buffer holds the length asked for and its terminator.
  K3HlpGetPrivateProfileString("LM19", "CABundlePath", platform::kCaBundle, bundle,
                               sizeof bundle - 1);
  if (CaBundleSetter()) CaBundleSetter()(bundle);
  AddLm(client);
  login.host = GetHostname();
  if (HasIPAddress()) {
    OpenRelay(client, login);
    return;
  }
  DialupLumacast(profile);
  // Without an address the login waits, on a thread of its own: the open
  // (and the event loop) go on, and a close ends the wait.
  std::lock_guard<std::mutex> lock(m_RelayMutex);
  if (m_RelayStop) return;
  m_RelayThreads.emplace_back([this, client, login] {
    std::unique_lock<std::mutex> wait(m_RelayMutex);
    while (!m_RelayStop) {
      wait.unlock();
      const bool have = HasIPAddress();
      wait.lock();
      if (have || m_RelayStop) break;
      m_RelayWake.wait_for(wait, std::chrono::milliseconds(500), [this] { return m_RelayStop; });
    }
    if (m_RelayStop) return;
    wait.unlock();
    OpenRelay(client, login);
  });
}

void KyAppHost::OpenRelay(KyLumacast* client, const RelayLogin& login) {
  client->OpenPoll(login.url.c_str(), login.user.c_str(), login.domain.c_str(),
                   login.password.c_str(), login.host.c_str(), GetLumacastQualifier(),
                   login.user.c_str(), nullptr, nullptr, 0);
  OnOpenConnectionLumacast(login.url.c_str());
}

void KyAppHost::StopRelayWaits() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_RelayMutex);
    m_RelayStop = true;
    threads.swap(m_RelayThreads);
  }
  m_RelayWake.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

// ---------------------------------------------------------------------------
// The periodic step's relay work

void KyAppHost::KeepAliveLumacast() {
  KyPointerList<KyLumacast>* relays = GetLmList();
  for (int i = 0; i < relays->GetCount(); ++i) {
    KyLumacast* client = relays->GetAt(i);
    if (client == nullptr || client->GetSession() == nullptr ||
        !client->ShouldCheckAliveServerSessions())
      continue;
    bool guestPastListening = false;
    KyPointerList<KySession>* sessions = GetSessionList();
    for (int j = 0; j < sessions->GetCount() && !guestPastListening; ++j) {
      auto* s = dynamic_cast<KySessionSingleServer*>(sessions->GetAt(j));
      guestPastListening = s != nullptr && s->GetServerStatus() != 4;
    }
    if (!guestPastListening) client->Close(false);
  }
}

bool KyAppHost::HaveSessionForStation(KyStation* station) {
  if (station == nullptr) return false;
  bool found = false;
  SessionListBlock();
  KyPointerList<KySession>* sessions = GetSessionList();
  for (int i = 0; i < sessions->GetCount() && !found; ++i) {
    auto* s = dynamic_cast<KySessionSingle*>(sessions->GetAt(i));
    found = s != nullptr && s->GetKtlNet() == station->GetNet() &&
            std::memcmp(s->GetKtlAddress(), station->GetStation(), 6) == 0;
  }
  SessionListRelease();
  return found;
}

void KyAppHost::CheckOrphanLumacastConnections() {
  const long now = static_cast<long>(NowSeconds());
  if (m_OrphanLast == 0) {
    m_OrphanLast = now;
    return;
  }
  if (now - m_OrphanLast < kOrphanCheckInterval || m_OrphanRunning.exchange(true)) return;
  m_OrphanLast = now;
  std::vector<KyConnection*> toClose;
  ConnectionListBlock();
  KyPointerList<KyConnection>* list = GetConnectionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    KyConnection* c = list->GetAt(i);
    if (c == nullptr || c->GetConnectionType() != kRelayLine || c->GetExtTime() == 0 ||
        now - c->GetExtTime() <= kSessionEstablishTimeout)
      continue;
    KyList<KyStation*>* stations = c->Browse(0, "", false, 20, 1, 8);
    bool used = false;
    for (int j = 0; stations != nullptr && j < stations->GetCount() && !used; ++j)
      used = HaveSessionForStation(stations->GetAt(j));
    FreeStations(stations);
    if (!used) toClose.push_back(c);
  }
  ConnectionListRelease();
  for (KyConnection* c : toClose) c->Close();
  m_OrphanRunning = false;
}

std::time_t KyAppHost::NowSeconds() { return std::time(nullptr); }

KyConnection* KyAppHost::GetLMConnectionForSession(KySession* session) {
  auto* single = dynamic_cast<KySessionSingle*>(session);
  if (single == nullptr) return nullptr;
  KtlAddr address{};
  address.KtlNet = static_cast<u8>(single->GetKtlNet());
  address.KtlPort = static_cast<u8>(single->GetKtlPort());
  std::memcpy(address.KtlStation, single->GetKtlAddress(), 6);
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(&address, &net);
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP) return nullptr;
  const unsigned netNumber = net->K0CbNetNumber == 1 ? net->K0CbNetAlias : net->K0CbNetNumber;
  KyConnection* found = nullptr;
  ConnectionListBlock();
  KyPointerList<KyConnection>* list = GetConnectionList();
  for (int i = list->GetCount() - 1; i >= 0 && found == nullptr; --i) {
    KyConnection* c = list->GetAt(i);
    if (c == nullptr || c->GetConnectionType() != kRelayLine) continue;
    KyList<KyStation*>* stations = c->Browse(0, "", false, 20, 1, 8);
    for (int j = 0; stations != nullptr && j < stations->GetCount() && found == nullptr; ++j)
      if (stations->GetAt(j)->GetNet() == netNumber &&
          std::memcmp(stations->GetAt(j)->GetStation(), address.KtlStation, 6) == 0)
        found = c;
    FreeStations(stations);
  }
  ConnectionListRelease();
  return found;
}

void KyAppHost::DropLoginOfEndedLine(KyLumacast* client, KyConnection* line) {
  if (client == nullptr) return;
  // A login that ran reports its own end (1025, 1026), whose handling deals
  // with it.
  for (KySession* login : client->GetLogins())
    if (login->GetConnection() == line &&
        login->GetStatus() == static_cast<unsigned>(KySessionSingleClient::kIdle))
      client->DeleteLogin(login);
}

void KyAppHost::DeleteEndedRelayLine(KyConnection* line) {
  if (line == nullptr) return;
  if (RemoveConnection(line, true) == 0 || !Ky::IsLiveAddress(line)) return;
  KyPointerList<KyLumacast>* relays = GetLmList();
  for (int i = 0; i < relays->GetCount(); ++i) {
    KyLumacast* client = relays->GetAt(i);
    if (client == nullptr) continue;
    for (KySession* login : client->GetLogins())
      if (login->GetConnection() == line) return;
  }
  KyHandlerConnection* handler = line->GetHandler();
  delete line;
  if (handler != nullptr && Ky::IsLive(handler)) delete handler;
}

void KyAppHost::CloseLumacastServerSessions() {
  KyPointerList<KySession>* sessions = GetSessionList();
  const int count = sessions->GetCount();
  for (int i = 0; i < count && i < sessions->GetCount(); ++i) {
    auto* s = dynamic_cast<KySessionSingleServer*>(sessions->GetAt(i));
    if (s != nullptr && s->GetServerStatus() != 4) s->Close(true);
  }
}

// ---------------------------------------------------------------------------
// Events of the relay's connection-server line

bool KyAppHost::RelayEvent(KyEvent* event) {
  auto* client = dynamic_cast<KyLumacast*>(event->GetLiveSender());
  switch (event->GetType()) {
    case 1017: {
      KyConnection* line = client != nullptr ? client->GetConnection() : nullptr;
      KyList<KyStation*>* found = line != nullptr ? line->Browse(0, "", false, 20, 1, 8) : nullptr;
      if (found != nullptr && found->GetCount() > 0) {
        for (int i = 0; i < found->GetCount(); ++i)
          kyDebug("\r\n%4u station %s ", found->GetAt(i)->GetNametype(),
                  LogText(found->GetAt(i)->GetName()).c_str());
        PostEvent(new KyEvent(this, 1021, 0, 0, new KyStation(*found->GetAt(0)), 0, client));
      } else {
        PostEvent(new KyEvent(this, 1019, 0, 0, 0u, client));
      }
      FreeStations(found);
      break;
    }
    case 1018:
    case 1022:
    case 11043:
      OnCloseHelpRequest();
      break;
    case 1019:
    case 1020:
      if (m_HrqStatus == kHrqIdle || m_HrqStatus == kHrqClosing)
        HelpGiveUp(true);
      else
        HelpContinueB();
      break;
    case 1021: {
      auto* station = static_cast<KyStation*>(event->GetDataPointer());
      if (client != nullptr && station != nullptr) {
        client->OpenSessionClient(station);
        SetHrqStatus(kHrqLookingUp);
      }
      delete station;
      break;
    }
    case 1025:
      // The accepted login that ended goes: the one the report names, which
      // need not be the client's current one.
      if (KySession* login = client != nullptr ? client->FindLogin(
                                                     KySessionSingleClientCslogin::EndedLogin(event))
                                               : nullptr)
        client->DeleteLogin(login);
      break;
    default:
      return false;
  }
  delete event;
  return true;
}
