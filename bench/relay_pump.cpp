// Throughput and round trips through a relay client tunnel (plain and TLS,
// token handshake, loopback listener) next to socat relaying the same traffic
// to the same server in the same run. Prints MB/s one way and both ways and
// the p50/p99 round trip of 64-byte messages, and the ratio to socat.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../tests/child_process.hpp"
#include "communication/communication.hpp"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr size_t kBulk = 16u << 20;
// A path that stops moving data fails its run after this long.
constexpr int kStallSeconds = 20;
// The whole run ends after this long, whatever hangs.
constexpr auto kRunLimit = std::chrono::minutes(4);

// Process group of the running socat, for the watchdog to end it.
std::atomic<pid_t> g_socatGroup{0};

// The relay side: optional TLS, optional token lines, then per connection the
// first byte chooses "s" (sink: count to end, answer one byte) or "e" (echo).
class Server {
 public:
  Server(bool tls, bool token, const std::string& certDir)
      : tls_(tls), token_(token), ssl_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      ssl_.use_certificate_chain_file(certDir + "/good.pem");
      ssl_.use_private_key_file(certDir + "/good.key", boost::asio::ssl::context::pem);
    }
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        std::lock_guard<std::mutex> lk(m_);
        if (ec || stopping_) return;
        open_.push_back(s);
        serving_.emplace_back([this, s] { serve(s); });
      }
    });
  }
  // Closing a socket does not wake a thread blocked in accept() or read() on
  // Linux; shutting it down does. Every connection thread is joined before the
  // members it uses go away.
  ~Server() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    thread_.join();
    for (auto& t : serving_) t.join();
    open_.clear();  // before io_, which they belong to
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <class Stream>
  void run(Stream& s) {
    boost::system::error_code ec;
    boost::asio::streambuf lines;
    if (token_) {
      lines.consume(boost::asio::read_until(s, lines, '\n', ec));
      lines.consume(boost::asio::read_until(s, lines, '\n', ec));
    }
    // Bytes read behind the lines already belong to the mode and the data.
    std::string ahead(static_cast<const char*>(lines.data().data()), lines.size());
    char mode = 0;
    if (!ahead.empty()) {
      mode = ahead[0];
      ahead.erase(0, 1);
    } else {
      boost::asio::read(s, boost::asio::buffer(&mode, 1), ec);
    }
    std::vector<char> buf(65536);
    size_t total = ahead.size();
    if (mode == 'e' && !ahead.empty()) boost::asio::write(s, boost::asio::buffer(ahead), ec);
    for (;;) {
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      total += n;
      if (mode == 'e') boost::asio::write(s, boost::asio::buffer(buf.data(), n), ec);
      if (mode == 's' && total >= kBulk) {
        boost::asio::write(s, boost::asio::buffer("k", 1), ec);
        break;
      }
    }
  }
  void serve(std::shared_ptr<tcp::socket> s) {
    s->set_option(tcp::no_delay(true));
    if (!tls_) {
      run(*s);
      return;
    }
    boost::asio::ssl::stream<tcp::socket&> stream(*s, ssl_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec) run(stream);
  }

  bool tls_, token_;
  std::mutex m_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> serving_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Figures {
  double oneWay = 0, bothWays = 0, p50 = 0, p99 = 0;
};

// `connect` opens one connection to the relay's echo/sink server by some path.
Figures measure(const std::function<void(tcp::socket&)>& open) {
  // A path that stops moving data fails the run instead of hanging it.
  auto connect = [&](tcp::socket& s) {
    open(s);
    timeval limit{kStallSeconds, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  };
  Figures f;
  boost::asio::io_context io;
  std::vector<char> block(65536, 'x');
  {
    tcp::socket s(io);
    connect(s);
    boost::asio::write(s, boost::asio::buffer("s", 1));
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < kBulk; sent += block.size())
      boost::asio::write(s, boost::asio::buffer(block));
    char k;
    boost::asio::read(s, boost::asio::buffer(&k, 1));
    f.oneWay = kBulk / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  {
    tcp::socket s(io);
    connect(s);
    s.set_option(tcp::no_delay(true));
    boost::asio::write(s, boost::asio::buffer("e", 1));
    auto t0 = Clock::now();
    std::exception_ptr readFailed;
    std::thread reader([&] {
      try {
        std::vector<char> in(65536);
        size_t got = 0;
        while (got < kBulk) got += s.read_some(boost::asio::buffer(in));
      } catch (...) {
        readFailed = std::current_exception();
      }
    });
    try {
      for (size_t sent = 0; sent < kBulk; sent += block.size())
        boost::asio::write(s, boost::asio::buffer(block));
    } catch (...) {
      ::shutdown(s.native_handle(), SHUT_RDWR);
      reader.join();
      throw;
    }
    reader.join();
    if (readFailed) std::rethrow_exception(readFailed);
    f.bothWays = 2 * kBulk / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> rtt;
    char msg[64] = {0};
    for (int i = 0; i < 2000; ++i) {
      auto t = Clock::now();
      boost::asio::write(s, boost::asio::buffer(msg));
      boost::asio::read(s, boost::asio::buffer(msg));
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(rtt.begin(), rtt.end());
    f.p50 = rtt[rtt.size() / 2];
    f.p99 = rtt[rtt.size() * 99 / 100];
  }
  return f;
}

struct Notifier : communication::core::TunnelEventNotifier {
  void on_tunnel_started(int, const std::string&, const communication::core::error_code& r,
                         const std::string&, const tcp::endpoint& l) override {
    std::lock_guard<std::mutex> lk(m);
    type = r.type;
    local = l;
    done = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int type = -1;
  tcp::endpoint local;
};

// The tunnels of one run and the thread running them; stopped and joined on
// every way out, failures included.
struct TunnelRun {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::vector<boost::shared_ptr<communication::core::Tunnel>> tunnels;
  ~TunnelRun() {
    for (auto& tunnel : tunnels) tunnel->stop();
    tunnels.clear();
    work.reset();
    thread.join();
  }
};

// Each connection gets its own relay tunnel, whose loopback listener joins it.
Figures throughTunnel(bool tls, unsigned short serverPort) {
  TunnelRun run;
  return measure([&](tcp::socket& s) {
    auto n = boost::make_shared<Notifier>();
    communication::TunnelFactory factory(run.io, n);
    auto tunnel = factory.turn("benchtoken", "127.0.0.1:" + std::to_string(serverPort), 0, tls,
                               true, "localhost");
    run.tunnels.push_back(tunnel);
    tunnel->start();
    std::unique_lock<std::mutex> lk(n->m);
    if (!n->cv.wait_for(lk, std::chrono::seconds(kStallSeconds), [&] { return n->done; }))
      throw std::runtime_error("relay tunnel did not start");
    if (n->type != 0)
      throw std::runtime_error("relay tunnel failed with type " + std::to_string(n->type));
    s.connect(n->local);
  });
}

// A socat in its own process group: it dies with this process, and leaving
// scope ends it and the children it forked per connection.
class Socat {
 public:
  Socat(const std::string& listen, const std::string& target)
      : child_({"socat", listen, target},
               testpeers::ChildOptions().OwnGroup().DieWithParent().KeepOutput()) {
    if (child_.pid() < 0) throw std::runtime_error("fork failed");
    g_socatGroup = child_.pid();
  }
  ~Socat() {
    g_socatGroup = 0;
    child_.Terminate(std::chrono::seconds(2));
    child_.Kill();
    // Forked children still finishing a connection end too; this process is
    // their subreaper, so they are reaped here rather than left as zombies.
    while (waitpid(-child_.pid(), nullptr, 0) > 0) {
    }
  }
  bool exited() { return child_.Ended(); }

 private:
  testpeers::ChildProcess child_;
};

// socat relaying to the same server (TLS when the server speaks TLS).
Figures throughSocat(bool tls, unsigned short serverPort) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = probe.local_endpoint().port();
  probe.close();
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  const std::string target = (tls ? "OPENSSL:127.0.0.1:" : "TCP:127.0.0.1:") +
                             std::to_string(serverPort) + (tls ? ",verify=0" : "");
  Socat socat(listen, target);
  const tcp::endpoint entry(boost::asio::ip::make_address("127.0.0.1"), port);
  return measure([&](tcp::socket& s) {
    // socat sends no token lines: the server of this run expects none.
    const auto until = Clock::now() + std::chrono::seconds(kStallSeconds);
    while (Clock::now() < until && !socat.exited()) {
      boost::system::error_code ec;
      s.connect(entry, ec);
      if (!ec) return;
      s.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // socat still binding
    }
    throw std::runtime_error("socat did not start");
  });
}

void print(const char* what, const Figures& f) {
  std::printf("  %-20s one way %8.1f MB/s  both ways %8.1f MB/s  rtt p50 %7.1f us  p99 %7.1f us\n",
              what, f.oneWay, f.bothWays, f.p50, f.p99);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char dir[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string certs = dir;
  testpeers::ChildProcess make({"/usr/bin/python3", ZELVO_CERT_SCRIPT, certs},
                               testpeers::ChildOptions().KeepOutput());
  if (make.Wait() != 0) return 1;
  // Whatever hangs, the run ends: socat is ended with it.
  std::thread([certs] {
    std::this_thread::sleep_for(kRunLimit);
    std::fprintf(stderr, "relay bench: run limit reached, stopping\n");
    if (const pid_t group = g_socatGroup) kill(-group, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(certs, ignored);
    _exit(2);
  }).detach();
  int status = 0;
  for (bool tls : {false, true}) {
    Server withToken(tls, true, certs);
    Server plainServer(tls, false, certs);
    std::printf("%s:\n", tls ? "TLS" : "plain");
    // One path failing still leaves the other's figures printed.
    auto run = [&](const char* what, Figures (*through)(bool, unsigned short),
                   unsigned short port, Figures& f) {
      try {
        f = through(tls, port);
        print(what, f);
        return true;
      } catch (const std::exception& e) {
        std::printf("  %-20s not measured: %s\n", what, e.what());
        status = 1;
        return false;
      }
    };
    Figures tunnel, socat;
    const bool haveTunnel = run("relay tunnel", throughTunnel, withToken.port(), tunnel);
    const bool haveSocat = run("socat", throughSocat, plainServer.port(), socat);
    if (haveTunnel && haveSocat)
      std::printf("  ratio tunnel/socat: one way %.2f  both ways %.2f  rtt p50 %.2f\n",
                  tunnel.oneWay / socat.oneWay, tunnel.bothWays / socat.bothWays,
                  tunnel.p50 / socat.p50);
  }
  std::filesystem::remove_all(certs);
  return status;
}
