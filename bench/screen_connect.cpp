// Time from a TCP connect to the first full frame on loopback: the real
// zelvohost driven by the test guest (login with the host password
// included) next to x11vnc read by a libvncclient client, both on the same
// Xvfb content in the same run. Also: the time from a guest's key record to
// the key event at an X client, the engine's memory for one guest against
// the bytes its screen records take (first frame, a new screen, a return to
// the earlier screen, which the block cache shortens), and the engine's CPU
// while idle: before any guest came (after --settle-seconds, which let the
// start's background work end: the key pool fills its slots first) and over
// an idle screen with a logged-in guest, each with the busiest threads.
//
//   bench_screen_connect [--idle-seconds N] [--settle-seconds N] [--rounds N]
//                        [--engine PATH]
//
// --engine runs another zelvohost program (an older build, say).
//
// Runs as root (the engine works on the display as root). Everything it
// starts (Xvfb, zelvohost, the guest, x11vnc) is ended before it returns.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "child_process.hpp"
#include "guest/rc_host_env.hpp"
#include "screen/grab_settings.hpp"

namespace {

using testpeers::ChildProcess;
using Clock = std::chrono::steady_clock;
using Pixels = std::vector<std::uint8_t>;
using rchost::CanConnect;
using rchost::Hex;

constexpr int kWidth = 1440, kHeight = 900;
std::string g_engine = ZELVOHOST_PATH;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Eventually(const std::function<bool()>& done, double limit_ms = 120000) {
  const auto start = Clock::now();
  while (!done()) {
    if (MsSince(start) > limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::uint16_t FreePort() { return testports::FreeLoopbackPort(); }

// The test guest's FRAMESUM: 64-bit FNV-1a over the frame's bytes.
std::uint64_t Fnv1a(const Pixels& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime of a process in clock ticks.
double CpuTicks(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return utime + stime;
}

long RssKb(pid_t pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return 0;
}

// The X server, our client to it, the root's pixels as blue, green, red, 0.
class XServer {
 public:
  bool Start() {
    const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen, "-noreset"});
    if (!xvfb_->WaitForOutput("\n")) return false;
    number = xvfb_->output().substr(0, xvfb_->output().find('\n'));
    d = XOpenDisplay((":" + number).c_str());
    return d != nullptr;
  }
  ~XServer() {
    if (d != nullptr) XCloseDisplay(d);
    if (xvfb_) xvfb_->Terminate();
  }
  void Paint(unsigned seed) { rchost::PaintBoxes(d, kWidth, kHeight, seed); }
  Pixels Root() { return rchost::RootImage(d, kWidth, kHeight); }
  // A picture whose tiles all differ (a pattern of x, y and the seed).
  void PaintPattern(unsigned seed) {
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, nullptr,
                                 kWidth, kHeight, 32, 0);
    image->data = static_cast<char*>(malloc(std::size_t(image->bytes_per_line) * kHeight));
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        XPutPixel(image, x, y, ((x * 7u + seed) ^ (y * 13u)) * 0x010203u + ((x / 16 * y / 16) << 8));
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XPutImage(d, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XFreeGC(d, gc);
    XDestroyImage(image);
    XSync(d, False);
  }

  std::string number;
  ::Display* d = nullptr;

 private:
  std::unique_ptr<ChildProcess> xvfb_;
};

// x11vnc on the display; one libvncclient connection timed to its first
// complete framebuffer update.
double VncFirstFrameMs(const std::string& number, const Pixels& root) {
  const std::uint16_t port = FreePort();
  ChildProcess server({"x11vnc", "-display", ":" + number, "-rfbport", std::to_string(port),
                       "-localhost", "-forever", "-shared", "-nopw", "-quiet", "-nocursor"},
                      {}, true);
  if (!Eventually([&] { return CanConnect(port); })) return -1;
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->canHandleNewFBSize = FALSE;
  free(c->serverHost);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = port;
  static bool updated;
  c->FinishedFrameBufferUpdate = [](rfbClient*) { updated = true; };
  // libvncclient's 32-bit pixels are red, green, blue, 0.
  const auto same = [&root](const std::uint8_t* fb) {
    for (std::size_t i = 0; i < root.size(); i += 4)
      if (fb[i] != root[i + 2] || fb[i + 1] != root[i + 1] || fb[i + 2] != root[i]) return false;
    return true;
  };
  const auto start = Clock::now();
  if (!rfbInitClient(c, nullptr, nullptr)) return -1;  // frees the client
  // Updates until the client's picture is the whole root.
  bool complete = false;
  while (!complete && MsSince(start) < 120000) {
    updated = false;
    const int n = WaitForMessage(c, 100000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) break;
    complete = updated && same(c->frameBuffer);
  }
  const double ms = MsSince(start);
  free(c->frameBuffer);
  c->frameBuffer = nullptr;
  rfbClientCleanup(c);
  server.Terminate();
  return complete ? ms : -1;
}

// The engine under its own root with a host password and a TCP profile.
class Engine {
 public:
  bool Start(const std::string& number) {
    char pattern[] = "/tmp/zhbench.XXXXXX";
    root = mkdtemp(pattern);
    char guestPattern[] = "/tmp/zhbenchg.XXXXXX";
    guestRoot = mkdtemp(guestPattern);
    rchost::LinkRandomDevices(root);
    rchost::LinkRandomDevices(guestRoot);
    if (std::system(("mkdir -p '" + root + "/tmp/.X11-unix'").c_str()) != 0 ||
        link(("/tmp/.X11-unix/X" + number).c_str(), (root + "/tmp/.X11-unix/X" + number).c_str()) != 0)
      return false;
    port = FreePort();
    const std::string error = rchost::WriteHostConfiguration(root, port);
    if (!error.empty()) {
      fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    engine_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{g_engine, "--file-log-level=warning",
                                 "--logfile-folder=" + root + "/log",
                                 "--logfile-old-logs-folder=" + root + "/log/old"},
        std::vector<std::string>{"ZELVO_ROOT=" + root, "HOME=/home/zhtest", "DISPLAY=:" + number,
                                 "KY_DISPLAY=:" + number, "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"},
        true);
    return Eventually([&] {
      return ReadText(root + "/log/zelvohost.out").find("zelvohost now executing\n") !=
             std::string::npos;
    });
  }
  ~Engine() {
    if (engine_) engine_->Terminate();
    if (!root.empty()) std::system(("rm -rf '" + root + "' '" + guestRoot + "'").c_str());
  }
  pid_t pid() const { return engine_->pid(); }

  std::string root, guestRoot;
  std::uint16_t port = 0;

 private:
  std::unique_ptr<ChildProcess> engine_;
};

// The test guest; lines are read in order.
class Guest {
 public:
  Guest(const std::string& root, std::uint16_t port)
      : child_({ZELVO_TEST_GUEST, "--call", std::to_string(port), "--host", rchost::HostName()},
               {"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"}) {}
  void Say(const std::string& line) { child_.Send(line); }
  // The next line that starts with `prefix`; empty when none came in time.
  // Screen record sizes on the way are added to `screenBytes`.
  std::string Next(const std::string& prefix, int limit_ms = 60000) {
    const auto start = Clock::now();
    for (;;) {
      const std::string& out = child_.output();
      std::size_t eol;
      while ((eol = out.find('\n', pos_)) != std::string::npos) {
        std::string line = out.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (line.compare(0, 7, "SCREEN ") == 0) screenBytes += std::stod(line.substr(7));
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const int left = limit_ms - static_cast<int>(MsSince(start));
      if (left <= 0 || !child_.ReadMore(left)) return "";
    }
  }
  // Logged in and asking for the screen at 32 bits per pixel.
  bool LoginAndScreen() {
    Say("CALL");
    if (Next("OPEN").empty()) return false;
    Say("DISPATCH 6");
    if (Next("STREAM ").empty()) return false;
    Say("RCINIT 2 2100000 800 0x48 20002");
    if (Next("RECV 0e").empty()) return false;
    Say("PASSWORD Secret1");
    if (Next("RECV 0a") != "RECV 0a000000") return false;
    loggedIn = Clock::now();
    Say("SCREEN");
    std::vector<unsigned char> info(29, 0);
    info[0] = 0x15;
    info[1] = 4;  // automatic depth
    info[6] = 1;  // start
    info[22] = 28;
    Raw(info);
    return true;
  }
  void Raw(const std::vector<unsigned char>& run) { Say("RAW " + Hex(run)); }
  // Waits until the decoded frame equals `root`: the guest's sum of its
  // frame against the same sum of the root, nothing written to a file.
  bool FrameEquals(const Pixels& root) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(Fnv1a(root)));
    const std::string want = std::string("FRAMESUM ") + hex;
    return Eventually([&] {
      Say("FRAMESUM");
      return Next("FRAMESUM") == want;
    });
  }
  bool Ready() { return !Next("READY").empty(); }

  double screenBytes = 0;
  Clock::time_point loggedIn;

 private:
  ChildProcess child_;
  std::size_t pos_ = 0;
};

// Median time from a guest's scancode record ('a' down and up) to the key
// press at a focused window of ours.
double KeyLatencyMs(XServer& x, Guest& guest, int rounds) {
  const Window w =
      XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 0, 0, kWidth, kHeight, 0, 0, 0xFFFFFF);
  XSelectInput(x.d, w, KeyPressMask);
  XMapWindow(x.d, w);
  XSync(x.d, False);
  Eventually([&] {
    XWindowAttributes attributes;
    XGetWindowAttributes(x.d, w, &attributes);
    return attributes.map_state == IsViewable;
  });
  XSetInputFocus(x.d, w, RevertToParent, CurrentTime);
  XSync(x.d, False);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    guest.Raw({0x09, 2, 0x1E, 0x9E});
    bool seen = false;
    Eventually([&] {
      while (XPending(x.d) > 0) {
        XEvent e;
        XNextEvent(x.d, &e);
        if (e.type == KeyPress) seen = true;
      }
      return seen;
    }, 30000);
    if (!seen) return -1;
    times.push_back(MsSince(start));
  }
  XDestroyWindow(x.d, w);
  XSync(x.d, False);
  std::sort(times.begin(), times.end());
  return times.empty() ? -1 : times[times.size() / 2];
}

// One figure per thread of a process, read from the given file of each
// thread's /proc folder (threads whose file gives none are left out).
std::vector<std::pair<pid_t, double>> PerThread(
    pid_t pid, const char* file, const std::function<bool(const std::string&, double&)>& read) {
  std::vector<std::pair<pid_t, double>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    double value = 0;
    if (read(ReadText(dir + "/" + e->d_name + "/" + file), value))
      out.emplace_back(std::atoi(e->d_name), value);
  }
  closedir(d);
  return out;
}

// Nanoseconds on the CPU of each thread of a process (the scheduler's own
// count, finer than the clock ticks of utime and stime).
std::vector<std::pair<pid_t, double>> ThreadRunNs(pid_t pid) {
  return PerThread(pid, "schedstat", [](const std::string& text, double& ns) {
    std::istringstream in(text);
    return static_cast<bool>(in >> ns);
  });
}

// utime + stime in clock ticks of each thread of a process.
std::vector<std::pair<pid_t, double>> ThreadTicks(pid_t pid) {
  return PerThread(pid, "stat", [](const std::string& stat, double& ticks) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return true;
  });
}

// The engine's CPU over `seconds` of idleness as a share of one core, with
// the threads that used most of it.
void IdleCpu(pid_t pid, int seconds, const char* what) {
  const long ticks = sysconf(_SC_CLK_TCK);
  const auto threadsBefore = ThreadTicks(pid);
  const auto runBefore = ThreadRunNs(pid);
  const double before = CpuTicks(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = (CpuTicks(pid) - before) / double(ticks);
  const double wall = MsSince(start) / 1000;
  double run = 0;  // threads that ended meanwhile are left out
  for (const auto& [tid, after] : ThreadRunNs(pid)) {
    double earlier = 0;
    for (const auto& [t, b] : runBefore)
      if (t == tid) earlier = b;
    run += (after - earlier) / 1e9;
  }
  printf("engine CPU over %.0f s %s: %.2f s (%.2f %% of a core); run time %.3f s (%.2f %%)\n",
         wall, what, used, 100.0 * used / wall, run, 100.0 * run / wall);
  std::vector<std::pair<double, pid_t>> busiest;
  for (const auto& [tid, after] : ThreadTicks(pid)) {
    double earlier = 0;
    for (const auto& [t, b] : threadsBefore)
      if (t == tid) earlier = b;
    if (after > earlier) busiest.emplace_back((after - earlier) / double(ticks), tid);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  for (std::size_t i = 0; i < busiest.size() && i < 5; ++i)
    printf("  thread %d: %.2f s\n", static_cast<int>(busiest[i].second), busiest[i].first);
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 30, settleSeconds = 0, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--idle-seconds") idleSeconds = std::atoi(argv[i + 1]);
    else if (name == "--settle-seconds") settleSeconds = std::atoi(argv[i + 1]);
    else if (name == "--engine") g_engine = argv[i + 1];
    else if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (geteuid() != 0) {
    fprintf(stderr, "bench_screen_connect runs as root: the engine works on the display as root\n");
    return 1;
  }
  rfbEnableClientLogging = FALSE;

  XServer x;
  if (!x.Start()) {
    fprintf(stderr, "no X server\n");
    return 1;
  }
  x.Paint(0);
  const Pixels first = x.Root();
  Engine engine;
  if (!engine.Start(x.number)) {
    fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  if (settleSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    IdleCpu(engine.pid(), idleSeconds, "with no guest");
  }
  const long rssBefore = RssKb(engine.pid());

  // x11vnc first (its own connection; the engine has no guest yet).
  const double vnc = VncFirstFrameMs(x.number, first);

  Guest guest(engine.guestRoot, engine.port);
  if (!guest.Ready()) return 1;
  const auto start = Clock::now();
  if (!guest.LoginAndScreen() || !guest.FrameEquals(first)) {
    fprintf(stderr, "the guest did not get the screen\n");
    return 1;
  }
  const double ours = MsSince(start);
  const double firstBytes = guest.screenBytes;
  printf("connect to first full frame, %dx%d at 32 bpp, login included:\n", kWidth, kHeight);
  printf("  zelvohost + test guest    %8.1f ms  (frame sum polled from the guest)\n", ours);
  printf("    of which the login      %8.1f ms\n",
         std::chrono::duration<double, std::milli>(guest.loggedIn - start).count());
  printf("  x11vnc + libvncclient     %8.1f ms\n", vnc);
  if (vnc > 0) printf("  ratio zelvohost / x11vnc  %8.2f\n", ours / vnc);

  // A new screen, then the first one again (the block cache's case), with
  // boxes of six colours and with a picture whose tiles all differ.
  printf("screen records (cache budget %u KB per guest):\n",
         static_cast<unsigned>(screen::kGrabCacheBudget / 1024));
  printf("  boxes: first frame        %10.0f bytes\n", firstBytes);
  const auto bytesFor = [&](const std::function<void()>& paint) {
    paint();
    guest.screenBytes = 0;
    guest.FrameEquals(x.Root());
    return guest.screenBytes;
  };
  printf("  boxes: a new screen       %10.0f bytes\n", bytesFor([&] { x.Paint(1); }));
  printf("  boxes: back to the first  %10.0f bytes\n", bytesFor([&] { x.Paint(0); }));
  printf("  picture: first            %10.0f bytes\n", bytesFor([&] { x.PaintPattern(0); }));
  printf("  picture: a new one        %10.0f bytes\n", bytesFor([&] { x.PaintPattern(5); }));
  printf("  picture: back to the first%10.0f bytes\n", bytesFor([&] { x.PaintPattern(0); }));
  const long rssGuest = RssKb(engine.pid());
  printf("  engine memory for a guest %10ld KB (RSS %ld -> %ld KB)\n", rssGuest - rssBefore,
         rssBefore, rssGuest);

  printf("guest key record to X key event, median of %d: %.2f ms\n", rounds,
         KeyLatencyMs(x, guest, rounds));

  // Idle screen: nothing changes while the engine polls.
  IdleCpu(engine.pid(), idleSeconds, "of idle screen");
  return 0;
}
