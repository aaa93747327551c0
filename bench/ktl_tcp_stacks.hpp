// Two transport stacks joined by a TCP line net on loopback, and a plain
// loopback TCP connection to compare them with, for the transport benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"

namespace ktlflow {

// Waits (30 s at most) until a block is posted.
inline bool WaitPosted(drvtest::L2Block& b) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (b.posts.load() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Stack a ("ALPHA") and stack b ("BRAVO") with the upper levels `ops`, b
// listening on a free loopback port and a's net connected to it. They trace
// into the default in-memory ring unless ZELVO_BENCH_TRACE_OFF is set (no
// ring, no file copy), which shows what the trace costs; with
// ZELVO_BENCH_LARGE_PACKETS set both take large packets ([KTL] LargePackets).
struct TcpStacks {
  drvtest::TestRoot root;
  std::unique_ptr<drvtest::L2Node> a, b;
  std::unique_ptr<drvtest::Net> server, client;
  bool ok = false;

  explicit TcpStacks(const KtlLevel2Ops* ops = Ktl2CoreOps(), u16 streamHandles = 0) {
    using namespace drvtest;
    std::string ini = "[KTL]\n";
    if (getenv("ZELVO_BENCH_TRACE_OFF")) ini += "KTLLOGKB=0\nLogToFile=0\n";
    if (getenv("ZELVO_BENCH_LARGE_PACKETS")) ini += "LargePackets=TRUE\n";
    root.SetIni(ini);
    KtlRegisterStandardDrivers();
    a = std::make_unique<L2Node>("ALPHA", std::initializer_list<u8>{KTL_PROT_TCP}, ops,
                                 streamHandles);
    b = std::make_unique<L2Node>("BRAVO", std::initializer_list<u8>{KTL_PROT_TCP}, ops,
                                 streamHandles);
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
    ok = client->WaitStatus(K0ST_SESSION) && server->WaitStatus(K0ST_SESSION);
  }

  // A level-2 session: b listens, a calls; true when both ends are open.
  bool Session(drvtest::L2Block& call, drvtest::L2Block& listen) {
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    b->Submit(&listen);
    call.dcb.DCbCmd = DCB_CMD_CALL;
    call.dcb.DCbLocalName = drvtest::Name("ALPHA");
    call.dcb.DCbRemoteName = drvtest::Name("BRAVO");
    call.dcb.DCbBufLen = 1;
    a->Submit(&call);
    return WaitPosted(call) && WaitPosted(listen) && !call.dcb.DCbRetCode &&
           !listen.dcb.DCbRetCode;
  }
};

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
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
};

}  // namespace ktlflow
