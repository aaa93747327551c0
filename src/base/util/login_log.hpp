// The log of logins: every login admitted, refused, delayed by the back-off
// or timed out, every caller ended to make room and every penalty of an
// address, in a file of its own with a rotation of its own. The main log
// takes the same lines and everything else; a stranger's sessions before
// their login write there alone, so they cannot rotate these lines away.
//
// A line that names a login admitted is written in full. The lines a
// stranger can cause at will are summarised: the first of a kind from an
// address in a window in full, the repeats counted in one line once it has
// ended,
//
//   <kind>: N more from <address> in the last M s
//
// so that what any caller makes the file grow by stays small and bounded.
// Two classes of such lines are followed in tables of their own, so that
// the cheap ones cannot take the places of the others:
//  - refusals of logins, logins delayed by the back-off and logins timed
//    out (WriteRefusal): a window of an hour, kRefusalsFollowed pairs per
//    level; when more addresses come, the pair followed longest is told
//    with its count and let go, so every such line keeps its address;
//  - callers ended to make room and penalties of addresses
//    (WriteSummarised): a window of 10 minutes, kFollowed pairs per level;
//    beyond them a kind's lines are counted together, without their
//    addresses.
// With strangers from 1,000 addresses refused, delayed, timed out, ended to
// make room and penalised without end the file grows by some 32 MB a day,
// whatever the rate of their logins (the refusals' table follows all their
// pairs): the kept files hold more than a day.
//
// Each line is "[time stamp] [severity] text". The active file is rotated when
// a line would take it beyond the rotation size: it becomes <path>.1, <path>.1
// becomes <path>.2 and so on; the oldest beyond the kept count is removed.
// Files are made readable by their owner and group alone (0640), missing
// folders 0750. A file that cannot be opened or written (its folder removed, no
// descriptor left, a full or read-only file system) is made and opened again at
// a later line, at most once per kRetry; the lines lost meanwhile are counted
// and told in a line before the next one written. A line that went in only in
// part is cut off the file again, so that no line is glued to a piece of
// another. A symbolic link that is the file's own name is never opened (links
// among its folders are): it is told once, on the standard error and in the
// main log, and the lines meanwhile are lost and counted until a file of the
// log's own can be made at the path. Before each line the file at the path is
// checked to be the one open (the lines here are few, so the check costs
// little): one removed or replaced (the folder cleaned by a person, another
// tool's rotation, a link) is left, and the path opened anew, with a line that
// says so, so that no line goes into a file nobody can read. Close (at a clean
// stop) first tells the counts of the windows still open. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/util/repeat_summary.hpp"

class LoginLog {
 public:
  // The windows of the cheap lines and of the refusals, and how many
  // (kind, address) pairs each follows per level.
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr std::chrono::minutes kRefusalWindow{60};
  static constexpr std::size_t kFollowed = 128;
  static constexpr std::size_t kRefusalsFollowed = 4096;
  // Bytes of the active file, and how many rotated files are kept.
  static constexpr std::uint64_t kRotationSize = 10u * 1024 * 1024;
  static constexpr unsigned kKeptFiles = 4;
  // A file that could not be opened is tried again at most this often.
  static constexpr std::chrono::seconds kRetry{1};

  // `window`: of the cheap lines; `clock`: the time source of the summaries
  // and of the retries (the steady clock when empty).
  explicit LoginLog(std::chrono::milliseconds window = kWindow,
                    RepeatSummary::Clock clock = nullptr,
                    std::chrono::milliseconds refusalWindow = kRefusalWindow);
  ~LoginLog();
  LoginLog(const LoginLog&) = delete;
  LoginLog& operator=(const LoginLog&) = delete;

  // Writes into `path` (a path of this machine) from now on, appending to
  // what it holds. False when the file cannot be opened now (it is tried
  // again at later lines).
  bool Open(const std::string& path, std::uint64_t rotationSize = kRotationSize,
            unsigned keptFiles = kKeptFiles);
  // Tells the counts of every window still open, then closes the file.
  void Close();

  // `text` at qlog `level` (3 info, 4 warning, ...), in full.
  void Write(int level, const std::string& text);
  // A cheap line (a caller ended to make room, a penalty): `text` in full
  // when it is the first of `kind` from `address` in the window; counted
  // otherwise (with the other addresses of its kind beyond kFollowed
  // pairs). `kind` names no address.
  void WriteSummarised(int level, const std::string& kind, const std::string& address,
                       const std::string& text);
  // A refusal, a delay or a time-out of a login: as WriteSummarised, over
  // the refusals' window and table, and never counted without its address.
  void WriteRefusal(int level, const std::string& kind, const std::string& address,
                    const std::string& text);
  // The summary lines of the windows that have ended (a periodic wake-up
  // calls it, so that a last burst is told without a further line).
  void WriteEnded();

 private:
  // One summariser per level, so that a summary keeps its lines' level.
  struct Levels {
    Levels(std::chrono::milliseconds window, std::size_t keys, const RepeatSummary::Clock& clock,
           RepeatSummary::WhenFull whenFull)
        : info(window, keys, clock, whenFull), warning(window, keys, clock, whenFull) {}
    RepeatSummary& Of(int level);
    RepeatSummary info, warning;
  };

  void Summarised(Levels& levels, int level, const std::string& kind, const std::string& address,
                  const std::string& text);
  void AppendEnded(int level, RepeatSummary& summary);
  // The rest: mutex_ held.
  void Append(int level, const std::string& text);
  bool Put(int level, const std::string& text);  // false: not written
  bool OpenFile();
  void CloseFile();
  // True when the path no longer names the open file.
  bool Replaced() const;
  void Rotate();
  // Tells in the main log a link found at the path; mutex_ not held, since
  // the main log may write here.
  void TellLink();

  const RepeatSummary::Clock clock_;
  Levels cheap_, refusals_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string path_;  // empty: off
  std::uint64_t size_ = 0, rotationSize_ = kRotationSize;
  unsigned keptFiles_ = kKeptFiles;
  std::chrono::steady_clock::time_point tried_;  // the last time the file was opened
  unsigned long long unwritten_ = 0;             // lines lost since the last written
  bool replaced_ = false;  // the file was found removed or replaced, not yet told
  bool linkTold_ = false;  // a link at the path was told, no file opened since
  std::string linkNotice_;  // for the main log, told once mutex_ is left
};

// The process's log of logins; off until the engine opens it.
LoginLog& Logins();
