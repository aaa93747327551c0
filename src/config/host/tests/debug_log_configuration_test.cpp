#include "config/host/debug_log_configuration.hpp"

#include <sstream>
#include <string>

#include "base/util/string_utils.hpp"
#include "host_test_support.hpp"

using namespace host_test;

namespace {

// A host.xml whose host_computer holds the given debug_log section.
std::string Document(const std::string& debugLog) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>\n<zelvohost>\n<configuration>\n"
         "<local_configuration>\n<host_computer>\n" +
         debugLog + "</host_computer>\n</local_configuration>\n</configuration>\n</zelvohost>\n";
}

debug_log_configuration Read(const TempRoot& root, const std::string& debugLog) {
  const std::string path = root.Path("host.xml");
  WriteFile(path, Document(debugLog));
  debug_log_configuration settings;
  settings.log_enabled = false;
  settings.modules.push_back("stale");
  init_log_config_from_xml(path, settings);
  return settings;
}

}  // namespace

TEST(DebugLogConfigurationTest, SectionBecomesTheLoggingConfiguration) {
  TempRoot root;
  debug_log_configuration settings = Read(root,
                                          "<debug_log enabled=\"1\" level=\"debug\">\n"
                                          "<console level=\"error\"/>\n"
                                          "<syslog level=\"warning\"/>\n"
                                          "<file level=\"trace\" logs_folder=\"/var/log/zh\" "
                                          "folder_old=\"~/old\" rotation_size=\"5\" "
                                          "max_size=\"4096\" min_free_space=\"-3\">\n</file>\n"
                                          "<modules>\n"
                                          "<module module_name=\"KTL\" level=\"debug\"/>\n"
                                          "<module module_name=\"\" level=\"info\"/>\n"
                                          "<module module_name=\"NOLEVEL\"/>\n"
                                          "<module module_name=\"kel\" level=\"critical\"/>\n"
                                          "</modules>\n</debug_log>\n");
  EXPECT_TRUE(settings.log_enabled);
  EXPECT_EQ(settings.global_log_level, "debug");
  EXPECT_EQ(settings.console_log_level, "error");
  EXPECT_EQ(settings.syslog_log_level, "warning");
  EXPECT_EQ(settings.file_log_level, "trace");
  ASSERT_EQ(settings.modules.size(), 2u) << ::testing::PrintToString(settings.modules);
  EXPECT_EQ(settings.modules[0], "KTL=debug");
  EXPECT_EQ(settings.modules[1], "kel=critical");
  EXPECT_EQ(settings.logfile_name, "zelvo_host.log");
  EXPECT_EQ(settings.logfile_folder, "/var/log/zh");
  EXPECT_EQ(settings.logfile_rotation_size, 5);
  EXPECT_EQ(settings.logfile_max_size, 4096);
  EXPECT_EQ(settings.logfile_min_free_space, 10);  // negative: default kept

  qlog::config config = settings;
  EXPECT_EQ(config.global_log_level, qlog::debug);
  EXPECT_EQ(config.console_log_level, qlog::error);
  EXPECT_EQ(config.syslog_log_level, qlog::warning);
  EXPECT_EQ(config.file_log_level, qlog::trace);
  ASSERT_EQ(config.modules.size(), 2u);
  EXPECT_EQ(config.modules[0], qlog::config::module_level("KTL", qlog::debug));
  EXPECT_EQ(config.modules[1], qlog::config::module_level("kel", qlog::critical));
  EXPECT_EQ(config.logfile_name, "/var/log/zh/zelvo_host.log");
  EXPECT_EQ(config.logfile_folder_old, expand_path("~/old"));
  EXPECT_NE(config.logfile_folder_old, "~/old");
  EXPECT_EQ(config.logfile_rotation_size, 5242880u);
  // 4096 MiB does not fit a 32-bit byte count: kept at the largest one.
  EXPECT_EQ(config.logfile_max_size, 0xFFFFFFFFu);
  EXPECT_EQ(config.logfile_min_free_space, 10u << 20);
}

TEST(DebugLogConfigurationTest, EnabledSwitchAndMissingSection) {
  TempRoot root;
  // No debug_log: enabled with the defaults.
  debug_log_configuration settings = Read(root, "");
  EXPECT_TRUE(settings.log_enabled);
  EXPECT_EQ(settings.file_log_level, "info");
  EXPECT_EQ(settings.console_log_level, "no_log");
  EXPECT_TRUE(settings.modules.empty());

  // No explicit enabled, 0 or negative: off, and the conversion switches
  // every output off.
  for (const char* section : {"<debug_log level=\"debug\">\n</debug_log>\n",
                              "<debug_log enabled=\"0\" level=\"debug\">\n</debug_log>\n",
                              "<debug_log enabled=\"-1\" level=\"debug\">\n</debug_log>\n"}) {
    settings = Read(root, section);
    EXPECT_FALSE(settings.log_enabled) << section;
    EXPECT_EQ(settings.global_log_level, "trace") << section;
    qlog::config config = settings;
    EXPECT_EQ(config.file_log_level, qlog::no_log);
    EXPECT_EQ(config.console_log_level, qlog::no_log);
    EXPECT_EQ(config.syslog_log_level, qlog::no_log);
  }

  // An unreadable file gives the default document: info into the file.
  debug_log_configuration fallback;
  init_log_config_from_xml(root.Path("missing.xml"), fallback);
  EXPECT_TRUE(fallback.log_enabled);
  EXPECT_EQ(fallback.global_log_level, "trace");
  EXPECT_EQ(fallback.file_log_level, "info");
  qlog::config config = fallback;
  EXPECT_EQ(config.file_log_level, qlog::info);
  EXPECT_EQ(config.logfile_name, expand_path("~/Library/Logs/zelvo_host.log"));
}

TEST(DebugLogConfigurationTest, ModuleTextsAndPrinting) {
  debug_log_configuration settings;
  settings.modules = {"KTL", "KTL=", "KTL=Debug"};
  qlog::config config = settings;
  ASSERT_EQ(config.modules.size(), 3u);
  EXPECT_EQ(config.modules[0].second, qlog::trace);
  EXPECT_EQ(config.modules[1].second, qlog::trace);
  EXPECT_EQ(config.modules[2].second, qlog::no_log);

  settings.modules = {"KTL=debug", "kel=info"};
  std::ostringstream out;
  out << settings;
  EXPECT_EQ(out.str(),
            "log_enabled=1\nglobal_log_level=trace\nconsole_log_level=no_log\n"
            "syslog_log_level=no_log\nfile_log_level=info\nlogfile_name=zelvo_host.log\n"
            "logfile_folder_old=~/Library/Logs/zelvo_host_old\nlogfile_rotation_size=10\n"
            "logfile_max_size=40\nlogfile_min_free_space=10\nmodules= KTL=debug, kel=info, \n");
}
