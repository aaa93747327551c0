// A child process of a test with its standard input and output on pipes
// (or its output in a file, see ChildOptions). The destructor ends a child
// that is still running and reaps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pam_wrapper_start.hpp"
#include "prepared_exec.hpp"

namespace testpeers {

// How a child is started beyond its arguments; the setters chain, as in
// ChildOptions().Env({...}).OutputTo(path).OwnGroup().
struct ChildOptions {
  // Entries "NAME=value" set NAME in the child's environment, "NAME" removes it.
  std::vector<std::string> env;
  // Standard error goes where standard output goes.
  bool merge_stderr = false;
  // The child keeps only its standard input, output and error: no
  // descriptor of this process that lacks close-on-exec reaches a program
  // that outlives its test's pipes and sockets.
  bool close_inherited = false;
  // Standard output to this file (made or emptied) instead of the pipe.
  std::string output_file;
  // Standard error to this file instead of this process's own.
  std::string error_file;
  // Standard output stays this process's own: there is nothing to read.
  bool keep_output = false;
  // The child leads a process group of its own: Terminate and Kill signal
  // the whole group, so helpers the program forked end with it.
  bool own_group = false;
  // The child is killed when the thread that started it ends.
  bool die_with_parent = false;
  // The child's working directory.
  std::string directory;
  // Signals the child gets at their default disposition and unblocked: an
  // ignored disposition and the signal mask of this process survive exec.
  std::vector<int> default_signals;

  ChildOptions& Env(std::vector<std::string> entries) {
    env = std::move(entries);
    return *this;
  }
  ChildOptions& MergeStderr() {
    merge_stderr = true;
    return *this;
  }
  ChildOptions& CloseInherited() {
    close_inherited = true;
    return *this;
  }
  ChildOptions& OutputTo(std::string path) {
    output_file = std::move(path);
    return *this;
  }
  ChildOptions& ErrorsTo(std::string path) {
    error_file = std::move(path);
    return *this;
  }
  ChildOptions& KeepOutput() {
    keep_output = true;
    return *this;
  }
  ChildOptions& OwnGroup() {
    own_group = true;
    return *this;
  }
  ChildOptions& DieWithParent() {
    die_with_parent = true;
    return *this;
  }
  ChildOptions& WorkingDirectory(std::string path) {
    directory = std::move(path);
    return *this;
  }
  ChildOptions& DefaultSignals(std::vector<int> numbers) {
    default_signals = std::move(numbers);
    return *this;
  }
};

// The arguments of this program with argv[0] its own file, for running the
// test program again in a child (for example with libraries preloaded).
inline std::vector<std::string> ThisProgram(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (!args.empty() && n > 0) args[0].assign(path, static_cast<std::size_t>(n));
  return args;
}

class ChildProcess {
 public:
  // argv[0] is the program; env as ChildOptions::env; merge_stderr and
  // close_inherited as in ChildOptions.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, bool merge_stderr = false,
                        bool close_inherited = false) {
    ChildOptions options;
    options.env = env;
    options.merge_stderr = merge_stderr;
    options.close_inherited = close_inherited;
    Start(argv, options);
  }
  ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    Start(argv, options);
  }
  ~ChildProcess() {
    if (in_ >= 0) close(in_);
    Kill();
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the child to end (SIGTERM) so it can clean up, and reaps it;
  // its exit status, or -1 when it did not end within `limit`.
  int Terminate(std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    Signal(SIGTERM);
    return Wait(limit);
  }
  // Ends the child at once (SIGKILL) and reaps it; its exit status. A child
  // in its own group takes the group with it, even once the child itself
  // has ended: helpers it left behind.
  int Kill() {
    Signal(SIGKILL);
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
  // Exit status as from waitpid, or -1 when the child did not end within
  // `limit` (a zero limit looks once) or was reaped by someone else.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    if (exited_ || pid_ <= 0) return exited_ ? status_ : -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exited_ = true;
        if (r < 0) status_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      poll(nullptr, 0, 20);
    }
  }
  // How the child ended when it did not end by itself with exit code 0:
  // "killed by signal N" or "exit code N"; empty for a clean end, or when it
  // did not end within `limit`.
  std::string AbnormalEnd(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const int status = Wait(limit);
    if (status < 0) return exited_ ? "reaped elsewhere" : "";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      return "exit code " + std::to_string(WEXITSTATUS(status));
    return "";
  }
  // Whether the child has ended (and is reaped); does not wait.
  bool Ended() {
    Wait(std::chrono::milliseconds(0));
    return exited_;
  }

 private:
  void Start(const std::vector<std::string>& argv, const ChildOptions& options) {
    // Arguments, environment and files are made before the fork: this
    // process has threads, so the child may make async-signal-safe calls only.
    const PreparedExec program(argv, options.env);
    // One that preloads pam_wrapper starts only once the one before has
    // made its directory (pam_wrapper_start.hpp).
    PamWrapperStart pam(PamWrapperStart::Preloaded(program.Environment()));
    group_ = options.own_group;
    const int output = OpenForChild(options.output_file);
    const int errors = OpenForChild(options.error_file);
    const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();
    const std::vector<int>& defaults = options.default_signals;
    // Close-on-exec, so that no other child started meanwhile keeps this
    // child's pipe ends open.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    const bool piped = options.output_file.empty() && !options.keep_output;
    if (pipe2(in, O_CLOEXEC) == 0 && (!piped || pipe2(out, O_CLOEXEC) == 0)) pid_ = fork();
    if (pid_ == 0) {
      if (group_) setpgid(0, 0);
      if (options.die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int s : defaults) {
        signal(s, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
      }
      dup2(in[0], 0);
      if (piped) dup2(out[1], 1);
      if (output >= 0) dup2(output, 1);
      if (errors >= 0) dup2(errors, 2);
      if (options.merge_stderr) dup2(1, 2);
      if (options.close_inherited && close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd) close(fd);
      if (directory != nullptr && chdir(directory) != 0) _exit(127);
      program.Exec();
    }
    // Also here: no moment in which a signal to the group misses the child.
    if (pid_ > 0 && group_) setpgid(pid_, pid_);
    pam.Started(pid_);
    for (int fd : {in[0], out[1], output, errors})
      if (fd >= 0) close(fd);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) {
      CloseInput();
      if (out_ >= 0) close(out_);
      out_ = -1;
    }
  }
  // A file the child writes to, opened before the fork; -1 for none.
  static int OpenForChild(const std::string& path) {
    return path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  // Sends a signal to the child, or to its whole group.
  void Signal(int number) {
    if (pid_ <= 0) return;
    if (group_)
      kill(-pid_, number);
    else if (!exited_)
      kill(pid_, number);
  }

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
  bool group_ = false, exited_ = false, ended_ = false;
  int status_ = 0;
  std::string output_;
};

}  // namespace testpeers
