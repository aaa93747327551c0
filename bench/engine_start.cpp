// Time to a guest-ready listener: the real zelvohost on a private Xvfb,
// reached by the test guest, which starts once the engine's TCP line takes
// connections, calls the host's listening session and sends its init
// record. Three figures, each printed with the figure of the previous form
// (the open waited for the public names' registrations before it put up the
// first listening session):
//   - engine start: from starting zelvohost until the guest has the host's
//     init record (the time until the line took connections is a counter;
//     the guest's own start, about a second, is part of the figure);
//   - engine start with a held UDP port: the same, with a UDP profile
//     beside the TCP one whose port another socket holds (the engine tries
//     it again later; the previous form retried its bind on the start);
//   - daemon restart: zelvohostd runs the engine; from killing the engine
//     (SIGKILL) until a guest has the init record of the engine the daemon
//     started again (its default pause before a restart included).
//
//   bench_engine_start [--engine PATH] [Google Benchmark options]
//
// --engine runs another zelvohost program (an older build, say). Runs as
// root (the engine works on the display as root). Everything it starts is
// ended before it returns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "child_process.hpp"

namespace {

using testpeers::ChildProcess;
using Clock = std::chrono::steady_clock;

// What the previous form took here (release build of the engine, the
// guest starting as soon as the line took connections, the line taking
// connections after 0.8 s), and what was reported for it elsewhere.
constexpr const char* kPreviousStart = "previous form: 4.8 s here (reported: about 30 s)";
constexpr const char* kPreviousRestart = "previous form: 5.9 s here (reported: about 29 s)";
constexpr const char* kPreviousHeldUdp =
    "previous form: the start waited for 29 one-second bind retries (reported: about 29 s more)";

std::string g_engine = ZELVOHOST_PATH;
std::string g_display;  // the Xvfb display number

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Eventually(const std::function<bool()>& done, double limit_s = 120) {
  const auto start = Clock::now();
  while (!done()) {
    if (SecondsSince(start) > limit_s) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::uint16_t FreePort() { return testports::FreeLoopbackPort(); }

bool CanConnect(std::uint16_t port) { return testports::Accepting(port); }

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return std::string(name).substr(0, 31);
}

// A file's text; a /proc file of a process that ends while it is read
// gives what was read.
std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// A root for the engine (and a guest root inside it): the random devices,
// the X socket, and host.xml with one TCP profile on a free port (and a UDP
// profile on `udpPort` when not 0).
struct Root {
  explicit Root(std::uint16_t udpPort = 0) {
    char pattern[] = "/tmp/zhstart.XXXXXX";
    path = mkdtemp(pattern);
    port = FreePort();
    const std::string host = path + "/etc/zelvo";
    ok = Run("mkdir -p '" + host + "' '" + path + "/tmp/.X11-unix' '" + path + "/dev' '" + path +
             "/guest/dev' '" + path + "/usr/sbin' '" + path + "/var/log'") &&
         Run("ln -s /dev/random /dev/urandom '" + path + "/dev/' && ln -s /dev/random " +
             "/dev/urandom '" + path + "/guest/dev/'") &&
         link(("/tmp/.X11-unix/X" + g_display).c_str(),
              (path + "/tmp/.X11-unix/X" + g_display).c_str()) == 0 &&
         symlink(g_engine.c_str(), (path + "/usr/sbin/zelvohost").c_str()) == 0;
    const std::string p = std::to_string(port);
    std::ofstream(host + "/host.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<zelvohost><configuration>"
           "<local_configuration><host_computer><communication><profiles>"
           "<tcp profile_name=\"T\" receiveport=\""
        << p << "\" sendport=\"" << p
        << "\" profile_enable=\"1\"/>"
        << (udpPort == 0 ? std::string()
                         : "<udp profile_name=\"U\" receiveport=\"" + std::to_string(udpPort) +
                               "\" sendport=\"" + std::to_string(udpPort) +
                               "\" profile_enable=\"1\"/>")
        << "</profiles></communication></host_computer>"
           "</local_configuration></configuration></zelvohost>\n";
  }
  ~Root() { Run("rm -rf '" + path + "'"); }
  std::vector<std::string> Environment() const {
    return {"ZELVO_ROOT=" + path, "HOME=/home/zhtest", "DISPLAY=:" + g_display,
            "KY_DISPLAY=:" + g_display, "ASAN_OPTIONS=detect_leaks=0"};
  }

  std::string path;
  std::uint16_t port = 0;
  bool ok = false;
};

// Once the port takes connections, a guest calls the host and sends its
// init record; a guest whose call is not answered is followed by another.
// True when a guest got the host's init record.
bool GuestGetsIn(const Root& root, double* listening = nullptr, Clock::time_point start = {}) {
  if (!Eventually([&] { return CanConnect(root.port); })) return false;
  if (listening != nullptr) *listening = SecondsSince(start);
  for (int attempt = 0; attempt < 5; ++attempt) {
    ChildProcess guest(
        {ZELVO_TEST_GUEST, "--call", std::to_string(root.port), "--host", HostName()},
        {"ZELVO_ROOT=" + root.path + "/guest", "ASAN_OPTIONS=detect_leaks=0"});
    if (!guest.WaitForOutput("READY\n", std::chrono::seconds(60))) continue;
    guest.Send("CALL");
    if (!guest.WaitForOutput("OPEN", std::chrono::seconds(60)) ||
        guest.output().find("OPENERR") != std::string::npos)
      continue;
    guest.Send("DISPATCH 6");
    if (!guest.WaitForOutput("STREAM ", std::chrono::seconds(60))) continue;
    guest.Send("INIT 2 2100000 800 0x48");
    if (guest.WaitForOutput("RECV 0e", std::chrono::seconds(60))) return true;
  }
  return false;
}

// A UDP socket on a port of the system's choice, held until the end.
struct HeldUdpPort {
  HeldUdpPort() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldUdpPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// The engine's start to a guest-ready TCP line; with `heldUdp`, a UDP
// profile whose port another socket holds is configured beside it.
void StartToReady(benchmark::State& state, bool heldUdp) {
  double listening = 0;
  for (auto _ : state) {
    HeldUdpPort held;
    if (heldUdp && held.port == 0) {
      state.SkipWithError("cannot hold a UDP port");
      return;
    }
    Root root(heldUdp ? held.port : 0);
    if (!root.ok) {
      state.SkipWithError("cannot prepare the engine's root");
      return;
    }
    const auto start = Clock::now();
    ChildProcess engine({g_engine, "--enable-logging=0"}, root.Environment(), true);
    double listen = 0;
    const bool in = GuestGetsIn(root, &listen, start);
    const double ready = SecondsSince(start);
    engine.Terminate();
    if (!in) {
      state.SkipWithError("no guest got in");
      return;
    }
    listening += listen;
    state.SetIterationTime(ready);
  }
  state.counters["line_takes_connections_ms"] =
      benchmark::Counter(1000 * listening / static_cast<double>(state.iterations()));
  state.SetLabel(heldUdp ? kPreviousHeldUdp : kPreviousStart);
}

void EngineStart(benchmark::State& state) { StartToReady(state, false); }
void EngineStartWithHeldUdpPort(benchmark::State& state) { StartToReady(state, true); }

// The engine's pid: the process running the root's engine program.
pid_t EnginePid(const Root& root) {
  const std::string program = root.path + "/usr/sbin/zelvohost";
  pid_t found = -1;
  if (DIR* proc = opendir("/proc")) {
    while (struct dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      const bool zombie =
          close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
      if (!zombie && cmdline.compare(0, program.size() + 1, program + '\0') == 0) found = pid;
    }
    closedir(proc);
  }
  return found;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  char s;
  pid_t parent = -1;
  in >> s >> parent;
  return parent;
}

// Collects the ended children: the daemon's processes come back to this
// process (a child subreaper) when their parents end.
void Reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void DaemonKillToReady(benchmark::State& state) {
  Root root;
  if (!root.ok) {
    state.SkipWithError("cannot prepare the daemon's root");
    return;
  }
  // The daemon detaches: its starting process ends once the engine runs.
  ChildProcess daemon({ZELVOHOSTD_PATH}, root.Environment(), true);
  pid_t engine = -1;
  if (!Eventually([&] { return (engine = EnginePid(root)) > 0; }) || !GuestGetsIn(root)) {
    state.SkipWithError("the daemon's engine did not come up");
    return;
  }
  daemon.Wait(std::chrono::seconds(60));
  const pid_t watchdog = ParentOf(ParentOf(engine));
  for (auto _ : state) {
    const auto start = Clock::now();
    kill(engine, SIGKILL);
    pid_t next = -1;
    const bool restarted = Eventually([&] {
      next = EnginePid(root);
      return next > 0 && next != engine;
    });
    if (!restarted || !GuestGetsIn(root)) {
      state.SkipWithError("the daemon did not bring a guest-ready engine back");
      break;
    }
    state.SetIterationTime(SecondsSince(start));
    engine = next;
  }
  if (watchdog > 1) kill(watchdog, SIGTERM);
  Eventually(
      [&] {
        Reap();
        return EnginePid(root) < 0 && (watchdog <= 1 || kill(watchdog, 0) != 0);
      },
      30);
  if (const pid_t left = EnginePid(root); left > 0) kill(left, SIGKILL);
  if (watchdog > 1) kill(watchdog, SIGKILL);
  Reap();
  state.SetLabel(kPreviousRestart);
}

// The daemon restarts an engine at most ten times in three minutes.
BENCHMARK(EngineStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(EngineStartWithHeldUdpPort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DaemonKillToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      g_engine = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "bench_engine_start runs as root: the engine works on the display as root\n");
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  ChildProcess xvfb(
      {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24", "-noreset"});
  if (!xvfb.WaitForOutput("\n")) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  g_display = xvfb.output().substr(0, xvfb.output().find('\n'));
  std::printf("engine %s\n", g_engine.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xvfb.Terminate();
  return 0;
}
