// KTL level-2 sessions between two transport stacks in one process (the
// in-memory driver: levels 0 to 2, wire conversion and the service threads),
// next to a plain socket pair moving the same records in the same pattern in
// the same run: a stream with several SEND blocks outstanding and the
// stop-and-wait round trip. Counters: both throughputs, their ratio and the
// process CPU time per MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl_flow.hpp"

namespace {

KtlName Name(const char* text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', 32);
  std::memcpy(n.KtlNameBytes, text, std::strlen(text));
  return n;
}

struct Block {
  DCB dcb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void Post(DCB* d) {
  auto* b = reinterpret_cast<Block*>(d);
  std::lock_guard<std::mutex> hold(b->mu);
  b->done = true;
  b->cv.notify_all();
}

u8 Wait(Block* b) {
  std::unique_lock<std::mutex> hold(b->mu);
  b->cv.wait_for(hold, std::chrono::seconds(30), [&] { return b->done; });
  return b->done ? b->dcb.DCbRetCode : 0xFF;
}

struct Node {
  KtlStack* stack = nullptr;
  GlopMain glop{};
  std::vector<KyCb> ports = std::vector<KyCb>(16);
  u8 names[8 * KTL_NAME_ENTRY_LEN] = {};
  KtlMemNet* net = nullptr;
};

// Two open stacks with one session between them (a calls b).
class Pair {
 public:
  Pair() {
    char tmpl[] = "/tmp/ktl-bench-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/zelvo.ini") << "[KTL]\nKTLLOGKB=0\nLogToFile=0\n";
    fabric_ = std::make_unique<KtlMemFabric>(1);
    Init(a_, KtlDefaultStack(), "ALPHA", 0xA0);
    Init(b_, KtlStackNew(), "BRAVO", 0xB0);
    Block listen, call;
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    Submit(b_, &listen);
    call.dcb.DCbCmd = DCB_CMD_CALL;
    call.dcb.DCbLocalName = Name("ALPHA");
    call.dcb.DCbRemoteName = Name("BRAVO");
    call.dcb.DCbBufLen = 1;
    Submit(a_, &call);
    ok_ = Wait(&call) == 0 && Wait(&listen) == 0;
    aPort_ = call.dcb.DCbPort;
    bPort_ = listen.dcb.DCbPort;
  }
  ~Pair() {
    for (Node* n : {&a_, &b_}) {
      KtlStackScope scope(n->stack);
      KtlClose();
      KtlStackSetLevel2(n->stack, nullptr);
    }
    fabric_.reset();
    KtlStackDelete(b_.stack);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }

  KtlStack* sender() const { return a_.stack; }
  KtlStack* receiver() const { return b_.stack; }
  void* sendPort() const { return aPort_; }
  void* recvPort() const { return bPort_; }

 private:
  void Init(Node& n, KtlStack* s, const char* name, u8 st0) {
    n.stack = s;
    std::memset(static_cast<void*>(&n.glop), 0, sizeof(n.glop));
    for (u16& slot : n.glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
    n.glop.NameTable = n.names;
    n.glop.NameCount = 8;
    n.glop.PortTable = n.ports.data();
    n.glop.PortCount = static_cast<u16>(n.ports.size());
    n.names[0] = 1;
    std::memcpy(n.names + 1, Name(name).KtlNameBytes, 32);
    KtlStackSetLevel2(s, Ktl2CoreOps());
    KtlStackScope scope(s);
    KtlOpen(&n.glop);
    u8 station[6] = {st0, 1, 2, 3, 4, 5};
    n.net = fabric_->CreateNet(station);
    KtlNetListen(&n.net->cb);
  }
  void Submit(Node& n, Block* b) {
    b->dcb.DCbPostRoutine = Post;
    KtlStackScope scope(n.stack);
    KtlSubmit(&b->dcb);
  }

  std::string root_;
  std::unique_ptr<KtlMemFabric> fabric_;
  Node a_, b_;
  void* aPort_ = nullptr;
  void* bPort_ = nullptr;
  bool ok_ = false;
};

Pair& Stacks() {
  static Pair pair;
  return pair;
}

struct UnixPair {
  int out = -1, in = -1;
  UnixPair() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      out = fds[0];
      in = fds[1];
    }
  }
  ~UnixPair() {
    close(out);
    close(in);
  }
};

// range(0): record size; range(1): SEND blocks outstanding (1 = stop and
// wait); range(2): records per batch.
void BM_Memory(benchmark::State& state) {
  Pair& pair = Stacks();
  if (!pair.ok()) {
    state.SkipWithError("session could not be opened");
    return;
  }
  ktlflow::Flow flow;
  flow.sender = pair.sender();
  flow.receiver = pair.receiver();
  flow.sendPort = pair.sendPort();
  flow.recvPort = pair.recvPort();
  flow.size = static_cast<u16>(state.range(0));
  UnixPair plain;
  ktlflow::Compare(state, flow, plain, static_cast<u32>(state.range(2)),
                   static_cast<u32>(state.range(1)));
}

}  // namespace

BENCHMARK(BM_Memory)
    ->ArgNames({"size", "outstanding", "records"})
    ->Args({65535, 8, 64})
    ->Args({4096, 8, 256})
    ->Args({1024, 8, 256})
    ->Args({1, 1, 256})
    ->UseManualTime();

BENCHMARK_MAIN();
