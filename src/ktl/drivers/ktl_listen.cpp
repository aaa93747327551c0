#include "ktl/drivers/ktl_listen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_sock.hpp"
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
};

void SetNonBlocking(int fd, bool on) {
  const KtlSocketApi* s = KtlSock();
  int flags = s->fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  s->fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void ConnectionFinder(void* argument) {
  HandOver* h = static_cast<HandOver*>(argument);
  KtlListenParam* accepting = h->param;
  // The listen thread counted this finder under lock 33 and waits for it.
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  int kind = HTTPanalyze(h->fd, h->callerAddr);
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  if (kind >= 0) {
    if (accepting->state.load() >= 2) {
      KtlSock()->close(h->fd);
    } else {
      KtlDrvLog(K3LOG_SEV_DEBUG,
                "\r\nSocketTCP Incoming connection, trying to find listening instance, IPaddr %X "
                "port %X ",
                h->callerAddr, accepting->addrPort);
      KtlListenParam* chosen = nullptr;
      KtlListenParam* general = nullptr;
      bool http = kind != 0;
      for (u32 i = 0; i < KTL_LISTEN_TABLE_SIZE && chosen == nullptr; ++i) {
        KtlListenParam* c = gTable[i];
        if (c == nullptr || c->checkParams.load() != 0 || c->addrPort != accepting->addrPort ||
            c->state.load() != 1)
          continue;
        if ((KtlNetIsHttp(c->owner) != 0) != http) continue;
        if (accepting->ipv6) {
          if (general == nullptr) general = c;
          continue;
        }
        if (c->addrIp[0] == h->callerAddr && h->callerAddr != 0) {
          chosen = c;
          break;
        }
        for (u32 k = 1; k < 8 && c->addrIp[k] != 0; ++k)
          if (c->addrIp[k] == h->callerAddr) chosen = c;
        if (chosen != nullptr) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                        "\r\nSocketTCP Incoming connection, specific listen found ");
          break;
        }
        if (c->addrIp[0] == 0 && general == nullptr) general = c;
      }
      if (chosen == nullptr) chosen = general;
      if (chosen == nullptr) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                      "\r\nSocketTCP Unable to find anyone for connection! ");
        SocketTCPSendHangupAndClose(h->fd);
      } else {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSocketTCP Found index %d waiting for connection ",
                  chosen->index);
        chosen->acceptedFd = h->fd;
        chosen->callerAddr = h->callerAddr;
        chosen->httpConnection = static_cast<u8>(kind);
        chosen->checkParams = 1;
        K3HlpGiveUpSerialization(chosen->connectSem);
      }
    }
  }
  --accepting->finderCount;
  delete h;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "CF exit ");
}

}  // namespace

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
    while (!p->hangup.load()) {
      pollfd fds[2] = {{p->listenFd, POLLIN, 0}, {p->wakeFd[0], POLLIN, 0}};
      int n = s->poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " Retcode < 0 \r\n");
        break;
      }
      if (p->hangup.load()) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " pParam->Hangup \r\n");
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      sockaddr_in caller{};
      socklen_t len = sizeof caller;
      int fd = s->accept(p->listenFd, reinterpret_cast<sockaddr*>(&caller), &len);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " Retcode < 0 \r\n");
        break;
      }
      SetNonBlocking(fd, false);
      SocketSetRcvBufSize(p->protocol, fd, 100000);
      SocketSetSndBufSize(p->protocol, fd, 100000);
      SocketSetNoDelay(fd);
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSocketTCPListenThread got call from :0x%X \r\n",
                caller.sin_addr.s_addr);
      HandOver* h = new HandOver{fd, caller.sin_addr.s_addr, p};
      K3HlpSerializeAccess(K3SEM_TCPCONN);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "Start finder thread ");
      ++p->finderCount;
      if (K3HlpBeginThread(ConnectionFinder, 8192, h) == 0xFFFFFFFFu) {
        --p->finderCount;
        K3HlpGiveUpSerialization(K3SEM_TCPCONN);
        KtlDrvLog(K3LOG_SEV_ERROR,
                  "Could not start connection finder thread! Closing socket %d \r\n", fd);
        s->close(fd);
        delete h;
        continue;
      }
      // The finder releases lock 33 once it runs.
      K3HlpSerializeAccess(K3SEM_TCPCONN);
      K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    }
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "exit loop ");
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  p->state = 2;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  // Finders use this record; they end within the classification's 2 seconds.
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
