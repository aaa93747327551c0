#include "ktl/drivers/ktl_listen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "base/util/own_loopback_ends.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

KtlListenParam* gTable[KTL_LISTEN_TABLE_SIZE];
u32 gHttpListeners = 0;

// Shared listening sockets by port (all under lock 33): the original socket
// and the number of duplicates handed out.
struct SharedPort {
  int fd;
  u32 users;
};
std::map<u16, SharedPort>& Shared() {
  static auto* m = new std::map<u16, SharedPort>();
  return *m;
}
std::map<int, u16>& SharedUsers() {
  static auto* m = new std::map<int, u16>();
  return *m;
}

struct HandOver {
  int fd;
  u32 callerAddr;
  KtlListenParam* param;
  std::uint64_t caller;  // counted from the accept (0: not counted)
};

std::string AddressText(u32 addrN) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addrN, text, sizeof text) == nullptr) text[0] = 0;
  return text;
}

void SetNonBlocking(int fd, bool on) {
  const KtlSocketApi* s = KtlSock();
  int flags = s->fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  s->fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Callers that wait for a listen record still busy with the previous
// hand-over, in the order they came (under lock 33): a record that comes
// free goes to the earliest caller waiting for it, so that callers arriving
// all the time cannot keep one that waits from ever getting it.
struct Waiter {
  u64 order;
  u32 callerAddr;
  const KtlListenParam* want;
};
std::list<Waiter>& Waiters() {
  static auto* w = new std::list<Waiter>();
  return *w;
}
u64 gNextWaiter = 0;

// How long a caller waits for a busy record before it is refused. How many
// wait is bounded by the callers a counted listen takes (the account of
// callers before their login); other listens' callers each wait at most
// this long.
std::atomic<u32> gCallerWaitMs{5000};
// The longest the waiting connections stay in the backlog while callers
// ended to make room are closing.
std::atomic<u32> gRoomWaitMs{500};

// Wakes the waiting callers: a hand-over was taken, a waiter left, a listen
// is stopping.
std::mutex gWakeMutex;
std::condition_variable gWake;
u64 gWakeCount = 0;

void WakeWaiters() {
  {
    std::lock_guard<std::mutex> lock(gWakeMutex);
    ++gWakeCount;
  }
  gWake.notify_all();
}

u64 WakeCount() {
  std::lock_guard<std::mutex> lock(gWakeMutex);
  return gWakeCount;
}

// Waits (lock 33 not held) until a wake after `seen`, at most until `until`.
void WaitForWake(u64 seen, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(gWakeMutex);
  gWake.wait_until(lock, until, [&] { return gWakeCount != seen; });
}

// Under lock 33: whether a caller waiting before `self` (every waiter when
// `self` is not waiting) wants the record.
bool EarlierWaiterWants(const KtlListenParam* record, const std::list<Waiter>::iterator* self) {
  for (auto it = Waiters().begin(); it != Waiters().end(); ++it) {
    if (self != nullptr && it == *self) return false;
    if (it->want == record) return true;
  }
  return false;
}

// Under lock 33: the listen record for a caller among the free ones, or
// (null returned) in `busy` one that would take it once its previous
// hand-over is taken.
KtlListenParam* FindListen(const KtlListenParam* accepting, u32 callerAddr, bool http,
                           KtlListenParam** busy) {
  KtlListenParam* chosen = nullptr;
  KtlListenParam* general = nullptr;
  KtlListenParam* busySpecific = nullptr;
  KtlListenParam* busyGeneral = nullptr;
  for (u32 i = 0; i < KTL_LISTEN_TABLE_SIZE && chosen == nullptr; ++i) {
    KtlListenParam* c = gTable[i];
    if (c == nullptr || c->addrPort != accepting->addrPort || c->state.load() != 1) continue;
    if ((KtlNetIsHttp(c->owner) != 0) != http) continue;
    const bool free = c->checkParams.load() == 0;
    if (accepting->ipv6) {
      KtlListenParam*& slot = free ? general : busyGeneral;
      if (slot == nullptr) slot = c;
      continue;
    }
    bool specific = c->addrIp[0] == callerAddr && callerAddr != 0;
    for (u32 k = 1; !specific && k < 8 && c->addrIp[k] != 0; ++k)
      specific = c->addrIp[k] == callerAddr;
    if (specific) {
      if (free) {
        chosen = c;
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                      "\r\nSocketTCP Incoming connection, specific listen found ");
      } else if (busySpecific == nullptr) {
        busySpecific = c;
      }
      continue;
    }
    if (c->addrIp[0] == 0) {
      KtlListenParam*& slot = free ? general : busyGeneral;
      if (slot == nullptr) slot = c;
    }
  }
  if (chosen == nullptr) chosen = general;
  *busy = busySpecific != nullptr ? busySpecific : busyGeneral;
  return chosen;
}

// A counted caller whose first bytes wait on its connection has sent
// something; while the finder holds them, the host owes it its next step
// (the hand-over to a listening net), so it has not stopped either.
void NoteWaitingCaller(const HandOver* h, bool* sent) {
  if (h->caller == 0 || *sent) return;
  u8 b;
  if (KtlSock()->recv(h->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
  *sent = true;
  KtlCallers().Advance(h->caller, CallerAccount::Progress::kSent);
  KtlCallers().Owes(h->caller, true);
}

void ConnectionFinder(void* argument) {
  HandOver* h = static_cast<HandOver*>(argument);
  KtlListenParam* accepting = h->param;
  // The host's first look at its caller: bytes that came before it (its
  // call, sent while the host was busy or the connection waited in the
  // backlog) are a step it made, owed the host's answer from now on. It is
  // taken before the listen thread takes its next connection, so that a
  // newcomer never makes room by ending a caller whose first step is there
  // but was not looked at yet, nor one whose step waits for its
  // classification.
  bool sent = false;
  NoteWaitingCaller(h, &sent);
  // The listen thread counted this finder under lock 33 and waits for it.
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  // A caller ended to make room while it is classified is not held for the
  // rest of its classification: the loop below closes it.
  const std::uint64_t caller = h->caller;
  int kind = HTTPanalyze(h->fd, h->callerAddr,
                         [caller] { return caller != 0 && KtlCallers().Ending(caller); });
  const char* refusal = nullptr;
  // A caller handed to a TCP line (plain or tunnelling) goes on counted
  // there; every other end of the finder (a connection of a known tunnel,
  // a refusal, a failed classification, a listen that stops) ends its
  // count here.
  bool handedToLine = false;
  bool endedToMakeRoom = false;
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  if (kind >= 0 && accepting->state.load() >= 2) {
    KtlSock()->close(h->fd);
  } else if (kind >= 0) {
    KtlDrvLog(K3LOG_SEV_DEBUG,
              "\r\nSocketTCP Incoming connection, trying to find listening instance, IPaddr %X "
              "port %X ",
              h->callerAddr, accepting->addrPort);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(gCallerWaitMs.load());
    bool waiting = false;
    std::list<Waiter>::iterator self;
    while (true) {
      NoteWaitingCaller(h, &sent);
      if (accepting->state.load() >= 2) {
        KtlSock()->close(h->fd);
        break;
      }
      // A caller ended to make room while it was classified or waits here
      // goes now, not once a listen took it.
      if (h->caller != 0 && KtlCallers().Ending(h->caller)) {
        endedToMakeRoom = true;
        break;
      }
      KtlListenParam* busy = nullptr;
      KtlListenParam* chosen = FindListen(accepting, h->callerAddr, kind != 0, &busy);
      // A caller that came earlier and waits for this record has it first.
      if (chosen != nullptr && EarlierWaiterWants(chosen, waiting ? &self : nullptr)) {
        busy = chosen;
        chosen = nullptr;
      }
      if (chosen != nullptr) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSocketTCP Found index %d waiting for connection ",
                  chosen->index);
        // A tunnel is a caller from its first connection's accept as a
        // plain connection is; a connection of a known tunnel (handed to its
        // record by the classification) counts with that tunnel.
        handedToLine = h->caller != 0;
        chosen->acceptedCaller = handedToLine ? h->caller : 0;
        chosen->acceptedFd = h->fd;
        chosen->callerAddr = h->callerAddr;
        chosen->httpConnection = static_cast<u8>(kind);
        chosen->checkParams = 1;
        // Handed over, its bytes are the line's to read: a plain line's
        // receive thread takes over what the host owes for them (it reads
        // them as the first packet); a tunnel's request is answered by the
        // tunnel, and the finder owes it nothing more.
        if (h->caller != 0 && kind != 0) KtlCallers().Owes(h->caller, false);
        K3HlpGiveUpSerialization(chosen->connectSem);
        break;
      }
      if (busy == nullptr) {
        refusal = "no listening net for it";
        break;
      }
      // The record still holds the previous caller's hand-over: this caller
      // waits until its connect thread has taken it.
      if (!waiting) {
        self = Waiters().insert(Waiters().end(), Waiter{gNextWaiter++, h->callerAddr, busy});
        waiting = true;
      }
      self->want = busy;
      if (std::chrono::steady_clock::now() >= until) {
        refusal = "the listening net took no caller in time";
        break;
      }
      const u64 seen = WakeCount();
      K3HlpGiveUpSerialization(K3SEM_TCPCONN);
      // A record freed without the wake (by a connect thread that does not
      // report it) is still found by the look every 100 ms.
      WaitForWake(
          seen, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      K3HlpSerializeAccess(K3SEM_TCPCONN);
    }
    if (waiting) {
      Waiters().erase(self);
      WakeWaiters();
    }
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  // Refused outside lock 33 (the refusal waits before it closes), but still
  // counted: a listen that stops waits for it.
  if (refusal != nullptr) {
    KtlLogRefusal(refusal, h->callerAddr);
    SocketTCPSendHangupAndClose(h->fd);
  }
  if (endedToMakeRoom) {
    const std::string from = AddressText(h->callerAddr);
    KtlLogSummarised(
        3, "TCP connections closed (their callers ended to make room)", from,
        "TCP connection from " + from + " closed: its caller was ended to make room for another");
    KtlRefuseConnectionNow(h->fd);
  }
  if (!handedToLine && h->caller != 0) KtlCallers().Close(h->caller);
  delete h;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "CF exit ");
  --accepting->finderCount;  // the record may be gone from here on
}

}  // namespace

void KtlLogRefusal(const char* reason, u32 callerAddrN) {
  const std::string from = AddressText(callerAddrN);
  KtlLogSummarised(4, std::string("TCP connections refused (") + reason + ")", from,
                   "TCP connection from " + from + " refused: " + reason);
}

void KtlLogRefusalsEnded() {
  KtlLogSummariesEnded();
}

void KtlRefuseConnectionNow(int fd) {
  u8 packet[26];
  KtlBuildNoMoreSessionPacket(packet);
  const KtlSocketApi* s = KtlSock();
  (void)s->send(fd, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT);
  s->shutdown(fd, SHUT_WR);
  s->close(fd);
}

void KtlListenHandOverTaken(KtlListenParam* param) {
  param->checkParams = 0;
  WakeWaiters();
}

void KtlListenSetCallerWait(u32 ms) {
  gCallerWaitMs = ms;
}

void KtlListenSetRoomWait(u32 ms) {
  gRoomWaitMs = ms;
}

u8 KtlNetIsHttp(const K0Cb* net) {
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP) return 0;
  KtlDrvPart* part = KtlDrvPartFind(net);
  return part != nullptr && part->tcp.useHttp != 0;
}

u32 KtlHttpListenerCount() {
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  u32 n = gHttpListeners;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  return n;
}

int KtlListenSocketAcquire(K0Cb* net, u16 port, u32 address, u8 configured) {
  const KtlSocketApi* s = KtlSock();
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  auto it = port != 0 ? Shared().find(port) : Shared().end();
  if (it != Shared().end()) {
    int fd = s->dup(it->second.fd);
    if (fd >= 0) {
      ++it->second.users;
      SharedUsers()[fd] = port;
    }
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    return fd;
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  int fd = s->socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    net->K0CbHdErr = net->K0CbProtocol == KTL_PROT_TCPIP ? 1904 : 2110;
    net->K0CbProtErr = getlasterror();
    return -1;
  }
  sockaddr_in bound{};
  TCPIPBindAddr(net, fd, port, &bound, address, configured, 1);
  if (net->K0CbHdErr != 0) {
    s->close(fd);
    return -1;
  }
  // A TCP line (plain or HTTP) reports itself open before its listen thread
  // runs: callers queue from now on, so that one told the line is open is
  // not refused meanwhile. A failure shows in the listen thread's own call.
  // The TCP/IP net's socket listens only once a peer is expected.
  if (net->K0CbProtocol != KTL_PROT_TCPIP) s->listen(fd, KTL_LISTEN_BACKLOG);
  if (port == 0) return fd;  // a system-chosen port is this net's alone
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  int user = s->dup(fd);
  if (user >= 0) {
    Shared()[port] = SharedPort{fd, 1};
    SharedUsers()[user] = port;
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  if (user < 0) s->close(fd);
  return user;
}

u16 KtlListenSocketPort(int fd) {
  if (fd < 0) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (KtlSock()->getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

void KtlListenSocketRelease(int fd) {
  if (fd < 0) return;
  const KtlSocketApi* s = KtlSock();
  int last = -1;
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  auto u = SharedUsers().find(fd);
  if (u != SharedUsers().end()) {
    auto it = Shared().find(u->second);
    if (it != Shared().end() && --it->second.users == 0) {
      last = it->second.fd;
      Shared().erase(it);
    }
    SharedUsers().erase(u);
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  s->close(fd);
  if (last >= 0) s->close(last);
}

u8 KtlListenParamInit(KtlListenParam* param) {
  if (::pipe2(param->wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  return 1;
}

void KtlListenParamStop(KtlListenParam* param) {
  param->hangup = 1;
  if (param->wakeFd[1] >= 0) {
    char b = 1;
    (void)!::write(param->wakeFd[1], &b, 1);
  }
  u8 st = param->state.load();
  while (st != 0 && st != 3) {
    K3HlpSleep(10);
    st = param->state.load();
  }
  for (int& fd : param->wakeFd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

u32 KtlListenThreadBegin(KtlListenParam* param) {
  param->state = 4;
  u32 id = K3HlpBeginThread(SocketTCPListenThread, 8192, param);
  if (id == 0xFFFFFFFFu) param->state = 0;
  return id;
}

namespace {

// Accept errors that come from the host's state rather than from the
// socket: the loop pauses and goes on.
bool ShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors of one connection that went wrong before it was accepted (and
// signals): the next accept is tried at once.
bool ConnectionError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN ||
         error == ENONET || error == EHOSTUNREACH || error == ENETUNREACH || error == EPERM ||
         error == ETIMEDOUT;
}

std::string PortText(const KtlListenParam* p) {
  return "port " + std::to_string(ntohs(p->addrPort));
}

void LogAcceptFailure(const KtlListenParam* p, const char* what, int error) {
  KtlLogSummarised(
      4, std::string("TCP listener ") + what + " (" + std::strerror(error) + ")", PortText(p),
      "TCP listener on " + PortText(p) + " " + what + ": " + std::strerror(error) + "; it goes on");
}

// Waits up to ms, woken at once by the owner's wake-up; false on hang-up.

bool Pause(KtlListenParam* p, int ms) {
  pollfd wake{p->wakeFd[0], POLLIN, 0};
  (void)::poll(&wake, 1, ms);
  return !p->hangup.load();
}

// The inode of a socket's file description, to tell sockets apart.
ino_t SocketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A listening socket that no longer accepts (listening again would bind it
// to another port) is replaced by a new socket bound to the same port,
// retried as a TCP line retries a taken port. The new socket takes the old
// one's descriptor number, so its owner's handle stays valid, and the
// port's shared socket's too, so that the other nets on the port take it
// over. True when the listener has a listening socket again.
bool ReopenListenSocket(KtlListenParam* p) {
  const KtlSocketApi* s = KtlSock();
  const u16 port = p->addrPort;
  // Another net on the port may have replaced the shared socket already.
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  auto shared = port != 0 ? Shared().find(port) : Shared().end();
  if (shared != Shared().end() && SocketInode(shared->second.fd) != SocketInode(p->listenFd) &&
      ::dup2(shared->second.fd, p->listenFd) >= 0) {
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    SetNonBlocking(p->listenFd, true);
    return true;
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  if (p->owner == nullptr || port == 0) return false;
  const int fd = s->socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in bound{};
  const u16 hdErr = p->owner->K0CbHdErr;
  TCPIPBindAddr(p->owner, fd, port, &bound, 0, 0, 1);
  const bool ok = p->owner->K0CbHdErr == 0 && s->listen(fd, KTL_LISTEN_BACKLOG) == 0;
  p->owner->K0CbHdErr = hdErr;
  if (ok) {
    K3HlpSerializeAccess(K3SEM_TCPCONN);
    shared = Shared().find(port);
    if (shared != Shared().end()) (void)::dup2(fd, shared->second.fd);
    (void)::dup2(fd, p->listenFd);
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    SetNonBlocking(p->listenFd, true);
    KtlDrvQlog(3, "TCP listener on %s reopened", PortText(p).c_str());
  }
  s->close(fd);
  return ok;
}

}  // namespace

void SocketTCPListenThread(void* argument) {
  KtlListenParam* p = static_cast<KtlListenParam*>(argument);
  const KtlSocketApi* s = KtlSock();
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nSocketTCPListenThread thread started ");
  p->finderCount = 0;
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  bool placed = false;
  for (u32 i = 0; i < KTL_LISTEN_TABLE_SIZE; ++i) {
    if (gTable[i] == nullptr) {
      gTable[i] = p;
      p->index = i;
      placed = true;
      if (KtlNetIsHttp(p->owner)) ++gHttpListeners;
      break;
    }
  }
  if (placed) p->state = 1;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  if (!placed) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Too many TCP listens!! ");
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "SocketTCPListenThread thread stopped \r\n");
    p->state = 3;
    return;
  }
  if (s->listen(p->listenFd, KTL_LISTEN_BACKLOG) != 0) {
    p->error = 2115;
    p->protErr = getlasterror();
    KtlDrvLog(K3LOG_SEV_ERROR, " !! TCP/IRDA pListen failed %x !! ", p->protocol);
  } else {
    p->listening = 1;
    // The listening socket stays non-blocking: nets sharing the port share
    // its file description, and a loser of an accept race must not block.
    SetNonBlocking(p->listenFd, true);
    // A descriptor kept in reserve: while the process is out of descriptors
    // it is given up for one accept, so that the waiting connections are
    // taken and closed instead of filling the backlog for ever.
    int reserve = s->dup(p->listenFd);
    // Pause after a failure that did not go away, growing to a second.
    int pauseMs = 0;
    // Since when a full pool's callers ended to make room have kept the
    // waiting connections in the backlog (see below).
    std::chrono::steady_clock::time_point roomSince{};
    while (!p->hangup.load()) {
      pollfd fds[2] = {{p->listenFd, POLLIN, 0}, {p->wakeFd[0], POLLIN, 0}};
      int n = s->poll(fds, 2, -1);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        LogAcceptFailure(p, "could not wait for callers", error);
        pauseMs = std::min(1000, std::max(100, pauseMs * 2));
        if (!Pause(p, pauseMs)) break;
        continue;
      }
      if (p->hangup.load()) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " pParam->Hangup \r\n");
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      // While a counted net's pool is full and as many callers as may be
      // are still closing after being ended to make room, a newcomer would
      // be refused though room comes back within moments: the waiting
      // connections stay in the backlog until one of those let go, for
      // gRoomWaitMs at most, after which they are taken (and refused) as
      // before, so the listener never stops for them.
      if (p->counted.load() != 0 && KtlCallersOn() &&
          KtlCallers().WaitForRoom(p->counted.load() == 2 ? CallerAccount::Pool::kLoopbackRelay
                                                          : CallerAccount::Pool::kChecked)) {
        const auto now = std::chrono::steady_clock::now();
        if (roomSince == std::chrono::steady_clock::time_point{}) roomSince = now;
        if (now - roomSince < std::chrono::milliseconds(gRoomWaitMs.load())) {
          if (!Pause(p, 5)) break;
          continue;
        }
      } else {
        roomSince = {};
      }
      sockaddr_in caller{};
      socklen_t len = sizeof caller;
      int fd = s->accept(p->listenFd, reinterpret_cast<sockaddr*>(&caller), &len);
      if (fd < 0) {
        const int error = errno;
        if (ConnectionError(error)) continue;
        if (ShortOfResources(error)) {
          LogAcceptFailure(p, "is short of resources", error);
          bool drained = false;
          if ((error == EMFILE || error == ENFILE) && reserve >= 0) {
            s->close(reserve);
            sockaddr_in late{};
            socklen_t lateLen = sizeof late;
            const int waiting =
                s->accept(p->listenFd, reinterpret_cast<sockaddr*>(&late), &lateLen);
            if (waiting >= 0) {
              drained = true;
              KtlLogRefusal("the host is out of descriptors", late.sin_addr.s_addr);
              s->close(waiting);
            }
            reserve = s->dup(p->listenFd);
          }
          if (!drained && !Pause(p, 100)) break;
          continue;
        }
        // The socket itself fails: it is replaced.
        LogAcceptFailure(p, "failed", error);
        pauseMs = std::min(1000, std::max(100, pauseMs * 2));
        if (!Pause(p, pauseMs)) break;
        if (ReopenListenSocket(p) && reserve < 0) reserve = s->dup(p->listenFd);
        continue;
      }
      pauseMs = 0;
      // A reserve given up while descriptors were short is taken again.
      if (reserve < 0) reserve = s->dup(p->listenFd);
      SetNonBlocking(fd, false);
      SocketSetRcvBufSize(p->protocol, fd, 100000);
      SocketSetSndBufSize(p->protocol, fd, 100000);
      SocketSetNoDelay(fd);
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSocketTCPListenThread got call from :0x%X \r\n",
                caller.sin_addr.s_addr);
      // A net that takes only this process's own connections (the portal
      // line's relay tunnels) refuses any other local caller at once.
      if (p->ownEndsOnly.load() != 0 &&
          !own_ends::Known(ntohl(caller.sin_addr.s_addr), ntohs(caller.sin_port))) {
        const std::string from = AddressText(caller.sin_addr.s_addr);
        KtlLogSummarised(4, "TCP connections refused (not a relay tunnel of this host)", from,
                         "TCP connection from " + from + " port " +
                             std::to_string(ntohs(caller.sin_port)) +
                             " refused: not a relay tunnel of this host");
        KtlRefuseConnectionNow(fd);
        continue;
      }
      // A counted net's caller is counted from its first byte: before its
      // classification, which may wait for it.
      std::uint64_t counted = 0;
      if (p->counted.load() != 0 && KtlCallersOn()) {
        const std::string from = AddressText(caller.sin_addr.s_addr);
        const CallerAccount::Admission a =
            KtlCallers().Open(from, true,
                              p->counted.load() == 2 ? CallerAccount::Pool::kLoopbackRelay
                                                     : CallerAccount::Pool::kChecked);
        if (a.id == 0) {
          KtlLogRefusal(a.refusal.c_str(), caller.sin_addr.s_addr);
          KtlRefuseConnectionNow(fd);
          continue;
        }
        KtlLogMadeRoom(a, from);
        counted = a.id;
      }
      HandOver* h = new HandOver{fd, caller.sin_addr.s_addr, p, counted};
      K3HlpSerializeAccess(K3SEM_TCPCONN);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "Start finder thread ");
      ++p->finderCount;
      if (K3HlpBeginThread(ConnectionFinder, 8192, h) == 0xFFFFFFFFu) {
        --p->finderCount;
        K3HlpGiveUpSerialization(K3SEM_TCPCONN);
        KtlDrvLog(K3LOG_SEV_ERROR,
                  "Could not start connection finder thread! Closing socket %d \r\n", fd);
        s->close(fd);
        if (counted != 0) KtlCallers().Close(counted);
        delete h;
        // Threads are short as descriptors are: the next callers wait a little.
        if (!Pause(p, 100)) break;
        continue;
      }
      // The finder releases lock 33 once it runs and has looked at what its
      // caller sent so far.
      K3HlpSerializeAccess(K3SEM_TCPCONN);
      K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    }
    if (reserve >= 0) s->close(reserve);
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "exit loop ");
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  p->state = 2;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  WakeWaiters();
  // Finders use this record; they end within the classification's 2 seconds
  // (those waiting for a busy record end at this wake).
  while (p->finderCount.load() != 0) K3HlpSleep(10);
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  gTable[p->index] = nullptr;
  if (KtlNetIsHttp(p->owner)) --gHttpListeners;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "SocketTCPListenThread thread stopped \r\n");
  p->state = 3;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
}

void SocketTCPSendHangupAndClose(int fd) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                "\r\n TCP No outstanding listen, sending hangup packet ");
  u8 packet[26];
  KtlBuildNoMoreSessionPacket(packet);
  const KtlSocketApi* s = KtlSock();
  if (s->send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet))
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\n TCP SendFailed ");
  K3HlpSleep(100);
  s->close(fd);
}
