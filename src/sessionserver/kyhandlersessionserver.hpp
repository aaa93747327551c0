// The handler of a guest session: it reads every buffer the guest sends
// according to the session status (the dispatch record first, then runs of
// commands), parses the guest's init record and logins, counts failed
// logins, runs the login time-out and closes the session on protocol errors.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/host_portal.hpp"
#include "framework/kyhandler.hpp"

class KySessionSingleServer;
namespace sessionserver {
struct PortalPermissionsData;
struct SecurityServerOutcome;
}

class KyHandlerSessionServer : public KyHandlerSession {
 public:
  // Command parsers return the bytes used, 0 when the command was not
  // understood, or this value when the rest of the run is used up.
  static constexpr std::uint32_t kRestOfRun = 100000;

  KyHandlerSessionServer();
  ~KyHandlerSessionServer() override;

  const char* GetRuntimeClass() override { return "KyHandlerSessionServer"; }
  const char* GetMessageFormatI(unsigned id) override;

  int OnOpenOk(KySession* s) override;
  int OnOpenError(KySession* s, unsigned code) override;
  int OnSendError(KySession* s, unsigned code) override;
  int OnReceiveOk(KySession* s) override;
  int OnReceiveError(KySession* s, unsigned code) override;

  virtual int OnClose(KySessionSingleServer* s);
  virtual int OnOpen(KySessionSingleServer* s);
  // Asks whether the guest may have access; may block until the local user
  // answers. Returns the status to set: 13 granted, 11 refused.
  virtual int OnConfirmAccess(KySessionSingleServer* s);
  // Withdraws an open question of OnConfirmAccess.
  virtual int OnConfirmAccessCancel(KySessionSingleServer* s);
  virtual std::uint32_t OnParseDispatchRecordFromClient(KySessionSingleServer* s);
  virtual std::uint32_t OnParseRecordFromClient(KySessionSingleServer* s);
  virtual std::uint32_t OnParseCommandFromClient(KySessionSingleServer* s, unsigned char* p,
                                                 std::uint32_t n);
  virtual std::uint32_t OnParseClientInitInfo(KySessionSingleServer* s, unsigned char* p,
                                              std::uint32_t n);
  virtual std::uint32_t OnParseSystemLogin(KySessionSingleServer* s, unsigned char* p,
                                           std::uint32_t n);
  virtual std::uint32_t OnParsePortalLogin(KySessionSingleServer* s, unsigned char* p,
                                           std::uint32_t n);
  virtual std::uint32_t OnParseSystemLoginNext(KySessionSingleServer* s, unsigned char* p,
                                               std::uint32_t n);
  virtual std::uint32_t OnParseSystemLoginOneStep(KySessionSingleServer* s, unsigned char* p,
                                                  std::uint32_t n);
  virtual std::uint32_t OnParseDefaultPassword(KySessionSingleServer* s, unsigned char* p,
                                               std::uint32_t n);
  virtual std::uint32_t OnParseQssLogin(KySessionSingleServer* s, unsigned char* p,
                                        std::uint32_t n);
  virtual std::uint32_t OnParseQssLDAPLogin(KySessionSingleServer* s, unsigned char* p,
                                            std::uint32_t n);
  virtual std::uint32_t OnParseQssPasscodeAnswer(KySessionSingleServer* s, unsigned char* p,
                                                 std::uint32_t n);
  virtual std::uint32_t OnParseHangup(KySessionSingleServer* s, unsigned char* p,
                                      std::uint32_t n);
  virtual std::uint32_t WarnUserAndClose(KySession* s);

  // Readies the handler for a new guest.
  void Create();
  bool GuestSupportsPassword64() const { return m_GuestBuild > 2016113; }
  // The user name the guest gave ("" when none), copied under its lock: the
  // confirm-access question and the file manager's callbacks read it on
  // threads of their own while the event loop may set it.
  std::string UserName() const;
  static unsigned GetMaxInvalidLogins() { return 3; }
  unsigned GetFailedLogins() const { return m_FailedLogins; }

  // What the guest announced in its init record.
  std::uint8_t GetGuestOsType() const { return m_GuestOsType; }
  std::uint32_t GetGuestBuild() const { return m_GuestBuild; }
  const char* GetGuestDigits() const { return m_GuestDigits; }
  std::uint32_t GetGuestFlmx() const { return m_GuestFLMX; }
  bool IsLoginDone() const { return m_LoginDone.load(); }
  // Bytes 2-3 of the guest's init record: the largest record it takes, plus 2.
  std::uint16_t GetGuestBufferParam() const { return m_GuestBufferParam; }
  // Extra-information commands of a remote-control guest.
  std::uint32_t GetRemoteControlCount() const { return m_RcCount.load(); }
  void SetLoginDone(bool done) { m_LoginDone = done; }

  // The login time-out: started when the session opens, it closes a session
  // whose guest sent no init record, or completed no login, in time.
  void StartLoginTimeout(KySessionSingleServer* s);
  // A login ended (successfully or finally): the time-out does nothing more.
  void EndLoginWait();
  // Stops the time-out thread and waits for it.
  void StopLoginTimeout();
  // The time a guest has for its init record and for its login.
  static void SetLoginTimeoutForTesting(std::chrono::milliseconds timeout);
  // A local account's check (user name, password; the fail delay to hold a
  // refusal for): true when accepted. Runs on a login worker.
  using AccountCheck = std::function<bool(const std::string& user, const std::string& password,
                                          std::chrono::milliseconds* failDelay)>;
  // Puts a check in place of PAM (an empty one: PAM again).
  static void SetAccountCheckForTesting(AccountCheck check);

  // A portal permission request failed: the guest is told why; an invalid
  // login counts as a failed login, every other error ends the session.
  void HandleGettingPortalUserPermissionsError(KySessionSingleServer* s,
                                               const boost::system::error_code& error);
  // The answer of a portal permission request (on the controller's thread):
  // completes the record and hands it to the session through the application.
  static void GetPortalUserPermissionsDone(const boost::system::error_code& error,
                                           const HostPortalConnection::AuthorizationInfo& info,
                                           sessionserver::PortalPermissionsData* data,
                                           std::uint8_t guestType);
  // The session took the answer of the portal permission request.
  void PortalAnswerArrived() { m_PortalRequestPending = false; }

  // A login check made on a login worker came back (on the event thread):
  // admission, rejection (told and counted now; an account check's answered
  // after the fail delay PAM asked for) or the next step. A closing session
  // gets no answer and leaves the outcome untaken (a refusal is then told
  // as the guest's who left).
  void LoginCheckDone(KySessionSingleServer* s, sessionserver::SecurityServerOutcome& outcome);
  // The result the security-server answer to the guest carries.
  int GetQssResult() const { return m_QssResult.load(); }
  // A login check is waiting, running or its result not yet applied (a
  // check dropped unrun because its session ended is none).
  bool LoginCheckRunning() const { return m_QssBusy.load() && !m_CheckUnderWay.expired(); }

  // Admission after a successful login.
  void Admit(KySessionSingleServer* s);
  // A login was accepted: the session takes one of the host's guest places.
  // Without one the login is refused (with `refusal`, a session event, when
  // not 0), logged and the session closes; false then.
  bool TakeGuestPlace(KySessionSingleServer* s, unsigned refusal);
  // A guest's login was admitted (every kind of login): logged, and its
  // connection counted as logged in.
  void LoginAdmitted(KySessionSingleServer* s, const char* how);
  // The guest's peer address (empty when its line has none) and the text
  // log lines about its login carry: peer address, access mode, user name.
  const std::string& GetPeerAddress() const { return m_PeerAddress; }
  std::string LoginContext(KySessionSingleServer* s) const;
  // The peer address as the log of logins counts its lines ("unknown").
  std::string PeerForLog() const;
  // The session ends: a guest that did not log in gives its connection the
  // set-up time again.
  void GuestLeft(KySessionSingleServer* s);
  // The delay of a held login is over: a login the failed-login back-off
  // held is parsed now, an account check's refusal is answered (it was told
  // and counted when it was decided).
  void ReleaseHeldLogin(KySessionSingleServer* s);
  // A rejected credential: told and counted, then another try or the end of
  // the session.
  void FailedLogin(KySessionSingleServer* s, unsigned retrySession, unsigned retryApp,
                   unsigned final);

 protected:
  // Whether a command may run in the session's access mode and status.
  bool CommandAllowed(KySessionSingleServer* s, std::uint8_t code);
  // Whether a login carrying a secret may run on this session.
  bool SecretLoginAllowed(KySessionSingleServer* s);
  // Checks a local account through the PAM service (on a login worker):
  // true when accepted; `failDelay` gets the time PAM asks to hold a refusal.
  static bool ValidateAccount(const std::string& service, const std::string& user,
                              const std::string& password, std::chrono::milliseconds* failDelay);

 private:
  void LoginTimeoutThread(KySessionSingleServer* s);
  // Whether a run of commands takes its caller a step further on before
  // its login (its first init record, its credentials).
  bool StepBeforeLogin(const unsigned char* run, std::uint32_t total) const;
  // Parses a run of commands (up to its zero byte or its end).
  std::uint32_t ParseRun(KySessionSingleServer* s, unsigned char* run, std::uint32_t total);
  // Holds a login back while the failed-login back-off asks for a delay;
  // true when it was held (or refused) and is not to be parsed now.
  bool HoldLogin(KySessionSingleServer* s, unsigned char* p, std::uint32_t n);
  // A failed login of this session: counted once per session.
  void CountFailedSession(KySessionSingleServer* s);
  // The user name the back-off counts a failed login of for (system
  // accounts' only).
  std::string BackoffUser(KySessionSingleServer* s) const;
  void LogRefused(KySessionSingleServer* s, const char* what);
  // A rejected credential: its try is counted, its refusal told and counted
  // by the back-off; true when it was the last try (the guest is locked out).
  bool TellFailedLogin(KySessionSingleServer* s);
  // The answer to a rejected credential told before: another try, or (the
  // last) the end of the session.
  void AnswerFailedLogin(KySessionSingleServer* s, bool last, unsigned retrySession,
                         unsigned retryApp, unsigned final);
  // Runs one login check (an account check or a security-server call) on a
  // login worker, its outcome handed back to the session's event loop; false
  // (and the session closing) when a check is still running or the workers
  // take no more. A check that waits is dropped unrun once the session
  // ends, and may be dropped for another address's check (the outcome then
  // comes back marked refused).
  bool StartLoginCheck(KySessionSingleServer* s,
                       std::function<void(sessionserver::SecurityServerOutcome*)> call);
  // The workers took no more checks, or dropped this session's waiting
  // check for another address's: the login is refused and the session
  // closes.
  void RefuseForBusyWorkers(KySessionSingleServer* s);
  // A local account's check with the guest's credentials.
  void StartAccountCheck(KySessionSingleServer* s, const std::string& user,
                         const std::string& password, const std::string& domain, bool oneStep);
  // An account check's outcome: admission, or a refusal told and counted
  // now and answered now or after PAM's fail delay.
  void AccountCheckDone(KySessionSingleServer* s,
                        const sessionserver::SecurityServerOutcome& outcome);
  // The answer to an account check's refusal.
  void AnswerAccountRefusal(KySessionSingleServer* s, bool oneStep, bool last);
  void QssAdmit(KySessionSingleServer* s, const sessionserver::SecurityServerOutcome& outcome);
  void QssReject(KySessionSingleServer* s, const sessionserver::SecurityServerOutcome& outcome);
  void QssWinNtStepDone(KySessionSingleServer* s,
                        const sessionserver::SecurityServerOutcome& outcome);
  void AdmitWithoutLogin(KySessionSingleServer* s);
  void LoadRole(KySessionSingleServer* s, const std::string& user);
  std::uint32_t Refuse(KySessionSingleServer* s, const char* warning);

  std::uint32_t m_GuestBuild = 0;
  std::uint32_t m_InitClearedWord = 0;
  std::uint8_t m_InitClearedByte = 0;
  std::uint8_t m_Flmx4000 = 0;
  std::uint16_t m_GuestBufferParam = 1024;
 protected:
  std::atomic<std::uint32_t> m_RcCount{0};

 private:
  std::uint16_t m_GuestFLM = 0;
  std::uint32_t m_GuestFLMX = 0;
  std::uint32_t m_GuestFLMX2 = 0;
  char m_GuestDigits[3] = {'0', '0', '0'};
  std::atomic<bool> m_LoginDone{false};
  // Set on the event loop (SetUserName); read there freely, elsewhere only
  // through UserName().
  void SetUserName(std::string user);
  mutable std::mutex m_UserNameLock;
  std::string m_UserName;
  std::string m_Domain;
  bool m_WindowsFirstStep = true;
  unsigned m_FailedLogins = 0;
  std::atomic<bool> m_InitSeen{false};
  std::uint8_t m_GuestOsType = 0;
  // A login check is under way (one at a time). Security-server logins: the
  // result for the guest, the handle of a login waiting for its passcode,
  // and the Windows exchange between its steps.
  std::atomic<bool> m_QssBusy{false};
  // Held by the check under way until it has run or been dropped.
  std::weak_ptr<void> m_CheckUnderWay;
  std::atomic<int> m_QssResult{0};
  std::uint8_t m_QssHandle[16] = {};
  std::uint32_t m_WinNtContext = 0;
  std::string m_WinNtState;
  // A portal permission request is outstanding.
  std::atomic<bool> m_PortalRequestPending{false};

  // The guest's peer address, whether its session counted as opened on its
  // connection, whether its failed logins were counted.
  std::string m_PeerAddress;
  std::atomic<bool> m_GuestCounted{false};
  // Shared with the login check under way, which counts the failure itself
  // when no session takes its refusal.
  std::shared_ptr<std::atomic<bool>> m_FailureCounted = std::make_shared<std::atomic<bool>>(false);
  // A login held back by the failed-login back-off (under m_TimeoutLock):
  // its command, when it is released, and how long the login time-out is
  // put off for it; whether a login is held or being parsed after its hold.
  std::vector<unsigned char> m_HeldLogin;
  // An account check's refusal held for PAM's fail delay (told and counted
  // already): the login's form, and whether it locks the guest out.
  struct HeldRefusal {
    bool oneStep = false, last = false;
  };
  std::optional<HeldRefusal> m_HeldAnswer;
  bool m_HeldPending = false;
  std::chrono::steady_clock::time_point m_HeldUntil;
  std::chrono::milliseconds m_TimeoutExtension{0};
  std::atomic<bool> m_HeldBusy{false};

  // Login time-out.
  std::mutex m_TimeoutLock;
  std::condition_variable m_TimeoutWake;
  bool m_LoginWaitEnded = false;
  bool m_StopTimeout = false;
  std::thread m_TimeoutThread;
};
