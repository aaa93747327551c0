// Level 1: station route table, broadcast table, CB0T search, the job queue,
// the receive path and the send path.
#include <strings.h>
#include <cctype>
#include <cstring>

#include "base/util/log_text.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;
const u8 kZero6[6] = {0, 0, 0, 0, 0, 0};
// Result of a send whose net's send ring is full.
constexpr u16 K1_SEND_FULL = 301;

u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | (p[1] << 8));
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

u8 RouteNetOf(const K0Cb* net) {
  return static_cast<u8>(net->K0CbNetNumber == 1 ? net->K0CbNetAlias : net->K0CbNetNumber);
}

struct SendInfo {
  u16 dstNet;
  u8 dstStation[6];
  u16 crc;
  u8 forwarded;
  u16 result;
};

void K1SendPac(KtlStack* s, u8* p, SendInfo* info, Cb0tEntry* e);

}  // namespace

// ---------------------------------------------------------------------------
// Station route table

u32 KtlStationHash(const u8* station, u32 size) {
  u32 a;
  std::memcpy(&a, station, 4);
  u32 sum = a + Get16(station + 4);
  return size ? sum % size : 0;
}

i32 KtlHashFind(const u8* station, u8 routeNet, u8* found) {
  KtlStack* s = KtlCur();
  *found = 0;
  if (!s->routes || !s->routeSize) return -1;
  u32 start = KtlStationHash(station, s->routeSize);
  i32 reusable = -1;
  u32 i = start;
  do {
    KtlRouteEntry& e = s->routes[i];
    if (e.state == 0) return reusable >= 0 ? reusable : static_cast<i32>(i);
    if (e.state == 2) {
      if (std::memcmp(e.station, station, 6) == 0 && (routeNet == 0 || e.routeNet == routeNet)) {
        *found = 1;
        return static_cast<i32>(i);
      }
    } else if (reusable < 0) {
      reusable = static_cast<i32>(i);
    }
    i = (i + 1) % s->routeSize;
  } while (i != start);
  return reusable;
}

void KtlHashDeleteIndex(KtlRouteEntry* table, u32 index) {
  KtlStack* s = KtlCur();
  if (table[index].state == 2 && s->routeInUse) --s->routeInUse;
  table[index].state = 0;
}

void KtlHashDeleteNet(K0Cb* net) {
  KtlStack* s = KtlCur();
  if (!s->routes) return;
  for (u32 i = s->routeSize; i-- > 0;)
    if (s->routes[i].state == 2 && s->routes[i].net == net) KtlHashDeleteIndex(s->routes, i);
}

u8 KtlHashAlloc() {
  KtlStack* s = KtlCur();
  s->routes =
      static_cast<KtlRouteEntry*>(K3HlpMemAlloc(sizeof(KtlRouteEntry) * KTL_ROUTE_TABLE_SIZE));
  if (!s->routes) {
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, "!! Unable to allocate station route table");
    return 0;
  }
  std::memset(static_cast<void*>(s->routes), 0, sizeof(KtlRouteEntry) * KTL_ROUTE_TABLE_SIZE);
  s->routeSize = KTL_ROUTE_TABLE_SIZE;
  s->routeInUse = s->routeLookups = s->routeProbeSum = s->routeCounter = s->routeHit = 0;
  return 1;
}

void KtlHashFree() {
  KtlStack* s = KtlCur();
  kyuFree(&s->routes);
  s->routeSize = 0;
  s->routeInUse = 0;
}

void K1InsertOrUpdateStationsRouteTable(const KtlAddr* address, K0Cb* net) {
  KtlStack* s = KtlCur();
  if (!s->routes || !s->routeSize) return;
  u8 routeNet = RouteNetOf(net);
  u32 start = KtlStationHash(address->KtlStation, s->routeSize);
  i32 reusable = -1, freeSlot = -1, match = -1;
  u32 probes = 0, i = start;
  do {
    ++probes;
    KtlRouteEntry& e = s->routes[i];
    if (e.state == 0) {
      freeSlot = static_cast<i32>(i);
      break;
    }
    if (e.state == 2) {
      if (std::memcmp(e.station, address->KtlStation, 6) == 0 &&
          (routeNet == 0 || e.routeNet == routeNet)) {
        match = static_cast<i32>(i);
        break;
      }
    } else if (reusable < 0) {
      reusable = static_cast<i32>(i);
    }
    i = (i + 1) % s->routeSize;
  } while (i != start);
  KtlRouteEntry* entry = nullptr;
  if (match >= 0) {
    entry = &s->routes[match];
    ++s->routeLookups;
    s->routeProbeSum += probes;
    entry->stamp = ++s->routeCounter;
    entry->routeNet = routeNet;
    entry->net = net;
  } else if (freeSlot >= 0 || reusable >= 0) {
    entry = &s->routes[reusable >= 0 ? reusable : freeSlot];
    entry->state = 2;
    std::memcpy(entry->station, address->KtlStation, 6);
    entry->stamp = ++s->routeCounter;
    entry->routeNet = routeNet;
    entry->net = net;
    ++s->routeInUse;
    if (2 * s->routeInUse > s->routeSize && s->routeSize >= 10) {
      KtlRouteEntry keep = *entry;
      for (u32 n = s->routeSize / 10; n > 0; --n) {
        i32 oldest = -1;
        for (u32 k = 0; k < s->routeSize; ++k)
          if (s->routes[k].state == 2 &&
              (oldest < 0 || s->routes[k].stamp < s->routes[oldest].stamp))
            oldest = static_cast<i32>(k);
        if (oldest < 0) break;
        KtlHashDeleteIndex(s->routes, static_cast<u32>(oldest));
      }
      entry = &keep;
      K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "Station=", keep.station, 6);
      K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " RouteNet : %i ", keep.routeNet);
      return;
    }
  } else {
    K3HlpWriteLog(M, K3LOG_SEV_ERROR,
                  "K1InsertOrUpdateStationsRouteTable Error Hash Table FULL or KtlHashFind failed");
    return;
  }
  K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "Station=", entry->station, 6);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " RouteNet : %i ", entry->routeNet);
}

K0Cb* K1FindLocalNetFromStationsRouteTable(const KtlAddr* address, u8* routeNet) {
  KtlStack* s = KtlCur();
  if (std::memcmp(address->KtlStation, kZero6, 6) == 0) return nullptr;
  if (!s->routes || !s->routeSize) return nullptr;
  u32 start = KtlStationHash(address->KtlStation, s->routeSize);
  u32 i = start, probes = 0;
  do {
    ++probes;
    KtlRouteEntry& e = s->routes[i];
    if (e.state == 0) return nullptr;
    if (e.state == 2 && std::memcmp(e.station, address->KtlStation, 6) == 0) {
      ++s->routeLookups;
      s->routeProbeSum += probes;
      Log("K1FindLocalNetFromStationsRouteTable Found ");
      K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "Station=", e.station, 6);
      K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " RouteNet : %i ", e.routeNet);
      if (routeNet) *routeNet = e.routeNet;
      return e.net;
    }
    i = (i + 1) % s->routeSize;
  } while (i != start);
  return nullptr;
}

u8 K1CheckOwnStations(const u8* station) {
  KtlStack* s = KtlCur();
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    if (!n || n->K0CbStatus == 0 || n->K0CbStatus == 1 || n->K0CbStatus == 11) continue;
    K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "\r\n CheckOwnStation: ", station, 6);
    K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, " against ", n->K0CbOwnStation, 6);
    if (std::memcmp(n->K0CbOwnStation, station, 6) == 0) return 1;
  }
  return 0;
}

Cb0tEntry* K1xSearchCb0T(u8 searchType, u16 net, K0Cb* start, const char* addressText) {
  KtlStack* s = KtlCur();
  if (!s->cb0t) return nullptr;
  switch (searchType) {
    case 0:
      for (u16 i = 0; i < s->cb0tCount; ++i)
        if (!s->cb0t[i].K1Cb0eAddr) return &s->cb0t[i];
      return nullptr;
    case 1:
      for (u16 i = 0; i < s->cb0tCount; ++i)
        if (s->cb0t[i].K1Cb0eAddr && K0NetMatches(s->cb0t[i].K1Cb0eAddr, net)) return &s->cb0t[i];
      return nullptr;
    case 3:
      for (u16 i = 0; i < s->cb0tCount; ++i)
        if (s->cb0t[i].K1Cb0eAddr && s->cb0t[i].K1Cb0eAddr == start) return &s->cb0t[i];
      return nullptr;
    case 4: {
      u16 i = 0;
      if (start) {
        while (i < s->cb0tCount && s->cb0t[i].K1Cb0eAddr != start) ++i;
        ++i;
      }
      for (; i < s->cb0tCount; ++i) {
        K0Cb* n = s->cb0t[i].K1Cb0eAddr;
        if (n && n->K0CbProtocol == KTL_PROT_TCP && addressText &&
            strncasecmp(n->K0CbPeerText, addressText, sizeof(n->K0CbPeerText)) == 0 &&
            n->K0CbNetNumber == net)
          return &s->cb0t[i];
      }
      return nullptr;
    }
    default:
      LogU(" K1xSearchCB0T: wrong searchtype:%u", searchType);
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Broadcast table

u8 K1xAddToBcTable(const KtlAddr* address) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g || !g->BcTable) return 0;
  kyuSerializeAccess(s->semBc);
  u8 ok = 0;
  if (g->BcCount < g->BcCapacity) {
    g->BcTable[g->BcCount++] = *address;
    ok = 1;
  }
  LogU(" K1Bc Add Count=%u", g->BcCount);
  kyuGiveUpSerialization(s->semBc);
  return ok;
}

void K1xDelFromBcTable(const KtlAddr* address) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g || !g->BcTable) return;
  kyuSerializeAccess(s->semBc);
  for (u32 i = 0; i < g->BcCount; ++i) {
    if (std::memcmp(&g->BcTable[i], address, sizeof(KtlAddr)) == 0) {
      g->BcTable[i] = g->BcTable[g->BcCount - 1];
      --g->BcCount;
      break;
    }
  }
  LogU(" K1Bc Del Count=%u", g->BcCount);
  kyuGiveUpSerialization(s->semBc);
}

u8 K1xFindNxtKtlAddrFromBcTable(KtlAddr* address, u32* cursor) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g || !g->BcTable) return 0;
  kyuSerializeAccess(s->semBc);
  u8 ok = 0;
  if (*cursor < g->BcCount) {
    *address = g->BcTable[(*cursor)++];
    Log(" K1Bc:");
    ok = 1;
  }
  kyuGiveUpSerialization(s->semBc);
  return ok;
}

u8 K1xFindKtlAddrInBcTable(const KtlAddr* address) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g || !g->BcTable) return 0;
  kyuSerializeAccess(s->semBc);
  u8 found = 0;
  for (u32 i = 0; i < g->BcCount && !found; ++i)
    found = std::memcmp(&g->BcTable[i], address, sizeof(KtlAddr)) == 0;
  kyuGiveUpSerialization(s->semBc);
  return found;
}

// ---------------------------------------------------------------------------
// Job queue

void KTL1RecvPost(K0Cb* net, u16 kind) {
  KtlStack* s = net ? KtlStackOf(net) : KtlCur();
  if (!s->open || !s->glop) return;
  KtlStackScope scope(s);
  GlopMain* g = s->glop;
  if (kind != K1JOB_RUN) {
    K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, 1, "[1# ");
    Log(K3HlpRcvCmdStr(kind));
    kyuSerializeAccess(s->semJobs);
    ++g->K1Nesting;
    K1Job job{kind, net};
    if (!K3HlpStreamCirWriteLen(&s->jobQueue, &job, sizeof(job))) {
      ++g->K1Overflow;
      Log("\r\n***** K e r n e l  B u f f e r  f u l l *******");
    }
    kyuGiveUpSerialization(s->semWake);
    --g->K1Nesting;
    K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, -1, "1#]");
    kyuGiveUpSerialization(s->semJobs);
    return;
  }
  kyuSerializeAccess(s->semJobs);
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, 1, "\r\n[K1# ");
  ++g->K1Nesting;
  if (g->K1Nesting != 1) {
    Log(" Reen");
  } else {
    kyuSerializeAccess(s->semL2);
    if (g->L2Busy) {
      kyuGiveUpSerialization(s->semL2);
      Log(" K2 Active");
    } else if (g->PostDepth != 0) {
      Log(" K2 Posting Active");
      kyuGiveUpSerialization(s->semL2);
    } else {
      g->L2Busy = 1;
      kyuGiveUpSerialization(s->semJobs);
      K2ClearLevelLost();
      g->K1BatchCur = g->K1Batch;
      KTL1RecvPostExecute(g->K1BatchCur);
      // Level 2 may have been released and not taken back (an internal
      // error in a post bracket): release only what is held.
      if (!K2LevelLostOnThisThread()) {
        g->L2Busy = 0;
        kyuGiveUpSerialization(s->semL2);
      }
      K2ClearLevelLost();
      kyuSerializeAccess(s->semJobs);
      if (K3HlpStreamCirStored(&s->jobQueue) || s->sendEmptyReported.load()) {
        Log(" Afterburn");
        kyuGiveUpSerialization(s->semWake);
      }
    }
  }
  --g->K1Nesting;
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, -1, "\r\nK1#]");
  kyuGiveUpSerialization(s->semJobs);
}

void KTL1ConnLostPost(K0Cb* net, const u8 station[6], u8 port) {
  KtlStack* s = KtlStackOf(net);
  if (!s->open || !s->glop) return;
  KtlStackScope scope(s);
  K1Job job{K1JOB_CONNLOST, net, {}, port};
  std::memcpy(job.station, station, 6);
  kyuSerializeAccess(s->semJobs);
  if (!K3HlpStreamCirWriteLen(&s->jobQueue, &job, sizeof(job))) {
    ++s->glop->K1Overflow;
    Log("\r\n***** K e r n e l  B u f f e r  f u l l *******");
  }
  kyuGiveUpSerialization(s->semWake);
  kyuGiveUpSerialization(s->semJobs);
}

namespace {

// The level-2 connection-lost call for a job of KTL1ConnLostPost, from the
// own net: source net 2, the station and port that went.
void K1ConnLost(const K1Job& job) {
  KtlStack* s = KtlCur();
  // The net may have ended with its last connection meanwhile, or its owner
  // may have hung it up on the report of its end: the station's sessions go
  // all the same.
  if (!s->l2.recvUserPort) return;
  u8 packet[32] = {0};
  packet[0] = KX_PAC_MAGIC;
  packet[1] = 0x81;
  packet[2] = 0x81;
  packet[3] = 6;
  packet[7] = K2BcCmdRpcRequest;
  packet[11] = KTL_PORT_PROC;
  packet[18] = KTL_NET_LOCAL;
  packet[19] = job.port;
  std::memcpy(packet + 20, job.station, 6);
  packet[26] = 0xFF;
  packet[27] = 0x05;
  s->l2.recvUserPort(s, job.net, packet);
}

}  // namespace

u8 KTL1RecvPostExecute(u32 count) {
  KtlStack* s = KtlCur();
  if (s->sendEmptyReported.exchange(0)) {
    Log(" SendEmpty(inline)");
    KTL2RecvPost(nullptr, 1);
    if (K2LevelLostOnThisThread()) return 1;
  }
  for (u32 i = 0; i < count; ++i) {
    Log(".");
    K1Job job{};
    if (K3HlpStreamCirReadLen(&s->jobQueue, &job) != sizeof(job)) return 0;
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "J:%02X", job.kind);
    Log(K3HlpRcvCmdStr(job.kind));
    if (job.kind == K1JOB_HANGUP)
      K1PostHangUp(job.net);
    else if (job.kind == K1JOB_RECV)
      K1RecvPBody(job.net);
    else if (job.kind == K1JOB_SEND_EMPTY)
      KTL2RecvPost(job.net, 1);
    else if (job.kind == K1JOB_CONNLOST)
      K1ConnLost(job);
    if (K2LevelLostOnThisThread()) return 1;  // level 2 lost in a post bracket: stop
  }
  return 1;
}

void KTL2RecvPost(K0Cb* net, u16 kind) {
  KtlStack* s = KtlCur();
  if (kind == 1) {
    if (s->l2.sendEmptyPost) s->l2.sendEmptyPost(s, net);
  } else {
    Log(" default=BAD!!!! ");
  }
}

void K1PostHangUp(K0Cb* net) {
  KtlStack* s = KtlCur();
  LogU("\r\nNow K0Cb is marked closed. Status=%u", net->K0CbStatus);
  net->K0CbStatus = K0ST_CLOSED;
  kyuFree(&net->K0CbSendBuffer);
  kyuFree(&net->K0CbRecvBuffer);
  if (net->K0CbHangUpPost) {
    Log("\r\nCalling HangUpPost...");
    K2RpcStartPost();
    net->K0CbHangUpPost(net);
    K2RpcEndPost();
  }
  (void)s;
}

// ---------------------------------------------------------------------------
// Receive path

void K1RecvPBody(K0Cb* net) {
  KtlStack* s = KtlCur();
  if (net->K0CbStatus != K0ST_SESSION) {
    Log(" K1RecvPBody: K0Cb Status not session!");
    return;
  }
  u8* p = net->K0CbRecvBuffer;
  if (!p || !net->K0CbRecvRing || K3HlpStreamCirReadLen(net->K0CbRecvRing, p) == 0) {
    Log(" No recv packet in buffer!");
    return;
  }
  // A stream line's reader may wait for the room this take made.
  if (s->recvRoomWaiters.load() != 0) K0cWakeRecvRoom(net);
  // Its caller waited for the host until the packet was dealt with here,
  // whatever becomes of it.
  struct Taken {
    std::uint64_t caller;
    ~Taken() {
      if (caller != 0) KtlCallers().Taken(caller);
    }
  } taken{KtlCallerOfPacket(net, p)};
  u8 type = p[1];
  bool longHdr = type & KxPacTyLongHdr;
  u8 dstStation[6];
  std::memcpy(dstStation, longHdr ? p + 12 : kZero6, 6);
  if (!longHdr && !(type & KxPacTySession)) {
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " Illegal packet type: 0x%X. DROPPED! ", type);
    return;
  }
  bool session = type & KxPacTySession;
  if (longHdr && !session) {
    if (K1CheckOwnStations(p + 20) && std::memcmp(dstStation, kZero6, 6) == 0) {
      Log(" Own GLOBAL packet recv since fr station is found. DROPPED.");
      return;
    }
    if (p[7] == K2BcCmdSessConfig && Get16(p + 26) > net->MaxPacketLen)
      Put16(p + 26, net->MaxPacketLen);
  }
  if (longHdr && p[18] == KTL_NET_LOCAL) {
    // Only the loop-back inside this process speaks for the own net.
    Log(" Packet claims the own net. DROPPED.");
    return;
  }
  if (p[10] == 1) p[10] = static_cast<u8>(net->K0CbNetNumber);
  if (longHdr) {
    if (p[18] == 1) {
      p[18] = RouteNetOf(net);
    } else if (!session) {
      KtlAddr src;
      std::memcpy(&src, p + 18, sizeof(src));
      K1InsertOrUpdateStationsRouteTable(&src, net);
    }
  }
  if (p[10] != 0 && p[10] != static_cast<u8>(net->K0CbNetNumber)) return;
  bool repeating = s->glop->HelpTeacher != 0;
  bool deliver = false;
  bool own = std::memcmp(dstStation, net->K0CbOwnStation, 6) == 0;
  if (!longHdr || own) {
    DbugSRtraceRcv(p);
    deliver = true;
  } else if (std::memcmp(dstStation, kZero6, 6) == 0) {
    DbugSRtraceRcv(p);
    deliver = true;
  } else if (repeating) {
    DbugSRtraceRcv(p);
  } else {
    Log(" wrong station");
    K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "station=", dstStation, 6);
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " Type=%u", type);
    return;
  }
  if (repeating && !own && s->repeatBuffer) {
    u32 total = K1CalcTotLen(p);
    if (total <= 5120) {
      std::memcpy(s->repeatBuffer, p, total);
      KTL1cSend(s->repeatBuffer, 2);
    }
  }
  if (!deliver) return;
  Log("\r\n[2#");
  bool accepted = session || !s->l2.checkFromStation || s->l2.checkFromStation(s, p);
  if (accepted) {
    if (p[11] == KTL_PORT_NAMESERVICE) {
      if (s->l2.recvBroadcast) s->l2.recvBroadcast(s, net, p);
    } else {
      if (s->l2.recvUserPort) s->l2.recvUserPort(s, net, p);
    }
  }
  Log("\r\n2#]");
}

// ---------------------------------------------------------------------------
// Send path

u16 KTL1cSend(u8* p, u8 mode) {
  KtlStack* s = KtlCur();
  if (!s->open || !s->cb0t) return K0_ERR_STATUS;
  kyuSerializeAccess(s->semSend);
  p[0] = KX_PAC_MAGIC;
  p[2] = p[1];
  s->routeHit = 0;
  SendInfo info{};
  info.dstNet = p[10];
  if (p[1] & KxPacTyLongHdr) std::memcpy(info.dstStation, p + 12, 6);
  info.crc = Get16(p + 8);
  info.forwarded = mode != 0;
  DbugSRtraceSnd(p);
  u8 dst = p[10];
  if (dst == 1) {
    K1SendPac(s, p, &info, &s->cb0t[0]);
  } else if (dst == 0) {
    for (u16 i = 0; i < s->cb0tCount; ++i) K1SendPac(s, p, &info, &s->cb0t[i]);
  } else {
    KtlAddr a;
    std::memcpy(&a, p + 10, sizeof(a));
    K0Cb* net = nullptr;
    KtlFindK0CbFromKtlAddr(&a, &net);
    Cb0tEntry* e = net ? K1xSearchCb0T(3, 0, net, nullptr) : nullptr;
    bool sent = false;
    if (e && e->state != CB0T_POOL) {
      K1SendPac(s, p, &info, e);
      sent = true;
    } else if ((p[1] & KxPacTyLongHdr) && (p[7] == K2BcCmdRpcRequest || p[7] == K2BcCmdRpcAnswer) &&
               p[27] == 1) {
      char text[33];
      K3HlpKtlNameToAscii(p + 32, text);
      if (text[0]) {
        K3HlpWriteLogStr(M, K3LOG_SEV_TRACE, " KTL1cSend - Call address: %s",
                         LogText(text).c_str());
        if (e) {
          for (Cb0tEntry* f = K1xSearchCb0T(4, dst, net, text); f;
               f = K1xSearchCb0T(4, dst, f->K1Cb0eAddr, text)) {
            K0Cb* n = f->K1Cb0eAddr;
            if (f->state == CB0T_IDLE && n->K0CbPeerIpv4 == 0 && n->K0CbPeerPort == 0) {
              Log(" KTL1cSend - Found");
              std::memset(p + 32, ' ', 32);
              p[28] = 0;
              p[29] = 0;
              K1SendPac(s, p, &info, f);
              sent = true;
              break;
            }
          }
        }
      }
    }
    if (!sent) {
      Log(" KTL1cSend - Not found");
      for (u16 i = 0; i < s->cb0tCount; ++i) K1SendPac(s, p, &info, &s->cb0t[i]);
    }
  }
  kyuGiveUpSerialization(s->semSend);
  return info.result;
}

namespace {

void K1SendPac(KtlStack* s, u8* p, SendInfo* info, Cb0tEntry* e) {
  K0Cb* net = e->K1Cb0eAddr;
  if (!net) return;
  if (e->state == CB0T_SENDING) {
    Log(" FgBg fight");
    return;
  }
  if (e->state == CB0T_POOL) {
    Log(" POOL entry");
    return;
  }
  e->state = CB0T_SENDING;
  GlopMain* g = s->glop;
  bool longHdr = p[1] & KxPacTyLongHdr;
  bool session = p[1] & KxPacTySession;
  bool multi = p[1] & KxPacTyAMultiSess;
  u16 err = 0;
  bool go = true;
  if (net->K0CbStatus != K0ST_SESSION) {
    Log(" Not Session");
    go = false;
  }
  if (go && longHdr) {
    if (net->K0CbRestrictPeer.KtlNet) {
      bool rpc = (p[7] == K2BcCmdRpcRequest || p[7] == K2BcCmdRpcAnswer) && !multi && !session;
      if (rpc && (p[26] == 0x34 || p[26] == 0x37)) {
        Log(" QSS record, let it pass");
      } else {
        net->K0CbRestrictPeer.KtlPort = p[19];
        if (std::memcmp(p + 18, &net->K0CbRestrictPeer, sizeof(KtlAddr)) != 0) {
          Log(" Restricted");
          go = false;
        }
      }
    }
    static const u8 zero8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (go && net->K0CbNoBroadcast && !g->K2MaAllowListenBroadcast &&
        (p[10] == 0 || std::memcmp(p + 12, zero8, 8) == 0)) {
      Log(" No Broadcast");
      go = false;
    }
    if (go && !session && !multi && p[7] == K2BcCmdNameQuery &&
        net->K0CbProtocol != KTL_PROT_TCPIP && !(g->Flags & KTL_GLOP_NAMES_PUBLIC)) {
      Log(" no add name broadcast name not public and not UDP ");
      go = false;
    }
  }
  if (go) {
    if (p[10] >= 0x80)
      p[10] = static_cast<u8>(net->K0CbNetNumber);
    else if (p[10] == static_cast<u8>(net->K0CbNetNumber) && !s->routeHit)
      p[10] = 1;
    if (longHdr && !info->forwarded) {
      p[18] = 1;
      std::memcpy(p + 20, net->K0CbOwnStation, 6);
    }
    if (!session) {
      if (info->forwarded && p[10] == 0 && !g->K2MaKeepZeroNet) p[10] = 1;
      if (p[7] == K2BcCmdSessConfig && longHdr) {
        if (Get16(p + 26) > net->ReadMaxPacketLen) Put16(p + 26, net->ReadMaxPacketLen);
        if (Get16(p + 26) > net->MaxPacketLen) Put16(p + 26, net->MaxPacketLen);
        if (net->K0CbNetFlags & K0NF_CLEAR_CAPS) p[28] = 0;
        if (net->K0CbLongHeaders) p[29] = 1;
      }
    }
    u32 total = K1CalcTotLen(p);
    Log(" /S ");
    if (total > net->MaxPacketLen) {
      err = K0_ERR_TOO_LARGE;
      LogU(" Packet Too Large=: %u", total);
      LogU(" Packet max size=: %u", net->MaxPacketLen);
    } else if (!net->K0CbSendRing || !K3HlpStreamCirWriteLen(net->K0CbSendRing, p, total)) {
      ++net->K0CbSendRingFull;
      Log("\r\nSENDBUFFER FULL !!!. packet discarded. ");
      // Level 2 keeps the packet and sends it again once the ring has room;
      // reported as sent, it would be lost and cost the peer a resend.
      if (!info->result) info->result = K1_SEND_FULL;
    } else {
      net->K0CbHdErrSend = 0;
      kyuSerializeAccess(s->semSendRing);
      u32 len = 0;
      if (net->K0CbStatus != K0ST_SESSION) {
        err = K0_ERR_STATUS;
      } else if (!net->K0CbSendBusy && net->K0CbSendBuffer) {
        len = K3HlpStreamCirReadLen(net->K0CbSendRing, net->K0CbSendBuffer);
        if (len) {
          net->K0CbSendBusy = 1;
          ++net->K0CbSendsInside;  // seen in session, under the lock a hang-up takes
        }
      }
      kyuGiveUpSerialization(s->semSendRing);
      if (err) {
        Log("\r\nKtl0cSend: prot=");
        Log(K3HlpProtocolStr(net->K0CbProtocol));
        LogU(" Wrong Status=: %u", net->K0CbStatus);
      } else if (len) {
        Log(" Snd");
        if (net->Send) net->Send(net, net->K0CbSendBuffer, static_cast<u16>(len));
        K0cSendLeft(net);
      }
    }
    if (err) {
      net->K0CbHdErrSend = err;
      LogU(" K0CbHdErrSend=%u", err);
    }
  }
  p[10] = static_cast<u8>(info->dstNet);
  if (err && !info->result) info->result = err;
  e->state = CB0T_IDLE;
}

}  // namespace
