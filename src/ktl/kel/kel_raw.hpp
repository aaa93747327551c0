// KEL1 raw stream encryption: one message of up to a configured size becomes
// a sequence of 32-byte units that are authenticated (HMAC) and encrypted (two
// AES layers in CBC) under the keys of one key handle, and back. Sender and
// receiver contexts advance in lockstep: each unit carries an implicit
// sequence number and the chains run on across messages.
//
// Message block (before encryption; a wire format), U = (MAC + n + 39) & ~31:
//   0  6 bytes nonce (zero in sets 0 and 1)
//   6  u16 data length n, little-endian; 0xFFFF = control message (4 bytes)
//   8  n bytes data
//      padding
//   U - MAC length: HMAC
#pragma once

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_rand.hpp"

// One algorithm set (64 bytes).
struct KelAlgSet {
  const KelSymFuncs* cipherA;  // family (record 0 encrypt, 1 decrypt, 2 key stream)
  const KelSymFuncs* cipherB;
  const KelHashFuncs* mac;
  u8 plainHash;  // 0: the MAC is HMAC
  const KelSymFuncs* cipherC;
  u32 macLength;
  u32 macOffset;
  u8 keyBlocks;  // 32-byte blocks of key material
  u8 valid;
  u8 defined;
  u8 reserved[64 - 51];
};
static_assert(sizeof(KelAlgSet) == 64, "algorithm set is 64 bytes");
extern const KelAlgSet KEL1algsets[16];

extern const u32 KEL1maxKeyReuse;

// Header of a raw context (a mini context is this header alone).
struct KEL1RawHdr {
  u32 counter;       // implicit sequence number, starts at 1
  u32 lastAccepted;  // decryption: counter of the last unit that passed its MAC
  u32 maxUnits;
  u32 keyHandle;  // handle owning the context (set by the key exchange)
  u32 control;    // owned by the key layer
  u16 error;      // first error sticks
  u16 maxData;    // 4..0xFFFE
  u16 errorCount;
  u8 set;
  u8 active;
  u8 initialised;
  u8 ivRefreshed;
  u8 reserved[2];
};
static_assert(sizeof(KEL1RawHdr) == 32, "raw context header is 32 bytes");

// Decryption context (3648 bytes).
struct KEL1RawCtx {
  KEL1RawHdr h;
  KelLayer* layer;  // the layer whose random pools feed the generators
  u8 reserved[24];
  u8 hmac[KEL_HMAC_CONTEXT];
  KelSymCtx cipherA;
  KelSymCtx cipherB;
  KelSymCtx cipherC;
};
static_assert(sizeof(KEL1RawCtx) == 3648, "decryption context is 3648 bytes");

// Encryption context (7744 bytes).
struct KEL1RawEncCtx : KEL1RawCtx {
  KelQ3State q3;  // nonces
  KelQ4State q4;  // padding
};
static_assert(sizeof(KEL1RawEncCtx) == 7744, "encryption context is 7744 bytes");

enum : KelErrorCode {
  KELERR_RAW_STEP = 611,      // a cipher, hash or random step failed
  KELERR_RAW_INACTIVE = 612,  // not active, or data offered to set 0
  KELERR_RAW_ARGS = 613,      // bad set or sizes
  KELERR_RAW_REINIT = 614,    // init of an initialised context
  KELERR_RAW_SET0DATA = 640,  // a data message arrived on set 0
  KELERR_RAW_IVLIMIT = 641,   // decrypt IV with the counter at its limit
  KELERR_RAW_TOOLONG = 660,   // data length above the maximum
  KELERR_RAW_REUSE = 661,     // counter reached the key reuse limit
  KELERR_RAW_MAC = 662,       // MAC mismatch
  KELERR_RAW_REPLAY = 663,    // decrypt IV with a counter not above the last accepted
  KELERR_RAW_TOOMANY = 680,   // more than 100 decryption errors
};

constexpr u16 KEL1RAW_CONTROL = 0xFFFF;

bool KEL1RawEncryptInit(KEL1RawEncCtx* ctx, const u8* material, u32 set, KelLayer* layer = nullptr);
bool KEL1RawEncryptInitEach(KEL1RawCtx* ctx, const u8* material, u32 set);
bool KEL1RawEncryptInitFirst(KEL1RawEncCtx* ctx, u32 set, KelLayer* layer = nullptr);
bool KEL1RawDecryptInitEach(KEL1RawCtx* ctx, const u8* material, u32 set);
bool KEL1RawDecryptInit(KEL1RawCtx* ctx, const u8* material, u32 set);
KEL1RawHdr* KEL1RawMiniInit(KEL1RawHdr* ctx, u32 units, u32 dataBytes, u32 set);

// Builds and encrypts one message in place; block holds the data at offset 8
// and has room for U + 160 bytes. Returns the units, 0 on error.
u32 KEL1RawEncrypt(KEL1RawCtx* ctx, u8* block, u16 length);
// Decrypts the first unit; the units of the message, 0 on error.
u32 KEL1RawDecryptB0(KEL1RawCtx* ctx, u8* unit);
// Decrypts the rest and checks the MAC: data length, -1 for a control message,
// -2 on error. The block needs U + 160 bytes.
i32 KEL1RawDecryptFinish(KEL1RawCtx* ctx, u8* block);
i32 KEL1RawNeedInt(u32 set, u32 length);

bool KEL1RawEncryptIV(KEL1RawCtx* ctx);
bool KEL1RawDecryptIV(KEL1RawCtx* ctx);
bool KEL1RawDecryptSave(KEL1RawCtx* ctx);
bool KEL1RawDecryptRestore(KEL1RawCtx* ctx);

void KEL1RawEncryptDoneEach(KEL1RawCtx* ctx);
void KEL1RawDecryptDoneEach(KEL1RawCtx* ctx);
void KEL1RawDecryptDone(KEL1RawCtx* ctx);
void KEL1RawEncryptDone(KEL1RawEncCtx* ctx);
void KEL1RawEncryptDoneLast(KEL1RawEncCtx* ctx, u32 set);
