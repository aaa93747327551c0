// Network diagnostics, the reachability probe and the host-list check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/checks.hpp"
#include "daemon/lm_reachability.hpp"
#include "daemon/network_status.hpp"
#include "platform/process/memory_process.hpp"
#include "relay_peer.hpp"

namespace hostmonitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelvo-netstat-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
};

TEST(NetworkStatus, HostileDomainNeverReachesACommand) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  for (const char* domain : {"x;touch PWNED", "http://x;touch PWNED/", "http://x$(touch PWNED)/",
                             "http://x`touch PWNED`/", "https://x|touch PWNED"}) {
    NetworkStatus status;
    status.refreshDnsQuery(domain);
    status.refresh();
    EXPECT_FALSE(Exists(dir.Path() + "/PWNED")) << domain;
  }
  ASSERT_EQ(chdir(old), 0);
}

TEST(NetworkStatus, ToolsRunWithFixedArgumentsAndLookupShowsTheHost) {
  platform::process::MemoryProcessSystem processes;
  platform::process::SetProcessSystemForTesting(&processes);
  platform::process::RunResult ok;
  ok.started = true;
  ok.output = "routes\n";
  processes.SetResult("ip", ok);  // nstat is missing: it cannot start
  NetworkStatus status;
  EXPECT_EQ(status.getRouteDump(false), "") << "nothing before a refresh";
  EXPECT_TRUE(status.refreshDnsQuery("https://127.0.0.1:8443/relay/path"));
  EXPECT_EQ(status.getDnsQueryOutput(false), "Name: 127.0.0.1\nAddress: 127.0.0.1\n");
  EXPECT_TRUE(status.refresh());
  EXPECT_FALSE(status.getNetworkStats(true).size());
  EXPECT_EQ(status.getRouteDump(false), "routes\n");
  EXPECT_EQ(processes.Runs(), (std::vector<std::vector<std::string>>{{"ip", "-s", "addr"},
                                                                    {"ip", "route", "show", "table", "all"},
                                                                    {"nstat", "-az"}}));
  platform::process::SetProcessSystemForTesting(nullptr);

  NetworkStatus empty;
  EXPECT_FALSE(empty.refreshDnsQuery(""));
  EXPECT_EQ(empty.getDnsQueryOutput(false), "");
}

TEST(ProcessRun, OutputStatusAndTimeLimit) {
  auto& p = platform::process::Processes();
  auto echo = p.Run({"printf", "%s|", "a b", "$(x)"}, seconds(30));
  EXPECT_TRUE(echo.started);
  EXPECT_EQ(echo.output, "a b|$(x)|") << "arguments are passed as they are";
  EXPECT_EQ(echo.status, 0);
  EXPECT_FALSE(p.Run({"no-such-tool-zelvo"}, seconds(30)).started);
  // A program that does not end is killed at its limit, with its children.
  TempDir dir;
  const std::string pidFile = dir.Path() + "/child";
  auto hung = p.Run({"/bin/sh", "-c", "sleep 300 & echo $! > " + pidFile + "; wait"}, milliseconds(500));
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timedOut);
  std::ifstream in(pidFile);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the program's child outlived the limit";
}

// A loopback listener, or a bound port that refuses connections (kept bound,
// so nobody else takes it meanwhile).
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) listen(fd_, 8);
    socklen_t size = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_;
  unsigned short port_;
};

Resolver Loopback(const std::string& port) {
  return [port](const std::string& host, const std::string&, std::vector<Endpoint>& out) {
    return SystemResolve(host, port, out);
  };
}

TEST(Reachability, ListenerClosedPortAndBadUrls) {
  Listener listener;
  Listener closed(false);
  const std::string closedPort = closed.Port();
  struct Case {
    std::wstring url;
    std::string port;
    bool reachable;
  } cases[] = {
      {L"https://127.0.0.1:1/relay", listener.Port(), true},
      {L"http://127.0.0.1/relay", closedPort, false},
      {L"", listener.Port(), false},
      {L"relay-without-scheme", listener.Port(), false},
  };
  for (const Case& c : cases) {
    LmReachability probe;
    probe.setTimeout(1);
    probe.setResolver(Loopback(c.port));
    probe.setLmUrl(c.url);
    probe.run();
    EXPECT_EQ(probe.isUrlReachable(), c.reachable) << std::string(c.url.begin(), c.url.end());
  }
}

TEST(Reachability, SchemeNamesThePort) {
  std::string seen;
  LmReachability probe;
  probe.setTimeout(1);
  probe.setResolver([&](const std::string& host, const std::string& service, std::vector<Endpoint>&) {
    seen = host + " " + service;
    return EAI_NONAME;
  });
  probe.setLmUrl(L"https://relay.example:8443/x");
  probe.run();
  EXPECT_EQ(seen, "relay.example https");
}

TEST(Reachability, DeadlineEndsAPendingLookup) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  {
    LmReachability probe;
    probe.setTimeout(1);
    probe.setResolver([&](const std::string&, const std::string&, std::vector<Endpoint>&) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
      finished = true;
      return EAI_AGAIN;
    });
    probe.setLmUrl(L"https://slow.example/");
    probe.run();  // returns at its deadline although the lookup still runs
    EXPECT_FALSE(probe.isUrlReachable());
    EXPECT_FALSE(finished.load());
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && !finished; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(finished.load());
}

TEST(Heartbeats, MarkUnlessDisabled) {
  CheckPollTh check;
  check();
  EXPECT_EQ(check.runState(), CheckBase::Ran);
  EXPECT_EQ(check.result(), CheckBase::Passed);
  check.reset();
  check.setEnabled(false);
  check();
  EXPECT_EQ(check.runState(), CheckBase::NotRun);
  EXPECT_EQ(check.result(), CheckBase::None);
}

class HostList : public ::testing::Test {
 protected:
  HostList() : env_("[Relay]\nAllowPlainTokenLogin=TRUE\n") {}
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }

  EngineInitParams_t Params(const std::wstring& host = L"box") {
    EngineInitParams_t p;
    p.lumacast.url = peer_.Url("http", "127.0.0.1", "/relay");
    p.lumacast.username = L"op";
    p.lumacast.pass = L"pw";
    p.lumacast.domain = L"dom";
    p.lumacast.hostname = host;
    p.configuration.hostListMonitoring = true;
    return p;
  }

  relaytest::NetEnv env_;
  relaytest::RelayPeer peer_;
};

std::string Script(const std::string& list) {
  return R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "tok"}],
             "POST /relay/s_Login.srf": [{"status": 200, "headers": [["Set-Cookie", "SID=1"]]}],
             "GET /relay/S_List_Connection_Hosts.srf": [)" +
         list + "]}";
}

TEST_F(HostList, RelayAnswersDecideTheResult) {
  const std::string three = R"({"status": 200, "body": "host_name,YgA=;age,4@host_name,YwA=;age,4@host_name,ZAA=;age,4"})";
  struct Case {
    const char* what;
    std::string script;
    std::int32_t result;
  } cases[] = {
      {"three hosts", Script(three), CheckBase::Passed},
      {"no host", Script(R"({"status": 200, "body": ""})"), CheckBase::Failed},
      {"list answered 500", Script(R"({"status": 500})"), CheckBase::Passed},
      {"login answered 500", R"({"POST /relay/S_AccessToken.srf": [{"status": 200, "body": "t"}],
                                  "POST /relay/s_Login.srf": [{"status": 500}]})",
       CheckBase::Passed},
  };
  for (const Case& c : cases) {
    peer_.Script(c.script);
    CheckHostList check;
    check.setInitParams(Params());
    check();
    EXPECT_EQ(check.runState(), CheckBase::Ran) << c.what;
    EXPECT_EQ(check.result(), c.result) << c.what;
  }
}

TEST_F(HostList, IdentityIsTheHostNameWithSuffixCutTo511) {
  struct Case {
    std::size_t length;
    std::size_t identity;
  } cases[] = {{509, 511}, {600, 511}, {3, 5}};
  for (const Case& c : cases) {
    peer_.Script(Script(R"({"status": 200, "body": ""})"));
    {
      CheckHostList check;
      check.setInitParams(Params(std::wstring(c.length, L'h')));
      check();
    }
    std::string body;
    for (const auto& r : peer_.Requests()) {
      if (r.path == "/relay/s_Login.srf") body = r.body;
    }
    const auto at = body.find("zelvoid=");
    ASSERT_NE(at, std::string::npos) << body;
    const auto end = body.find('&', at);
    const std::size_t encoded = (end == std::string::npos ? body.size() : end) - at - 8;
    // The identity travels as Base64 of UTF-16LE: 4 characters per 3 bytes.
    EXPECT_EQ(encoded, (c.identity * 2 + 2) / 3 * 4) << c.length;
  }
}

TEST_F(HostList, DisabledCheckDoesNothing) {
  CheckHostList check;
  check.setInitParams(Params());
  check.setEnabled(false);
  check();
  EXPECT_EQ(check.runState(), CheckBase::NotRun);
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace hostmonitor
