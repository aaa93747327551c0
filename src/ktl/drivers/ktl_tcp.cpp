// The TCP line driver (protocol 11, with the IrDA and IPv6 wrappers 12 and
// 13): KTL packets back to back on TCP streams, a carriage return between
// packets as heartbeat. A calling net has one connection; a listening net
// takes up to K0CbTpMaxInCount connections through the shared listener.
#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_packet_reader.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

KtlTcpNet* Tcp(K0Cb* net) {
  return KtlDrvPartOf(net)->tcpNet;
}

std::atomic<bool> gGuardGuests{false};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Dotted text of an address in network order.
void AddressText(u32 addrN, char* text, size_t size) {
  if (inet_ntop(AF_INET, &addrN, text, static_cast<socklen_t>(size)) == nullptr) text[0] = 0;
}

}  // namespace

void KtlTcpGuardGuestConnections(bool on) {
  gGuardGuests = on;
}

bool KtlTcpGuestConnectionsGuarded() {
  return gGuardGuests.load();
}

void KtlTcpGuestEvent(const KtlAddr* station, KtlGuestEvent event) {
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(station, &net);
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP || KtlDrvPartFind(net) == nullptr) return;
  KtlTcpNet* t = Tcp(net);
  if (t == nullptr || t->calling || t->conns == nullptr || t->setupTimeoutMs == 0) return;
  ARTENTRY* e = nullptr;
  if (!K3HlpARTFind(net, station, &e, 0, 0) || e == nullptr) return;
  if (t->http != nullptr) {
    KtlHttpGuestEvent(net, e->addr.tcp.connection, event);
    return;
  }
  auto* tp = reinterpret_cast<KtlTPData*>(e->addr.tcp.connection);
  if (tp == nullptr || tp < t->conns || tp >= t->conns + t->maxInCount) return;
  switch (event) {
    case KtlGuestEvent::kOpened:
      ++tp->openSessions;
      tp->setupDeadlineMs = 0;
      break;
    case KtlGuestEvent::kLoggedIn: {
      tp->loggedIn = 1;
      // A guest logged in on a connection whose lines were left out: from
      // here on they are written, with its address.
      if (!tp->linesInFull.exchange(1)) {
        char from[INET_ADDRSTRLEN] = {};
        AddressText(tp->head.ipv4, from, sizeof from);
        KtlDrvQlog(3,
                   "TCP connection from %s (its earlier lines left out) carries a guest that "
                   "logged in",
                   from);
      }
      tp->setupDeadlineMs = 0;
      // What the connection carries from now on is a guest's.
      tp->head.callers = K3ART_CALLERS_NONE;
      KtlCallerLoggedIn(tp->head.caller.exchange(0));
      break;
    }
    case KtlGuestEvent::kClosed:
      // The last session of a guest that did not log in: the connection has
      // the set-up time again for its next session.
      if (tp->openSessions.load() > 0 && --tp->openSessions == 0 && !tp->loggedIn.load())
        tp->setupDeadlineMs = NowMs() + t->setupTimeoutMs;
      break;
  }
}

u16 KtlTcpListenPort(K0Cb* net) {
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP || KtlDrvPartOf(net) == nullptr) return 0;
  KtlTcpNet* t = Tcp(net);
  return t != nullptr && t->listen.listening.load() != 0 ? t->listenPort.load() : 0;
}

namespace {

u8 GlopFlags(K0Cb* net) {
  KtlStack* stack = KtlStackOf(net);
  return stack != nullptr && stack->glop != nullptr ? stack->glop->Flags : 1;
}

bool IsSessionPacket(const u8* p) {
  return (p[1] & KxPacTySession) != 0;
}

// Writes the whole packet; false on failure.
bool WriteAll(int fd, const u8* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = KtlSock()->send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Writes what the socket takes without waiting: the bytes written, and
// whether the connection failed (anything but a full socket).
size_t WriteSome(int fd, const u8* data, size_t n, bool* failed) {
  size_t done = 0;
  *failed = false;
  while (done < n) {
    ssize_t r = KtlSock()->send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      *failed = true;
      break;
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

// The most a listening net keeps for one connection whose socket is full.
constexpr size_t kMostUnsent = 256 * 1024;

// Writes what the connection's socket did not take before
// (packet lock held); false when the connection failed. A connection that
// has closed has nothing left to write.
bool FlushUnsent(KtlTPData* tp) {
  if (tp->unsent.empty()) return true;
  const int fd = tp->fd.load();
  if (fd < 0) {
    tp->unsent.clear();
    return true;
  }
  bool failed = false;
  const size_t done = WriteSome(fd, tp->unsent.data(), tp->unsent.size(), &failed);
  tp->unsent.erase(tp->unsent.begin(), tp->unsent.begin() + static_cast<long>(done));
  if (failed) tp->unsent.clear();
  if (tp->unsent.empty() && tp->dropped != 0) {
    K3HlpWriteLogU16(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                     "\r\n<* TP connection takes packets again, %u dropped *>",
                     static_cast<u16>(std::min<u32>(tp->dropped, 0xFFFF)));
    tp->dropped = 0;
  }
  return !failed;
}

void TCPSend(K0Cb* net, KtlTcpNet* t, KtlTPData* tp, const u8* data, u16 length) {
  int fd = tp->fd.load();
  if (fd < 0) return;
  if (!t->calling) {
    // One send thread serves every guest of a listening net: it never waits
    // for a connection whose peer does not read (its socket full), which
    // would stop what goes to all the others. What the socket does not take
    // at once waits in the connection's own queue, written in order as its
    // socket has room; beyond kMostUnsent (a peer that reads nothing) a
    // packet is dropped whole, so that the stream stays packet by packet and
    // the transport sends again what it needs.
    bool failed = !FlushUnsent(tp);
    if (!failed && !tp->unsent.empty()) {
      if (tp->unsent.size() + length > kMostUnsent)
        ++tp->dropped;
      else
        tp->unsent.insert(tp->unsent.end(), data, data + length);
      return;
    }
    size_t done = 0;
    if (!failed) done = WriteSome(fd, data, length, &failed);
    if (failed) {
      tp->running = 0;
      return;
    }
    if (done < length) {
      tp->unsent.assign(data + done, data + length);
      t->anyUnsent = true;
    }
    return;
  }
  if (!WriteAll(fd, data, length)) {
    tp->running = 0;
    net->K0CbHdErrSend = 2118;
    net->K0CbSndProtErr = getlasterror();
    KtlDrvQlog(3, "Socket write(%d, %d)=%d error=%d", fd, length, -1, errno);
  }
}

// Writes what the connections' sockets did not take before (packet lock
// held).
void FlushAllUnsent(KtlTcpNet* t) {
  bool left = false;
  for (u32 i = 0; t->conns != nullptr && i < t->maxInCount; ++i) {
    KtlTPData& c = t->conns[i];
    if (c.unsent.empty()) continue;
    if (!FlushUnsent(&c)) c.running = 0;
    left = left || !c.unsent.empty();
  }
  t->anyUnsent = left;
}

void SendToAll(K0Cb* net, KtlTcpNet* t, const u8* data, u16 length) {
  if (t->own.running.load()) TCPSend(net, t, &t->own, data, length);
  for (u32 i = 0; t->conns != nullptr && i < t->maxInCount; ++i)
    if (t->conns[i].running.load()) TCPSend(net, t, &t->conns[i], data, length);
}

// Where a packet goes: to every connection, to one, or nowhere (a session
// packet for a station this net does not know).
enum class Route { kAll, kOne, kNone };

Route RouteOf(K0Cb* net, KtlTcpNet* t, const u8* p, KtlTPData** target) {
  KtlPacketHeader h;
  std::memcpy(&h, p, sizeof h);
  static const u8 kZero[6] = {0};
  if (std::memcmp(h.KxPacDst.KtlStation, kZero, 6) == 0) return Route::kAll;
  ARTENTRY* e = nullptr;
  KtlTPData* found = nullptr;
  if (K3HlpARTFind(net, &h.KxPacDst, &e, 1, 0) && e != nullptr && e->addr.tcp.connection != nullptr)
    found = reinterpret_cast<KtlTPData*>(e->addr.tcp.connection);
  if (found != nullptr && found->running.load()) {
    *target = found;
    return Route::kOne;
  }
  // A packet for a station this net does not know (never shown, or whose
  // connection has ended: an answer to a call that came just before its
  // connection closed) goes to the one peer of a calling net, never to
  // every guest of a server net, where a newcomer would take another
  // caller's answer for its own.
  if (t->calling && t->own.running.load()) {
    *target = &t->own;
    return Route::kOne;
  }
  return Route::kNone;
}

// Writes what the socket takes at once, without waiting; the bytes written.
size_t WriteNow(int fd, const u8* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = KtlSock()->send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Set on a net's send thread: what it sends goes through its own loop.
thread_local bool t_onSendThread = false;

// With the packet lock held and the packet in the slot: a packet for one
// connection is written on the calling thread when the socket takes it at
// once, which spares the hand-off to the send thread and back. True when it
// went whole (the slot is empty again). A part written leaves the rest in the
// slot for that connection; nothing written leaves the packet as it was. The
// send thread then writes the rest and reports its failure as it always does.
bool SendInline(K0Cb* net, KtlTcpNet* t) {
  if (t_onSendThread || t->http != nullptr || t->packet == nullptr || t->packetBad ||
      t->packetLen == 0 || t->postPending || t->packetTarget != nullptr || t->hangup.load() ||
      net->K0CbHdErr != 0 || net->K0CbHdErrSend != 0 || net->K0CbStatus != K0ST_SESSION)
    return false;
  KtlTPData* target = nullptr;
  if (RouteOf(net, t, t->packet, &target) != Route::kOne) return false;
  const int fd = target->fd.load();
  if (fd < 0 || !target->unsent.empty()) return false;
  const size_t done = WriteNow(fd, t->packet, t->packetLen);
  if (done == 0) return false;
  t->lastInlineMs = NowMs();
  if (done < t->packetLen) {
    t->packet += done;
    t->packetLen = static_cast<u16>(t->packetLen - done);
    t->packetTarget = target;
    return false;
  }
  t->packet = nullptr;
  t->packetLen = 0;
  return true;
}

// Stations one connection counted as a caller before its login may link.
constexpr u16 kStationsPerCaller = 2;

// A packet from a station that has no address-table entry: it is held to the
// same call permission as a station whose entry lacks it.
bool NoEntryFilter(const u8* p) {
  return !IsSessionPacket(p) && p[7] == K2BcCmdCall;
}

// Links the sending station to the connection the packet came in on. A
// station in session stays on its own connection: a packet on another
// connection that claims its station is refused (false), so one guest cannot
// re-point another guest's entry and receive its data.
}  // namespace

bool KtlTcpLinkPeer(K0Cb* net, K3HlpArtConn* conn, const u8* p) {
  KtlPacketHeader h;
  std::memcpy(&h, p, sizeof h);
  ARTENTRY* e = nullptr;
  if (!IsSessionPacket(p)) {
    // A connection counted as a caller before its login links at most
    // kStationsPerCaller stations: a guest speaks from one, and no stranger
    // can take the table's entries (those in session are never reused) from
    // the guests that come after it.
    if (conn->callers.load() == K3ART_CALLERS_BY_LINE &&
        !K3HlpARTFind(net, &h.KxPacSrc, &e, 1, 0) &&
        K3HlpARTCountConnection(net, conn) >= kStationsPerCaller) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                    "\r\n<* TP further station of a caller before its login: packet refused *>");
      return false;
    }
    u8 found = K3HlpARTFind(net, &h.KxPacSrc, &e, 1, 1);
    if (e == nullptr) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\n<* TP No free entries in ART table *>");
      return true;
    }
    if (found && e->session && e->addr.tcp.connection != conn) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                    "\r\n<* TP station in session on another connection: packet refused *>");
      return false;
    }
    if (!found) {
      e->security &= ~0x04u;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Added to ART table");
    }
    e->addr.tcp.connection = conn;
    if (h.KxPacRecSeqNo == K2BcCmdHangUp) e->session = 0;
    if (h.KxPacRecSeqNo == K2BcCmdSessConfig) e->session = 1;
  }
  return true;
}

bool KtlTcpFiltered(K0Cb* net, const u8* p) {
  KtlPacketHeader h;
  std::memcpy(&h, p, sizeof h);
  ARTENTRY* e = nullptr;
  if (K3HlpARTFind(net, &h.KxPacSrc, &e, 1, 0) == 0 || e == nullptr) return NoEntryFilter(p);
  return K3HlpARTFilterPacket(e, &h) != 0;
}

void KtlTcpPostConnectionLost(K0Cb* net, K3HlpArtConn* conn) {
  ART* art = net->K0CbArtTcp;
  if (art == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                  "\r\nKTLTCPRecvThread: K0CbTppAddressTable freed!!!");
    return;
  }
  // Collect under the table lock, post outside it (the post takes lock 5).
  struct Lost {
    u8 net;
    u8 station[6];
  };
  Lost* lost = new Lost[art->entries];
  u32 n = 0;
  K3HlpSerializeAccess(art->lock);
  for (u32 i = 0; i < art->entries; ++i) {
    ARTENTRY& e = art->entry[i];
    if (e.net == 0 || e.addr.tcp.connection != conn) continue;
    lost[n].net = e.net;
    std::memcpy(lost[n].station, e.station, 6);
    ++n;
    e.net = 0;
    e.session = 0;
    e.addr.tcp.connection = nullptr;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nTCP index %d freed ", static_cast<int>(i));
  }
  K3HlpGiveUpSerialization(art->lock);
  // Every station of the connection, in session or still setting one up:
  // its sessions (a listen that took its call included) cannot go on.
  for (u32 i = 0; i < n; ++i) {
    K3HlpWriteLogStrPU8Hex(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                           " TP generating hangup packet for station : ", lost[i].station, 6);
    // Reported as the stack's own call: level 2 serves the hang-up of a
    // station's sessions only for that, never for a packet off the line.
    if (net->K0CbStatus == K0ST_SESSION) KTL1ConnLostPost(net, lost[i].station, 0);
  }
  delete[] lost;
}

namespace {

// A calling line whose peer went (hung up, or the line broke) has nobody
// left to answer: the sessions and calls of its peer's station end now
// rather than after their own time-outs. Whichever of the line's threads
// sees the end first reports it, before the net's end is reported (the
// net's owner may hang it up from that report, and then the other thread
// finds a hang-up). A hang-up of this side ends them itself.
void ReportPeerLost(K0Cb* net, KtlTcpNet* t) {
  std::lock_guard<std::mutex> guard(t->peerLostLock);
  if (t->peerLostReported || !t->own.hasPeer || t->hangup.load()) return;
  t->peerLostReported = true;
  KTL1ConnLostPost(net, t->own.peerStation, 0);
}

// A reader waiting for receive-ring room stops at the hang-up.
bool TcpHungUp(void* arg) {
  return static_cast<KtlTcpNet*>(arg)->hangup.load() != 0;
}

// A connection's reader waiting for receive-ring room stops also when its
// connection was shut down (its caller ended, its set-up time over): what
// the connection holds comes back without waiting for the ring.
struct ReaderOf {
  KtlTcpNet* t;
  KtlTPData* tp;
};
bool ConnectionStopped(void* arg) {
  const auto* r = static_cast<const ReaderOf*>(arg);
  return r->t->hangup.load() != 0 || r->tp->shutDown.load() != 0;
}

bool OtherConnectionOpen(KtlTcpNet* t, KtlTPData* self) {
  for (u32 i = 0; t->conns != nullptr && i < t->maxInCount; ++i)
    if (&t->conns[i] != self && t->conns[i].fd.load() >= 0) return true;
  return false;
}

void TCPRecvThread(void* argument) {
  KtlTPData* tp = static_cast<KtlTPData*>(argument);
  K0Cb* net = tp->owner;
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpNet* t = Tcp(net);
  if (tp->linesInFull.load()) KtlDrvQlog(3, "Started Receive Thread");
  K3HlpSetHighPrty();
  const u32 size = static_cast<u32>(t->maxPacket) + 65636;
  u8* buffer = new u8[size];
  KtlPacketReader reader(t->maxPacket);
  reader.LogEnd(tp->linesInFull.load() != 0);
  bool first = true;
  bool sentAnything = false;
  bool endNet = false;
  bool peerEnded = false;
  ReaderOf self{t, tp};
  while (net->K0CbStatus == K0ST_SESSION && net->K0CbHdErr < 2 && net->K0CbHdErrSend < 2 &&
         !t->hangup.load()) {
    int n = reader.Next(net, tp->fd.load(), buffer, t->maxPacket);
    if (n <= 0) {
      if (t->hangup.load()) break;
      peerEnded = true;
      endNet =
          t->calling || t->conns == nullptr || (t->maxInCount <= 10 && !OtherConnectionOpen(t, tp));
      if (endNet) {
        net->K0CbHdErr = 2117;
        net->K0CbProtErr = getlasterror();
      } else {
        KtlDrvLog(K3LOG_SEV_DEBUG,
                  "TCP Session ended (NoMoreSessionPost skipped) Prot Err=%u Err=%u  Snd Prot "
                  "Err=%u Snd Err=%u ",
                  net->K0CbProtErr, net->K0CbHdErr, net->K0CbSndProtErr, net->K0CbHdErrSend);
        if (t->maxInCount <= 10) KTL0DelStationAsName(net);
      }
      break;
    }
    // The caller's first packet: what the finder held for it is read now.
    // A call goes on to level 2, which answers it (or keeps it waiting for
    // a listen, or drops it): the host owes it that answer meanwhile, so a
    // call the host is slow to take is not judged as one that stopped.
    // Anything else, and bytes that follow, are no progress of their own:
    // only a step they carry counts.
    const std::uint64_t firstOf = sentAnything ? 0 : tp->head.caller.load();
    if (!sentAnything) {
      // Its caller has sent something: it is no longer the idle kind that
      // makes room first.
      sentAnything = true;
      if (firstOf != 0) KtlCallers().Advance(firstOf, CallerAccount::Progress::kSent);
    }
    u32 len = K3HlpConvertKTLPacket(net, buffer, 1, size);
    const bool call = len != KTL_PACKET_BAD && len >= 1 && KtlIsCallPacket(buffer, len);
    if (firstOf != 0 && !call) KtlCallers().Owes(firstOf, false);
    if (len == KTL_PACKET_BAD || len < 1) continue;
    if (first) {
      first = false;
      {
        std::lock_guard<std::mutex> guard(t->peerLostLock);
        std::memcpy(tp->peerStation, buffer + 20, 6);
        tp->hasPeer = 1;
      }
      KtlPostUserTCP(1, tp->peerStation, net);
    }
    const bool linked = KtlTcpLinkPeer(net, &tp->head, buffer) && !KtlTcpFiltered(net, buffer);
    if (firstOf != 0 && call) KtlCallers().Owes(firstOf, linked);
    if (!linked) continue;
    // A full ring holds this reader (and through TCP the sender) instead of
    // losing a packet the stream delivered.
    K0cRecvPostStream(net, buffer, len, ConnectionStopped, &self);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceive thread ended @0x%lx ",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tp)));
  tp->running = 0;
  delete[] buffer;
  // The connection no longer counts; what its calls hold goes with them. A
  // call of it that level 2 has yet to serve is dropped (it would count
  // nowhere).
  u8 byLine = K3ART_CALLERS_BY_LINE;
  tp->head.callers.compare_exchange_strong(byLine, K3ART_CALLERS_ENDED);
  const std::uint64_t counted = tp->head.caller.exchange(0);
  if (counted != 0) KtlCallers().Close(counted);
  if (!t->calling) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Listen mode ");
    KtlTcpPostConnectionLost(net, &tp->head);
    // The send thread writes under the packet lock: close under it too.
    K3HlpSerializeAccess(t->packetSem);
    int fd = tp->fd.exchange(-1);
    tp->unsent.clear();
    tp->dropped = 0;
    if (fd >= 0) {
      const bool log = tp->linesInFull.load() != 0;
      if (log) KtlDrvQlog(3, "Closing socket %d", fd);
      KTLTCPCloseConnection(fd, log);
    }
    K3HlpGiveUpSerialization(t->packetSem);
  }
  if (t->calling) ReportPeerLost(net, t);
  if (tp->hasPeer) {
    KtlPostUserTCP(2, tp->peerStation, net);
    char peer[INET_ADDRSTRLEN] = {};
    AddressText(tp->head.ipv4, peer, sizeof peer);
    if (tp->linesInFull.load())
      KtlDrvQlog(3, "KtlPostUserTCP CMD_TCP_HANGUP: the TCP connection with %s ended (%s)", peer,
                 peerEnded ? "hung up by the peer" : "closed by this side");
    std::lock_guard<std::mutex> guard(t->peerLostLock);
    tp->hasPeer = 0;
    std::memset(tp->peerStation, 0, 6);
  }
  tp->threadRunning = 0;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  // Reported once this thread is out of the net: the report may hang the net
  // up on this thread, which waits for every driver thread of the net and
  // frees the net's driver state (so nothing of it is touched after this).
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

bool StartRecvThread(K0Cb* net, KtlTPData* tp) {
  tp->threadRunning = 1;
  KtlDrvThreadEnter(net);
  if (K3HlpBeginThread(TCPRecvThread, 8192, tp) == 0xFFFFFFFFu) {
    KtlDrvThreadLeave(net);
    tp->threadRunning = 0;
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
    return false;
  }
  return true;
}

void FillOwnStation(K0Cb* net, u32 localHost) {
  u32 a = htonl(localHost);
  std::memcpy(net->K0CbOwnStation, &a, 4);
  std::memcpy(net->K0CbSecondStation, &a, 4);
  u8 flags = GlopFlags(net);
  if (flags & 0x08)
    for (int i = 0; i < 4; ++i) net->K0CbSecondStation[i] ^= K3HlpGetRandomNumber() & 0xFF;
  if (K3HlpGetPrivateProfileBOOL("KTL", "UseRndIp", 1) == 1 || (flags & 0x01) == 0 ||
      (flags & 0x04) != 0)
    for (int i = 0; i < 4; ++i) net->K0CbOwnStation[i] ^= K3HlpGetRandomNumber() & 0xFF;
}

// Connects with the optional time-out; a hang-up stops the wait. Sets send
// error 2114 (protocol error = socket error, 9998 on time-out) on failure.
void doconnect(K0Cb* net, KtlTcpNet* t, int fd, const sockaddr_in* to) {
  const KtlSocketApi* s = KtlSock();
  const u32 timeout = KtlDrvPartOf(net)->tcp.connectTimeout;
  KtlDrvLog(K3LOG_SEV_DEBUG, " TCP before pConnect to 0x%X ", to->sin_addr.s_addr);
  KtlDrvQlog(3, "Connect socket %d", fd);
  int flags = s->fcntl(fd, F_GETFL, 0);
  s->fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = s->connect(fd, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    u32 waited = 0;
    err = ETIMEDOUT;
    while (!t->hangup.load()) {
      pollfd p{fd, POLLOUT, 0};
      int n = s->poll(&p, 1, 100);
      if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        s->getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        err = soerr;
        break;
      }
      waited += 100;
      if (timeout != 0 && waited >= timeout * 1000) {
        net->K0CbHdErrSend = 2114;
        net->K0CbSndProtErr = 9998;
        KtlDrvQlog(3, "Closing TCP socket %d due to timeout.", fd);
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " TimeOut has shut down the socket ");
        s->fcntl(fd, F_SETFL, flags);
        return;
      }
    }
  }
  s->fcntl(fd, F_SETFL, flags);
  if (err != 0) {
    net->K0CbHdErrSend = 2114;
    net->K0CbSndProtErr = static_cast<u16>(err);
    KtlDrvLog(K3LOG_SEV_ERROR, "\r\nConnect failed! Error code=%d ", err);
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP after pConnect ");
}

void SetPeerFields(K0Cb* net, const u8* text, u32 addrN, u16 portN) {
  if (text != nullptr) {
    size_t n = 0;
    while (n < 32 && text[n] > 0x20) ++n;
    std::memcpy(net->K0CbPeerText, text, n);
    net->K0CbPeerText[n] = 0;
  }
  net->K0CbPeerIpv4 = addrN;
  net->K0CbPeerPort = portN;
}

// Shuts a connection down (its receive thread then ends it). The receive
// thread closes a socket under the packet lock: the socket is shut down under
// it, so that a closed number is never touched.
void ShutDownConnection(KtlTcpNet* t, KtlTPData& c) {
  K3HlpSerializeAccess(t->packetSem);
  const int fd = c.fd.load();
  if (fd >= 0) KtlSock()->shutdown(fd, SHUT_RDWR);
  K3HlpGiveUpSerialization(t->packetSem);
}

void LogEndedToMakeRoom(const char* from) {
  KtlLogSummarised(3, "TCP connections closed (their callers ended to make room)", from,
                   std::string("TCP connection from ") + from +
                       " closed: its caller was ended to make room for another");
}

// Closes the connections whose guest has not opened its session in time,
// and those whose caller was ended to make room for another caller (looked
// for only after a caller was ended).
void CloseLateConnections(KtlTcpNet* t) {
  const long long now = NowMs();
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  const bool lookForEnded = ended != t->endedSeen;
  t->endedSeen = ended;
  for (u32 i = 0; i < t->maxInCount; ++i) {
    KtlTPData& c = t->conns[i];
    if (c.fd.load() < 0) continue;
    char from[INET_ADDRSTRLEN] = {};
    const std::uint64_t caller = c.head.caller.load();
    if (lookForEnded && caller != 0 && !c.shutDown.load() && KtlCallers().Ending(caller) &&
        !c.shutDown.exchange(1)) {
      AddressText(c.head.ipv4, from, sizeof from);
      LogEndedToMakeRoom(from);
      ShutDownConnection(t, c);
      continue;
    }
    long long deadline = c.setupDeadlineMs.load();
    if (deadline == 0 || now < deadline || c.loggedIn.load()) continue;
    if (!c.setupDeadlineMs.compare_exchange_strong(deadline, 0)) continue;
    c.shutDown = 1;
    AddressText(c.head.ipv4, from, sizeof from);
    KtlCallerTimedOut(caller, "set-up");
    const std::string seconds = std::to_string(t->setupTimeoutMs / 1000);
    KtlLogSummarised(
        4, "TCP connections closed (no guest session set up within " + seconds + " seconds)", from,
        std::string("TCP connection from ") + from + " closed: no guest session set up within " +
            seconds + " seconds");
    ShutDownConnection(t, c);
  }
}

void ListenLoop(K0Cb* net, KtlTcpNet* t) {
  KtlListenParam& lp = t->listen;
  if (!KtlTcpListenPrepare(net, t)) return;
  K3HlpSerializeAccess(lp.connectSem);
  if (KtlListenThreadBegin(&lp) == 0xFFFFFFFFu) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
    net->K0CbHdErr = 2104;
    net->K0CbStatus = K0ST_FAILED;
  } else {
    while (true) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " TCP Waiting for connect sem ");
      t->connectThreadDone = 1;
      // A guarded net looks at its connections' set-up times between callers.
      bool signalled = true;
      if (t->setupTimeoutMs != 0)
        signalled = K3HlpSerializeAccessTimo(lp.connectSem, 250) != 0;
      else
        K3HlpSerializeAccess(lp.connectSem);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nTCP Connect sem cleared ");
      if (net->K0CbHdErr != 0 || t->hangup.load() || lp.state.load() == 3) break;
      if (t->setupTimeoutMs != 0) {
        CloseLateConnections(t);
        KtlLogRefusalsEnded();
      }
      if (!signalled || lp.checkParams.load() == 0) continue;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " TCP Checking for params ");
      int fd = lp.acceptedFd.exchange(-1);
      u32 caller = lp.callerAddr;
      const std::uint64_t counted = lp.acceptedCaller.exchange(0);
      KtlListenHandOverTaken(&lp);
      KtlTPData* free = nullptr;
      for (u32 i = 0; i < t->maxInCount; ++i)
        if (t->conns[i].fd.load() < 0 && !t->conns[i].threadRunning.load()) {
          free = &t->conns[i];
          break;
        }
      char from[INET_ADDRSTRLEN] = {};
      char reason[96];
      if (free == nullptr) {
        std::snprintf(reason, sizeof reason, "all %u connections are in use", t->maxInCount);
        KtlLogRefusal(reason, caller);
        KtlRefuseConnectionNow(fd);
        if (counted != 0) KtlCallers().Close(counted);
        continue;
      }
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP Connect running ");
      if (t->maxInCount <= 10 && net->K0CbStatus != K0ST_SESSION) {
        net->K0CbStatus = K0ST_SESSION;
        SetPeerFields(net, nullptr, caller, 0);
        K0cReportAside(net, K0cListenPost, TcpHungUp, t);
        if (t->hangup.load()) {
          KtlSock()->close(fd);
          break;
        }
      }
      // A caller ended to make room while it was being classified or handed
      // over is closed here: the look for ended callers above has passed it.
      if (counted != 0 && KtlCallers().Ending(counted)) {
        AddressText(caller, from, sizeof from);
        LogEndedToMakeRoom(from);
        KtlRefuseConnectionNow(fd);
        KtlCallers().Close(counted);
        continue;
      }
      AddressText(caller, from, sizeof from);
      // A few connections a second have their lines in full; the others'
      // are counted (a stream of connections cannot rotate the log away).
      const bool lines = KtlConnectionLinesInFull(from);
      if (counted != 0 && lines)
        KtlDrvQlog(3,
                   "TCP connection from %s accepted (%u callers from that address before "
                   "their login)",
                   from, KtlCallers().CallersFrom(from));
      free->linesInFull = lines ? 1 : 0;
      free->head.ipv4 = caller;
      free->head.caller = counted;
      free->head.callers = counted != 0 ? K3ART_CALLERS_BY_LINE : K3ART_CALLERS_BY_SESSION;
      free->shutDown = 0;
      free->openSessions = 0;
      free->loggedIn = 0;
      free->setupDeadlineMs = t->setupTimeoutMs != 0 ? NowMs() + t->setupTimeoutMs : 0;
      free->fd = fd;
      free->running = 1;
      if (!StartRecvThread(net, free)) {
        net->K0CbHdErr = 2104;
        net->K0CbStatus = K0ST_FAILED;
        break;
      }
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nKTLTCPRecvThread started. Index %d socket %d ", free->index,
                fd);
    }
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP Asking connect thread to stop ");
  KtlListenParamStop(&lp);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP connect thread stopped ");
  int pending = lp.acceptedFd.exchange(-1);
  if (pending >= 0) KtlSock()->close(pending);
  const std::uint64_t counted = lp.acceptedCaller.exchange(0);
  if (counted != 0) KtlCallers().Close(counted);
  K3HlpSemFreeZero(&lp.connectSem);
}

void TCPConnectThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlDrvPart* part = KtlDrvPartOf(net);
  KtlTcpNet* t = part->tcpNet;
  KtlDrvQlog(3, "Started Connect Thread");
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  const bool listening = !t->calling;
  // The open report (or its failure) goes out once this thread is out of
  // the net: an owner may hang the net up from the report, served on this
  // very thread, and the hang-up waits until the net's threads are gone.
  bool report = false;
  do {
    KtlIpPort local{};
    u32 localN = 0;
    u8 configured = TCPGetAddr(net, part->tcp.localText, t->recvPortN, &local, &localN);
    if (net->K0CbHdErr != 0) break;
    FillOwnStation(net, local.addr);
    if (listening) {
      u32 bindAddr = local.addr;
      t->listenFd = KtlListenSocketAcquire(net, t->recvPortN, bindAddr, configured);
      if (t->listenFd < 0) {
        if (net->K0CbHdErr == 0) net->K0CbHdErr = 2110;
        net->K0CbStatus = K0ST_FAILED;
        report = true;
        break;
      }
      t->listenPort = KtlListenSocketPort(t->listenFd);
      ListenLoop(net, t);
      break;
    }
    // Calling.
    int fd = KtlSock()->socket(AF_INET, SOCK_STREAM, 0);
    KtlDrvLog(K3LOG_SEV_DEBUG, "TCPConnect socket %d ", fd);
    if (fd < 0) {
      net->K0CbHdErr = 2110;
      net->K0CbProtErr = getlasterror();
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Socket failed");
      net->K0CbStatus = K0ST_FAILED;
      report = true;
      break;
    }
    t->own.fd = fd;
    {
      std::lock_guard<std::mutex> guard(t->peerLostLock);
      t->peerLostReported = false;
    }
    // The host opened this line itself: its calls count no caller.
    t->own.head.callers = K3ART_CALLERS_NONE;
    sockaddr_in bound{};
    u16 bindPort = K3HlpGetPrivateProfileBOOL("TCP", "BindToRecvPort", 0) == 1 ? t->recvPortN : 0;
    TCPIPBindAddr(net, fd, bindPort, &bound, local.addr, configured, 1);
    if (net->K0CbHdErr != 0) {
      net->K0CbStatus = K0ST_FAILED;
      report = true;
      break;
    }
    t->connectThreadDone = 1;
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP before GetIPAddrFromName ");
    KtlIpPort remote{};
    GetIPAddrFromName(part->tcp.remoteText, &remote, t->sendPortN, 1);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCP after GetIPAddrFromName ");
    if (remote.addr == 0) {
      net->K0CbHdErrSend = 2113;
    } else {
      t->own.head.ipv4 = htonl(remote.addr);
      t->own.head.port = remote.port;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = remote.port;
      to.sin_addr.s_addr = htonl(remote.addr);
      doconnect(net, t, fd, &to);
    }
    if (net->K0CbHdErrSend == 0) SocketSetNoDelay(fd);
    if (!t->hangup.load()) {
      if (net->K0CbHdErr == 0 && net->K0CbHdErrSend < 2) {
        t->own.running = 1;
        SetPeerFields(net, part->tcp.remoteText, t->own.head.ipv4, t->own.head.port);
        net->K0CbStatus = K0ST_SESSION;
        if (!StartRecvThread(net, &t->own)) {
          net->K0CbHdErr = 2104;
          net->K0CbStatus = K0ST_FAILED;
        }
      } else {
        net->K0CbStatus = K0ST_FAILED;
      }
      report = true;
    }
  } while (false);
  t->connectThreadDone = 1;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nConnectThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  K0cLeaveAndReport(net, KtlDrvThreadLeave, report ? K0cListenPost : nullptr);
}

void TCPSendThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpNet* t = Tcp(net);
  const u16 heartbeat = KtlDrvPartOf(net)->tcp.heartbeat;
  KtlDrvQlog(3, "Started Send Thread");
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  static const u8 kHeartbeat[1] = {'\r'};
  t_onSendThread = true;
  bool endNet = false;
  const long long beatMs = heartbeat * 1000LL;
  // What connections' sockets did not take is tried again this often until
  // it went.
  constexpr long long kUnsentMs = 20;
  long long nextBeat = NowMs() + beatMs;
  while (true) {
    bool got = true;
    const bool flushing = t->anyUnsent.load();
    long long waitMs = heartbeat != 0 ? std::max(0LL, nextBeat - NowMs()) : -1;
    if (flushing) waitMs = waitMs < 0 ? kUnsentMs : std::min(waitMs, kUnsentMs);
    if (waitMs >= 0)
      got = K3HlpSerializeAccessTimo(t->sendSem, static_cast<u32>(waitMs)) != 0;
    else
      K3HlpSerializeAccess(t->sendSem);
    if (t->hangup.load() || net->K0CbHdErr != 0 || net->K0CbHdErrSend >= 2) {
      endNet = net->K0CbHdErrSend >= 2;
      break;
    }
    if (!got) {
      if (flushing) {
        K3HlpSerializeAccess(t->packetSem);
        FlushAllUnsent(t);
        K3HlpGiveUpSerialization(t->packetSem);
      }
      if (heartbeat == 0 || NowMs() < nextBeat) continue;
      // A packet written on a calling thread is traffic too: the heartbeat
      // comes a whole period after the last packet, wherever it was written.
      const long long since = NowMs() - t->lastInlineMs.load();
      if (since >= 0 && since < beatMs) {
        nextBeat = NowMs() + beatMs - since;
        continue;
      }
    }
    nextBeat = NowMs() + beatMs;
    K3HlpSerializeAccess(t->packetSem);
    const bool post = t->postPending;
    t->postPending = false;
    bool beat = t->packet == nullptr && !post;
    if (beat) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "<HB>");
      SendToAll(net, t, kHeartbeat, 1);
    } else if (t->packet == nullptr) {
      // Only the post of a packet written on a calling thread.
    } else if (t->packetTarget != nullptr) {
      if (t->packetTarget->running.load())
        TCPSend(net, t, t->packetTarget, t->packet, t->packetLen);
    } else if (t->packetBad) {
      // Nothing of a packet that has no wire form went out: a calling net
      // fails the send as a failed write does (the net ends once this
      // thread is out of it); a listening net drops it.
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                    "\r\n<* TP packet without wire form, not sent *>");
      if (t->calling) net->K0CbHdErrSend = 2118;
    } else {
      const u8* p = t->packet;
      KtlTPData* target = nullptr;
      switch (RouteOf(net, t, p, &target)) {
        case Route::kAll:
          SendToAll(net, t, p, t->packetLen);
          break;
        case Route::kOne:
          TCPSend(net, t, target, p, t->packetLen);
          break;
        case Route::kNone:
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                        "\r\n<* TP session send, station not in ART, dropped *>");
          break;
      }
    }
    t->packet = nullptr;
    t->packetLen = 0;
    t->packetBad = false;
    t->packetTarget = nullptr;
    K3HlpGiveUpSerialization(t->packetSem);
    if (!beat && net->K0CbHdErrSend == 0) K0cSendPost(net);
    if (net->K0CbHdErrSend >= 2) {
      // No send post comes for a failed send: the thread ends now.
      endNet = true;
      break;
    }
  }
  // A calling line whose write failed has lost its peer as much as one
  // whose peer hung up.
  if (endNet && t->calling) ReportPeerLost(net, t);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  // Out of the net first, as the receive thread (its report may hang the net up).
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

u16 TCPStart(K0Cb* net, u8 calling) {
  KtlTcpNet* t = Tcp(net);
  KtlDrvQlog(3, "Start");
  t->calling = calling;
  t->sendSem = K3HlpSemAlloc();
  t->packetSem = K3HlpSemAlloc();
  t->hangupSem = K3HlpSemAlloc();
  t->packet = nullptr;
  if (t->sendSem == 0 || t->packetSem == 0 || t->hangupSem == 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "SemAllocate(s) failed");
    net->K0CbHdErr = 2103;
  }
  if (!calling) net->K0CbStatus = 4;
  if (net->K0CbHdErr == 0) {
    K3HlpSerializeAccess(t->sendSem);
    K3HlpSerializeAccess(t->hangupSem);
    if (KtlDrvPartOf(net)->tcp.useHttp) {
      KtlHttpStart(net, calling);
    } else {
      K3HlpBeginK0CbThreadWithSem(TCPConnectThread, 8192, net);
      if (net->K0CbHdErr == 0) K3HlpBeginK0CbThreadWithSem(TCPSendThread, 8192, net);
    }
  }
  if (net->K0CbHdErr != 0) {
    t->connectThreadDone = 1;
    net->K0CbStatus = K0ST_FAILED;
  }
  return 0;
}

}  // namespace

bool KtlTcpListenPrepare(K0Cb* net, KtlTcpNet* t) {
  KtlListenParam& lp = t->listen;
  // The open report goes out from a thread out of the net: its owner may
  // hang the net up from it, and the hang-up waits for this thread.
  if (t->maxInCount > 10) {
    net->K0CbStatus = K0ST_SESSION;
    K0cReportAside(net, K0cListenPost, TcpHungUp, t);
  }
  lp.protocol = net->K0CbProtocol;
  lp.listenFd = t->listenFd;
  lp.addrIp[0] = 0;
  lp.addrPort = t->recvPortN;
  lp.owner = net;
  // The portal's line takes only the relay tunnels of this process, and
  // their callers are counted apart from other local callers.
  lp.counted = t->setupTimeoutMs == 0 ? 0 : (KtlDrvPartOf(net)->tcp.relayTunnels != 0 ? 2 : 1);
  lp.ownEndsOnly = KtlDrvPartOf(net)->tcp.relayTunnels != 0 ? 1 : 0;
  lp.connectSem = K3HlpSemAlloc();
  if (lp.connectSem == 0 || !KtlListenParamInit(&lp)) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Alloc error");
    net->K0CbHdErr = 2128;
    net->K0CbStatus = K0ST_FAILED;
    return false;
  }
  return true;
}

bool KtlTcpHangingUp(const K0Cb* net) {
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP) return false;
  const KtlDrvPart* part = KtlDrvPartFind(net);
  return part != nullptr && part->tcpNet != nullptr && part->tcpNet->hangup.load() != 0;
}

void KtlTcpConnect(K0Cb* net, int fd, const sockaddr_in* to) {
  doconnect(net, Tcp(net), fd, to);
}

u16 KTLTCPOpenP() {
  return SocketLoad(KTL_PROT_TCP);
}
void KTLTCPCloseP() {
  SocketUnload(KTL_PROT_TCP);
}
u16 KTLIRDAOpenP() {
  return SocketLoad(KTL_PROT_IRDA);
}
void KTLIRDACloseP() {
  SocketUnload(KTL_PROT_IRDA);
}
u16 KTLTV6OpenP() {
  return SocketLoad(KTL_PROT_TCPV6);
}
void KTLTV6CloseP() {
  SocketUnload(KTL_PROT_TCPV6);
}

u16 KTLTCPOpenCb(K0Cb* net) {
  KtlDrvQlog(3, "OpenCb");
  KtlDrvPart* part = KtlDrvPartOf(net);
  KtlTcpNet* t = new KtlTcpNet();
  part->tcpNet = t;
  part->threads = 0;
  part->sessionConfigCapable = 1;
  net->K0CbLongHeaders = 1;
  t->recvPortN = htons(part->tcp.recvPort);
  t->sendPortN = htons(part->tcp.sendPort);
  t->maxInCount = part->tcp.maxInCount == 0 ? 200 : part->tcp.maxInCount;
  if (gGuardGuests.load() && t->maxInCount > 10) {
    u32 seconds = K3HlpGetPrivateProfileInt("TCP", "GuestSetupTimeoutSeconds", 20);
    t->setupTimeoutMs = (seconds == 0 ? 20 : seconds) * 1000u;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "pTP->K0CbTpMaxInCount : %i ", t->maxInCount);
  t->conns = new KtlTPData[t->maxInCount];
  for (u32 i = 0; i < t->maxInCount; ++i) {
    t->conns[i].owner = net;
    t->conns[i].index = static_cast<int>(i);
  }
  t->own.owner = net;
  // The address table holds the entries of every connection record, so
  // that no connected station loses its entry to another one: a caller
  // before its login links at most kStationsPerCaller stations.
  u32 entries = std::max<u32>(100, std::min<u32>(kStationsPerCaller * t->maxInCount, 0xFFFF));
  net->K0CbArtTcp = K3HlpARTAlloc(static_cast<u16>(entries), 0);
  if (net->K0CbArtTcp == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Alloc error");
    net->K0CbHdErr = 2128;
    return 0;
  }
  u16 manual = K3HlpGetPrivateProfileInt("TCP", "Max_Packet_Size", 0);
  if (manual == 0) manual = part->tcp.packetSize;
  if (manual != 0) {
    net->MaxPacketLen = manual;
    t->maxPacket = manual;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* TP Packet size manually set to 0x%x bytes *>", manual);
  } else {
    t->maxPacket = KTL_TCP_MAX_PACKET;
    net->MaxPacketLen = KTL_TCP_MAX_PACKET;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* TP Max packet lenght set to 0x%x bytes *>",
              KTL_TCP_MAX_PACKET);
  }
  net->ReadMaxPacketLen = net->MaxPacketLen;
  return 0;
}

u16 KTLTCPListen(K0Cb* net) {
  return TCPStart(net, 0);
}
u16 KTLTCPCall(K0Cb* net) {
  return TCPStart(net, 1);
}

u16 KTLTCPSend(K0Cb* net, void* packet, u16 length) {
  KtlTcpNet* t = Tcp(net);
  K3HlpSerializeAccess(t->packetSem);
  u32 room = length > net->MaxPacketLen ? length : net->MaxPacketLen;
  u32 wire = K3HlpConvertKTLPacket(net, packet, 0, room);
  t->packet = static_cast<u8*>(packet);
  t->packetLen = wire == KTL_PACKET_BAD ? 0 : static_cast<u16>(wire);
  t->packetBad = wire == KTL_PACKET_BAD;
  // Counted before the hang-up flag is read: a hang-up that set the flag
  // after this count waits for the send to end before it frees the net.
  ++t->inlineSenders;
  if (!SendInline(net, t)) {
    K3HlpGiveUpSerialization(t->sendSem);
    K3HlpGiveUpSerialization(t->packetSem);
    --t->inlineSenders;
    return 0;
  }
  K3HlpGiveUpSerialization(t->packetSem);
  // Further packets in the send ring are a burst: the send thread takes them.
  if (!K0cSentInline(net)) {
    K3HlpSerializeAccess(t->packetSem);
    t->postPending = true;
    K3HlpGiveUpSerialization(t->sendSem);
    K3HlpGiveUpSerialization(t->packetSem);
  }
  --t->inlineSenders;
  return 0;
}

u16 KTLTCPHangUp(K0Cb* net) {
  KtlTcpNet* t = Tcp(net);
  if (t == nullptr) return 0;
  t->hangup = 1;
  K0cWakeRecvRoom(net);
  KtlDrvQlog(3, "Hangup");
  if (t->sendSem) K3HlpGiveUpSerialization(t->sendSem);
  if (t->listen.connectSem) K3HlpGiveUpSerialization(t->listen.connectSem);
  if (t->http != nullptr) KTLHTTPHangUp(net);
  u32 waited = 0;
  while (!t->connectThreadDone.load() && KtlDrvThreadCount(net) > 0) {
    K3HlpSleep(10);
    waited += 10;
    if (t->listen.connectSem && waited % 100 == 0) K3HlpGiveUpSerialization(t->listen.connectSem);
  }
  // Wake the receive threads; the sockets are closed once no thread uses them.
  const KtlSocketApi* s = KtlSock();
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nKTLTCPCloseConnection,");
  if (t->own.fd.load() >= 0) s->shutdown(t->own.fd.load(), SHUT_RDWR);
  for (u32 i = 0; i < t->maxInCount; ++i)
    if (t->conns[i].fd.load() >= 0) s->shutdown(t->conns[i].fd.load(), SHUT_RDWR);
  if (t->hangupSem) K3HlpGiveUpSerialization(t->hangupSem);
  u32 steps = 0;
  while (KtlDrvThreadCount(net) != 0) {
    if (t->sendSem) K3HlpGiveUpSerialization(t->sendSem);
    if (t->listen.connectSem) K3HlpGiveUpSerialization(t->listen.connectSem);
    K3HlpSleep(20);
    if (++steps % 250 == 0) K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "&%& ");
  }
  // A send on a calling thread that began before the hang-up (also one that
  // level 0 or 1 began and that has not reached this driver yet): its socket
  // is shut down, so it ends at once.
  while (t->inlineSenders.load() != 0 || K0cSendsInside(net) != 0) K3HlpSleep(1);
  while (KtlDnsLookupsInProgress() != 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "#!# ");
    K3HlpSleep(50);
  }
  int fd = t->own.fd.exchange(-1);
  if (fd >= 0) KTLTCPCloseConnection(fd);
  t->own.running = 0;
  for (u32 i = 0; i < t->maxInCount; ++i) {
    fd = t->conns[i].fd.exchange(-1);
    if (fd >= 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nKTLTCPCloseConnection index %d ", i);
      KTLTCPCloseConnection(fd);
    }
  }
  if (t->listenFd >= 0) KtlListenSocketRelease(t->listenFd);
  t->listenFd = -1;
  K3HlpSemFreeZero(&t->sendSem);
  K3HlpSemFreeZero(&t->packetSem);
  K3HlpSemFreeZero(&t->hangupSem);
  net->K0CbHdErr = 0;
  net->K0CbHdErrSend = 0;
  net->K0CbProtErr = 0;
  net->K0CbSndProtErr = 0;
  return 0;
}

u16 KTLTCPCloseCb(K0Cb* net) {
  KtlDrvQlog(3, "CloseCb");
  KtlDrvPart* part = KtlDrvPartFind(net);
  if (part == nullptr) return 0;
  if (net->K0CbArtTcp != nullptr) K3HlpARTFree(net->K0CbArtTcp);
  net->K0CbArtTcp = nullptr;
  if (part->tcpNet != nullptr) {
    KtlHttpFree(net);
    delete[] part->tcpNet->conns;
    delete part->tcpNet;
    part->tcpNet = nullptr;
  }
  KtlDrvPartRelease(net);
  return 0;
}

u16 KTLTCPSetSecFlag(K0Cb* net, const K3HlpArtSecurity* record) {
  return K3HlpARTSetSecurity(net, record);
}
u16 KTLIRDASetSecFlag(K0Cb* net, const K3HlpArtSecurity* record) {
  return K3HlpARTSetSecurity(net, record);
}

u32 KtlConnServerWorstLoad() {
  KtlDrvQlog(1, "KtlConnServerWorstLoad");
  return 0;
}
