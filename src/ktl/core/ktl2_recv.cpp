// Level-2 receive side: the port-2 and port dispatchers, incoming calls,
// session configuration, hang-ups from the peer, record reassembly, the
// acknowledgements and the sender's treatment of them, and the remote
// procedure call and answer packets.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qlog/qlog_bridge.h"
#include "base/util/log_text.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u16 K2_INCALL_TIMO = 550;

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

u8* HdrArea(DCB* dcb) {
  return reinterpret_cast<u8*>(dcb) + DCB_POS_SEND_HDR;
}

bool LongHdr(const u8* packet) {
  return (packet[1] & KxPacTyLongHdr) != 0;
}

KtlAddr SrcOf(const u8* packet) {
  KtlAddr a;
  std::memcpy(&a, packet + 18, 8);
  return a;
}

// The caller that the station sending `packet` counts as on its line (a
// TCP connection before its login), or 0.
std::uint64_t LineCallerOf(Ktl2Stack* stack, const u8* packet) {
  if (!KtlCallersOn() || !stack->lower.callerOf || !LongHdr(packet)) return 0;
  const KtlAddr from = SrcOf(packet);
  if (from.KtlNet == KTL_NET_LOCAL) return 0;
  std::uint64_t line = 0;
  return stack->lower.callerOf(stack->lower.ctx, &from, &line) == K3ART_CALLERS_BY_LINE ? line : 0;
}

// A call that is not answered, in the log: the called name (its printable
// characters, escaped: a quote in it cannot end the quoted name), the
// caller's protocol address and why (a text that names no address:
// repeats from one address are summarised by it).
void LogDroppedCall(const u8* packet, const char* why) {
  char name[KTL_NAME_LEN + 1] = {};
  size_t n = 0;
  // Typed forms have their kind in byte 0, text names start there.
  for (size_t i = packet[KCR_CALLED] < 0x20 ? 1 : 0; i < KTL_NAME_LEN; ++i) {
    const u8 c = packet[KCR_CALLED + i];
    if (c == 0) break;
    name[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  while (n > 0 && name[n - 1] == ' ') name[--n] = 0;
  KtlAddr caller;
  std::memcpy(&caller, packet + 18, 8);
  char text[64] = {};
  KtlGetAddrString(&caller, text);
  const std::string from = text[0] ? text : "unknown";
  KtlLogSummarised(
      3, std::string("Calls dropped (") + why + ")", from,
      std::string("Call for \"") + LogText(name) + "\" from " + from + " dropped: " + why);
}

// A call about to take a listen, counted against its caller before its
// login: the caller its line counts (which may hold one set-up or session
// at a time), or a caller of its own for a station on no such line. False
// (logged) when the call is not to be taken; *counted is the caller the
// port is to hold (0: none).
bool CountCall(Ktl2Stack* stack, const u8* packet, const KtlAddr& caller, std::uint64_t* counted) {
  *counted = 0;
  if (!KtlCallersOn() || caller.KtlNet == KTL_NET_LOCAL) return true;
  std::uint64_t line = 0;
  const u8 how = stack->lower.callerOf ? stack->lower.callerOf(stack->lower.ctx, &caller, &line)
                                       : K3ART_CALLERS_BY_SESSION;
  if (how == K3ART_CALLERS_NONE) return true;
  if (how == K3ART_CALLERS_ENDED) {
    // Its receive thread let its caller go: nothing would count the call.
    LogDroppedCall(packet, "its connection ended");
    return false;
  }
  if (how == K3ART_CALLERS_BY_LINE) {
    if (KtlCallers().Ending(line)) {
      LogDroppedCall(packet, "its connection was ended to make room");
      return false;
    }
    // One set-up or session at a time: a connection cannot take listen
    // after listen (each ending another caller's set-up) or stack sessions.
    if (KtlCallers().HoldsAnything(line)) {
      LogDroppedCall(packet, "its connection holds a session before its login already");
      return false;
    }
    if (KtlCallers().Hold(line)) *counted = line;
    KtlCallers().Advance(line, CallerAccount::Progress::kSetUp);
    // Its call is answered now, at once or after it waited for this
    // listen: a step further on, so it has its turn for the next.
    KtlCallers().StepAnswered(line);
    return true;
  }
  char text[64] = {};
  KtlGetAddrString(&caller, text);
  const std::string from = text[0] ? text : "unknown";
  // A caller whose source nothing checked competes only with its like.
  const CallerAccount::Pool pool = how == K3ART_CALLERS_UNCHECKED ? CallerAccount::Pool::kUnchecked
                                                                  : CallerAccount::Pool::kChecked;
  const CallerAccount::Admission a = KtlCallers().Open(from, false, pool);
  if (a.id == 0) {
    LogDroppedCall(packet, a.refusal.c_str());
    return false;
  }
  KtlLogMadeRoom(a, from);
  KtlCallers().Advance(a.id, CallerAccount::Progress::kSetUp);
  *counted = a.id;
  return true;
}

// Keeps a call that found no listen waiting for the next one when its caller
// is a connection the account counts that may take a listen now; a repeated
// call of a waiting caller keeps its place. False: not kept (dropped).
bool KeepWaitingCall(Ktl2Stack* stack, const u8* packet, const KtlAddr& caller) {
  if (!KtlCallersOn() || caller.KtlNet == KTL_NET_LOCAL || !stack->lower.callerOf) return false;
  std::uint64_t line = 0;
  if (stack->lower.callerOf(stack->lower.ctx, &caller, &line) != K3ART_CALLERS_BY_LINE ||
      line == 0 || KtlCallers().Ending(line) || KtlCallers().HoldsAnything(line))
    return false;
  const u32 now = stack->ticks.load();
  const u8* end = packet + KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN;
  std::vector<K2WaitingCall>& waiting = stack->waitingCalls;
  // While its call waits for the host's next listen, the host owes the
  // caller its answer: it has not stopped. A repeat of the call keeps the
  // place the call has, and is no step of its own.
  for (K2WaitingCall& w : waiting) {
    if (w.line != line) continue;
    w.since = now;
    w.packet.assign(packet, end);
    return true;
  }
  waiting.erase(
      std::remove_if(waiting.begin(), waiting.end(),
                     [now](const K2WaitingCall& w) {
                       if (now - w.since <= K2_CALL_WAIT_TICKS && KtlCallers().Known(w.line))
                         return false;
                       KtlCallers().Owes(w.line, false);
                       return true;
                     }),
      waiting.end());
  if (waiting.size() >= stack->set.SetUpListens) return false;
  KtlCallers().Owes(line, true);
  K2WaitingCall w;
  w.line = line;
  w.since = now;
  w.packet.assign(packet, end);
  waiting.push_back(std::move(w));
  ++stack->cnt.callsWaiting;
  Log(" No listen: the call waits for the next one");
  return true;
}

bool StationZero(const u8* station) {
  static const u8 zero[6] = {};
  return std::memcmp(station, zero, 6) == 0;
}

// A packet of a session must come from the port's peer (net and station).
// Short headers carry no source: they are taken only on a session whose
// packets are short too (a point-to-point line).
bool FromPeer(const KyCb* port, const u8* packet) {
  if (!LongHdr(packet)) return port->KyLongHdr == 0 && port->KyState == K2ST_SESSION;
  return K2SameStation(SrcOf(packet), port->KyPeer);
}

void BuildControl(u8* packet, const KyCb* port, u8 command) {
  K2xAllocUniPacket(packet, port, command, port->KyPort, 0);
}

// ---------------------------------------------------------------------------
// Acknowledgements.

void SendAck(Ktl2Stack* stack, KyCb* port, u8 longBit, u8 recordNo, u8 flag) {
  u8 ack[KX_PAC_LONG_HDR] = {};
  ack[1] = static_cast<u8>(0x30 | flag | longBit);
  ack[7] = recordNo;
  std::memcpy(ack + 10, &port->KyPeer, 8);
  ack[19] = static_cast<u8>(port->KyPort);
  if (flag) {
    // The ticks the application spent in its last post callback: the sender
    // takes them out of the round trip it measures.
    K2SetU16(ack, 5, static_cast<u16>(stack->glop->PostDuration & 0x7FFF));
    LogU(" PostTick=%u", K2GetU16(ack, 5));
  } else {
    ++stack->cnt.nakSent;
    ++port->KyNakSent;
    DCB* rd = port->KyRdQueue;
    u16 reported = rd ? rd->DCbBufLen : 0;
    if (port->KyGap) {
      ++port->KyGapToggle;
      if ((port->KyGapToggle & 1) == 0 && !port->KyLastSeen && rd)
        reported = DcbGetU16(rd, DCB_POS_RECV_GAPEND);
    }
    K2SetU16(ack, 5, reported);
  }
  K2xSendPacket(stack, ack);
}

void CompleteRecord(Ktl2Stack* stack, KyCb* port, u8 longBit) {
  u8 recordNo = port->KyRecvSeq;
  ++port->KyRecvSeq;
  port->KyGap = 0;
  port->KyLastSeen = 0;
  port->KyGapToggle = 0;
  ++port->KyRecRecv;
  DCB* rd = port->KyRdQueue;
  port->KyRdQueue = rd->DCbLink;
  rd->DCbLink = nullptr;
  u8 code = KTLRC_OK;
  // A new record of a caller before its login is a step of its own (a
  // record repeated by the line never completes twice): the host owes it
  // an answer until it sends a record of its own on the session.
  if (port->KyCaller != 0) KtlCallers().Owes(port->KyCaller, true);
  if ((port->KyKelInfo[0] & 0x80) && stack->enc.infoData) code = stack->enc.infoData(rd);
  u16 number = port->KyPort;
  ++stack->cnt.recordsPosted;
  K2xCallPost(stack, rd, code);
  if (port->KyPort == number && port->KyState == K2ST_SESSION)
    SendAck(stack, port, longBit, recordNo, 0x80);
}

void RecvData(Ktl2Stack* stack, KyCb* port, u8* packet) {
  u8 longBit = packet[1] & KxPacTyLongHdr;
  u8 hdrLen = longBit ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  u8 R = port->KyRecvSeq;
  u8 seq = packet[7];
  u16 ofs = K2GetU16(packet, 5);
  u16 len = K2GetU16(packet, 3);
  bool last = packet[1] & KxPacTyLast;
  bool retrans = packet[1] & KxPacTyRetrans;
  if (seq != R) {
    if (seq == static_cast<u8>(R - 1) || seq == static_cast<u8>(R - 2)) {
      SendAck(stack, port, longBit, seq, 0x80);
    } else if (ofs == 0) {
      SendAck(stack, port, longBit, R, 0);
    }
    return;
  }
  DCB* rd = port->KyRdQueue;
  if (!rd) {
    ++stack->cnt.recvNoBlock;
    Log(" No Recv DCB yet. Doing nothing ");
    // The caller's next record came before the host could take it (its
    // session is still being set up): the host owes it, and its sender
    // sends it again.
    if (port->KyCaller != 0) KtlCallers().Owes(port->KyCaller, true);
    return;
  }
  u16 capacity = DcbGetU16(rd, DCB_POS_RECV_CAPACITY);
  if (static_cast<u32>(ofs) + len > capacity) {
    // The record does not fit the RECEIVE block: the packet is dropped
    // unanswered, so the sender's time-out ends the record.
    ++stack->cnt.recvTooLong;
    return;
  }
  u8* dst = static_cast<u8*>(rd->DCbBuffer);
  const u8* data = packet + hdrLen;
  u16 received = rd->DCbBufLen;
  u16 gapStart = DcbGetU16(rd, DCB_POS_RECV_GAPSTART);
  u16 gapEnd = DcbGetU16(rd, DCB_POS_RECV_GAPEND);
  bool complete = false, answered = false, duplicate = false;
  if (!port->KyGap) {
    if (ofs == received) {
      std::memcpy(dst + ofs, data, len);
      received = static_cast<u16>(received + len);
      complete = last;
    } else if (ofs > received) {
      gapStart = ofs;
      gapEnd = static_cast<u16>(ofs + len);
      std::memcpy(dst + ofs, data, len);
      port->KyGap = 2;
      if (last) port->KyLastSeen = 1;
      rd->DCbBufLen = received;
      DcbSetU16(rd, DCB_POS_RECV_GAPSTART, gapStart);
      DcbSetU16(rd, DCB_POS_RECV_GAPEND, gapEnd);
      SendAck(stack, port, longBit, R, 0);
      return;
    } else {
      duplicate = true;
    }
  } else {
    if (ofs == received && ofs < gapStart) {
      u16 end = static_cast<u16>(ofs + len);
      if (end > gapStart) end = gapStart;  // never beyond the data held after the gap
      std::memcpy(dst + ofs, data, end - ofs);
      received = end;
      if (received >= gapStart) {
        received = gapEnd;
        port->KyGap = 0;
        if (port->KyLastSeen) complete = true;
      }
    } else if (ofs == gapEnd && !port->KyLastSeen) {
      std::memcpy(dst + ofs, data, len);
      gapEnd = static_cast<u16>(gapEnd + len);
      if (last) {
        port->KyLastSeen = 1;
        DcbSetU16(rd, DCB_POS_RECV_GAPEND, gapEnd);
        SendAck(stack, port, longBit, R, 0);
        answered = true;
      }
    } else if (ofs > gapEnd) {
      SendAck(stack, port, longBit, R, 0);
      answered = true;
    } else {
      duplicate = true;
    }
  }
  rd->DCbBufLen = received;
  DcbSetU16(rd, DCB_POS_RECV_GAPSTART, gapStart);
  DcbSetU16(rd, DCB_POS_RECV_GAPEND, gapEnd);
  if (complete) {
    CompleteRecord(stack, port, longBit);
    return;
  }
  if (answered) return;
  if (packet[0] != KX_PAC_MAGIC) {
    Log("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD RecvDataPackets: SI wrong");
    return;
  }
  // A retransmitted duplicate while a gap is open means the sender has not
  // heard of the gap (the time-out resent a packet already held): tell it.
  if (duplicate ? (!retrans || port->KyGap) : retrans) SendAck(stack, port, longBit, R, 0);
}

void ResendFrom(Ktl2Stack* stack, KyCb* port, DCB* dcb, u16 from) {
  if (from >= dcb->DCbBufLen) return;
  u16 ofs = DcbGetU16(dcb, DCB_POS_SEND_OFS);
  u8 status = DcbGetU8(dcb, DCB_POS_SEND_STATUS);
  u16 lastOfs = DcbGetU16(dcb, DCB_POS_SEND_LASTOFS);
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 3);
  DcbSetU16(dcb, DCB_POS_SEND_OFS, from);
  port->KyRetransMode = KxPacTyRetrans;
  u16 number = port->KyPort;
  K2xSendRecPac(stack, port);
  if (port->KyPort != number) return;
  port->KyRetransMode = 0;
  DcbSetU16(dcb, DCB_POS_SEND_OFS, ofs);
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, status);
  DcbSetU16(dcb, DCB_POS_SEND_LASTOFS, lastOfs);
}

}  // namespace

void K2pSeSendAckNak(Ktl2Stack* stack, KyCb* port, const u8* packet, u8 flag) {
  SendAck(stack, port, packet[1] & KxPacTyLongHdr, packet[7], flag);
}

void K2pCalcByteTics(KyCb* port, DCB* dcb, u16 pt) {
  LogU("\r\nAc PT=%04X", pt);
  if (pt >= port->KyRoundTrip)
    port->KyRoundTrip = pt;
  else
    port->KyRoundTrip = static_cast<u16>(port->KyRoundTrip - ((port->KyRoundTrip - pt) >> 4) - 1);
  u16 elapsed = DcbGetU16(dcb, DCB_POS_SEND_ELAPSED);
  LogU(": Ac T=%04X", elapsed);
  u16 other = DcbGetU16(dcb, DCB_POS_SEND_INFLIGHT);
  if (port->KyLineSpeed) other = static_cast<u16>(other / port->KyLineSpeed);
  other = std::min(other, elapsed);
  if (other > port->KyQueueFig)
    port->KyQueueFig = static_cast<u16>(port->KyQueueFig + (other - port->KyQueueFig) / 2);
  else
    port->KyQueueFig = static_cast<u16>(port->KyQueueFig - (port->KyQueueFig - other) / 4);
  u16 hdr = port->KyLongHdr ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  u32 len = dcb->DCbBufLen;
  u32 pac = port->K2MadPacSize ? port->K2MadPacSize : 1;
  u32 bytes = len + hdr * (len / pac + 1);
  if (bytes > 1000) {
    port->KyTotBytes += bytes;
    port->KyTotTicks += elapsed;
  }
  if (port->KyTotTicks != 0)
    K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, " Bytes/second: %lu ",
                     static_cast<uintptr_t>(port->KyTotBytes) / port->KyTotTicks * 18);
  i32 line = static_cast<i32>(elapsed) - (other + pt);
  if (line <= 0) line = 1;
  if (bytes <= 200 && line < 2) {
    K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, " New BT(not calc)=%i", port->KyLineSpeed);
    return;
  }
  u32 v = bytes / static_cast<u32>(line);
  u16 bt = port->KyLineSpeed;
  if (v < bt)
    bt = static_cast<u16>(bt - (bt - v) / 8);
  else
    bt = static_cast<u16>(std::min<u32>(0xFFFF, bt + (v - bt) / 32));
  port->KyLineSpeed = bt;
  K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, " New BT=%i", bt);
}

void K2pSeAckProc(Ktl2Stack* stack, KyCb* port, const u8* packet) {
  GlopMain* g = stack->glop;
  if (port->KyTimo != K2_TIMER_OFF) port->KyRetry = 0;
  u16 number = port->KyPort;
  if (packet[1] & KxPacTyLast) {
    u8 ack = packet[7];
    bool posted = false;
    u32 sentBefore = 0;
    for (;;) {
      DCB* old = port->KyOldDcb;
      if (!old) break;
      u8 oldSeq = HdrArea(old)[7];
      LogU(" Old SendSta=%u", DcbGetU8(old, DCB_POS_SEND_STATUS));
      LogU(" & SeqNo=%02X", oldSeq);
      LogU(" SeqNo=%02X", ack);
      bool more;
      if (ack == oldSeq)
        more = false;
      else if (ack == static_cast<u8>(oldSeq + 1)) {
        more = true;
        Log(" *MORE ACK*");
      } else
        break;
      port->KyTimo = K2_TIMER_OFF;
      port->KyTimoCmd = 0;
      if (port->KyJmpOffset != 0xFFFF) {
        if (!g->K2MaClassicNak) {
          port->KyJmpOffset = 0xFFFF;
        } else {
          port->KyGns = static_cast<u16>(port->KyGns + (port->KyJmpOffset - port->KyGns) / 32);
          LogU(" Gns=%04X", port->KyGns);
          ++port->KyImprove;
          u8 limit = port->KyJmpOffset >= port->KyGns ? 20 : g->K2MaNakCount;
          if (port->KyImprove >= limit) {
            Log(" Improving JmpOffset");
            port->KyImprove = 0;
            port->KyJmpOffset =
                static_cast<u16>(std::min<u32>(0xFFFF, port->KyJmpOffset + port->KyMaxData));
          }
        }
      }
      K2pCalcByteTics(port, old, K2GetU16(packet, 5));
      port->KyOldDcb = nullptr;
      DCB* head = port->KyDcbQueue;
      if (head) {
        u8 st = DcbGetU8(head, DCB_POS_SEND_STATUS);
        LogU(" Curr SendSta=%u", st);
        if (st == 255)
          K2xSendStartTimeOut(stack, port, head);
        else if (st == 254)
          DcbSetU8(head, DCB_POS_SEND_STATUS, 0);
      }
      ++port->KyRecSent;
      if (!posted) sentBefore = port->KyPacSent;
      posted = true;
      K2xCallPost(stack, old, KTLRC_OK);
      if (port->KyPort != number || port->KyState != K2ST_SESSION) return;
      if (!port->KyFpsFlag) {
        if (stack->set.DisableFPSTest) {
          port->KyFpsFlag = 1;
          Log("\nSkipped trigger of PING message\n");
        } else if (port->KyLineSpeed > 1000) {
          port->KyFpsFlag = 1;
          K2xStartFps(stack, port);
          if (port->KyPort != number) return;
        }
      }
      if (!more) break;
    }
    // Go on with the next packet unless the post sent one itself.
    if (posted && port->KyPacSent == sentBefore && port->KyDcbQueue &&
        DcbGetU8(port->KyDcbQueue, DCB_POS_SEND_STATUS) <= 1)
      K2xSendRecPac(stack, port);
    K2xUpdateRoomWanted(stack);
    return;
  }
  // Negative acknowledgement: resend from the offset the receiver reports.
  ++stack->cnt.nakRecv;
  ++port->KyNakRecv;
  u8 seq = packet[7];
  u16 from = K2GetU16(packet, 5);
  DCB* head = port->KyDcbQueue;
  if (head) {
    u8 st = DcbGetU8(head, DCB_POS_SEND_STATUS);
    if ((st == 1 || st == 2 || st == 255) && HdrArea(head)[7] == seq) {
      ResendFrom(stack, port, head, from);
      return;
    }
  }
  DCB* old = port->KyOldDcb;
  if (old && HdrArea(old)[7] == seq) {
    if (port->KyPeer.KtlNet == KTL_NET_LOCAL) {
      // On the own station the acknowledgement comes inside the resend and
      // posts the block, so it is sent whole without entering the queue.
      K2xReSendOldDcbLocal(stack, port);
      if (port->KyPort != number || port->KyOldDcb != old) return;
    } else {
      old->DCbLink = port->KyDcbQueue;
      port->KyDcbQueue = old;
      ResendFrom(stack, port, old, from);
      if (port->KyPort != number) return;
      K2xUnChainDCB(&port->KyDcbQueue, old);
    }
    if (port->KyDcbQueue) {
      DcbSetU8(port->KyDcbQueue, DCB_POS_SEND_STATUS, 254);
      Log(" SEND IS RESET. Waiting for an ACK");
    }
    return;
  }
  K3HlpWriteLogU16(M, K3LOG_SEV_ERROR, " NAK packet with wrong Seq.number. Curr seq #:%02X",
                   port->KyMsgNo);
  K3HlpWriteLogU16(M, K3LOG_SEV_ERROR, " and NAK contained %02X", seq);
}

// ---------------------------------------------------------------------------
// Incoming calls (port 2).

void K2pCall(Ktl2Stack* stack, u8* packet) {
  if (!LongHdr(packet) || K2GetU16(packet, 3) < KTL_CALL_DATA_LEN) return;
  if (packet[KCR_MULTI]) return;  // a multi-session call comes as 0xF0
  // A connection's caller is owed its call's answer from the moment its
  // line read the call: once the call is taken (its turn then runs) or
  // dropped, it is owed nothing more; one kept waiting for a listen stays
  // owed.
  struct OwedUntilDecided {
    std::uint64_t line;
    bool waits = false;
    ~OwedUntilDecided() {
      if (line != 0 && !waits) KtlCallers().Owes(line, false);
    }
  } owed{LineCallerOf(stack, packet)};
  KtlAddr caller = SrcOf(packet);
  GlopMain* g = stack->glop;
  // A repeated call from the caller whose call was already accepted (its
  // answer was lost) is answered again by the same port.
  KyCb* port = nullptr;
  bool taken = false;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    if (p->KyPort != 0 && p->KyState == K2ST_SESSCONFIG && p->KyTimoCmd == K2TO_INCALL &&
        std::memcmp(&p->KyPeer, &caller, 8) == 0) {
      port = p;
      break;
    }
  }
  if (!port) {
    KyCb* specific = K2xFindSpecificListen(stack, packet);
    LogU(" pPac->K2SpdUpSafeLine : %X", packet[KCR_SPDUP]);
    if (StationZero(packet + 12) && !specific && !K2xNameRegistered(stack, packet + KCR_CALLED)) {
      LogDroppedCall(packet, "no such name here");
      return;
    }
    if (packet[KCR_CALLED] == KTL_NAME_LISTENSPEC && !specific) {
      Log("\r\nNo Specific listen found");
      LogDroppedCall(packet, "no specific listen for it");
      return;
    }
    port = specific ? specific : K2xFindFirstListen(stack);
    if (!port && !specific && KeepWaitingCall(stack, packet, caller)) {
      owed.waits = true;
      return;
    }
    if (!port) {
      // With every port record taken, no listen can be made for this
      // caller until a session ends.
      LogDroppedCall(packet, K2xCountPortsInUse(stack) >= g->PortCount
                                 ? "no listening session, every level-2 port is in use"
                                 : "no listening session");
      return;
    }
    std::uint64_t counted = 0;
    if (!CountCall(stack, packet, caller, &counted)) return;
    port->KyCaller = counted;
    // The listen takes this caller and leaves the listening state, so no
    // other caller can take the port over.
    port->KyPeer = caller;
    port->KyState = K2ST_SESSCONFIG;
    port->KyRetry = 0;
    port->KyTimo = K2_INCALL_TIMO;
    port->KyTimoCmd = K2TO_INCALL;
    port->KyCallTaken = ++stack->cnt.callsTaken;
    if (port->KyDcbQueue)
      std::memcpy(port->KyDcbQueue->DCbRemoteName.KtlNameBytes, packet + KCR_CALLER, KTL_NAME_LEN);
    taken = true;
  }
  u8 answer[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  BuildControl(answer, port, K2BcCmdCallAnswer);
  answer[KCR_TYPE] = packet[KCR_TYPE];
  K2SetU16(answer, KCR_NEXTPKT, 0);
  K2xSendPacket(stack, answer);
  // While this caller sets its session up, further callers find another
  // listen (last: making room may post, which releases level 2).
  if (taken) K2xReplaceListen(stack, port, false);
}

bool KtlIsCallPacket(const u8* packet, u32 length) {
  return length >= KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN && packet[0] == KX_PAC_MAGIC &&
         !(packet[1] & KxPacTySession) && LongHdr(packet) && packet[11] == KTL_PORT_NAMESERVICE &&
         packet[7] == K2BcCmdCall && K2GetU16(packet, 3) >= KTL_CALL_DATA_LEN &&
         packet[KCR_MULTI] == 0;
}

void K2xServeWaitingCall(Ktl2Stack* stack) {
  std::vector<K2WaitingCall>& waiting = stack->waitingCalls;
  const u32 now = stack->ticks.load();
  while (!waiting.empty()) {
    K2WaitingCall w = std::move(waiting.front());
    waiting.erase(waiting.begin());
    if (now - w.since > K2_CALL_WAIT_TICKS || !KtlCallers().Known(w.line) ||
        KtlCallers().Ending(w.line) || KtlCallers().HoldsAnything(w.line)) {
      // Dropped: the host owes it nothing more.
      KtlCallers().Owes(w.line, false);
      continue;
    }
    Log(" A waiting call takes the new listen");
    K2pCall(stack, w.packet.data());
    // Taken, or the call was refused and the listen still waits for another.
    if (!K2xFindFirstListen(stack)) return;
  }
}

static void K2pAddName(Ktl2Stack* stack, u8* packet) {
  if (!LongHdr(packet) || K2GetU16(packet, 3) < KTL_CALL_DATA_LEN) return;
  if (!K2xNameRegistered(stack, packet + KCR_CALLER)) return;
  bool own = stack->lower.isOwnStation
                 ? stack->lower.isOwnStation(stack->lower.ctx, packet + 20) != 0
                 : std::memcmp(packet + 20, stack->ownStation, 6) == 0;
  if (own) return;
  u8 answer[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(answer, packet, K2BcCmdNameFound, KTL_PORT_NAMESERVICE, 1);
  std::memcpy(answer + KCR_PEER, packet + 18, 8);
  K2xSendPacket(stack, answer);
}

void K2pRecvBroadca(Ktl2Stack* stack, u8* packet) {
  if (K2GetU16(packet, 3) < 2 || packet[7] < 0xF0) return;
  switch (packet[7]) {
    case K2BcCmdNameQuery:
      K2pAddName(stack, packet);
      break;
    case K2BcCmdCall:
      K2pCall(stack, packet);
      break;
    case K2BcCmdMultiCall:
      if (LongHdr(packet) && K2GetU16(packet, 3) >= KTL_CALL_DATA_LEN && packet[KCR_MULTI] &&
          (K2xNameRegistered(stack, packet + KCR_CALLED) ||
           !std::all_of(packet + 12, packet + 18, [](u8 b) { return b == 0; })))
        K2pCallMulti(stack, packet);
      break;
    case K2BcCmdMultiConfig:
    case K2BcCmdMultiData:
      // Every multi-session packet carries the long header (the member reads
      // the master's address and the data behind it).
      if ((packet[1] & KxPacTyAMultiSess) && LongHdr(packet)) K2pRecvMultiBc(stack, packet);
      break;
    default:
      ++stack->cnt.recvDropped;
      break;
  }
}

// ---------------------------------------------------------------------------
// Control packets on a port.

namespace {

void SessConfig(Ktl2Stack* stack, KyCb* port, u8* packet) {
  LogU(" cK2pBcSessCon type=%u", K2GetU16(packet, 5));
  if (port->KyState != K2ST_SESSCONFIG && port->KyState != K2ST_SESSION) return;
  if (K2GetU16(packet, 3) < KTL_CALL_DATA_LEN) return;
  if (port->K2MadPacSize == 0) {
    port->KyOptBits = packet[KCR_SPDUP];
    port->KyLongHdr = packet[KCR_LONGHDR] ? 1 : 0;
    u16 offered = K2GetU16(packet, KCR_PACSIZE);
    port->KyCfgPacSize = offered;
    u8 prot =
        stack->lower.netProtocol ? stack->lower.netProtocol(stack->lower.ctx, &port->KyPeer) : 0;
    bool http = false;
    K2NetView net;
    if (prot == KTL_PROT_TCP && stack->lower.netOf &&
        stack->lower.netOf(stack->lower.ctx, &port->KyPeer, &net))
      http = net.httpTunnel != 0;
    // Lines that carry whole records well take the offered size at once;
    // others start at the minimum until the packet-size test raises it. A
    // peer offering less than the minimum gets no larger packet than it
    // reads: its net would drop them and no record would arrive.
    u16 size;
    if (port->KyPeer.KtlNet == KTL_NET_LOCAL || prot == KTL_PROT_CAPI || prot == KTL_PROT_CAPI2 ||
        http)
      size = offered;
    else
      size = std::min(offered, stack->set.MinPacketSize);
    if (size < KX_PAC_LONG_HDR + 8) size = KX_PAC_LONG_HDR + 8;
    K2xSetMadPacSize(port, size);
  }
  u16 number = port->KyPort;
  if (K2GetU16(packet, 5) != 0) {
    if (port->KyState == K2ST_SESSCONFIG) K2xStartSession(stack, port);
    return;
  }
  // A caller's configuration of the session its call set up is a step
  // further on, and the host's to answer: the host owes it from now (the
  // session opens above first, however long that takes) until its answer
  // goes, and the caller has its turn for the next step from that answer.
  // A repeat on the open session is no step.
  struct OwedUntilAnswered {
    std::uint64_t caller = 0;
    bool answered = false;
    ~OwedUntilAnswered() {
      if (caller != 0 && !answered) KtlCallers().Owes(caller, false);
    }
  } owed;
  if (port->KyState == K2ST_SESSCONFIG && port->KyCaller != 0) {
    owed.caller = port->KyCaller;
    KtlCallers().Owes(owed.caller, true);
  }
  if (port->KyState == K2ST_SESSCONFIG) {
    if (port->KyTimoCmd == K2TO_INCALL) {
      port->KyTimo = K2_TIMER_OFF;
      K2TimeOutHandler(stack, port);
      if (port->KyPort != number) return;
    }
    K2xStartSession(stack, port);
    if (port->KyPort != number) return;
  }
  u8 answer[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  BuildControl(answer, port, K2BcCmdSessConfig);
  K2SetU16(answer, 5, 1);
  K2SetU16(answer, KCR_PACSIZE, 0xFFFF);
  answer[KCR_SPDUP] = stack->set.SpdUpSafeLine;
  answer[KCR_LONGHDR] = 0;
  K2xSendPacket(stack, answer);
  if (owed.caller != 0) {
    KtlCallers().Answered(owed.caller);
    owed.answered = true;
  }
}

void CallAnswer(Ktl2Stack* stack, KyCb* port, u8* packet) {
  // Only a calling port takes an answer; the first answer fixes the peer.
  if (port->KyState != K2ST_CALLING && port->KyState != K2ST_LISTEN)
    Log("\r\nDUPLICATE call name returned. Session already in progress with sombody else.");
  if (port->KyState != K2ST_CALLING || port->KyMulti) return;
  port->KyPeer = SrcOf(packet);
  port->KyRetry = 0;
  port->KyState = K2ST_SESSCONFIG;
  K2cSessConTimo(stack, port);
}

void PeerHangUp(Ktl2Stack* stack, KyCb* port) {
  if (port->KyState == K2ST_SESSION) {
    port->KyState = K2ST_HANGUP;
    K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
    K2xSendUniPacket(stack, port, K2BcCmdHangUp, port->KyPort, 0);
    port->KyState = K2ST_CLOSED;
    K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
  } else if (port->KyState == K2ST_HANGUP) {
    port->KyState = K2ST_CLOSED;
    K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
  }
}

// A block serves one call at a time, each in its own buffer: a call made inside
// its post (same thread) runs at once and the outer buffer is put back after it;
// a call from another thread is queued for the block's thread, so none waits.
struct ProcBlockUse {
  DCB* dcb;
  std::thread::id thread;
  u32 depth;
  std::deque<std::vector<u8>> queued;
};

std::mutex g_procUseLock;
std::list<ProcBlockUse> g_procUse;

DCB* FindProcBlock(KyCb* port, u8 rpcId) {
  if (port->KyPort != KTL_PORT_PROC) return nullptr;
  DCB* dcb = port->KyDcbQueue;
  while (dcb && DcbGetU8(dcb, DCB_POS_PROC_RPCID) != rpcId) dcb = dcb->DCbLink;
  return dcb;
}

// Runs the block's post on a copy of one request and sends the answer the
// post left in the copy (none when it set the length to 0). A caller before
// its login that asked (its key exchange, say) is owed the answer while the
// post runs.
void ServeProcCall(Ktl2Stack* stack, DCB* dcb, const u8* packet) {
  const std::uint64_t caller = LineCallerOf(stack, packet);
  if (caller != 0) KtlCallers().Owes(caller, true);
  u32 total = KX_PAC_LONG_HDR + K2GetU16(packet, 3);
  u8 local[1027];
  u8* copy = local;
  u32 room = sizeof(local);
  if (total > sizeof(local)) {
    copy = static_cast<u8*>(std::malloc(total));
    if (!copy) {
      K3HlpWriteLog(M, K3LOG_SEV_ERROR, "\r\nRPC call memalloc failed.");
      return;
    }
    room = total;
  }
  std::memcpy(copy, packet, total);
  void* outerBuffer = dcb->DCbBuffer;
  u16 outerLen = dcb->DCbBufLen;
  dcb->DCbBuffer = copy;
  dcb->DCbBufLen = static_cast<u16>(total);
  if (dcb->DCbPostRoutine == K2RpcInternal) {
    K2RpcInternalFor(stack, dcb);
  } else if (dcb->DCbPostRoutine) {
    K2PostStart(stack);
    dcb->DCbPostRoutine(dcb);
    K2PostEnd(stack);
  }
  u16 dataLen = K2GetU16(copy, 3);
  bool answer = dataLen != 0 && dcb->DCbBufLen != 0 && KX_PAC_LONG_HDR + dataLen <= room;
  dcb->DCbBuffer = outerBuffer;
  dcb->DCbBufLen = outerLen;
  if (answer) {
    copy[1] = 0x81;
    copy[5] = 0;
    copy[6] = 0;
    copy[7] = K2BcCmdRpcAnswer;
    std::memcpy(copy + 10, packet + 18, 8);
    copy[19] = KTL_PORT_PROC;
    K2xSendPacket(stack, copy);
  }
  if (caller != 0) {
    if (answer)
      KtlCallers().Answered(caller);
    else
      KtlCallers().Owes(caller, false);
  }
  if (copy != local) std::free(copy);
}

void RpcRequest(Ktl2Stack* stack, KyCb* port, u8* packet) {
  if (K2GetU16(packet, 3) < 2) return;
  DCB* dcb = FindProcBlock(port, packet[KTL_RPC_ID_POS]);
  if (!dcb) return;
  // Owed from now, also while it waits for a block another thread serves.
  if (const std::uint64_t asker = LineCallerOf(stack, packet)) KtlCallers().Owes(asker, true);
  const std::thread::id self = std::this_thread::get_id();
  std::list<ProcBlockUse>::iterator use;
  {
    std::lock_guard<std::mutex> hold(g_procUseLock);
    use = std::find_if(g_procUse.begin(), g_procUse.end(),
                       [&](const ProcBlockUse& u) { return u.dcb == dcb; });
    if (use != g_procUse.end() && use->thread != self) {
      use->queued.emplace_back(packet, packet + KX_PAC_LONG_HDR + K2GetU16(packet, 3));
      return;
    }
    if (use == g_procUse.end())
      use = g_procUse.insert(g_procUse.end(), ProcBlockUse{dcb, self, 0, {}});
    ++use->depth;
  }
  ServeProcCall(stack, dcb, packet);
  for (;;) {
    std::vector<u8> next;
    {
      std::lock_guard<std::mutex> hold(g_procUseLock);
      if (--use->depth != 0) return;
      if (use->queued.empty()) {
        g_procUse.erase(use);
        return;
      }
      next = std::move(use->queued.front());
      use->queued.pop_front();
      ++use->depth;
    }
    // The block may have been withdrawn while its post ran.
    if (FindProcBlock(port, next[KTL_RPC_ID_POS]) == dcb) ServeProcCall(stack, dcb, next.data());
  }
}

void RpcAnswer(Ktl2Stack* stack, KyCb* port, u8* packet) {
  DCB* dcb = port->KyDcbQueue;
  if (!dcb || dcb->DCbCmd != DCB_CMD_CALL_REMOTE_PROC || port->KyState != K2ST_NONE) return;
  u8* buffer = static_cast<u8*>(dcb->DCbBuffer);
  // Answers are taken only from the station the request was addressed to
  // (any station for a request to all stations).
  KtlAddr to;
  std::memcpy(&to, buffer + 10, 8);
  KtlAddr from = SrcOf(packet);
  if (!StationZero(to.KtlStation) && (std::memcmp(to.KtlStation, from.KtlStation, 6) != 0 ||
                                      (to.KtlNet > 1 && to.KtlNet != from.KtlNet))) {
    ++stack->cnt.rpcAnswersDropped;
    return;
  }
  u32 answerLen = K2PacketTotLen(packet);
  u32 length = dcb->DCbBufLen;
  LogU(" BufLen=%u", length);
  LogU(" Count=%u", DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED));
  LogU(" PacLen=%u", answerLen);
  u16 capacity = DcbGetU16(dcb, DCB_POS_RPC_CAPACITY);
  if (length + answerLen > 0xFFFF) return;
  if (capacity != 0) {
    if (length + answerLen > capacity) return;
    // An answer from a station already stored is dropped.
    u32 at = KX_PAC_LONG_HDR + K2GetU16(buffer, 3);
    while (at + KX_PAC_LONG_HDR <= length) {
      if (std::memcmp(buffer + at + 18, packet + 18, 8) == 0) {
        Log(" ALREADY THERE! ");
        return;
      }
      at += K2PacketTotLen(buffer + at);
    }
    std::memcpy(buffer + length, packet, answerLen);
    dcb->DCbBufLen = static_cast<u16>(length + answerLen);
  }
  u16 count = static_cast<u16>(DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) + 1);
  DcbSetU16(dcb, DCB_POS_ANSWERS_RECEIVED, count);
  if (count >= DcbGetU16(dcb, DCB_POS_ANSWERS_WANTED))
    K2xSetRetCandPostandFree(stack, port, KTLRC_OK);
}

}  // namespace

void K2pRecvUserPort(Ktl2Stack* stack, u8* packet) {
  KyCb* port = K2xFindKyCbPort(stack, packet[11]);
  if (!port) return;
  ++port->KyPacRecv;
  u8 type = packet[1];
  if (type & KxPacTyAMultiSess) {
    if (stack->cancelHelp)
      Log(" Cancel help, skipping packet");
    else if (LongHdr(packet))
      K2pRecvMultiUser(stack, port, packet);
    return;
  }
  if (type & KxPacTySession) {
    if (stack->cancelHelp || port->KyState != K2ST_SESSION || !FromPeer(port, packet)) {
      ++stack->cnt.recvDropped;
      return;
    }
    if (type & KxPacTyAck) {
      K2pSeAckProc(stack, port, packet);
      return;
    }
    u16 total = static_cast<u16>(K2GetU16(packet, 3) + KX_PAC_LONG_HDR);
    for (DCB* d : {port->KyOldDcb, port->KyDcbQueue}) {
      if (!d) continue;
      u32 v = DcbGetU16(d, DCB_POS_SEND_INFLIGHT) + total;
      DcbSetU16(d, DCB_POS_SEND_INFLIGHT, static_cast<u16>(std::min<u32>(v, 0xFFFF)));
    }
    RecvData(stack, port, packet);
    return;
  }
  if (!LongHdr(packet)) return;
  LogU(" Cmd=%02X", packet[7]);
  switch (packet[7]) {
    case K2BcCmdNameFound:
      Log(" c K2pBcNamFound");
      if (port->KyDcbQueue && port->KyDcbQueue->DCbCmd == DCB_CMD_ADD_NAME)
        K2xSetRetCandPostandFree(stack, port, KTLRC_NAME_IN_USE);
      break;
    case K2BcCmdCallAnswer:
      LogU(" STATE=%u", port->KyState);
      if (port->KyMulti)
        K2pBcCallRetMulti(stack, port, packet);
      else
        CallAnswer(stack, port, packet);
      break;
    case K2BcCmdHangUp:
      if (port->KyMultiData)
        K2pBcHangUpMulti(stack, port, packet);
      else if (FromPeer(port, packet))
        PeerHangUp(stack, port);
      break;
    case K2BcCmdSessConfig:
      if (FromPeer(port, packet)) SessConfig(stack, port, packet);
      break;
    case K2BcCmdRpcRequest:
      RpcRequest(stack, port, packet);
      break;
    case K2BcCmdRpcAnswer:
      RpcAnswer(stack, port, packet);
      break;
    default:
      Log(" *BROADCAST command NOT found *");
      break;
  }
}

void Ktl2RecvPacket(Ktl2Stack* stack, u8* packet, u32 length) {
  if (length < KX_PAC_SHORT_HDR || packet[0] != KX_PAC_MAGIC) return;
  u32 hdr = LongHdr(packet) ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  if (length < hdr || K2PacketTotLen(packet) > length) return;
  // Control packets are read as full call records.
  if (!(packet[1] & KxPacTySession) && K2GetU16(packet, 3) >= KTL_CALL_DATA_LEN &&
      length < KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN)
    return;
  K2Lock(stack);
  if (stack->glop->L2Busy) {
    K2Unlock(stack);
    return;
  }
  stack->glop->L2Busy = 1;
  if (packet[11] == KTL_PORT_NAMESERVICE)
    K2pRecvBroadca(stack, packet);
  else
    K2pRecvUserPort(stack, packet);
  stack->glop->L2Busy = 0;
  K2Unlock(stack);
}
