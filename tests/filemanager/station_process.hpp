// Station processes of the file-manager tests and benchmarks: a host
// running the service with a test post entry, or a test client, each with
// its own transport (qfm_station).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../child_process.hpp"
#include "../free_port.hpp"

namespace qfmtest {

// A loopback TCP port that is free now.
inline uint16_t FreePort() { return testports::FreeLoopbackPort(); }

// A station process in a root of its own (the encryption layer reads its
// random devices below it).
class Station {
 public:
  explicit Station(std::vector<std::string> args) {
    char dir[] = "/tmp/qfmstationXXXXXX";
    root_ = mkdtemp(dir) ? dir : "";
    mkdir((root_ + "/dev").c_str(), 0755);
    symlink("/dev/random", (root_ + "/dev/random").c_str());
    symlink("/dev/urandom", (root_ + "/dev/urandom").c_str());
    args.insert(args.begin(), QFM_STATION_PATH);
    process_ = std::make_unique<testpeers::ChildProcess>(args, std::vector<std::string>{"ZELVO_ROOT=" + root_});
  }
  ~Station() {
    process_.reset();
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
  }
  bool Wait(const std::string& text, int seconds = 120) {
    return process_->WaitForOutput(text, std::chrono::seconds(seconds));
  }
  void Send(const std::string& line) { process_->Send(line); }
  const std::string& Output() const { return process_->output(); }
  // Ends the process by its command; its exit status (0: it ran clean).
  int Quit() {
    process_->Send("QUIT");
    return process_->Wait(std::chrono::seconds(120));
  }

 private:
  std::string root_;
  std::unique_ptr<testpeers::ChildProcess> process_;
};

}  // namespace qfmtest
