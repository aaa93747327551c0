// A test peer program run in an installation root of its own, with its
// standard input and output on pipes; every line it prints goes to its
// journal.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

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
  // `prefix`; "" after `limit` (a generous time unless told). Lines before
  // it are skipped.
  std::string Next(const std::string& prefix,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> g(m_);
    std::string found;
    cv_.wait_for(g, limit, [&] {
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
  if (root.empty()) return;
  mkdir((root + "/dev").c_str(), 0755);
  symlink("/dev/random", (root + "/dev/random").c_str());
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());
}

class PeerProcess {
 public:
  // argv[0] is the program. Its ZELVO_ROOT is a new directory made from
  // rootTemplate ("/tmp/nameXXXXXX") whose "/dev" links the random devices
  // the encryption layer reads; prepare gets that root before the start.
  // env changes the rest of its environment as for ChildProcess.
  PeerProcess(const std::vector<std::string>& argv, std::string rootTemplate,
              const std::function<void(const std::string& root)>& prepare = nullptr,
              std::vector<std::string> env = {}) {
    root_ = mkdtemp(&rootTemplate[0]) != nullptr ? rootTemplate : "";
    LinkRandomDevices(root_);
    if (prepare) prepare(root_);
    env.push_back("ZELVO_ROOT=" + root_);
    child_ = std::make_unique<ChildProcess>(argv, env);
    // The child is read only here: its output goes to the journal line by
    // line until it ends.
    reader_ = std::thread([this] {
      std::string line;
      while (!child_->OutputEnded())
        if (child_->ReadLine(&line, std::chrono::hours(1))) journal.Add(line);
    });
  }
  ~PeerProcess() {
    Kill();
    if (reader_.joinable()) reader_.join();
    child_.reset();
    if (!root_.empty()) nftw(root_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Writes `line` and a line feed to the peer's input; false when it could
  // not be written.
  bool Send(const std::string& line) { return child_->Send(line); }
  // Waits up to `limit` for the peer to end by itself: its exit status as
  // from waitpid, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) { return child_->Wait(limit); }
  // Ends the peer at once and reaps it.
  void Kill() {
    child_->Kill();
    child_->CloseInput();
  }
  const std::string& Root() const { return root_; }

  Journal journal;

 private:
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
  }

  std::string root_;
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
};

}  // namespace testpeers
