// A child process of a test with its standard input and output on pipes.
// The destructor ends a child that is still running and reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "prepared_exec.hpp"

namespace testpeers {

class ChildProcess {
 public:
  // argv[0] is the program; env entries "NAME=value" set NAME in the
  // environment of the child, entries "NAME" remove it. With
  // close_inherited the child keeps only its standard input, output and
  // error: no descriptor of this process that lacks close-on-exec reaches
  // a program that outlives its test's pipes and sockets.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, bool merge_stderr = false,
                        bool close_inherited = false) {
    // Arguments and environment are built before the fork: this process has
    // threads, so the child may make async-signal-safe calls only.
    const PreparedExec program(argv, env);
    // Close-on-exec, so that no other child started meanwhile keeps this
    // child's pipe ends open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (merge_stderr) dup2(out[1], 2);
      if (close_inherited && close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd) close(fd);
      program.Exec();
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    if (in_ >= 0) close(in_);
    Kill();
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
  // Ends the child at once (SIGKILL) and reaps it; its exit status.
  int Kill() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
    return Wait(std::chrono::seconds(60));
  }
  // Writes `line` and a line feed to the child's input: false when it
  // could not be written whole (the child closed its input or ended).
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = in_ >= 0 ? write(in_, text.data() + done, text.size() - done) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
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
  // The next whole line of output, without its line feed, taken out of
  // output(); waits up to `limit` for it. False when the time is up or the
  // output ended first.
  bool ReadLine(std::string* line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t feed = output_.find('\n');
      if (feed != std::string::npos) {
        line->assign(output_, 0, feed);
        output_.erase(0, feed + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (ended_ || left.count() <= 0) return false;
      ReadSome(static_cast<int>(left.count()));
    }
  }
  // Waits up to `timeout_ms` for more output; false when none came.
  bool ReadMore(int timeout_ms) { return ReadSome(timeout_ms); }
  // Whether the child's output has ended (it and every process that shared
  // its output closed it).
  bool OutputEnded() const { return ended_; }
  // Reads to the end of the output.
  const std::string& ReadAll() {
    while (ReadSome(60000)) {
    }
    return output_;
  }
  const std::string& output() const { return output_; }
  // Exit status as from waitpid, or -1 when the child did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (exited_ || pid_ <= 0) return exited_ ? status_ : -1;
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
    if (out_ < 0) ended_ = true;  // never started: there is no output
    if (ended_) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    output_.append(buffer, n);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false, ended_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace testpeers
