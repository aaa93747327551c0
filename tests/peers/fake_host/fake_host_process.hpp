// fake_host in a child process for tests: its output lines collected and
// waited for by prefix, and the records it received.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tests/host_records.hpp"

namespace fakehost {

using hostrec::Bytes;
constexpr auto kWait = std::chrono::seconds(60);

// Lines collected from another thread, waited for by prefix.
class Lines {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  std::string Wait(const std::string& prefix) {
    std::unique_lock<std::mutex> g(m_);
    std::string found;
    cv_.wait_for(g, kWait, [&] {
      for (auto& l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }
  std::string All() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes Unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A fake_host process listening on `port` with `script` (an HTTP tunnel
// server with http).
class FakeHost {
 public:
  FakeHost(std::uint16_t port, const std::string& script, int stream = -1, bool http = false) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    char root[] = "/tmp/fakehostXXXXXX";
    root_ = mkdtemp(root) ? root : "";
    if (!root_.empty()) {
      // The encryption layer reads its random devices below ZELVO_ROOT.
      mkdir((root_ + "/dev").c_str(), 0755);
      symlink("/dev/random", (root_ + "/dev/random").c_str());
      symlink("/dev/urandom", (root_ + "/dev/urandom").c_str());
    }
    const std::string portText = std::to_string(port);
    const std::string streamText = std::to_string(stream);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("ZELVO_ROOT", root_.c_str(), 1);
      execl(FAKE_HOST_PATH, FAKE_HOST_PATH, "--name", "FAKEHOST", "--listen", portText.c_str(),
            "--stream", streamText.c_str(), "--script", script.c_str(), http ? "--http" : nullptr,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (read(from_, &c, 1) == 1) {
        if (c == '\n') {
          lines.Add(line);
          line.clear();
        } else {
          line += c;
        }
      }
    });
  }
  ~FakeHost() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(to_);
    reader_.join();
    close(from_);
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
  }
  // The bytes of the record that began with `command`, as the host got them.
  Bytes Received(std::uint8_t command) {
    const std::string line = lines.Wait("RECV " + Hex(Bytes{command}));
    return line.empty() ? Bytes() : Unhex(line.substr(5));
  }
  Lines lines;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string root_;
  std::thread reader_;
};

}  // namespace fakehost
