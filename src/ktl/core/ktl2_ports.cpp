// Level-2 port records, port numbers, block queues, posting and teardown.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/qlog/qlog_bridge.h"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

void ResetRecord(KyCb* port) {
  const u32 generation = port->KyGeneration;
  std::memset(port, 0, sizeof(*port));
  port->KyGeneration = generation;
  port->KyTimo = K2_TIMER_OFF;
  port->KyLineSpeed = 50;
  port->KyJmpOffset = 0xFFFF;
  port->KyJmpWater = 5120;
  port->KyJmpAux = 0xFFFF;
}

}  // namespace

i16 K2xCmpSequenceNumbers(u16 a, u16 b) {
  return static_cast<i16>(static_cast<u16>(a - b));
}

u16 K2xGetNewPort(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  // Session numbers are 4..255 (0-3 become 4). Every number is tried at most
  // once: with all of them in use the search ends with 0.
  u16 candidate = g->LastPortNumber;
  for (int tries = 0; tries < 252; ++tries) {
    candidate = static_cast<u16>(candidate + 1);
    if (candidate > 255) candidate = 4;
    if (candidate < 4) candidate = 4;
    bool used = false;
    for (u16 i = 0; i < g->PortCount; ++i) {
      if (g->PortTable[i].KyPort == candidate) {
        used = true;
        break;
      }
    }
    if (!used) {
      g->LastPortNumber = static_cast<u8>(candidate);
      return candidate;
    }
  }
  return 0;
}

KyCb* K2xFindFreeKyCb(Ktl2Stack* stack, DCB* dcb) {
  GlopMain* g = stack->glop;
  u16 number = K2xGetNewPort(stack);
  if (number != 0) {
    for (u16 i = 0; i < g->PortCount; ++i) {
      KyCb* port = &g->PortTable[i];
      if (port->KyPort != 0) continue;
      K2xFreeKyCb(stack, port);
      ++port->KyGeneration;
      port->KyPort = number;
      port->KyDcbQueue = dcb;
      if (dcb) dcb->DCbLink = nullptr;
      LogU("  New Port=%02X", number);
      return port;
    }
  }
  if (dcb) dcb->DCbRetCode = KTLRC_NO_PORT;
  Log("\r\nNo more free ktl2 port entries.!!!!!");
  return nullptr;
}

KyCb* K2xFindKyCbPort(Ktl2Stack* stack, u16 number) {
  if (number == 0) return nullptr;
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i)
    if (g->PortTable[i].KyPort == number) return &g->PortTable[i];
  LogU(" Port=%02X NOT found. ", number);
  return nullptr;
}

u16 K2xCountPortsInUse(Ktl2Stack* stack) {
  u16 n = 0;
  for (u16 i = 0; i < stack->glop->PortCount; ++i)
    if (stack->glop->PortTable[i].KyPort != 0) ++n;
  return n;
}

void K2xSetMadPacSize(KyCb* port, u16 size) {
  LogU("\r\nFPS:K2xSetMadPacSize Port=%02X", port->KyPort);
  LogU(" PacSize=%u ", size);
  port->K2MadPacSize = size;
  u16 hdr = port->KyLongHdr ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  port->KyMaxData = size > hdr ? static_cast<u16>(size - hdr) : 1;
}

void K2xFreeKyCb(Ktl2Stack* stack, KyCb* port) {
  if (port->KySafe) K2SafeSessDetach(port);
  if (stack->enc.portInfoFree) stack->enc.portInfoFree(port->KyKelInfo);
  if (port->KyPort != 0) LogU("\r\nClosing Port %02X\r\n", port->KyPort);
  K2xRemoveFps(stack, port);
  K2xFreeMulti(port);
  // What the port held of its caller is given back with it.
  if (port->KyCaller != 0) KtlCallers().Release(port->KyCaller);
  ResetRecord(port);
}

u8 K2xChainDCB(DCB** head, DCB* dcb) {
  DCB** at = head;
  while (*at) {
    if (*at == dcb) return 0;
    at = &(*at)->DCbLink;
  }
  dcb->DCbLink = nullptr;
  *at = dcb;
  return 1;
}

u8 K2xUnChainDCB(DCB** head, DCB* dcb) {
  for (DCB** at = head; *at; at = &(*at)->DCbLink) {
    if (*at == dcb) {
      *at = dcb->DCbLink;
      dcb->DCbLink = nullptr;
      Log(" UnChain done");
      return 1;
    }
  }
  Log(" No UnChain");
  return 0;
}

static DCB* TakeHead(DCB** head) {
  DCB* dcb = *head;
  if (dcb) {
    *head = dcb->DCbLink;
    dcb->DCbLink = nullptr;
  }
  return dcb;
}

namespace {
std::atomic<void (*)(DCB*)> gPostHook{nullptr};
}  // namespace

void K2xSetPostHookForTesting(void (*hook)(DCB* dcb)) {
  gPostHook = hook;
}

void K2xCallPost(Ktl2Stack* stack, DCB* dcb, u8 code) {
  GlopMain* g = stack->glop;
  if (code != 0) LogU(" Rc=%02X", code);
  if (dcb == stack->cancelHelp) {
    stack->cancelHelp = nullptr;
    Log(" Cancel help, NOW POSTING");
  }
  dcb->DCbRetCode = code;
  g->PostDuration = 0x8000;
  if (!dcb->DCbPostRoutine) return;
  K2PostStart(stack);
  Log("SEM released");
  Log("\r\n[p");
  g->PostDuration = 0;
  if (void (*hook)(DCB*) = gPostHook.load()) hook(dcb);
  dcb->DCbPostRoutine(dcb);
  g->PostDuration |= 0x8000;
  Log("SEM acquired");
  K2PostEnd(stack);
  Log("\r\np]");
}

u8 K2xSetRetCandPostandFree(Ktl2Stack* stack, KyCb* port, u8 code) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb) return 0;
  port->KyDcbQueue = nullptr;
  K2xFreeKyCb(stack, port);
  K2xCallPost(stack, dcb, code);
  return 1;
}

u8 K2xValidPort(Ktl2Stack* stack, const KyCb* port) {
  const GlopMain* g = stack->glop;
  auto at = reinterpret_cast<uintptr_t>(port);
  auto base = reinterpret_cast<uintptr_t>(g->PortTable);
  return at >= base && at < base + sizeof(KyCb) * g->PortCount && (at - base) % sizeof(KyCb) == 0;
}

void K2xCallPostNoSem(DCB* dcb, u8 code) {
  if (code != 0) LogU(" Rc=%02X", code);
  dcb->DCbRetCode = code;
  if (!dcb->DCbPostRoutine) return;
  Log("\r\n[p");
  dcb->DCbPostRoutine(dcb);
  Log("\r\np]");
}

KyCb* K2xChkDCBsession(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = static_cast<KyCb*>(dcb->DCbPort);
  u8 code = 0;
  // The record must be one of this stack's table.
  if (port && !K2xValidPort(stack, port)) port = nullptr;
  if (port) LogU(" Port=%02X", port->KyPort);
  if (!port || port->KyPort == 0) {
    code = KTLRC_INVALID_SESSION;
  } else if (DcbGetU8(dcb, DCB_POS_HANDLE_KIND) == DCB_HANDLE_PORT_GENERATION &&
             DcbGetU32(dcb, DCB_POS_HANDLE_ID) != port->KyGeneration) {
    // The record was freed and taken by another session since the block's
    // session got it: the block is not that session's.
    Log(" Port record of another session");
    code = KTLRC_INVALID_SESSION;
  } else if (port->KyState == K2ST_CLOSED) {
    code = KTLRC_PORT_CLOSING;
  } else if (port->KyState == K2ST_HANGUP) {
    if (dcb->DCbCmd != DCB_CMD_HANGUP) code = KTLRC_INVALID_COMMAND;
  } else if (port->KyState != K2ST_SESSION) {
    code = KTLRC_INVALID_SESSION;
  }
  if (code == 0) {
    if (dcb->DCbCmd == DCB_CMD_RECEIVE) {
      // The length at submit is the buffer's capacity; the field then counts
      // the bytes received.
      DcbSetU16(dcb, DCB_POS_RECV_CAPACITY, dcb->DCbBufLen);
      u16 capacity = dcb->DCbBufLen;
      dcb->DCbBufLen = 0;
      if (!dcb->DCbBuffer || capacity == 0) code = KTLRC_BAD_BUFFER;
    } else if (dcb->DCbCmd == DCB_CMD_SEND) {
      if (!dcb->DCbBuffer || dcb->DCbBufLen == 0) code = KTLRC_BAD_BUFFER;
    }
  }
  if (code != 0) {
    K2xCallPost(stack, dcb, code);
    return nullptr;
  }
  return port;
}

KyCb* K2xFindSpecificListen(Ktl2Stack* stack, const u8* packet) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    if (port->KyPort == 0 || port->KyState != K2ST_LISTEN || port->KyMulti) continue;
    DCB* dcb = port->KyDcbQueue;
    if (!dcb || dcb->DCbCmd != DCB_CMD_LISTEN_SPECIFIC) continue;
    if (std::memcmp(dcb->DCbLocalName.KtlNameBytes, packet + KCR_CALLED, KTL_NAME_LEN) == 0) {
      K3HlpWriteLogKtlName(M, K3LOG_SEV_TRACE,
                           " Listen Specific found: ", dcb->DCbLocalName.KtlNameBytes,
                           KTL_NAME_LEN);
      return port;
    }
  }
  return nullptr;
}

namespace {

bool PlainListen(const KyCb* p) {
  return p->KyPort != 0 && !p->KyMulti && p->KyDcbQueue && p->KyDcbQueue->DCbCmd == DCB_CMD_LISTEN;
}

// Ends the set-up of `port` (a plain listen whose caller sent no session
// configuration) to make room for a new caller.
void EndSilentSetUp(Ktl2Stack* stack, KyCb* port, u16 inSetUp) {
  char text[64] = {};
  KtlGetAddrString(&port->KyPeer, text);
  const std::string from = text[0] ? text : "unknown";
  KtlLogSummarised(3, "Session set-ups ended (the oldest silent one makes room for a new caller)",
                   from,
                   "Session set-up of the caller from " + from + " ended: " +
                       std::to_string(inSetUp) +
                       " callers in set-up sent no session configuration, the oldest makes room "
                       "for a new caller");
  ++stack->cnt.setUpsEnded;
  K2xSetRetCandPostandFree(stack, port, KTLRC_LISTEN_DROPPED);
}

}  // namespace

void K2xReplaceListen(Ktl2Stack* stack, KyCb* port, bool ending) {
  GlopMain* g = stack->glop;
  DCB* listen = port->KyDcbQueue;
  if (!g->ReplaceListen || !listen || listen->DCbCmd != DCB_CMD_LISTEN || port->KyMulti) return;
  u16 inSetUp = 0;
  KyCb* oldest = nullptr;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    if (p == port || !PlainListen(p)) continue;
    if (p->KyState == K2ST_LISTEN) return;  // a listen waits already
    if (p->KyState != K2ST_SESSCONFIG) continue;
    ++inSetUp;
    if (!oldest || static_cast<i32>(p->KyCallTaken - oldest->KyCallTaken) < 0) oldest = p;
  }
  // Taking a caller: this listen is one of those in set-up; ending: it is
  // not any more. A new caller never waits for a silent one: the oldest
  // set-up makes room (its listen was replaced already, so its end asks for
  // nothing more). It ends last, as its post releases level 2.
  const u16 most = stack->set.SetUpListens;
  const bool makeRoom = !ending && oldest && inSetUp + 1 > most;
  if (makeRoom) --inSetUp;
  if (inSetUp + (ending ? 0 : 1) > most) {
    Log(" No listen replaced: too many callers in session set-up");
    return;
  }
  Log(" Listen replaced");
  g->ReplaceListen(listen);
  if (makeRoom) EndSilentSetUp(stack, oldest, static_cast<u16>(inSetUp + 1));
}

void K2xEndPortOfEndedCaller(Ktl2Stack* stack, KyCb* port) {
  if (port->KyState != K2ST_SESSCONFIG && port->KyState != K2ST_SESSION) return;
  char text[64] = {};
  KtlGetAddrString(&port->KyPeer, text);
  const std::string from = text[0] ? text : "unknown";
  KtlLogSummarised(3, "Sessions ended (their callers ended to make room)", from,
                   "Session " + std::string(port->KyState == K2ST_SESSION ? "" : "set-up ") +
                       "of the caller from " + from +
                       " ended: its caller was ended to make room for another");
  if (port->KyState == K2ST_SESSCONFIG) {
    // As when the caller's line goes in the set-up: another listen takes
    // this one's place.
    K2xReplaceListen(stack, port, true);
    K2xHangUpAll(stack, port, KTLRC_SESSION_ABORTED);
  } else if (port->KyState == K2ST_SESSION) {
    port->KyState = K2ST_HANGUP;
    K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
    K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
    port->KyState = K2ST_CLOSED;
    K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
  }
}

KyCb* K2xFindFirstListen(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    if (port->KyPort != 0 && port->KyState == K2ST_LISTEN && port->KyDcbQueue &&
        port->KyDcbQueue->DCbCmd == DCB_CMD_LISTEN && !port->KyMulti) {
      Log(" Normal Listen found.");
      return port;
    }
  }
  return nullptr;
}

void K2xStartSession(Ktl2Stack* stack, KyCb* port) {
  if (port->KyState == K2ST_SESSION) {
    Log(" Session Already established.");
    return;
  }
  Log("\r\nnow STATE = SESSION ");
  port->KyTimo = K2_TIMER_OFF;
  port->KyTimoCmd = 0;
  port->KyState = K2ST_SESSION;
  DCB* dcb = TakeHead(&port->KyDcbQueue);
  if (dcb) {
    dcb->DCbPort = port;
    K2xCallPost(stack, dcb, KTLRC_OK);
  }
}

void K2xHangUpAll(Ktl2Stack* stack, KyCb* port, u8 code) {
  // Take every block off the record first, then free it, then post: the
  // callbacks may submit new blocks (even on a new record in this slot).
  LogU(" HANGING UP Port=%02X;", port->KyPort);
  LogU(" MaxPacketSize used: %u  ", port->K2MadPacSize);
  if (port->KyMulti) Log(" MULTISESSION:");
  LogU("\r\nSend timeouts    : %u", port->KySendTimeouts);
  LogU("\r\nPackets Received : %u", port->KyPacRecv);
  LogU("  and sent : %u", port->KyPacSent);
  LogU("\r\nRecords received : %u", port->KyRecRecv);
  LogU("  and sent : %u", port->KyRecSent);
  LogU("\r\nNAK sent         : %u", port->KyNakSent);
  LogU("  and received : %u", port->KyNakRecv);
  LogU("\r\nBytes sent       : %u", port->KyBytesSent);
  DCB* first = port->KyDcbQueue;
  DCB* old = port->KyOldDcb;
  DCB* rd = port->KyRdQueue;
  port->KyDcbQueue = nullptr;
  port->KyOldDcb = nullptr;
  port->KyRdQueue = nullptr;
  K2xFreeKyCb(stack, port);
  while (first) {
    DCB* next = first->DCbLink;
    first->DCbLink = nullptr;
    if (first != old) {
      Log(" DCB hung up");
      K2xCallPost(stack, first, KTLRC_SESSION_CLOSED);
    }
    first = next;
  }
  if (old) {
    Log(" Old Send DCB");
    K2xCallPost(stack, old, code);
  }
  while (rd) {
    DCB* next = rd->DCbLink;
    rd->DCbLink = nullptr;
    Log(" Read/HangUp Dcb hung up.:");
    K2xCallPost(stack, rd, code);
    rd = next;
  }
  LogU("\r\nKtl2 Ports in use: %u", K2xCountPortsInUse(stack));
  Log(" C:Exit Hangup ALL ");
}

u8 K2xNameRegistered(Ktl2Stack* stack, const u8* name) {
  GlopMain* g = stack->glop;
  if (!g->NameTable) return 0;
  for (u16 i = 0; i < g->NameCount; ++i) {
    const u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    // Names compare as everywhere else: letters without regard to case.
    if (e[0] && K3HlpKtlNamesEqual(e + 1, name, KTL_NAME_LEN)) return 1;
  }
  return 0;
}

void KtlNetSessionHangUp(Ktl2Stack* stack, u8 net) {
  LogU(" KTL2NetHangUp  Net=%02X", net);
  K2Lock(stack);
  GlopMain* g = stack->glop;
  if (g->L2Busy) {
    K2Unlock(stack);
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, " SYSTEMERROR: KTL2 busy!");
    return;
  }
  g->L2Busy = 1;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    if (port->KyPort != 0 && port->KyState == K2ST_SESSION && port->KyPeer.KtlNet == net)
      K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
  }
  g->L2Busy = 0;
  K2Unlock(stack);
  Log(" c: exit KTL2NetHangUp");
}

u8 KtlDisableRetransmissions(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = static_cast<KyCb*>(dcb->DCbPort);
  if (!port) return 0;
  K2Lock(stack);
  port->KyNoRetrans = 1;
  K2Unlock(stack);
  return 1;
}

u8 K2CheckStationFilter(const GlopMain* glop, u8 protocol, const u8* srcStation, u8 known,
                        u32 ipv4) {
  if (glop->StationFilterCount == 0 || !glop->StationFilter) return 1;
  bool ip = protocol == KTL_PROT_TCPIP || protocol == KTL_PROT_TCP;
  if (!ip && protocol != KTL_PROT_NB && protocol != KTL_PROT_IPX) return 1;
  if (ip && !known) return 0;  // not in the address table
  u8 want[6];
  if (ip) {
    const u8* a = reinterpret_cast<const u8*>(&ipv4);
    want[0] = a[3];
    want[1] = a[2];
    want[2] = a[1];
    want[3] = a[0];
    want[4] = 0;
    want[5] = 0;
  } else {
    std::memcpy(want, srcStation, 6);
  }
  for (u16 i = 0; i < glop->StationFilterCount; ++i)
    if (std::memcmp(glop->StationFilter + 6 * i, want, 6) == 0) return 1;
  return 0;
}
