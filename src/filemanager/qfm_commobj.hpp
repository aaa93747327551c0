// Communication objects, execution objects and time-outs of file-manager
// sessions.
//
// A communication object owns one session's transport blocks, streams and
// buffers, converts its records and turns every completion into a call of
// the session's post. An execution object is the session's thread, woken by
// posts. The time-out table gives an idle session one empty end-of-batch
// record per 540 ticks (one tick per QfmKeepAlive call).
#pragma once

#include <atomic>

#include "filemanager/qfm_records.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

struct QfmCommObj;
using QfmSessionPost = void (*)(QfmCommObj* obj, DCB* dcb);

constexpr u32 QFM_TIMEOUT_TICKS = 540;
constexpr size_t QFM_TIMEOUT_ENTRIES = 50;
constexpr size_t QFM_CRYPT_BLOCK = 30;

// A control block with the reference back to its object.
struct QfmDcb {
  DCB dcb;
  QfmCommObj* owner;
};

struct QfmCommObj {
  QfmDcb block[4];  // 0 call/listen/send, 1 receive, 2 send hang-up or cancel, 3 receive hang-up
  QfmDcb config;    // STREAM CONFIG
  QfmDcb cryptAlloc[2];
  QfmDcb compAlloc[2];
  u8 peerCrypt[QFM_CRYPT_BLOCK];
  u8 ownCrypt[QFM_CRYPT_BLOCK];
  u8* sendBuf;
  u8* recvBuf;
  u8* cryptBuf[2];
  u8* wireBuf;
  u8* recordBuf;  // where receivers unpack one record
  u8* scratch;
  u8* batch;
  u16 batchFill;
  u8* queryBuf;  // name query while calling
  u8* rpcBuf;    // remote-procedure request while calling
  u8 inUse, releasePending, receivingBody, hangingUp, timedOut, endOfBatch;
  std::atomic<u8> hangupsDone;  // HANGUP completions seen
  // Both hang-ups completed while another block was still with the
  // transport: the object goes with that block's completion.
  std::atomic<u8> releaseAfterBlocks;
  u8 streamsMade;
  u8 level, levelConfigured, levelWanted;
  u32 cryptValue;
  std::atomic<u32> sendCount;
  u16 lock;
  KtlAddr peerAddr;  // from the session port once the streams are made
  KtlAddr callAddr;  // parsed peer, or the single byte 2 for the local object
  u8 requestForm;    // 1 on the calling side
  std::atomic<QfmSessionPost> post;  // cleared when the owner lets go
  std::atomic<int> posting;          // session posts under way
  void* owner;
};

struct QfmExecObj {
  u16 lock;
  std::atomic<u8> state;  // 0 starting, 1 running, 2 ended, 3 running without the user's rights
  std::atomic<u8> stop;
  std::atomic<u8> busy;
  u8 hangupAtEnd;
  void (*work)(void*);
  void* argument;
  KtlAddr peer;  // whose user the thread asks for
  u8 userLater;  // started without a user: takes one once (own-net callers)
};

// Communication object.
// Allocates an object with its buffers and lock, submitting nothing; null
// when any part could not be had.
QfmCommObj* CommObjCreate(QfmSessionPost post, u8 level, u32 cryptValue, void* owner);
u16 CommObjInit(QfmCommObj** out, QfmSessionPost post, const char* peer, u8 level, u32 cryptValue,
                void* owner);
// On the calling side, once the remote procedure agreed to encryption:
// takes a key for the peer from the key exchange, which the encryption
// streams then use. 0 when the key is there or the session runs without
// encryption; else the key exchange's error, and the session must not go on.
u16 CommObjTakeKey(QfmCommObj* obj);
void CommObjCall(QfmCommObj* obj);
// Submits the listening side's LISTEN SPECIFIC for the service name; the
// transport's return code (pending, or a failure; a failure may have been
// posted already).
u8 CommObjListen(QfmCommObj* obj);
u16 CommObjMakeStream(QfmCommObj* obj, u8 flag);
// Takes the peer's transport address from the session port (block 0, once
// its call or listen completed).
void CommObjTakePeer(QfmCommObj* obj);
// The calling side's own session port (block 0, once its call completed);
// false when there is none.
bool CommObjOwnPort(const QfmCommObj* obj, u8* port);

// The host's own copy sessions ("QFM-LOCAL") call its file manager on the
// own net and work for the guest whose command-list session made them. The
// calling side notes its port on the own net with that guest once its call
// is through, before its session start goes out, and forgets it when it
// hangs up (`owner` tells its note from a later caller's on the same port);
// the answering side finds the guest by the caller's port.
void QfmLocalCallerAdd(u8 port, const KtlAddr& guest, const void* owner);
void QfmLocalCallerRemove(const void* owner);
bool QfmLocalCallerGuest(u8 port, KtlAddr* guest);
// Stops passing completions to the session post and waits until no session
// post of the object runs any more; an owner that frees what its posts use
// calls it first (never from inside one of its own session posts).
void CommObjDetach(QfmCommObj* obj);
void CommObjSetReceive(QfmCommObj* obj);
// Sends the single record in the send buffer; false when it was refused
// (longer than a record buffer or not convertible) and nothing was sent.
bool CommObjSend(QfmCommObj* obj, u8 final);
bool CommObjAddSndBuffer(QfmCommObj* obj, u16 code, const void* data, u16 length);
void CommObjSendBuffer(QfmCommObj* obj);
// The fill count of the batch waiting to be sent, read under the object lock.
u16 CommObjBatchFill(QfmCommObj* obj);
void CommObjSendTimeout(QfmCommObj* obj);
void CommObjQueryVersion(QfmCommObj* obj, u8 sessionKind, u8 level);
void CommObjFillInitInfo(QfmRecord* rec, u8 sessionKind, u8 level);
void CommObjSetOrgComp(QfmCommObj* obj, u8 level);
void CommObjSetComp(QfmCommObj* obj, u8 level);
bool CommObjSendLen(QfmCommObj* obj, u16 length);
void CommObjHangup(QfmCommObj* obj);
void CommObjFree(QfmCommObj* obj);
int CommObjCryptSupport();
void CommObjPost(DCB* dcb);
void CommObjFillQfmRpc(QfmCommObj* obj, DCB* dcb);
// Walks the record of a completed RECEIVE (its header and body in the
// receive buffer) into `out`; false when the record is malformed.
bool CommObjAlignRecv(QfmCommObj* obj, const DCB* dcb, QfmRecord* out);
// Copies the crypt block of a remote-procedure answer (`length` bytes
// delivered) into the peer block; false for an answer too short to hold it.
bool CommObjTakeRpcAnswer(QfmCommObj* obj, const u8* answer, u16 length);

// Execution object.
QfmExecObj* ExecObjInit(void (*work)(void*), void* argument, const KtlAddr* peer);
void ExecObjPost(QfmExecObj* obj);
// On the thread of a session whose caller is on the own net (it starts
// without a user): the thread takes the user of `peer` and keeps it. False
// when it got none, or already had one.
bool ExecObjTakeUser(QfmExecObj* obj, const KtlAddr* peer);
void ExecObjHangup(QfmExecObj* obj);
void ExecObjPostGlobal();

// Time-outs.
void CommObjTimeoutAdd(QfmCommObj* obj, QfmExecObj* exec);
void CommObjTimeoutRemove(QfmCommObj* obj);
void CommObjTimeoutSendUpdate(QfmCommObj* obj);
void QfmKeepAlive();
u32 QfmSendCount(const u8 station[6]);
void* QfmMemoryAlloc(u64 size, u32 type);
