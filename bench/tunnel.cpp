// Port forwarding throughput and latency: the same bytes through the tunnel
// manager (driven by an in-process guest, and by a guest on a transport stack
// of its own whose frames go over a KTL session on a loopback TCP line, as a
// real guest's do), through a socat TCP relay and
// through an ssh -L forward (sshd on loopback with a throw-away key), to one
// local server. Prints MB/s one way and both ways, and the round trip of
// small messages (p50, p99), with the ratio to socat.
//
//   bench_tunnel [--mb N] [--rounds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/child_process.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl_tcp_stacks.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// --- plain sockets -----------------------------------------------------------

int listenLoopback(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The far end: per connection a mode byte, 'D' (read an 8-byte count and
// that many bytes, answer one byte) or 'E' (echo until the end).
class Server {
 public:
  Server() : fd_(listenLoopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~Server() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char mode = 0;
    std::vector<char> buffer(1 << 16);
    if (recvAll(c, &mode, 1) && mode == 'D') {
      std::uint64_t left = 0;
      if (recvAll(c, reinterpret_cast<char*>(&left), 8)) {
        while (left > 0) {
          const ssize_t r = recv(c, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
          if (r <= 0) break;
          left -= static_cast<std::uint64_t>(r);
        }
        sendAll(c, "k", 1);
      }
    } else if (mode == 'E') {
      for (;;) {
        const ssize_t r = recv(c, buffer.data(), buffer.size(), 0);
        if (r <= 0 || !sendAll(c, buffer.data(), static_cast<size_t>(r))) break;
      }
    }
    close(c);
  }
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// --- one connection, through whichever path ------------------------------

class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool send(const char* p, size_t n) = 0;
  virtual bool recv(char* p, size_t n) = 0;
};

class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { close(fd_); }
  bool send(const char* p, size_t n) override { return sendAll(fd_, p, n); }
  bool recv(char* p, size_t n) override { return recvAll(fd_, p, n); }

 private:
  int fd_;
};

// --- how the guest's frames reach the manager -------------------------------

// The guest's side of its transport: write sends frames to the manager, read
// returns what the manager sent back (-3: nothing yet, below that: ended).
class GuestWire {
 public:
  virtual ~GuestWire() = default;
  virtual void write(const char* p, size_t n) = 0;
  virtual int read(char* p, size_t n) = 0;
  virtual void stop() = 0;
};

// The guest in the host's process, calling the manager directly.
class InProcessWire : public GuestWire {
 public:
  InProcessWire() { manager_.start(); }
  void write(const char* p, size_t n) override {
    manager_.write(p, static_cast<unsigned int>(n), 0);
  }
  int read(char* p, size_t n) override {
    return manager_.read(p, static_cast<unsigned int>(n), 0, 0, nullptr);
  }
  void stop() override { manager_.stop(true); }

 private:
  tunnel::Manager manager_{nullptr, false, false};
};

// Two transport stacks over a loopback TCP line, shared by every KTL wire
// (each wire opens a session of its own on it).
ktlflow::TcpStacks& SharedStacks() {
  static ktlflow::TcpStacks stacks(Ktl3CoreOps(), 64);
  return stacks;
}

// A block submitted and waited for, woken by its post.
struct Waited {
  DCB dcb{};
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  static void Post(DCB* d) {
    Waited* w = reinterpret_cast<Waited*>(d);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->done = true;
    w->cond.notify_all();
  }
};

// Runs one block on a stream; its return code (0xFE when it took over a minute)
// and, for a RECEIVE, the bytes delivered.
u8 RunBlock(KtlStack* stack, void* port, u8 cmd, char* buffer, size_t length,
            u16* delivered = nullptr) {
  Waited w;
  w.dcb.DCbCmd = cmd;
  w.dcb.DCbPort = port;
  w.dcb.DCbBuffer = reinterpret_cast<u8*>(buffer);
  w.dcb.DCbBufLen = static_cast<u16>(length);
  w.dcb.DCbPostRoutine = Waited::Post;
  if (cmd == DCB_CMD_RECEIVE) DcbSetU8(&w.dcb, K3DCB_POS_TYPE, 1);  // complete with what came
  {
    KtlStackScope scope(stack);
    Ktl3Submit(&w.dcb);
  }
  std::unique_lock<std::mutex> lock(w.mutex);
  if (!w.cond.wait_for(lock, std::chrono::minutes(1), [&] { return w.done; })) {
    // The post still refers to the block: keep it (a leak in a failed run).
    new Waited;
    return 0xFE;
  }
  if (delivered != nullptr) *delivered = w.dcb.DCbBufLen;
  return w.dcb.DCbRetCode;
}

void* StreamAlloc(KtlStack* stack, void* below, u8 send) {
  KtlStackScope scope(stack);
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = below;
  DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_COMPRESS);
  DcbSetU8(&d, K3DCB_POS_PARM, K3CMP_NONE);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, send);
  return Ktl3Submit(&d) == 0 ? d.DCbPort : nullptr;
}

// The guest on another transport stack: its frames go as records over a
// level-3 stream (compression NONE, as a stream session stacks it) of a
// level-2 session on a loopback TCP line to the host's stack, where one
// thread hands them to the manager and another sends the manager's output
// back the same way, one record per read of the manager, as the host's
// tunnel pump does.
class KtlWire : public GuestWire {
 public:
  KtlWire() {
    ktlflow::TcpStacks& st = SharedStacks();
    if (!st.ok || !st.Session(call_, listen_)) return;
    guest_ = st.a->stack;
    host_ = st.b->stack;
    guestTx_ = StreamAlloc(guest_, call_.dcb.DCbPort, 1);
    guestRx_ = StreamAlloc(guest_, call_.dcb.DCbPort, 0);
    hostTx_ = StreamAlloc(host_, listen_.dcb.DCbPort, 1);
    hostRx_ = StreamAlloc(host_, listen_.dcb.DCbPort, 0);
    if (!guestTx_ || !guestRx_ || !hostTx_ || !hostRx_) return;
    ok_ = true;
    manager_.start();
    up_ = std::thread([this] {
      std::vector<char> buffer(32768);
      for (;;) {
        u16 n = 0;
        if (RunBlock(host_, hostRx_, DCB_CMD_RECEIVE, buffer.data(), buffer.size(), &n) != 0)
          return;
        manager_.write(buffer.data(), n, 0);
      }
    });
    writer_ = std::thread([this] {
      std::string out;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(queueMutex_);
          queueCond_.wait(lock, [this] { return !queue_.empty() || stopping_; });
          if (stopping_) return;
          const size_t n = std::min<size_t>(queue_.size(), 60000);
          out.assign(queue_, 0, n);
          queue_.erase(0, n);
        }
        if (RunBlock(guest_, guestTx_, DCB_CMD_SEND, out.data(), out.size()) != 0) return;
      }
    });
    down_ = std::thread([this] {
      std::vector<char> buffer(19990);
      for (;;) {
        const int r = manager_.read(buffer.data(), static_cast<unsigned int>(buffer.size()), 0,
                                    0, nullptr);
        if (r == -3) continue;
        if (r < 0) return;
        if (r > 0 && RunBlock(host_, hostTx_, DCB_CMD_SEND, buffer.data(), r) != 0) return;
      }
    });
  }
  ~KtlWire() override { stop(); }
  bool ok() const { return ok_; }
  // Queued for the guest's writer, so that acknowledging a frame never waits
  // for the session while the frames behind it arrive.
  void write(const char* p, size_t n) override {
    if (!ok_) return;
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.append(p, n);
    queueCond_.notify_one();
  }
  int read(char* p, size_t n) override {
    if (!ok_) return -1;
    u16 got = 0;
    if (RunBlock(guest_, guestRx_, DCB_CMD_RECEIVE, p, std::min<size_t>(n, 0xFFFF), &got) != 0)
      return -1;
    return got;
  }
  // Ends the manager and then the session: hanging up a stream hangs up the
  // session below it, which ends every block still out on both stacks.
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (ok_) manager_.stop(true);
    if (down_.joinable()) down_.join();
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stopping_ = true;
      queueCond_.notify_one();
    }
    for (auto [stack, port] : {std::pair{guest_, guestTx_}, std::pair{guest_, guestRx_},
                               std::pair{host_, hostTx_}, std::pair{host_, hostRx_}})
      if (port != nullptr) RunBlock(stack, port, DCB_CMD_HANGUP, nullptr, 0);
    if (up_.joinable()) up_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  drvtest::L2Block call_, listen_;
  KtlStack* guest_ = nullptr;
  KtlStack* host_ = nullptr;
  void* guestTx_ = nullptr;
  void* guestRx_ = nullptr;
  void* hostTx_ = nullptr;
  void* hostRx_ = nullptr;
  bool ok_ = false;
  bool stopped_ = false;
  tunnel::Manager manager_{nullptr, false, false};
  std::mutex queueMutex_;
  std::condition_variable queueCond_;
  std::string queue_;
  bool stopping_ = false;
  std::thread up_, down_, writer_;
};

// A guest of the tunnel manager: Data frames of up to 19,900 bytes with a
// window of 4 unacknowledged frames, each received frame acknowledged.
class ManagerStream : public Stream {
 public:
  ManagerStream(std::unique_ptr<GuestWire> wire, std::uint16_t port) : wire_(std::move(wire)) {
    reader_ = std::thread([this] { pump(); });
    std::string text = "127.0.0.1:" + std::to_string(port);
    writeFrame(tunnel::CmdConnect, text.data(), text.size());
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return connected_ || ended_; });
  }
  ~ManagerStream() override {
    wire_->stop();
    reader_.join();
  }
  bool ok() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ && !ended_;
  }
  bool send(const char* p, size_t n) override {
    while (n > 0) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return outstanding_ < 4 || ended_; });
        if (ended_) return false;
        ++outstanding_;
      }
      const size_t piece = std::min<size_t>(n, tunnel::tunnelBufferSize);
      writeFrame(tunnel::CmdData, p, piece);
      p += piece;
      n -= piece;
    }
    return true;
  }
  bool recv(char* p, size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (n > 0) {
      cond_.wait(lock, [this] { return !received_.empty() || ended_; });
      if (received_.empty()) return false;
      const size_t take = std::min(n, received_.size());
      std::copy(received_.begin(), received_.begin() + static_cast<long>(take), p);
      received_.erase(received_.begin(), received_.begin() + static_cast<long>(take));
      p += take;
      n -= take;
    }
    return true;
  }

 private:
  void writeFrame(std::uint8_t cmd, const char* p, size_t n) {
    tunnel::BufferHeader h;
    h.idx = 1;
    h.uid = 1;
    h.cmd = cmd;
    h.length = static_cast<std::uint16_t>(n);
    std::string bytes(12, '\0');
    h.save(&bytes[0], 12);
    bytes.append(p, n);
    std::lock_guard<std::mutex> lock(writeMutex_);
    wire_->write(bytes.data(), bytes.size());
  }

  void pump() {
    std::vector<char> buffer(19990);
    std::string stream;
    for (;;) {
      const int r = wire_->read(buffer.data(), buffer.size());
      if (r == -3) continue;
      if (r < 0) break;
      stream.append(buffer.data(), static_cast<size_t>(r));
      int acks = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t at = 0;
        while (stream.size() - at >= 12) {
          tunnel::BufferHeader h;
          h.load(stream.data() + at, 12);
          if (stream.size() - at < 12u + h.length) break;
          if (h.cmd == tunnel::CmdData) {
            received_.insert(received_.end(), stream.begin() + static_cast<long>(at + 12),
                             stream.begin() + static_cast<long>(at + 12 + h.length));
            ++acks;
          } else if (h.cmd == tunnel::CmdComplete) {
            if (!connected_) {
              connected_ = true;
            } else {
              --outstanding_;
            }
          } else if (h.cmd == tunnel::CmdClose) {
            ended_ = true;
          }
          at += 12u + h.length;
        }
        stream.erase(0, at);
        cond_.notify_all();
      }
      for (int i = 0; i < acks; ++i) writeFrame(tunnel::CmdComplete, nullptr, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cond_.notify_all();
  }

  std::unique_ptr<GuestWire> wire_;
  std::thread reader_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<char> received_;
  int outstanding_ = 0;
  bool connected_ = false;
  bool ended_ = false;
};

// --- relays ------------------------------------------------------------------

// A relay program with its output discarded, asked to end with the object.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv)
      : process_(argv, testpeers::ChildOptions().OutputTo("/dev/null").MergeStderr()) {}
  ~Child() { process_.Terminate(); }

 private:
  testpeers::ChildProcess process_;
};

std::uint16_t freePort() {
  std::uint16_t port = 0;
  close(listenLoopback(port));
  return port;
}

bool waitConnectable(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// sshd on loopback with a throw-away host and user key, and ssh -L in front.
class SshForward {
 public:
  explicit SshForward(std::uint16_t target) {
    char dirTemplate[] = "/tmp/bench_tunnel_ssh.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return;
    dir_ = dirTemplate;
    const std::string sshd = "/usr/sbin/sshd";
    if (access(sshd.c_str(), X_OK) != 0) return;
    mkdir("/run/sshd", 0755);
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host && ssh-keygen -q -t "
                     "ed25519 -N '' -f " + dir_ + "/user && cp " + dir_ + "/user.pub " + dir_ +
                     "/authorized_keys && chmod 600 " + dir_ + "/authorized_keys")
                        .c_str()) != 0) {
      return;
    }
    const std::uint16_t sshPort = freePort();
    FILE* config = std::fopen((dir_ + "/sshd_config").c_str(), "w");
    std::fprintf(config,
                 "ListenAddress 127.0.0.1\nPort %u\nHostKey %s/host\nAuthorizedKeysFile "
                 "%s/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin "
                 "yes\nPasswordAuthentication no\nAllowTcpForwarding yes\n",
                 sshPort, dir_.c_str(), dir_.c_str());
    std::fclose(config);
    sshd_ = std::make_unique<Child>(
        std::vector<std::string>{sshd, "-D", "-e", "-f", dir_ + "/sshd_config"});
    if (!waitConnectable(sshPort)) return;
    port_ = freePort();
    const char* user = std::getenv("USER");
    ssh_ = std::make_unique<Child>(std::vector<std::string>{
        "ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-i", dir_ + "/user", "-p",
        std::to_string(sshPort), "-L",
        "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(target),
        std::string(user != nullptr ? user : "root") + "@127.0.0.1"});
    if (!waitConnectable(port_)) port_ = 0;
  }
  ~SshForward() {
    ssh_.reset();
    sshd_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::unique_ptr<Child> sshd_;
  std::unique_ptr<Child> ssh_;
  std::uint16_t port_ = 0;
};

// --- measurements ------------------------------------------------------------

struct Figures {
  double oneWay = 0, bothWays = 0, p50 = 0, p99 = 0;
  bool ok = false;
};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

Figures measure(const std::function<std::unique_ptr<Stream>()>& open, size_t bytes, int rounds) {
  Figures f;
  std::vector<char> data(bytes, 'z');
  {
    auto s = open();
    if (!s) return f;
    const std::uint64_t count = bytes;
    char mode = 'D', ack = 0;
    const auto start = Clock::now();
    if (!s->send(&mode, 1) || !s->send(reinterpret_cast<const char*>(&count), 8) ||
        !s->send(data.data(), bytes) || !s->recv(&ack, 1)) {
      return f;
    }
    f.oneWay = bytes / 1e6 / seconds(start);
  }
  {
    auto s = open();
    if (!s) return f;
    char mode = 'E';
    if (!s->send(&mode, 1)) return f;
    std::vector<char> back(bytes);
    const auto start = Clock::now();
    bool received = false;
    std::thread receiver([&] { received = s->recv(back.data(), bytes); });
    const bool sent = s->send(data.data(), bytes);
    receiver.join();
    if (!sent || !received) return f;
    f.bothWays = 2 * bytes / 1e6 / seconds(start);
  }
  {
    auto s = open();
    if (!s) return f;
    char mode = 'E';
    if (!s->send(&mode, 1)) return f;
    std::vector<double> times;
    char message[64] = {}, reply[64];
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      if (!s->send(message, sizeof message) || !s->recv(reply, sizeof reply)) return f;
      times.push_back(seconds(start) * 1e6);
    }
    std::sort(times.begin(), times.end());
    f.p50 = times[times.size() / 2];
    f.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  f.ok = true;
  return f;
}

void print(const char* name, const Figures& f, const Figures& socat) {
  if (!f.ok) {
    std::printf("%-16s not available\n", name);
    return;
  }
  std::printf("%-16s %10.1f %10.1f %10.1f %10.1f", name, f.oneWay, f.bothWays, f.p50, f.p99);
  if (socat.ok) {
    std::printf("   %5.2f %5.2f %5.2f", f.oneWay / socat.oneWay, f.bothWays / socat.bothWays,
                f.p50 / socat.p50);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 64;
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  const size_t bytes = megabytes << 20;
  Server server;

  auto direct = [&](std::uint16_t port) {
    return [port]() -> std::unique_ptr<Stream> {
      const int fd = connectLoopback(port);
      if (fd < 0) return nullptr;
      return std::make_unique<SocketStream>(fd);
    };
  };
  const Figures plain = measure(direct(server.port()), bytes, rounds);

  const std::uint16_t socatPort = freePort();
  Child socat({"socat", "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
               "TCP:127.0.0.1:" + std::to_string(server.port())});
  Figures relay;
  if (waitConnectable(socatPort)) relay = measure(direct(socatPort), bytes, rounds);

  const Figures tunnel = measure(
      [&]() -> std::unique_ptr<Stream> {
        auto s = std::make_unique<ManagerStream>(std::make_unique<InProcessWire>(), server.port());
        if (!s->ok()) return nullptr;
        return s;
      },
      bytes, rounds);

  Figures overKtl;
  if (SharedStacks().ok) {
    overKtl = measure(
        [&]() -> std::unique_ptr<Stream> {
          auto wire = std::make_unique<KtlWire>();
          if (!wire->ok()) return nullptr;
          auto s = std::make_unique<ManagerStream>(std::move(wire), server.port());
          if (!s->ok()) return nullptr;
          return s;
        },
        bytes, rounds);
  }

  Figures ssh;
  {
    SshForward forward(server.port());
    if (forward.port() != 0) ssh = measure(direct(forward.port()), bytes, rounds);
  }

  std::printf("%zu MB per direction, %d round trips of 64 bytes\n", megabytes, rounds);
  std::printf("%-16s %10s %10s %10s %10s   %s\n", "path", "MB/s 1way", "MB/s 2way", "p50 us",
              "p99 us", "ratio to socat (1way 2way p50)");
  print("direct TCP", plain, relay);
  print("socat relay", relay, relay);
  print("tunnel manager", tunnel, relay);
  print("tunnel over KTL", overKtl, relay);
  print("ssh -L", ssh, relay);
  return tunnel.ok ? 0 : 1;
}
