#include "host/engine_process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "base/util/login_log.hpp"
#include "platform/identity/identity.hpp"
#include "platform/socket_files.hpp"

namespace host {

std::atomic<int> Fd_lockfile{-1};
std::atomic<int> isGUIAgent{0};

namespace {

// Creates the missing folders of `path`, owner-only.
void MakeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void PerrorWith(const char* what, int error) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
  std::fflush(stderr);
}

// Accounts of display managers: a display they own shows the login window.
constexpr std::array<const char*, 6> kGreeters = {"gdm", "Debian-gdm", "lightdm",
                                                  "sddm", "greeter", "nodm"};

}  // namespace

int AcquireSingleInstanceLock(const std::string& path) {
  const std::string folder = ParentOf(path);
  MakeFolders(folder);
  const std::string ending = "; this engine ends (exit " + std::to_string(kLockRefusedExit) + ")";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    std::string why = std::string("zelvohost get lock: cannot open the single-instance lock ") +
                      path + ": " + std::strerror(error);
    // The lock's folder is root's: a user's engine needs a root of its own.
    if (geteuid() != 0 && (error == EACCES || error == EPERM || error == ENOENT)) {
      why += " (only root may make or open it: run the engine as root, or set ZELVO_ROOT to a "
             "folder of your own)";
    }
    std::fprintf(stderr, "%s%s\n", why.c_str(), ending.c_str());
    std::fflush(stderr);
    return -1;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      struct flock holder {};
      holder.l_type = F_WRLCK;
      holder.l_whence = SEEK_SET;
      // The holder, unless it let go in the meantime.
      const bool found = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
      const std::string who =
          found ? "process " + std::to_string(holder.l_pid) + " holds" : "a process held";
      std::fprintf(stderr, "zelvohost locked: another engine is running (%s the single-instance "
                   "lock %s)%s\n", who.c_str(), path.c_str(), ending.c_str());
    } else {
      std::fprintf(stderr, "zelvohost locked: cannot lock the single-instance lock %s: %s%s\n",
                   path.c_str(), std::strerror(error), ending.c_str());
    }
    std::fflush(stderr);
    close(fd);
    return -1;
  }
  return fd;
}

void ReleaseSingleInstanceLock(int fd) {
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &lock) != 0) PerrorWith("zelvohost release lock", errno);
}

std::optional<std::string> ConsoleUserName() {
  auto& ids = platform::identity::Identity();
  std::optional<uint32_t> owner = ids.DisplayOwner();
  if (!owner) return std::nullopt;
  if (*owner == 0) return std::string("loginwindow");
  auto user = ids.FindUserById(*owner);
  if (!user) return std::nullopt;
  for (const char* greeter : kGreeters) {
    if (user->name == greeter) return std::string("loginwindow");
  }
  return user->name;
}

std::string ProcessUserName() {
  auto user = platform::identity::Identity().FindUserById(getuid());
  return user ? user->name : std::string();
}

bool ConsoleRuleAllows(const std::string& processUser,
                       const std::optional<std::string>& consoleUser) {
  if (!consoleUser) return processUser == "root";
  return *consoleUser == processUser || (processUser == "root" && *consoleUser == "loginwindow");
}

struct ConsoleWatch::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

ConsoleWatch::ConsoleWatch(std::function<void(const std::string&)> login,
                           std::function<void()> logout)
    : state_(std::make_shared<State>()) {
  // The user at start is taken here, so a change right after construction counts.
  thread_ = std::thread([state = state_, last = ConsoleUserName(), login = std::move(login),
                         logout = std::move(logout)]() mutable {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->stop; })) return;
      }
      std::optional<std::string> now = ConsoleUserName();
      if (now == last) continue;
      last = now;
      if (now) {
        login(*now);
      } else {
        logout();
      }
    }
  });
}

ConsoleWatch::~ConsoleWatch() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->cv.notify_all();
  thread_.join();
}

void EndForConsoleChange(int code, const std::string& reason) {
  const std::string line = reason + " on display " + platform::identity::EngineDisplay() +
                           ": the engine ends (exit " + std::to_string(code) + ")";
  QLOG_WARNING(qlog::default_logger()) << line;
  // The daemon logs the reason after this process has ended. Only root can
  // write the run folder; an engine started by hand without it leaves none.
  const std::string note = platform::SystemPath(platform::kConsoleChangeNote);
  int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
    }
    close(fd);
  }
  Logins().Close();
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(code);
}

void LoginFunction(const std::string& user) {
  std::string name = user.size() < 80 ? user : std::string();
  std::fprintf(stderr, "[%ld] Login %s detected\n", static_cast<long>(getpid()), name.c_str());
  std::fflush(stderr);
  if (isGUIAgent.load() != 0 || name != "loginwindow") {
    EndForConsoleChange(1, "Console user changed to " + (name.empty() ? std::string("?") : name));
  }
}

void LogoutFunction() {
  std::fprintf(stderr, "Logout detected\n");
  EndForConsoleChange(1, "Console user logged out");
}

void RedirectStandardStreams(const std::string& folder) {
  MakeFolders(folder);
  const struct {
    const char* name;
    int target;
    const char* report;
  } streams[] = {{"zelvohost.out", 1, "Cannot redirect stdout to %s.\n"},
                 {"zelvohost.err", 2, "Cannot redirect stderr to %s.\n"}};
  for (const auto& s : streams) {
    std::string path = folder + "/" + s.name;
    std::fflush(s.target == 1 ? stdout : stderr);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, s.target) < 0) std::fprintf(stderr, s.report, path.c_str());
    if (fd >= 0) close(fd);
  }
  std::fflush(stderr);
}

std::size_t FormatSignalLine(char* out, std::size_t room, int sig) {
  std::size_t n = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0' && n + 1 < room; ++text) out[n++] = *text;
  };
  put(kProgram);
  put(" caught signal ");
  char digits[12];
  std::size_t d = 0;
  // Negative numbers are counted down from zero, so the lowest one fits too.
  long value = sig;
  const bool negative = value < 0;
  if (negative) value = -value;
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative) digits[d++] = '-';
  while (d > 0 && n + 1 < room) out[n++] = digits[--d];
  put(". Exiting.\n");
  if (room > 0) out[n] = '\0';
  return n;
}

namespace {

// Runs on the crashing thread: only async-signal-safe calls from here on.
void SegvHandler(int sig) {
  char text[64];
  const std::size_t n = FormatSignalLine(text, sizeof text, sig);
  if (write(2, text, n) < 0) {
  }
  _exit(1);
}

sigset_t TerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BoundMallocArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void BlockTerminatingSignals() {
  sigset_t set = TerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(std::function<void()> close) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction segv {};
  segv.sa_handler = SegvHandler;
  sigaction(SIGSEGV, &segv, nullptr);

  sigset_t set = TerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, close = std::move(close)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    std::fprintf(stderr, "%s caught signal %d. Exiting.\n", kProgram, sig);
    std::fflush(stderr);
    if (close) close();
    // The counts of repeated login lines still in their windows are told.
    Logins().Close();
    // The process ends without the destructors that would remove the local
    // socket files it made (the agent's among them).
    platform::socketfiles::RemoveAll();
    int fd = Fd_lockfile.load();
    if (fd != -1) ReleaseSingleInstanceLock(fd);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }).detach();
}

}  // namespace host

