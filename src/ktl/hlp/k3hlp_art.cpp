// Address resolution tables, wake-up broadcast, station security broadcast
// and the random numbers of the helper layer.
#include "ktl/hlp/k3hlp_art.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

K3HlpTransport g_transport{};

void Log(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, text);
}

std::size_t ArtBytes(u16 entries) {
  return offsetof(ART, entry) + sizeof(ARTENTRY) * (entries ? entries : 1);
}

bool EntryReusable(u8 protocol, const ARTENTRY& e) {
  switch (protocol) {
    case KTL_PROT_NB:
      return e.addr.nb.session == nullptr;
    case KTL_PROT_IPX:
    case KTL_PROT_MEMORY:
    case KTL_PROT_TCPIP:
    case KTL_PROT_TCP:
    case KTL_PROT_IRDA:
      return e.session == 0;
    default:
      return true;
  }
}

// Renumbers the stamps when the counter has reached 0xFFF0, then advances
// it; returns the stamp of this find. Called under the table's lock.
u16 NextStamp(ART* t) {
  if (t->stamp >= 0xFFF0) {
    u16 lastOld = 0;
    u16 next = 0;
    u32 count = 0;
    while (count < t->entries) {
      ARTENTRY* best = nullptr;
      for (u16 i = 0; i < t->entries; ++i) {
        ARTENTRY& e = t->entry[i];
        if (e.stamp > lastOld && (best == nullptr || e.stamp < best->stamp)) best = &e;
      }
      if (best == nullptr) break;
      lastOld = best->stamp;
      best->stamp = ++next;
      ++count;
    }
    t->stamp = static_cast<u16>(next + 1);
  }
  return ++t->stamp;
}

bool StationEquals(const ARTENTRY& e, const KtlAddr* a) {
  return std::memcmp(e.station, a->KtlStation, 6) == 0;
}

void Dotted(char* out, std::size_t size, u32 ipv4Stored) {
  const u8* b = reinterpret_cast<const u8*>(&ipv4Stored);
  std::snprintf(out, size, "%i.%i.%i.%i", b[0], b[1], b[2], b[3]);
}

bool TicketRouting(const ART* t) {
  return t->tickets != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

ART* K3HlpARTAlloc(u16 entries, u8 tickets) {
  ART* t = static_cast<ART*>(K3HlpMemAlloc(ArtBytes(entries)));
  if (t == nullptr) return nullptr;
  std::memset(static_cast<void*>(t), 0, ArtBytes(entries));
  t->entries = entries;
  t->lock = K3HlpSemAlloc();
  if (t->lock == 0) {
    kyuFree(&t);
    return nullptr;
  }
  if (tickets) {
    t->tickets = static_cast<K3HlpArtTicket*>(K3HlpMemAlloc(sizeof(K3HlpArtTicket) * entries));
    if (t->tickets == nullptr) {
      K3HlpSemFree(t->lock);
      kyuFree(&t);
      return nullptr;
    }
    std::memset(static_cast<void*>(t->tickets), 0, sizeof(K3HlpArtTicket) * entries);
    for (u16 i = 0; i < entries; ++i) t->tickets[i].empty = 1;
  }
  return t;
}

void K3HlpARTFree(ART* table) {
  if (table == nullptr) return;
  K3HlpSemFree(table->lock);
  if (table->tickets != nullptr) kyuFree(&table->tickets);
  kyuFree(&table);
}

ART* K3HlpARTGetTable(K0Cb* net) {
  if (net == nullptr) return nullptr;
  switch (net->K0CbProtocol) {
    case KTL_PROT_NB:
      return net->K0CbArtNb;
    case KTL_PROT_IPX:
      return net->K0CbArtIpx;
    case KTL_PROT_MEMORY:
      return net->K0CbArtMemory;
    case KTL_PROT_TCPIP:
      return net->K0CbArtTcpip;
    case KTL_PROT_TCP:
    case KTL_PROT_IRDA:
    case KTL_PROT_TCPV6:
      return net->K0CbArtTcp;
    default:
      return nullptr;
  }
}

u16 K3HlpARTCountConnection(K0Cb* net, const K3HlpArtConn* conn) {
  ART* t = K3HlpARTGetTable(net);
  if (t == nullptr) return 0;
  u16 n = 0;
  K3HlpSerializeAccess(t->lock);
  for (u16 i = 0; i < t->entries; ++i)
    if (t->entry[i].net != 0 && t->entry[i].addr.tcp.connection == conn) ++n;
  K3HlpGiveUpSerialization(t->lock);
  return n;
}

const K3HlpArtConn* K3HlpARTConnectionOf(K0Cb* net, const KtlAddr* address) {
  ART* t = K3HlpARTGetTable(net);
  if (t == nullptr) return nullptr;
  K3HlpSerializeAccess(t->lock);
  const u16 stamp = NextStamp(t);
  const K3HlpArtConn* c = nullptr;
  for (u16 i = 0; i < t->entries; ++i) {
    ARTENTRY& e = t->entry[i];
    if (e.net == 0 || !StationEquals(e, address)) continue;
    e.stamp = stamp;
    c = e.addr.tcp.connection;
    break;
  }
  K3HlpGiveUpSerialization(t->lock);
  return c;
}

u8 K3HlpARTFind(K0Cb* net, const KtlAddr* address, ARTENTRY** entry, u8 matchNet, u8 allocate) {
  ART* t = K3HlpARTGetTable(net);
  if (t == nullptr) {
    Log(" K3HlpARTFind: no table!");
    *entry = nullptr;
    return 0;
  }
  K3HlpSerializeAccess(t->lock);
  u16 stamp = NextStamp(t);
  ARTENTRY* candidate = nullptr;
  bool candidateFree = false;
  for (u16 i = 0; i < t->entries; ++i) {
    ARTENTRY& e = t->entry[i];
    bool match = matchNet ? (e.net == address->KtlNet && StationEquals(e, address))
                          : (e.net != 0 && StationEquals(e, address));
    if (match) {
      e.stamp = stamp;
      *entry = &e;
      K3HlpGiveUpSerialization(t->lock);
      return 1;
    }
    if (!allocate || candidateFree) continue;
    if (e.net == 0) {
      candidate = &e;
      candidateFree = true;
    } else if (EntryReusable(net->K0CbProtocol, e) &&
               (candidate == nullptr || e.stamp < candidate->stamp)) {
      candidate = &e;
    }
  }
  if (candidate != nullptr) {
    ARTENTRY& e = *candidate;
    e.stamp = stamp;
    e.net = address->KtlNet;
    std::memcpy(e.station, address->KtlStation, 6);
    e.session = 0;
    e.security = K3ART_SEC_TAKEN;
    e.route = 0;
    if (TicketRouting(t)) {
      e.ticket = &t->tickets[&e - t->entry];
      if (e.partner != nullptr) {
        if (e.partner->partner == &e) e.partner->partner = nullptr;
        e.partner = nullptr;
      }
      e.ticket->empty = 1;
    }
  }
  *entry = candidate;
  K3HlpGiveUpSerialization(t->lock);
  return 0;
}

u8 K3HlpARTFindTicket1(K0Cb* net, ARTENTRY* excluded, const u8 ticket[K3HLP_TICKET_LEN],
                       ARTENTRY** entry) {
  ART* t = K3HlpARTGetTable(net);
  *entry = nullptr;
  if (t == nullptr) {
    Log(" K3HlpARTFind: no table!");
    return 0;
  }
  if (!TicketRouting(t)) return 0;
  K3HlpSerializeAccess(t->lock);
  u16 stamp = NextStamp(t);
  for (u16 i = 0; i < t->entries; ++i) {
    ARTENTRY& e = t->entry[i];
    if (e.net == 0 || &e == excluded || e.ticket == nullptr) continue;
    if (std::memcmp(e.ticket->ticket, ticket, K3HLP_TICKET_LEN) == 0) {
      e.stamp = stamp;
      *entry = &e;
      K3HlpGiveUpSerialization(t->lock);
      return 1;
    }
  }
  K3HlpGiveUpSerialization(t->lock);
  return 0;
}

u8 K3HlpARTFindTicket(K0Cb* net, ARTENTRY* excluded, const u8 ticket[K3HLP_TICKET_LEN],
                      ARTENTRY** entry) {
  if (K3HlpARTFindTicket1(net, excluded, ticket, entry)) return 1;
  if (g_transport.netAt == nullptr) return 0;
  for (u32 i = 0;; ++i) {
    K0Cb* other = g_transport.netAt(i);
    if (other == nullptr) break;
    if (other == net || other->K0CbStatus != 6) continue;
    if (other->K0CbProtocol != KTL_PROT_TCPIP && other->K0CbProtocol != KTL_PROT_TCP) continue;
    if (K3HlpARTFindTicket1(other, nullptr, ticket, entry)) return 1;
  }
  *entry = nullptr;
  return 0;
}

u16 K3HlpARTSetSecurity(K0Cb* net, const K3HlpArtSecurity* record) {
  ARTENTRY* e = nullptr;
  K3HlpARTFind(net, &record->station, &e, 0, 0);
  if (e == nullptr) {
    Log("Setting security on unknown entry! ");
    return 0;
  }
  ART* t = K3HlpARTGetTable(net);
  K3HlpSerializeAccess(t->lock);
  e->security = (e->security & ~record->mask) | (record->value & record->mask);
  if (e->security & K3ART_SEC_CALLS) {
    e->route |= K3ART_ROUTE_VERIFIED;
    if (TicketRouting(t) && e->ticket != nullptr) {
      std::memcpy(e->ticket->ticket, record->ticket, K3HLP_TICKET_LEN);
      bool allZero = true;
      for (u32 i = 0; i < K3HLP_TICKET_LEN && allZero; ++i) allZero = record->ticket[i] == 0;
      e->ticket->empty = allZero ? 1 : 0;
      e->ticket->net = static_cast<u8>(net->K0CbNetNumber);
    }
  }
  u32 flags = e->security;
  K3HlpGiveUpSerialization(t->lock);
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "Setting securityflags 0x%x ", flags);
  K3HlpWriteLogUXX(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "on 0x%lX ",
                   reinterpret_cast<std::uintptr_t>(e));
  return 0;
}

namespace {

// The part of the protocol address area that identifies where a station is.
bool SameArtAddress(u8 protocol, const K3HlpArtAddr& a, const K3HlpArtAddr& b) {
  switch (protocol) {
    case KTL_PROT_NB:
      return std::memcmp(a.nb.immediate, b.nb.immediate, 6) == 0;
    case KTL_PROT_IPX:
      return a.ipx.network == b.ipx.network && std::memcmp(a.ipx.node, b.ipx.node, 6) == 0;
    case KTL_PROT_MEMORY:
      return std::memcmp(a.memory.station, b.memory.station, 6) == 0;
    case KTL_PROT_TCPIP:
      return a.tcpip.ipv4 == b.tcpip.ipv4 && a.tcpip.port == b.tcpip.port;
    case KTL_PROT_TCP:
    case KTL_PROT_IRDA:
    case KTL_PROT_TCPV6:
      return a.tcp.connection == b.tcp.connection;
    default:
      return std::memcmp(a.raw, b.raw, sizeof(a.raw)) == 0;
  }
}

void CopyArtAddress(u8 protocol, K3HlpArtAddr& to, const K3HlpArtAddr& from) {
  if (protocol == KTL_PROT_TCPIP) {
    // The driver's own per-station state stays.
    to.tcpip.ipv4 = from.tcpip.ipv4;
    to.tcpip.port = from.tcpip.port;
  } else {
    to = from;
  }
}

}  // namespace

u8 K3HlpARTLearn(K0Cb* net, const KtlAddr* station, const K3HlpArtAddr* area, u8 command,
                 ARTENTRY** entry) {
  *entry = nullptr;
  ARTENTRY* e = nullptr;
  u8 found = K3HlpARTFind(net, station, &e, 1, 1);
  if (e == nullptr) return 0;
  ART* t = K3HlpARTGetTable(net);
  u8 protocol = net->K0CbProtocol;
  K3HlpSerializeAccess(t->lock);
  bool same = found && SameArtAddress(protocol, e->addr, *area);
  if (found && !same && e->session) {
    K3HlpGiveUpSerialization(t->lock);
    Log("ART: address change refused for an established peer ");
    return 0;
  }
  if (!same) CopyArtAddress(protocol, e->addr, *area);
  if (command == K2BcCmdSessConfig) e->session = 1;
  if (command == K2BcCmdHangUp) e->session = 0;
  K3HlpGiveUpSerialization(t->lock);
  *entry = e;
  return 1;
}

u8 K3HlpARTFilterPacket(const ARTENTRY* entry, const KtlPacketHeader* packet) {
  if (packet->KxPacType & KxPacTySession) {
    Log(" Pass, session packet ");
    return 0;
  }
  if (packet->KxPacRecSeqNo != K2BcCmdCall) return 0;
  if (entry != nullptr && (entry->security & K3ART_SEC_CALLS)) return 0;
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " Packet stopped (Call not allowed) : %i ", 243);
  return 1;
}

void K3HlpARTWriteLog(u8 protocol, const char* text, const K3HlpArtAddr* area) {
  char detail[128] = "";
  char dotted[32];
  switch (protocol) {
    case KTL_PROT_NB: {
      const u8* m = area->nb.immediate;
      std::snprintf(detail, sizeof(detail), "Imm addr : %02X%02X%02X%02X%02X%02X", m[0], m[1], m[2],
                    m[3], m[4], m[5]);
      break;
    }
    case KTL_PROT_IPX: {
      const u8* n = area->ipx.node;
      const u8* m = area->ipx.immediate;
      std::snprintf(
          detail, sizeof(detail),
          "Network : %X, Node %02X%02X%02X%02X%02X%02X, Imm addr %02X%02X%02X%02X%02X%02X",
          area->ipx.network, n[0], n[1], n[2], n[3], n[4], n[5], m[0], m[1], m[2], m[3], m[4],
          m[5]);
      break;
    }
    case KTL_PROT_MEMORY: {
      const u8* s = area->memory.station;
      std::snprintf(detail, sizeof(detail), " Station %02X%02X%02X%02X%02X%02X", s[0], s[1], s[2],
                    s[3], s[4], s[5]);
      break;
    }
    case KTL_PROT_TCPIP:
      Dotted(dotted, sizeof(dotted), area->tcpip.ipv4);
      std::snprintf(detail, sizeof(detail), "IP Address : %s:%04i", dotted,
                    ntohs(area->tcpip.port));
      break;
    case KTL_PROT_TCP:
      if (area->tcp.connection != nullptr) {
        Dotted(dotted, sizeof(dotted), area->tcp.connection->ipv4);
        std::snprintf(detail, sizeof(detail), "IP Address : %s:%04i", dotted,
                      ntohs(area->tcp.connection->port));
      }
      break;
    case KTL_PROT_IRDA:
      std::snprintf(detail, sizeof(detail), "Addr:????");
      break;
    default:
      break;
  }
  char line[256];
  std::snprintf(line, sizeof(line), "\r\n <* %s %s : %s *>", K3HlpProtocolStr(protocol),
                text ? text : "", detail);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, line);
}

void K3HlpARTDump(K0Cb* net) {
  ART* t = K3HlpARTGetTable(net);
  if (t == nullptr) return;
  const char* prot = K3HlpProtocolStr(net->K0CbProtocol);
  char line[256];
  std::snprintf(line, sizeof(line),
                "\r\n<* %s dumping ART table, Max entries : %X Current stamp : %X *>", prot,
                t->entries, t->stamp);
  Log(line);
  for (u16 i = 0; i < t->entries; ++i) {
    const ARTENTRY& e = t->entry[i];
    std::snprintf(line, sizeof(line), "\r\n<* Entry %X: ", i);
    Log(line);
    if (e.net == 0) {
      Log(" <* FREE skipping the rest... *>");
      break;
    }
    const u8* s = e.station;
    std::snprintf(line, sizeof(line),
                  " KtlNet: %X, Station : %02X%02X%02X%02X%02X%02X, Session : %X, Stamp : %04X *>",
                  e.net, s[0], s[1], s[2], s[3], s[4], s[5], e.session, e.stamp);
    Log(line);
    K3HlpARTWriteLog(net->K0CbProtocol, "", &e.addr);
  }
  std::snprintf(line, sizeof(line), "\r\n<* %s End of ART table dump *>", prot);
  Log(line);
}

void K3HlpARTClearFlag(K0Cb* net) {
  ART* t = K3HlpARTGetTable(net);
  if (t == nullptr) return;
  K3HlpSerializeAccess(t->lock);
  for (u16 i = 0; i < t->entries; ++i) {
    ARTENTRY& e = t->entry[i];
    if (!(e.route & K3ART_ROUTE_BCLIST)) continue;
    char dotted[32];
    char line[96];
    Dotted(dotted, sizeof(dotted), e.addr.tcpip.ipv4);
    std::snprintf(line, sizeof(line), "Clearing : %s:%04i", dotted, ntohs(e.addr.tcpip.port));
    Log(line);
    KtlAddr a{};
    a.KtlNet = e.net;
    a.KtlPort = 0;
    std::memcpy(a.KtlStation, e.station, 6);
    if (g_transport.delFromBcTable != nullptr) g_transport.delFromBcTable(&a);
    if (e.partner != nullptr && e.partner->partner == &e) e.partner->partner = nullptr;
    std::memset(static_cast<void*>(&e), 0, sizeof(e));
  }
  K3HlpGiveUpSerialization(t->lock);
}

u16 K3HlpSwapU16(u16 value) {
  return static_cast<u16>((value >> 8) | (value << 8));
}

// ---------------------------------------------------------------------------
// Broadcasts through the level-3 and level-2 procedure calls

void K3HlpSetTransport(const K3HlpTransport* transport) {
  g_transport = transport ? *transport : K3HlpTransport{};
}

const K3HlpTransport* K3HlpGetTransport() {
  return &g_transport;
}

u8 K3HlpSubmitAndWait(DCB* dcb) {
  if (g_transport.submit == nullptr) {
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    return KTLRC_INVALID_COMMAND;
  }
  g_transport.submit(dcb);
  while (__atomic_load_n(&dcb->DCbRetCode, __ATOMIC_ACQUIRE) == KTLRC_PENDING) K3HlpSleep(10);
  return dcb->DCbRetCode;
}

namespace {

u8 CallRemoteProc(u8* record, u16 answers, u16 timeout, u8 tries) {
  DCB dcb{};
  dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  DcbSetU16(&dcb, DCB_POS_ANSWERS_WANTED, answers);
  DcbSetU16(&dcb, DCB_POS_RPC_TIMEOUT, timeout);
  DcbSetU8(&dcb, DCB_POS_RPC_TRIES, tries);
  dcb.DCbBuffer = record;
  return K3HlpSubmitAndWait(&dcb);
}

}  // namespace

u8 K3HlpSetStationSecurity(const u8 packet[564]) {
  u8* record = static_cast<u8*>(K3HlpMemAllocKtlRecord(1128));
  if (record == nullptr) return KTLRC_BAD_BUFFER;
  std::memset(record, 0, 1128);
  std::memcpy(record, packet, 564);
  auto* hdr = reinterpret_cast<KtlPacketHeader*>(record);
  hdr->KxPacDataLen = 538;
  record[offsetof(KtlPacketHeader, KxPacDst)] = 2;
  record[KTL_RPC_ID_POS] = K2PROCID;
  record[KTL_RPC_SUBID_POS] = K2PROCSUBID_SECURITY;
  u8 rc = CallRemoteProc(record, 1, 9, 4);
  kyuFree(&record);
  return rc;
}

void K3HlpBuildWakeUpPacket(u8 packet[133], const u8 hardware[6]) {
  std::memset(packet, 0, 133);
  reinterpret_cast<KtlPacketHeader*>(packet)->KxPacDataLen = 107;
  packet[KTL_RPC_ID_POS] = K3PROCID;
  packet[KTL_RPC_SUBID_POS] = K3PROCSUBID_WAKEUP;
  std::memset(packet + 31, 0xFF, 6);
  for (int i = 0; i < 16; ++i) std::memcpy(packet + 37 + 6 * i, hardware, 6);
}

namespace {

u8 SendWakeUp(const u8 hardware[6], u16 timeout, u8 tries) {
  u8* record = static_cast<u8*>(K3HlpMemAllocKtlRecord(1026));
  if (record == nullptr) return KTLRC_BAD_BUFFER;
  std::memset(record, 0, 1026);
  K3HlpBuildWakeUpPacket(record, hardware);
  u8 rc = CallRemoteProc(record, 1, timeout, tries);
  kyuFree(&record);
  return rc;
}

}  // namespace

u8 K3HlpBroadcastWakeUpPacket(const u8 hardware[6]) {
  return SendWakeUp(hardware, 9, 4);
}

void K3HlpBroadcastWakeUpPacketEx(const u8 (*addresses)[6]) {
  static const u8 kZero[6] = {};
  for (int pass = 0; pass < 2; ++pass)
    for (const u8(*a)[6] = addresses; std::memcmp(*a, kZero, 6) != 0; ++a) SendWakeUp(*a, 1, 1);
}

// ---------------------------------------------------------------------------
// Random numbers: the encryption layer's pool while it runs, else the
// system's random source.

namespace {

bool KelRandom(u8* out, u32 n) {
  KtlGlobals* g = K3HlpGetGlobals();
  return g->kelInited && g_transport.kelRandQ1 != nullptr &&
         g_transport.kelRandQ1(nullptr, out, n) == 1;
}

void SystemRandom(u8* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No system randomness at all: fail closed rather than hand out a
      // predictable value.
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

u32 K3HlpGetRandNum() {
  u32 v = 0;
  if (!KelRandom(reinterpret_cast<u8*>(&v), 4)) SystemRandom(reinterpret_cast<u8*>(&v), 4);
  return v;
}

u32 K3HlpGetRandomNumber() {
  return K3HlpGetRandNum() & 0x7FFF;
}
