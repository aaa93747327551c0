// Screen transmission on a live X display: our capture + diff + encode (the
// capture kernel at levels 1, 2 and 3 with the enhanced block cache, and at
// level 2 with JPEG tiles at quality 80) next to x11vnc read by a
// libvncclient client under Tight (JPEG quality level 6, about 80), lossless
// Tight (no JPEG) and ZRLE, on the same display in the same run.
//
//   bench_screen_x11 [--size WIDTHxHEIGHT] [--idle-seconds N]
//
// One Xvfb (1920x1080 unless --size; a free display number) with openbox;
// workloads:
//   typing     xdotool types a line into an xterm
//   scrolling  the xterm prints a long listing
//   drag       xdotool moves the xterm window in steps
//   photo      feh shows a picture made here
//   idle       nothing changes for N seconds (5 unless --idle-seconds)
//   full frame a full refresh of the whole display (ours: refresh; VNC: a
//              non-incremental update request)
// Each coder runs the workloads alone, one coder after the other, and once
// no coder at all; a workload runs until its coder has been quiet for a
// second. Both sides are measured the same way: CPU is the coder's whole
// process (ours: this program, whose only work then is the capture; x11vnc:
// its process, one per client) plus the X server's CPU beyond what the same
// workload costs it with no coder (the pictures the coder takes); this
// program's own CPU in the pass with no coder (the harness loop) is taken off
// ours. Printed per
// workload and coder: updates (capture calls with data; VNC framebuffer
// updates), bytes, CPU of the coder, of the X server, their sum and the
// per-update figures, then ours against each VNC encoding.
//
// Everything it starts (X server, window manager, x11vnc, clients, xterm,
// feh) it stops again; a watchdog ends the run after ten minutes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
// After rfbclient.h (netinet/in.h): the byte counters of a TCP socket.
#include <linux/tcp.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen/screen.hpp"
#include "screen/capture_kernel.hpp"

extern char** environ;

namespace {

int kWidth = 1920, kHeight = 1080;
constexpr int kPollMs = 20;           // our capture interval, as x11vnc's default -wait
constexpr double kQuietMs = 1000;     // a workload ends after this long without data
constexpr double kPhaseLimitMs = 60000;
constexpr uint16_t kCapacity = 60000;  // bytes per capture call

// Children, for the destructor and the watchdog.
pid_t g_children[32];
volatile int g_child_count = 0;

void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Stops a kept child before the end.
void StopKeptChild(pid_t pid) {
  StopChild(pid);
  for (int i = 0; i < g_child_count; ++i)
    if (g_children[i] == pid) g_children[i] = g_children[--g_child_count];
}

void StopAllChildren() {
  for (int i = g_child_count - 1; i >= 0; --i) StopChild(g_children[i]);
  g_child_count = 0;
}

void Watchdog(int) {
  for (int i = g_child_count - 1; i >= 0; --i) kill(g_children[i], SIGKILL);
  static const char message[] = "bench_screen_x11: time limit reached\n";
  (void)!write(2, message, sizeof message - 1);
  _exit(2);
}

// Starts argv[0] from PATH; stdout goes to `out_fd` (or /dev/null), stderr to
// /dev/null. `keep` registers it to be stopped at the end.
pid_t Spawn(const std::vector<std::string>& args, bool keep, const char* dir = nullptr,
            int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (dir != nullptr) posix_spawn_file_actions_addchdir_np(&actions, dir);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0 && keep && g_child_count < 32) g_children[g_child_count++] = pid;
  return pid;
}

// Runs a command to its end; its first output line.
std::string Output(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t pid = Spawn(args, false, nullptr, fds[1]);
  close(fds[1]);
  std::string out;
  char c = 0;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') out += c;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of a process, all its threads, from the scheduler's nanosecond
// counts (/proc/<pid>/task/*/schedstat): clock ticks are too coarse for
// the small figures of an idle screen.
double ProcessCpuMs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double ns = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  closedir(dir);
  return ns / 1e6;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Xvfb on a display number it picks; DISPLAY is set for us and our children.
pid_t StartXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  // -displayfd writes the number to fd 3 of Xvfb: our pipe's end is put there.
  std::vector<char*> argv;
  const std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (pid > 0) g_children[g_child_count++] = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (pid > 0 && poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

bool WaitFor(const std::function<bool()>& done, double limit_ms = 30000) {
  const double end = NowMs() + limit_ms;
  while (!done()) {
    if (NowMs() > end) return false;
    usleep(20000);
  }
  return true;
}

// True once a window manager announces itself on the root.
bool WindowManagerRunning(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &items, &after, &data) == Success &&
                     items == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// Counters of one coder; a workload's figures are the differences.
struct Counters {
  double updates = 0, bytes = 0, cpu_ms = 0, x_ms = 0, wall_ms = 0;
  Counters operator-(const Counters& o) const {
    return {updates - o.updates, bytes - o.bytes, cpu_ms - o.cpu_ms, x_ms - o.x_ms,
            wall_ms - o.wall_ms};
  }
};

pid_t g_xvfb = -1;

class Coder {
 public:
  virtual ~Coder() = default;
  virtual const char* name() const = 0;
  virtual Counters counters() = 0;
  // Bytes so far, without the CPU figures' cost.
  virtual double bytes() { return 0; }
  // Takes what is due; true when data arrived or was produced.
  virtual bool Service(double now) = 0;
  virtual void FullRefresh() = 0;
  // Starts over as a new session.
  virtual void Restart() = 0;
  virtual int fd() const { return -1; }
  virtual bool ok() const = 0;
};

// No coder: what the workloads cost the X server by themselves.
class NoCoder : public Coder {
 public:
  const char* name() const override { return "no coder"; }
  // This program's CPU with no coder is the harness's own (its loop):
  // taken off ours, which runs in this program.
  Counters counters() override {
    Counters c;
    c.cpu_ms = ProcessCpuMs(getpid());
    c.x_ms = ProcessCpuMs(g_xvfb);
    return c;
  }
  bool Service(double) override { return false; }
  void FullRefresh() override {}
  void Restart() override {}
  bool ok() const override { return true; }
};

// Our capture kernel, polled every kPollMs.
class Ours : public Coder {
 public:
  Ours(const char* name, uint8_t level, uint8_t jpeg_quality)
      : name_(name), level_(level), jpeg_quality_(jpeg_quality), buffer_(kCapacity) {
    Start();
  }
  ~Ours() override { ck_KernelStop(handle_); }
  bool ok() const override { return handle_ != nullptr && ck_CaptureFailed(handle_) == 0; }
  const char* name() const override { return name_; }
  double bytes() override { return c_.bytes; }
  Counters counters() override {
    Counters c = c_;
    c.cpu_ms = ProcessCpuMs(getpid());
    c.x_ms = ProcessCpuMs(g_xvfb);
    return c;
  }
  bool Service(double now) override {
    if (now < next_ || !ok()) return false;
    next_ = now + kPollMs;
    bool sent = false;
    for (;;) {
      int length = 0, more = 0;
      ck_CaptureCrt(handle_, buffer_.data(), kCapacity, &length, &more);
      if (ck_CaptureFailed(handle_)) {
        fprintf(stderr, "%s: the capture failed\n", name_);
        return false;
      }
      if (length > 0) {
        ++c_.updates;
        c_.bytes += length;
        sent = true;
      }
      if (!more) break;
    }
    return sent;
  }
  void FullRefresh() override {
    ck_CaptureRefresh(handle_);
    next_ = 0;
  }
  void Restart() override {
    ck_KernelStop(handle_);
    Start();
  }

 private:
  void Start() {
    handle_ = ck_KernelStartEx(nullptr, level_, 32, 16u << 20, false, true, jpeg_quality_, 1, 0, 0);
    next_ = 0;
  }

  const char* name_;
  uint8_t level_, jpeg_quality_;
  std::vector<uint8_t> buffer_;
  KyCaptureMac* handle_ = nullptr;
  Counters c_;
  double next_ = 0;
};

// One x11vnc and one libvncclient client asking for one encoding; `jpeg`
// lets Tight send JPEG rectangles (quality level 6), else Tight is lossless.
class Vnc : public Coder {
 public:
  Vnc(const char* name, const char* encodings, bool jpeg)
      : name_(name), encodings_(encodings), jpeg_(jpeg) {
    port_ = FreePort();
    x11vnc_ = Spawn({"x11vnc", "-display", getenv("DISPLAY"), "-rfbport", std::to_string(port_),
                     "-localhost", "-noipv6", "-nopw", "-forever", "-shared", "-quiet", "-nonc",
                     "-nobell", "-nosel"},
                    true);
    WaitFor([&] { return Connect(); });
  }
  ~Vnc() override {
    Close();
    StopKeptChild(x11vnc_);
  }
  bool ok() const override { return client_ != nullptr && !broken_; }
  const char* name() const override { return name_; }
  int fd() const override { return client_ != nullptr ? client_->sock : -1; }
  double bytes() override { return earlier_bytes_ + SocketBytes(); }
  Counters counters() override {
    Counters c;
    c.updates = updates_;
    c.bytes = earlier_bytes_ + SocketBytes();
    c.cpu_ms = ProcessCpuMs(x11vnc_);
    c.x_ms = ProcessCpuMs(g_xvfb);
    return c;
  }
  bool Service(double) override {
    if (!ok()) return false;
    bool got = false;
    while (client_->buffered > 0 || WaitForMessage(client_, 0) > 0) {
      if (!HandleRFBServerMessage(client_)) {
        fprintf(stderr, "%s: the connection to x11vnc broke\n", name_);
        broken_ = true;
        return got;
      }
      got = true;
    }
    return got;
  }
  void FullRefresh() override {
    if (ok()) SendFramebufferUpdateRequest(client_, 0, 0, kWidth, kHeight, FALSE);
  }
  void Restart() override {
    earlier_bytes_ += SocketBytes();
    Close();
    WaitFor([&] { return Connect(); });
  }

 private:
  static void Finished(rfbClient* client) {
    auto* self = static_cast<Vnc*>(rfbClientGetClientData(client, &kTag));
    ++self->updates_;
  }

  // The client's picture is ours to free.
  void Close() {
    if (client_ == nullptr) return;
    free(client_->frameBuffer);
    client_->frameBuffer = nullptr;
    rfbClientCleanup(client_);
    client_ = nullptr;
  }

  // Bytes received on the connection (TCP counts what arrived, headers not included).
  double SocketBytes() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (client_ == nullptr || getsockopt(client_->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
      return 0;
    return double(info.tcpi_bytes_received);
  }

  bool Connect() {
    rfbClient* c = rfbGetClient(8, 3, 4);
    c->appData.encodingsString = encodings_;
    c->appData.enableJPEG = jpeg_ ? TRUE : FALSE;
    c->appData.qualityLevel = 6;
    c->appData.useRemoteCursor = FALSE;
    c->canHandleNewFBSize = FALSE;
    free(c->serverHost);
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = port_;
    c->FinishedFrameBufferUpdate = Finished;
    rfbClientSetClientData(c, &kTag, this);
    // A failed start frees the client.
    if (!rfbInitClient(c, nullptr, nullptr)) return false;
    client_ = c;
    return true;
  }

  static int kTag;
  const char* name_;
  const char* encodings_;
  bool jpeg_;
  int port_ = 0;
  pid_t x11vnc_ = -1;
  rfbClient* client_ = nullptr;
  double earlier_bytes_ = 0;
  bool broken_ = false;
  double updates_ = 0;
};
int Vnc::kTag = 0;

// A workload: commands run one after the other (a gap between starts), or
// a hook; it ends when the last command has ended and every coder has been
// quiet for kQuietMs.
struct Step {
  std::vector<std::string> command;  // empty: run `hook`
  std::function<void()> hook;
  bool wait = true;  // false: a long-lived program, stopped at the end
};

std::vector<Counters> RunWorkload(const std::vector<Coder*>& coders,
                                  const std::vector<Step>& steps, int gap_ms, bool* timed_out) {
  // Quiet before the start, so that one workload's tail is not the next's.
  for (double quiet = NowMs(), limit = NowMs() + 10000; NowMs() - quiet < 300 && NowMs() < limit;) {
    for (Coder* c : coders)
      if (c->Service(NowMs())) quiet = NowMs();
    usleep(5000);
  }
  std::vector<Counters> start;
  for (Coder* c : coders) start.push_back(c->counters());
  const double begin = NowMs();
  double last_activity = begin, next_start = begin;
  size_t next_step = 0;
  pid_t running = -1;
  std::vector<double> last_bytes;
  for (Coder* c : coders) last_bytes.push_back(c->bytes());
  *timed_out = false;
  for (;;) {
    const double now = NowMs();
    if (running > 0 && waitpid(running, nullptr, WNOHANG) == running) running = -1;
    if (running <= 0 && next_step < steps.size() && now >= next_start) {
      const Step& s = steps[next_step++];
      if (s.command.empty()) {
        s.hook();
      } else {
        const pid_t pid = Spawn(s.command, !s.wait);
        if (s.wait) running = pid;
      }
      next_start = now + gap_ms;
      last_activity = now;
    }
    for (size_t i = 0; i < coders.size(); ++i) {
      coders[i]->Service(now);
      const double bytes = coders[i]->bytes();
      if (bytes != last_bytes[i]) last_activity = NowMs(), last_bytes[i] = bytes;
    }
    const bool steps_done = running <= 0 && next_step == steps.size();
    if (steps_done && NowMs() - last_activity > kQuietMs) break;
    if (NowMs() - begin > kPhaseLimitMs) {
      *timed_out = true;
      if (running > 0) StopChild(running);
      break;
    }
    std::vector<pollfd> fds;
    for (Coder* c : coders)
      if (c->fd() >= 0) fds.push_back({c->fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), 5);
  }
  std::vector<Counters> out;
  for (size_t i = 0; i < coders.size(); ++i) {
    out.push_back(coders[i]->counters() - start[i]);
    out.back().wall_ms = NowMs() - begin;
  }
  return out;
}

struct Workload {
  const char* name;
  std::function<std::vector<Step>()> steps;
  int gap_ms;
  std::function<void()> after;  // puts the display back, not measured
};

struct Row {
  std::string coder;
  Counters c;
};

void PrintWorkload(const Workload& w, const std::vector<Row>& rows, bool timed_out) {
  printf("\n%s%s\n", w.name, timed_out ? " (a coder stopped at the time limit)" : "");
  printf("  %-21s %7s %10s %8s %8s %8s %8s %8s\n", "coder", "updates", "bytes", "B/upd",
         "cpu ms", "X ms", "sum ms", "sum/upd");
  // rows[0] is the pass with no coder: the X server's own share, and the
  // harness's share of this program.
  const double base = rows[0].c.x_ms, harness = rows[0].c.cpu_ms;
  printf("  %-21s %7s %10s %8s %8.1f %8.1f %8s %8s\n", rows[0].coder.c_str(), "-", "-", "-",
         harness, base, "-", "-");
  auto own = [&](const Row& r) {
    return r.coder.compare(0, 4, "ours") == 0 ? std::max(0.0, r.c.cpu_ms - harness) : r.c.cpu_ms;
  };
  auto sum = [&](const Row& r) { return own(r) + std::max(0.0, r.c.x_ms - base); };
  for (size_t i = 1; i < rows.size(); ++i) {
    const Counters& c = rows[i].c;
    const double n = c.updates > 0 ? c.updates : 1;
    printf("  %-21s %7.0f %10.0f %8.0f %8.1f %8.1f %8.1f %8.2f\n", rows[i].coder.c_str(),
           c.updates, c.bytes, c.bytes / n, own(rows[i]), std::max(0.0, c.x_ms - base),
           sum(rows[i]), sum(rows[i]) / n);
  }
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].coder.compare(0, 4, "ours") != 0) continue;
    for (size_t j = 1; j < rows.size(); ++j) {
      if (rows[j].coder.compare(0, 4, "ours") == 0) continue;
      printf("  %-21s / %-21s bytes %7.2f  cpu %6.2f\n", rows[i].coder.c_str(),
             rows[j].coder.c_str(), rows[j].c.bytes > 0 ? rows[i].c.bytes / rows[j].c.bytes : 0.0,
             sum(rows[j]) > 0 ? sum(rows[i]) / sum(rows[j]) : 0.0);
    }
  }
}

// A picture with smooth shading, edges and grain, as PPM.
bool WritePhoto(const std::string& path, int width, int height) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::vector<uint8_t> row(size_t(width) * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 27) - 16;
      const double sky = y < height * 0.45 ? 1.0 : 0.0;
      const double hill = std::sin(x / 90.0) * 40 + std::sin(x / 23.0) * 9 + height * 0.45;
      const bool ground = y > hill;
      const double dx = x - width * 0.7, dy = y - height * 0.2;
      const bool sun = dx * dx + dy * dy < 60.0 * 60.0;
      double r, g, b;
      if (sun) {
        r = 250, g = 230, b = 150;
      } else if (ground) {
        r = 60 + 40 * std::sin(y / 17.0 + x / 41.0), g = 110 + 50 * std::sin(x / 31.0),
        b = 40 + 20 * std::cos(y / 11.0);
      } else {
        r = 90 + 60 * sky * y / height, g = 140 + 50 * sky * y / height, b = 220 - 30.0 * y / height;
      }
      uint8_t* p = &row[size_t(x) * 3];
      p[0] = uint8_t(std::min(255.0, std::max(0.0, r + grain)));
      p[1] = uint8_t(std::min(255.0, std::max(0.0, g + grain)));
      p[2] = uint8_t(std::min(255.0, std::max(0.0, b + grain)));
    }
    fwrite(row.data(), 1, row.size(), f);
  }
  return fclose(f) == 0;
}

bool WriteListing(const std::string& path, int lines) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (int i = 0; i < lines; ++i)
    fprintf(f, "-rw-r--r-- 1 user staff %8d Dec %2d %02d:%02d report_%05d_%s.txt\n",
            (i * 7919) % 9999991, 1 + i % 28, i % 24, i % 60, i,
            i % 3 == 0 ? "summary" : i % 3 == 1 ? "details_of_the_quarter" : "draft");
  return fclose(f) == 0;
}

}  // namespace

// libvncclient keeps the TurboJPEG decompressor of a Tight client after the
// client is cleaned up; that is the library's, not a fault of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:tjInitDecompress\n"; }

int main(int argc, char** argv) {
  int idle_seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--size" && sscanf(argv[i + 1], "%dx%d", &kWidth, &kHeight) == 2) continue;
    if (name == "--idle-seconds") {
      idle_seconds = atoi(argv[i + 1]);
      continue;
    }
    fprintf(stderr, "usage: bench_screen_x11 [--size WIDTHxHEIGHT] [--idle-seconds N]\n");
    return 1;
  }
  signal(SIGALRM, Watchdog);
  alarm(1800);
  rfbEnableClientLogging = FALSE;
  char dir_template[] = "/tmp/bench_screen_x11.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string photo = std::string(dir) + "/photo.ppm";
  const int photo_width = std::min(1024, kWidth - 100), photo_height = std::min(700, kHeight - 68);
  if (!WritePhoto(photo, photo_width, photo_height) ||
      !WriteListing(std::string(dir) + "/listing", 4000))
    return 1;
  setenv("PS1", "$ ", 1);
  int status = 1;
  if ((g_xvfb = StartXvfb()) > 0) {
    Display* d = XOpenDisplay(nullptr);
    // Ours is installed for the run so that its X connection is closed
    // before the X server stops.
    std::unique_ptr<platform::screen::ScreenSystem> screen = platform::screen::MakeX11ScreenSystem();
    platform::screen::SetScreenSystemForTesting(screen.get());
    Spawn({"openbox", "--sm-disable"}, true);
    if (d != nullptr && WaitFor([&] { return WindowManagerRunning(d); })) {
      Spawn({"xterm", "-T", "BenchTerm", "-geometry", "110x45+30+30", "-e", "/bin/sh"}, true, dir);
      const std::string term = Output({"xdotool", "search", "--sync", "--name", "BenchTerm"});
      Output({"xdotool", "windowactivate", "--sync", term});
      pid_t feh = -1;
      const std::string geometry = std::to_string(photo_width) + "x" +
                                   std::to_string(photo_height) + "+" +
                                   std::to_string(kWidth - photo_width - 20) + "+" +
                                   std::to_string(kHeight - photo_height - 20);
      std::vector<Workload> workloads = {
          {"typing (xterm, xdotool type)",
           [] {
             return std::vector<Step>{
                 {{"xdotool", "type", "--delay", "40",
                   "echo the quick brown fox jumps over the lazy dog 0123456789"}, {}},
                 {{"xdotool", "key", "Return"}, {}}};
           },
           0, nullptr},
          {"scrolling (4000-line listing)",
           [] {
             return std::vector<Step>{{{"xdotool", "type", "cat listing"}, {}},
                                      {{"xdotool", "key", "Return"}, {}}};
           },
           0, nullptr},
          {"window drag (30 x xdotool windowmove)",
           [&] {
             std::vector<Step> drag;
             for (int i = 1; i <= 30; ++i)
               drag.push_back({{"xdotool", "windowmove", term, std::to_string(30 + i * 20),
                                std::to_string(30 + i * 10)}, {}});
             return drag;
           },
           30, [&] { Output({"xdotool", "windowmove", "--sync", term, "30", "30"}); }},
          {"photo (feh)",
           [&] {
             return std::vector<Step>{
                 {{}, [&] { feh = Spawn({"feh", "--title", "BenchPhoto", "-g", geometry, photo}, true); }},
                 {{"xdotool", "search", "--sync", "--name", "BenchPhoto"}, {}}};
           },
           0, [&] { StopKeptChild(feh); }},
          {"idle",
           [&] { return std::vector<Step>{{{"sleep", std::to_string(idle_seconds)}, {}}}; }, 0,
           nullptr},
          {"full frame, refresh in the session", nullptr, 0, nullptr},
          {"full frame, new session", nullptr, 0, nullptr},
      };
      struct Pass {
        const char* name;
        // level 0: x11vnc, jpeg then picks the encoding: 0 ZRLE, 1 Tight
        // with JPEG, 2 Tight without (lossless)
        int level, jpeg;
      } passes[] = {{"no coder", -1, 0},       {"ours L1 cache", 1, 0}, {"ours L2 cache", 2, 0},
                   {"ours L3 cache", 3, 0},   {"ours JPEG 80", 2, 80}, {"x11vnc Tight", 0, 1},
                   {"x11vnc Tight lossless", 0, 2}, {"x11vnc ZRLE", 0, 0}};
      std::vector<std::vector<Row>> rows(workloads.size());
      std::vector<bool> timed_out(workloads.size(), false);
      bool started = true;
      for (const Pass& pass : passes) {
        std::unique_ptr<Coder> coder;
        if (pass.level < 0)
          coder = std::make_unique<NoCoder>();
        else if (pass.level > 0)
          coder = std::make_unique<Ours>(pass.name, uint8_t(pass.level), uint8_t(pass.jpeg));
        else
          coder = std::make_unique<Vnc>(pass.name, pass.jpeg != 0 ? "tight copyrect" : "zrle copyrect",
                                        pass.jpeg == 1);
        if (!coder->ok()) {
          fprintf(stderr, "bench_screen_x11: %s did not start\n", pass.name);
          started = false;
          break;
        }
        std::vector<Coder*> coders = {coder.get()};
        bool late = false;
        RunWorkload(coders, {}, 0, &late);  // the first frame, not shown
        for (size_t w = 0; w < workloads.size(); ++w) {
          std::vector<Step> steps;
          if (workloads[w].steps) {
            steps = workloads[w].steps();
          } else if (w + 1 < workloads.size()) {
            steps = {{{}, [&] { coder->FullRefresh(); }}};
          } else {
            steps = {{{}, [&] { coder->Restart(); }}};
          }
          rows[w].push_back({pass.name, RunWorkload(coders, steps, workloads[w].gap_ms, &late).front()});
          if (late) timed_out[w] = true;
          if (workloads[w].after) {
            workloads[w].after();
            RunWorkload(coders, {}, 0, &late);  // its repaints, not shown
          }
        }
        fprintf(stderr, "bench_screen_x11: %s done\n", pass.name);
      }
      if (started) {
        printf("Display %s, %dx%d, openbox; ours polled every %d ms, %u bytes per call\n",
               getenv("DISPLAY"), kWidth, kHeight, kPollMs, unsigned(kCapacity));
        printf("cpu: the coder's process (ours less the harness); X: the X server beyond the pass with no coder\n");
        for (size_t w = 0; w < workloads.size(); ++w) PrintWorkload(workloads[w], rows[w], timed_out[w]);
        const size_t idle = 4;
        printf("\nidle, share of one core (coder + X server):\n");
        const double base = rows[idle][0].c.x_ms, harness = rows[idle][0].c.cpu_ms;
        for (size_t i = 1; i < rows[idle].size(); ++i) {
          const Row& r = rows[idle][i];
          const double own =
              r.coder.compare(0, 4, "ours") == 0 ? std::max(0.0, r.c.cpu_ms - harness) : r.c.cpu_ms;
          printf("  %-21s %6.2f %%  over %.1f s\n", r.coder.c_str(),
                 100.0 * (own + std::max(0.0, r.c.x_ms - base)) / r.c.wall_ms, r.c.wall_ms / 1000);
        }
        status = 0;
      }
    }
    if (d != nullptr) XCloseDisplay(d);
    platform::screen::SetScreenSystemForTesting(nullptr);
  }
  fflush(stdout);
  if (status != 0) fprintf(stderr, "bench_screen_x11: could not set up the display\n");
  StopAllChildren();
  unlink(photo.c_str());
  unlink((std::string(dir) + "/listing").c_str());
  rmdir(dir);
  return status;
}
