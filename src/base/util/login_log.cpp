#include "base/util/login_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "platform/paths.hpp"

namespace {

// "YYYY-MM-DD HH:MM:SS.ffffff" of now, local time, as the main log writes it.
std::string TimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%06ld", micros < 0 ? 0 : micros);
  return text;
}

}  // namespace

LoginLog::LoginLog(std::chrono::milliseconds window, RepeatSummary::Clock clock,
                   std::chrono::milliseconds refusalWindow)
    : clock_(clock ? std::move(clock)
                   : RepeatSummary::Clock([] { return std::chrono::steady_clock::now(); })),
      cheap_(window, kFollowed, clock_, RepeatSummary::WhenFull::kCountTogether),
      refusals_(refusalWindow, kRefusalsFollowed, clock_, RepeatSummary::WhenFull::kLetOldestGo) {}

LoginLog::~LoginLog() {
  Close();
}

RepeatSummary& LoginLog::Levels::Of(int level) {
  return level >= qlog::warning ? warning : info;
}

bool LoginLog::Open(const std::string& path, std::uint64_t rotationSize, unsigned keptFiles) {
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseFile();
    path_ = path;
    rotationSize_ = rotationSize;
    keptFiles_ = keptFiles;
    unwritten_ = 0;
    replaced_ = false;
    linkTold_ = false;
    opened = OpenFile();
  }
  TellLink();
  return opened;
}

void LoginLog::Close() {
  // A stop ends the windows early: their counts are told now, not lost.
  for (Levels* levels : {&cheap_, &refusals_})
    for (int level : {qlog::info, qlog::warning}) {
      const std::vector<std::string> open = levels->Of(level).EndAll();
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::string& line : open) Append(level, line);
    }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseFile();
    path_.clear();
  }
  TellLink();
}

void LoginLog::Write(int level, const std::string& text) {
  WriteEnded();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Append(level, text);
  }
  TellLink();
}

void LoginLog::WriteSummarised(int level, const std::string& kind, const std::string& address,
                               const std::string& text) {
  Summarised(cheap_, level, kind, address, text);
}

void LoginLog::WriteRefusal(int level, const std::string& kind, const std::string& address,
                            const std::string& text) {
  Summarised(refusals_, level, kind, address, text);
}

void LoginLog::Summarised(Levels& levels, int level, const std::string& kind,
                          const std::string& address, const std::string& text) {
  std::vector<std::string> ended;
  const bool full = levels.Of(level).Note(kind, address, &ended);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : ended) Append(level, line);
    if (full) Append(level, text);
  }
  TellLink();
}

void LoginLog::WriteEnded() {
  for (Levels* levels : {&cheap_, &refusals_}) {
    AppendEnded(qlog::info, levels->info);
    AppendEnded(qlog::warning, levels->warning);
  }
  TellLink();
}

void LoginLog::TellLink() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text.swap(linkNotice_);
  }
  if (!text.empty()) QLOG_WARNING(qlog::default_logger()) << text;
}

void LoginLog::AppendEnded(int level, RepeatSummary& summary) {
  const std::vector<std::string> ended = summary.Ended();
  if (ended.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : ended) Append(level, line);
}

void LoginLog::Append(int level, const std::string& text) {
  if (path_.empty()) return;  // off
  if (fd_ >= 0 && Replaced()) {
    // Lines written on would go into a file nobody can read any more. The
    // path is opened anew at once: this is no retry of a failed open.
    CloseFile();
    replaced_ = true;
    if (!OpenFile()) {
      ++unwritten_;
      return;
    }
  }
  if (fd_ < 0) {
    // Not open (its folder was removed at a rotation, no descriptor was
    // left, ...): made and opened again, not more often than kRetry.
    const auto now = clock_();
    if (now - tried_ < kRetry && now >= tried_) {
      ++unwritten_;
      return;
    }
    if (!OpenFile()) {
      ++unwritten_;
      return;
    }
  }
  if (replaced_ &&
      Put(qlog::warning, "The log of logins was removed or replaced: written anew at " + path_))
    replaced_ = false;
  if (unwritten_ != 0 && Put(qlog::warning, std::to_string(unwritten_) +
                                                " lines of the log of logins could not be written"))
    unwritten_ = 0;
  if (!Put(level, text)) ++unwritten_;
}

bool LoginLog::Put(int level, const std::string& text) {
  const std::string line =
      "[" + TimeStamp() + "] [" +
      qlog::severity_level_to_string(static_cast<qlog::severity_level>(level)) + "] " + text + "\n";
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > rotationSize_) Rotate();
  if (fd_ < 0) return false;
  if (platform::AppendWhole(fd_, line)) {
    size_ += line.size();
    return true;
  }
  // A full or read-only file system: what went of the line was cut off, and
  // the file is opened again at a later line.
  CloseFile();
  return false;
}

void LoginLog::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LoginLog::OpenFile() {
  tried_ = clock_();
  const std::string::size_type slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      !platform::MakeFolders(path_.substr(0, slash), 0750))
    return false;
  fd_ = platform::OpenLogForAppend(path_);
  if (fd_ < 0) {
    struct stat st {};
    if (errno == ELOOP && lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !linkTold_) {
      // Told once until the file is opened again: on the standard error
      // and, once the lock is left, in the main log.
      linkTold_ = true;
      linkNotice_ = "The log of logins' path " + path_ +
                    " is a symbolic link: nothing is written there until it is a file of its own";
      std::fprintf(stderr, "%s\n", linkNotice_.c_str());
    }
    return false;
  }
  linkTold_ = false;
  struct stat st {};
  size_ = fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

bool LoginLog::Replaced() const {
  struct stat open {}, named {};
  if (fstat(fd_, &open) != 0) return false;
  // A link put in the file's place is no file of its own either.
  return lstat(path_.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
         named.st_ino != open.st_ino;
}

void LoginLog::Rotate() {
  CloseFile();
  const auto numbered = [this](unsigned n) { return path_ + "." + std::to_string(n); };
  if (keptFiles_ == 0) {
    std::remove(path_.c_str());
  } else {
    std::remove(numbered(keptFiles_).c_str());
    for (unsigned n = keptFiles_; n > 1; --n)
      std::rename(numbered(n - 1).c_str(), numbered(n).c_str());
    std::rename(path_.c_str(), numbered(1).c_str());
  }
  OpenFile();
}

LoginLog& Logins() {
  static auto* log = new LoginLog();
  return *log;
}
