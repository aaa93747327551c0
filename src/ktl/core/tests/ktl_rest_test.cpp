// Port facts of the current stack (retransmissions, line speed, feature
// bits), the name-server record converter and trace line, the name hooks of
// ADD NAME and DELETE NAME, and level 2's guard against a closed stack.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/tests/core_test_env.hpp"

namespace ktl_rest_test {

using Bytes = std::vector<u8>;

// The trace decoder reads the request header and the first record at these
// positions of the memory form.
static_assert(offsetof(K2QnsHdr, request) == 2);
static_assert(offsetof(K2QnsRec, key) == 0);
static_assert(offsetof(K2QnsRec, name) == 8);

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

KtlName Name(const char* text) {
  KtlName n;
  std::memset(n.KtlNameBytes, ' ', 32);
  std::memcpy(n.KtlNameBytes, text, std::strlen(text));
  return n;
}

const u8 kKey[8] = {0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// A level-2 procedure call carrying a name-server request with one record
// (memory form).
Bytes QnsPacket(u8 request) {
  Bytes p(KX_PAC_LONG_HDR + K2QNS_MEM_HDR + K2QNS_MEM_REC, 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = p[2] = KxPacTyLongHdr | KxPacTyLast;
  Put16(&p[3], K2QNS_MEM_HDR + K2QNS_MEM_REC);
  p[7] = 0xF7;
  p[10] = 3;
  p[11] = KTL_PORT_NAMESERVICE;
  auto* hdr = reinterpret_cast<K2QnsHdr*>(&p[KX_PAC_LONG_HDR]);
  hdr->rpcId = K2PROCID;
  hdr->subId = K2QNS_SUBID;
  hdr->request = request;
  hdr->one = 1;
  hdr->minutes = 17;
  hdr->time = 0x01020304;
  hdr->count = 1;
  auto* rec = reinterpret_cast<K2QnsRec*>(&p[KX_PAC_LONG_HDR + K2QNS_MEM_HDR]);
  std::memcpy(rec->key, kKey, 8);
  std::memcpy(rec->name, Name("ALPHA").KtlNameBytes, 32);
  rec->addr = KtlAddr{3, 1, {0xA0, 1, 2, 3, 4, 5}};
  rec->protocol = KTL_PROT_TCPIP;
  rec->ipv4[0] = 10;
  rec->ipv4[3] = 7;
  rec->port = 6502;
  rec->isPublic = 1;
  return p;
}

// ---------------------------------------------------------------------------
// Name-server trace line

class RestTraceTest : public CoreTest {
 protected:
  template <typename F>
  std::string Lines(F f) {
    size_t before = Trace().size();
    f();
    return Trace().substr(before);
  }
};

TEST_F(RestTraceTest, NameServerLineMasksTheKeyAndNamesTheRecord) {
  struct Case {
    u8 request;
    const char* want;
  } cases[] = {{K2QNS_ADD, " Ky Name Service QNS:ADD pw=******** Name= T=0 'ALPHA'"},
               {K2QNS_GET, " QNS:GET pw=******** Name= T=0 'ALPHA'"},
               {K2QNS_DELETE, " QNS:DEL pw=******** Name= T=0 'ALPHA'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Bytes p = QnsPacket(c.request);
    std::string got = Lines([&] { DbugSRtraceSnd(p.data()); });
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // Neither the key bytes nor any part of their hex form reach the trace.
    EXPECT_EQ(got.find("5A11"), std::string::npos) << got;
    EXPECT_EQ(got.find("2233"), std::string::npos) << got;
  }
  // Another operation writes nothing after the service name.
  Bytes other = QnsPacket(7);
  std::string got = Lines([&] { DbugSRtraceSnd(other.data()); });
  EXPECT_NE(got.find(" Ky Name Service L"), std::string::npos) << got;
  EXPECT_EQ(got.find("pw="), std::string::npos) << got;
}

// ---------------------------------------------------------------------------
// A stack with level 2 (or levels 2 and 3) on manual ticks.

std::vector<std::pair<std::string, u8>>* g_names = nullptr;

class RestStackTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::memset(static_cast<void*>(&glop_), 0, sizeof glop_);
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 16;
    glop_.PortTable = ports_.data();
    glop_.PortCount = static_cast<u16>(ports_.size());
    g_names = &seen_;
  }
  void TearDown() override {
    if (open_) {
      glop_.QnsState = nullptr;  // a client of the test's own, not the heap's
      KtlClose();
    }
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    KtlStackSetManualTicks(KtlDefaultStack(), false);
    g_names = nullptr;
    CoreTest::TearDown();
  }
  void Open(const KtlLevel2Ops* ops) {
    KtlStackSetLevel2(KtlDefaultStack(), ops);
    KtlStackSetManualTicks(KtlDefaultStack(), true);
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
    open_ = true;
  }
  // Submits and ticks until the block is posted.
  bool Run(DCB* dcb) {
    dcb->DCbPostRoutine = [](DCB*) {};
    KtlSubmit(dcb);
    for (int i = 0; i < 200 && dcb->DCbRetCode == 0xFF; ++i) KtlStackTick(KtlDefaultStack(), 1);
    return dcb->DCbRetCode != 0xFF;
  }
  KyCb* SessionPort(u32 index, u16 number) {
    KyCb* p = &ports_[index];
    p->KyPort = number;
    p->KyState = K2ST_SESSION;
    return p;
  }

  GlopMain glop_{};
  std::vector<KyCb> ports_ = std::vector<KyCb>(16);
  u8 names_[16 * KTL_NAME_ENTRY_LEN] = {};
  bool open_ = false;
  std::vector<std::pair<std::string, u8>> seen_;
};

const KtlLevel2Ops* Level2WithNameRecorder() {
  static const KtlLevel2Ops ops = [] {
    KtlLevel2Ops o = *Ktl2CoreOps();
    o.stationName = [](KtlStack*, const u8* name, u8 inserted) {
      g_names->emplace_back(std::string(reinterpret_cast<const char*>(name), 32), inserted);
    };
    return o;
  }();
  return &ops;
}

// ---------------------------------------------------------------------------
// Level 2 after the close

TEST_F(RestStackTest, Level2HooksIgnoreAClosedStack) {
  Open(Ktl2CoreOps());
  KtlStack* s = KtlDefaultStack();
  ASSERT_NE(Ktl2Of(s), nullptr);
  KtlClose();
  open_ = false;
  ASSERT_EQ(s->l2State, nullptr) << "the close leaves no level-2 state behind";
  // The service thread and the timer may still hand work over: none of it
  // reaches the freed level 2.
  Bytes session = QnsPacket(K2QNS_ADD);
  session[1] = session[2] = KxPacTyLongHdr | KxPacTySession | KxPacTyLast;
  session[11] = 5;
  Bytes broadcast = QnsPacket(K2QNS_ADD);
  const KtlLevel2Ops* ops = Ktl2CoreOps();
  ops->recvUserPort(s, nullptr, session.data());
  ops->recvBroadcast(s, nullptr, broadcast.data());
  ops->sendEmptyPost(s, nullptr);
  ops->timerPorts(s);
  ops->timeOutPort(s, &ports_[0]);
  ops->adjustLineSpeed(s);
  DCB d{};
  d.DCbCmd = DCB_CMD_ADD_NAME;
  ops->command(s, &d);
  EXPECT_EQ(d.DCbRetCode, KTLRC_INVALID_COMMAND);
}

// ---------------------------------------------------------------------------
// Retransmissions and line speed

TEST_F(RestStackTest, DisableRetransmissionsReachesTheLevel2Port) {
  Open(Ktl2CoreOps());
  DCB none{};
  EXPECT_EQ(KtlDisableRetransmissions(&none), 0);

  KyCb* port = SessionPort(3, 7);
  DCB d{};
  d.DCbPort = port;
  EXPECT_EQ(KtlRetransmissionsDisabled(&d), 0);
  EXPECT_EQ(KtlDisableRetransmissions(&d), 1);
  EXPECT_EQ(port->KyNoRetrans, 1);
  EXPECT_EQ(KtlRetransmissionsDisabled(&d), 1);

  // A stream block names its stream: the flag goes to the level-2 port below
  // it, and the stream entry is left as it was.
  KyCb* below = SessionPort(4, 8);
  K3StreamEntry stream{};
  stream.port = 1500;
  stream.l2Port = below;
  K3StreamEntry before = stream;
  d.DCbPort = &stream;
  EXPECT_EQ(KtlRetransmissionsDisabled(&d), 0);
  EXPECT_EQ(KtlDisableRetransmissions(&d), 1);
  EXPECT_EQ(below->KyNoRetrans, 1);
  EXPECT_EQ(KtlRetransmissionsDisabled(&d), 1);
  EXPECT_EQ(std::memcmp(&stream, &before, sizeof stream), 0);
  // A stream without a level-2 port has nothing to stop.
  stream.l2Port = nullptr;
  EXPECT_EQ(KtlDisableRetransmissions(&d), 0);
}

TEST_F(RestStackTest, LineSpeedOfPortsAndStreams) {
  KyCb port{};
  port.KyPort = 9;
  struct Case {
    u32 bytes, ticks, want;
  } cases[] = {
      {0, 0, 1},         // nothing measured
      {3600, 2, 32400},  // 1800 bytes a tick, 18 ticks a second
      {5, 10, 1},        // below one byte a tick
      {100, 0, 1800},    // bytes without ticks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    port.KyTotBytes = c.bytes;
    port.KyTotTicks = c.ticks;
    EXPECT_EQ(K3HlpGetLineSpeed(&port), c.want);
  }
  K3StreamEntry stream{};
  stream.port = 1024;
  stream.l2Port = &port;
  port.KyTotBytes = 3600;
  port.KyTotTicks = 2;
  EXPECT_EQ(K3HlpGetLineSpeed(&stream), 32400u);
  stream.l2Port = nullptr;
  EXPECT_EQ(K3HlpGetLineSpeed(&stream), 1u);
  EXPECT_EQ(K3HlpGetLineSpeed(nullptr), 1u);
}

TEST_F(RestStackTest, MinuteResetKeepsTheAverageOfSessionPorts) {
  Open(Ktl2CoreOps());
  KyCb* measured = SessionPort(5, 0x21);
  measured->KyTotBytes = 7200;
  measured->KyTotTicks = 10;
  KyCb* idle = SessionPort(6, 0x22);
  idle->KyTotBytes = 500;
  KyCb* notInSession = &ports_[7];
  notInSession->KyPort = 0x23;
  notInSession->KyState = 2;
  notInSession->KyTotBytes = 900;
  notInSession->KyTotTicks = 3;

  size_t before = Trace().size();
  // The level-2 hooks run the reset at the end of each transport minute.
  Ktl2CoreOps()->adjustLineSpeed(KtlDefaultStack());
  EXPECT_EQ(measured->KyTotBytes, 720u * 360u);
  EXPECT_EQ(measured->KyTotTicks, 360u);
  EXPECT_EQ(K3HlpGetLineSpeed(measured), 720u * 18u) << "the speed itself is kept";
  EXPECT_EQ(idle->KyTotBytes, 500u);
  EXPECT_EQ(idle->KyTotTicks, 0u);
  EXPECT_EQ(notInSession->KyTotBytes, 900u);
  EXPECT_EQ(notInSession->KyTotTicks, 3u);
  std::string got = Trace().substr(before);
  EXPECT_NE(got.find("\r\nLinespeed reset on port(21) to 12960 bytes/sec "), std::string::npos)
      << got;
  EXPECT_EQ(got.find("port(22)"), std::string::npos) << got;
}

// ---------------------------------------------------------------------------
// Name hooks of ADD NAME and DELETE NAME

TEST_F(RestStackTest, AddAndDeleteNameTellTheNameHook) {
  Open(Level2WithNameRecorder());
  DCB add{};
  add.DCbCmd = DCB_CMD_ADD_NAME;
  add.DCbLocalName = Name("FRESH");
  ASSERT_TRUE(Run(&add));
  ASSERT_EQ(add.DCbRetCode, KTLRC_OK);
  std::string fresh(reinterpret_cast<const char*>(Name("FRESH").KtlNameBytes), 32);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], std::make_pair(fresh, u8{1}));

  // A name already held is not inserted again, and not announced again.
  DCB again{};
  again.DCbCmd = DCB_CMD_ADD_NAME;
  again.DCbLocalName = Name("FRESH");
  ASSERT_TRUE(Run(&again));
  EXPECT_EQ(again.DCbRetCode, KTLRC_NAME_REGISTERED);
  EXPECT_EQ(seen_.size(), 1u);

  DCB del{};
  del.DCbCmd = DCB_CMD_DELETE_NAME;
  del.DCbLocalName = Name("FRESH");
  ASSERT_TRUE(Run(&del));
  EXPECT_EQ(del.DCbRetCode, KTLRC_OK);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1], std::make_pair(fresh, u8{0})) << "told before the name is cleared";

  // A name that is not there is not announced.
  DCB missing{};
  missing.DCbCmd = DCB_CMD_DELETE_NAME;
  missing.DCbLocalName = Name("NOBODY");
  ASSERT_TRUE(Run(&missing));
  EXPECT_EQ(seen_.size(), 2u);
}

// ---------------------------------------------------------------------------
// Level 3: the name-server client learns the names, its records are
// converted and its state gives the feature bits.

class RestLevel3Test : public RestStackTest {
 protected:
  void SetUp() override {
    RestStackTest::SetUp();
    std::memset(static_cast<void*>(&qns_), 0, sizeof qns_);
  }
  K2QnsState qns_;
};

TEST_F(RestLevel3Test, AddNameRefreshesTheNameServers) {
  Open(Ktl3CoreOps());
  qns_.active = 1;
  qns_.slot[0].addr = KtlAddr{3, 1, {1, 2, 3, 4, 5, 6}};
  qns_.slot[2].addr = KtlAddr{3, 1, {1, 2, 3, 4, 5, 7}};
  glop_.QnsState = &qns_;
  glop_.QnsMinuteCountdown = 40;
  DCB add{};
  add.DCbCmd = DCB_CMD_ADD_NAME;
  add.DCbLocalName = Name("FRESH");
  ASSERT_TRUE(Run(&add));
  ASSERT_EQ(add.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(qns_.slot[0].due, 1);
  EXPECT_EQ(qns_.slot[2].due, 1);
  EXPECT_EQ(qns_.slot[1].due, 0) << "an unused slot stays as it is";
  EXPECT_EQ(qns_.regCommand, K2QNS_ADD);
}

TEST_F(RestLevel3Test, FeatureBitsFollowTheClient) {
  Open(Ktl3CoreOps());
  EXPECT_EQ(KtlGetFeatureBits(), 0) << "no client";
  glop_.QnsState = &qns_;
  struct Case {
    u8 active, running;
    u16 want;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}};
  for (const auto& c : cases) {
    qns_.active = c.active;
    qns_.threadRunning = c.running;
    EXPECT_EQ(KtlGetFeatureBits(), c.want) << int(c.active) << int(c.running);
  }
}

TEST_F(RestLevel3Test, NameServerRecordsAreConvertedOnceLevel3IsOpen) {
  K3HlpSetAlignQns(nullptr);
  Bytes mem = QnsPacket(K2QNS_GET);
  Bytes dropped = mem;
  EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, dropped.data(), 0, static_cast<u32>(dropped.size())),
            KTL_PACKET_BAD)
      << "without the converter the packet is dropped";

  Open(Ktl3CoreOps());
  const u32 wireTotal = KX_PAC_LONG_HDR + K2QNS_WIRE_HDR + K2QNS_WIRE_REC;
  Bytes wire = mem;
  ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, wire.data(), 0, static_cast<u32>(wire.size())),
            wireTotal);
  EXPECT_EQ(wire[KX_PAC_LONG_HDR], K2PROCID);
  EXPECT_EQ(wire[KX_PAC_LONG_HDR + 1], K2QNS_SUBID);
  EXPECT_EQ(std::memcmp(&wire[KX_PAC_LONG_HDR + K2QNS_WIRE_HDR], kKey, 8), 0)
      << "the record follows the packed header";

  Bytes back = wire;
  back.resize(mem.size());
  ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, back.data(), 1, static_cast<u32>(back.size())),
            static_cast<u32>(mem.size()));
  // Copies of the packed records (their fields are not aligned).
  K2QnsHdr h;
  std::memcpy(&h, &back[KX_PAC_LONG_HDR], sizeof h);
  EXPECT_EQ(h.request, K2QNS_GET);
  EXPECT_EQ(u16{h.minutes}, 17);
  EXPECT_EQ(u32{h.time}, 0x01020304u);
  EXPECT_EQ(h.count, 1);
  K2QnsRec r, want;
  std::memcpy(&r, &back[KX_PAC_LONG_HDR + K2QNS_MEM_HDR], sizeof r);
  std::memcpy(&want, &mem[KX_PAC_LONG_HDR + K2QNS_MEM_HDR], sizeof want);
  EXPECT_EQ(std::memcmp(r.key, want.key, 8), 0);
  EXPECT_EQ(std::memcmp(r.name, want.name, 32), 0);
  EXPECT_EQ(std::memcmp(&r.addr, &want.addr, 8), 0);
  EXPECT_EQ(r.protocol, want.protocol);
  EXPECT_EQ(std::memcmp(r.ipv4, want.ipv4, 4), 0);
  EXPECT_EQ(u16{r.port}, 6502);
  EXPECT_EQ(r.isPublic, 1);
}

}  // namespace ktl_rest_test
