// Multi-sessions over the lossy test fabric: one master sends every record
// to all its members, recovers lost packets through NAKs and serves a member
// that keeps losing group packets directly.
#include <gtest/gtest.h>

#include "ktl/core/tests/ktl2_fabric.hpp"

using namespace ktl2test;

namespace {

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

  Fabric fabric{77};
  Node* master = nullptr;
  TestDcb listen;
  KyCb* port = nullptr;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<SendBuf>> bufs;
  std::vector<std::unique_ptr<TestDcb>> sends;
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
  for (int r = 0; r < 6; ++r) {
    TestDcb* t = Send(Pattern(8000, static_cast<u32>(r)));
    ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 5000));
  }
  ASSERT_TRUE(fabric.RunUntil([&] { return AllHave(6); }, 3000));
  EXPECT_EQ(K2xMultiUserMode(port, 0), members >= 4 ? 1 : 0);
  for (int i = 1; i < members; ++i) EXPECT_EQ(K2xMultiUserMode(port, static_cast<u16>(i)), 0);
}

INSTANTIATE_TEST_SUITE_P(Members, Ktl2MultiMode, ::testing::Values(3, 4));

}  // namespace
