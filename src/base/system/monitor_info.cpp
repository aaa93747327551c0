#include "base/system/monitor_info.hpp"

#include "base/system/system_log.hpp"

namespace monitor_info {

bool MonitorInfoImpl::IsUserLoggedIn() const {
  system_log::Record record;
  record.channel = "monitor_info";
  record.severity = system_log::kInfo;
  record.scope = "bool monitor_info::MonitorInfoImpl::IsUserLoggedIn()";
  record.file = "portable/monitor_info/src/mac/monitor_info_impl";
  record.line = 31;
  record.message = "A user is logged in\n";
  system_log::Log(record);
  return true;
}

MonitorInfo::MonitorInfo() : impl_(std::make_unique<MonitorInfoImpl>()) {}
MonitorInfo::~MonitorInfo() = default;

}  // namespace monitor_info
