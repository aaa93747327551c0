// Sub-net manipulation and owner calls: the server side of the K3 service
// sub id 4 (create, call, listen, hang up, delete and report nets) and the
// owner-call machinery through which a net created here reports listen,
// hang-up and end of sessions to its owner and then applies the owner's
// answer or the default action.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;
constexpr u32 OWNER_RING = 30000;

void Log(const char* t) {
  K3HlpWriteLog(M, T, t);
}
void LogU(const char* f, u32 v) {
  K3HlpWriteLogU32(M, T, f, v);
}

// Nets created here, per process; nets taken out at close wait in the
// graveyard until no thread of their stack can reach them any more.
std::mutex g_netsLock;
std::vector<K0Cb*> g_nets;
std::vector<K0Cb*> g_graveyard;

struct Graveyard {
  ~Graveyard() {
    for (K0Cb* n : g_graveyard) K3SnmDeAllocK0Cb(n);
    g_graveyard.clear();
  }
} g_graveyardReaper;

// Parked automatic nets (FreeD), guarded by g_netsLock.
constexpr int FREED_SLOTS = 50;
K0Cb* g_freeD[FREED_SLOTS] = {};
u8 (*g_tcpSeveralCalls)(K0Cb*) = nullptr;
void (*g_hangUpComplete)(void*) = nullptr;
std::atomic<const K3SnmDriverOps*> g_driverOps{nullptr};
// Default owner handling running on threads of their own.
std::atomic<int> g_defaultRuns{0};
thread_local bool t_inDefaultRun = false;
// The owner records whose post this thread is executing (it holds their
// post-executing flag): a DELETE served on this thread, inside such a post,
// must not wait for the flag, which only this thread can give back.
thread_local std::vector<const K3OwnerRecord*> t_postsHeld;

struct PostHeld {
  explicit PostHeld(const K3OwnerRecord* o) { t_postsHeld.push_back(o); }
  ~PostHeld() { t_postsHeld.pop_back(); }
};

bool ThisThreadHoldsPost(const K3OwnerRecord* o) {
  return std::find(t_postsHeld.begin(), t_postsHeld.end(), o) != t_postsHeld.end();
}

struct DefaultRun {
  KtlStack* stack;
  DCB* dcb;
};

// Runs the default handling with the net's owner-post-executing flag taken,
// as the reporting thread would have, so that a DELETE waits for it.
void DefaultRunThread(void* argument) {
  auto* run = static_cast<DefaultRun*>(argument);
  auto* o = reinterpret_cast<K3OwnerRecord*>(run->dcb);
  for (;;) {
    K3HlpSerializeAccess(K3SEM_SNM);
    bool free = !o->postExecuting;
    if (free) o->postExecuting = 1;
    K3HlpGiveUpSerialization(K3SEM_SNM);
    if (free) break;
    K3HlpSleep(1);
  }
  {
    KtlStackScope scope(run->stack);
    PostHeld held(o);
    t_inDefaultRun = true;
    K3OwpRpcPost(run->dcb);
    t_inDefaultRun = false;
  }
  K3HlpSerializeAccess(K3SEM_SNM);
  o->postExecuting = 0;
  K3HlpGiveUpSerialization(K3SEM_SNM);
  delete run;
  --g_defaultRuns;
}

K3OwnerRecord* Owner(K0Cb* net) {
  return net ? static_cast<K3OwnerRecord*>(net->K0CbSnmRecord) : nullptr;
}

Cb0tEntry* TableEntry(const void* net) {
  KtlStack* s = KtlCur();
  if (!net || !s->cb0t) return nullptr;
  for (u16 i = 0; i < s->cb0tCount; ++i)
    if (s->cb0t[i].K1Cb0eAddr == net) return &s->cb0t[i];
  return nullptr;
}

bool Known(const void* net) {
  std::lock_guard<std::mutex> g(g_netsLock);
  for (K0Cb* n : g_nets)
    if (n == net) return true;
  return false;
}

K0Cb* RecordNet(const K3SnmRecord* r) {
  u64 v = r->net;
  return reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(v));
}
void SetRecordNet(K3SnmRecord* r, K0Cb* net) {
  r->net = static_cast<u64>(reinterpret_cast<std::uintptr_t>(net));
}

bool AddrZero(const KtlAddr& a) {
  static const u8 z[6] = {};
  return a.KtlNet == 0 && std::memcmp(a.KtlStation, z, 6) == 0;
}

bool Listening(const K0Cb* n) {
  return n->K0CbStatus == K0ST_LISTENING;
}
bool Active(const K0Cb* n) {
  return n->K0CbStatus >= 3 && n->K0CbStatus <= 8;
}

K3HlpCirBuf* NewRing(u32 size) {
  auto* r = static_cast<K3HlpCirBuf*>(K3HlpInterruptMemAlloc(sizeof(K3HlpCirBuf)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  if (!K3HlpStreamCirAlloc(r, size)) {
    kyuFreeAddr(r);
    return nullptr;
  }
  return r;
}

void FreeRing(K3HlpCirBuf** r) {
  if (!*r) return;
  K3HlpStreamCirDeAlloc(*r);
  kyuFreeAddr(*r);
  *r = nullptr;
}

// Copies the net's values from the record (protocol, rings, name, sub-net,
// properties and flags).
void TakeSettings(K3SnmRecord* r, K0Cb* net, K3OwnerRecord* o) {
  net->K0CbProtocol = r->protocol;
  net->K0CbRecvRingSize = r->recvRing;
  net->K0CbSendRingSize = r->sendRing;
  net->K0CbNetNumber = r->subNet;
  std::memcpy(o->name, r->name, 32);
  o->subNet = r->subNet;
  std::memcpy(o->props, r->props, 16);
  o->rememberCaller = r->rememberCaller;
  o->notOutgoing = r->notOutgoing;
  o->returnToPool = r->returnToPool;
  o->onlyLocal = r->onlyLocal;
  net->K0CbListenPost = K3OwpListenPost;
  net->K0CbNoMoreSessionPost = K3OwpNoMoreSessPost;
  net->K0CbHangUpPost = K3OwpHangUpPost;
  net->K0CbSnmRecord = o;
  o->net = net;
}

// A repeated call: a caller from another net than the own net that already
// owns a net, naming no net or that net.
K0Cb* RepeatOf(const K3SnmRecord* r) {
  KtlAddr src = r->hdr.KxPacSrc;
  if (src.KtlNet == KTL_NET_LOCAL) return nullptr;
  std::lock_guard<std::mutex> g(g_netsLock);
  for (K0Cb* n : g_nets) {
    K3OwnerRecord* o = Owner(n);
    if (o && std::memcmp(&o->creator, &src, sizeof src) == 0 &&
        (RecordNet(r) == nullptr || RecordNet(r) == n))
      return n;
  }
  return nullptr;
}

void LeavePool(K0Cb* net) {
  Cb0tEntry* e = TableEntry(net);
  if (e && e->state == CB0T_POOL) {
    e->K1Cb0eAddr = nullptr;
    e->state = CB0T_IDLE;
    net->K0CbCb0tEntry = nullptr;
  }
  if (net->K0CbStatus == K0ST_POOL) net->K0CbStatus = K0ST_CREATED;
}

void StartCallOrListen(K3SnmRecord* r, K0Cb* net, bool call) {
  K3SnmMoveCurrentCallerThings(r, net);
  if (call) K3SnmMoveCurrentCallerPhone(r, net);
  net->K0CbStatus = K0ST_CREATED;
  KtlNetListenCall(net, call ? 1 : 0);
}

// The deferred-call part shared by CALL, LISTEN and CALL DEV GROUP on a
// listening net: the call is saved, the net hung up; its hang-up report runs
// the saved call.
void DeferOnListen(K3SnmRecord* r, K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  K3SnmMoveCurrentCallerThings(r, net);
  std::memcpy(&o->deferred, r, sizeof *r);
  o->deferred.command = K3SNM_CALL;
  SetRecordNet(&o->deferred, net);
  Log(" K0CBSTAT_LISTEN: NULLING xxX ");
  o->ownerRoutine = 0;
  KtlNetHangUp(net);
}

bool IsTcp(const K0Cb* n) {
  return n->K0CbProtocol == KTL_PROT_TCP;
}

// Takes the net out of the nets created here; false when it was no longer
// among them (the transport's close took it).
bool Forget(K0Cb* net) {
  std::lock_guard<std::mutex> g(g_netsLock);
  bool known = false;
  for (auto it = g_nets.begin(); it != g_nets.end(); ++it)
    if (*it == net) {
      g_nets.erase(it);
      known = true;
      break;
    }
  for (K0Cb*& slot : g_freeD)
    if (slot == net) slot = nullptr;
  return known;
}

// Whether the listen or call just started failed before the net entered the
// table (its driver did not open, or no table entry was free): no report of
// it will come.
bool DidNotOpen(const K0Cb* net) {
  return net->K0CbCb0tEntry == nullptr &&
         (net->K0CbStatus == K0ST_FAILED || net->K0CbStatus == K0ST_CREATED);
}

// Answers a listen or call whose net did not open with the net's errors and
// gives up what the failed open holds: the driver's side (a socket bound in
// vain, its buffers) is closed at once. A net the request made is freed, so
// that nothing of it waits for an owner that was never told of it; a net
// the request took from the pool goes back there for its owner to release.
void FailOpen(K3SnmRecord* r, K0Cb* net, bool made) {
  K3SnmFillRetValues(r, net);
  r->result = K3SNM_OPEN_FAILED;
  LogU(" open failed, err=%u", net->K0CbHdErr);
  KtlNetCloseAtStackClose(net);
  if (!made) {
    K3SnmReCreateK0Cb(net);
    KtlNetAddPool(net);
    return;
  }
  SetRecordNet(r, nullptr);
  // A net the transport's close took meanwhile is freed by the close.
  if (Forget(net)) K3SnmDeAllocK0Cb(net);
}

// Allocates a net with its owner record and rings from a creating record.
K0Cb* NewNet(K3SnmRecord* r);

// Another automatic TCP net of that name still waits in the pool.
bool AutomaticPooled(const u8* name, const K0Cb* except) {
  KtlStack* s = KtlCur();
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    K3OwnerRecord* o = Owner(n);
    if (n && n != except && o && Known(n) && s->cb0t[i].state == CB0T_POOL && o->automatic &&
        IsTcp(n) && std::memcmp(o->name, name, 32) == 0)
      return true;
  }
  return false;
}

// Frees the first parked automatic net.
void FreeFirstParked() {
  K0Cb* victim = nullptr;
  {
    std::lock_guard<std::mutex> g(g_netsLock);
    for (K0Cb*& slot : g_freeD)
      if (slot) {
        victim = slot;
        slot = nullptr;
        break;
      }
  }
  if (!victim) return;
  Forget(victim);
  K3SnmDeAllocK0Cb(victim);
}

// An automatic copy of a device-group net that takes a call: the same
// settings, owner values and creating record, rings of its own; it waits in
// the pool for the next call of the group.
K0Cb* AutomaticCopy(K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  K3SnmRecord rec;
  std::memcpy(&rec, &o->created, sizeof rec);
  SetRecordNet(&rec, nullptr);
  K0Cb* copy = NewNet(&rec);
  if (!copy) return nullptr;
  K3OwnerRecord* c = Owner(copy);
  c->ownerRoutine = o->ownerRoutine;
  c->modemRoutine = o->modemRoutine;
  c->ownerContext = o->ownerContext;
  c->owner = o->owner;
  c->creator = o->creator;
  c->partner = o->partner;
  c->flag2 = o->flag2;
  std::memcpy(c->dialText, o->dialText, sizeof c->dialText);
  std::memcpy(copy->K0CbDevParm, net->K0CbDevParm, sizeof copy->K0CbDevParm);
  std::memcpy(copy->K0CbPeerText, net->K0CbPeerText, sizeof copy->K0CbPeerText);
  const K3SnmDriverOps* ops = g_driverOps.load();
  if (ops && ops->copy) ops->copy(copy, net);
  c->automatic = 1;
  return copy;
}

// A pooled automatic TCP net is parked (taken out of the table, idle) in the
// first free slot; without a free slot it stays in the pool.
void ParkOrPrune(K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  if (!o || !IsTcp(net)) return;
  if (o->automatic) {
    if (net->K0CbStatus != K0ST_POOL && net->K0CbStatus != 11) return;
    std::lock_guard<std::mutex> g(g_netsLock);
    for (K0Cb*& slot : g_freeD)
      if (!slot) {
        Cb0tEntry* e = TableEntry(net);
        if (e) {
          e->K1Cb0eAddr = nullptr;
          e->state = CB0T_IDLE;
        }
        net->K0CbCb0tEntry = nullptr;
        net->K0CbStatus = K0ST_CREATED;
        o->parked = 1;
        slot = net;
        return;
      }
    return;
  }
  // The group's own net is back: its pooled automatic copies go.
  KtlStack* s = KtlCur();
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    K3OwnerRecord* on = Owner(n);
    if (n && n != net && on && Known(n) && s->cb0t[i].state == CB0T_POOL && on->automatic &&
        IsTcp(n) && std::memcmp(on->name, o->name, 32) == 0) {
      LeavePool(n);
      Forget(n);
      K3SnmDeAllocK0Cb(n);
    }
  }
}

void DevGroup(K3SnmRecord* r) {
  Log("\r\nK3SnmCallDevGroup");
  KtlStack* s = KtlCur();
  K0Cb* net = RepeatOf(r);
  if (net) {
    Log("\r\nPacket already done...");
    K3SnmFillRetValues(r, net);
    r->result = 0;
    return;
  }
  net = RecordNet(r);
  if (net) {
    if (!TableEntry(net) || !Known(net)) {
      r->result = K3SNM_NO_SUCH_NET;
      return;
    }
    LeavePool(net);
  } else {
    for (u16 i = 0; s->cb0t && i < s->cb0tCount && !net; ++i) {
      K0Cb* n = s->cb0t[i].K1Cb0eAddr;
      K3OwnerRecord* o = Owner(n);
      if (n && o && Known(n) && s->cb0t[i].state == CB0T_POOL && !o->notOutgoing && !o->onlyLocal &&
          std::memcmp(o->name, r->name, 32) == 0)
        net = n;
    }
    if (net) {
      Log(" DevGroup Found (Pool) ");
      LeavePool(net);
      if (IsTcp(net) && g_tcpSeveralCalls && g_tcpSeveralCalls(net)) {
        if (AutomaticPooled(Owner(net)->name, net)) {
          Log(" Not adding k0cb to pool other k0cb is alredy there ");
        } else {
          FreeFirstParked();
          K0Cb* copy = AutomaticCopy(net);
          if (!copy) {
            // The taken net goes back rather than being lost.
            KtlNetAddPool(net);
            r->result = K3SNM_NO_DEVGROUP;
            return;
          }
          KtlNetAddPool(copy);
        }
      }
    } else {
      for (u16 i = 0; s->cb0t && i < s->cb0tCount && !net; ++i) {
        K0Cb* n = s->cb0t[i].K1Cb0eAddr;
        K3OwnerRecord* o = Owner(n);
        if (n && o && Known(n) && Listening(n) && std::memcmp(o->name, r->name, 32) == 0) net = n;
      }
      if (!net) {
        r->result = K3SNM_NO_DEVGROUP;
        return;
      }
      Log(" DevGroup Found (Listen)");
    }
  }
  if (Listening(net)) {
    DeferOnListen(r, net);
  } else if (net->K0CbStatus == K0ST_CREATED) {
    StartCallOrListen(r, net, true);
    if (DidNotOpen(net)) {
      FailOpen(r, net, false);
      return;
    }
  } else {
    r->result = K3SNM_NO_DEVGROUP;
    return;
  }
  K3SnmFillRetValues(r, net);
  r->result = 0;
}

void CallListen(K3SnmRecord* r, bool call, u8 fromRemote) {
  K0Cb* net = RepeatOf(r);
  if (net) {
    Log("\r\nPacket already done...");
    K3SnmFillRetValues(r, net);
    r->result = 0;
    return;
  }
  net = RecordNet(r);
  if (net) {
    Cb0tEntry* e = TableEntry(net);
    if (!e || !Known(net) || (e->state != CB0T_POOL && !Listening(net))) {
      r->result = K3SNM_NOT_FOUND;
      return;
    }
    if (Listening(net)) {
      DeferOnListen(r, net);
    } else {
      LeavePool(net);
      Log(" K0CBSTAT_POOL");
      StartCallOrListen(r, net, call);
      if (DidNotOpen(net)) {
        FailOpen(r, net, false);
        return;
      }
    }
  } else {
    u16 rc = K3SnmCreateK0Cb(r, fromRemote, &net);
    if (rc) {
      r->result = rc;
      return;
    }
    K3SnmUpdateK0CbTotally(r, net);
    StartCallOrListen(r, net, call);
    if (DidNotOpen(net)) {
      FailOpen(r, net, true);
      return;
    }
  }
  K3SnmFillRetValues(r, net);
  r->result = 0;
}

}  // namespace

K3OwnerRecord* K3SnmOwner(K0Cb* net) {
  return Known(net) ? Owner(net) : nullptr;
}

// ---------------------------------------------------------------------------
// Client side.

u16 K3SubNetManipulation(K3SnmRecord* record) {
  if (record->command == K3SNM_HANGUP) K2QnsWaitBeforeHangUp();
  if (AddrZero(record->hdr.KxPacDst)) return K3SNM_NO_DESTINATION;
  record->hdr.KxPacMagic = KX_PAC_MAGIC;
  record->hdr.KxPacType = 0x81;
  record->hdr.KxPacTypeDuplo = 0x81;
  record->hdr.KxPacDataLen = K3SNM_DATA_LEN;
  record->hdr.KxPacRecSeqNo = K2BcCmdRpcRequest;
  record->rpcId = K3PROCID;
  record->subId = K3SUB_SNM;
  DCB d{};
  DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, 90);
  DcbSetU8(&d, DCB_POS_RPC_TRIES, 5);
  DcbSetU16(&d, 18, static_cast<u16>(2 * K3SNM_REC_LEN));  // room for the answer
  d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d.DCbBuffer = record;
  Ktl2Submit(&d);
  while (__atomic_load_n(&d.DCbRetCode, __ATOMIC_ACQUIRE) == KTLRC_PENDING) KtlWaitForKtlEvent(10);
  K3SnmRecord* answer = record + 1;
  if (d.DCbRetCode != 0) {
    std::memcpy(answer, record, sizeof *record);
    answer->result = K3SNM_CALL_FAILED;
    answer->err[0] = d.DCbRetCode;
  } else if (DcbGetU16(&d, DCB_POS_ANSWERS_RECEIVED) == 0 || d.DCbBufLen < 2 * K3SNM_REC_LEN) {
    std::memcpy(answer, record, sizeof *record);
    answer->result = K3SNM_NO_ANSWER;
  } else if (record->net == 0) {
    record->net = answer->net;
  }
  LogU(" code=%u", answer->result);
  return answer->result;
}

// ---------------------------------------------------------------------------
// Server side.

void K3SnmHandler(K3SnmRecord* r, u8 fromRemote) {
  K3HlpWriteLogStr(M, T, "\r\n[K3 SNM: CMD=", K3HlpSnmStr(r->command));
  K3HlpWriteLogUXX(M, T, " K0CbId=%p", static_cast<std::uintptr_t>(r->net));
  if (r->marker >= 2) {
    r->result = K3SNM_MALFORMED;
    r->marker = 1;
    return;
  }
  if (r->command < K3SNM_CREATE || r->command > K3SNM_CALLDEVGROUP) {
    r->result = K3SNM_BAD_COMMAND;
    return;
  }
  K0Cb* net = RecordNet(r);
  // A net reference must name a net created here (the table is checked
  // below where the command needs it).
  if (net && !Known(net)) {
    r->result = r->command == K3SNM_CALL || r->command == K3SNM_LISTEN ? K3SNM_NOT_FOUND
                                                                       : K3SNM_NO_SUCH_NET;
    Log("\r\nSNM K3] ");
    return;
  }
  switch (r->command) {
    case K3SNM_CREATE: {
      u16 rc = K3SnmCreateK0Cb(r, fromRemote, &net);
      if (rc) {
        r->result = rc;
        break;
      }
      K3SnmUpdateK0CbTotally(r, net);
      KtlNetAddPool(net);
      K3SnmFillRetValues(r, net);
      r->result = net->K0CbProtErr ? K3SNM_PROT_ERROR : 0;
      break;
    }
    case K3SNM_HANGUP:
      if (!net) {
        r->result = K3SNM_NO_SUCH_NET;
        break;
      }
      if (Active(net) && TableEntry(net)) {
        K3SnmMoveCurrentCallerThings(r, net);
        KtlNetHangUp(net);
        K3SnmFillRetValues(r, net);
        r->result = 0;
      } else if (net->K0CbStatus == K0ST_HANGING_UP || net->K0CbStatus == K0ST_HUNG_UP ||
                 net->K0CbStatus == K0ST_CLOSED) {
        K3SnmFillRetValues(r, net);
        r->result = 0;
      } else if (net->K0CbStatus == K0ST_POOL) {
        r->result = K3SNM_HANGUP_POOLED;
      } else {
        r->result = K3SNM_WRONG_STATE;
      }
      break;
    case K3SNM_DELETE: {
      if (!net) {
        r->result = K3SNM_NO_SUCH_NET;
        break;
      }
      int i = 0;
      while (!TableEntry(net) && i++ < 180) {
        Log("K0Cb not found in pool yet! ");
        K3HlpSleep(55);
      }
      if (!TableEntry(net)) {
        r->result = K3SNM_NOT_FOUND;
        break;
      }
      K3OwnerRecord* o = Owner(net);
      if (ThisThreadHoldsPost(o)) {
        // Served inside the net's own post: the net is busy reporting and
        // stays; waiting here would wait for this thread itself.
        Log(" DELETE inside the net's post ");
        r->result = K3SNM_WRONG_STATE;
        break;
      }
      for (;;) {
        K3HlpSerializeAccess(K3SEM_SNM);
        bool free = !o->postExecuting;
        if (free) o->postExecuting = 1;
        K3HlpGiveUpSerialization(K3SEM_SNM);
        if (free) break;
        K3HlpSleep(55);
      }
      if (net->K0CbStatus == K0ST_POOL) {
        LeavePool(net);
        K3SnmFillRetValues(r, net);
        {
          std::lock_guard<std::mutex> g(g_netsLock);
          for (auto it = g_nets.begin(); it != g_nets.end(); ++it)
            if (*it == net) {
              g_nets.erase(it);
              break;
            }
        }
        SetRecordNet(r, nullptr);
        K3SnmDeAllocK0Cb(net);
        r->result = 0;
      } else {
        // The net stays alive; so does the owner machinery.
        K3HlpSerializeAccess(K3SEM_SNM);
        o->postExecuting = 0;
        K3HlpGiveUpSerialization(K3SEM_SNM);
        r->result = K3SNM_WRONG_STATE;
      }
      break;
    }
    case K3SNM_INFO:
      r->subNet = 0xFF;
      if (net) {
        if (TableEntry(net)) {
          K3SnmFillRetValues(r, net);
          r->result = 0;
        } else {
          r->result = K3SNM_NO_SUCH_NET;
        }
      } else {
        KtlStack* s = KtlCur();
        u16 want = r->result, seen = 0;
        K0Cb* found = nullptr;
        for (u16 i = 0; s->cb0t && i < s->cb0tCount && !found; ++i)
          if (s->cb0t[i].K1Cb0eAddr && ++seen == want) found = s->cb0t[i].K1Cb0eAddr;
        if (found && Known(found)) {
          SetRecordNet(r, found);
          K3SnmFillRetValues(r, found);
          r->result = 0;
        } else {
          r->result = K3SNM_NO_SUCH_NET;
        }
      }
      break;
    case K3SNM_CALLDEVGROUP:
      DevGroup(r);
      break;
    case K3SNM_CALL:
    case K3SNM_LISTEN:
      CallListen(r, r->command == K3SNM_CALL, fromRemote);
      break;
    default:
      r->result = K3SNM_BAD_COMMAND;
      break;
  }
  Log("\r\nSNM K3] ");
}

u16 K3SnmCreateK0Cb(K3SnmRecord* r, u8 fromRemote, K0Cb** out) {
  *out = nullptr;
  if (K0Cb* rep = RepeatOf(r)) {
    Log("\r\nPacket already done...");
    *out = rep;
    return 0;
  }
  K0Cb* net = NewNet(r);
  if (!net) return K3SNM_NO_MEMORY;
  SetRecordNet(r, net);
  *out = net;
  return 0;
}

namespace {
K0Cb* NewNet(K3SnmRecord* r) {
  auto* net = static_cast<K0Cb*>(K3HlpInterruptMemAlloc(sizeof(K0Cb)));
  auto* o = static_cast<K3OwnerRecord*>(K3HlpInterruptMemAlloc(sizeof(K3OwnerRecord)));
  if (!net || !o) {
    if (net) kyuFreeAddr(net);
    if (o) kyuFreeAddr(o);
    return nullptr;
  }
  std::memset(static_cast<void*>(net), 0, sizeof *net);
  std::memset(static_cast<void*>(o), 0, sizeof *o);
  TakeSettings(r, net, o);
  net->K0CbStatus = K0ST_CREATED;
  K3SnmMoveCurrentCallerThings(r, net);
  net->K0CbRecvRing = NewRing(r->recvRing ? r->recvRing : 16000);
  net->K0CbSendRing = NewRing(r->sendRing ? r->sendRing : 16000);
  bool ok = net->K0CbRecvRing && net->K0CbSendRing && K3HlpStreamCirAlloc(&o->ring, OWNER_RING);
  if (!ok) {
    K3SnmDeAllocK0Cb(net);
    return nullptr;
  }
  std::memcpy(&o->created, r, sizeof *r);
  {
    std::lock_guard<std::mutex> g(g_netsLock);
    g_nets.push_back(net);
  }
  return net;
}
}  // namespace

void K3SnmSetTcpSeveralCalls(u8 (*fn)(K0Cb* net)) {
  g_tcpSeveralCalls = fn;
}

void K3SnmSetDriverOps(const K3SnmDriverOps* ops) {
  g_driverOps = ops;
}

void K3SnmSetHangUpComplete(void (*fn)(void* record)) {
  g_hangUpComplete = fn;
}

u32 K3SnmNetCount() {
  std::lock_guard<std::mutex> g(g_netsLock);
  return static_cast<u32>(g_nets.size());
}

u32 K3SnmParkedCount() {
  std::lock_guard<std::mutex> g(g_netsLock);
  u32 n = 0;
  for (K0Cb* slot : g_freeD) n += slot != nullptr;
  return n;
}

void K3SnmUpdateK0CbTotally(K3SnmRecord* r, K0Cb* net) {
  // The protocol settings are the driver's; they are carried unread.
  std::memcpy(net->K0CbDevParm, r->protArgs, sizeof net->K0CbDevParm);
  const K3SnmDriverOps* ops = g_driverOps.load();
  if (ops && ops->settings) ops->settings(net, r->protArgs, sizeof r->protArgs);
  K3SnmMoveCurrentCallerPhone(r, net);
}

void K3SnmMoveCurrentCallerPhone(K3SnmRecord* r, K0Cb* net) {
  u32 room;
  switch (net->K0CbProtocol) {
    case 3:
    case 7:
      room = 65;
      break;
    case 4:
    case 6:
      room = 43;
      break;
    case 11:
    case 13:
      room = 32;
      break;
    default:
      return;
  }
  K3OwnerRecord* o = Owner(net);
  char text[K3SNM_DIALTEXT_MAX] = {};
  u32 n = 0;
  while (n + 1 < room && n < sizeof r->protArgs && r->protArgs[n]) {
    text[n] = static_cast<char>(r->protArgs[n]);
    ++n;
  }
  if (o) std::memcpy(o->dialText, text, sizeof text);
  const K3SnmDriverOps* ops = g_driverOps.load();
  if (ops && ops->dialText) ops->dialText(net, r->protArgs, room);
  std::memset(net->K0CbPeerText, 0, sizeof net->K0CbPeerText);
  std::memcpy(net->K0CbPeerText, text, n);
}

void K3SnmMoveCurrentCallerThings(K3SnmRecord* r, K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  if (!o) return;
  o->ownerContext = r->ownerContext;
  o->ownerRoutine = r->ownerRoutine;
  o->modemRoutine = r->modemRoutine;
  o->owner = r->hdr.KxPacSrc;
  o->creator = r->hdr.KxPacSrc;
  if (r->rememberCaller)
    o->partner = r->hdr.KxPacSrc;
  else
    std::memset(&o->partner, 0, sizeof o->partner);
  o->flag2 = r->flag2;
}

void K3SnmFillRetValues(K3SnmRecord* r, K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  SetRecordNet(r, net);
  r->marker = 1;
  r->protocol = net->K0CbProtocol;
  r->recvRing = net->K0CbRecvRingSize;
  r->sendRing = net->K0CbSendRingSize;
  r->netStatus = net->K0CbStatus;
  r->err[0] = net->K0CbProtErr;
  r->err[1] = net->K0CbHdErr;
  r->err[2] = net->K0CbSndProtErr;
  r->err[3] = net->K0CbHdErrSend;
  r->netNumber = net->K0CbNetNumber;
  r->packetsReceived = net->K0CbPacketsReceived;
  r->counters[0] = net->K0CbRecvRingFull;
  r->counters[1] = net->K0CbCrcErrors;
  r->counters[2] = net->K0CbSendPosts;
  r->counters[3] = net->K0CbSendRingFull;
  r->counters[4] = 0;
  r->netProperty = 0;
  if (o) {
    std::memcpy(r->name, o->name, 32);
    r->subNet = o->subNet;
    std::memcpy(r->props, o->props, 16);
    r->ownerAddr = o->owner;
    r->ownerContext = o->ownerContext;
    r->notOutgoing = o->notOutgoing;
    r->returnToPool = o->returnToPool;
    r->onlyLocal = o->onlyLocal;
  }
}

void K3SnmReCreateK0Cb(K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  if (!o) return;
  K3HlpCirBuf* rr = net->K0CbRecvRing;
  K3HlpCirBuf* sr = net->K0CbSendRing;
  KtlAddr creator = o->creator;
  std::memset(static_cast<void*>(net), 0, sizeof *net);
  if (rr) rr->readPos = rr->writePos = 0;
  if (sr) sr->readPos = sr->writePos = 0;
  net->K0CbRecvRing = rr;
  net->K0CbSendRing = sr;
  o->inUse = 0;
  TakeSettings(&o->created, net, o);
  net->K0CbStatus = K0ST_CREATED;
  o->creator = creator;
  K3SnmUpdateK0CbTotally(&o->created, net);
  char text[19];
  KtlAddrToString(text, &creator);
  K3HlpWriteLogStr(M, T, "\r\nRecreate:K0CbHdOwnerPacketKtlAddr= ", text);
}

void K3SnmDeAllocK0Cb(K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  // The driver forgets the net before its memory can be reused.
  const K3SnmDriverOps* ops = g_driverOps.load();
  if (ops && ops->release) ops->release(net);
  FreeRing(&net->K0CbRecvRing);
  FreeRing(&net->K0CbSendRing);
  kyuFree(&net->K0CbSendBuffer);
  kyuFree(&net->K0CbRecvBuffer);
  if (o) {
    K3HlpStreamCirDeAlloc(&o->ring);
    kyuFreeAddr(o);
  }
  kyuFreeAddr(net);
  Log(" Memory Deallocated. Err=0");
}

void K3SnmFreeAll() {
  // Default owner handling still running finishes first.
  while (g_defaultRuns.load() > 0) K3HlpSleep(5);
  KtlStack* s = KtlCur();
  std::vector<K0Cb*> mine;
  {
    std::lock_guard<std::mutex> g(g_netsLock);
    for (auto it = g_nets.begin(); it != g_nets.end();) {
      K0Cb* n = *it;
      if (n->K0CbStack == s || n->K0CbStack == nullptr) {
        mine.push_back(n);
        it = g_nets.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(g_netsLock);
    for (K0Cb*& slot : g_freeD)
      for (K0Cb* n : mine)
        if (slot == n) slot = nullptr;
  }
  for (K0Cb* n : mine) {
    Cb0tEntry* e = TableEntry(n);
    if (e) {
      e->K1Cb0eAddr = nullptr;
      e->state = CB0T_IDLE;
    }
    n->K0CbListenPost = nullptr;
    n->K0CbNoMoreSessionPost = nullptr;
    n->K0CbHangUpPost = nullptr;
    // Under the net lock: a close request of the net's owner served now, on
    // another thread, hangs the net up too, and the two must not overlap.
    KtlNetCloseAtStackClose(n);
  }
  std::lock_guard<std::mutex> g(g_netsLock);
  // Nets of an earlier close are beyond reach by now.
  for (K0Cb* n : g_graveyard) K3SnmDeAllocK0Cb(n);
  g_graveyard = mine;
}

// ---------------------------------------------------------------------------
// Owner calls.

void K3OwpListenPost(K0Cb* net) {
  K3OwpSendRPC(net, K3SNM_LISTENPOST);
}
void K3OwpNoMoreSessPost(K0Cb* net) {
  K3OwpSendRPC(net, K3SNM_NOMORESESSIONPOST);
}
void K3OwpHangUpPost(K0Cb* net) {
  K3OwpSendRPC(net, K3SNM_HANGUPPOST);
}

void K3OwpSendRPC(K0Cb* net, u8 command) {
  K3OwnerRecord* o = Owner(net);
  if (!o) return;
  K3SnmRecord r{};
  K3SnmFillRetValues(&r, net);
  r.hdr.KxPacMagic = KX_PAC_MAGIC;
  r.hdr.KxPacType = 0x81;
  r.hdr.KxPacTypeDuplo = 0x81;
  r.hdr.KxPacDataLen = K3SNM_DATA_LEN;
  r.hdr.KxPacRecSeqNo = K2BcCmdRpcRequest;
  r.hdr.KxPacDst = o->owner;
  r.rpcId = K3PROCID;
  r.subId = K3SUB_OWNER;
  r.command = command;
  r.result = 0;
  r.ownerRoutine = o->ownerRoutine;
  r.modemRoutine = o->modemRoutine;
  if (K3HlpStreamCirWriteLen(&o->ring, &r, sizeof r))
    Log("\r\nRPC packet formed and now in cir. buffer.");
  else
    Log("\r\nOwner packet congestion");
  K3HlpSerializeAccess(K3SEM_SNM);
  bool taken = o->postExecuting;
  if (!taken) o->postExecuting = 1;
  K3HlpGiveUpSerialization(K3SEM_SNM);
  if (taken) {
    Log(" OwPostExecuting=Already Taken");
    K3OwpSendRpcToOwner(net);
    return;
  }
  Log(" OwPostExecuting=Now taken");
  {
    PostHeld held(o);
    K3OwpSendRpcToOwner(net);
  }
  K3HlpSerializeAccess(K3SEM_SNM);
  o->postExecuting = 0;
  K3HlpGiveUpSerialization(K3SEM_SNM);
  Log(" OwPostExecuting=Released");
}

void K3OwpSendRpcToOwner(K0Cb* net) {
  K3OwnerRecord* o = Owner(net);
  if (!o) return;
  K3HlpSerializeAccess(K3SEM_SNM);
  if (o->inUse) {
    K3HlpGiveUpSerialization(K3SEM_SNM);
    Log(" OwInUse=Already Taken");
    return;
  }
  o->inUse = 1;
  K3HlpGiveUpSerialization(K3SEM_SNM);
  Log(" OwInUse=Now taken");
  std::memset(static_cast<void*>(&o->call[1]), 0, sizeof o->call[1]);
  if (!K3HlpStreamCirReadLen(&o->ring, &o->call[0])) {
    K3HlpSerializeAccess(K3SEM_SNM);
    o->inUse = 0;
    K3HlpGiveUpSerialization(K3SEM_SNM);
    Log(" OwInUse=Released");
    Log(" No rpc packets in buffer");
    return;
  }
  u8 cmd = o->call[0].command;
  if (cmd < K3SNM_LISTENPOST || cmd > K3SNM_MODEMINFO) LogU(" Wrong rpc command. %u", cmd);
  DCB* d = &o->dcb;
  std::memset(d, 0, sizeof *d);
  DcbSetU16(d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(d, DCB_POS_RPC_TIMEOUT, 36);
  DcbSetU8(d, DCB_POS_RPC_TRIES, 3);
  DcbSetU16(d, 18, static_cast<u16>(2 * K3SNM_REC_LEN));
  d->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d->DCbBuffer = &o->call[0];
  d->DCbPostRoutine = K3OwpRpcPost;
  if (cmd == K3SNM_HANGUPPOST && g_hangUpComplete) g_hangUpComplete(&o->call[0]);
  if (!o->call[0].ownerRoutine) {
    d->DCbRetCode = KTLRC_NO_ANSWER;
    // The default handling may hang the net up, which waits until the net's
    // driver threads are gone; the report may come from one of them, so the
    // handling runs on a thread of its own (the next queued call of that
    // thread runs on it at once).
    if (t_inDefaultRun) {
      K3OwpRpcPost(d);
      return;
    }
    ++g_defaultRuns;
    auto* run = new DefaultRun{KtlCur(), d};
    if (K3HlpBeginThread(DefaultRunThread, 16384, run) == 0xFFFFFFFFu) {
      delete run;
      --g_defaultRuns;
      K3OwpRpcPost(d);
    }
    return;
  }
  Ktl2Submit(d);
}

void K3OwpRpcPost(DCB* dcb) {
  auto* o = reinterpret_cast<K3OwnerRecord*>(dcb);
  K0Cb* net = o->net;
  bool answered = dcb->DCbRetCode == 0 && DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) > 0 &&
                  dcb->DCbBufLen >= 2 * K3SNM_REC_LEN;
  u8 cmd = answered ? o->call[1].command : o->call[0].command;
  K3HlpWriteLogStr(M, T, "\r\n[OwpPOST SnmCmd=", K3HlpSnmStr(cmd));
  LogU(" Status=%u", net->K0CbStatus);
  LogU(" Subnet=%u", net->K0CbNetNumber);
  bool toPool = false;
  if (cmd == K3SNM_HANGUPPOST && o->deferred.command) {
    K3SnmRecord saved;
    std::memcpy(&saved, &o->deferred, sizeof saved);
    o->deferred.command = 0;
    K3SnmReCreateK0Cb(net);
    KtlNetAddPool(net);
    toPool = true;
    K3SnmHandler(&saved, 0);
  } else if (answered) {
    Log("\r\nOwner found. ");
    if (cmd == K3SNM_HANGUPPOST) {
      K3SnmReCreateK0Cb(net);
      KtlNetAddPool(net);
      toPool = true;
    }
  } else {
    switch (cmd) {
      case K3SNM_LISTENPOST:
        Log(" Default LISTENPOST.");
        o->ownerRoutine = 0;
        KtlNetHangUp(net);
        break;
      case K3SNM_HANGUPPOST:
        Log(" Default HANGUPPOST.");
        if (!o->automatic) K3SnmReCreateK0Cb(net);
        if (o->automatic || o->returnToPool) {
          KtlNetAddPool(net);
          toPool = true;
        } else {
          KtlNetListen(net);
        }
        break;
      case K3SNM_NOMORESESSIONPOST:
        Log(" Default NOMORESESS. POST");
        o->ownerRoutine = 0;
        KtlNetHangUp(net);
        break;
      case K3SNM_MODEMINFO:
        o->modemRoutine = 0;
        break;
      default:
        break;
    }
  }
  if (toPool) ParkOrPrune(net);
  K3HlpSerializeAccess(K3SEM_SNM);
  o->inUse = 0;
  K3HlpGiveUpSerialization(K3SEM_SNM);
  Log(" OwInUse=Released");
  K3OwpSendRpcToOwner(net);
  Log("\r\nOwpPOST]");
}
