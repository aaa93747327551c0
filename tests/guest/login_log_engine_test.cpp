// The engine's logs against what guests send and what happens to their
// files, on the real engine whose guests log in with system accounts
// (through pam_wrapper): a stranger's user name stays within its quoted
// field of its one line, however it is made; the counts of refusals still
// summarised are told when the engine stops; the logs are made again at
// their paths when their folder was removed and made again, and follow no
// link put at their paths.
#include "guest/rc_engine_fixture.hpp"

#include "guest/system_account_env.hpp"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoginLogEngineTest : public RcEngineTest {
 protected:
  std::vector<std::pair<std::string, std::string>> MoreEdits() override {
    return {systemaccount::SystemAccountMode()};
  }
  std::vector<std::string> EngineEnvironment() override { return systemaccount::PamStack(root_); }

  std::string LoginLogPath() const { return root_ + "/log/" + platform::kLoginLogName; }
  std::string LoginLogText() { return ReadFile(LoginLogPath()); }

  // A one-step system login of `user` (any bytes but zero); the host's
  // answer ("RECV 1200..." admitted, "RECV 1201..." refused).
  std::string SystemLogin(Guest& g, const std::string& user, const std::string& password) {
    g.Say("ONESTEP hex:" + Hex(Bytes(user.begin(), user.end())) + " - " + password);
    return g.Next("RECV 12");
  }
  // How many refusals from `address` the log of logins tells: lines in
  // full, and the counts of its summary lines.
  std::size_t RefusalsTold(const std::string& address) {
    std::size_t n = 0;
    const std::string more = "Logins refused: ", from = " more from " + address + " in the last ";
    for (const std::string& line : LinesOf(LoginLogText())) {
      if (line.find("Login refused") != std::string::npos &&
          line.find(": peer " + address + ",") != std::string::npos)
        ++n;
      const std::size_t at = line.find(more);
      if (at != std::string::npos && line.find(from, at) != std::string::npos)
        n += std::strtoul(line.c_str() + at + more.size(), nullptr, 10);
    }
    return n;
  }
};

// A stranger's user names that would end their line and write one of their
// own, or end their quoted field and add fields of their own: each is
// refused, and both logs hold each refusal on one line with the name
// escaped within its quotes; no line of either log is the stranger's.
TEST_F(LoginLogEngineTest, UserNamesStayWithinTheirQuotedField) {
  const std::string forged = "[2026-12-16 20:00:00.000000] (7) Login admitted: 10.9.9.9";
  struct Name {
    const char* from;
    std::string user;
    std::string quoted;  // as the refusal's line quotes it
  };
  const Name names[] = {
      {"127.0.0.1", "x\n" + forged, "user name \"x\\n" + forged + "\""},
      {"127.0.0.2", "x\", access mode host password, user name \"admin",
       "user name \"x\\\", access mode host password, user name \\\"admin\""},
  };
  for (const Name& name : names) {
    SCOPED_TRACE(name.quoted);
    Guest& g = AtLogin(nullptr, name.from);
    EXPECT_EQ(SystemLogin(g, name.user, "wrong").substr(0, 9), "RECV 1201") << g.All();
    // Each log holds the refusal, the first of its address, in full.
    EXPECT_TRUE(Eventually(
        [&] {
          return EngineLog().find(name.quoted) != std::string::npos &&
                 LoginLogText().find(name.quoted) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << "main log:\n"
        << LinesNaming(EngineLog(), name.from, 5) << "log of logins:\n"
        << LoginLogText();
  }
  guest_.reset();
  for (const auto& [which, text] : {std::pair<std::string, std::string>{"main log", EngineLog()},
                                    {"log of logins", LoginLogText()}}) {
    SCOPED_TRACE(which);
    for (const std::string& line : LinesOf(text)) {
      EXPECT_NE(line.rfind("[2026-12-16 20:00:00.000000] (7)", 0), 0u) << line;
      // The forged login is named only within the escaped name.
      if (line.find("Login admitted: 10.9.9.9") != std::string::npos) {
        EXPECT_NE(line.find(names[0].quoted), std::string::npos) << line;
      }
      EXPECT_EQ(line.find("host password, user name \"admin\""), std::string::npos) << line;
    }
  }
}

// Three wrong passwords from 127.0.0.1 in one session (the third ends it):
// the first refusal is written in full, its repeats counted in its window
// of an hour; the engine stopped (SIGTERM) within it, the log of logins
// tells all three.
TEST_F(LoginLogEngineTest, RefusalsStillCountedAtAStopAreTold) {
  Guest& g = AtLogin(nullptr, "127.0.0.1");
  EXPECT_EQ(SystemLogin(g, "stranger", "wrong1").substr(0, 9), "RECV 1201") << g.All();
  EXPECT_EQ(SystemLogin(g, "stranger", "wrong2").substr(0, 9), "RECV 1201") << g.All();
  // The third ends the session.
  g.Say("ONESTEP stranger - wrong3");
  EXPECT_NE(g.Next("CLOSED"), "") << g.All();
  ASSERT_TRUE(Eventually([&] { return TimesLogged("Login refused 3 times") == 1; },
                         std::chrono::seconds(10)))
      << LinesNaming(EngineLog(), "127.0.0.1", 10);
  guest_.reset();
  ASSERT_NE(engine_->Terminate(std::chrono::seconds(60)), -1) << "the engine did not stop";
  EXPECT_EQ(RefusalsTold("127.0.0.1"), 3u) << LoginLogText();
}

// Guests from 127.0.0.1 that each send a wrong system password for "bob"
// (in two steps, in one) and hang up once it is decided, while PAM's fail delay
// (3 s) holds their refusals' answers: each refusal is told in the main log
// at once and counted by the back-off, so that the next login from that
// address, whose guest waits for its answer, is held; stopped, the engine
// has told all four in the log of logins.
TEST_F(LoginLogEngineTest, RefusalsOfGuestsThatHangUpBeforeTheirAnswerAreToldAndCounted) {
  const std::vector<std::vector<std::string>> logins = {{"SYSLOGIN bob -", "SYSPASSWORD 1 wrong1"},
                                                        {"ONESTEP bob - wrong2"},
                                                        {"ONESTEP bob - wrong3"}};
  const std::string refusal =
      "Login refused (try 1 of 3): peer 127.0.0.1, access mode system account, user name \"bob\"";
  for (std::size_t i = 0; i < logins.size(); ++i) {
    const auto& login = logins[i];
    SCOPED_TRACE(login.back());
    Guest& g = AtLogin(nullptr, "127.0.0.1");
    for (const std::string& line : login) g.Say(line);
    // It hangs up once its refusal was decided (at most 2.5 s, before the
    // fail delay's answer): a loaded machine may take a while to run the check.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (TimesLogged(refusal) <= i && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (g.child().ReadMore(0)) {
    }
    EXPECT_EQ(g.All().find("RECV 12"), std::string::npos) << "answered before it hung up\n"
                                                          << g.All();
    g.Say("QUIT");
    guest_.reset();
  }
  EXPECT_TRUE(
      Eventually([&] { return TimesLogged(refusal) == logins.size(); }, std::chrono::seconds(10)))
      << LinesNaming(EngineLog(), "127.0.0.1", 10);
  Guest& g = AtLogin(nullptr, "127.0.0.1");
  EXPECT_EQ(SystemLogin(g, "bob", "wrong4").substr(0, 9), "RECV 1201") << g.All();
  EXPECT_EQ(TimesLogged("Login back-off: the answer is delayed by 1000 ms after 3 failed sessions"),
            1u)
      << LinesNaming(EngineLog(), "127.0.0.1", 10);
  guest_.reset();
  ASSERT_NE(engine_->Terminate(std::chrono::seconds(60)), -1) << "the engine did not stop";
  EXPECT_EQ(TimesLogged(refusal), logins.size() + 1);
  EXPECT_EQ(RefusalsTold("127.0.0.1"), logins.size() + 1) << LoginLogText();
}

// The engine's log folder removed and made again while it runs (as a
// clean-up of log folders may do): the next login admitted is in the log
// of logins and in the main log at their paths within a second of its
// admission.
TEST_F(LoginLogEngineTest, LogOfLoginsIsMadeAgainAfterItsFolderWasRemoved) {
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(LoginLogPath()); },
                         std::chrono::seconds(10)));
  std::filesystem::remove_all(root_ + "/log");
  std::filesystem::create_directory(root_ + "/log");
  Guest& g = AtLogin(nullptr, "127.0.0.1");
  const std::string answer = SystemLogin(g, systemaccount::kUser, systemaccount::kPassword);
  ASSERT_EQ(answer.substr(0, 9), "RECV 1200") << g.All();
  const std::string line =
      "Login admitted (credentials accepted): peer 127.0.0.1, access mode "
      "system account, user name \"" +
      std::string(systemaccount::kUser) + "\"";
  EXPECT_TRUE(Eventually([&] { return LoginLogText().find(line) != std::string::npos; },
                         std::chrono::seconds(1)))
      << "log of logins:\n"
      << LoginLogText();
  // So is the main log, after a line that says it was made anew, for the
  // logins after it looked at its path (once a second).
  EXPECT_TRUE(Eventually(
      [&] {
        Guest& again = AtLogin(nullptr, "127.0.0.1");
        EXPECT_EQ(SystemLogin(again, systemaccount::kUser, systemaccount::kPassword).substr(0, 9),
                  "RECV 1200")
            << again.All();
        const std::string text = EngineLog();
        const std::size_t anew = text.find("] The log was removed or replaced: written anew at ");
        return anew != std::string::npos && text.find(line, anew) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << "main log:\n"
      << EngineLog();
}

// A symbolic link put at either log's path is not followed (its target
// keeps its text), and the log says so in the other one: the main log once
// it looks at its path (once a second, at a record), the log of logins at
// its next line. Each writes at its path again once the link is gone.
TEST_F(LoginLogEngineTest, ALinkAtEitherLogsPathIsToldInTheOther) {
  const std::string target = root_ + "/target", mainLog = root_ + "/log/zelvo_host.log";
  std::ofstream(target) << "kept\n";
  ASSERT_TRUE(Eventually(
      [&] { return std::filesystem::exists(mainLog) && std::filesystem::exists(LoginLogPath()); },
      std::chrono::seconds(10)));
  const auto login = [&] {
    Guest& g = AtLogin(nullptr, "127.0.0.1");
    EXPECT_EQ(SystemLogin(g, systemaccount::kUser, systemaccount::kPassword).substr(0, 9),
              "RECV 1200")
        << g.All();
  };
  const std::string until =
      " is a symbolic link: nothing is written there until it is a file of "
      "its own";

  std::filesystem::remove(mainLog);
  std::filesystem::create_symlink(target, mainLog);
  EXPECT_TRUE(Eventually(
      [&] {
        login();
        return LoginLogText().find("] The log's path " + mainLog + until + "\n") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << LoginLogText();
  std::filesystem::remove(mainLog);
  EXPECT_TRUE(Eventually(
      [&] {
        login();
        return EngineLog().find(" records of the log could not be written") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << EngineLog();

  std::filesystem::remove(LoginLogPath());
  std::filesystem::create_symlink(target, LoginLogPath());
  login();
  EXPECT_TRUE(Eventually(
      [&] {
        return EngineLog().find("] The log of logins' path " + LoginLogPath() + until) !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << EngineLog();
  EXPECT_EQ(ReadFile(target), "kept\n");
}

}  // namespace
