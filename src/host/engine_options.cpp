#include "host/engine_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/program_options.hpp>

#include "base/util/build_info.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/kyxml/kyxml_constants.hpp"
#include "platform/paths.hpp"

namespace po = boost::program_options;

ParseOutcome ParseEngineArguments(Params& params, int argc, char** argv) {
  ParseOutcome outcome;
  debug_log_configuration& log = params.log;
  unsigned rotation = static_cast<unsigned>(std::max(0, log.logfile_rotation_size));
  unsigned maxSize = static_cast<unsigned>(std::max(0, log.logfile_max_size));
  unsigned minFree = static_cast<unsigned>(std::max(0, log.logfile_min_free_space));
  try {
    po::options_description options("Options", 80, 40);
    options.add_options()
        ("is-gui-agent", po::value<bool>(&params.isGuiAgent)->default_value(params.isGuiAgent, params.isGuiAgent ? "1" : "0")->implicit_value(true, "1"), "run as GUI agent")
        ("single-instance,s", po::value<bool>(&params.singleInstance)->default_value(params.singleInstance, params.singleInstance ? "1" : "0")->implicit_value(true, "1"), "Single instance")
        ("enable-logging", po::value<bool>(&log.log_enabled)->default_value(log.log_enabled, log.log_enabled ? "1" : "0")->implicit_value(true, "1"), "Enable logging")
        ("global-log-level", po::value<std::string>(&log.global_log_level)->default_value(log.global_log_level)->implicit_value("trace"), "It specifies which level is used across all loggers. If a logger has a higher level, then that level is used")
        ("console-log-level", po::value<std::string>(&log.console_log_level)->default_value(log.console_log_level)->implicit_value("trace"), "Level for console logging")
        ("file-log-level", po::value<std::string>(&log.file_log_level)->default_value(log.file_log_level)->implicit_value("trace"), "Level for logging to file")
        ("syslog-log-level", po::value<std::string>(&log.syslog_log_level)->default_value(log.syslog_log_level)->implicit_value("trace"), "Level for system logging")
        ("modules-log-level", po::value<std::vector<std::string>>(&log.modules)->default_value(log.modules, "host.xml modules"), "Modules log levels; arg: module[=log_level] ")
        ("logfile-folder", po::value<std::string>(&log.logfile_folder)->default_value(log.logfile_folder), "Folder where the application logs")
        ("logfile-old-logs-folder", po::value<std::string>(&log.logfile_folder_old)->default_value(log.logfile_folder_old), "Folder where old log files are stored")
        ("logfile-rotation-size", po::value<unsigned>(&rotation)->default_value(rotation), "Maximum size of log file in MB. The file is rotated at this size")
        ("logfile-max-size", po::value<unsigned>(&maxSize)->default_value(maxSize), "Maximum size of all log files in MB")
        ("logfile-min-free-space", po::value<unsigned>(&minFree)->default_value(minFree), "Minimum free space (MB) needed to create log file")
        ("help,h", "Display this help and exit")
        ("version,v", "Output version information and exit");
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
    if (vm.count("help")) {
      std::ostringstream out;
      out << options << "\n" << "Log levels:\n";
      out << '\t' << qlog::severity_level_to_string(qlog::no_log) << " - disable logging\n";
      for (qlog::severity_level level : {qlog::critical, qlog::error, qlog::warning, qlog::info,
                                         qlog::debug, qlog::trace}) {
        out << '\t' << qlog::severity_level_to_string(level) << '\n';
      }
      return {false, 0, out.str(), {}};
    }
    if (vm.count("version")) return {false, 0, std::string(build_info()) + "\n", {}};
  } catch (const std::exception& e) {
    return {false, 1, {}, std::string("program options parse error: ") + e.what() + "\n"};
  }
  // Sizes are MiB counts in the settings; larger values are kept at the top.
  auto clamp = [](unsigned v) { return static_cast<std::int32_t>(std::min(v, 0x7FFFFFFFu)); };
  log.logfile_rotation_size = clamp(rotation);
  log.logfile_max_size = clamp(maxSize);
  log.logfile_min_free_space = clamp(minFree);
  return outcome;
}

void parse_arguments(Params& params, int argc, char** argv) {
  ParseOutcome outcome = ParseEngineArguments(params, argc, argv);
  if (outcome.run) return;
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exitCode);
}

void ApplyDefaultLogFolders(debug_log_configuration& log, bool root) {
  using H = KyXmlConfigZelvoHost;
  const std::string folder = root ? platform::kLogFolder : "~/.local/state/zelvo";
  if (log.logfile_folder_old == H::DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER) {
    log.logfile_folder_old = folder + "/zelvo_host_old";
  }
  if (log.logfile_folder == H::DEFAULT_DEBUG_FILE_LOG_FOLDER) log.logfile_folder = folder;
}

void SettleEngineDisplay(const std::string& hostXml) {
  const char* wanted = std::getenv("KY_DISPLAY");
  if (wanted != nullptr && std::strlen(wanted) <= 245) return;
  KyXmlConfigZelvoHost config(false);
  KyString display;
  std::string chosen = ":0.0";
  const unsigned rc = config.LoadFile(hostXml.c_str(), false, nullptr);
  if ((rc == 0 || rc == kyxml::kLoadDroppedContent) && config.GetDisplay(display) &&
      display.GetUtf8() != nullptr)
    chosen = display.GetUtf8();
  setenv("DISPLAY", chosen.c_str(), 1);
}

void init_logging(const qlog::config& config) {
  boost::system::error_code ec = qlog::configure(config, true);
  if (ec) QLOG_ERROR(qlog::default_logger()) << "Failed to init logging library: " << ec.message();
}
