// A guest that breaks the rules: each case fails (under ASan, or by hanging
// or by a wrong answer) when the manager trusts the guest's frames.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "manager_fixture.hpp"
#include "tunnel/tunnel_config.hpp"

using tunnel::CmdClose;
using tunnel::CmdComplete;
using tunnel::CmdConnect;
using tunnel::CmdData;
using tunnel_test::connectTo;
using tunnel_test::firstCommand;
using tunnel_test::frame;
using tunnel_test::Guest;
using tunnel_test::ManagerTest;

namespace {

// A resolver that holds the service thread inside resolve() until released.
class BlockingResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return released_; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace

TEST_F(ManagerTest, DataFrameAboveTheBufferSizeClosesItsConnection) {
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  for (int length : {19901, 65535}) {
    SCOPED_TRACE(length);
    const std::string big = frame(1, 1, CmdData, std::string(length, 'b'));
    ASSERT_EQ(guest->write(big), static_cast<int>(big.size()));
    ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
    EXPECT_EQ(guest->data(1), "");
    ASSERT_GT(guest->write(frame(1, 2, CmdConnect, connectTo(echo.port()))), 0);
    ASSERT_TRUE(guest->waitCount(1, CmdComplete, 2));
    // The same frame in pieces: the piece that overflows closes.
    const std::string pieces = frame(1, 2, CmdData, std::string(length, 'c'));
    ASSERT_EQ(guest->write(pieces.substr(0, 15000)), 15000);
    ASSERT_EQ(guest->write(pieces.substr(15000)), static_cast<int>(pieces.size() - 15000));
    ASSERT_TRUE(guest->waitCount(1, CmdClose, 2));
    TearDown();
    startManager();
    ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
    ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  }
}

// Frames gathered while the destination is still being looked up: a fifth
// unacknowledged frame closes the connection; the writes all return.
TEST_F(ManagerTest, FifthUnacknowledgedFrameClosesItsConnection) {
  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<tunnel_test::SilentResolver>();
  settings.resolveTimeout = std::chrono::minutes(10);
  startManager(settings);
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, "slow.example:80")), 0);
  const std::string data = frame(1, 1, CmdData, std::string(19900, 'd'));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(guest->write(data), 19912);
  barrier();
  EXPECT_EQ(guest->count(1, CmdClose), 0u);
  ASSERT_EQ(guest->write(data), 19912);
  ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
  // Data behind the close is dropped, and the write returns.
  ASSERT_EQ(guest->write(data), 19912);
}

// Completes the host never earned do not widen its window: with 3 early
// Completes the host still stops after 4 unacknowledged Data frames.
TEST_F(ManagerTest, CompleteWithoutDataIsIgnored) {
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  const std::string complete = frame(1, 1, CmdComplete);
  ASSERT_EQ(guest->write(complete + complete + complete), 36);
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const std::string chunk(100, static_cast<char>('a' + i));
    expected += chunk;
    ASSERT_EQ(guest->write(frame(1, 1, CmdData, chunk)), 112);
    ASSERT_TRUE(guest->waitCount(1, CmdComplete, 2 + i));  // written to the echo
    if (i < 4) {
      ASSERT_TRUE(guest->waitFor([&](const std::vector<tunnel_test::Frame>& frames) {
        return tunnel_test::bytesOf(frames, 1) >= expected.size();
      }));
    }
  }
  barrier();
  EXPECT_LE(guest->count(1, CmdData), 4u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(guest->write(complete), 12);
  ASSERT_TRUE(guest->waitFor([&](const std::vector<tunnel_test::Frame>& frames) {
    return tunnel_test::bytesOf(frames, 1) >= expected.size();
  }));
  EXPECT_EQ(guest->data(1), expected);
}

// Connects beyond the cap of live connections are answered with Close and
// allocate nothing.
TEST_F(ManagerTest, ConnectsPastTheCapAreClosed) {
  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<tunnel_test::SilentResolver>();
  settings.resolveTimeout = std::chrono::minutes(10);
  startManager(settings);
  ASSERT_EQ(settings.maxConnections, tunnel::kDefaultMaxConnections);
  std::string connects;
  for (std::uint16_t i = 0; i < 300; ++i) connects += frame(i, 1, CmdConnect, "held.example:80");
  ASSERT_EQ(guest->write(connects), static_cast<int>(connects.size()));
  barrier();
  for (std::uint16_t i = 0; i < 300; ++i) {
    EXPECT_EQ(guest->count(i, CmdClose), i < tunnel::kDefaultMaxConnections ? 0u : 1u) << i;
  }
}

// A header with a bad check byte ends the whole tunnel: the pending read
// gives -2, this and later writes 0.
TEST_F(ManagerTest, BadCheckByteEndsTheTunnel) {
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  std::string bad = frame(1, 1, CmdData, "xyz");
  bad[11] ^= 1;
  EXPECT_EQ(guest->write(bad), 0);
  ASSERT_TRUE(guest->waitEnded());
  EXPECT_EQ(guest->lastRead(), -2);
  EXPECT_EQ(guest->write(frame(1, 1, CmdData, "xyz")), 0);
  EXPECT_EQ(guest->data(1), "");
}

// What the guest sends is logged escaped: the destination of a Connect and
// the command byte of a header with a bad check byte. A line break in them
// cannot start a log line of its own, nor a quote end a field.
TEST_F(ManagerTest, GuestsTextsAreLoggedEscaped) {
  char folder[] = "/tmp/ztunnellog.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/tunnel.log";
  qlog::config cfg;
  cfg.file_log_level = qlog::debug;
  cfg.logfile_name = log;
  cfg.logfile_folder_old = std::string(folder) + "/old";
  ASSERT_FALSE(qlog::configure(cfg, false));
  startManager();
  // Not a port number: looked up (and refused) without a name server.
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, "127.0.0.1:1\n[forged] line \"y\"")), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
  std::string bad = frame(2, 1, CmdData, "xyz");
  bad[10] = '\n';
  EXPECT_EQ(guest->write(bad), 0);
  ASSERT_TRUE(guest->waitEnded());
  qlog::disable_logging();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  for (const char* written : {"WriteAllConnectResolve: 127.0.0.1:1\\n[forged] line \\\"y\\\"",
                              "query 127.0.0.1:1\\n[forged] line \\\"y\\\"", "cmd = \\n"})
    EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
    EXPECT_FALSE(line.empty());
  }
}

// Stop while read waits for frames and write waits for its Data piece: both
// return, and nothing touches their buffers afterwards (ASan).
TEST_F(ManagerTest, StopWhileReadAndWriteWait) {
  tunnel_test::SocatEcho echo;
  auto resolver = std::make_shared<BlockingResolver>();
  tunnel::ManagerSettings settings;
  settings.resolver = resolver;
  startManager(settings);  // the guest's reader now waits in read()
  ASSERT_GT(guest->write(frame(3, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(3, CmdComplete, 1));

  ASSERT_GT(guest->write(frame(2, 1, CmdConnect, "held.example:80")), 0);
  resolver->waitEntered();  // the service thread is held from here on
  auto bytes = std::make_unique<std::string>(frame(3, 1, CmdData, std::string(5000, 'w')));
  std::atomic<int> writeResult{1};
  std::thread writer([&] {
    writeResult = manager->write(bytes->data(), static_cast<unsigned int>(bytes->size()), 0);
  });
  manager->stop(false);
  writer.join();
  EXPECT_EQ(writeResult, 0);
  ASSERT_TRUE(guest->waitEnded());
  EXPECT_EQ(guest->lastRead(), -2);
  bytes.reset();
  resolver->release();
  manager->stop(true);
  EXPECT_EQ(guest->data(3), "");
}

// A destination that is never resolved: Close at the deadline, while other
// connections keep flowing.
TEST_F(ManagerTest, UnansweredLookupClosesAtTheDeadline) {
  tunnel_test::SocatEcho echo;
  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<tunnel_test::SilentResolver>();
  settings.resolveTimeout = std::chrono::milliseconds(300);
  startManager(settings);
  ASSERT_GT(guest->write(frame(2, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_GT(guest->write(frame(1, 4, CmdConnect, "never.example:80") +
                         frame(1, 4, CmdData, "waiting")),
            0);
  ASSERT_TRUE(guest->waitCount(2, CmdComplete, 1));
  ASSERT_EQ(guest->write(frame(2, 1, CmdData, "flowing")), 19);
  ASSERT_TRUE(guest->waitCount(2, CmdData, 1));
  EXPECT_EQ(guest->data(2), "flowing");
  ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
  std::uint16_t uid = 0;
  EXPECT_EQ(firstCommand(*guest, 1, &uid), CmdClose);
  EXPECT_EQ(uid, 4);
}

// Frames no peer sends: an empty Data frame is answered with Complete, an
// unknown command's payload is passed over.
TEST_F(ManagerTest, EmptyDataAndUnknownCommands) {
  tunnel_test::SocatEcho echo;
  startManager();
  ASSERT_GT(guest->write(frame(1, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 1));
  const std::string stream = frame(1, 1, CmdData) + frame(1, 1, 9, "skipped payload") +
                             frame(1, 1, CmdData, "after");
  ASSERT_EQ(guest->write(stream), static_cast<int>(stream.size()));
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 3));
  ASSERT_TRUE(guest->waitCount(1, CmdData, 1));
  EXPECT_EQ(guest->data(1), "after");
  // The stream stays in step after them.
  ASSERT_EQ(guest->write(frame(1, 1, CmdData, "more")), 16);
  ASSERT_TRUE(guest->waitCount(1, CmdComplete, 4));
}

// With connection events on, a guest's connection goes only where the
// tunnel configuration allows; a refused one is closed before any connect.
namespace {

class ConfigAcceptor : public tunnel::NotificationAcceptorBase {
 public:
  ConfigAcceptor(tunnel::Manager*& manager, const TunnelConfig::TunnelConfig& config)
      : manager_(manager), config_(config) {}
  void createConnection(std::pair<std::uint16_t, std::uint16_t> const& id, int port, int,
                        const char* address) override {
    if (config_.isTunnelAllowed(address, static_cast<std::uint16_t>(port))) {
      manager_->acceptSocket(id);
    } else {
      manager_->eraseSocket(id);
    }
  }

 private:
  tunnel::Manager*& manager_;
  const TunnelConfig::TunnelConfig& config_;
};

}  // namespace

TEST(TunnelEnforcementTest, OnlyAllowedDestinationsAreConnected) {
  // A base port whose listeners can all be bound.
  std::mt19937 rng(std::random_device{}());
  std::uint16_t base = 0;
  std::vector<std::unique_ptr<tunnel_test::Listener>> listeners;
  std::map<std::string, tunnel_test::Listener*> byName;
  for (int attempt = 0; attempt < 100 && base == 0; ++attempt) {
    const std::uint16_t p = static_cast<std::uint16_t>(20000 + rng() % 40000);
    listeners.clear();
    byName.clear();
    bool ok = true;
    for (auto [address, offset] : std::vector<std::pair<const char*, int>>{
             {"127.0.0.1", 1}, {"127.0.0.1", 3}, {"127.0.0.1", 5}, {"127.0.0.1", 100},
             {"127.0.0.2", 1}}) {
      listeners.push_back(std::make_unique<tunnel_test::Listener>(p + offset, address));
      ok = ok && listeners.back()->ok();
      byName[std::string(address) + ":" + std::to_string(offset)] = listeners.back().get();
    }
    if (ok) base = p;
  }
  ASSERT_NE(base, 0);

  TunnelConfig::TunnelConfig config;
  auto add = [](TunnelConfig::EndpointSet& set, const char* address, int first, int last) {
    TunnelConfig::Endpoint e(address);
    e.addPortRange(TunnelConfig::PortRange(static_cast<std::uint16_t>(first),
                                           static_cast<std::uint16_t>(last)));
    set.addEndpoint(e);
  };
  add(config.allowed, "127.0.0.1", base, base + 10);
  add(config.allowed, "localhost", base + 100, base + 100);
  add(config.blocked, "127.0.0.1", base + 5, base + 5);
  add(config.blocked, "localhost", base + 3, base + 3);

  tunnel::Manager manager(nullptr, true, false);
  tunnel::Manager* managerPointer = &manager;
  ConfigAcceptor acceptor(managerPointer, config);
  manager.start();
  Guest guest(manager, &acceptor);
  struct Case {
    const char* host;
    int offset;  // from base; -1: port 22, -2: port 0
    bool passes;
  } cases[] = {
      {"127.0.0.1", 1, true},  {"127.0.0.1", 5, false}, {"127.0.0.1", 3, false},
      {"127.0.0.2", 1, false}, {"127.0.0.1", -1, false}, {"127.0.0.1", -2, false},
      {"localhost", 100, true},
  };
  std::uint16_t idx = 0;
  for (const Case& c : cases) {
    const int port = c.offset == -1 ? 22 : c.offset == -2 ? 0 : base + c.offset;
    const std::string destination = std::string(c.host) + ":" + std::to_string(port);
    SCOPED_TRACE(destination);
    ++idx;
    ASSERT_GT(guest.write(frame(idx, 1, CmdConnect, destination)), 0);
    ASSERT_TRUE(tunnel_test::waitAny(guest, idx));
    EXPECT_EQ(firstCommand(guest, idx), c.passes ? CmdComplete : CmdClose);
    const std::string key = std::string(c.host == std::string("localhost") ? "127.0.0.1" : c.host) +
                            ":" + std::to_string(c.offset);
    auto it = byName.find(key);
    if (it != byName.end()) {
      EXPECT_EQ(it->second->pending(0), c.passes);
    }
  }
  guest.finish();
}

// A step of a connection that throws closes that connection only; the
// service thread runs on.
namespace {
class BrokenResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done) override {
    throw std::runtime_error("resolver broke");
  }
};
}  // namespace

TEST_F(ManagerTest, FailingStepClosesOnlyItsConnection) {
  tunnel_test::SocatEcho echo;
  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<BrokenResolver>();
  startManager(settings);
  ASSERT_GT(guest->write(frame(1, 6, CmdConnect, "broken.example:80")), 0);
  ASSERT_TRUE(guest->waitCount(1, CmdClose, 1));
  ASSERT_GT(guest->write(frame(2, 1, CmdConnect, connectTo(echo.port()))), 0);
  ASSERT_TRUE(guest->waitCount(2, CmdComplete, 1));
  ASSERT_EQ(guest->write(frame(2, 1, CmdData, "on")), 14);
  ASSERT_TRUE(guest->waitCount(2, CmdData, 1));
  EXPECT_EQ(guest->data(2), "on");
  // The slot is free again for a new connection.
  ASSERT_GT(guest->write(frame(1, 7, CmdConnect, connectTo(echo.port()))), 0);
  EXPECT_TRUE(guest->waitCount(1, CmdComplete, 1));
}
