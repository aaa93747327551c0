// Severity names, module entries, the configuration record and the error category.
#include <gtest/gtest.h>

#include <sstream>

#include "base/qlog/qlog.hpp"

TEST(QlogLevels, NamesAndNumbers) {
  const char* names[] = {"no_log", "trace", "debug", "info", "warning", "error", "critical"};
  for (int i = 0; i < 7; ++i) {
    const auto level = static_cast<qlog::severity_level>(i);
    EXPECT_EQ(qlog::severity_level_to_string(level), names[i]);
    EXPECT_EQ(qlog::severity_level_from_string(names[i]), level);
    EXPECT_STREQ(qlog::severity_level_strings[i], names[i]);
    std::ostringstream out;
    out << level;
    EXPECT_EQ(out.str(), names[i]);
  }
  EXPECT_EQ(qlog::severity_level_to_string(static_cast<qlog::severity_level>(7)), "unknown");
  EXPECT_EQ(qlog::severity_level_to_string(static_cast<qlog::severity_level>(-1)), "unknown");
  std::ostringstream out;
  out << static_cast<qlog::severity_level>(7);
  EXPECT_EQ(out.str(), "7");
  for (const char* text : {"Info", "", "INFO", "info ", "verbose"}) {
    EXPECT_EQ(qlog::severity_level_from_string(text), qlog::no_log) << text;
  }
}

TEST(QlogLevels, ModuleEntries) {
  struct Case {
    const char* entry;
    const char* name;
    qlog::severity_level level;
  } cases[] = {
      {"KTL", "KTL", qlog::trace},
      {"KTL=", "KTL", qlog::trace},
      {"KTL=debug", "KTL", qlog::debug},
      {"KTL=Debug", "KTL", qlog::no_log},
      {"hostmonitorserver=verbose", "hostmonitorserver", qlog::no_log},
      {"=debug", "", qlog::debug},
      {"a=b=error", "a", qlog::no_log},
      {"kcc::core=critical", "kcc::core", qlog::critical},
      {"", "", qlog::trace},
  };
  for (const auto& c : cases) {
    const auto parsed = qlog::parse_module_level(c.entry);
    EXPECT_EQ(parsed.first, c.name) << c.entry;
    EXPECT_EQ(parsed.second, c.level) << c.entry;
  }
}

TEST(QlogConfig, DefaultsAndPrinting) {
  qlog::config cfg;
  EXPECT_EQ(cfg.global_log_level, qlog::trace);
  EXPECT_EQ(cfg.console_log_level, qlog::no_log);
  EXPECT_EQ(cfg.file_log_level, qlog::no_log);
  EXPECT_EQ(cfg.syslog_log_level, qlog::no_log);
  EXPECT_EQ(cfg.logfile_name, "zelvo%3N.log");
  EXPECT_EQ(cfg.logfile_folder_old, "/var/log");
  EXPECT_EQ(cfg.logfile_rotation_size, 10485760u);
  EXPECT_EQ(cfg.logfile_max_size, 104857600u);
  EXPECT_EQ(cfg.logfile_min_free_space, 104857600u);

  cfg.file_log_level = qlog::info;
  cfg.modules.push_back({"KTL", qlog::debug});
  std::ostringstream out;
  out << cfg;
  EXPECT_EQ(out.str(),
            "global_log_level=trace\n"
            "console_log_level=no_log\n"
            "syslog_log_level=no_log\n"
            "file_log_level=info\n"
            "logfile_name=zelvo%3N.log\n"
            "logfile_folder_old=/var/log\n"
            "logfile_rotation_size=10485760\n"
            "logfile_max_size=104857600\n"
            "logfile_min_free_space=104857600\n"
            "modules= KTL=debug, \n");
}

TEST(QlogConfig, SameFileParametersIgnoreLevelsAndModules) {
  const qlog::config base;
  qlog::config other = base;
  other.file_log_level = qlog::error;
  other.global_log_level = qlog::no_log;
  other.modules.push_back({"KTL", qlog::debug});
  EXPECT_TRUE(base.logfile_same_parameters(other));

  using Change = void (*)(qlog::config&);
  const Change changes[] = {
      [](qlog::config& c) { c.logfile_name = "other.log"; },
      [](qlog::config& c) { c.logfile_folder_old = "/tmp"; },
      [](qlog::config& c) { c.logfile_rotation_size += 1; },
      [](qlog::config& c) { c.logfile_max_size += 1; },
      [](qlog::config& c) { c.logfile_min_free_space += 1; },
  };
  for (auto change : changes) {
    qlog::config changed = base;
    change(changed);
    EXPECT_FALSE(base.logfile_same_parameters(changed));
  }
}

TEST(QlogErrors, CategoryTexts) {
  using category = qlog::logging_configuration_error_category;
  const auto& instance = category::instance();
  EXPECT_EQ(&instance, &category::instance());
  EXPECT_STREQ(instance.name(), "Logging configuration");
  EXPECT_EQ(category::error_message(0), "Failed to start console logging - Invalid parameters");
  EXPECT_EQ(category::error_message(1), "Failed to start file logging - Invalid parameters");
  EXPECT_EQ(category::error_message(2), "Failed to start syslog logging - Invalid parameters");
  EXPECT_EQ(category::error_message(3), "Failed to configure logging - Invalid parameters");
  EXPECT_EQ(category::error_message(99), "Unknown error");
  EXPECT_EQ(instance.message(1),
            "Logging configuration - 1 - Failed to start file logging - Invalid parameters");
  EXPECT_EQ(instance.message(-5), "Logging configuration - -5 - Unknown error");

  // The console failure is reported with a non-zero code, so it tests as an error.
  const boost::system::error_code console(category::console_failed, instance);
  EXPECT_TRUE(console);
  EXPECT_EQ(console.message(),
            "Logging configuration - 4 - Failed to start console logging - Invalid parameters");
}
