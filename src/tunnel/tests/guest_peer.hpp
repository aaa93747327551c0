// Test side of a tunnel: a guest that writes frames into a tunnel::Manager
// and a reader thread that pumps the manager's frames back, plus local TCP
// peers (socat echo, a Python sink that never reads, a Python source that
// floods) and a plain listener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/child_process.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/manager.hpp"

namespace tunnel_test {

constexpr auto kPatience = std::chrono::seconds(60);

inline std::string frame(std::uint16_t idx, std::uint16_t uid, std::uint8_t cmd,
                         const std::string& payload = {}, int length = -1) {
  tunnel::BufferHeader h;
  h.idx = idx;
  h.uid = uid;
  h.cmd = cmd;
  h.length = static_cast<std::uint16_t>(length < 0 ? payload.size() : length);
  char bytes[12];
  h.save(bytes, 12);
  return std::string(bytes, 12) + payload;
}

struct Frame {
  std::uint16_t idx, uid;
  std::uint8_t cmd;
  std::string payload;
};

inline size_t countOf(const std::vector<Frame>& frames, std::uint16_t idx, std::uint8_t cmd) {
  size_t n = 0;
  for (const Frame& f : frames) n += (f.idx == idx && f.cmd == cmd) ? 1 : 0;
  return n;
}

// Payload bytes of the connection's Data frames.
inline size_t bytesOf(const std::vector<Frame>& frames, std::uint16_t idx) {
  size_t n = 0;
  for (const Frame& f : frames) n += (f.idx == idx && f.cmd == tunnel::CmdData) ? f.payload.size() : 0;
  return n;
}

// Reads the manager's stream on a thread of its own and cuts it into frames.
class Guest {
 public:
  explicit Guest(tunnel::Manager& manager, tunnel::NotificationAcceptorBase* acceptor = nullptr,
                 unsigned int readSize = 19990)
      : manager_(manager), acceptor_(acceptor), readSize_(readSize) {
    reader_ = std::thread([this] { pump(); });
  }
  ~Guest() { finish(); }

  // Joins the reader; the manager must be stopping for it to end.
  void finish() {
    if (reader_.joinable()) {
      manager_.stop(false);
      reader_.join();
    }
  }

  int write(const std::string& bytes) {
    return manager_.write(bytes.data(), static_cast<unsigned int>(bytes.size()), 0);
  }

  // Waits until pred (called under the lock with the frames so far) holds.
  bool waitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
               std::chrono::steady_clock::duration limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return pred(frames_); });
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t count(std::uint16_t idx, std::uint8_t cmd) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(idx, cmd);
  }
  bool waitCount(std::uint16_t idx, std::uint8_t cmd, size_t n) {
    return waitFor([&](const std::vector<Frame>&) { return countLocked(idx, cmd) >= n; });
  }
  // Payload bytes of the connection's Data frames, in order.
  std::string data(std::uint16_t idx) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const Frame& f : frames_)
      if (f.idx == idx && f.cmd == tunnel::CmdData) out += f.payload;
    return out;
  }
  int lastRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRead_;
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  bool waitEnded() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kPatience, [&] { return ended_; });
  }

 private:
  size_t countLocked(std::uint16_t idx, std::uint8_t cmd) const {
    return countOf(frames_, idx, cmd);
  }

  void pump() {
    std::vector<char> buffer(readSize_);
    for (;;) {
      bool more = false;
      const int r = manager_.read(buffer.data(), readSize_, 0, 0, &more);
      if (r == -3) continue;
      if (r < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastRead_ = r;
        ended_ = true;
        cond_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lastRead_ = r;
        stream_.append(buffer.data(), static_cast<size_t>(r));
        cut();
        cond_.notify_all();
      }
      if (acceptor_ != nullptr) manager_.popNotifications(*acceptor_);
    }
  }

  void cut() {
    for (;;) {
      if (stream_.size() < 12) return;
      tunnel::BufferHeader h;
      if (h.load(stream_.data(), 12) != 12) throw std::runtime_error("bad header from host");
      if (stream_.size() < 12u + h.length) return;
      frames_.push_back({h.idx, h.uid, h.cmd, stream_.substr(12, h.length)});
      stream_.erase(0, 12u + h.length);
    }
  }

  tunnel::Manager& manager_;
  tunnel::NotificationAcceptorBase* acceptor_;
  unsigned int readSize_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string stream_;
  std::vector<Frame> frames_;
  int lastRead_ = 0;
  bool ended_ = false;
};

// A listening socket on 127.0.0.1 (port 0: any free port).
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 64) == 0;
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // True when a connection is waiting to be accepted (after at most waitMs).
  bool pending(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

inline std::uint16_t freePort() {
  Listener l;
  return l.port();
}

inline bool canConnect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// socat TCP-LISTEN:port,reuseaddr,fork PIPE on a free port. Fit for small
// amounts only: the echo goes through a pipe that socat itself drains, and
// with the pipe nearly full socat blocks for good writing into it.
class SocatEcho {
 public:
  SocatEcho()
      : port_(freePort()),
        child_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                "PIPE"},
               testpeers::ChildOptions().KeepOutput()) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!canConnect(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  testpeers::ChildProcess child_;
};

// A Python peer on a free port: "sink" accepts and never reads, "source"
// accepts and sends without end, "echo" sends back what it reads (any
// amount) and closes after the other side's end.
class PythonPeer {
 public:
  explicit PythonPeer(const std::string& kind) : child_({"/usr/bin/python3", "-c", script(kind)}) {
    std::string line;
    if (!child_.ReadLine(&line, kPatience))
      throw std::runtime_error("the Python peer did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  std::uint16_t port() const { return port_; }

 private:
  static std::string script(const std::string& kind) {
    std::string body = kind == "source" ? "    data = b'x' * 65536\n"
                                          "    while True: c.sendall(data)\n"
                       : kind == "echo"   ? "    while True:\n"
                                          "        data = c.recv(65536)\n"
                                          "        if not data: break\n"
                                          "        c.sendall(data)\n"
                                          "    c.close()\n"
                                          : "    while True: time.sleep(60)\n";
    return "import socket, sys, time, threading\n"
           "s = socket.socket()\n"
           "s.bind(('127.0.0.1', 0)); s.listen(16)\n"
           "print(s.getsockname()[1], flush=True)\n"
           "def serve(c):\n" +
           body +
           "while True:\n"
           "    c, _ = s.accept()\n"
           "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
  }
  testpeers::ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace tunnel_test
