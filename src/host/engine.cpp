#include "host/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>

#include "base/qlog/qlog.hpp"
#include "base/util/login_log.hpp"
#include "base/util/string_utils.hpp"
#include "framework/kyapp.hpp"
#include "host/engine_options.hpp"
#include "host/engine_process.hpp"
#include "host/kyapphost.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "platform/paths.hpp"
#include "platform/process/process.hpp"

using namespace host;

namespace {

// Hand-over record between the first thread and the engine thread.
struct MainThreadRecord {
  int (*fn)(int, char**);
  int argc;
  char** argv;
  int result = 0;
  bool done = false;
  std::mutex mutex;
  std::condition_variable cv;
};

// The application's ordered close, bounded to ten seconds.
void CloseApplication(KyApp* app) {
  if (app == nullptr) return;
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  std::thread([app, state, finished] {
    app->Close(true);
    std::lock_guard<std::mutex> lock(state->first);
    *finished = true;
    state->second.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->first);
  state->second.wait_for(lock, std::chrono::seconds(10), [&] { return *finished; });
}

// The open application, and whether a terminating signal is closing it. The
// signal thread ends the process itself (exit code 1) once the close is
// done, so the start-up thread neither returns nor frees the application
// after such a close began.
std::mutex g_appMutex;
KyApp* g_app = nullptr;
bool g_signalClose = false;

void CloseOnSignal() {
  KyApp* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_appMutex);
    g_signalClose = true;
    app = g_app;
  }
  CloseApplication(app);
}

void PublishApplication(KyApp* app) {
  std::unique_lock<std::mutex> lock(g_appMutex);
  if (app == nullptr && g_signalClose) {
    // Wait for the signal thread to end the process.
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  g_app = app;
}

std::unique_ptr<CloudStartup>& InstalledCloudStartup() {
  static std::unique_ptr<CloudStartup> startup;
  return startup;
}

ApplicationFactory& InstalledApplicationFactory() {
  static ApplicationFactory factory;
  return factory;
}

}  // namespace

void SetCloudStartup(std::unique_ptr<CloudStartup> startup) {
  InstalledCloudStartup() = std::move(startup);
}

void SetApplicationFactory(ApplicationFactory factory) {
  InstalledApplicationFactory() = std::move(factory);
}

int KyRegionMain(int (*fn)(int, char**), int argc, char** argv) {
  if (fn == nullptr) return 0;
  auto record = std::make_shared<MainThreadRecord>();
  record->fn = fn;
  record->argc = argc;
  record->argv = argv;
  std::thread([record] {
    int result = record->fn(record->argc, record->argv);
    std::lock_guard<std::mutex> lock(record->mutex);
    record->result = result;
    record->done = true;
    record->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(record->mutex);
  while (!record->done) record->cv.wait_for(lock, std::chrono::seconds(1));
  return record->result;
}

int mac_main(int argc, char** argv) {
  const long pid = static_cast<long>(getpid());
  // 1-2: debug-log settings from host.xml, then the command line over them.
  Params params;
  init_log_config_from_xml(platform::SystemPath(kHostXml), params.log);
  ApplyDefaultLogFolders(params.log, getuid() == 0);
  parse_arguments(params, argc, argv);
  // The single-instance lock is taken before anything touches the log files
  // or the standard streams: a start refused the lock ends before its file
  // log could rotate the running engine's log away (the collector moves the
  // active file when the log closes) or its output could go into that
  // engine's zelvohost.out/.err, and it says why on the standard error it
  // was started with.
  if (!params.singleInstance) {
    std::fprintf(stderr, "[%ld] Aquiring the lock...\n", pid);
    std::fflush(stderr);
    int fd = AcquireSingleInstanceLock(platform::SystemPath(kLockFile));
    if (fd < 0) return kLockRefusedExit;
    std::fprintf(stderr, "[%ld] Lock aquired.\n", pid);
    std::fflush(stderr);
    Fd_lockfile.store(fd);
  }
  // 3-4
  K3HlpSetUnixIniFile(kHostIni);
  init_logging(static_cast<qlog::config>(params.log));
  // The log of logins sits beside the file log, with a rotation of its own
  // that the lines of strangers' sessions never reach.
  if (params.log.log_enabled &&
      qlog::severity_level_from_string(params.log.file_log_level) != qlog::no_log) {
    const std::string path = platform::SystemPath(expand_path(params.log.logfile_folder)) + "/" +
                             platform::kLoginLogName;
    if (!Logins().Open(path))
      QLOG_WARNING(qlog::default_logger())
          << "The log of logins cannot be opened: " << path << " (tried again at its next lines)";
    // Each log tells in the other that it cannot write at its path (the log
    // of logins tells the main log of its own).
    qlog::set_file_problem_handler(
        [](const std::string& text) { Logins().Write(qlog::warning, text); });
  }
  // The guests and their file transfers need descriptors: the soft limit
  // (1024 where the service manager sets none) goes up to the hard one.
  const platform::process::OpenFileLimit files = platform::process::RaiseOpenFileLimit();
  if (files.ok)
    QLOG_INFO(qlog::default_logger()) << "Open-file limit: " << files.soft << " (was "
                                      << files.softBefore << "; hard limit " << files.hard << ")";
  else
    QLOG_WARNING(qlog::default_logger())
        << "Open-file limit not raised: it stays " << files.soft << " (hard limit " << files.hard
        << ")";
  // 5
  SettleEngineDisplay(platform::SystemPath(kHostXml));
  // The watch lives as long as the process.
  static ConsoleWatch* watch = new ConsoleWatch(LoginFunction, LogoutFunction);
  (void)watch;
  std::fprintf(stderr, "Loginout setup succeeded\n");
  // 6: the engine's own output goes next to its log.
  if (params.log.log_enabled) {
    RedirectStandardStreams(platform::SystemPath(expand_path(params.log.logfile_folder)));
  }
  // 7: the console rule (the lock is held already).
  if (!params.singleInstance) {
    const std::string processUser = ProcessUserName();
    const std::optional<std::string> consoleUser = ConsoleUserName();
    if (!ConsoleRuleAllows(processUser, consoleUser)) {
      const std::string me = processUser.empty() ? std::string("?") : processUser;
      EndForConsoleChange(2, consoleUser ? "Console user is " + *consoleUser + ", not " + me
                                         : "No console user, and " + me + " is not root");
    }
  }
  // 8-9
  if (params.isGuiAgent) isGUIAgent.store(1);
  StartSignalThread(CloseOnSignal);
  // 10: the shared I/O service on its own thread.
  auto io = std::make_unique<boost::asio::io_context>();
  auto guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io->get_executor());
  std::thread service([&io] { io->run(); });
  // 11-13
  // The guest lines time out and cap connections on which no guest logged in.
  KtlTcpGuardGuestConnections(true);
  const ApplicationFactory& factory = InstalledApplicationFactory();
  std::unique_ptr<KyAppHost> app = factory ? factory(*io) : std::make_unique<KyAppHost>();
  app->GetKtl().SetKTLMaintananceTimer(static_cast<u16>(
      K3HlpGetPrivateProfileInt("KTL", "LumacastMaintananceTimerSeconds", 0)));
  app->SetKeepAliveTimer(static_cast<u16>(
      K3HlpGetPrivateProfileInt("KTL", "LumacastKeepAliveTimerSeconds", 0)));
  app->SetUrlResolveTimer(static_cast<u16>(
      K3HlpGetPrivateProfileInt("HOST", "LumacastServiceUrlResolveTimerSeconds", 0)));
  app->Open();
  PublishApplication(app.get());
  // 14
  struct stat st {};
  if (stat(platform::SystemPath(kHostXml).c_str(), &st) == 0) {
    std::fprintf(stderr, "%s found existing configuration\n", kProgram);
  } else if (app->AddDisplayOwnerToDefaultConfigAndSave() == 0) {
    std::fprintf(stderr, "%s adding display owner to config\n", kProgram);
  } else {
    std::fprintf(stderr, "%s failed adding display owner to config\n", kProgram);
  }
  // 15
  std::fprintf(stderr, "[%ld] %s eventloop starting...\n", pid, kProgram);
  QLOG_INFO(qlog::default_logger()) << "log active";
  QLOG_INFO(qlog::default_logger()) << "Host uses BOOST " << BOOST_LIB_VERSION;
  // 16-19, 21: the cloud controller, when the engine program brings one.
  CloudStartup* cloud = InstalledCloudStartup().get();
  const bool cloud_started = cloud == nullptr || cloud->Start(*app, *io);
  // The portal line and the portal connection, from the application's
  // portal settings.
  if (cloud_started) app->StartPortalConnection();
  // 20-22
  std::fprintf(stdout, "%s now executing\n", kProgram);
  std::fflush(stdout);
  std::fflush(stderr);
  if (cloud_started) app->Exec();

  std::fprintf(stderr, "%s eventloop stopped. closing.\n", kProgram);
  std::fprintf(stderr, "%s closed\n", kProgram);
  PublishApplication(nullptr);
  int fd = Fd_lockfile.exchange(-1);
  if (fd != -1) close(fd);
  app.reset();
  if (cloud != nullptr) cloud->Stop();
  guard.reset();
  io->stop();
  service.join();
  Logins().Close();
  return cloud_started ? 0 : 1;
}
