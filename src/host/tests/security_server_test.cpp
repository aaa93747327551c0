// The host's security server: opened from the host configuration in the
// security-server access mode, against a fake security server on the login
// client's in-memory transport fabric.
#ifndef ZELVO_OPENSSL_PROGRAM
#define ZELVO_OPENSSL_PROGRAM "/usr/bin/openssl"
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "auth/rsa_crypto.h"
#include "auth/tests/qss_fabric.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "platform/identity/memory_identity.hpp"
#include "sessionserver/security_server_login.hpp"

namespace {

using H = KyXmlConfigZelvoHost;

class ShowingHost : public KyAppHost {
 public:
  // A test makes one host per access mode: each must close as it goes,
  // though the once-only close was used by the one before.
  ~ShowingHost() override { KyApp::ResetCloseOnceForTesting(); }
  void OnOpenServiceQss(unsigned count) override {
    shown = static_cast<int>(count);
    ++shows;
  }
  std::atomic<int> shown{-1};
  // Counted across hosts: also what a host showed just before it went.
  static inline std::atomic<int> shows{0};
};

class HostSecurityServer : public hosttest::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ids_.AddUser("root", 0, 0);
    platform::identity::SetIdentitySystemForTesting(&ids_);
    keys_ = qsstest::MakeKeyPair(root_, "group");
    qsstest::Fabric::Current() = &fabric_;
    qss::QssResetState();
    qss::QssTransport t = fabric_.Transport();
    qss::QssSetTransport(&t);
    RSACryptoInit();
    key_ = std::make_unique<qsspeer::Key>(keys_.privatePem);
    server_ = std::make_unique<qsspeer::Server>("QSS-ONE", qsspeer::Station{3, 9, 6502}, key_.get(),
                                                2, 0x20 | 0x800);
    fabric_.servers.push_back(server_.get());
  }
  void TearDown() override {
    app_.reset();
    qss::QssSetTransport(nullptr);
    qss::QssResetState();
    qsstest::Fabric::Current() = nullptr;
    RSACryptoExit();
    platform::identity::SetIdentitySystemForTesting(nullptr);
  }
  // A host whose configuration has the access mode `mode` and the group's key.
  ShowingHost& Host(int mode) {
    app_ = std::make_unique<ShowingHost>();
    LoadConfiguration(*app_, mode);
    return *app_;
  }
  // Loads host.xml into `host` and gives it the access mode `mode` and the
  // group's key.
  void LoadConfiguration(ShowingHost& host, int mode) {
    EXPECT_EQ(host.OnOpenConfiguration(), 0);
    H* config = host.GetConfig();
    config->SetAccessMode(mode);
    // The configuration holds the key without the file's last line end.
    std::string key = keys_.publicPem;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    config->GetSecurityServerPublicKeyAttribute()->SetValue(key.c_str(), false);
  }
  // Counts the refreshes that reach the servers (each runs on a thread of
  // its own and is counted at its first call; the test's own calls are not)
  // and silences the server from the second refresh on.
  void CountRefreshes() {
    const std::thread::id test = std::this_thread::get_id();
    fabric_.beforeCall = [this, test] {
      thread_local bool counted = false;
      if (std::this_thread::get_id() == test || counted) return;
      counted = true;
      if (++refreshes_ >= 2) server_->SetSilent(true);
    };
  }
  // Asks for refreshes until `n` have reached the servers: one starts only
  // once the one before has ended.
  void RefreshUntil(ShowingHost& host, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (refreshes_.load() < n && std::chrono::steady_clock::now() < deadline) {
      host.SecurityServerCapabilities(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(refreshes_.load(), n);
  }

  platform::identity::MemoryIdentitySystem ids_;
  qsstest::KeyPair keys_;
  qsstest::Fabric fabric_;
  std::unique_ptr<qsspeer::Key> key_;
  std::unique_ptr<qsspeer::Server> server_;
  std::unique_ptr<ShowingHost> app_;
  std::atomic<int> refreshes_{0};
};

// In the security-server mode the open starts the client, takes the
// servers' capabilities and shows their count; guests then log in through
// it. In any other mode there is no security server.
TEST_F(HostSecurityServer, OpenedInItsAccessModeOnly) {
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  EXPECT_EQ(host.GetSecurityServer(), nullptr);  // not opened yet
  EXPECT_EQ(host.OnOpenSecurityServer(), 0);
  EXPECT_EQ(host.shown, 1);
  EXPECT_EQ(host.SecurityServerCapabilities(false), 0x20u | 0x800u);
  EXPECT_FALSE(host.SecurityServerHandlesWindowsLogins());
  sessionserver::SecurityServer* server = host.GetSecurityServer();
  ASSERT_NE(server, nullptr);
  sessionserver::SecurityServerRights rights;
  EXPECT_TRUE(server->Login("ZHOST", "alice", "pw1", "", &rights));
  EXPECT_EQ(server_->Seen_().back().login.user, "alice");

  ShowingHost& other = Host(H::ENUM_zelvo_authentication);
  EXPECT_EQ(other.OnOpenSecurityServer(), 0);
  EXPECT_EQ(other.shown, -1);
  EXPECT_EQ(other.GetSecurityServer(), nullptr);
  EXPECT_EQ(other.SecurityServerCapabilities(false), 0u);
}

// Servers that do not answer leave the host without capabilities; the
// client is started all the same.
TEST_F(HostSecurityServer, SilentServersLeaveNoCapabilities) {
  server_->SetSilent(true);
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  EXPECT_EQ(host.OnOpenSecurityServer(), 0);
  EXPECT_EQ(host.shown, -1);
  EXPECT_EQ(host.SecurityServerCapabilities(false), 0u);
}

// Servers silent at the open and answering later: a guest's answer asks
// them again without waiting for them (the servers' answer is held until the
// caller is back), and the guests after that get what the servers announce,
// each login kind as announced.
TEST_F(HostSecurityServer, ARefreshTakesWhatTheServersAnnounceLater) {
  server_ = std::make_unique<qsspeer::Server>("QSS-ONE", qsspeer::Station{3, 9, 6502}, key_.get(),
                                              2, 0x04 | 0x20 | 0x80 | 0x800);
  fabric_.servers = {server_.get()};
  server_->SetSilent(true);
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  ASSERT_EQ(host.SecurityServerCapabilities(false), 0u);

  server_->SetSilent(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0}, onCaller{0};
  const std::thread::id caller = std::this_thread::get_id();
  fabric_.beforeCall = [&held, &onCaller, caller, released] {
    if (std::this_thread::get_id() == caller) {
      ++onCaller;  // a refresh that made its caller wait: not held, counted
      return;
    }
    ++held;
    released.wait();
  };
  EXPECT_EQ(host.SecurityServerCapabilities(true), 0u);
  EXPECT_EQ(host.SecurityServerCapabilities(true), 0u);  // one refresh at a time
  release.set_value();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host.shown.load() < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(host.shown.load(), 1);
  EXPECT_EQ(host.SecurityServerCapabilities(false), 0x04u | 0x20u | 0x80u | 0x800u);
  EXPECT_TRUE(host.SecurityServerHandlesWindowsLogins());
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(onCaller.load(), 0);
  fabric_.beforeCall = nullptr;
}

// A refresh the servers do not answer leaves the capabilities as the open
// found them, and shows nothing.
TEST_F(HostSecurityServer, ARefreshWithoutAnAnswerKeepsTheCapabilities) {
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  ASSERT_EQ(host.shown, 1);
  const int shows = ShowingHost::shows.load();
  server_->SetSilent(true);
  CountRefreshes();
  RefreshUntil(host, 2);  // the first has ended
  EXPECT_EQ(host.SecurityServerCapabilities(false), 0x20u | 0x800u);
  EXPECT_EQ(ShowingHost::shows.load(), shows);
  EXPECT_EQ(host.shown, 1);
  app_.reset();  // waits for the refresh under way
  fabric_.beforeCall = nullptr;
}

// A refresh asked for before a close and answered only after the next open
// keeps nothing: the capabilities are those the new open found.
TEST_F(HostSecurityServer, ARefreshOutlivingACloseAndTheNextOpenKeepsNothing) {
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  ASSERT_EQ(host.SecurityServerCapabilities(false), 0x20u | 0x800u);
  // At the next open the servers announce Windows logins only.
  qsspeer::Server reopened("QSS-ONE", qsspeer::Station{3, 9, 6502}, key_.get(), 2, 0x80);
  CountRefreshes();
  {
    // The refresh waits for the client's lock, held here through the close
    // and the next open.
    auto lock = qss::QssLock();
    EXPECT_EQ(host.SecurityServerCapabilities(true), 0x20u | 0x800u);
    KyApp::ResetCloseOnceForTesting();
    ASSERT_EQ(host.CloseI(), 0);
    host.SetStatus(1);  // opening again
    LoadConfiguration(host, H::ENUM_security_server_authentication);
    fabric_.servers = {&reopened};
    ASSERT_EQ(host.OnOpenSecurityServer(), 0);
    ASSERT_EQ(host.SecurityServerCapabilities(false), 0x80u);
    fabric_.servers = {server_.get()};  // what the refresh hears
  }
  const int shows = ShowingHost::shows.load();
  RefreshUntil(host, 2);  // the first has ended
  EXPECT_EQ(host.SecurityServerCapabilities(false), 0x80u);
  EXPECT_EQ(ShowingHost::shows.load(), shows);
  app_.reset();  // waits for the refresh under way
  fabric_.beforeCall = nullptr;
}

// Outside the security-server mode, or once the host has closed, a refresh
// asks nobody.
TEST_F(HostSecurityServer, NoRefreshOutsideItsModeOrAfterTheClose) {
  std::atomic<int> calls{0};
  ShowingHost& other = Host(H::ENUM_zelvo_authentication);
  ASSERT_EQ(other.OnOpenSecurityServer(), 0);
  fabric_.beforeCall = [&calls] { ++calls; };
  EXPECT_EQ(other.SecurityServerCapabilities(true), 0u);
  fabric_.beforeCall = nullptr;

  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  KyApp::ResetCloseOnceForTesting();
  ASSERT_EQ(host.CloseI(), 0);
  fabric_.beforeCall = [&calls] { ++calls; };
  EXPECT_EQ(host.SecurityServerCapabilities(true), 0u);
  app_.reset();  // waits for any refresh
  fabric_.beforeCall = nullptr;
  EXPECT_EQ(calls.load(), 0);
}

// A close does not wait for a refresh still asking the servers, and that
// refresh keeps nothing of what it finds afterwards.
TEST_F(HostSecurityServer, ACloseDoesNotWaitForARefresh) {
  server_->SetSilent(true);
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  server_->SetSilent(false);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true}, left{false};
  fabric_.beforeCall = [&entered, &first, &left, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    // Released by the test once the close is back; the deadline only ends
    // a close that (wrongly) waits.
    released.wait_for(std::chrono::seconds(60));
    left = true;
  };
  const int showsBefore = ShowingHost::shows.load();
  EXPECT_EQ(host.SecurityServerCapabilities(true), 0u);
  entered.get_future().wait();
  KyApp::ResetCloseOnceForTesting();
  EXPECT_EQ(host.CloseI(), 0);
  EXPECT_FALSE(left.load()) << "the close waited for the refresh";
  release.set_value();
  app_.reset();  // waits for the refresh
  fabric_.beforeCall = nullptr;
  EXPECT_TRUE(left.load());
  EXPECT_EQ(ShowingHost::shows.load(), showsBefore);
}

// A close stops the login client; the next open starts it again with the
// key of the configuration that open loaded.
TEST_F(HostSecurityServer, CloseStopsTheClientAndAReopenTakesTheNewKey) {
  ShowingHost& host = Host(H::ENUM_security_server_authentication);
  ASSERT_EQ(host.OnOpenSecurityServer(), 0);
  ASSERT_NE(host.GetSecurityServer(), nullptr);
  KyQssLoginContext* context = host.GetQssLogin();
  EXPECT_EQ(context->active, 1);
  const std::string firstKey = context->publicKey;

  KyApp::ResetCloseOnceForTesting();
  EXPECT_EQ(host.CloseI(), 0);
  EXPECT_EQ(context->active, 0);
  EXPECT_EQ(host.GetSecurityServer(), nullptr);

  const qsstest::KeyPair other = qsstest::MakeKeyPair(root_, "other");
  host.SetStatus(1);  // opening again
  ASSERT_EQ(host.OnOpenConfiguration(), 0);
  host.GetConfig()->SetAccessMode(H::ENUM_security_server_authentication);
  std::string key = other.publicPem;
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  host.GetConfig()->GetSecurityServerPublicKeyAttribute()->SetValue(key.c_str(), false);
  EXPECT_EQ(host.OnOpenSecurityServer(), 0);
  EXPECT_EQ(context->active, 1);
  EXPECT_EQ(std::string(context->publicKey), key);
  EXPECT_NE(std::string(context->publicKey), firstKey);
}

}  // namespace
