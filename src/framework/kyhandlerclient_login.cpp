// The login of a client session: which credentials the host wants, how they
// are asked for (prompt events, a login object), the host's answers to them,
// confirm access and the relay connection server's answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "framework/kysessionclient.hpp"

namespace {

std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PostApp(unsigned type, Ky* sender) {
  KyApp* app = kyApp();
  if (app != nullptr) app->PostEvent(new KyEvent(app, type, 0, 0, 0u, sender));
}

KySessionSingleClient* AsClient(KySession* s) {
  return dynamic_cast<KySessionSingleClient*>(s);
}

// "%d (0x%x)" of a result byte, for the connect-error messages.
void ReportResult(KySessionSingleClient* s, unsigned id, unsigned result) {
  char text[32];
  std::snprintf(text, sizeof text, "%d (0x%x)", static_cast<int>(result), result);
  s->Report(id, 3, text);
}

// The message with which the security server's product and LDAP answers
// ask again, 0 for the other results.
unsigned SecurityServerPrompt(unsigned result) {
  switch (result) {
    case 17:
    case 85:
    case 92:
      return 12;
    case 87:
    case 88:
    case 89:
      return 15;
    case 91:
      return 13;
    case 100:
    case 101:
      return 29;
    default:
      return 0;
  }
}

// The message of an LDAP directory code.
unsigned LdapMessage(std::uint32_t code) {
  static const unsigned kMap[14] = {35, 36, 37, 38, 39, 40, 41, 42, 43, 23, 44, 45, 46, 47};
  return code >= 9 && code <= 22 ? kMap[code - 9] : 48;
}

}  // namespace

// ---------------------------------------------------------------------------
// Prompts

KyCredentialPrompts& KyHandlerSessionClient::Prompts() {
  if (m_Login != nullptr) return *m_Login;
  return *this;
}

int KyHandlerSessionClient::OnEnterCredentialsPasswordI(KySessionSingleClient* s, Message m) {
  return Prompts().OnEnterCredentialsPassword(s, m);
}
int KyHandlerSessionClient::OnEnterCredentialsZelvoI(KySessionSingleClient* s, Message m) {
  return Prompts().OnEnterCredentialsZelvo(s, m);
}
int KyHandlerSessionClient::OnEnterCredentialsSystemI(KySessionSingleClient* s, Message m) {
  return Prompts().OnEnterCredentialsSystem(s, m);
}
int KyHandlerSessionClient::OnEnterCredentialsPortalI(KySessionSingleClient* s, Message m) {
  return Prompts().OnEnterCredentialsPortal(s, m);
}
int KyHandlerSessionClient::OnEnterCredentialsLdapI(KySessionSingleClient* s, Message m) {
  return Prompts().OnEnterCredentialsLdap(s, m);
}
int KyHandlerSessionClient::OnEnterCredentialsRsaI(KySessionSingleClient* s, Message m,
                                                   std::uint32_t parameter) {
  return Prompts().OnEnterCredentialsRsa(s, m, parameter);
}
int KyHandlerSessionClient::OnEnterRsaPincodeI(KySessionSingleClient* s, Message m,
                                               std::uint32_t parameter, char* text,
                                               std::uint32_t minimum, std::uint32_t maximum,
                                               bool flag) {
  return Prompts().OnEnterRsaPincode(s, m, parameter, text, minimum, maximum, flag);
}

// ---------------------------------------------------------------------------
// Choosing the credentials

template <typename Send>
void KyHandlerSessionClient::SendOrAsk(KySessionSingleClient* s, Message m, unsigned promptEvent,
                                       Send send) {
  if (m == 0 && s->GetAddressType() == 2)
    send();
  else
    s->PostSelf(promptEvent, m, 0);
}

std::uint32_t KyHandlerSessionClient::HandlePromptForPassword(KySessionSingleClient* s, Message m,
                                                              std::uint32_t parameter) {
  kyDebug(" HPWD");
  if (s == nullptr) return 1;
  if (s->GetAuthenticated()) {
    if (!s->GetCleared()) OnAuthenticated(s);
    return 0;
  }
  using C = KySessionSingleClient;
  if (s->GetTargetService() == C::kServiceConnectionServer) {
    s->SetStatus(C::kCredentialsAsked);
    s->PostSelf(11046);
    return 0;
  }
  if (m != 0 && s->GetBatchmode()) {
    s->Report(m, 3);
    CloseSession(s);
    return 1;
  }
  const bool stored = m == 0 && s->GetAddressType() == 2;
  if (m_Flx & 0x40) {
    kyDebug(" SYSPWD");
    const bool qualifies = m_HostBuild == 0 ? m_HostVersion >= 0x760 : m_HostBuild > 2001032;
    if (!qualifies) {
      s->Report(22, 3);
      CloseSession(s);
      return 1;
    }
    s->SetStatus(C::kCredentialsAsked);
    s->SetRequest(C::kReqSystem, true);
    SendOrAsk(s, m, 11003, [&] { s->SendCredentialsSystem(m_Domain, m_User, m_Password); });
  } else if ((m_Flx & 0x300000) || m_QssLdap) {
    kyDebug(" LDAPWD");
    s->SetStatus(C::kCredentialsAsked);
    s->SetRequest(C::kReqLdap, true);
    SendOrAsk(s, m, 11005, [&] { s->SendCredentialsLdap(m_Domain, m_User, m_Password); });
  } else if (m_Rsa) {
    s->SetStatus(C::kCredentialsAsked);
    kyDebug(" RSAPWD");
    s->SetRequest(C::kReqRsa, true);
    const bool withPassword = (m_Fl & 0x0800) != 0;
    if (stored)
      s->SendCredentialsRsa(m_User, m_Domain, withPassword ? m_Password : nullptr, nullptr);
    else
      s->PostSelf(11006, m, withPassword ? 1 : 0);
  } else if ((m_Fl & 0x0800) && !(m_Fl & 0x0001)) {
    kyDebug(" ANOPWD");
    s->SetStatus(C::kCredentialsAsked);
    s->SetRequest(C::kReqPassword, true);
    SendOrAsk(s, m, 11001, [&] { s->SendCredentialsPassword(m_Password); });
  } else if (m_Fl & 0x0001) {
    kyDebug(" GUEPWD");
    s->SetStatus(C::kCredentialsAsked);
    s->SetRequest(C::kReqProduct, true);
    if (stored)
      s->SendCredentialsZelvo(m_User, m_Password, nullptr);
    else
      s->PostSelf(11002, m, parameter);
  } else if (m_Flx & 0x40000000u) {
    s->SetStatus(C::kCredentialsAsked);
    s->SetRequest(C::kReqPortal, true);
    SendOrAsk(s, m, 11007, [&] { s->SendCredentialsPortal(m_User, m_Password); });
  } else {
    OnAuthenticated(s);
  }
  return 0;
}

int KyHandlerSessionClient::OnAuthenticated(KySession* session) {
  KySessionSingleClient* s = AsClient(session);
  if (s == nullptr) return 0;
  s->Report(5, 1);
  kyDebug("\r\nOnAuthenticated ");
  if (!s->GetAuthenticated()) {
    kyDebug("\r\nSetting authenticated flag ");
    s->SetAuthenticated(true);
    if (m_QssLdap || m_Rsa || m_QssProduct) {
      kyDebug("\r\nPostponing confirm access ");
      return 0;
    }
    kyDebug("\r\nChecking confirm access 1 ");
  } else {
    if (s->GetCleared()) {
      kyDebug("\r\nAuthenticated and confirm access already negotiated ok");
      return 0;
    }
    kyDebug("\r\nChecking confirm access 2 ");
  }
  if (m_Fl & 0x0400) {
    s->Report(6, 1, nullptr, true);
    s->SetStatus(KySessionSingleClient::kConfirmAwaited);
  } else {
    s->SetCleared(true);
    s->SetStatus(KySessionSingleClient::kCleared);
    OnClearedToGo(s);
  }
  return 0;
}

int KyHandlerSessionClient::OnClearedToGo(KySession* session) {
  CloseSession(AsClient(session));
  return 0;
}

void KyHandlerSessionClient::PromptAgain(KySessionSingleClient* s, Message m) {
  HandlePromptForPassword(s, m, 0);
}

// ---------------------------------------------------------------------------
// Answers of the host

std::uint32_t KyHandlerSessionClient::OnParseHostPasswordAnswer(KySessionSingleClient* s,
                                                                const std::uint8_t* r,
                                                                std::uint32_t n) {
  if (n < 2) return 0;
  if (r[1] == 0)
    OnAuthenticated(s);
  else if (r[1] == 1)
    PromptAgain(s, 23);
  else {
    s->Report(24, 3);
    CloseSession(s);
  }
  return 2;
}

std::uint32_t KyHandlerSessionClient::OnParseHostZelvoAnswer(KySessionSingleClient* s,
                                                             const std::uint8_t* r,
                                                             std::uint32_t n) {
  if (n < 2) return n;
  if (r[1] == 0) {
    m_Fl = n >= 6 ? U32(r + 2) : 0;
    m_Flx = n >= 10 ? U32(r + 6) : 0;
    OnAuthenticated(s);
  } else if (r[1] == 1) {
    PromptAgain(s, 23);
  } else {
    s->Report(24, 3);
    CloseSession(s);
  }
  return n >= 10 ? 10 : n >= 6 ? 6 : 2;
}

std::uint32_t KyHandlerSessionClient::OnParseHostQssZelvoAnswer(KySessionSingleClient* s,
                                                                const std::uint8_t* r,
                                                                std::uint32_t n) {
  // The answer is used as 51 bytes: a shorter one is not consumed.
  if (n < 51) return 0;
  const unsigned result = r[1];
  if (const unsigned m = SecurityServerPrompt(result)) {
    PromptAgain(s, m);
    return 51;
  }
  switch (result) {
    case 0:
      OnAuthenticated(s);
      break;
    case 2:
      s->Report(24, 3);
      CloseSession(s);
      break;
    case 86:
      PromptAgain(s, 23);
      break;
    case 95:
    case 96:
    case 97:
      PromptAgain(s, 50);
      break;
    case 73:
      s->Report(49, 3);
      CloseSession(s);
      PostApp(1002, nullptr);
      break;
    case 255:
      m_Fl |= 0x0001;
      if (m_Flx & 0x40)
        m_QssSystem = true;
      else
        m_QssProduct = true;
      HandlePromptForPassword(s, 0, U32(r + 14));
      break;
    case 60:
    case 61:
    case 62:
    case 70:
    case 71:
    case 72:
    case 74:
    case 80:
    case 81:
    case 90:
    case 102:
      break;
    default:
      ReportResult(s, 51, result);
      CloseSession(s);
      break;
  }
  return 51;
}

std::uint32_t KyHandlerSessionClient::OnParseHostQssRsaAnswer(KySessionSingleClient* s,
                                                              const std::uint8_t* record,
                                                              std::uint32_t n) {
  if (n < 51) return 0;
  std::uint8_t r[51];
  std::memcpy(r, record, sizeof r);
  r[30] = 0;
  const unsigned result = r[1];
  switch (result) {
    case 0:
      OnAuthenticated(s);
      break;
    case 1:
    case 49:
      PromptAgain(s, 23);
      break;
    case 2:
      s->Report(24, 3);
      CloseSession(s);
      break;
    case 48:
    case 54:
    case 55:
      PromptAgain(s, 52);
      break;
    case 50:
      PromptAgain(s, 53);
      break;
    case 51:
      PromptAgain(s, 54);
      break;
    case 52:
    case 53: {
      auto* pin = static_cast<KyRsaPinRecord*>(std::calloc(1, sizeof(KyRsaPinRecord)));
      if (pin == nullptr) {
        s->Report(30, 3);
        CloseSession(s);
        break;
      }
      std::memcpy(pin->text, r + 22, 8);
      pin->message = U32(r + 10);
      pin->minimum = r[18];
      pin->maximum = r[19];
      pin->parameter = r[21];
      pin->flag = false;
      KyApp* app = kyApp();
      if (app != nullptr)
        app->PostEvent(new KyEvent(s, 11008, 0, 0, pin, 1, nullptr));
      else
        std::free(pin);
      break;
    }
    case 255:
      m_Rsa = true;
      if (HandlePromptForPassword(s, 0, 0) != 0) CloseSession(s);
      break;
    default:
      ReportResult(s, 55, result);
      CloseSession(s);
      break;
  }
  return 50;
}

std::uint32_t KyHandlerSessionClient::OnParseHostQssLdapAnswer(KySessionSingleClient* s,
                                                               const std::uint8_t* r,
                                                               std::uint32_t n) {
  // The answer is used as 50 bytes: a shorter one is not consumed.
  if (n < 50) return 0;
  if (const unsigned m = SecurityServerPrompt(r[1])) {
    PromptAgain(s, m);
    return 50;
  }
  switch (r[1]) {
    case 0:
      OnAuthenticated(s);
      break;
    case 1:
    case 86:
      PromptAgain(s, 23);
      break;
    case 255:
      m_QssLdap = true;
      HandlePromptForPassword(s, 0, 0);
      break;
    default:
      s->Report(24, 3);
      CloseSession(s);
      break;
  }
  return 50;
}

std::uint32_t KyHandlerSessionClient::OnParseHostLdapAnswer(KySessionSingleClient* s,
                                                            const std::uint8_t* r,
                                                            std::uint32_t n) {
  // The directory code ends at byte 5: a shorter answer is not consumed.
  if (n < 6) return 0;
  const unsigned m = LdapMessage(U32(r + 2));
  if (r[1] == 0) {
    OnAuthenticated(s);
  } else if (r[1] == 1) {
    PromptAgain(s, m);
  } else {
    s->Report(m, 3);
    s->Report(24, 3);
    CloseSession(s);
  }
  return 6;
}

std::uint32_t KyHandlerSessionClient::OnParseHostSystemAnswer(KySessionSingleClient* s,
                                                              const std::uint8_t* r,
                                                              std::uint32_t n) {
  if (n < 16) return kUnparsable;
  const std::uint32_t dataLength = static_cast<std::uint32_t>(r[14] | (r[15] << 8));
  if (n < 16 + dataLength) return kUnparsable;
  kyDebug("HGC_Cmd 0x%x ", U32(r + 1));
  kyDebug("NT login error 0x%x ", U32(r + 9));
  const unsigned answer = r[13];
  kyDebug("NT password answer 0x%x ", answer);
  kyDebug("datalength 0x%x ", dataLength);
  if (answer == 0) {
    OnAuthenticated(s);
  } else if (answer == 1 || answer == 254) {
    PromptAgain(s, 23);
  } else if (answer == 255) {
    void* data = std::malloc(dataLength > 0 ? dataLength : 1);
    if (data == nullptr) {
      PromptAgain(s, 23);
    } else {
      if (dataLength > 0) std::memcpy(data, r + 16, dataLength);
      KyApp* app = kyApp();
      if (app != nullptr)
        app->PostEvent(new KyEvent(s, 11004, dataLength, 0, data, 1, nullptr));
      else
        std::free(data);
    }
  } else {
    s->Report(24, 3);
    CloseSession(s);
  }
  return 16 + dataLength;
}

std::uint32_t KyHandlerSessionClient::OnParseHostConfirmAccessAnswer(KySessionSingleClient* s,
                                                                     const std::uint8_t* r,
                                                                     std::uint32_t n) {
  if (n < 2) return 0;
  if (r[1] == 0) {
    s->Report(8, 1, nullptr, true);
    s->SetCleared(true);
    OnClearedToGo(s);
  } else {
    if (r[1] == 1) s->Report(7, 2, nullptr, true);
    CloseSession(s);
  }
  return 2;
}

std::uint32_t KyHandlerSessionClient::OnParseHostPortalLoginAnswer(KySessionSingleClient* s,
                                                                   const std::uint8_t* r,
                                                                   std::uint32_t n) {
  if (n < 2) return 0;
  switch (r[1]) {
    case 0:
      OnAuthenticated(s);
      return 2;
    case 1:
      PromptAgain(s, 23);
      return 2;
    case 2:
      s->Report(24, 3);
      break;
    case 20:
      s->Report(26, 3);
      break;
    case 21:
      s->Report(27, 3);
      break;
    default:
      s->Report(25, 3);
      break;
  }
  CloseSession(s);
  return 2;
}

std::uint32_t KyHandlerSessionClient::OnParseConnectionServerLoginAnswer(KySessionSingleClient* s,
                                                                         const std::uint8_t* r,
                                                                         std::uint32_t n) {
  kyDebug("\r\nOnParseConnectionServerLoginAnswer max = %d\n", static_cast<int>(n));
  if (n < 2085) return 0;
  const bool accepted = U32(r + 5) == 0;
  s->SetAuthenticated(accepted);
  s->StartDisconnectThread();
  PostApp(accepted ? 11045 : 11043, s->GetUserPointer());
  return 2085;
}
