// KEL1 RPC client: encrypted level-2 remote procedure calls.
#include "ktl/kel/kel1_rpcc.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_align_rpc.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"

u64 KEL1RPC_Main = 0;

namespace {

constexpr u32 kHead = 26;    // transport part of an RPC record
constexpr u32 kSlack = 160;  // room the raw layer writes behind a message
constexpr u32 kMaxDecBytes = 65520;

u8* HeadOf(KEL1RPCCall* c) {
  return reinterpret_cast<u8*>(c) + KEL1RPCC_HEAD;
}
u8* DataOf(KEL1RPCCall* c) {
  return HeadOf(c) + 32;
}
u8* RecordOf(DCB* dcb) {
  return static_cast<u8*>(dcb->DCbBuffer);
}
u32 RequestLength(const u8* record) {
  return kHead + KelGetU16(record + 3);
}
u16 ErrorOf(const KEL1RawHdr& h) {
  return h.error != 0 ? h.error : KELERR_UNSPECIFIED;
}

// The call is freed (wiped first) when its last reference goes: the one it
// holds until it is finished, and the one of a short-form submit that is
// still running (the transport reads the embedded block after its post may
// have run on another thread).
void FreeCall(KEL1RPCCall* c) {
  if (__atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  const u32 size = c->size;
  KEL0MemBurnAsCall(c, size);
  free(c);
}

// The decryption context leaves the call: the key is given up (its chain
// or family is killed) or the context is parked for the next call.
void ReleaseDec(KEL1RPCCall* c, bool giveUp) {
  if (c->dec == nullptr) return;
  KEL1RawHdr* h = &c->dec->h;
  c->dec = nullptr;
  if (giveUp)
    KEL2CKEL1getNext(&h, 0, 1, c->layer);
  else
    KEL2CKEL1park(h, 1, c->layer);
}

void LogError(u16 code) {
  KyTestPrintf(0, 1, "\nKEL1RPCC Error %u\n", code);
}

// The attempt failed with code: the same record goes out again while sends
// are left, else the call is finished.
void AttemptFailed(KEL1RPCCall* c, u16 code) {
  if (c->retries == 0) {
    KEL1RPCC_PostResult(c, code);
    return;
  }
  --c->retries;
  const u16 sendCode = KEL1RPCC_ReallySubmit(c);
  if (sendCode != 0) KEL1RPCC_PostResult(c, sendCode);
  // else: the post of the new send owns the call (it may be gone already)
}

void Succeeded(KEL1RPCCall* c) {
  DCB* org = c->org;
  ReleaseDec(c, false);  // normally released by the decryption already
  FreeCall(c);
  KEL1RPCC_PostOrgDcb(org, 0);
}

KEL1RPCCall* CallOfDcb(DCB* dcb) {
  return reinterpret_cast<KEL1RPCCall*>(reinterpret_cast<u8*>(dcb) - offsetof(KEL1RPCCall, dcb));
}

}  // namespace

u8 KEL1RPCC_MapCode(u16 code) {
  if (code < 255) return u8(code);
  if (code > 4400 && code < 4655) return u8(code - 4400);
  return KTLRC_SESSION_CLOSED;  // 10: any other failure
}

void KEL1RPCC_PostOrgDcb(DCB* dcb, u16 code) {
  dcb->DCbRetCode = KEL1RPCC_MapCode(code);
  if (dcb->DCbPostRoutine != nullptr) dcb->DCbPostRoutine(dcb);
}

void KEL1RPCC_PostResult(KEL1RPCCall* c, u16 code) {
  DCB* org = c->org;
  const bool giveUp = (RecordOf(org)[24] & 1) != 0;
  ReleaseDec(c, giveUp);
  FreeCall(c);
  DcbSetU16(org, DCB_POS_ANSWERS_RECEIVED, 0);
  org->DCbBufLen = 0;
  KEL1RPCC_PostOrgDcb(org, code != 0 ? code : KELERR_UNSPECIFIED);
}

u16 KEL1RPCC_Prepare(DCB* dcb, KEL1RPCCall** out, KelLayer* layer) {
  *out = nullptr;
  u8* rec = RecordOf(dcb);
  if (rec == nullptr || DcbGetU16(dcb, DCB_POS_ANSWERS_WANTED) != 1 ||
      DcbGetU8(dcb, DCB_POS_RPC_TRIES) == 0)
    return KELERR_BAD_ARGS;
  const u32 payload = KelGetU16(rec + 3);
  // The reply goes behind the request, so the block must say how much room
  // its buffer has (0 would mean: replies are counted, not stored).
  if (payload < 6 || payload > KEL1RPCC_MAX_PAYLOAD ||
      DcbGetU16(dcb, DCB_POS_RPC_CAPACITY) < RequestLength(rec))
    return KELERR_BAD_ARGS;
  const KelKeyHandle handle = KelGetU32(rec + 20);
  if (handle < 256) return KELERR_BAD_ARGS;

  KEL1RawHdr* encH = nullptr;
  KEL1RawHdr* decH = nullptr;
  KEL1RPCCall* c = nullptr;
  u16 code = KEL2CKEL1getNext(&encH, handle, 0, layer);
  if (code == 0) code = KEL2CKEL1getNext(&decH, handle, 1, layer);
  do {
    if (code != 0) break;
    auto* enc = reinterpret_cast<KEL1RawEncCtx*>(encH);
    auto* dec = reinterpret_cast<KEL1RawCtx*>(decH);
    const i32 needEnc = KEL1RawNeedInt(enc->h.set, payload + 2);
    const i32 needDec = KEL1RawNeedInt(dec->h.set, payload + 2);
    const u32 units = u32(std::max(needEnc, needDec));
    if (units >= 0xFFF1) {
      code = KELERR_TOO_LARGE;
      break;
    }
    const bool longForm = units > KEL1RPCC_SHORT_UNITS;
    const u32 size = longForm ? units * 32 + 512 : units * 64 + 576;
    c = static_cast<KEL1RPCCall*>(calloc(1, size));
    if (c == nullptr) {
      code = KELERR_MEM;
      break;
    }
    c->size = size;
    c->refs = 1;
    c->layer = layer;
    // The plain text: request bytes 24 and 25, then the record in wire form.
    u8* block = DataOf(c);
    block[8] = rec[24];
    block[9] = rec[25];
    u8* cursor = block + 10;
    if (!K3HlpAlignRpc(rec, payload - 6, cursor, 0, payload)) {
      code = KELERR_TOO_LONG;
      break;
    }
    const u32 plain = u32(cursor - (block + 8));
    // The reply is decrypted at the unit counter this message is sent with.
    dec->h.counter = enc->h.counter;
    c->counter = dec->h.counter;
    c->lastAccepted = dec->h.lastAccepted;
    c->check = u16(dec->h.counter);
    if (!KEL1RawEncryptIV(enc)) {
      code = ErrorOf(enc->h);
      break;
    }
    const u32 sent = KEL1RawEncrypt(enc, block, u16(plain));
    if (sent == 0) {
      code = ErrorOf(enc->h);
      break;
    }
    const u32 decUnits = u32(KEL1RawNeedInt(dec->h.set, plain));
    if (decUnits * 32 > kMaxDecBytes) {
      code = KELERR_TOO_LARGE;
      break;
    }
    const u32 total = std::max(sent, decUnits);  // <= units: plain <= payload + 2
    memset(block + sent * 32, 0, (total - sent) * 32);
    u32 remote = 0;
    if (KEL2CGetRemoteHandle(handle, &remote, layer) != 0 || remote < 256) {
      code = KELERR_BAD_HANDLE;
      break;
    }
    c->org = dcb;
    c->dec = dec;
    c->remote = remote;
    c->units = u16(total);
    c->longForm = longForm ? 1 : 0;
    c->retries = u8(DcbGetU8(dcb, DCB_POS_RPC_TRIES) - 1);
    c->stack = KtlCur();
    memcpy(c->peer, rec + 10, 8);
    u8* head = HeadOf(c);
    if (longForm) {
      KelPutU16(head, 0x0200);
      KelPutU32(head + 4, remote);
      KelPutU16(head + 8, c->check);
    } else {
      memcpy(head, rec, 32);
      KelPutU16(head + 3, u16(total * 32 + 6));
      head[26] = KEL1RPCC_RPC_ID;
      head[27] = KEL1RPCC_SUB;
      KelPutU16(head + 28, c->check);
      KelPutU16(head + 30, u16(remote));
    }
    KEL2CKEL1park(encH, 0, layer);
    *out = c;
    return 0;
  } while (false);
  // Both states go back; that kills the key's chain or family.
  if (encH != nullptr) KEL2CKEL1getNext(&encH, 0, 0, layer);
  if (decH != nullptr) KEL2CKEL1getNext(&decH, 0, 1, layer);
  if (c != nullptr) FreeCall(c);
  return code != 0 ? code : KELERR_UNSPECIFIED;
}

u16 KEL1RPCC_ReallySubmit(KEL1RPCCall* c) {
  if (c->longForm) {
    // The chunking client posts before it returns 0; a non-zero return
    // means no post.
    return KEL2CPk_SendRPCPacket(c->peer, KELMSG_KEL1RPC, c, HeadOf(c), c->units + 1u,
                                 DcbGetU16(c->org, DCB_POS_RPC_TIMEOUT), 1, KEL1RPCC_Kel2PkPost,
                                 c->layer);
  }
  DCB* d = &c->dcb;
  memset(d, 0, sizeof(*d));
  const u32 requestLength = 32 + 32u * c->units;
  d->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d->DCbBuffer = HeadOf(c);
  d->DCbBufLen = u16(requestLength);
  d->DCbPostRoutine = KEL1RPCC_Ktl2Post;
  DcbSetU16(d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(d, DCB_POS_RPC_TIMEOUT, DcbGetU16(c->org, DCB_POS_RPC_TIMEOUT));
  DcbSetU8(d, DCB_POS_RPC_TRIES, 1);
  // Room for a reply of one unit more than the request (refused later, but
  // seen); the raw layer's slack lies behind it.
  DcbSetU16(d, DCB_POS_RPC_CAPACITY, u16(2 * requestLength + 32));
  __atomic_add_fetch(&c->refs, 1, __ATOMIC_ACQ_REL);
  const u32 posts = __atomic_load_n(&c->posts, __ATOMIC_ACQUIRE);
  u8 rc;
  {
    KtlStackScope scope(c->stack);
    rc = Ktl2Submit(d);
  }
  // The transport refuses without a post only when it is not open or has no
  // port left (3, 4); with any other code, or once a post has started (which
  // may have sent again and read another code), the post owns the call.
  const bool refused = (rc == KTLRC_INVALID_COMMAND || rc == KTLRC_NO_PORT) &&
                       __atomic_load_n(&c->posts, __ATOMIC_ACQUIRE) == posts;
  FreeCall(c);
  return refused ? u16(rc + 4400) : 0;
}

u16 KEL1RPCC_Decrypt(KEL1RPCCall* c, u8* data, u32 units, const u8* replyRecord) {
  KEL1RawCtx* dec = c->dec;
  u16 code = 0;
  do {
    if (dec == nullptr) {
      code = KELERR_UNSPECIFIED;
      break;
    }
    if (!KEL1RawDecryptSave(dec) || !KEL1RawDecryptIV(dec)) {
      code = ErrorOf(dec->h);
      break;
    }
    const u32 need = KEL1RawDecryptB0(dec, data);
    if (need == 0) {
      code = ErrorOf(dec->h);
      break;
    }
    if (need > units || need > c->units) {
      code = KELERR_SHORT;
      break;
    }
    const i32 n = KEL1RawDecryptFinish(dec, data);
    if (n == -2) {
      code = ErrorOf(dec->h);
      break;
    }
    if (n < 8) {  // a control message, or no room for the RPC head
      code = KELERR_SHORT;
      break;
    }
    const u8* plain = data + 8;
    const u32 wire = u32(n) - 2;
    DCB* org = c->org;
    u8* rec = RecordOf(org);
    const u32 requestLength = RequestLength(rec);
    const u32 capacity = DcbGetU16(org, DCB_POS_RPC_CAPACITY);
    if (requestLength + kHead + wire > capacity) {
      code = KELERR_TOO_LONG;
      break;
    }
    u8* reply = rec + requestLength;
    memcpy(reply, replyRecord, kHead);
    KelPutU16(reply + 3, u16(wire));
    u8* cursor = const_cast<u8*>(plain + 2);
    if (!K3HlpAlignRpc(reply, wire - 6, cursor, 1, capacity - requestLength - kHead)) {
      code = KELERR_TOO_LONG;
      break;
    }
    DcbSetU16(org, DCB_POS_ANSWERS_RECEIVED, 1);
    org->DCbBufLen = u16(requestLength + RequestLength(reply));
    ReleaseDec(c, (rec[24] & 1) != 0 || (plain[0] & 1) != 0);
  } while (false);
  if (code != 0 && dec != nullptr) {
    if (!KEL1RawDecryptRestore(dec)) KyTestPrintf(0, 1, "\nFailed to restore decryption state!!\n");
    // The same reply may come again for the record sent again: the counters
    // go back to where this attempt started.
    dec->h.counter = c->counter;
    dec->h.lastAccepted = c->lastAccepted;
  }
  // The reply head sits right before its data in both forms.
  KEL0MemBurnAsCall(data - 32, 32 + units * 32 + kSlack);
  if (code != 0) LogError(code);
  return code;
}

void KEL1RPCC_Ktl2Post(DCB* dcb) {
  KEL1RPCCall* c = CallOfDcb(dcb);
  __atomic_add_fetch(&c->posts, 1, __ATOMIC_ACQ_REL);
  const u32 requestLength = 32 + 32u * c->units;
  u8* request = HeadOf(c);
  u8* reply = request + requestLength;
  u16 code = 0;
  u32 units = 0;
  do {
    if (dcb->DCbRetCode != 0) {
      code = u16(dcb->DCbRetCode + 4400);
      break;
    }
    const u32 length = dcb->DCbBufLen;
    if (DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) != 1 || length < requestLength + 32) {
      code = KELERR_SHORT;
      break;
    }
    const u32 payload = KelGetU16(reply + 3);
    if (payload < 6 || kHead + payload > length - requestLength) {
      code = KELERR_SHORT;
      break;
    }
    units = (payload - 6) / 32;
    if (units > c->units) {
      code = KELERR_TOO_LONG;
      break;
    }
    if (units == 0) {
      code = KELERR_SHORT;
      break;
    }
    // Only the station addressed may answer (the source address is at 18).
    static const u8 kNoStation[6] = {};
    const bool addressed = memcmp(request + 12, kNoStation, 6) != 0;
    if (reply[26] != KEL1RPCC_RPC_ID || reply[27] != KEL1RPCC_SUB ||
        KelGetU16(reply + 28) != c->check || KelGetU16(reply + 30) != u16(c->remote) ||
        (addressed && memcmp(reply + 20, request + 12, 6) != 0)) {
      code = KELERR_HANDLE_MISMATCH;
      break;
    }
  } while (false);
  if (code != 0) {
    LogError(code);
    AttemptFailed(c, code);
    return;
  }
  code = KEL1RPCC_Decrypt(c, reply + 32, units, reply);
  if (code != 0)
    AttemptFailed(c, code);
  else
    Succeeded(c);
}

void KEL1RPCC_Kel2PkPost(u16 code, u8* reply, u32 units, void* ctx, u8* replyRecord) {
  auto* c = static_cast<KEL1RPCCall*>(ctx);
  if (code == 0) {
    if (reply == nullptr || replyRecord == nullptr || units <= 1)
      code = KELERR_SHORT;
    else if (units > c->units + 1u)
      code = KELERR_TOO_LONG;
    else if (KelGetU16(reply) != 0x0200 || KelGetU16(reply + 2) != 0 ||
             KelGetU32(reply + 4) != c->remote || KelGetU16(reply + 8) != c->check)
      code = KELERR_HANDLE_MISMATCH;
    if (code != 0) LogError(code);
  }
  if (code == 0) code = KEL1RPCC_Decrypt(c, reply + 32, units - 1, replyRecord);
  if (code != 0)
    AttemptFailed(c, code);
  else
    Succeeded(c);
}

u8 KTL302(DCB* dcb, KelLayer* layer) {
  if (dcb == nullptr) return KTLRC_PENDING;
  dcb->DCbRetCode = KTLRC_PENDING;
  u16 code = KTLRC_INVALID_COMMAND;
  KEL1RPCCall* c = nullptr;
  if (dcb->DCbCmd == DCB_CMD_CALL_REMOTE_PROC) code = KEL1RPCC_Prepare(dcb, &c, layer);
  if (code != 0) {
    DcbSetU16(dcb, DCB_POS_ANSWERS_RECEIVED, 0);
    dcb->DCbBufLen = 0;
    KEL1RPCC_PostOrgDcb(dcb, code);
    return KTLRC_PENDING;
  }
  code = KEL1RPCC_ReallySubmit(c);
  if (code != 0) KEL1RPCC_PostResult(c, code);
  return KTLRC_PENDING;
}

bool KEL1RPCInitNew(KelLayer*) {
  KEL1RPC_Main = 0;
  return true;
}

void KEL1RPCDoneNew(KelLayer*) {
  KEL1RPC_Main = 0;
}
