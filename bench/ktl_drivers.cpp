// Transport over the real drivers: records between two level-2 stacks over
// loopback TCP (TCP line nets), next to the same bytes over a plain loopback
// TCP socket pair.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"

using namespace drvtest;

namespace {

using Block = L2Block;

// Waits for a block's post with short sleeps (the harness's 5 ms polling
// would dominate the timings).
bool Wait(Block& b) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.posts.load() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

void BM_TwoStacksLoopbackTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  TestRoot root;
  KtlRegisterStandardDrivers();
  L2Node a("ALPHA", {KTL_PROT_TCP}), b("BRAVO", {KTL_PROT_TCP});
  u16 port = FreePort();
  Net server(b.stack, KTL_PROT_TCP), client(a.stack, KTL_PROT_TCP);
  SetText(server.Part()->tcp.localText, "127.0.0.1");
  server.Part()->tcp.recvPort = port;
  server.Part()->tcp.maxInCount = 1;
  server.Listen();
  server.WaitStatus(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SetText(client.Part()->tcp.localText, "127.0.0.1");
  SetText(client.Part()->tcp.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
  client.Part()->tcp.sendPort = port;
  client.Part()->tcp.maxInCount = 1;
  client.Call();
  if (!client.WaitStatus(K0ST_SESSION) || !server.WaitStatus(K0ST_SESSION)) {
    state.SkipWithError("no TCP line session");
    return;
  }
  Block listen, call;
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b.Submit(&listen);
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("ALPHA");
  call.dcb.DCbRemoteName = Name("BRAVO");
  call.dcb.DCbBufLen = 1;
  a.Submit(&call);
  if (!Wait(call) || !Wait(listen) || call.dcb.DCbRetCode || listen.dcb.DCbRetCode) {
    state.SkipWithError("no level-2 session");
    return;
  }
  std::vector<u8> sbuf(size + 26, 0x5A), rbuf(65535);
  for (auto _ : state) {
    Block rd, sd;
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = listen.dcb.DCbPort;
    rd.dcb.DCbBuffer = rbuf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(rbuf.size());
    b.Submit(&rd);
    sd.dcb.DCbCmd = DCB_CMD_SEND;
    sd.dcb.DCbPort = call.dcb.DCbPort;
    sd.dcb.DCbBuffer = sbuf.data() + 26;
    sd.dcb.DCbBufLen = static_cast<u16>(size);
    a.Submit(&sd);
    if (!Wait(sd) || !Wait(rd) || rd.dcb.DCbBufLen != size) {
      state.SkipWithError("record lost");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TwoStacksLoopbackTcp)->Arg(1000)->Arg(16000)->Arg(60000)->UseRealTime();

void BM_PlainSocketPair(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  socklen_t len = sizeof a4;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a4), &len);
  listen(lfd, 1);
  int out = socket(AF_INET, SOCK_STREAM, 0);
  connect(out, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  int in = accept(lfd, nullptr, nullptr);
  int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<u8> sbuf(size, 0x5A), rbuf(size);
  for (auto _ : state) {
    std::thread reader([&] {
      size_t got = 0;
      while (got < size) {
        ssize_t r = recv(in, rbuf.data() + got, size - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
    });
    size_t done = 0;
    while (done < size) {
      ssize_t r = send(out, sbuf.data() + done, size - done, 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  close(in);
  close(out);
  close(lfd);
}
BENCHMARK(BM_PlainSocketPair)->Arg(1000)->Arg(16000)->Arg(60000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
