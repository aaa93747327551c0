// Loopback ports for tests: free at the time of the call, so nothing
// listens there until the test itself (or a program it starts) binds it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace testports {

// A port the kernel picks for a socket bound and closed at once: from the
// system's range for outgoing connections, so only a last resort below.
inline std::uint16_t KernelPickedPort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether a socket of ours (TCP, or with SOCK_DGRAM UDP) can take `port` on
// every address now.
inline bool Bindable(std::uint16_t port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// A free TCP (or, with SOCK_DGRAM, UDP) port, in host order, for the test
// or a program it starts to bind later, free on every address now. It lies
// below the system's range of ports for outgoing connections (32768 on): a
// port from that range could become the source port of another test's
// connection before it is bound, and the listener would then wait for it
// for as long as that connection lasts.
inline std::uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  static std::mt19937 pick{std::random_device{}()};
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
    if (Bindable(port, type)) return port;
  }
  return KernelPickedPort(type);
}

// Whether something on 127.0.0.1 accepts a TCP connection on `port` now.
inline bool Accepting(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A socket of the test's holding a port on every address (a TCP one
// listens), so that nothing else can bind that port until it goes.
class HeldPort {
 public:
  explicit HeldPort(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 1) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      Free();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { Free(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // The port held, in host order (0: none could be).
  std::uint16_t port() const { return port_; }
  // The socket holding it (-1: none), for a test that accepts on it.
  int fd() const { return fd_; }
  // Lets the port go.
  void Free() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace testports
