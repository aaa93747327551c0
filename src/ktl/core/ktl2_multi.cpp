// Level-2 multi-sessions: one master (a multi-session LISTEN) sends every
// record to many members (multi-session CALLs). Packets carry 16-bit
// sequence numbers and stay in the master's ring until every member has
// acknowledged them; members ask for missing packets with negative
// acknowledgements and the master resends to the group (BC mode) or to the
// one member (SD mode), deciding per member from its NAK rate.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;
void LogDebugU(const char* f, u32 v) {
  K3HlpWriteLogU32(M, K3LOG_SEV_DEBUG, f, v);
}
// A text followed by the 8 bytes of an address in hex.
void LogAddr(const char* t, const void* addr) {
  K3HlpWriteLogStrPU8Hex(M, K3LOG_SEV_TRACE, t, addr, 8);
}
void NotListenOrSession() {
  Log("\r\nMultiSession not listen/session");
}

u16 MinUserPacketSize(Ktl2Stack* stack, KyCb* port);

constexpr u16 K2_MULTI_SLOT = 5120;
constexpr u8 K2_MODE_BC = 0;
constexpr u8 K2_MODE_SD = 1;
constexpr u16 K2_FPS_MAX = 5146;
constexpr size_t K2_HISTORY = 64;
// Type bit of a multi-session packet sent to one member alone.
constexpr u8 K2_MULTI_DIRECT = KxPacTySession;

struct MultiUser {
  KtlAddr addr{};
  u16 acked = 0;  // highest packet number acknowledged
  u16 joinSeq = 0;
  u16 pacSize = 0;  // found by the packet-size test (0 not yet, 0xFFFF failed)
  u8 mode = K2_MODE_BC;
  u8 switchedSd = 0;  // switched to SD and may return to BC
  u32 bcAcked = 0, bcNak = 0, sdAcked = 0, sdNak = 0;
  u32 switchesToSd = 0, switchesToBc = 0;
  u16 lastNakCounted = 0;
  u8 nakCounted = 0;
  // Time-outs while this member was the one awaited.
  u32 timeoCnt = 0, bcTimeo = 0, sdTimeo = 0, timeoSwitches = 0;
  u16 timeoSeq = 0;
};

// One entry of the resend history: every transmission of a ring slot, to
// the group (user none) or to one member.
struct HistoryEntry {
  u16 seq = 0;
  u8 sendCount = 0;
  u8 used = 0;
  u8 toUser = 0;
  KtlAddr user{};
};

}  // namespace

struct K2Multi {
  u8 caller = 0;  // member side
  u16 sendPacSize = 0, maxRecv = 0, timo = 4, maxUsers = 1, ackEach = 1;
  // Master side.
  std::vector<MultiUser> users;
  u16 lastSeq = 0xFFFF;  // newest packet number
  u16 ringSize = 0, window = 0, cacheFactor = 1;
  std::vector<u8> ring;
  u8 configPending = 0;
  // Acknowledgement order: the members listed by the last configuration
  // take turns, each at every ackEach-th packet; lowUnacked is the packet
  // number the member whose turn it is must acknowledge.
  std::vector<KtlAddr> order;
  u16 ackIndex = 0;
  u16 lowUnacked = 0;
  // Flush: 0 none, 1 flushing (flushSeq awaits every member's acknowledgement).
  u8 flushing = 0;
  u16 flushSeq = 0;
  // General flush: two flush packets were made and only the second sent;
  // every member shows its state by asking for the first, which goes out
  // once every member has everything before it.
  u8 generalFlush = 0;
  // A member without the current capability bit joined: the acknowledgement
  // turns fall back to one packet at a time.
  u8 oldCaller = 0;
  u32 multiSent = 0, resends = 0, nakResends = 0, flushes = 0;
  HistoryEntry history[K2_HISTORY];
  u16 historyIndex = 0;
  // Member side: the master and the record being assembled.
  KtlAddr master{};
  u16 expected = 0;
  u16 users2 = 1, index = 0, ackSlot = 0, prevSlot = 0;
  u8 configured = 0;
  u8 gap = 0;
  u16 highSeen = 0;
  u16 lastNumber = 0;
  u8 lastSendCount = 0;
  u8 nakSent = 0;
  // Reception statistics: a window counter (restarting at 128 after 255)
  // and the first transmissions received in it (halved at each restart).
  u16 statWindow = 0, statFirst = 0;
  std::vector<u8> record;
  u8 assembling = 0;
  u8 truncated = 0;
  std::map<u16, std::vector<u8>> cache;  // early packets by number
  // Master: called with the port (its peer set to the member) outside the
  // level-2 lock when a member joins or leaves.
  void (*joined)(KyCb*) = nullptr;
  void (*left)(KyCb*) = nullptr;
  // Packet-size test of the members (master side), while one runs.
  struct K2MultiFps* fps = nullptr;
  // The stack whose nets lose their multicast setting when this is its last
  // multi-session.
  Ktl2Stack* stack = nullptr;
};

// State of a multi-session packet-size test: the CALL REMOTE PROC block
// first (its post finds the state through it), then the member tested and
// the bounds. Listed in the stack so that close frees a test whose block
// is still queued.
struct K2MultiFps {
  DCB dcb;
  Ktl2Stack* stack;
  K2MultiFps* next;
  KyCb* port;  // null once the port no longer waits for the result
  u16 portNumber;
  KtlAddr user;
  u16 lower, upper, size;
  u32 answers;
  // 0: the member alone (requests addressed to it); 1: the group path
  // (requests to every station of its net, answered by the member only).
  u8 phase;
  u8 protocol;      // protocol type of the member's net
  u16 sessionSize;  // the size the member-alone phase found
  u8 packet[KX_PAC_LONG_HDR + K2_FPS_MAX + 8];
};

namespace {

std::atomic<K2MultiCastFn> g_multiCast{nullptr};

// The multicast property of the TCP/IP net that reaches the address; 0 when
// no driver offers it or no net is known.
u32 MultiCast(Ktl2Stack* stack, const KtlAddr& address, u32 operation, char* text) {
  K2MultiCastFn fn = g_multiCast.load();
  K2NetView net{};
  if (!fn || !stack->lower.netOf || !stack->lower.netOf(stack->lower.ctx, &address, &net) ||
      !net.block)
    return 0;
  return fn(net.block, operation, text);
}

// Clears the multicast setting of every open TCP/IP net of the stack.
void MultiCastStopAll(Ktl2Stack* stack) {
  K2MultiCastFn fn = g_multiCast.load();
  if (!fn || !stack->lower.netAt) return;
  K2NetView net{};
  for (u32 i = 0;; ++i) {
    u8 r = stack->lower.netAt(stack->lower.ctx, i, &net);
    if (r == K2NET_END) break;
    if (r != K2NET_OPEN || net.protocol != KTL_PROT_TCPIP || !net.block) continue;
    char none[KTL_NAME_LEN] = {};
    fn(net.block, 2, none);
  }
}

bool AnyMultiLeft(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; g && i < g->PortCount; ++i)
    if (g->PortTable[i].KyMultiData) return true;
  return false;
}

// Runs a member callback with level 2 released; false when the port was
// closed meanwhile.
bool MemberEvent(Ktl2Stack* stack, KyCb* port, void (*fn)(KyCb*), const KtlAddr& who,
                 const char* open) {
  if (!fn) return true;
  u16 number = port->KyPort;
  Log(open);
  port->KyPeer = who;
  K2PostStart(stack);
  fn(port);
  K2PostEnd(stack);
  Log(" mu] ");
  return port->KyPort == number && port->KyMultiData != nullptr;
}

u8* Slot(K2Multi* m, u16 seq) {
  return m->ring.data() + static_cast<size_t>(seq % m->ringSize) * K2_MULTI_SLOT;
}

bool AddrEq(const KtlAddr& a, const KtlAddr& b) {
  return K2SameStation(a, b) && a.KtlPort == b.KtlPort;
}

KtlAddr Src(const u8* p) {
  KtlAddr a;
  std::memcpy(&a, p + 18, 8);
  return a;
}

const KtlAddr kGroup{0, KTL_PORT_NAMESERVICE, {0, 0, 0, 0, 0, 0}};

MultiUser* FindUser(K2Multi* m, const KtlAddr& a) {
  for (auto& u : m->users)
    if (AddrEq(u.addr, a)) return &u;
  return nullptr;
}

void LogHistory(const K2Multi* m, size_t index) {
  LogU("\r\nIndex=%d", static_cast<u32>(index));
  LogU(" seqno=%d", m->history[index].seq);
  LogU(" sendno=%d", m->history[index].sendCount);
}

void Remember(K2Multi* m, u16 seq, u8 sendCount, const KtlAddr* user) {
  HistoryEntry& e = m->history[m->historyIndex];
  e.seq = seq;
  e.sendCount = sendCount;
  e.used = 1;
  e.toUser = user != nullptr;
  if (user) e.user = *user;
  m->historyIndex = static_cast<u16>((m->historyIndex + 1) % K2_HISTORY);
}

// Sends one ring slot (or any multi packet) to an address.
void SendTo(Ktl2Stack* stack, KyCb* port, u8* packet, const KtlAddr& to, u8 direct) {
  u8 keep = packet[1];
  packet[1] = static_cast<u8>((keep & 0xA4) | (keep & KxPacTyRetrans) | (direct ? 0x13 : 0x03));
  std::memcpy(packet + 10, &to, 8);
  packet[19] = static_cast<u8>(port->KyPort);
  ++port->KyPacSent;
  port->KyBytesSent += KX_PAC_LONG_HDR + K2GetU16(packet, 3);
  K2xSendPacket(stack, packet);
  packet[1] = keep;
}

void ArmMulti(KyCb* port, bool keepRetry) {
  K2Multi* m = port->KyMultiData;
  if (!keepRetry) port->KyRetry = 0;
  u16 t = m->timo;
  if (t <= 53) {
    t = static_cast<u16>(std::min<u32>(54, t * (1u + port->KyRetry)));
    LogU(" Calc MultiTimo=%u", t);
  }
  LogU(" Used MultiTimo=%u", t);
  port->KyTimo = t;
  port->KyTimoCmd = K2TO_SENDACK;
}

// K2xSendMultiPacket: one ring slot to every member (directly to members in
// SD mode, one group packet for the others).
void SendSlotToAll(Ktl2Stack* stack, KyCb* port, u16 seq, u8 retrans) {
  K2Multi* m = port->KyMultiData;
  u16 number = port->KyPort;
  u8* slot = Slot(m, seq);
  if (slot[26] < 255) ++slot[26];
  if (retrans) slot[1] |= KxPacTyRetrans;
  bool bc = false;
  std::vector<std::pair<KtlAddr, u32>> direct;
  const KtlEx& ex = stack->glop->ExBlock.Ex;
  bool allDirect = ex.BCastEx && ex.BCastDirect;
  for (size_t i = 0; i < m->users.size(); ++i) {
    if (m->users[i].mode == K2_MODE_SD || allDirect)
      direct.emplace_back(m->users[i].addr, static_cast<u32>(i));
    else
      bc = true;
  }
  // Extended broadcast without direct sends: the group packet goes out even
  // when every member is served directly.
  bool extraBc = !bc && ex.BCastEx && !ex.BCastDirect;
  for (auto& d : direct) {
    LogU("K2xSendMultiPacket: SendDirect User %u ", d.second);
    SendTo(stack, port, slot, d.first, 1);
    if (port->KyPort != number) return;
  }
  if (bc || extraBc) {
    LogU(bc ? "\r\nBcSent=%u " : "\r\nK2xSendMultiPacket BcSent=%u ", 1);
    SendTo(stack, port, slot, kGroup, 0);
  }
  if (port->KyPort != number) return;
  slot[1] &= static_cast<u8>(~KxPacTyRetrans);
  ++m->multiSent;
  Remember(m, seq, slot[26], nullptr);
  if (retrans)
    ArmMulti(port, true);
  else if (seq == m->lowUnacked || port->KyTimo == K2_TIMER_OFF)
    ArmMulti(port, false);
}

u16 MinAcked(K2Multi* m) {
  u16 low = m->lastSeq;
  for (auto& u : m->users)
    if (K2xCmpSequenceNumbers(u.acked, low) < 0) low = u.acked;
  return low;
}

// Room for one more packet: inside the window of the acknowledgement turns,
// and the slot it takes holds nothing a member still lacks.
bool WindowRoom(K2Multi* m) {
  if (K2xCmpSequenceNumbers(m->lastSeq, m->lowUnacked) >= static_cast<i16>(m->window) - 1)
    return false;
  u16 overwritten = static_cast<u16>(m->lastSeq + 1 - m->ringSize);
  return m->users.empty() || K2xCmpSequenceNumbers(overwritten, MinAcked(m)) <= 0 ||
         K2xCmpSequenceNumbers(m->lastSeq, static_cast<u16>(m->ringSize)) < 0;
}

u8* TakeSlot(K2Multi* m) {
  u16 seq = ++m->lastSeq;
  u8* slot = Slot(m, seq);
  std::memset(slot, 0, KX_PAC_LONG_HDR + 2);
  K2SetU16(slot, 5, seq);
  return slot;
}

// K2xMultiFlushMake / K2xMultiFlushBegin: an empty first packet makes every
// member show what it has (a member that missed the tail of a record sees
// the gap and asks for it; every member acknowledges the flush packet).
bool FlushMake(K2Multi* m) {
  if (!WindowRoom(m)) return false;
  u8* slot = TakeSlot(m);
  slot[1] = 0x01 | KxPacTyAMultiSess | KxPacTyMultiFirst;
  slot[7] = K2BcCmdMultiData;
  K2SetU16(slot, 3, 2);
  return true;
}

void FlushBegin(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  Log("\r\nK2xMultiFlushBegin ");
  if (!FlushMake(m)) return;
  m->generalFlush = 0;
  if ((m->order.size() > 2 && m->users.size() > 2) || m->ackEach > 1) {
    // General flush: a second flush packet, the window growing for it.
    Log("GeneralFlush ");
    u16 keep = m->window;
    m->window = std::max<u16>(m->window, 2);
    if (FlushMake(m)) m->generalFlush = 1;
    m->window = keep;
  }
  m->flushing = 1;
  m->flushSeq = m->lastSeq;
  ++m->flushes;
  LogU("NewFlushState = %u ", m->flushing);
  u16 number = port->KyPort;
  SendSlotToAll(stack, port, m->lastSeq, 0);
  if (port->KyPort == number) Log(" Flush begun\r\n");
}

// K2xMultiFlushEnd for the general flush: the first flush packet, held back
// until every member had everything before it, goes out now.
void GeneralFlushEnd(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m->generalFlush) return;
  m->generalFlush = 0;
  if (m->users.empty() || m->order.empty()) return;
  if (port->KyState != K2ST_SESSION && port->KyState != K2ST_LISTEN) {
    NotListenOrSession();
    return;
  }
  SendSlotToAll(stack, port, static_cast<u16>(m->flushSeq - 1), KxPacTyRetrans);
}

bool AllAckedBefore(K2Multi* m, u16 seq);

bool AllAcked(K2Multi* m, u16 seq) {
  for (auto& u : m->users)
    if (K2xCmpSequenceNumbers(u.acked, seq) < 0) return false;
  return true;
}

// Every member has everything before the general flush's held-back packet.
bool AllAckedBefore(K2Multi* m, u16 seq) {
  return AllAcked(m, static_cast<u16>(seq - 2));
}

// K2xMultiIsReadyForFlush.
bool ReadyForFlush(KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller || m->flushing || m->configPending || m->users.empty()) return false;
  if (port->KyState != K2ST_SESSION && port->KyState != K2ST_LISTEN) {
    NotListenOrSession();
    return false;
  }
  if (K2xCmpSequenceNumbers(m->lowUnacked, m->lastSeq) <= 0) return false;
  for (DCB* dcb = port->KyDcbQueue; dcb; dcb = dcb->DCbLink)
    if (!DcbGetU8(dcb, DCB_POS_SEND_STATUS) || DcbGetU16(dcb, DCB_POS_SEND_OFS) < dcb->DCbBufLen)
      return false;
  return !AllAcked(m, m->lastSeq);
}

// A new packet ends a running flush (a general one sends its held-back
// packet first). False when the port went away meanwhile.
bool EndFlushForSend(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  u16 number = port->KyPort;
  GeneralFlushEnd(stack, port);
  if (port->KyPort != number || port->KyMultiData != m) return false;
  m->flushing = 0;
  return true;
}

// Builds the next configuration or data packet into the ring and sends it
// (K2xSendMaybeMulti).
u8 SendMaybe(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (m->caller || m->users.empty()) return 0;
  if (port->KyState != K2ST_SESSION && port->KyState != K2ST_LISTEN) {
    NotListenOrSession();
    return 0;
  }
  if (m->configPending) {
    // A new configuration re-bases the turns: only once everything sent so
    // far has had its turn.
    if (K2xCmpSequenceNumbers(m->lastSeq, m->lowUnacked) >= 0) {
      Log(" K2xSendMaybeMulti Ack cache have more than one entry!");
      return 0;
    }
    if (!EndFlushForSend(stack, port)) return 0;
    if (!WindowRoom(m)) return 0;
    m->configPending = 0;
    u8* slot = TakeSlot(m);
    Log("\r\nMakeMultiConfigPacket!!!   ");
    u16 seq = m->lastSeq;
    std::memset(slot, 0, KX_PAC_LONG_HDR + 10 + 8 * m->maxUsers);
    K2SetU16(slot, 5, seq);
    slot[1] = 0x81 | KxPacTyAMultiSess;
    slot[7] = K2BcCmdMultiConfig;
    u16 users = static_cast<u16>(m->users.size());
    // Acknowledge-every for this many members, keeping the ring's promise;
    // an old-style member gets one packet at a time.
    if (m->oldCaller) Log(" Old Student called or called earlier. Performance parameters reset!");
    u16 base = m->oldCaller ? 1 : (m->ackEach ? m->ackEach : 1);
    u16 factor = m->oldCaller ? 1 : m->cacheFactor;
    u16 each = std::min<u16>(base, static_cast<u16>((m->ringSize - 2) / (users + 1)));
    if (each == 0) each = 1;
    m->ackEach = each;
    m->window = static_cast<u16>(factor * each);
    LogU(" Ack Each= %u ", each);
    LogU(" Ack CacheSize= %u ", m->window);
    K2SetU16(slot, 30, users);
    K2SetU16(slot, 32, each);
    m->order.clear();
    for (size_t i = 0; i < m->users.size(); ++i) {
      std::memcpy(slot + 36 + 8 * i, &m->users[i].addr, 8);
      m->order.push_back(m->users[i].addr);
      LogAddr("\r\nKtlID=", &m->users[i].addr);
    }
    K2SetU16(slot, 3, static_cast<u16>(m->maxUsers * 8 + 10));
    m->lowUnacked = seq;
    m->ackIndex = 0;
    LogU(" Waiting for SeqNo : %04d ", seq);
    SendSlotToAll(stack, port, seq, 0);
    return 1;
  }
  // The first SEND block with bytes not yet in packets: the blocks before it
  // wait in the queue for their acknowledgements.
  DCB* dcb = port->KyDcbQueue;
  while (dcb && DcbGetU8(dcb, DCB_POS_SEND_STATUS) &&
         DcbGetU16(dcb, DCB_POS_SEND_OFS) >= dcb->DCbBufLen)
    dcb = dcb->DCbLink;
  if (!dcb) {
    if (port->KyDcbQueue) Log(" Nothing to send ");
    return 0;
  }
  u16 ofs = DcbGetU16(dcb, DCB_POS_SEND_OFS);
  if (!EndFlushForSend(stack, port)) return 0;
  if (!WindowRoom(m)) return 0;
  u16 dataMax = static_cast<u16>(port->K2MadPacSize - KX_PAC_LONG_HDR - 2);
  u8* slot = TakeSlot(m);
  u16 seq = m->lastSeq;
  u8 type = 0x01 | KxPacTyAMultiSess;
  if (ofs == 0) type |= KxPacTyMultiFirst;
  u16 n = static_cast<u16>(std::min<u32>(dataMax, dcb->DCbBufLen - ofs));
  if (ofs + n >= dcb->DCbBufLen) {
    type |= KxPacTyLast;
    DcbSetU16(dcb, DCB_POS_SEND_LASTOFS, seq);
  }
  slot[1] = type;
  slot[7] = K2BcCmdMultiData;
  K2SetU16(slot, 3, static_cast<u16>(n + 2));
  LogU("   K2xSendMaybeMulti: Sending %u ", n);
  LogU(" SendOfs=%u ", ofs);
  std::memcpy(slot + 28, static_cast<u8*>(dcb->DCbBuffer) + ofs, n);
  DcbSetU16(dcb, DCB_POS_SEND_OFS, static_cast<u16>(ofs + n));
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 1);
  SendSlotToAll(stack, port, seq, 0);
  return 1;
}

// K2xMultiAckLoop: moves the acknowledgement turns on, posts the SEND blocks
// every member has acknowledged and sends what the window allows.
void AckLoop(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller) return;
  u16 number = port->KyPort;
  if (m->generalFlush && AllAckedBefore(m, m->flushSeq)) {
    GeneralFlushEnd(stack, port);
    if (port->KyPort != number || port->KyMultiData != m) return;
  }
  for (;;) {
    bool progress = false;
    if (!m->order.empty() && K2xCmpSequenceNumbers(m->lastSeq, m->lowUnacked) >= 0) {
      MultiUser* u = FindUser(m, m->order[m->ackIndex % m->order.size()]);
      if (!u || K2xCmpSequenceNumbers(u->acked, m->lowUnacked) >= 0) {
        progress = true;
        port->KyTimo = K2_TIMER_OFF;
        port->KyTimoCmd = 0;
        LogU("AckOk %04d ", m->lowUnacked);
        m->lowUnacked = static_cast<u16>(m->lowUnacked + m->ackEach);
        m->ackIndex = static_cast<u16>((m->ackIndex + 1) % m->order.size());
      }
    }
    bool posted = false;
    DCB* dcb = port->KyDcbQueue;
    if (dcb && DcbGetU8(dcb, DCB_POS_SEND_STATUS) &&
        DcbGetU16(dcb, DCB_POS_SEND_OFS) >= dcb->DCbBufLen && !m->users.empty() &&
        K2xCmpSequenceNumbers(MinAcked(m), DcbGetU16(dcb, DCB_POS_SEND_LASTOFS)) >= 0) {
      LogU("AckTo %04d posting ", DcbGetU16(dcb, DCB_POS_SEND_LASTOFS));
      port->KyDcbQueue = dcb->DCbLink;
      dcb->DCbLink = nullptr;
      ++port->KyRecSent;
      K2xCallPost(stack, dcb, KTLRC_OK);
      if (port->KyPort != number || port->KyMultiData != m) return;
      posted = true;
    }
    bool sent = false;
    while (SendMaybe(stack, port)) {
      sent = true;
      if (port->KyPort != number) return;
    }
    if (!progress && !posted && !sent) break;
  }
  if (m->flushing) {
    Log("Still flushing ");
    if (port->KyTimo == K2_TIMER_OFF) ArmMulti(port, false);
    return;
  }
  if (m->users.empty()) {
    port->KyTimo = K2_TIMER_OFF;
    port->KyTimoCmd = 0;
    return;
  }
  if (K2xCmpSequenceNumbers(m->lowUnacked, m->lastSeq) > 0 && AllAcked(m, m->lastSeq)) {
    Log("No more acks pending ");
    port->KyTimo = K2_TIMER_OFF;  // every packet acknowledged by every member
    port->KyTimoCmd = 0;
    return;
  }
  LogU("NeedAck %04d ", m->lowUnacked);
  if (port->KyTimo == K2_TIMER_OFF) ArmMulti(port, false);
}

// K2xMultiReSendPacketToUser: n for one member (forNak: it asked for it).
void Resend(Ktl2Stack* stack, KyCb* port, MultiUser& u, u16 seq, bool forNak, u16 lastNumber,
            u8 lastSendCount) {
  K2Multi* m = port->KyMultiData;
  i16 d = K2xCmpSequenceNumbers(m->lastSeq, seq);
  if (d < 0 || d >= static_cast<i16>(m->ringSize) || K2GetU16(Slot(m, seq), 5) != seq) {
    Log("\r\nPacket not FOUND in cache. ");
    return;
  }
  u8* slot = Slot(m, seq);
  if (m->flushing && d == 0 && forNak && seq == m->flushSeq) {
    Log(" Nak is really Ack of flush, no resend yet.\r\n");
    return;
  }
  // The general flush's held-back packet goes out when every member is ready.
  if (m->generalFlush && forNak && seq == static_cast<u16>(m->flushSeq - 1)) return;
  if (lastSendCount) {
    // Walk the history back to what the member had seen last: a resend of
    // this packet after that is still on its way.
    LogU(" AlreadyResent? wanted=%d", seq);
    LogU(" lastseqno=%d", lastNumber);
    LogU(" lastresendno=%d", lastSendCount);
    for (size_t k = 1; k <= K2_HISTORY; ++k) {
      size_t index = (m->historyIndex + K2_HISTORY - k) % K2_HISTORY;
      const HistoryEntry& e = m->history[index];
      if (!e.used) break;
      LogHistory(m, index);
      if (e.seq == lastNumber && e.sendCount <= lastSendCount) break;
      if (e.seq != seq) continue;
      if (e.sendCount <= 1) break;  // its first send: no resend since
      if (!e.toUser || AddrEq(e.user, u.addr)) {
        LogU(" Packet %d already resent!", seq);
        return;
      }
    }
  }
  u8 before = slot[26];
  if (slot[26] < 255) ++slot[26];
  u8 keepType = slot[1];
  slot[1] = static_cast<u8>((slot[1] & 0xA4) | 0x0B);
  bool toUser = u.mode == K2_MODE_SD || before >= 2 || !stack->glop->ResendBC;
  if (u.mode != K2_MODE_SD) Log(toUser ? "Resend as SD" : "Resend as BC/MU");
  u16 number = port->KyPort;
  KtlAddr who = u.addr;
  SendTo(stack, port, slot, toUser ? who : kGroup, toUser ? 1 : 0);
  if (port->KyPort != number) return;
  slot[1] = keepType;
  Remember(m, seq, slot[26], toUser ? &who : nullptr);
  LogHistory(m, (m->historyIndex + K2_HISTORY - 1) % K2_HISTORY);
  ++m->resends;
  if (forNak) {
    ++m->nakResends;
    if (!m->order.empty() && AddrEq(m->order[m->ackIndex % m->order.size()], who))
      port->KyRetry = 0;
  }
}

// May a member in SD mode go back to the group transmission?
bool MayReturnToBc(const MultiUser& u, u8 nakCount, u8 stats, size_t users) {
  if (!u.switchedSd || users < 4) return false;
  if (stats != 255) return stats >= 100 - nakCount;
  return u.sdAcked >= 4 && u.sdNak * 100 / u.sdAcked <= nakCount / 2u;
}

void ToBc(MultiUser& u) {
  u.mode = K2_MODE_BC;
  u.switchedSd = 0;
  u.bcAcked = u.bcNak = 0;
  ++u.switchesToBc;
}

void ToSd(MultiUser& u) {
  u.mode = K2_MODE_SD;
  u.switchedSd = 1;
  u.sdAcked = u.sdNak = 0;
  ++u.switchesToSd;
}

// K2xTreatMultiAckNakCmn: an acknowledgement (or, isAck false, the part of
// a negative one that acknowledges) of everything up to mNum.
MultiUser* TreatAckNak(Ktl2Stack* stack, KyCb* port, const KtlAddr& from, u16 mNum, bool isAck,
                       u8 stats) {
  K2Multi* m = port->KyMultiData;
  i16 d = K2xCmpSequenceNumbers(m->lastSeq, mNum);
  if (d < 0 || d >= static_cast<i16>(m->ringSize)) {
    Log(" Multi Ack/Nak for packet not in retransmit buffers, ignored!\r\n");
    return nullptr;
  }
  // Asking for the general flush's held-back packet is how every member
  // answers that flush, not a loss.
  bool negative =
      !isAck && !(m->flushing && d < 2) &&
      !(m->generalFlush && static_cast<u16>(mNum + 1) == static_cast<u16>(m->flushSeq - 1));
  MultiUser* u = FindUser(m, from);
  if (!u) {
    // Only members of this multi-session are heard.
    Log("\r\nK2xFindMultiUserInPort2: NOT found");
    Log(" Multi Ack/Nak from unknown address, ignored!\r\n");
    return nullptr;
  }
  u32 ui = static_cast<u32>(u - m->users.data());
  if (stats != 255) {
    LogU("Multiuser statistics from user 0x%X: ", ui);
    LogU("%d%%", stats);
  }
  u8 nakCount = stack->glop->K2MaNakCount ? stack->glop->K2MaNakCount : 30;
  size_t users = m->users.size();
  i16 newly = K2xCmpSequenceNumbers(mNum, u->acked);
  if (newly <= 0 && !negative) {
    if (isAck) Log(" Redundant ack, ignored! \r\n");
    return u;
  }
  if (newly > 0) {
    u32 covered = static_cast<u32>(newly);
    if (u->mode == K2_MODE_BC)
      u->bcAcked += covered;
    else
      u->sdAcked += covered;
  }
  if (!negative) {
    if (u->mode == K2_MODE_SD && MayReturnToBc(*u, nakCount, stats, users)) {
      ToBc(*u);
      LogU(" SwBCAck %04d ", u->switchesToBc);
      LogU("Switching user 0x%X to BC. ", ui);
    }
    LogU("\r\n ACK SeqNo %04d ", mNum);
    LogU(" BCAck %04d ", u->bcAcked);
    LogU(" SDAck %04d\r\n", u->sdAcked);
  } else if (users >= 4 && m->multiSent > users &&
             !(u->nakCounted && u->lastNakCounted == static_cast<u16>(mNum + 1))) {
    u16 missing = static_cast<u16>(mNum + 1);
    LogU("\r\n K2MadPacSent %04d ", m->multiSent);
    LogU("\r\n NAK SeqNoLastStat %04d ", u->lastNakCounted);
    LogU(" SeqNo %04d ", missing);
    u->nakCounted = 1;
    u->lastNakCounted = missing;
    if (u->mode == K2_MODE_SD) {
      ++u->sdNak;
      if (MayReturnToBc(*u, nakCount, stats, users)) {
        LogU("\r\n NAK SeqNo %04d ", missing);
        ToBc(*u);
        LogU(" SwBCNak %04d ", u->switchesToBc);
      }
    } else {
      ++u->bcNak;
      bool bad = stats != 255 ? stats < 100 - nakCount
                              : (u->bcAcked >= 4 && u->bcNak * 100 / u->bcAcked > nakCount);
      if (bad) {
        LogU("\r\n NAK SeqNo %04d ", missing);
        ToSd(*u);
        LogU(" SwSDNak %04d ", u->switchesToSd);
        LogU("Switching user 0x%X to SD. ", ui);
      }
    }
    LogU("\r\n BCNak %04d", u->bcNak);
    LogU(" SDNak %04d", u->sdNak);
    LogU(" SwBC %04d", u->switchesToBc);
    LogU(" SwSD %04d\r\n", u->switchesToSd);
  }
  if (newly > 0) {
    u->acked = mNum;
    if (isAck) Slot(m, mNum)[27] |= 0x01;
  }
  Log(" Ack/Nak ok ");
  if (m->flushing && AllAcked(m, m->flushSeq)) {
    Log("\r\nFlushed record is now acked by all! ");
    m->flushing = m->generalFlush = 0;
  }
  return u;
}

// K2xEraseMultiUser: 1 when the multi-session goes on sending.
u8 EraseUser(Ktl2Stack* stack, KyCb* port, size_t index, bool quiet) {
  K2Multi* m = port->KyMultiData;
  KtlAddr gone = m->users[index].addr;
  LogAddr("\r\nEraseMultiUser: KtlAddr: ", &gone);
  m->users.erase(m->users.begin() + static_cast<long>(index));
  if (!quiet && !MemberEvent(stack, port, m->left, gone, "[mu stop")) return 0;
  LogU("\r\nNow only %u users. ", static_cast<u32>(m->users.size()));
  // The session's packet size follows the smallest tested member.
  K2xSetMadPacSize(port, MinUserPacketSize(stack, port));
  if (quiet || m->users.empty()) return 0;
  m->configPending = 1;
  if (m->flushing && AllAcked(m, m->flushSeq)) m->flushing = m->generalFlush = 0;
  AckLoop(stack, port);
  return port->KyMultiData == m ? 1 : 0;
}

void SendHangUpTo(Ktl2Stack* stack, KyCb* port, const KtlAddr& to) {
  u8 p[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(p, port, K2BcCmdHangUp, port->KyPort, 0);
  std::memcpy(p + 10, &to, 8);
  K2xSendPacket(stack, p);
}

// Member side -----------------------------------------------------------------

// K2pSendMultiAckNak: acknowledgement (or negative acknowledgement) of n to
// the master, with the reception statistics once there are any; a negative
// one also carries the newest packet number and send count seen.
void MemberAckNak(Ktl2Stack* stack, KyCb* port, u16 n, bool ack) {
  K2Multi* m = port->KyMultiData;
  u8 p[KX_PAC_LONG_HDR + 6] = {};
  p[1] = 0xA2 | 0x01;
  p[7] = ack ? K2BcCmdMultiAck : K2BcCmdMultiNak;
  K2SetU16(p, 5, n);
  u16 dl = 2;
  if (m->statWindow) {
    dl = 6;
    p[28] = static_cast<u8>(
        std::min<u32>(100, (static_cast<u32>(m->statFirst) * 100 + 128) / m->statWindow));
    p[29] = m->lastSendCount;
    K2SetU16(p, 30, m->lastNumber);
  } else if (!ack) {
    // No statistics yet: the body still tells what was seen last (the
    // statistics byte 255 means none).
    dl = 6;
    p[28] = 255;
    p[29] = m->lastSendCount;
    K2SetU16(p, 30, m->lastNumber);
  }
  K2SetU16(p, 3, dl);
  std::memcpy(p + 10, &m->master, 8);
  p[19] = static_cast<u8>(port->KyPort);
  if (!ack) {
    ++stack->cnt.nakSent;
    ++port->KyNakSent;
  }
  ++port->KyPacSent;
  K2xSendPacket(stack, p);
}

bool IsFlush(const u8* p) {
  return p[7] == K2BcCmdMultiData && K2GetU16(p, 3) == 2 && (p[1] & KxPacTyMultiFirst) &&
         !(p[1] & KxPacTyLast);
}

// Takes packet n (the expected one). Returns false when it must wait (no
// RECEIVE block for a finished record).
bool TakeExpected(Ktl2Stack* stack, KyCb* port, const u8* p) {
  K2Multi* m = port->KyMultiData;
  u16 dl = K2GetU16(p, 3);
  if (p[7] == K2BcCmdMultiConfig) {
    LogU("\r\nOld number of users :%u ", m->users2);
    KtlAddr self{m->master.KtlNet, static_cast<u8>(port->KyPort), {}};
    std::memcpy(self.KtlStation, stack->ownStation, 6);
    LogAddr(" OurMUltiID:", &self);
    if (dl < 18) {
      Log("\r\nInvalid MCONFIG: Too small for even one user!");
      return true;
    }
    u16 listed = static_cast<u16>((dl - 2) / 8 - 1);
    u16 users = std::max<u16>(1, std::min<u16>(listed, K2GetU16(p, 30)));
    u16 ackEach = K2GetU16(p, 32);
    if (ackEach == 0) ackEach = 1;
    LogU("\r\nAck Each=%u  ", ackEach);
    LogU("\r\nUsers=%u  ", users);
    bool listedHere = false;
    for (u16 i = 0; i < users && 36u + 8u * i + 8 <= KX_PAC_LONG_HDR + dl; ++i) {
      KtlAddr a;
      std::memcpy(&a, p + 36 + 8 * i, 8);
      LogAddr("\r\nKtlID=", &a);
      bool own = stack->lower.isOwnStation
                     ? stack->lower.isOwnStation(stack->lower.ctx, a.KtlStation) != 0
                     : std::memcmp(a.KtlStation, stack->ownStation, 6) == 0;
      if (a.KtlPort == port->KyPort && own) {
        m->users2 = users;
        m->index = i;
        m->ackEach = ackEach;
        m->ackSlot = static_cast<u16>(K2GetU16(p, 5) + ackEach * i);
        if (!m->configured) m->prevSlot = m->ackSlot;
        m->configured = 1;
        listedHere = true;
        LogU(" found Indx=%u  ", i);
      }
    }
    if (!listedHere) Log("\r\nMCONFIG not for us: our address not listed!");
    return true;
  }
  if (p[7] != K2BcCmdMultiData) return true;
  if (dl < 2) {
    Log("\r\nK2pBcMultiData: Corrupt packet!");
    return true;
  }
  if (p[1] & KxPacTyMultiFirst) {
    // A first packet starts a record (a flush packet starts an empty one).
    m->assembling = 1;
    m->record.clear();
    m->truncated = 0;
  } else if (!m->assembling) {
    Log("\r\nK2pBcMultiData: Expecting First packet.");
    return true;
  }
  u16 n = static_cast<u16>(dl - 2);
  size_t room = m->maxRecv > m->record.size() ? m->maxRecv - m->record.size() : 0;
  if (n > room) m->truncated = 1;
  if (n && !room) Log("\r\nK2pBcMultiData: Record configured TOO short.!");
  m->record.insert(m->record.end(), p + 28, p + 28 + std::min<size_t>(n, room));
  if (!(p[1] & KxPacTyLast)) return true;
  DCB* rd = port->KyRdQueue;
  if (!rd) {
    // Keep the packet: the record completes when a RECEIVE arrives and the
    // master sends the packet again. (Level 2 is held here, so no RECEIVE
    // can arrive meanwhile: there is nothing to wait for.)
    Log("\r\nReceive DCB not present. Wait 5ms");
    Log("\r\nK2pBcMultiData: No Recv Dcb ready.");
    m->record.resize(m->record.size() - std::min<size_t>(n, room));
    return false;
  }
  u16 cap = DcbGetU16(rd, DCB_POS_RECV_CAPACITY);
  size_t len = std::min<size_t>(m->record.size(), cap);
  if (len) std::memcpy(rd->DCbBuffer, m->record.data(), len);  // an empty record has no data
  rd->DCbBufLen = static_cast<u16>(len);
  u8 code = (m->truncated || len < m->record.size()) ? KTLRC_INCOMPLETE : KTLRC_OK;
  m->assembling = 0;
  m->record.clear();
  port->KyRdQueue = rd->DCbLink;
  rd->DCbLink = nullptr;
  ++port->KyRecRecv;
  LogU("\r\nSQSQLast packet received. Len=%u  ", static_cast<u32>(len));
  LogU("\r\nSQSQ Counter=%u  ", port->KyRecRecv);
  ++stack->cnt.recordsPosted;
  port->KyPeer = m->master;
  K2xCallPost(stack, rd, code);
  return true;
}

bool OnOwnSlots(K2Multi* m, u16 n) {
  if (!m->configured) return false;
  u32 period = std::max<u32>(1, static_cast<u32>(m->ackEach) * m->users2);
  i16 below = K2xCmpSequenceNumbers(m->prevSlot, n);
  return below >= 0 && static_cast<u32>(below) % period == 0;
}

void MemberRecv(Ktl2Stack* stack, KyCb* port, const u8* packet) {
  K2Multi* m = port->KyMultiData;
  u16 number = port->KyPort;
  u16 n = K2GetU16(packet, 5);
  LogU("Multiuser packet received to: %d", packet[10]);
  LogU("/%d/", packet[11]);
  K3HlpWriteLogPU8Hex(M, K3LOG_SEV_TRACE, packet + 12, 6);
  if (K2xCmpSequenceNumbers(n, m->highSeen) > 0) {
    m->highSeen = n;
    if (packet[26] == 1) ++m->statFirst;
  }
  // The packet seen last, first send or resend: the master's resend history
  // is read back to it (what was sent after it is still on its way).
  m->lastNumber = n;
  m->lastSendCount = packet[26];
  LogU("\r\nI have now seen seq=%04d, ", n);
  LogU("resendno = %d\r\n", packet[26]);
  i16 d = K2xCmpSequenceNumbers(n, m->expected);
  if (d < 0) {
    LogU(" Old record arrived. We expect %04d. ", m->expected);
    // Already taken: answer a resend of one of our acknowledgement packets
    // the master has not heard of, every flush packet, and a packet resent
    // to this member alone (the master is waiting for this member: its
    // acknowledgement was lost, even when another member's acknowledgement
    // marked the packet as acknowledged).
    bool toUs = (packet[1] & K2_MULTI_DIRECT) != 0;
    if ((OnOwnSlots(m, n) && (!(packet[27] & 0x01) || toUs)) || IsFlush(packet))
      MemberAckNak(stack, port, static_cast<u16>(m->expected - 1), true);
    return;
  }
  if (d > 0) {
    if (!m->configured && packet[7] != K2BcCmdMultiConfig) {
      // Still waiting for the configuration the call answer announced.
      LogU("\r\nWrong packet sequence number. still waiting for config with number %u ",
           m->expected);
    }
    LogU("Cache packet %d. ", n);
    bool isNew = m->cache.find(n) == m->cache.end();
    bool newHole = false;
    auto it = m->cache.lower_bound(n);
    u16 before = it == m->cache.begin() ? static_cast<u16>(m->expected - 1) : std::prev(it)->first;
    if (!isNew) {
      LogU("Packet %d already cached. ", n);
      if (K2xCmpSequenceNumbers(n, before) > 1) {
        LogU("New hole repeated! Previous: %d, next: ", before);
        LogU("%d", n);
      }
    } else if (m->cache.size() >= 1024) {
      Log("No memory for Cache! ");
    } else {
      newHole = K2xCmpSequenceNumbers(n, before) > 1;
      if (newHole) {
        LogU("New hole found! Previous: %d, next: ", before);
        LogU("%d", n);
      }
      m->cache[n].assign(packet, packet + K2PacketTotLen(packet));
    }
    bool wasGap = m->gap;
    m->gap = 1;
    if (d > 40 || newHole || n == m->ackSlot || !wasGap || !m->nakSent ||
        (packet[1] & KxPacTyRetrans) || IsFlush(packet) || d > 4) {
      m->nakSent = 1;
      MemberAckNak(stack, port, m->expected, false);
    }
    return;
  }
  std::vector<u8> current(packet, packet + K2PacketTotLen(packet));
  for (;;) {
    if (!TakeExpected(stack, port, current.data())) {
      if (port->KyPort == number) MemberAckNak(stack, port, m->expected, false);
      return;
    }
    if (port->KyPort != number) return;
    u16 done = m->expected;
    ++m->expected;
    // Every packet number taken counts in the statistics window (also the
    // ones taken from the cache, which were first transmissions).
    if (++m->statWindow >= 255) {
      LogU("Multiuser statistics: %d%% received from BC", (m->statFirst * 100u + 128) / 256);
      m->statWindow = 128;
      m->statFirst = static_cast<u16>(m->statFirst / 2);
    }
    m->nakSent = 0;
    // Acknowledge at our turn in the order, and every flush packet (the
    // master collects the tail of the stream with them).
    bool slot = m->configured && done == m->ackSlot;
    if (slot || IsFlush(current.data())) MemberAckNak(stack, port, done, true);
    if (slot) {
      m->prevSlot = m->ackSlot;
      m->ackSlot = static_cast<u16>(m->ackSlot + std::max<u32>(1, m->ackEach * m->users2));
    }
    // Is the next expected packet cached? (Older cached packets go.)
    LogU("Is %d cached? ", m->expected);
    bool any = !m->cache.empty();
    if (!any) Log("Nothing is cached.");
    auto it = m->cache.begin();
    while (it != m->cache.end() && K2xCmpSequenceNumbers(it->first, m->expected) < 0)
      it = m->cache.erase(it);
    bool cached = it != m->cache.end() && it->first == m->expected;
    if (any) Log(cached ? "Yes. " : "No. ");
    if (!cached) {
      if (it != m->cache.end()) {
        m->nakSent = 1;
        MemberAckNak(stack, port, m->expected, false);
      } else if (m->gap && K2xCmpSequenceNumbers(m->expected, m->highSeen) > 0) {
        m->gap = 0;
      } else if (m->gap) {
        m->nakSent = 1;
        MemberAckNak(stack, port, m->expected, false);
      }
      return;
    }
    Log("Recursion! ");
    current = std::move(it->second);
    m->cache.erase(it);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

u8 K2xAllocMulti(Ktl2Stack* stack, KyCb* port, DCB* dcb, u8 caller) {
  auto* m = new (std::nothrow) K2Multi;
  if (!m) return 0;
  port->KyMultiData = m;
  port->KyMulti = 1;
  m->stack = stack;
  m->caller = caller;
  m->maxRecv = DcbGetU16(dcb, 10);
  LogU("\r\nMULTISESSION: MaxRecv Rec size=%u ", m->maxRecv);
  u16 sendSize = DcbGetU16(dcb, 14);
  if (sendSize < 512) Log("\r\nSend packet size raised to minimum.");
  if (sendSize > K2_MULTI_SLOT) Log("\r\nSend packet size lowered to maximum.");
  m->sendPacSize = std::min<u16>(K2_MULTI_SLOT, std::max<u16>(512, sendSize));
  LogU("\r\nSend packet size = %u ", m->sendPacSize);
  u16 timo = DcbGetU16(dcb, 16);
  if (timo < 4) Log("\r\nMulti TimeOut raised to minimum.");
  m->timo = std::max<u16>(4, timo);
  LogU("\r\nTimeout = %u ", m->timo);
  port->KyLongHdr = 1;
  K2xSetMadPacSize(port, m->sendPacSize);
  if (caller) {
    LogU(" Session type=%u ", DcbGetU8(dcb, 20));
    return 1;
  }
  std::memcpy(&m->joined, reinterpret_cast<u8*>(dcb) + 24, sizeof(m->joined));
  std::memcpy(&m->left, reinterpret_cast<u8*>(dcb) + 32, sizeof(m->left));
  u16 users = DcbGetU16(dcb, 18);
  if (users > 200) {
    users = 200;
    LogU("\r\nMax multiusers lowered to %u (upper limit)", users);
  }
  if ((m->sendPacSize - 34) / 8 < users) {
    users = static_cast<u16>((m->sendPacSize - 34) / 8);
    LogU("\r\nMax configured users lowered due to actual packet size: %u ", users);
  }
  m->maxUsers = std::max<u16>(1, users);
  LogU("\r\nMax configured users: %u ", m->maxUsers);
  u16 each = stack->set.AckEach ? stack->set.AckEach : 1;
  m->ackEach = std::min<u16>(std::min<u16>(each, 10), static_cast<u16>(16126 / m->maxUsers));
  if (m->ackEach == 0) m->ackEach = 1;
  LogU("\r\nCallers will ACK each %u ", m->ackEach);
  u16 c = std::min<u16>(std::max<u16>(1, stack->set.AckCacheSize), 10);
  u32 g = std::max<u32>(c, static_cast<u32>(m->maxUsers) * m->ackEach) + 2;
  if (g > 16128) return 0;
  u16 h = static_cast<u16>(std::max<u32>(1, std::min<u32>(c, (g - 2) / m->ackEach)));
  LogU("\r\nAck Cache size %u ", h);
  m->ringSize = static_cast<u16>(g);
  m->window = static_cast<u16>(m->ackEach * h);
  m->cacheFactor = h;
  m->ring.assign(static_cast<size_t>(g) * K2_MULTI_SLOT, 0);
  return 1;
}

namespace {
void MultiFpsEnd(KyCb* port);
}  // namespace

void K2MultiSetMultiCastHandler(K2MultiCastFn fn) {
  g_multiCast.store(fn);
}

void K2xFreeMulti(KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m) return;
  MultiFpsEnd(port);
  Ktl2Stack* stack = m->stack;
  delete m;
  port->KyMultiData = nullptr;
  if (stack && !AnyMultiLeft(stack)) MultiCastStopAll(stack);
}

u16 K2xMultiUsers(const KyCb* port) {
  return port->KyMultiData ? static_cast<u16>(port->KyMultiData->users.size()) : 0;
}

u8 K2xMultiUserMode(const KyCb* port, u16 index) {
  const K2Multi* m = port->KyMultiData;
  return (m && index < m->users.size()) ? m->users[index].mode : 0xFF;
}

void K2xMultiSend(Ktl2Stack* stack, KyCb* port) {
  AckLoop(stack, port);
}

u8 K2xSendMaybeMulti(Ktl2Stack* stack, KyCb* port) {
  return port->KyMultiData ? SendMaybe(stack, port) : 0;
}

// A multi-session call on port 2 (master side).
void K2pCallMulti(Ktl2Stack* stack, u8* packet) {
  GlopMain* g = stack->glop;
  KtlAddr caller = Src(packet);
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    K2Multi* m = port->KyMultiData;
    if (!port->KyPort || !m || m->caller) continue;
    if (port->KyState != K2ST_LISTEN && port->KyState != K2ST_SESSION) {
      NotListenOrSession();
      continue;
    }
    bool named = port->KyName.KtlNameBytes[0] != 0;
    if (named && std::memcmp(port->KyName.KtlNameBytes, packet + KCR_CALLED, KTL_NAME_LEN) != 0)
      continue;
    if (named)
      K3HlpWriteLogKtlName(M, K3LOG_SEV_TRACE,
                           " MultiListen Specific found: ", port->KyName.KtlNameBytes,
                           KTL_NAME_LEN);
    MultiUser* u = nullptr;
    for (size_t y = 0; y < m->users.size() && !u; ++y) {
      LogAddr("\r\n!CounterKtlAddr:", &m->users[y].addr);
      LogAddr(" From Addr:", &caller);
      if (AddrEq(m->users[y].addr, caller)) {
        u = &m->users[y];
        LogU("\r\nMulti found: already defined! y=%u", static_cast<u32>(y));
      }
    }
    bool isNew = u == nullptr;
    if (isNew) {
      LogU("\r\nPort: %u. Multi Listen Found. ", port->KyPort);
      if (m->users.size() >= m->maxUsers) {
        LogU("\r\nOnly room for %u multiusers. No entry allocated.", m->maxUsers);
        return;
      }
      LogAddr("\r\nK2xFindNewUserEntry: OurMUltiID:", packet + KCR_PEER);
      m->users.emplace_back();
      u = &m->users.back();
      u->addr = caller;
      u->joinSeq = static_cast<u16>(m->lastSeq + 1);
      u->acked = m->lastSeq;
      LogU("  :Now users=%u", static_cast<u32>(m->users.size()));
      LogU("\r\nWaiting to recv packet no=%u ", u->joinSeq);
      LogAddr("\r\nCounterKtlAddr=", &caller);
      m->configPending = 1;
      // Capability bit 0 clear: an old-style member.
      if (!(packet[KCR_SPDUP] & 0x01)) {
        Log("\r\nIts an OLD student.");
        m->oldCaller = 1;
      } else {
        Log("\r\nIts a New student.");
      }
      port->KyPeer = caller;
      // Until the new member is tested, the session uses the smallest size.
      K2xSetMadPacSize(port, stack->set.MinPacketSize);
    }
    u8 answer[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
    K2xAllocUniPacket(answer, packet, K2BcCmdCallAnswer, port->KyPort, 1);
    answer[KCR_MULTI] = 1;
    std::memcpy(answer + KCR_PEER, &caller, 8);
    K2SetU16(answer, KCR_NEXTPKT, u->joinSeq);
    if (stack->lower.netProtocol &&
        stack->lower.netProtocol(stack->lower.ctx, &caller) == KTL_PROT_TCPIP) {
      // The driver names the net's multicast group in the called-name field;
      // without one the members get the group packets as broadcasts.
      Log("Call received on tcp/ip ");
      if (!MultiCast(stack, caller, 0, reinterpret_cast<char*>(answer + KCR_CALLED)))
        Log("Multicast has not been enabled ");
    }
    LogU("\r\nK2SpdUpNextPacketNumber=%u.", u->joinSeq);
    u16 number = port->KyPort;
    K2xSendPacket(stack, answer);
    if (port->KyPort != number) return;
    if (isNew && !MemberEvent(stack, port, m->joined, caller, "[mu start")) return;
    if (port->KyPort != number) return;
    if (port->KyState == K2ST_LISTEN) {
      if (port->KyDcbQueue)
        std::memcpy(port->KyDcbQueue->DCbRemoteName.KtlNameBytes, packet + KCR_CALLER,
                    KTL_NAME_LEN);
      K2xStartSession(stack, port);
      if (port->KyPort != number) return;
    } else {
      Log(" Session Already established.");
    }
    AckLoop(stack, port);
    if (isNew && port->KyPort == number && port->KyState == K2ST_SESSION)
      K2xStartMultiFps(stack, port);
    return;
  }
}

// The master's call answer at a member port.
void K2pBcCallRetMulti(Ktl2Stack* stack, KyCb* port, u8* packet) {
  K2Multi* m = port->KyMultiData;
  if (!m || !m->caller) return;
  KtlAddr from = Src(packet);
  if (stack->lower.netProtocol &&
      stack->lower.netProtocol(stack->lower.ctx, &from) == KTL_PROT_TCPIP) {
    // The called-name field names the master's multicast group (read only
    // from a full call record), which the driver starts on the net.
    char group[KTL_NAME_LEN + 1] = {};
    if (K2GetU16(packet, 3) >= KTL_CALL_DATA_LEN)
      std::memcpy(group, packet + KCR_CALLED, KTL_NAME_LEN);
    if (!group[0])
      Log("No Multi cast address specified ");
    else if (!MultiCast(stack, from, 1, group))
      Log("Multicast has not been enabled ");
  }
  if (port->KyState == K2ST_SESSION) {
    Log(" Session already.");
    return;
  }
  if (port->KyState != K2ST_CALLING) return;
  if (K2GetU16(packet, 3) < KTL_CALL_DATA_LEN || !packet[KCR_MULTI]) {
    LogU(" Multisession. But wrong returned callret length:%04d ", K2GetU16(packet, 3));
    return;
  }
  m->master = Src(packet);
  port->KyPeer = m->master;
  m->expected = K2GetU16(packet, KCR_NEXTPKT);
  m->highSeen = static_cast<u16>(m->expected - 1);
  K2xStartSession(stack, port);
}

// A multi-session packet for a port (member data or configuration; master
// acknowledgements).
void K2pRecvMultiUser(Ktl2Stack* stack, KyCb* port, u8* packet) {
  K2Multi* m = port->KyMultiData;
  if (!m || port->KyState != K2ST_SESSION) return;
  u8 cmd = packet[7];
  if (m->caller && !K2SameStation(Src(packet), m->master)) {
    // Members take packets only from their master.
    Log("\r\nK2xFindMultiUserInPort:NOT found");
    return;
  }
  LogU("\r\nK2pRecvMultiUser: SeqNo 0x%04X ", K2GetU16(packet, 5));
  if (K2GetU16(packet, 3) < 2) return;
  if (m->caller) {
    if (cmd == K2BcCmdMultiConfig || cmd == K2BcCmdMultiData)
      MemberRecv(stack, port, packet);
    else
      LogU("\r\nBAD MULTIUSER CMD: %02X ", cmd);
    return;
  }
  if (cmd != K2BcCmdMultiAck && cmd != K2BcCmdMultiNak) {
    LogU("\r\nBAD MULTIUSER CMD: %02X ", cmd);
    return;
  }
  u16 dl = K2GetU16(packet, 3);
  u16 n = K2GetU16(packet, 5);
  u8 stats = dl >= 6 ? packet[28] : 255;
  u16 number = port->KyPort;
  if (cmd == K2BcCmdMultiAck) {
    if (TreatAckNak(stack, port, Src(packet), n, true, stats)) AckLoop(stack, port);
    return;
  }
  ++stack->cnt.nakRecv;
  ++port->KyNakRecv;
  MultiUser* u = TreatAckNak(stack, port, Src(packet), static_cast<u16>(n - 1), false, stats);
  if (!u) return;
  u8 lastCount = dl > 3 && dl >= 6 ? packet[29] : 0;
  u16 lastNumber = dl >= 6 ? K2GetU16(packet, 30) : 0;
  Resend(stack, port, *u, n, true, lastNumber, lastCount);
  if (port->KyPort != number || port->KyMultiData != m) return;
  AckLoop(stack, port);
}

// Multi-session packets on port 2: data and configuration sent to the group.
void K2pRecvMultiBc(Ktl2Stack* stack, u8* packet) {
  GlopMain* g = stack->glop;
  KtlAddr from = Src(packet);
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    K2Multi* m = port->KyMultiData;
    if (!port->KyPort || !m || !m->caller || port->KyState != K2ST_SESSION) continue;
    if (!AddrEq(m->master, from)) continue;
    ++port->KyPacRecv;
    K2pRecvMultiUser(stack, port, packet);
    return;
  }
  Log("\r\nMulti session Not found. ");
}

// Time-out of the master (K2cMultiSendWaitAckTimo): the member awaited
// gets the packet again; one that keeps not answering is hung up and
// dropped while the others go on.
void K2cMultiSendWaitAckTimo(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller) return;
  if (port->KyState != K2ST_SESSION && port->KyState != K2ST_LISTEN) {
    NotListenOrSession();
    Log("   multisession no longer active.");
    return;
  }
  u16 times = stack->glop->K2MaMoreSendTimeOutTimes ? stack->glop->K2MaMoreSendTimeOutTimes : 10;
  u16 number = port->KyPort;
  MultiUser* watched = nullptr;
  u16 awaited = 0;
  if (m->flushing) {
    awaited = m->flushSeq;
    // During a general flush the member awaited is one that still lacks a
    // packet before the held-back one.
    u16 upTo = m->generalFlush ? static_cast<u16>(awaited - 2) : awaited;
    for (auto& u : m->users)
      if (K2xCmpSequenceNumbers(u.acked, upTo) < 0) {
        watched = &u;
        break;
      }
    if (!watched) {
      Log("\r\nSurprise: Flushed record already acked by all! ");
      if (!m->generalFlush) m->flushing = 0;
      AckLoop(stack, port);
      return;
    }
  } else if (!m->order.empty() && K2xCmpSequenceNumbers(m->lastSeq, m->lowUnacked) >= 0) {
    awaited = m->lowUnacked;
    watched = FindUser(m, m->order[m->ackIndex % m->order.size()]);
    if (!watched) {
      AckLoop(stack, port);
      return;
    }
  }
  if (!watched) {
    if (ReadyForFlush(port))
      FlushBegin(stack, port);
    else
      Log("\r\nK2cMultiSendWaitAckTimo not sent. Ack info not in CACHE!!!!!!");
    return;
  }
  if (port->KyRetry < times) {
    ++stack->cnt.sendTimeouts;
    u8* slot = Slot(m, awaited);
    if (slot[26] > 2) {
      Resend(stack, port, *watched, awaited, false, 0, 0);
      if (port->KyPort != number) return;
      ArmMulti(port, true);
    } else {
      SendSlotToAll(stack, port, awaited, KxPacTyRetrans);
      if (port->KyPort != number) return;
    }
    ++watched->timeoCnt;
    LogU("\r\n TimeOCnt %04d ", watched->timeoCnt);
    if (watched->timeoSeq == awaited) {
      Log("\r\n TimeO Same ");
      if (watched->mode == K2_MODE_SD) {
        ++watched->sdTimeo;
      } else if (++watched->bcTimeo >= times) {
        ToSd(*watched);
        ++watched->timeoSwitches;
        LogU("\r\n TimeOSwSD %04d", watched->timeoSwitches);
        port->KyRetry = 1;
      }
    } else {
      Log("\r\n TimeO Diff ");
      watched->timeoSeq = awaited;
      watched->bcTimeo = watched->sdTimeo = 1;
    }
    LogU("\r\n TimeOSeq 0x%04X", watched->timeoSeq);
    LogU(" TimeOBC %04d ", watched->bcTimeo);
    LogU(" TimeOSD %04d ", watched->sdTimeo);
    LogU(" TimeOSwBC %04d ", watched->switchesToBc);
    return;
  }
  LogDebugU(" timeout ending: MULTI SEND %u ", awaited);
  // The awaited member is gone: two hang-ups, and the others go on.
  KtlAddr gone = watched->addr;
  SendHangUpTo(stack, port, gone);
  if (port->KyPort != number) return;
  SendHangUpTo(stack, port, gone);
  if (port->KyPort != number) return;
  size_t index = static_cast<size_t>(watched - m->users.data());
  port->KyRetry = 0;
  if (EraseUser(stack, port, index, false)) return;
  if (port->KyPort != number || port->KyMultiData != m) return;
  port->KyTimo = K2_TIMER_OFF;
  port->KyTimoCmd = 0;
  port->KyState = K2ST_HANGUP;
  DCB* sends = port->KyDcbQueue;
  port->KyDcbQueue = nullptr;
  if (!sends) {
    K2xHangUpAll(stack, port, KTLRC_TIMEOUT);
    return;
  }
  while (sends) {
    DCB* next = sends->DCbLink;
    sends->DCbLink = nullptr;
    K2xCallPost(stack, sends, KTLRC_TIMEOUT);
    sends = next;
  }
}

// Packet-size test of the members ------------------------------------------
//
// Each member is tested in two phases. Phase 0 sends level-2 ping requests
// addressed to the member alone and finds the largest packet that reaches
// it directly. Phase 1 sends find-name requests for the member's own
// address name to every station of its net (the path the group packets
// take); only the member answers them, so an answer shows that a group
// packet of that size reaches it. A member whose group path answers is
// served by the group transmission at the size found there; one whose group
// path stays silent keeps its phase-0 size and its mode.

namespace {

void MultiFpsFree(K2MultiFps* st) {
  auto** head = reinterpret_cast<K2MultiFps**>(&st->stack->multiFps);
  for (K2MultiFps** at = head; *at; at = &(*at)->next) {
    if (*at == st) {
      *at = st->next;
      break;
    }
  }
  delete st;
}

// Ends the running test of the port (the block, when still queued, frees
// its state at its post).
void MultiFpsEnd(KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || !m->fps) return;
  Log("\r\nFPS:RemoveFps ");
  LogU(" Port=%02X", port->KyPort);
  K2MultiFps* st = m->fps;
  m->fps = nullptr;
  st->port = nullptr;
  if (st->dcb.DCbRetCode != KTLRC_PENDING) MultiFpsFree(st);
}

// K2xMultiFpsFillRpc: a level-2 procedure request of the size under test.
// Phase 0: a ping to the member, its body the bytes 0, 1, 2, ... from byte
// 32. Phase 1: a find-name request (search length 7, flags 0x0102: station
// search, address names included) for the member's address name (type 2
// with its IPv4 address and port on a TCP/IP net, else type 1 with its
// station), sent to every station of the member's net.
void MultiFpsFill(K2MultiFps* st) {
  LogU("\r\nmFPS: Now testing with packet size= %u ", st->size);
  std::memset(&st->dcb, 0, sizeof(st->dcb));
  u8* p = st->packet;
  std::memset(p, 0, st->size);
  p[0] = KX_PAC_MAGIC;
  p[1] = 0x81;
  std::memcpy(p + 10, &st->user, 8);
  K2SetU16(p, 3, static_cast<u16>(st->size - KX_PAC_LONG_HDR));
  p[KTL_RPC_ID_POS] = K2PROCID;
  p[KTL_RPC_SUBID_POS] = 1;
  if (st->phase == 0) {
    for (u32 i = KTL_RPC_BODY_POS; i < st->size; ++i) p[i] = static_cast<u8>(i - KTL_RPC_BODY_POS);
  } else {
    static const u8 kFindAddrName[4] = {0x07, 0x00, 0x02, 0x01};
    std::memcpy(p + KTL_RPC_LEN_POS, kFindAddrName, sizeof(kFindAddrName));
    p[KTL_RPC_BODY_POS] = st->protocol == KTL_PROT_TCPIP ? KTL_NAME_IPV4 : KTL_NAME_STATION;
    std::memcpy(p + KTL_RPC_BODY_POS + 1, st->user.KtlStation, 6);
    std::memset(p + 12, 0, 6);
  }
  DcbSetU16(&st->dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU8(&st->dcb, DCB_POS_RPC_TRIES, 2);
  DcbSetU16(&st->dcb, DCB_POS_RPC_TIMEOUT, 18);
  DcbSetU16(&st->dcb, DCB_POS_RPC_CAPACITY, 0);
  st->dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  st->dcb.DCbBuffer = p;
  st->dcb.DCbPostRoutine = K2xMultiFpsPost;
}

// K2xFindMinMultiUserPacketSize.
u16 MinUserPacketSize(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  u16 best = 0;
  for (auto& u : m->users)
    if (u.pacSize && u.pacSize != 0xFFFF && (!best || u.pacSize < best)) best = u.pacSize;
  if (!best) best = std::min<u16>(m->sendPacSize, stack->set.FpsMaxPacket);
  LogU("\r\nmFPS:K2xFindMinMultiUserPacketSize=%u", best);
  return best;
}

// K2xChkMoreMultiFps: the next member without a size, or the session's
// packet size once every member has one.
void ChkMoreMultiFps(Ktl2Stack* stack, KyCb* port) {
  MultiFpsEnd(port);
  K2Multi* m = port->KyMultiData;
  for (auto& u : m->users)
    if (u.pacSize == 0) {
      K2xStartMultiFps(stack, port);
      return;
    }
  K2xSetMadPacSize(port, MinUserPacketSize(stack, port));
  AckLoop(stack, port);
}

// The member's test has ended: phase 0 moves on to phase 1, phase 1 gives
// the member its size. True when a further request is to be sent.
bool MultiFpsTestEnd(Ktl2Stack* stack, KyCb* port, K2MultiFps* st, MultiUser* u) {
  LogU("\r\nmFPS:K2xMultiFpsTestEnd. State=%u", st->phase);
  LogU(" and %u return packets.", st->answers);
  if (st->phase == 0) {
    LogDebugU("\r\nmFPS: Session test ended. Size=%u", st->lower);
    st->sessionSize = st->lower;
    st->phase = 1;
    Log("\r\nmFPS: Broadcast test start.");
    st->answers = 0;
    st->lower = stack->set.MinPacketSize;
    st->upper = std::min<u16>(MinUserPacketSize(stack, port), K2_FPS_MAX);
    if (st->upper < st->lower) st->upper = st->lower;
    st->size = st->lower;
    return true;
  }
  LogDebugU("\r\nmFPS: Broadcast test ended. Size=%u", st->lower);
  if (st->answers) {
    Log("\r\nmFPS: Broadcast will do the Job.");
    if (u->mode != K2_MODE_BC) ToBc(*u);
    u->pacSize = st->lower;
  } else {
    Log("\r\nmFPS: Broadcast did not do the job.");
    u->pacSize = st->sessionSize;
  }
  if (u->pacSize == 0xFFFF)
    Log("\r\nmFPS: Packet size not set due to problems. (0xFFFF)");
  else
    LogU("\r\nmFPS: User packet size now finally set to =%u ", u->pacSize);
  ChkMoreMultiFps(stack, port);
  return false;
}

}  // namespace

void K2xStartMultiFps(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller) return;
  LogU("\r\nmFPS: K2MadPacSize = %u ", port->K2MadPacSize);
  if (m->fps) {
    Log("\r\nmFPS:Already testing.");
    return;
  }
  const MultiUser* user = nullptr;
  size_t index = 0;
  for (; index < m->users.size(); ++index)
    if (m->users[index].pacSize == 0) {
      user = &m->users[index];
      break;
    }
  if (!user) {
    Log("\r\nmFPS:nothing to be done.");
    return;
  }
  auto* st = new (std::nothrow) K2MultiFps{};
  if (!st) {
    Log("\r\nmFPS: No memory allocated.");
    return;
  }
  LogU("\r\nmFPS: Start finding packet size for user=%u ", static_cast<u32>(index));
  LogAddr(" KtlAddr=", &user->addr);
  st->stack = stack;
  st->next = static_cast<K2MultiFps*>(stack->multiFps);
  stack->multiFps = st;
  st->port = port;
  st->portNumber = port->KyPort;
  st->user = user->addr;
  st->phase = 0;
  st->protocol =
      stack->lower.netProtocol ? stack->lower.netProtocol(stack->lower.ctx, &user->addr) : 0;
  st->lower = stack->set.MinPacketSize;
  st->upper = std::min<u16>(MinUserPacketSize(stack, port), K2_FPS_MAX);
  st->size = st->upper;
  m->fps = st;
  MultiFpsFill(st);
  ++stack->cnt.fpsTests;
  K2xSubmit(stack, &st->dcb);
}

void K2xMultiFpsPost(DCB* dcb) {
  auto* st = reinterpret_cast<K2MultiFps*>(dcb);
  Ktl2Stack* stack = st->stack;
  LogU("\r\nmFPS:Post. rc=%02X", dcb->DCbRetCode);
  LogU(" Testing State=%u", st->phase);
  K2Lock(stack);
  GlopMain* g = stack->glop;
  g->L2Busy = 1;
  KyCb* port = st->port;
  bool again = false;
  if (!port || port->KyPort != st->portNumber || !port->KyMultiData ||
      port->KyMultiData->fps != st || dcb->DCbRetCode != 0 || port->KyState != K2ST_SESSION) {
    Log(" Testing stopped. bad return code or no ktl2 session at all");
    if (port && port->KyMultiData && port->KyMultiData->fps == st) port->KyMultiData->fps = nullptr;
    MultiFpsFree(st);
  } else {
    K2Multi* m = port->KyMultiData;
    LogAddr(" Testing KtlAddr=", &st->user);
    MultiUser* u = FindUser(m, st->user);
    if (!u) {
      Log("\r\nK2xFindMultiUserInPort:NOT found");
      ChkMoreMultiFps(stack, port);
    } else {
      bool answered = DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) > 0;
      if (answered) {
        ++st->answers;
        st->lower = st->size;
      } else {
        st->upper = st->size;
      }
      u16 step = st->lower < 800 ? 100 : st->lower < 1200 ? 128 : 256;
      u16 span = st->upper > st->lower ? static_cast<u16>(st->upper - st->lower) : 0;
      if (answered && span && span < step) {
        st->size = st->upper;
        again = true;
      } else if (span >= step) {
        st->size = static_cast<u16>(st->lower + span / 2);
        again = true;
      } else {
        again = MultiFpsTestEnd(stack, port, st, u);
      }
      if (again) {
        MultiFpsFill(st);
        ++stack->cnt.fpsTests;
      }
    }
  }
  g->L2Busy = 0;
  K2Unlock(stack);
  if (again) {
    if (stack->submit)
      stack->submit(stack, dcb);
    else
      Ktl2StackSubmit(stack, dcb);
  }
}

void K2xCloseMultiFps(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  while (stack->multiFps) {
    auto* st = static_cast<K2MultiFps*>(stack->multiFps);
    stack->multiFps = st->next;
    for (u16 i = 0; i < g->PortCount; ++i) {
      KyCb* p = &g->PortTable[i];
      if (p->KyPort && p->KyDcbQueue == &st->dcb) std::memset(p, 0, sizeof(*p));
      if (p->KyMultiData && p->KyMultiData->fps == st) p->KyMultiData->fps = nullptr;
    }
    delete st;
  }
}

// Erases the member whose IPv4 address and port (network order, as the
// driver writes them into the station field) are at buffer bytes 2-7 of a
// HANGUP block with length 2. 1 when found.
u8 K2xEraseMultiUserEx(Ktl2Stack* stack, KyCb* port, const u8* ipPort) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller) return 0;
  for (size_t i = 0; i < m->users.size(); ++i) {
    if (std::memcmp(m->users[i].addr.KtlStation, ipPort, 6) == 0) {
      EraseUser(stack, port, i, false);
      return 1;
    }
  }
  return 0;
}

// Hang-up packets of a multi-session: the master tells every member, a
// member its master.
void K2xSendMultiHangUp(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  u8 p[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
  K2xAllocUniPacket(p, port, K2BcCmdHangUp, port->KyPort, 0);
  if (m->caller) {
    std::memcpy(p + 10, &m->master, 8);
    K2xSendPacket(stack, p);
    return;
  }
  std::vector<KtlAddr> to;
  for (auto& u : m->users) to.push_back(u.addr);
  for (auto& a : to) {
    std::memcpy(p + 10, &a, 8);
    K2xSendPacket(stack, p);
  }
}

// A hang-up packet at a multi-session port.
void K2pBcHangUpMulti(Ktl2Stack* stack, KyCb* port, u8* packet) {
  K2Multi* m = port->KyMultiData;
  KtlAddr from = Src(packet);
  if (m->caller) {
    if (!K2SameStation(from, m->master)) {
      // Only the master ends a member.
      Log("\r\nK2xFindMultiUserInPort:NOT found");
      Log("\r\nHang up denied since from KTL address is wrong.");
      return;
    }
    port->KyState = K2ST_CLOSED;
    K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
    return;
  }
  for (size_t i = 0; i < m->users.size(); ++i) {
    if (AddrEq(m->users[i].addr, from)) {
      EraseUser(stack, port, i, false);
      return;
    }
  }
  Log("\r\nK2xFindMultiUserInPort:NOT found");
}
