// The Linux identity backend against a private ZELVO_ROOT.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/identity/identity.hpp"

namespace {

class LinuxDisplayOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvo-ident-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    Mkdirs("/tmp/.X11-unix");
    Mkdirs("/run/systemd/seats");
    system_ = platform::identity::MakeLinuxIdentitySystem();
  }
  void TearDown() override {
    EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    unsetenv("ZELVO_ROOT");
    unsetenv("DISPLAY");
  }
  void Mkdirs(const std::string& path) {
    std::string p = root_;
    size_t start = 1;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      p = root_ + path.substr(0, slash);
      mkdir(p.c_str(), 0755);
      start = slash + 1;
    }
  }
  void Touch(const std::string& path, uid_t owner) {
    std::ofstream(root_ + path) << "";
    if (geteuid() == 0) {
      ASSERT_EQ(chown((root_ + path).c_str(), owner, 0), 0);
    }
  }

  std::string root_;
  std::unique_ptr<platform::identity::IdentitySystem> system_;
};

TEST_F(LinuxDisplayOwner, NoDisplayNoOwner) {
  unsetenv("DISPLAY");
  EXPECT_EQ(system_->DisplayOwner(), std::nullopt);
}

TEST_F(LinuxDisplayOwner, OwnerOfTheDisplaySocket) {
  // As root the socket is given to uid 4321; otherwise it is ours.
  const uid_t owner = geteuid() == 0 ? 4321 : geteuid();
  Touch("/tmp/.X11-unix/X7", owner);
  setenv("DISPLAY", ":7.0", 1);
  EXPECT_EQ(system_->DisplayOwner(), std::optional<uint32_t>(owner));
  // Without DISPLAY the sockets are scanned.
  unsetenv("DISPLAY");
  EXPECT_EQ(system_->DisplayOwner(), std::optional<uint32_t>(owner));
}

TEST_F(LinuxDisplayOwner, ActiveSeatWhenTheDisplayBelongsToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a socket as root";
  Touch("/tmp/.X11-unix/X0", 0);
  setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(system_->DisplayOwner(), std::optional<uint32_t>(0u));
  std::ofstream(root_ + "/run/systemd/seats/seat0") << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1234\n";
  EXPECT_EQ(system_->DisplayOwner(), std::optional<uint32_t>(1234u));
}

TEST(LinuxIdentity, UserDatabaseAndThreadIds) {
  auto system = platform::identity::MakeLinuxIdentitySystem();
  auto root = system->FindUserByName("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(system->FindUserById(0)->name, "root");
  EXPECT_FALSE(system->FindUserByName("no-such-user-zelvo").has_value());
  EXPECT_EQ(system->EffectiveUid(), uint32_t(geteuid()));
  EXPECT_EQ(system->EffectiveGid(), uint32_t(getegid()));
  EXPECT_TRUE(system->SetEffectiveUid(system->EffectiveUid()));
}

}  // namespace
