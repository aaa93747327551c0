// Level-2 uni-session send: packets cut in place from the caller's buffer,
// the acknowledgement time-out, the send scheduler and the single-packet
// senders.
#include <algorithm>
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u16 K1_SEND_FULL = 301;

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

u8* HdrArea(DCB* dcb) {
  return reinterpret_cast<u8*>(dcb) + DCB_POS_SEND_HDR;
}

void LoopBack(Ktl2Stack* stack, u8* packet) {
  if (packet[1] & KxPacTyLongHdr) {
    packet[18] = KTL_NET_LOCAL;
    std::memcpy(packet + 20, packet + 12, 6);
  }
  if (packet[11] == KTL_PORT_NAMESERVICE)
    K2pRecvBroadca(stack, packet);
  else
    K2pRecvUserPort(stack, packet);
}

}  // namespace

u16 K2xSendPacket(Ktl2Stack* stack, u8* packet) {
  packet[0] = KX_PAC_MAGIC;
  packet[2] = packet[1];
  if (packet[10] == KTL_NET_LOCAL) {
    LoopBack(stack, packet);
    return 1;
  }
  if (!stack->lower.send) return 0;
  u16 rc = stack->lower.send(stack->lower.ctx, packet);
  return rc == K1_SEND_FULL ? 0 : 1;
}

void K2xAllocUniPacket(u8* packet, const void* source, u8 command, u16 port, u8 mode) {
  std::memset(packet, 0, KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN);
  packet[0] = KX_PAC_MAGIC;
  packet[1] = 0x81;
  packet[7] = command;
  K2SetU16(packet, 3, KTL_CALL_DATA_LEN);
  if (mode == 1) {
    std::memcpy(packet + 10, static_cast<const u8*>(source) + 18, 8);
    packet[19] = static_cast<u8>(port);
  } else {
    const KyCb* record = static_cast<const KyCb*>(source);
    std::memcpy(packet + 10, &record->KyPeer, 8);
    packet[19] = static_cast<u8>(record->KyPort);
    std::memcpy(packet + KCR_PEER, &record->KyPeer, 8);
  }
}

u16 K2xSendUniPacket(Ktl2Stack* stack, const void* source, u8 command, u16 port, u8 mode) {
  u8 packet[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(packet, source, command, port, mode);
  return K2xSendPacket(stack, packet);
}

void K2xCalcLastOffset(KyCb* port, DCB* dcb) {
  u16 len = dcb->DCbBufLen;
  u16 ofs = 0;
  if (len != 0) {
    u16 rest = static_cast<u16>(len % port->KyMaxData);
    ofs = static_cast<u16>(rest ? len - rest : len - port->KyMaxData);
  }
  DcbSetU16(dcb, DCB_POS_SEND_OFS, ofs);
}

static void K2xStartSendRec(KyCb* port, DCB* dcb) {
  // A record to a caller before its login answers its last step.
  if (port->KyCaller != 0) KtlCallers().Answered(port->KyCaller);
  DcbSetU16(dcb, DCB_POS_SEND_OFS, 0);
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 1);
  u8* hdr = HdrArea(dcb);
  std::memset(hdr, 0, KX_PAC_LONG_HDR);
  hdr[0] = KX_PAC_MAGIC;
  hdr[7] = port->KyMsgNo;
  DcbSetU32(dcb, DCB_POS_SEND_ELAPSED, 0);
  std::memcpy(hdr + 10, &port->KyPeer, 8);
  hdr[19] = static_cast<u8>(port->KyPort);
  if (port->KyNextPacSize > port->K2MadPacSize) {
    LogU("\r\nFPS: Improving Bigger K2MadPacSize: %u", port->KyNextPacSize);
    K2xSetMadPacSize(port, port->KyNextPacSize);
  }
}

DCB* K2xSendStartTimeOut(Ktl2Stack* stack, KyCb* port, DCB* dcb) {
  GlopMain* g = stack->glop;
  ++port->KyMsgNo;
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 3);
  port->KyOldDcb = dcb;
  port->KyTimoCmd = K2TO_SENDACK;
  u16 len = dcb->DCbBufLen;
  LogU("\r\nLen=%u", len);
  LogU(" MadMsgNo=%u", port->KyMsgNo);
  u16 T = port->KyLineSpeed ? static_cast<u16>(len / port->KyLineSpeed) : len;
  LogU("TransT*2=%u", static_cast<u16>(2 * T));
  LogU(" RPT=%u", port->KyRoundTrip);
  LogU(" QT=%u", port->KyQueueFig);
  u16 t = static_cast<u16>(2 * T + 2 * port->KyRoundTrip + port->KyQueueFig);
  u16 gone = DcbGetU16(dcb, DCB_POS_SEND_ELAPSED);
  LogU(" already gone=%u", gone);
  t = t > gone ? static_cast<u16>(t - gone) : 0;
  u32 rate = port->KyLsTicks ? port->KyBytesSent / port->KyLsTicks : port->KyLineSpeed;
  u16 lo = 22, hi = 72;
  if (rate > 1110) {
    lo = 5;
    hi = 36;
  } else if (rate < 55) {
    lo = 34;
    hi = 180;
  }
  t = std::max<u16>(t, lo);
  LogU(" min=%u", t);
  t = std::min<u16>(t, hi);
  t = static_cast<u16>(t + t / 4);
  t = std::max<u16>(t, g->MINTIMEOUT);
  if (g->MAXTIMEOUT) t = std::min<u16>(t, g->MAXTIMEOUT);
  if (port->KyNoRetrans) t = 1800;
  port->KyTimo = t;
  DcbSetU16(dcb, DCB_POS_SEND_TIMO, t);
  LogU(" Timo Set=%u", t);
  port->KyRetry = 0;
  K2xUnChainDCB(&port->KyDcbQueue, dcb);
  return port->KyDcbQueue;
}

// The block's last packet is out: it awaits its acknowledgement, or, while
// an older block still does, waits behind it with status 255.
static u8 FinishLastPacket(Ktl2Stack* stack, KyCb* port, DCB* dcb) {
  if (port->KyOldDcb) {
    DcbSetU8(dcb, DCB_POS_SEND_STATUS, 255);
    return 0;
  }
  DCB* next = K2xSendStartTimeOut(stack, port, dcb);
  if (port->KyJmpOffset != 0xFFFF && next) {
    DcbSetU8(next, DCB_POS_SEND_STATUS, 254);
    Log(" c:Serializing Sends");
  }
  return 1;
}

// Whether a scheduler pass would have work when the line reports room
// (KtlStack::sendRoomWanted, read by level 0 on the drivers' threads).
// Level 2 changes it only with level 2 owned: it sets it before every packet
// of a record goes (the line may take the packets before it, run empty and
// report so before a refusal of this one is seen here), and clears it only
// when a look at every session finds nothing a pass would send.
static void SetRoomWanted(Ktl2Stack* stack, u8 wanted) {
  if (stack->roomWanted) stack->roomWanted->store(wanted, std::memory_order_release);
}

void K2xUpdateRoomWanted(Ktl2Stack* stack) {
  if (!stack->roomWanted) return;
  GlopMain* g = stack->glop;
  u8 wanted = 0;
  for (u16 i = 0; i < g->PortCount && !wanted; ++i) {
    const KyCb* port = &g->PortTable[i];
    if (port->KyPort == 0 || port->KyState != K2ST_SESSION) continue;
    // Multi-sessions pace their members' turns with the line's reports.
    if (port->KyMulti) wanted = 1;
    if (port->KyDcbQueue && DcbGetU8(port->KyDcbQueue, DCB_POS_SEND_STATUS) <= 1) wanted = 1;
  }
  SetRoomWanted(stack, wanted);
}

u8 K2xSendRecPac(Ktl2Stack* stack, KyCb* port) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb) return 0;
  if (DcbGetU8(dcb, DCB_POS_SEND_STATUS) == 0) K2xStartSendRec(port, dcb);
  u16 ofs = DcbGetU16(dcb, DCB_POS_SEND_OFS);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " SndOfs=%04d", ofs);
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " JmpOfs=%04d", port->KyJmpOffset);
  if (port->KyRetransMode) {
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " RETRANS: SndOfs=%04d", ofs);
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " JmpOfs=%04d", port->KyJmpOffset);
    if (ofs < port->KyJmpOffset) {
      if (ofs < port->KyJmpWater) {
        u16 back = ofs > port->KyMaxData ? static_cast<u16>(ofs - port->KyMaxData) : 0;
        port->KyJmpOffset = back;
        port->KyJmpWater = back;
        port->KyJmpAux = 0;
        K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " SndJmpOffset=%04d", back);
      } else {
        port->KyJmpWater = ofs;
      }
    }
  } else if (port->KyJmpOffset != 0xFFFF && ofs >= port->KyJmpOffset &&
             DcbGetU8(dcb, DCB_POS_SEND_STATUS) < 2) {
    u16 last;
    K2xCalcLastOffset(port, dcb);
    last = DcbGetU16(dcb, DCB_POS_SEND_OFS);
    ofs = std::max(ofs, last);
    DcbSetU16(dcb, DCB_POS_SEND_OFS, ofs);
  }
  u8 type = static_cast<u8>((port->KyLongHdr ? KxPacTyLongHdr : 0) | port->KyRetransMode |
                            KxPacTySession);
  u16 hdrLen = port->KyLongHdr ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  u16 len = dcb->DCbBufLen;
  u16 remaining = static_cast<u16>(len - ofs);
  u16 size;
  u8 status = DcbGetU8(dcb, DCB_POS_SEND_STATUS);
  if (remaining > port->KyMaxData) {
    size = port->KyMaxData;
  } else {
    if (status == 1) status = 2;
    type |= KxPacTyLast;
    size = remaining;
    LogU(" Last pac. sndstatus=%u", status);
  }
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, status);
  u8* hdr = HdrArea(dcb);
  hdr[1] = type;
  K2SetU16(hdr, 3, size);
  K2SetU16(hdr, 5, ofs);
  u8* packet = static_cast<u8*>(dcb->DCbBuffer) + ofs - hdrLen;
  u8 saved[KX_PAC_LONG_HDR];
  std::memcpy(saved, packet, hdrLen);
  std::memcpy(packet, hdr, hdrLen);
  if (!port->KyLongHdr) {
    packet[10] = port->KyPeer.KtlNet;
    packet[11] = port->KyPeer.KtlPort;
  }
  if (port->KyPeer.KtlNet == KTL_NET_LOCAL) {
    // The peer is this station: the packet reaches its receive path inside
    // the send, and so may the acknowledgement. Everything the
    // acknowledgement needs (the block awaiting it, its time-out, the
    // offsets) is in place before the packet goes, and the block is touched
    // again only when the delivery did not post it.
    u16 number = port->KyPort;
    ++port->KyPacSent;
    port->KyBytesSent += size + hdrLen;
    if (status < 3) DcbSetU16(dcb, DCB_POS_SEND_LASTOFS, ofs);
    DcbSetU16(dcb, DCB_POS_SEND_OFS, static_cast<u16>(ofs + size));
    LogU(" Send status=%u", status);
    if (status == 2) FinishLastPacket(stack, port, dcb);
    SetRoomWanted(stack, 1);
    K2xSendPacket(stack, packet);
    if (port->KyPort == number && K2xBlockOfPort(port, dcb)) std::memcpy(packet, saved, hdrLen);
    return 1;
  }
  SetRoomWanted(stack, 1);
  u16 sent = K2xSendPacket(stack, packet);
  std::memcpy(packet, saved, hdrLen);
  ++port->KyPacSent;
  if (port->KyPort == 0 || port->KyDcbQueue != dcb) return 1;
  if (!sent) {
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, " BufferFull!!");
    if (status == 2) DcbSetU8(dcb, DCB_POS_SEND_STATUS, 1);
    return 0;
  }
  port->KyBytesSent += size + hdrLen;
  if (status < 3) DcbSetU16(dcb, DCB_POS_SEND_LASTOFS, ofs);
  DcbSetU16(dcb, DCB_POS_SEND_OFS, static_cast<u16>(ofs + size));
  LogU(" Send status=%u", status);
  if (status == 2) return FinishLastPacket(stack, port, dcb);
  return 1;
}

u8 K2xBlockOfPort(const KyCb* port, const DCB* dcb) {
  if (port->KyOldDcb == dcb) return 1;
  for (const DCB* d = port->KyDcbQueue; d; d = d->DCbLink)
    if (d == dcb) return 1;
  return 0;
}

void K2xReSendOldDcbLocal(Ktl2Stack* stack, KyCb* port) {
  DCB* old = port->KyOldDcb;
  if (!old) {
    Log(" K2xReSendOldDcbLocal: no old DCB ");
    return;
  }
  // The whole record goes again as one packet; the header lands in the
  // writable bytes in front of the buffer, so nothing needs restoring.
  u16 hdrLen = port->KyLongHdr ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  u8* packet = static_cast<u8*>(old->DCbBuffer) - hdrLen;
  std::memcpy(packet, HdrArea(old), hdrLen);
  packet[1] = static_cast<u8>(packet[1] | KxPacTyLast | KxPacTyRetrans);
  K2SetU16(packet, 3, old->DCbBufLen);
  K2SetU16(packet, 5, 0);
  if (!port->KyLongHdr) {
    packet[10] = port->KyPeer.KtlNet;
    packet[11] = port->KyPeer.KtlPort;
  }
  ++port->KyPacSent;
  K2xSendPacket(stack, packet);
}

// One round of the scheduler: every session with a record to send gets one
// packet, so sessions share the line; a session that could not send ends
// the round and is visited first next time. 1 when the round went all the
// way round and sent something.
static u8 SendRound(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  u16 start = g->SendScanStart < g->PortCount ? g->SendScanStart : 0;
  LogU(" Startx=%u", start);
  u8 any = 0;
  for (u16 n = 0; n < g->PortCount; ++n) {
    u16 i = static_cast<u16>((start + n) % g->PortCount);
    KyCb* port = &g->PortTable[i];
    if (port->KyPort == 0 || port->KyState != K2ST_SESSION || !port->KyDcbQueue) continue;
    if (DcbGetU8(port->KyDcbQueue, DCB_POS_SEND_STATUS) > 1) continue;
    u8 ok;
    if (port->KyMulti) {
      u16 number = port->KyPort;
      ok = 0;
      while (port->KyPort == number && K2xSendMaybeMulti(stack, port)) ok = 1;
      if (port->KyPort == number) K2xMultiSend(stack, port);
    } else {
      ok = K2xSendRecPac(stack, port);
    }
    if (!ok && i != start) {
      g->SendScanStart = i;
      return 0;
    }
    any |= ok;
  }
  return any;
}

void K2SendEmptyPost(Ktl2Stack* stack) {
  if (stack->glop->PortCount == 0) return;
  // While the line takes packets, the next round starts at once rather than
  // with the line's next report of room.
  while (SendRound(stack)) {
  }
  K2xUpdateRoomWanted(stack);
}

void Ktl2SendRoom(Ktl2Stack* stack) {
  K2Lock(stack);
  if (stack->glop->L2Busy) {
    K2Unlock(stack);
    return;
  }
  stack->glop->L2Busy = 1;
  K2SendEmptyPost(stack);
  stack->glop->L2Busy = 0;
  K2Unlock(stack);
}
