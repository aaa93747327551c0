// Diffie-Hellman key agreement over X9.42 groups (p = j*q + 1, g of order q)
// of 1024, 2048 and 4096 bits. Every group is derived deterministically from a
// 32-byte parameter description (a wire format, all fields little-endian):
//   0  20 bytes seed        24 u32 restart (>= 1 when complete)
//   20 u32 counter          28 u16 pIndex   30 u16 gIndex
// by a SHA-1 counter generator, so that two parties holding the same
// description hold the same p, q and g, and the independent search of an
// identity (bytes 0-23) yields a completion that the fast generation
// reproduces exactly.
#pragma once

#include <openssl/bn.h>

#include "ktl/kel/kel.hpp"

struct KelDhSize {
  u32 lp;              // bits of p
  u32 lq;              // bits of q, also the working counter in bits
  u32 k;               // working counter bytes
  u32 valueBytes;      // public values and secret, little-endian
  u32 steps;           // search steps per task run
  u32 randBytes;       // random bytes fed to OpenSSL before each key
  u32 peerUnit;        // unit of the peer value and the secret
  u32 callerDescUnit;  // reply side: unit of the caller's description
};
extern const KelDhSize KEL0DH1024_Size;
extern const KelDhSize KEL0DH2048_Size;
extern const KelDhSize KEL0DH4096_Size;

// The parameter area of one group (or one search).
struct KelDhGroup {
  const KelDhSize* size;
  u8 desc[32];
  u8 counter[128];  // working counter, big-endian
  BIGNUM* q;
  BIGNUM* p;
  BIGNUM* g;
  BIGNUM* e;  // (p - 1) / q
  BN_MONT_CTX* mont;
  u32 progress;
  u16 error;
  volatile u8 abort;
  u8 level;  // 1 computed, 2 primes checked, 3 verified by search
};

KelDhGroup* KEL0DH_GroupNew(const KelDhSize* size, const u8* desc);
void KEL0DH_GroupFree(KelDhGroup* group);

// Counter generator (the counter lives in the group).
bool KEL0DH_InitSeed(KelDhGroup* group);
bool KEL0DH_GenNum(KelDhGroup* group, BIGNUM* out, u32 bits, u32 passes);
void KEL0DH_SkipNums(KelDhGroup* group, u32 count, u32 bits, u32 passes);
// The top-bit forcing of the counter start.
u8 KEL0DH_ForceTop(u8 byte);

// Computations: 1 failed (error stored), 2 success, 3 (search) found.
int KEL0DH_earlyGen_MEX(KelDhGroup* group);
int KEL0DH_fastCheck_MEX(KelDhGroup* group);
int KEL0DH_indepGen_MEX(KelDhGroup* group);
// Runs the search to its end (1 failed, 3 found) through the safe call frame.
int KEL0DH_Search(KelDhGroup* group, KelLayer* layer = nullptr);
// Fast generation followed by the fast check, through the safe call frame;
// true when the group reached level 2.
bool KEL0DH_Prepare(KelDhGroup* group, KelLayer* layer = nullptr);

bool KEL0X942_IsPrimeCore(KelDhGroup* group, const BIGNUM* number, int rounds);
bool KEL0X942_IsPrime(KelDhGroup* group, const BIGNUM* number);
bool KEL0X942_IsPrimeFast(KelDhGroup* group, const BIGNUM* number);

// One key pair of a prepared group: 2 <= x <= q - 3, y = g^x mod p.
struct KelDhKey {
  BIGNUM* x;
  BIGNUM* y;
  u16 error;
};
bool KEL0DH_keyGen(const KelDhGroup* group, KelDhKey* key, KelLayer* layer = nullptr);
void KEL0DH_KeyFree(KelDhKey* key);

// Checks a peer value (valueBytes little-endian): 1 < Y < p - 1 and
// Y^q mod p = 1; 0 or 684.
u16 KEL0DH_PeerCheck(const KelDhGroup* group, const u8* peer);
// Checks the peer value first, then writes Z = Y^x mod p (valueBytes
// little-endian) to out; 0, 684 or 619. x is wiped afterwards.
u16 KEL0DH_Secret(const KelDhGroup* group, KelDhKey* key, const u8* peer, u8* out);

constexpr KelErrorCode KELERR_PK_NOKEY = 610;
constexpr KelErrorCode KELERR_PK_INTERRUPTED = 611;
constexpr KelErrorCode KELERR_PK_NOMEM = 615;
constexpr KelErrorCode KELERR_PK_NOPARAM = 616;
constexpr KelErrorCode KELERR_PK_FREED = 617;
constexpr KelErrorCode KELERR_PK_COMPUTE = 619;
constexpr KelErrorCode KELERR_PK_NORESTART = 620;
constexpr KelErrorCode KELERR_PK_BADDESC = 681;
constexpr KelErrorCode KELERR_PK_NOTPRIME = 682;
constexpr KelErrorCode KELERR_PK_CONTRADICT = 683;
constexpr KelErrorCode KELERR_PK_PEERVALUE = 684;

inline u32 KelGetU32(const u8* p) {
  return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
inline u16 KelGetU16(const u8* p) {
  return u16(p[0] | p[1] << 8);
}
inline void KelPutU32(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
  p[2] = u8(v >> 16);
  p[3] = u8(v >> 24);
}
inline void KelPutU16(u8* p, u16 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
