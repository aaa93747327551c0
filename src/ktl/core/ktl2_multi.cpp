// Level-2 multi-sessions: one master (a multi-session LISTEN) sends every
// record to many members (multi-session CALLs). Packets carry 16-bit
// sequence numbers and stay in the master's ring until every member has
// acknowledged them; members ask for missing packets with negative
// acknowledgements and the master resends to the group (BC mode) or to the
// one member (SD mode), deciding per member from its NAK rate.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "ktl/core/ktl2.hpp"

namespace {

constexpr u16 K2_MULTI_SLOT = 5120;
constexpr u8 K2_MODE_BC = 0;
constexpr u8 K2_MODE_SD = 1;

struct MultiUser {
  KtlAddr addr{};
  u16 acked = 0;  // highest packet number acknowledged
  u16 joinSeq = 0;
  u8 mode = K2_MODE_BC;
  u32 bcAcked = 0, bcNak = 0, sdAcked = 0, sdNak = 0;
  u32 switchesToSd = 0;
};

}  // namespace

struct K2Multi {
  u8 caller = 0;  // member side
  u16 sendPacSize = 0, maxRecv = 0, timo = 4, maxUsers = 1, ackEach = 1;
  // Master side.
  std::vector<MultiUser> users;
  u16 lastSeq = 0xFFFF;  // newest packet number
  u16 ringSize = 0, window = 0;
  std::vector<u8> ring;
  u8 configPending = 0;
  u32 multiSent = 0, resends = 0, nakResends = 0;
  // Member side: the master and the record being assembled.
  KtlAddr master{};
  u16 expected = 0;
  u16 users2 = 1, index = 0, ackSlot = 0;
  u8 configured = 0;
  u8 gap = 0;
  u16 highSeen = 0;
  u8 lastSendCount = 0;
  u8 nakSent = 0;
  std::vector<u8> record;
  u8 assembling = 0;
  u8 truncated = 0;
  std::map<u16, std::vector<u8>> cache;  // early packets by number
  // Master: called with the port (its peer set to the member) outside the
  // level-2 lock when a member joins or leaves.
  void (*joined)(KyCb*) = nullptr;
  void (*left)(KyCb*) = nullptr;
};

namespace {

// Runs a member callback with level 2 released; false when the port was
// closed meanwhile.
bool MemberEvent(Ktl2Stack* stack, KyCb* port, void (*fn)(KyCb*), const KtlAddr& who) {
  if (!fn) return true;
  u16 number = port->KyPort;
  port->KyPeer = who;
  K2PostStart(stack);
  fn(port);
  K2PostEnd(stack);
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

// Sends one ring slot (or any multi packet) to an address.
void SendTo(Ktl2Stack* stack, KyCb* port, u8* packet, const KtlAddr& to, u8 direct) {
  u8 keep = packet[1];
  packet[1] = static_cast<u8>((keep & 0xA4) | (keep & KxPacTyRetrans) | (direct ? 0x13 : 0x03));
  std::memcpy(packet + 10, &to, 8);
  packet[19] = static_cast<u8>(port->KyPort);
  ++port->KyPacSent;
  K2xSendPacket(stack, packet);
  packet[1] = keep;
}

void SendSlotToAll(Ktl2Stack* stack, KyCb* port, u16 seq, u8 retrans) {
  K2Multi* m = port->KyMultiData;
  u8* slot = Slot(m, seq);
  if (slot[26] < 255) ++slot[26];
  if (retrans) slot[1] |= KxPacTyRetrans;
  bool bc = false;
  for (auto& u : m->users) {
    if (u.mode == K2_MODE_SD)
      SendTo(stack, port, slot, u.addr, 1);
    else
      bc = true;
  }
  if (bc) SendTo(stack, port, slot, KtlAddr{0, KTL_PORT_NAMESERVICE, {0, 0, 0, 0, 0, 0}}, 0);
  slot[1] &= static_cast<u8>(~KxPacTyRetrans);
  ++m->multiSent;
}

u16 MinAcked(K2Multi* m) {
  u16 low = m->lastSeq;
  for (auto& u : m->users)
    if (K2xCmpSequenceNumbers(u.acked, low) < 0) low = u.acked;
  return low;
}

void ArmMulti(KyCb* port, bool keepRetry) {
  K2Multi* m = port->KyMultiData;
  if (!keepRetry) port->KyRetry = 0;
  u16 t = m->timo;
  if (t <= 53) t = static_cast<u16>(std::min<u32>(54, t * (1u + port->KyRetry)));
  port->KyTimo = t;
  port->KyTimoCmd = K2TO_SENDACK;
}

// Builds the next configuration or data packet into the ring and sends it.
u8 SendMaybe(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (m->caller || m->users.empty()) return 0;
  i16 inFlight = K2xCmpSequenceNumbers(m->lastSeq, MinAcked(m));
  if (inFlight >= static_cast<i16>(m->window)) return 0;
  DCB* dcb = port->KyDcbQueue;
  u16 dataMax = static_cast<u16>(port->K2MadPacSize - KX_PAC_LONG_HDR - 2);
  u8* slot;
  if (m->configPending) {
    m->configPending = 0;
    u16 seq = ++m->lastSeq;
    slot = Slot(m, seq);
    std::memset(slot, 0, KX_PAC_LONG_HDR + 10 + 8 * m->maxUsers);
    slot[1] = 0x81 | KxPacTyAMultiSess;
    slot[7] = K2BcCmdMultiConfig;
    K2SetU16(slot, 5, seq);
    K2SetU16(slot, 30, static_cast<u16>(m->users.size()));
    K2SetU16(slot, 32, m->ackEach);
    for (size_t i = 0; i < m->users.size(); ++i)
      std::memcpy(slot + 36 + 8 * i, &m->users[i].addr, 8);
    K2SetU16(slot, 3, static_cast<u16>(m->maxUsers * 8 + 10));
  } else {
    if (!dcb) return 0;
    u16 ofs = DcbGetU16(dcb, DCB_POS_SEND_OFS);
    if (ofs >= dcb->DCbBufLen && DcbGetU8(dcb, DCB_POS_SEND_STATUS)) return 0;
    u16 seq = ++m->lastSeq;
    slot = Slot(m, seq);
    std::memset(slot, 0, KX_PAC_LONG_HDR + 2);
    u8 type = 0x01 | KxPacTyAMultiSess;
    if (ofs == 0) type |= KxPacTyMultiFirst;
    u16 n = static_cast<u16>(std::min<u32>(dataMax, dcb->DCbBufLen - ofs));
    if (ofs + n >= dcb->DCbBufLen) {
      type |= KxPacTyLast;
      DcbSetU16(dcb, DCB_POS_SEND_LASTOFS, seq);
    }
    slot[1] = type;
    slot[7] = K2BcCmdMultiData;
    K2SetU16(slot, 5, seq);
    K2SetU16(slot, 3, static_cast<u16>(n + 2));
    std::memcpy(slot + 28, static_cast<u8*>(dcb->DCbBuffer) + ofs, n);
    DcbSetU16(dcb, DCB_POS_SEND_OFS, static_cast<u16>(ofs + n));
    DcbSetU8(dcb, DCB_POS_SEND_STATUS, 1);
  }
  SendSlotToAll(stack, port, m->lastSeq, 0);
  if (port->KyTimo == K2_TIMER_OFF) ArmMulti(port, false);
  return 1;
}

// Advances after acknowledgements: posts the SEND blocks every member has
// and sends what the window allows.
void AckLoop(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  u16 number = port->KyPort;
  for (;;) {
    DCB* dcb = port->KyDcbQueue;
    if (dcb && DcbGetU8(dcb, DCB_POS_SEND_STATUS) &&
        DcbGetU16(dcb, DCB_POS_SEND_OFS) >= dcb->DCbBufLen && !m->users.empty() &&
        K2xCmpSequenceNumbers(MinAcked(m), DcbGetU16(dcb, DCB_POS_SEND_LASTOFS)) >= 0) {
      port->KyDcbQueue = dcb->DCbLink;
      dcb->DCbLink = nullptr;
      ++port->KyRecSent;
      K2xCallPost(stack, dcb, KTLRC_OK);
      if (port->KyPort != number) return;
      continue;
    }
    if (!SendMaybe(stack, port)) break;
  }
  if (!m->users.empty() && K2xCmpSequenceNumbers(MinAcked(m), m->lastSeq) >= 0) {
    port->KyTimo = K2_TIMER_OFF;
    port->KyTimoCmd = 0;
  } else if (port->KyTimo == K2_TIMER_OFF) {
    ArmMulti(port, false);
  }
}

void Resend(Ktl2Stack* stack, KyCb* port, MultiUser& u, u16 seq, bool forNak) {
  K2Multi* m = port->KyMultiData;
  if (K2xCmpSequenceNumbers(m->lastSeq, seq) < 0 ||
      K2xCmpSequenceNumbers(m->lastSeq, seq) >= static_cast<i16>(m->ringSize))
    return;
  u8* slot = Slot(m, seq);
  if (K2GetU16(slot, 5) != seq) return;
  if (slot[26] < 255) ++slot[26];
  slot[1] |= KxPacTyRetrans;
  if (u.mode == K2_MODE_SD || slot[26] > 2 || !stack->glop->ResendBC)
    SendTo(stack, port, slot, u.addr, 1);
  else
    SendTo(stack, port, slot, KtlAddr{0, KTL_PORT_NAMESERVICE, {0, 0, 0, 0, 0, 0}}, 0);
  slot[1] &= static_cast<u8>(~KxPacTyRetrans);
  ++m->resends;
  if (forNak) ++m->nakResends;
}

// The master's treatment of a member's acknowledgement (isAck) or negative
// acknowledgement for packet number n (everything before n is acknowledged).
void TreatAckNak(Ktl2Stack* stack, KyCb* port, const u8* packet, bool isAck) {
  K2Multi* m = port->KyMultiData;
  KtlAddr from = Src(packet);
  MultiUser* u = nullptr;
  for (auto& x : m->users)
    if (K2SameStation(x.addr, from) && x.addr.KtlPort == from.KtlPort) u = &x;
  if (!u) return;  // only members of this multi-session are heard
  u16 n = K2GetU16(packet, 5);
  u16 acked = isAck ? n : static_cast<u16>(n - 1);
  if (K2xCmpSequenceNumbers(m->lastSeq, acked) < 0) return;  // never sent
  i16 newly = K2xCmpSequenceNumbers(acked, u->acked);
  if (newly > 0) {
    if (u->mode == K2_MODE_BC)
      u->bcAcked += static_cast<u32>(newly);
    else
      u->sdAcked += static_cast<u32>(newly);
    u->acked = acked;
    port->KyRetry = 0;
  }
  if (!isAck) {
    ++stack->cnt.nakRecv;
    ++port->KyNakRecv;
    u8 nakCount = stack->glop->K2MaNakCount ? stack->glop->K2MaNakCount : 30;
    if (m->users.size() >= 4 && m->multiSent > m->users.size()) {
      if (u->mode == K2_MODE_BC) {
        ++u->bcNak;
        if (u->bcAcked >= 4 && u->bcNak * 100 / u->bcAcked > nakCount) {
          u->mode = K2_MODE_SD;
          u->sdAcked = u->sdNak = 0;
          ++u->switchesToSd;
        }
      } else {
        ++u->sdNak;
      }
    }
    Resend(stack, port, *u, n, true);
  }
  AckLoop(stack, port);
}

// Member side -----------------------------------------------------------------

void MemberAckNak(Ktl2Stack* stack, KyCb* port, u16 n, bool ack) {
  K2Multi* m = port->KyMultiData;
  u8 p[KX_PAC_LONG_HDR + 6] = {};
  p[1] = 0xA2 | 0x01;
  p[7] = ack ? K2BcCmdMultiAck : K2BcCmdMultiNak;
  K2SetU16(p, 5, n);
  K2SetU16(p, 3, 6);
  p[28] = 100;
  // Negative acknowledgement body: byte 29 the last send count seen, bytes
  // 30-31 the last packet number seen.
  p[29] = m->lastSendCount;
  K2SetU16(p, 30, m->highSeen);
  std::memcpy(p + 10, &m->master, 8);
  p[19] = static_cast<u8>(port->KyPort);
  if (!ack) {
    ++stack->cnt.nakSent;
    ++port->KyNakSent;
  }
  ++port->KyPacSent;
  K2xSendPacket(stack, p);
}

// Takes packet n (the expected one). Returns false when it must wait (no
// RECEIVE block for a finished record).
bool TakeExpected(Ktl2Stack* stack, KyCb* port, const u8* p) {
  K2Multi* m = port->KyMultiData;
  u16 dl = K2GetU16(p, 3);
  if (p[7] == K2BcCmdMultiConfig) {
    if (dl < 18) return true;
    u16 listed = static_cast<u16>((dl - 2) / 8 - 1);
    u16 users = std::max<u16>(1, std::min<u16>(listed, K2GetU16(p, 30)));
    u16 ackEach = K2GetU16(p, 32);
    if (ackEach == 0) ackEach = 1;
    for (u16 i = 0; i < users && 36u + 8u * i + 8 <= KX_PAC_LONG_HDR + dl; ++i) {
      KtlAddr a;
      std::memcpy(&a, p + 36 + 8 * i, 8);
      bool own = stack->lower.isOwnStation
                     ? stack->lower.isOwnStation(stack->lower.ctx, a.KtlStation) != 0
                     : std::memcmp(a.KtlStation, stack->ownStation, 6) == 0;
      if (a.KtlPort == port->KyPort && own) {
        m->users2 = users;
        m->index = i;
        m->ackEach = ackEach;
        m->ackSlot = static_cast<u16>(K2GetU16(p, 5) + ackEach * i);
        m->configured = 1;
      }
    }
    return true;
  }
  if (p[7] != K2BcCmdMultiData || dl < 2) return true;
  if (!m->assembling) {
    if (!(p[1] & KxPacTyMultiFirst)) return true;
    m->assembling = 1;
    m->record.clear();
    m->truncated = 0;
  }
  u16 n = static_cast<u16>(dl - 2);
  size_t room = m->maxRecv > m->record.size() ? m->maxRecv - m->record.size() : 0;
  if (n > room) m->truncated = 1;
  m->record.insert(m->record.end(), p + 28, p + 28 + std::min<size_t>(n, room));
  if (!(p[1] & KxPacTyLast)) return true;
  DCB* rd = port->KyRdQueue;
  if (!rd) {
    // Keep the packet: the record completes when a RECEIVE arrives and the
    // master sends the packet again.
    m->record.resize(m->record.size() - std::min<size_t>(n, room));
    return false;
  }
  u16 cap = DcbGetU16(rd, DCB_POS_RECV_CAPACITY);
  size_t len = std::min<size_t>(m->record.size(), cap);
  std::memcpy(rd->DCbBuffer, m->record.data(), len);
  rd->DCbBufLen = static_cast<u16>(len);
  u8 code = (m->truncated || len < m->record.size()) ? KTLRC_INCOMPLETE : KTLRC_OK;
  m->assembling = 0;
  m->record.clear();
  port->KyRdQueue = rd->DCbLink;
  rd->DCbLink = nullptr;
  ++port->KyRecRecv;
  ++stack->cnt.recordsPosted;
  K2xCallPost(stack, rd, code);
  return true;
}

void MemberRecv(Ktl2Stack* stack, KyCb* port, const u8* packet) {
  K2Multi* m = port->KyMultiData;
  u16 number = port->KyPort;
  u16 n = K2GetU16(packet, 5);
  if (K2xCmpSequenceNumbers(n, m->highSeen) > 0) {
    m->highSeen = n;
    m->lastSendCount = packet[26];
  }
  i16 d = K2xCmpSequenceNumbers(n, m->expected);
  if (d < 0) {
    // An old packet: the master has not heard of it, acknowledge what we have.
    if (packet[1] & KxPacTyRetrans)
      MemberAckNak(stack, port, static_cast<u16>(m->expected - 1), true);
    return;
  }
  if (d > 0) {
    bool isNew = m->cache.find(n) == m->cache.end();
    if (isNew && m->cache.size() < 1024)
      m->cache[n].assign(packet, packet + K2PacketTotLen(packet));
    if (!m->gap || (packet[1] & KxPacTyRetrans) || d > 40 || !m->nakSent) {
      m->gap = 1;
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
    m->nakSent = 0;
    bool last = (current[1] & KxPacTyLast) || current[7] == K2BcCmdMultiConfig;
    if (done == m->ackSlot || last || !m->configured) {
      MemberAckNak(stack, port, done, true);
      if (done == m->ackSlot)
        m->ackSlot = static_cast<u16>(m->ackSlot + std::max<u32>(1, m->ackEach * m->users2));
    }
    auto it = m->cache.begin();
    while (it != m->cache.end() && K2xCmpSequenceNumbers(it->first, m->expected) < 0)
      it = m->cache.erase(it);
    if (it == m->cache.end() || it->first != m->expected) {
      if (it != m->cache.end()) {
        m->nakSent = 1;
        MemberAckNak(stack, port, m->expected, false);
      } else {
        m->gap = 0;
      }
      return;
    }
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
  m->caller = caller;
  m->maxRecv = DcbGetU16(dcb, 10);
  m->sendPacSize = std::min<u16>(K2_MULTI_SLOT, std::max<u16>(512, DcbGetU16(dcb, 14)));
  m->timo = std::max<u16>(4, DcbGetU16(dcb, 16));
  port->KyLongHdr = 1;
  K2xSetMadPacSize(port, m->sendPacSize);
  if (caller) return 1;
  std::memcpy(&m->joined, reinterpret_cast<u8*>(dcb) + 24, sizeof(m->joined));
  std::memcpy(&m->left, reinterpret_cast<u8*>(dcb) + 32, sizeof(m->left));
  u16 users = DcbGetU16(dcb, 18);
  users = std::min<u16>(users, 200);
  users = std::min<u16>(users, static_cast<u16>((m->sendPacSize - 34) / 8));
  m->maxUsers = std::max<u16>(1, users);
  u16 each = stack->set.AckEach ? stack->set.AckEach : 1;
  m->ackEach = std::min<u16>(std::min<u16>(each, 10), static_cast<u16>(16126 / m->maxUsers));
  if (m->ackEach == 0) m->ackEach = 1;
  u16 c = std::min<u16>(std::max<u16>(1, stack->set.AckCacheSize), 10);
  u32 g = std::max<u32>(c, static_cast<u32>(m->maxUsers) * m->ackEach) + 2;
  if (g > 16128) return 0;
  u16 h = static_cast<u16>(std::max<u32>(1, std::min<u32>(c, (g - 2) / m->ackEach)));
  m->ringSize = static_cast<u16>(g);
  m->window = static_cast<u16>(m->ackEach * h);
  m->ring.assign(static_cast<size_t>(g) * K2_MULTI_SLOT, 0);
  return 1;
}

void K2xFreeMulti(KyCb* port) {
  delete port->KyMultiData;
  port->KyMultiData = nullptr;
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

// A multi-session call on port 2 (master side).
void K2pCallMulti(Ktl2Stack* stack, u8* packet) {
  GlopMain* g = stack->glop;
  KtlAddr caller = Src(packet);
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    K2Multi* m = port->KyMultiData;
    if (!port->KyPort || !m || m->caller) continue;
    if (port->KyState != K2ST_LISTEN && port->KyState != K2ST_SESSION) continue;
    bool named = port->KyName.KtlNameBytes[0] != 0;
    if (named && std::memcmp(port->KyName.KtlNameBytes, packet + KCR_CALLED, KTL_NAME_LEN) != 0)
      continue;
    MultiUser* u = nullptr;
    for (auto& x : m->users)
      if (AddrEq(x.addr, caller)) u = &x;
    bool isNew = u == nullptr;
    if (isNew) {
      if (m->users.size() >= m->maxUsers) return;
      m->users.emplace_back();
      u = &m->users.back();
      u->addr = caller;
      u->joinSeq = static_cast<u16>(m->lastSeq + 1);
      u->acked = m->lastSeq;
      m->configPending = 1;
      port->KyPeer = caller;
    }
    u8 answer[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
    K2xAllocUniPacket(answer, packet, K2BcCmdCallAnswer, port->KyPort, 1);
    answer[KCR_MULTI] = 1;
    std::memcpy(answer + KCR_PEER, &caller, 8);
    K2SetU16(answer, KCR_NEXTPKT, u->joinSeq);
    u16 number = port->KyPort;
    K2xSendPacket(stack, answer);
    if (port->KyPort != number) return;
    if (isNew && !MemberEvent(stack, port, m->joined, caller)) return;
    if (port->KyPort != number) return;
    if (port->KyState == K2ST_LISTEN) {
      if (port->KyDcbQueue)
        std::memcpy(port->KyDcbQueue->DCbRemoteName.KtlNameBytes, packet + KCR_CALLER,
                    KTL_NAME_LEN);
      K2xStartSession(stack, port);
      if (port->KyPort != number) return;
    }
    AckLoop(stack, port);
    return;
  }
}

// The master's call answer at a member port.
void K2pBcCallRetMulti(Ktl2Stack* stack, KyCb* port, u8* packet) {
  K2Multi* m = port->KyMultiData;
  if (!m || !m->caller || port->KyState != K2ST_CALLING) return;
  if (K2GetU16(packet, 3) < KTL_CALL_DATA_LEN || !packet[KCR_MULTI]) return;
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
  if (!m || port->KyState != K2ST_SESSION || K2GetU16(packet, 3) < 2) return;
  u8 cmd = packet[7];
  if (m->caller) {
    // Members take packets only from their master.
    if (!K2SameStation(Src(packet), m->master)) return;
    if (cmd == K2BcCmdMultiConfig || cmd == K2BcCmdMultiData) MemberRecv(stack, port, packet);
    return;
  }
  if (cmd == K2BcCmdMultiAck) TreatAckNak(stack, port, packet, true);
  if (cmd == K2BcCmdMultiNak) TreatAckNak(stack, port, packet, false);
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
}

// Time-out of the master: resend the oldest unacknowledged packet to each
// member that lacks it; members that never answer are dropped.
void K2cMultiSendWaitAckTimo(Ktl2Stack* stack, KyCb* port) {
  K2Multi* m = port->KyMultiData;
  if (!m || m->caller || port->KyState != K2ST_SESSION) return;
  u16 times = stack->glop->K2MaMoreSendTimeOutTimes ? stack->glop->K2MaMoreSendTimeOutTimes : 10;
  ++stack->cnt.sendTimeouts;
  u16 number = port->KyPort;
  if (port->KyRetry >= times) {
    for (size_t i = 0; i < m->users.size();) {
      if (K2xCmpSequenceNumbers(m->users[i].acked, m->lastSeq) < 0) {
        KtlAddr gone = m->users[i].addr;
        u8 p[KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN];
        K2xAllocUniPacket(p, port, K2BcCmdHangUp, port->KyPort, 0);
        std::memcpy(p + 10, &gone, 8);
        K2xSendPacket(stack, p);
        if (port->KyPort != number) return;
        m->users.erase(m->users.begin() + static_cast<long>(i));
        if (!MemberEvent(stack, port, m->left, gone)) return;
      } else {
        ++i;
      }
    }
    port->KyRetry = 0;
    if (m->users.empty()) {
      port->KyState = K2ST_HANGUP;
      DCB* sends = port->KyDcbQueue;
      port->KyDcbQueue = nullptr;
      while (sends) {
        DCB* next = sends->DCbLink;
        sends->DCbLink = nullptr;
        K2xCallPost(stack, sends, KTLRC_TIMEOUT);
        sends = next;
      }
      return;
    }
    m->configPending = 1;
    AckLoop(stack, port);
    return;
  }
  for (auto& u : m->users) {
    if (K2xCmpSequenceNumbers(u.acked, m->lastSeq) < 0) {
      Resend(stack, port, u, static_cast<u16>(u.acked + 1), false);
      if (port->KyPort != number) return;
    }
  }
  ArmMulti(port, true);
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
    if (!K2SameStation(from, m->master)) return;  // only the master ends a member
    port->KyState = K2ST_CLOSED;
    K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
    return;
  }
  for (size_t i = 0; i < m->users.size(); ++i) {
    if (AddrEq(m->users[i].addr, from)) {
      m->users.erase(m->users.begin() + static_cast<long>(i));
      m->configPending = 1;
      if (!MemberEvent(stack, port, m->left, from)) return;
      if (port->KyState == K2ST_SESSION) AckLoop(stack, port);
      return;
    }
  }
}
