// Level-2 timer pass and time-out handlers: name registration, call,
// session configuration, remote procedure call, hang-up and the
// acknowledgement wait of a uni-session.
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

constexpr u16 K2_RETIMO = 54;
constexpr u16 K2_HANGUP_TIMO = 14;

bool LineUsable(Ktl2Stack* stack, const KtlAddr& peer) {
  LogU(" K2cTimeOutDirectly Net=%02X ", peer.KtlNet);
  if (!stack->lower.netStatus) return true;
  u8 status = stack->lower.netStatus(stack->lower.ctx, &peer);
  if (status != 0) LogU(" K0Cb State=%02X ", status);
  if (status == 0) return peer.KtlNet == KTL_NET_LOCAL;
  return status == K0ST_SESSION;
}

// The line of a particular station (a call to all stations names none) has
// ended: its net has no more session, failed, or was hung up.
bool LineEnded(Ktl2Stack* stack, const u8* address) {
  KtlAddr to;
  std::memcpy(&to, address, sizeof to);
  static const u8 kAll[6] = {};
  if (!stack->lower.netStatus || std::memcmp(to.KtlStation, kAll, 6) == 0) return false;
  const u8 status = stack->lower.netStatus(stack->lower.ctx, &to);
  return status >= K0ST_NO_MORE_SESSION && status <= K0ST_CLOSED;
}

void Arm(KyCb* port, u16 ticks, u8 kind) {
  port->KyTimo = ticks ? ticks : 1;
  port->KyTimoCmd = kind;
}

// Posts every block of a detached queue with code, each traced with what.
void PostChain(Ktl2Stack* stack, DCB* chain, u8 code, u32 severity, const char* what) {
  while (chain) {
    DCB* next = chain->DCbLink;
    chain->DCbLink = nullptr;
    K3HlpWriteLog(M, severity, what);
    K2xCallPost(stack, chain, code);
    chain = next;
  }
}

}  // namespace

void K2cAddNameTimO(Ktl2Stack* stack, KyCb* port) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb) return;
  GlopMain* g = stack->glop;
  const u8* name = dcb->DCbLocalName.KtlNameBytes;
  if ((dcb->DCbBufLen & 0x100) && K2xNameRegistered(stack, name)) port->KyRetry = 5;
  if (port->KyRetry > 4) {
    u8 rc;
    if (K2xNameRegistered(stack, name)) {
      rc = KTLRC_NAME_REGISTERED;
    } else {
      rc = KTLRC_NAME_TABLE_FULL;
      for (u16 i = 0; g->NameTable && i < g->NameCount; ++i) {
        u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
        if (e[0] == 0) {
          e[0] = 1;
          std::memcpy(e + 1, name, KTL_NAME_LEN);
          rc = KTLRC_OK;
          if (stack->nameChanged) stack->nameChanged(stack, e + 1, 1);
          break;
        }
      }
    }
    if (rc == KTLRC_NAME_TABLE_FULL && (dcb->DCbBufLen & 0x100)) {
      port->KyTimo = K2_TIMER_OFF;
      return;
    }
    K2xSetRetCandPostandFree(stack, port, rc);
    return;
  }
  u8 query[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(query, port, K2BcCmdNameQuery, port->KyPort, 0);
  std::memcpy(query + KCR_CALLER, name, KTL_NAME_LEN);
  Arm(port, g->AddNameInterval ? g->AddNameInterval : 3, K2TO_ADDNAME);
  K2xSendPacket(stack, query);
}

void K2cCallTimO(Ktl2Stack* stack, KyCb* port) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb) return;
  GlopMain* g = stack->glop;
  u16 retries = g->K2MaCallRetry ? g->K2MaCallRetry : 10;
  if (port->KyRetry >= retries) {
    K2xSetRetCandPostandFree(stack, port, KTLRC_NO_ANSWER);
    return;
  }
  if (DcbGetU8(dcb, DCB_POS_CALL_DIRECT)) {
    std::memcpy(&port->KyPeer, reinterpret_cast<u8*>(dcb) + DCB_POS_CALL_DIRECTADDR, 8);
    K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, "\r\nDirect Call specified:",
                           reinterpret_cast<u8*>(dcb) + DCB_POS_CALL_DIRECTADDR, 8);
    port->KyPeer.KtlPort = KTL_PORT_NAMESERVICE;
  } else {
    port->KyPeer =
        KtlAddr{static_cast<u8>(dcb->DCbBufLen & 0xFF), KTL_PORT_NAMESERVICE, {0, 0, 0, 0, 0, 0}};
  }
  u8 call[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(call, port, port->KyMulti ? K2BcCmdMultiCall : K2BcCmdCall, port->KyPort, 0);
  call[KCR_SPDUP] = stack->set.SpdUpSafeLine;
  std::memcpy(call + KCR_CALLER, dcb->DCbLocalName.KtlNameBytes, KTL_NAME_LEN);
  std::memcpy(call + KCR_CALLED, dcb->DCbRemoteName.KtlNameBytes, KTL_NAME_LEN);
  call[KCR_MULTI] = port->KyMulti;
  if (port->KyMulti) {
    call[KCR_TYPE] = DcbGetU8(dcb, 20);
    K2SetU16(call, KCR_MAXRECV, DcbGetU16(dcb, 10));
  }
  Arm(port, g->K2MaCallTimo ? g->K2MaCallTimo : 54, K2TO_CALL);
  ++stack->cnt.callsSent;
  K2xSendPacket(stack, call);
}

void K2cSessConTimo(Ktl2Stack* stack, KyCb* port) {
  if (port->KyRetry > 14) {
    K2xReplaceListen(stack, port, true);
    bool other = K2xFindFirstListen(stack) != nullptr;
    if (!other) Log("\nListen KyCb timed out. trying recover\n");
    K2xSetRetCandPostandFree(stack, port,
                             other ? KTLRC_LISTEN_DROPPED : KTLRC_LISTEN_CONFIG_TIMEOUT);
    return;
  }
  Arm(port, K2_RETIMO, K2TO_SESSCONFIG);
  u8 request[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(request, port, K2BcCmdSessConfig, port->KyPort, 0);
  K2SetU16(request, 5, 0);
  K2SetU16(request, KCR_PACSIZE, 0xFFFF);
  request[KCR_SPDUP] = stack->set.SpdUpSafeLine;
  LogU(" Pac.K2SpdUpSafeLine : %X", request[KCR_SPDUP]);
  request[KCR_LONGHDR] = 0;
  K2xSendPacket(stack, request);
}

void K2cCallProcTimO(Ktl2Stack* stack, KyCb* port) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb) return;
  // A call to a station whose line has ended cannot be answered: it ends
  // now, not after each of its tries (a lost line's calls still waiting are
  // ended by its connection-lost report).
  if (LineEnded(stack, static_cast<const u8*>(dcb->DCbBuffer) + 10)) {
    Log(" RPC to a station whose line ended");
    K2xSetRetCandPostandFree(stack, port, KTLRC_SESSION_ABORTED);
    return;
  }
  u8 tries = DcbGetU8(dcb, DCB_POS_RPC_TRIES);
  if (tries != 0) {
    if (port->KyRetry >= tries) {
      LogU(" BufLen=%u", dcb->DCbBufLen);
      LogU(" Count=%u", DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED));
      K2xSetRetCandPostandFree(stack, port, KTLRC_OK);
      return;
    }
    Arm(port, DcbGetU16(dcb, DCB_POS_RPC_TIMEOUT), K2TO_RPC);
  }
  u8* request = static_cast<u8*>(dcb->DCbBuffer);
  request[1] = 0x81;
  request[5] = 0;
  request[6] = 0;
  request[7] = K2BcCmdRpcRequest;
  request[11] = KTL_PORT_PROC;
  request[19] = static_cast<u8>(port->KyPort);
  u16 number = port->KyPort;
  K2xSendPacket(stack, request);
  if (tries == 0 && port->KyPort == number && port->KyDcbQueue == dcb)
    K2xSetRetCandPostandFree(stack, port, KTLRC_OK);
}

void K2cHangUpTimO(Ktl2Stack* stack, KyCb* port) {
  LogU(" K2cHangUpTimO state=%u ", port->KyState);
  bool usable = LineUsable(stack, port->KyPeer);
  if (usable && port->KyRetry <= 2) {
    if (port->KyMulti)
      K2xSendMultiHangUp(stack, port);
    else
      K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
    Arm(port, K2_HANGUP_TIMO, K2TO_HANGUP);
    return;
  }
  if (usable && port->KyRetry == 6) K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
  K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
}

void K2cSendWaitAckTimo(Ktl2Stack* stack, KyCb* port) {
  Log(" K2cSendWaitAckTimo");
  if (port->KyState != K2ST_SESSION) Log(" No Session!");
  if (port->KyState != K2ST_SESSION || !port->KyOldDcb) return;
  GlopMain* g = stack->glop;
  u16 times = g->K2MaMoreSendTimeOutTimes ? g->K2MaMoreSendTimeOutTimes : 10;
  DCB* old = port->KyOldDcb;
  if (!LineUsable(stack, port->KyPeer) || port->KyRetry >= times) {
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, " TIMEOUT SEND ");
    port->KyOldDcb = nullptr;
    port->KyTimoCmd = 0;
    port->KyState = K2ST_HANGUP;
    DCB* sends = port->KyDcbQueue;
    DCB* reads = port->KyRdQueue;
    port->KyDcbQueue = nullptr;
    port->KyRdQueue = nullptr;
    K2xCallPost(stack, old, KTLRC_TIMEOUT);
    PostChain(stack, sends, KTLRC_TIMEOUT, K3LOG_SEV_ERROR, " DCB timed out.");
    PostChain(stack, reads, KTLRC_TIMEOUT, K3LOG_SEV_TRACE, " Read/HangUp Dcb timed out.");
    return;
  }
  ++stack->cnt.sendTimeouts;
  ++port->KySendTimeouts;
  K3HlpWriteLogPtr(M, K3LOG_SEV_TRACE, "\nRetransmitting sequence %lx, offset %lx",
                   reinterpret_cast<u8*>(old)[DCB_POS_SEND_HDR + 7],
                   K2GetU16(reinterpret_cast<u8*>(old) + DCB_POS_SEND_HDR, 5));
  K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, ", total retransmissions %d\n", port->KySendTimeouts);
  if (port->KyPeer.KtlNet == KTL_NET_LOCAL) {
    // The peer is this station: the record goes again whole, and its
    // acknowledgement may post the block inside the send, so the timer is
    // set first and the block is not touched afterwards.
    u16 r = DcbGetU16(old, DCB_POS_SEND_TIMO);
    DcbSetU16(old, DCB_POS_SEND_TIMO, static_cast<u16>(r + 2));
    Arm(port, port->KyRetry > 6 ? 90 : r, K2TO_SENDACK);
    K2xReSendOldDcbLocal(stack, port);
    return;
  }
  port->KyJmpOffset = 0;
  port->KyImprove = 0;
  // Send the last packet of the awaited record again.
  DCB* head = port->KyDcbQueue;
  u16 ofs = DcbGetU16(old, DCB_POS_SEND_OFS);
  u8 status = DcbGetU8(old, DCB_POS_SEND_STATUS);
  old->DCbLink = head;
  port->KyDcbQueue = old;
  DcbSetU8(old, DCB_POS_SEND_STATUS, 3);
  DcbSetU16(old, DCB_POS_SEND_OFS, DcbGetU16(old, DCB_POS_SEND_LASTOFS));
  port->KyRetransMode = KxPacTyRetrans;
  u16 number = port->KyPort;
  K2xSendRecPac(stack, port);
  if (port->KyPort != number) return;
  port->KyRetransMode = 0;
  K2xUnChainDCB(&port->KyDcbQueue, old);
  DcbSetU16(old, DCB_POS_SEND_OFS, ofs);
  DcbSetU8(old, DCB_POS_SEND_STATUS, status);
  u16 r = DcbGetU16(old, DCB_POS_SEND_TIMO);
  u16 t;
  if (port->KyRetry <= 3)
    t = static_cast<u16>(r + 2);
  else if (port->KyRetry == 4)
    t = (r > 3 && r < 64) ? 54 : static_cast<u16>(r + 2);
  else
    t = static_cast<u16>(r + 9);
  DcbSetU16(old, DCB_POS_SEND_TIMO, t);
  Arm(port, t, K2TO_SENDACK);
  if (port->KyDcbQueue) {
    DcbSetU8(port->KyDcbQueue, DCB_POS_SEND_STATUS, 254);
    Log(" SEND IS RESET. Waiting for an ACK");
  }
}

void K2TimeOutHandler(Ktl2Stack* stack, KyCb* port) {
  u8 cmd = port->KyTimoCmd;
  port->KyTimo = K2_TIMER_OFF;
  switch (cmd) {
    case K2TO_ADDNAME:
      K2cAddNameTimO(stack, port);
      break;
    case K2TO_INCALL:
      port->KyRetry = 0;
      port->KyState = K2ST_SESSCONFIG;
      Log(" cSTATE=SESSIONCONFIG");
      K2cSessConTimo(stack, port);
      break;
    case K2TO_CALL:
      K2cCallTimO(stack, port);
      break;
    case K2TO_SESSCONFIG:
      K2cSessConTimo(stack, port);
      break;
    case K2TO_SENDACK:
      if (port->KyMulti)
        K2cMultiSendWaitAckTimo(stack, port);
      else
        K2cSendWaitAckTimo(stack, port);
      break;
    case K2TO_RPC:
      K2cCallProcTimO(stack, port);
      break;
    case K2TO_HANGUP:
      K2cHangUpTimO(stack, port);
      break;
    default:
      break;
  }
}

void Ktl2TimerPorts(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  // Callers ended to make room lose what their calls hold here: looked for
  // after the account ended one, until every such port was reached.
  const std::uint64_t ended = KtlCallersOn() ? KtlCallers().EndedSoFar() : stack->endedSeen;
  const bool lookForEnded = ended != stack->endedSeen;
  bool reachedAll = true;
  for (u16 i = 0; i < g->PortCount; ++i) {
    K2Lock(stack);
    if (g->L2Busy) {
      K2Unlock(stack);
      reachedAll = false;
      continue;
    }
    g->L2Busy = 1;
    KyCb* port = &g->PortTable[i];
    if (lookForEnded && port->KyPort != 0 && port->KyCaller != 0 &&
        KtlCallers().Ending(port->KyCaller)) {
      if (g->PostDepth == 0)
        K2xEndPortOfEndedCaller(stack, port);
      else
        reachedAll = false;
    } else if (port->KyPort == KTL_PORT_PROC) {
      for (DCB* d = port->KyDcbQueue; d; d = d->DCbLink) {
        u16 t = DcbGetU16(d, DCB_POS_PROC_TIMER);
        if (t == 0xFFFF) continue;
        if (t > 1) {
          DcbSetU16(d, DCB_POS_PROC_TIMER, static_cast<u16>(t - 1));
        } else if (g->PostDepth == 0 && d->DCbPostRoutine != K2RpcInternal) {
          DcbSetU16(d, DCB_POS_PROC_TIMER, 0xFFFF);
          d->DCbBuffer = nullptr;
          d->DCbBufLen = 0;
          K2PostStart(stack);
          d->DCbPostRoutine(d);
          K2PostEnd(stack);
          break;  // the chain may have changed
        }
      }
    } else if (port->KyPort != 0) {
      if (port->KyState == K2ST_SESSION) {
        DCB* d = port->KyOldDcb ? port->KyOldDcb : port->KyDcbQueue;
        if (d)
          DcbSetU16(d, DCB_POS_SEND_ELAPSED,
                    static_cast<u16>(DcbGetU16(d, DCB_POS_SEND_ELAPSED) + 1));
      }
      if (port->KyTimo != K2_TIMER_OFF) {
        if (port->KyTimo > 1) {
          --port->KyTimo;
        } else {
          port->KyTimo = K2_RETIMO;
          ++port->KyRetry;
          if (g->PostDepth == 0) K2TimeOutHandler(stack, port);
        }
      }
    }
    g->L2Busy = 0;
    K2Unlock(stack);
  }
  if (lookForEnded && reachedAll) stack->endedSeen = ended;
  ++stack->ticks;
  // Once a second the summaries of repeated log lines whose time is up.
  if (stack->secondCountdown == 0 || --stack->secondCountdown == 0) {
    stack->secondCountdown = 18;
    KtlLogSummariesEnded();
  }
}

void Ktl2Timer(Ktl2Stack* stack) {
  Ktl2TimerPorts(stack);
}
