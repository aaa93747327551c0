// Level-2 remote procedures (RPC identifier 0xFF) and the packet-size test.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

// ---------------------------------------------------------------------------
// Remote procedures.

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

// Find-name request flags.
constexpr u16 FN_STATION = 0x0001;   // station-address search (with routing)
constexpr u16 FN_NAME = 0x0002;      // name search
constexpr u16 FN_HELPNAME = 0x0004;  // search for the help service
constexpr u16 FN_HELP = 0x0018;      // help-service requests
constexpr u16 FN_PREPARED = 0x0020;
constexpr u16 FN_DISABLE = 0x0040;
constexpr u16 FN_ENABLE = 0x0080;
constexpr u16 FN_LOWTYPES = 0x0100;  // also names whose type byte is below 32
constexpr u16 FN_GATEWAY = 0x0200;
constexpr u16 FN_ALLNAMES = 0x0400;  // after a match, the station's other names too

// Name forms (first name byte).
constexpr u8 NAME_STATION = 1;
constexpr u8 NAME_IPV4 = 2;

void NoAnswer(u8* packet) {
  K2SetU16(packet, 3, 0);
}

bool PeerStationInUse(Ktl2Stack* stack, const u8* station) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i) {
    const KyCb* p = &g->PortTable[i];
    if (p->KyPort != 0 && p->KyPort != KTL_PORT_PROC &&
        std::memcmp(p->KyPeer.KtlStation, station, 6) == 0)
      return true;
  }
  return false;
}

// Answer flags of a find-name answer.
u16 FindNameAnswerFlags(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  u16 flags = static_cast<u16>((g->Flags & 0x7F) << 8);
  if (g->Routing && !g->RerouteAll) flags |= 0x0001;
  if (g->HelpService) flags |= 0x0004;
  if (K2RpcQnsActive(stack)) flags |= 0x0008;
  if (g->FindNameOption) flags |= 0x0010;
  if ((g->Flags & 1) && K2RpcFnCountSessions(stack)) flags |= 0x8000;
  return flags;
}

// The station's names are public: every name may be searched partially.
bool NamesPublic(const GlopMain* g) {
  return (g->Flags & 1) || g->K2MaModule == 2 || g->K2MaModule == 3;
}

// Protocols whose address names a browse without search length looks for.
bool AddressBrowseProtocol(u8 protocol) {
  return (protocol >= 3 && protocol <= 7) || (protocol >= 10 && protocol <= 13);
}

}  // namespace

bool K2RpcFnFindProc(Ktl2Stack* stack, u8* packet) {
  GlopMain* g = stack->glop;
  u16 dataLen = K2GetU16(packet, 3);
  u16 flags = K2GetU16(packet, KTL_RPC_FLAGS_POS);
  if (dataLen < 6 + KTL_NAME_LEN) return false;
  u8 search[KTL_NAME_LEN];
  std::memcpy(search, packet + KTL_RPC_BODY_POS, KTL_NAME_LEN);
  u16 n = std::min<u16>(K2GetU16(packet, KTL_RPC_LEN_POS), KTL_NAME_LEN);
  KtlAddr caller;
  std::memcpy(&caller, packet + 18, sizeof(caller));
  K2NetView net{};
  if (!stack->lower.netOf || !stack->lower.netOf(stack->lower.ctx, &caller, &net)) {
    Log(" K2RpcFnFindProc pd0cb == NULL not returning name ");
    return false;
  }
  if (!NamesPublic(g)) {
    if (n > 0) {
      // Only address names may be searched partially.
      bool ok;
      switch (search[0]) {
        case NAME_STATION:
          ok = n == 7;
          break;
        case NAME_IPV4:
          ok = n >= 5;
          n = 5;
          break;
        case 4:
        case 18:
          ok = true;
          break;
        default:
          ok = n == KTL_NAME_LEN;
          break;
      }
      if (!ok) {
        Log(" K2RpcFnFindProc name not public && Browse for partial name, not returning name ");
        return false;
      }
    } else {
      if (!AddressBrowseProtocol(net.protocol)) {
        Log(" K2RpcFnFindProc name not public && !SearchLen not returning name ");
        return false;
      }
      // This station's address name on the caller's net.
      std::memset(search, 0, sizeof(search));
      bool ip = net.protocol == KTL_PROT_TCPIP || net.protocol == KTL_PROT_TCP;
      search[0] = ip ? NAME_IPV4 : NAME_STATION;
      std::memcpy(search + 1, net.ownStation, ip ? 4 : 6);
      n = 5;
    }
  }
  u16 cmp = n;
  if (search[0] == NAME_STATION && cmp > 7) cmp = 7;
  if (search[0] == NAME_IPV4 && cmp > 5) cmp = 5;
  if (!g->NameTable || g->NameCount == 0) return false;
  // An IPv4 name of another net is returned only with routing.
  auto ipv4Served = [&](const u8* name) {
    return g->Routing || std::memcmp(name + 1, net.ownStation, 4) == 0 ||
           std::memcmp(name + 1, net.secondStation, 4) == 0;
  };
  auto matches = [&](const u8* e) {
    const u8* name = e + 1;
    return e[0] && (name[0] >= 32 || (flags & FN_LOWTYPES)) &&
           K3HlpKtlNamesEqual(name, search, cmp) && (name[0] != NAME_IPV4 || ipv4Served(name));
  };
  u32 slots = (dataLen - 6u) / KTL_NAME_LEN;  // the first slot is the search name
  u8* answer = packet + KTL_RPC_BODY_POS;
  u32 found = 0;
  for (u16 i = 0; i < g->NameCount && 1 + found < slots; ++i) {
    const u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    if (!matches(e)) {
      if (e[0] && e[1] == NAME_IPV4 && (flags & FN_LOWTYPES) &&
          K3HlpKtlNamesEqual(e + 1, search, cmp))
        Log(" K2RpcFnFindProc skipping name 02 name not from received subnet ");
      continue;
    }
    std::memcpy(answer + KTL_NAME_LEN * (1 + found), e + 1, KTL_NAME_LEN);
    Log(" Name found");
    ++found;
    if (cmp == KTL_NAME_LEN) K2RpcFnFindAndPostSemaphoreName(stack, packet, e + 1);
  }
  if (found == 0 || !(flags & FN_ALLNAMES)) return found != 0;
  // The station's other names.
  for (u16 i = 0; i < g->NameCount && 1 + found < slots; ++i) {
    const u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    if (!e[0] || matches(e)) continue;
    u8 type = e[1];
    bool listed = (g->Flags & 1) || (type >= 3 && type <= 8) || (type >= 10 && type <= 31) ||
                  ((type == NAME_STATION || type == NAME_IPV4) && g->Routing);
    if (!listed) continue;
    std::memcpy(answer + KTL_NAME_LEN * (1 + found), e + 1, KTL_NAME_LEN);
    LogU(" Found:%02X", type);
    ++found;
  }
  return true;
}

void K2RpcFnFindAndPostSemaphoreName(Ktl2Stack* stack, u8* packet, const u8* name) {
  constexpr u32 MAX_POSTS = 10;
  GlopMain* g = stack->glop;
  DCB* ready[MAX_POSTS];
  u32 count = 0;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    DCB* d = p->KyDcbQueue;
    // An ADD NAME that waits for a lookup of its name (timer off).
    if (p->KyPort == 0 || !d || d->DCbCmd != DCB_CMD_ADD_NAME || !(d->DCbBufLen & 0x100) ||
        p->KyTimo != K2_TIMER_OFF || !K3HlpKtlNamesEqual(name, d->DCbLocalName.KtlNameBytes, 32))
      continue;
    if (count == MAX_POSTS) {
      Log("\r\nTOO MANY OUTSTANDING SEM ADD NAME ON SAME NAME. Some ignored.");
      break;
    }
    ready[count++] = d;
    p->KyDcbQueue = nullptr;
    K2xFreeKyCb(stack, p);
  }
  // Posted once their ports are free: level 2 is released around each post.
  // The lookup packet is the block's buffer while its post runs.
  for (u32 i = 0; i < count; ++i) {
    ready[i]->DCbBuffer = packet;
    K2xCallPost(stack, ready[i], KTLRC_OK);
  }
}

namespace {

void FindName(Ktl2Stack* stack, u8* packet) {
  u16 dataLen = K2GetU16(packet, 3);
  u16 flags = K2GetU16(packet, KTL_RPC_FLAGS_POS);
  GlopMain* g = stack->glop;
  LogU(" FN: Type%04X", flags);
  LogU(" len=%u", dataLen);
  if (flags == 0x0303) flags = 0x0301;
  if (flags & FN_DISABLE) {
    Log(" DISABLE ");
    stack->findNameDisabled = 15;
    NoAnswer(packet);
    return;
  }
  if (flags & FN_ENABLE) {
    Log(" ENABLE ");
    stack->findNameDisabled = 0;
    flags &= static_cast<u16>(~FN_ENABLE);
    if (flags == 0) {
      NoAnswer(packet);
      return;
    }
  }
  if (flags & FN_HELP) {
    // Help request: the station's help service answers it or hands it back
    // for a search.
    Log(" HelpService");
    if (!g->HelpService) {
      NoAnswer(packet);
      return;
    }
    K2SetU16(packet, KTL_RPC_FLAGS_POS, flags);
    g->HelpService(packet);
    // The routine may have cut the answer; it never grows the request.
    if (K2GetU16(packet, 3) > dataLen) K2SetU16(packet, 3, dataLen);
    dataLen = K2GetU16(packet, 3);
    flags = K2GetU16(packet, KTL_RPC_FLAGS_POS);
    if (dataLen == 0) return;
    if (flags & FN_PREPARED) {
      K2SetU16(packet, KTL_RPC_FLAGS_POS, FindNameAnswerFlags(stack));
      return;
    }
  } else if (!(flags & (FN_STATION | FN_NAME | FN_HELPNAME))) {
    // Ping: answered with the head alone to a station that has a session here.
    if (!(flags & FN_PREPARED) && PeerStationInUse(stack, packet + 20)) {
      Log("\nReceived a PING message. Replying...\n");
      K2SetU16(packet, 3, 6);
      return;
    }
    if (!(flags & FN_PREPARED)) Log(" FPS not answering we do not have session with station ");
    NoAnswer(packet);
    return;
  }
  if (stack->findNameDisabled) {
    Log(" disabled");
    NoAnswer(packet);
    return;
  }
  bool search = ((flags & FN_HELPNAME) && g->HelpService) || (flags & FN_NAME) ||
                ((flags & FN_STATION) && g->Routing);
  if (!search || dataLen < 6 + KTL_NAME_LEN) {
    NoAnswer(packet);
    return;
  }
  K2SetU16(packet, KTL_RPC_FLAGS_POS, flags);
  bool found =
      (flags & FN_GATEWAY) ? K2RpcFnFindGwProc(stack, packet) : K2RpcFnFindProc(stack, packet);
  if (!found) {
    NoAnswer(packet);
    return;
  }
  K2SetU16(packet, KTL_RPC_FLAGS_POS, FindNameAnswerFlags(stack));
}

// A remote procedure call still waiting for its answer from `station` (and
// its port, unless 0); a call to all stations waits for none in particular.
bool AwaitsAnswerFrom(const KyCb* p, const u8* station, u8 portByte) {
  const DCB* dcb = p->KyDcbQueue;
  if (p->KyState != K2ST_NONE || dcb == nullptr || dcb->DCbCmd != DCB_CMD_CALL_REMOTE_PROC ||
      dcb->DCbBuffer == nullptr)
    return false;
  KtlAddr to;
  std::memcpy(&to, static_cast<const u8*>(dcb->DCbBuffer) + 10, 8);
  static const u8 kAll[6] = {};
  if (std::memcmp(to.KtlStation, kAll, 6) == 0) return false;
  return std::memcmp(to.KtlStation, station, 6) == 0 && (portByte == 0 || to.KtlPort == portByte);
}

// Hangs up the sessions of a station whose net connection was lost, and
// ends the calls that wait for its answer.
void NetConnLost(Ktl2Stack* stack, u8* packet) {
  K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, " K2RpcNetConnLost for station : ", packet + 20, 6);
  if (stack->connLostBusy) {
    K3HlpWriteLog(M, K3LOG_SEV_TRACE, " SYSTEMERROR: KTL2 busy!");
    return;
  }
  stack->connLostBusy = 1;
  const u8* station = packet + 20;
  u8 portByte = packet[19];
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    if (p->KyPort == 0 || p->KyPort == KTL_PORT_PROC || p->KyState == K2ST_HANGUP) continue;
    if (AwaitsAnswerFrom(p, station, portByte)) {
      // Nobody is left to answer this call: it ends now instead of after
      // every one of its tries.
      K2xSetRetCandPostandFree(stack, p, KTLRC_SESSION_ABORTED);
      continue;
    }
    if (std::memcmp(p->KyPeer.KtlStation, station, 6) != 0) continue;
    if (portByte != 0 && p->KyPeer.KtlPort != portByte) continue;
    // A listen whose caller's line went during the set-up ends now, and
    // another listen takes its place.
    if (p->KyState == K2ST_SESSCONFIG) K2xReplaceListen(stack, p, true);
    K2xHangUpAll(stack, p, KTLRC_SESSION_ABORTED);
  }
  stack->connLostBusy = 0;
}

}  // namespace

u16 K2RpcFnCountSessions(Ktl2Stack* stack) {
  u16 n = 0;
  for (u16 i = 0; i < stack->glop->PortCount; ++i)
    if (stack->glop->PortTable[i].KyPort != 0 && stack->glop->PortTable[i].KyState == K2ST_SESSION)
      ++n;
  return n;
}

// Runs the level-2 procedures on the request copy in dcb's buffer (level 2
// owned). Every procedure reads only within the delivered data length.
void K2RpcInternalFor(Ktl2Stack* stack, DCB* dcb) {
  u8* packet = static_cast<u8*>(dcb->DCbBuffer);
  if (!packet || dcb->DCbBufLen < KX_PAC_LONG_HDR + 6 || K2GetU16(packet, 3) < 6 ||
      KX_PAC_LONG_HDR + K2GetU16(packet, 3) > dcb->DCbBufLen) {
    if (packet) NoAnswer(packet);
    return;
  }
  // The caller's net: 2 when the request came from this stack itself.
  bool local = packet[18] == KTL_NET_LOCAL;
  switch (packet[KTL_RPC_SUBID_POS]) {
    case 1:
      FindName(stack, packet);
      break;
    case 2:
      K2RpcStartSubNet(stack, packet);
      break;
    case 4:
      K2RpcPowerOnProc(stack, packet);
      break;
    case 5:
      // Hanging up a station's sessions is served for this stack only.
      if (!local) {
        NoAnswer(packet);
        break;
      }
      NetConnLost(stack, packet);
      NoAnswer(packet);  // an in-process report: nobody waits for an answer
      break;
    case 6:
      // Security flags are set for this stack only, from a complete record.
      if (!local || K2GetU16(packet, 3) < 6 + 8 + 4 + 4) {
        NoAnswer(packet);
        break;
      }
      K2RpcNetSecFlag(stack, packet);
      break;
    default:
      NoAnswer(packet);
      break;
  }
}

void K2RpcInternal(DCB* dcb) {
  // The procedure port runs K2RpcInternalFor with its stack; this post is
  // only the block's mark (a timer call carries no request).
  (void)dcb;
}

// ---------------------------------------------------------------------------
// Packet-size test.

struct K2FpsState {
  DCB dcb;  // first: the test block's post finds its state through it
  Ktl2Stack* stack;
  K2FpsState* next;  // in the stack's list of live states
  KyCb* port;        // null once the port no longer waits for the result
  u16 portNumber;
  u16 lower, upper, size;
  u32 room;
  u8 packet[1];
};

namespace {

u16 FpsMax(Ktl2Stack* stack, const KyCb* port) {
  return (port->KyOptBits & 0x04) ? 40986 : stack->set.FpsMaxPacket;
}

void FpsFill(K2FpsState* st) {
  KyCb* port = st->port;
  std::memset(&st->dcb, 0, sizeof(st->dcb));
  u8* p = st->packet;
  std::memset(p, 0, KX_PAC_LONG_HDR + 6);
  p[0] = KX_PAC_MAGIC;
  p[1] = 0x81;
  std::memcpy(p + 10, &port->KyPeer, 8);
  K2SetU16(p, 3, static_cast<u16>(st->size - KX_PAC_LONG_HDR));
  p[KTL_RPC_ID_POS] = K2PROCID;
  p[KTL_RPC_SUBID_POS] = 1;
  // The fill runs from byte 32 to the end of the packet.
  for (u32 i = KTL_RPC_BODY_POS; i < st->size; ++i) p[i] = static_cast<u8>(i - KTL_RPC_BODY_POS);
  DcbSetU16(&st->dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU8(&st->dcb, DCB_POS_RPC_TRIES, 2);
  DcbSetU16(&st->dcb, DCB_POS_RPC_TIMEOUT, 72);
  DcbSetU16(&st->dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(std::min<u32>(st->room, 0xFFFF)));
  st->dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  st->dcb.DCbBuffer = p;
  st->dcb.DCbPostRoutine = K2xFpsPost;
}

void FpsFree(K2FpsState* st) {
  for (K2FpsState** at = &st->stack->fpsAll; *at; at = &(*at)->next) {
    if (*at == st) {
      *at = st->next;
      break;
    }
  }
  std::free(st);
}

u16 FpsStep(u16 lower) {
  if (lower <= 800) return 50;
  if (lower <= 1200) return 100;
  if (lower <= 2000) return 256;
  return 512;
}

}  // namespace

void K2xStartFps(Ktl2Stack* stack, KyCb* port) {
  LogU("\r\nFPS: MaxPacketSize = %u ", port->K2MadPacSize);
  if (port->KyFps) {
    Log("\r\nFPS:Already testing.");
    return;
  }
  LogU("\r\nFPS: Start finding packet size for port=%02X ", port->KyPort);
  if (!stack->set.FindPacSize) return;
  if (port->KyPeer.KtlNet == KTL_NET_LOCAL) {
    Log(" no test on local own net");
    return;
  }
  u8 prot =
      stack->lower.netProtocol ? stack->lower.netProtocol(stack->lower.ctx, &port->KyPeer) : 0;
  if (prot == KTL_PROT_CAPI || prot == KTL_PROT_CAPI2) return;
  GlopMain* g = stack->glop;
  bool other = false;
  Log("\r\nFPS: FindOtherSessionAndGetUpdated.");
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    if (p == port || p->KyPort == 0 || p->KyState != K2ST_SESSION ||
        !K2SameStation(p->KyPeer, port->KyPeer))
      continue;
    if (p->KyNextPacSize > stack->set.MinPacketSize) {
      port->KyNextPacSize = p->KyNextPacSize;
      LogU("\r\n   FPS:Our Port updated from port=%02X with NextPacsize", p->KyPort);
      LogU("=%u ", p->KyNextPacSize);
      other = true;
    }
    if (p->KyFps) {
      LogU("\r\n   FPS: Port %02X is testing MaxpacketSize. We will wait for that.", p->KyPort);
      other = true;
    }
  }
  if (other) {
    Log("  TRUE ");
    return;
  }
  Log("  FALSE ");
  u16 largest = FpsMax(stack, port);
  u32 room = 2u * largest + 264;
  auto* st = static_cast<K2FpsState*>(std::calloc(1, sizeof(K2FpsState) + room));
  if (!st) {
    Log("\r\nFPS: No memory allocated.");
    return;
  }
  st->stack = stack;
  st->next = stack->fpsAll;
  stack->fpsAll = st;
  st->port = port;
  st->portNumber = port->KyPort;
  st->room = room;
  st->lower = stack->set.MinPacketSize;
  st->upper = port->KyCfgPacSize;
  LogU("\r\nFPS: session config found packet size= %u ", st->upper);
  port->KyNextPacSize = stack->set.MinPacketSize;
  u16 size = st->upper;
  if (size > stack->set.FpsMaxPacket) {
    size = largest;
    LogU("\r\nFPS: Init pFps->MaxPacSize= %u ", size);
  }
  u16 netMax =
      stack->lower.netMaxPacket ? stack->lower.netMaxPacket(stack->lower.ctx, &port->KyPeer) : 0;
  if (netMax && size > netMax) {
    size = netMax;
    LogU("\r\nFPS: Protocol packet size lower init lowered to= %u ", size);
  }
  if (size <= 599) {
    Log("\r\nFPS: No testing done. Max packet size less than 600 bytes");
    FpsFree(st);
    return;
  }
  st->upper = std::min(st->upper, largest);
  if (st->upper < size) st->upper = size;
  st->size = size;
  port->KyFps = st;
  FpsFill(st);
  ++stack->cnt.fpsTests;
  Log("\r\nFPS: Now Testing");
  K2xSubmit(stack, &st->dcb);
}

void K2xRemoveFps(Ktl2Stack* stack, KyCb* port) {
  (void)stack;
  K2FpsState* st = port->KyFps;
  if (!st) return;
  Log("\r\nFPS:RemoveFps ");
  LogU(" Port=%02X", port->KyPort);
  port->KyFps = nullptr;
  if (st->dcb.DCbRetCode == KTLRC_PENDING)
    st->port = nullptr;  // its block still runs; the post frees the state
  else
    FpsFree(st);
}

void K2xFpsPost(DCB* dcb) {
  auto* st = reinterpret_cast<K2FpsState*>(dcb);
  Ktl2Stack* stack = st->stack;
  K2Lock(stack);
  GlopMain* g = stack->glop;
  g->L2Busy = 1;
  KyCb* port = st->port;
  bool again = false;
  LogU("\r\nFPS:Post. rc=%02X", dcb->DCbRetCode);
  if (!port || port->KyPort != st->portNumber || port->KyFps != st || dcb->DCbRetCode != 0 ||
      port->KyState != K2ST_SESSION) {
    if (port && port->KyFps == st) port->KyFps = nullptr;
    FpsFree(st);
  } else {
    if (DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) > 0) {
      st->lower = st->size;
      LogU("\r\nFPS:Now better MinPacSize %u", st->lower);
    } else {
      st->upper = st->size;
      LogU("\r\nFPS:No Answer received on size=%u", st->size);
    }
    u16 step = FpsStep(st->lower);
    if (st->upper > st->lower && st->upper - st->lower > step) {
      st->size = static_cast<u16>((st->lower + (st->upper - st->lower) / 2) & ~3u);
      LogU("\r\nFPS:New test packet size=%u", st->size);
      FpsFill(st);
      ++stack->cnt.fpsTests;
      again = true;
    } else {
      LogU("\r\nFPS:Let session now use %u as packet size", st->lower);
      port->KyNextPacSize = st->lower;
      LogU("\r\nFPS:Port=%02X Update other ports with same KTL address", port->KyPort);
      for (u16 i = 0; i < g->PortCount; ++i) {
        KyCb* p = &g->PortTable[i];
        if (p != port && p->KyPort != 0 && p->KyState == K2ST_SESSION &&
            K2SameStation(p->KyPeer, port->KyPeer)) {
          p->KyNextPacSize = st->lower;
          LogU("\r\n   FPS:Port=%02X updated with NextPacsize", p->KyPort);
          LogU("=%u ", st->lower);
        }
      }
      port->KyFps = nullptr;
      FpsFree(st);
    }
  }
  g->L2Busy = 0;
  K2Unlock(stack);
  if (again) {
    Log("\nSent PING message\n");
    if (stack->submit)
      stack->submit(stack, dcb);
    else
      Ktl2StackSubmit(stack, dcb);
  }
}

void Ktl2CloseFps(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i) g->PortTable[i].KyFps = nullptr;
  while (stack->fpsAll) {
    K2FpsState* st = stack->fpsAll;
    stack->fpsAll = st->next;
    // A test block still queued on a procedure-call port goes with it.
    for (u16 i = 0; i < g->PortCount; ++i) {
      KyCb* p = &g->PortTable[i];
      if (p->KyPort && p->KyDcbQueue == &st->dcb) std::memset(p, 0, sizeof(*p));
    }
    std::free(st);
  }
}
