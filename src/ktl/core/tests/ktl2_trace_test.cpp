// Level 2 writes its session events to the trace log: a short session with
// the file copy of the trace on leaves the expected lines behind.
#include <gtest/gtest.h>

#include <string>

#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/ktl2_fabric.hpp"

using namespace ktl2test;

namespace {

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
  Fabric fabric{77};
  Node* a = nullptr;
  Node* b = nullptr;
};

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
  };
  std::string trace = Trace();
  for (const auto& line : want) EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
