// The level-2 procedures about nets, help and gateways: the net report, the
// gateway search and the help service of find name, and the power-on
// wake-up with its threads (which a close must not leave behind). Level 2
// alone on the test fabric with a net table of the test's, then two stacks of
// the transport core.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/ktl2_fabric.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/hlp/k3hlp_art.hpp"

namespace ktl2_rpc_test {

// ---------------------------------------------------------------------------
// Level 2 alone.

struct FakeNet {
  u8 slot;  // K2NET_OPEN or K2NET_FREE
  K2NetView view;
};
std::vector<FakeNet>* g_nets = nullptr;

u8 FakeNetAt(void*, u32 index, K2NetView* out) {
  if (!g_nets || index >= g_nets->size()) return K2NET_END;
  if ((*g_nets)[index].slot == K2NET_OPEN) *out = (*g_nets)[index].view;
  return (*g_nets)[index].slot;
}

K2NetView Net(u8 protocol, u8 status, u8 subNet, const char* gateway = nullptr) {
  K2NetView v{};
  v.protocol = protocol;
  v.status = status;
  v.subNet = subNet;
  if (gateway) {
    v.hasGateway = 1;
    std::memcpy(v.gatewayName, ktl2test::Name(gateway).KtlNameBytes, 32);
  }
  return v;
}

class Ktl2RpcNet : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fabric.Add(0x0A);
    b = fabric.Add(0x0B);
    for (ktl2test::Node* n : {a, b}) n->stack.lower.netAt = FakeNetAt;
    g_nets = &nets;
  }
  void TearDown() override { g_nets = nullptr; }

  // A procedure call (RPC 0xFF) of `from` with `dataLen` bytes after the
  // header (6-byte head, then `body`), to the local stack (net 2) or to
  // station `to`. Returns the answer's bytes after the header, empty when
  // none came.
  std::vector<u8> Call(ktl2test::Node* from, ktl2test::Node* to, u8 sub, u16 dataLen, u16 flags,
                       const std::vector<u8>& body = {}, u16 searchLen = 0) {
    std::vector<u8> req(2 * (KX_PAC_LONG_HDR + dataLen) + 64, 0);
    req[1] = 0x81;
    K2SetU16(req.data(), 3, dataLen);
    req[10] = to ? ktl2test::kNet : KTL_NET_LOCAL;
    if (to) std::memcpy(&req[12], to->station, 6);
    req[KTL_RPC_ID_POS] = K2PROCID;
    req[KTL_RPC_SUBID_POS] = sub;
    K2SetU16(req.data(), KTL_RPC_LEN_POS, searchLen);
    K2SetU16(req.data(), KTL_RPC_FLAGS_POS, flags);
    std::copy(body.begin(), body.end(), req.begin() + KTL_RPC_BODY_POS);
    ktl2test::TestDcb t;
    t.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    t.dcb.DCbBuffer = req.data();
    DcbSetU16(&t.dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&t.dcb, DCB_POS_RPC_TIMEOUT, 9);
    DcbSetU8(&t.dcb, DCB_POS_RPC_TRIES, 1);
    DcbSetU16(&t.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
    from->Submit(&t);
    EXPECT_TRUE(fabric.RunUntil([&] { return t.posts != 0; }, 200));
    if (DcbGetU16(&t.dcb, DCB_POS_ANSWERS_RECEIVED) == 0) return {};
    const u8* answer = req.data() + KX_PAC_LONG_HDR + dataLen;
    return std::vector<u8>(answer + KX_PAC_LONG_HDR,
                           answer + KX_PAC_LONG_HDR + K2GetU16(answer, 3));
  }
  static std::vector<u8> NameBody(const char* search, u32 answerSlots) {
    std::vector<u8> body(32 * (1 + answerSlots), 0);
    std::memcpy(body.data(), ktl2test::Name(search).KtlNameBytes, 32);
    return body;
  }
  static std::string SlotText(const std::vector<u8>& answer, u32 slot) {
    const u8* p = answer.data() + 6 + 32 * slot;
    std::string s(p, p + 32);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }

  ktl2test::Fabric fabric{17};
  ktl2test::Node *a = nullptr, *b = nullptr;
  std::vector<FakeNet> nets;
};

TEST_F(Ktl2RpcNet, NetReportWalksTheOpenNets) {
  K2NetView tcp = Net(KTL_PROT_TCPIP, K0ST_SESSION, 3);
  tcp.property[0] = 0x1111;
  tcp.property[1] = 0x2222;
  tcp.packetsReceived = 70000;
  tcp.packetsSent = 12;
  nets = {{K2NET_OPEN, tcp}, {K2NET_FREE, {}}, {K2NET_OPEN, Net(KTL_PROT_UART, K0ST_POOL, 5)}};
  struct Case {
    const char* what;
    bool local;
    u16 dataLen;
    u8 start;
    u16 flags;
    u8 number, protocol, subNet;
  } cases[] = {
      {"first net", true, 22, 0, 0, 1, KTL_PROT_TCPIP, 3},
      {"after net 1 (free slot skipped)", true, 22, 1, 0, 3, KTL_PROT_UART, 5},
      {"after the last net", true, 22, 3, 4, 0, 0, 0xFF},
      {"start far beyond the table", true, 22, 200, 4, 0, 0, 0xFF},
      {"remote caller with the start index", false, 22, 2, 0, 3, KTL_PROT_UART, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = Call(a, c.local ? nullptr : b, 2, c.dataLen, 0x5555, {c.start});
    ASSERT_EQ(answer.size(), c.dataLen);
    EXPECT_EQ(K2GetU16(answer.data(), 4), c.flags);
    EXPECT_EQ(answer[6], c.number);
    EXPECT_EQ(answer[7], c.protocol);
    EXPECT_EQ(answer[9], c.subNet);
  }
  auto full = Call(a, nullptr, 2, 22, 0, {0});
  ASSERT_EQ(full.size(), 22u);
  EXPECT_EQ(full[8], K0ST_SESSION);
  EXPECT_EQ(K2GetU16(full.data(), 10), 0x1111);
  EXPECT_EQ(K2GetU16(full.data(), 12), 0x2222);
  u32 received, sent;
  std::memcpy(&received, &full[14], 4);
  std::memcpy(&sent, &full[18], 4);
  EXPECT_EQ(received, 70000u);
  EXPECT_EQ(sent, 12u);
  // A caller that brings only the head (as the wire converter delivers it)
  // starts at the first net and gets the answer flags alone.
  auto head = Call(b, a, 2, 6, 0x5555);
  ASSERT_EQ(head.size(), 6u);
  EXPECT_EQ(K2GetU16(head.data(), 4), 0u);
  // Without nets: flags 4.
  nets.clear();
  auto none = Call(a, nullptr, 2, 22, 0, {0});
  ASSERT_EQ(none.size(), 22u);
  EXPECT_EQ(K2GetU16(none.data(), 4), 4u);
  EXPECT_EQ(none[9], 0xFF);
}

TEST_F(Ktl2RpcNet, GatewaySearchListsUsableGatewaysOnce) {
  K2NetView notOut = Net(KTL_PROT_TCP, K0ST_POOL, 4, "GATE-B");
  notOut.notOutgoing = 1;
  K2NetView local = Net(KTL_PROT_TCP, K0ST_POOL, 5, "GATE-C");
  local.onlyLocal = 1;
  nets = {
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_POOL, 3, "GATE-A")},
      {K2NET_OPEN, notOut},
      {K2NET_OPEN, local},
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_SESSION, 6, "GATE-E")},  // busy
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_POOL, 7, "GATE-A")},     // same name again
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_POOL, 8, "OTHER")},
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_LISTENING, 9, "GATE-D")},
      {K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_POOL, 10)},  // no gateway name
  };
  b->AddName("GATE-A-STATION");  // station names are not searched
  auto answer = Call(a, b, 1, 6 + 32 * 4, 0x0202, NameBody("GATE", 3), 4);
  ASSERT_EQ(answer.size(), 6u + 32 * 4);
  EXPECT_EQ(SlotText(answer, 1), "GATE-A");
  EXPECT_EQ(SlotText(answer, 2), "GATE-D");
  EXPECT_EQ(answer[6 + 32 * 3], 0);  // third slot left empty
  // Room for one name: the first only.
  auto one = Call(a, b, 1, 6 + 32 * 2, 0x0202, NameBody("GATE", 1), 4);
  ASSERT_EQ(one.size(), 6u + 32 * 2);
  EXPECT_EQ(SlotText(one, 1), "GATE-A");
  // Only unusable gateways match, or no room for an answer: no answer.
  EXPECT_TRUE(Call(a, b, 1, 6 + 32 * 2, 0x0202, NameBody("GATE-B", 1), 6).empty());
  EXPECT_TRUE(Call(a, b, 1, 6 + 32, 0x0202, NameBody("GATE", 0), 4).empty());
  // The same search without 0x0200 looks at the station's names (public
  // ones: a partial search of a private text name is refused).
  EXPECT_TRUE(Call(a, b, 1, 6 + 32 * 2, 0x0002, NameBody("GATE", 1), 4).empty());
  b->glop.K2MaModule = 2;
  auto names = Call(a, b, 1, 6 + 32 * 2, 0x0002, NameBody("GATE", 1), 4);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(SlotText(names, 1), "GATE-A-STATION");
}

// The help routine of the station's open parameters.
u16 g_helpLeaves = 0;
u16 g_helpCutTo = 0xFFFF;
int g_helpCalls = 0;
void HelpService(u8* packet) {
  ++g_helpCalls;
  K2SetU16(packet, KTL_RPC_FLAGS_POS, g_helpLeaves);
  if (g_helpCutTo != 0xFFFF) K2SetU16(packet, 3, g_helpCutTo);
}

TEST_F(Ktl2RpcNet, HelpRequestsGoToTheHelpService) {
  b->AddName("HELPER");
  b->glop.Flags = 0x04;
  b->glop.K2MaModule = 3;  // names public
  struct Case {
    const char* what;
    bool routine;
    u16 flags;
    u16 leaves;
    u16 cutTo;
    bool answered;
    const char* slot1;  // name expected in the first answer slot
  } cases[] = {
      {"no routine", false, 0x0008, 0, 0xFFFF, false, nullptr},
      {"no routine, second help bit", false, 0x0010, 0, 0xFFFF, false, nullptr},
      {"answer prepared by the routine", true, 0x0008, 0x0020, 0xFFFF, true, nullptr},
      {"handed back for a name search", true, 0x0010, 0x0002, 0xFFFF, true, "HELPER"},
      {"handed back without a search bit", true, 0x0008, 0x0001, 0xFFFF, false, nullptr},
      {"answer cut to nothing", true, 0x0008, 0x0020, 0, false, nullptr},
      {"search bit 4 needs the routine", true, 0x0008, 0x0004, 0xFFFF, true, "HELPER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b->glop.HelpService = c.routine ? HelpService : nullptr;
    g_helpLeaves = c.leaves;
    g_helpCutTo = c.cutTo;
    g_helpCalls = 0;
    auto answer = Call(a, b, 1, 6 + 32 * 2, c.flags, NameBody("HELP", 1), 4);
    EXPECT_EQ(g_helpCalls, c.routine ? 1 : 0);
    ASSERT_EQ(!answer.empty(), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(K2GetU16(answer.data(), 4), 0x0400 | 0x0004);
    if (c.slot1) {
      EXPECT_EQ(SlotText(answer, 1), c.slot1);
    }
  }
  // Search bit 4 alone without a routine is no search; the option byte shows.
  b->glop.HelpService = nullptr;
  b->glop.FindNameOption = 1;
  EXPECT_TRUE(Call(a, b, 1, 6 + 32 * 2, 0x0004, NameBody("HELP", 1), 4).empty());
  auto plain = Call(a, b, 1, 6 + 32 * 2, 0x0002, NameBody("HELP", 1), 4);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(K2GetU16(plain.data(), 4), 0x0400 | 0x0010);
}

// ---------------------------------------------------------------------------
// Find name: which of the station's names a caller gets, the answer flags,
// and the ADD NAME blocks that wait for a lookup of their name.

using Name32 = std::array<u8, 32>;
Name32 Text(const char* text) {
  Name32 n;
  std::memcpy(n.data(), ktl2test::Name(text).KtlNameBytes, 32);
  return n;
}
Name32 Raw(std::initializer_list<u8> head) {
  Name32 n{};
  std::copy(head.begin(), head.end(), n.begin());
  return n;
}

// The net that serves the caller, as the test sets it (protocol 0: none).
K2NetView g_callerNet{};
u8 CallerNetOf(void*, const KtlAddr*, K2NetView* out) {
  if (g_callerNet.protocol == 0) return 0;
  *out = g_callerNet;
  return 1;
}

const u8 kIpOwn[6] = {10, 2, 0, 192, 0x12, 0x34};  // an IPv4 address of the caller's net
enum : int { ONE, TWO, PRINT, STATION, IP_OWN, IP_OTHER, SIX, NINE };

class Ktl2FindName : public Ktl2RpcNet {
 protected:
  void SetUp() override {
    Ktl2RpcNet::SetUp();
    table = {Text("SERVER-ONE"),
             Text("SERVER-TWO"),
             Text("\x04PRINT"),
             Raw({1, b->station[0], b->station[1], b->station[2], b->station[3], b->station[4],
                  b->station[5]}),
             Raw({2, kIpOwn[0], kIpOwn[1], kIpOwn[2], kIpOwn[3], kIpOwn[4], kIpOwn[5]}),
             Raw({2, 10, 9, 9, 9}),
             Text("\x06SIX"),
             Text("\x09NINE")};
    for (size_t i = 0; i < table.size(); ++i) {
      b->names[i * KTL_NAME_ENTRY_LEN] = 1;
      std::memcpy(&b->names[i * KTL_NAME_ENTRY_LEN + 1], table[i].data(), 32);
    }
    b->stack.lower.netOf = CallerNetOf;
    CallerNet(KTL_PROT_MEMORY);
  }
  void TearDown() override {
    g_callerNet = K2NetView{};
    Ktl2RpcNet::TearDown();
  }
  // The caller's net: its own address is the station (IPv4 on IP nets), its
  // second address the IPv4 address of IP_OWN.
  void CallerNet(u8 protocol) {
    g_callerNet = K2NetView{};
    g_callerNet.protocol = protocol;
    bool ip = protocol == KTL_PROT_TCP || protocol == KTL_PROT_TCPIP;
    std::memcpy(g_callerNet.ownStation, ip ? kIpOwn : b->station, 6);
    std::memcpy(g_callerNet.secondStation, kIpOwn, 6);
  }
  // A find name from a to b with room for `slots` answer names.
  std::vector<u8> Find(u16 flags, u16 n, const Name32& search, u32 slots = 4) {
    std::vector<u8> body(32 * (1 + slots), 0);
    std::copy(search.begin(), search.end(), body.begin());
    return Call(a, b, 1, static_cast<u16>(6 + body.size()), flags, body, n);
  }
  std::vector<Name32> table;
};

TEST_F(Ktl2FindName, NamesACallerGets) {
  struct Case {
    const char* what;
    u8 flagsByte, module, routing;
    u8 protocol;  // of the net serving the caller; 0 none
    u16 flags, n;
    Name32 search;
    std::vector<int> want;  // in answer order; empty: no answer
  } cases[] = {
      {"private: partial text search refused",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0002,
       6,
       Text("SERVER"),
       {}},
      {"private: full-length text search",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0002,
       32,
       Text("SERVER-ONE"),
       {ONE}},
      {"public (station mode 2): partial text search",
       0,
       2,
       0,
       KTL_PROT_MEMORY,
       0x0002,
       6,
       Text("server"),
       {ONE, TWO}},
      {"public: no search length lists the text names",
       0,
       2,
       0,
       KTL_PROT_MEMORY,
       0x0002,
       0,
       Text("X"),
       {ONE, TWO}},
      {"private: typed name, any length",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       3,
       Text("\x04PR"),
       {PRINT}},
      {"names below type 32 need 0x0100", 0, 2, 0, KTL_PROT_MEMORY, 0x0002, 3, Text("\x04PR"), {}},
      {"private: station name with 6 bytes refused",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       6,
       table[STATION],
       {}},
      {"private: station name with 7 bytes",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       7,
       table[STATION],
       {STATION}},
      {"public: a longer station search compares 7 bytes",
       0,
       3,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       32,
       Raw({1, b->station[0], b->station[1], b->station[2], b->station[3], b->station[4],
            b->station[5], 0xEE, 0xEE}),
       {STATION}},
      {"private: an IPv4 search is cut to 5 bytes",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       20,
       Raw({2, 10, 2, 0, 192, 0xEE, 0xEE}),
       {IP_OWN}},
      {"IPv4 names of other nets need routing",
       0,
       2,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       1,
       Raw({2}),
       {IP_OWN}},
      {"IPv4 names of other nets with routing",
       0,
       2,
       1,
       KTL_PROT_MEMORY,
       0x0102,
       1,
       Raw({2}),
       {IP_OWN, IP_OTHER}},
      {"private browse on a TCP net: the own IPv4 name",
       0,
       0,
       0,
       KTL_PROT_TCP,
       0x0102,
       0,
       Text("X"),
       {IP_OWN}},
      {"private browse on a serial net: the station name",
       0,
       0,
       0,
       KTL_PROT_UART,
       0x0102,
       0,
       Text("X"),
       {STATION}},
      {"private browse on another protocol refused",
       0,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0102,
       0,
       Text("X"),
       {}},
      {"no net serves the caller", 0, 2, 0, 0, 0x0002, 32, Text("SERVER-ONE"), {}},
      {"0x0400: the other names of types 3-8 and 10-31",
       0,
       2,
       0,
       KTL_PROT_MEMORY,
       0x0402,
       32,
       Text("SERVER-ONE"),
       {ONE, PRINT, SIX}},
      {"0x0400 with routing: address names too, until the slots are full",
       0,
       2,
       1,
       KTL_PROT_MEMORY,
       0x0402,
       32,
       Text("SERVER-ONE"),
       {ONE, PRINT, STATION, IP_OWN}},
      {"0x0400 with flags bit 0: names of every type",
       1,
       0,
       0,
       KTL_PROT_MEMORY,
       0x0402,
       32,
       Text("SERVER-ONE"),
       {ONE, TWO, PRINT, STATION}},
      {"0x0001 without routing is no search",
       0,
       2,
       0,
       KTL_PROT_MEMORY,
       0x0001,
       32,
       Text("SERVER-ONE"),
       {}},
      {"0x0001 with routing searches",
       0,
       2,
       1,
       KTL_PROT_MEMORY,
       0x0001,
       32,
       Text("SERVER-ONE"),
       {ONE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b->glop.Flags = c.flagsByte;
    b->glop.K2MaModule = c.module;
    b->glop.Routing = c.routing;
    CallerNet(c.protocol);
    auto answer = Find(c.flags, c.n, c.search);
    ASSERT_EQ(answer.empty(), c.want.empty());
    if (c.want.empty()) continue;
    ASSERT_EQ(answer.size(), 6u + 32 * 5);  // the call's length
    for (size_t k = 0; k < c.want.size(); ++k)
      EXPECT_EQ(0, std::memcmp(&answer[6 + 32 * (1 + k)], table[c.want[k]].data(), 32)) << k;
    if (c.want.size() < 4) {
      EXPECT_EQ(answer[6 + 32 * (1 + c.want.size())], 0);
    }
  }
  // Room for the search name alone: nothing to report.
  b->glop.K2MaModule = 2;
  CallerNet(KTL_PROT_MEMORY);
  EXPECT_TRUE(Find(0x0002, 6, Text("SERVER"), 0).empty());
}

TEST_F(Ktl2FindName, AnswerFlagsTellTheStationsOptions) {
  auto qns = std::make_unique<K2QnsState>();
  struct Case {
    const char* what;
    u8 flagsByte, routing, rerouteAll;
    int qnsClient;  // 0 none, 1 stopped, 2 active
    bool session;
    u16 want;
  } cases[] = {
      {"nothing", 0, 0, 0, 0, false, 0x0000},
      {"routing", 0, 1, 0, 0, false, 0x0001},
      {"routing but rerouting everything", 0, 1, 1, 0, false, 0x0000},
      {"name-server client active", 0, 0, 0, 2, false, 0x0008},
      {"name-server client stopped", 0, 0, 0, 1, false, 0x0000},
      {"flags byte, a session and bit 0", 0x41, 0, 0, 0, true, 0xC100},
      {"a session without bit 0", 0x40, 0, 0, 0, true, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b->glop.Flags = c.flagsByte;
    b->glop.Routing = c.routing;
    b->glop.RerouteAll = c.rerouteAll;
    qns->active = c.qnsClient == 2;
    b->glop.QnsState = c.qnsClient ? qns.get() : nullptr;
    KyCb& port = b->ports[20];
    if (c.session) {
      port.KyPort = 200;
      port.KyState = K2ST_SESSION;
      port.KyTimo = K2_TIMER_OFF;
    }
    auto answer = Find(0x0002, 32, Text("SERVER-ONE"));
    std::memset(static_cast<void*>(&port), 0, sizeof(port));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(K2GetU16(answer.data(), 4), c.want);
  }
  b->glop.QnsState = nullptr;
}

TEST_F(Ktl2FindName, LookupPostsTheAddNamesWaitingForIt) {
  // The name table is full: ADD NAME blocks that wait for a lookup (0x100)
  // stay pending with their timer off.
  for (size_t i = table.size(); i < 16; ++i) {
    b->names[i * KTL_NAME_ENTRY_LEN] = 1;
    std::memcpy(&b->names[i * KTL_NAME_ENTRY_LEN + 1], Text("FILL").data(), 32);
  }
  std::vector<std::unique_ptr<ktl2test::TestDcb>> waiting;
  std::vector<u8> seenSub;
  for (int i = 0; i < 11; ++i) {
    waiting.push_back(std::make_unique<ktl2test::TestDcb>());
    ktl2test::TestDcb* t = waiting.back().get();
    t->dcb.DCbCmd = DCB_CMD_ADD_NAME;
    t->dcb.DCbBufLen = 0x100;
    t->dcb.DCbLocalName = ktl2test::Name("SEMA");
    t->onPost = [&seenSub](ktl2test::TestDcb* d) {
      const u8* p = static_cast<const u8*>(d->dcb.DCbBuffer);
      seenSub.push_back(p && p[KTL_RPC_ID_POS] == K2PROCID ? p[KTL_RPC_SUBID_POS] : 0);
    };
    b->Submit(t);
  }
  auto all = [&](int posts) {
    return std::all_of(waiting.begin(), waiting.end(), [&](auto& t) { return t->posts == posts; });
  };
  fabric.RunUntil([&] { return false; }, 40);
  ASSERT_TRUE(all(0));
  u16 busy = b->PortsInUse();
  // The name enters the table; a partial lookup leaves the blocks waiting.
  std::memcpy(&b->names[15 * KTL_NAME_ENTRY_LEN + 1], Text("SEMA").data(), 32);
  b->glop.K2MaModule = 2;
  ASSERT_FALSE(Find(0x0002, 3, Text("SEM")).empty());
  ASSERT_TRUE(all(0));
  // A full-length lookup posts ten of them with 0, the lookup packet as
  // their buffer; the eleventh waits for the next lookup.
  auto answer = Find(0x0002, 32, Text("SEMA"));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(0, std::memcmp(&answer[6 + 32], Text("SEMA").data(), 32));
  int posted = 0;
  for (auto& t : waiting) {
    posted += t->posts;
    if (t->posts) {
      EXPECT_EQ(t->dcb.DCbRetCode, KTLRC_OK);
    }
  }
  EXPECT_EQ(posted, 10);
  EXPECT_EQ(seenSub, std::vector<u8>(10, 1));
  EXPECT_EQ(b->PortsInUse(), busy - 10);
  ASSERT_FALSE(Find(0x0002, 32, Text("SEMA")).empty());
  EXPECT_TRUE(all(1));
  EXPECT_EQ(b->PortsInUse(), busy - 11);
}

// Security flags (sub id 6): served for the local stack only, through the
// drivers' setter of the net's protocol.
u16 g_secResult = 0;
K0Cb* g_secNet = nullptr;
K3HlpArtSecurity g_secRecord{};
int g_secCalls = 0;
u16 SecFlag(K0Cb* net, const K3HlpArtSecurity* record) {
  ++g_secCalls;
  g_secNet = net;
  g_secRecord = *record;
  return g_secResult;
}

TEST_F(Ktl2FindName, SecurityFlagsGoToTheDriverOfTheNet) {
  K0Cb block{};
  K2RpcSetSecFlagHandlers(SecFlag, SecFlag);
  struct Case {
    const char* what;
    bool local;
    u8 protocol;  // 0: no net serves the address
    u16 paramLen;
    bool answered;
    u16 result;
    bool driver;
  } cases[] = {
      {"TCP net", true, KTL_PROT_TCP, 16, true, 0x1234, true},
      {"IrDA net", true, KTL_PROT_IRDA, 16, true, 0x1234, true},
      {"with ticket data", true, KTL_PROT_TCP, 16 + 510, true, 0x1234, true},
      {"other protocol", true, KTL_PROT_UART, 16, true, 521, false},
      {"no net", true, 0, 16, true, 520, false},
      {"short record", true, KTL_PROT_TCP, 15, false, 0, false},
      {"remote caller", false, KTL_PROT_TCP, 16, false, 0, false},
  };
  g_secResult = 0x1234;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallerNet(c.protocol);
    g_callerNet.block = &block;
    g_secCalls = 0;
    std::vector<u8> params(c.paramLen, 0);
    KtlAddr peer{5, 0, {0xC0, 0xA8, 0, 1, 0x16, 0x2E}};
    std::memcpy(params.data(), &peer, 8);
    u32 mask = 0x0C, value = 0x08;
    std::memcpy(&params[8], &mask, 4);
    if (c.paramLen >= 16) std::memcpy(&params[12], &value, 4);
    if (c.paramLen > 16) params.back() = 0x77;
    auto answer = Call(c.local ? b : a, c.local ? nullptr : b, 6,
                       static_cast<u16>(6 + params.size()), 0, params);
    ASSERT_EQ(answer.empty(), !c.answered);
    EXPECT_EQ(g_secCalls, c.driver ? 1 : 0);
    if (!c.answered) continue;
    EXPECT_EQ(K2GetU16(answer.data(), 2), c.result);
    if (!c.driver) continue;
    EXPECT_EQ(g_secNet, &block);
    EXPECT_EQ(0, std::memcmp(&g_secRecord.station, &peer, 8));
    EXPECT_EQ(g_secRecord.mask, mask);
    EXPECT_EQ(g_secRecord.value, value);
    EXPECT_EQ(g_secRecord.ticket[509], c.paramLen > 16 ? 0x77 : 0);
  }
  K2RpcSetSecFlagHandlers(nullptr, nullptr);
}

// Every procedure on a request copy of exactly its delivered length (the
// sanitizer catches a read or write beyond it), and a copy whose header
// claims more than was delivered.
TEST_F(Ktl2RpcNet, ProceduresStayWithinTheDeliveredLength) {
  nets = {{K2NET_OPEN, Net(KTL_PROT_TCP, K0ST_POOL, 3, "GATE")}};
  b->AddName("BRAVO");
  b->glop.HelpService = HelpService;
  g_helpLeaves = 0x0202;
  g_helpCutTo = 0xFFFF;
  struct Case {
    u8 sub;
    u16 flags;
  } cases[] = {{1, 0x0002}, {1, 0x0202}, {1, 0x0008}, {1, 0x0004}, {1, 0},      {1, 0x0080},
               {2, 0},      {4, 0},      {5, 0},      {6, 0},      {3, 0x0002}, {9, 0}};
  for (const Case& c : cases) {
    for (u16 dataLen : {6, 7, 8, 11, 12, 21, 37, 38, 69, 70}) {
      SCOPED_TRACE(testing::Message()
                   << "sub " << int(c.sub) << " flags " << c.flags << " len " << dataLen);
      for (u8 net : {KTL_NET_LOCAL, ktl2test::kNet}) {
        std::unique_ptr<u8[]> copy(new u8[KX_PAC_LONG_HDR + dataLen]);
        std::memset(copy.get(), 0x47, KX_PAC_LONG_HDR + dataLen);
        copy[1] = 0x81;
        K2SetU16(copy.get(), 3, dataLen);
        copy[18] = net;
        copy[KTL_RPC_ID_POS] = K2PROCID;
        copy[KTL_RPC_SUBID_POS] = c.sub;
        K2SetU16(copy.get(), KTL_RPC_LEN_POS, 4);
        K2SetU16(copy.get(), KTL_RPC_FLAGS_POS, c.flags);
        DCB dcb{};
        dcb.DCbBuffer = copy.get();
        dcb.DCbBufLen = static_cast<u16>(KX_PAC_LONG_HDR + dataLen);
        K2RpcInternalFor(&b->stack, &dcb);
        EXPECT_LE(K2GetU16(copy.get(), 3), dataLen);
        // The header claims more than the copy holds: no procedure runs.
        std::memset(copy.get() + KX_PAC_LONG_HDR, 0, dataLen);
        copy[KTL_RPC_ID_POS] = K2PROCID;
        copy[KTL_RPC_SUBID_POS] = c.sub;
        K2SetU16(copy.get(), 3, static_cast<u16>(dataLen + 40));
        K2RpcInternalFor(&b->stack, &dcb);
        EXPECT_EQ(K2GetU16(copy.get(), 3), 0u);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Two stacks of the transport core joined by the in-memory driver.

using ktltest::Block;
using ktltest::kStationA;
using ktltest::Name;
using ktltest::Node;

const u8 kSleeper[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class Ktl2RpcCore : public ktltest::TwoStackTest {
 protected:
  Ktl2RpcCore() : TwoStackTest(std::chrono::microseconds(500)) { settle_ = true; }
  void SetUp() override {
    CoreTest::SetUp();
    OpenStacks(99, Ktl2CoreOps());
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) TickBoth();
  }
  bool Until(const std::function<bool()>& cond, int seconds = 20) {
    return TwoStackTest::Until(cond, seconds);
  }
  // A procedure call (RPC 0xFF) of node n to itself (net 2) or to station
  // `to`; the answer's bytes after the header, empty when none came. Without
  // ticks only a call to the own stack completes.
  std::vector<u8> Call(Node* n, const u8* to, u8 sub, const std::vector<u8>& params,
                       bool ticks = true, u16 searchLen = 0, u16 flags = 0) {
    u16 dataLen = static_cast<u16>(6 + params.size());
    std::vector<u8> req(2 * (KX_PAC_LONG_HDR + dataLen) + 64, 0);
    req[1] = 0x81;
    K2SetU16(req.data(), 3, dataLen);
    req[10] = to ? 0 : KTL_NET_LOCAL;
    if (to) std::memcpy(&req[12], to, 6);
    req[KTL_RPC_ID_POS] = K2PROCID;
    req[KTL_RPC_SUBID_POS] = sub;
    K2SetU16(req.data(), KTL_RPC_LEN_POS, searchLen);
    K2SetU16(req.data(), KTL_RPC_FLAGS_POS, flags);
    std::copy(params.begin(), params.end(), req.begin() + KTL_RPC_BODY_POS);
    Block t;
    t.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    t.dcb.DCbBuffer = req.data();
    DcbSetU16(&t.dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&t.dcb, DCB_POS_RPC_TIMEOUT, 18);
    DcbSetU8(&t.dcb, DCB_POS_RPC_TRIES, 2);
    DcbSetU16(&t.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
    n->Submit(&t);
    auto posted = [&] { return t.posts.load() != 0; };
    EXPECT_TRUE(ticks ? Until(posted) : CoreWaitFor(posted));
    if (DcbGetU16(&t.dcb, DCB_POS_ANSWERS_RECEIVED) == 0) return {};
    const u8* answer = req.data() + KX_PAC_LONG_HDR + dataLen;
    return std::vector<u8>(answer + KX_PAC_LONG_HDR,
                           answer + KX_PAC_LONG_HDR + K2GetU16(answer, 3));
  }
  // B serves the K3 procedures with a block that counts the wake-up
  // broadcasts and answers none of them.
  void CountWakeUps() {
    wake_.dcb.DCbCmd = DCB_CMD_EXECUTE_PROC;
    DcbSetU8(&wake_.dcb, DCB_POS_PROC_RPCID, K3PROCID);
    DcbSetU16(&wake_.dcb, DCB_POS_PROC_TIMER, 0xFFFF);
    wake_.onPost = [this](Block* blk) {
      u8* p = static_cast<u8*>(blk->dcb.DCbBuffer);
      if (p && p[KTL_RPC_SUBID_POS] == K3PROCSUBID_WAKEUP) ++wakeUps_;
      if (p) K2SetU16(p, 3, 0);
    };
    b_.Submit(&wake_);
  }

  Block wake_;
  std::atomic<int> wakeUps_{0};
};

TEST_F(Ktl2RpcCore, NetReportOfTheStacksNetTable) {
  // The own stack: the memory net in session, then no further net.
  auto first = Call(&a_, nullptr, 2, std::vector<u8>(16, 0));
  ASSERT_EQ(first.size(), 22u);
  EXPECT_EQ(K2GetU16(first.data(), 4), 0u);
  ASSERT_GE(first[6], 1);
  EXPECT_EQ(first[7], KTL_PROT_MEMORY);
  EXPECT_EQ(first[8], K0ST_SESSION);
  EXPECT_EQ(first[9], static_cast<u8>(a_.net->cb.K0CbNetNumber == 1 ? a_.net->cb.K0CbNetAlias
                                                                    : a_.net->cb.K0CbNetNumber));
  std::vector<u8> next(16, 0);
  next[0] = first[6];
  auto end = Call(&a_, nullptr, 2, next);
  ASSERT_EQ(end.size(), 22u);
  EXPECT_EQ(K2GetU16(end.data(), 4), 4u);
  EXPECT_EQ(end[9], 0xFF);
  // A remote caller: the wire carries the head only, the answer is its flags.
  auto remote = Call(&b_, kStationA, 2, std::vector<u8>(16, 0));
  ASSERT_EQ(remote.size(), 6u);
  EXPECT_EQ(K2GetU16(remote.data(), 4), 0u);
}

TEST_F(Ktl2RpcCore, FindNameAnswersOnTheNetOfTheCaller) {
  std::vector<u8> body(32 * 2, 0);
  std::memcpy(body.data(), Name("ALPHA").KtlNameBytes, 32);
  auto answer = Call(&b_, kStationA, 1, body, true, 32, 0x0002);
  ASSERT_EQ(answer.size(), 6u + 64);
  EXPECT_EQ(0, std::memcmp(&answer[6 + 32], Name("ALPHA").KtlNameBytes, 32));
  // A partial search of a private name gets nothing.
  EXPECT_TRUE(Call(&b_, kStationA, 1, body, true, 3, 0x0002).empty());
}

TEST_F(Ktl2RpcCore, PowerOnBroadcastsTheWakeUp) {
  CountWakeUps();
  std::vector<u8> station(kSleeper, kSleeper + 6);
  EXPECT_FALSE(Call(&a_, nullptr, 4, station).empty());
  // Its tries (4 of 9 ticks) all arrive; the wake-up thread sends them on its
  // own, so the test waits for the last one rather than for a number of ticks.
  EXPECT_TRUE(Until([&] { return wakeUps_.load() == 4; }));
  // A remote request brings no station over the wire: nothing is woken.
  Ticks(60);
  int before = wakeUps_.load();
  EXPECT_EQ(before, 4);
  EXPECT_TRUE(Call(&b_, kStationA, 4, station).empty());
  Ticks(60);
  EXPECT_EQ(wakeUps_.load(), before);
}

TEST_F(Ktl2RpcCore, CloseWhileAPowerOnIsPendingEndsItsThread) {
  CountWakeUps();
  std::vector<u8> station(kSleeper, kSleeper + 6);
  // Several wake-ups whose calls stay unanswered: without ticks of A they
  // never time out.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Call(&a_, nullptr, 4, station, false).empty());
  ASSERT_TRUE(CoreWaitFor([&] { return wakeUps_.load() >= 3; }));
  // Their calls are still pending on A's ports.
  int pending = 0;
  for (const KyCb& p : a_.ports) {
    const DCB* d = p.KyDcbQueue;
    if (p.KyPort && d && d->DCbCmd == DCB_CMD_CALL_REMOTE_PROC && d->DCbBuffer &&
        static_cast<const u8*>(d->DCbBuffer)[KTL_RPC_SUBID_POS] == K3PROCSUBID_WAKEUP)
      ++pending;
  }
  EXPECT_EQ(pending, 3);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    KtlStackScope scope(a_.stack);
    KtlClose();
    closed = true;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!closed) {
    ADD_FAILURE() << "the close waits for a power-on thread that never ends";
    std::_Exit(1);
  }
  closer.join();
}

// ---------------------------------------------------------------------------
// Nets of the sub-net manager (level 3 installed): their gateway names,
// flags and properties as the procedures see them.

const u8 kOwn[6] = {0xA0, 1, 2, 3, 4, 5};

struct LineFreeTcp {
  static u16 OpenCb(K0Cb* cb) {
    std::memcpy(cb->K0CbOwnStation, kOwn, 6);
    cb->MaxPacketLen = 2048;
    cb->ReadMaxPacketLen = 2048;
    return 0;
  }
  static u16 Ok(K0Cb*) { return 0; }
  static u16 Send(K0Cb*, void*, u16) { return 0; }
};

class Ktl2RpcSnm : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    K0DriverEntries d{};
    d.OpenCb = LineFreeTcp::OpenCb;
    d.CloseCb = LineFreeTcp::Ok;
    d.Listen = LineFreeTcp::Ok;
    d.Call = LineFreeTcp::Ok;
    d.HangUp = LineFreeTcp::Ok;
    d.Send = LineFreeTcp::Send;
    K0RegisterDriver(KTL_PROT_TCP, &d);
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 4;
    glop_.PortTable = ports_.data();
    glop_.PortCount = static_cast<u16>(ports_.size());
    glop_.MaxStreamHandles = 4;
    KtlStackSetLevel2(KtlDefaultStack(), Ktl3CoreOps());
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  }
  void TearDown() override {
    KtlClose();
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    K0RegisterDriver(KTL_PROT_TCP, nullptr);
    CoreTest::TearDown();
  }
  // Creates a net named `name` (pool, or listening) through the sub-net
  // manager.
  void NewNet(const char* name, u8 command, u8 notOutgoing = 0, u8 onlyLocal = 0,
              const u8* props = nullptr) {
    auto c = std::make_unique<K3SnmRecord[]>(2);
    std::memset(static_cast<void*>(c.get()), 0, 2 * sizeof(K3SnmRecord));
    K3SnmRecord& r = c[0];
    r.hdr.KxPacDst.KtlNet = KTL_NET_LOCAL;
    r.hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
    std::memcpy(r.hdr.KxPacDst.KtlStation, kOwn, 6);
    r.command = command;
    r.protocol = KTL_PROT_TCP;
    r.recvRing = 16000;
    r.sendRing = 16000;
    std::memcpy(r.name, ktltest::Name(name).KtlNameBytes, 32);
    r.notOutgoing = notOutgoing;
    r.onlyLocal = onlyLocal;
    if (props) std::memcpy(r.props, props, 4);
    std::strcpy(reinterpret_cast<char*>(r.protArgs), "192.0.2.7:5938");
    ASSERT_EQ(K3SubNetManipulation(&r), 0);
  }
  // A procedure call of this stack to itself; the answer after the header.
  std::vector<u8> Call(u8 sub, u16 flags, u16 searchLen, const std::vector<u8>& params) {
    u16 dataLen = static_cast<u16>(6 + params.size());
    std::vector<u8> req(2 * (KX_PAC_LONG_HDR + dataLen) + 64, 0);
    req[1] = 0x81;
    K2SetU16(req.data(), 3, dataLen);
    req[10] = KTL_NET_LOCAL;
    req[KTL_RPC_ID_POS] = K2PROCID;
    req[KTL_RPC_SUBID_POS] = sub;
    K2SetU16(req.data(), KTL_RPC_LEN_POS, searchLen);
    K2SetU16(req.data(), KTL_RPC_FLAGS_POS, flags);
    std::copy(params.begin(), params.end(), req.begin() + KTL_RPC_BODY_POS);
    DCB d{};
    d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    d.DCbBuffer = req.data();
    DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, 18);
    DcbSetU8(&d, DCB_POS_RPC_TRIES, 1);
    DcbSetU16(&d, DCB_POS_RPC_CAPACITY, static_cast<u16>(req.size()));
    EXPECT_EQ(K3HlpSubmitAndWait(&d), KTLRC_OK);
    if (DcbGetU16(&d, DCB_POS_ANSWERS_RECEIVED) == 0) return {};
    const u8* answer = req.data() + KX_PAC_LONG_HDR + dataLen;
    return std::vector<u8>(answer + KX_PAC_LONG_HDR,
                           answer + KX_PAC_LONG_HDR + K2GetU16(answer, 3));
  }
  GlopMain glop_{};
  std::vector<KyCb> ports_ = std::vector<KyCb>(16);
  u8 names_[4 * KTL_NAME_ENTRY_LEN] = {};
};

TEST_F(Ktl2RpcSnm, GatewaySearchAndNetReportReadTheSubNetManagersNets) {
  const u8 props[4] = {0x34, 0x12, 0x78, 0x56};
  NewNet("GATE-POOL", K3SNM_CREATE, 0, 0, props);
  NewNet("GATE-OUT", K3SNM_CREATE, 1);
  NewNet("GATE-LOCAL", K3SNM_CREATE, 0, 1);
  NewNet("GATE-LISTEN", K3SNM_LISTEN);
  NewNet("OTHER", K3SNM_CREATE);
  std::vector<u8> search(32 * 4, 0);
  std::memcpy(search.data(), ktltest::Name("GATE").KtlNameBytes, 32);
  auto gw = Call(1, 0x0202, 4, search);
  ASSERT_EQ(gw.size(), 6u + 32 * 4);
  EXPECT_EQ(0, std::memcmp(&gw[6 + 32], ktltest::Name("GATE-POOL").KtlNameBytes, 32));
  EXPECT_EQ(0, std::memcmp(&gw[6 + 64], ktltest::Name("GATE-LISTEN").KtlNameBytes, 32));
  EXPECT_EQ(gw[6 + 96], 0);
  // The first net of the table with its sub-net properties.
  auto net = Call(2, 0, 0, std::vector<u8>(16, 0));
  ASSERT_EQ(net.size(), 22u);
  EXPECT_EQ(net[6], 1);
  EXPECT_EQ(net[7], KTL_PROT_TCP);
  EXPECT_EQ(net[8], K0ST_POOL);
  EXPECT_EQ(K2GetU16(net.data(), 10), 0x1234);
  EXPECT_EQ(K2GetU16(net.data(), 12), 0x5678);
}

TEST_F(Ktl2RpcSnm, SecurityFlagsReachTheSetterWithTheNetOfTheAddress) {
  NewNet("GATE-POOL", K3SNM_CREATE);
  auto net = Call(2, 0, 0, std::vector<u8>(16, 0));
  ASSERT_EQ(net.size(), 22u);
  K2RpcSetSecFlagHandlers(SecFlag, nullptr);
  g_secResult = 0;
  g_secNet = nullptr;
  std::vector<u8> params(16, 0);
  KtlAddr peer{net[9], 0, {0xC0, 0xA8, 0, 9, 0x16, 0x2E}};
  std::memcpy(params.data(), &peer, 8);
  params[8] = 0x08;
  params[12] = 0x08;
  auto answer = Call(6, 0, 0, params);
  ASSERT_EQ(answer.size(), 22u);
  EXPECT_EQ(K2GetU16(answer.data(), 2), 0u);
  ASSERT_NE(g_secNet, nullptr);
  EXPECT_EQ(g_secNet->K0CbProtocol, KTL_PROT_TCP);
  EXPECT_EQ(g_secNet->K0CbNetNumber == 1 ? g_secNet->K0CbNetAlias : g_secNet->K0CbNetNumber,
            net[9]);
  // An address of no net of the stack.
  params[0] = 0x7E;
  answer = Call(6, 0, 0, params);
  ASSERT_EQ(answer.size(), 22u);
  EXPECT_EQ(K2GetU16(answer.data(), 2), 520u);
  K2RpcSetSecFlagHandlers(nullptr, nullptr);
}

}  // namespace ktl2_rpc_test
