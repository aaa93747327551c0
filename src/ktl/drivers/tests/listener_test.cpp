// The shared TCP listener: nets sharing one port, HTTP and plain callers,
// listens for a particular caller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

using namespace drvtest;

namespace {

// One listening owner: a net of the TCP line protocol, its record and its
// listen thread.
struct Owner {
  // `counted`: the net counts its callers before their login.
  Owner(u16 port, u8 http, u32 caller = 0, bool counted = false) {
    std::memset(&cb, 0, sizeof cb);
    cb.K0CbProtocol = KTL_PROT_TCP;
    KtlDrvPartOf(&cb)->tcp.useHttp = http;
    fd = KtlListenSocketAcquire(&cb, htons(port), 0, 0);
    p.protocol = KTL_PROT_TCP;
    p.listenFd = fd;
    p.addrPort = htons(port);
    p.addrIp[0] = caller;
    p.owner = &cb;
    p.counted = counted ? 1 : 0;
    p.connectSem = K3HlpSemAlloc();
    KtlListenParamInit(&p);
    K3HlpSerializeAccess(p.connectSem);
    K3HlpBeginThread(SocketTCPListenThread, 8192, &p);
    WaitFor([&] { return p.state.load() == 1; });
  }
  ~Owner() {
    KtlListenParamStop(&p);
    int pending = p.acceptedFd.exchange(-1);
    if (pending >= 0) close(pending);
    K3HlpSemFree(p.connectSem);
    KtlListenSocketRelease(fd);
    KtlDrvPartRelease(&cb);
  }
  // Waits for a handed-over connection and takes it (and its caller).
  int Take(u32 ms = 3000, std::uint64_t* caller = nullptr) {
    if (!K3HlpSerializeAccessTimo(p.connectSem, ms)) return -1;
    if (!p.checkParams.load()) return -1;
    int fd2 = p.acceptedFd.exchange(-1);
    const std::uint64_t counted = p.acceptedCaller.exchange(0);
    if (caller != nullptr) *caller = counted;
    KtlListenHandOverTaken(&p);
    return fd2;
  }
  K0Cb cb;
  KtlListenParam p;
  int fd = -1;
};

// A connection from `from` (a loopback address, host order).
int Connect(u16 port, u32 from = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The socket layer with accepts that fail: the next `failures` accepts fail
// with `error`, later ones are the system's.
std::atomic<int> gAcceptFailures{0};
std::atomic<int> gAcceptError{0};
int FailingAccept(int fd, sockaddr* address, socklen_t* length) {
  if (gAcceptFailures.load() > 0) {
    --gAcceptFailures;
    errno = gAcceptError.load();
    return -1;
  }
  return KtlSocketPosixApi()->accept(fd, address, length);
}
// The system's socket layer with what `edit` changes in it (one layer per
// caller: each passes a lambda of its own type).
template <typename Edit>
const KtlSocketApi* PosixApiWith(Edit edit) {
  static const KtlSocketApi api = [&] {
    KtlSocketApi a = *KtlSocketPosixApi();
    edit(a);
    return a;
  }();
  return &api;
}

const KtlSocketApi* FailingAcceptApi() {
  return PosixApiWith([](KtlSocketApi& a) { a.accept = FailingAccept; });
}

// The socket layer whose next look at a connection's bytes (a peek) is slow
// once armed: a busy host that has not looked at what a caller sent yet.
std::atomic<bool> gSlowPeek{false};
ssize_t SlowPeekRecv(int fd, void* data, size_t length, int flags) {
  if ((flags & MSG_PEEK) != 0 && gSlowPeek.exchange(false))
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return KtlSocketPosixApi()->recv(fd, data, length, flags);
}
const KtlSocketApi* SlowPeekApi() {
  return PosixApiWith([](KtlSocketApi& a) { a.recv = SlowPeekRecv; });
}

// Loads the socket layer with a backend for the scope.
struct Backend {
  explicit Backend(const KtlSocketApi* api) {
    SocketUnload(KTL_PROT_TCP);
    KtlSocketSetBackend(api);
    SocketLoad(KTL_PROT_TCP);
  }
  ~Backend() {
    SocketUnload(KTL_PROT_TCP);
    KtlSocketSetBackend(nullptr);
    SocketLoad(KTL_PROT_TCP);
  }
};

// Whether the peer closed the connection (within ms).
bool ClosedByPeer(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    K3HlpAllocGlobals();
    SocketLoad(KTL_PROT_TCP);
    port = FreePort();
  }
  void TearDown() override { SocketUnload(KTL_PROT_TCP); }
  TestRoot root;
  u16 port = 0;
};

TEST_F(Listener, PlainAndHttpNetsOnOnePortGetTheirOwnConnections) {
  Owner plain(port, 0), http(port, 1);
  ASSERT_GE(plain.fd, 0);
  ASSERT_GE(http.fd, 0);
  EXPECT_EQ(KtlHttpListenerCount(), 1u);

  int h = Connect(port);
  ASSERT_GE(h, 0);
  const char request[] = "POST /ktl/1/1 HTTP/1.1\r\n\r\n";
  send(h, request, sizeof request - 1, 0);
  int k = Connect(port);
  ASSERT_GE(k, 0);
  const u8 zero[6] = {0}, src[6] = {1, 2, 3, 4, 5, 6};
  std::vector<u8> w = ToWire(DataPacket(zero, src, "ktl"));
  send(k, w.data(), w.size(), 0);

  int toHttp = http.Take();
  int toPlain = plain.Take();
  ASSERT_GE(toHttp, 0);
  ASSERT_GE(toPlain, 0);
  EXPECT_EQ(http.p.httpConnection.load(), 1);
  EXPECT_EQ(plain.p.httpConnection.load(), 0);
  char buf[8] = {0};
  ASSERT_EQ(recv(toHttp, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "POST");
  u8 b0 = 0;
  ASSERT_EQ(recv(toPlain, &b0, 1, 0), 1);
  EXPECT_EQ(b0, KX_PAC_MAGIC);
  for (int fd : {h, k, toHttp, toPlain}) close(fd);
}

// A net reports its listening line open before its listen thread runs: the
// socket it acquired already queues callers, on a chosen port and on one
// the system chooses, so a caller told the line is open is never refused.
TEST_F(Listener, AcquiredSocketQueuesCallersBeforeAnyListenThread) {
  for (u16 wanted : {port, u16{0}}) {
    SCOPED_TRACE(wanted);
    K0Cb cb;
    std::memset(&cb, 0, sizeof cb);
    cb.K0CbProtocol = KTL_PROT_TCP;
    const int fd = KtlListenSocketAcquire(&cb, htons(wanted), 0, 0);
    ASSERT_GE(fd, 0);
    const int c = Connect(KtlListenSocketPort(fd));
    EXPECT_GE(c, 0);
    if (c >= 0) close(c);
    KtlListenSocketRelease(fd);
    KtlDrvPartRelease(&cb);
  }
}

TEST_F(Listener, SpecificCallerListenWinsOverEarlierGeneralOne) {
  Owner general(port, 0);
  Owner specific(port, 0, htonl(INADDR_LOOPBACK));
  int c = Connect(port);
  ASSERT_GE(c, 0);
  int got = specific.Take();
  EXPECT_GE(got, 0);
  EXPECT_EQ(general.Take(300), -1);
  close(c);
  if (got >= 0) close(got);
}

TEST_F(Listener, SilentCallerIsDisconnectedWhileHttpListenersExist) {
  Owner plain(port, 0), http(port, 1);
  int c = Connect(port);
  ASSERT_GE(c, 0);
  char b;
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LE(recv(c, &b, 1, 0), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(plain.Take(100), -1);
  EXPECT_EQ(http.Take(100), -1);
  close(c);
}

// Callers that come while the listen still holds the previous caller's
// hand-over wait until its net has taken it, each then handed over in turn;
// one that waits longer than the callers' wait is refused, and the refusal
// is logged with its address.
TEST_F(Listener, CallersWaitForThePendingHandOverAndAreRefusedOnlyAfterTheWait) {
  qlog::config cfg;
  cfg.file_log_level = qlog::warning;
  cfg.logfile_name = "/listener.log";
  cfg.logfile_folder_old = "/old";
  ASSERT_FALSE(qlog::configure(cfg, false));
  const std::string dir = std::getenv("ZELVO_ROOT");
  KtlListenSetCallerWait(60000);
  {
    Owner o(port, 0);
    const int first = Connect(port);
    ASSERT_TRUE(WaitFor([&] { return o.p.checkParams.load() != 0; }));
    std::vector<int> waiting = {Connect(port), Connect(port)};
    // Refused callers get the no-more-session packet at once and are closed.
    for (int c : waiting) {
      pollfd p{c, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 1500), 0) << "a waiting caller was refused";
    }
    std::vector<int> taken = {o.Take(), o.Take(), o.Take()};
    for (int fd : taken) EXPECT_GE(fd, 0);

    // Now one that waits too long behind a hand-over nobody takes: refused
    // with the packet, and logged.
    KtlListenSetCallerWait(200);
    const int pending = Connect(port);
    ASSERT_TRUE(WaitFor([&] { return o.p.checkParams.load() != 0; }));
    const int late = Connect(port);
    timeval limit{30, 0};
    setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    u8 packet[26];
    ASSERT_EQ(recv(late, packet, sizeof packet, MSG_WAITALL), 26);
    u8 expected[26];
    KtlBuildNoMoreSessionPacket(expected);
    EXPECT_EQ(std::memcmp(packet, expected, sizeof packet), 0);
    for (int fd : taken) close(fd);
    for (int fd : {first, pending, late, waiting[0], waiting[1]}) close(fd);
  }
  KtlListenSetCallerWait(5000);
  std::ifstream in(dir + cfg.logfile_name);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("TCP connection from 127.0.0.1 refused: the listening net took no caller in "
                     "time"),
            std::string::npos)
      << log;
  qlog::disable_logging();
  std::filesystem::remove(dir + cfg.logfile_name);
  std::filesystem::remove_all(dir + cfg.logfile_folder_old);
}

// Callers that arrive while the listen still holds the previous caller's
// hand-over wait for it in turn, however many wait already (8 addresses with
// 8 callers each here): no fixed bound of waiters refuses the next caller.
// On the engine the callers that can wait are bounded by the account of
// callers before their login.
TEST_F(Listener, ManyWaitingCallersDoNotRefuseTheNextOne) {
  KtlListenSetCallerWait(60000);
  {
    Owner plain(port, 0);
    const u8 zero[6] = {0}, src[6] = {1, 2, 3, 4, 5, 6};
    const std::vector<u8> w = ToWire(DataPacket(zero, src, "ktl"));
    std::vector<int> callers;
    const auto call = [&](u32 from) {
      const int c = Connect(port, from);
      send(c, w.data(), w.size(), 0);
      callers.push_back(c);
    };
    call(INADDR_LOOPBACK);
    ASSERT_TRUE(WaitFor([&] { return plain.p.checkParams.load() != 0; }));
    for (u32 address = 2; address < 10; ++address)
      for (int i = 0; i < 8; ++i) call(0x7F000000 + address);
    ASSERT_TRUE(WaitFor([&] { return plain.p.finderCount.load() == 64; }, 30000))
        << plain.p.finderCount.load();
    call(INADDR_LOOPBACK);
    pollfd p{callers.back(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 0) << "the next caller was refused";
    std::vector<int> taken;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      taken.push_back(plain.Take(10000));
      EXPECT_GE(taken.back(), 0) << i;
    }
    for (int fd : callers) close(fd);
    for (int fd : taken)
      if (fd >= 0) close(fd);
  }
  KtlListenSetCallerWait(5000);
}

// A counted listen counts each caller from its accept: beyond its address's
// bound a caller is refused at once with the no-more-session packet; one
// handed over carries its caller; one whose classification fails (silent
// while an HTTP net listens) is no longer counted.
TEST_F(Listener, CountedCallersFromTheirAccept) {
  CallerAccount::Bounds bounds;
  bounds.total = 8;
  bounds.perAddress = 2;
  bounds.ending = 2;
  KtlCallersTurnOn(bounds);
  {
    Owner plain(port, 0, 0, true), http(port, 1, 0, true);
    const int silent = Connect(port, 0x7F000002);
    const int handed = Connect(port, 0x7F000002);
    const u8 zero[6] = {0}, src[6] = {1, 2, 3, 4, 5, 6};
    const std::vector<u8> w = ToWire(DataPacket(zero, src, "ktl"));
    send(handed, w.data(), w.size(), 0);
    ASSERT_TRUE(WaitFor([&] { return KtlCallers().CallersFrom("127.0.0.2") == 2; }));
    const int refused = Connect(port, 0x7F000002);
    timeval limit{10, 0};
    setsockopt(refused, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    u8 packet[26], expected[26];
    ASSERT_EQ(recv(refused, packet, sizeof packet, MSG_WAITALL), 26);
    KtlBuildNoMoreSessionPacket(expected);
    EXPECT_EQ(std::memcmp(packet, expected, sizeof packet), 0);

    std::uint64_t caller = 0;
    const int taken = plain.Take(3000, &caller);
    EXPECT_GE(taken, 0);
    EXPECT_TRUE(KtlCallers().Known(caller));
    // The silent one is disconnected by its classification, and forgotten.
    EXPECT_TRUE(WaitFor([&] { return KtlCallers().CallersFrom("127.0.0.2") == 1; }));
    KtlCallers().Close(caller);  // as the line does when the connection ends
    EXPECT_EQ(KtlCallers().Count().callers, 0u);
    for (int fd : {silent, handed, refused, taken}) close(fd);
  }
  KtlCallersTurnOff();
}

// While the pool is full and its callers ended to make room are still
// closing, a newcomer waits in the backlog instead of being refused, and
// comes in once one of them let go; if none does for a while, the waiting
// connection is taken and refused, so the listener goes on.
TEST_F(Listener, NewcomerWaitsWhileCallersEndedToMakeRoomAreClosing) {
  CallerAccount::Bounds bounds;
  bounds.total = 2;
  bounds.perAddress = 4;
  bounds.ending = 1;
  KtlCallersTurnOn(bounds);
  {
    Owner plain(port, 0, 0, true);
    const std::uint64_t first = KtlCallers().Open("10.0.0.1").id;
    KtlCallers().Open("10.0.0.1");
    // A third ends the first, which is still closing: the pool is full and
    // nothing more may be ending.
    ASSERT_EQ(KtlCallers().Open("10.0.0.1").madeRoom, first);
    ASSERT_TRUE(KtlCallers().WaitForRoom());

    // Long enough for a loaded machine: the wait ends when one lets go.
    KtlListenSetRoomWait(30000);
    const int waiting = Connect(port, 0x7F000002);
    timeval limit{10, 0};
    setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2"), 0u);
    KtlCallers().Close(first);  // it let go
    std::uint64_t caller = 0;
    const int taken = plain.Take(3000, &caller);
    EXPECT_GE(taken, 0) << "the waiting connection was not handed over";
    EXPECT_TRUE(KtlCallers().Known(caller));
    EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2"), 1u);

    // Now nothing lets go: the next newcomer is refused after the wait.
    KtlListenSetRoomWait(200);
    ASSERT_TRUE(KtlCallers().WaitForRoom());
    const int refused = Connect(port, 0x7F000003);
    setsockopt(refused, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    u8 packet[26], expected[26];
    ASSERT_EQ(recv(refused, packet, sizeof packet, MSG_WAITALL), 26);
    KtlBuildNoMoreSessionPacket(expected);
    EXPECT_EQ(std::memcmp(packet, expected, sizeof packet), 0);
    for (int fd : {waiting, taken, refused}) close(fd);
  }
  KtlListenSetRoomWait(500);
  KtlCallersTurnOff();
}

// A caller whose call came before the host looked at it has made a step: a
// newcomer taken right after it (both waited in the backlog of a busy host)
// makes room with a caller that sent nothing for a while, not with it,
// however slow the host's first look at it is.
TEST_F(Listener, NewcomerMakesRoomOnlyOnceTheLastCallerWasLookedAt) {
  KtlCallersTurnOn({/*total=*/2, /*perAddress=*/4, /*ending=*/2});
  {
    Backend backend(SlowPeekApi());
    Owner plain(port, 0, 0, true);
    // Its call is there before the listener takes it.
    gSlowPeek = true;
    const int called = Connect(port, 0x7F000002);
    const u8 zero[6] = {0}, src[6] = {1, 2, 3, 4, 5, 6};
    const std::vector<u8> w = ToWire(DataPacket(zero, src, "ktl"));
    send(called, w.data(), w.size(), 0);
    ASSERT_TRUE(WaitFor([&] { return KtlCallers().CallersFrom("127.0.0.2") == 1; }));
    // A caller that came after it and sent nothing since fills the pool.
    const std::uint64_t idle = KtlCallers().Open("10.0.0.9").id;
    KtlCallers().SetClock(
        [] { return std::chrono::steady_clock::now() + CallerAccount::kStillMoving; });
    const int newcomer = Connect(port, 0x7F000003);
    ASSERT_TRUE(WaitFor([&] { return KtlCallers().CallersFrom("127.0.0.3") == 1; }));
    EXPECT_TRUE(KtlCallers().Ending(idle)) << "the caller that sent nothing was not ended";
    EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2"), 1u) << "the caller that called was ended";
    std::uint64_t caller = 0;
    const int taken = plain.Take(5000, &caller);
    EXPECT_GE(taken, 0);
    KtlCallers().Close(idle);
    if (caller != 0) KtlCallers().Close(caller);
    for (int fd : {called, newcomer, taken}) close(fd);
  }
  KtlCallers().SetClock(nullptr);
  KtlCallersTurnOff();
}

// An accept that fails for want of resources never stops the listener: the
// next callers are taken. Out of descriptors, the caller waiting meanwhile
// is taken with the reserve descriptor and closed, so the backlog moves on.
TEST_F(Listener, AcceptShortOfResourcesGoesOnWithTheNextCaller) {
  const struct {
    int error;
    bool drained;
  } cases[] = {{EMFILE, true}, {ENFILE, true}, {ENOBUFS, false}, {ENOMEM, false}};
  Backend backend(FailingAcceptApi());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    Owner o(port, 0);
    gAcceptError = c.error;
    gAcceptFailures = 1;
    const int first = Connect(port);
    ASSERT_GE(first, 0);
    if (c.drained) {
      EXPECT_TRUE(ClosedByPeer(first));
    }
    const int next = Connect(port);
    ASSERT_GE(next, 0);
    const int taken = o.Take(5000);
    EXPECT_GE(taken, 0);
    EXPECT_EQ(gAcceptFailures.load(), 0);
    for (int fd : {first, next, taken})
      if (fd >= 0) close(fd);
    // What is still queued goes with the listener.
    while (true) {
      const int more = o.Take(200);
      if (more < 0) break;
      close(more);
    }
  }
}

// A listening socket that stops accepting (here shut down) is replaced by a
// new one on the same port: callers are taken again.
TEST_F(Listener, FailedListeningSocketIsReopenedOnItsPort) {
  Owner o(port, 0);
  ASSERT_EQ(shutdown(o.fd, SHUT_RD), 0);
  int taken = -1;
  std::vector<int> callers;
  // The port refuses callers until it is bound again.
  ASSERT_TRUE(WaitFor(
      [&] {
        const int c = Connect(port);
        if (c < 0) return false;
        callers.push_back(c);
        taken = o.Take(1000);
        return taken >= 0;
      },
      20000));
  EXPECT_EQ(KtlListenSocketPort(o.fd), port);
  for (int fd : callers) close(fd);
  close(taken);
}

TEST_F(Listener, StopWakesTheAcceptWaitAtOnce) {
  auto* o = new Owner(port, 0);
  auto start = std::chrono::steady_clock::now();
  delete o;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
