// The engine's command line over the settings from host.xml, and the
// machine's default log folders.
#include <gtest/gtest.h>

#include <vector>

#include "host/engine_options.hpp"

namespace {

ParseOutcome Parse(Params& params, std::vector<std::string> args) {
  args.insert(args.begin(), "zelvohost");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseEngineArguments(params, static_cast<int>(argv.size()), argv.data());
}

TEST(EngineOptions, ValuesOverrideTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Params&)> check;
  };
  const Case cases[] = {
      {{"--console-log-level"}, [](const Params& p) { EXPECT_EQ(p.log.console_log_level, "trace"); }},
      {{"--file-log-level"}, [](const Params& p) { EXPECT_EQ(p.log.file_log_level, "trace"); }},
      {{"--syslog-log-level", "--global-log-level=error"},
       [](const Params& p) {
         EXPECT_EQ(p.log.syslog_log_level, "trace");
         EXPECT_EQ(p.log.global_log_level, "error");
       }},
      {{"--enable-logging"}, [](const Params& p) { EXPECT_TRUE(p.log.log_enabled); }},
      {{"--enable-logging=0"}, [](const Params& p) { EXPECT_FALSE(p.log.log_enabled); }},
      {{"-s", "--is-gui-agent"},
       [](const Params& p) {
         EXPECT_TRUE(p.singleInstance);
         EXPECT_TRUE(p.isGuiAgent);
       }},
      {{"--modules-log-level", "a=debug", "--modules-log-level", "b"},
       [](const Params& p) { EXPECT_EQ(p.log.modules, (std::vector<std::string>{"a=debug", "b"})); }},
      {{"--logfile-folder", "/srv/logs", "--logfile-max-size", "77"},
       [](const Params& p) {
         EXPECT_EQ(p.log.logfile_folder, "/srv/logs");
         EXPECT_EQ(p.log.logfile_max_size, 77);
         EXPECT_EQ(p.log.logfile_rotation_size, 3);  // kept from the configuration
       }},
      {{}, [](const Params& p) {
         EXPECT_EQ(p.log.modules, std::vector<std::string>{"cfg=info"});
         EXPECT_FALSE(p.log.log_enabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Params params;
    params.log.log_enabled = false;
    params.log.console_log_level = "no_log";
    params.log.modules = {"cfg=info"};
    params.log.logfile_rotation_size = 3;
    ParseOutcome outcome = Parse(params, c.args);
    ASSERT_TRUE(outcome.run) << outcome.err;
    c.check(params);
  }
}

TEST(EngineOptions, HelpVersionAndErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "\nLog levels:\n\tno_log - disable logging\n\tcritical\n\terror\n\twarning\n"
                      "\tinfo\n\tdebug\n\ttrace\n", ""},
      {{"-h", "-v"}, 0, "Log levels:", ""},
      {{"--bogus"}, 1, "", "program options parse error: "},
      {{"--logfile-max-size", "many"}, 1, "", "program options parse error: "},
      {{"--logfile-folder"}, 1, "", "program options parse error: "},
      {{"--enable-logging=perhaps"}, 1, "", "program options parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Params params;
    ParseOutcome outcome = Parse(params, c.args);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
  }
  Params params;
  params.log.file_log_level = "warning";
  ParseOutcome help = Parse(params, {"--help"});
  // The help shows the configuration's values as defaults.
  EXPECT_NE(help.out.find("(=warning)"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(=host.xml modules)"), std::string::npos);
}

TEST(EngineOptions, DefaultLogFoldersFollowTheUser) {
  const struct {
    bool root;
    std::string folder, old;
    std::string wantFolder, wantOld;
  } cases[] = {
      {true, "~/Library/Logs", "~/Library/Logs/zelvo_host_old", "/var/log/zelvo",
       "/var/log/zelvo/zelvo_host_old"},
      {false, "~/Library/Logs", "~/Library/Logs/zelvo_host_old", "~/.local/state/zelvo",
       "~/.local/state/zelvo/zelvo_host_old"},
      {true, "/srv/zelvo", "/srv/zelvo/old", "/srv/zelvo", "/srv/zelvo/old"},
  };
  for (const auto& c : cases) {
    debug_log_configuration log;
    log.logfile_folder = c.folder;
    log.logfile_folder_old = c.old;
    ApplyDefaultLogFolders(log, c.root);
    EXPECT_EQ(log.logfile_folder, c.wantFolder);
    EXPECT_EQ(log.logfile_folder_old, c.wantOld);
  }
}

}  // namespace
