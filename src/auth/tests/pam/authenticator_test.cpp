// KyAuthenticator against a real PAM stack: libpam with pam_wrapper, whose
// service files and pam_matrix password file this program writes itself.
//
// main() prepares a temporary directory with the service files and the
// password file, then runs the program again in a child with pam_wrapper
// preloaded (LD_PRELOAD must be in place when a process starts). The child
// finds PAM_WRAPPER set and runs the tests.
#include "auth/authenticator.hpp"

#include "../../../../tests/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Service files: each names the test modules by absolute path.
void WriteStack(const std::string& dir) {
  const std::string matrix = ZELVO_PAM_MATRIX_MODULE;
  const std::string chatty = ZELVO_PAM_CHATTY_MODULE;
  const std::string faildelay = ZELVO_PAM_FAILDELAY_MODULE;
  const std::string services = dir + "/services";
  mkdir(services.c_str(), 0700);
  WriteFile(services + "/zelvo_matrix",
            "auth required " + matrix + "\naccount required " + matrix + "\n");
  WriteFile(services + "/zelvo_echo",
            "auth required " + matrix + " echo\naccount required " + matrix + "\n");
  WriteFile(services + "/zelvo_error", "auth required " + chatty +
                                           " num_lines=1 error\nauth required " + matrix +
                                           "\naccount required " + matrix + "\n");
  WriteFile(services + "/zelvo_info",
            "auth required " + matrix + " verbose\naccount required " + matrix + " verbose\n");
  // A stack that holds a failed check for 3 s, as Debian's "login" does.
  WriteFile(services + "/zelvo_delay", "auth optional " + faildelay +
                                           " delay=3000000\nauth required " + matrix +
                                           "\naccount required " + matrix + "\n");
  // The service a default-constructed authenticator must use.
  WriteFile(services + "/login", "auth required " + matrix + "\naccount required " + matrix + "\n");
  // user:password:the one service whose account management lets the user in
  WriteFile(dir + "/passdb",
            "alice:secret:zelvo_matrix\n"
            "grace:pw:zelvo_delay\n"
            "bob:right:some_other_service\n"
            "carol:carol:zelvo_echo\n"
            "dave:pw:zelvo_error\n"
            "erin:pw:zelvo_info\n"
            "frank:pw:login\n");
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

struct Case {
  const char* user;
  const char* password;
  std::uint32_t expected;
};

// Runs the cases on one service, in both forms of Validate (the domain takes no part).
void RunCases(const char* service, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    KyAuthenticator auth(service);
    EXPECT_EQ(auth.Validate(c.user, c.password), c.expected) << service << " " << c.user;
    EXPECT_EQ(auth.Validate(c.user, c.password, "SOME-DOMAIN"), c.expected) << service;
  }
}

TEST(KyAuthenticatorTest, PasswordAndAccountChecks) {
  RunCases("zelvo_matrix", {
                               {"alice", "secret", KyAuthenticator::kValid},
                               {"alice", "wrong", KyAuthenticator::kFailed},
                               {"alice", "", KyAuthenticator::kFailed},
                               {"nobody", "secret", KyAuthenticator::kFailed},
                               // Right password, but account management refuses the account.
                               {"bob", "right", KyAuthenticator::kAccountRefused},
                           });
}

TEST(KyAuthenticatorTest, PromptWithEchoGetsTheUserName) {
  RunCases("zelvo_echo", {{"carol", "anything", KyAuthenticator::kValid}});
}

TEST(KyAuthenticatorTest, ModuleErrorMessageFailsTheCheck) {
  RunCases("zelvo_error", {{"dave", "pw", KyAuthenticator::kFailed}});
}

TEST(KyAuthenticatorTest, InformationTextsNeedNoAnswer) {
  RunCases("zelvo_info", {{"erin", "pw", KyAuthenticator::kValid}});
}

TEST(KyAuthenticatorTest, UnknownServiceFails) {
  RunCases("zelvo_missing_service", {{"alice", "secret", KyAuthenticator::kFailed}});
}

TEST(KyAuthenticatorTest, DefaultServiceIsLogin) {
  // Only the "login" service's account management admits frank, and only
  // zelvo_matrix's admits alice; both stacks check the same passwords.
  KyAuthenticator auth;
  EXPECT_EQ(auth.Validate("frank", "pw"), KyAuthenticator::kValid);
  EXPECT_EQ(auth.Validate("frank", "wrong"), KyAuthenticator::kFailed);
  EXPECT_EQ(auth.Validate("alice", "secret"), KyAuthenticator::kAccountRefused);
  EXPECT_EQ(KyAuthenticator("zelvo_matrix").Validate("frank", "pw"),
            KyAuthenticator::kAccountRefused);
}

// The fail delay a stack asks for is handed over, not slept: libpam draws
// it about the 3 s asked for (its manual says within 25 %; draws 40 % short
// have been seen, so the bounds are half and one and a half times), and only
// a failed check has one.
TEST(KyAuthenticatorTest, FailDelayIsHandedToTheCaller) {
  struct DelayCase {
    const char* service;
    const char* user;
    const char* password;
    std::uint32_t expected;
    bool delayed;
  };
  for (const DelayCase& c : {DelayCase{"zelvo_delay", "grace", "wrong", KyAuthenticator::kFailed, true},
                             DelayCase{"zelvo_delay", "nobody", "pw", KyAuthenticator::kFailed, true},
                             DelayCase{"zelvo_delay", "grace", "pw", KyAuthenticator::kValid, false},
                             DelayCase{"zelvo_matrix", "alice", "wrong", KyAuthenticator::kFailed,
                                       false}}) {
    std::chrono::microseconds delay{-1};
    KyAuthenticator auth(c.service);
    EXPECT_EQ(auth.Validate(c.user, c.password, &delay), c.expected) << c.service << " " << c.user;
    if (c.delayed) {
      EXPECT_GE(delay.count(), 1500000) << c.service << " " << c.user;
      EXPECT_LE(delay.count(), 4500000) << c.service << " " << c.user;
    } else {
      EXPECT_EQ(delay.count(), 0) << c.service << " " << c.user;
    }
  }
}

TEST(KyAuthenticatorTest, ParallelChecksKeepTheirOwnCredentials) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        KyAuthenticator auth("zelvo_matrix");
        const bool good = (t + i) % 2 == 0;
        const std::uint32_t r = auth.Validate("alice", good ? "secret" : "bad");
        if (r != (good ? KyAuthenticator::kValid : KyAuthenticator::kFailed)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Processes that preload pam_wrapper and start at the same time each get a
// directory of their own for their PAM stack: two that shared one lost
// their stack as soon as the other ended. Each keeps its directory until
// every one has told it (few of them: other tests' processes need names).
TEST(PamWrapperStarts, ProcessesStartedTogetherGetDirectoriesOfTheirOwn) {
  constexpr std::size_t kProcesses = 16;
  std::vector<std::unique_ptr<testpeers::ChildProcess>> children(kProcesses);
  std::vector<std::string> dirs(kProcesses);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < kProcesses; ++i)
    threads.emplace_back([&children, &dirs, &go, i] {
      while (!go.load()) std::this_thread::yield();
      children[i] = std::make_unique<testpeers::ChildProcess>(std::vector<std::string>{
          "/bin/sh", "-c", "echo \"dir $PAM_WRAPPER_RUNTIME_DIR\"; read line"});
      std::string line;
      if (children[i]->ReadLine(&line, std::chrono::seconds(30))) dirs[i] = line;
    });
  go = true;
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const std::string& d : dirs) {
    EXPECT_EQ(d.rfind("dir /tmp/pam.", 0), 0u) << d;
    distinct.insert(d);
  }
  EXPECT_EQ(distinct.size(), kProcesses);
  for (auto& child : children) {
    child->CloseInput();
    child->Wait(std::chrono::seconds(30));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PAM_WRAPPER")) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char tmpl[] = "/tmp/zelvo-pam-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  WriteStack(dir);
  // libpam itself leaks a block when pam_start fails for an unknown service.
  WriteFile(dir + "/lsan.supp", "leak:libpam.so\n");
  setenv("LD_PRELOAD", ZELVO_PAM_WRAPPER_LIB, 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", (dir + "/services").c_str(), 1);
  setenv("PAM_MATRIX_PASSWD", (dir + "/passdb").c_str(), 1);
  // pam_wrapper loads libpam without RTLD_DEEPBIND, which the sanitizer
  // runtime refuses (pam_wrapper reads the variable under this name), and is
  // preloaded ahead of the sanitizer runtime.
  setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  auto append = [](const char* name, const std::string& option) {
    const char* old = std::getenv(name);
    const std::string value = old && *old ? std::string(old) + ":" + option : option;
    setenv(name, value.c_str(), 1);
  };
  append("ASAN_OPTIONS", "verify_asan_link_order=0");
  append("LSAN_OPTIONS", "suppressions=" + dir + "/lsan.supp");

  // The tests run in a child that starts with pam_wrapper preloaded; this
  // process waits for it and removes the directory afterwards.
  int status = -1;
  {
    testpeers::ChildProcess tests(testpeers::ThisProgram(argc, argv),
                                  testpeers::ChildOptions().KeepOutput());
    status = tests.Wait(std::chrono::hours(24));
  }
  nftw(dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
