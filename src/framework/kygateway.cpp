#include "framework/kygateway.hpp"

#include <cstring>

#include "base/core/kydebug.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"

namespace {

void PostApp(unsigned type, Ky* sender) {
  KyApp* app = kyApp();
  if (app != nullptr) app->PostEvent(new KyEvent(app, type, 0, 0, 0u, sender));
}

Ky* Owner(KyConnection* c) {
  return c != nullptr ? c->GetUserPointer() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line handlers

void KyHandlerConnectionGateway::OnOpenOk(KyConnection* c) {
  PostApp(1004, Owner(c));
  KyHandlerConnection::OnOpenOk(c);
}
void KyHandlerConnectionGateway::OnOpenError(KyConnection* c, unsigned error) {
  PostApp(1009, nullptr);
  KyHandlerConnection::OnOpenError(c, error);
}
void KyHandlerConnectionGateway::OnClose(KyConnection* c) {
  PostApp(1012, nullptr);
  KyHandlerConnection::OnClose(c);
}
void KyHandlerConnectionGateway::OnDisconnect(KyConnection* c) {
  PostApp(1013, nullptr);
  KyHandlerConnection::OnDisconnect(c);
}

void KyHandlerConnectionCs::OnOpenOk(KyConnection* c) {
  PostApp(1017, Owner(c));
  KyHandlerConnection::OnOpenOk(c);
}
void KyHandlerConnectionCs::OnOpenError(KyConnection* c, unsigned error) {
  PostApp(1022, nullptr);
  KyHandlerConnection::OnOpenError(c, error);
}
void KyHandlerConnectionCs::OnClose(KyConnection* c) {
  PostApp(1027, nullptr);
  KyHandlerConnection::OnClose(c);
}
void KyHandlerConnectionCs::OnDisconnect(KyConnection* c) {
  PostApp(1028, nullptr);
  KyHandlerConnection::OnDisconnect(c);
}

// ---------------------------------------------------------------------------
// Gateway session

KySessionSingleClientGateway::KySessionSingleClientGateway(KyConnection* connection,
                                                           KyHandlerSessionClient* handler)
    : KySessionSingleClient(connection, handler) {
  SetPreferredEncryption(5);
}

KySessionSingleClientGateway::~KySessionSingleClientGateway() {
  WaitForCloseThreads();
  CloseI(true, false);
}

bool KySessionSingleClientGateway::ProcessEventI(KyEvent* event) {
  if (event == nullptr || !event->IsKyEvent()) return false;
  switch (event->GetType()) {
    case 11010:
      if (m_Detached) return KySessionSingleClient::ProcessEventI(event);
      delete event;
      PostApp(GetAuthenticated() ? 11015 : 11016, GetUserPointer());
      return true;
    case 11009:
      Close(true);
      delete event;
      return true;
    default:
      return KySessionSingleClient::ProcessEventI(event);
  }
}

// ---------------------------------------------------------------------------
// Connection-server login

KySessionSingleClientCslogin::KySessionSingleClientCslogin(KyConnection* connection,
                                                           KyHandlerSessionClient* handler)
    : KySessionSingleClient(connection, handler) {
  SetPreferredProtocolVersion(5);
  SetTargetService(kServiceConnectionServer);
}

KySessionSingleClientCslogin::~KySessionSingleClientCslogin() {
  WaitForCloseThreads();
  CloseI(true, false);
}

int KySessionSingleClientCslogin::OnClearedToGo(KySession*) {
  kyDebug("\r\nKySessionSingleClientCslogin::OnClearedToGo ");
  return 0;
}

bool KySessionSingleClientCslogin::ProcessEventI(KyEvent* event) {
  if (event == nullptr || !event->IsKyEvent()) return false;
  switch (event->GetType()) {
    case 1001:
      delete event;
      return true;
    case 11010: {
      delete event;
      KyApp* app = kyApp();
      if (app != nullptr)
        app->PostEvent(EndReport(app, GetAuthenticated() ? 1025 : 1026, GetUserPointer(), this));
      return true;
    }
    case 11046: {
      Ky* owner = GetUserPointer();
      if (owner == nullptr || !Ky::IsLive(owner))
        return KySessionSingleClient::ProcessEventI(event);
      auto* relay = static_cast<KyLumacast*>(owner);
      const std::uint32_t mode = relay->GetTicketMode();
      const KyString* ticket = relay->GetPolledTicket();
      static const std::uint16_t kEmpty[1] = {0};
      const std::uint16_t* units = ticket != nullptr ? ticket->GetUcs2() : nullptr;
      SendCredentialsTicket(units != nullptr ? units : kEmpty, mode == 0 || mode == 2);
      delete event;
      return true;
    }
    default:
      return KySessionSingleClient::ProcessEventI(event);
  }
}

KyEvent* KySessionSingleClientCslogin::EndReport(Ky* app, unsigned type, Ky* client,
                                                 const Ky* login) {
  const std::uint64_t serial = login != nullptr ? login->GetSerial() : 0;
  return new KyEvent(app, type, static_cast<unsigned>(serial & 0xFFFFFFFFu),
                     static_cast<unsigned>(serial >> 32), 0u, client);
}

std::uint64_t KySessionSingleClientCslogin::EndedLogin(const KyEvent* report) {
  if (report == nullptr) return 0;
  return static_cast<std::uint64_t>(report->GetParamMajor()) |
         (static_cast<std::uint64_t>(report->GetParamMinor()) << 32);
}

void KySessionSingleClientCslogin::SendCredentialsTicket(const std::uint16_t* ticket,
                                                         bool provideOrCollect) {
  kyDebug("SendCredentialsTicket");
  unsigned n = 0;
  while (ticket != nullptr && n < kMaxTicketUnits && ticket[n] != 0) ++n;
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 17 + 2 * n + 2);
  if (b == nullptr) return;
  std::memset(b, 0, 17);
  b[0] = 0x50;
  auto put16 = [](unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
  };
  put16(b + 1, n + 16);
  b[5] = provideOrCollect ? 1 : 2;
  put16(b + 13, 2 * n);
  for (unsigned i = 0; i < n; ++i) put16(b + 17 + 2 * i, ticket[i]);
  Transmit(b, 17 + 2 * n, block, true);
}

// ---------------------------------------------------------------------------
// Gateway

KyGateway::KyGateway() = default;

KyGateway::~KyGateway() {
  DropSession();
}

KyConnection* KyGateway::OnCreateConnection() {
  auto* line = new KyConnectionLineTcp(nullptr, nullptr);
  line->SetSendPort(6502);
  return line;
}

KyHandlerConnection* KyGateway::OnCreateHandlerConnection() {
  return new KyHandlerConnectionGateway;
}

KySessionSingleClientGateway* KyGateway::OnCreateSession() {
  return new KySessionSingleClientGateway(nullptr, nullptr);
}

KyHandlerSessionClient* KyGateway::OnCreateHandlerSession() {
  return new KyHandlerSessionClient;
}

KySession* KyGateway::GetSession() {
  return m_Session;
}

KyHandlerSessionClient* KyGateway::GetHandlerSession() const {
  return m_Session != nullptr ? m_Session->GetClientHandler() : nullptr;
}

KyHandlerConnection* KyGateway::GetHandlerConnection() const {
  return m_Connection != nullptr ? m_Connection->GetHandler() : nullptr;
}

void KyGateway::Bind(KyConnection* line, const char* address, const char* displayName,
                     KyHandlerSessionClient* sessionHandler, KyHandlerConnection* lineHandler,
                     KySessionSingleClientGateway* session) {
  m_Address.SetUtf8(address);
  line->SetUserPointer(this);
  m_Connection = line;
  line->SetHandler(lineHandler != nullptr ? lineHandler : OnCreateHandlerConnection());
  m_DisplayName.SetUtf8(displayName != nullptr ? displayName : address);
  m_LineDevice.SetUtf8("");
  m_Session = session != nullptr ? session : OnCreateSession();
  m_Session->SetUserPointer(this);
  m_Session->SetTargetService(KySessionSingleClient::kServiceGateway);
  m_Session->SetConnection(line);
  m_Session->SetHandler(sessionHandler != nullptr ? sessionHandler : OnCreateHandlerSession());
}

unsigned KyGateway::Open(KyConnectionLineTcp* line, const char* address, const char* displayName,
                         KyHandlerSessionClient* sessionHandler, KyHandlerConnection* lineHandler,
                         KySessionSingleClientGateway* session) {
  if (address == nullptr) return 1;
  KyConnection* c = line != nullptr ? line : OnCreateConnection();
  Bind(c, address, displayName, sessionHandler, lineHandler, session);
  auto* tcp = dynamic_cast<KyConnectionLineTcp*>(c);
  if (tcp == nullptr) return 1;
  return static_cast<unsigned>(tcp->Open(address, false));
}

unsigned KyGateway::Open(KyConnectionLineSerial* line, const char* device, const char* number,
                         const char* displayName, KyHandlerSessionClient* sessionHandler,
                         KyHandlerConnection* lineHandler, KySessionSingleClientGateway* session) {
  if (line == nullptr || device == nullptr || number == nullptr) return 1;
  Bind(line, number, displayName, sessionHandler, lineHandler, session);
  m_LineDevice.SetUtf8(device);
  char port[256] = {};
  char phone[256] = {};
  Ky::TcharToChar(device, port, sizeof port);
  Ky::TcharToChar(number, phone, sizeof phone);
  port[255] = phone[255] = 0;
  // The gateway calls out: the line dials the number.
  return static_cast<unsigned>(line->Open(port, phone, false));
}

unsigned KyGateway::OpenSessionClient(KyStation* station) {
  if (m_Session == nullptr) return 1;
  return static_cast<unsigned>(m_Session->Open(station));
}

void KyGateway::DropSession() {
  if (m_Session == nullptr) return;
  KySessionSingleClientGateway* s = m_Session;
  KyHandlerSessionClient* h = s->GetClientHandler();
  m_Session = nullptr;
  s->Close(false);
  delete s;
  delete h;
}

int KyGateway::Close() {
  kyDebug("KyGwCloseS 0x%p ", static_cast<void*>(this));
  if (m_Session != nullptr) {
    KySessionSingleClientGateway* s = m_Session;
    m_Session = nullptr;
    s->SetUserPointer(nullptr);
    const unsigned status = s->GetStatus();
    if (status != 0 && status != KySessionSingleClient::kClientClosed) {
      // An open session closes itself; its closed events remove it from
      // the application's session list, which deletes it with its handler.
      s->Detach();
      KyApp* app = kyApp();
      if (app != nullptr) app->AddSession(s);
      s->Close(true);
    } else {
      KyHandlerSessionClient* h = s->GetClientHandler();
      if (s->Close(false) != 2) {
        delete s;
        delete h;
      }
    }
  }
  if (m_Connection != nullptr) {
    KyConnection* c = m_Connection;
    m_Connection = nullptr;
    c->SetUserPointer(nullptr);
    c->Close();
  }
  kyDebug("KyGwCloseE 0x%p ", static_cast<void*>(this));
  return 0;
}

int KyGateway::DeleteSessionClient() {
  DropSession();
  return 0;
}
