// The HTTP tunnel's throughput: level-2 records between two stacks through
// the tunnel (direct and through tinyproxy), next to the same bytes through
// httptunnel's hts/htc and through the plain TCP line, all in one run. The
// records flow as bench_ktl_drivers drives them (bench/ktl_flow.hpp): SEND
// and RECEIVE blocks kept outstanding, each re-submitted from its post, so
// that no harness thread or poll sets the figure; hts/htc carry the same
// bytes as one stream with a writer and a reader. Every road moves 16
// records untimed first, so that no road's figure holds its start-up.
// Prints records per second, MB/s and the process CPU per MB per road, then
// the ratios tunnel/httptunnel and tunnel/plain.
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
#include "ktl_flow.hpp"

using namespace drvtest;

namespace {

struct Figure {
  double recordsPerSecond = 0;
  double megabytesPerSecond = 0;
  double cpuMsPerMegabyte = 0;
  bool ok = false;
};

constexpr u32 kOutstanding = 8;

Figure Of(const ktlflow::Cost& c, size_t size, int records) {
  Figure f;
  const double mb = records * static_cast<double>(size) / 1e6;
  f.recordsPerSecond = records / c.wall;
  f.megabytesPerSecond = mb / c.wall;
  f.cpuMsPerMegabyte = 1e3 * c.cpu / mb;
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
  ktlflow::Flow flow;
  flow.sender = pair.StackA();
  flow.receiver = pair.StackB();
  flow.sendPort = pair.CallPort();
  flow.recvPort = pair.ListenPort();
  flow.size = static_cast<u16>(size);
  if (!flow.Run(kOutstanding * 2, kOutstanding)) return {};  // warm-up
  ktlflow::Meter m;
  if (!flow.Run(static_cast<u32>(records), kOutstanding)) return {};
  return Of(m.Stop(), size, records);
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
    // The same warm-up as the stacks get before their timed run.
    if (in >= 0 && ktlflow::SocketRun(out, in, size, kOutstanding * 2, kOutstanding)) {
      ktlflow::Meter m;
      if (ktlflow::SocketRun(out, in, size, static_cast<u32>(records), kOutstanding))
        f = Of(m.Stop(), size, records);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  close(sink);
  return f;
}

void Print(const char* road, size_t size, const Figure& f) {
  if (f.ok)
    std::printf("%-22s %6zu B  %9.1f records/s  %8.2f MB/s  %8.2f CPU ms/MB\n", road, size,
                f.recordsPerSecond, f.megabytesPerSecond, f.cpuMsPerMegabyte);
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
