// Diffie-Hellman groups from descriptions, their search, keys and the shared
// secret. See kel_dh.hpp.
#include "ktl/kel/kel_dh.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_rand.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

const KelDhSize KEL0DH1024_Size = {1024, 256, 32, 128, 66, 32, 16, 15};
const KelDhSize KEL0DH2048_Size = {2048, 512, 64, 256, 9, 64, 20, 19};
const KelDhSize KEL0DH4096_Size = {4096, 1024, 128, 512, 2, 128, 28, 27};

namespace {

constexpr u32 kMaxPIndex = 4095;

u32 Blocks(u32 bits) {
  return (bits - 1) / 160 + 1;
}

void CounterAdd(u8* c, u32 k, u64 add) {
  for (i64 i = i64(k) - 1; i >= 0 && add != 0; --i) {
    u64 v = u64(c[i]) + (add & 0xFF);
    c[i] = u8(v);
    add = (add >> 8) + (v >> 8);
  }
}

void StoreState(KelDhGroup* g, u32 a, u32 c, u32 n) {
  KelPutU32(g->desc + 24, a);
  KelPutU16(g->desc + 28, u16(c));
  KelPutU16(g->desc + 30, u16(n));
}

// p from the candidate X: X - (X mod q), one q less when the quotient is odd,
// plus one; e receives the (even) quotient.
bool FormP(KelDhGroup* g, BIGNUM* x, BN_CTX* ctx) {
  BIGNUM* r = BN_CTX_get(ctx);
  if (r == nullptr || !BN_div(g->e, r, x, g->q, ctx)) return false;
  if (!BN_sub(x, x, r)) return false;
  if (BN_is_odd(g->e)) {
    if (!BN_sub(x, x, g->q) || !BN_sub_word(g->e, 1)) return false;
  }
  return BN_copy(g->p, x) != nullptr && BN_add_word(g->p, 1);
}

bool SetMont(KelDhGroup* g, BN_CTX* ctx) {
  if (g->mont == nullptr) g->mont = BN_MONT_CTX_new();
  return g->mont != nullptr && BN_MONT_CTX_set(g->mont, g->p, ctx);
}

// h^e mod p; 1: ok and g > 1, 0: g <= 1, -1: failure.
int MakeG(KelDhGroup* g, const BIGNUM* h, BN_CTX* ctx) {
  if (!BN_mod_exp_mont(g->g, h, g->e, g->p, ctx, g->mont)) return -1;
  return BN_cmp(g->g, BN_value_one()) > 0 ? 1 : 0;
}

// The odd primes below 2048, multiplied together in runs whose product stays
// within 32 bits (the limit of BN_mod_word's fast path): one division of the
// number per run, then the remainder by each prime of the run.
struct SmallPrimeRun {
  BN_ULONG product;
  u16 first;  // index of the run's first prime
  u16 count;
};
struct SmallPrimes {
  u16 primes[320];
  u16 primeCount = 0;
  SmallPrimeRun runs[160];
  u16 runCount = 0;
};

const SmallPrimes& TheSmallPrimes() {
  static const SmallPrimes table = [] {
    SmallPrimes t;
    for (u32 n = 3; n < 2048; n += 2) {
      bool prime = true;
      for (u32 d = 3; d * d <= n && prime; d += 2) prime = n % d != 0;
      if (prime) t.primes[t.primeCount++] = u16(n);
    }
    for (u16 i = 0; i < t.primeCount;) {
      SmallPrimeRun& run = t.runs[t.runCount++];
      run.product = 1;
      run.first = i;
      run.count = 0;
      while (i < t.primeCount && u64(run.product) * t.primes[i] <= (u64(1) << 32)) {
        run.product *= t.primes[i++];
        ++run.count;
      }
    }
    return t;
  }();
  return table;
}

// True when the number, larger than every small prime, has a small odd prime
// factor: it is composite, and the probabilistic test would only find that
// out with a whole modular exponentiation. False otherwise (and on a
// failure, which leaves the answer to the full test).
bool HasSmallFactor(const BIGNUM* number) {
  if (BN_num_bits(number) <= 11) return false;
  const SmallPrimes& t = TheSmallPrimes();
  for (u16 r = 0; r < t.runCount; ++r) {
    const SmallPrimeRun& run = t.runs[r];
    const BN_ULONG rest = BN_mod_word(number, run.product);
    if (rest == static_cast<BN_ULONG>(-1)) return false;
    for (u16 i = 0; i < run.count; ++i)
      if (rest % t.primes[run.first + i] == 0) return true;
  }
  return false;
}

int ProgressCallback(int event, int n, BN_GENCB* cb) {
  auto* g = static_cast<KelDhGroup*>(BN_GENCB_get_arg(cb));
  if (event == 1) g->progress = u32(n);
  return g->abort ? 0 : 1;
}

}  // namespace

u8 KEL0DH_ForceTop(u8 byte) {
  u8 v = u8(byte | 0x80);
  return v == 0xFF ? 0xFE : v;
}

KelDhGroup* KEL0DH_GroupNew(const KelDhSize* size, const u8* desc) {
  auto* g = new KelDhGroup();
  g->size = size;
  if (desc != nullptr) memcpy(g->desc, desc, 32);
  g->q = BN_new();
  g->p = BN_new();
  g->g = BN_new();
  g->e = BN_new();
  if (!g->q || !g->p || !g->g || !g->e) {
    KEL0DH_GroupFree(g);
    return nullptr;
  }
  return g;
}

void KEL0DH_GroupFree(KelDhGroup* g) {
  if (g == nullptr) return;
  BN_clear_free(g->q);
  BN_clear_free(g->p);
  BN_clear_free(g->g);
  BN_clear_free(g->e);
  if (g->mont) BN_MONT_CTX_free(g->mont);
  memset(static_cast<void*>(g), 0x5A, sizeof(*g));
  delete g;
}

bool KEL0DH_GenNum(KelDhGroup* g, BIGNUM* out, u32 bits, u32 passes) {
  const u32 blocks = Blocks(bits);
  u8 acc[26 * 20] = {};
  u8 digest[64];
  for (u32 r = 0; r <= passes; ++r) {
    for (u32 k = 0; k < blocks; ++k) {
      KTL305.GenHashRo(&KTL305, digest, g->counter, g->size->k);
      CounterAdd(g->counter, g->size->k, 1);
      u8* block = acc + (blocks - 1 - k) * 20;  // block 0 is least significant
      for (u32 i = 0; i < 20; ++i) block[i] = r == 0 ? digest[i] : u8(block[i] ^ digest[i]);
    }
  }
  bool ok = true;
  if (out != nullptr) {
    ok = BN_bin2bn(acc, int(blocks * 20), out) != nullptr;
    if (ok && BN_num_bits(out) > int(bits)) ok = BN_mask_bits(out, int(bits)) == 1;
  }
  OPENSSL_cleanse(acc, sizeof(acc));
  return ok;
}

void KEL0DH_SkipNums(KelDhGroup* g, u32 count, u32 bits, u32 passes) {
  CounterAdd(g->counter, g->size->k, u64(count) * Blocks(bits) * (passes + 1));
}

bool KEL0DH_InitSeed(KelDhGroup* g) {
  const u32 k = g->size->k;
  memset(g->counter, 0, sizeof(g->counter));
  memcpy(g->counter, g->desc, 28);
  g->counter[0] = KEL0DH_ForceTop(g->counter[0]);
  BIGNUM* c = BN_new();
  bool ok = c != nullptr && KEL0DH_GenNum(g, c, 8 * k, 1) &&
            BN_bn2binpad(c, g->counter, int(k)) == int(k);
  BN_clear_free(c);
  g->counter[0] = KEL0DH_ForceTop(g->counter[0]);
  return ok;
}

bool KEL0X942_IsPrimeCore(KelDhGroup* g, const BIGNUM* number, int rounds) {
  if (g->abort) return false;
  // Most candidates of a search have a small factor; the division answers
  // for them at a small part of a round's cost (the test gives them no
  // progress either: a composite fails its first round).
  if (HasSmallFactor(number)) return false;
  BN_GENCB* cb = BN_GENCB_new();
  if (cb == nullptr) return false;
  BN_GENCB_set(cb, ProgressCallback, g);
  BN_CTX* ctx = BN_CTX_new();
  int r = ctx ? BN_is_prime_ex(number, rounds, ctx, cb) : -1;
  BN_CTX_free(ctx);
  BN_GENCB_free(cb);
  return r == 1;
}
bool KEL0X942_IsPrime(KelDhGroup* g, const BIGNUM* n) {
  return KEL0X942_IsPrimeCore(g, n, 5);
}
bool KEL0X942_IsPrimeFast(KelDhGroup* g, const BIGNUM* n) {
  return KEL0X942_IsPrimeCore(g, n, 10);
}

int KEL0DH_earlyGen_MEX(KelDhGroup* g) {
  const KelDhSize* s = g->size;
  const u32 restart = KelGetU32(g->desc + 24);
  const u32 pIndex = KelGetU16(g->desc + 28);
  const u32 gIndex = KelGetU16(g->desc + 30);
  if (restart == 0 || pIndex > kMaxPIndex) {
    g->error = KELERR_PK_BADDESC;
    return 1;
  }
  BN_CTX* ctx = BN_CTX_new();
  int result = 1;
  g->error = KELERR_PK_COMPUTE;
  if (ctx != nullptr) {
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    if (x && KEL0DH_InitSeed(g) && KEL0DH_GenNum(g, g->q, s->lq, 1) &&
        BN_set_bit(g->q, int(s->lq - 1)) && BN_set_bit(g->q, 0)) {
      KEL0DH_SkipNums(g, pIndex, s->lp, 0);
      if (KEL0DH_GenNum(g, x, s->lp, 0) && BN_set_bit(x, int(s->lp - 1)) && FormP(g, x, ctx)) {
        if (!BN_is_bit_set(g->p, int(s->lp - 1))) {
          g->error = KELERR_PK_BADDESC;
        } else if (SetMont(g, ctx)) {
          KEL0DH_SkipNums(g, gIndex, s->lp, 0);
          if (KEL0DH_GenNum(g, x, s->lp, 0) && BN_set_bit(x, 0)) {
            if (BN_cmp(x, BN_value_one()) <= 0 || BN_cmp(x, g->p) >= 0) {
              g->error = KELERR_PK_BADDESC;
            } else {
              int m = MakeG(g, x, ctx);
              if (m == 1) {
                g->error = 0;
                g->level = 1;
                result = 2;
              } else if (m == 0) {
                g->error = KELERR_PK_BADDESC;
              }
            }
          }
        }
      }
    }
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
  }
  return result;
}

int KEL0DH_fastCheck_MEX(KelDhGroup* g) {
  if (g->level < 1) {
    if (g->error == 0) g->error = KELERR_PK_COMPUTE;
    return 1;
  }
  if (!KEL0X942_IsPrimeFast(g, g->q) || !KEL0X942_IsPrimeFast(g, g->p)) {
    g->error = KELERR_PK_NOTPRIME;
    return 1;
  }
  if (g->level < 2) g->level = 2;
  return 2;
}

int KEL0DH_indepGen_MEX(KelDhGroup* g) {
  const KelDhSize* s = g->size;
  u32 a = KelGetU32(g->desc + 24);
  u32 c = KelGetU16(g->desc + 28);
  u32 n = KelGetU16(g->desc + 30);
  KelPutU16(g->desc + 28, 0xFFFF);
  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) {
    g->error = KELERR_PK_COMPUTE;
    return 1;
  }
  BN_CTX_start(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  int result = 1;
  auto fail = [&](u16 code) {
    g->error = code;
    result = 1;
  };
  do {
    if (x == nullptr) {
      fail(KELERR_PK_COMPUTE);
      break;
    }
    if (a == 0 || c > kMaxPIndex || n == 0xFFFF) {
      if (c == 0xFFFF) {
        fail(KELERR_PK_INTERRUPTED);
        break;
      }
      if (a == 0xFFFFFFFFu) {
        fail(KELERR_PK_NORESTART);
        break;
      }
      ++a;
      KelPutU32(g->desc + 24, a);
      if (!KEL0DH_InitSeed(g) || !KEL0DH_GenNum(g, g->q, s->lq, 1) ||
          !BN_set_bit(g->q, int(s->lq - 1)) || !BN_set_bit(g->q, 0)) {
        fail(KELERR_PK_COMPUTE);
        break;
      }
      n = 0xFFFF;
      if (!KEL0X942_IsPrime(g, g->q)) {
        if (g->abort) {
          fail(KELERR_PK_COMPUTE);
          break;
        }
        StoreState(g, a, c > kMaxPIndex ? kMaxPIndex + 1 : c, n);
        result = 2;
        break;
      }
      c = 0;
      n = 0;
    }
    if (n == 0) {
      if (!KEL0DH_GenNum(g, x, s->lp, 0) || !BN_set_bit(x, int(s->lp - 1)) || !FormP(g, x, ctx)) {
        fail(KELERR_PK_COMPUTE);
        break;
      }
      if (!BN_is_bit_set(g->p, int(s->lp - 1)) || !KEL0X942_IsPrime(g, g->p)) {
        ++c;
        StoreState(g, a, c, 0);
        result = 2;
        break;
      }
      if (!SetMont(g, ctx)) {
        fail(KELERR_PK_COMPUTE);
        break;
      }
    }
    if (!KEL0DH_GenNum(g, x, s->lp, 0) || !BN_set_bit(x, 0)) {
      fail(KELERR_PK_COMPUTE);
      break;
    }
    if (BN_cmp(x, g->p) >= 0 || BN_cmp(x, BN_value_one()) <= 0) {
      StoreState(g, a, c, n + 1);
      result = 2;
      break;
    }
    int m = MakeG(g, x, ctx);
    if (m < 0) {
      fail(KELERR_PK_COMPUTE);
      break;
    }
    if (m == 0) {
      StoreState(g, a, c, n + 1);
      result = 2;
      break;
    }
    StoreState(g, a, c, n);
    g->level = 1;
    result = 3;
  } while (false);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return result;
}

namespace {
uintptr_t CallEarly(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_earlyGen_MEX(reinterpret_cast<KelDhGroup*>(g)));
}
uintptr_t CallCheck(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_fastCheck_MEX(reinterpret_cast<KelDhGroup*>(g)));
}
uintptr_t CallStep(uintptr_t g, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return uintptr_t(KEL0DH_indepGen_MEX(reinterpret_cast<KelDhGroup*>(g)));
}
}  // namespace

int KEL0DH_Search(KelDhGroup* g, KelLayer* layer) {
  g->progress = 0;
  for (;;) {
    if (g->abort) {
      if (g->error == 0) g->error = KELERR_PK_COMPUTE;
      return 1;
    }
    uintptr_t r = MATHICEX_CallSafe(layer, CallStep, uintptr_t(g));
    if (r == 2) continue;
    if (r == 3) {
      g->level = 3;
      return 3;
    }
    if (r != 1) g->error = KELERR_PK_COMPUTE;
    return 1;
  }
}

bool KEL0DH_Prepare(KelDhGroup* g, KelLayer* layer) {
  if (g->level >= 2) return true;
  uintptr_t r = MATHICEX_CallSafe(layer, CallEarly, uintptr_t(g));
  if (r != 2) {
    if (r != 1) g->error = KELERR_PK_COMPUTE;
    return false;
  }
  r = MATHICEX_CallSafe(layer, CallCheck, uintptr_t(g));
  if (r != 2) {
    if (r != 1) g->error = KELERR_PK_COMPUTE;
    return false;
  }
  return true;
}

bool KEL0DH_keyGen(const KelDhGroup* g, KelDhKey* key, KelLayer* layer) {
  key->error = 0;
  if (g->level < 1 || g->mont == nullptr) {
    key->error = g->error ? g->error : KELERR_PK_NOPARAM;
    return false;
  }
  KEL0RandQ1useOpenSSLentropy(g->size->randBytes, layer);
  if (key->x == nullptr) key->x = BN_secure_new();
  if (key->y == nullptr) key->y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* range = BN_new();
  bool ok = key->x && key->y && ctx && range && BN_copy(range, g->q) && BN_sub_word(range, 4) &&
            BN_rand_range(key->x, range) && BN_add_word(key->x, 2) &&
            (BN_set_flags(key->x, BN_FLG_CONSTTIME), true) &&
            BN_mod_exp_mont(key->y, g->g, key->x, g->p, ctx, g->mont);
  BN_free(range);
  BN_CTX_free(ctx);
  if (!ok) key->error = KELERR_PK_COMPUTE;
  return ok;
}

void KEL0DH_KeyFree(KelDhKey* key) {
  BN_clear_free(key->x);
  BN_clear_free(key->y);
  key->x = key->y = nullptr;
}

u16 KEL0DH_PeerCheck(const KelDhGroup* g, const u8* peer) {
  const u32 len = g->size->valueBytes;
  BIGNUM* y = KEL0_bin2bn_le(peer, int(len), nullptr);
  BIGNUM* pm1 = BN_dup(g->p);
  BIGNUM* t = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  u16 code = KELERR_PK_COMPUTE;
  if (y && pm1 && t && ctx && BN_sub_word(pm1, 1)) {
    if (BN_cmp(y, BN_value_one()) <= 0 || BN_cmp(y, pm1) >= 0) {
      code = KELERR_PK_PEERVALUE;
    } else if (BN_mod_exp_mont(t, y, g->q, g->p, ctx, g->mont)) {
      code = BN_is_one(t) ? 0 : KELERR_PK_PEERVALUE;
    }
  }
  BN_clear_free(y);
  BN_free(pm1);
  BN_clear_free(t);
  BN_CTX_free(ctx);
  return code;
}

u16 KEL0DH_Secret(const KelDhGroup* g, KelDhKey* key, const u8* peer, u8* out) {
  if (key->x == nullptr || g->mont == nullptr) return KELERR_PK_COMPUTE;
  u16 code = KEL0DH_PeerCheck(g, peer);
  if (code != 0) return code;
  const u32 len = g->size->valueBytes;
  BIGNUM* y = KEL0_bin2bn_le(peer, int(len), nullptr);
  BIGNUM* z = BN_secure_new();
  BN_CTX* ctx = BN_CTX_new();
  code = KELERR_PK_COMPUTE;
  if (y && z && ctx && BN_mod_exp_mont(z, y, key->x, g->p, ctx, g->mont) &&
      KEL0_bn2bin_le(z, out, int(len)) == int(len))
    code = 0;
  BN_clear_free(y);
  BN_clear_free(z);
  BN_CTX_free(ctx);
  BN_clear_free(key->x);
  key->x = nullptr;
  return code;
}
