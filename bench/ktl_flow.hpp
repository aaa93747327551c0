// Record flows between two level-2 session ports (a sends, b receives) and
// the same byte patterns over a plain socket pair, timed by wall clock and by
// the CPU time of the whole process, for the transport benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/drivers/tests/l2_flow.hpp"

namespace ktlflow {

// Wall and CPU seconds of one measured stretch, and the context switches of
// the whole process (all threads, voluntary and not) in it.
struct Cost {
  double wall = 0, cpu = 0, switches = 0;
  Cost& operator+=(const Cost& o) {
    wall += o.wall;
    cpu += o.cpu;
    switches += o.switches;
    return *this;
  }
};

inline double CpuNow(double* switches = nullptr) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  if (switches != nullptr) *switches = static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

class Meter {
 public:
  Meter() : wall_(std::chrono::steady_clock::now()) { cpu_ = CpuNow(&switches_); }
  Cost Stop() const {
    double switches = 0;
    const double cpu = CpuNow(&switches);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            cpu - cpu_, switches - switches_};
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
  double switches_ = 0;
};

// Level-2 events of two stacks: records received, and those that cost a
// stream time: NAKs sent, send time-outs that retransmitted, and data packets
// that arrived while no RECEIVE block was queued (dropped; the sender's
// time-out resends them).
struct Tally {
  double records = 0, naks = 0, timeouts = 0, noBlock = 0;
  static Tally Of(KtlStack* a, KtlStack* b) {
    Tally t;
    for (KtlStack* s : {a, b}) {
      const K2Counters& c = Ktl2Of(s)->cnt;
      t.records += c.recordsPosted;
      t.naks += c.nakSent;
      t.timeouts += c.sendTimeouts;
      t.noBlock += c.recvNoBlock;
    }
    return t;
  }
  // The events between `before` and now, per batch, as benchmark counters.
  void Report(benchmark::State& state, const Tally& before) const {
    double n = static_cast<double>(state.iterations());
    state.counters["l2_records"] = (records - before.records) / n;
    state.counters["naks"] = (naks - before.naks) / n;
    state.counters["timeouts"] = (timeouts - before.timeouts) / n;
    state.counters["no_rcv_block"] = (noBlock - before.noBlock) / n;
  }
};

using drvtest::Flow;
using drvtest::FlowBlock;

// The same bytes over a connected socket pair (fds[0] writes, fds[1]
// reads). depth > 1: one continuous stream of records; depth 1: every record
// is answered with one byte before the next goes (a round trip).
inline bool SocketRun(int out, int in, size_t size, u32 records, u32 depth) {
  std::vector<u8> sbuf(size, 0x5A), rbuf(size);
  std::thread reader([&] {
    for (u32 r = 0; r < records; ++r) {
      size_t got = 0;
      while (got < size) {
        ssize_t n = read(in, rbuf.data() + got, size - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (depth == 1) {
        u8 ack = 1;
        if (write(in, &ack, 1) != 1) return;
      }
    }
  });
  bool ok = true;
  for (u32 r = 0; r < records && ok; ++r) {
    size_t off = 0;
    while (off < size) {
      ssize_t n = write(out, sbuf.data() + off, size - off);
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (depth == 1 && ok) {
      u8 ack;
      ok = read(out, &ack, 1) == 1;
    }
  }
  reader.join();
  return ok;
}

// Runs the flow and the socket pattern alternately, `records` records a
// batch, and reports both and their ratio.
template <typename SocketPair>
void Compare(benchmark::State& state, Flow& flow, SocketPair& sockets, u32 records, u32 depth) {
  Cost ktl, plain;
  Tally before = Tally::Of(flow.sender, flow.receiver);
  for (auto _ : state) {
    Meter m;
    if (!flow.Run(records, depth)) {
      state.SkipWithError("record lost or failed");
      return;
    }
    Cost c = m.Stop();
    ktl += c;
    state.SetIterationTime(c.wall);
    Meter p;
    if (!SocketRun(sockets.out, sockets.in, flow.size, records, depth)) {
      state.SkipWithError("socket pair failed");
      return;
    }
    plain += p.Stop();
  }
  double mb = static_cast<double>(state.iterations()) * records * flow.size / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * flow.size));
  state.counters["ktl_MB/s"] = mb / ktl.wall;
  state.counters["plain_MB/s"] = mb / plain.wall;
  state.counters["ratio"] = plain.wall / ktl.wall;  // KTL throughput over the plain socket's
  state.counters["ktl_cpu_ms/MB"] = 1e3 * ktl.cpu / mb;
  state.counters["plain_cpu_ms/MB"] = 1e3 * plain.cpu / mb;
  const double recordCount = static_cast<double>(state.iterations()) * records;
  state.counters["ktl_cs/record"] = ktl.switches / recordCount;
  state.counters["plain_cs/record"] = plain.switches / recordCount;
  Tally::Of(flow.sender, flow.receiver).Report(state, before);
  if (depth == 1) {
    double n = static_cast<double>(state.iterations()) * records;
    state.counters["ktl_rtt_us"] = 1e6 * ktl.wall / n;
    state.counters["plain_rtt_us"] = 1e6 * plain.wall / n;
  }
}

}  // namespace ktlflow
