#include "auth/qss_login.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "auth/qss_ports.hpp"
#include "auth/qss_rpc.hpp"

using namespace qss;

namespace {

bool Active(const KyQssLoginContext* c) {
  return c != nullptr && c->active;
}

struct FreeRecord {
  void operator()(QSS_LOGIN* r) const { std::free(r); }
};
using Record = std::unique_ptr<QSS_LOGIN, FreeRecord>;

// A zeroed record (large: kept off the stack).
Record MakeRecord(u16 command) {
  Record r(static_cast<QSS_LOGIN*>(std::calloc(1, sizeof(QSS_LOGIN))));
  if (!r) throw std::bad_alloc();
  r->Version = kVersion;
  r->Command = command;
  return r;
}

// Copies a text of at most `from` bytes (a fixed field) into an n-byte field.
void CopyField(char* field, std::size_t n, const char* text, std::size_t from) {
  if (!text) return;
  std::size_t i = 0;
  for (; i < n && i < from && text[i] != 0; ++i) field[i] = text[i];
  if (i < n) field[i] = 0;
}

void PutHostName(QSS_LOGIN_PARAM* p, const char* host) {
  std::memset(p->HostName, ' ', sizeof p->HostName);
  if (!host) return;
  for (std::size_t i = 0; i < sizeof p->HostName && host[i]; ++i) p->HostName[i] = host[i];
}

bool Info(KyQssLoginContext* c) {
  Record r = MakeRecord(kCmdInfo);
  r->x.Init.Mode = c->mode;
  std::memcpy(r->x.Init.PublicKey, c->publicKey, sizeof c->publicKey);
  u16 rc = QssLogin(r.get(), 0);
  c->status = rc;
  if (rc) {
    c->infoValid = 0;
    return false;
  }
  const u32 f = r->x.Init.Flags;
  c->infoValid = 1;
  c->productLoginForced = (f & 0x04) ? 1 : 0;
  c->flag20 = (f & 0x20) ? 1 : 0;
  c->flag10 = (f & 0x10) ? 1 : 0;
  c->flag80 = (f & 0x80) ? 1 : 0;
  c->flag800Alone = (f & 0x800) && !(f & 0x1000) ? 1 : 0;
  c->flag800With1000 = (f & 0x800) && (f & 0x1000) ? 1 : 0;
  c->serverCount = 1;
  return true;
}

bool EnsureInfo(KyQssLoginContext* c) {
  return c->infoValid || Info(c);
}

// After a login answer: fetches and decodes the ports blob, then (only when
// all of it succeeded) merges the rights and gives the texts out. The slot
// the login kept for the blob is released either way. The result code.
u16 Complete(KyQssLoginContext* c, QSS_LOGIN* r, u32* f1, u32* f2, std::string* ports,
             std::string* whitelist, bool merge) {
  const QSS_LOGIN_SEC sec = r->x.Login.Sec;
  std::string p, w, extra;
  u8 flag = 0;
  u16 rc = CPortsAccessUtility::klGetPortsAndWhitelist(
      r, &p, &w, (sec.Options & kOptionExtraEntry) != 0, &flag, &extra, nullptr);
  DeleteQSSSession(r->SessionId);
  c->status = rc;
  if (rc) return rc;
  if (merge) {
    KyQssMergeRights(sec.Allowed1, sec.Added1, sec.Allowed2, sec.Added2, f1, f2);
    c->serverCount = sec.ServerCount;
  }
  if (ports) *ports = p;
  if (whitelist) *whitelist = w;
  return 0;
}

void ZeroInfo(u16* n, u8* a, u8* b, u8* d, u8* e, u8* f, u8* g) {
  if (n) *n = 0;
  for (u8* p : {a, b, d, e, f, g})
    if (p) *p = 0;
}

}  // namespace

void KyQssMergeRights(u32 allowed1, u32 added1, u32 allowed2, u32 added2, u32* f1, u32* f2) {
  if (f1) *f1 = ((added1 & 0x400u) | *f1) & (allowed1 | 0xFDFFBC03u);
  if (f2) *f2 = ((added2 & 0x20u) | *f2) & (allowed2 | 0xC17AF7E7u);
}

KyQssLoginContext* KyQssLoginCreate() {
  return static_cast<KyQssLoginContext*>(std::calloc(1, sizeof(KyQssLoginContext)));
}

int KyQssLoginDestroy(KyQssLoginContext* c) {
  std::free(c);
  return 1;
}

int KyQssLoginStart(KyQssLoginContext* c, u8 mode, const char* text, const char* publicKey) {
  if (!c) return 0;
  auto lock = QssLock();
  c->active = 1;
  c->status = -1;
  c->infoValid = 0;
  c->mode = mode;
  std::memset(c->text, 0, sizeof c->text);
  std::memset(c->publicKey, 0, sizeof c->publicKey);
  if (publicKey)
    QssCopyText(c->publicKey, publicKey, sizeof c->publicKey);
  else
    QssCopyText(c->text, text, sizeof c->text);
  // The key text is used as a C string.
  c->publicKey[sizeof c->publicKey - 1] = 0;
  return 1;
}

int KyQssLoginStop(KyQssLoginContext* c) {
  if (!c) return 0;
  c->active = 0;
  return 1;
}

int KyQssLoginReset(KyQssLoginContext* c) {
  if (!Active(c)) return 0;
  c->infoValid = 0;
  return 1;
}

int KyQssLoginReady(KyQssLoginContext* c) {
  if (!Active(c)) return 0;
  auto lock = QssLock();
  return EnsureInfo(c) ? 1 : 0;
}

int KyQssLoginInfo(KyQssLoginContext* c, u16* n, u8* f04, u8* f20, u8* f80, u8* f10, u8* f800,
                   u8* f1800) {
  auto lock = QssLock();
  if (!Active(c) || !EnsureInfo(c)) {
    ZeroInfo(n, f04, f20, f80, f10, f800, f1800);
    return 0;
  }
  if (n) *n = c->serverCount;
  if (f04) *f04 = c->productLoginForced;
  if (f20) *f20 = c->flag20;
  if (f80) *f80 = c->flag80;
  if (f10) *f10 = c->flag10;
  if (f800) *f800 = c->flag800Alone;
  if (f1800) *f1800 = c->flag800With1000;
  return 1;
}

int KyQssReloginInfo(KyQssLoginContext* c, u16* n, u8* f04, u8* f20, u8* f80, u8* f10, u8* f800,
                     u8* f1800) {
  // Under the client's lock, so a login under way keeps the answer it fetched.
  auto lock = QssLock();
  if (c) c->infoValid = 0;
  return KyQssLoginInfo(c, n, f04, f20, f80, f10, f800, f1800);
}

int KyQssLoginZelvo(KyQssLoginContext* c, const char* host, const char* user, const char* password,
                    const char* newPassword, u32* f1, u32* f2, std::string* ports,
                    std::string* whitelist) {
  if (!Active(c)) return 0;
  auto lock = QssLock();
  if (!EnsureInfo(c)) return 0;
  Record r = MakeRecord(kCmdLogin);
  QSS_LOGIN_PARAM& p = r->x.Login.Param;
  p.Kind = kKindProduct;
  PutHostName(&p, host);
  QssCopyText(p.UserName, user, 512);
  QssCopyText(p.Password, password, 33);
  QssCopyText(p.PasswordLong, password, 65);
  QssCopyText(p.NewPassword, newPassword, 33);
  QssCopyText(p.NewPasswordLong, newPassword, 65);
  u16 rc = QssLogin(r.get(), 0);
  c->status = rc;
  if (rc) return 0;
  return Complete(c, r.get(), f1, f2, ports, whitelist, true) == 0 ? 1 : 0;
}

int KyQssLoginZelvoWinNT(KyQssLoginContext* c, const char* host, const char* user,
                         const char* domain, u32* f1, u32* f2, std::string* ports,
                         std::string* whitelist) {
  if (!Active(c)) return 0;
  auto lock = QssLock();
  if (!EnsureInfo(c)) return 0;
  Record r = MakeRecord(kCmdLogin);
  QSS_LOGIN_PARAM& p = r->x.Login.Param;
  p.Kind = kKindWinNT;
  PutHostName(&p, host);
  QssCopyText(p.UserName, user, 512);
  QssCopyText(p.Domain, domain, 512);
  u16 rc = QssLogin(r.get(), 0);
  c->status = rc;
  if (rc) return 0;
  return Complete(c, r.get(), f1, f2, ports, whitelist, true) == 0 ? 1 : 0;
}

u16 KyQssLoginLDAP(KyQssLoginContext* c, const char* host, const TSSLoginDS& d, u32* f1, u32* f2,
                   std::string* ports, std::string* whitelist, u8 token[16], std::string* prompt,
                   u8* extraEntry) {
  if (!Active(c)) return QSS_LDAP_FAILED;
  auto lock = QssLock();
  if (!EnsureInfo(c)) return QSS_LDAP_FAILED;
  Record r = MakeRecord(kCmdLogin);
  QSS_LOGIN_PARAM& p = r->x.Login.Param;
  p.Kind = kKindLdap;
  if (d.flags & 2)
    CopyField(reinterpret_cast<char*>(p.Token), 16, d.token, sizeof d.token);
  else if (d.flags & 4)
    p.Kind = kKindLdapRecord;
  PutHostName(&p, host);
  if (d.flags & 1)
    CopyField(p.UserName, 512, d.longUserName, sizeof d.longUserName);
  else
    CopyField(p.UserName, 512, d.userName, sizeof d.userName);
  CopyField(p.Password, 33, d.longPassword, sizeof d.longPassword);
  CopyField(p.PasswordLong, 65, d.longPassword, sizeof d.longPassword);
  CopyField(p.Domain, 512, d.domain, sizeof d.domain);
  CopyField(p.NewPassword, 33, d.newPassword, sizeof d.newPassword);
  u16 rc = QssLogin(r.get(), 0);
  c->status = rc;
  const QSS_LOGIN_SEC& sec = r->x.Login.Sec;
  if (extraEntry) *extraEntry = (sec.Options & kOptionExtraEntry) ? 1 : 0;
  if (rc != 0 && rc != QSS_PASSCODE_REQUIRED) return rc;
  if (rc == QSS_PASSCODE_REQUIRED) {
    // The login waits for its second factor: the slot stays with it.
    KyQssMergeRights(sec.Allowed1, sec.Added1, sec.Allowed2, sec.Added2, f1, f2);
    c->serverCount = sec.ServerCount;
    const QSS_MORE_DATA& more = r->x.Login.More;
    if (token) std::memcpy(token, more.Token, 16);
    if (prompt) {
      const char* data = reinterpret_cast<const char*>(more.Data);
      *prompt = std::string(data, strnlen(data, sizeof more.Data));
    }
    return rc;
  }
  return Complete(c, r.get(), f1, f2, ports, whitelist, true);
}

u16 KyQssLoginWinNT(KyQssLoginContext* c, u8 firstStep, u32* handle, const u8* input, u32 inLength,
                    u8* output, u32* outLength, u8* more, const char* user, const char* domain,
                    char* serverName) {
  if (!Active(c)) return QSS_INACTIVE;
  auto lock = QssLock();
  if (!EnsureInfo(c)) return QSS_INACTIVE;
  if (outLength) *outLength = 3000;
  if (inLength > 3000) return QSS_NT_PACK;
  Record r = MakeRecord(kCmdWinNT);
  QSS_WINNTCHECK_PARAM& p = r->x.WinNT;
  p.FirstStep = firstStep;
  p.Handle = handle ? *handle : 0;
  if (input && inLength) std::memcpy(p.InToken, input, inLength);
  p.InLength = inLength;
  p.OutLength = 3000;
  CopyField(p.UserName, 32, user, 32);
  CopyField(p.Domain, 257, domain, 257);
  if (serverName) CopyField(p.ServerName, 48, serverName, 48);
  u16 rc = QssLogin(r.get(), 0);
  c->status = rc;
  if (rc) return rc;
  const u32 n = p.OutLength > 3000 ? 3000 : p.OutLength;
  if (handle) *handle = p.Handle;
  if (output) std::memcpy(output, p.OutToken, n);
  if (outLength) *outLength = n;
  if (more) *more = p.Continue ? 1 : 0;
  if (serverName) {
    std::memcpy(serverName, p.ServerName, 47);
    serverName[47] = 0;
  }
  return 0;
}

u16 KyQssLoginPasscodeAnswer(KyQssLoginContext* c, const u8* token, const char* passcode,
                             std::string* ports, std::string* whitelist, bool extraWanted) {
  if (!token || !c) return QSS_INACTIVE;
  auto lock = QssLock();
  Record r = MakeRecord(kCmdMoreData);
  r->x.More.Kind = 2;
  std::memcpy(r->x.More.Token, token, 16);
  QssCopyText(r->x.More.Passcode, passcode, 65);
  u16 rc = QssLogin(r.get(), -1);
  c->status = rc;
  if (rc) return rc;
  std::string p, w, extra;
  u8 flag = 0;
  rc = CPortsAccessUtility::klGetPortsAndWhitelist(r.get(), &p, &w, extraWanted, &flag, &extra,
                                                   nullptr);
  DeleteQSSSession(r->SessionId);
  c->status = rc;
  if (rc) return rc;
  if (ports) *ports = p;
  if (whitelist) *whitelist = w;
  return 0;
}

int KyQssLoginStatus(KyQssLoginContext* c) {
  return Active(c) ? c->status : -1;
}
