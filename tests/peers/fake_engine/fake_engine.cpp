// fake_engine: stands in for the host engine under a test's ZELVO_ROOT
// (installed as /usr/sbin/zelvohost there). Each run appends "<pid> <ppid>
// <ppid of ppid>" to $ZELVO_ROOT/engine/runs and then does what line N of
// $ZELVO_ROOT/engine/control says (N = the run's number from 0; the last
// line repeats):
//   exit CODE     ends with CODE
//   console CODE  leaves the engine's console-change note in the run folder
//                 ("Console user changed to bob on display :0") and ends
//                 with CODE
//   hang          waits for a signal
//   signal SIG    raises SIG
//   hm            connects to the host-monitor socket through the engine's
//                 client, sends the settings of $ZELVO_ROOT/engine/settings
//                 (lines "url=", "user=", "pass=", "domain=", "host=") and a
//                 heartbeat each 200 ms, answers the daemon's questions, and
//                 ends with 0 at SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "hostmonitor/host_monitor_client.hpp"

namespace {

std::string Root() {
  const char* root = getenv("ZELVO_ROOT");
  return root != nullptr ? root : "";
}

int AppendRun() {
  const std::string path = Root() + "/engine/runs";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 0;
  flock(fd, LOCK_EX);
  int runs = 0;
  char c;
  for (off_t at = 0; pread(fd, &c, 1, at) == 1; ++at) runs += c == '\n';
  // The worker's parent too (the watchdog in daemon mode), read while the worker lives.
  pid_t grandparent = -1;
  std::ifstream stat("/proc/" + std::to_string(getppid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream rest(text.substr(paren + 2));
    std::string state;
    rest >> state >> grandparent;
  }
  const std::string line = std::to_string(getpid()) + " " + std::to_string(getppid()) + " " +
                           std::to_string(grandparent) + "\n";
  if (write(fd, line.data(), line.size()) < 0) {
  }
  flock(fd, LOCK_UN);
  close(fd);
  return runs;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class Answerer : public hostmonitor::IListener<hostmonitor::HostMonitorEvents::Events> {
 public:
  explicit Answerer(hostmonitor::HostMonitorClient& client) : client_(client) {}
  void onEvent(const hostmonitor::HostMonitorEvents::Events& event) override {
    if (event == hostmonitor::HostMonitorEvents::ActiveConnRequest) {
      client_.handleMessage(std::make_shared<hostmonitor::ActiveConnResponseMessage>(false));
    }
  }

 private:
  hostmonitor::HostMonitorClient& client_;
};

[[noreturn]] void SpeakHostMonitor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  auto settings = std::make_shared<hostmonitor::SettingsMessage>();
  std::ifstream in(Root() + "/engine/settings");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto& r = settings->lumacast;
    if (key == "url") r.url = Wide(value);
    if (key == "user") r.username = Wide(value);
    if (key == "pass") r.pass = Wide(value);
    if (key == "domain") r.domain = Wide(value);
    if (key == "host") r.hostname = Wide(value);
  }
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  hostmonitor::HostMonitorClient client(io);
  Answerer answerer(client);
  client.setListener(&answerer);
  client.addSettings(settings);
  client.initialize();
  // The client sends the settings itself once it is connected.
  for (;;) {
    client.handleMessage(std::make_shared<hostmonitor::PollThreadMessage>());
    timespec wait{0, 200 * 1000 * 1000};
    if (sigtimedwait(&set, nullptr, &wait) == SIGTERM) break;
  }
  client.uninitialize();
  guard.reset();
  io.stop();
  runner.join();
  _exit(0);
}

}  // namespace

int main() {
  const int run = AppendRun();
  std::vector<std::string> lines;
  std::ifstream control(Root() + "/engine/control");
  for (std::string line; std::getline(control, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return 0;
  const std::string action = lines[std::min<std::size_t>(run, lines.size() - 1)];
  const std::string verb = action.substr(0, action.find(' '));
  const std::string arg = action.find(' ') == std::string::npos ? "" : action.substr(action.find(' ') + 1);
  if (verb == "exit") return atoi(arg.c_str());
  if (verb == "console") {
    std::ofstream(Root() + "/run/zelvo/console-change") << "Console user changed to bob on display :0";
    return atoi(arg.c_str());
  }
  if (verb == "signal") raise(atoi(arg.c_str()));
  if (verb == "hm") SpeakHostMonitor();
  for (;;) pause();
}
