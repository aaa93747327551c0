#include "ktl/drivers/ktl_sock_mem.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

struct MemSock {
  int inject = -1;  // the other end of the socket pair: datagrams are written here
  u32 addr = 0;     // bound address (network order), 0 = any
  u16 port = 0;     // bound port (network order), 0 = not bound
};

struct MemState {
  std::mutex mutex;
  std::map<int, MemSock> socks;  // by the user's descriptor
  std::map<std::string, u32> hosts;
  std::vector<u32> local;
  std::vector<KtlSockMemSend> sent;
  u32 resolveDelay = 0;
  u32 resolveCalls = 0;
  u16 nextPort = 40000;
};
MemState& S() {
  static auto* s = new MemState();
  return *s;
}

constexpr size_t kHead = 6;  // sender address (4) and port (2) before the data

bool IsMem(int fd) {
  return S().socks.count(fd) != 0;
}

int MemSocket(int domain, int type, int protocol) {
  if ((type & 0xF) != SOCK_DGRAM) return ::socket(domain, type, protocol);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  std::lock_guard<std::mutex> lock(S().mutex);
  S().socks[sv[0]].inject = sv[1];
  return sv[0];
}

int MemClose(int fd) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().socks.find(fd);
    if (it != S().socks.end()) {
      ::close(it->second.inject);
      S().socks.erase(it);
    }
  }
  return ::close(fd);
}

int MemBind(int fd, const sockaddr* a, socklen_t len) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!IsMem(fd)) return ::bind(fd, a, len);
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a);
  u16 port = in->sin_port != 0 ? in->sin_port : htons(S().nextPort++);
  for (auto& s : S().socks)
    if (s.first != fd && s.second.port == port &&
        (s.second.addr == 0 || in->sin_addr.s_addr == 0 || s.second.addr == in->sin_addr.s_addr)) {
      errno = EADDRINUSE;
      return -1;
    }
  MemSock& m = S().socks[fd];
  m.addr = in->sin_addr.s_addr;
  m.port = port;
  return 0;
}

u32 SourceOf(const MemSock& m) {
  if (m.addr != 0) return m.addr;
  return S().local.empty() ? htonl(INADDR_LOOPBACK) : S().local[0];
}

ssize_t MemSendto(int fd, const void* data, size_t n, int flags, const sockaddr* to,
                  socklen_t tolen) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto self = S().socks.find(fd);
  if (self == S().socks.end()) return ::sendto(fd, data, n, flags, to, tolen);
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(to);
  KtlSockMemSend rec{
      in->sin_addr.s_addr, in->sin_port,
      std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + n)};
  S().sent.push_back(rec);
  std::vector<u8> d(kHead + n);
  u32 src = SourceOf(self->second);
  std::memcpy(d.data(), &src, 4);
  std::memcpy(d.data() + 4, &self->second.port, 2);
  std::memcpy(d.data() + kHead, data, n);
  bool broadcast = in->sin_addr.s_addr == 0xFFFFFFFFu;
  for (auto& s : S().socks) {
    if (s.second.port != in->sin_port || s.first == fd) continue;
    if (broadcast || s.second.addr == 0 || s.second.addr == in->sin_addr.s_addr)
      (void)!::send(s.second.inject, d.data(), d.size(), MSG_DONTWAIT);
  }
  return static_cast<ssize_t>(n);
}

ssize_t MemRecvfrom(int fd, void* data, size_t n, int flags, sockaddr* from, socklen_t* fromlen) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (!IsMem(fd)) return ::recvfrom(fd, data, n, flags, from, fromlen);
  }
  std::vector<u8> d(kHead + n);
  ssize_t r = ::recv(fd, d.data(), d.size(), flags);
  if (r <= 0) return r;
  if (static_cast<size_t>(r) < kHead) return 0;
  if (from != nullptr && fromlen != nullptr && *fromlen >= sizeof(sockaddr_in)) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(from);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr.s_addr, d.data(), 4);
    std::memcpy(&in->sin_port, d.data() + 4, 2);
    *fromlen = sizeof *in;
  }
  std::memcpy(data, d.data() + kHead, static_cast<size_t>(r) - kHead);
  return r - static_cast<ssize_t>(kHead);
}

int MemGethostname(char* name, size_t n) {
  std::snprintf(name, n, "memhost");
  return 0;
}

u32 MemResolve(const char* name, KtlHostAddrs* out) {
  u32 delay;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    ++S().resolveCalls;
    delay = S().resolveDelay;
  }
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> lock(S().mutex);
  out->count = 0;
  auto it = S().hosts.find(name);
  if (it == S().hosts.end()) return 0;
  out->addr[out->count++] = it->second;
  return 1;
}

int MemGetsockname(int fd, sockaddr* a, socklen_t* len) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().socks.find(fd);
  if (it == S().socks.end()) return ::getsockname(fd, a, len);
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(a);
  std::memset(in, 0, sizeof *in);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = it->second.addr;
  in->sin_port = it->second.port;
  *len = sizeof *in;
  return 0;
}

int MemSetsockopt(int fd, int level, int name, const void* v, socklen_t l) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (IsMem(fd)) return 0;
  }
  return ::setsockopt(fd, level, name, v, l);
}

int MemGetsockopt(int fd, int level, int name, void* v, socklen_t* l) {
  return ::getsockopt(fd, level, name, v, l);
}

u32 MemLocalAddrs(u32* out, u32 max) {
  std::lock_guard<std::mutex> lock(S().mutex);
  u32 n = 0;
  for (u32 a : S().local)
    if (n < max) out[n++] = a;
  return n;
}

int MemFcntl(int fd, int c, int a) {
  return ::fcntl(fd, c, a);
}

}  // namespace

const KtlSocketApi* KtlSocketMemoryApi() {
  static const KtlSocketApi api = {
      MemSocket,  MemClose,       MemBind,       MemSendto,     MemRecvfrom, MemGethostname,
      MemResolve, MemGetsockname, MemSetsockopt, MemGetsockopt, ::inet_addr, ::shutdown,
      ::send,     ::recv,         ::connect,     ::listen,      ::accept,    ::poll,
      MemFcntl,   MemLocalAddrs,  ::dup,
  };
  return &api;
}

void KtlSockMemSetHost(const std::string& name, u32 addr) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().hosts[name] = addr;
}
void KtlSockMemSetResolveDelay(u32 ms) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().resolveDelay = ms;
}
u32 KtlSockMemResolveCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().resolveCalls;
}
void KtlSockMemSetLocal(const std::vector<u32>& addrs) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().local = addrs;
}
std::vector<KtlSockMemSend> KtlSockMemSent() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().sent;
}

bool KtlSockMemInject(u32 fromAddr, u16 fromPort, u32 addr, u16 port, const void* data,
                      size_t length) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<u8> d(kHead + length);
  std::memcpy(d.data(), &fromAddr, 4);
  std::memcpy(d.data() + 4, &fromPort, 2);
  std::memcpy(d.data() + kHead, data, length);
  bool any = false;
  for (auto& s : S().socks)
    if (s.second.port == port &&
        (s.second.addr == 0 || s.second.addr == addr || addr == 0xFFFFFFFFu)) {
      any = ::send(s.second.inject, d.data(), d.size(), MSG_DONTWAIT) > 0 || any;
    }
  return any;
}

void KtlSockMemReset() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().sent.clear();
  S().hosts.clear();
  S().local.clear();
  S().resolveDelay = 0;
  S().resolveCalls = 0;
}
