// Helpers of qlog shared between its sources and its tests; not for other components.
#pragma once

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

}  // namespace qlog::detail
