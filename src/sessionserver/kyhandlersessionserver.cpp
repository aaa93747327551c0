#include "sessionserver/kyhandlersessionserver.hpp"

#include <openssl/crypto.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "auth/authenticator.hpp"
#include "auth/qss_scramble.hpp"
#include "auth/host_password.hpp"
#include "base/core/h2g_error.hpp"
#include "base/core/kydebug.hpp"
#include "base/system/monitor_info.hpp"
#include "base/util/log_text.hpp"
#include "base/util/login_log.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "sessionserver/guest_records.hpp"
#include "sessionserver/host_operations.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_backoff.hpp"
#include "sessionserver/login_workers.hpp"
#include "sessionserver/portal_login.hpp"
#include "sessionserver/security_server_login.hpp"

using sessionserver::GetHostOperations;
using sessionserver::GuestReader;
using S = KySessionSingleServer;

namespace {

std::atomic<long long> gLoginTimeoutMs{60000};

// The account check tests put in place of PAM (none: PAM).
std::mutex gAccountCheckLock;
KyHandlerSessionServer::AccountCheck gAccountCheck;

// Set while the event loop parses a login the back-off held.
thread_local bool tReleasingHeld = false;

// Logins that carry a secret (and are answered): the back-off holds them.
bool IsLoginWithSecret(std::uint8_t code) {
  switch (code) {
    case 0x07: case 0x17: case 0x42: case 0x43: case 0x51: case 0x5C: case 0x5D:
      return true;
    default:
      return false;
  }
}

const char* AccessModeName(KySessionSingleServer::Accessmode mode) {
  switch (mode) {
    case KySessionSingleServer::zelvo_authentication: return "host password";
    case KySessionSingleServer::zelvo_individual_authentication: return "individual password";
    case KySessionSingleServer::system_authentication: return "system account";
    case KySessionSingleServer::portal_access_rights: return "portal";
    case KySessionSingleServer::security_server_authentication: return "security server";
  }
  return "unknown";
}

KtlAddr StationOf(KySessionSingleServer* s) {
  KtlAddr a{};
  const std::uint8_t* peer = s->GetKtlAddress();
  std::memcpy(a.KtlStation, peer, 6);
  a.KtlNet = peer[6];
  a.KtlPort = peer[7];
  return a;
}

// A secret that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  }
};

void* CopyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Text of a field: up to its first zero byte or its end. An empty field
// may have no bytes at all (a null pointer): it is not read.
std::string FieldText(const std::uint8_t* p, std::size_t length) {
  if (p == nullptr || length == 0) return std::string();
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, length));
}

// A user name as the log lines quote it: escaped, so that it cannot end the
// line or the quoted field, and at most 64 bytes of that and "...", so that a
// stranger's made-up names cannot make the lines of every refusal long.
std::string UserForLog(const std::string& user) {
  return "\"" + LogText(user, 64) + "\"";
}

// Tells a refusal of a login in the main log and in the log of logins.
void TellRefusal(const std::string& identity, const std::string& what, const std::string& context,
                 const std::string& peerForLog) {
  const std::string line = identity + what + ": " + context;
  QLOG_WARNING(kkit_logger()) << line;
  Logins().WriteRefusal(qlog::warning, "Logins refused", peerForLog, line);
}

// Counts a session's failed login with the back-off, once per session.
void CountFailure(std::atomic<bool>* counted, const std::string& address, const std::string& user) {
  if (counted->exchange(true)) return;
  sessionserver::LoginBackoff::Host().Failed(address, user, std::chrono::steady_clock::now(),
                                             sessionserver::LoginBackoffSettingsFromProfile());
}

// Whether the security server wants a passcode for an LDAP login.
bool AsksPasscode(const sessionserver::SecurityServerOutcome& o) {
  return o.result == 20546 &&
         std::any_of(o.handle, o.handle + 16, [](std::uint8_t b) { return b; });
}

// Whether a login check that ran refused the guest's credential (a further
// step of an exchange, or a passcode asked for, is none).
bool RefusesCredential(const sessionserver::SecurityServerOutcome& o) {
  using O = sessionserver::SecurityServerOutcome;
  switch (o.kind) {
    case O::kAccount:
    case O::kProduct:
      return !o.accepted;
    case O::kLdap:
      return o.result != 0 && !AsksPasscode(o);
    case O::kPasscode:
      return o.result != 0;
    case O::kWinNt:
      return o.result != 0 ? o.result != 20596 : o.done && !o.accepted;
  }
  return false;
}

bool IgnoredCode(std::uint8_t code) {
  switch (code) {
    case 0x00: case 0x01: case 0x03: case 0x0A: case 0x0F: case 0x10: case 0x11: case 0x12:
    case 0x13: case 0x14: case 0x16: case 0x18: case 0x3C: case 0x3D: case 0x3E: case 0x40:
    case 0x44: case 0x45: case 0x46: case 0x47: case 0x48: case 0x49:
      return true;
    default:
      return false;
  }
}

sessionserver::SecurityServer* SecurityServerOf() {
  sessionserver::HostOperations* ops = GetHostOperations();
  return ops != nullptr ? ops->GetSecurityServer() : nullptr;
}

bool LdapAnnounced() {
  sessionserver::HostOperations* ops = GetHostOperations();
  return ops != nullptr && (ops->SecurityServerCapabilities(false) & 0x800) != 0;
}

}  // namespace

void KyHandlerSessionServer::SetLoginTimeoutForTesting(std::chrono::milliseconds timeout) {
  gLoginTimeoutMs = timeout.count();
}

void KyHandlerSessionServer::SetAccountCheckForTesting(AccountCheck check) {
  std::lock_guard<std::mutex> g(gAccountCheckLock);
  gAccountCheck = std::move(check);
}

KyHandlerSessionServer::KyHandlerSessionServer() = default;

KyHandlerSessionServer::~KyHandlerSessionServer() {
  OPENSSL_cleanse(m_QssHandle, sizeof m_QssHandle);
  StopLoginTimeout();
  if (!m_HeldLogin.empty()) OPENSSL_cleanse(m_HeldLogin.data(), m_HeldLogin.size());
}

void KyHandlerSessionServer::Create() {
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_LoginWaitEnded = false;
  }
  SetUserName(std::string());
  m_Domain.clear();
  m_GuestBufferParam = 1024;
  m_RcCount = 0;
  m_FailedLogins = 0;
  m_InitSeen = false;
  m_GuestFLM = 0;
  m_GuestFLMX = 0;
  m_GuestFLMX2 = 0;
  m_LoginDone = false;
  m_PortalRequestPending = false;
  m_PeerAddress.clear();
  m_GuestCounted = false;
  m_FailureCounted = std::make_shared<std::atomic<bool>>(false);
  std::vector<unsigned char> held;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    held.swap(m_HeldLogin);
    m_HeldAnswer.reset();
    m_HeldPending = false;
    m_TimeoutExtension = std::chrono::milliseconds(0);
  }
  if (!held.empty()) OPENSSL_cleanse(held.data(), held.size());
  m_HeldBusy = false;
}

const char* KyHandlerSessionServer::GetMessageFormatI(unsigned id) {
  static const char* const kTexts[] = {
      "Out of memory",
      "Started",
      "Client connected",
      "Client ended connection",
      "Confirm access timed out",
      "Authenticated system user %s from domain %s ok",
      "Failed to authenticate system user %s from domain %s",
      "Authenticated ok using default Zelvo password",
      "Failed to authenticate using default Zelvo password",
      "Host disallows Zelvo 6.5 compatible transport",
      "Could not get the portal permissions of user %s",
  };
  return id < sizeof kTexts / sizeof kTexts[0] ? kTexts[id] : nullptr;
}

// ---------------------------------------------------------------------------
// Transport callbacks

int KyHandlerSessionServer::OnOpenOk(KySession* session) {
  auto* s = static_cast<S*>(session);
  s->SetStatus(S::kWaitDispatch);
  const KtlAddr station = StationOf(s);
  char address[64] = {};
  KtlGetAddrString(&station, address);
  m_PeerAddress = address;
  if (!m_GuestCounted.exchange(true)) KtlTcpGuestEvent(&station, KtlGuestEvent::kOpened);
  S::PostToApp(new KyEvent(s, S::kEvOpened, 0, 0, this, 0, s));
  // The application makes the next listening session, unless one was made
  // while this guest set its session up.
  if (!s->ListenReplaced()) S::PostToApp(new KyEvent(kyApp(), S::kEvOpened, 0, 0, this, 0, s));
  StartLoginTimeout(s);
  return KyHandlerSession::OnOpenOk(session);
}

int KyHandlerSessionServer::OnOpenError(KySession* s, unsigned code) {
  return OnReceiveError(s, code);
}
int KyHandlerSessionServer::OnSendError(KySession* s, unsigned code) {
  return OnReceiveError(s, code);
}

int KyHandlerSessionServer::OnReceiveError(KySession* session, unsigned) {
  auto* s = static_cast<S*>(session);
  const int status = s->GetServerStatus();
  if (status == 0 || status > 1024) return 0;
  if (status == S::kConfirmWait && s->GetConfirmAccess()) {
    // The watchdog withdraws the open question and closes the session.
    s->SetStatus(S::kGuestLeftConfirm);
    return 0;
  }
  s->SetStatus(S::kToClose);
  s->EmitClose();
  return 0;
}

int KyHandlerSessionServer::OnReceiveOk(KySession* session) {
  auto* s = static_cast<S*>(session);
  if (s->IsCancelled()) return 1;
  const int status = s->GetServerStatus();
  switch (status) {
    case S::kWaitDispatch:
      OnParseDispatchRecordFromClient(s);
      // The dispatch answer arms the next receive; an ignored record waits
      // for another one, and is no step of its caller's.
      if (s->GetServerStatus() == S::kWaitDispatch) {
        s->CallerRecordDropped();
        s->Receive(0, nullptr);
      }
      return 0;
    case S::kDispatchReceived:
    case S::kDispatchAnswered:
    case S::kLoginExpected:
    case S::kSystemLogin:
    case S::kConfirmWait:
    case S::kAdmitted:
    case S::kTransmitting:
      // A record that takes its caller no step further (codes the host
      // ignores, a second init record, anything but a login at the prompt)
      // is owed nothing, and what the host sends meanwhile is no answer
      // to a step.
      if (!StepBeforeLogin(s->GetReceiveBuffer(), s->GetNumBytesReceived()))
        s->CallerRecordDropped();
      OnParseRecordFromClient(s);
      s->Receive(0, nullptr);
      return 0;
    default:
      break;
  }
  if (status == 0 || (status >= S::kGuestLeftConfirm && status <= S::kConfirmWithdrawn) ||
      status >= S::kToClose) {
    // Nothing of the guest counts in these statuses.
    s->CallerRecordDropped();
    s->Receive(0, nullptr);
    return 0;
  }
  kyDebug(" IHSS 0x%x", static_cast<unsigned>(status));
  QLOG_WARNING(kkit_logger()) << s->Identity() << "Invalid state on session. Closing session.";
  WarnUserAndClose(s);
  s->Receive(0, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// Dispatch record and runs of commands

std::uint32_t KyHandlerSessionServer::OnParseDispatchRecordFromClient(S* s) {
  const std::uint8_t* p = s->GetReceiveBuffer();
  GuestReader r(p, s->GetNumBytesReceived());
  std::uint8_t code = 0;
  std::uint16_t version = 0;
  if (!r.U8(0, &code) || code != 1) {
    kyDebug(" GAOTH 0x%x", static_cast<unsigned>(code));
    return 0;
  }
  r.U16(1, &version);
  // The guest's name is its call name without the blanks that pad it (the
  // first character stays, whatever it is).
  std::string name(s->GetCallName(), strnlen(s->GetCallName(), 32));
  std::size_t end = name.size();
  while (end > 1 && name[end - 1] == ' ') --end;
  name.resize(end);
  s->SetClientName(name);
  if (version == 6) {
    sessionserver::HostOperations* ops = GetHostOperations();
    std::shared_ptr<KyXmlConfigZelvoHost> config =
        ops != nullptr ? ops->GetConfiguration() : nullptr;
    bool any = config == nullptr;
    if (config != nullptr) {
      bool levels[8] = {};
      config->GetEncryptionsAllowed(levels, 8);
      for (int i = 0; i < 7; ++i) any = any || levels[i];
    }
    if (!any) {
      QLOG_WARNING(kkit_logger()) << s->Identity() << "Session refused: the guest asks for an "
                                     "encrypted session and no encryption level is allowed (peer "
                                  << (m_PeerAddress.empty() ? "unknown" : m_PeerAddress) << ")";
      s->SetStatus(S::kToClose);
      s->EmitClose();
      return 0;
    }
    s->SetModeRecv(1);
  }
  // Its caller got a step further than a caller that only called.
  s->CallerDispatched();
  // The status first: the application's answer looks at it, and a session
  // closed meanwhile keeps its closing status.
  s->SetStatus(S::kDispatchReceived);
  S::PostToApp(new KyEvent(kyApp(), 12001, 0, 0, CopyText(s->GetClientName()), 1, s));
  return 0;
}

bool KyHandlerSessionServer::StepBeforeLogin(const unsigned char* run,
                                             std::uint32_t total) const {
  if (run == nullptr || total == 0) return false;
  // The steps before a login: the first init record, and the credentials
  // (a run is read from its first command on).
  const std::uint8_t code = run[0];
  return (code == 0x02 && !m_InitSeen.load()) || code == 0x41 || IsLoginWithSecret(code);
}

std::uint32_t KyHandlerSessionServer::OnParseRecordFromClient(S* s) {
  return ParseRun(s, s->GetReceiveBuffer(), s->GetNumBytesReceived());
}

std::uint32_t KyHandlerSessionServer::ParseRun(S* s, unsigned char* run, std::uint32_t total) {
  if (run == nullptr || total == 0) return 0;
  std::uint32_t at = 0;
  while (at < total && run[at] != 0) {
    const std::uint32_t used = OnParseCommandFromClient(s, run + at, total - at);
    kyDebug("CMDL %u", used);
    if (used == 0) {
      kyDebug("UCMD 0x%x", static_cast<unsigned>(run[at]));
      return 1;
    }
    if (used >= kRestOfRun) break;
    at += used;
  }
  return 0;
}

bool KyHandlerSessionServer::CommandAllowed(S* s, std::uint8_t code) {
  const S::Accessmode mode = s->GetAccessMode();
  const int status = s->GetServerStatus();
  sessionserver::HostOperations* ops = GetHostOperations();
  const bool windows = mode == S::security_server_authentication && ops != nullptr &&
                       ops->SecurityServerHandlesWindowsLogins();
  switch (code) {
    case 0x07: return mode == S::zelvo_authentication && status == S::kLoginExpected;
    case 0x41: return (mode == S::system_authentication || windows) && status == S::kLoginExpected;
    case 0x42: return (mode == S::system_authentication || windows) && status == S::kSystemLogin;
    case 0x43: return mode == S::system_authentication && status == S::kLoginExpected;
    case 0x17:
    case 0x51:
    case 0x5C:
      return mode == S::security_server_authentication && status == S::kLoginExpected;
    case 0x5D: return mode == S::portal_access_rights && status == S::kLoginExpected;
    default: return true;
  }
}

bool KyHandlerSessionServer::SecretLoginAllowed(S* s) {
  if (s->IsStreamSession()) return true;
  // Without the session's encryption the scrambled secret is as good as
  // clear text; that is accepted only where nothing but "none" is allowed.
  sessionserver::HostOperations* ops = GetHostOperations();
  std::shared_ptr<KyXmlConfigZelvoHost> config = ops != nullptr ? ops->GetConfiguration() : nullptr;
  if (config == nullptr) return false;
  bool levels[8] = {};
  config->GetEncryptionsAllowed(levels, 8);
  if (!levels[0]) return false;
  for (int i = 1; i < 7; ++i)
    if (levels[i]) return false;
  return true;
}

std::uint32_t KyHandlerSessionServer::Refuse(S* s, const char* warning) {
  QLOG_WARNING(kkit_logger()) << s->Identity() << warning;
  return WarnUserAndClose(s);
}

std::uint32_t KyHandlerSessionServer::OnParseCommandFromClient(S* s, unsigned char* p,
                                                               std::uint32_t n) {
  if (p == nullptr || n == 0) return 0;
  const std::uint8_t code = p[0];
  QLOG_DEBUG(kkit_logger()) << s->Identity() << static_cast<unsigned>(code);
  if (!CommandAllowed(s, code)) {
    QLOG_WARNING(kkit_logger()) << s->Identity() << "Command " << static_cast<unsigned>(code)
                                << " not allowed in access mode "
                                << static_cast<int>(s->GetAccessMode()) << " and status "
                                << s->GetServerStatus() << ". Closing session.";
    return WarnUserAndClose(s);
  }
  switch (code) {
    case 0x02: return OnParseClientInitInfo(s, p, n);
    case 0x07:
    case 0x42:
    case 0x43:
    case 0x17:
    case 0x51:
    case 0x5C:
    case 0x5D:
      if (!SecretLoginAllowed(s))
        return Refuse(s, "Login with a secret on an unencrypted session refused. Closing session.");
      break;
    default:
      break;
  }
  if (IsLoginWithSecret(code) && HoldLogin(s, p, n)) return kRestOfRun;
  switch (code) {
    case 0x07: return OnParseDefaultPassword(s, p, n);
    case 0x0C: return OnParseHangup(s, p, n);
    case 0x17:
    case 0x51:
    case 0x5C: return OnParseQssLogin(s, p, n);
    case 0x41: return OnParseSystemLogin(s, p, n);
    case 0x42: return OnParseSystemLoginNext(s, p, n);
    case 0x43: return OnParseSystemLoginOneStep(s, p, n);
    case 0x4E:
    case 0x4F:
      QLOG_WARNING(kkit_logger())
          << s->Identity() << "Deprecated GCMD_LOGIN_PORTAL_SESSIONID command received from guest:"
          << static_cast<unsigned>(code) << ". Closing session.";
      return WarnUserAndClose(s);
    case 0x5D: return OnParsePortalLogin(s, p, n);
    default: break;
  }
  if (code <= 0x5D && IgnoredCode(code)) return kRestOfRun;
  QLOG_WARNING(kkit_logger()) << s->Identity() << "Unknown command received from guest:"
                              << static_cast<unsigned>(code) << ". Closing session.";
  return WarnUserAndClose(s);
}

// ---------------------------------------------------------------------------
// Init record

std::uint32_t KyHandlerSessionServer::OnParseClientInitInfo(S* s, unsigned char* p,
                                                            std::uint32_t n) {
  if (n <= 91)
    return Refuse(s, "Invalid ClientInitInfo command received from guest. Closing session.");
  GuestReader r(p, n);
  r.U8(1, &m_GuestOsType);
  r.U16(2, &m_GuestBufferParam);
  r.U16(4, &m_GuestFLM);
  kyDebug("FLM 0x%x\n", static_cast<unsigned>(m_GuestFLM));
  std::memcpy(m_GuestDigits, r.Bytes(12, 3), 3);
  r.U32(35, &m_GuestFLMX);
  kyDebug(" FLMX 0x%x", m_GuestFLMX);
  const S::Accessmode mode = s->GetAccessMode();
  if (!(m_GuestFLMX & 0x40) && mode == S::portal_access_rights) {
    // The guest cannot log in at the portal: it is told why and the session ends.
    s->PostToSelf(S::kEvErrorInitAndClose, h2g_error::authentication_not_supported.value());
    return kRestOfRun;
  }
  s->SeedChallenge(r.Bytes(39, 30), 30);
  r.U32(69, &m_GuestBuild);
  kyDebug("\r\nGuest build number %d\n", m_GuestBuild);
  std::uint8_t stated = 0;
  r.U8(74, &stated);
  std::uint32_t len;
  if (stated == 0) {
    len = 92;
  } else if (stated < n) {
    len = static_cast<std::uint32_t>(stated) + 1;
  } else {
    kyDebug("\r\nRecord length stated to be %d", stated + 1);
    kyDebug("Only %d bytes available. Adjusting", n);
    len = n;
  }
  // Optional fields are taken from the bytes inside the record only.
  const auto name = [&](std::size_t offset) -> std::string {
    if (len < offset + 1) return s->GetTrimmedCallName() + "?";
    const std::size_t avail = len - offset < 33 ? len - offset : 33;
    return FieldText(p + offset, avail);
  };
  const std::string first = len >= 94 ? name(94) : s->GetTrimmedCallName() + "?";
  const std::string second = len >= 127 ? name(127) : s->GetTrimmedCallName() + "?";
  const std::string third = len >= 160 ? name(160) : s->GetTrimmedCallName() + "?";
  m_GuestFLMX2 = 0;
  if (len >= 193) {
    std::uint8_t b[4] = {};
    for (std::uint32_t i = 0; i < 4 && 193 + i < len; ++i) b[i] = p[193 + i];
    m_GuestFLMX2 = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    kyDebug(" FLMX 0x%x", m_GuestFLMX2);
  }
  s->SetLogNames(first.c_str(), second.c_str(), third.c_str());
  m_InitClearedWord = 0;
  m_InitClearedByte = 0;
  m_Flmx4000 = (m_GuestFLMX & 0x4000) ? 1 : 0;
  if (m_InitSeen.load()) return len;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_InitSeen = true;
  }
  // The time-out now measures the time for the login.
  m_TimeoutWake.notify_all();
  // Its caller got as far as a caller can before its login: it makes room
  // only after every caller that got less far.
  s->CallerWaitsForLogin();

  if (s->RecordTransportRefused()) {
    // Refused before any login: the guest learns why and the session ends;
    // nothing else of this run is read.
    s->PostToSelf(S::kEvErrorInitAndClose, h2g_error::disallowed_65_compatilibility.value());
    return kRestOfRun;
  }
  sessionserver::HostOperations* ops = GetHostOperations();
  switch (mode) {
    case S::zelvo_authentication: {
      if (ops == nullptr) break;
      std::shared_ptr<KyXmlConfigZelvoHost> config = ops->GetConfiguration();
      s->ResetToImplementedFeatureFlags();
      std::uint32_t flm = s->GetFeatureFlags(), flmx = s->GetFeatureFlagsEx();
      if (config != nullptr) {
        unsigned a = flm, b = flmx;
        config->GetRoleDefault(&a, &b);
        flm = a;
        flmx = b;
      }
      s->SetFeatureFlags(flm);
      s->SetFeatureFlagsEx(flmx);
      s->RemoveUnsupportedFeatureFlags();
      const bool empty = sessionserver::HostPasswordEmpty(config.get());
      if (empty && ops->AllowEmptyHostPassword()) {
        kyDebug(" UNSECURE");
        AdmitWithoutLogin(s);
        break;
      }
      if (empty)
        QLOG_ERROR(kkit_logger())
            << s->Identity()
            << "The host password is empty and empty host passwords are not allowed: every "
               "password is refused.";
      kyDebug(" ANOPWD");
      s->SetStatus(S::kLoginExpected);
      s->SetFeatureFlags(s->GetFeatureFlags() | 0x800);
      s->PostToSelf(S::kEvSendInit);
      break;
    }
    case S::zelvo_individual_authentication:
      // No login of this kind is offered: the guest learns it and the session ends.
      s->PostToSelf(S::kEvErrorInitAndClose, h2g_error::authentication_not_supported.value());
      break;
    case S::portal_access_rights:
      s->SetStatus(S::kLoginExpected);
      s->ResetToImplementedFeatureFlags();
      s->RemoveUnsupportedFeatureFlags();
      s->SetFeatureFlagsEx(s->GetFeatureFlagsEx() | 0x40000000u);
      s->PostToSelf(S::kEvSendInit);
      break;
    case S::security_server_authentication:
      if (!(m_GuestFLMX & 0x8)) {
        s->PostToSelf(S::kEvErrorInitAndClose, h2g_error::authentication_not_supported.value());
        break;
      }
      s->SetStatus(S::kLoginExpected);
      s->SetFeatureFlags(s->GetFeatureFlags() | 0x20043FCu);
      s->SetFeatureFlagsEx(s->GetFeatureFlagsEx() | 0x3E850818u);
      s->PostToSelf(S::kEvQssAsk);
      break;
    default:
      s->SetStatus(S::kLoginExpected);
      s->SetFeatureFlagsEx(s->GetFeatureFlagsEx() | 0x40);
      s->PostToSelf(S::kEvSendInit);
      break;
  }
  return len;
}

void KyHandlerSessionServer::AdmitWithoutLogin(S* s) {
  if (!TakeGuestPlace(s, 0)) return;
  m_LoginDone = true;
  EndLoginWait();
  LoginAdmitted(s, "no host password set");
  if (s->GetConfirmAccess()) {
    s->SetStatus(S::kConfirmWait);
    s->PostToSelf(S::kEvSendInit);
    s->PostToSelf(S::kEvConfirm);
  } else {
    s->SetStatus(S::kAdmitted);
    S::PostToApp(new KyEvent(kyApp(), 12027, 0, 0, CopyText(s->GetLogClientName()), 1, s));
    s->PostToSelf(S::kEvSendInit);
  }
}

// ---------------------------------------------------------------------------
// Login time-out

void KyHandlerSessionServer::StartLoginTimeout(S* s) {
  std::lock_guard<std::mutex> g(m_TimeoutLock);
  if (m_TimeoutThread.joinable()) return;
  m_StopTimeout = false;
  m_TimeoutThread = std::thread([this, s] { LoginTimeoutThread(s); });
}

void KyHandlerSessionServer::EndLoginWait() {
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_LoginWaitEnded = true;
  }
  m_TimeoutWake.notify_all();
}

void KyHandlerSessionServer::StopLoginTimeout() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_StopTimeout = true;
    t = std::move(m_TimeoutThread);
  }
  m_TimeoutWake.notify_all();
  if (t.joinable()) {
    if (t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
}

void KyHandlerSessionServer::LoginTimeoutThread(S* s) {
  std::unique_lock<std::mutex> g(m_TimeoutLock);
  bool waitingForInit = !m_InitSeen.load();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLoginTimeoutMs);
  for (;;) {
    // A held login puts the time-out off by its delay.
    deadline += m_TimeoutExtension;
    m_TimeoutExtension = std::chrono::milliseconds(0);
    const auto wakeAt = m_HeldPending ? std::min(deadline, m_HeldUntil) : deadline;
    const bool woken = m_TimeoutWake.wait_until(g, wakeAt, [&] {
      return m_StopTimeout || m_LoginWaitEnded || (waitingForInit && m_InitSeen.load()) ||
             m_TimeoutExtension.count() != 0;
    });
    if (m_StopTimeout || m_LoginWaitEnded) return;
    const auto now = std::chrono::steady_clock::now();
    if (woken) {
      if (waitingForInit && m_InitSeen.load()) {
        // The init record came: the guest now has the full time for its login.
        waitingForInit = false;
        deadline = now + std::chrono::milliseconds(gLoginTimeoutMs);
      }
      continue;
    }
    if (m_HeldPending && now >= m_HeldUntil) {
      // The held login is parsed on the event loop.
      m_HeldPending = false;
      g.unlock();
      s->PostToSelf(S::kEvHeldLogin);
      g.lock();
      continue;
    }
    if (now < deadline) continue;
    break;
  }
  g.unlock();
  kyDebug(" LOGINTIMEOUT");
  if (m_LoginDone.load() || s->GetServerStatus() > 1023) return;
  s->CallerLoginTimedOut();
  s->EmitClose();
  const std::string line = s->Identity() + "Login timed out: " + LoginContext(s);
  QLOG_WARNING(kkit_logger()) << line << ". Emit ServerLoginTimedOut.";
  Logins().WriteRefusal(qlog::warning, "Logins timed out", PeerForLog(), line);
  S::PostToApp(new KyEvent(kyApp(), 12045, 0, 0, 0u, s));
}

// ---------------------------------------------------------------------------
// Failed-login back-off and login outcomes

std::string KyHandlerSessionServer::PeerForLog() const {
  return m_PeerAddress.empty() ? std::string("unknown") : m_PeerAddress;
}

void KyHandlerSessionServer::SetUserName(std::string user) {
  std::lock_guard<std::mutex> g(m_UserNameLock);
  m_UserName = std::move(user);
}

std::string KyHandlerSessionServer::UserName() const {
  std::lock_guard<std::mutex> g(m_UserNameLock);
  return m_UserName;
}

std::string KyHandlerSessionServer::LoginContext(S* s) const {
  // The login time-out writes this line on its own thread.
  const std::string user = UserName();
  return "peer " + (m_PeerAddress.empty() ? std::string("unknown") : m_PeerAddress) +
         ", access mode " + AccessModeName(s->GetAccessMode()) + ", user name " +
         (user.empty() ? std::string("-") : UserForLog(user));
}

namespace {

// The user name of a one-step system login (without its password), or empty.
std::string OneStepUser(S* s, const unsigned char* p, std::uint32_t n) {
  GuestReader r(p, n);
  std::uint16_t a = 0, b = 0, c = 0, d = 0;
  if (!r.U16(5, &a) || !r.U16(7, &b) || !r.U16(9, &c) || !r.U16(11, &d) || !r.Has(13, d) ||
      !(a <= b && b <= c && c <= d) || b - a > 512)
    return "";
  std::vector<std::uint8_t> bytes(p + 13, p + 13 + b);
  sessionserver::ApplyChallenge(bytes.data(), b, s->GetChallenge());
  return FieldText(bytes.data() + a, b - a);
}

}  // namespace

bool KyHandlerSessionServer::HoldLogin(S* s, unsigned char* p, std::uint32_t n) {
  if (tReleasingHeld) return false;
  if (m_HeldBusy.load()) {
    Refuse(s, "Login received while another login waits for its answer. Closing session.");
    return true;
  }
  std::string user;
  if (s->GetAccessMode() == S::system_authentication)
    user = p[0] == 0x43 ? OneStepUser(s, p, n) : m_UserName;
  const auto settings = sessionserver::LoginBackoffSettingsFromProfile();
  const auto now = std::chrono::steady_clock::now();
  unsigned failed = 0, elsewhere = 0;
  const std::chrono::milliseconds delay = sessionserver::LoginBackoff::Host().Delay(
      m_PeerAddress, user, now, settings, &failed, &elsewhere);
  if (delay.count() == 0) return false;
  std::ostringstream line;
  line << s->Identity() << "Login back-off: the answer is delayed by " << delay.count()
       << " ms after " << failed << " failed sessions within " << settings.window.count() << " s, "
       << elsewhere << " of the user name's from other addresses (" << LoginContext(s)
       << (user.empty() || !m_UserName.empty() ? std::string() : ", login of " + UserForLog(user))
       << ")";
  QLOG_WARNING(kkit_logger()) << line.str();
  Logins().WriteRefusal(qlog::warning, "Logins delayed by the back-off", PeerForLog(),
                        line.str());
  m_HeldBusy = true;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_HeldLogin.assign(p, p + n);
    m_HeldLogin.push_back(0);
    m_HeldPending = true;
    m_HeldUntil = now + delay;
    m_TimeoutExtension += delay;
  }
  m_TimeoutWake.notify_all();
  StartLoginTimeout(s);
  return true;
}

void KyHandlerSessionServer::ReleaseHeldLogin(S* s) {
  std::vector<unsigned char> held;
  std::optional<HeldRefusal> answer;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    held.swap(m_HeldLogin);
    answer.swap(m_HeldAnswer);
  }
  // An account check's refusal waited out PAM's fail delay: it is answered
  // now (it was told and counted when it was decided).
  if (answer && s->GetServerStatus() <= 1023 && !s->IsCancelled())
    AnswerAccountRefusal(s, answer->oneStep, answer->last);
  if (!held.empty() && s->GetServerStatus() <= 1023 && !s->IsCancelled()) {
    tReleasingHeld = true;
    ParseRun(s, held.data(), static_cast<std::uint32_t>(held.size()));
    tReleasingHeld = false;
  }
  if (!held.empty()) OPENSSL_cleanse(held.data(), held.size());
  m_HeldBusy = false;
}

std::string KyHandlerSessionServer::BackoffUser(S* s) const {
  return s->GetAccessMode() == S::system_authentication ? UserName() : std::string();
}

void KyHandlerSessionServer::CountFailedSession(S* s) {
  CountFailure(m_FailureCounted.get(), m_PeerAddress, BackoffUser(s));
}

void KyHandlerSessionServer::LogRefused(S* s, const char* what) {
  TellRefusal(s->Identity(), what, LoginContext(s), PeerForLog());
  // The login was decided: a caller that did not log in may make room
  // again.
  s->ProtectCaller(false);
}

bool KyHandlerSessionServer::TakeGuestPlace(S* s, unsigned refusal) {
  sessionserver::HostOperations* ops = GetHostOperations();
  if (ops == nullptr || ops->TakeGuestPlace(s)) return true;
  const std::string line =
      s->Identity() + "Session refused: the host serves no further guest (" + LoginContext(s) + ")";
  QLOG_WARNING(kkit_logger()) << line;
  Logins().WriteRefusal(qlog::warning, "Logins refused", PeerForLog(), line);
  s->ProtectCaller(false);
  if (refusal != 0) s->PostToSelf(refusal);
  // The refused password answer closes the session itself.
  if (refusal != S::kEvPasswordRefused) s->EmitClose();
  return false;
}

void KyHandlerSessionServer::LoginAdmitted(S* s, const char* how) {
  const std::string line = s->Identity() + "Login admitted (" + how + "): " + LoginContext(s);
  QLOG_INFO(kkit_logger()) << line;
  Logins().Write(qlog::info, line);
  // A guest from now on: its caller no longer counts before its login.
  s->CallerLoggedIn();
  const KtlAddr station = StationOf(s);
  KtlTcpGuestEvent(&station, KtlGuestEvent::kLoggedIn);
}

void KyHandlerSessionServer::GuestLeft(S* s) {
  if (!m_GuestCounted.exchange(false)) return;
  const KtlAddr station = StationOf(s);
  KtlTcpGuestEvent(&station, KtlGuestEvent::kClosed);
}

// ---------------------------------------------------------------------------
// Logins

void KyHandlerSessionServer::LoadRole(S* s, const std::string& user) {
  sessionserver::HostOperations* ops = GetHostOperations();
  std::shared_ptr<KyXmlConfigZelvoHost> config = ops != nullptr ? ops->GetConfiguration() : nullptr;
  s->ResetToImplementedFeatureFlags();
  unsigned flm = s->GetFeatureFlags(), flmx = s->GetFeatureFlagsEx();
  if (config != nullptr) {
    std::vector<char> name(user.begin(), user.end());
    name.push_back(0);
    if (user.empty() || !config->GetRoleForSystemUser(name.data(), nullptr, &flm, &flmx))
      config->GetRoleDefault(&flm, &flmx);
  }
  s->SetFeatureFlags(flm);
  s->SetFeatureFlagsEx(flmx);
  s->RemoveUnsupportedFeatureFlags();
}

std::uint32_t KyHandlerSessionServer::OnParseDefaultPassword(S* s, unsigned char* p,
                                                             std::uint32_t n) {
  Secret password;
  std::uint32_t used;
  passwordcrypt::PasswordVerifyOption option;
  const std::uint8_t* challenge = s->GetChallenge();
  if (GuestSupportsPassword64()) {
    std::uint32_t i = 0;
    bool ended = false;
    for (; i < 65 && 1 + i < n; ++i) {
      const std::uint8_t c = p[1 + i] ^ challenge[i % sessionserver::kChallengeLength];
      if (c == 0) {
        ++i;
        ended = true;
        break;
      }
      password.text.push_back(static_cast<char>(c));
    }
    (void)ended;
    used = 1 + i;
    option = passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE;
  } else {
    GuestReader r(p, n);
    const std::uint8_t* field = r.Bytes(1, 16);
    if (field == nullptr || GetHostOperations() == nullptr)
      return Refuse(s, "Invalid DefaultPassword command received from guest. Closing session.");
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t c = field[i] ^ challenge[i];
      if (c == 0 || c == ' ') break;
      password.text.push_back(static_cast<char>(c));
    }
    used = 17;
    option = passwordcrypt::PASSWORD_VERIFY_CASE_INSENSITIVE;
  }
  sessionserver::HostOperations* ops = GetHostOperations();
  std::shared_ptr<KyXmlConfigZelvoHost> config = ops != nullptr ? ops->GetConfiguration() : nullptr;
  KyString* stored = config != nullptr ? config->GetDefaultPassword() : nullptr;
  bool accepted = false;
  if (stored != nullptr) {
    if (sessionserver::HostPasswordEmpty(config.get())) {
      accepted = ops->AllowEmptyHostPassword();
      if (!accepted)
        QLOG_ERROR(kkit_logger()) << s->Identity()
                                  << "Host password login refused: the host password is empty.";
    } else {
      accepted =
          passwordcrypt::verifyPassword(password.text.c_str(), stored->GetUcs1(), config.get(), option);
    }
  }
  if (accepted) {
    s->Report(7);
    LoadRole(s, std::string());
    if (!TakeGuestPlace(s, S::kEvPasswordRefused)) return used;
    s->PostToSelf(S::kEvPasswordOk);
    Admit(s);
  } else {
    s->Report(8);
    FailedLogin(s, S::kEvPasswordRetry, S::kEvPasswordRetry, S::kEvPasswordFinal);
  }
  return used;
}

std::uint32_t KyHandlerSessionServer::OnParseSystemLogin(S* s, unsigned char* p,
                                                         std::uint32_t n) {
  static const char* kInvalid = "Invalid SystemLogin command received from guest. Closing session.";
  GuestReader r(p, n);
  std::uint16_t user = 0, domain = 0, further = 0, length = 0;
  if (!r.U16(5, &user) || !r.U16(7, &domain) || !r.U16(9, &further) || !r.U16(11, &length) ||
      !r.Has(13, length) || (further != 0xFFFF && further > length))
    return Refuse(s, kInvalid);
  const std::uint8_t* data = p + 13;
  const auto text = [&](std::uint16_t offset, std::string* out) {
    if (offset >= length) return false;
    const void* end = std::memchr(data + offset, 0, length - offset);
    if (end == nullptr) return false;
    const std::size_t len = static_cast<const std::uint8_t*>(end) - (data + offset);
    if (len >= 512) return false;
    out->assign(reinterpret_cast<const char*>(data + offset), len);
    return true;
  };
  std::string u, d;
  if (!text(user, &u) || !text(domain, &d)) {
    QLOG_WARNING(kkit_logger()) << s->Identity()
                                << "Invalid SystemLogin command received from guest:"
                                << static_cast<unsigned>(p[0]) << ". Closing session.";
    return WarnUserAndClose(s);
  }
  SetUserName(u);
  m_Domain = d;
  s->SetLogAuthUser(m_UserName.c_str());
  sessionserver::HostOperations* ops = GetHostOperations();
  if (ops != nullptr && ops->SecurityServerHandlesWindowsLogins()) m_WindowsFirstStep = true;
  s->SetStatus(S::kSystemLogin);
  return 13u + length;
}

std::uint32_t KyHandlerSessionServer::OnParseSystemLoginNext(S* s, unsigned char* p,
                                                             std::uint32_t n) {
  static const char* kInvalid =
      "Invalid SystemLoginNext command received from guest. Closing session.";
  GuestReader r(p, n);
  std::uint32_t validate = 0;
  std::uint16_t length = 0;
  if (!r.U32(1, &validate) || !r.U16(9, &length) || !r.Has(11, length))
    return Refuse(s, kInvalid);
  sessionserver::HostOperations* ops = GetHostOperations();
  if (ops == nullptr) {
    kyDebug(" ILLAPP");
    return Refuse(s, kInvalid);
  }
  if (ops->SecurityServerHandlesWindowsLogins()) {
    // The credential goes to the security server as it came, on the
    // session's worker; the next step comes back as an event.
    if (ops->GetSecurityServer() == nullptr) return Refuse(s, kInvalid);
    auto input = std::make_shared<Secret>();
    input->text.assign(reinterpret_cast<const char*>(p + 11), length);
    const bool first = m_WindowsFirstStep;
    const std::uint32_t context = m_WinNtContext;
    const std::string state = m_WinNtState, user = m_UserName, domain = m_Domain;
    const std::string host = ops->GetHostname();
    sessionserver::SecurityServerRights start;
    start.flm = s->GetFeatureFlags();
    start.flmx = s->GetFeatureFlagsEx();
    StartLoginCheck(s, [=](sessionserver::SecurityServerOutcome* o) {
      sessionserver::SecurityServer* server = SecurityServerOf();
      o->kind = sessionserver::SecurityServerOutcome::kWinNt;
      o->context = context;
      o->state = state;
      o->result =
          server->WinNtStep(first, &o->context, input->text, &o->reply, &o->done, user, domain,
                            &o->state);
      OPENSSL_cleanse(&input->text[0], input->text.size());
      if (o->result == 0 && o->done) {
        o->rights = start;
        o->accepted = server->LoginWinNt(host, user, domain, &o->rights);
      }
    });
    return 11u + length;
  }
  if (validate == 0) {
    // The guest gave up this login; it may start another one.
    s->SetStatus(S::kLoginExpected);
    s->PostToSelf(S::kEvNtCancel);
    return 11u + length;
  }
  Secret password;
  password.text.assign(reinterpret_cast<const char*>(p + 11), length);
  sessionserver::ApplyChallenge(reinterpret_cast<std::uint8_t*>(&password.text[0]), length,
                                s->GetChallenge());
  password.text.resize(strnlen(password.text.c_str(), length));
  StartAccountCheck(s, m_UserName, password.text, m_Domain, false);
  return 11u + length;
}

std::uint32_t KyHandlerSessionServer::OnParseSystemLoginOneStep(S* s, unsigned char* p,
                                                                std::uint32_t n) {
  static const char* kInvalid =
      "Invalid SystemLoginOneStep command received from guest. Closing session.";
  GuestReader r(p, n);
  std::uint16_t a = 0, b = 0, c = 0, d = 0;
  if (!r.U16(5, &a) || !r.U16(7, &b) || !r.U16(9, &c) || !r.U16(11, &d) || !r.Has(13, d))
    return Refuse(s, kInvalid);
  if (!(a <= b && b <= c && c <= d) || b - a > 512 || c - b > 512 || d - c > 512)
    return Refuse(s, kInvalid);
  sessionserver::HostOperations* ops = GetHostOperations();
  if (ops == nullptr) return Refuse(s, kInvalid);
  Secret data;
  data.text.assign(reinterpret_cast<const char*>(p + 13), d);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&data.text[0]);
  sessionserver::ApplyChallenge(bytes, d, s->GetChallenge());
  const std::string user = FieldText(bytes + a, b - a);
  const std::string domain = FieldText(bytes + b, c - b);
  Secret password;
  password.text = FieldText(bytes + c, d - c);
  SetUserName(user);
  s->SetLogAuthUser(user.c_str());
  StartAccountCheck(s, user, password.text, domain, true);
  return 13u + d;
}

bool KyHandlerSessionServer::ValidateAccount(const std::string& service, const std::string& user,
                                             const std::string& password,
                                             std::chrono::milliseconds* failDelay) {
  KyAuthenticator auth(service);
  std::chrono::microseconds delay{0};
  const bool valid = auth.Validate(user.c_str(), password.c_str(), &delay) == KyAuthenticator::kValid;
  // A delay that is not a whole millisecond is rounded up.
  *failDelay = std::chrono::ceil<std::chrono::milliseconds>(delay);
  return valid;
}

void KyHandlerSessionServer::StartAccountCheck(S* s, const std::string& user,
                                               const std::string& password,
                                               const std::string& domain, bool oneStep) {
  sessionserver::HostOperations* ops = GetHostOperations();
  const std::string service = ops != nullptr ? ops->PamService() : std::string();
  AccountCheck check;
  {
    std::lock_guard<std::mutex> g(gAccountCheckLock);
    check = gAccountCheck;
  }
  if (!check)
    check = [service](const std::string& u, const std::string& p, std::chrono::milliseconds* delay) {
      return ValidateAccount(service, u, p, delay);
    };
  auto secret = std::make_shared<Secret>();
  secret->text = password;
  StartLoginCheck(s, [check, secret, user, domain, oneStep](sessionserver::SecurityServerOutcome* o) {
    o->kind = sessionserver::SecurityServerOutcome::kAccount;
    o->user = user;
    o->domain = domain;
    o->oneStep = oneStep;
    o->accepted = check(user, secret->text, &o->failDelay);
  });
}

void KyHandlerSessionServer::AccountCheckDone(S* s, const sessionserver::SecurityServerOutcome& o) {
  if (o.accepted) {
    s->Report(5, o.user.c_str(), o.domain.c_str());
    LoadRole(s, o.user);
    if (!TakeGuestPlace(s, S::kEvLoginRefused)) return;
    s->PostToSelf(S::kEvLoginOk);
    Admit(s);
    return;
  }
  // The refusal is told and counted now that it is decided, whatever the
  // guest does before its answer.
  s->Report(6, o.user.c_str(), o.domain.c_str());
  const bool last = TellFailedLogin(s);
  if (o.failDelay.count() <= 0) {
    AnswerAccountRefusal(s, o.oneStep, last);
    return;
  }
  // PAM asked to hold the refusal: only its answer waits, as a login the
  // back-off holds does. The wait is the refused login's penalty, not a
  // step the host owes: it does not rank the caller beyond its prompt.
  QLOG_DEBUG(kkit_logger()) << s->Identity() << "Account check failed: the answer waits the "
                            << o.failDelay.count() << " ms fail delay PAM asked for";
  s->CallerRefusalHeld();
  m_HeldBusy = true;
  {
    std::lock_guard<std::mutex> g(m_TimeoutLock);
    m_HeldAnswer = HeldRefusal{o.oneStep, last};
    m_HeldPending = true;
    m_HeldUntil = std::chrono::steady_clock::now() + o.failDelay;
    m_TimeoutExtension += o.failDelay;
  }
  m_TimeoutWake.notify_all();
  StartLoginTimeout(s);
}

void KyHandlerSessionServer::AnswerAccountRefusal(S* s, bool oneStep, bool last) {
  AnswerFailedLogin(s, last, oneStep ? S::kEvLoginRetry : S::kEvNtRetry, S::kEvNtRetry,
                    S::kEvNtFinal);
}

std::uint32_t KyHandlerSessionServer::OnParsePortalLogin(S* s, unsigned char* p,
                                                         std::uint32_t n) {
  static const char* kInvalid = "Invalid PortalLogin command received from guest. Closing session.";
  GuestReader r(p, n);
  std::uint16_t length = 0;
  // The payload must lie inside the bytes the guest sent.
  if (!r.U16(1, &length) || !r.Has(3, length)) return Refuse(s, kInvalid);
  // One permission request at a time: a guest that does not wait for the
  // answer is not following the protocol.
  if (m_PortalRequestPending.exchange(true)) return Refuse(s, kInvalid);
  Secret payload;
  payload.text.assign(reinterpret_cast<const char*>(p + 3), length);
  if (length > 0)
    sessionserver::ApplyChallenge(reinterpret_cast<std::uint8_t*>(&payload.text[0]), length,
                                  s->GetChallenge());
  Secret token;
  if (m_GuestFLMX2 & 0x400) {
    std::string user, userId;
    try {
      std::istringstream in(payload.text);
      boost::property_tree::ptree tree;
      boost::property_tree::read_json(in, tree);
      token.text = tree.get<std::string>("token", "");
      user = tree.get<std::string>("username", "");
      userId = tree.get<std::string>("userId", "");
    } catch (const std::exception&) {
      m_PortalRequestPending = false;
      return Refuse(s, kInvalid);
    }
    s->SetGuestPortalToken(token.text);
    SetUserName(user);
    s->SetLogAuthUser(m_UserName.c_str());
    QLOG_DEBUG(kkit_logger()) << s->Identity() << "Guest public IP received: ***.***.***.***";
    QLOG_DEBUG(kkit_logger()) << s->Identity()
                              << "Guest Portal user name received: " << logged(user);
    QLOG_DEBUG(kkit_logger()) << s->Identity()
                              << "Guest Portal user ID received: " << logged(userId);
  } else {
    token.text = payload.text;
    s->SetGuestPortalToken(token.text);
  }
  KyApp* app = kyApp();
  std::shared_ptr<HostPortalConnection> portal =
      app != nullptr ? app->GetHostPortalConnection() : nullptr;
  if (portal == nullptr) {
    // Nobody can check the token: the authentication service is unreachable.
    QLOG_INFO(kkit_logger()) << s->Identity() << "Could not get Portal Permissions";
    m_PortalRequestPending = false;
    HandleGettingPortalUserPermissionsError(
        s, boost::system::error_code(
               PortalGetUserPermissionsCategory::authentication_service_unreachable,
               PortalGetUserPermissionsCategory::instance()));
    return kRestOfRun;
  }
  // The portal decides the caller's login meanwhile.
  s->ProtectCaller(true);
  auto* data = sessionserver::NewPortalPermissionsData();
  data->sessionId = static_cast<std::uint32_t>(s->GetSessionId());
  data->flm = s->GetFeatureFlags();
  data->flmx = s->GetFeatureFlagsEx();
  data->flmx2 = m_GuestFLMX2;
  const std::uint8_t guestType = m_GuestOsType;
  // The answer comes on the controller's thread, perhaps after this session
  // and its handler are gone: it carries only the record and the session id,
  // and reaches the session through the application's event loop.
  portal->async_get_permissions_from_portal(
      token.text, sessionserver::PortalPermissionList(guestType),
      [data, guestType](const boost::system::error_code& error,
                        const HostPortalConnection::AuthorizationInfo& info) {
        GetPortalUserPermissionsDone(error, info, data, guestType);
      });
  return kRestOfRun;
}

void KyHandlerSessionServer::GetPortalUserPermissionsDone(
    const boost::system::error_code& error, const HostPortalConnection::AuthorizationInfo& info,
    sessionserver::PortalPermissionsData* data, std::uint8_t guestType) {
  data->error = error;
  if (error) {
    QLOG_INFO(kkit_logger()) << "Could not get Portal Permissions";
  } else {
    monitor_info::MonitorInfo monitors;
    const bool monitorAvailable = monitors.Reinit() && monitors.GetMonitorCount() > 0;
    sessionserver::ApplyPortalAuthorization(info, guestType, monitorAvailable, data);
  }
  S::PostToApp(new KyEvent(kyApp(), 12055, data->sessionId, 0, data, 0, nullptr));
}

void KyHandlerSessionServer::HandleGettingPortalUserPermissionsError(
    S* s, const boost::system::error_code& error) {
  s->Report(10, m_UserName.c_str());
  m_LoginDone = false;
  const bool ours = error.category() == PortalGetUserPermissionsCategory::instance();
  const int value = ours ? error.value() : 0;
  if (value == PortalGetUserPermissionsCategory::invalid_credentials) {
    FailedLogin(s, S::kEvPortalRetry, S::kEvPortalRetry, S::kEvPortalFinal);
    return;
  }
  // Every other error ends the session with its answer; errors the portal
  // does not name count as an unreachable authentication service.
  LogRefused(s, ("Portal login refused (" + error.message() + "), closing session").c_str());
  unsigned event = 12063;
  if (value == PortalGetUserPermissionsCategory::authorization_error) event = 12065;
  if (value == PortalGetUserPermissionsCategory::authorization_service_unreachable) event = 12064;
  s->SetStatus(S::kToClose);
  s->PostToSelf(event);
  S::PostToApp(new KyEvent(kyApp(), event, 0, 0, s, 0, s));
  EndLoginWait();
}

// ---------------------------------------------------------------------------
// Security-server logins

std::uint32_t KyHandlerSessionServer::OnParseQssLogin(S* s, unsigned char* p, std::uint32_t n) {
  if (SecurityServerOf() == nullptr)
    return Refuse(s, "Invalid QssLogin command received from guest. Closing session.");
  if (p[0] == 0x51) return LdapAnnounced() ? OnParseQssLDAPLogin(s, p, n) : 0;
  if (p[0] == 0x5C) return OnParseQssPasscodeAnswer(s, p, n);
  if (p[0] != 0x17) return 0;
  if (LdapAnnounced()) return OnParseQssLDAPLogin(s, p, n);
  GuestReader r(p, n);
  std::uint8_t length = 0;
  if (!r.U8(1, &length) || !r.Has(2, length))
    return Refuse(s, "Invalid QssLogin command received from guest. Closing session.");
  std::uint8_t record[255] = {};
  std::uint16_t got = 0;
  if (!KyDescramble(record, &got, sizeof record, p + 2, length)) return length + 2u;
  auto credentials = std::make_shared<sessionserver::ProductCredentials>();
  sessionserver::ReadProductCredentials(record, m_GuestBuild, credentials.get());
  OPENSSL_cleanse(record, sizeof record);
  sessionserver::HostOperations* ops = GetHostOperations();
  const std::string host = ops->GetHostname();
  SetUserName(credentials->user);
  s->SetLogAuthUser(m_UserName.c_str());
  sessionserver::SecurityServerRights start;
  start.flm = s->GetFeatureFlags();
  start.flmx = s->GetFeatureFlagsEx();
  StartLoginCheck(s, [credentials, host, start](sessionserver::SecurityServerOutcome* o) {
    o->kind = sessionserver::SecurityServerOutcome::kProduct;
    o->rights = start;
    o->accepted = SecurityServerOf()->Login(host, credentials->user, credentials->password,
                                            credentials->domain, &o->rights);
  });
  return length + 2u;
}

std::uint32_t KyHandlerSessionServer::OnParseQssLDAPLogin(S* s, unsigned char* p,
                                                          std::uint32_t n) {
  static const char* kInvalid = "Invalid QssLDAPLogin command received from guest. Closing session.";
  GuestReader r(p, n);
  const bool wide = p[0] == 0x51;
  std::uint16_t length = 0;
  std::uint8_t narrow = 0;
  const std::size_t at = wide ? 5 : 2;
  if (wide ? !r.U16(1, &length) : !r.U8(1, &narrow)) return Refuse(s, kInvalid);
  if (!wide) length = narrow;
  // The payload must lie in the bytes sent and fit the record's wire form.
  if (!r.Has(at, length) || length > sessionserver::kLdapWireLength) return Refuse(s, kInvalid);
  auto record = std::make_shared<TSSLoginDS>();
  sessionserver::DecodeLdapPayload(p + at, length, wide, record.get());
  sessionserver::HostOperations* ops = GetHostOperations();
  const std::string host = ops->GetHostname();
  sessionserver::SecurityServerRights start;
  start.flm = s->GetFeatureFlags();
  start.flmx = s->GetFeatureFlagsEx();
  StartLoginCheck(s, [record, host, start](sessionserver::SecurityServerOutcome* o) {
    o->kind = sessionserver::SecurityServerOutcome::kLdap;
    o->rights = start;
    o->result = SecurityServerOf()->LoginLdap(host, *record, &o->rights, o->handle, &o->prompt);
    OPENSSL_cleanse(record.get(), sizeof *record);
  });
  return static_cast<std::uint32_t>(at + length);
}

std::uint32_t KyHandlerSessionServer::OnParseQssPasscodeAnswer(S* s, unsigned char* p,
                                                               std::uint32_t n) {
  GuestReader r(p, n);
  std::uint16_t length = 0;
  if (p[0] != 0x5C) return 0;
  if (!r.U16(1, &length) || !r.Has(5, length))
    return Refuse(s, "Invalid QssPasscode command received from guest. Closing session.");
  auto passcode = std::make_shared<Secret>();
  passcode->text = FieldText(p + 5, length);
  std::array<std::uint8_t, 16> handle;
  std::memcpy(handle.data(), m_QssHandle, 16);
  StartLoginCheck(s, [passcode, handle](sessionserver::SecurityServerOutcome* o) {
    o->kind = sessionserver::SecurityServerOutcome::kPasscode;
    o->result = SecurityServerOf()->PasscodeAnswer(handle.data(), passcode->text, &o->rights);
    OPENSSL_cleanse(&passcode->text[0], passcode->text.size());
  });
  return 5u + length;
}

bool KyHandlerSessionServer::StartLoginCheck(
    S* s, std::function<void(sessionserver::SecurityServerOutcome*)> call) {
  // One check at a time: credentials that come while one runs are refused.
  if (m_QssBusy.exchange(true)) {
    Refuse(s, "Credentials received while a login is being decided. Closing session.");
    return false;
  }
  // The caller's login is being decided meanwhile.
  s->ProtectCaller(true);
  // The event that brings the outcome back is made here, bound to this
  // session: once the session is gone the event finds no receiver and only
  // frees the outcome. The check holds nothing of the session or handler.
  auto* outcome = new sessionserver::SecurityServerOutcome;
  // A refusal that no session takes (its session ended, or was closing,
  // before it came back) is told and counted all the same, with what is
  // taken of the login now. A check that never ran refused nothing.
  outcome->untaken = [identity = s->Identity(), context = LoginContext(s), peer = PeerForLog(),
                      address = m_PeerAddress, user = BackoffUser(s),
                      counted = m_FailureCounted](const sessionserver::SecurityServerOutcome& o) {
    if (!o.ran || !RefusesCredential(o)) return;
    TellRefusal(identity, "Login refused (the guest left before its answer)", context, peer);
    CountFailure(counted.get(), address, user);
  };
  auto event = std::make_shared<std::unique_ptr<KyEvent>>(
      new sessionserver::SecurityServerOutcomeEvent(s, S::kEvLoginCheckDone, outcome));
  sessionserver::LoginCheck check;
  check.address = m_PeerAddress;
  // A check still waiting when its session ends is dropped unrun.
  check.ended = s->EndedFlag();
  // The check holds this until it has run or been dropped.
  auto underWay = std::make_shared<int>(0);
  m_CheckUnderWay = underWay;
  check.run = [event, outcome, call, underWay] {
    call(outcome);
    outcome->ran = true;
    if (outcome->kind != sessionserver::SecurityServerOutcome::kAccount)
      outcome->status = SecurityServerOf()->Status(&outcome->servers);
    S::PostToApp(event->release());
  };
  // Dropped for another address's check: the refusal reaches the session on
  // its own thread through the same event.
  check.dropped = [event, outcome, underWay] {
    outcome->refused = true;
    S::PostToApp(event->release());
  };
  if (sessionserver::RunLoginCheck(std::move(check))) return true;
  m_QssBusy = false;
  RefuseForBusyWorkers(s);
  return false;
}

void KyHandlerSessionServer::RefuseForBusyWorkers(S* s) {
  LogRefused(s, "Login refused: the host is deciding as many logins as it takes, closing session");
  WarnUserAndClose(s);
}

void KyHandlerSessionServer::LoginCheckDone(S* s, sessionserver::SecurityServerOutcome& o) {
  using O = sessionserver::SecurityServerOutcome;
  m_QssBusy = false;
  // The host shows what the refresh after a security-server call found.
  sessionserver::HostOperations* ops = GetHostOperations();
  if (o.servers >= 0 && ops != nullptr) ops->OnOpenServiceQss(static_cast<unsigned>(o.servers));
  // A session that is closing gets no answer: the outcome stays untaken.
  if (s->GetServerStatus() > 1023 || s->IsCancelled()) return;
  o.taken = true;
  if (o.refused) {
    RefuseForBusyWorkers(s);
    return;
  }
  switch (o.kind) {
    case O::kAccount: AccountCheckDone(s, o); return;
    case O::kProduct:
      if (o.accepted)
        QssAdmit(s, o);
      else
        QssReject(s, o);
      return;
    case O::kLdap: {
      if (AsksPasscode(o)) {
        // The server wants a passcode: the guest is asked for it.
        m_QssResult = 20546;
        std::memcpy(m_QssHandle, o.handle, 16);
        s->SetSecurityServerText(o.prompt);
        s->PostToSelf(S::kEvQssAnswer);
        return;
      }
      if (o.result == 0)
        QssAdmit(s, o);
      else
        QssReject(s, o);
      return;
    }
    case O::kPasscode:
      if (o.result == 0)
        QssAdmit(s, o);
      else
        QssReject(s, o);
      return;
    case O::kWinNt: QssWinNtStepDone(s, o); return;
  }
}

void KyHandlerSessionServer::QssAdmit(S* s, const sessionserver::SecurityServerOutcome& o) {
  if (!TakeGuestPlace(s, 0)) return;
  if (o.kind != sessionserver::SecurityServerOutcome::kPasscode) {
    s->SetFeatureFlags(o.rights.flm);
    s->SetFeatureFlagsEx(o.rights.flmx);
  }
  if (!(s->GetFeatureFlagsEx() & 0x20000000)) s->SetFeatureFlagsEx2(s->GetFeatureFlagsEx2() & ~0x4000u);
  m_QssResult = o.status;
  m_LoginDone = true;
  EndLoginWait();
  LoginAdmitted(s, "security server");
  const bool winnt = o.kind == sessionserver::SecurityServerOutcome::kWinNt;
  if (winnt) s->PostToSelf(S::kEvLoginOk);
  if (s->GetConfirmAccess()) {
    s->SetStatus(S::kConfirmWait);
    if (winnt) {
      s->PostToSelf(S::kEvConfirm);
      s->PostToSelf(S::kEvQssAnswer);
    } else {
      s->PostToSelf(S::kEvQssAnswer);
      s->PostToSelf(S::kEvSendInit);
      s->PostToSelf(S::kEvConfirm);
      return;
    }
  } else {
    s->SetStatus(S::kAdmitted);
    S::PostToApp(new KyEvent(kyApp(), 12027, 0, 0, CopyText(s->GetLogClientName()), 1, s));
    if (!winnt) s->PostToSelf(S::kEvQssAnswer);
  }
  s->PostToSelf(S::kEvSendInit);
}

void KyHandlerSessionServer::QssReject(S* s, const sessionserver::SecurityServerOutcome& o) {
  // The security server keeps its own count of failed logins.
  m_QssResult = o.status;
  CountFailedSession(s);
  LogRefused(s, "Login refused by the security server");
  s->PostToSelf(S::kEvQssAnswer);
  S::PostToApp(new KyEvent(kyApp(), S::kEvNtRetry, 0, 0, s, 0, s));
}

void KyHandlerSessionServer::QssWinNtStepDone(S* s, const sessionserver::SecurityServerOutcome& o) {
  m_WinNtContext = o.context;
  m_WinNtState = o.state;
  m_WindowsFirstStep = false;
  std::uint8_t header[20] = {};
  if (o.result != 0) {
    m_QssResult = o.result;
    std::size_t n;
    if (o.result == 20596) {
      n = sessionserver::SetLoginFailedCommand(header, 6, 254, 0, 28, 0, 0);
    } else {
      ++m_FailedLogins;
      CountFailedSession(s);
      LogRefused(s, "Login refused by the security server");
      n = sessionserver::SetLoginFailedCommand(header, m_FailedLogins < 3 ? 1 : 2, 254, 0, 2, 0, 0);
    }
    s->SendData(header, static_cast<std::uint32_t>(n < 16 ? n : 16));
    return;
  }
  if (!o.done) {
    const std::size_t length = o.reply.size() < 4080 ? o.reply.size() : 4080;
    std::vector<std::uint8_t> r(16 + length);
    std::size_t n = sessionserver::SetLoginFailedCommand(
        header, 255, 0, 0, 0, static_cast<std::uint16_t>(length), 0);
    std::memcpy(r.data(), header, n < 16 ? n : 16);
    std::memcpy(r.data() + 16, o.reply.data(), length);
    s->SendData(r.data(), static_cast<std::uint32_t>(r.size()));
    return;
  }
  if (o.accepted) {
    QssAdmit(s, o);
    return;
  }
  CountFailedSession(s);
  LogRefused(s, "Login refused by the security server");
  const std::size_t n = sessionserver::SetLoginFailedCommand(header, 254, 254, 0, 4, 0, 0);
  s->SendData(header, static_cast<std::uint32_t>(n < 16 ? n : 16));
}

// ---------------------------------------------------------------------------
// Closing, admission and failed logins

std::uint32_t KyHandlerSessionServer::WarnUserAndClose(KySession* session) {
  auto* s = static_cast<S*>(session);
  kyDebug(" PROTWARN");
  s->SetStatus(S::kToClose);
  s->EmitClose();
  return kRestOfRun;
}

std::uint32_t KyHandlerSessionServer::OnParseHangup(S* s, unsigned char*, std::uint32_t) {
  if (s->GetServerStatus() > 1024) return kRestOfRun;
  s->SetStatus(S::kToClose);
  s->EmitClose();
  return kRestOfRun;
}

int KyHandlerSessionServer::OnClose(S*) {
  return 0;
}
int KyHandlerSessionServer::OnOpen(S*) {
  return 0;
}
int KyHandlerSessionServer::OnConfirmAccess(S*) {
  return S::kAccessRefused;
}
int KyHandlerSessionServer::OnConfirmAccessCancel(S*) {
  return 0;
}

void KyHandlerSessionServer::Admit(S* s) {
  m_LoginDone = true;
  EndLoginWait();
  LoginAdmitted(s, "credentials accepted");
  if (s->GetConfirmAccess()) {
    s->SetStatus(S::kConfirmWait);
    s->PostToSelf(S::kEvConfirm);
  } else {
    s->SetStatus(S::kAdmitted);
    S::PostToApp(new KyEvent(kyApp(), 12027, 0, 0, CopyText(s->GetLogClientName()), 1, s));
  }
}

void KyHandlerSessionServer::FailedLogin(S* s, unsigned retrySession, unsigned retryApp,
                                         unsigned final) {
  AnswerFailedLogin(s, TellFailedLogin(s), retrySession, retryApp, final);
}

bool KyHandlerSessionServer::TellFailedLogin(S* s) {
  ++m_FailedLogins;
  CountFailedSession(s);
  if (m_FailedLogins < GetMaxInvalidLogins()) {
    LogRefused(s, ("Login refused (try " + std::to_string(m_FailedLogins) + " of " +
                   std::to_string(GetMaxInvalidLogins()) + ")")
                      .c_str());
    return false;
  }
  LogRefused(s, ("Login refused " + std::to_string(m_FailedLogins) +
                 " times: locked out, closing session")
                    .c_str());
  m_FailedLogins = 0;
  return true;
}

void KyHandlerSessionServer::AnswerFailedLogin(S* s, bool last, unsigned retrySession,
                                               unsigned retryApp, unsigned final) {
  if (!last) {
    s->SetStatus(S::kLoginExpected);
    s->PostToSelf(retrySession);
    S::PostToApp(new KyEvent(kyApp(), retryApp, 0, 0, s, 0, s));
    return;
  }
  s->SetStatus(S::kToClose);
  s->PostToSelf(final);
  S::PostToApp(new KyEvent(kyApp(), final, 0, 0, 0u, s));
  EndLoginWait();
}
