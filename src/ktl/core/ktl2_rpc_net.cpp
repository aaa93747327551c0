// Level-2 remote procedures about the station's nets: the net report (sub
// id 2), the gateway search of find name and the power-on wake-up (sub id 4)
// with its threads, the security flags of a peer (sub id 6); and the net
// walk of a stack bound to the transport core.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

void NoAnswer(u8* packet) {
  K2SetU16(packet, 3, 0);
}

// Net report (memory form, offsets from the RPC id byte): the caller passes
// at offset 6 the number of the last net it was told (0 to start); the
// answer fills offsets 4-21 as far as the delivered length reaches.
constexpr std::size_t SUBNET_START = KTL_RPC_BODY_POS;  // u8 in the call
constexpr u16 SUBNET_ANSWER_LEN = 22;                   // data length of a full answer
constexpr u16 SUBNET_NO_NET = 4;                        // answer flags: no further net

#pragma pack(push, 1)
struct SubNetAnswer {
  u8 number;  // 1-based index of the net in the net table
  u8 protocol;
  u8 status;
  u8 subNet;  // 0xFF: no net
  u16 property[2];
  u32 counter[2];  // packets received, send completions
};
#pragma pack(pop)
static_assert(sizeof(SubNetAnswer) == SUBNET_ANSWER_LEN - 6);

}  // namespace

void K2RpcStartSubNet(Ktl2Stack* stack, u8* packet) {
  u16 dataLen = K2GetU16(packet, 3);
  // Remote callers' converters carry only the 6-byte head: start at the
  // first net then.
  u32 start = dataLen > 6 ? packet[SUBNET_START] : 0;
  SubNetAnswer a{};
  u16 flags = SUBNET_NO_NET;
  a.subNet = 0xFF;
  K2NetView net{};
  // The nets after the one numbered start (numbers are 1-based).
  for (u32 i = start; stack->lower.netAt; ++i) {
    u8 r = stack->lower.netAt(stack->lower.ctx, i, &net);
    if (r == K2NET_END || i >= 0xFF) break;
    if (r != K2NET_OPEN) continue;
    flags = 0;
    a.number = static_cast<u8>(i + 1);
    a.protocol = net.protocol;
    a.status = net.status;
    a.subNet = net.subNet;
    a.property[0] = net.property[0];
    a.property[1] = net.property[1];
    a.counter[0] = net.packetsReceived;
    a.counter[1] = net.packetsSent;
    break;
  }
  if (flags)
    LogU(" subnet=%02X (error=4) ", a.subNet);
  else
    LogU(" subnet=%02X ", a.subNet);
  K2SetU16(packet, KTL_RPC_FLAGS_POS, flags);
  // The answer keeps the call's length: only what the call brought room for.
  u16 room = dataLen > 6 ? static_cast<u16>(dataLen - 6) : 0;
  std::memcpy(packet + KTL_RPC_BODY_POS, &a, room < sizeof(a) ? room : sizeof(a));
}

bool K2RpcFnFindGwProc(Ktl2Stack* stack, u8* packet) {
  u16 dataLen = K2GetU16(packet, 3);
  if (dataLen < 6 + KTL_NAME_LEN || !stack->lower.netAt) return false;
  const u8* search = packet + KTL_RPC_BODY_POS;
  u16 n = K2GetU16(packet, KTL_RPC_LEN_POS);
  u16 cmp = (n == 0 || n > KTL_NAME_LEN) ? static_cast<u16>(KTL_NAME_LEN) : n;
  u32 slots = (dataLen - 6u) / KTL_NAME_LEN;  // the first slot is the search name
  u32 found = 0;
  K2NetView net{};
  for (u32 i = 0; 1 + found < slots; ++i) {
    u8 r = stack->lower.netAt(stack->lower.ctx, i, &net);
    if (r == K2NET_END) break;
    if (r != K2NET_OPEN || !net.hasGateway || std::memcmp(net.gatewayName, search, cmp) != 0)
      continue;
    if (net.notOutgoing) {
      Log(" not outgoing");
      continue;
    }
    if (net.onlyLocal) {
      Log(" only local calls");
      continue;
    }
    if (net.status != K0ST_POOL && net.status != K0ST_LISTENING) {
      Log(K3HlpProtocolStr(net.protocol));
      LogU(" not POOL/LISTEN (%u) ", net.status);
      continue;
    }
    u8* slot = packet + KTL_RPC_BODY_POS + KTL_NAME_LEN;
    bool listed = false;
    for (u32 k = 0; k < found && !listed; ++k)
      listed = std::memcmp(slot + k * KTL_NAME_LEN, net.gatewayName, KTL_NAME_LEN) == 0;
    if (listed) continue;
    std::memcpy(slot + found * KTL_NAME_LEN, net.gatewayName, KTL_NAME_LEN);
    Log(" GwName found");
    ++found;
  }
  return found != 0;
}

// ---------------------------------------------------------------------------
// Power on: a thread per request sends the wake-up broadcast for a station.

struct K2PowerOnJob {
  std::thread thread;
  std::atomic<bool> done{false};
  u8 station[6];
  // The thread's stack: the wake-up call's block lives there while the
  // thread waits for it (set under K2PowerOn::mutex; 0 while unknown).
  std::uintptr_t stackLow = 0, stackHigh = 0;
};

struct K2PowerOn {
  std::mutex mutex;
  std::list<K2PowerOnJob> jobs;
};

namespace {

void PowerOnThread(K2PowerOn* p, KtlStack* owner, K2PowerOnJob* job) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
      std::lock_guard<std::mutex> lock(p->mutex);
      job->stackLow = reinterpret_cast<std::uintptr_t>(low);
      job->stackHigh = job->stackLow + size;
    }
    pthread_attr_destroy(&attr);
  }
  // The wake-up goes through the stack that served the request.
  KtlStackScope scope(owner ? owner : KtlCur());
  K3HlpBroadcastWakeUpPacket(job->station);
  job->done.store(true);
}

}  // namespace

void K2RpcPowerOnProc(Ktl2Stack* stack, u8* packet) {
  // The station follows the head; remote callers' converters do not carry it.
  if (K2GetU16(packet, 3) < 6 + 6 || stack->closing) {
    NoAnswer(packet);
    return;
  }
  if (!stack->powerOn) stack->powerOn = new K2PowerOn;
  K2PowerOn* p = stack->powerOn;
  std::lock_guard<std::mutex> lock(p->mutex);
  u32 running = 0;
  for (auto it = p->jobs.begin(); it != p->jobs.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = p->jobs.erase(it);
    } else {
      ++running;
      ++it;
    }
  }
  if (running >= K2_POWERON_MAX) {
    Log(" PowerOn: too many wake-ups running, request dropped");
    NoAnswer(packet);
    return;
  }
  K2PowerOnJob& job = p->jobs.emplace_back();
  std::memcpy(job.station, packet + KTL_RPC_BODY_POS, 6);
  try {
    job.thread = std::thread(PowerOnThread, p, static_cast<KtlStack*>(stack->owner), &job);
  } catch (const std::system_error&) {
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, "PowerOnThread _beginthread failed *>");
    p->jobs.pop_back();
    NoAnswer(packet);
  }
}

void Ktl2JoinPowerOn(Ktl2Stack* stack) {
  K2PowerOn* p = stack->powerOn;
  if (!p) return;
  std::list<K2PowerOnJob> jobs;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    jobs.splice(jobs.end(), p->jobs);
  }
  for (K2PowerOnJob& job : jobs)
    if (job.thread.joinable()) job.thread.join();
  stack->powerOn = nullptr;
  delete p;
}

Ktl2Stack::~Ktl2Stack() {
  Ktl2JoinPowerOn(this);
}

// The wake-up calls of power-on threads still waiting are finished with 11:
// their threads return and can be joined. A call is known by its block on a
// port waiting for answers that lies on such a thread's stack; no other
// block is looked at (its owner may have freed it already).
void Ktl2CloseRpc(Ktl2Stack* stack) {
  stack->closing = 1;
  GlopMain* g = stack->glop;
  K2PowerOn* p = stack->powerOn;
  if (!g || !p) return;
  std::lock_guard<std::mutex> lock(p->mutex);
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    DCB* dcb = port->KyDcbQueue;
    if (port->KyPort == 0 || port->KyPort == KTL_PORT_PROC || !dcb || port->KyTimoCmd != K2TO_RPC)
      continue;
    auto at = reinterpret_cast<std::uintptr_t>(dcb);
    bool waiting = false;
    for (const K2PowerOnJob& job : p->jobs)
      waiting = waiting || (!job.done.load() && at >= job.stackLow && at < job.stackHigh);
    if (!waiting) continue;
    if (stack->cancelHelp == dcb) stack->cancelHelp = nullptr;
    std::memset(port, 0, sizeof(*port));
    port->KyTimo = K2_TIMER_OFF;
    // The thread may return (and its block go) as soon as this is stored.
    __atomic_store_n(&dcb->DCbRetCode, KTLRC_CANCELLED, __ATOMIC_RELEASE);
  }
}

// ---------------------------------------------------------------------------
// The net table of a stack bound to the transport core. The sub-net
// manager's record of a net gives its gateway name, flags and properties.

namespace {

std::atomic<K2HttpNetFn> g_httpNet{nullptr};

void FillNetView(KtlStack* s, K0Cb* net, K2NetView* out) {
  *out = K2NetView{};
  out->protocol = net->K0CbProtocol;
  out->status = net->K0CbStatus;
  out->subNet = static_cast<u8>(net->K0CbNetNumber == 1 ? net->K0CbNetAlias : net->K0CbNetNumber);
  out->packetsReceived = net->K0CbPacketsReceived;
  out->packetsSent = net->K0CbSendPosts;
  std::memcpy(out->ownStation, net->K0CbOwnStation, 6);
  std::memcpy(out->secondStation, net->K0CbSecondStation, 6);
  out->block = net;
  if (K2HttpNetFn http = g_httpNet.load()) out->httpTunnel = http(net);
  KtlStackScope scope(s);
  if (const K3OwnerRecord* o = K3SnmOwner(net)) {
    std::memcpy(out->property, o->props, sizeof(out->property));
    out->hasGateway = 1;
    std::memcpy(out->gatewayName, o->name, KTL_NAME_LEN);
    out->notOutgoing = o->notOutgoing;
    out->onlyLocal = o->onlyLocal;
  }
}

}  // namespace

u8 Ktl2CoreNetAt(void* ctx, u32 index, K2NetView* out) {
  auto* s = static_cast<KtlStack*>(ctx);
  if (!s || !s->cb0t || index >= s->cb0tCount) return K2NET_END;
  K0Cb* net = s->cb0t[index].K1Cb0eAddr;
  if (!net) return K2NET_FREE;
  FillNetView(s, net, out);
  return K2NET_OPEN;
}

u8 Ktl2CoreNetOf(void* ctx, const KtlAddr* address, K2NetView* out) {
  auto* s = static_cast<KtlStack*>(ctx);
  if (!s) return 0;
  K0Cb* net = nullptr;
  {
    KtlStackScope scope(s);
    KtlFindK0CbFromKtlAddr(address, &net);
  }
  if (!net) return 0;
  FillNetView(s, net, out);
  return 1;
}

// ---------------------------------------------------------------------------
// Name-server client status and security flags.

u8 K2RpcQnsActive(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  auto* st =
      g ? static_cast<K2QnsState*>(__atomic_load_n(&g->QnsState, __ATOMIC_ACQUIRE)) : nullptr;
  return st && __atomic_load_n(&st->active, __ATOMIC_ACQUIRE) ? 1 : 0;
}

namespace {

std::atomic<K2SecFlagFn> g_tcpSecFlag{nullptr};
std::atomic<K2SecFlagFn> g_irdaSecFlag{nullptr};

constexpr u16 K2RPC_NO_NET = 520;
constexpr u16 K2RPC_OTHER_PROTOCOL = 521;
// The record follows the head: the peer's address, mask and value; the
// ticket data after them is optional (zero when the call does not bring it).
constexpr u16 SECFLAG_MIN_LEN = 6 + sizeof(KtlAddr) + 4 + 4;

}  // namespace

void K2SetHttpNetQuery(K2HttpNetFn fn) {
  g_httpNet.store(fn);
}

void K2RpcSetSecFlagHandlers(K2SecFlagFn tcp, K2SecFlagFn irda) {
  g_tcpSecFlag.store(tcp);
  g_irdaSecFlag.store(irda);
}

void K2RpcNetSecFlag(Ktl2Stack* stack, u8* packet) {
  u16 dataLen = K2GetU16(packet, 3);
  if (dataLen < SECFLAG_MIN_LEN) {
    NoAnswer(packet);
    return;
  }
  // A copy of what was delivered: the setter may read the whole record.
  K3HlpArtSecurity record{};
  std::size_t have = dataLen - 6u;
  std::memcpy(&record, packet + KTL_RPC_BODY_POS, have < sizeof(record) ? have : sizeof(record));
  K2NetView net{};
  u16 result;
  if (!stack->lower.netOf || !stack->lower.netOf(stack->lower.ctx, &record.station, &net)) {
    result = K2RPC_NO_NET;
  } else {
    K2SecFlagFn fn = net.protocol == KTL_PROT_TCP    ? g_tcpSecFlag.load()
                     : net.protocol == KTL_PROT_IRDA ? g_irdaSecFlag.load()
                                                     : nullptr;
    result = fn && net.block ? fn(net.block, &record) : K2RPC_OTHER_PROTOCOL;
  }
  K2SetU16(packet, KTL_RPC_LEN_POS, result);
}
