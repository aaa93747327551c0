// Level 0: protocols, per-net control blocks, driver binding and the driver
// callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
void Log(const char* t) {
  K3HlpWriteLog(M, K3LOG_SEV_TRACE, t);
}
void LogE(const char* t) {
  K3HlpWriteLog(M, K3LOG_SEV_ERROR, t);
}
void LogU(const char* f, u32 v) {
  K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, f, v);
}
void In(const char* t) {
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, 1, t);
}
void Out(const char* t) {
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, -1, t);
}

// Reports under way on nets their driver threads have left, per net; each
// thread also keeps the nets it reports on, so that a hang-up from its own
// report does not wait for itself.
std::mutex g_reportsMutex;
std::condition_variable g_reportsDone;
std::unordered_map<const K0Cb*, int> g_reports;
thread_local std::vector<const K0Cb*> t_reporting;

void WaitForReports(const K0Cb* net) {
  int own = 0;
  for (const K0Cb* n : t_reporting) own += n == net;
  std::unique_lock<std::mutex> lock(g_reportsMutex);
  g_reportsDone.wait(lock, [&] {
    auto it = g_reports.find(net);
    return (it == g_reports.end() ? 0 : it->second) <= own;
  });
}

std::mutex g_driversMutex;
K0DriverEntries g_drivers[KTL_PROT_SLOTS];
bool g_driverSet[KTL_PROT_SLOTS];

bool DriverProtocol(u32 p) {
  return p == 1 || p == 2 || p == 3 || p == 6 || p == 9 || p == 11;
}

bool GetDriver(u32 p, K0DriverEntries* out) {
  std::lock_guard<std::mutex> lock(g_driversMutex);
  if (p >= KTL_PROT_SLOTS || !g_driverSet[p]) return false;
  *out = g_drivers[p];
  return true;
}

void ProtName(const K0Cb* net) {
  Log(K3HlpProtocolStr(net->K0CbProtocol));
}

void ErrTrace(const K0Cb* net) {
  if (net->K0CbHdErr) LogU(" K0CbHdErr=%u", net->K0CbHdErr);
}

u16 AdjustMaxPacketLen(u16 value, u16 ringSize, u16 minimum) {
  i32 limit = ((static_cast<i32>(ringSize) - 8) / 2) - 4;
  if (limit < minimum) limit = minimum;
  if (limit > 65520) limit = 65520;
  i32 v = value;
  if (v > limit) v = limit;
  if (v < minimum) v = minimum;
  return static_cast<u16>(v);
}

void NameOf(const K0Cb* net, const u8 station[6], u8 name[32]) {
  std::memset(name, 0, KTL_NAME_LEN);
  u8 p = net->K0CbProtocol;
  name[0] = (p == KTL_PROT_TCPIP || p == KTL_PROT_TCP) ? KTL_NAME_IPV4 : KTL_NAME_STATION;
  std::memcpy(name + 1, station, 6);
}

bool PointToPoint(u8 p) {
  return (p >= 3 && p <= 7) || p == 10;
}

void RandomStation(u8 station[6]) {
  std::srand(K3HlpGetRandNum());
  station[0] = 0x52;
  station[1] = 0x41;
  for (int i = 2; i < 6; ++i) station[i] = static_cast<u8>(std::rand());
}

void AddName(KtlStack* s, const u8 name[32]) {
  GlopMain* g = s->glop;
  if (!g || !g->NameTable) return;
  u8* e = K2cSearchName(name, KTL_NAME_LEN);
  if (e) {
    if (*e < 0xFF) ++*e;
    return;
  }
  for (u16 i = 0; i < g->NameCount; ++i) {
    u8* f = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    if (f[0]) continue;
    f[0] = 1;
    std::memcpy(f + 1, name, KTL_NAME_LEN);
    Log(" Name INSERTED ");
    if (s->l2.stationName) s->l2.stationName(s, name, 1);
    return;
  }
  Log(" name not inserted. NameTable full!!!!");
}

void DelName(KtlStack* s, const u8 name[32]) {
  u8* e = K2cSearchName(name, KTL_NAME_LEN);
  if (!e) {
    Log("\r\nNot found....not deleted! ");
    return;
  }
  if (*e) --*e;
  if (*e == 0) {
    Log(" Name Deleted");
    if (s->l2.stationName) s->l2.stationName(s, name, 0);
  } else {
    LogU(" Name not deleted since count non zero: %u", *e);
  }
}

}  // namespace

void K0RegisterDriver(u8 protocol, const K0DriverEntries* entries) {
  std::lock_guard<std::mutex> lock(g_driversMutex);
  if (protocol >= KTL_PROT_SLOTS) return;
  g_driverSet[protocol] = entries != nullptr;
  g_drivers[protocol] = entries ? *entries : K0DriverEntries{};
}

u8 K0NetMatches(const K0Cb* net, u16 number) {
  if (!net) return 0;
  if (net->K0CbNetNumber != 1) return net->K0CbNetNumber == number;
  return net->K0CbNetAlias == number;
}

// ---------------------------------------------------------------------------
// Protocols

u16 K0cOpenProtocol(u16* table, u32 protocol) {
  In("\r\n[K0 OPENPROTOCOL");
  Log(K3HlpProtocolStr(protocol));
  LogU(" MemCount=%u", K3HlpMemCount());
  u16 rc;
  if (protocol >= KTL_PROT_SLOTS) {
    LogU("\r\nProtocol=%u", protocol);
    LogE(" OpenProtocol error=FFF0 (illegal)");
    rc = 0xFFF0;
  } else if (table[protocol] == 0) {
    LogE(" OpenProtocol error=FFF2 (already open)");
    rc = 0xFFF2;
  } else {
    K0DriverEntries d{};
    if (DriverProtocol(protocol) && GetDriver(protocol, &d) && d.OpenP) {
      Log(" calling KTL");
      Log(K3HlpProtocolStr(protocol));
      Log(" OpenP");
      rc = d.OpenP();
      K3HlpWriteLogU16(M, K3LOG_SEV_DEBUG, " Rc(hex)=%04X", rc);
      table[protocol] = rc;
    } else {
      K3HlpWriteProtLog(M, K3LOG_SEV_ERROR, protocol, " OpenProtocol error=", 0xFFF3);
      rc = 0xFFF3;
    }
  }
  Out("\r\nOPENPROTOCOL K0]");
  return rc;
}

u16 K0cCloseProtocol(u16* table, u32 protocol) {
  In("\r\n[K0 CLOSEPROTOCOL");
  u16 rc;
  if (protocol >= KTL_PROT_SLOTS) {
    LogE("\r\nCloseProtocol error=FFF0 (illegal)");
    rc = 0xFFF0;
  } else if (table[protocol] != 0) {
    LogE("\r\nCloseProtocol error=FFF1 ( not open)");
    rc = 0xFFF1;
  } else {
    K0DriverEntries d{};
    if (DriverProtocol(protocol) && GetDriver(protocol, &d)) {
      Log(" calling KTL");
      Log(K3HlpProtocolStr(protocol));
      Log("CloseP");
      if (d.CloseP) d.CloseP();
      LogU(" MemCount=%u", K3HlpMemCount());
      table[protocol] = KTL_PROT_SLOT_CLOSED;
      rc = 0;
    } else {
      K3HlpWriteProtLog(M, K3LOG_SEV_ERROR, protocol, " CloseProtocol error=", 0xFFF3);
      rc = 0xFFF3;
    }
  }
  Out("\r\nCLOSEPROTOCOL K0]");
  return rc;
}

void Ktl0cOpenP(u16* table) {
  In("\r\n[K0 OPENP");
  for (u32 p = 1; p < KTL_PROT_SLOTS; ++p) {
    if (table[p] == KTL_PROT_SLOT_NEVER) {
      Log("not opened at all.");
    } else if (table[p] == 0) {
      Log("already open!?");
    } else {
      K0cOpenProtocol(table, p);
    }
  }
  Out("\r\nOPENP K0]");
}

void Ktl0cCloseP(u16* table) {
  In("\r\n[K0 CLOSEP");
  for (u32 p = 1; p < KTL_PROT_SLOTS; ++p) {
    if (table[p] == 0)
      K0cCloseProtocol(table, p);
    else if (table[p] == KTL_PROT_SLOT_NEVER)
      Log("closed since not opened at all.");
    else if (table[p] == KTL_PROT_SLOT_CLOSED)
      Log("not open!?");
    else
      Log("Already closed. ");
  }
  Out("\r\nCLOSEP K0]");
}

u16 KtlOpenProt(u32 protocol) {
  GlopMain* g = KtlCur()->glop;
  return g ? K0cOpenProtocol(g->Protocols, protocol) : 0xFFF0;
}
u16 KtlCloseProt(u32 protocol) {
  GlopMain* g = KtlCur()->glop;
  return g ? K0cCloseProtocol(g->Protocols, protocol) : 0xFFF0;
}

// ---------------------------------------------------------------------------
// Nets

void KTL0cOpenCB(K0Cb* net) {
  In("\r\n[K0 OPENCB");
  KtlStack* s = KtlStackOf(net);
  if (net->K0CbStatus != K0ST_CREATED) {
    net->K0CbHdErr = K0_ERR_STATUS;
    LogU(" KTL0cOpenCB: WrongStatus: %u", net->K0CbStatus);
    Out("\r\nOPENCB K0]");
    return;
  }
  net->K0CbValid = KX_PAC_MAGIC;
  net->K0CbSendBusy = 0;
  K0DriverEntries d{};
  if (DriverProtocol(net->K0CbProtocol) && GetDriver(net->K0CbProtocol, &d)) {
    net->OpenCb = d.OpenCb;
    net->CloseCb = d.CloseCb;
    net->Call = d.Call;
    net->Listen = d.Listen;
    net->HangUp = d.HangUp;
    net->Send = d.Send;
    net->SafeSessInit = d.SafeSessInit;
  }
  if (!net->OpenCb) {
    net->K0CbHdErr = K0_ERR_NO_DRIVER;
    net->K0CbStatus = K0ST_FAILED;
    ErrTrace(net);
    Out("\r\nOPENCB K0]");
    return;
  }
  Log(" calling KTL");
  ProtName(net);
  Log("OpenCb");
  u16 err = net->OpenCb(net);
  if (err) net->K0CbHdErr = err;
  if (net->K0CbHdErr) {
    net->K0CbStatus = K0ST_FAILED;
    ErrTrace(net);
    Out("\r\nOPENCB K0]");
    return;
  }
  if (net->K0CbNetNumber == 0) net->K0CbNetNumber = 1;
  net->K0CbNetAlias = net->K0CbNetNumber;
  net->K0CbStatus = K0ST_OPENED;
  u16 minimum = s->minPacketSize;
  net->ReadMaxPacketLen = static_cast<u16>(net->ReadMaxPacketLen + 100);
  net->ReadMaxPacketLen = AdjustMaxPacketLen(net->ReadMaxPacketLen, net->K0CbRecvRingSize, minimum);
  net->MaxPacketLen = AdjustMaxPacketLen(net->MaxPacketLen, net->K0CbSendRingSize, minimum);
  LogU(" KTL0cOpenCB:MaxPacketLen    =%u", net->MaxPacketLen);
  LogU(" KTL0aOpenCB:ReadMaxPacketLen=%u", net->ReadMaxPacketLen);
  net->K0CbSendBuffer = static_cast<u8*>(K3HlpMemAlloc(net->MaxPacketLen));
  // The receive check lets packets up to ReadMaxPacketLen + 100 into the
  // receive ring, so the receive buffer holds that much.
  net->K0CbRecvBuffer = static_cast<u8*>(K3HlpMemAlloc(net->ReadMaxPacketLen + 100u));
  if (!net->K0CbSendBuffer || !net->K0CbRecvBuffer) {
    kyuFree(&net->K0CbSendBuffer);
    kyuFree(&net->K0CbRecvBuffer);
    net->K0CbHdErr = K0_ERR_NO_DRIVER;
    net->K0CbStatus = K0ST_FAILED;
  }
  ErrTrace(net);
  Out("\r\nOPENCB K0]");
}

void KTL0cCall(K0Cb* net) {
  In("\r\n[K0 CALL");
  if (net->K0CbStatus != K0ST_OPENED) {
    net->K0CbHdErr = K0_ERR_STATUS;
    LogU(" KTL0cCall: WrongStatus: %u", net->K0CbStatus);
  } else {
    net->K0CbStatus = K0ST_CALLING;
    Log(" calling KTL");
    ProtName(net);
    Log("Call");
    if (net->Call) {
      u16 err = net->Call(net);
      if (err) net->K0CbHdErr = err;
    }
  }
  ErrTrace(net);
  Out("\r\nCALL K0]");
}

void KTL0cListen(K0Cb* net) {
  In("\r\n[K0 LISTEN");
  if (net->K0CbStatus != K0ST_OPENED) {
    net->K0CbHdErr = K0_ERR_STATUS;
    LogU(" KTL0cListen: WrongStatus: %u", net->K0CbStatus);
  } else {
    net->K0CbStatus = K0ST_LISTENING;
    Log(" Calling KTL");
    ProtName(net);
    Log("Listen");
    if (net->Listen) {
      u16 err = net->Listen(net);
      if (err) net->K0CbHdErr = err;
    }
  }
  ErrTrace(net);
  Out("\r\nLISTEN K0]");
}

void KTL0cCloseCB(K0Cb* net) {
  In("\r\n[K0 CLOSECB");
  if (net->K0CbStatus != K0ST_HUNG_UP) {
    net->K0CbHdErr = K0_ERR_STATUS;
  } else {
    Log(" calling KTL");
    ProtName(net);
    Log("CloseCb");
    if (net->CloseCb) {
      u16 err = net->CloseCb(net);
      if (err) net->K0CbHdErr = err;
    }
    // The buffers are freed by the hang-up cleaning job: it runs on the
    // service thread after every job queued before it, so no packet of this
    // net is still being processed from them.
    if (!net->K0CbHdErr) net->K0CbStatus = K0ST_CLOSED;
  }
  ErrTrace(net);
  Out("\r\nCLOSECB K0]");
}

void KtlNetListenCall(K0Cb* net, u8 isCall) {
  KtlStack* s = KtlCur();
  if (!s->open) {
    net->K0CbHdErr = K0_ERR_STATUS;
    return;
  }
  net->K0CbStack = s;
  kyuSerializeAccess(s->semNet);
  LogU("\r\nK1ListenCall:subnet=%u", net->K0CbNetNumber);
  net->K0CbCb0tEntry = nullptr;
  KTL0cOpenCB(net);
  LogU("\r\nAfter KTL0cOPENCB : K0CbHdErr=%u", net->K0CbHdErr);
  LogU(" subnet=%u", net->K0CbNetNumber);
  if (net->K0CbHdErr == 0) {
    if (net->K0CbNetNumber == 1) {
      // The lowest free alias from 0x80; bounded at 0xFF.
      u16 alias = 0x80;
      for (; alias <= 0xFF; ++alias) {
        bool used = false;
        for (u16 i = 0; i < s->cb0tCount && !used; ++i)
          used = s->cb0t[i].K1Cb0eAddr && K0NetMatches(s->cb0t[i].K1Cb0eAddr, alias);
        if (!used) break;
      }
      net->K0CbNetAlias = alias <= 0xFF ? alias : 0xFF;
      LogU(" K0CbHd1DefSubNetAlias=%u", net->K0CbNetAlias);
    }
    Cb0tEntry* e = K1xSearchCb0T(0, 0, nullptr, nullptr);
    if (!e) {
      net->K0CbHdErr = K0_ERR_NO_CB0T;
      net->K0CbStatus = K0ST_FAILED;
      kyuFree(&net->K0CbSendBuffer);
      kyuFree(&net->K0CbRecvBuffer);
    } else {
      e->K1Cb0eAddr = net;
      e->state = CB0T_IDLE;
      net->K0CbCb0tEntry = e;
      if (isCall)
        KTL0cCall(net);
      else
        KTL0cListen(net);
    }
  }
  kyuGiveUpSerialization(s->semNet);
}

void KtlNetCall(K0Cb* net) {
  KtlNetListenCall(net, 1);
}
void KtlNetListen(K0Cb* net) {
  KtlNetListenCall(net, 0);
}

void KtlNetAddPool(K0Cb* net) {
  KtlStack* s = KtlCur();
  if (!s->open) return;
  net->K0CbStack = s;
  kyuSerializeAccess(s->semNet);
  In("\r\n[K1 ADDPOOL: ");
  if (net->K0CbStatus != K0ST_CREATED) {
    LogU(" Wrong Status.%u", net->K0CbStatus);
  } else {
    Cb0tEntry* e = K1xSearchCb0T(0, 0, nullptr, nullptr);
    if (!e) {
      Log(" No free entries in CB0T ");
    } else {
      e->K1Cb0eAddr = net;
      e->state = CB0T_POOL;
      net->K0CbCb0tEntry = e;
      net->K0CbStatus = K0ST_POOL;
    }
  }
  Out("\r\nADDPOOL K1]");
  kyuGiveUpSerialization(s->semNet);
}

void KtlNetHangUp(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open) return;
  KtlStackScope scope(s);
  kyuSerializeAccess(s->semNet);
  In("\r\n[K1 HANGUP: ");
  K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, " pK0Cb=%p", reinterpret_cast<std::uintptr_t>(net));
  LogU(" PACKETS: Received:%u ", net->K0CbPacketsReceived);
  LogU(" Crc Errors:%u ", net->K0CbCrcErrors);
  LogU(" Buffer full errors:%u ", net->K0CbRecvRingFull);
  u8 st = net->K0CbStatus;
  bool ok = true;
  if (st == K0ST_SESSION)
    net->K0CbStatus = K0ST_HANGING_UP;
  else if (!(st == 3 || st == 4 || st == 5 || st == 7 || st == 8)) {
    net->K0CbHdErr = K0_ERR_STATUS;
    LogU("c: Wrong Status=%u", st);
    ok = false;
  }
  if (ok) {
    Cb0tEntry* e = static_cast<Cb0tEntry*>(net->K0CbCb0tEntry);
    if (e) {
      if (e->K1Cb0eAddr != net) Log(" pCb0Tentry->K1Cb0eAddr UNEQUAL to pK0Cb!!!! ");
      e->K1Cb0eAddr = nullptr;
      e->state = CB0T_IDLE;
      net->K0CbCb0tEntry = nullptr;
    }
    KtlHashDeleteNet(net);
    Log(" calling KTL");
    ProtName(net);
    Log("HangUp");
    if (net->HangUp) net->HangUp(net);
    net->K0CbStatus = K0ST_HUNG_UP;
    net->K0CbProtErr = net->K0CbSndProtErr = net->K0CbHdErr = net->K0CbHdErrSend = 0;
    KTL0DelStationAsName(net);
    KTL0cCloseCB(net);
    KTL1RecvPost(net, K1JOB_HANGUP);
    LogU(" MemCount=%u", K3HlpMemCount());
  }
  Out("\r\nHANGUP K1] ");
  kyuGiveUpSerialization(s->semNet);
  // Outside the net lock: a report may itself hang up or call other nets.
  WaitForReports(net);
}

void KtlNetCloseAtStackClose(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  // The net lock is the one KtlNetHangUp holds from its status check to the
  // driver's close: a hang-up of this net under way on another thread ends
  // before the driver is touched here, and one that comes later finds the
  // net closed. Two hang-ups of one net overlapping would have the later one
  // work on driver state the first one's close has freed.
  if (s->semNet) kyuSerializeAccess(s->semNet);
  const u8 st = net->K0CbStatus;
  if (st >= K0ST_LISTENING && st <= K0ST_FAILED && net->HangUp) {
    LogU("\r\nK1 close at the stack's close: hang-up, status=%u", st);
    net->HangUp(net);
    net->K0CbStatus = K0ST_HUNG_UP;
  }
  if (st != K0ST_CREATED && st != K0ST_POOL && st != K0ST_CLOSED) {
    if (net->CloseCb) net->CloseCb(net);
    net->K0CbStatus = K0ST_CLOSED;
  }
  if (s->semNet) kyuGiveUpSerialization(s->semNet);
}

// ---------------------------------------------------------------------------
// Driver callbacks

namespace {

enum class RecvPostResult { kDone, kRingFull, kDropped };

// The body of a receive post: the packet is in the ring (kDone) or dropped.
// With waitForRoom a packet the ring has no room for is left to the caller
// (kRingFull, nothing counted), otherwise dropped.
RecvPostResult RecvPostBody(KtlStack* s, K0Cb* net, const void* packet, u32 length,
                            bool waitForRoom) {
  RecvPostResult result = RecvPostResult::kDropped;
  kyuSerializeAccess(s->semRecvPost);
  Log(" [0#R ");
  ProtName(net);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "%02X", net->K0CbNetNumber);
  const u8* p = static_cast<const u8*>(packet);
  if (net->K0CbStatus != K0ST_SESSION) {
    LogE(" no session");
  } else if (length < KX_PAC_SHORT_HDR || length != K1CalcTotLen(p) ||
             length > net->ReadMaxPacketLen + 100u) {
    LogE(" Packet length problems (ambiguous or too large)");
    ++net->K0CbCrcErrors;
  } else {
    bool drop = false;
    if (net->K0CbProtocol >= 3 && net->K0CbProtocol <= 7 &&
        (net->K0CbNetFlags & K0NF_CALL_FILTER)) {
      Log(" RPC filter on net! ");
      if (p[1] & KxPacTySession) {
        Log(" Pass, session packet ");
      } else if (p[7] == K2BcCmdCall) {
        K3HlpWriteLogU16(M, K3LOG_SEV_WARNING, " Packet stopped : %i ", p[7]);
        drop = true;
      } else {
        K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " Packet pass : %i ", p[7]);
      }
    }
    if (!drop) {
      if (net->K0CbRecvRing && K3HlpStreamCirWriteLen(net->K0CbRecvRing, p, length)) {
        ++net->K0CbPacketsReceived;
        KTL1RecvPost(net, K1JOB_RECV);
        result = RecvPostResult::kDone;
      } else if (waitForRoom && net->K0CbRecvRing &&
                 static_cast<u64>(length) + 4 <= net->K0CbRecvRing->size) {
        result = RecvPostResult::kRingFull;
      } else {
        ++net->K0CbRecvRingFull;
        K3HlpWriteLog(M, K3LOG_SEV_WARNING, " Recv queue full");
      }
    }
  }
  Log("0#R]");
  kyuGiveUpSerialization(s->semRecvPost);
  return result;
}

}  // namespace

void K0cRecvPost(K0Cb* net, const void* packet, u32 length) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open || !packet) return;
  KtlStackScope scope(s);
  RecvPostBody(s, net, packet, length, false);
}

void K0cRecvPostStream(K0Cb* net, const void* packet, u32 length, bool (*stopped)(void*),
                       void* arg) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open || !packet) return;
  KtlStackScope scope(s);
  // A caller's packet read off its connection waits for the host until the
  // core took it from the ring (counted before it goes in: the take may come
  // at once).
  const std::uint64_t caller = KtlCallerOfPacket(net, static_cast<const u8*>(packet));
  if (caller != 0) KtlCallers().Queued(caller);
  RecvPostResult result = RecvPostBody(s, net, packet, length, true);
  if (result != RecvPostResult::kRingFull) {
    if (result == RecvPostResult::kDropped && caller != 0) KtlCallers().Taken(caller);
    return;
  }
  // The ring is full. Counted as a waiter before the next try: a take from
  // the ring after that try then always sees the waiter and bumps the
  // generation, so the wait below cannot miss the room it made.
  s->recvRoomWaiters.fetch_add(1);
  while (true) {
    u64 seen;
    {
      std::lock_guard<std::mutex> lock(s->recvRoomMu);
      seen = s->recvRoomGen;
    }
    result = RecvPostBody(s, net, packet, length, true);
    if (result == RecvPostResult::kDone) break;
    if (result == RecvPostResult::kDropped) {
      if (caller != 0) KtlCallers().Taken(caller);
      break;
    }
    if ((stopped != nullptr && stopped(arg)) || !s->open || net->K0CbStatus != K0ST_SESSION) {
      Log(" Recv queue full, line ends: packet not taken");
      if (caller != 0) KtlCallers().Taken(caller);
      break;
    }
    std::unique_lock<std::mutex> lock(s->recvRoomMu);
    // The service thread wakes the wait when it takes a packet and the hang-up
    // when it stops the line; the bound only rechecks the net and the stack,
    // whose ends nothing signals here.
    s->recvRoomCv.wait_for(lock, std::chrono::milliseconds(200),
                           [&] { return s->recvRoomGen != seen; });
  }
  s->recvRoomWaiters.fetch_sub(1);
}

void K0cWakeRecvRoom(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s->recvRoomMu);
    ++s->recvRoomGen;
  }
  s->recvRoomCv.notify_all();
}

void K0cSendPost(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open) return;
  KtlStackScope scope(s);
  Log(" [0#SP ");
  ProtName(net);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "%02X", net->K0CbNetNumber);
  kyuSerializeAccess(s->semSendRing);
  net->K0CbSendBusy = 0;
  kyuGiveUpSerialization(s->semSendRing);
  if (net->K0CbStatus != K0ST_SESSION) {
    Log(" /SP:*No session* ");
  } else if (net->K0CbSndProtErr) {
    Log("  CALLING NO MORE SESSION POST");
    net->K0CbHdErrSend = K0_ERR_SEND_FAILED;
    KTL0NoMoreSessionPost(net);
  } else {
    ++net->K0CbSendPosts;
    kyuSerializeAccess(s->semSendRing);
    u32 len = 0;
    // The status is looked at again under the lock a hang-up takes.
    if (!net->K0CbSendBusy && net->K0CbSendRing && net->K0CbSendBuffer &&
        net->K0CbStatus == K0ST_SESSION)
      len = K3HlpStreamCirReadLen(net->K0CbSendRing, net->K0CbSendBuffer);
    if (len == 0) {
      kyuGiveUpSerialization(s->semSendRing);
      if (s->sendRoomWanted.load(std::memory_order_acquire))
        KTL1RecvPost(net, K1JOB_SEND_EMPTY);
      else
        Log(" /SP:nothing waits");
    } else {
      net->K0CbSendBusy = 1;
      ++net->K0CbSendsInside;
      kyuGiveUpSerialization(s->semSendRing);
      Log(" S");
      if (net->Send) net->Send(net, net->K0CbSendBuffer, static_cast<u16>(len));
      K0cSendLeft(net);
    }
  }
  Log(" 0#SP]");
}

void K0cSendLeft(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  kyuSerializeAccess(s->semSendRing);
  if (net->K0CbSendsInside > 0) --net->K0CbSendsInside;
  kyuGiveUpSerialization(s->semSendRing);
}

u32 K0cSendsInside(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  kyuSerializeAccess(s->semSendRing);
  const u32 inside = net->K0CbSendsInside;
  kyuGiveUpSerialization(s->semSendRing);
  return inside;
}

bool K0cSentInline(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open) return true;
  KtlStackScope scope(s);
  Log(" [0#SI ");
  // A packet queued before this look is seen here and left to the driver's
  // send thread; one queued after it finds the send idle and goes at once.
  kyuSerializeAccess(s->semSendRing);
  const bool idle = net->K0CbSendRing == nullptr || K3HlpStreamCirStored(net->K0CbSendRing) == 0;
  if (idle) net->K0CbSendBusy = 0;
  kyuGiveUpSerialization(s->semSendRing);
  if (!idle) {
    Log(" more 0#SI]");
    return false;
  }
  if (net->K0CbStatus == K0ST_SESSION) {
    ++net->K0CbSendPosts;
    if (s->sendRoomWanted.load(std::memory_order_acquire)) {
      // Reported through the service thread's flag, never as a queued job:
      // the caller may hold level 2 (see KtlStack::sendEmptyReported).
      s->sendEmptyReported.store(1);
      kyuGiveUpSerialization(s->semWake);
    }
  }
  Log(" 0#SI]");
  return true;
}

void K0cListenPost(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  KtlStackScope scope(s);
  Log("\r\n[ListenPost:");
  ProtName(net);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "%02X", net->K0CbNetNumber);
  LogU(" Status=%u", net->K0CbStatus);
  LogU(" Prot Err=%u", net->K0CbProtErr);
  LogU(" Err=%u ", net->K0CbHdErr);
  if (net->K0CbHdErr == 0) {
    if (net->K0CbSecondStation[0] == 0) std::memcpy(net->K0CbSecondStation, net->K0CbOwnStation, 6);
    KTL0AddStationAsName(net);
  }
  if (net->K0CbListenPost) {
    Log(" calling listen post:");
    net->K0CbListenPost(net);
  }
  Log("] ");
}

void KTL0NoMoreSessionPost(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  KtlStackScope scope(s);
  Log("\r\n[");
  ProtName(net);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "%02X", net->K0CbNetNumber);
  LogU(" NoMoreSessionPost Status=%u", net->K0CbStatus);
  LogU(" Prot Err=%u", net->K0CbProtErr);
  LogU(" Err=%u ", net->K0CbHdErr);
  LogU(" Snd Prot Err=%u", net->K0CbSndProtErr);
  LogU(" Snd Err=%u ", net->K0CbHdErrSend);
  if (net->K0CbStatus == K0ST_SESSION) {
    net->K0CbStatus = K0ST_NO_MORE_SESSION;
    if (net->K0CbNoMoreSessionPost) {
      Log(" calling NomoresessionPost:");
      net->K0CbNoMoreSessionPost(net);
    }
  }
  Log("] ");
}

void K0cLeaveAndReport(K0Cb* net, void (*leave)(K0Cb*), void (*report)(K0Cb*)) {
  {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    ++g_reports[net];
  }
  t_reporting.push_back(net);
  leave(net);
  if (report) report(net);
  t_reporting.pop_back();
  std::lock_guard<std::mutex> lock(g_reportsMutex);
  auto it = g_reports.find(net);
  if (--it->second == 0) g_reports.erase(it);
  g_reportsDone.notify_all();
}

void K0cReportAside(K0Cb* net, void (*report)(K0Cb*), bool (*stop)(void* arg), void* arg) {
  {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    ++g_reports[net];
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  KtlStack* s = KtlStackOf(net);
  auto body = [net, report, done, s] {
    KtlStackScope scope(s);
    t_reporting.push_back(net);
    report(net);
    t_reporting.pop_back();
    done->store(true);
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    auto it = g_reports.find(net);
    if (--it->second == 0) g_reports.erase(it);
    g_reportsDone.notify_all();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    Log(" no thread for the report: reported in place");
    body();
    return;
  }
  while (!done->load() && !stop(arg)) K3HlpSleep(1);
}

// ---------------------------------------------------------------------------
// Lookups and names

void KtlFindK0CbFromKtlAddr(const KtlAddr* addr, K0Cb** out) {
  KtlStack* s = KtlCur();
  *out = nullptr;
  if (!addr || !s->cb0t) return;
  if (addr->KtlNet >= 0x80) {
    for (u16 i = 0; i < s->cb0tCount; ++i)
      if (s->cb0t[i].K1Cb0eAddr && K0NetMatches(s->cb0t[i].K1Cb0eAddr, addr->KtlNet)) {
        *out = s->cb0t[i].K1Cb0eAddr;
        return;
      }
    return;
  }
  u8 routeNet = 0;
  K0Cb* hit = K1FindLocalNetFromStationsRouteTable(addr, &routeNet);
  if (hit) {
    s->routeHit = 1;
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE,
                     " after K1FindLocalNetFromStationsRouteTable LocalNet : %i ", routeNet);
    *out = hit;
    return;
  }
  static const u8 zero[6] = {0, 0, 0, 0, 0, 0};
  if (std::memcmp(addr->KtlStation, zero, 6) == 0) return;
  for (u16 i = 0; i < s->cb0tCount; ++i)
    if (s->cb0t[i].K1Cb0eAddr && K0NetMatches(s->cb0t[i].K1Cb0eAddr, addr->KtlNet)) {
      *out = s->cb0t[i].K1Cb0eAddr;
      return;
    }
}

void KtlFindK0Cb(u16 net, K0Cb** out) {
  KtlStack* s = KtlCur();
  *out = nullptr;
  for (u16 i = 0; s->cb0t && i < s->cb0tCount && !*out; ++i)
    if (s->cb0t[i].K1Cb0eAddr && K0NetMatches(s->cb0t[i].K1Cb0eAddr, net))
      *out = s->cb0t[i].K1Cb0eAddr;
  K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, " KtlFindK0Cb return : %X ",
                   reinterpret_cast<std::uintptr_t>(*out));
}

u8* K2cSearchName(const u8* name, u16 length) {
  GlopMain* g = KtlCur()->glop;
  K3HlpWriteLogKtlName(M, K3LOG_SEV_TRACE, " Search=", name, length);
  if (g && g->NameTable) {
    for (u16 i = 0; i < g->NameCount; ++i) {
      u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
      if (e[0] && K3HlpKtlNamesEqual(e + 1, name, length)) {
        Log(" FOUND.  ");
        return e;
      }
    }
  }
  Log(" NOT found");
  return nullptr;
}

void KTL0AddStationAsName(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  bool p2p = PointToPoint(net->K0CbProtocol);
  if (p2p) RandomStation(net->K0CbOwnStation);
  u8 name[32];
  NameOf(net, net->K0CbOwnStation, name);
  AddName(s, name);
  if (std::memcmp(net->K0CbSecondStation, net->K0CbOwnStation, 6) != 0 || p2p) {
    if (p2p) RandomStation(net->K0CbSecondStation);
    NameOf(net, net->K0CbSecondStation, name);
    AddName(s, name);
  }
}

void KTL0DelStationAsName(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  u8 name[32];
  NameOf(net, net->K0CbOwnStation, name);
  DelName(s, name);
  if (std::memcmp(net->K0CbSecondStation, net->K0CbOwnStation, 6) != 0) {
    NameOf(net, net->K0CbSecondStation, name);
    DelName(s, name);
  }
}
