// Storms of strangers against the real engine with its default bounds of
// callers before their login and its UDP profile on, and a real guest from
// 127.0.0.1 that must still get in: calls over UDP whose source anyone can
// write, and TCP connections that hold their places without a word while
// the guest takes its time to type its password, or that call again and
// again, or that each call once while sessions parked at their login
// prompt fill the table.
#include "guest/rc_engine_fixture.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
  // and its password: whether it was admitted, and else what it got. One
  // that calls `atOnce` has its call go as soon as its line is open, as a
  // guest calls right after its connect. `more`: further options of the
  // test guest.
  bool TypingLogin(std::chrono::seconds typing, std::string* what, bool atOnce = false,
                   const std::vector<std::string>& more = {}) {
    guest_.reset();
    guest_ = std::make_unique<Guest>(guestRoot_, port_, "127.0.0.1", false, more);
    Guest& g = *guest_;
    if (atOnce) g.Say("CALL");
    // What it says, the line it waits for, what that line must begin with.
    struct Step {
      std::string say, wait, want;
    };
    const std::vector<Step> steps = {{"CALL", "OPEN", "OPEN"},
                                     {"DISPATCH 6", "RECV 01", "RECV 010600"},
                                     {"", "STREAM", "STREAM "},
                                     {"RCINIT 2 2100000 800 0x48 20002", "RECV 0e", "RECV 0e"},
                                     {"PASSWORD Secret1", "RECV 0a", "RECV 0a000000"}};
    if (g.OpenLine() != Guest::kLineOpen) {
      *what = "its line did not open (" + g.All() + ")";
      return false;
    }
    for (const Step& step : steps) {
      if (step.say.rfind("PASSWORD", 0) == 0) std::this_thread::sleep_for(typing);
      if (!step.say.empty() && !(atOnce && step.say == "CALL")) g.Say(step.say);
      const std::string line = g.Next(step.wait, std::chrono::seconds(30));
      if (line.rfind(step.want, 0) != 0) {
        *what = "\"" + line.substr(0, 16) + "\" for \"" + step.want + "\"";
        return false;
      }
    }
    *what = "admitted";
    return true;
  }

  // A storm has filled the table: newcomers make room.
  bool TableFull() {
    return Eventually(
        [&] { return TimesLogged("ended to make room: 32 callers are before their login") > 0; });
  }
  // The engine never refused `address` for callers that kept ending.
  void ExpectNeverPenalised(const std::string& address, const std::string& context) {
    EXPECT_FALSE(
        LoggedLine({"from " + address + " refused: callers from that address keep ending"}))
        << context;
    EXPECT_FALSE(LoggedLine({"Callers from " + address + " refused"})) << context;
  }

  // Once a storm has filled the table (newcomers make room), six guests
  // that type their password for 5 s: at least five are admitted.
  void TypingLoginsAmidAFullTable() {
    ASSERT_TRUE(TableFull()) << EngineLog();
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
  std::map<int, std::pair<int, std::vector<std::uint8_t>>>
      held;  // address -> its connection, its call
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
    held[from] = {
        fd, rawcall::RawCaller::CallBytes(static_cast<std::uint8_t>(1 + n % 250), HostName())};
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
  ExpectNeverPenalised("127.0.0.1", EngineLog());
}

// A stranger that sends its call again and again without a pause on one
// connection and never reads what the host answers, connecting again
// whenever the host closes it: the host's answers fill its connection, and
// the line's sending still serves every other guest, so real guests that
// come meanwhile are admitted.
TEST_F(CallerStormEngineTest, ACallerThatReadsNothingLeavesRealGuestsAdmitted) {
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    const auto call = rawcall::RawCaller::CallBytes(1, HostName());
    std::string calls;
    for (int i = 0; i < 64; ++i)
      calls.append(reinterpret_cast<const char*>(call.data()), call.size());
    while (!stop) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(Address(2), 0), to = Loopback("127.0.0.1", port_);
      bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      // A blocked send ends when the test ends.
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        while (!stop) {
          const ssize_t n = send(fd, calls.data(), calls.size(), MSG_NOSIGNAL);
          if (n > 0) sent += n;
          if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        }
      }
      close(fd);
      // Closed by the host (its set-up deadline): it comes back a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The host has read calls enough for its answers to fill the stranger's
  // connection (beyond what the sockets on both sides hold unread).
  const bool filled = Eventually([&] { return sent.load() >= 12L << 20; });
  std::string outcomes;
  int admitted = 0;
  for (int i = 0; filled && i < 3; ++i) {
    std::string what;
    admitted += TypingLogin(std::chrono::seconds(0), &what, /*atOnce=*/true);
    outcomes += " " + what;
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(filled) << "the stranger sent only " << sent << " bytes";
  EXPECT_EQ(admitted, 3) << outcomes << " (the stranger sent " << sent << " bytes)";
}

// Strangers that park sessions at their login prompt: `perAddress` test
// guests from each of 127.0.0.2 on take their sessions through the call,
// the dispatch and the init record and then say nothing (or, `ignored`,
// only records the host ignores: one after their init record and one after
// each record the host sends them). Each quits `park` after its prompt
// came, just before the host's login time-out would end it, and a new one
// from its address takes its place at once; one the host ended or refused
// comes again `again` later (5 s unless told). A stranger's own program
// sees the host's end of its connection as it comes, so the crowd does not
// wait for its test guest to notice: a guest whose connection the host
// closed is ended at once. The guests and the thread that drives them run
// at a low priority, as machines of their own, or, on `cpus` of their own,
// at the normal one.
class ParkedSessions {
 public:
  ParkedSessions(const std::string& guestRoot, std::uint16_t port, int addresses, int perAddress,
                 bool ignored, std::chrono::seconds park,
                 std::chrono::milliseconds again = std::chrono::seconds(5),
                 const cpu_set_t* cpus = nullptr)
      : guestRoot_(guestRoot), port_(port), ignored_(ignored), park_(park), again_(again),
        remote_(cpus == nullptr) {
    for (int a = 0; a < addresses; ++a)
      for (int k = 0; k < perAddress; ++k) members_.push_back(Member{Address(2 + a)});
    cpu_set_t own{};
    if (cpus) own = *cpus;
    thread_ = std::thread([this, own] {
      // The guests it starts inherit its priority or its CPUs.
      if (remote_)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 15);
      else
        sched_setaffinity(0, sizeof own, &own);
      Run();
    });
  }
  ~ParkedSessions() {
    stop_ = true;
    thread_.join();
  }
  // Sessions at their prompt now.
  int Parked() const { return parked_; }
  // What happened to the strangers so far.
  std::string Tally() {
    std::lock_guard<std::mutex> g(lock_);
    std::ostringstream out;
    for (const auto& [what, n] : tally_) out << " " << what << ": " << n << ";";
    return out.str();
  }

 private:
  struct Member {
    std::string from;
    std::unique_ptr<Guest> guest;
    std::size_t pos = 0;  // of the guest's output read so far
    Clock::time_point due{}, started{}, parkedAt{};
    bool stream = false, parked = false;
    unsigned long socket = 0;  // inode of its connection to the host, once seen
  };

  // The inodes of the TCP sockets connected to the host's port, each with
  // whether the host has closed its side (CLOSE_WAIT).
  std::map<unsigned long, bool> ConnectionsToHost() const {
    std::map<unsigned long, bool> found;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port_);
    while (std::getline(table, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (inode != 0 && remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0)
        found[inode] = state == "08";
    }
    return found;
  }
  // The inode of the member's guest's connection to the host; 0 while it
  // has none.
  static unsigned long GuestConnection(const Member& m,
                                       const std::map<unsigned long, bool>& toHost) {
    std::error_code e;
    const std::string fds = "/proc/" + std::to_string(m.guest->child().pid()) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, e)) {
      std::error_code r;
      const std::string to = std::filesystem::read_symlink(fd.path(), r).string();
      if (to.rfind("socket:[", 0) != 0) continue;
      const unsigned long inode = std::strtoul(to.c_str() + 8, nullptr, 10);
      if (toHost.count(inode)) return inode;
    }
    return 0;
  }

  void Count(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    ++tally_[what];
  }
  // The member's guest goes (asked to quit, or at once) and a new one comes
  // after `again`.
  void Replace(Member& m, bool quit, std::chrono::milliseconds again) {
    if (m.parked) --parked_;
    if (quit) {
      m.guest->Say("QUIT");
      quitting_.emplace_back(Clock::now(), std::move(m.guest));
    }
    m.guest.reset();
    m.pos = 0;
    m.stream = m.parked = false;
    m.socket = 0;
    m.due = Clock::now() + again;
  }
  void Run() {
    while (!stop_) {
      const auto now = Clock::now();
      const auto toHost = ConnectionsToHost();
      for (Member& m : members_) {
        if (!m.guest) {
          if (now < m.due) continue;
          m.guest = std::make_unique<Guest>(guestRoot_, port_, m.from, remote_);
          m.guest->Say("CALL");
          m.started = now;
          Count("opened");
          continue;
        }
        while (m.guest->child().ReadMore(0)) {
        }
        Step(m);
        if (!m.guest) continue;
        if (m.socket == 0) m.socket = GuestConnection(m, toHost);
        const auto own = toHost.find(m.socket);
        if (m.socket != 0 && own != toHost.end() && own->second) {
          Count(std::string(m.parked ? "ended at its prompt" : "ended before its prompt") +
                " by the host's close");
          Replace(m, false, again_);
        } else if (m.parked && now - m.parkedAt >= park_) {
          Count("quit before the login time-out");
          Replace(m, true, std::chrono::seconds(0));
        } else if (!m.parked && now - m.started >= std::chrono::seconds(30)) {
          Count("not at its prompt within 30 s");
          Replace(m, true, std::chrono::seconds(0));
        } else if (m.guest->child().OutputEnded()) {
          Count("its guest ended");
          Replace(m, false, again_);
        }
      }
      // Guests that quit are reaped once they ended, or killed after 3 s.
      quitting_.erase(std::remove_if(quitting_.begin(), quitting_.end(),
                                     [&](auto& q) {
                                       return q.second->child().Ended() ||
                                              now - q.first > std::chrono::seconds(3);
                                     }),
                      quitting_.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The member's new lines: its next step, or its end.
  void Step(Member& m) {
    const std::string& out = m.guest->child().output();
    for (std::size_t eol; m.guest && (eol = out.find('\n', m.pos)) != std::string::npos;) {
      const std::string line = out.substr(m.pos, eol - m.pos);
      m.pos = eol + 1;
      for (const char* failure :
           {"CLOSED", "OPENERR", "STREAMERR", "BADSTREAM", "FAILED", "ERR ", "LINEERR"})
        if (line.rfind(failure, 0) == 0) {
          Count(std::string(m.parked ? "ended at its prompt: " : "ended before its prompt: ") +
                failure);
          Replace(m, false, again_);
          return;
        }
      if (line == "OPEN") {
        m.guest->Say("DISPATCH 6");
      } else if (line.rfind("STREAM ", 0) == 0 && !m.stream) {
        m.stream = true;
        m.guest->Say("RCINIT 2 2100000 800 0x48 20002");
      } else if (line.rfind("RECV 0e", 0) == 0 && m.stream && !m.parked) {
        m.parked = true;
        m.parkedAt = Clock::now();
        ++parked_;
        Count("at its prompt");
        if (ignored_) m.guest->Say("RAW 01");
      } else if (line.rfind("RECV ", 0) == 0 && m.parked && ignored_) {
        m.guest->Say("RAW 01");
      }
    }
  }

  const std::string guestRoot_;
  const std::uint16_t port_;
  const bool ignored_;
  const std::chrono::seconds park_;
  const std::chrono::milliseconds again_;
  const bool remote_;
  std::vector<Member> members_;
  std::vector<std::pair<Clock::time_point, std::unique_ptr<Guest>>> quitting_;
  std::atomic<int> parked_{0};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, int> tally_;
  std::thread thread_;
};

// The sessions parked at their prompt, and the newcomers.
struct ParkedCase {
  const char* name;
  bool parked;   // sessions parked at their prompt fill the table
  bool ignored;  // the parked sessions send records the host ignores
  double newcomersPerSecond;
  int admittedAtLeast;  // of the six real guests
};
void PrintTo(const ParkedCase& c, std::ostream* out) {
  *out << c.name;
}

// Newcomers from 200 addresses (127.0.0.10 on, apart from the parked
// sessions' addresses), `perSecond`, each of which connects, sends its call
// once as soon as it is connected and says nothing more; an address's
// connection closes when the address comes again.
class CallingNewcomers {
 public:
  CallingNewcomers(double perSecond, std::uint16_t port, std::string host)
      : host_(std::move(host)),
        storm_(std::make_unique<Storm>(perSecond, 200, [this, port](int from, unsigned n) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          const int one = 1;
          setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
          const sockaddr_in a = Loopback(Address(from + 8), 0), to = Loopback("127.0.0.1", port);
          bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
          connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          pollfd up{fd, POLLOUT, 0};
          if (poll(&up, 1, 200) == 1) {
            const auto call =
                rawcall::RawCaller::CallBytes(static_cast<std::uint8_t>(1 + n % 250), host_);
            send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          std::lock_guard<std::mutex> g(lock_);
          auto old = held_.find(from);
          if (old != held_.end()) close(old->second);
          held_[from] = fd;
        })) {}
  ~CallingNewcomers() {
    storm_.reset();
    for (const auto& h : held_) close(h.second);
  }

 private:
  const std::string host_;
  std::mutex lock_;
  std::map<int, int> held_;  // address -> its connection
  std::unique_ptr<Storm> storm_;
};

class ParkedSessionsEngineTest : public CallerStormEngineTest,
                                 public ::testing::WithParamInterface<ParkedCase> {
 protected:
  // The last `count` lines of the engine's log that name `address` (not as
  // the start of a longer one).
  std::string LinesAbout(const std::string& address, std::size_t count) {
    return LinesNaming(EngineLog(), address, count);
  }
};

// 8 addresses hold 4 sessions each at their login prompt, the whole table
// of 32, each closed by its stranger just before the engine's 60-s login
// time-out and opened again (or, with no parked sessions, the newcomers
// alone fill the table); newcomers from 200 other addresses each connect
// and send their call once. Real guests from 127.0.0.1 that call at once
// still get in on their one try, 127.0.0.1 never gives up a caller to make
// room, and its address is never refused for callers that ended: the
// address that holds the most callers at their prompt goes first, a
// newcomer's call is no reason to end a guest whose call has taken a
// listen, and a guest's connection is not judged before the host has read
// its call. The parked sessions either say nothing or send records the
// host ignores, which are no step further.
TEST_P(ParkedSessionsEngineTest, RealGuestsGetInPastSessionsParkedAtTheirPrompt) {
  const ParkedCase& c = GetParam();
  std::unique_ptr<ParkedSessions> parked;
  if (c.parked) {
    parked = std::make_unique<ParkedSessions>(guestRoot_, port_, 8, 4, c.ignored,
                                              std::chrono::seconds(50));
    ASSERT_TRUE(Eventually([&] { return parked->Parked() == 32; })) << parked->Tally();
  }
  auto newcomers = std::make_unique<CallingNewcomers>(c.newcomersPerSecond, port_, HostName());
  ASSERT_TRUE(TableFull()) << EngineLog();

  // The guests come 10 s apart, so that the later ones meet the parked
  // sessions closing and opening again.
  int admitted = 0;
  std::string outcomes;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(10));
    std::string what;
    admitted += TypingLogin(std::chrono::seconds(0), &what, /*atOnce=*/true);
    outcomes += " " + what;
  }
  newcomers.reset();
  const std::string tally = parked ? parked->Tally() : std::string(" none");
  EXPECT_GE(admitted, c.admittedAtLeast)
      << outcomes << "\nparked sessions:" << tally << "\nengine log about 127.0.0.1:\n"
      << LinesAbout("127.0.0.1", 40);
  EXPECT_FALSE(LoggedLine({"Caller before its login from 127.0.0.1 ended to make room"}))
      << LinesAbout("127.0.0.1", 40);
  ExpectNeverPenalised("127.0.0.1", LinesAbout("127.0.0.1", 40));
  std::cout << "admitted " << admitted << " of 6:" << outcomes << "\nparked sessions:" << tally
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Strangers, ParkedSessionsEngineTest,
                         ::testing::Values(ParkedCase{"SilentAtTheirPrompt", true, false, 10, 5},
                                           ParkedCase{"SendingIgnoredRecords", true, true, 2, 5},
                                           ParkedCase{"NoneButNewcomers", false, false, 25, 6}),
                         [](const ::testing::TestParamInfo<ParkedCase>& info) {
                           return info.param.name;
                         });

// Two of the test's CPUs for the engine and the real guests and two others
// for a stranger of its own, as a stranger's machines would be; false when
// the test has fewer than 4.
bool CpusApart(cpu_set_t* host, cpu_set_t* stranger) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 4) return false;
  CPU_ZERO(host);
  CPU_ZERO(stranger);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, taken++ < 2 ? host : stranger);
  return true;
}
// Every thread of process `pid` (and so those it starts) on `cpus`.
void RunOn(pid_t pid, const cpu_set_t& cpus) {
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus);
}

// A stranger from 19 addresses, 127.0.0.2 on, takes 4 sessions from each to
// their login prompt and holds them there, 76 for a table of 32, and opens
// each again 0.5 s after the host ended it. It runs at the normal priority
// on two CPUs of its own, the engine and the real guests on two others (on
// a machine with fewer, beside them at a low priority). 15 s after it
// started, a real guest from 127.0.0.1 that calls at once gets in on its
// first try, and so does the next, and so does one from a slow machine that
// takes 8 s for its key: a guest's set-up goes on while the table is full of
// parked sessions, a guest computing its key is no set-up that stopped, and
// no caller from 127.0.0.1 is ended to make room.
TEST_F(CallerStormEngineTest, RealGuestsGetInPastACrowdParkedAtItsPromptFromManyAddresses) {
  cpu_set_t host, stranger;
  const bool apart = CpusApart(&host, &stranger);
  if (apart) {
    sched_setaffinity(0, sizeof host, &host);
    RunOn(engine_->pid(), host);
  }
  const auto start = Clock::now();
  ParkedSessions crowd(guestRoot_, port_, 19, 4, /*ignored=*/false, std::chrono::seconds(50),
                       std::chrono::milliseconds(500), apart ? &stranger : nullptr);
  ASSERT_TRUE(TableFull()) << crowd.Tally();
  std::this_thread::sleep_until(start + std::chrono::seconds(15));
  const std::vector<std::vector<std::string>> guests = {{}, {}, {"--slow-key", "8000"}};
  std::string outcomes;
  int admitted = 0;
  for (const auto& more : guests) {
    const auto tried = Clock::now();
    std::string what;
    const bool in = TypingLogin(std::chrono::seconds(0), &what, /*atOnce=*/true, more);
    admitted += in;
    outcomes += std::string(more.empty() ? " " : " slow key: ") + what + " in " +
                std::to_string(std::chrono::duration<double>(Clock::now() - tried).count()) + " s;";
    if (!in) break;
  }
  const std::string about = LinesNaming(EngineLog(), "127.0.0.1", 40);
  EXPECT_EQ(admitted, 3) << outcomes << "\nstrangers:" << crowd.Tally()
                         << "\nengine log about 127.0.0.1:\n" << about;
  EXPECT_FALSE(LoggedLine({"Caller before its login from 127.0.0.1 ended to make room"})) << about;
  ExpectNeverPenalised("127.0.0.1", about);
  std::cout << (apart ? "on CPUs apart:" : "beside the engine:") << outcomes
            << "\nstrangers:" << crowd.Tally() << std::endl;
}

}  // namespace
