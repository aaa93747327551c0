#include "ktl/drivers/ktl_sock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/qlog/qlog_bridge.h"
#include "base/util/log_text.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

// ---------------------------------------------------------------------------
// Logging

void KtlDrvLog(u32 severity, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  K3HlpWriteLog(K3LOG_MOD_KTL, severity, text);
}

void KtlDrvQlog(int level, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  QLOG_LOG(qlog_ktl(), level, "%s", text);
}

// ---------------------------------------------------------------------------
// POSIX backend

namespace {

u32 PosixResolve(const char* name, KtlHostAddrs* out) {
  out->count = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  for (addrinfo* a = list; a != nullptr && out->count < KTL_HOST_MAX_ADDRS; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    out->addr[out->count++] = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(list);
  return out->count;
}

u32 PosixLocalAddrs(u32* out, u32 max) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  u32 n = 0;
  for (ifaddrs* a = list; a != nullptr && n < max; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    out[n++] = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return n;
}

int PosixFcntl(int fd, int command, int argument) {
  return ::fcntl(fd, command, argument);
}
int PosixGethostname(char* name, size_t length) {
  return ::gethostname(name, length);
}

const KtlSocketApi kPosix = {
    ::socket,     ::close,         ::bind,       ::sendto,     ::recvfrom,  PosixGethostname,
    PosixResolve, ::getsockname,   ::setsockopt, ::getsockopt, ::inet_addr, ::shutdown,
    ::send,       ::recv,          ::connect,    ::listen,     ::accept,    ::poll,
    PosixFcntl,   PosixLocalAddrs, ::dup,
};

std::atomic<const KtlSocketApi*> gBackend{nullptr};
std::atomic<const KtlSocketApi*> gTable{&kPosix};
i16 gUseCount = 0;
u16 gLoadResult = 0xFFFF;
char gMultiText[32];
std::atomic<u32> gLookups{0};
std::atomic<u32> gBindRetries{29};
std::atomic<KtlBindFailedReport> gBindFailed{nullptr};

// Negative DNS cache: the last failed name and when it failed.
std::mutex gDnsMutex;
std::string gFailedName;
u32 gFailedAt = 0;
u32 RealClock() {
  return static_cast<u32>(time(nullptr));
}
std::atomic<u32 (*)()> gClock{RealClock};

bool NameRefused(const char* host) {
  std::lock_guard<std::mutex> lock(gDnsMutex);
  if (gFailedName.empty() || gFailedName != host) return false;
  if (gClock.load()() - gFailedAt >= KTL_DNS_NEGATIVE_SECONDS) {
    gFailedName.clear();
    return false;
  }
  return true;
}

void RememberFailed(const char* host) {
  std::lock_guard<std::mutex> lock(gDnsMutex);
  gFailedName.assign(host, strnlen(host, 32));
  gFailedAt = gClock.load()();
}

const char* ProfileSection(u8 protocol) {
  return protocol == KTL_PROT_TCPIP ? "TCPIP" : "TCP";
}

void SetBufSize(u8 protocol, int fd, u32 size, int option, const char* what) {
  if (K3HlpGetPrivateProfileBOOL(ProfileSection(protocol), "SkipSize", 0) == 1) return;
  const KtlSocketApi* s = KtlSock();
  int value = 0;
  socklen_t len = sizeof value;
  if (s->getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, "Getting %s 1 size failed", what);
    return;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* %s size is : 0x%x *>", what, value);
  if (static_cast<u32>(value) >= size) return;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* Setting %s size : 0x%x *>", what, size);
  int wanted = static_cast<int>(size);
  if (s->setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, "Setting %s size failed", what);
    return;
  }
  len = sizeof value;
  if (s->getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) {
    KtlDrvLog(K3LOG_SEV_ERROR, "Getting %s 2 size failed", what);
    return;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* New %s size is : 0x%x *>", what, value);
}

}  // namespace

void KtlSocketSetBackend(const KtlSocketApi* api) {
  gBackend = api;
}
const KtlSocketApi* KtlSocketPosixApi() {
  return &kPosix;
}
const KtlSocketApi* KtlSock() {
  return gTable.load();
}

u16 SocketLoad(u8 /*protocol*/) {
  K3HlpSerializeAccess(K3SEM_SOCKETS);
  if (gUseCount == 0 || gUseCount == -1) {
    const KtlSocketApi* b = gBackend.load();
    gTable = b != nullptr ? b : &kPosix;
    gLoadResult = 0;
  }
  ++gUseCount;
  K3HlpGiveUpSerialization(K3SEM_SOCKETS);
  TCPIPGetMultiAddress();
  return gLoadResult;
}

void SocketUnload(u8 /*protocol*/) {
  K3HlpSerializeAccess(K3SEM_SOCKETS);
  --gUseCount;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n....>SocketUnload modcount=%d,", gUseCount);
  KtlDrvLog(K3LOG_SEV_DEBUG, "SocketUnload<\r\n");
  K3HlpGiveUpSerialization(K3SEM_SOCKETS);
}

i16 SocketUseCount() {
  K3HlpSerializeAccess(K3SEM_SOCKETS);
  i16 n = gUseCount;
  K3HlpGiveUpSerialization(K3SEM_SOCKETS);
  return n;
}

u16 getlasterror() {
  return static_cast<u16>(errno);
}
u32 ntohl_sun(u32 value) {
  return __builtin_bswap32(value);
}

void TCPIPGetMultiAddress() {
  K3HlpSerializeAccess(K3SEM_SOCKETS);
  if (gMultiText[0] == 0) {
    int r1 = rand(), r2 = rand(), r3 = rand(), r4 = rand();
    std::snprintf(gMultiText, sizeof gMultiText, "%i.%i.%i.%i", r1 % 16 + 224, r2 % 256,
                  r3 % 255 + 1, r4 % 256);
    K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nMulticast address : ", gMultiText);
  }
  K3HlpGiveUpSerialization(K3SEM_SOCKETS);
}

const char* TCPIPMultiAddressText() {
  return gMultiText;
}

void SocketSetRcvBufSize(u8 protocol, int fd, u32 size) {
  SetBufSize(protocol, fd, size, SO_RCVBUF, "SystemRcvBuffer");
}
void SocketSetSndBufSize(u8 protocol, int fd, u32 size) {
  SetBufSize(protocol, fd, size, SO_SNDBUF, "SystemSndBuffer");
}

u32 SocketSetNoDelay(int fd) {
  int one = 1;
  if (KtlSock()->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    KtlDrvLog(K3LOG_SEV_WARNING, " Enabling nodelay failed, continuing : %i", errno);
  return 0;
}

void SocketSetReuseAddr(u8 /*protocol*/, int fd) {
  const KtlSocketApi* s = KtlSock();
  int one = 1;
  KtlDrvLog(K3LOG_SEV_DEBUG, "%s",
            s->setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0
                ? "Set sock option SO_REUSEADDR OK\r\n"
                : "Set sock option SO_REUSEADDR failed\r\n");
  linger off{0, 0};
  KtlDrvLog(K3LOG_SEV_DEBUG, "%s",
            s->setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) == 0
                ? "Set sock option SO_LINGER OK.\r\n"
                : "Set sock option SO_LINGER failed. ");
}

// ---------------------------------------------------------------------------
// Addresses and names

u32 ktl_gethostbyname(const char* name, KtlHostAddrs* out) {
  out->count = 0;
  char host[256];
  std::snprintf(host, sizeof host, "%s", name != nullptr ? name : "");
  if (char* colon = std::strchr(host, ':')) *colon = 0;
  if (host[0] == 0) return 0;
  if (KtlSock()->resolve(host, out) == 0) return 0;
  return out->addr[0];
}

void GetIPAddrFromName(const u8* hostText, KtlIpPort* out, u16 defaultPort, u8 useDns) {
  KtlDrvLog(K3LOG_SEV_TRACE, "\r\nGetIPAddrFromName search Dns:%u ", useDns);
  out->addr = 0;
  out->port = defaultPort;
  if (hostText[0] == KTL_NAME_IPV4) {
    std::memcpy(&out->addr, hostText + 1, 4);
  } else if (hostText[0] >= 0x20) {
    char text[33];
    size_t n = 0;
    while (n < 32 && hostText[n] > 0x20) {
      text[n] = static_cast<char>(hostText[n]);
      ++n;
    }
    text[n] = 0;
    K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " Name=", LogText(text).c_str());
    char host[33], port[33];
    if (SplitOnColon(text, host, sizeof host, port, sizeof port)) {
      u16 p = static_cast<u16>(atoi(port));
      if (p != 0) out->port = htons(p);
    }
    u32 address = 0;
    if (host[0] != 0) {
      address = KtlSock()->inet_addr(host);
      if (address == 0xFFFFFFFFu && useDns) {
        ++gLookups;
        if (NameRefused(host)) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nName in cache. rejected.");
          address = 0;
        } else {
          KtlHostAddrs result;
          address = ktl_gethostbyname(host, &result);
        }
        --gLookups;
      }
      if (address == 0xFFFFFFFFu) address = 0;
      address = ntohl(address);
      if (useDns && address == 0) {
        RememberFailed(host);
        K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                         "\r\n TI Unable to get IP address for host ", LogText(host).c_str());
      }
    }
    out->addr = address;
  }
  KtlDrvLog(K3LOG_SEV_TRACE, "  Ip:port=%08X:%04X ", out->addr, out->port);
}

u32 GetLocalIP() {
  char name[80] = {0};
  if (KtlSock()->gethostname(name, sizeof name - 1) != 0) return 0xFFFFFFFFu;
  KtlHostAddrs result;
  if (ktl_gethostbyname(name, &result) == 0) return 0xFFFFFFFFu;
  for (u32 i = 0; i < result.count; ++i) {
    char text[16];
    K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                     "\r\nIpAddress found: ", KtlInetToAddr(result.addr[i], text));
  }
  return ntohl(result.addr[0]);
}

u8 TCPGetAddr(K0Cb* net, const u8* localText, u16 port, KtlIpPort* out, u32* netAddr) {
  u8 manual = localText[0] != 0 && localText[0] != ' ';
  if (manual) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\n<* Using manual IP address *>");
    GetIPAddrFromName(localText, out, port, 1);
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG,
                  "\r\n<* Using automatic find own IP addresses *>");
    out->addr = GetLocalIP();
    out->port = port;
  }
  if (out->addr == 0 || out->addr == 0xFFFFFFFFu) {
    net->K0CbHdErr = 2112;
    net->K0CbProtErr = getlasterror();
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "\r\n<* Not valide Local IP address *>");
  } else if (netAddr != nullptr) {
    *netAddr = htonl(out->addr);
  }
  return manual;
}

u32 TCPIPGetLocalIP(void* /*ignored*/, u32* out, u32 max) {
  char name[80] = {0};
  if (KtlSock()->gethostname(name, sizeof name - 1) != 0) return 0;
  KtlDrvQlog(1, "hostname = %s", name);
  u32 all[64];
  u32 n = KtlSock()->localAddrs(all, 64);
  KtlDrvQlog(1, "getifaddrs result = %d", n == 0 ? -1 : 0);
  u32 count = 0;
  for (u32 i = 0; i < n && count < max; ++i) {
    u32 host = ntohl(all[i]);
    if ((host >> 24) == 127) continue;
    char text[16];
    KtlDrvQlog(1, "adress found = %s", KtlInetToAddr(all[i], text));
    out[count++] = host;
  }
  return count;
}

const char* KtlInetToAddr(u32 address, char text[16]) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, text, 16) == nullptr) text[0] = 0;
  return text;
}

void CpyIp(KtlIpPort* destination, const KtlIpPort* source) {
  *destination = *source;
}

u16 CvdAsciiPortToPort(const char* text, u16 defaultPort) {
  u16 p = static_cast<u16>(atoi(text));
  return p == 0 ? defaultPort : htons(p);
}

u8 SplitOnColon(const char* text, char* host, size_t hostSize, char* port, size_t portSize) {
  const char* colon = std::strrchr(text, ':');
  if (colon == nullptr) {
    std::snprintf(host, hostSize, "%s", text);
    if (portSize > 0) port[0] = 0;
    return 0;
  }
  size_t n = static_cast<size_t>(colon - text);
  if (n >= hostSize) n = hostSize - 1;
  std::memcpy(host, text, n);
  host[n] = 0;
  std::snprintf(port, portSize, "%s", colon + 1);
  return 1;
}

u8 isLocalAddress(u32 networkAddress) {
  return (networkAddress & 0xFF) == 127;  // first byte in network order
}

void ConvertRange(const char* text, KtlIpRange* out) {
  out->addr = 0xFFFFFFFFu;
  out->port = 0;
  out->count = 0;
  int s[4] = {0}, e[4] = {0}, sp = 0, ep = 0;
  const int len = static_cast<int>(std::strlen(text));
  bool parsed = false;
  for (int form = 0; form < 4 && !parsed; ++form) {
    int used = -1;
    sp = ep = 0;
    int fields = 0, want = 0;
    switch (form) {
      case 0:
        want = 10;
        fields = std::sscanf(text, "%i.%i.%i.%i:%i-%i.%i.%i.%i:%i%n", &s[0], &s[1], &s[2], &s[3],
                             &sp, &e[0], &e[1], &e[2], &e[3], &ep, &used);
        break;
      case 1:
        want = 9;
        fields = std::sscanf(text, "%i.%i.%i.%i:%i-%i.%i.%i.%i%n", &s[0], &s[1], &s[2], &s[3], &sp,
                             &e[0], &e[1], &e[2], &e[3], &used);
        break;
      case 2:
        want = 9;
        fields = std::sscanf(text, "%i.%i.%i.%i-%i.%i.%i.%i:%i%n", &s[0], &s[1], &s[2], &s[3],
                             &e[0], &e[1], &e[2], &e[3], &ep, &used);
        break;
      default:
        want = 8;
        fields = std::sscanf(text, "%i.%i.%i.%i-%i.%i.%i.%i%n", &s[0], &s[1], &s[2], &s[3], &e[0],
                             &e[1], &e[2], &e[3], &used);
        break;
    }
    parsed = fields == want && used == len;
  }
  if (!parsed) return;
  for (int i = 0; i < 4; ++i)
    if (s[i] > 255 || e[i] > 255 || s[i] < 0 || e[i] < 0) return;
  char start[32];
  std::snprintf(start, sizeof start, "%i.%i.%i.%i", s[0], s[1], s[2], s[3]);
  u32 a = KtlSock()->inet_addr(start);
  if (a == 0xFFFFFFFFu) return;
  int d3 = e[2] - s[2] + (e[2] < s[2] ? 255 : 0);
  int d4 = e[3] - s[3] + (e[3] < s[3] ? 255 : 0);
  out->addr = a;
  out->count = static_cast<u16>(d3 * 255 + d4 + 1);
  if (sp >= 1 && sp <= 65534) out->port = htons(static_cast<u16>(sp));
  if (ep >= 1 && ep <= 65534) out->port = htons(static_cast<u16>(ep));
  char t[16];
  KtlDrvLog(K3LOG_SEV_DEBUG, " Broadcast Range %s count : %i ", KtlInetToAddr(a, t), out->count);
}

u32 KtlRangeAddress(u32 start, u32 j) {
  u32 host = ntohl(start);
  if (j == 0) return start;
  u32 a = host >> 24, b = (host >> 16) & 0xFF, c = (host >> 8) & 0xFF, d = host & 0xFF;
  u32 c2 = c + j / 255, d2 = d + j % 255;
  if (d2 > 255) {
    c2 += 1;
    d2 -= 255;
  }
  if (c2 > 255) {
    c2 -= 256;
    if (b == 255) {
      b = 0;
      a += 1;
      if (a >= 224) return 0;
    } else {
      b += 1;
    }
  }
  return htonl((a << 24) | (b << 16) | (c2 << 8) | d2);
}

void KtlDnsCacheClear() {
  std::lock_guard<std::mutex> lock(gDnsMutex);
  gFailedName.clear();
}
void KtlDnsSetClock(u32 (*clock)()) {
  gClock = clock != nullptr ? clock : RealClock;
}
u32 KtlDnsLookupsInProgress() {
  return gLookups.load();
}

// ---------------------------------------------------------------------------
// Binding

void KtlSetBindRetries(u32 retries) {
  gBindRetries = retries;
}

void KtlSetBindFailedReport(KtlBindFailedReport report) {
  gBindFailed = report;
}

void TCPIPBindAddr(K0Cb* net, int fd, u16 port, sockaddr_in* out, u32 address, u8 configured,
                   u8 reuse) {
  const bool tcpip = net->K0CbProtocol == KTL_PROT_TCPIP;
  u8 bindIp = K3HlpGetPrivateProfileBOOL(tcpip ? "TCPIP" : "TCP", "Bind_to_IP", 0xFF);
  u32 chosen = INADDR_ANY;
  if (bindIp == 0) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\n<* Manual, bind to INADDR_ANY *>");
  } else if (bindIp == 1) {
    chosen = address;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* Manual, bind to IP address 0x%08X*>", address);
  } else if (configured) {
    chosen = address;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n<* Automatic, bind to IP address 0x%08X*>", address);
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\n<* Automatic, bind to INADDR_ANY *>");
  }
  // Address reuse only for stream sockets: a datagram socket with
  // SO_REUSEADDR lets a later socket of any process bind the same port and
  // take its unicast datagrams.
  int type = 0;
  socklen_t typeLen = sizeof type;
  bool stream =
      KtlSock()->getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM;
  if ((tcpip || reuse) && stream) SocketSetReuseAddr(net->K0CbProtocol, fd);
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = port;
  out->sin_addr.s_addr = chosen == INADDR_ANY ? INADDR_ANY : htonl(chosen);
  const KtlSocketApi* s = KtlSock();
  // A TCP/IP net binds once: its open runs on the caller's thread, which a
  // port another process holds must not stall; the caller tries again later.
  // A TCP line being hung up tries no more: its hang-up waits for this
  // thread.
  u32 remaining = tcpip ? 0 : gBindRetries.load();
  bool told = false;
  while (s->bind(fd, reinterpret_cast<sockaddr*>(out), sizeof *out) != 0) {
    const int error = errno;
    if (!told) {
      told = true;
      if (KtlBindFailedReport report = gBindFailed.load()) report(net, ntohs(port), error);
    }
    if (remaining == 0 || KtlTcpHangingUp(net)) {
      net->K0CbHdErr = tcpip ? 1907 : 2111;
      net->K0CbProtErr = static_cast<u16>(error);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Bind socket failed");
      return;
    }
    KtlDrvLog(K3LOG_SEV_WARNING, " RL:%d ", remaining);
    --remaining;
    for (u32 waited = 0; waited < 1000 && !KtlTcpHangingUp(net); waited += 50) K3HlpSleep(50);
  }
  if (port == 0) {
    socklen_t len = sizeof *out;
    if (s->getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) != 0) {
      net->K0CbHdErr = tcpip ? 1913 : 2119;
      net->K0CbProtErr = getlasterror();
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Get socket name failed");
    }
  }
}

u32 TCPIPGetAddr6(void* a, void* b) {
  if (a != nullptr) std::memset(a, 0, sizeof(sockaddr_in6));
  if (b != nullptr) std::memset(b, 0, sizeof(sockaddr_in6));
  return 0;
}
u32 TCPIPBindAddr6() {
  return 0;
}

// ---------------------------------------------------------------------------
// Core services

u16 TCPIPLookUpDns(void* request) {
  struct Req {
    u16 word;
    u16 result;
    u16 error;
    u16 spare;
    u8 answer[16];
    char name[1];
  };
  Req* r = static_cast<Req*>(request);
  r->result = 0;
  r->error = 0;
  std::memset(r->answer, 0, sizeof r->answer);
  if (SocketLoad(0) != 0) {
    r->result = 503;
    return r->result;
  }
  u32 address = KtlSock()->inet_addr(r->name);
  if (address == 0xFFFFFFFFu) {
    KtlHostAddrs result;
    address = ktl_gethostbyname(r->name, &result);
    if (address == 0) address = 0xFFFFFFFFu;
  }
  if (address == 0xFFFFFFFFu) {
    r->result = 508;
    r->error = getlasterror();
    K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                     " DNS lookup failed for name : ", LogText(r->name).c_str());
    KtlDrvLog(K3LOG_SEV_ERROR, " TCP/IP error code : %i ", r->error);
  } else {
    u32 host = ntohl(address);
    std::memcpy(r->answer + 4, &host, 4);
  }
  SocketUnload(0);
  return r->result;
}

void strupr(char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void KTLTCPCloseConnection(int fd, bool log) {
  if (fd < 0) return;
  const KtlSocketApi* s = KtlSock();
  s->shutdown(fd, SHUT_RDWR);
  if (log) KtlDrvQlog(3, "Closing TCP socket %d", fd);
  s->close(fd);
}
