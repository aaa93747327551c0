// Applying configurations: outputs, global and module levels, the rotating file set.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/make_shared.hpp>

#include "../../../../tests/child_process.hpp"
#include "../../../../tests/file_size_limit.hpp"
#include "base/qlog/qlog_internal.hpp"
#include "base/qlog/tests/qlog_fixture.hpp"

namespace fs = boost::filesystem;

namespace {

qlog::logger& ktl() {
  static qlog::logger instance("KTL");
  return instance;
}
qlog::logger& other() {
  static qlog::logger instance("other");
  return instance;
}

// Redirects std::clog, the console output, into a string for its lifetime.
class ConsoleCapture {
 public:
  ConsoleCapture() : saved_(std::clog.rdbuf(text_.rdbuf())) {}
  ~ConsoleCapture() { std::clog.rdbuf(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  boost::system::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::uintmax_t folder_size(const std::string& folder) {
  std::uintmax_t total = 0;
  for (fs::directory_iterator it(folder), end; it != end; ++it) total += fs::file_size(it->path());
  return total;
}

// The file output's clock, which the test moves, and a count of its looks
// at its path, in force for the outputs configure() makes while it lives.
class FileProbe {
 public:
  FileProbe() : state_(std::make_shared<State>()) {
    auto state = state_;
    qlog::detail::set_file_probe({[state] { return state->now; },
                                  [state](const char* path, struct stat* st) {
                                    ++state->looks;
                                    return lstat(path, st);
                                  }});
  }
  ~FileProbe() { qlog::detail::set_file_probe({}); }
  void Advance(std::chrono::milliseconds by) { state_->now += by; }
  int looks() const { return state_->looks; }

 private:
  struct State {
    std::chrono::steady_clock::time_point now{};
    int looks = 0;
  };
  std::shared_ptr<State> state_;
};

// What the file output tells elsewhere than its file, for its life.
class ProblemsTold {
 public:
  ProblemsTold() {
    qlog::set_file_problem_handler([this](const std::string& text) { told.push_back(text); });
  }
  ~ProblemsTold() { qlog::set_file_problem_handler({}); }
  std::vector<std::string> told;
};

}  // namespace

using QlogConfigure = QlogTest;

TEST_F(QlogConfigure, OutputLevelsFilterEachOutput) {
  ConsoleCapture console;
  qlog::config cfg = file_config(qlog::debug);
  cfg.console_log_level = qlog::info;
  ASSERT_FALSE(qlog::configure(cfg, false));

  QLOG_TRACE(other()) << "trace record";
  QLOG_DEBUG(other()) << "debug record";
  QLOG_INFO(other()) << "info record";

  auto file = records();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(message_of(file[0]), "debug record");
  EXPECT_EQ(message_of(file[1]), "info record");
  auto shown = lines_of(console.text());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(message_of(shown[0]), "info record");
  EXPECT_NE(shown[0].find("] [info] [other] ["), std::string::npos);
}

TEST_F(QlogConfigure, GlobalLevelGatesEveryOutput) {
  ConsoleCapture console;
  qlog::config cfg = file_config(qlog::trace);
  cfg.console_log_level = qlog::trace;
  cfg.global_log_level = qlog::error;
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_WARNING(other()) << "below global";
  QLOG_ERROR(other()) << "at global";
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(message_of(records()[0]), "at global");

  // Global level no_log switches logging off although outputs are on.
  cfg.global_log_level = qlog::no_log;
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_CRITICAL(other()) << "switched off";
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(lines_of(console.text()).size(), 1u);
}

TEST_F(QlogConfigure, ModuleLevels) {
  struct Probe {
    qlog::logger& (*logger)();
    qlog::severity_level level;
    bool passes;
  };
  struct Case {
    std::vector<qlog::config::module_level> modules;
    qlog::severity_level global;
    std::vector<Probe> probes;
  } cases[] = {
      // Below the global level, at it, and a channel that is not listed.
      {{{"KTL", qlog::debug}},
       qlog::info,
       {{ktl, qlog::debug, false},
        {ktl, qlog::info, true},
        {qlog::default_logger, qlog::critical, false}}},
      // A later entry of the same module replaces the earlier one.
      {{{"KTL", qlog::debug}, {"KTL", qlog::error}},
       qlog::trace,
       {{ktl, qlog::warning, false}, {ktl, qlog::error, true}}},
      // Entries at no_log are left out: nothing passes.
      {{{"KTL", qlog::no_log}},
       qlog::trace,
       {{ktl, qlog::critical, false}, {other, qlog::critical, false}}},
      {{{"KTL", qlog::trace}, {"other", qlog::warning}},
       qlog::trace,
       {{ktl, qlog::trace, true}, {other, qlog::info, false}, {other, qlog::warning, true}}},
      // No module list: every channel from the global level up.
      {{},
       qlog::debug,
       {{ktl, qlog::debug, true}, {other, qlog::trace, false}, {other, qlog::debug, true}}},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    qlog::config cfg = file_config(qlog::trace);
    cfg.modules = c.modules;
    cfg.global_log_level = c.global;
    ASSERT_FALSE(qlog::configure(cfg, false));
    for (const auto& probe : c.probes) {
      const std::size_t before = records().size();
      QLOG(probe.logger(), probe.level) << "probe";
      EXPECT_EQ(records().size() - before, probe.passes ? 1u : 0u)
          << "case " << case_number << " channel " << probe.logger().channel() << " level "
          << probe.level;
    }
    ++case_number;
  }
}

TEST_F(QlogConfigure, AllOutputsOffSwitchesLoggingOffAndRemovesOutputs) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_INFO(other()) << "before";
  ASSERT_EQ(records().size(), 1u);

  qlog::config off = file_config(qlog::no_log);
  off.global_log_level = qlog::trace;
  ASSERT_FALSE(qlog::configure(off, false));
  // The removed file output hands its file to the old-files folder.
  EXPECT_FALSE(fs::exists(local("/logs/test.log")));
  EXPECT_EQ(files_in(local("/logs/old")), std::vector<std::string>{"test.log"});
  QLOG_CRITICAL(other()) << "after";
  EXPECT_FALSE(fs::exists(local("/logs/test.log")));
}

TEST_F(QlogConfigure, DisableLoggingHoldsUntilNextConfigure) {
  const qlog::config cfg = file_config();
  ASSERT_FALSE(qlog::configure(cfg, false));
  qlog::disable_logging();
  QLOG_CRITICAL(other()) << "dropped";
  EXPECT_TRUE(records().empty());
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_CRITICAL(other()) << "kept";
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(message_of(records()[0]), "kept");
}

TEST_F(QlogConfigure, ChangedLevelKeepsFileChangedParametersReplaceIt) {
  qlog::config cfg = file_config(qlog::trace);
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_DEBUG(other()) << "one";

  cfg.file_log_level = qlog::info;  // same file parameters
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_DEBUG(other()) << "filtered";
  QLOG_INFO(other()) << "two";
  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[1]), "two");
  EXPECT_TRUE(files_in(local("/logs/old")).empty());

  cfg.logfile_rotation_size = 1024 * 1024;  // a file parameter: the output is rebuilt
  ASSERT_FALSE(qlog::configure(cfg, false));
  EXPECT_EQ(files_in(local("/logs/old")), std::vector<std::string>{"test.log"});
  QLOG_INFO(other()) << "three";
  lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "three");
  EXPECT_EQ(lines_of(read_file(local("/logs/old/test.log"))).size(), 2u);
}

TEST_F(QlogConfigure, FileRotatesBySizeAndOldFilesAreLimited) {
  qlog::config cfg;
  cfg.file_log_level = qlog::trace;
  cfg.logfile_name = "/logs/rot%3N.log";
  cfg.logfile_folder_old = "/logs/old";
  cfg.logfile_rotation_size = 600;
  cfg.logfile_max_size = 2000;
  cfg.logfile_min_free_space = 0;
  // Under the usual umask, which alone would leave everything readable by all.
  const mode_t saved_umask = umask(022);
  const auto error = qlog::configure(cfg, false);
  const std::string payload(60, 'x');
  for (int i = 0; i < 60; ++i) QLOG_INFO(other()) << i << " " << payload;
  umask(saved_umask);
  ASSERT_FALSE(error);

  const auto old_files = files_in(local("/logs/old"));
  ASSERT_GE(old_files.size(), 2u);
  for (const auto& name : old_files) {
    EXPECT_TRUE(name.size() == 10 && name.compare(0, 3, "rot") == 0) << name;
    EXPECT_LE(fs::file_size(local("/logs/old/" + name)), 600u) << name;
  }
  // The oldest files were removed to keep the folder within the maximum total size.
  EXPECT_LE(folder_size(local("/logs/old")), 2000u);
  // A rotation is not taken for the file removed under the log.
  for (const auto& name : old_files) {
    const std::string text = read_file(local("/logs/old/" + name));
    EXPECT_EQ(text.find("removed or replaced"), std::string::npos) << name << ":\n" << text;
  }
  EXPECT_NE(old_files.front(), "rot000.log");

  // The active file continues the counter after the collected ones.
  const auto active = files_in(local("/logs"));
  ASSERT_EQ(active, (std::vector<std::string>{"old", active.back()}));
  EXPECT_GT(active.back(), old_files.back());

  // Folders for the owner and the group alone, and so is every file, the
  // first one and each one opened after a rotation.
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  for (const char* folder : {"/logs", "/logs/old"}) EXPECT_EQ(mode_of(local(folder)), 0750u) << folder;
  EXPECT_EQ(mode_of(local("/logs/" + active.back())), 0640u);
  for (const auto& name : old_files) EXPECT_EQ(mode_of(local("/logs/old/" + name)), 0640u) << name;
}

// The files are named as boost.log's own file sink named them, so the
// files kept so far keep their names, numbers and order.
TEST_F(QlogConfigure, FileNamesAreThoseOfBoostLogsFileSink) {
  namespace sinks = boost::log::sinks;
  for (const std::string pattern :
       {"plain.log", "rot%3N.log", "rot%05N.log", "rot%N.log", "rot% 4N_%N.log", "100%%_%2N.log",
        "100%%.log", "day%Y-%m-%d.log", "day%%%y_%2N.log", "end%"}) {
    auto backend = boost::make_shared<sinks::text_file_backend>(boost::log::keywords::file_name =
                                                                    local("/" + pattern));
    for (unsigned counter = 0; counter < 2; ++counter) {
      backend->consume(boost::log::record_view(), "record");
      EXPECT_EQ(qlog::detail::log_file_name(pattern, counter),
                backend->get_current_file_name().filename().string())
          << pattern;
      backend->rotate_file();
    }
  }
}

TEST_F(QlogConfigure, FileCounterContinuesAfterOldFiles) {
  fs::create_directories(local("/logs/old"));
  std::ofstream(local("/logs/old/app007.log")) << "older\n";
  qlog::config cfg;
  cfg.file_log_level = qlog::trace;
  cfg.logfile_name = "/logs/app%3N.log";
  cfg.logfile_folder_old = "/logs/old";
  ASSERT_FALSE(qlog::configure(cfg, false));
  QLOG_INFO(other()) << "new file";
  EXPECT_TRUE(fs::exists(local("/logs/app008.log")));
}

// The log's file removed with its folder (a person cleaning it), or replaced
// by another tool's rotation: the next record goes to a file at the path,
// after a line that says so, and nothing more into the file that went.
TEST_F(QlogConfigure, AFileRemovedOrReplacedIsLeftForOneAtItsPath) {
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    FileProbe probe;
    ASSERT_FALSE(qlog::configure(file_config(), false));
    QLOG_INFO(other()) << "before";
    const std::string path = local("/logs/test.log");
    std::ifstream gone(path);  // the file that went, read to its end below
    if (replaced) {
      fs::rename(path, local("/logs/test.log.1"));
      std::ofstream(path) << "another tool's line\n";
    } else {
      fs::remove_all(local("/logs"));
    }
    // The path is looked at once a second.
    probe.Advance(std::chrono::seconds(1));
    QLOG_DEBUG(other()) << "after";
    QLOG_INFO(other()) << "later";

    std::ostringstream before;
    before << gone.rdbuf();
    EXPECT_EQ(lines_of(before.str()).size(), 1u) << before.str();
    const auto lines = records();
    ASSERT_EQ(lines.size(), replaced ? 4u : 3u) << read_file(path);
    const std::size_t first = replaced ? 1 : 0;
    EXPECT_NE(lines[first].find("[warning] [other] ["), std::string::npos) << lines[first];
    EXPECT_NE(lines[first].find("] The log was removed or replaced: written anew at " + path),
              std::string::npos)
        << lines[first];
    EXPECT_NE(lines[first + 1].find("[debug] [other] ["), std::string::npos) << lines[first + 1];
    EXPECT_NE(lines[first + 1].find("] after"), std::string::npos) << lines[first + 1];
    EXPECT_NE(lines[first + 2].find("] later"), std::string::npos) << lines[first + 2];
    EXPECT_EQ(mode_of(local("/logs")), 0750u);
    EXPECT_EQ(mode_of(path), 0640u);

    qlog::configure(qlog::config(), false);
    fs::remove_all(local("/logs"));
  }
}

// Records the file could not take (a full file system; here a limit on the
// size of files, the first record cut short at it) are lost whole, and once
// the file can be written again a line first says how many.
TEST_F(QlogConfigure, RecordsThatCouldNotBeWrittenAreToldOnceTheFileTakesThemAgain) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_INFO(other()) << "before";
  const auto size = fs::file_size(local("/logs/test.log"));
  FileSizeLimit limit;
  ASSERT_TRUE(limit.Set(size + 10));
  for (int i = 0; i < 3; ++i) QLOG_INFO(other()) << "lost " << i;
  limit.Lift();
  QLOG_INFO(other()) << "after";
  QLOG_INFO(other()) << "later";

  // The first lost record's piece is gone with it.
  const auto lines = records();
  ASSERT_EQ(lines.size(), 4u) << read_file(local("/logs/test.log"));
  EXPECT_NE(lines[0].find("] before"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("[0x", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("[warning] [other] ["), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] 3 records of the log could not be written"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("] after"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("] later"), std::string::npos) << lines[3];
}

// A notice of lost records that the file takes, then a record it cannot
// take: the notice stays, and that record is told in the next one.
TEST_F(QlogConfigure, ANoticeOfLostRecordsStaysWhenTheRecordAfterItIsLost) {
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_INFO(other()) << "before";
  const auto size = fs::file_size(local("/logs/test.log"));
  // The notice takes the first record's fields at the warning level.
  const std::string notice = "2 records of the log could not be written";
  const std::uintmax_t fits = size + (size - std::strlen("before")) + 3 + notice.size() + 100;
  FileSizeLimit limit;
  ASSERT_TRUE(limit.Set(size + 10));
  for (int i = 0; i < 2; ++i) QLOG_INFO(other()) << "lost " << i;
  ASSERT_TRUE(limit.Set(fits));
  QLOG_INFO(other()) << "lost after the notice " << std::string(1000, 'x');
  limit.Lift();
  QLOG_INFO(other()) << "after";

  const auto lines = records();
  ASSERT_EQ(lines.size(), 4u) << read_file(local("/logs/test.log"));
  EXPECT_NE(lines[1].find("] " + notice), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] 1 records of the log could not be written"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("] after"), std::string::npos) << lines[3];
}

// A path that cannot be opened (its folder replaced by a file, a folder in
// the file's place): the records meanwhile are counted, the path is tried
// again once a second, and once it takes records again they are told.
TEST_F(QlogConfigure, RecordsLostWhileThePathCannotBeOpenedAreTold) {
  const std::string path = local("/logs/test.log");
  const struct {
    const char* name;
    std::function<void()> block, unblock;
  } cases[] = {
      {"folder replaced by a file",
       [&] {
         fs::remove_all(local("/logs"));
         std::ofstream(local("/logs")) << "a file where the folder was\n";
       },
       [&] { fs::remove(local("/logs")); }},
      {"a folder at the file's path",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       [&] { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileProbe probe;
    ASSERT_FALSE(qlog::configure(file_config(), false));
    QLOG_INFO(other()) << "before";
    c.block();
    probe.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 3; ++i) {
      QLOG_INFO(other()) << "lost " << i;
      probe.Advance(std::chrono::milliseconds(600));
    }
    c.unblock();
    probe.Advance(std::chrono::seconds(1));
    QLOG_INFO(other()) << "after";

    const auto lines = records();
    ASSERT_EQ(lines.size(), 3u) << read_file(path);
    EXPECT_NE(lines[0].find("] The log was removed or replaced: written anew at " + path),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[warning] [other] ["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("] 3 records of the log could not be written"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("] after"), std::string::npos) << lines[2];
    qlog::configure(qlog::config(), false);
    fs::remove_all(local("/logs"));
  }
}

// A symbolic link at the log's path (put in place of its file, or there
// before its first record) is not followed: its target keeps its text and
// mode, nothing is made where it points, the link is told once on the
// standard error and to the handler, and the records meanwhile are lost.
// Once the link is gone the log makes its own file there and says so.
TEST_F(QlogConfigure, ALinkAtThePathIsNotFollowed) {
  const std::string path = local("/logs/test.log");
  const std::string target = local("/target");
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling);
    std::ofstream(target, std::ios::trunc) << "kept\n";
    chmod(target.c_str(), 0600);
    FileProbe probe;
    ProblemsTold problems;
    ASSERT_FALSE(qlog::configure(file_config(), false));
    ::testing::internal::CaptureStderr();
    if (dangling) {
      fs::create_directories(local("/logs"));
      ASSERT_EQ(symlink(local("/nothing").c_str(), path.c_str()), 0);
    } else {
      QLOG_INFO(other()) << "before";
      fs::remove(path);
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
      probe.Advance(std::chrono::seconds(1));
    }
    for (int i = 0; i < 3; ++i) {
      QLOG_INFO(other()) << "lost " << i;
      probe.Advance(std::chrono::milliseconds(600));
    }
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    const std::string told = "The log's path " + path +
                             " is a symbolic link: nothing is written there until it is a file "
                             "of its own";
    EXPECT_EQ(stderr_text, told + "\n");
    EXPECT_EQ(problems.told, std::vector<std::string>{told});
    EXPECT_EQ(read_file(target), "kept\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(local("/nothing")));

    fs::remove(path);
    probe.Advance(std::chrono::seconds(1));
    QLOG_INFO(other()) << "after";
    ASSERT_FALSE(fs::is_symlink(path));
    const auto lines = records();
    ASSERT_EQ(lines.size(), dangling ? 2u : 3u) << read_file(path);
    if (!dangling) {
      EXPECT_NE(lines[0].find("] The log was removed or replaced: written anew at " + path),
                std::string::npos)
          << lines[0];
    }
    EXPECT_NE(lines[lines.size() - 2].find("] 3 records of the log could not be written"),
              std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("] after"), std::string::npos) << lines.back();
    qlog::configure(qlog::config(), false);
    fs::remove_all(local("/logs"));
  }
}

// Under a stream of records the path is looked at about once a second,
// not at every record; a file removed meanwhile is still left for one at
// its path within that second.
TEST_F(QlogConfigure, ThePathIsLookedAtOnceASecond) {
  FileProbe probe;
  ASSERT_FALSE(qlog::configure(file_config(), false));
  const int kRecords = 50, kRemovedAt = 25;  // a record every 100 ms
  for (int i = 0; i < kRecords; ++i) {
    if (i == kRemovedAt) fs::remove(local("/logs/test.log"));
    QLOG_INFO(other()) << "record " << i;
    probe.Advance(std::chrono::milliseconds(100));
  }
  EXPECT_LE(probe.looks(), 7);
  const auto lines = records();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("The log was removed or replaced"), std::string::npos) << lines[0];
  EXPECT_GE(lines.size(), static_cast<std::size_t>(kRecords - kRemovedAt - 10 + 1));
  EXPECT_NE(lines.back().find("] record 49"), std::string::npos) << lines.back();
}

TEST_F(QlogConfigure, PathsAreExpandedAndMappedUnderTheRoot) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home != nullptr ? saved_home : "";
  setenv("HOME", "/home/tester", 1);
  qlog::config cfg;
  cfg.file_log_level = qlog::trace;
  cfg.logfile_name = "~/Library/Logs/zelvo_host.log";
  cfg.logfile_folder_old = "~/Library/Logs/zelvo_host_old";
  const auto error = qlog::configure(cfg, false);
  QLOG_INFO(other()) << "home";
  if (saved_home != nullptr)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");

  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(fs::exists(local("/home/tester/Library/Logs/zelvo_host.log")));
  EXPECT_TRUE(fs::is_directory(local("/home/tester/Library/Logs/zelvo_host_old")));

  EXPECT_EQ(qlog::detail::resolve_log_path("relative%3N.log"), "relative%3N.log");
  EXPECT_EQ(qlog::detail::resolve_log_path("/var/log"), root_ + "/var/log");
  EXPECT_EQ(qlog::detail::resolve_log_path("~user/x"), "~user/x");
}

TEST_F(QlogConfigure, FileThatCannotStartIsReportedAndNotKept) {
  std::ofstream(local("/blocked")) << "a file where a folder is expected\n";
  qlog::config bad = file_config();
  bad.logfile_folder_old = "/blocked/old";
  const auto error = qlog::configure(bad, false);
  ASSERT_TRUE(error);
  EXPECT_EQ(&error.category(), &qlog::logging_configuration_error_category::instance());
  EXPECT_EQ(error.value(), 1);
  EXPECT_EQ(error.message(),
            "Logging configuration - 1 - Failed to start file logging - Invalid parameters");

  // Nothing half-made stays behind: a good configuration builds the output anew.
  ASSERT_FALSE(qlog::configure(file_config(), false));
  QLOG_INFO(other()) << "recovered";
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(QlogConfigure, FailedFileOutputWritesNothingElsewhere) {
  ConsoleCapture console;
  std::ofstream(local("/blocked")) << "x\n";
  qlog::config bad = file_config();
  bad.logfile_name = "/blocked/test.log";
  ASSERT_TRUE(qlog::configure(bad, false));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  QLOG_CRITICAL(other()) << "nowhere to go";
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(console.text(), "");
}

TEST(QlogSyslog, SeveritiesMapToSyslogPriorities) {
  struct Case {
    int level;
    int priority;
  } cases[] = {
      {qlog::trace, LOG_DEBUG}, {qlog::debug, LOG_DEBUG},
      {qlog::info, LOG_INFO},   {qlog::warning, LOG_WARNING},
      {qlog::error, LOG_ERR},   {qlog::critical, LOG_CRIT},
      {qlog::no_log, LOG_INFO}, {7, LOG_INFO},
      {-3, LOG_INFO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qlog::detail::syslog_priority(static_cast<qlog::severity_level>(c.level)), c.priority)
        << c.level;
  }
}

// The syslog output writes through syslog(3), which sends each record to
// "/dev/log". The test runs in a child with its own user and mount namespaces,
// a private /dev and a datagram socket bound at /dev/log, so it sees what
// reaches the system log without touching the machine's own.
namespace syslog_capture {

bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Gives the child a private /dev with a socket at /dev/log; the error text on failure.
std::string IsolateDevLog(int* socket_fd) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user";
    }
  } else if (unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(errno);
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return std::string("cannot mount a private /dev: ") + std::strerror(errno);
  }
  *socket_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (*socket_fd < 0 ||
      bind(*socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return std::string("cannot bind /dev/log: ") + std::strerror(errno);
  }
  return "";
}

// The next datagram at the socket, or "" after a generous wait.
std::string Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return "";
  char buffer[2048];
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

}  // namespace syslog_capture

// The child's part runs in a fresh run of this program, which finds this
// variable set: nothing but async-signal-safe calls may run between fork and
// exec in a test process with threads. It reports on its standard output in
// lines that start with kReport, among the lines of its own test report.
constexpr const char* kSyslogChild = "ZELVO_QLOG_SYSLOG_CHILD";
constexpr const char* kReport = "SYSLOG-CHILD ";

[[noreturn]] void RunSyslogChild() {
  auto report = [&](const std::string& line) {
    const std::string text = kReport + line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(3);
  };
  int fd = -1;
  const std::string error = syslog_capture::IsolateDevLog(&fd);
  if (!error.empty()) {
    report("SKIP " + error);
    _exit(0);
  }
  qlog::config on;
  on.syslog_log_level = qlog::warning;
  if (qlog::configure(on, false)) report("ERROR starting");
  QLOG_WARNING(other()) << "first";
  QLOG_INFO(other()) << "below the level";
  QLOG_CRITICAL(other()) << "second";
  if (qlog::configure(qlog::config(), false)) report("ERROR stopping");
  QLOG_CRITICAL(other()) << "while stopped";
  if (qlog::configure(on, false)) report("ERROR restarting");
  QLOG_CRITICAL(other()) << "third";
  qlog::configure(qlog::config(), false);
  // syslog(3) has sent each record before it returns, so every datagram is
  // queued by now; the three that passed must be the next three.
  for (int i = 0; i < 3; ++i) report(syslog_capture::Receive(fd));
  _exit(0);
}

TEST(QlogSyslog, OutputStartsAndStops) {
  if (std::getenv(kSyslogChild) != nullptr) RunSyslogChild();
  testpeers::ChildProcess child(
      {"/proc/self/exe", "--gtest_filter=QlogSyslog.OutputStartsAndStops"},
      testpeers::ChildOptions().Env({std::string(kSyslogChild) + "=1"}));
  const std::string& all = child.ReadAll();
  const int status = child.Wait();
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
  std::vector<std::string> lines;
  std::string output;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kReport, 0) != 0) continue;
    lines.push_back(line.substr(std::strlen(kReport)));
    output += lines.back() + "\n";
  }
  if (!lines.empty() && lines[0].rfind("SKIP ", 0) == 0) GTEST_SKIP() << output;
  ASSERT_EQ(lines.size(), 3u) << output;
  // Facility local0 (16) with the record's priority: <132> warning, <130> critical.
  const char* expected[][2] = {{"<132>", "] first"}, {"<130>", "] second"}, {"<130>", "] third"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i][0], 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("[other]"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].size() - lines[i].rfind(expected[i][1]), std::strlen(expected[i][1]))
        << lines[i];
  }
}
