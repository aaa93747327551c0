#include "base/core/kydebug.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.hpp"

KyDebug* globalKyDebug = nullptr;

namespace {

char* CopyName(const char* name) {
  return name != nullptr ? strdup(name) : nullptr;
}

// How a missing name is printed in the trace's own messages.
const char* Printable(const char* name) {
  return name != nullptr ? name : "(null)";
}

}  // namespace

iKyDebug::iKyDebug(FILE* stream, const char* name) {
  Init(stream, name);
}

iKyDebug::~iKyDebug() {
  std::free(m_pName);
}

void iKyDebug::Init(FILE* stream, const char* name) {
  std::free(m_pName);
  m_pStream = stream;
  m_pName = CopyName(name);
}

KyDebug::KyDebug(const char* file_name) : m_pImpl(new iKyDebug(nullptr, file_name)) {}

KyDebug::KyDebug(FILE* stream) : m_pImpl(new iKyDebug(stream, nullptr)) {}

KyDebug::~KyDebug() {
  delete m_pImpl;
}

void KyDebug::SLog(const char* format, ...) {
  if (format == nullptr) return;
  char buffer[kKyDebugBufferSize];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  LogString(buffer);
}

void KyDebug::LogString(const char* text) {
  if (text == nullptr || text[0] == 0 || m_pImpl == nullptr) return;
  const size_t length = std::strlen(text);
  if (m_pImpl->m_pStream != nullptr) {
    std::fwrite(text, 1, length, m_pImpl->m_pStream);
    std::fflush(m_pImpl->m_pStream);
    return;
  }
  if (m_pImpl->m_pName == nullptr) return;
  const std::string path = platform::SystemPath(m_pImpl->m_pName);
  FILE* file = platform::OpenLogFile(path, "a");
  if (file == nullptr) return;
  std::fwrite(text, 1, length, file);
  std::fflush(file);
  std::fclose(file);
}

const char* KyDebug::GetFileName() const {
  return m_pImpl != nullptr ? m_pImpl->m_pName : nullptr;
}

const char* KyDebug::GetFileName(char* buffer, size_t size) const {
  const char* name = GetFileName();
  if (buffer == nullptr || size == 0 || name == nullptr) return name;
  std::snprintf(buffer, size, "%s", name);
  return buffer;
}

void kyDebug(const char* format, ...) {
  if (format == nullptr || globalKyDebug == nullptr) return;
  char buffer[kKyDebugBufferSize];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  globalKyDebug->LogString(buffer);
}

KyDebug* kyGlobalDebug() {
  return globalKyDebug;
}

KyDebug* kySetDebug(bool enable, const char* file_name) {
  if (!enable) {
    if (globalKyDebug == nullptr) return nullptr;
    kyDebug("\r\n***kySetDebug()>Closing logfile <%s>...***\r\n",
            Printable(globalKyDebug->GetFileName()));
    delete globalKyDebug;
    globalKyDebug = nullptr;
    return nullptr;
  }
  if (globalKyDebug != nullptr) {
    if (file_name == nullptr) return globalKyDebug;
    const char* current = globalKyDebug->GetFileName();
    if (current != nullptr && std::strcmp(current, file_name) == 0) return globalKyDebug;
    kyDebug("\r\n***kySetDebug()>Replace the logfile <%s> with <%s>***\r\n", Printable(current),
            file_name);
    delete globalKyDebug;
    globalKyDebug = nullptr;
  }
  const char* name = file_name != nullptr ? file_name : "kydebug.log";
  globalKyDebug = new KyDebug(name);
  kyDebug("\r\n***kySetDebug()>New logfile <%s> created.***\r\n", name);
  return globalKyDebug;
}

KyDebug* kySetDebugObject(KyDebug* object) {
  if (object != nullptr && globalKyDebug != nullptr && globalKyDebug != object) {
    kyDebug("\r\n***kySetDebugObject()>Closing old logfile <%s> created.***\r\n",
            Printable(globalKyDebug->GetFileName()));
    delete globalKyDebug;
  }
  globalKyDebug = object;
  if (object == nullptr) return nullptr;
  kyDebug("\r\n***kySetDebugObject()>New logfile <%s> created.***\r\n",
          Printable(object->GetFileName()));
  return object;
}
