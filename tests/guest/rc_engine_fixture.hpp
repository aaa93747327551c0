// The fixture of the engine tests: the real zelvohost on a private Xvfb,
// configured under its own ZELVO_ROOT (host password "Secret1", a TCP
// profile on a free port, an optional host.ini), and the test guest as a
// child process. Include it first: GoogleTest must come before Xlib.
#pragma once

// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "free_port.hpp"
#include "guest/rc_host_env.hpp"
#include "ktl/drivers/tests/raw_caller.hpp"
#include "platform/paths.hpp"

namespace {

using testpeers::ChildProcess;
using Bytes = std::vector<unsigned char>;
using rchost::CanConnect;
using rchost::Hex;
using rchost::HostName;
using rchost::LinkRandomDevices;

constexpr int kWidth = 1440, kHeight = 900;

// A listening loopback socket on a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // Whether anybody connected.
  bool Connected() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port for the engine to listen on (see FreeLoopbackPort).
std::uint16_t FreePort() {
  return testports::FreeLoopbackPort();
}

bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The last `count` lines of `log` that name `address` (not as the start of
// a longer one).
std::string LinesNaming(const std::string& log, const std::string& address, std::size_t count) {
  std::istringstream all(log);
  std::vector<std::string> about;
  for (std::string line; std::getline(all, line);)
    for (std::size_t at = 0; (at = line.find(address, at)) != std::string::npos; ++at) {
      const std::size_t end = at + address.size();
      if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) {
        about.push_back(line);
        break;
      }
    }
  std::string text;
  for (std::size_t i = about.size() > count ? about.size() - count : 0; i < about.size(); ++i)
    text += about[i] + "\n";
  return text;
}

// The test guest as a child process; lines are read in order.
class Guest {
 public:
  // `local`: the loopback address the guest calls from (empty: the system's
  // choice). A `remote` guest stands for a machine of its own: it runs at a
  // low priority, so that a crowd of them takes the CPU from neither the
  // engine nor the guests that stand for real users.
  // `more`: further options of the test guest.
  Guest(const std::string& root, std::uint16_t port, const std::string& local = "",
        bool remote = false, const std::vector<std::string>& more = {})
      : child_(Arguments(port, local, remote, more),
               {"ZELVO_ROOT=" + root, "ASAN_OPTIONS=detect_leaks=0"}) {}
  void Say(const std::string& line) { child_.Send(line); }
  // How the guest's line came out, as its first line of output tells.
  enum LineOutcome {
    kLineOpen,     // "READY"
    kLineRefused,  // the line did not open (the host refused or hung it up)
    kLineSilent,   // nothing in time, or a first line of another kind
  };
  // Reads the guest's first line. A line that did not open is refused in
  // whichever form the guest tells it: "FAILED line" (its open failed at
  // once), "LINEERR <n>" (it failed while it opened: a host's refusal can
  // overtake the open's report) or a guest that ends without a word. A
  // guest that crashed or was killed before its first line is no refusal:
  // it fails the test.
  LineOutcome OpenLine(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string first = Next("", limit);
    if (first == "READY") return kLineOpen;
    if (first == "FAILED line" || first.rfind("LINEERR ", 0) == 0) return kLineRefused;
    if (!first.empty() || !child_.OutputEnded()) return kLineSilent;
    const std::string crash = child_.AbnormalEnd();
    if (crash.empty()) return kLineRefused;
    ADD_FAILURE() << "the test guest ended before its first line: " << crash;
    return kLineSilent;
  }
  // The next line that starts with `prefix` (earlier other lines are
  // skipped); empty when none came in time.
  std::string Next(const std::string& prefix,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string& out = child_.output();
      std::size_t eol;
      while ((eol = out.find('\n', pos_)) != std::string::npos) {
        std::string line = out.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !child_.ReadMore(static_cast<int>(left.count()))) return "";
    }
  }
  const std::string& All() const { return child_.output(); }
  ChildProcess& child() { return child_; }

 private:
  static std::vector<std::string> Arguments(std::uint16_t port, const std::string& local,
                                            bool remote, const std::vector<std::string>& more) {
    std::vector<std::string> a{ZELVO_TEST_GUEST, "--call", std::to_string(port), "--host",
                               HostName()};
    if (!local.empty()) a.insert(a.end(), {"--local", local});
    a.insert(a.end(), more.begin(), more.end());
    if (remote) a.insert(a.begin(), {"nice", "-n", "15"});
    return a;
  }
  ChildProcess child_;
  std::size_t pos_ = 0;
};

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

class RcEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the engine runs on the display as root";
    char pattern[] = "/tmp/zhrc.XXXXXX";
    root_ = mkdtemp(pattern);
    char guestPattern[] = "/tmp/zhrcg.XXXXXX";
    guestRoot_ = mkdtemp(guestPattern);
    LinkRandomDevices(root_);
    LinkRandomDevices(guestRoot_);
    const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen, "-noreset"});
    ASSERT_TRUE(xvfb_->WaitForOutput("\n"));
    number_ = xvfb_->output().substr(0, xvfb_->output().find('\n'));
    ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/tmp/.X11-unix'").c_str()), 0);
    if (link(("/tmp/.X11-unix/X" + number_).c_str(),
             (root_ + "/tmp/.X11-unix/X" + number_).c_str()) != 0)
      GTEST_SKIP() << "cannot link the X socket into the test root";
    display_ = XOpenDisplay((":" + number_).c_str());
    ASSERT_NE(display_, nullptr);

    echoPort_ = FreePort();
    echo_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(echoPort_) + ",bind=127.0.0.1,reuseaddr,fork",
        "EXEC:cat"});
    ASSERT_TRUE(Eventually([&] { return CanConnect(echoPort_); }));
    WriteConfiguration();
    if (!HostIni().empty()) std::ofstream(root_ + "/etc/zelvo/host.ini") << HostIni();
    BeforeEngine();
    std::vector<std::string> environment{"ZELVO_ROOT=" + root_, "HOME=/home/zhtest",
                                         "DISPLAY=:" + number_, "KY_DISPLAY=:" + number_,
                                         "ASAN_OPTIONS=detect_leaks=0"};
    // A further entry replaces the one of its name.
    for (const std::string& extra : EngineEnvironment()) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      environment.erase(std::remove_if(environment.begin(), environment.end(),
                                       [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                        environment.end());
      environment.push_back(extra);
    }
    std::vector<std::string> arguments{ZELVOHOST_PATH, "--file-log-level=debug",
                                       "--logfile-folder=" + root_ + "/log",
                                       "--logfile-old-logs-folder=" + root_ + "/log/old"};
    for (const std::string& extra : EngineArguments()) arguments.push_back(extra);
    engine_ = std::make_unique<ChildProcess>(arguments, environment, true);
    // With logging on, the engine's standard output goes to the log folder.
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(root_ + "/log/zelvohost.out");
      const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return out.find("zelvohost now executing\n") != std::string::npos;
    })) << engine_->output();
  }
  void TearDown() override {
    guest_.reset();
    if (engine_) {
      engine_->Terminate();
      if (HasFailure()) {
        std::cerr << "engine:\n" << engine_->ReadAll() << "\n";
        std::system(("cat '" + root_ + "'/log/*.log | grep -v ' trace ' | tail -80 >&2").c_str());
      }
    }
    if (echo_) echo_->Terminate();
    if (display_ != nullptr) XCloseDisplay(display_);
    if (xvfb_) xvfb_->Terminate();
    // ZELVO_KEEP_ENGINE_LOGS names a folder that keeps a failed test's engine logs.
    const char* keep = std::getenv("ZELVO_KEEP_ENGINE_LOGS");
    if (keep != nullptr && HasFailure() && !root_.empty())
      std::system(("cp -r '" + root_ + "/log' '" + std::string(keep) + "'").c_str());
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "' '" + guestRoot_ + "'").c_str());
  }

  // The engine's host.ini (none when empty).
  virtual std::string HostIni() { return ""; }
  // Further (text, replacement) edits of host.xml.
  virtual std::vector<std::pair<std::string, std::string>> MoreEdits() { return {}; }
  // Runs once the display and the configuration are ready, before the engine starts.
  virtual void BeforeEngine() {}
  // Further "NAME=value" entries of the engine's environment.
  virtual std::vector<std::string> EngineEnvironment() { return {}; }
  // Further arguments of the engine's command line.
  virtual std::vector<std::string> EngineArguments() { return {}; }
  // Every log file of the engine, one after the other (the log of logins,
  // which repeats some of their lines, apart).
  std::string EngineLog() {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/log", error)) {
      if (entry.path().extension() != ".log" || entry.path().filename() == platform::kLoginLogName)
        continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  // How many times the engine's log holds `text`.
  std::size_t TimesLogged(const std::string& text) {
    const std::string log = EngineLog();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // How often the engine logged an event whose repeats it summarises: the
  // lines in full that hold `full`, plus N of each "<kind>: N more from A in
  // the last M s" line.
  std::size_t TimesCounted(const std::string& full, const std::string& kind) {
    const std::string log = EngineLog(), more = kind + ": ";
    std::size_t n = TimesLogged(full);
    for (std::size_t at = log.find(more); at != std::string::npos; at = log.find(more, at + 1))
      n += std::strtoul(log.c_str() + at + more.size(), nullptr, 10);
    return n;
  }
  // Waits until the engine's log holds `text` `times` times.
  bool Logged(const std::string& text, std::size_t times = 1) {
    return Eventually([&] { return TimesLogged(text) >= times; });
  }

  // host.xml: a TCP profile on a free port, the host password, and the
  // tunnel sets: the echo server's port and the blocked port allowed, the
  // blocked port blocked again.
  void WriteConfiguration() {
    port_ = FreePort();
    const std::string allowedEnd = "</allowed_tunnels>", blockedEnd = "</blocked_tunnels>";
    std::vector<std::pair<std::string, std::string>> edits = MoreEdits();
    edits.insert(
        edits.begin(),
        {{allowedEnd, "<endpoint address=\"127.0.0.1\"><port range=\"" + std::to_string(echoPort_) +
                          "\" type=\"\"/><port range=\"" + std::to_string(blocked_.port()) +
                          "\" type=\"\"/></endpoint>" + allowedEnd},
         {blockedEnd, "<endpoint address=\"127.0.0.1\"><port range=\"" +
                          std::to_string(blocked_.port()) + "\" type=\"\"/></endpoint>" +
                          blockedEnd}});
    ASSERT_EQ(rchost::WriteHostConfiguration(root_, port_, edits), "");
  }

  // A guest that called and sent its init record over an encrypted stream
  // session, announcing a buffer for the largest screen records: it is asked
  // for the host password.
  // `called`: set to when the guest called (once its line was open);
  // `from`: the loopback address it calls from (empty: the system's choice).
  Guest& AtLogin(std::chrono::steady_clock::time_point* called = nullptr,
                 const std::string& from = "") {
    guest_.reset();  // the previous guest's connection goes first
    guest_ = std::make_unique<Guest>(guestRoot_, port_, from);
    Guest& g = *guest_;
    EXPECT_EQ(g.OpenLine(), Guest::kLineOpen) << g.All();
    if (called != nullptr) *called = std::chrono::steady_clock::now();
    g.Say("CALL");
    EXPECT_EQ(g.Next("OPEN"), "OPEN") << g.All();
    g.Say("DISPATCH 6");
    EXPECT_NE(g.Next("RECV 010600"), "") << g.All();
    EXPECT_NE(g.Next("STREAM "), "") << g.All();
    g.Say("RCINIT 2 2100000 800 0x48 20002");
    EXPECT_NE(g.Next("RECV 0e"), "") << g.All();
    return g;
  }
  // Such a guest logged in with the host password. `took`: the time from
  // its call to its admission.
  Guest& LoggedIn(std::chrono::steady_clock::duration* took = nullptr) {
    std::chrono::steady_clock::time_point called;
    Guest& g = AtLogin(&called);
    g.Say("PASSWORD Secret1");
    EXPECT_EQ(g.Next("RECV 0a"), "RECV 0a000000") << g.All();
    if (took != nullptr) *took = std::chrono::steady_clock::now() - called;
    return g;
  }
  void Raw(Guest& g, const Bytes& run) { g.Say("RAW " + Hex(run)); }

  // The root window's pixels as blue, green, red, 0 rows.
  std::vector<std::uint8_t> RootImage() { return rchost::RootImage(display_, kWidth, kHeight); }
  // Waits until the guest's frame equals the root image (or comes within
  // `floor` dB of it); the last FRAME line.
  std::string FrameMatchesRoot(Guest& g, double floor = 0) {
    const std::string path = guestRoot_ + "/frame.bgrx";
    std::string line;
    const std::vector<std::uint8_t> root = RootImage();
    bool same = Eventually([&] {
      g.Say("FRAME " + path);
      line = g.Next("FRAME");
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> frame((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      return floor > 0 ? Psnr(frame, root) >= floor : frame == root;
    });
    return same ? line : "no match: " + line;
  }
  // Paints the root window with boxes of pure colours.
  void PaintRoot(unsigned seed) { rchost::PaintBoxes(display_, kWidth, kHeight, seed); }

  std::string root_, guestRoot_, number_;
  std::uint16_t port_ = 0, echoPort_ = 0;
  Listener blocked_, unlisted_;
  Display* display_ = nullptr;
  std::unique_ptr<ChildProcess> xvfb_, echo_, engine_;
  std::unique_ptr<Guest> guest_;
};

}  // namespace
