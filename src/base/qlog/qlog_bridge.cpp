// The plain-function bridge of qlog: numbered modules for procedural code, printf-style
// records, and the kit's channel logger.
#include "base/qlog/qlog_bridge.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/qlog/qlog.hpp"

namespace {

// Longest scope name and file name a bridged record shows.
constexpr std::size_t kMaxScopeText = 32;
// Size of the message buffer; longer messages are cut to one character less.
constexpr std::size_t kMessageBuffer = 2048;

// The module registry: a module identifier is the index of its logger.
struct Stub {
  std::mutex mutex;
  std::vector<std::shared_ptr<qlog::logger>> loggers;

  ~Stub() {
    while (!loggers.empty()) loggers.pop_back();
  }
};

Stub& registry() {
  static Stub stub;
  return stub;
}

// The text with at most kMaxScopeText characters; the characters stay the caller's.
std::string_view create_string_literal(const char* text) {
  if (text == nullptr) return {};
  return std::string_view(text, strnlen(text, kMaxScopeText));
}

}  // namespace

extern "C" {

int qlog_register_module(const char* name) {
  auto logger = std::make_shared<qlog::logger>(name != nullptr ? name : "");
  Stub& stub = registry();
  std::lock_guard<std::mutex> lock(stub.mutex);
  stub.loggers.push_back(std::move(logger));
  return static_cast<int>(stub.loggers.size() - 1);
}

int qlog_ktl(void) {
  static const int id = qlog_register_module("KTL");
  return id;
}

int qlog_trivial(void) {
  return -1;
}

const char* extract_file_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

void qlog_c_bridge(int module, int level, const char* file, int line, const char* function,
                   const char* text) {
  std::shared_ptr<qlog::logger> logger;
  {
    Stub& stub = registry();
    std::lock_guard<std::mutex> lock(stub.mutex);
    if (static_cast<unsigned>(module) < stub.loggers.size()) logger = stub.loggers[module];
  }
  const qlog::logger& target = logger ? *logger : qlog::default_logger();
  const std::string_view file_name = create_string_literal(extract_file_name(file));
  if (text == nullptr) text = "";
  if (level < qlog::trace || level > qlog::critical) return;

  qlog::record_stream record(target, static_cast<qlog::severity_level>(level), file_name,
                             line < 0 ? 0u : static_cast<unsigned>(line),
                             create_string_literal(function));
  if (record.active()) {
    record.stream() << text;
    record.finish();
  }
}

void qlog_c_vlog(int module, int level, const char* file, int line, const char* function,
                 const char* format, va_list args) {
  char message[kMessageBuffer];
  message[0] = '\0';
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, args);
  qlog_c_bridge(module, level, file, line, function, message);
}

void qlog_log(int module, int level, const char* file, int line, const char* function,
              const char* format, ...) {
  va_list args;
  va_start(args, format);
  qlog_c_vlog(module, level, file, line, function, format, args);
  va_end(args);
}

}  // extern "C"

qlog::logger& kkit_logger() {
  static qlog::logger instance("kkit");
  return instance;
}
