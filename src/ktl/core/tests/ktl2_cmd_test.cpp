// Level-2 commands and the sender's arithmetic: packet offsets, the
// acknowledgement time-out, name registration and the procedure port.
#include <gtest/gtest.h>

#include "ktl/core/tests/ktl2_fabric.hpp"

namespace ktl2_cmd_test {

using namespace ktl2test;

TEST(Ktl2Send, LastPacketOffset) {
  struct Case {
    u16 length, data, last;
  };
  for (Case c : {Case{1000, 474, 948}, Case{948, 474, 474}, Case{474, 474, 0}, Case{0, 474, 0},
                 Case{1, 486, 0}, Case{65535, 486, 65124}}) {
    KyCb port{};
    port.KyMaxData = c.data;
    DCB dcb{};
    dcb.DCbBufLen = c.length;
    K2xCalcLastOffset(&port, &dcb);
    EXPECT_EQ(DcbGetU16(&dcb, DCB_POS_SEND_OFS), c.last) << c.length << "/" << c.data;
  }
}

TEST(Ktl2Send, AcknowledgementTimeOutFollowsTheLineRate) {
  struct Case {
    u16 lineSpeed;
    u16 length;
    u8 noRetrans;
    u16 minTimo, maxTimo;
    u16 expected;
  };
  // 40 bytes/tick: rate band 34..180; T = 50, t = 100, +25%.
  for (Case c :
       {Case{40, 2000, 0, 0, 0, 125}, Case{40, 2000, 1, 0, 0, 1800}, Case{2000, 1000, 0, 0, 0, 6},
        Case{40, 2000, 0, 0, 110, 110}, Case{2000, 1000, 0, 30, 0, 30}}) {
    GlopMain g{};
    g.MINTIMEOUT = c.minTimo;
    g.MAXTIMEOUT = c.maxTimo;
    Ktl2Stack stack;
    stack.glop = &g;
    KyCb port{};
    port.KyLineSpeed = c.lineSpeed;
    port.KyNoRetrans = c.noRetrans;
    DCB dcb{};
    dcb.DCbBufLen = c.length;
    port.KyDcbQueue = &dcb;
    EXPECT_EQ(K2xSendStartTimeOut(&stack, &port, &dcb), nullptr);
    EXPECT_EQ(port.KyTimo, c.expected) << c.lineSpeed << " " << c.length;
    EXPECT_EQ(port.KyOldDcb, &dcb);
    EXPECT_EQ(port.KyMsgNo, 1);
    EXPECT_EQ(DcbGetU8(&dcb, DCB_POS_SEND_STATUS), 3);
  }
}

class Ktl2Cmd : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fabric.Add(0x0A);
    b = fabric.Add(0x0B);
  }
  Fabric fabric{3};
  Node* a = nullptr;
  Node* b = nullptr;
};

TEST_F(Ktl2Cmd, SimpleCommandResults) {
  TestDcb specific;
  specific.dcb.DCbCmd = DCB_CMD_LISTEN_SPECIFIC;
  specific.dcb.DCbLocalName = Name("A-NAME");
  EXPECT_EQ(a->Submit(&specific), KTLRC_BAD_LISTEN_NAME);
  EXPECT_EQ(a->PortsInUse(), 1u);

  TestDcb same;
  same.dcb.DCbCmd = DCB_CMD_HANGUP_SAME_NET;
  same.dcb.DCbBufLen = kNet;
  EXPECT_EQ(a->Submit(&same), KTLRC_NO_SESSION_ON_NET);

  TestDcb unknown;
  unknown.dcb.DCbCmd = 0x42;
  EXPECT_EQ(a->Submit(&unknown), KTLRC_INVALID_COMMAND);
  EXPECT_EQ(unknown.posts, 0);

  TestDcb del;
  del.dcb.DCbCmd = DCB_CMD_DELETE_NAME;
  del.dcb.DCbLocalName = Name("NOPE");
  EXPECT_EQ(a->Submit(&del), KTLRC_NAME_NOT_FOUND);
}

// DELETE NAME finds the name as registration and look-ups do, letters
// without regard to case; another name stays.
TEST_F(Ktl2Cmd, DeleteNameMatchesLettersWithoutRegardToCase) {
  a->AddName("VM");
  a->AddName("VMX");
  TestDcb del;
  del.dcb.DCbCmd = DCB_CMD_DELETE_NAME;
  del.dcb.DCbLocalName = Name("vm");
  EXPECT_EQ(a->Submit(&del), KTLRC_OK);
  TestDcb again;
  again.dcb.DCbCmd = DCB_CMD_DELETE_NAME;
  again.dcb.DCbLocalName = Name("VM");
  EXPECT_EQ(a->Submit(&again), KTLRC_NAME_NOT_FOUND);
  TestDcb other;
  other.dcb.DCbCmd = DCB_CMD_DELETE_NAME;
  other.dcb.DCbLocalName = Name("vmx");
  EXPECT_EQ(a->Submit(&other), KTLRC_OK);
}

TEST_F(Ktl2Cmd, ExecuteProcRegistersAndASecondSubmitRemovesIt) {
  TestDcb proc;
  proc.dcb.DCbCmd = DCB_CMD_EXECUTE_PROC;
  DcbSetU8(&proc.dcb, DCB_POS_PROC_RPCID, 0x50);
  DcbSetU16(&proc.dcb, DCB_POS_PROC_TIMER, 0xFFFF);
  u32 calls = 0;
  proc.onPost = [&](TestDcb* t) {
    ++calls;
    // Answer by rewriting the request: four bytes of data.
    u8* p = static_cast<u8*>(t->dcb.DCbBuffer);
    K2SetU16(p, 3, 4);
    std::memcpy(p + 28, "OKAY", 2);
  };
  EXPECT_EQ(b->Submit(&proc), KTLRC_PENDING);
  std::vector<u8> req(200, 0);
  req[1] = 0x81;
  K2SetU16(req.data(), 3, 6);
  req[10] = kNet;
  std::memcpy(&req[12], b->station, 6);
  req[KTL_RPC_ID_POS] = 0x50;
  TestDcb call;
  call.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  call.dcb.DCbBuffer = req.data();
  DcbSetU16(&call.dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&call.dcb, DCB_POS_RPC_TIMEOUT, 9);
  DcbSetU8(&call.dcb, DCB_POS_RPC_TRIES, 3);
  DcbSetU16(&call.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
  a->Submit(&call);
  ASSERT_TRUE(fabric.RunUntil([&] { return call.posts != 0; }, 100));
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(DcbGetU16(&call.dcb, DCB_POS_ANSWERS_RECEIVED), 1u);
  EXPECT_EQ(call.dcb.DCbBufLen, 32u + 30u);  // request and the 30-byte answer
  // A second submit removes the procedure: no more answers.
  proc.posts = 0;
  EXPECT_EQ(b->Submit(&proc), KTLRC_CANCELLED);
  EXPECT_EQ(proc.posts, 0);
  TestDcb again = TestDcb{};
  again.dcb = call.dcb;
  again.dcb.DCbBufLen = 0;
  a->Submit(&again);
  ASSERT_TRUE(fabric.RunUntil([&] { return again.posts != 0; }, 100));
  EXPECT_EQ(DcbGetU16(&again.dcb, DCB_POS_ANSWERS_RECEIVED), 0u);
  EXPECT_EQ(calls, 1u);
}

TEST_F(Ktl2Cmd, AddNameRegistersAfterFiveQueriesOrMeetsTheOwner) {
  TestDcb add;
  add.dcb.DCbCmd = DCB_CMD_ADD_NAME;
  add.dcb.DCbLocalName = Name("FRESH");
  u32 queries = 0;
  fabric.tap = [&](int, const u8* p) {
    if (!(p[1] & KxPacTySession) && p[7] == K2BcCmdNameQuery) ++queries;
  };
  a->Submit(&add);
  ASSERT_TRUE(fabric.RunUntil([&] { return add.posts != 0; }, 100));
  EXPECT_EQ(add.dcb.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(queries, 5u);
  EXPECT_TRUE(K2xNameRegistered(&a->stack, Name("FRESH").KtlNameBytes));
  // The same name again on this station: 13. On another station: 22.
  TestDcb again;
  again.dcb = add.dcb;
  a->Submit(&again);
  ASSERT_TRUE(fabric.RunUntil([&] { return again.posts != 0; }, 100));
  EXPECT_EQ(again.dcb.DCbRetCode, KTLRC_NAME_REGISTERED);
  TestDcb other;
  other.dcb.DCbCmd = DCB_CMD_ADD_NAME;
  other.dcb.DCbLocalName = Name("FRESH");
  b->Submit(&other);
  ASSERT_TRUE(fabric.RunUntil([&] { return other.posts != 0; }, 100));
  EXPECT_EQ(other.dcb.DCbRetCode, KTLRC_NAME_IN_USE);
  EXPECT_EQ(b->PortsInUse(), 1u);
}

TEST_F(Ktl2Cmd, FindNameAnswersWithTheMatchingNames) {
  b->AddName("SERVER-ONE");
  b->AddName("SERVER-TWO");
  b->AddName("OTHER");
  b->glop.K2MaModule = 2;  // a station whose names may be searched partially
  // Search "SERVER" (6 bytes) with room for two answer names.
  std::vector<u8> req(2 * (26 + 6 + 32 * 3) + 64, 0);
  req[1] = 0x81;
  K2SetU16(req.data(), 3, 6 + 32 * 3);
  req[10] = kNet;
  std::memcpy(&req[12], b->station, 6);
  req[KTL_RPC_ID_POS] = K2PROCID;
  req[KTL_RPC_SUBID_POS] = 1;
  K2SetU16(req.data(), KTL_RPC_LEN_POS, 6);
  K2SetU16(req.data(), KTL_RPC_FLAGS_POS, 0x0002);
  std::memcpy(&req[32], Name("SERVER").KtlNameBytes, 32);
  TestDcb call;
  call.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  call.dcb.DCbBuffer = req.data();
  DcbSetU16(&call.dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&call.dcb, DCB_POS_RPC_TIMEOUT, 9);
  DcbSetU8(&call.dcb, DCB_POS_RPC_TRIES, 1);
  DcbSetU16(&call.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
  a->Submit(&call);
  ASSERT_TRUE(fabric.RunUntil([&] { return call.posts != 0; }, 100));
  ASSERT_EQ(DcbGetU16(&call.dcb, DCB_POS_ANSWERS_RECEIVED), 1u);
  const u8* answer = req.data() + 26 + 6 + 96;
  EXPECT_EQ(0, std::memcmp(answer + 32 + 32, Name("SERVER-ONE").KtlNameBytes, 32));
  EXPECT_EQ(0, std::memcmp(answer + 32 + 64, Name("SERVER-TWO").KtlNameBytes, 32));
}

// The encryption commands against a stand-in encryption layer.
namespace kelfake {
u8 inited = 0;
u32 lastHandle = 0;
u32 removeResult = 0;
u8 initResult = 1;
u8 Initialised() {
  return inited;
}
void SetInitialised(u8 on) {
  inited = on;
}
u8 GetStatus(u8*, u8* status, u16) {
  u32 own = 0x1234;
  std::memcpy(status + K2_CRYPT_STATUS_OWN_HANDLE, &own, 4);
  return 0xFF;
}
u32 Ktl304(u32 handle, u8*) {
  lastHandle = handle;
  return 0;
}
u32 KeyRemove(u32 handle) {
  lastHandle = handle;
  return removeResult;
}
u32 Rand(void*, u8* buffer, u32 length) {
  std::memset(buffer, 0xAB, length);
  return 1;
}
u8 ConfigSet(u8*, u16) {
  return 1;
}
u8 Init() {
  return initResult;
}
}  // namespace kelfake

TEST_F(Ktl2Cmd, CryptCommands) {
  K2Encryption& e = a->stack.enc;
  e.initialised = kelfake::Initialised;
  e.setInitialised = kelfake::SetInitialised;
  e.getStatus = kelfake::GetStatus;
  e.ktl304 = kelfake::Ktl304;
  e.keyRemove = kelfake::KeyRemove;
  e.configSet = kelfake::ConfigSet;
  e.init = kelfake::Init;
  kelfake::inited = 0;
  std::vector<u8> buf(200, 0x11);
  auto run = [&](u8 cmd, u8 flags, u16 length, void* port = nullptr, u32 handle = 0) {
    TestDcb t;
    t.dcb.DCbCmd = cmd;
    DcbSetU8(&t.dcb, 9, flags);
    t.dcb.DCbBuffer = buf.data();
    t.dcb.DCbBufLen = length;
    t.dcb.DCbPort = port;
    DcbSetU32(&t.dcb, 18, handle);
    u8 rc = a->Submit(&t);
    EXPECT_EQ(t.posts, 1);
    return rc;
  };
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0, 100), KTLRC_BAD_BUFFER);
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x64, 16), KTLRC_KEL_NOT_INITIALISED);
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0, 128, nullptr, 300), KTLRC_KEL_NOT_INITIALISED);
  // A configuration set starts the layer; a failed start leaves it off.
  kelfake::initResult = 0;
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x61, 16), KTLRC_KEL_NOT_INITIALISED);
  EXPECT_EQ(kelfake::inited, 0);
  kelfake::initResult = 1;
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x61, 16), KTLRC_OK);
  EXPECT_EQ(kelfake::inited, 1);
  // Random bytes: only with the layer's random pool.
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x64, 16), KTLRC_KEL_RANDOM);
  e.randQ1 = kelfake::Rand;
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x64, 16), KTLRC_OK);
  EXPECT_EQ(buf[15], 0xAB);
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x65, 16), KTLRC_INVALID_COMMAND);
  // Status of a key handle, and of a port through its own handle.
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0, 128, nullptr, 100), KTLRC_INVALID_SESSION);
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0, 128, nullptr, 300), KTLRC_OK);
  EXPECT_EQ(kelfake::lastHandle, 300u);
  Session s;
  ASSERT_TRUE(Connect(fabric, a, b, s));
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0, 128, s.aPort), KTLRC_OK);
  EXPECT_EQ(kelfake::lastHandle, 0x1234u);
  kelfake::lastHandle = 0;
  EXPECT_EQ(run(DCB_CMD_CRYPT_STATUS, 0x02, 128, s.aPort), KTLRC_OK);  // port status only
  EXPECT_EQ(kelfake::lastHandle, 0u);
  // Key removal results.
  struct Kill {
    u32 result;
    u8 code;
  };
  for (Kill k : {Kill{0, 0}, Kill{669, KTLRC_PORT_CLOSING}, Kill{642, KTLRC_INVALID_SESSION},
                 Kill{77, 77}, Kill{700, KTLRC_KEL_RANDOM}}) {
    kelfake::removeResult = k.result;
    EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x80, 0, nullptr, 0x500), k.code) << k.result;
  }
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x80, 0, nullptr, 0x20), KTLRC_INVALID_SESSION);
  kelfake::removeResult = 0;
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x81, 0, s.aPort), KTLRC_OK);
  EXPECT_EQ(kelfake::lastHandle, 0x1234u);
  EXPECT_EQ(run(DCB_CMD_CRYPT_CONNECT, 0x90, 0), KTLRC_INVALID_COMMAND);
}

TEST(Ktl2Filter, StationFilter) {
  GlopMain g{};
  const u8 station[6] = {0x02, 0, 0, 0, 0, 0x42};
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_NB, station, 0, 0), 1);  // no filter
  // 192.168.1.20 as stored (network order) is listed as 20.1.168.192.
  u8 list[12] = {0x02, 0, 0, 0, 0, 0x42, 20, 1, 168, 192, 0, 0};
  g.StationFilter = list;
  g.StationFilterCount = 2;
  const u8 ip[4] = {192, 168, 1, 20};
  u32 ipv4;
  std::memcpy(&ipv4, ip, 4);
  const u8 other[6] = {0x02, 0, 0, 0, 0, 0x43};
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_NB, station, 0, 0), 1);
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_IPX, other, 0, 0), 0);
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_TCPIP, other, 1, ipv4), 1);
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_TCP, other, 1, ipv4 + 1), 0);
  // A TCP/IP station missing from the address table is refused before the
  // list is searched.
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_TCPIP, station, 0, 0), 0);
  EXPECT_EQ(K2CheckStationFilter(&g, KTL_PROT_MEMORY, other, 0, 0), 1);
}

}  // namespace ktl2_cmd_test
