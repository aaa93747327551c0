// Transport over the real drivers: records between two level-2 stacks over
// loopback TCP (TCP line nets), each next to a plain loopback TCP socket pair
// moving the same bytes in the same pattern in the same run: a stream of
// records with several SEND blocks outstanding, and the stop-and-wait round
// trip of a small record. Counters: both throughputs, their ratio and the
// process CPU time per MB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ktl_flow.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"

using namespace drvtest;

namespace {

using Block = L2Block;

bool Wait(Block& b) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.posts.load() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Two stacks joined by a TCP line net on loopback with one session (a calls
// b), set up once for every benchmark.
struct TcpStacks {
  TestRoot root;
  std::unique_ptr<L2Node> a, b;
  std::unique_ptr<Net> server, client;
  Block listen, call;
  bool ok = false;

  TcpStacks() {
    KtlRegisterStandardDrivers();
    a = std::make_unique<L2Node>("ALPHA", std::initializer_list<u8>{KTL_PROT_TCP});
    b = std::make_unique<L2Node>("BRAVO", std::initializer_list<u8>{KTL_PROT_TCP});
    u16 port = FreePort();
    server = std::make_unique<Net>(b->stack, KTL_PROT_TCP);
    client = std::make_unique<Net>(a->stack, KTL_PROT_TCP);
    SetText(server->Part()->tcp.localText, "127.0.0.1");
    server->Part()->tcp.recvPort = port;
    server->Part()->tcp.maxInCount = 1;
    server->Listen();
    server->WaitStatus(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SetText(client->Part()->tcp.localText, "127.0.0.1");
    SetText(client->Part()->tcp.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
    client->Part()->tcp.sendPort = port;
    client->Part()->tcp.maxInCount = 1;
    client->Call();
    if (!client->WaitStatus(K0ST_SESSION) || !server->WaitStatus(K0ST_SESSION)) return;
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    b->Submit(&listen);
    call.dcb.DCbCmd = DCB_CMD_CALL;
    call.dcb.DCbLocalName = Name("ALPHA");
    call.dcb.DCbRemoteName = Name("BRAVO");
    call.dcb.DCbBufLen = 1;
    a->Submit(&call);
    ok = Wait(call) && Wait(listen) && !call.dcb.DCbRetCode && !listen.dcb.DCbRetCode;
  }
};

TcpStacks& Stacks() {
  static TcpStacks stacks;
  return stacks;
}

// A plain loopback TCP connection, Nagle off on both ends.
struct TcpPair {
  int out = -1, in = -1;
  TcpPair() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    socklen_t len = sizeof a4;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a4), &len);
    listen(lfd, 1);
    out = socket(AF_INET, SOCK_STREAM, 0);
    connect(out, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    in = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    close(out);
    close(in);
  }
};

// range(0): record size; range(1): SEND blocks outstanding (1 = stop and
// wait); range(2): records per batch.
void BM_LoopbackTcp(benchmark::State& state) {
  TcpStacks& st = Stacks();
  if (!st.ok) {
    state.SkipWithError("no TCP line session");
    return;
  }
  ktlflow::Flow flow;
  flow.sender = st.a->stack;
  flow.receiver = st.b->stack;
  flow.sendPort = st.call.dcb.DCbPort;
  flow.recvPort = st.listen.dcb.DCbPort;
  flow.size = static_cast<u16>(state.range(0));
  TcpPair plain;
  ktlflow::Compare(state, flow, plain, static_cast<u32>(state.range(2)),
                   static_cast<u32>(state.range(1)));
}
BENCHMARK(BM_LoopbackTcp)
    ->ArgNames({"size", "outstanding", "records"})
    ->Args({65535, 8, 64})
    ->Args({4096, 8, 256})
    ->Args({1, 1, 256})
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
