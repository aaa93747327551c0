// The host's end of one guest connection: a point-to-point session that
// listens for a guest and carries its login, the confirmation of access and
// later the remote-control traffic. It holds what the host decided about the
// guest (status, access mode, feature words, login challenge, log names),
// sends the host's records and runs the session's events on the
// application's event loop.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/util/repeat_summary.hpp"
#include "framework/kysessionsingle.hpp"
#include "sessionserver/guest_records.hpp"

class KyHandlerSessionServer;
namespace sessionserver {
struct PortalPermissionsData;
}
class KyEvent;

class KySessionSingleServer : public KySessionSingle {
 public:
  enum Accessmode : int {
    zelvo_authentication = 0,
    zelvo_individual_authentication = 1,
    system_authentication = 2,
    portal_access_rights = 3,
    security_server_authentication = 4,
  };
  // Session status values of a guest session.
  enum ServerStatus : int {
    kWaitDispatch = 4,
    kDispatchReceived = 5,
    kDispatchAnswered = 6,
    kLoginExpected = 7,
    kSystemLogin = 8,
    kConfirmWait = 9,
    kGuestLeftConfirm = 10,
    kAccessRefused = 11,
    kConfirmWithdrawn = 12,
    kAdmitted = 13,
    kTransmitting = 14,
    kToClose = 1025,
    kRcClosing = 1031,
    kServerClosing = 1032,
  };
  // Session events.
  enum Event : unsigned {
    kEvDispatchAccept = 12002,
    kEvDispatchRefuse = 12003,
    kEvSendInit = 12004,
    kEvLoginOk = 12005,
    kEvNtRetry = 12006,
    kEvNtCancel = 12007,
    kEvNtFinal = 12008,
    kEvLoginRefused = 12009,
    kEvLoginRetry = 12011,
    kEvLoginOk2 = 12012,
    kEvPasswordOk = 12013,
    kEvPasswordRetry = 12014,
    kEvPasswordFinal = 12015,
    kEvPasswordRefused = 12016,
    kEvPortalRetry = 12018,
    kEvPortalFinal = 12019,
    kEvClose = 12021,
    kEvPortalPermissions = 12022,
    kEvLoginCheckDone = 12030,
    kEvQssAnswer = 12034,
    kEvOpened = 12026,
    kEvConfirm = 12028,
    kEvQssIncompatible = 12029,
    kEvQssAsk = 12033,
    kEvErrorInitAndClose = 12067,
    kEvConfirmAnswer = 12056,
    kEvHeldLogin = 12071,
  };

  static constexpr unsigned kBufferSize = 20000;

  explicit KySessionSingleServer(KyHandlerSessionServer* handler);
  KySessionSingleServer(KySessionSingleServer* model, KyHandlerSessionServer* handler);
  ~KySessionSingleServer() override;

  const char* GetRuntimeClass() override { return "KySessionSingleServer"; }
  bool ProcessEventI(KyEvent* event) override;
  int Receive(std::uint32_t length, unsigned char* buffer) override;
  bool init_sent() override { return m_InitSent.load(); }

  // Readies the session for a new guest.
  void Create(KyHandlerSessionServer* handler);
  // Allocates the buffers and listens; true on failure.
  bool Open();
  int CloseI(bool notify, bool force) override;

  // Status.
  int GetServerStatus() { return static_cast<int>(GetStatus()); }
  virtual void SetStatus(int status);
  // Set once the session closes (a closing status) or goes, never cleared:
  // work done for the session on other threads looks at it to know whether
  // it is still wanted, even after the session is gone.
  std::shared_ptr<const std::atomic<bool>> EndedFlag() const { return m_Ended; }

  // Access mode.
  void SetAccessMode(Accessmode mode) { m_AccessMode = mode; }
  Accessmode GetAccessMode() const { return m_AccessMode.load(); }

  // Feature words.
  virtual std::uint32_t GetFeatureFlags();
  virtual std::uint32_t GetFeatureFlagsEx();
  virtual std::uint32_t GetFeatureFlagsEx2();
  void SetFeatureFlags(std::uint32_t v) { m_FLM = v; }
  void SetFeatureFlagsEx(std::uint32_t v) { m_FLMX = v; }
  void SetFeatureFlagsEx2(std::uint32_t v) { m_FLMX2 = v; }
  virtual bool IsRemoteManagementSupported() { return false; }
  virtual void RemoveUnsupportedFeatureFlags();
  virtual void ResetToImplementedFeatureFlags();
  void RemoveAccessFeatureFlags();
  bool GetConfirmAccess() const { return (m_FLM.load() & 0x400) != 0; }
  static bool GetConfirmAccessViaEmail(std::uint32_t portalFlags) { return portalFlags & 1; }

  // The login challenge (made by the first init record).
  const std::uint8_t* GetChallenge() const { return m_Challenge; }
  bool ChallengeMade() const { return m_ChallengeMade; }
  // Copies a guest's seed over the first bytes of the challenge.
  void SeedChallenge(const std::uint8_t* seed, std::size_t length);

  // Names.
  void SetClientName(const std::string& name);
  void SetLogNames(const char* a, const char* c, const char* l);
  void SetLogAuthUser(const char* user);
  std::string GetClientName();
  std::string GetLogClientName();
  void SetPortalURL(const std::string& url);
  void SetGuestPortalToken(const std::string& token);
  const std::string& GetQRCSessionId() const { return m_QrcSessionId; }
  // Withdraws an open e-mail confirmation at the portal with this reason
  // (once: the request no longer counts as open afterwards).
  void CancelEmailConfirmation(int reason);
  bool EmailConfirmationPending() const { return m_EmailConfirmPending.load(); }
  // The portal answered the e-mail confirmation: it no longer counts as open
  // (nothing is withdrawn at the portal). True when it was open.
  bool ClearEmailConfirmationPending() { return m_EmailConfirmPending.exchange(false); }
  // The local user is being asked to confirm this guest's access.
  bool LocalConfirmationPending() const { return m_LocalConfirmPending.load(); }
  // The trimmed call name of the guest.
  std::string GetTrimmedCallName() const;
  // The identity written at the start of log lines.
  std::string Identity() const;

  // Whether the guest's records travel through the session's encryption
  // stream (the session switched to stream mode).
  bool IsStreamSession() const { return GetModeRecv() == 1; }
  // A guest on the record transport while the host allows only streams: its
  // init record carries the refusal and nothing after it counts.
  bool RecordTransportRefused();

  // The transport devices whose lines deliver every record themselves (TCP
  // line 11, 14 and 20): on them the host may leave resending to the line.
  static bool IsReliableLineDevice(unsigned device) {
    return device == 11 || device == 14 || device == 20;
  }

  // Records to the guest.
  // Answers the dispatch record; a refusal (code 0) is logged with
  // `refusal`, the reason (default: the host serves no further guest).
  // Repeats of one refusal from one address within 10 s are counted, not
  // logged one by one.
  int SendDispatch(std::uint8_t code, const char* text, const char* refusal = nullptr);
  // The summary of repeated session refusals (and of sessions ended to make
  // room for others): a stranger who calls again and again must not fill
  // the log. Whoever has a periodic wake-up logs its Ended() lines, so the
  // last burst is summarised without a further refusal.
  static RepeatSummary& Refusals();
  int SendInit(const boost::system::error_condition& error, bool noConfirm);
  int SendPasswordAnswer(std::uint32_t code);
  int SendPortalLoginAnswer(std::uint32_t code);
  int SendConfirmAccessAnswer(std::uint32_t code);
  int SendLoginAnswer(std::uint32_t code);
  int SendNtLoginAnswer(std::uint32_t code);
  int SendQssAnswer(std::uint32_t code);
  int SendQssAnswer2FactorRequestPasscode(std::uint32_t code);
  void SetSecurityServerText(const std::string& text);
  int SendChat(const char* text);
  int SendChat(int character);
  int SendChatInfo(std::uint32_t state);
  int SendChatExRaw(const unsigned char* text, const void* font);
  int SendCryptStatus();
  bool SendData(const unsigned char* data, std::uint32_t length);

  // Reports a message of the handler's table to the application.
  void Report(unsigned id, const char* p1 = nullptr, const char* p2 = nullptr);
  // Logs "Emit ServerCloseSession." and posts the close event to the session.
  void EmitClose();
  // Posts an event to this session / to the application.
  void PostToSelf(unsigned type, unsigned major = 0);
  static void PostToApp(KyEvent* event);

  // The watchdog's pause between two looks at the status (tests shorten it).
  static void SetWatchdogPauseForTesting(unsigned milliseconds);
  // How long a record waits for its send buffer (tests shorten it).
  static void SetSendWaitForTesting(unsigned milliseconds);

 protected:
  void InternalReceivePost(Block* block) override;
  // Close step after the transport let go of the session's blocks and before
  // its buffers are freed: threads that use the buffers end here.
  virtual void OnBuffersReleasing() {}
  // Held by whoever fills the session's send buffers for a long run (the
  // screen loop); the close takes it after OnBuffersReleasing.
  std::mutex& SendLock() { return m_SendLock; }
  // The send buffer for one of the host's records, sent from the event loop
  // or a thread of the session: the record waits for its buffer only so long
  // (a guest that takes no data holds the buffer with its send). A buffer not
  // free in time ends the session, as a record that never goes out leaves
  // the guest's exchange with the host broken. Null then, as when the
  // session's sends ended or the buffers do not hold `size`.
  unsigned char* TakeSendBuffer(unsigned char** block, unsigned size);
  void InternalSendPost(Block* block) override;

  // Records handed to the transport whose sends have not completed; a close
  // lets them finish first, so that a last answer reaches the guest and no
  // block of the session is still with the transport when it goes.
  std::atomic<int> m_SendsInFlight{0};

  // Stream receive: whether the next completion carries a record's body,
  // and the length the guest announced for it.
  std::atomic<bool> m_StreamBodyNext{false};
  std::uint16_t m_StreamBodyLength = 0;

 private:
  bool SendRecord(const std::uint8_t* data, std::size_t length, bool appendNull);
  KyHandlerSessionServer* ServerHandler() const;
  void StartLocalConfirmation();
  void ConfirmAnswerSteps();
  // Applies the answer of the portal permission request and frees it.
  void ApplyPortalPermissions(sessionserver::PortalPermissionsData* data);
  void Watchdog();
  void JoinHelpers();
  void RebuildLogName();

  std::atomic<std::uint32_t> m_FLM{0}, m_FLMX{0}, m_FLMX2{0};
  std::atomic<Accessmode> m_AccessMode{zelvo_authentication};
  std::uint8_t m_Challenge[sessionserver::kChallengeLength] = {};
  bool m_ChallengeMade = false;
  std::atomic<bool> m_InitSent{false};
  const std::shared_ptr<std::atomic<bool>> m_Ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> m_DestructorClose{false};
  std::atomic<bool> m_LocalConfirmStarted{false};
  std::atomic<bool> m_LocalConfirmPending{false};
  std::atomic<bool> m_EmailConfirmPending{false};


  std::mutex m_Names;
  std::string m_ClientName, m_LogClientName, m_PartA, m_PartU, m_PartC, m_PartL;
  std::string m_PortalUrl, m_GuestPortalToken, m_QrcSessionId, m_SecurityServerText;

  std::mutex m_SendLock;
  // Confirmation of access: the thread that asks the local user and the
  // watchdog that keeps the guest alive meanwhile; both end by close.
  std::mutex m_Helpers;
  std::thread m_Asker, m_Watchdog;
  std::condition_variable m_WatchdogWake;
  bool m_StopWatchdog = false;
};
