// Hash functions of the encryption layer and the generic hash and HMAC code.
//
// SHA-1 and SHA-256 take their initial state and block function from
// OpenSSL; SHA-384, SHA-512 and Tiger are computed here. A hash state is the
// chaining value only: the caller supplies the total message length when
// padding.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>

#include "ktl/kel/kel_crypto.hpp"

namespace {

inline u64 LoadBe64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void StoreBe64(u8* p, u64 v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<u8>(v);
    v >>= 8;
  }
}
inline void StoreBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
inline u64 LoadLe64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void StoreLe64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<u8>(v);
    v >>= 8;
  }
}

// Padding of the Merkle-Damgard hashes: marker byte, zeros, then the bit
// length in lengthBytes bytes (big- or little-endian), to a multiple of block.
u32 PadGeneric(u8* buffer, u64 total, u32 inBuffer, u32 block, u32 lengthBytes, u8 marker,
               bool bigEndian) {
  u32 zeros = static_cast<u32>((block - ((total + 1 + lengthBytes) % block)) % block);
  u32 pad = 1 + zeros + lengthBytes;
  u8* p = buffer + inBuffer;
  p[0] = marker;
  std::memset(p + 1, 0, zeros + lengthBytes);
  u64 bits = total * 8;
  u8* len = p + 1 + zeros;
  if (bigEndian)
    StoreBe64(len + lengthBytes - 8, bits);
  else
    StoreLe64(len, bits);
  return pad;
}

// --- SHA-1 -----------------------------------------------------------------

void Sha1Init(u8* state) {
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  u32 h[5] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4};
  std::memcpy(state, h, sizeof h);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}
u32 Sha1Pad(u8* buffer, u64 total, u32 inBuffer) {
  return PadGeneric(buffer, total, inBuffer, 64, 8, 0x80, true);
}
void Sha1Loop(u8* state, const u8* blocks, u64 count) {
  if (count == 0) return;
  SHA_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  u32 h[5];
  std::memcpy(h, state, sizeof h);
  ctx.h0 = h[0];
  ctx.h1 = h[1];
  ctx.h2 = h[2];
  ctx.h3 = h[3];
  ctx.h4 = h[4];
  SHA1_Update(&ctx, blocks, count * 64);
  h[0] = ctx.h0;
  h[1] = ctx.h1;
  h[2] = ctx.h2;
  h[3] = ctx.h3;
  h[4] = ctx.h4;
  std::memcpy(state, h, sizeof h);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(h, sizeof h);
}
void Sha1Finish(const u8* state, u8* digest) {
  u32 h[5];
  std::memcpy(h, state, sizeof h);
  for (int i = 0; i < 5; ++i) StoreBe32(digest + 4 * i, h[i]);
}

// --- SHA-256 ---------------------------------------------------------------

void Sha256Init(u8* state) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::memcpy(state, ctx.h, 32);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}
void Sha256Loop(u8* state, const u8* blocks, u64 count) {
  if (count == 0) return;
  SHA256_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.h, state, 32);
  ctx.md_len = SHA256_DIGEST_LENGTH;
  SHA256_Update(&ctx, blocks, count * 64);
  std::memcpy(state, ctx.h, 32);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}
void Sha256Finish(const u8* state, u8* digest) {
  u32 h[8];
  std::memcpy(h, state, sizeof h);
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, h[i]);
}

// --- SHA-512 and SHA-384 ---------------------------------------------------

const u64 kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

inline u64 Rotr(u64 x, int n) {
  return (x >> n) | (x << (64 - n));
}

void Sha512Block(u64* h, const u8* block) {
  u64 w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe64(block + 8 * t);
  for (int t = 16; t < 80; ++t) {
    u64 s0 = Rotr(w[t - 15], 1) ^ Rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
    u64 s1 = Rotr(w[t - 2], 19) ^ Rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u64 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; ++t) {
    u64 t1 =
        hh + (Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41)) + ((e & f) ^ (~e & g)) + kSha512K[t] + w[t];
    u64 t2 = (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
  KEL0MemBurnAsCall(w, sizeof w);
}

void Sha512Init(u8* state) {
  static const u64 iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                            0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                            0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  std::memcpy(state, iv, sizeof iv);
}
u32 Sha512Pad(u8* buffer, u64 total, u32 inBuffer) {
  return PadGeneric(buffer, total, inBuffer, 128, 16, 0x80, true);
}
void Sha512Loop(u8* state, const u8* blocks, u64 count) {
  u64 h[8];
  std::memcpy(h, state, sizeof h);
  for (u64 i = 0; i < count; ++i) Sha512Block(h, blocks + 128 * i);
  std::memcpy(state, h, sizeof h);
  KEL0MemBurnAsCall(h, sizeof h);
}
void Sha512FinishWords(const u8* state, u8* digest, int words) {
  u64 h[8];
  std::memcpy(h, state, sizeof h);
  for (int i = 0; i < words; ++i) StoreBe64(digest + 8 * i, h[i]);
  KEL0MemBurnAsCall(h, sizeof h);
}
void Sha512Finish(const u8* state, u8* digest) {
  Sha512FinishWords(state, digest, 8);
}

// --- Tiger -----------------------------------------------------------------

u64 g_tigerBoxes[4 * 256];
std::once_flag g_tigerOnce;

inline void TigerRound(u64& a, u64& b, u64& c, u64 x, u64 mul) {
  const u64* t1 = g_tigerBoxes;
  const u64* t2 = g_tigerBoxes + 256;
  const u64* t3 = g_tigerBoxes + 512;
  const u64* t4 = g_tigerBoxes + 768;
  c ^= x;
  a -= t1[c & 0xFF] ^ t2[(c >> 16) & 0xFF] ^ t3[(c >> 32) & 0xFF] ^ t4[(c >> 48) & 0xFF];
  b += t4[(c >> 8) & 0xFF] ^ t3[(c >> 24) & 0xFF] ^ t2[(c >> 40) & 0xFF] ^ t1[(c >> 56) & 0xFF];
  b *= mul;
}

inline void TigerPass(u64& a, u64& b, u64& c, const u64* x, u64 mul) {
  TigerRound(a, b, c, x[0], mul);
  TigerRound(b, c, a, x[1], mul);
  TigerRound(c, a, b, x[2], mul);
  TigerRound(a, b, c, x[3], mul);
  TigerRound(b, c, a, x[4], mul);
  TigerRound(c, a, b, x[5], mul);
  TigerRound(a, b, c, x[6], mul);
  TigerRound(b, c, a, x[7], mul);
}

inline void TigerKeySchedule(u64* x) {
  x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
  x[1] ^= x[0];
  x[2] += x[1];
  x[3] -= x[2] ^ ((~x[1]) << 19);
  x[4] ^= x[3];
  x[5] += x[4];
  x[6] -= x[5] ^ ((~x[4]) >> 23);
  x[7] ^= x[6];
  x[0] += x[7];
  x[1] -= x[0] ^ ((~x[7]) << 19);
  x[2] ^= x[1];
  x[3] += x[2];
  x[4] -= x[3] ^ ((~x[2]) >> 23);
  x[5] ^= x[4];
  x[6] += x[5];
  x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

void TigerCompress(u64* state, const u8* block) {
  u64 x[8];
  for (int i = 0; i < 8; ++i) x[i] = LoadLe64(block + 8 * i);
  u64 a = state[0], b = state[1], c = state[2];
  const u64 aa = a, bb = b, cc = c;
  TigerPass(a, b, c, x, 5);
  TigerKeySchedule(x);
  TigerPass(c, a, b, x, 7);
  TigerKeySchedule(x);
  TigerPass(b, c, a, x, 9);
  state[0] = a ^ aa;
  state[1] = b - bb;
  state[2] = c + cc;
  KEL0MemBurnAsCall(x, sizeof x);
}

const u64 kTigerIv[3] = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0xF096A5B4C3B2E187ULL};

// The S-boxes are defined by their generation procedure: identity columns
// shuffled in five passes, driven by compressions of a fixed text with the
// boxes generated so far.
void TigerGenerateBoxes() {
  static const char kText[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
  u8 block[64];
  std::memcpy(block, kText, 64);
  u8* boxes = reinterpret_cast<u8*>(g_tigerBoxes);
  for (int i = 0; i < 1024; ++i)
    for (int col = 0; col < 8; ++col) boxes[8 * i + col] = static_cast<u8>(i & 0xFF);
  u64 state[3] = {kTigerIv[0], kTigerIv[1], kTigerIv[2]};
  int abc = 2;
  for (int pass = 0; pass < 5; ++pass)
    for (int i = 0; i < 256; ++i)
      for (int sb = 0; sb < 1024; sb += 256) {
        if (++abc == 3) {
          abc = 0;
          TigerCompress(state, block);
        }
        for (int col = 0; col < 8; ++col) {
          // column byte col of the state word, little-endian
          int other = static_cast<int>((state[abc] >> (8 * col)) & 0xFF);
          std::swap(boxes[8 * (sb + i) + col], boxes[8 * (sb + other) + col]);
        }
      }
}

void TigerInit(u8* state) {
  std::call_once(g_tigerOnce, TigerGenerateBoxes);
  std::memcpy(state, kTigerIv, sizeof kTigerIv);
}
u32 TigerPad(u8* buffer, u64 total, u32 inBuffer) {
  return PadGeneric(buffer, total, inBuffer, 64, 8, 0x01, false);
}
void TigerLoop(u8* state, const u8* blocks, u64 count) {
  std::call_once(g_tigerOnce, TigerGenerateBoxes);
  u64 s[3];
  std::memcpy(s, state, sizeof s);
  for (u64 i = 0; i < count; ++i) TigerCompress(s, blocks + 64 * i);
  std::memcpy(state, s, sizeof s);
}
void TigerFinish(const u8* state, u8* digest) {
  u64 s[3];
  std::memcpy(s, state, sizeof s);
  for (int i = 0; i < 3; ++i) StoreLe64(digest + 8 * i, s[i]);
}

const u8 kOidSha1[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
const u8 kOidSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const u8 kOidSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
const u8 kOidTiger[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0C, 0x02};

}  // namespace

void KEL0SHA384HashInit(u8* state) {
  static const u64 iv[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                            0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                            0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
  std::memcpy(state, iv, sizeof iv);
}
void KEL0SHA384HashFinish(const u8* state, u8* digest) {
  Sha512FinishWords(state, digest, 6);
}

const KelHashFuncs KTL305 = {20,
                             64,
                             1,
                             KEL0HashGenHashInternal,
                             KEL0HashGenHashRoInternal,
                             KEL0HashGenMacInternal,
                             KEL0HashGenMacExpInternal,
                             kOidSha1,
                             sizeof kOidSha1,
                             Sha1Init,
                             Sha1Pad,
                             Sha1Loop,
                             Sha1Finish};
const KelHashFuncs KEL0SHA256_HashFuncs = {32,
                                           64,
                                           1,
                                           KEL0HashGenHashInternal,
                                           KEL0HashGenHashRoInternal,
                                           KEL0HashGenMacInternal,
                                           KEL0HashGenMacExpInternal,
                                           kOidSha256,
                                           sizeof kOidSha256,
                                           Sha256Init,
                                           Sha1Pad,
                                           Sha256Loop,
                                           Sha256Finish};
const KelHashFuncs KEL0SHA512_HashFuncs = {64,
                                           128,
                                           1,
                                           KEL0HashGenHashInternal,
                                           KEL0HashGenHashRoInternal,
                                           KEL0HashGenMacInternal,
                                           KEL0HashGenMacExpInternal,
                                           kOidSha512,
                                           sizeof kOidSha512,
                                           Sha512Init,
                                           Sha512Pad,
                                           Sha512Loop,
                                           Sha512Finish};
const KelHashFuncs KEL0TIGER_HashFuncs = {24,
                                          64,
                                          1,
                                          KEL0HashGenHashInternal,
                                          KEL0HashGenHashRoInternal,
                                          KEL0HashGenMacInternal,
                                          KEL0HashGenMacExpInternal,
                                          kOidTiger,
                                          sizeof kOidTiger,
                                          TigerInit,
                                          TigerPad,
                                          TigerLoop,
                                          TigerFinish};

// ---------------------------------------------------------------------------
// Generic hash and HMAC

void KEL0HashGenHashInternal(const KelHashFuncs* h, u8* digest, u8* data, u32 length) {
  u8 state[KEL_HASH_STATE];
  u32 pad = h->Pad(data, length, length);
  h->Init(state);
  h->Loop(state, data, (static_cast<u64>(length) + pad) / h->blockLength);
  h->Finish(state, digest);
  KEL0MemBurnAsCall(state, sizeof state);
}

void KEL0HashGenHashRoInternal(const KelHashFuncs* h, u8* digest, const u8* data, u32 length) {
  u8 state[KEL_HASH_STATE];
  u8 tail[288];
  u32 whole = length / h->blockLength * h->blockLength;
  h->Init(state);
  h->Loop(state, data, whole / h->blockLength);
  u32 rest = length - whole;
  if (rest > 0) std::memcpy(tail, data + whole, rest);
  u32 pad = h->Pad(tail, length, rest);
  h->Loop(state, tail, (rest + pad) / h->blockLength);
  h->Finish(state, digest);
  KEL0MemBurnAsCall(tail, sizeof tail);
  KEL0MemBurnAsCall(state, sizeof state);
}

bool KEL0HashGenMacExpInternal(const KelHashFuncs* h, u8* mac) {
  const u32 d = h->digestLength;
  const u32 b = h->blockLength;
  u8* block = mac + KELMAC_BLOCK;
  std::memset(mac + KELMAC_INNER, 0x5A, KEL_HMAC_CONTEXT - KELMAC_INNER);

  const u8 fills[2] = {0x36, 0x5C};
  u8* states[2] = {mac + KELMAC_INNER, mac + KELMAC_OUTER};
  for (int k = 0; k < 2; ++k) {
    std::memset(block, fills[k], b);
    for (u32 i = 0; i < d; i += 4) {
      u32 w, key;
      std::memcpy(&w, block + i, 4);
      std::memcpy(&key, mac + KELMAC_KEY + i, 4);
      w ^= key;
      std::memcpy(block + i, &w, 4);
    }
    h->Init(states[k]);
    h->Loop(states[k], block, 1);
  }

  std::memset(block, 0x5A, b);
  u32 pad = h->Pad(block, static_cast<u64>(d) + b, d);
  if (d + pad != h->hmac2Eblocks1 * b) {
    KyTestPrintf(1, 16, "pAlg->pub.hmac2Eblocks1 wrong!, fix constant structure\n");
    KyTestFailedRC = 1;
    return false;
  }
  KEL0MemBurnAsCall(mac + KELMAC_KEY, 64);
  return true;
}

void KEL0HashGenMacInternal(const KelHashFuncs* h, u8* mac, u8* data, u32 length) {
  const u32 d = h->digestLength;
  const u32 b = h->blockLength;
  u8* work = mac + KELMAC_WORK;
  u8* block = mac + KELMAC_BLOCK;
  u32 pad = h->Pad(data, static_cast<u64>(length) + b, length);
  std::memcpy(work, mac + KELMAC_INNER, KEL_HASH_STATE);
  h->Loop(work, data, (static_cast<u64>(length) + pad) / b);
  h->Finish(work, block);
  std::memcpy(work, mac + KELMAC_OUTER, KEL_HASH_STATE);
  h->Loop(work, block, h->hmac2Eblocks1);
  h->Finish(work, mac + KELMAC_KEY);
  KEL0MemBurnAsCall(block, d);
  KEL0MemBurnAsCall(work, KEL_HASH_STATE);
}

// ---------------------------------------------------------------------------
// Helpers

void KEL0HashExpand(const KelHashFuncs* h, u8* buffer, u32 have, u32 want) {
  if (want > have) {
    std::memset(buffer + have, 0, want - have);
    if (h != nullptr && h->digestLength != 0) {
      u8 digest[64];
      const u32 d = h->digestLength;
      while (have < want) {
        h->GenHash(h, digest, buffer, want);
        std::memcpy(buffer + have, digest, d);
        have += d;
      }
      KEL0MemBurnAsCall(digest, sizeof digest);
    }
  } else {
    if (want >= 2 && want < have) {
      u32 pos = 1;
      for (u32 i = want; i < have; ++i) {
        buffer[pos] ^= buffer[i];
        if (++pos >= want) pos = 1;
      }
      std::memset(buffer + want, 0x5A, have - want);
    }
  }
  KEL0MemBurnAsCall(buffer + want, KEL_HASH_SLACK);
}

void KEL0HashInterleave(const KelHashFuncs* h, u8* mac, u8* work, u8* out, u32 outLength,
                        const u8* in, u32 inLength, u32 flags) {
  if (h == nullptr || h->digestLength == 0) {
    std::memset(out, 0, outLength);
    return;
  }
  const u32 d = h->digestLength;
  const u32 stripes = (outLength + d - 1) / d;
  if (stripes == 0) return;
  u32 len;
  if (flags & 1) {
    len = (inLength + stripes - 1) / stripes;
    len = (len + h->blockLength - 1) / h->blockLength * h->blockLength;
  } else {
    len = inLength / stripes;
  }
  for (u32 j = 0; j < stripes; ++j) {
    u8* stripe = work + 64;
    u32 k = 0;
    for (u32 i = j; i < inLength && k < len; i += stripes) stripe[k++] = in[i];
    std::memset(stripe + k, 0, len - k);
    const u8* digest;
    if (mac != nullptr) {
      h->GenMac(h, mac, stripe, len);
      digest = mac + KELMAC_KEY;
    } else {
      h->GenHash(h, work, stripe, len);
      digest = work;
    }
    if (flags & 2) {
      std::memcpy(out + j * d, digest, d);
    } else {
      for (u32 m = 0; m < d; ++m) out[j + m * stripes] = digest[m];
    }
  }
}

void KEL0_NBLOCKWHITE_Enc(u8* block) {
  u64 w0 = LoadLe64(block), w1 = LoadLe64(block + 8);
  u64 w2 = LoadLe64(block + 16), w3 = LoadLe64(block + 24);
  StoreLe64(block, w0 ^ w2 ^ w3);
  StoreLe64(block + 8, w1 ^ w2 ^ w3);
  StoreLe64(block + 16, w1 ^ w3);
  StoreLe64(block + 24, w1 ^ w2);
}

void KEL0_NBLOCKWHITE_Dec(u8* block) {
  u64 w0 = LoadLe64(block), w1 = LoadLe64(block + 8);
  u64 w2 = LoadLe64(block + 16), w3 = LoadLe64(block + 24);
  StoreLe64(block, w0 ^ w2 ^ w3);
  StoreLe64(block + 8, w1 ^ w2 ^ w3);
  StoreLe64(block + 16, w1 ^ w2);
  StoreLe64(block + 24, w1 ^ w3);
}

void KEL0FillU32(void* destination, u32 value, u32 length) {
  u8* p = static_cast<u8*>(destination);
  for (u32 i = 0; i + 4 <= length; i += 4) std::memcpy(p + i, &value, 4);
}

void KEL0MemBurnAsCall(void* buffer, u64 length) {
  if (buffer == nullptr || length == 0) return;
  std::memset(buffer, 0x5A, length);
  // keep the stores: the compiler must assume the memory is read
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

int KEL0_bn2bin(const BIGNUM* number, u8* buffer, int length) {
  if (number == nullptr || buffer == nullptr || length < 0) return -1;
  return BN_bn2binpad(number, buffer, length);
}

BIGNUM* KEL0_bin2bn(const u8* bytes, int length, BIGNUM* number) {
  return BN_bin2bn(bytes, length, number);
}

int KEL0_bn2bin_le(const BIGNUM* number, u8* buffer, int length) {
  if (number == nullptr || buffer == nullptr || length < 0) return -1;
  return BN_bn2lebinpad(number, buffer, length);
}

BIGNUM* KEL0_bin2bn_le(const u8* bytes, int length, BIGNUM* number) {
  return BN_lebin2bn(bytes, length, number);
}
