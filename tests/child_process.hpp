// A child process of a test with its standard input and output on pipes.
// The destructor ends a child that is still running and reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "prepared_exec.hpp"

namespace testpeers {

class ChildProcess {
 public:
  // argv[0] is the program; env entries "NAME=value" are added to the
  // environment of the child.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, bool merge_stderr = false) {
    // Arguments and environment are built before the fork.
    const PreparedExec program(argv, env);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (merge_stderr) dup2(out[1], 2);
      program.Exec();
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(60));
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the child to end (SIGTERM) so it can clean up, and reaps it.
  int Terminate() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGTERM);
    return Wait();
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) < 0) {
    }
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Output read so far, waiting until it contains `text` (or the child's
  // output ends, or the time is up: generous, since a loaded machine can take
  // long to start a sanitizer-built program). True when it was found.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Waits up to `timeout_ms` for more output; false when none came.
  bool ReadMore(int timeout_ms) { return ReadSome(timeout_ms); }
  // Reads to the end of the output.
  const std::string& ReadAll() {
    while (ReadSome(60000)) {
    }
    return output_;
  }
  const std::string& output() const { return output_; }
  // Exit status as from waitpid, or -1 when the child did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return status_;
      }
      poll(nullptr, 0, 20);
    }
    return -1;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, n);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace testpeers
