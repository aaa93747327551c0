// The application object: one per process (kyApp()). It owns the transport
// binding, the event queue and the lists of live connections, sessions,
// gateways and relay clients; runs the event loop on which all cross-thread
// work is done; carries the application status through opening, executing
// and the ordered close; and offers the hooks the host application overrides.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/core/kylist.hpp"
#include "base/core/kystring.hpp"
#include "framework/host_portal.hpp"
#include "framework/ky.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/kygateway.hpp"
#include "framework/kyktl.hpp"
#include "framework/kyqnsclient.hpp"
#include "framework/kysession.hpp"
#include "framework/kystation.hpp"

struct KyuSemaphore;
namespace boost {
namespace asio {
class io_context;
typedef io_context io_service;
}  // namespace asio
}  // namespace boost

class KyApp : public Ky {
 public:
  enum StatusValue : int {
    kIdle = 0,
    kOpening1 = 1,
    kOpening2 = 2,
    kExecuting = 3,
    kMax = 4,
    kPreClosing = 4097,
    kCloseThread = 4098,
    kClosing = 4099,
    kClosed = 4100,
    kExecEnded = 4101,
  };
  // A listening session took a caller that still sets its session up:
  // another listening session is made (NewListen) for the callers after it.
  static constexpr unsigned kEvReplaceListen = 10803;
  // A connection's device could not bind its port (the default handler's
  // OnBindError): sent by the connection, the port as major parameter, the
  // system's error as minor. The device may go on trying.
  static constexpr unsigned kEvBindFailed = 10804;
  // The maintenance ticks that KeepAliveTick counted: each one's
  // keep-alives (SendKeepAlive(true)) run on the event loop.
  static constexpr unsigned kEvKeepAliveTicks = 10805;
  typedef unsigned Language;
  typedef unsigned EncryptionStyle;

  KyApp();
  ~KyApp() override;
  KyApp(const KyApp&) = delete;
  KyApp& operator=(const KyApp&) = delete;

  // Root operations.
  bool ProcessEventI(KyEvent* event) override;
  const char* GetMessageFormatI(unsigned id) override;
  const char* GetRuntimeClass() override { return "KyApp"; }

  // Hooks and overridable operations.
  virtual int KyException(Ky* source, Severity severity, KyMessage* message);
  virtual const char* GetMessageFormatLocalized(const char* format);
  virtual bool DispatchEvent(KyEvent* event);
  virtual int PostEvent(KyEvent* event);
  virtual int SendEvent(KyEvent* event);
  virtual int ExecThread();
  virtual int Exec();
  virtual int Open();
  virtual void SetAutoHostName(const std::string& name);
  virtual void OnOpenServiceQns(unsigned found);
  virtual int OnChatMessage(const char* text, void* record);
  virtual int OnChatMessageUtf8(unsigned char* text, void* record);
  virtual int OnChatStart();
  virtual int OnChatRequest();
  virtual int OnChatEnd();
  virtual void SetStatus(int status);
  virtual void OnUpdateStatus(int status, void* data);
  virtual bool SetLanguage(Language language);
  virtual void onTimer();
  virtual void RefreshSecurityServerInformation();
  virtual void setCheckpointPollingTh();
  virtual void setCheckpointPollingCall();
  virtual void setPollingInterval(int seconds);
  virtual void SetPortalConnectionNotificationListener();
  virtual KyConnection* ConnectionFromPDCB(void* dcb);
  virtual void NewListen();
  virtual int CloseI();
  virtual bool CloseIsProtected();
  virtual int OnOpenInitialConnections();
  virtual int OnOpenInitialGateways();
  virtual int OnOpenInitialSessions();
  virtual void CloseLumacastServerSessions();
  virtual void KeepAliveLumacast();

  // Messages.
  const char* GetMessageFormat(Ky* sender, unsigned id);

  // Status and loop.
  int GetStatus();
  bool IsRunning() const { return m_Running.load(); }
  Language GetLanguage() const { return m_Language; }
  KyEventQueue& GetEventQueue() { return m_Queue; }
  KyKtl& GetKtl() { return m_Ktl; }
  int ExecI();
  int Close(bool direct);
  int CloseThread();
  int WaitForAppClosed(unsigned seconds);

  // Lists.
  KyPointerList<KyConnection>* GetConnectionList() { return &m_Connections; }
  KyPointerList<KySession>* GetSessionList() { return &m_Sessions; }
  KyPointerList<KyGateway>* GetGatewayList() { return &m_Gateways; }
  KyPointerList<KyLumacast>* GetLmList() { return &m_Lms; }
  void ConnectionListBlock();
  void ConnectionListRelease();
  void SessionListBlock();
  void SessionListRelease();
  int AddConnection(KyConnection* connection);
  int AddSession(KySession* session);
  int AddGateway(KyGateway* gateway);
  int AddLm(KyLumacast* client);
  int RemoveConnection(KyConnection* connection, bool deleteIt);
  int RemoveSession(KySession* session, bool deleteIt);
  int RemoveGateway(Ky* gateway, bool deleteIt);
  int RemoveLm(Ky* client, bool deleteIt);
  KySession* GetSessionByID(int id);
  void CloseAllConnections();
  void CloseAllSessions();
  void CloseAllGateways();
  void CloseAllLms();
  void Kill();

  // Sessions.
  void SendKeepAlive(bool flag);
  // A maintenance tick from any thread: its keep-alives go to the sessions
  // on the event loop, where sessions are deleted, so none is deleted while
  // it is sent one. Ticks that come while the loop is busy are counted and
  // each runs once.
  void KeepAliveTick();
  void SetMaxSimultaneousSessions(unsigned n) { m_MaxSessions = n; }
  unsigned GetMaxSimultaneousSessions() const { return m_MaxSessions; }
  void IncrementNumSimultaneousSessions() { ++m_CurSessions; }
  void DecrementNumSimultaneousSessions();
  unsigned GetNumSimultaneousSessions() const { return m_CurSessions.load(); }

  // Name servers.
  bool SetNameServers(KyConnection* connection, KyString& nameSpace, KyString& server1,
                      KyString& server2, unsigned port);
  bool UnsetNameServers();
  KyQnsClient* GetNameClient(int index) { return index == 0 ? m_Qns[0] : m_Qns[1]; }
  unsigned GetPendingNameAnswers() const { return m_PendingQns.load(); }
  const KyString& GetNameSpace() const { return m_NameSpace; }

  // Encryption: true when the encryption layer's configuration now holds the
  // allowed levels (also when it did before).
  bool InitializeEncryption(EncryptionStyle style, bool flag, bool* allowed, unsigned entries);
  bool IsEncryptionInitialized() const { return m_EncInit; }
  typedef bool (*KelConfigWriter)(const void* image, std::uint32_t length);
  // Replaces the writer of the encryption configuration (null: the layer's).
  static void SetKelConfigWriterForTesting(KelConfigWriter writer);

  // Forwarding and other services.
  bool HelpRequest(KyStation* target, const char* serviceName, const char* text, bool longForm,
                   unsigned timeout, KyStation::Nametype type);
  KyList<KyStation*>* Browse(KyStation::Nametype type, const char* name, bool wait,
                             unsigned timeout, unsigned max, unsigned last);
  unsigned SetEffectiveUser(const char* name);
  bool DebugTrace(const char* path);
  void SetHostPortalConnection(std::shared_ptr<HostPortalConnection> controller);
  std::shared_ptr<HostPortalConnection> GetHostPortalConnection();
  void SetMainIOService(std::shared_ptr<boost::asio::io_service> service);
  std::shared_ptr<boost::asio::io_service> GetMainIOService();
  bool SetStreamHandles(unsigned n);
  void SetName(const char* name) { m_Ktl.SetMyName(name); }
  const char* GetMyName() { return m_Ktl.GetMyName(); }
  void SetConfigFilePath(const char* path) { m_ConfigPath = path; }
  const KyString& GetConfigFilePath() const { return m_ConfigPath; }
  void SaveKTLLogCheck(bool) {}

  // The text of a chat record: the record and its length as the event
  // carries them. The text at byte 56 is read only within the record and is
  // always terminated; UTF-8 when byte 12 is 0xFE, else cut at 255 bytes.
  static std::string ChatText(const std::uint8_t* record, std::size_t length, bool* utf8);

  // Lets the once-per-process close sequence run again (tests only).
  static void ResetCloseOnceForTesting();
  // The close's longest wait for the sessions, and then for the
  // connections, to leave (3.1 s each; tests only).
  static void SetCloseWaitForTesting(unsigned milliseconds);

 private:
  void ConnectionLost(KyEvent* event);
  void NameServerAnswer(KyEvent* event, unsigned id);
  void NameServersIn();
  void ChatLine(KyEvent* event);
  void Trace(const char* text);
  void TraceU(const char* format, unsigned value);

  std::atomic<int> m_Status{0};
  int m_LastReported = -1;
  KyString m_ConfigPath;
  KyPointerList<KyConnection> m_Connections{32};
  KyPointerList<KySession> m_Sessions{32};
  KyPointerList<KyGateway> m_Gateways{32};
  KyPointerList<KyLumacast> m_Lms{32};
  KyKtl m_Ktl;
  KyEventQueue m_Queue;
  KyQnsClient* m_Qns[2] = {nullptr, nullptr};
  KyString m_NameSpace;
  KyuSemaphore* m_SemConnections = nullptr;
  KyuSemaphore* m_SemSessions = nullptr;
  std::mutex m_OwnerLists;  // gateway and relay-client lists
  std::atomic<unsigned> m_PendingQns{0};
  unsigned m_PortOverride = 0;
  std::atomic<bool> m_Running{false};
  unsigned m_MaxSessions = 0;
  std::atomic<unsigned> m_CurSessions{0};
  // Maintenance ticks not yet run on the event loop.
  std::atomic<unsigned> m_KeepAliveTicks{0};
  Language m_Language = 1;
  bool m_EncInit = false;
  int m_StreamHandles = -1;
  std::shared_ptr<HostPortalConnection> m_Portal;
  std::shared_ptr<boost::asio::io_service> m_IoService;
  std::mutex m_SharedLock;
};

KyApp* kyApp();
void kyAppExecThread(void* app);
void kyAppCloseThread(void* app);
