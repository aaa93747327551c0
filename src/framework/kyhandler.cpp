#include "framework/kyhandler.hpp"

#include <cstring>

#include "base/core/kydebug.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/kysession.hpp"

namespace {

// Reports a message of the connection (its own table) with its name and,
// when asked, its address.
void ReportConnection(KyHandler* source, KyConnection* c, unsigned id, bool withAddress) {
  KyApp* app = kyApp();
  if (app == nullptr || c == nullptr) return;
  KyMessage message(c, id, c->GetName(), false);
  if (withAddress) message.AddParam(c->GetAddress());
  app->KyException(source, 1, &message);
}

bool OwnedByGateway(KyConnection* c) {
  Ky* owner = c->GetUserPointer();
  if (owner == nullptr || !Ky::IsLive(owner) || !owner->IsKy()) return false;
  const char* cls = owner->GetRuntimeClass();
  return cls != nullptr && std::strncmp(cls, "KyGateway", 9) == 0;
}

}  // namespace

void KyHandlerConnection::OnHttpException(_KY_HTTP_EXCEPTION_DATA*, KyConnection*) {}

void KyHandlerConnection::OnOpenOk(KyConnection* c) {
  KyApp* app = kyApp();
  if (app == nullptr || c == nullptr) return;
  app->PostEvent(new KyEvent(app, 1001, 0, 0, 0u, c));
  if (c->OpenedAsNet())
    ReportConnection(this, c, 8, false);
  else if (c->GetListen())
    ReportConnection(this, c, 7, true);
  else
    ReportConnection(this, c, 6, true);
}

void KyHandlerConnection::OnOpenError(KyConnection* c, unsigned error) {
  KyApp* app = kyApp();
  if (app == nullptr || c == nullptr) return;
  if (!OwnedByGateway(c)) {
    app->PostEvent(new KyEvent(app, 1016, error, 0, 0u, c));
    app->PostEvent(new KyEvent(app, 1015, 0, 0, 0u, c));
  }
  if (c->OpenedAsNet() || c->GetListen())
    ReportConnection(this, c, 5, false);
  else
    ReportConnection(this, c, 4, true);
}

void KyHandlerConnection::OnClose(KyConnection* c) {
  ReportConnection(this, c, 10, false);
}

void KyHandlerConnection::OnDisconnect(KyConnection*) {}

void KyHandlerConnection::OnBindError(KyConnection* c, unsigned port, int error) {
  KyApp* app = kyApp();
  if (app == nullptr || c == nullptr) return;
  app->PostEvent(new KyEvent(app, KyApp::kEvBindFailed, port, static_cast<unsigned>(error), 0u, c));
}

int KyHandlerSession::OnOpenOk(KySession* s) {
  if (s != nullptr) s->Receive(0, nullptr);
  return 0;
}

int KyHandlerSession::OnOpenError(KySession* s, unsigned error) {
  if (s != nullptr && error != kSessionClosed) s->Close(true);
  return 0;
}

int KyHandlerSession::OnSendOk(KySession*) {
  return 0;
}
int KyHandlerSession::OnSendError(KySession*, unsigned) {
  return 0;
}

int KyHandlerSession::OnReceiveOk(KySession* s) {
  kyDebug("\r\nKyHandlerSession::OnReceiveOk()>Receive()...\n");
  if (s != nullptr) s->Receive(0, nullptr);
  return 0;
}

int KyHandlerSession::OnReceiveError(KySession* s, unsigned error) {
  if (s != nullptr && error != kSessionClosed) s->Close(true);
  return 0;
}

int KyHandlerSession::OnCloseOk(KySession*) {
  return 0;
}
int KyHandlerSession::OnCloseError(KySession*, unsigned) {
  return 0;
}
int KyHandlerSession::OnStreamAllocOk(KySession*) {
  return 0;
}

int KyHandlerSession::OnStreamAllocError(KySession* s, unsigned error) {
  if (s != nullptr && error != kSessionClosed) s->Close(true);
  return 0;
}
