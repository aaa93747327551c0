#include <string>
#include <vector>

#include "host_test_support.hpp"

using namespace host_test;

namespace {

class CollectMessages : public KyXmlMessageHandler {
 public:
  void HandleMessage(const char* text) override { messages.push_back(text); }
  std::vector<std::string> messages;
};

KyXmlTagInstance* LastProfile(H& config) {
  unsigned n = config.GetNumConnections();
  return n > 0 ? config.GetConnection(n - 1) : nullptr;
}

}  // namespace

TEST(HostDefaultsTest, DefaultDocumentAdjustments) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  EXPECT_EQ(config.GetAccessMode(), 25u);

  // Profiles in declaration order, ending with the HTTP profile.
  const unsigned expected[] = {H::TAG_lumacast, H::TAG_lumacast_2, H::TAG_portal, H::TAG_tcp,
                               H::TAG_udp,      H::TAG_serial,     H::TAG_tcp};
  ASSERT_EQ(config.GetNumConnections(), 7u);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(config.GetConnection(i)->GetId(), expected[i]);
  KyXmlTagInstance* http = LastProfile(config);
  EXPECT_STREQ(Text(config.GetStringAttribute(http, H::profile_name)), "HTTP 1");
  int value = -1;
  EXPECT_TRUE(config.GetNumericAttribute(http, H::receiveport, &value));
  EXPECT_EQ(value, 80);
  EXPECT_TRUE(config.GetNumericAttribute(http, H::sendport, &value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(config.GetNumericAttribute(http, H::profile_enable, &value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(config.GetNumericAttribute(http, H::http, &value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(http->GetNumAttributesNumber() + http->GetNumAttributesString(), 5u);

  // Debug-log defaults differ from the enumeration's declared default.
  KyXmlAttributeNumber* level = config.GetDebugLogTag()->GetNumericAttributeValueOf(H::level);
  EXPECT_EQ(level->GetEnumValue(), H::ENUM_trace);
  EXPECT_EQ(level->GetDefaultEnumValue(), H::ENUM_no_log);
}

TEST(HostDefaultsTest, CreateTagForSyntax) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  const unsigned path[] = {H::TAG_configuration, H::TAG_local_configuration, H::TAG_host_computer,
                           H::TAG_communication, H::TAG_profiles};
  KyXmlTagSyntax* profiles = config.JumpSyntax(path, 5);
  ASSERT_NE(profiles, nullptr);
  KyXmlTagInstance* tcp = config.createTagForSyntax(profiles, H::TAG_tcp);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->GetId(), H::TAG_tcp);
  EXPECT_EQ(tcp->GetNumAttributesNumber() + tcp->GetNumAttributesString(), 0u);
  EXPECT_EQ(tcp->GetParent(), nullptr);
  delete tcp;
  EXPECT_EQ(config.createTagForSyntax(profiles, H::TAG_roles), nullptr);
  EXPECT_EQ(config.createTagForTag(nullptr, H::TAG_tcp), nullptr);
}

// The first-run file must load back with every value it was written with,
// protected ones included, and keep doing so across the load-store cycle
// the host runs at every start.
TEST(HostDefaultsTest, FirstRunFileLoadsBackWithTheSameValues) {
  TempRoot root;
  const std::string path = root.Path("host.xml");
  H first;
  ASSERT_EQ(first.LoadDefault(), 0u);
  char owner[] = "alice";
  ASSERT_EQ(first.AddSystemUserWithFullAccess(owner), 0u);
  KyString secret("s3cr3t&<id>", false);
  first.SetLogWinIdIn(secret);
  ASSERT_TRUE(first.SetPortalPassword(KyString("portal-pass", false)));
  ASSERT_EQ(first.StoreFirstRunFile(path.c_str()), 0u);
  const std::string expected = Render(first);

  H loaded;
  ASSERT_EQ(loaded.LoadFile(path.c_str(), false, nullptr), 0u);
  EXPECT_EQ(Render(loaded), expected);
  EXPECT_STREQ(Text(loaded.GetLogWinIdIn()), "s3cr3t&<id>");
  KyString portalPassword;
  ASSERT_TRUE(loaded.GetPortalPassword(portalPassword));
  EXPECT_STREQ(portalPassword.GetUcs1(), "portal-pass");
  unsigned flm = 0, flmx = 0;
  char name[] = "alice";
  EXPECT_TRUE(loaded.GetRoleForSystemUser(name, nullptr, &flm, &flmx));
  EXPECT_EQ(flm, 0x20043FCu);

  // The host's start-up: load, upgrade, store in its usual form, load again.
  ASSERT_EQ(loaded.upgradeXML(), true);
  loaded.SetLanguage(0);
  loaded.SetTagFormat(2);
  ASSERT_EQ(loaded.StoreFile(path.c_str(), 2, false, nullptr), 0u);
  H again;
  ASSERT_EQ(again.LoadFile(path.c_str(), false, nullptr), 0u);
  EXPECT_STREQ(Text(again.GetLogWinIdIn()), "s3cr3t&<id>");
  EXPECT_EQ(Render(again), Render(loaded));
}

// Every store of a host configuration names its tags and attributes, also
// when the caller never chose a tag format (the first-run file, a save on a
// host that runs on its defaults).
TEST(HostDefaultsTest, StoredFilesUseNames) {
  TempRoot root;
  const std::string path = root.Path("host.xml");
  for (unsigned mode : {0u, 1u, 2u}) {
    H config;
    ASSERT_EQ(config.LoadDefault(), 0u);
    ASSERT_EQ(config.StoreFile(path.c_str(), mode, false, nullptr), 0u) << mode;
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\n<zelvohost>\n\t<configuration>\n"), std::string::npos) << mode;
    EXPECT_NE(text.find("<guest_security guest_security_mode=\"system_authentication\""),
              std::string::npos)
        << mode;
    EXPECT_EQ(text.find("<1>"), std::string::npos) << mode;
  }
  H loaded;
  ASSERT_EQ(loaded.LoadFile(path.c_str(), false, nullptr), 0u);
  EXPECT_EQ(loaded.GetAccessMode(), 25u);
}

TEST(HostDefaultsTest, MalformedSecurityServerKeyIsReportedAndDisablesLogin) {
  TempRoot root;
  H defaults;
  ASSERT_EQ(defaults.LoadDefault(), 0u);
  ASSERT_NE(defaults.GetSecurityServerPublicKey(), nullptr);
  const std::string builtIn = defaults.GetSecurityServerPublicKey();
  const std::string golden = Render(defaults);
  const std::string keyStart = "security_server_group_ID=\"";
  const size_t from = golden.find(keyStart) + keyStart.size();
  const size_t to = golden.find('"', from);
  ASSERT_NE(to, std::string::npos);

  const std::string otherKey = ReadFile(DataPath("other_server_key.pem"));
  struct Case {
    const char* what;
    std::string key;
    bool usable;
  } cases[] = {
      {"forty characters", std::string(40, 'A'), false},
      {"no footer", builtIn.substr(0, builtIn.size() - 24), false},
      {"broken body", std::string(builtIn).replace(40, 8, "########"), false},
      {"another server's key", otherKey.substr(0, otherKey.find_last_not_of('\n') + 1), true},
  };
  for (const Case& c : cases) {
    std::string text = golden;
    text.replace(from, to - from, c.key);
    const std::string path = root.Path("host.xml");
    WriteFile(path, text);
    H config;
    CollectMessages messages;
    config.SetMessageHandler(&messages);
    EXPECT_EQ(config.LoadFile(path.c_str(), false, nullptr), 0u) << c.what;
    // The stored value is kept as it is; it is never replaced by the built-in key.
    const KyString* stored = config.GetSecurityServerPublicKeyAttribute()->GetValue();
    EXPECT_EQ(std::string(stored->GetUcs1()), c.key) << c.what;
    if (c.usable) {
      EXPECT_STREQ(config.GetSecurityServerPublicKey(), c.key.c_str()) << c.what;
      EXPECT_TRUE(messages.messages.empty()) << c.what;
    } else {
      EXPECT_EQ(config.GetSecurityServerPublicKey(), nullptr) << c.what;
      EXPECT_EQ(messages.messages.size(), 1u) << c.what;
    }
  }
}
