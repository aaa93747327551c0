// Handler interfaces: a connection reports its completions to a
// KyHandlerConnection and a session to a KyHandlerSession. The defaults make
// a bare connection report its state to the user through the application and
// a bare session keep receiving until it fails. Callbacks run on transport
// threads and reach the application only through events.
#pragma once

#include "framework/ky.hpp"

class KyConnection;
class KySession;
struct _KY_HTTP_EXCEPTION_DATA;

class KyHandler : public Ky {};

class KyHandlerConnection : public KyHandler {
 public:
  const char* GetRuntimeClass() override { return "KyHandlerConnection"; }
  virtual void OnHttpException(_KY_HTTP_EXCEPTION_DATA* data, KyConnection* connection);
  virtual void OnOpenOk(KyConnection* connection);
  virtual void OnOpenError(KyConnection* connection, unsigned error);
  virtual void OnClose(KyConnection* connection);
  virtual void OnDisconnect(KyConnection* connection);
  // The device could not bind `port` (`error`: the system's error) and may
  // go on trying; told once per try of the device's open.
  virtual void OnBindError(KyConnection* connection, unsigned port, int error);
};

class KyHandlerSession : public KyHandler {
 public:
  // A transport return code meaning that the session is closed.
  static constexpr unsigned kSessionClosed = 10;

  const char* GetRuntimeClass() override { return "KyHandlerSession"; }
  virtual int OnOpenOk(KySession* session);
  virtual int OnOpenError(KySession* session, unsigned error);
  virtual int OnSendOk(KySession* session);
  virtual int OnSendError(KySession* session, unsigned error);
  virtual int OnReceiveOk(KySession* session);
  virtual int OnReceiveError(KySession* session, unsigned error);
  virtual int OnCloseOk(KySession* session);
  virtual int OnCloseError(KySession* session, unsigned error);
  virtual int OnStreamAllocOk(KySession* session);
  virtual int OnStreamAllocError(KySession* session, unsigned error);
};
