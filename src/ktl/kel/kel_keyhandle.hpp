// The key handle table of a layer: every agreed key of the key exchange,
// named by a random 32-bit handle that also encodes its slot (handle AND
// mask), linked into families (keys agreed under one OFFER), chains (a
// successor replaces its predecessor) and sibling lists. One lock guards the
// table; it is released around sends, waits and long computations, so callers
// re-check their entry afterwards.
#pragma once

#include <cstddef>
#include <mutex>

#include "ktl/kel/kel_pk.hpp"
#include "ktl/kel/kel_raw.hpp"

typedef u32 KelKeyHandle;
typedef u8 KelMessageType;
typedef u8 KelKillType;
typedef u32 KelRequestFlags;

enum : KelMessageType {
  KELMSG_OFFER = 1,
  KELMSG_REOFFER = 2,
  KELMSG_KEYSIGN = 3,
  KELMSG_KEYKILL = 4,
  KELMSG_KEL1RPC = 5,
};

// Post procedure of a send: (code, reply, reply units, post context, reply record).
typedef void (*KelPostFunc)(u16 code, u8* reply, u32 units, void* postCtx, u8* replyRecord);
// Send function: (sender context, type, post context, message, units, time-out,
// retries, post, layer) -> 0 when submitted (the post then runs exactly once).
typedef u16 (*KelSendFunc)(void* senderCtx, KelMessageType type, void* postCtx, u8* message,
                           u32 units, u16 timeout, u8 retries, KelPostFunc post, KelLayer* layer);

// Raw context pair of a key: encryption context, decryption context at 7744.
struct KelRawPair {
  KEL1RawEncCtx enc;
  KEL1RawCtx dec;
};
static_assert(sizeof(KelRawPair) == 11392, "raw context pair is 11392 bytes");

// Control words of a raw context (KEL1RawHdr::control).
enum : u32 {
  KELCW_IN_USE = 0,
  KELCW_RETIRE = 1,
  KELCW_DETACHED = 2,
  KELCW_FINISHED = 3,
};

// Key-work area of a family head.
struct KEL2CWork {
  KelSymCtx kekEnc;
  KelSymCtx kekDec;
  u8 hashEnc[384];  // key-encryption state without cipher: H(key), scratch
  u8 hashDec[384];
  u8 macOut[KEL_HMAC_CONTEXT];
  u8 macIn[KEL_HMAC_CONTEXT];
  KEL0PkCtx pk;
};

// Message area while an exchange runs.
constexpr u32 KEL2C_SLOT_UNITS = 68;
struct KEL2CMsgArea {
  u8 work[4096];
  u8 refusal[64];
  u8 callerPrefix[128];
  u8 callerSlot[KEL2C_SLOT_UNITS * 32 + 256];  // message, two zero units, hash slack
  u8 calledPrefix[128];
  u8 calledSlot[KEL2C_SLOT_UNITS * 32 + 256];
  KyuSemaphore* sem;
  u32 callerLen;
  u32 calledLen;
  u16 postResult;
};

struct KEL2CEntry {
  KelKeyHandle handle;
  KelKeyHandle remote;
  u32 idleSince;
  u32 requestFlags;
  u32 peerBuild;
  u32 peerVersion;
  u32 created;  // time of allocation, seconds
  u16 pendingKill;
  u16 killLen;  // units
  u8 caller;
  u8 options;
  u8 choice;
  u8 encSub;
  u8 decSub;
  u8 state;  // 0 dead/new, 1 refused, 3 key-encryption key ready, 5 complete
  u8 sendAttached;
  u8 recvAttached;
  u8 killRetries;
  u16 familyCount;
  u8 busy;
  u8 keyReady;
  u8 sendInUse;
  u8 recvInUse;
  u16 busyCount;
  u8 hasSs3;
  KEL2CEntry* candidates;
  KEL2CEntry* familyChains;
  KEL2CEntry* pred;
  KEL2CEntry* succ;
  KEL2CEntry* head;
  KEL2CEntry* sibling;
  KelRawPair* raw;
  KEL2CWork* work;
  KEL2CMsgArea* msg;
  u8 purpose[64];
  u8 ss1[64];
  u8 chainCaller[64];
  u8 chainCalled[64];
  u8 zero[64];
  u8 ss3[64];
  u8 kill[96];
  u8 sender[8];
  KelSendFunc send;
};

struct KEL2CMain {
  std::mutex lock;  // the table lock
  KEL2CEntry* entries = nullptr;
  KelQ3State* rand = nullptr;
  u32 mask = 0;
  u32 expiry = 0;
  u32 count = 0;
  u8 kelRunning = 0;
  u8 randReady = 0;
  u8 open = 0;
  // settings
  u8 plainFallback = 0;  // answer 602 for level-2 RPC keys of old peers
  u32 halfOpenPerPeer;
  u32 halfOpenExpiry;
  u32 (*clock)() = nullptr;  // seconds; tests may replace it
};

constexpr KelErrorCode KELERR_TABLE_MEM = 551;
constexpr KelErrorCode KELERR_NO_SEM = 552;
constexpr KelErrorCode KELERR_REFUSED_VALUE = 557;
constexpr KelErrorCode KELERR_DIRECTION = 559;
constexpr KelErrorCode KELERR_KEK_SETUP = 561;
constexpr KelErrorCode KELERR_MAC_SETUP = 562;
constexpr KelErrorCode KELERR_NO_RANDOM = 563;
constexpr KelErrorCode KELERR_HANDLE_WITH_FAMILY = 564;
constexpr KelErrorCode KELERR_SUBLEVEL = 565;
constexpr KelErrorCode KELERR_KEY_UNITS = 566;
constexpr KelErrorCode KELERR_SIG_UNITS = 567;
constexpr KelErrorCode KELERR_MAC = 568;
constexpr KelErrorCode KELERR_CHAIN_SIG = 569;
constexpr KelErrorCode KELERR_KEY_DECRYPT = 570;
constexpr KelErrorCode KELERR_CHAIN = 571;
constexpr KelErrorCode KELERR_UNSUPPORTED = 601;
constexpr KelErrorCode KELERR_OLD_PEER = 602;
constexpr KelErrorCode KELERR_UNSPECIFIED = 610;
constexpr KelErrorCode KELERR_NOT_OPEN = 612;
constexpr KelErrorCode KELERR_BAD_ARGS = 613;
constexpr KelErrorCode KELERR_MEM = 615;
constexpr KelErrorCode KELERR_KILLED = 617;
constexpr KelErrorCode KELERR_NO_ALG = 618;
constexpr KelErrorCode KELERR_NOT_PAIRED = 621;
constexpr KelErrorCode KELERR_NOT_YET = 622;
constexpr KelErrorCode KELERR_WRONG_TYPE = 623;
constexpr KelErrorCode KELERR_REPLY_READY = 624;
constexpr KelErrorCode KELERR_TABLE_FULL = 626;
constexpr KelErrorCode KELERR_OLD_NOT_LAST = 628;
constexpr KelErrorCode KELERR_NO_FAMILY = 629;
constexpr KelErrorCode KELERR_NO_HOOK = 631;
constexpr KelErrorCode KELERR_CHUNK_OFFSET = 641;
constexpr KelErrorCode KELERR_BAD_HANDLE = 642;
constexpr KelErrorCode KELERR_NO_SESSION = 643;
constexpr KelErrorCode KELERR_SHORT = 644;
constexpr KelErrorCode KELERR_TOO_LONG = 660;
constexpr KelErrorCode KELERR_MISMATCH = 662;
constexpr KelErrorCode KELERR_NO_CONTEXT = 665;
constexpr KelErrorCode KELERR_HANDLE_MISMATCH = 666;
constexpr KelErrorCode KELERR_NO_CHOICE = 667;
constexpr KelErrorCode KELERR_BUDGET = 668;
constexpr KelErrorCode KELERR_BUSY = 669;
constexpr KelErrorCode KELERR_TOO_LARGE = 670;
constexpr KelErrorCode KELERR_KEK_NOT_READY = 672;

// Kill flags.
enum : u16 {
  KELKILL_ENC_FINISH = 0x0100,
  KELKILL_ENC_RETIRE = 0x0200,
  KELKILL_DEC_FINISH = 0x0400,
  KELKILL_DEC_RETIRE = 0x0800,
  KELKILL_KEY = 0x1000,
  KELKILL_BEFORE = 0x2000,
  KELKILL_FULL = 0x1500,
  KELKILL_RAW = 0x0500,
};

KEL2CMain* KEL2CTable(KelLayer* layer = nullptr);
u32 KEL2CNow(KEL2CMain* t);

bool KEL2CHandleTableInit(KEL2CMain* t, i32 count, u32 expiry, KelLayer* layer);
void KEL2CHandleTableDone(KEL2CMain* t);
u32 KEL2CGetHandleRand(KEL2CMain* t);

// Table lock held for all of these.
u16 KEL2ChandleAllocate(KEL2CMain* t, KEL2CEntry** out, bool newFamily,
                        std::unique_lock<std::mutex>& lock);
KEL2CEntry* KEL2ChandleToPtr(KEL2CMain* t, KelKeyHandle handle);
KelKeyHandle KEL2CHandleFromU16Locked(KEL2CMain* t, u16 low);
bool KEL2ChandleBusyMark(KEL2CMain* t, KEL2CEntry* e);
void KEL2ChandleBusyUnMark(KEL2CMain* t, KEL2CEntry* e);
KEL2CEntry* KEL2ChandleHeadFind(KEL2CEntry* e);
KEL2CEntry* KEL2ChandleTPfind(KEL2CEntry* e);
void KEL2ChandleTPupdate(KEL2CMain* t, KEL2CEntry* e);
void KEL2ChandleKillOneInt(KEL2CMain* t, KEL2CEntry* e, u16 flags);
void KEL2ChandleKillOne(KEL2CMain* t, KEL2CEntry* e, u16 flags);
void KEL2ChandleKillChain(KEL2CMain* t, KEL2CEntry* e, u16 flags);
void KEL2ChandleKillFamily(KEL2CMain* t, KEL2CEntry* e, u16 flags);
void KEL2ChandleDetachSessKeys(KEL2CMain* t, KEL2CEntry* e);
bool KEL2ChandleKillAll(KEL2CMain* t);
void KEL2ChandleFreeIfFree(KEL2CMain* t, KEL2CEntry* e);
bool KEL2ChandleCanFree1(const KEL2CEntry* e);
void KEL2CFreeMsgArea(KEL2CEntry* e);
// Number of entries in use (tests and diagnostics).
u32 KEL2CHandleCount(KelLayer* layer = nullptr);

// Getters (take the lock).
KelKeyHandle KEL2CHandleFromU16(u16 low, KelLayer* layer = nullptr);
u8 KEL2CGetSublevelEncrypt(KelKeyHandle handle, KelLayer* layer = nullptr);
u8 KEL2CGetSublevelDecrypt(KelKeyHandle handle, KelLayer* layer = nullptr);
u16 KEL2CGetRemoteHandle(KelKeyHandle handle, u32* out, KelLayer* layer = nullptr);

// Hand-over of raw contexts to streams; direction 0 send, 1 receive.
u16 KEL2CKEL1getNext(KEL1RawHdr** state, KelKeyHandle handle, u32 direction,
                     KelLayer* layer = nullptr);
void KEL2CKEL1park(KEL1RawHdr* state, u32 direction, KelLayer* layer = nullptr);

bool KEL2CInitNew(KelLayer* layer);
void KEL2CDoneNew(KelLayer* layer);
