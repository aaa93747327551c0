// Debug-log settings of the host engine, read from the debug_log section of
// host.xml and converted into the logging library's configuration.
//
//   debug_log_configuration settings;
//   init_log_config_from_xml(path_of_host_xml, settings);
//   qlog::configure(qlog::config(settings), true);
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/qlog/qlog.hpp"

struct debug_log_configuration {
  bool log_enabled = true;
  std::string global_log_level = "trace";  // level names of qlog::severity_level
  std::string console_log_level = "no_log";
  std::string file_log_level = "info";
  std::string syslog_log_level = "no_log";
  std::vector<std::string> modules;          // "module=level"
  std::string logfile_name;                  // file name of the active log
  std::string logfile_folder;                // its folder
  std::string logfile_folder_old;            // folder of rotated logs
  std::int32_t logfile_rotation_size = 10;   // MiB
  std::int32_t logfile_max_size = 40;        // MiB, all rotated files together
  std::int32_t logfile_min_free_space = 10;  // MiB

  debug_log_configuration();

  // Logging switched off entirely when log_enabled is false. Sizes above
  // 4095 MiB are kept at the largest 32-bit byte count rather than wrapped.
  operator qlog::config() const;
};

// Fills settings from the host configuration file at path; a file that
// cannot be loaded gives the schema's default document. Never fails.
void init_log_config_from_xml(const std::string& path, debug_log_configuration& settings);

std::ostream& operator<<(std::ostream& out, const debug_log_configuration& settings);
