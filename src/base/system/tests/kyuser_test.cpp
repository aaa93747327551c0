#include "base/system/kyuser.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/system/system_log.hpp"
#include "platform/identity/memory_identity.hpp"

namespace {

using platform::identity::MemoryIdentitySystem;

// Installs an in-memory identity backend (root, with users alice and bob and
// alice owning the display) and records the trace items.
class KyUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ids_.AddUser("root", 0, 0);
    ids_.AddUser("alice", 501, 20);
    ids_.AddUser("bob", 502, 30);
    ids_.SetDisplayOwner(501u);
    platform::identity::SetIdentitySystemForTesting(&ids_);
    system_log::SetTraceSink([this](unsigned level, unsigned flags, const std::string& text) {
      EXPECT_EQ(level, 256u);
      EXPECT_EQ(flags, 0u);
      trace_.push_back(text);
    });
  }
  void TearDown() override {
    system_log::SetTraceSink(nullptr);
    platform::identity::SetIdentitySystemForTesting(nullptr);
  }

  MemoryIdentitySystem ids_;
  std::vector<std::string> trace_;
};

TEST_F(KyUserTest, CreateByName) {
  KyUser user;
  EXPECT_EQ(user.GetLoginName(), nullptr);
  EXPECT_FALSE(user.CreateAsLoginName(nullptr));
  EXPECT_FALSE(user.CreateAsLoginName("nobody-here"));
  EXPECT_EQ(user.GetUid(), -1);
  EXPECT_EQ(user.GetGid(), -1);
  EXPECT_EQ(user.GetLoginName(), nullptr);
  ASSERT_TRUE(user.CreateAsLoginName("alice", nullptr, nullptr));
  EXPECT_STREQ(user.GetLoginName(), "alice");
  EXPECT_STREQ(user.GetLoginNameFull(), "alice");
  EXPECT_EQ(user.GetDomain(), nullptr);
  EXPECT_EQ(user.GetUid(), 501);
  EXPECT_EQ(user.GetGid(), 20);
  // A second creation on the same object fails and keeps the identity.
  EXPECT_FALSE(user.CreateAsLoginName("bob"));
  EXPECT_FALSE(user.CreateAsRoot());
  EXPECT_EQ(user.GetUid(), 501);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(KyUserTest, CreateAsRootAndDisplayOwner) {
  KyUser root, owner;
  ASSERT_TRUE(root.CreateAsRoot());
  EXPECT_STREQ(root.GetLoginName(), "root");
  EXPECT_EQ(root.GetUid(), 0);
  ASSERT_TRUE(owner.CreateAsDisplayOwner());
  EXPECT_STREQ(owner.GetLoginName(), "alice");
  EXPECT_EQ(owner.GetGid(), 20);
  // No display owner, or one missing from the user database: no identity.
  KyUser none;
  ids_.SetDisplayOwner(std::nullopt);
  EXPECT_FALSE(none.CreateAsDisplayOwner());
  ids_.SetDisplayOwner(999u);
  EXPECT_FALSE(none.CreateAsDisplayOwner());
  EXPECT_EQ(none.GetUid(), -1);
}

TEST_F(KyUserTest, LookupNeedsRootRightsAndRestoresTheUser) {
  // A thread running as alice (saved uid 0) takes root for the lookup and
  // comes back to alice.
  ASSERT_TRUE(ids_.SetEffectiveUid(501));
  KyUser bob;
  ASSERT_TRUE(bob.CreateAsLoginName("bob"));
  EXPECT_EQ(ids_.EffectiveUid(), 501u);
  // Without root rights there is no lookup.
  MemoryIdentitySystem unprivileged(501, 20);
  unprivileged.AddUser("bob", 502, 30);
  platform::identity::SetIdentitySystemForTesting(&unprivileged);
  KyUser again;
  EXPECT_FALSE(again.CreateAsLoginName("bob"));
  EXPECT_EQ(again.GetUid(), -1);
  platform::identity::SetIdentitySystemForTesting(&ids_);
}

TEST_F(KyUserTest, ImpersonateAndEnd) {
  KyUser alice;
  ASSERT_TRUE(alice.CreateAsLoginName("alice"));
  ASSERT_TRUE(alice.Impersonate());
  EXPECT_EQ(ids_.EffectiveUid(), 501u);
  EXPECT_EQ(ids_.EffectiveGid(), 20u);
  EXPECT_EQ(trace_, (std::vector<std::string>{"Impersonate user 501 ", "group 20 "}));
  trace_.clear();
  // Twice without an end: error 1.
  EXPECT_FALSE(alice.Impersonate());
  EXPECT_EQ(trace_.back(), "Impersonate error 1\n");
  trace_.clear();
  ASSERT_TRUE(alice.ImpersonateEnd());
  EXPECT_EQ(trace_, (std::vector<std::string>{"Revert to user 0 ", "from user 501=", "501 "}));
  EXPECT_EQ(ids_.EffectiveUid(), 0u);
  EXPECT_EQ(ids_.EffectiveGid(), 0u);
  // Not impersonating any more: false after the three items.
  trace_.clear();
  EXPECT_FALSE(alice.ImpersonateEnd());
  EXPECT_EQ(trace_.size(), 3u);
}

TEST_F(KyUserTest, ImpersonateOnEmptyObject) {
  KyUser empty;
  EXPECT_FALSE(empty.Impersonate());
  EXPECT_EQ(trace_, (std::vector<std::string>{"Impersonate user -1 ", "group -1 ",
                                              "Impersonate error 1\n"}));
}

TEST_F(KyUserTest, FailedSwitchesLeaveTheThreadAsItWas) {
  KyUser bob;
  ASSERT_TRUE(bob.CreateAsLoginName("bob"));
  ids_.FailGidSwitchTo(30);
  EXPECT_FALSE(bob.Impersonate());
  EXPECT_EQ(trace_.back(), "Impersonate error 3\n");
  EXPECT_FALSE(bob.IsImpersonating());
  EXPECT_EQ(ids_.EffectiveUid(), 0u);

  KyUser alice;
  ASSERT_TRUE(alice.CreateAsLoginName("alice"));
  ids_.FailUidSwitchTo(501);
  trace_.clear();
  EXPECT_FALSE(alice.Impersonate());
  EXPECT_EQ(trace_.back(), "Impersonate error 2\n");
  EXPECT_FALSE(alice.IsImpersonating());
  EXPECT_EQ(ids_.EffectiveGid(), 0u);  // the group is given back too
  EXPECT_EQ(ids_.EffectiveUid(), 0u);
}

TEST_F(KyUserTest, RevertFailures) {
  KyUser alice;
  ASSERT_TRUE(alice.CreateAsLoginName("alice"));
  ASSERT_TRUE(alice.Impersonate());
  // The group cannot be given back: error 2, still impersonating.
  ids_.FailGidSwitchTo(0);
  trace_.clear();
  EXPECT_FALSE(alice.ImpersonateEnd());
  EXPECT_EQ(trace_.back(), "Revert error 2\n");
  EXPECT_TRUE(alice.IsImpersonating());
}

TEST_F(KyUserTest, ImpersonationIsPerThreadAndScoped) {
  KyUser alice;
  ASSERT_TRUE(alice.CreateAsLoginName("alice"));
  std::atomic<uint32_t> other_uid{12345};
  {
    KyImpersonation scope(alice);
    ASSERT_TRUE(scope.active());
    std::thread([&] { other_uid = ids_.EffectiveUid(); }).join();
    EXPECT_EQ(ids_.EffectiveUid(), 501u);
    // Another thread cannot end this thread's impersonation.
    bool ended_elsewhere = true;
    std::thread([&] { ended_elsewhere = alice.ImpersonateEnd(); }).join();
    EXPECT_FALSE(ended_elsewhere);
  }
  EXPECT_EQ(other_uid.load(), 0u);
  EXPECT_EQ(ids_.EffectiveUid(), 0u);
  EXPECT_FALSE(alice.IsImpersonating());
  EXPECT_TRUE(KyUser::SetRoot(&alice) && KyUser::SetNobody(&alice) &&
              KyUser::SetConsoleUser(&alice));
}

// With the system's backend: while one thread impersonates, another thread's
// effective uid stays 0. Needs root.
TEST(KyUserLinux, ImpersonationChangesOnlyTheCallingThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  KyUser user;
  ASSERT_TRUE(user.CreateAsLoginName("nobody"));
  std::atomic<bool> impersonating{false}, checked{false};
  std::atomic<long> other_euid{-1};
  std::thread other([&] {
    while (!impersonating.load()) std::this_thread::yield();
    other_euid = long(syscall(SYS_geteuid));
    checked = true;
  });
  {
    KyImpersonation scope(user);
    ASSERT_TRUE(scope.active());
    EXPECT_EQ(long(syscall(SYS_geteuid)), long(nobody->pw_uid));
    EXPECT_EQ(long(syscall(SYS_getegid)), long(nobody->pw_gid));
    impersonating = true;
    while (!checked.load()) std::this_thread::yield();
  }
  other.join();
  EXPECT_EQ(other_euid.load(), 0);
  EXPECT_EQ(long(syscall(SYS_geteuid)), 0);
  EXPECT_EQ(long(syscall(SYS_getegid)), 0);
}

}  // namespace
