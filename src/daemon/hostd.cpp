#include "daemon/hostd.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/program_options.hpp>

#include "base/util/log_text.hpp"
#include "daemon/hostmonitor_server.hpp"
#include "platform/paths.hpp"
#include "platform/process/process.hpp"

namespace hostd {

namespace po = boost::program_options;
using platform::process::Processes;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kIdentity = "zelvohostd";
constexpr const char* kLockFolder = platform::kRunFolder;
constexpr const char* kLockFile = platform::kDaemonLock;
constexpr const char* kEngineProgram = "/usr/sbin/zelvohost";
constexpr const char* kCABundle = platform::kDaemonCaBundle;
constexpr unsigned kMaxRestarts = 10;
constexpr unsigned kRestartPeriod = 180;  // seconds
constexpr std::chrono::seconds kStarterWait{30};
constexpr std::chrono::seconds kGoAheadWait{20};
constexpr std::chrono::milliseconds kRestartPause{1000};
constexpr std::chrono::milliseconds kMaxRestartPause{60000};

// The pause before an ended engine is started again. The environment
// variable ZELVOHOSTD_RESTART_PAUSE_MS (0 to 60000) shortens or lengthens it,
// for runs that end the engine many times on purpose; anything else keeps
// the default.
std::chrono::milliseconds RestartPause() {
  const char* text = getenv("ZELVOHOSTD_RESTART_PAUSE_MS");
  if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return kRestartPause;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > static_cast<unsigned long long>(kMaxRestartPause.count()))
    return kRestartPause;
  return std::chrono::milliseconds(value);
}

// Every signal the processes of the chain react to is blocked in every
// thread and taken by the main loops with sigtimedwait: no code runs inside
// a signal handler, and the loops do the logging.
const int kHandledSignals[] = {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGINT};

void BlockHandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) {
    signal(s, SIG_DFL);  // an inherited "ignore" would discard them
    sigaddset(&set, s);
  }
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The next handled signal, or 0 when the deadline passed first.
int WaitSignal(std::optional<SteadyClock::time_point> deadline) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals) sigaddset(&set, s);
  for (;;) {
    int sig;
    if (deadline) {
      auto left = *deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return 0;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&set, nullptr, &ts);
    } else {
      sig = sigwaitinfo(&set, nullptr);
    }
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

// The exit code of a process that ended, -1 when a signal ended it; nothing
// while it still runs.
// The child's exit code (-1 for any other end), and how it ended in `how`.
std::optional<int> Reap(pid_t pid, std::string* how = nullptr) {
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == 0) return std::nullopt;
  if (w < 0) {
    if (how != nullptr) *how = std::string("not waited for: ") + strerror(errno);
    return -1;
  }
  if (how != nullptr) *how = EndOfProcess(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mkdir -p with mode 0755 for every missing folder.
void MakeFolders(const std::string& path) {
  for (std::size_t s = path.find('/', 1); s != std::string::npos; s = path.find('/', s + 1)) {
    mkdir(path.substr(0, s).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

void RedirectStandardStreams() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (in > STDERR_FILENO) close(in);
  if (out > STDERR_FILENO) close(out);
}

qlog::severity_level SeverityOf(int priority) {
  if (priority <= LOG_ERR) return qlog::error;
  if (priority == LOG_WARNING) return qlog::warning;
  return qlog::info;
}

// Appends one line in the file log's own layout to the active file of
// `file`, which a worker may have open as well (both append). The file is
// opened for this line alone: kept open, a worker's rotation would leave it
// writing into a collected file, and the next worker would inherit it.
void AppendToFileLog(const LogConfig& file, qlog::severity_level level, const char* text) {
  if (file.file_log_level == qlog::no_log || level < file.file_log_level) return;
  const std::string path = platform::SystemPath(file.logfile_name);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeFolders(path.substr(0, slash), 0750);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local {};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char line[768];
  const int n = std::snprintf(line, sizeof line, "[0x%016lx] [%s.%06ld] [%s] [default] [hostd.cpp Watchdog] %s\n",
                              static_cast<unsigned long>(pthread_self()), stamp, now.tv_nsec / 1000,
                              qlog::severity_level_to_string(level).c_str(), text);
  if (n > 0 && write(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1)) < 0) {
  }
  close(fd);
}

// A line about the engine's life for both syslog (which a machine may lack)
// and the daemon's file log. The worker has the file log open; the watchdog
// (`file` set) has none of its own and appends to the file itself.
void Note(const LogConfig* file, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Note(const LogConfig* file, int priority, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  if (file != nullptr) {
    AppendToFileLog(*file, SeverityOf(priority), text);
  } else {
    QLOG(qlog::default_logger(), SeverityOf(priority)) << text;
  }
}

// The line an engine left in the run folder when it ended for a change of
// the console (who, which display), logged at warning level; the note is
// removed either way, so that the next engine starts without one.
void NoteConsoleChange(pid_t engine) {
  const std::string path = platform::SystemPath(platform::kConsoleChangeNote);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  unlink(path.c_str());
  if (fd < 0) return;
  char text[400];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  Note(nullptr, LOG_WARNING, "The engine (%d) ended for a console change: %s", engine,
       LogText(std::string_view(text, static_cast<std::size_t>(n)), 400).c_str());
}

// Why an engine ended with kEngineLockedExit: the single-instance lock, and
// the process that holds it now (another engine, one started by hand or by
// another daemon) when there is one. The lock is only looked at: it is
// neither made nor taken here.
void NoteLockRefused(pid_t engine) {
  const std::string path = platform::SystemPath(platform::kEngineLock);
  pid_t holder = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) holder = lock.l_pid;
    close(fd);
  }
  if (holder > 0) {
    Note(nullptr, LOG_ERR,
         "The engine (%d) ended (exit status %d): another engine runs - process %d holds the "
         "single-instance lock %s",
         engine, kEngineLockedExit, holder, path.c_str());
  } else {
    Note(nullptr, LOG_ERR,
         "The engine (%d) ended (exit status %d): it could not take the single-instance lock %s "
         "(another engine held it, or the lock could not be opened)",
         engine, kEngineLockedExit, path.c_str());
  }
}

// Writes the worker's process id to the run folder, whole (through a
// rename) and readable by root alone, so that a signal meant for this
// daemon's worker finds it even when other daemons run beside it.
void RecordWorker(pid_t worker) {
  MakeFolders(platform::SystemPath(kLockFolder));
  const std::string path = platform::SystemPath(platform::kDaemonWorkerPid);
  const std::string temporary = path + "." + std::to_string(worker);
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Note(nullptr, LOG_WARNING, "Unable to record the worker in %s: %s", path.c_str(), strerror(errno));
    return;
  }
  const std::string text = std::to_string(worker) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    Note(nullptr, LOG_WARNING, "Unable to record the worker in %s: %s", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
  }
}

// Removes the record of the worker while it still names `worker`: a worker
// that ended leaves no id behind that a new process could take over.
void ForgetWorker(pid_t worker) {
  const std::string path = platform::SystemPath(platform::kDaemonWorkerPid);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char text[24];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  text[n] = '\0';
  if (std::to_string(worker) + "\n" == text) unlink(path.c_str());
}

// The worker: starts the engine, serves the host-monitor socket and waits
// for the engine to end. Its exit code: 0 when the engine exited with 0 or a
// stop was requested, 2 when the engine found another user at the console,
// 1 for any other end. `parentPid` gets the go-ahead once the socket is
// served: the watchdog, or -1 when nobody waits for it.
int Worker(const Params& params, pid_t parentPid) {
  if (getenv("XAUTHLOCALHOSTNAME") == nullptr) setenv("XAUTHLOCALHOSTNAME", "localhost", 1);
  if (getenv("HOME") == nullptr) setenv("HOME", "/root", 1);
  if (qlog::configure(params.logConfig, true)) {
    syslog(LOG_ERR, "Unable to start internal log");
    _exit(1);
  }
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    syslog(LOG_ERR, "Failed to initialize cURL library");
    return 1;
  }
  const pid_t worker = getpid();
  const std::string program = platform::SystemPath(kEngineProgram);
  unlink(platform::SystemPath(platform::kConsoleChangeNote).c_str());
  const pid_t engine = Processes().Fork();
  if (engine < 0) return 1;
  if (engine == 0) {
    // The engine never outlives its worker.
    Processes().SetParentDeathSignal(SIGKILL);
    if (getppid() != worker) _exit(1);
    Processes().Exec(program, {program});
    syslog(LOG_ERR, "Failed to exec zelvohost");
    _exit(1);
  }
  RecordWorker(worker);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  hostmonitor::HostMonitorServer::setCABundlePath(platform::SystemPath(kCABundle));
  std::optional<hostmonitor::HostMonitorServer> server;
  server.emplace(io);
  server->setEnginePid(engine);
  std::thread runner([&io] { io.run(); });
  bool serving = true;
  try {
    server->initialize();
  } catch (const std::exception& e) {
    Note(nullptr, LOG_ERR, "Unable to open the host-monitor socket: %s", e.what());
    serving = false;
  }

  bool running = false;  // a stop was requested
  std::optional<int> status;
  if (!serving) {
    Processes().Kill(engine, SIGKILL);
  } else if (parentPid > 1 && !Processes().Kill(parentPid, SIGUSR1)) {
    syslog(LOG_ALERT, "kill error %d - %s", errno, strerror(errno));
  }
  std::string ended;
  while (!(status = Reap(engine, &ended))) {
    switch (WaitSignal(std::nullopt)) {
      case SIGUSR2:
        Note(nullptr, LOG_INFO, "Restart requested: stopping the engine (%d)", engine);
        Processes().Kill(engine, SIGKILL);
        break;
      case SIGTERM:
      case SIGINT:
        Note(nullptr, LOG_INFO, "Termination requested: stopping the engine (%d)", engine);
        running = true;
        Processes().Kill(engine, SIGTERM);
        break;
      default:
        break;
    }
  }
  if (!running && *status == kEngineLockedExit) {
    NoteLockRefused(engine);
  } else if (!running && *status != 0) {
    Note(nullptr, LOG_ERR, "The engine (%d) died: %s", engine, ended.c_str());
  }
  Note(nullptr, LOG_INFO, "Exiting with status %d", *status);
  server.reset();
  if (!running) NoteConsoleChange(engine);
  work.reset();
  io.stop();
  runner.join();
  curl_global_cleanup();
  ForgetWorker(worker);
  if (!serving) return 1;
  if (*status == 0 || running) return 0;
  return *status == kConsoleBusyExit ? kConsoleBusyExit : 1;
}

// The starter waits for the go-ahead that the watchdog forwards.
int Starter(pid_t watchdog) {
  const auto deadline = SteadyClock::now() + kStarterWait;
  for (;;) {
    switch (WaitSignal(deadline)) {
      case SIGUSR1:
        return 0;
      case SIGCHLD:
        if (Reap(watchdog)) return 1;
        break;
      case 0:
        syslog(LOG_ALERT, "Child process (%d) failed to start in time", watchdog);
        return 1;
      default:
        break;
    }
  }
}

int Watchdog(const Params& params, pid_t starter, int lockFd) {
  RestartMonitor monitor(kMaxRestarts, kRestartPeriod);
  ConsoleBusyBackoff backoff;
  const std::chrono::milliseconds restartPause = RestartPause();
  bool stop = false;
  const pid_t self = getpid();
  while (!stop) {
    const pid_t worker = Processes().Fork();
    if (worker < 0) {
      syslog(LOG_ERR, "Unable to fork watchdog, code=%d (%s)", errno, strerror(errno));
      _exit(1);
    }
    if (worker == 0) {
      // Its own process group, which its engine joins: the watchdog can end
      // whatever a dead worker left behind, and nothing else.
      setpgid(0, 0);
      // A watchdog that dies (a crash included) stops its worker, and with it
      // the engine, like a termination request.
      Processes().SetParentDeathSignal(SIGTERM);
      if (getppid() != self) _exit(1);
      _exit(Worker(params, self));
    }
    setpgid(worker, worker);
    std::optional<SteadyClock::time_point> goAhead = SteadyClock::now() + kGoAheadWait;
    std::optional<int> code;
    while (!(code = Reap(worker))) {
      switch (WaitSignal(goAhead)) {
        case SIGUSR1:
          goAhead.reset();
          if (starter != -1) {
            Processes().Kill(starter, SIGUSR1);
            starter = -1;
          }
          break;
        case SIGTERM:
        case SIGINT:
          Note(&params.logConfig, LOG_INFO, "Termination requested");
          stop = true;
          Processes().Kill(worker, SIGTERM);
          break;
        case 0:
          goAhead.reset();
          Note(&params.logConfig, LOG_ALERT, "Child process (%d) failed to start in time", worker);
          Processes().Kill(worker, SIGTERM);
          if (starter != -1) {
            Processes().Kill(-worker, SIGKILL);
            _exit(1);
          }
          break;
        default:
          break;
      }
    }
    // Anything the worker's engine left behind: the worker's own group only.
    Processes().Kill(-worker, SIGKILL);
    ForgetWorker(worker);  // a worker that was killed could not
    if (*code == 0) {
      Note(&params.logConfig, LOG_INFO, "Child exited normally");
      break;
    }
    if (stop) break;
    std::chrono::milliseconds pause = restartPause;
    if (*code == kConsoleBusyExit) {
      // Another user at the console: retried later without counting, so a
      // login does not use up the restarts.
      const std::chrono::seconds backoffPause = backoff.next();
      pause = backoffPause;
      Note(&params.logConfig, LOG_INFO, "Console in use by another user - restart in %d s", static_cast<int>(backoffPause.count()));
    } else {
      backoff.reset();
      if (monitor.restart_limit_reached()) {
        Note(&params.logConfig, LOG_INFO, "Child died - maximum restart limit reached; child will not be restarted");
        break;
      }
    }
    const auto until = SteadyClock::now() + pause;
    for (int sig; !stop && (sig = WaitSignal(until)) != 0;) {
      if (sig == SIGTERM || sig == SIGINT) {
        Note(&params.logConfig, LOG_INFO, "Termination requested");
        stop = true;
      }
    }
    if (stop) break;
    Note(&params.logConfig, LOG_INFO, "Child died - try restart");
  }
  if (lockFd != -1) flock(lockFd, LOCK_UN | LOCK_NB);
  return 0;
}

// The option names; those with a value for use without one carry it.
const std::pair<const char*, const char*> kLongOptions[] = {
    {"daemon", "true"},        {"global-log-level", "trace"},  {"console-log-level", "trace"},
    {"file-log-level", "info"}, {"syslog-log-level", "trace"},  {"modules-log-level", nullptr},
    {"logfile-folder", nullptr}, {"logfile-old-logs-folder", nullptr}, {"logfile-rotation-size", nullptr},
    {"logfile-max-size", nullptr}, {"logfile-min-free-space", nullptr}, {"help", nullptr},
};

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// An option with a value for use without one takes a value only when it is
// attached: standing alone it gets its implicit value written onto it, so
// that the next word stays a word of its own.
std::vector<std::string> AttachImplicitValues(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (Lower(arg) == "-d") {
      arg += "true";
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.find('=') == std::string::npos) {
      const std::string name = Lower(arg.substr(2));
      const char* implicit = nullptr;
      int matches = 0;
      for (const auto& [option, value] : kLongOptions) {
        if (name == option) {
          matches = 1;
          implicit = value;
          break;
        }
        if (std::string(option).compare(0, name.size(), name) == 0) {
          ++matches;
          implicit = value;
        }
      }
      if (matches == 1 && implicit != nullptr) arg += std::string("=") + implicit;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace

LogConfig::LogConfig() = default;

std::pair<std::string, qlog::severity_level> LogConfig::parse_log_config_key_value(const std::string& entry) {
  return qlog::parse_module_level(entry);
}

void LogConfig::parse_log_config_params() {
  global_log_level = qlog::severity_level_from_string(global_level);
  console_log_level = qlog::severity_level_from_string(console_level);
  file_log_level = qlog::severity_level_from_string(file_level);
  syslog_log_level = qlog::severity_level_from_string(syslog_level);
  for (const std::string& entry : module_entries) modules.push_back(parse_log_config_key_value(entry));
  logfile_name = logfile_folder + "/" + logfile_file_name;
}

ParseOutcome parse_arguments(Params& params, int argc, char** argv, std::ostream& out) {
  Params parsed;
  LogConfig& lc = parsed.logConfig;
  po::options_description desc("Options", 80, 40);
  desc.add_options()
      ("daemon,d", po::value<bool>(&parsed.daemon)->default_value(true)->implicit_value(true), "Daemonize")
      ("global-log-level", po::value<std::string>(&lc.global_level)->default_value("trace")->implicit_value("trace"),
       "It specifies which level is used across all loggers. If a logger has a higher level, then that level is used")
      ("console-log-level",
       po::value<std::string>(&lc.console_level)->default_value("no_log")->implicit_value("trace"),
       "Level for console logging")
      ("file-log-level", po::value<std::string>(&lc.file_level)->default_value("info")->implicit_value("info"),
       "Level for logging to file")
      ("syslog-log-level",
       po::value<std::string>(&lc.syslog_level)->default_value("no_log")->implicit_value("trace"),
       "Level for system logging")
      ("modules-log-level", po::value<std::vector<std::string>>(&lc.module_entries)->composing(),
       "Modules log levels; arg: module[=log_level] ")
      ("logfile-folder", po::value<std::string>(&lc.logfile_folder)->default_value(platform::kLogFolder),
       "Folder where the application logs")
      ("logfile-old-logs-folder",
       po::value<std::string>(&lc.logfile_folder_old)->default_value(std::string(platform::kLogFolder) + "/zelvo_host_daemon_old"),
       "Folder where old log files are stored")
      ("logfile-rotation-size", po::value<std::uint32_t>(&lc.logfile_rotation_size),
       "Maximum size of log file. The file is rotated at this size")
      ("logfile-max-size", po::value<std::uint32_t>(&lc.logfile_max_size), "Maximum size of all log files")
      ("logfile-min-free-space", po::value<std::uint32_t>(&lc.logfile_min_free_space),
       "Minimum free space needed to create log file")
      ("help", "List program options");
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(AttachImplicitValues(argc, argv))
                  .options(desc)
                  .style(po::command_line_style::default_style | po::command_line_style::case_insensitive)
                  .run(),
              vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    QLOG_ERROR(qlog::default_logger()) << "program options parse error: " << e.what();
    out << "program options parse error: " << e.what() << "\n";
    params = Params{};
    return ParseOutcome::Error;
  }
  lc.parse_log_config_params();
  params = parsed;
  if (vm.count("help") != 0) {
    out << desc << "\n"
        << "Log levels:\n"
        << "\tno_log - disable logging\n\tcritical\n\terror\n\twarning\n\tinfo\n\tdebug\n\ttrace\n";
    return ParseOutcome::Help;
  }
  return ParseOutcome::Ok;
}

RestartMonitor::RestartMonitor(unsigned maxRestarts, unsigned period, Clock clock)
    : maxRestarts_(maxRestarts), period_(period), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
      }
      return static_cast<std::int64_t>(now);
    };
  }
}

bool RestartMonitor::restart_limit_reached() {
  const std::int64_t now = clock_();
  // An entry exactly `period` old still counts; one in the future (the
  // clock was set back) stays as well.
  while (!history_.empty() && now - history_.front() > static_cast<std::int64_t>(period_)) history_.pop_front();
  history_.push_back(now);
  return history_.size() > maxRestarts_;
}

std::chrono::seconds ConsoleBusyBackoff::next() {
  current_ = current_.count() == 0 ? kFirst : std::min(current_ * 2, kMax);
  return current_;
}

int Main(int argc, char** argv) {
  qlog::disable_logging();
  Params params;
  if (parse_arguments(params, argc, argv, std::cout) == ParseOutcome::Help) return 0;
  openlog(kIdentity, LOG_PID | LOG_CONS | LOG_PERROR, LOG_LOCAL5);
  syslog(LOG_INFO, "Starting %s ...", kIdentity);
  BlockHandledSignals();
  // In the foreground nobody waits for the go-ahead: the parent is the
  // user's shell or script, which the signal would end.
  if (!params.daemon) return Worker(params, -1);

  MakeFolders(platform::SystemPath(kLockFolder));
  if (Processes().StartedByServiceManager()) return Watchdog(params, -1, -1);

  const std::string lockPath = platform::SystemPath(kLockFile);
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lockFd < 0) {
    syslog(LOG_ERR, "Unable to create lock file %s, code=%d (%s)", lockPath.c_str(), errno, strerror(errno));
    return 1;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    syslog(LOG_ERR, "Unable to lock file %s, code=%d (%s)", lockPath.c_str(), errno, strerror(errno));
    return 1;
  }
  const pid_t starter = getpid();
  const pid_t watchdog = Processes().Fork();
  if (watchdog < 0) {
    syslog(LOG_ERR, "Unable to fork daemon, code=%d (%s)", errno, strerror(errno));
    return 1;
  }
  if (watchdog > 0) return Starter(watchdog);

  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  if (setsid() < 0) {
    syslog(LOG_ERR, "Unable to create a new session, code %d (%s)", errno, strerror(errno));
    return 1;
  }
  if (chdir("/") != 0) {
    syslog(LOG_ERR, "Unable to change directory to %s, code %d (%s)", "/", errno, strerror(errno));
    _exit(1);
  }
  RedirectStandardStreams();
  return Watchdog(params, starter, lockFd);
}

std::string EndOfProcess(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    const char* name = sigabbrev_np(signal);
    return std::string("killed by signal ") + (name != nullptr ? "SIG" + std::string(name) : "?") +
           " (" + std::to_string(signal) + ")" + (WCOREDUMP(waitStatus) ? ", core dumped" : "");
  }
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace hostd
