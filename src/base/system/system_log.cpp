#include "base/system/system_log.hpp"

#include <mutex>

#include "base/qlog/qlog.hpp"

namespace system_log {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
LogSink& CurrentLogSink() {
  static LogSink sink;
  return sink;
}
TraceSink& CurrentTraceSink() {
  static TraceSink sink;
  return sink;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(Lock());
  std::swap(sink, CurrentLogSink());
  return sink;
}

TraceSink SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> hold(Lock());
  std::swap(sink, CurrentTraceSink());
  return sink;
}

void Log(const Record& record) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> hold(Lock());
    sink = CurrentLogSink();
  }
  if (sink) {
    sink(record);
    return;
  }
  // Without a sink of its own the record goes to the logging library, on its
  // channel and with the scope of the operation that wrote it.
  qlog::logger channel(record.channel.empty() ? std::string("default") : record.channel);
  qlog::record_stream out(channel, static_cast<qlog::severity_level>(record.severity),
                          record.file, static_cast<unsigned>(record.line), record.scope);
  if (out.active()) {
    out.stream() << record.message;
    out.finish();
  }
}

void Trace(unsigned level, unsigned flags, const std::string& text) {
  TraceSink sink;
  {
    std::lock_guard<std::mutex> hold(Lock());
    sink = CurrentTraceSink();
  }
  if (sink) sink(level, flags, text);
}

}  // namespace system_log
