// Transport over the real drivers: records between two level-2 stacks over
// loopback TCP (TCP line nets), each next to a plain loopback TCP socket pair
// moving the same bytes in the same pattern in the same run: a stream of
// records with several SEND blocks outstanding, and the stop-and-wait round
// trip of a small record. Counters: both throughputs, their ratio and the
// process CPU time per MB.
//
// The threading floor: the stop-and-wait round trip of one byte over a
// loopback TCP socket pair with the thread hand-offs the transport's
// threading makes on that path and no protocol work. Each end has a reader
// thread, which takes every byte off its socket and hands it to the end's
// service thread (as a driver thread hands every received packet to the
// transport's service thread), and the service thread answers on the socket
// (a TCP line writes on the sending thread): two socket wake-ups and two
// hand-offs per round trip. The KTL round trip is read against this figure.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ktl_flow.hpp"
#include "ktl_tcp_stacks.hpp"

namespace {

// Bytes handed from a reader thread to a service thread.
class HandOff {
 public:
  void Put(u8 b) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      queue_.push_back(b);
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // False once closed and empty.
  bool Take(u8* b) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return false;
    *b = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<u8> queue_;
  bool closed_ = false;
};

// `rounds` round trips of one byte between the ends `a` (which starts every
// round) and `b`, each byte through its receiving end's reader and service
// threads. False on a socket error.
bool FloorRun(int a, int b, u32 rounds) {
  HandOff toA, toB;
  auto reader = [rounds](int fd, HandOff& to) {
    for (u32 i = 0; i < rounds; ++i) {
      u8 x;
      if (read(fd, &x, 1) != 1) break;
      to.Put(x);
    }
    to.Close();
  };
  std::thread readA(reader, a, std::ref(toA)), readB(reader, b, std::ref(toB));
  std::thread serviceB([&] {
    u8 x;
    while (toB.Take(&x)) {
      if (write(b, &x, 1) != 1) break;
    }
  });
  u32 done = 0;
  u8 x = 1;
  bool ok = write(a, &x, 1) == 1;
  while (ok && toA.Take(&x)) {
    if (++done == rounds) break;
    ok = write(a, &x, 1) == 1;
  }
  if (done != rounds) {
    // Unblock the readers and end the other side's loop.
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }
  readA.join();
  readB.join();
  serviceB.join();
  return done == rounds;
}

// The threading floor next to the plain two-thread ping-pong over the same
// socket pair, alternately, `records` round trips a batch.
void BM_ThreadingFloor(benchmark::State& state) {
  const u32 rounds = static_cast<u32>(state.range(0));
  ktlflow::TcpPair pair;
  ktlflow::Cost floor, plain;
  for (auto _ : state) {
    ktlflow::Meter m;
    if (!FloorRun(pair.out, pair.in, rounds)) {
      state.SkipWithError("socket pair failed");
      return;
    }
    ktlflow::Cost c = m.Stop();
    floor += c;
    state.SetIterationTime(c.wall);
    ktlflow::Meter p;
    if (!ktlflow::SocketRun(pair.out, pair.in, 1, rounds, 1)) {
      state.SkipWithError("socket pair failed");
      return;
    }
    plain += p.Stop();
  }
  const double n = static_cast<double>(state.iterations()) * rounds;
  state.counters["floor_rtt_us"] = 1e6 * floor.wall / n;
  state.counters["plain_rtt_us"] = 1e6 * plain.wall / n;
  state.counters["floor_cpu_us/rt"] = 1e6 * floor.cpu / n;
  state.counters["floor_cs/rt"] = floor.switches / n;
  state.counters["plain_cs/rt"] = plain.switches / n;
}
BENCHMARK(BM_ThreadingFloor)->ArgNames({"records"})->Arg(256)->UseManualTime();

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
