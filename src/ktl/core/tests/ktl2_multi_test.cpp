// Multi-sessions over the lossy test fabric: one master sends every record
// to all its members, recovers lost packets through NAKs and serves a member
// that keeps losing group packets directly.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_multi_test {

using namespace ktl2test;

struct Member {
  Node* node = nullptr;
  TestDcb call;
  KyCb* port = nullptr;
  TestDcb rd;
  std::vector<u8> buf = std::vector<u8>(70000);
  std::vector<std::vector<u8>> records;
  void Arm() {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = port;
    rd.dcb.DCbBuffer = buf.data();
    rd.dcb.DCbBufLen = 65535;
    rd.onPost = [this](TestDcb* t) {
      if (t->dcb.DCbRetCode != 0) return;
      records.emplace_back(buf.begin(), buf.begin() + t->dcb.DCbBufLen);
      Arm();
    };
    node->Submit(&rd);
  }
};

class Ktl2Multi : public ::testing::Test {
 protected:
  void SetUp() override {
    master = fabric.Add(0x01);
    master->AddName("TEACHER");
  }
  void Start(int members) {
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    DcbSetU8(&listen.dcb, 8, 1);
    DcbSetU16(&listen.dcb, 10, 65535);
    DcbSetU16(&listen.dcb, 14, 1400);
    DcbSetU16(&listen.dcb, 16, 9);
    DcbSetU16(&listen.dcb, 18, 10);
    master->Submit(&listen);
    for (int i = 0; i < members; ++i) {
      auto m = std::make_unique<Member>();
      m->node = fabric.Add(static_cast<u8>(0x10 + i));
      if (onAdd) onAdd(m->node);
      if (addressNames) AddAddressName(m->node);
      m->node->stack.set.SpdUpSafeLine = memberCapability;
      for (auto& n : fabric.nodes) n->glop.ResendBC = 1;
      m->call.dcb.DCbCmd = DCB_CMD_CALL;
      DcbSetU8(&m->call.dcb, 8, 1);
      DcbSetU16(&m->call.dcb, 10, 65535);
      DcbSetU16(&m->call.dcb, 14, 1400);
      DcbSetU16(&m->call.dcb, 16, 9);
      m->call.dcb.DCbRemoteName = Name("TEACHER");
      m->call.dcb.DCbBufLen = kNet;
      m->node->Submit(&m->call);
      Member* mp = m.get();
      ASSERT_TRUE(fabric.RunUntil([&] { return mp->call.posts != 0; }, 2000));
      ASSERT_EQ(m->call.dcb.DCbRetCode, 0);
      m->port = static_cast<KyCb*>(m->call.dcb.DCbPort);
      m->Arm();
      members_.push_back(std::move(m));
    }
    ASSERT_EQ(listen.dcb.DCbRetCode, 0);
    port = static_cast<KyCb*>(listen.dcb.DCbPort);
    ASSERT_EQ(K2xMultiUsers(port), members);
  }
  TestDcb* Send(const std::vector<u8>& data) {
    bufs.push_back(std::make_unique<SendBuf>(data));
    sends.push_back(std::make_unique<TestDcb>());
    TestDcb* t = sends.back().get();
    t->dcb.DCbCmd = DCB_CMD_SEND;
    t->dcb.DCbPort = port;
    t->dcb.DCbBuffer = bufs.back()->Data();
    t->dcb.DCbBufLen = static_cast<u16>(data.size());
    master->Submit(t);
    return t;
  }
  bool AllHave(size_t n) {
    for (auto& m : members_)
      if (m->records.size() < n) return false;
    return true;
  }

  // Registers the station's own address name (type 1 with its station), as
  // a net does when it opens.
  static void AddAddressName(Node* n) {
    for (size_t i = 0; i < n->names.size(); i += KTL_NAME_ENTRY_LEN) {
      if (n->names[i]) continue;
      n->names[i] = 1;
      n->names[i + 1] = KTL_NAME_STATION;
      std::memcpy(&n->names[i + 2], n->station, 6);
      return;
    }
  }

  u8 memberCapability = 1;    // the members' capability byte in their calls
  bool addressNames = false;  // the members' stations have their address names
  Fabric fabric{77};
  Node* master = nullptr;
  TestDcb listen;
  KyCb* port = nullptr;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<SendBuf>> bufs;
  std::vector<std::unique_ptr<TestDcb>> sends;
  // Sets up each member's node before it calls.
  void (*onAdd)(Node*) = nullptr;
};

TEST_F(Ktl2Multi, MasterDeliversEveryRecordToThreeMembers) {
  Start(3);
  std::vector<std::vector<u8>> data = {Pattern(1, 1), Pattern(5000, 2), Pattern(65535, 3)};
  for (auto& d : data) {
    TestDcb* t = Send(d);
    ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 5000));
    EXPECT_EQ(t->dcb.DCbRetCode, 0);
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(data.size()); }, 2000));
  for (auto& m : members_) {
    ASSERT_EQ(m->records.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(m->records[i], data[i]);
  }
}

TEST_F(Ktl2Multi, RecordsSurviveALossyNet) {
  Start(3);
  fabric.dropPerMille = 100;
  fabric.dupPerMille = 100;
  fabric.reorderPerMille = 100;
  std::vector<std::vector<u8>> data;
  for (u32 i = 0; i < 6; ++i) data.push_back(Pattern(i == 5 ? 65535 : 1 + 3000 * i, 40 + i));
  for (auto& d : data) {
    TestDcb* t = Send(d);
    ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 20000));
    EXPECT_EQ(t->dcb.DCbRetCode, 0);
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(data.size()); }, 5000));
  fabric.Run(200);
  for (auto& m : members_) {
    ASSERT_EQ(m->records.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(m->records[i], data[i]) << i;
  }
  EXPECT_GT(master->stack.cnt.nakRecv, 0u);
}

TEST_F(Ktl2Multi, LostGroupPacketIsRecoveredThroughNak) {
  Start(3);
  // The second data packet of the record never reaches member 1 as a group
  // packet.
  int dataPackets = 0;
  bool dropped = false;
  int victim = members_[1]->node->index;
  fabric.filter = [&](int from, int to, const u8* p) {
    if (from != master->index || p[7] != K2BcCmdMultiData || (p[1] & KxPacTyRetrans)) return true;
    if (to == members_[0]->node->index) ++dataPackets;
    if (to == victim && dataPackets == 2 && !dropped) {
      dropped = true;
      return false;
    }
    return true;
  };
  auto d = Pattern(6000, 4);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  EXPECT_TRUE(dropped);
  EXPECT_GE(members_[1]->node->stack.cnt.nakSent, 1u);
  EXPECT_GE(master->stack.cnt.nakRecv, 1u);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
}

// Only listed members are heard by the master, and members take packets
// only from their master.
TEST_F(Ktl2Multi, StrangersAreIgnored) {
  Start(2);
  Node* stranger = fabric.Add(0x66);
  // The members' acknowledgements are held back.
  bool hold = true;
  fabric.filter = [&](int from, int, const u8* p) {
    return !(hold && from != master->index && p[7] == K2BcCmdMultiAck);
  };
  TestDcb* t = Send(Pattern(100, 1));
  fabric.Run(3);
  ASSERT_EQ(t->posts, 0);
  // A stranger acknowledges everything on behalf of nobody.
  std::vector<u8> ack(KX_PAC_LONG_HDR + 6, 0);
  ack[0] = KX_PAC_MAGIC;
  ack[1] = 0xA3;
  ack[7] = K2BcCmdMultiAck;
  K2SetU16(ack.data(), 3, 6);
  K2SetU16(ack.data(), 5, 0x7FFF);
  ack[10] = kNet;
  ack[11] = static_cast<u8>(port->KyPort);
  std::memcpy(&ack[12], master->station, 6);
  ack[18] = kNet;
  ack[19] = static_cast<u8>(members_[0]->port->KyPort);
  std::memcpy(&ack[20], stranger->station, 6);
  fabric.Inject(master, ack.data(), static_cast<u32>(ack.size()));
  EXPECT_EQ(t->posts, 0);
  // A stranger's data packet to a member's port is not taken either.
  std::vector<u8> data(KX_PAC_LONG_HDR + 12, 0);
  data[0] = KX_PAC_MAGIC;
  data[1] = 0x13 | KxPacTyMultiFirst | KxPacTyLast;
  data[7] = K2BcCmdMultiData;
  K2SetU16(data.data(), 3, 12);
  data[10] = kNet;
  data[11] = static_cast<u8>(members_[0]->port->KyPort);
  std::memcpy(&data[12], members_[0]->node->station, 6);
  data[18] = kNet;
  data[19] = static_cast<u8>(port->KyPort);
  std::memcpy(&data[20], stranger->station, 6);
  for (u16 n = 0; n < 8; ++n) {
    K2SetU16(data.data(), 5, n);
    fabric.Inject(members_[0]->node, data.data(), static_cast<u32>(data.size()));
  }
  hold = false;
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 2000));
  EXPECT_EQ(members_[0]->records.size(), 1u);
  EXPECT_EQ(members_[0]->records[0], Pattern(100, 1));
}

// Packets any station can forge from the master's own broadcasts: a group
// packet without the long header is dropped (its data would lie beyond the
// packet), and an empty record is posted empty.
TEST_F(Ktl2Multi, ForgedGroupPacketsAreSafe) {
  u16 next = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && (p[1] & KxPacTyAMultiSess) &&
        (p[7] == K2BcCmdMultiData || p[7] == K2BcCmdMultiConfig))
      next = std::max<u16>(next, static_cast<u16>(K2GetU16(p, 5) + 1));
  };
  Start(1);
  Member& m = *members_[0];
  ASSERT_TRUE(fabric.RunUntil([&] { return next != 0; }, 100));
  // A record of no bytes (first and last packet with no data) as the
  // member's first record.
  std::vector<u8> empty(KX_PAC_LONG_HDR + 2, 0);
  empty[0] = KX_PAC_MAGIC;
  empty[1] = KxPacTyLongHdr | KxPacTyAMultiSess | KxPacTyMultiFirst | KxPacTyLast;
  K2SetU16(empty.data(), 3, 2);
  K2SetU16(empty.data(), 5, next);
  empty[7] = K2BcCmdMultiData;
  empty[10] = kNet;
  empty[11] = KTL_PORT_NAMESERVICE;
  std::memcpy(&empty[12], m.node->station, 6);
  empty[18] = kNet;
  empty[19] = static_cast<u8>(port->KyPort);
  std::memcpy(&empty[20], master->station, 6);
  fabric.Inject(m.node, empty.data(), static_cast<u32>(empty.size()));
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_TRUE(m.records[0].empty());
  // Short header: the 14 bytes of data end where a long header would begin
  // the master's address, which the forger puts there.
  std::vector<u8> shortHdr(KX_PAC_SHORT_HDR + 14, 0);
  shortHdr[0] = KX_PAC_MAGIC;
  shortHdr[1] = 0xFE;
  K2SetU16(shortHdr.data(), 3, 14);
  K2SetU16(shortHdr.data(), 5, static_cast<u16>(next + 1));
  shortHdr[7] = K2BcCmdMultiData;
  shortHdr[10] = kNet;
  shortHdr[11] = KTL_PORT_NAMESERVICE;
  shortHdr[18] = kNet;
  shortHdr[19] = static_cast<u8>(port->KyPort);
  std::memcpy(&shortHdr[20], master->station, 6);
  fabric.Inject(m.node, shortHdr.data(), static_cast<u32>(shortHdr.size()));
  EXPECT_EQ(m.records.size(), 1u);
}

namespace events {
std::vector<std::pair<char, u8>> seen;
void Joined(KyCb* port) {
  seen.emplace_back('+', port->KyPeer.KtlStation[5]);
}
void Left(KyCb* port) {
  seen.emplace_back('-', port->KyPeer.KtlStation[5]);
}
}  // namespace events

TEST_F(Ktl2Multi, MemberCallbacksAndMemberHangUp) {
  events::seen.clear();
  auto joined = &events::Joined;
  auto left = &events::Left;
  std::memcpy(reinterpret_cast<u8*>(&listen.dcb) + 24, &joined, sizeof(joined));
  std::memcpy(reinterpret_cast<u8*>(&listen.dcb) + 32, &left, sizeof(left));
  Start(2);
  ASSERT_EQ(events::seen.size(), 2u);
  EXPECT_EQ(events::seen[0], std::make_pair('+', u8{0x10}));
  EXPECT_EQ(events::seen[1], std::make_pair('+', u8{0x11}));
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = members_[0]->port;
  members_[0]->node->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return h.posts != 0 && K2xMultiUsers(port) == 1; }, 500));
  ASSERT_EQ(events::seen.size(), 3u);
  EXPECT_EQ(events::seen[2], std::make_pair('-', u8{0x10}));
  // The remaining member still gets records.
  TestDcb* t = Send(Pattern(3000, 8));
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && members_[1]->records.size() == 1; }, 2000));
  EXPECT_EQ(members_[1]->records[0], Pattern(3000, 8));
}

TEST_F(Ktl2Multi, MasterHangUpEndsEveryMember) {
  Start(3);
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = port;
  master->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil(
      [&] {
        for (auto& m : members_)
          if (m->rd.posts == 0) return false;
        return h.posts != 0;
      },
      500));
  EXPECT_EQ(h.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  for (auto& m : members_) {
    EXPECT_EQ(m->rd.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
    EXPECT_EQ(m->node->PortsInUse(), 1u);
  }
  EXPECT_EQ(master->PortsInUse(), 1u);
}

bool IsFlushPacket(const u8* p) {
  return (p[1] & KxPacTyAMultiSess) && p[7] == K2BcCmdMultiData && K2GetU16(p, 3) == 2 &&
         (p[1] & KxPacTyMultiFirst) && !(p[1] & KxPacTyLast);
}

// The tail of a record is collected with flush packets: a member that lost
// the last packet (and sees nothing after it) finds the gap at the flush
// packet; once every member has acknowledged the flush, the master rests.
TEST_F(Ktl2Multi, FlushPacketsRecoverTheLostTailOfARecord) {
  Start(3);
  int victim = members_[2]->node->index;
  bool dropped = false;
  fabric.filter = [&](int from, int to, const u8* p) {
    if (from != master->index || to != victim || p[7] != K2BcCmdMultiData) return true;
    if ((p[1] & KxPacTyLast) && !(p[1] & KxPacTyRetrans) && !dropped) {
      dropped = true;
      return false;
    }
    return true;
  };
  u32 flushes = 0, masterSends = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from != master->index) return;
    ++masterSends;
    if (IsFlushPacket(p)) ++flushes;
  };
  auto d = Pattern(4000, 9);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  EXPECT_TRUE(dropped);
  EXPECT_GE(flushes, 1u);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
  // Every member has acknowledged everything: once the members' packet-size
  // test is over, the master sends nothing more.
  ASSERT_TRUE(fabric.RunUntil([&] { return master->stack.multiFps == nullptr; }, 2000));
  fabric.Run(50);
  u32 quiet = masterSends;
  fabric.Run(300);
  EXPECT_EQ(masterSends, quiet);
  EXPECT_EQ(port->KyTimo, K2_TIMER_OFF);
}

// Members acknowledge only at their turn (and at flush packets), not at
// every record's end.
TEST_F(Ktl2Multi, MembersAcknowledgeAtTheirTurnOnly) {
  Start(3);
  fabric.Run(400);  // the packet-size tests are done
  std::vector<u32> acks(members_.size(), 0);
  u32 flushes = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && IsFlushPacket(p)) ++flushes;
    for (size_t i = 0; i < members_.size(); ++i)
      if (from == members_[i]->node->index && p[7] == K2BcCmdMultiAck) ++acks[i];
  };
  // Twelve one-packet records: 2 x 3 packets between two turns of a member.
  for (int r = 0; r < 12; ++r) Send(Pattern(100, static_cast<u32>(r)));
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(12); }, 3000));
  fabric.Run(300);
  EXPECT_LE(flushes, 3u);
  for (size_t i = 0; i < members_.size(); ++i) {
    EXPECT_GE(acks[i], 1u) << i;
    EXPECT_LT(acks[i], 12u) << i;
  }
  for (auto& t : sends) EXPECT_EQ(t->dcb.DCbRetCode, 0);
}

// A member answers a resend of a packet at its own turn that it already has:
// a group resend only while no acknowledgement of the packet has reached
// the master, a resend addressed to it alone always (the master waits for
// this member's acknowledgement, which was lost, even when another member's
// acknowledgement marked the packet).
struct OldTurnCase {
  const char* name;
  bool direct;  // resent to the member alone
  bool marked;  // the packet is marked as acknowledged
  bool answered;
};

class Ktl2MultiOldTurn : public Ktl2Multi, public ::testing::WithParamInterface<OldTurnCase> {};

TEST_P(Ktl2MultiOldTurn, ResendAtTheMembersTurnIsAnswered) {
  const OldTurnCase& c = GetParam();
  std::map<u16, std::vector<u8>> sent;  // the master's multi-session packets
  u16 config = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from != master->index || !(p[1] & KxPacTyAMultiSess)) return;
    sent[K2GetU16(p, 5)].assign(p, p + K2PacketTotLen(p));
    if (p[7] == K2BcCmdMultiConfig) config = K2GetU16(p, 5);
  };
  Start(3);
  ASSERT_TRUE(fabric.RunUntil([&] { return master->stack.multiFps == nullptr; }, 3000));
  for (int r = 0; r < 12; ++r) Send(Pattern(100, static_cast<u32>(r)));
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(12); }, 3000));
  fabric.Run(300);
  // The member listed second: its turns are config + each, then every
  // each x users packets; take its latest turn.
  const std::vector<u8>& cfg = sent[config];
  u16 each = K2GetU16(cfg.data(), 32), users = K2GetU16(cfg.data(), 30);
  ASSERT_EQ(users, 3);
  Member* member = nullptr;
  for (auto& m : members_)
    if (std::memcmp(cfg.data() + 36 + 8 + 2, m->node->station, 6) == 0) member = m.get();
  ASSERT_NE(member, nullptr);
  u16 last = sent.rbegin()->first;
  u16 turn = static_cast<u16>(config + each);
  while (turn + each * users <= last) turn = static_cast<u16>(turn + each * users);
  ASSERT_TRUE(sent.count(turn));
  std::vector<u8> p = sent[turn];
  p[1] = static_cast<u8>((p[1] & 0xA4) | 0x03 | KxPacTyRetrans | (c.direct ? 0x10 : 0));
  p[26] = 3;
  p[27] = c.marked ? 0x01 : 0x00;
  if (c.direct) {
    p[10] = kNet;
    p[11] = static_cast<u8>(member->port->KyPort);
    std::memcpy(&p[12], member->node->station, 6);
  }
  u32 acks = 0;
  fabric.tap = [&](int from, const u8* q) {
    if (from == member->node->index && q[7] == K2BcCmdMultiAck) ++acks;
  };
  fabric.Inject(member->node, p.data(), static_cast<u32>(p.size()));
  EXPECT_EQ(acks > 0, c.answered);
  EXPECT_EQ(member->records.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Resends, Ktl2MultiOldTurn,
                         ::testing::Values(OldTurnCase{"GroupNotMarked", false, false, true},
                                           OldTurnCase{"GroupMarked", false, true, false},
                                           OldTurnCase{"DirectMarked", true, true, true}),
                         [](const ::testing::TestParamInfo<OldTurnCase>& i) {
                           return std::string(i.param.name);
                         });

// The resend history: a repeated NAK whose resend is already on its way is
// not answered again; one sent after the member saw that resend is.
struct StaleNakCase {
  const char* name;
  bool sawResend;
  u32 resends;
};

class Ktl2MultiHistory : public Ktl2Multi, public ::testing::WithParamInterface<StaleNakCase> {};

TEST_P(Ktl2MultiHistory, RepeatedNakIsAnsweredOncePerResend) {
  const StaleNakCase& c = GetParam();
  Start(3);
  fabric.Run(400);
  int victim = members_[1]->node->index;
  u16 lost = 0xFFFF;
  fabric.filter = [&](int from, int to, const u8* p) {
    if (from != master->index || to != victim || p[7] != K2BcCmdMultiData) return true;
    if (lost == 0xFFFF && !(p[1] & KxPacTyMultiFirst) && !(p[1] & KxPacTyRetrans)) {
      lost = K2GetU16(p, 5);
      return false;
    }
    return !(K2GetU16(p, 5) == lost && (p[1] & KxPacTyRetrans));  // its resends too
  };
  std::vector<u8> nak;
  u16 lastResendCount = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == victim && p[7] == K2BcCmdMultiNak && nak.empty())
      nak.assign(p, p + K2PacketTotLen(p));
    if (from == master->index && (p[1] & KxPacTyRetrans) && K2GetU16(p, 5) == lost)
      lastResendCount = p[26];
  };
  Send(Pattern(6000, 5));
  ASSERT_TRUE(fabric.RunUntil([&] { return !nak.empty() && lastResendCount != 0; }, 500));
  ASSERT_EQ(K2GetU16(nak.data(), 5), lost);
  if (c.sawResend) {
    K2SetU16(nak.data(), 30, lost);
    nak[29] = static_cast<u8>(lastResendCount);
  }
  u32 resends = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && (p[1] & KxPacTyRetrans) && K2GetU16(p, 5) == lost) ++resends;
  };
  fabric.Inject(master, nak.data(), static_cast<u32>(nak.size()));
  EXPECT_EQ(resends, c.resends);
}

INSTANTIATE_TEST_SUITE_P(Naks, Ktl2MultiHistory,
                         ::testing::Values(StaleNakCase{"ResendOnItsWay", false, 0},
                                           StaleNakCase{"ResendSeen", true, 1}),
                         [](const ::testing::TestParamInfo<StaleNakCase>& i) {
                           return std::string(i.param.name);
                         });

// A member that stops answering is hung up and dropped when its turn keeps
// timing out; the others go on.
TEST_F(Ktl2Multi, SilentMemberIsTimedOutAndDropped) {
  events::seen.clear();
  auto left = &events::Left;
  std::memcpy(reinterpret_cast<u8*>(&listen.dcb) + 32, &left, sizeof(left));
  Start(3);
  fabric.Run(400);
  int silent = members_[1]->node->index;
  fabric.filter = [&](int from, int, const u8*) { return from != silent; };
  u32 hangUps = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && p[7] == K2BcCmdHangUp &&
        std::memcmp(p + 12, members_[1]->node->station, 6) == 0)
      ++hangUps;
  };
  std::vector<std::vector<u8>> data = {Pattern(3000, 1), Pattern(9000, 2), Pattern(200, 3)};
  for (auto& d : data) Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return K2xMultiUsers(port) == 2; }, 5000));
  EXPECT_EQ(hangUps, 2u);
  ASSERT_EQ(events::seen.size(), 1u);
  EXPECT_EQ(events::seen[0], std::make_pair('-', u8{0x11}));
  ASSERT_TRUE(fabric.RunUntil(
      [&] {
        for (auto& t : sends)
          if (!t->posts) return false;
        return members_[0]->records.size() == 3 && members_[2]->records.size() == 3;
      },
      5000));
  for (auto& t : sends) EXPECT_EQ(t->dcb.DCbRetCode, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(members_[0]->records[i], data[i]);
    EXPECT_EQ(members_[2]->records[i], data[i]);
  }
  EXPECT_EQ(port->KyState, K2ST_SESSION);
}

// HANGUP with length 2 erases the member with that IPv4 address and port.
struct EraseCase {
  const char* name;
  int member;  // -1: an address no member has
  u8 code;
  u16 usersAfter;
};

class Ktl2MultiErase : public Ktl2Multi, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(Ktl2MultiErase, HangUpLengthTwoErasesOneMember) {
  const EraseCase& c = GetParam();
  Start(3);
  std::vector<u8> buf(8, 0);
  if (c.member >= 0)
    std::memcpy(&buf[2], members_[static_cast<size_t>(c.member)]->node->station, 6);
  else
    std::memset(&buf[2], 0x5A, 6);
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = port;
  h.dcb.DCbBuffer = buf.data();
  h.dcb.DCbBufLen = 2;
  master->Submit(&h);
  ASSERT_EQ(h.posts, 1);
  EXPECT_EQ(h.dcb.DCbRetCode, c.code);
  EXPECT_EQ(K2xMultiUsers(port), c.usersAfter);
  EXPECT_EQ(port->KyState, K2ST_SESSION);
  // The session goes on for the members left.
  auto d = Pattern(5000, 3);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 3000));
  EXPECT_EQ(t->dcb.DCbRetCode, 0);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (static_cast<int>(i) == c.member) continue;
    ASSERT_TRUE(fabric.RunUntil([&] { return !members_[i]->records.empty(); }, 500));
    EXPECT_EQ(members_[i]->records[0], d);
  }
}

INSTANTIATE_TEST_SUITE_P(Members, Ktl2MultiErase,
                         ::testing::Values(EraseCase{"Known", 1, KTLRC_OK, 2},
                                           EraseCase{"Unknown", -1, KTLRC_INVALID_SESSION, 3}),
                         [](const ::testing::TestParamInfo<EraseCase>& i) {
                           return std::string(i.param.name);
                         });

// The packet-size test of the members: a session starts at the smallest
// packet size and moves to the largest size every member's path carries.
struct FpsCase {
  const char* name;
  u32 pathLimit;  // 0: no limit below the send packet size
  u16 low, high;  // the size the session ends with
};

class Ktl2MultiFps : public Ktl2Multi, public ::testing::WithParamInterface<FpsCase> {};

TEST_P(Ktl2MultiFps, PacketSizeTestRaisesThePacketSize) {
  const FpsCase& c = GetParam();
  if (c.pathLimit)
    fabric.filter = [&](int, int, const u8* p) { return K2PacketTotLen(p) <= c.pathLimit; };
  Start(3);
  ASSERT_TRUE(fabric.RunUntil([&] { return port->K2MadPacSize > 512; }, 3000));
  fabric.Run(300);
  EXPECT_GE(port->K2MadPacSize, c.low);
  EXPECT_LE(port->K2MadPacSize, c.high);
  EXPECT_GE(master->stack.cnt.fpsTests, 3u);
  u16 size = port->K2MadPacSize;
  u32 largest = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && p[7] == K2BcCmdMultiData)
      largest = std::max(largest, K2PacketTotLen(p));
  };
  auto d = Pattern(20000, 6);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  EXPECT_EQ(largest, size);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
}

INSTANTIATE_TEST_SUITE_P(Paths, Ktl2MultiFps,
                         ::testing::Values(FpsCase{"Open", 0, 1400, 1400},
                                           FpsCase{"Limited", 1000, 1000 - 128, 1000}),
                         [](const ::testing::TestParamInfo<FpsCase>& i) {
                           return std::string(i.param.name);
                         });

// The group phase of the packet-size test: each member is also tested over
// the path the group packets take (requests to every station of its net,
// answered by the member alone), and the session moves to the size that
// path carries; a member whose group path stays silent keeps the size its
// direct test found.
struct GroupCase {
  const char* name;
  u32 groupLimit;  // the master's group packets longer than this are lost
  bool testLost;   // no group request of the test arrives
  u16 low, high;   // the size the session ends with
};

class Ktl2MultiGroupFps : public Ktl2Multi, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(Ktl2MultiGroupFps, GroupPhaseSetsThePacketSize) {
  const GroupCase& c = GetParam();
  addressNames = true;
  fabric.filter = [&](int from, int, const u8* p) {
    bool group = std::all_of(p + 12, p + 18, [](u8 b) { return b == 0; });
    if (from != master->index || !group) return true;
    if (c.testLost && p[7] == K2BcCmdRpcRequest) return false;
    return K2PacketTotLen(p) <= c.groupLimit;
  };
  u32 groupRequests = 0, groupAnswers = 0;
  fabric.tap = [&](int from, const u8* p) {
    bool group = std::all_of(p + 12, p + 18, [](u8 b) { return b == 0; });
    if (from == master->index && group && p[7] == K2BcCmdRpcRequest) ++groupRequests;
    if (from != master->index && p[7] == K2BcCmdRpcAnswer && K2GetU16(p, 3) > 6) ++groupAnswers;
  };
  Start(3);
  ASSERT_TRUE(fabric.RunUntil([&] { return master->stack.multiFps == nullptr; }, 3000));
  EXPECT_GE(groupRequests, 3u);
  EXPECT_EQ(groupAnswers > 0, !c.testLost);
  EXPECT_GE(port->K2MadPacSize, c.low);
  EXPECT_LE(port->K2MadPacSize, c.high);
  u16 size = port->K2MadPacSize;
  u32 largest = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && p[7] == K2BcCmdMultiData)
      largest = std::max(largest, K2PacketTotLen(p));
  };
  auto d = Pattern(20000, 8);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  EXPECT_EQ(largest, size);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Ktl2MultiGroupFps,
    ::testing::Values(GroupCase{"GroupCarriesAll", 65535, false, 1400, 1400},
                      GroupCase{"GroupCarriesLess", 1000, false, 1000 - 128, 1000},
                      GroupCase{"GroupSilent", 65535, true, 1400, 1400}),
    [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

// A member that loses too many group packets is served directly; the rule
// applies only from four members on.
class Ktl2MultiMode : public Ktl2Multi, public ::testing::WithParamInterface<int> {};

TEST_P(Ktl2MultiMode, LossyMemberSwitchesToDirectSendsFromFourMembers) {
  const int members = GetParam();
  Start(members);
  int victim = members_[0]->node->index;
  u32 seen = 0;
  fabric.filter = [&](int from, int to, const u8* p) {
    if (from != master->index || to != victim || p[7] != K2BcCmdMultiData) return true;
    bool group = p[11] == KTL_PORT_NAMESERVICE;
    return !(group && (++seen % 2) == 0);  // half of its group packets are lost
  };
  // The member is watched at every step: once served directly, its
  // statistics recover and it may later be tried on the group again.
  std::vector<u8> everSd(static_cast<size_t>(members), 0);
  auto watch = [&] {
    for (int i = 0; i < members; ++i)
      if (K2xMultiUserMode(port, static_cast<u16>(i)) == 1) everSd[static_cast<size_t>(i)] = 1;
  };
  for (int r = 0; r < 6; ++r) {
    TestDcb* t = Send(Pattern(8000, static_cast<u32>(r)));
    ASSERT_TRUE(fabric.RunUntil(
        [&] {
          watch();
          return t->posts != 0;
        },
        5000));
    EXPECT_EQ(t->dcb.DCbRetCode, 0);
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(6); }, 3000));
  ASSERT_EQ(K2xMultiUsers(port), members);
  EXPECT_EQ(everSd[0], members >= 4 ? 1 : 0);
  for (int i = 1; i < members; ++i) EXPECT_EQ(everSd[static_cast<size_t>(i)], 0) << i;
  for (auto& m : members_)
    for (int r = 0; r < 6; ++r)
      EXPECT_EQ(m->records[static_cast<size_t>(r)], Pattern(8000, static_cast<u32>(r)));
}

INSTANTIATE_TEST_SUITE_P(Members, Ktl2MultiMode, ::testing::Values(3, 4));

// Flushes: with more than two members or acknowledge-every above 1 two flush
// packets are made and only the second is sent; the first follows (as a
// resend) once every member has everything before it. Either way the flush
// ends when every member has acknowledged it.
struct FlushCase {
  const char* name;
  int members;
  u16 ackEach;
  bool general;
};

class Ktl2MultiFlush : public Ktl2Multi, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(Ktl2MultiFlush, FlushPacketsAndTheirEnd) {
  const FlushCase& c = GetParam();
  master->stack.set.AckEach = c.ackEach;
  Start(c.members);
  fabric.Run(400);
  std::vector<std::pair<u16, u8>> flushes;  // number, type
  u32 masterSends = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from != master->index) return;
    ++masterSends;
    if (IsFlushPacket(p)) flushes.emplace_back(K2GetU16(p, 5), p[1]);
  };
  auto d = Pattern(3000, 4);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  fabric.Run(400);
  ASSERT_FALSE(flushes.empty());
  u16 first = flushes[0].first;
  EXPECT_FALSE(flushes[0].second & KxPacTyRetrans);
  bool heldBack = false;
  for (auto& f : flushes) {
    if (f.first == static_cast<u16>(first - 1)) {
      heldBack = true;
      EXPECT_TRUE(f.second & KxPacTyRetrans);
    } else {
      // Nothing is lost here: the flush packet sent never needs a resend.
      EXPECT_EQ(f.first, first);
      EXPECT_FALSE(f.second & KxPacTyRetrans);
    }
  }
  EXPECT_EQ(heldBack, c.general);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
  EXPECT_EQ(t->dcb.DCbRetCode, 0);
  u32 quiet = masterSends;
  fabric.Run(300);
  EXPECT_EQ(masterSends, quiet);
  EXPECT_EQ(port->KyTimo, K2_TIMER_OFF);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Ktl2MultiFlush,
                         ::testing::Values(FlushCase{"TwoMembersEachOne", 2, 1, false},
                                           FlushCase{"ThreeMembers", 3, 1, true},
                                           FlushCase{"AckEachTwo", 2, 2, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The general flush also recovers a lost record tail on a lossy net.
TEST_F(Ktl2Multi, GeneralFlushOnALossyNet) {
  Start(3);
  fabric.Run(400);
  fabric.dropPerMille = 150;
  std::vector<std::vector<u8>> data;
  for (int r = 0; r < 4; ++r) {
    data.push_back(Pattern(2500, static_cast<u32>(20 + r)));
    Send(data.back());
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(4); }, 20000));
  for (auto& m : members_)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(m->records[r], data[r]);
  fabric.dropPerMille = 0;
  ASSERT_TRUE(fabric.RunUntil(
      [&] {
        for (auto& t : sends)
          if (!t->posts) return false;
        return true;
      },
      20000));
  for (auto& t : sends) EXPECT_EQ(t->dcb.DCbRetCode, 0);
}

// Extended broadcast: with BCastEx and BCastDirect both on every member gets
// its packets directly; otherwise members in the group mode share one.
struct ExCase {
  const char* name;
  u8 ex, direct;
  bool group, directs;
};

class Ktl2MultiEx : public Ktl2Multi, public ::testing::WithParamInterface<ExCase> {};

TEST_P(Ktl2MultiEx, ExtendedBroadcastChoosesTheDestinations) {
  const ExCase& c = GetParam();
  master->glop.ExBlock.Ex.BCastEx = c.ex;
  master->glop.ExBlock.Ex.BCastDirect = c.direct;
  Start(3);
  fabric.Run(400);
  u32 group = 0, direct = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from != master->index || !(p[1] & KxPacTyAMultiSess) || p[7] != K2BcCmdMultiData) return;
    if (p[1] & KxPacTyRetrans) return;
    if (std::all_of(p + 12, p + 18, [](u8 b) { return b == 0; }))
      ++group;
    else
      ++direct;
  };
  auto d = Pattern(2000, 5);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  EXPECT_EQ(group > 0, c.group);
  EXPECT_EQ(direct > 0, c.directs);
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
}

INSTANTIATE_TEST_SUITE_P(Settings, Ktl2MultiEx,
                         ::testing::Values(ExCase{"Off", 0, 0, true, false},
                                           ExCase{"ExOnly", 1, 0, true, false},
                                           ExCase{"DirectWithoutEx", 0, 1, true, false},
                                           ExCase{"ExAndDirect", 1, 1, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// A member whose call lacks capability bit 0 is an old-style one: the next
// configuration asks for an acknowledgement of every packet.
class Ktl2MultiOldCaller : public Ktl2Multi, public ::testing::WithParamInterface<u8> {};

TEST_P(Ktl2MultiOldCaller, OldStyleMemberResetsTheAcknowledgementTurns) {
  memberCapability = GetParam();
  u16 each = 0;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && (p[1] & KxPacTyAMultiSess) && p[7] == K2BcCmdMultiConfig)
      each = K2GetU16(p, 32);
  };
  Start(3);
  std::vector<std::vector<u8>> data = {Pattern(3000, 6), Pattern(100, 7)};
  for (auto& d : data) Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(2); }, 5000));
  EXPECT_EQ(each, (GetParam() & 0x01) ? 2 : 1);
  for (auto& m : members_) EXPECT_EQ(m->records, data);
}

INSTANTIATE_TEST_SUITE_P(Capability, Ktl2MultiOldCaller, ::testing::Values(0, 1));

// Multi-sessions on TCP/IP nets use the driver's multicast property: the
// master's net names its group in the call answer, each member starts that
// group on its net, and a stack's last multi-session clears the setting of
// its TCP/IP nets.
namespace mcast {

struct Call {
  const K0Cb* net;
  u32 op;
  std::string text;  // what operation 1 was given
};
std::vector<Call> calls;
std::string group;  // what operation 0 writes (no terminator when 32 bytes)

u32 Property(K0Cb* net, u32 op, char* text) {
  calls.push_back({net, op, op == 1 ? std::string(text) : std::string()});
  if (op != 0) return 1;
  std::memcpy(text, group.data(), std::min<size_t>(group.size(), KTL_NAME_LEN));
  return group.empty() ? 0 : 1;
}

// Each node has a TCP/IP net (reaching every station) and a memory net.
std::map<const void*, std::array<K0Cb, 2>> nets;

void FillView(void* ctx, u32 index, K2NetView* out) {
  *out = K2NetView{};
  out->protocol = index == 0 ? KTL_PROT_TCPIP : KTL_PROT_MEMORY;
  out->status = K0ST_SESSION;
  out->subNet = kNet;
  std::memcpy(out->ownStation, static_cast<Node*>(ctx)->station, 6);
  std::memcpy(out->secondStation, static_cast<Node*>(ctx)->station, 6);
  out->block = &nets[ctx][index];
}

void UseTcpIp(Node* n) {
  nets[n] = {};
  n->stack.lower.netProtocol = [](void*, const KtlAddr*) -> u8 { return KTL_PROT_TCPIP; };
  n->stack.lower.netOf = [](void* ctx, const KtlAddr*, K2NetView* out) -> u8 {
    FillView(ctx, 0, out);
    return 1;
  };
  n->stack.lower.netAt = [](void* ctx, u32 index, K2NetView* out) -> u8 {
    if (index >= 2) return K2NET_END;
    FillView(ctx, index, out);
    return K2NET_OPEN;
  };
}

const K0Cb* TcpIpNet(Node* n) {
  return &nets[n][0];
}

// The nets that got operation 2, in order; the record is cleared.
std::vector<const K0Cb*> TakeStops() {
  std::vector<const K0Cb*> stops;
  for (const Call& c : calls)
    if (c.op == 2) stops.push_back(c.net);
  calls.clear();
  return stops;
}

}  // namespace mcast

class Ktl2MultiCast : public Ktl2Multi {
 protected:
  void SetUp() override {
    Ktl2Multi::SetUp();
    mcast::calls.clear();
    mcast::nets.clear();
    mcast::group.clear();
    mcast::UseTcpIp(master);
    onAdd = mcast::UseTcpIp;
    K2MultiSetMultiCastHandler(mcast::Property);
  }
  void TearDown() override { K2MultiSetMultiCastHandler(nullptr); }
  TestDcb listen2;
};

struct MultiCastCase {
  const char* name;
  bool driver;  // the property is registered
  std::string group;
  bool started;  // the members start the group
};

class Ktl2MultiCastGroup : public Ktl2MultiCast,
                           public ::testing::WithParamInterface<MultiCastCase> {};

TEST_P(Ktl2MultiCastGroup, AnswerNamesTheGroupAndMembersStartIt) {
  const MultiCastCase& c = GetParam();
  if (!c.driver) K2MultiSetMultiCastHandler(nullptr);
  mcast::group = c.group;
  std::vector<std::string> answered;
  fabric.tap = [&](int from, const u8* p) {
    if (from == master->index && p[7] == K2BcCmdCallAnswer && p[KCR_MULTI])
      answered.emplace_back(reinterpret_cast<const char*>(p + KCR_CALLED), KTL_NAME_LEN);
  };
  Start(2);
  std::string field = c.group;
  field.resize(KTL_NAME_LEN, '\0');
  ASSERT_EQ(answered.size(), 2u);
  for (const std::string& a : answered) EXPECT_EQ(a, c.driver ? field : std::string(32, '\0'));
  std::vector<std::pair<const K0Cb*, std::string>> starts;
  for (const mcast::Call& k : mcast::calls) {
    if (k.op == 0) {
      EXPECT_EQ(k.net, mcast::TcpIpNet(master));
    } else if (k.op == 1) {
      starts.emplace_back(k.net, k.text);
    }
  }
  std::vector<std::pair<const K0Cb*, std::string>> want;
  if (c.started)
    for (auto& m : members_) want.emplace_back(mcast::TcpIpNet(m->node), c.group);
  EXPECT_EQ(starts, want);
  // The session runs either way.
  auto d = Pattern(3000, 5);
  TestDcb* t = Send(d);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && AllHave(1); }, 3000));
  for (auto& m : members_) EXPECT_EQ(m->records[0], d);
}

INSTANTIATE_TEST_SUITE_P(Driver, Ktl2MultiCastGroup,
                         ::testing::Values(MultiCastCase{"Group", true, "239.1.2.3", true},
                                           MultiCastCase{"FullField", true, std::string(32, 'G'),
                                                         true},
                                           MultiCastCase{"Refused", true, "", false},
                                           MultiCastCase{"NoDriver", false, "239.1.2.3", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Only the end of a stack's last multi-session clears the multicast setting,
// of its TCP/IP nets only: by hang-up and by the close of level 2.
TEST_F(Ktl2MultiCast, LastMultiSessionOfAStackClearsItsTcpIpNets) {
  mcast::group = "239.1.2.3";
  Start(2);
  // A second multi-session LISTEN keeps the master's setting alive.
  listen2.dcb.DCbCmd = DCB_CMD_LISTEN;
  DcbSetU8(&listen2.dcb, 8, 1);
  DcbSetU16(&listen2.dcb, 10, 65535);
  DcbSetU16(&listen2.dcb, 14, 1400);
  DcbSetU16(&listen2.dcb, 16, 9);
  DcbSetU16(&listen2.dcb, 18, 10);
  master->Submit(&listen2);
  mcast::calls.clear();

  TestDcb leave;
  leave.dcb.DCbCmd = DCB_CMD_HANGUP;
  leave.dcb.DCbPort = members_[0]->port;
  members_[0]->node->Submit(&leave);
  ASSERT_TRUE(fabric.RunUntil([&] { return leave.posts && K2xMultiUsers(port) == 1; }, 500));
  EXPECT_EQ(mcast::TakeStops(), std::vector<const K0Cb*>{mcast::TcpIpNet(members_[0]->node)});

  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = port;
  master->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return h.posts && members_[1]->rd.posts; }, 500));
  EXPECT_EQ(mcast::TakeStops(), std::vector<const K0Cb*>{mcast::TcpIpNet(members_[1]->node)});

  Ktl2Close(&master->stack);
  EXPECT_EQ(mcast::TakeStops(), std::vector<const K0Cb*>{mcast::TcpIpNet(master)});
}

}  // namespace ktl2_multi_test
