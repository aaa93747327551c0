#include "base/crypto/des.hpp"

#include <array>
#include <cstring>
#include <mutex>

namespace crypto {
namespace {

// Tables of FIPS 46-3, with bit positions counted from 0 (bit 0 is the most
// significant bit of the first byte).

// Permuted choice 1: 56 key bits, C half then D half.
constexpr unsigned char pc1[56] = {56, 48, 40, 32, 24, 16, 8,  0,  57, 49, 41, 33, 25, 17,
                                   9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35,
                                   62, 54, 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21,
                                   13, 5,  60, 52, 44, 36, 28, 20, 12, 4,  27, 19, 11, 3};

// Cumulative left rotations of C and D before round i.
constexpr unsigned char totrot[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};

// Permuted choice 2: the 48 subkey bits out of the rotated C and D.
constexpr unsigned char pc2[48] = {13, 16, 10, 23, 0,  4,  2,  27, 14, 5,  20, 9,  22, 18, 11, 3,
                                   25, 7,  15, 6,  26, 19, 12, 1,  40, 51, 30, 36, 46, 54, 29, 39,
                                   50, 44, 32, 47, 43, 48, 38, 55, 33, 52, 45, 41, 49, 35, 28, 31};

constexpr unsigned char bytebit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// The eight S-boxes, row-major (row = outer bits, column = inner bits).
constexpr unsigned char sbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Permutation P: output bit i (1-based, 1 = most significant) is input bit p[i].
constexpr unsigned char perm_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                      26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                      3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

using SpTables = std::array<std::array<std::uint32_t, 64>, 8>;

// SP[j][x]: the 6-bit group x (first expanded bit most significant) through
// S-box j+1, placed at its four output bits and sent through P.
constexpr SpTables MakeSpTables() {
  SpTables sp{};
  for (int j = 0; j < 8; ++j) {
    for (int x = 0; x < 64; ++x) {
      const int row = ((x >> 4) & 2) | (x & 1);
      const int col = (x >> 1) & 0xf;
      const std::uint32_t s = static_cast<std::uint32_t>(sbox[j][row * 16 + col]) << (28 - 4 * j);
      std::uint32_t out = 0;
      for (int i = 0; i < 32; ++i) {
        if (s & (0x80000000u >> (perm_p[i] - 1))) out |= 0x80000000u >> i;
      }
      sp[j][x] = out;
    }
  }
  return sp;
}

constexpr SpTables SP = MakeSpTables();

inline std::uint32_t Rotl(std::uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}
inline std::uint32_t Rotr(std::uint32_t v, int n) {
  return (v >> n) | (v << (32 - n));
}

// Exchanges the bits of b selected by m with the bits of a n places higher.
inline void SwapMask(std::uint32_t& a, std::uint32_t& b, int n, std::uint32_t m) {
  const std::uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// The initial permutation on the two big-endian halves of a block; each step
// is its own inverse, so the final permutation runs the steps backwards.
inline void InitialPermutation(std::uint32_t& l, std::uint32_t& r) {
  SwapMask(l, r, 4, 0x0f0f0f0fu);
  SwapMask(l, r, 16, 0x0000ffffu);
  SwapMask(r, l, 2, 0x33333333u);
  SwapMask(r, l, 8, 0x00ff00ffu);
  SwapMask(l, r, 1, 0x55555555u);
}

inline void FinalPermutation(std::uint32_t& l, std::uint32_t& r) {
  SwapMask(l, r, 1, 0x55555555u);
  SwapMask(r, l, 8, 0x00ff00ffu);
  SwapMask(r, l, 2, 0x33333333u);
  SwapMask(l, r, 16, 0x0000ffffu);
  SwapMask(l, r, 4, 0x0f0f0f0fu);
}

inline std::uint32_t LoadBe(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void StoreBe(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The cipher function f(R, K) for one round.
inline std::uint32_t Feistel(std::uint32_t r, const std::uint32_t* k) {
  // rotr(R, 3) has expansion groups 1, 3, 5, 7 in its four bytes' low six
  // bits, rotl(R, 1) groups 2, 4, 6, 8.
  const std::uint32_t a = Rotr(r, 3) ^ k[0];
  const std::uint32_t b = Rotl(r, 1) ^ k[1];
  return SP[0][(a >> 24) & 0x3f] | SP[2][(a >> 16) & 0x3f] | SP[4][(a >> 8) & 0x3f] |
         SP[6][a & 0x3f] | SP[1][(b >> 24) & 0x3f] | SP[3][(b >> 16) & 0x3f] |
         SP[5][(b >> 8) & 0x3f] | SP[7][b & 0x3f];
}

// The process-wide schedule and its lock.
std::recursive_mutex& GlobalMutex() {
  static std::recursive_mutex m;
  return m;
}
DesKeySchedule g_knl;

}  // namespace

void deskey(const unsigned char* key, short mode, DesKeySchedule& schedule) {
  unsigned char pc1m[56];
  for (int j = 0; j < 56; ++j) pc1m[j] = (key[pc1[j] >> 3] & bytebit[pc1[j] & 7]) ? 1 : 0;

  for (int i = 0; i < 16; ++i) {
    // C and D rotated left by totrot[i], each within its 28 bits.
    unsigned char pcr[56];
    for (int j = 0; j < 28; ++j) {
      pcr[j] = pc1m[(j + totrot[i]) % 28];
      pcr[28 + j] = pc1m[28 + (j + totrot[i]) % 28];
    }
    // The eight 6-bit groups of the 48-bit subkey.
    std::uint32_t group[8] = {};
    for (int j = 0; j < 48; ++j) {
      if (pcr[pc2[j]]) group[j / 6] |= 0x20u >> (j % 6);
    }
    const int slot = (mode == kDesDecrypt) ? 15 - i : i;
    schedule.words[2 * slot] = (group[0] << 24) | (group[2] << 16) | (group[4] << 8) | group[6];
    schedule.words[2 * slot + 1] = (group[1] << 24) | (group[3] << 16) | (group[5] << 8) | group[7];
  }
}

void des(const DesKeySchedule& schedule, const unsigned char* in, unsigned char* out) {
  std::uint32_t l = LoadBe(in);
  std::uint32_t r = LoadBe(in + 4);
  InitialPermutation(l, r);
  const std::uint32_t* k = schedule.words;
  for (int round = 0; round < 16; round += 2, k += 4) {
    l ^= Feistel(r, k);
    r ^= Feistel(l, k + 2);
  }
  // The halves leave the last round swapped (R16 L16).
  FinalPermutation(r, l);
  StoreBe(r, out);
  StoreBe(l, out + 4);
}

DesLock::DesLock() {
  GlobalMutex().lock();
}
DesLock::~DesLock() {
  GlobalMutex().unlock();
}

void deskey(const unsigned char* key, short mode) {
  DesLock lock;
  deskey(key, mode, g_knl);
}

void des(const unsigned char* in, unsigned char* out) {
  DesLock lock;
  des(g_knl, in, out);
}

void cpkey(std::uint32_t* into) {
  DesLock lock;
  std::memmove(into, g_knl.words, sizeof g_knl.words);
}

void usekey(const std::uint32_t* from) {
  DesLock lock;
  std::memmove(g_knl.words, from, sizeof g_knl.words);
}

}  // namespace crypto
