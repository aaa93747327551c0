// The socket layer shared by the socket-based drivers (TCP/IP, TCP line,
// IrDA, TCPV6): the socket function table with its load counting, socket
// options, address parsing and resolution, local-address discovery, binding,
// the core's name look-up and closing a TCP socket.
//
// The drivers never call the operating system's socket functions directly;
// they go through the function table (KtlSock()). The table is filled from a
// backend: the POSIX backend (default) or the in-memory backend of
// ktl_sock_mem.hpp, selected with KtlSocketSetBackend before the first load.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// Most addresses a name resolves to (per call, caller-owned result).
constexpr u32 KTL_HOST_MAX_ADDRS = 100;
struct KtlHostAddrs {
  u32 count;
  u32 addr[KTL_HOST_MAX_ADDRS];  // network byte order
};

// The socket function table.
struct KtlSocketApi {
  int (*socket)(int domain, int type, int protocol);
  int (*close)(int fd);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  ssize_t (*sendto)(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                    socklen_t toLength);
  ssize_t (*recvfrom)(int fd, void* data, size_t length, int flags, sockaddr* from,
                      socklen_t* fromLength);
  int (*gethostname)(char* name, size_t length);
  // Resolves a host name to its IPv4 addresses; the count (0: not resolved).
  u32 (*resolve)(const char* name, KtlHostAddrs* out);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  in_addr_t (*inet_addr)(const char* text);
  int (*shutdown)(int fd, int how);
  ssize_t (*send)(int fd, const void* data, size_t length, int flags);
  ssize_t (*recv)(int fd, void* data, size_t length, int flags);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, sockaddr* address, socklen_t* length);
  int (*poll)(pollfd* fds, nfds_t count, int milliseconds);
  int (*fcntl)(int fd, int command, int argument);
  // The host's IPv4 interface addresses (network byte order), at most max.
  u32 (*localAddrs)(u32* out, u32 max);
  int (*dup)(int fd);
};

// Selects the backend for the next load (null: POSIX). Tests only.
void KtlSocketSetBackend(const KtlSocketApi* api);
const KtlSocketApi* KtlSocketPosixApi();
// The loaded function table (the POSIX one before any load).
const KtlSocketApi* KtlSock();

// Module.
u16 SocketLoad(u8 protocol);
void SocketUnload(u8 protocol);
i16 SocketUseCount();
u16 getlasterror();
u32 ntohl_sun(u32 value);
void TCPIPGetMultiAddress();
// The process-wide multicast address text (up to 31 characters).
const char* TCPIPMultiAddressText();

// Socket options.
void SocketSetRcvBufSize(u8 protocol, int fd, u32 size);
void SocketSetSndBufSize(u8 protocol, int fd, u32 size);
u32 SocketSetNoDelay(int fd);
// SO_REUSEADDR and linger off. SO_REUSEPORT is never set: on Linux it spreads
// traffic over every socket on the port, also those of another process, so a
// second instance would silently take part of this one's traffic. Nets that
// share a TCP port share one listening socket instead (ktl_listen.hpp).
void SocketSetReuseAddr(u8 protocol, int fd);

// Address and port pair (address in host byte order, port in network order).
struct KtlIpPort {
  u32 addr;
  u16 port;
};
// Range entry of the broadcast lists (address and port in network byte order).
struct KtlIpRange {
  u32 addr;
  u16 port;
  u16 count;
};

// Host texts (32-byte KTL name fields, see GetIPAddrFromName).
void GetIPAddrFromName(const u8* hostText, KtlIpPort* out, u16 defaultPort, u8 useDns);
u8 TCPGetAddr(K0Cb* net, const u8* localText, u16 port, KtlIpPort* out, u32* netAddr);
u32 GetLocalIP();
u32 TCPIPGetLocalIP(void* ignored, u32* out, u32 max);
// Resolves a name (cut at its first ':') into a per-call result; the first
// address in network byte order or 0. Never resolves on a refused name (see
// the negative cache below).
u32 ktl_gethostbyname(const char* name, KtlHostAddrs* out);
// The dotted text of a network-order address, into text (16 bytes).
const char* KtlInetToAddr(u32 address, char text[16]);
void CpyIp(KtlIpPort* destination, const KtlIpPort* source);
u16 CvdAsciiPortToPort(const char* text, u16 defaultPort);
u8 SplitOnColon(const char* text, char* host, size_t hostSize, char* port, size_t portSize);
u8 isLocalAddress(u32 networkAddress);
void ConvertRange(const char* text, KtlIpRange* out);
// One address of a range, the j-th after the start (network byte order in and
// out); 0 when that address is skipped (first octet reaching 224).
u32 KtlRangeAddress(u32 start, u32 j);

// Negative cache of failed DNS names: a name that failed is refused without a
// query for KTL_DNS_NEGATIVE_SECONDS, then asked again.
constexpr u32 KTL_DNS_NEGATIVE_SECONDS = 5;
void KtlDnsCacheClear();
// Clock of the cache (seconds); tests replace it.
void KtlDnsSetClock(u32 (*clock)());
u32 KtlDnsLookupsInProgress();

// Binding. Bind retries: KTL_BIND_RETRIES one-second retries (tests may
// lower it) for TCP lines, whose binds run on their own threads; a TCP/IP
// net's bind is tried once.
void KtlSetBindRetries(u32 retries);
// Tells the layer above of a failed bind: the net, the port (host byte
// order) and the system's error. Called once per bind, at its first
// failure, on the thread that binds (a TCP line's retries run on its own
// thread, and the line reports its failure only once they are used up).
// Null: nobody is told.
typedef void (*KtlBindFailedReport)(K0Cb* net, u16 port, int error);
void KtlSetBindFailedReport(KtlBindFailedReport report);
void TCPIPBindAddr(K0Cb* net, int fd, u16 port, sockaddr_in* out, u32 address, u8 configured,
                   u8 reuse);
u32 TCPIPGetAddr6(void* a, void* b);
u32 TCPIPBindAddr6();

// Core services.
u16 TCPIPLookUpDns(void* request);
void strupr(char* text);

// Closing a TCP socket: shutdown in both directions, then close. No linger
// time is set: a close never blocks its thread (the kernel still delivers
// what was queued).
void KTLTCPCloseConnection(int fd, bool log = true);

// Logging helpers of the drivers (module 1 of the trace log; the qlog
// module "KTL").
void KtlDrvLog(u32 severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KtlDrvQlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
