// Level 2 faces every station of the net: packets that do not belong to a
// session, oversized records, foreign answers and remote procedures that
// only the local stack may use.
#include <gtest/gtest.h>

#include <chrono>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_hostile_test {

using namespace ktl2test;

class Ktl2Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fabric.Add(0x0A);
    b = fabric.Add(0x0B);
    c = fabric.Add(0x0C);
  }
  void Open() { ASSERT_TRUE(Connect(fabric, a, b, s)); }

  // A memory-form packet from station `from` to a port of station `to`.
  std::vector<u8> Packet(Node* from, u8 fromPort, Node* to, u8 toPort, u8 type, u16 dataLen) {
    std::vector<u8> p(KX_PAC_LONG_HDR + std::max<u16>(dataLen, KTL_CALL_DATA_LEN), 0);
    p[0] = KX_PAC_MAGIC;
    p[1] = type;
    p[2] = type;
    K2SetU16(p.data(), 3, dataLen);
    p[10] = kNet;
    p[11] = toPort;
    std::memcpy(&p[12], to->station, 6);
    p[18] = kNet;
    p[19] = fromPort;
    std::memcpy(&p[20], from->station, 6);
    p.resize(KX_PAC_LONG_HDR + dataLen < 112 && !(type & KxPacTySession)
                 ? 112
                 : KX_PAC_LONG_HDR + dataLen);
    return p;
  }
  void Inject(Node* to, std::vector<u8> p) {
    fabric.Inject(to, p.data(), static_cast<u32>(p.size()));
  }

  TestDcb* Receive(Node* n, KyCb* port, std::vector<u8>& buf) {
    rds.push_back(std::make_unique<TestDcb>());
    TestDcb* t = rds.back().get();
    t->dcb.DCbCmd = DCB_CMD_RECEIVE;
    t->dcb.DCbPort = port;
    t->dcb.DCbBuffer = buf.data();
    t->dcb.DCbBufLen = static_cast<u16>(buf.size());
    n->Submit(t);
    return t;
  }
  TestDcb* Send(Node* n, KyCb* port, const std::vector<u8>& data) { return tx.Send(n, port, data); }
  // A level-2 procedure request (RPC 0xFF) from n to the station `to` (net 2
  // for the local stack).
  TestDcb* Rpc(Node* n, const u8* toStation, u8 toNet, u8 sub, u16 dataLen, u8 tries = 2,
               u16 flags = 0) {
    // Room for the request and one answer of the same size.
    reqs.push_back(std::vector<u8>(2 * (KX_PAC_LONG_HDR + dataLen) + 64, 0));
    std::vector<u8>& req = reqs.back();
    req[1] = 0x81;
    K2SetU16(req.data(), 3, dataLen);
    req[10] = toNet;
    if (toStation) std::memcpy(&req[12], toStation, 6);
    req[KTL_RPC_ID_POS] = K2PROCID;
    req[KTL_RPC_SUBID_POS] = sub;
    K2SetU16(req.data(), KTL_RPC_FLAGS_POS, flags);
    rds.push_back(std::make_unique<TestDcb>());
    TestDcb* t = rds.back().get();
    t->dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    t->dcb.DCbBuffer = req.data();
    DcbSetU16(&t->dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&t->dcb, DCB_POS_RPC_TIMEOUT, 9);
    DcbSetU8(&t->dcb, DCB_POS_RPC_TRIES, tries);
    DcbSetU16(&t->dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
    n->Submit(t);
    return t;
  }

  Fabric fabric{99};
  Node *a = nullptr, *b = nullptr, *c = nullptr;
  Session s;
  std::vector<std::unique_ptr<TestDcb>> rds;
  Sender tx;
  std::vector<std::vector<u8>> reqs;
};

// A record longer than the RECEIVE block is never written past its buffer.
TEST_F(Ktl2Hostile, RecordBeyondTheReceiveCapacityIsDropped) {
  Open();
  std::vector<u8> small(100, 0xEE);  // exactly 100 bytes of heap
  TestDcb* r = Receive(b, s.bPort, small);
  TestDcb* t = Send(a, s.aPort, Pattern(1000, 1));
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 5000));
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_TIMEOUT);
  EXPECT_EQ(r->posts, 0);
  EXPECT_GT(b->stack.cnt.recvTooLong, 0u);
  // A forged packet far beyond the buffer is dropped the same way.
  u32 before = b->stack.cnt.recvTooLong;
  auto p = Packet(a, s.aPort->KyPort, b, static_cast<u8>(s.bPort->KyPort), 0x91 | KxPacTyLast, 50);
  K2SetU16(p.data(), 5, 60000);
  p[7] = s.bPort->KyRecvSeq;
  if (s.bPort->KyState == K2ST_SESSION) {
    Inject(b, p);
    EXPECT_EQ(b->stack.cnt.recvTooLong, before + 1);
  }
}

// Session packets from a station other than the peer change nothing.
TEST_F(Ktl2Hostile, ForeignSessionPacketsAreDropped) {
  Open();
  std::vector<u8> buf(1000);
  TestDcb* r = Receive(b, s.bPort, buf);
  u8 bPort = static_cast<u8>(s.bPort->KyPort);
  // Data that would complete a record.
  auto data = Packet(c, 9, b, bPort, 0x91 | KxPacTyLast, 10);
  data[7] = s.bPort->KyRecvSeq;
  Inject(b, data);
  EXPECT_EQ(r->posts, 0);
  EXPECT_EQ(s.bPort->KyRecRecv, 0u);
  // Hang-up and session configuration.
  Inject(b, Packet(c, 9, b, bPort, 0x81, KTL_CALL_DATA_LEN));
  auto hang = Packet(c, 9, b, bPort, 0x81, KTL_CALL_DATA_LEN);
  hang[7] = K2BcCmdHangUp;
  Inject(b, hang);
  EXPECT_EQ(s.bPort->KyState, K2ST_SESSION);
  auto cfg = Packet(c, 9, b, bPort, 0x81, KTL_CALL_DATA_LEN);
  cfg[7] = K2BcCmdSessConfig;
  K2SetU16(cfg.data(), KCR_PACSIZE, 60000);
  Inject(b, cfg);
  EXPECT_EQ(s.bPort->KyState, K2ST_SESSION);
  // An acknowledgement that would complete a's record without b having it.
  fabric.filter = [](int from, int, const u8*) { return from != 0; };  // a's packets are lost
  TestDcb* t = Send(a, s.aPort, Pattern(300, 2));
  auto ack = Packet(c, 9, a, static_cast<u8>(s.aPort->KyPort), 0x31 | KxPacTyLast, 0);
  ack[7] = static_cast<u8>(s.aPort->KyMsgNo - 1);
  Inject(a, ack);
  EXPECT_EQ(t->posts, 0);
  // The real peer's packets are still taken.
  fabric.filter = nullptr;
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && r->posts; }, 3000));
  EXPECT_EQ(t->dcb.DCbRetCode, 0);
  EXPECT_EQ(r->dcb.DCbBufLen, 300);
}

// A listen that accepted a call is no longer open to a second caller.
TEST_F(Ktl2Hostile, SecondCallerCannotTakeOverAcceptedCall) {
  a->AddName("ALPHA");
  b->AddName("BRAVO");
  c->AddName("CHARLIE");
  // a's session configuration is held back until c has tried.
  bool hold = true;
  fabric.filter = [&](int from, int, const u8* p) {
    return !(hold && from == 0 && !(p[1] & KxPacTySession) && p[7] == K2BcCmdSessConfig);
  };
  TestDcb listen, callA, callC;
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b->Submit(&listen);
  for (auto [node, dcb, name] :
       {std::tuple{a, &callA, "ALPHA"}, std::tuple{c, &callC, "CHARLIE"}}) {
    dcb->dcb.DCbCmd = DCB_CMD_CALL;
    dcb->dcb.DCbLocalName = Name(name);
    dcb->dcb.DCbRemoteName = Name("BRAVO");
    dcb->dcb.DCbBufLen = kNet;
  }
  a->Submit(&callA);
  fabric.Run(5);
  KyCb* bPort = nullptr;
  for (auto& p : b->ports)
    if (p.KyPort > 4) bPort = &p;
  ASSERT_NE(bPort, nullptr);
  EXPECT_EQ(bPort->KyState, K2ST_SESSCONFIG);
  c->Submit(&callC);
  fabric.Run(10);
  EXPECT_EQ(0, std::memcmp(bPort->KyPeer.KtlStation, a->station, 6));
  // c's own session configuration to that port is ignored too.
  auto cfg = Packet(c, 9, b, static_cast<u8>(bPort->KyPort), 0x81, KTL_CALL_DATA_LEN);
  cfg[7] = K2BcCmdSessConfig;
  Inject(b, cfg);
  EXPECT_EQ(listen.posts, 0);
  hold = false;
  ASSERT_TRUE(fabric.RunUntil([&] { return callA.posts && listen.posts && callC.posts; }, 2000));
  EXPECT_EQ(callA.dcb.DCbRetCode, 0);
  EXPECT_EQ(listen.dcb.DCbRetCode, 0);
  EXPECT_EQ(callC.dcb.DCbRetCode, KTLRC_NO_ANSWER);
  EXPECT_EQ(0, std::memcmp(listen.dcb.DCbRemoteName.KtlNameBytes, Name("ALPHA").KtlNameBytes, 32));
}

// Answers to a remote procedure call come only from the station addressed.
TEST_F(Ktl2Hostile, RpcAnswerFromAnotherStationIsIgnored) {
  Open();
  bool holdAnswer = true;
  fabric.filter = [&](int from, int, const u8* p) {
    return !(holdAnswer && from == 1 && !(p[1] & KxPacTySession) && p[7] == K2BcCmdRpcAnswer);
  };
  TestDcb* t = Rpc(a, b->station, kNet, 1, 6);
  fabric.Run(2);
  KyCb* rpcPort = nullptr;
  for (auto& p : a->ports)
    if (p.KyPort && p.KyDcbQueue == &t->dcb) rpcPort = &p;
  ASSERT_NE(rpcPort, nullptr);
  auto forged = Packet(c, KTL_PORT_PROC, a, static_cast<u8>(rpcPort->KyPort), 0x81, 6);
  forged[7] = K2BcCmdRpcAnswer;
  forged[KTL_RPC_ID_POS] = K2PROCID;
  forged[KTL_RPC_SUBID_POS] = 1;
  Inject(a, forged);
  EXPECT_EQ(t->posts, 0);
  EXPECT_EQ(a->stack.cnt.rpcAnswersDropped, 1u);
  holdAnswer = false;
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 200));
  ASSERT_EQ(DcbGetU16(&t->dcb, DCB_POS_ANSWERS_RECEIVED), 1u);
  const u8* stored = reqs.back().data() + KX_PAC_LONG_HDR + 6;
  EXPECT_EQ(0, std::memcmp(stored + 20, b->station, 6));
}

// Hanging up a station's sessions and setting security flags are served for
// the local stack only; every procedure reads within the delivered length.
TEST_F(Ktl2Hostile, LocalOnlyProceduresRefuseRemoteCallers) {
  Open();
  TestDcb* hang = Rpc(a, b->station, kNet, 5, 6, 1);
  TestDcb* sec = Rpc(a, b->station, kNet, 6, 6 + 8 + 4 + 4 + 510, 1);
  ASSERT_TRUE(fabric.RunUntil([&] { return hang->posts && sec->posts; }, 200));
  EXPECT_EQ(DcbGetU16(&hang->dcb, DCB_POS_ANSWERS_RECEIVED), 0u);
  EXPECT_EQ(DcbGetU16(&sec->dcb, DCB_POS_ANSWERS_RECEIVED), 0u);
  EXPECT_EQ(s.aPort->KyState, K2ST_SESSION);
  EXPECT_EQ(s.bPort->KyState, K2ST_SESSION);
  // The local stack is served (net 2, answered at once through the loop).
  TestDcb* localSec = Rpc(b, nullptr, KTL_NET_LOCAL, 6, 6 + 8 + 4 + 4 + 510, 1);
  EXPECT_EQ(localSec->posts, 1);
  EXPECT_EQ(DcbGetU16(&localSec->dcb, DCB_POS_ANSWERS_RECEIVED), 1u);
  // A record too short for its parameters gets no answer.
  TestDcb* shortSec = Rpc(b, nullptr, KTL_NET_LOCAL, 6, 6, 1);
  EXPECT_EQ(DcbGetU16(&shortSec->dcb, DCB_POS_ANSWERS_RECEIVED), 0u);
  // A name search without room for the search name gets no answer.
  b->AddName("BRAVO");
  TestDcb* find = Rpc(a, b->station, kNet, 1, 6, 1, 0x0001);
  ASSERT_TRUE(fabric.RunUntil([&] { return find->posts != 0; }, 200));
  EXPECT_EQ(DcbGetU16(&find->dcb, DCB_POS_ANSWERS_RECEIVED), 0u);
}

// A SEND that is still queued is refused at once.
TEST_F(Ktl2Hostile, ResubmittedSendIsRefusedAtOnce) {
  Open();
  std::vector<u8> buf(5000);
  TestDcb* r = Receive(b, s.bPort, buf);
  fabric.filter = [](int from, int, const u8*) { return from != 1; };  // acks are lost
  auto data = Pattern(1200, 3);
  TestDcb* t = Send(a, s.aPort, data);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->Submit(t), KTLRC_DUPLICATE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  fabric.filter = nullptr;
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && r->posts; }, 2000));
  fabric.Run(200);
  EXPECT_EQ(t->posts, 1);
  EXPECT_EQ(r->posts, 1);
  EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + r->dcb.DCbBufLen), data);
}

// With every session number in use the port search ends with "no port".
TEST_F(Ktl2Hostile, PortNumberSearchEndsWhenAllNumbersAreUsed) {
  Fabric big(1);
  Node* n = big.Add(0x01, 300);
  std::vector<TestDcb> listens(260);
  u32 refused = 0;
  for (auto& l : listens) {
    l.dcb.DCbCmd = DCB_CMD_LISTEN;
    if (n->Submit(&l) == KTLRC_NO_PORT) ++refused;
  }
  EXPECT_EQ(n->PortsInUse(), 252u);  // 4..255
  EXPECT_EQ(refused, 260u - 251u);
}

}  // namespace ktl2_hostile_test
