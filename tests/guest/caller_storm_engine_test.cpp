// Storms of strangers against the real engine with its default bounds of
// callers before their login and its UDP profile on, and a real guest from
// 127.0.0.1 that must still get in: calls over UDP whose source anyone can
// write, and TCP connections that hold their places without a word while
// the guest takes its time to type its password, or that call again and
// again.
#include "guest/rc_engine_fixture.hpp"

#include <signal.h>

#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

std::string Address(int n) {
  return "127.0.0." + std::to_string(n);
}

sockaddr_in Loopback(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A UDP port nobody holds a moment ago.
std::uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", 0);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Something done at `perSecond` for each of `addresses` in turn (the n-th
// time from 127.0.0.(2 + n % addresses)) on a thread of its own until the
// storm ends.
class Storm {
 public:
  Storm(double perSecond, int addresses, std::function<void(int from, unsigned n)> each)
      : thread_([=] {
          const auto pause = std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / perSecond));
          auto next = Clock::now();
          for (unsigned n = 0; !stop_; ++n) {
            each(2 + static_cast<int>(n % static_cast<unsigned>(addresses)), n);
            next += pause;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Storm() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CallerStormEngineTest : public RcEngineTest {
 protected:
  void SetUp() override {
    // A guest that the engine ended must not take the test with it when it
    // is told something.
    signal(SIGPIPE, SIG_IGN);
    udpPort_ = FreeUdpPort();
    RcEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Logged("Create RC Server Session")) << EngineLog();
  }
  std::vector<std::pair<std::string, std::string>> MoreEdits() override {
    return {{"<udp profile_name=\"UDP 1\"",
             "<udp profile_name=\"UDP 1\" receiveport=\"" + std::to_string(udpPort_) +
                 "\" sendport=\"" + std::to_string(udpPort_) + "\" profile_enable=\"1\""}};
  }

  // A call datagram of station `id` "from" `address` (on the loopback a
  // bind, on a network a forged source).
  void UdpCallFrom(const std::string& address, std::uint8_t id) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(address, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const auto call = rawcall::RawCaller::CallBytes(id, HostName());
    const sockaddr_in to = Loopback("127.0.0.1", udpPort_);
    sendto(fd, call.data(), call.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
  }
  // Whether a line of the engine's log holds each of `parts`.
  bool LoggedLine(const std::vector<std::string>& parts) {
    std::istringstream log(EngineLog());
    for (std::string line; std::getline(log, line);) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // A real guest from 127.0.0.1 that takes `typing` between its init record
  // and its password: whether it was admitted, and else what it got.
  bool TypingLogin(std::chrono::seconds typing, std::string* what) {
    guest_.reset();
    guest_ = std::make_unique<Guest>(guestRoot_, port_, "127.0.0.1");
    Guest& g = *guest_;
    // What it says, the line it waits for, what that line must begin with.
    struct Step {
      std::string say, wait, want;
    };
    const std::vector<Step> steps = {{"CALL", "OPEN", "OPEN"},
                                     {"DISPATCH 6", "RECV 01", "RECV 010600"},
                                     {"", "STREAM", "STREAM "},
                                     {"RCINIT 2 2100000 800 0x48 20002", "RECV 0e", "RECV 0e"},
                                     {"PASSWORD Secret1", "RECV 0a", "RECV 0a000000"}};
    if (g.Next("READY") != "READY") {
      *what = "its line did not open";
      return false;
    }
    for (const Step& step : steps) {
      if (step.say.rfind("PASSWORD", 0) == 0) std::this_thread::sleep_for(typing);
      if (!step.say.empty()) g.Say(step.say);
      const std::string line = g.Next(step.wait, std::chrono::seconds(30));
      if (line.rfind(step.want, 0) != 0) {
        *what = "\"" + line.substr(0, 16) + "\" for \"" + step.want + "\"";
        return false;
      }
    }
    *what = "admitted";
    return true;
  }

  // Once a storm has filled the table (newcomers make room), six guests
  // that type their password for 5 s: at least five are admitted.
  void TypingLoginsAmidAFullTable() {
    ASSERT_TRUE(Eventually([&] {
      return TimesLogged("ended to make room: 32 callers are before their login") > 0;
    })) << EngineLog();
    int admitted = 0;
    std::string outcomes;
    for (int i = 0; i < 6; ++i) {
      std::string what;
      admitted += TypingLogin(std::chrono::seconds(5), &what);
      outcomes += " " + what;
    }
    EXPECT_GE(admitted, 5) << outcomes;
  }

  std::uint16_t udpPort_ = 0;
};

// Call datagrams "from" 127.0.0.1, five a second until its address's bound
// of callers refuses them, take the places of no TCP caller from it: its
// next login over TCP is admitted.
TEST_F(CallerStormEngineTest, UdpCallsLeaveTheirAddressTcpLoginsAlone) {
  {
    Storm calls(5, 1, [this](int, unsigned n) {
      UdpCallFrom("127.0.0.1", static_cast<std::uint8_t>(1 + n % 250));
    });
    ASSERT_TRUE(Eventually([&] {
      return LoggedLine({"from 127.0.0.1 dropped: ", " callers from that address are before"});
    })) << EngineLog();
  }
  Guest& g = LoggedIn();
  EXPECT_FALSE(LoggedLine({"TCP connection from 127.0.0.1 refused"})) << g.All();
}

// UDP calls from 40 addresses at 25 a second, and TCP connections from 40
// addresses at 10 a second that each hold their place without a word: the
// UDP storm leaves three TCP logins in three admitted, the idle storm a
// guest that types its password for 5 s at least 5 times in 6.
TEST_F(CallerStormEngineTest, StormsLeaveRealGuestsAdmitted) {
  {
    SCOPED_TRACE("UDP calls from 40 addresses at 25 a second");
    Storm storm(25, 40, [this](int from, unsigned n) {
      UdpCallFrom(Address(from), static_cast<std::uint8_t>(1 + n % 250));
    });
    // The storm fills the table of UDP callers first.
    ASSERT_TRUE(Eventually([&] {
      return TimesLogged("Caller before its login from 127.0.0.") > 0;
    })) << EngineLog();
    for (int i = 0; i < 3; ++i) {
      std::string what;
      EXPECT_TRUE(TypingLogin(std::chrono::seconds(0), &what)) << "login " << i << ": " << what;
    }
  }
  {
    SCOPED_TRACE("idle connections from 40 addresses at 10 a second");
    std::map<int, int> held;  // address -> its connection
    auto storm = std::make_unique<Storm>(10, 40, [&held, this](int from, unsigned) {
      auto old = held.find(from);
      if (old != held.end()) close(old->second);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      const sockaddr_in a = Loopback(Address(from), 0), to = Loopback("127.0.0.1", port_);
      bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      held[from] = fd;
    });
    ASSERT_NO_FATAL_FAILURE(TypingLoginsAmidAFullTable());
    storm.reset();
    for (const auto& h : held) close(h.second);
  }
}

// TCP connections from 200 addresses at 10 a second, each sending its call
// and the same call again every 0.15 s and never anything more: the
// repeats are no progress, so the storm's callers go before a guest that
// takes 5 s to type its password (at least 5 of 6 admitted), and the
// guests ended meanwhile, if any, never get their own address refused for
// it.
TEST_F(CallerStormEngineTest, RepeatedCallsFromManyAddressesLeaveTypingGuestsAdmitted) {
  std::mutex lock;
  std::map<int, std::pair<int, std::vector<std::uint8_t>>> held;  // address -> its connection, its call
  auto storm = std::make_unique<Storm>(10, 200, [&](int from, unsigned n) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in a = Loopback(Address(from), 0), to = Loopback("127.0.0.1", port_);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::lock_guard<std::mutex> g(lock);
    auto old = held.find(from);
    if (old != held.end()) close(old->second.first);
    held[from] = {fd, rawcall::RawCaller::CallBytes(static_cast<std::uint8_t>(1 + n % 250),
                                                    HostName())};
  });
  std::atomic<bool> stop{false};
  // Every connection's call, as soon as it is up and every 0.15 s after.
  std::thread repeat([&] {
    while (!stop) {
      {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& h : held)
          send(h.second.first, h.second.second.data(), h.second.second.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  TypingLoginsAmidAFullTable();
  stop = true;
  repeat.join();
  storm.reset();
  for (const auto& h : held) close(h.second.first);
  EXPECT_FALSE(LoggedLine({"from 127.0.0.1 refused: callers from that address keep ending"}))
      << EngineLog();
  EXPECT_FALSE(LoggedLine({"Callers from 127.0.0.1 refused"})) << EngineLog();
}

}  // namespace
