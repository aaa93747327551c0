// The name-server client against the test name server of tests/peers: the
// record converter, registration and refresh, name lookups for intercepted
// broadcasts (with paging), deletion, and answers the client must refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../../../../tests/peers/qns_peer.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/hlp/k3hlp_art.hpp"

namespace ktl3_qns_test {

const u8 kOwn[6] = {0xA0, 1, 2, 3, 4, 5};
const u8 kSrv[6] = {0x5E, 0x77, 0, 0, 0, 1};

// The line to the name server: a TCP/IP-numbered net whose packets to the
// server's station go to the test server; every other packet is kept.
class Line {
 public:
  explicit Line(qnspeer::Server* server) : server_(server) {
    self_ = this;
    std::memset(static_cast<void*>(&cb_), 0, sizeof cb_);
    cb_.K0CbProtocol = KTL_PROT_TCPIP;
    cb_.OpenCb = OpenCb;
    cb_.CloseCb = CloseCb;
    cb_.Listen = Listen;
    cb_.Call = Listen;
    cb_.HangUp = HangUp;
    cb_.Send = Send;
    cb_.MaxPacketLen = 4096;
    cb_.ReadMaxPacketLen = 4096;
    K3HlpStreamCirAlloc(&send_, 65536);
    K3HlpStreamCirAlloc(&recv_, 65536);
    cb_.K0CbSendRing = &send_;
    cb_.K0CbSendRingSize = 65535;
    cb_.K0CbRecvRing = &recv_;
    cb_.K0CbRecvRingSize = 65535;
    worker_ = std::thread([this] { Run(); });
  }
  ~Line() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    K3HlpStreamCirDeAlloc(&send_);
    K3HlpStreamCirDeAlloc(&recv_);
    if (cb_.K0CbArtTcpip) K3HlpARTFree(cb_.K0CbArtTcpip);
    self_ = nullptr;
  }
  K0Cb* net() { return &cb_; }
  // Unicast copies sent to stations other than the server (wire form).
  std::vector<qnspeer::Bytes> Others() {
    std::lock_guard<std::mutex> g(m_);
    return others_;
  }
  // True when every answer and send completion has been handed to the stack.
  bool Idle() {
    std::lock_guard<std::mutex> g(m_);
    return jobs_.empty() && !busy_;
  }

 private:
  static u16 OpenCb(K0Cb* cb) {
    std::memcpy(cb->K0CbOwnStation, kOwn, 6);
    if (!cb->K0CbArtTcpip) cb->K0CbArtTcpip = K3HlpARTAlloc(64, 0);
    return 0;
  }
  static u16 CloseCb(K0Cb*) { return 0; }
  static u16 Listen(K0Cb* cb) {
    cb->K0CbStatus = K0ST_SESSION;
    K0cListenPost(cb);
    return 0;
  }
  static u16 HangUp(K0Cb*) { return 0; }
  static u16 Send(K0Cb* cb, void* buffer, u16 length) {
    Line* l = self_;
    qnspeer::Bytes wire(static_cast<u8*>(buffer), static_cast<u8*>(buffer) + length);
    u32 total = K3HlpConvertKTLPacket(cb, wire.data(), 0, length);
    std::lock_guard<std::mutex> g(l->m_);
    if (total != KTL_PACKET_BAD) {
      wire.resize(total);
      if ((wire[1] & 1) && std::memcmp(wire.data() + 12, kSrv, 6) == 0) {
        qnspeer::Bytes answer = l->server_->Handle(wire.data(), wire.size());
        if (!answer.empty()) l->jobs_.push_back(answer);
      } else if (wire[1] & 1) {
        l->others_.push_back(wire);
      }
    }
    l->jobs_.push_back({});  // the send completion
    l->cv_.notify_all();
    return 0;
  }
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      qnspeer::Bytes b = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      g.unlock();
      if (b.empty()) {
        K0cSendPost(&cb_);
      } else {
        std::vector<u8> mem(KTL_CONVERT_WORK);
        std::memcpy(mem.data(), b.data(), b.size());
        u32 total = K3HlpConvertKTLPacket(&cb_, mem.data(), 1, static_cast<u32>(mem.size()));
        if (total != KTL_PACKET_BAD) K0cRecvPost(&cb_, mem.data(), total);
      }
      g.lock();
      busy_ = false;
    }
  }

  static inline Line* self_ = nullptr;
  qnspeer::Server* server_;
  K0Cb cb_;
  K3HlpCirBuf send_{}, recv_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<qnspeer::Bytes> jobs_;
  std::vector<qnspeer::Bytes> others_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread worker_;
};

std::atomic<u32> g_up{0}, g_configured{0};
void Status(const K2QnsStatus* s) {
  g_up = s->serversUp;
  g_configured = s->serversConfigured;
}

class Ktl3Qns : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::memset(static_cast<void*>(&glop_), 0, sizeof glop_);
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 8;
    glop_.PortTable = ports_.data();
    glop_.PortCount = static_cast<u16>(ports_.size());
    glop_.MaxStreamHandles = 4;
    glop_.Flags = 0x01;
    AddName(0, "ALPHA");
    AddName(1, "ALPHA-FILES");
    names_[2 * KTL_NAME_ENTRY_LEN] = 1;  // a station name: never registered
    names_[2 * KTL_NAME_ENTRY_LEN + 1] = 1;
    KtlStackSetLevel2(KtlDefaultStack(), Ktl3CoreOps());
    KtlStackSetManualTicks(KtlDefaultStack(), true);
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
    line_ = std::make_unique<Line>(&server_);
    KtlNetListen(line_->net());
    ASSERT_EQ(line_->net()->K0CbStatus, K0ST_SESSION);
    kyuQnscsum(key_, "space one");
    K2QnsSetStatusCallback(Status);
    ASSERT_EQ(K2QnsStartNameServerClient(key_), 0);
    KtlAddr srv{};
    srv.KtlNet = static_cast<u8>(line_->net()->K0CbNetNumber);
    std::memcpy(srv.KtlStation, kSrv, 6);
    u32 pair = 99;
    ASSERT_TRUE(K2QnsAddKtlAddrs(&srv, nullptr, &pair, 0));
    EXPECT_EQ(pair, 0u);
  }
  void TearDown() override {
    KtlNetHangUp(line_->net());
    Until([&] { return line_->net()->K0CbStatus == K0ST_CLOSED; }, 5);
    KtlClose();
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    KtlStackSetManualTicks(KtlDefaultStack(), false);
    K2QnsSetStatusCallback(nullptr);
    line_.reset();
    CoreTest::TearDown();
  }
  void AddName(int i, const char* text) {
    u8* e = names_ + i * KTL_NAME_ENTRY_LEN;
    e[0] = 1;
    std::memset(e + 1, ' ', 32);
    std::memcpy(e + 1, text, std::strlen(text));
  }
  // Ticks the stack until cond holds. Before each tick the line's answers are
  // handed over and handled (bounded), so that the stack's time does not run
  // out on a loaded machine while an answer is still on its way.
  bool Until(const std::function<bool()>& cond, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!(line_->Idle() && ktltest::StackQuiet(KtlDefaultStack(), &glop_)) &&
             std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      KtlStackTick(KtlDefaultStack(), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  }
  // A find-name broadcast (memory form) as level 1 would hand it to the
  // driver for a net served by a name server.
  std::vector<u8> FindNamePacket(const char* name, u16 length) {
    std::vector<u8> p(26 + 6 + 32 + 32, 0);
    p[0] = KX_PAC_MAGIC;
    p[1] = p[2] = 0x81;
    p[3] = static_cast<u8>(p.size() - 26);
    p[7] = K2BcCmdRpcRequest;
    p[10] = static_cast<u8>(line_->net()->K0CbNetNumber);
    p[11] = KTL_PORT_PROC;
    p[18] = 1;
    p[19] = 9;
    std::memcpy(p.data() + 20, kOwn, 6);
    p[26] = K2PROCID;
    p[27] = 1;
    p[28] = static_cast<u8>(length);
    std::memset(p.data() + 32, ' ', 32);
    std::memcpy(p.data() + 32, name, std::strlen(name));
    return p;
  }

  GlopMain glop_{};
  std::vector<KyCb> ports_ = std::vector<KyCb>(16);
  u8 names_[8 * KTL_NAME_ENTRY_LEN] = {};
  qnspeer::Server server_{kSrv};
  std::unique_ptr<Line> line_;
  u8 key_[8] = {};
};

TEST(Ktl3QnsRecords, ConverterRoundTripsAndRefusesBadCounts) {
  u8 mem[K2QNS_MEM_DATA] = {};
  auto* h = reinterpret_cast<K2QnsHdr*>(mem);
  h->rpcId = 0xFF;
  h->subId = 3;
  h->request = 2;
  h->rc = 0x1234;
  h->minutes = 9;
  h->time = 0xA1B2C3D4;
  h->matchLen = 13;
  h->startLen = 48;
  h->count = 2;
  auto* r = reinterpret_cast<K2QnsRec*>(mem + K2QNS_MEM_HDR);
  std::memset(r->name, 'N', 32);
  r->addr.KtlNet = 1;
  r->protocol = 9;
  r->ipv4[0] = 10;
  r->port = 0x1770;
  std::memset(r->reserved, 0xEE, 10);  // never sent
  r->isPublic = 1;
  u8 wire[K2QNS_WIRE_HDR + 5 * K2QNS_WIRE_REC];
  ASSERT_EQ(K3HlpAlignQNS(mem, K2QNS_MEM_HDR + 2 * K2QNS_MEM_REC, wire, sizeof wire, 0),
            K2QNS_WIRE_HDR + 2 * K2QNS_WIRE_REC);
  EXPECT_EQ(wire[3] | wire[4] << 8, 0x1234);
  EXPECT_EQ(wire[34], 2);
  EXPECT_EQ(wire[K2QNS_WIRE_HDR + 52], 9);
  EXPECT_EQ(wire[K2QNS_WIRE_HDR + 57] | wire[K2QNS_WIRE_HDR + 58] << 8, 0x1770);
  for (int i = 59; i < 69; ++i) EXPECT_EQ(wire[K2QNS_WIRE_HDR + i], 0);
  EXPECT_EQ(wire[K2QNS_WIRE_HDR + 69], 1);
  u8 back[K2QNS_MEM_DATA] = {};
  ASSERT_EQ(K3HlpAlignQNS(wire, K2QNS_WIRE_HDR + 2 * K2QNS_WIRE_REC, back, sizeof back, 1),
            K2QNS_MEM_HDR + 2 * K2QNS_MEM_REC);
  auto* b = reinterpret_cast<K2QnsRec*>(back + K2QNS_MEM_HDR);
  EXPECT_EQ(reinterpret_cast<K2QnsHdr*>(back)->time, 0xA1B2C3D4u);
  EXPECT_EQ(b->port, 0x1770);
  EXPECT_EQ(b->reserved[0], 0);
  // A count above 5, a count the length does not cover, no room.
  wire[34] = 6;
  EXPECT_EQ(K3HlpAlignQNS(wire, sizeof wire, back, sizeof back, 1), 0u);
  wire[34] = 2;
  EXPECT_EQ(K3HlpAlignQNS(wire, K2QNS_WIRE_HDR + K2QNS_WIRE_REC, back, sizeof back, 1), 0u);
  EXPECT_EQ(K3HlpAlignQNS(wire, sizeof wire, back, 100, 1), 0u);
  EXPECT_EQ(K3HlpAlignQNS(wire, 20, back, sizeof back, 1), 0u);
}

TEST_F(Ktl3Qns, RegistersFindsAndDeletesNames) {
  EXPECT_EQ(g_configured.load(), 1u);
  K2QnsRefreshServers(K2QNS_ADD);
  K2QnsMinuteProcedure(0);
  ASSERT_TRUE(Until([&] { return !K2QnsCur()->regInFlight && server_.Requests() >= 1; }));
  EXPECT_TRUE(server_.Holds(key_, "ALPHA", kOwn));
  EXPECT_TRUE(server_.Holds(key_, "ALPHA-FILES", kOwn));
  EXPECT_EQ(server_.Names(key_).size(), 2u);   // the station name stays out
  EXPECT_EQ(K2QnsCur()->slot[0].interval, 7);  // the server's refresh interval
  EXPECT_EQ(g_up.load(), 1u);

  // Holders of names elsewhere: one exact, and seven under one prefix.
  const u8 ip[4] = {10, 0, 0, 2};
  u8 st[6] = {0xB0, 0, 0, 0, 0, 1};
  server_.Register(key_, "BRAVO", st, ip, 6000);
  for (int i = 0; i < 7; ++i) {
    st[5] = static_cast<u8>(0x10 + i);
    server_.Register(key_, "CH" + std::to_string(i), st, ip, 6000);
  }
  std::vector<u8> find = FindNamePacket("BRAVO", 32);
  ASSERT_EQ(QnsTreatThisPacket(find.data(), line_->net()), 1);
  ASSERT_TRUE(Until([&] { return line_->Others().size() == 1; }));
  EXPECT_EQ(line_->Others()[0][12], 0xB0);
  EXPECT_EQ(line_->Others()[0][17], 1);
  // The ART now knows the holder's address.
  KtlAddr holder{1, 0, {0xB0, 0, 0, 0, 0, 1}};
  ARTENTRY* e = nullptr;
  ASSERT_TRUE(K3HlpARTFind(line_->net(), &holder, &e, 0, 0));
  EXPECT_EQ(std::memcmp(&e->addr.tcpip.ipv4, ip, 4), 0);

  // A prefix search pages on while full pages come back.
  find = FindNamePacket("CH", 2);
  ASSERT_EQ(QnsTreatThisPacket(find.data(), line_->net()), 1);
  ASSERT_TRUE(Until([&] { return line_->Others().size() == 8; }));
  // No further page: a later lookup's copy comes right after the eight.
  find = FindNamePacket("BRAVO", 32);
  ASSERT_EQ(QnsTreatThisPacket(find.data(), line_->net()), 1);
  ASSERT_TRUE(Until([&] { return line_->Others().size() >= 9; }));
  ASSERT_EQ(line_->Others().size(), 9u);
  EXPECT_EQ(line_->Others()[8][17], 1);

  // Dropping a name deletes it at the server.
  u8 rec[33];
  rec[0] = 0;
  std::memcpy(rec + 1, names_ + KTL_NAME_ENTRY_LEN + 1, 32);
  K2QnsDeleteThisName(rec);
  K2QnsMinuteDelete(0);
  ASSERT_TRUE(Until([&] { return !server_.Holds(key_, "ALPHA-FILES", kOwn); }));
  EXPECT_TRUE(server_.Holds(key_, "ALPHA", kOwn));
}

// Unicast copies of the station's own broadcasts carry the station as their
// source; copies of a broadcast forwarded from another net keep that net's
// station, so the holder's answer goes back along the route.
TEST_F(Ktl3Qns, UnicastCopiesKeepTheRouteOfForwardedBroadcasts) {
  K2QnsRefreshServers(K2QNS_ADD);
  K2QnsMinuteProcedure(0);
  ASSERT_TRUE(Until([&] { return !K2QnsCur()->regInFlight && server_.Requests() >= 1; }));
  const u8 ip[4] = {10, 0, 0, 2};
  const u8 holder[6] = {0xB0, 0, 0, 0, 0, 1};
  server_.Register(key_, "BRAVO", holder, ip, 6000);
  const u8 far[6] = {0xC0, 9, 8, 7, 6, 5};
  struct Case {
    u8 sourceNet;
    const u8* sourceStation;
    u8 wantNet;
    const u8* wantStation;
  } cases[] = {{1, kOwn, 1, kOwn}, {5, far, 5, far}};
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceNet);
    std::vector<u8> find = FindNamePacket("BRAVO", 32);
    find[18] = c.sourceNet;
    std::memcpy(find.data() + 20, c.sourceStation, 6);
    ASSERT_EQ(QnsTreatThisPacket(find.data(), line_->net()), 1);
    ASSERT_TRUE(Until([&] { return line_->Others().size() == sent + 1; }));
    qnspeer::Bytes copy = line_->Others()[sent++];
    EXPECT_EQ(std::memcmp(copy.data() + 12, holder, 6), 0);
    EXPECT_EQ(copy[18], c.wantNet);
    EXPECT_EQ(std::memcmp(copy.data() + 20, c.wantStation, 6), 0);
  }
  // The route lasts for one broadcast only: the send thread drops it once
  // its last copy is out.
  EXPECT_TRUE(Until([] { return __atomic_load_n(&QNSRouteNet, __ATOMIC_ACQUIRE) == 0; }));
}

TEST_F(Ktl3Qns, AnswersFromAnotherStationOrWithTooManyRecordsAreRefused) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server_.SetSpoof(round == 0);
    server_.SetOverCount(round == 1);
    K2QnsCur()->slot[0].down = 0;
    K2QnsRefreshServers(K2QNS_ADD);
    K2QnsMinuteProcedure(0);
    ASSERT_TRUE(Until([&] { return !K2QnsCur()->regInFlight; }, 60));
    EXPECT_EQ(K2QnsCur()->slot[0].down, 1);
    EXPECT_EQ(g_up.load(), 0u);
  }
  // A lookup while the only server is down is not sent: once the send thread
  // has found no server for it, the server has seen no search.
  const std::string kAllDown = "All nameservers are DOWN";
  auto allDown = [&] {
    std::string t = Trace();
    size_t n = 0;
    for (size_t at = t.find(kAllDown); at != std::string::npos; at = t.find(kAllDown, at + 1)) ++n;
    return n;
  };
  size_t downBefore = allDown();
  int before = server_.Searches();
  std::vector<u8> find = FindNamePacket("BRAVO", 32);
  ASSERT_EQ(QnsTreatThisPacket(find.data(), line_->net()), 1);
  ASSERT_TRUE(Until([&] { return allDown() > downBefore; }));
  EXPECT_EQ(server_.Searches(), before);
}

}  // namespace ktl3_qns_test
