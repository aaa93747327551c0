// Level 2 writes its session events to the trace log: a short session with
// the file copy of the trace on leaves the expected lines behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_trace_test {

using namespace ktl2test;

class Ktl2Trace : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    K3HlpAllocLog();
    a = fabric.Add(0x0A);
    b = fabric.Add(0x0B);
  }
  void TearDown() override {
    K3HlpFreeLog();
    CoreTest::TearDown();
  }
  // A control packet (full call record) from one node to a port of another.
  void InjectControl(Node* from, u8 fromPort, Node* to, u8 toPort, u8 command) {
    std::vector<u8> p(KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN, 0);
    p[0] = KX_PAC_MAGIC;
    p[1] = 0x81;
    p[7] = command;
    K2SetU16(p.data(), 3, KTL_CALL_DATA_LEN);
    p[10] = kNet;
    p[11] = toPort;
    std::memcpy(&p[12], to->station, 6);
    p[18] = kNet;
    p[19] = fromPort;
    std::memcpy(&p[20], from->station, 6);
    fabric.Inject(to, p.data(), static_cast<u32>(p.size()));
  }
  Fabric fabric{77};
  Node* a = nullptr;
  Node* b = nullptr;
};

void NoteMember(KyCb*) {}

// A member of a multi-session: its call, its port and a RECEIVE that re-arms.
struct Student {
  Node* node = nullptr;
  TestDcb call, rd;
  KyCb* port = nullptr;
  std::vector<u8> buf = std::vector<u8>(10000);
  int records = 0;
  void Arm() {
    rd.dcb = DCB{};
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = port;
    rd.dcb.DCbBuffer = buf.data();
    rd.dcb.DCbBufLen = static_cast<u16>(buf.size());
    rd.onPost = [this](TestDcb* t) {
      if (t->dcb.DCbRetCode != 0) return;
      ++records;
      Arm();
    };
    node->Submit(&rd);
  }
};

// Multi-session parameters of a LISTEN or CALL block: maximum receive
// record, send packet size, time-out, maximum users.
void MultiBlock(DCB* dcb) {
  DcbSetU8(dcb, 8, 1);
  DcbSetU16(dcb, 10, 10000);
  DcbSetU16(dcb, 14, 1400);
  DcbSetU16(dcb, 16, 9);
  DcbSetU16(dcb, 18, 10);
}

TEST_F(Ktl2Trace, MultiSessionIsTraced) {
  // a teaches b and c; the members' stations have their address names, so
  // the group phase of the packet-size test is answered.
  Node* c = fabric.Add(0x0C);
  a->AddName("TEACHER");
  for (auto& n : fabric.nodes) n->glop.ResendBC = 1;
  TestDcb listen;
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  MultiBlock(&listen.dcb);
  auto note = &NoteMember;
  std::memcpy(reinterpret_cast<u8*>(&listen.dcb) + 24, &note, sizeof(note));
  std::memcpy(reinterpret_cast<u8*>(&listen.dcb) + 32, &note, sizeof(note));
  a->Submit(&listen);
  Student students[2];
  Node* nodes[2] = {b, c};
  for (int i = 0; i < 2; ++i) {
    Student& s = students[i];
    s.node = nodes[i];
    for (size_t k = 0; k < s.node->names.size(); k += KTL_NAME_ENTRY_LEN) {
      if (s.node->names[k]) continue;
      s.node->names[k] = 1;
      s.node->names[k + 1] = KTL_NAME_STATION;
      std::memcpy(&s.node->names[k + 2], s.node->station, 6);
      break;
    }
    s.call.dcb.DCbCmd = DCB_CMD_CALL;
    MultiBlock(&s.call.dcb);
    s.call.dcb.DCbRemoteName = Name("TEACHER");
    s.call.dcb.DCbBufLen = kNet;
    s.node->Submit(&s.call);
    ASSERT_TRUE(fabric.RunUntil([&] { return s.call.posts != 0; }, 2000));
    ASSERT_EQ(s.call.dcb.DCbRetCode, 0);
    s.port = static_cast<KyCb*>(s.call.dcb.DCbPort);
    s.Arm();
  }
  ASSERT_EQ(listen.dcb.DCbRetCode, 0);
  KyCb* master = static_cast<KyCb*>(listen.dcb.DCbPort);
  ASSERT_TRUE(fabric.RunUntil([&] { return a->stack.multiFps == nullptr; }, 3000));

  // One record; c loses its second data packet and asks for it again.
  int dataToC = 0;
  fabric.filter = [&](int from, int to, const u8* p) {
    if (from != a->index || to != c->index || p[7] != K2BcCmdMultiData) return true;
    return (p[1] & KxPacTyRetrans) || ++dataToC != 2;
  };
  SendBuf data(Pattern(6000, 5));
  TestDcb tx;
  tx.dcb.DCbCmd = DCB_CMD_SEND;
  tx.dcb.DCbPort = master;
  tx.dcb.DCbBuffer = data.Data();
  tx.dcb.DCbBufLen = 6000;
  a->Submit(&tx);
  ASSERT_TRUE(fabric.RunUntil(
      [&] { return tx.posts && students[0].records && students[1].records; }, 3000));
  fabric.Run(100);

  // A stranger's acknowledgement and an unknown multi-session command reach
  // the master; the stranger also tries to hang b up.
  Node* stranger = fabric.Add(0x66);
  std::vector<u8> p(KX_PAC_LONG_HDR + 2, 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = 0xA3;
  K2SetU16(p.data(), 3, 2);
  p[10] = kNet;
  p[11] = static_cast<u8>(master->KyPort);
  std::memcpy(&p[12], a->station, 6);
  p[18] = kNet;
  p[19] = 9;
  std::memcpy(&p[20], stranger->station, 6);
  for (u8 command : {K2BcCmdMultiAck, static_cast<u8>(0xFB)}) {
    p[7] = command;
    fabric.Inject(a, p.data(), static_cast<u32>(p.size()));
  }
  InjectControl(stranger, 9, b, static_cast<u8>(students[0].port->KyPort), K2BcCmdHangUp);
  // A repeated call answer at a member already in session.
  InjectControl(a, static_cast<u8>(master->KyPort), b, static_cast<u8>(students[0].port->KyPort),
                K2BcCmdCallAnswer);

  // c leaves.
  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = students[1].port;
  c->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return K2xMultiUsers(master) == 1; }, 500));

  const std::string want[] = {
      // Resources of the master and of a member.
      "\r\nMULTISESSION: MaxRecv Rec size=10000 ",
      "\r\nSend packet size = 1400 ",
      "\r\nTimeout = 9 ",
      "\r\nMax configured users: 10 ",
      "\r\nCallers will ACK each ",
      "\r\nAck Cache size ",
      " Session type=0 ",
      // Members joining.
      "\r\nPort: ",
      "\r\nK2xFindNewUserEntry: OurMUltiID:",
      "  :Now users=2",
      "\r\nWaiting to recv packet no=",
      "\r\nCounterKtlAddr=",
      "\r\n!CounterKtlAddr:",
      " From Addr:",
      "\r\nIts a New student.",
      "\r\nK2SpdUpNextPacketNumber=",
      " Session Already established.",
      "[mu start",
      " mu] ",
      " STATE=2",
      // Configuration and data.
      "\r\nMakeMultiConfigPacket!!!   ",
      " Ack Each= ",
      " Ack CacheSize= ",
      "\r\nKtlID=",
      " Waiting for SeqNo : ",
      "   K2xSendMaybeMulti: Sending ",
      " SendOfs=",
      "\r\nBcSent=1 ",
      " Used MultiTimo=",
      "AckOk ",
      "AckTo ",
      "NeedAck ",
      "\r\nK2pRecvMultiUser: SeqNo 0x",
      "Multiuser packet received to: ",
      "\r\nI have now seen seq=",
      "resendno = ",
      "\r\nOld number of users :",
      " OurMUltiID:",
      "\r\nAck Each=",
      "\r\nUsers=2  ",
      " found Indx=1  ",
      "\r\nSQSQLast packet received. Len=6000  ",
      "\r\nSQSQ Counter=1  ",
      // Acknowledgements, the lost packet and its resend.
      "\r\n ACK SeqNo ",
      " BCAck ",
      " SDAck ",
      " Ack/Nak ok ",
      "Cache packet ",
      "New hole found! Previous: ",
      " AlreadyResent? wanted=",
      " lastseqno=",
      " lastresendno=",
      "\r\nIndex=",
      " seqno=",
      " sendno=",
      "Resend as BC/MU",
      "Is ",
      "Yes. ",
      "Recursion! ",
      " Old record arrived. We expect ",
      // Flush.
      "\r\nK2xMultiFlushBegin ",
      "NewFlushState = 1 ",
      " Flush begun\r\n",
      // Packet-size test of the members, both phases.
      "\r\nmFPS: K2MadPacSize = ",
      "\r\nmFPS:Already testing.",
      "\r\nmFPS: Start finding packet size for user=0 ",
      " KtlAddr=",
      "\r\nmFPS: Now testing with packet size= ",
      "\r\nmFPS:Post. rc=00",
      " Testing State=1",
      " Testing KtlAddr=",
      "\r\nmFPS:K2xMultiFpsTestEnd. State=0",
      " return packets.",
      "\r\nmFPS: Session test ended. Size=1400",
      "\r\nmFPS: Broadcast test start.",
      "\r\nmFPS: Broadcast test ended. Size=1400",
      "\r\nmFPS: Broadcast will do the Job.",
      "\r\nmFPS: User packet size now finally set to =1400 ",
      "\r\nmFPS:K2xFindMinMultiUserPacketSize=",
      "\r\nFPS:RemoveFps ",
      // Strangers, a repeated answer, a member leaving.
      "\r\nK2xFindMultiUserInPort2: NOT found",
      " Multi Ack/Nak from unknown address, ignored!\r\n",
      "\r\nBAD MULTIUSER CMD: FB ",
      "\r\nHang up denied since from KTL address is wrong.",
      " STATE=4",
      " Session already.",
      "\r\nEraseMultiUser: KtlAddr: ",
      "[mu stop",
      "\r\nNow only 1 users. ",
  };
  std::string trace = Trace();
  for (const auto& line : want) EXPECT_NE(trace.find(line), std::string::npos) << line;
}

TEST_F(Ktl2Trace, SessionLifeIsTraced) {
  Session s;
  ASSERT_TRUE(Connect(fabric, a, b, s));
  u16 aPort = s.aPort->KyPort;

  // One record, a receive on the far side and a cancel that finds nothing.
  std::vector<u8> rbuf(1000);
  TestDcb rd;
  rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
  rd.dcb.DCbPort = s.bPort;
  rd.dcb.DCbBuffer = rbuf.data();
  rd.dcb.DCbBufLen = static_cast<u16>(rbuf.size());
  b->Submit(&rd);
  SendBuf data(Pattern(300, 3));
  TestDcb tx;
  tx.dcb.DCbCmd = DCB_CMD_SEND;
  tx.dcb.DCbPort = s.aPort;
  tx.dcb.DCbBuffer = data.Data();
  tx.dcb.DCbBufLen = 300;
  a->Submit(&tx);
  ASSERT_TRUE(fabric.RunUntil([&] { return tx.posts && rd.posts; }, 1000));
  TestDcb cancel;
  cancel.dcb.DCbCmd = DCB_CMD_CANCEL;
  cancel.dcb.DCbBuffer = &tx.dcb;
  EXPECT_EQ(a->Submit(&cancel), KTLRC_CANCEL_NOT_FOUND);
  // A repeated call answer and an unknown command at a port in session.
  u8 bPortNo = static_cast<u8>(s.bPort->KyPort);
  InjectControl(b, bPortNo, a, static_cast<u8>(aPort), K2BcCmdCallAnswer);
  InjectControl(b, bPortNo, a, static_cast<u8>(aPort), 0xE5);
  // A negative acknowledgement naming a record that was never sent.
  std::vector<u8> nak(KX_PAC_LONG_HDR, 0);
  nak[0] = KX_PAC_MAGIC;
  nak[1] = KxPacTyLongHdr | KxPacTySession | KxPacTyAck;
  nak[7] = 0x42;
  nak[10] = kNet;
  nak[11] = static_cast<u8>(aPort);
  std::memcpy(&nak[12], a->station, 6);
  nak[18] = kNet;
  nak[19] = bPortNo;
  std::memcpy(&nak[20], b->station, 6);
  fabric.Inject(a, nak.data(), static_cast<u32>(nak.size()));

  TestDcb h;
  h.dcb.DCbCmd = DCB_CMD_HANGUP;
  h.dcb.DCbPort = s.aPort;
  a->Submit(&h);
  ASSERT_TRUE(fabric.RunUntil([&] { return h.posts != 0; }, 500));

  char port[64];
  std::snprintf(port, sizeof(port), " HANGING UP Port=%02X;", aPort);
  char closing[64];
  std::snprintf(closing, sizeof(closing), "\r\nClosing Port %02X\r\n", aPort);
  const std::string want[] = {
      "  New Port=",
      " calling ",
      "  SendStatus=0",
      " CANCEL ",
      " NOT FOUND NOT CANCELED ",
      port,
      "\r\nPackets Received : ",
      "\r\nRecords received : ",
      "  and sent : 1",
      "\r\nBytes sent       : ",
      closing,
      " Rc=0A",
      "\r\n[p",
      "\r\np]",
      " C:Exit Hangup ALL ",
      " pPac->K2SpdUpSafeLine : ",
      "\r\nnow STATE = SESSION ",
      " Cmd=F4",
      " SndOfs=0000",
      " Last pac. sndstatus=2",
      " Timo Set=",
      "\r\nAc PT=",
      " New BT",
      " PostTick=",
      " cK2pBcSessCon type=0",
      " cK2pBcSessCon type=1",
      " STATE=2",
      " STATE=4",
      "\r\nDUPLICATE call name returned. Session already in progress with sombody else.",
      " *BROADCAST command NOT found *",
      " NAK packet with wrong Seq.number. Curr seq #:01",
      " and NAK contained 42",
  };
  std::string trace = Trace();
  for (const auto& line : want) EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace ktl2_trace_test
