// Random pools of the encryption layer (see kel_rand.hpp).
//
// Only the operating system's random devices count as entropy. The
// time-based filler is mixed into the generator when no device delivers, but
// it credits nothing and such a round counts as failed, so the pools never
// report randomness they do not have; a start without a usable device or
// without a seeded OpenSSL generator fails.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ktl/kel/kel_layer.hpp"
#include "platform/paths.hpp"

namespace {

constexpr u32 kChunk = 1023;
constexpr i32 kCreditRaw0 = 0x1FB8000;    // 507.5 bytes
constexpr i32 kCreditStrict = 0x1FF8000;  // 511.5 bytes

KelRandState& R(KelLayer* layer) {
  return layer->rand;
}

void Debit(KelRandState& r, u32 n) {
  i32 amount = static_cast<i32>((n < kChunk ? n : kChunk) * 65536u);
  r.entropy = r.entropy > amount ? r.entropy - amount : 0;
}

// Sleeps in pieces while the pools run, waking at once when they stop.
void SleepX(KelLayer* layer, u32 ms) {
  if (!R(layer).stop) KelSleepUnless(layer, &R(layer).stop, ms);
}

// RAND_seed of the buffer in 1023-byte pieces; a remainder is moved to the
// start and seeded as one more full piece.
void SeedPieces(u8* buffer, u32 length) {
  u32 off = 0;
  while (length - off >= kChunk) {
    RAND_seed(buffer + off, kChunk);
    off += kChunk;
  }
  if (off < length) {
    std::memmove(buffer, buffer + off, length - off);
    RAND_seed(buffer, kChunk);
  }
}

using RawSource = bool (*)(KelLayer*, u8*, u32);

// One reseed round: a hardware source first, then the given device, then the
// time-based filler (which never counts and fails the round).
bool PutRaw0X(KelLayer* layer, RawSource source, u32 credit) {
  KelRandState& r = R(layer);
  KyTestPrintf(1, 1, "\nPRNG reseed...");
  KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
  if (KEL0RandRaw0(layer, r.raw1Buf, 1024) &&
      KEL0RandQ0ReSeed(layer, r.raw1Buf, 1024, kCreditRaw0)) {
    KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
    if (source(layer, r.raw1Buf, 1024)) KEL0RandQ0ReSeed(layer, r.raw1Buf, 1024, credit / 32);
    KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
    KyTestPrintf(1, 1, "PRNG HW ok\n");
    return true;
  }
  KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
  if (source(layer, r.raw1Buf, 1024) && KEL0RandQ0ReSeed(layer, r.raw1Buf, 1024, credit)) {
    KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
    KyTestPrintf(1, 1, "PRNG FB ok\n");
    return true;
  }
  KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
  KEL0RandRawFallback(r.raw1Buf, 1024);
  SeedPieces(r.raw1Buf, 1024);
  KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
  KyTestPrintf(1, 1, "PRNG FB = %u\n", 0u);
  return false;
}

bool PutRaw01(KelLayer* layer) {
  return PutRaw0X(layer, KEL0RandRaw1, kCreditStrict);
}

// Waits in 1000 ms steps until the pools are fully up or stopped.
void WaitStartup(KelLayer* layer) {
  KelRandState& r = R(layer);
  while (!r.fullyUp && !r.stop) SleepX(layer, 1000);
}

// --- the reseed thread -----------------------------------------------------

uintptr_t Startup2CB(uintptr_t arg, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  KelLayer* layer = reinterpret_cast<KelLayer*>(arg);
  KelRandState& r = R(layer);
  std::unique_lock<std::recursive_mutex> hold(r.randSem);
  kyuGiveUpSerialization(r.startupStart);
  bool started = false;
  for (int attempt = 0; attempt < 20 && !r.stop; ++attempt) {
    KyTestPrintf(1, 1, attempt == 0 ? " PRNGStart1..." : " PRNGStart1 retry...");
    if (KEL0RandQ0putRaw02(layer)) {
      started = true;
      break;
    }
  }
  if (!started) return 0;
  KyTestPrintf(1, 1, " PRNGStart2...");
  if (r.stop) return 0;
  KyTestPrintf(1, 1, " PRNGStart3...");
  int failed = 0;
  while (r.entropy < KEL0RAND_MAX_ENTROPY && !r.stop) {
    SleepX(layer, 100);
    if (!KEL0RandQ0putRaw02(layer) && ++failed >= 10) break;
  }
  if (r.entropy < KEL0RAND_MAX_ENTROPY) return 0;
  r.entropy /= 2;
  KyTestPrintf(1, 1, " PRNGStart4...");
  return 1;
}

uintptr_t Startup1CB(uintptr_t arg, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  KelLayer* layer = reinterpret_cast<KelLayer*>(arg);
  KelRandState& r = R(layer);
  kyuSerializeAccess(r.raw012Sem);
  r.stop = 0;
  uintptr_t ok = MATHICEX_CallSafe(layer, Startup2CB, arg);
  {
    std::lock_guard<std::recursive_mutex> hold(r.randSem);
    if (ok)
      r.fullyUp = 1;
    else
      r.stop = 1;
  }
  kyuGiveUpSerialization(r.raw012Sem);
  return ok;
}

void ReSeedLoop(KelLayer* layer) {
  KelRandState& r = R(layer);
  u64 pause = 1000;
  while (!r.stop) {
    bool up;
    i32 entropy;
    {
      std::lock_guard<std::recursive_mutex> hold(r.randSem);
      up = r.fullyUp;
      entropy = r.entropy;
    }
    if (!up || entropy < 0x2FF4001) {
      std::clock_t before = std::clock();
      kyuSerializeAccess(r.raw012Sem);
      bool ok = KEL0RandQ0putRaw02(layer);
      kyuGiveUpSerialization(r.raw012Sem);
      std::clock_t after = std::clock();
      if (ok) {
        u64 ticks = after > before ? static_cast<u64>(after - before) : 1;
        u64 t = ticks * 1000 / 100;
        u8 j = 0;
        for (int i = 0; i < 10 && !KEL0RandQ1DoIt(layer, &j, 1); ++i) {
        }
        pause = (t > 1000 ? t : 1000) * (1000 + j);
        KyTestPrintf(1, 1, "\nPRNG tickssleep %lu ", static_cast<unsigned long>(pause));
      }
      SleepX(layer, static_cast<u32>(pause / 50 + 1));
    } else {
      SleepX(layer, static_cast<u32>(pause));
    }
  }
}

void ReSeedThread1(void* arg) {
  KelLayer* layer = static_cast<KelLayer*>(arg);
  KelRandState& r = R(layer);
  K3HlpSetPrty(0);
  if (MATHICEX_CallSafe(layer, Startup1CB, reinterpret_cast<uintptr_t>(layer))) {
    KyTestPrintf(1, 1, "\nPRNG startup ok!\n");
    ReSeedLoop(layer);
  } else {
    r.stop = 1;
    KyTestPrintf(1, 16, "\nPRNG startup failed!\n");
  }
  kyuGiveUpSerialization(r.thread1Done);
}

// --- Q3 and Q4 -------------------------------------------------------------

const KelSymFuncs* Q3Cipher() {
  return &KEL0AES256_SymFuncs[2];
}
const KelSymFuncs* Q4Cipher() {
  return &KEL0AES128_SymFuncs[2];
}

}  // namespace

// ---------------------------------------------------------------------------
// Draws

bool KEL0RandQ1DoIt(KelLayer* layer, u8* buffer, u32 n) {
  if (n == 0) return true;
  if (buffer == nullptr) return false;
  layer = KelLayerOf(layer);
  KelRandState& r = R(layer);
  {
    std::lock_guard<std::recursive_mutex> hold(r.randSem);
    if (r.stop) return false;
    Debit(r, n);
  }
  std::memset(buffer, 0, n);
  return RAND_bytes(buffer, static_cast<int>(n)) > 0;
}

bool KEL0RandQ1L(KelLayer* layer, u8* buffer, u32 n) {
  layer = KelLayerOf(layer);
  int failures = 0;
  while (n > 0) {
    u32 chunk = n < kChunk ? n : kChunk;
    if (KEL0RandQ1DoIt(layer, buffer, chunk)) {
      buffer += chunk;
      n -= chunk;
      failures = 0;
    } else if (++failures >= 10) {
      return false;
    }
  }
  return true;
}

u32 KEL0RandQ1(void*, u8* buffer, u32 n) {
  return KEL0RandQ1L(nullptr, buffer, n) ? 1 : 0;
}

bool KEL0RandQ0DoIt(KelLayer* layer, u8* buffer, u32 n) {
  layer = KelLayerOf(layer);
  KelRandState& r = R(layer);
  std::lock_guard<std::recursive_mutex> hold(r.randSem);
  const i64 need = static_cast<i64>(n) * 65536;
  while (!r.stop && r.fullyUp && r.entropy < need) {
    kyuSleep(10);
    if (!PutRaw01(layer)) break;
  }
  if (r.entropy >= need && r.fullyUp && !r.stop) {
    r.entropy -= static_cast<i32>(need);
    return RAND_bytes(buffer, static_cast<int>(n)) > 0;
  }
  return false;
}

bool KEL0RandQ0(KelLayer* layer, u8* buffer, u32 n) {
  layer = KelLayerOf(layer);
  KelRandState& r = R(layer);
  WaitStartup(layer);
  if (r.raw012Sem == nullptr) return false;
  kyuSerializeAccess(r.raw012Sem);
  int failures = 0;
  bool ok = true;
  while (n > 0) {
    u32 chunk = n < kChunk ? n : kChunk;
    if (KEL0RandQ0DoIt(layer, buffer, chunk)) {
      buffer += chunk;
      n -= chunk;
      failures = 0;
    } else if (++failures >= 10) {
      ok = false;
      break;
    }
  }
  kyuGiveUpSerialization(r.raw012Sem);
  return ok;
}

void KEL0RandQ1useOpenSSLentropy(u32 n, KelLayer* layer) {
  KelRandState& r = R(KelLayerOf(layer));
  std::lock_guard<std::recursive_mutex> hold(r.randSem);
  if (!r.stop) Debit(r, n);
}

bool KEL0RandQ0useMAThICentropy(u32 n, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KelRandState& r = R(layer);
  WaitStartup(layer);
  if (r.raw012Sem == nullptr) return false;
  kyuSerializeAccess(r.raw012Sem);
  bool ok;
  {
    std::lock_guard<std::recursive_mutex> hold(r.randSem);
    const i32 need = static_cast<i32>((n < kChunk ? n : kChunk) * 65536u);
    int roundsLeft = 3;
    while (!r.stop && r.entropy < need && roundsLeft > 0)
      if (!PutRaw01(layer)) --roundsLeft;
    ok = roundsLeft > 0 && !r.stop;
    if (ok) r.entropy = r.entropy > need ? r.entropy - need : 0;
  }
  kyuGiveUpSerialization(r.raw012Sem);
  return ok;
}

u32 KEL0RandQ0GetEntropy(KelLayer* layer) {
  KelRandState& r = R(KelLayerOf(layer));
  std::lock_guard<std::recursive_mutex> hold(r.randSem);
  if (r.stop) return 0xFFFFFFFFu;
  if (!r.fullyUp) return 0;
  return static_cast<u32>(r.entropy);
}

bool KEL0RandQ0ReSeed(KelLayer* layer, u8* buffer, u32 length, u32 credit) {
  KelRandState& r = R(KelLayerOf(layer));
  if (credit > static_cast<u32>(KEL0RAND_MAX_ENTROPY)) credit = KEL0RAND_MAX_ENTROPY;
  if (credit == 0) credit = (length < 4092 ? length : 4092) * 16384u;
  if (length < kChunk) {
    KyTestPrintf(1, 2, "\nPRNG Attempt to reseed with too few input bits\n");
    KEL0MemBurnAsCall(buffer, length);
    return false;
  }
  SeedPieces(buffer, length);
  {
    std::lock_guard<std::recursive_mutex> hold(r.randSem);
    i64 sum = static_cast<i64>(r.entropy) + credit;
    r.entropy = sum > KEL0RAND_MAX_ENTROPY ? KEL0RAND_MAX_ENTROPY : static_cast<i32>(sum);
  }
  KEL0MemBurnAsCall(buffer, length);
  return true;
}

bool KEL0RandQ0putRaw02(KelLayer* layer) {
  return PutRaw0X(KelLayerOf(layer), KEL0RandRaw2, kCreditStrict);
}

// ---------------------------------------------------------------------------
// Raw sources

bool KEL0RandRawCommon(u8* buffer, u32 size, i32 descriptor) {
  if (descriptor == -1) return false;
  u32 got = 0;
  while (got < size) {
    ssize_t n = read(descriptor, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      KyTestPrintf(1, 16, " RNG fail= %d ", errno);
      return false;
    }
    got += static_cast<u32>(n);
  }
  return true;
}

bool KEL0RandRaw0(KelLayer* layer, u8* buffer, u32 size) {
  return KEL0RandRawCommon(buffer, size, R(KelLayerOf(layer)).raw0);
}
bool KEL0RandRaw1(KelLayer* layer, u8* buffer, u32 size) {
  return KEL0RandRawCommon(buffer, size, R(KelLayerOf(layer)).raw1);
}
bool KEL0RandRaw2(KelLayer* layer, u8* buffer, u32 size) {
  return KEL0RandRawCommon(buffer, size, R(KelLayerOf(layer)).raw2);
}

bool KEL0RandRawFallback(u8* buffer, u32 length) {
  u32 acc[4] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};
  u32 pos = 0;
  while (pos < length) {
    volatile u8 local = 0;
    void* block = KEL0MemAlloc(8);
    acc[0] += static_cast<u32>(std::time(nullptr));
    acc[1] += static_cast<u32>(std::clock());
    acc[2] += static_cast<u32>(reinterpret_cast<uintptr_t>(&local));
    acc[3] += static_cast<u32>(reinterpret_cast<uintptr_t>(block));
    kyuFreeAddr(block);
    u32 piece = length - pos < 16 ? length - pos : 16;
    std::memcpy(buffer + pos, acc, piece);
    pos += piece;
  }
  return true;
}

bool KEL0RandRaw012Init(KelLayer* layer) {
  KelRandState& r = R(KelLayerOf(layer));
  KEL0RandRaw012Done(layer);
  r.raw1 = open(platform::SystemPath("/dev/random").c_str(), O_RDONLY | O_CLOEXEC);
  r.raw2 = open(platform::SystemPath("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC);
  if (r.raw1 < 0) r.raw1 = r.raw2;
  if (r.raw2 < 0) r.raw2 = r.raw1;
  KyTestPrintf(1, 1, "\nRNG sources: %d %d %d\n", r.raw0, r.raw1, r.raw2);
  return true;
}

void KEL0RandRaw012Done(KelLayer* layer) {
  KelRandState& r = R(KelLayerOf(layer));
  if (r.raw0 >= 0) close(r.raw0);
  if (r.raw1 >= 0) close(r.raw1);
  if (r.raw2 >= 0 && r.raw2 != r.raw1) close(r.raw2);
  r.raw0 = r.raw1 = r.raw2 = -1;
}

// ---------------------------------------------------------------------------
// Start and stop

bool KEL0RandQ0Q1InitNew(KelLayer* layer) {
  KelRandState& r = R(layer);
  if (r.initStep != 0) return true;
  {
    std::lock_guard<std::recursive_mutex> hold(r.randSem);
    r.entropy = 0;
    r.stop = 1;
    r.fullyUp = 0;
  }
  r.initStep = 3;
  bool ok = true;
  KyuSemaphore** sems[4] = {&r.raw012Sem, &r.thread1Done, &r.thread2Done, &r.startupStart};
  for (KyuSemaphore** s : sems) {
    *s = kyuSemAlloc();
    if (*s == nullptr) {
      ok = false;
      break;
    }
    ++r.initStep;
  }
  if (ok) {
    KEL0RandRaw012Init(layer);
    r.initStep = 8;
    // Without an operating-system source or a seeded OpenSSL generator the
    // pools would only pretend to be random: refuse to start.
    ok = r.raw1 >= 0 && RAND_status() == 1;
  }
  if (ok) {
    kyuSerializeAccess(r.thread1Done);
    kyuSerializeAccess(r.startupStart);
    if (K3HlpBeginThread(ReSeedThread1, 8192, layer) == 0xFFFFFFFFu) {
      kyuGiveUpSerialization(r.thread1Done);
      kyuGiveUpSerialization(r.startupStart);
      ok = false;
    } else {
      r.initStep = 9;
      kyuSerializeAccess(r.startupStart);
      kyuGiveUpSerialization(r.startupStart);
      r.initStep = 10;
    }
  }
  if (!ok) {
    KyTestPrintf(1, 16, "\nPRNG init failed at step %u\n", r.initStep);
    KEL0RandQ0Q1DoneNew(layer);
    return false;
  }
  return true;
}

void KEL0RandQ0Q1DoneNew(KelLayer* layer) {
  KelRandState& r = R(layer);
  KyTestPrintf(1, 1, "\nPRNG stopping...");
  if (r.initStep >= 3) {
    if (r.initStep >= 9) {
      r.stop = 1;
      KelWakeSleepers(layer);
      if (r.startupStart != nullptr) {
        kyuSerializeAccess(r.startupStart);
        kyuGiveUpSerialization(r.startupStart);
      }
      kyuSerializeAccess(r.thread1Done);
      kyuSerializeAccess(r.thread2Done);
    }
    if (r.initStep >= 8) KEL0RandRaw012Done(layer);
    KyuSemaphore** sems[4] = {&r.raw012Sem, &r.thread1Done, &r.thread2Done, &r.startupStart};
    for (KyuSemaphore** s : sems) {
      kyuSemFree(*s);
      *s = nullptr;
    }
    {
      std::lock_guard<std::recursive_mutex> hold(r.randSem);
      r.entropy = 0;
      r.stop = 1;
      r.fullyUp = 0;
    }
    KEL0MemBurnAsCall(r.raw1Buf, sizeof r.raw1Buf);
    r.initStep = 0;
  }
  KyTestPrintf(1, 1, "...PRNG stopped\n");
}

// ---------------------------------------------------------------------------
// Q3 and Q4

namespace {
// Hands out n bytes of a queue's buffer, wiping what it hands out; `refill`
// makes the next buffer (and re-keys the queue when its allowance is used
// up) whenever the buffer runs out. False when a refill failed.
template <typename State, typename Refill>
bool TakeFromQueue(State* state, u8* out, u32 n, Refill refill) {
  bool ok = true;
  constexpr u32 kSize = sizeof state->buffer;
  while (kSize - state->position < n) {
    u32 rest = kSize - state->position;
    std::memcpy(out, state->buffer + state->position, rest);
    KEL0MemBurnAsCall(state->buffer + state->position, rest);
    out += rest;
    n -= rest;
    if (!refill()) ok = false;
  }
  std::memcpy(out, state->buffer + state->position, n);
  KEL0MemBurnAsCall(state->buffer + state->position, n);
  state->position += n;
  return ok;
}
}  // namespace

bool KEL0RandQ3Init(KelQ3State* state, KelLayer* layer) {
  state->layer = KelLayerOf(layer);
  const KelSymFuncs* s = Q3Cipher();
  bool ok = KEL0RandQ1L(state->layer, state->buffer, 81);
  if (ok) {
    std::memcpy(state->mask, state->buffer, 32);
    ok = s->SetKey(s, &state->cipher, state->buffer + 32, -1) &&
         s->BlockSetIV(s, &state->cipher, state->buffer + 48, 0);
  }
  state->refills = state->buffer[80] + 128u;
  state->position = sizeof state->buffer;
  KEL0MemBurnAsCall(state->buffer, sizeof state->buffer);
  return ok;
}

bool KEL0RandQ3(KelQ3State* state, u8* out, u32 n) {
  return TakeFromQueue(state, out, n, [state] {
    const KelSymFuncs* s = Q3Cipher();
    constexpr u32 kSize = sizeof state->buffer;
    bool ok = s->DoIt(s, &state->cipher, state->buffer, kSize / 32);
    for (u32 i = 0; i < kSize / 4; ++i) {
      u32 w;
      std::memcpy(&w, state->buffer + 4 * i, 4);
      w = w * 8193u + state->mask[i % 8];
      std::memcpy(state->buffer + 4 * i, &w, 4);
    }
    state->position = 0;
    if (--state->refills == 0) {
      // re-key: the buffer just made is discarded
      s->Cleanup(s, &state->cipher);
      if (!KEL0RandQ3Init(state, state->layer)) ok = false;
    }
    return ok;
  });
}

void KEL0RandQ3Done(KelQ3State* state) {
  Q3Cipher()->Cleanup(Q3Cipher(), &state->cipher);
  KEL0MemBurnAsCall(state, sizeof *state);
}

bool KEL0RandQ4Init(KelQ4State* state, KelLayer* layer) {
  state->layer = KelLayerOf(layer);
  const KelSymFuncs* s = Q4Cipher();
  bool ok = KEL0RandQ1L(state->layer, state->buffer + 32, 49);
  if (ok)
    ok = s->SetKey(s, &state->cipher, state->buffer + 32, -1) &&
         s->BlockSetIV(s, &state->cipher, state->buffer + 48, 0);
  state->refills = state->buffer[80] * 16u + 2048u;
  state->position = sizeof state->buffer;
  KEL0MemBurnAsCall(state->buffer, sizeof state->buffer);
  return ok;
}

bool KEL0RandQ4(KelQ4State* state, u8* out, u32 n) {
  return TakeFromQueue(state, out, n, [state] {
    const KelSymFuncs* s = Q4Cipher();
    bool ok = s->DoIt(s, &state->cipher, state->buffer, sizeof state->buffer / 32);
    state->position = 0;
    if (--state->refills == 0) {
      s->Cleanup(s, &state->cipher);
      if (!KEL0RandQ4Init(state, state->layer)) ok = false;
    }
    return ok;
  });
}

void KEL0RandQ4Done(KelQ4State* state) {
  Q4Cipher()->Cleanup(Q4Cipher(), &state->cipher);
  KEL0MemBurnAsCall(state, sizeof *state);
}
