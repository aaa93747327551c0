// TCP line driver and shared listener over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "ktl/core/ktl2.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/hlp/k3hlp_art.hpp"

using namespace drvtest;

namespace {

class TcpLine : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlRegisterStandardDrivers();
    ASSERT_EQ(a.Opened(), 0);
    ASSERT_EQ(b.Opened(), 0);
    ASSERT_EQ(a.OpenProt(KTL_PROT_TCP), 0);
    ASSERT_EQ(b.OpenProt(KTL_PROT_TCP), 0);
    port = FreePort();
  }
  void StartListener(Net& n, u8 maxIn = 1) {
    KtlTcpConfig& c = n.Part()->tcp;
    SetText(c.localText, "127.0.0.1");
    c.recvPort = port;
    c.sendPort = port;
    c.maxInCount = maxIn;
    n.Listen();
  }
  void StartCaller(Net& n) {
    WaitFor([&] { return Listening(port); });
    CallPort(n);
  }
  // Opens `n` as the line that calls `port` on 127.0.0.1, listening or not.
  void CallPort(Net& n) {
    KtlTcpConfig& c = n.Part()->tcp;
    SetText(c.localText, "127.0.0.1");
    SetText(c.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
    c.recvPort = 0;
    c.sendPort = port;
    c.maxInCount = 1;
    n.Call();
  }
  // Starts `server` listening and `client` calling it; true once both are
  // in session.
  bool InSession(Net& server, Net& client) {
    StartListener(server);
    if (!server.WaitStatus(4)) return false;
    StartCaller(client);
    return client.WaitStatus(K0ST_SESSION, 60000) && server.WaitStatus(K0ST_SESSION, 60000);
  }
  // Connects a guest and waits until the server serves it, so that guests
  // are served in the order they came.
  int Guest(Net& server) {
    int before = KtlDrvThreadCount(server.Cb());
    int fd = RawConnect();
    if (fd >= 0) WaitFor([&] { return KtlDrvThreadCount(server.Cb()) > before; });
    return fd;
  }
  // Starts `server` listening for up to 20 guests and connects two of them,
  // served in turn.
  void TwoGuests(Net& server, int* g1, int* g2) {
    StartListener(server, 20);
    ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
    *g1 = Guest(server);
    *g2 = Guest(server);
    ASSERT_GE(*g1, 0);
    ASSERT_GE(*g2, 0);
  }
  // Shows the listener each guest's station by a first packet on the
  // guest's connection; true once both packets came.
  bool ShowStations(int g1, const u8* s1, int g2, const u8* s2) {
    const u8 zero[6] = {0};
    for (const auto& [fd, station] : {std::pair{g1, s1}, std::pair{g2, s2}}) {
      const std::vector<u8> w = ToWire(CallPacket(zero, station, K2BcCmdNameQuery));
      send(fd, w.data(), w.size(), 0);
    }
    return WaitFor([&] { return a.Caught().Count() == 2; });
  }
  // Connects to the listener (retrying while it is still being set up).
  int RawConnect() {
    int fd = -1;
    WaitFor([&] {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
      close(fd);
      fd = -1;
      return false;
    });
    return fd;
  }

  TestRoot root;
  Stack a, b;
  u16 port = 0;
};

TEST_F(TcpLine, ListenerAndCallerExchangePackets) {
  Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
  StartListener(server);
  ASSERT_TRUE(server.WaitStatus(4));
  StartCaller(client);
  ASSERT_TRUE(client.WaitStatus(K0ST_SESSION))
      << "status " << int(client.Cb()->K0CbStatus) << " err " << client.Cb()->K0CbHdErrSend;
  ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));

  const u8 zero[6] = {0};
  ASSERT_TRUE(client.Send(DataPacket(zero, client.Cb()->K0CbOwnStation, "hello server")));
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  std::vector<u8> got = a.Caught().Pop();
  EXPECT_EQ(Body(got), "hello server") << got.size();

  ASSERT_TRUE(server.Send(DataPacket(zero, server.Cb()->K0CbOwnStation, "hello client")));
  ASSERT_TRUE(WaitFor([&] { return b.Caught().Count() == 1; }));
  EXPECT_EQ(Body(b.Caught().Pop()), "hello client");

  // The caller closes: a one-connection listener leaves its session.
  client.HangUp();
  EXPECT_TRUE(server.WaitStatus(K0ST_NO_MORE_SESSION));
  EXPECT_EQ(server.Cb()->K0CbHdErr, 2117);
}

TEST_F(TcpLine, StrayBytesHeartbeatsAndOversizedHeaderAreSkipped) {
  Net server(a, KTL_PROT_TCP);
  StartListener(server);
  ASSERT_TRUE(server.WaitStatus(4));
  int fd = RawConnect();
  ASSERT_GE(fd, 0);
  const u8 src[6] = {10, 0, 0, 9, 0x19, 0x66};
  const u8 zero[6] = {0};
  std::vector<u8> stream;
  auto add = [&](const std::vector<u8>& v) { stream.insert(stream.end(), v.begin(), v.end()); };
  add({'x', 'y', 'z', '\r', '\r'});
  add(ToWire(DataPacket(zero, src, "first")));
  add({'\r', 'Q'});
  // A header that announces 65,000 data bytes (more than the largest packet).
  std::vector<u8> big = DataPacket(zero, src, "");
  big[3] = 0xE8;
  big[4] = 0xFD;
  add(big);
  add(ToWire(DataPacket(zero, src, "second")));
  ASSERT_EQ(send(fd, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 2; }));
  EXPECT_EQ(Body(a.Caught().Pop()), "first");
  EXPECT_EQ(Body(a.Caught().Pop()), "second");
  EXPECT_GE(server.Cb()->K0CbCrcErrors, 1u);
  close(fd);
}

TEST_F(TcpLine, PacketForUnknownStationReachesNoGuest) {
  Net server(a, KTL_PROT_TCP);
  int g1 = -1, g2 = -1;
  ASSERT_NO_FATAL_FAILURE(TwoGuests(server, &g1, &g2));
  const u8 s1[6] = {1, 1, 1, 1, 0, 1}, s2[6] = {2, 2, 2, 2, 0, 2};
  ASSERT_TRUE(ShowStations(g1, s1, g2, s2))
      << a.Caught().Count() << " crc " << server.Cb()->K0CbCrcErrors;

  // A packet for a station no guest has shown (or whose connection has
  // ended), a session packet or a directed one such as a call's answer,
  // goes nowhere; one for guest 1 reaches guest 1 only.
  const u8 unknown[6] = {9, 9, 9, 9, 0, 9};
  ASSERT_TRUE(server.Send(DataPacket(unknown, server.Cb()->K0CbOwnStation, "secret", 0x11)));
  ASSERT_TRUE(server.Send(CallPacket(unknown, server.Cb()->K0CbOwnStation, K2BcCmdCallAnswer)));
  ASSERT_TRUE(server.Send(DataPacket(s1, server.Cb()->K0CbOwnStation, "for g1", 0x11)));
  u8 buf[256];
  timeval tv{1, 0};
  setsockopt(g1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(g2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n1 = recv(g1, buf, sizeof buf, 0);
  ASSERT_GT(n1, 26);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 26, n1 - 26), "for g1");
  EXPECT_LE(recv(g2, buf, sizeof buf, 0), 0) << "guest 2 received another station's packet";
  close(g1);
  close(g2);
}

// A guest that reads nothing holds back no other guest's packets: the
// line's one send thread never waits for a socket that is full; what that
// socket does not take waits for it, and beyond a bound its packets are
// dropped whole.
TEST_F(TcpLine, AGuestThatReadsNothingHoldsBackNoOtherGuestsPackets) {
  Net server(a, KTL_PROT_TCP);
  int g1 = -1, g2 = -1;
  ASSERT_NO_FATAL_FAILURE(TwoGuests(server, &g1, &g2));
  const u8 s1[6] = {1, 1, 1, 1, 0, 1}, s2[6] = {2, 2, 2, 2, 0, 2};
  ASSERT_TRUE(ShowStations(g1, s1, g2, s2));

  // Far more for guest 1 than its connection holds.
  const u8* own = server.Cb()->K0CbOwnStation;
  const std::string big(30000, 'x');
  int sent = 0;
  while (sent < 800 && server.Send(DataPacket(s1, own, big, 0x11))) ++sent;
  EXPECT_EQ(sent, 800) << "the line stopped sending at a packet for guest 1";
  ASSERT_TRUE(server.Send(DataPacket(s2, own, "for g2", 0x11)));
  u8 buf[256];
  timeval tv{5, 0};
  setsockopt(g2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n2 = recv(g2, buf, sizeof buf, 0);
  ASSERT_GT(n2, 26);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 26, n2 - 26), "for g2");

  // What guest 1 reads in the end is whole packets: the one the socket took
  // in part was finished before anything else went to it.
  setsockopt(g1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<u8> stream;
  for (ssize_t n; (n = recv(g1, buf, sizeof buf, 0)) > 0 && stream.size() < 40u * 30026;)
    stream.insert(stream.end(), buf, buf + n);
  ASSERT_GE(stream.size(), 2u * 30026);
  for (std::size_t at = 0; at + 30026 <= stream.size(); at += 30026)
    ASSERT_EQ(stream[at], KX_PAC_MAGIC) << "packet at " << at;
  close(g1);
  close(g2);
}

TEST_F(TcpLine, GuestCannotTakeOverAnotherGuestsStation) {
  Net server(a, KTL_PROT_TCP);
  int g1 = -1, g2 = -1;
  ASSERT_NO_FATAL_FAILURE(TwoGuests(server, &g1, &g2));
  const u8 s1[6] = {1, 1, 1, 1, 0, 1}, zero[6] = {0};
  // Guest 1 sets up its session; guest 2 then claims guest 1's station.
  std::vector<u8> own = ToWire(CallPacket(zero, s1, K2BcCmdSessConfig));
  send(g1, own.data(), own.size(), 0);
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  std::vector<u8> forged = ToWire(CallPacket(zero, s1, K2BcCmdNameQuery));
  send(g2, forged.data(), forged.size(), 0);
  ASSERT_FALSE(WaitFor([&] { return a.Caught().Count() == 2; }, 500))
      << "the forged packet was passed on";

  ASSERT_TRUE(server.Send(DataPacket(s1, server.Cb()->K0CbOwnStation, "for g1", 0x11)));
  u8 buf[256];
  timeval tv{1, 0};
  setsockopt(g1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(g2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n1 = recv(g1, buf, sizeof buf, 0);
  ASSERT_GT(n1, 26);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 26, n1 - 26), "for g1");
  EXPECT_LE(recv(g2, buf, sizeof buf, 0), 0) << "guest 2 received guest 1's data";
  close(g1);
  close(g2);
}

TEST_F(TcpLine, ConnectionNobodyWantsGetsNoMoreSession) {
  Net server(a, KTL_PROT_TCP);
  StartListener(server, 1);
  ASSERT_TRUE(server.WaitStatus(4));
  int g1 = RawConnect();
  ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
  // The only record is taken: the next caller is told and closed.
  int g2 = RawConnect();
  ASSERT_GE(g2, 0);
  u8 buf[64];
  timeval tv{3, 0};
  setsockopt(g2, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(g2, buf, sizeof buf, MSG_WAITALL);
  ASSERT_EQ(n, 26);
  EXPECT_EQ(buf[0], KX_PAC_MAGIC);
  EXPECT_EQ(buf[7], K2BcCmdNoMoreSession);
  close(g1);
  close(g2);
}

// A packet that has no wire form (an RPC record too short for its kind) is
// not reported as sent: the calling net fails the send and ends, once its
// send thread is out of it, with the lost-line report.
TEST_F(TcpLine, PacketWithoutWireFormFailsTheCallersSend) {
  Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
  ASSERT_TRUE(InSession(server, client));
  static std::atomic<int> reports{0};
  reports = 0;
  client.Cb()->K0CbNoMoreSessionPost = [](K0Cb*) { ++reports; };
  const u8 zero[6] = {0};
  const std::vector<u8> bad =
      DataPacket(zero, client.Cb()->K0CbOwnStation, "x", 0x01, K2BcCmdRpcRequest);
  ASSERT_TRUE(ToWire(bad).empty());
  EXPECT_FALSE(client.Send(bad));
  EXPECT_TRUE(WaitFor([&] { return reports.load() > 0; }, 60000));
  EXPECT_EQ(client.Cb()->K0CbHdErrSend, 2118);
  EXPECT_EQ(a.Caught().Count(), 0u);
}

// A guest that sends faster than level 2 takes: the full receive ring holds
// the line's reader (and through TCP the guest) instead of dropping a packet,
// and a hang-up ends a reader that waits for room.
TEST_F(TcpLine, FullReceiveRingHoldsTheReaderInsteadOfDropping) {
  for (bool hangUpWhileFull : {false, true}) {
    SCOPED_TRACE(hangUpWhileFull ? "hang-up while full" : "room made");
    port = FreePort();
    Net server(a, KTL_PROT_TCP);
    StartListener(server);
    ASSERT_TRUE(server.WaitStatus(4));
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
    a.Caught().Hold(true);
    // Three rings' worth of packets, each numbered.
    const u8 src[6] = {10, 0, 0, 9, 0x19, 0x66}, zero[6] = {0};
    const int kPackets = 200;
    std::vector<u8> stream;
    for (int i = 0; i < kPackets; ++i) {
      std::string body = "record " + std::to_string(1000 + i) + ":" + std::string(980, 'x');
      std::vector<u8> w = ToWire(DataPacket(zero, src, body));
      stream.insert(stream.end(), w.begin(), w.end());
    }
    std::thread guest([&] { send(fd, stream.data(), stream.size(), MSG_NOSIGNAL); });
    EXPECT_TRUE(WaitFor([&] { return a.Get()->recvRoomWaiters.load() > 0; }))
        << "the reader never waited for room";
    if (hangUpWhileFull) {
      std::atomic<bool> hungUp{false};
      std::thread hang([&] {
        KtlNetHangUp(server.Cb());
        hungUp = true;
      });
      const bool ended = WaitFor([&] { return hungUp.load(); });
      shutdown(fd, SHUT_RDWR);
      a.Caught().Hold(false);
      hang.join();
      EXPECT_TRUE(ended) << "the hang-up waited for the reader that waits for room";
    } else {
      a.Caught().Hold(false);
      ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() >= size_t{kPackets}; }))
          << a.Caught().Count() << " of " << kPackets;
      for (int i = 0; i < kPackets; ++i)
        ASSERT_EQ(Body(a.Caught().Pop()).substr(0, 11), "record " + std::to_string(1000 + i));
      EXPECT_EQ(a.Caught().Count(), 0u) << "a packet arrived twice";
      EXPECT_EQ(server.Cb()->K0CbRecvRingFull, 0u);
    }
    guest.join();
    close(fd);
    while (a.Caught().Count() != 0) a.Caught().Pop();
  }
}

namespace tcp_line_test {

// A socket layer whose sends that must not wait take, in turn: nothing (a
// full socket), 700 bytes (a nearly full one), nothing again, and all.
std::atomic<int> gStingyCalls{0};
ssize_t StingySend(int fd, const void* data, size_t length, int flags) {
  if ((flags & MSG_DONTWAIT) == 0) return ::send(fd, data, length, flags);
  switch (gStingyCalls++ % 4) {
    case 1:
      return ::send(fd, data, length < 700 ? length : 700, flags);
    case 3:
      return ::send(fd, data, length, flags);
    default:
      errno = EAGAIN;
      return -1;
  }
}
// The socket functions with `Send` for send.
template <ssize_t (*Send)(int, const void*, size_t, int)>
const KtlSocketApi* WithSend() {
  static KtlSocketApi api = [] {
    KtlSocketApi a = *KtlSocketPosixApi();
    a.send = Send;
    return a;
  }();
  return &api;
}

// Writes on one socket fail as on a connection that broke, while the other
// socket functions go on.
std::atomic<int> gBrokenFd{-1};
ssize_t BreakingSend(int fd, const void* data, size_t length, int flags) {
  if (fd == gBrokenFd.load()) {
    errno = EPIPE;
    return -1;
  }
  return ::send(fd, data, length, flags);
}
}  // namespace tcp_line_test

// A calling line whose write fails has lost its peer as much as one whose
// peer hung up, though its reader has seen no end yet: the peer's station is
// reported lost at once (its sessions and the calls waiting for its answer
// end), before the net's end is reported, on which its owner may hang the
// net up before the reader sees anything.
class TcpLineBreakingSocket : public TcpLine {
 protected:
  void SetUp() override {
    KtlSocketSetBackend(tcp_line_test::WithSend<tcp_line_test::BreakingSend>());
    TcpLine::SetUp();
  }
  void TearDown() override {
    tcp_line_test::gBrokenFd = -1;
    KtlSocketSetBackend(nullptr);
  }
};

TEST_F(TcpLineBreakingSocket, ACallersFailedWriteReportsItsPeersStationLost) {
  Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
  ASSERT_TRUE(InSession(server, client));
  // The caller's first packet shows the listener a connection it serves;
  // the caller knows its peer's station from the peer's answer.
  const u8 zero[6] = {0};
  ASSERT_TRUE(client.Send(DataPacket(zero, client.Cb()->K0CbOwnStation, "hello server")));
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  a.Caught().Pop();
  const u8* peer = server.Cb()->K0CbOwnStation;
  ASSERT_TRUE(server.Send(DataPacket(zero, peer, "hello client")));
  ASSERT_TRUE(WaitFor([&] { return b.Caught().Count() == 1; }));
  b.Caught().Pop();
  static std::atomic<int> reports{0};
  reports = 0;
  client.Cb()->K0CbNoMoreSessionPost = [](K0Cb*) { ++reports; };
  tcp_line_test::gBrokenFd = KtlDrvPartOf(client.Cb())->tcpNet->own.fd.load();
  client.Send(DataPacket(zero, client.Cb()->K0CbOwnStation, "lost"));
  EXPECT_TRUE(WaitFor([&] { return reports.load() > 0; }, 60000));
  ASSERT_TRUE(WaitFor([&] { return b.Caught().Count() == 1; }))
      << "the peer's station was not reported lost";
  const std::vector<u8> lost = b.Caught().Pop();
  ASSERT_GE(lost.size(), 28u);
  EXPECT_EQ(lost[27], 0x05);
  EXPECT_TRUE(std::equal(peer, peer + 6, lost.begin() + 20));
  EXPECT_EQ(lost[18], KTL_NET_LOCAL);
}

class TcpLineStingySocket : public TcpLine {
 protected:
  void SetUp() override {
    KtlSocketSetBackend(tcp_line_test::WithSend<tcp_line_test::StingySend>());
    TcpLine::SetUp();
  }
  void TearDown() override { KtlSocketSetBackend(nullptr); }
};

// Packets handed to a guest's connection one after another from the calling
// thread, as the core hands them whenever the line is idle: the socket takes
// a packet whole, in part or not at that moment, and the send thread writes
// what is left; a pause lets a heartbeat go between two packets. The guest
// reads every packet once, whole and in order, and heartbeats only between
// packets.
TEST_F(TcpLineStingySocket, PacketsFromTheCallingThreadArriveWholeOnceInOrder) {
  Net server(a, KTL_PROT_TCP);
  server.Part()->tcp.heartbeat = 1;
  StartListener(server);
  ASSERT_TRUE(server.WaitStatus(4));
  int fd = RawConnect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
  // The guest's station, linked to its connection by its first packet.
  const u8 guest[6] = {10, 0, 0, 9, 0x19, 0x67}, zero[6] = {0};
  std::vector<u8> hello = ToWire(DataPacket(zero, guest, "hello", 0x01));
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  a.Caught().Pop();

  const int kPackets = 120;
  std::vector<std::vector<u8>> packets;
  std::vector<u8> expected;
  std::vector<size_t> starts;
  for (int i = 0; i < kPackets; ++i) {
    std::string body = "packet " + std::to_string(1000 + i) + ":" +
                       std::string(300 + (i * 997) % 5000, static_cast<char>('a' + i % 26));
    packets.push_back(DataPacket(guest, server.Cb()->K0CbOwnStation, body));
    std::vector<u8> w = ToWire(packets.back());
    starts.push_back(expected.size());
    expected.insert(expected.end(), w.begin(), w.end());
  }
  K0Cb* cb = server.Cb();
  const int callsBefore = tcp_line_test::gStingyCalls.load();
  std::atomic<bool> fed{true};
  std::thread feeder([&] {
    for (int i = 0; i < kPackets && fed; ++i) {
      if (!WaitFor([&] { return __atomic_load_n(&cb->K0CbSendBusy, __ATOMIC_ACQUIRE) == 0; },
                   30000)) {
        fed = false;
        break;
      }
      if (i == kPackets / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      std::memcpy(cb->K0CbSendBuffer, packets[i].data(), packets[i].size());
      cb->K0CbSendBusy = 1;
      cb->Send(cb, cb->K0CbSendBuffer, static_cast<u16>(packets[i].size()));
    }
  });
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t pos = 0, next = 0;
  std::string fault;
  u8 chunk[8192];
  while (pos < expected.size() && fault.empty()) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      fault = "the line went quiet at byte " + std::to_string(pos);
      break;
    }
    for (ssize_t k = 0; k < n && fault.empty(); ++k) {
      while (next < starts.size() && starts[next] < pos) ++next;
      const bool between = pos == expected.size() || (next < starts.size() && starts[next] == pos);
      if (between && chunk[k] == '\r') continue;  // a heartbeat
      if (pos >= expected.size() || chunk[k] != expected[pos]) {
        fault = "byte " + std::to_string(pos) + " differs (packet " +
                std::to_string(next == 0 ? 0 : next - 1) + ")";
      } else {
        ++pos;
      }
    }
  }
  feeder.join();
  EXPECT_TRUE(fed) << "the line never became idle again";
  EXPECT_EQ(fault, "");
  EXPECT_EQ(pos, expected.size());
  EXPECT_GE(tcp_line_test::gStingyCalls.load() - callsBefore, kPackets)
      << "packets never tried on the caller";
  // Nothing but heartbeats follows the last packet.
  timeval brief{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  ssize_t n;
  while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
    EXPECT_EQ(std::count(chunk, chunk + n, '\r'), n) << "bytes after the last packet";
  close(fd);
}

// An owner that hangs the net up from the lost-line report itself, on the
// driver thread that saw the line go: the hang-up must not wait for that
// thread, and the thread must not touch the net's driver state afterwards.
TEST_F(TcpLine, HangUpFromTheLostLineReportCompletes) {
  for (bool calling : {false, true}) {
    SCOPED_TRACE(calling ? "calling net" : "listening net");
    port = FreePort();
    Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
    ASSERT_TRUE(InSession(server, client));
    Net& reporting = calling ? client : server;
    reporting.Cb()->K0CbNoMoreSessionPost = [](K0Cb* n) { KtlNetHangUp(n); };
    (calling ? server : client).HangUp();
    EXPECT_TRUE(reporting.WaitStatus(K0ST_CLOSED, 60000))
        << "status " << int(reporting.Cb()->K0CbStatus);
  }
}

// An owner that hangs the calling net up from its open report (the
// transport may serve that hang-up on the reporting thread itself, as when
// a close of the line comes while the line opens): the hang-up must not wait
// for the thread that reports; also when the call failed.
TEST_F(TcpLine, HangUpFromTheCallersOpenReportCompletes) {
  for (bool listener : {true, false}) {
    SCOPED_TRACE(listener ? "call answered" : "call refused");
    port = FreePort();
    Net server(a, KTL_PROT_TCP), client(b, KTL_PROT_TCP);
    if (listener) {
      StartListener(server);
      ASSERT_TRUE(server.WaitStatus(4));
    }
    client.Cb()->K0CbListenPost = [](K0Cb* n) { KtlNetHangUp(n); };
    CallPort(client);
    EXPECT_TRUE(client.WaitStatus(K0ST_CLOSED, 60000)) << "status " << int(client.Cb()->K0CbStatus);
  }
}

// The same from the listening net's open report: at once for a net that
// takes many connections, at the first connection for one that takes few.
TEST_F(TcpLine, HangUpFromTheListenersOpenReportCompletes) {
  for (u8 maxIn : {20, 1}) {
    SCOPED_TRACE(maxIn);
    port = FreePort();
    Net server(a, KTL_PROT_TCP);
    server.Cb()->K0CbListenPost = [](K0Cb* n) { KtlNetHangUp(n); };
    StartListener(server, maxIn);
    int fd = -1;
    if (maxIn == 1) fd = RawConnect();
    EXPECT_TRUE(server.WaitStatus(K0ST_CLOSED, 60000)) << "status " << int(server.Cb()->K0CbStatus);
    if (fd >= 0) close(fd);
  }
}

TEST_F(TcpLine, SecondProcessCannotBindTheListeningPort) {
  Net server(a, KTL_PROT_TCP);
  StartListener(server);
  ASSERT_TRUE(server.WaitStatus(4));
  close(RawConnect());  // listening now
  // Another instance on this machine (even with address and port reuse)
  // cannot take over part of the port's connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  close(fd);
}

}  // namespace

namespace {

TEST_F(TcpLine, HeartbeatCarriageReturnsReachEveryConnection) {
  Net server(a, KTL_PROT_TCP);
  server.Part()->tcp.heartbeat = 1;
  StartListener(server, 20);
  ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
  int g1 = Guest(server), g2 = Guest(server);
  ASSERT_GE(g1, 0);
  ASSERT_GE(g2, 0);
  for (int fd : {g1, g2}) {
    timeval tv{4, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 0;
    ASSERT_EQ(recv(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, '\r');
  }
  close(g1);
  close(g2);
}

TEST_F(TcpLine, AddressTableHoldsEveryConnection) {
  Net server(a, KTL_PROT_TCP);
  StartListener(server, 150);
  ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
  ASSERT_NE(server.Cb()->K0CbArtTcp, nullptr);
  EXPECT_GE(server.Cb()->K0CbArtTcp->entries, 150);
}

// The level-2 security procedure of a local caller sets the flags of the
// peer's address-table entry through the setter the drivers register.
TEST(TcpSecFlag, SecurityProcedureSetsTheAddressTableEntry) {
  TestRoot root;
  Stack s;
  ASSERT_EQ(s.Opened(), 0);
  KtlRegisterStandardDrivers();
  K0Cb net{};
  net.K0CbProtocol = KTL_PROT_TCP;
  net.K0CbArtTcp = K3HlpARTAlloc(8, 0);
  ASSERT_NE(net.K0CbArtTcp, nullptr);
  KtlAddr peer{3, 0, {0x7F, 0, 0, 1, 0x16, 0x2E}};
  ARTENTRY* e = nullptr;
  K3HlpARTFind(&net, &peer, &e, 0, 1);
  ASSERT_NE(e, nullptr);
  e->security = 0x0A;
  Ktl2Stack l2;
  l2.lower.ctx = &net;
  l2.lower.netOf = [](void* ctx, const KtlAddr*, K2NetView* out) -> u8 {
    *out = K2NetView{};
    out->protocol = KTL_PROT_TCP;
    out->block = static_cast<K0Cb*>(ctx);
    return 1;
  };
  std::vector<u8> copy(KX_PAC_LONG_HDR + 6 + 16, 0);
  copy[1] = 0x81;
  K2SetU16(copy.data(), 3, 6 + 16);
  copy[18] = KTL_NET_LOCAL;
  copy[KTL_RPC_ID_POS] = K2PROCID;
  copy[KTL_RPC_SUBID_POS] = 6;
  K2SetU16(copy.data(), KTL_RPC_LEN_POS, 0xFFFF);
  std::memcpy(&copy[KTL_RPC_BODY_POS], &peer, 8);
  u32 mask = 0x0C, value = 0x04;
  std::memcpy(&copy[KTL_RPC_BODY_POS + 8], &mask, 4);
  std::memcpy(&copy[KTL_RPC_BODY_POS + 12], &value, 4);
  DCB dcb{};
  dcb.DCbBuffer = copy.data();
  dcb.DCbBufLen = static_cast<u16>(copy.size());
  K2RpcInternalFor(&l2, &dcb);
  EXPECT_EQ(K2GetU16(copy.data(), 3), 6 + 16);
  EXPECT_EQ(K2GetU16(copy.data(), KTL_RPC_LEN_POS), 0);
  EXPECT_EQ(e->security, 0x06u);
  K3HlpARTFree(net.K0CbArtTcp);
}

TEST(TcpClose, CloseDoesNotWaitForUnsentData) {
  TestRoot root;
  SocketLoad(KTL_PROT_TCP);
  // A peer that never reads: the sender's queue stays full.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  socklen_t len = sizeof a4;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a4), &len);
  listen(lfd, 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  int acc = accept(lfd, nullptr, nullptr);
  int small = 4096;
  setsockopt(acc, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::vector<char> chunk(65536, 'x');
  while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  fcntl(fd, F_SETFL, 0);
  auto start = std::chrono::steady_clock::now();
  KTLTCPCloseConnection(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  close(acc);
  close(lfd);
  SocketUnload(KTL_PROT_TCP);
}

TEST(EmptyDrivers, NetListensWithoutSessionUntilHungUp) {
  TestRoot root;
  KtlRegisterStandardDrivers();
  Stack s;
  for (u8 p : {KTL_PROT_NB, KTL_PROT_IPX, KTL_PROT_CAPI2}) {
    Net n(s, p);
    n.Listen();
    EXPECT_EQ(n.Cb()->K0CbStatus, K0ST_LISTENING) << int(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(n.Cb()->K0CbStatus, K0ST_LISTENING) << int(p);
    n.HangUp();
    EXPECT_EQ(n.Cb()->K0CbStatus, K0ST_CLOSED) << int(p);
  }
  EXPECT_EQ(KtlEmptyOpenP(), 0);
}

}  // namespace
