#include <cstdlib>
#include <string>

#include "host_test_support.hpp"

using namespace host_test;

namespace {

KyXmlTagInstance* DefaultRole(H& config) {
  return config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security, H::TAG_roles})->GetChild(0);
}

}  // namespace

TEST(HostAccessorsTest, DefaultDocumentAnswers) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  EXPECT_EQ(config.GetAccessMode(), 25u);
  EXPECT_TRUE(config.GetLoadAtBoot());
  EXPECT_TRUE(config.GetStartAtLoad());
  EXPECT_FALSE(config.GetStandbyOnExitIdle());
  EXPECT_EQ(config.GetExitIdleWait(), 0u);
  EXPECT_TRUE(config.GetPublicIP());
  EXPECT_EQ(config.GetHostname(), nullptr);
  int port = 0;
  EXPECT_TRUE(config.GetListenPort(port));
  EXPECT_EQ(port, 6502);
  EXPECT_EQ(config.GetQnsOverridePort(), 6502u);
  EXPECT_FALSE(config.GetQnsUse());
  EXPECT_STREQ(Text(config.GetQnsNamespace()), "PUBLIC");
  EXPECT_STREQ(Text(config.GetQnsPrimaryServer()), H::QNS_DEFAULT_PRIMARY_SERVER);
  EXPECT_EQ(config.GetLogWinMessageNumber(), 1025u);
  EXPECT_FALSE(config.GetLogLocally());
  KyString display("kept", false);
  EXPECT_FALSE(config.GetDisplay(display));  // present but empty
  KyString url;
  EXPECT_TRUE(config.GetLumacastURL(url));
  EXPECT_STREQ(url.GetUcs1(), H::LUMACAST_DEFAULT_URL);
  int number = 7;
  EXPECT_FALSE(config.GetLumacastPol(number));
  EXPECT_FALSE(config.SetLumacastTimeout(5));
  EXPECT_EQ(number, 7);
  EXPECT_FALSE(config.GetGpsInventory(&number));
  EXPECT_EQ(config.GetNumHelpRequests(), 1u);
  EXPECT_EQ(config.GetNumAddressList(), 1u);
  KyString empty("", false), first("#1", false);
  EXPECT_EQ(config.GetAddressList(empty), nullptr);
  EXPECT_NE(config.GetAddressList(first), nullptr);

  // Missing tags give the fixed answers.
  config.GetHostComputerTag()->RemoveChild(
      config.JumpLocal({H::TAG_host_computer, H::TAG_general}));
  EXPECT_TRUE(config.GetLoadAtBoot());
  EXPECT_TRUE(config.GetDaemonUseTray());
  EXPECT_FALSE(config.GetHideExitMenuitem());
  config.JumpLocal({H::TAG_guest_users})->RemoveChild(config.GetGuestSecurityTag());
  EXPECT_EQ(config.GetAccessMode(), 25u);
  // A setter without its tag changes nothing and makes no tag.
  config.SetAccessMode(H::ENUM_security_server_authentication);
  EXPECT_EQ(config.GetGuestSecurityTag(), nullptr);
  EXPECT_EQ(config.GetAccessMode(), 25u);
  bool enabled = true;
  KyXmlTagInstance* profiles =
      config.JumpLocal({H::TAG_host_computer, H::TAG_communication, H::TAG_profiles});
  profiles->RemoveChild(profiles->GetFirstChildTagOfType(H::TAG_portal));
  EXPECT_FALSE(config.GetPortalEnabled(enabled));
  EXPECT_FALSE(enabled);
}

TEST(HostAccessorsTest, SettersAndTexts) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  EXPECT_FALSE(config.HasMaintenancePassword());
  EXPECT_EQ(config.GetMaintenancePassword(), nullptr);
  KyString secret("encoded", false);
  EXPECT_EQ(config.SetMaintenancePassword(secret), 0u);
  EXPECT_TRUE(config.HasMaintenancePassword());
  EXPECT_STREQ(Text(config.GetMaintenancePassword()), "encoded");
  EXPECT_EQ(config.GetDefaultPassword(), nullptr);
  config.SetDefaultPassword(secret);
  EXPECT_STREQ(Text(config.GetDefaultPassword()), "encoded");

  config.SetAccessMode(H::ENUM_security_server_authentication);
  EXPECT_EQ(config.GetAccessMode(), 26u);
  EXPECT_TRUE(config.SetPortalEnrollmentKey(KyString("key-1", false)));
  KyString key;
  EXPECT_TRUE(config.GetPortalEnrollmentKey(key));
  EXPECT_STREQ(key.GetUcs1(), "key-1");
  EXPECT_TRUE(config.SetPortalCertificateIgnoreError(true));
  bool flag = false;
  EXPECT_TRUE(config.GetPortalCertificateIgnoreError(flag));
  EXPECT_TRUE(flag);

  KyXmlTagInstance* naming =
      config.JumpLocal({H::TAG_host_computer, H::TAG_hostname, H::TAG_naming});
  naming->GetStringAttributeValueOf(H::hostname)->SetValue("front-desk", false);
  EXPECT_EQ(config.GetHostname(), nullptr);
  naming->GetNumericAttributeValueOf(H::naming_mode)
      ->SetEnumValue(H::ENUM_naming_mode_enter_or_leave_blank);
  EXPECT_STREQ(config.GetHostname(), "front-desk");
}

TEST(HostAccessorsTest, RoleMasks) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  unsigned flm = 0, flmx = 0;
  config.GetRoleDefault(&flm, &flmx);
  EXPECT_EQ(flm, 0x20043FCu);
  EXPECT_EQ(flmx, 0x840808u);

  // Bits outside the role's are left as the caller set them.
  flm = 0x80000000u | 0x400;
  flmx = 0x1u | 0x20 | 0x10000000;
  EXPECT_EQ(config.GetRole(DefaultRole(config), &flm, &flmx), 0x840809u);
  EXPECT_EQ(flm, 0x820043FCu);

  struct Case {
    unsigned confirm;
    unsigned flm400, flmx20;
  } cases[] = {{H::ENUM_never, 0, 0},
               {H::ENUM_only_when_logged_in, 0x400, 0x20},
               {H::ENUM_always, 0x400, 0}};
  for (const Case& c : cases) {
    DefaultRole(config)->GetNumericAttributeValueOf(H::confirm_access)->SetEnumValue(c.confirm);
    flm = 0;
    flmx = 0x20;
    config.GetRole(DefaultRole(config), &flm, &flmx);
    EXPECT_EQ(flm & 0x400, c.flm400) << c.confirm;
    EXPECT_EQ(flmx & 0x20, c.flmx20) << c.confirm;
  }

  // SetRole writes what GetRole reads back.
  const unsigned setFlm = 0x4000 | 0x0C | 0x100 | 0x400;
  const unsigned setFlmx = 0x10000000 | 0x20 | 0x800;
  config.SetRoleDefault(setFlm, setFlmx);
  flm = flmx = 0;
  config.GetRoleDefault(&flm, &flmx);
  EXPECT_EQ(flm, setFlm);
  EXPECT_EQ(flmx, setFlmx);
  EXPECT_EQ(DefaultRole(config)->GetNumericAttributeValueOf(H::confirm_access)->GetEnumValue(),
            H::ENUM_only_when_logged_in);

  // The in-memory overrides win over the role's switches.
  config.SetAllowFileTransfer(true, false);
  config.SetAllowRemoteControl(false);
  flm = 0x100;
  flmx = 0;
  config.GetRoleDefault(&flm, &flmx);
  EXPECT_EQ(flm & 0x300, 0x200u);
  EXPECT_EQ(flm & 0x4000, 0u);
}

TEST(HostAccessorsTest, SystemUsers) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  unsigned flm = 0, flmx = 0;
  char root[] = "root", upper[] = "ROOT", domain[] = "CORP", bob[] = "bob";
  EXPECT_TRUE(config.GetRoleForSystemUser(root, nullptr, &flm, &flmx));
  EXPECT_EQ(flm, 0x20043FCu);
  EXPECT_FALSE(config.GetRoleForSystemUser(upper, nullptr, &flm, &flmx));
  EXPECT_FALSE(config.GetRoleForSystemUser(root, domain, &flm, &flmx));
  EXPECT_FALSE(config.GetRoleForSystemUser(bob, nullptr, &flm, &flmx));
  EXPECT_EQ(config.AddSystemUserWithFullAccess(bob), 0u);
  flm = 0;
  EXPECT_TRUE(config.GetRoleForSystemUser(bob, nullptr, &flm, &flmx));
  EXPECT_EQ(flm, 0x20043FCu);
  KyXmlTagInstance* user =
      config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security, H::TAG_system_authentication})
          ->GetChild(1);
  EXPECT_EQ(user->GetNumAttributesNumber() + user->GetNumAttributesString(), 2u);

  config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security})
      ->RemoveChild(config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security, H::TAG_roles}));
  EXPECT_EQ(config.AddSystemUserWithFullAccess(bob), 1u);
  EXPECT_FALSE(config.GetRoleForSystemUser(bob, nullptr, &flm, &flmx));
}

TEST(HostAccessorsTest, EncryptionLevels) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  bool levels[10];
  for (bool& l : levels) l = false;
  EXPECT_EQ(config.GetEncryptionsAllowed(levels, 7), 0u);
  EXPECT_FALSE(levels[0]);
  EXPECT_EQ(config.GetEncryptionsAllowed(levels, 10), 8u);
  for (unsigned i = 0; i < 7; ++i) EXPECT_TRUE(levels[i]) << i;
  EXPECT_FALSE(levels[7]);
  EXPECT_TRUE(levels[8]);
  EXPECT_TRUE(levels[9]);

  KyXmlTagInstance* encryption =
      config.JumpLocal({H::TAG_host_computer, H::TAG_host_security, H::TAG_encryption});
  KyXmlTagInstance* allowed = encryption->GetFirstChildTagOfType(H::TAG_allowed_encryptions);
  allowed->GetNumericAttributeValueOf(H::none)->SetValue(0);
  allowed->GetNumericAttributeValueOf(H::high)->SetValue(0);
  EXPECT_EQ(config.GetEncryptionsAllowed(levels, 8), 8u);
  EXPECT_FALSE(levels[0]);
  EXPECT_TRUE(levels[1]);
  EXPECT_FALSE(levels[4]);

  // Without the section the declared defaults apply, like a section without
  // explicit values: never more than that, and no 6.5 compatible transport.
  encryption->RemoveChild(allowed);
  for (bool& l : levels) l = false;
  EXPECT_EQ(config.GetEncryptionsAllowed(levels, 8), 8u);
  for (unsigned i = 0; i < 7; ++i) EXPECT_TRUE(levels[i]) << i;
  EXPECT_FALSE(levels[7]);
}

TEST(HostAccessorsTest, EventLogSwitches) {
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  EXPECT_TRUE(config.GetLogItem(H::LogDestinationLocally, H::logevt_pwdrej));
  EXPECT_TRUE(config.GetLogItem(H::LogDestinationQss, H::logevt_pwdrej));
  EXPECT_FALSE(config.GetLogItem(H::LogDestinationWin, H::logevt_pwdrej));
  EXPECT_TRUE(config.GetLogItem(H::LogDestinationWin, H::logevt_hrq_pending));
  EXPECT_FALSE(config.GetLogItem(H::LogDestinationLocally, H::logevt_hrq_pending));
  EXPECT_FALSE(config.GetLogItem(static_cast<H::LogDestination>(4), H::logevt_starthost));
  config
      .JumpLocal({H::TAG_host_computer, H::TAG_logging, H::TAG_log_qss, H::TAG_log_qss_eventlist})
      ->GetNumericAttributeValueOf(H::logevt_starthost)
      ->SetValue(0);
  EXPECT_FALSE(config.GetLogItem(H::LogDestinationQss, H::logevt_starthost));
  EXPECT_TRUE(config.GetLogItem(H::LogDestinationLocally, H::logevt_starthost));
}

// The expanded file name is handed out without changing the stored value or
// the schema's default.
TEST(HostAccessorsTest, LogFilenameIsExpandedWithoutWritingBack) {
  TempRoot root;
  const char* oldHome = getenv("HOME");
  const std::string savedHome = oldHome != nullptr ? oldHome : "";
  setenv("HOME", "/home/operator", 1);
  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  EXPECT_STREQ(Text(config.GetLogFilename()), "/home/operator/Library/Logs/zelvohost.qlg");
  setenv("HOME", "/home/other", 1);
  EXPECT_STREQ(Text(config.GetLogFilename()), "/home/other/Library/Logs/zelvohost.qlg");
  KyXmlAttributeString* stored =
      config.JumpLocal({H::TAG_host_computer, H::TAG_logging, H::TAG_log_locally})
          ->GetStringAttributeValueOf(H::log_filename);
  EXPECT_STREQ(Text(stored->GetValue()), "~/Library/Logs/zelvohost.qlg");
  EXPECT_STREQ(Text(stored->GetDefaultValue()), "~/Library/Logs/zelvohost.qlg");
  EXPECT_NE(Render(config).find("log_filename=\"~/Library/Logs/zelvohost.qlg\""),
            std::string::npos);
  if (oldHome != nullptr) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}
