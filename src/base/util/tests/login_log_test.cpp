#include "base/util/login_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  LoginLog log(milliseconds(600000), [this] { return now_; });
  ASSERT_TRUE(log.Open(path_, 32 * 1024, 3));
  std::size_t admitted = 0;
  for (int second = 0; second < 3600; ++second) {
    now_ += milliseconds(1000);
    for (int a = 1; a <= 19; ++a) {
      const std::string from = "10.0.0." + std::to_string(a);
      log.WriteSummarised(4, "Logins refused", from, "(1) Login refused: peer " + from);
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

}  // namespace
