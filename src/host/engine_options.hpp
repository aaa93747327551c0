// The engine's command line and its logging set-up.
#pragma once

#include <string>

#include "base/qlog/qlog.hpp"
#include "config/host/debug_log_configuration.hpp"

struct Params {
  debug_log_configuration log;  // from host.xml; the options override single fields
  bool isGuiAgent = false;
  bool singleInstance = false;
};

// What parsing asks for: go on running, or end with `exitCode` after writing
// `out` to standard output and `err` to standard error.
struct ParseOutcome {
  bool run = true;
  int exitCode = 0;
  std::string out;
  std::string err;
};

// Parses argv into params (whose values are the option defaults).
ParseOutcome ParseEngineArguments(Params& params, int argc, char** argv);
// Parses and ends the process for help, version and errors.
void parse_arguments(Params& params, int argc, char** argv);

// Replaces the configuration's default log folders by this machine's: the
// system log folder for root, the user's state folder for everyone else.
// Folders set explicitly stay as they are.
void ApplyDefaultLogFolders(debug_log_configuration& log, bool root);

// Without a usable KY_DISPLAY, sets DISPLAY to the display the engine will
// capture: the display of the host configuration `hostXml`, else ":0.0". The
// console rule and the console watch then judge that display from the start,
// as the engine's open sets it the same way.
void SettleEngineDisplay(const std::string& hostXml);

// Applies a logging configuration; a refusal is logged, never raised.
void init_logging(const qlog::config& config);
