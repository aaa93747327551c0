// Safe sessions between two stacks in two network namespaces: a level-2
// port carried by a TCP connection of its own, opened by a LISTEN on one
// side and a CALL to its port on the other; records both ways, a record
// longer than the receiving block, and a hang-up from either side. Needs
// root (CI runs as root); skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ktl/core/ktl_safesess.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"
#include "ktl/drivers/tests/netns_util.hpp"

using namespace drvtest;

namespace safesess_test {

constexpr u16 kPort = 6502;
// The listener tells the caller its port through this pipe; the address of
// namespace B's end is known in advance.
int gPipe[2] = {-1, -1};
char gListenerIp[32] = {0};
// The listener tells the caller that it has seen the last session end.
int gEnded[2] = {-1, -1};

std::unique_ptr<Net> OpenNet(L2Node& node) {
  auto n = std::make_unique<Net>(node.stack, KTL_PROT_TCPIP);
  KtlTcpIpConfig& c = n->Part()->tcpip;
  c.recvPort = kPort;
  c.sendPort = kPort;
  c.packetSize = 1400;
  c.noDns = 1;
  n->Listen();
  return n;
}

// An address that the net serves (the safe session picks its net by it).
KtlAddr PeerOn(Net& n) {
  KtlAddr a{};
  const K0Cb* cb = n.Cb();
  a.KtlNet = static_cast<u8>(cb->K0CbNetNumber == 1 ? cb->K0CbNetAlias : cb->K0CbNetNumber);
  a.KtlStation[0] = 10;
  a.KtlStation[5] = 1;
  return a;
}

bool Posted(L2Block& b, int ms = 15000) {
  return WaitFor([&] { return b.posts.load() != 0; }, ms);
}

// Opens one session; the port, or null.
void* Open(L2Node& node, Net& net, bool calling) {
  L2Block b;
  b.dcb.DCbCmd = calling ? DCB_CMD_CALL : DCB_CMD_LISTEN;
  b.dcb.DCbPostRoutine = L2BlockPost;
  KtlAddr peer = PeerOn(net);
  u8 rc;
  if (calling) {
    u16 port = 0;
    if (read(gPipe[0], &port, sizeof port) != sizeof port) return nullptr;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(gListenerIp);
    KtlStackScope scope(node.stack);
    rc = KtlSafeSessSubmit(&b.dcb, &peer, &to, nullptr);
  } else {
    u16 port = 0;
    {
      KtlStackScope scope(node.stack);
      rc = KtlSafeSessSubmit(&b.dcb, &peer, nullptr, &port);
    }
    if (port == 0 || write(gPipe[1], &port, sizeof port) != sizeof port) return nullptr;
  }
  if (rc != KTLRC_PENDING || !Posted(b) || b.dcb.DCbRetCode != 0) return nullptr;
  return b.dcb.DCbPort;
}

// A RECEIVE of the given capacity, submitted and left pending.
struct PendingRecv {
  L2Block b;
  std::vector<u8> buf;
  PendingRecv(L2Node& node, void* port, u16 capacity) : buf(capacity) {
    b.dcb.DCbCmd = DCB_CMD_RECEIVE;
    b.dcb.DCbPort = port;
    b.dcb.DCbBuffer = buf.data();
    b.dcb.DCbBufLen = capacity;
    node.Submit(&b);
  }
};

const std::vector<size_t> kSizes = {1, 1400, 40000, 65535};

// The listening side: echoes the records of the first session, then its
// too short block ends that session; the second session ends with the
// caller's hang-up.
int RunListener() {
  L2Node node("BRAVO", {KTL_PROT_TCPIP});
  auto net = OpenNet(node);
  if (!net->WaitStatus(K0ST_SESSION)) return 10;
  void* port = Open(node, *net, false);
  if (port == nullptr) return 11;
  for (size_t k = 0; k < kSizes.size(); ++k) {
    std::vector<u8> got;
    if (!L2Transfer(node, port, DCB_CMD_RECEIVE, got)) return 12;
    if (got != L2Pattern(kSizes[k], static_cast<u8>(k))) return 13;
    if (!L2Transfer(node, port, DCB_CMD_SEND, got)) return 14;
  }
  PendingRecv small(node, port, 100);
  if (!Posted(small.b) || small.b.dcb.DCbRetCode != KTLRC_SESSION_CLOSED) return 15;
  // The port is gone with its session.
  std::vector<u8> more = L2Pattern(10, 1);
  if (L2Transfer(node, port, DCB_CMD_SEND, more)) return 16;
  // Second session: the caller hangs up.
  port = Open(node, *net, false);
  if (port == nullptr) return 17;
  PendingRecv waiting(node, port, 1000);
  const bool ended = Posted(waiting.b) && waiting.b.dcb.DCbRetCode == KTLRC_SESSION_CLOSED;
  if (!SignalStep(gEnded[1])) return 19;
  return ended ? 0 : 18;
}

int RunCaller() {
  L2Node node("ALPHA", {KTL_PROT_TCPIP});
  auto net = OpenNet(node);
  if (!net->WaitStatus(K0ST_SESSION)) return 20;
  void* port = Open(node, *net, true);
  if (port == nullptr) return 21;
  for (size_t k = 0; k < kSizes.size(); ++k) {
    std::vector<u8> data = L2Pattern(kSizes[k], static_cast<u8>(k)), echo;
    if (!L2Transfer(node, port, DCB_CMD_SEND, data)) return 22;
    if (!L2Transfer(node, port, DCB_CMD_RECEIVE, echo)) return 23;
    if (echo != data) return 24;
  }
  // Longer than the listener's block: the listener ends the session, and
  // its end reaches this side (the record itself completes or fails with
  // the session, whichever this side learns first).
  PendingRecv waiting(node, port, 1000);
  std::vector<u8> big = L2Pattern(1000, 7);
  L2Block send;
  send.dcb.DCbCmd = DCB_CMD_SEND;
  send.dcb.DCbPort = port;
  send.dcb.DCbBuffer = big.data();
  send.dcb.DCbBufLen = static_cast<u16>(big.size());
  node.Submit(&send);
  if (!Posted(send) ||
      (send.dcb.DCbRetCode != 0 && send.dcb.DCbRetCode != KTLRC_SESSION_CLOSED))
    return 25;
  if (!Posted(waiting.b) || waiting.b.dcb.DCbRetCode != KTLRC_SESSION_CLOSED) return 26;
  // Second session, hung up from here with a block pending.
  port = Open(node, *net, true);
  if (port == nullptr) return 27;
  PendingRecv pending(node, port, 1000);
  L2Block hang;
  hang.dcb.DCbCmd = DCB_CMD_HANGUP;
  hang.dcb.DCbPort = port;
  node.Submit(&hang);
  if (!Posted(hang) || hang.dcb.DCbRetCode != 0) return 28;
  if (!Posted(pending.b) || pending.b.dcb.DCbRetCode != KTLRC_SESSION_CLOSED) return 29;
  // This side's stack stays open until the listener has seen the end.
  return AwaitStep(gEnded[0], 30) ? 0 : 30;
}

TEST(SafeSessionNetns, RecordsBothWaysAndEndsFromEitherSide) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  TestRoot root;
  NetnsPair pair;
  if (!pair.Ok()) GTEST_SKIP() << "ip netns not permitted here";
  ASSERT_EQ(pipe(gPipe), 0);
  ASSERT_EQ(pipe(gEnded), 0);
  std::snprintf(gListenerIp, sizeof gListenerIp, "%s2", pair.Subnet().c_str());
  pid_t b = Spawn(pair.B(), RunListener);
  pid_t a = Spawn(pair.A(), RunCaller);
  int ra = Wait(a, 60);
  int rb = Wait(b, 60);
  for (int* p : {gPipe, gEnded}) {
    close(p[0]);
    close(p[1]);
  }
  EXPECT_EQ(ra, 0) << "caller step failed";
  EXPECT_EQ(rb, 0) << "listener step failed";
}

}  // namespace safesess_test
