// Level-2 uni-sessions between two stacks over the lossy test fabric: record
// delivery, acknowledgements, NAK recovery, time-outs, hang-up and the
// packet-size test.
#include <gtest/gtest.h>

#include <chrono>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_session_test {

using namespace ktl2test;

class Ktl2Session : public TwoNodeTest {};

TEST_F(Ktl2Session, CallAndListenEstablishASession) {
  Open();
  EXPECT_EQ(s.aPort->KyState, K2ST_SESSION);
  EXPECT_EQ(s.bPort->KyState, K2ST_SESSION);
  EXPECT_EQ(0, std::memcmp(s.aPort->KyPeer.KtlStation, b->station, 6));
  EXPECT_EQ(0, std::memcmp(s.bPort->KyPeer.KtlStation, a->station, 6));
  // The listen learns the caller's name; the session uses the minimum size.
  EXPECT_EQ(0,
            std::memcmp(s.listen.dcb.DCbRemoteName.KtlNameBytes, Name("ALPHA").KtlNameBytes, 32));
  EXPECT_EQ(s.aPort->K2MadPacSize, 512);
  EXPECT_EQ(s.aPort->KyMaxData, 512 - 26);
}

// Records of every interesting length arrive once, in order, intact, while
// the fabric drops, duplicates and reorders 10% of the packets each.
TEST_F(Ktl2Session, RecordsSurviveALossyNet) {
  Open();
  fabric.dropPerMille = 100;
  fabric.dupPerMille = 100;
  fabric.reorderPerMille = 100;
  const size_t P = s.aPort->KyMaxData;
  std::vector<size_t> sizes = {1, P, P - 1, P + 1, 3 * P, 3 * P - 1, 3 * P + 1, 65535, 2, 40 * P};
  std::vector<std::vector<u8>> sent;
  for (size_t i = 0; i < sizes.size(); ++i) sent.push_back(Pattern(sizes[i], static_cast<u32>(i)));
  // Each record is queued when the previous one is acknowledged, except the
  // first three, which are queued together.
  size_t next = 0;
  std::function<void()> sendNext = [&] {
    if (next >= sent.size()) return;
    TestDcb* t = tx.Send(a, s.aPort, sent[next++]);
    t->onPost = [&](TestDcb* d) {
      EXPECT_EQ(d->dcb.DCbRetCode, 0);
      sendNext();
    };
  };
  sendNext();
  sendNext();
  sendNext();
  ASSERT_TRUE(
      fabric.RunUntil([&] { return rx.records.size() == sent.size() && tx.AllPosted(); }, 200000));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(rx.records[i], sent[i]) << "record " << i;
  // Nothing arrives twice afterwards.
  fabric.Run(300);
  EXPECT_EQ(rx.records.size(), sent.size());
  // Both recovery paths ran.
  EXPECT_GT(b->stack.cnt.nakSent, 0u);
  EXPECT_GT(a->stack.cnt.nakRecv, 0u);
  EXPECT_GT(a->stack.cnt.sendTimeouts, 0u);
}

struct LossCase {
  const char* name;
  int lose;  // which data packet of the record is lost (first transmission), -1 last
};

class Ktl2Loss : public Ktl2Session, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Ktl2Loss, OneLostPacketIsRecovered) {
  Open();
  const size_t P = s.aPort->KyMaxData;
  auto data = Pattern(4 * P, 7);  // four packets
  int target = GetParam().lose < 0 ? 3 : GetParam().lose;
  bool dropped = false;
  fabric.filter = [&](int from, int, const u8* p) {
    if (from != 0 || !(p[1] & KxPacTySession) || (p[1] & (KxPacTyAck | KxPacTyRetrans)))
      return true;
    if (!dropped && K2GetU16(p, 5) == target * P) {
      dropped = true;
      return false;
    }
    return true;
  };
  TestDcb* t = tx.Send(a, s.aPort, data);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && rx.records.size() == 1; }, 3000));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(t->dcb.DCbRetCode, 0);
  EXPECT_EQ(rx.records[0], data);
  if (GetParam().lose < 0) {
    // Nothing follows the last packet: only the time-out brings it again.
    EXPECT_EQ(a->stack.cnt.sendTimeouts, 1u);
    EXPECT_EQ(b->stack.cnt.nakSent, 0u);
  } else {
    EXPECT_GE(b->stack.cnt.nakSent, 1u);
    EXPECT_GE(a->stack.cnt.nakRecv, 1u);
    EXPECT_EQ(a->stack.cnt.sendTimeouts, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Packets, Ktl2Loss,
                         ::testing::Values(LossCase{"middle", 1}, LossCase{"second", 2},
                                           LossCase{"last", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ktl2Session, LostAcknowledgementDeliversOnce) {
  Open();
  bool dropped = false;
  fabric.filter = [&](int from, int, const u8* p) {
    if (from == 1 && (p[1] & KxPacTyAck) && (p[1] & KxPacTyLast) && !dropped) {
      dropped = true;
      return false;
    }
    return true;
  };
  auto first = Pattern(1500, 1);
  auto second = Pattern(700, 2);
  TestDcb* t1 = tx.Send(a, s.aPort, first);
  ASSERT_TRUE(fabric.RunUntil([&] { return t1->posts != 0; }, 3000));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(t1->dcb.DCbRetCode, 0);
  EXPECT_GE(a->stack.cnt.sendTimeouts, 1u);
  TestDcb* t2 = tx.Send(a, s.aPort, second);
  ASSERT_TRUE(fabric.RunUntil([&] { return t2->posts != 0; }, 3000));
  fabric.Run(100);
  ASSERT_EQ(rx.records.size(), 2u);
  EXPECT_EQ(rx.records[0], first);
  EXPECT_EQ(rx.records[1], second);
}

TEST_F(Ktl2Session, CorruptedPacketIsDroppedAndRecovered) {
  Open();
  int seen = 0;
  fabric.tap = [&](int from, const u8*) {
    if (from == 0) ++seen;
  };
  fabric.corruptPerMille = 0;
  // Corrupt exactly the second data packet of the record.
  std::vector<u8> data = Pattern(3 * s.aPort->KyMaxData, 9);
  bool flipped = false;
  fabric.filter = [&](int from, int, const u8* p) {
    if (from == 0 && (p[1] & KxPacTySession) && !(p[1] & KxPacTyAck) && !flipped &&
        K2GetU16(p, 5) == s.aPort->KyMaxData) {
      flipped = true;
      fabric.corruptPerMille = 1000;  // this one frame only
    } else {
      fabric.corruptPerMille = 0;
    }
    return true;
  };
  TestDcb* t = tx.Send(a, s.aPort, data);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts && rx.records.size() == 1; }, 3000));
  EXPECT_TRUE(flipped);
  EXPECT_EQ(fabric.rejected, 1u);
  EXPECT_EQ(rx.records[0], data);
}

TEST_F(Ktl2Session, LostCallAnswerIsRetried) {
  bool dropped = false;
  fabric.filter = [&](int from, int, const u8* p) {
    if (from == 1 && !(p[1] & KxPacTySession) && p[7] == K2BcCmdCallAnswer && !dropped) {
      dropped = true;
      return false;
    }
    return true;
  };
  ASSERT_TRUE(Connect(fabric, a, b, s));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(a->stack.cnt.callsSent, 2u);
  EXPECT_EQ(b->PortsInUse(), 2u);  // port 4 and the one session
}

TEST_F(Ktl2Session, UnansweredCallPosts18) {
  a->AddName("ALPHA");
  TestDcb call;
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("ALPHA");
  call.dcb.DCbRemoteName = Name("NOBODY");
  call.dcb.DCbBufLen = kNet;
  a->Submit(&call);
  ASSERT_TRUE(fabric.RunUntil([&] { return call.posts != 0; }, 2000));
  EXPECT_EQ(call.dcb.DCbRetCode, KTLRC_NO_ANSWER);
  EXPECT_EQ(a->stack.cnt.callsSent, 10u);
  EXPECT_GE(fabric.now, 9u * 54u);
  EXPECT_EQ(a->PortsInUse(), 1u);
}

TEST_F(Ktl2Session, BlackoutTimesOutEveryBlockAndHangUpFreesPorts) {
  Open();
  fabric.filter = [](int, int, const u8*) { return false; };
  TestDcb* t1 = tx.Send(a, s.aPort, Pattern(2000, 3));
  TestDcb* t2 = tx.Send(a, s.aPort, Pattern(100, 4));
  Receiver arx;
  arx.Start(a, s.aPort);
  ASSERT_TRUE(fabric.RunUntil([&] { return t1->posts && t2->posts && !arx.codes.empty(); }, 20000));
  EXPECT_EQ(t1->dcb.DCbRetCode, KTLRC_TIMEOUT);
  EXPECT_EQ(t2->dcb.DCbRetCode, KTLRC_TIMEOUT);
  EXPECT_EQ(arx.codes[0], KTLRC_TIMEOUT);
  EXPECT_EQ(s.aPort->KyState, K2ST_HANGUP);
  // Both sides hang up; with no line the hang-up handshake gives up.
  TestDcb ha, hb;
  ha.dcb.DCbCmd = DCB_CMD_HANGUP;
  ha.dcb.DCbPort = s.aPort;
  hb.dcb.DCbCmd = DCB_CMD_HANGUP;
  hb.dcb.DCbPort = s.bPort;
  a->Submit(&ha);
  b->Submit(&hb);
  ASSERT_TRUE(fabric.RunUntil([&] { return ha.posts && hb.posts; }, 2000));
  EXPECT_EQ(ha.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  EXPECT_EQ(hb.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  ASSERT_EQ(rx.codes.size(), 1u);
  EXPECT_EQ(rx.codes[0], KTLRC_SESSION_CLOSED);
  EXPECT_EQ(a->PortsInUse(), 1u);
  EXPECT_EQ(b->PortsInUse(), 1u);
}

TEST_F(Ktl2Session, HangUpClosesBothSidesWith10) {
  Open();
  rx.rearm = false;
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = s.aPort;
  a->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return h.posts && !rx.codes.empty(); }, 500));
  EXPECT_EQ(h.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  EXPECT_EQ(rx.codes[0], KTLRC_SESSION_CLOSED);
  fabric.Run(100);
  EXPECT_EQ(a->PortsInUse(), 1u);
  EXPECT_EQ(b->PortsInUse(), 1u);
  // A SEND on the freed port is refused.
  TestDcb* t = tx.Send(a, s.aPort, Pattern(10, 1));
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_INVALID_SESSION);
}

// A block stamped with the record's generation of its session is refused once
// the record was freed and taken by another session: the late hang-up of a
// session whose line went must not end the session that took its record.
TEST_F(Ktl2Session, BlockOfAFreedSessionLeavesTheSessionThatTookItsRecord) {
  Open();
  rx.rearm = false;
  const u32 first = s.bPort->KyGeneration;
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = s.aPort;
  a->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return h.posts && !rx.codes.empty(); }, 500));
  fabric.Run(100);
  KyCb* const oldRecord = s.bPort;
  Session next;
  ASSERT_TRUE(Connect(fabric, a, b, next));
  ASSERT_EQ(next.bPort, oldRecord) << "the freed record is taken again";
  EXPECT_NE(next.bPort->KyGeneration, first);

  TestDcb late;
  late.dcb.DCbCmd = DCB_CMD_HANGUP;
  late.dcb.DCbPort = oldRecord;
  DcbSetU32(&late.dcb, DCB_POS_HANDLE_ID, first);
  DcbSetU8(&late.dcb, DCB_POS_HANDLE_KIND, DCB_HANDLE_PORT_GENERATION);
  b->Submit(&late);
  fabric.Run(100);
  EXPECT_EQ(late.dcb.DCbRetCode, KTLRC_INVALID_SESSION);
  EXPECT_EQ(next.bPort->KyState, K2ST_SESSION);
  EXPECT_EQ(next.aPort->KyState, K2ST_SESSION);

  // Stamped with the current generation, a hang-up ends the session.
  TestDcb now;
  now.dcb.DCbCmd = DCB_CMD_HANGUP;
  now.dcb.DCbPort = next.bPort;
  DcbSetU32(&now.dcb, DCB_POS_HANDLE_ID, next.bPort->KyGeneration);
  DcbSetU8(&now.dcb, DCB_POS_HANDLE_KIND, DCB_HANDLE_PORT_GENERATION);
  b->Submit(&now);
  ASSERT_TRUE(fabric.RunUntil([&] { return now.posts != 0; }, 500));
  EXPECT_EQ(now.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
}

TEST_F(Ktl2Session, PacketSizeTestRaisesThePacketSize) {
  fabric.maxPacket = 4000;
  Open();
  EXPECT_EQ(s.aPort->K2MadPacSize, 512);
  auto big = Pattern(65535, 5);
  TestDcb* t = tx.Send(a, s.aPort, big);
  ASSERT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 5000));
  ASSERT_TRUE(fabric.RunUntil(
      [&] { return s.aPort->KyFps == nullptr && a->stack.cnt.fpsTests > 0; }, 2000));
  EXPECT_EQ(s.aPort->KyNextPacSize, 4000);
  TestDcb* t2 = tx.Send(a, s.aPort, big);
  ASSERT_TRUE(fabric.RunUntil([&] { return t2->posts != 0 && rx.records.size() == 2; }, 5000));
  EXPECT_EQ(s.aPort->K2MadPacSize, 4000);
  EXPECT_EQ(rx.records[1], big);
}

TEST_F(Ktl2Session, ReceiveWithoutBufferAndSendOfZeroBytesArePosted1) {
  Open();
  TestDcb r;
  r.dcb.DCbCmd = DCB_CMD_RECEIVE;
  r.dcb.DCbPort = s.bPort;
  EXPECT_EQ(b->Submit(&r), KTLRC_BAD_BUFFER);
  TestDcb* t = tx.Send(a, s.aPort, {});
  EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_BAD_BUFFER);
}

TEST_F(Ktl2Session, CancelOfAQueuedReceive) {
  Open();
  TestDcb c;
  c.dcb.DCbCmd = DCB_CMD_CANCEL;
  c.dcb.DCbBuffer = &rx.rd.dcb;
  rx.rearm = false;
  EXPECT_EQ(b->Submit(&c), KTLRC_OK);
  ASSERT_EQ(rx.codes.size(), 1u);
  EXPECT_EQ(rx.codes[0], KTLRC_CANCELLED);
  EXPECT_EQ(s.bPort->KyState, K2ST_SESSION);
  EXPECT_EQ(b->Submit(&c), KTLRC_CANCEL_NOT_FOUND);
}

TEST_F(Ktl2Session, CallWithUnregisteredNamePosts21) {
  TestDcb call;
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("UNKNOWN");
  call.dcb.DCbRemoteName = Name("BRAVO");
  EXPECT_EQ(a->Submit(&call), KTLRC_NAME_NOT_FOUND);
  EXPECT_EQ(a->PortsInUse(), 1u);
}

// Names compare without regard to case (a-z and the code page 850 letters
// å, æ, ø): a call for a name registered in another case is answered, and a
// caller may give its own name in another case. Another name is not answered.
TEST(Ktl2Names, CallsMatchNamesWithoutRegardToCase) {
  struct Case {
    const char* registered;  // on the called station
    const char* called;
    const char* callerGiven;  // the caller registered "ALPHA"
    u8 code;
  };
  for (const Case& c : {Case{"vm", "VM", "ALPHA", KTLRC_OK}, Case{"VM", "vm", "ALPHA", KTLRC_OK},
                        Case{"Host-1", "hOST-1", "ALPHA", KTLRC_OK},
                        Case{"\x86\x91\x9b", "\x8f\x92\x9d", "ALPHA", KTLRC_OK},
                        Case{"vm", "vm", "alpha", KTLRC_OK},
                        Case{"vm", "vn", "ALPHA", KTLRC_NO_ANSWER}}) {
    SCOPED_TRACE(std::string(c.registered) + " / " + c.called + " / " + c.callerGiven);
    Fabric fabric{99};
    Node* a = fabric.Add(0x0A);
    Node* b = fabric.Add(0x0B);
    a->AddName("ALPHA");
    b->AddName(c.registered);
    TestDcb listen;
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    b->Submit(&listen);
    TestDcb call;
    call.dcb.DCbCmd = DCB_CMD_CALL;
    call.dcb.DCbLocalName = Name(c.callerGiven);
    call.dcb.DCbRemoteName = Name(c.called);
    call.dcb.DCbBufLen = kNet;
    a->Submit(&call);
    ASSERT_TRUE(fabric.RunUntil([&] { return call.posts != 0; }, 3000));
    EXPECT_EQ(call.dcb.DCbRetCode, c.code);
    EXPECT_EQ(listen.posts != 0, c.code == KTLRC_OK);
  }
}

TEST_F(Ktl2Session, RemoteProcedurePingNeedsASession) {
  // A ping (find name without search bits) is answered only to a station
  // that has a session with the answering station.
  std::vector<u8> req(KX_PAC_LONG_HDR + 6 + 200, 0);
  auto ping = [&](Node* from, Node* to) {
    std::fill(req.begin(), req.end(), 0);
    req[1] = 0x81;
    K2SetU16(req.data(), 3, 6);
    req[10] = kNet;
    std::memcpy(&req[12], to->station, 6);
    req[KTL_RPC_ID_POS] = K2PROCID;
    req[KTL_RPC_SUBID_POS] = 1;
    auto t = std::make_unique<TestDcb>();
    t->dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    t->dcb.DCbBuffer = req.data();
    DcbSetU16(&t->dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&t->dcb, DCB_POS_RPC_TIMEOUT, 9);
    DcbSetU8(&t->dcb, DCB_POS_RPC_TRIES, 2);
    DcbSetU16(&t->dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
    from->Submit(t.get());
    EXPECT_TRUE(fabric.RunUntil([&] { return t->posts != 0; }, 200));
    return DcbGetU16(&t->dcb, DCB_POS_ANSWERS_RECEIVED);
  };
  EXPECT_EQ(ping(a, b), 0u);
  Open();
  EXPECT_EQ(ping(a, b), 1u);
  EXPECT_EQ(a->PortsInUse(), 2u);
}

}  // namespace ktl2_session_test
