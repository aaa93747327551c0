// Tunnels on a line that guards its guests, as the engine runs it: each
// tunnel is a caller before its login from its first connection's accept,
// counted with every connection it holds, closed when it sets up no guest
// session in time, and bounded by its address's share of callers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/tests/http_roads.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"

using namespace drvtest;

namespace http_callers_test {

class GuardedTunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlRegisterStandardDrivers();
    root.SetIni("[TCP]\nGuestSetupTimeoutSeconds=" + std::to_string(SetupSeconds()) + "\n");
    KtlTcpGuardGuestConnections(true);
    CallerAccount::Bounds bounds;
    bounds.total = 8;
    bounds.perAddress = 3;
    bounds.ending = 2;
    KtlCallersTurnOn(bounds);
    pair = std::make_unique<TunnelPair>();
    ASSERT_TRUE(pair->StartServer());
  }
  void TearDown() override {
    pair.reset();
    KtlTcpGuardGuestConnections(false);
    KtlCallersTurnOff();
  }
  // The set-up deadline of the test's tunnels.
  virtual int SetupSeconds() const { return 1; }
  KtlHttpInfo Info() { return KtlHttpGetInfo(pair->Server().Cb()); }
  // A multi-socket tunnel's first request; true when it was answered.
  static bool OpenMulti(RawTunnelConn& c, u32 id) {
    return c.Request(id, 1, "CONNECT") && !c.Response().empty();
  }
  // A single-socket tunnel's first request (no User-Agent line: the older
  // client), answered with DUMMY.
  static bool OpenSingle(RawTunnelConn& c) {
    const std::string body = HttpEscapeRecord("CONNECT");
    return c.Send("POST http://127.0.0.1/ktp/0000ABCD/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body) &&
           !c.Response().empty();
  }
  TestRoot root;
  std::unique_ptr<TunnelPair> pair;
};

// A tunnel that makes no call is closed at the set-up deadline with every
// connection it holds, however it keeps them busy: requests left waiting
// for their answer (which "100 Continue" would keep alive) and connections
// stacked on the record included. Until then it is one caller, whatever
// it holds, and holds few stacked connections.
TEST_F(GuardedTunnels, SilentTunnelIsClosedAtTheSetUpDeadline) {
  const struct {
    const char* name;
    bool single;
    u32 waiting;  // further connections with a request waiting
  } cases[] = {
      {"single-socket tunnel", true, 0},
      {"multi-socket tunnel", false, 0},
      {"multi-socket tunnel with waiting requests and stacked connections", false,
       5 + KTL_HTTP_STACK_BEFORE_LOGIN},
  };
  u32 id = 0x00C0FFEE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::vector<std::unique_ptr<RawTunnelConn>> conns;
    conns.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
    ASSERT_TRUE(c.single ? OpenSingle(*conns[0]) : OpenMulti(*conns[0], id));
    for (u32 k = 0; k < c.waiting; ++k) {
      conns.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
      ASSERT_TRUE(conns.back()->Request(id, 2 + k, "DUMMY"));
      ASSERT_TRUE(WaitFor([&] {
        const KtlHttpInfo i = Info();
        return k < 5 ? i.slotState[k + 1] >= 3 : i.stacked == k - 4;
      })) << k;
    }
    if (c.waiting > 0) {
      // Beyond the stacked connections a caller may hold, one is closed.
      RawTunnelConn more(pair->ServerPort());
      ASSERT_TRUE(more.Request(id, 100, "DUMMY"));
      EXPECT_TRUE(more.Closed());
      EXPECT_EQ(Info().stacked, KTL_HTTP_STACK_BEFORE_LOGIN);
    }
    // (The refused connection's own count ends just after its close.)
    EXPECT_TRUE(WaitFor([] { return KtlCallers().CallersFrom("127.0.0.1") == 1; }));
    EXPECT_EQ(Info().activeRecords, 1);
    ASSERT_TRUE(WaitFor([&] { return Info().activeRecords == 0; }, 15000));
    for (auto& conn : conns) {
      ASSERT_TRUE(conn->Readable(5000));
      // Answers that came before the close are read first.
      while (!conn->Response().empty()) {
      }
    }
    EXPECT_TRUE(WaitFor([] { return KtlCallers().Count().callers == 0; }));
  }
}

// Tunnels take records as callers: one address takes at most its share
// (three here), the next tunnel from it is refused, and other addresses
// still get theirs.
TEST_F(GuardedTunnels, OneAddressTakesNoMoreThanItsShareOfRecords) {
  std::vector<std::unique_ptr<RawTunnelConn>> held;
  for (u32 k = 0; k < 3; ++k) {
    held.push_back(std::make_unique<RawTunnelConn>(pair->ServerPort()));
    ASSERT_TRUE(OpenMulti(*held.back(), 0x1000 + k)) << k;
  }
  ASSERT_TRUE(WaitFor([&] { return Info().activeRecords == 3; }));
  RawTunnelConn beyond(pair->ServerPort());
  ASSERT_TRUE(beyond.Request(0x2000, 1, "CONNECT"));
  EXPECT_TRUE(beyond.Response().rfind("HTTP/1.1 200", 0) == std::string::npos);
  EXPECT_EQ(Info().activeRecords, 3);
  RawTunnelConn other(pair->ServerPort(), 0x7F000002);
  EXPECT_TRUE(OpenMulti(other, 0x3000));
  EXPECT_TRUE(WaitFor([&] { return Info().activeRecords == 4; }));
  // Records of a counted line are as many as its callers can take.
  EXPECT_EQ(Info().records, 8u + 2u + KTL_HTTP_GUEST_RECORDS);
}


// A tunnel whose guest session opened is past its set-up, and one whose
// guest logged in is a guest's: it leaves the account and is not closed.
// The guest's own set-up (its tunnel, its call and the host's listen) must
// come before its deadline, which a second may not leave a busy machine.
class GuardedGuestTunnels : public GuardedTunnels {
 protected:
  int SetupSeconds() const override { return 5; }
};

TEST_F(GuardedGuestTunnels, TunnelOfAGuestIsNotClosedAtTheDeadline) {
  pair->StartClient(0);
  ASSERT_TRUE(pair->Client().WaitStatus(K0ST_SESSION, 20000));
  ASSERT_EQ(pair->Connect(), "");
  ASSERT_EQ(Info().activeRecords, 1);
  K0Cb* server = pair->Server().Cb();
  KtlAddr guest{};
  guest.KtlNet = static_cast<u8>(server->K0CbNetNumber != 1 ? server->K0CbNetNumber
                                                            : server->K0CbNetAlias);
  std::memcpy(guest.KtlStation, pair->Client().Cb()->K0CbOwnStation, 6);
  // The tunnel's caller, which its station is linked to. (Further
  // connections of the tunnel count as callers of their own until they are
  // handed to it, and on a busy machine some may still be on their way.)
  std::uint64_t tunnel = 0;
  {
    KtlStackScope scope(pair->StackB());
    ASSERT_EQ(KtlCallerOfStation(&guest, &tunnel), K3ART_CALLERS_BY_LINE);
    ASSERT_NE(tunnel, 0u);
    ASSERT_TRUE(KtlCallers().Known(tunnel));
    KtlTcpGuestEvent(&guest, KtlGuestEvent::kOpened);
    KtlTcpGuestEvent(&guest, KtlGuestEvent::kLoggedIn);
  }
  EXPECT_FALSE(KtlCallers().Known(tunnel));
  // A silent tunnel opened after the login (from an address of its own, so
  // that the guest's further connections leave it its share) is closed at
  // its deadline; the guest's is still there then.
  RawTunnelConn silent(pair->ServerPort(), 0x7F000002);
  ASSERT_TRUE(OpenMulti(silent, 0x0BADF00D));
  ASSERT_EQ(Info().activeRecords, 2);
  ASSERT_TRUE(silent.Readable(15000));
  EXPECT_TRUE(WaitFor([&] { return Info().activeRecords == 1; }));
  EXPECT_EQ(pair->Client().Cb()->K0CbStatus, K0ST_SESSION);
}

}  // namespace http_callers_test
