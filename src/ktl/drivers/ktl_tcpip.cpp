// The TCP/IP driver (protocol 9): KTL packets as UDP datagrams between the
// stations of a net, peers mapped to their IPv4 addresses in the net's
// address resolution table (ART), and optionally the session packets of a
// peer over a TCP connection agreed in the call exchange.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_safesess.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_packet_reader.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

constexpr u32 KTL_TCPIP_MAX_LOCAL = 8;
constexpr u32 KTL_TCPIP_SESSIONS = 100;
constexpr u16 KTL_TCPIP_TCP_PACKET = 40986;

// Per ART entry: what the driver keeps beside the entry's address and port.
struct KtlTcpIpPeer {
  u32 alt[7];      // alternative addresses (network order), 0 = none
  u8 tcpState;     // 0 none, 1 offered or connected, 2 connecting
  int tcpSock;     // -1 none
  u8 tcpExpected;  // answering side waits for this peer's connection
  u8 tcpPortByte;
  int udpIndex;  // socket the peer was last heard on
};

struct KtlTcpIpSession {
  std::atomic<int> sock{-1};
  u8 portInUse[256];
  std::atomic<u32> state{0};  // 1 running, 2 ended
  std::atomic<u32> stop{0};
  K0Cb* net = nullptr;
};

// A name resolution handed from the send thread to the resolver thread: the
// wire copy is sent to the resolved address when the name resolves.
struct KtlTcpIpResolve {
  std::vector<u8> copy;
  std::string name;
  u32 namePos;  // position of the 32-byte name field in the copy
  bool findName;
};

struct KtlTcpIpNet {
  u16 recvPortN = 0, sendPortN = 0;
  u16 packetSize = 0;
  std::vector<KtlIpRange> ipList;
  u8 broadcast = 0;
  int udp[KTL_TCPIP_MAX_LOCAL];
  std::atomic<u8> callSeen[KTL_TCPIP_MAX_LOCAL];
  u32 sockCount = 0;
  u32 local[KTL_TCPIP_MAX_LOCAL] = {0};  // host order
  u32 localCount = 0;
  std::atomic<int> recvThreads{0};
  sockaddr_in bound{};
  u32 bcastAddr = 0xFFFFFFFFu;  // network order
  std::atomic<u8> stopSend{0}, stopRecv{0};
  u16 sendSem = 0, recvSem = 0;
  u8* packet = nullptr;
  u16 packetLen = 0;
  u16 wireLen = 0;
  std::vector<std::vector<u8>> recvBuf;
  KtlTcpIpPeer* peers = nullptr;
  u8 multicast = 0;
  sockaddr_in mcastDest{};
  char mcastText[32] = {0};
  char reqMcastText[32] = {0};
  std::atomic<u32> startIndex{0};
  // TCP.
  u8 useTcp = 0;
  int tcpListenFd = -1;
  KtlListenParam listen;
  KtlTcpIpSession sessions[KTL_TCPIP_SESSIONS];
  // Resolver of DNS names for directed sends.
  std::mutex resolveMutex;
  std::condition_variable resolveCv;
  std::deque<KtlTcpIpResolve> resolveQueue;
  bool resolveStop = false;
  std::thread resolver;
};

namespace {

KtlTcpIpNet* Ti(K0Cb* net) {
  return KtlDrvPartOf(net)->tcpipNet;
}
ART* Art(K0Cb* net) {
  return net->K0CbArtTcpip;
}
KtlTcpIpPeer* PeerOf(K0Cb* net, const ARTENTRY* e) {
  return &Ti(net)->peers[e - Art(net)->entry];
}
u8 GlopFlags(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  return s != nullptr && s->glop != nullptr ? s->glop->Flags : 1;
}
u8 GlopModule(K0Cb* net) {
  KtlStack* s = KtlStackOf(net);
  return s != nullptr && s->glop != nullptr ? s->glop->K2MaModule : 0;
}
bool IsSession(const u8* p) {
  return (p[1] & KxPacTySession) != 0;
}
bool IsFindName(const u8* p) {
  return p[7] == K2BcCmdRpcRequest && p[26] == 0xFF && p[27] == 0x01;
}

// ---------------------------------------------------------------------------
// Datagram sending

bool BroadcastKind(const u8* p, u16 wireLen) {
  if (IsSession(p)) return false;
  if (p[7] == K2BcCmdMultiConfig || p[7] == K2BcCmdMultiData) return true;
  static const u8 kZero[6] = {0};
  bool unaddressed = (p[10] == 0 || p[10] == 1) && std::memcmp(p + 12, kZero, 6) == 0;
  return unaddressed && wireLen > 500 && p[7] == K2BcCmdRpcRequest && p[26] == 0xFF &&
         p[27] == 0x01 && p[28] == 7 && p[29] == 0 && p[30] == 0x02 && p[31] == 0x01 && p[32] == 2;
}

u32 SendPacket(K0Cb* net, const u8* p, u32 address, u16 port, u32 count, int sockIndex) {
  KtlTcpIpNet* t = Ti(net);
  const u16 len = t->wireLen;
  const bool bkind = BroadcastKind(p, len);
  static const u8 kZero[6] = {0};
  const bool unaddressed = (p[10] == 0 || p[10] == 1) && std::memcmp(p + 12, kZero, 6) == 0;
  u32 result = 0;
  for (u32 j = 0; j < count; ++j) {
    u32 a = KtlRangeAddress(address, j);
    if (a == 0 && j != 0) continue;
    u32 host = ntohl(a);
    if (bkind && unaddressed && (host & 0xFF) != 255 && (host >> 24) <= 223) continue;
    if (a == 0xFFFFFFFFu && !(bkind || unaddressed)) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                    "\r\nERROR! Remote.sin_addr.ss_addr==0xFFFFFFFF");
      return 0xFFFFFFFEu;
    }
    KtlDrvLog(K3LOG_SEV_TRACE, " SU>%08X:%04X ", a, port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = a;
    for (u32 i = 0; i < t->sockCount; ++i) {
      if (sockIndex >= 0 && static_cast<u32>(sockIndex) != i) continue;
      if (sockIndex < 0 && bkind && !t->callSeen[i].load()) continue;
      ssize_t r =
          KtlSock()->sendto(t->udp[i], p, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (r < 0) KtlDrvLog(K3LOG_SEV_DEBUG, " SendPacket Rc=%u ", errno);
      result = static_cast<u32>(r);
    }
  }
  return result;
}

// To a peer of the ART: its address, then its alternatives, through the
// socket it was last heard on.
void SendToEntry(K0Cb* net, const u8* p, const ARTENTRY* e) {
  KtlTcpIpPeer* peer = PeerOf(net, e);
  int sock = peer->udpIndex < static_cast<int>(Ti(net)->sockCount) ? peer->udpIndex : -1;
  SendPacket(net, p, e->addr.tcpip.ipv4, e->addr.tcpip.port, 1, sock);
  for (u32 k = 0; k < 7 && peer->alt[k] != 0; ++k)
    SendPacket(net, p, peer->alt[k], e->addr.tcpip.port, 1, sock);
}

bool InBroadcastList(KtlTcpIpNet* t, u32 address) {
  for (const KtlIpRange& r : t->ipList) {
    for (u32 j = 0; j < r.count; ++j)
      if (KtlRangeAddress(r.addr, j) == address) return true;
  }
  return false;
}

bool EntryListed(K0Cb* net, const ARTENTRY* e) {
  KtlTcpIpNet* t = Ti(net);
  if (InBroadcastList(t, e->addr.tcpip.ipv4)) return true;
  KtlTcpIpPeer* peer = PeerOf(net, e);
  for (u32 k = 0; k < 7 && peer->alt[k] != 0; ++k)
    if (InBroadcastList(t, peer->alt[k])) return true;
  return false;
}

void SendToAll(K0Cb* net, const u8* p, u8 nameServerFlag) {
  KtlTcpIpNet* t = Ti(net);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nSendToAll: ");
  const bool bkind = BroadcastKind(p, t->wireLen);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (t->broadcast) {
    KtlDrvLog(K3LOG_SEV_TRACE, " BU>%08X:%04X ", t->bcastAddr, t->sendPortN);
    to.sin_port = t->sendPortN;
    to.sin_addr.s_addr = t->bcastAddr;
    for (u32 i = 0; i < t->sockCount; ++i) {
      if (bkind && !t->callSeen[i].load()) continue;
      KtlSock()->sendto(t->udp[i], p, t->wireLen, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  if (t->multicast) {
    KtlDrvLog(K3LOG_SEV_TRACE, " MU>%08X:%04X ", t->mcastDest.sin_addr.s_addr,
              t->mcastDest.sin_port);
    for (u32 i = 0; i < t->sockCount; ++i)
      KtlSock()->sendto(t->udp[i], p, t->wireLen, 0, reinterpret_cast<sockaddr*>(&t->mcastDest),
                        sizeof t->mcastDest);
  }
  // Peers of the broadcast address table, seen on this net.
  const bool skipListed = nameServerFlag == 0;
  KtlAddr a{};
  u32 cursor = 0;
  while (K1xFindNxtKtlAddrFromBcTable(&a, &cursor)) {
    a.KtlNet = static_cast<u8>(net->K0CbNetNumber);
    ARTENTRY* e = nullptr;
    if (K3HlpARTFind(net, &a, &e, 1, 0) && e != nullptr && !(skipListed && EntryListed(net, e)))
      SendToEntry(net, p, e);
  }
  // One peer of every further net.
  for (u32 n = 2; n <= 128; ++n) {
    ARTENTRY* found = nullptr;
    if (!FindKtlAddrNet(net, static_cast<u8>(n), &found)) break;
    if (!EntryListed(net, found)) SendToEntry(net, p, found);
  }
  for (const KtlIpRange& r : t->ipList)
    if (r.addr != 0) SendPacket(net, p, r.addr, r.port, r.count, -1);
}

// A broadcast for a name that is an IPv4 address: the directed copy.
void SendDirected(K0Cb* net, std::vector<u8>& copy, u32 hostAddr, u16 port, u32 namePos,
                  bool findName) {
  u8* c = copy.data();
  std::memset(c + namePos, 0, 32);
  c[namePos] = KTL_NAME_IPV4;
  std::memcpy(c + namePos + 1, &hostAddr, 4);
  if (findName) c[28] = 1;
  u32 n = htonl(hostAddr);
  std::memcpy(c + 12, &n, 4);
  c[16] = 0;
  c[17] = 0;
  u32 total = K1CalcTotRawLen(c);
  K1CRC(c, static_cast<u16>(total));
  SendPacket(net, c, htonl(hostAddr), port, 1, -1);
}

// Turns a broadcast for a dotted name into a directed packet (no DNS here:
// the send thread never resolves names); 1 when it sent one.
u8 CheckForDottedAndSend(K0Cb* net, const u8* p, u32 namePos, bool findName) {
  KtlTcpIpNet* t = Ti(net);
  KtlIpPort ip{};
  GetIPAddrFromName(p + namePos, &ip, t->sendPortN, 0);
  if (ip.addr == 0) return 0;
  std::vector<u8> copy(p, p + (t->wireLen < 512 ? 512 : t->wireLen));
  SendDirected(net, copy, ip.addr, ip.port, namePos, findName);
  return 1;
}

// Queues a DNS resolution of the name in the packet for the resolver thread.
void QueueResolve(K0Cb* net, const u8* p, u32 namePos, bool findName) {
  KtlTcpIpNet* t = Ti(net);
  char name[33] = {0};
  for (u32 i = 0; i < 32 && p[namePos + i] > 0x20; ++i) name[i] = static_cast<char>(p[namePos + i]);
  if (name[0] == 0 || p[namePos] < 0x20) return;
  KtlTcpIpResolve r;
  r.copy.assign(p, p + (t->wireLen < 512 ? 512 : t->wireLen));
  r.name = name;
  r.namePos = namePos;
  r.findName = findName;
  std::lock_guard<std::mutex> lock(t->resolveMutex);
  if (t->resolveQueue.size() < 16) t->resolveQueue.push_back(std::move(r));
  t->resolveCv.notify_one();
}

void ResolverLoop(K0Cb* net) {
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  while (true) {
    KtlTcpIpResolve r;
    {
      std::unique_lock<std::mutex> lock(t->resolveMutex);
      t->resolveCv.wait(lock, [&] { return t->resolveStop || !t->resolveQueue.empty(); });
      if (t->resolveStop) return;
      r = std::move(t->resolveQueue.front());
      t->resolveQueue.pop_front();
    }
    u8 text[32];
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, r.name.data(), r.name.size() < 32 ? r.name.size() : 32);
    KtlIpPort ip{};
    GetIPAddrFromName(text, &ip, t->sendPortN, 1);
    if (ip.addr == 0 || t->stopSend.load()) continue;
    // sendto on the net's sockets is safe beside the send thread; the wire
    // length of this copy is its own.
    u8* c = r.copy.data();
    std::memset(c + r.namePos, 0, 32);
    c[r.namePos] = KTL_NAME_IPV4;
    std::memcpy(c + r.namePos + 1, &ip.addr, 4);
    if (r.findName) c[28] = 1;
    u32 n = htonl(ip.addr);
    std::memcpy(c + 12, &n, 4);
    c[16] = c[17] = 0;
    u32 total = K1CalcTotRawLen(c);
    K1CRC(c, static_cast<u16>(total));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = ip.port;
    to.sin_addr.s_addr = n;
    for (u32 i = 0; i < t->sockCount; ++i)
      KtlSock()->sendto(t->udp[i], c, total, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// ---------------------------------------------------------------------------
// TCP sessions

void SessionThread(void* argument);

bool SessionAlloc(K0Cb* net, int sock, KtlTcpIpSession** out) {
  KtlTcpIpNet* t = Ti(net);
  for (KtlTcpIpSession& s : t->sessions) {
    int expected = -1;
    if (s.state.load() == 1) continue;
    if (!s.sock.compare_exchange_strong(expected, sock)) continue;
    std::memset(s.portInUse, 0, sizeof s.portInUse);
    s.stop = 0;
    s.net = net;
    s.state = 1;
    KtlDrvThreadEnter(net);
    if (K3HlpBeginThread(SessionThread, 8192, &s) == 0xFFFFFFFFu) {
      KtlDrvThreadLeave(net);
      s.state = 0;
      s.sock = -1;
      return false;
    }
    if (out != nullptr) *out = &s;
    return true;
  }
  return false;
}

KtlTcpIpSession* SessionOf(K0Cb* net, int sock) {
  for (KtlTcpIpSession& s : Ti(net)->sessions)
    if (s.sock.load() == sock && s.state.load() == 1) return &s;
  return nullptr;
}

void SessionFree(KtlTcpIpSession* s) {
  KtlDrvLog(K3LOG_SEV_DEBUG, " KTLTCPIPSessionFree freeing socket : %i ", s->sock.load());
  s->stop = 1;
  if (s->net != nullptr) K0cWakeRecvRoom(s->net);
  int fd = s->sock.load();
  if (fd >= 0) KtlSock()->shutdown(fd, SHUT_RDWR);
  while (s->state.load() == 1) K3HlpSleep(10);
}

void SessionHangupPort(K0Cb* net, int sock, u8 port) {
  KtlDrvLog(K3LOG_SEV_DEBUG, " KTLTCPIPSessionHangupPort : %i ", port);
  KtlTcpIpSession* s = SessionOf(net, sock);
  if (s == nullptr) return;
  s->portInUse[port] = 0;
  for (u8 b : s->portInUse)
    if (b) return;
  SessionFree(s);
}

bool SessionStopped(void* arg) {
  return static_cast<KtlTcpIpSession*>(arg)->stop.load() != 0;
}

void SessionThread(void* argument) {
  KtlTcpIpSession* s = static_cast<KtlTcpIpSession*>(argument);
  K0Cb* net = s->net;
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  K3HlpSetHighPrty();
  const u32 size = static_cast<u32>(t->packetSize) + 100 + 65636;
  std::vector<u8> buf(size);
  int fd = s->sock.load();
  KtlPacketReader reader(t->packetSize + 100u);
  while (!s->stop.load()) {
    int n = reader.Next(net, fd, buf.data(), t->packetSize + 100u);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " RT ");
    if (s->stop.load() || n < 1) break;
    u32 len = K3HlpConvertKTLPacket(net, buf.data(), 1, size);
    if (len == KTL_PACKET_BAD || len < 1) continue;
    // A session is a TCP stream: a full ring holds this reader instead of
    // losing the packet (the datagram side keeps dropping).
    K0cRecvPostStream(net, buf.data(), len, SessionStopped, s);
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " KTLTCPIPSessionThread 1 ");
  ART* art = Art(net);
  K3HlpSerializeAccess(art->lock);
  for (u32 i = 0; i < art->entries; ++i) {
    KtlTcpIpPeer& p = t->peers[i];
    if (p.tcpSock == fd) {
      p.tcpSock = -1;
      p.tcpState = 0;
    }
  }
  K3HlpGiveUpSerialization(art->lock);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " KTLTCPIPSessionThread 2 ");
  KTLTCPCloseConnection(fd);
  s->sock = -1;
  s->state = 2;
  KtlDrvThreadLeave(net);
}

struct ConnectJob {
  K0Cb* net;
  ARTENTRY* entry;
  int sock;
  u32 address;  // network order
};

void ConnectTcpThread(void* argument) {
  ConnectJob* job = static_cast<ConnectJob*>(argument);
  K0Cb* net = job->net;
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  KtlDrvLog(K3LOG_SEV_DEBUG, " Calling connect to %X ", job->address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = t->sendPortN;
  to.sin_addr.s_addr = job->address;
  int rc = KtlSock()->connect(job->sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = errno;
  bool keep = false;
  if (!t->stopRecv.load()) {
    ART* art = Art(net);
    K3HlpSerializeAccess(art->lock);
    KtlTcpIpPeer* peer = PeerOf(net, job->entry);
    if (rc != 0) {
      KtlDrvLog(K3LOG_SEV_WARNING, " ProcessRecvPacket connect failed (%d) ", err);
    } else if (peer->tcpState == 2 && peer->tcpSock == job->sock) {
      KtlTcpIpSession* s = nullptr;
      if (SessionAlloc(net, job->sock, &s)) {
        keep = true;
        peer->tcpState = 1;
        SocketSetNoDelay(job->sock);
        if (job->entry->session) {
          KtlDrvLog(K3LOG_SEV_DEBUG, " KTLTCPIPSessionConnectPort : %i ", peer->tcpPortByte);
          s->portInUse[peer->tcpPortByte] = 1;
        }
      } else {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " KTLTCPIPSessionAlloc failed ");
      }
    }
    if (!keep && peer->tcpSock == job->sock) {
      peer->tcpState = 0;
      peer->tcpSock = -1;
    }
    K3HlpGiveUpSerialization(art->lock);
  }
  if (!keep) KtlSock()->close(job->sock);
  delete job;
  KtlDrvThreadLeave(net);
}

// The caller's side, on a call return that confirms TCP.
void StartTcpConnect(K0Cb* net, ARTENTRY* e, u8 portByte) {
  KtlTcpIpNet* t = Ti(net);
  ART* art = Art(net);
  K3HlpSerializeAccess(art->lock);
  KtlTcpIpPeer* peer = PeerOf(net, e);
  if (peer->tcpSock >= 0) {
    K3HlpGiveUpSerialization(art->lock);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " Socket to this destination already open! ");
    return;
  }
  int fd = KtlSock()->socket(AF_INET, SOCK_STREAM, 0);
  KtlDrvLog(K3LOG_SEV_DEBUG, "Open TCP socket %d ", fd);
  if (fd < 0) {
    K3HlpGiveUpSerialization(art->lock);
    return;
  }
  peer->tcpState = 2;
  peer->tcpSock = fd;
  peer->tcpPortByte = portByte;
  u32 address = e->addr.tcpip.ipv4;
  K3HlpGiveUpSerialization(art->lock);
  SocketSetRcvBufSize(KTL_PROT_TCPIP, fd, 100000);
  SocketSetSndBufSize(KTL_PROT_TCPIP, fd, 100000);
  SocketSetReuseAddr(KTL_PROT_TCPIP, fd);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = K3HlpGetPrivateProfileBOOL("TCP", "BindToRecvPort", 0) == 1 ? t->recvPortN : 0;
  bool ok = KtlSock()->bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  if (!ok) K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " ProcessRecvPacket bind failed ");
  if (ok) {
    ConnectJob* job = new ConnectJob{net, e, fd, address};
    KtlDrvThreadEnter(net);
    if (K3HlpBeginThread(ConnectTcpThread, 8192, job) == 0xFFFFFFFFu) {
      KtlDrvThreadLeave(net);
      delete job;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
      ok = false;
    }
  }
  if (!ok) {
    K3HlpSerializeAccess(art->lock);
    peer->tcpState = 0;
    peer->tcpSock = -1;
    K3HlpGiveUpSerialization(art->lock);
    KtlSock()->close(fd);
  }
}

void ResetListenAddresses(KtlTcpIpNet* t) {
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  t->listen.addrIp[0] = 0xFFFFFFFFu;
  for (u32 k = 1; k < 8; ++k) t->listen.addrIp[k] = 0;
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
}

void AddListenAddress(KtlTcpIpNet* t, u32 a) {
  if (a == 0) return;
  for (u32 k = 0; k < 8; ++k)
    if (t->listen.addrIp[k] == a) return;
  if (t->listen.addrIp[0] == 0xFFFFFFFFu) {
    t->listen.addrIp[0] = a;
    return;
  }
  for (u32 k = 1; k < 8; ++k)
    if (t->listen.addrIp[k] == 0) {
      t->listen.addrIp[k] = a;
      return;
    }
}

// The answering side's owner of the net's TCP listen.
void ConnectThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  KtlListenParam& lp = t->listen;
  lp.protocol = KTL_PROT_TCPIP;
  lp.listenFd = t->tcpListenFd;
  lp.addrPort = t->recvPortN;
  lp.owner = net;
  ResetListenAddresses(t);
  lp.connectSem = K3HlpSemAlloc();
  if (lp.connectSem == 0 || !KtlListenParamInit(&lp)) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Alloc error");
    net->K0CbHdErr = 2128;
    KtlDrvThreadLeave(net);
    return;
  }
  K3HlpSerializeAccess(lp.connectSem);
  if (KtlListenThreadBegin(&lp) == 0xFFFFFFFFu) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
    net->K0CbHdErr = 2104;
  } else {
    ART* art = Art(net);
    while (true) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " UDP/TCP Waiting for connect sem ");
      K3HlpSerializeAccess(lp.connectSem);
      if (net->K0CbHdErr != 0 || t->stopRecv.load() || lp.state.load() == 3) break;
      if (lp.checkParams.load() == 0) continue;
      int fd = lp.acceptedFd.exchange(-1);
      ARTENTRY* found = nullptr;
      K3HlpSerializeAccess(K3SEM_TCPCONN);
      u32 listed[8];
      std::memcpy(listed, lp.addrIp, sizeof listed);
      K3HlpGiveUpSerialization(K3SEM_TCPCONN);
      K3HlpSerializeAccess(art->lock);
      for (u32 i = 0; i < art->entries && found == nullptr; ++i) {
        ARTENTRY& e = art->entry[i];
        KtlTcpIpPeer& p = t->peers[i];
        if (e.net == 0 || p.tcpSock >= 0 || !p.tcpExpected) continue;
        // The connection must come from the peer's own address.
        if (lp.callerAddr != e.addr.tcpip.ipv4) {
          bool alt = false;
          for (u32 k = 0; k < 7 && p.alt[k] != 0; ++k) alt = alt || p.alt[k] == lp.callerAddr;
          if (!alt) continue;
        }
        for (u32 k = 0; k < 8; ++k)
          if (listed[k] != 0 && listed[k] == lp.callerAddr) found = &e;
      }
      if (found != nullptr) {
        KtlTcpIpPeer* p = PeerOf(net, found);
        p->tcpExpected = 0;
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " UDP/TCP Address found in art table ! ");
        if (SessionAlloc(net, fd, nullptr)) {
          p->tcpSock = fd;
          p->tcpState = 1;
          fd = -1;
        } else {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " UDP/TCP KTLTCPIPSessionAlloc failed ");
        }
      } else {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                      " UDP/TCP Address not found in art table ! ");
      }
      // The listener is free for the next caller before the taken peer
      // shows: an answer that follows the connection offers TCP again (one
      // given while the check ran would not).
      ResetListenAddresses(t);
      KtlListenHandOverTaken(&lp);
      K3HlpGiveUpSerialization(art->lock);
      if (fd >= 0) SocketTCPSendHangupAndClose(fd);
    }
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " UDP/TCP Asking connect thread to stop ");
  KtlListenParamStop(&lp);
  int pending = lp.acceptedFd.exchange(-1);
  if (pending >= 0) KtlSock()->close(pending);
  K3HlpSemFreeZero(&lp.connectSem);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " UDP/TCP thread stopped ");
  KtlDrvThreadLeave(net);
}

// ---------------------------------------------------------------------------
// Receive

bool SameAsAny(const ARTENTRY* e, const KtlTcpIpPeer* p, u32 a) {
  if (e->addr.tcpip.ipv4 == a) return true;
  for (u32 k = 0; k < 7; ++k)
    if (p->alt[k] == a) return true;
  return false;
}

// Learns the sender of a non-session datagram; false when the datagram must
// be dropped.
bool LearnPeer(K0Cb* net, u8* p, u32 fromAddr, u16 fromPort, u32 index) {
  KtlTcpIpNet* t = Ti(net);
  KtlPacketHeader h;
  std::memcpy(&h, p, sizeof h);
  ARTENTRY* e = nullptr;
  u8 found = K3HlpARTFind(net, &h.KxPacSrc, &e, 1, 1);
  const u8 cmd = p[7];
  if (e == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\n<* TI No free entries in ART table *>");
    // Held to the call permission of a station without it.
    return cmd != K2BcCmdCall;
  }
  ART* art = Art(net);
  K3HlpSerializeAccess(art->lock);
  KtlTcpIpPeer* peer = PeerOf(net, e);
  bool deliver = true;
  if (!found) {
    std::memset(peer, 0, sizeof *peer);
    peer->tcpSock = -1;
    e->addr.tcpip.ipv4 = fromAddr;
    e->addr.tcpip.port = fromPort;
    peer->udpIndex = static_cast<int>(index);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Added to ART table");
  } else if (!SameAsAny(e, peer, fromAddr)) {
    // A new address for a known station never re-points the entry: it may
    // be another host using the station's address. While the station has no
    // session a call from it is kept as an alternative.
    if ((cmd == K2BcCmdCall || cmd == K2BcCmdRpcRequest) && !e->session) {
      for (u32 k = 0; k < 7; ++k)
        if (peer->alt[k] == 0) {
          peer->alt[k] = fromAddr;
          KtlDrvLog(K3LOG_SEV_DEBUG, "(Alternative in ART table 0x%X) ", fromAddr);
          break;
        }
    } else {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " TI sender not the station's address ");
      deliver = !e->session;
    }
  } else {
    if (cmd != K2BcCmdCall && cmd != K2BcCmdRpcRequest && e->addr.tcpip.ipv4 != fromAddr) {
      // The station now uses one of its known alternatives.
      for (u32 k = 0; k < 7; ++k)
        if (peer->alt[k] == fromAddr) peer->alt[k] = e->addr.tcpip.ipv4;
      e->addr.tcpip.ipv4 = fromAddr;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Changed in ART table");
    }
    e->addr.tcpip.port = fromPort;
    peer->udpIndex = static_cast<int>(index);
  }
  if (cmd == K2BcCmdMultiCall) t->callSeen[index] = 1;
  bool startConnect = false;
  int closeSock = -1;
  u8 hangPort = 0;
  if (deliver) {
    if (cmd == K2BcCmdCall) peer->tcpState = (t->useTcp && (p[28] & 0x08)) ? 1 : 0;
    if (cmd == K2BcCmdCallAnswer && t->useTcp && (p[28] & 0x08) && peer->tcpSock < 0)
      startConnect = true;
    if (cmd == K2BcCmdSessConfig) {
      e->session = 1;
      if (peer->tcpSock >= 0) {
        KtlTcpIpSession* s = SessionOf(net, peer->tcpSock);
        KtlDrvLog(K3LOG_SEV_DEBUG, " KTLTCPIPSessionConnectPort : %i ", p[11]);
        if (s != nullptr) s->portInUse[p[11]] = 1;
      }
    }
    if (cmd == K2BcCmdHangUp) {
      if (peer->tcpSock >= 0 && (peer->tcpState == 1 || peer->tcpState == 2)) {
        closeSock = peer->tcpSock;
        hangPort = p[11];
      }
      e->session = 0;
    }
  }
  u8 filtered = deliver ? K3HlpARTFilterPacket(e, &h) : 0;
  K3HlpGiveUpSerialization(art->lock);
  if (closeSock >= 0) {
    SessionHangupPort(net, closeSock, hangPort);
    K3HlpSerializeAccess(art->lock);
    if (SessionOf(net, closeSock) == nullptr && peer->tcpSock == closeSock) {
      peer->tcpSock = -1;
      peer->tcpState = 0;
    }
    K3HlpGiveUpSerialization(art->lock);
  }
  if (cmd == K2BcCmdHangUp) ResetListenAddresses(t);
  if (startConnect) StartTcpConnect(net, e, p[11]);
  return deliver && !filtered;
}

void RecvThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  const u32 index = t->startIndex.load();
  KtlDrvThreadEnter(net);
  ++t->recvThreads;
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  K3HlpSetHighPrty();
  std::vector<u8>& buf = t->recvBuf[index];
  while (!t->stopRecv.load()) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = KtlSock()->recvfrom(t->udp[index], buf.data(), net->MaxPacketLen, 0,
                                    reinterpret_cast<sockaddr*>(&from), &fl);
    if (t->stopRecv.load()) break;
    if (n < 0) {
      if (errno == ECONNREFUSED) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                      "Receive failed. Previous send to an IP addres not listening on this port.");
        continue;
      }
      if (errno == EAGAIN || errno == EINTR) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Receive failed. EAGAIN.");
        continue;
      }
      net->K0CbHdErr = 1909;
      net->K0CbProtErr = getlasterror();
      t->stopRecv = 1;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Receive failed");
      break;
    }
    if (n == 0) continue;
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " RU ");
    K3HlpSerializeAccess(t->recvSem);
    u8* p = buf.data();
    u32 len = K3HlpConvertKTLPacket(net, p, 1, static_cast<u32>(buf.size()));
    bool post = len != KTL_PACKET_BAD && len > 0;
    if (!post) K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " Cvd error");
    // An own datagram (a broadcast echo): from one of the net's addresses and
    // from its own receive port.
    if (post && from.sin_port == t->recvPortN) {
      for (u32 i = 0; i < t->localCount; ++i)
        if (htonl(t->local[i]) == from.sin_addr.s_addr) post = false;
      if (!post) K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " own recv");
    }
    if (post && (p[10] == 0 || p[10] == 1)) {
      static const u8 kZero[6] = {0};
      u8* station = p + 12;
      if (std::memcmp(station, kZero, 6) != 0 &&
          std::memcmp(station, net->K0CbOwnStation, 6) != 0) {
        bool keep = std::memcmp(station, net->K0CbOwnStation, 4) == 0 && (station[4] || station[5]);
        if (!keep) std::memcpy(station, net->K0CbOwnStation, 6);
      }
    }
    if (post) {
      if (!IsSession(p)) {
        post = LearnPeer(net, p, from.sin_addr.s_addr, from.sin_port, index);
      } else {
        KtlPacketHeader h;
        std::memcpy(&h, p, sizeof h);
        ARTENTRY* e = nullptr;
        if (K3HlpARTFind(net, &h.KxPacSrc, &e, 1, 0) && e != nullptr) {
          // Session packets only from the station's own addresses.
          K3HlpSerializeAccess(Art(net)->lock);
          post = SameAsAny(e, PeerOf(net, e), from.sin_addr.s_addr);
          K3HlpGiveUpSerialization(Art(net)->lock);
        }
      }
    }
    if (post) K0cRecvPost(net, p, len);
    K3HlpGiveUpSerialization(t->recvSem);
  }
  // Counted out while still in the net: once it has left, the hang-up may
  // free the semaphore and the driver state.
  K3HlpSerializeAccess(t->recvSem);
  bool last = --t->recvThreads == 0;
  K3HlpGiveUpSerialization(t->recvSem);
  K0cLeaveAndReport(net, KtlDrvThreadLeave, last ? KTL0NoMoreSessionPost : nullptr);
}

// ---------------------------------------------------------------------------
// Send thread

void SendThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlTcpIpNet* t = Ti(net);
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  K3HlpSetHighPrty();
  static const u8 kZero[6] = {0};
  while (true) {
    K3HlpSerializeAccess(t->sendSem);
    if (t->stopSend.load()) break;
    u8* p = t->packet;
    if (p == nullptr) continue;
    const bool session = IsSession(p);
    const bool unaddressed = (p[10] == 0 || p[10] == 1) && std::memcmp(p + 12, kZero, 6) == 0;
    const bool otherNet = p[10] >= 2;
    const bool directed = !session && (p[10] == 0 || p[10] == 1) && !unaddressed;
    KtlPacketHeader h;
    std::memcpy(&h, p, sizeof h);
    ARTENTRY* e = nullptr;
    bool known = K3HlpARTFind(net, &h.KxPacDst, &e, 1, 0) && e != nullptr;
    // TCP offer.
    if (!session && t->useTcp) {
      if (p[7] == K2BcCmdCall) p[28] |= 0x08;
      if (p[7] == K2BcCmdCallAnswer && known) {
        ART* art = Art(net);
        K3HlpSerializeAccess(art->lock);
        KtlTcpIpPeer* peer = PeerOf(net, e);
        bool offered = peer->tcpState != 0;
        K3HlpGiveUpSerialization(art->lock);
        if (offered) {
          K3HlpSerializeAccess(K3SEM_TCPCONN);
          if (t->listen.checkParams.load() == 0) {
            peer->tcpExpected = 1;
            AddListenAddress(t, e->addr.tcpip.ipv4);
            for (u32 k = 0; k < 7 && peer->alt[k] != 0; ++k) AddListenAddress(t, peer->alt[k]);
            p[28] |= 0x08;
          }
          K3HlpGiveUpSerialization(K3SEM_TCPCONN);
        }
      }
    }
    u32 wire = K3HlpConvertKTLPacket(
        net, p, 0, t->packetLen > net->MaxPacketLen ? t->packetLen : net->MaxPacketLen);
    t->wireLen = wire == KTL_PACKET_BAD ? 0 : static_cast<u16>(wire);
    if (t->wireLen != 0) {
      auto tcpSockOf = [&](ARTENTRY* entry) {
        ART* art = Art(net);
        K3HlpSerializeAccess(art->lock);
        KtlTcpIpPeer* peer = PeerOf(net, entry);
        int fd = peer->tcpSock >= 0 && peer->tcpState != 2 ? peer->tcpSock : -1;
        K3HlpGiveUpSerialization(art->lock);
        return fd;
      };
      auto sendTcp = [&](int fd) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " ST ");
        size_t done = 0;
        while (done < t->wireLen) {
          ssize_t r = KtlSock()->send(fd, p + done, t->wireLen - done, MSG_NOSIGNAL);
          if (r <= 0) break;
          done += static_cast<size_t>(r);
        }
      };
      if (session) {
        if (!known) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                        "\r\n<* TI session send, address not found in ART, no table entry *>");
        } else {
          int fd = tcpSockOf(e);
          if (fd >= 0)
            sendTcp(fd);
          else
            SendToEntry(net, p, e);
        }
      } else if (otherNet) {
        if (known) {
          SendToEntry(net, p, e);
        } else {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                        "\r\n<* TI broadcast send(Net>1), address not found in ART, no table "
                        "entry. Sent to all *>");
          SendToAll(net, p, 0);
        }
      } else if (directed && known) {
        int fd = IsFindName(p) ? tcpSockOf(e) : -1;
        if (fd >= 0)
          sendTcp(fd);
        else
          SendToEntry(net, p, e);
        if (p[7] == K2BcCmdHangUp) {
          e->session = 0;
          ResetListenAddresses(t);
        }
      } else if (directed) {
        if (p[7] == K2BcCmdCall) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                        "\r\n Direct call converted to global call");
          std::memset(p + 12, 0, 6);
          K1CRC(p, t->wireLen);
          SendToAll(net, p, 0);
        } else {
          // The station of a peer this net has never heard is no IPv4
          // address (stations are randomised): nothing is sent.
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                        "\r\n<* TI directed send, station not in ART, not sent *>");
        }
      } else {
        u8 flag = 0;
        const u8 cmd = p[7];
        auto nameSteps = [&](u32 namePos, bool findName) {
          if (CheckForDottedAndSend(net, p, namePos, findName)) return;
          flag = QnsTreatThisPacket(p, net);
          if (flag == 0 && Ti(net) != nullptr && KtlDrvPartOf(net)->tcpip.noDns == 0)
            QueueResolve(net, p, namePos, findName);
        };
        if (IsFindName(p) && p[28] == 32 && p[29] == 0)
          nameSteps(32, true);
        else if (cmd == K2BcCmdRpcRequest)
          flag = QnsTreatThisPacket(p, net);
        else if (cmd == K2BcCmdCall)
          nameSteps(62, false);
        else if (cmd == K2BcCmdNameQuery)
          flag = QnsTreatThisPacket(p, net);
        if ((GlopFlags(net) & 0x01) == 0 && cmd == K2BcCmdNameQuery)
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " UDP add name not send name not public ");
        else
          SendToAll(net, p, flag);
      }
    }
    t->packet = nullptr;
    if (net->K0CbHdErrSend != 0) {
      t->stopSend = 1;
      KtlDrvLog(K3LOG_SEV_ERROR, "Send failed %u", net->K0CbSndProtErr);
      break;
    }
    K0cSendPost(net);
  }
  K0cLeaveAndReport(net, KtlDrvThreadLeave, KTL0NoMoreSessionPost);
}

u16 TCPIPStart(K0Cb* net) {
  KtlTcpIpNet* t = Ti(net);
  t->sendSem = K3HlpSemAlloc();
  t->recvSem = K3HlpSemAlloc();
  if (t->sendSem == 0 || t->recvSem == 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "SemAllocate failed");
    net->K0CbHdErr = 1911;
  } else {
    K3HlpSerializeAccess(t->sendSem);
    t->recvThreads = 0;
    t->resolveStop = false;
    t->resolver = std::thread(ResolverLoop, net);
    for (u32 i = 0; i < t->sockCount && net->K0CbHdErr == 0; ++i) {
      t->startIndex = i;
      K3HlpBeginK0CbThreadWithSem(RecvThread, 8192, net);
    }
    if (net->K0CbHdErr == 0) K3HlpBeginK0CbThreadWithSem(SendThread, 8192, net);
    if (net->K0CbHdErr == 0 && t->useTcp) K3HlpBeginK0CbThreadWithSem(ConnectThread, 8192, net);
  }
  net->K0CbStatus = net->K0CbHdErr != 0 ? K0ST_FAILED : K0ST_SESSION;
  K0cListenPost(net);
  return 0;
}

}  // namespace

u32 LogIP = 0;

u16 KTLTCPIPOpenP() {
  return SocketLoad(0);
}
void KTLTCPIPCloseP() {
  SocketUnload(0);
}
void KTLTCPIPRecv() {}

u16 KTLTCPIPOpenCb(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartOf(net);
  const KtlTcpIpConfig& c = part->tcpip;
  KtlTcpIpNet* t = new KtlTcpIpNet();
  part->tcpipNet = t;
  part->threads = 0;
  for (auto& s : t->callSeen) s = 0;
  for (int& fd : t->udp) fd = -1;
  t->recvPortN = htons(c.recvPort);
  t->sendPortN = htons(c.sendPort);
  t->useTcp = (c.options & KTL_TCPIP_USE_TCP) != 0;
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  bool manual = c.localText[0] != 0 && c.localText[0] != ' ';
  if (manual) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\n<* Using manual IP address *>");
    KtlIpPort ip{};
    GetIPAddrFromName(c.localText, &ip, t->recvPortN, 1);
    if (ip.addr != 0) t->local[t->localCount++] = ip.addr;
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                  "\r\n<* Using automatic find own IP addresses *>");
    t->localCount = TCPIPGetLocalIP(nullptr, t->local, KTL_TCPIP_MAX_LOCAL);
  }
  if (t->localCount == 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "\r\n<* No valid local IP address *>");
    net->K0CbHdErr = 1905;
    net->K0CbProtErr = getlasterror();
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    return 0;
  }
  LogIP = t->local[0];
  // Own station.
  u32 rnd = K3HlpGetRandomNumber() % 65535;
  u32 first = htonl(t->local[0]);
  std::memcpy(net->K0CbOwnStation, &first, 4);
  std::memcpy(net->K0CbSecondStation, &first, 4);
  u8 module = GlopModule(net);
  u16 enh = K3HlpGetPrivateProfileInt("TCPIP", "Enh_ip_addr",
                                      (module == 4 || module == 5 || module == 6) ? 0 : 1);
  if (enh != 0) {
    u16 port = static_cast<u16>(rnd);
    std::memcpy(net->K0CbOwnStation + 4, &port, 2);
    if (!(GlopFlags(net) & 0x01) && module != 2 && module != 3)
      for (int i = 0; i < 4; ++i) net->K0CbOwnStation[i] ^= K3HlpGetRandomNumber() & 0xFF;
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " !! Random address disabled ");
  }
  // Broadcast destinations.
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNumber of user defined broadcast ip addresses:%u", c.ipListCount);
  if (c.ipListCount != 0 && c.ipListText == nullptr && c.ipListBinary == nullptr) {
    KtlDrvLog(K3LOG_SEV_ERROR, "\r\npTi->K0CbTiNumberOfIpListEntries=%u but NO LISTENTRIES",
              c.ipListCount);
    net->K0CbHdErr = 1912;
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    return 0;
  }
  for (u32 i = 0; i < c.ipListCount; ++i) {
    KtlIpRange r{0, t->sendPortN, 1};
    if (c.ipListText != nullptr) {
      const char* text = c.ipListText[i];
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nUDP broadcast list Resolving name %s ", text);
      char host[257], port[257];
      SplitOnColon(text, host, sizeof host, port, sizeof port);
      r.port = CvdAsciiPortToPort(port, t->sendPortN);
      if (host[0] != 0) {
        KtlIpRange range{};
        ConvertRange(text, &range);
        if (range.addr != 0xFFFFFFFFu) {
          r = range;
          if (r.port == 0) r.port = t->sendPortN;
        } else {
          r.addr = KtlSock()->inet_addr(host);
          if (r.addr == 0xFFFFFFFFu) {
            KtlHostAddrs res;
            r.addr = ktl_gethostbyname(host, &res);
          }
        }
      }
    } else {
      r.addr = htonl(c.ipListBinary[i].addr);
      r.port = c.ipListBinary[i].port != 0 ? htons(c.ipListBinary[i].port) : t->sendPortN;
    }
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n%08X:%04X ", r.addr, r.port);
    t->ipList.push_back(r);
  }
  if (c.ipListCount == 0) {
    char teacher[40] = {0};
    if (K3HlpGetPrivateProfileString("TCPIP", "TeacherIpAddress", "", teacher, 39) > 0) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUsing TeacherAddress from ini file *>");
      u8 text[32];
      std::memset(text, ' ', sizeof text);
      std::memcpy(text, teacher, std::strlen(teacher) < 32 ? std::strlen(teacher) : 32);
      KtlIpPort ip{};
      GetIPAddrFromName(text, &ip, t->recvPortN, 0);
      t->ipList.push_back(KtlIpRange{htonl(ip.addr), ip.port, 1});
    }
  }
  // Packet sizes.
  t->packetSize = t->useTcp ? KTL_TCPIP_TCP_PACKET : c.packetSize;
  if (t->packetSize == 0) t->packetSize = 1472;
  part->sessionConfigCapable = 1;
  net->K0CbLongHeaders = 1;
  net->MaxPacketLen = t->packetSize;
  u16 manualSize = K3HlpGetPrivateProfileInt("TCPIP", "Max_Packet_Size", 0);
  if (manualSize != 0) {
    net->MaxPacketLen = manualSize;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* TI Packet size manually set to 0x%x bytes *>", manualSize);
  }
  // ART and the driver's part of its entries.
  u16 entries = c.artSize == 0 ? 200 : c.artSize;
  net->K0CbArtTcpip = K3HlpARTAlloc(entries, 0);
  if (net->K0CbArtTcpip == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Alloc error");
    net->K0CbHdErr = 1912;
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    return 0;
  }
  t->peers = new KtlTcpIpPeer[entries];
  for (u32 i = 0; i < entries; ++i) {
    std::memset(&t->peers[i], 0, sizeof t->peers[i]);
    t->peers[i].tcpSock = -1;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNumber of entries in ART table: %lu ",
            static_cast<unsigned long>(entries));
  // Sockets. Bound to the wildcard address, one socket serves every local
  // address (several sockets on one port would need SO_REUSEPORT and split
  // the datagrams between them); bound to a given address, one per address.
  u8 bindIp = K3HlpGetPrivateProfileBOOL("TCPIP", "Bind_to_IP", 0xFF);
  bool perAddress = bindIp == 1 || (bindIp == 0xFF && manual);
  t->sockCount = perAddress ? t->localCount : 1;
  t->broadcast = c.broadcastEnabled;
  for (u32 i = 0; i < t->sockCount && net->K0CbHdErr == 0; ++i) {
    t->udp[i] = KtlSock()->socket(AF_INET, SOCK_DGRAM, 0);
    KtlDrvLog(K3LOG_SEV_DEBUG, "Open UDP socket %d ", t->udp[i]);
    if (t->udp[i] < 0) {
      net->K0CbHdErr = 1904;
      net->K0CbProtErr = getlasterror();
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Socket failed");
      break;
    }
    if (t->broadcast) {
      int one = 1;
      if (KtlSock()->setsockopt(t->udp[i], SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        KtlDrvLog(K3LOG_SEV_WARNING,
                  "\r\n<* TI Broadcast _setsockopt returned error %i, broadcast disabled. *>",
                  errno);
        t->broadcast = 0;
      }
    }
    TCPIPBindAddr(net, t->udp[i], t->recvPortN, &t->bound, t->local[i], perAddress ? 1 : 0, 0);
  }
  if (!c.broadcastEnabled) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                  "\r\n<* TI Broadcast disabled in comm profile. *>");
  } else if (t->broadcast) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\n<* TI Broadcast enabled *>");
    char text[20] = {0};
    if (K3HlpGetPrivateProfileString("TCPIP", "Broadcast_Address", "", text, 19) > 0) {
      u32 a = KtlSock()->inet_addr(text);
      if (a != 0xFFFFFFFFu && a != 0)
        t->bcastAddr = a;
      else
        K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                         "\r\nTI Invalid broadcast address in INI file : ", text);
    }
  }
  if (GlopFlags(net) & 0x01) std::memcpy(net->K0CbOwnStation, &first, 4);
  if (net->K0CbHdErr == 0 && c.multicastEnabled) {
    t->multicast = 1;
    u16 ttl = c.multicastTtl == 0 ? 127 : c.multicastTtl;
    if (c.multicastAddr != 0) {
      KtlInetToAddr(htonl(c.multicastAddr), t->mcastText);
      K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                       "Using user specified address : ", t->mcastText);
    } else {
      std::snprintf(t->mcastText, sizeof t->mcastText, "%s", TCPIPMultiAddressText());
      K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                       "Using random multicast address : ", t->mcastText);
    }
    int ittl = ttl;
    for (u32 i = 0; i < t->sockCount; ++i)
      if (KtlSock()->setsockopt(t->udp[i], IPPROTO_IP, IP_MULTICAST_TTL, &ittl, sizeof ittl) != 0)
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "Set sock option failed");
    t->mcastDest.sin_family = AF_INET;
    t->mcastDest.sin_port = t->sendPortN;
    t->mcastDest.sin_addr.s_addr = KtlSock()->inet_addr(t->mcastText);
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  // The TCP listen socket (the listener registry takes lock 33 itself).
  if (net->K0CbHdErr == 0 && t->useTcp) {
    t->tcpListenFd = KtlListenSocketAcquire(net, t->recvPortN, t->local[0], manual ? 1 : 0);
    KtlDrvLog(K3LOG_SEV_DEBUG, "Init TCP socket %d ", t->tcpListenFd);
    if (t->tcpListenFd < 0 && net->K0CbHdErr == 0) net->K0CbHdErr = 1904;
  }
  net->ReadMaxPacketLen = net->MaxPacketLen;
  t->recvBuf.resize(t->sockCount);
  for (auto& b : t->recvBuf) b.resize(static_cast<size_t>(net->MaxPacketLen) + 100 + 200);
  return 0;
}

u16 KTLTCPIPListen(K0Cb* net) {
  return TCPIPStart(net);
}
u16 KTLTCPIPCall(K0Cb* net) {
  return TCPIPStart(net);
}

u16 KTLTCPIPSend(K0Cb* net, void* packet, u16 length) {
  KtlTcpIpNet* t = Ti(net);
  t->packet = static_cast<u8*>(packet);
  t->packetLen = length;
  K3HlpGiveUpSerialization(t->sendSem);
  return 0;
}

u16 KTLTCPIPHangUp(K0Cb* net) {
  KtlTcpIpNet* t = Ti(net);
  if (t == nullptr) return 0;
  t->stopSend = 1;
  t->stopRecv = 1;
  if (t->sendSem) K3HlpGiveUpSerialization(t->sendSem);
  if (t->listen.connectSem) K3HlpGiveUpSerialization(t->listen.connectSem);
  {
    std::lock_guard<std::mutex> lock(t->resolveMutex);
    t->resolveStop = true;
    t->resolveCv.notify_all();
  }
  // Wake the blocking receives; the sockets are closed once no thread uses
  // them.
  for (u32 i = 0; i < t->sockCount; ++i)
    if (t->udp[i] >= 0) KtlSock()->shutdown(t->udp[i], SHUT_RDWR);
  if (t->resolver.joinable()) t->resolver.join();
  while (KtlDnsLookupsInProgress() != 0) K3HlpSleep(50);
  for (KtlTcpIpSession& s : t->sessions)
    if (s.state.load() == 1) SessionFree(&s);
  u32 steps = 0;
  while (KtlDrvThreadCount(net) != 0) {
    if (t->sendSem) K3HlpGiveUpSerialization(t->sendSem);
    if (t->listen.connectSem) K3HlpGiveUpSerialization(t->listen.connectSem);
    for (KtlTcpIpSession& s : t->sessions)
      if (s.state.load() == 1) SessionFree(&s);
    K3HlpSleep(20);
    if (++steps % 250 == 0) K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "&%& ");
  }
  for (u32 i = 0; i < t->sockCount; ++i)
    if (t->udp[i] >= 0) {
      KtlSock()->close(t->udp[i]);
      t->udp[i] = -1;
    }
  if (t->tcpListenFd >= 0) KtlListenSocketRelease(t->tcpListenFd);
  t->tcpListenFd = -1;
  if (net->K0CbArtTcpip != nullptr) {
    ART* art = net->K0CbArtTcpip;
    for (u32 i = 0; i < art->entries; ++i)
      if (t->peers[i].tcpSock >= 0) {
        KtlSock()->close(t->peers[i].tcpSock);
        t->peers[i].tcpSock = -1;
      }
  }
  K3HlpSemFreeZero(&t->sendSem);
  K3HlpSemFreeZero(&t->recvSem);
  return 0;
}

u16 KTLTCPIPCloseCb(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartFind(net);
  if (part == nullptr) return 0;
  KtlTcpIpNet* t = part->tcpipNet;
  if (t != nullptr) {
    if (t->resolver.joinable()) {
      {
        std::lock_guard<std::mutex> lock(t->resolveMutex);
        t->resolveStop = true;
        t->resolveCv.notify_all();
      }
      t->resolver.join();
    }
    for (u32 i = 0; i < t->sockCount; ++i)
      if (t->udp[i] >= 0) KtlSock()->close(t->udp[i]);
    if (t->tcpListenFd >= 0) KtlListenSocketRelease(t->tcpListenFd);
    delete[] t->peers;
    delete t;
  }
  if (net->K0CbArtTcpip != nullptr) K3HlpARTFree(net->K0CbArtTcpip);
  net->K0CbArtTcpip = nullptr;
  KtlDrvPartRelease(net);
  return 0;
}

void KtlTcpIpPutArtEntry(K0Cb* net, const KtlAddr* address, u32 ipv4, u16 port) {
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nQNS:KtlTcpIpPutEntry  KtlAddr= ip=%08X:%04X ", ipv4, port);
  ARTENTRY* e = nullptr;
  u8 found = K3HlpARTFind(net, address, &e, 1, 1);
  if (e == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " No free entries in ART table. ");
    return;
  }
  ART* art = Art(net);
  K3HlpSerializeAccess(art->lock);
  if (found) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " KTL address found. Replacing Art info");
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " New entry: filling.");
    KtlTcpIpPeer* peer = PeerOf(net, e);
    std::memset(peer, 0, sizeof *peer);
    peer->tcpSock = -1;
  }
  e->addr.tcpip.ipv4 = ipv4;
  e->addr.tcpip.port = port;
  K3HlpGiveUpSerialization(art->lock);
}

u8 KtlTcpIpGetArtEntry(K0Cb* net, const KtlAddr* address, u32* ipv4, u16* port) {
  ARTENTRY* e = nullptr;
  if (K3HlpARTFind(net, address, &e, 1, 0) && e != nullptr) {
    *ipv4 = e->addr.tcpip.ipv4;
    *port = e->addr.tcpip.port;
    return 1;
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nQNS:KtlTcpIpGetArtEntry  KtlAddr=");
  K3HlpARTDump(net);
  return 0;
}

u32 TCPIPMultiCastProperty(K0Cb* net, u32 operation, char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " TCPIPMultiCastProperty ");
  KtlDrvPart* part = KtlDrvPartFind(net);
  KtlTcpIpNet* t = part != nullptr ? part->tcpipNet : nullptr;
  if (t == nullptr) return 0;
  switch (operation) {
    case 1:
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Start ");
      if (text != nullptr && std::strncmp(t->reqMcastText, text, 31) != 0)
        std::snprintf(t->reqMcastText, sizeof t->reqMcastText, "%.31s", text);
      return 0;
    case 2:
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Stop ");
      t->reqMcastText[0] = 0;
      return 0;
    case 0:
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Get ");
      if (text != nullptr) std::snprintf(text, 32, "%s", t->mcastText);
      return t->multicast ? 1 : 0;
    default:
      return 0;
  }
}

u8 KtlTcpIpPeerOnTcp(K0Cb* net, const KtlAddr* address) {
  ARTENTRY* e = nullptr;
  if (!K3HlpARTFind(net, address, &e, 1, 0) || e == nullptr) return 0;
  ART* art = Art(net);
  K3HlpSerializeAccess(art->lock);
  KtlTcpIpPeer* peer = PeerOf(net, e);
  u8 on = peer->tcpSock >= 0 && peer->tcpState == 1;
  K3HlpGiveUpSerialization(art->lock);
  return on;
}

u8 FindKtlAddrNet(K0Cb* net, u8 netNumber, ARTENTRY** entry) {
  *entry = nullptr;
  ART* art = Art(net);
  if (art == nullptr) return 0;
  K3HlpSerializeAccess(art->lock);
  for (u32 i = 0; i < art->entries && *entry == nullptr; ++i)
    if (art->entry[i].net == netNumber) *entry = &art->entry[i];
  K3HlpGiveUpSerialization(art->lock);
  return *entry != nullptr;
}

// ---------------------------------------------------------------------------
// Safe sessions: a TCP connection of their own per level-2 port, messages
// framed by a 32-bit length (host byte order).

namespace {

// Reads exactly length bytes; 0, or the socket error (-1 for a connection
// the peer closed).
int SafeSessTcpRecv(int fd, u8* buffer, u32 length) {
  u32 done = 0;
  while (done < length) {
    ssize_t r = KtlSock()->recv(fd, buffer + done, length - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno != 0 ? errno : -1;
    if (r == 0) return -1;
    done += static_cast<u32>(r);
  }
  return 0;
}

bool SafeSessSendAll(int fd, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t r = KtlSock()->send(fd, p + done, length - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void SafeSessFree(KtlSafeSess** variable) {
  KtlSafeSess* s = *variable;
  if (s == nullptr) return;
  K3HlpSemFreeZero(&s->closeSem);
  K3HlpSemFreeZero(&s->sendSem);
  K3HlpSemFreeZero(&s->recvSem);
  int fd = s->socket.exchange(-1);
  if (fd >= 0) KtlSock()->close(fd);
  delete s;
  *variable = nullptr;
}

// The session ended from this side's view: the core is told unless it
// ended the session itself.
void SafeSessEnded(KtlSafeSess* s) {
  u32 was = s->state.exchange(2);
  if (was == 1 || was == 0) K2SafeSessNewState(s, 2);
}

void SafeSessSendThread(void* argument) {
  KtlSafeSess* s = static_cast<KtlSafeSess*>(argument);
  s->sendThreadState = 1;
  KtlDrvLog(K3LOG_SEV_DEBUG, " SS SendThread begin : %p ", static_cast<void*>(s));
  // Length and data go out in one write: a peer that ends the session on
  // the length alone does not fail a message already handed over.
  std::vector<u8> frame;
  while (s->state.load() <= 1) {
    K3HlpSerializeAccess(s->sendSem);
    if (s->state.load() != 1) break;
    DCB* dcb = s->sendDcb;
    if (dcb == nullptr) continue;
    s->sendDcb = nullptr;
    const u32 len = dcb->DCbBufLen;
    KtlDrvLog(K3LOG_SEV_TRACE, " SEND Len : %i", static_cast<int>(len));
    frame.resize(sizeof len + len);
    std::memcpy(frame.data(), &len, sizeof len);
    std::memcpy(frame.data() + sizeof len, dcb->DCbBuffer, len);
    if (!SafeSessSendAll(s->dataSocket.load(), frame.data(), frame.size())) {
      KtlDrvLog(K3LOG_SEV_WARNING, " SS SendThread error : %i ", errno);
      SafeSessEnded(s);
      break;
    }
    if (s->state.load() == 1) K2SafeSessSendPost(s);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, " SS SendThread end : %p ", static_cast<void*>(s));
  s->sendThreadState = 2;
}

void SafeSessRecvThread(void* argument) {
  KtlSafeSess* s = static_cast<KtlSafeSess*>(argument);
  K3HlpSleep(10);
  const KtlSocketApi* so = KtlSock();
  int fd = s->socket.load();
  int data = -1;
  if (s->connect) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " \r\n\r\n\r\n NOW CALLING CONNECT");
    int rc;
    do {
      rc = so->connect(fd, reinterpret_cast<sockaddr*>(&s->addr), sizeof s->addr);
    } while (rc != 0 && errno == EINTR && s->state.load() == 0);
    if (rc == 0) data = fd;
  } else {
    do {
      data = so->accept(fd, nullptr, nullptr);
    } while (data < 0 && errno == EINTR && s->state.load() == 0);
  }
  if (data >= 0) s->dataSocket = data;
  u32 connecting = 0;
  if (data < 0) {
    KtlDrvLog(K3LOG_SEV_WARNING, " SSThread connection failed: %i ", errno);
    SafeSessEnded(s);
  } else if (!s->state.compare_exchange_strong(connecting, 1)) {
    // Closed while the connection was being made.
  } else {
    SocketSetNoDelay(data);
    K2SafeSessNewState(s, 1);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " SSThreadRecv now session ");
    while (s->state.load() == 1) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " SSThreadRecv now waiting for sem ");
      K3HlpSerializeAccess(s->recvSem);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " SSThreadRecv now  sem ");
      if (s->state.load() != 1) break;
      DCB* dcb = s->recvDcb;
      if (dcb == nullptr) continue;
      s->recvDcb = nullptr;
      u32 len = 0;
      int err = KTLTCPIPSafeSessReadMessage(data, static_cast<u8*>(dcb->DCbBuffer),
                                            s->recvCapacity, &len);
      if (err != 0) {
        KtlDrvLog(K3LOG_SEV_DEBUG, " SS RecvThread error: %i ", err);
        SafeSessEnded(s);
        break;
      }
      s->recvLen = static_cast<u16>(len);
      if (s->state.load() == 1) K2SafeSessRecv(s);
    }
  }
  // End: once the core has closed the session (close lock), the send thread
  // is stopped and the record freed.
  K3HlpSerializeAccess(s->closeSem);
  s->state = 2;
  K3HlpGiveUpSerialization(s->sendSem);
  while (s->sendThreadState.load() != 2) {
    KtlDrvLog(K3LOG_SEV_TRACE, " SS Waiting for send thread : %p", static_cast<void*>(s));
    K3HlpGiveUpSerialization(s->sendSem);
    K3HlpSleep(10);
  }
  int d = s->dataSocket.exchange(-1);
  if (d >= 0) {
    if (d == s->socket.load()) s->socket = -1;
    KTLTCPCloseConnection(d);
  }
  void* owner = s->owner;
  SafeSessFree(&s);
  K2SafeSessRelease(owner);
}

}  // namespace

int KTLTCPIPSafeSessReadMessage(int fd, u8* buffer, u32 capacity, u32* length) {
  u32 len = 0;
  *length = 0;
  int err = SafeSessTcpRecv(fd, reinterpret_cast<u8*>(&len), sizeof len);
  if (err != 0) return err;
  KtlDrvLog(K3LOG_SEV_TRACE, "KTLTCPIPSafeSessTcpRecv Len : %i", static_cast<int>(len));
  if (len > capacity) {
    // The block cannot hold the message: the session ends.
    KtlDrvLog(K3LOG_SEV_WARNING, " SS message longer than the buffer : %u ", len);
    return -2;
  }
  err = SafeSessTcpRecv(fd, buffer, len);
  if (err == 0) *length = len;
  return err;
}

void* KTLTCPIPSafeSessInit(void* owner, const void* socketAddress) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " SSInit ");
  auto* s = new KtlSafeSess();
  s->shutdownFd = KtlSock()->shutdown;
  s->closeSem = K3HlpSemAlloc();
  s->sendSem = K3HlpSemAlloc();
  s->recvSem = K3HlpSemAlloc();
  if (s->closeSem == 0 || s->sendSem == 0 || s->recvSem == 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " SSInit sem alloc error ");
    SafeSessFree(&s);
    return nullptr;
  }
  const KtlSocketApi* so = KtlSock();
  int fd = so->socket(AF_INET, SOCK_STREAM, 0);
  KtlDrvLog(K3LOG_SEV_DEBUG, "SafeSess socket %d ", fd);
  if (fd < 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, " SSInit socket failed : %i ", errno);
    SafeSessFree(&s);
    return nullptr;
  }
  s->socket = fd;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  if (so->bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, " SSInit bind failed : %i ", errno);
    SafeSessFree(&s);
    return nullptr;
  }
  socklen_t bl = sizeof b;
  if (so->getsockname(fd, reinterpret_cast<sockaddr*>(&b), &bl) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, " SSInit GetSockName failed : %i ", errno);
    SafeSessFree(&s);
    return nullptr;
  }
  s->socketPort = b.sin_port;
  KtlDrvLog(K3LOG_SEV_DEBUG, " \r\n\r\n SSInit pSafeSess->SocketPort : %i ", ntohs(b.sin_port));
  s->owner = owner;
  s->state = 0;
  // The accepting side listens before its port is handed out: a peer that
  // connects at once is not refused.
  if (socketAddress == nullptr && so->listen(fd, 0) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, " SSInit listen failed : %i ", errno);
    SafeSessFree(&s);
    return nullptr;
  }
  if (socketAddress != nullptr) {
    s->connect = 1;
    std::memcpy(&s->addr, socketAddress, sizeof s->addr);
    KtlDrvLog(K3LOG_SEV_DEBUG, "  pSafeSess->Addr.Sockaddr.sin_port : %i ", ntohs(s->addr.sin_port));
    KtlDrvLog(K3LOG_SEV_DEBUG, "  pSafeSess->Addr.Sockaddr.sin_addr.ss_addr : %X ",
              s->addr.sin_addr.s_addr);
  }
  K3HlpSerializeAccess(s->closeSem);
  K3HlpSerializeAccess(s->sendSem);
  K3HlpSerializeAccess(s->recvSem);
  if (K3HlpBeginThread(SafeSessSendThread, 20480, s) == 0xFFFFFFFFu) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " SSInit beginthread failed ");
    SafeSessFree(&s);
    return nullptr;
  }
  if (K3HlpBeginThread(SafeSessRecvThread, 20480, s) == 0xFFFFFFFFu) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, " SSInit beginthread failed ");
    // The send thread is waiting on its lock: stop it before freeing.
    s->state = 2;
    while (s->sendThreadState.load() != 2) {
      K3HlpGiveUpSerialization(s->sendSem);
      K3HlpSleep(10);
    }
    SafeSessFree(&s);
    return nullptr;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, " SSInit end : %p ", static_cast<void*>(s));
  return s;
}
