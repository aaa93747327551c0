#include "auth/rsa_crypto.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "auth/secrets.hpp"

namespace {

constexpr const char* kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr const char* kEnd = "-----END PUBLIC KEY-----";

std::mutex g_mutex;
EVP_PKEY* g_key = nullptr;  // the current key, guarded by g_mutex

// The code of the failure just seen (0 when the queue is empty).
unsigned long LastError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return code;
}

void SetKey(EVP_PKEY* key) {
  EVP_PKEY_free(g_key);
  g_key = key;
}

std::string Replace(const std::string& text, const std::string& pattern, const std::string& with) {
  if (pattern.empty()) return text;
  std::string out;
  std::size_t start = 0, pos;
  while ((pos = text.find(pattern, start)) != std::string::npos) {
    out.append(text, start, pos - start);
    out += with;
    start = pos + pattern.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

std::string NormaliseKeyText(const std::string& input) {
  std::string text = Replace(input, "\r\n", "\n");
  for (;;) {
    std::string next = Replace(text, "\n\n", "\n");
    if (next == text) break;
    text.swap(next);
  }
  const std::size_t begin = text.find(kBegin);
  if (begin != std::string::npos) text.erase(0, begin);
  const std::size_t end = text.find(kEnd);
  if (end != std::string::npos) text = text.substr(0, end + std::strlen(kEnd)) + "\n";
  return text;
}

char* CopyOut(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

EVP_PKEY* ReadPublicKey(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Reads the memory stream into a new NUL-terminated buffer.
unsigned long TakeBio(BIO* bio, char** out, int* length) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (!copy) return LastError();
  if (n > 0) std::memcpy(copy, data, static_cast<std::size_t>(n));
  copy[n] = '\0';
  *out = copy;
  if (length) *length = static_cast<int>(n);
  return RSA_CRYPTO_OK;
}

enum class Op { kPublicEncrypt, kPrivateEncrypt, kPublicDecrypt, kPrivateDecrypt };

unsigned long RunRsa(Op op, const unsigned char* in, std::size_t length, char** out,
                     int* outLength) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_key) return RSA_NO_KEY;
  ERR_clear_error();
  const int keySize = EVP_PKEY_get_size(g_key);
  const bool encrypting = op == Op::kPublicEncrypt || op == Op::kPrivateEncrypt;
  if (encrypting && (keySize < 11 || length > static_cast<std::size_t>(keySize - 11))) {
    // Refused with an error code rather than handed to the library.
    return ERR_PACK(ERR_LIB_RSA, 0, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  if (!ctx) return LastError();
  int ok = 0;
  switch (op) {
    case Op::kPublicEncrypt:
      ok = EVP_PKEY_encrypt_init(ctx);
      break;
    case Op::kPrivateEncrypt:
      ok = EVP_PKEY_sign_init(ctx);
      break;
    case Op::kPublicDecrypt:
      ok = EVP_PKEY_verify_recover_init(ctx);
      break;
    case Op::kPrivateDecrypt:
      ok = EVP_PKEY_decrypt_init(ctx);
      break;
  }
  if (ok == 1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char* buffer =
      static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(keySize) + 1));
  std::size_t n = static_cast<std::size_t>(keySize);
  if (ok == 1 && buffer) {
    switch (op) {
      case Op::kPublicEncrypt:
        ok = EVP_PKEY_encrypt(ctx, buffer, &n, in, length);
        break;
      case Op::kPrivateEncrypt:
        ok = EVP_PKEY_sign(ctx, buffer, &n, in, length);
        break;
      case Op::kPublicDecrypt:
        ok = EVP_PKEY_verify_recover(ctx, buffer, &n, in, length);
        break;
      case Op::kPrivateDecrypt:
        ok = EVP_PKEY_decrypt(ctx, buffer, &n, in, length);
        break;
    }
  } else {
    ok = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) {
    if (buffer) OPENSSL_cleanse(buffer, static_cast<std::size_t>(keySize) + 1);
    std::free(buffer);
    return LastError();
  }
  buffer[n] = '\0';
  *out = reinterpret_cast<char*>(buffer);
  if (outLength) *outLength = static_cast<int>(n);
  return RSA_CRYPTO_OK;
}

}  // namespace

extern "C" {

void RSACryptoInit(void) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
}

void RSACryptoExit(void) {
  ClearKeys();
}

void ClearKeys(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  SetKey(nullptr);
}

const char* RSACryptoGetErrorString(unsigned long code) {
  static thread_local char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

unsigned long RSACryptoGetError(unsigned long code) {
  return code;
}

unsigned long GenerateKeyPair(void) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_RSA_gen(4096);
  if (!key) return LastError();
  std::lock_guard<std::mutex> lock(g_mutex);
  SetKey(key);
  return RSA_CRYPTO_OK;
}

unsigned long SetPublicKeyFromBuffer(const char* text, unsigned length) {
  ERR_clear_error();
  const std::string normalised = NormaliseKeyText(text ? std::string(text, length) : std::string());
  EVP_PKEY* key = ReadPublicKey(normalised);
  std::lock_guard<std::mutex> lock(g_mutex);
  SetKey(key);
  return key ? RSA_CRYPTO_OK : LastError();
}

unsigned long SetPrivateKeyFromBuffer(const char* text, unsigned length) {
  ERR_clear_error();
  const auto secrets = auth::CurrentSecrets();
  EVP_PKEY* key = nullptr;
  if (secrets && text) {
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(length));
    if (bio) {
      key = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback,
                                    const_cast<char*>(secrets->rsa_key_passphrase.c_str()));
      BIO_free(bio);
    }
  }
  // A damaged key file can still parse (a modulus that is not the product of
  // the stored primes): it would not decrypt what is encrypted for its own
  // public key, and signing with it can give away a prime. Refuse it.
  if (key) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    const bool consistent = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!consistent) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  SetKey(key);
  if (key) return RSA_CRYPTO_OK;
  const unsigned long code = LastError();
  return code ? code : ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_PASSWORD_READ);
}

unsigned long GetPublicKeyToBuffer(char** out, int* length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_key) return RSA_NO_KEY;
  ERR_clear_error();
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return LastError();
  unsigned long result =
      PEM_write_bio_PUBKEY(bio, g_key) == 1 ? TakeBio(bio, out, length) : LastError();
  BIO_free(bio);
  return result;
}

unsigned long GetPrivateKeyToBuffer(char** out, int* length) {
  const auto secrets = auth::CurrentSecrets();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_key) return RSA_NO_KEY;
  if (!secrets) return ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_PASSWORD_READ);
  ERR_clear_error();
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return LastError();
  const std::string& pass = secrets->rsa_key_passphrase;
  unsigned long result = PEM_write_bio_PrivateKey_traditional(
                             bio, g_key, EVP_aes_128_cbc(),
                             reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data())),
                             static_cast<int>(pass.size()), nullptr, nullptr) == 1
                             ? TakeBio(bio, out, length)
                             : LastError();
  BIO_free(bio);
  return result;
}

unsigned long IsPublicKeyValid(const char* text) {
  ERR_clear_error();
  EVP_PKEY* key = ReadPublicKey(NormaliseKeyText(text ? text : ""));
  if (!key) return LastError();
  EVP_PKEY_free(key);
  return RSA_CRYPTO_OK;
}

int PassphraseCallback(char* buffer, int size, int rwflag, void* userdata) {
  if (!userdata || !buffer) return 0;
  const char* pass = static_cast<const char*>(userdata);
  const std::size_t length = std::strlen(pass);
  if (static_cast<long>(length) >= size) return 0;
  std::memcpy(buffer, pass, length);
  return static_cast<int>(length);
}

unsigned long PublicEncrypt(const unsigned char* in, int length, char** out, int* outLength) {
  if (length < 0) length = 0;
  return RunRsa(Op::kPublicEncrypt, in, static_cast<std::size_t>(length), out, outLength);
}

unsigned long PrivateEncrypt(const unsigned char* in, int length, char** out, int* outLength) {
  if (length < 0) length = 0;
  return RunRsa(Op::kPrivateEncrypt, in, static_cast<std::size_t>(length), out, outLength);
}

unsigned long PublicDecrypt(const unsigned char* in, unsigned length, char** out, int* outLength) {
  return RunRsa(Op::kPublicDecrypt, in, length, out, outLength);
}

unsigned long PrivateDecrypt(const unsigned char* in, unsigned length, char** out, int* outLength) {
  return RunRsa(Op::kPrivateDecrypt, in, length, out, outLength);
}

unsigned long GenerateRandomBuffer(unsigned char** out) {
  ERR_clear_error();
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(129));
  if (!buffer) return LastError();
  if (RAND_bytes(buffer, 128) != 1) {
    std::free(buffer);
    return LastError();
  }
  buffer[128] = 0;
  *out = buffer;
  return RSA_CRYPTO_OK;
}

int FormatAsKeyInputBuff(const char* text, char** out) {
  *out = CopyOut(NormaliseKeyText(text ? text : ""));
  return 1;
}

int FormatKeyForDisplay(const char* text, char** out) {
  *out = CopyOut(Replace(Replace(text ? text : "", "\r\n", "\n"), "\n", "\r\n"));
  return 1;
}

int FormatAsBase64Buff(const char* text, unsigned char** out) {
  const std::string t = text ? text : "";
  const std::size_t begin = t.find(kBegin);
  if (begin == std::string::npos) return 0;
  const std::size_t from = begin + std::strlen(kBegin);
  const std::size_t end = t.find(kEnd, from);
  std::string body;
  if (end != std::string::npos) {
    for (std::size_t i = from; i < end; ++i) {
      const char c = t[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
  }
  *out = reinterpret_cast<unsigned char*>(CopyOut(body));
  return 1;
}

int CountSubStr(const char* text, const char* pattern) {
  if (!text || !pattern || !*pattern) return 0;
  const std::size_t n = std::strlen(pattern);
  int count = 0;
  for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + n, pattern)) ++count;
  return count;
}

char* ReplSubstr(const char* text, const char* pattern, const char* replacement) {
  return CopyOut(Replace(text ? text : "", pattern ? pattern : "", replacement ? replacement : ""));
}

}  // extern "C"
