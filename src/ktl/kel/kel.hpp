// The encryption layer (KEL): start and stop of its modules, the 128-byte
// master configuration and its algorithm tables, the diagnostic printing into
// the transport trace log and the per-thread call frames of big-number work.
//
// All state of the layer lives in one KelLayer object. The process has a
// default layer (KelDefaultLayer()); every operation that takes a KelLayer*
// uses the default one when given null, so callers that know only one layer
// never name it, and tests can run two layers (a caller and an answerer) side
// by side in one process.
#pragma once

#include <cstdint>

#include "ktl/kyu/kyu.hpp"

struct KelLayer;
struct KelHashFuncs;
struct KelSymFuncs;

// The process's default layer (never null).
KelLayer* KelDefaultLayer();
// A further, independent layer (not started) and its release; the layer must be
// stopped (KEL_Done) before it is freed.
KelLayer* KelLayerNew();
void KelLayerFree(KelLayer* layer);
// layer, or the default layer when null.
KelLayer* KelLayerOf(KelLayer* layer);

typedef u16 KelErrorCode;
typedef u8 KelAlgorithmChoice;

// ---------------------------------------------------------------------------
// Start and stop

// Runs the init functions of the layer's modules in order. When one fails, the
// done functions of all modules run in reverse order, the call sleeps 200 ms
// and returns false. A layer that already runs is refused (false) and keeps
// running.
bool KEL_Init(KelLayer* layer = nullptr);
// Runs the done functions of all modules in reverse order, then sleeps 200 ms.
void KEL_Done(KelLayer* layer = nullptr);
// True between a successful KEL_Init and the next KEL_Done.
bool KEL_IsRunning(KelLayer* layer = nullptr);

typedef bool (*KelInitFunc)(KelLayer* layer);
typedef void (*KelDoneFunc)(KelLayer* layer);
struct KelInitInfo {
  KelInitFunc init;
  KelDoneFunc done;
};
// The modules in start order, closed by an entry whose two members are null.
extern const KelInitInfo KEL_InitInfoList[];
constexpr int KEL_MODULE_COUNT = 9;

// Module entries of the init list.
bool KELConfigInitNew(KelLayer* layer);
void KELConfigDoneNew(KelLayer* layer);
bool MATHICEX_InitNew(KelLayer* layer);
void MATHICEX_DoneNew(KelLayer* layer);
bool KEL0TaskSystemInitNew(KelLayer* layer);
void KEL0TaskSystemDoneNew(KelLayer* layer);
bool KEL0PkPoolInitNew(KelLayer* layer);
void KEL0PkPoolDoneNew(KelLayer* layer);
bool KEL0RandQ0Q1InitNew(KelLayer* layer);
void KEL0RandQ0Q1DoneNew(KelLayer* layer);
bool KEL0PkPool2InitNew(KelLayer* layer);
void KEL0PkPool2DoneNew(KelLayer* layer);
bool KEL1RPCInitNew(KelLayer* layer);
void KEL1RPCDoneNew(KelLayer* layer);
bool KEL2CInitNew(KelLayer* layer);
void KEL2CDoneNew(KelLayer* layer);
bool KEL2CRPCInitNew(KelLayer* layer);
void KEL2CRPCDoneNew(KelLayer* layer);

// ---------------------------------------------------------------------------
// Master configuration: a fixed 128-byte image.

constexpr u32 KEL_CONFIG_SIZE = 128;
enum : u32 {
  KELCFG_ALLOWED = 0,      // 32 bytes: bit c allows algorithm choice c
  KELCFG_SUPPORTED = 32,   // 32 bytes: bit c for every valid choice (never set by callers)
  KELCFG_POOLSEED = 64,    // 32 bytes: public-key pool seed setting
  KELCFG_POOLMODE = 96,    // u8: public-key pool mode (0 keeps the current one)
  KELCFG_OPTION = 97,      // u8: option flag 0 or 1 (stored only)
  KELCFG_SERVER = 99,      // u8: 1 starts the key-exchange RPC server
  KELCFG_TABLESIZE = 100,  // u32: key-handle table size; 0 or below = not built
  KELCFG_EXPIRY = 104,     // u16: server session expiry in seconds
};

// Copies min(length, 128) bytes of the configuration (bytes 128.. of a longer
// buffer are zeroed); false for a null buffer or length 0.
bool KELConfigGet(void* buffer, u32 length, KelLayer* layer = nullptr);
// Applies a configuration image; false for a null buffer, length 0 or a
// refused configuration (nothing changes then).
bool KELConfigSet(const void* buffer, u32 length, KelLayer* layer = nullptr);

// Hooks that later modules publish on their layer: completion of the requested
// algorithm choices, and the public-key pool's configuration entry.
typedef void (*KelAlgsInferredFunc)(KelLayer* layer, u8* image);
typedef void (*KelPkPoolSetConfigFunc)(KelLayer* layer, const u8* seed, u8 mode);
void KelSetConfigHooks(KelLayer* layer, KelAlgsInferredFunc inferred,
                       KelPkPoolSetConfigFunc poolSetConfig);

// ---------------------------------------------------------------------------
// Algorithm tables

// Public-key descriptor of the key exchange (defined with the public-key code).
struct KelPkFuncs;

// One algorithm choice (64 bytes).
struct KelAlgChoice {
  const KelPkFuncs* caller;
  const KelPkFuncs* called;
  const KelHashFuncs* hash;
  const KelSymFuncs* kek;  // key-encryption cipher family, or null
  u8 setSub4;
  u8 setSub8;
  u8 setSub12;
  u8 valid;
  u8 defined;
  u8 reserved[64 - 37];
};
static_assert(sizeof(KelAlgChoice) == 64, "choice entry is 64 bytes");
extern const KelAlgChoice KEL2Calgchos[32];

// The 32-byte name of a choice ("Unknown/changing" for values above 31).
const char* KelAlgorithmChoiceName(u32 choice);
extern const char KEL2CalgchoNames[33][32];

extern const KelPkFuncs* const KEL0poolAlgs[8];
extern const KelHashFuncs* const pKEL0SHA1_AlgIf;
extern const KelHashFuncs* const pKEL0SHA1_Alg;

// ---------------------------------------------------------------------------
// Diagnostics

// Set to 1 whenever the layer detects an internal inconsistency; never cleared.
extern volatile u32 KyTestFailedRC;

// Formats a line (at most 2039 characters), turns bare LFs into CR LF (at most
// 8 per call) and writes it to the transport trace log. Returns the length of
// the text written, or the formatting error.
int KyTestPrintf(u32 module, u32 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void KELTestPrintHex(const void* bytes, u32 length);
void KELTestPrintHexLim(const void* bytes, u32 length);

// ---------------------------------------------------------------------------
// Call frames of safe calls

struct MATHICEX {
  MATHICEX* previous;  // the frame that was current before this one
  u64 thread;          // identity of the calling thread
  KelLayer* layer;
  u8 reserved[40];
};

typedef uintptr_t (*MathicexFunc)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

MATHICEX* MATHICEX_GetThread(bool want, KelLayer* layer = nullptr);
void MATHICEX_SetThread(MATHICEX* frame, KelLayer* layer = nullptr);
uintptr_t MATHICEX_CallSafe(KelLayer* layer, MathicexFunc function, uintptr_t a1 = 0,
                            uintptr_t a2 = 0, uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0);
