// The host-monitor server with the engine's own client over a real socket:
// a restart decision, the messages in the log, and who may connect.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/hostmonitor_server.hpp"
#include "link_fixture.hpp"
#include "platform/process/memory_process.hpp"

namespace hostmonitor {
namespace server_test {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

using testing::IoThread;

std::shared_ptr<SettingsMessage> Settings(std::uint32_t multiplier) {
  auto s = std::make_shared<SettingsMessage>();
  s->lumacast.url = L"http://127.0.0.1:9/relay";
  s->lumacast.username = L"op";
  s->lumacast.pass = L"pw";
  s->lumacast.domain = L"dom";
  s->configuration.pollThreadMonitoring = true;
  s->configuration.pollTimeMultiplier = multiplier;
  return s;
}

// Records the multipliers of the settings that reached the engine, and
// answers the daemon's question on the client's side.
class Watch : public IListener<HMConfigurationChangedEvent>, public IListener<HostMonitorEvents::Events> {
 public:
  void onEvent(const HMConfigurationChangedEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    multipliers.push_back(e.configuration.pollTimeMultiplier);
    cv.notify_all();
  }
  void onEvent(const HostMonitorEvents::Events& e) override {
    if (e != HostMonitorEvents::ActiveConnRequest) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++questions;
    if (client) client->handleMessage(std::make_shared<ActiveConnResponseMessage>(false));
  }
  void restarted() {
    std::lock_guard<std::mutex> lock(mutex);
    ++restarts;
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, seconds(60), done);
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint32_t> multipliers;
  int questions = 0;
  int restarts = 0;
  HostMonitorClient* client = nullptr;
};

class Server : public ::testing::Test {
 protected:
  Server() {
    platform::process::SetProcessSystemForTesting(&processes_);
    char tmpl[] = "/tmp/zelvo-hms-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // open to all: the server's own folder must keep others out
    socket_ = dir_ + "/run/zelvo/hmsocket";
  }
  ~Server() override {
    platform::process::SetProcessSystemForTesting(nullptr);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  platform::process::MemoryProcessSystem processes_;
  std::string dir_, socket_;
};

TEST_F(Server, MissingHeartbeatsLeadToARestartDecision) {
  IoThread server_io, client_io;
  Watch watch;
  HostMonitorServer server(server_io.io, socket_);
  server.setEnginePid(getpid());
  server.setRestartAction([&] { watch.restarted(); });
  server.engine().IGenerator<HMConfigurationChangedEvent>::addListener(&watch);
  server.engine().setFirstExaminationDelay(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.initialize());

  HostMonitorClient client(client_io.io, socket_);
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.client = &client;
  }
  client.setListener(&watch);
  client.addSettings(Settings(3));
  client.initialize();
  ASSERT_TRUE(watch.WaitFor([&] { return watch.restarts == 1; }));
  EXPECT_EQ(watch.questions, 1) << "the engine was asked for active connections";
  EXPECT_EQ(watch.multipliers, (std::vector<std::uint32_t>{3}));
  client.uninitialize();
  server.uninitialize();
}

// A process that connects to the socket, as root or as another user, and
// sends settings; it ends with 0 when the daemon closes the connection, 1
// when it could not connect.
pid_t Intruder(const std::string& path, uid_t uid) {
  const std::string frame = EncodeFrame(*Settings(7));  // made before fork: the child only calls the system
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (uid != 0 && setuid(uid) != 0) _exit(3);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
  // The daemon may close the connection before the frame goes out: a send
  // to it then fails (without the signal that would end this process), and
  // that is the daemon not talking to a stranger.
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 2);
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  _exit(0);
}

int ExitCode(pid_t pid) {
  const auto until = Clock::now() + seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Server, OnlyTheEngineMayConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  IoThread server_io, client_io;
  Watch watch;
  HostMonitorServer server(server_io.io, socket_);
  server.setEnginePid(getpid());
  server.engine().IGenerator<HMConfigurationChangedEvent>::addListener(&watch);
  ASSERT_TRUE(server.initialize());

  struct stat sock {}, folder {};
  ASSERT_EQ(lstat(socket_.c_str(), &sock), 0);
  ASSERT_EQ(lstat((dir_ + "/run/zelvo").c_str(), &folder), 0);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, geteuid());

  // Another process of the daemon's own user is not the engine: refused.
  EXPECT_EQ(ExitCode(Intruder(socket_, 0)), 0) << "the daemon kept talking to a stranger";

  HostMonitorClient client(client_io.io, socket_);
  client.addSettings(Settings(4));
  client.initialize();
  ASSERT_TRUE(watch.WaitFor([&] { return !watch.multipliers.empty(); }));

  // Another user cannot even reach the socket; the engine's session goes on.
  EXPECT_EQ(ExitCode(Intruder(socket_, 65534)), 1);
  client.handleMessage(Settings(5));
  ASSERT_TRUE(watch.WaitFor([&] { return watch.multipliers.size() == 2; }));
  EXPECT_EQ(watch.multipliers, (std::vector<std::uint32_t>{4, 5}));
  client.uninitialize();
  server.uninitialize();
}

TEST(PeerCheck, DaemonUserAndEngineProcessOnly) {
  struct Case {
    uid_t peerUid;
    pid_t peerPid;
    pid_t engine;
    bool allowed;
  } cases[] = {
      {0, 10, 10, true}, {0, 11, 10, false}, {65534, 10, 10, false}, {0, 11, 0, true}, {1000, 11, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peerUid, c.peerPid, 0, c.engine), c.allowed) << c.peerUid << " " << c.peerPid;
  }
}

TEST(MessageLog, PasswordsNeverAppear) {
  auto s = Settings(3);
  s->lumacast.pass = L"relay-secret";
  s->lumacast.proxypass = L"proxy-secret";
  s->lumacast.hostname = L"box";
  bool pass = false, proxy = false;
  for (const auto& [level, text] : DescribeMessage(s)) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    pass |= text == "\t  Pass: ******";
    proxy |= text == "\t  Proxypass: ******";
  }
  EXPECT_TRUE(pass && proxy);
  auto empty = Settings(3);
  empty->lumacast.pass.clear();
  bool emptyLine = false;
  for (const auto& line : DescribeMessage(empty)) emptyLine |= line.second == "\t  Pass: ";
  EXPECT_TRUE(emptyLine);
}

// The engine's texts are logged escaped: a line feed in them starts no line of
// its own, a quote stays a quote.
TEST(MessageLog, EngineTextsAreEscaped) {
  const std::wstring forged = L"x\n[fake] line \"q\"";
  const std::string escaped = "x\\n[fake] line \\\"q\\\"";
  auto s = Settings(3);
  struct Case {
    std::wstring LumacastConfiguration::*text;
    const char* label;
  } cases[] = {
      {&LumacastConfiguration::username, "\t  Username "},
      {&LumacastConfiguration::domain, "\t  Domain: "},
      {&LumacastConfiguration::url, "\t  Url: "},
      {&LumacastConfiguration::hostname, "\t  Hostname: "},
      {&LumacastConfiguration::proxyusr, "\t  Proxyusr: "},
  };
  for (const Case& c : cases) s->lumacast.*c.text = forged;
  s->lumacast.sslCABundlePath = "x\n[fake] line \"q\"";
  std::vector<std::string> texts;
  for (const auto& line : DescribeMessage(s)) {
    EXPECT_EQ(line.second.find('\n'), std::string::npos) << line.second;
    texts.push_back(line.second);
  }
  auto has = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  for (const Case& c : cases) EXPECT_TRUE(has(c.label + escaped)) << c.label;
  EXPECT_TRUE(has("\t  SslCABundlePath: " + escaped));
}

TEST(MessageLog, TypesAndLevels) {
  struct Case {
    MessageSPtr_t message;
    qlog::severity_level level;
    std::string text;
  } cases[] = {
      {std::make_shared<PollThreadMessage>(), qlog::debug, "Message: PollThreadMessage"},
      {std::make_shared<PollLoopMessage>(20), qlog::debug, "Message: PollLoopMessage: Timeout = 20"},
      {std::make_shared<EventLoopMessage>(), qlog::info, "Message: EventLoopType"},
      {std::make_shared<ActiveConnResponseMessage>(true), qlog::info,
       "Message: ActiveConnResponseType: Active connections: 1"},
      {std::make_shared<ActiveConnRequestMessage>(), qlog::error, "Ignore unknown message with type: 5"},
  };
  for (const Case& c : cases) {
    auto lines = DescribeMessage(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].first, c.level) << c.text;
    EXPECT_EQ(lines[0].second, c.text);
  }
}

}  // namespace server_test
}  // namespace hostmonitor
