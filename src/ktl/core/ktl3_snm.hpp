// Sub-net manipulation (SNM): nets created, listened, called, hung up,
// reported and deleted at run time on request of a connection object of this
// process, and the owner calls through which such a net reports back to its
// owner (listen, hang-up, end of sessions).
//
// The SNM record travels only inside the process over the own net (2): it is
// the memory form of a K3 service call (RPC identifier 0x32, sub id 4; owner
// calls sub id 10). Owner and modem routines are carried as handles of the
// owner-routine table (K3RegisterOwnerRoutine), never as code addresses.
#pragma once

#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_types.hpp"

// SNM commands.
enum : u8 {
  K3SNM_CREATE = 10,
  K3SNM_CALL = 11,
  K3SNM_LISTEN = 12,
  K3SNM_HANGUP = 13,
  K3SNM_DELETE = 14,
  K3SNM_INFO = 15,
  K3SNM_CALLDEVGROUP = 16,
  K3SNM_LISTENPOST = 20,
  K3SNM_HANGUPPOST = 21,
  K3SNM_NOMORESESSIONPOST = 22,
  K3SNM_MODEMINFO = 23,
};

// Results.
enum : u16 {
  K3SNM_OK = 0,
  K3SNM_BAD_COMMAND = 430,
  K3SNM_NO_MEMORY = 431,
  K3SNM_PROT_ERROR = 432,
  K3SNM_WRONG_STATE = 433,
  K3SNM_NOT_FOUND = 434,
  K3SNM_NO_SUCH_NET = 435,
  K3SNM_NO_ANSWER = 436,
  K3SNM_CALL_FAILED = 437,
  // The listen or call did not open the net's device: the answer carries
  // the net's errors. A net the request made is gone (the answer names
  // none); a net the request named is back in the pool.
  K3SNM_OPEN_FAILED = 438,
  K3SNM_NO_DESTINATION = 439,
  K3SNM_HANGUP_POOLED = 460,
  K3SNM_NO_DEVGROUP = 461,
  K3SNM_MALFORMED = 462,
};

constexpr u16 K3SNM_DATA_LEN = 510;
constexpr u32 K3SNM_REC_LEN = KX_PAC_LONG_HDR + K3SNM_DATA_LEN;  // 536
constexpr u32 K3SNM_DIALTEXT_MAX = 65;

#pragma pack(push, 1)
struct K3SnmRecord {
  KtlPacketHeader hdr;  // destination: the station to manipulate; source: the owner
  u8 rpcId;             // 0x32
  u8 subId;             // 4 (owner calls 10)
  u8 command;
  u8 marker;         // 1 once the handler filled in the net's values
  u16 result;        // INFO without net: the 1-based index of the net to report
  u64 net;           // the net (K0Cb) this record is about, 0 = none
  u32 ownerRoutine;  // handle (K3RegisterOwnerRoutine), 0 = none
  u32 modemRoutine;  // handle, 0 = none
  u8 protocol;
  u16 recvRing;
  u16 sendRing;
  u8 name[32];  // device-group name
  u64 ownerContext;
  u16 subNet;
  u8 props[16];
  u8 rememberCaller;
  u8 flag2;
  u8 notOutgoing;
  u8 returnToPool;
  u8 onlyLocal;
  // Answer values.
  u8 netStatus;
  u16 err[4];
  u16 netNumber;
  u32 packetsReceived;
  u32 counters[5];
  KtlAddr ownerAddr;
  u16 netProperty;
  // Protocol arguments; a leading zero-terminated text is the dial text.
  u8 protArgs[K3SNM_REC_LEN - 161];
};
#pragma pack(pop)
static_assert(sizeof(K3SnmRecord) == K3SNM_REC_LEN);
static_assert(offsetof(K3SnmRecord, rpcId) == 26);
static_assert(offsetof(K3SnmRecord, protArgs) == 161);

// The SNM part of a net created here (referenced from K0CbSnmRecord).
struct K3OwnerRecord {
  DCB dcb;  // the owner call
  u8 inUse;
  u8 postExecuting;
  K0Cb* net;
  K3SnmRecord call[2];   // the owner call and room for its answer
  K3SnmRecord created;   // the record that created the net
  K3SnmRecord deferred;  // a call waiting for the hang-up (command 0: none)
  K3HlpCirBuf ring;      // queued owner calls
  // Owner values of the net.
  u32 ownerRoutine;
  u32 modemRoutine;
  u64 ownerContext;
  KtlAddr owner;
  KtlAddr creator;
  KtlAddr partner;
  u8 name[32];
  u16 subNet;
  u8 props[16];
  u8 rememberCaller;
  u8 flag2;
  u8 notOutgoing;
  u8 returnToPool;
  u8 onlyLocal;
  u8 automatic;
  u8 parked;
  u8 dialText[K3SNM_DIALTEXT_MAX];
};

// Client side: sends the record (with room for the answer behind it) to its
// destination and waits for the answer; the answer's result code.
u16 K3SubNetManipulation(K3SnmRecord* record);
// Server side.
void K3SnmHandler(K3SnmRecord* record, u8 fromRemote);
u16 K3SnmCreateK0Cb(K3SnmRecord* record, u8 fromRemote, K0Cb** out);
void K3SnmUpdateK0CbTotally(K3SnmRecord* record, K0Cb* net);
void K3SnmFillRetValues(K3SnmRecord* record, K0Cb* net);
void K3SnmMoveCurrentCallerThings(K3SnmRecord* record, K0Cb* net);
void K3SnmMoveCurrentCallerPhone(K3SnmRecord* record, K0Cb* net);
void K3SnmReCreateK0Cb(K0Cb* net);
void K3SnmDeAllocK0Cb(K0Cb* net);
// Owner calls.
void K3OwpListenPost(K0Cb* net);
void K3OwpNoMoreSessPost(K0Cb* net);
void K3OwpHangUpPost(K0Cb* net);
void K3OwpSendRPC(K0Cb* net, u8 command);
void K3OwpSendRpcToOwner(K0Cb* net);
void K3OwpRpcPost(DCB* dcb);
// The owner record of an SNM-created net (null for other nets).
K3OwnerRecord* K3SnmOwner(K0Cb* net);
// Whether the protocol settings of a TCP net allow several calls at once
// (given by the TCP driver). Without it no automatic copies of device-group
// nets are made.
void K3SnmSetTcpSeveralCalls(u8 (*fn)(K0Cb* net));
// The drivers' side of the protocol arguments, whose layouts are theirs: the
// core copies the arguments without reading them and hands them over here.
struct K3SnmDriverOps {
  // The settings the arguments describe become the net's (at creation and
  // re-creation).
  void (*settings)(K0Cb* net, const u8* args, u32 length);
  // A caller's dial text: the leading bytes of its arguments, at most room
  // bytes (the room of the protocol's dial-text field).
  void (*dialText)(K0Cb* net, const u8* text, u32 room);
  // An automatic copy takes the settings of the net it copies.
  void (*copy)(K0Cb* to, K0Cb* from);
  // The net is freed.
  void (*release)(K0Cb* net);
};
// Registers the drivers' side (null: none; every entry may be null).
void K3SnmSetDriverOps(const K3SnmDriverOps* ops);
// Told of every completed hang-up before its owner call goes out, with the
// owner call record (given by the TCP/IP driver: NotifyUIHangUpComplete).
void K3SnmSetHangUpComplete(void (*fn)(void* record));
// Number of parked automatic nets.
u32 K3SnmParkedCount();
// Number of nets created here that the transport still holds.
u32 K3SnmNetCount();
// Frees every SNM-created net still present in the current stack's net
// table (at close).
void K3SnmFreeAll();
