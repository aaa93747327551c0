// Frame of the encryption layer: the layer objects, the ordered start and
// stop of the modules, the master configuration and its algorithm tables, the
// diagnostic printing and the per-thread call frames.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_pk.hpp"

volatile u32 KyTestFailedRC = 0;

namespace {

// The stored image before anything was built: all choices allowed, expiry
// 180 s, table size 0 (not built).
void SetUnbuiltImage(u8* image) {
  std::memset(image, 0, KEL_CONFIG_SIZE);
  std::memset(image + KELCFG_ALLOWED, 0xFF, 32);
  u16 expiry = 180;
  std::memcpy(image + KELCFG_EXPIRY, &expiry, 2);
}

MATHICEX g_dummyFrame;

}  // namespace

KelLayer::KelLayer() {
  SetUnbuiltImage(config);
}

KelLayer* KelDefaultLayer() {
  // Never destroyed: threads of the layer may outlive static destruction.
  static KelLayer* layer = new KelLayer();
  return layer;
}

KelLayer* KelLayerNew() {
  return new KelLayer();
}

void KelLayerFree(KelLayer* layer) {
  if (layer != nullptr && layer != KelDefaultLayer()) delete layer;
}

KelLayer* KelLayerOf(KelLayer* layer) {
  return layer != nullptr ? layer : KelDefaultLayer();
}

void KelSleepUnless(KelLayer* layer, volatile u8* flag, u32 ms) {
  std::unique_lock<std::mutex> lock(layer->wakeMutex);
  layer->wake.wait_for(lock, std::chrono::milliseconds(ms), [flag] { return *flag != 0; });
}

void KelWakeSleepers(KelLayer* layer) {
  std::lock_guard<std::mutex> lock(layer->wakeMutex);
  layer->wake.notify_all();
}

// ---------------------------------------------------------------------------
// Start and stop

const KelInitInfo KEL_InitInfoList[] = {
    {KELConfigInitNew, KELConfigDoneNew},
    {MATHICEX_InitNew, MATHICEX_DoneNew},
    {KEL0TaskSystemInitNew, KEL0TaskSystemDoneNew},
    {KEL0PkPoolInitNew, KEL0PkPoolDoneNew},
    {KEL0RandQ0Q1InitNew, KEL0RandQ0Q1DoneNew},
    {KEL0PkPool2InitNew, KEL0PkPool2DoneNew},
    {KEL1RPCInitNew, KEL1RPCDoneNew},
    {KEL2CInitNew, KEL2CDoneNew},
    {KEL2CRPCInitNew, KEL2CRPCDoneNew},
    {nullptr, nullptr},
};

namespace {

void RunAllDone(KelLayer* layer) {
  for (int i = KEL_MODULE_COUNT - 1; i >= 0; --i) KEL_InitInfoList[i].done(layer);
}

}  // namespace

bool KEL_Init(KelLayer* layer) {
  layer = KelLayerOf(layer);
  std::lock_guard<std::mutex> lock(layer->runMutex);
  if (layer->running) {
    // A second start would tear down the running layer; refuse it instead.
    KyTestPrintf(1, 16, "\nError! KEL_Init while the layer runs refused\n");
    return false;
  }
  for (int i = 0; i < KEL_MODULE_COUNT; ++i) {
    if (!KEL_InitInfoList[i].init(layer)) {
      RunAllDone(layer);
      kyuSleep(200);
      return false;
    }
  }
  layer->running = true;
  return true;
}

void KEL_Done(KelLayer* layer) {
  layer = KelLayerOf(layer);
  {
    std::lock_guard<std::mutex> lock(layer->runMutex);
    RunAllDone(layer);
    layer->running = false;
  }
  kyuSleep(layer->donePauseMs.load());
}

bool KEL_IsRunning(KelLayer* layer) {
  return KelLayerOf(layer)->running;
}

// ---------------------------------------------------------------------------
// Algorithm tables

#define KEL_CHOICE(pk, hash, kek, s4, s8, s12)                         \
  {                                                                    \
    &pk##_CallFuncs, &pk##_ReplFuncs, hash, kek, s4, s8, s12, 1, 1, {} \
  }

const KelAlgChoice KEL2Calgchos[32] = {
    {},
    {},
    KEL_CHOICE(KEL0XNULL, &KTL305, nullptr, 1, 1, 1),
    KEL_CHOICE(KEL0DH1024, &KEL0SHA256_HashFuncs, nullptr, 2, 2, 3),
    KEL_CHOICE(KEL0DH1024, &KEL0SHA256_HashFuncs, KEL0AES256_SymFuncs, 1, 1, 7),
    KEL_CHOICE(KEL0DH1024, &KEL0SHA256_HashFuncs, KEL0AES256_SymFuncs, 2, 2, 7),
    KEL_CHOICE(KEL0DH1024, &KEL0SHA256_HashFuncs, KEL0AES256_SymFuncs, 6, 6, 7),
    KEL_CHOICE(KEL0DH2048, &KEL0SHA512_HashFuncs, KEL0AES256_SymFuncs, 7, 7, 7),
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    KEL_CHOICE(KEL0DH4096, &KEL0SHA512_HashFuncs, KEL0AES256_SymFuncs, 7, 7, 7),
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};

const char KEL2CalgchoNames[33][32] = {"Unknown/changing",
                                       "Compatible",
                                       "No encryption",
                                       "None",
                                       "Integrity",
                                       "Keyboard only",
                                       "Integrity + Kbd",
                                       "High",
                                       "Very High",
                                       "Fast",
                                       "Extra Fast",
                                       "Low integrity",
                                       "Low Keyboard only",
                                       "Low Integrity + Kbd",
                                       "Low",
                                       "Less High Keyboard only",
                                       "Less High",
                                       "NonRepudiation of Kbd",
                                       "NonRepudiation",
                                       "NonRepudiation + Kbd",
                                       "NonRepudiation + High",
                                       "NonRepudiation + Very High",
                                       "Extra High",
                                       "#16",
                                       "#17",
                                       "#18",
                                       "#19",
                                       "#1A",
                                       "#1B",
                                       "#1C",
                                       "#1D",
                                       "#1E",
                                       "#1F"};

const char* KelAlgorithmChoiceName(u32 choice) {
  return KEL2CalgchoNames[choice > 31 ? 0 : choice + 1];
}

const KelPkFuncs* const KEL0poolAlgs[8] = {nullptr, &KEL0DH1024_CallFuncs, &KEL0DH2048_CallFuncs,
                                           &KEL0DH4096_CallFuncs};
const KelHashFuncs* const pKEL0SHA1_AlgIf = &KTL305;
const KelHashFuncs* const pKEL0SHA1_Alg = &KTL305;

// ---------------------------------------------------------------------------
// Master configuration

namespace {

i32 TableSize(const u8* image) {
  i32 v;
  std::memcpy(&v, image + KELCFG_TABLESIZE, 4);
  return v;
}

// Callers hold configMutex.
void BuildDefaultLocked(KelLayer* layer) {
  u8 image[KEL_CONFIG_SIZE] = {};
  for (u32 c = 1; c < 32; ++c)
    if (KEL2Calgchos[c].valid) image[KELCFG_SUPPORTED + c / 8] |= static_cast<u8>(1u << (c % 8));
  std::memset(image + KELCFG_ALLOWED, 0xFF, 32);
  i32 size = 160;
  std::memcpy(image + KELCFG_TABLESIZE, &size, 4);
  u16 expiry = 180;
  std::memcpy(image + KELCFG_EXPIRY, &expiry, 2);
  std::memcpy(layer->config, image, KEL_CONFIG_SIZE);
}

void EnsureBuiltLocked(KelLayer* layer) {
  if (TableSize(layer->config) <= 0) BuildDefaultLocked(layer);
}

}  // namespace

bool KELConfigInitNew(KelLayer* layer) {
  std::lock_guard<std::mutex> lock(layer->configMutex);
  EnsureBuiltLocked(layer);
  return true;
}

void KELConfigDoneNew(KelLayer* layer) {
  std::lock_guard<std::mutex> lock(layer->configMutex);
  BuildDefaultLocked(layer);
}

void KelSetConfigHooks(KelLayer* layer, KelAlgsInferredFunc inferred,
                       KelPkPoolSetConfigFunc poolSetConfig) {
  layer = KelLayerOf(layer);
  std::lock_guard<std::mutex> lock(layer->configMutex);
  layer->algsInferred = inferred;
  layer->poolSetConfig = poolSetConfig;
}

bool KELConfigGet(void* buffer, u32 length, KelLayer* layer) {
  if (buffer == nullptr || length == 0) return false;
  layer = KelLayerOf(layer);
  std::lock_guard<std::mutex> lock(layer->configMutex);
  EnsureBuiltLocked(layer);
  u8* out = static_cast<u8*>(buffer);
  if (length > KEL_CONFIG_SIZE) std::memset(out + KEL_CONFIG_SIZE, 0, length - KEL_CONFIG_SIZE);
  std::memcpy(out, layer->config, length < KEL_CONFIG_SIZE ? length : KEL_CONFIG_SIZE);
  return true;
}

bool KELConfigSet(const void* buffer, u32 length, KelLayer* layer) {
  if (buffer == nullptr || length == 0) return false;
  layer = KelLayerOf(layer);
  u8 work[KEL_CONFIG_SIZE] = {};
  std::memcpy(work, buffer, length < KEL_CONFIG_SIZE ? length : KEL_CONFIG_SIZE);

  KelAlgsInferredFunc inferred;
  {
    std::lock_guard<std::mutex> lock(layer->configMutex);
    EnsureBuiltLocked(layer);
    inferred = layer->algsInferred;
  }
  if (inferred != nullptr) inferred(layer, work);

  u8 seed[32];
  u8 mode;
  KelPkPoolSetConfigFunc poolSetConfig;
  {
    std::lock_guard<std::mutex> lock(layer->configMutex);
    u8* cfg = layer->config;
    bool common = false;
    for (u32 i = 0; i < 32; ++i) {
      u8 both = work[KELCFG_ALLOWED + i] & cfg[KELCFG_SUPPORTED + i];
      if (i == 0) both &= 0xFE;  // choice 0 does not count
      if (both != 0) common = true;
    }
    if (!common || work[KELCFG_OPTION] > 1 || work[KELCFG_SERVER] > 1) return false;

    bool seedGiven = false;
    for (u32 i = 0; i < 32; ++i)
      if (work[KELCFG_POOLSEED + i] != 0) seedGiven = true;
    if (seedGiven) std::memcpy(cfg + KELCFG_POOLSEED, work + KELCFG_POOLSEED, 32);
    if (work[KELCFG_POOLMODE] != 0) cfg[KELCFG_POOLMODE] = work[KELCFG_POOLMODE];
    std::memcpy(cfg + KELCFG_ALLOWED, work + KELCFG_ALLOWED, 32);
    cfg[KELCFG_OPTION] = work[KELCFG_OPTION];
    if (TableSize(work) != 0) {
      std::memcpy(cfg + KELCFG_TABLESIZE, work + KELCFG_TABLESIZE, 4);
      cfg[KELCFG_SERVER] = work[KELCFG_SERVER];
      u16 expiry;
      std::memcpy(&expiry, work + KELCFG_EXPIRY, 2);
      if (expiry != 0) std::memcpy(cfg + KELCFG_EXPIRY, &expiry, 2);
    }
    std::memcpy(seed, cfg + KELCFG_POOLSEED, 32);
    mode = cfg[KELCFG_POOLMODE];
    poolSetConfig = layer->poolSetConfig;
  }
  if (poolSetConfig != nullptr) poolSetConfig(layer, seed, mode);
  return true;
}

// ---------------------------------------------------------------------------
// Diagnostics

int KyTestPrintf(u32 module, u32 level, const char* format, ...) {
  constexpr int kHeadroom = 8;
  constexpr int kSize = 2040;
  char buffer[kHeadroom + kSize];
  char* text = buffer + kHeadroom;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, kSize, format, args);
  va_end(args);
  text[kSize - 1] = '\0';
  if (n < 0) {
    K3HlpWriteLog(module, level, text);
    return n;
  }
  // Bare LFs become CR LF while the headroom lasts; the output trails the
  // input by the headroom not yet used, so the conversion runs in place.
  char* out = buffer;
  const char* in = text;
  int inserted = 0;
  while (*in != '\0') {
    if (*in == '\r') {
      *out++ = *in++;
      if (*in != '\0') *out++ = *in++;
    } else if (*in == '\n' && inserted < kHeadroom) {
      *out++ = '\r';
      *out++ = *in++;
      ++inserted;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  K3HlpWriteLog(module, level, buffer);
  return static_cast<int>(out - buffer);
}

namespace {

void PrintHex(const u8* p, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    if (i > 0 && i % 32 == 0)
      KyTestPrintf(1, 1, "\n%02X", p[i]);
    else
      KyTestPrintf(1, 1, "%02X", p[i]);
  }
}

}  // namespace

void KELTestPrintHex(const void* bytes, u32 length) {
  PrintHex(static_cast<const u8*>(bytes), length);
}

void KELTestPrintHexLim(const void* bytes, u32 length) {
  PrintHex(static_cast<const u8*>(bytes), length > 256 ? 256 : length);
  if (length > 256) KyTestPrintf(1, 1, "...");
}

// ---------------------------------------------------------------------------
// Call frames

bool MATHICEX_InitNew(KelLayer* layer) {
  if (layer->framesInitialised) {
    KyTestPrintf(1, 16, "\nError! MATHICEX_Reinit attempted!\n");
    KyTestFailedRC = 1;
    return false;
  }
  if (!layer->frameKeyValid) {
    if (pthread_key_create(&layer->frameKey, nullptr) != 0) {
      KyTestPrintf(1, 16, "\nError! MATHICEX could not get a TLS index!\n");
      KyTestFailedRC = 1;
      return false;
    }
    layer->frameKeyValid = true;
  }
  layer->framesInitialised = true;
  return true;
}

void MATHICEX_DoneNew(KelLayer* layer) {
  if (layer->framesInitialised) {
    if (pthread_getspecific(layer->frameKey) != nullptr) {
      KyTestPrintf(1, 16, "\nError! MATHICEX TLS value on exit not 0!\n");
      KyTestFailedRC = 1;
    }
    pthread_key_delete(layer->frameKey);
    layer->frameKeyValid = false;
    layer->framesInitialised = false;
  }
  if (layer->singleThreadFrame != nullptr) {
    KyTestPrintf(1, 16, "\nError! MATHICEX single thread frame on exit not 0!\n");
    KyTestFailedRC = 1;
  }
}

MATHICEX* MATHICEX_GetThread(bool want, KelLayer* layer) {
  layer = KelLayerOf(layer);
  MATHICEX* frame;
  if (layer->framesInitialised) {
    frame = static_cast<MATHICEX*>(pthread_getspecific(layer->frameKey));
    if (frame == nullptr && want) {
      KyTestPrintf(1, 1, "\nError! No current MATHICEX thread, returning dummy!\n");
      KyTestFailedRC = 1;
      return &g_dummyFrame;
    }
    return frame;
  }
  frame = layer->singleThreadFrame;
  if (frame == nullptr && want) return &g_dummyFrame;
  return frame;
}

void MATHICEX_SetThread(MATHICEX* frame, KelLayer* layer) {
  layer = KelLayerOf(layer);
  if (layer->framesInitialised)
    pthread_setspecific(layer->frameKey, frame);
  else
    layer->singleThreadFrame = frame;
}

uintptr_t MATHICEX_CallSafe(KelLayer* layer, MathicexFunc function, uintptr_t a1, uintptr_t a2,
                            uintptr_t a3, uintptr_t a4, uintptr_t a5) {
  layer = KelLayerOf(layer);
  MATHICEX frame;
  std::memset(&frame, 0, sizeof frame);
  frame.previous = MATHICEX_GetThread(false, layer);
  frame.layer = layer;
  MATHICEX_SetThread(&frame, layer);
  frame.thread = kyuGetThreadId();
  uintptr_t result = function(a1, a2, a3, a4, a5);
  MATHICEX_SetThread(frame.previous, layer);
  return result;
}
