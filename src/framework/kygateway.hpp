// The host's own outgoing calls: a gateway (a line to a station that relays
// the host's help request, with one client session on it), the handlers of
// gateway lines and of the line to a relay connection server, and the two
// client sessions that run on them: the help request through a gateway and
// the host's login at a relay connection server with a ticket.
#pragma once

#include <cstdint>

#include "base/core/kystring.hpp"
#include "framework/ky.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionclient.hpp"

class KyConnection;
class KyConnectionLineSerial;
class KyConnectionLineTcp;
class KyEvent;
class KySession;
class KyStation;

// Posts its line's events (1004, 1009, 1012, 1013) and then does what a
// connection handler does by default.
class KyHandlerConnectionGateway : public KyHandlerConnection {
 public:
  void OnOpenOk(KyConnection* c) override;
  void OnOpenError(KyConnection* c, unsigned error) override;
  void OnClose(KyConnection* c) override;
  void OnDisconnect(KyConnection* c) override;
};

// The same for the line to a relay connection server (1017, 1022, 1027, 1028).
class KyHandlerConnectionCs : public KyHandlerConnection {
 public:
  void OnOpenOk(KyConnection* c) override;
  void OnOpenError(KyConnection* c, unsigned error) override;
  void OnClose(KyConnection* c) override;
  void OnDisconnect(KyConnection* c) override;
};

// The help request through a gateway: reports its outcome (11015
// authenticated, 11016 not) to the application when it has closed.
class KySessionSingleClientGateway : public KySessionSingleClient {
 public:
  KySessionSingleClientGateway(KyConnection* connection, KyHandlerSessionClient* handler);
  ~KySessionSingleClientGateway() override;
  const char* GetRuntimeClass() override { return "KySessionSingleClientGateway"; }
  bool ProcessEventI(KyEvent* event) override;
  // Leaves the gateway: once closed, the session is removed from the
  // application's lists and deleted like any other (event 11011).
  void Detach() { m_Detached = true; }

 private:
  bool m_Detached = false;
};

// The host's login at a relay connection server: presents the relay
// client's ticket instead of credentials and reports 1025 (accepted) or
// 1026 when it has closed. The report's sender is the relay client; it names
// the login by its serial, as a newer ticket's login may run meanwhile.
class KySessionSingleClientCslogin : public KySessionSingleClient {
 public:
  // Most UTF-16 units of a ticket that are sent.
  static constexpr unsigned kMaxTicketUnits = 129;

  KySessionSingleClientCslogin(KyConnection* connection, KyHandlerSessionClient* handler);
  ~KySessionSingleClientCslogin() override;
  const char* GetRuntimeClass() override { return "KySessionSingleClientCslogin"; }
  bool ProcessEventI(KyEvent* event) override;
  using KySessionSingleClient::OnClearedToGo;
  virtual int OnClearedToGo(KySession* session);
  void SendCredentialsTicket(const std::uint16_t* ticket, bool provideOrCollect);
  // The report of a login's end: 1025 or 1026 from `client`, naming `login`
  // by its serial (low word as the major parameter, high word as the minor).
  static KyEvent* EndReport(Ky* app, unsigned type, Ky* client, const Ky* login);
  // The serial of the login a report names; 0 when it names none.
  static std::uint64_t EndedLogin(const KyEvent* report);
};

class KyGateway : public Ky {
 public:
  KyGateway();
  ~KyGateway() override;
  KyGateway(const KyGateway&) = delete;
  KyGateway& operator=(const KyGateway&) = delete;

  const char* GetRuntimeClass() override { return "KyGateway"; }
  virtual KyConnection* OnCreateConnection();
  virtual KyHandlerConnection* OnCreateHandlerConnection();
  virtual KySessionSingleClientGateway* OnCreateSession();
  virtual KyHandlerSessionClient* OnCreateHandlerSession();

  // Opens the TCP line to `address`; 1 when address is null, else the
  // line's open result. Missing parts are made by the factories.
  unsigned Open(KyConnectionLineTcp* line, const char* address, const char* displayName,
                KyHandlerSessionClient* sessionHandler, KyHandlerConnection* lineHandler,
                KySessionSingleClientGateway* session);
  // Dials `number` over the serial line on `device`; 1 when the line,
  // device or number is missing (the factory makes TCP lines only).
  unsigned Open(KyConnectionLineSerial* line, const char* device, const char* number,
                const char* displayName, KyHandlerSessionClient* sessionHandler,
                KyHandlerConnection* lineHandler, KySessionSingleClientGateway* session);
  // Opens the client session to the gateway's station; 1 without a session.
  unsigned OpenSessionClient(KyStation* station);
  virtual int Close();
  int DeleteSessionClient();

  KyConnection* GetConnection() const { return m_Connection; }
  virtual KySession* GetSession();
  KySessionSingleClientGateway* GetSessionClient() const { return m_Session; }
  KyHandlerSessionClient* GetHandlerSession() const;
  KyHandlerConnection* GetHandlerConnection() const;
  virtual const char* GetAddress() { return m_Address.GetUtf8(); }
  const char* GetDisplayName() const { return m_DisplayName.GetUtf8(); }
  const char* GetLineDevice() const { return m_LineDevice.GetUtf8(); }
  Ky* GetUserPointer() const { return m_UserPointer; }
  void SetUserPointer(Ky* p) { m_UserPointer = p; }
  void* GetExtPointer() const { return m_ExtPointer; }
  void SetExtPointer(void* p) { m_ExtPointer = p; }
  int GetExtInt() const { return m_ExtInt; }
  void SetExtInt(int v) { m_ExtInt = v; }

 private:
  // Closes the session at once and deletes it with its handler.
  void DropSession();
  // Binds the line, its handler, the session and its handler.
  void Bind(KyConnection* line, const char* address, const char* displayName,
            KyHandlerSessionClient* sessionHandler, KyHandlerConnection* lineHandler,
            KySessionSingleClientGateway* session);

  KyConnection* m_Connection = nullptr;
  KySessionSingleClientGateway* m_Session = nullptr;
  KyString m_Address;
  KyString m_DisplayName;
  KyString m_LineDevice;
  Ky* m_UserPointer = nullptr;
  void* m_ExtPointer = nullptr;
  int m_ExtInt = 0;
};
