// The guest's tunnel frame stream, cut at arbitrary points, into a running
// tunnel manager whose connections are let through: every destination
// resolves to an echo server of this process on 127.0.0.1, so Data frames
// travel over live forwarded connections and come back as frames to the
// guest, with the windows, completions and closes of both directions.
// Nothing leaves the process's loopback.
//
// Input: a byte that seeds the split points, a byte whose bit i refuses the
// connections whose first id is i modulo 8 (the others are accepted), then
// the frame stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input_reader.hpp"
#include "tunnel/manager.hpp"

namespace {

// Echoes what each connection sends, as far as the socket takes it at once
// (an echo never blocks the server), on one thread for the whole run.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = a.sin_port;
    std::thread([this] { Serve(); }).detach();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<char> buffer(65536);
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          (void)send(fds[i].fd, buffer.data(), static_cast<std::size_t>(n),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
      if (fds[0].revents & POLLIN) {
        const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

EchoServer* gEcho = nullptr;

class EchoResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string& host, const std::string&, Done done) override {
    if (host.size() % 2 == 0) {
      done(true, htonl(INADDR_LOOPBACK), gEcho->Port());
    } else {
      done(false, 0, 0);
    }
  }
};

class Acceptor : public tunnel::NotificationAcceptorBase {
 public:
  Acceptor(tunnel::Manager& manager, std::uint8_t refused)
      : manager_(manager), refused_(refused) {}
  void createConnection(std::pair<std::uint16_t, std::uint16_t> const& id, int, int,
                        const char*) override {
    if (refused_ & (1u << (id.first % 8))) {
      manager_.eraseSocket(id);
    } else {
      accepted = true;
      manager_.acceptSocket(id);
    }
  }
  std::atomic<bool> accepted{false};

 private:
  tunnel::Manager& manager_;
  std::uint8_t refused_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gEcho = new EchoServer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gEcho == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzzin::InputReader in(data, size);
  std::uint32_t seed = in.U8() * 2654435761u + 1;
  const std::uint8_t refused = in.U8();
  const std::string stream = in.Rest();

  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<EchoResolver>();
  settings.maxConnections = 16;
  tunnel::Manager manager(nullptr, true, true, settings);
  manager.start();
  Acceptor acceptor(manager, refused);
  std::thread reader([&] {
    std::vector<char> buffer(1 + seed % 20000);
    for (;;) {
      const int r = manager.read(buffer.data(), static_cast<unsigned int>(buffer.size()), 0, 0,
                                 nullptr);
      if (r == -3) continue;
      if (r < 0) return;
      manager.popNotifications(acceptor);
    }
  });
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 4096);
    // Copied, so that a piece read after write returned shows under ASan.
    std::vector<char> piece(stream.begin() + static_cast<long>(at),
                            stream.begin() + static_cast<long>(at + n));
    if (manager.write(piece.data(), static_cast<unsigned int>(n), 0) == 0) break;
    at += n;
    // Now and then the connections get a moment to connect and echo before
    // the next piece.
    if (acceptor.accepted && (seed >> 8) % 4 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (acceptor.accepted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  manager.stop(true);
  reader.join();
  return 0;
}
