// The host-monitor link between two processes over a real Unix socket.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "hostmonitor/transporter.hpp"
#include "link_fixture.hpp"

namespace hostmonitor {
namespace {

using testing::IoThread;
using testing::Recorder;
using testing::TempFolder;
using testpeers::ChildProcess;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { path = folder.path + "/hmsocket"; }

  std::unique_ptr<ChildProcess> StartPeerServer(std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {HM_PEER_PATH, "server", path});
    auto peer = std::make_unique<ChildProcess>(prefix);
    EXPECT_TRUE(peer->WaitForOutput("listening")) << peer->output();
    return peer;
  }

  TempFolder folder;
  std::string path;
  IoThread io;
  Recorder recorder;
};

// Frames the peer printed, "frame <type> <number>", in order.
std::vector<std::string> Frames(const std::string& output) {
  std::vector<std::string> frames;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame ", 0) == 0) frames.push_back(line);
  }
  return frames;
}

TEST_F(LinkTest, ClientRetriesUntilTheServerIsThereAndAfterItRestarts) {
  auto client = Transporter::create(Constants::HM_CLIENT_TYPE, io.io, path);
  client->setNotifier(&recorder);
  client->start();
  ASSERT_TRUE(recorder.WaitFor([](auto& e) { return Recorder::Count(e, 's', false) >= 2; }));
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(Recorder::Count(recorder.Events(), 'r', true), 0u);

  auto peer = StartPeerServer();
  ASSERT_TRUE(recorder.WaitFor([](auto& e) { return Recorder::Count(e, 's', true) == 1; }));
  client->write(std::make_shared<PollLoopMessage>(7));
  ASSERT_TRUE(peer->WaitForOutput("frame 2 7\n")) << peer->output();

  // The daemon goes away and a new one comes up on the same path.
  peer->Send("quit");
  ASSERT_EQ(peer->Wait(), 0);
  ASSERT_TRUE(recorder.WaitFor([](auto& e) {
    for (auto& ev : e) {
      if (ev.kind == 'r' && ev.ec == boost::asio::error::eof) return true;
    }
    return false;
  }));
  unlink(path.c_str());
  peer = StartPeerServer();
  // As the engine does with its heartbeats, the client keeps writing; a
  // failed write brings the next attempt.
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived; ++i) {
    client->write(std::make_shared<PollLoopMessage>(8));
    arrived = peer->WaitForOutput("frame 2 8\n", std::chrono::seconds(1));
  }
  EXPECT_TRUE(arrived) << peer->output();
  EXPECT_GE(Recorder::Count(recorder.Events(), 's', true), 2u);
  client->stop();
}

TEST_F(LinkTest, FramesFromThreeThreadsArriveWholeAndInOrder) {
  auto server = Transporter::create(Constants::HM_SERVER_TYPE, io.io, path);
  server->setNotifier(&recorder);
  server->start();
  ChildProcess peer({HM_PEER_PATH, "client", path, "3", "1000"});
  ASSERT_TRUE(peer.WaitForOutput("written 3000")) << peer.output();
  ASSERT_TRUE(recorder.WaitFor([](auto& e) { return Recorder::Count(e, 'r', true) >= 3000; }));
  std::map<std::uint32_t, std::uint32_t> next;  // thread -> next number
  for (auto& e : recorder.Events()) {
    if (e.kind != 'r') continue;
    ASSERT_FALSE(e.ec) << e.ec.message();
    auto m = std::dynamic_pointer_cast<PollLoopMessage>(e.message);
    ASSERT_TRUE(m);
    std::uint32_t thread = m->number / 1000000, i = m->number % 1000000;
    ASSERT_LT(thread, 3u);
    ASSERT_EQ(i, next[thread]) << "thread " << thread;
    next[thread] = i + 1;
  }
  for (std::uint32_t t = 0; t < 3; ++t) EXPECT_EQ(next[t], 1000u);
  peer.Send("quit");
  EXPECT_EQ(peer.Wait(), 0);
  server->stop();
}

TEST_F(LinkTest, BadFramesAreRefusedWithoutLargeAllocations) {
  ChildProcess daemon({"/usr/bin/python3", HM_BAD_FRAMES_SERVER, path});
  ASSERT_TRUE(daemon.WaitForOutput("listening")) << daemon.output();
  auto client = Transporter::create(Constants::HM_CLIENT_TYPE, io.io, path);
  client->setNotifier(&recorder);
  client->start();
  // One bad frame per connection; each ends the connection, the client
  // reconnects a second later and gets the next one.
  const std::size_t cases = 7;
  ASSERT_TRUE(recorder.WaitFor(
      [&](auto& e) { return Recorder::Count(e, 'r', false) >= cases; },
      std::chrono::seconds(120)))
      << daemon.output();
  for (auto& e : recorder.Events()) {
    if (e.kind != 'r') continue;
    EXPECT_EQ(e.ec, boost::system::error_code(EINVAL, boost::system::system_category()));
    EXPECT_FALSE(e.message);
  }
  client->stop();
  EXPECT_EQ(daemon.Wait(), 0) << daemon.output();
}

TEST_F(LinkTest, StopEndsRetriesAndCallbacks) {
  auto client = Transporter::create(Constants::HM_CLIENT_TYPE, io.io, path);
  auto* owner = new Recorder;  // freed right after stop: a late callback is a use after free
  client->setNotifier(owner);
  client->start();
  ASSERT_TRUE(owner->WaitFor([](auto& e) { return Recorder::Count(e, 's', false) >= 1; }));
  client->stop();
  delete owner;
  // A server appears: a retry left armed would connect and call back.
  auto server = Transporter::create(Constants::HM_SERVER_TYPE, io.io, path);
  server->setNotifier(&recorder);
  server->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than a retry
  EXPECT_EQ(Recorder::Count(recorder.Events(), 's', true), 0u);
  server->stop();
}

// Runs the peer as "nobody" in a folder that user may use.
class ForeignPeerTest : public LinkTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    LinkTest::SetUp();
  }
  std::vector<std::string> AsNobody() {
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=65534", "--clear-groups"};
  }
  uid_t uid = 0;
};

TEST_F(ForeignPeerTest, ServerOfAnotherUserGetsNoFrame) {
  auto peer = StartPeerServer(AsNobody());
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // even an open socket does not help it
  auto client = Transporter::create(Constants::HM_CLIENT_TYPE, io.io, path);
  client->setNotifier(&recorder);
  client->start();
  ASSERT_TRUE(recorder.WaitFor([](auto& e) { return Recorder::Count(e, 's', false) >= 2; }));
  for (auto& e : recorder.Events()) {
    EXPECT_EQ(e.kind, 's');
    EXPECT_EQ(e.ec.value(), EACCES);
  }
  client->write(std::make_shared<PollLoopMessage>(1));
  EXPECT_FALSE(client->isConnected());
  client->stop();
  peer->Send("quit");
  peer->Wait();
  EXPECT_TRUE(Frames(peer->output()).empty()) << peer->output();
}

TEST_F(ForeignPeerTest, ClientOfAnotherUserIsRefused) {
  auto server = Transporter::create(Constants::HM_SERVER_TYPE, io.io, path);
  server->setNotifier(&recorder);
  server->start();
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  std::vector<std::string> argv = AsNobody();
  argv.insert(argv.end(), {HM_PEER_PATH, "client", path, "1", "5"});
  ChildProcess peer(argv);
  ASSERT_TRUE(peer.WaitForOutput("start 0")) << peer.output();
  ASSERT_TRUE(recorder.WaitFor([](auto& e) { return Recorder::Count(e, 's', false) >= 1; }));
  peer.CloseInput();
  peer.Wait();
  for (auto& e : recorder.Events()) {
    EXPECT_NE(e.kind, 'r') << e.ec.message();
    if (e.kind == 's') {
      EXPECT_EQ(e.ec.value(), EACCES);
    }
  }
  server->stop();
}

}  // namespace
}  // namespace hostmonitor
