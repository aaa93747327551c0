// AES-128 and AES-256 behind the generic block-cipher interface: CBC
// encryption and decryption and an output-feedback key stream, each over
// units of 32 bytes (two blocks), with chains that continue across calls.
// The key schedules are OpenSSL EVP cipher contexts (hardware AES where the
// processor has it); the chaining value stays in the caller's context, so
// every call carries the chain of the previous one.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ktl/kel/kel_crypto.hpp"

namespace {

const EVP_CIPHER* DataCipher(const KelSymFuncs* s) {
  if (s->keyLength == 16) return s->mode == 2 ? EVP_aes_128_ofb() : EVP_aes_128_cbc();
  return s->mode == 2 ? EVP_aes_256_ofb() : EVP_aes_256_cbc();
}

const EVP_CIPHER* IvCipher(const KelSymFuncs* s) {
  return s->keyLength == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
}

// Releases the key schedules and overwrites the whole context with 0x5A.
void WipeContext(KelSymCtx* c) {
  if (c->dataKeyed == KELSYM_KEYED) EVP_CIPHER_CTX_free(c->data);
  if (c->ivKeyed == KELSYM_KEYED) EVP_CIPHER_CTX_free(c->iv);
  KEL0MemBurnAsCall(c, sizeof *c);
}

EVP_CIPHER_CTX* NewSchedule(const EVP_CIPHER* cipher, const u8* key, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Runs the data schedule over n bytes in place, starting from the chaining
// value as IV.
bool RunChain(KelSymCtx* c, u8* data, u32 n) {
  if (c->dataKeyed != KELSYM_KEYED) return false;
  int out = 0;
  return EVP_CipherInit_ex(c->data, nullptr, nullptr, nullptr, c->chain, -1) == 1 &&
         EVP_CipherUpdate(c->data, data, &out, data, static_cast<int>(n)) == 1 &&
         out == static_cast<int>(n);
}

bool EncDoIt(const KelSymFuncs*, KelSymCtx* c, u8* data, u32 units) {
  if (units == 0) return true;
  const u32 n = units * 32;
  if (!RunChain(c, data, n)) return false;
  std::memcpy(c->chain, data + n - 16, 16);
  return true;
}

bool DecDoIt(const KelSymFuncs*, KelSymCtx* c, u8* data, u32 units) {
  if (units == 0) return true;
  const u32 n = units * 32;
  u8 last[16];
  std::memcpy(last, data + n - 16, 16);
  if (!RunChain(c, data, n)) return false;
  std::memcpy(c->chain, last, 16);
  return true;
}

bool StrDoIt(const KelSymFuncs*, KelSymCtx* c, u8* out, u32 units) {
  if (units == 0) return true;
  const u32 n = units * 32;
  std::memset(out, 0, n);
  if (!RunChain(c, out, n)) return false;
  std::memcpy(c->chain, out + n - 16, 16);
  return true;
}

bool RealSetKey(const KelSymFuncs* s, KelSymCtx* c, const u8* key) {
  if (c->dataKeyed == KELSYM_KEYED) EVP_CIPHER_CTX_free(c->data);
  c->dataKeyed = 0;
  c->data = NewSchedule(DataCipher(s), key, s->mode == 1 ? 0 : 1);
  if (c->data == nullptr) return false;
  c->dataKeyed = KELSYM_KEYED;
  return true;
}

bool RealSetIVKey(const KelSymFuncs* s, KelSymCtx* c, const u8* key) {
  if (c->ivKeyed == KELSYM_KEYED) EVP_CIPHER_CTX_free(c->iv);
  c->ivKeyed = 0;
  c->iv = NewSchedule(IvCipher(s), key, 1);
  if (c->iv == nullptr) return false;
  c->ivKeyed = KELSYM_KEYED;
  return true;
}

bool IVEncrypt(const KelSymFuncs*, KelSymCtx* c) {
  if (c->ivKeyed != KELSYM_KEYED) return false;
  int out = 0;
  return EVP_CipherUpdate(c->iv, c->chain, &out, c->chain, 16) == 1 && out == 16;
}

}  // namespace

bool KEL0SymGenSetKeyInternal(const KelSymFuncs* s, KelSymCtx* c, u8* material, i32 length) {
  u8 local[64];
  if (length == -2) {
    std::memcpy(local, material, s->keyLength);
  } else if (length == -1) {
    // the context offers the room the padding needs
    WipeContext(c);
    u8* room = reinterpret_cast<u8*>(c);
    std::memcpy(room, material, s->keyMaterial * 32);
    s->keyHash->GenHash(s->keyHash, local, room, s->keyMaterial * 32);
  } else {
    s->keyHash->GenHash(s->keyHash, local, material, static_cast<u32>(length));
  }
  WipeContext(c);
  bool ok = s->RealSetKey(s, c, local);
  if (ok && !s->noIvKey) ok = s->RealSetIVKey(s, c, local);
  KEL0MemBurnAsCall(local, sizeof local);
  if (!ok) WipeContext(c);
  return ok;
}

void KEL0SymGenCleanupInternal(const KelSymFuncs*, KelSymCtx* c) {
  WipeContext(c);
}

bool KEL0SymGenBlockSetIVInternal(const KelSymFuncs* s, KelSymCtx* c, const u8* source, u32) {
  std::memset(c->chain, 0, sizeof c->chain);
  if (s->blockLength <= 8) {
    std::memcpy(c->chain, source + 24, 8);
  } else if (s->blockLength <= 16) {
    std::memcpy(c->chain, source + 16, 16);
  } else {
    std::memcpy(c->chain, source, 32);
  }
  return s->IVEncrypt(s, c);
}

void KEL0SymGenBlockSaveInternal(const KelSymFuncs*, KelSymCtx* c) {
  std::memcpy(c->saved, c->chain, sizeof c->chain);
}

void KEL0SymGenBlockRestoreInternal(const KelSymFuncs*, KelSymCtx* c) {
  std::memcpy(c->chain, c->saved, sizeof c->chain);
}

#define KEL_AES_RECORD(bytes, hash, doit, mode)                                                    \
  {                                                                                                \
    bytes, 1, 16, 0, doit, KEL0SymGenSetKeyInternal, KEL0SymGenCleanupInternal,                    \
        KEL0SymGenBlockSetIVInternal, KEL0SymGenBlockSaveInternal, KEL0SymGenBlockRestoreInternal, \
        &hash, RealSetKey, RealSetIVKey, IVEncrypt, mode                                           \
  }

const KelSymFuncs KEL0AES128_SymFuncs[3] = {KEL_AES_RECORD(16, KTL305, EncDoIt, 0),
                                            KEL_AES_RECORD(16, KTL305, DecDoIt, 1),
                                            KEL_AES_RECORD(16, KTL305, StrDoIt, 2)};
const KelSymFuncs KEL0AES256_SymFuncs[3] = {KEL_AES_RECORD(32, KEL0SHA256_HashFuncs, EncDoIt, 0),
                                            KEL_AES_RECORD(32, KEL0SHA256_HashFuncs, DecDoIt, 1),
                                            KEL_AES_RECORD(32, KEL0SHA256_HashFuncs, StrDoIt, 2)};
