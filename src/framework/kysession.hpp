// What the application object and the handlers need of a session. The
// session classes (transport sessions, single sessions, client and guest
// sessions) derive from this base.
#pragma once

#include <cstdint>
#include <vector>

#include "base/core/kystring.hpp"
#include "framework/ky.hpp"

class KyConnection;
class KyStation;

class KySession : public Ky {
 public:
  const char* GetRuntimeClass() override { return "KySession"; }

  // The session's id, unique among the application's sessions.
  virtual int GetSessionId() = 0;
  // The connection that carries the session (may be null).
  virtual KyConnection* GetConnection() = 0;
  // The session's status (0 before it was opened).
  virtual unsigned GetStatus() = 0;
  // The local transport net of the session.
  virtual unsigned GetLocalNet() = 0;
  // Closes the session now, or on a close thread of its own.
  virtual int Close(bool notify) = 0;
  virtual int CloseThread(bool notify) = 0;
  // Arms the next receive (null buffer: the session's receive buffer).
  virtual int Receive(std::uint32_t length, unsigned char* buffer) = 0;
  // Whether the session has sent its init record; keep-alives go only to
  // those that have.
  virtual bool HasSentInitRecord() = 0;
  virtual int SendKeepAlive(bool flag) = 0;
  // The session's handler; the application deletes it with the session.
  virtual Ky* GetHandlerObject() = 0;
};

// The host as caller through a gateway (framework/kygateway.hpp).
class KyGateway;

// The relay-service client: what the application uses of it.
class KyLumacast : public Ky {
 public:
  const char* GetRuntimeClass() override { return "KyLumacast"; }
  virtual KySession* GetSession() = 0;
  virtual void Close(bool flag) = 0;
  // Ticket mode of the connection-server login: 0 collect, 1 poll, 2 provide.
  virtual std::uint32_t GetTicketMode() = 0;
  // The current ticket, owned by the relay client (null when it has none).
  virtual const KyString* GetPolledTicket() = 0;

  // What the host application drives; the relay service's client overrides
  // these (the defaults do nothing).
  virtual void SetIgnoreCertificateErrors(bool) {}
  // Logs in at the relay service and polls for tickets; 0 on success.
  virtual unsigned OpenPoll(const char* url, const char* user, const char* domain,
                            const char* password, const char* hostName, const char* qualifier,
                            const char* displayName, const char* proxyUser,
                            const char* proxyPassword, int flags) {
    return 1;
  }
  // Every login the client holds: the current one (GetSession) and earlier
  // ones whose ticket's line a newer ticket's line took the place of while
  // they still ran or were still to run. Only the event loop deletes them.
  virtual std::vector<KySession*> GetLogins() {
    KySession* s = GetSession();
    return s != nullptr ? std::vector<KySession*>{s} : std::vector<KySession*>{};
  }
  // The login with that serial among GetLogins (null for 0 or none).
  KySession* FindLogin(std::uint64_t serial) {
    if (serial == 0) return nullptr;
    for (KySession* s : GetLogins())
      if (s != nullptr && s->GetSerial() == serial) return s;
    return nullptr;
  }
  // Closes and deletes `login` with its handler when it is one of
  // GetLogins; the others stay. Called on the event loop.
  virtual int DeleteLogin(KySession* login) {
    return login != nullptr && login == GetSession() ? DeleteSessionClient() : 0;
  }
  // The line to the relay's connection server (null when there is none).
  virtual KyConnection* GetConnection() { return nullptr; }
  virtual int OpenSessionClient(KyStation*) { return 1; }
  virtual int DeleteSessionClient() { return 0; }
  // Lets the line go: the application owns it from now on.
  virtual void ClearConnection() {}
  // True once in a while: then the host asks whether guests still use it.
  virtual bool ShouldCheckAliveServerSessions() { return false; }
  // True when this client wants to be replaced by a new one (its service's
  // address moved).
  virtual bool ShouldReconnect() { return false; }
  // Opens a new line to the connection server of the current ticket (over
  // HTTP when asked and the ticket allows it); 0 when the open started.
  virtual unsigned OpenCs(bool) { return 1; }
  // A line to the connection server failed to open: whether the same ticket
  // is worth a second attempt over HTTP.
  virtual void OnOpenCsError(bool* retry) {
    if (retry != nullptr) *retry = false;
  }
  // The retry flag: set, the next end of the client's line opens a new one
  // (over HTTP) instead of replacing the client.
  virtual void setRetry() {}
  virtual void resetRetry() {}
  virtual bool getRetry() const { return false; }
};
