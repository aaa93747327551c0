// TCP/IP driver over the in-memory socket backend: peer learning, the safe
// forms of the peer table and of directed sends, name resolution off the
// send thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ktl/drivers/ktl_sock_mem.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"

using namespace drvtest;

namespace {

constexpr u16 kPort = 6502;
u32 Ip(const char* text) {
  return inet_addr(text);
}

class TcpIpMem : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlRegisterStandardDrivers();
    KtlSocketSetBackend(KtlSocketMemoryApi());
    KtlSockMemReset();
    ASSERT_EQ(a.OpenProt(KTL_PROT_TCPIP), 0);
    ASSERT_EQ(b.OpenProt(KTL_PROT_TCPIP), 0);
  }
  void TearDown() override {
    na.reset();
    nb.reset();
    KtlSocketSetBackend(nullptr);
  }
  std::unique_ptr<Net> Open(Stack& s, const char* local, u16 artSize = 0) {
    auto n = std::make_unique<Net>(s, KTL_PROT_TCPIP);
    KtlTcpIpConfig& c = n->Part()->tcpip;
    SetText(c.localText, local);
    c.recvPort = kPort;
    c.sendPort = kPort;
    c.packetSize = 1400;
    c.artSize = artSize;
    c.broadcastEnabled = 1;
    n->Listen();
    return n;
  }
  // Station of the net as the peers see it: net 1, the own station.
  static KtlAddr AddrOf(Net& n) {
    KtlAddr a{1, 0, {0}};
    std::memcpy(a.KtlStation, n.Cb()->K0CbOwnStation, 6);
    return a;
  }
  // A name query (non-session) from a net, broadcast.
  void Announce(Net& n) {
    const u8 zero[6] = {0};
    ASSERT_TRUE(n.Send(CallPacket(zero, n.Cb()->K0CbOwnStation, K2BcCmdNameQuery)));
  }
  size_t SentTo(u32 addr) {
    size_t k = 0;
    for (auto& s : KtlSockMemSent()) k += s.addr == addr;
    return k;
  }

  TestRoot root;
  Stack a, b;
  std::unique_ptr<Net> na, nb;
};

TEST_F(TcpIpMem, PeersFindEachOtherByBroadcastAndLearnAddresses) {
  na = Open(a, "10.0.0.1");
  nb = Open(b, "10.0.0.2");
  ASSERT_TRUE(na->WaitStatus(K0ST_SESSION));
  ASSERT_TRUE(nb->WaitStatus(K0ST_SESSION));
  Announce(*nb);
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  EXPECT_EQ(b.Caught().Count(), 0u) << "own broadcast echo delivered";
  u32 ip = 0;
  u16 port = 0;
  KtlAddr sb = AddrOf(*nb);
  ASSERT_EQ(KtlTcpIpGetArtEntry(na->Cb(), &sb, &ip, &port), 1);
  EXPECT_EQ(ip, Ip("10.0.0.2"));
  EXPECT_EQ(port, htons(kPort));

  // A directed session packet now goes to the learnt address only.
  ASSERT_TRUE(na->Send(DataPacket(sb.KtlStation, na->Cb()->K0CbOwnStation, "to b")));
  ASSERT_TRUE(WaitFor([&] { return b.Caught().Count() == 1; }));
  EXPECT_EQ(Body(b.Caught().Pop()), "to b");
}

TEST_F(TcpIpMem, DatagramFromAnotherAddressCannotRepointAPeer) {
  na = Open(a, "10.0.0.1");
  nb = Open(b, "10.0.0.2");
  ASSERT_TRUE(na->WaitStatus(K0ST_SESSION));
  Announce(*nb);
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  KtlAddr sb = AddrOf(*nb);
  // Another host sends a datagram in b's name.
  const u8 zero[6] = {0};
  std::vector<u8> forged = ToWire(CallPacket(zero, sb.KtlStation, K2BcCmdNameQuery));
  ASSERT_TRUE(KtlSockMemInject(Ip("10.0.0.66"), htons(kPort), Ip("10.0.0.1"), htons(kPort),
                               forged.data(), forged.size()));
  WaitFor([&] { return a.Caught().Count() == 2; }, 500);
  u32 ip = 0;
  u16 port = 0;
  ASSERT_EQ(KtlTcpIpGetArtEntry(na->Cb(), &sb, &ip, &port), 1);
  EXPECT_EQ(ip, Ip("10.0.0.2"));
  ASSERT_TRUE(na->Send(DataPacket(sb.KtlStation, na->Cb()->K0CbOwnStation, "private")));
  EXPECT_EQ(SentTo(Ip("10.0.0.66")), 0u) << "b's traffic went to the forging host";
  EXPECT_EQ(SentTo(Ip("10.0.0.2")), 1u);
}

TEST_F(TcpIpMem, DirectedPacketToUnknownStationIsNotSentAnywhere) {
  na = Open(a, "10.0.0.1");
  ASSERT_TRUE(na->WaitStatus(K0ST_SESSION));
  // A station nobody announced: its bytes are no real address.
  const u8 randomised[6] = {93, 184, 216, 34, 0x12, 0x34};
  ASSERT_TRUE(na->Send(CallPacket(randomised, na->Cb()->K0CbOwnStation, K2BcCmdCallAnswer)));
  EXPECT_EQ(SentTo(Ip("93.184.216.34")), 0u);
  EXPECT_TRUE(KtlSockMemSent().empty());
}

TEST_F(TcpIpMem, CallFromStationWithoutTableEntryIsNotPosted) {
  na = Open(a, "10.0.0.1", 1);
  ASSERT_TRUE(na->WaitStatus(K0ST_SESSION));
  const u8 zero[6] = {0}, s1[6] = {1, 1, 1, 1, 0, 1}, s2[6] = {2, 2, 2, 2, 0, 2};
  // Station 1 takes the only entry and holds a session in it.
  std::vector<u8> cfg = ToWire(CallPacket(zero, s1, K2BcCmdSessConfig));
  KtlSockMemInject(Ip("10.0.0.5"), htons(kPort), Ip("10.0.0.1"), htons(kPort), cfg.data(),
                   cfg.size());
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 1; }));
  // Station 2 finds no entry: its call is held back, other packets pass.
  std::vector<u8> call = ToWire(CallPacket(zero, s2, K2BcCmdCall));
  std::vector<u8> query = ToWire(CallPacket(zero, s2, K2BcCmdNameQuery));
  KtlSockMemInject(Ip("10.0.0.6"), htons(kPort), Ip("10.0.0.1"), htons(kPort), call.data(),
                   call.size());
  KtlSockMemInject(Ip("10.0.0.6"), htons(kPort), Ip("10.0.0.1"), htons(kPort), query.data(),
                   query.size());
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() == 2; }));
  WaitFor([&] { return a.Caught().Count() == 3; }, 300);
  a.Caught().Pop();
  EXPECT_EQ(a.Caught().Pop()[7], K2BcCmdNameQuery);
  EXPECT_EQ(a.Caught().Count(), 0u);
}

TEST_F(TcpIpMem, CallForDnsNameIsResolvedOffTheSendThread) {
  KtlSockMemSetHost("peer.example", Ip("10.0.0.9"));
  KtlSockMemSetResolveDelay(1500);
  na = Open(a, "10.0.0.1");
  ASSERT_TRUE(na->WaitStatus(K0ST_SESSION));
  const u8 zero[6] = {0};
  std::vector<u8> call = CallPacket(zero, na->Cb()->K0CbOwnStation, K2BcCmdCall);
  std::memset(&call[62], ' ', 32);
  std::memcpy(&call[62], "peer.example", 12);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(na->Send(call));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
      << "the send waited for the name resolution";
  // The broadcast went out at once; the directed copy follows the resolution.
  EXPECT_GE(SentTo(0xFFFFFFFFu), 1u);
  EXPECT_TRUE(WaitFor([&] { return SentTo(Ip("10.0.0.9")) == 1; }, 4000));
}

// ---------------------------------------------------------------------------
// Socket layer

u32 gNow = 1000;
u32 FakeClock() {
  return gNow;
}

TEST(SocketLayer, FailedNameIsRefusedOnlyForAFewSeconds) {
  TestRoot root;
  KtlSocketSetBackend(KtlSocketMemoryApi());
  KtlSockMemReset();
  SocketLoad(0);
  KtlDnsSetClock(FakeClock);
  KtlDnsCacheClear();
  u8 text[32];
  SetText(text, "late.example");
  KtlIpPort ip{};
  GetIPAddrFromName(text, &ip, 0, 1);
  EXPECT_EQ(ip.addr, 0u);
  EXPECT_EQ(KtlSockMemResolveCalls(), 1u);
  KtlSockMemSetHost("late.example", Ip("10.1.1.1"));
  GetIPAddrFromName(text, &ip, 0, 1);
  EXPECT_EQ(ip.addr, 0u) << "refused from the cache";
  EXPECT_EQ(KtlSockMemResolveCalls(), 1u);
  gNow += KTL_DNS_NEGATIVE_SECONDS;
  GetIPAddrFromName(text, &ip, 0, 1);
  EXPECT_EQ(ip.addr, ntohl(Ip("10.1.1.1")));
  EXPECT_EQ(KtlSockMemResolveCalls(), 2u);
  KtlDnsSetClock(nullptr);
  SocketUnload(0);
  KtlSocketSetBackend(nullptr);
}

TEST(SocketLayer, HostTextsGiveAddressAndPort) {
  TestRoot root;
  KtlSocketSetBackend(KtlSocketMemoryApi());
  KtlSockMemReset();
  KtlSockMemSetHost("box", Ip("10.2.3.4"));
  SocketLoad(0);
  KtlDnsCacheClear();
  struct Case {
    const char* text;
    u32 addr;  // host order
    u16 port;  // host order
  } cases[] = {
      {"box:7000", 0x0A020304, 7000},
      {"box:0", 0x0A020304, 6502},
      {"box", 0x0A020304, 6502},
      {"10.9.8.7:99", 0x0A090807, 99},
      {"", 0, 6502},
      {"  ", 0, 6502},
  };
  for (const Case& c : cases) {
    u8 text[32];
    SetText(text, c.text);
    KtlIpPort ip{};
    GetIPAddrFromName(text, &ip, htons(6502), 1);
    EXPECT_EQ(ip.addr, c.addr) << c.text;
    EXPECT_EQ(ntohs(ip.port), c.port) << c.text;
  }
  u8 typed[32] = {KTL_NAME_IPV4, 10, 0, 0, 1};
  KtlIpPort ip{};
  u32 calls = KtlSockMemResolveCalls();
  GetIPAddrFromName(typed, &ip, htons(1), 1);
  u32 expect;
  std::memcpy(&expect, typed + 1, 4);
  EXPECT_EQ(ip.addr, expect);
  EXPECT_EQ(KtlSockMemResolveCalls(), calls) << "a typed address needs no look-up";
  SocketUnload(0);
  KtlSocketSetBackend(nullptr);
}

TEST(SocketLayer, RangeConversion) {
  struct Case {
    const char* text;
    const char* start;  // nullptr: invalid
    u16 count;
    u16 port;
  } cases[] = {
      {"10.0.0.1-10.0.1.5", "10.0.0.1", 260, 0},
      {"10.0.0.1:6502-10.0.0.9", "10.0.0.1", 9, 6502},
      {"192.168.1.1-192.168.1.254:6502", "192.168.1.1", 254, 6502},
      {"10.0.0.1:1-10.0.0.3:2", "10.0.0.1", 3, 2},
      {"10.0.0.5-10.0.0.2", "10.0.0.5", 253, 0},
      {"300.1.1.1-10.0.0.1", nullptr, 0, 0},
      {"10.0.0.1", nullptr, 0, 0},
      {"10.0.0.1-10.0.0.2x", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    KtlIpRange r{};
    ConvertRange(c.text, &r);
    if (c.start == nullptr) {
      EXPECT_EQ(r.addr, 0xFFFFFFFFu) << c.text;
      continue;
    }
    EXPECT_EQ(r.addr, Ip(c.start)) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
    EXPECT_EQ(ntohs(r.port), c.port) << c.text;
  }
}

TEST(SocketLayer, RangeEnumeration) {
  std::vector<std::string> got;
  for (u32 j = 0; j < 10; ++j) {
    char t[16];
    got.push_back(KtlInetToAddr(KtlRangeAddress(Ip("10.1.2.250"), j), t));
  }
  std::vector<std::string> want = {"10.1.2.250", "10.1.2.251", "10.1.2.252", "10.1.2.253",
                                   "10.1.2.254", "10.1.2.255", "10.1.3.1",   "10.1.3.2",
                                   "10.1.3.3",   "10.1.3.4"};
  EXPECT_EQ(got, want);
  char t[16];
  EXPECT_STREQ(KtlInetToAddr(KtlRangeAddress(Ip("10.1.255.255"), 1), t), "10.2.0.1");
  EXPECT_EQ(KtlRangeAddress(Ip("223.255.255.255"), 1), 0u) << "multicast range skipped";
}

TEST(SocketLayer, UdpPortOfARunningNetIsNotShared) {
  TestRoot root;
  KtlRegisterStandardDrivers();
  Stack s;
  ASSERT_EQ(s.OpenProt(KTL_PROT_TCPIP), 0);
  u16 port = FreePort(SOCK_DGRAM);
  Net n(s, KTL_PROT_TCPIP);
  KtlTcpIpConfig& c = n.Part()->tcpip;
  SetText(c.localText, "127.0.0.1");
  c.recvPort = port;
  c.sendPort = port;
  c.packetSize = 1400;
  c.broadcastEnabled = 1;
  n.Listen();
  ASSERT_TRUE(n.WaitStatus(K0ST_SESSION));
  // A second instance on the machine, even with the reuse options, gets no
  // share of this net's datagrams.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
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
