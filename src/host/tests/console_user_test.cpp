// Who may run the engine at which console, the watch that ends it when the
// console changes hands, and the line a crash signal leaves.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "host/engine_process.hpp"
#include "platform/identity/memory_identity.hpp"

namespace {

using platform::identity::MemoryIdentitySystem;

class ConsoleUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ids.AddUser("root", 0, 0);
    ids.AddUser("alice", 1000, 1000);
    ids.AddUser("bob", 1001, 1001);
    ids.AddUser("lightdm", 120, 120);
    platform::identity::SetIdentitySystemForTesting(&ids);
  }
  void TearDown() override { platform::identity::SetIdentitySystemForTesting(nullptr); }
  MemoryIdentitySystem ids;
};

TEST_F(ConsoleUserTest, RuleByDisplayOwner) {
  const struct {
    std::optional<uint32_t> owner;
    const char* process;
    std::optional<std::string> console;
    bool allowed;
  } cases[] = {
      {1000u, "alice", "alice", true},
      {1000u, "bob", "alice", false},
      {1000u, "root", "alice", false},
      {0u, "root", "loginwindow", true},
      {120u, "root", "loginwindow", true},  // a greeter's display is the login window
      {0u, "alice", "loginwindow", false},
      {std::nullopt, "root", std::nullopt, true},
      {std::nullopt, "alice", std::nullopt, false},
      {4242u, "root", std::nullopt, true},  // owner without an account
  };
  for (const auto& c : cases) {
    ids.SetDisplayOwner(c.owner);
    std::optional<std::string> console = host::ConsoleUserName();
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(host::ConsoleRuleAllows(c.process, console), c.allowed) << c.process;
  }
}

TEST_F(ConsoleUserTest, WatchReportsChangesOnly) {
  ids.SetDisplayOwner(1000u);
  std::mutex mutex;
  std::vector<std::string> seen;
  host::ConsoleWatch watch(
      [&](const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(user);
      },
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back("<logout>");
      });
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ids.SetDisplayOwner(0u);
  ASSERT_TRUE(waitFor(1));
  ids.SetDisplayOwner(std::nullopt);
  ASSERT_TRUE(waitFor(2));
  ids.SetDisplayOwner(1001u);
  ASSERT_TRUE(waitFor(3));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"loginwindow", "<logout>", "bob"}));
}

TEST(ConsoleUserDeathTest, EngineReactions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under a root without a run folder: no note is left anywhere.
  setenv("ZELVO_ROOT", "/nonexistent/zelvo-console-test", 1);
  // A normal engine stays at the login window; a GUI agent and any other
  // user end it with 1.
  host::isGUIAgent.store(0);
  host::LoginFunction("loginwindow");
  EXPECT_EXIT(host::LoginFunction("bob"), ::testing::ExitedWithCode(1), "Login bob detected");
  EXPECT_EXIT(host::LoginFunction(std::string(80, 'x')), ::testing::ExitedWithCode(1),
              "Login  detected");
  EXPECT_EXIT(host::LogoutFunction(), ::testing::ExitedWithCode(1), "Logout detected");
  EXPECT_EXIT(
      {
        host::isGUIAgent.store(1);
        host::LoginFunction("loginwindow");
      },
      ::testing::ExitedWithCode(1), "Login loginwindow detected");
  unsetenv("ZELVO_ROOT");
}

// Every end for a console change leaves its reason, with the engine's
// display, in the run folder for the daemon; the newest end replaces an
// older note.
TEST(ConsoleUserDeathTest, EndsLeaveTheirReasonForTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test's child runs this body again: it takes the parent's root.
  std::string root;
  if (const char* parent = std::getenv("ZELVO_CONSOLE_TEST_ROOT")) {
    root = parent;
  } else {
    char pattern[] = "/tmp/zelvo-console-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    setenv("ZELVO_CONSOLE_TEST_ROOT", root.c_str(), 1);
  }
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/run/zelvo'").c_str()), 0);
  setenv("ZELVO_ROOT", root.c_str(), 1);
  setenv("KY_DISPLAY", ":7", 1);
  host::isGUIAgent.store(0);
  auto note = [&] {
    std::ifstream in(root + "/run/zelvo/console-change");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const struct {
    std::function<void()> end;
    int code;
    const char* reason;
  } cases[] = {
      {[] { host::LoginFunction("bob"); }, 1, "Console user changed to bob on display :7: the engine ends (exit 1)"},
      {[] { host::LogoutFunction(); }, 1, "Console user logged out on display :7: the engine ends (exit 1)"},
      {[] { host::EndForConsoleChange(2, "Console user is bob, not alice"); }, 2,
       "Console user is bob, not alice on display :7: the engine ends (exit 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(c.end(), ::testing::ExitedWithCode(c.code), "");
    EXPECT_EQ(note(), c.reason);
  }
  unsetenv("KY_DISPLAY");
  unsetenv("ZELVO_ROOT");
  unsetenv("ZELVO_CONSOLE_TEST_ROOT");
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(ConsoleUserDeathTest, GuiAgentEndsWhenTheConsoleReturnsToTheLoginWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ZELVO_ROOT", "/nonexistent/zelvo-console-test", 1);
  EXPECT_EXIT(
      {
        static MemoryIdentitySystem ids;
        ids.AddUser("alice", 1000, 1000);
        ids.SetDisplayOwner(1000u);
        platform::identity::SetIdentitySystemForTesting(&ids);
        host::isGUIAgent.store(1);
        // The watch takes the owner at its construction: the change counts.
        static host::ConsoleWatch watch(host::LoginFunction, host::LogoutFunction);
        ids.SetDisplayOwner(0u);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(1), "Login loginwindow detected");
  unsetenv("ZELVO_ROOT");
}

}  // namespace

namespace {

// The crash handler's line, made without library formatting: the same text
// as printf gives, cut to the room there is.
TEST(CrashSignalLine, AsPrintfWouldWriteIt) {
  for (int sig : {11, 7, 0, 64, -3, INT_MIN}) {
    char expected[80];
    std::snprintf(expected, sizeof expected, "%s caught signal %d. Exiting.\n", host::kProgram,
                  sig);
    char text[80];
    EXPECT_EQ(host::FormatSignalLine(text, sizeof text, sig), std::strlen(expected));
    EXPECT_STREQ(text, expected);
    char small[12];
    EXPECT_EQ(host::FormatSignalLine(small, sizeof small, sig), sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string(expected, sizeof small - 1));
  }
}

TEST(CrashSignalDeathTest, SegmentationFaultEndsTheProcessWithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::StartSignalThread(nullptr);
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "zelvohost caught signal 11\\. Exiting\\.");
}

}  // namespace
