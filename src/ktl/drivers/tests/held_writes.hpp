// A socket layer for the HTTP tunnel that makes a thread slow to come back
// from its write: once it has written the last byte of a whole message (a
// request on a connection this process opened, or an answer on one it
// accepted), it is held until the connection's own receive thread has read
// the peer's next whole message and is done with it (it reads again, or
// sleeps: it waits for something else), or sleeps elsewhere than in a read
// for half a second before it (it cannot read it meanwhile), or 5 s passed. Whatever the peer
// sends back at once is then handled before the writer goes on from its
// send. A receive thread that writes itself is not held waiting for itself.
// A client's connections are held only once a server of the older
// generation has answered (the single-socket exchange, whose connection is
// read whenever it is open, also one opened again): a connection of the
// pool is read only once its request is marked sent, after the write.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_sock.hpp"

namespace heldwrites {

// Whose writes are held: the requests of the connections this process
// opened, or the answers on those it accepted.
enum class Side { kClient, kServer };

class HeldWrites {
 public:
  static HeldWrites& The() {
    static HeldWrites held;
    return held;
  }
  static const KtlSocketApi* Api() {
    static KtlSocketApi api = [] {
      KtlSocketApi a = *KtlSocketPosixApi();
      a.connect = [](int fd, const sockaddr* to, socklen_t n) {
        The().Track(fd, Side::kClient);
        return ::connect(fd, to, n);
      };
      a.accept = [](int fd, sockaddr* from, socklen_t* n) {
        const int c = ::accept(fd, from, n);
        if (c >= 0) The().Track(c, Side::kServer);
        return c;
      };
      a.close = [](int fd) {
        The().Forget(fd);
        return ::close(fd);
      };
      a.send = [](int fd, const void* data, size_t n, int flags) {
        return The().Send(fd, data, n, flags);
      };
      a.recv = [](int fd, void* data, size_t n, int flags) {
        return The().Recv(fd, data, n, flags);
      };
      return a;
    }();
    return &api;
  }
  // Holds the writes of `side` from now on; `once`: only the next one.
  void Arm(Side side, bool once = false) {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = true;
    side_ = side;
    once_ = once;
    met_ = 0;
    older_ = false;
  }
  // Lets every held writer go.
  void Disarm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    ++released_;
    cv_.notify_all();
  }
  // Holds that ended because the peer's next message had been handled.
  int Met() {
    std::lock_guard<std::mutex> l(mu_);
    return met_;
  }

 private:
  // The messages of one direction of a connection, counted whole.
  struct Stream {
    std::string head;     // of the message being read
    size_t bodyLeft = 0;  // of the message being read
    unsigned whole = 0;
    u32 version = 0;  // the last a header named
    // True when `data` completed a message.
    bool Add(const char* data, size_t n) {
      const unsigned before = whole;
      for (size_t k = 0; k < n; ++k) {
        if (bodyLeft > 0) {
          if (--bodyLeft == 0) ++whole;
          continue;
        }
        head.push_back(data[k]);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
          const HttpHeader h = HttpParseHeader(head);
          bodyLeft = h.hasLength ? h.contentLength : 0;
          if (h.peerVersion != 0) version = h.peerVersion;
          head.clear();
          if (bodyLeft == 0) ++whole;
        }
      }
      return whole != before;
    }
  };
  struct Conn {
    Side side = Side::kClient;
    Stream out, in;
    unsigned resumed = 0;  // messages read before the receive thread's last read began
    std::thread::id reader;
    long readerTask = 0;
    bool inRecv = false;  // the receive thread is in a read
  };

  void Track(int fd, Side side) {
    std::lock_guard<std::mutex> l(mu_);
    conns_[fd] = Conn();
    conns_[fd].side = side;
    cv_.notify_all();
  }
  void Forget(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    conns_.erase(fd);
    cv_.notify_all();
  }
  // Whether the thread sleeps (blocked on a lock, a wait or a read); false
  // for a thread that has ended.
  static bool Asleep(long task) {
    const std::string path = "/proc/self/task/" + std::to_string(task) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return false;
    const std::string text(stat, static_cast<size_t>(n));
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
  }
  ssize_t Send(int fd, const void* data, size_t n, int flags) {
    const ssize_t r = ::send(fd, data, n, flags);
    std::unique_lock<std::mutex> l(mu_);
    auto c = conns_.find(fd);
    if (r <= 0 || c == conns_.end()) return r;
    const bool whole = c->second.out.Add(static_cast<const char*>(data), static_cast<size_t>(r));
    if (!whole || !armed_ || c->second.side != side_ ||
        (c->second.side == Side::kClient && !older_) ||
        c->second.reader == std::this_thread::get_id())
      return r;
    if (once_) armed_ = false;
    const unsigned released = released_;
    const unsigned before = c->second.in.whole;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::optional<Clock::time_point> elsewhere;  // since the reader sleeps outside a read
    for (;;) {
      c = conns_.find(fd);
      if (c == conns_.end() || released_ != released) break;
      const bool answered = c->second.in.whole > before;
      bool done = answered && c->second.resumed > before;
      // Asleep after the answer, it is done with it. Asleep before it and
      // not reading for half a second, it waits for something else (the
      // lock this writer holds, say) and cannot read the answer before the
      // writer goes on.
      bool asleep = false;
      if (!done && (answered || !c->second.inRecv)) {
        const long task = c->second.readerTask;
        l.unlock();
        asleep = Asleep(task);
        l.lock();
      }
      if (answered && asleep) done = true;
      if (!answered && asleep) {
        if (!elsewhere) elsewhere = Clock::now();
        if (Clock::now() - *elsewhere >= std::chrono::milliseconds(500)) break;
      } else {
        elsewhere.reset();
      }
      if (done) {
        ++met_;
        break;
      }
      if (cv_.wait_until(
              l, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end)
        break;
    }
    return r;
  }
  ssize_t Recv(int fd, void* data, size_t n, int flags) {
    const bool peek = (flags & MSG_PEEK) != 0;
    if (!peek) {
      std::lock_guard<std::mutex> l(mu_);
      auto c = conns_.find(fd);
      if (c != conns_.end()) {
        // Whatever it read before was handled: it asks for more.
        c->second.reader = std::this_thread::get_id();
        c->second.readerTask = static_cast<long>(syscall(SYS_gettid));
        c->second.resumed = c->second.in.whole;
        c->second.inRecv = true;
        cv_.notify_all();
      }
    }
    const ssize_t r = ::recv(fd, data, n, flags);
    if (peek) return r;
    std::lock_guard<std::mutex> l(mu_);
    auto c = conns_.find(fd);
    if (c == conns_.end()) return r;
    c->second.inRecv = false;
    if (r <= 0) return r;
    Stream& in = c->second.in;
    if (in.Add(static_cast<const char*>(data), static_cast<size_t>(r))) cv_.notify_all();
    if (c->second.side == Side::kClient && in.version != 0 &&
        in.version < KTL_HTTP_MULTI_SOCKET_MIN)
      older_ = true;
    return r;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Conn> conns_;
  bool armed_ = false;
  bool once_ = false;
  unsigned released_ = 0;
  bool older_ = false;  // a server of the older generation answered a client
  Side side_ = Side::kClient;
  int met_ = 0;
};

}  // namespace heldwrites
