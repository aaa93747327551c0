// The client session's handler: transport callbacks, the host's dispatch
// answer, the walk over the host's command records, the host init record and
// what the host announced about itself.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/core/h2g_error.hpp"
#include "base/core/kydebug.hpp"
#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "framework/kysessionclient.hpp"

namespace {

const char* const kMessages[58] = {
    "Idle",
    "Opening %s...",
    "Opened %s ok",
    "Comm error with %s",
    "Authenticating on %s...",
    "Authenticated on Zelvo Host ok",
    "Waiting for Host to confirm access.",
    "Sorry, Access to Host denied.",
    "Access allowed by host",
    "Closing %s ...",
    "Closed %s ok",
    "Authenticating on Security Server",
    "Zelvo Security Server: Unknown Guest",
    "Zelvo Security Server: Not authorized",
    "Zelvo Security Server: Unknown Host",
    "Zelvo Security Server: Guest ID was disabled",
    "Password too long",
    "Zelvo Guest ID too long",
    "Username too long",
    "Directory Service alias name too long",
    "",
    "Host does not support Zelvo 6.5 compatible transport",
    "Alter authentication method or update host",
    "Invalid credentials, please retry",
    "Too many invalid credentials entered",
    "You are not authorized in the Zelvo Portal. Contact your Zelvo Portal account "
    "administrator.",
    "Authentication error: the Host could not connect to the Zelvo Portal.",
    "Authorization error: the Host could not connect to the Zelvo Portal.",
    "An error has occurred. The connection could not be achieved.",
    "Please enter a new password",
    "Out of memory",
    "No response from %s",
    "Session ended by Host",
    "Unsupported authentication method",
    "Running",
    "Directory Service open error",
    "Directory Service group not found",
    "Directory Service user not found",
    "Login to Directory Service failed",
    "No Distinguished Name could be found for this login name",
    "Directory Service object not found",
    "Secure Sockets Layer (SSL) is required by this Directory Service",
    "Directory Services: Unsupported authentication method",
    "The Directory Service failed to authenticate",
    "Directory Services: Insufficient rights",
    "Directory Service not found",
    "Could not connect to Directory Service",
    "Directory Services: Unsupported feature",
    "Directory Services error",
    "Zelvo Security Server service not available",
    "New password rejected. It was used before, is too short, or needs to include a digit",
    "Zelvo Security Server connect error %s",
    "RSA SecurID server failed to validate credentials",
    "RSA SecurID pincode changed ok",
    "RSA SecurID next PASSCODE required",
    "RSA SecurID Server connect error %s",
    "The Host cannot be remote controlled. The Host is already being controlled.",
    "%s",
};

// Fields of a host record, read only where they lie inside it (a field that
// does not fit reads as zero).
struct Record {
  const std::uint8_t* p;
  std::uint32_t n;
  bool Has(std::uint64_t off, std::uint64_t size) const { return off + size <= n; }
  std::uint32_t U16(std::uint64_t off) const {
    return Has(off, 2) ? static_cast<std::uint32_t>(p[off] | (p[off + 1] << 8)) : 0;
  }
  std::uint32_t U32(std::uint64_t off) const {
    if (!Has(off, 4)) return 0;
    return static_cast<std::uint32_t>(p[off]) | (static_cast<std::uint32_t>(p[off + 1]) << 8) |
           (static_cast<std::uint32_t>(p[off + 2]) << 16) |
           (static_cast<std::uint32_t>(p[off + 3]) << 24);
  }
};

// h2g_error codes with a text of their own.
bool KnownHostError(int value) {
  return value == 1899 || value == 1900 || value == 2703 || value == 5090;
}

KySessionSingleClient* AsClient(KySession* s) {
  return dynamic_cast<KySessionSingleClient*>(s);
}

}  // namespace

KyHandlerSessionClient::KyHandlerSessionClient() {
  Reset();
}

KyHandlerSessionClient::~KyHandlerSessionClient() {
  delete m_Login;
}

void KyHandlerSessionClient::Reset() {
  m_HostBuild = 0;
  m_LengthPending = false;
  m_Fl = m_Flx = m_Flx2 = m_Flx3 = 0;
  m_Rsa = m_QssLdap = m_QssSystem = m_QssProduct = false;
  m_LongPassword = false;
  m_Login = nullptr;
}

void KyHandlerSessionClient::SetLogin(KyLogin* login) {
  if (m_Login != login) delete m_Login;
  m_Login = login;
}

const char* KyHandlerSessionClient::GetMessageFormatI(unsigned id) {
  return id < 58 ? kMessages[id] : nullptr;
}

bool KyHandlerSessionClient::HostSupportsPassword64() const {
  return m_HostBuild > 2016113 || m_LongPassword;
}

void KyHandlerSessionClient::SetStoredCredentials(const char* user, const char* password,
                                                  const char* domain) {
  Ky::TcharToChar(user != nullptr ? user : "", m_User, sizeof m_User);
  Ky::TcharToChar(password != nullptr ? password : "", m_Password, sizeof m_Password);
  Ky::TcharToChar(domain != nullptr ? domain : "", m_Domain, sizeof m_Domain);
  m_User[255] = m_Password[255] = m_Domain[255] = 0;
}

void KyHandlerSessionClient::CloseSession(KySessionSingleClient* session) {
  if (session != nullptr) session->PostSelf(11009);
}

// ---------------------------------------------------------------------------
// Transport callbacks

int KyHandlerSessionClient::OnOpenOk(KySession* session) {
  KySessionSingleClient* s = AsClient(session);
  if (s == nullptr) return 0;
  s->Report(2, 1, s->GetAddress());
  s->SetStatus(KySessionSingleClient::kDispatchSent);
  s->SendDispatch();
  KyHandlerSession::OnOpenOk(session);
  return 0;
}

int KyHandlerSessionClient::OnOpenError(KySession* session, unsigned error) {
  KySessionSingleClient* s = AsClient(session);
  if (s == nullptr) return 0;
  kyDebug("KyHandlerSessionClient::OnOpenError status = 0x%x ", s->GetStatus());
  if (s->GetStatus() < KySessionSingleClient::kClientClosingFloor) {
    if (error == kSessionClosed)
      s->Report(32, 1);
    else
      s->Report(3, 1, s->GetAddress());
    CloseSession(s);
  } else {
    s->GiveUpOpenLock();
  }
  return 0;
}

int KyHandlerSessionClient::OnSendError(KySession* session, unsigned error) {
  return OnOpenError(session, error);
}

int KyHandlerSessionClient::OnReceiveError(KySession* session, unsigned error) {
  return OnOpenError(session, error);
}

int KyHandlerSessionClient::OnReceiveOk(KySession* session) {
  KySessionSingleClient* s = AsClient(session);
  if (s == nullptr) return 0;
  if (m_LengthPending) {
    KyHandlerSession::OnReceiveOk(session);
    return 0;
  }
  const unsigned status = s->GetStatus();
  if (status >= 5 && status <= 8) {
    OnParseRecordFromServer(s);
  } else if (status == 4) {
    // Version 6: the application finishes the stream set-up and receives.
    if (OnParseDispatchRecordFromServer(s) == 6) return 0;
  }
  if (!s->IsCancelled()) KyHandlerSession::OnReceiveOk(session);
  return 0;
}

// ---------------------------------------------------------------------------
// Records from the host

std::uint32_t KyHandlerSessionClient::OnParseDispatchRecordFromServer(KySessionSingleClient* s) {
  const Record r{s->GetReceiveBuffer(), s->GetReceiveBuffer() != nullptr ? s->ReceivedLength() : 0};
  const std::uint8_t service = r.Has(0, 1) ? r.p[0] : 0;
  s->SetTargetServiceActualByte(service);
  std::uint32_t v = s->GetPreferredProtocolVersion() >= 6 ? r.U16(1) : 5;
  bool refused = false;
  if (service == 0 && s->GetTargetServiceByte() == 1) {
    v = 0;
    refused = true;
  }
  KyApp* app = kyApp();
  s->SetStatus(KySessionSingleClient::kDispatchIn);
  if (v == 6) {
    if (app != nullptr) app->PostEvent(new KyEvent(app, 11014, nullptr, 0, s, 0));
    return 6;
  }
  if (v == 5) {
    s->SetModeSend(0);
    s->SendInit();
    return 5;
  }
  if (refused)
    s->Report(56, 3);
  else
    s->Report(32, 1);
  if (app != nullptr) app->PostEvent(new KyEvent(app, 11017, 0, 0, 0u, nullptr));
  CloseSession(s);
  return v;
}

std::uint32_t KyHandlerSessionClient::OnParseRecordFromServer(KySessionSingleClient* s) {
  const std::uint8_t* buffer = s->GetReceiveBuffer();
  const std::uint32_t n = buffer != nullptr ? s->ReceivedLength() : 0;
  kyDebug("\r\nOnParseRecordFromServer %u bytes ", n);
  if (n == 0) return 0;
  std::uint64_t pos = 0;
  while (pos < n && buffer[pos] != 0) {
    kyDebug("CMD at %u ", static_cast<unsigned>(pos));
    const std::uint32_t used =
        OnParseCommandFromServer(s, buffer + pos, static_cast<std::uint32_t>(n - pos));
    kyDebug("CMDL %u ", used);
    if (used == 0) {
      kyDebug("UCMD 0x%x ", static_cast<unsigned>(buffer[pos]));
      return 1;
    }
    pos += used;
  }
  return 0;
}

std::uint32_t KyHandlerSessionClient::OnParseCommandFromServer(KySessionSingleClient* s,
                                                               const std::uint8_t* c,
                                                               std::uint32_t left) {
  if (c == nullptr || left == 0) return 0;
  kyDebug("\r\nKyHandlerSessionClient::OnParseCommandFromServer: %2.2X %2.2X %2.2X\n", c[0],
          left > 1 ? c[1] : 0, left > 2 ? c[2] : 0);
  switch (c[0]) {
    case 0x0A:
      return OnParseHostPasswordAnswer(s, c, left);
    case 0x0E:
      return OnParseHostInitInfo(s, c, left);
    case 0x10:
      return OnParseChatInfo(s, c, left);
    case 0x11:
      return OnParseHostConfirmAccessAnswer(s, c, left);
    case 0x12:
      return OnParseHostZelvoAnswer(s, c, left);
    case 0x1C:
      return OnParseHostQssZelvoAnswer(s, c, left);
    case 0x1F:
      return OnParseHostQssRsaAnswer(s, c, left);
    case 0x40:
      return OnParseHostSystemAnswer(s, c, left);
    case 0x46:
      return OnParseHostLdapAnswer(s, c, left);
    case 0x49:
      return OnParseHostQssLdapAnswer(s, c, left);
    case 0x4E:
      return OnParseConnectionServerLoginAnswer(s, c, left);
    case 0x5F:
      return OnParseHostPortalLoginAnswer(s, c, left);
    default:
      return kUnparsable;
  }
}

std::uint32_t KyHandlerSessionClient::OnParseHostInitInfo(KySessionSingleClient* s,
                                                          const std::uint8_t* record,
                                                          std::uint32_t length) {
  kyDebug("\r\nOnParseHostInitInfo max = %d\n", static_cast<int>(length));
  if (record == nullptr || length < 83) return 0;
  const Record r{record, length};
  m_HostVersion = r.U16(1);
  kyDebug("Host version 0x%x ", m_HostVersion);
  const std::uint32_t interfaceVersion = r.U16(3);
  m_HostType = record[5];
  kyDebug("Host type 0x%x ", m_HostType);
  m_MaxPacket = static_cast<std::uint16_t>(r.U16(10));
  kyDebug("Max packet %d ", static_cast<int>(m_MaxPacket));
  m_Fl = r.U32(12);
  kyDebug("Feature list 0x%x ", m_Fl);
  std::memcpy(m_Challenge, record + 43, sizeof m_Challenge);
  const std::uint8_t hostError = record[77];
  kyDebug("Host error 0x%x", static_cast<unsigned>(hostError));
  m_HostBuild = r.U32(78);
  kyDebug("Host build number %d ", static_cast<int>(m_HostBuild));
  std::uint64_t off = 82;
  if (m_Fl & 0x80000000u) {
    if (length >= 87) {
      m_Flx = r.U32(82);
      off = 86;
    }
    kyDebug("Feature list ex 0x%x ", m_Flx);
  } else {
    m_Flx = 0;
    kyDebug("Dummy feature list ex 0x%x ", m_Flx);
    if (m_HostType == 1) off += 4;
  }
  const std::uint64_t lengthFieldAt = off;
  const std::uint32_t lengthField = r.U16(off);
  kyDebug("Length field 0x%x ", lengthField);
  off += 2;
  if (m_Flx & 0x1000) {
    m_OsVersion = r.U32(off);
    m_OsVersionMask = r.U32(off + 4);
    off += 8;
  } else {
    m_OsVersion = m_OsVersionMask = 0;
  }
  kyDebug("HostOSVersion 0x%x ", m_OsVersion);
  kyDebug("HostOSVersionMask 0x%x ", m_OsVersionMask);
  const std::uint32_t errorLength = r.U16(off);
  off += 2;
  if (hostError == 60 && errorLength != 0) {
    // Only the part of the text inside the record is taken.
    std::string text;
    if (off < length)
      text.assign(reinterpret_cast<const char*>(record + off),
                  std::min<std::uint64_t>(errorLength, length - off));
    const int code = h2g_error::suffix_extract_error_condition_value(text);
    std::string shown;
    if (KnownHostError(code))
      shown = h2g_error::make_error_condition(code).message();
    else
      shown = std::string(text.c_str());
    s->Report(57, 3, shown.c_str());
    CloseSession(s);
    return length;
  }
  std::uint32_t f = lengthField != 0 ? lengthField : static_cast<std::uint32_t>(lengthFieldAt);
  if (length == 108 && (f == 87 || f == 0x6900)) f = 108;
  if (f > length) {
    kyDebug("Warning: length field (0x%x) > physical max (0x%x). ", f, length);
    f = length;
  }
  off += errorLength;
  if (m_Flx & 0x80000000u) {
    if (length >= 91) {
      m_Flx2 = r.U32(off);
      kyDebug("Feature list ex2 0x%x ", m_Flx2);
      if (m_Flx2 & 0x80000000u) {
        m_Flx3 = r.U32(off + 8);
        kyDebug("Feature list ex3 0x%x ", m_Flx3);
      }
    } else {
      kyDebug("ex2 feature flag present, but no data available");
    }
    off += 12;
  } else {
    kyDebug("ex2 feature flag not set");
  }
  if (m_Flx & 0x40000000u) {
    const std::uint64_t at = off + 109;
    std::string name;
    if (at < length) {
      const char* p = reinterpret_cast<const char*>(record + at);
      name.assign(p, strnlen(p, std::min<std::uint64_t>(257, length - at)));
    }
    QLOG_INFO(kkit_logger()) << "Host is authentincating using portal: " << logged(name);
    s->SetHostPortalName(name);
  }
  if (interfaceVersion != 0) {
    HandlePromptForPassword(s, 0, 0);
  } else {
    KyApp* app = kyApp();
    if (app != nullptr) app->PostEvent(new KyEvent(app, 11041, 0, 0, 0u, this));
    CloseSession(s);
  }
  return f;
}

std::uint32_t KyHandlerSessionClient::OnParseChatInfo(KySessionSingleClient* s,
                                                      const std::uint8_t* record,
                                                      std::uint32_t length) {
  if (record == nullptr || length < 2) return 0;
  if (record[1] & 0x08) {
    s->Report(32, 1);
    CloseSession(s);
  }
  return 2;
}
