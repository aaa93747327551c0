#include "base/util/login_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../tests/file_size_limit.hpp"
#include "base/qlog/qlog.hpp"

namespace {

using std::chrono::milliseconds;

class LoginLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/login-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/logs/logins.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The rotated files from the oldest kept, then the active one.
  std::string Kept(unsigned keptFiles) const {
    std::string text;
    for (unsigned n = keptFiles; n >= 1; --n) text += Read(path_ + "." + std::to_string(n));
    return text + Read(path_);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  std::string folder_, path_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(LoginLogTest, RotatesAtItsSizeAndKeepsItsNumberOfFiles) {
  LoginLog log(milliseconds(1000), [this] { return now_; });
  ASSERT_TRUE(log.Open(path_, 400, 2));
  for (int i = 0; i < 40; ++i) log.Write(3, "Login admitted number " + std::to_string(i));

  EXPECT_TRUE(std::filesystem::exists(path_ + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".3"));
  for (const std::string& file : {path_, path_ + ".1", path_ + ".2"}) {
    EXPECT_LE(std::filesystem::file_size(file), 400u) << file;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << file;
  }
  struct stat folder {};
  ASSERT_EQ(stat((folder_ + "/logs").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0750u);
  // The newest lines are kept, in order, each once; the oldest have gone.
  const std::string kept = Kept(2);
  EXPECT_EQ(Count(kept, "Login admitted number 0\n"), 0u);
  std::size_t last = 0;
  for (int i = 39; i >= 30; --i) {
    const std::string line = "] [info] Login admitted number " + std::to_string(i) + "\n";
    EXPECT_EQ(Count(kept, line), 1u) << i << "\n" << kept;
    const std::size_t at = kept.find(line);
    if (i < 39) EXPECT_LT(at, last) << i;
    last = at;
  }

  // Opened again (the engine restarted), it goes on from the size its file has.
  const auto before = std::filesystem::file_size(path_);
  LoginLog again;
  ASSERT_TRUE(again.Open(path_, 400, 2));
  again.Write(4, std::string(400 - before, 'x'));
  EXPECT_GT(Read(path_ + ".1").size(), 0u);
  EXPECT_EQ(Count(Read(path_ + ".1"), "Login admitted number 39\n"), 1u);
}

// A stranger from 19 addresses, refused again and again for an hour and
// ended to make room, writes a few lines per address and window; the logins
// admitted among them all stay in the kept files.
TEST_F(LoginLogTest, StrangersRefusedAgainAndAgainCannotRotateAnAdmittedLoginAway) {
  LoginLog log(
      milliseconds(600000), [this] { return now_; }, milliseconds(600000));
  ASSERT_TRUE(log.Open(path_, 32 * 1024, 3));
  std::size_t admitted = 0;
  for (int second = 0; second < 3600; ++second) {
    now_ += milliseconds(1000);
    for (int a = 1; a <= 19; ++a) {
      const std::string from = "10.0.0." + std::to_string(a);
      log.WriteRefusal(4, "Logins refused", from, "(1) Login refused: peer " + from);
      log.WriteSummarised(4, "Callers ended", from, "Caller from " + from + " ended");
    }
    if (second % 300 == 0)
      log.Write(3, "(7) Login admitted (credentials accepted): peer 127.0.0.1 #" +
                       std::to_string(admitted++));
    if (second % 10 == 0) log.WriteEnded();
  }
  const std::string kept = Kept(3);
  for (std::size_t i = 0; i < admitted; ++i)
    EXPECT_EQ(Count(kept, "peer 127.0.0.1 #" + std::to_string(i) + "\n"), 1u) << i;
  // One line in full per address and window, the repeats told as counts.
  EXPECT_EQ(Count(kept, "Login refused: peer 10.0.0.7\n"), 6u);
  EXPECT_EQ(Count(kept, "[warning] Logins refused: 599 more from 10.0.0.7 in the last 600 s\n"), 5u)
      << kept.substr(0, 4000);
  EXPECT_EQ(Count(kept, "Caller from 10.0.0.19 ended\n"), 6u);
}

// Callers ended to make room from 300 addresses, and their penalties, take
// no place that refusals are followed by: a wrong password from a new
// address is written with its address. So is every refusal from more
// addresses than are followed: the pair followed longest is told with its
// count and let go.
TEST_F(LoginLogTest, ARefusalIsWrittenWithItsAddressWhateverCameBefore) {
  LoginLog log(milliseconds(600000), [this] { return now_; });
  ASSERT_TRUE(log.Open(path_));
  for (int a = 0; a < 300; ++a) {
    now_ += milliseconds(10);
    const std::string from = "10.1." + std::to_string(a / 200) + "." + std::to_string(a % 200);
    log.WriteSummarised(4, "Callers before their login ended to make room", from,
                        "Caller before its login from " + from + " ended to make room");
    log.WriteSummarised(
        4, "Addresses refused for a while (their callers keep ending before their login)", from,
        "Callers from " + from + " refused for 2.0 s");
  }
  const std::string wrong =
      "(9) Login refused (try 1 of 3): peer 192.0.2.7, access mode host password, user name -";
  log.WriteRefusal(4, "Logins refused", "192.0.2.7", wrong);
  log.WriteRefusal(4, "Logins refused", "192.0.2.7", wrong);
  EXPECT_EQ(Count(Read(path_), "[warning] " + wrong + "\n"), 1u);

  const std::size_t many = LoginLog::kRefusalsFollowed + 2;
  for (std::size_t a = 0; a < many; ++a) {
    now_ += milliseconds(10);
    const std::string from = "10.2." + std::to_string(a / 200) + "." + std::to_string(a % 200);
    log.WriteRefusal(4, "Logins timed out", from, "(3) Login timed out: peer " + from + ",");
  }
  const std::string text = Read(path_);
  for (std::size_t a = 0; a < many; ++a) {
    const std::string from = "10.2." + std::to_string(a / 200) + "." + std::to_string(a % 200);
    ASSERT_EQ(Count(text, "Login timed out: peer " + from + ",\n"), 1u) << from;
  }
  // The first pair followed went first, with its repeat.
  EXPECT_EQ(Count(text, "Logins refused: 1 more from 192.0.2.7 in the last "), 1u);
  EXPECT_EQ(Count(text, "more from other addresses"), 0u);
}

// The log's folder removed while it writes: made again at the next line.
// Where it cannot be made (a file took its place), the lines are counted,
// the file is tried again at later lines, not more than once a second, and
// once it is written again a line tells how many were lost before the later
// ones.
TEST_F(LoginLogTest, AFolderRemovedAtARotationIsMadeAgainAndLostLinesAreTold) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    LoginLog log(milliseconds(1000), [this] { return now_; });
    ASSERT_TRUE(log.Open(path_, 400, 2));
    log.Write(3, "Login admitted before " + std::string(250, '.'));
    std::filesystem::remove_all(folder_ + "/logs");
    if (blocked) std::ofstream(folder_ + "/logs") << "not a folder";
    // The first of them finds its file gone, the others come before a retry
    // is due, the fifth after one that fails; the last comes when the folder
    // could be made again, but before the next retry is due.
    log.Write(3, "Login admitted while removed 0 " + std::string(250, '.'));
    for (int i = 1; i < 5; ++i) log.Write(3, "Login admitted while removed " + std::to_string(i));
    now_ += milliseconds(2000);
    log.Write(3, "Login admitted while removed 5");
    if (blocked) std::filesystem::remove(folder_ + "/logs");
    now_ += milliseconds(500);
    log.Write(3, "Login admitted while removed 6");
    now_ += milliseconds(2000);
    log.Write(3, "Login admitted later");
    log.WriteRefusal(4, "Logins refused", "192.0.2.7", "Login refused: peer 192.0.2.7,");

    const std::string text = Kept(2);
    EXPECT_EQ(Count(text, "Login admitted later\n"), 1u) << text;
    EXPECT_EQ(Count(text, "Login refused: peer 192.0.2.7,\n"), 1u) << text;
    if (blocked) {
      EXPECT_EQ(Count(text, "Login admitted while removed"), 0u) << text;
      const std::string lost = "[warning] 7 lines of the log of logins could not be written\n";
      EXPECT_EQ(Count(text, lost), 1u) << text;
      EXPECT_LT(text.find(lost), text.find("Login admitted later")) << text;
    } else {
      EXPECT_EQ(Count(text, "Login admitted while removed"), 7u) << text;
      EXPECT_EQ(Count(text, "could not be written"), 0u) << text;
    }
    std::filesystem::remove_all(folder_ + "/logs");
  }
}

// A full file system (a file size limit stands in for it) takes a line in
// part: the piece is cut off again, the next line written starts on a line
// of its own after one that tells how many were lost, and a file that was
// there with another mode is made 0640.
TEST_F(LoginLogTest, ALineWrittenInPartIsCutOffAndTold) {
  std::filesystem::create_directories(folder_ + "/logs");
  std::ofstream(path_) << "[2026-01-01 00:00:00.000000] [info] Login admitted earlier\n";
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  LoginLog log(milliseconds(1000), [this] { return now_; });
  ASSERT_TRUE(log.Open(path_));
  log.Write(3, "Login admitted before");
  const auto size = std::filesystem::file_size(path_);
  {
    FileSizeLimit limit;
    ASSERT_TRUE(limit.Set(size + 20));
    log.Write(3, "Login admitted while full " + std::string(100, '.'));
    now_ += milliseconds(2000);
    log.Write(3, "Login admitted while still full " + std::string(100, '.'));
  }
  now_ += milliseconds(2000);
  log.Write(3, "Login admitted after");

  const std::string text = Read(path_);
  std::istringstream lines(text);
  std::vector<std::string> read;
  for (std::string line; std::getline(lines, line);) read.push_back(line);
  ASSERT_EQ(read.size(), 4u) << text;
  // Each line starts with its own time stamp, "[YYYY-MM-DD HH:MM:SS.ffffff]".
  for (const std::string& line : read) EXPECT_EQ(line.find("] ["), 27u) << line;
  EXPECT_NE(read[1].find("] [info] Login admitted before"), std::string::npos) << text;
  EXPECT_NE(read[2].find("] [warning] 2 lines of the log of logins could not be written"),
            std::string::npos)
      << text;
  EXPECT_NE(read[3].find("] [info] Login admitted after"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "while"), 0u) << text;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The file at the path removed or replaced under the log (a person cleaning
// the folder, another tool's rotation): the next line goes to a file at the
// path, after one that says so, and nothing more into the file that went.
TEST_F(LoginLogTest, AFileRemovedOrReplacedIsLeftForOneAtItsPath) {
  const std::string gone = folder_ + "/gone.log";
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"file removed", [](const std::string& path) { std::filesystem::remove(path); }},
      {"folder removed and made again",
       [this](const std::string&) {
         std::filesystem::remove_all(folder_ + "/logs");
         std::filesystem::create_directory(folder_ + "/logs");
       }},
      {"moved away", [&gone](const std::string& path) { std::filesystem::rename(path, gone); }},
      {"another file put in its place",
       [&gone](const std::string& path) {
         std::filesystem::rename(path, gone);
         std::ofstream(path) << "another tool's file\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginLog log(milliseconds(1000), [this] { return now_; });
    ASSERT_TRUE(log.Open(path_));
    log.Write(3, "Login admitted before");
    c.change(path_);
    // No time passes: the path is opened anew at once, not as a retry.
    log.Write(3, "Login admitted after");
    log.Write(3, "Login admitted later");

    const std::string text = Read(path_);
    EXPECT_EQ(Count(text, "[warning] The log of logins was removed or replaced: written anew at " +
                              path_ + "\n"),
              1u)
        << text;
    EXPECT_LT(text.find("removed or replaced"), text.find("Login admitted after\n")) << text;
    EXPECT_EQ(Count(text, "Login admitted later\n"), 1u) << text;
    EXPECT_EQ(Count(text, "could not be written"), 0u) << text;
    EXPECT_EQ(Count(Read(gone), "Login admitted after"), 0u);
    std::filesystem::remove_all(folder_ + "/logs");
    std::filesystem::remove(gone);
  }
}

// A symbolic link at the path (put in place of the file, or there before
// the log is opened) is not followed: its target keeps its text and mode,
// nothing is made where it points, and the link is told once on the
// standard error and in the main log. The lines meanwhile are counted;
// once the link is gone the log makes a file of its own there.
TEST_F(LoginLogTest, ALinkAtThePathIsNotFollowed) {
  const std::string target = folder_ + "/target";
  const std::string told = "The log of logins' path " + path_ +
                           " is a symbolic link: nothing is written there until it is a file of "
                           "its own";
  // The main log, on its console output.
  std::ostringstream mainLog;
  std::streambuf* const console = std::clog.rdbuf(mainLog.rdbuf());
  qlog::config config;
  config.console_log_level = qlog::warning;
  ASSERT_FALSE(qlog::configure(config, false));
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling);
    mainLog.str("");
    std::ofstream(target, std::ios::trunc) << "kept\n";
    chmod(target.c_str(), 0600);
    std::filesystem::create_directories(folder_ + "/logs");
    LoginLog log(milliseconds(1000), [this] { return now_; });
    ::testing::internal::CaptureStderr();
    if (dangling) {
      ASSERT_EQ(symlink((folder_ + "/nothing").c_str(), path_.c_str()), 0);
      EXPECT_FALSE(log.Open(path_));
    } else {
      ASSERT_TRUE(log.Open(path_));
      log.Write(3, "Login admitted before");
      std::filesystem::remove(path_);
      ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    }
    // Tried again once a second meanwhile.
    for (int i = 0; i < 3; ++i) {
      log.Write(3, "Login admitted while linked " + std::to_string(i));
      now_ += milliseconds(600);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told + "\n");
    EXPECT_EQ(Count(mainLog.str(), "[warning] [default] ["), 1u) << mainLog.str();
    EXPECT_EQ(Count(mainLog.str(), "] " + told + "\n"), 1u) << mainLog.str();
    EXPECT_EQ(Read(target), "kept\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/nothing"));

    std::filesystem::remove(path_);
    now_ += milliseconds(1000);
    log.Write(3, "Login admitted after");
    EXPECT_FALSE(std::filesystem::is_symlink(path_));
    const std::string text = Read(path_);
    EXPECT_EQ(Count(text, "[warning] 3 lines of the log of logins could not be written\n"), 1u)
        << text;
    EXPECT_EQ(Count(text, "Login admitted while linked"), 0u) << text;
    EXPECT_EQ(Count(text, "Login admitted after\n"), 1u) << text;
    std::filesystem::remove_all(folder_ + "/logs");
  }
  std::clog.rdbuf(console);
  qlog::configure(qlog::config(), false);
}

// Closing the log (a clean stop of the engine) tells the counts of the
// windows still open, of both tables and levels, with their addresses.
TEST_F(LoginLogTest, CloseTellsTheCountsOfWindowsStillOpen) {
  {
    LoginLog log(milliseconds(1000), [this] { return now_; });
    ASSERT_TRUE(log.Open(path_));
    for (int i = 0; i < 3; ++i)
      log.WriteRefusal(4, "Logins refused", "127.0.0.1", "Login refused: peer 127.0.0.1");
    log.WriteRefusal(4, "Logins refused", "192.0.2.9", "Login refused: peer 192.0.2.9");
    for (int i = 0; i < 2; ++i)
      log.WriteSummarised(3, "Penalties", "192.0.2.7", "Penalty: 192.0.2.7");
    now_ += milliseconds(300);
    log.Close();
    // Nothing is told twice: the windows ended at the close, so the log
    // opened again has none of them to tell when their time is up.
    ASSERT_TRUE(log.Open(path_));
    now_ += milliseconds(5000);
    log.WriteEnded();
  }
  const std::string text = Read(path_);
  EXPECT_EQ(Count(text, "Login refused: peer 127.0.0.1\n"), 1u) << text;
  EXPECT_EQ(Count(text, "[warning] Logins refused: 2 more from 127.0.0.1 in the last 1 s\n"), 1u)
      << text;
  EXPECT_EQ(Count(text, "[info] Penalties: 1 more from 192.0.2.7 in the last 1 s\n"), 1u) << text;
  EXPECT_EQ(Count(text, " more from "), 2u) << text;
  EXPECT_EQ(Count(text, "more from 192.0.2.9"), 0u) << text;
}

// Strangers from 1,000 addresses, each refused, delayed, timed out, ended to
// make room and penalised again and again (with user names as long as the
// lines quote them): at the rate a day's lines take, the kept files (all but
// the active one) hold more than a day. The rate of their logins does not
// matter while the tables follow all their pairs.
TEST_F(LoginLogTest, StrangersFromAThousandAddressesLeaveADayInTheKeptFiles) {
  LoginLog log(LoginLog::kWindow, [this] { return now_; });
  ASSERT_TRUE(log.Open(path_, 1u << 30));
  const std::string user = "\"" + std::string(64, 'u') + "...\"";
  const auto hour = [&] {
    // Every address's lines of every kind every 2 minutes, for an hour.
    for (int round = 0; round < 30; ++round) {
      for (int a = 0; a < 1000; ++a) {
        now_ += milliseconds(120);
        const std::string from = "203.0." + std::to_string(a / 250) + "." + std::to_string(a % 250);
        const std::string context =
            "peer " + from + ", access mode system authentication, user name " + user;
        log.WriteRefusal(4, "Logins refused", from,
                         "(123456) Login refused 3 times: locked out, closing session: " + context);
        log.WriteRefusal(4, "Logins delayed by the back-off", from,
                         "(123456) Login back-off: the answer is delayed by 30000 ms after 1000 "
                         "failed sessions within 600 s, 1000 of the user name's from other "
                         "addresses (" +
                             context + ")");
        log.WriteRefusal(4, "Logins timed out", from, "(123456) Login timed out: " + context);
        log.WriteSummarised(4, "Callers before their login ended to make room", from,
                            "Caller before its login from " + from +
                                " ended to make room: 1000 callers are before their login, 100 "
                                "of them from that address; a caller from 203.0.113.255 takes "
                                "its place");
        log.WriteSummarised(
            4, "Addresses refused for a while (their callers keep ending before their login)", from,
            "Callers from " + from +
                " refused for 300.0 s: a caller was ended to make room (callers from that "
                "address keep ending before their login)");
      }
      log.WriteEnded();
    }
  };
  hour();  // the tables fill
  const auto before = std::filesystem::file_size(path_);
  hour();
  const double perDay = 24.0 * static_cast<double>(std::filesystem::file_size(path_) - before);
  std::cout << "log of logins: " << perDay / 1e6 << " MB a day" << std::endl;
  EXPECT_LT(perDay, static_cast<double>(LoginLog::kKeptFiles * LoginLog::kRotationSize));
}

}  // namespace
