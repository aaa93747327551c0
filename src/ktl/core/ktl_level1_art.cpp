// Level 1 and the address resolution tables: KtlUpdateART and
// KtlGetAddrString.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {
constexpr u32 M = K3LOG_MOD_KTL;
void Log(const char* t) {
  K3HlpWriteLog(M, K3LOG_SEV_TRACE, t);
}
}  // namespace

u8 KtlUpdateART(const char* text) {
  KtlStack* s = KtlCur();
  K0Cb* net = nullptr;
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    if (n && n->K0CbProtocol == KTL_PROT_TCPIP && n->K0CbStatus == K0ST_SESSION) net = n;
  }
  if (!net) {
    Log(" KtlUpdateART ");
    Log(" NO K0CB ");
    return 0;
  }
  if (!text) {
    Log(" Clearling list ");
    K3HlpARTClearFlag(net);
    return 1;
  }
  if (!text[0]) return 0;
  // "a.b.c.d:port;0ktl..." - each part at most 80 characters.
  std::string all(text, strnlen(text, 3 * 81));
  size_t colon = all.find(':');
  size_t semi = all.find(';', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || semi == std::string::npos) return 0;
  std::string ip = all.substr(0, colon).substr(0, 80);
  std::string port = all.substr(colon + 1, semi - colon - 1).substr(0, 80);
  std::string addrText = all.substr(semi + 1).substr(0, 80);
  in_addr ipv4{};
  if (inet_pton(AF_INET, ip.c_str(), &ipv4) != 1) return 0;
  KtlAddr addr{};
  if (!StringToKtlAddr(&addr, addrText.c_str())) return 0;
  addr.KtlNet = static_cast<u8>(net->K0CbNetNumber);
  ARTENTRY* e = nullptr;
  if (!K3HlpARTFind(net, &addr, &e, 1, 1)) {
    if (!e) {
      Log("\r\n<* TI No free entries in ART table *>");
    } else {
      e->addr.tcpip.ipv4 = ipv4.s_addr;
      e->addr.tcpip.port = htons(static_cast<u16>(std::atoi(port.c_str())));
      e->route |= K3ART_ROUTE_BCLIST;
      std::memset(e->unused, 0, sizeof(e->unused));
      K3HlpARTWriteLog(KTL_PROT_TCPIP, "KtlUpdateART", &e->addr);
    }
  }
  K1xAddToBcTable(&addr);
  return 1;
}

u8 KtlCallerOfStation(const KtlAddr* address, std::uint64_t* caller) {
  *caller = 0;
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(address, &net);
  // A datagram's source is whatever its sender wrote.
  if (net && (net->K0CbProtocol == KTL_PROT_TCPIP || net->K0CbProtocol == KTL_PROT_IPX))
    return K3ART_CALLERS_UNCHECKED;
  if (!net || net->K0CbProtocol != KTL_PROT_TCP) return K3ART_CALLERS_BY_SESSION;
  // A TCP line's receiver links a packet's station to its connection before
  // it passes the packet on, and the connection's end unlinks it: a station
  // no connection holds sent this on a connection that has ended since (or
  // one the table had no room for, which no answer could reach).
  // The link is read once, under the table's lock: the connection's end
  // may unlink it at any moment.
  const K3HlpArtConn* c = K3HlpARTConnectionOf(net, address);
  if (c == nullptr) return K3ART_CALLERS_ENDED;
  const u8 how = c->callers.load();
  if (how == K3ART_CALLERS_BY_LINE) {
    *caller = c->caller.load();
    if (*caller != 0) return how;
    // The connection's count ended: its login and its end each say which
    // before they clear the caller.
    const u8 now = c->callers.load();
    return now == K3ART_CALLERS_BY_LINE ? K3ART_CALLERS_ENDED : now;
  }
  return how;
}

std::uint64_t KtlCallerOfPacket(K0Cb* net, const u8* packet) {
  if (!KtlCallersOn() || net->K0CbProtocol != KTL_PROT_TCP || (packet[1] & KxPacTyLongHdr) == 0)
    return 0;
  KtlAddr from{};
  std::memcpy(from.KtlStation, packet + 20, 6);
  const K3HlpArtConn* c = K3HlpARTConnectionOf(net, &from);
  if (c == nullptr) return 0;
  return c->callers.load() == K3ART_CALLERS_BY_LINE ? c->caller.load() : 0;
}

void KtlGetAddrString(const KtlAddr* address, char* buffer) {
  buffer[0] = 0;
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(address, &net);
  if (!net) return;
  u8 p = net->K0CbProtocol;
  if (p != KTL_PROT_IPX && p != KTL_PROT_TCPIP && p != KTL_PROT_TCP) return;
  ARTENTRY* e = nullptr;
  if (!K3HlpARTFind(net, address, &e, 0, 0) || !e) return;
  const u8* b = nullptr;
  switch (p) {
    case KTL_PROT_IPX: {
      const u8* n = e->addr.ipx.node;
      std::sprintf(buffer, "%X:%02X%02X%02X%02X%02X%02X", e->addr.ipx.network, n[0], n[1], n[2],
                   n[3], n[4], n[5]);
      return;
    }
    case KTL_PROT_TCPIP:
      b = reinterpret_cast<const u8*>(&e->addr.tcpip.ipv4);
      break;
    default:
      if (!e->addr.tcp.connection) return;
      b = reinterpret_cast<const u8*>(&e->addr.tcp.connection->ipv4);
      break;
  }
  std::sprintf(buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}
