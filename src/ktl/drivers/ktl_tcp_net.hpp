// Running state of a TCP line net, shared by the plain TCP line code and the
// HTTP tunnel that runs inside the same driver.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ktl/core/ktl_types.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/kyu/kyu.hpp"

struct KtlHttpTunnel;  // the HTTP tunnel of a net (ktl_http.cpp)

constexpr u16 KTL_TCP_MAX_PACKET = 40986;

// One TCP connection of a net.
struct KtlTPData {
  K3HlpArtConn head{};  // remote address and port (network order); first: the ART links here
  u8 peerStation[6] = {0};
  u8 hasPeer = 0;
  std::atomic<int> fd{-1};
  std::atomic<u32> running{0};
  std::atomic<u8> threadRunning{0};
  K0Cb* owner = nullptr;
  int index = -1;  // -1: the calling side's own connection
  // A guest that has not logged in (listening nets that guard their guests):
  // the time (steady clock, milliseconds) by which the connection must carry
  // an open guest session, 0 while one is open or once a guest logged in;
  // the guest sessions open on it; whether a guest logged in on it.
  std::atomic<long long> setupDeadlineMs{0};
  std::atomic<int> openSessions{0};
  std::atomic<u8> loggedIn{0};
  // Shut down once (its caller was ended to make room, or its set-up time
  // is over).
  std::atomic<u8> shutDown{0};
  // Its lines (accepted, ended, closed) are written in full; a connection
  // among many from its address has them left out and counted until a
  // guest logs in on it.
  std::atomic<u8> linesInFull{1};
  // A listening net's send thread never waits for one connection: what its
  // socket did not take at once, written in order before anything else goes
  // to it (under the packet lock; bounded), and the packets dropped beyond
  // that bound.
  std::vector<u8> unsent;
  u32 dropped = 0;
};

struct KtlTcpNet {
  u8 calling = 0;
  std::atomic<u8> hangup{0};
  std::atomic<u8> connectThreadDone{0};
  u16 sendSem = 0, packetSem = 0, hangupSem = 0;
  u8* packet = nullptr;
  u16 packetLen = 0;
  bool packetBad = false;  // the packet has no wire form
  // The rest of a packet the calling thread wrote in part: it goes as it is
  // to this connection (null: the send thread routes the packet itself).
  KtlTPData* packetTarget = nullptr;
  // A packet went whole on the calling thread and the send ring holds more:
  // the send thread asks the core for the next one.
  bool postPending = false;
  // Sends under way on calling threads (a hang-up waits for them) and when
  // the last one wrote (steady clock, milliseconds: the heartbeat counts it).
  std::atomic<int> inlineSenders{0};
  std::atomic<long long> lastInlineMs{0};
  // Some connection holds bytes its socket did not take (the send thread
  // looks to write them soon, not only when a packet comes).
  std::atomic<bool> anyUnsent{false};
  u16 recvPortN = 0, sendPortN = 0;  // network order
  u16 maxPacket = KTL_TCP_MAX_PACKET;
  u32 maxInCount = 200;
  KtlTPData own;
  // A calling line's peer station was reported lost (once, by whichever of
  // its threads saw the connection end first); the lock also covers the
  // peer's station on `own`, which the receive thread sets and clears.
  std::mutex peerLostLock;
  bool peerLostReported = false;
  KtlTPData* conns = nullptr;
  KtlListenParam listen;
  int listenFd = -1;
  std::atomic<u16> listenPort{0};  // the port listenFd is bound to (host order)
  KtlHttpTunnel* http = nullptr;   // with use HTTP
  // Guarding of guests that have not logged in (0: off): the time a
  // connection has to open its guest session. A guarded net counts each
  // connection as a caller before its login (ktl/hlp/k3hlp_callers.hpp).
  u32 setupTimeoutMs = 0;
  // The account's count of callers ended to make room when the connect
  // thread last looked for connections of such callers.
  std::uint64_t endedSeen = 0;
};

// Links the sending station of a received packet to the connection it came
// in on (false: the station is in session on another connection and the
// packet is refused).
bool KtlTcpLinkPeer(K0Cb* net, K3HlpArtConn* conn, const u8* packet);
// Whether the address table's filter drops a received packet.
bool KtlTcpFiltered(K0Cb* net, const u8* packet);
// Frees the address-table entries linked to a connection and posts a
// connection-lost packet for each station that had a session on it.
void KtlTcpPostConnectionLost(K0Cb* net, K3HlpArtConn* conn);
// Connects with the net's connect time-out (send error 2114 on failure).
void KtlTcpConnect(K0Cb* net, int fd, const sockaddr_in* to);
// Fills the net's listen parameters for its listen socket and allocates the
// connect semaphore; a net taking more than ten callers is in session from
// here on. False (error 2128, net failed) when the allocation fails.
bool KtlTcpListenPrepare(K0Cb* net, KtlTcpNet* t);
// Whether the TCP line net is being hung up (false for any other net).
bool KtlTcpHangingUp(const K0Cb* net);
