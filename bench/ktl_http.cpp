// The HTTP tunnel's throughput: level-2 records between two stacks through
// the tunnel (direct and through tinyproxy), next to the same bytes through
// httptunnel's hts/htc and through the plain TCP line, all in one run.
// Prints records per second and MB/s per road, then the ratios
// tunnel/httptunnel and tunnel/plain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../tests/peers/proxies/proxy_peers.hpp"
#include "ktl/drivers/tests/http_roads.hpp"

using namespace drvtest;

namespace {

struct Figure {
  double recordsPerSecond = 0;
  double megabytesPerSecond = 0;
  bool ok = false;
};

Figure Measure(size_t size, int records, const std::function<bool()>& one) {
  Figure f;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i)
    if (!one()) return f;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.recordsPerSecond = records / s;
  f.megabytesPerSecond = records * static_cast<double>(size) / s / 1e6;
  f.ok = true;
  return f;
}

// Records through a pair of stacks: a tunnel (proxyPort 0: direct) or the
// plain TCP line.
Figure Stacks(bool http, u16 proxyPort, u32 callback, size_t size, int records) {
  TunnelPair pair(http);
  if (!pair.StartServer()) return {};
  pair.StartClient(proxyPort, callback);
  if (!pair.Client().WaitStatus(K0ST_SESSION, 30000) || !pair.Connect().empty()) return {};
  std::vector<u8> data = L2Pattern(size, 1), got;
  return Measure(size, records, [&] { return pair.OneRecord(data, got); });
}

int Listener(u16* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listen(fd, 4);
  *port = ntohs(a.sin_port);
  return fd;
}

// The same bytes through hts/htc: htc's local port to hts, hts to a sink.
Figure HttpTunnelTool(size_t size, int records) {
  if (!proxypeers::Installed("/usr/bin/hts") || !proxypeers::Installed("/usr/bin/htc")) return {};
  u16 sinkPort = 0;
  int sink = Listener(&sinkPort);
  u16 htsPort = proxypeers::FreeLoopbackPort(), htcPort = proxypeers::FreeLoopbackPort();
  proxypeers::Proxy hts, htc;
  Figure f;
  if (hts.Start({"/usr/bin/hts", "-w", "-F", "127.0.0.1:" + std::to_string(sinkPort),
                 "127.0.0.1:" + std::to_string(htsPort)},
                htsPort) &&
      htc.Start({"/usr/bin/htc", "-w", "-F", std::to_string(htcPort),
                 "127.0.0.1:" + std::to_string(htsPort)},
                htsPort)) {
    int out = -1;
    for (int i = 0; i < 200 && out < 0; ++i) {
      out = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(htcPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(out);
        out = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    int in = out >= 0 ? accept(sink, nullptr, nullptr) : -1;
    if (in >= 0) {
      std::vector<u8> data(size, 0x5A), got(size);
      f = Measure(size, records, [&] {
        if (send(out, data.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
        size_t have = 0;
        while (have < size) {
          ssize_t r = recv(in, got.data() + have, size - have, 0);
          if (r <= 0) return false;
          have += static_cast<size_t>(r);
        }
        return true;
      });
      close(in);
    }
    if (out >= 0) close(out);
  }
  close(sink);
  return f;
}

void Print(const char* road, size_t size, const Figure& f) {
  if (f.ok)
    std::printf("%-22s %6zu B  %9.1f records/s  %8.2f MB/s\n", road, size, f.recordsPerSecond,
                f.megabytesPerSecond);
  else
    std::printf("%-22s %6zu B  not measured\n", road, size);
}

void Ratio(const char* what, const Figure& a, const Figure& b) {
  if (a.ok && b.ok) std::printf("  %-28s %6.2f\n", what, a.megabytesPerSecond / b.megabytesPerSecond);
}

}  // namespace

int main() {
  TestRoot root;
  KtlRegisterStandardDrivers();
  ProxyLogin login("bench", "bench-pw");
  auto tinyproxy = proxypeers::StartTinyproxy("bench", "bench-pw");
  for (size_t size : {1000u, 16000u, 60000u}) {
    const int records = size > 10000 ? 200 : 500;
    Figure direct = Stacks(true, 0, 0, size, records);
    Figure viaProxy = tinyproxy ? Stacks(true, tinyproxy->Port(), login.Handle(), size, records)
                                : Figure{};
    Figure plain = Stacks(false, 0, 0, size, records);
    Figure tool = HttpTunnelTool(size, records);
    Print("tunnel direct", size, direct);
    Print("tunnel via tinyproxy", size, viaProxy);
    Print("httptunnel hts/htc", size, tool);
    Print("plain TCP line", size, plain);
    Ratio("tunnel/httptunnel", direct, tool);
    Ratio("tunnel/plain", direct, plain);
    Ratio("tunnel via proxy/plain", viaProxy, plain);
  }
  return 0;
}
