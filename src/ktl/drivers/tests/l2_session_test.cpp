// Two transport stacks with level 2 run a session over the real drivers:
// over loopback TCP (TCP line nets) and over UDP between two network
// namespaces (TCP/IP nets). Callers that stop in the session set-up reach a
// listening stack's TCP line.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/qlog/qlog.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"
#include "ktl/drivers/tests/netns_util.hpp"
#include "ktl/drivers/tests/raw_caller.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

using namespace drvtest;
using rawcall::RawCaller;

namespace {

using Block = L2Block;
constexpr std::initializer_list<u8> kSocketProtocols = {KTL_PROT_TCP, KTL_PROT_TCPIP};

// Opens a session: b listens, a calls it by name; "" when it is up, else
// what failed.
std::string OpenSession(L2Node& a, L2Node& b, Block& listen, Block& call) {
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b.Submit(&listen);
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("ALPHA");
  call.dcb.DCbRemoteName = Name("BRAVO");
  call.dcb.DCbBufLen = 1;
  a.Submit(&call);
  if (!WaitFor([&] { return call.posts && listen.posts; }, 30000)) return "no session";
  if (call.dcb.DCbRetCode != 0 || listen.dcb.DCbRetCode != 0)
    return "session failed " + std::to_string(call.dcb.DCbRetCode) + "/" +
           std::to_string(listen.dcb.DCbRetCode);
  return "";
}

// Connects b (listening) and a (calling by name), then sends one record each
// way; "" when all went well, else what failed.
std::string RunSession(L2Node& a, L2Node& b) {
  Block listen, call;
  const std::string opened = OpenSession(a, b, listen, call);
  if (!opened.empty()) return opened;
  auto transfer = [](L2Node& from, DCB& fromPort, L2Node& to, DCB& toPort, size_t size) {
    std::vector<u8> data(size), got(65535), sbuf(size + 26);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<u8>(i * 13 + 7);
    std::copy(data.begin(), data.end(), sbuf.begin() + 26);
    Block rd, sd;
    rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
    rd.dcb.DCbPort = toPort.DCbPort;
    rd.dcb.DCbBuffer = got.data();
    rd.dcb.DCbBufLen = static_cast<u16>(got.size());
    to.Submit(&rd);
    sd.dcb.DCbCmd = DCB_CMD_SEND;
    sd.dcb.DCbPort = fromPort.DCbPort;
    sd.dcb.DCbBuffer = sbuf.data() + 26;
    sd.dcb.DCbBufLen = static_cast<u16>(size);
    from.Submit(&sd);
    if (!WaitFor([&] { return rd.posts && sd.posts; }, 30000)) return false;
    if (rd.dcb.DCbRetCode != 0 || sd.dcb.DCbRetCode != 0) return false;
    got.resize(rd.dcb.DCbBufLen);
    return got == data;
  };
  if (!transfer(a, call.dcb, b, listen.dcb, 20000)) return "record a->b";
  if (!transfer(b, listen.dcb, a, call.dcb, 1000)) return "record b->a";
  return "";
}

// Two stacks with level 2, a calling and b listening on a TCP line over
// loopback.
class L2OverLoopbackTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.opened, 0);
    ASSERT_EQ(b.opened, 0);
    ASSERT_TRUE(a.ProtOpen(KTL_PROT_TCP));
    ASSERT_TRUE(b.ProtOpen(KTL_PROT_TCP));
    u16 port = FreePort();
    KtlTcpConfig& s = server.Part()->tcp;
    SetText(s.localText, "127.0.0.1");
    s.recvPort = port;
    s.maxInCount = 1;
    server.Listen();
    KtlTcpConfig& c = client.Part()->tcp;
    SetText(c.localText, "127.0.0.1");
    SetText(c.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
    c.sendPort = port;
    c.maxInCount = 1;
    ASSERT_TRUE(server.WaitStatus(4));
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 60000));
    client.Call();
    ASSERT_TRUE(client.WaitStatus(K0ST_SESSION));
    ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
  }

  // The drivers are registered before the stacks open their protocols.
  struct Drivers {
    Drivers() { KtlRegisterStandardDrivers(); }
  };
  TestRoot root;
  Drivers drivers;
  L2Node a{"ALPHA", kSocketProtocols}, b{"BRAVO", kSocketProtocols};
  Net server{b.stack, KTL_PROT_TCP}, client{a.stack, KTL_PROT_TCP};
};

TEST_F(L2OverLoopbackTcp, OneRecordEachWay) {
  EXPECT_EQ(RunSession(a, b), "");
}

// The listening side hangs its line up while the caller's session waits for
// a record and the caller's procedure call waits for an answer that will
// never come: both end as soon as the line is gone, instead of after the
// session's time-out and every try of the call.
TEST_F(L2OverLoopbackTcp, APeerThatHangsUpEndsTheCallersSessionAndCallsAtOnce) {
  Block listen, call;
  ASSERT_EQ(OpenSession(a, b, listen, call), "");
  std::vector<u8> got(2048);
  Block rd;
  rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
  rd.dcb.DCbPort = call.dcb.DCbPort;
  rd.dcb.DCbBuffer = got.data();
  rd.dcb.DCbBufLen = static_cast<u16>(got.size());
  a.Submit(&rd);
  // Calls of a procedure nobody at b serves, with tries that would take
  // minutes: only the line's end can end them soon.
  const KtlAddr peer = static_cast<KyCb*>(call.dcb.DCbPort)->KyPeer;
  struct Call {
    std::vector<u8> request = std::vector<u8>(KX_PAC_LONG_HDR + 64, 0);
    Block b;
  };
  const auto callB = [&](Call& c) {
    std::memcpy(c.request.data() + 10, &peer, 8);
    c.request[3] = 8;
    c.request[KTL_RPC_ID_POS] = 0x77;
    c.request[KTL_RPC_SUBID_POS] = 1;
    c.b.dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    c.b.dcb.DCbBuffer = c.request.data();
    c.b.dcb.DCbBufLen = static_cast<u16>(KX_PAC_LONG_HDR + 8);
    DcbSetU16(&c.b.dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&c.b.dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(c.request.size()));
    DcbSetU16(&c.b.dcb, DCB_POS_RPC_TIMEOUT, 1800);
    DcbSetU8(&c.b.dcb, DCB_POS_RPC_TRIES, 3);
    a.Submit(&c.b);
  };
  Call before, after;
  callB(before);
  server.HangUp();
  ASSERT_TRUE(WaitFor([&] { return rd.posts && before.b.posts; }, 60000))
      << "receive posted " << rd.posts << ", call posted " << before.b.posts;
  EXPECT_NE(rd.dcb.DCbRetCode, 0);
  // A call made once the line has gone ends as soon as it is made.
  ASSERT_TRUE(client.WaitStatus(K0ST_NO_MORE_SESSION, 30000));
  callB(after);
  ASSERT_TRUE(WaitFor([&] { return after.b.posts.load() != 0; }, 60000));
  for (Call* c : {&before, &after}) {
    EXPECT_EQ(c->b.dcb.DCbRetCode, KTLRC_SESSION_ABORTED);
    EXPECT_EQ(DcbGetU16(&c->b.dcb, DCB_POS_ANSWERS_RECEIVED), 0);
  }
}

// Records both ways at once. A submitting thread sends the packets of its
// record itself while it holds level 2 (the line takes them at once), and
// the service threads meanwhile take the other direction's records and the
// acknowledgements and send theirs: every record arrives once, whole and in
// order, and no thread waits for another for good.
TEST_F(L2OverLoopbackTcp, RecordsBothWaysAtOnceArriveOnceInOrder) {
  Block listen, call;
  ASSERT_EQ(OpenSession(a, b, listen, call), "");
  const size_t kSizes[] = {1, 3000, 20000};
  const int kRecords = 45;
  auto direction = [&](L2Node& from, void* fromPort, L2Node& to, void* toPort, u8 seed) {
    for (int i = 0; i < kRecords; ++i) {
      const std::vector<u8> data = L2Pattern(kSizes[i % 3], static_cast<u8>(seed + i));
      std::vector<u8> got(65535), out(data.size() + 26);
      std::copy(data.begin(), data.end(), out.begin() + 26);
      Block rd, sd;
      rd.dcb.DCbCmd = DCB_CMD_RECEIVE;
      rd.dcb.DCbPort = toPort;
      rd.dcb.DCbBuffer = got.data();
      rd.dcb.DCbBufLen = static_cast<u16>(got.size());
      to.Submit(&rd);
      sd.dcb.DCbCmd = DCB_CMD_SEND;
      sd.dcb.DCbPort = fromPort;
      sd.dcb.DCbBuffer = out.data() + 26;
      sd.dcb.DCbBufLen = static_cast<u16>(data.size());
      from.Submit(&sd);
      if (!WaitFor([&] { return rd.posts && sd.posts; }, 30000))
        return "record " + std::to_string(i) + " not done";
      if (rd.posts != 1 || sd.posts != 1 || rd.dcb.DCbRetCode != 0 || sd.dcb.DCbRetCode != 0)
        return "record " + std::to_string(i) + " posted " + std::to_string(rd.posts) + "/" +
               std::to_string(sd.posts) + " times, codes " + std::to_string(rd.dcb.DCbRetCode) +
               "/" + std::to_string(sd.dcb.DCbRetCode);
      got.resize(rd.dcb.DCbBufLen);
      if (got != data) return "record " + std::to_string(i) + " arrived changed";
    }
    return std::string();
  };
  std::string ab, ba;
  std::thread t([&] { ab = direction(a, call.dcb.DCbPort, b, listen.dcb.DCbPort, 1); });
  ba = direction(b, listen.dcb.DCbPort, a, call.dcb.DCbPort, 101);
  t.join();
  EXPECT_EQ(ab, "") << "a to b";
  EXPECT_EQ(ba, "") << "b to a";
}

// A stack listening on a TCP line for guest connections, whose application
// submits another listen whenever level 2 asks for one.
class ListenDuringSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(b.opened, 0);
    ASSERT_TRUE(b.ProtOpen(KTL_PROT_TCP));
    asked = 0;
    b.glop.ReplaceListen = [](DCB*) { ++asked; };
    port = FreePort();
    KtlTcpConfig& c = server.Part()->tcp;
    SetText(c.localText, "127.0.0.1");
    c.recvPort = port;
    c.sendPort = port;
    c.maxInCount = 20;
    BeforeListen();
    server.Listen();
    ASSERT_TRUE(server.WaitStatus(K0ST_SESSION));
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 30000));
    Listen(first);
  }
  void Listen(Block& listen) {
    listen.dcb.DCbCmd = DCB_CMD_LISTEN;
    b.Submit(&listen);
  }
  virtual void BeforeListen() {}

  static inline std::atomic<int> asked{0};
  struct Drivers {
    Drivers() { KtlRegisterStandardDrivers(); }
  };
  // The listens outlive the stack, whose close may still post them.
  Block first, second;
  Block more[K2_SETUP_LISTENS_REPLACED + 1];
  TestRoot root;
  Drivers drivers;
  L2Node b{"BRAVO", {KTL_PROT_TCP}};
  Net server{b.stack, KTL_PROT_TCP};
  u16 port = 0;
};

// A caller whose call was answered closes its line before its session
// configuration: the listen that took it ends at once (well before its
// set-up time-out), and the listen made in its place answers the next caller.
TEST_F(ListenDuringSetUp, LineClosedDuringSetUpEndsTheListenThatTookIt) {
  RawCaller stranger(port, 1);
  ASSERT_FALSE(stranger.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  stranger.Close();
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  EXPECT_EQ(first.dcb.DCbRetCode, KTLRC_SESSION_CLOSED);
  EXPECT_EQ(asked.load(), 1) << "a listen was waiting already";

  RawCaller guest(port, 2);
  const std::vector<u8> answer = guest.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return second.posts.load() != 0; }, 30000));
  EXPECT_EQ(second.dcb.DCbRetCode, KTLRC_OK);
}

// A caller that stays silent after the call answer holds its own listen
// only: the next caller is answered by the listen made in its place and
// completes its session while the silent one still waits.
TEST_F(ListenDuringSetUp, SilentCallerDoesNotStopTheNextCaller) {
  RawCaller stranger(port, 1);
  const std::vector<u8> held = stranger.Call("BRAVO");
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);

  RawCaller guest(port, 2);
  const std::vector<u8> answer = guest.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer[19], held[19]) << "the same port answered both callers";
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return second.posts.load() != 0; }, 30000));
  EXPECT_EQ(second.dcb.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(first.posts.load(), 0) << "the silent caller's listen ended";
  // The second caller took the last waiting listen: another is asked for.
  EXPECT_TRUE(WaitFor([&] { return asked.load() == 2; }, 30000));
}

// More callers stay silent after the call answer than listens in set-up get
// a replacement: the caller beyond them ends the oldest silent set-up (its
// listen posted "dropped", no second replacement asked for it) and gets a
// replacement of its own, so the next caller finds a listen.
TEST_F(ListenDuringSetUp, CallerBeyondTheSetUpBoundEndsTheOldestSilentSetUp) {
  std::vector<std::unique_ptr<RawCaller>> callers;
  for (int i = 0; i <= K2_SETUP_LISTENS_REPLACED; ++i) {
    callers.push_back(std::make_unique<RawCaller>(port, static_cast<std::uint8_t>(i + 1)));
    ASSERT_FALSE(callers.back()->Call("BRAVO").empty()) << i;
    ASSERT_TRUE(WaitFor([&] { return asked.load() == i + 1; }, 30000)) << i << ": " << asked;
    Listen(more[i]);
  }
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  EXPECT_EQ(first.dcb.DCbRetCode, KTLRC_LISTEN_DROPPED);
  for (int i = 0; i < K2_SETUP_LISTENS_REPLACED; ++i) EXPECT_EQ(more[i].posts.load(), 0) << i;

  // The listen made last answers the next caller, which completes its session.
  RawCaller guest(port, 99);
  const std::vector<u8> answer = guest.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return more[K2_SETUP_LISTENS_REPLACED].posts.load() != 0; }, 30000));
  EXPECT_EQ(more[K2_SETUP_LISTENS_REPLACED].dcb.DCbRetCode, KTLRC_OK);
  // One replacement for each caller taken, the guest's included.
  EXPECT_TRUE(WaitFor([&] { return asked.load() == K2_SETUP_LISTENS_REPLACED + 2; }, 30000))
      << asked;
  EXPECT_EQ(asked.load(), K2_SETUP_LISTENS_REPLACED + 2);
}

// The stack as the engine runs it: its TCP line guards its guests, and the
// account counts every caller before its login from its connection's
// accept (at most 2 from one address, 2 in all, 2 ended ones closing).
class CountedCallers : public ListenDuringSetUp {
 protected:
  void BeforeListen() override {
    KtlTcpGuardGuestConnections(true);
    CallerAccount::Bounds bounds;
    bounds.total = 2;
    bounds.perAddress = 2;
    bounds.ending = 2;
    KtlCallersTurnOn(bounds);
  }
  void TearDown() override {
    KtlTcpGuardGuestConnections(false);
    KtlCallersTurnOff();
    KtlCallers().SetClock(nullptr);
    KtlCallers().SetPenaltyRule(CallerAccount::PenaltyRule{});
  }
  static bool Callers(unsigned n) {
    return WaitFor([&] { return KtlCallers().Count().callers == n; }, 30000);
  }
  // The account's time stands still at `now` (moved by the test), so that
  // what is "still moving" does not depend on how fast the machine is; the
  // first strike of an address brings a penalty.
  void StillTime() {
    KtlCallers().SetClock([this] { return now.load(); });
    CallerAccount::PenaltyRule rule;
    rule.free = 0;
    KtlCallers().SetPenaltyRule(rule);
  }
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  // A caller from `from` whose session opens on `listen` and waits at its
  // login prompt, kept in `parked`; `next` is the listen made in its place.
  void Park(u8 id, std::uint32_t from, Block& listen, Block& next,
            std::vector<std::unique_ptr<RawCaller>>& parked) {
    const int before = asked.load();
    parked.push_back(std::make_unique<RawCaller>(port, id, from));
    const std::vector<u8> answer = parked.back()->Call("BRAVO");
    ASSERT_FALSE(answer.empty()) << int(id);
    ASSERT_TRUE(parked.back()->Configure(answer));
    ASSERT_TRUE(WaitFor([&] { return listen.posts.load() != 0; }, 30000));
    ASSERT_EQ(listen.dcb.DCbRetCode, KTLRC_OK);
    // The session server marks a session at its login prompt.
    KtlCallers().Advance(CallerOfPortWith(b, id), CallerAccount::Progress::kWaitsForLogin);
    ASSERT_TRUE(WaitFor([&] { return asked.load() == before + 1; }, 30000));
    Listen(next);
  }
  // The guest's call takes the first listen, then the other caller's the
  // second: both are set-ups answered now. The guest's call answer.
  std::vector<u8> TwoSetUps(RawCaller& guest, RawCaller& other) {
    std::vector<u8> answer = guest.Call("BRAVO");
    EXPECT_FALSE(answer.empty());
    EXPECT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
    Listen(second);
    EXPECT_FALSE(other.Call("BRAVO").empty());
    EXPECT_TRUE(WaitFor([&] { return asked.load() == 2; }, 30000));
    return answer;
  }
  // The port in set-up or session with the caller from `station`'s peer id
  // (0: none).
  static std::uint64_t CallerOfPortWith(L2Node& node, u8 id) {
    for (const KyCb& p : node.ports)
      if (p.KyPort != 0 && (p.KyState == K2ST_SESSCONFIG || p.KyState == K2ST_SESSION) &&
          p.KyPeer.KtlStation[3] == id)
        return p.KyCaller;
    return 0;
  }
};

// The same with an HTTP line listening in the process, so that every new
// connection is held in its classification until its first bytes come,
// and a set-up time (10 minutes) that never ends a connection here.
class CallersInClassification : public CountedCallers {
 protected:
  void BeforeListen() override {
    root.SetIni("[TCP]\nGuestSetupTimeoutSeconds=600\n");
    CountedCallers::BeforeListen();
    std::memset(&httpNet, 0, sizeof httpNet);
    httpNet.K0CbProtocol = KTL_PROT_TCP;
    KtlDrvPartOf(&httpNet)->tcp.useHttp = 1;
    http.listenFd = KtlListenSocketAcquire(&httpNet, htons(FreePort()), 0, 0);
    http.protocol = KTL_PROT_TCP;
    http.owner = &httpNet;
    http.connectSem = K3HlpSemAlloc();
    ASSERT_TRUE(KtlListenParamInit(&http));
    K3HlpSerializeAccess(http.connectSem);
    K3HlpBeginThread(SocketTCPListenThread, 8192, &http);
    ASSERT_TRUE(WaitFor([&] { return KtlHttpListenerCount() == 1; }));
  }
  void TearDown() override {
    KtlListenParamStop(&http);
    K3HlpSemFree(http.connectSem);
    KtlListenSocketRelease(http.listenFd);
    KtlDrvPartRelease(&httpNet);
    CountedCallers::TearDown();
  }
  K0Cb httpNet;
  KtlListenParam http;
};

// Callers ended to make room while their connections are still classified
// speak only afterwards: the ended one's connection is closed and its place
// comes back at once, not at its set-up time; the other one's call is
// answered.
TEST_F(CallersInClassification, ACallerEndedBeforeItsHandOverIsClosed) {
  RawCaller a(port, 1, 0x7F000002);
  ASSERT_TRUE(Callers(1));
  RawCaller b2(port, 2, 0x7F000003);
  ASSERT_TRUE(Callers(2));
  RawCaller newcomer(port, 3, 0x7F000004);
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().Count().ending == 1; }));
  // Each sends its call and does not wait for the answer.
  a.Call("BRAVO", std::chrono::milliseconds(0));
  b2.Call("BRAVO", std::chrono::milliseconds(0));
  EXPECT_TRUE(WaitFor([&] { return KtlCallers().Count().ending == 0; }, 30000))
      << "the ended caller still holds its place";
  EXPECT_TRUE(a.ClosedByHost(std::chrono::seconds(30)) ||
              b2.ClosedByHost(std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000)) << "the other call was not taken";
}

// A caller whose first bytes were there when the host first looked at its
// connection made a step: the host owes it its next one for as long as its
// classification takes (here the start of an HTTP request, whose
// classification waits for the rest), so a newcomer to the full table ends
// the set-up that stopped instead. Each reading of the account's clock is
// more than kStillMoving after the last: no caller counts as still moving
// for its time alone.
TEST_F(CallersInClassification, ACallerWhoseBytesCameBeforeItsFirstLookIsOwedItsClassification) {
  now = std::chrono::steady_clock::now();
  KtlCallers().SetClock([this] {
    return now = now.load() + CallerAccount::kStillMoving + std::chrono::milliseconds(1);
  });
  RawCaller stopped(port, 1, 0x7F000003);
  ASSERT_FALSE(stopped.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  // Lock 33 held: the listen thread counts the caller at its accept, but
  // starts its finder (whose first look it is) only once its bytes are sent.
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  RawCaller early(port, 2, 0x7F000002);
  const bool sent = early.SendRaw("POST /ktl");
  const bool counted = Callers(2);
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(counted);
  // The listen thread takes the newcomer after the early caller's first look.
  RawCaller newcomer(port, 3, 0x7F000004);
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().EndedSoFar() == ended + 1; }, 30000));
  EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2"), 1u) << "the caller in its classification";
  EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.3"), 0u);
  EXPECT_TRUE(stopped.ClosedByHost(std::chrono::seconds(10))) << "the set-up that stopped";
}

// Callers counted with room for every connection of the test, the
// transport's lines going to a small log that rotates after 64 KB and keeps
// 256 KB of old files; the count of connections whose lines are written
// goes by a clock of the test's own.
class ConnectionLines : public CountedCallers {
 protected:
  void BeforeListen() override {
    KtlTcpGuardGuestConnections(true);
    CallerAccount::Bounds bounds;
    bounds.total = 32;
    bounds.perAddress = 32;
    KtlCallersTurnOn(bounds);
    // Each connection the line takes reads the clock once, a fifteenth of
    // a second on from the last.
    KtlSetConnectionLinesClock(
        [this] { return start + std::chrono::milliseconds(200 * ++connections / 3); });
    cfg.file_log_level = qlog::info;
    // Named by the test: the logging keeps a file of the same name open
    // from one test to the next.
    cfg.logfile_name = std::string("/log/") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "%3N.log";
    cfg.logfile_folder_old = "/log/old";
    cfg.logfile_rotation_size = 64 * 1024;
    cfg.logfile_max_size = 256 * 1024;
    cfg.logfile_min_free_space = 0;
    ASSERT_FALSE(qlog::configure(cfg, false));
  }
  void TearDown() override {
    qlog::disable_logging();
    std::filesystem::remove_all(std::string(std::getenv("ZELVO_ROOT")) + "/log");
    KtlSetConnectionLinesClock(nullptr);
    CountedCallers::TearDown();
  }
  // Everything the kept files hold.
  static std::string KeptLog() {
    std::string all;
    std::error_code none;  // no folder yet: nothing logged
    for (const auto& f : std::filesystem::recursive_directory_iterator(
             std::string(std::getenv("ZELVO_ROOT")) + "/log", none)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  qlog::config cfg;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // `count` connections from 127.0.0.1, each sending a call and closing,
  // each taken by the line before the next (a burst would overflow the
  // listen queue).
  void CallAndClose(int count) {
    const std::vector<u8> call = RawCaller::CallBytes(1, "BRAVO");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int before = connections.load();
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << i;
      EXPECT_EQ(send(fd, call.data(), call.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(call.size()));
      close(fd);
      ASSERT_TRUE(WaitFor([&] { return connections.load() > before + i; }, 30000)) << i;
    }
  }
  std::atomic<int> connections{0};
};

// A minute of connections from one address that each send a call and
// close, fifteen a second by the lines' clock (well beyond what the log keeps,
// were every one's lines written): the login line written before them is
// still in the kept files, and the address's connections are told.
TEST_F(ConnectionLines, CallAndCloseConnectionsLeaveTheLoginLinesInTheLog) {
  QLOG_INFO(qlog::logger("KKIT")) << "Login admitted for the guest from 127.0.0.9";
  ASSERT_NO_FATAL_FAILURE(CallAndClose(900));
  ASSERT_TRUE(Callers(0));
  const std::string log = KeptLog();
  EXPECT_NE(log.find("Login admitted for the guest from 127.0.0.9"), std::string::npos);
  EXPECT_NE(log.find("TCP connection from 127.0.0.1"), std::string::npos);
}

// A guest logs in on a connection whose lines were left out (three
// connections from its address came within its second): from then on the
// connection writes its lines, with its address.
TEST_F(ConnectionLines, ALoginKeepsItsConnectionsLines) {
  ASSERT_NO_FATAL_FAILURE(CallAndClose(3));
  ASSERT_TRUE(Callers(0));
  // A call that level 2 came to after its connection's end took no listen.
  // Where one came in time, the line asked for another listen in its place.
  Block* listen = &first;
  if (asked.load() >= 1) {
    Listen(second);
    listen = &second;
  }
  RawCaller guest(port, 9);
  const std::vector<u8> answer = guest.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return listen->posts.load() != 0; }, 30000));
  ASSERT_EQ(listen->dcb.DCbRetCode, KTLRC_OK);
  const std::string ended = "the TCP connection with 127.0.0.1 ended";
  const auto times = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return times(KeptLog(), ended) == 3; }, 30000)) << KeptLog();
  {
    KtlStackScope scope(b.stack);
    KtlTcpGuestEvent(&static_cast<const KyCb*>(listen->dcb.DCbPort)->KyPeer,
                     KtlGuestEvent::kLoggedIn);
  }
  guest.Close();
  EXPECT_TRUE(WaitFor([&] { return times(KeptLog(), ended) == 4; }, 30000)) << KeptLog();
  const std::string log = KeptLog();
  EXPECT_EQ(times(log, "TCP connection from 127.0.0.1 accepted"), 3u) << log;
  EXPECT_EQ(times(log,
                  "TCP connection from 127.0.0.1 (its earlier lines left out) carries a guest "
                  "that logged in"),
            1u)
      << log;
}

// A call that reaches level 2 after its connection ended (the call sent
// just before the close) counts as the ended connection's: once the
// connection is gone, its station is told as ended, never as a caller of
// its own that could take the next listen with no one to answer.
TEST_F(CountedCallers, AStationOfAnEndedConnectionIsToldAsEnded) {
  RawCaller stranger(port, 1, 0x7F000002);
  ASSERT_FALSE(stranger.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  // The caller's address as the listen that took the call has it.
  KtlAddr station{};
  for (const KyCb& p : b.ports)
    if (p.KyPort != 0 && p.KyState == K2ST_SESSCONFIG) station = p.KyPeer;
  ASSERT_NE(station.KtlNet, 0);
  const auto told = [&] {
    KtlStackScope scope(b.stack);
    std::uint64_t line = 0;
    return KtlCallerOfStation(&station, &line);
  };
  EXPECT_EQ(told(), K3ART_CALLERS_BY_LINE);
  stranger.Close();
  // The listen that took the call ends with the connection's end.
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  ASSERT_TRUE(Callers(0));
  EXPECT_EQ(told(), K3ART_CALLERS_ENDED);
}

// A connection whose call holds a listen in set-up calls again under
// another port byte: the call is not taken (no second listen, no second
// replacement), so one connection cannot take listen after listen.
TEST_F(CountedCallers, OneConnectionHoldsOneSetUpAtATime) {
  RawCaller stranger(port, 1, 0x7F000002);
  ASSERT_FALSE(stranger.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  EXPECT_TRUE(stranger.Call("BRAVO", std::chrono::seconds(2), 3).empty());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(KtlCallers().Count().callers, 1u);
}

// Connections beyond their address's bound are refused at their accept with
// the no-more-session packet. When the table is full a newcomer still comes
// in: the caller that got least far is ended (a connection that sent
// nothing for a while before one whose call holds a listen in set-up, then
// the oldest), its line closed and its listen in set-up ended; the
// newcomer's call is answered by the listen made in its place and its
// session opens. The account's time moves only as the test says.
TEST_F(CountedCallers, AFullTableEndsTheCallerThatGotLeastFarForANewcomer) {
  KtlCallers().SetClock([this] { return now.load(); });
  RawCaller a(port, 1, 0x7F000002);
  ASSERT_FALSE(a.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  RawCaller a2(port, 2, 0x7F000002);
  ASSERT_TRUE(Callers(2));
  RawCaller a3(port, 3, 0x7F000002);
  EXPECT_TRUE(a3.ClosedByHost(std::chrono::seconds(10))) << "a third caller from 127.0.0.2";
  EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2"), 2u);

  {
    // a2 sent nothing for a while: it goes, though a is older.
    now = now.load() + CallerAccount::kStillMoving;
    RawCaller idle(port, 4, 0x7F000004);
    EXPECT_TRUE(a2.ClosedByHost(std::chrono::seconds(10))) << "the line that sent nothing";
    EXPECT_FALSE(a.ClosedByHost(std::chrono::milliseconds(300)));
    ASSERT_TRUE(WaitFor([&] { return KtlCallers().Count().ending == 0; }, 30000));
  }
  ASSERT_TRUE(Callers(1));
  // With every other caller as far (a set-up of its own), the oldest goes.
  RawCaller b2(port, 5, 0x7F000005);
  ASSERT_FALSE(b2.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 2; }, 30000));
  Listen(more[0]);
  RawCaller newcomer(port, 6, 0x7F000006);
  EXPECT_TRUE(a.ClosedByHost(std::chrono::seconds(10))) << "the oldest caller's line";
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  EXPECT_NE(first.dcb.DCbRetCode, KTLRC_OK);
  EXPECT_FALSE(b2.ClosedByHost(std::chrono::milliseconds(300)));
  const std::vector<u8> answer = newcomer.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(newcomer.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return more[0].posts.load() != 0; }, 30000));
  EXPECT_EQ(more[0].dcb.DCbRetCode, KTLRC_OK);
  EXPECT_TRUE(WaitFor([&] { return KtlCallers().Count().ending == 0; }, 30000));
  EXPECT_EQ(KtlCallers().Count().callers, 2u);
}

// Calls that find no listen wait for the next one, in the order they came:
// a caller that calls once while every listen is taken is answered as soon
// as the next listen is made, without calling again; a waiting call whose
// connection has gone since is passed over.
TEST_F(CountedCallers, ACallThatFoundNoListenTakesTheNextOne) {
  RawCaller a(port, 1, 0x7F000002);
  ASSERT_FALSE(a.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  {
    RawCaller gone(port, 2, 0x7F000003);
    EXPECT_TRUE(gone.Call("BRAVO", std::chrono::milliseconds(500)).empty());
  }
  ASSERT_TRUE(Callers(1));
  RawCaller guest(port, 3, 0x7F000004);
  std::vector<u8> answer;
  std::thread call([&] { answer = guest.Call("BRAVO", std::chrono::seconds(20)); });
  EXPECT_TRUE(WaitFor([&] { return Ktl2Of(b.stack)->cnt.callsWaiting == 2; }, 30000))
      << "the two calls wait";
  Listen(second);
  call.join();
  ASSERT_FALSE(answer.empty()) << "the guest's one call was not answered";
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return second.posts.load() != 0; }, 30000));
  EXPECT_EQ(second.dcb.DCbRetCode, KTLRC_OK);
  EXPECT_TRUE(WaitFor([&] { return asked.load() == 2; }, 30000));
}

// A caller that calls again and again (the same call, every 150 ms) makes
// no progress by it: once its set-up stopped it goes before a person at the
// login prompt, who is older.
TEST_F(CountedCallers, ACallerRepeatingItsCallGoesBeforeAPersonAtThePrompt) {
  RawCaller person(port, 1, 0x7F000002);
  const std::vector<u8> answer = person.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(person.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  ASSERT_EQ(first.dcb.DCbRetCode, KTLRC_OK);
  // The session server marks a session at its login prompt.
  const std::uint64_t atPrompt = CallerOfPortWith(b, 1);
  ASSERT_NE(atPrompt, 0u);
  KtlCallers().Advance(atPrompt, CallerAccount::Progress::kWaitsForLogin);
  Listen(second);
  RawCaller repeater(port, 2, 0x7F000003);
  ASSERT_FALSE(repeater.Call("BRAVO").empty());
  const auto until = std::chrono::steady_clock::now() + CallerAccount::kStillMoving +
                     std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    repeater.Call("BRAVO", std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  RawCaller newcomer(port, 3, 0x7F000004);
  EXPECT_TRUE(repeater.ClosedByHost(std::chrono::seconds(10))) << "the repeating caller";
  EXPECT_FALSE(person.ClosedByHost(std::chrono::milliseconds(300))) << "the person at the prompt";
}

// A guest whose session configuration the host has read but not yet taken
// (level 2 is busy) waits for the host: a newcomer to the full table ends
// the set-up that stopped, although the guest came first and both were
// answered as long ago.
TEST_F(CountedCallers, ACallerWhosePacketTheHostHasNotTakenYetWaitsForTheHost) {
  StillTime();
  RawCaller guest(port, 1, 0x7F000002), stopped(port, 2, 0x7F000003);
  const std::vector<u8> answer = TwoSetUps(guest, stopped);
  ASSERT_FALSE(HasFailure());
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  Ktl2Stack* level2 = Ktl2Of(b.stack);
  K2Lock(level2);
  const std::uint64_t id = CallerOfPortWith(b, 1);
  const u32 received = server.Cb()->K0CbPacketsReceived;
  const bool sent = guest.Configure(answer);
  const bool read =
      WaitFor([&] { return server.Cb()->K0CbPacketsReceived != received; }, 30000);
  const bool waits = KtlCallers().Waiting(id);
  now = now.load() + 2 * CallerAccount::kStillMoving;
  RawCaller newcomer(port, 3, 0x7F000004);
  const bool madeRoom = WaitFor([&] { return KtlCallers().EndedSoFar() == ended + 1; }, 30000);
  const unsigned guests = KtlCallers().CallersFrom("127.0.0.2");
  K2Unlock(level2);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(read);
  EXPECT_TRUE(waits) << "the guest's packet read by the host is not counted as waiting for it";
  ASSERT_TRUE(madeRoom);
  EXPECT_EQ(guests, 1u) << "the guest whose packet waits for the host was ended";
  EXPECT_TRUE(stopped.ClosedByHost(std::chrono::seconds(10))) << "the set-up that stopped";
  // Once taken, the packet is no longer waiting.
  EXPECT_TRUE(WaitFor([&] { return !KtlCallers().Waiting(id); }, 30000));
}

// A guest's session configuration is a step further on that the host
// answers: the guest has its turn for its next step from that answer, not
// from its call's. A newcomer to the full table then ends the set-up that
// stopped after its call, though the guest came first and called as long
// ago. The account's time moves only as the test says.
TEST_F(CountedCallers, ASessionConfigurationTheHostAnsweredGivesTheCallerItsTurn) {
  StillTime();
  RawCaller guest(port, 1, 0x7F000002), stopped(port, 2, 0x7F000003);
  const std::vector<u8> answer = TwoSetUps(guest, stopped);
  ASSERT_FALSE(HasFailure());
  now = now.load() + CallerAccount::kStillMoving * 3 / 4;
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  ASSERT_EQ(first.dcb.DCbRetCode, KTLRC_OK);
  const std::uint64_t id = CallerOfPortWith(b, 1);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(WaitFor([&] { return !KtlCallers().Waiting(id); }, 30000))
      << "the host still owes the configuration it answered";
  now = now.load() + CallerAccount::kStillMoving * 3 / 4;
  RawCaller newcomer(port, 3, 0x7F000004);
  EXPECT_TRUE(stopped.ClosedByHost(std::chrono::seconds(10))) << "the set-up that stopped";
  EXPECT_FALSE(guest.ClosedByHost(std::chrono::milliseconds(300)))
      << "the guest whose configuration the host answered lately";
}

// A caller whose call waits for a listen is owed its answer by the host: it
// is not taken for stopped however long the host takes (the set-up that did
// stop goes for a newcomer instead), and its call is answered by the next
// listen.
TEST_F(CountedCallers, ACallerTheHostKeepsWaitingIsNotEndedAsStopped) {
  RawCaller stopped(port, 1, 0x7F000002);
  ASSERT_FALSE(stopped.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  RawCaller kept(port, 2, 0x7F000003);
  std::vector<u8> answer;
  std::thread call([&] { answer = kept.Call("BRAVO", std::chrono::seconds(30)); });
  ASSERT_TRUE(WaitFor([&] { return Ktl2Of(b.stack)->cnt.callsWaiting == 1; }, 30000));
  std::this_thread::sleep_for(CallerAccount::kStillMoving + std::chrono::milliseconds(300));
  RawCaller newcomer(port, 3, 0x7F000004);
  EXPECT_TRUE(stopped.ClosedByHost(std::chrono::seconds(10))) << "the set-up that stopped";
  EXPECT_FALSE(kept.Closed());
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().Count().ending == 0; }, 30000));
  Listen(second);
  call.join();
  ASSERT_FALSE(answer.empty()) << "the kept caller's call was not answered";
  ASSERT_TRUE(kept.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return second.posts.load() != 0; }, 30000));
  EXPECT_EQ(second.dcb.DCbRetCode, KTLRC_OK);
}

// A guest whose call the host has read off its connection but not taken
// yet (level 2 is busy) is owed the call's answer however long that takes:
// a newcomer to the full table long after ends the set-up that stopped,
// not the guest, which the host kept waiting. The account's time moves only
// as the test says.
TEST_F(CountedCallers, ACallReadButNotYetTakenIsOwedItsAnswer) {
  StillTime();
  RawCaller stopped(port, 1, 0x7F000003);
  ASSERT_FALSE(stopped.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  Ktl2Stack* level2 = Ktl2Of(b.stack);
  K2Lock(level2);
  RawCaller guest(port, 2, 0x7F000002);
  guest.Call("BRAVO", std::chrono::milliseconds(0));
  // Its call was read: the host owes it the answer (the caller that
  // stopped is owed nothing, its call was taken).
  const auto owedOne = [&] {
    const KtlTcpNet* t = KtlDrvPartOf(server.Cb())->tcpNet;
    for (u32 i = 0; i < t->maxInCount; ++i) {
      const std::uint64_t id = t->conns[i].head.caller.load();
      if (id != 0 && KtlCallers().Owed(id)) return true;
    }
    return false;
  };
  const bool owed = WaitFor(owedOne, 30000);
  // It was read long ago, as was the other caller's step.
  now = now.load() + 2 * CallerAccount::kStillMoving;
  RawCaller newcomer(port, 3, 0x7F000004);
  const bool madeRoom = WaitFor([&] { return KtlCallers().EndedSoFar() == ended + 1; }, 30000);
  const unsigned guests = KtlCallers().CallersFrom("127.0.0.2");
  K2Unlock(level2);
  ASSERT_TRUE(owed);
  ASSERT_TRUE(madeRoom);
  EXPECT_EQ(guests, 1u) << "the guest whose call waits for the host was ended";
  EXPECT_TRUE(stopped.ClosedByHost(std::chrono::seconds(10))) << "the set-up that stopped";
}

// Callers parked at their login prompt from an address that holds two,
// and a guest whose call has just taken a listen at once: a newcomer to the
// full table ends a parked caller of the fuller address, never the guest
// in its set-up, and no address is struck for a caller at its prompt.
TEST_F(CountedCallers, AGuestWhoseCallTookAListenGoesAfterParkedCallersOfAFullerAddress) {
  StillTime();
  KtlCallers().SetBounds({3, 2, 2});
  std::vector<std::unique_ptr<RawCaller>> parked;
  ASSERT_NO_FATAL_FAILURE(Park(1, 0x7F000002, first, second, parked));
  ASSERT_NO_FATAL_FAILURE(Park(2, 0x7F000002, second, more[0], parked));
  // Long after the parked callers' last step.
  now = now.load() + 2 * CallerAccount::kStillMoving;
  RawCaller guest(port, 3, 0x7F000003);
  ASSERT_FALSE(guest.Call("BRAVO").empty());
  RawCaller newcomer(port, 4, 0x7F000004);
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().CallersFrom("127.0.0.2") == 1; }, 30000))
      << "no parked caller of the fuller address was ended";
  EXPECT_FALSE(guest.ClosedByHost(std::chrono::milliseconds(300))) << "the guest in its set-up";
  EXPECT_EQ(KtlCallers().PenaltyLeft("127.0.0.2"), std::chrono::milliseconds(0));
}

// Callers parked at their login prompt, one from each address, and a guest
// whose call has just taken a listen at once: every address holds as many,
// and the guest got less far than the parked callers, but its call was
// answered at once, so it has its turn for its next step: the newcomer
// ends a parked caller, never the guest.
TEST_F(CountedCallers, AGuestWhoseCallTookAListenGoesAfterParkedCallersOfAddressesAsFull) {
  StillTime();
  KtlCallers().SetBounds({3, 2, 2});
  std::vector<std::unique_ptr<RawCaller>> parked;
  ASSERT_NO_FATAL_FAILURE(Park(1, 0x7F000002, first, second, parked));
  ASSERT_NO_FATAL_FAILURE(Park(2, 0x7F000005, second, more[0], parked));
  now = now.load() + 2 * CallerAccount::kStillMoving;
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  RawCaller guest(port, 3, 0x7F000003);
  ASSERT_FALSE(guest.Call("BRAVO").empty());
  RawCaller newcomer(port, 4, 0x7F000004);
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().EndedSoFar() == ended + 1; }, 30000));
  EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.3"), 1u) << "the guest in its set-up was ended";
  EXPECT_EQ(KtlCallers().CallersFrom("127.0.0.2") + KtlCallers().CallersFrom("127.0.0.5"), 1u);
  EXPECT_FALSE(guest.ClosedByHost(std::chrono::milliseconds(300)));
}

// Two callers whose calls have just taken a listen and a newcomer to the
// full table: one of them is ended, and neither address is struck for it
// (a set-up still moving did not stop on its own).
TEST_F(CountedCallers, ASetUpEndedWhileMovingStrikesNoAddress) {
  StillTime();
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  RawCaller a(port, 1, 0x7F000002);
  ASSERT_FALSE(a.Call("BRAVO").empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  RawCaller b2(port, 2, 0x7F000003);
  ASSERT_FALSE(b2.Call("BRAVO").empty());
  RawCaller newcomer(port, 3, 0x7F000004);
  ASSERT_TRUE(WaitFor([&] { return KtlCallers().EndedSoFar() == ended + 1; }, 30000));
  EXPECT_EQ(KtlCallers().PenaltyLeft("127.0.0.2"), std::chrono::milliseconds(0));
  EXPECT_EQ(KtlCallers().PenaltyLeft("127.0.0.3"), std::chrono::milliseconds(0));
}

// Holds level 2 in the post of the listen it is given to until let go.
std::atomic<bool> gPostHeld{false}, gPostLetGo{false};
void HeldPost(DCB* d) {
  gPostHeld = true;
  while (!gPostLetGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  L2BlockPost(d);
}

// A connection that sends its call and closes while level 2 is busy: when
// level 2 comes to the call, the connection has ended and left the address
// table, and the call is dropped as the ended connection's; it takes no
// listen, which answers the next caller.
TEST_F(CountedCallers, ACallServedAfterItsConnectionEndedTakesNoListen) {
  gPostHeld = gPostLetGo = false;
  RawCaller guest(port, 1, 0x7F000002);
  const std::vector<u8> answer = guest.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  // The guest's session starts: level 2 is held in its listen's post.
  first.dcb.DCbPostRoutine = HeldPost;
  ASSERT_TRUE(guest.Configure(answer));
  ASSERT_TRUE(WaitFor([&] { return gPostHeld.load(); }, 30000));
  {
    RawCaller gone(port, 2, 0x7F000003);
    ASSERT_TRUE(WaitFor([&] { return KtlCallers().Count().callers == 2; }, 30000));
    gone.Call("BRAVO", std::chrono::milliseconds(0));
  }
  // Its connection ended (its receive thread read the call before the end).
  ASSERT_TRUE(Callers(1));
  gPostLetGo = true;
  ASSERT_TRUE(WaitFor([&] { return first.posts.load() != 0; }, 30000));
  RawCaller next(port, 3, 0x7F000004);
  const std::vector<u8> taken = next.Call("BRAVO", std::chrono::seconds(10));
  ASSERT_FALSE(taken.empty()) << "the listen went to the ended connection's call";
  ASSERT_TRUE(next.Configure(taken));
  ASSERT_TRUE(WaitFor([&] { return second.posts.load() != 0; }, 30000));
  EXPECT_EQ(second.dcb.DCbRetCode, KTLRC_OK);
  EXPECT_EQ(asked.load(), 2) << "one replacement for each caller taken";
}

// A connection before its login that speaks from station after station
// (each marking its address-table entry in session, which is never reused)
// links two of them; the packets of the others are refused, so it cannot
// take the table's entries from the guests that come after it.
TEST_F(CountedCallers, AConnectionBeforeItsLoginLinksTwoStations) {
  RawCaller stranger(port, 1, 0x7F000002);
  const std::vector<u8> answer = stranger.Call("BRAVO");
  ASSERT_FALSE(answer.empty());
  for (u8 id = 2; id < 60; ++id) ASSERT_TRUE(stranger.ConfigureAs(id, answer));
  // Its call again (a repeat is answered by the port that took it) is read
  // after all of them.
  ASSERT_FALSE(stranger.Call("BRAVO").empty());
  RawCaller guest(port, 99, 0x7F000003);
  ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }, 30000));
  Listen(second);
  const std::vector<u8> answered = guest.Call("BRAVO");
  ASSERT_FALSE(answered.empty());
  ART* table = K3HlpARTGetTable(server.Cb());
  ASSERT_NE(table, nullptr);
  std::map<const void*, int> linked;
  for (u16 i = 0; i < table->entries; ++i)
    if (table->entry[i].net != 0) ++linked[table->entry[i].addr.tcp.connection];
  ASSERT_EQ(linked.size(), 2u);
  for (const auto& l : linked) EXPECT_LE(l.second, 2) << "entries of one connection";
}

}  // namespace

// ---------------------------------------------------------------------------
// Over UDP between two namespaces.

namespace udpns {

// The answerer tells the caller through these pipes (made before both
// children are forked) that its listen is up, however slowly it started, and
// that its reply was acknowledged: the caller keeps its stack up until then,
// or the acknowledgement of the reply's last packet could die with it.
int ready[2] = {-1, -1};
int done[2] = {-1, -1};

std::unique_ptr<Net> OpenTcpIp(L2Node& n) {
  auto net = std::make_unique<Net>(n.stack, KTL_PROT_TCPIP);
  KtlTcpIpConfig& c = net->Part()->tcpip;
  c.recvPort = 6502;
  c.sendPort = 6502;
  c.packetSize = 1400;
  c.broadcastEnabled = 1;
  c.noDns = 1;
  net->Listen();
  return net;
}

std::vector<u8> Pattern(size_t size, u8 seed) {
  return L2Pattern(size, seed);
}

bool Transfer(L2Node& n, void* port, u8 command, std::vector<u8>& data) {
  return L2Transfer(n, port, command, data);
}

int Answerer() {
  close(ready[0]);
  close(done[0]);
  L2Node b("BRAVO", kSocketProtocols);
  if (b.opened != 0 || !b.ProtOpen(KTL_PROT_TCPIP)) return 30;
  auto net = OpenTcpIp(b);
  if (!net->WaitStatus(K0ST_SESSION)) return 31;
  Block listen;
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b.Submit(&listen);
  const char up = 1;
  if (write(ready[1], &up, 1) != 1) return 36;
  if (!WaitFor([&] { return listen.posts.load() != 0; }, 30000) || listen.dcb.DCbRetCode != 0)
    return 32;
  std::vector<u8> got;
  if (!Transfer(b, listen.dcb.DCbPort, DCB_CMD_RECEIVE, got)) return 33;
  if (got != Pattern(5000, 1)) return 34;
  std::vector<u8> reply = Pattern(700, 2);
  if (!Transfer(b, listen.dcb.DCbPort, DCB_CMD_SEND, reply)) return 35;
  if (write(done[1], &up, 1) != 1) return 37;
  return 0;
}

int Caller() {
  close(ready[1]);
  close(done[1]);
  L2Node a("ALPHA", kSocketProtocols);
  if (a.opened != 0 || !a.ProtOpen(KTL_PROT_TCPIP)) return 40;
  auto net = OpenTcpIp(a);
  if (!net->WaitStatus(K0ST_SESSION)) return 41;
  char up = 0;
  if (read(ready[0], &up, 1) != 1) return 45;  // the answerer's listen is up
  Block call;
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("ALPHA");
  call.dcb.DCbRemoteName = Name("BRAVO");
  call.dcb.DCbBufLen = 1;
  a.Submit(&call);
  if (!WaitFor([&] { return call.posts.load() != 0; }, 30000) || call.dcb.DCbRetCode != 0)
    return 42;
  std::vector<u8> data = Pattern(5000, 1);
  if (!Transfer(a, call.dcb.DCbPort, DCB_CMD_SEND, data)) return 43;
  std::vector<u8> reply;
  if (!Transfer(a, call.dcb.DCbPort, DCB_CMD_RECEIVE, reply)) return 44;
  if (reply != Pattern(700, 2)) return 46;
  // Wait until the answerer's send is complete (or the answerer is gone).
  pollfd p{done[0], POLLIN, 0};
  if (poll(&p, 1, 45000) != 1 || read(done[0], &up, 1) != 1) return 47;
  return 0;
}

}  // namespace udpns

TEST(L2Session, TwoStacksOverUdpBetweenNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  TestRoot root;
  NetnsPair pair;
  if (!pair.Ok()) GTEST_SKIP() << "ip netns not permitted here";
  root.SetIni("[TCPIP]\nBroadcast_Address=" + pair.Subnet() + "255\n");
  ASSERT_EQ(pipe(udpns::ready), 0);
  ASSERT_EQ(pipe(udpns::done), 0);
  pid_t b = Spawn(pair.B(), udpns::Answerer);
  pid_t a = Spawn(pair.A(), udpns::Caller);
  close(udpns::ready[0]);
  close(udpns::ready[1]);
  close(udpns::done[0]);
  close(udpns::done[1]);
  EXPECT_EQ(Wait(a, 60), 0) << "caller";
  EXPECT_EQ(Wait(b, 60), 0) << "answerer";
}
