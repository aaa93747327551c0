// KTL level-2 sessions between two transport stacks in one process (the
// in-memory driver: levels 0 to 2, wire conversion and the service threads),
// next to a plain socket pair moving the same records in the same run.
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

  // Sends one record from a to b and waits until b has it.
  bool Transfer(u8* data, u16 length, std::vector<u8>& rbuf) {
    Block rd, sd;
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = bPort_;
    rd.dcb.DCbBuffer = rbuf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(rbuf.size());
    Submit(b_, &rd);
    sd.dcb.DCbCmd = DCB_CMD_SEND;
    sd.dcb.DCbPort = aPort_;
    sd.dcb.DCbBuffer = data;
    sd.dcb.DCbBufLen = length;
    Submit(a_, &sd);
    return Wait(&rd) == 0 && Wait(&sd) == 0 && rd.dcb.DCbBufLen == length;
  }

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

void BM_KtlSession(benchmark::State& state) {
  Pair& pair = Stacks();
  if (!pair.ok()) {
    state.SkipWithError("session could not be opened");
    return;
  }
  const u16 length = static_cast<u16>(state.range(0));
  std::vector<u8> sbuf(26 + length);
  for (size_t i = 0; i < length; ++i) sbuf[26 + i] = static_cast<u8>(i * 13);
  std::vector<u8> rbuf(65535);
  for (auto _ : state) {
    if (!pair.Transfer(sbuf.data() + 26, length, rbuf)) {
      state.SkipWithError("record lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same records over a socket pair: written on one end, read whole on the
// other by a second thread, one record at a time.
void BM_SocketPair(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<u8> sbuf(length, 0x5A), rbuf(length);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  std::thread reader([&] {
    for (;;) {
      size_t got = 0;
      while (got < length) {
        ssize_t n = read(fds[1], rbuf.data() + got, length - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      std::lock_guard<std::mutex> hold(mu);
      ++received;
      cv.notify_all();
    }
  });
  size_t sent = 0;
  for (auto _ : state) {
    size_t off = 0;
    while (off < length) {
      ssize_t n = write(fds[0], sbuf.data() + off, length - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ++sent;
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return received == sent; });
  }
  stop = true;
  close(fds[0]);
  reader.join();
  close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_KtlSession)->Arg(1)->Arg(4096)->Arg(65535)->UseRealTime();
BENCHMARK(BM_SocketPair)->Arg(1)->Arg(4096)->Arg(65535)->UseRealTime();

BENCHMARK_MAIN();
