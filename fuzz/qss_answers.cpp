// Answers of every command the security-server client sends, through the
// converters and the client's handling: a server that proves the group's key
// (the fake security server of the tests, with a key made at start), then
// answers login rights, more-data, passcode and Windows credential requests
// with the input's bytes.
//
// Input: an operation byte (0 product login, 1 LDAP login with a passcode
// answer, 2 Windows credential step, 3 product login with two-factor bits),
// the server's protocol version byte, then answers: u16 length (little-
// endian) and that many bytes each, given out in order (header bytes 0-25
// are the transport's; the length field is set to match).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "peers/qss_peer.hpp"

using namespace qss;

namespace {

std::unique_ptr<qsspeer::Key> g_key;
std::string g_publicPem;
qsspeer::Server* g_server = nullptr;  // proves the key; the input answers the rest
const uint8_t* g_in = nullptr;
size_t g_left = 0;
uint64_t g_clock = 0;

// The next answer of the input, or empty.
std::vector<uint8_t> Next() {
  if (g_left < 2) return {};
  size_t n = g_in[0] | g_in[1] << 8;
  g_in += 2;
  g_left -= 2;
  if (n > g_left) n = g_left;
  std::vector<uint8_t> a(g_in, g_in + n);
  g_in += n;
  g_left -= n;
  if (a.size() < 26) a.resize(26, 0);
  return a;
}

u8 Submit(DCB* d) {
  if (d->DCbCmd == DCB_CMD_EXECUTE_PROC) return KTLRC_PENDING;
  uint8_t* m = static_cast<uint8_t*>(d->DCbBuffer);
  const size_t length = 26 + Get16(m + 3);
  const size_t capacity = DcbGetU16(d, DCB_POS_RPC_CAPACITY);
  std::vector<uint8_t> a;
  if (m[26] == 0x34 && Get16(m + kHdrCommand) == kWireValidate)
    a = g_server->Handle(m, length, false);
  else
    a = Next();
  DcbSetU16(d, DCB_POS_ANSWERS_RECEIVED, 0);
  d->DCbBufLen = static_cast<u16>(length);
  d->DCbRetCode = KTLRC_TIMEOUT;
  if (!a.empty() && length + a.size() <= capacity) {
    Put16(a.data() + 3, static_cast<u16>(a.size() - 26));
    std::memcpy(m + length, a.data(), a.size());
    d->DCbBufLen = static_cast<u16>(length + a.size());
    DcbSetU16(d, DCB_POS_ANSWERS_RECEIVED, 1);
    d->DCbRetCode = 0;
  }
  return 0;
}
u8 Wait(DCB* d) {
  return d->DCbRetCode;
}
u16 GetKey(KelKeyRequest* r) {
  r->handle = 1;
  return 0;
}
u16 Features() {
  return 0;
}
void Sleep(uint32_t ms) {
  g_clock += ms;
}
uint64_t Now() {
  return g_clock;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048);
  EVP_PKEY_keygen(c, &key);
  EVP_PKEY_CTX_free(c);
  auto pem = [](EVP_PKEY* k, bool isPrivate) {
    BIO* b = BIO_new(BIO_s_mem());
    if (isPrivate)
      PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PUBKEY(b, k);
    char* text = nullptr;
    long n = BIO_get_mem_data(b, &text);
    std::string out(text, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  g_publicPem = pem(key, false);
  g_key = std::make_unique<qsspeer::Key>(pem(key, true));
  EVP_PKEY_free(key);
  static const QssTransport t = {Submit, Wait, GetKey, Submit, Features, Sleep, Now};
  QssSetTransport(&t);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (!g_key) LLVMFuzzerInitialize(nullptr, nullptr);
  QssResetState();
  qsspeer::Server server("FUZZ", qsspeer::Station{3, 0x0A000001, 6502}, g_key.get(), data[1]);
  g_server = &server;
  g_in = data + 2;
  g_left = size - 2;
  g_clock = 0;
  KyQssLoginContext* c = KyQssLoginCreate();
  KyQssLoginStart(c, 82, nullptr, g_publicPem.c_str());
  u32 f1 = 0x12345678, f2 = 0x9ABCDEF0;
  std::string ports, whitelist, prompt;
  uint8_t token[16] = {}, extra = 0;
  switch (data[0] & 3) {
    case 0:
      KyQssLoginZelvo(c, "HOST", "user", "password", "", &f1, &f2, &ports, &whitelist);
      break;
    case 1: {
      TSSLoginDS d{};
      std::strcpy(d.userName, "user");
      if (KyQssLoginLDAP(c, "HOST", d, &f1, &f2, &ports, &whitelist, token, &prompt, &extra) ==
          QSS_PASSCODE_REQUIRED)
        KyQssLoginPasscodeAnswer(c, token, "123456", &ports, &whitelist, extra);
      break;
    }
    case 2: {
      std::vector<uint8_t> out(3000);
      u32 handle = 0, outLength = 0;
      uint8_t more = 0;
      char server[48] = "FUZZ";
      const uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      KyQssLoginWinNT(c, data[0] >> 2 & 1, &handle, input, sizeof input, out.data(), &outLength,
                      &more, "user", "domain", server);
      if (outLength > 3000 || strnlen(server, 48) == 48) __builtin_trap();
      break;
    }
    case 3: {
      KyQssLoginInfo(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      QSS_LOGIN* r = static_cast<QSS_LOGIN*>(calloc(1, sizeof(QSS_LOGIN)));
      r->Version = kVersion;
      r->Command = kCmdLogin;
      r->x.Login.Param.Kind = kKindProduct | 0x10000;
      QssLogin(r, 0);
      free(r);
      break;
    }
  }
  KyQssLoginDestroy(c);
  return 0;
}
