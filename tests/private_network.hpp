// A network of the test's own: the calling thread moves into a new network
// namespace with its loopback up, and so do the threads and processes it
// starts from then on (the transport's threads, peers, the engine). Its
// listening sockets are the test's alone, and its ephemeral ports can be
// used up without touching anybody else. The thread returns to its former
// namespace at the end.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testnet {

class PrivateNetwork {
 public:
  PrivateNetwork() {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    ok_ = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
          (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0) close(s);
  }
  ~PrivateNetwork() {
    ReleaseEphemeralPorts();
    if (saved_ >= 0) {
      if (setns(saved_, CLONE_NEWNET) != 0) {
      }
      close(saved_);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // False when the namespace could not be made (no privilege).
  bool Ok() const { return ok_; }

  // The ports for binding to port 0 shrink to two, both taken here: a
  // socket that asks the system for a port gets none.
  bool UseUpEphemeralPorts() {
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40001";
    for (int port : {40000, 40001}) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (s >= 0) close(s);
        return false;
      }
      held_.push_back(s);
    }
    return true;
  }
  void ReleaseEphemeralPorts() {
    for (int s : held_) close(s);
    held_.clear();
  }

  // Calls `each(localPort, remotePort, state)` for every TCP socket of this
  // namespace (IPv4, and IPv6 with `v6`); state as the kernel writes it
  // ("01" established, "0A" listening).
  static void ForEachTcpSocket(
      const std::function<void(unsigned, unsigned, const std::string&)>& each, bool v6 = true) {
    for (const char* file : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
      if (!v6 && std::string(file).back() == '6') continue;
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto port = [](const std::string& address) {
          return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        each(port(local), port(remote), state);
      }
    }
  }

  // The TCP ports something listens on in this namespace.
  static std::set<unsigned> ListeningPorts() {
    std::set<unsigned> ports;
    ForEachTcpSocket([&](unsigned local, unsigned, const std::string& state) {
      if (state == "0A") ports.insert(local);
    });
    return ports;
  }

 private:
  int saved_ = -1;
  bool ok_ = false;
  std::vector<int> held_;
};

}  // namespace testnet
