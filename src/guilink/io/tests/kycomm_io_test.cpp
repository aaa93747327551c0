// The local-socket transport between a listener and a connector, under a
// private ZELVO_ROOT; peers of other users and the stand-alone Python peer.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tests/child_process.hpp"
#include "../../../../tests/runnable_copy.hpp"
#include "../../values/tests/kycomm_samples.hpp"
#include "guilink/io/kycomm_ktlio.hpp"
#include "platform/paths.hpp"

namespace {

using namespace kycomm_test;
using testpeers::ChildProcess;

constexpr uint64_t kEngineMax = 16384;
constexpr auto kLimit = std::chrono::seconds(60);

class KyCommIOTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kycommio.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    chmod(root.c_str(), 0755);
    setenv("ZELVO_ROOT", root.c_str(), 1);
    folder = platform::SystemPath(platform::kAgentSocketFolder);
    ASSERT_EQ(system(("mkdir -p '" + folder + "' && chmod 755 '" + folder + "'").c_str()), 0);
    path = folder + "/ZelvoHostGui_0.0C85E";
  }
  void TearDown() override {
    unsetenv("ZELVO_ROOT");
    if (!root.empty()) system(("rm -rf '" + root + "'").c_str());
  }

  // Connects, retrying until the listener is there (or the limit is reached).
  static bool OpenWithin(KyCommIO& io) {
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (!io.Open()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // A receive on its own thread. A test that stops early closes the
  // transport, so the receive returns and the thread ends.
  struct Pending {
    Pending(KyCommIO& io, std::future<std::string> f) : io(&io), f(std::move(f)) {}
    Pending(Pending&&) = default;
    ~Pending() {
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io->Close();
      }
    }
    bool Ready() { return f.wait_for(kLimit) == std::future_status::ready; }
    std::string get() { return f.get(); }
    KyCommIO* io;
    std::future<std::string> f;
  };

  static Pending ReceiveLater(KyCommIO& io, uint64_t maximum = kEngineMax) {
    return Pending(io, std::async(std::launch::async, [&io, maximum] {
      std::string buffer(maximum, '\0');
      uint64_t length = 0;
      if (!io.Receive(buffer.data(), length, maximum)) return std::string("<failed>");
      buffer.resize(length);
      return buffer;
    }));
  }

  static bool SendText(KyCommIO& io, const std::string& text) {
    return io.Send(text.data(), text.size());
  }

  std::string root, folder, path;
};

bool Ready(KyCommIOTest::Pending& p) { return p.Ready(); }

TEST_F(KyCommIOTest, FramesUpToTheMaximumArriveAndALongerOneIsRefusedUnread) {
  KyCommKTLIO engine;
  ASSERT_TRUE(engine.Open());
  KyCommIO agent(false);
  ASSERT_TRUE(OpenWithin(agent));

  const std::string full(kEngineMax, 'm');
  // One byte too long; its first bytes read as a frame of its own, so a
  // receiver that consumed the payload would not see "ABCDEFGH" next.
  std::string tooLong = std::string("\x08\0\0\0ABCDEFGH", 12);
  tooLong.resize(kEngineMax + 1, 'x');
  for (const std::string& frame : {std::string(), std::string("1"), full, tooLong}) {
    ASSERT_TRUE(SendText(agent, frame));
  }
  for (const std::string& expected : {std::string(), std::string("1"), full}) {
    auto got = ReceiveLater(engine);
    ASSERT_TRUE(Ready(got));
    EXPECT_EQ(got.get(), expected);
  }
  auto refused = ReceiveLater(engine);
  ASSERT_TRUE(Ready(refused));
  EXPECT_EQ(refused.get(), "<failed>");
  auto next = ReceiveLater(engine);
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), "ABCDEFGH");

  // Engine to agent as well.
  ASSERT_TRUE(SendText(engine, "back"));
  auto back = ReceiveLater(agent, 4096);
  ASSERT_TRUE(Ready(back));
  EXPECT_EQ(back.get(), "back");
}

TEST_F(KyCommIOTest, LargePayloadArrivesIntactThroughTheSocketBuffer) {
  KyCommKTLIO engine;
  KyCommIO agent(false);
  ASSERT_TRUE(OpenWithin(agent));
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  auto got = ReceiveLater(engine, payload.size());
  ASSERT_TRUE(SendText(agent, payload));
  ASSERT_TRUE(Ready(got));
  EXPECT_TRUE(got.get() == payload);
}

TEST_F(KyCommIOTest, CloseFreesABlockedReceiveAndTheAcceptWait) {
  {
    KyCommKTLIO engine;
    ASSERT_TRUE(engine.Open());
    auto waiting = ReceiveLater(engine);  // no agent: waits for one
    auto end = std::chrono::steady_clock::now() + kLimit;
    while (engine.State() != KyCommIO::kWaiting && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.Close();
    ASSERT_TRUE(Ready(waiting));
    EXPECT_EQ(waiting.get(), "<failed>");
  }
  {
    KyCommKTLIO engine;
    KyCommIO agent(false);
    ASSERT_TRUE(OpenWithin(agent));
    ASSERT_TRUE(SendText(agent, "hello"));
    auto first = ReceiveLater(engine);
    ASSERT_TRUE(Ready(first));
    ASSERT_EQ(first.get(), "hello");
    auto blocked = ReceiveLater(engine);  // connected, no data
    engine.Close();
    ASSERT_TRUE(Ready(blocked));
    EXPECT_EQ(blocked.get(), "<failed>");
    // Closed stays closed until the owner opens again.
    EXPECT_FALSE(SendText(engine, "x"));
  }
}

TEST_F(KyCommIOTest, OneAgentAtATimeAndAPeerThatLeavesFailsTheReceive) {
  KyCommKTLIO engine;
  auto first = std::make_unique<KyCommIO>(false);
  ASSERT_TRUE(OpenWithin(*first));
  ASSERT_TRUE(SendText(*first, "one"));
  auto got = ReceiveLater(engine);
  ASSERT_TRUE(Ready(got));
  ASSERT_EQ(got.get(), "one");

  // While the first is connected the path is gone: the second cannot connect.
  struct stat st {};
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  KyCommIO second(false);
  EXPECT_FALSE(second.Open());

  auto gone = ReceiveLater(engine);
  first.reset();
  ASSERT_TRUE(Ready(gone));
  EXPECT_EQ(gone.get(), "<failed>");

  ASSERT_TRUE(engine.Open());
  auto next = ReceiveLater(engine);
  ASSERT_TRUE(OpenWithin(second));
  ASSERT_TRUE(SendText(second, "two"));
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), "two");
}

TEST_F(KyCommIOTest, OnlyAStaleSocketIsRemovedFromThePath) {
  // Something that is not a socket at the path is left alone and no
  // listener is made over it; a stale socket is replaced.
  const std::string target = root + "/target";
  std::ofstream(target) << "keep";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool listens;
  } cases[] = {
      {"regular file", [&] { std::ofstream(path) << "keep"; }, false},
      {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }, false},
      {"stale socket",
       [&] {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(s);
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    {
      KyCommKTLIO engine;
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_EQ(S_ISSOCK(st.st_mode), c.listens);
      KyCommIO agent(false);
      EXPECT_EQ(agent.Open(), c.listens);
    }
    std::ifstream kept(target);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    unlink(path.c_str());
  }

  // A folder that others may write to is refused.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  KyCommKTLIO engine;
  KyCommIO agent(false);
  EXPECT_FALSE(agent.Open());
}

// A missing socket folder is made again; an unsafe one is named in the line
// that refuses it.
TEST_F(KyCommIOTest, MissingFolderIsMadeAndAnUnsafeOneNamed) {
  ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
  {
    KyCommIO listener(true);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  testing::internal::CaptureStdout();
  { KyCommIO listener(true); }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("folder error " + std::string(std::strerror(EPERM)) + ": " + folder),
            std::string::npos)
      << out;
}

// The stand-alone peer, with its own encoding of the messages, and this side agree on
// every message: its own encodings load here byte for byte, and it sends back
// each of ours re-encoded from what it decoded.
TEST_F(KyCommIOTest, IndependentPeerAgreesOnEveryMessage) {
  KyCommKTLIO engine;
  ASSERT_TRUE(engine.Open());
  ChildProcess peer({"/usr/bin/python3", KYCOMM_PEER, "echo", path});

  KyCommWindowOptions options;
  for (int i = 0; i < KyCommWindowOptions::kCount; ++i) options.Set(i, i == 0 || i == 3 || i == 20);
  KyCommHistoryList history;
  history.Add(new KyCommHistoryItem(SampleHistory()));
  KyCommServiceList services;
  services.Add(new KyCommServiceItem(3, KyCommString(""), 0, 6502));
  KyCommProfileList profiles;
  KyCommProfileDetails_TCP tcp(0xFFFFFFFF, 6502, 6503);
  profiles.Add(new KyCommProfileItem(KyCommString("tcp"), 7, &tcp));
  profiles.Add(new KyCommProfileItem(KyCommString("none"), 12, nullptr));
  KyCommNameList names;
  names.Add(new KyCommNameItem(KyCommString("name"), 0, KyCommString("label")));
  KyCommStringList modem;
  modem.Add(new KyCommString("ATZ"));
  modem.Add(new KyCommString("OK"));
  std::vector<std::unique_ptr<KyCommValue>> expected;
  expected.push_back(std::make_unique<KyCommNothing<768>>());
  expected.push_back(std::make_unique<KyCommGK_ChatChars>(KyCommString("h\xC3\xA9llo")));
  expected.push_back(std::make_unique<KyCommGK_PasswordSubmit>(KyCommString("pw")));
  expected.push_back(std::make_unique<KyCommGK_MacPermissionsResponse>(4));
  expected.push_back(
      std::make_unique<KyCommKG_CloudNotification>(true, false, true, true, false, "abc"));
  expected.push_back(
      std::make_unique<KyCommKG_AboutShow>(KyCommString("7.1"), KyCommString("2026")));
  expected.push_back(std::make_unique<KyCommWindowState>(
      options, KyCommGeneral(2, KyCommString("id"), KyCommString("uuid"), KyCommString("addr")),
      history, services, profiles, names, modem));

  for (auto& value : expected) {
    auto got = ReceiveLater(engine);
    ASSERT_TRUE(Ready(got));
    std::string frame = got.get();
    Bytes bytes(frame.begin(), frame.end());
    EXPECT_EQ(ToHex(bytes), ToHex(Stored(*value))) << value->CommClassID();
    auto loaded = KyCommNewValue(value->CommClassID());
    KyCommInput in(bytes.data(), bytes.size());
    loaded->Load(in);
    EXPECT_FALSE(loaded->Error()) << value->CommClassID();
  }

  for (int id = 0; id < 0x10000; ++id) {
    if (KyCommMessageDirection(id) == KyCommDirection::None) continue;
    Bytes sent = Stored(*SampleMessage(id));
    ASSERT_TRUE(engine.Send(sent.data(), sent.size())) << id;
    auto echoed = ReceiveLater(engine);
    ASSERT_TRUE(Ready(echoed)) << id;
    std::string frame = echoed.get();
    EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.end())), ToHex(sent)) << id << " " << frame;
  }
  engine.Close();
  EXPECT_NE(peer.Wait(), -1);
}

// Peers running as another user. CI runs as root; elsewhere these are skipped.
class KyCommForeignTest : public KyCommIOTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    KyCommIOTest::SetUp();
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    // That user reads the script from a folder it may enter: the checkout's
    // may be closed to it.
    peer = std::make_unique<testpeers::RunnableCopy>(KYCOMM_PEER);
  }
  std::vector<std::string> AsNobody(std::vector<std::string> command) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                     peer->path()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  uid_t uid = 0;
  std::unique_ptr<testpeers::RunnableCopy> peer;
};

TEST_F(KyCommForeignTest, SocketBelongsToTheAllowedUserAndOthersAreClosedUnread) {
  // The file: a socket only its owner may use, owned by the allowed user.
  {
    KyCommKTLIO engine(uid);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    // That user is let in.
    ChildProcess peer(AsNobody({"send", path, "00000003"}));
    ASSERT_TRUE(peer.WaitForOutput("sent")) << peer.output();
    auto got = ReceiveLater(engine);
    ASSERT_TRUE(Ready(got));
    EXPECT_EQ(got.get(), std::string("\0\0\0\3", 4));
  }

  // Without that permission, even a socket opened to everyone refuses the
  // foreign peer before reading it; the next, allowed agent is served.
  KyCommKTLIO engine;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ChildProcess intruder(AsNobody({"send", path, "00000003"}));
  ASSERT_TRUE(intruder.WaitForOutput("sent")) << intruder.output();
  auto got = ReceiveLater(engine);
  ASSERT_TRUE(intruder.WaitForOutput("closed")) << intruder.output();
  KyCommIO agent(false);
  ASSERT_TRUE(OpenWithin(agent));
  ASSERT_TRUE(SendText(agent, "allowed"));
  ASSERT_TRUE(Ready(got));
  EXPECT_EQ(got.get(), "allowed");
}

TEST_F(KyCommForeignTest, ConnectorRefusesAListenerOfAnotherUser) {
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ChildProcess listener(AsNobody({"listen", path}));
  ASSERT_TRUE(listener.WaitForOutput("listening")) << listener.output();
  KyCommIO agent(false);
  EXPECT_FALSE(agent.Open());
  ASSERT_TRUE(listener.WaitForOutput("closed")) << listener.output();
  EXPECT_NE(listener.Wait(), -1);
}

}  // namespace
