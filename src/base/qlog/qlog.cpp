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

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <map>
#include <mutex>
#include <new>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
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
#include <boost/log/sinks/text_file_backend.hpp>  // the file collector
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

namespace detail {

namespace {

struct file_problems {
  std::mutex mutex;
  std::function<void(const std::string&)> handler;
  std::vector<std::string> waiting;
  std::atomic<bool> any{false};
};

file_problems& problems() {
  static auto* instance = new file_problems();
  return *instance;
}

std::mutex& probe_mutex() {
  static auto* instance = new std::mutex();
  return *instance;
}

file_probe& current_probe() {
  static auto* instance = new file_probe();
  return *instance;
}

// Told on the standard error at once and kept for the handler, which is
// called only once the record has left the output: the handler writes to
// another log, which may write to this one.
void tell_file_problem(const std::string& text) {
  const std::string line = text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere else to say it.
  }
  file_problems& all = problems();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (!all.handler) return;
  all.waiting.push_back(text);
  all.any = true;
}

// Hands what the file output found to the handler, outside every lock of
// the logging core.
void deliver_file_problems() {
  file_problems& all = problems();
  if (!all.any.load(std::memory_order_relaxed)) return;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    texts.swap(all.waiting);
    all.any = false;
    handler = all.handler;
  }
  if (handler)
    for (const std::string& text : texts) handler(text);
}

}  // namespace

void set_file_probe(file_probe probe) {
  std::lock_guard<std::mutex> lock(probe_mutex());
  current_probe() = std::move(probe);
}

std::string log_file_name(const std::string& pattern, unsigned counter) {
  // The first "%N", with an optional fill ("0", " ", "+" or "-") and
  // width, is the number, always zero-filled; "%%" is no placeholder.
  std::string name = pattern;
  bool numbered = false;
  bool dated = false;
  for (std::string::size_type at = name.find('%'); at != std::string::npos;
       at = name.find('%', at)) {
    std::string::size_type next = at + 1;
    if (next >= name.size()) break;
    if (name[next] == '%') {
      at = next + 1;
      continue;
    }
    if (!numbered) {
      std::string::size_type end = next;
      if (std::string(" 0+-").find(name[end]) != std::string::npos) ++end;
      unsigned width = 0;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9')
        width = width * 10 + static_cast<unsigned>(name[end++] - '0');
      if (end < name.size() && name[end] == 'N') {
        std::ostringstream number;
        number << std::setw(static_cast<int>(width)) << std::setfill('0') << counter;
        name.replace(at, end + 1 - at, number.str());
        numbered = true;
        at += number.str().size();
        continue;
      }
    }
    dated = true;
    at = next;
  }
  if (!dated) return name;
  // The other placeholders are the local date and time the file is opened
  // at, written by the same time facet as there.
  std::ostringstream out;
  out.imbue(std::locale(out.getloc(), new boost::posix_time::time_facet(name.c_str())));
  out << boost::posix_time::microsec_clock::local_time();
  return out.str();
}

}  // namespace detail

void set_file_problem_handler(std::function<void(const std::string&)> handler) {
  detail::file_problems& all = detail::problems();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.handler = std::move(handler);
  if (!all.handler) all.waiting.clear();
}

// The rotating file of the log, written through a descriptor of its own.
//
// Files are named from the pattern's file name (detail::log_file_name) in
// the pattern's folder; the first record opens one, made 0640 with its
// folders 0750. A file is never opened through a symbolic link that is its
// own name (links among the folders are followed): the records are then
// lost, and the link is told once on the standard error and to the problem
// handler, until a file of its own can be made at the path. A record that
// would take a file holding some beyond the rotation size first closes it
// and hands it to the collector, which moves it into the old files' folder
// and keeps their number and size within bounds; so does the end of the
// output.
//
// At most once a second (on the probe's clock), and after a write that
// failed, the output looks at its path: a file removed (with its folder, by
// a person cleaning it) or replaced (by another tool's rotation, by a link)
// is left without being collected, and the path is opened anew at once,
// with a line saying so. Nothing goes on into a file nobody can read for
// longer than that second. A path that cannot be opened is tried again at
// most once a second. A record the file could not take whole (a full file
// system) is cut off it again through the descriptor; the records lost,
// whatever the cause, are counted and told in a line of their own before
// the first record written again.
class file_backend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
 public:
  static constexpr std::chrono::seconds kLook{1};

  file_backend(const boost::filesystem::path& pattern, std::string old_files,
               boost::shared_ptr<sinks::file::collector> collector, std::uintmax_t rotation_size)
      : folder_(boost::filesystem::absolute(pattern.parent_path())),
        pattern_(pattern.filename().string()),
        old_files_(std::move(old_files)),
        collector_(std::move(collector)),
        rotation_size_(rotation_size) {
    {
      std::lock_guard<std::mutex> lock(detail::probe_mutex());
      probe_ = detail::current_probe();
    }
    if (!probe_.now) probe_.now = [] { return std::chrono::steady_clock::now(); };
    if (!probe_.look)
      probe_.look = [](const char* path, struct stat* st) { return lstat(path, st); };
    // The numbers go on after those of the files kept.
    collector_->scan_for_files(sinks::file::scan_matching, pattern_, &counter_);
  }

  ~file_backend() {
    if (fd_ >= 0) {
      const bool ours = at_path();
      close_file();
      if (ours) collect();
    }
  }

  void consume(const logging::record_view& rec, const string_type& text) {
    const auto now = probe_.now();
    if (fd_ >= 0 && (!looked_ || now - *looked_ >= kLook || now < *looked_)) {
      looked_ = now;
      if (!at_path()) {
        // Left as it is; the path is opened anew at once: no retry.
        close_file();
        replaced_ = true;
        if (!open_file(now)) {
          ++lost_;
          return;
        }
      }
    }
    if (fd_ < 0) {
      if ((tried_ && now - *tried_ < kLook && now >= *tried_) || !open_file(now)) {
        ++lost_;
        return;
      }
    }
    if (replaced_) {
      if (!put(notice(rec, text, "The log was removed or replaced: written anew at " + name_))) {
        ++lost_;
        return;
      }
      replaced_ = false;
    }
    if (lost_ != 0) {
      if (!put(notice(rec, text,
                      std::to_string(lost_) + " records of the log could not be written"))) {
        ++lost_;
        return;
      }
      lost_ = 0;
    }
    if (!put(text)) ++lost_;
  }

 private:
  // Opens the path of the file with the next number (the same path while
  // the pattern has no number in it).
  bool open_file(std::chrono::steady_clock::time_point now) {
    tried_ = now;
    name_ = (folder_ / detail::log_file_name(pattern_, counter_)).string();
    platform::MakeFolders(folder_.string(), 0750);
    if (!old_files_.empty()) platform::MakeFolders(old_files_, 0750);
    fd_ = platform::OpenLogForAppend(name_);
    if (fd_ < 0) {
      struct stat st {};
      if (errno == ELOOP && lstat(name_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !link_told_) {
        link_told_ = true;
        detail::tell_file_problem("The log's path " + name_ +
                                  " is a symbolic link: nothing is written there until it is a "
                                  "file of its own");
      }
      return false;
    }
    ++counter_;
    link_told_ = false;
    struct stat st {};
    fstat(fd_, &st);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = static_cast<std::uintmax_t>(st.st_size);
    looked_ = now;
    return true;
  }

  void close_file() {
    close(fd_);
    fd_ = -1;
  }

  // True when the file at the path is the one open.
  bool at_path() const {
    struct stat st {};
    return probe_.look(name_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  // Hands the closed file at the path to the old files.
  void collect() {
    try {
      if (!old_files_.empty()) platform::MakeFolders(old_files_, 0750);
      collector_->store_file(name_);
    } catch (...) {
      // Left at its path: the next file goes on beside it.
    }
  }

  // Writes one line whole, after a rotation when it would take the file
  // beyond its size, or cuts what went of it off the file again: false when
  // it did not go whole.
  bool put(const string_type& text) {
    const std::uintmax_t length = text.size() + 1;
    if (fd_ >= 0 && size_ != 0 && size_ + length > rotation_size_) {
      const bool ours = at_path();
      close_file();
      if (ours) collect();
      if (!open_file(probe_.now())) return false;
    }
    if (fd_ < 0) return false;
    const std::string line = text + "\n";
    if (platform::AppendWhole(fd_, line)) {
      size_ += line.size();
      return true;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
    looked_.reset();  // the path is looked at before the next record
    return false;
  }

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

  const boost::filesystem::path folder_;
  const std::string pattern_;
  const std::string old_files_;
  const boost::shared_ptr<sinks::file::collector> collector_;
  const std::uintmax_t rotation_size_;
  detail::file_probe probe_;
  unsigned counter_ = 0;
  int fd_ = -1;
  std::string name_;         // the path of the file open or last tried
  std::uintmax_t size_ = 0;  // the file's size after its last whole line
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::optional<std::chrono::steady_clock::time_point> looked_;  // at the path, last
  std::optional<std::chrono::steady_clock::time_point> tried_;   // to open, last
  std::size_t lost_ = 0;
  bool replaced_ = false;   // the file was found removed or replaced, not yet told
  bool link_told_ = false;  // a link at the path was told, no file opened since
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
          active, old_files,
          sinks::file::make_collector(keywords::target = old_files, keywords::max_size = max_size,
                                      keywords::min_free_space = min_free_space),
          rotation_size);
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
      detail::deliver_file_problems();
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
    detail::deliver_file_problems();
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
