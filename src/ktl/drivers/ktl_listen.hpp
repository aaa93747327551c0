// The shared TCP listener: several nets may listen on one TCP port (TCP line
// nets with and without HTTP tunnelling, the TCP side of TCP/IP nets, listens
// for particular callers). Each listening net owns a listen parameter record
// and runs one listen thread; every accepted connection goes to a short-lived
// connection finder that classifies it (plain KTL or HTTP) and hands it to the
// right waiting net through the process-wide listener table. A connection
// nobody wants gets the no-more-session packet and is closed.
//
// Nets that listen on the same port share one listening socket (each holds a
// duplicate of it); the port is bound without SO_REUSEPORT, so another
// process cannot bind it and take part of the connections.
#pragma once

#include <atomic>
#include <functional>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

constexpr u32 KTL_LISTEN_TABLE_SIZE = 100;
constexpr int KTL_LISTEN_BACKLOG = 16;

struct KtlListenParam {
  u32 index = 0;
  u8 protocol = 0;
  std::atomic<u8> httpConnection{0};  // handed-over HTTP caller: 1 single-, 2 multi-socket client
  u16 connectSem = 0;                 // the owner waits on it; the finder releases it
  int listenFd = -1;
  std::atomic<u8> state{0};  // 1 running, 2 stopping, 3 stopped, 4 started, not yet running
  std::atomic<u8> listening{0};  // 1 once the socket takes callers
  u8 irda = 0;
  u8 ipv6 = 0;
  std::atomic<u8> hangup{0};
  u32 error = 0;
  u32 protErr = 0;
  std::atomic<int> acceptedFd{-1};
  std::atomic<u32> checkParams{0};
  u32 addrIp[8] = {0};  // caller addresses (network order); first 0: any caller
  u16 addrPort = 0;     // network order
  u32 callerAddr = 0;
  K0Cb* owner = nullptr;
  std::atomic<u32> finderCount{0};
  // The net counts its callers before their login (the engine's guarded
  // lines): each accepted connection is a caller from its accept on, handed
  // over with its socket (acceptedCaller, 0: not counted; 2: counted in the
  // pool of the portal's relay tunnels).
  std::atomic<u8> counted{0};
  // The net takes only connections this process opened to it (the portal
  // line and its relay tunnels): any other caller is refused at its accept.
  std::atomic<u8> ownEndsOnly{0};
  std::atomic<std::uint64_t> acceptedCaller{0};
  int wakeFd[2] = {-1, -1};  // the owner writes to wake the accept wait
};

// A bound listening-capable socket for the port (network order): a new socket
// bound with TCPIPBindAddr, or a duplicate of the socket another net of this
// process listens on for that port. -1 on failure (error in the net). Port
// 0 lets the system choose a free port for this net alone (never shared).
int KtlListenSocketAcquire(K0Cb* net, u16 port, u32 address, u8 configured);
// Closes a socket from KtlListenSocketAcquire.
void KtlListenSocketRelease(int fd);
// The port (host order) a socket is bound to; 0 when it is not bound.
u16 KtlListenSocketPort(int fd);

// Prepares the record's wake-up; 0 on failure.
u8 KtlListenParamInit(KtlListenParam* param);
// Asks the listen thread to stop and waits until it has (state 3 or never
// started), then frees the wake-up.
void KtlListenParamStop(KtlListenParam* param);

// The listen thread (argument: the record), started with K3HlpBeginThread.
void SocketTCPListenThread(void* param);
// Starts the listen thread on the record so that KtlListenParamStop also
// waits for a thread that has not run yet; 0xFFFFFFFF when it cannot start.
u32 KtlListenThreadBegin(KtlListenParam* param);
// The owner has taken the handed-over connection (acceptedFd): the record is
// free for the next caller, and callers waiting for it are woken. A caller
// that finds the record it belongs to still busy waits for this (at most a
// few seconds) instead of being refused.
void KtlListenHandOverTaken(KtlListenParam* param);
// How long such a caller waits before it is refused (ms; tests shorten it).
void KtlListenSetCallerWait(u32 ms);
// How long at most a counted listener leaves new connections in its backlog
// while its full pool's callers ended to make room are closing (ms, 500;
// tests change it).
void KtlListenSetRoomWait(u32 ms);
// Logs the refusal of a TCP caller (address in network order) with the
// reason: the first of a reason from an address in full, "TCP connection
// from A refused: reason"; its repeats of the next 10 seconds in one line,
// "TCP connections refused (reason): N more from A in the last M s".
void KtlLogRefusal(const char* reason, u32 callerAddrN);
// Logs the summaries of repeated refusals whose 10 seconds have passed (for
// a thread that wakes now and then, so a last burst is not left unlogged).
void KtlLogRefusalsEnded();
// Sends the no-more-session packet on a socket, waits 100 ms and closes it.
void SocketTCPSendHangupAndClose(int fd);
// Sends the no-more-session packet as far as the socket takes it at once
// and closes the socket without waiting (a thread that serves other
// callers refuses this way).
void KtlRefuseConnectionNow(int fd);
// Classification of a new connection: 0 plain KTL, 1 or 2 HTTP, -1 failed.
// Without HTTP listeners it is 0 at once; with them the first bytes are
// looked at (at most 2 seconds; a silent caller is disconnected).
int HTTPanalyze(int fd, u32 callerAddr);
// The same; while it waits for the first bytes, `givenUp` is asked every
// 100 ms, and a connection given up is classified plain at once.
int HTTPanalyze(int fd, u32 callerAddr, const std::function<bool()>& givenUp);
// Number of registered listens of nets with HTTP tunnelling.
u32 KtlHttpListenerCount();
// Whether a net is an HTTP-tunnelling TCP line net.
u8 KtlNetIsHttp(const K0Cb* net);
