// The log of logins: every login admitted or refused, every caller ended to
// make room and every penalty of an address, in a file of its own with a
// rotation of its own. The main log takes the same lines and everything
// else; a stranger's sessions before their login write there alone, so they
// cannot rotate these lines away.
//
// A line that names a login admitted is written in full. The lines a
// stranger can cause at will (refusals, callers ended, penalties) go
// through WriteSummarised: the first of a kind from an address in a window
// (10 minutes) in full, the repeats counted in one line once it has ended,
//
//   <kind>: N more from <address> in the last M s
//
// so that what any caller makes the file grow by stays small and bounded.
//
// Each line is "[time stamp] [severity] text". The active file is rotated
// when a line would take it beyond the rotation size: it becomes <path>.1,
// <path>.1 becomes <path>.2 and so on; the oldest beyond the kept count is
// removed. Files are made readable by their owner and group alone (0640),
// missing folders 0750. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/util/repeat_summary.hpp"

class LoginLog {
 public:
  static constexpr std::chrono::minutes kWindow{10};
  // Bytes of the active file, and how many rotated files are kept.
  static constexpr std::uint64_t kRotationSize = 10u * 1024 * 1024;
  static constexpr unsigned kKeptFiles = 4;

  // `clock`: the time source of the summaries (the steady clock when empty).
  explicit LoginLog(std::chrono::milliseconds window = kWindow,
                    RepeatSummary::Clock clock = nullptr);
  ~LoginLog();
  LoginLog(const LoginLog&) = delete;
  LoginLog& operator=(const LoginLog&) = delete;

  // Writes into `path` (a path of this machine) from now on, appending to
  // what it holds. False when the file cannot be opened (the log is off).
  bool Open(const std::string& path, std::uint64_t rotationSize = kRotationSize,
            unsigned keptFiles = kKeptFiles);
  void Close();

  // `text` at qlog `level` (3 info, 4 warning, ...), in full.
  void Write(int level, const std::string& text);
  // `text` in full when it is the first of `kind` from `address` in the
  // window; counted otherwise. `kind` names no address.
  void WriteSummarised(int level, const std::string& kind, const std::string& address,
                       const std::string& text);
  // The summary lines of the windows that have ended (a periodic wake-up
  // calls it, so that a last burst is told without a further line).
  void WriteEnded();

 private:
  void Append(int level, const std::string& text);  // mutex_ held
  void Rotate();                                    // mutex_ held
  void AppendEnded(int level, RepeatSummary& summary);

  RepeatSummary info_, warning_;  // one per level, so a summary keeps its lines' level
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint64_t size_ = 0, rotationSize_ = kRotationSize;
  unsigned keptFiles_ = kKeptFiles;
};

// The process's log of logins; off until the engine opens it.
LoginLog& Logins();
