// The QNS name-server client: registration and refresh of the station's
// names with up to three pairs of name servers, deletion of dropped names,
// and the send thread that answers intercepted broadcasts with unicast copies
// to the holders the server names.
//
// Answers are accepted only from the server that was asked (level 2 drops
// answers from other stations; the client checks the answer's source again)
// and only when their length agrees with their record count.
#include <cstddef>
#include <cstring>
#include <ctime>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

u16 OverridePort = 0;
u8 QNSRouteNet = 0;
u8 QNSRouteStation[6] = {};

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;
constexpr u32 RING = 2560;
constexpr u32 DELRING = 320;
constexpr u16 RPC_CAPACITY_POS = 18;  // level 2: room for the answers

void Log(const char* t) {
  K3HlpWriteLog(M, T, t);
}
void LogU(const char* f, u32 v) {
  K3HlpWriteLogU32(M, T, f, v);
}

void (*g_statusCallback)(const K2QnsStatus*) = nullptr;

u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}
u32 Get32(const u8* p) {
  return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<u32>(p[3]) << 24;
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

GlopMain* Glop() {
  return KtlCur()->glop;
}

K2QnsHdr* Hdr(u8* packet) {
  return reinterpret_cast<K2QnsHdr*>(packet + KX_PAC_LONG_HDR);
}
K2QnsRec* Rec(u8* packet, u32 i) {
  return reinterpret_cast<K2QnsRec*>(packet + KX_PAC_LONG_HDR + K2QNS_MEM_HDR + i * K2QNS_MEM_REC);
}

bool AddrEqual(const KtlAddr& a, const KtlAddr& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool StationZero(const u8* s) {
  static const u8 z[6] = {};
  return std::memcmp(s, z, 6) == 0;
}

void LogAddr(const char* text, const KtlAddr& a) {
  char t[19];
  KtlAddrToString(t, &a);
  K3HlpWriteLogStr(M, T, text, t);
}

K2QnsState* StateOf(DCB* dcb, size_t workOffset) {
  auto* w = reinterpret_cast<u8*>(dcb) - offsetof(K2QnsWork, dcb);
  return reinterpret_cast<K2QnsState*>(w - workOffset);
}

// Starts a request in a work area: header addressed to the server, RPC
// identifier 0xFF, sub id 3, byte 5 = 1.
void NewRequest(K2QnsWork* w, const KtlAddr& server, u8 request) {
  std::memset(w->request, 0, sizeof w->request);
  std::memset(w->answer, 0, sizeof w->answer);
  KtlPacketHeader h{};
  h.KxPacMagic = KX_PAC_MAGIC;
  h.KxPacType = 0x81;
  h.KxPacTypeDuplo = 0x81;
  h.KxPacDataLen = K2QNS_MEM_DATA;
  h.KxPacRecSeqNo = K2BcCmdRpcRequest;
  h.KxPacDst = server;
  h.KxPacDst.KtlPort = KTL_PORT_PROC;
  std::memcpy(w->request, &h, sizeof h);
  K2QnsHdr* q = Hdr(w->request);
  q->rpcId = K2PROCID;
  q->subId = K2QNS_SUBID;
  q->request = request;
  q->one = 1;
}

void Submit(K2QnsWork* w, DcbPost post) {
  DCB* d = &w->dcb;
  std::memset(d, 0, sizeof *d);
  DcbSetU16(d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(d, DCB_POS_RPC_TIMEOUT, 36);
  DcbSetU8(d, DCB_POS_RPC_TRIES, 4);
  DcbSetU16(d, RPC_CAPACITY_POS, static_cast<u16>(2 * K2QNS_PACKET));
  d->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d->DCbBuffer = w->request;
  d->DCbPostRoutine = post;
  Ktl2Submit(d);
}

// Judges the answer of a request; true when the server answered.
bool Analyse(K2QnsWork* w) {
  DCB* d = &w->dcb;
  u16 answers = DcbGetU16(d, DCB_POS_ANSWERS_RECEIVED);
  LogU(" packets returned=%u", answers);
  u8 rc = d->DCbRetCode;
  bool ok = rc == 0 && answers > 0;
  if (rc == 0 && answers == 0) rc = 217;
  if (ok) {
    // The answer lies right behind the request; it must come from the
    // station asked and agree with its own record count.
    u8* a = w->answer;
    KtlAddr asked, from;
    std::memcpy(&asked, w->request + 10, 8);
    std::memcpy(&from, a + 18, 8);
    u32 dlen = Get16(a + 3);
    K2QnsHdr* h = Hdr(a);
    bool valid = std::memcmp(asked.KtlStation, from.KtlStation, 6) == 0 && dlen >= K2QNS_MEM_HDR &&
                 KX_PAC_LONG_HDR + dlen <= K2QNS_PACKET && h->rpcId == K2PROCID &&
                 h->subId == K2QNS_SUBID && h->count <= K2QNS_MAX_RECS &&
                 dlen >= K2QNS_MEM_HDR + h->count * K2QNS_MEM_REC;
    if (!valid) {
      Log(" QNS answer refused");
      ok = false;
      rc = 217;
    }
  }
  if (!ok) {
    std::memcpy(w->answer, w->request, K2QNS_PACKET);
    Hdr(w->answer)->rc = rc;
    Hdr(w->answer)->count = 0;
    return false;
  }
  K2QnsHdr* h = Hdr(w->answer);
  if (h->rc != 0) {
    K2QnsDisplayU16Error(" QNS server error=%u", h->rc);
    return false;
  }
  LogU(" Count=%u", h->count);
  LogU(" Minutes to next refresh=%u", h->minutes);
  LogU(" Curr Time=%u", h->time);
  for (u32 i = 0; i < h->count; ++i) {
    K3HlpWriteLogKtlName(M, T, "\r\nQNS:Name=", Rec(w->answer, i)->name, 32);
    LogAddr(" ktladdr=", Rec(w->answer, i)->addr);
  }
  return true;
}

void PostHandler(DCB* dcb);
void PostHandlerDelete(DCB* dcb);
void SendThread(void* arg);

void AfterAnswer(K2QnsState* st, K2QnsWork* w, bool registration) {
  bool ok = Analyse(w);
  KtlAddr asked;
  std::memcpy(&asked, w->request + 10, 8);
  asked.KtlPort = 0;
  int i = -1;
  for (u32 k = 0; k < K2QNS_SLOTS && i < 0; ++k)
    if (st->slot[k].addr.KtlNet &&
        std::memcmp(st->slot[k].addr.KtlStation, asked.KtlStation, 6) == 0)
      i = static_cast<int>(k);
  if (i < 0) {
    LogAddr(" FindClEntry: not found KtlAddr=", asked);
    return;
  }
  K2QnsSlot& s = st->slot[i];
  if (ok) {
    if (registration) {
      s.down = 0;
      s.minutes = s.interval = Hdr(w->answer)->minutes ? Hdr(w->answer)->minutes : 1;
      LogU(" Next minutecount %u ", s.minutes);
    }
  } else {
    s.minutes = s.interval;
    K2QnsSetServerDown(st, static_cast<u32>(i));
  }
  if (!ok || registration) K2QnsFillInfoAndPost();
}

void PostHandler(DCB* dcb) {
  K2QnsState* st = StateOf(dcb, offsetof(K2QnsState, reg));
  AfterAnswer(st, &st->reg, true);
  if (st->closing) {
    Log("\r\nQNS:Closing down. No more server updates.");
    st->regInFlight = 0;
    return;
  }
  st->regInFlight = 0;
  K2QnsMinuteProcedure(0);
}

void PostHandlerDelete(DCB* dcb) {
  K2QnsState* st = StateOf(dcb, offsetof(K2QnsState, del));
  AfterAnswer(st, &st->del, false);
  st->delInFlight = 0;
  if (!st->closing) K2QnsMinuteDelete(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Record converter.

u32 K3HlpAlignQNS(const u8* src, u32 srcLength, u8* dst, u32 room, u8 fromWire) {
  u32 inHdr = fromWire ? K2QNS_WIRE_HDR : K2QNS_MEM_HDR;
  u32 inRec = fromWire ? K2QNS_WIRE_REC : K2QNS_MEM_REC;
  u32 outHdr = fromWire ? K2QNS_MEM_HDR : K2QNS_WIRE_HDR;
  u32 outRec = fromWire ? K2QNS_MEM_REC : K2QNS_WIRE_REC;
  if (srcLength < inHdr) return 0;
  u8 count = src[fromWire ? 34 : 41];
  if (count > K2QNS_MAX_RECS || srcLength < inHdr + count * inRec) return 0;
  u32 total = outHdr + count * outRec;
  if (total > room) return 0;
  std::memset(dst, 0, total);
  if (fromWire) {
    auto* h = reinterpret_cast<K2QnsHdr*>(dst);
    h->rpcId = src[0];
    h->subId = src[1];
    h->request = src[2];
    h->rc = Get16(src + 3);
    h->one = src[5];
    h->minutes = Get16(src + 6);
    h->time = Get32(src + 8);
    h->matchLen = src[12];
    h->zero13 = Get32(src + 13);
    h->zero17 = src[17];
    std::memcpy(h->zero18, src + 18, 6);
    h->zero24 = src[24];
    h->zero25 = Get32(src + 25);
    h->zero29 = Get32(src + 29);
    h->startLen = src[33];
    h->count = count;
    for (u32 i = 0; i < count; ++i) {
      const u8* w = src + inHdr + i * inRec;
      auto* r = reinterpret_cast<K2QnsRec*>(dst + outHdr + i * outRec);
      std::memcpy(r->key, w, 8);
      std::memcpy(r->name, w + 8, 32);
      std::memcpy(&r->addr, w + 40, 8);
      r->u48 = Get32(w + 48);
      r->protocol = w[52];
      std::memcpy(r->ipv4, w + 53, 4);
      r->port = Get16(w + 57);
      std::memcpy(r->reserved, w + 59, 10);
      r->isPublic = w[69];
      r->zero70 = Get32(w + 70);
    }
  } else {
    auto* h = reinterpret_cast<const K2QnsHdr*>(src);
    dst[0] = h->rpcId;
    dst[1] = h->subId;
    dst[2] = h->request;
    Put16(dst + 3, h->rc);
    dst[5] = h->one;
    Put16(dst + 6, h->minutes);
    Put32(dst + 8, h->time);
    dst[12] = h->matchLen;
    Put32(dst + 13, h->zero13);
    dst[17] = h->zero17;
    std::memcpy(dst + 18, h->zero18, 6);
    dst[24] = h->zero24;
    Put32(dst + 25, h->zero25);
    Put32(dst + 29, h->zero29);
    dst[33] = h->startLen;
    dst[34] = count;
    for (u32 i = 0; i < count; ++i) {
      u8* w = dst + outHdr + i * outRec;
      auto* r = reinterpret_cast<const K2QnsRec*>(src + inHdr + i * inRec);
      std::memcpy(w, r->key, 8);
      std::memcpy(w + 8, r->name, 32);
      std::memcpy(w + 40, &r->addr, 8);
      Put32(w + 48, r->u48);
      w[52] = r->protocol;
      std::memcpy(w + 53, r->ipv4, 4);
      Put16(w + 57, r->port);
      // bytes 59..68 reserved: sent as zero
      w[69] = r->isPublic;
      Put32(w + 70, r->zero70);
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// Start and stop.

K2QnsState* K2QnsCur() {
  GlopMain* g = Glop();
  return g ? static_cast<K2QnsState*>(g->QnsState) : nullptr;
}

void K2QnsSetStatusCallback(void (*callback)(const K2QnsStatus*)) {
  g_statusCallback = callback;
}

u16 K2QnsStartNameServerClient(const u8 key[8]) {
  GlopMain* g = Glop();
  if (!g) return 470;
  K3HlpSetAlignQns(K3HlpAlignQNS);
  auto* st = static_cast<K2QnsState*>(g->QnsState);
  if (st && st->active) {
    Log("\r\nQNS:Client already active.");
    return 0;
  }
  if (!st) {
    st = static_cast<K2QnsState*>(K3HlpMemAlloc(sizeof(K2QnsState)));
    if (!st) return 470;
    std::memset(static_cast<void*>(st), 0, sizeof *st);
    g->QnsState = st;
  }
  st->active = 1;
  st->regCommand = K2QNS_ADD;
  std::memcpy(st->key, key, 8);
  st->stack = KtlCur();
  st->wake = kyuSemAlloc();
  if (!st->wake || !K3HlpStreamCirAlloc(&st->ring, RING)) {
    if (st->wake) kyuSemFree(st->wake);
    kyuFreeAddr(st);
    g->QnsState = nullptr;
    return 470;
  }
  kyuSerializeAccess(st->wake);  // taken: the thread waits for its release
  if (K3HlpBeginThread(SendThread, 10240, st) == 0xFFFFFFFFu) {
    K3HlpStreamCirDeAlloc(&st->ring);
    kyuSemFree(st->wake);
    kyuFreeAddr(st);
    g->QnsState = nullptr;
    return 482;
  }
  for (int i = 0; i < 200 && !__atomic_load_n(&st->threadRunning, __ATOMIC_ACQUIRE); ++i)
    K3HlpSleep(50);
  if (!K3HlpStreamCirAlloc(&st->delRing, DELRING)) {
    K2QnsStopNameServerAndClient();
    return 470;
  }
  K2QnsFillInfoAndPost();
  return 0;
}

namespace {
void StopSendThread(K2QnsState* st) {
  if (__atomic_load_n(&st->threadRunning, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&st->threadStop, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&st->threadRunning, __ATOMIC_ACQUIRE)) {
      kyuGiveUpSerialization(st->wake);
      K3HlpSleep(10);
    }
  }
  K3HlpStreamCirDeAlloc(&st->ring);
}
}  // namespace

void K2QnsStopNameServerAndClient() {
  GlopMain* g = Glop();
  auto* st = g ? static_cast<K2QnsState*>(g->QnsState) : nullptr;
  if (!st) return;
  if (st->active) {
    StopSendThread(st);
    st->closing = 1;
    for (int i = 0; i < 40 && (st->regInFlight || st->delInFlight); ++i) K3HlpSleep(50);
    K2QnsWork* works[] = {&st->reg, &st->del};
    for (K2QnsWork* w : works) {
      if (__atomic_load_n(&w->dcb.DCbRetCode, __ATOMIC_ACQUIRE) == KTLRC_PENDING &&
          w->dcb.DCbCmd == DCB_CMD_CALL_REMOTE_PROC) {
        w->dcb.DCbPostRoutine = nullptr;
        DCB c{};
        c.DCbCmd = DCB_CMD_CANCEL;
        c.DCbBuffer = &w->dcb;
        Ktl2Submit(&c);
      }
    }
    K3HlpStreamCirDeAlloc(&st->delRing);
    st->active = 0;
    K2QnsFillInfoAndPost();
  }
  if (st->wake) kyuSemFree(st->wake);
  // Level 2 reads the state while it answers name searches (under its lock):
  // the state leaves the open parameters under that lock before it is freed.
  Ktl2Stack* l2 = Ktl2Of(KtlCur());
  if (l2) K2Lock(l2);
  __atomic_store_n(&g->QnsState, nullptr, __ATOMIC_RELEASE);
  if (l2) K2Unlock(l2);
  kyuFreeAddr(st);
}

// ---------------------------------------------------------------------------
// Servers.

u8 K2QnsAddKtlAddrs(const KtlAddr* primary, const KtlAddr* secondary, u32* pairIndex, u16 port) {
  K2QnsState* st = K2QnsCur();
  if (!st) return 0;
  OverridePort = port;
  KtlAddr p{}, s{};
  if (primary) p = *primary;
  if (secondary) s = *secondary;
  if (p.KtlNet == 0) {
    p = s;
    s = KtlAddr{};
  }
  if (p.KtlNet == 0) return 0;
  K3HlpSerializeAccess(K3SEM_QNS);
  u8 found = 0;
  for (u32 i = 0; i < K2QNS_SLOTS && !found; i += 2) {
    if (st->slot[i].addr.KtlNet && AddrEqual(st->slot[i].addr, p)) {
      ++st->slot[i].useCount;
      *pairIndex = i;
      found = 1;
    }
  }
  for (u32 i = 0; i < K2QNS_SLOTS && !found; i += 2) {
    if (st->slot[i].addr.KtlNet == 0) {
      st->slot[i] = K2QnsSlot{};
      st->slot[i].addr = p;
      st->slot[i].useCount = 1;
      st->slot[i].interval = 1;
      st->slot[i].minutes = 1;
      st->slot[i + 1] = K2QnsSlot{};
      if (s.KtlNet) {
        st->slot[i + 1].addr = s;
        st->slot[i + 1].interval = 5;
        st->slot[i + 1].minutes = 5;
      }
      *pairIndex = i;
      found = 1;
    }
  }
  K3HlpGiveUpSerialization(K3SEM_QNS);
  if (!found) LogAddr(" FindClEntry: not found KtlAddr=", p);
  K2QnsFillInfoAndPost();
  return found;
}

void K2QnsDelKtlAddrs(u32 slot) {
  K2QnsWaitBeforeHangUp();
  K2QnsState* st = K2QnsCur();
  if (!st || slot >= K2QNS_SLOTS) return;
  K3HlpSerializeAccess(K3SEM_QNS);
  if (st->slot[slot].useCount) --st->slot[slot].useCount;
  st->slot[slot] = K2QnsSlot{};
  if (slot + 1 < K2QNS_SLOTS) st->slot[slot + 1] = K2QnsSlot{};
  K3HlpGiveUpSerialization(K3SEM_QNS);
  K2QnsFillInfoAndPost();
}

void K2QnsRefreshServers(u8 command) {
  K2QnsState* st = K2QnsCur();
  if (!st) return;
  if (command != K2QNS_ADD && command != K2QNS_DELETE) {
    LogU(" Bad Command: %u", command);
    return;
  }
  K3HlpSerializeAccess(K3SEM_QNS);
  for (auto& s : st->slot)
    if (s.addr.KtlNet) s.due = 1;
  st->regCommand = command;
  K3HlpGiveUpSerialization(K3SEM_QNS);
  if (GlopMain* g = Glop()) g->QnsMinuteCountdown = 1;
}

void K2QnsDeleteThisName(const u8* nameRecord) {
  K2QnsState* st = K2QnsCur();
  if (!st || !st->active || st->closing || !st->delRing.data) return;
  K3HlpSerializeAccess(K3SEM_QNS);
  K3HlpStreamCirWrite(&st->delRing, nameRecord + 1, 32);
  K3HlpGiveUpSerialization(K3SEM_QNS);
  K3HlpWriteLogKtlName(M, T, "\r\nQNS:K2QnsDeleteThisName: ", nameRecord + 1, 32);
  if (GlopMain* g = Glop()) g->QnsMinuteCountdown = 1;
}

void K2QnsFillInfoAndPost() {
  K2QnsState* st = K2QnsCur();
  if (!st) return;
  K2QnsStatus& s = st->status;
  s.reserved[0] = s.reserved[1] = 0;
  s.active = st->active;
  s.serversUp = s.serversConfigured = 0;
  for (auto& sl : st->slot) {
    if (!sl.addr.KtlNet) continue;
    ++s.serversConfigured;
    if (!sl.down) ++s.serversUp;
  }
  if (g_statusCallback) g_statusCallback(&s);
}

void K2QnsSetServerDown(K2QnsState* st, u32 slot) {
  st->slot[slot].down = 1;
  K2QnsFillInfoAndPost();
  Log("\r\nName server DOWN:  ");
  LogAddr(" Addr=", st->slot[slot].addr);
}

bool K2QnsNetHasNameServer(K2QnsState* st, u32* slot, u8 net) {
  for (u32 i = 0; i < K2QNS_SLOTS; ++i)
    if (st->slot[i].addr.KtlNet && st->slot[i].addr.KtlNet == net) {
      *slot = i;
      return true;
    }
  return false;
}

bool K2QnsFindNameServerActual(K2QnsState* st, u32 base, u8* toggle, u32* slot) {
  u8 old = *toggle;
  *toggle = !old;
  u32 order[2] = {base + (old ? 0u : 1u), base + (old ? 1u : 0u)};
  for (u32 s : order) {
    if (s < K2QNS_SLOTS && st->slot[s].addr.KtlNet && !st->slot[s].down) {
      *slot = s;
      return true;
    }
  }
  Log("\r\nAll nameservers are DOWN");
  return false;
}

void K2QnsFillQnsForSearch(u8* request, const KtlAddr* server, const u8 key[8], const u8* name,
                           u8 length) {
  K2QnsWork tmp;
  NewRequest(&tmp, *server, K2QNS_GET);
  std::memcpy(request, tmp.request, K2QNS_PACKET);
  K2QnsHdr* h = Hdr(request);
  h->count = K2QNS_MAX_RECS;
  h->matchLen = static_cast<u8>(length + 8);
  h->startLen = static_cast<u8>(length + 8);
  K2QnsRec* r = Rec(request, 0);
  std::memcpy(r->key, key, 8);
  std::memcpy(r->name, name, length > 32 ? 32 : length);
}

void K2QnsAddOneToKey(u8* bytes, u32 count) {
  for (u32 i = count; i-- > 0;)
    if (++bytes[i] != 0) return;
}

void K2QnsDisplayU16Error(const char* format, u16 value) {
  if (value) K3HlpWriteLogU16(M, T, format, value);
}

// ---------------------------------------------------------------------------
// Registration and deletion passes.

void K2QnsMinuteProcedure(u8 fromTimer) {
  K2QnsState* st = K2QnsCur();
  if (!st || !st->active) return;
  GlopMain* g = Glop();
  K3HlpSerializeAccess(K3SEM_QNS);
  if (fromTimer) {
    if (st->closing) {
      Log(" Closing down");
      K3HlpGiveUpSerialization(K3SEM_QNS);
      return;
    }
    for (auto& s : st->slot) {
      if (!s.addr.KtlNet) continue;
      if (s.minutes > 1) {
        --s.minutes;
      } else {
        s.minutes = 0;
        s.due = 1;
        LogU("  MinuteCount=%u", s.minutes);
      }
    }
    if (st->regInFlight) {
      K3HlpGiveUpSerialization(K3SEM_QNS);
      return;
    }
  } else if (st->regInFlight) {
    K3HlpGiveUpSerialization(K3SEM_QNS);
    return;
  }
  for (u32 i = 0; i < K2QNS_SLOTS; ++i) {
    K2QnsSlot& s = st->slot[i];
    if (!s.addr.KtlNet || !s.due) continue;
    NewRequest(&st->reg, s.addr, st->regCommand);
    K2QnsHdr* h = Hdr(st->reg.request);
    u8 n = 0;
    for (u16 k = 0; g && g->NameTable && k < g->NameCount && n < K2QNS_MAX_RECS; ++k) {
      const u8* e = g->NameTable + k * KTL_NAME_ENTRY_LEN;
      if (!e[0]) continue;
      u8 type = e[1];
      if (type == 1 || type == 2 || type == 16) continue;
      K2QnsRec* r = Rec(st->reg.request, n++);
      std::memcpy(r->key, st->key, 8);
      std::memcpy(r->name, e + 1, 32);
      r->isPublic = (g->Flags & 0x01) ? 1 : 0;
      Log("\r\nQNS:pw=");
      K3HlpWriteLogKtlName(M, T, " KtlName:", r->name, 32);
      LogU(" Public=%u ", r->isPublic);
    }
    s.due = 0;
    if (n == 0) {
      LogAddr("\r\nQNS:Addr=", s.addr);
      Log(" no names found. Nothing done.");
      continue;
    }
    h->count = n;
    st->regInFlight = 1;
    K3HlpGiveUpSerialization(K3SEM_QNS);
    Submit(&st->reg, PostHandler);
    return;
  }
  st->regInFlight = 0;
  K3HlpGiveUpSerialization(K3SEM_QNS);
}

void K2QnsMinuteDelete(u8 fromTimer) {
  K2QnsState* st = K2QnsCur();
  if (!st || !st->active) return;
  K3HlpSerializeAccess(K3SEM_QNS);
  if (st->delInFlight) {
    K3HlpGiveUpSerialization(K3SEM_QNS);
    return;
  }
  if (st->delRing.data && K3HlpStreamCirStored(&st->delRing) >= 32) {
    // At most 5 names per request; the rest wait for the next pass.
    st->delCount = 0;
    while (st->delCount < K2QNS_MAX_RECS && K3HlpStreamCirStored(&st->delRing) >= 32) {
      K2QnsRec& r = st->delRecs[st->delCount++];
      std::memset(&r, 0, sizeof r);
      std::memcpy(r.key, st->key, 8);
      K3HlpStreamCirRead(&st->delRing, r.name, 32);
    }
    LogU("\r\nQNS:Now %u names ready in rpc for delete.", st->delCount);
    for (auto& s : st->slot)
      if (s.addr.KtlNet) s.deletePending = 1;
  }
  for (u32 i = 0; i < K2QNS_SLOTS; ++i) {
    K2QnsSlot& s = st->slot[i];
    if (!s.addr.KtlNet || !s.deletePending) continue;
    s.deletePending = 0;
    NewRequest(&st->del, s.addr, K2QNS_DELETE);
    Hdr(st->del.request)->count = st->delCount;
    for (u32 k = 0; k < st->delCount; ++k)
      std::memcpy(Rec(st->del.request, k), &st->delRecs[k], K2QNS_MEM_REC);
    st->delInFlight = 1;
    K3HlpGiveUpSerialization(K3SEM_QNS);
    Submit(&st->del, PostHandlerDelete);
    return;
  }
  st->delInFlight = 0;
  K3HlpGiveUpSerialization(K3SEM_QNS);
  (void)fromTimer;
}

void K2QnsWaitBeforeHangUp() {
  K2QnsState* st = K2QnsCur();
  if (!st || !st->active) return;
  K2QnsMinuteProcedure(0);
  K2QnsMinuteDelete(0);
  K3HlpSleep(100);
  for (int i = 0; i < 10 && (st->regInFlight || st->delInFlight); ++i) {
    Log("\r\nQNS:Ktl0WaitBeforeHangUp wait for nameserver to finish... ");
    K3HlpSleep(200);
  }
}

// ---------------------------------------------------------------------------
// Intercepted broadcasts.

u8 QnsTreatThisPacket(const u8* packet, K0Cb* net) {
  K2QnsState* st = K2QnsCur();
  if (!st || !packet || !net || !__atomic_load_n(&st->threadRunning, __ATOMIC_ACQUIRE)) return 0;
  u32 slot;
  u8 netByte = static_cast<u8>(net->K0CbNetNumber);
  if (!K2QnsNetHasNameServer(st, &slot, netByte)) return 0;
  u32 len = KX_PAC_LONG_HDR + Get16(packet + 3);
  if (!(packet[1] & KxPacTyLongHdr) || len > 512) return 0;
  K3HlpSerializeAccess(K3SEM_QNSRECVRING);
  bool room = K3HlpStreamCirFreeSpace(&st->ring) >= len + 1;
  if (room) {
    K3HlpStreamCirWrite(&st->ring, &netByte, 1);
    K3HlpStreamCirWrite(&st->ring, packet, len);
  }
  K3HlpGiveUpSerialization(K3SEM_QNSRECVRING);
  if (!room) return 0;
  kyuGiveUpSerialization(st->wake);
  return 1;
}

namespace {

struct SendWork {
  K2QnsWork w;
  KyuSemaphore* done;
};

void SendPost(DCB* dcb) {
  auto* sw = reinterpret_cast<SendWork*>(reinterpret_cast<u8*>(dcb) - offsetof(K2QnsWork, dcb));
  kyuGiveUpSerialization(sw->done);
}

// Sends a GET and waits for its answer; true when answered.
bool SendAndWait(SendWork* sw) {
  kyuSerializeAccess(sw->done);
  Submit(&sw->w, SendPost);
  kyuSerializeAccess(sw->done);
  kyuGiveUpSerialization(sw->done);
  return Analyse(&sw->w);
}

void UpdateArt(const K2QnsRec* r, K0Cb* net) {
  if (r->protocol != net->K0CbProtocol) {
    LogU("\r\nK2QnsUpdateART: mismatch in protocols. %u", r->protocol);
    return;
  }
  if (r->protocol != KTL_PROT_TCPIP) {
    LogU("\r\nK2QnsUpdateART: Protocol not supported %u", r->protocol);
    return;
  }
  KtlAddr a = r->addr;
  a.KtlNet = 1;
  ARTENTRY* e = nullptr;
  K3HlpARTFind(net, &a, &e, 0, 1);
  if (e) {
    std::memcpy(&e->addr.tcpip.ipv4, r->ipv4, 4);
    u16 port = OverridePort ? K3HlpSwapU16(OverridePort) : K3HlpSwapU16(r->port);
    e->addr.tcpip.port = port;
  }
}

// One unicast copy of an intercepted broadcast. A broadcast that came from
// another net is forwarded by level 1 with that net's station as its source,
// so the holder answers along the route it came by; the station's own
// broadcasts go out as level-2 packets (a copy for the local own net is
// looped back inside level 2, which is taken for it).
void SendCopy(KtlStack* stack, u8* packet) {
  if (QNSRouteNet) {
    packet[18] = QNSRouteNet;
    std::memcpy(packet + 20, QNSRouteStation, 6);
    KTL1cSend(packet, 2);
    return;
  }
  Ktl2Stack* l2 = Ktl2Of(stack);
  if (!l2) {
    KTL1cSend(packet, 0);
    return;
  }
  K2Lock(l2);
  u8 busy = l2->glop->L2Busy;
  l2->glop->L2Busy = 1;
  K2xSendPacket(l2, packet);
  l2->glop->L2Busy = busy;
  K2Unlock(l2);
}

void SendToAllStations(K2QnsState* st, u8* packet, K2QnsWork* w, K0Cb* net) {
  K2QnsHdr* h = Hdr(w->answer);
  for (u32 i = 0; i < h->count; ++i) {
    K2QnsRec* r = Rec(w->answer, i);
    std::memcpy(packet + 12, r->addr.KtlStation, 6);
    UpdateArt(r, net);
    if (StationZero(r->addr.KtlStation)) continue;
    KtlStackScope scope(static_cast<KtlStack*>(st->stack));
    SendCopy(static_cast<KtlStack*>(st->stack), packet);
  }
}

// The open net with that net number.
K0Cb* NetOfNumber(u8 number) {
  KtlStack* s = KtlCur();
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    if (n && static_cast<u8>(n->K0CbNetNumber) == number) return n;
  }
  return nullptr;
}

void SendThread(void* arg) {
  auto* st = static_cast<K2QnsState*>(arg);
  KtlStackScope scope(static_cast<KtlStack*>(st->stack));
  K3HlpSetHighPrty();
  auto* sw = static_cast<SendWork*>(K3HlpMemAlloc(sizeof(SendWork)));
  auto* packet = static_cast<u8*>(K3HlpMemAlloc(512 + 16));
  if (sw) sw->done = kyuSemAlloc();
  if (!sw || !packet || !sw->done) {
    if (sw && sw->done) kyuSemFree(sw->done);
    if (sw) kyuFreeAddr(sw);
    if (packet) kyuFreeAddr(packet);
    return;
  }
  Log("\r\nQnsSendTread  now starting.");
  __atomic_store_n(&st->threadRunning, 1, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&st->threadStop, __ATOMIC_ACQUIRE)) {
    K3HlpSerializeAccess(K3SEM_QNSRECVRING);
    bool have = K3HlpStreamCirStored(&st->ring) >= 1 + KX_PAC_LONG_HDR;
    u8 netByte = 0;
    if (have) {
      K3HlpStreamCirRead(&st->ring, &netByte, 1);
      K3HlpStreamCirRead(&st->ring, packet, KX_PAC_LONG_HDR);
      K3HlpStreamCirRead(&st->ring, packet + KX_PAC_LONG_HDR, Get16(packet + 3));
    }
    K3HlpGiveUpSerialization(K3SEM_QNSRECVRING);
    if (!have) {
      kyuSerializeAccessTimo(st->wake, 100);
      continue;
    }
    u32 base;
    if (!K2QnsNetHasNameServer(st, &base, netByte)) continue;
    base &= ~1u;
    u32 slot;
    if (!K2QnsFindNameServerActual(st, base, &st->toggle[base / 2], &slot)) continue;
    K0Cb* net = NetOfNumber(netByte);
    if (packet[18] != 1 && packet[18] < 128) {
      QNSRouteNet = packet[18];
      std::memcpy(QNSRouteStation, packet + 20, 6);
    }
    u8 search[32];
    u8 len = 0;
    std::memset(search, ' ', sizeof search);
    switch (packet[7]) {
      case K2BcCmdRpcRequest:
        len = static_cast<u8>(Get16(packet + 28) > 32 ? 32 : Get16(packet + 28));
        if (len == 0) {
          search[0] = 31;
          len = 1;
        } else {
          std::memcpy(search, packet + 32, len);
        }
        break;
      case K2BcCmdCall:
        std::memcpy(search, packet + 62, 32);
        len = 32;
        break;
      case K2BcCmdNameQuery:
        std::memcpy(search, packet + 30, 32);
        len = 32;
        break;
      default:
        Log(" rpc calls not implemented yet.");
        continue;
    }
    K2QnsFillQnsForSearch(sw->w.request, &st->slot[slot].addr, st->key, search, len);
    std::memset(sw->w.answer, 0, sizeof sw->w.answer);
    if (!SendAndWait(sw)) {
      K2QnsSetServerDown(st, slot);
    } else if (net) {
      SendToAllStations(st, packet, &sw->w, net);
      // Find name: page on while full pages come back.
      u32 t0 = K3HlpGetTickTime();
      while (packet[7] == K2BcCmdRpcRequest && Hdr(sw->w.answer)->count == K2QNS_MAX_RECS &&
             K3HlpGetTickTime() - t0 < 2000) {
        K2QnsRec last = *Rec(sw->w.answer, K2QNS_MAX_RECS - 1);
        K2QnsFillQnsForSearch(sw->w.request, &st->slot[slot].addr, st->key, search, len);
        K2QnsAddOneToKey(reinterpret_cast<u8*>(&last.addr), 8);
        std::memcpy(Rec(sw->w.request, 0), &last, sizeof last);
        Hdr(sw->w.request)->startLen = 48;
        if (!SendAndWait(sw)) break;
        SendToAllStations(st, packet, &sw->w, net);
      }
    }
    QNSRouteNet = 0;
    std::memset(QNSRouteStation, 0, 6);
  }
  kyuSemFree(sw->done);
  kyuFreeAddr(sw);
  kyuFreeAddr(packet);
  Log("\r\nQnsSendTread ended.");
  __atomic_store_n(&st->threadRunning, 0, __ATOMIC_RELEASE);
}

}  // namespace
