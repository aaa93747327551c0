// System-account logins on the real engine while strangers send wrong
// system passwords through a PAM stack that holds each failed check for
// 3 s: a failed check holds only its own session's answer, so a real
// account's login is answered in the time it takes without strangers. And
// through a stack that takes its time over each check, while strangers quit as
// soon as they sent a wrong login: the checks of their ended sessions do
// not take the workers from real logins.
#include "guest/rc_engine_fixture.hpp"

#include "guest/system_account_env.hpp"

#include <signal.h>

#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

// A real login's budget from sending its login to its answer: the host
// decides it in the time it takes without strangers (the stack's time, and
// a turn behind at most one check of each other address).
constexpr auto kAnswer = std::chrono::seconds(10);
// The steps before the login (the call, the session's set-up and its key
// exchange) take what the machine's load makes of them; this only bounds a
// step the host never answers.
constexpr auto kSetUpStep = std::chrono::seconds(60);

class AccountEngineTest : public RcEngineTest {
 protected:
  std::vector<std::pair<std::string, std::string>> MoreEdits() override {
    return {systemaccount::SystemAccountMode()};
  }
  std::vector<std::string> EngineEnvironment() override { return systemaccount::PamStack(root_); }
};

// Strangers as test guests (of machines of their own), each from 127.0.0.2
// on (`addresses` of them), driven by one thread: each sends wrong system
// passwords for a made-up user name, one after the other, and starts again
// with a new guest once its session ends. One that `quits` sends one wrong login and quits at
// once, without waiting for its answer, and starts again at once with a
// guest it started beforehand (so that its next session follows as fast as
// the engine sets one up, not as a guest process starts).
class Strangers {
 public:
  Strangers(int count, std::string root, std::uint16_t port, int addresses = 8, bool quits = false)
      : root_(std::move(root)), port_(port), addresses_(addresses), quits_(quits), members_(count) {
    for (int i = 0; i < count; ++i) Start(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Strangers() {
    stop_ = true;
    thread_.join();
  }
  // Refusals the strangers were answered.
  int Refusals() const { return refusals_; }
  // Wrong logins sent.
  int Logins() const { return logins_; }

 private:
  struct Member {
    std::unique_ptr<Guest> guest, next;
    std::size_t pos = 0;
  };
  void Start(int i) {
    Member& m = members_[i];
    if (m.guest) quitting_.emplace_back(std::move(m.guest), Clock::now());
    const std::string from = "127.0.0." + std::to_string(2 + i % addresses_);
    m.guest = m.next ? std::move(m.next) : std::make_unique<Guest>(root_, port_, from, true);
    if (quits_) m.next = std::make_unique<Guest>(root_, port_, from, true);
    m.pos = 0;
  }
  void Run() {
    while (!stop_) {
      for (int i = 0; i < static_cast<int>(members_.size()); ++i) Drive(i);
      // A guest that quit ends by itself (its login and its close go out
      // first); one that does not within 3 s is killed.
      for (auto q = quitting_.begin(); q != quitting_.end();) {
        if (q->first->child().Ended() || Clock::now() - q->second > std::chrono::seconds(3))
          q = quitting_.erase(q);
        else
          ++q;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Drive(int i) {
    Member& m = members_[i];
    ChildProcess& child = m.guest->child();
    while (child.ReadMore(0)) {
    }
    const std::string& out = child.output();
    for (std::size_t eol; (eol = out.find('\n', m.pos)) != std::string::npos;) {
      const std::string line = out.substr(m.pos, eol - m.pos);
      m.pos = eol + 1;
      const std::string wrong = "ONESTEP stranger" + std::to_string(i) + " - wrong";
      if (line == "READY") {
        m.guest->Say("CALL");
      } else if (line == "OPEN") {
        m.guest->Say("DISPATCH 6");
      } else if (line.rfind("STREAM ", 0) == 0) {
        m.guest->Say("RCINIT 2 2100000 800 0x48 20002");
      } else if (line.rfind("RECV 0e", 0) == 0) {
        m.guest->Say(wrong);
        ++logins_;
        if (quits_) {
          m.guest->Say("QUIT");
          Start(i);
          return;
        }
      } else if (line.rfind("RECV 1201", 0) == 0) {
        ++refusals_;
        m.guest->Say(wrong);
        ++logins_;
      } else if (line.rfind("RECV 12", 0) == 0 || line.rfind("CLOSED", 0) == 0 ||
                 line.rfind("OPENERR", 0) == 0 || line.rfind("STREAMERR", 0) == 0 ||
                 line.rfind("LINEERR ", 0) == 0 || line == "FAILED line") {
        if (line.rfind("RECV 12", 0) == 0) ++refusals_;
        // Its session is over, or its line never opened (the host refused
        // its connection): the stranger comes again.
        m.guest->Say("QUIT");
        Start(i);
        return;
      }
    }
    // A guest that ended without a word comes again too.
    if (child.OutputEnded()) Start(i);
  }
  const std::string root_;
  const std::uint16_t port_;
  const int addresses_;
  const bool quits_;
  std::vector<Member> members_;
  std::deque<std::pair<std::unique_ptr<Guest>, Clock::time_point>> quitting_;
  std::atomic<int> refusals_{0}, logins_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Five logins of the real account from 127.0.0.1, one after another: each
// is answered within 10 s of sending it, and admitted. Through a `slow`
// stack its answer takes the stack's second at least (the stack is what the
// test means).
void RealLogins(const std::string& guestRoot, std::uint16_t port, std::unique_ptr<Guest>* guest,
                bool slow = false) {
  const std::string login =
      std::string("ONESTEP ") + systemaccount::kUser + " - " + systemaccount::kPassword;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE("real login " + std::to_string(i));
    *guest = std::make_unique<Guest>(guestRoot, port, "127.0.0.1");
    Guest& g = **guest;
    ASSERT_EQ(g.OpenLine(kSetUpStep), Guest::kLineOpen) << g.All();
    const auto called = Clock::now();
    // What each step says, and the line it waits for.
    const std::pair<std::string, std::string> steps[] = {
        {"CALL", "OPEN"},
        {"DISPATCH 6", "RECV 010600"},
        {"", "STREAM "},
        {"RCINIT 2 2100000 800 0x48 20002", "RECV 0e"}};
    for (const auto& [say, want] : steps) {
      if (!say.empty()) g.Say(say);
      const std::string line = g.Next(want.substr(0, 7), kSetUpStep);
      ASSERT_EQ(line.substr(0, want.size()), want) << "the set-up stopped\n" << g.All();
    }
    const auto sent = Clock::now();
    g.Say(login);
    const std::string answer = g.Next("RECV 12", kAnswer + std::chrono::seconds(1));
    const auto answered = Clock::now();
    EXPECT_EQ(answer.substr(0, 9), "RECV 1200") << "not admitted\n" << g.All();
    EXPECT_LE(answered - sent, kAnswer) << "not answered within 10 s of its login";
    if (slow && !answer.empty())
      EXPECT_GE(answered - sent, std::chrono::milliseconds(900)) << "the stack took no second";
    std::cout << "real login " << i << ": set up in "
              << std::chrono::duration<double>(sent - called).count() << " s, answered in "
              << std::chrono::duration<double>(answered - sent).count() << " s" << std::endl;
    guest->reset();
  }
}

// 16 strangers' wrong system passwords, each refusal held for 3 s (the
// engine checks them one after another in 48 s if a held refusal holds a
// shared thread), and five logins of the real account one after another:
// each is answered within 10 s of its login, and admitted.
TEST_F(AccountEngineTest, SystemLoginsAreAnsweredWhileStrangersFailedChecksAreHeld) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  {
    Strangers strangers(16, guestRoot_, port_);
    // Every stranger is under way: their refusals come in.
    ASSERT_TRUE(Eventually([&] { return strangers.Refusals() >= 16; }, std::chrono::seconds(180)))
        << EngineLog().substr(0, 4000);
    RealLogins(guestRoot_, port_, &guest_);
    EXPECT_GE(strangers.Refusals(), 16);
  }
  sigaction(SIGPIPE, &old, nullptr);
  // The strangers' refusals were logged with who and from where.
  EXPECT_TRUE(Logged("access mode system account, user name \"stranger"));
}

// The stack takes a second per check of the real account and 5 s per check
// of a name it does not know, so four workers decide under one stranger's
// login a second; 12 strangers from 127.0.0.2-7 (two each) send more than
// that, each a wrong login for a made-up name on a new session that it
// leaves at once. The checks of the sessions that have gone are never run
// and hold no waiting place, and a real login's check waits behind at most
// one of each stranger address's: 5 of 5 real logins are answered within
// 10 s of their login and admitted, none refused because the host is
// deciding as many logins as it takes. (Were the gone sessions' checks run,
// they would pile up without end, and the real logins wait behind them.)
class SlowAccountEngineTest : public AccountEngineTest {
 protected:
  std::vector<std::string> EngineEnvironment() override {
    return systemaccount::PamStack(root_, 1, 5);
  }
};

TEST_F(SlowAccountEngineTest, StrangersThatQuitAfterAWrongLoginLeaveTheWorkersToRealLogins) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  {
    Strangers strangers(12, guestRoot_, port_, 6, true);
    // Every stranger is under way, some twice over.
    ASSERT_TRUE(Eventually([&] { return strangers.Logins() >= 24; }, std::chrono::seconds(180)))
        << EngineLog().substr(0, 4000);
    RealLogins(guestRoot_, port_, &guest_, true);
    std::cout << strangers.Logins() << " wrong logins sent by the strangers" << std::endl;
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(TimesLogged("deciding as many logins as it takes"), 0u);
}

}  // namespace
