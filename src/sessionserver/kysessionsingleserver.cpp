#include "sessionserver/kysessionsingleserver.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/core/h2g_error.hpp"
#include "base/core/kydebug.hpp"
#include "base/util/log_text.hpp"
#include "base/util/string_utils.hpp"
#include "base/util/uuid.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "sessionserver/host_operations.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/portal_login.hpp"
#include "sessionserver/security_server_login.hpp"

using sessionserver::GetHostOperations;

namespace {

std::atomic<unsigned> gWatchdogPauseMs{1000};
// A record waits this long for its send buffer.
std::atomic<unsigned> gSendWaitMs{10000};

// A send buffer large enough for every record of this file.
constexpr unsigned kRecordBuffer = 4096;

}  // namespace

void KySessionSingleServer::SetWatchdogPauseForTesting(unsigned milliseconds) {
  gWatchdogPauseMs = milliseconds;
}

void KySessionSingleServer::SetSendWaitForTesting(unsigned milliseconds) {
  gSendWaitMs = milliseconds;
}

KySessionSingleServer::KySessionSingleServer(KyHandlerSessionServer* handler)
    : KySessionSingle(nullptr, nullptr) {
  Create(handler);
}

KySessionSingleServer::KySessionSingleServer(KySessionSingleServer*,
                                             KyHandlerSessionServer* handler)
    : KySessionSingleServer(handler) {}

KySessionSingleServer::~KySessionSingleServer() {
  kyDebug("~KySSSs %p ", static_cast<void*>(this));
  *m_Ended = true;
  WaitForCloseThreads();
  m_DestructorClose = true;
  KySessionSingle::Close(true);
  JoinHelpers();
  kyDebug("~KySSSe %p ", static_cast<void*>(this));
}

void KySessionSingleServer::Create(KyHandlerSessionServer* handler) {
  m_InitSent = false;
  SetStatus(0);
  SetHandler(handler);
  m_ChallengeMade = false;
  m_QrcSessionId = GenerateUUID();
  m_EmailConfirmPending = false;
  m_LocalConfirmStarted = false;
  ResetToImplementedFeatureFlags();
}

bool KySessionSingleServer::Open() {
  kyDebug("KySSSop 0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
  if (AllocSendBuffers(kBufferSize) != 0 || AllocReceiveBuffers(kBufferSize) != 0) {
    Report(0);
    return true;
  }
  if (Listen(nullptr) == 0) SetStatus(kWaitDispatch);
  Report(1);
  return false;
}

void KySessionSingleServer::SetStatus(int status) {
  // Closing is one way: a status below the closing values never replaces
  // one of them (a login step racing with a close would revive the session),
  // and a closing step never replaces a later one (an order to close that
  // comes while the close runs would let the session send again).
  if (status < 1024)
    CheckSetStatus(INT_MIN, 1023, status);
  else
    CheckSetStatus(INT_MIN, status, status);
  if (GetServerStatus() > 1023) *m_Ended = true;
}

KyHandlerSessionServer* KySessionSingleServer::ServerHandler() const {
  KyHandlerSession* h = GetHandler();
  return h != nullptr && Ky::IsLive(h) ? static_cast<KyHandlerSessionServer*>(h) : nullptr;
}

// ---------------------------------------------------------------------------
// Feature words

namespace {
void TraceWord(const char* title, std::uint32_t v) {
  kyDebug("\r\n%s[%02X%02X%02X%02X] %d bytes\n", title, v & 0xFF, (v >> 8) & 0xFF,
          (v >> 16) & 0xFF, v >> 24, 4);
}
}  // namespace

std::uint32_t KySessionSingleServer::GetFeatureFlags() {
  TraceWord("GetFeatureFlags", m_FLM);
  return m_FLM;
}
std::uint32_t KySessionSingleServer::GetFeatureFlagsEx() {
  TraceWord("GetFeatureFlagsEx", m_FLMX);
  return m_FLMX;
}
std::uint32_t KySessionSingleServer::GetFeatureFlagsEx2() {
  TraceWord("GetFeatureFlagsEx", m_FLMX2);
  return m_FLMX2;
}

void KySessionSingleServer::ResetToImplementedFeatureFlags() {
  m_FLM = 0x740FC39Eu;
  m_FLMX = 0x20082202u;
  m_FLMX2 = 0x4000u;
  // This platform reports no monitor layout the guest could switch between.
  QLOG_INFO(kkit_logger()) << Identity() << "no support for changing monitor";
  m_FLMX2 |= 0x12000u;
  kyDebug("\r\nAfter ResetToImplementedFeatureFlags() FLM:0x%x FLMX:0x%x FLMX2:0x%x ",
          m_FLM.load(), m_FLMX.load(), m_FLMX2.load());
}

void KySessionSingleServer::RemoveUnsupportedFeatureFlags() {
  kyDebug("\r\nBefore RemoveUnsupportedFeatureFlags() FLM:0x%x FLMX:0x%x FLMX2:0x%x ",
          m_FLM.load(), m_FLMX.load(), m_FLMX2.load());
  m_FLM &= 0xF48FCF9Fu;
  m_FLMX &= 0xFF8832E6u;
  if (!IsRemoteManagementSupported()) m_FLMX &= ~0x00800000u;
  m_FLMX &= 0xF0FFFFFFu;
  m_FLMX2 &= 0x7FFFF420u;
  kyDebug("\r\nAfter  RemoveUnsupportedFeatureFlags() FLM:0x%x FLMX:0x%x FLMX2:0x%x ",
          m_FLM.load(), m_FLMX.load(), m_FLMX2.load());
}

void KySessionSingleServer::RemoveAccessFeatureFlags() {
  m_FLMX2 &= ~0x4000u;
  m_FLM &= 0xDFFCBCFFu;
}

void KySessionSingleServer::SeedChallenge(const std::uint8_t* seed, std::size_t length) {
  if (seed == nullptr) return;
  std::memcpy(m_Challenge, seed, length < sizeof m_Challenge ? length : sizeof m_Challenge);
}

// ---------------------------------------------------------------------------
// Names

std::string KySessionSingleServer::GetTrimmedCallName() const {
  return trim_spaces(std::string(GetCallName(), strnlen(GetCallName(), 32)));
}

std::string KySessionSingleServer::Identity() const {
  return "(" + std::to_string(const_cast<KySessionSingleServer*>(this)->GetSessionId()) + ") ";
}

void KySessionSingleServer::SetClientName(const std::string& name) {
  std::lock_guard<std::mutex> g(m_Names);
  m_ClientName = name;
}
std::string KySessionSingleServer::GetClientName() {
  std::lock_guard<std::mutex> g(m_Names);
  return m_ClientName;
}
std::string KySessionSingleServer::GetLogClientName() {
  std::lock_guard<std::mutex> g(m_Names);
  return m_LogClientName;
}
void KySessionSingleServer::SetPortalURL(const std::string& url) {
  std::lock_guard<std::mutex> g(m_Names);
  m_PortalUrl = url;
}
void KySessionSingleServer::SetGuestPortalToken(const std::string& token) {
  std::lock_guard<std::mutex> g(m_Names);
  m_GuestPortalToken = token;
}

namespace {
std::string LogTemplate() {
  sessionserver::HostOperations* ops = GetHostOperations();
  return ops != nullptr ? ops->GetLogCustomGuestName() : std::string();
}
}  // namespace

void KySessionSingleServer::RebuildLogName() {
  const std::string tmpl = LogTemplate();
  const FormatPair pairs[] = {{'A', m_PartA.c_str()},
                              {'U', m_PartU.c_str()},
                              {'C', m_PartC.c_str()},
                              {'I', m_ClientName.c_str()},
                              {'L', m_PartL.c_str()}};
  m_LogClientName.clear();
  format_string(m_LogClientName, tmpl.c_str(), '%', pairs, 5);
}

void KySessionSingleServer::SetLogNames(const char* a, const char* c, const char* l) {
  const std::string tmpl = LogTemplate();
  std::lock_guard<std::mutex> g(m_Names);
  if (m_ClientName.empty() && a != nullptr && *a != 0) m_ClientName = a;
  if (tmpl.empty()) {
    m_LogClientName = m_ClientName;
    return;
  }
  m_PartA = trim_spaces(a != nullptr ? a : "");
  m_PartC = trim_spaces(c != nullptr ? c : "");
  m_PartL = trim_spaces(l != nullptr ? l : "");
  m_PartU = trim_spaces(m_ClientName);
  RebuildLogName();
}

void KySessionSingleServer::SetLogAuthUser(const char* user) {
  if (LogTemplate().empty()) return;
  std::lock_guard<std::mutex> g(m_Names);
  m_PartU = trim_spaces(user != nullptr && *user != 0
                            ? std::string(user)
                            : std::string(GetCallName(), strnlen(GetCallName(), 32)));
  RebuildLogName();
}

// ---------------------------------------------------------------------------
// Records to the guest

unsigned char* KySessionSingleServer::TakeSendBuffer(unsigned char** block, unsigned size) {
  const unsigned wait = gSendWaitMs.load();
  NoBuffer why = NoBuffer::kNone;
  unsigned char* buffer = GetNextSendBuffer(block, size, wait, &why);
  if (why == NoBuffer::kTimedOut && GetServerStatus() <= 1024) {
    QLOG_WARNING(kkit_logger()) << Identity() << "No send buffer free within " << wait
                                << " ms: the guest takes no data. Closing session.";
    SetStatus(kToClose);
    EmitClose();
  }
  return buffer;
}

bool KySessionSingleServer::SendRecord(const std::uint8_t* data, std::size_t length,
                                       bool appendNull) {
  unsigned char* block = nullptr;
  if (length + 2 > kRecordBuffer) return false;
  unsigned char* buffer = TakeSendBuffer(&block, kRecordBuffer);
  if (buffer == nullptr) return false;
  std::memcpy(buffer, data, length);
  const unsigned n = static_cast<unsigned>(length);
  // A record the session drops (not open, or closing) completes nothing.
  const unsigned status = GetStatus();
  const bool submits = status >= 1 && status <= static_cast<unsigned>(kToClose);
  if (submits) ++m_SendsInFlight;
  const bool sent =
      (appendNull ? AppendNullAndSend(buffer, n, block) : Send(buffer, n, block, true)) == 0;
  if (submits && !sent) --m_SendsInFlight;
  return sent;
}

void KySessionSingleServer::InternalSendPost(Block* block) {
  if (m_SendsInFlight.load() > 0) --m_SendsInFlight;
  KySessionSingle::InternalSendPost(block);
}

RepeatSummary& KySessionSingleServer::Refusals() {
  static RepeatSummary summary(std::chrono::seconds(10), 256);
  return summary;
}

int KySessionSingleServer::SendDispatch(std::uint8_t code, const char* text, const char* refusal) {
  kyDebug("\r\nKySessionSingleServer::SendDispatch()...");
  if (code == 0) {
    KyHandlerSessionServer* h = ServerHandler();
    const std::string reason = refusal != nullptr ? refusal : "the host serves no further guest";
    std::vector<std::string> ended;
    const bool full = Refusals().Note("Sessions refused (" + reason + ")",
                                      h != nullptr ? h->GetPeerAddress() : std::string(), &ended);
    for (const std::string& line : ended) QLOG_WARNING(kkit_logger()) << line;
    if (full)
      QLOG_WARNING(kkit_logger()) << Identity() << "Session refused: " << reason << " ("
                                  << (h != nullptr ? h->LoginContext(this) : std::string()) << ")";
  }
  std::uint16_t version = 5;
  if (GetModeRecv() == 1) {
    version = 6;
    SetStreamRecordLengthSize(-2);
  }
  const std::vector<std::uint8_t> r = sessionserver::BuildDispatchAnswer(code, version, text);
  SetStatus(kDispatchAnswered);
  unsigned char* block = nullptr;
  unsigned char* buffer = TakeSendBuffer(&block, kRecordBuffer);
  if (buffer == nullptr) return 1;
  std::memcpy(buffer, r.data(), r.size());
  // A stream session switches both directions to its streams once this
  // answer has gone out in record form; the guest's key comes first, which
  // its machine computes before it sends anything.
  if (version == 6) SetModeSend(1);
  if (version == 6 && code != 0) CallerComputesKeyNext();
  // The guest sends its init record as soon as it has the answer: the
  // receive for it is queued first, or the transport finds none and drops
  // the record until the guest sends it again.
  if (GetModeRecv() == 0) Receive(0, nullptr);
  return Send(buffer, static_cast<unsigned>(r.size()), block, true);
}

int KySessionSingleServer::SendInit(const boost::system::error_condition& error, bool noConfirm) {
  m_InitSent = true;
  KyHandlerSessionServer* h = ServerHandler();
  sessionserver::InitRecordFields f;
  f.error = error;
  if (h != nullptr) {
    f.guestOsType = h->GetGuestOsType();
    f.guestBuild = h->GetGuestBuild();
    std::memcpy(f.guestDigits, h->GetGuestDigits(), 3);
  }
  sessionserver::HostOperations* ops = GetHostOperations();
  if (RecordTransportRefused()) {
    f.error = h2g_error::disallowed_65_compatilibility;
    Report(9);
  }
  // A guest told that it is refused gets no further: the session ends once
  // the record is out, and what the guest sends meanwhile is not read.
  const bool refused = static_cast<bool>(f.error);
  const bool closeHere = refused && GetServerStatus() < kToClose;
  if (closeHere) SetStatus(kToClose);
  RemoveUnsupportedFeatureFlags();
  if (!m_ChallengeMade) {
    if (!sessionserver::MakeChallenge(m_Challenge)) {
      QLOG_ERROR(kkit_logger()) << Identity() << "No random challenge. Closing session.";
      EmitClose();
      return 1;
    }
    m_ChallengeMade = true;
  }
  f.flm = m_FLM;
  f.flmx = GetFeatureFlagsEx();
  f.flmx2 = m_FLMX2;
  f.challenge = m_Challenge;
  f.receiveBufferSize = static_cast<std::uint16_t>(GetReceiveBufferAllocatedLength());
  f.retransmissionsDisabled = ops != nullptr && ops->RetransmissionsDisabled();
  f.securityServerBit80 = ops != nullptr && (ops->SecurityServerCapabilities(false) & 0x80);
  f.noConfirm = noConfirm;
  f.portalMode = m_AccessMode == portal_access_rights;
  {
    std::lock_guard<std::mutex> g(m_Names);
    f.portalUrl = m_PortalUrl;
  }
  if (f.error && h != nullptr)
    QLOG_WARNING(kkit_logger()) << Identity() << "Init record with error " << f.error.value()
                                << " (" << f.error.message() << ") sent: " << h->LoginContext(this);
  std::uint32_t flmxSent = 0;
  const std::vector<std::uint8_t> r = sessionserver::BuildInitRecord(f, &flmxSent);
  // A guest that reads "retransmissions off" in the record gets none from
  // the host's transport either, on lines that deliver every record.
  KyConnection* line = GetConnection();
  if (f.retransmissionsDisabled && sessionserver::InitRecordTellsRetransmissions(f) &&
      line != nullptr && IsReliableLineDevice(line->GetKtlDevice()))
    DisableRetransmissions();
  kyDebug(" send FLM 0x%x  send FLMX 0x%x ", f.flm, flmxSent);
  kyDebug("\r\nSendInit total %d bytes ", static_cast<int>(r.size()));
  const int rc = SendRecord(r.data(), r.size(), false) ? 0 : 1;
  if (closeHere) EmitClose();
  return rc;
}

bool KySessionSingleServer::RecordTransportRefused() {
  if (GetModeRecv() != 0) return false;
  sessionserver::HostOperations* ops = GetHostOperations();
  return ops != nullptr && !ops->RecordTransportAllowed();
}

namespace {
std::vector<std::uint8_t> Two(std::uint8_t code, std::uint32_t value) {
  return {code, static_cast<std::uint8_t>(value)};
}
}  // namespace

int KySessionSingleServer::SendPasswordAnswer(std::uint32_t code) {
  const auto r = Two(0x0A, code);
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}
int KySessionSingleServer::SendPortalLoginAnswer(std::uint32_t code) {
  const auto r = Two(0x5F, code);
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}
int KySessionSingleServer::SendConfirmAccessAnswer(std::uint32_t code) {
  const auto r = Two(0x11, code);
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}
int KySessionSingleServer::SendLoginAnswer(std::uint32_t code) {
  const auto r = sessionserver::BuildLoginAnswer(static_cast<std::uint8_t>(code), GetFeatureFlags(),
                                                 GetFeatureFlagsEx());
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}
int KySessionSingleServer::SendNtLoginAnswer(std::uint32_t code) {
  const auto r = sessionserver::BuildNtLoginAnswer(static_cast<std::uint8_t>(code));
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}
void KySessionSingleServer::SetSecurityServerText(const std::string& text) {
  std::lock_guard<std::mutex> g(m_Names);
  m_SecurityServerText = text;
}

int KySessionSingleServer::SendQssAnswer(std::uint32_t code) {
  QLOG_INFO(kkit_logger()) << Identity() << code;
  sessionserver::HostOperations* ops = GetHostOperations();
  const unsigned caps = ops != nullptr ? ops->SecurityServerCapabilities(true) : 0;
  if (caps & 0x80) {
    KyHandlerSessionServer* h = ServerHandler();
    if (h != nullptr && h->GetGuestOsType() == 2) {
      // Windows guests log in with their credentials: the init record again.
      m_FLMX = (m_FLMX.load() & 0xFFF7FF3Fu) | 0xC0u;
      PostToSelf(kEvSendInit);
      return 0;
    }
    PostToSelf(kEvErrorInitAndClose, h2g_error::incompatible_qss_login.value());
    return 1;
  }
  const std::vector<std::uint8_t> r = sessionserver::BuildQssAnswer(code, caps, m_FLMX);
  if (r.empty()) return SendQssAnswer2FactorRequestPasscode(code);
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}

int KySessionSingleServer::SendQssAnswer2FactorRequestPasscode(std::uint32_t code) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(m_Names);
    text = m_SecurityServerText;
  }
  const std::vector<std::uint8_t> r = sessionserver::BuildPasscodeRequest(code, text);
  return SendRecord(r.data(), r.size(), true) ? 0 : 1;
}

int KySessionSingleServer::SendChat(const char* text) {
  if (text == nullptr) return 0;
  const std::size_t n = strnlen(text, 20);
  std::vector<std::uint8_t> r{0x0F, static_cast<std::uint8_t>(n)};
  r.insert(r.end(), text, text + n);
  SendRecord(r.data(), r.size(), false);
  return 0;
}
int KySessionSingleServer::SendChat(int character) {
  kyDebug("\r\nKySessionSingleServer::SendChat(cmd=%d<%lc><0x%04lX>)\n", 15,
          static_cast<wint_t>(character), static_cast<unsigned long>(character));
  const std::uint8_t r[3] = {0x0F, 0x01, static_cast<std::uint8_t>(character)};
  return SendRecord(r, 3, false) ? 0 : 1;
}
int KySessionSingleServer::SendChatInfo(std::uint32_t state) {
  const auto r = Two(0x10, state);
  return SendRecord(r.data(), r.size(), false) ? 0 : 1;
}
int KySessionSingleServer::SendChatExRaw(const unsigned char* text, const void* font) {
  if (text == nullptr) return 1;
  const auto r = sessionserver::BuildChatLine(text, static_cast<const std::uint8_t*>(font));
  SendRecord(r.data(), r.size(), true);
  return 0;
}
int KySessionSingleServer::SendCryptStatus() {
  kyDebug("\r\nSessionSingleServer SendCryptStatus");
  const std::uint8_t r = 0xD9;
  return SendRecord(&r, 1, false) ? 0 : 1;
}
bool KySessionSingleServer::SendData(const unsigned char* data, std::uint32_t length) {
  return SendRecord(data, length, false);
}

// ---------------------------------------------------------------------------
// Receiving

int KySessionSingleServer::Receive(std::uint32_t, unsigned char*) {
  if (GetModeRecv() == 0) return KySessionSingle::Receive(0, nullptr);
  // Stream records: a two-byte length, then the record's body.
  if (!m_StreamBodyNext.load()) {
    m_StreamBodyNext = true;
    return KySessionSingle::Receive(2, reinterpret_cast<unsigned char*>(&m_StreamBodyLength));
  }
  m_StreamBodyNext = false;
  return KySessionSingle::Receive(m_StreamBodyLength, nullptr);
}

void KySessionSingleServer::InternalReceivePost(Block* block) {
  if (GetModeRecv() == 1 && m_StreamBodyNext.load() && block->dcb.DCbRetCode == 0) {
    // The length of the next record arrived: receive its body.
    const std::uint16_t n = m_StreamBodyLength;
    if (n == 0 || n > GetReceiveBufferAllocatedLength()) {
      KyHandlerSessionServer* h = ServerHandler();
      QLOG_WARNING(kkit_logger()) << Identity()
                                  << "Invalid record length from guest. Closing session.";
      if (h != nullptr) h->WarnUserAndClose(this);
      return;
    }
    Receive(0, nullptr);
    return;
  }
  KySessionSingle::InternalReceivePost(block);
}

// ---------------------------------------------------------------------------
// Reports and events

void KySessionSingleServer::Report(unsigned id, const char* p1, const char* p2) {
  KyApp* app = kyApp();
  KyHandlerSessionServer* h = ServerHandler();
  if (app == nullptr || h == nullptr) return;
  KyMessage m(h, id, false);
  if (p1 != nullptr) m.AddParam(p1);
  if (p2 != nullptr) m.AddParam(p2);
  app->KyException(h, 1, &m);
}

void KySessionSingleServer::PostToApp(KyEvent* event) {
  KyApp* app = kyApp();
  if (app != nullptr)
    app->PostEvent(event);
  else
    delete event;
}

void KySessionSingleServer::PostToSelf(unsigned type, unsigned major) {
  PostToApp(new KyEvent(this, type, major, 0, 0u, nullptr));
}

void KySessionSingleServer::EmitClose() {
  QLOG_INFO(kkit_logger()) << Identity() << "Emit ServerCloseSession.";
  PostToSelf(kEvClose);
}

namespace {
void* CopyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
}  // namespace

bool KySessionSingleServer::ProcessEventI(KyEvent* e) {
  if (e == nullptr) return false;
  const unsigned type = e->GetType();
  switch (type) {
    case kEvDispatchAccept:
    case kEvDispatchRefuse:
      // Answered once, and only while the guest waits for it.
      if (GetServerStatus() == kDispatchReceived) SendDispatch(type == kEvDispatchAccept, nullptr);
      break;
    case kEvSendInit: SendInit(boost::system::error_condition(), !GetConfirmAccess()); break;
    case kEvLoginOk:
    case kEvLoginOk2: SendLoginAnswer(0); break;
    case kEvNtRetry: SendNtLoginAnswer(1); break;
    case kEvNtCancel: SendNtLoginAnswer(255); break;
    case kEvNtFinal:
      SendNtLoginAnswer(2);
      EmitClose();
      break;
    case kEvLoginRefused: SendLoginAnswer(3); break;
    case kEvLoginRetry: SendLoginAnswer(1); break;
    case kEvPasswordOk: SendPasswordAnswer(0); break;
    case kEvPasswordRetry: SendPasswordAnswer(1); break;
    case kEvPasswordFinal:
      SendPasswordAnswer(2);
      EmitClose();
      break;
    case kEvPasswordRefused:
      SendPasswordAnswer(3);
      EmitClose();
      break;
    case kEvPortalRetry: SendPortalLoginAnswer(1); break;
    case kEvPortalFinal:
      SendPortalLoginAnswer(2);
      EmitClose();
      break;
    case 12063:
    case 12064:
    case 12065:
      // Portal errors: authentication connection (20), authorization
      // connection (21), authorization (19).
      SendPortalLoginAnswer(type == 12063 ? 20 : type == 12064 ? 21 : 19);
      EmitClose();
      break;
    case 12036: EmitClose(); break;
    case kEvClose:
      CancelEmailConfirmation(1);
      CloseThread(true);
      break;
    case kEvLoginCheckDone: {
      // The event owns the outcome.
      auto* outcome = static_cast<sessionserver::SecurityServerOutcome*>(e->GetDataPointer());
      KyHandlerSessionServer* h = ServerHandler();
      if (h != nullptr && outcome != nullptr) h->LoginCheckDone(this, *outcome);
      break;
    }
    case kEvQssAnswer: {
      KyHandlerSessionServer* h = ServerHandler();
      if (h != nullptr) SendQssAnswer(static_cast<std::uint32_t>(h->GetQssResult()));
      break;
    }
    case kEvPortalPermissions:
      ApplyPortalPermissions(static_cast<sessionserver::PortalPermissionsData*>(e->GetDataPointer()));
      break;
    case kEvOpened: {
      KyHandlerSessionServer* h = ServerHandler();
      if (h != nullptr) h->OnOpen(this);
      break;
    }
    case kEvConfirm: StartLocalConfirmation(); break;
    case kEvHeldLogin: {
      KyHandlerSessionServer* h = ServerHandler();
      if (h != nullptr) h->ReleaseHeldLogin(this);
      break;
    }
    case kEvConfirmAnswer: {
      // The answer counts only while the question is open.
      if (GetServerStatus() == kConfirmWait) {
        const bool allowed = e->GetParamMajor() != 0;
        KyHandlerSessionServer* h = ServerHandler();
        QLOG_INFO(kkit_logger()) << Identity() << "Access confirmation: the local user "
                                 << (allowed ? "allowed" : "refused") << " guest \""
                                 << logged(GetLogClientName()) << "\" ("
                                 << (h != nullptr ? h->LoginContext(this) : std::string()) << ")";
        SetStatus(allowed ? kAdmitted : kAccessRefused);
      }
      ConfirmAnswerSteps();
      break;
    }
    case kEvQssIncompatible: SendInit(h2g_error::incompatible_qss_login, false); break;
    case kEvQssAsk: SendQssAnswer(255); break;
    case kEvErrorInitAndClose:
      // The error init record closes the session.
      SendInit(h2g_error::make_error_condition(static_cast<int>(e->GetParamMajor())), false);
      break;
    default: return false;
  }
  delete e;
  return true;
}

// ---------------------------------------------------------------------------
// Confirmation of access

void KySessionSingleServer::StartLocalConfirmation() {
  // One question per session; a second request waits for nothing.
  if (m_LocalConfirmStarted.exchange(true)) return;
  KyHandlerSessionServer* h = ServerHandler();
  if (h == nullptr) return;
  std::lock_guard<std::mutex> g(m_Helpers);
  m_Watchdog = std::thread([this] { Watchdog(); });
  // The question may stay open for long: it is asked on a thread of its own
  // so that the event loop goes on; the answer comes back as an event.
  m_LocalConfirmPending = true;
  m_Asker = std::thread([this, h] {
    const int status = h->OnConfirmAccess(this);
    m_LocalConfirmPending = false;
    PostToSelf(kEvConfirmAnswer, status == kAdmitted ? 1 : 0);
  });
}

void KySessionSingleServer::ConfirmAnswerSteps() {
  const int status = GetServerStatus();
  if (status == kAdmitted) {
    SendConfirmAccessAnswer(0);
    PostToApp(new KyEvent(kyApp(), 12027, 0, 0, CopyText(GetLogClientName()), 1, this));
    PostToApp(new KyEvent(kyApp(), 12042, 0, 0, 0u, this));
    CancelEmailConfirmation(2);
    return;
  }
  if (status == kConfirmWithdrawn) {
    PostToApp(new KyEvent(kyApp(), 12044, 0, 0, 0u, this));
    CancelEmailConfirmation(1);
  }
  if (status == kConfirmWithdrawn || status == kAccessRefused) {
    KyHandlerSessionServer* h = ServerHandler();
    QLOG_WARNING(kkit_logger()) << Identity() << "Access refused: the local user did not confirm ("
                                << (h != nullptr ? h->LoginContext(this) : std::string()) << ")";
    SendConfirmAccessAnswer(1);
    PostToApp(new KyEvent(kyApp(), 12043, 0, 0, 0u, this));
    CancelEmailConfirmation(3);
    SetStatus(kToClose);
    CloseThread(true);
    return;
  }
  CancelEmailConfirmation(1);
}

void KySessionSingleServer::CancelEmailConfirmation(int reason) {
  if (!m_EmailConfirmPending.exchange(false)) return;
  KyApp* app = kyApp();
  std::shared_ptr<HostPortalConnection> portal =
      app != nullptr ? app->GetHostPortalConnection() : nullptr;
  if (portal != nullptr) portal->CancelConfirmAccessViaEmail(GetQRCSessionId(), reason);
}

// The record belongs to the event that brought it, which frees it.
void KySessionSingleServer::ApplyPortalPermissions(sessionserver::PortalPermissionsData* data) {
  KyHandlerSessionServer* h = ServerHandler();
  if (h != nullptr) h->PortalAnswerArrived();
  // An answer for a login that is no longer waiting (the session closed or
  // timed out meanwhile) changes nothing.
  if (data == nullptr || h == nullptr || GetServerStatus() != kLoginExpected) return;
  m_FLM = data->flm;
  m_FLMX = data->flmx;
  m_FLMX2 = data->flmx2;
  RemoveUnsupportedFeatureFlags();
  if (data->error) {
    // The login is not admitted: the status stays until the error's answer.
    h->HandleGettingPortalUserPermissionsError(this, data->error);
    return;
  }
  const bool local = GetConfirmAccess();
  const bool email = GetConfirmAccessViaEmail(data->confirmMode);
  if (!h->TakeGuestPlace(this, 0)) return;
  h->SetLoginDone(true);
  h->EndLoginWait();
  h->LoginAdmitted(this, "portal");
  if (!local && !email) {
    SetStatus(kAdmitted);
    PostToApp(new KyEvent(kyApp(), 12027, 0, 0, CopyText(GetLogClientName()), 1, this));
    SendLoginAnswer(0);
    return;
  }
  m_FLM = m_FLM.load() | 0x400;
  SetStatus(kConfirmWait);
  if (local) PostToSelf(kEvConfirm);
  if (email) {
    std::string token;
    {
      std::lock_guard<std::mutex> g(m_Names);
      token = m_GuestPortalToken;
    }
    KyApp* app = kyApp();
    std::shared_ptr<HostPortalConnection> portal =
        app != nullptr ? app->GetHostPortalConnection() : nullptr;
    m_EmailConfirmPending = true;
    if (portal != nullptr) portal->RequestConfirmAccessViaEmail(GetQRCSessionId(), token);
  }
  SendLoginAnswer(0);
}

void KySessionSingleServer::Watchdog() {
  unsigned pass = 0;
  std::unique_lock<std::mutex> g(m_Helpers);
  for (;;) {
    m_WatchdogWake.wait_for(g, std::chrono::milliseconds(gWatchdogPauseMs.load()),
                            [this] { return m_StopWatchdog; });
    if (m_StopWatchdog) return;
    const int status = GetServerStatus();
    if (status > 1023) return;
    if (status == kConfirmWait) {
      if (pass % 20 == 0) SendKeepAlive(false);
      ++pass;
      continue;
    }
    if (status == kGuestLeftConfirm) {
      g.unlock();
      Report(4);
      // Withdrawn before the question returns, so that its answer finds it so.
      SetStatus(kConfirmWithdrawn);
      KyHandlerSessionServer* h = ServerHandler();
      if (h != nullptr) h->OnConfirmAccessCancel(this);
      g.lock();
      continue;
    }
    return;
  }
}

void KySessionSingleServer::JoinHelpers() {
  std::thread asker, watchdog;
  {
    std::lock_guard<std::mutex> g(m_Helpers);
    m_StopWatchdog = true;
    asker = std::move(m_Asker);
    watchdog = std::move(m_Watchdog);
  }
  m_WatchdogWake.notify_all();
  const auto self = std::this_thread::get_id();
  if (watchdog.joinable()) {
    if (watchdog.get_id() != self) watchdog.join(); else watchdog.detach();
  }
  if (asker.joinable()) {
    if (asker.get_id() != self) asker.join(); else asker.detach();
  }
}

// ---------------------------------------------------------------------------
// Closing

int KySessionSingleServer::CloseI(bool notify, bool force) {
  const int status = GetServerStatus();
  if (status == 0 || (status >= kServerClosing && !(status == kServerClosing && force))) {
    kyDebug(" SSS-IGNCLS 0x%x ", status);
    return 1;
  }
  SetStatus(kServerClosing);
  KyHandlerSessionServer* h = ServerHandler();
  if (h != nullptr) {
    h->EndLoginWait();
    h->OnConfirmAccessCancel(this);
    h->GuestLeft(this);
  }
  // The question to the local user is withdrawn above; its thread and the
  // watchdog end now.
  JoinHelpers();
  if (h != nullptr) h->StopLoginTimeout();
  for (int i = 0; i < 6000 && m_SendsInFlight.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  KySessionSingle::CloseI(false, true);
  OnBuffersReleasing();
  // The send buffers stay until the session is deleted: a sender that took
  // one just before the close still writes into it and gives it back.
  {
    std::lock_guard<std::mutex> g(m_SendLock);
    FreeReceiveBuffers();
  }
  h = ServerHandler();
  if (h != nullptr) h->OnClose(this);
  if (notify) {
    KyEvent* closed =
        new KyEvent(kyApp(), m_DestructorClose ? 12023 : 12024, 0, 0, 0u, this);
    // Once closed the session may be deleted at any moment.
    SetStatus(KySessionSingle::kClosed);
    PostToApp(closed);
  }
  return 0;
}
