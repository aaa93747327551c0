// Binds level 2 to a transport stack of the core: the level-2 hooks of the
// stack (KtlLevel2Ops) drive a Ktl2Stack kept in the stack's l2State, whose
// lock is the stack's level-2 lock and whose level 1 is KTL1cSend.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"

namespace {

KtlStack* Owner(Ktl2Stack* l2) {
  return static_cast<KtlStack*>(l2->owner);
}

K0Cb* NetOf(void* ctx, const KtlAddr* address) {
  KtlStackScope scope(static_cast<KtlStack*>(ctx));
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(address, &net);
  return net;
}

u16 Send(void* ctx, u8* packet) {
  KtlStackScope scope(static_cast<KtlStack*>(ctx));
  return KTL1cSend(packet, 0);
}

u8 NetStatus(void* ctx, const KtlAddr* address) {
  K0Cb* net = NetOf(ctx, address);
  return net ? net->K0CbStatus : 0;
}

u16 NetMaxPacket(void* ctx, const KtlAddr* address) {
  K0Cb* net = NetOf(ctx, address);
  return net ? net->MaxPacketLen : 0;
}

u8 NetProtocol(void* ctx, const KtlAddr* address) {
  K0Cb* net = NetOf(ctx, address);
  return net ? net->K0CbProtocol : 0;
}

u8 CallerOf(void* ctx, const KtlAddr* address, std::uint64_t* caller) {
  KtlStackScope scope(static_cast<KtlStack*>(ctx));
  return KtlCallerOfStation(address, caller);
}

u8 IsOwnStation(void* ctx, const u8* station) {
  KtlStackScope scope(static_cast<KtlStack*>(ctx));
  return K1CheckOwnStations(station);
}

void Lock(Ktl2Stack* l2) {
  kyuSerializeAccess(Owner(l2)->semL2);
}
void Unlock(Ktl2Stack* l2) {
  kyuGiveUpSerialization(Owner(l2)->semL2);
}
void PostStart(Ktl2Stack* l2) {
  KtlStackScope scope(Owner(l2));
  K2RpcStartPost();
}
void PostEnd(Ktl2Stack* l2) {
  KtlStackScope scope(Owner(l2));
  K2RpcEndPost();
}
u8 Submit(Ktl2Stack* l2, DCB* dcb) {
  KtlStackScope scope(Owner(l2));
  return KtlSubmit(dcb);
}

void KelInfoCmd(KyCb* port, DCB* dcb) {
  if (KtlGetKel()->infoCmd) KtlGetKel()->infoCmd(port->KyKelInfo, dcb);
}
u8 KelGetStatus(u8* info, u8* status, u16 length) {
  return KtlGetKel()->getStatus ? KtlGetKel()->getStatus(info, status, length) : 8;
}
u32 KelKtl304(u32 handle, u8* status) {
  return KtlGetKel()->ktl304 ? KtlGetKel()->ktl304(handle, status) : 642;
}
u32 KelKeyRemove(u32 handle) {
  return KtlGetKel()->keyRemove ? KtlGetKel()->keyRemove(handle) : 642;
}
u32 KelRandQ1(void* context, u8* buffer, u32 length) {
  return KtlGetKel()->randQ1 ? KtlGetKel()->randQ1(context, buffer, length) : 0;
}
u8 KelInitialised() {
  return K3HlpGetGlobals() ? K3HlpGetGlobals()->kelInited : 0;
}
void KelSetInitialised(u8 on) {
  if (K3HlpGetGlobals()) K3HlpGetGlobals()->kelInited = on;
}
u8 KelConfigGet(u8* buffer, u16 length) {
  return KtlGetKelBoot()->configGet ? KtlGetKelBoot()->configGet(buffer, length) : 0;
}
u8 KelConfigSet(u8* buffer, u16 length) {
  return KtlGetKelBoot()->configSet ? KtlGetKelBoot()->configSet(buffer, length) : 0;
}
u8 KelInit() {
  return KtlGetKelBoot()->init ? KtlGetKelBoot()->init() : 0;
}
u8 KelInfoData(DCB* dcb) {
  return KtlGetKel()->infoData ? KtlGetKel()->infoData(dcb) : 0;
}
void KelPortInfoFree(void* info) {
  if (KtlGetKel()->portInfoFree) KtlGetKel()->portInfoFree(info);
}

// ADD NAME and DELETE NAME tell the stack's name hook (the name-server
// client when level 3 is installed).
void NameChanged(Ktl2Stack* l2, const u8* name, u8 inserted) {
  KtlStack* s = Owner(l2);
  KtlStackScope scope(s);
  if (s->l2.stationName) s->l2.stationName(s, name, inserted);
}

u8 OpenBody(KtlStack* s) {
  auto* l2 = new (std::nothrow) Ktl2Stack;
  if (!l2) return 1;
  l2->owner = s;
  l2->lock = Lock;
  l2->unlock = Unlock;
  l2->postStart = PostStart;
  l2->postEnd = PostEnd;
  l2->submit = Submit;
  l2->lower.ctx = s;
  l2->lower.send = Send;
  l2->lower.netStatus = NetStatus;
  l2->lower.netMaxPacket = NetMaxPacket;
  l2->lower.netProtocol = NetProtocol;
  l2->lower.isOwnStation = IsOwnStation;
  l2->lower.netAt = Ktl2CoreNetAt;
  l2->lower.netOf = Ktl2CoreNetOf;
  l2->lower.callerOf = CallerOf;
  l2->enc.infoCmd = KelInfoCmd;
  l2->enc.infoData = KelInfoData;
  l2->enc.portInfoFree = KelPortInfoFree;
  l2->enc.getStatus = KelGetStatus;
  l2->enc.ktl304 = KelKtl304;
  l2->enc.keyRemove = KelKeyRemove;
  l2->enc.randQ1 = KelRandQ1;
  l2->enc.configGet = KelConfigGet;
  l2->enc.configSet = KelConfigSet;
  l2->enc.init = KelInit;
  l2->enc.initialised = KelInitialised;
  l2->enc.setInitialised = KelSetInitialised;
  l2->nameChanged = NameChanged;
  l2->roomWanted = &s->sendRoomWanted;
  l2->set.MinPacketSize = s->minPacketSize ? s->minPacketSize : 512;
  l2->set.FpsMaxPacket = s->maxTestPacketSize ? s->maxTestPacketSize : 5146;
  l2->set.SpdUpSafeLine = s->spdUpSafeLine;
  l2->set.DisableFPSTest = s->packetSizeTestDisabled;
  l2->set.FindPacSize = K3HlpGetPrivateProfileBOOL("KTL2", "FindPacSize", 1);
  int each = K3HlpGetPrivateProfileInt("SCHOOL", "ACK_EACH", 2);
  int cache = K3HlpGetPrivateProfileInt("SCHOOL", "ACK_CACHE_SIZE", 5);
  l2->set.AckEach = static_cast<u16>(each <= 0 ? 1 : (each > 10 ? 10 : each));
  l2->set.AckCacheSize = static_cast<u16>(cache <= 0 ? 1 : (cache > 10 ? 10 : cache));
  // Every caller the account lets in may hold one listen in set-up (and
  // those ended to make room one each until they let go): each gets a
  // replacement, so the next caller always finds a listen.
  if (KtlCallersOn())
    l2->set.SetUpListens = static_cast<u16>(std::min<unsigned>(KtlCallers().MostHolding(), 0xFFFF));
  kyuSerializeAccess(s->semL2);
  Ktl2Open(l2, s->glop);
  // Published only once it is open: the timer and service threads already
  // run and reach level 2 through it.
  s->l2State = l2;
  kyuGiveUpSerialization(s->semL2);
  return 0;
}

// Calls from the transport's threads into level 2 that are in progress, on
// any stack; the close waits for them before it frees a stack's level 2.
std::atomic<int> g_callsInFlight{0};
thread_local int t_callsInFlight = 0;
struct CallInFlight {
  CallInFlight() {
    ++t_callsInFlight;
    ++g_callsInFlight;
  }
  ~CallInFlight() {
    --g_callsInFlight;
    --t_callsInFlight;
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

void CloseBody(KtlStack* s) {
  auto* l2 = static_cast<Ktl2Stack*>(s->l2State);
  if (!l2) return;
  kyuSerializeAccess(s->semL2);
  Ktl2Close(l2);
  // Cleared while level 2 is held: a service thread that takes level 2 after
  // the close finds it gone instead of a closed stack about to be freed.
  s->l2State = nullptr;
  kyuGiveUpSerialization(s->semL2);
  // Power-on threads finish their wake-up calls (the close cancelled the
  // pending ones; new ones find level 2 gone).
  Ktl2JoinPowerOn(l2);
  // A transport thread may have read the state just before it was cleared
  // and still be working on it: free it only once no such call is left
  // (calls of this thread, when the close runs inside one, excepted).
  while (g_callsInFlight.load() > t_callsInFlight) std::this_thread::yield();
  delete l2;
}

Ktl2Stack* L2(KtlStack* s) {
  return static_cast<Ktl2Stack*>(s->l2State);
}

// Packets, jobs and blocks that arrive while the stack closes find level 2
// gone.
void Command(KtlStack* s, DCB* dcb) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s))
    Ktl2Command(l2, dcb);
  else
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
}
void RecvBroadcast(KtlStack* s, K0Cb*, u8* packet) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s)) K2pRecvBroadca(l2, packet);
}
void RecvUserPort(KtlStack* s, K0Cb*, u8* packet) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s)) K2pRecvUserPort(l2, packet);
}
void SendEmpty(KtlStack* s, K0Cb*) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s)) K2SendEmptyPost(l2);
}
void TimerPorts(KtlStack* s) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s)) Ktl2TimerPorts(l2);
}
void TimeOutPort(KtlStack* s, void* port) {
  CallInFlight call;
  if (Ktl2Stack* l2 = L2(s)) K2TimeOutHandler(l2, static_cast<KyCb*>(port));
}

// The station filter for a non-session packet (level 1 asks before it hands
// the packet over). A packet from a net this stack does not have is refused
// while a filter is set.
u8 CheckFromStation(KtlStack* s, const u8* packet) {
  GlopMain* g = s->glop;
  if (!g || g->StationFilterCount == 0) return 1;
  KtlAddr src;
  std::memcpy(&src, packet + 18, 8);
  K0Cb* net = NetOf(s, &src);
  if (!net) return 0;
  u8 protocol = net->K0CbProtocol;
  u8 known = 0;
  u32 ipv4 = 0;
  if (protocol == KTL_PROT_TCPIP || protocol == KTL_PROT_TCP) {
    ARTENTRY* e = nullptr;
    if (K3HlpARTFind(net, &src, &e, 1, 0) && e) {
      if (protocol == KTL_PROT_TCPIP) {
        known = 1;
        ipv4 = e->addr.tcpip.ipv4;
      } else if (e->addr.tcp.connection) {
        known = 1;
        ipv4 = e->addr.tcp.connection->ipv4;
      }
    }
  }
  return K2CheckStationFilter(g, protocol, packet + 20, known, ipv4);
}

const KtlLevel2Ops kOps = [] {
  KtlLevel2Ops ops{};
  ops.openBody = OpenBody;
  ops.closeBody = CloseBody;
  ops.command = Command;
  ops.recvBroadcast = RecvBroadcast;
  ops.recvUserPort = RecvUserPort;
  ops.sendEmptyPost = SendEmpty;
  ops.checkFromStation = CheckFromStation;
  ops.timerPorts = TimerPorts;
  ops.timeOutPort = TimeOutPort;
  ops.adjustLineSpeed = [](KtlStack* s) {
    KtlStackScope scope(s);
    K2TimerAdjustLineSpeed();
  };
  return ops;
}();

}  // namespace

const KtlLevel2Ops* Ktl2CoreOps() {
  return &kOps;
}

Ktl2Stack* Ktl2Of(KtlStack* stack) {
  return stack ? L2(stack) : nullptr;
}
