// Transport over the real drivers: records between two level-2 stacks over
// loopback TCP (TCP line nets), each next to a plain loopback TCP socket pair
// moving the same bytes in the same pattern in the same run: a stream of
// records with several SEND blocks outstanding, and the stop-and-wait round
// trip of a small record. Counters: both throughputs, their ratio and the
// process CPU time per MB.
#include <benchmark/benchmark.h>

#include "ktl_flow.hpp"
#include "ktl_tcp_stacks.hpp"

namespace {

// The stacks and one session (a calls b), set up once for every benchmark.
struct Stacks {
  ktlflow::TcpStacks tcp;
  drvtest::L2Block listen, call;
  bool ok = tcp.ok && tcp.Session(call, listen);
};

Stacks& Shared() {
  static Stacks stacks;
  return stacks;
}

// range(0): record size; range(1): SEND blocks outstanding (1 = stop and
// wait); range(2): records per batch.
void BM_LoopbackTcp(benchmark::State& state) {
  Stacks& st = Shared();
  if (!st.ok) {
    state.SkipWithError("no TCP line session");
    return;
  }
  ktlflow::Flow flow;
  flow.sender = st.tcp.a->stack;
  flow.receiver = st.tcp.b->stack;
  flow.sendPort = st.call.dcb.DCbPort;
  flow.recvPort = st.listen.dcb.DCbPort;
  flow.size = static_cast<u16>(state.range(0));
  ktlflow::TcpPair plain;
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
