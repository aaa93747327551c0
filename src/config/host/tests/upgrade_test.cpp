#include <functional>
#include <string>
#include <vector>

#include "config/host/tunnel_config_parser_host.hpp"
#include "host_test_support.hpp"

using namespace host_test;

namespace {

KyXmlTagInstance* Profiles(H& config) {
  return config.JumpLocal({H::TAG_host_computer, H::TAG_communication, H::TAG_profiles});
}

std::string Value(H& config, KyXmlTagInstance* tag, unsigned id) {
  const char* text = Text(config.GetStringAttribute(tag, id));
  return text != nullptr ? text : "(null)";
}

}  // namespace

// Each step applied twice gives the document it gives once, on old files and
// on current ones, and after a store and load in between.
TEST(HostUpgradeTest, EveryStepIsIdempotent) {
  TempRoot root;
  const std::vector<std::pair<const char*, std::function<void(H&)>>> steps = {
      {"portal settings", [](H& c) { c.upgradeXMLToPortalSettings(); }},
      {"tunnel", [](H& c) { c.upgradeXMLTunnelConfig(); }},
      {"host monitor", [](H& c) { c.upgradeXMLHostMonitor(); }},
      {"log folder", [](H& c) { c.upgradeXMLLogFolder(); }},
      {"debug log", [](H& c) { c.upgradeXMLDebugLog(); }},
      {"portal", [](H& c) { c.upgradeXMLPortal(); }},
      {"all", [](H& c) { c.upgradeXML(); }},
  };
  for (const char* fixture : {"old_host.xml", "old_host_bare.xml", "default_host.xml"}) {
    for (const auto& step : steps) {
      H config;
      LoadFixture(config, fixture);
      step.second(config);
      const std::string once = Render(config);
      step.second(config);
      EXPECT_EQ(Render(config), once) << fixture << ": " << step.first;

      const std::string path = root.Path("host.xml");
      config.SetLanguage(0);
      config.SetTagFormat(2);
      ASSERT_EQ(config.StoreFile(path.c_str(), 2, false, nullptr), 0u);
      H reloaded;
      ASSERT_EQ(reloaded.LoadFile(path.c_str(), false, nullptr), 0u) << fixture << step.first;
      step.second(reloaded);
      EXPECT_EQ(Render(reloaded), once) << fixture << ": " << step.first << " after reload";
    }
  }
}

TEST(HostUpgradeTest, PortalSettingsReplaceTheOlderForms) {
  H config;
  LoadFixture(config, "old_host.xml");
  config.upgradeXMLToPortalSettings();
  KyXmlTagInstance* profiles = Profiles(config);
  EXPECT_EQ(profiles->GetFirstChildTagOfType(H::TAG_lumacast_2), nullptr);
  KyXmlTagInstance* portal = profiles->GetFirstChildTagOfType(H::TAG_portal);
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(Value(config, portal, H::portal_url), "https://portal.example.com/");
  EXPECT_EQ(Value(config, portal, H::profile_name), "Zelvo Portal");
  bool enabled = false;
  EXPECT_TRUE(config.GetPortalEnabled(enabled));
  EXPECT_TRUE(enabled);
  // The password was empty: neither user nor password is carried over.
  EXPECT_EQ(portal->GetStringAttributeValueOf(H::portal_username), nullptr);
  EXPECT_EQ(portal->GetStringAttributeValueOf(H::portal_password), nullptr);

  bool flag = true;
  EXPECT_TRUE(config.GetPortalCertificateIgnoreError(flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(config.GetPortalCertificateShowWarning(flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(config.JumpLocal(
                {H::TAG_host_computer, H::TAG_host_security, H::TAG_lumacast_20_certificate}),
            nullptr);

  KyXmlTagInstance* guest = config.GetGuestSecurityTag();
  EXPECT_EQ(guest->GetFirstChildTagOfType(H::TAG_portal_access_rights), nullptr);
  EXPECT_EQ(Value(config, config.GetPortalAccessTag(), H::portal_description),
            H::PORTAL_ACCESS_DESCRIPTION);

  // An existing portal profile is kept unchanged; the older one still goes.
  H other;
  LoadFixture(other, "old_host_bare.xml");
  other.upgradeXMLToPortalSettings();
  profiles = Profiles(other);
  EXPECT_EQ(profiles->GetFirstChildTagOfType(H::TAG_lumacast_2), nullptr);
  EXPECT_EQ(profiles->GetNumChildTagsOfType(H::TAG_portal), 1u);
  KyString url;
  EXPECT_TRUE(other.GetPortalURL(url));
  EXPECT_STREQ(url.GetUcs1(), "https://kept.example.com/");
}

TEST(HostUpgradeTest, TunnelPortListsBecomeTheStructuredForm) {
  H config;
  LoadFixture(config, "old_host.xml");
  config.upgradeXMLTunnelConfig();
  EXPECT_EQ(config.GetTunnelConfigurationV1(), nullptr);
  KyXmlTagInstance* tunnels = config.GetTunnelConfigurationV2();
  ASSERT_NE(tunnels, nullptr);
  int scan = 0;
  EXPECT_TRUE(config.GetNumericAttribute(tunnels, H::scan_tunneled_ports, &scan));
  EXPECT_EQ(scan, 1);
  KyXmlTagInstance* allowed = tunnels->GetFirstChildTagOfType(H::TAG_allowed_tunnels);
  ASSERT_NE(allowed, nullptr);
  ASSERT_EQ(allowed->GetNumChildren(), 1u);
  KyXmlTagInstance* endpoint = allowed->GetChild(0);
  EXPECT_EQ(Value(config, endpoint, H::address), "127.0.0.1");
  ASSERT_EQ(endpoint->GetNumChildren(), 2u);
  EXPECT_EQ(Value(config, endpoint->GetChild(0), H::range), "80");
  EXPECT_EQ(Value(config, endpoint->GetChild(1), H::range), "443");
  EXPECT_EQ(Value(config, endpoint->GetChild(1), H::type), "");
  KyXmlTagInstance* blocked = tunnels->GetFirstChildTagOfType(H::TAG_blocked_tunnels);
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->GetNumChildren(), 0u);

  TunnelConfig::TunnelConfigParserHost parser(&config);
  EXPECT_TRUE(parser.parseConfiguration());
  EXPECT_TRUE(parser.allowed.haveEndpointPort("127.0.0.1", 443));
}

// A port list with an error is neither converted into a partial list nor
// dropped: the old section stays, and it allows nothing.
TEST(HostUpgradeTest, UnreadableTunnelPortListIsKeptAndAllowsNothing) {
  H config;
  LoadFixture(config, "old_host_bare.xml");
  config.upgradeXML();
  EXPECT_EQ(config.GetTunnelConfigurationV2(), nullptr);
  ASSERT_NE(config.GetTunnelConfigurationV1(), nullptr);
  std::string text;
  EXPECT_TRUE(config.getAllowedPorts(text));
  EXPECT_EQ(text, "[h]22,70000");

  TunnelConfig::TunnelConfigParserHost parser(&config);
  EXPECT_FALSE(parser.parseConfiguration());
  EXPECT_TRUE(parser.allowed.empty());
  EXPECT_FALSE(parser.allowed.haveEndpointPort("h", 22));
  EXPECT_FALSE(parser.allowed.haveEndpointPort("h", 4464));
}

TEST(HostUpgradeTest, HostMonitorAndDebugLogAreAdded) {
  H config;
  LoadFixture(config, "old_host_bare.xml");
  ASSERT_EQ(config.GetHostMonitorConfiguration(), nullptr);
  ASSERT_EQ(config.GetDebugLogTag(), nullptr);
  EXPECT_TRUE(config.upgradeXMLHostMonitor());
  EXPECT_TRUE(config.upgradeXMLDebugLog());

  int number = 0;
  bool flag = false;
  EXPECT_TRUE(config.GetHMMaxRestarts(number));
  EXPECT_EQ(number, 10);
  EXPECT_TRUE(config.GetHMMaxCooldown(number));
  EXPECT_EQ(number, 60);
  EXPECT_TRUE(config.GetHMPollTimeMultiplier(number));
  EXPECT_EQ(number, 3);
  EXPECT_TRUE(config.GetHMLogError(flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(config.GetHMLogVerbose(flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(config.GetHMHostListMonitoring(flag));
  EXPECT_TRUE(flag);

  KyXmlTagInstance* debugLog = config.GetDebugLogTag();
  ASSERT_NE(debugLog, nullptr);
  const unsigned order[] = {H::TAG_console, H::TAG_syslog, H::TAG_file, H::TAG_modules};
  ASSERT_EQ(debugLog->GetNumChildren(), 4u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(debugLog->GetChild(i)->GetId(), order[i]);
  KyXmlTagInstance* file = debugLog->GetChild(2);
  EXPECT_EQ(file->GetStringAttributeValueOf(H::file_name), nullptr);
  EXPECT_EQ(Value(config, file, H::logs_folder), H::DEFAULT_DEBUG_FILE_LOG_FOLDER);
  EXPECT_EQ(file->GetNumericAttributeValueOf(H::level)->GetEnumValue(), H::ENUM_info);
  EXPECT_EQ(debugLog->GetNumericAttributeValueOf(H::level)->GetEnumValue(), H::ENUM_trace);
}

TEST(HostUpgradeTest, LogFolderMovesOutOfTheFileName) {
  H config;
  LoadFixture(config, "old_host.xml");
  KyXmlTagInstance* file = config.GetDebugLogTag()->GetFirstChildTagOfType(H::TAG_file);
  EXPECT_TRUE(config.upgradeXMLLogFolder());
  EXPECT_EQ(file->GetStringAttributeValueOf(H::file_name), nullptr);
  EXPECT_EQ(Value(config, file, H::logs_folder), "/var/log/x");
  EXPECT_FALSE(config.upgradeXMLLogFolder());

  // A name without a folder part is removed and the folder stays.
  H defaults;
  ASSERT_EQ(defaults.LoadDefault(), 0u);
  file = defaults.GetDebugLogTag()->GetFirstChildTagOfType(H::TAG_file);
  EXPECT_FALSE(defaults.upgradeXMLLogFolder());
  EXPECT_EQ(file->GetStringAttributeValueOf(H::file_name), nullptr);
  EXPECT_EQ(Value(defaults, file, H::logs_folder), H::DEFAULT_DEBUG_FILE_LOG_FOLDER);
}

TEST(HostUpgradeTest, EditorPortalProfile) {
  H config;
  LoadFixture(config, "old_host.xml");
  config.upgradeXMLPortal();
  KyXmlTagInstance* portal = Profiles(config)->GetFirstChildTagOfType(H::TAG_portal);
  ASSERT_NE(portal, nullptr);
  bool enabled = false;
  EXPECT_TRUE(config.GetPortalEnabled(enabled));
  EXPECT_TRUE(enabled);
  EXPECT_EQ(Value(config, portal, H::profile_name), "Zelvo Portal");
  EXPECT_EQ(Value(config, portal, H::portal_url), "");
  EXPECT_EQ(Value(config, portal, H::portal_enrollment_key), "");
}
