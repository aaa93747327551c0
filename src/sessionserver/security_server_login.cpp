#include "sessionserver/security_server_login.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "ktl/core/ktl3_qss.hpp"

namespace sessionserver {

namespace {

std::string FieldText(const std::uint8_t* p, std::size_t room) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, room));
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

}  // namespace

bool ClientSecurityServer::Login(const std::string& host, const std::string& user,
                                 const std::string& password, const std::string& domain,
                                 SecurityServerRights* r) {
  return KyQssLoginZelvo(c_, host.c_str(), user.c_str(), password.c_str(), domain.c_str(), &r->flm,
                         &r->flmx, &r->ports, &r->whitelist) != 0;
}

std::uint16_t ClientSecurityServer::LoginLdap(const std::string& host, const TSSLoginDS& record,
                                              SecurityServerRights* r, std::uint8_t handle[16],
                                              std::string* prompt) {
  std::uint8_t extra = 0;
  return KyQssLoginLDAP(c_, host.c_str(), record, &r->flm, &r->flmx, &r->ports, &r->whitelist,
                        handle, prompt, &extra);
}

std::uint16_t ClientSecurityServer::PasscodeAnswer(const std::uint8_t handle[16],
                                                   const std::string& passcode,
                                                   SecurityServerRights* r) {
  return KyQssLoginPasscodeAnswer(c_, handle, passcode.c_str(), &r->ports, &r->whitelist, false);
}

std::uint16_t ClientSecurityServer::WinNtStep(bool first, std::uint32_t* context,
                                              const std::string& input, std::string* reply,
                                              bool* done, const std::string& user,
                                              const std::string& domain, std::string* state) {
  // The client reads and writes a 48-byte server-name field; the state text
  // keeps at most 31 characters.
  char work[48] = {};
  std::memcpy(work, state->data(), state->size() < 31 ? state->size() : 31);
  std::vector<std::uint8_t> out(3000);
  std::uint32_t outLength = 0;
  std::uint8_t more = 0;
  const std::uint32_t n = input.size() < 3000 ? static_cast<std::uint32_t>(input.size()) : 3000;
  const std::uint16_t result =
      KyQssLoginWinNT(c_, first ? 1 : 0, context, reinterpret_cast<const std::uint8_t*>(input.data()),
                      n, out.data(), &outLength, &more, user.c_str(), domain.c_str(), work);
  *state = std::string(work, strnlen(work, 31));
  reply->assign(reinterpret_cast<const char*>(out.data()), outLength < 3000 ? outLength : 3000);
  *done = more == 0;
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

bool ClientSecurityServer::LoginWinNt(const std::string& host, const std::string& user,
                                      const std::string& domain, SecurityServerRights* r) {
  return KyQssLoginZelvoWinNT(c_, host.c_str(), user.c_str(), domain.c_str(), &r->flm, &r->flmx,
                              &r->ports, &r->whitelist) != 0;
}

int ClientSecurityServer::Status(int* servers) {
  std::uint16_t count = 0;
  *servers = KyQssLoginInfo(c_, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0
                 ? count
                 : -1;
  return KyQssLoginStatus(c_);
}

ProductCredentials::~ProductCredentials() {
  Wipe(password);
}

void ReadProductCredentials(const std::uint8_t record[255], std::uint32_t guestBuild,
                            ProductCredentials* out) {
  if (guestBuild > 2016113) {
    out->user = FieldText(record, 117);
    out->password = FieldText(record + 117, 65);
    out->domain = FieldText(record + 182, 255 - 182);
    return;
  }
  out->user = FieldText(record, 33);
  out->password = FieldText(record + 33, 17);
  out->domain.clear();
  if (record[50] != 0) out->domain = FieldText(record + 51, 255 - 51);
}

bool unmarshalTSSLoginDs(TSSLoginDS& out, const unsigned char* wire, bool) {
  std::memset(&out, 0, sizeof out);
  std::size_t at = 0;
  const auto take = [&](void* field, std::size_t n) {
    std::memcpy(field, wire + at, n);
    at += n;
  };
  take(out.userName, sizeof out.userName);
  take(out.password, sizeof out.password);
  take(out.domain, sizeof out.domain);
  take(out.passcode, sizeof out.passcode);
  take(&out.reserved1, 1);
  take(out.newPassword, sizeof out.newPassword);
  take(&out.reserved2, 1);
  out.flags = static_cast<std::uint32_t>(wire[at]) | wire[at + 1] << 8 | wire[at + 2] << 16 |
              static_cast<std::uint32_t>(wire[at + 3]) << 24;
  at += 4;
  out.value = static_cast<std::uint32_t>(wire[at]) | wire[at + 1] << 8 | wire[at + 2] << 16 |
              static_cast<std::uint32_t>(wire[at + 3]) << 24;
  at += 4;
  take(out.token, sizeof out.token);
  take(out.longUserName, sizeof out.longUserName);
  take(out.longPassword, sizeof out.longPassword);
  // Every text ends inside its field.
  out.userName[sizeof out.userName - 1] = 0;
  out.password[sizeof out.password - 1] = 0;
  out.domain[sizeof out.domain - 1] = 0;
  out.passcode[sizeof out.passcode - 1] = 0;
  out.newPassword[sizeof out.newPassword - 1] = 0;
  out.token[sizeof out.token - 1] = 0;
  out.longUserName[sizeof out.longUserName - 1] = 0;
  out.longPassword[sizeof out.longPassword - 1] = 0;
  return true;
}

bool DecodeLdapPayload(const std::uint8_t* payload, std::size_t length, bool wideLength,
                       TSSLoginDS* out) {
  if (length > kLdapWireLength) return false;
  std::uint8_t work[kLdapWorkLength] = {};
  std::memcpy(work, payload, length);
  if (wideLength)
    AcBaseChangePass3_16(work, kLdapWorkLength, 0);
  else
    AcBaseChangePass3(work, kLdapWorkLength, 0);
  unmarshalTSSLoginDs(*out, work, true);
  OPENSSL_cleanse(work, sizeof work);
  return true;
}

}  // namespace sessionserver
