// KEL1 raw stream encryption (see kel_raw.hpp).
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "ktl/kel/kel_raw.hpp"

#define KEL_SET(a, b, mac, c, macLength)       \
  {                                            \
    a, b, mac, 0, c, macLength, 0, 4, 1, 1, {} \
  }

const KelAlgSet KEL1algsets[16] = {
    KEL_SET(nullptr, nullptr, nullptr, nullptr, 0),
    KEL_SET(nullptr, nullptr, nullptr, nullptr, 0),
    KEL_SET(nullptr, nullptr, &KTL305, nullptr, 20),
    KEL_SET(nullptr, nullptr, &KEL0SHA256_HashFuncs, nullptr, 32),
    {},
    {},
    KEL_SET(KEL0AES128_SymFuncs, KEL0AES128_SymFuncs, &KTL305, KEL0AES128_SymFuncs, 20),
    KEL_SET(KEL0AES256_SymFuncs, KEL0AES256_SymFuncs, &KEL0SHA256_HashFuncs, KEL0AES256_SymFuncs,
            32),
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};

const u32 KEL1maxKeyReuse = 0x40000000u;

namespace {

// SHA-1 of "abc": the padding of a control message in sets 0 and 1.
const u8 kControlPattern[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};

constexpr u32 kSlack = KEL_HASH_SLACK;

const KelAlgSet& SetOf(const KEL1RawHdr& h) {
  return KEL1algsets[h.set < 16 && KEL1algsets[h.set].valid ? h.set : 0];
}

bool UsesRandom(u32 set) {
  return (set & 0x0E) != 0;
}

// The first error sticks.
void Fail(KEL1RawHdr& h, KelErrorCode code) {
  if (h.error == 0) h.error = code;
}

// Decryption errors: the latest one is reported.
void FailDecrypt(KEL1RawHdr& h, KelErrorCode code) {
  h.error = code;
}

u16 LoadLe16(const u8* p) {
  return static_cast<u16>(p[0] | (p[1] << 8));
}
void StoreLe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void FillCounter(u8* p, u32 bytes, u32 value) {
  for (u32 i = 0; i + 4 <= bytes; i += 4) {
    p[i] = static_cast<u8>(value);
    p[i + 1] = static_cast<u8>(value >> 8);
    p[i + 2] = static_cast<u8>(value >> 16);
    p[i + 3] = static_cast<u8>(value >> 24);
  }
}

u32 BlockSize(u32 macLength, u32 n) {
  return (macLength + n + 39) & ~31u;
}

u8* KeyArea(KEL1RawCtx* ctx) {
  return ctx->hmac;
}
constexpr u32 kKeyArea = KEL_HMAC_CONTEXT + 3 * sizeof(KelSymCtx);

// Cleans the cipher contexts of the set (C, B, A) and, for keyed sets, the
// whole key area.
void CleanKeys(KEL1RawCtx* ctx, const KelAlgSet& e, int record, bool wipeArea) {
  if (e.cipherC) e.cipherC[2].Cleanup(&e.cipherC[2], &ctx->cipherC);
  if (e.cipherB) e.cipherB[record].Cleanup(&e.cipherB[record], &ctx->cipherB);
  if (e.cipherA) e.cipherA[record].Cleanup(&e.cipherA[record], &ctx->cipherA);
  if (wipeArea) KEL0MemBurnAsCall(KeyArea(ctx), kKeyArea);
}

bool SetIV(KEL1RawCtx* ctx, int record) {
  KEL1RawHdr& h = ctx->h;
  if (!h.active) {
    Fail(h, KELERR_RAW_INACTIVE);
    return false;
  }
  if (h.counter >= KEL1maxKeyReuse) {
    Fail(h, record == 0 ? KELERR_RAW_REUSE : KELERR_RAW_IVLIMIT);
    return false;
  }
  if (record == 1 && h.counter <= h.lastAccepted) {
    Fail(h, KELERR_RAW_REPLAY);
    return false;
  }
  if (h.counter >= 2) h.ivRefreshed = 1;
  const KelAlgSet& e = SetOf(h);
  if (e.cipherA == nullptr) return true;
  u8 source[32];
  bool ok = true;
  if (e.cipherB != nullptr) {
    KEL0FillU32(source, 3 * h.counter, 32);
    const KelSymFuncs* b = &e.cipherB[record];
    ok = b->BlockSetIV(b, &ctx->cipherB, source, 0);
  }
  if (ok) {
    KEL0FillU32(source, h.counter, 32);
    const KelSymFuncs* a = &e.cipherA[record];
    ok = a->BlockSetIV(a, &ctx->cipherA, source, 0);
  }
  KEL0MemBurnAsCall(source, sizeof source);
  return ok;
}

bool InitEach(KEL1RawCtx* ctx, const u8* material, u32 set, int record) {
  if (ctx == nullptr || ctx->h.error != 0) return false;
  KEL1RawHdr& h = ctx->h;
  if (h.initialised) {
    Fail(h, KELERR_RAW_REINIT);
    return false;
  }
  KEL0MemBurnAsCall(KeyArea(ctx), kKeyArea);
  if (set > 15 || !KEL1algsets[set].valid) {
    Fail(h, KELERR_RAW_ARGS);
    return false;
  }
  const KelAlgSet& e = KEL1algsets[set];
  if ((h.maxUnits != 0) == (h.maxData != 0)) {
    Fail(h, KELERR_RAW_ARGS);
    return false;
  }
  if (h.maxUnits == 0) {
    h.maxUnits = (e.macLength + h.maxData + 39) >> 5;
  } else {
    i64 data = static_cast<i64>(h.maxUnits) * 32 - 8 - e.macLength;
    if (data < 4 || data > 0xFFFE) {
      Fail(h, KELERR_RAW_ARGS);
      return false;
    }
    h.maxData = static_cast<u16>(data);
  }
  h.counter = 1;
  h.lastAccepted = 0;
  h.keyHandle = 0;
  h.control = 0;
  h.error = 0;
  h.errorCount = 0;
  h.set = static_cast<u8>(set);
  h.active = 0;
  h.initialised = 0;
  h.ivRefreshed = 0;

  u8* p = const_cast<u8*>(material);
  bool ok = true;
  if (e.mac != nullptr) {
    const u32 n = (e.mac->digestLength + 31) & ~31u;
    std::memcpy(ctx->hmac + KELMAC_BLOCK, p, n);
    e.mac->GenHash(e.mac, ctx->hmac + KELMAC_KEY, ctx->hmac + KELMAC_BLOCK, n);
    ok = e.mac->GenMacExp(e.mac, ctx->hmac);
    p += n;
  }
  if (ok && e.cipherA != nullptr) {
    const KelSymFuncs* a = &e.cipherA[record];
    ok = a->SetKey(a, &ctx->cipherA, p, -1);
    p += 32;
  }
  if (ok && e.cipherB != nullptr) {
    const KelSymFuncs* b = &e.cipherB[record];
    ok = b->SetKey(b, &ctx->cipherB, p, -1);
    p += 32;
  }
  if (ok && e.cipherC != nullptr) {
    const KelSymFuncs* c = &e.cipherC[2];
    ok = c->SetKey(c, &ctx->cipherC, p, -1);
  }
  if (!ok) {
    CleanKeys(ctx, e, record, true);
    h.set = 0;
    Fail(h, KELERR_RAW_STEP);
    return false;
  }
  h.active = 1;
  h.initialised = 1;
  if (!SetIV(ctx, record)) {
    h.active = 0;
    h.initialised = 0;
    CleanKeys(ctx, e, record, true);
    h.error = KELERR_RAW_STEP;
    return false;
  }
  return true;
}

void DoneEach(KEL1RawCtx* ctx, int record) {
  if (ctx == nullptr || !ctx->h.initialised) return;
  KEL1RawHdr& h = ctx->h;
  const KelAlgSet& e = SetOf(h);
  const bool keyed = h.set > 1;
  h.counter = 1;
  h.lastAccepted = 0;
  h.errorCount = 0;
  h.set = 0;
  h.active = 0;
  h.initialised = 0;
  h.ivRefreshed = 0;
  CleanKeys(ctx, e, record, keyed);
}

// Counts a decryption error; more than 100 deactivate the context.
void CountDecryptError(KEL1RawHdr& h, KelErrorCode code) {
  FailDecrypt(h, code);
  if (++h.errorCount > 100) {
    h.active = 0;
    FailDecrypt(h, KELERR_RAW_TOOMANY);
  }
}

}  // namespace

bool KEL1RawEncryptInitEach(KEL1RawCtx* ctx, const u8* material, u32 set) {
  return InitEach(ctx, material, set, 0);
}

bool KEL1RawDecryptInitEach(KEL1RawCtx* ctx, const u8* material, u32 set) {
  return InitEach(ctx, material, set, 1);
}

bool KEL1RawDecryptInit(KEL1RawCtx* ctx, const u8* material, u32 set) {
  return KEL1RawDecryptInitEach(ctx, material, set);
}

bool KEL1RawEncryptInitFirst(KEL1RawEncCtx* ctx, u32 set, KelLayer* layer) {
  ctx->layer = KelLayerOf(layer);
  if (!UsesRandom(set)) return true;
  if (KEL0RandQ3Init(&ctx->q3, ctx->layer) && KEL0RandQ4Init(&ctx->q4, ctx->layer)) return true;
  Fail(ctx->h, KELERR_RAW_STEP);
  return false;
}

bool KEL1RawEncryptInit(KEL1RawEncCtx* ctx, const u8* material, u32 set, KelLayer* layer) {
  if (ctx == nullptr) return false;
  ctx->layer = KelLayerOf(layer);
  if (!KEL1RawEncryptInitEach(ctx, material, set)) return false;
  if (UsesRandom(set) &&
      !(KEL0RandQ3Init(&ctx->q3, ctx->layer) && KEL0RandQ4Init(&ctx->q4, ctx->layer))) {
    Fail(ctx->h, KELERR_RAW_STEP);
    KEL1RawEncryptDoneEach(ctx);
    return false;
  }
  return true;
}

KEL1RawHdr* KEL1RawMiniInit(KEL1RawHdr* ctx, u32 units, u32 dataBytes, u32 set) {
  if (ctx == nullptr) return nullptr;
  std::memset(ctx, 0, sizeof *ctx);
  if (set > 1 || !KEL1algsets[set].valid || KEL1algsets[set].cipherA || KEL1algsets[set].cipherB ||
      KEL1algsets[set].mac || KEL1algsets[set].macLength) {
    ctx->error = KELERR_RAW_ARGS;
    return nullptr;
  }
  if ((units != 0) == (dataBytes != 0)) {
    ctx->error = KELERR_RAW_ARGS;
    return nullptr;
  }
  i64 data = dataBytes != 0 ? dataBytes : static_cast<i64>(units) * 32 - 8;
  if (units == 0) units = (dataBytes + 39) >> 5;
  if (data < 4 || data > 0xFFFE) {
    ctx->error = KELERR_RAW_ARGS;
    return nullptr;
  }
  if (KEL1maxKeyReuse <= 1) {
    ctx->error = KELERR_RAW_REUSE;
    return nullptr;
  }
  ctx->counter = 1;
  ctx->maxUnits = units;
  ctx->maxData = static_cast<u16>(data);
  ctx->set = static_cast<u8>(set);
  ctx->active = 1;
  ctx->initialised = 1;
  return ctx;
}

i32 KEL1RawNeedInt(u32 set, u32 length) {
  if (length > 0xFFFE) return INT_MAX;
  u32 mac = set < 16 ? KEL1algsets[set].macLength : 0;
  return static_cast<i32>((length + mac + 39) >> 5);
}

bool KEL1RawEncryptIV(KEL1RawCtx* ctx) {
  return SetIV(ctx, 0);
}
bool KEL1RawDecryptIV(KEL1RawCtx* ctx) {
  return SetIV(ctx, 1);
}

u32 KEL1RawEncrypt(KEL1RawCtx* ctx, u8* block, u16 length) {
  KEL1RawHdr& h = ctx->h;
  const bool control = length == KEL1RAW_CONTROL;
  const u32 n = control ? 4 : length;
  if (!h.active || (h.set == 0 && !control)) {
    Fail(h, KELERR_RAW_INACTIVE);
    return 0;
  }
  if (n > h.maxData) {
    Fail(h, KELERR_RAW_TOOLONG);
    return 0;
  }
  if (h.counter >= KEL1maxKeyReuse) {
    Fail(h, KELERR_RAW_REUSE);
    return 0;
  }
  const KelAlgSet& e = SetOf(h);
  const u32 macLength = e.macLength;
  const u32 size = BlockSize(macLength, n);
  StoreLe16(block + 6, length);
  u8* padding = block + 8 + n;
  const u32 padLength = size - 8 - n - macLength;

  bool ok = true;
  if (UsesRandom(h.set)) {
    auto* ectx = static_cast<KEL1RawEncCtx*>(ctx);
    ok = KEL0RandQ4(&ectx->q4, padding, padLength) && KEL0RandQ3(&ectx->q3, block, 6);
  } else {
    std::memset(block, 0, 6);
    if (control && padLength == sizeof kControlPattern)
      std::memcpy(padding, kControlPattern, sizeof kControlPattern);
    else
      std::memset(padding, 0, padLength);
  }

  if (ok && e.mac != nullptr) {
    u8* field = block + size - macLength;
    FillCounter(field, macLength, h.counter);
    e.mac->GenMac(e.mac, ctx->hmac, block, size);
    std::memcpy(field, ctx->hmac + KELMAC_KEY, macLength);
    KEL0MemBurnAsCall(block + size, kSlack);
    KEL0MemBurnAsCall(ctx->hmac + KELMAC_KEY, 64);
  }

  if (ok && e.cipherA != nullptr) {
    if (size >= 64) {
      for (u32 i = 0; i < 32; ++i) block[i] ^= block[size - 32 + i];
      StoreLe16(block + 6, length);
      KEL0_NBLOCKWHITE_Enc(block + size - 32);
    }
    KEL0_NBLOCKWHITE_Enc(block);
    const KelSymFuncs* b = &e.cipherB[0];
    const KelSymFuncs* a = &e.cipherA[0];
    ok = b->DoIt(b, &ctx->cipherB, block, 1) && a->DoIt(a, &ctx->cipherA, block, size / 32);
  }
  if (!ok) {
    KEL0MemBurnAsCall(block, size);
    h.active = 0;
    Fail(h, KELERR_RAW_STEP);
    return 0;
  }
  ++h.counter;
  return size / 32;
}

u32 KEL1RawDecryptB0(KEL1RawCtx* ctx, u8* unit) {
  KEL1RawHdr& h = ctx->h;
  if (!h.active) {
    FailDecrypt(h, KELERR_RAW_INACTIVE);
    return 0;
  }
  const KelAlgSet& e = SetOf(h);
  KelErrorCode error = 0;
  if (e.cipherA != nullptr) {
    const KelSymFuncs* a = &e.cipherA[1];
    const KelSymFuncs* b = &e.cipherB[1];
    if (a->DoIt(a, &ctx->cipherA, unit, 1) && b->DoIt(b, &ctx->cipherB, unit, 1)) {
      KEL0_NBLOCKWHITE_Dec(unit);
    } else {
      h.active = 0;
      error = KELERR_RAW_STEP;
    }
  }
  if (error == 0) {
    const u16 length = LoadLe16(unit + 6);
    const u32 n = length == KEL1RAW_CONTROL ? 4 : length;
    if (n > h.maxData) error = KELERR_RAW_TOOLONG;
    if (error == 0) return (n + e.macLength + 39) >> 5;
  }
  KEL0MemBurnAsCall(unit, 32);
  CountDecryptError(h, error);
  return 0;
}

i32 KEL1RawDecryptFinish(KEL1RawCtx* ctx, u8* block) {
  KEL1RawHdr& h = ctx->h;
  if (!h.active) {
    FailDecrypt(h, KELERR_RAW_INACTIVE);
    return -2;
  }
  if (h.counter >= KEL1maxKeyReuse) {
    FailDecrypt(h, KELERR_RAW_REUSE);
    return -2;
  }
  const u16 length = LoadLe16(block + 6);
  const bool control = length == KEL1RAW_CONTROL;
  const u32 n = control ? 4 : length;
  if (h.set == 0 && !control) {
    FailDecrypt(h, KELERR_RAW_SET0DATA);
    return -2;
  }
  if (n > h.maxData) {
    FailDecrypt(h, KELERR_RAW_TOOLONG);
    return -2;
  }
  const KelAlgSet& e = SetOf(h);
  const u32 macLength = e.macLength;
  const u32 size = BlockSize(macLength, n);

  if (e.cipherA != nullptr) {
    const KelSymFuncs* a = &e.cipherA[1];
    if (size > 32 && !a->DoIt(a, &ctx->cipherA, block + 32, size / 32 - 1)) {
      KEL0MemBurnAsCall(block, size);
      h.active = 0;
      FailDecrypt(h, KELERR_RAW_STEP);
      return -2;
    }
    if (size >= 64) {
      KEL0_NBLOCKWHITE_Dec(block + size - 32);
      for (u32 i = 0; i < 32; ++i) block[i] ^= block[size - 32 + i];
      StoreLe16(block + 6, length);
    }
  }

  if (e.mac != nullptr) {
    u8* field = block + size - macLength;
    u8 received[64];
    std::memcpy(received, field, macLength);
    FillCounter(field, macLength, h.counter);
    e.mac->GenMac(e.mac, ctx->hmac, block, size);
    const bool match = CRYPTO_memcmp(received, ctx->hmac + KELMAC_KEY, macLength) == 0;
    KEL0MemBurnAsCall(ctx->hmac + KELMAC_KEY, 64);
    KEL0MemBurnAsCall(received, sizeof received);
    if (!match) {
      KEL0MemBurnAsCall(block, size + kSlack);
      CountDecryptError(h, KELERR_RAW_MAC);
      return -2;
    }
  }

  KEL0MemBurnAsCall(block, 8);
  KEL0MemBurnAsCall(block + 8 + n, size + kSlack - 8 - n);
  h.lastAccepted = h.counter;
  ++h.counter;
  h.errorCount /= 2;
  return control ? -1 : static_cast<i32>(n);
}

bool KEL1RawDecryptSave(KEL1RawCtx* ctx) {
  KEL1RawHdr& h = ctx->h;
  if (!h.active) {
    FailDecrypt(h, KELERR_RAW_INACTIVE);
    return false;
  }
  const KelAlgSet& e = SetOf(h);
  if (e.cipherA == nullptr) return true;
  const KelSymFuncs* a = &e.cipherA[1];
  const KelSymFuncs* b = &e.cipherB[1];
  if (!h.ivRefreshed || a->noIvKey) {
    b->BlockSave(b, &ctx->cipherB);
    a->BlockSave(a, &ctx->cipherA);
  }
  return true;
}

bool KEL1RawDecryptRestore(KEL1RawCtx* ctx) {
  KEL1RawHdr& h = ctx->h;
  if (!h.active) {
    FailDecrypt(h, KELERR_RAW_INACTIVE);
    return false;
  }
  h.error = 0;
  const KelAlgSet& e = SetOf(h);
  if (e.cipherA == nullptr) return true;
  const KelSymFuncs* a = &e.cipherA[1];
  const KelSymFuncs* b = &e.cipherB[1];
  if (!h.ivRefreshed || a->noIvKey) {
    b->BlockRestore(b, &ctx->cipherB);
    a->BlockRestore(a, &ctx->cipherA);
  }
  return true;
}

void KEL1RawEncryptDoneEach(KEL1RawCtx* ctx) {
  DoneEach(ctx, 0);
}
void KEL1RawDecryptDoneEach(KEL1RawCtx* ctx) {
  DoneEach(ctx, 1);
}
void KEL1RawDecryptDone(KEL1RawCtx* ctx) {
  DoneEach(ctx, 1);
}

void KEL1RawEncryptDone(KEL1RawEncCtx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->h.initialised && ctx->h.set >= 2) {
    KEL0RandQ4Done(&ctx->q4);
    KEL0RandQ3Done(&ctx->q3);
  }
  KEL1RawEncryptDoneEach(ctx);
}

void KEL1RawEncryptDoneLast(KEL1RawEncCtx* ctx, u32 set) {
  if (ctx == nullptr || !UsesRandom(set)) return;
  KEL0RandQ4Done(&ctx->q4);
  KEL0RandQ3Done(&ctx->q3);
}
