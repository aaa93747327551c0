// The host's operations on its session list that the GUI bridge calls: the
// chat the local user opens, a session replaced by a fresh one, a session
// found by its id, the first guest's name and the e-mail confirmations
// withdrawn when the host stops.
#include <cstdio>
#include <string>

#include "base/core/kydebug.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"

int KyAppHost::Chat() {
  KySessionSingleServerRc* guest = nullptr;
  KyHandlerSessionServerRc* handler = nullptr;
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount() && guest == nullptr; ++i) {
    auto* s = dynamic_cast<KySessionSingleServerRc*>(list->GetAt(i));
    if (s == nullptr || s->GetServerStatus() <= 12) continue;
    handler = dynamic_cast<KyHandlerSessionServerRc*>(s->GetHandler());
    if (handler != nullptr) guest = s;
  }
  SessionListRelease();
  if (guest == nullptr) return 1;
  // A whole chat command as the guest would send it (code, length, one text
  // byte 0): it opens the chat in the plain mode.
  unsigned char record[3] = {0x0E, 1, 0};
  handler->OnParseChat(guest, record, sizeof record);
  return 0;
}

int KyAppHost::Reopen(KySessionSingleServer* old) {
  char trace[64];
  std::snprintf(trace, sizeof trace, "KyAppHost::Reopen %p ", static_cast<void*>(old));
  kyDebug("%s", trace);
  int index = -1;
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount() && index < 0; ++i)
    if (list->GetAt(i) == old) index = i;
  SessionListRelease();
  if (index < 0) kyDebug(" INVSES ");
  kyDebug("rem %d ", index);
  if (index >= 0) RemoveSession(old, false);
  if (GetStatus() > 4096) return 1;
  KySessionSingleServer* session = OnCreateSessionSingleServerRc();
  if (session == nullptr) return 1;
  KyHandlerSessionServer* handler = OnCreateHandlerSessionServerRc(session);
  if (handler == nullptr) {
    delete session;
    return 1;
  }
  session->SetHandler(handler);
  std::snprintf(trace, sizeof trace, " new %p %p ", static_cast<void*>(session),
                static_cast<void*>(handler));
  kyDebug("%s", trace);
  AddSession(session);
  return session->Open();
}

KySessionSingleServer* KyAppHost::GetSessionByQRCId(const std::string& id) {
  KySessionSingleServer* found = nullptr;
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount() && found == nullptr; ++i) {
    auto* s = dynamic_cast<KySessionSingleServer*>(list->GetAt(i));
    if (s != nullptr && s->GetQRCSessionId() == id) found = s;
  }
  SessionListRelease();
  return found;
}

std::string KyAppHost::GetClientNames() {
  std::string name;
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  if (list->GetCount() > 0) {
    auto* s = dynamic_cast<KySessionSingleServer*>(list->GetAt(0));
    if (s != nullptr) name = s->GetClientName();
  }
  SessionListRelease();
  return name;
}

void KyAppHost::CancelConfAccessViaEmailServerSessions() {
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  const int count = list->GetCount();
  for (int i = 0; i < count; ++i) {
    auto* s = dynamic_cast<KySessionSingleServer*>(list->GetAt(i));
    // Reason 4: the session is lost.
    if (s != nullptr && s->EmailConfirmationPending()) s->CancelEmailConfirmation(4);
  }
  SessionListRelease();
}
