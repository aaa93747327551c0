// Communication objects, execution objects and the keep-alive table.
//
// Ownership of a communication object: the owner holds one reference,
// released with CommObjFree; a hang-up of the streams holds one more until
// both of its HANGUP blocks have completed. The object is freed once, when
// the last reference goes, so neither a repeated hang-up nor a release while
// the hang-ups are pending frees it under a pending block.
#include "filemanager/qfm_commobj.hpp"

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <vector>

#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_util.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "platform/identity/identity.hpp"

namespace {

constexpr u16 kQueryBuffer = 768;
constexpr u16 kRpcBuffer = 2565;
// Positions in a remote-procedure call buffer: the request (35 data bytes
// behind the 26-byte header), then each answer packet.
constexpr size_t kAnswerAt = 26 + 35;           // 61
constexpr size_t kAnswerLenPos = kAnswerAt + 3;  // 64
constexpr size_t kAnswerData = kAnswerAt + 31;   // 92
constexpr size_t kQueryAddrPos = 146;

// A record that would not fit a record buffer, or does not convert.
constexpr u8 kRcRecordRefused = 0xF0;

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Counts of references per object live beside the object.
struct Refs {
  std::atomic<int> count;
};
Refs* RefsOf(QfmCommObj* obj) { return reinterpret_cast<Refs*>(obj + 1); }

void FreeNow(QfmCommObj* obj) {
  CommObjTimeoutRemove(obj);
  for (u8** b : {&obj->sendBuf, &obj->recvBuf, &obj->cryptBuf[0], &obj->cryptBuf[1], &obj->wireBuf,
                 &obj->recordBuf, &obj->scratch, &obj->batch, &obj->queryBuf, &obj->rpcBuf})
    if (*b != nullptr) kyuFree(b);
  if (obj->lock != 0) K3HlpSemFree(obj->lock);
  obj->~QfmCommObj();
  kyuFree(&obj);
}

// True while a block other than the hang-ups is still with the transport.
bool BlocksPending(QfmCommObj* obj) {
  for (const QfmDcb* d : {&obj->block[0], &obj->block[1], &obj->config, &obj->cryptAlloc[0],
                          &obj->cryptAlloc[1], &obj->compAlloc[0], &obj->compAlloc[1]})
    if (d->dcb.DCbRetCode == KTLRC_PENDING) return true;
  return false;
}

void Release(QfmCommObj* obj) {
  if (RefsOf(obj)->count.fetch_sub(1) == 1) FreeNow(obj);
}

void PassOn(QfmCommObj* obj, DCB* dcb) {
  QfmLog(" [QFM:pNO ");
  // Counted before the post is read, so an owner that cleared the post and
  // then sees no post under way knows none will start.
  // The post may let the object go: it stays until the post returned.
  RefsOf(obj)->count.fetch_add(1);
  obj->posting.fetch_add(1);
  QfmSessionPost post = obj->post.load();
  if (post != nullptr)
    post(obj, dcb);
  else
    QfmLog(" [QFM: NO pComm->pCommProc ");
  obj->posting.fetch_sub(1);
  QfmLog(" QFM:pNO] ");
  Release(obj);
}

void BuildRpcRequest(QfmCommObj* obj, DCB* dcb) {
  u8* b = obj->rpcBuf;
  std::memset(b, 0, kRpcBuffer);
  Put16(b + 3, 35);
  std::memcpy(b + 10, &obj->callAddr, 8);
  Put16(b + 26, 0x0B33);
  Put16(b + 31, 0x101);
  if (!(obj->callAddr.KtlNet == KTL_NET_LOCAL && obj->callAddr.KtlPort == 0 &&
        std::memcmp(obj->callAddr.KtlStation, "\0\0\0\0\0\0", 6) == 0) &&
      obj->cryptValue != 0)
    b[33] = 1;
  std::memcpy(obj->ownCrypt, b + 31, QFM_CRYPT_BLOCK);
  std::memset(dcb, 0, sizeof *dcb);
  DcbSetU8(dcb, 8, 1);  // one answer is enough
  DcbSetU16(dcb, DCB_POS_RPC_TIMEOUT, 36);
  DcbSetU8(dcb, DCB_POS_RPC_TRIES, 2);
  DcbSetU16(dcb, DCB_POS_RPC_CAPACITY, kRpcBuffer);
  dcb->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  dcb->DCbBuffer = b;
  dcb->DCbBufLen = kAnswerAt;
  dcb->DCbPostRoutine = CommObjPost;
}

bool AllocRpcAndSubmit(QfmCommObj* obj) {
  if (obj->rpcBuf == nullptr) obj->rpcBuf = static_cast<u8*>(MemoryAlloc(kRpcBuffer, 3));
  if (obj->rpcBuf == nullptr) return false;
  BuildRpcRequest(obj, &obj->block[0].dcb);
  KtlSubmit(&obj->block[0].dcb);
  return true;
}

void SubmitStreamConfig(QfmCommObj* obj, u8 level) {
  DCB* d = &obj->config.dcb;
  std::memset(d, 0, sizeof *d);
  d->DCbCmd = DCB_CMD_STREAM_CONFIG;
  d->DCbPort = obj->block[0].dcb.DCbPort;
  DcbSetU8(d, 8, 27);
  DcbSetU8(d, 9, level);
  KTL3(d);
}

// Re-arms the object's keep-alive entry; the caller holds no object lock
// or holds it before the time-out lock.
void Rearm(QfmCommObj* obj) {
  K3HlpSerializeAccess(gQfm.timeoutLock);
  for (QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm == obj) {
      obj->timedOut = 0;
      e.deadline = gQfm.tick + QFM_TIMEOUT_TICKS;
    }
  K3HlpGiveUpSerialization(gQfm.timeoutLock);
}

// Packs the send buffer and submits block 0 with `length` bytes; false
// (nothing submitted) when a record of the buffer is refused.
bool PackAndSubmit(QfmCommObj* obj, u16 length, bool logFailure) {
  if (length > QFM_RECORD_SIZE) {
    QfmLog(" qfmqfmqfm !!!! MEMORY OVERWRITE !!!! ", 16);
    return false;
  }
  u16 packed = length;
  if (!QfmPackSendBuffer(obj->sendBuf, &packed, obj->requestForm)) {
    QfmLog(" QFM: record refused, not sent ", 16);
    return false;
  }
  DCB* d = &obj->block[0].dcb;
  d->DCbBuffer = obj->sendBuf;
  d->DCbBufLen = packed;
  const u8 rc = KTL3(d);
  if (logFailure && rc != 0 && rc != KTLRC_PENDING) QfmLogU32(" QFM: CommObjSend Err : %x ", rc);
  return true;
}

}  // namespace

void* QfmMemoryAlloc(u64 size, u32 type) { return K3HlpMemoryAlloc(size, type); }

QfmCommObj* CommObjCreate(QfmSessionPost post, u8 level, u32 cryptValue, void* owner) {
  void* mem = K3HlpMemoryAlloc(sizeof(QfmCommObj) + sizeof(Refs), 5);
  if (mem == nullptr) return nullptr;
  QfmCommObj* obj = new (mem) QfmCommObj();
  new (RefsOf(obj)) Refs{{1}};
  obj->level = obj->levelConfigured = obj->levelWanted = level;
  obj->cryptValue = cryptValue;
  bool ok = true;
  for (u8** b : {&obj->sendBuf, &obj->recvBuf, &obj->cryptBuf[0], &obj->cryptBuf[1], &obj->wireBuf,
                 &obj->recordBuf, &obj->scratch})
    ok = ok && (*b = static_cast<u8*>(MemoryAlloc(QFM_RECORD_SIZE, 3))) != nullptr;
  ok = ok && (obj->batch = static_cast<u8*>(MemoryAlloc(QFM_RECORD_SIZE, 5))) != nullptr;
  ok = ok && (obj->lock = K3HlpSemAlloc()) != 0;
  if (!ok) {
    FreeNow(obj);
    return nullptr;
  }
  for (QfmDcb* b : {&obj->block[0], &obj->block[1], &obj->block[2], &obj->block[3], &obj->config,
                    &obj->cryptAlloc[0], &obj->cryptAlloc[1], &obj->compAlloc[0], &obj->compAlloc[1]})
    b->owner = obj;
  obj->post = post;
  obj->owner = owner;
  return obj;
}

u16 CommObjInit(QfmCommObj** out, QfmSessionPost post, const char* peer, u8 level, u32 cryptValue,
                void* owner) {
  *out = nullptr;
  QfmCommObj* obj = CommObjCreate(post, level, cryptValue, owner);
  if (obj == nullptr) return 3;
  DCB* d = &obj->block[0].dcb;
  d->DCbPostRoutine = CommObjPost;
  if (peer == nullptr) {
    *out = obj;
    CommObjListen(obj);
    return 0;
  }
  obj->requestForm = 1;
  if (std::strlen(peer) == 18 && std::memcmp(peer, "0ktl", 4) == 0) {
    StringToKtlAddr(&obj->callAddr, peer);
  } else if (strcasecmp(peer, "QFM-LOCAL") == 0) {
    std::memset(&obj->callAddr, 0, sizeof obj->callAddr);
    obj->callAddr.KtlNet = KTL_NET_LOCAL;
  } else {
    obj->queryBuf = static_cast<u8*>(MemoryAlloc(kQueryBuffer, 3));
    if (obj->queryBuf == nullptr) {
      FreeNow(obj);
      return 3;
    }
    u8* q = obj->queryBuf;
    Put16(q + 3, 102);
    Put16(q + 26, 0x1FF);
    Put16(q + 28, 32);
    Put16(q + 30, 3);
    u8 name[32];
    std::memset(name, ' ', 32);
    std::memcpy(name, peer, strnlen(peer, 32));
    ConvertToKTLName(name);
    std::memcpy(q + 32, name, 32);
    std::memset(d, 0, sizeof *d);
    DcbSetU8(d, 8, 1);
    DcbSetU16(d, DCB_POS_RPC_TIMEOUT, 36);
    DcbSetU8(d, DCB_POS_RPC_TRIES, 3);
    DcbSetU16(d, DCB_POS_RPC_CAPACITY, kQueryBuffer);
    d->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    d->DCbBuffer = q;
    d->DCbBufLen = 26 + 102;
    d->DCbPostRoutine = CommObjPost;
    *out = obj;
    KtlSubmit(d);
    return 0;
  }
  *out = obj;
  if (!AllocRpcAndSubmit(obj)) {
    *out = nullptr;
    FreeNow(obj);
    return 3;
  }
  return 0;
}

u8 CommObjListen(QfmCommObj* obj) {
  DCB* d = &obj->block[0].dcb;
  std::memset(d, 0, sizeof *d);
  d->DCbCmd = DCB_CMD_LISTEN_SPECIFIC;
  QfmServiceName(&d->DCbLocalName);
  d->DCbPostRoutine = CommObjPost;
  return KtlSubmit(d);
}

void CommObjFillQfmRpc(QfmCommObj* obj, DCB* dcb) {
  if (obj->rpcBuf == nullptr) obj->rpcBuf = static_cast<u8*>(MemoryAlloc(kRpcBuffer, 3));
  if (obj->rpcBuf != nullptr) BuildRpcRequest(obj, dcb);
}

u16 CommObjTakeKey(QfmCommObj* obj) {
  if (!((obj->peerCrypt[2] & 1) && (obj->ownCrypt[2] & 1))) return 0;
  KelKeyRequest r;
  // The label of keys for a named session: four times "KTL3SPEC", then the
  // service's transport name.
  for (int i = 0; i < 4; ++i) std::memcpy(r.purpose + 8 * i, "KTL3SPEC", 8);
  KtlName name;
  QfmServiceName(&name);
  std::memcpy(r.purpose + 32, name.KtlNameBytes, KTL_NAME_LEN);
  u8 peer[8];
  std::memcpy(peer, &obj->callAddr, 8);
  r.sender = peer;
  r.flags = 1;
  r.choice = 3;
  const u16 rc = KelKeyClientGetKey(&r);
  if (rc == 0) obj->cryptValue = r.handle;
  return rc;
}

void CommObjCall(QfmCommObj* obj) {
  DCB* d = &obj->block[0].dcb;
  std::memset(d, 0, sizeof *d);
  d->DCbCmd = DCB_CMD_CALL;
  QfmServiceName(&d->DCbLocalName);
  QfmServiceName(&d->DCbRemoteName);
  DcbSetU8(d, DCB_POS_CALL_DIRECT, 1);
  std::memcpy(reinterpret_cast<u8*>(d) + DCB_POS_CALL_DIRECTADDR, &obj->callAddr, 8);
  d->DCbPostRoutine = CommObjPost;
  KtlSubmit(d);
}

bool CommObjTakeRpcAnswer(QfmCommObj* obj, const u8* answer, u16 length) {
  // The answer packet must have arrived whole and hold at least the crypt
  // block's version and flag word.
  if (length < kAnswerData) return false;
  const u16 data = Get16(answer + kAnswerLenPos);
  if (data < 5 + 6 || static_cast<size_t>(kAnswerAt) + 26 + data > length) return false;
  size_t n = data - 5u;
  if (n > QFM_CRYPT_BLOCK) n = QFM_CRYPT_BLOCK;
  std::memset(obj->peerCrypt, 0, QFM_CRYPT_BLOCK);
  std::memcpy(obj->peerCrypt, answer + kAnswerData, n);
  if (Get16(obj->peerCrypt) == 0x100) std::memset(obj->peerCrypt + 2, 0, QFM_CRYPT_BLOCK - 2);
  return true;
}

void CommObjPost(DCB* dcb) {
  QfmCommObj* obj = reinterpret_cast<QfmDcb*>(dcb)->owner;
  if (obj == nullptr) return;
  switch (dcb->DCbCmd) {
    case DCB_CMD_HANGUP:
      // A stream that closes posts its other blocks after its hang-up: the
      // object stays until the last of them is back.
      if (obj->hangupsDone.fetch_add(1) == 1) {
        obj->releaseAfterBlocks = 1;
        if (!BlocksPending(obj) && obj->releaseAfterBlocks.exchange(0)) Release(obj);
      }
      return;
    case DCB_CMD_CALL_REMOTE_PROC: {
      u8* b = static_cast<u8*>(dcb->DCbBuffer);
      if (b != nullptr && b == obj->queryBuf) {
        if (dcb->DCbRetCode == 0) {
          const u16 answers = DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED);
          if (answers == 1 && dcb->DCbBufLen >= kQueryAddrPos + 8) {
            std::memcpy(&obj->callAddr, b + kQueryAddrPos, 8);
            kyuFree(&obj->queryBuf);
            if (AllocRpcAndSubmit(obj)) return;
            dcb->DCbRetCode = 3;
          } else {
            dcb->DCbRetCode = answers == 0 ? KTLRC_NAME_NOT_FOUND
                              : answers == 1 ? kRcRecordRefused
                                             : KTLRC_NAME_REGISTERED;
          }
        }
        if (obj->queryBuf != nullptr) kyuFree(&obj->queryBuf);
      } else if (b != nullptr && b == obj->rpcBuf) {
        if (dcb->DCbRetCode == 0) {
          if (DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) == 0)
            dcb->DCbRetCode = KTLRC_NAME_NOT_FOUND;
          else if (!CommObjTakeRpcAnswer(obj, b, dcb->DCbBufLen))
            dcb->DCbRetCode = kRcRecordRefused;
        }
        kyuFree(&obj->rpcBuf);
        if (obj->queryBuf != nullptr) kyuFree(&obj->queryBuf);
      }
      dcb->DCbBuffer = nullptr;
      break;
    }
    case DCB_CMD_STREAM_ALLOC:
      // The new stream becomes the top of its side.
      if (dcb->DCbRetCode == 0) {
        if (dcb == &obj->compAlloc[0].dcb) obj->block[1].dcb.DCbPort = dcb->DCbPort;
        if (dcb == &obj->compAlloc[1].dcb) obj->block[0].dcb.DCbPort = dcb->DCbPort;
      }
      break;
    case DCB_CMD_RECEIVE:
      if (dcb->DCbRetCode != 0 || dcb != &obj->block[1].dcb) break;
      if (!obj->receivingBody) {
        const u16 length = Get16(obj->recvBuf + 2);
        if (length == 0) break;
        // A record longer than the buffer's body ends the session.
        if (length > QFM_BODY_MAX) {
          QfmLogU32("MEMORY OVERWRITE : %i", length, 16);
          dcb->DCbRetCode = kRcRecordRefused;
          break;
        }
        obj->receivingBody = 1;
        dcb->DCbBuffer = obj->recvBuf + QFM_HEADER_SIZE;
        dcb->DCbBufLen = length;
        DcbSetU8(dcb, 8, 0);
        KTL3(dcb);
        return;
      }
      obj->receivingBody = 0;
      dcb->DCbBuffer = obj->recvBuf;
      dcb->DCbBufLen = static_cast<u16>(dcb->DCbBufLen + QFM_HEADER_SIZE);
      break;
    default:
      break;
  }
  if (obj->releaseAfterBlocks && !BlocksPending(obj) && obj->releaseAfterBlocks.exchange(0)) {
    Release(obj);
    return;
  }
  if (obj->hangupsDone.load() > 0 ||
      (obj->hangingUp && dcb->DCbRetCode == KTLRC_SESSION_CLOSED))
    return;
  PassOn(obj, dcb);
}

void CommObjTakePeer(QfmCommObj* obj) {
  void* session = obj->block[0].dcb.DCbPort;
  if (session == nullptr) return;
  u16 number;
  std::memcpy(&number, session, 2);
  if (number < KTL_PORT_STREAM_FIRST) obj->peerAddr = static_cast<KyCb*>(session)->KyPeer;
}

bool CommObjOwnPort(const QfmCommObj* obj, u8* port) {
  void* session = obj->block[0].dcb.DCbPort;
  if (session == nullptr) return false;
  u16 number;
  std::memcpy(&number, session, 2);
  if (number == 0 || number >= KTL_PORT_STREAM_FIRST) return false;
  // Session ports are numbered 4 to 255.
  *port = static_cast<u8>(static_cast<KyCb*>(session)->KyPort);
  return true;
}

namespace {
struct LocalCaller {
  u8 port;
  KtlAddr guest;
  const void* owner;
};
std::mutex gLocalCallersLock;
std::vector<LocalCaller> gLocalCallers;
}  // namespace

void QfmLocalCallerAdd(u8 port, const KtlAddr& guest, const void* owner) {
  std::lock_guard<std::mutex> g(gLocalCallersLock);
  for (LocalCaller& c : gLocalCallers)
    if (c.port == port) {
      c = LocalCaller{port, guest, owner};
      return;
    }
  gLocalCallers.push_back(LocalCaller{port, guest, owner});
}

void QfmLocalCallerRemove(const void* owner) {
  std::lock_guard<std::mutex> g(gLocalCallersLock);
  for (size_t i = 0; i < gLocalCallers.size(); ++i)
    if (gLocalCallers[i].owner == owner) {
      gLocalCallers.erase(gLocalCallers.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

bool QfmLocalCallerGuest(u8 port, KtlAddr* guest) {
  std::lock_guard<std::mutex> g(gLocalCallersLock);
  for (const LocalCaller& c : gLocalCallers)
    if (c.port == port) {
      *guest = c.guest;
      return true;
    }
  return false;
}

void CommObjDetach(QfmCommObj* obj) {
  obj->post = nullptr;
  while (obj->posting.load() != 0) K3HlpSleep(1);
}

u16 CommObjMakeStream(QfmCommObj* obj, u8 flag) {
  void* session = obj->block[0].dcb.DCbPort;
  CommObjTakePeer(obj);
  for (int i = 1; i < 4; ++i) {
    std::memset(&obj->block[i].dcb, 0, sizeof(DCB));
    obj->block[i].dcb.DCbPort = session;
    obj->block[i].dcb.DCbPostRoutine = CommObjPost;
  }
  obj->streamsMade = 1;
  if ((obj->peerCrypt[2] & 1) && (obj->ownCrypt[2] & 1)) {
    for (int dir = 1; dir >= 0; --dir) {
      DCB* a = &obj->cryptAlloc[dir].dcb;
      std::memset(a, 0, sizeof *a);
      a->DCbCmd = DCB_CMD_STREAM_ALLOC;
      a->DCbPort = session;
      DcbSetU8(a, K3DCB_POS_TYPE, K3STREAM_CRYPT);
      DcbSetU8(a, K3DCB_POS_DIRECTION, static_cast<u8>(dir));
      DcbSetU32(a, K3DCB_POS_KEYHANDLE, obj->cryptValue);
      a->DCbBuffer = obj->cryptBuf[dir];
      KTL3(a);
      (dir == 1 ? obj->block[0] : obj->block[1]).dcb.DCbPort = a->DCbPort;
    }
  } else {
    obj->block[1].dcb.DCbPort = session;
  }
  DCB* r = &obj->compAlloc[0].dcb;
  std::memset(r, 0, sizeof *r);
  r->DCbCmd = DCB_CMD_STREAM_ALLOC;
  r->DCbPort = obj->block[1].dcb.DCbPort;
  DcbSetU8(r, K3DCB_POS_TYPE, K3STREAM_COMPRESS);
  DcbSetU8(r, K3DCB_POS_DIRECTION, 0);
  DcbSetU32(r, K3DCB_POS_CIRSIZE, flag ? 0x500000 : 0);
  r->DCbBuffer = obj->recvBuf;
  r->DCbPostRoutine = CommObjPost;
  KTL3(r);
  DCB* s = &obj->compAlloc[1].dcb;
  std::memset(s, 0, sizeof *s);
  s->DCbCmd = DCB_CMD_STREAM_ALLOC;
  s->DCbPort = obj->block[0].dcb.DCbPort;
  DcbSetU8(s, K3DCB_POS_TYPE, K3STREAM_COMPRESS);
  DcbSetU8(s, K3DCB_POS_PARM, obj->level);
  DcbSetU8(s, K3DCB_POS_DIRECTION, 1);
  s->DCbBuffer = obj->sendBuf;
  s->DCbPostRoutine = CommObjPost;
  KTL3(s);
  return 0;
}

void CommObjSetReceive(QfmCommObj* obj) {
  DCB* d = &obj->block[1].dcb;
  d->DCbCmd = DCB_CMD_RECEIVE;
  d->DCbBuffer = obj->recvBuf;
  d->DCbBufLen = QFM_HEADER_SIZE;
  DcbSetU8(d, 8, 0);
  obj->receivingBody = 0;
  d->DCbPostRoutine = CommObjPost;
  KTL3(d);
}

bool CommObjSend(QfmCommObj* obj, u8 final) {
  DCB* d = &obj->block[0].dcb;
  d->DCbCmd = final ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND;
  const u16 code = Get16(obj->sendBuf), length = Get16(obj->sendBuf + 2);
  const u32 total = code == QFM_ENDBATCH ? QFM_HEADER_SIZE : length + 4u;
  if (total > QFM_RECORD_SIZE) {
    QfmLog(" qfmqfmqfm !!!! MEMORY OVERWRITE !!!! ", 16);
    return false;
  }
  if (code == QFM_ENDBATCH) Put16(obj->sendBuf + 2, 0);
  if (code != QFM_ENDBATCH) obj->sendCount.fetch_add(1);
  Rearm(obj);
  return PackAndSubmit(obj, static_cast<u16>(total), true);
}

bool CommObjAddSndBuffer(QfmCommObj* obj, u16 code, const void* data, u16 length) {
  K3HlpSerializeAccess(obj->lock);
  const bool fits = obj->batchFill + 4u + length <= QFM_RECORD_SIZE;
  if (fits) {
    Put16(obj->batch + obj->batchFill, code);
    Put16(obj->batch + obj->batchFill + 2, length);
    if (length > 0) std::memcpy(obj->batch + obj->batchFill + 4, data, length);
    obj->batchFill = static_cast<u16>(obj->batchFill + 4 + length);
    if (code == QFM_ENDBATCH) obj->endOfBatch = 1;
  } else {
    QfmLogU32("!!!! CommObjAddSndBuffer buffer overflow : %i !!!!", obj->batchFill, 16);
  }
  K3HlpGiveUpSerialization(obj->lock);
  return fits;
}

u16 CommObjBatchFill(QfmCommObj* obj) {
  K3HlpSerializeAccess(obj->lock);
  const u16 fill = obj->batchFill;
  K3HlpGiveUpSerialization(obj->lock);
  return fill;
}

void CommObjSendBuffer(QfmCommObj* obj) {
  DCB* d = &obj->block[0].dcb;
  if (d->DCbRetCode != 0) return;
  K3HlpSerializeAccess(obj->lock);
  if (obj->levelWanted != obj->levelConfigured) {
    QfmLog("QFM:Changing compression due to file extension");
    obj->levelConfigured = obj->levelWanted;
    SubmitStreamConfig(obj, obj->levelWanted);
  }
  if (obj->batchFill == 0) {
    K3HlpGiveUpSerialization(obj->lock);
    return;
  }
  const u16 fill = obj->batchFill;
  std::memcpy(obj->sendBuf, obj->batch, fill);
  obj->batchFill = 0;
  d->DCbCmd = obj->endOfBatch ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND;
  obj->endOfBatch = 0;
  obj->sendCount.fetch_add(1);
  K3HlpGiveUpSerialization(obj->lock);
  Rearm(obj);
  PackAndSubmit(obj, fill, true);
}

void CommObjSendTimeout(QfmCommObj* obj) {
  K3HlpSerializeAccess(obj->lock);
  if (obj->batchFill == 0 && obj->block[0].dcb.DCbRetCode == 0) {
    Put16(obj->sendBuf, QFM_ENDBATCH);
    Put16(obj->sendBuf + 2, 0);
    CommObjSend(obj, 1);
  } else {
    Rearm(obj);
  }
  K3HlpGiveUpSerialization(obj->lock);
}

void CommObjFillInitInfo(QfmRecord* rec, u8 sessionKind, u8 level) {
  rec->code = QFM_INITINFO;
  rec->length = sizeof(QfmInitInfo);
  auto* info = reinterpret_cast<QfmInitInfo*>(rec->body);
  info->version = 0x100;
  info->osKind = 0;
  info->sessionKind = sessionKind;
  info->compression = level;
  info->rights = 0x1401;
  info->timeBias = 0;
  info->systemDrive = 0;
  info->extensions = 3;
}

void CommObjQueryVersion(QfmCommObj* obj, u8 sessionKind, u8 level) {
  auto* rec = reinterpret_cast<QfmRecord*>(obj->sendBuf);
  std::memset(rec, 0, sizeof(QfmInitInfo) + 4);
  CommObjFillInitInfo(rec, sessionKind, level);
  CommObjSend(obj, 1);
}

void CommObjSetComp(QfmCommObj* obj, u8 level) { SubmitStreamConfig(obj, level); }

void CommObjSetOrgComp(QfmCommObj* obj, u8 level) {
  if (level == obj->level) return;
  SubmitStreamConfig(obj, level);
  obj->level = obj->levelConfigured = obj->levelWanted = level;
}

bool CommObjSendLen(QfmCommObj* obj, u16 length) {
  obj->block[0].dcb.DCbCmd = DCB_CMD_SEND;
  obj->sendCount.fetch_add(1);
  CommObjTimeoutSendUpdate(obj);
  return PackAndSubmit(obj, length, false);
}

void CommObjHangup(QfmCommObj* obj) {
  if (obj == nullptr) return;
  if (obj->hangingUp) return;  // the hang-ups under way free the object once they complete
  obj->hangingUp = 1;
  if (obj->streamsMade) {
    RefsOf(obj)->count.fetch_add(1);  // held by the two HANGUP blocks
    DCB* h2 = &obj->block[2].dcb;
    DCB* h3 = &obj->block[3].dcb;
    void* sendTop = obj->block[0].dcb.DCbPort;
    void* recvTop = obj->block[1].dcb.DCbPort;
    std::memset(h2, 0, sizeof *h2);
    std::memset(h3, 0, sizeof *h3);
    h2->DCbCmd = h3->DCbCmd = DCB_CMD_HANGUP;
    h2->DCbPostRoutine = h3->DCbPostRoutine = CommObjPost;
    h2->DCbPort = sendTop;
    h3->DCbPort = recvTop;
    KTL3(h2);
    KTL3(h3);
    return;
  }
  // No session yet: a pending call or listen is cancelled; its completion
  // is not passed on.
  if (obj->block[0].dcb.DCbRetCode == KTLRC_PENDING) {
    DCB* c = &obj->block[2].dcb;
    std::memset(c, 0, sizeof *c);
    c->DCbCmd = DCB_CMD_CANCEL;
    c->DCbBuffer = &obj->block[0].dcb;
    obj->post = nullptr;
    KtlSubmit(c);
  }
}

void CommObjFree(QfmCommObj* obj) {
  if (obj == nullptr) return;
  if (obj->inUse) {
    obj->releasePending = 1;
    return;
  }
  // Nothing is passed on to the owner once it let go.
  obj->post = nullptr;
  Release(obj);
}

int CommObjCryptSupport() { return 1; }

bool CommObjAlignRecv(QfmCommObj* obj, const DCB* dcb, QfmRecord* out) {
  return QfmUnpackRecord(out, static_cast<const u8*>(dcb->DCbBuffer), dcb->DCbBufLen, 1) >= 0 &&
         obj != nullptr;
}

// ---------------------------------------------------------------------------
// Execution objects.

namespace {

// The identity the process started with, taken while loading, when only
// its first thread runs and no thread works as a guest's user yet.
struct StartIdentity {
  u32 uid, gid;
  std::vector<u32> groups;
};
const StartIdentity& ProcessStartIdentity() {
  static const StartIdentity start = [] {
    auto& ids = platform::identity::Identity();
    return StartIdentity{ids.EffectiveUid(), ids.EffectiveGid(), ids.SupplementaryGroups()};
  }();
  return start;
}
[[maybe_unused]] const StartIdentity& gTakenAtLoad = ProcessStartIdentity();

// A new thread carries the identity of the thread that made it. A session's
// thread made by a thread that works as a guest's user (the host's own file
// manager called from a copy session) would carry that user into a session
// of another peer, and could not switch to its own peer's user; it starts
// as the process instead. The user id goes first: it gives back the right
// to switch the groups.
bool TakeProcessIdentity() {
  const StartIdentity& start = ProcessStartIdentity();
  auto& ids = platform::identity::Identity();
  if (ids.EffectiveUid() == start.uid && ids.EffectiveGid() == start.gid &&
      ids.SupplementaryGroups() == start.groups)
    return true;
  return ids.SetEffectiveUid(start.uid) && ids.SetEffectiveGid(start.gid) &&
         ids.SetSupplementaryGroups(start.groups);
}

void ExecThread(void* argument) {
  auto* obj = static_cast<QfmExecObj*>(argument);
  // A caller on the own net is one of this host's copy sessions: whose user
  // its session takes is known only once it starts (`ExecObjTakeUser`), so
  // the thread starts without one.
  const bool ownNet = obj->peer.KtlNet == KTL_NET_LOCAL;
  // A thread that could not leave its maker's identity gets no user.
  if (!TakeProcessIdentity() || (!ownNet && PostUserThreadRights(&obj->peer) != 0)) {
    obj->state = 3;
    QfmLog("\r\nQFM ExecObjThread()>User has no \"root's\" right!", 8);
  } else if (ownNet) {
    obj->userLater = 1;
    obj->state = 3;
  } else {
    obj->state = 1;
  }
  for (;;) {
    K3HlpSerializeAccess(obj->lock);
    if (obj->stop) break;
    obj->busy = 1;
    obj->work(obj->argument);
    obj->busy = 0;
    if (obj->stop) break;
  }
  const bool release = obj->hangupAtEnd != 0;
  obj->state = 2;
  if (release) {
    K3HlpSemFree(obj->lock);
    obj->~QfmExecObj();
    kyuFree(&obj);
  }
}

}  // namespace

QfmExecObj* ExecObjInit(void (*work)(void*), void* argument, const KtlAddr* peer) {
  void* mem = K3HlpMemoryAlloc(sizeof(QfmExecObj), 5);
  if (mem == nullptr) return nullptr;
  auto* obj = new (mem) QfmExecObj();
  obj->work = work;
  obj->argument = argument;
  if (peer != nullptr) obj->peer = *peer;
  obj->lock = K3HlpSemAlloc();
  if (obj->lock == 0) {
    obj->~QfmExecObj();
    kyuFree(&obj);
    return nullptr;
  }
  K3HlpInitSerialization(obj->lock);
  if (KTLBeginThread(ExecThread, 20480, obj) == 0xFFFFFFFFu) {
    K3HlpSemFree(obj->lock);
    obj->~QfmExecObj();
    kyuFree(&obj);
    return nullptr;
  }
  while (obj->state == 0) K3HlpSleep(10);
  return obj;
}

void ExecObjPost(QfmExecObj* obj) {
  if (obj != nullptr) K3HlpGiveUpSerialization(obj->lock);
}

bool ExecObjTakeUser(QfmExecObj* obj, const KtlAddr* peer) {
  // Only a thread that started without a user for this can take one, once.
  if (!obj->userLater) return false;
  obj->userLater = 0;
  if (PostUserThreadRights(peer) != 0) return false;
  obj->peer = *peer;
  obj->state = 1;
  return true;
}

void ExecObjHangup(QfmExecObj* obj) {
  if (obj == nullptr) return;
  obj->stop = 1;
  while (obj->state == 1 || obj->state == 3) {
    K3HlpGiveUpSerialization(obj->lock);
    K3HlpSleep(10);
  }
  K3HlpSemFree(obj->lock);
  obj->~QfmExecObj();
  kyuFree(&obj);
}

void ExecObjPostGlobal() {}

// ---------------------------------------------------------------------------
// Keep-alive table.

void CommObjTimeoutAdd(QfmCommObj* obj, QfmExecObj* exec) {
  K3HlpSerializeAccess(gQfm.timeoutLock);
  bool added = false;
  for (QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm == nullptr) {
      e.comm = obj;
      e.exec = exec;
      e.deadline = gQfm.tick + QFM_TIMEOUT_TICKS;
      added = true;
      break;
    }
  K3HlpGiveUpSerialization(gQfm.timeoutLock);
  if (!added) QfmLog(" QFM:CommObjTimeoutAdd array overflow ", 8);
}

void CommObjTimeoutRemove(QfmCommObj* obj) {
  if (gQfm.timeoutLock == 0) return;
  K3HlpSerializeAccess(gQfm.timeoutLock);
  for (QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm == obj) e = QfmTimeoutEntry{};
  K3HlpGiveUpSerialization(gQfm.timeoutLock);
}

void CommObjTimeoutSendUpdate(QfmCommObj* obj) { Rearm(obj); }

void QfmKeepAlive() {
  if (gQfm.timeoutLock == 0) return;
  K3HlpSerializeAccess(gQfm.timeoutLock);
  ++gQfm.tick;
  for (QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm != nullptr && e.deadline == gQfm.tick) {
      e.comm->timedOut = 1;
      ExecObjPost(e.exec);
      e.deadline = gQfm.tick + QFM_TIMEOUT_TICKS;
    }
  K3HlpGiveUpSerialization(gQfm.timeoutLock);
}

u32 QfmSendCount(const u8 station[6]) {
  u32 sum = 0;
  K3HlpSerializeAccess(gQfm.timeoutLock);
  for (const QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm != nullptr && std::memcmp(e.comm->peerAddr.KtlStation, station, 6) == 0)
      sum += e.comm->sendCount.load();
  K3HlpGiveUpSerialization(gQfm.timeoutLock);
  return sum == 0 ? 0xFFFFFFFFu : sum;
}
