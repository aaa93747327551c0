// The security-server access base: access-base requests turned into
// security-server requests for the registered login routine, and the field
// scrambler of the access-base records.
#include "ktl/core/ktl3_qss.hpp"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/crypto/md5.hpp"
#include "base/packer/kypacker.hpp"
#include "base/packer/kyprime.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/hlp/k3log_service.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;

// The scrambler's model is primed with the engine's shared priming text;
// scrambler and unscrambler must use the same one.
const u8* const CharCryptBuf = KYPackerPrimeText;
constexpr size_t kCharCryptLen = sizeof KYPackerPrimeText;

K3QssLoginFn Routine() {
  KtlGlobals* g = K3HlpGetGlobals();
  return g ? reinterpret_cast<K3QssLoginFn>(g->pQssLogin) : nullptr;
}

// One scramble or unscramble with a freshly primed model. lenBytes is 1 or
// 2 (the length form); primeLimit bounds the priming output.
u8 Crypt(u8* field, u16 plainLength, u16 fieldSize, u8 scramble, u32 lenBytes, u16 primeLimit,
         u16 textLimit) {
  std::vector<u8> model(KYPackerSize());
  std::vector<u8> primed(primeLimit), out(AC_CRYPT_MAX + 8);
  KYPackerState* st = KYPackerInit(model.data());
  u16 primedLen = 0;
  if (!KYPackerPack(st, 7, primed.data(), &primedLen, primeLimit, CharCryptBuf, kCharCryptLen))
    return 0;
  if (fieldSize <= lenBytes) return 0;
  if (scramble) {
    u16 plain = lenBytes == 1 ? static_cast<u16>(plainLength % 256) : plainLength;
    if (plain > fieldSize) plain = fieldSize;
    u16 n = 0;
    bool ok = KYPackerPack(st, 7, out.data(), &n, textLimit, field, plain);
    // A text that does not fit the length form or the field is stored empty.
    if (!ok || n > fieldSize - lenBytes || (lenBytes == 1 && n > 255)) {
      std::memset(field, 0, fieldSize);
      return 0;
    }
    std::memset(field, 0, fieldSize);
    if (lenBytes == 1) {
      field[0] = static_cast<u8>(n);
    } else {
      field[0] = static_cast<u8>(n);
      field[1] = static_cast<u8>(n >> 8);
    }
    std::memcpy(field + lenBytes, out.data(), n);
    K3HlpWriteLogU32(M, T, " AcBaseCrypt: Out length is : %i", n);
    return static_cast<u8>(n + lenBytes);
  }
  u16 n = lenBytes == 1 ? field[0] : static_cast<u16>(field[0] | field[1] << 8);
  if (n > fieldSize - lenBytes) n = 0;
  // Bring a fresh model into the scrambler's primed state.
  st = KYPackerInit(model.data());
  std::vector<u8> scratch(kCharCryptLen + 8);
  u16 got = 0;
  KYPackerUnpack(st, 7, scratch.data(), &got, static_cast<u16>(scratch.size()), primed.data(),
                 primedLen);
  u16 plain = 0;
  std::memset(out.data(), 0, out.size());
  if (n && !KYPackerUnpack(st, 7, out.data(), &plain, fieldSize, field + lenBytes, n)) plain = 0;
  std::memset(field, 0, fieldSize);
  std::memcpy(field, out.data(), plain);
  return static_cast<u8>(plain + lenBytes);
}

void Upper(char* text) {
  BseK3HlpStrUpr(text);
}

// Copies a fixed-length text of a block into a field, trimmed and
// upper-cased.
void PutText(char* dst, u32 room, const u8* src, u32 length) {
  std::vector<char> tmp(length + 1, 0);
  std::memcpy(tmp.data(), src, length);
  tmp[length] = 0;
  CvStrNorm(tmp.data());
  Upper(tmp.data());
  std::memset(dst, 0, room);
  std::strncpy(dst, tmp.data(), room - 1);
}

}  // namespace

char* CvStrNorm(char* text) {
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
  size_t i = 0;
  while (text[i] == ' ' || text[i] == '\t') ++i;
  if (i) std::memmove(text, text + i, n - i + 1);
  return text;
}

void CvAToPU8(char* destination, const char* source, u16 length) {
  if (!length) return;
  std::memcpy(destination, source, length);
  destination[length - 1] = 0;
  CvStrNorm(destination);
}

char* BseK3HlpStrUpr(char* text) {
  for (u8* p = reinterpret_cast<u8*>(text); *p; ++p) {
    if (*p == 0x86)
      *p = 0x8F;
    else if (*p == 0x91)
      *p = 0x92;
    else if (*p == 0x9B)
      *p = 0x9D;
    else if (*p < 0x80)
      *p = static_cast<u8>(std::toupper(*p));
  }
  return text;
}

i32 QssLoginCall(AcQssRecord* record) {
  K3QssLoginFn fn = Routine();
  if (!fn) {
    K3HlpWriteLog(M, T, " pG->pQssLogin is NULL ");
    return 20484;
  }
  return fn(record, 0);
}

bool AcIsActive() {
  AcQssRecord r{};
  r.code = AC_QSS_ISACTIVE;
  if (!Routine()) {
    K3HlpWriteLog(M, T, " pG->pQssLogin is NULL ");
    return false;
  }
  return QssLoginCall(&r) == 0;
}

u8 AcBaseCrypt(u8* field, u16 plainLength, u16 fieldSize, u8 scramble) {
  return Crypt(field, plainLength, fieldSize, scramble, 1, 256, AC_CRYPT_MAX);
}

u8 AcBaseCrypt16(u8* field, u16 plainLength, u16 fieldSize, u8 scramble) {
  if (scramble && plainLength > AC_CRYPT_MAX) return 0;
  return Crypt(field, plainLength, fieldSize, scramble, 2, 120, AC_CRYPT_MAX);
}

u8 AcBaseChangeLogin(u8* f, u8 s) {
  return AcBaseCrypt(f, AC_LOGIN_LEN, AC_LOGIN_LEN, s);
}
u8 AcBaseChangePass(u8* f, u8 s) {
  return AcBaseCrypt(f, AC_PASS_LEN, AC_PASS_LEN, s);
}
u8 AcBaseChangeLoginPss(u8* f, u8 s) {
  return AcBaseCrypt(f, AC_LOGINPSS_LEN, AC_LOGINPSS_LEN, s);
}
u8 AcBaseChangePass2(u8* f, u8 s) {
  return AcBaseCrypt(f, AC_KEY_PLAIN, AC_KEY_FIELD, s);
}
u8 AcBaseChangePass3(u8* f, u16 n, u8 s) {
  return AcBaseCrypt(f, n, n, s);
}
u8 AcBaseChangePass3_16(u8* f, u16 n, u8 s) {
  return AcBaseCrypt16(f, n, n, s);
}

void AcBaseChangePassToMd5(char* text) {
  crypto::MD5 md5;
  crypto::MD5_CTX ctx;
  u8 digest[16];
  md5.MD5Init(&ctx);
  md5.MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text),
                static_cast<unsigned int>(std::strlen(text)));
  md5.MD5Final(digest, &ctx);
  static const char hex[] = "0123456789ABCDEF";
  text[0] = '0';
  text[1] = 'X';
  for (int i = 0; i < 16; ++i) {
    text[2 + 2 * i] = hex[digest[i] >> 4];
    text[3 + 2 * i] = hex[digest[i] & 15];
  }
  text[34] = 0;
}

bool AcBaseCheckKey(const AcBaseRequest* record, const char* text) {
  u8 key[AC_KEY_FIELD + 1] = {};
  std::memcpy(key, record->key, AC_KEY_FIELD);
  AcBaseChangePass2(key, 0);
  key[AC_KEY_PLAIN] = 0;
  char a[AC_KEY_FIELD + 1] = {}, b[AC_KEY_FIELD + 1] = {};
  std::strncpy(a, reinterpret_cast<char*>(key), AC_KEY_PLAIN);
  std::strncpy(b, text, AC_KEY_PLAIN);
  Upper(a);
  Upper(b);
  return std::strcmp(a, b) == 0;
}

u16 AcBaseStatusGet() {
  return 0;
}
u16 AcBaseStatusSet() {
  return 0;
}
void AcBaseSetLogStatus() {}

u8 AcBaseAccess(AcBaseRequest* q) {
  AcQssRecord r{};
  r.code = AC_QSS_ACCESS;
  bool have = Routine() != nullptr;
  auto call = [&](AcQssRecord* rec) -> u8 {
    if (!have) {
      K3HlpWriteLog(M, T, " pG->pQssLogin is NULL ");
      return 4;
    }
    return static_cast<u8>(QssLoginCall(rec));
  };
  u8 t = q->type;
  if ((t >= 1 && t <= 19) || t == 21 || (t >= 48 && t <= 51)) {
    q->result = 0;
  } else if (t == 32) {
    AcBaseChangeLogin(q->block, 0);
    PutText(r.text512, sizeof r.text512, q->block + 1, 32);
    PutText(r.text33a, sizeof r.text33a, q->block + 33, 16);
    r.kind = 4;
    u8 res = call(&r);
    if (have && (res == 0 || res == 101)) {
      AcQssRecord r2{};
      r2.code = AC_QSS_LOGIN2;
      u8 res2 = call(&r2);
      if (res2 != 0) {
        res = res2;
      } else {
        std::memset(q->key, 0, sizeof q->key);
        std::strncpy(reinterpret_cast<char*>(q->key), r2.answer, AC_KEY_PLAIN);
        AcBaseChangePass2(q->key, 1);
      }
    }
    q->result = res;
    AcBaseChangeLogin(q->block, 1);
  } else if (t == 33) {
    PutText(r.text512, sizeof r.text512, q->block, 32);
    PutText(r.text33a, sizeof r.text33a, reinterpret_cast<const u8*>(q->name), 32);
    q->result = call(&r);
    if (q->result == 0) std::memcpy(q->value, r.value, 16);
  } else if (t == 34) {
    AcBaseChangePass(q->block, 0);
    PutText(r.text512, sizeof r.text512, q->block + 1, 32);
    PutText(r.text33a, sizeof r.text33a, q->block + 33, 16);
    PutText(r.text33b, sizeof r.text33b, q->block + 49, 18);
    r.kind = 6;
    q->result = call(&r);
    AcBaseChangePass(q->block, 1);
  } else if (t == 35) {
    AcBaseChangeLoginPss(q->block, 0);
    PutText(r.text512, sizeof r.text512, q->block + 1, 32);
    PutText(r.text33a, sizeof r.text33a, q->block + 33, 16);
    PutText(r.text33b, sizeof r.text33b, q->block + 49, 32);
    PutText(r.text32, sizeof r.text32, q->block + 150, 31);
    r.kind = q->variant ? 7 : 5;
    q->result = call(&r);
    if (q->result == 0) std::memcpy(q->value, r.value, 16);
    AcBaseChangeLoginPss(q->block, 1);
  } else if (t == 64) {
    r.code = AC_QSS_LOGIN2;
    q->result = call(&r);
    if (q->result == 0) {
      std::memset(q->key, 0, sizeof q->key);
      std::strncpy(reinterpret_cast<char*>(q->key), r.answer, AC_KEY_PLAIN);
      Upper(reinterpret_cast<char*>(q->key));
      AcBaseChangePass2(q->key, 1);
    }
  }
  q->marker = 257;
  return q->result;
}
