// Level-3 streams: the stream table, the level-3 submit entry KTL3 and the
// stream mechanics (allocation, the user chain, the lower blocks that carry
// the transformed bytes to the port below, hang-up and release).
//
// Locking: every entry has its own numbered lock, held while its chain,
// circular buffer and engine are touched and released around every submit
// below and every user post. The search for a free entry and a port number
// and the release of an entry run under the state's allocation lock.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;

void Log(const char* text) {
  K3HlpWriteLog(M, T, text);
}
void LogU(const char* format, u32 v) {
  K3HlpWriteLogU32(M, T, format, v);
}

std::mutex g_regLock;
std::vector<std::pair<KtlStack*, K3OpenState*>> g_states;

const K3KelStreamOps* g_kel = nullptr;
K3Level2Link g_link{};

u8 Submit2(DCB* dcb) {
  return g_link.submit ? g_link.submit(dcb) : Ktl2Submit(dcb);
}

u16 PortNumber(const void* port) {
  u16 n;
  std::memcpy(&n, port, 2);
  return n;
}

void Lock(K3StreamEntry* e) {
  K3HlpSerializeAccess(e->sem);
}
void Unlock(K3StreamEntry* e) {
  K3HlpGiveUpSerialization(e->sem);
}

u8 LoadRc(const DCB* dcb) {
  return __atomic_load_n(&dcb->DCbRetCode, __ATOMIC_ACQUIRE);
}

bool InChain(DCB* head, const DCB* dcb) {
  for (DCB* p = head; p; p = p->DCbLink)
    if (p == dcb) return true;
  return false;
}

// The stream entry a port reference names, when it is an entry in use of a
// stream table of this process.
K3StreamEntry* FindEntry(void* port) {
  std::lock_guard<std::mutex> g(g_regLock);
  for (auto& s : g_states) {
    K3OpenState* st = s.second;
    auto* p = static_cast<K3StreamEntry*>(port);
    if (st->table && p >= st->table && p < st->table + st->count) return p->port ? p : nullptr;
  }
  return nullptr;
}

void StampLower(const K3StreamEntry* e, DCB* d) {
  DcbSetU32(d, DCB_POS_HANDLE_ID, e->lowerStampId);
  DcbSetU8(d, DCB_POS_HANDLE_KIND, e->lowerStampKind);
}

void FillLower(K3StreamEntry* e, K3StreamDcb* sd, u8 command) {
  DCB* d = &sd->dcb;
  std::memset(d->DCbParm, 0, sizeof d->DCbParm);
  d->DCbLink = nullptr;
  d->DCbCmd = command;
  d->DCbPort = e->lowerPort;
  StampLower(e, d);
  d->DCbPostRoutine = K3StreamPost;
  if (command == DCB_CMD_RECEIVE) {
    DcbSetU8(d, K3DCB_POS_TYPE, 1);
    DcbSetU16(d, 10, 0);
    d->DCbBufLen = e->lowerSize;
  }
}

// Submits one of the stream's own blocks below, on the stream's stack.
void SubmitLower(K3StreamEntry* e, DCB* dcb) {
  KtlStackScope scope(static_cast<KtlStack*>(e->owner->stack));
  KTL3(dcb);
}

// Resubmits the lower RECEIVE when it is idle and the circular buffer has
// room for a full lower block. Called with the entry lock held.
void RecvResubmit(K3StreamEntry* e) {
  if (e->closing || e->hangingUp || e->lower1.busy) return;
  if (K3HlpStreamCirFreeSpace(&e->cir) < e->lowerSize) {
    Log(" *BUFFER FULL* Let timeout do the thing... ");
    return;
  }
  FillLower(e, &e->lower1, DCB_CMD_RECEIVE);
  e->lower1.busy = 1;
  Unlock(e);
  SubmitLower(e, &e->lower1.dcb);
  Lock(e);
}

bool LowerIsStream(const K3StreamEntry* e) {
  return e->lowerPort && K3xStreamObject(PortNumber(e->lowerPort));
}

}  // namespace

// ---------------------------------------------------------------------------
// Seams.

void K3SetKelStreamOps(const K3KelStreamOps* ops) {
  __atomic_store_n(&g_kel, ops, __ATOMIC_RELEASE);
}
const K3KelStreamOps* K3GetKelStreamOps() {
  return __atomic_load_n(&g_kel, __ATOMIC_ACQUIRE);
}
bool K3KelRunning() {
  KtlGlobals* g = K3HlpGetGlobals();
  return g && g->kelInited;
}

void K3SetLevel2Link(const K3Level2Link* link) {
  g_link = link ? *link : K3Level2Link{};
}

// ---------------------------------------------------------------------------
// Open and close.

K3OpenState* K3Cur() {
  KtlStack* s = KtlCur();
  std::lock_guard<std::mutex> g(g_regLock);
  for (auto& p : g_states)
    if (p.first == s) return p.second;
  return nullptr;
}

u16 K3Open(GlopMain* glopMain) {
  KtlStack* s = KtlCur();
  {
    std::lock_guard<std::mutex> g(g_regLock);
    for (auto& p : g_states)
      if (p.first == s) return 400;
  }
  auto* st = new (std::nothrow) K3OpenState();
  if (!st) return 401;
  st->glop = glopMain;
  st->stack = s;
  st->count = glopMain ? glopMain->MaxStreamHandles : 0;
  if (st->count) {
    st->table = new (std::nothrow) K3StreamEntry[st->count]();
    if (!st->table) {
      delete st;
      return 401;
    }
  }
  std::lock_guard<std::mutex> g(g_regLock);
  g_states.emplace_back(s, st);
  KtlGlobals* kg = K3HlpGetGlobals();
  if (kg && !kg->k3OpenState) kg->k3OpenState = st;
  return 0;
}

void K3Close() {
  KtlStack* s = KtlCur();
  K3OpenState* st = nullptr;
  {
    std::lock_guard<std::mutex> g(g_regLock);
    for (auto it = g_states.begin(); it != g_states.end(); ++it) {
      if (it->first == s) {
        st = it->second;
        g_states.erase(it);
        break;
      }
    }
    KtlGlobals* kg = K3HlpGetGlobals();
    if (kg && st && kg->k3OpenState == st)
      kg->k3OpenState = g_states.empty() ? nullptr : g_states.front().second;
  }
  if (!st) {
    Log(" K3 closed already/not opened.");
    return;
  }
  for (u16 i = 0; i < st->count; ++i) {
    K3StreamEntry* e = &st->table[i];
    // Level 2 is closed (CloseBody): a block still held below is never
    // posted now, so the buffer a freed stream's block kept for that post
    // goes here.
    for (K3StreamDcb* b : {&e->lower1, &e->lower2}) {
      if (!b->busy) continue;
      LogU("\r\nStream: entry %u had a block below at close", i);
      if (e->port) continue;  // freed with the entry below
      if (b->dcb.DCbBuffer) kyuFreeAddr(b->dcb.DCbBuffer);
      b->dcb.DCbBuffer = nullptr;
      b->busy = 0;
    }
    if (!e->port) continue;
    LogU("\r\nStream: entry %u ", i);
    LogU("Port %04X not freed.", e->port);
    // Release what the entry holds; its blocks below are gone with level 2.
    K3StreamExecuteObject(e, K3ACT_END, nullptr);
    if (e->xform) kyuFreeAddr(e->xform);
    K3HlpStreamCirDeAlloc(&e->cir);
    if (e->lower1.dcb.DCbBuffer) kyuFreeAddr(e->lower1.dcb.DCbBuffer);
    if (e->lower2.dcb.DCbBuffer) kyuFreeAddr(e->lower2.dcb.DCbBuffer);
    if (e->sem) K3HlpSemFree(e->sem);
  }
  delete[] st->table;
  delete st;
}

u16 MaxStreamHandles() {
  K3OpenState* st = K3Cur();
  return st ? st->count : 0;
}

// ---------------------------------------------------------------------------
// Small operations.

bool K3xStreamObject(u16 port) {
  return port >= KTL_PORT_STREAM_FIRST;
}

const char* K3xStreamTypeStr(const K3StreamEntry* entry) {
  switch (entry->type) {
    case K3STREAM_BASIC:
      return " $Basic";
    case K3STREAM_COMPRESS:
      return " $Cmprss";
    case K3STREAM_CRYPT:
      return " $Crypto";
    default:
      return " $UNKNOWN";
  }
}

bool K3xStreamLoadDCB(K3StreamEntry* entry, DCB** head) {
  *head = entry->chain;
  return *head != nullptr;
}

u8 K3xStreamChainDCB(DCB** head, DCB* dcb) {
  if (InChain(*head, dcb)) return 0;
  dcb->DCbLink = nullptr;
  DCB** pp = head;
  while (*pp) pp = &(*pp)->DCbLink;
  *pp = dcb;
  return 1;
}

void K3xStreamInstallAndPost(K3StreamEntry* entry, u8 code) {
  DCB* head = entry->chain;
  entry->position = 0;
  if (head) {
    entry->chain = head->DCbLink;
    head->DCbLink = nullptr;
  }
  Unlock(entry);
  if (head) K3xStreamCallPost(head, code);
}

u16 K3xStreamCountEntries(K3OpenState* state) {
  u16 n = 0;
  for (u16 i = 0; i < state->count; ++i)
    if (state->table[i].port) ++n;
  return n;
}

u16 K3xGetNewPort(K3OpenState* state) {
  for (u32 tries = 0; tries < 65536; ++tries) {
    u16 p = static_cast<u16>(state->lastPort + 1);
    if (p < KTL_PORT_STREAM_FIRST) p = KTL_PORT_STREAM_FIRST;
    state->lastPort = p;
    bool used = false;
    for (u16 i = 0; i < state->count && !used; ++i) used = state->table[i].port == p;
    if (!used) return p;
  }
  return 0;
}

K3StreamEntry* K3xStreamFindNewEntry(K3OpenState* state) {
  for (u32 k = 0; k < state->count; ++k) {
    u32 i = (state->nextIndex + k) % state->count;
    const K3StreamEntry& e = state->table[i];
    // A freed entry whose blocks are still held below is taken again only
    // after their late posts: refilled now, it would overwrite blocks that
    // level 2 still queues.
    if (e.port == 0 && !e.lower1.busy && !e.lower2.busy && !e.hangup.busy) {
      state->nextIndex = static_cast<u16>(i + 1 >= state->count ? 0 : i + 1);
      return &state->table[i];
    }
  }
  Log(" Free entry not found");
  return nullptr;
}

bool K3StreamInternalBuffersFlushed(K3StreamEntry* entry) {
  return K3HlpStreamCirStored(&entry->cir) == 0 &&
         K3StreamExecuteObject(entry, K3ACT_FLUSHED, nullptr);
}

void K3xStreamCallPost(DCB* dcb, u8 code) {
  DcbPost post = dcb->DCbPostRoutine;
  if (!post) {
    __atomic_store_n(&dcb->DCbRetCode, code, __ATOMIC_RELEASE);
    K3HlpWriteLogU16(M, T, " (rc=%02X)", code);
    return;
  }
  Log(" [pS");
  std::time_t t0 = std::time(nullptr);
  __atomic_store_n(&dcb->DCbRetCode, code, __ATOMIC_RELEASE);
  post(dcb);
  LogU(" pS] PostTime=%u ", static_cast<u32>(std::time(nullptr) - t0));
}

void KTL3StartText(const DCB* dcb) {
  K3HlpWriteLogUXX(M, T, "[KTL3:%p", reinterpret_cast<std::uintptr_t>(dcb));
  K3HlpWriteLog(M, T, KtlCmdText(dcb->DCbCmd));
}

// ---------------------------------------------------------------------------
// Submit.

u8 KTL3(DCB* dcb) {
  if (!dcb) return K3RC_NOT_SERVED;
  void* port = dcb->DCbPort;
  u16 pn = port ? PortNumber(port) : 0;
  if (!port || pn == 0) {
    dcb->DCbLink = nullptr;
    K3xStreamCallPost(dcb, K3RC_NO_PORT);
    return dcb->DCbRetCode;
  }
  u8 cmd = dcb->DCbCmd;
  K3StreamEntry* e = nullptr;
  if (cmd != DCB_CMD_STREAM_ALLOC && cmd != DCB_CMD_STREAM_CRYPT_HANDLE) {
    if (!K3xStreamObject(pn)) return Submit2(dcb);
    e = FindEntry(port);
    // A stream freed and taken by another session since the block's
    // session got it is not that session's (DCB_POS_HANDLE_ID).
    if (e && DcbGetU8(dcb, DCB_POS_HANDLE_KIND) == DCB_HANDLE_STREAM_PORT &&
        DcbGetU32(dcb, DCB_POS_HANDLE_ID) != e->port)
      e = nullptr;
    if (!e) {
      dcb->DCbLink = nullptr;
      K3xStreamCallPost(dcb, K3RC_NO_PORT);
      return dcb->DCbRetCode;
    }
    if (e->closing) {
      dcb->DCbLink = nullptr;
      K3xStreamCallPost(dcb, K3RC_CLOSING);
      return dcb->DCbRetCode;
    }
  }
  KTL3StartText(dcb);
  K3HlpWriteLogU16(M, T, " Port=%04X", pn);
  K3HlpWriteLogU16(M, T, " L=%04X", dcb->DCbBufLen);

  switch (cmd) {
    case DCB_CMD_HANGUP: {
      Lock(e);
      if (InChain(e->chain, dcb)) {
        Unlock(e);
        return K3RC_DUPLICATE;
      }
      dcb->DCbRetCode = KTLRC_PENDING;
      K3xStreamChainDCB(&e->chain, dcb);
      e->hangingUp = 1;
      bool submit = !e->hangup.busy;
      if (submit) {
        DCB* h = &e->hangup.dcb;
        std::memset(h, 0, sizeof(DCB));
        h->DCbCmd = DCB_CMD_HANGUP;
        h->DCbPort = e->lowerPort;
        StampLower(e, h);
        h->DCbPostRoutine = K3StreamHangUpPost;
        e->hangup.busy = 1;
      }
      Unlock(e);
      if (submit) SubmitLower(e, &e->hangup.dcb);
      return LoadRc(dcb);
    }
    case DCB_CMD_SEND:
    case DCB_CMD_STREAM_SEND: {
      Lock(e);
      if (InChain(e->chain, dcb)) {
        Unlock(e);
        return K3RC_DUPLICATE;
      }
      dcb->DCbRetCode = KTLRC_PENDING;
      K3xStreamChainDCB(&e->chain, dcb);
      e->bytesIn += dcb->DCbBufLen;
      Unlock(e);
      K3StreamStreamSend(e, cmd == DCB_CMD_SEND);
      return LoadRc(dcb);
    }
    case DCB_CMD_RECEIVE: {
      if (!dcb->DCbBuffer) {
        dcb->DCbLink = nullptr;
        K3xStreamCallPost(dcb, K3RC_NO_BUFFER);
        return dcb->DCbRetCode;
      }
      if (dcb->DCbBufLen == 0) {
        dcb->DCbLink = nullptr;
        K3xStreamCallPost(dcb, K3RC_RECV_EMPTY);
        return dcb->DCbRetCode;
      }
      Lock(e);
      if (InChain(e->chain, dcb)) {
        Unlock(e);
        return K3RC_DUPLICATE;
      }
      dcb->DCbRetCode = KTLRC_PENDING;
      K3xStreamChainDCB(&e->chain, dcb);
      Unlock(e);
      K3StreamStreamRecv(e);
      return LoadRc(dcb);
    }
    case DCB_CMD_STREAM_ALLOC:
      dcb->DCbLink = nullptr;
      dcb->DCbRetCode = KTLRC_PENDING;
      K3StreamAlloc(dcb);
      return dcb->DCbRetCode;
    case DCB_CMD_STREAM_CONFIG: {
      dcb->DCbLink = nullptr;
      dcb->DCbRetCode = KTLRC_PENDING;
      u8 rc;
      Lock(e);
      if (!e->direction) {
        rc = K3RC_CONFIG_RECV;
      } else if (e->type == K3STREAM_BASIC || !K3StreamExecuteObject(e, K3ACT_FLUSHED, nullptr)) {
        rc = K3RC_CONFIG_PENDING;
      } else if (e->type == K3STREAM_CRYPT) {
        rc = K3StreamStreamChangeEncryption(e, DcbGetU8(dcb, K3DCB_POS_PARM));
      } else if (DcbGetU8(dcb, K3DCB_POS_PARM) > K3CMP_HIGH3) {
        rc = K3RC_CONFIG_KIND;
      } else {
        K3StreamStreamChangeCompression(e, DcbGetU8(dcb, K3DCB_POS_PARM));
        rc = 0;
      }
      Unlock(e);
      // The change record may be waiting in the circular buffer.
      if (rc == 0 && e->type == K3STREAM_COMPRESS) K3StreamStreamSend(e, 0);
      K3xStreamCallPost(dcb, rc);
      return dcb->DCbRetCode;
    }
    case DCB_CMD_STREAM_CRYPT_HANDLE: {
      dcb->DCbLink = nullptr;
      dcb->DCbBuffer = nullptr;
      u8 rc = K3RC_KEL_NOT_RUNNING;
      K3StreamEntry* se = K3xStreamObject(pn) ? FindEntry(port) : nullptr;
      const K3KelStreamOps* kel = K3GetKelStreamOps();
      if (se) {
        Lock(se);
        auto* holder = static_cast<void**>(se->xform);
        K3KelStreamView v{};
        if (se->type == K3STREAM_CRYPT && se->direction && holder && *holder && kel && kel->view &&
            kel->view(*holder, &v)) {
          dcb->DCbBuffer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.keyHandle));
          rc = 0;
        }
        Unlock(se);
      }
      K3xStreamCallPost(dcb, rc);
      return dcb->DCbRetCode;
    }
    default:
      Log(" not treated yet ");
      dcb->DCbLink = nullptr;
      K3xStreamCallPost(dcb, K3RC_NOT_SERVED);
      return dcb->DCbRetCode;
  }
}

// ---------------------------------------------------------------------------
// Allocation.

void K3StreamAlloc(DCB* dcb) {
  K3OpenState* st = K3Cur();
  void* lowerPort = dcb->DCbPort;
  K3StreamEntry* lowerEntry = nullptr;
  if (K3xStreamObject(PortNumber(lowerPort))) {
    lowerEntry = FindEntry(lowerPort);
    if (!lowerEntry || lowerEntry->closing) {
      K3xStreamCallPost(dcb, lowerEntry ? K3RC_CLOSING : K3RC_NO_PORT);
      return;
    }
    st = lowerEntry->owner;
  }
  K3StreamEntry* e = nullptr;
  u16 port = 0;
  if (st) {
    std::lock_guard<std::mutex> g(st->allocLock);
    port = K3xGetNewPort(st);
    e = port ? K3xStreamFindNewEntry(st) : nullptr;
    if (e) {
      std::memset(static_cast<void*>(e), 0, sizeof *e);
      e->port = port;  // claimed: no other allocation takes this entry
    }
  }
  if (!e) {
    K3xStreamCallPost(dcb, K3RC_NO_ENTRY);
    return;
  }
  e->owner = st;
  e->chain = dcb;
  e->direction = DcbGetU8(dcb, K3DCB_POS_DIRECTION) ? 1 : 0;
  e->sem = K3HlpSemAlloc();
  if (!e->sem) {
    std::lock_guard<std::mutex> g(st->allocLock);
    e->port = 0;
    e->chain = nullptr;
    K3xStreamCallPost(dcb, K3RC_NO_LOCK);
    return;
  }
  Lock(e);
  e->type = DcbGetU8(dcb, K3DCB_POS_TYPE);
  e->cirSize = DcbGetU32(dcb, K3DCB_POS_CIRSIZE);
  if (e->cirSize == 0) e->cirSize = e->direction ? 10000 : 25000;
  e->keyHandle = DcbGetU32(dcb, K3DCB_POS_KEYHANDLE);
  e->lowerPort = lowerPort;
  e->lowerStampId = DcbGetU32(dcb, DCB_POS_HANDLE_ID);
  e->lowerStampKind = DcbGetU8(dcb, DCB_POS_HANDLE_KIND);
  e->l2Port = lowerEntry ? lowerEntry->l2Port : lowerPort;

  e->lowerSize = 5120;
  e->chunkSize = 5120;
  if (!lowerEntry && g_link.largePackets && g_link.largePackets(lowerPort)) {
    u16 high = K3HlpGetPrivateProfileInt("KTL", "StreamBufferHigh", 40960);
    u16 low = K3HlpGetPrivateProfileInt("KTL", "StreamBufferLow", 5120);
    if (high < 512) high = 512;
    if (low < 512) low = 512;
    if (low > high) low = high;
    e->lowerSize = high;
    if (e->cirSize < 3u * high) {
      e->cirSize = 3u * high;
      LogU(" Stream alloc circular buffer too small : %i set up automatically. ", e->cirSize);
    }
    u32 bpt = g_link.bytesPerTick ? g_link.bytesPerTick(lowerPort) : 0;
    u32 slow = g_link.bytesTickSlow ? g_link.bytesTickSlow(lowerPort) : 0xFFFFFFFFu;
    e->chunkSize = bpt > slow ? high : low;
  }
  e->kind = K3CMP_DUMMY;
  e->lower1.entry = e;
  e->lower2.entry = e;
  e->hangup.entry = e;
  FillLower(e, &e->lower1, e->direction ? DCB_CMD_SEND : DCB_CMD_RECEIVE);
  dcb->DCbPort = e;

  e->lower1.dcb.DCbBuffer = K3HlpMemAllocKtlRecord(e->lowerSize);
  if (!e->lower1.dcb.DCbBuffer) {
    K3xStreamFreeStreamAndCallPost(e, K3RC_NO_MEMORY);
    return;
  }
  bool doubleSend = e->direction && !lowerEntry &&
                    K3HlpGetPrivateProfileBOOL("KTL", "StreamDoubleSend", 1) &&
                    !(g_link.peerNet && g_link.peerNet(lowerPort) == KTL_NET_LOCAL);
  if (doubleSend) {
    FillLower(e, &e->lower2, DCB_CMD_SEND);
    e->lower2.dcb.DCbBuffer = K3HlpMemAllocKtlRecord(e->lowerSize);
    if (!e->lower2.dcb.DCbBuffer) {
      K3xStreamFreeStreamAndCallPost(e, K3RC_NO_MEMORY);
      return;
    }
    e->hasLower2 = 1;
    Log("\r\nDouble buffer in USE!! ");
  } else {
    Log("\r\nDouble buffer not in use for this object");
  }
  u8 rc = 0;
  if (!K3StreamExecuteObject(e, K3ACT_INIT, &rc)) {
    // The engine releases the stream itself when it can; otherwise here.
    if (e->port == port && e->sem) K3xStreamFreeStreamAndCallPost(e, rc ? rc : K3RC_NO_MEMORY);
    return;
  }
  if (e->type == K3STREAM_COMPRESS && e->direction)
    K3StreamStreamChangeCompression(e, DcbGetU8(dcb, K3DCB_POS_PARM));
  // The allocating block leaves the chain before anything can arrive from
  // below, so no data is ever delivered into it.
  e->position = 0;
  e->chain = nullptr;
  if (!e->direction) RecvResubmit(e);
  Unlock(e);
  LogU(" New stream port %04X", e->port);
  K3xStreamCallPost(dcb, 0);
  // A send compression stream has its change record waiting.
  if (e->type == K3STREAM_COMPRESS && e->direction) K3StreamStreamSend(e, 0);
}

// ---------------------------------------------------------------------------
// Sending.

void K3StreamSendMaybe(K3StreamEntry* e, u8 force) {
  for (;;) {
    if (e->closing) return;
    K3StreamDcb* b = &e->lower1;
    if (e->hasLower2) {
      if (e->lower1.busy && LoadRc(&e->lower1.dcb) == KTLRC_PENDING) {
        b = e->lower2.busy ? &e->lower1 : &e->lower2;
      } else if (e->lower1.busy) {
        Log("NOT double send!(K3scb)");
      } else if (e->lower2.busy && LoadRc(&e->lower2.dcb) != KTLRC_PENDING) {
        b = &e->lower2;
        Log("NOT double send!(K3scbDouble)");
      }
    }
    if (b->busy) return;
    u32 stored = K3HlpStreamCirStored(&e->cir);
    u32 len = std::min<u32>(e->chunkSize, stored);
    if (len == 0) return;
    if (!force && len < e->chunkSize) return;
    u8 cmd = force ? DCB_CMD_SEND : (LowerIsStream(e) ? DCB_CMD_STREAM_SEND : DCB_CMD_SEND);
    FillLower(e, b, cmd);
    b->busy = 1;
    K3HlpStreamCirRead(&e->cir, b->dcb.DCbBuffer, len);
    b->dcb.DCbBufLen = static_cast<u16>(len);
    e->bytesOut += len;
    Unlock(e);
    SubmitLower(e, &b->dcb);
    Lock(e);
    if (e->chunkSize < e->lowerSize && g_link.bytesPerTick && g_link.bytesTickSlow &&
        g_link.bytesPerTick(e->l2Port) > g_link.bytesTickSlow(e->l2Port))
      e->chunkSize = e->lowerSize;
  }
}

void K3StreamStreamSend(K3StreamEntry* e, u8 endOfMessage) {
  if (!e->sem) return;
  Lock(e);
  bool first = true;
  for (;;) {
    if (!e->port || e->closing) break;
    DCB* head = nullptr;
    if (!K3xStreamLoadDCB(e, &head)) {
      K3StreamSendMaybe(e, 0);
      break;
    }
    u8 rc = 0;
    while (K3StreamExecuteObject(e, K3ACT_SEND, &rc) && !rc) {
    }
    if (!rc) K3StreamExecuteObject(e, K3ACT_SEND, &rc);
    if (rc) {
      K3xStreamInstallAndPost(e, rc);
      Lock(e);
      continue;
    }
    bool eom = first && endOfMessage;
    K3StreamSendMaybe(e, head->DCbCmd != DCB_CMD_STREAM_SEND || eom);
    first = false;
    // A HANGUP completes with the hang-up below, never from here.
    if (head->DCbCmd == DCB_CMD_HANGUP) break;
    if (!K3xStreamLoadDCB(e, &head)) continue;
    if (e->position < head->DCbBufLen) break;
    if (head->DCbCmd == DCB_CMD_STREAM_SEND) {
      K3xStreamInstallAndPost(e, 0);
      Lock(e);
      continue;
    }
    bool idle = !e->lower1.busy && !(e->hasLower2 && e->lower2.busy);
    if (idle && K3StreamInternalBuffersFlushed(e)) {
      K3xStreamInstallAndPost(e, 0);
      Lock(e);
      continue;
    }
    break;
  }
  Unlock(e);
}

// ---------------------------------------------------------------------------
// Receiving.

void K3StreamStreamRecv(K3StreamEntry* e) {
  if (!e->sem) return;
  Lock(e);
  for (;;) {
    if (!e->port) break;
    DCB* head = nullptr;
    if (!K3xStreamLoadDCB(e, &head)) {
      Log(" no stream Recv dcb.");
      RecvResubmit(e);
      break;
    }
    if (head->DCbCmd != DCB_CMD_RECEIVE) break;  // a HANGUP waits for its completion
    u8 rc = 0;
    while (K3StreamExecuteObject(e, K3ACT_RECV, &rc) && !rc) {
    }
    if (!rc) K3StreamExecuteObject(e, K3ACT_RECV, &rc);
    if (rc) {
      head->DCbBufLen = static_cast<u16>(e->position);
      K3xStreamInstallAndPost(e, rc);
      Lock(e);
      continue;
    }
    RecvResubmit(e);
    if (!K3xStreamLoadDCB(e, &head) || head->DCbCmd != DCB_CMD_RECEIVE) continue;
    bool full = e->position >= head->DCbBufLen;
    bool early = e->position > 0 && DcbGetU8(head, K3DCB_POS_TYPE);
    if (!full && !early) break;
    head->DCbBufLen = static_cast<u16>(e->position);
    e->bytesOut += e->position;
    K3xStreamInstallAndPost(e, 0);
    Lock(e);
  }
  Unlock(e);
}

// ---------------------------------------------------------------------------
// Posts of the stream's own blocks.

// The late post of a block of a freed stream: it is no longer below.
static void K3StreamOrphanPosted(K3StreamDcb* sd) {
  K3StreamEntry* e = sd->entry;
  if (e && e->owner) {
    std::lock_guard<std::mutex> g(e->owner->allocLock);
    sd->busy = 0;
  } else {
    sd->busy = 0;
  }
}

// A lower block still held below when its stream was freed keeps its
// buffer; the block's late post is the last use of it and frees it.
// The block is then no longer below, and the entry may be handed out again.
static void K3StreamFreeOrphanBuffer(DCB* dcb) {
  auto* sd = reinterpret_cast<K3StreamDcb*>(dcb);
  void* buffer = dcb->DCbBuffer;
  dcb->DCbBuffer = nullptr;
  if (buffer) kyuFreeAddr(buffer);
  K3StreamOrphanPosted(sd);
}

void K3StreamPost(DCB* dcb) {
  auto* sd = reinterpret_cast<K3StreamDcb*>(dcb);
  K3StreamEntry* e = sd->entry;
  if (!e || !e->port || !e->sem) {
    K3StreamFreeOrphanBuffer(dcb);
    return;
  }
  Lock(e);
  if (!e->port) {
    // The stream was freed while this post waited for its lock.
    K3StreamFreeOrphanBuffer(dcb);
    return;
  }
  sd->busy = 0;
  u8 rc = LoadRc(dcb);
  if (rc != 0 || e->closing) {
    DCB* head = nullptr;
    if (!e->closing && rc != 0 && K3xStreamLoadDCB(e, &head) && head->DCbCmd != DCB_CMD_HANGUP) {
      if (head->DCbCmd == DCB_CMD_RECEIVE) head->DCbBufLen = static_cast<u16>(e->position);
      K3xStreamInstallAndPost(e, rc);
      return;
    }
    Unlock(e);
    return;
  }
  if (e->direction) {
    K3StreamSendMaybe(e, 0);
    Unlock(e);
    K3StreamStreamSend(e, 0);
    return;
  }
  u32 len = dcb->DCbBufLen;
  if (len > e->lowerSize || len > K3HlpStreamCirFreeSpace(&e->cir)) {
    // Level 2 never hands over more than the block's size.
    LogU(" Stream receive length refused: %u", len);
    len = 0;
  }
  e->bytesIn += len;
  if (len) K3HlpStreamCirWrite(&e->cir, dcb->DCbBuffer, len);
  RecvResubmit(e);
  Unlock(e);
  K3StreamStreamRecv(e);
}

void K3StreamHangUpPost(DCB* dcb) {
  auto* sd = reinterpret_cast<K3StreamDcb*>(dcb);
  K3StreamEntry* e = sd->entry;
  if (!e || !e->port || !e->sem) {
    K3StreamOrphanPosted(sd);
    return;
  }
  K3HlpWriteLogU16(M, T, "\r\nHangUp post Port=%04X", e->port);
  K3HlpWriteLog(M, T, K3xStreamTypeStr(e));
  K3HlpWriteLogU16(M, T, " Dir=%u", e->direction);
  K3HlpWriteLogU16(M, T, " Rc=%02X", e->lower1.dcb.DCbRetCode);
  if (e->hasLower2) K3HlpWriteLogU16(M, T, " RcDouble=%02X", e->lower2.dcb.DCbRetCode);
  Lock(e);
  sd->busy = 0;
  K3xStreamFreeStreamAndCallPost(e, LoadRc(dcb));
}

// Called with the entry lock held; the entry is free afterwards. The
// entry is released before its blocks are posted, so that a block's post
// finds the stream gone.
void K3xStreamFreeStreamAndCallPost(K3StreamEntry* e, u8 code) {
  e->closing = 1;
  DCB* chain = e->chain;
  e->chain = nullptr;
  u32 position = e->position;
  K3xStreamDeAllocStream(e);
  bool first = true;
  while (chain) {
    DCB* head = chain;
    chain = head->DCbLink;
    head->DCbLink = nullptr;
    // Blocks that did not complete learn that the session closed, even when
    // the hang-up below went well.
    u8 c = code;
    if (c == 0 && head->DCbCmd != DCB_CMD_HANGUP && head->DCbCmd != DCB_CMD_STREAM_ALLOC)
      c = KTLRC_SESSION_CLOSED;
    if (head->DCbCmd == DCB_CMD_RECEIVE) head->DCbBufLen = static_cast<u16>(first ? position : 0);
    first = false;
    K3xStreamCallPost(head, c);
  }
}

// Called with the entry lock held; frees the lock with the entry.
void K3xStreamDeAllocStream(K3StreamEntry* e) {
  K3HlpWriteLogU16(M, T, "\r\nFree Stream %04X", e->port);
  K3HlpWriteLog(M, T, K3xStreamTypeStr(e));
  LogU(" IN=%u", e->bytesIn);
  LogU("  OUT=%u", e->bytesOut);
  K3StreamExecuteObject(e, K3ACT_END, nullptr);
  if (e->xform) kyuFreeAddr(e->xform);
  e->xform = nullptr;
  K3HlpStreamCirDeAlloc(&e->cir);
  // A block still held below keeps its buffer until its post, which finds
  // the stream gone and frees it (a refusal of a RECEIVE on a port hung up
  // below may be posted after the hang-up itself).
  for (K3StreamDcb* b : {&e->lower1, &e->lower2}) {
    if (b->busy) continue;
    if (b->dcb.DCbBuffer) kyuFreeAddr(b->dcb.DCbBuffer);
    b->dcb.DCbBuffer = nullptr;
  }
  u32 sem = e->sem;
  K3OpenState* st = e->owner;
  {
    std::lock_guard<std::mutex> g(st->allocLock);
    e->sem = 0;
    e->port = 0;
  }
  K3HlpGiveUpSerialization(sem);
  K3HlpSemFree(sem);
  LogU("\r\nStream handles in use %u", K3xStreamCountEntries(st));
}
