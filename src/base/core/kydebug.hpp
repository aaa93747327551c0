// KyDebug: a minimal process-wide printf-style trace.
//
// kyDebug() appends its text to the global trace object, or does nothing while
// none is installed (the engine installs none). kySetDebug() opens, replaces
// or closes the global trace file by name; kySetDebugObject() installs a trace
// object made by the caller. Separate from qlog and from the transport trace.
//
// No lock guards the global object: the setters must not race with writers.
#pragma once

#include <cstddef>
#include <cstdio>

// The implementation record: a file name (heap copy, may be null) and a stream
// (may be null). With a stream, writes go to it and it stays open; otherwise
// each write opens the named file for appending and closes it again.
class iKyDebug {
 public:
  iKyDebug(FILE* stream, const char* name);
  ~iKyDebug();
  iKyDebug(const iKyDebug&) = delete;
  iKyDebug& operator=(const iKyDebug&) = delete;

  void Init(FILE* stream, const char* name);

  char* m_pName = nullptr;
  FILE* m_pStream = nullptr;
};

class KyDebug {
 public:
  // A trace into the named file ("kydebug.log" style; an absolute name is
  // mapped through the system path layer when written).
  explicit KyDebug(const char* file_name);
  // A trace into an open stream; the stream is never closed by the trace.
  explicit KyDebug(FILE* stream);
  virtual ~KyDebug();
  KyDebug(const KyDebug&) = delete;
  KyDebug& operator=(const KyDebug&) = delete;

  // Formats into a 4,096-byte buffer (longer texts are cut) and logs it; a
  // null format does nothing.
  virtual void SLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the text and flushes; nothing for a null or empty text.
  virtual void LogString(const char* text);

  // The file name, or null for a stream trace.
  const char* GetFileName() const;
  // Copies the name into the buffer (cut to size - 1 characters) and returns
  // the buffer; without buffer or name, returns GetFileName().
  const char* GetFileName(char* buffer, size_t size) const;

 private:
  iKyDebug* m_pImpl;
};

// The size of the formatting buffer of SLog and kyDebug.
constexpr size_t kKyDebugBufferSize = 4096;

// The global trace object (null at start).
extern KyDebug* globalKyDebug;

// Formats and appends to the global trace object, if any.
void kyDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
KyDebug* kyGlobalDebug();
// enable: opens the named file ("kydebug.log" when name is null) as the global
// trace, keeping the current one when it has the same name (or when no name is
// given); returns it. !enable: closes the global trace and returns null.
KyDebug* kySetDebug(bool enable, const char* file_name);
// Installs the object as the global trace, deleting a different previous one;
// a null object detaches the current one without deleting it. Returns the
// installed object or null.
KyDebug* kySetDebugObject(KyDebug* object);
