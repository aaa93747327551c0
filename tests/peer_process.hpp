// A test peer program run in an installation root of its own, with its
// standard input and output on pipes; every line it prints goes to its
// journal.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prepared_exec.hpp"

namespace testpeers {

// Lines collected from another thread, waited for by prefix.
class Journal {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  // Waits for a line that starts with `prefix`; the line, or "" after a
  // generous time.
  std::string Wait(const std::string& prefix) {
    std::unique_lock<std::mutex> g(m_);
    std::string found;
    cv_.wait_for(g, std::chrono::seconds(60), [&] { return Find(prefix, &found); });
    return found;
  }
  // The next line (after those already taken by Next) that starts with
  // `prefix`; "" after a generous time. Lines before it are skipped.
  std::string Next(const std::string& prefix) {
    std::unique_lock<std::mutex> g(m_);
    std::string found;
    cv_.wait_for(g, std::chrono::seconds(60), [&] {
      for (; taken_ < lines_.size(); ++taken_)
        if (lines_[taken_].compare(0, prefix.size(), prefix) == 0) {
          found = lines_[taken_++];
          return true;
        }
      return false;
    });
    return found;
  }
  bool Has(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_);
    std::string found;
    return Find(prefix, &found);
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const std::string& l : lines_) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
    taken_ = 0;
  }

 private:
  bool Find(const std::string& prefix, std::string* found) const {
    for (const std::string& l : lines_)
      if (l.compare(0, prefix.size(), prefix) == 0) {
        *found = l;
        return true;
      }
    return false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// The encryption layer reads its random devices below ZELVO_ROOT.
inline void LinkRandomDevices(const std::string& root) {
  mkdir((root + "/dev").c_str(), 0755);
  symlink("/dev/random", (root + "/dev/random").c_str());
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());
}

// A thread that reads `fd` to its end and adds each line it gives, without
// its line feed, to `journal`.
template <class LineJournal>
std::thread LineReader(int fd, LineJournal& journal) {
  return std::thread([fd, &journal] {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c == '\n') {
        journal.Add(line);
        line.clear();
      } else {
        line += c;
      }
    }
  });
}

class PeerProcess {
 public:
  // argv[0] is the program. Its ZELVO_ROOT is a new directory made from
  // rootTemplate ("/tmp/nameXXXXXX") whose "/dev" links the random devices
  // the encryption layer reads; prepare gets that root before the start.
  PeerProcess(const std::vector<std::string>& argv, std::string rootTemplate,
              const std::function<void(const std::string& root)>& prepare = nullptr) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    root_ = mkdtemp(&rootTemplate[0]) != nullptr ? rootTemplate : "";
    if (!root_.empty()) LinkRandomDevices(root_);
    if (prepare) prepare(root_);
    const PreparedExec program(argv, {"ZELVO_ROOT=" + root_});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      program.Exec();
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = LineReader(from_, journal);
  }
  ~PeerProcess() {
    Kill();
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
    if (!root_.empty() && std::system(("rm -rf '" + root_ + "'").c_str()) != 0) {
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Ends the peer at once and reaps it.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  const std::string& Root() const { return root_; }

  Journal journal;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string root_;
  std::thread reader_;
};

}  // namespace testpeers
