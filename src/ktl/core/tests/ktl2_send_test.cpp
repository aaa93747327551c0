// The sender's side of a uni-session: the line-speed figures taken from each
// acknowledgement, the post duration the receiver reports in it, the
// retransmission schedule of a record whose acknowledgements never come,
// sessions within one station, sessions sharing the line packet by packet
// and the packet size a session starts with.
#include <gtest/gtest.h>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_send_test {

using namespace ktl2test;

bool IsData(const u8* p) {
  return (p[1] & KxPacTySession) && !(p[1] & KxPacTyAck);
}
bool IsPositiveAck(const u8* p) {
  return (p[1] & KxPacTySession) && (p[1] & KxPacTyAck) && (p[1] & KxPacTyLast);
}

// ---------------------------------------------------------------------------
// Line speed (BT), round trip (PT) and queue figure (S) after one positive
// acknowledgement.

struct LineCase {
  const char* name;
  u16 pt0, bt0, s0;  // figures before
  u16 pt;            // post duration the acknowledgement reports
  u16 inflight;      // bytes received from the peer while the record was out
  u16 elapsed;       // ticks the record was out
  u16 length, pacSize;
  u8 longHdr;
  u16 wantPt, wantBt, wantS;
  u32 wantTotBytes, wantTotTicks;
};

class Ktl2LineSpeed : public ::testing::TestWithParam<LineCase> {};

TEST_P(Ktl2LineSpeed, AcknowledgementUpdatesTheFigures) {
  const LineCase& c = GetParam();
  KyCb port{};
  port.KyRoundTrip = c.pt0;
  port.KyLineSpeed = c.bt0;
  port.KyQueueFig = c.s0;
  port.K2MadPacSize = c.pacSize;
  port.KyLongHdr = c.longHdr;
  DCB dcb{};
  dcb.DCbBufLen = c.length;
  DcbSetU16(&dcb, DCB_POS_SEND_ELAPSED, c.elapsed);
  DcbSetU16(&dcb, DCB_POS_SEND_INFLIGHT, c.inflight);
  K2pCalcByteTics(&port, &dcb, c.pt);
  EXPECT_EQ(port.KyRoundTrip, c.wantPt);
  EXPECT_EQ(port.KyLineSpeed, c.wantBt);
  EXPECT_EQ(port.KyQueueFig, c.wantS);
  EXPECT_EQ(port.KyTotBytes, c.wantTotBytes);
  EXPECT_EQ(port.KyTotTicks, c.wantTotTicks);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, Ktl2LineSpeed,
    ::testing::Values(
        // PT rises to the reported value; 1,052 bytes in 10 - 3 ticks = 150
        // per tick pulls BT 1/32 of the way up.
        LineCase{"RisingSpeed", 0, 50, 0, 3, 0, 10, 1000, 512, 1, 3, 53, 0, 1052, 10},
        // PT falls by 1/16 of the distance plus 1; S climbs half-way to the
        // in-flight ticks (2,000 / 100 = 20, cut to the 12 elapsed); a small
        // record with no line time left keeps BT and stays out of the totals.
        LineCase{"SmallRecordKeepsSpeed", 40, 100, 4, 8, 2000, 12, 100, 512, 0, 37, 100, 8, 0, 0},
        // 4,096 bytes in 18 ticks = 227 per tick pulls BT 1/8 of the way
        // down; S falls a quarter of the way to 0.
        LineCase{"FallingSpeed", 2, 1000, 10, 2, 0, 20, 4000, 512, 0, 2, 904, 8, 4096, 20},
        // Without a line speed the in-flight bytes count as ticks.
        LineCase{"NoSpeedYet", 5, 0, 0, 0, 30, 50, 2000, 1000, 1, 4, 3, 15, 2078, 50}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Sessions over the fabric.

class Ktl2Sender : public TwoNodeTest {};

// A positive acknowledgement reports the ticks the receiver's application
// spent in its last post, and the sender takes that as its round trip.
TEST_F(Ktl2Sender, AcknowledgementCarriesThePostDuration) {
  Open();
  std::vector<u16> reported;
  fabric.tap = [&](int from, const u8* p) {
    if (from == b->index && IsPositiveAck(p)) reported.push_back(K2GetU16(p, 5));
  };
  auto deliver = rx.rd.onPost;
  u16 duration = 0;
  rx.rd.onPost = [&, deliver](TestDcb* t) {
    // As if the timer had counted this many ticks while the post ran.
    b->glop.PostDuration = duration;
    deliver(t);
  };
  for (u16 d : {7, 300, 2}) {
    duration = d;
    reported.clear();
    TestDcb* t = tx.Send(a, s.aPort, Pattern(100, d));
    // Many ticks without a post in between: the figure is the post's, not
    // a count of time gone by.
    fabric.Run(200);
    ASSERT_EQ(t->posts, 1);
    ASSERT_EQ(reported.size(), 1u) << d;
    EXPECT_EQ(reported[0], d);
  }
  // 7, then 300, then 2: the round trip rises at once and falls slowly
  // (300 - (298 >> 4) - 1).
  EXPECT_EQ(s.aPort->KyRoundTrip, 281);
  EXPECT_EQ(rx.records.size(), 3u);
}

// A record whose acknowledgements are all lost: its last packet is sent
// again at intervals growing by 2, then 54, then by 9, and after
// TimeOutTimes - 1 retransmissions the block is posted with 5.
struct BlackoutCase {
  u16 timeOutTimes;
  std::vector<u32> intervals;  // between retransmissions, then to the post
};

class Ktl2Blackout : public Ktl2Sender, public ::testing::WithParamInterface<BlackoutCase> {};

TEST_P(Ktl2Blackout, RetransmissionScheduleAndTimeOutCount) {
  const BlackoutCase& c = GetParam();
  Open();
  // Every record's first time-out is 20 ticks.
  a->glop.MINTIMEOUT = 20;
  a->glop.MAXTIMEOUT = 20;
  a->glop.K2MaMoreSendTimeOutTimes = c.timeOutTimes;
  fabric.filter = [&](int from, int, const u8*) { return from != b->index; };
  std::vector<u32> resent;
  fabric.tap = [&](int from, const u8* p) {
    if (from == a->index && IsData(p) && (p[1] & KxPacTyRetrans)) resent.push_back(fabric.now);
  };
  TestDcb* t = tx.Send(a, s.aPort, Pattern(2000, 9));
  u32 postedAt = 0;
  t->onPost = [&](TestDcb*) { postedAt = fabric.now; };
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 5000));
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_TIMEOUT);
  ASSERT_EQ(resent.size(), c.timeOutTimes - 1u);
  std::vector<u32> got;
  for (size_t i = 1; i < resent.size(); ++i) got.push_back(resent[i] - resent[i - 1]);
  got.push_back(postedAt - resent.back());
  EXPECT_EQ(got, c.intervals);
  EXPECT_EQ(rx.records.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Schedules, Ktl2Blackout,
                         ::testing::Values(BlackoutCase{10, {22, 24, 26, 54, 63, 72, 81, 90, 99}},
                                           BlackoutCase{3, {22, 24}}));

// Sessions within one station: every packet is delivered inside the send,
// and so is the acknowledgement.
struct LocalCase {
  u32 size;
  bool receiveLate;  // the RECEIVE comes after the record
};

class Ktl2Local : public Ktl2Sender, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(Ktl2Local, RecordIsDeliveredAndAcknowledgedOnce) {
  const LocalCase& c = GetParam();
  ASSERT_TRUE(Connect(fabric, a, a, s, "BRAVO", KTL_NET_LOCAL));
  ASSERT_EQ(s.aPort->KyPeer.KtlNet, KTL_NET_LOCAL);
  if (!c.receiveLate) rx.Start(a, s.bPort);
  auto data = Pattern(c.size, c.size);
  SendBuf buf(data);
  TestDcb send;
  TestDcb* t = &send;
  t->dcb.DCbCmd = DCB_CMD_SEND;
  t->dcb.DCbPort = s.aPort;
  t->dcb.DCbBuffer = buf.Data();
  t->dcb.DCbBufLen = static_cast<u16>(data.size());
  // The posted block is the application's again: level 2 leaves it alone.
  t->onPost = [](TestDcb* d) { std::memset(reinterpret_cast<u8*>(&d->dcb) + 8, 0xAB, 5); };
  a->Submit(t);
  if (c.receiveLate) {
    fabric.Run(3);
    EXPECT_EQ(t->posts, 0);
    rx.Start(a, s.bPort);
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 1000));
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_OK);
  fabric.Run(300);
  EXPECT_EQ(t->posts, 1);
  for (int i = 8; i < 13; ++i) EXPECT_EQ(reinterpret_cast<u8*>(&t->dcb)[i], 0xAB) << i;
  ASSERT_EQ(rx.records.size(), 1u);
  EXPECT_EQ(rx.records[0], data);
  if (c.receiveLate)
    EXPECT_GE(s.aPort->KySendTimeouts, 1u);
  else
    EXPECT_EQ(s.aPort->KySendTimeouts, 0u);
  // The session goes on: a second record arrives at once.
  TestDcb* t2 = tx.Send(a, s.aPort, Pattern(10, 1));
  ASSERT_TRUE(fabric.RunUntil([&] { return t2->posts != 0; }, 5));
  EXPECT_EQ(t2->dcb.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(rx.records.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Records, Ktl2Local,
                         ::testing::Values(LocalCase{1, false}, LocalCase{1000, false},
                                           LocalCase{65535, false}, LocalCase{3000, true},
                                           LocalCase{65535, true}));

// Two sessions with records to send take turns packet by packet.
TEST_F(Ktl2Sender, SessionsShareTheLinePacketByPacket) {
  Session s2;
  ASSERT_TRUE(Connect(fabric, a, b, s));
  ASSERT_TRUE(Connect(fabric, a, b, s2, "CHARLIE"));
  Receiver rx1, rx2;
  rx1.Start(b, s.bPort);
  rx2.Start(b, s2.bPort);
  std::vector<u8> order;  // source port of each data packet a sends
  fabric.tap = [&](int from, const u8* p) {
    if (from == a->index && IsData(p)) order.push_back(p[19]);
  };
  auto d1 = Pattern(3000, 1), d2 = Pattern(3000, 2);
  TestDcb* t1 = tx.Send(a, s.aPort, d1);
  TestDcb* t2 = tx.Send(a, s2.aPort, d2);
  ASSERT_TRUE(fabric.RunUntil([&] { return t1->posts && t2->posts; }, 500));
  ASSERT_EQ(rx1.records.size(), 1u);
  ASSERT_EQ(rx2.records.size(), 1u);
  EXPECT_EQ(rx1.records[0], d1);
  EXPECT_EQ(rx2.records[0], d2);
  // 3,000 bytes are several packets per record; while both have packets
  // left, no session sends twice in a row.
  size_t per = (3000 + s.aPort->KyMaxData - 1) / s.aPort->KyMaxData;
  ASSERT_GT(per, 2u);
  ASSERT_GE(order.size(), 2 * per);
  for (size_t i = 1; i < 2 * per; ++i) EXPECT_NE(order[i], order[i - 1]) << i;
}

// A packet the line refuses (send buffer full) is sent again when there is
// room: the records arrive whole without a gap the receiver has to report.
TEST_F(Ktl2Sender, RefusedPacketIsSentAgainLater) {
  Open();
  std::vector<u16> offsets;  // offsets of the data packets a sent
  int tries = 0;
  fabric.full = [&](int from, const u8* p) {
    return from == a->index && IsData(p) && ++tries % 3 == 0;
  };
  fabric.tap = [&](int from, const u8* p) {
    if (from == a->index && IsData(p)) offsets.push_back(K2GetU16(p, 5));
  };
  auto d1 = Pattern(5000, 1), d2 = Pattern(3000, 2);
  TestDcb* t1 = tx.Send(a, s.aPort, d1);
  TestDcb* t2 = tx.Send(a, s.aPort, d2);
  ASSERT_TRUE(fabric.RunUntil([&] { return t1->posts && t2->posts; }, 500));
  EXPECT_EQ(t1->dcb.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(t2->dcb.DCbRetCode, KTLRC_OK);
  ASSERT_EQ(rx.records.size(), 2u);
  EXPECT_EQ(rx.records[0], d1);
  EXPECT_EQ(rx.records[1], d2);
  EXPECT_GT(tries, 3);
  EXPECT_EQ(b->stack.cnt.nakSent, 0u);
  EXPECT_EQ(s.aPort->KySendTimeouts, 0u);
  // Every packet went out once, in order within its record.
  size_t per1 = (5000 + s.aPort->KyMaxData - 1) / s.aPort->KyMaxData;
  size_t per2 = (3000 + s.aPort->KyMaxData - 1) / s.aPort->KyMaxData;
  EXPECT_EQ(offsets.size(), per1 + per2);
}

// The packet size a session starts with, by the net that carries it.
struct SizeCase {
  const char* name;
  u8 protocol;
  u8 http;
  u16 netMax;  // the largest packet the net carries (the size offered)
  u16 want;
};

u8 g_protocol = KTL_PROT_MEMORY;
u8 g_http = 0;

class Ktl2PacketSize : public Ktl2Sender, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(Ktl2PacketSize, SessionConfigurationChoosesTheSize) {
  const SizeCase& c = GetParam();
  g_protocol = c.protocol;
  g_http = c.http;
  fabric.maxPacket = c.netMax;
  for (Node* n : {a, b}) {
    n->stack.lower.netProtocol = [](void*, const KtlAddr*) -> u8 { return g_protocol; };
    n->stack.lower.netOf = [](void*, const KtlAddr*, K2NetView* out) -> u8 {
      *out = K2NetView{};
      out->protocol = g_protocol;
      out->status = K0ST_SESSION;
      out->httpTunnel = g_http;
      return 1;
    };
  }
  Open();
  EXPECT_EQ(s.aPort->K2MadPacSize, c.want);
  EXPECT_EQ(s.bPort->K2MadPacSize, c.want);
  auto data = Pattern(9000, 3);
  TestDcb* t = tx.Send(a, s.aPort, data);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 2000));
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_OK);
  ASSERT_EQ(rx.records.size(), 1u);
  EXPECT_EQ(rx.records[0], data);
}

INSTANTIATE_TEST_SUITE_P(
    Nets, Ktl2PacketSize,
    ::testing::Values(SizeCase{"Memory", KTL_PROT_MEMORY, 0, 4096, 512},
                      SizeCase{"PlainTcp", KTL_PROT_TCP, 0, 4096, 512},
                      SizeCase{"HttpTunnelTcp", KTL_PROT_TCP, 1, 4096, 4096},
                      SizeCase{"HttpFlagOnTcpIp", KTL_PROT_TCPIP, 1, 4096, 512},
                      SizeCase{"Capi2", KTL_PROT_CAPI2, 0, 4096, 4096},
                      // A peer that reads less than the minimum gets no more.
                      SizeCase{"SmallNet", KTL_PROT_TCP, 0, 300, 300},
                      SizeCase{"SmallHttpNet", KTL_PROT_TCP, 1, 300, 300}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

}  // namespace ktl2_send_test
