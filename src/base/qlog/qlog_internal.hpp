// Helpers of qlog shared between its sources and its tests; not for other components.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/qlog/qlog.hpp"

namespace qlog::detail {

// The syslog priority (LOG_DEBUG ... LOG_CRIT) of a record of the given severity: trace and
// debug -> LOG_DEBUG, info -> LOG_INFO, warning -> LOG_WARNING, error -> LOG_ERR,
// critical -> LOG_CRIT; any other value -> LOG_INFO, the priority of a record without one.
int syslog_priority(severity_level level);

// The path on this machine of a log file or folder: a leading "~" becomes the home folder,
// then an absolute path goes through platform::SystemPath. Relative paths stay relative.
std::string resolve_log_path(const std::string& path);

// How the file output looks at its path (at most once a second on its
// clock, and after a write that failed) to find its file removed or
// replaced: tests put their own in before configure() makes the output.
// Empty members: lstat and the steady clock.
struct file_probe {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int(const char* path, struct stat* st)> look;
};
void set_file_probe(file_probe probe);

// The name of a file of the rotating log from the file name of its pattern
// and the file's number, as boost.log's own file sink named them.
std::string log_file_name(const std::string& pattern, unsigned counter);

}  // namespace qlog::detail
