// The key exchange: its messages (OFFER, REOFFER, KEYSIGN, KEYKILL), the
// key-encryption and MAC keys of a family, the caller side that asks for a
// key, the called side that answers, and the retirement of keys.
//
// Wire rules: a message is a whole number of 32-byte units; every multi-byte
// field is little-endian and is written byte by byte (KelPutU16/KelPutU32).
#pragma once

#include "ktl/kel/kel_keyhandle.hpp"

// Request flags (KelRequestFlags).
enum : u32 {
  KELREQ_FAMILY_OPEN = 0x00000001,
  KELREQ_SUCCESSOR = 0x00000200,
  // Start a new family that renews the family of the given key: its head
  // becomes the successor of that family's last key, and its KEYSIGN carries
  // a signature under the old family's MAC key.
  KELREQ_RENEW = 0x00000400,
  KELREQ_KILL = 0x00000800,
  KELREQ_FORCE_21 = 0x40000000,
  KELREQ_FORCE_7 = 0x80000000,
};

// Kill types.
enum : KelKillType {
  KELKT_KEY = 1,
  KELKT_CHAIN = 2,
  KELKT_FAMILY = 4,
};

extern const u8 KEL2CAlgChoPriorityList[22];
extern const char KEL2CMsgNames[6][9];
// Purpose label of level-2 RPC keys.
extern const u8 KEL2CPurposeLevel2Rpc[64];

// Choice helpers.
u16 KEL2CFilterAlgorithms(u8* choice, const u8* peerMask, KelLayer* layer = nullptr);
void KEL2CSetAlgsAvail(u8* mask, KelLayer* layer = nullptr);
void KEL2CSetAlgsInferred(KelLayer* layer, u8* mask);
const KelPkFuncs* KEL2CxchgAlg(const KEL2CEntry* e);
u32 KEL2CAlgSetFromChoLev(u8 choice, u8 subLevel);

// Messages (table lock held).
u16 KEL2CofferFill(KEL2CEntry* e, KelKeyHandle forHandle, u32* units);
u16 KEL2CofferUnsupFill(KEL2CEntry* e, u32* units, KelLayer* layer);
u16 KEL2CerrorFill(KEL2CEntry* e, u32* units, u16 code);
void KEL2CLogPkt(KelMessageType type, u32 direction, const u8* msg, u32 units);

// Key-encryption keys.
u16 KEL2CkekSymCompute(KEL2CEntry* e);
bool KEL2KEK_Encrypt(KEL2CWork* w, u8* data, u32 units, u32 tweak, u8 choice);
bool KEL2KEK_Decrypt(KEL2CWork* w, u8* data, u32 units, u32 tweak, u8 choice);
u16 KEL2Css1ComputeAndBurn(KEL2CEntry* e);
bool KEL2Css3Compute(KEL2CEntry* e);

// KEYSIGN (table lock held).
u16 KEL2CkeySignFill(KEL2CMain* t, KEL2CEntry* e, u32* units, KelLayer* layer);
u16 KEL2CkeySignValidateBlk1(KEL2CMain* t, KEL2CEntry* e, const u8* msg);
u16 KEL2CkeySignProcess(KEL2CEntry* e, u8* msg, u32 units);
u16 KEL2CkeySignComplete(KEL2CMain* t, KEL2CEntry* e);

// KEYKILL (table lock held).
u16 KEL2CkeyKillFill(KEL2CEntry* e, u32* units, u16 cause, KelKillType type);
u16 KEL2CkeyKillValidate(KEL2CEntry* e, const u8* msg, u32 units, KelKillType* type);
void KEL2CkeyKillExecution(KEL2CMain* t, KEL2CEntry* e, KelKillType type);
KelKillType KEL2CkeyKillNormalise(const KEL2CEntry* e, KelKillType type);

// How long the caller side waits for each call to the peer (transport
// ticks, 18 a second) and how many tries it makes. A new request starts from
// these; the process may change them (a test that expects no answer lowers
// them).
struct KelKeyCallLimits {
  u16 timeout = 180;
  u8 retries = 3;
};
KelKeyCallLimits KelKeyGetCallLimits();
void KelKeySetCallLimits(KelKeyCallLimits limits);

// Caller side. The send function gets the layer as its last argument.
typedef KelSendFunc KelLayerSendFunc;
struct KelKeyRequest {
  void* sender = nullptr;  // 8-byte peer address
  u16 timeout = KelKeyGetCallLimits().timeout;
  u8 retries = KelKeyGetCallLimits().retries;
  u32 flags = 0;
  KelKeyHandle handle = 0;  // in: 0 new family or an existing key; out: the key
  u8 purpose[64] = {};
  u8 choice = 7;
  u8 encSub = 12;
  u8 decSub = 12;
  u8 actualChoice = 0;  // out
};
u16 KEL2CclientRequest(KelKeyRequest* request, KelLayerSendFunc send, KelLayer* layer = nullptr);
u16 KelKeyClientGetKey(KelKeyRequest* request, KelLayer* layer = nullptr);
void KEL2CkillCallerSubmit(KEL2CMain* t, KEL2CEntry* e, KelKillType type, u16 cause,
                           std::unique_lock<std::mutex>& lock, KelLayer* layer);

// Called side: the post function of the RPC server. peer = the first 32 bytes
// of the request record (peer address at 10..17).
u16 KEL2CserverPost(bool incomplete, bool abort, KelMessageType type, u8* msg, u32 units,
                    u8** reply, u32* replyUnits, const u8* peer, KelLayer* layer);
u16 KEL2CserverKeyKillProcess(KEL2CMain* t, u8* msg, u32 units, u8** reply, u32* replyUnits,
                              const u8* peer);

// Settings of the layer's key exchange.
void KEL2CSetPlainFallback(bool on, KelLayer* layer = nullptr);
