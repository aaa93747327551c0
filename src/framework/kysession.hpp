// What the application object and the handlers need of a session. The
// session classes (transport sessions, single sessions, client and guest
// sessions) derive from this base.
#pragma once

#include <cstdint>

#include "base/core/kystring.hpp"
#include "framework/ky.hpp"

class KyConnection;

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
};
