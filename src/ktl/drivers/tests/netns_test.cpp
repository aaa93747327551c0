// Two TCP/IP nets in two network namespaces joined by a veth pair: they find
// each other by broadcast, learn each other's addresses and move their
// session packets to TCP when both offer it (a caller that does not stays on
// UDP); the hang-up of the last port in use on the connection closes it;
// a net takes 100 connections and refuses the 101st. Needs root (CI runs as root); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/netns_util.hpp"

using namespace drvtest;

namespace {

constexpr u16 kPort = 6502;
// Set before the fork: whether the caller's net offers TCP, a pipe on
// which the answerer tells the caller that it has checked a step, and one
// on which the caller tells the answerer that it has seen one.
bool gCallerTcp = true;
int gSync[2] = {-1, -1};
int gSeen[2] = {-1, -1};

std::unique_ptr<Net> OpenNet(Stack& s, bool tcp = true) {
  auto n = std::make_unique<Net>(s, KTL_PROT_TCPIP);
  KtlTcpIpConfig& c = n->Part()->tcpip;
  c.recvPort = kPort;
  c.sendPort = kPort;
  c.packetSize = 1400;
  c.broadcastEnabled = 1;
  c.noDns = 1;
  c.options = tcp ? KTL_TCPIP_USE_TCP : 0;
  n->Listen();
  return n;
}

std::vector<u8> CallFor(const u8* src) {
  const u8 zero[6] = {0};
  std::vector<u8> call = CallPacket(zero, src, K2BcCmdCall);
  call[62] = KTL_NAME_STATION;  // called by station: no look-up
  return call;
}

KtlAddr AddrFrom(const std::vector<u8>& packet) {
  KtlAddr a{};
  std::memcpy(&a, packet.data() + 18, sizeof a);
  a.KtlNet = 1;  // as sent (level 1 shows its own route net here)
  a.KtlPort = 0;
  return a;
}

// The answering side: answers the first call with a call return, then
// echoes one session packet back. Returns the child's exit code.
int RunAnswerer() {
  Stack s;
  if (s.OpenProt(KTL_PROT_TCPIP) != 0) return 10;
  auto n = OpenNet(s);
  if (!n->WaitStatus(K0ST_SESSION)) return 11;
  std::vector<u8> call;
  if (!WaitFor(
          [&] {
            while (s.Caught().Count() > 0) {
              std::vector<u8> p = s.Caught().Pop();
              if (p.size() > 7 && p[7] == K2BcCmdCall) call = p;
            }
            return !call.empty();
          },
          15000))
    return 12;
  KtlAddr caller = AddrFrom(call);
  if (((call[28] & 0x08) != 0) != gCallerTcp) return 13;  // the caller's offer
  std::vector<u8> ret = CallPacket(caller.KtlStation, n->Cb()->K0CbOwnStation, K2BcCmdCallAnswer);
  if (!n->Send(ret)) return 14;
  std::vector<u8> data;
  if (!WaitFor(
          [&] {
            while (s.Caught().Count() > 0) {
              std::vector<u8> p = s.Caught().Pop();
              if (p.size() > 26 && (p[1] & KxPacTySession)) data = p;
            }
            return !data.empty();
          },
          15000))
    return 15;
  if (Body(data) != "over tcp") return 16;
  if (KtlTcpIpPeerOnTcp(n->Cb(), &caller) != gCallerTcp) return 17;
  if (!n->Send(DataPacket(caller.KtlStation, n->Cb()->K0CbOwnStation, "tcp reply"))) return 18;
  if (!gCallerTcp) return AwaitStep(gSeen[0], 15) ? 0 : 19;  // the caller read the reply
  // Ports 5 and 6 run over the connection; port 5 hangs up first.
  auto seen = [&](u8 command, u8 port) {
    return WaitFor(
        [&] {
          while (s.Caught().Count() > 0) {
            std::vector<u8> p = s.Caught().Pop();
            if (p.size() > 11 && p[7] == command && p[11] == port) return true;
          }
          return false;
        },
        15000);
  };
  if (!seen(K2BcCmdSessConfig, 6) || !seen(K2BcCmdHangUp, 5)) return 40;
  if (!KtlTcpIpPeerOnTcp(n->Cb(), &caller)) return 41;
  if (!SignalStep(gSync[1])) return 42;
  if (!seen(K2BcCmdHangUp, 6)) return 43;
  if (!WaitFor([&] { return KtlTcpIpPeerOnTcp(n->Cb(), &caller) == 0; })) return 44;
  // Open until the caller has seen the connection end.
  return AwaitStep(gSeen[0], 15) ? 0 : 45;
}

// The calling side: calls by broadcast until answered over TCP.
int RunCaller() {
  Stack s;
  if (s.OpenProt(KTL_PROT_TCPIP) != 0) return 20;
  auto n = OpenNet(s, gCallerTcp);
  if (!n->WaitStatus(K0ST_SESSION)) return 21;
  std::vector<u8> ret;
  for (int i = 0; i < 30 && ret.empty(); ++i) {
    if (!n->Send(CallFor(n->Cb()->K0CbOwnStation))) return 22;
    WaitFor(
        [&] {
          while (s.Caught().Count() > 0) {
            std::vector<u8> p = s.Caught().Pop();
            if (p.size() > 7 && p[7] == K2BcCmdCallAnswer) ret = p;
          }
          return !ret.empty();
        },
        500);
  }
  if (ret.empty()) return 23;
  KtlAddr answerer = AddrFrom(ret);
  u32 ip = 0;
  u16 port = 0;
  if (!KtlTcpIpGetArtEntry(n->Cb(), &answerer, &ip, &port)) return 24;
  if (gCallerTcp && !WaitFor([&] { return KtlTcpIpPeerOnTcp(n->Cb(), &answerer) != 0; }, 5000))
    return 25;
  if (!n->Send(DataPacket(answerer.KtlStation, n->Cb()->K0CbOwnStation, "over tcp"))) return 26;
  std::vector<u8> reply;
  if (!WaitFor(
          [&] {
            while (s.Caught().Count() > 0) {
              std::vector<u8> p = s.Caught().Pop();
              if (p.size() > 26 && (p[1] & KxPacTySession)) reply = p;
            }
            return !reply.empty();
          },
          10000))
    return 27;
  if (Body(reply) != "tcp reply") return 28;
  if (!gCallerTcp) {
    if (!SignalStep(gSeen[1])) return 30;
    return KtlTcpIpPeerOnTcp(n->Cb(), &answerer) == 0 ? 0 : 29;
  }
  auto control = [&](u8 command, u8 port) {
    std::vector<u8> p = CallPacket(answerer.KtlStation, n->Cb()->K0CbOwnStation, command);
    p[11] = port;
    return n->Send(p);
  };
  if (!control(K2BcCmdSessConfig, 5) || !control(K2BcCmdSessConfig, 6) ||
      !control(K2BcCmdHangUp, 5))
    return 50;
  if (!AwaitStep(gSync[0], 15)) return 51;
  if (!control(K2BcCmdHangUp, 6)) return 52;
  // The answerer closed the connection: this side's session thread ends.
  if (!WaitFor([&] { return KtlTcpIpPeerOnTcp(n->Cb(), &answerer) == 0; }, 10000)) return 53;
  return SignalStep(gSeen[1]) ? 0 : 54;
}

// The 101st connection: callers of their own stations (one address, as
// stacks behind one address are), each calling with a TCP offer and
// connecting once answered.
constexpr int kCallers = 101;
char gAnswererIp[32] = {0};
// The answerer's net is up; the caller is done; the answerer has checked.
int gUp[2] = {-1, -1};
int gDone[2] = {-1, -1};
int gChecked[2] = {-1, -1};

// Answers each call in turn, and the next only once the previous caller's
// connection has been taken (or, for the 101st, refused).
int RunCrowdAnswerer() {
  Stack s;
  if (s.OpenProt(KTL_PROT_TCPIP) != 0) return 60;
  auto n = OpenNet(s);
  if (!n->WaitStatus(K0ST_SESSION)) return 61;
  if (!SignalStep(gUp[1])) return 68;
  std::vector<KtlAddr> callers;
  for (int i = 0; i < kCallers; ++i) {
    std::vector<u8> call;
    // A caller that saw no answer in time calls again: its repeated call is
    // not the next caller's.
    auto answered = [&](const std::vector<u8>& p) {
      for (const KtlAddr& c : callers)
        if (std::memcmp(c.KtlStation, AddrFrom(p).KtlStation, 6) == 0) return true;
      return false;
    };
    if (!WaitFor(
            [&] {
              while (call.empty() && s.Caught().Count() > 0) {
                std::vector<u8> p = s.Caught().Pop();
                if (p.size() > 7 && p[7] == K2BcCmdCall && !answered(p)) call = p;
              }
              return !call.empty();
            },
            15000))
      return 62;
    KtlAddr caller = AddrFrom(call);
    callers.push_back(caller);
    std::vector<u8> ret =
        CallPacket(caller.KtlStation, n->Cb()->K0CbOwnStation, K2BcCmdCallAnswer);
    if (!n->Send(ret)) return 63;
    if (i < 100 && !WaitFor([&] { return KtlTcpIpPeerOnTcp(n->Cb(), &caller) != 0; }, 15000))
      return 64;
  }
  if (!AwaitStep(gDone[0], 60)) return 65;
  // The refused caller stays on UDP; the others keep their connections.
  int rc = 0;
  if (KtlTcpIpPeerOnTcp(n->Cb(), &callers.back())) rc = 66;
  for (int i = 0; i < 100 && rc == 0; ++i)
    if (!KtlTcpIpPeerOnTcp(n->Cb(), &callers[i])) rc = 67;
  if (!SignalStep(gChecked[1]) && rc == 0) rc = 69;
  return rc;
}

int RunCrowdCaller() {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  timeval retry{2, 0}, tv{15, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &retry, sizeof retry);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = inet_addr(gAnswererIp);
  std::vector<int> conns;
  int rc = 0;
  for (int i = 0; i < kCallers && rc == 0; ++i) {
    const u8 station[6] = {10, 99, 0, 1, static_cast<u8>(i >> 8), static_cast<u8>(i + 1)};
    std::vector<u8> call = CallFor(station);
    call[28] |= 0x08;  // offers TCP
    std::vector<u8> wire = ToWire(call);
    std::vector<u8> in;
    bool confirmed = false;
    for (int tries = 0; tries < 10 && !confirmed && rc == 0; ++tries) {
      sendto(udp, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // A call repeated after a slow answer is answered twice: the answer
      // to an earlier station may come first and is passed over.
      while (!confirmed && rc == 0) {
        in.assign(2000, 0);
        ssize_t got = recv(udp, in.data(), in.size(), 0);
        if (got < 0) break;  // none within the retry time: call again
        in.resize(static_cast<size_t>(got) + 64);
        u32 len = K3HlpConvertKTLPacket(nullptr, in.data(), 1, static_cast<u32>(in.size()));
        if (len == KTL_PACKET_BAD || len < 29 || in[7] != K2BcCmdCallAnswer) rc = 70;
        else if (std::memcmp(in.data() + 12, station, 6) != 0) continue;
        else if (!(in[28] & 0x08)) rc = 71;  // TCP confirmed
        confirmed = true;
      }
    }
    if (rc == 0 && !confirmed) rc = 72;
    if (rc != 0) break;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) rc = 73;
    conns.push_back(fd);
  }
  if (rc == 0) {
    // The 101st: the no-more-session packet, then the end.
    u8 expected[26], got[27];
    KtlBuildNoMoreSessionPacket(expected);
    int last = conns.back();
    setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t n = 0;
    while (n < sizeof got) {
      ssize_t r = recv(last, got + n, sizeof got - n, 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    if (n != 26 || std::memcmp(got, expected, 26) != 0) rc = 74;
    // The first is still open.
    pollfd p{conns.front(), POLLIN | POLLRDHUP, 0};
    if (rc == 0 && poll(&p, 1, 200) != 0) rc = 75;
  }
  if (!SignalStep(gDone[1]) && rc == 0) rc = 76;
  // The connections stay open until the answerer has checked them.
  if (!AwaitStep(gChecked[0], 60) && rc == 0) rc = 77;
  for (int fd : conns) close(fd);
  close(udp);
  return rc;
}

TEST(TcpIpNetns, HundredAndFirstConnectionIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  TestRoot root;
  NetnsPair pair;
  if (!pair.Ok()) GTEST_SKIP() << "ip netns not permitted here";
  std::snprintf(gAnswererIp, sizeof gAnswererIp, "%s2", pair.Subnet().c_str());
  ASSERT_EQ(pipe(gUp), 0);
  ASSERT_EQ(pipe(gDone), 0);
  ASSERT_EQ(pipe(gChecked), 0);
  pid_t b = Spawn(pair.B(), RunCrowdAnswerer);
  // The first call goes once the answerer's net is up.
  const bool up = AwaitStep(gUp[0], 60);
  pid_t a = up ? Spawn(pair.A(), RunCrowdCaller) : -1;
  int ra = up ? Wait(a, 90) : -1;
  int rb = Wait(b, 90);
  for (int* p : {gUp, gDone, gChecked}) {
    close(p[0]);
    close(p[1]);
  }
  EXPECT_TRUE(up) << "the answerer's net did not come up";
  EXPECT_EQ(ra, 0) << "caller step failed";
  EXPECT_EQ(rb, 0) << "answerer step failed";
}

TEST(TcpIpNetns, NetsInTwoNamespacesFindEachOtherAndMoveToTcp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  for (bool callerTcp : {true, false}) {
    SCOPED_TRACE(callerTcp ? "both offer TCP" : "the caller offers no TCP");
    TestRoot root;
    NetnsPair pair;
    if (!pair.Ok()) GTEST_SKIP() << "ip netns not permitted here";
    // Broadcasts go to the pair's subnet (the namespaces have no default route).
    root.SetIni("[TCPIP]\nBroadcast_Address=" + pair.Subnet() + "255\n");
    gCallerTcp = callerTcp;
    ASSERT_EQ(pipe(gSync), 0);
    ASSERT_EQ(pipe(gSeen), 0);
    pid_t b = Spawn(pair.B(), RunAnswerer);
    pid_t a = Spawn(pair.A(), RunCaller);
    int ra = Wait(a, 60);
    int rb = Wait(b, 60);
    for (int* p : {gSync, gSeen}) {
      close(p[0]);
      close(p[1]);
    }
    EXPECT_EQ(ra, 0) << "caller step failed";
    EXPECT_EQ(rb, 0) << "answerer step failed";
  }
}

}  // namespace
