// Levels 0 and 1 with the in-memory driver: protocols, nets, the receive
// path up to the level-2 hand-over, the send path, the route and broadcast
// tables, two stacks on one fabric and the fabric's seeded faults.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core_test_env.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"

namespace core_level01_test {

using Bytes = std::vector<u8>;

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// What level 2 of a stack was handed.
struct Recorder {
  std::mutex m;
  std::vector<Bytes> packets;
  std::vector<int> kinds;  // 2 broadcast port, 1 user port
  std::vector<K0Cb*> nets;
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return packets.size();
  }
  Bytes At(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return packets.at(i);
  }
};

void Record(KtlStack* s, K0Cb* net, u8* p, int kind) {
  auto* r = static_cast<Recorder*>(s->l2State);
  std::lock_guard<std::mutex> l(r->m);
  r->packets.emplace_back(p, p + K1CalcTotLen(p));
  r->kinds.push_back(kind);
  r->nets.push_back(net);
}

KtlLevel2Ops RecordingLevel2() {
  KtlLevel2Ops ops{};
  ops.recvBroadcast = [](KtlStack* s, K0Cb* n, u8* p) { Record(s, n, p, 2); };
  ops.recvUserPort = [](KtlStack* s, K0Cb* n, u8* p) { Record(s, n, p, 1); };
  return ops;
}

// A long-header packet in memory form.
Bytes LongPacket(u8 type, u8 cmd, const KtlAddr& dst, const KtlAddr& src, u16 dlen) {
  Bytes p(26 + dlen, 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = static_cast<u8>(type | KxPacTyLongHdr);
  p[2] = p[1];
  Put16(&p[3], dlen);
  p[7] = cmd;
  std::memcpy(&p[10], &dst, 8);
  std::memcpy(&p[18], &src, 8);
  for (u16 i = 0; i < dlen; ++i) p[26 + i] = static_cast<u8>(0x30 + i);
  return p;
}

Bytes UserRpc(const KtlAddr& dst, const KtlAddr& src, u16 body = 10) {
  Bytes p = LongPacket(KxPacTyLast, K2BcCmdRpcRequest, dst, src, static_cast<u16>(6 + body));
  p[26] = 0x50;
  p[27] = 0;
  return p;
}

KtlAddr Addr(u8 net, u8 port, u8 s0) {
  KtlAddr a{};
  a.KtlNet = net;
  a.KtlPort = port;
  for (int i = 0; i < 6; ++i) a.KtlStation[i] = static_cast<u8>(s0 + i);
  return a;
}

// The hang-up cleaning job has run: the net's buffers are gone and the
// creator may free the net.
bool Cleaned(const KtlMemNet* n) {
  return n->cb.K0CbSendBuffer == nullptr && n->cb.K0CbRecvBuffer == nullptr;
}

const u8 kStationA[6] = {0xA0, 1, 2, 3, 4, 5};
const u8 kStationB[6] = {0xB0, 1, 2, 3, 4, 5};

// One stack with its own open parameters, name table and recorder.
struct Node {
  KtlStack* stack;
  bool owned;
  GlopMain glop{};
  u8 names[16 * KTL_NAME_ENTRY_LEN] = {};
  Recorder rec;
  explicit Node(KtlStack* s, bool own) : stack(s), owned(own) {
    std::memset(static_cast<void*>(&glop), 0, sizeof(glop));
    for (u16& slot : glop.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop.NameTable = names;
    glop.NameCount = 16;
    KtlLevel2Ops ops = RecordingLevel2();
    KtlStackSetLevel2(stack, &ops);
    stack->l2State = &rec;
    KtlStackSetManualTicks(stack, true);
  }
  u16 Open() {
    KtlStackScope scope(stack);
    return KtlOpen(&glop);
  }
  void Close() {
    KtlStackScope scope(stack);
    KtlClose();
    KtlStackSetLevel2(stack, nullptr);
    stack->l2State = nullptr;
    KtlStackSetManualTicks(stack, false);
  }
  void Listen(KtlMemNet* n) {
    KtlStackScope scope(stack);
    KtlNetListen(&n->cb);
  }
};

class LevelTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    fabric_ = std::make_unique<KtlMemFabric>(1234);
    a_ = std::make_unique<Node>(KtlDefaultStack(), false);
    ASSERT_EQ(a_->Open(), KTL_OPEN_OK);
  }
  void TearDown() override {
    if (b_) b_->Close();
    a_->Close();
    fabric_.reset();
    if (b_) {
      KtlStack* s = b_->stack;
      b_.reset();
      KtlStackDelete(s);
    }
    CoreTest::TearDown();
  }
  void OpenB() {
    b_ = std::make_unique<Node>(KtlStackNew(), true);
    ASSERT_EQ(b_->Open(), KTL_OPEN_OK);
  }
  KtlMemNet* NetA(const u8* station = kStationA, u16 number = 0) {
    KtlMemNet* n = fabric_->CreateNet(station, number);
    a_->Listen(n);
    return n;
  }
  std::unique_ptr<KtlMemFabric> fabric_;
  std::unique_ptr<Node> a_, b_;
};

// ---------------------------------------------------------------------------
// Protocols

int g_openCalls = 0, g_closeCalls = 0;
u16 g_openResult = 0;

TEST_F(LevelTest, ProtocolOpenAndCloseCodes) {
  g_openCalls = g_closeCalls = 0;  // counted afresh on each run of the test
  u16 table[KTL_PROT_SLOTS];
  for (u16& s : table) s = KTL_PROT_SLOT_CLOSED;
  EXPECT_EQ(K0cOpenProtocol(table, KTL_PROT_CAPI), 0xFFF3);
  EXPECT_EQ(table[KTL_PROT_CAPI], KTL_PROT_SLOT_CLOSED);
  EXPECT_EQ(K0cOpenProtocol(table, 15), 0xFFF0);
  EXPECT_EQ(K0cCloseProtocol(table, 15), 0xFFF0);
  EXPECT_EQ(K0cCloseProtocol(table, KTL_PROT_UART), 0xFFF1);
  K0DriverEntries uart{};
  uart.OpenP = [] {
    ++g_openCalls;
    return g_openResult;
  };
  uart.CloseP = [] { ++g_closeCalls; };
  K0RegisterDriver(KTL_PROT_UART, &uart);
  g_openResult = 7;
  EXPECT_EQ(K0cOpenProtocol(table, KTL_PROT_UART), 7);
  EXPECT_EQ(table[KTL_PROT_UART], 7) << "a failed open keeps its code";
  g_openResult = 0;
  Ktl0cOpenP(table);  // tries again
  EXPECT_EQ(g_openCalls, 2);
  EXPECT_EQ(table[KTL_PROT_UART], 0);
  EXPECT_EQ(K0cOpenProtocol(table, KTL_PROT_UART), 0xFFF2);
  Ktl0cCloseP(table);
  EXPECT_EQ(g_closeCalls, 1);
  EXPECT_EQ(table[KTL_PROT_UART], KTL_PROT_SLOT_CLOSED);
  K0RegisterDriver(KTL_PROT_UART, nullptr);
}

// ---------------------------------------------------------------------------
// Nets

TEST_F(LevelTest, MemoryNetGoesIntoSessionAndRegistersItsStation) {
  KtlMemNet* n = NetA();
  EXPECT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  EXPECT_EQ(n->cb.K0CbHdErr, 0);
  EXPECT_EQ(n->cb.K0CbNetNumber, 1);
  EXPECT_EQ(n->cb.K0CbNetAlias, 0x80);
  EXPECT_EQ(std::memcmp(n->cb.K0CbOwnStation, kStationA, 6), 0);
  EXPECT_EQ(a_->names[0], 1);
  EXPECT_EQ(a_->names[1], KTL_NAME_STATION);
  EXPECT_EQ(std::memcmp(&a_->names[2], kStationA, 6), 0);
  KtlMemNet* second = NetA(kStationB);
  EXPECT_EQ(second->cb.K0CbNetAlias, 0x81);
  K0Cb* found = nullptr;
  KtlFindK0Cb(0x81, &found);
  EXPECT_EQ(found, &second->cb);

  KtlNetHangUp(&n->cb);
  EXPECT_EQ(a_->names[0], 0) << "the station name is dropped";
  EXPECT_EQ(n->cb.K0CbStatus, K0ST_CLOSED);
  EXPECT_TRUE(WaitFor([&] { return Cleaned(n); }))
      << "the hang-up cleaning job runs on the service thread";
  KtlFindK0Cb(0x80, &found);
  EXPECT_EQ(found, nullptr);
}

// A driver thread that ends its net's session leaves the net and then
// reports. The owner may free the K0Cb as soon as a hang-up returns, so a
// hang-up on another thread returns only once that report is done; a
// hang-up from the report itself does not wait for its own report.
std::atomic<bool> g_inReport{false}, g_hangUpReturned{false}, g_returnedDuringReport{false};

TEST_F(LevelTest, HangUpWaitsForReportsOfThreadsThatLeftTheNet) {
  g_inReport = g_hangUpReturned = g_returnedDuringReport = false;
  KtlMemNet* n = NetA();
  std::thread reporter([&] {
    K0cLeaveAndReport(&n->cb, [](K0Cb*) {}, [](K0Cb* net) {
      g_inReport = true;
      // Until the hang-up has done its work, then a while longer: a hang-up
      // that does not wait for the report returns meanwhile.
      CoreWaitFor([&] { return net->K0CbStatus == K0ST_CLOSED; });
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!g_hangUpReturned.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      g_returnedDuringReport = g_hangUpReturned.load();
    });
  });
  ASSERT_TRUE(WaitFor([] { return g_inReport.load(); }));
  KtlNetHangUp(&n->cb);
  g_hangUpReturned = true;
  reporter.join();
  EXPECT_FALSE(g_returnedDuringReport.load());
  EXPECT_EQ(n->cb.K0CbStatus, K0ST_CLOSED);

  KtlMemNet* second = NetA(kStationB);
  std::thread self([&] {
    K0cLeaveAndReport(&second->cb, [](K0Cb*) {}, [](K0Cb* net) { KtlNetHangUp(net); });
  });
  self.join();
  EXPECT_EQ(second->cb.K0CbStatus, K0ST_CLOSED);
  EXPECT_TRUE(WaitFor([&] { return Cleaned(n) && Cleaned(second); }));
}

TEST_F(LevelTest, OpenWithoutEntriesFailsWith303) {
  K0Cb cb{};
  cb.K0CbProtocol = KTL_PROT_MEMORY;
  KtlNetListen(&cb);
  EXPECT_EQ(cb.K0CbHdErr, K0_ERR_NO_DRIVER);
  EXPECT_EQ(cb.K0CbStatus, K0ST_FAILED);
}

// ---------------------------------------------------------------------------
// Receive path

TEST_F(LevelTest, InjectedPacketIsConvertedRoutedAndReachesLevel2) {
  KtlMemNet* n = NetA(kStationA, 7);
  KtlAddr me = Addr(1, 5, 0xA0);
  std::memcpy(me.KtlStation, kStationA, 6);
  KtlAddr peer = Addr(3, 9, 0xC0);
  Bytes rpc = UserRpc(me, peer);
  fabric_->InjectMemory(n, rpc.data(), static_cast<u32>(rpc.size()));
  // A session packet whose source net is 1 arrives with the receiving net's number.
  KtlAddr peer1 = Addr(1, 9, 0xC0);
  Bytes sess = LongPacket(KxPacTySession | KxPacTyLast, 1, me, peer1, 4);
  fabric_->InjectMemory(n, sess.data(), static_cast<u32>(sess.size()));
  // To the name service port.
  Bytes bc = UserRpc(Addr(0, KTL_PORT_NAMESERVICE, 0), peer);
  std::memset(&bc[12], 0, 6);
  fabric_->InjectMemory(n, bc.data(), static_cast<u32>(bc.size()));
  ASSERT_TRUE(WaitFor([&] { return a_->rec.Count() == 3; }));
  Bytes got = a_->rec.At(0);
  EXPECT_EQ(got.size(), rpc.size());
  EXPECT_EQ(got[10], 7) << "destination net 1 becomes the net's number";
  EXPECT_TRUE(std::equal(rpc.begin() + 26, rpc.end(), got.begin() + 26));
  EXPECT_EQ(a_->rec.kinds[0], 1);
  EXPECT_EQ(a_->rec.nets[0], &n->cb);
  EXPECT_EQ(a_->rec.At(1)[18], 7);
  EXPECT_EQ(a_->rec.kinds[2], 2);
  // The non-session packet recorded its sender's route.
  u8 routeNet = 0;
  KtlAddr query = peer;
  EXPECT_EQ(K1FindLocalNetFromStationsRouteTable(&query, &routeNet), &n->cb);
  EXPECT_EQ(routeNet, 7);
  EXPECT_EQ(n->cb.K0CbPacketsReceived, 3u);
}

TEST_F(LevelTest, ReceiveDrops) {
  KtlMemNet* n = NetA();
  KtlAddr me = Addr(1, 5, 0);
  std::memcpy(me.KtlStation, kStationA, 6);
  KtlAddr peer = Addr(3, 9, 0xC0);
  KtlAddr own = Addr(3, 9, 0);
  std::memcpy(own.KtlStation, kStationA, 6);
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"short non-session",
       [] {
         Bytes p(12 + 4, 0);
         p[0] = KX_PAC_MAGIC;
         p[1] = p[2] = KxPacTyLast;
         Put16(&p[3], 4);
         p[7] = K2BcCmdNoMoreSession;
         return p;
       }()},
      {"own broadcast heard again", UserRpc(Addr(0, 2, 0), own)},
      {"another station", UserRpc(Addr(1, 5, 0xEE), peer)},
      {"another net", UserRpc(
                          [&] {
                            KtlAddr a = me;
                            a.KtlNet = 9;
                            return a;
                          }(),
                          peer)},
  };
  for (auto& c : cases) {
    if (std::string(c.what) == "own broadcast heard again") std::memset(&c.packet[12], 0, 6);
    fabric_->InjectMemory(n, c.packet.data(), static_cast<u32>(c.packet.size()));
  }
  Bytes good = UserRpc(me, peer);
  fabric_->InjectMemory(n, good.data(), static_cast<u32>(good.size()));
  ASSERT_TRUE(WaitFor([&] { return a_->rec.Count() >= 1; }));
  ASSERT_TRUE(fabric_->WaitIdle(2000));
  EXPECT_EQ(a_->rec.Count(), 1u) << "only the good packet, queued last, arrived";
  EXPECT_EQ(n->cb.K0CbPacketsReceived, 5u);
}

TEST_F(LevelTest, ReceivePostChecksLengthAndStatus) {
  KtlMemNet* n = NetA();
  KtlAddr me = Addr(1, 5, 0);
  Bytes p = UserRpc(me, Addr(3, 9, 0xC0));
  K0cRecvPost(&n->cb, p.data(), static_cast<u32>(p.size() + 1));
  EXPECT_EQ(n->cb.K0CbCrcErrors, 1u);
  K0cRecvPost(&n->cb, p.data(), static_cast<u32>(p.size() - 1));
  EXPECT_EQ(n->cb.K0CbCrcErrors, 2u);
  EXPECT_EQ(n->cb.K0CbPacketsReceived, 0u);
  K0Cb idle{};
  idle.K0CbStack = KtlDefaultStack();
  K0cRecvPost(&idle, p.data(), static_cast<u32>(p.size()));
  EXPECT_EQ(idle.K0CbPacketsReceived, 0u);
}

TEST_F(LevelTest, CallFilterOnPointToPointNets) {
  KtlMemNet* n = fabric_->CreateNet(kStationA);
  n->cb.K0CbProtocol = KTL_PROT_TAPI;  // a point-to-point protocol with the creator's entries
  n->cb.K0CbNetFlags = K0NF_CALL_FILTER;
  a_->Listen(n);
  ASSERT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  EXPECT_EQ(n->cb.K0CbOwnStation[0], 0x52) << "point-to-point nets draw an RA station";
  EXPECT_EQ(n->cb.K0CbOwnStation[1], 0x41);
  KtlAddr me = Addr(1, 5, 0);
  std::memcpy(me.KtlStation, n->cb.K0CbOwnStation, 6);
  Bytes call = LongPacket(KxPacTyLast, K2BcCmdCall, me, Addr(3, 2, 0xC0), 86);
  K0cRecvPost(&n->cb, call.data(), static_cast<u32>(call.size()));
  EXPECT_EQ(n->cb.K0CbPacketsReceived, 0u);
  Bytes sess = LongPacket(KxPacTySession, 0xF3, me, Addr(3, 2, 0xC0), 4);
  K0cRecvPost(&n->cb, sess.data(), static_cast<u32>(sess.size()));
  EXPECT_EQ(n->cb.K0CbPacketsReceived, 1u);
}

// ---------------------------------------------------------------------------
// Two stacks, send path

TEST_F(LevelTest, TwoStacksOnTwoFabrics) {
  OpenB();
  KtlMemFabric second(99);
  KtlMemNet* a1 = NetA(kStationA);
  KtlMemNet* a2 = second.CreateNet(kStationA, 5);
  a_->Listen(a2);
  KtlMemNet* b1 = fabric_->CreateNet(kStationB);
  b_->Listen(b1);
  KtlMemNet* b2 = second.CreateNet(kStationB, 5);
  b_->Listen(b2);
  ASSERT_EQ(b1->cb.K0CbStatus, K0ST_SESSION);
  KtlAddr src = Addr(0, 6, 0);
  // Net 1: only the first net of the table.
  Bytes p1 = UserRpc(Addr(1, 5, 0), src);
  std::memset(&p1[12], 0, 6);
  EXPECT_EQ(KTL1cSend(p1.data(), 0), 0);
  ASSERT_TRUE(WaitFor([&] { return b_->rec.Count() == 1; }));
  EXPECT_EQ(b_->rec.nets[0], &b1->cb);
  Bytes got = b_->rec.At(0);
  EXPECT_EQ(std::memcmp(&got[20], kStationA, 6), 0) << "the sender's own station as source";
  EXPECT_EQ(got[18], 0x80) << "source net 1 becomes the receiving net's alias";
  // Net 0: every net.
  Bytes p0 = UserRpc(Addr(0, 5, 0), src);
  std::memset(&p0[12], 0, 6);
  EXPECT_EQ(KTL1cSend(p0.data(), 0), 0);
  ASSERT_TRUE(WaitFor([&] { return b_->rec.Count() == 3; }));
  EXPECT_NE(b_->rec.nets[1], b_->rec.nets[2]);
  EXPECT_EQ(a_->rec.Count(), 0u) << "a station does not hear its own packets";
  // Too large for the net: 307, nothing queued.
  Bytes big = UserRpc(Addr(1, 5, 0), src, 5000);
  EXPECT_EQ(KTL1cSend(big.data(), 0), K0_ERR_TOO_LARGE);
  EXPECT_EQ(a1->cb.K0CbHdErrSend, K0_ERR_TOO_LARGE);
  // The other direction, from stack B.
  {
    KtlStackScope scope(b_->stack);
    KtlAddr toA = Addr(5, 5, 0);
    std::memcpy(toA.KtlStation, kStationA, 6);
    Bytes back = UserRpc(toA, src);
    EXPECT_EQ(KTL1cSend(back.data(), 0), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return a_->rec.Count() == 1; }));
  EXPECT_EQ(a_->rec.nets[0], &a2->cb);
  for (KtlMemNet* n : {a1, a2, b1, b2}) KtlNetHangUp(&n->cb);
  for (KtlMemNet* n : {a1, a2, b1, b2}) ASSERT_TRUE(WaitFor([&] { return Cleaned(n); }));
  second.DestroyNet(a2);
  second.DestroyNet(b2);
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(LevelTest, RouteTableEvictsTheOldestTenth) {
  K0Cb net{};
  net.K0CbNetNumber = 4;
  auto station = [](u32 i) {
    KtlAddr a{};
    a.KtlNet = 4;
    std::memcpy(a.KtlStation, &i, 4);
    a.KtlStation[5] = 0x77;
    return a;
  };
  for (u32 i = 1; i <= 186; ++i) {
    KtlAddr a = station(i);
    K1InsertOrUpdateStationsRouteTable(&a, &net);
    if (i == 1) continue;
    KtlAddr first = station(1);  // keep station 1 fresh
    K1InsertOrUpdateStationsRouteTable(&first, &net);
  }
  KtlStack* s = KtlDefaultStack();
  EXPECT_EQ(s->routeInUse, 186u);
  KtlAddr a187 = station(187);
  K1InsertOrUpdateStationsRouteTable(&a187, &net);
  EXPECT_EQ(s->routeInUse, 187u - 37u);
  u8 rn;
  KtlAddr q = station(1);
  EXPECT_EQ(K1FindLocalNetFromStationsRouteTable(&q, &rn), &net) << "refreshed, so kept";
  q = station(2);
  EXPECT_EQ(K1FindLocalNetFromStationsRouteTable(&q, &rn), nullptr) << "oldest, evicted";
  q = station(187);
  EXPECT_EQ(K1FindLocalNetFromStationsRouteTable(&q, &rn), &net);
  KtlAddr zero{};
  EXPECT_EQ(K1FindLocalNetFromStationsRouteTable(&zero, &rn), nullptr);
  // The same station on a second net takes a second entry.
  K0Cb other{};
  other.K0CbNetNumber = 6;
  K1InsertOrUpdateStationsRouteTable(&a187, &other);
  EXPECT_EQ(s->routeInUse, 187u - 37u + 1u);
  KtlHashDeleteNet(&other);
  EXPECT_EQ(s->routeInUse, 187u - 37u);
}

TEST_F(LevelTest, BroadcastTableAndSearchTypes) {
  a_->glop.BcCapacity = 2;  // takes effect at the next open
  a_->Close();
  Node* node = a_.get();
  KtlLevel2Ops ops = RecordingLevel2();
  KtlStackSetLevel2(node->stack, &ops);
  node->stack->l2State = &node->rec;
  ASSERT_EQ(node->Open(), KTL_OPEN_OK);
  KtlAddr x = Addr(3, 1, 1), y = Addr(3, 1, 2), z = Addr(3, 1, 3);
  EXPECT_EQ(K1xAddToBcTable(&x), 1);
  EXPECT_EQ(K1xAddToBcTable(&y), 1);
  EXPECT_EQ(K1xAddToBcTable(&z), 0);
  EXPECT_EQ(node->glop.BcCount, 2u);
  K1xDelFromBcTable(&x);
  EXPECT_FALSE(K1xFindKtlAddrInBcTable(&x));
  EXPECT_TRUE(K1xFindKtlAddrInBcTable(&y));
  KtlAddr out;
  u32 cursor = 0;
  EXPECT_EQ(K1xFindNxtKtlAddrFromBcTable(&out, &cursor), 1);
  EXPECT_EQ(std::memcmp(&out, &y, 8), 0);
  EXPECT_EQ(K1xFindNxtKtlAddrFromBcTable(&out, &cursor), 0);
  EXPECT_EQ(K1xSearchCb0T(2, 0, nullptr, nullptr), nullptr);
  EXPECT_NE(K1xSearchCb0T(0, 0, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Fabric faults

KtlMemStats RunLossy(u32 seed, const KtlMemFaults& faults, u32* delivered) {
  // A fabric with two raw nets of one stack; packets go from one to the other.
  KtlMemFabric fabric(seed);
  fabric.SetFaults(faults);
  KtlMemNet* from = fabric.CreateNet(kStationA, 0);
  KtlMemNet* to = fabric.CreateNet(kStationB, 3);
  KtlNetListen(&from->cb);
  KtlNetListen(&to->cb);
  KtlAddr dst = Addr(3, 5, 0);
  std::memcpy(dst.KtlStation, kStationB, 6);
  for (int i = 0; i < 50; ++i) {
    Bytes p = UserRpc(dst, Addr(0, 6, 0));
    p[33] = static_cast<u8>(i);
    K0Cb* net = &from->cb;
    // Straight to the driver, as level 1 would after queueing.
    u32 total = static_cast<u32>(p.size());
    KtlMemFabric::Send(net, p.data(), static_cast<u16>(total));
  }
  fabric.WaitIdle(5000);
  *delivered = to->cb.K0CbPacketsReceived;
  KtlMemStats st = fabric.Stats();
  KtlNetHangUp(&from->cb);
  KtlNetHangUp(&to->cb);
  // The hang-up cleaning runs on the service thread before the nets go.
  CoreWaitFor([&] { return Cleaned(from) && Cleaned(to); });
  return st;
}

TEST_F(LevelTest, FabricFaultsAreSeeded) {
  KtlMemFaults none{};
  u32 got = 0;
  KtlMemStats clean = RunLossy(5, none, &got);
  EXPECT_EQ(clean.delivered, 50u);
  EXPECT_EQ(got, 50u);

  KtlMemFaults lossy{};
  lossy.dropPerMille = 200;
  lossy.duplicatePerMille = 200;
  lossy.corruptPerMille = 200;
  lossy.reorderPerMille = 200;
  lossy.delayMaxMs = 3;
  KtlMemStats s1 = RunLossy(42, lossy, &got);
  KtlMemStats s2 = RunLossy(42, lossy, &got);
  EXPECT_GT(s1.dropped, 0u);
  EXPECT_GT(s1.duplicated, 0u);
  EXPECT_GT(s1.corrupted, 0u);
  EXPECT_GT(s1.reordered, 0u);
  EXPECT_GT(s1.rejected, 0u) << "corrupted packets fail the receiving converter";
  EXPECT_EQ(s1.dropped, s2.dropped);
  EXPECT_EQ(s1.duplicated, s2.duplicated);
  EXPECT_EQ(s1.corrupted, s2.corrupted);
  EXPECT_EQ(s1.delivered, s2.delivered);
  EXPECT_EQ(s1.delivered + s1.rejected + s1.dropped, 50u + s1.duplicated);

  KtlMemFaults all{};
  all.dropPerMille = 1000;
  KtlMemStats d = RunLossy(1, all, &got);
  EXPECT_EQ(d.delivered, 0u);
}

}  // namespace core_level01_test

namespace core_level01_test {

TEST_F(LevelTest, UpdateArtEntersPeersOfTheTcpipNet) {
  EXPECT_EQ(KtlUpdateART("10.1.2.3:5000;0ktl0500112233AABB"), 0) << "no TCP/IP net yet";
  KtlMemNet* n = fabric_->CreateNet(kStationA, 9);
  n->cb.K0CbProtocol = KTL_PROT_TCPIP;
  n->cb.K0CbArtTcpip = K3HlpARTAlloc(8, 0);
  a_->Listen(n);
  ASSERT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  EXPECT_EQ(KtlUpdateART("10.1.2.3:5000;0ktl0500112233AABB"), 1);
  KtlAddr want{};
  ASSERT_NE(StringToKtlAddr(&want, "0ktl0900112233AABB"), nullptr);
  EXPECT_TRUE(K1xFindKtlAddrInBcTable(&want)) << "with the TCP/IP net's number";
  char text[40];
  KtlGetAddrString(&want, text);
  EXPECT_STREQ(text, "10.1.2.3");
  for (const char* bad : {"10.1.2.3;0ktl0500112233AABB", "10.1.2.3:5000", "x:1;0ktl0500112233AABB",
                          "10.1.2.3:5000;0ktl05"})
    EXPECT_EQ(KtlUpdateART(bad), 0) << bad;
  KtlAddr unknown = want;
  unknown.KtlStation[5] = 0;
  KtlGetAddrString(&unknown, text);
  EXPECT_STREQ(text, "");
  KtlNetHangUp(&n->cb);
  ASSERT_TRUE(WaitFor([&] { return Cleaned(n); }));
  K3HlpARTFree(n->cb.K0CbArtTcpip);
  n->cb.K0CbArtTcpip = nullptr;
}

}  // namespace core_level01_test

namespace core_level01_test {

int g_noMoreSession = 0;

// A packet the net's send ring cannot take is reported as a full buffer, so
// level 2 sends it again; the packets the ring took are reported sent.
TEST_F(LevelTest, FullSendRingIsReportedToLevel2) {
  KtlMemNet* n = NetA();
  ASSERT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  // The driver is busy with a packet: the next ones wait in the ring.
  n->cb.K0CbSendBusy = 1;
  KtlAddr src = Addr(0, 6, 0);
  std::vector<u16> results;
  for (int i = 0; i < 200 && (results.empty() || results.back() == 0); ++i) {
    Bytes p = UserRpc(Addr(1, 5, 0), src, 1000);
    results.push_back(KTL1cSend(p.data(), 0));
  }
  ASSERT_GT(results.size(), 2u);
  EXPECT_EQ(results.back(), 301);
  EXPECT_EQ(n->cb.K0CbSendRingFull, 1u);
  for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], 0) << i;
  n->cb.K0CbSendBusy = 0;
  KtlNetHangUp(&n->cb);
  ASSERT_TRUE(WaitFor([&] { return Cleaned(n); }));
}

TEST_F(LevelTest, SendPostAfterADriverSendFailureEndsTheSession) {
  g_noMoreSession = 0;
  KtlMemNet* n = fabric_->CreateNet(kStationA);
  n->cb.K0CbNoMoreSessionPost = [](K0Cb*) { ++g_noMoreSession; };
  a_->Listen(n);
  ASSERT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  n->cb.K0CbSndProtErr = 1;
  K0cSendPost(&n->cb);
  EXPECT_EQ(n->cb.K0CbStatus, K0ST_NO_MORE_SESSION);
  EXPECT_EQ(n->cb.K0CbHdErrSend, K0_ERR_SEND_FAILED);
  EXPECT_EQ(g_noMoreSession, 1);
  // A net out of session sends nothing: level 1 reports it.
  KtlAddr src = Addr(0, 6, 0);
  Bytes p = UserRpc(Addr(1, 5, 0), src);
  KTL1cSend(p.data(), 0);
  EXPECT_EQ(fabric_->Stats().sent, 0u);
}

// A station reported lost reaches level 2 although its net was hung up
// before the report ran (the net's owner hangs it up on the report of its
// end): the station's sessions go all the same.
TEST_F(LevelTest, ALostStationIsReportedAfterItsNetWasHungUp) {
  KtlMemNet* n = NetA();
  ASSERT_EQ(n->cb.K0CbStatus, K0ST_SESSION);
  // Level 2 posts meanwhile: the jobs wait.
  {
    KtlStackScope scope(a_->stack);
    kyuSerializeAccess(a_->stack->semJobs);
    a_->glop.PostDepth = 1;
    kyuGiveUpSerialization(a_->stack->semJobs);
  }
  KTL1ConnLostPost(&n->cb, kStationB, 0);
  KtlNetHangUp(&n->cb);
  EXPECT_EQ(n->cb.K0CbStatus, K0ST_CLOSED);
  {
    KtlStackScope scope(a_->stack);
    kyuSerializeAccess(a_->stack->semJobs);
    a_->glop.PostDepth = 0;
    kyuGiveUpSerialization(a_->stack->semJobs);
    KTL1RecvPost(nullptr, K1JOB_RUN);
  }
  ASSERT_TRUE(WaitFor([&] { return a_->rec.Count() == 1; })) << "the lost station never reached level 2";
  const Bytes lost = a_->rec.At(0);
  ASSERT_GE(lost.size(), 28u);
  EXPECT_EQ(lost[27], 0x05);
  EXPECT_TRUE(std::equal(kStationB, kStationB + 6, lost.begin() + 20));
  EXPECT_TRUE(WaitFor([&] { return Cleaned(n); }));
}

// A TCP line's end unlinks its stations from their connection (under the
// address table's lock) while level 1 looks up the caller of a packet from
// one of them: the look finds the connection's caller or none, never a link
// that went between its check and its use.
TEST_F(LevelTest, ACallerLookedUpWhileItsConnectionEndsIsItsOwnOrNone) {
  KtlCallersTurnOn(CallerAccount::Bounds{});
  K0Cb net{};
  net.K0CbProtocol = KTL_PROT_TCP;
  net.K0CbArtTcp = K3HlpARTAlloc(4, 0);
  ASSERT_NE(net.K0CbArtTcp, nullptr);
  KtlAddr station{};
  station.KtlNet = 5;
  std::memcpy(station.KtlStation, kStationB, 6);
  ARTENTRY* e = nullptr;
  K3HlpARTFind(&net, &station, &e, 1, 1);
  ASSERT_NE(e, nullptr);
  K3HlpArtConn connection;
  connection.callers = K3ART_CALLERS_BY_LINE;
  connection.caller = 42;
  e->addr.tcp.connection = &connection;
  u8 packet[64] = {};
  packet[1] = KxPacTyLongHdr;
  std::memcpy(packet + 20, kStationB, 6);
  std::atomic<bool> stop{false};
  std::thread ends([&] {
    while (!stop) {
      K3HlpSerializeAccess(net.K0CbArtTcp->lock);
      e->addr.tcp.connection = e->addr.tcp.connection ? nullptr : &connection;
      K3HlpGiveUpSerialization(net.K0CbArtTcp->lock);
    }
  });
  unsigned others = 0, found = 0;
  for (int i = 0; i < 1000000; ++i) {
    const std::uint64_t caller = KtlCallerOfPacket(&net, packet);
    found += caller == 42;
    others += caller != 0 && caller != 42;
  }
  stop = true;
  ends.join();
  EXPECT_EQ(others, 0u);
  EXPECT_GT(found, 0u);
  K3HlpARTFree(net.K0CbArtTcp);
  KtlCallersTurnOff();
}

}  // namespace core_level01_test
