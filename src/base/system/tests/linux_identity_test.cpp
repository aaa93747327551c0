// The Linux identity backend against a private ZELVO_ROOT.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
  unsetenv("KY_DISPLAY");
  EXPECT_EQ(system_->DisplayOwner(), std::nullopt);
}

// The engine's display (KY_DISPLAY, else DISPLAY, else :0) decides: its
// socket's owner, else the active seat's user, else root when root owns the
// socket. Other users' sockets beside it never count.
TEST_F(LinuxDisplayOwner, TheEngineDisplayAndTheSeatDecide) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give sockets to other users";
  Touch("/tmp/.X11-unix/X0", 0);     // a root server (a display manager's)
  Touch("/tmp/.X11-unix/X3", 1000);  // a user's own server
  Touch("/tmp/.X11-unix/X5", 4321);  // another local user's socket
  const char* const kUnset = nullptr;
  const struct {
    const char* what;
    const char* ky_display;
    const char* display;
    const char* seat;  // ACTIVE_UID of seat0, none when null
    std::optional<uint32_t> owner;
  } cases[] = {
      {"root display, others ignored", ":0", kUnset, kUnset, 0u},
      {"DISPLAY when KY_DISPLAY is unset", kUnset, ":0.0", kUnset, 0u},
      {"neither: the default :0", kUnset, kUnset, kUnset, 0u},
      {"KY_DISPLAY over DISPLAY", ":0", ":5", kUnset, 0u},
      {"a user's display is that user's", ":3", ":0", kUnset, 1000u},
      {"unix: form", "unix:3.0", kUnset, kUnset, 1000u},
      {"root display with a seat user", ":0", kUnset, "1234", 1234u},
      {"user display over the seat", ":3", kUnset, "1234", 1000u},
      {"display without a socket", ":9", kUnset, kUnset, std::nullopt},
      {"display without a socket, seat user", ":9", kUnset, "1234", 1234u},
      {"remote display", "otherhost:0", kUnset, kUnset, std::nullopt},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  const std::string seat = root_ + "/run/systemd/seats/seat0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set("KY_DISPLAY", c.ky_display);
    set("DISPLAY", c.display);
    if (c.seat != nullptr) {
      std::ofstream(seat) << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" << c.seat << "\n";
    } else {
      std::remove(seat.c_str());
    }
    EXPECT_EQ(system_->DisplayOwner(), c.owner);
  }
  unsetenv("KY_DISPLAY");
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
