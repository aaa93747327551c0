#include "base/system/kysys.hpp"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

#include "base/system/monitor_info.hpp"
#include "base/system/system_log.hpp"

namespace {

TEST(KySys, FixedAnswersForGuests) {
  KyToolbox toolbox;
  EXPECT_EQ(toolbox.GetDisplayWidth(), -1);
  EXPECT_EQ(toolbox.GetDisplayHeight(), -1);
  char buffer[8] = "keep";
  EXPECT_EQ(toolbox.GetDeviceIdentification(buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(toolbox.GetDeviceOrientation(), 0xFFFFFFFFu);
  EXPECT_EQ(kysysGetHostOSVersion(), 0);
  EXPECT_EQ(kysysGetHostOSVersionMask(), 0x40000);
  kysysSetHostLoadAtBoot(1);
  EXPECT_FALSE(KySys::IsInitialised());
  kyInitCurSys();
  EXPECT_TRUE(KySys::IsInitialised());
  KySys sys;
  EXPECT_EQ(sys.GetOSType(), 0);
  EXPECT_FALSE(sys.IsSystemSupports16bit());
  EXPECT_EQ(sys.GetCurSys(), nullptr);
}

TEST(KySys, HostConfigPathName) {
  unsetenv("ZELVO_ROOT");
  EXPECT_STREQ(kysysGetHostConfigPathName(), "/etc/ZelvoHost/");
  EXPECT_STREQ(kysysGetHostConfigPathName(), "/etc/ZelvoHost/");
  EXPECT_EQ(kysysGetHostConfigPathName(), m_GlobalConfigPathName);
  setenv("ZELVO_ROOT", "/tmp/zelvo-root-test", 1);
  EXPECT_STREQ(kysysGetHostConfigPathName(), "/tmp/zelvo-root-test/etc/ZelvoHost/");
  unsetenv("ZELVO_ROOT");
}

TEST(KySys, LocaleLanguage) {
  EXPECT_STREQ(kySetLocaleLanguage(nullptr), "");
  std::string long_text(200, 'x');
  EXPECT_EQ(std::string(kySetLocaleLanguage(long_text.c_str())), std::string(127, 'x'));
  EXPECT_STREQ(kySetLocaleLanguage("C"), "C");
  EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
  EXPECT_STREQ(kySetLocaleLanguage(nullptr), "C");
  EXPECT_EQ(kySetLocaleLanguage(""), gKyLocaleLanguage);
  EXPECT_STREQ(gKyLocaleLanguage, "");
}

TEST(MonitorInfo, ReportsNoMonitors) {
  monitor_info::MonitorInfo info;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(info.GetMonitorCount(), 0ul);
    EXPECT_EQ(info.GetPrimaryMonitorIndex(), -1);
    monitor_info::Monitor m;
    m.SetWidth(5);
    EXPECT_FALSE(info.GetPrimaryMonitor(m));
    EXPECT_FALSE(info.GetMonitor(0, m));
    EXPECT_EQ(m.GetWidth(), 5);
    EXPECT_FALSE(info.IsMultipleDisplay());
    EXPECT_FALSE(info.Reinit());
  }
}

TEST(MonitorInfo, MonitorKeepsItsValues) {
  monitor_info::Monitor m;
  EXPECT_EQ(m.GetWidth(), 0);
  EXPECT_EQ(m.GetHeight(), 0);
  EXPECT_EQ(m.GetPositionX(), 0);
  EXPECT_EQ(m.GetPositionY(), 0);
  EXPECT_EQ(m.GetName(), "");
  EXPECT_FALSE(m.IsConnected());
  m.SetWidth(1920);
  m.SetHeight(1080);
  m.SetPositionX(-1920);
  m.SetPositionY(40);
  m.SetName("DP-1");
  m.SetConnectionStatus(true);
  EXPECT_EQ(m.GetWidth(), 1920);
  EXPECT_EQ(m.GetHeight(), 1080);
  EXPECT_EQ(m.GetPositionX(), -1920);
  EXPECT_EQ(m.GetPositionY(), 40);
  EXPECT_EQ(m.GetName(), "DP-1");
  EXPECT_TRUE(m.IsConnected());
}

TEST(MonitorInfo, UserLoggedInIsLogged) {
  std::vector<system_log::Record> records;
  system_log::SetLogSink([&](const system_log::Record& r) { records.push_back(r); });
  monitor_info::MonitorInfo info;
  EXPECT_TRUE(info.IsUserLoggedIn());
  EXPECT_TRUE(info.IsUserLoggedIn());
  system_log::SetLogSink(nullptr);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].channel, "monitor_info");
  EXPECT_EQ(records[0].severity, system_log::kInfo);
  EXPECT_EQ(records[0].message, "A user is logged in\n");
  EXPECT_EQ(records[0].scope, "bool monitor_info::MonitorInfoImpl::IsUserLoggedIn()");
  EXPECT_EQ(records[0].file, "portable/monitor_info/src/mac/monitor_info_impl");
  EXPECT_EQ(records[0].line, 31);
}

}  // namespace
