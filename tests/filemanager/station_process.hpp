// Station processes of the file-manager tests and benchmarks: a host
// running the service with a test post entry, or a test client, each with
// its own transport (qfm_station).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../child_process.hpp"
#include "../free_port.hpp"

namespace qfmtest {

// A loopback TCP port that is free now.
inline uint16_t FreePort() { return testports::FreeLoopbackPort(); }

// A station process in a root of its own (the encryption layer reads its
// random devices below it). Its output is read all the time on a thread of
// its own: a station prints a line per file and post, and one whose output
// nobody reads would stop in the middle of a copy once the pipe is full.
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
    reader_ = std::thread([this] {
      size_t seen = 0;
      while (!stop_) {
        process_->ReadMore(100);
        const std::string& all = process_->output();
        if (all.size() > seen) {
          std::lock_guard<std::mutex> g(m_);
          text_.append(all, seen, std::string::npos);
          seen = all.size();
          cv_.notify_all();
        }
        if (process_->OutputEnded()) break;
      }
      std::lock_guard<std::mutex> g(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Station() {
    stop_ = true;
    reader_.join();
    process_.reset();
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
  }
  // Waits until the output holds `text`.
  bool Wait(const std::string& text, int seconds = 120) {
    return WaitFor([&](const std::string& out) { return out.find(text) != std::string::npos; }, seconds);
  }
  // Waits for the station's first word: true when its lines opened
  // ("READY"), false as soon as one did not ("FAILED ...") or it ended.
  bool Opened(int seconds = 120) {
    WaitFor([](const std::string& out) {
      return out.find("READY\n") != std::string::npos || out.find("FAILED") != std::string::npos;
    }, seconds);
    const std::string out = Output();
    return out.find("READY\n") != std::string::npos && out.find("FAILED") == std::string::npos;
  }
  // Waits until `done` holds for the output.
  bool WaitFor(const std::function<bool(const std::string&)>& done, int seconds = 120) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return done(text_) || ended_; }) && done(text_);
  }
  void Send(const std::string& line) { process_->Send(line); }
  std::string Output() const {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }
  // Ends the process by its command; its exit status (0: it ran clean).
  int Quit() {
    process_->Send("QUIT");
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait_for(g, std::chrono::seconds(120), [&] { return ended_; });
    }
    return process_->Wait(std::chrono::seconds(120));
  }

 private:
  std::string root_;
  std::unique_ptr<testpeers::ChildProcess> process_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace qfmtest
