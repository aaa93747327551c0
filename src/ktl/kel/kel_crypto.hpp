// Primitives of the encryption layer: hash functions behind one generic hash
// and HMAC interface, AES in CBC and key-stream form behind one generic block
// cipher interface with key derivation and IV handling, and small helpers
// (key-material expansion and interleaving, the 32-byte whitening transform,
// big-number byte conversions, word fill and memory burning).
//
// Callers hold a pointer to a hash function set or a symmetric function set
// and call through it; no caller names an algorithm.
#pragma once

#include <openssl/bn.h>

#include "ktl/kel/kel.hpp"

// ---------------------------------------------------------------------------
// Hash function sets

struct KelHashFuncs {
  u32 digestLength;   // bytes: SHA-1 20, SHA-256 32, SHA-512 64, Tiger 24
  u32 blockLength;    // bytes: 128 for SHA-512, 64 for the others
  u64 hmac2Eblocks1;  // blocks of the outer HMAC hash
  // digest of data[0, length); pads in data (room for 160 bytes after it)
  void (*GenHash)(const KelHashFuncs* h, u8* digest, u8* data, u32 length);
  // the same without writing to the input
  void (*GenHashRo)(const KelHashFuncs* h, u8* digest, const u8* data, u32 length);
  // HMAC of data (padded in place) into the first digestLength bytes of mac
  void (*GenMac)(const KelHashFuncs* h, u8* mac, u8* data, u32 length);
  // expands the key in the first digestLength bytes of mac
  bool (*GenMacExp)(const KelHashFuncs* h, u8* mac);
  const u8* oid;  // DER object identifier (informational)
  u32 oidLength;
  void (*Init)(u8* state);
  // writes the padding of a message of total bytes behind inBuffer bytes of
  // buffer; returns the padding length
  u32 (*Pad)(u8* buffer, u64 total, u32 inBuffer);
  void (*Loop)(u8* state, const u8* blocks, u64 count);
  void (*Finish)(const u8* state, u8* digest);
};

extern const KelHashFuncs KTL305;  // SHA-1
extern const KelHashFuncs KEL0SHA256_HashFuncs;
extern const KelHashFuncs KEL0SHA512_HashFuncs;
extern const KelHashFuncs KEL0TIGER_HashFuncs;

// SHA-384 over the SHA-512 block function (no set of its own).
void KEL0SHA384HashInit(u8* state);
void KEL0SHA384HashFinish(const u8* state, u8* digest);

constexpr u32 KEL_HASH_STATE = 64;     // bytes of chaining value
constexpr u32 KEL_HASH_SLACK = 160;    // bytes a padded buffer needs behind its data
constexpr u32 KEL_HMAC_CONTEXT = 512;  // bytes of an HMAC context
enum : u32 {
  KELMAC_KEY = 0,      // 64 bytes: key, later the result
  KELMAC_INNER = 64,   // inner state
  KELMAC_OUTER = 128,  // outer state
  KELMAC_WORK = 192,   // working state
  KELMAC_BLOCK = 256,  // 256-byte block area
};

void KEL0HashGenHashInternal(const KelHashFuncs* h, u8* digest, u8* data, u32 length);
void KEL0HashGenHashRoInternal(const KelHashFuncs* h, u8* digest, const u8* data, u32 length);
void KEL0HashGenMacInternal(const KelHashFuncs* h, u8* mac, u8* data, u32 length);
bool KEL0HashGenMacExpInternal(const KelHashFuncs* h, u8* mac);

// ---------------------------------------------------------------------------
// Symmetric function sets: a family of three records per cipher (encrypt,
// decrypt, key stream).

struct evp_cipher_ctx_st;

// Cipher context (1024 bytes, caller-owned, wiped with 0x5A when not in use).
// The key schedules live in OpenSSL cipher contexts that the record points to
// while it is keyed (magic KELSYM_KEYED).
struct KelSymCtx {
  u8 chain[64];  // first block: CBC chaining value or key-stream register
  u32 dataKeyed;
  u32 ivKeyed;
  evp_cipher_ctx_st* data;  // data key schedule
  evp_cipher_ctx_st* iv;    // IV key schedule (encrypt form)
  u8 reserved[1024 - 64 - 24 - 64];
  u8 saved[64];  // saved chaining block
};
static_assert(sizeof(KelSymCtx) == 1024, "cipher context is 1024 bytes");
constexpr u32 KELSYM_KEYED = 0x4B45594Bu;

struct KelSymFuncs {
  u32 keyLength;    // 16 or 32
  u32 keyMaterial;  // 32-byte units of key material per key (1)
  u32 blockLength;  // 16
  u8 noIvKey;       // 0
  // processes units of 32 bytes in place (key stream: writes them)
  bool (*DoIt)(const KelSymFuncs* s, KelSymCtx* c, u8* data, u32 units);
  // length -2: raw key; -1: 32 bytes of material hashed; else hash of material
  bool (*SetKey)(const KelSymFuncs* s, KelSymCtx* c, u8* material, i32 length);
  void (*Cleanup)(const KelSymFuncs* s, KelSymCtx* c);
  bool (*BlockSetIV)(const KelSymFuncs* s, KelSymCtx* c, const u8* source, u32 ignored);
  void (*BlockSave)(const KelSymFuncs* s, KelSymCtx* c);
  void (*BlockRestore)(const KelSymFuncs* s, KelSymCtx* c);
  const KelHashFuncs* keyHash;  // key-derivation hash
  bool (*RealSetKey)(const KelSymFuncs* s, KelSymCtx* c, const u8* key);
  bool (*RealSetIVKey)(const KelSymFuncs* s, KelSymCtx* c, const u8* key);
  bool (*IVEncrypt)(const KelSymFuncs* s, KelSymCtx* c);
  u8 mode;  // 0 encrypt, 1 decrypt, 2 key stream
};

extern const KelSymFuncs KEL0AES128_SymFuncs[3];
extern const KelSymFuncs KEL0AES256_SymFuncs[3];

bool KEL0SymGenSetKeyInternal(const KelSymFuncs* s, KelSymCtx* c, u8* material, i32 length);
void KEL0SymGenCleanupInternal(const KelSymFuncs* s, KelSymCtx* c);
bool KEL0SymGenBlockSetIVInternal(const KelSymFuncs* s, KelSymCtx* c, const u8* source, u32);
void KEL0SymGenBlockSaveInternal(const KelSymFuncs* s, KelSymCtx* c);
void KEL0SymGenBlockRestoreInternal(const KelSymFuncs* s, KelSymCtx* c);

// ---------------------------------------------------------------------------
// Helpers

// Brings key material in buffer from have to want bytes.
void KEL0HashExpand(const KelHashFuncs* h, u8* buffer, u32 have, u32 want);
// Derives outLength bytes from in by striping and hashing; see the source.
void KEL0HashInterleave(const KelHashFuncs* h, u8* mac, u8* work, u8* out, u32 outLength,
                        const u8* in, u32 inLength, u32 flags);
void KEL0_NBLOCKWHITE_Enc(u8* block);
void KEL0_NBLOCKWHITE_Dec(u8* block);
void KEL0FillU32(void* destination, u32 value, u32 length);
void KEL0MemBurnAsCall(void* buffer, u64 length);
int KEL0_bn2bin(const BIGNUM* number, u8* buffer, int length);
BIGNUM* KEL0_bin2bn(const u8* bytes, int length, BIGNUM* number);
int KEL0_bn2bin_le(const BIGNUM* number, u8* buffer, int length);
BIGNUM* KEL0_bin2bn_le(const u8* bytes, int length, BIGNUM* number);
