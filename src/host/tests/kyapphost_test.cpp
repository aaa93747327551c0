// The host application object without a transport: its configuration
// loading and first-run file, host naming and relay periods, each test in a
// ZELVO_ROOT of its own.
#include "host/kyapphost.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "auth/encoders.hpp"
#include "auth/host_password.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "host_xml_root.hpp"
#include "platform/identity/memory_identity.hpp"
#include "platform/paths.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

namespace fs = std::filesystem;
using platform::identity::MemoryIdentitySystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HostAppTest : public hosttest::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ids_.AddUser("root", 0, 0);
    ids_.AddUser("anna", 1000, 1000);
    platform::identity::SetIdentitySystemForTesting(&ids_);
  }
  void TearDown() override { platform::identity::SetIdentitySystemForTesting(nullptr); }
  MemoryIdentitySystem ids_;
};

// Template variables: computer, login user, unset variables kept as written,
// and an unfinished variable reported as an error.
TEST(HostNameTemplate, Variables) {
  setenv("SUDO_USER", "anna", 1);
  unsetenv("NOSUCHVAR");
  NetworkInterfaceInfo iface;
  iface.mac = "02:00:00:00:00:01";
  iface.ipv4 = "10.0.0.7";
  struct Case {
    const char* text;
    const char* expected;
    bool error;
  } cases[] = {
      {"%C%-%L%", "mac1-anna", false},
      {"%c%_%m%", "mac1_02:00:00:00:00:01", false},
      {"at %A%", "at 10.0.0.7", false},
      {"%NOSUCHVAR%", "%NOSUCHVAR%", false},
      {"100%%", "100%", false},
      {"%C", "", true},
      {"%C %L%", "", true},
  };
  for (const Case& c : cases) {
    boost::system::error_condition error;
    const std::string result = host::ExpandHostNameTemplate(c.text, "mac1", iface, error);
    EXPECT_EQ(static_cast<bool>(error), c.error) << c.text;
    if (!c.error) {
      EXPECT_EQ(result, std::string(c.expected)) << c.text;
    }
  }
  unsetenv("SUDO_USER");
}

TEST(HostNameTemplate, LoginUserOrder) {
  setenv("SUDO_USER", "", 1);
  setenv("USERNAME", "u2", 1);
  setenv("USER", "u3", 1);
  EXPECT_EQ(host::LoginUserName(), "u2");
  unsetenv("USERNAME");
  EXPECT_EQ(host::LoginUserName(), "u3");
  unsetenv("USER");
  EXPECT_EQ(host::LoginUserName(), "root");
  unsetenv("SUDO_USER");
}

// With no template the computer name names the host (kind 11), cut to 31.
TEST_F(HostAppTest, HostNameFromComputerIsCutTo31) {
  KyAppHost app;
  const std::string name = app.GetHostname();
  EXPECT_LE(name.size(), host::kMaxHostName);
  EXPECT_EQ(app.GetHostnameKind(), 11u);
  EXPECT_EQ(app.GetHostname(), name);  // computed once
}

// SetUrlResolveTimer(0) takes 1800 maintenance periods; the keep-alive 0
// takes one period.
TEST_F(HostAppTest, RelayPeriods) {
  KyAppHost app;
  app.GetKtl().SetKTLMaintananceTimer(5);
  app.SetUrlResolveTimer(0);
  EXPECT_EQ(app.GetUrlResolveTimer(), 9000u);
  EXPECT_EQ(app.SetUrlResolveTimer(60), 9000u);
  app.SetKeepAliveTimer(0);
  EXPECT_EQ(app.GetKeepAliveTimer(), 5u);
}

// No host.xml: the host runs on the defaults and the impersonation of root
// ends with the load.
TEST_F(HostAppTest, NoFileRunsOnDefaultsAsItsOwnUser) {
  ids_.SetEffectiveUid(1000);
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  ASSERT_NE(app.GetConfig(), nullptr);
  EXPECT_EQ(ids_.EffectiveUid(), 1000u);
  EXPECT_FALSE(fs::exists(KyAppHost::GetConfigFile()));
}

// What a guest session's thread took from the host stays usable while the
// host loads another configuration or closes (and frees its own).
TEST_F(HostAppTest, AGuestsConfigurationOutlivesAReloadAndTheClose) {
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  sessionserver::HostOperations& ops = app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  std::shared_ptr<KyXmlConfigZelvoHost> first = ops.GetConfiguration();
  ASSERT_NE(first, nullptr);
  const unsigned mode = first->GetAccessMode();
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  EXPECT_NE(ops.GetConfiguration(), first);
  std::shared_ptr<KyXmlConfigZelvoHost> second = ops.GetConfiguration();
  EXPECT_EQ(app.CloseI(), 0);
  EXPECT_EQ(ops.GetConfiguration(), nullptr);
  EXPECT_EQ(first->GetAccessMode(), mode);
  EXPECT_EQ(second->GetAccessMode(), mode);
  KyApp::ResetCloseOnceForTesting();
}

// The session server's other readers (the guest name of the log, the
// security server of the command parser) hold what they read while the host
// reloads its configuration and closes under them.
TEST_F(HostAppTest, TheSessionsReadersHoldTheConfigurationThroughReloads) {
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  sessionserver::HostOperations& ops = app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)ops.GetLogCustomGuestName();
      EXPECT_EQ(ops.GetSecurityServer(), nullptr);  // not the security-server mode
      ++reads;
    }
  });
  // Each reload frees the configuration before it, while the reader reads on.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(app.OnOpenConfiguration(), 0);
  // The reader has read at least once before the close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reads.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(app.CloseI(), 0);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  KyApp::ResetCloseOnceForTesting();
}

// The old file name is migrated to host.xml and kept.
TEST_F(HostAppTest, OldFileIsMigrated) {
  KyXmlConfigZelvoHost old(false);
  ASSERT_EQ(old.LoadDefault(), 0u);
  fs::create_directories(fs::path(KyAppHost::GetConfigFileOld()).parent_path());
  ASSERT_EQ(old.StoreFile(KyAppHost::GetConfigFileOld().c_str(), 2, false, nullptr), 0u);
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  EXPECT_TRUE(fs::exists(KyAppHost::GetConfigFile()));
  EXPECT_TRUE(fs::exists(KyAppHost::GetConfigFileOld()));
}

// The first-run file names the display owner, and the host then runs on that
// file (not on the defaults it had before); a root display names nobody.
TEST_F(HostAppTest, FirstRunFileNamesTheDisplayOwnerAndIsUsed) {
  struct Case {
    std::optional<uint32_t> owner;
    bool named;
  } cases[] = {{1000u, true}, {0u, false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    fs::remove_all(root_ + "/etc");
    ids_.SetDisplayOwner(c.owner);
    KyApp::ResetCloseOnceForTesting();
    KyAppHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    ASSERT_EQ(app.AddDisplayOwnerToDefaultConfigAndSave(), 0);
    const std::string written = ReadFile(KyAppHost::GetConfigFile());
    EXPECT_EQ(written.find("anna") != std::string::npos, c.named);
    // The defaults name root alone; the owner comes on top.
    auto users = [](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find("<user "); at != std::string::npos; at = text.find("<user ", at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(users(written), c.named ? 2u : 1u);
    // What the application holds now is what was written.
    ASSERT_NE(app.GetConfig(), nullptr);
    const std::string copy = root_ + "/inuse.xml";
    ASSERT_EQ(app.GetConfig()->StoreFile(copy.c_str(), 2, false, nullptr), 0u);
    EXPECT_EQ(ReadFile(copy).find("anna") != std::string::npos, c.named);
  }
}

}  // namespace

namespace {

// A host whose local user types `typed` and whose closes are counted.
class MaintenanceHost : public KyAppHost {
 public:
  int OnEnterPasswordMaintenance(KyString& text) override {
    text = KyString(typed.c_str(), false);
    return 0;
  }
  int CloseI() override {
    ++closes;
    return 0;
  }
  std::string typed;
  int closes = 0;
};

// A protected close takes the maintenance password the local user types; the
// stored encoding itself typed in does not close the host.
TEST_F(HostAppTest, MaintenanceCloseChecksThePassword) {
  std::string encoded;
  ASSERT_FALSE(passwordcrypt::encodePasswordNonReversible("Maint-1", encoded));
  {
    KyXmlConfigZelvoHost config(false);
    ASSERT_EQ(config.LoadDefault(), 0u);
    KyString value(encoded.c_str(), false);
    ASSERT_EQ(config.SetMaintenancePassword(value), 0u);
    fs::create_directories(fs::path(KyAppHost::GetConfigFile()).parent_path());
    ASSERT_EQ(config.StoreFile(KyAppHost::GetConfigFile().c_str(), 2, false, nullptr), 0u);
  }
  struct Case {
    std::string typed;
    int closes;
  } cases[] = {{"Maint-1", 1}, {"maint-1", 0}, {"", 0}, {encoded, 0}};
  for (const Case& c : cases) {
    KyApp::ResetCloseOnceForTesting();
    MaintenanceHost app;
    ASSERT_EQ(app.OnOpenConfiguration(), 0);
    EXPECT_TRUE(app.CloseIsProtected());
    app.typed = c.typed;
    app.ProcessEventI(new KyEvent(&app, 10002, 0, 0, 0u, nullptr));
    EXPECT_EQ(app.closes, c.closes) << c.typed;
  }
}

}  // namespace

namespace {

// The idle exit waits while a guest is logged in and ends the process with
// 117 once the guest has left.
TEST(ExitOnIdleDeathTest, WaitsForTheGuestToLeave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KyApp::ResetCloseOnceForTesting();
        KyAppHost app;
        app.OnClientLogin("guest");
        std::thread([&app] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::fprintf(stderr, "guest left\n");
          app.OnClientLogout("guest");
        }).detach();
        app.SetExitOnIdle(0);
      },
      ::testing::ExitedWithCode(KyAppHost::kExitIdle), "guest left");
}

// With two guests logged in, the first one's logout leaves the host busy
// (the idle exit waits on that): only the last one's makes it idle.
TEST(ExitOnIdle, TheHostIsIdleOnlyWhenTheLastGuestLeft) {
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  app.OnClientLogin("first");
  app.OnClientLogin("second");
  app.OnClientLogout("first");
  EXPECT_EQ(app.GetStatus(), KyAppHost::kGuestLoggedIn);
  app.OnClientLogout("second");
  EXPECT_EQ(app.GetStatus(), KyAppHost::kNoGuest);
  app.OnClientLogout("again");  // never goes below none
  app.OnClientLogin("third");
  app.OnClientLogout("third");
  EXPECT_EQ(app.GetStatus(), KyAppHost::kNoGuest);
}

// Eight sessions whose login was accepted take the eight guest places; a
// ninth is refused until one of them ends; a session that asks again keeps
// its place.
TEST(GuestPlaces, EightAcceptedLoginsAndTheEndOfOneFreesAPlace) {
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  std::vector<std::unique_ptr<KySessionSingleServer>> sessions;
  for (int i = 0; i < 9; ++i) sessions.push_back(std::make_unique<KySessionSingleServer>(nullptr));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(app.TakeGuestPlace(sessions[i].get())) << i;
  EXPECT_TRUE(app.TakeGuestPlace(sessions[0].get()));
  EXPECT_FALSE(app.TakeGuestPlace(sessions[8].get()));
  app.ProcessEventI(new KyEvent(&app, 12024, 0, 0, 0u, sessions[3].get()));
  EXPECT_TRUE(app.TakeGuestPlace(sessions[8].get()));
  EXPECT_FALSE(app.TakeGuestPlace(sessions[3].get()));
}

TEST(ExitOnIdle, SecondRequestWhilePendingIsRefused) {
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  EXPECT_EQ(app.SetExitOnIdle(3600), 0);
  EXPECT_EQ(app.GetExitPending(), 1);
  EXPECT_EQ(app.SetExitOnIdle(1), 1);
}  // the object's end cancels the wait

}  // namespace

namespace {

class DisplayHost : public KyAppHost {
 public:
  using KyAppHost::SetupDisplay;
};

// KY_DISPLAY up to 245 characters names the display; a longer one is
// ignored for the fallback.
TEST_F(HostAppTest, DisplayFromTheEnvironmentUpTo245Characters) {
  struct Case {
    size_t length;
    std::string expected;
  } cases[] = {{245, ":" + std::string(244, '9')}, {246, ":0.0"}};
  for (const Case& c : cases) {
    setenv("KY_DISPLAY", (":" + std::string(c.length - 1, '9')).c_str(), 1);
    KyApp::ResetCloseOnceForTesting();
    DisplayHost app;
    app.SetupDisplay();
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    EXPECT_EQ(getenv("DISPLAY"), c.expected) << c.length;
  }
  unsetenv("KY_DISPLAY");
}

}  // namespace

namespace {

// Legacy DES values in host.xml are re-encoded at the open: the guest
// password in the two-part form (either case verifies), the maintenance
// values in the single form (case counts); the file then holds only the new
// encodings.
TEST_F(HostAppTest, LegacyDesPasswordsAreUpgraded) {
  const std::string path = KyAppHost::GetConfigFile();
  fs::create_directories(fs::path(path).parent_path());
  {
    KyXmlConfigZelvoHost config(false);
    ASSERT_EQ(config.LoadDefault(), 0u);
    ASSERT_EQ(config.StoreFile(path.c_str(), 2, false, nullptr), 0u);
  }
  std::string legacyGuest, legacyMaint, legacyAuth;
  {
    KyXmlConfigZelvoHost config(false);
    ASSERT_EQ(config.LoadFile(path.c_str(), false, nullptr), 0u);
    KyXmlTree* tree = config.GetTreeInstance();
    ASSERT_NE(tree, nullptr);
    const char* key = tree->GetPrivKey() != nullptr ? tree->GetPrivKey() : "";
    const unsigned mode = tree->GetEncryptionMode() != 0 ? tree->GetEncryptionMode() : 2;
    char buffer[256];
    struct Value {
      const char* clear;
      std::string* legacy;
    } values[] = {{"Guest Pass", &legacyGuest}, {"Maint-1", &legacyMaint}, {"Auth-2", &legacyAuth}};
    for (const Value& v : values) {
      ASSERT_NE(passwordcrypt::legacy::encrypt(buffer, sizeof buffer, v.clear, mode, key), 0u);
      *v.legacy = buffer;
      ASSERT_FALSE(passwordcrypt::encodedPasswordUsesNewFormat(buffer));
    }
    KyString guest(legacyGuest.c_str(), false), maint(legacyMaint.c_str(), false),
        auth(legacyAuth.c_str(), false);
    config.SetDefaultPassword(guest);
    ASSERT_EQ(config.SetMaintenancePassword(maint), 0u);
    ASSERT_EQ(config.SetMaintenancePasswordAuth(auth), 0u);
    ASSERT_EQ(config.StoreFile(path.c_str(), 2, false, nullptr), 0u);
  }
  KyApp::ResetCloseOnceForTesting();
  KyAppHost app;
  ASSERT_EQ(app.OnOpenConfiguration(), 0);
  KyXmlConfigZelvoHost* config = app.GetConfig();
  struct Check {
    KyString* stored;
    const char* clear;
    const char* otherCase;
    bool otherCaseVerifies;
  } checks[] = {{config->GetDefaultPassword(), "Guest Pass", "guest pass", true},
                {config->GetMaintenancePassword(), "Maint-1", "maint-1", false},
                {config->GetMaintenancePasswordAuth(), "Auth-2", "auth-2", false}};
  for (const Check& c : checks) {
    ASSERT_NE(c.stored, nullptr) << c.clear;
    const char* stored = c.stored->GetUcs1();
    EXPECT_TRUE(passwordcrypt::encodedPasswordUsesNewFormat(stored)) << c.clear;
    EXPECT_TRUE(passwordcrypt::verifyPassword(c.clear, stored, config,
                                              passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE))
        << c.clear;
    EXPECT_EQ(passwordcrypt::verifyPassword(c.otherCase, stored, config,
                                            passwordcrypt::PASSWORD_VERIFY_CASE_INSENSITIVE),
              c.otherCaseVerifies)
        << c.clear;
  }
  // The stored file holds the new encodings.
  KyXmlConfigZelvoHost reloaded(false);
  ASSERT_EQ(reloaded.LoadFile(path.c_str(), false, nullptr), 0u);
  for (KyString* value : {reloaded.GetDefaultPassword(), reloaded.GetMaintenancePassword(),
                          reloaded.GetMaintenancePasswordAuth()}) {
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(passwordcrypt::encodedPasswordUsesNewFormat(value->GetUcs1()));
  }
}

}  // namespace
