// The tunnel manager against real TCP peers on loopback, driven by a
// guest-side frame codec.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>

#include "manager_fixture.hpp"

using tunnel::CmdClose;
using tunnel::CmdComplete;
using tunnel::CmdConnect;
using tunnel::CmdData;
using tunnel_test::frame;
using tunnel_test::connectTo;
using tunnel_test::firstCommand;
using tunnel_test::Guest;
using tunnel_test::ManagerTest;
using tunnel_test::waitAny;

namespace {

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace

// The guest stream fed in one piece, byte by byte or at random splits gives
// the same connection: Complete first, each Data answered, bytes echoed,
// and Close with the connection's uid after the guest's Close.
TEST_F(ManagerTest, StreamActsTheSameForAnySplit) {
  tunnel_test::SocatEcho echo;
  std::mt19937 rng(7);
  const std::string payloads[] = {randomBytes(rng, 1000), randomBytes(rng, 19900), "x"};
  std::string stream = frame(1, 5, CmdConnect, connectTo(echo.port()));
  std::string expected;
  for (const std::string& p : payloads) {
    stream += frame(1, 5, CmdData, p);
    expected += p;
  }
  enum Split { Whole, Bytewise, Random };
  for (Split split : {Whole, Bytewise, Random}) {
    SCOPED_TRACE(split);
    startManager();
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = stream.size() - at;
      if (split == Bytewise) n = 1;
      if (split == Random) n = std::min<size_t>(n, 1 + rng() % 3000);
      ASSERT_EQ(guest->write(stream.substr(at, n)), static_cast<int>(n));
      at += n;
    }
    // Acknowledge every echoed Data frame so that the host keeps sending.
    size_t acked = 0;
    for (;;) {
      size_t received = 0;
      ASSERT_TRUE(guest->waitFor([&](const std::vector<tunnel_test::Frame>& frames) {
        received = 0;
        for (const auto& f : frames)
          if (f.idx == 1 && f.cmd == CmdData) received += f.payload.size();
        return received >= expected.size() || tunnel_test::countOf(frames, 1, CmdData) > acked;
      }));
      if (received >= expected.size()) break;
      for (const size_t n = guest->count(1, CmdData); acked < n; ++acked) {
        ASSERT_EQ(guest->write(frame(1, 5, CmdComplete)), 12);
      }
    }
    EXPECT_TRUE(guest->data(1) == expected);
    ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1 + std::size(payloads)));
    std::uint16_t uid = 0;
    EXPECT_EQ(firstCommand(*guest, 1, &uid), CmdComplete);
    EXPECT_EQ(uid, 5);
    ASSERT_EQ(guest->write(frame(1, 5, CmdClose)), 12);
    ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
    for (const auto& f : guest->frames()) EXPECT_EQ(f.uid, 5);
    TearDown();
  }
}

// 1 MB of random data on each of 20 connections comes back unchanged, with
// the guest keeping to its window of 4 frames per connection.
TEST_F(ManagerTest, TwentyConnectionsCarryRandomData) {
  tunnel_test::PythonPeer echo("echo");
  startManager();
  constexpr int kConnections = 20;
  constexpr size_t kBytes = 1 << 20;
  std::mt19937 rng(11);
  struct Connection {
    std::string sent;
    size_t offset = 0;
    int outstanding = 0;
    size_t completesSeen = 0;
    size_t dataAcked = 0;
  };
  std::vector<Connection> conns(kConnections);
  std::string connects;
  for (int i = 0; i < kConnections; ++i) {
    conns[i].sent = randomBytes(rng, kBytes);
    connects += frame(static_cast<std::uint16_t>(i), 9, CmdConnect, connectTo(echo.port()));
  }
  ASSERT_EQ(guest->write(connects), static_cast<int>(connects.size()));
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(guest->waitCount(i, CmdComplete, 1));

  auto done = [&] {
    for (int i = 0; i < kConnections; ++i)
      if (guest->data(i).size() < kBytes) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  size_t seen = 0;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::string out;
    const std::vector<tunnel_test::Frame> frames = guest->frames();
    std::vector<size_t> completes(kConnections), datas(kConnections);
    for (const auto& f : frames) {
      if (f.cmd == CmdComplete) ++completes[f.idx];
      if (f.cmd == CmdData) ++datas[f.idx];
    }
    for (int i = 0; i < kConnections; ++i) {
      Connection& c = conns[i];
      // The first Complete answered the Connect.
      const size_t acks = completes[i] - 1;
      c.outstanding -= static_cast<int>(acks - c.completesSeen);
      c.completesSeen = acks;
      for (; c.dataAcked < datas[i]; ++c.dataAcked) out += frame(i, 9, CmdComplete);
      while (c.outstanding < 4 && c.offset < kBytes) {
        const size_t n = std::min<size_t>(kBytes - c.offset, 1 + rng() % 19900);
        out += frame(i, 9, CmdData, c.sent.substr(c.offset, n));
        c.offset += n;
        ++c.outstanding;
      }
    }
    // Random splits of everything due.
    for (size_t at = 0; at < out.size();) {
      const size_t n = std::min<size_t>(out.size() - at, 1 + rng() % 40000);
      ASSERT_EQ(guest->write(out.substr(at, n)), static_cast<int>(n));
      at += n;
    }
    // Short of the end, every step forward needs a frame from the host (an
    // acknowledgement or echoed data): none means data stopped flowing.
    seen = frames.size();
    ASSERT_TRUE(guest->waitFor(
        [seen](const std::vector<tunnel_test::Frame>& f) { return f.size() > seen; }))
        << "no frame from the host after " << seen << " frames";
  }
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(guest->data(i) == conns[i].sent) << "connection " << i;
  }
}

// A local peer that floods while the guest acknowledges nothing: exactly 4
// Data frames leave; each Complete lets one more go.
TEST_F(ManagerTest, HostKeepsToItsWindow) {
  tunnel_test::PythonPeer source("source");
  startManager();
  ASSERT_GT(guest->write(frame(1, 3, CmdConnect, connectTo(source.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdData, 4));
  barrier();
  EXPECT_EQ(guest->count(1, CmdData), 4u);
  ASSERT_EQ(guest->write(frame(1, 3, CmdComplete)), 12);
  ASSERT_TRUE(guest->waitCount(1, CmdData, 5));
  barrier();
  EXPECT_EQ(guest->count(1, CmdData), 5u);
  EXPECT_EQ(firstCommand(*guest, 1), CmdComplete);
}

// A peer that never reads holds up only its own connection: the guest's
// writes return and another connection keeps echoing.
TEST_F(ManagerTest, PeerThatNeverReadsHoldsUpOnlyItsConnection) {
  tunnel_test::PythonPeer sink("sink");
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(sink.port()))), 0);
  ASSERT_GT(guest->write(frame(2, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  const std::string block(19900, 's');
  // Keep 4 frames in flight until the sink's buffers are full and the
  // acknowledgements stop (or 64 MB went through); every write returns.
  size_t sent = 0;
  while (sent < 64 * 1024 * 1024 / block.size()) {
    const bool room = guest->waitFor(
        [&](const std::vector<tunnel_test::Frame>& frames) {
          return tunnel_test::countOf(frames, 1, CmdComplete) + 3 > sent;
        },
        std::chrono::seconds(1));
    if (!room) break;
    ASSERT_EQ(guest->write(frame(1, 1, CmdData, block)), 19912);
    ++sent;
  }
  ASSERT_EQ(guest->write(frame(2, 1, CmdData, "still here")), 22);
  const auto deadline = std::chrono::steady_clock::now() + tunnel_test::kPatience;
  while (guest->data(2) != "still here" && std::chrono::steady_clock::now() < deadline) {
    guest->waitCount(2, CmdData, guest->count(2, CmdData) + 1);
  }
  EXPECT_EQ(guest->data(2), "still here");
}

// How a Connect ends: Complete when the connection stands, else Close with
// the uid the guest gave.
TEST_F(ManagerTest, ConnectOutcomes) {
  tunnel_test::SocatEcho echo;
  tunnel::ManagerSettings settings;
  settings.resolveTimeout = std::chrono::seconds(30);
  startManager(settings);
  struct Case {
    std::uint16_t idx;
    std::string destination;
    int first;
  } cases[] = {
      {1, connectTo(echo.port()), CmdComplete},
      {2, connectTo(echo.port(), "localhost"), CmdComplete},
      {3, connectTo(closedPort.port()), CmdClose},
      {4, "no-such-host.invalid:80", CmdClose},
      {5, "no colon", CmdClose},
      {6, "127.0.0.1:0", CmdClose},
      {7, connectTo(echo.port(), "0.0.0.0"), CmdClose},
      {8, std::string("127.0.0.1:") + std::to_string(echo.port()) + std::string(1, '\0') + "junk",
       CmdComplete},
  };
  for (const Case& c : cases) {
    const std::uint16_t uid = static_cast<std::uint16_t>(100 + c.idx);
    ASSERT_GT(guest->write(frame(c.idx, uid, CmdConnect, c.destination)), 0);
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(waitAny(*guest, c.idx)) << c.destination;
    std::uint16_t uid = 0;
    EXPECT_EQ(firstCommand(*guest, c.idx, &uid), c.first) << c.destination;
    EXPECT_EQ(uid, 100 + c.idx) << c.destination;
  }
  // A closed connection's slot takes a new Connect with the uid it names;
  // frames with the old uid no longer reach it.
  ASSERT_GT(guest->write(frame(3, 7, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(3, CmdComplete, 1));
  ASSERT_EQ(guest->write(frame(3, 103, CmdData, "old") + frame(3, 7, CmdData, "new")), 30);
  ASSERT_TRUE(guest->waitCount(3, CmdData, 1));
  EXPECT_EQ(guest->data(3), "new");
  // Built with both connection-event options off, the manager reports none.
  tunnel::NotificationAcceptorBase nobody;
  EXPECT_EQ(manager->popNotifications(nobody), 0u);
}

// Stop ends the service without Close frames; the manager starts again with
// an empty table; reads on a stopped manager give -2.
TEST_F(ManagerTest, StopAndStartAgain) {
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  guest->finish();
  manager->stop(true);
  EXPECT_EQ(guest->lastRead(), -2);
  EXPECT_EQ(guest->count(1, CmdClose), 0u);
  char buffer[64];
  EXPECT_EQ(manager->read(buffer, sizeof buffer, 0, 0, nullptr), -2);
  EXPECT_EQ(manager->write("x", 1, 0), 0);

  manager->start();
  guest = std::make_unique<Guest>(*manager);
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  ASSERT_EQ(guest->write(frame(1, 1, CmdData, "again")), 17);
  ASSERT_TRUE(guest->waitCount(1, CmdData, 1));
  EXPECT_EQ(guest->data(1), "again");

  // A read with a time-out and nothing due gives -3 and leaves the manager
  // usable; its buffer is never written afterwards (ASan: it is freed).
  guest->finish();
  manager->stop(true);
  manager->start();
  auto timedOut = std::make_unique<char[]>(64);
  EXPECT_EQ(manager->read(timedOut.get(), 64, 0, 20, nullptr), -3);
  timedOut.reset();
  guest = std::make_unique<Guest>(*manager);
  ASSERT_GT(guest->write(frame(2, 1, CmdConnect, connectTo(echo.port()))), 0);
  EXPECT_TRUE(guest->waitCount(2, CmdComplete, 1));
}

// The outgoing stream cut at any reader size: the frames come out whole.
TEST_F(ManagerTest, SmallReaderBuffers) {
  tunnel_test::SocatEcho echo;
  for (unsigned int size : {1u, 5u, 100u, 19912u}) {
    manager = std::make_unique<tunnel::Manager>(nullptr, false, false);
    manager->start();
    guest = std::make_unique<Guest>(*manager, nullptr, size);
    const std::string payload(200, 'p');
    ASSERT_GT(guest->write(frame(1, 2, CmdConnect, connectTo(echo.port()))), 0);
    ASSERT_EQ(guest->write(frame(1, 2, CmdData, payload)), 212);
    const auto deadline = std::chrono::steady_clock::now() + tunnel_test::kPatience;
    while (guest->data(1).size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
      guest->waitCount(1, CmdData, guest->count(1, CmdData) + 1);
    }
    EXPECT_EQ(guest->data(1), payload) << size;
    TearDown();
  }
}
