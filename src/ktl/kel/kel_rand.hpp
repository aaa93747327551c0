// Random pools of the encryption layer. OpenSSL's generator is seeded from
// the operating system and accounted for: an entropy counter (units of
// 1/65536 byte, at most 1023 bytes) records how much seeded randomness is
// still unspent, and a reseed thread keeps it topped up.
//   Q0  strict pool: a draw waits until the counter covers it.
//   Q1  general pool: a draw never waits on entropy, it only debits.
//   Q3, Q4  per-owner deterministic generators (AES key streams) seeded from Q1.
#pragma once

#include <mutex>

#include "ktl/kel/kel_crypto.hpp"

constexpr i32 KEL0RAND_MAX_ENTROPY = 0x3FF0000;  // 1023 bytes

// Per-layer state of the pools.
struct KelRandState {
  i32 entropy = 0;                    // KEL0RandQ0entropy
  volatile u8 stop = 1;               // KEL0RandQ0Stop
  volatile u8 fullyUp = 0;            // KEL0RandQ0FullyUp
  u32 initStep = 0;                   // KEL0RandQ0Q1InitStep
  std::recursive_mutex randSem;       // KEL0RandQ0RandSem: counter and flags
  KyuSemaphore* raw012Sem = nullptr;  // raw sources, the raw buffer and Q0 requests
  KyuSemaphore* thread1Done = nullptr;
  KyuSemaphore* thread2Done = nullptr;
  KyuSemaphore* startupStart = nullptr;
  u8 raw1Buf[1024] = {};
  i32 raw0 = -1;
  i32 raw1 = -1;
  i32 raw2 = -1;
};

// Q3 generator state (2048 bytes, owned by one user that serialises its use).
struct KelQ3State {
  u8 buffer[960];
  u32 position;  // 960 = empty
  u32 refills;   // refills left before re-keying
  KelLayer* layer;
  u8 reserved[16];
  u32 mask[8];
  KelSymCtx cipher;  // AES-256 key stream
};
static_assert(sizeof(KelQ3State) == 2048, "Q3 state is 2048 bytes");

// Q4 generator state (2048 bytes).
struct KelQ4State {
  u8 buffer[992];
  u32 position;  // 992 = empty
  u32 refills;
  KelLayer* layer;
  u8 reserved[16];
  KelSymCtx cipher;  // AES-128 key stream
};
static_assert(sizeof(KelQ4State) == 2048, "Q4 state is 2048 bytes");

// Q1: fills n bytes (chunks of at most 1023, giving up after 10 failed chunks in
// a row); 1 when all were filled. The context is ignored: the default layer's
// pool is used.
u32 KEL0RandQ1(void* context, u8* buffer, u32 n);
bool KEL0RandQ1L(KelLayer* layer, u8* buffer, u32 n);
bool KEL0RandQ1DoIt(KelLayer* layer, u8* buffer, u32 n);
// Q0: the strict draw; waits for the startup.
bool KEL0RandQ0(KelLayer* layer, u8* buffer, u32 n);
bool KEL0RandQ0DoIt(KelLayer* layer, u8* buffer, u32 n);
void KEL0RandQ1useOpenSSLentropy(u32 n, KelLayer* layer = nullptr);
bool KEL0RandQ0useMAThICentropy(u32 n, KelLayer* layer = nullptr);
// 0xFFFFFFFF when stopped, 0 when not fully up, else the counter.
u32 KEL0RandQ0GetEntropy(KelLayer* layer = nullptr);
// Feeds at least 1023 bytes to OpenSSL and credits the counter (credit 0: a
// quarter of the input); the buffer is wiped.
bool KEL0RandQ0ReSeed(KelLayer* layer, u8* buffer, u32 length, u32 credit);
// Reads exactly size bytes from a source descriptor.
bool KEL0RandRawCommon(u8* buffer, u32 size, i32 descriptor);
bool KEL0RandRaw0(KelLayer* layer, u8* buffer, u32 size);
bool KEL0RandRaw1(KelLayer* layer, u8* buffer, u32 size);
bool KEL0RandRaw2(KelLayer* layer, u8* buffer, u32 size);
// Time-based filler; mixed into the generator but never counted as entropy.
bool KEL0RandRawFallback(u8* buffer, u32 length);
bool KEL0RandRaw012Init(KelLayer* layer);
void KEL0RandRaw012Done(KelLayer* layer);
// One reseed round from raw source 2.
bool KEL0RandQ0putRaw02(KelLayer* layer);

bool KEL0RandQ3Init(KelQ3State* state, KelLayer* layer = nullptr);
bool KEL0RandQ3(KelQ3State* state, u8* out, u32 n);
void KEL0RandQ3Done(KelQ3State* state);
bool KEL0RandQ4Init(KelQ4State* state, KelLayer* layer = nullptr);
bool KEL0RandQ4(KelQ4State* state, u8* out, u32 n);
void KEL0RandQ4Done(KelQ4State* state);
