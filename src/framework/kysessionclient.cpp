#include "framework/kysessionclient.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/kydebug.hpp"
#include "base/util/log_text.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {

// Service bytes of the target services 1 to 7.
constexpr std::uint8_t kServiceBytes[8] = {0, 0x01, 0x02, 0x03, 0x04, 0x06, 0x80, 0x81};

void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A text field of 33 bytes: at most 32 characters, zero-filled.
void PutName(std::uint8_t* field, const char* text) {
  std::memset(field, 0, 33);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, 32));
}

const char* UserName() {
  for (const char* name : {"SUDO_USER", "USERNAME", "USER"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != 0) return v;
  }
  return "root";
}

void DeleteStations(KyList<KyStation*>* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->GetCount(); ++i) delete list->GetAt(i);
  delete list;
}

// The four numbers of a dotted IPv4 address as the transport's 4-byte
// station text (last number first); false when the text is not one.
bool DottedToStation(const char* text, char out[8]) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '.', ' ');
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(copy.c_str(), "%u %u %u %u", &a, &b, &c, &d) != 4) return false;
  std::memset(out, 0, 8);
  out[0] = static_cast<char>(d);
  out[1] = static_cast<char>(c);
  out[2] = static_cast<char>(b);
  out[3] = static_cast<char>(a);
  return true;
}

}  // namespace

KySessionSingleClient::KySessionSingleClient(KyConnection* connection,
                                             KyHandlerSessionClient* handler)
    : KySessionSingle(connection, handler) {}

KySessionSingleClient::~KySessionSingleClient() {
  WaitForCloseThreads();
  CloseI(true, false);
  WaitForDisconnectThreads();
  if (m_ClientOpenLock != nullptr) kyuSemFree(m_ClientOpenLock);
}

KyHandlerSessionClient* KySessionSingleClient::GetClientHandler() const {
  KyHandlerSession* h = GetHandler();
  if (h == nullptr || !Ky::IsLive(h)) return nullptr;
  return static_cast<KyHandlerSessionClient*>(h);
}

std::uint32_t KySessionSingleClient::GetFeatureFlagsHost() {
  KyHandlerSessionClient* h = GetClientHandler();
  return h != nullptr ? h->GetFeatureList() : 0;
}
std::uint32_t KySessionSingleClient::GetFeatureFlagsExHost() {
  KyHandlerSessionClient* h = GetClientHandler();
  return h != nullptr ? h->GetFeatureListEx() : 0;
}
std::uint32_t KySessionSingleClient::GetFeatureFlagsEx2Host() {
  KyHandlerSessionClient* h = GetClientHandler();
  return h != nullptr ? h->GetFeatureListEx2() : 0;
}

void KySessionSingleClient::SetTargetService(unsigned service) {
  if (service >= 1 && service <= 7) m_TargetByte = kServiceBytes[service];
}

unsigned KySessionSingleClient::ServiceOfByte(std::uint8_t b) {
  if (b == 0) return 0;
  for (unsigned s = 1; s <= 7; ++s)
    if (kServiceBytes[s] == b) return s;
  return 8;
}

void KySessionSingleClient::Report(unsigned id, Severity severity, const char* param,
                                   bool confirm) {
  KyApp* app = kyApp();
  if (app == nullptr) return;
  Ky* table = GetClientHandler();
  KyMessage message(table != nullptr ? table : static_cast<Ky*>(this), id, confirm);
  if (param != nullptr) message.AddParam(param);
  app->KyException(this, severity, &message);
}

void KySessionSingleClient::PostSelf(unsigned type, unsigned major, unsigned minor) {
  KyApp* app = kyApp();
  if (app != nullptr) app->PostEvent(new KyEvent(this, type, major, minor, 0u, nullptr));
}

// ---------------------------------------------------------------------------
// Opening

int KySessionSingleClient::Open(KyStation* station) {
  if (station == nullptr) {
    Report(31, 3, m_Address);
    Close(true);
    return 1;
  }
  SetModeRecv(0);
  SetModeSend(0);
  if (AllocSendBuffers(kBufferSize) != 0 || AllocReceiveBuffers(kBufferSize) != 0) {
    Report(30, 3);
    Close(true);
    return 1;
  }
  if (m_ClientOpenLock != nullptr) kyuSemFree(m_ClientOpenLock);
  m_ClientOpenLock = kyuSemAlloc();
  if (m_ClientOpenLock != nullptr) kyuSerializeAccess(m_ClientOpenLock);
  return KySessionSingle::Open(station);
}

KyList<KyStation*>* KySessionSingleClient::FindStations(unsigned type, const char* text,
                                                        bool fullLength, unsigned timeout) {
  KyConnection* c = GetConnection();
  if (c == nullptr) {
    KyApp* app = kyApp();
    return app != nullptr ? app->Browse(type, text, fullLength, 3, 1, 8) : nullptr;
  }
  if (c->GetConnectionType() == 3)
    return KyConnection::BrowseI(type, text, fullLength, timeout, 1, 0, 8);
  return c->Browse(type, text, fullLength, timeout, 1, 8);
}

int KySessionSingleClient::OpenFirst(KyList<KyStation*>* list) {
  if (list == nullptr || list->GetCount() == 0) {
    DeleteStations(list);
    return -1;
  }
  const int rc = Open(list->GetAt(0));
  DeleteStations(list);
  return rc;
}

int KySessionSingleClient::Open(const char* name, KyStation::Nametype type, bool any) {
  Report(1, 1, name);
  SetStatus(kOpening);
  if (GetClientHandler() == nullptr) return 1;
  m_AddressType = 1;
  Ky::TcharToChar(name != nullptr ? name : "", m_Address, sizeof m_Address);
  m_Address[sizeof m_Address - 1] = 0;
  bool prefixed = false;
  unsigned lookType = type;
  if (type == 1) {
    // A prefix chooses the kind of name; the name is looked up without it.
    auto strip = [&](char upper) {
      if ((m_Address[0] == upper || m_Address[0] == upper + ('a' - 'A')) && m_Address[1] == ':' &&
          m_Address[2] == ':') {
        std::memmove(m_Address, m_Address + 3, std::strlen(m_Address + 3) + 1);
        return true;
      }
      return false;
    };
    if (strip('U')) {
      lookType = 9;
      prefixed = true;
    } else {
      lookType = 0;
    }
    if (strip('H')) {
      lookType = 0;
      prefixed = true;
    }
    if (strip('I')) {
      lookType = 2;
      prefixed = true;
    }
  }
  kyDebug("KySessionSingleClient::Open(%s,,0x%x)>", LogText(m_Address).c_str(), any ? 1u : 0u);
  // The lookup takes the name as given, less its prefix.
  char text[257] = {};
  bool fullLength = true;
  if (!any) {
    std::strncpy(text, m_Address, 256);
    if (lookType == 2 && !DottedToStation(m_Address, text)) return OnNoResponse();
  } else {
    fullLength = false;
  }
  if (char* colon = std::strchr(m_Address, ':')) *colon = 0;
  const unsigned timeout =
      GetConnection() != nullptr ? K3HlpGetPrivateProfileInt("TIMEOUT", "ToCnFindHostName", 3) : 3;
  int rc = OpenFirst(FindStations(lookType, any ? "" : text, fullLength, timeout));
  if (rc >= 0) return rc;
  if (any || type != 1 || prefixed) return OnNoResponse();
  // A plain dotted address: try it as an IPv4 station.
  char station[8];
  if (!DottedToStation(m_Address, station)) return OnNoResponse();
  rc = OpenFirst(FindStations(2, station, true, 3));
  return rc >= 0 ? rc : OnNoResponse();
}

int KySessionSingleClient::OnNoResponse() {
  Report(31, 3, m_Address);
  Close(true);
  return 1;
}

// ---------------------------------------------------------------------------
// Records

unsigned char* KySessionSingleClient::TakeBuffer(unsigned char** block, unsigned size) {
  if (GetSendBufferAllocatedLength() == 0) return nullptr;
  return GetNextSendBuffer(block, size);
}

int KySessionSingleClient::Transmit(unsigned char* buffer, unsigned length, unsigned char* block,
                                    bool appendNull) {
  return appendNull ? AppendNullAndSend(buffer, length, block) : Send(buffer, length, block, true);
}

void KySessionSingleClient::Mask(std::uint8_t* area, std::size_t n, std::size_t from) const {
  KyHandlerSessionClient* h = GetClientHandler();
  if (h == nullptr) return;
  const std::uint8_t* c = h->GetChallenge();
  for (std::size_t i = 0; i < n; ++i) area[i] ^= c[(from + i) % 34];
}

int KySessionSingleClient::SendDispatch() {
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 4096);
  if (b == nullptr) return 1;
  std::memset(b, 0, kDispatchLength);
  b[0] = m_TargetByte;
  Put16(b + 1, m_PreferredVersion);
  const int rc = Transmit(b, kDispatchLength, block, false);
  if (m_PreferredVersion >= 6) {
    SetModeSend(1);
    SetCompression(m_PreferredCompression);
    SetEncryption(m_PreferredEncryption);
    SetStreamRecordLengthSize(2);
  }
  return rc;
}

int KySessionSingleClient::SendInit() {
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, kInitLength + 2);
  if (b == nullptr) return 1;
  std::memset(b, 0, kInitLength);
  b[0] = 0x02;
  b[1] = 0x08;
  Put16(b + 2, GetReceiveBufferAllocatedLength());
  kyDebug(" Flags: 0x%4.4X ", GetFeatureFlags());
  Put16(b + 4, GetFeatureFlags());
  Put16(b + 6, m_PreferredVersion);
  kyDebug(" FlagsEx: 0x%8.8X ", GetFeatureFlagsEx());
  Put32(b + 35, GetFeatureFlagsEx());
  Put32(b + 69, kClientBuild);
  b[74] = kInitLength - 1;
  b[91] = GetCacheBlocks();
  b[92] = GetCacheBlocksEx();
  std::string autoName;
  if (GetConnection() != nullptr) GetConnection()->GetAutoName(autoName);
  PutName(b + 94, autoName.c_str());
  KyApp* app = kyApp();
  PutName(b + 127, app != nullptr ? app->GetMyName() : nullptr);
  PutName(b + 160, UserName());
  kyDebug(" FlagsEx2: 0x%8.8X ", GetFeatureFlagsEx2());
  Put32(b + 193, GetFeatureFlagsEx2());
  return Transmit(b, kInitLength, block, true);
}

int KySessionSingleClient::SendDisconnect() {
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 4);
  if (b == nullptr) return 1;
  b[0] = 0x0C;
  b[1] = 0x00;
  return Transmit(b, 2, block, true);
}

bool KySessionSingleClient::SendPackedBuffer(const std::uint8_t* data, int length, bool flag) {
  unsigned char* block = nullptr;
  const unsigned want = length > 0 ? static_cast<unsigned>(length) + 1 : 1;
  unsigned char* b = TakeBuffer(&block, want);
  if (b == nullptr || block == nullptr) {
    if (b != nullptr) ReleaseBuffer(b);
    return false;
  }
  if (length > 0) std::memcpy(b, data, static_cast<std::size_t>(length));
  if (length <= 0 && !flag) {
    ReleaseBuffer(b);
    return false;
  }
  Send(b, length > 0 ? static_cast<unsigned>(length) : 0, block, flag);
  return true;
}

// ---------------------------------------------------------------------------
// Receiving

int KySessionSingleClient::Receive(std::uint32_t, unsigned char*) {
  if (GetModeRecv() != 1) return ReceiveInto(0, nullptr);
  KyHandlerSessionClient* h = GetClientHandler();
  if (h == nullptr) return 1;
  if (!h->GetLengthPending()) {
    h->SetLengthPending(true);
    return ReceiveInto(2, reinterpret_cast<unsigned char*>(&m_RecordLength));
  }
  h->SetLengthPending(false);
  // The peer's length word must fit the receive buffer: a longer record is
  // a communication error and the session closes.
  if (m_RecordLength > GetReceiveBufferAllocatedLength()) {
    kyDebug(" RLEN-BAD 0x%x ", static_cast<unsigned>(m_RecordLength));
    Report(3, 1, m_Address);
    PostSelf(11009);
    return 1;
  }
  return ReceiveInto(m_RecordLength, nullptr);
}

namespace {
void DisconnectThread(void* session) {
  auto* s = static_cast<KySessionSingleClient*>(session);
  s->SendDisconnect();
  s->DisconnectThreadDone();
}
}  // namespace

bool KySessionSingleClient::StartDisconnectThread() {
  ++m_DisconnectThreads;
  if (K3HlpBeginThread(DisconnectThread, 0, this) == 0xFFFFFFFFu) {
    --m_DisconnectThreads;
    return false;
  }
  return true;
}

void KySessionSingleClient::WaitForDisconnectThreads() {
  while (m_DisconnectThreads.load() > 0) kyuSleep(10);
}

void KySessionSingleClient::GiveUpOpenLock() {
  if (m_ClientOpenLock != nullptr) kyuGiveUpSerialization(m_ClientOpenLock);
}

// ---------------------------------------------------------------------------
// Events

bool KySessionSingleClient::ProcessEventI(KyEvent* event) {
  if (event == nullptr || !event->IsKyEvent()) return false;
  kyDebug(" DSSC proc %d ", event->GetType());
  KyHandlerSessionClient* h = GetClientHandler();
  const unsigned type = event->GetType();
  const Message major = event->GetParamMajor();
  int prompted = -1;
  switch (type) {
    case 11001:
      if (h != nullptr) prompted = h->OnEnterCredentialsPasswordI(this, major);
      break;
    case 11002:
      if (h != nullptr) {
        h->HostSupportsPassword64((event->GetParamMinor() & 0x100) != 0);
        prompted = h->OnEnterCredentialsZelvoI(this, major);
      }
      break;
    case 11003:
      if (h != nullptr) prompted = h->OnEnterCredentialsSystemI(this, major);
      break;
    case 11004:
      break;
    case 11005:
      if (h != nullptr) prompted = h->OnEnterCredentialsLdapI(this, major);
      break;
    case 11006:
      if (h != nullptr) prompted = h->OnEnterCredentialsRsaI(this, major, event->GetParamMinor());
      break;
    case 11007:
      if (h != nullptr) prompted = h->OnEnterCredentialsPortalI(this, major);
      break;
    case 11008: {
      auto* pin = static_cast<KyRsaPinRecord*>(event->GetDataPointer());
      if (h != nullptr && pin != nullptr) {
        pin->text[sizeof pin->text - 1] = 0;
        prompted = h->OnEnterRsaPincodeI(this, pin->message, pin->parameter, pin->text,
                                         std::min<std::uint32_t>(pin->minimum, 32),
                                         std::min<std::uint32_t>(pin->maximum, 32), pin->flag);
      }
      break;
    }
    case 11009:
      CloseThread(true);
      break;
    case 11010: {
      if (h != nullptr) h->OnClose(this);
      delete event;
      Report(10, 1, m_Address);
      KyApp* app = kyApp();
      if (app != nullptr) app->PostEvent(new KyEvent(app, 11011, 0, 0, 0u, this));
      return true;
    }
    case 11013:
      if (h != nullptr) h->OnOpen(this);
      break;
    default:
      return false;
  }
  if (prompted == 0) Report(4, 1, m_Address);
  delete event;
  return true;
}

// ---------------------------------------------------------------------------
// Closing

int KySessionSingleClient::Close(bool notify) {
  m_StatusBeforeClose = static_cast<int>(GetStatus());
  return KySessionSingle::Close(notify);
}

int KySessionSingleClient::CloseI(bool postEvent, bool) {
  const int status = static_cast<int>(GetStatus());
  kyDebug("KySSCCloseI_s status = 0x%x ", static_cast<unsigned>(status));
  kyDebug("postEvent = 0x%x ", postEvent ? 1u : 0u);
  if (status >= kClientClosing) {
    kyDebug(" SSC-IGNCLS 0x%x ", static_cast<unsigned>(status));
    return 1;
  }
  int old = status;
  if (status == kClientCloseRequested && m_StatusBeforeClose >= 0) old = m_StatusBeforeClose;
  SetStatus(kClientClosing);
  Report(9, 1, m_Address);
  if (old == kIdle) {
    // Never opened: there is no transport session to end.
  } else if (old == kOpening) {
    KySessionSingle::CloseI(false, true);
  } else {
    int rounds = 0;
    for (; rounds < 30 && !GetHangupReceived(); ++rounds) {
      kyDebug("+++ ");
      kyuSleep(100);
    }
    kyDebug("++> ");
    const int d =
        static_cast<int>(K3HlpGetPrivateProfileInt("TIMEOUT", "ActiveXDisconnectDelay", 0)) -
        100 * rounds;
    if (d > 50) kyuSleep(static_cast<unsigned>(d));
    KySessionSingle::CloseI(false, true);
  }
  KyConnection* c = GetConnection();
  if (c != nullptr) {
    const unsigned t = c->GetConnectionType();
    if (t == 2 || t == 3 || t == 4) c->Close();
  }
  SetStatus(kClientClosed);
  kyDebug("KySSCCloseI_e status = 0x%x ", static_cast<unsigned>(kClientClosed));
  if (postEvent) PostSelf(11010);
  return 0;
}
