// qlog: the system's logging library, a thin layer over boost.log.
//
// This header is light on purpose: it does not include boost.log. Everything that touches
// boost.log lives in qlog.cpp; custom formatters are in "base/qlog/qlog_formatters.hpp".
//
// Writing records
//   Every component keeps one channel logger, usually a function-local static:
//
//     qlog::logger& logger() {
//       static qlog::logger instance("tunnel");  // the channel name
//       return instance;
//     }
//
//     QLOG_INFO(logger()) << "opened " << count << " tunnels";
//     QLOG(logger(), qlog::warning) << "retrying";
//     QLOG_TRACE(qlog::default_logger());     // an empty record marks entry into a function
//
//   A statement captures the severity, __FILE__, __LINE__ and the enclosing function's
//   signature. The record carries the thread id, a time stamp, the severity, the channel and
//   a named scope (file name, line and function name). The text after the macro is streamed
//   into a std::ostream only when the logging core accepts the record; a rejected record
//   costs the filter evaluation alone and its arguments are never evaluated. Writing a record
//   never reports an error to the caller.
//
// Configuring the process
//   qlog::config config;                    // all outputs off, global level trace
//   config.file_log_level = qlog::info;
//   config.logfile_name = "/var/log/zelvo_host_daemon.log";
//   config.logfile_folder_old = "/var/log/zelvo_host_daemon_old";
//   config.modules.push_back(qlog::parse_module_level("KTL=debug"));
//   boost::system::error_code error = qlog::configure(config, true);
//
//   Paths are the system's own: a leading "~" is replaced by the home folder, and an
//   absolute path then goes through platform::SystemPath (ZELVO_ROOT prefix).
//
// Procedural code without logger objects uses the bridge in "base/qlog/qlog_bridge.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace qlog {

// Severity of a record; a higher number is more severe. As a threshold a level admits
// records whose severity is greater than or equal to it; 0 as the level of an output means
// the output is off, as the global level that logging is off.
enum severity_level : std::int32_t {
  no_log = 0,
  trace = 1,
  debug = 2,
  info = 3,
  warning = 4,
  error = 5,
  critical = 6,
};

// "no_log", "trace", "debug", "info", "warning", "error", "critical".
extern const char* const severity_level_strings[7];

// The level's name for 0 to 6, "unknown" otherwise.
std::string severity_level_to_string(severity_level level);
// Exact, case-sensitive match with one of the seven names; any other text gives no_log.
severity_level severity_level_from_string(const std::string& name);
// Writes the level's name for 0 to 6, the decimal number otherwise.
std::ostream& operator<<(std::ostream& out, severity_level level);

// One module level entry given as "module[=level]": the name is the text before the first
// "=" (the whole text without one); the level name is the text behind it, "trace" when there
// is no "=" or nothing behind it. An unknown level name gives no_log.
std::pair<std::string, severity_level> parse_module_level(const std::string& entry);

// A boost.log formatter held for a configuration; defined in qlog_formatters.hpp.
class formatter;

// The logging configuration, a plain record copied by value.
struct config {
  using module_level = std::pair<std::string, severity_level>;

  static constexpr severity_level DEFAULT_GLOBAL_LOG_LEVEL = trace;
  static constexpr severity_level DEFAULT_CONSOLE_LOG_LEVEL = no_log;
  static constexpr severity_level DEFAULT_FILE_LOG_LEVEL = no_log;
  static constexpr severity_level DEFAULT_SYSLOG_LOG_LEVEL = no_log;
  static constexpr const char* DEFAULT_LOGFILE_FILE_NAME = "zelvo%3N.log";
  static constexpr const char* DEFAULT_LOGFILE_TARGET = "/var/log";
  static constexpr std::uint32_t DEFAULT_LOGFILE_ROTATION_SIZE = 10u * 1024 * 1024;
  static constexpr std::uint32_t DEFAULT_LOGFILE_MAX_SIZE = 100u * 1024 * 1024;
  static constexpr std::uint32_t DEFAULT_LOGFILE_MIN_FREE_SPACE = 100u * 1024 * 1024;

  severity_level global_log_level = DEFAULT_GLOBAL_LOG_LEVEL;
  severity_level console_log_level = DEFAULT_CONSOLE_LOG_LEVEL;
  severity_level file_log_level = DEFAULT_FILE_LOG_LEVEL;
  severity_level syslog_log_level = DEFAULT_SYSLOG_LOG_LEVEL;
  // Module levels in order; a non-empty list lets only the listed channels through.
  std::vector<module_level> modules;
  // Path or pattern of the active log file ("%3N" is a three-digit file counter).
  std::string logfile_name = DEFAULT_LOGFILE_FILE_NAME;
  // Folder that receives the rotated files.
  std::string logfile_folder_old = DEFAULT_LOGFILE_TARGET;
  std::uint32_t logfile_rotation_size = DEFAULT_LOGFILE_ROTATION_SIZE;    // bytes
  std::uint32_t logfile_max_size = DEFAULT_LOGFILE_MAX_SIZE;              // bytes, all old files
  std::uint32_t logfile_min_free_space = DEFAULT_LOGFILE_MIN_FREE_SPACE;  // bytes
  // Borrowed formatters; null means global_formatter(). They need live only for configure().
  const formatter* console_formatter = nullptr;
  const formatter* file_formatter = nullptr;
  const formatter* syslog_formatter = nullptr;

  // True when the file name, old-files folder and the three sizes are all equal.
  bool logfile_same_parameters(const config& other) const;
};

// One item a line: levels, file parameters and "modules= name=level, ...".
std::ostream& operator<<(std::ostream& out, const config& cfg);

// Errors of configure(); the category's name is "Logging configuration".
class logging_configuration_error_category : public boost::system::error_category {
 public:
  static constexpr const char* CATEGORY_NAME = "Logging configuration";

  enum code : int {
    // The table's own number of the console failure is 0; configure() reports it as
    // console_failed so that the returned error_code tests as an error.
    console_start_failed = 0,
    file_start_failed = 1,
    syslog_start_failed = 2,
    configure_failed = 3,
    console_failed = 4,
  };

  static const logging_configuration_error_category& instance();
  // The bare text of a code; "Unknown error" for codes outside the table.
  static std::string error_message(int code);

  const char* name() const noexcept override;
  // "<category name> - <code> - <text>".
  std::string message(int code) const override;
};

// Applies the configuration to the process-wide logging core: starts, re-filters or stops
// the console, file and syslog outputs, sets the global and module levels and switches
// logging on when at least one output level is not no_log. With confirm it then logs
// "Configure logging" at info level. Returns a default error_code on success.
boost::system::error_code configure(const config& cfg, bool confirm);

// Switches the logging core off until the next configure() switches it on.
void disable_logging();

// Where the file output also tells, besides the standard error, that it
// cannot write at its path for a symbolic link put there (once until it
// writes again): the engine hands it to its log of logins. Called with the
// text from the thread of a record the output could not write, once that
// record has left the output; an empty function: nowhere else.
void set_file_problem_handler(std::function<void(const std::string&)> handler);

// A severity-and-channel logger. Cheap to copy; copies share the same boost.log source.
class logger {
 public:
  explicit logger(const std::string& module);
  logger(const logger&) = default;
  logger& operator=(const logger&) = default;
  ~logger();

  const std::string& channel() const;

  struct impl;
  const std::shared_ptr<impl>& get_impl() const { return impl_; }

 private:
  std::shared_ptr<impl> impl_;
};

// The process-wide logger of the channel "default".
logger& default_logger();

// One record being written: pushes the named scope, opens the record and, when the core
// accepts it, collects the text. Use it through the QLOG macros.
class record_stream {
 public:
  record_stream(const logger& lg, severity_level level, std::string_view file, unsigned line,
                std::string_view function) noexcept;
  ~record_stream();
  record_stream(const record_stream&) = delete;
  record_stream& operator=(const record_stream&) = delete;

  // True while the record is open and accepted.
  bool active() const noexcept { return active_; }
  std::ostream& stream() { return *text_; }
  // Pushes the record to the core; errors are swallowed.
  void finish() noexcept;

  // Storage of the scope entry and the open record (types known to qlog.cpp only).
  static constexpr std::size_t kScopeStorage = 64;
  static constexpr std::size_t kRecordStorage = sizeof(void*);

 private:
  friend struct record_access;
  alignas(std::max_align_t) unsigned char scope_[kScopeStorage];
  alignas(void*) unsigned char record_[kRecordStorage];
  std::optional<std::ostringstream> text_;
  bool scope_pushed_ = false;
  bool record_open_ = false;
  bool active_ = false;
};

}  // namespace qlog

// The kit's logger (channel "kkit").
qlog::logger& kkit_logger();

#if defined(__GNUC__) || defined(__clang__)
#define QLOG_CURRENT_FUNCTION __PRETTY_FUNCTION__
#else
#define QLOG_CURRENT_FUNCTION __func__
#endif

// QLOG(logger, level) << text; the text is evaluated only for an accepted record.
#define QLOG(lg, level)                                                      \
  for (::qlog::record_stream qlog_record_((lg), (level), __FILE__, __LINE__, \
                                          QLOG_CURRENT_FUNCTION);            \
       qlog_record_.active(); qlog_record_.finish())                         \
  qlog_record_.stream()

#define QLOG_TRACE(lg) QLOG(lg, ::qlog::trace)
#define QLOG_DEBUG(lg) QLOG(lg, ::qlog::debug)
#define QLOG_INFO(lg) QLOG(lg, ::qlog::info)
#define QLOG_WARNING(lg) QLOG(lg, ::qlog::warning)
#define QLOG_ERROR(lg) QLOG(lg, ::qlog::error)
#define QLOG_CRITICAL(lg) QLOG(lg, ::qlog::critical)
