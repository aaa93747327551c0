#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/process/process.hpp"

namespace platform {
namespace process {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void ResetSignalsForExec() {
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &original, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int SetDefaultSignals(posix_spawnattr_t* attr) {
  short flags = 0;
  if (int error = posix_spawnattr_getflags(attr, &flags)) return error;
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal, the C library's two internal ones included: sigfillset
  // leaves those out, and posix_spawn ignores each signal it is not told to
  // reset, so the program would start with them ignored.
  std::memset(&all, 0xff, sizeof all);
  if (int error = posix_spawnattr_setsigmask(attr, &none)) return error;
  if (int error = posix_spawnattr_setsigdefault(attr, &all)) return error;
  return posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void CloseDescriptorsOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  const int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                       : 65536;
  for (int fd = 3; fd < last; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

namespace {

class LinuxProcessSystem : public ProcessSystem {
 public:
  pid_t Fork() override { return fork(); }

  void Exec(const std::string& path, const std::vector<std::string>& argv) override {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ResetSignalsForExec();
    CloseDescriptorsOnExec();
    execv(path.c_str(), args.data());
  }

  bool Kill(pid_t pid, int signal) override { return kill(pid, signal) == 0; }

  bool SetParentDeathSignal(int signal) override {
    return prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal)) == 0;
  }

  bool StartedByServiceManager() override {
    const char* id = getenv("INVOCATION_ID");
    return getppid() == 1 || (id != nullptr && *id != '\0');
  }

  RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
    RunResult result;
    if (argv.empty() || argv[0].empty()) return result;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    int ready[2];  // closed by exec: tells the parent whether the program started
    if (pipe2(ready, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return result;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    pid_t pid = fork();
    if (pid < 0) {
      for (int fd : {out[0], out[1], ready[0], ready[1]}) close(fd);
      return result;
    }
    if (pid == 0) {
      setpgid(0, 0);
      ResetSignalsForExec();
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
      }
      dup2(out[1], STDOUT_FILENO);
      CloseDescriptorsOnExec();
      execvp(args[0], args.data());
      char failed = 1;
      if (write(ready[1], &failed, 1) < 0) {
      }
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before a kill at the limit
    close(out[1]);
    close(ready[1]);
    char failed = 0;
    ssize_t n;
    do {
      n = read(ready[0], &failed, 1);
    } while (n < 0 && errno == EINTR);
    close(ready[0]);
    result.started = n != 1;

    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      n = read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (result.output.size() < kMaxOutput) {
        result.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                           kMaxOutput - result.output.size()));
      }
    }
    close(out[0]);
    if (result.timedOut) kill(-pid, SIGKILL);
    // After the output ended the program may still run: it is bounded too.
    int status = 0;
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      usleep(10000);
    }
    result.status = result.started ? status : 0;
    return result;
  }
};

std::mutex g_mutex;
ProcessSystem* g_override = nullptr;

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return result;
  result.softBefore = limit.rlim_cur;
  result.hard = limit.rlim_max;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      result.soft = limit.rlim_cur;
      return result;
    }
  }
  result.soft = limit.rlim_max;
  result.ok = true;
  return result;
}

unsigned long long OpenFileSoftLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

std::unique_ptr<ProcessSystem> MakeLinuxProcessSystem() { return std::make_unique<LinuxProcessSystem>(); }

ProcessSystem& Processes() {
  static LinuxProcessSystem linux_system;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_override != nullptr ? *g_override : linux_system;
}

void SetProcessSystemForTesting(ProcessSystem* system) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = system;
}

}  // namespace process
}  // namespace platform
