// Where the identity and system services of the runtime base write their log
// records and trace lines. Log records go to the logging library (qlog) unless
// a sink is installed; trace lines are discarded until the transport trace
// connects here (the runtime base cannot link the transport).
#pragma once

#include <functional>
#include <string>

namespace system_log {

enum Severity { kTrace = 1, kDebug = 2, kInfo = 3, kWarning = 4, kError = 5, kFatal = 6 };

// One log record: the channel, the severity, and the named scope it was
// written in (the operation's signature text, a source file name and line).
struct Record {
  std::string channel;
  int severity = kInfo;
  std::string scope;
  std::string file;
  int line = 0;
  std::string message;
};

using LogSink = std::function<void(const Record&)>;
// One item of the transport trace log (a level mask, flags and the text).
using TraceSink = std::function<void(unsigned level, unsigned flags, const std::string& text)>;

// Installs a sink (an empty function discards); returns the previous one.
LogSink SetLogSink(LogSink sink);
TraceSink SetTraceSink(TraceSink sink);

void Log(const Record& record);
void Trace(unsigned level, unsigned flags, const std::string& text);

}  // namespace system_log
