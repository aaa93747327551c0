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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "communication/communication.hpp"

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr size_t kBulk = 16u << 20;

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
        if (ec) return;
        std::thread([this, s] { serve(s); }).detach();
      }
    });
  }
  ~Server() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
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
    char mode;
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
    timeval limit{20, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
    std::thread reader([&] {
      std::vector<char> in(65536);
      size_t got = 0;
      while (got < kBulk) got += s.read_some(boost::asio::buffer(in));
    });
    for (size_t sent = 0; sent < kBulk; sent += block.size())
      boost::asio::write(s, boost::asio::buffer(block));
    reader.join();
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

// Each connection gets its own relay tunnel, whose loopback listener joins it.
Figures throughTunnel(bool tls, unsigned short serverPort) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::vector<boost::shared_ptr<communication::core::Tunnel>> tunnels;
  Figures f = measure([&](tcp::socket& s) {
    auto n = boost::make_shared<Notifier>();
    communication::TunnelFactory factory(io, n);
    auto tunnel = factory.turn("benchtoken", "127.0.0.1:" + std::to_string(serverPort), 0, tls,
                               true, "localhost");
    tunnel->start();
    std::unique_lock<std::mutex> lk(n->m);
    n->cv.wait(lk, [&] { return n->done; });
    if (n->type != 0) {
      std::fprintf(stderr, "tunnel failed: %d\n", n->type);
      std::exit(1);
    }
    s.connect(n->local);
    tunnels.push_back(tunnel);
  });
  for (auto& tunnel : tunnels) tunnel->stop();
  tunnels.clear();
  work.reset();
  t.join();
  return f;
}

// socat relaying to the same server (TLS when the server speaks TLS).
Figures throughSocat(bool tls, unsigned short serverPort) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = probe.local_endpoint().port();
  probe.close();
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  const std::string target = (tls ? "OPENSSL:127.0.0.1:" : "TCP:127.0.0.1:") +
                             std::to_string(serverPort) + (tls ? ",verify=0" : "");
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const tcp::endpoint entry(boost::asio::ip::make_address("127.0.0.1"), port);
  Figures f = measure([&](tcp::socket& s) {
    // socat sends no token lines: the server of this run expects none.
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      s.connect(entry, ec);
      if (!ec) return;
      s.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "socat did not start\n");
    std::exit(1);
  });
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-22s one way %8.1f MB/s  both ways %8.1f MB/s  rtt p50 %7.1f us  p99 %7.1f us\n",
              what, f.oneWay, f.bothWays, f.p50, f.p99);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char dir[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string certs = dir;
  const std::string make = std::string("/usr/bin/python3 ") + ZELVO_CERT_SCRIPT + " " + certs;
  if (std::system(make.c_str()) != 0) return 1;
  for (bool tls : {false, true}) {
    Server withToken(tls, true, certs);
    Server plainServer(tls, false, certs);
    const char* kind = tls ? "TLS" : "plain";
    Figures tunnel, socat;
    try {
      tunnel = throughTunnel(tls, withToken.port());
      socat = throughSocat(tls, plainServer.port());
    } catch (const std::exception& e) {
      std::printf("%s: not measured: %s\n", kind, e.what());
      continue;
    }
    std::printf("%s:\n", kind);
    print("  relay tunnel", tunnel);
    print("  socat", socat);
    std::printf("  ratio tunnel/socat: one way %.2f  both ways %.2f  rtt p50 %.2f\n",
                tunnel.oneWay / socat.oneWay, tunnel.bothWays / socat.bothWays,
                tunnel.p50 / socat.p50);
  }
  std::filesystem::remove_all(certs);
  return 0;
}
