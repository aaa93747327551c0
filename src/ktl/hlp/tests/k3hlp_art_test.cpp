#include "ktl/hlp/k3hlp_art.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "k3hlp_test_env.hpp"

namespace {

KtlAddr Addr(u8 net, u8 last) {
  KtlAddr a{};
  a.KtlNet = net;
  a.KtlStation[0] = 0x10;
  a.KtlStation[5] = last;
  return a;
}

class ArtTest : public HlpTest {
 protected:
  void Make(u8 protocol, u16 entries, u8 tickets = 0) {
    net_.K0CbProtocol = protocol;
    net_.K0CbNetNumber = 5;
    ART* t = K3HlpARTAlloc(entries, tickets);
    ASSERT_NE(t, nullptr);
    if (protocol == KTL_PROT_TCPIP)
      net_.K0CbArtTcpip = t;
    else
      net_.K0CbArtTcp = t;
  }
  void TearDown() override {
    K3HlpARTFree(K3HlpARTGetTable(&net_));
    K3HlpSetTransport(nullptr);
    HlpTest::TearDown();
  }
  ART* T() { return K3HlpARTGetTable(&net_); }
  ARTENTRY* Find(const KtlAddr& a, u8 matchNet = 1, u8 allocate = 1, u8* found = nullptr) {
    ARTENTRY* e = nullptr;
    u8 rc = K3HlpARTFind(&net_, &a, &e, matchNet, allocate);
    if (found) *found = rc;
    return e;
  }
  K0Cb net_{};
};

TEST_F(ArtTest, LeastRecentlyUsedEntryIsReused) {
  for (bool sessionOnSecond : {false, true}) {
    Make(KTL_PROT_TCPIP, 3);
    KtlAddr a = Addr(9, 1), b = Addr(9, 2), c = Addr(9, 3), d = Addr(9, 4);
    u8 found = 9;
    EXPECT_EQ(Find(a, 1, 1, &found), &T()->entry[0]);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(T()->entry[0].security, K3ART_SEC_TAKEN);
    EXPECT_EQ(Find(b), &T()->entry[1]);
    EXPECT_EQ(Find(c), &T()->entry[2]);
    EXPECT_EQ(Find(a, 1, 1, &found), &T()->entry[0]);  // refreshes a's stamp
    EXPECT_EQ(found, 1);
    if (sessionOnSecond) T()->entry[1].session = 1;
    ARTENTRY* e = Find(d);
    EXPECT_EQ(e, &T()->entry[sessionOnSecond ? 2 : 1]) << sessionOnSecond;
    EXPECT_EQ(e->station[5], 4);
    K3HlpARTFree(T());
    net_.K0CbArtTcpip = nullptr;
  }
}

TEST_F(ArtTest, FullTableOfSessionsGivesNoEntry) {
  Make(KTL_PROT_TCP, 2);
  Find(Addr(9, 1))->session = 1;
  Find(Addr(9, 2))->session = 1;
  u8 found = 9;
  EXPECT_EQ(Find(Addr(9, 3), 1, 1, &found), nullptr);
  EXPECT_EQ(found, 0);
}

TEST_F(ArtTest, MatchNetDecidesWhetherOtherNetsMatch) {
  Make(KTL_PROT_TCPIP, 4);
  ARTENTRY* e = Find(Addr(9, 1));
  u8 found = 9;
  EXPECT_EQ(Find(Addr(7, 1), 0, 0, &found), e);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(Find(Addr(7, 1), 1, 0, &found), nullptr);
  EXPECT_EQ(found, 0);
  K0Cb none{};
  none.K0CbProtocol = KTL_PROT_UART;
  ARTENTRY* out = e;
  KtlAddr a = Addr(9, 1);
  EXPECT_EQ(K3HlpARTFind(&none, &a, &out, 1, 1), 0);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ArtTest, StampsAreRenumberedNearTheLimit) {
  Make(KTL_PROT_TCPIP, 4);
  Find(Addr(9, 1));
  Find(Addr(9, 2));
  Find(Addr(9, 3));
  T()->entry[0].stamp = 0xFF00;
  T()->entry[1].stamp = 0x0100;
  T()->entry[2].stamp = 0x8000;
  T()->stamp = 0xFFF0;
  Find(Addr(9, 2));
  EXPECT_EQ(T()->entry[0].stamp, 3);
  EXPECT_EQ(T()->entry[2].stamp, 2);
  EXPECT_EQ(T()->entry[1].stamp, 5);  // the find's stamp: n + 2
  EXPECT_EQ(T()->stamp, 5);
  EXPECT_EQ(T()->entry[3].stamp, 0);  // free entries are not renumbered
}

TEST_F(ArtTest, CallFilter) {
  Make(KTL_PROT_TCPIP, 2);
  ARTENTRY* e = Find(Addr(9, 1));
  KtlPacketHeader call{};
  call.KxPacRecSeqNo = K2BcCmdCall;
  e->security = 0x02;
  EXPECT_EQ(K3HlpARTFilterPacket(e, &call), 1);
  call.KxPacType = KxPacTySession;
  EXPECT_EQ(K3HlpARTFilterPacket(e, &call), 0);
  call.KxPacType = 0;
  call.KxPacRecSeqNo = K2BcCmdHangUp;
  EXPECT_EQ(K3HlpARTFilterPacket(e, &call), 0);
  call.KxPacRecSeqNo = K2BcCmdCall;
  e->security = 0x08;
  EXPECT_EQ(K3HlpARTFilterPacket(e, &call), 0);
}

TEST_F(ArtTest, SecurityAndTickets) {
  Make(KTL_PROT_TCPIP, 3, 1);
  ARTENTRY* e = Find(Addr(9, 1));
  ASSERT_NE(e->ticket, nullptr);
  K3HlpArtSecurity rec{};
  rec.station = Addr(3, 1);  // found whatever its net
  rec.mask = 0x08;
  rec.value = 0x08;
  EXPECT_EQ(K3HlpARTSetSecurity(&net_, &rec), 0);
  EXPECT_EQ(e->security, 0x0Au);
  EXPECT_EQ(e->route, K3ART_ROUTE_VERIFIED);
  EXPECT_EQ(e->ticket->empty, 1);  // an all-zero ticket

  rec.mask = 0x0C;
  rec.value = 0x0C;
  rec.ticket[100] = 0x55;
  K3HlpARTSetSecurity(&net_, &rec);
  EXPECT_EQ(e->security, 0x0Eu);
  EXPECT_EQ(e->ticket->empty, 0);
  EXPECT_EQ(e->ticket->net, 5);
  ARTENTRY* hit = nullptr;
  EXPECT_EQ(K3HlpARTFindTicket(&net_, nullptr, rec.ticket, &hit), 1);
  EXPECT_EQ(hit, e);
  EXPECT_EQ(K3HlpARTFindTicket(&net_, e, rec.ticket, &hit), 0);

  rec.mask = 0x08;
  rec.value = 0;
  K3HlpARTSetSecurity(&net_, &rec);
  EXPECT_EQ(e->security, 0x06u);
  rec.station = Addr(9, 77);
  EXPECT_EQ(K3HlpARTSetSecurity(&net_, &rec), 0);  // unknown station: nothing changes
}

std::vector<KtlAddr> g_deleted;

TEST_F(ArtTest, ClearFlagRemovesBroadcastListEntries) {
  g_deleted.clear();
  Make(KTL_PROT_TCPIP, 3);
  K3HlpTransport tr{};
  tr.delFromBcTable = [](const KtlAddr* a) { g_deleted.push_back(*a); };
  K3HlpSetTransport(&tr);
  ARTENTRY* a = Find(Addr(9, 1));
  ARTENTRY* b = Find(Addr(9, 2));
  a->route = K3ART_ROUTE_BCLIST;
  a->addr.tcpip.ipv4 = 0x0100000A;
  a->addr.tcpip.port = 0x5000;
  K3HlpARTClearFlag(&net_);
  EXPECT_EQ(a->net, 0);
  EXPECT_EQ(b->net, 9);
  ASSERT_EQ(g_deleted.size(), 1u);
  EXPECT_EQ(g_deleted[0].KtlNet, 9);
  EXPECT_EQ(g_deleted[0].KtlStation[5], 1);
  K3HlpARTDump(&net_);
}

DCB g_seen;
u8 g_seenPacket[133];

u8 FakeSubmit(DCB* dcb) {
  g_seen = *dcb;
  std::memcpy(g_seenPacket, dcb->DCbBuffer, sizeof(g_seenPacket));
  dcb->DCbRetCode = 0;
  return 0;
}

TEST_F(ArtTest, WakeUpPacket) {
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  u8 p[133];
  K3HlpBuildWakeUpPacket(p, mac);
  u16 dataLen = reinterpret_cast<KtlPacketHeader*>(p)->KxPacDataLen;  // (packed: copy first)
  EXPECT_EQ(dataLen, 107);
  EXPECT_EQ(p[26], 0x32);
  EXPECT_EQ(p[27], 0x0E);
  for (int i = 31; i <= 36; ++i) EXPECT_EQ(p[i], 0xFF) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(std::memcmp(p + 37 + 6 * i, mac, 6), 0) << i;

  EXPECT_EQ(K3HlpBroadcastWakeUpPacket(mac), KTLRC_INVALID_COMMAND);  // no transport yet
  K3HlpTransport tr{};
  tr.submit = FakeSubmit;
  K3HlpSetTransport(&tr);
  EXPECT_EQ(K3HlpBroadcastWakeUpPacket(mac), 0);
  EXPECT_EQ(g_seen.DCbCmd, DCB_CMD_CALL_REMOTE_PROC);
  EXPECT_EQ(DcbGetU16(&g_seen, DCB_POS_ANSWERS_WANTED), 1);
  EXPECT_EQ(DcbGetU16(&g_seen, DCB_POS_RPC_TIMEOUT), 9);
  EXPECT_EQ(DcbGetU8(&g_seen, DCB_POS_RPC_TRIES), 4);
  EXPECT_EQ(std::memcmp(g_seenPacket, p, 133), 0);
}

TEST(K3HlpRandom, FifteenBitsAndNotConstant) {
  u32 orAll = 0, first = K3HlpGetRandNum();
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    u32 v = K3HlpGetRandomNumber();
    EXPECT_LE(v, 32767u);
    orAll |= v;
    differs |= K3HlpGetRandNum() != first;
  }
  EXPECT_EQ(orAll, 0x7FFFu);
  EXPECT_TRUE(differs);
  EXPECT_EQ(K3HlpSwapU16(0x1234), 0x3412);
}

// Learning a station's address: an established peer keeps its address, so
// a packet from elsewhere cannot re-point its entry.
TEST_F(ArtTest, LearnDoesNotRepointAnEstablishedPeer) {
  Make(KTL_PROT_TCPIP, 4);
  KtlAddr x = Addr(9, 1);
  K3HlpArtAddr home{}, other{};
  home.tcpip.ipv4 = 0x0100007F;
  home.tcpip.port = 0x1234;
  other.tcpip.ipv4 = 0x0200007F;
  other.tcpip.port = 0x1234;
  ARTENTRY* e = nullptr;
  // First sight enters the station; before a session its address may move.
  ASSERT_EQ(K3HlpARTLearn(&net_, &x, &home, K2BcCmdCall, &e), 1);
  EXPECT_EQ(e->addr.tcpip.ipv4, home.tcpip.ipv4);
  ASSERT_EQ(K3HlpARTLearn(&net_, &x, &other, K2BcCmdCall, &e), 1);
  EXPECT_EQ(e->addr.tcpip.ipv4, other.tcpip.ipv4);
  ASSERT_EQ(K3HlpARTLearn(&net_, &x, &home, K2BcCmdSessConfig, &e), 1);
  EXPECT_EQ(e->session, 1);
  EXPECT_EQ(e->addr.tcpip.ipv4, home.tcpip.ipv4);
  // Established: a packet claiming the station from another address is
  // refused and changes nothing, not even the session flag.
  EXPECT_EQ(K3HlpARTLearn(&net_, &x, &other, K2BcCmdHangUp, &e), 0);
  EXPECT_EQ(e, nullptr);
  ASSERT_EQ(K3HlpARTFind(&net_, &x, &e, 1, 0), 1);
  EXPECT_EQ(e->addr.tcpip.ipv4, home.tcpip.ipv4);
  EXPECT_EQ(e->session, 1);
  // The peer itself ends the session; then the address may change again.
  ASSERT_EQ(K3HlpARTLearn(&net_, &x, &home, K2BcCmdHangUp, &e), 1);
  EXPECT_EQ(e->session, 0);
  EXPECT_EQ(K3HlpARTLearn(&net_, &x, &other, K2BcCmdCall, &e), 1);
  EXPECT_EQ(e->addr.tcpip.ipv4, other.tcpip.ipv4);
}

}  // namespace
