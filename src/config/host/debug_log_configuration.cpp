#include "config/host/debug_log_configuration.hpp"

#include <algorithm>
#include <boost/format.hpp>

#include "base/util/string_utils.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/kyxml/kyxml_constants.hpp"

using H = KyXmlConfigZelvoHost;

debug_log_configuration::debug_log_configuration()
    : logfile_name(H::DEFAULT_DEBUG_FILE_LOG_NAME),
      logfile_folder(H::DEFAULT_DEBUG_FILE_LOG_FOLDER),
      logfile_folder_old(H::DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER) {}

namespace {

// The name of an explicitly set level, or false.
bool explicitLevel(H& config, KyXmlTagInstance* tag, std::string& out) {
  KyXmlAttributeNumber* a = tag != nullptr ? tag->GetNumericAttributeValueOf(H::level) : nullptr;
  if (a == nullptr || !a->HasExplicitValue() || a->GetValue() < 0) return false;
  const char* name = config.GetEnumName(a->GetEnumValue(), 0);
  if (name == nullptr) return false;
  out = name;
  return true;
}

// A text set in the file; a name the loader made up for an empty unique
// attribute does not count.
void explicitText(KyXmlTagInstance* tag, unsigned id, std::string& out) {
  KyXmlAttributeString* a = tag != nullptr ? tag->GetStringAttributeValueOf(id) : nullptr;
  if (a == nullptr || !a->HasExplicitValue() || a->HasSyntheticValue() ||
      a->GetValue() == nullptr) {
    return;
  }
  std::string text = a->GetValue()->GetUcs1();
  if (!text.empty()) out = text;
}

void explicitSize(KyXmlTagInstance* tag, unsigned id, std::int32_t& out) {
  KyXmlAttributeNumber* a = tag != nullptr ? tag->GetNumericAttributeValueOf(id) : nullptr;
  if (a != nullptr && a->HasExplicitValue() && a->GetValue() >= 0) out = a->GetValue();
}

std::uint32_t mebibytes(std::int32_t value) {
  if (value <= 0) return 0;
  std::uint64_t bytes = static_cast<std::uint64_t>(value) << 20;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
}

}  // namespace

void init_log_config_from_xml(const std::string& path, debug_log_configuration& settings) {
  H config(false);
  unsigned result = config.LoadFile(path.c_str(), false, nullptr);
  if (result != 0 && result != kyxml::kLoadDroppedContent) config.LoadDefault();

  settings = debug_log_configuration();
  KyXmlTagInstance* debugLog = config.GetDebugLogTag();
  if (debugLog == nullptr) return;

  KyXmlAttributeNumber* enabled = debugLog->GetNumericAttributeValueOf(H::enabled);
  if (enabled == nullptr || !enabled->HasExplicitValue()) {
    settings.log_enabled = false;
    return;
  }
  settings.log_enabled = enabled->GetValue() > 0;
  if (!settings.log_enabled) return;

  explicitLevel(config, debugLog, settings.global_log_level);
  explicitLevel(config, debugLog->GetFirstChildTagOfType(H::TAG_console),
                settings.console_log_level);
  if (KyXmlTagInstance* file = debugLog->GetFirstChildTagOfType(H::TAG_file)) {
    explicitLevel(config, file, settings.file_log_level);
    explicitText(file, H::logs_folder, settings.logfile_folder);
    explicitText(file, H::folder_old, settings.logfile_folder_old);
    explicitSize(file, H::min_free_space, settings.logfile_min_free_space);
    explicitSize(file, H::rotation_size, settings.logfile_rotation_size);
    explicitSize(file, H::max_size, settings.logfile_max_size);
  }
  explicitLevel(config, debugLog->GetFirstChildTagOfType(H::TAG_syslog), settings.syslog_log_level);
  if (KyXmlTagInstance* modules = debugLog->GetFirstChildTagOfType(H::TAG_modules)) {
    for (unsigned i = 0; i < modules->GetNumChildren(); ++i) {
      KyXmlTagInstance* module = modules->GetChild(i);
      if (module == nullptr || module->GetId() != H::TAG_module) continue;
      std::string levelName;
      std::string moduleName;
      explicitText(module, H::module_name, moduleName);
      if (!explicitLevel(config, module, levelName) || moduleName.empty()) continue;
      settings.modules.push_back((boost::format("%s=%s") % moduleName % levelName).str());
    }
  }
}

debug_log_configuration::operator qlog::config() const {
  qlog::config config;
  if (!log_enabled) return config;
  config.global_log_level = qlog::severity_level_from_string(global_log_level);
  config.console_log_level = qlog::severity_level_from_string(console_log_level);
  config.file_log_level = qlog::severity_level_from_string(file_log_level);
  config.syslog_log_level = qlog::severity_level_from_string(syslog_log_level);
  for (const std::string& module : modules) {
    config.modules.push_back(qlog::parse_module_level(module));
  }
  config.logfile_name = expand_path(logfile_folder + "/" + logfile_name);
  config.logfile_folder_old = expand_path(logfile_folder_old);
  config.logfile_rotation_size = mebibytes(logfile_rotation_size);
  config.logfile_max_size = mebibytes(logfile_max_size);
  config.logfile_min_free_space = mebibytes(logfile_min_free_space);
  return config;
}

std::ostream& operator<<(std::ostream& out, const debug_log_configuration& settings) {
  out << "log_enabled=" << (settings.log_enabled ? 1 : 0) << std::endl;
  out << "global_log_level=" << settings.global_log_level << std::endl;
  out << "console_log_level=" << settings.console_log_level << std::endl;
  out << "syslog_log_level=" << settings.syslog_log_level << std::endl;
  out << "file_log_level=" << settings.file_log_level << std::endl;
  out << "logfile_name=" << settings.logfile_name << std::endl;
  out << "logfile_folder_old=" << settings.logfile_folder_old << std::endl;
  out << "logfile_rotation_size=" << settings.logfile_rotation_size << std::endl;
  out << "logfile_max_size=" << settings.logfile_max_size << std::endl;
  out << "logfile_min_free_space=" << settings.logfile_min_free_space << std::endl;
  out << "modules= ";
  for (const std::string& module : settings.modules) out << module << ", ";
  out << std::endl;
  return out;
}
