// A socket layer for the HTTP tunnel that stands in for a busy machine, and
// notes what the tunnel's threads do to a connection that they must not.
//
// Held writers: once a thread has written the last byte of a whole message
// (a request on a connection this process opened, or an answer on one it
// accepted), it is held until the connection's own receive thread has read
// the peer's next whole message and is done with it (it reads again, or
// sleeps: it waits for something else), or sleeps elsewhere than in a read
// for half a second before it (it cannot read it meanwhile), or 5 s passed.
// Whatever the peer sends back at once is then handled before the writer
// goes on from its send. A receive thread that writes itself is not held
// waiting for itself. A client's connections are held only once a server
// of the older generation has answered (the single-socket exchange, whose
// connection is read whenever it is open, also one opened again): a
// connection of the pool is read only once its request is marked sent,
// after the write.
//
// Held readers: the thread reading an answer on a connection this process
// opened is held at a chosen point of a chosen answer (as it begins to read
// the body once it has handled the header, or once it has read the last
// byte and before it handles it), for a while or until a whole request was
// written on that connection meanwhile.
//
// Failed writes: the next request on a connection this process opened
// whose header announces a body of a given size or more fails as on a
// connection the peer has just closed (the layer shuts the socket down for
// writing first).
//
// Faults, on the connections this process opened: a connection closed by
// another thread than its reader while the reader still runs (a tunnel's
// end closes its connections once their readers are gone) and a request
// on it was unanswered or its reader was inside an answer (the reader goes
// on reading the number, soon another connection's); and, once told the
// tunnel is of the pool, a request
// written on a connection behind one that is still unanswered (its answer
// is taken for the earlier one's).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_sock.hpp"

namespace heldsockets {

// Whose writes are held: the requests of the connections this process
// opened, or the answers on those it accepted.
enum class Side { kClient, kServer };

// Where a reader is held.
enum class Point {
  kInBody,       // as it begins to read an answer's body, its header handled
  kAfterAnswer,  // once it has read an answer's last byte, before it handles it
};

// Which answer's reader is held, where and for how long.
struct ReaderHold {
  Point point = Point::kInBody;
  unsigned answer = 0;  // the n-th answer on its connection (from 1); 0: any
  std::string escape;   // to the escape request of this name; empty: any request
  std::chrono::milliseconds pause{300};
  bool untilWritten = false;  // ends early once a request was written on the connection
  int times = 1;              // holds in all
};

class HeldSockets {
 public:
  static HeldSockets& The() {
    static HeldSockets held;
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
  // Holds readers as `hold` says from now on.
  void HoldReaders(const ReaderHold& hold) {
    std::lock_guard<std::mutex> l(mu_);
    readerHold_ = hold;
    readerHolds_ = 0;
  }
  // The next request with a body of `minBody` bytes or more fails to go.
  void FailNextRequest(u32 minBody) {
    std::lock_guard<std::mutex> l(mu_);
    failFrom_ = minBody;
  }
  // Requests made to fail so far.
  int RequestsFailed() {
    std::lock_guard<std::mutex> l(mu_);
    return failed_;
  }
  // Requests behind an unanswered one on a connection are faults from now on.
  void CheckPool() {
    std::lock_guard<std::mutex> l(mu_);
    pool_ = true;
  }
  // Lets every held writer and reader go, and holds none from now on.
  void Disarm() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    readerHold_.reset();
    pool_ = false;
    failFrom_.reset();
    ++released_;
    cv_.notify_all();
  }
  // Forgets the faults and what it knows of connections (a test's start).
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    faults_.clear();
    conns_.clear();
    failed_ = 0;
  }
  // Writer holds that ended because the peer's next message had been handled.
  int Met() {
    std::lock_guard<std::mutex> l(mu_);
    return met_;
  }
  // Reader holds so far.
  int ReadersHeld() {
    std::lock_guard<std::mutex> l(mu_);
    return readerHolds_;
  }
  // The faults seen so far, one line each.
  std::string Faults() {
    std::lock_guard<std::mutex> l(mu_);
    std::string text;
    for (const std::string& f : faults_) text += f + "\n";
    return text;
  }

 private:
  // The messages of one direction of a connection, counted whole.
  struct Stream {
    std::string head;     // of the message being read
    size_t bodyLeft = 0;  // of the message being read
    unsigned whole = 0;
    unsigned answers = 0;  // whole messages but informational answers (100)
    u32 version = 0;       // the last a header named
    bool informational = false;  // the message being read is a 100 answer
    std::string body;            // the first bytes of the message being read
    std::deque<std::string> escapes;  // per whole message: its escape name, or ""
    // True when `data` completed a message.
    bool Add(const char* data, size_t n) {
      const unsigned before = whole;
      for (size_t k = 0; k < n; ++k) {
        if (bodyLeft > 0) {
          if (body.size() < 16) body.push_back(data[k]);
          if (--bodyLeft == 0) Done();
          continue;
        }
        head.push_back(data[k]);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
          const HttpHeader h = HttpParseHeader(head);
          bodyLeft = h.hasLength ? h.contentLength : 0;
          if (h.peerVersion != 0) version = h.peerVersion;
          informational = h.status == 100;
          head.clear();
          body.clear();
          if (bodyLeft == 0) Done();
        }
      }
      return whole != before;
    }
    bool InHeader() const { return !head.empty(); }
    bool InBody() const { return head.empty() && bodyLeft > 0; }

   private:
    void Done() {
      ++whole;
      if (!informational) ++answers;
      const bool escape = body.size() >= 2 && static_cast<u8>(body[0]) == KTL_HTTP_ESCAPE;
      escapes.push_back(escape ? std::string(body.c_str() + 1) : std::string());
    }
  };
  struct Conn {
    Side side = Side::kClient;
    Stream out, in;
    unsigned resumed = 0;  // messages read before the receive thread's last read began
    std::thread::id reader;
    long readerTask = 0;
    bool inRecv = false;  // the receive thread is in a read
    unsigned heldAnswer = 0;  // the answer (from 1) whose reader was held last
  };

  void Track(int fd, Side side) {
    std::lock_guard<std::mutex> l(mu_);
    conns_[fd] = Conn();
    conns_[fd].side = side;
    cv_.notify_all();
  }
  void Forget(int fd) {
    std::lock_guard<std::mutex> l(mu_);
    auto c = conns_.find(fd);
    if (c == conns_.end()) return;
    const Conn& conn = c->second;
    const unsigned open = conn.out.whole - std::min(conn.out.whole, conn.in.answers);
    const bool inside = conn.in.InHeader() || conn.in.InBody();
    if (conn.side == Side::kClient && conn.reader != std::thread::id() &&
        conn.reader != std::this_thread::get_id() && (open > 0 || inside) &&
        Runs(conn.readerTask))
      faults_.push_back("connection " + std::to_string(fd) + " closed under its reader (" +
                        std::to_string(open) + " requests unanswered, " +
                        (inside ? "inside an answer" : "between answers") + ")");
    conns_.erase(c);
    cv_.notify_all();
  }
  // Whether the thread of this process still runs.
  static bool Runs(long task) {
    return ::access(("/proc/self/task/" + std::to_string(task)).c_str(), F_OK) == 0;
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
  // Whether this write starts a request that is to fail (lock held).
  bool FailsNow(int fd, const void* data, size_t n) {
    auto c = conns_.find(fd);
    if (!failFrom_ || c == conns_.end() || c->second.side != Side::kClient ||
        c->second.out.InHeader() || c->second.out.InBody())
      return false;
    const std::string text(static_cast<const char*>(data), n);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const HttpHeader h = HttpParseHeader(text.substr(0, end + 4));
    if (!h.hasLength || h.contentLength < *failFrom_) return false;
    failFrom_.reset();
    ++failed_;
    return true;
  }
  ssize_t Send(int fd, const void* data, size_t n, int flags) {
    bool fail;
    {
      std::lock_guard<std::mutex> l(mu_);
      fail = FailsNow(fd, data, n);
    }
    if (fail) ::shutdown(fd, SHUT_WR);
    const ssize_t r = ::send(fd, data, n, flags);
    std::unique_lock<std::mutex> l(mu_);
    auto c = conns_.find(fd);
    if (r <= 0 || c == conns_.end()) return r;
    const bool whole = c->second.out.Add(static_cast<const char*>(data), static_cast<size_t>(r));
    if (whole) cv_.notify_all();
    if (whole && pool_ && c->second.side == Side::kClient &&
        c->second.out.whole > c->second.in.answers + 1)
      faults_.push_back("request " + std::to_string(c->second.out.whole) + " on connection " +
                        std::to_string(fd) + " written behind " +
                        std::to_string(c->second.out.whole - 1 - c->second.in.answers) +
                        " unanswered");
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
  // Holds the reader of connection fd at `point` when the hold names the
  // answer it is at (lock held).
  void MaybeHoldReader(std::unique_lock<std::mutex>& l, int fd, Point point) {
    auto c = conns_.find(fd);
    if (!readerHold_ || readerHolds_ >= readerHold_->times || c == conns_.end() ||
        c->second.side != Side::kClient || readerHold_->point != point)
      return;
    const Stream& in = c->second.in;
    // The answer it is in (kInBody) or has just read (kAfterAnswer), from 1;
    // informational answers (100) are not counted, and not held.
    if (in.informational) return;
    const unsigned answer = point == Point::kInBody ? in.answers + 1 : in.answers;
    if (answer == 0 || c->second.heldAnswer == answer) return;
    if (readerHold_->answer != 0 && readerHold_->answer != answer) return;
    if (!readerHold_->escape.empty()) {
      const std::deque<std::string>& asked = c->second.out.escapes;
      if (asked.size() < answer || asked[answer - 1] != readerHold_->escape) return;
    }
    c->second.heldAnswer = answer;
    ++readerHolds_;
    const unsigned released = released_;
    const unsigned written = c->second.out.whole;
    const bool untilWritten = readerHold_->untilWritten;
    const auto end = std::chrono::steady_clock::now() + readerHold_->pause;
    cv_.wait_until(l, end, [&] {
      if (released_ != released) return true;
      auto now = conns_.find(fd);
      return untilWritten && now != conns_.end() && now->second.out.whole > written;
    });
  }
  ssize_t Recv(int fd, void* data, size_t n, int flags) {
    const bool peek = (flags & MSG_PEEK) != 0;
    if (!peek) {
      std::unique_lock<std::mutex> l(mu_);
      auto c = conns_.find(fd);
      if (c != conns_.end()) {
        // Whatever it read before was handled: it asks for more.
        c->second.reader = std::this_thread::get_id();
        c->second.readerTask = static_cast<long>(syscall(SYS_gettid));
        c->second.resumed = c->second.in.whole;
        c->second.inRecv = true;
        cv_.notify_all();
        if (c->second.in.InBody()) MaybeHoldReader(l, fd, Point::kInBody);
      }
    }
    const ssize_t r = ::recv(fd, data, n, flags);
    if (peek) return r;
    std::unique_lock<std::mutex> l(mu_);
    auto c = conns_.find(fd);
    if (c == conns_.end()) return r;
    c->second.inRecv = false;
    if (r <= 0) return r;
    Stream& in = c->second.in;
    const bool whole = in.Add(static_cast<const char*>(data), static_cast<size_t>(r));
    if (whole) cv_.notify_all();
    if (c->second.side == Side::kClient && in.version != 0 &&
        in.version < KTL_HTTP_MULTI_SOCKET_MIN)
      older_ = true;
    if (whole) MaybeHoldReader(l, fd, Point::kAfterAnswer);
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
  std::optional<ReaderHold> readerHold_;
  int readerHolds_ = 0;
  bool pool_ = false;
  std::optional<u32> failFrom_;
  int failed_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace heldsockets
