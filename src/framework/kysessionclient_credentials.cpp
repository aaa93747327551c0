// The credential records of a client session: which record each sender
// builds, how its secret parts are masked with the host's challenge or
// scrambled, and which inputs are refused.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/core/kydebug.hpp"
#include "base/packer/kypackbuffer.hpp"
#include "base/packer/kyprime.hpp"
#include "framework/kysessionclient.hpp"

namespace {

constexpr unsigned kMsgPasswordTooLong = 16;
constexpr unsigned kMsgGuestIdTooLong = 17;
constexpr unsigned kMsgUserTooLong = 18;
constexpr unsigned kMsgAliasTooLong = 19;
constexpr unsigned kMsgOutOfMemory = 30;
// Scratch of the scrambler and the most its packed output may take.
constexpr std::uint16_t kScrambleRoom = 256;

std::size_t Len(const char* s) {
  return s != nullptr ? std::strlen(s) : 0;
}

void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Copies `text` cut to n (at most n-1 characters and a zero) into `field`.
void Cut(std::uint8_t* field, const char* text, std::size_t n) {
  if (text == nullptr || n == 0) return;
  std::memcpy(field, text, std::min(std::strlen(text), n - 1));
}

void Upper(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n && p[i] != 0; ++i)
    p[i] = static_cast<std::uint8_t>(std::toupper(p[i]));
}

// Blank-padded 16-character upper-case password field (no terminator).
void PaddedUpper16(std::uint8_t* field, const char* password) {
  std::memset(field, ' ', 16);
  if (password != nullptr) std::memcpy(field, password, std::min<std::size_t>(Len(password), 16));
  for (int i = 0; i < 16; ++i) field[i] = static_cast<std::uint8_t>(std::toupper(field[i]));
}

// The 33-byte user field of the product login: at most 32 characters, a
// zero, blanks to the end; upper-cased.
void UserField33(std::uint8_t* field, const char* user) {
  std::memset(field, ' ', 33);
  const std::size_t n = std::min<std::size_t>(Len(user), 32);
  if (n > 0) std::memcpy(field, user, n);
  field[n] = 0;
  Upper(field, n);
}

}  // namespace

void KySessionSingleClient::TCharToUpperOEMChar(const char* source, char* destination, int n) {
  if (destination == nullptr || n <= 0) return;
  Ky::TcharToChar(source != nullptr ? source : "", destination, n);
  Upper(reinterpret_cast<std::uint8_t*>(destination), static_cast<std::size_t>(n));
}

unsigned KySessionSingleClient::Scramble(unsigned char* record, unsigned lengthBytes,
                                         const std::uint8_t* block, unsigned blockLength,
                                         unsigned maxPacked) {
  std::vector<std::uint64_t> model((KYPackerSize() + 7) / 8);
  std::vector<std::uint64_t> context((KYPackBufferSize(kScrambleRoom) + 7) / 8);
  KYPackerState* state = KYPackerInitPrimedPack(model.data());
  KYPackBufferContext* ctx =
      KYPackBufferInit(context.data(), kScrambleRoom, nullptr, nullptr, nullptr);
  if (state == nullptr || ctx == nullptr) return 0;
  std::uint16_t packed = 0;
  if (!KYPackBufferPack(ctx, state, 7, record + 1 + lengthBytes, &packed, kScrambleRoom, block,
                        static_cast<std::uint16_t>(blockLength)) ||
      packed > maxPacked)
    return 0;
  for (unsigned i = 0; i < lengthBytes; ++i) record[1 + i] = static_cast<std::uint8_t>(packed);
  return 1 + lengthBytes + packed;
}

// ---------------------------------------------------------------------------
// Host password and product login

int KySessionSingleClient::SendCredentialsPassword(const char* password) {
  if (!m_Requests[kReqPassword]) return 1;
  m_Requests[kReqPassword] = false;
  KyHandlerSessionClient* h = GetClientHandler();
  const bool wide = h != nullptr && h->HostSupportsPassword64();
  const std::size_t n = Len(password);
  if (password == nullptr || (wide ? n > 64 : n >= 17)) return Refuse(kMsgPasswordTooLong);
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 1 + 65 + 2);
  if (b == nullptr) return 1;
  b[0] = 0x07;
  unsigned length;
  if (wide) {
    std::memcpy(b + 1, password, n + 1);
    Mask(b + 1, n + 1);
    length = static_cast<unsigned>(n + 2);
  } else {
    PaddedUpper16(b + 1, password);
    Mask(b + 1, 16);
    length = 17;
  }
  return Transmit(b, length, block, true);
}

int KySessionSingleClient::SendCredentialsZelvo(const char* user, const char* password,
                                                const char* domain) {
  if (!m_Requests[kReqProduct]) return 1;
  m_Requests[kReqProduct] = false;
  KyHandlerSessionClient* h = GetClientHandler();
  const bool wide = h != nullptr && h->HostSupportsPassword64();
  if (h != nullptr && h->GetQssProductFlag())
    return wide ? SendCredentialsAccess64(user, password, domain)
                : SendCredentialsAccess16(user, password, domain);
  return wide ? SendCredentialsZelvo64(user, password, domain)
              : SendCredentialsZelvo16(user, password, domain);
}

int KySessionSingleClient::SendCredentialsZelvo16(const char* user, const char* password,
                                                  const char*) {
  if (Len(password) >= 17) return Refuse(kMsgPasswordTooLong);
  if (Len(user) >= 34) return Refuse(kMsgGuestIdTooLong);
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 52);
  if (b == nullptr) return 1;
  b[0] = 0x12;
  UserField33(b + 1, user);
  Mask(b + 1, 33);
  PaddedUpper16(b + 34, password);
  Mask(b + 34, 16);
  return Transmit(b, 50, block, true);
}

int KySessionSingleClient::SendCredentialsZelvo64(const char* user, const char* password,
                                                  const char*) {
  const std::size_t n = Len(password);
  if (n > 64) return Refuse(kMsgPasswordTooLong);
  if (Len(user) >= 34) return Refuse(kMsgGuestIdTooLong);
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 35 + 64 + 2);
  if (b == nullptr) return 1;
  b[0] = 0x12;
  UserField33(b + 1, user);
  Mask(b + 1, 33);
  if (n > 0) std::memcpy(b + 34, password, n);
  b[34 + n] = 0;
  Mask(b + 34, n + 1);
  return Transmit(b, static_cast<unsigned>(35 + n), block, true);
}

// ---------------------------------------------------------------------------
// Scrambled security-server records

int KySessionSingleClient::SendAccess(const char* user, const char* password, const char* domain,
                                      bool wide) {
  const std::size_t limit = wide ? 64 : 16;
  if (password == nullptr || Len(password) > limit) return Refuse(kMsgPasswordTooLong);
  if (user == nullptr || Len(user) >= 33) return Refuse(kMsgGuestIdTooLong);
  if (Len(domain) > limit) return Refuse(kMsgPasswordTooLong);
  std::uint8_t credential[247] = {};
  Cut(credential, user, 33);
  Upper(credential, 33);
  Cut(credential + 33, password, 17);
  Upper(credential + 33, 17);
  const bool hasDomain = Len(domain) > 0;
  credential[50] = hasDomain ? 1 : 0;
  Cut(credential + 51, domain, 33);
  Upper(credential + 51, 33);
  if (wide) {
    Cut(credential + 117, password, 65);
    if (hasDomain) Cut(credential + 182, domain, 65);
  }
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 2 + kScrambleRoom + 2);
  if (b == nullptr) return 1;
  b[0] = 0x17;
  const unsigned length = Scramble(b, 1, credential, wide ? 247 : 117, 255);
  if (length == 0) {
    ReleaseBuffer(b);
    return 1;
  }
  return Transmit(b, length, block, true);
}

int KySessionSingleClient::SendCredentialsAccess16(const char* user, const char* password,
                                                   const char* domain) {
  return SendAccess(user, password, domain, false);
}

int KySessionSingleClient::SendCredentialsAccess64(const char* user, const char* password,
                                                   const char* domain) {
  return SendAccess(user, password, domain, true);
}

int KySessionSingleClient::SendCredentialsQssLdap(const char* alias, const char* user,
                                                  const char* password) {
  if (password == nullptr || Len(password) >= 65) return Refuse(kMsgPasswordTooLong);
  if (alias == nullptr || Len(alias) >= 257) return Refuse(kMsgAliasTooLong);
  if (user == nullptr || Len(user) >= 33) return Refuse(kMsgUserTooLong);
  std::vector<std::uint8_t> credential(706, 0);
  Cut(&credential[0], user, 33);
  Cut(&credential[33], password, 17);
  Cut(&credential[50], alias, 257);
  std::memcpy(&credential[325], "CC1", 4);
  Cut(&credential[640], password, 65);
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 3 + kScrambleRoom + 2);
  if (b == nullptr) return 1;
  b[0] = 0x17;
  const unsigned length = Scramble(b, 2, credential.data(), 706, 255);
  if (length == 0) {
    ReleaseBuffer(b);
    Report(kMsgOutOfMemory, 3);
    return 1;
  }
  return Transmit(b, length, block, true);
}

int KySessionSingleClient::SendSecurIdBlock(const std::uint8_t* credential) {
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 3 + kScrambleRoom + 2);
  if (b == nullptr) return 1;
  b[0] = 0x17;
  const unsigned length = Scramble(b, 2, credential, 127, 255);
  if (length == 0) {
    ReleaseBuffer(b);
    return 1;
  }
  return Transmit(b, length, block, true);
}

int KySessionSingleClient::SendCredentialsRsa(const char* user, const char* passcode,
                                              const char* password, const char* next) {
  if (passcode == nullptr || Len(passcode) >= 17) return Refuse(kMsgPasswordTooLong);
  if (user == nullptr || Len(user) >= 33) return Refuse(kMsgGuestIdTooLong);
  if (Len(password) > 16 || Len(next) > 16) return Refuse(kMsgPasswordTooLong);
  std::uint8_t credential[127] = {};
  Cut(credential, user, 33);
  Cut(credential + 33, password, 17);
  Cut(credential + 50, passcode, 17);
  Cut(credential + 67, next, 17);
  credential[84] = next != nullptr ? 1 : 0;
  return SendSecurIdBlock(credential);
}

int KySessionSingleClient::SendCredentialsRsaPin(const char* pin) {
  if (pin == nullptr) return 1;
  if (Len(pin) >= 17) return Refuse(kMsgPasswordTooLong);
  std::uint8_t credential[127] = {};
  Cut(credential + 33, pin, 17);
  return SendSecurIdBlock(credential);
}

// ---------------------------------------------------------------------------
// System and LDAP logins: texts behind offset fields

int KySessionSingleClient::SendMaskedTexts(std::uint8_t command, const char* const* texts,
                                           unsigned count, unsigned textOffset) {
  std::size_t lengths[3] = {};
  std::size_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    lengths[i] = Len(texts[i]);
    if (lengths[i] > 512) return 1;
    lengths[i] = std::min<std::size_t>(lengths[i], 511);
    total += lengths[i] + 1;
  }
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, static_cast<unsigned>(textOffset + total + 2));
  if (b == nullptr) return 1;
  std::memset(b, 0, textOffset);
  b[0] = command;
  std::uint8_t* offsets = b + 7;
  Put16(offsets, static_cast<unsigned>(lengths[0] + 1));
  Put16(offsets + 2, static_cast<unsigned>(lengths[0] + lengths[1] + 2));
  Put16(b + textOffset - 2, static_cast<unsigned>(total));
  std::uint8_t* p = b + textOffset;
  for (unsigned i = 0; i < count; ++i) {
    if (lengths[i] > 0) std::memcpy(p, texts[i], lengths[i]);
    p[lengths[i]] = 0;
    p += lengths[i] + 1;
  }
  Mask(b + textOffset, total);
  return Transmit(b, static_cast<unsigned>(textOffset + total), block, true);
}

int KySessionSingleClient::SendCredentialsSystem(const char* domain, const char* user,
                                                 const char* password) {
  if (!m_Requests[kReqSystem]) return 1;
  m_Requests[kReqSystem] = false;
  if (domain == nullptr || user == nullptr || password == nullptr) return 1;
  return SendCredentialsSystemOneStep(domain, user, password);
}

int KySessionSingleClient::SendCredentialsSystemOneStep(const char* domain, const char* user,
                                                        const char* password) {
  const char* texts[3] = {user, domain, password};
  return SendMaskedTexts(0x43, texts, 3, 13);
}

int KySessionSingleClient::SendCredentialsSystemLogin(const char* first, const char* second,
                                                      const char*) {
  std::size_t a = Len(first), s = Len(second);
  if (a > 512 || s > 512) return 1;
  a = std::min<std::size_t>(a, 511);
  s = std::min<std::size_t>(s, 511);
  KyHandlerSessionClient* h = GetClientHandler();
  kyDebug("hostSupportsSspi 0x%x ", h != nullptr && (h->GetFeatureListEx() & 0x80) ? 1u : 0u);
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, static_cast<unsigned>(13 + a + s + 2 + 2));
  if (b == nullptr) return 1;
  std::memset(b, 0, 13);
  b[0] = 0x41;
  Put16(b + 7, static_cast<unsigned>(s + 1));
  Put16(b + 9, 0xFFFF);
  Put16(b + 11, static_cast<unsigned>(a + s + 2));
  std::uint8_t* p = b + 13;
  if (s > 0) std::memcpy(p, second, s);
  p[s] = 0;
  p += s + 1;
  if (a > 0) std::memcpy(p, first, a);
  p[a] = 0;
  return Transmit(b, static_cast<unsigned>(13 + a + s + 2), block, true);
}

int KySessionSingleClient::SendCredentialsSystemLoginNext(const std::uint8_t* data, unsigned length,
                                                          bool last) {
  if (static_cast<std::uint64_t>(length) + 2 > GetSendBufferAllocatedLength()) return 1;
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 11 + length + 2);
  if (b == nullptr) return 1;
  std::memset(b, 0, 11);
  b[0] = 0x42;
  b[1] = last ? 2 : 1;
  Put16(b + 9, length);
  if (length > 0 && data != nullptr) std::memcpy(b + 11, data, length);
  return Transmit(b, 11 + length, block, true);
}

int KySessionSingleClient::SendCredentialsLdap(const char* alias, const char* user,
                                               const char* password) {
  if (!m_Requests[kReqLdap]) return 1;
  m_Requests[kReqLdap] = false;
  if (alias == nullptr || user == nullptr || password == nullptr) return 1;
  KyHandlerSessionClient* h = GetClientHandler();
  if (h != nullptr && h->GetQssLdapFlag()) return SendCredentialsQssLdap(alias, user, password);
  const char* texts[3] = {user, password, alias};
  return SendMaskedTexts(0x47, texts, 3, 23);
}

// ---------------------------------------------------------------------------
// Portal

int KySessionSingleClient::SendCredentialsPortal(const char* user, const char* password) {
  if (Len(user) >= 258 || Len(password) >= 66) return 1;
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, 324 + 2);
  if (b == nullptr) return 1;
  std::memset(b, 0, 324);
  b[0] = 0x4E;
  Put16(b + 1, 322);
  Cut(b + 3, user, 256);
  Cut(b + 260, password, 64);
  Mask(b + 3, 321);
  return Transmit(b, 324, block, true);
}

int KySessionSingleClient::SendCredentialsPortal(const std::string& text) {
  const std::size_t n = strnlen(text.c_str(), text.size());
  if (n > 19996) return 1;
  unsigned char* block = nullptr;
  unsigned char* b = TakeBuffer(&block, static_cast<unsigned>(n + 4 + 2));
  if (b == nullptr) return 1;
  b[0] = 0x5D;
  Put16(b + 1, static_cast<unsigned>(n + 1));
  if (n > 0) std::memcpy(b + 3, text.data(), n);
  b[3 + n] = 0;
  Mask(b + 3, n + 1);
  return Transmit(b, static_cast<unsigned>(n + 4), block, true);
}

int KySessionSingleClient::SendCredentialsPortal(const std::string& token, const std::string& json,
                                                 boost::system::error_code&) {
  if ((GetFeatureFlagsEx2Host() & 0x10000) == 0) return SendCredentialsPortal(token);
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::ptree_error&) {
    tree.clear();
  }
  tree.put("token", token);
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return SendCredentialsPortal(out.str());
}
