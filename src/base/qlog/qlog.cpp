// The logging core of qlog: severity names, the configuration, the process-wide core with
// its console, file and syslog outputs, the channel loggers and the record layout.
#include "base/qlog/qlog.hpp"

// The syslog output uses the system's own syslog(3); boost.log names that implementation
// only when this is defined (the library itself is built with it on Linux).
#ifndef BOOST_LOG_USE_NATIVE_SYSLOG
#define BOOST_LOG_USE_NATIVE_SYSLOG
#endif

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/current_process_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/expressions/formatters/named_scope.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include "base/qlog/qlog_formatters.hpp"
#include "base/qlog/qlog_internal.hpp"
#include "platform/paths.hpp"

namespace logging = boost::log;
namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace qlog {

// ---------------------------------------------------------------------------------------
// Severity names and module entries

const char* const severity_level_strings[7] = {"no_log",  "trace", "debug",   "info",
                                               "warning", "error", "critical"};

std::string severity_level_to_string(severity_level level) {
  if (level >= no_log && level <= critical) return severity_level_strings[level];
  return "unknown";
}

severity_level severity_level_from_string(const std::string& name) {
  for (int i = 0; i < 7; ++i) {
    if (name == severity_level_strings[i]) return static_cast<severity_level>(i);
  }
  return no_log;
}

std::ostream& operator<<(std::ostream& out, severity_level level) {
  if (level >= no_log && level <= critical) return out << severity_level_strings[level];
  return out << static_cast<std::int32_t>(level);
}

std::pair<std::string, severity_level> parse_module_level(const std::string& entry) {
  const std::string::size_type equal = entry.find('=');
  std::string name = entry.substr(0, equal);
  std::string level;
  if (equal != std::string::npos) level = entry.substr(equal + 1);
  if (level.empty()) level = "trace";
  return {std::move(name), severity_level_from_string(level)};
}

// ---------------------------------------------------------------------------------------
// Configuration

bool config::logfile_same_parameters(const config& other) const {
  return logfile_name == other.logfile_name && logfile_folder_old == other.logfile_folder_old &&
         logfile_rotation_size == other.logfile_rotation_size &&
         logfile_max_size == other.logfile_max_size &&
         logfile_min_free_space == other.logfile_min_free_space;
}

std::ostream& operator<<(std::ostream& out, const config& cfg) {
  out << "global_log_level=" << cfg.global_log_level << std::endl;
  out << "console_log_level=" << cfg.console_log_level << std::endl;
  out << "syslog_log_level=" << cfg.syslog_log_level << std::endl;
  out << "file_log_level=" << cfg.file_log_level << std::endl;
  out << "logfile_name=" << cfg.logfile_name << std::endl;
  out << "logfile_folder_old=" << cfg.logfile_folder_old << std::endl;
  out << "logfile_rotation_size=" << cfg.logfile_rotation_size << std::endl;
  out << "logfile_max_size=" << cfg.logfile_max_size << std::endl;
  out << "logfile_min_free_space=" << cfg.logfile_min_free_space << std::endl;
  out << "modules= ";
  for (const auto& module : cfg.modules) out << module.first << "=" << module.second << ", ";
  out << std::endl;
  return out;
}

// ---------------------------------------------------------------------------------------
// Error category

const logging_configuration_error_category& logging_configuration_error_category::instance() {
  static const logging_configuration_error_category category;
  return category;
}

std::string logging_configuration_error_category::error_message(int code) {
  switch (code) {
    case console_start_failed:
    case console_failed:
      return "Failed to start console logging - Invalid parameters";
    case file_start_failed:
      return "Failed to start file logging - Invalid parameters";
    case syslog_start_failed:
      return "Failed to start syslog logging - Invalid parameters";
    case configure_failed:
      return "Failed to configure logging - Invalid parameters";
    default:
      return "Unknown error";
  }
}

const char* logging_configuration_error_category::name() const noexcept {
  return CATEGORY_NAME;
}

std::string logging_configuration_error_category::message(int code) const {
  return (boost::format("%s - %d - %s") % CATEGORY_NAME % code % error_message(code)).str();
}

namespace {

boost::system::error_code make_error(int code) {
  return boost::system::error_code(code, logging_configuration_error_category::instance());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths and syslog priorities

namespace detail {

int syslog_priority(severity_level level) {
  switch (level) {
    case trace:
    case debug:
      return LOG_DEBUG;
    case info:
      return LOG_INFO;
    case warning:
      return LOG_WARNING;
    case error:
      return LOG_ERR;
    case critical:
      return LOG_CRIT;
    default:
      return LOG_INFO;
  }
}

namespace {

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd entry;
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
}

}  // namespace

std::string resolve_log_path(const std::string& path) {
  std::string resolved = path;
  if (!resolved.empty() && resolved[0] == '~' && (resolved.size() == 1 || resolved[1] == '/')) {
    resolved = home_folder() + resolved.substr(1);
  }
  if (!resolved.empty() && resolved[0] == '/') return platform::SystemPath(resolved);
  return resolved;
}

// boost.log's string_literal can only be made from a character array whose length is known
// at compile time, while the scope entries of qlog point into texts whose length is known at
// run time (the names a call site hands over, cut to a maximum by the bridge). Explicit
// instantiation may name private members, so the pointers to the literal's two members are
// taken there and the literal is filled through them.
template <typename Tag, typename Tag::type Member>
struct member_access {
  friend typename Tag::type get_member(Tag) { return Member; }
};
struct literal_start {
  using type = const char* logging::string_literal::*;
  friend type get_member(literal_start);
};
struct literal_length {
  using type = std::size_t logging::string_literal::*;
  friend type get_member(literal_length);
};
template struct member_access<literal_start, &logging::string_literal::m_pStart>;
template struct member_access<literal_length, &logging::string_literal::m_Len>;

logging::string_literal make_literal(std::string_view text) {
  logging::string_literal literal;
  if (text.empty()) return literal;
  literal.*get_member(literal_start()) = text.data();
  literal.*get_member(literal_length()) = text.size();
  return literal;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Record layouts

namespace {

using thread_id_type = attrs::current_thread_id::value_type;

auto severity_attr() {
  return expr::attr<severity_level>("Severity");
}

logging::filter severity_at_least(severity_level level) {
  return severity_attr() >= level;
}

}  // namespace

logging::formatter global_formatter() {
  return expr::stream << "[" << expr::attr<thread_id_type>("ThreadID") << "] "
                      << "["
                      << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                          "%Y-%m-%d %H:%M:%S.%f")
                      << "] "
                      << "[" << severity_attr() << "] "
                      << "[" << expr::attr<std::string>("Channel") << "] "
                      << "["
                      << expr::format_named_scope(
                             "Scope", keywords::format = "%F:%l %C", keywords::delimiter = "->",
                             keywords::incomplete_marker = "...", keywords::empty_marker = "",
                             keywords::depth = 1, keywords::iteration = expr::forward)
                      << "] " << expr::smessage;
}

logging::formatter syslog_formatter() {
  return expr::stream << "["
                      << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                          "%Y-%m-%d %H:%M:%S.%f")
                      << "] "
                      << "[" << severity_attr() << "] "
                      << "[" << expr::attr<std::string>("Channel") << "] "
                      << "[" << expr::attr<std::string>("Process") << "] " << expr::smessage;
}

// ---------------------------------------------------------------------------------------
// Channel loggers

struct logger::impl {
  explicit impl(const std::string& module) : channel(module), source(keywords::channel = module) {}

  std::string channel;
  logging::sources::severity_channel_logger_mt<severity_level, std::string> source;
};

namespace {

logging::record source_open(logger::impl& impl, severity_level level) {
  return impl.source.open_record(keywords::severity = level);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The core

// The rotating file of the log. It notices that the file at its path is no
// longer the one it writes (removed with its folder, or replaced by another
// tool's rotation): before the next record it closes the file that went,
// makes the folders again for the owner and the group alone and opens the
// path anew, with a line saying so. Nothing goes on into a file nobody can
// read. Records that could not be written (a full file system) are counted,
// and told in a line of their own before the first record written again.
// The sink's frontend calls consume() on this type, so it comes before the
// file backend's own.
class file_backend : public sinks::text_file_backend {
 public:
  template <typename... Args>
  file_backend(std::string old_files, boost::shared_ptr<sinks::file::collector> collector,
               Args&&... args)
      : sinks::text_file_backend(std::forward<Args>(args)...),
        old_files_(std::move(old_files)),
        collector_(std::move(collector)) {
    set_file_collector(collector_);
  }

  // Every file opened (the first and each after a rotation) is made 0640
  // before its first record, and is the one later records are checked against.
  void opened(std::ostream& stream) {
    stream_ = &stream;
    const std::string name = get_current_file_name().string();
    chmod(name.c_str(), 0640);
    struct stat st {};
    open_ = stat(name.c_str(), &st) == 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    kept_ = static_cast<std::uintmax_t>(st.st_size);
  }

  // Closed at a rotation: the file is then moved away on purpose.
  void closed() { open_ = false; }

  void consume(const logging::record_view& rec, const string_type& text) {
    const std::string name = get_current_file_name().string();
    struct stat st {};
    const bool at_path = open_ && stat(name.c_str(), &st) == 0;
    if (open_ && (!at_path || st.st_dev != device_ || st.st_ino != inode_)) {
      reopen();
      sinks::text_file_backend::consume(
          rec, notice(rec, text, "The log was removed or replaced: written anew at " + name));
    } else if (lost_ != 0) {
      // Closed, then cut back to its last whole record: what the stream
      // still held of the records it could not write goes with it.
      reopen();
      if (truncate(name.c_str(), static_cast<off_t>(kept_)) != 0) {
        // Left as it is: the count below still tells what was lost.
      }
    } else if (at_path) {
      kept_ = static_cast<std::uintmax_t>(st.st_size);
    }
    if (lost_ != 0) {
      sinks::text_file_backend::consume(
          rec,
          notice(rec, text, std::to_string(lost_) + " records of the log could not be written"));
      if (!written()) {
        ++lost_;
        return;
      }
      lost_ = 0;
    }
    sinks::text_file_backend::consume(rec, text);
    if (!written()) ++lost_;
  }

 private:
  // Closes the file without collecting it (what is at the path now may not
  // be this log's) and makes the folders again; the next record opens the
  // path anew.
  void reopen() {
    const boost::filesystem::path folder = get_current_file_name().parent_path();
    if (!folder.empty()) platform::MakeFolders(folder.string(), 0750);
    if (!old_files_.empty()) platform::MakeFolders(old_files_, 0750);
    set_file_collector(nullptr);
    rotate_file();
    set_file_collector(collector_);
  }

  bool written() const { return stream_ == nullptr || stream_->good(); }

  // The notice in the layout of the record that found the file gone: its
  // text up to the record's own message, at the warning level.
  static string_type notice(const logging::record_view& rec, const string_type& text,
                            const std::string& message) {
    string_type prefix = text;
    const auto own = logging::extract<std::string>("Message", rec);
    if (own && prefix.size() >= own->size() &&
        prefix.compare(prefix.size() - own->size(), own->size(), *own) == 0) {
      prefix.resize(prefix.size() - own->size());
    } else {
      prefix.clear();
    }
    const auto level = logging::extract<severity_level>("Severity", rec);
    if (level) {
      std::ostringstream shown;
      shown << "[" << *level << "]";
      const auto at = prefix.find(shown.str());
      std::ostringstream warned;
      warned << "[" << warning << "]";
      if (at != string_type::npos) prefix.replace(at, shown.str().size(), warned.str());
    }
    return prefix + message;
  }

  std::string old_files_;
  boost::shared_ptr<sinks::file::collector> collector_;
  std::ostream* stream_ = nullptr;
  std::size_t lost_ = 0;
  std::uintmax_t kept_ = 0;  // the file's size after its last whole record
  bool open_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The outputs of the process and the levels in force.
struct core_impl {
  using console_sink = sinks::synchronous_sink<sinks::text_ostream_backend>;
  using file_sink = sinks::synchronous_sink<file_backend>;
  using syslog_sink = sinks::synchronous_sink<sinks::syslog_backend>;

  boost::shared_ptr<console_sink> console;
  boost::shared_ptr<file_sink> file;
  boost::shared_ptr<syslog_sink> syslog;
  severity_level global_level = trace;
  config current;

  bool start_console_logging(severity_level level, const logging::formatter& fmt) {
    if (console) {
      console->set_filter(severity_at_least(level));
      return true;
    }
    try {
      auto backend = boost::make_shared<sinks::text_ostream_backend>();
      backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
      backend->auto_flush(true);
      auto sink = boost::make_shared<console_sink>(backend);
      sink->set_formatter(fmt);
      sink->set_filter(severity_at_least(level));
      logging::core::get()->add_sink(sink);
      console = sink;
      return true;
    } catch (...) {
      return false;
    }
  }

  bool start_file_logging(severity_level level, const logging::formatter& fmt,
                          const std::string& file_name, const std::string& target,
                          std::uint32_t rotation_size, std::uint32_t max_size,
                          std::uint32_t min_free_space) {
    if (file) {
      file->set_filter(severity_at_least(level));
      return true;
    }
    try {
      const boost::filesystem::path active(detail::resolve_log_path(file_name));
      const std::string old_files = detail::resolve_log_path(target);
      // The folders must exist before the first record is written; those
      // made here are for the owner and the group alone (0750).
      if (active.has_parent_path() && !platform::MakeFolders(active.parent_path().string(), 0750))
        return false;
      if (!old_files.empty() && !platform::MakeFolders(old_files, 0750)) return false;
      auto backend = boost::make_shared<file_backend>(
          old_files,
          sinks::file::make_collector(keywords::target = old_files, keywords::max_size = max_size,
                                      keywords::min_free_space = min_free_space),
          keywords::file_name = active, keywords::rotation_size = rotation_size,
          keywords::open_mode = std::ios_base::out | std::ios_base::app);
      backend->auto_flush(true);
      // The handler lives in the backend, so the backend outlives each call.
      file_backend* raw = backend.get();
      backend->set_open_handler([raw](std::ostream& stream) { raw->opened(stream); });
      backend->set_close_handler([raw](std::ostream&) { raw->closed(); });
      backend->scan_for_files(sinks::file::scan_matching, true);
      auto sink = boost::make_shared<file_sink>(backend);
      sink->set_formatter(fmt);
      sink->set_filter(severity_at_least(level));
      logging::core::get()->add_sink(sink);
      file = sink;
      return true;
    } catch (...) {
      return false;
    }
  }

  bool start_syslog_logging(severity_level level, const logging::formatter& fmt) {
    if (syslog) {
      syslog->set_filter(severity_at_least(level));
      return true;
    }
    try {
      auto backend = boost::make_shared<sinks::syslog_backend>(
          keywords::facility = sinks::syslog::local0, keywords::use_impl = sinks::syslog::native);
      // Severities become the matching syslog priorities, not their raw numbers.
      backend->set_severity_mapper([](const logging::record_view& rec) {
        auto severity = logging::extract<severity_level>("Severity", rec);
        return sinks::syslog::make_level(severity ? detail::syslog_priority(*severity) : LOG_INFO);
      });
      auto sink = boost::make_shared<syslog_sink>(backend);
      sink->set_formatter(fmt);
      sink->set_filter(severity_at_least(level));
      logging::core::get()->add_sink(sink);
      syslog = sink;
      return true;
    } catch (...) {
      return false;
    }
  }

  template <typename Sink>
  static void stop(boost::shared_ptr<Sink>& sink) {
    if (!sink) return;
    logging::core::get()->remove_sink(sink);
    sink.reset();
  }
  void stop_console_logging() { stop(console); }
  void stop_file_logging() { stop(file); }
  void stop_syslog_logging() { stop(syslog); }

  void set_global_log_level(severity_level level) {
    global_level = level;
    if (level != no_log) {
      logging::core::get()->set_filter(severity_at_least(level));
    } else {
      logging::core::get()->set_logging_enabled(false);
    }
  }

  void set_modules_log_level(const std::vector<config::module_level>& modules) {
    if (modules.empty()) return;
    std::map<std::string, severity_level> levels;
    for (const auto& module : modules) {
      if (module.second != no_log) levels[module.first] = module.second;
    }
    const severity_level global = global_level;
    logging::core::get()->set_filter(
        [levels = std::move(levels), global](const logging::attribute_value_set& values) {
          auto channel = logging::extract<std::string>("Channel", values);
          auto severity = logging::extract<severity_level>("Severity", values);
          if (!channel || !severity) return false;
          auto found = levels.find(*channel);
          return found != levels.end() && *severity >= found->second && *severity >= global;
        });
  }
};

namespace {

// A sink that accepts nothing. While it is registered boost.log never falls back to its
// built-in console output, so a process whose outputs are all absent writes nothing.
class null_backend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  void consume(const logging::record_view&) {}
};

}  // namespace

// The process-wide logging core.
class core {
 public:
  static constexpr const char* DEFAULT_MODULE_NAME = "default";

  static core& get() {
    static core instance;
    return instance;
  }

  static logger& default_logger() {
    static logger instance(DEFAULT_MODULE_NAME);
    return instance;
  }

  boost::system::error_code configure(const config& cfg, bool confirm);

 private:
  core() : impl_(std::make_shared<core_impl>()) {
    auto boost_core = logging::core::get();
    boost_core->set_logging_enabled(false);
    logging::add_common_attributes();
    boost_core->add_global_attribute("Scope", attrs::named_scope());
    boost_core->add_global_attribute("Process", attrs::current_process_name());
    auto quiet = boost::make_shared<sinks::synchronous_sink<null_backend>>();
    quiet->set_filter([](const logging::attribute_value_set&) { return false; });
    boost_core->add_sink(quiet);
  }

  std::mutex mutex_;
  std::shared_ptr<core_impl> impl_;
};

boost::system::error_code core::configure(const config& cfg, bool confirm) {
  std::lock_guard<std::mutex> lock(mutex_);
  core_impl& impl = *impl_;
  const bool same_file = impl.current.logfile_same_parameters(cfg);
  impl.current = cfg;
  // The formatters are borrowed for this call only.
  impl.current.console_formatter = nullptr;
  impl.current.file_formatter = nullptr;
  impl.current.syslog_formatter = nullptr;

  const bool any_output = cfg.console_log_level != no_log || cfg.file_log_level != no_log ||
                          cfg.syslog_log_level != no_log;
  logging::core::get()->set_logging_enabled(any_output);

  auto pick = [](const formatter* chosen) {
    return chosen != nullptr ? chosen->value() : global_formatter();
  };

  if (cfg.console_log_level != no_log) {
    if (!impl.start_console_logging(cfg.console_log_level, pick(cfg.console_formatter))) {
      return make_error(logging_configuration_error_category::console_failed);
    }
  } else {
    impl.stop_console_logging();
  }

  if (cfg.file_log_level != no_log) {
    if (!same_file) impl.stop_file_logging();
    if (!impl.start_file_logging(cfg.file_log_level, pick(cfg.file_formatter), cfg.logfile_name,
                                 cfg.logfile_folder_old, cfg.logfile_rotation_size,
                                 cfg.logfile_max_size, cfg.logfile_min_free_space)) {
      return make_error(logging_configuration_error_category::file_start_failed);
    }
  } else {
    impl.stop_file_logging();
  }

  if (cfg.syslog_log_level != no_log) {
    if (!impl.start_syslog_logging(cfg.syslog_log_level, pick(cfg.syslog_formatter))) {
      return make_error(logging_configuration_error_category::syslog_start_failed);
    }
  } else {
    impl.stop_syslog_logging();
  }

  impl.set_global_log_level(cfg.global_log_level);
  impl.set_modules_log_level(cfg.modules);

  if (confirm) {
    try {
      BOOST_LOG_FUNCTION();
      logging::record rec = source_open(*default_logger().get_impl(), info);
      if (rec) {
        {
          logging::record_ostream text(rec);
          text << "Configure logging";
          text.flush();
        }
        logging::core::get()->push_record(std::move(rec));
      }
    } catch (...) {
      impl.stop_console_logging();
      impl.stop_file_logging();
      impl.stop_syslog_logging();
      return make_error(logging_configuration_error_category::configure_failed);
    }
  }
  return {};
}

boost::system::error_code configure(const config& cfg, bool confirm) {
  return core::get().configure(cfg, confirm);
}

void disable_logging() {
  core::get();
  logging::core::get()->set_logging_enabled(false);
}

// ---------------------------------------------------------------------------------------
// Loggers and records

logger::logger(const std::string& module) {
  // The core registers the record attributes and keeps boost.log quiet until configured.
  core::get();
  impl_ = std::make_shared<impl>(module);
}

logger::~logger() = default;

const std::string& logger::channel() const {
  return impl_->channel;
}

logger& default_logger() {
  return core::default_logger();
}

struct record_access {
  static attrs::named_scope_entry* scope(record_stream& rs) {
    return std::launder(reinterpret_cast<attrs::named_scope_entry*>(rs.scope_));
  }
  static logging::record* record(record_stream& rs) {
    return std::launder(reinterpret_cast<logging::record*>(rs.record_));
  }
};

record_stream::record_stream(const logger& lg, severity_level level, std::string_view file,
                             unsigned line, std::string_view function) noexcept {
  static_assert(sizeof(attrs::named_scope_entry) <= kScopeStorage, "scope storage too small");
  static_assert(alignof(attrs::named_scope_entry) <= alignof(std::max_align_t), "alignment");
  static_assert(sizeof(logging::record) <= kRecordStorage, "record storage too small");
  static_assert(alignof(logging::record) <= alignof(void*), "alignment");
  try {
    auto* entry = new (scope_)
        attrs::named_scope_entry(detail::make_literal(function), detail::make_literal(file), line,
                                 attrs::named_scope_entry::function);
    attrs::named_scope::push_scope(*entry);
    scope_pushed_ = true;
    logging::record rec = source_open(*lg.get_impl(), level);
    if (rec) {
      new (record_) logging::record(std::move(rec));
      record_open_ = true;
      text_.emplace();
      active_ = true;
    }
  } catch (...) {
    active_ = false;
  }
}

void record_stream::finish() noexcept {
  active_ = false;
  if (!record_open_) return;
  try {
    logging::record& rec = *record_access::record(*this);
    {
      logging::record_ostream out(rec);
      out << text_->str();
      out.flush();
    }
    logging::core::get()->push_record(std::move(rec));
  } catch (...) {
    // A failing output must not disturb the code that logs.
  }
}

record_stream::~record_stream() {
  if (record_open_) record_access::record(*this)->~record();
  if (scope_pushed_) {
    attrs::named_scope::pop_scope();
    record_access::scope(*this)->~named_scope_entry();
  }
}

}  // namespace qlog
